// Repeat unrolling of scores: playback order, document rewrite and file rewrite.
#include "server/gp_unroll.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/file_search.h"
#include "platform/xml_text.h"
#include "platform/zip_archive.h"

namespace fs = std::filesystem;

namespace gp_unroll {

namespace {

// The archive member that holds the score XML. rewrite_file matches it exactly, case included, and
// throws FormatError when no member has this name.
constexpr std::string_view SCORE_MEMBER = "Content/score.gpif";
// serialise writes this declaration itself and saves with format_no_declaration, so every
// rewritten score starts with exactly this line.
constexpr std::string_view XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Where the walk stands with respect to the directions. Repeats are played only before the first
// jump; after it the walk runs on to the end, or to the Coda, the Double Coda or the Fine.
enum class WalkState { repeats, after_jump, to_coda, to_double_coda, to_fine };

// Da Capo jumps and the state each enters, in the order they are tested.
constexpr std::array<std::pair<std::string_view, WalkState>, 4> DA_CAPO_JUMPS{{
    {"DaCapo", WalkState::after_jump},
    {"DaCapoAlCoda", WalkState::to_coda},
    {"DaCapoAlDoubleCoda", WalkState::to_double_coda},
    {"DaCapoAlFine", WalkState::to_fine},
}};

// A Dal Segno jump: the jump name looked up in a bar's directions, the walk state it enters, and
// the Target name searched for, backwards first.
struct SegnoJump {
    std::string_view jump;
    WalkState state;
    std::string_view target;
};

// Dal Segno jumps, the state each enters and the target they go back to, in test order.
constexpr std::array<SegnoJump, 8> DAL_SEGNO_JUMPS{{
    {"DaSegno", WalkState::after_jump, "Segno"},
    {"DaSegnoAlCoda", WalkState::to_coda, "Segno"},
    {"DaSegnoAlDoubleCoda", WalkState::to_double_coda, "Segno"},
    {"DaSegnoAlFine", WalkState::to_fine, "Segno"},
    {"DaSegnoSegno", WalkState::after_jump, "SegnoSegno"},
    {"DaSegnoSegnoAlCoda", WalkState::to_coda, "SegnoSegno"},
    {"DaSegnoSegnoAlDoubleCoda", WalkState::to_double_coda, "SegnoSegno"},
    {"DaSegnoSegnoAlFine", WalkState::to_fine, "SegnoSegno"},
}};

// ASCII comparison byte by byte. The unsigned char cast keeps tolower defined for bytes above 127,
// and strings of different length never match.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A whole decimal integer (optionally signed, surrounded by white space), else nothing.
std::optional<long long> read_int(std::string_view text) {
    // The one '+' is dropped because from_chars rejects it. Both ends of the text must be
    // consumed: " 12 " gives 12, "12a" and "" give nothing, and a value beyond long long fails
    // through ec.
    text = platform::strip(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Answers 0 for no Repeat element, for an end attribute other than "true" in any case, and for a
// missing or empty count. An unreadable count gives 1, and any other value is clamped to [-1,
// 1000000]. Callers treat a result above 0 as a closing bar.
int repeat_count_of(pugi::xml_node repeat) {
    if (!repeat || !equals_ignore_case(repeat.attribute("end").value(), "true")) return 0;
    const pugi::xml_attribute count = repeat.attribute("count");
    if (!count || std::string_view(count.value()).empty()) return 0;
    const auto value = read_int(count.value());
    if (!value) return 1;
    return static_cast<int>(std::clamp<long long>(*value, -1, 1'000'000));
}

// Ending n sets bit n - 1, so "1 3" gives 0b101. Tokens that are not integers, or that fall
// outside 1..64, are ignored so the shift stays within 64 bits.
std::uint64_t endings_of(pugi::xml_node master_bar) {
    std::uint64_t mask = 0;
    for (std::string_view token :
         platform::split_ws(platform::child_text(master_bar, "AlternateEndings"))) {
        const auto number = read_int(token);
        if (number && *number >= 1 && *number <= 64) mask |= std::uint64_t{1} << (*number - 1);
    }
    return mask;
}

// Only Target and Jump children count, with their text stripped. Empty names are dropped, and a
// repeated name collapses into one set entry.
std::set<Direction> directions_of(pugi::xml_node master_bar) {
    std::set<Direction> out;
    for (pugi::xml_node child : master_bar.child("Directions").children()) {
        const std::string_view kind = child.name();
        if (kind != "Target" && kind != "Jump") continue;
        const std::string_view name = platform::strip(child.child_value());
        if (!name.empty()) out.emplace(std::string(kind), std::string(name));
    }
    return out;
}

// The range check keeps the shift defined. A pass of 64 or more never matches an ending.
bool has_bit(std::uint64_t mask, int bit) {
    return bit >= 0 && bit < 64 && ((mask >> bit) & 1U) != 0;
}

// The kind and name must match exactly, case included, unlike the Repeat attributes.
bool holds(const MasterBarInfo& bar, std::string_view kind, std::string_view name) {
    return bar.directions.count(Direction(std::string(kind), std::string(name))) > 0;
}

// ---- Playback walk -----------------------------------------------------------------------------

struct RepeatEntry {
    int group = -1;
    int opening = -1;
    std::vector<int> closings;  // sorted by index
    std::vector<int> counters;  // one per closing bar
    std::size_t current = 0;    // index into closings
    // Set when the group has several closing bars that all carry endings ("1 3" | "2 4"): the
    // passes are then counted once for the whole group, and a closing bar whose ending does not
    // hold the current pass is walked past instead of repeating.
    bool passes_by_endings = false;
    // The pass number, from 0, shared by all closing bars when passes_by_endings is set. Otherwise
    // counters are used.
    int pass = 0;
};

// The playback walk's state. bars and groups are references, so they must outlive the walk.
// position is the bar being visited, and order collects the bars played.
struct Walk {
    const std::vector<MasterBarInfo>& bars;
    const std::vector<RepeatGroup>& groups;
    int n = 0;
    int position = 0;
    WalkState state = WalkState::repeats;
    std::vector<int> order{};
    std::vector<RepeatEntry> stack{};
    // The groups on stack, so that coming back to an opening bar on a repeat does not push its
    // group a second time.
    std::set<int> on_stack{};
    // The ending mask of the last bar that had endings. Bars without endings that follow it
    // inherit the mask, so an ending can span several bars until a jump back or a new group resets
    // it.
    std::uint64_t carried = 0;

    // Called on every jump. Repeat state from before the jump is dropped, so the passes after it
    // start with no open groups.
    void clear_repeats() {
        stack.clear();
        on_stack.clear();
        carried = 0;
    }
};

// True only for groups with two or more closing bars that each carry endings. A single closing bar
// always uses the per-closing counters.
bool passes_by_endings(const RepeatGroup& group, const std::vector<MasterBarInfo>& bars) {
    return group.closings.size() > 1 &&
           std::all_of(group.closings.begin(), group.closings.end(),
                       [&](int bar) { return bars[bar].endings != 0; });
}

// Decides whether the bar at walk.position sounds on this pass. Once a jump has been taken, every
// bar plays and endings are ignored. Otherwise the bar's own endings are used, or the carried mask
// when it has none.
bool bar_plays(Walk& walk, const MasterBarInfo& bar) {
    if (walk.state != WalkState::repeats) return true;
    std::uint64_t mask = bar.endings != 0 ? bar.endings : walk.carried;
    const RepeatGroup& group = walk.groups[bar.group];
    // Entering a closed group at its opening bar pushes a fresh entry. Its closing bars are sorted
    // so that current steps through them in bar order, and the carried mask is reset so an ending
    // from before the group does not leak into it.
    if (group.opening == bar.index && group.closed && walk.on_stack.count(bar.group) == 0) {
        RepeatEntry entry;
        entry.group = bar.group;
        entry.opening = bar.index;
        entry.closings = group.closings;
        std::sort(entry.closings.begin(), entry.closings.end());
        entry.counters.assign(entry.closings.size(), 0);
        entry.passes_by_endings = passes_by_endings(group, walk.bars);
        walk.stack.push_back(std::move(entry));
        walk.on_stack.insert(bar.group);
        walk.carried = 0;
        mask = bar.endings;
    }
    // A bar with no open group, or with no ending in effect, always plays.
    if (walk.stack.empty() || mask == 0) return true;
    const RepeatEntry& top = walk.stack.back();
    // The pass number is 0-based and matches ending n at bit n - 1. On pass 1, a mask of 0b10
    // (ending 2) plays and 0b01 (ending 1) is skipped.
    const int iteration = top.passes_by_endings ? top.pass : top.counters[top.current];
    walk.carried = mask;
    return has_bit(mask, iteration);
}

// Positions to search, from the current one: backwards first or forwards first.
std::optional<int> find_target(const Walk& walk, std::string_view target, bool forwards_first) {
    // Both scans include the current position, so a target on the jump's own bar is found first.
    // Coda searches go forwards first and Segno searches backwards first.
    auto holds_at = [&](int i) { return holds(walk.bars[i], "Target", target); };
    if (forwards_first) {
        for (int i = walk.position; i < walk.n; ++i)
            if (holds_at(i)) return i;
        for (int i = walk.position; i >= 0; --i)
            if (holds_at(i)) return i;
    } else {
        for (int i = walk.position; i >= 0; --i)
            if (holds_at(i)) return i;
        for (int i = walk.position; i < walk.n; ++i)
            if (holds_at(i)) return i;
    }
    return std::nullopt;
}

// Before any jump, on a bar with directions: takes the first applicable Da Capo or Dal Segno jump.
bool take_jump(Walk& walk, const MasterBarInfo& bar) {
    // Da Capo jumps are tested before Dal Segno ones, each group in its array order. The first one
    // the bar holds wins and restarts the walk at bar 0.
    for (const auto& [jump, state] : DA_CAPO_JUMPS) {
        if (!holds(bar, "Jump", jump)) continue;
        walk.position = 0;
        walk.state = state;
        walk.clear_repeats();
        return true;
    }
    for (const SegnoJump& jump : DAL_SEGNO_JUMPS) {
        if (!holds(bar, "Jump", jump.jump)) continue;
        // A Dal Segno jump whose target is in no bar is passed over, and the next kind is tried.
        // If none applies, the bar is handled as an ordinary repeat bar.
        const auto target = find_target(walk, jump.target, false);
        if (!target) continue;
        walk.position = *target;
        walk.state = jump.state;
        walk.clear_repeats();
        return true;
    }
    return false;
}

// After a jump: moves on by the bar's coda or fine directions. Answers false when the walk ends
// (a "Fine" reached on the way to it).
bool follow_after_jump(Walk& walk, const MasterBarInfo& bar) {
    // In a coda state, a bar holding the matching DaCoda or DaDoubleCoda jump moves the walk to
    // the Coda target, and repeats are honoured again from there. With no such target, the walk
    // simply goes on.
    if (walk.state == WalkState::to_coda || walk.state == WalkState::to_double_coda) {
        const bool coda = walk.state == WalkState::to_coda;
        if (holds(bar, "Jump", coda ? "DaCoda" : "DaDoubleCoda")) {
            if (const auto target = find_target(walk, coda ? "Coda" : "DoubleCoda", true)) {
                walk.position = *target;
                walk.state = WalkState::repeats;
                return true;
            }
        }
    } else if (walk.state == WalkState::to_fine && holds(bar, "Target", "Fine")) {
        // The Fine bar has already been appended to order by playback_order, so the walk ends
        // after it.
        return false;
    }
    ++walk.position;
    return true;
}

// Removes the top group from the stack and from on_stack together, so a later visit to its opening
// bar can push it again.
void pop_entry(Walk& walk) {
    walk.on_stack.erase(walk.stack.back().group);
    walk.stack.pop_back();
}

// A closing bar of a group whose closing bars all carry endings, as in a repeat closed by a bar
// in endings "1 3" and a later bar in endings "2 4": pass p (from 0) plays the bars whose endings
// hold p. A closing bar played on this pass goes back for the next pass until the count is used
// up, then leaves the group; one not played on this pass is walked past (and ends the ending it
// belonged to), so that its own passes are not counted again by the closing bars after it. The
// last closing bar leaves the group in any case, so the walk always moves on.
void repeat_by_endings(Walk& walk, bool played, int count) {
    // count is the number of extra passes (repeat_count - 1). A group closed by a bar in endings
    // "1 3" and a later bar in endings "2 4", both with count 3, plays 0-2, 0-1 3-4, 0-2, 0-1 3-4.
    RepeatEntry& top = walk.stack.back();
    const bool last = walk.position == top.closings.back();
    if (played && top.pass < count) {
        walk.position = top.opening;
        ++top.pass;
        walk.carried = 0;
        return;
    }
    // Leaving through a played closing bar, or through the last one, pops the group. Passing over
    // an unplayed one keeps the group open for the later closing bars.
    if (played || last) {
        pop_entry(walk);
    } else {
        walk.carried = 0;  // the bars after a closing bar walked past are out of its ending
    }
    ++walk.position;
}

// Handles the end of a bar in the repeats state: it goes back to the group's opening bar, moves on
// to the next closing bar, or leaves the group. Bars that are not closing bars (repeat_count 0),
// and closings with repeat_count 1, just advance.
void repeat(Walk& walk, const MasterBarInfo& bar, bool played) {
    const int count = bar.repeat_count - 1;
    if (walk.stack.empty() || count <= 0) {
        ++walk.position;
        return;
    }
    RepeatEntry& top = walk.stack.back();
    // Pass counting by endings applies only to closing bars of the group on top of the stack. Any
    // other bar uses the per-closing counters.
    if (top.passes_by_endings && walk.bars[bar.index].group == top.group) {
        repeat_by_endings(walk, played, count);
        return;
    }
    const std::size_t c = top.current;
    // The counters act like an odometer. Going back through a later closing bar resets the earlier
    // ones, so they repeat again on each outer pass. With closings at bars 3 and 6, each with
    // count 1, the order is 0-3, 0-6, 0-3, 0-6.
    if (top.counters[c] < count) {
        walk.position = top.opening;
        ++top.counters[c];
        std::fill(top.counters.begin(), top.counters.begin() + static_cast<std::ptrdiff_t>(c), 0);
        top.current = 0;
        walk.carried = 0;
    } else if (c + 1 < top.closings.size()) {
        top.current = c + 1;
        ++walk.position;
    } else {
        pop_entry(walk);
        ++walk.position;
    }
}

}  // namespace

// Only element children are read, so a bar's index is its position among MasterBar elements.
// unroll_gpif's originals list is built the same way, so the indices match.
std::vector<MasterBarInfo> read_master_bars(pugi::xml_node master_bars) {
    std::vector<MasterBarInfo> out;
    for (pugi::xml_node el : master_bars.children()) {
        if (el.type() != pugi::node_element) continue;
        MasterBarInfo bar;
        bar.index = static_cast<int>(out.size());
        const pugi::xml_node repeat_el = el.child("Repeat");
        bar.opens_repeat =
            repeat_el && equals_ignore_case(repeat_el.attribute("start").value(), "true");
        bar.repeat_count = repeat_count_of(repeat_el);
        bar.endings = endings_of(el);
        bar.directions = directions_of(el);
        out.push_back(std::move(bar));
    }
    return out;
}

// Gives every bar a group. Bars before any repeat start fall into an implicit group that opens at
// the first bar. A start after a closed group replaces that group, and a start inside an unclosed
// group nests a new one.
std::vector<RepeatGroup> _build_groups(std::vector<MasterBarInfo>& bars) {
    std::vector<RepeatGroup> groups;
    std::vector<int> stack;
    int current = -1;
    int opened = 0;
    auto new_group = [&] {
        groups.emplace_back();
        current = static_cast<int>(groups.size()) - 1;
        stack.push_back(current);
    };
    for (MasterBarInfo& bar : bars) {
        if (bar.opens_repeat) {
            // A start that follows a closed group begins a sibling group. The closed group comes
            // off the stack first, so it is not treated as an enclosing group.
            if (current >= 0 && groups[current].closed) {
                if (!stack.empty()) stack.pop_back();
                --opened;
            }
            new_group();
            ++opened;
        } else if (current < 0) {
            new_group();
        }
        RepeatGroup& group = groups[current];
        // The first bar assigned to a group is its opening, even in the implicit group where that
        // bar has no repeat start. A closing bar there repeats back to the first bar.
        if (group.opening < 0) group.opening = bar.index;
        bar.group = current;
        if (bar.repeat_count > 0) {
            group.closings.push_back(bar.index);
            group.closed = true;
        }
        // In a nested group, a closing bar returns to the enclosing group. With only one group
        // open, the group stays current, so later closing bars join it as second or third
        // closings.
        if (bar.repeat_count > 0 && opened > 1) {
            stack.pop_back();
            --opened;
            current = stack.empty() ? -1 : stack.back();
        }
    }
    return groups;
}

// Takes the bars by value because _build_groups writes each bar's group into them.
std::vector<int> playback_order(std::vector<MasterBarInfo> bars) {
    const std::vector<RepeatGroup> groups = _build_groups(bars);
    Walk walk{.bars = bars, .groups = groups, .n = static_cast<int>(bars.size())};
    // Each loop step visits one bar. A 10-bar score allows 2000 steps, so large repeat counts also
    // end in UnrollError instead of a huge order.
    const long long budget = 100LL * walk.n + 1000;
    long long steps = 0;
    while (walk.position < walk.n) {
        if (++steps > budget) throw UnrollError("repeat structure doesn't terminate");
        const MasterBarInfo& bar = bars[walk.position];
        const bool played = bar_plays(walk, bar);
        // A bar is appended before its jumps are looked at, so a bar that carries a jump or a Fine
        // is itself played.
        if (played) walk.order.push_back(walk.position);
        // Jumps are only looked for in the repeats state. A taken jump replaces that bar's repeat
        // handling.
        if (walk.state == WalkState::repeats && !bar.directions.empty() && take_jump(walk, bar))
            continue;
        if (walk.state != WalkState::repeats) {
            if (!follow_after_jump(walk, bar)) break;
            continue;
        }
        repeat(walk, bar, played);
    }
    return walk.order;
}

// ---- Document rewrite --------------------------------------------------------------------------

namespace {

// One id table of the document ("Bars" holding "Bar" elements, ...) with its next free id.
struct IdTable {
    // The table element's entries by id text. If an id appears twice, emplace keeps the first
    // element.
    pugi::xml_node table;
    std::unordered_map<std::string, pugi::xml_node> by_id;
    // One past the largest numeric id. Non-numeric ids are ignored, and a table with no numeric
    // ids starts at 0.
    long long next_id = 0;
};

// Throws FormatError when the root has no table element of this name.
IdTable index_table(pugi::xml_node root, const char* table_name, const char* item_name) {
    IdTable out;
    out.table = root.child(table_name);
    if (!out.table) throw platform::FormatError(std::string("no ") + table_name + " element");
    long long largest = -1;
    for (pugi::xml_node item : out.table.children(item_name)) {
        const std::string id = item.attribute("id").value();
        out.by_id.emplace(id, item);
        if (const auto value = read_int(id)) largest = std::max(largest, *value);
    }
    out.next_id = largest + 1;
    return out;
}

struct Tables {
    IdTable bars, voices, beats, notes;
};

std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) {
        if (!out.empty()) out += ' ';
        out += id;
    }
    return out;
}

// A fresh copy of the element with this id and of everything below it; answers its new id.
std::string copy_note(Tables& t, const std::string& id);
std::string copy_beat(Tables& t, const std::string& id);
std::string copy_voice(Tables& t, const std::string& id);
std::string copy_bar(Tables& t, const std::string& id);

// Appends a deep copy of the element at the end of its table under the next free id, setting or
// adding the id attribute. Ids referenced by the copy's lists are rewritten by the callers.
pugi::xml_node copy_item(IdTable& table, pugi::xml_node original, std::string& new_id) {
    new_id = std::to_string(table.next_id++);
    pugi::xml_node copy = table.table.append_copy(original);
    copy.attribute("id") ? (void)copy.attribute("id").set_value(new_id.c_str())
                         : (void)copy.append_attribute("id").set_value(new_id.c_str());
    return copy;
}

// Replaces each id of the child's text by copy(id), skipping "-1" when keep_empty_slots.
void copy_children(pugi::xml_node copy, const char* child, Tables& t,
                   std::string (*copy_fn)(Tables&, const std::string&), bool keep_empty_slots) {
    // A copy without the list element is left as is. An id that is not in the table comes back
    // unchanged from copy_fn, so the copy still points at it.
    pugi::xml_node list = copy.child(child);
    if (!list) return;
    std::vector<std::string> ids;
    for (std::string_view token : platform::split_ws(list.child_value())) {
        const std::string id(token);
        ids.push_back(keep_empty_slots && id == "-1" ? id : copy_fn(t, id));
    }
    list.text().set(join(ids).c_str());
}

std::string copy_note(Tables& t, const std::string& id) {
    const auto found = t.notes.by_id.find(id);
    if (found == t.notes.by_id.end()) return id;
    std::string new_id;
    copy_item(t.notes, found->second, new_id);
    return new_id;
}

std::string copy_beat(Tables& t, const std::string& id) {
    const auto found = t.beats.by_id.find(id);
    if (found == t.beats.by_id.end()) return id;
    std::string new_id;
    pugi::xml_node copy = copy_item(t.beats, found->second, new_id);
    copy_children(copy, "Notes", t, copy_note, false);
    return new_id;
}

std::string copy_voice(Tables& t, const std::string& id) {
    const auto found = t.voices.by_id.find(id);
    if (found == t.voices.by_id.end()) return id;
    std::string new_id;
    pugi::xml_node copy = copy_item(t.voices, found->second, new_id);
    copy_children(copy, "Beats", t, copy_beat, false);
    return new_id;
}

// The copy runs down bar, voices, beats and notes. A repeated bar shares no element with its
// earlier occurrence, and each new element takes its table's next id.
std::string copy_bar(Tables& t, const std::string& id) {
    const auto found = t.bars.by_id.find(id);
    if (found == t.bars.by_id.end()) return id;
    std::string new_id;
    pugi::xml_node copy = copy_item(t.bars, found->second, new_id);
    copy_children(copy, "Voices", t, copy_voice, true);
    return new_id;
}

void remove_children(pugi::xml_node node, const char* name) {
    while (pugi::xml_node child = node.child(name))
        node.remove_child(child);
}

// node lives in _remap_automations' scratch document, so these refs are valid only while that
// function runs. bar is a master bar index, and position is the place within that bar.
struct AutomationRef {
    pugi::xml_node node;  // in the scratch document
    long long bar = 0;
    double position = 0.0;
    bool is_tempo = false;
};

// A missing Bar element throws FormatError. Bar text that is not an integer counts as bar 0, and a
// missing Position counts as 0.0.
AutomationRef read_automation(pugi::xml_node node) {
    AutomationRef a;
    a.node = node;
    if (!node.child("Bar")) throw platform::FormatError("automation without Bar");
    a.bar = read_int(node.child_value("Bar")).value_or(0);
    if (pugi::xml_node position = node.child("Position"))
        a.position = platform::parse_double(position.child_value(), "automation Position");
    a.is_tempo = platform::child_text(node, "Type") == "Tempo";
    return a;
}

// Searches the whole tree for Automations elements at any depth. All of them are collected before
// any remapping, so the copies that remapping appends are never revisited.
void collect_automations(pugi::xml_node node, std::vector<pugi::xml_node>& out) {
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (std::string_view(child.name()) == "Automations") out.push_back(child);
        collect_automations(child, out);
    }
}

}  // namespace

// Rebuilds one Automations list for the unrolled bars. Each entry is moved into a scratch document
// and SyncPoint entries are dropped. Then, for each unrolled bar k, the entries of its source bar
// are appended with Bar set to k.
void _remap_automations(pugi::xml_node automations, const std::vector<int>& order) {
    pugi::xml_document scratch;
    std::vector<AutomationRef> kept;
    while (pugi::xml_node a = automations.child("Automation")) {
        pugi::xml_node moved = scratch.append_copy(a);
        automations.remove_child(a);
        if (platform::child_text(moved, "Type") != "SyncPoint")
            kept.push_back(read_automation(moved));
    }
    std::map<long long, std::vector<const AutomationRef*>> by_bar;
    std::vector<const AutomationRef*> tempos;
    for (const AutomationRef& a : kept) {
        by_bar[a.bar].push_back(&a);
        if (a.is_tempo) tempos.push_back(&a);
    }
    // stable_sort keeps entries at equal positions in their document order.
    for (auto& [bar, list] : by_bar)
        std::stable_sort(list.begin(), list.end(),
                         [](const AutomationRef* x, const AutomationRef* y) {
                             return x->position < y->position;
                         });
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const AutomationRef* x, const AutomationRef* y) {
                         return x->bar != y->bar ? x->bar < y->bar : x->position < y->position;
                     });
    // The last tempo set before this bar, or on its downbeat, in score order. Tempos later in the
    // same bar do not count.
    auto tempo_at_start = [&](long long bar) {
        const AutomationRef* found = nullptr;
        for (const AutomationRef* t : tempos)
            if (t->bar < bar || (t->bar == bar && t->position == 0.0)) found = t;
        return found;
    };
    // Copies are appended with Bar set to the unrolled index k. A downbeat copy also has any
    // Position element set to "0".
    auto append = [&](const AutomationRef& a, std::size_t k, bool at_downbeat) {
        pugi::xml_node copy = automations.append_copy(a.node);
        copy.child("Bar").text().set(std::to_string(k).c_str());
        if (at_downbeat && copy.child("Position")) copy.child("Position").text().set("0");
    };
    const AutomationRef* carried = nullptr;
    static const std::vector<const AutomationRef*> none;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto found = by_bar.find(order[k]);
        const auto& own = found == by_bar.end() ? none : found->second;
        const bool own_downbeat_tempo =
            std::any_of(own.begin(), own.end(),
                        [](const AutomationRef* a) { return a->is_tempo && a->position == 0.0; });
        // When playback comes from a bar other than the one before it in the score, the tempo in
        // force may differ. For example, with 100 at bar 0 and 120 at bar 1 position 0.5, order
        // [0, 1, 0, 2] adds a copy of the 120 tempo at unrolled bar 3, position 0. Values are
        // compared as text.
        if (!tempos.empty() && !own_downbeat_tempo) {
            const AutomationRef* start = tempo_at_start(order[k]);
            if (start && (carried == nullptr || platform::child_text(carried->node, "Value") !=
                                                    platform::child_text(start->node, "Value"))) {
                append(*start, k, true);
                carried = start;
            }
        }
        for (const AutomationRef* a : own) {
            append(*a, k, false);
            if (a->is_tempo) carried = a;
        }
    }
}

// Answers nothing, with the document unchanged, when playback is exactly bars 0..n-1. Otherwise
// the MasterBars are replaced by copies in playback order, every Automations list is remapped, and
// the order is returned.
std::optional<std::vector<int>> unroll_gpif(pugi::xml_document& doc) {
    pugi::xml_node root = doc.document_element();
    pugi::xml_node master_bars = root.child("MasterBars");
    if (!master_bars) throw platform::FormatError("no MasterBars element");
    const std::vector<int> order = playback_order(read_master_bars(master_bars));
    bool straight = true;
    for (std::size_t i = 0; i < order.size(); ++i)
        straight = straight && order[i] == static_cast<int>(i);
    std::vector<pugi::xml_node> originals;
    for (pugi::xml_node el : master_bars.children())
        if (el.type() == pugi::node_element) originals.push_back(el);
    // An order that stops early at a Fine is a straight prefix but shorter, so it is still
    // rewritten.
    if (straight && order.size() == originals.size()) return std::nullopt;

    Tables t{index_table(root, "Bars", "Bar"), index_table(root, "Voices", "Voice"),
             index_table(root, "Beats", "Beat"), index_table(root, "Notes", "Note")};
    std::vector<bool> seen(originals.size(), false);
    for (int index : order) {
        pugi::xml_node copy = master_bars.append_copy(originals[index]);
        // The first occurrence of a master bar keeps its original Bar ids. Later occurrences get
        // deep copies, so no Bar element is referenced by two master bars.
        if (seen[index]) {
            if (pugi::xml_node bars = copy.child("Bars")) {
                std::vector<std::string> ids;
                for (std::string_view token : platform::split_ws(bars.child_value()))
                    ids.push_back(copy_bar(t, std::string(token)));
                bars.text().set(join(ids).c_str());
            }
        }
        seen[index] = true;
        // The unrolled bars keep no repeat, ending or direction markers, so the rewritten score
        // plays straight through.
        remove_children(copy, "Repeat");
        remove_children(copy, "AlternateEndings");
        remove_children(copy, "Directions");
    }
    for (pugi::xml_node el : originals)
        master_bars.remove_child(el);

    std::vector<pugi::xml_node> automation_lists;
    collect_automations(root, automation_lists);
    for (pugi::xml_node list : automation_lists)
        _remap_automations(list, order);
    return order;
}

// ---- File rewrite ------------------------------------------------------------------------------

std::mutex& rewrite_lock() {
    // A function-local static, so every rewrite in the process shares one lock.
    static std::mutex lock;
    return lock;
}

namespace {

// The kind of the failure being handled, as the console line names it.
std::string failure_kind(const std::exception_ptr& error) {
    // UnrollError is named here, and every other failure is named by platform::error_kind.
    try {
        std::rethrow_exception(error);
    } catch (const UnrollError&) {
        return "UnrollError";
    } catch (...) {
        return platform::error_kind(error);
    }
}

// Saved with a two-space indent and UTF-8 encoding, after the fixed declaration.
std::string serialise(const pugi::xml_document& doc) {
    std::ostringstream out;
    out << XML_DECLARATION;
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

// Copies the file and then its access and modification times.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
    // copy_file with default options fails when the destination exists, which is why keep_backup
    // removes the partial file first. The source times are then set on the copy, access time first
    // as utimensat expects.
    fs::copy_file(from, to);
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0) throw platform::IoError("cannot stat " + from.string());
    const std::array<timespec, 2> times{info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times.data(), 0) != 0)
        throw platform::IoError("cannot set file times of " + to.string());
}

void keep_backup(const fs::path& gp_path);

// Answers false, writing nothing, when the score needs no unroll. Otherwise the new archive goes
// to tmp_path, the untouched original is backed up, before_replace runs, and a rename replaces the
// score as the last step.
bool rewrite_file(const fs::path& gp_path, const fs::path& tmp_path,
                  const std::function<void()>& before_replace) {
    std::vector<platform::ZipEntry> entries = platform::read_zip_entries(gp_path);
    const auto score =
        std::find_if(entries.begin(), entries.end(),
                     [](const platform::ZipEntry& e) { return e.name == SCORE_MEMBER; });
    if (score == entries.end())
        throw platform::FormatError(gp_path.string() + ": no member " + std::string(SCORE_MEMBER));
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(score->data.data(), score->data.size(),
                        pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    if (!parsed)
        throw platform::FormatError(gp_path.string() +
                                    ": malformed score XML: " + parsed.description());
    // Unrolling happens before any file is written, so a score that fails to parse or unroll
    // leaves no files behind.
    if (!unroll_gpif(doc)) return false;
    score->data = serialise(doc);
    platform::write_zip(tmp_path, entries);
    keep_backup(gp_path);
    // A throw from the hook leaves the score in place; the caller then removes tmp_path.
    if (before_replace) before_replace();
    fs::rename(tmp_path, gp_path);
    return true;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // A size mismatch or an error reading either size counts as different. The four-iterator equal
    // also fails on streams of different length.
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream fa(a, std::ios::binary);
    std::ifstream fb(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

// Makes "<score>.orig" the backup of the score about to be rewritten. A score about to be
// rewritten still has its repeats, so an existing ".orig" that differs from it is the backup of
// some earlier score (or a damaged one): it is kept as ".orig.1", ".orig.2", ... The backup is
// written beside and renamed into place, so ".orig" is never half a file.
void keep_backup(const fs::path& gp_path) {
    // An existing ".orig" identical to the score means it is already this score's backup, for
    // example after an earlier attempt failed after keep_backup. It is kept and nothing is copied.
    fs::path orig_path = gp_path;
    orig_path += ".orig";
    if (fs::exists(orig_path)) {
        if (same_bytes(orig_path, gp_path)) return;
        for (int n = 1;; ++n) {
            fs::path older = orig_path;
            older += "." + std::to_string(n);
            if (fs::exists(older)) continue;
            fs::rename(orig_path, older);
            break;
        }
    }
    fs::path partial = orig_path;
    partial += ".tmp";
    // Removes a ".orig.tmp" left over from an earlier failed attempt, because copy_keeping_times
    // cannot copy over an existing file.
    fs::remove(partial);
    copy_keeping_times(gp_path, partial);
    fs::rename(partial, orig_path);
}

}  // namespace

// Holds the process-wide lock for the whole rewrite. On any failure it removes "<score>.tmp" and
// rethrows; a ".orig" backup already made is kept.
bool unroll_file_or_throw(const fs::path& gp_path, const std::function<void()>& before_replace) {
    const std::lock_guard<std::mutex> guard(rewrite_lock());
    fs::path tmp_path = gp_path;
    tmp_path += ".tmp";
    try {
        return rewrite_file(gp_path, tmp_path, before_replace);
    } catch (...) {
        std::error_code ignored;
        fs::remove(tmp_path, ignored);
        throw;
    }
}

namespace {

// Any failure is written to the log line as "[gp_unroll] left ... as is" with its kind and
// message, and answers false. The exception does not reach the caller.
bool unroll_logged(const fs::path& gp_path, const std::function<void()>& before_replace,
                   const platform::LogLine& log) {
    try {
        return unroll_file_or_throw(gp_path, before_replace);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        platform::log_line(log, "[gp_unroll] left " + gp_path.string() + " as is: " +
                                    failure_kind(error) + ": " + platform::error_message(error));
        return false;
    }
}

}  // namespace

// Answers true only when the file was rewritten.
bool unroll_file(const fs::path& gp_path, const platform::LogLine& log) {
    return unroll_logged(gp_path, {}, log);
}

// Answers true if at least one score under song_dir was rewritten. A failing score is logged and
// skipped, and the loop goes on with the next one.
bool unroll_song_folder(const fs::path& song_dir,
                        const std::function<void(const fs::path&)>& on_rewritten,
                        const platform::LogLine& log) {
    bool any = false;
    try {
        const fs::path anchors = song_dir / "anchors.json";
        // Runs just before each score is replaced, so anchors.json is moved aside only when a
        // rewrite goes ahead. After the first move, later scores find no anchors.json.
        const auto set_anchors_aside = [&] {
            if (fs::exists(anchors)) fs::rename(anchors, song_dir / "anchors.pre-unroll.json");
        };
        for (const fs::path& gp : platform::search_all(song_dir, platform::SCORE_PATTERN)) {
            if (!unroll_logged(gp, set_anchors_aside, log)) continue;
            any = true;
            if (on_rewritten) on_rewritten(gp);
        }
    } catch (const std::exception& e) {
        platform::log_line(
            log, "[gp_unroll] unroll step of " + song_dir.string() + " stopped: " + e.what());
    }
    return any;
}

}  // namespace gp_unroll
