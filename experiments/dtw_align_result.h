// What every full-mix engine answers: the score data it read, its rough (stage-1) bar times, its
// final bar times and the drum onsets it used. The backend keeps the final bar times.
#pragma once

#include "experiments/align_test.h"
#include "experiments/curve_align.h"

namespace dtw_align {

struct EngineResult {
    align_test::SongData data;
    curve_align::BarTimes x_rough;       // stage 1
    curve_align::BarTimes x_refined;     // the answer
    curve_align::DetectedOnsets onsets;  // "kick", "snare", "hihat" (empty where unused)
};

// An onset map with the three classes, each possibly empty.
inline curve_align::DetectedOnsets drum_onsets(std::vector<double> kick, std::vector<double> snare,
                                               std::vector<double> hihat) {
    return {{"kick", std::move(kick)}, {"snare", std::move(snare)}, {"hihat", std::move(hihat)}};
}

}  // namespace dtw_align
