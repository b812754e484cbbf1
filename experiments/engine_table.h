// The alignment modes and their engines, in one table.
//
// Everything that names a mode reads this table: the backend's fit step and its request checks,
// the training rows, the accuracy tool, the "/modes" route and docs/engines.md. A mode is one row:
// its name, its engine, whether the user's anchors reach it, the key under which its
// anchor-free features are cached, and its parameters as data. Adding a mode is one row here
// plus its engine.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_fit.h"
#include "experiments/curve_align_song.h"

namespace engine_table {

enum class Mode { dp, smooth, hybrid, rigid };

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

struct Engine {
    Mode mode;
    std::string_view name;
    Family family;
    bool takes_anchors;
    std::string_view features_key;  // cache key of anchor-free features; empty: none
    std::span<const Parameter> parameters;
    DrumEngine fit_drum;  // the drum family's engine
    std::string_view summary;
};

// The drum engines.
curve_align::BarTimes fit_dp(const DrumFitInput& input);      // the DP baseline, anchors unread
curve_align::BarTimes fit_smooth(const DrumFitInput& input);  // tempo curve alone
curve_align::BarTimes fit_hybrid(const DrumFitInput& input);  // tempo curve tethered to the DP
curve_align::BarTimes fit_rigid(const DrumFitInput& input);   // one tempo between anchors

inline constexpr std::array<Parameter, 1> SMOOTH_PARAMETERS{{
    {"lam", "", curve_align::LAMBDA, 0.0, 1e6, "weight of bar-to-bar tempo change"},
}};
inline constexpr std::array<Parameter, 2> HYBRID_PARAMETERS{{
    {"lam", "", curve_align::LAMBDA, 0.0, 1e6, "weight of bar-to-bar tempo change"},
    {"dp_pull", "", curve_align::DP_PULL_DEFAULT, 0.0, 1e3, "strength of the tether to the DP"},
}};

// Every mode, in the order the accuracy report lists them.
inline constexpr std::array<Engine, 4> ENGINES{{
    {Mode::dp,
     "dp",
     Family::drum,
     false,
     "",
     {},
     fit_dp,
     "per-bar dynamic programming over kick onsets, section by section"},
    {Mode::smooth, "smooth", Family::drum, true, "", SMOOTH_PARAMETERS, fit_smooth,
     "smooth tempo curve through every notated drum hit"},
    {Mode::hybrid, "hybrid", Family::drum, true, "", HYBRID_PARAMETERS, fit_hybrid,
     "smooth tempo curve started from and tethered to the DP"},
    {Mode::rigid,
     "rigid",
     Family::drum,
     true,
     "",
     {},
     fit_rigid,
     "one tempo between consecutive anchors"},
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
