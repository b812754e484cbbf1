// Bridge exchanges over loopback against the protocol double: one tempo-map push of 150 bars
// (set_tempo_map: TEMPO_CLEAR, the lead-in and 150 TEMPO_MARK commands on the kept connection,
// under one hold), the read-back of that map (read_tempo_map with its comparison against the
// expected marks), and one GETPOS poll.
#include <benchmark/benchmark.h>

#include "server/reaper_bridge_client.h"
#include "server/reaper_bridge_tempo.h"
#include "tools/testkit/fake_reaper.h"

namespace {

constexpr int BARS = 150;

reaper_bridge::Settings settings_for(const testkit::FakeReaper& fake) {
    reaper_bridge::Settings s;
    s.port = fake.port();
    s.poll_port = fake.poll_port();
    return s;
}

// 150 bars of 4/4 drifting around 120 bpm, bar 0 at 0.525 s (a lead-in of one quarter note).
struct Curve {
    std::vector<double> starts, bpms;
    std::vector<reaper_bridge::TimeSig> sigs;
};

Curve curve() {
    Curve c;
    double t = 0.525;
    for (int bar = 0; bar < BARS; ++bar) {
        const double bpm = 120.0 + 2.0 * ((bar * 7) % 5 - 2) / 2.0;
        c.starts.push_back(t);
        c.bpms.push_back(bpm);
        c.sigs.push_back({4, 4});
        t += 4.0 * 60.0 / bpm;
    }
    return c;
}

void push(reaper_bridge::Client& client) {
    static const Curve c = curve();
    reaper_bridge::set_tempo_map(client, c.starts, c.bpms, c.sigs);
}

void BM_TempoPush150Bars(benchmark::State& state) {
    testkit::FakeReaper fake;
    reaper_bridge::Client client(settings_for(fake));
    for (auto _ : state)
        push(client);
}
BENCHMARK(BM_TempoPush150Bars)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TempoReadBack150Bars(benchmark::State& state) {
    testkit::FakeReaper fake;
    reaper_bridge::Client client(settings_for(fake));
    push(client);
    const Curve c = curve();
    const auto expected = reaper_bridge::tempo_marks_for(c.starts, c.bpms, c.sigs);
    for (auto _ : state) {
        const bool matches =
            reaper_bridge::tempo_map_matches(expected, reaper_bridge::read_tempo_map(client));
        if (!matches) state.SkipWithError("the read-back map does not match the push");
        benchmark::DoNotOptimize(matches);
    }
}
BENCHMARK(BM_TempoReadBack150Bars)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetPos(benchmark::State& state) {
    testkit::FakeReaper fake;
    reaper_bridge::Client client(settings_for(fake));
    for (auto _ : state)
        benchmark::DoNotOptimize(client.get_pos());
}
BENCHMARK(BM_GetPos)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
