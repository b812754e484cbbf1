// Synthetic drum songs for tests and benchmarks of the curve fits: a score record with a steady
// rock groove, bar times whose tempo is known, and the onsets a perfect detector would report
// for them (optionally with deterministic timing jitter).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "experiments/curve_align.h"

namespace testkit {

// A 4/4 groove on every bar: kicks on 1 and the "and" of 2 and on 3, snares on 2 and 4, closed
// hi-hat eighths.
inline align_test::SongData groove_song(int n_bars, double tempo_bpm) {
    align_test::SongData data;
    data.n_bars = n_bars;
    data.original_tempo = tempo_bpm;
    for (int b = 0; b < n_bars; ++b) {
        data.modified_tempo.push_back(tempo_bpm);
        data.time_sig.push_back({4, 4});
        data.kick_positions.push_back({0.0, 0.375, 0.5});
        data.snare_positions.push_back({0.25, 0.75});
        data.hihat_positions.push_back({0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875});
    }
    return data;
}

// n bars of 4/4 at bpm, every bar with the same kick positions and no snare or hi-hat.
inline align_test::SongData kick_only_song(int n_bars, double tempo_bpm,
                                           std::vector<double> kicks = {0.0}) {
    align_test::SongData data;
    data.n_bars = n_bars;
    data.original_tempo = tempo_bpm;
    data.modified_tempo.assign(static_cast<std::size_t>(n_bars), tempo_bpm);
    data.time_sig.assign(static_cast<std::size_t>(n_bars), {4, 4});
    data.kick_positions.assign(static_cast<std::size_t>(n_bars), kicks);
    data.snare_positions.assign(static_cast<std::size_t>(n_bars), {});
    data.hihat_positions.assign(static_cast<std::size_t>(n_bars), {});
    return data;
}

// Bar times from t0 where bar b lasts nominal_b × duration_scale(b).
inline curve_align::BarTimes scaled_bar_times(const align_test::SongData& data, double tempo_bpm,
                                              double t0_s,
                                              const std::function<double(int)>& duration_scale) {
    std::vector<double> nominal = curve_align::nominal_durations(data, tempo_bpm);
    curve_align::BarTimes x{t0_s};
    for (int b = 0; b < data.n_bars; ++b) {
        x.push_back(x.back() + nominal[static_cast<std::size_t>(b)] * duration_scale(b));
    }
    return x;
}

// Deterministic jitter in [-amplitude, amplitude] from a hash of (class, index).
inline double jitter_s(std::uint64_t key, double amplitude_s) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ULL;
    key ^= key >> 33;
    double unit = static_cast<double>(key >> 11) / static_cast<double>(1ULL << 53);
    return (2.0 * unit - 1.0) * amplitude_s;
}

// Onsets at every notated kick, snare and hi-hat of the bars laid out by x, each moved by up to
// jitter_amplitude_s, sorted per class.
inline curve_align::DetectedOnsets onsets_for(const align_test::SongData& data,
                                              const curve_align::BarTimes& x,
                                              double jitter_amplitude_s = 0.0) {
    curve_align::DetectedOnsets detected;
    const std::vector<std::vector<double>>* per_class[] = {
        &data.kick_positions, &data.snare_positions, &data.hihat_positions};
    const char* names[] = {"kick", "snare", "hihat"};
    for (std::uint64_t c = 0; c < 3; ++c) {
        std::vector<double>& onsets = detected[names[c]];
        std::uint64_t n = 0;
        for (std::size_t b = 0; b < per_class[c]->size(); ++b) {
            double dur = x[b + 1] - x[b];
            for (double f : (*per_class[c])[b]) {
                double t = x[b] + f * dur + jitter_s(c * 1000003 + n++, jitter_amplitude_s);
                onsets.push_back(t);
            }
        }
        std::sort(onsets.begin(), onsets.end());
    }
    return detected;
}

}  // namespace testkit
