// The anchor-bounded warp over a blend of chroma and activity costs, and the segmentation it
// shares with the plain chroma engine: the user's anchors (with bar 0 at 0 s and the end of the
// last bar at the end of the recording where not anchored) split the song into segments, each
// warped on its own, so that material repeated elsewhere cannot pull a passage away.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "experiments/dtw_align_result.h"
#include "experiments/prototype_chroma_activity_dtw.h"
#include "platform/distance.h"

namespace prototype_chroma_activity_dtw {

// Weight of the chroma cost; the activity cost gets 1 - alpha.
inline constexpr double ALPHA_DEFAULT = 0.5;
// The free start moves bar 0 only past a lead-in of at least this many nominal bar-0 lengths.
inline constexpr double FREE_START_MIN_BARS = 4.0;
// The rate the features are built at unless told otherwise: hop_length / sr seconds per frame.
inline constexpr int DEFAULT_SR = 22050;
inline constexpr int DEFAULT_HOP_LENGTH = 1024;

struct BlendOptions {
    double alpha = ALPHA_DEFAULT;
    int sr = DEFAULT_SR;
    int hop_length = DEFAULT_HOP_LENGTH;
    bool free_start = false;  // bar 0 may start after an unnotated lead-in
};

// Throws platform::ValueError for an anchor whose bar lies outside 0 … n_bars or whose seconds
// are negative or not finite.
void check_fullmix_anchors(const std::vector<curve_align::Anchor>& anchors, int n_bars);

// A segment's cost matrix, expected frames [e0, e1) by real frames [r0, r1), given row by row:
// fills out[j - j_lo] for real frames r0 + j_lo … r0 + j_hi - 1 of expected frame e0 + i.
class SegmentCost {
  public:
    virtual ~SegmentCost() = default;
    virtual void row(std::size_t i, std::size_t j_lo, std::size_t j_hi, double* out) const = 0;
};

// Makes the cost of one segment from its frame windows.
using SegmentCostMaker = std::function<std::unique_ptr<SegmentCost>(
    std::size_t e0, std::size_t e1, std::size_t r0, std::size_t r1)>;

// The anchor-bounded alignment over any segment cost: boundary points, per-segment frame
// windows, linear placement of a segment with fewer than two frames on either side, a warp with
// the standard step set per segment, bars mapped through the path, then made strictly increasing
// (at least 1 ms apart). With free_start, bar 0 may start at the lead-in frame of the first
// segment. Anchors checked by check_fullmix_anchors.
curve_align::BarTimes align_segments(const align_test::SongData& data,
                                     const curve_align::BarTimes& nominal_bar_times,
                                     std::size_t expected_frames, std::size_t real_frames,
                                     const SegmentCostMaker& cost,
                                     const std::vector<curve_align::Anchor>& user_anchors,
                                     double hop_s, bool free_start);

// Chroma distance over its own largest value (1 when that is 0), blended with the activity
// distance over its own largest value: alpha * chroma + (1 - alpha) * activity, in 0 … 1.
std::vector<double> _blended_cost(const platform::dsp::FeatureMatrix& expected_chroma,
                                  const platform::dsp::FeatureMatrix& real_chroma,
                                  const platform::dsp::FeatureMatrix& expected_activity,
                                  const platform::dsp::FeatureMatrix& real_activity, double alpha);

// The real frame where bar 0's music begins: the first column of the lead-in warp over the
// segment cost (rows x cols, row-major); 0 when no such warp reaches the end cell.
std::size_t _lead_in_frames(std::span<const double> cost, std::size_t rows, std::size_t cols);

// The blended warp on the six features (expected frames N for both expected matrices, M for both
// real ones). Both bar-time arrays of the result are the same; no drum onsets are used.
dtw_align::EngineResult align_from_features(
    const align_test::SongData& data, const curve_align::BarTimes& nominal_bar_times,
    const platform::dsp::FeatureMatrix& expected_chroma,
    const platform::dsp::FeatureMatrix& real_chroma,
    const platform::dsp::FeatureMatrix& expected_activity,
    const platform::dsp::FeatureMatrix& real_activity,
    const std::vector<curve_align::Anchor>& user_anchors = {}, const BlendOptions& options = {});

dtw_align::EngineResult align_from_features(
    const BlendFeatures& features, const std::vector<curve_align::Anchor>& user_anchors = {},
    const BlendOptions& options = {});

// build_features of the song folder, then align_from_features.
dtw_align::EngineResult align_chroma_activity(
    const std::filesystem::path& song_dir,
    const std::vector<curve_align::Anchor>& user_anchors = {}, const BlendOptions& options = {});

}  // namespace prototype_chroma_activity_dtw
