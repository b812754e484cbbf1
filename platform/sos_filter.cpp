#include "platform/sos_filter.h"

#include <algorithm>
#include <string>

#include "platform/errors.h"

namespace platform::dsp {

void sosfilt_inplace(const Sos& sos, std::span<double> x, SosState& state) {
    for (std::size_t s = 0; s < sos.size(); ++s) {
        const double b0 = sos[s][0], b1 = sos[s][1], b2 = sos[s][2];
        const double a1 = sos[s][4], a2 = sos[s][5];
        double s0 = state[s][0];
        double s1 = state[s][1];
        for (double& v : x) {
            const double in = v;
            const double out = b0 * in + s0;
            s0 = b1 * in - a1 * out + s1;
            s1 = b2 * in - a2 * out;
            v = out;
        }
        state[s] = {s0, s1};
    }
}

SosState sosfilt_zi(const Sos& sos) {
    SosState zi(sos.size());
    double scale = 1.0;
    for (std::size_t s = 0; s < sos.size(); ++s) {
        const double b0 = sos[s][0], b1 = sos[s][1], b2 = sos[s][2];
        const double a1 = sos[s][4], a2 = sos[s][5];
        const double z0 = (b1 + b2 - (a1 + a2) * b0) / (1.0 + a1 + a2);
        const double z1 = b2 - a2 * b0 - a2 * z0;
        zi[s] = {scale * z0, scale * z1};
        scale *= (b0 + b1 + b2) / (1.0 + a1 + a2);
    }
    return zi;
}

std::size_t sosfiltfilt_padlen(const Sos& sos) {
    const auto zero_b2 =
        std::count_if(sos.begin(), sos.end(), [](const Section& s) { return s[2] == 0.0; });
    const auto zero_a2 =
        std::count_if(sos.begin(), sos.end(), [](const Section& s) { return s[5] == 0.0; });
    const auto ntaps = 2 * static_cast<long>(sos.size()) + 1 - std::min(zero_b2, zero_a2);
    return static_cast<std::size_t>(3 * ntaps);
}

namespace {

template <typename T>
std::vector<double> filtfilt(const Sos& sos, std::span<const T> x) {
    const std::size_t pad = sosfiltfilt_padlen(sos);
    const std::size_t n = x.size();
    if (n <= pad) {
        throw ValueError("sosfiltfilt: the signal has " + std::to_string(n) +
                         " samples; it needs more than the padding length " + std::to_string(pad));
    }
    // Odd extension, computed in the input's precision.
    std::vector<double> ext(n + 2 * pad);
    const T first = x[0];
    const T last = x[n - 1];
    for (std::size_t i = 0; i < pad; ++i) {
        ext[i] = static_cast<double>(static_cast<T>(T(2) * first - x[pad - i]));
        ext[pad + n + i] = static_cast<double>(static_cast<T>(T(2) * last - x[n - 2 - i]));
    }
    for (std::size_t i = 0; i < n; ++i)
        ext[pad + i] = static_cast<double>(x[i]);

    const SosState zi = sosfilt_zi(sos);
    SosState state(sos.size());
    const double x0 = ext.front();
    for (std::size_t s = 0; s < sos.size(); ++s)
        state[s] = {zi[s][0] * x0, zi[s][1] * x0};
    sosfilt_inplace(sos, ext, state);

    std::reverse(ext.begin(), ext.end());
    const double y0 = ext.front();
    for (std::size_t s = 0; s < sos.size(); ++s)
        state[s] = {zi[s][0] * y0, zi[s][1] * y0};
    sosfilt_inplace(sos, ext, state);
    std::reverse(ext.begin(), ext.end());

    return std::vector<double>(ext.begin() + static_cast<long>(pad),
                               ext.begin() + static_cast<long>(pad + n));
}

}  // namespace

std::vector<double> sosfiltfilt(const Sos& sos, std::span<const double> x) {
    return filtfilt<double>(sos, x);
}

std::vector<double> sosfiltfilt(const Sos& sos, std::span<const float> x) {
    return filtfilt<float>(sos, x);
}

}  // namespace platform::dsp
