// Tempo-curve fitting of drum-aligned songs, and the bar arithmetic it shares with the score.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "experiments/align_test.h"

namespace curve_align {

// n_bars + 1 times in seconds from the start of the recording: entry b is the start of bar b,
// the last entry the end of the last bar.
using BarTimes = std::vector<double>;

// Onset class ("kick", "snare", "hihat") -> ascending onset times in seconds. An absent class
// means no evidence for it.
using DetectedOnsets = std::map<std::string, std::vector<double>>;

// A bar pinned by the user: (bar index, seconds). Never moved by the onset offset.
using Anchor = std::pair<int, double>;

// Sample rate at which a score's sync-point frame offsets are counted.
inline constexpr int SR = 44100;

// Quarter notes per bar: num × 4 / den (4 for 4/4, 2 for 2/4, 3 for 6/8).
std::vector<double> bar_beats(const align_test::SongData& data);

// Quarter notes per minute of each bar laid out by bar times x: beats_b × 60 / (x[b + 1] − x[b]),
// one entry per bar that x holds both ends of.
std::vector<double> bar_tempi_bpm(std::span<const double> beats, std::span<const double> x);

// Seconds of each bar at one tempo (bpm).
std::vector<double> nominal_durations(const align_test::SongData& data, double tempo);

// Bar index -> seconds from the score's SyncPoint automations (FrameOffset / sr); empty when the
// score has no MasterTrack/Automations or was never synchronised.
std::map<int, double> extract_syncpoint_bar_times(const std::filesystem::path& gp_path,
                                                  int sr = SR);

}  // namespace curve_align
