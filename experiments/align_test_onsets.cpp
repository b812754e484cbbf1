// Drum onset detectors and tempo calibration.
#include "experiments/align_test_onsets.h"

#include <algorithm>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "experiments/align_test_dp.h"
#include "platform/audio_io.h"
#include "platform/butterworth.h"
#include "platform/errors.h"
#include "platform/onset.h"
#include "platform/sos_filter.h"

namespace align_test {

namespace {

// Flushes subnormal numbers to zero on this thread while alive. Silence between hits lets the
// filter state decay into the subnormal range, where arithmetic is many times slower; values
// that small are far below the detector's dB floor, so flushing them changes no onset.
class FlushSubnormals {
  public:
#if defined(__SSE2__)
    FlushSubnormals() : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | FTZ_DAZ);
    }
    ~FlushSubnormals() {
        _mm_setcsr(saved_);
    }

  private:
    static constexpr unsigned FTZ_DAZ = 0x8040;  // flush-to-zero and denormals-are-zero
    unsigned saved_;
#endif
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;
};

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

// Filters the signal in place (it is not needed afterwards), then analyses it.
OnsetDetection band_onsets_of(std::vector<float> y, int sample_rate_hz, Band band, int hop_length) {
    OnsetDetection result{{}, sample_rate_hz};
    if (y.empty()) return result;
    const FlushSubnormals flush;
    const platform::dsp::Sos sos = design_band(band, sample_rate_hz);
    // A signal no longer than the filter's edge padding holds no detectable hit.
    if (y.size() <= platform::dsp::sosfiltfilt_padlen(sos)) return result;
    platform::dsp::sosfiltfilt_inplace(sos, y);
    result.onsets_s = platform::dsp::detect_onsets_s(y, sample_rate_hz, hop_length);
    return result;
}

}  // namespace

OnsetDetection detect_band_onsets(std::span<const float> y, int sample_rate_hz, Band band,
                                  int hop_length) {
    return band_onsets_of(std::vector<float>(y.begin(), y.end()), sample_rate_hz, band, hop_length);
}

OnsetDetection detect_band_onsets(const std::filesystem::path& path, Band band, int hop_length) {
    platform::MonoAudio audio = platform::read_audio_mono(path);
    return band_onsets_of(std::move(audio.samples), audio.sample_rate_hz, band, hop_length);
}

OnsetDetection detect_kick_onsets(const std::filesystem::path& path, double cutoff_hz,
                                  int hop_length) {
    return detect_band_onsets(path, Band{std::nullopt, cutoff_hz}, hop_length);
}

OnsetDetection detect_snare_onsets(const std::filesystem::path& path, Band band, int hop_length) {
    return detect_band_onsets(path, band, hop_length);
}

OnsetDetection detect_broadband_onsets(std::span<const float> y, int sample_rate_hz,
                                       int hop_length) {
    OnsetDetection result{{}, sample_rate_hz};
    if (y.empty()) return result;
    const FlushSubnormals flush;
    result.onsets_s = platform::dsp::detect_onsets_s(y, sample_rate_hz, hop_length);
    return result;
}

OnsetDetection detect_broadband_onsets(const std::filesystem::path& path, int hop_length) {
    const platform::MonoAudio audio = platform::read_audio_mono(path);
    return detect_broadband_onsets(audio.samples, audio.sample_rate_hz, hop_length);
}

OnsetDetection detect_hihat_onsets(const std::filesystem::path& path, int hop_length) {
    return detect_broadband_onsets(path, hop_length);
}

std::vector<double> dedup_onsets(std::span<const double> onsets_s, double min_gap_s) {
    std::vector<double> sorted(onsets_s.begin(), onsets_s.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> kept;
    for (double t : sorted) {
        if (kept.empty() || t - kept.back() >= min_gap_s) kept.push_back(t);
    }
    return kept;
}

double calibrate_original_tempo(const SongData& data, std::span<const double> kick_onsets_s,
                                double search_frac, double step_bpm, int n_bars_check) {
    if (!(step_bpm > 0.0)) {
        throw platform::ValueError("tempo calibration step must be positive");
    }
    const double declared = data.original_tempo;
    const int n_bars = std::min(data.n_bars, static_cast<int>(data.time_sig.size()));
    const int n_check = std::min(n_bars_check, n_bars);

    int first_kick_bar = -1;
    for (int b = 0; b < n_bars && b < static_cast<int>(data.kick_positions.size()); ++b) {
        if (!data.kick_positions[b].empty()) {
            first_kick_bar = b;
            break;
        }
    }
    if (first_kick_bar < 0 || first_kick_bar > MAX_INTRO_BARS) return declared;

    const double lo = declared * (1.0 - search_frac);
    const double hi = declared * (1.0 + search_frac);
    double best_bpm = declared;
    int best_score = -1;
    for (double bpm = lo; bpm <= hi; bpm += step_bpm) {
        double position_s = 0.0;
        int score = 0;
        for (int b = 0; b < n_check; ++b) {
            auto [num, den] = data.time_sig[b];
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
        if (score > best_score) {
            best_score = score;
            best_bpm = bpm;
        }
    }
    return best_score > 0 ? best_bpm : declared;
}

}  // namespace align_test
