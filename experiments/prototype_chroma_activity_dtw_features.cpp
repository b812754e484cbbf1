// Chroma and activity features of a song, built once and then only read.
#include <algorithm>
#include <future>

#include "experiments/dtw_align.h"
#include "experiments/prototype_chroma_activity_dtw.h"
#include "experiments/prototype_combined_dtw_features.h"

namespace prototype_chroma_activity_dtw {

namespace fs = std::filesystem;
namespace midi_chroma = prototype_midi_chroma_dtw;

// hop_s is the frame length in seconds. Example: 1024 / 22050 is about 0.0464 s.
BlendFeatures build_features(const fs::path& song_dir, int sr, int hop_length) {
    const fs::path gp = midi_chroma::find_score(song_dir);
    const fs::path mix = midi_chroma::find_full_mix(song_dir);
    const double hop_s = static_cast<double>(hop_length) / sr;

    BlendFeatures f;
    f.data = align_test::extract_song_data(gp);
    f.nominal_bar_times = dtw_align::nominal_bar_times(f.data);
    const dtw_align::ScoreNotes notes = dtw_align::score_notes_by_kind(gp);

    // Three independent analyses: the score's rendering, the mix's chroma, the mix's activity.
    auto expected_chroma = std::async(std::launch::async, [&] {
        // The lambdas capture f, notes and audio by reference. Nothing writes to f until both
        // get() calls below, so the tasks only ever read it.
        const midi_chroma::ScoreMidi midi =
            midi_chroma::export_nondrum_midi(notes.pitched, f.data, f.nominal_bar_times);
        return midi_chroma::midi_to_chroma(midi, f.nominal_bar_times.back(), sr, hop_length);
    });
    // The audio is read after the chroma rendering is launched, so the two overlap. audio must
    // stay alive until real_activity.get().
    const platform::MonoAudio audio = platform::read_audio_mono(mix);
    auto real_activity = std::async(std::launch::async, [&] {
        return prototype_combined_dtw::real_activity_of(audio.samples, audio.sample_rate_hz, hop_s);
    });
    const platform::dsp::FeatureMatrix real_chroma =
        midi_chroma::wav_to_chroma(audio, sr, hop_length);

    // Expected activity counts pitched and drum notes together, whereas the expected chroma
    // renders only pitched notes.
    std::vector<align_test::NoteEvent> all = notes.pitched;
    all.insert(all.end(), notes.drums.begin(), notes.drums.end());
    const platform::dsp::FeatureMatrix expected_activity =
        prototype_combined_dtw::expected_activity_of_notes(all, f.data, f.nominal_bar_times,
                                                           dtw_align::TICKS_PER_BEAT, hop_s);

    const platform::dsp::FeatureMatrix chroma_expected = expected_chroma.get();
    const platform::dsp::FeatureMatrix activity_real = real_activity.get();
    // Both expected matrices are cut to the shorter frame count, and likewise both real ones, so
    // their columns pair up. Example: 5000 and 4998 frames leave 4998 in each.
    const std::size_t n = std::min(chroma_expected.frames, expected_activity.frames);
    const std::size_t m = std::min(real_chroma.frames, activity_real.frames);
    f.expected_chroma = dtw_align::first_frames(chroma_expected, n);
    f.expected_activity = dtw_align::first_frames(expected_activity, n);
    f.real_chroma = dtw_align::first_frames(real_chroma, m);
    f.real_activity = dtw_align::first_frames(activity_real, m);
    return f;
}

}  // namespace prototype_chroma_activity_dtw
