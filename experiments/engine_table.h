// The alignment modes and their engines, in one table.
//
// Everything that names a mode reads this table: the backend's fit step and its request checks,
// the training rows, the accuracy tool, the "/modes" route and docs/engines.md. A mode is one row:
// its name, its engine, whether the user's anchors reach it, the key under which its
// anchor-free features are cached, and its parameters as data. Adding a mode is one row here
// plus its engine.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_fit.h"
#include "experiments/curve_align_song.h"
#include "experiments/dtw_align_result.h"
#include "experiments/prototype_chroma_activity_dtw.h"
#include "experiments/prototype_chroma_refined_dtw.h"
#include "experiments/prototype_midi_chroma_dtw.h"
#include "platform/log.h"

namespace engine_table {

enum class Mode {
    dp,
    smooth,
    hybrid,
    rigid,
    fullmix_chroma,
    fullmix_activity,
    fullmix_combined,
    midi_chroma,
    midi_chroma_activity,
    midi_chroma_refined,
    midi_chroma_viterbi,
};

// Which evidence a mode's engine reads: onsets of the separated drum stems, or features of the
// full, unseparated mix.
enum class Family { drum, fullmix };

// One tunable of an engine, with the value the mode uses.
struct Parameter {
    std::string_view name;
    std::string_view unit;
    double value;
    double min;
    double max;
    std::string_view meaning;
};

// What a drum engine fits: a song whose onsets are already shifted by the request's offset, the
// DP baseline at that offset, and the user's anchors (never shifted).
struct DrumFitInput {
    const curve_align::Song& song;
    const curve_align::BarTimes& x_dp;
    const std::vector<curve_align::Anchor>& anchors;
};

using DrumEngine = curve_align::BarTimes (*)(const DrumFitInput&);

// The anchor-free features of a full-mix mode, built once per song and features key and then
// only read (several fits may read one at once).
using FullmixFeatures = std::variant<prototype_midi_chroma_dtw::ChromaFeatures,
                                     prototype_chroma_activity_dtw::BlendFeatures,
                                     prototype_chroma_refined_dtw::RefineFeatures>;
using FullmixFeaturesPtr = std::shared_ptr<const FullmixFeatures>;

// A full-mix engine: either a whole-song function of the song folder (modes without anchors), or
// a feature builder and a fit from those features with the user's anchors. The engines never see
// the onset offset; it moves their answer as a whole.
struct FullmixEngine {
    dtw_align::EngineResult (*align_song)(const std::filesystem::path& song_dir) = nullptr;
    FullmixFeatures (*build_features)(const std::filesystem::path& song_dir) = nullptr;
    dtw_align::EngineResult (*align_from_features)(const FullmixFeatures& features,
                                                   const std::vector<curve_align::Anchor>& anchors,
                                                   const platform::LogLine& log) = nullptr;
};

struct Engine {
    Mode mode;
    std::string_view name;
    Family family;
    bool takes_anchors;
    std::string_view features_key;  // cache key of anchor-free features; empty: none
    std::span<const Parameter> parameters;
    DrumEngine fit_drum;  // the drum family's engine
    std::string_view summary;
    FullmixEngine fullmix;  // the full-mix family's engine
};

// The drum engines.
curve_align::BarTimes fit_dp(const DrumFitInput& input);      // the DP baseline, anchors unread
curve_align::BarTimes fit_smooth(const DrumFitInput& input);  // tempo curve alone
curve_align::BarTimes fit_hybrid(const DrumFitInput& input);  // tempo curve tethered to the DP
curve_align::BarTimes fit_rigid(const DrumFitInput& input);   // one tempo between anchors

inline constexpr std::array<Parameter, 1> SMOOTH_PARAMETERS{{
    {"lam", "", curve_align::LAMBDA, 0.0, 1e6, "weight of bar-to-bar tempo change"},
}};
// The full-mix engines.
dtw_align::EngineResult align_fullmix_chroma(const std::filesystem::path& song_dir);
dtw_align::EngineResult align_fullmix_activity(const std::filesystem::path& song_dir);
dtw_align::EngineResult align_fullmix_combined(const std::filesystem::path& song_dir);
FullmixFeatures build_chroma_features(const std::filesystem::path& song_dir);
FullmixFeatures build_blend_features(const std::filesystem::path& song_dir);
// RefineFeatures; a song without the kick component and the drum stem gets the blend features
// with no onsets, so that the drum refinement and the Viterbi's pattern cost do without.
FullmixFeatures build_refine_features(const std::filesystem::path& song_dir);
dtw_align::EngineResult fit_midi_chroma(const FullmixFeatures& features,
                                        const std::vector<curve_align::Anchor>& anchors,
                                        const platform::LogLine& log);
dtw_align::EngineResult fit_midi_chroma_activity(const FullmixFeatures& features,
                                                 const std::vector<curve_align::Anchor>& anchors,
                                                 const platform::LogLine& log);
dtw_align::EngineResult fit_midi_chroma_refined(const FullmixFeatures& features,
                                                const std::vector<curve_align::Anchor>& anchors,
                                                const platform::LogLine& log);
dtw_align::EngineResult fit_midi_chroma_viterbi(const FullmixFeatures& features,
                                                const std::vector<curve_align::Anchor>& anchors,
                                                const platform::LogLine& log);

inline constexpr std::array<Parameter, 2> HYBRID_PARAMETERS{{
    {"lam", "", curve_align::LAMBDA, 0.0, 1e6, "weight of bar-to-bar tempo change"},
    {"dp_pull", "", curve_align::DP_PULL_DEFAULT, 0.0, 1e3, "strength of the tether to the DP"},
}};

inline constexpr std::array<Parameter, 1> WHOLE_CHROMA_PARAMETERS{{
    {"hop", "s", 0.05, 0.005, 1.0, "frame hop of both chroma analyses"},
}};
inline constexpr std::array<Parameter, 1> WHOLE_ACTIVITY_PARAMETERS{{
    {"hop", "s", 0.02, 0.005, 1.0, "frame hop of both activity analyses"},
}};
inline constexpr std::array<Parameter, 2> WHOLE_COMBINED_PARAMETERS{{
    {"hop", "s", 0.03, 0.005, 1.0, "frame hop of the stacked features"},
    {"activity_weight", "", 1.0, 0.0, 100.0, "factor on the activity row"},
}};
inline constexpr std::array<Parameter, 1> BLEND_PARAMETERS{{
    {"alpha", "", 0.5, 0.0, 1.0, "weight of the chroma cost (activity gets 1 - alpha)"},
}};

// Every mode, in the order the accuracy report lists them.
inline constexpr std::array<Engine, 11> ENGINES{{
    {Mode::dp,
     "dp",
     Family::drum,
     false,
     "",
     {},
     fit_dp,
     "per-bar dynamic programming over kick onsets, section by section",
     {}},
    {Mode::smooth,
     "smooth",
     Family::drum,
     true,
     "",
     SMOOTH_PARAMETERS,
     fit_smooth,
     "smooth tempo curve through every notated drum hit",
     {}},
    {Mode::hybrid,
     "hybrid",
     Family::drum,
     true,
     "",
     HYBRID_PARAMETERS,
     fit_hybrid,
     "smooth tempo curve started from and tethered to the DP",
     {}},
    {Mode::rigid,
     "rigid",
     Family::drum,
     true,
     "",
     {},
     fit_rigid,
     "one tempo between consecutive anchors",
     {}},
    {Mode::fullmix_chroma,
     "fullmix_chroma",
     Family::fullmix,
     false,
     "",
     WHOLE_CHROMA_PARAMETERS,
     nullptr,
     "score chroma against the mix's chroma in one warp, then snapped to drum onsets",
     {align_fullmix_chroma, nullptr, nullptr}},
    {Mode::fullmix_activity,
     "fullmix_activity",
     Family::fullmix,
     false,
     "",
     WHOLE_ACTIVITY_PARAMETERS,
     nullptr,
     "score onset density against the mix's onset strength in one warp, then snapped to drum "
     "onsets",
     {align_fullmix_activity, nullptr, nullptr}},
    {Mode::fullmix_combined,
     "fullmix_combined",
     Family::fullmix,
     false,
     "",
     WHOLE_COMBINED_PARAMETERS,
     nullptr,
     "chroma and activity stacked in one warp, then snapped to drum onsets",
     {align_fullmix_combined, nullptr, nullptr}},
    {Mode::midi_chroma,
     "midi_chroma",
     Family::fullmix,
     true,
     "midi_chroma",
     {},
     nullptr,
     "rendered score chroma against the mix's chroma, warped between anchors",
     {nullptr, build_chroma_features, fit_midi_chroma}},
    {Mode::midi_chroma_activity,
     "midi_chroma_activity",
     Family::fullmix,
     true,
     "midi_chroma_activity",
     BLEND_PARAMETERS,
     nullptr,
     "blended chroma and activity cost, warped between anchors",
     {nullptr, build_blend_features, fit_midi_chroma_activity}},
    {Mode::midi_chroma_refined,
     "midi_chroma_refined",
     Family::fullmix,
     true,
     "midi_chroma_refined",
     BLEND_PARAMETERS,
     nullptr,
     "blended warp between anchors, snapped to drum onsets, glitches healed",
     {nullptr, build_refine_features, fit_midi_chroma_refined}},
    {Mode::midi_chroma_viterbi,
     "midi_chroma_viterbi",
     Family::fullmix,
     true,
     "midi_chroma_refined",
     BLEND_PARAMETERS,
     nullptr,
     "blended warp with a free start, then every bar boundary chosen jointly against drum "
     "patterns",
     {nullptr, build_refine_features, fit_midi_chroma_viterbi}},
}};

// The row of a mode name; none for a name no row has.
const Engine* find_engine(std::string_view name);

// The row of a mode.
const Engine& engine_of(Mode mode);

// The names of the modes of one family, in table order.
std::vector<std::string> mode_names(Family family);

// The mode's drum fit with the song shifted already. The engine must be of the drum family.
curve_align::BarTimes fit_drum_mode(const Engine& engine, const curve_align::Song& shifted,
                                    const curve_align::BarTimes& x_dp,
                                    const std::vector<curve_align::Anchor>& anchors);

// The table as Markdown (docs/engines.md is this text).
std::string engines_markdown();

}  // namespace engine_table
