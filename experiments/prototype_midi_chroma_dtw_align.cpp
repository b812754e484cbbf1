/*
 * Aligns a song's bars by warping the score's rendered chroma against the mix's chroma. The work
 * is done segment by segment between the user's anchors by the shared align_segments driver. The
 * cost it is given is the Euclidean distance between chroma frames. ChromaSegmentCost turns
 * segment-local row and column indices into whole-matrix frames with the segment's start offsets.
 * align_midi_chroma builds the features from the song folder, while the feature-level overloads
 * let one prebuilt bundle serve several anchor sets.
 */
#include "experiments/prototype_midi_chroma_dtw_align.h"

#include <memory>
#include <string>

#include "experiments/prototype_chroma_activity_dtw_align.h"
#include "platform/errors.h"

namespace prototype_midi_chroma_dtw {

using curve_align::Anchor;
using curve_align::BarTimes;
using platform::dsp::FeatureMatrix;

namespace {

// The plain Euclidean distance between the segment's frames.
class ChromaSegmentCost final : public prototype_chroma_activity_dtw::SegmentCost {
  public:
    // e0 and r0 are the segment's first frames in the expected and real matrices.
    ChromaSegmentCost(const FeatureMatrix& expected, const FeatureMatrix& real, std::size_t e0,
                      std::size_t r0)
        : distance_(expected, real, platform::dsp::Metric::euclidean), e0_(e0), r0_(r0) {}

    // Segment row i and columns j_lo…j_hi are shifted into whole-matrix frames before the distance
    // is asked.
    void row(std::size_t i, std::size_t j_lo, std::size_t j_hi, double* out) const override {
        distance_.row(e0_ + i, r0_ + j_lo, r0_ + j_hi, out);
    }

  private:
    platform::dsp::PairwiseDistance distance_;
    std::size_t e0_, r0_;
};

}  // namespace

dtw_align::EngineResult align_from_features(const align_test::SongData& data,
                                            const BarTimes& nominal_bar_times,
                                            const FeatureMatrix& expected_chroma,
                                            const FeatureMatrix& real_chroma,
                                            const std::vector<Anchor>& user_anchors,
                                            const ChromaOptions& options) {
    // The distance compares whole frame vectors, so both sides need the same number of channels.
    if (expected_chroma.channels != real_chroma.channels) {
        throw platform::ValueError("chroma features have " +
                                   std::to_string(expected_chroma.channels) + " and " +
                                   std::to_string(real_chroma.channels) + " channels");
    }
    if (options.sr <= 0 || options.hop_length <= 0) {
        throw platform::ValueError("sample rate and hop length must be positive");
    }
    // Example: 1024 / 22050 gives about 0.0464 s a frame. This is correct only when the features
    // were built with the same sr and hop_length as options.
    const double hop_s = double(options.hop_length) / double(options.sr);
    const prototype_chroma_activity_dtw::SegmentCostMaker make_cost =
        [&](std::size_t e0, std::size_t, std::size_t r0,
            std::size_t) -> std::unique_ptr<prototype_chroma_activity_dtw::SegmentCost> {
        return std::make_unique<ChromaSegmentCost>(expected_chroma, real_chroma, e0, r0);
    };
    BarTimes x = prototype_chroma_activity_dtw::align_segments(
        data, nominal_bar_times, expected_chroma.frames, real_chroma.frames, make_cost,
        user_anchors, hop_s, false);
    // With no second stage, the rough and refined bar times are the same and there are no drum
    // onsets.
    return {data, x, x, dtw_align::drum_onsets({}, {}, {})};
}

dtw_align::EngineResult align_from_features(const ChromaFeatures& f,
                                            const std::vector<Anchor>& user_anchors,
                                            const ChromaOptions& options) {
    return align_from_features(f.data, f.nominal_bar_times, f.expected_chroma, f.real_chroma,
                               user_anchors, options);
}

dtw_align::EngineResult align_midi_chroma(const std::filesystem::path& song_dir,
                                          const std::vector<Anchor>& user_anchors,
                                          const ChromaOptions& options) {
    return align_from_features(build_features(song_dir, options.sr, options.hop_length),
                               user_anchors, options);
}

}  // namespace prototype_midi_chroma_dtw
