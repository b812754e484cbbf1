// Synthetic full-mix features with a known answer, for tests and benchmarks of the full-mix
// engines: a groove score whose bars each carry their own chord, its expected chroma and activity
// on the nominal timeline, and the "recording" features the same music produces when its bars
// fall at given times (silence, or a different chord, outside the music).
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "experiments/prototype_chroma_refined_dtw.h"
#include "tools/testkit/synthetic_drums.h"

namespace testkit {

inline constexpr double MIX_HOP_S = 1024.0 / 22050.0;

// The music at score time tau (seconds on a 4/4 grid whose bars last bar_s): a chord per bar
// and an accent on every beat.
struct MixMusic {
    double bar_s = 2.0;

    void chroma(double tau, double* column) const {
        const int bar = static_cast<int>(std::floor(tau / bar_s));
        const double in_bar = tau - bar * bar_s;
        const int beat = static_cast<int>(std::floor(in_bar / (bar_s / 4.0)));
        const int root = (bar * 7 + (bar / 3) * 5) % 12;
        for (int c = 0; c < 12; ++c)
            column[c] = 0.0;
        column[root] = 1.0;
        column[(root + 4) % 12] += 0.6;
        column[(root + 7 + beat) % 12] += 0.5;
    }

    double activity(double tau) const {
        const double beat_s = bar_s / 4.0;
        const double from_beat = std::fmod(tau, beat_s);
        const double d = std::min(from_beat, beat_s - from_beat);
        return std::exp(-0.5 * (d / 0.03) * (d / 0.03));
    }
};

// Features of a score of n_bars 4/4 bars at tempo_bpm whose recording places bar b at
// true_x[b] and lasts recording_s. Real frames outside [true_x[0], true_x[n]) are silent unless
// intro_noise, which fills the intro with a steady chord and no accents.
inline prototype_chroma_refined_dtw::RefineFeatures synthetic_mix_features(
    int n_bars, double tempo_bpm, const curve_align::BarTimes& true_x, double recording_s,
    bool intro_noise = false) {
    using platform::dsp::FeatureMatrix;
    prototype_chroma_refined_dtw::RefineFeatures f;
    f.data = groove_song(n_bars, tempo_bpm);
    const MixMusic music{4.0 * 60.0 / tempo_bpm};
    for (int b = 0; b <= n_bars; ++b)
        f.nominal_bar_times.push_back(b * music.bar_s);
    const double end = f.nominal_bar_times.back();
    const auto n = static_cast<std::size_t>(std::ceil(end / MIX_HOP_S)) + 1;
    const auto m = static_cast<std::size_t>(std::floor(recording_s / MIX_HOP_S));
    f.expected_chroma = platform::dsp::zero_features(12, n);
    f.expected_activity = platform::dsp::zero_features(1, n);
    f.real_chroma = platform::dsp::zero_features(12, m);
    f.real_activity = platform::dsp::zero_features(1, m);
    double column[12];
    for (std::size_t i = 0; i < n; ++i) {
        const double tau = std::min(double(i) * MIX_HOP_S, end - 1e-9);
        music.chroma(tau, column);
        for (std::size_t c = 0; c < 12; ++c)
            f.expected_chroma.at(c, i) = column[c];
        f.expected_activity.at(0, i) = music.activity(tau);
    }
    for (std::size_t j = 0; j < m; ++j) {
        const double t = double(j) * MIX_HOP_S;
        if (t < true_x.front() || t >= true_x.back()) {
            if (intro_noise && t < true_x.front()) {
                f.real_chroma.at(11, j) = 1.0;
                f.real_chroma.at(3, j) = 0.8;
            }
            continue;
        }
        std::size_t b = 0;
        while (b + 1 < true_x.size() - 1 && true_x[b + 1] <= t)
            ++b;
        const double tau =
            f.nominal_bar_times[b] + (t - true_x[b]) / (true_x[b + 1] - true_x[b]) * music.bar_s;
        music.chroma(tau, column);
        for (std::size_t c = 0; c < 12; ++c)
            f.real_chroma.at(c, j) = column[c];
        f.real_activity.at(0, j) = music.activity(tau);
    }
    curve_align::DetectedOnsets onsets = onsets_for(f.data, true_x);
    f.kick_onsets = onsets["kick"];
    f.snare_onsets = onsets["snare"];
    f.hihat_onsets = onsets["hihat"];
    return f;
}

}  // namespace testkit
