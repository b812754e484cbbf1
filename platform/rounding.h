// Rounding with halves to even on the exact binary value, as the conventional round(x, n) does:
// round_half_even(2.675, 2) == 2.67 (2.675 is stored as 2.67499999...), round_half_even(0.125, 2)
// == 0.12 (an exact tie goes to even), round_half_even(0.375, 2) == 0.38.
#pragma once

#include <cstdint>

namespace platform {

// x rounded to the nearest multiple of 10^-places (places >= 0); non-finite values unchanged.
double round_half_even(double x, int places);

// x rounded to the nearest integer, exact halves to even (2.5 -> 2, 3.5 -> 4, -0.5 -> 0).
std::int64_t round_int_half_even(double x);

}  // namespace platform
