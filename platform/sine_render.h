// Rendering of notes with sine tones, for comparing a score with a recording: every note a sine
// at its equal-tempered frequency (pitch 69 = 440 Hz) starting at phase 0, with an exponential
// decay (time constant 1 s), a linear fade over its last 100 ms (over the whole note when it is
// shorter), and an amplitude equal to its velocity; notes add up, and the rendering runs one
// second past the last note's end.
#pragma once

#include <span>
#include <vector>

namespace platform::dsp {

struct SineNote {
    int pitch = 60;        // MIDI pitch, 0 ... 127
    double start_s = 0.0;  // >= 0
    double end_s = 0.0;    // a note ending at or before its start sample is silent
    int velocity = 100;    // 0 ... 127, linear amplitude
};

// int(rate * (last end + 1)) samples (rate samples with no notes); note samples
// [int(rate * start), int(rate * end)). With `normalize` the result is divided by its largest
// absolute sample, except that a silent rendering stays all zero (never NaN). Throws
// platform::ValueError on a non-positive rate, a pitch or velocity outside 0 ... 127, or a
// negative or non-finite time.
std::vector<double> render_sine_notes(std::span<const SineNote> notes, double sample_rate_hz,
                                      bool normalize = true);

}  // namespace platform::dsp
