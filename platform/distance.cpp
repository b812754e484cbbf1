#include "platform/distance.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/errors.h"
#include "platform/simd_clones.h"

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

// AVX2 where the CPU has it (picked at load time), the baseline elsewhere. FMA stays off, so
// both clones give the same bits.

namespace {

constexpr std::size_t kColumnBlock = 256;  // columns of y per pass, kept in L1 with the outputs

// The distances of `count` frames of x (starting at i0) to columns [j_lo, j_lo + n) of y,
// row r into out[r * n ...]. Column blocks keep the outputs and y's values in L1 while every
// channel of every row passes over them; each value is accumulated channel by channel, the
// same sums in the same order as a row at a time.
QUENFOLD_AVX2_CLONES
void distance_rows(const double* x, std::size_t x_frames, const double* y, std::size_t y_frames,
                   std::size_t channels, Metric metric, std::size_t i0, std::size_t count,
                   std::size_t j_lo, std::size_t n, const double* x_norm, const double* y_norm,
                   double* out) {
    for (std::size_t b = 0; b < n; b += kColumnBlock) {
        const std::size_t len = std::min(kColumnBlock, n - b);
        for (std::size_t r = 0; r < count; ++r) {
            double* o = out + r * n + b;
            for (std::size_t k = 0; k < len; ++k)
                o[k] = 0.0;
            for (std::size_t c = 0; c < channels; ++c) {
                const double u = x[c * x_frames + i0 + r];
                const double* v = y + c * y_frames + j_lo + b;
                switch (metric) {
                    case Metric::euclidean:
                    case Metric::sqeuclidean:
                        for (std::size_t k = 0; k < len; ++k) {
                            const double d = u - v[k];
                            o[k] += d * d;
                        }
                        break;
                    case Metric::cityblock:
                        for (std::size_t k = 0; k < len; ++k)
                            o[k] += std::abs(u - v[k]);
                        break;
                    case Metric::chebyshev:
                        for (std::size_t k = 0; k < len; ++k)
                            o[k] = std::max(o[k], std::abs(u - v[k]));
                        break;
                    case Metric::cosine:
                        for (std::size_t k = 0; k < len; ++k)
                            o[k] += u * v[k];
                        break;
                }
            }
            if (metric == Metric::euclidean) {
                for (std::size_t k = 0; k < len; ++k)
                    o[k] = std::sqrt(o[k]);
            } else if (metric == Metric::cosine) {
                const double xn = x_norm[i0 + r];
                for (std::size_t k = 0; k < len; ++k)
                    o[k] = 1.0 - o[k] / (xn * y_norm[j_lo + b + k]);
            }
        }
    }
}

}  // namespace

void PairwiseDistance::row(std::size_t i, std::size_t j_lo, std::size_t j_hi, double* out) const {
    rows(i, 1, j_lo, j_hi, out);
}

void PairwiseDistance::rows(std::size_t i0, std::size_t count, std::size_t j_lo, std::size_t j_hi,
                            double* out) const {
    distance_rows(x_.values.data(), x_.frames, y_.values.data(), y_.frames, x_.channels, metric_,
                  i0, count, j_lo, j_hi - j_lo, x_norm_.data(), y_norm_.data(), out);
}

std::vector<double> cdist(const FeatureMatrix& x, const FeatureMatrix& y, Metric metric) {
    const PairwiseDistance dist(x, y, metric);
    std::vector<double> out(x.frames * y.frames);
    for (std::size_t i = 0; i < x.frames; ++i)
        dist.row(i, 0, y.frames, out.data() + i * y.frames);
    return out;
}

}  // namespace platform::dsp
