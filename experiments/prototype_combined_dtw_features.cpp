// Note-onset activity of the score and onset strength of the full mix.
#include "experiments/prototype_combined_dtw_features.h"

#include <algorithm>

#include "experiments/dtw_align.h"
#include "platform/audio_io.h"
#include "platform/float_env.h"
#include "platform/onset.h"
#include "platform/rounding.h"

namespace prototype_combined_dtw {

using platform::dsp::FeatureMatrix;

namespace {

// Scales to a maximum of 1; an empty matrix or a peak of zero or less is left as it is.
void divide_by_peak(FeatureMatrix& m) {
    if (m.values.empty()) return;
    const double peak = *std::max_element(m.values.begin(), m.values.end());
    if (peak > 0.0) {
        for (double& v : m.values)
            v /= peak;
    }
}

}  // namespace

// Builds a single row with one frame per hop up to the last bar time. It counts each note start
// mapped to its frame, smooths the row, then scales it to a peak of 1; with no bars the row stays
// zero.
FeatureMatrix expected_activity_of_notes(std::span<const align_test::NoteEvent> notes,
                                         const align_test::SongData& data,
                                         std::span<const double> bar_times, int ticks_per_beat,
                                         double hop) {
    const std::size_t n =
        dtw_align::nominal_frames(bar_times.empty() ? 0.0 : bar_times.back(), hop);
    FeatureMatrix activity = platform::dsp::zero_features(1, n);
    if (data.n_bars >= 1) {
        const std::vector<std::int64_t> ticks = dtw_align::bar_start_ticks(data, ticks_per_beat);
        for (const align_test::NoteEvent& note : notes) {
            // The note's start tick is mapped to seconds through the given bar times.
            const double t0 =
                dtw_align::tick_to_time(data, bar_times, ticks, note.start, ticks_per_beat);
            // Half-even rounding: at a 0.01 s hop, 1.013 s becomes frame 101, and an exact 2.5
            // frames becomes frame 2.
            const std::int64_t frame = platform::round_int_half_even(t0 / hop);
            // Notes before the start or past the last frame are dropped.
            if (frame < 0 || frame >= static_cast<std::int64_t>(n)) continue;
            activity.values[static_cast<std::size_t>(frame)] += 1.0;
        }
    }
    // The smoothing width is given in seconds and converted to frames by dividing by hop.
    dtw_align::smooth_rows(activity, EXPECTED_ACTIVITY_SIGMA_S / hop);
    divide_by_peak(activity);
    return activity;
}

FeatureMatrix build_expected_activity(const std::filesystem::path& gp_path,
                                      const align_test::SongData& data,
                                      std::span<const double> bar_times, int ticks_per_beat,
                                      double hop) {
    const std::vector<align_test::NoteEvent> notes =
        dtw_align::score_notes(gp_path, true, ticks_per_beat);
    return expected_activity_of_notes(notes, data, bar_times, ticks_per_beat, hop);
}

FeatureMatrix real_activity_of(std::span<const float> y, int sample_rate_hz, double hop) {
    // The hop in seconds is converted to samples at the file's rate.
    const int hop_length = dtw_align::hop_samples(hop, sample_rate_hz);
    // Held for the whole envelope computation.
    const platform::FlushSubnormals flush;
    const platform::dsp::OnsetStrength strength(sample_rate_hz, {.hop_length = hop_length});
    const std::vector<float> envelope = strength.compute(y);
    // One row, one value per envelope frame, then scaled to a peak of 1.
    FeatureMatrix activity = platform::dsp::zero_features(1, envelope.size());
    std::copy(envelope.begin(), envelope.end(), activity.values.begin());
    divide_by_peak(activity);
    return activity;
}

FeatureMatrix build_real_activity(const std::filesystem::path& wav_path, double hop) {
    // The audio is read as a single mono channel.
    const platform::MonoAudio audio = platform::read_audio_mono(wav_path);
    return real_activity_of(audio.samples, audio.sample_rate_hz, hop);
}

}  // namespace prototype_combined_dtw
