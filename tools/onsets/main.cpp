// quenfold-onsets FILE [--class kick|snare|hihat]: prints the onset times of one audio file as a
// JSON array of seconds, detected as the song loader detects that class (kick: low-pass
// detector; snare: band-pass detector, de-duplicated; hihat: broadband detector, de-duplicated).
#include <clocale>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "experiments/align_test.h"
#include "experiments/align_test_onsets.h"
#include "platform/json_text.h"

namespace {

std::vector<double> detect(const std::string& path, const std::string& onset_class) {
    if (onset_class == "snare") {
        return align_test::dedup_onsets(align_test::detect_snare_onsets(path).onsets_s);
    }
    if (onset_class == "hihat") {
        return align_test::dedup_onsets(align_test::detect_hihat_onsets(path).onsets_s);
    }
    return align_test::detect_kick_onsets(path).onsets_s;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_NUMERIC, "C");
    CLI::App cli{"Prints the drum onsets detected in one audio file as a JSON array of seconds"};
    std::string path;
    std::string onset_class = "kick";
    cli.add_option("FILE", path, "audio file (WAV or FLAC)")->required();
    cli.add_option("--class", onset_class, "onset class")
        ->check(CLI::IsMember({"kick", "snare", "hihat"}))
        ->capture_default_str();
    CLI11_PARSE(cli, argc, argv);
    try {
        std::cout << platform::dump_default(nlohmann::json(detect(path, onset_class))) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "quenfold-onsets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
