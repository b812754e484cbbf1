// Score builder: writes the GPIF element layout Guitar Pro writes, from the compact description.
#include "tools/testkit/gpif_builder.h"

#include <charconv>
#include <map>
#include <sstream>
#include <tuple>

#include <pugixml.hpp>

#include "platform/zip_archive.h"

namespace testkit {
namespace {

// Each Bar's Voices row is padded with -1 to this many entries. A bar with one present voice
// writes e.g. "0 -1 -1 -1".
constexpr int VOICE_SLOTS = 4;

// With no format argument, to_chars gives the shortest text that reads back as the same double, so
// 120.0 becomes "120" and 92.5 becomes "92.5".
std::string num_text(double x) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, end);
}

// Space-separated row, e.g. {3, 4, 5} gives "3 4 5". An empty vector gives "", which add_text
// turns into an element with no text.
template <typename T>
std::string join(const std::vector<T>& items) {
    std::string out;
    for (const T& item : items) {
        if (!out.empty()) out += ' ';
        if constexpr (std::is_same_v<T, std::string>) {
            out += item;
        } else {
            out += std::to_string(item);
        }
    }
    return out;
}

// An empty text adds no pcdata child, so the element is written empty. Callers rely on this for
// empty Beats rows and for "" articulation numbers.
pugi::xml_node add_text(pugi::xml_node parent, const char* name, const std::string& text) {
    pugi::xml_node el = parent.append_child(name);
    if (!text.empty()) el.append_child(pugi::node_pcdata).set_value(text.c_str());
    return el;
}

// Unlike add_text, always adds a CDATA child, even for empty text. Title and Section/Letter
// therefore carry an empty CDATA section.
pugi::xml_node add_cdata(pugi::xml_node parent, const char* name, const std::string& text) {
    pugi::xml_node el = parent.append_child(name);
    el.append_child(pugi::node_cdata).set_value(text.c_str());
    return el;
}

// Assigns ids in order of appearance and collects the flat tables.
struct Writer {
    // Table nodes that the methods below append to; gpif_xml creates them in this order under the
    // root.
    pugi::xml_node bars, voices, beats, notes, rhythms;
    // One counter per table, each starting at 0. An element's id is therefore its position within
    // its own table.
    int next_bar = 0, next_voice = 0, next_beat = 0, next_note = 0;
    // Key is (note_value, dots, tuplet_num, tuplet_den); each value is the Rhythm id handed out
    // for that key.
    std::map<std::tuple<std::string, int, int, int>, int> rhythm_ids;

    // A new key gets the current map size as its id. Beats {"Quarter", {}} and {"Quarter", {38}}
    // share Rhythm 0, and a later {"Eighth"} gets 1. tuplet_den is part of the key even when
    // tuplet_num is 0.
    int rhythm_id(const Beat& beat) {
        auto key = std::make_tuple(beat.note_value, beat.dots, beat.tuplet_num, beat.tuplet_den);
        auto it = rhythm_ids.find(key);
        if (it != rhythm_ids.end()) return it->second;
        int id = static_cast<int>(rhythm_ids.size());
        rhythm_ids.emplace(key, id);
        pugi::xml_node r = rhythms.append_child("Rhythm");
        r.append_attribute("id") = id;
        add_text(r, "NoteValue", beat.note_value);
        if (beat.dots > 0) r.append_child("AugmentationDot").append_attribute("count") = beat.dots;
        // The tuplet is written only when tuplet_num > 0; den is copied as given.
        if (beat.tuplet_num > 0) {
            pugi::xml_node t = r.append_child("PrimaryTuplet");
            t.append_attribute("num") = beat.tuplet_num;
            t.append_attribute("den") = beat.tuplet_den;
        }
        return id;
    }

    int note(const Note& n) {
        int id = next_note++;
        pugi::xml_node el = notes.append_child("Note");
        el.append_attribute("id") = id;
        // A Tie element is written only when at least one flag is set; both attributes are always
        // present.
        if (n.tie_origin || n.tie_destination) {
            pugi::xml_node tie = el.append_child("Tie");
            tie.append_attribute("origin") = n.tie_origin ? "true" : "false";
            tie.append_attribute("destination") = n.tie_destination ? "true" : "false";
        }
        // A note with neither articulation nor midi is written as a bare Note with only its id.
        if (n.articulation) add_text(el, "InstrumentArticulation", std::to_string(*n.articulation));
        if (n.midi) {
            pugi::xml_node props = el.append_child("Properties");
            pugi::xml_node p = props.append_child("Property");
            p.append_attribute("name") = "Midi";
            add_text(p, "Number", std::to_string(*n.midi));
        }
        return id;
    }

    // The notes are written first, so their ids come before this beat's id; the Notes row lists
    // them in note order.
    int beat(const Beat& b) {
        std::vector<int> note_ids;
        for (const Note& n : b.notes)
            note_ids.push_back(note(n));
        int id = next_beat++;
        pugi::xml_node el = beats.append_child("Beat");
        el.append_attribute("id") = id;
        add_text(el, "Dynamic", "MF");
        // Rhythm is looked up after the Beat element is appended, so a new Rhythm is added to its
        // table at the same step.
        el.append_child("Rhythm").append_attribute("ref") = rhythm_id(b);
        // A beat with no notes is a rest and gets no Notes element.
        if (!note_ids.empty()) add_text(el, "Notes", join(note_ids));
        return id;
    }

    // The voice's beats are written before the voice takes its id. A voice with no beats gets an
    // empty Beats element.
    int voice(const Voice& v) {
        std::vector<int> beat_ids;
        for (const Beat& b : v.beats)
            beat_ids.push_back(beat(b));
        int id = next_voice++;
        pugi::xml_node el = voices.append_child("Voice");
        el.append_attribute("id") = id;
        add_text(el, "Beats", join(beat_ids));
        return id;
    }

    int bar(const Bar& b) {
        std::vector<int> slots;
        for (const Voice& v : b.voices)
            slots.push_back(v.absent ? -1 : voice(v));
        while (slots.size() < VOICE_SLOTS)
            slots.push_back(-1);
        int id = next_bar++;
        pugi::xml_node el = bars.append_child("Bar");
        el.append_attribute("id") = id;
        add_text(el, "Clef", "Neutral");
        add_text(el, "Voices", join(slots));
        return id;
    }
};

// Fields shared by every automation. Linear and Visible are always "false" and "true".
void write_automation_head(pugi::xml_node a, const char* type, int bar, double position) {
    add_text(a, "Type", type);
    add_text(a, "Linear", "false");
    add_text(a, "Bar", std::to_string(bar));
    add_text(a, "Position", num_text(position));
    add_text(a, "Visible", "true");
}

void write_master_track(pugi::xml_node root, const Score& score) {
    pugi::xml_node mt = root.append_child("MasterTrack");
    std::vector<int> track_ids;
    // Track ids are 0..n-1, matching the ids write_track receives from gpif_xml's loop.
    for (std::size_t i = 0; i < score.tracks.size(); ++i)
        track_ids.push_back(static_cast<int>(i));
    add_text(mt, "Tracks", join(track_ids));
    if (score.original_tempo) add_text(mt, "OriginalTempo", num_text(*score.original_tempo));
    // With has_master_automations false, no tempos or sync points are written at all.
    if (!score.has_master_automations) return;
    pugi::xml_node autos = mt.append_child("Automations");
    for (const TempoChange& t : score.tempos) {
        pugi::xml_node a = autos.append_child("Automation");
        write_automation_head(a, "Tempo", t.bar, t.position);
        // The bpm followed by a constant " 2", e.g. 120 becomes "120 2".
        add_text(a, "Value", num_text(t.bpm) + " 2");
    }
    for (const SyncPoint& s : score.sync_points) {
        pugi::xml_node a = autos.append_child("Automation");
        // Sync points are always placed at position 0 of their bar, and BarIndex repeats that bar.
        write_automation_head(a, "SyncPoint", s.bar, 0.0);
        pugi::xml_node v = a.append_child("Value");
        add_text(v, "BarIndex", std::to_string(s.bar));
        add_text(v, "BarOccurrence", std::to_string(s.occurrence));
        add_text(v, "ModifiedTempo", num_text(s.modified_tempo));
        add_text(v, "OriginalTempo", num_text(s.original_tempo));
        add_text(v, "FrameOffset", std::to_string(s.frame_offset));
    }
}

void write_track(pugi::xml_node tracks, const Track& track, int id) {
    pugi::xml_node el = tracks.append_child("Track");
    el.append_attribute("id") = id;
    if (track.name) add_cdata(el, "Name", *track.name);
    if (!track.has_instrument_set) return;
    pugi::xml_node set = el.append_child("InstrumentSet");
    // A drumKit set is always named "Drums", whatever the track's name. Any other type takes the
    // track name, or "" when it has none.
    add_text(set, "Name", track.instrument_type == "drumKit" ? "Drums" : track.name.value_or(""));
    add_text(set, "Type", track.instrument_type);
    add_text(set, "LineCount", "5");
    // has_elements false keeps Name, Type and LineCount but omits Elements.
    if (!track.has_elements) return;
    pugi::xml_node elements = set.append_child("Elements");
    for (const Element& e : track.elements) {
        pugi::xml_node element = elements.append_child("Element");
        if (e.name) add_text(element, "Name", *e.name);
        // Element type follows the track's type, not the element: only "drumKit" yields "drum".
        add_text(element, "Type", track.instrument_type == "drumKit" ? "drum" : "pitched");
        if (!e.has_articulations) continue;
        pugi::xml_node arts = element.append_child("Articulations");
        for (const Articulation& a : e.articulations) {
            pugi::xml_node art = arts.append_child("Articulation");
            add_text(art, "Name", a.name);
            // nullopt omits the element; "" writes it empty.
            if (a.input_midi) add_text(art, "InputMidiNumbers", *a.input_midi);
            if (a.output_midi) add_text(art, "OutputMidiNumber", *a.output_midi);
        }
    }
}

void write_master_bar(pugi::xml_node list, const MasterBar& mb, const std::vector<int>& bar_ids) {
    pugi::xml_node el = list.append_child("MasterBar");
    // Every master bar gets the same fixed Key (AccidentalCount 0, Mode Major).
    pugi::xml_node key = el.append_child("Key");
    add_text(key, "AccidentalCount", "0");
    add_text(key, "Mode", "Major");
    if (!mb.time.empty()) add_text(el, "Time", mb.time);
    // repeat_start true with count 0 writes start="true" end="false" count="0". A count of 2
    // writes end="true" count="2".
    if (mb.repeat_start || mb.repeat_end_count > 0) {
        pugi::xml_node r = el.append_child("Repeat");
        r.append_attribute("start") = mb.repeat_start ? "true" : "false";
        r.append_attribute("end") = mb.repeat_end_count > 0 ? "true" : "false";
        r.append_attribute("count") = mb.repeat_end_count;
    }
    if (!mb.alternate_endings.empty()) add_text(el, "AlternateEndings", join(mb.alternate_endings));
    if (mb.section) {
        pugi::xml_node s = el.append_child("Section");
        add_cdata(s, "Letter", "");
        add_cdata(s, "Text", *mb.section);
    }
    // Within Directions, all targets are written before all jumps, whatever order the test
    // intended.
    if (!mb.targets.empty() || !mb.jumps.empty()) {
        pugi::xml_node d = el.append_child("Directions");
        for (const std::string& t : mb.targets)
            add_text(d, "Target", t);
        for (const std::string& j : mb.jumps)
            add_text(d, "Jump", j);
    }
    // One bar id per track, from the Bars just written for this master bar.
    add_text(el, "Bars", join(bar_ids));
}

}  // namespace

// ---- Note, Voice -----------------------------------------------------------------------------

Note Note::art(int index) {
    // midi stays empty, so no Properties element is written.
    Note n;
    n.articulation = index;
    return n;
}

Note Note::art(int index, int midi_number) {
    // Uses the implicit int constructor, so both Midi and InstrumentArticulation are written.
    Note n(midi_number);
    n.articulation = index;
    return n;
}

// Copies keep the other tie flag. tie_from() on a note already made with tie_to() equals
// tie_through().
Note Note::tie_from() const {
    Note n = *this;
    n.tie_origin = true;
    return n;
}

Note Note::tie_to() const {
    Note n = *this;
    n.tie_destination = true;
    return n;
}

Note Note::tie_through() const {
    Note n = *this;
    n.tie_origin = true;
    n.tie_destination = true;
    return n;
}

// bar() writes this slot as -1 without consuming a voice id.
Voice Voice::empty_slot() {
    Voice v;
    v.absent = true;
    return v;
}

// ---- Building blocks -------------------------------------------------------------------------

std::vector<Element> drum_kit_elements() {
    // Each articulation's input and output numbers are written as decimal text.
    auto art = [](std::string name, int in, int out) {
        return Articulation{std::move(name), std::to_string(in), std::to_string(out)};
    };
    return {
        {"Kick Drum", {art("Hit", 36, 36)}},
        {"Snare", {art("Hit", 38, 38), art("Side Stick", 37, 37), art("Rim Shot", 40, 40)}},
        {"Charley", {art("Closed", 42, 42), art("Pedal", 44, 44), art("Open", 46, 46)}},
        {"Ride", {art("Middle", 51, 51)}},
        {"Crash", {art("Hit", 49, 49)}},
        {"Tom High", {art("Hit", 50, 50)}},
        {"Tom Mid", {art("Hit", 47, 47)}},
        {"Tom Low", {art("Hit", 45, 45)}},
    };
}

Track drum_kit_track(std::string name) {
    Track t;
    t.name = std::move(name);
    t.instrument_type = "drumKit";
    t.elements = drum_kit_elements();
    return t;
}

Track melodic_track(std::string name, std::string instrument_type) {
    Track t;
    t.name = std::move(name);
    t.instrument_type = std::move(instrument_type);
    // One "Pitched" element with a single articulation: empty name, empty InputMidiNumbers
    // element, output "0".
    t.elements = {{"Pitched", {Articulation{"", "", "0"}}}};
    return t;
}

Bar drum_bar(std::vector<Beat> beats) {
    return Bar{{Voice{std::move(beats)}}};
}

Bar voices_bar(std::vector<std::vector<Beat>> voices) {
    Bar bar;
    for (auto& beats : voices)
        bar.voices.push_back(Voice{std::move(beats)});
    return bar;
}

Bar rest_bar() {
    // One whole-note beat with no notes, so the only beat has no Notes element.
    return drum_bar({{"Whole", {}}});
}

std::vector<Beat> kick_on_one_and_three() {
    return {{"Quarter", {36}}, {"Quarter", {}}, {"Quarter", {36}}, {"Quarter", {}}};
}

Score drum_score(int n_bars, double bpm, std::vector<Beat> beats) {
    Score score;
    score.tracks.push_back(drum_kit_track("Drums"));
    // Every master bar gets its own copy of beats and the default "4/4" time. n_bars <= 0 leaves
    // no master bars, but a tempo is still added.
    for (int i = 0; i < n_bars; ++i) {
        MasterBar mb;
        mb.bars.push_back(drum_bar(beats));
        score.master_bars.push_back(std::move(mb));
    }
    score.tempos.push_back({0, bpm, 0.0});
    return score;
}

// ---- Output ----------------------------------------------------------------------------------

std::string gpif_xml(const Score& score) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("GPIF");
    add_text(root, "GPVersion", "8.1.3");
    pugi::xml_node head = root.append_child("Score");
    add_cdata(head, "Title", "");
    write_master_track(root, score);

    pugi::xml_node tracks = root.append_child("Tracks");
    for (std::size_t i = 0; i < score.tracks.size(); ++i) {
        write_track(tracks, score.tracks[i], static_cast<int>(i));
    }
    // MasterBars is appended before the Writer's tables, so it precedes Bars in the document even
    // though it is filled in the same loop.
    pugi::xml_node master_bars = root.append_child("MasterBars");
    Writer w{root.append_child("Bars"),
             root.append_child("Voices"),
             root.append_child("Beats"),
             root.append_child("Notes"),
             root.append_child("Rhythms"),
             0,
             0,
             0,
             0,
             {}};
    // Bar ids continue across master bars. With two tracks and three master bars, ids run 0..5 and
    // master bar 1 lists "2 3".
    for (const MasterBar& mb : score.master_bars) {
        std::vector<int> bar_ids;
        for (const Bar& b : mb.bars)
            bar_ids.push_back(w.bar(b));
        write_master_bar(master_bars, mb, bar_ids);
    }
    std::ostringstream out;
    // The indent string is empty, so elements go on separate lines with no leading spaces.
    // pugixml's own declaration is suppressed and a fixed one is prepended.
    doc.save(out, "", pugi::format_indent | pugi::format_no_declaration);
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + out.str();
}

void write_gp_xml(const std::string& gpif_text, const std::filesystem::path& path) {
    // A bare file name has no parent path, so no folder is created and the archive is written
    // relative to the working directory.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // Entry 0 is the "Content/" folder entry and has no data.
    std::vector<platform::ZipEntry> entries(4);
    entries[0].name = "Content/";
    entries[1].name = "Content/score.gpif";
    entries[1].data = gpif_text;
    entries[2].name = "VERSION";
    entries[2].data = "7.0";
    entries[3].name = "meta.json";
    entries[3].data = "{}";
    platform::write_zip(path, entries);
}

void write_gp(const Score& score, const std::filesystem::path& path) {
    write_gp_xml(gpif_xml(score), path);
}

}  // namespace testkit
