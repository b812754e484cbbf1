// Full-mix alignment on the chroma of the score's rendered notes against the mix's chroma, and
// the anchor-independent features it needs: the score's non-drum notes on the nominal timeline
// rendered with sine tones and analysed exactly as the recording is (constant-Q chroma at SR with
// HOP_LENGTH), so that both sides pass through the same analysis at the same frame rate.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "experiments/align_test.h"
#include "experiments/align_test_notes.h"
#include "experiments/curve_align.h"
#include "platform/audio_io.h"
#include "platform/distance.h"
#include "platform/sine_render.h"

namespace prototype_midi_chroma_dtw {

// Analysis rate and hop of every mode that renders the score: 1024 / 22050 s = 46.44 ms frames.
inline constexpr int SR = 22050;
inline constexpr int HOP_LENGTH = 1024;
// No rendered note is shorter than this.
inline constexpr double MIN_NOTE_S = 0.05;
inline constexpr int NOTE_VELOCITY = 100;

// Everything of a song that does not depend on the user's anchors, built once per song and
// then only read (several fits may read one bundle at once).
struct ChromaFeatures {
    align_test::SongData data;
    curve_align::BarTimes nominal_bar_times;       // the score at its declared tempi
    platform::dsp::FeatureMatrix expected_chroma;  // 12 x N, frame k at k x hop nominal seconds
    platform::dsp::FeatureMatrix real_chroma;      // 12 x M, frame k at k x hop seconds
};

}  // namespace prototype_midi_chroma_dtw

namespace prototype_midi_chroma_dtw {

// The score as MIDI in memory: one instrument (program 0, not drums) whose notes are in nominal
// seconds. It is rendered, never written to a file.
struct ScoreMidi {
    int program = 0;
    bool is_drum = false;
    std::vector<platform::dsp::SineNote> notes;
};

// Every note of every non-drum track: start at its start tick's nominal time, end at the later of
// its end tick's nominal time and start + MIN_NOTE_S, pitch mod 128, velocity NOTE_VELOCITY.
ScoreMidi export_nondrum_midi(const std::filesystem::path& gp_path,
                              const align_test::SongData& data, std::span<const double> bar_times,
                              int ticks_per_beat = 480);
// The same from the note events of the non-drum tracks, already extracted.
ScoreMidi export_nondrum_midi(std::span<const align_test::NoteEvent> notes,
                              const align_test::SongData& data, std::span<const double> bar_times,
                              int ticks_per_beat = 480);

// Constant-Q chroma of the MIDI rendered with sine tones at sr (scaled to a peak of 1 and padded
// with zeros to ceil(total_dur × sr) samples). A rendering that is silent or not finite gives an
// all-zero 12 x ceil(samples / hop_length) matrix, so a score without pitched notes still aligns.
platform::dsp::FeatureMatrix midi_to_chroma(const ScoreMidi& midi, double total_dur, int sr = SR,
                                            int hop_length = HOP_LENGTH);

// Constant-Q chroma of the full mix resampled to sr, mono, with hop_length. Throws the audio
// reader's platform::FormatError for an unreadable file.
platform::dsp::FeatureMatrix wav_to_chroma(const std::filesystem::path& wav_path, int sr = SR,
                                           int hop_length = HOP_LENGTH);
// The same on a signal already read (at its own rate; resampled when that is not sr).
platform::dsp::FeatureMatrix wav_to_chroma(const platform::MonoAudio& audio, int sr = SR,
                                           int hop_length = HOP_LENGTH);

// The song folder's score ("**/*.gp") and full mix ("**/Audio Track/*.wav"), first matches.
// Throws platform::NotFoundError naming the pattern that found nothing.
std::filesystem::path find_score(const std::filesystem::path& song_dir);
std::filesystem::path find_full_mix(const std::filesystem::path& song_dir);

// The score read, its nominal bar times, the rendered non-drum notes' chroma and the full mix's
// chroma (both at sr with hop_length; the two analyses run in parallel). Needs no drum stem.
// Throws platform::NotFoundError naming the pattern when the score or the full mix is missing.
ChromaFeatures build_features(const std::filesystem::path& song_dir, int sr = SR,
                              int hop_length = HOP_LENGTH);

}  // namespace prototype_midi_chroma_dtw
