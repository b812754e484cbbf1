// Score reader: the score container, the id tables of the document, tracks, tempi, drum hits,
// sections and articulation tables.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>

#include "experiments/align_test.h"
#include "platform/errors.h"
#include "platform/rounding.h"
#include "platform/xml_text.h"
#include "platform/zip_archive.h"

namespace align_test {
namespace {

// The path of the score document inside the container archive; it is also named in XML error
// messages.
constexpr std::string_view SCORE_MEMBER = "Content/score.gpif";
// Tempi a score may state; anything outside (0, a NaN, 1e308) is a damaged file, and would give
// bars of no length or of infinite length.
constexpr double MIN_TEMPO_BPM = 1.0;
constexpr double MAX_TEMPO_BPM = 1000.0;

using platform::FormatError;

// Prefixes the message with `source`; it never returns.
[[noreturn]] void fault(std::string_view source, const std::string& what) {
    throw FormatError(std::string(source) + ": " + what);
}

// Parsed as `long long`, then range-checked, so an oversized number is reported as out of range
// rather than wrapped.
int to_int(std::string_view text, std::string_view source, std::string_view what) {
    long long v = 0;
    try {
        v = platform::parse_int(text, what);
    } catch (const FormatError& e) {
        fault(source, e.what());
    }
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        fault(source, std::string(what) + ": integer out of range: '" + std::string(text) + "'");
    }
    return static_cast<int>(v);
}

// The catch block always throws through `fault`, so every path either returns or throws.
double to_double(std::string_view text, std::string_view source, std::string_view what) {
    try {
        return platform::parse_double(text, what);
    } catch (const FormatError& e) {
        fault(source, e.what());
    }
}

// Writing the check as a negated range test makes NaN fail it too.
double to_tempo(std::string_view text, std::string_view source, std::string_view what) {
    double bpm = to_double(text, source, what);
    if (!(bpm >= MIN_TEMPO_BPM && bpm <= MAX_TEMPO_BPM)) {
        fault(source, std::string(what) + ": tempo " + std::string(platform::strip(text)) +
                          " is outside 1-1000 bpm");
    }
    return bpm;
}

// A required child list of the root.
pugi::xml_node root_list(pugi::xml_node root, const char* name, std::string_view source) {
    // The list's absence is reported as a FormatError naming `source`.
    pugi::xml_node list = root.child(name);
    if (!list) fault(source, std::string("score has no ") + name + " list");
    return list;
}

// Elements are counted first so the map is sized once. Keys view the attribute text inside the XML
// document, which must outlive the map. With duplicate ids the first element is kept. A missing
// list yields an empty map.
void index_by_id(pugi::xml_node list, const char* item,
                 std::unordered_map<std::string_view, pugi::xml_node>& map) {
    std::size_t n = 0;
    for (pugi::xml_node el = list.child(item); el; el = el.next_sibling(item))
        ++n;
    map.reserve(n);
    for (pugi::xml_node el = list.child(item); el; el = el.next_sibling(item)) {
        map.emplace(el.attribute("id").value(), el);
    }
}

pugi::xml_node lookup(const std::unordered_map<std::string_view, pugi::xml_node>& map,
                      std::string_view id, const char* kind, std::string_view source) {
    // An id that no element declares throws FormatError naming the kind, rather than returning a
    // null node.
    auto it = map.find(id);
    if (it == map.end())
        fault(source, std::string("dangling ") + kind + " id '" + std::string(id) + "'");
    return it->second;
}

// A linear search, used on the small pitch lists.
bool contains(const auto& set, int value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Lowers byte by byte through `unsigned char`, so bytes above 127 are passed to `tolower` without
// a negative value.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Stripped text of a Name child; "?" when the child is missing.
std::string name_or_question(pugi::xml_node node) {
    // A Name child that is present but empty gives an empty string, not "?".
    pugi::xml_node name = node.child("Name");
    if (!name) return "?";
    return std::string(platform::strip(name.text().get()));
}

std::optional<int> optional_int(pugi::xml_node node, const char* child, std::string_view source,
                                std::string_view what) {
    // Blank or whitespace-only text counts as absent; anything else must parse as an integer or
    // throws.
    std::string_view text = platform::strip(platform::child_text(node, child));
    if (text.empty()) return std::nullopt;
    return to_int(text, source, what);
}

// Tempo automations of the master track in document order: bar -> bpm, a later one replacing an
// earlier one for the same bar. A score without MasterTrack/Automations has none.
std::map<int, double> tempo_automations(pugi::xml_node root, std::string_view source) {
    std::map<int, double> tempos;
    pugi::xml_node automations = root.child("MasterTrack").child("Automations");
    for (pugi::xml_node a = automations.child("Automation"); a; a = a.next_sibling("Automation")) {
        // Automations of other types are skipped.
        if (platform::child_text(a, "Type") != "Tempo") continue;
        int bar = to_int(platform::child_text(a, "Bar"), source, "tempo automation Bar");
        // Only the first whitespace-separated token of Value is read as the tempo.
        std::vector<std::string_view> value = platform::split_ws(platform::child_text(a, "Value"));
        if (value.empty())
            fault(source, "tempo automation at bar " + std::to_string(bar) + " has no Value");
        // Assigning by bar lets a later automation for the same bar replace an earlier one, in
        // document order.
        tempos[bar] = to_tempo(value.front(), source, "tempo automation Value");
    }
    return tempos;
}

std::optional<double> declared_tempo(pugi::xml_node root, std::string_view source) {
    // Searches the whole document depth-first and uses the first OriginalTempo element found
    // anywhere.
    pugi::xml_node el = root.find_node(
        [](pugi::xml_node n) { return std::strcmp(n.name(), "OriginalTempo") == 0; });
    if (!el) return std::nullopt;
    return to_tempo(el.text().get(), source, "OriginalTempo");
}

std::vector<double> rounded_unique(std::vector<double> positions) {
    // Rounding to 4 decimals lets positions that differ only by float error merge. Example:
    // 0.33333 and 0.333329 both become 0.3333 and are kept once after sorting.
    for (double& p : positions)
        p = platform::round_half_even(p, 4);
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

struct BarHits {
    std::vector<double> kick, snare, hihat;
};

BarHits drum_hits_of_bar(const ScoreIndex& index, pugi::xml_node bar_el, TimeSig ts,
                         const std::vector<DrumArticulation>& table) {
    BarHits hits;
    for (auto [slot, voice_id] : index.voice_slots(bar_el)) {
        (void)slot;
        double pos = 0.0;
        for (std::string_view beat_id : index.beat_ids(index.voice(voice_id))) {
            pugi::xml_node beat = index.beat(beat_id);
            pugi::xml_node rhythm = index.beat_rhythm(beat);
            // The position is a fraction of the bar from the note value alone. Example: a quarter
            // (0.25) in 4/4 is 0.25 × 4 / 4 = 0.25 of the bar, and in 3/4 it is 0.25 × 4 / 3 ≈
            // 0.333.
            double dur = note_value_fraction(platform::child_text(rhythm, "NoteValue")) *
                         ts.second / ts.first;
            for (std::string_view note_id : index.note_ids(beat)) {
                std::optional<int> midi =
                    note_midi_number(index.note(note_id), table, index.source);
                // Notes with no MIDI number are ignored. Kick is tested before snare and snare
                // before hi-hat, so a number on several lists is counted under the first only.
                if (!midi) continue;
                if (contains(KICK_MIDI, *midi)) {
                    hits.kick.push_back(pos);
                } else if (contains(SNARE_MIDI, *midi)) {
                    hits.snare.push_back(pos);
                } else if (contains(HIHAT_MIDI, *midi)) {
                    hits.hihat.push_back(pos);
                }
            }
            pos += dur;
        }
    }
    return hits;
}

// The drum track's position among the candidates, or none.
std::optional<std::size_t> choose_drum_track(const ScoreIndex& index, std::string_view substr) {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < index.tracks.size(); ++i) {
        if (_is_drum_track(index.tracks[i], substr)) candidates.push_back(i);
    }
    if (candidates.empty()) return std::nullopt;
    // A single candidate is returned without counting hits. With several, the strict comparison
    // keeps the earliest track among equal counts.
    if (candidates.size() == 1) return candidates.front();
    std::size_t best = candidates.front();
    int best_count = -1;
    for (std::size_t pos : candidates) {
        int count =
            _count_kick_snare_hits(index, pos, _flatten_drum_articulations(index.tracks[pos]));
        if (count > best_count) {
            best = pos;
            best_count = count;
        }
    }
    return best;
}

}  // namespace

// ---- Document --------------------------------------------------------------------------------

Gpif parse_gpif(std::string_view xml_text, std::string source) {
    // The document is held by a shared pointer, so copies of the returned value share one parsed
    // tree.
    auto doc = std::make_shared<pugi::xml_document>();
    pugi::xml_parse_result result = doc->load_buffer(xml_text.data(), xml_text.size(),
                                                     pugi::parse_default, pugi::encoding_utf8);
    // An XML error reports pugixml's description and the byte offset where parsing stopped.
    if (!result) {
        fault(source, std::string(SCORE_MEMBER) + " is not well-formed XML: " +
                          result.description() + " at offset " + std::to_string(result.offset));
    }
    if (!doc->document_element()) fault(source, std::string(SCORE_MEMBER) + " has no root element");
    return Gpif{std::move(doc), std::move(source)};
}

Gpif load_gpif(const std::filesystem::path& gp_path) {
    // The archive member is read into text; the path's string becomes the source named in every
    // later error.
    std::string text = platform::read_zip_member(gp_path, SCORE_MEMBER);
    return parse_gpif(text, gp_path.string());
}

ScoreIndex index_score(const Gpif& gpif) {
    ScoreIndex index;
    index.source = gpif.source;
    // The index points into `gpif`'s document. Its nodes and id keys stay valid only while that
    // document is alive.
    index.root = gpif.root();
    // Tracks and MasterBars are required. The Bars, Voices, Beats, Notes and Rhythms lists may be
    // missing, which leaves their maps empty, and any lookup into them throws as dangling.
    pugi::xml_node tracks = root_list(index.root, "Tracks", index.source);
    for (pugi::xml_node t = tracks.child("Track"); t; t = t.next_sibling("Track")) {
        index.tracks.push_back(t);
    }
    pugi::xml_node master_bars = root_list(index.root, "MasterBars", index.source);
    for (pugi::xml_node mb = master_bars.first_child(); mb; mb = mb.next_sibling()) {
        // Every element child counts as a master bar whatever its name, and comments or text are
        // skipped. The section readers below number bars the same way.
        if (mb.type() == pugi::node_element) index.master_bars.push_back(mb);
    }
    index_by_id(index.root.child("Bars"), "Bar", index.bars);
    index_by_id(index.root.child("Voices"), "Voice", index.voices);
    index_by_id(index.root.child("Beats"), "Beat", index.beats);
    index_by_id(index.root.child("Notes"), "Note", index.notes);
    index_by_id(index.root.child("Rhythms"), "Rhythm", index.rhythms);
    return index;
}

pugi::xml_node ScoreIndex::bar(std::string_view id) const {
    return lookup(bars, id, "bar", source);
}
pugi::xml_node ScoreIndex::voice(std::string_view id) const {
    return lookup(voices, id, "voice", source);
}
pugi::xml_node ScoreIndex::beat(std::string_view id) const {
    return lookup(beats, id, "beat", source);
}
pugi::xml_node ScoreIndex::note(std::string_view id) const {
    return lookup(notes, id, "note", source);
}
pugi::xml_node ScoreIndex::rhythm(std::string_view id) const {
    return lookup(rhythms, id, "rhythm", source);
}

// A master bar's Bars text lists one bar id per track, in track order. An out-of-range `bar_index`
// makes `at` throw std::out_of_range.
std::string_view ScoreIndex::bar_id(std::size_t bar_index, std::size_t track_pos) const {
    std::vector<std::string_view> ids =
        platform::split_ws(platform::child_text(master_bars.at(bar_index), "Bars"));
    if (track_pos >= ids.size()) {
        fault(source, "master bar " + std::to_string(bar_index) + " lists " +
                          std::to_string(ids.size()) + " bars for " +
                          std::to_string(tracks.size()) + " tracks");
    }
    return ids[track_pos];
}

std::vector<std::pair<int, std::string_view>> ScoreIndex::voice_slots(pugi::xml_node bar_el) const {
    std::vector<std::pair<int, std::string_view>> slots;
    int slot = 0;
    for (std::string_view id : platform::split_ws(platform::child_text(bar_el, "Voices"))) {
        // "-1" marks an empty voice slot. Slot numbers keep their position, so "0 -1 5" gives (0,
        // "0") and (2, "5").
        if (id != "-1") slots.emplace_back(slot, id);
        ++slot;
    }
    return slots;
}

std::vector<std::string_view> ScoreIndex::beat_ids(pugi::xml_node voice_el) const {
    return platform::split_ws(platform::child_text(voice_el, "Beats"));
}

std::vector<std::string_view> ScoreIndex::note_ids(pugi::xml_node beat_el) const {
    return platform::split_ws(platform::child_text(beat_el, "Notes"));
}

pugi::xml_node ScoreIndex::beat_rhythm(pugi::xml_node beat_el) const {
    // A beat without a Rhythm child throws; otherwise its ref attribute is resolved through the
    // rhythm table.
    pugi::xml_node r = beat_el.child("Rhythm");
    if (!r)
        fault(source, "beat '" + std::string(beat_el.attribute("id").value()) + "' has no Rhythm");
    return rhythm(r.attribute("ref").value());
}

// ---- Tables and small readers ----------------------------------------------------------------

double note_value_fraction(std::string_view note_value) {
    for (const auto& [name, fraction] : NOTE_VALUE_FRACTION) {
        if (name == note_value) return fraction;
    }
    // An unknown or missing note value counts as an eighth.
    return 0.125;
}

TimeSig master_bar_time_sig(pugi::xml_node master_bar, std::string_view source) {
    std::string_view text = platform::strip(platform::child_text(master_bar, "Time"));
    // A master bar without a Time child is 4/4. Example: "7/8" is split at the first slash into 7
    // and 8.
    if (text.empty()) return {4, 4};
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        fault(source, "time signature '" + std::string(text) + "' is not num/den");
    }
    int num = to_int(text.substr(0, slash), source, "time signature numerator");
    int den = to_int(text.substr(slash + 1), source, "time signature denominator");
    // Zero or negative parts are rejected, since bar lengths divide by the denominator.
    if (num <= 0 || den <= 0)
        fault(source, "time signature '" + std::string(text) + "' is not positive");
    return {num, den};
}

std::optional<int> note_midi_number(pugi::xml_node note_el,
                                    const std::vector<DrumArticulation>& table,
                                    std::string_view source) {
    // The first Midi property that has a Number child wins. A Midi property without one is skipped
    // and the search goes on.
    for (pugi::xml_node p = note_el.child("Properties").child("Property"); p;
         p = p.next_sibling("Property")) {
        if (std::strcmp(p.attribute("name").value(), "Midi") != 0) continue;
        pugi::xml_node number = p.child("Number");
        if (number) return to_int(number.text().get(), source, "note Midi number");
    }
    // Without a table there is no articulation fallback, so only the note's own Midi property
    // counts.
    if (table.empty()) return std::nullopt;
    std::string_view text =
        platform::strip(platform::child_text(note_el, "InstrumentArticulation"));
    if (text.empty()) return std::nullopt;
    int i = to_int(text, source, "note InstrumentArticulation");
    // An index outside the table gives no number, and so does an entry whose input number is
    // absent.
    if (i < 0 || static_cast<std::size_t>(i) >= table.size()) return std::nullopt;
    return table[static_cast<std::size_t>(i)].raw_midi;
}

// ---- Operations ------------------------------------------------------------------------------

double bar_duration_seconds(int numerator, int denominator, double bpm) {
    // Example: 4/4 at 120 bpm is 4 × 0.5 × 1 = 2.0 s; 6/8 at 120 bpm is 6 × 0.5 × 0.5 = 1.5 s.
    return numerator * (60.0 / bpm) * (4.0 / denominator);
}

bool _is_drum_track(pugi::xml_node track_el, std::string_view name_substr) {
    // A drum-kit instrument set marks a drum track whatever its name. Otherwise the name is
    // matched case-insensitively against the substring; an empty substring matches any non-empty
    // name.
    if (platform::child_text(track_el.child("InstrumentSet"), "Type") == "drumKit") return true;
    std::string_view name = platform::child_text(track_el, "Name");
    if (name.empty()) return false;
    return lower(name).find(lower(name_substr)) != std::string::npos;
}

std::vector<TrackInfo> list_tracks(const std::filesystem::path& gp_path) {
    Gpif gpif = load_gpif(gp_path);
    pugi::xml_node tracks = root_list(gpif.root(), "Tracks", gpif.source);
    std::vector<TrackInfo> out;
    int i = 0;
    // The index counts every Track element, so it matches positions in `ScoreIndex::tracks`.
    for (pugi::xml_node t = tracks.child("Track"); t; t = t.next_sibling("Track"), ++i) {
        std::string name(platform::strip(platform::child_text(t, "Name")));
        // Unnamed tracks get a 1-based label, e.g. position 0 becomes "Track 1".
        if (name.empty()) name = "Track " + std::to_string(i + 1);
        out.push_back({i, std::move(name), _is_drum_track(t)});
    }
    return out;
}

// Articulations of all elements are laid out in one list, element by element in document order. A
// note's InstrumentArticulation index is looked up against this order.
std::vector<DrumArticulation> _flatten_drum_articulations(pugi::xml_node track_el) {
    std::vector<DrumArticulation> table;
    pugi::xml_node elements = track_el.child("InstrumentSet").child("Elements");
    std::string source = "track '" + std::string(platform::child_text(track_el, "Name")) + "'";
    for (pugi::xml_node el = elements.child("Element"); el; el = el.next_sibling("Element")) {
        pugi::xml_node arts = el.child("Articulations");
        // Elements without an Articulations child add no entries, so they do not shift later
        // indices.
        if (!arts) continue;
        std::string element_name = name_or_question(el);
        for (pugi::xml_node a = arts.child("Articulation"); a; a = a.next_sibling("Articulation")) {
            DrumArticulation entry;
            entry.element = element_name;
            entry.articulation = name_or_question(a);
            // Several input numbers: the first is the one the editor writes for a new note.
            std::vector<std::string_view> inputs =
                platform::split_ws(platform::child_text(a, "InputMidiNumbers"));
            if (!inputs.empty())
                entry.raw_midi = to_int(inputs.front(), source, "InputMidiNumbers");
            entry.gm_midi = optional_int(a, "OutputMidiNumber", source, "OutputMidiNumber");
            table.push_back(std::move(entry));
        }
    }
    return table;
}

// Counts notes in every master bar and every non-empty voice slot of the track whose number is on
// the kick or snare list; a beat's notes may add several.
int _count_kick_snare_hits(const ScoreIndex& index, std::size_t track_pos,
                           const std::vector<DrumArticulation>& table) {
    int count = 0;
    for (std::size_t b = 0; b < index.master_bars.size(); ++b) {
        pugi::xml_node bar_el = index.bar(index.bar_id(b, track_pos));
        for (auto [slot, voice_id] : index.voice_slots(bar_el)) {
            (void)slot;
            for (std::string_view beat_id : index.beat_ids(index.voice(voice_id))) {
                for (std::string_view note_id : index.note_ids(index.beat(beat_id))) {
                    std::optional<int> midi =
                        note_midi_number(index.note(note_id), table, index.source);
                    if (midi && (contains(KICK_MIDI, *midi) || contains(SNARE_MIDI, *midi)))
                        ++count;
                }
            }
        }
    }
    return count;
}

SongData extract_song_data(const std::filesystem::path& gp_path,
                           std::string_view drums_track_name_substr) {
    Gpif gpif = load_gpif(gp_path);
    ScoreIndex index = index_score(gpif);
    const std::string& source = index.source;

    // With no drum track the table stays empty, and every bar gets empty hit lists below.
    std::optional<std::size_t> drum_pos = choose_drum_track(index, drums_track_name_substr);
    std::vector<DrumArticulation> table;
    if (drum_pos) table = _flatten_drum_articulations(index.tracks[*drum_pos]);

    SongData data;
    std::map<int, double> tempos = tempo_automations(index.root, source);
    // Tempo precedence: OriginalTempo, else the automation of the lowest bar, else ValueError.
    if (std::optional<double> declared = declared_tempo(index.root, source)) {
        data.original_tempo = *declared;
    } else if (!tempos.empty()) {
        data.original_tempo = tempos.begin()->second;
    } else {
        throw platform::ValueError("no tempo information found at all in " + gp_path.string());
    }

    std::size_t n = index.master_bars.size();
    data.n_bars = static_cast<int>(n);
    auto bar0 = tempos.find(0);
    // The running tempo starts from a bar-0 automation if there is one and carries forward.
    // Example: automations {0: 100, 8: 140} give bars 0-7 at 100 and bar 8 onward at 140.
    double current = bar0 != tempos.end() ? bar0->second : data.original_tempo;
    for (std::size_t b = 0; b < n; ++b) {
        auto it = tempos.find(static_cast<int>(b));
        if (it != tempos.end()) current = it->second;
        data.modified_tempo.push_back(current);

        TimeSig ts = master_bar_time_sig(index.master_bars[b], source);
        data.time_sig.push_back(ts);
        // Each track's bar id is looked up and discarded. A master bar listing fewer bars than
        // there are tracks therefore throws here, even for tracks not read.
        for (std::size_t t = 0; t < index.tracks.size(); ++t)
            index.bar_id(b, t);
        if (!drum_pos) {
            // Empty entries keep the three position lists the same length as the bar count.
            data.kick_positions.emplace_back();
            data.snare_positions.emplace_back();
            data.hihat_positions.emplace_back();
            continue;
        }
        BarHits hits = drum_hits_of_bar(index, index.bar(index.bar_id(b, *drum_pos)), ts, table);
        data.kick_positions.push_back(rounded_unique(std::move(hits.kick)));
        data.snare_positions.push_back(rounded_unique(std::move(hits.snare)));
        data.hihat_positions.push_back(rounded_unique(std::move(hits.hihat)));
    }
    return data;
}

std::set<int> extract_section_starts(const std::filesystem::path& gp_path) {
    Gpif gpif = load_gpif(gp_path);
    pugi::xml_node master_bars = root_list(gpif.root(), "MasterBars", gpif.source);
    std::set<int> starts;
    int i = 0;
    // Counting only element children keeps `i` equal to the master bar positions used by
    // `index_score`.
    for (pugi::xml_node mb = master_bars.first_child(); mb; mb = mb.next_sibling()) {
        if (mb.type() != pugi::node_element) continue;
        if (mb.child("Section")) starts.insert(i);
        ++i;
    }
    return starts;
}

std::vector<SectionMark> extract_sections(const std::filesystem::path& gp_path) {
    Gpif gpif = load_gpif(gp_path);
    pugi::xml_node master_bars = root_list(gpif.root(), "MasterBars", gpif.source);
    std::vector<SectionMark> sections;
    int i = 0;
    for (pugi::xml_node mb = master_bars.first_child(); mb; mb = mb.next_sibling()) {
        if (mb.type() != pugi::node_element) continue;
        if (pugi::xml_node section = mb.child("Section")) {
            std::string name = section.child("Text").text().as_string();
            // The Text is used if it is non-empty, else the Letter; with neither, the name is
            // empty.
            if (name.empty()) name = section.child("Letter").text().as_string();
            sections.push_back({i, std::move(name)});
        }
        ++i;
    }
    return sections;
}

std::vector<double> ground_truth_bar_starts(const SongData& data) {
    // The result holds n_bars + 1 times, the last being the end of the final bar. Example: two 4/4
    // bars at 120 bpm give 0, 2, 4. `time_sig` and `modified_tempo` must each hold at least
    // `n_bars` entries.
    std::vector<double> starts{0.0};
    starts.reserve(static_cast<std::size_t>(data.n_bars) + 1);
    double t = 0.0;
    for (std::size_t b = 0; b < static_cast<std::size_t>(data.n_bars); ++b) {
        t += bar_duration_seconds(data.time_sig[b].first, data.time_sig[b].second,
                                  data.modified_tempo[b]);
        starts.push_back(t);
    }
    return starts;
}

// ---- JSON ------------------------------------------------------------------------------------

nlohmann::json TrackInfo::to_json() const {
    return {{"index", index}, {"name", name}, {"is_drums", is_drums}};
}

nlohmann::json SongData::to_json() const {
    nlohmann::json j = {{"n_bars", n_bars},
                        {"original_tempo", original_tempo},
                        {"modified_tempo", modified_tempo},
                        {"time_sig", nlohmann::json::array()},
                        {"kick_positions", kick_positions},
                        {"snare_positions", snare_positions},
                        {"hihat_positions", hihat_positions}};
    // Each time signature is written as a two-element array [num, den].
    for (const TimeSig& ts : time_sig)
        j["time_sig"].push_back({ts.first, ts.second});
    // The key is only written when the value is set, which lets `from_json` tell an absent value
    // from zero.
    if (pickup_trim_quarters) j["pickup_trim_quarters"] = *pickup_trim_quarters;
    return j;
}

SongData SongData::from_json(const nlohmann::json& j) {
    SongData d;
    // Each required key is read with `at`, so a missing key throws instead of defaulting.
    d.n_bars = j.at("n_bars").get<int>();
    d.original_tempo = j.at("original_tempo").get<double>();
    d.modified_tempo = j.at("modified_tempo").get<std::vector<double>>();
    for (const auto& ts : j.at("time_sig"))
        d.time_sig.emplace_back(ts.at(0).get<int>(), ts.at(1).get<int>());
    d.kick_positions = j.at("kick_positions").get<std::vector<std::vector<double>>>();
    d.snare_positions = j.at("snare_positions").get<std::vector<std::vector<double>>>();
    d.hihat_positions = j.at("hihat_positions").get<std::vector<std::vector<double>>>();
    // An absent key leaves the optional unset.
    if (j.contains("pickup_trim_quarters")) {
        d.pickup_trim_quarters = j.at("pickup_trim_quarters").get<double>();
    }
    return d;
}

}  // namespace align_test
