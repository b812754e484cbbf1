/*
 * Finds the files or folders below a base folder whose relative path matches a "/"-separated
 * pattern, in one depth-first walk. split_pattern checks the pattern and cuts it into segments.
 * Walker carries, for each folder, the set of segment indices still possible at that depth, like a
 * small automaton: descend advances the set on entering a subfolder, matches_last tests entries
 * against the final segment, and a folder whose set becomes empty is not entered. search_all,
 * search_first and find_reference_midi are visitors over search_each that collect every match,
 * take the first, or skip generated MIDI files.
 */
#include "platform/file_search.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Deeper than any song folder layout; stops a walk through pathological link chains.
constexpr std::size_t MAX_SEARCH_DEPTH = 64;

// The segment that stands for any number of folder levels; split_pattern refuses it as the last
// segment, so a state on it always has a segment after it.
constexpr std::string_view ANY_LEVELS = "**";

// Identifies a folder by device and inode, so the same folder reached through a link is
// recognised.
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

struct Entry {
    std::string name;
    fs::path path;
    bool is_folder;
};

std::vector<std::string> split_pattern(std::string_view pattern) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    // "<=" makes the text after the last "/" a segment too, or the whole pattern when there is no
    // "/".
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string_view::npos) end = pattern.size();
        std::string segment(pattern.substr(start, end - start));
        if (segment.empty() || segment == "." || segment == "..") {
            throw ValueError("bad search pattern '" + std::string(pattern) +
                             "': empty, '.' or '..' part");
        }
        segments.push_back(std::move(segment));
        start = end + 1;
    }
    if (segments.back() == ANY_LEVELS) {
        throw ValueError("bad search pattern '" + std::string(pattern) + "': ends with **");
    }
    return segments;
}

class Walker {
  public:
    Walker(std::vector<std::string> segments, EntryKind kind,
           const std::function<bool(const fs::path&)>& visit)
        : segments_(std::move(segments)), kind_(kind), visit_(visit) {}

    void run(const fs::path& base) {
        std::vector<std::size_t> states = closure({0});
        walk(base, states, 0);
    }

  private:
    // Adds, for every state standing on "**", the state after it (the zero-level case).
    std::vector<std::size_t> closure(std::vector<std::size_t> states) const {
        for (std::size_t k = 0; k < states.size(); ++k) {
            std::size_t i = states[k];
            if (segments_[i] == ANY_LEVELS && i + 1 < segments_.size()) states.push_back(i + 1);
        }
        std::sort(states.begin(), states.end());
        states.erase(std::unique(states.begin(), states.end()), states.end());
        return states;
    }

    // True when the last segment is reachable here and the entry's name matches it.
    bool matches_last(const std::vector<std::size_t>& states, const std::string& name) const {
        std::size_t last = segments_.size() - 1;
        return std::find(states.begin(), states.end(), last) != states.end() &&
               name_matches(segments_[last], name);
    }

    std::vector<std::size_t> descend(const std::vector<std::size_t>& states,
                                     const std::string& name) const {
        std::vector<std::size_t> next;
        for (std::size_t i : states) {
            if (segments_[i] == ANY_LEVELS) {
                next.push_back(i);
            } else if (i + 1 < segments_.size() && name_matches(segments_[i], name)) {
                next.push_back(i + 1);
            }
        }
        return closure(std::move(next));
    }

    // An unreadable folder gives no entries. Names starting with "." are skipped, and so are
    // entries whose target cannot be resolved, such as a broken link.
    static std::vector<Entry> list_folder(const fs::path& folder) {
        std::vector<Entry> entries;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return entries;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.empty() || name.front() == '.') continue;
            std::error_code type_ec;
            fs::file_status status = fs::status(it->path(), type_ec);  // follows links
            if (type_ec || !fs::exists(status)) continue;
            entries.push_back({std::move(name), it->path(), fs::is_directory(status)});
        }
        // std::string's < compares characters as unsigned char, which gives the byte order callers
        // rely on.
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        return entries;
    }

    // Returns false once the visitor asked to stop.
    bool walk(const fs::path& folder, const std::vector<std::size_t>& states, std::size_t depth) {
        struct stat info {};
        // A folder that is too deep or cannot be read is skipped without stopping the search,
        // hence true.
        if (depth > MAX_SEARCH_DEPTH || ::stat(folder.c_str(), &info) != 0) return true;
        FolderId id{info.st_dev, info.st_ino};
        // A folder already on the current chain means a link cycle. on_walk_ holds only that
        // chain, so a folder reached by two separate links is walked twice.
        if (std::find(on_walk_.begin(), on_walk_.end(), id) != on_walk_.end()) return true;
        on_walk_.push_back(id);

        std::vector<Entry> entries = list_folder(folder);
        bool go_on = true;
        // First pass: this folder's own matches, all before those of any subfolder.
        for (const Entry& entry : entries) {
            bool kind_fits = entry.is_folder == (kind_ == EntryKind::Folders);
            if (kind_fits && matches_last(states, entry.name) && !visit_(entry.path)) {
                go_on = false;
                break;
            }
        }
        // Second pass: subfolders in name order, each entered only if some segment can still match
        // below it; a false from below ends the loop and is passed up.
        for (std::size_t k = 0; go_on && k < entries.size(); ++k) {
            if (!entries[k].is_folder) continue;
            std::vector<std::size_t> next = descend(states, entries[k].name);
            if (!next.empty()) go_on = walk(entries[k].path, next, depth + 1);
        }
        // Popped on the way out, so on_walk_ stays the chain from base to the current folder.
        on_walk_.pop_back();
        return go_on;
    }

    std::vector<std::string> segments_;
    EntryKind kind_;
    // A reference to the caller's visitor, valid because a Walker lives only inside search_each.
    const std::function<bool(const fs::path&)>& visit_;
    std::vector<FolderId> on_walk_;
};

}  // namespace

// A mismatch sends the match back to the last "*", which takes one more character before matching
// resumes. For "*b" against "abb", the first "b" matches too early; the star then takes "ab" and
// the final "b" matches.
bool name_matches(std::string_view pattern, std::string_view name) {
    // Iterative wildcard match with one backtrack point for the last "*".
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_n = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    // Stars at the end of the pattern match the empty rest of the name.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

void search_each(const fs::path& base, std::string_view pattern, EntryKind kind,
                 const std::function<bool(const fs::path&)>& visit) {
    Walker walker(split_pattern(pattern), kind, visit);
    walker.run(base);
}

std::vector<fs::path> search_all(const fs::path& base, std::string_view pattern, EntryKind kind) {
    std::vector<fs::path> found;
    search_each(base, pattern, kind, [&](const fs::path& p) {
        found.push_back(p);
        return true;
    });
    return found;
}

std::optional<fs::path> search_first(const fs::path& base, std::string_view pattern,
                                     EntryKind kind) {
    std::optional<fs::path> found;
    search_each(base, pattern, kind, [&](const fs::path& p) {
        found = p;
        // False stops the walk after the first match.
        return false;
    });
    return found;
}

std::string stem_pattern(std::string_view which) {
    return "**/Stems/**/" + std::string(which) + ".wav";
}

std::string component_pattern(std::string_view which) {
    return "**/drum_components/" + std::string(which) + ".wav";
}

std::optional<fs::path> find_reference_midi(const fs::path& song_dir) {
    std::optional<fs::path> found;
    search_each(song_dir, REFERENCE_MIDI_PATTERN, EntryKind::Files, [&](const fs::path& p) {
        // Only the part below the song folder counts: a song may be named anything.
        std::string_view below(p.native());
        below.remove_prefix(std::min(below.size(), song_dir.native().size()));
        for (std::string_view marker : GENERATED_MIDI_MARKERS) {
            // A marked file is passed over and the walk goes on to the next match.
            if (below.find(marker) != std::string_view::npos) return true;
        }
        found = p;
        return false;
    });
    return found;
}

std::optional<fs::path> find_midi_folder(const fs::path& song_dir) {
    return search_first(song_dir, MIDI_FOLDER_PATTERN, EntryKind::Folders);
}

}  // namespace platform
