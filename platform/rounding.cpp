#include "platform/rounding.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace platform {

double round_half_even(double x, int places) {
    if (!std::isfinite(x) || places < 0) return x;
    // Fixed-precision formatting rounds the exact binary value correctly, ties to even; reading
    // the decimal text back gives the nearest double to the rounded decimal.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, places);
    if (ec != std::errc()) return x;
    double out = x;
    std::from_chars(buf, end, out);
    return out;
}

std::int64_t round_int_half_even(double x) {
    double r = std::nearbyint(x);  // default rounding mode: to nearest, ties to even
    return static_cast<std::int64_t>(r);
}

}  // namespace platform
