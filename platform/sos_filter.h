// Filtering with second-order sections: the plain causal pass (transposed direct form II), the
// steady-state initial conditions of a step input, and zero-phase forward-backward filtering
// with odd-extension padding.
#pragma once

#include <array>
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

// The same zero-phase filtering of a single-precision signal (in double precision, bit for bit
// as sosfiltfilt), the result rounded to single precision into `x`. Needs one padded double
// buffer and no other copy of the signal.
void sosfiltfilt_inplace(const Sos& sos, std::span<float> x);

}  // namespace platform::dsp
