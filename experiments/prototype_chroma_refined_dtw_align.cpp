/*
 * Aligns bars with the blended chroma and activity warp, sharpens them against drum onsets, then
 * heals tempo glitches. align_from_features first runs the blended warp with free_start off to get
 * the rough stage-1 times. It then pins the user's anchored bars and refines the rough times
 * against the kick, snare and hi-hat onsets. Next, _detect_glitch_anchors turns each bar into a
 * tempo and flags short runs of outliers, and heal_run lays those runs out again at nominal
 * spacing. The corrections overwrite the stage-1 times and refinement runs again, for up to
 * GLITCH_HEAL_MAX_ITERS passes or until no correction is found.
 */
#include "experiments/prototype_chroma_refined_dtw_align.h"

#include <algorithm>
#include <cstdlib>

#include "experiments/prototype_fullmix_dtw_refine.h"
#include "platform/numeric.h"

namespace prototype_chroma_refined_dtw {

using curve_align::Anchor;
using curve_align::BarTimes;
using platform::dsp::FeatureMatrix;

namespace {

// lower_bound finds the first bar at or above b - radius, and the set is ordered, so that bar is
// the only one that needs checking against b + radius. Example: bars {10}, b = 8, radius 3 gives
// 10 <= 11, so the result is true.
bool any_within(const std::set<int>& bars, int b, int radius) {
    const auto it = bars.lower_bound(b - radius);
    return it != bars.end() && *it <= b + radius;
}

// The neighbourhood is up to GLITCH_WINDOW bars on each side, excluding b itself, so it is shorter
// at the song's edges. A song with a single bar has no neighbours and is never flagged.
bool flagged(const std::vector<double>& tempo, int b, const std::set<int>& pinned,
             const std::set<int>& section_starts) {
    const int n = int(tempo.size());
    std::vector<double> around;
    for (int k = std::max(0, b - GLITCH_WINDOW); k <= std::min(n - 1, b + GLITCH_WINDOW); ++k) {
        if (k != b) around.push_back(tempo[std::size_t(k)]);
    }
    if (around.empty()) return false;
    const double med = platform::dsp::median(around);
    // Written as !(med > 0.0) so that a NaN median also returns false rather than producing a
    // ratio.
    if (!(med > 0.0)) return false;
    const double ratio = tempo[std::size_t(b)] / med;
    double factor = GLITCH_BPM_RATIO;
    // Taking the min keeps the stricter factor. Example: neighbours at a median of 100 bpm and the
    // bar at 120 gives a ratio of 1.2. That passes the plain 1.4 test but is flagged within 3 bars
    // of a section start (1.15) and within 2 bars of an anchor (1.3).
    if (any_within(section_starts, b, SECTION_GLITCH_RADIUS))
        factor = std::min(factor, SECTION_GLITCH_BPM_RATIO);
    if (any_within(pinned, b, ANCHOR_GLITCH_RADIUS))
        factor = std::min(factor, ANCHOR_GLITCH_BPM_RATIO);
    return ratio > factor || ratio < 1.0 / factor;
}

// Lays bars start … after out again from the bar before the run.
void heal_run(const BarTimes& x, const std::set<int>& pinned, const BarTimes& nominal, int start,
              int after, std::map<int, double>& corrections) {
    // upper_bound(after) gives the first pinned bar strictly after the run's following bar, which
    // is the target the layout is stretched to reach.
    const auto next_anchor = pinned.upper_bound(after);
    int ref = start - 1;
    double ref_t = 0.0, scale = 1.0;
    auto set_reference = [&](int bar) {
        ref = bar;
        ref_t = x[std::size_t(bar)];
        scale = 1.0;
        if (next_anchor == pinned.end()) return;
        // The scale makes the nominal layout land on the anchor's current time. Example: reference
        // at 20 s, anchor at 32 s and a nominal span of 10 s give a scale of 1.2. With no later
        // anchor, the scale stays 1.
        const double span = nominal[std::size_t(*next_anchor)] - nominal[std::size_t(bar)];
        if (span > 0.0) scale = (x[std::size_t(*next_anchor)] - ref_t) / span;
    };
    set_reference(ref);
    for (int bb = start; bb <= after; ++bb) {
        if (pinned.contains(bb)) {
            set_reference(bb);
            continue;
        }
        // The loop also rewrites bar `after`, the unflagged bar following the run, unless it is
        // pinned. Pinned bars inside the range are never rewritten and instead become the new
        // reference.
        corrections[bb] = ref_t + scale * (nominal[std::size_t(bb)] - nominal[std::size_t(ref)]);
    }
}

}  // namespace

std::map<int, double> _detect_glitch_anchors(const BarTimes& x, const std::vector<double>& beats,
                                             const std::set<int>& exclude_bars,
                                             const std::set<int>& section_starts,
                                             const BarTimes& nominal) {
    const int n = int(beats.size());
    std::vector<double> tempo(beats.size());
    // The tempo of bar b is its beats over its duration. Example: 4 beats across 2 s gives 120
    // bpm. x needs at least beats.size() + 1 entries.
    for (std::size_t b = 0; b < beats.size(); ++b)
        tempo[b] = beats[b] * 60.0 / (x[b + 1] - x[b]);
    std::vector<bool> flag(beats.size());
    for (int b = 0; b < n; ++b)
        flag[std::size_t(b)] = flagged(tempo, b, exclude_bars, section_starts);

    std::map<int, double> corrections;
    for (int b = 0; b < n;) {
        if (!flag[std::size_t(b)]) {
            ++b;
            continue;
        }
        const int start = b;
        while (b < n && flag[std::size_t(b)])
            ++b;
        const int end = b - 1;
        const int before = start - 1, after = end + 1;
        // Runs longer than GLITCH_MAX_RUN are left alone, as are runs touching the first or last
        // bar, because a bar before and a real bar after are needed.
        if (end - start + 1 <= GLITCH_MAX_RUN && before >= 0 && after <= n - 1)
            heal_run(x, exclude_bars, nominal, start, after, corrections);
    }
    return corrections;
}

dtw_align::EngineResult align_from_features(
    const align_test::SongData& data, const BarTimes& nominal_bar_times,
    const FeatureMatrix& expected_chroma, const FeatureMatrix& real_chroma,
    const FeatureMatrix& expected_activity, const FeatureMatrix& real_activity,
    const std::vector<double>& kick, const std::vector<double>& snare,
    const std::vector<double>& hihat, const std::set<int>& section_starts,
    const std::vector<Anchor>& user_anchors, const RefineOptions& options) {
    // free_start is forced off here, so bar 0 stays bound as the blend's segmentation sets it.
    BarTimes x_rough = prototype_chroma_activity_dtw::align_from_features(
                           data, nominal_bar_times, expected_chroma, real_chroma, expected_activity,
                           real_activity, user_anchors,
                           {.alpha = options.alpha,
                            .sr = options.sr,
                            .hop_length = options.hop_length,
                            .free_start = false})
                           .x_refined;
    // Only bar numbers are kept; duplicate anchors on the same bar collapse into one entry.
    std::set<int> pinned;
    for (const auto& [bar, time_s] : user_anchors)
        pinned.insert(bar);
    // The lambda captures x_rough by reference, so each call refines whatever the healing has
    // written into it so far.
    auto refine = [&] {
        return prototype_fullmix_dtw::refine_with_drums(data, x_rough, kick, snare, hihat, pinned);
    };
    BarTimes x_refined = refine();
    if (options.auto_heal) {
        const std::vector<double> beats = curve_align::bar_beats(data);
        for (int pass = 0; pass < GLITCH_HEAL_MAX_ITERS; ++pass) {
            const std::map<int, double> corrections =
                _detect_glitch_anchors(x_refined, beats, pinned, section_starts, nominal_bar_times);
            if (corrections.empty()) break;
            // Corrections go into the stage-1 times rather than the refined ones, so the drum
            // refinement starts from the healed layout instead of being overridden afterwards.
            for (const auto& [bar, time_s] : corrections)
                x_rough[std::size_t(bar)] = time_s;
            x_refined = refine();
        }
    }
    // The healed stage-1 times are returned as x_rough, next to the final refined times.
    return {data, x_rough, x_refined, dtw_align::drum_onsets(kick, snare, hihat)};
}

dtw_align::EngineResult align_from_features(const RefineFeatures& f,
                                            const std::vector<Anchor>& user_anchors,
                                            const RefineOptions& options) {
    return align_from_features(f.data, f.nominal_bar_times, f.expected_chroma, f.real_chroma,
                               f.expected_activity, f.real_activity, f.kick_onsets, f.snare_onsets,
                               f.hihat_onsets, f.section_starts, user_anchors, options);
}

dtw_align::EngineResult align_chroma_refined(const std::filesystem::path& song_dir,
                                             const std::vector<Anchor>& user_anchors,
                                             const RefineOptions& options) {
    return align_from_features(build_features(song_dir, options.sr, options.hop_length),
                               user_anchors, options);
}

}  // namespace prototype_chroma_refined_dtw
