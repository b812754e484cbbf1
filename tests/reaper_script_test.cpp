// The bridge scripts as text, since REAPER is not here to run them: balanced blocks and strings,
// every protocol command dispatched, no dialog or action reachable from the tempo commands, no
// blocking socket use, and reply formats that the client parses (each format string of the
// script is filled in and handed to the client's parser).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "server/reaper_bridge_client.h"
#include "server/reaper_setup.h"

namespace fs = std::filesystem;

namespace {

// The scripts folder is found by climbing two levels above the test-data folder named by
// QUENFOLD_TEST_DATA.
const fs::path SCRIPTS = fs::path(QUENFOLD_TEST_DATA) / ".." / ".." / "reaper-scripts";

// Binary mode hands the bytes over unchanged, carriage returns included. A missing file records a
// failure but still returns empty text, so later checks fail on their own instead of stopping the
// run.
std::string read_script(const std::string& name) {
    std::ifstream f(SCRIPTS / name, std::ios::binary);
    EXPECT_TRUE(f.good()) << (SCRIPTS / name);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The script with comments removed and string literals replaced by "" (their text kept apart).
struct Code {
    // Searches and bracket counts run on this, so nothing inside a comment or a literal can match
    // or unbalance them.
    std::string text;
    // Literal contents in source order with escapes resolved, so a reply format can be looked up
    // by its prefix.
    std::vector<std::string> strings;
    // Empty when the scan found nothing wrong; a later problem overwrites an earlier one.
    std::string problem;  // an unterminated string or comment
};

// One left-to-right pass. Ordinary characters are copied, while a comment, string or character
// constant is consumed whole, and the index is left on its last character for the loop's increment
// to step past.
Code strip(const std::string& src) {
    Code code;
    for (std::size_t i = 0; i < src.size(); ++i) {
        const char c = src[i];
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            while (i < src.size() && src[i] != '\n')
                ++i;
            // The line comment's newline is kept, so the line it ends is still counted by
            // balance_problem.
            code.text += '\n';
        } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
            const std::size_t end = src.find("*/", i + 2);
            if (end == std::string::npos) code.problem = "unterminated comment";
            // end + 1 is the closing slash. With no terminator the index jumps to the end and the
            // scan stops.
            i = end == std::string::npos ? src.size() : end + 1;
        } else if (c == '"') {
            std::string literal;
            std::size_t j = i + 1;
            for (; j < src.size() && src[j] != '"'; ++j) {
                // A literal may not span lines: a raw newline ends the scan, and the literal is
                // then reported as unterminated.
                if (src[j] == '\n') break;
                // A backslash takes the next character as it is, so \" does not end the literal.
                // Only n becomes a newline; \t, for example, is stored as a plain t.
                if (src[j] == '\\' && j + 1 < src.size()) {
                    ++j;
                    literal += src[j] == 'n' ? '\n' : src[j];
                    continue;
                }
                literal += src[j];
            }
            if (j >= src.size() || src[j] != '"')
                code.problem = "unterminated string at " + std::to_string(i);
            // Recorded even when unterminated, so the list keeps one entry per opening quote.
            code.strings.push_back(literal);
            // Two quote characters stay where the literal stood, so an argument slot remains
            // visible in the code text.
            code.text += "\"\"";
            i = j;
        } else if (c == '\'') {
            const std::size_t end = src.find('\'', i + 1);
            // The closing quote may sit at most four positions after the opening one, so up to
            // three characters fit. The constant becomes 0 in the text.
            if (end == std::string::npos || end - i > 4) code.problem = "bad character constant";
            code.text += "0";
            i = end == std::string::npos ? src.size() : end;
        } else {
            code.text += c;
        }
    }
    return code;
}

// All three bracket kinds share one stack. The first closer whose kind differs from the most
// recent opener is reported with its line; if every closer matches, the innermost opener left open
// is named.
std::string balance_problem(const std::string& text) {
    std::vector<char> open;
    int line = 1;
    for (const char c : text) {
        if (c == '\n') ++line;
        if (c == '(' || c == '[' || c == '{') open.push_back(c);
        if (c == ')' || c == ']' || c == '}') {
            const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
            if (open.empty() || open.back() != want)
                return std::string("unmatched '") + c + "' on line " + std::to_string(line);
            open.pop_back();
        }
    }
    return open.empty() ? "" : std::string("unclosed '") + open.back() + "'";
}

// function name(...) local(...) ( body ); -> name -> body text (comments and strings stripped).
std::map<std::string, std::string> functions(const std::string& text) {
    std::map<std::string, std::string> out;
    // Group 1 captures the name, and the match ends on the '(' that opens the parameter list.
    static const std::regex head(R"(function\s+(\w+)\s*\()");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), head);
         it != std::sregex_iterator(); ++it) {
        // Skip the parameter list and any local()/instance() lists, then take the body.
        std::size_t i = static_cast<std::size_t>(it->position() + it->length()) - 1;
        // Depth counts parentheses from that '('. At depth 0 each new group overwrites body_start,
        // so the last top-level group, the one not followed by another list, becomes the body.
        int depth = 0;
        std::size_t body_start = std::string::npos;
        for (; i < text.size(); ++i) {
            if (text[i] == '(') {
                if (depth == 0) body_start = i;
                ++depth;
            } else if (text[i] == ')') {
                if (--depth == 0) {
                    std::size_t k = i + 1;
                    while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k])))
                        ++k;
                    // After a group closes, the next non-space text decides. Another local(,
                    // instance(, globals( or a bare ( means more follows. For "function a()
                    // local(x) ( b(); );" the groups are (), (x) and ( b(); ), and the last one is
                    // followed by ';' and taken as the body.
                    const bool more = text.compare(k, 6, "local(") == 0 ||
                                      text.compare(k, 9, "instance(") == 0 ||
                                      text.compare(k, 8, "globals(") == 0 || text[k] == '(';
                    if (!more) break;
                }
            }
        }
        // A name defined twice keeps the later body. The substring includes both outer
        // parentheses.
        out[(*it)[1]] = text.substr(body_start, i - body_start + 1);
    }
    return out;
}

// Every user function reachable from the roots, the roots included.
std::set<std::string> reachable(const std::map<std::string, std::string>& fns,
                                std::vector<std::string> roots) {
    // Worklist search. Each name is marked seen before the body check, so a root with no
    // definition still appears in the result but adds nothing.
    std::set<std::string> seen;
    while (!roots.empty()) {
        const std::string name = roots.back();
        roots.pop_back();
        if (!seen.insert(name).second || fns.count(name) == 0) continue;
        // Every defined name is tried against the current body with a word-boundary regex ending
        // in '(', so b( counts while bx( or a bare mention of b does not.
        for (const auto& [other, body] : fns)
            if (std::regex_search(fns.at(name), std::regex("\\b" + other + "\\s*\\(")))
                roots.push_back(other);
    }
    return seen;
}

// The script's string literal that begins with prefix (a reply format).
std::string format_starting(const Code& code, const std::string& prefix) {
    // rfind at position 0 is a prefix test. The first matching literal in source order wins.
    for (const auto& s : code.strings)
        if (s.rfind(prefix, 0) == 0) return s;
    // Records a failure and returns empty text, so the test goes on to its own checks.
    ADD_FAILURE() << "no reply format beginning with " << prefix;
    return {};
}

template <typename... Args>
std::string fill(const std::string& format, Args... args) {
    // Output past 511 characters is cut off. As with any printf call, the arguments must match the
    // format's conversions in order and type.
    char buf[512];
    std::snprintf(buf, sizeof buf, format.c_str(), args...);
    return buf;
}

class ScriptTest : public ::testing::Test {
  protected:
    // Members initialize in declaration order, so each source is read before the Code stripped
    // from it. Reordering these lines would strip a string that is not yet constructed.
    std::string bridge_src_ = read_script("quenfold_bridge.eel");
    std::string startup_src_ = read_script("__startup.eel");
    Code bridge_ = strip(bridge_src_);
    Code startup_ = strip(startup_src_);
};

TEST_F(ScriptTest, BlocksAndStringsAreBalanced) {
    for (const Code* code : {&bridge_, &startup_}) {
        // Both scripts must scan without an unterminated string or comment and with every bracket
        // closed.
        EXPECT_EQ(code->problem, "");
        EXPECT_EQ(balance_problem(code->text), "");
    }
    EXPECT_EQ(balance_problem("f(a[1)]"), "unmatched ')' on line 1");  // the check itself
    // A prefix match, because the message also carries the quote's offset.
    EXPECT_EQ(strip("x = \"open;").problem.rfind("unterminated string", 0), 0u);
}

TEST_F(ScriptTest, EveryCommandIsDispatched) {
    for (const char* word : {"PING",
                             "PLAY",
                             "STOP",
                             "PAUSE",
                             "SEEK",
                             "RATE",
                             "RECORD_IDX",
                             "METRONOME",
                             "TRACKS_DEBUG",
                             "RENDER_TRACK_SELECT",
                             "RENDER_TRACK_SELECT_IDX",
                             "RENDER",
                             "INIT_STEM_TRACK_SELECT",
                             "INIT_STEM_TRACK_SELECT_IDX",
                             "INIT_STEM",
                             "TEMPO_CLEAR",
                             "TEMPO_MARK",
                             "TEMPO_DEBUG",
                             "PROJINFO",
                             "SETTAG",
                             "SAVEPROJ",
                             "SAVELINK",
                             "OPENPROJ",
                             "GETPOS"}) {
        // Searched in the raw source, since strip would blank the command word inside the literal.
        // Each command must appear as its own strcmp test followed by the conditional.
        const std::string test = std::string("strcmp(#word, \"") + word + "\") == 0 ?";
        EXPECT_NE(bridge_src_.find(test), std::string::npos) << word;
    }
    // The ports written into the script must equal the client's defaults, so both sides agree.
    EXPECT_NE(bridge_src_.find("CMD_PORT = " + std::to_string(reaper_bridge::DEFAULT_PORT) + ";"),
              std::string::npos);
    EXPECT_NE(
        bridge_src_.find("POLL_PORT = " + std::to_string(reaper_bridge::DEFAULT_POLL_PORT) + ";"),
        std::string::npos);
    // The start-up script launches the copy that the installer writes.
    EXPECT_NE(startup_src_.find("/Scripts/" + std::string(reaper_setup::OUR_DIR) + "/" +
                                std::string(reaper_setup::BRIDGE_COPY)),
              std::string::npos);
}

TEST_F(ScriptTest, TempoCommandsOpenNoDialogAndRunNoAction) {
    // Built from stripped text, so a forbidden name in a comment or string is never counted as a
    // call.
    const auto fns = functions(bridge_.text);
    ASSERT_TRUE(fns.count("cmd_tempo_mark"));
    // Every function reached, directly or further down, from the three tempo commands and the two
    // stream helpers is checked.
    const auto path = reachable(fns, {"cmd_tempo_clear", "cmd_tempo_mark", "cmd_tempo_debug",
                                      "fill_stream", "stream_line"});
    for (const auto& name : path)
        for (const char* call :
             {"InsertMedia", "Main_OnCommand", "Main_openProject", "Main_SaveProject",
              "ShowMessageBox", "GetUserInputs", "ShowConsoleMsg", "sleep"})
            EXPECT_EQ(
                std::regex_search(fns.at(name), std::regex(std::string("\\b") + call + "\\s*\\(")),
                false)
                << name << " calls " << call;
    // Shows that the walk goes past the roots: track_name is not one of them.
    EXPECT_TRUE(path.count("track_name"));  // reached through stream_line
    // The walk itself: a dialog two calls down is found.
    const auto toy = functions(strip("function a() local(x) ( b(); );\n"
                                     "function b(p) ( p ? Main_OnCommand(1, 0); );\n")
                                   .text);
    // Two entries show that a's local(x) list was skipped rather than taken as its body.
    ASSERT_EQ(toy.size(), 2u);
    EXPECT_TRUE(reachable(toy, {"a"}).count("b"));
    // b's body is the p ? group, so a forbidden call two levels below a is visible to the walk.
    EXPECT_NE(toy.at("b").find("Main_OnCommand"), std::string::npos);
    // Markers are inserted (index -1), never rewritten in place.
    EXPECT_NE(fns.at("cmd_tempo_mark").find("SetTempoTimeSigMarker(proj, -1,"), std::string::npos);
    // The MIDI render builds its item by hand instead of importing through InsertMedia.
    EXPECT_EQ(bridge_.text.find("InsertMedia"), std::string::npos);
}

TEST_F(ScriptTest, SocketsNeverBlock) {
    const auto fns = functions(bridge_.text);
    // Each accepted socket must be switched to non-blocking mode.
    EXPECT_NE(fns.at("accept_on").find("tcp_set_block(id, 0)"), std::string::npos);
    // The script never opens a connection itself; it only accepts.
    EXPECT_EQ(bridge_.text.find("tcp_connect"), std::string::npos);
    EXPECT_FALSE(std::regex_search(bridge_.text, std::regex(R"(\bsleep\s*\()")));
    // Sends are bounded and keep their unsent tail.
    EXPECT_NE(fns.at("flush_tx").find("tcp_send(conn_id[i], TX + i, min(len, SEND_MAX))"),
              std::string::npos);
    // Only the n bytes actually sent are removed from the front, so an unsent tail stays queued
    // for the next flush.
    EXPECT_NE(fns.at("flush_tx").find("str_delsub(TX + i, 0, n)"), std::string::npos);
    // Each send is capped at this many bytes.
    EXPECT_NE(bridge_src_.find("SEND_MAX = 16384;"), std::string::npos);
    // Waiting for a command's successor within a tick is bounded by time.
    EXPECT_NE(fns.at("serve").find("time_precise() < burst_until"), std::string::npos);
    // No named string among locals or parameters (EEL refuses them there).
    EXPECT_FALSE(std::regex_search(bridge_.text, std::regex(R"(local\([^)]*#)")));
    // A '#' before the first ')' of a local list or a parameter list means a named string there.
    EXPECT_FALSE(std::regex_search(bridge_.text, std::regex(R"(function\s+\w+\([^)]*#)")));
}

TEST_F(ScriptTest, ReplyFormatsParseInTheClient) {
    using namespace reaper_bridge;
    // TRACKS_DEBUG: head line then one line per track, an unnamed track last.
    std::string tracks = fill(format_starting(bridge_, "OK count="), 2) +
                         fill(format_starting(bridge_, "[%d] %s"), 0, "Drums MIDI") +
                         fill(format_starting(bridge_, "[%d] %s"), 1, "");
    // The head line's count of 2 is met only by both track lines, the unnamed one included.
    EXPECT_TRUE(tracks_complete(tracks));
    // The unnamed track parses to an empty name.
    EXPECT_EQ(parse_tracks(trim(tracks)), (std::vector<Track>{{0, "Drums MIDI"}, {1, ""}}));

    // TEMPO_DEBUG: complete only with every marker line.
    const std::string head = fill(format_starting(bridge_, "count="), 2);
    // Worked example: 406.239 prints as 406.24 and 2.0304 as 2.030, so times carry three decimals
    // and tempos two. A 0/0 signature passes through as it is.
    const std::string first = fill(format_starting(bridge_, "[%d] t="), 0, 0.0, 406.239, 4, 4);
    const std::string second = fill(format_starting(bridge_, "[%d] t="), 1, 2.0304, 120.0, 0, 0);
    EXPECT_EQ(first, "[0] t=0.000 bpm=406.24 4/4\n");
    EXPECT_EQ(second, "[1] t=2.030 bpm=120.00 0/0\n");
    // count=2 with only one marker line is incomplete.
    EXPECT_FALSE(tempo_debug_complete(head + first));
    EXPECT_TRUE(tempo_debug_complete(head + first + second));

    // The first argument fills the dirty flag. A path with spaces and a non-ASCII letter must
    // survive the '|'-separated format.
    const auto info = parse_project_info(
        trim(fill(format_starting(bridge_, "OK|"), 1, "/home/u/Mi canción.rpp", "Song A")));
    EXPECT_TRUE(info.dirty);
    EXPECT_EQ(info.path, "/home/u/Mi canción.rpp");
    EXPECT_EQ(info.song_id, "Song A");

    // 61500 reads back as 61.5 s, a millisecond count.
    const auto pos =
        parse_position(trim(fill(format_starting(bridge_, "OK %d %d"), 1, 61500, 750, 12, 0, 1)));
    EXPECT_TRUE(pos.playing);
    EXPECT_DOUBLE_EQ(pos.position_s, 61.5);
    EXPECT_EQ(pos.metronome, true);

    EXPECT_TRUE(parse_metronome(trim(fill(format_starting(bridge_, "OK %d\n"), 1))));
    // The plain acknowledgement is a literal with no conversions.
    EXPECT_EQ(format_starting(bridge_, "OK\n"), "OK\n");
    // The error format puts a newline after the message.
    EXPECT_EQ(fill(format_starting(bridge_, "ERR %s"), "no existe"), "ERR no existe\n");
}

}  // namespace
