// The bridge replies target: apart from the file readers, so that it builds with the client
// alone.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/reaper_bridge_client.h"
#include "server/reaper_bridge_tempo.h"
#include "tools/fuzz_lib/fuzz_targets.h"

namespace fuzz_targets {
namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
}

}  // namespace

// Decodes the bytes once and runs every completeness test on the raw text. Each parser then gets
// the trimmed reply in a guard of its own, so one rejection still lets the next parser run.
void bridge_replies(const std::uint8_t* data, std::size_t size) {
    namespace rb = reaper_bridge;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = rb::decode_utf8(bytes);
    rb::line_complete(text);
    rb::tracks_complete(text);
    rb::tempo_debug_complete(text);
    const std::string reply = rb::trim(text);
    // A bridge reply fails only as a ReaperBridgeError (502 at the routes).
    const auto parsing = [](auto&& parse) {
        try {
            parse();
        } catch (const rb::ReaperBridgeError&) {
        }
    };
    parsing([&] { rb::raise_for_err(reply); });
    parsing([&] {
        // Every marker a parse accepts must have a finite time and tempo.
        for (const rb::TempoMarker& m : rb::parse_tempo_map(reply))
            if (!std::isfinite(m.time_s) || !std::isfinite(m.bpm)) broken("finite markers");
    });
    parsing([&] {
        for (const rb::Track& t : rb::parse_tracks(reply))
            if (t.index < 0) broken("track indices are not negative");
    });
    parsing([&] {
        const rb::Position p = rb::parse_position(reply);
        if (!std::isfinite(p.position_s) || !std::isfinite(p.rate)) broken("finite position");
    });
    parsing([&] {
        const rb::ProjectInfo info = rb::parse_project_info(reply);
        // Parsing a project reply successfully implies the reply starts with "OK|", and no field
        // separator leaks into the path.
        if (reply.rfind("OK|", 0) != 0) broken("a project reply begins with OK|");
        if (info.path.find('|') != std::string::npos) broken("the path holds no field separator");
    });
    parsing([&] { rb::parse_metronome(reply); });
}

}  // namespace fuzz_targets
