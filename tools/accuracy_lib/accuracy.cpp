// Scoring of the drum modes against studio ground truth, and its tables.
#include "tools/accuracy_lib/accuracy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/numeric.h"
#include "platform/text_format.h"

namespace accuracy {

namespace fs = std::filesystem;

namespace {

using platform::format;

// Every scenario in order of first appearance.
std::vector<std::string> scenarios_of(const std::vector<SongScore>& scores) {
    std::vector<std::string> names;
    for (const SongScore& s : scores) {
        if (std::find(names.begin(), names.end(), s.scenario) == names.end())
            names.push_back(s.scenario);
    }
    return names;
}

std::vector<std::string> modes_of(const std::vector<SongScore>& scores) {
    std::vector<std::string> modes;
    if (!scores.empty()) {
        for (const ModeErrors& m : scores.front().modes)
            modes.push_back(m.mode);
    }
    return modes;
}

const std::vector<double>& errors_of(const SongScore& score, std::string_view mode) {
    for (const ModeErrors& m : score.modes) {
        if (m.mode == mode) return m.errors_ms;
    }
    throw platform::ValueError("no mode '" + std::string(mode) + "' in the scores of " +
                               score.name);
}

// The errors of one mode over every song of the scenarios for which `keep` holds.
template <typename Keep>
std::vector<double> pooled(const std::vector<SongScore>& scores, std::string_view mode, Keep keep) {
    std::vector<double> all;
    for (const SongScore& s : scores) {
        if (!keep(s)) continue;
        const std::vector<double>& e = errors_of(s, mode);
        all.insert(all.end(), e.begin(), e.end());
    }
    return all;
}

std::vector<double> pooled_scenario(const std::vector<SongScore>& scores, std::string_view mode,
                                    std::string_view scenario) {
    return pooled(scores, mode, [&](const SongScore& s) { return s.scenario == scenario; });
}

int song_count(const std::vector<SongScore>& scores, std::string_view scenario) {
    return static_cast<int>(std::count_if(
        scores.begin(), scores.end(), [&](const SongScore& s) { return s.scenario == scenario; }));
}

// "md / p90" of a list of errors, "--" when there are none.
std::string median_p90(const std::vector<double>& errors_ms) {
    auto st = curve_align::error_stats(errors_ms);
    return st ? format("%.1f / %.1f", st->median, st->p90) : std::string("--");
}

// "| n | median | mean | p90 | max |" cells of a list of errors.
std::string stat_cells(const std::vector<double>& errors_ms) {
    auto st = curve_align::error_stats(errors_ms);
    if (!st) return "| 0 | -- | -- | -- | -- |";
    return format("| %d | %.1f | %.1f | %.1f | %.1f |", st->n, st->median, st->mean, st->p90,
                  st->max);
}

bool is_target_scenario(std::string_view scenario) {
    return std::find(TARGET_SCENARIOS.begin(), TARGET_SCENARIOS.end(), scenario) !=
           TARGET_SCENARIOS.end();
}

// Median of the worst song of a scenario in the target mode (0 without songs).
double worst_song_median(const std::vector<SongScore>& scores, std::string_view scenario) {
    double worst = 0.0;
    for (const SongScore& s : scores) {
        if (s.scenario != scenario) continue;
        if (auto st = curve_align::error_stats(errors_of(s, TARGET_MODE)))
            worst = std::max(worst, st->median);
    }
    return worst;
}

std::string target_row(std::string_view label, int songs, const std::vector<double>& errors,
                       double worst_median) {
    auto st = curve_align::error_stats(errors);
    if (!st)
        return format("| %s | %d | -- | -- | -- | no bars |\n", std::string(label).c_str(), songs);
    const bool met = st->median <= TARGET_MEDIAN_MS && st->p90 <= TARGET_P90_MS &&
                     worst_median <= TARGET_SONG_MEDIAN_MS;
    return format("| %s | %d | %.1f | %.1f | %.1f | %s |\n", std::string(label).c_str(), songs,
                  st->median, st->p90, worst_median, met ? "yes" : "**no**");
}

std::string targets_table(const std::vector<SongScore>& scores) {
    const std::vector<std::string> modes = modes_of(scores);
    if (std::find(modes.begin(), modes.end(), TARGET_MODE) == modes.end())
        return "Mode `" + std::string(TARGET_MODE) + "` was not scored.\n";
    std::string out =
        "| Scenario | Songs | Median | P90 | Worst song median | Met |\n"
        "|---|---:|---:|---:|---:|---|\n";
    double worst_all = 0.0;
    int songs_all = 0;
    for (std::string_view sc : TARGET_SCENARIOS) {
        const int n = song_count(scores, sc);
        if (n == 0) continue;
        const double worst = worst_song_median(scores, sc);
        worst_all = std::max(worst_all, worst);
        songs_all += n;
        out += target_row(sc, n, pooled_scenario(scores, TARGET_MODE, sc), worst);
    }
    out += target_row("all of them", songs_all,
                      pooled(scores, TARGET_MODE,
                             [](const SongScore& s) { return is_target_scenario(s.scenario); }),
                      worst_all);
    return out;
}

std::string overview_table(const std::vector<SongScore>& scores) {
    std::string out = "| Scenario | Songs | Bars |";
    std::string rule = "|---|---:|---:|";
    const std::vector<std::string> modes = modes_of(scores);
    for (const std::string& mode : modes) {
        out += " " + mode + " |";
        rule += "---:|";
    }
    out += "\n" + rule + "\n";
    for (const std::string& sc : scenarios_of(scores)) {
        const std::size_t bars = pooled_scenario(scores, modes.front(), sc).size();
        out += format("| %s | %d | %zu |", sc.c_str(), song_count(scores, sc), bars);
        for (const std::string& mode : modes)
            out += " " + median_p90(pooled_scenario(scores, mode, sc)) + " |";
        out += "\n";
    }
    return out;
}

std::string scenario_table(const std::vector<SongScore>& scores) {
    std::string out =
        "| Scenario | Mode | Bars | Median | Mean | P90 | Max |\n"
        "|---|---|---:|---:|---:|---:|---:|\n";
    for (const std::string& sc : scenarios_of(scores)) {
        for (const std::string& mode : modes_of(scores)) {
            out += "| " + sc + " | " + mode + " " + stat_cells(pooled_scenario(scores, mode, sc)) +
                   "\n";
        }
    }
    return out;
}

std::string song_table(const std::vector<SongScore>& scores) {
    std::string out =
        "| Song | Scenario | Mode | Bars | Median | Mean | P90 | Max |\n"
        "|---|---|---|---:|---:|---:|---:|---:|\n";
    for (const SongScore& s : scores) {
        for (const ModeErrors& m : s.modes)
            out += "| " + s.name + " | " + s.scenario + " | " + m.mode + " " +
                   stat_cells(m.errors_ms) + "\n";
    }
    return out;
}

std::string bias_table(const std::vector<SongScore>& scores) {
    std::string out =
        "| Song | kick | snare | hihat |\n"
        "|---|---:|---:|---:|\n";
    for (const SongScore& s : scores) {
        out += "| " + s.name + " |";
        for (const char* cls : {"kick", "snare", "hihat"}) {
            auto b = std::find_if(s.onset_bias.begin(), s.onset_bias.end(),
                                  [&](const OnsetBias& o) { return o.onset_class == cls; });
            if (b == s.onset_bias.end() || b->truth_hits == 0) {
                out += " -- |";
            } else {
                out += format(" %+.1f (%d/%d) |", b->median_ms, b->matched, b->truth_hits);
            }
        }
        out += "\n";
    }
    return out;
}

std::string text_row(std::string_view name, std::string_view mode,
                     const std::vector<double>& errors_ms) {
    auto st = curve_align::error_stats(errors_ms);
    if (!st)
        return format("  %-24s %-7s   no bars\n", std::string(name).c_str(),
                      std::string(mode).c_str());
    return format("  %-24s %-7s %4d bars  median %7.1f  mean %7.1f  p90 %7.1f  max %8.1f ms\n",
                  std::string(name).c_str(), std::string(mode).c_str(), st->n, st->median, st->mean,
                  st->p90, st->max);
}

}  // namespace

std::optional<GroundTruth> read_ground_truth(const fs::path& song_dir) {
    const fs::path file = song_dir / "ground_truth.json";
    if (!fs::exists(file)) return std::nullopt;
    std::ifstream in(file);
    try {
        const nlohmann::json j = nlohmann::json::parse(in);
        GroundTruth truth;
        truth.title = j.at("title").get<std::string>();
        truth.scenario = j.at("scenario").get<std::string>();
        truth.bar_starts = j.at("bar_starts").get<std::vector<double>>();
        for (const nlohmann::json& h : j.value("drum_hits", nlohmann::json::array()))
            truth.hits.push_back(
                {h.at("time").get<double>(), h.at("component").get<std::string>()});
        return truth;
    } catch (const nlohmann::json::exception& e) {
        throw platform::FormatError(file.string() + ": not a ground truth: " + e.what());
    }
}

std::map<int, double> truth_points(const GroundTruth& truth, int n_bars) {
    std::map<int, double> points;
    const std::size_t played = truth.bar_starts.empty() ? 0 : truth.bar_starts.size() - 1;
    for (std::size_t b = 0; b < played && static_cast<int>(b) < n_bars; ++b)
        points[static_cast<int>(b)] = truth.bar_starts[b];
    return points;
}

std::vector<OnsetBias> onset_bias(const curve_align::Song& song, const GroundTruth& truth) {
    const std::pair<const char*, const char*> classes[] = {
        {"kick", "kick"}, {"snare", "snare"}, {"hihat", "cymbals"}};
    std::vector<OnsetBias> out;
    for (const auto& [onset_class, component] : classes) {
        auto found = song.detected.find(onset_class);
        if (found == song.detected.end()) continue;
        std::vector<double> onsets = found->second;
        std::sort(onsets.begin(), onsets.end());
        OnsetBias bias{onset_class, 0, 0, 0.0};
        std::vector<double> offsets;
        for (const TruthHit& h : truth.hits) {
            if (h.component != component) continue;
            ++bias.truth_hits;
            auto it = std::lower_bound(onsets.begin(), onsets.end(), h.time_s);
            double best = std::numeric_limits<double>::infinity();
            if (it != onsets.end()) best = *it - h.time_s;
            if (it != onsets.begin() && std::abs(*std::prev(it) - h.time_s) < std::abs(best))
                best = *std::prev(it) - h.time_s;
            if (std::abs(best) * 1000.0 <= ONSET_MATCH_MS) offsets.push_back(best * 1000.0);
        }
        bias.matched = static_cast<int>(offsets.size());
        if (!offsets.empty()) bias.median_ms = platform::dsp::median(offsets);
        out.push_back(bias);
    }
    return out;
}

SongScore score_song(const curve_align::Song& song, const curve_align::BarTimes& dp_x,
                     const GroundTruth& truth, const std::vector<std::string>& modes) {
    SongScore score;
    score.name = song.name;
    score.scenario = truth.scenario;
    score.onset_bias = onset_bias(song, truth);
    const std::map<int, double> points = truth_points(truth, song.data.n_bars);
    for (const std::string& mode : modes) {
        const curve_align::BarTimes x = curve_align::fit_by_mode(song, dp_x, mode);
        ModeErrors m{mode, curve_align::gt_error_list_ms(x, points), {}};
        for (const auto& [bar, t] : points) {
            if (static_cast<std::size_t>(bar) < x.size())
                m.signed_ms.push_back((x[static_cast<std::size_t>(bar)] - t) * 1000.0);
        }
        score.modes.push_back(std::move(m));
    }
    return score;
}

std::vector<fs::path> song_folders(const fs::path& dir) {
    if (fs::is_directory(dir / "Stems") || fs::exists(dir / "ground_truth.json")) return {dir};
    std::vector<fs::path> folders;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory() && !name.empty() && name.front() != '.') folders.push_back(e.path());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::string text_tables(const std::vector<SongScore>& scores) {
    std::string out = "\nBar errors against the ground truth, per song:\n";
    for (const SongScore& s : scores) {
        for (const ModeErrors& m : s.modes)
            out += text_row(s.name, m.mode, m.errors_ms);
    }
    out += "\nOnset detection bias, detected - true (ms), matched/true hits:\n";
    for (const SongScore& s : scores) {
        out += format("  %-24s", s.name.c_str());
        for (const OnsetBias& b : s.onset_bias)
            out += format("  %s %+6.1f (%d/%d)", b.onset_class.c_str(), b.median_ms, b.matched,
                          b.truth_hits);
        out += "\n";
    }
    out += "\nPer scenario (bars of its songs pooled):\n";
    for (const std::string& sc : scenarios_of(scores)) {
        for (const std::string& mode : modes_of(scores))
            out += text_row(sc, mode, pooled_scenario(scores, mode, sc));
    }
    return out;
}

std::string bar_error_lines(const SongScore& score) {
    std::string out = "\n" + score.name + ": fitted - true start (ms) per bar\n   bar";
    for (const ModeErrors& m : score.modes)
        out += format(" %9s", m.mode.c_str());
    out += "\n";
    const std::size_t n = score.modes.empty() ? 0 : score.modes.front().signed_ms.size();
    for (std::size_t b = 0; b < n; ++b) {
        out += format("  %4zu", b);
        for (const ModeErrors& m : score.modes)
            out += format(" %9.1f", m.signed_ms[b]);
        out += "\n";
    }
    return out;
}

std::string markdown_document(const std::vector<SongScore>& scores, std::string_view report_text) {
    std::ostringstream md;
    md << "# Drum engine accuracy\n\n"
          "Generated by `quenfold-accuracy` from the song studio's benchmark library; do not edit "
          "by hand. To regenerate it (about 20 s for the library and 15 s for the fits on a "
          "2-core machine):\n\n"
          "    scripts/accuracy.sh\n\n"
          "which runs\n\n"
          "    scripts/build.sh\n"
          "    build/tools/quenfold-studio library /tmp/qf-library\n"
          "    build/tools/quenfold-accuracy /tmp/qf-library --markdown docs/accuracy.md\n\n"
          "Every song folder is unrolled first (repeats written out in played order, as the "
          "backend does), loaded, and fitted in each drum mode without user anchors: `dp` (the DP "
          "baseline), `smooth` (the tempo-curve fit at `LAMBDA`), `hybrid` (the same fit "
          "tethered to the DP baseline at `DP_PULL_DEFAULT`, the backend's default) and `rigid`. "
          "The bar error is |fitted start − true start| in milliseconds for every played bar "
          "whose start `ground_truth.json` gives (bar starts only, not the end of the last bar; "
          "in the intro scenarios bar 0 starts after the unnotated intro, in `pickup` before the "
          "recording). Scenario figures pool the bars of the scenario's songs.\n\n";
    md << "## Targets\n\n"
          "Mode `hybrid` on the drum scenarios: median bar error ≤ "
       << format("%.0f", TARGET_MEDIAN_MS) << " ms and p90 ≤ " << format("%.0f", TARGET_P90_MS)
       << " ms, no song's median above " << format("%.0f", TARGET_SONG_MEDIAN_MS) << " ms.\n\n"
       << targets_table(scores) << "\n";
    md << "## Median / p90 per scenario and mode (ms)\n\n" << overview_table(scores) << "\n";
    md << "## Onset detection bias\n\n"
          "Median of detected − true onset time (ms) over the true hits of each drum component "
          "(cymbals for the hi-hat class) that have a detected onset of their class within "
       << format("%.0f", ONSET_MATCH_MS)
       << " ms, with matched / true hits. A negative bias makes every fit early.\n\n"
       << bias_table(scores) << "\n";
    md << "## Per scenario and mode (ms)\n\n" << scenario_table(scores) << "\n";
    md << "## Per song and mode (ms)\n\n" << song_table(scores) << "\n";
    md << "## Accuracy report\n\n"
          "The engines' own report (`curve_align::benchmark`): errors against the sync points a "
          "score carries (studio scores carry none) and the fitted tempo curve's standard "
          "deviation, largest bar-to-bar jump and jumps above 3 bpm.\n\n"
          "```text\n"
       << report_text;
    if (!report_text.empty() && report_text.back() != '\n') md << "\n";
    md << "```\n";
    return md.str();
}

}  // namespace accuracy
