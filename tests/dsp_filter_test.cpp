// Butterworth design and zero-phase filtering against scipy 1.10.1 goldens
// (tests/data/golden/make_golden.py).
//
// Tolerances:
// | quantity                       | tolerance           | reason |
// |--------------------------------|---------------------|--------------------------------------------------|
// | sos coefficients               | 1e-12 relative/abs  | same closed-form design; only libm ulps
// differ    | | sosfilt_zi                     | 1e-11 absolute      | closed form here, a linear
// solve in the reference | | sosfiltfilt output (|x| <= 2)  | 1e-12 absolute      | zi and
// coefficient ulps (worst seen 8e-14, 60-200 Hz band) |
#include <cmath>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/butterworth.h"
#include "platform/errors.h"
#include "platform/sos_filter.h"
#include "tests/golden.h"

namespace {

using nlohmann::json;
using platform::dsp::Sos;

using golden::test_signal;

// Any btype other than "lowpass" or "highpass" is built as a band-pass from cutoff_hz[0] and
// cutoff_hz[1].
Sos design(const json& c) {
    const std::string btype = c["btype"];
    const int order = c["order"];
    const double fs = c["fs_hz"];
    const auto& cut = c["cutoff_hz"];
    if (btype == "lowpass") return platform::dsp::butter_lowpass_sos(order, cut[0], fs);
    if (btype == "highpass") return platform::dsp::butter_highpass_sos(order, cut[0], fs);
    return platform::dsp::butter_bandpass_sos(order, cut[0], cut[1], fs);
}

// Builds the case description appended to failure messages, so a failing golden case can be
// identified.
std::string label(const json& c) {
    return std::string(c["btype"]) + " order " + std::to_string(int(c["order"])) + " " +
           c["cutoff_hz"].dump() + " Hz at " + std::to_string(double(c["fs_hz"]));
}

TEST(Butterworth, CoefficientsMatchReferenceDesign) {
    const json golden = golden::load("butter_sosfiltfilt.json");
    for (const json& c : golden["cases"]) {
        const Sos sos = design(c);
        ASSERT_EQ(sos.size(), c["sos"].size()) << label(c);
        for (std::size_t s = 0; s < sos.size(); ++s) {
            for (std::size_t k = 0; k < 6; ++k) {
                const double want = c["sos"][s][k];
                // The tolerance is absolute for coefficients up to 1 in magnitude and relative
                // above that. For example, a want of 3.0 allows 3e-12.
                EXPECT_NEAR(sos[s][k], want, 1e-12 * std::max(1.0, std::abs(want)))
                    << label(c) << " section " << s << " coefficient " << k;
            }
        }
    }
}

TEST(Butterworth, WorkedExampleKeepsFirstOrderSectionLayout) {
    // Third order: one real pole, paired with the padding zero at 0 and a zero at -1.
    const Sos sos = platform::dsp::butter_lowpass_sos(3, 1000.0, 44100.0);
    // A third-order design needs two second-order sections, one of which holds the single real
    // pole.
    ASSERT_EQ(sos.size(), 2u);
    EXPECT_NEAR(sos[0][0], 3.1507314269708199e-04, 1e-18);
    EXPECT_NEAR(sos[0][4], -0.86678843949963524, 1e-14);
    EXPECT_EQ(sos[0][5], 0.0);
    EXPECT_EQ(sos[1][2], 0.0);
    EXPECT_NEAR(sos[1][4], -1.8484969161333191, 1e-14);
}

// These cover a cutoff of 0, a cutoff exactly at Nyquist (22050 Hz at 44100 Hz), an order of 0,
// and a band whose low edge is above its high edge.
TEST(Butterworth, RejectsCutoffsOutsideTheNyquistRange) {
    using platform::ValueError;
    EXPECT_THROW(platform::dsp::butter_lowpass_sos(4, 0.0, 44100.0), ValueError);
    EXPECT_THROW(platform::dsp::butter_lowpass_sos(4, 22050.0, 44100.0), ValueError);
    EXPECT_THROW(platform::dsp::butter_highpass_sos(0, 100.0, 44100.0), ValueError);
    EXPECT_THROW(platform::dsp::butter_bandpass_sos(4, 350.0, 150.0, 44100.0), ValueError);
}

TEST(SosFilter, SteadyStateAndZeroPhaseFilteringMatchReference) {
    const json golden = golden::load("butter_sosfiltfilt.json");
    const std::vector<double> x = test_signal(golden["signal_length"]);
    // x32 is the double signal rounded to float. Its filtered output is checked against the
    // separate float32 golden, not the double one.
    std::vector<float> x32(x.begin(), x.end());
    for (const json& c : golden["cases"]) {
        const Sos sos = design(c);
        const auto zi = platform::dsp::sosfilt_zi(sos);
        for (std::size_t s = 0; s < sos.size(); ++s) {
            EXPECT_NEAR(zi[s][0], double(c["zi"][s][0]), 1e-11) << label(c);
            EXPECT_NEAR(zi[s][1], double(c["zi"][s][1]), 1e-11) << label(c);
        }
        const std::vector<double> y = platform::dsp::sosfiltfilt(sos, x);
        const std::vector<double> y32 = platform::dsp::sosfiltfilt(sos, x32);
        ASSERT_EQ(y.size(), x.size());
        double worst = 0.0, worst32 = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            worst = std::max(worst, std::abs(y[i] - double(c["filtfilt"][i])));
            worst32 = std::max(worst32, std::abs(y32[i] - double(c["filtfilt_f32"][i])));
        }
        EXPECT_LT(worst, 1e-12) << label(c);
        EXPECT_LT(worst32, 1e-12) << label(c);
    }
}

// In-place float filtering must give exactly the float rounding of the double-precision result
// computed from the same float input, with no mismatch at all.
TEST(SosFilter, InPlaceSinglePrecisionFilteringIsTheRoundedDoubleResult) {
    const json golden = golden::load("butter_sosfiltfilt.json");
    const std::vector<double> x = test_signal(golden["signal_length"]);
    const std::vector<float> x32(x.begin(), x.end());
    for (const json& c : golden["cases"]) {
        const Sos sos = design(c);
        const std::vector<double> y = platform::dsp::sosfiltfilt(sos, x32);
        std::vector<float> in_place = x32;
        platform::dsp::sosfiltfilt_inplace(sos, in_place);
        ASSERT_EQ(in_place.size(), y.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < y.size(); ++i)
            differ += in_place[i] != static_cast<float>(y[i]);
        EXPECT_EQ(differ, 0u) << label(c);
    }
    // A fourth-order low-pass has two sections and a pad length of 3·(2·2 + 1) = 15, so three
    // samples must be rejected.
    std::vector<float> short_signal(3, 1.0f);
    EXPECT_THROW(platform::dsp::sosfiltfilt_inplace(
                     platform::dsp::butter_lowpass_sos(4, 100, 44100), short_signal),
                 platform::ValueError);
}

TEST(SosFilter, BlockwiseFilteringIsBitForBitTheWholeSignalResult) {
    const json golden = golden::load("butter_sosfiltfilt.json");
    const std::vector<double> x = test_signal(golden["signal_length"]);
    const std::vector<float> x32(x.begin(), x.end());
    for (const json& c : golden["cases"]) {
        const Sos sos = design(c);
        const std::vector<double> y = platform::dsp::sosfiltfilt(sos, x32);
        // Block sizes: single samples, an odd size, shorter and longer than the padding, one
        // block for the whole signal.
        for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{64}, x.size()}) {
            // Output starts as NaN, so any position no block wrote stays unequal to every value
            // and counts as a difference.
            std::vector<float> out(x32.size(), std::nanf(""));
            // next_end is where the next block must end. It starts at the signal length and must
            // fall to 0.
            std::size_t next_end = x32.size();
            std::size_t reads = 0;
            platform::dsp::sosfiltfilt_blocks(
                sos, x32.size(),
                [&](std::size_t start, std::span<float> dst) {
                    // The read callback may ask for any range, but never past the end of the
                    // signal.
                    ASSERT_LE(start + dst.size(), x32.size());
                    std::copy_n(x32.begin() + static_cast<long>(start), dst.size(), dst.begin());
                    ++reads;
                },
                [&](std::size_t start, std::span<const float> part) {
                    // Blocks arrive from the end of the signal to its start, without gaps.
                    ASSERT_EQ(start + part.size(), next_end);
                    ASSERT_LE(part.size(), block);
                    next_end = start;
                    std::copy(part.begin(), part.end(), out.begin() + static_cast<long>(start));
                },
                block);
            // Reaching 0 shows that the blocks covered the signal down to its first sample.
            EXPECT_EQ(next_end, 0u) << label(c) << " block " << block;
            std::size_t differ = 0;
            for (std::size_t i = 0; i < y.size(); ++i)
                differ += out[i] != static_cast<float>(y[i]);
            EXPECT_EQ(differ, 0u) << label(c) << " block " << block;
            // Each block is read twice, plus the two ends.
            const std::size_t n_blocks = (x32.size() + block - 1) / block;
            EXPECT_EQ(reads, 2 * n_blocks + 2) << label(c) << " block " << block;
        }
    }
}

TEST(SosFilter, ReferenceValuesOfTheDesignNotes) {
    const Sos sos = platform::dsp::butter_highpass_sos(2, 150.0, 22050.0);
    const auto zi = platform::dsp::sosfilt_zi(sos);
    EXPECT_NEAR(zi[0][0], -0.9702283766982589, 1e-12);
    EXPECT_NEAR(zi[0][1], 0.970228376698263, 1e-12);
    std::vector<double> ramp(20);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = double(i);
    const auto y = platform::dsp::sosfiltfilt(sos, ramp);
    EXPECT_NEAR(y[0], -2.766709719102745, 1e-9);
    EXPECT_NEAR(y[1], -2.4248941476358397, 1e-9);
}

// A second-order band-pass has two full sections: 3·(2·2 + 1) = 15. The third-order low-pass also
// has two sections but gives 12, so its first-order section lowers the count by 3.
TEST(SosFilter, PadLengthFollowsSectionCountAndFirstOrderSections) {
    // 4 full sections: 3 * (2 * 4 + 1) = 27. Third order has one section with b2 = a2 = 0.
    EXPECT_EQ(
        platform::dsp::sosfiltfilt_padlen(platform::dsp::butter_bandpass_sos(2, 60, 200, 22050)),
        15u);
    EXPECT_EQ(
        platform::dsp::sosfiltfilt_padlen(platform::dsp::butter_bandpass_sos(4, 150, 350, 44100)),
        27u);
    EXPECT_EQ(platform::dsp::sosfiltfilt_padlen(platform::dsp::butter_lowpass_sos(3, 1000, 44100)),
              12u);
}

TEST(SosFilter, ConstantPassesLowpassUnchangedAndShortSignalsAreRejected) {
    const Sos lowpass = platform::dsp::butter_lowpass_sos(4, 150.0, 44100.0);
    // A Butterworth low-pass has unit gain at 0 Hz, so a constant comes out unchanged apart from
    // rounding.
    const std::vector<double> dc(500, 0.75);
    for (double v : platform::dsp::sosfiltfilt(lowpass, dc))
        EXPECT_NEAR(v, 0.75, 1e-9);
    const Sos sos = platform::dsp::butter_bandpass_sos(4, 150.0, 350.0, 44100.0);
    const std::vector<double> too_short(27, 1.0);  // padlen is 27: needs more samples than that
    EXPECT_THROW(platform::dsp::sosfiltfilt(sos, too_short), platform::ValueError);
    // 28 samples, one more than the pad length, is the shortest input that is accepted.
    EXPECT_NO_THROW(platform::dsp::sosfiltfilt(sos, std::vector<double>(28, 1.0)));
}

}  // namespace
