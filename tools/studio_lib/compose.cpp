// Composition: scenario presets -> written bars, harmony, drum patterns, played order, tempi.
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "tools/studio_lib/rng.h"
#include "tools/studio_lib/studio.h"

namespace studio {

namespace {

// GM percussion numbers used by the patterns.
constexpr int KICK = 36;
constexpr int SNARE = 38;
constexpr int HAT_CLOSED = 42;
constexpr int HAT_PEDAL = 44;
constexpr int CRASH = 49;
constexpr int RIDE = 51;
constexpr int TOM_HIGH = 50;
constexpr int TOM_MID = 47;
constexpr int TOM_LOW = 45;

// Semitone offsets of the seven major-scale degrees from the tonic; chord_tones indexes it by
// degree mod 7 and in_scale searches it.
constexpr int MAJOR_SCALE[7] = {0, 2, 4, 5, 7, 9, 11};

// Random streams, so that one part of a song does not shift when another changes.
enum Stream : std::uint64_t { STREAM_SONG = 1, STREAM_DRUMS, STREAM_PARTS, STREAM_TEMPO };

struct Meter {
    int num;
    int den;
};

// Step offsets of the beats of a bar: quarters in x/4 (and x/2), groups of three eighths in
// compound x/8 meters, groups of two eighths (the last one three when odd) in other x/8 meters.
std::vector<int> beat_starts(int num, int den) {
    // Returns the step offset of each beat in one bar; the x/8 branches count an eighth as two
    // steps.
    std::vector<int> starts;
    int steps = num * STEPS_PER_WHOLE / den;
    // x/4 and x/2 meters: one beat per denominator note, so quarters in x/4 and halves in x/2.
    if (den <= 4) {
        int beat = STEPS_PER_WHOLE / den;
        for (int s = 0; s < steps; s += beat)
            starts.push_back(s);
    } else if (num % 3 == 0) {
        // Compound meters (6/8, 9/8, 12/8) get a beat every three eighths.
        for (int s = 0; s < steps; s += 6)
            starts.push_back(s);
    } else {
        int eighths = num;
        int s = 0;
        while (eighths > 0) {
            starts.push_back(s);
            // A group of three is taken only when exactly three eighths remain, so odd counts end
            // with one long beat; 7/8 gives groups 2, 2, 3 and starts 0, 4, 8.
            int g = (eighths == 3) ? 3 : 2;
            s += 2 * g;
            eighths -= g;
        }
    }
    return starts;
}

// The last beat runs to the bar end, so beats of uneven groupings get their true lengths.
int beat_length(const std::vector<int>& starts, std::size_t i, int steps) {
    return (i + 1 < starts.size() ? starts[i + 1] : steps) - starts[i];
}

// Merges hits at the same step into one event (one beat of the drum voice).
class DrumGrid {
  public:
    explicit DrumGrid(int steps) : steps_(steps) {}
    // A hit outside the bar is dropped; a second hit of the same instrument on one step is
    // ignored, so the first velocity wins.
    void hit(int step, int midi, int velocity) {
        if (step < 0 || step >= steps_) return;
        auto& keys = hits_[step];
        for (auto& [m, v] : keys)
            if (m == midi) return;
        keys.emplace_back(midi, velocity);
    }
    // Deletes every hit at this step and later; used to clear the groove before a fill.
    void clear_from(int step) { hits_.erase(hits_.lower_bound(step), hits_.end()); }
    // Removes one instrument from a step and deletes the step when it empties, so events() never
    // returns an event without keys.
    void remove(int step, int midi) {
        auto it = hits_.find(step);
        if (it == hits_.end()) return;
        std::erase_if(it->second, [&](const auto& h) { return h.first == midi; });
        if (it->second.empty()) hits_.erase(it);
    }
    // Walks the map in step order; each event lasts until the next occupied step or the bar end,
    // e.g. hits at 0 and 4 in a 16-step bar give lengths 4 and 12. The event velocity is the
    // loudest key, while per-key velocities are kept alongside.
    std::vector<GridEvent> events() const {
        std::vector<GridEvent> out;
        for (auto it = hits_.begin(); it != hits_.end(); ++it) {
            auto next = std::next(it);
            GridEvent e;
            e.step = it->first;
            e.length = (next == hits_.end() ? steps_ : next->first) - it->first;
            int vel = 0;
            for (auto& [m, v] : it->second) {
                e.keys.push_back(m);
                e.key_velocities.push_back(v);
                vel = std::max(vel, v);
            }
            e.velocity = vel;
            out.push_back(std::move(e));
        }
        return out;
    }

  private:
    int steps_;
    // Ordered by step, which events() relies on to derive lengths.
    std::map<int, std::vector<std::pair<int, int>>> hits_;  // step -> (midi, velocity)
};

// One hat every two steps (eighths), accented at 84 on beat starts and 66 between; in 6/8 steps 0
// and 6 are accented, 2, 4, 8 and 10 are not.
void eighth_hats(DrumGrid& g, int steps, const std::vector<int>& beats, int midi) {
    for (int s = 0; s < steps; s += 2) {
        bool on_beat = std::find(beats.begin(), beats.end(), s) != beats.end();
        g.hit(s, midi, on_beat ? 84 : 66);
    }
}

// Alternates kick and snare over the beats starting with kick: in 4/4 kick on beats 1 and 3, snare
// on 2 and 4; in 3/4 kick, snare, kick.
void backbeat(DrumGrid& g, const std::vector<int>& beats) {
    for (std::size_t i = 0; i < beats.size(); ++i) {
        if (i % 2 == 0)
            g.hit(beats[i], KICK, 104);
        else
            g.hit(beats[i], SNARE, 108);
    }
}

// The notated drum pattern of one bar in a style.
std::vector<GridEvent> drum_pattern(const std::string& style, int num, int den, bool crash,
                                    Rng& rng) {
    // Bar length in steps, the same formula beat_starts uses, so beat offsets and grid bounds
    // agree.
    int steps = num * STEPS_PER_WHOLE / den;
    std::vector<int> beats = beat_starts(num, den);
    DrumGrid g(steps);
    bool quarter_beats = den <= 4;
    if (style == "rock" || style == "fill") {
        eighth_hats(g, steps, beats, HAT_CLOSED);
        backbeat(g, beats);
        // Only in 16-step quarter-beat bars: half the time one extra kick at step 10 or step 7.
        if (quarter_beats && steps == 16 && rng.chance(0.5))
            g.hit(rng.chance(0.5) ? 10 : 7, KICK, 92);
    } else if (style == "halftime") {
        eighth_hats(g, steps, beats, HAT_CLOSED);
        g.hit(0, KICK, 104);
        // Snare on the middle beat: beats[2] in 4/4, beats[1] in 3/4.
        if (beats.size() >= 2) g.hit(beats[beats.size() / 2], SNARE, 110);
        if (steps >= 12 && rng.chance(0.6)) g.hit(6, KICK, 90);
    } else if (style == "shuffle") {
        if (quarter_beats) {
            // Each beat gets a hat and a softer hat three steps later; hit drops any that fall
            // past the bar end.
            for (int b : beats) {
                g.hit(b, HAT_CLOSED, 84);
                g.hit(b + 3, HAT_CLOSED, 62);
            }
            if (steps == 16 && rng.chance(0.5)) g.hit(11, KICK, 90);
        } else {
            eighth_hats(g, steps, beats, HAT_CLOSED);
        }
        backbeat(g, beats);
    } else if (style == "ride") {
        // Ride on every beat; every second beat adds the pedal hat and, in quarter meters, a
        // softer ride three steps later.
        for (std::size_t i = 0; i < beats.size(); ++i) {
            g.hit(beats[i], RIDE, 82);
            if (i % 2 == 1) {
                g.hit(beats[i], HAT_PEDAL, 70);
                if (quarter_beats) g.hit(beats[i] + 3, RIDE, 66);
            }
        }
        g.hit(0, KICK, 78);
    } else if (style == "hat_only") {
        eighth_hats(g, steps, beats, HAT_CLOSED);
    } else if (style == "break") {
        // Returns early, so neither the fill nor the crash handling below applies to a break.
        g.hit(0, KICK, 110);
        g.hit(0, CRASH, 110);
        return g.events();
    } else if (style == "count_in") {
        for (int b : beats)
            g.hit(b, HAT_CLOSED, 90);
        return g.events();
    } else if (style != "none") {
        throw std::invalid_argument("unknown drum style " + style);
    }
    if (style == "fill") {
        // The last beat (two beats in bars of four or more) as sixteenths over snare and toms.
        std::size_t from = beats.size() >= 4 ? beats.size() - 2 : beats.size() - 1;
        // With one beat or fewer, the fill starts at half the bar; in 4/4 it starts on the third
        // beat, in 3/4 on the last.
        int start = beats.size() > 1 ? beats[from] : steps / 2;
        g.clear_from(start);
        const int voices[] = {SNARE, SNARE, TOM_HIGH, TOM_HIGH, TOM_MID, TOM_MID, TOM_LOW, TOM_LOW};
        int n = steps - start;
        for (int s = start; s < steps; ++s) {
            // Splits the fill span into eight equal slices so the voices descend snare, high, mid,
            // low tom; with eight steps each step takes the next entry.
            int k = (s - start) * 8 / std::max(n, 1);
            // The modulo binds to 2*(s-start), so velocities cycle 92, 94, ..., 102 and repeat
            // every six steps.
            g.hit(s, voices[std::min(k, 7)], 92 + 2 * (s - start) % 12);
        }
        // After clear_from the start step holds only the fill's snare, so the kick is always added
        // under the first fill note.
        g.hit(start, KICK, 96);
    }
    // A section start swaps hats and ride on step 0 for a crash with a kick; if a kick is already
    // there, hit keeps its velocity.
    if (crash && style != "none") {
        g.remove(0, HAT_CLOSED);
        g.remove(0, RIDE);
        g.hit(0, CRASH, 112);
        g.hit(0, KICK, 108);
    }
    return g.events();
}

// ---- Harmony and melodic parts ---------------------------------------------------------------

std::vector<int> chord_tones(int tonic, int degree) {
    // Stacks scale degrees degree, +2, +4 as pitch classes; tonic 0 and degree 4 give 7, 11, 2.
    return {(tonic + MAJOR_SCALE[degree % 7]) % 12, (tonic + MAJOR_SCALE[(degree + 2) % 7]) % 12,
            (tonic + MAJOR_SCALE[(degree + 4) % 7]) % 12};
}

// Fills only keys and one velocity; key_velocities is left unfilled, unlike DrumGrid events.
GridEvent event(int step, int length, std::vector<int> keys, int velocity) {
    GridEvent e;
    e.step = step;
    e.length = length;
    e.keys = std::move(keys);
    e.velocity = velocity;
    return e;
}

// Smallest pitch at or above low with the given pitch class, always within low..low+11; pitch
// class 2 with low 28 gives 38.
int in_range(int pitch_class, int low) {
    return low + ((pitch_class - low) % 12 + 12) % 12;
}

struct LeadState {
    // Carried across bars so the lead line continues from its last note.
    int pitch = 69;
};

bool in_scale(int pitch, int tonic) {
    // The double modulo keeps the class in 0..11 for pitches below the tonic.
    int pc = ((pitch - tonic) % 12 + 12) % 12;
    return std::find(std::begin(MAJOR_SCALE), std::end(MAJOR_SCALE), pc) != std::end(MAJOR_SCALE);
}

// Moves by scale tones, skipping semitones outside the key; 0 steps returns the pitch unchanged.
// With tonic 0, 64 up one step is 65.
int scale_step(int pitch, int steps, int tonic) {
    int dir = steps > 0 ? 1 : -1;
    for (int n = std::abs(steps); n > 0;) {
        pitch += dir;
        if (in_scale(pitch, tonic)) --n;
    }
    return pitch;
}

// Searches outward up to 11 semitones; the strict comparison with upward tried first means a tie
// goes to the higher pitch. With no tones the input is returned.
int nearest_chord_tone(int pitch, const std::vector<int>& tones) {
    int best = pitch;
    int best_d = 99;
    for (int d = 0; d < 12; ++d) {
        for (int sgn : {1, -1}) {
            int p = pitch + sgn * d;
            if (std::find(tones.begin(), tones.end(), ((p % 12) + 12) % 12) != tones.end() &&
                d < best_d) {
                best = p;
                best_d = d;
            }
        }
    }
    return best;
}

// Adds bass, guitar, keys and lead for one bar; beats starting before from_step get nothing, which
// leaves the first half of a pickup bar empty.
void fill_parts(PlanBar& bar, int tonic, int degree, bool lead_rests, Rng& rng, LeadState& lead,
                int from_step) {
    int steps = bar.steps();
    std::vector<int> beats = beat_starts(bar.num, bar.den);
    std::vector<int> tones = chord_tones(tonic, degree);
    bar.chord_root = tones[0];
    // Bass root is placed in 28..39.
    int bass_root = in_range(tones[0], 28);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        int s = beats[i];
        int len = beat_length(beats, i, steps);
        if (s < from_step) continue;
        // Beats of four or more steps split 30% of the time into root then fifth or octave.
        if (len >= 4 && rng.chance(0.3)) {
            bar.bass.push_back(event(s, len / 2, {bass_root}, 96));
            int other = rng.chance(0.5) ? bass_root + 7 : bass_root + 12;
            bar.bass.push_back(event(s + len / 2, len - len / 2, {other}, 88));
        } else {
            bar.bass.push_back(event(s, len, {bass_root}, 96));
        }
        // A root-fifth-octave guitar chord from 40..51 on every beat, louder on the first beat.
        int g = in_range(tones[0], 40);
        bar.guitar.push_back(event(s, len, {g, g + 7, g + 12}, i == 0 ? 92 : 80));
    }
    // Keys hold the triad for the whole bar, voiced in 55..66 and sorted, but only when the bar is
    // played from its start.
    if (from_step == 0) {
        std::vector<int> keys;
        for (int t : tones)
            keys.push_back(in_range(t, 55));
        std::sort(keys.begin(), keys.end());
        bar.keys.push_back(event(0, steps, keys, 72));
    }
    // Lead rests skip only the lead; lead.pitch stays, so the next bar resumes from it.
    if (lead_rests) return;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        int s = beats[i];
        int len = beat_length(beats, i, steps);
        if (s < from_step) continue;
        double r = rng.uniform();
        // About 18% of beats leave the lead silent.
        if (r < 0.18) continue;
        // Moves from the previous lead note by below(3)-1 scale steps, snaps to the nearest chord
        // tone and clamps to 62..79.
        int first = nearest_chord_tone(scale_step(lead.pitch, rng.below(3) - 1, tonic), tones);
        first = std::clamp(first, 62, 79);
        // One note for r below 0.65 or short beats; otherwise the beat splits into two notes, the
        // second one scale step up or down.
        if (r < 0.65 || len < 4) {
            bar.lead.push_back(event(s, len, {first}, 88));
            lead.pitch = first;
        } else {
            int half = len / 2;
            int second = std::clamp(scale_step(first, rng.chance(0.5) ? 1 : -1, tonic), 62, 79);
            bar.lead.push_back(event(s, half, {first}, 90));
            bar.lead.push_back(event(s + half, len - half, {second}, 82));
            lead.pitch = second;
        }
    }
}

// ---- Scenario presets ------------------------------------------------------------------------

struct TempoShape {
    double drift = 0.015;     // amplitude of the slow drift (fraction of the declared tempo)
    double rubato = 0.005;    // per-bar random deviation (standard deviation)
    double phrase_rit = 1.0;  // factor on the last bar of each section
};

// Scenarios not listed get the TempoShape defaults.
TempoShape tempo_shape(const std::string& scenario) {
    if (scenario == "steady") return {0.0, 0.0, 1.0};
    if (scenario == "drift") return {0.06, 0.0, 1.0};
    if (scenario == "rubato") return {0.01, 0.03, 0.94};
    if (scenario == "long") return {0.03, 0.005, 1.0};
    return {};
}

Meter meter_for(const std::string& scenario, int bar) {
    // Only meter_changes varies the meter, cycling every eight written bars: bar 3 is 6/8, bar 5
    // is 7/8, bar 6 is 2/4.
    if (scenario != "meter_changes") return {4, 4};
    static const Meter cycle[8] = {{4, 4}, {3, 4}, {4, 4}, {6, 8}, {4, 4}, {7, 8}, {2, 4}, {4, 4}};
    return cycle[bar % 8];
}

// Indexed by eight-bar section and wrapped, so a ninth section starts again at Verse.
const std::vector<std::string> SECTION_NAMES = {"Verse",  "Chorus", "Verse", "Chorus",
                                                "Bridge", "Chorus", "Outro"};

std::string section_style(const std::string& scenario, int kit, Rng& rng) {
    // Kits 32 and 40 always get ride or shuffle; otherwise rock is listed twice beside halftime,
    // and only steady and long may add shuffle.
    if (kit == 32 || kit == 40) return rng.chance(0.6) ? "ride" : "shuffle";
    if (scenario == "steady" || scenario == "long")
        return rng.pick(std::vector<std::string>{"rock", "rock", "halftime", "shuffle"});
    return rng.pick(std::vector<std::string>{"rock", "rock", "halftime"});
}

std::string sparse_style(const std::string& base, Rng& rng) {
    double r = rng.uniform();
    // Thresholds 0.25, 0.42 and 0.52 split r into hat_only, none, break, and the section's own
    // style above 0.52.
    if (r < 0.25) return "hat_only";
    if (r < 0.42) return "none";
    if (r < 0.52) return "break";
    return base;
}

// Written bars 0..3 repeated with first and second endings, a Segno section ending in
// "D.S. al Coda" with a "To Coda" bar inside it, and a Coda.
void mark_repeats(std::vector<PlanBar>& bars) {
    // With 20 bars: coda = 3 and segno_len = 12, so Segno at 5, To Coda at 11, D.S. al Coda at 16
    // and the Coda target at 17.
    int w = static_cast<int>(bars.size());
    int coda = std::max(2, w / 6);
    int segno_len = w - 5 - coda;
    bars[0].repeat_start = true;
    bars[3].repeat_end_count = 2;
    bars[3].endings = {1};
    bars[4].endings = {2};
    bars[5].targets = {"Segno"};
    bars[5 + segno_len / 2].jumps = {"DaCoda"};
    bars[5 + segno_len - 1].jumps = {"DaSegnoAlCoda"};
    bars[5 + segno_len].targets = {"Coda"};
    // Only three sections remain marked, which decides where the tempo loop applies the phrase
    // ritardando.
    for (auto& b : bars)
        b.section.reset();
    bars[0].section = "Verse";
    bars[5].section = "Chorus";
    bars[5 + segno_len].section = "Coda";
}

}  // namespace

// A function-local static, built on first call and returned by reference.
const std::vector<ScenarioInfo>& scenarios() {
    static const std::vector<ScenarioInfo> list = {
        {"steady", "steady tempo; rock, half-time and shuffle sections with fills", 32, 2},
        {"drift", "slow tempo drift, up to 6 % either side of the declared tempo", 32, 2},
        {"rubato", "bar-to-bar rubato (3 %) with a ritardando at each section end", 32, 2},
        {"intro_short", "one unnotated count-in bar before bar 0", 24, 2},
        {"intro_long", "4 to 6 unnotated bars (keys, bass, ride) before bar 0", 24, 2},
        {"pickup", "the recording starts inside bar 0 (an anacrusis fill)", 24, 2},
        {"meter_changes", "3/4, 6/8, 7/8 and 2/4 bars among the 4/4 bars", 32, 2},
        {"sparse_drums", "bars with only hi-hat, bars without drums, and breaks", 32, 2},
        {"tempo_change", "a declared tempo change in the score halfway through", 32, 4},
        {"repeats", "repeat with endings, Segno, To Coda and Coda; recording plays them out", 20,
         12},
        {"no_drums", "a score without a drum track (the recording still has drums)", 24, 2},
        {"long", "a 5-minute song of 150 bars, for speed measurements", 150, 2},
    };
    return list;
}

const ScenarioInfo& scenario_info(const std::string& name) {
    for (const auto& s : scenarios())
        if (s.name == name) return s;
    // Unknown names throw invalid_argument, which the tool's main prints.
    throw std::invalid_argument("unknown scenario '" + name + "'");
}

std::vector<int> playback_order(const std::vector<PlanBar>& bars) {
    const int n = static_cast<int>(bars.size());
    // Looks for the named target from `from` in one direction, then the other; -1 when absent.
    auto find_target = [&](const std::string& name, int from, bool backwards_first) {
        auto has = [&](int i) {
            const auto& t = bars[static_cast<std::size_t>(i)].targets;
            return std::find(t.begin(), t.end(), name) != t.end();
        };
        if (backwards_first) {
            for (int i = from; i >= 0; --i)
                if (has(i)) return i;
            for (int i = from; i < n; ++i)
                if (has(i)) return i;
        } else {
            for (int i = from; i < n; ++i)
                if (has(i)) return i;
            for (int i = from; i >= 0; --i)
                if (has(i)) return i;
        }
        return -1;
    };
    auto has_jump = [](const PlanBar& b, const std::string& j) {
        return std::find(b.jumps.begin(), b.jumps.end(), j) != b.jumps.end();
    };
    std::vector<int> order;
    int pos = 0;
    int state = 0;  // 0 normal, 1 to the end, 2 al Coda, 4 al Fine
    int group_start = 0;
    int pass = 0;
    bool in_repeat = false;
    // The guard caps iterations at 100n + 1000 so that looping jump marks cannot run forever; the
    // order is then cut short.
    for (int guard = 0; pos < n && guard < 100 * n + 1000; ++guard) {
        const PlanBar& b = bars[static_cast<std::size_t>(pos)];
        // A repeat group opens at a repeat-start bar unless the loop has just jumped back to the
        // group it is already repeating, so pass survives the return.
        if (state == 0 && b.repeat_start && (pos != group_start || !in_repeat)) {
            group_start = pos;
            pass = 0;
            in_repeat = true;
        }
        // Inside a repeat, a bar with endings plays only on a matching pass. With the 20-bar
        // repeats layout the order is 0-3, 0-2, 4, 5-16, 5-11, 17-19: bar 3 is skipped on pass 2,
        // and bar 4 plays because the repeat has closed.
        bool plays = state != 0 || !in_repeat || b.endings.empty() ||
                     std::find(b.endings.begin(), b.endings.end(), pass + 1) != b.endings.end();
        if (plays) order.push_back(pos);
        if (state == 0) {
            std::string target;
            int next_state = 0;
            // Da Capo marks are checked before the Segno ones, so a bar carrying both returns to
            // the start.
            for (auto [jump, st] :
                 {std::pair{"DaCapo", 1}, {"DaCapoAlCoda", 2}, {"DaCapoAlFine", 4}})
                if (has_jump(b, jump)) {
                    next_state = st;
                    target = "#start";
                    break;
                }
            if (target.empty())
                for (auto [jump, st] :
                     {std::pair{"DaSegno", 1}, {"DaSegnoAlCoda", 2}, {"DaSegnoAlFine", 4}})
                    if (has_jump(b, jump) && find_target("Segno", pos, true) >= 0) {
                        next_state = st;
                        target = "Segno";
                        break;
                    }
            if (!target.empty()) {
                // After a jump the repeat is closed, and with state non-zero repeat and ending
                // marks are ignored.
                pos = target == "#start" ? 0 : find_target("Segno", pos, true);
                state = next_state;
                in_repeat = false;
                continue;
            }
            // Jumps back to the group start until pass reaches count - 1, then closes the repeat
            // and continues.
            if (b.repeat_end_count > 0 && in_repeat) {
                if (pass < b.repeat_end_count - 1) {
                    ++pass;
                    pos = group_start;
                    continue;
                }
                in_repeat = false;
            }
            ++pos;
        } else if (state == 2 && has_jump(b, "DaCoda")) {
            // In al Coda mode the To Coda bar has already been played; the jump searches forward
            // first and returns to normal mode, or continues if there is no Coda.
            int coda = find_target("Coda", pos, false);
            if (coda >= 0) {
                pos = coda;
                state = 0;
            } else {
                ++pos;
            }
        } else if (state == 4 &&
                   std::find(b.targets.begin(), b.targets.end(), "Fine") != b.targets.end()) {
            // In al Fine mode playback stops after the Fine bar, which was already added.
            break;
        } else {
            ++pos;
        }
    }
    return order;
}

SongPlan compose_song(const Options& options) {
    const ScenarioInfo& info = scenario_info(options.scenario);
    const std::string& sc = options.scenario;
    SongPlan plan;
    plan.options = options;
    // Bars come from the options or the scenario default; too few throws, and plan.options records
    // the count actually used.
    int n_written = options.bars > 0 ? options.bars : info.default_bars;
    if (n_written < info.min_bars)
        throw std::invalid_argument("scenario '" + sc + "' needs at least " +
                                    std::to_string(info.min_bars) + " bars");
    plan.options.bars = n_written;
    plan.title = options.title.empty() ? sc + "-" + std::to_string(options.seed) : options.title;

    const std::uint64_t seed = song_seed(options.seed, sc);
    Rng song(seed, STREAM_SONG);
    Rng drums(seed, STREAM_DRUMS);
    Rng parts(seed, STREAM_PARTS);
    Rng tempo(seed, STREAM_TEMPO);

    static const std::vector<int> KITS = {0, 8, 16, 32, 40};
    // A forced kit skips the random pick.
    plan.programs.kit = options.kit ? *options.kit : song.pick(KITS);
    plan.programs.bass = song.pick(std::vector<int>{33, 34});
    plan.programs.keys = song.pick(std::vector<int>{0, 4, 16});
    plan.programs.guitar = song.pick(std::vector<int>{27, 29, 30});
    plan.programs.lead = song.pick(std::vector<int>{52, 53, 54});
    plan.key_tonic = song.below(12);
    static const std::vector<std::vector<int>> PROGRESSIONS = {
        {0, 4, 5, 3}, {5, 3, 0, 4}, {0, 3, 4, 3}, {1, 4, 0, 5}, {0, 5, 3, 4}};
    plan.progression = song.pick(PROGRESSIONS);
    // The long scenario is fixed at 120 BPM; otherwise 90 plus below(51).
    plan.declared_bpm = sc == "long" ? 120.0 : static_cast<double>(90 + song.below(51));
    plan.has_drum_track = sc != "no_drums";

    // Declared tempo per written bar.
    int change_bar = sc == "tempo_change" ? n_written / 2 : -1;
    // Drawn for every scenario but used only when change_bar is set; 100 BPM becomes 120 or 80.
    double changed_bpm = std::round(plan.declared_bpm * (song.chance(0.5) ? 1.2 : 0.8));

    LeadState lead;
    std::string style;
    for (int i = 0; i < n_written; ++i) {
        PlanBar bar;
        Meter m = meter_for(sc, i);
        bar.num = m.num;
        bar.den = m.den;
        bar.declared_bpm = (change_bar >= 0 && i >= change_bar) ? changed_bpm : plan.declared_bpm;
        // Sections begin every eight bars and at the tempo change; a section ends on its eighth
        // bar, the last bar and the bar before the change.
        bool section_start = i % 8 == 0 || i == change_bar;
        bool section_end = i % 8 == 7 || i == n_written - 1 || i + 1 == change_bar;
        if (section_start) {
            bar.section = SECTION_NAMES[static_cast<std::size_t>(i / 8) % SECTION_NAMES.size()];
            style = section_style(sc, plan.programs.kit, drums);
        }
        // Every section end except the final bar gets a fill.
        bar.style = section_end && i != n_written - 1 ? "fill" : style;
        // Only interior bars become sparse, so section starts and fills keep their patterns.
        if (sc == "sparse_drums" && !section_start && !section_end)
            bar.style = sparse_style(style, drums);
        // Crashes mark every section start except bar 0.
        bool crash = section_start && i > 0;
        int degree = plan.progression[static_cast<std::size_t>(i) % plan.progression.size()];
        // The fourth bar of each group rests its lead 60% of the time.
        bool lead_rests = i % 4 == 3 && parts.chance(0.6);
        int from_step = 0;
        if (sc == "pickup" && i == 0) {
            // An anacrusis: bar 0 holds only a fill and a lead pickup in its second half.
            bar.style = "fill";
            // The first half of bar 0 stays empty; the recording starts inside the bar.
            from_step = bar.steps() / 2;
        }
        bar.drums = drum_pattern(bar.style, bar.num, bar.den, crash, drums);
        if (from_step > 0) {
            // Removes drums before the pickup start; if the first remaining hit is later, a snare
            // is inserted on the start step.
            std::erase_if(bar.drums, [&](const GridEvent& e) { return e.step < from_step; });
            if (!bar.drums.empty() && bar.drums.front().step > from_step) {
                // keep the first hit on the beat where the pickup starts
                bar.drums.insert(bar.drums.begin(), event(from_step, 1, {38}, 96));
            }
            // Lengths are recomputed so each event reaches the next; the last keeps its length to
            // the bar end.
            for (std::size_t k = 0; k + 1 < bar.drums.size(); ++k)
                bar.drums[k].length = bar.drums[k + 1].step - bar.drums[k].step;
        }
        fill_parts(bar, plan.key_tonic, degree, lead_rests, parts, lead, from_step);
        plan.written.push_back(std::move(bar));
    }
    // Without repeat marks the played order is simply 0..n-1.
    if (sc == "repeats") mark_repeats(plan.written);
    plan.played_order = playback_order(plan.written);

    // Unnotated intro.
    if (sc == "intro_short") {
        // A single 4/4 bar of hats on the beats, without bass, keys or lead.
        PlanBar b;
        b.style = "count_in";
        b.drums = drum_pattern("count_in", 4, 4, false, drums);
        plan.intro.push_back(b);
    } else if (sc == "intro_long") {
        // Four or more ride bars with bass and keys following the progression from its start; the
        // lead rests and the guitar is removed.
        int n = 4 + song.below(3);
        for (int i = 0; i < n; ++i) {
            PlanBar b;
            b.style = "ride";
            b.drums = drum_pattern("ride", 4, 4, false, drums);
            fill_parts(b, plan.key_tonic,
                       plan.progression[static_cast<std::size_t>(i) % plan.progression.size()],
                       true, parts, lead, 0);
            b.guitar.clear();
            plan.intro.push_back(std::move(b));
        }
    }
    if (sc == "pickup") plan.pickup_fraction = 0.4;

    // Performed tempo of every played bar.
    TempoShape shape = tempo_shape(sc);
    // The drift sine spans 0.6 to 1.4 cycles over the song with a random phase.
    double cycles = tempo.uniform(0.6, 1.4);
    double phase = tempo.uniform(0.0, 6.283185307179586);
    std::size_t n_played = plan.played_order.size();
    for (std::size_t i = 0; i < n_played; ++i) {
        const PlanBar& b = plan.written[static_cast<std::size_t>(plan.played_order[i])];
        // x is the midpoint of played bar i in 0..1; drift 0.06 keeps the factor between 0.94 and
        // 1.06 before rubato.
        double x = (static_cast<double>(i) + 0.5) / static_cast<double>(n_played);
        double f = 1.0 + shape.drift * std::sin(6.283185307179586 * cycles * x + phase);
        if (shape.rubato > 0) f *= 1.0 + shape.rubato * tempo.normal();
        // The bar just before a section start gets phrase_rit; the last played bar is never
        // slowed.
        bool last_of_section =
            i + 1 < n_played &&
            plan.written[static_cast<std::size_t>(plan.played_order[i + 1])].section.has_value();
        if (last_of_section) f *= shape.phrase_rit;
        // One tempo per played bar, parallel to played_order.
        plan.played_bpm.push_back(b.declared_bpm * f);
    }
    // Intro bars take the first played bar's tempo, or the declared one if nothing is played.
    for (std::size_t i = 0; i < plan.intro.size(); ++i)
        plan.intro_bpm.push_back(plan.played_bpm.empty() ? plan.declared_bpm : plan.played_bpm[0]);

    // noise_db is null when unset; the JSON mirrors the drawn choices.
    plan.params = {
        {"written_bars", n_written},
        {"declared_bpm", plan.declared_bpm},
        {"tempo_drift", shape.drift},
        {"tempo_drift_cycles", cycles},
        {"rubato_sigma", shape.rubato},
        {"phrase_ritardando", shape.phrase_rit},
        {"jitter_ms", options.jitter_ms},
        {"velocity_sigma", options.velocity_sigma},
        {"bleed", options.bleed},
        {"noise_db", options.noise_db ? nlohmann::json(*options.noise_db) : nlohmann::json()},
        {"key_tonic", plan.key_tonic},
        {"progression", plan.progression},
        {"programs",
         {{"kit", plan.programs.kit},
          {"bass", plan.programs.bass},
          {"keys", plan.programs.keys},
          {"guitar", plan.programs.guitar},
          {"lead", plan.programs.lead}}},
        {"intro_bars", plan.intro.size()},
        {"pickup_fraction", plan.pickup_fraction},
    };
    // Only the tempo_change scenario records the change bar and new tempo.
    if (change_bar >= 0) plan.params["tempo_change"] = {{"bar", change_bar}, {"bpm", changed_bpm}};
    return plan;
}

}  // namespace studio
