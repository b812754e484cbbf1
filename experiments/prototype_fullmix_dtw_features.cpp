// Hand-built chroma of the score and chroma of the full mix at its own rate.
#include "experiments/prototype_fullmix_dtw_features.h"

#include <algorithm>
#include <cmath>

#include "experiments/dtw_align.h"
#include "platform/audio_io.h"
#include "platform/chroma.h"

namespace prototype_fullmix_dtw {

using platform::dsp::FeatureMatrix;

FeatureMatrix expected_chroma_of_notes(std::span<const align_test::NoteEvent> notes,
                                       const align_test::SongData& data,
                                       std::span<const double> bar_times, int ticks_per_beat,
                                       double hop) {
    // An empty bar_times counts as a last time of 0.0.
    const std::size_t n =
        dtw_align::nominal_frames(bar_times.empty() ? 0.0 : bar_times.back(), hop);
    FeatureMatrix chroma = platform::dsp::zero_features(12, n);
    // With no bars the matrix stays zero, its peak is 0, and the division below is skipped.
    if (data.n_bars >= 1) {
        const std::vector<std::int64_t> ticks = dtw_align::bar_start_ticks(data, ticks_per_beat);
        const auto frame_of = [&](std::int64_t tick) {
            const double t = dtw_align::tick_to_time(data, bar_times, ticks, tick, ticks_per_beat);
            // Floor puts a time within a frame onto that frame. Negative times are clamped to 0
            // below.
            return static_cast<std::int64_t>(std::floor(t / hop));
        };
        for (const align_test::NoteEvent& note : notes) {
            const std::int64_t i0 = std::max<std::int64_t>(frame_of(note.start), 0);
            if (i0 >= static_cast<std::int64_t>(n)) continue;
            // The end is at least i0 + 1, so a note shorter than a frame still fills one. Example
            // with hop 0.05 and a note from 1.00 to 1.02 s: i0 = 20, floor(1.02 / 0.05) = 20, so
            // i1 = 21 and only frame 20 is filled.
            const std::int64_t i1 = std::min(std::max(i0 + 1, frame_of(note.start + note.duration)),
                                             static_cast<std::int64_t>(n));
            // The double modulo keeps negative pitches in 0…11; for example, -1 goes to row 11.
            const auto row = static_cast<std::size_t>(((note.pitch % 12) + 12) % 12);
            for (std::int64_t i = i0; i < i1; ++i)
                chroma.at(row, static_cast<std::size_t>(i)) += 1.0;
        }
    }
    // The sigma is given in frames, which is 0.05 / 0.05 = 1 frame at the default hop.
    dtw_align::smooth_rows(chroma, EXPECTED_CHROMA_SIGMA_S / hop);
    // The peak is taken over the whole matrix, not per row, so the rows keep their weights
    // relative to each other.
    const double peak = *std::max_element(chroma.values.begin(), chroma.values.end());
    if (peak > 0.0) {
        for (double& v : chroma.values)
            v /= peak;
    }
    return chroma;
}

FeatureMatrix build_expected_chroma(const std::filesystem::path& gp_path,
                                    const align_test::SongData& data,
                                    std::span<const double> bar_times, int ticks_per_beat,
                                    double hop) {
    const std::vector<align_test::NoteEvent> notes =
        dtw_align::score_notes(gp_path, false, ticks_per_beat);
    return expected_chroma_of_notes(notes, data, bar_times, ticks_per_beat, hop);
}

FeatureMatrix build_real_chroma(const std::filesystem::path& wav_path, double hop) {
    const platform::MonoAudio audio = platform::read_audio_mono(wav_path);
    // Example: 44100 Hz × 0.05 s gives 2205 samples a frame, so the real frames share the expected
    // frames' 0.05 s spacing.
    const int hop_length = dtw_align::hop_samples(hop, audio.sample_rate_hz);
    return platform::dsp::chroma_cqt(audio.samples, audio.sample_rate_hz, hop_length);
}

}  // namespace prototype_fullmix_dtw
