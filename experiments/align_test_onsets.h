// Drum onset detection on separated stems, and calibration of the score's declared tempo
// against the detected kick onsets.
//
// Audio is read at the file's own rate, mixed to mono. A detector filters the signal with a
// zero-phase Butterworth filter (none for the broadband detector), computes the spectral-flux
// onset envelope at a 256-sample hop, picks peaks and backtracks each one to the start of its
// attack. Onset times are frame * hop / rate seconds from the first sample, ascending. An empty
// or silent file gives no onsets; a file that cannot be read as audio throws the audio reader's
// platform::FormatError naming it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "experiments/align_test.h"

namespace align_test {

inline constexpr int ONSET_HOP_LENGTH = 256;
inline constexpr double KICK_CUTOFF_HZ = 150.0;
inline constexpr double SNARE_LOW_HZ = 150.0;
inline constexpr double SNARE_HIGH_HZ = 350.0;
inline constexpr int BAND_FILTER_ORDER = 4;  // low-pass order, or the band-pass prototype's
inline constexpr double DEDUP_MIN_GAP_S = 0.15;

inline constexpr double CALIBRATION_SEARCH_FRAC = 0.15;
inline constexpr double CALIBRATION_STEP_BPM = 0.25;
inline constexpr int CALIBRATION_BARS_CHECK = 40;
inline constexpr double CALIBRATION_TOL_S = 0.05;
inline constexpr int MAX_INTRO_BARS = 8;

// A frequency band; without a low edge it is a low-pass at high_hz.
struct Band {
    std::optional<double> low_hz;
    double high_hz = 0.0;
};

// A detector's result: the onset list and the sample rate of the analysed audio.
struct OnsetDetection {
    std::vector<double> onsets_s;
    int sample_rate_hz = 0;
};

// Onsets of the signal band-limited to `band` (zero-phase filtered first).
OnsetDetection detect_band_onsets(const std::filesystem::path& path, Band band,
                                  int hop_length = ONSET_HOP_LENGTH);
// The same on samples already read (mono, at sample_rate_hz).
OnsetDetection detect_band_onsets(std::span<const float> y, int sample_rate_hz, Band band,
                                  int hop_length = ONSET_HOP_LENGTH);

// Low-pass at `cutoff_hz` (4th order).
OnsetDetection detect_kick_onsets(const std::filesystem::path& path,
                                  double cutoff_hz = KICK_CUTOFF_HZ,
                                  int hop_length = ONSET_HOP_LENGTH);

// Band-pass (8th order, from a 4th-order prototype); the default band is 150-350 Hz.
OnsetDetection detect_snare_onsets(const std::filesystem::path& path,
                                   Band band = {SNARE_LOW_HZ, SNARE_HIGH_HZ},
                                   int hop_length = ONSET_HOP_LENGTH);

// The broadband detector on the cymbals stem.
OnsetDetection detect_hihat_onsets(const std::filesystem::path& path,
                                   int hop_length = ONSET_HOP_LENGTH);

// Onsets over the full spectrum, no filter.
OnsetDetection detect_broadband_onsets(const std::filesystem::path& path,
                                       int hop_length = ONSET_HOP_LENGTH);
OnsetDetection detect_broadband_onsets(std::span<const float> y, int sample_rate_hz,
                                       int hop_length = ONSET_HOP_LENGTH);

// Sorted times keeping each one at least min_gap_s after the last kept one.
std::vector<double> dedup_onsets(std::span<const double> onsets_s,
                                 double min_gap_s = DEDUP_MIN_GAP_S);

// The tempo (bpm) within ±search_frac of the declared one under which the notated kicks of the
// first n_bars_check bars, with bar 0 at time 0, meet the most kick onsets (within 0.05 s); the
// lowest such tempo on a grid of `step_bpm`. The declared tempo when the first notated kick is
// after bar MAX_INTRO_BARS, or when nothing matches. kick_onsets_s ascending.
double calibrate_original_tempo(const SongData& data, std::span<const double> kick_onsets_s,
                                double search_frac = CALIBRATION_SEARCH_FRAC,
                                double step_bpm = CALIBRATION_STEP_BPM,
                                int n_bars_check = CALIBRATION_BARS_CHECK);

}  // namespace align_test
