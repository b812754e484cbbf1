// exp(y) in plain double arithmetic: no table, no branch and no library call, so that a loop
// over many arguments vectorises (the library's exp is a call per element). Within 1 ulp of the
// exact value (libm: 0.5 ulp), so results may differ from std::exp in the last bit; the same
// argument always gives the same bits on the same build.
#pragma once

#include <bit>
#include <cstdint>

namespace platform {

// For finite y in [-708, 709] (no subnormal or infinite results); nothing is checked.
inline double fast_exp(double y) {
    // y = k ln 2 + r with k = round(y / ln 2) and |r| ≤ ln 2 / 2 (Cody-Waite: ln 2 split so that
    // k × LN2_HI is exact); exp(y) = 2^k exp(r), exp(r) from its Taylor series to degree 13,
    // whose truncation error is below 1e-17 on that interval.
    constexpr double LOG2E = 1.4426950408889634;
    constexpr double LN2_HI = 6.93147180369123816490e-01;
    constexpr double LN2_LO = 1.90821492927058770002e-10;
    // Adding 1.5 × 2^52 rounds to an integer held in the low mantissa bits.
    constexpr double SHIFTER = 0x1.8p52;
    const double t = y * LOG2E + SHIFTER;
    const double k = t - SHIFTER;
    const double r = (y - k * LN2_HI) - k * LN2_LO;
    // exp(r) = 1 + r + r² P(r), P(r) = 1/2! + r/3! + … + r^11/13! in Estrin's scheme: pairs, then
    // pairs of pairs, so that the chain of dependent operations is short (Horner's is a chain
    // of 24, which leaves the loop waiting on latency).
    const double r2 = r * r;
    const double r4 = r2 * r2;
    const double r8 = r4 * r4;
    const double q0 = 1.0 / 2.0 + r * (1.0 / 6.0);
    const double q1 = 1.0 / 24.0 + r * (1.0 / 120.0);
    const double q2 = 1.0 / 720.0 + r * (1.0 / 5040.0);
    const double q3 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
    const double q4 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
    const double q5 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
    const double p = (q0 + r2 * q1) + r4 * (q2 + r2 * q3) + r8 * (q4 + r2 * q5);
    // exp(r) − 1 first and the 1 last: the final rounding then dominates the error.
    const double exp_r = 1.0 + (r + r2 * p);
    // 2^k: k's low bits (two's complement) moved into the exponent field, plus the bias.
    const std::uint64_t k_bits = std::bit_cast<std::uint64_t>(t);
    return exp_r * std::bit_cast<double>((k_bits + 1023) << 52);
}

}  // namespace platform
