// GET "/songs" over a generated library of 500 songs, each with "Guitar Pro/x.gp" and
// "Stems/m/x/drums.wav" (empty files): the cost of listing is the cost of the file searches.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/app.h"
#include "server/library.h"
#include "tools/testkit/scoped_server.h"

namespace fs = std::filesystem;

namespace {

constexpr int SONG_COUNT = 500;

// The library lives for the whole run and is removed at exit.
struct Library {
    Library() {
        root = fs::temp_directory_path() / ("quenfold_bench_library_" + std::to_string(::getpid()));
        fs::remove_all(root);
        for (int i = 0; i < SONG_COUNT; ++i) {
            fs::path song = root / ("Artist " + std::to_string(i) + " - Title");
            fs::create_directories(song / "Guitar Pro");
            fs::create_directories(song / "Stems" / "m" / "x");
            std::ofstream(song / "Guitar Pro" / "x.gp");
            std::ofstream(song / "Stems" / "m" / "x" / "drums.wav");
        }
    }
    ~Library() { fs::remove_all(root); }
    fs::path root;
};

const Library& library() {
    static Library instance;
    return instance;
}

void BM_SongsRoute(benchmark::State& state) {
    app::AppConfig config;
    config.library_root = library().root;
    config.log = [](const std::string&) {};
    testkit::ScopedServer server(app::build_server(config));
    httplib::Client client = server.client();
    client.set_keep_alive(true);
    for (auto _ : state) {
        auto r = client.Get("/songs");
        if (!r || r->status != 200) state.SkipWithError("GET /songs failed");
        benchmark::DoNotOptimize(r->body.size());
    }
}
BENCHMARK(BM_SongsRoute)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_ListSongs(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(app::list_songs(library().root).size());
}
BENCHMARK(BM_ListSongs)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
