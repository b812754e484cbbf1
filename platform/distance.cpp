#include "platform/distance.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/errors.h"

namespace platform::dsp {

FeatureMatrix zero_features(std::size_t channels, std::size_t frames) {
    return FeatureMatrix{channels, frames, std::vector<double>(channels * frames, 0.0)};
}

Metric metric_from_name(std::string_view name) {
    if (name == "euclidean") return Metric::euclidean;
    if (name == "sqeuclidean") return Metric::sqeuclidean;
    if (name == "cityblock") return Metric::cityblock;
    if (name == "chebyshev") return Metric::chebyshev;
    if (name == "cosine") return Metric::cosine;
    throw ValueError("unknown distance metric: " + std::string(name) +
                     " (known: euclidean, sqeuclidean, cityblock, chebyshev, cosine)");
}

namespace {

std::vector<double> frame_norms(const FeatureMatrix& m) {
    std::vector<double> sq(m.frames, 0.0);
    for (std::size_t c = 0; c < m.channels; ++c) {
        const double* v = m.values.data() + c * m.frames;
        for (std::size_t t = 0; t < m.frames; ++t)
            sq[t] += v[t] * v[t];
    }
    for (double& s : sq)
        s = std::sqrt(s);
    return sq;
}

}  // namespace

PairwiseDistance::PairwiseDistance(const FeatureMatrix& x, const FeatureMatrix& y, Metric metric)
    : x_(x), y_(y), metric_(metric) {
    if (x.channels != y.channels) {
        throw ValueError("pairwise distance: feature matrices have " + std::to_string(x.channels) +
                         " and " + std::to_string(y.channels) + " channels");
    }
    if (metric == Metric::cosine) {
        x_norm_ = frame_norms(x);
        y_norm_ = frame_norms(y);
    }
}

// Channels are stored one after another, so each pass runs along contiguous frames of y.
void PairwiseDistance::row(std::size_t i, std::size_t j_lo, std::size_t j_hi, double* out) const {
    const std::size_t n = j_hi - j_lo;
    std::fill(out, out + n, 0.0);
    for (std::size_t c = 0; c < x_.channels; ++c) {
        const double u = x_.at(c, i);
        const double* v = y_.values.data() + c * y_.frames + j_lo;
        switch (metric_) {
            case Metric::euclidean:
            case Metric::sqeuclidean:
                for (std::size_t k = 0; k < n; ++k) {
                    const double d = u - v[k];
                    out[k] += d * d;
                }
                break;
            case Metric::cityblock:
                for (std::size_t k = 0; k < n; ++k)
                    out[k] += std::abs(u - v[k]);
                break;
            case Metric::chebyshev:
                for (std::size_t k = 0; k < n; ++k)
                    out[k] = std::max(out[k], std::abs(u - v[k]));
                break;
            case Metric::cosine:
                for (std::size_t k = 0; k < n; ++k)
                    out[k] += u * v[k];
                break;
        }
    }
    if (metric_ == Metric::euclidean) {
        for (std::size_t k = 0; k < n; ++k)
            out[k] = std::sqrt(out[k]);
    } else if (metric_ == Metric::cosine) {
        const double xn = x_norm_[i];
        for (std::size_t k = 0; k < n; ++k)
            out[k] = 1.0 - out[k] / (xn * y_norm_[j_lo + k]);
    }
}

std::vector<double> cdist(const FeatureMatrix& x, const FeatureMatrix& y, Metric metric) {
    const PairwiseDistance dist(x, y, metric);
    std::vector<double> out(x.frames * y.frames);
    for (std::size_t i = 0; i < x.frames; ++i)
        dist.row(i, 0, y.frames, out.data() + i * y.frames);
    return out;
}

}  // namespace platform::dsp
