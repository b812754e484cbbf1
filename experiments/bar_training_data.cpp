// Per-bar training rows: baseline, row building and the CSV file.
#include "experiments/bar_training_data.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "experiments/engine_table.h"
#include "platform/errors.h"
#include "platform/file_search.h"
#include "platform/json_text.h"

namespace bar_training_data {

namespace fs = std::filesystem;
using curve_align::Anchor;
using curve_align::BarTimes;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A bar index past the end of the position lists counts as having no hits, so a short list yields
// 0 instead of reading out of range.
bool has_hits(const std::vector<std::vector<double>>& positions, int bar) {
    return static_cast<std::size_t>(bar) < positions.size() && !positions[bar].empty();
}

// Gives not-a-number both for bars beyond the confidence list and for non-finite entries, so an
// infinite confidence is also written as "nan".
double confidence_of(const std::vector<double>& confidence, int bar) {
    if (static_cast<std::size_t>(bar) >= confidence.size()) return NaN;
    const double c = confidence[bar];
    return std::isfinite(c) ? c : NaN;
}

// Quarter notes per minute of each bar of the bar times; not-a-number past their end.
std::vector<double> bar_tempi(const align_test::SongData& data, const BarTimes& x) {
    const std::vector<double> beats = curve_align::bar_beats(data);
    std::vector<double> tempi = curve_align::bar_tempi_bpm(beats, x);
    // Pads with not-a-number to one entry per bar, so that tempi[b] and tempi[b - 1] can be
    // indexed for every bar even where the bar times end early.
    tempi.resize(beats.size(), NaN);
    return tempi;
}

// Non-finite values get fixed spellings; finite ones use platform::float_repr's shortest
// round-trip text.
std::string number_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    return platform::float_repr(x);
}

// A quote inside the text is doubled, so a"b becomes "a""b", which includes the surrounding
// quotes.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Integer fields are written with std::to_string and fractions with number_text, in the column
// order of FIELDNAMES.
std::vector<std::string> row_fields(const Row& row) {
    return {row.song,
            std::to_string(row.bar),
            number_text(row.dp_confidence),
            std::to_string(row.has_kick),
            std::to_string(row.has_snare),
            std::to_string(row.has_hihat),
            std::to_string(row.time_sig_num),
            std::to_string(row.time_sig_den),
            std::to_string(row.is_section_start),
            number_text(row.bar_fraction),
            number_text(row.local_tempo_jump),
            std::to_string(row.needs_correction),
            number_text(row.correction_s)};
}

void append_line(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        out += csv_field(fields[i]);
    }
    out += "\r\n";
}

}  // namespace

// The mode is checked before any fitting, and the drum fit gets an empty anchor list so the result
// is the unanchored guess on onsets shifted by offset_s.
Baseline fit_baseline(const curve_align::SongPtr& song, const std::string& mode, double offset_s) {
    const engine_table::Engine* engine = engine_table::find_engine(mode);
    if (engine == nullptr || engine->family != engine_table::Family::drum)
        throw platform::ValueError("unknown mode '" + mode + "'");
    const curve_align::SongPtr shifted = curve_align::shift_onsets(song, offset_s);
    curve_align::DpBaseline dp = curve_align::run_dp_baseline_with_confidence(*shifted);
    BarTimes x = engine_table::fit_drum_mode(*engine, *shifted, dp.bar_times, {});
    return {std::move(x), std::move(dp.confidence)};
}

std::vector<Row> rows_from_baseline(const std::string& song_name, const curve_align::Song& song,
                                    const Baseline& baseline, const std::vector<Anchor>& anchors) {
    const align_test::SongData& data = song.data;
    const int n_bars = data.n_bars;
    const std::vector<double> tempi = bar_tempi(data, baseline.bar_times);
    // Keyed by bar so each bar finds its anchor with one lookup; anchors on bars outside 0 …
    // n_bars - 1 are simply never looked up.
    std::map<int, double> anchored;
    for (const auto& [bar, time_s] : anchors)
        anchored[bar] = time_s;  // the later anchor of a bar counts

    std::vector<Row> rows;
    // Clamping at zero keeps a negative bar count from turning into a huge reserve size.
    rows.reserve(static_cast<std::size_t>(std::max(n_bars, 0)));
    for (int b = 0; b < n_bars; ++b) {
        Row row;
        row.song = song_name;
        row.bar = b;
        row.dp_confidence = confidence_of(baseline.confidence, b);
        row.has_kick = has_hits(data.kick_positions, b) ? 1 : 0;
        row.has_snare = has_hits(data.snare_positions, b) ? 1 : 0;
        row.has_hihat = has_hits(data.hihat_positions, b) ? 1 : 0;
        // When the time signature list is shorter than the bar count, the row keeps Row's 4/4
        // defaults.
        if (static_cast<std::size_t>(b) < data.time_sig.size()) {
            row.time_sig_num = data.time_sig[b].first;
            row.time_sig_den = data.time_sig[b].second;
        }
        row.is_section_start = song.section_starts.count(b) > 0 ? 1 : 0;
        // Runs from 0 up to just below 1, for example bar 2 of 8 bars gives 0.25.
        row.bar_fraction = static_cast<double>(b) / static_cast<double>(n_bars);
        // The first bar has no predecessor, so it gets 0. Otherwise, tempi of 120 and 90 give 30.
        // A not-a-number tempo on either side makes the jump not-a-number.
        row.local_tempo_jump = b == 0 ? 0.0 : std::fabs(tempi[b] - tempi[b - 1]);
        if (auto it = anchored.find(b); it != anchored.end()) {
            row.needs_correction = 1;
            // The anchor time is compared with the baseline built from shifted onsets, so an
            // anchor at 12.5 s over a baseline of 12.3 s gives about 0.2.
            row.correction_s = it->second - baseline.bar_times[b];
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Row> build_rows(const std::string& song_name, const curve_align::SongPtr& song,
                            const std::string& mode, double offset_s,
                            const std::vector<Anchor>& anchors) {
    return rows_from_baseline(song_name, *song, fit_baseline(song, mode, offset_s), anchors);
}

std::string rows_csv(const std::vector<Row>& rows) {
    std::string out;
    // The header goes through the same quoting and CRLF ending as the data lines.
    append_line(out, std::vector<std::string>(FIELDNAMES.begin(), FIELDNAMES.end()));
    for (const Row& row : rows)
        append_line(out, row_fields(row));
    return out;
}

void save_rows_csv(const fs::path& path, const std::vector<Row>& rows) {
    platform::write_file_atomic(path, rows_csv(rows));
}

curve_align::SongPtr load_song_no_ref_midi(const fs::path& song_dir) {
    // Both the score and the drums stem must be found before loading, and the load then skips the
    // reference MIDI.
    const bool complete =
        curve_align::find_one(song_dir, platform::SCORE_PATTERN, "gp", {}, false) &&
        curve_align::find_one(song_dir, platform::DRUMS_STEM_PATTERN, "drums.wav", {}, false);
    if (!complete) {
        throw platform::NotFoundError("missing .gp or drums.wav under " + song_dir.string());
    }
    return curve_align::load_song(song_dir, curve_align::RefMidi::Skip);
}

}  // namespace bar_training_data
