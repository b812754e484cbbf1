#include "platform/cqt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include "platform/audio_io.h"
#include "platform/errors.h"
#include "platform/real_fft.h"

namespace platform::dsp {
namespace {

constexpr std::size_t B = RealFftPower::BATCH;
constexpr double kPi = std::numbers::pi;
// Equivalent noise bandwidth of the Hann window, in bins.
constexpr double kHannBandwidth = 1.50018310546875;

std::size_t next_pow2(double x) {
    std::size_t p = 1;
    while (double(p) < x)
        p *= 2;
    return p;
}

// Frame t of y (n_fft samples centred on sample t * hop, zeros outside the signal), times the
// window when one is given, into lane `lane` of an interleaved batch.
void gather_frame(std::span<const float> y, std::size_t t, std::size_t hop, std::size_t n_fft,
                  const float* window, float* batch, std::size_t lane) {
    const auto start = std::ptrdiff_t(t * hop) - std::ptrdiff_t(n_fft / 2);
    const auto n = std::ptrdiff_t(y.size());
    const std::ptrdiff_t k_lo = std::clamp<std::ptrdiff_t>(-start, 0, std::ptrdiff_t(n_fft));
    const std::ptrdiff_t k_hi = std::clamp<std::ptrdiff_t>(n - start, k_lo, std::ptrdiff_t(n_fft));
    float* out = batch + lane;
    for (std::ptrdiff_t k = 0; k < k_lo; ++k)
        out[std::size_t(k) * B] = 0.0f;
    const float* src = y.data() + start;
    if (window != nullptr) {
        for (std::ptrdiff_t k = k_lo; k < k_hi; ++k)
            out[std::size_t(k) * B] = window[k] * src[k];
    } else {
        for (std::ptrdiff_t k = k_lo; k < k_hi; ++k)
            out[std::size_t(k) * B] = src[k];
    }
    for (auto k = std::size_t(k_hi); k < n_fft; ++k)
        out[k * B] = 0.0f;
}

void zero_lane(std::size_t n_fft, float* batch, std::size_t lane) {
    for (std::size_t k = 0; k < n_fft; ++k)
        batch[k * B + lane] = 0.0f;
}

// Peaks of one magnitude spectrum for the tuning estimate: bins in [k_lo, k_hi] that are local
// maxima of the spectrum with everything at or below a tenth of the frame's maximum zeroed.
struct Peak {
    float pitch_hz;
    float magnitude;
};

// s holds the magnitudes of bins k_lo - 1 ... k_hi + 1, max_s the frame's largest magnitude.
void frame_peaks(const float* s, float max_s, std::size_t n_bins, std::size_t k_lo,
                 std::size_t k_hi, double sample_rate_hz, double n_fft, std::vector<Peak>& peaks) {
    const float floor = 0.1f * max_s;
    auto kept = [&](std::size_t k) { return s[k] > floor ? s[k] : 0.0f; };
    for (std::size_t k = std::max<std::size_t>(k_lo, 1); k <= k_hi && k + 1 < n_bins; ++k) {
        const float sk = kept(k);
        if (!(sk > kept(k - 1) && sk >= kept(k + 1))) continue;
        // Parabola through the three bins; no shift when its vertex lies a bin or more away.
        const float a = (s[k + 1] + s[k - 1]) - 2.0f * s[k];
        const float b = (s[k + 1] - s[k - 1]) / 2.0f;
        const float shift = std::abs(b) >= std::abs(a) ? 0.0f : -b / a;
        const float gradient = (s[k + 1] - s[k - 1]) / 2.0f;
        const float magnitude = s[k] + 0.5f * gradient * shift;
        const auto pitch = float((double(k) + double(shift)) * sample_rate_hz / n_fft);
        if (pitch > 0.0f) peaks.push_back({pitch, magnitude});
    }
}

struct SparseFilter {
    std::vector<std::uint32_t> bin;
    std::vector<float> re, im;
};

struct OctaveBasis {
    std::size_t n_fft = 0;
    std::vector<SparseFilter> filters;
};

// The FFT of each bin's time-domain filter at `rate`: unit-L1 periodic-Hann complex
// exponential, centred in the next power of two above the longest filter, scaled by its length
// over n_fft, transformed at n_fft (zeros appended), and stripped of the smallest coefficients
// that together hold 1% of its L1 mass.
OctaveBasis octave_basis(std::span<const double> freqs, std::span<const double> q, double rate,
                         std::size_t hop, double gain) {
    std::vector<double> lengths(freqs.size());
    double max_len = 0.0;
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        lengths[k] = q[k] * rate / freqs[k];
        max_len = std::max(max_len, lengths[k]);
    }
    const std::size_t padded = next_pow2(max_len);
    OctaveBasis basis;
    basis.n_fft = std::max(
        {padded, std::size_t{1} << (1 + int(std::ceil(std::log2(double(hop))))), std::size_t{4}});
    const std::size_t n_fft = basis.n_fft;
    const RealFftPower fft(n_fft);
    const std::size_t n_bins = fft.bins();

    // Real and imaginary parts of up to 4 filters per batch (lanes 2f and 2f + 1).
    std::vector<float> batch(n_fft * B), re(n_bins * B), im(n_bins * B);
    std::vector<double> mags(n_bins), sorted(n_bins);
    std::vector<double> zr(n_bins), zi(n_bins);
    for (std::size_t first = 0; first < freqs.size(); first += B / 2) {
        std::fill(batch.begin(), batch.end(), 0.0f);
        const std::size_t count = std::min(B / 2, freqs.size() - first);
        for (std::size_t f = 0; f < count; ++f) {
            const std::size_t k = first + f;
            const double len = lengths[k];
            const double start = std::floor(-len / 2.0);
            const double stop = std::floor(len / 2.0);
            const auto taps = std::size_t(std::ceil(stop - start));
            std::vector<double> hr(taps), hi(taps);
            double l1 = 0.0;
            for (std::size_t m = 0; m < taps; ++m) {
                const double angle = (start + double(m)) * 2.0 * kPi * freqs[k] / rate;
                const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * double(m) / double(taps));
                hr[m] = std::cos(angle) * w;
                hi[m] = std::sin(angle) * w;
                l1 += std::hypot(hr[m], hi[m]);
            }
            const double scale = len / double(n_fft) / l1;
            const std::size_t left = (padded - taps) / 2;
            for (std::size_t m = 0; m < taps; ++m) {
                batch[(left + m) * B + 2 * f] = float(hr[m] * scale);
                batch[(left + m) * B + 2 * f + 1] = float(hi[m] * scale);
            }
        }
        fft.spectrum(batch.data(), re.data(), im.data());
        for (std::size_t f = 0; f < count; ++f) {
            // Z = A + i B, A and B the spectra of the real and imaginary parts.
            double total = 0.0;
            for (std::size_t b = 0; b < n_bins; ++b) {
                zr[b] = double(re[b * B + 2 * f]) - double(im[b * B + 2 * f + 1]);
                zi[b] = double(im[b * B + 2 * f]) + double(re[b * B + 2 * f + 1]);
                mags[b] = std::hypot(zr[b], zi[b]);
                total += mags[b];
            }
            sorted = mags;
            std::sort(sorted.begin(), sorted.end());
            double cumulative = 0.0;
            double threshold = sorted.back();
            for (double v : sorted) {
                cumulative += v / total;
                if (cumulative >= 0.01) {
                    threshold = v;
                    break;
                }
            }
            SparseFilter filter;
            for (std::size_t b = 0; b < n_bins; ++b) {
                if (mags[b] < threshold) continue;
                filter.bin.push_back(std::uint32_t(b));
                filter.re.push_back(float(zr[b] * gain));
                filter.im.push_back(float(zi[b] * gain));
            }
            basis.filters.push_back(std::move(filter));
        }
    }
    return basis;
}

// |basis x STFT| of y (rectangular n_fft frames every hop samples, centred), frames [0, frames)
// into rows `first_bin` ... of out (bin k of frame t at out[k * frames + t]).
void octave_response(std::span<const float> y, std::size_t hop, const OctaveBasis& basis,
                     std::size_t frames, std::span<const double> scale, std::size_t first_bin,
                     std::vector<float>& out) {
    const std::size_t n_fft = basis.n_fft;
    const RealFftPower fft(n_fft);
    std::vector<float> batch(n_fft * B), re(fft.bins() * B), im(fft.bins() * B);
    for (std::size_t t0 = 0; t0 < frames; t0 += B) {
        const std::size_t count = std::min(B, frames - t0);
        for (std::size_t lane = 0; lane < B; ++lane) {
            if (lane < count) {
                gather_frame(y, t0 + lane, hop, n_fft, nullptr, batch.data(), lane);
            } else {
                zero_lane(n_fft, batch.data(), lane);
            }
        }
        fft.spectrum(batch.data(), re.data(), im.data());
        for (std::size_t k = 0; k < basis.filters.size(); ++k) {
            const SparseFilter& filter = basis.filters[k];
            float acc_re[B] = {}, acc_im[B] = {};
            for (std::size_t e = 0; e < filter.bin.size(); ++e) {
                const float br = filter.re[e], bi = filter.im[e];
                const float* xr = re.data() + std::size_t(filter.bin[e]) * B;
                const float* xi = im.data() + std::size_t(filter.bin[e]) * B;
                for (std::size_t f = 0; f < B; ++f) {
                    acc_re[f] += br * xr[f] - bi * xi[f];
                    acc_im[f] += br * xi[f] + bi * xr[f];
                }
            }
            const std::size_t row = first_bin + k;
            for (std::size_t f = 0; f < count; ++f) {
                const double mag = std::sqrt(double(acc_re[f]) * double(acc_re[f]) +
                                             double(acc_im[f]) * double(acc_im[f]));
                out[row * frames + t0 + f] = float(mag / scale[row]);
            }
        }
    }
}

// Divides the rate by factor: high-quality resampling to ceil(n / factor) samples, gain
// sqrt(factor), which keeps the energy per sample.
std::vector<float> lower_rate(std::span<const float> y, int factor) {
    std::vector<float> out = resample(y, factor, 1);
    const auto gain = float(std::sqrt(1.0 / double(factor)));
    for (float& v : out)
        v /= gain;
    return out;
}

int factors_of_two(std::size_t v) {
    int n = 0;
    while (v > 0 && v % 2 == 0) {
        v /= 2;
        ++n;
    }
    return n;
}

}  // namespace

double estimate_tuning(std::span<const float> y, double sample_rate_hz, int bins_per_octave) {
    if (!(sample_rate_hz > 0.0) || bins_per_octave < 1) {
        throw ValueError("estimate_tuning: need a positive rate and bins per octave");
    }
    constexpr std::size_t n_fft = 2048, hop = 512;
    if (y.empty()) return 0.0;
    const RealFftPower fft(n_fft);
    const std::size_t n_bins = fft.bins();
    std::vector<float> window(n_fft);
    for (std::size_t k = 0; k < n_fft; ++k)
        window[k] = float(0.5 - 0.5 * std::cos(2.0 * kPi * double(k) / double(n_fft)));
    // Bins with 150 Hz <= frequency < 4000 Hz.
    const double bin_hz = sample_rate_hz / 2.0 / double(n_bins - 1);
    std::size_t k_lo = n_bins, k_hi = 0;
    for (std::size_t k = 0; k < n_bins; ++k) {
        const double f = double(k) * bin_hz;
        if (f >= 150.0 && f < 4000.0) {
            k_lo = std::min(k_lo, k);
            k_hi = k;
        }
    }
    if (k_lo > k_hi) return 0.0;  // (k_lo >= 1: bin 0 is at 0 Hz)

    const std::size_t frames = 1 + y.size() / hop;
    std::vector<float> batch(n_fft * B), power(n_bins * B), s(n_bins);
    std::vector<Peak> peaks;
    for (std::size_t t0 = 0; t0 < frames; t0 += B) {
        const std::size_t count = std::min(B, frames - t0);
        for (std::size_t lane = 0; lane < B; ++lane) {
            if (lane < count) {
                gather_frame(y, t0 + lane, hop, n_fft, window.data(), batch.data(), lane);
            } else {
                zero_lane(n_fft, batch.data(), lane);
            }
        }
        fft.power(batch.data(), power.data());
        // Magnitudes only where peaks are looked for (and one bin either side); the frame's
        // largest magnitude is the root of its largest power.
        const std::size_t s_lo = k_lo - 1, s_hi = std::min(n_bins, k_hi + 2);
        for (std::size_t f = 0; f < count; ++f) {
            float max_power = 0.0f;
            for (std::size_t k = 0; k < n_bins; ++k)
                max_power = std::max(max_power, power[k * B + f]);
            for (std::size_t k = s_lo; k < s_hi; ++k)
                s[k] = std::sqrt(power[k * B + f]);
            frame_peaks(s.data(), std::sqrt(max_power), n_bins, k_lo, k_hi, sample_rate_hz,
                        double(n_fft), peaks);
        }
    }
    if (peaks.empty()) return 0.0;

    // Peaks at or above the median magnitude.
    std::vector<float> mags;
    mags.reserve(peaks.size());
    for (const Peak& p : peaks)
        mags.push_back(p.magnitude);
    const std::size_t mid = mags.size() / 2;
    std::nth_element(mags.begin(), mags.begin() + long(mid), mags.end());
    float median = mags[mid];
    if (mags.size() % 2 == 0) {
        const float below = *std::max_element(mags.begin(), mags.begin() + long(mid));
        median = (below + median) / 2.0f;
    }

    // Offset of each from the nearest bin, in [-0.5, 0.5), counted in 100 bins of 0.01.
    constexpr int kBins = 100;
    std::vector<double> edges(kBins + 1);
    for (int i = 0; i < kBins; ++i)
        edges[std::size_t(i)] = double(i) * (1.0 / kBins) + -0.5;
    edges[kBins] = 0.5;
    std::vector<std::size_t> counts(kBins, 0);
    for (const Peak& p : peaks) {
        if (!(p.magnitude >= median)) continue;
        float r = std::fmod(float(bins_per_octave) * std::log2(p.pitch_hz / 27.5f), 1.0f);
        if (r >= 0.5f) r -= 1.0f;
        const double v = r;
        int i = std::clamp(int((v + 0.5) * kBins), 0, kBins - 1);
        if (v < edges[std::size_t(i)]) --i;
        if (i < kBins - 1 && v >= edges[std::size_t(i) + 1]) ++i;
        ++counts[std::size_t(std::clamp(i, 0, kBins - 1))];
    }
    const auto best = std::max_element(counts.begin(), counts.end()) - counts.begin();
    return edges[std::size_t(best)];
}

CqtMagnitude cqt_magnitude(std::span<const float> y, double sample_rate_hz, const CqtParams& params,
                           std::optional<double> tuning) {
    if (!(sample_rate_hz > 0.0) || params.hop_length < 1 || params.n_bins < 2 ||
        params.bins_per_octave < 1 || !(params.fmin_hz > 0.0)) {
        throw ValueError(
            "cqt: need a positive rate and fmin, hop >= 1, at least 2 bins and 1 bin an octave");
    }
    const double tune =
        tuning ? *tuning : estimate_tuning(y, sample_rate_hz, params.bins_per_octave);
    const auto n_bins = std::size_t(params.n_bins);
    const auto bpo = std::size_t(params.bins_per_octave);
    CqtMagnitude result;
    result.bins = n_bins;
    result.tuning = tune;

    // Centre frequencies, and Q from the log spacing of neighbouring bins.
    const double fmin = params.fmin_hz * std::pow(2.0, tune / double(bpo));
    std::vector<double> freqs(n_bins), q(n_bins);
    for (std::size_t k = 0; k < n_bins; ++k) {
        freqs[k] =
            std::pow(2.0, double(k / bpo)) * std::pow(2.0, double(k % bpo) / double(bpo)) * fmin;
    }
    for (std::size_t k = 0; k < n_bins; ++k) {
        double per_octave;
        if (k == 0) {
            per_octave = 1.0 / (std::log2(freqs[1]) - std::log2(freqs[0]));
        } else if (k + 1 == n_bins) {
            per_octave = 1.0 / (std::log2(freqs[k]) - std::log2(freqs[k - 1]));
        } else {
            per_octave = 2.0 / (std::log2(freqs[k + 1]) - std::log2(freqs[k - 1]));
        }
        const double r = std::pow(2.0, 2.0 / per_octave);
        q[k] = 1.0 / ((r - 1.0) / (r + 1.0));
    }
    double cutoff = 0.0;
    for (std::size_t k = 0; k < n_bins; ++k)
        cutoff = std::max(cutoff, freqs[k] * (1.0 + 0.5 * kHannBandwidth / q[k]));
    const double nyquist = sample_rate_hz / 2.0;
    if (cutoff > nyquist) {
        throw ValueError("cqt: the top filter reaches " + std::to_string(cutoff) +
                         " Hz, past the Nyquist frequency " + std::to_string(nyquist) + " Hz");
    }
    if (y.empty()) return result;

    // Early downsampling while the top octave stays well below the Nyquist frequency and the
    // hop keeps enough factors of two for the octaves below.
    const std::size_t n_octaves = (n_bins + bpo - 1) / bpo;
    const int first = std::max(0, int(std::ceil(std::log2(nyquist / cutoff))) - 2);
    const int second =
        std::max(0, factors_of_two(std::size_t(params.hop_length)) - int(n_octaves) + 1);
    const int early = std::min(first, second);
    // The signal of the current octave: the input itself until the rate is first lowered.
    std::vector<float> lowered;
    std::span<const float> signal = y;
    double rate = sample_rate_hz;
    auto hop = std::size_t(params.hop_length);
    if (early > 0) {
        const int factor = 1 << early;
        if (signal.size() < std::size_t(factor)) {
            throw ValueError("cqt: signal of " + std::to_string(signal.size()) +
                             " samples is too short to downsample by " + std::to_string(factor));
        }
        lowered = lower_rate(signal, factor);
        signal = lowered;
        rate /= factor;
        hop /= std::size_t(factor);
    }
    const double analysis_rate = rate;

    // Frame count: the smallest over the octaves (the top one, in practice).
    std::size_t frames = 1 + signal.size() / hop;
    {
        std::size_t len = signal.size(), h = hop;
        for (std::size_t i = 1; i < n_octaves && h % 2 == 0; ++i) {
            len = (len + 1) / 2;
            h /= 2;
            frames = std::min(frames, 1 + len / h);
        }
    }
    result.frames = frames;
    result.values.assign(n_bins * frames, 0.0f);
    std::vector<double> scale(n_bins);
    for (std::size_t k = 0; k < n_bins; ++k)
        scale[k] = std::sqrt(q[k] * analysis_rate / freqs[k]);

    const std::size_t per_octave = std::min(bpo, n_bins);
    for (std::size_t i = 0; i < n_octaves; ++i) {
        const std::size_t hi = n_bins - per_octave * i;
        const std::size_t lo = hi > per_octave ? hi - per_octave : 0;
        const OctaveBasis basis =
            octave_basis(std::span(freqs).subspan(lo, hi - lo), std::span(q).subspan(lo, hi - lo),
                         rate, hop, std::sqrt(analysis_rate / rate));
        octave_response(signal, hop, basis, frames, scale, lo, result.values);
        if (i + 1 < n_octaves && hop % 2 == 0) {
            lowered = lower_rate(signal, 2);
            signal = lowered;
            hop /= 2;
            rate /= 2.0;
        }
    }
    return result;
}

}  // namespace platform::dsp
