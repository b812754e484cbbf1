// Track notes and drum articulations: note events of any score track, drum pitch choice.
#include "experiments/align_test_notes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/rounding.h"
#include "platform/xml_text.h"

namespace align_test {
namespace {

using platform::FormatError;

// Prefixes the message with `source` so a parse error names the score it came from; it never
// returns.
[[noreturn]] void fault(std::string_view source, const std::string& what) {
    throw FormatError(std::string(source) + ": " + what);
}

// Widens through `long long` so a value that parses but does not fit an `int` is reported as out
// of range rather than wrapping. A parse failure is rethrown with `source` in front of the
// parser's message.
int int_of(std::string_view text, std::string_view source, std::string_view what) {
    long long v = 0;
    try {
        v = platform::parse_int(text, what);
    } catch (const FormatError& e) {
        fault(source, e.what());
    }
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        fault(source, std::string(what) + ": integer out of range: '" + std::string(text) + "'");
    return static_cast<int>(v);
}

// Turns a caller's track index into a position in `index.tracks`; a negative index or one at or
// past the end throws NotFoundError with the track count.
std::size_t track_position(const ScoreIndex& index, int track_index) {
    if (track_index < 0 || static_cast<std::size_t>(track_index) >= index.tracks.size()) {
        throw platform::NotFoundError("no track at index " + std::to_string(track_index) + " in " +
                                      index.source + " (" + std::to_string(index.tracks.size()) +
                                      " tracks)");
    }
    return static_cast<std::size_t>(track_index);
}

// The articulation index a note names, or none when it names none.
std::optional<int> articulation_index(pugi::xml_node note_el, std::string_view source) {
    // Surrounding whitespace is stripped, so a blank or whitespace-only value counts as no
    // articulation. Any other unparsable text throws FormatError.
    std::string_view text =
        platform::strip(platform::child_text(note_el, "InstrumentArticulation"));
    if (text.empty()) return std::nullopt;
    return int_of(text, source, "note InstrumentArticulation");
}

// Gives null for no index, a negative index or one at or past the end, so callers never read
// outside the table.
const DrumArticulation* table_entry(const std::vector<DrumArticulation>& table,
                                    std::optional<int> i) {
    if (!i || *i < 0 || static_cast<std::size_t>(*i) >= table.size()) return nullptr;
    return &table[static_cast<std::size_t>(*i)];
}

// Only the exact lowercase text "true" counts; a missing attribute reads as an empty value and so
// as false.
bool attribute_true(pugi::xml_node el, const char* name) {
    return std::strcmp(el.attribute(name).value(), "true") == 0;
}

// A note being built: its event and the raw pitch that groups ties and overlaps.
struct Pending {
    // The event's pitch is the sounding pitch; `raw` is kept beside it so ties and overlaps group
    // by raw number, even when two raw numbers are mapped to the same sounding pitch.
    NoteEvent event;
    int raw = 0;
};

// How a drum hit sounds: the raw number, replaced by an override or the kit's GM number.
struct PitchRule {
    // `gm`, `overrides`, `table` and `keys` are only filled when this is set. `overrides` stays
    // null otherwise, and `note_pitch` reads it only when an articulation was found, which needs
    // `drums`.
    bool drums = false;
    bool gm = false;
    const NoteOverrides* overrides = nullptr;
    std::vector<DrumArticulation> table;
    std::vector<std::string> keys;  // articulation key of each table entry
};

// (raw, pitch) of a note, or none when nothing gives it a pitch.
std::optional<std::pair<int, int>> note_pitch(pugi::xml_node note_el, const PitchRule& rule,
                                              std::string_view source) {
    // An empty table makes this read only the note's own Midi property, never an articulation's
    // input number.
    std::optional<int> own = note_midi_number(note_el, {}, source);
    const DrumArticulation* art = nullptr;
    std::size_t art_pos = 0;
    if (rule.drums) {
        std::optional<int> i = articulation_index(note_el, source);
        art = table_entry(rule.table, i);
        // Keeps the index so the matching entry of `rule.keys` can be found, since both vectors
        // share one order.
        if (art) art_pos = static_cast<std::size_t>(*i);
    }
    // Precedence for the raw number: the note's own Midi property, then the articulation's input
    // number.
    std::optional<int> raw = own ? own : (art ? art->raw_midi : std::nullopt);
    std::optional<int> pitch = raw;
    if (art) {
        // An override for the articulation key wins over the GM number. For example, an override
        // of 38 for "Snare|Hit" sounds 38 in either mode. Without an override, mode "gm" uses the
        // kit's output number if it has one, otherwise the raw number stays.
        auto it = rule.overrides->find(rule.keys[art_pos]);
        if (it != rule.overrides->end()) {
            pitch = it->second;
        } else if (rule.gm && art->gm_midi) {
            pitch = art->gm_midi;
        }
    }
    // Nothing is returned when no source gave a pitch: no Midi property, no articulation, or an
    // articulation with no input number and no override or GM number.
    if (!pitch) return std::nullopt;
    // A hit with no number of its own groups ties and overlaps by the pitch it sounds as.
    return std::pair<int, int>{raw ? *raw : *pitch, *pitch};
}

}  // namespace

// Example at 480 ticks per beat: 3/4 gives 3 × 4 / 4 × 480 = 1440 and 7/8 gives 1680. Rounding
// half to even settles fractional results the same way on every call.
std::int64_t bar_ticks(TimeSig ts, int ticks_per_beat) {
    return platform::round_int_half_even(static_cast<double>(ts.first) * 4.0 /
                                         static_cast<double>(ts.second) * ticks_per_beat);
}

// The separator keeps "Snare" + "Hit" distinct from other splits of the same characters, and these
// keys are what NoteOverrides are looked up by.
std::string _drum_articulation_key(const DrumArticulation& entry) {
    return entry.element + "|" + entry.articulation;
}

// Absent MIDI numbers are written as JSON null rather than left out, so every row has the same
// five keys.
nlohmann::json DrumArticulationRow::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["key"] = key;
    j["element"] = element;
    j["articulation"] = articulation;
    j["raw_midi"] = raw_midi ? nlohmann::json(*raw_midi) : nlohmann::json(nullptr);
    j["gm_midi"] = gm_midi ? nlohmann::json(*gm_midi) : nlohmann::json(nullptr);
    return j;
}

// The score is loaded and indexed here; the table comes only from the chosen track.
std::vector<DrumArticulationRow> list_drum_articulations(const std::filesystem::path& gp_path,
                                                         int track_index) {
    Gpif gpif = load_gpif(gp_path);
    ScoreIndex index = index_score(gpif);
    std::vector<DrumArticulation> table =
        _flatten_drum_articulations(index.tracks[track_position(index, track_index)]);
    // A set collects each used index once and in ascending order. Notes are read from the
    // document's global Notes list, so notes of every track count.
    std::set<int> used;
    pugi::xml_node notes = index.root.child("Notes");
    for (pugi::xml_node n = notes.child("Note"); n; n = n.next_sibling("Note")) {
        if (std::optional<int> i = articulation_index(n, index.source)) used.insert(*i);
    }
    std::vector<DrumArticulationRow> rows;
    for (int i : used) {
        const DrumArticulation* entry = table_entry(table, i);
        // Indices the table has no entry for are dropped rather than reported.
        if (!entry) continue;
        rows.push_back({_drum_articulation_key(*entry), entry->element, entry->articulation,
                        entry->raw_midi, entry->gm_midi});
    }
    // A stable sort keeps rows with equal element and articulation in ascending index order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return std::tie(a.element, a.articulation) < std::tie(b.element, b.articulation);
    });
    return rows;
}

// Example at 480 ticks per beat: a quarter is 0.25 × 4 × 480 = 480. Dotted, it is × 1.5 = 720. As
// an eighth in a 3:2 tuplet it is 0.125 × 2 / 3 × 1920 = 160. The result is left unrounded.
double _rhythm_duration_ticks(pugi::xml_node rhythm, int ticks_per_beat, std::string_view source) {
    double fraction = note_value_fraction(platform::child_text(rhythm, "NoteValue"));
    if (pugi::xml_node dot = rhythm.child("AugmentationDot")) {
        pugi::xml_attribute count = dot.attribute("count");
        // A dot element without a count attribute gives c = 0, and 2 − 0.5^0 = 1 leaves the length
        // unchanged; c = 2 gives × 1.75.
        int c = count ? int_of(count.value(), source, "AugmentationDot count") : 0;
        if (c < 0) fault(source, "AugmentationDot count " + std::to_string(c) + " is negative");
        fraction *= 2.0 - std::pow(0.5, c);
    }
    if (pugi::xml_node tuplet = rhythm.child("PrimaryTuplet")) {
        pugi::xml_attribute num = tuplet.attribute("num");
        pugi::xml_attribute den = tuplet.attribute("den");
        if (!num || !den) fault(source, "PrimaryTuplet without num or den");
        int n = int_of(num.value(), source, "PrimaryTuplet num");
        int d = int_of(den.value(), source, "PrimaryTuplet den");
        // Checking that both values are at least 1 keeps a zero `num` from dividing by zero and
        // keeps negative lengths out.
        if (n < 1 || d < 1) {
            fault(source, "PrimaryTuplet " + std::to_string(n) + ":" + std::to_string(d) +
                              " is not positive");
        }
        fraction = fraction * d / n;
    }
    return fraction * 4.0 * ticks_per_beat;
}

std::vector<NoteEvent> extract_track_notes(const std::filesystem::path& gp_path, int track_index,
                                           int ticks_per_beat, std::string_view drum_pitch_mode,
                                           const NoteOverrides& note_overrides) {
    // Loads and indexes the score, then delegates to the overload that takes an index.
    Gpif gpif = load_gpif(gp_path);
    return extract_track_notes(index_score(gpif), track_index, ticks_per_beat, drum_pitch_mode,
                               note_overrides);
}

std::vector<NoteEvent> extract_track_notes(const ScoreIndex& index, int track_index,
                                           int ticks_per_beat, std::string_view drum_pitch_mode,
                                           const NoteOverrides& note_overrides) {
    // The track position is checked first, so a bad index throws NotFoundError before any bar is
    // read.
    const std::size_t track_pos = track_position(index, track_index);
    const std::string& source = index.source;
    pugi::xml_node track_el = index.tracks[track_pos];

    PitchRule rule;
    // Melodic tracks leave the rule empty, so their pitch is only each note's own Midi number.
    rule.drums = _is_drum_track(track_el);
    if (rule.drums) {
        rule.gm = drum_pitch_mode == "gm";
        rule.overrides = &note_overrides;
        rule.table = _flatten_drum_articulations(track_el);
        for (const DrumArticulation& a : rule.table)
            rule.keys.push_back(_drum_articulation_key(a));
    }

    std::vector<Pending> emitted;
    // The key is (voice slot, raw pitch), so ties chain only within one voice slot. A tie can stay
    // open across bar lines because this map lives outside the bar loop.
    std::map<std::pair<int, int>, Pending> open;  // (voice slot, raw pitch) -> open tie
    // Rhythm elements are shared by many beats. Each one's rounded tick length is computed once,
    // keyed by the node's address.
    std::unordered_map<const void*, std::int64_t> rhythm_ticks;

    std::int64_t bar_tick = 0;
    for (std::size_t b = 0; b < index.master_bars.size(); ++b) {
        TimeSig ts = master_bar_time_sig(index.master_bars[b], source);
        pugi::xml_node bar_el = index.bar(index.bar_id(b, track_pos));
        for (auto [slot, voice_id] : index.voice_slots(bar_el)) {
            // Every voice slot restarts at the bar's start tick; its beats are laid end to end
            // from there.
            std::int64_t pos = bar_tick;
            for (std::string_view beat_id : index.beat_ids(index.voice(voice_id))) {
                pugi::xml_node beat = index.beat(beat_id);
                pugi::xml_node rhythm = index.beat_rhythm(beat);
                auto [cached, fresh] = rhythm_ticks.try_emplace(rhythm.internal_object(), 0);
                if (fresh) {
                    cached->second = platform::round_int_half_even(
                        _rhythm_duration_ticks(rhythm, ticks_per_beat, source));
                }
                const std::int64_t dur = cached->second;
                for (std::string_view note_id : index.note_ids(beat)) {
                    pugi::xml_node note_el = index.note(note_id);
                    std::optional<std::pair<int, int>> pitch = note_pitch(note_el, rule, source);
                    if (!pitch) continue;
                    pugi::xml_node tie = note_el.child("Tie");
                    const bool origin = tie && attribute_true(tie, "origin");
                    const bool destination = tie && attribute_true(tie, "destination");
                    const std::pair<int, int> key{slot, pitch->first};
                    auto it = open.find(key);
                    if (destination && it != open.end()) {
                        // The tied note is stretched to the end of this beat. Example: a quarter
                        // at tick 0 with a tie origin, then a quarter at 480 with a tie
                        // destination, gives 480 + 480 − 0 = 960.
                        it->second.event.duration = pos + dur - it->second.event.start;
                        // A note that is both destination and origin keeps the tie open for the
                        // next note.
                        if (!origin) {
                            emitted.push_back(it->second);
                            open.erase(it);
                        }
                        continue;
                    }
                    // A destination with no open tie for its key reaches here and starts a fresh
                    // note.
                    Pending note{{pos, dur, pitch->second}, pitch->first};
                    if (!origin) {
                        emitted.push_back(note);
                    } else if (it != open.end()) {
                        emitted.push_back(it->second);
                        it->second = note;
                    } else {
                        open.emplace(key, note);
                    }
                }
                pos += dur;
            }
        }
        // The bar advances by its time signature length, not by how far the voices reached. An
        // overfull or underfull voice therefore does not shift later bars.
        bar_tick += bar_ticks(ts, ticks_per_beat);
    }
    // Ties still open at the end of the score are emitted with the length they had reached.
    for (auto& [key, note] : open)
        emitted.push_back(note);

    // Overlaps: within one raw pitch, a note reaching past the next one's start ends there.
    std::vector<std::size_t> order(emitted.size());
    // Positions are sorted rather than the notes, so `emitted` keeps its order for the final
    // stable sort.
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (emitted[a].raw != emitted[b].raw) return emitted[a].raw < emitted[b].raw;
        return emitted[a].event.start < emitted[b].event.start;
    });
    // Only neighbours with the same raw pitch are compared. Example: raw 38 at 0 lasting 960, then
    // raw 38 at 480, cuts the first note to 480. Two hits at the same tick cut the first to 0, and
    // it is dropped below.
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        Pending& cur = emitted[order[k]];
        const Pending& next = emitted[order[k + 1]];
        if (next.raw != cur.raw) continue;
        if (cur.event.start + cur.event.duration > next.event.start)
            cur.event.duration = next.event.start - cur.event.start;
    }

    std::vector<NoteEvent> notes;
    notes.reserve(emitted.size());
    for (const Pending& p : emitted) {
        // Notes cut to zero length, or with a zero-length rhythm, are left out.
        if (p.event.duration > 0) notes.push_back(p.event);
    }
    // A stable sort keeps notes with equal start in emission order.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const NoteEvent& a, const NoteEvent& b) { return a.start < b.start; });
    return notes;
}

}  // namespace align_test
