// Filtering with second-order sections: the plain causal pass (transposed direct form II), the
// steady-state initial conditions of a step input, and zero-phase forward-backward filtering
// with odd-extension padding.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "platform/butterworth.h"

namespace platform::dsp {

// Per-section delay state (two values per section).
using SosState = std::vector<std::array<double, 2>>;

// Causal filtering; `state` (one entry per section) is updated in place.
void sosfilt_inplace(const Sos& sos, std::span<double> x, SosState& state);

// Steady-state state for a unit step input: filtering a constant c from c * zi starts with no
// transient.
SosState sosfilt_zi(const Sos& sos);

// Samples of odd extension added at each end: 3 * (2 * sections + 1 - min(#b2 == 0, #a2 == 0)).
std::size_t sosfiltfilt_padlen(const Sos& sos);

// Zero-phase filtering: the signal is extended at both ends by an odd reflection of padlen
// samples, filtered forward from steady state, then backward from steady state, and trimmed.
// Throws platform::ValueError when x.size() <= padlen.
std::vector<double> sosfiltfilt(const Sos& sos, std::span<const double> x);
std::vector<double> sosfiltfilt(const Sos& sos, std::span<const float> x);

// Fills `out` with the samples [start, start + out.size()) of a signal.
using SampleReader = std::function<void(std::size_t start, std::span<float> out)>;
// Receives the samples [start, start + block.size()) of a result.
using SampleSink = std::function<void(std::size_t start, std::span<const float> block)>;

inline constexpr std::size_t SOSFILTFILT_BLOCK = 1 << 16;

// Zero-phase filtering of a single-precision signal of n samples that is read block by block,
// bit for bit as sosfiltfilt, each result sample rounded to single precision. The result goes
// to `sink` in blocks of at most `block` samples, from the end of the signal to its start.
//
// Nothing of signal length is held: the forward pass keeps only the filter state at the start
// of every block, and the backward pass recomputes each block's forward output from that
// state (each block is read twice). Throws platform::ValueError when n <= padlen.
void sosfiltfilt_blocks(const Sos& sos, std::size_t n, const SampleReader& read,
                        const SampleSink& sink, std::size_t block = SOSFILTFILT_BLOCK);

// sosfiltfilt_blocks over a signal in memory, the result written over it.
void sosfiltfilt_inplace(const Sos& sos, std::span<float> x);

}  // namespace platform::dsp
