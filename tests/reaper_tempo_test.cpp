// The tempo map as REAPER gets it: the marks a push writes (lead-in measure, rounding, bar 0 at
// time 0), the TEMPO_DEBUG reply read back, the comparison of expected marks with REAPER's
// markers and its texts, and whole push-then-read-back round trips against the protocol double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "server/reaper_bridge_client.h"
#include "server/reaper_bridge_tempo.h"
#include "tools/testkit/fake_reaper.h"

using reaper_bridge::TempoMark;
using reaper_bridge::TempoMarker;
using reaper_bridge::TimeSig;

namespace {

TEST(TempoMarksFor, LeadInThenOneMarkPerBar) {
    struct Case {
        const char* name;
        double bar0;
        double bpm;
        TimeSig sig;
        std::vector<TempoMark> want;  // bar 1 starts one bar 0 later at the same tempo
    };
    const auto bar1 = [](double bar0, double bpm, TimeSig sig) {
        return bar0 + sig.first * 4.0 / sig.second * 60.0 / bpm;
    };
    const std::vector<Case> cases = {
        {"quarter notes", 0.525, 120.0, {4, 4}, {{0.0, 114.286, 1, 4}, {0.525, 120.0, 4, 4}}},
        {"one sixteenth", 0.03, 120.0, {4, 4}, {{0.0, 500.0, 1, 16}, {0.03, 120.0, 4, 4}}},
        {"too short: bar 0 at 0", 0.01, 120.0, {4, 4}, {{0.0, 120.0, 4, 4}}},
        {"three quarters", 1.4, 120.0, {3, 4}, {{0.0, 128.571, 3, 4}, {1.4, 120.0, 3, 4}}},
        {"one bar", 2.0, 120.0, {4, 4}, {{0.0, 120.0, 4, 4}, {2.0, 120.0, 4, 4}}},
        {"one long measure", 34.0, 100.0, {4, 4}, {{0.0, 98.824, 56, 4}, {34.0, 100.0, 4, 4}}},
        {"at 0", 0.0, 120.0, {4, 4}, {{0.0, 120.0, 4, 4}}},
        {"before 0", -0.3, 120.0, {4, 4}, {{0.0, 120.0, 4, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double second = bar1(c.bar0, c.bpm, c.sig);
        std::vector<TempoMark> want = c.want;
        want.push_back({std::max(0.0, std::round(second * 1000.0) / 1000.0), c.bpm, c.sig.first,
                        c.sig.second});
        EXPECT_EQ(reaper_bridge::tempo_marks_for({c.bar0, second}, {c.bpm, c.bpm}, {c.sig, c.sig}),
                  want);
    }
}

TEST(TempoMarksFor, RoundsClampsAndStopsAtTheShortestSequence) {
    // Times to the millisecond and tempos to 0.001, halves to even on the binary value; a bar
    // before the start of the recording is placed at 0.
    EXPECT_EQ(
        reaper_bridge::tempo_marks_for({-0.5, -0.2, 1.2344999, 2.0625},
                                       {120.00049, 119.99951, 120.0124, 90.0},
                                       {{4, 4}, {4, 4}, {7, 8}}),
        (std::vector<TempoMark>{{0.0, 120.0, 4, 4}, {0.0, 120.0, 4, 4}, {1.234, 120.012, 7, 8}}));
    EXPECT_TRUE(reaper_bridge::tempo_marks_for({}, {}, {}).empty());
    EXPECT_TRUE(reaper_bridge::tempo_marks_for({1.0}, {120.0}, {}).empty());
}

TEST(TempoMapDifference, WorkedExamples) {
    // A push of a lead-in sixteenth and three 4/4 bars.
    const std::vector<TempoMark> pushed = {
        {0.0, 500.0, 1, 16}, {0.03, 120.0, 4, 4}, {2.03, 120.0, 4, 4}, {4.03, 120.0, 4, 4}};
    // What REAPER keeps of it: a leftover marker at the start, the bar-0 marker pulled onto the
    // measure line at 0, later markers stored as tempo changes only.
    const std::vector<TempoMarker> kept = {{0.0, 406.24, 4, 4},
                                           {0.0, 500.0, 1, 16},
                                           {0.0, 120.0, 4, 4},
                                           {2.0, 120.0, 0, 0},
                                           {4.0, 120.0, 0, 0}};
    const auto with = [](std::vector<TempoMarker> m, std::size_t i, TempoMarker changed) {
        m[i] = changed;
        return m;
    };
    const std::vector<TempoMarker> no_leftover(kept.begin() + 1, kept.end());
    struct Case {
        const char* name;
        std::vector<TempoMark> expected;
        std::vector<TempoMarker> read;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"as REAPER keeps a push", pushed, kept, std::nullopt},
        {"without the leftover", pushed, no_leftover, std::nullopt},
        {"a distance 10 ms longer", pushed, with(kept, 4, {4.01, 120.0, 0, 0}),
         "marcador 4: distancia al anterior 2.010s en Reaper, se esperaba 2.000s "
         "((4.03, 120.0, 4, 4) vs (4.01, 120.0, 4, 4))"},
        {"a tempo 0.02 off", pushed, with(no_leftover, 2, {2.0, 120.02, 0, 0}),
         "marcador 3: se esperaba (2.03, 120.0, 4, 4), Reaper tiene (2.0, 120.02, 4, 4)"},
        {"a tempo 0.01 off", pushed, with(no_leftover, 2, {2.0, 120.01, 0, 0}), std::nullopt},
        {"a leftover after ours", pushed, with(kept, 0, {0.5, 406.24, 4, 4}),
         "marcador de más en Reaper: (0.5, 406.24, 4, 4)"},
        {"two markers too many", pushed,
         [&] {
             auto m = kept;
             m.push_back({6.0, 120.0, 0, 0});
             return m;
         }(),
         "se esperaban 4 marcadores (o uno más sobrante al inicio), Reaper tiene 6"},
        {"one marker missing",
         pushed,
         {no_leftover.begin(), no_leftover.end() - 1},
         "se esperaban 4 marcadores (o uno más sobrante al inicio), Reaper tiene 3"},
        {"another meter", pushed, with(no_leftover, 3, {4.0, 120.0, 3, 4}),
         "marcador 4: se esperaba (4.03, 120.0, 4, 4), Reaper tiene (4.0, 120.0, 3, 4)"},
        {"no signature before the first change",
         {{0.0, 120.0, 4, 4}, {2.0, 120.0, 4, 4}},
         {{0.0, 120.0, 0, 0}, {2.0, 120.0, 4, 4}},
         "marcador 1: se esperaba (0.0, 120.0, 4, 4), Reaper tiene (0.0, 120.0, 0, 0)"},
        // The distance from the mark at 0 to the next is never compared: REAPER may have moved
        // the first marker onto a measure line, shifting every later one alike.
        {"first distance exempt",
         {{0.0, 120.0, 4, 4}, {2.0, 120.0, 4, 4}, {4.0, 120.0, 4, 4}},
         {{0.0, 120.0, 4, 4}, {2.5, 120.0, 0, 0}, {4.5, 120.0, 0, 0}},
         std::nullopt},
        {"later distances compared",
         {{0.0, 120.0, 4, 4}, {2.0, 120.0, 4, 4}, {4.0, 120.0, 4, 4}},
         {{0.0, 120.0, 4, 4}, {2.5, 120.0, 0, 0}, {4.0, 120.0, 0, 0}},
         "marcador 3: distancia al anterior 1.500s en Reaper, se esperaba 2.000s "
         "((4.0, 120.0, 4, 4) vs (4.0, 120.0, 4, 4))"},
        {"nothing expected", {}, kept, std::nullopt},
        {"lead-in text",
         {{0.0, 114.286, 1, 4}, {0.525, 120.0, 4, 4}},
         {{0.0, 114.29, 4, 4}, {0.525, 120.0, 4, 4}},
         "marcador 1: se esperaba (0.0, 114.286, 1, 4), Reaper tiene (0.0, 114.29, 4, 4)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reaper_bridge::tempo_map_difference(c.expected, c.read), c.want) << c.name;
        EXPECT_EQ(reaper_bridge::tempo_map_matches(c.expected, c.read), !c.want) << c.name;
    }
}

TEST(ParseTempoMap, MarkerLinesFromTheirStartOthersSkipped) {
    EXPECT_EQ(
        reaper_bridge::parse_tempo_map("count=5\n"
                                       "[0] t=0.000 bpm=406.24 4/4\n"
                                       "[1] t=0.030 bpm=500.00 1/16 linear\n"
                                       "not a marker\n"
                                       " [2] t=1.000 bpm=1.00 0/0\n"
                                       "[3] t=-0.5 bpm=.5 -1/0\n"
                                       "[4] t=2. bpm=120 0/0"),
        (std::vector<TempoMarker>{
            {0.0, 406.24, 4, 4}, {0.03, 500.0, 1, 16}, {-0.5, 0.5, -1, 0}, {2.0, 120.0, 0, 0}}));
    // The first line is the count, never a marker.
    EXPECT_TRUE(reaper_bridge::parse_tempo_map("[0] t=0.000 bpm=120.00 4/4").empty());
    EXPECT_TRUE(reaper_bridge::parse_tempo_map("count=0").empty());

    // A marker line whose numbers cannot be read is an unexpected reply, quoted.
    for (const std::string line : {"[0] t=1.2.3 bpm=120.00 4/4", "[0] t=0.000 bpm=. 4/4",
                                   "[0] t=0.000 bpm=120.00 99999999999/4"}) {
        try {
            reaper_bridge::parse_tempo_map("count=1\n" + line);
            ADD_FAILURE() << line;
        } catch (const reaper_bridge::ReaperBridgeError& e) {
            EXPECT_EQ(std::string(e.what()), "respuesta inesperada del bridge: '" + line + "'");
        }
    }
}

reaper_bridge::Settings settings_for(const testkit::FakeReaper& fake) {
    reaper_bridge::Settings s;
    s.port = fake.port();
    s.poll_port = fake.poll_port();
    s.timeout_s = 2.0;
    return s;
}

// Pushed into the double (which keeps a marker at the start and moves signature changes onto
// measure lines as REAPER does) and read back, every layout matches what was pushed; a marker
// the user moves afterwards does not.
TEST(TempoMapRoundTrip, PushedMapsReadBackAsMatching) {
    struct Layout {
        const char* name;
        double bar0;
        std::vector<double> bpms;
        std::vector<TimeSig> sigs;
    };
    const std::vector<Layout> layouts = {
        {"quarter-note lead-in, drifting tempo",
         0.525,
         {120.0, 121.3, 119.2, 122.7, 120.4},
         {{4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4}}},
        {"sixteenth lead-in", 0.03, {120.0, 120.0, 120.0}, {{4, 4}, {4, 4}, {4, 4}}},
        {"no lead-in, meter changes",
         0.0,
         {96.5, 97.25, 140.0, 88.8, 90.0},
         {{4, 4}, {3, 4}, {7, 8}, {7, 8}, {4, 4}}},
        {"long intro", 34.0, {100.0, 100.4, 99.7}, {{4, 4}, {4, 4}, {6, 8}}},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        std::vector<double> starts{l.bar0};
        for (std::size_t b = 0; b + 1 < l.bpms.size(); ++b)
            starts.push_back(starts.back() +
                             l.sigs[b].first * 4.0 / l.sigs[b].second * 60.0 / l.bpms[b]);
        testkit::FakeReaper fake;
        testkit::FakeProject project;
        project.markers = {{0.0, 87.5, 3, 4}, {5.0, 140.0, 0, 0}};  // whatever was there before
        fake.set_project(project);
        reaper_bridge::Client client(settings_for(fake));
        reaper_bridge::set_tempo_map(client, starts, l.bpms, l.sigs);
        const auto expected = reaper_bridge::tempo_marks_for(starts, l.bpms, l.sigs);
        const auto lines = fake.received();
        ASSERT_EQ(lines.size(), expected.size() + 1);
        EXPECT_EQ(lines.front(), "TEMPO_CLEAR");

        const std::vector<TempoMarker> read = reaper_bridge::read_tempo_map(client);
        EXPECT_EQ(reaper_bridge::tempo_map_difference(expected, read), std::nullopt);

        testkit::FakeProject moved = fake.project();
        moved.markers.back().time_s += 0.25;
        fake.set_project(moved);
        EXPECT_FALSE(
            reaper_bridge::tempo_map_matches(expected, reaper_bridge::read_tempo_map(client)));
    }
}

}  // namespace
