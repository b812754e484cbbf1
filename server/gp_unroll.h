// Repeat unrolling: rewrites a score with repeats, alternate endings and Da Capo / Dal Segno /
// Coda / Fine directions so that its master bars stand in the order a performance plays them.
//
// A bar heard twice is present twice in the rewritten score (its copy carrying fresh bar, voice,
// beat and note ids), no repeat sign, ending or direction remains, and every automation is
// repeated on each output bar made from its source bar. The file is rewritten in place, with a
// ".orig" copy of the score it replaced kept beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "platform/errors.h"
#include "platform/log.h"

namespace gp_unroll {

// The walk over the repeat structure did not end within its step budget: a damaged score.
struct UnrollError : platform::FormatError {
    using platform::FormatError::FormatError;
};

// (kind, name): kind is "Target" or "Jump", name the direction ("Segno", "DaCapoAlFine", ...).
using Direction = std::pair<std::string, std::string>;

// What the order computation reads of one master bar.
struct MasterBarInfo {
    int index = 0;
    bool opens_repeat = false;
    int repeat_count = 0;       // times the section is played; 0 when the bar closes no repeat
    std::uint64_t endings = 0;  // bit k set: the bar belongs to ending k + 1
    std::set<Direction> directions;
    int group = -1;  // index of its repeat group (set by _build_groups)
};

struct RepeatGroup {
    int opening = -1;           // first bar added to the group
    std::vector<int> closings;  // bars with a repeat count above 0, in the order added
    bool closed = false;
};

// The record of every child element of a "MasterBars" element, in order.
std::vector<MasterBarInfo> read_master_bars(pugi::xml_node master_bars);

// Assigns every bar its group and answers the groups (indexed by MasterBarInfo::group).
std::vector<RepeatGroup> _build_groups(std::vector<MasterBarInfo>& bars);

// The master bar indices in the order played. Throws UnrollError ("repeat structure doesn't
// terminate") when the walk runs past its step budget.
std::vector<int> playback_order(std::vector<MasterBarInfo> bars);

// Rewrites one "Automations" element for the output order (output bar k made from order[k]).
// Throws platform::FormatError for an automation without "Bar" or with a non-numeric "Position".
void _remap_automations(pugi::xml_node automations, const std::vector<int>& order);

// Rewrites the parsed score document in place and answers the playback order, or nothing (and
// no change) when the score already plays straight through.
std::optional<std::vector<int>> unroll_gpif(pugi::xml_document& doc);

// Rewrites the ".gp" file in place when its playback order differs from file order. Answers
// true when it rewrote the file; false when it was already in order or on any failure, which is
// logged as "[gp_unroll] left {gp_path} as is: {kind}: {message}". Never throws. One process-wide
// lock serialises every call.
bool unroll_file(const std::filesystem::path& gp_path, const platform::LogLine& log = {});

// The process-wide lock of the score rewrite; held by whoever else replaces a score file, so a
// rewrite never reads a score that is being swapped.
std::mutex& rewrite_lock();

// unroll_file that lets its failure out instead of logging it (FormatError for a damaged score,
// UnrollError, filesystem errors); the file is left as it was. Keeps "<score>.orig" the backup
// of the score it rewrites: a differing ".orig" already there (from an earlier score, or
// truncated) is kept as ".orig.1" (or the next free number). before_replace (when set) runs once
// the rewritten score and its backup are ready, just before the rename that replaces the score;
// if it throws, the score is left as it was.
bool unroll_file_or_throw(const std::filesystem::path& gp_path,
                          const std::function<void()>& before_replace = {});

// The backend's unroll step for a song folder: unroll_file on every score the song folder's
// search finds (platform::SCORE_PATTERN, in its walk order). For each rewritten file, on_rewritten
// (when set) is called with its path. "anchors.json" of the song folder, when present, is renamed
// to "anchors.pre-unroll.json" (replacing any such file), since saved anchors count bars in the old
// numbering; the rename comes before the score is replaced, so a process killed in between never
// leaves old anchors beside the new score. Answers whether anything was rewritten. Never throws.
bool unroll_song_folder(const std::filesystem::path& song_dir,
                        const std::function<void(const std::filesystem::path&)>& on_rewritten,
                        const platform::LogLine& log = {});

}  // namespace gp_unroll
