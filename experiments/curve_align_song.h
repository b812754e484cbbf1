// Loading a song folder for the drum engines (score, drum stems, calibrated tempo, detected
// onsets, section starts), the onset offset, and the DP baseline as bar times.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "experiments/align_test.h"
#include "experiments/curve_align.h"
#include "platform/file_search.h"

namespace curve_align {

// One loaded song. Read-only once loaded: it is shared between requests through SongPtr, and
// operations that need other onsets make a copy (shift_onsets).
struct Song {
    std::string name;                               // the song folder's last path component
    std::filesystem::path gp;                       // the score file
    std::filesystem::path drums;                    // the separated drum stem "drums.wav"
    std::optional<std::filesystem::path> ref_midi;  // a reference MIDI file; no engine reads it
    align_test::SongData data;                      // original_tempo is the calibrated tempo
    DetectedOnsets detected;          // "kick" always; "snare", "hihat" when their stems exist
    std::vector<double> kick_onsets;  // the same values as detected["kick"]
    std::set<int> section_starts;
    double tempo = 0.0;  // calibrated bpm, equal to data.original_tempo
};

using SongPtr = std::shared_ptr<const Song>;

// Name fragments of generated MIDI files, never taken as the reference MIDI.
inline constexpr auto GENERATED_MIDI_MARKERS = platform::GENERATED_MIDI_MARKERS;

// The first file matching `pattern` below `base` (the base taken literally, the pattern with
// "**" and "*" wildcards) whose full path contains none of exclude_substrs. When none is left:
// with `required` throws platform::NotFoundError "no {label} matching {base}/{pattern}",
// otherwise returns none.
std::optional<std::filesystem::path> find_one(
    const std::filesystem::path& base, std::string_view pattern, std::string_view label,
    std::span<const std::string_view> exclude_substrs = {}, bool required = true);

// Whether load_song looks for a reference MIDI (offline tools on folders without one skip it).
enum class RefMidi { Search, Skip };

// Loads a song folder. Throws platform::NotFoundError when the score or "drums.wav" is
// missing; score reader and audio reader errors (naming the file) pass through. Missing
// component stems are not errors. The three onset detections run in parallel.
SongPtr load_song(const std::filesystem::path& song_dir, RefMidi ref_midi = RefMidi::Search);

// The same bundle for a zero offset; otherwise a copy whose kick onsets and every detected
// onset list are moved by offset_s seconds (negative: earlier).
SongPtr shift_onsets(const SongPtr& song, double offset_s);

// The DP baseline and the aligner's confidence in each bar (not-a-number where it gives none).
struct DpBaseline {
    BarTimes bar_times;
    std::vector<double> confidence;
};

// run_dp_baseline, keeping the aligner's per-bar confidence.
DpBaseline run_dp_baseline_with_confidence(const Song& song);

// n_bars + 1 bar times from the per-bar DP aligner (snare onsets as corroborating evidence,
// hi-hat onsets as activity), the end extrapolated by the last bar's predecessor's length.
// Throws platform::ValueError for a score of fewer than two bars.
BarTimes run_dp_baseline(const Song& song);

}  // namespace curve_align
