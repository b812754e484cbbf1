// Pairwise distances against values worked by hand and against each other (row access versus
// the whole matrix).
#include <cmath>

#include <gtest/gtest.h>

#include "platform/distance.h"
#include "platform/errors.h"

namespace {

using platform::dsp::FeatureMatrix;
using platform::dsp::Metric;

// Two channels; x frames (1,0), (3,4); y frames (0,0), (1,1), (-2,2).
FeatureMatrix x_frames() {
    // Values are stored channel by channel, so {1, 3, 0, 4} holds channel 0 = (1, 3) and channel 1
    // = (0, 4), which gives frames (1,0) and (3,4).
    return {2, 2, {1, 3, 0, 4}};
}
FeatureMatrix y_frames() {
    return {2, 3, {0, 1, -2, 0, 1, 2}};
}

TEST(PairwiseDistance, MetricsMatchHandValues) {
    const double nan = std::nan("");
    const double s2 = std::sqrt(2.0);
    struct Case {
        const char* name;
        std::vector<double> want;  // 2 x 3, row-major
    };
    // Worked entry, row 1 column 2: (3,4) against (-2,2) differs by (5,2), so the sqeuclidean
    // distance is 25 + 4 = 29, and the cosine distance is 1 - (-6 + 8) / (5 · 2√2).
    const Case cases[] = {
        {"euclidean", {1, 1, std::sqrt(13.0), 5, std::sqrt(13.0), std::sqrt(29.0)}},
        {"sqeuclidean", {1, 1, 13, 25, 13, 29}},
        {"cityblock", {1, 1, 5, 7, 5, 7}},
        {"chebyshev", {1, 1, 3, 4, 3, 5}},
        {"cosine", {nan, 1 - 1 / s2, 1 + 1 / s2, nan, 1 - 7 / (5 * s2), 1 - 2 / (5 * 2 * s2)}},
    };
    for (const Case& c : cases) {
        const auto got =
            platform::dsp::cdist(x_frames(), y_frames(), platform::dsp::metric_from_name(c.name));
        ASSERT_EQ(got.size(), 6u);
        for (std::size_t k = 0; k < 6; ++k) {
            // Cosine distance against the frame (0,0) divides by a zero norm, so those entries
            // must come out NaN.
            if (std::isnan(c.want[k])) {
                EXPECT_TRUE(std::isnan(got[k])) << c.name << " " << k;
            } else {
                EXPECT_NEAR(got[k], c.want[k], 1e-15) << c.name << " " << k;
            }
        }
    }
}

TEST(PairwiseDistance, RowSlicesEqualTheWholeMatrix) {
    const FeatureMatrix x = x_frames(), y = y_frames();
    const platform::dsp::PairwiseDistance d(x, y, Metric::euclidean);
    const auto whole = platform::dsp::cdist(x, y, Metric::euclidean);
    double out[2];
    d.row(1, 1, 3, out);
    // Exact equality: the slice must match the row-major 2 x 3 matrix bit for bit at row 1,
    // columns 1 and 2.
    EXPECT_EQ(out[0], whole[4]);
    EXPECT_EQ(out[1], whole[5]);
}

TEST(PairwiseDistance, RejectsUnknownMetricAndChannelMismatch) {
    EXPECT_THROW(platform::dsp::metric_from_name("manhatan"), platform::ValueError);
    const FeatureMatrix one{1, 1, {0.0}};
    // `one` has one channel and x has two.
    EXPECT_THROW(platform::dsp::cdist(x_frames(), one, Metric::euclidean), platform::ValueError);
}

}  // namespace
