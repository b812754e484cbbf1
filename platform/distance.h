// Pairwise distances between the frames of two feature matrices, the conventional metrics by
// their conventional names, one row of the distance matrix at a time or the whole matrix.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace platform::dsp {

// channels x frames, row-major: channel c of frame t at values[c * frames + t].
struct FeatureMatrix {
    std::size_t channels = 0;
    std::size_t frames = 0;
    std::vector<double> values;

    double at(std::size_t c, std::size_t t) const { return values[c * frames + t]; }
    double& at(std::size_t c, std::size_t t) { return values[c * frames + t]; }
};

// A zeroed channels x frames matrix.
FeatureMatrix zero_features(std::size_t channels, std::size_t frames);

enum class Metric {
    euclidean,    // sqrt(sum (u - v)^2)
    sqeuclidean,  // sum (u - v)^2
    cityblock,    // sum |u - v|
    chebyshev,    // max |u - v|
    cosine,       // 1 - u.v / (|u| |v|); NaN when either frame is all zero, as conventionally
};

// "euclidean", "sqeuclidean", "cityblock", "chebyshev", "cosine"; throws platform::ValueError
// naming any other.
Metric metric_from_name(std::string_view name);

// Distances from frame i of x to frames [j_lo, j_hi) of y into out[0 .. j_hi - j_lo). x and y
// must have the same channel count (checked by PairwiseDistance).
class PairwiseDistance {
  public:
    // Throws platform::ValueError when the channel counts differ.
    PairwiseDistance(const FeatureMatrix& x, const FeatureMatrix& y, Metric metric);

    std::size_t rows() const { return x_.frames; }
    std::size_t cols() const { return y_.frames; }
    void row(std::size_t i, std::size_t j_lo, std::size_t j_hi, double* out) const;
    // Rows [i0, i0 + count) at once (faster: each frame of y is read once for all of them),
    // row i0 + r into out[r * (j_hi - j_lo) ...]; the same values as row().
    void rows(std::size_t i0, std::size_t count, std::size_t j_lo, std::size_t j_hi,
              double* out) const;

  private:
    const FeatureMatrix& x_;
    const FeatureMatrix& y_;
    Metric metric_;
    std::vector<double> x_norm_, y_norm_;  // frame norms, for cosine
};

// The whole x.frames x y.frames matrix, row-major (element (i, j) at i * y.frames + j).
std::vector<double> cdist(const FeatureMatrix& x, const FeatureMatrix& y, Metric metric);

}  // namespace platform::dsp
