// Sine rendering of notes against its closed form: sample n of a note is
// velocity * sin(2 pi f n / rate) * exp(-n / rate), times a linear fade over the last 100 ms.
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/sine_render.h"

namespace {

using platform::dsp::render_sine_notes;
using platform::dsp::SineNote;
constexpr double kPi = std::numbers::pi;
// The renderer advances each note by a complex rotation a sample, set from the closed form every
// 16 samples; it and the closed form evaluated here each carry rounding of about 1e-14 of the
// amplitude (arguments of up to 2000 radians), so they agree to 3e-13 of the velocity.
constexpr double kClosedFormTol = 3e-11;

TEST(SineRender, NoteFollowsTheClosedFormWithItsFadeAndTail) {
    // A4 at velocity 100 from 0.5 s to 1.25 s at 1 kHz: 750 samples, fade over the last 100.
    const std::vector<SineNote> notes = {{69, 0.5, 1.25, 100}};
    const std::vector<double> y = render_sine_notes(notes, 1000.0, false);
    ASSERT_EQ(y.size(), 2250u);  // the last end plus one second
    for (std::size_t n = 0; n < 750; ++n) {
        const double fade = n < 650 ? 1.0 : 1.0 - double(n - 650) / 99.0;
        const double want = 100.0 * std::sin(2 * kPi * 440.0 * double(n) / 1000.0) *
                            std::exp(-double(n) / 1000.0) * fade;
        EXPECT_NEAR(y[500 + n], want, kClosedFormTol) << n;
    }
    for (std::size_t i = 0; i < 500; ++i)
        EXPECT_EQ(y[i], 0.0);
    for (std::size_t i = 1250; i < y.size(); ++i)
        EXPECT_EQ(y[i], 0.0);
    // Fade factors at three points of the last 100 ms.
    const double raw1151 = 100.0 * std::sin(2 * kPi * 440.0 * 651 / 1000.0) * std::exp(-0.651);
    EXPECT_NEAR(y[1151] / raw1151, 0.98990, 1e-5);
    // (n = 699, not the middle of the fade: at n = 700 the sine crosses zero, 308 whole cycles in.)
    const double raw1199 = 100.0 * std::sin(2 * kPi * 440.0 * 699 / 1000.0) * std::exp(-0.699);
    EXPECT_NEAR(y[1199] / raw1199, 0.50505, 1e-5);
}

TEST(SineRender, ShortNotesFadeOverTheirWholeLengthAndNotesAdd) {
    // A 50 ms note: the fade runs from 1 to 0 over all 50 samples.
    const std::vector<SineNote> short_note = {{60, 0.0, 0.05, 64}};
    const std::vector<double> y = render_sine_notes(short_note, 1000.0, false);
    const double f = 440.0 * std::pow(2.0, -9.0 / 12.0);
    for (std::size_t n = 0; n < 50; ++n) {
        const double want = 64.0 * std::sin(2 * kPi * f * double(n) / 1000.0) *
                            std::exp(-double(n) / 1000.0) * (1.0 - double(n) / 49.0);
        EXPECT_NEAR(y[n], want, kClosedFormTol) << n;
    }
    // Two notes at once sum sample by sample; each restarts at phase 0.
    const std::vector<SineNote> a = {{60, 0.2, 0.6, 80}}, b = {{67, 0.3, 0.5, 50}};
    const std::vector<SineNote> both = {a[0], b[0]};
    const auto ya = render_sine_notes(a, 2000.0, false), yb = render_sine_notes(b, 2000.0, false);
    const auto yab = render_sine_notes(both, 2000.0, false);
    ASSERT_EQ(yab.size(), ya.size());
    for (std::size_t i = 0; i < yab.size(); ++i)
        EXPECT_NEAR(yab[i], ya[i] + (i < yb.size() ? yb[i] : 0.0), 1e-12);
}

TEST(SineRender, NormalisedToUnitPeakAndSilenceStaysZero) {
    const std::vector<SineNote> notes = {{57, 0.0, 0.4, 90}, {64, 0.1, 0.3, 30}};
    const auto y = render_sine_notes(notes, 8000.0);
    double peak = 0.0;
    for (double v : y)
        peak = std::max(peak, std::abs(v));
    EXPECT_DOUBLE_EQ(peak, 1.0);

    // No notes, zero velocities, or notes shorter than a sample: zeros, never NaN.
    const std::vector<std::vector<SineNote>> silent = {
        {}, {{60, 0.0, 1.0, 0}}, {{60, 0.5, 0.5001, 100}}};
    for (const auto& s : silent) {
        const auto z = render_sine_notes(s, 1000.0);
        EXPECT_FALSE(z.empty());
        for (double v : z)
            EXPECT_EQ(v, 0.0);
    }
    EXPECT_EQ(render_sine_notes({}, 1000.0).size(), 1000u);
}

TEST(SineRender, RejectsInvalidNotes) {
    const std::vector<std::vector<SineNote>> bad = {{{128, 0.0, 1.0, 100}},
                                                    {{60, -0.1, 1.0, 100}},
                                                    {{60, 0.0, NAN, 100}},
                                                    {{60, 0.0, 1.0, 200}}};
    for (const auto& notes : bad)
        EXPECT_THROW(render_sine_notes(notes, 1000.0), platform::ValueError);
    EXPECT_THROW(render_sine_notes({}, 0.0), platform::ValueError);
}

}  // namespace
