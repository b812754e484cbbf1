/*
 * Renders each note as an exponentially decaying sine of amplitude equal to its velocity, summed
 * into one buffer that runs a second past the latest note end. The notes are validated in a first
 * loop that also finds that end, then rendered one at a time. Samples come from phasors turned by
 * a fixed complex rotation and re-seeded from the closed form every 64 samples. Samples inside the
 * last 100 ms of a note are scaled by a linear fade, and the whole buffer can then be scaled to a
 * peak of 1.
 */
#include "platform/sine_render.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "platform/errors.h"

namespace platform::dsp {

namespace {

// Accepts an end before the start; such a note is later skipped as silent rather than rejected.
void check_note(const SineNote& note) {
    if (note.pitch < 0 || note.pitch > 127 || note.velocity < 0 || note.velocity > 127 ||
        !std::isfinite(note.start_s) || !std::isfinite(note.end_s) || note.start_s < 0.0 ||
        note.end_s < 0.0) {
        throw ValueError("render_sine_notes: invalid note (pitch " + std::to_string(note.pitch) +
                         ", velocity " + std::to_string(note.velocity) + ", " +
                         std::to_string(note.start_s) + " to " + std::to_string(note.end_s) +
                         " s)");
    }
}

}  // namespace

std::vector<double> render_sine_notes(std::span<const SineNote> notes, double sample_rate_hz,
                                      bool normalize) {
    // Written as !(rate > 0) so that a NaN rate is rejected too.
    if (!(sample_rate_hz > 0.0) || !std::isfinite(sample_rate_hz)) {
        throw ValueError("render_sine_notes: the sample rate must be positive");
    }
    double end_time = 0.0;
    for (const SineNote& note : notes) {
        check_note(note);
        end_time = std::max(end_time, note.end_s);
    }
    const double fs = sample_rate_hz;
    // Truncated length, e.g. 1000 Hz with the last end at 2.5 s gives 3500 samples; every note
    // sample index int(fs * end_s) stays below this.
    std::vector<double> out(std::size_t(fs * (end_time + 1.0)), 0.0);

    // Fade over the last 100 ms: fade_n points from 1 down to 0, both ends included.
    const auto fade_n = std::size_t(0.1 * fs);
    // n points from 1 to 0, e.g. n = 5 gives 1, 0.75, 0.5, 0.25, 0; a single point stays 1. It is
    // never called with n = 0: below 10 Hz fade_n is 0, fade_from equals len and no sample reaches
    // it.
    auto ramp = [](std::size_t n, std::size_t i) {
        if (n == 1) return 1.0;
        if (i + 1 == n) return 0.0;
        return 1.0 + double(i) * (-1.0 / double(n - 1));
    };
    // The decaying sine advances by complex rotation instead of evaluating sin and exp at every
    // sample: four interleaved phasors (samples i, i + 1, i + 2, i + 3) each turn by four
    // samples' rotation, so the four chains run side by side. The phasors are set from the
    // closed form every SEED samples, so rounding cannot build up: each sample is at most
    // SEED / LANES + LANES rotations from a closed-form value.
    constexpr std::size_t SEED = 64;
    constexpr std::size_t LANES = 4;
    for (const SineNote& note : notes) {
        const auto start = std::size_t(fs * note.start_s);
        const auto end = std::size_t(fs * note.end_s);
        if (end <= start) continue;
        const std::size_t len = end - start;
        // Equal temperament from pitch 69 at 440 Hz: pitch 81 gives 880 Hz, pitch 57 gives 220 Hz.
        const double freq = 440.0 * std::pow(2.0, double(note.pitch - 69) / 12.0);
        const double step = 2.0 * std::numbers::pi * freq;
        // Rotation by one sample: decay e^(-1/fs) for the 1 s time constant times a phase turn of
        // step / fs.
        const double decay1 = std::exp(-1.0 / fs);
        const double rot1_re = decay1 * std::cos(step / fs);
        const double rot1_im = decay1 * std::sin(step / fs);
        const double decay4 = std::exp(-double(LANES) / fs);
        const double rot4_re = decay4 * std::cos(step * double(LANES) / fs);
        const double rot4_im = decay4 * std::sin(step * double(LANES) / fs);
        const double velocity = double(note.velocity);
        // With 1000 Hz (fade_n 100) a 50-sample note gets fade_from 0 and fade_len 50, so the
        // whole note fades.
        const std::size_t fade_from = len > fade_n ? len - fade_n : 0;
        const std::size_t fade_len = len > fade_n ? fade_n : len;
        double* dst = out.data() + start;
        for (std::size_t i0 = 0; i0 < len; i0 += SEED) {
            // Closed form at sample i0: velocity * e^(-t) at phase step * t, t = i0 / fs; the sine
            // part im is what gets written.
            const double env0 = std::exp(-double(i0) / fs) * velocity;
            double re[LANES], im[LANES];
            re[0] = env0 * std::cos(step * double(i0) / fs);
            im[0] = env0 * std::sin(step * double(i0) / fs);
            for (std::size_t k = 1; k < LANES; ++k) {
                re[k] = re[k - 1] * rot1_re - im[k - 1] * rot1_im;
                im[k] = re[k - 1] * rot1_im + im[k - 1] * rot1_re;
            }
            const std::size_t i1 = std::min(len, i0 + SEED);
            for (std::size_t i = i0; i < i1; i += LANES) {
                const std::size_t n = std::min(LANES, i1 - i);
                // A short group only occurs at the note's end, because SEED is a multiple of
                // LANES; full groups wholly before the fade skip the per-sample fade test.
                if (n == LANES && i + LANES <= fade_from) {
                    for (std::size_t k = 0; k < LANES; ++k)
                        dst[i + k] += im[k];
                } else {
                    for (std::size_t k = 0; k < n; ++k) {
                        const std::size_t j = i + k;
                        const double fade = j >= fade_from ? ramp(fade_len, j - fade_from) : 1.0;
                        dst[j] += im[k] * fade;
                    }
                }
                for (std::size_t k = 0; k < LANES; ++k) {
                    const double next_re = re[k] * rot4_re - im[k] * rot4_im;
                    im[k] = re[k] * rot4_im + im[k] * rot4_re;
                    re[k] = next_re;
                }
            }
        }
    }
    if (normalize) {
        double peak = 0.0;
        for (double v : out)
            peak = std::max(peak, std::abs(v));
        // A silent or empty rendering keeps its zeros instead of dividing by 0.
        if (peak > 0.0) {
            for (double& v : out)
                v /= peak;
        }
    }
    return out;
}

}  // namespace platform::dsp
