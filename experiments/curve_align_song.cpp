// Song loading, onset offset and DP baseline.
#include "experiments/curve_align_song.h"

#include <algorithm>
#include <future>

#include "experiments/align_test_dp.h"
#include "experiments/align_test_onsets.h"
#include "platform/errors.h"

namespace curve_align {

namespace fs = std::filesystem;

namespace {

// True when any fragment occurs somewhere in text as a plain substring; with an empty span of
// fragments it is false, so nothing is excluded.
bool contains_any(const std::string& text, std::span<const std::string_view> fragments) {
    return std::any_of(fragments.begin(), fragments.end(),
                       [&](std::string_view f) { return text.find(f) != std::string::npos; });
}

// Deduplicated onsets of one component stem, or none when the file does not exist.
using Detector = align_test::OnsetDetection (*)(const fs::path&);

// A missing stem yields no value rather than an empty list, so load_song can leave that class out
// of `detected` altogether. It runs on a worker thread started by load_song.
std::optional<std::vector<double>> component_onsets(const fs::path& stem, Detector detect) {
    if (!fs::exists(stem)) return std::nullopt;
    return align_test::dedup_onsets(detect(stem).onsets_s);
}

// These two wrappers give each detector the plain Detector pointer type, so component_onsets can
// take either one through std::async.
align_test::OnsetDetection detect_snare(const fs::path& p) {
    return align_test::detect_snare_onsets(p);
}
align_test::OnsetDetection detect_hihat(const fs::path& p) {
    return align_test::detect_hihat_onsets(p);
}

}  // namespace

std::optional<fs::path> find_one(const fs::path& base, std::string_view pattern,
                                 std::string_view label,
                                 std::span<const std::string_view> exclude_substrs, bool required) {
    std::optional<fs::path> found;
    // An excluded path returns true and the search moves on. The first kept path is stored, and
    // returning false ends the search there.
    platform::search_each(base, pattern, platform::EntryKind::Files, [&](const fs::path& p) {
        if (contains_any(p.string(), exclude_substrs)) return true;
        found = p;
        return false;
    });
    // When `required` is false, no match comes back as an empty optional and nothing is thrown.
    if (!found && required) {
        throw platform::NotFoundError("no " + std::string(label) + " matching " + base.string() +
                                      "/" + std::string(pattern));
    }
    return found;
}

SongPtr load_song(const fs::path& song_dir, RefMidi ref_midi) {
    auto song = std::make_shared<Song>();
    // Dereferencing is sound here because `required` defaults to true, so a missing file has
    // already thrown.
    song->gp = *find_one(song_dir, platform::SCORE_PATTERN, "gp");
    song->drums = *find_one(song_dir, platform::DRUMS_STEM_PATTERN, "drums.wav");
    if (ref_midi == RefMidi::Search) {
        song->ref_midi = find_one(song_dir, platform::REFERENCE_MIDI_PATTERN, "reference midi",
                                  GENERATED_MIDI_MARKERS, false);
    }
    // The component stems are looked for beside the drum stem, not in the song folder itself.
    const fs::path components = song->drums.parent_path() / "drum_components";

    // The component detections are independent of each other and of the score: run the snare
    // and cymbals stems on their own threads while this one reads the score and the kicks.
    auto snare =
        std::async(std::launch::async, component_onsets, components / "snare.wav", &detect_snare);
    auto hihat =
        std::async(std::launch::async, component_onsets, components / "cymbals.wav", &detect_hihat);

    // The score reading and tempo calibration run on this thread while the two detections run.
    song->data = align_test::extract_song_data(song->gp);
    song->section_starts = align_test::extract_section_starts(song->gp);
    // The kick onsets come from kick.wav when it exists, and otherwise from the whole drum stem.
    const fs::path kick_stem =
        fs::exists(components / "kick.wav") ? components / "kick.wav" : song->drums;
    song->kick_onsets = align_test::detect_kick_onsets(kick_stem).onsets_s;
    // The calibrated tempo is copied into data.original_tempo, so the two fields always agree.
    song->tempo = align_test::calibrate_original_tempo(song->data, song->kick_onsets);
    song->data.original_tempo = song->tempo;

    song->detected["kick"] = song->kick_onsets;
    // get() waits for each worker and rethrows any detection error here. If an earlier step throws
    // instead, the std::async futures still block in their destructors until their threads finish.
    if (auto onsets = snare.get()) song->detected["snare"] = std::move(*onsets);
    if (auto onsets = hihat.get()) song->detected["hihat"] = std::move(*onsets);
    song->name = song_dir.filename().string();
    // For a folder path ending in a separator, such as "songs/abc/", filename() is empty. The
    // parent path "songs/abc" then gives "abc".
    if (song->name.empty()) song->name = song_dir.parent_path().filename().string();
    return song;
}

SongPtr shift_onsets(const SongPtr& song, double offset_s) {
    // A zero offset hands back the same shared pointer, so no copy is made.
    if (offset_s == 0.0) return song;
    // Both kick_onsets and every detected list, detected["kick"] included, are shifted. This keeps
    // the two kick lists equal in the copy.
    auto shifted = std::make_shared<Song>(*song);
    for (double& t : shifted->kick_onsets)
        t += offset_s;
    for (auto& [name, onsets] : shifted->detected) {
        for (double& t : onsets)
            t += offset_s;
    }
    return shifted;
}

DpBaseline run_dp_baseline_with_confidence(const Song& song) {
    // At least two bars are needed because the final extrapolation reads the last two bar times.
    if (song.data.n_bars < 2) {
        throw platform::ValueError("the DP baseline needs at least 2 bars; the score of " +
                                   song.name + " has " + std::to_string(song.data.n_bars));
    }
    align_test::DpOptions options;
    if (auto it = song.detected.find("snare"); it != song.detected.end()) {
        options.extra_onsets["snare"] = it->second;
    }
    if (auto it = song.detected.find("hihat"); it != song.detected.end()) {
        options.activity_onsets["hihat"] = it->second;
    }
    align_test::DpResult dp = align_test::global_dp_align_by_section(song.data, song.kick_onsets,
                                                                     song.section_starts, options);
    // The aligner's confirmed bar times become bar_times. Its confidence is moved over unchanged.
    DpBaseline out{std::move(dp.confirmed), std::move(dp.confidence)};
    BarTimes& times = out.bar_times;
    // The added end repeats the last interval. For example, times ending 10.0, 12.0 get 14.0
    // appended.
    const double last = times[times.size() - 1];
    const double previous = times[times.size() - 2];
    times.push_back(last + (last - previous));
    return out;
}

// It runs the full aligner and drops the confidence.
BarTimes run_dp_baseline(const Song& song) {
    return run_dp_baseline_with_confidence(song).bar_times;
}

}  // namespace curve_align
