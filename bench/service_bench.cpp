// The alignment routes over HTTP on the studio's 5-minute "long" song (150 bars), the way the
// page uses them: "/refit" in "hybrid" with two anchors (every drag of an anchor), "/align" of a
// song already in the cache, and "/refit" in "dp" (no fit: the service's own overhead). The song
// is written once at start and loaded by one "/align" before anything is timed, so only the fit
// and the HTTP round trip are measured. "/export" of the drum track with the same anchors as the
// "/refit" measurement shows what the file adds to the fit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/app.h"
#include "tools/studio_lib/studio.h"
#include "tools/testkit/scoped_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The library with the long song and a backend that has it cached; removed at exit.
struct LongSong {
    LongSong() {
        base = fs::temp_directory_path() / ("quenfold_bench_service_" + std::to_string(::getpid()));
        fs::remove_all(base);
        studio::Options options;
        options.scenario = "long";
        options.title = "long";
        studio::write_song(options, base);
        song_dir = (base / "long").string();
        truth = json::parse(std::ifstream(base / "long" / "ground_truth.json"));
        app::AppConfig config;
        config.library_root = base;
        config.log = [](const std::string&) {};
        server = std::make_unique<testkit::ScopedServer>(app::build_server(config));
        httplib::Client client = server->client();
        client.set_read_timeout(300, 0);
        auto first = client.Post("/align", json{{"song_dir", song_dir}}.dump(), "application/json");
        loaded = first && first->status == 200;
    }
    ~LongSong() {
        server.reset();
        fs::remove_all(base);
    }
    fs::path base;
    std::string song_dir;
    json truth;
    std::unique_ptr<testkit::ScopedServer> server;
    bool loaded = false;
};

LongSong& long_song() {
    static LongSong instance;
    return instance;
}

void run_route(benchmark::State& state, const std::string& path, const json& body) {
    LongSong& song = long_song();
    if (!song.loaded) {
        state.SkipWithError("the long song did not load");
        return;
    }
    httplib::Client client = song.server->client();
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as browsers do
    const std::string text = body.dump();
    for (auto _ : state) {
        auto r = client.Post(path, text, "application/json");
        if (!r || r->status != 200) {
            state.SkipWithError((path + " failed").c_str());
            break;
        }
        benchmark::DoNotOptimize(r->body.size());
    }
}

void BM_RefitHybridTwoAnchors(benchmark::State& state) {
    const LongSong& song = long_song();
    const json& starts = song.truth["bar_starts"];
    run_route(state, "/refit",
              {{"song_dir", song.song_dir},
               {"mode", "hybrid"},
               {"anchors",
                {{40, starts[40].get<double>() + 0.03}, {110, starts[110].get<double>() - 0.03}}}});
}
BENCHMARK(BM_RefitHybridTwoAnchors)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// The drum track exported with the same fit: "/refit"'s work plus the score read, note
// extraction and the file written.
void BM_ExportHybridTwoAnchors(benchmark::State& state) {
    const LongSong& song = long_song();
    const json& starts = song.truth["bar_starts"];
    run_route(state, "/export",
              {{"song_dir", song.song_dir},
               {"mode", "hybrid"},
               {"anchors",
                {{40, starts[40].get<double>() + 0.03}, {110, starts[110].get<double>() - 0.03}}}});
}
BENCHMARK(BM_ExportHybridTwoAnchors)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_AlignCached(benchmark::State& state) {
    run_route(state, "/align", {{"song_dir", long_song().song_dir}});
}
BENCHMARK(BM_AlignCached)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// The service's own share of a request: "/refit" in "dp" mode answers the cached baseline
// without any fit, so this is cache lookup, result shaping and the HTTP round trip.
void BM_RefitDpCached(benchmark::State& state) {
    run_route(state, "/refit", {{"song_dir", long_song().song_dir}, {"mode", "dp"}});
}
BENCHMARK(BM_RefitDpCached)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
