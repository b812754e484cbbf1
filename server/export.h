// MIDI export: any score track as a MIDI file whose tempo map follows the fitted bar times, so
// that its notes play in time with the recording. The steps here (fit of a request's bars, the
// pickup bar, the tempo curve, the file) are shared by "/export" and the REAPER routes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experiments/align_test.h"
#include "experiments/align_test_midi.h"
#include "experiments/curve_align.h"
#include "experiments/curve_align_song.h"
#include "platform/http_routes.h"
#include "platform/log.h"
#include "server/alignment.h"

namespace app {

struct AppState;

inline constexpr std::string_view EXPORT_SUFFIX = "-AUTO-SYNCED.mid";
inline constexpr std::string_view DRUMS_REAPER_TRACK_NAME = "Bateria";
inline constexpr std::string_view DEFAULT_MIDI_FOLDER = "Midi";

// The body of "/export" (and of the REAPER routes that export first), anchors normalised.
struct ExportRequest {
    std::string song_dir;
    std::string mode = "hybrid";
    std::vector<curve_align::Anchor> anchors;
    double offset_s = 0.0;
    std::optional<int> track_index;  // none: the drum track
    std::optional<std::string> reaper_track_name;
};

// The request of a body of refit_request_shape(): 422 for anchors that are not [bar, seconds]
// pairs, 400 for an offset that is not finite or a track index beyond int.
ExportRequest export_request(const platform::http::Args& args);

// Score data as exported: bar 0's signature possibly shortened to a pickup bar, and the quarter
// notes cut from its start (0 without a pickup).
struct ExportScore {
    align_test::SongData data;
    double pickup_trim_quarters = 0.0;
};

// What one fit of a request gives the export: the song, the score data and the bar times
// (n_bars + 1 values).
struct FittedBars {
    curve_align::SongPtr song;
    ExportScore score;
    std::vector<double> bar_times;
};

// Fits the request's bars (the fit step of "/refit"), turns a short first bar into a pickup bar
// and moves a first bar that starts just before the recording to time 0. The cached bar times
// are never changed.
FittedBars _fit_bars(AppState& state, const ExportRequest& request);

// The pickup bar: bar 0 keeps num - trim of its beats, at bar 1's beat length, and starts that
// many beats before bar 1 (not before 0). Changes bar_times[0]; writes the console line
// "[export] compas 1 como anacrusa: ...".
ExportScore _pickup_bar(const align_test::SongData& data, std::vector<double>& bar_times,
                        const Bar0Pickup& pickup, const platform::LogLine& log);

// The song's MIDI folder: the first folder below it whose name begins with "Midi", or a new
// "Midi" folder.
std::filesystem::path _midi_dir(const std::filesystem::path& song_folder);

// The bars an export writes (n_bars + 1 times), their tempo curve and the lead-in measure
// before bar 0. A first bar that starts less than a lead-in's shortest measure after time 0
// (1/60 s) is moved to 0, so the file's bars keep their fitted times instead of all starting that
// much early. The MIDI file and the tempo map pushed into REAPER are both built from this.
// Throws FormatError (naming song_dir) for a score with no bars or too few bar times.
struct ExportCurve {
    std::vector<double> bars;
    align_test::TempoCurve curve;
    std::optional<align_test::LeadIn> lead_in;
};
ExportCurve _export_curve(const FittedBars& fitted, const std::string& song_dir);

// The record of one export.
struct ExportedMidi {
    std::filesystem::path path;                  // the file written
    double duration_s = 0.0;                     // end of the last bar, from the start of the audio
    std::vector<double> bar_times;               // start of every bar
    std::vector<double> bpms;                    // tempo of every bar
    std::vector<align_test::TimeSig> time_sigs;  // bar 0 possibly shortened
    bool is_drums = false;
    std::string reaper_track_name;
};

// Fits once and writes the target track (the drum track when track_index is none, with the
// song's drum map) as "{name}-AUTO-SYNCED.mid" in the song's MIDI folder, over any file of that
// name, over the bars of _export_curve. Throws NotFoundError for a missing drum track or track
// index, the fit's errors, and a 500 (HttpError) when the track's name leaves no file name.
ExportedMidi _export_midi(AppState& state, const ExportRequest& request);

// POST "/export".
void register_export_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

}  // namespace app
