#include "experiments/engine_table.h"

#include <cmath>

#include "experiments/curve_align_rigid.h"
#include "platform/errors.h"
#include "platform/json_text.h"

namespace engine_table {

using curve_align::BarTimes;

namespace {

std::string parameter_text(const Parameter& p) {
    return std::string(p.name) + " = " + platform::float_repr(p.value) + " (" +
           platform::float_repr(p.min) + " … " + platform::float_repr(p.max) +
           "): " + std::string(p.meaning);
}

}  // namespace

BarTimes fit_dp(const DrumFitInput& input) {
    return input.x_dp;
}

BarTimes fit_smooth(const DrumFitInput& input) {
    const curve_align::Song& song = input.song;
    return curve_align::fit_tempo_curve(
        song.data, song.detected, song.tempo,
        {.lam = SMOOTH_PARAMETERS[0].value, .user_anchors = input.anchors});
}

BarTimes fit_hybrid(const DrumFitInput& input) {
    const curve_align::Song& song = input.song;
    return curve_align::fit_tempo_curve(song.data, song.detected, song.tempo,
                                        {.lam = HYBRID_PARAMETERS[0].value,
                                         .dp_x = input.x_dp,
                                         .dp_pull = HYBRID_PARAMETERS[1].value,
                                         .user_anchors = input.anchors});
}

BarTimes fit_rigid(const DrumFitInput& input) {
    const curve_align::Song& song = input.song;
    return curve_align::fit_rigid_curve(song.data, song.detected, song.tempo, input.anchors);
}

const Engine* find_engine(std::string_view name) {
    for (const Engine& engine : ENGINES) {
        if (engine.name == name) return &engine;
    }
    return nullptr;
}

const Engine& engine_of(Mode mode) {
    for (const Engine& engine : ENGINES) {
        if (engine.mode == mode) return engine;
    }
    throw std::logic_error("a mode without a row in the engine table");
}

std::vector<std::string> mode_names(Family family) {
    std::vector<std::string> names;
    for (const Engine& engine : ENGINES) {
        if (engine.family == family) names.emplace_back(engine.name);
    }
    return names;
}

BarTimes fit_drum_mode(const Engine& engine, const curve_align::Song& shifted, const BarTimes& x_dp,
                       const std::vector<curve_align::Anchor>& anchors) {
    if (engine.family != Family::drum || engine.fit_drum == nullptr) {
        throw platform::ValueError("mode '" + std::string(engine.name) +
                                   "' does not align from drum onsets");
    }
    return engine.fit_drum({shifted, x_dp, anchors});
}

std::string engines_markdown() {
    std::string out =
        "# Alignment modes\n\n"
        "Generated from the engine table (`experiments/engine_table.h`); a test keeps this file\n"
        "equal to it.\n\n"
        "| Mode | Evidence | Anchors | Features key | Parameters | What it does |\n"
        "|---|---|---|---|---|---|\n";
    for (const Engine& engine : ENGINES) {
        std::string parameters;
        for (const Parameter& p : engine.parameters)
            parameters += (parameters.empty() ? "" : "; ") + parameter_text(p);
        out += "| \"" + std::string(engine.name) + "\" | " +
               (engine.family == Family::drum ? "drum stems" : "full mix") + " | " +
               (engine.takes_anchors ? "yes" : "no") + " | " +
               (engine.features_key.empty() ? "-" : std::string(engine.features_key)) + " | " +
               (parameters.empty() ? "-" : parameters) + " | " + std::string(engine.summary) +
               " |\n";
    }
    return out;
}

}  // namespace engine_table
