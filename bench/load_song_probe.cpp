// Loads one song folder a few times and prints, per run, the wall and CPU seconds of load_song,
// then the peak resident memory of the process and a hash of every detected onset (equal hashes
// across runs and builds mean bitwise-identical onsets).
//
//   bench_load_song_probe <song folder> [runs]
#include <sys/resource.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "experiments/curve_align.h"
#include "experiments/curve_align_song.h"

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::uint64_t onset_hash(const curve_align::Song& song) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the bits of every onset time
    auto mix = [&](std::uint64_t v) {
        for (int b = 0; b < 8; ++b) {
            h ^= (v >> (8 * b)) & 0xffu;
            h *= 1099511628211ull;
        }
    };
    for (const auto& [name, onsets] : song.detected) {
        mix(onsets.size());
        for (double t : onsets)
            mix(std::bit_cast<std::uint64_t>(t));
    }
    mix(std::bit_cast<std::uint64_t>(song.tempo));
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <song folder> [runs]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    for (int r = 0; r < runs; ++r) {
        const auto w0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        curve_align::SongPtr song = curve_align::load_song(dir);
        const double cpu = cpu_seconds() - c0;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        std::printf("run %d: wall %.3f s  cpu %.3f s  onsets hash %016llx\n", r, wall, cpu,
                    static_cast<unsigned long long>(onset_hash(*song)));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak rss %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
