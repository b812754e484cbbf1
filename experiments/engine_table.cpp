/*
 * Implements the functions that the rows of the engine table point at, and the lookups over that
 * table. Drum fits call curve_align's tempo-curve or rigid fit with values read from the rows'
 * parameter arrays. Full-mix functions either forward a song folder to a prototype engine or build
 * anchor-free features wrapped in the FullmixFeatures variant. Fits later unwrap from that variant
 * the alternative they expect and throw logic_error on a mismatch. Lookups and the Markdown
 * renderer scan ENGINES in table order, so the generated document follows the rows.
 */
#include "experiments/engine_table.h"

#include <cmath>

#include "experiments/curve_align_rigid.h"
#include "experiments/prototype_chroma_activity_dtw_align.h"
#include "experiments/prototype_chroma_refined_dtw_align.h"
#include "experiments/prototype_chroma_viterbi.h"
#include "experiments/prototype_combined_dtw_align.h"
#include "experiments/prototype_fullmix_dtw_align.h"
#include "experiments/prototype_midi_chroma_dtw_align.h"
#include "experiments/prototype_multifeature_dtw.h"
#include "platform/errors.h"
#include "platform/file_search.h"
#include "platform/json_text.h"

namespace engine_table {

using curve_align::BarTimes;

namespace {

// Renders one parameter as "name = value (min … max): meaning". The unit field is not printed.
std::string parameter_text(const Parameter& p) {
    return std::string(p.name) + " = " + platform::float_repr(p.value) + " (" +
           platform::float_repr(p.min) + " … " + platform::float_repr(p.max) +
           "): " + std::string(p.meaning);
}

}  // namespace

// The caller has already computed the DP baseline at the request's offset, so this returns it as
// is. Anchors are not read.
BarTimes fit_dp(const DrumFitInput& input) {
    return input.x_dp;
}

BarTimes fit_smooth(const DrumFitInput& input) {
    const curve_align::Song& song = input.song;
    // lam is read from SMOOTH_PARAMETERS[0], so the value the table reports and the value the fit
    // uses are the same constant.
    return curve_align::fit_tempo_curve(
        song.data, song.detected, song.tempo,
        {.lam = SMOOTH_PARAMETERS[0].value, .user_anchors = input.anchors});
}

BarTimes fit_hybrid(const DrumFitInput& input) {
    const curve_align::Song& song = input.song;
    // The indices must follow the order of HYBRID_PARAMETERS: [0] is lam and [1] is dp_pull. The
    // DP baseline is handed over as the curve's tether.
    return curve_align::fit_tempo_curve(song.data, song.detected, song.tempo,
                                        {.lam = HYBRID_PARAMETERS[0].value,
                                         .dp_x = input.x_dp,
                                         .dp_pull = HYBRID_PARAMETERS[1].value,
                                         .user_anchors = input.anchors});
}

BarTimes fit_rigid(const DrumFitInput& input) {
    const curve_align::Song& song = input.song;
    // Uses only the song and the anchors. x_dp is ignored.
    return curve_align::fit_rigid_curve(song.data, song.detected, song.tempo, input.anchors);
}

dtw_align::EngineResult align_fullmix_chroma(const std::filesystem::path& song_dir) {
    return prototype_fullmix_dtw::align_fullmix(song_dir);
}

dtw_align::EngineResult align_fullmix_activity(const std::filesystem::path& song_dir) {
    // WHOLE_ACTIVITY_PARAMETERS[0] is the hop, in seconds, that is passed to the combined engine.
    return prototype_combined_dtw::align_combined(song_dir, WHOLE_ACTIVITY_PARAMETERS[0].value);
}

dtw_align::EngineResult align_fullmix_combined(const std::filesystem::path& song_dir) {
    // Arguments are hop, then activity_weight, in the order of WHOLE_COMBINED_PARAMETERS.
    return prototype_multifeature_dtw::align_multifeature(
        song_dir, WHOLE_COMBINED_PARAMETERS[0].value, WHOLE_COMBINED_PARAMETERS[1].value);
}

FullmixFeatures build_chroma_features(const std::filesystem::path& song_dir) {
    return prototype_midi_chroma_dtw::build_features(song_dir);
}

FullmixFeatures build_blend_features(const std::filesystem::path& song_dir) {
    return prototype_chroma_activity_dtw::build_features(song_dir);
}

FullmixFeatures build_refine_features(const std::filesystem::path& song_dir) {
    // Onsets are taken to be available when either a kick component file or a drums stem matches
    // in the song folder.
    const bool has_kicks = platform::search_first(song_dir, platform::component_pattern("kick")) ||
                           platform::search_first(song_dir, platform::DRUMS_STEM_PATTERN);
    if (has_kicks) return prototype_chroma_refined_dtw::build_features(song_dir);
    // Without kick evidence, the blend features are built and moved field by field into a
    // RefineFeatures. Its remaining fields keep their default values, so both the refined and the
    // Viterbi fit can still read this alternative.
    prototype_chroma_activity_dtw::BlendFeatures blend =
        prototype_chroma_activity_dtw::build_features(song_dir);
    prototype_chroma_refined_dtw::RefineFeatures f;
    // The section starts come from the score that find_score locates in the same folder.
    f.section_starts =
        align_test::extract_section_starts(prototype_midi_chroma_dtw::find_score(song_dir));
    f.data = std::move(blend.data);
    f.nominal_bar_times = std::move(blend.nominal_bar_times);
    f.expected_chroma = std::move(blend.expected_chroma);
    f.real_chroma = std::move(blend.real_chroma);
    f.expected_activity = std::move(blend.expected_activity);
    f.real_activity = std::move(blend.real_activity);
    return f;
}

namespace {

// Returns a reference into the caller's variant, so the variant must outlive the result. For
// example, a BlendFeatures handed to "midi_chroma_viterbi" throws logic_error naming that mode.
template <typename Features>
const Features& features_as(const FullmixFeatures& features, std::string_view mode) {
    if (const Features* f = std::get_if<Features>(&features)) return *f;
    throw std::logic_error("features of another kind handed to mode " + std::string(mode));
}

}  // namespace

dtw_align::EngineResult fit_midi_chroma(const FullmixFeatures& features,
                                        const std::vector<curve_align::Anchor>& anchors,
                                        const platform::LogLine& /*log*/) {
    // The log is not used by this fit.
    return prototype_midi_chroma_dtw::align_from_features(
        features_as<prototype_midi_chroma_dtw::ChromaFeatures>(features, "midi_chroma"), anchors);
}

dtw_align::EngineResult fit_midi_chroma_activity(const FullmixFeatures& features,
                                                 const std::vector<curve_align::Anchor>& anchors,
                                                 const platform::LogLine& /*log*/) {
    return prototype_chroma_activity_dtw::align_from_features(
        features_as<prototype_chroma_activity_dtw::BlendFeatures>(features, "midi_chroma_activity"),
        anchors, {.alpha = BLEND_PARAMETERS[0].value});
}

dtw_align::EngineResult fit_midi_chroma_refined(const FullmixFeatures& features,
                                                const std::vector<curve_align::Anchor>& anchors,
                                                const platform::LogLine& /*log*/) {
    return prototype_chroma_refined_dtw::align_from_features(
        features_as<prototype_chroma_refined_dtw::RefineFeatures>(features, "midi_chroma_refined"),
        anchors, {.alpha = BLEND_PARAMETERS[0].value});
}

// This fit reads the same RefineFeatures as midi_chroma_refined, and both rows share the features
// key "midi_chroma_refined", so one cached build serves both. Only this fit receives the log.
dtw_align::EngineResult fit_midi_chroma_viterbi(const FullmixFeatures& features,
                                                const std::vector<curve_align::Anchor>& anchors,
                                                const platform::LogLine& log) {
    return prototype_chroma_viterbi::align_from_features(
        features_as<prototype_chroma_refined_dtw::RefineFeatures>(features, "midi_chroma_viterbi"),
        anchors, {.alpha = BLEND_PARAMETERS[0].value}, log);
}

const Engine* find_engine(std::string_view name) {
    // Linear scan; the first row whose name matches wins. A name that is not in the table gives
    // nullptr.
    for (const Engine& engine : ENGINES) {
        if (engine.name == name) return &engine;
    }
    return nullptr;
}

const Engine& engine_of(Mode mode) {
    // Every enumerator has a row, so the throw is reached only if a row is removed from ENGINES.
    for (const Engine& engine : ENGINES) {
        if (engine.mode == mode) return engine;
    }
    throw std::logic_error("a mode without a row in the engine table");
}

std::vector<std::string> mode_names(Family family) {
    std::vector<std::string> names;
    // Names keep table order, which is the order of the accuracy report.
    for (const Engine& engine : ENGINES) {
        if (engine.family == family) names.emplace_back(engine.name);
    }
    return names;
}

BarTimes fit_drum_mode(const Engine& engine, const curve_align::Song& shifted, const BarTimes& x_dp,
                       const std::vector<curve_align::Anchor>& anchors) {
    // Checks both the family and the pointer, because full-mix rows carry nullptr in fit_drum.
    if (engine.family != Family::drum || engine.fit_drum == nullptr) {
        throw platform::ValueError("mode '" + std::string(engine.name) +
                                   "' does not align from drum onsets");
    }
    return engine.fit_drum({shifted, x_dp, anchors});
}

std::string engines_markdown() {
    // The header is fixed text. The checked-in docs file must match this output byte for byte.
    std::string out =
        "# Alignment modes\n\n"
        "Generated from the engine table (`experiments/engine_table.h`); a test keeps this file\n"
        "equal to it.\n\n"
        "| Mode | Evidence | Anchors | Features key | Parameters | What it does |\n"
        "|---|---|---|---|---|---|\n";
    for (const Engine& engine : ENGINES) {
        std::string parameters;
        // Parameters are joined with "; ". A row with none shows "-".
        for (const Parameter& p : engine.parameters)
            parameters += (parameters.empty() ? "" : "; ") + parameter_text(p);
        // An empty features key is shown as "-".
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
