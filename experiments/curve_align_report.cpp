// One-call alignment and the accuracy report.
#include "experiments/curve_align_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "experiments/align_test_midi.h"
#include "experiments/curve_align_fit.h"
#include "experiments/curve_align_song.h"
#include "platform/errors.h"
#include "platform/numeric.h"
#include "platform/text_format.h"

namespace curve_align {

namespace fs = std::filesystem;

namespace {

using platform::format;

// Pads on the left with spaces up to width and never truncates. Example: "DP baseline" (11
// characters) at width 16 gets 5 spaces.
std::string right_aligned(std::string_view text, std::size_t width) {
    std::string out(width > text.size() ? width - text.size() : 0, ' ');
    out += text;
    return out;
}

// Writes a hybrid result under the song's reference MIDI notes, beside that file.
void write_hybrid_midi(const Song& song, const BarTimes& x, std::ostream& out) {
    // A song without reference MIDI gets a notice line in the report instead of a file.
    if (!song.ref_midi) {
        out << "no reference MIDI for " << song.name << ": " << HYBRID_MIDI_SUFFIX
            << " not written\n";
        return;
    }
    // The path does not depend on the pull, so each pull's export replaces the previous one. Every
    // progress line from the export is forwarded to the report stream.
    align_test::export_midi_with_our_tempo(x, song.data, *song.ref_midi,
                                           hybrid_midi_path(*song.ref_midi), {},
                                           [&out](std::string_view line) { out << line << "\n"; });
}

}  // namespace

// A missing engine and an engine of another family both give the same "unknown mode" error.
const engine_table::Engine& align_engine(std::string_view mode) {
    const engine_table::Engine* engine = engine_table::find_engine(mode);
    if (engine == nullptr || engine->family != engine_table::Family::drum)
        throw platform::ValueError("unknown mode '" + std::string(mode) + "'");
    return *engine;
}

// The mode name is resolved on every call, so an unknown name throws before any fitting starts.
BarTimes fit_by_mode(const Song& song, const BarTimes& dp_x, std::string_view mode,
                     const std::vector<Anchor>& user_anchors) {
    return engine_table::fit_drum_mode(align_engine(mode), song, dp_x, user_anchors);
}

Alignment align(const fs::path& song_dir, std::string_view mode,
                const std::vector<Anchor>& user_anchors) {
    // The mode is resolved before load_song, so a bad mode fails without reading the folder.
    const engine_table::Engine& engine = align_engine(mode);
    Alignment result;
    result.song = load_song(song_dir);
    // The DP baseline is always computed, because fit_drum_mode takes it as input for every drum
    // mode.
    const BarTimes dp_x = run_dp_baseline(*result.song);
    result.x = engine_table::fit_drum_mode(engine, *result.song, dp_x, user_anchors);
    return result;
}

TempoCurveStats tempo_curve_stats(std::span<const double> x, const align_test::SongData& data) {
    const std::vector<double> beats = bar_beats(data);
    if (x.size() != beats.size() + 1) {
        throw platform::ValueError("bar times hold " + std::to_string(x.size()) + " entries for " +
                                   std::to_string(beats.size()) + " bars");
    }
    TempoCurveStats stats;
    // With no bars every statistic stays 0, which also avoids dividing by n = 0 below.
    if (beats.empty()) return stats;
    const std::vector<double> bpm = bar_tempi_bpm(beats, x);
    const double n = static_cast<double>(bpm.size());
    stats.mean = std::accumulate(bpm.begin(), bpm.end(), 0.0) / n;
    double squares = 0.0;
    for (double v : bpm)
        squares += (v - stats.mean) * (v - stats.mean);
    // Divides by n, not n − 1. Example: tempi {120, 122, 118} give mean 120, squares 8, std √(8/3)
    // ≈ 1.63.
    stats.std = std::sqrt(squares / n);
    for (std::size_t b = 1; b < bpm.size(); ++b) {
        const double jump = std::abs(bpm[b] - bpm[b - 1]);
        stats.max_jump = std::max(stats.max_jump, jump);
        // Example: tempi {120, 124, 123} give jumps 4 and 1, so max_jump is 4 and n_jumps is 1. A
        // jump of exactly 3 would not count.
        if (jump > TEMPO_JUMP_BPM) ++stats.n_jumps;
    }
    return stats;
}

std::optional<ErrorStats> error_stats(std::span<const double> errors_ms) {
    // An empty list yields no stats, which report_row prints as the "-- no GT --" placeholder.
    if (errors_ms.empty()) return std::nullopt;
    ErrorStats stats;
    stats.n = static_cast<int>(errors_ms.size());
    stats.mean = std::accumulate(errors_ms.begin(), errors_ms.end(), 0.0) /
                 static_cast<double>(errors_ms.size());
    stats.median = platform::dsp::median(errors_ms);
    stats.max = *std::max_element(errors_ms.begin(), errors_ms.end());
    stats.p90 = platform::dsp::percentile(errors_ms, 90.0);
    return stats;
}

// The map iterates in bar order, so errors come out sorted by bar. Sync points on bars outside x
// are dropped silently. Example: x[4] = 10.02 s against t = 10.0 s gives 20 ms.
std::vector<double> gt_error_list_ms(std::span<const double> x, const std::map<int, double>& gt) {
    std::vector<double> errors;
    for (const auto& [bar, t] : gt) {
        if (bar < 0 || static_cast<std::size_t>(bar) >= x.size()) continue;
        errors.push_back(std::abs(x[static_cast<std::size_t>(bar)] - t) * 1000.0);
    }
    return errors;
}

std::optional<ErrorStats> gt_errors_ms(std::span<const double> x, const std::map<int, double>& gt) {
    return error_stats(gt_error_list_ms(x, gt));
}

std::string shortest_number(double value) {
    char buf[64];
    // With no format argument to_chars writes the shortest form that reads back exactly; 64
    // characters hold any double in that form.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, end);
}

std::string report_heading(std::string_view name, std::size_t n_gt) {
    // The leading newline puts a blank line before each song's block.
    return "\n=== " + std::string(name) + "  (" + std::to_string(n_gt) + " GT pts) ===";
}

std::string report_row(std::string_view label, const std::optional<ErrorStats>& errors,
                       const TempoCurveStats& tempo) {
    // Errors are rounded to whole milliseconds in fields of 4/4/5; the placeholder takes their
    // place when there is no ground truth.
    const std::string err =
        errors ? format("%4.0f/%4.0f/%5.0f", errors->median, errors->mean, errors->max)
               : std::string("   -- no GT --");
    // Fixed widths keep the columns lined up across rows: the label is padded to 16 and the error
    // block to 17.
    return "  " + right_aligned(label, 16) + " | errMs md/mean/max " + right_aligned(err, 17) +
           " | tempo std/maxJump/#>3 " +
           format("%6.2f/%6.2f/%3d", tempo.std, tempo.max_jump, tempo.n_jumps);
}

std::vector<SongPtr> load_report_songs(std::span<const fs::path> song_dirs, std::ostream& out) {
    std::vector<SongPtr> songs;
    for (const fs::path& dir : song_dirs) {
        try {
            // Only NotFoundError is caught. Any other load error stops the whole run, and kept
            // songs stay in folder order.
            songs.push_back(load_song(dir));
        } catch (const platform::NotFoundError& e) {
            out << "skip " << dir.filename().string() << ": " << e.what() << "\n";
        }
    }
    return songs;
}

void report_songs(std::span<const SongPtr> songs, std::ostream& out) {
    // Uses LAMBDA, no hybrid pulls and no MIDI output.
    report_songs(songs, out, LAMBDA);
}

fs::path hybrid_midi_path(const fs::path& reference_midi) {
    fs::path out = reference_midi;
    // Keeps the directory and drops the extension. Example: songs/a/take.mid becomes
    // songs/a/take-HYBRID-SYNCED.mid.
    out.replace_filename(reference_midi.stem().string() + std::string(HYBRID_MIDI_SUFFIX));
    return out;
}

void report_songs(std::span<const SongPtr> songs, std::ostream& out, double lam,
                  std::span<const double> dp_pulls, bool write_midi) {
    for (const SongPtr& song : songs) {
        const std::map<int, double> gt = extract_syncpoint_bar_times(song->gp);
        // The baseline is computed once per song and used both as its own row and as the pull
        // target of every hybrid fit.
        const BarTimes dp_x = run_dp_baseline(*song);
        auto row = [&](const std::string& label, const BarTimes& x) {
            // tempo_curve_stats throws if a fit returns the wrong number of bar times, which ends
            // the report.
            out << report_row(label, gt_errors_ms(x, gt), tempo_curve_stats(x, song->data)) << "\n";
        };
        out << report_heading(song->name, gt.size()) << "\n";
        row("DP baseline", dp_x);
        row("curve lam=" + shortest_number(lam),
            fit_tempo_curve(song->data, song->detected, song->tempo, {.lam = lam}));
        for (double mu : dp_pulls) {
            // Written as a negation so that NaN is skipped along with zero and negative pulls.
            if (!(mu > 0.0)) continue;
            const BarTimes x = fit_tempo_curve(song->data, song->detected, song->tempo,
                                               {.lam = lam, .dp_x = dp_x, .dp_pull = mu});
            row("hybrid pull=" + shortest_number(mu), x);
            // The MIDI is written after the row, so export messages follow the row they belong to.
            if (write_midi) write_hybrid_midi(*song, x, out);
        }
        // Flushed per song, so finished tables appear while later songs are still fitting.
        out.flush();
    }
}

void benchmark(std::span<const fs::path> song_dirs, std::ostream& out) {
    benchmark(song_dirs, out, LAMBDA);
}

void benchmark(std::span<const fs::path> song_dirs, std::ostream& out, double lam,
               std::span<const double> dp_pulls, bool write_midi) {
    // All folders load before any table is printed, so every "skip" line comes first.
    const std::vector<SongPtr> songs = load_report_songs(song_dirs, out);
    report_songs(songs, out, lam, dp_pulls, write_midi);
}

}  // namespace curve_align
