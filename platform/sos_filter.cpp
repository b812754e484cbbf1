#include "platform/sos_filter.h"

#include <algorithm>
#include <string>

#include "platform/errors.h"

namespace platform::dsp {

namespace {

// All sections advance together, sample by sample, so the recurrences of different sections
// overlap in the pipeline; per section the arithmetic is exactly that of one section at a time.
template <std::size_t N>
void run_sections(const Sos& sos, double* x, std::size_t n, bool backward, SosState& state) {
    double b0[N], b1[N], b2[N], a1[N], a2[N], s0[N], s1[N];
    for (std::size_t s = 0; s < N; ++s) {
        b0[s] = sos[s][0];
        b1[s] = sos[s][1];
        b2[s] = sos[s][2];
        a1[s] = sos[s][4];
        a2[s] = sos[s][5];
        s0[s] = state[s][0];
        s1[s] = state[s][1];
    }
    for (std::size_t i = 0; i < n; ++i) {
        double& slot = x[backward ? n - 1 - i : i];
        double v = slot;
        for (std::size_t s = 0; s < N; ++s) {
            const double out = b0[s] * v + s0[s];
            s0[s] = b1[s] * v - a1[s] * out + s1[s];
            s1[s] = b2[s] * v - a2[s] * out;
            v = out;
        }
        slot = v;
    }
    for (std::size_t s = 0; s < N; ++s)
        state[s] = {s0[s], s1[s]};
}

// Any number of sections, one section over the whole signal at a time.
void run_sections_any(const Sos& sos, double* x, std::size_t n, bool backward, SosState& state) {
    for (std::size_t s = 0; s < sos.size(); ++s) {
        const double b0 = sos[s][0], b1 = sos[s][1], b2 = sos[s][2];
        const double a1 = sos[s][4], a2 = sos[s][5];
        double s0 = state[s][0];
        double s1 = state[s][1];
        for (std::size_t i = 0; i < n; ++i) {
            double& slot = x[backward ? n - 1 - i : i];
            const double in = slot;
            const double out = b0 * in + s0;
            s0 = b1 * in - a1 * out + s1;
            s1 = b2 * in - a2 * out;
            slot = out;
        }
        state[s] = {s0, s1};
    }
}

void run(const Sos& sos, double* x, std::size_t n, bool backward, SosState& state) {
    if (state.size() != sos.size()) {
        throw ValueError("sosfilt: " + std::to_string(state.size()) + " states for " +
                         std::to_string(sos.size()) + " sections");
    }
    switch (sos.size()) {
        case 1:
            return run_sections<1>(sos, x, n, backward, state);
        case 2:
            return run_sections<2>(sos, x, n, backward, state);
        case 3:
            return run_sections<3>(sos, x, n, backward, state);
        case 4:
            return run_sections<4>(sos, x, n, backward, state);
        case 5:
            return run_sections<5>(sos, x, n, backward, state);
        case 6:
            return run_sections<6>(sos, x, n, backward, state);
        default:
            return run_sections_any(sos, x, n, backward, state);
    }
}

}  // namespace

void sosfilt_inplace(const Sos& sos, std::span<double> x, SosState& state) {
    run(sos, x.data(), x.size(), false, state);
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

// The padded signal in double precision: an odd extension of `pad` samples at each end,
// computed in the input's precision.
template <typename T>
std::vector<double> extended(const Sos& sos, std::span<const T> x) {
    const std::size_t pad = sosfiltfilt_padlen(sos);
    const std::size_t n = x.size();
    if (n <= pad) {
        throw ValueError("sosfiltfilt: the signal has " + std::to_string(n) +
                         " samples; it needs more than the padding length " + std::to_string(pad));
    }
    std::vector<double> ext(n + 2 * pad);
    const T first = x[0];
    const T last = x[n - 1];
    for (std::size_t i = 0; i < pad; ++i) {
        ext[i] = static_cast<double>(static_cast<T>(T(2) * first - x[pad - i]));
        ext[pad + n + i] = static_cast<double>(static_cast<T>(T(2) * last - x[n - 2 - i]));
    }
    for (std::size_t i = 0; i < n; ++i)
        ext[pad + i] = static_cast<double>(x[i]);
    return ext;
}

// Forward from steady state at the first sample, then backward from steady state at the last,
// in place. The backward pass walks the buffer from its end instead of reversing it: the same
// operations on the same values.
void forward_backward(const Sos& sos, std::vector<double>& ext) {
    const SosState zi = sosfilt_zi(sos);
    SosState state(sos.size());
    const double x0 = ext.front();
    for (std::size_t s = 0; s < sos.size(); ++s)
        state[s] = {zi[s][0] * x0, zi[s][1] * x0};
    run(sos, ext.data(), ext.size(), false, state);

    const double y0 = ext.back();
    for (std::size_t s = 0; s < sos.size(); ++s)
        state[s] = {zi[s][0] * y0, zi[s][1] * y0};
    run(sos, ext.data(), ext.size(), true, state);
}

template <typename T>
std::vector<double> filtfilt(const Sos& sos, std::span<const T> x) {
    const std::size_t pad = sosfiltfilt_padlen(sos);
    std::vector<double> ext = extended(sos, x);
    forward_backward(sos, ext);
    // Trimmed in place: no second buffer of the padded length.
    ext.erase(ext.begin(), ext.begin() + static_cast<long>(pad));
    ext.resize(x.size());
    return ext;
}

}  // namespace

std::vector<double> sosfiltfilt(const Sos& sos, std::span<const double> x) {
    return filtfilt<double>(sos, x);
}

std::vector<double> sosfiltfilt(const Sos& sos, std::span<const float> x) {
    return filtfilt<float>(sos, x);
}

}  // namespace platform::dsp

namespace platform::dsp {

void sosfiltfilt_inplace(const Sos& sos, std::span<float> x) {
    const std::size_t pad = sosfiltfilt_padlen(sos);
    std::vector<double> ext = extended<float>(sos, x);
    forward_backward(sos, ext);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(ext[pad + i]);
}

}  // namespace platform::dsp
