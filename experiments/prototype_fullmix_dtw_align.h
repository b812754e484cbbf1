// The whole-song full-mix engines' common frame and the chroma one among them: the score's
// features against the full mix's, warped in one pass with the restricted step set, then
// sharpened against the drum stem's onsets. These modes need the drum stem and take no anchors.
#pragma once

#include <filesystem>
#include <functional>

#include "experiments/dtw_align.h"
#include "experiments/dtw_align_result.h"

namespace prototype_fullmix_dtw {

// The song's files: score, full mix and drum stem are required (platform::NotFoundError naming the
// pattern otherwise), the kick source is the kick component or else the drum stem.
struct WholeSongFiles {
    std::filesystem::path score, full_mix, drum_stem, kick_source;
};
WholeSongFiles find_whole_song_files(const std::filesystem::path& song_dir);

// Stage 1 of a whole-song mode: the rough bar times from the score and the files.
using WholeSongStage1 = std::function<curve_align::BarTimes(
    const WholeSongFiles& files, const align_test::SongData& data,
    const curve_align::BarTimes& nominal_bar_times)>;

// The frame: files, score, nominal timeline, stage 1, the sorted drum onsets (snare and hi-hat
// empty without their components) and the drum refinement without pinned bars.
dtw_align::EngineResult align_whole_song(const std::filesystem::path& song_dir,
                                         const WholeSongStage1& stage1);

// Bar times through the restricted-step warp of expected (rows) against real (columns) frames
// hop seconds apart.
curve_align::BarTimes warp_bar_times(const platform::dsp::FeatureMatrix& expected,
                                     const platform::dsp::FeatureMatrix& real,
                                     const curve_align::BarTimes& nominal_bar_times, double hop);

// Hand-built score chroma against the mix's chroma, 0.05 s frames.
dtw_align::EngineResult align_fullmix(const std::filesystem::path& song_dir);

}  // namespace prototype_fullmix_dtw
