// Drum onset detectors and tempo calibration.
#include "experiments/align_test_onsets.h"

#include <algorithm>

#include "experiments/align_test_dp.h"
#include "platform/audio_io.h"
#include "platform/butterworth.h"
#include "platform/errors.h"
#include "platform/float_env.h"
#include "platform/onset.h"
#include "platform/sos_filter.h"

namespace align_test {

namespace {

// A band with a low edge becomes a band-pass; one without becomes a low-pass at `high_hz`. Both
// use BAND_FILTER_ORDER.
platform::dsp::Sos design_band(Band band, int sample_rate_hz) {
    const auto fs = static_cast<double>(sample_rate_hz);
    if (band.low_hz) {
        return platform::dsp::butter_bandpass_sos(BAND_FILTER_ORDER, *band.low_hz, band.high_hz,
                                                  fs);
    }
    return platform::dsp::butter_lowpass_sos(BAND_FILTER_ORDER, band.high_hz, fs);
}

}  // namespace

namespace {

using platform::dsp::SampleReader;
using Order = platform::dsp::OnsetStrengthStream::Order;

SampleReader memory_reader(std::span<const float> y) {
    // The lambda keeps a view of `y`, so the samples must outlive every call; callers use the
    // reader only within the analysis they pass it to. Each read copies `out.size()` samples
    // starting at `start`.
    return [y](std::size_t start, std::span<float> out) {
        std::copy_n(y.begin() + static_cast<long>(start), out.size(), out.begin());
    };
}

// Band-passes the signal block by block and analyses each filtered block as it comes (from the
// end backwards), so neither the signal nor its filtered version is ever held whole.
OnsetDetection band_onsets_of(std::size_t n, int sample_rate_hz, Band band, int hop_length,
                              const SampleReader& read) {
    OnsetDetection result{{}, sample_rate_hz};
    if (n == 0) return result;
    // This guard stays alive until the function returns, so the whole filter-and-analyse pass runs
    // under it.
    const platform::FlushSubnormals flush;
    const platform::dsp::Sos sos = design_band(band, sample_rate_hz);
    // A signal no longer than the filter's edge padding holds no detectable hit.
    if (n <= platform::dsp::sosfiltfilt_padlen(sos)) return result;
    const platform::dsp::OnsetStrength strength(sample_rate_hz, {.hop_length = hop_length});
    // The stream is told the total length and the block order up front. It must match the order in
    // which `sosfiltfilt_blocks` delivers filtered blocks.
    platform::dsp::OnsetStrengthStream stream(strength, n, Order::back_to_front);
    platform::dsp::sosfiltfilt_blocks(
        sos, n, read, [&](std::size_t, std::span<const float> block) { stream.push(block); });
    // `finish()` is called once, after every block has been pushed; it yields the onsets that
    // `onset_times_s` converts to seconds at the hop length.
    result.onsets_s = platform::dsp::onset_times_s(stream.finish(), sample_rate_hz, hop_length);
    return result;
}

OnsetDetection broadband_onsets_of(std::size_t n, int sample_rate_hz, int hop_length,
                                   const SampleReader& read) {
    OnsetDetection result{{}, sample_rate_hz};
    if (n == 0) return result;
    const platform::FlushSubnormals flush;
    const platform::dsp::OnsetStrength strength(sample_rate_hz, {.hop_length = hop_length});
    platform::dsp::OnsetStrengthStream stream(strength, n, Order::front_to_back);
    // The buffer is at most one filter block long. Example: if `n` were 10 with a block of 4,
    // reads would be 4, 4 and 2 samples, the last through the shorter `part` span.
    std::vector<float> block(std::min(n, platform::dsp::SOSFILTFILT_BLOCK));
    for (std::size_t start = 0; start < n; start += block.size()) {
        const std::span<float> part(block.data(), std::min(block.size(), n - start));
        read(start, part);
        stream.push(part);
    }
    result.onsets_s = platform::dsp::onset_times_s(stream.finish(), sample_rate_hz, hop_length);
    return result;
}

// Runs `analyse(n, rate, reader)` straight from the file when it can be read at any position,
// else on the decoded signal in memory.
template <typename Analyse>
OnsetDetection from_file(const std::filesystem::path& path, Analyse analyse) {
    // The reader is captured by reference in the lambda, which is used only during the `analyse`
    // call, while the reader is alive.
    platform::MonoAudioReader reader(path);
    if (reader.random_access()) {
        return analyse(
            reader.size(), reader.sample_rate_hz(),
            [&reader](std::size_t start, std::span<float> out) { reader.read(start, out); });
    }
    // The decoded audio stays in scope through `analyse`, so the span held by `memory_reader`
    // stays valid.
    const platform::MonoAudio audio = platform::read_audio_mono(path);
    return analyse(audio.samples.size(), audio.sample_rate_hz, memory_reader(audio.samples));
}

}  // namespace

OnsetDetection detect_band_onsets(std::span<const float> y, int sample_rate_hz, Band band,
                                  int hop_length) {
    return band_onsets_of(y.size(), sample_rate_hz, band, hop_length, memory_reader(y));
}

OnsetDetection detect_band_onsets(const std::filesystem::path& path, Band band, int hop_length) {
    return from_file(path, [&](std::size_t n, int rate, const SampleReader& read) {
        return band_onsets_of(n, rate, band, hop_length, read);
    });
}

OnsetDetection detect_kick_onsets(const std::filesystem::path& path, double cutoff_hz,
                                  int hop_length) {
    // Passing no low edge makes `design_band` build a low-pass at `cutoff_hz`.
    return detect_band_onsets(path, Band{std::nullopt, cutoff_hz}, hop_length);
}

OnsetDetection detect_snare_onsets(const std::filesystem::path& path, Band band, int hop_length) {
    return detect_band_onsets(path, band, hop_length);
}

OnsetDetection detect_broadband_onsets(std::span<const float> y, int sample_rate_hz,
                                       int hop_length) {
    return broadband_onsets_of(y.size(), sample_rate_hz, hop_length, memory_reader(y));
}

OnsetDetection detect_broadband_onsets(const std::filesystem::path& path, int hop_length) {
    return from_file(path, [&](std::size_t n, int rate, const SampleReader& read) {
        return broadband_onsets_of(n, rate, hop_length, read);
    });
}

OnsetDetection detect_hihat_onsets(const std::filesystem::path& path, int hop_length) {
    return detect_broadband_onsets(path, hop_length);
}

// The input is copied and sorted first, so unsorted input is accepted. An empty input gives an
// empty result.
std::vector<double> dedup_onsets(std::span<const double> onsets_s, double min_gap_s) {
    std::vector<double> sorted(onsets_s.begin(), onsets_s.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> kept;
    for (double t : sorted) {
        // The gap is measured from the last kept time, not the last seen. With a gap of 0.15,
        // times 0.0, 0.1 and 0.2 keep 0.0 and 0.2.
        if (kept.empty() || t - kept.back() >= min_gap_s) kept.push_back(t);
    }
    return kept;
}

double calibrate_original_tempo(const SongData& data, std::span<const double> kick_onsets_s,
                                double search_frac, double step_bpm, int n_bars_check) {
    // The negated comparison also rejects NaN; a zero, negative or NaN step would never advance
    // the tempo loop below.
    if (!(step_bpm > 0.0)) {
        throw platform::ValueError("tempo calibration step must be positive");
    }
    const double declared = data.original_tempo;
    // Bars are limited to the time signatures present, so `time_sig[b]` is only read where it
    // exists.
    const int n_bars = std::min(data.n_bars, static_cast<int>(data.time_sig.size()));
    const int n_check = std::min(n_bars_check, n_bars);

    int first_kick_bar = -1;
    for (int b = 0; b < n_bars && b < static_cast<int>(data.kick_positions.size()); ++b) {
        if (!data.kick_positions[b].empty()) {
            first_kick_bar = b;
            break;
        }
    }
    // With no notated kick, or a first kick after bar 8, the declared tempo is returned unchanged.
    if (first_kick_bar < 0 || first_kick_bar > MAX_INTRO_BARS) return declared;

    // Example: declared 120 bpm with search_frac 0.15 scans 102 to 138 bpm in steps of 0.25.
    const double lo = declared * (1.0 - search_frac);
    const double hi = declared * (1.0 + search_frac);
    double best_bpm = declared;
    int best_score = -1;
    for (double bpm = lo; bpm <= hi; bpm += step_bpm) {
        double position_s = 0.0;
        int score = 0;
        for (int b = 0; b < n_check; ++b) {
            auto [num, den] = data.time_sig[b];
            // Kick positions are fractions of their bar, so a kick's expected time is the bar's
            // start plus its fraction of the bar's length at this tempo.
            const double dur_s = bar_duration_seconds(num, den, bpm);
            if (static_cast<std::size_t>(b) < data.kick_positions.size()) {
                for (double p : data.kick_positions[b]) {
                    if (_has_onset_near(kick_onsets_s, position_s + p * dur_s, CALIBRATION_TOL_S)) {
                        ++score;
                    }
                }
            }
            position_s += dur_s;
        }
        // The strict comparison keeps the lowest tempo among equal scores. Starting `best_score`
        // at −1 means the first tempo tried is always taken as a baseline.
        if (score > best_score) {
            best_score = score;
            best_bpm = bpm;
        }
    }
    // If no tempo matched a single onset, the score's declared tempo is kept.
    return best_score > 0 ? best_bpm : declared;
}

}  // namespace align_test
