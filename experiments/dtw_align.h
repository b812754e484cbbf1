// The score's nominal timeline, warping paths between feature matrices, and the drum-envelope
// aligner.
//
// The nominal timeline is where every bar and note of the score falls when the recording follows
// the score's own declared tempo map exactly: each bar lasts num × (60 / bpm) × (4 / den) seconds
// at its own declared tempo (modified_tempo), so a declared tempo change moves every later bar and
// note. Ticks (480 to the quarter note) depend on the time signatures only. Every full-mix engine
// builds its expected features on this timeline and maps its results back through it.
//
// The drum-envelope aligner warps a three-channel envelope of the kick, snare and hi-hat hits the
// score expects onto onset-strength envelopes of three frequency bands of the drum stem and carries
// the nominal bar times through the warp. Its command line writes a copy of the song's reference
// MIDI re-timed to the aligned bars.
//
// Everything here is a plain function of its inputs; nothing is kept between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "experiments/align_test.h"
#include "experiments/align_test_notes.h"
#include "experiments/curve_align.h"
#include "platform/distance.h"

namespace dtw_align {

using curve_align::BarTimes;
using platform::dsp::FeatureMatrix;

// A warping path: (expected frame, real frame) cells in forward order from (0, 0) to
// (N - 1, M - 1), both coordinates non-decreasing.
using WarpingPath = std::vector<std::pair<std::size_t, std::size_t>>;

// Receives console lines (without their newline).
using LogSink = std::function<void(std::string_view)>;

inline constexpr int TICKS_PER_BEAT = 480;
inline constexpr double ENVELOPE_HOP_S = 0.01;
inline constexpr double ENVELOPE_SIGMA_S = 0.02;
// Added to every value of both matrices under any metric but "euclidean", so that no frame is an
// all-zero vector (the cosine of a zero frame is undefined).
inline constexpr double METRIC_OFFSET = 0.000001;

// MIDI files whose path contains one of these are output of this system, never a reference.
inline constexpr std::array<std::string_view, 4> GENERATED_MIDI_MARKERS = {
    "-AUTO-SYNCED", "-DTW-SYNCED", "-OMNIZART", "-TRANSCRIBED"};

// n_bars + 1 seconds: 0.0, then the running sum of each bar's declared duration.
BarTimes nominal_bar_times(const align_test::SongData& data);

// n_bars + 1 ticks: 0, then the running sum of num × 4 / den × ticks_per_beat (halves to even).
std::vector<std::int64_t> bar_start_ticks(const align_test::SongData& data,
                                          int ticks_per_beat = TICKS_PER_BEAT);

// Nominal seconds of a tick: bar b is the last bar whose start tick is <= tick (clamped to
// 0 ... n_bars - 1), then start of b + (tick - start tick of b) / ticks_per_beat × 60 / tempo of b.
// A tick past the last bar continues at the last bar's tempo. bar_times and bar_ticks are those of
// nominal_bar_times and bar_start_ticks, computed once per song by the caller.
double tick_to_time(const align_test::SongData& data, std::span<const double> bar_times,
                    std::span<const std::int64_t> bar_ticks, std::int64_t tick,
                    int ticks_per_beat = TICKS_PER_BEAT);

// Frames of a feature built on a nominal timeline of `last_bar_time` seconds at `hop`:
// ceil(last_bar_time / hop) + 1. Throws platform::ValueError for a hop that is not positive.
std::size_t nominal_frames(double last_bar_time, double hop);

// A frame hop in samples: round(hop × rate) with halves to even, at least 1.
int hop_samples(double hop, int sample_rate_hz);

// Smooths every row with a Gaussian of sigma_frames (platform::dsp::gaussian_filter1d).
void smooth_rows(FeatureMatrix& m, double sigma_frames);

// The note events of the score's tracks, in track order, with each track's default drum pitches.
// With include_drums false the drum tracks are left out.
std::vector<align_test::NoteEvent> score_notes(const std::filesystem::path& gp_path,
                                               bool include_drums,
                                               int ticks_per_beat = TICKS_PER_BEAT);

// The note events of the score's pitched (non-drum) tracks and of its drum tracks, from one read.
struct ScoreNotes {
    std::vector<align_test::NoteEvent> pitched;
    std::vector<align_test::NoteEvent> drums;
};
ScoreNotes score_notes_by_kind(const std::filesystem::path& gp_path,
                               int ticks_per_beat = TICKS_PER_BEAT);

// The first `frames` frames of every row (all of them when there are fewer).
FeatureMatrix first_frames(const FeatureMatrix& m, std::size_t frames);

// 3 x N, rows kick, snare, hi-hat; N = ceil(last bar time / hop) + 1. Each notated hit adds 1.0 at
// frame round(time / hop) (dropped outside the matrix); each row is then smoothed with a Gaussian
// of sigma / hop frames. Rows are not normalised.
FeatureMatrix build_expected_envelope(const align_test::SongData& data,
                                      std::span<const double> bar_times,
                                      double hop = ENVELOPE_HOP_S, double sigma = ENVELOPE_SIGMA_S);

// 3 x M onset-strength envelopes of the drum stem (at its own rate, mono) band-limited to < 150 Hz,
// 150-350 Hz and > 350 Hz (zero-phase Butterworth), at round(hop × rate) samples a frame, each
// divided by its own peak when above zero, cut to the shortest.
FeatureMatrix build_real_envelope(const std::filesystem::path& wav_path,
                                  double hop = ENVELOPE_HOP_S);
// The same on a signal already read.
FeatureMatrix build_real_envelope(std::span<const float> y, int sample_rate_hz,
                                  double hop = ENVELOPE_HOP_S);

// The warping path of expected (rows) against real (columns) with steps (1,1), (1,2), (2,1).
// Under any metric but "euclidean" METRIC_OFFSET is added to both matrices first. Throws
// platform::ValueError when the channel counts differ, the metric is unknown, a matrix is empty,
// or no path exists (the recording more than about twice, or less than about half, as long as the
// nominal timeline).
WarpingPath align_via_dtw(const FeatureMatrix& expected_env, const FeatureMatrix& real_env,
                          std::string_view metric = "euclidean");

// Each nominal bar time mapped piecewise-linearly through the path's points
// (p × hop, q × hop); before the first point its recording time, after the last point its.
BarTimes bar_real_times(std::span<const double> bar_times, const WarpingPath& wp,
                        double hop = ENVELOPE_HOP_S);

struct AlignedSong {
    align_test::SongData data;  // original_tempo calibrated against the stem's kicks
    BarTimes bar_times;         // strictly increasing
};

// Reads the score, calibrates its tempo on the stem's kick onsets (reported only), warps the
// expected drum envelope onto the stem's band envelopes and carries the nominal bar times through
// the path; a bar time not after its predecessor becomes that + hop / 10.
AlignedSong align_song(const std::filesystem::path& gp_path, const std::filesystem::path& drums_wav,
                       double hop = ENVELOPE_HOP_S, std::string_view metric = "euclidean");

// The first file matching `pattern` below `base` (the base taken literally, "**" any number of
// folder levels) whose path contains none of exclude_substrs. Throws platform::NotFoundError
// "no {label} found matching: {base}/{pattern}" when there is none.
std::filesystem::path find_one(const std::filesystem::path& base, std::string_view pattern,
                               std::string_view label,
                               std::span<const std::string_view> exclude_substrs = {});

// Finds score, drum stem and reference MIDI of the song folder, prints where they are, aligns,
// prints the bar count, calibrated tempo and elapsed seconds, and writes the reference MIDI under
// the aligned tempo map beside it as "<name>-DTW-SYNCED.mid". Returns the written path.
std::filesystem::path main(const std::filesystem::path& song_dir,
                           std::string_view metric = "euclidean", const LogSink& out = {});

// The command line: SONG_DIR [--metric NAME], "--metric NAME" anywhere. Prints the usage text and
// returns 1 for any other argument count; otherwise runs main and returns 0. Errors pass through.
int run_command_line(std::span<const std::string> args, const LogSink& out);

}  // namespace dtw_align
