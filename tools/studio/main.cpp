// quenfold-studio: writes test songs (score, recording, stems, ground truth) into a library.
//
//   quenfold-studio song --scenario drift --seed 7 --bars 16 DIR
//   quenfold-studio library DIR
//   quenfold-studio demo DIR
//   quenfold-studio list
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "tools/studio_lib/studio.h"

namespace {

// Prints one progress line per written song (folder, audio length, time taken) and flushes so each
// line appears at once, even when stdout is buffered or piped.
void report(const studio::WrittenSong& s) {
    std::printf("[studio] %s  (%.1f s of audio in %.2f s)\n", s.folder.string().c_str(), s.seconds,
                s.generate_seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes realistic test songs with exact ground truth"};
    app.require_subcommand(1);

    studio::Options opt;
    std::string dir;
    // Kept outside opt so that an absent --noise-db leaves opt.noise_db unset instead of writing 0
    // into it.
    double noise_db = 0;
    // -1 marks "not given"; the IsMember check below admits only 0, 8, 16, 32 or 40, so any
    // negative value means the option was absent.
    int kit = -1;
    CLI::App* song = app.add_subcommand("song", "write one scenario as a song folder in DIR");
    song->add_option("--scenario", opt.scenario, "scenario name (see 'list')")->required();
    song->add_option("--seed", opt.seed, "random seed");
    song->add_option("--bars", opt.bars, "written bars (default: the scenario's)")
        ->check(CLI::PositiveNumber);
    song->add_option("--title", opt.title, "song title (default: <scenario>-<seed>)");
    song->add_option("--model", opt.model, "folder name below Stems");
    song->add_option("--bleed", opt.bleed, "gain of the rest of the mix leaking into drums.wav");
    CLI::Option* noise =
        song->add_option("--noise-db", noise_db, "background noise in the mix, RMS dBFS");
    song->add_option("--jitter-ms", opt.jitter_ms, "per-hit timing jitter (standard deviation)");
    song->add_option("--kit", kit, "GM drum kit preset: 0, 8, 16, 32 or 40")
        ->check(CLI::IsMember({0, 8, 16, 32, 40}));
    song->add_option("--threads", opt.threads, "render threads");
    song->add_option("--soundfont", opt.soundfont, "General MIDI sound font");
    song->add_option("DIR", dir, "library folder")->required();

    std::uint64_t lib_seed = 1;
    CLI::App* library = app.add_subcommand("library", "write the benchmark library into DIR");
    library->add_option("--seed", lib_seed, "random seed of every song");
    library->add_option("DIR", dir, "library folder")->required();

    CLI::App* demo = app.add_subcommand("demo", "write the small demo library into DIR");
    demo->add_option("DIR", dir, "library folder")->required();

    app.add_subcommand("list", "list the scenarios");

    CLI11_PARSE(app, argc, argv);
    try {
        if (song->parsed()) {
            // The option object is true only when --noise-db appeared on the command line, so the
            // default 0 is never copied.
            if (*noise) opt.noise_db = noise_db;
            if (kit >= 0) opt.kit = kit;
            // Called only for its exception: an unknown scenario name throws invalid_argument
            // here, before any folder or audio is written.
            studio::scenario_info(opt.scenario);
            report(studio::write_song(opt, dir));
        } else if (library->parsed() || demo->parsed()) {
            // library and demo share one loop; only library takes the seed (default 1), which is
            // passed to every song it builds.
            auto songs = library->parsed() ? studio::library_songs(lib_seed) : studio::demo_songs();
            for (const auto& o : songs)
                report(studio::write_song(o, dir));
        } else {
            // Only list remains here; it prints the name padded to 14 columns, the default bar
            // count, then the summary.
            for (const auto& s : studio::scenarios())
                std::printf("%-14s %4d bars  %s\n", s.name.c_str(), s.default_bars,
                            s.summary.c_str());
        }
    } catch (const std::exception& e) {
        // Any failure while composing or writing ends the tool with status 1 after the message.
        std::cerr << "quenfold-studio: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
