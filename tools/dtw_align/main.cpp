// quenfold-dtw-align SONG_DIR [--metric NAME]: aligns a song's score to its drum stem by warping
// drum envelopes and writes its reference MIDI re-timed to the aligned bars ("-DTW-SYNCED.mid").
#include <clocale>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "experiments/dtw_align.h"

int main(int argc, char** argv) {
    std::setlocale(LC_NUMERIC, "C");
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return dtw_align::run_command_line(
            args, [](std::string_view line) { std::cout << line << "\n"; });
    } catch (const std::exception& e) {
        std::cerr << "quenfold-dtw-align: " << e.what() << "\n";
        return 1;
    }
}
