/*
 * Turns per-bar times, tempos and time signatures into the tempo markers written into REAPER, with
 * a leading marker for the lead-in measure when there is one. set_tempo_map pushes them as
 * TEMPO_CLEAR followed by one TEMPO_MARK each, all under one Client::Hold. The map is read back
 * from the TEMPO_DEBUG reply by small hand-written scanners. tempo_map_difference compares the
 * expected marks with the read-back ones and returns a message for the first mismatch, or nothing
 * when they agree.
 */
#include "server/reaper_bridge_tempo.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/json_text.h"
#include "platform/rounding.h"
#include "server/reaper_bridge.h"

namespace reaper_bridge {
namespace {

// Rounds half to even to three decimals and clamps negative times to 0.
double to_millisecond(double time_s) {
    const double t = platform::round_half_even(time_s, 3);
    return t < 0.0 ? 0.0 : t;
}

// Reads the text at `at` while `accept` holds; empty when nothing matched.
template <typename Accept>
std::string_view take(std::string_view line, std::size_t& at, Accept accept) {
    const std::size_t start = at;
    while (at < line.size() && accept(line[at]))
        ++at;
    return line.substr(start, at - start);
}

// Advances only on a match; on a mismatch, at is left unchanged.
bool expect(std::string_view line, std::size_t& at, std::string_view literal) {
    if (line.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "-?[0-9.]+" or "-?[0-9]+" at `at`.
std::string_view signed_token(std::string_view line, std::size_t& at, bool decimal) {
    // A '-' with no digits after it restores at and yields empty. Extra dots are accepted here,
    // and decimal_value later rejects them.
    const std::size_t start = at;
    if (at < line.size() && line[at] == '-') ++at;
    const std::string_view body =
        take(line, at, [decimal](char c) { return is_digit(c) || (decimal && c == '.'); });
    if (body.empty()) {
        at = start;
        return {};
    }
    return line.substr(start, at - start);
}

// The fields of a marker line, when the line has the marker's shape from its start.
struct MarkerFields {
    std::string_view time, bpm, num, den;
};

// The line must read "[i] t=T bpm=B N/D" from its start; anything after the denominator is
// ignored, a trailing '\r' included. For example, "[0] t=0.000 bpm=120.000 4/4" gives "0.000",
// "120.000", "4" and "4". Lines of any other shape return nullopt.
std::optional<MarkerFields> marker_fields(std::string_view line) {
    std::size_t at = 0;
    MarkerFields f;
    if (!expect(line, at, "[") || take(line, at, is_digit).empty() || !expect(line, at, "] t=") ||
        (f.time = signed_token(line, at, true)).empty() || !expect(line, at, " bpm=") ||
        (f.bpm = signed_token(line, at, true)).empty() || !expect(line, at, " ") ||
        (f.num = signed_token(line, at, false)).empty() || !expect(line, at, "/") ||
        (f.den = signed_token(line, at, false)).empty()) {
        return std::nullopt;
    }
    return f;
}

std::optional<double> decimal_value(std::string_view token) {
    double value = 0.0;
    const auto [end, ec] =
        std::from_chars(token.data(), token.data() + token.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<int> int_value(std::string_view token) {
    int value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

std::string marker_text(const TempoMarker& m) {
    return mark_text(m.time_s, m.bpm, m.num, m.den);
}

std::string expected_text(const TempoMark& m) {
    return mark_text(m.time_s, m.bpm, m.num, m.den);
}

std::string three_decimals(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", seconds);
    return buf;
}

}  // namespace

std::string mark_text(double time_s, double bpm, int num, int den) {
    return "(" + platform::float_repr(time_s) + ", " + platform::float_repr(bpm) + ", " +
           std::to_string(num) + ", " + std::to_string(den) + ")";
}

// Only the first n entries are used, n being the length of the shortest vector. Times are rounded
// to milliseconds and tempos to three decimals.
std::vector<TempoMark> tempo_marks_for(const std::vector<double>& bar_times,
                                       const std::vector<double>& bpms,
                                       const std::vector<TimeSig>& time_sigs) {
    const std::size_t n = std::min({bar_times.size(), bpms.size(), time_sigs.size()});
    std::vector<TempoMark> marks;
    if (n == 0) return marks;
    marks.reserve(n + 1);
    // With a lead-in, its marker sits at 0 and bar 0 keeps its own time. Without one, bar 0's
    // marker moves to 0: bar_times {-0.5, 1.5} give markers at 0.0 and 1.5.
    const std::optional<align_test::LeadIn> lead_in =
        lead_in_measure(bar_times[0], bpms[0], time_sigs[0]);
    // Several equal lead-in measures (a numerator too large for one) share one marker: REAPER
    // repeats the signature's measure until the next marker.
    if (lead_in)
        marks.push_back(
            {0.0, platform::round_half_even(lead_in->bpm, 3), lead_in->num, lead_in->den});
    for (std::size_t i = 0; i < n; ++i) {
        const double t = (i == 0 && !lead_in) ? 0.0 : bar_times[i];
        marks.push_back({to_millisecond(t), platform::round_half_even(bpms[i], 3),
                         time_sigs[i].first, time_sigs[i].second});
    }
    return marks;
}

void set_tempo_map(Client& client, const std::vector<double>& bar_times,
                   const std::vector<double>& bpms, const std::vector<TimeSig>& time_sigs) {
    // Marks are built before taking the hold, so a ValueError from lead_in_measure is thrown
    // before anything in REAPER is cleared.
    const std::vector<TempoMark> marks = tempo_marks_for(bar_times, bpms, time_sigs);
    // The hold keeps other requests' commands from falling between the clear and the marks.
    const Client::Hold hold = client.hold();
    client.tempo_clear();
    for (const TempoMark& m : marks)
        client.tempo_mark(m.time_s, m.bpm, m.num, m.den);
}

// The first line (the count header) is skipped. Lines not shaped like a marker are ignored, but a
// marker-shaped line whose numbers do not parse throws ReaperBridgeError quoting that line.
std::vector<TempoMarker> parse_tempo_map(std::string_view reply) {
    std::vector<TempoMarker> markers;
    std::size_t start = reply.find('\n');
    while (start != std::string_view::npos) {
        const std::size_t next = reply.find('\n', start + 1);
        const std::string_view line = reply.substr(
            start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
        start = next;
        const std::optional<MarkerFields> f = marker_fields(line);
        if (!f) continue;
        const auto time = decimal_value(f->time);
        const auto bpm = decimal_value(f->bpm);
        const auto num = int_value(f->num);
        const auto den = int_value(f->den);
        if (!time || !bpm || !num || !den) throw ReaperBridgeError(unexpected_reply(line));
        markers.push_back({*time, *bpm, *num, *den});
    }
    return markers;
}

std::vector<TempoMarker> read_tempo_map(Client& client) {
    return parse_tempo_map(client.read_tempo_debug());
}

std::optional<std::string> tempo_map_difference(const std::vector<TempoMark>& expected,
                                                const std::vector<TempoMarker>& markers) {
    // Every read-back marker with the signature in effect at it.
    std::vector<TempoMarker> read;
    read.reserve(markers.size());
    TimeSig in_effect{0, 0};
    for (const TempoMarker& m : markers) {
        if (m.num > 0 && m.den > 0) in_effect = {m.num, m.den};
        read.push_back({m.time_s, m.bpm, in_effect.first, in_effect.second});
    }
    // An empty expected list matches any read-back map.
    if (expected.empty()) return std::nullopt;

    const auto extra =
        static_cast<long long>(read.size()) - static_cast<long long>(expected.size());
    if (extra != 0 && extra != 1) {
        return "se esperaban " + std::to_string(expected.size()) +
               " marcadores (o uno más sobrante al inicio), Reaper tiene " +
               std::to_string(read.size());
    }
    // One extra read-back marker is allowed only when it is the first one and not later than the
    // next; that marker is then skipped.
    const auto skip = static_cast<std::size_t>(extra);
    if (skip == 1 && read[0].time_s > read[1].time_s)
        return "marcador de más en Reaper: " + marker_text(read[0]);

    // The time of the first expected marker is never checked. When the map starts with a marker at
    // 0 followed by a later one, the distance to the second is not checked either: for expected
    // times 0, 2.0 and 4.0, only the 2.0 s between the last two is compared.
    const bool intro_exempt =
        expected.size() > 1 && expected[0].time_s == 0.0 && expected[1].time_s > 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TempoMark& want = expected[i];
        const TempoMarker& got = read[i + skip];
        // Tempo must be within TEMPO_TOLERANCE_BPM, and the signature must match exactly. The
        // negated comparison also fails on NaN.
        if (!(std::abs(want.bpm - got.bpm) <= TEMPO_TOLERANCE_BPM) || want.num != got.num ||
            want.den != got.den) {
            return "marcador " + std::to_string(i + 1) + ": se esperaba " + expected_text(want) +
                   ", Reaper tiene " + marker_text(got);
        }
        if (i == 0 || (i == 1 && intro_exempt)) continue;
        // Times are compared as distances to the previous marker, so a map shifted as a whole
        // still matches.
        const double read_distance = got.time_s - read[i + skip - 1].time_s;
        const double expected_distance = want.time_s - expected[i - 1].time_s;
        if (!(std::abs(read_distance - expected_distance) <= DISTANCE_TOLERANCE_S)) {
            return "marcador " + std::to_string(i + 1) + ": distancia al anterior " +
                   three_decimals(read_distance) + "s en Reaper, se esperaba " +
                   three_decimals(expected_distance) + "s (" + expected_text(want) + " vs " +
                   marker_text(got) + ")";
        }
    }
    return std::nullopt;
}

bool tempo_map_matches(const std::vector<TempoMark>& expected,
                       const std::vector<TempoMarker>& markers) {
    // True exactly when tempo_map_difference finds no mismatch.
    return !tempo_map_difference(expected, markers).has_value();
}

}  // namespace reaper_bridge
