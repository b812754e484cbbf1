// Butterworth filter design as second-order sections, digital, by the bilinear transform of the
// analog low-pass prototype. Section order, pole/zero pairing and gain placement follow the usual
// "nearest" pairing: sections run from the poles farthest from the unit circle to the closest,
// and the overall gain sits in the numerator of the first section.
#pragma once

#include <array>
#include <vector>

namespace platform::dsp {

// One section: b0 b1 b2 a0 a1 a2, with a0 == 1.
using Section = std::array<double, 6>;
using Sos = std::vector<Section>;

// order >= 1; 0 < cutoff_hz < fs_hz / 2. Throws platform::ValueError otherwise.
Sos butter_lowpass_sos(int order, double cutoff_hz, double fs_hz);
Sos butter_highpass_sos(int order, double cutoff_hz, double fs_hz);
// A band-pass from an order-`order` low-pass prototype: 2 * order poles in total.
// 0 < low_hz < high_hz < fs_hz / 2.
Sos butter_bandpass_sos(int order, double low_hz, double high_hz, double fs_hz);

}  // namespace platform::dsp
