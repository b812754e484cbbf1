// Small numeric helpers shared by the engines: Gaussian smoothing, percentiles and medians, and
// piecewise-linear interpolation, each with the conventional array-library semantics.
#pragma once

#include <span>
#include <vector>

namespace platform::dsp {

// Correlation with a normalised Gaussian of radius int(truncate * sigma + 0.5), extending the
// signal by half-sample symmetric reflection (d c b a | a b c d | d c b a), periodic with 2n
// when the radius exceeds the length. sigma > 0. An empty input gives an empty output.
std::vector<double> gaussian_filter1d(std::span<const double> x, double sigma,
                                      double truncate = 4.0);

// Percentile q in [0, 100] with linear interpolation between the sorted values at position
// (n - 1) * q / 100. Any NaN gives NaN. Throws platform::ValueError on an empty input or q
// outside [0, 100].
double percentile(std::span<const double> x, double q);

// The middle value, or the mean of the two middle values. NaN propagates. Throws on empty input.
double median(std::span<const double> x);

// Piecewise-linear interpolation of (xp, fp) at x; xp ascending. Below xp[0] gives fp[0], above
// xp.back() gives fp.back(). Throws platform::ValueError when xp is empty or sizes differ.
double interp(double x, std::span<const double> xp, std::span<const double> fp);
std::vector<double> interp(std::span<const double> x, std::span<const double> xp,
                           std::span<const double> fp);

}  // namespace platform::dsp
