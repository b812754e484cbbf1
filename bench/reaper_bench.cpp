// Bridge exchanges over loopback against the protocol double: one tempo-map push of 150 bars
// (TEMPO_CLEAR and 151 TEMPO_MARK commands on the kept connection, under one hold), the read-back
// of that map, and one GETPOS poll.
#include <benchmark/benchmark.h>

#include "server/reaper_bridge_client.h"
#include "tools/testkit/fake_reaper.h"

namespace {

constexpr int BARS = 150;

reaper_bridge::Settings settings_for(const testkit::FakeReaper& fake) {
    reaper_bridge::Settings s;
    s.port = fake.port();
    s.poll_port = fake.poll_port();
    return s;
}

void push(reaper_bridge::Client& client) {
    auto hold = client.hold();
    client.tempo_clear();
    client.tempo_mark(0.0, 114.286, 1, 4);
    for (int bar = 0; bar < BARS; ++bar)
        client.tempo_mark(0.525 + bar * 2.0, 120.0, 4, 4);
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
    for (auto _ : state)
        benchmark::DoNotOptimize(client.read_tempo_debug());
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
