// quenfold-accuracy: the drum engines' accuracy report over song folders, and the accuracy of
// every drum mode against the song studio's ground truth where a song carries one.
//
//   quenfold-accuracy /tmp/qf-library --markdown docs/accuracy.md
//   quenfold-accuracy "/path/Some Song" --lam 300 --pull 5
//   quenfold-accuracy /tmp/qf-library/long-1 --mode dp --no-report
//
// DIR is one song folder or a library of them (default: the backend's song library). Scores with
// repeats are unrolled in place first, as the backend does before it loads a song.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "experiments/curve_align.h"
#include "experiments/curve_align_fit.h"
#include "experiments/curve_align_report.h"
#include "experiments/curve_align_song.h"
#include "experiments/engine_table.h"
#include "platform/json_text.h"
#include "server/config.h"
#include "server/gp_unroll.h"
#include "tools/accuracy_lib/accuracy.h"

namespace {

namespace fs = std::filesystem;

struct Args {
    std::string dir;
    double lam = curve_align::LAMBDA;
    std::optional<double> pull;
    std::vector<std::string> modes;
    std::string markdown;
    bool no_report = false;
    bool bar_errors = false;
    double offset_ms = 0.0;
};

struct Run {
    std::string report;  // the report text as printed
    std::vector<accuracy::SongScore> scores;
};

// One song folder: unroll, load (a folder without score or stem is a "skip" line of the report),
// report, and score against its ground truth when it has one.
void run_folder(const fs::path& folder, const Args& args, Run& run) {
    gp_unroll::unroll_song_folder(folder, nullptr,
                                  [](const std::string& line) { std::cout << line << std::endl; });
    std::ostringstream out;
    const fs::path one[] = {folder};
    std::vector<curve_align::SongPtr> songs = curve_align::load_report_songs(one, out);
    for (curve_align::SongPtr& song : songs)
        song = curve_align::shift_onsets(song, args.offset_ms / 1000.0);
    if (!songs.empty() && !args.no_report) {
        if (args.pull) {
            const double pulls[] = {*args.pull};
            curve_align::report_songs(songs, out, args.lam, pulls);
        } else {
            curve_align::report_songs(songs, out, args.lam, curve_align::REPORT_PULLS);
        }
    }
    std::cout << out.str() << std::flush;
    run.report += out.str();
    if (songs.empty()) return;
    if (auto truth = accuracy::read_ground_truth(folder)) {
        const curve_align::BarTimes dp_x = curve_align::run_dp_baseline(*songs.front());
        run.scores.push_back(accuracy::score_song(*songs.front(), dp_x, *truth, args.modes));
        if (args.bar_errors) std::cout << accuracy::bar_error_lines(run.scores.back());
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Accuracy report of the drum alignment engines"};
    Args args;
    app.add_option("DIR", args.dir, "a song folder or a library of song folders");
    app.add_option("--lam", args.lam, "smoothness weight of the report's curve fits");
    app.add_option("--pull", args.pull, "the hybrid pull of the report (default 1, 5, 20 and 80)");
    app.add_option("--mode", args.modes, "a mode scored against ground truth (default: every one)")
        ->check(CLI::IsMember(engine_table::mode_names(engine_table::Family::drum)));
    app.add_option("--markdown", args.markdown, "write the results as a markdown document");
    app.add_flag("--no-report", args.no_report, "only score against ground truth");
    app.add_option("--offset-ms", args.offset_ms,
                   "onset offset applied before every engine, as the backend's offset (ms)");
    app.add_flag("--bar-errors", args.bar_errors, "print the signed error of every bar");
    CLI11_PARSE(app, argc, argv);
    if (args.modes.empty()) args.modes = engine_table::mode_names(engine_table::Family::drum);

    try {
        const fs::path dir = args.dir.empty() ? app::resolve_library_root(app::executable_dir())
                                              : fs::path(args.dir);
        Run run;
        for (const fs::path& folder : accuracy::song_folders(dir))
            run_folder(folder, args, run);
        if (!run.scores.empty()) std::cout << accuracy::text_tables(run.scores);
        if (!args.markdown.empty()) {
            platform::write_file_atomic(args.markdown,
                                        accuracy::markdown_document(run.scores, run.report));
        }
    } catch (const std::exception& e) {
        std::cerr << "quenfold-accuracy: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
