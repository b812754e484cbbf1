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

namespace {

SosState scaled(const SosState& zi, double by) {
    SosState state(zi.size());
    for (std::size_t s = 0; s < zi.size(); ++s)
        state[s] = {zi[s][0] * by, zi[s][1] * by};
    return state;
}

using Double2 = double __attribute__((vector_size(16)));

// Two independent runs of one filter in the two lanes of a vector: forward over `fwd` and
// backward over `bwd`, each lane with exactly the operations of run(). Their recurrences
// overlap in the pipeline; the longer run finishes alone.
template <std::size_t N>
void run_pair_sections(const Sos& sos, double* fwd, std::size_t n_fwd, SosState& fwd_state,
                       double* bwd, std::size_t n_bwd, SosState& bwd_state) {
    Double2 b0[N], b1[N], b2[N], a1[N], a2[N], s0[N], s1[N];
    for (std::size_t s = 0; s < N; ++s) {
        b0[s] = Double2{} + sos[s][0];
        b1[s] = Double2{} + sos[s][1];
        b2[s] = Double2{} + sos[s][2];
        a1[s] = Double2{} + sos[s][4];
        a2[s] = Double2{} + sos[s][5];
        s0[s] = Double2{fwd_state[s][0], bwd_state[s][0]};
        s1[s] = Double2{fwd_state[s][1], bwd_state[s][1]};
    }
    const std::size_t common = std::min(n_fwd, n_bwd);
    for (std::size_t i = 0; i < common; ++i) {
        double& back_slot = bwd[n_bwd - 1 - i];
        Double2 v = {fwd[i], back_slot};
        for (std::size_t s = 0; s < N; ++s) {
            const Double2 out = b0[s] * v + s0[s];
            s0[s] = b1[s] * v - a1[s] * out + s1[s];
            s1[s] = b2[s] * v - a2[s] * out;
            v = out;
        }
        fwd[i] = v[0];
        back_slot = v[1];
    }
    for (std::size_t s = 0; s < N; ++s) {
        fwd_state[s] = {s0[s][0], s1[s][0]};
        bwd_state[s] = {s0[s][1], s1[s][1]};
    }
    run(sos, fwd + common, n_fwd - common, false, fwd_state);
    run(sos, bwd, n_bwd - common, true, bwd_state);
}

void run_pair(const Sos& sos, double* fwd, std::size_t n_fwd, SosState& fwd_state, double* bwd,
              std::size_t n_bwd, SosState& bwd_state) {
    switch (sos.size()) {
        case 1:
            return run_pair_sections<1>(sos, fwd, n_fwd, fwd_state, bwd, n_bwd, bwd_state);
        case 2:
            return run_pair_sections<2>(sos, fwd, n_fwd, fwd_state, bwd, n_bwd, bwd_state);
        case 3:
            return run_pair_sections<3>(sos, fwd, n_fwd, fwd_state, bwd, n_bwd, bwd_state);
        case 4:
            return run_pair_sections<4>(sos, fwd, n_fwd, fwd_state, bwd, n_bwd, bwd_state);
        default:
            run(sos, fwd, n_fwd, false, fwd_state);
            run(sos, bwd, n_bwd, true, bwd_state);
    }
}

// The odd extensions of both ends, as `extended` computes them for a float signal.
struct OddEnds {
    std::vector<double> head;  // the pad samples before the signal
    std::vector<double> tail;  // the pad samples after it
};

OddEnds odd_ends(std::size_t n, std::size_t pad, const SampleReader& read) {
    std::vector<float> first(pad + 1), last(pad + 1);
    read(0, first);
    read(n - 1 - pad, last);  // last[pad] is x[n - 1]
    OddEnds ends{std::vector<double>(pad), std::vector<double>(pad)};
    for (std::size_t i = 0; i < pad; ++i) {
        ends.head[i] = static_cast<double>(static_cast<float>(2.0f * first[0] - first[pad - i]));
        ends.tail[i] =
            static_cast<double>(static_cast<float>(2.0f * last[pad] - last[pad - 1 - i]));
    }
    return ends;
}

}  // namespace

void sosfiltfilt_blocks(const Sos& sos, std::size_t n, const SampleReader& read,
                        const SampleSink& sink, std::size_t block) {
    const std::size_t pad = sosfiltfilt_padlen(sos);
    if (n <= pad) {
        throw ValueError("sosfiltfilt: the signal has " + std::to_string(n) +
                         " samples; it needs more than the padding length " + std::to_string(pad));
    }
    if (block == 0) throw ValueError("sosfiltfilt: the block size must be positive");
    OddEnds ends = odd_ends(n, pad, read);
    const SosState zi = sosfilt_zi(sos);
    const std::size_t n_blocks = (n + block - 1) / block;
    std::vector<float> in(std::min(block, n));
    std::vector<double> work(in.size()), next(in.size());

    // Reads block b into `dst` in double precision; returns its length.
    auto load = [&](std::size_t b, std::vector<double>& dst) {
        const std::size_t start = b * block;
        const std::size_t len = std::min(block, n - start);
        read(start, std::span<float>(in.data(), len));
        for (std::size_t i = 0; i < len; ++i)
            dst[i] = static_cast<double>(in[i]);
        return len;
    };

    // Forward pass (pad >= 3 always): the state at the start of every block and of the tail, and
    // the last output.
    SosState state = scaled(zi, ends.head[0]);
    std::vector<double> head = ends.head;
    run(sos, head.data(), head.size(), false, state);
    std::vector<SosState> block_start(n_blocks);
    for (std::size_t b = 0; b < n_blocks; ++b) {
        block_start[b] = state;
        run(sos, work.data(), load(b, work), false, state);
    }
    const SosState tail_start = state;
    std::vector<double> tail = ends.tail;
    run(sos, tail.data(), tail.size(), false, state);
    const double y_last = tail.back();

    // Backward pass from the end. Each block's forward output is recomputed from its saved
    // state, alongside the backward pass over the block after it.
    SosState back = scaled(zi, y_last);
    tail = ends.tail;
    state = tail_start;
    run(sos, tail.data(), tail.size(), false, state);
    run(sos, tail.data(), tail.size(), true, back);
    std::size_t len = load(n_blocks - 1, work);
    state = block_start[n_blocks - 1];
    run(sos, work.data(), len, false, state);
    std::vector<float> out(in.size());
    for (std::size_t b = n_blocks; b-- > 0;) {
        std::size_t next_len = 0;
        if (b > 0) {
            next_len = load(b - 1, next);
            state = block_start[b - 1];
            run_pair(sos, next.data(), next_len, state, work.data(), len, back);
        } else {
            run(sos, work.data(), len, true, back);
        }
        for (std::size_t i = 0; i < len; ++i)
            out[i] = static_cast<float>(work[i]);
        sink(b * block, std::span<const float>(out.data(), len));
        work.swap(next);
        len = next_len;
    }
}

void sosfiltfilt_inplace(const Sos& sos, std::span<float> x) {
    sosfiltfilt_blocks(
        sos, x.size(),
        [&](std::size_t start, std::span<float> out) {
            std::copy_n(x.begin() + static_cast<long>(start), out.size(), out.begin());
        },
        [&](std::size_t start, std::span<const float> block) {
            std::copy(block.begin(), block.end(), x.begin() + static_cast<long>(start));
        });
}

}  // namespace platform::dsp
