// Constant-Q transform magnitudes of a mono signal and the tuning estimate behind them.
//
// Bin k has centre frequency fmin * 2^(tuning / bins_per_octave) * 2^(k / bins_per_octave) and
// a periodic-Hann complex filter of Q * rate / f_k samples (Q from the bins' log spacing, 51.94
// at 36 bins an octave), normalised to unit L1 norm. The top octave is filtered at the signal's
// rate through the FFT of hop-spaced rectangular frames; each lower octave after halving the
// rate (high-quality resampling, sqrt 2 gain) while the hop stays even. Magnitudes are divided
// by the square root of each filter's length at the analysis rate, so a steady cosine of
// amplitude A at f_k gives about (A / 2) sqrt(Q rate / f_k).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace platform::dsp {

constexpr double C1_HZ = 32.70319566257483;  // 440 * 2^((24 - 69) / 12)

struct CqtParams {
    int hop_length = 512;
    double fmin_hz = C1_HZ;
    int n_bins = 252;  // 7 octaves
    int bins_per_octave = 36;
};

// Deviation of the signal's tuning from A440 in fractions of a bin (1 / bins_per_octave
// octave), one of -0.50, -0.49 ... 0.49: the most common offset of the strong spectral peaks
// between 150 Hz and 4 kHz (2048-point frames every 512 samples, parabolic refinement, peaks at
// or above the median peak magnitude). 0.0 when there are no peaks (silence).
double estimate_tuning(std::span<const float> y, double sample_rate_hz, int bins_per_octave = 36);

struct CqtMagnitude {
    std::size_t bins = 0;
    std::size_t frames = 0;     // 1 + n / hop_length (frame t centred on sample t * hop)
    std::vector<float> values;  // bin k of frame t at values[k * frames + t]
    double tuning = 0.0;        // the tuning used, in fractions of a bin
};

// |CQT| of y. tuning: nullopt estimates it (estimate_tuning with the bins per octave). An empty
// signal gives no frames. Throws platform::ValueError on bad parameters or when the top filter
// reaches past the Nyquist frequency.
CqtMagnitude cqt_magnitude(std::span<const float> y, double sample_rate_hz,
                           const CqtParams& params = {},
                           std::optional<double> tuning = std::nullopt);

}  // namespace platform::dsp
