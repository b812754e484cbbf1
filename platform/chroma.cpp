/*
 * Sums the rows of the CQT magnitude into 12 pitch-class rows, merging bins_per_octave / 12
 * neighbouring bins into each class, then divides each frame by its largest absolute class value.
 */
#include "platform/chroma.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/cqt.h"

namespace platform::dsp {

FeatureMatrix chroma_cqt(std::span<const float> y, double sample_rate_hz, int hop_length,
                         std::optional<double> tuning) {
    CqtParams params;
    params.hop_length = hop_length;
    const CqtMagnitude cqt = cqt_magnitude(y, sample_rate_hz, params, tuning);
    const std::size_t frames = cqt.frames;
    const auto bpo = std::size_t(params.bins_per_octave);
    const std::size_t merge = bpo / 12;
    FeatureMatrix chroma = zero_features(12, frames);
    // Sums in float, laid out as pc * frames + t like the CQT rows, before copying into the double
    // matrix.
    std::vector<float> sum(12 * frames, 0.0f);
    for (std::size_t k = 0; k < cqt.bins; ++k) {
        // With 36 bins an octave, merge is 3, and adding merge / 2 centres each class on its bin:
        // k % 36 = 35 gives (36 / 3) % 12 = 0, C; k % 36 = 2 gives 1, C sharp.
        const std::size_t pc = ((k % bpo + merge / 2) / merge) % 12;
        const float* row = cqt.values.data() + k * frames;
        float* out = sum.data() + pc * frames;
        for (std::size_t t = 0; t < frames; ++t)
            out[t] += row[t];
    }
    const float tiny = std::numeric_limits<float>::min();
    for (std::size_t t = 0; t < frames; ++t) {
        float peak = 0.0f;
        for (std::size_t c = 0; c < 12; ++c)
            peak = std::max(peak, std::abs(sum[c * frames + t]));
        // Such frames are divided by 1, so silence stays zero instead of becoming NaN.
        const float div = peak < tiny ? 1.0f : peak;
        for (std::size_t c = 0; c < 12; ++c)
            chroma.at(c, t) = double(sum[c * frames + t] / div);
    }
    return chroma;
}

}  // namespace platform::dsp
