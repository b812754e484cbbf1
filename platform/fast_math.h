// exp and log in plain double arithmetic: no table, no branch and no library call, so that a loop
// over many arguments vectorises (the library's functions are a call per element). Within 1 ulp
// of the exact value (libm: 0.5 ulp), so results may differ from std::exp and std::log in the
// last bit; the same argument always gives the same bits on the same build.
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

// For finite normal x > 0 (no zero, subnormal, infinite or negative arguments); nothing is
// checked.
inline double fast_log(double x) {
    constexpr double LN2_HI = 6.93147180369123816490e-01;
    constexpr double LN2_LO = 1.90821492927058770002e-10;
    constexpr std::uint64_t SQRT_HALF_BITS = 0x3FE6A09E667F3BCD;
    constexpr std::uint64_t BIAS = std::uint64_t{1024} << 52;
    // x = 2^e m with m in [√½, √2): u = e + 1024 is the top 12 bits of x's bits less √½'s (the
    // exponent field borrows when the mantissa is below √½'s). e and m from u in integer and
    // exact floating-point steps, all of which vectorise.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t u = (bits - SQRT_HALF_BITS + BIAS) >> 52;
    const double m = std::bit_cast<double>(bits - (u << 52) + BIAS);
    const double e = std::bit_cast<double>(u | 0x4330000000000000) - (0x1p52 + 1024.0);
    // log m = log(1 + f) = 2 atanh s, s = f / (2 + f), |s| < 0.172, written as
    // f − (f²/2 − s (f²/2 + R)) with R = Σ_k 2 s^2k / (2k + 1), k = 1 … 10 (the rest is below
    // 1e-17 relative), so that f, exact, carries the leading bits.
    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double z2 = z * z;
    const double z4 = z2 * z2;
    const double z8 = z4 * z4;
    const double q0 = 2.0 / 3.0 + z * (2.0 / 5.0);
    const double q1 = 2.0 / 7.0 + z * (2.0 / 9.0);
    const double q2 = 2.0 / 11.0 + z * (2.0 / 13.0);
    const double q3 = 2.0 / 15.0 + z * (2.0 / 17.0);
    const double q4 = 2.0 / 19.0 + z * (2.0 / 21.0);
    const double r = z * ((q0 + z2 * q1) + z4 * (q2 + z2 * q3) + z8 * q4);
    const double half_f_sq = 0.5 * f * f;
    // e ln 2 split as for fast_exp: e × LN2_HI is exact.
    return e * LN2_HI + (f - (half_f_sq - (s * (half_f_sq + r) + e * LN2_LO)));
}

}  // namespace platform
