/*
 * Works out a lead-in that fills the time before bar 0 as a tempo and a time signature. A gap at
 * least one bar long becomes a whole number of bar-0 measures; a shorter gap becomes quarter
 * notes, or one sixteenth when quarters would be too fast.
 */
#include "server/reaper_bridge.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/errors.h"
#include "platform/rounding.h"

namespace reaper_bridge {
namespace {

// num/den at bpm as the fewest equal measures whose numerator fits a MIDI time signature.
align_test::LeadIn split_measure(double bpm, std::int64_t num, int den) {
    // per steps down from the numerator limit to the largest divisor of num; for a prime num above
    // the limit it stops at 1, giving num measures of 1/den.
    std::int64_t per = num;
    if (per > LEAD_IN_MAX_NUMERATOR) {
        per = LEAD_IN_MAX_NUMERATOR;
        while (num % per != 0)
            --per;
    }
    return {bpm, static_cast<int>(per), den, static_cast<int>(num / per)};
}

}  // namespace

std::optional<align_test::LeadIn> lead_in_measure(double bar0_start, double bar0_bpm,
                                                  align_test::TimeSig bar0_time_sig) {
    const auto [num0, den0] = bar0_time_sig;
    if (!(std::isfinite(bar0_bpm) && bar0_bpm > 0.0) || num0 < 1 || den0 < 1) {
        throw platform::ValueError("lead-in: bar 0 tempo " + std::to_string(bar0_bpm) +
                                   " and time signature " + std::to_string(num0) + "/" +
                                   std::to_string(den0) + " must be positive");
    }
    const double s = bar0_start;
    if (!(s > 0.0) || !std::isfinite(s)) return std::nullopt;
    // q is seconds per quarter and quarters the bar length in quarters; e.g. 4/4 at 120 bpm gives
    // q 0.5 and a 2 s bar, so s 4.1 rounds to m 2, a tempo of 2·4·60/4.1 ≈ 117.07 and numerator 8.
    const double q = 60.0 / bar0_bpm;
    const double quarters = num0 * 4.0 / den0;
    if (s >= quarters * q) {
        const std::int64_t m =
            std::max<std::int64_t>(1, platform::round_int_half_even(s / (quarters * q)));
        return split_measure(static_cast<double>(m) * quarters * 60.0 / s, m * num0, den0);
    }
    // Shorter than a bar: e.g. s 0.9 at 120 bpm gives n round(1.8) = 2 quarters at about 133.3
    // bpm.
    const std::int64_t n = std::max<std::int64_t>(1, platform::round_int_half_even(s / q));
    const double quarter_bpm = static_cast<double>(n) * 60.0 / s;
    if (quarter_bpm <= LEAD_IN_QUARTER_MAX_BPM) return split_measure(quarter_bpm, n, 4);
    // One sixteenth lasting s seconds needs 15/s quarter-note bpm.
    const double sixteenth_bpm = 15.0 / s;
    if (sixteenth_bpm <= LEAD_IN_MAX_BPM) return align_test::LeadIn{sixteenth_bpm, 1, 16, 1};
    return std::nullopt;
}

}  // namespace reaper_bridge
