// REAPER bridge: the fitted tempo curve as REAPER's project tempo map. One marker per bar (and
// one for the lead-in measure before bar 0), written with TEMPO_CLEAR and TEMPO_MARK, read back
// with TEMPO_DEBUG, and compared with the markers a push would write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/reaper_bridge_client.h"

namespace reaper_bridge {

// Largest difference in bpm between an expected and a read-back marker.
inline constexpr double TEMPO_TOLERANCE_BPM = 0.0151;
// Largest difference in seconds between expected and read-back distances between markers.
inline constexpr double DISTANCE_TOLERANCE_S = 0.003;

// One marker as sent: time rounded to the millisecond (never below 0), tempo in quarter notes
// per minute rounded to 0.001, the time signature.
struct TempoMark {
    double time_s = 0.0;
    double bpm = 120.0;
    int num = 4;
    int den = 4;
    bool operator==(const TempoMark&) const = default;
};

// One marker as REAPER reports it (milliseconds, 0.01 bpm); num and den are 0 on a marker that
// leaves the time signature as it was.
struct TempoMarker {
    double time_s = 0.0;
    double bpm = 120.0;
    int num = 0;
    int den = 0;
    bool operator==(const TempoMarker&) const = default;
};

using TimeSig = std::pair<int, int>;

// The marks a push writes, in order: the lead-in measure at 0 when bar 0 starts late enough for
// one, then one mark per bar (bar 0 at 0 when there is no lead-in). The three sequences are
// walked together up to the shortest. Throws platform::ValueError for a bar-0 tempo or time
// signature that is not positive.
std::vector<TempoMark> tempo_marks_for(const std::vector<double>& bar_times,
                                       const std::vector<double>& bpms,
                                       const std::vector<TimeSig>& time_sigs);

// Clears REAPER's tempo map and writes the marks, one command each, holding the command
// connection so that no other request's command lands in between. The first failing command
// ends the push (the marks before it stay in REAPER).
void set_tempo_map(Client& client, const std::vector<double>& bar_times,
                   const std::vector<double>& bpms, const std::vector<TimeSig>& time_sigs);

// The markers of a TEMPO_DEBUG reply ("count=N", then "[i] t=S bpm=B num/den" per marker); other
// lines are skipped. A marker line whose numbers cannot be read throws ReaperBridgeError with the
// unexpected-reply message quoting it.
std::vector<TempoMarker> parse_tempo_map(std::string_view reply);

// REAPER's project markers in order.
std::vector<TempoMarker> read_tempo_map(Client& client);

// None when the read-back markers are the expected ones (at most one leftover marker before
// ours, markers stored without a signature change, positions compared only as distances between
// neighbours), otherwise one line saying what differs first.
std::optional<std::string> tempo_map_difference(const std::vector<TempoMark>& expected,
                                                const std::vector<TempoMarker>& markers);

bool tempo_map_matches(const std::vector<TempoMark>& expected,
                       const std::vector<TempoMarker>& markers);

// "(time, bpm, num, den)", time and tempo in shortest decimal form with at least one digit after
// the point: "(0.0, 114.286, 1, 4)".
std::string mark_text(double time_s, double bpm, int num, int den);

}  // namespace reaper_bridge
