// Tempo-curve fitting of drum-aligned songs, and the bar arithmetic it shares with the score.
#pragma once

#include <filesystem>
#include <map>
#include <vector>

#include "experiments/align_test.h"

namespace curve_align {

// Sample rate at which a score's sync-point frame offsets are counted.
inline constexpr int SR = 44100;

// Quarter notes per bar: num × 4 / den (4 for 4/4, 2 for 2/4, 3 for 6/8).
std::vector<double> bar_beats(const align_test::SongData& data);

// Seconds of each bar at one tempo (bpm).
std::vector<double> nominal_durations(const align_test::SongData& data, double tempo);

// Bar index -> seconds from the score's SyncPoint automations (FrameOffset / sr); empty when the
// score has no MasterTrack/Automations or was never synchronised.
std::map<int, double> extract_syncpoint_bar_times(const std::filesystem::path& gp_path,
                                                  int sr = SR);

}  // namespace curve_align
