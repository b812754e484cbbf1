// quenfold-score: looks at a score file from the command line.
//
//   quenfold-score info FILE     tracks, bar count, meters, tempi and drum hit counts as JSON
//   quenfold-score order FILE    the playback order as a JSON array (the file is not changed)
//   quenfold-score unroll FILE   rewrites the file in played order; prints whether it did
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "experiments/align_test.h"
#include "server/gp_unroll.h"

namespace {

// Adds up the sizes of the per-bar position lists, so the result is the total hit count over all
// bars; an empty list gives 0.
std::size_t hit_count(const std::vector<std::vector<double>>& per_bar) {
    std::size_t n = 0;
    for (const auto& bar : per_bar)
        n += bar.size();
    return n;
}

// Reads the file twice: extract_song_data supplies bars, meters, tempi and drum positions, and
// list_tracks supplies the track entries.
nlohmann::json score_info(const std::string& path) {
    const align_test::SongData data = align_test::extract_song_data(path);
    nlohmann::json tracks = nlohmann::json::array();
    for (const align_test::TrackInfo& track : align_test::list_tracks(path))
        tracks.push_back(track.to_json());
    nlohmann::json meters = nlohmann::json::array();
    // Each meter becomes a two-element array [num, den], not an object.
    for (const auto& [num, den] : data.time_sig)
        meters.push_back({num, den});
    return {{"tracks", tracks},
            {"n_bars", data.n_bars},
            {"time_sig", meters},
            {"original_tempo", data.original_tempo},
            {"modified_tempo", data.modified_tempo},
            {"hits",
             {{"kick", hit_count(data.kick_positions)},
              {"snare", hit_count(data.snare_positions)},
              {"hihat", hit_count(data.hihat_positions)}}}};
}

// Only reads the score: the MasterBars element of its XML goes to gp_unroll, which computes the
// played sequence without touching the file.
nlohmann::json score_order(const std::string& path) {
    const align_test::Gpif gpif = align_test::load_gpif(path);
    const pugi::xml_node master_bars = gpif.root().child("MasterBars");
    // Without MasterBars there is nothing to order; the exception reaches main, which prints it
    // and exits with status 1.
    if (!master_bars) throw std::runtime_error(path + ": no MasterBars element");
    return gp_unroll::playback_order(gp_unroll::read_master_bars(master_bars));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Score file tool: info, playback order, repeat unrolling"};
    // Exactly one subcommand must be given, so the final else below runs only for unroll.
    app.require_subcommand(1);
    std::string file;
    CLI::App* info = app.add_subcommand("info", "tracks, bars, meters, tempi and hit counts");
    CLI::App* order = app.add_subcommand("order", "the playback order (file unchanged)");
    CLI::App* unroll = app.add_subcommand("unroll", "rewrite the file in played order");
    // All three subcommands bind the same string, which is safe because only one of them can be
    // parsed.
    for (CLI::App* sub : {info, order, unroll})
        sub->add_option("FILE", file, "a .gp score")->required();
    CLI11_PARSE(app, argc, argv);
    try {
        if (info->parsed()) {
            // info is indented by two spaces for reading; order is printed compact on one line.
            std::cout << score_info(file).dump(2) << "\n";
        } else if (order->parsed()) {
            std::cout << score_order(file).dump() << "\n";
        } else {
            // The boolean reports whether the file was actually rewritten; it is printed as
            // {"rewritten": true|false}.
            const bool rewritten = gp_unroll::unroll_file_or_throw(file);
            std::cout << nlohmann::json{{"rewritten", rewritten}}.dump() << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "quenfold-score: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
