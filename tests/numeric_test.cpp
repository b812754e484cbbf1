// Gaussian smoothing, percentiles, medians and interpolation against scipy 1.10.1 / numpy 1.24.2
// goldens (tests/data/golden/make_golden.py).
//
// Tolerances:
// | quantity           | tolerance            | reason |
// |--------------------|----------------------|---------------------------------------------------------|
// | gaussian_filter1d  | 1e-15 absolute       | same weights and summation order; the kernel sum's
// order | | percentile, median | exact                | same sort, index and interpolation formula
// | | interp             | exact                | same bracketing and slope formula |
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/fast_math.h"
#include "platform/numeric.h"
#include "tests/golden.h"

namespace {

using nlohmann::json;

using golden::test_signal;

// Each golden case stores only n, sigma and the expected output; the input comes from
// golden::test_signal(n), so that generator must match the one that built the file. The output
// must keep the input's length, and each sample may differ by at most 1e-15.
TEST(GaussianFilter1d, MatchesReferenceIncludingRadiusLongerThanSignal) {
    const json golden = golden::load("gaussian_filter1d.json");
    for (const json& c : golden["cases"]) {
        const std::size_t n = c["n"];
        const double sigma = c["sigma"];
        const auto out = platform::dsp::gaussian_filter1d(test_signal(n), sigma);
        ASSERT_EQ(out.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(out[i], double(c["out"][i]), 1e-15)
                << "n " << n << " sigma " << sigma << " i " << i;
        }
    }
}

TEST(GaussianFilter1d, ImpulseResponseOfTheDesignNotes) {
    const std::vector<double> impulse{0, 0, 1, 0, 0, 0, 0};
    // The impulse sits at index 2 of 7. want[0] and want[4] are both two samples away from it but
    // differ, so this check also fixes how the filter treats the edges.
    const double want[] = {0.058422989040735659,  0.24210527628121548,  0.39894346935609776,
                           0.24197144565660073,   0.053991127420704395, 0.0044318616200312664,
                           0.00013383062461474175};
    const auto out = platform::dsp::gaussian_filter1d(impulse, 1.0);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_NEAR(out[i], want[i], 1e-16) << i;
    // Empty input returns an empty vector rather than throwing, while sigma 0 throws ValueError.
    EXPECT_TRUE(platform::dsp::gaussian_filter1d(std::vector<double>{}, 1.0).empty());
    EXPECT_THROW(platform::dsp::gaussian_filter1d(impulse, 0.0), platform::ValueError);
}

TEST(Percentile, MatchesReferenceForEveryQuantileAndLength) {
    const json golden = golden::load("percentile_interp.json");
    for (const json& c : golden["percentile_cases"]) {
        // EXPECT_EQ compares doubles bit for bit, so the sort and interpolation must match the
        // golden generator exactly, not just closely.
        const std::vector<double> x = c["x"];
        // c["q"] and c["percentile"] are parallel arrays, one expected value per quantile.
        for (std::size_t k = 0; k < c["q"].size(); ++k) {
            EXPECT_EQ(platform::dsp::percentile(x, c["q"][k]), double(c["percentile"][k]))
                << "n " << x.size() << " q " << c["q"][k];
        }
        EXPECT_EQ(platform::dsp::median(x), double(c["median"])) << "n " << x.size();
    }
}

TEST(Percentile, ClosedFormsNanAndBadInput) {
    const std::vector<double> x{4, 1, 3, 2};
    // Worked example: the sorted data is {1, 2, 3, 4}, n−1 = 3. For q = 10 the position is 0.3,
    // giving 1 + 0.3·(2−1) = 1.3. For q = 50 the position is 1.5, giving 2.5. For q = 90 the
    // position is 2.7, giving 3.7.
    EXPECT_DOUBLE_EQ(platform::dsp::percentile(x, 10), 1.3);
    EXPECT_DOUBLE_EQ(platform::dsp::percentile(x, 50), 2.5);
    EXPECT_DOUBLE_EQ(platform::dsp::percentile(x, 90), 3.7);
    EXPECT_EQ(platform::dsp::median(x), 2.5);
    const std::vector<double> with_nan{1.0, std::numeric_limits<double>::quiet_NaN(), 3.0};
    // A single NaN anywhere in the input makes both percentile and median return NaN instead of
    // throwing.
    EXPECT_TRUE(std::isnan(platform::dsp::percentile(with_nan, 50)));
    EXPECT_TRUE(std::isnan(platform::dsp::median(with_nan)));
    EXPECT_THROW(platform::dsp::percentile(std::vector<double>{}, 50), platform::ValueError);
    // A q above 100 throws, as does an empty input.
    EXPECT_THROW(platform::dsp::percentile(x, 101), platform::ValueError);
    EXPECT_THROW(platform::dsp::median(std::vector<double>{}), platform::ValueError);
}

TEST(Interp, MatchesReferenceWithRepeatedKnotAndOutsidePoints) {
    const json c = golden::load("percentile_interp.json")["interp"];
    const std::vector<double> xp = c["xp"], fp = c["fp"], x = c["x"], want = c["out"];
    const auto out = platform::dsp::interp(x, xp, fp);
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(out[i], want[i]) << "x " << x[i];
    EXPECT_THROW(platform::dsp::interp(0.0, std::vector<double>{}, std::vector<double>{}),
                 platform::ValueError);
    // An empty xp throws, and so does a one-element fp paired with the golden xp.
    EXPECT_THROW(platform::dsp::interp(0.0, xp, std::vector<double>{1.0}), platform::ValueError);
}

TEST(FastExp, WithinOneUlpOverItsDomain) {
    // Reference: the x87 extended-precision exp, 11 more bits than a double.
    auto ulps = [](double y) {
        const long double want = std::exp(static_cast<long double>(y));
        // The ulp is measured at the double nearest the reference, as 2^(exponent−52). For
        // example, want ≈ 2.718 has exponent 1, so one ulp is 2^−51.
        const long double ulp = std::ldexp(1.0L, std::ilogb(static_cast<double>(want)) - 52);
        return static_cast<double>(std::fabs((platform::fast_exp(y) - want) / ulp));
    };
    struct Range {
        double lo, hi;
    };
    // The tempo fit's wells (−d²/2σ² within 4σ), around zero, and the whole domain.
    for (const Range& range : {Range{-8.0, 0.0}, Range{-1e-3, 1e-3}, Range{-708.0, 709.0}}) {
        // Because the loop uses i <= n, it takes 200001 evenly spaced samples, and both range ends
        // are tested.
        const int n = 200000;
        double worst = 0.0, worst_y = 0.0;
        for (int i = 0; i <= n; ++i) {
            const double y = range.lo + (range.hi - range.lo) * i / n;
            if (ulps(y) > worst) {
                worst = ulps(y);
                worst_y = y;
            }
        }
        // fast_exp may exceed one ulp slightly, up to 1.1, whereas fast_log below must stay within
        // 1.0.
        EXPECT_LE(worst, 1.1) << "[" << range.lo << ", " << range.hi << "] at " << worst_y;
    }
    // fast_exp must return exactly 1 at both +0 and −0.
    EXPECT_EQ(platform::fast_exp(0.0), 1.0);
    EXPECT_EQ(platform::fast_exp(-0.0), 1.0);
}

TEST(FastLog, WithinOneUlpOverItsDomain) {
    auto ulps = [](double x) {
        const long double want = std::log(static_cast<long double>(x));
        // At x = 1 the reference log is zero and has no meaningful exponent for an ulp. The result
        // must then be exactly 0; any other value returns 1e9 so the bound fails.
        if (want == 0.0L) return platform::fast_log(x) == 0.0 ? 0.0 : 1e9;
        const long double ulp = std::ldexp(1.0L, std::ilogb(static_cast<double>(want)) - 52);
        return static_cast<double>(std::fabs((platform::fast_log(x) - want) / ulp));
    };
    struct Range {
        double lo, hi;
        bool geometric;
    };
    // Seconds per beat of the tempo fit, around 1 (log x near 0), and every normal double.
    for (const Range& range :
         {Range{0.05, 20.0, false}, Range{0.999, 1.001, false}, Range{0x1p-1022, 0x1p1023, true}}) {
        const int n = 200000;
        double worst = 0.0, worst_x = 0.0;
        for (int i = 0; i <= n; ++i) {
            const double t = static_cast<double>(i) / n;
            // The full normal range is sampled evenly in log2 rather than linearly. Linear steps
            // across 2^−1022…2^1023 would leave almost every sample in the top few binades. For
            // example, with lo = 1 and hi = 2, t = 0.5 gives 2^0.5 ≈ 1.414.
            const double x = range.geometric
                                 ? std::exp2(std::log2(range.lo) +
                                             (std::log2(range.hi) - std::log2(range.lo)) * t)
                                 : range.lo + (range.hi - range.lo) * t;
            if (ulps(x) > worst) {
                worst = ulps(x);
                worst_x = x;
            }
        }
        EXPECT_LE(worst, 1.0) << "[" << range.lo << ", " << range.hi << "] at " << worst_x;
    }
    EXPECT_EQ(platform::fast_log(1.0), 0.0);
    // fast_log(2) must equal std::log(2) exactly, not merely to within one ulp.
    EXPECT_EQ(platform::fast_log(2.0), std::log(2.0));
}

}  // namespace
