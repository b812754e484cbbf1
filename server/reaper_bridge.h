// REAPER bridge: the lead-in measure that stands for the audio before bar 0, shared by the
// exported MIDI file's tempo track and the tempo map written into REAPER's project.
#pragma once

#include <optional>

#include "experiments/align_test.h"
#include "experiments/align_test_midi.h"

namespace reaper_bridge {

// Highest tempo of a lead-in measure of quarter notes.
inline constexpr double LEAD_IN_QUARTER_MAX_BPM = 300.0;
// Highest tempo of a lead-in measure of one sixteenth.
inline constexpr double LEAD_IN_MAX_BPM = 900.0;
// Largest numerator a MIDI time signature can hold.
inline constexpr int LEAD_IN_MAX_NUMERATOR = 255;

// The gap before bar 0 (bar0_start seconds) as a complete measure whose length is exactly the
// gap: whole bar-0 measures merged into one when the gap holds at least one bar 0 (at bar0_bpm),
// else quarter notes, else a single sixteenth. None when bar 0 starts at 0 or earlier, or the gap
// is shorter than a sixteenth at LEAD_IN_MAX_BPM (1/60 s). A measure whose numerator would pass
// 255 is written as several equal measures (the fewest that fit), same tempo, same length in
// total. Throws ValueError for a tempo or time signature that is not positive and finite.
std::optional<align_test::LeadIn> lead_in_measure(double bar0_start, double bar0_bpm,
                                                  align_test::TimeSig bar0_time_sig);

}  // namespace reaper_bridge
