// The score rendered with sine tones and the full mix, both as constant-Q chroma at one rate.
#include <algorithm>
#include <cmath>
#include <future>

#include "experiments/dtw_align.h"
#include "experiments/prototype_midi_chroma_dtw.h"
#include "platform/chroma.h"
#include "platform/errors.h"
#include "platform/file_search.h"

namespace prototype_midi_chroma_dtw {

namespace fs = std::filesystem;
using platform::dsp::FeatureMatrix;

ScoreMidi export_nondrum_midi(std::span<const align_test::NoteEvent> notes,
                              const align_test::SongData& data, std::span<const double> bar_times,
                              int ticks_per_beat) {
    ScoreMidi midi;
    // With no bars the MIDI has no notes; midi_to_chroma then gives an all-zero matrix.
    if (data.n_bars < 1) return midi;
    const std::vector<std::int64_t> ticks = dtw_align::bar_start_ticks(data, ticks_per_beat);
    midi.notes.reserve(notes.size());
    for (const align_test::NoteEvent& note : notes) {
        // Start and end both go through the same tick-to-time mapping on the given bar times.
        const double start =
            dtw_align::tick_to_time(data, bar_times, ticks, note.start, ticks_per_beat);
        const double end = dtw_align::tick_to_time(data, bar_times, ticks,
                                                   note.start + note.duration, ticks_per_beat);
        // The double modulo keeps pitches in 0…127; for example, -2 becomes 126. A zero-length
        // note at 3.0 s sounds from 3.0 to 3.05 s.
        midi.notes.push_back({((note.pitch % 128) + 128) % 128, start,
                              std::max(end, start + MIN_NOTE_S), NOTE_VELOCITY});
    }
    return midi;
}

ScoreMidi export_nondrum_midi(const fs::path& gp_path, const align_test::SongData& data,
                              std::span<const double> bar_times, int ticks_per_beat) {
    const std::vector<align_test::NoteEvent> notes =
        dtw_align::score_notes(gp_path, false, ticks_per_beat);
    return export_nondrum_midi(notes, data, bar_times, ticks_per_beat);
}

FeatureMatrix midi_to_chroma(const ScoreMidi& midi, double total_dur, int sr, int hop_length) {
    // Both values are later divisors or rates, so zero and negative values are refused before
    // rendering.
    if (sr <= 0 || hop_length <= 0) {
        throw platform::ValueError("midi_to_chroma needs a positive sample rate and hop length");
    }
    std::vector<double> rendered = platform::dsp::render_sine_notes(midi.notes, sr, true);
    // A negative total_dur counts as 0. Example: 120.5 s at 22050 Hz asks for 2657025 samples, so
    // the chroma reaches the end of the last bar even when the notes stop earlier.
    const double wanted = std::ceil(std::max(total_dur, 0.0) * sr);
    if (static_cast<double>(rendered.size()) < wanted) {
        rendered.resize(static_cast<std::size_t>(wanted), 0.0);
    }
    // Both checks run on the padded rendering.
    const bool finite =
        std::all_of(rendered.begin(), rendered.end(), [](double v) { return std::isfinite(v); });
    const bool silent =
        std::all_of(rendered.begin(), rendered.end(), [](double v) { return v == 0.0; });
    // The zero matrix still has ceil(samples / hop) frames. Example: 2657025 samples at hop 1024
    // give 2595 frames, so the warp keeps the song's length.
    if (rendered.empty() || !finite || silent) {
        const std::size_t hop = static_cast<std::size_t>(hop_length);
        return platform::dsp::zero_features(12, (rendered.size() + hop - 1) / hop);
    }
    // chroma_cqt takes float samples, so the rendering is copied into a float vector.
    const std::vector<float> y(rendered.begin(), rendered.end());
    return platform::dsp::chroma_cqt(y, sr, hop_length);
}

FeatureMatrix wav_to_chroma(const platform::MonoAudio& audio, int sr, int hop_length) {
    // When the rates already match, the samples are analysed without resampling.
    if (audio.sample_rate_hz == sr) return platform::dsp::chroma_cqt(audio.samples, sr, hop_length);
    const std::vector<float> y = platform::resample(audio.samples, audio.sample_rate_hz, sr);
    return platform::dsp::chroma_cqt(y, sr, hop_length);
}

FeatureMatrix wav_to_chroma(const fs::path& wav_path, int sr, int hop_length) {
    return wav_to_chroma(platform::read_audio_mono(wav_path), sr, hop_length);
}

fs::path find_score(const fs::path& song_dir) {
    // The label is the name used when no file matches.
    return dtw_align::find_one(song_dir, platform::SCORE_PATTERN, "Guitar Pro (.gp) file");
}

fs::path find_full_mix(const fs::path& song_dir) {
    return dtw_align::find_one(song_dir, platform::ANALYSIS_AUDIO_PATTERN, "full mix (.wav)");
}

ChromaFeatures build_features(const fs::path& song_dir, int sr, int hop_length) {
    // Both files are looked up before any analysis starts, so a missing file throws before any
    // work is done.
    const fs::path gp = find_score(song_dir);
    const fs::path mix = find_full_mix(song_dir);
    ChromaFeatures features;
    features.data = align_test::extract_song_data(gp);
    features.nominal_bar_times = dtw_align::nominal_bar_times(features.data);
    // The score's rendering and the mix's analysis are independent: the score runs beside.
    auto expected = std::async(std::launch::async, [&] {
        const std::vector<align_test::NoteEvent> notes = dtw_align::score_notes(gp, false);
        const ScoreMidi midi =
            export_nondrum_midi(notes, features.data, features.nominal_bar_times);
        // total_dur is the last nominal bar time, so the expected frames span the whole notated
        // song.
        return midi_to_chroma(midi, features.nominal_bar_times.back(), sr, hop_length);
    });
    features.real_chroma = wav_to_chroma(mix, sr, hop_length);
    // get() waits for the task before the result is returned, and rethrows any exception the task
    // raised.
    features.expected_chroma = expected.get();
    return features;
}

}  // namespace prototype_midi_chroma_dtw
