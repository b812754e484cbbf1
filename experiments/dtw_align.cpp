// Nominal timeline, warping paths and the drum-envelope aligner.
#include "experiments/dtw_align.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

#include "experiments/align_test_midi.h"
#include "experiments/align_test_onsets.h"
#include "platform/audio_io.h"
#include "platform/butterworth.h"
#include "platform/dtw.h"
#include "platform/errors.h"
#include "platform/file_search.h"
#include "platform/float_env.h"
#include "platform/numeric.h"
#include "platform/onset.h"
#include "platform/rounding.h"
#include "platform/sos_filter.h"
#include "platform/text_format.h"

namespace dtw_align {

namespace fs = std::filesystem;
using align_test::SongData;

namespace {

// A negative n_bars counts as zero bars. Lists longer than n_bars are accepted, and only shorter
// ones throw.
void check_bars(const SongData& data) {
    const auto n = static_cast<std::size_t>(std::max(data.n_bars, 0));
    if (data.time_sig.size() < n || data.modified_tempo.size() < n) {
        throw platform::ValueError("score record of " + std::to_string(data.n_bars) +
                                   " bars holds fewer time signatures or tempi than bars");
    }
}

}  // namespace

// Writing the test as !(hop > 0) also rejects NaN. A negative `last` counts as 0 and gives one
// frame. For example, last 2.0 at hop 0.5 gives ceil(4) + 1 = 5 frames, indices 0 to 4, which
// cover 0 s through 2.0 s inclusive.
std::size_t nominal_frames(double last, double hop) {
    if (!(hop > 0.0) || !std::isfinite(hop)) {
        throw platform::ValueError("frame hop must be a positive number of seconds, got " +
                                   platform::format("%g", hop));
    }
    return static_cast<std::size_t>(std::ceil(std::max(last, 0.0) / hop)) + 1;
}

// For example, 0.01 s at 44100 Hz gives 441 samples. The clamp to 1 … 2^24 keeps a tiny hop at one
// sample and keeps the int cast from overflowing.
int hop_samples(double hop, int sample_rate_hz) {
    if (!(hop > 0.0) || !std::isfinite(hop)) {
        throw platform::ValueError("frame hop must be a positive number of seconds, got " +
                                   platform::format("%g", hop));
    }
    const std::int64_t h = platform::round_int_half_even(hop * sample_rate_hz);
    return static_cast<int>(std::clamp<std::int64_t>(h, 1, 1 << 24));
}

// Values are stored row-major, with channel c occupying frames c × frames onward. Each row is
// filtered on its own and written back in place.
void smooth_rows(FeatureMatrix& m, double sigma_frames) {
    for (std::size_t c = 0; c < m.channels; ++c) {
        const std::span<double> row(m.values.data() + c * m.frames, m.frames);
        const std::vector<double> smoothed = platform::dsp::gaussian_filter1d(row, sigma_frames);
        std::copy(smoothed.begin(), smoothed.end(), row.begin());
    }
}

namespace {

// Onset strength of the signal zero-phase filtered by sos, divided by its peak when above zero.
std::vector<float> band_envelope(std::span<const float> y, int sample_rate_hz, int hop_length,
                                 const platform::dsp::Sos& sos) {
    const platform::FlushSubnormals flush;
    const platform::dsp::OnsetStrength strength(sample_rate_hz, {.hop_length = hop_length});
    // The in-place filter needs a writable copy, because y is a read-only view.
    std::vector<float> filtered(y.begin(), y.end());
    // A signal no longer than the filter's edge padding is treated as silence in the band.
    if (filtered.size() > platform::dsp::sosfiltfilt_padlen(sos)) {
        platform::dsp::sosfiltfilt_inplace(sos, filtered);
    } else {
        std::fill(filtered.begin(), filtered.end(), 0.0f);
    }
    // Dividing by the peak puts each band's largest value at 1, so loud and quiet bands weigh
    // alike in the warp. An all-zero envelope is left as zeros.
    std::vector<float> env = strength.compute(filtered);
    float peak = 0.0f;
    for (float v : env)
        peak = std::max(peak, v);
    if (peak > 0.0f) {
        for (float& v : env)
            v /= peak;
    }
    return env;
}

bool contains_any(const std::string& text, std::span<const std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return text.find(part) != std::string::npos; });
}

}  // namespace

// The time runs up bar by bar. For example, two bars of 4/4 at 120 bpm last 4 × 0.5 × 1 = 2.0 s
// each, giving {0, 2, 4}.
BarTimes nominal_bar_times(const SongData& data) {
    check_bars(data);
    BarTimes times{0.0};
    times.reserve(static_cast<std::size_t>(std::max(data.n_bars, 0)) + 1);
    for (int b = 0; b < data.n_bars; ++b) {
        const auto [num, den] = data.time_sig[static_cast<std::size_t>(b)];
        times.push_back(times.back() +
                        align_test::bar_duration_seconds(
                            num, den, data.modified_tempo[static_cast<std::size_t>(b)]));
    }
    return times;
}

// Tempo plays no part here. For example, 4/4 at 480 ticks per beat gives 4 × 4 / 4 × 480 = 1920
// ticks, and 3/4 gives 1440.
std::vector<std::int64_t> bar_start_ticks(const SongData& data, int ticks_per_beat) {
    check_bars(data);
    std::vector<std::int64_t> ticks{0};
    ticks.reserve(static_cast<std::size_t>(std::max(data.n_bars, 0)) + 1);
    for (int b = 0; b < data.n_bars; ++b) {
        ticks.push_back(
            ticks.back() +
            align_test::bar_ticks(data.time_sig[static_cast<std::size_t>(b)], ticks_per_beat));
    }
    return ticks;
}

double tick_to_time(const SongData& data, std::span<const double> bar_times,
                    std::span<const std::int64_t> bar_ticks, std::int64_t tick,
                    int ticks_per_beat) {
    if (data.n_bars < 1 || bar_times.size() < static_cast<std::size_t>(data.n_bars) ||
        bar_ticks.size() < static_cast<std::size_t>(data.n_bars) ||
        data.modified_tempo.size() < static_cast<std::size_t>(data.n_bars)) {
        throw platform::ValueError(
            "tick_to_time needs a score of at least one bar with its bar "
            "times, bar ticks and tempi");
    }
    const auto n_bars = static_cast<std::ptrdiff_t>(data.n_bars);
    // upper_bound finds the first bar start after the tick, so the index minus one is the last bar
    // starting at or before it. For example, with starts {0, 1920, 3840} and tick 2400, the index
    // is 2, so b = 1 and beats = 1, which gives bar_times[1] + 0.5 s at 120 bpm. A negative tick
    // clamps to bar 0 and extrapolates backwards.
    const std::ptrdiff_t at_or_before =
        std::upper_bound(bar_ticks.begin(), bar_ticks.end(), tick) - bar_ticks.begin();
    const auto b =
        static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(at_or_before - 1, 0, n_bars - 1));
    const double beats = static_cast<double>(tick - bar_ticks[b]) / ticks_per_beat;
    return bar_times[b] + beats * (60.0 / data.modified_tempo[b]);
}

// The score is loaded and indexed once, then each track's notes are appended in track order.
std::vector<align_test::NoteEvent> score_notes(const fs::path& gp_path, bool include_drums,
                                               int ticks_per_beat) {
    const align_test::Gpif gpif = align_test::load_gpif(gp_path);
    const align_test::ScoreIndex index = align_test::index_score(gpif);
    std::vector<align_test::NoteEvent> notes;
    for (std::size_t t = 0; t < index.tracks.size(); ++t) {
        if (!include_drums && align_test::_is_drum_track(index.tracks[t])) continue;
        const std::vector<align_test::NoteEvent> track =
            align_test::extract_track_notes(index, static_cast<int>(t), ticks_per_beat);
        notes.insert(notes.end(), track.begin(), track.end());
    }
    return notes;
}

ScoreNotes score_notes_by_kind(const fs::path& gp_path, int ticks_per_beat) {
    const align_test::Gpif gpif = align_test::load_gpif(gp_path);
    const align_test::ScoreIndex index = align_test::index_score(gpif);
    ScoreNotes notes;
    for (std::size_t t = 0; t < index.tracks.size(); ++t) {
        // Every track goes into exactly one list: drum tracks to `drums`, all others to `pitched`.
        std::vector<align_test::NoteEvent>& into =
            align_test::_is_drum_track(index.tracks[t]) ? notes.drums : notes.pitched;
        const std::vector<align_test::NoteEvent> track =
            align_test::extract_track_notes(index, static_cast<int>(t), ticks_per_beat);
        into.insert(into.end(), track.begin(), track.end());
    }
    return notes;
}

// The result's rows have stride `keep`, so each row's prefix is copied from offset c × m.frames to
// offset c × keep.
FeatureMatrix first_frames(const FeatureMatrix& m, std::size_t frames) {
    const std::size_t keep = std::min(frames, m.frames);
    FeatureMatrix cut = platform::dsp::zero_features(m.channels, keep);
    for (std::size_t c = 0; c < m.channels; ++c) {
        std::copy_n(m.values.begin() + static_cast<std::ptrdiff_t>(c * m.frames), keep,
                    cut.values.begin() + static_cast<std::ptrdiff_t>(c * keep));
    }
    return cut;
}

FeatureMatrix build_expected_envelope(const SongData& data, std::span<const double> bar_times,
                                      double hop, double sigma) {
    check_bars(data);
    if (bar_times.size() < static_cast<std::size_t>(data.n_bars) + 1) {
        throw platform::ValueError("expected envelope needs n_bars + 1 bar times");
    }
    // The frame count follows the last given bar time, so extra trailing bar times lengthen the
    // matrix.
    const std::size_t n = nominal_frames(bar_times.back(), hop);
    FeatureMatrix env = platform::dsp::zero_features(3, n);
    const std::array<const std::vector<std::vector<double>>*, 3> classes = {
        &data.kick_positions, &data.snare_positions, &data.hihat_positions};
    for (std::size_t c = 0; c < classes.size(); ++c) {
        const auto& per_bar = *classes[c];
        // The bound on n_bars guarantees bar_times[b + 1] exists. Position p is a fraction of the
        // bar: in a bar from 2.0 s to 4.0 s, p = 0.25 gives 2.5 s, which is frame 250 at a 0.01 s
        // hop. Hits landing on one frame add up, so two give 2.0.
        for (std::size_t b = 0; b < per_bar.size() && b < static_cast<std::size_t>(data.n_bars);
             ++b) {
            const double start = bar_times[b];
            const double duration = bar_times[b + 1] - bar_times[b];
            for (double p : per_bar[b]) {
                const std::int64_t frame =
                    platform::round_int_half_even((start + p * duration) / hop);
                if (frame < 0 || frame >= static_cast<std::int64_t>(n)) continue;
                env.at(c, static_cast<std::size_t>(frame)) += 1.0;
            }
        }
    }
    // The sigma is converted to frames. For example, 0.02 s at a 0.01 s hop is 2 frames.
    smooth_rows(env, sigma / hop);
    return env;
}

FeatureMatrix build_real_envelope(std::span<const float> y, int sample_rate_hz, double hop) {
    const int hop_length = hop_samples(hop, sample_rate_hz);
    const auto fs_hz = static_cast<double>(sample_rate_hz);
    using align_test::BAND_FILTER_ORDER;
    const platform::dsp::Sos kick_sos =
        platform::dsp::butter_lowpass_sos(BAND_FILTER_ORDER, align_test::KICK_CUTOFF_HZ, fs_hz);
    const platform::dsp::Sos snare_sos = platform::dsp::butter_bandpass_sos(
        BAND_FILTER_ORDER, align_test::SNARE_LOW_HZ, align_test::SNARE_HIGH_HZ, fs_hz);
    const platform::dsp::Sos hihat_sos =
        platform::dsp::butter_highpass_sos(BAND_FILTER_ORDER, align_test::SNARE_HIGH_HZ, fs_hz);

    // The three bands are independent: two run on their own threads.
    auto kick = std::async(std::launch::async, band_envelope, y, sample_rate_hz, hop_length,
                           std::cref(kick_sos));
    auto snare = std::async(std::launch::async, band_envelope, y, sample_rate_hz, hop_length,
                            std::cref(snare_sos));
    const std::vector<float> hihat_env = band_envelope(y, sample_rate_hz, hop_length, hihat_sos);
    const std::vector<float> kick_env = kick.get();
    const std::vector<float> snare_env = snare.get();

    // The three rows are cut to the shortest envelope, so every channel has the same m frames.
    const std::size_t m = std::min({kick_env.size(), snare_env.size(), hihat_env.size()});
    FeatureMatrix env = platform::dsp::zero_features(3, m);
    const std::array<const std::vector<float>*, 3> rows = {&kick_env, &snare_env, &hihat_env};
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t t = 0; t < m; ++t)
            env.at(c, t) = (*rows[c])[t];
    }
    return env;
}

FeatureMatrix build_real_envelope(const fs::path& wav_path, double hop) {
    const platform::MonoAudio audio = platform::read_audio_mono(wav_path);
    return build_real_envelope(audio.samples, audio.sample_rate_hz, hop);
}

WarpingPath align_via_dtw(const FeatureMatrix& expected_env, const FeatureMatrix& real_env,
                          std::string_view metric) {
    // The metric is resolved first, so an unknown name throws before the shape checks.
    const platform::dsp::Metric kind = platform::dsp::metric_from_name(metric);
    if (expected_env.channels != real_env.channels) {
        throw platform::ValueError(
            platform::format("feature matrices differ in channels: %zu expected against %zu real",
                             expected_env.channels, real_env.channels));
    }
    if (expected_env.frames == 0 || real_env.frames == 0) {
        throw platform::ValueError("cannot warp an empty feature matrix");
    }
    std::optional<platform::dsp::WarpPath> path;
    // "euclidean" warps the matrices as given. Any other metric works on offset copies, so the
    // caller's matrices stay unchanged.
    if (metric == "euclidean") {
        path = platform::dsp::dtw(expected_env, real_env, kind, platform::dsp::restricted_steps());
    } else {
        FeatureMatrix x = expected_env;
        FeatureMatrix y = real_env;
        for (double& v : x.values)
            v += METRIC_OFFSET;
        for (double& v : y.values)
            v += METRIC_OFFSET;
        path = platform::dsp::dtw(x, y, kind, platform::dsp::restricted_steps());
    }
    // An empty result means the step set cannot join the two corners, because its slopes stay
    // between 1/2 and 2.
    if (!path) {
        throw platform::ValueError(platform::format(
            "no warping path can be built with the step set (1,1), (1,2), (2,1) between %zu "
            "expected and %zu real frames (the recording is more than twice, or less than half, "
            "as long as the score's nominal timeline)",
            expected_env.frames, real_env.frames));
    }
    return std::move(path->cells);
}

// Both coordinates of each cell are turned into seconds, and each nominal bar time is interpolated
// linearly between them. For example, cells (100, 120) and (101, 122) at a 0.01 s hop map nominal
// 1.005 s to 1.21 s.
BarTimes bar_real_times(std::span<const double> bar_times, const WarpingPath& wp, double hop) {
    if (wp.empty())
        throw platform::ValueError("cannot map bar times through an empty warping path");
    std::vector<double> xp(wp.size());
    std::vector<double> fp(wp.size());
    for (std::size_t k = 0; k < wp.size(); ++k) {
        xp[k] = static_cast<double>(wp[k].first) * hop;
        fp[k] = static_cast<double>(wp[k].second) * hop;
    }
    return platform::dsp::interp(bar_times, xp, fp);
}

AlignedSong align_song(const fs::path& gp_path, const fs::path& drums_wav, double hop,
                       std::string_view metric) {
    AlignedSong result;
    result.data = align_test::extract_song_data(gp_path);
    const platform::MonoAudio stem = platform::read_audio_mono(drums_wav);
    // Kick onsets come from the low band alone and serve only the tempo calibration.
    const std::vector<double> kicks =
        align_test::detect_band_onsets(stem.samples, stem.sample_rate_hz,
                                       align_test::Band{std::nullopt, align_test::KICK_CUTOFF_HZ})
            .onsets_s;
    // The nominal timeline is built from modified_tempo, so this calibrated tempo does not change
    // the warp.
    result.data.original_tempo = align_test::calibrate_original_tempo(result.data, kicks);

    const BarTimes nominal = nominal_bar_times(result.data);
    const FeatureMatrix expected =
        build_expected_envelope(result.data, nominal, hop, ENVELOPE_SIGMA_S);
    const FeatureMatrix real = build_real_envelope(stem.samples, stem.sample_rate_hz, hop);
    const WarpingPath wp = align_via_dtw(expected, real, metric);
    result.bar_times = bar_real_times(nominal, wp, hop);
    // Several bars can map onto one flat stretch of the path. Nudging keeps the times strictly
    // increasing: with a 0.01 s hop, 5.00, 5.00, 5.00 become 5.000, 5.001, 5.002.
    for (std::size_t b = 1; b < result.bar_times.size(); ++b) {
        if (result.bar_times[b] <= result.bar_times[b - 1]) {
            result.bar_times[b] = result.bar_times[b - 1] + hop / 10.0;
        }
    }
    return result;
}

// Unlike the curve_align version, this one always throws when nothing is left.
fs::path find_one(const fs::path& base, std::string_view pattern, std::string_view label,
                  std::span<const std::string_view> exclude_substrs) {
    std::optional<fs::path> found;
    platform::search_each(base, pattern, platform::EntryKind::Files, [&](const fs::path& p) {
        if (contains_any(p.string(), exclude_substrs)) return true;
        found = p;
        return false;
    });
    if (!found) {
        throw platform::NotFoundError("no " + std::string(label) + " found matching: " +
                                      base.string() + "/" + std::string(pattern));
    }
    return *found;
}

fs::path main(const fs::path& song_dir, std::string_view metric, const LogSink& out) {
    // Without a sink, every progress line is dropped.
    const auto say = [&](const std::string& line) {
        if (out) out(line);
    };
    const fs::path gp = find_one(song_dir, platform::SCORE_PATTERN, "Guitar Pro (.gp) file");
    const fs::path drums = find_one(song_dir, platform::DRUMS_STEM_PATTERN, "drums.wav stem");
    // The generated-file markers keep a MIDI written by this system, such as an earlier
    // -DTW-SYNCED output, from being taken as the reference.
    const fs::path ref = find_one(song_dir, platform::REFERENCE_MIDI_PATTERN, ".mid reference file",
                                  GENERATED_MIDI_MARKERS);
    say("tab:    " + gp.string());
    say("drums:  " + drums.string());
    say("metric: " + std::string(metric));

    // Only align_song is timed; the file search and the MIDI export are not.
    const auto started = std::chrono::steady_clock::now();
    const AlignedSong aligned = align_song(gp, drums, ENVELOPE_HOP_S, metric);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    say(platform::format("aligned %d bars, calibrated tempo %.2f bpm, in %.1f s",
                         aligned.data.n_bars, aligned.data.original_tempo, elapsed));

    // Removing the extension and appending the suffix turns "x/song.mid" into
    // "x/song-DTW-SYNCED.mid", beside the reference.
    fs::path out_path = ref;
    out_path.replace_extension();
    out_path += "-DTW-SYNCED.mid";
    align_test::export_midi_with_our_tempo(aligned.bar_times, aligned.data, ref, out_path, {}, out);
    return out_path;
}

int run_command_line(std::span<const std::string> args, const LogSink& out) {
    std::vector<std::string> rest;
    std::string metric = "euclidean";
    // "--metric" takes the next argument, and a repeated one means the last wins. For example,
    // {"dir", "--metric", "cosine"} leaves rest = {"dir"}. A trailing "--metric" with no value
    // stays positional, so the count check fails and usage is printed.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--metric" && i + 1 < args.size()) {
            metric = args[++i];
        } else {
            rest.push_back(args[i]);
        }
    }
    if (rest.size() != 1) {
        if (out) {
            out("usage: quenfold-dtw-align SONG_DIR [--metric NAME]");
            out("  aligns the score to the drum stem by warping drum envelopes and writes the");
            out("  reference MIDI re-timed to the aligned bars as <name>-DTW-SYNCED.mid");
            out("  NAME: euclidean (default), cosine, cityblock, sqeuclidean, chebyshev");
        }
        return 1;
    }
    // Errors from main propagate, so 0 is returned only after the MIDI has been written.
    main(rest.front(), metric, out);
    return 0;
}

}  // namespace dtw_align
