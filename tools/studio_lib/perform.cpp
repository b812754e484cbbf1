// Performance: the plan's bars laid onto the recording's timeline, and the ground-truth record.
//
// Timing model: a played bar lasts bar_duration(num, den, performed bpm); an event at grid step
// s of a bar with S steps sits at bar_start + s / S × bar_duration (linear within the bar), plus
// a normal jitter. Times are then rounded to the sample, and the sample is the truth.
#include <algorithm>
#include <cmath>

#include "tools/studio_lib/rng.h"
#include "tools/studio_lib/studio.h"

namespace studio {

namespace {

// A separate stream id keeps these draws apart from other streams made from the same song seed.
constexpr std::uint64_t STREAM_PERFORMANCE = 11;

// A bar holds num beats of 4/den quarters each. For example, 7/8 at 120 bpm lasts 7 × 0.5 × 0.5 =
// 1.75 s.
double bar_seconds(const PlanBar& b, double bpm) {
    return b.num * 60.0 / bpm * 4.0 / b.den;
}

std::int64_t to_sample(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * SAMPLE_RATE));
}

// The result is clamped to 1..127, so a humanised velocity is never 0.
int humanise_velocity(int v, double sigma, Rng& rng) {
    return std::clamp(static_cast<int>(std::lround(v + sigma * rng.normal())), 1, 127);
}

// Holds references to the performance being filled and to one shared Rng. Every value depends on
// the order of draws, so reordering any call changes everything placed after it.
struct Placer {
    Performance& perf;
    Rng& rng;
    double jitter_s;
    double velocity_sigma;

    // bar_index is -1 for intro bars and the played position otherwise.
    void bar(const PlanBar& b, double start, double dur, int bar_index) {
        const double steps = b.steps();
        for (const GridEvent& e : b.drums) {
            // step / steps is the fraction of the bar. For example, step 4 of 16 in a 2 s bar sits
            // 0.5 s after the bar start.
            double t0 = start + e.step / steps * dur;
            // Each key of a grid event draws its own timing jitter and then its own velocity, in
            // that order.
            for (std::size_t k = 0; k < e.keys.size(); ++k) {
                Hit h;
                // A hit jittered before the start of the recording sounds at its first sample.
                h.sample = std::max<std::int64_t>(0, to_sample(t0 + jitter_s * rng.normal()));
                h.midi = e.keys[k];
                h.velocity = humanise_velocity(e.velocity_of(k), velocity_sigma, rng);
                h.bar = bar_index;
                // Position is the written grid fraction, not the jittered time.
                h.position = e.step / steps;
                perf.hits.push_back(h);
            }
        }
        // Melodic parts are drawn after the drums in a fixed order; the last argument is the
        // timing jitter in seconds.
        notes(b.bass, perf.bass, start, dur, steps, 0.004);
        notes(b.keys, perf.keys, start, dur, steps, 0.004);
        notes(b.guitar, perf.guitar, start, dur, steps, 0.005);
        notes(b.lead, perf.lead, start, dur, steps, 0.008);
    }

    void notes(const std::vector<GridEvent>& events, std::vector<NoteEvent>& out, double start,
               double dur, double steps, double sigma) {
        for (const GridEvent& e : events) {
            // One jitter per event, shared by all its keys, so a chord stays together.
            double t0 = start + e.step / steps * dur + sigma * rng.normal();
            // 92% of the written length, with no jitter.
            double len = e.length / steps * dur * 0.92;
            // Melodic velocities move in steps of 4 so that repeated notes share renders.
            int vel = std::clamp(e.velocity + 4 * (rng.below(5) - 2), 1, 127);
            for (int key : e.keys) {
                // A start jittered before the recording is clamped to sample 0, as for drum hits.
                out.push_back({std::max<std::int64_t>(0, to_sample(t0)), to_sample(len), key, vel});
            }
        }
    }
};

nlohmann::json hit_json(const Hit& h) {
    return {{"time", static_cast<double>(h.sample) / SAMPLE_RATE},
            {"class", drum_class_of(h.midi)},
            {"component", component_name(component_of(h.midi))},
            {"midi", h.midi},
            {"velocity", h.velocity},
            {"bar", h.bar},
            {"position", h.position}};
}

}  // namespace

// The empty string is returned only for a value outside the four enumerators.
const char* component_name(Component c) {
    switch (c) {
        case Component::kick:
            return "kick";
        case Component::snare:
            return "snare";
        case Component::cymbals:
            return "cymbals";
        case Component::toms:
            return "toms";
    }
    return "";
}

// General MIDI drum keys. Any key not listed here, melodic range included, counts as cymbals.
Component component_of(int midi) {
    if (midi == 35 || midi == 36) return Component::kick;
    if (midi == 37 || midi == 38 || midi == 39 || midi == 40) return Component::snare;
    if (midi == 41 || midi == 43 || midi == 45 || midi == 47 || midi == 48 || midi == 50)
        return Component::toms;
    return Component::cymbals;
}

const char* drum_class_of(int midi) {
    switch (component_of(midi)) {
        case Component::kick:
            return "kick";
        case Component::snare:
            return "snare";
        case Component::toms:
            return "tom";
        case Component::cymbals:
            break;
    }
    // Within cymbals, keys 42, 44 and 46 are hi-hats.
    return (midi == 42 || midi == 44 || midi == 46) ? "hihat" : "cymbal";
}

Performance perform_song(const SongPlan& plan) {
    Performance perf;
    // The seed mixes the song seed with the scenario name, so the same plan always gives the same
    // performance.
    Rng rng(song_seed(plan.options.seed, plan.options.scenario), STREAM_PERFORMANCE);
    Placer placer{perf, rng, plan.options.jitter_ms / 1000.0, plan.options.velocity_sigma};

    // Intro bars are laid from time 0, each at its own tempo.
    double t = 0.0;
    for (std::size_t i = 0; i < plan.intro.size(); ++i) {
        double dur = bar_seconds(plan.intro[i], plan.intro_bpm[i]);
        perf.intro_starts.push_back(t);
        placer.bar(plan.intro[i], t, dur, -1);
        t += dur;
    }
    if (!plan.played_order.empty()) {
        const PlanBar& first = plan.written[static_cast<std::size_t>(plan.played_order[0])];
        // The pickup starts the first played bar early by a fraction of its length. For example,
        // 0.25 of a 2 s bar moves it back 0.5 s, into the intro or, with no intro, before 0.
        t -= plan.pickup_fraction * bar_seconds(first, plan.played_bpm[0]);
    }
    for (std::size_t i = 0; i < plan.played_order.size(); ++i) {
        const PlanBar& b = plan.written[static_cast<std::size_t>(plan.played_order[i])];
        // played_bpm is indexed by play position, so it needs at least as many entries as
        // played_order.
        double dur = bar_seconds(b, plan.played_bpm[i]);
        perf.bar_starts.push_back(t);
        placer.bar(b, t, dur, static_cast<int>(i));
        t += dur;
    }
    // The closing boundary gives bar_starts one more entry than there are played bars; the MIDI
    // timeline reads it as the end of the last bar.
    perf.bar_starts.push_back(t);
    // The sort is stable, so hits on the same sample keep their placement order.
    std::stable_sort(perf.hits.begin(), perf.hits.end(),
                     [](const Hit& a, const Hit& b) { return a.sample < b.sample; });
    // Two seconds past the last bar leave room for ringing tails.
    perf.length = to_sample(t + 2.0);
    return perf;
}

nlohmann::json ground_truth(const SongPlan& plan, const Performance& perf) {
    nlohmann::json j;
    const std::size_t n = plan.played_order.size();
    j["title"] = plan.title;
    j["scenario"] = plan.options.scenario;
    j["seed"] = plan.options.seed;
    j["params"] = plan.params;
    j["sample_rate"] = SAMPLE_RATE;
    j["duration"] = static_cast<double>(perf.length) / SAMPLE_RATE;
    j["n_bars"] = n;
    j["bar_starts"] = perf.bar_starts;
    j["played_order"] = plan.played_order;
    j["written_bars"] = plan.written.size();
    j["declared_tempo"] = plan.declared_bpm;
    j["has_drum_track"] = plan.has_drum_track;
    j["intro_starts"] = perf.intro_starts;
    j["pickup_fraction"] = plan.pickup_fraction;
    nlohmann::json curve = nlohmann::json::array();
    nlohmann::json sigs = nlohmann::json::array();
    nlohmann::json sections = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const PlanBar& b = plan.written[static_cast<std::size_t>(plan.played_order[i])];
        // One entry per played bar, with its performed and written tempos.
        curve.push_back({{"bar", i},
                         {"start", perf.bar_starts[i]},
                         {"bpm", plan.played_bpm[i]},
                         {"declared_bpm", b.declared_bpm}});
        sigs.push_back({b.num, b.den});
        // Only bars that carry a section name are listed.
        if (b.section) sections.push_back({{"bar", i}, {"name", *b.section}});
    }
    j["tempo_curve"] = curve;
    j["time_sig"] = sigs;
    j["sections"] = sections;
    nlohmann::json hits = nlohmann::json::array();
    for (const Hit& h : perf.hits)
        hits.push_back(hit_json(h));
    j["drum_hits"] = hits;
    j["kit"] = plan.programs.kit;
    j["stems_model"] = plan.options.model;
    return j;
}

}  // namespace studio
