/*
 * Plain-array numeric routines: Gaussian smoothing with mirrored edges, order statistics taken on
 * a sorted copy, and clamped piecewise-linear interpolation. The functions are independent of one
 * another and share only their ValueError checks for bad or empty input.
 */
#include "platform/numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/errors.h"

namespace platform::dsp {

std::vector<double> gaussian_filter1d(std::span<const double> x, double sigma, double truncate) {
    if (!(sigma > 0.0)) throw ValueError("gaussian_filter1d: sigma must be positive");
    // truncate * sigma is rounded to the nearest integer: sigma 1 with truncate 4 gives radius 4
    // and nine taps. Weights are normalised over all 2 * radius + 1 taps, but only the symmetric
    // half is stored.
    const auto radius = static_cast<long>(truncate * sigma + 0.5);
    std::vector<double> weights(static_cast<std::size_t>(radius + 1));
    const double scale = -0.5 / (sigma * sigma);
    double total = 0.0;
    for (long j = -radius; j <= radius; ++j)
        total += std::exp(scale * double(j * j));
    for (long j = 0; j <= radius; ++j) {
        weights[static_cast<std::size_t>(j)] = std::exp(scale * double(j * j)) / total;
    }
    const auto n = static_cast<long>(x.size());
    std::vector<double> out(x.size());
    if (n == 0) return out;
    // Index into the half-sample symmetric extension, period 2n.
    auto at = [&](long i) {
        // For n = 3 the period is 6: i = -1 gives k = 5 and index 0, and i = 3 gives index 2, so
        // each edge sample repeats. The modulo lets a radius longer than the signal wrap around.
        const long period = 2 * n;
        long k = i % period;
        if (k < 0) k += period;
        return x[static_cast<std::size_t>(k < n ? k : period - 1 - k)];
    };
    for (long i = 0; i < n; ++i) {
        double acc = weights[0] * x[static_cast<std::size_t>(i)];
        for (long j = radius; j >= 1; --j)
            acc += weights[static_cast<std::size_t>(j)] * (at(i - j) + at(i + j));
        out[static_cast<std::size_t>(i)] = acc;
    }
    return out;
}

namespace {

std::vector<double> sorted_copy(std::span<const double> x, const char* what) {
    if (x.empty()) throw ValueError(std::string(what) + ": empty input");
    std::vector<double> v(x.begin(), x.end());
    std::sort(v.begin(), v.end());
    return v;
}

bool has_nan(std::span<const double> x) {
    return std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
}

}  // namespace

double percentile(std::span<const double> x, double q) {
    if (!(q >= 0.0 && q <= 100.0)) throw ValueError("percentile: q must lie in [0, 100]");
    const std::vector<double> v = sorted_copy(x, "percentile");
    // Sorting comes first, so empty input throws even when q is valid; any NaN then returns NaN.
    if (has_nan(x)) return std::numeric_limits<double>::quiet_NaN();
    const double pos = double(v.size() - 1) * (q / 100.0);
    const double last = double(v.size() - 1);
    if (pos >= last) return v.back();
    if (pos < 0.0) return v.front();
    const auto i = static_cast<std::size_t>(std::floor(pos));
    const double g = pos - double(i);
    const double lo = v[i];
    const double hi = v[i + 1];
    // v = {1, 2, 3, 4} at q = 50 gives pos 1.5, i = 1, g = 0.5 and 3 - 0.5 * 1 = 2.5; each form
    // interpolates from the nearer end.
    return g < 0.5 ? lo + g * (hi - lo) : hi - (1.0 - g) * (hi - lo);
}

double median(std::span<const double> x) {
    const std::vector<double> v = sorted_copy(x, "median");
    if (has_nan(x)) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = v.size();
    // n = 4 gives (v[1] + v[2]) / 2.
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double interp(double x, std::span<const double> xp, std::span<const double> fp) {
    if (xp.empty() || xp.size() != fp.size()) {
        throw ValueError("interp: xp and fp must be non-empty and of equal length");
    }
    if (std::isnan(x)) return x;
    const std::size_t n = xp.size();
    if (x < xp[0]) return fp[0];
    if (x > xp[n - 1]) return fp[n - 1];
    // j: last index with xp[j] <= x.
    const std::size_t j =
        static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
    // upper_bound skips past every equal xp, so x equal to the last xp lands on j = n - 1 and
    // returns its value with no slope.
    if (j == n - 1) return fp[j];
    if (xp[j] == x) return fp[j];
    const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
    double y = slope * (x - xp[j]) + fp[j];
    // NaN can come from infinite fp values. The formula is then retried from the right end, and if
    // that is NaN too, equal endpoints fall back to their common value.
    if (std::isnan(y)) {
        y = slope * (x - xp[j + 1]) + fp[j + 1];
        if (std::isnan(y) && fp[j] == fp[j + 1]) y = fp[j];
    }
    return y;
}

std::vector<double> interp(std::span<const double> x, std::span<const double> xp,
                           std::span<const double> fp) {
    std::vector<double> out;
    out.reserve(x.size());
    for (double v : x)
        out.push_back(interp(v, xp, fp));
    return out;
}

}  // namespace platform::dsp
