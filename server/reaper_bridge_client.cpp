/*
 * Implements both connections of the REAPER bridge's line protocol, plus the pure helpers that
 * read settings from the environment and turn raw replies into values. Each command method builds
 * one line and hands it to _transact, or to _send, which also demands the bare reply "OK".
 * _transact serialises the shared command connection with lock_, sends the line, reads until a
 * completeness predicate accepts the bytes, then decodes UTF-8, trims and throws on "ERR". get_pos
 * does the same on its own connection under poll_lock_, so polling never waits behind a command.
 * Multi-line replies (TRACKS_DEBUG, TEMPO_DEBUG) have their own predicates, because a read can end
 * partway through a reply.
 */
#include "server/reaper_bridge_client.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/errors.h"
#include "platform/rounding.h"

namespace reaper_bridge {

namespace {

using platform::tcp::Connection;
using platform::tcp::TcpError;
using platform::tcp::TcpTimeout;

// Byte counts asked of each receive: the first read of a command reply, then each further read
// until the reply is whole. get_pos uses FIRST_READ for both.
constexpr std::size_t FIRST_READ = 4096;
constexpr std::size_t MORE_READ = 65536;

// A connection failure after part of the reply came: the command ran, so it is never resent.
struct CutShort : TcpError {
    using TcpError::TcpError;
};

// try_lock_for takes a chrono duration, so a time-out given in seconds as a double is wrapped
// here.
std::chrono::duration<double> seconds(double s) {
    return std::chrono::duration<double>(s);
}

// An unset or empty variable counts as absent. Otherwise the value is returned trimmed, and it is
// empty when the value was only blanks.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return trim(value);
}

// Parses into long long, so that values past int range still fail the range check instead of
// overflowing. The end pointer must reach the end of the text, so "58715x" is rejected. For
// example, "58715" gives 58715, while "0" or "70000" throws.
int env_port(const char* name, int fallback) {
    const auto text = env_text(name);
    if (!text) return fallback;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value < 1 || value > 65535)
        throw platform::ValueError(std::string(name) + " must be a port number (1-65535), got '" +
                                   *text + "'");
    return static_cast<int>(value);
}

// !(value > 0.0) also rejects NaN, and isfinite rejects "inf", both of which from_chars accepts.
// For example, "2.5" gives 2.5, while "0" or "-1" throws.
double env_seconds(const char* name, double fallback) {
    const auto text = env_text(name);
    if (!text) return fallback;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || !(value > 0.0) ||
        !std::isfinite(value))
        throw platform::ValueError(std::string(name) +
                                   " must be a number of seconds above 0, got '" + *text + "'");
    return value;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Runs of white space separate fields, and leading or trailing blanks produce no empty fields. For
// example, " OK  1\n" gives {"OK", "1"}.
std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (i > start) fields.emplace_back(text.substr(start, i - start));
    }
    return fields;
}

// A leading '+' is skipped by hand because from_chars does not accept it, while a leading '-' is
// left to from_chars. A lone "+", trailing characters or overflow give nullopt.
std::optional<long long> whole_number(std::string_view text) {
    long long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return value;
}

// "ERR ..." complete as a line: ends the wait of the multi-line replies too.
bool err_line(std::string_view text) {
    // Leading white space is skipped. The ERR counts only once a line feed follows it, so a reply
    // still arriving does not end the wait early.
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    return text.substr(i).starts_with("ERR") && text.find('\n', i) != std::string_view::npos;
}

// "prefix" followed by digits N at the start of text; nullopt until the digits have ended.
std::optional<long long> leading_count(std::string_view text, std::string_view prefix) {
    // The digits must be followed by at least one more character. This keeps a count still being
    // received from being taken too soon: "OK count=1" could yet become "OK count=12". For
    // example, "OK count=12\n" gives 12.
    if (!text.starts_with(prefix)) return std::nullopt;
    std::size_t i = prefix.size();
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == start || i == text.size()) return std::nullopt;
    return whole_number(text.substr(start, i - start));
}

// Counts each line feed directly followed by '['. The first line has no line feed before it, so it
// is never counted, even if it starts with '['.
std::size_t count_entry_lines(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = text.find("\n["); pos != std::string_view::npos;
         pos = text.find("\n[", pos + 1))
        ++n;
    return n;
}

// The text before the first blank, used to name the command in log lines. It is the whole line
// when there is no blank.
std::string command_word(const std::string& line) {
    return line.substr(0, line.find(' '));
}

}  // namespace

// Host and the two ports are overridden only when their variables are set. The open-project and
// dialog time-outs always keep their defaults.
Settings settings_from_environment() {
    Settings s;
    if (auto host = env_text("QUENFOLD_REAPER_HOST")) s.host = *host;
    s.port = env_port("QUENFOLD_REAPER_PORT", DEFAULT_PORT);
    s.poll_port = env_port("QUENFOLD_REAPER_POLL_PORT", DEFAULT_POLL_PORT);
    s.timeout_s = env_seconds("QUENFOLD_REAPER_TIMEOUT", DEFAULT_TIMEOUT_S);
    return s;
}

// ---- Reply handling ----

std::string decode_utf8(std::string_view bytes) {
    // UTF-8 encoding of U+FFFD.
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        const unsigned char c = byte(i);
        std::size_t length = 0;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Lead bytes C2–DF start two-byte sequences, E0–EF three-byte and F0–F4 four-byte. The
        // narrowed second-byte ranges for E0, ED, F0 and F4 exclude overlong forms, surrogates and
        // code points above U+10FFFF. A byte that cannot start a sequence (80–C1, F5–FF) becomes
        // one replacement.
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        // The loop stops at the first continuation byte out of range, or at the end of the input.
        // In both cases k is the number of bytes that were acceptable.
        for (; k < length && i + k < bytes.size(); ++k) {
            const unsigned b = byte(i + k);
            const unsigned low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
            if (b < low || b > high) break;
        }
        if (k == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += replacement;  // the maximal invalid prefix becomes one replacement
            // The byte that broke the sequence is not consumed, so it is read again as a new
            // start. For example, E2 82 41 gives one U+FFFD and then 'A', and a sequence cut off
            // at the end gives one U+FFFD.
            i += k;
        }
    }
    return out;
}

std::string trim(std::string_view text) {
    std::size_t a = 0, b = text.size();
    while (a < b && is_space(text[a]))
        ++a;
    while (b > a && is_space(text[b - 1]))
        --b;
    return std::string(text.substr(a, b - a));
}

// Escapes the reply so the message stays on one line and its quotes are unambiguous. Bytes 0x80
// and above are kept as they are. Other control bytes become \x with two lowercase hex digits:
// "OK\n" shows as 'OK\n', and byte 0x1b shows as \x1b.
std::string unexpected_reply(std::string_view reply) {
    static const char* hex = "0123456789abcdef";
    std::string out(UNEXPECTED_REPLY);
    out += '\'';
    for (const char ch : reply) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\'' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    out += '\'';
    return out;
}

void raise_for_err(const std::string& reply) {
    // Expects an already trimmed reply. When only blanks follow "ERR", the fixed BARE_ERR_MESSAGE
    // is used instead of an empty message.
    if (!reply.starts_with("ERR")) return;
    const std::string message = trim(std::string_view(reply).substr(3));
    throw ReaperBridgeError(message.empty() ? std::string(BARE_ERR_MESSAGE) : message);
}

// Scanning starts after the first line feed, so the header line "OK count=N" is never read as a
// track. Lines not of the form "[digits]…" are skipped silently. The name is everything after one
// optional blank, kept verbatim and possibly empty: "[3] Bass" and "[3]Bass" both give {3,
// "Bass"}.
std::vector<Track> parse_tracks(std::string_view reply) {
    std::vector<Track> tracks;
    std::size_t start = reply.find('\n');
    while (start != std::string_view::npos) {
        const std::size_t next = reply.find('\n', start + 1);
        std::string line(reply.substr(
            start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1));
        // A reply sent with CRLF endings would otherwise leave '\r' on every name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "[digits]", an optional blank, the name: read by hand, since a regular expression
        // engine that recurses per character overflows the stack on a long name.
        std::size_t close = 1;
        while (close < line.size() && line[close] >= '0' && line[close] <= '9')
            ++close;
        if (line.size() > 1 && line[0] == '[' && close > 1 && close < line.size() &&
            line[close] == ']') {
            const auto index = whole_number(std::string_view(line).substr(1, close - 1));
            std::size_t name = close + 1;
            if (name < line.size() && line[name] == ' ') ++name;
            // The index must fit in int before the cast; a larger index drops the line.
            if (index && *index <= 0x7fffffff)
                tracks.push_back({static_cast<int>(*index), line.substr(name)});
        }
        start = next;
    }
    return tracks;
}

// Splits at the first three '|' only, so the song id (the fourth field) may itself contain '|'.
// For example, "OK|1|/a.rpp|" gives dirty with path "/a.rpp" and an empty song id. Fewer than
// three bars, or a first field other than "OK", throws.
ProjectInfo parse_project_info(const std::string& reply) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 3) {
        const std::size_t bar = reply.find('|', start);
        if (bar == std::string::npos) break;
        fields.push_back(reply.substr(start, bar - start));
        start = bar + 1;
    }
    fields.push_back(reply.substr(start));
    if (fields.size() != 4 || fields[0] != "OK") throw ReaperBridgeError(unexpected_reply(reply));
    return {fields[1] == "1", fields[2], fields[3]};
}

// Fields: a leading word that is not checked, then playing, then position, rate and latency, all
// three in thousandths. For example, "OK 1 12345 1000 20" gives playing at 12.345 s, rate 1.0 and
// latency 0.020 s. The optional sixth field is recording; when the seventh is missing, metronome
// stays unknown.
Position parse_position(const std::string& reply) {
    const auto f = split_blanks(reply);
    if (f.size() < 5) throw ReaperBridgeError(unexpected_reply(reply));
    const auto position = whole_number(f[2]), rate = whole_number(f[3]),
               latency = whole_number(f[4]);
    if (!position || !rate || !latency) throw ReaperBridgeError(unexpected_reply(reply));
    Position p;
    p.playing = f[1] == "1";
    p.position_s = static_cast<double>(*position) / 1000.0;
    p.rate = static_cast<double>(*rate) / 1000.0;
    p.latency_s = static_cast<double>(*latency) / 1000.0;
    p.recording = f.size() >= 6 && f[5] == "1";
    if (f.size() >= 7) p.metronome = f[6] == "1";
    return p;
}

bool parse_metronome(const std::string& reply) {
    const auto f = split_blanks(reply);
    // Exactly "OK" and one state word are required. The result is the state the bridge reports,
    // true only for "1".
    if (f.size() != 2 || f[0] != "OK") throw ReaperBridgeError(unexpected_reply(reply));
    return f[1] == "1";
}

bool line_complete(std::string_view text) {
    return text.find('\n') != std::string_view::npos;
}

// The wait ends only when the text ends in a line feed and at least N entry lines have come. For
// example, "OK count=2\n[1] A\n[2] B\n" is whole, and so is "OK count=0\n". text.back() is safe
// because leading_count already needs at least one character after the digits.
bool tracks_complete(std::string_view text) {
    if (err_line(text)) return true;
    const auto n = leading_count(text, "OK count=");
    if (!n) return false;
    return text.back() == '\n' && count_entry_lines(text) >= static_cast<std::size_t>(*n);
}

// Same rule as tracks_complete, with a header that starts "count=" rather than "OK count=".
bool tempo_debug_complete(std::string_view text) {
    if (err_line(text)) return true;
    const auto n = leading_count(text, "count=");
    if (!n) return false;
    return text.back() == '\n' && count_entry_lines(text) >= static_cast<std::size_t>(*n);
}

long long thousandths(double value) {
    const double scaled = value * 1000.0;
    // Beyond 2^53 the product is no longer a whole number of thousandths, and far beyond it
    // the conversion to an integer is undefined: such a value is a bad request.
    if (!std::isfinite(scaled) || std::abs(scaled) > 9007199254740992.0)
        throw platform::ValueError("value out of range for REAPER: " + std::to_string(value));
    // Half to even: 0.0625 becomes 62.5, which sends 62, and 2.5 sends 2500.
    return static_cast<long long>(platform::round_int_half_even(scaled));
}

// ---- Client ----

Client::Client(Settings settings, LogSink log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

std::string Client::command_line(std::string_view word, std::string_view argument) const {
    // A line feed ends a command in this protocol, so an argument containing one would split the
    // command. Otherwise the argument follows one blank verbatim, inner blanks included.
    if (argument.find_first_of("\r\n") != std::string_view::npos)
        throw ReaperBridgeError(
            "no se puede enviar a Reaper un nombre o ruta con saltos de línea (" +
            std::string(word) + ")");
    std::string line(word);
    line += ' ';
    line += argument;
    return line;
}

// Takes the same recursive mutex that _transact locks, so the holder's own commands on this thread
// re-lock it at once, while other threads' commands wait up to their time-out. The lock is
// released when the returned Hold is destroyed.
Client::Hold Client::hold(double wait_s) {
    std::unique_lock lock(lock_, std::defer_lock);
    if (!lock.try_lock_for(seconds(wait_s)))
        throw ReaperUnreachableError(std::string(BUSY_MESSAGE));
    return Hold(std::move(lock));
}

std::string Client::_transact(const std::string& line, double timeout_s,
                              const Completeness& complete) {
    // The line feed is appended below as the terminator, so one inside the line would send two
    // commands.
    if (line.find_first_of("\r\n") != std::string::npos)
        throw ReaperBridgeError("no se puede enviar a Reaper una orden con saltos de línea");
    // An empty Completeness falls back to the single-line rule.
    const Completeness& whole = complete ? complete : Completeness(line_complete);
    std::string raw;
    {
        std::unique_lock lock(lock_, std::defer_lock);
        // Waits at most timeout_s for a command or Hold in progress, then answers busy instead of
        // queueing.
        if (!lock.try_lock_for(seconds(timeout_s)))
            throw ReaperUnreachableError(std::string(BUSY_MESSAGE));
        // At most two attempts. A resend happens only when the first attempt reused a kept
        // connection, did not time out and received no byte, which means the kept connection was
        // already dead. After a time-out or a partial reply the command may have run, so it is not
        // sent again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Decided before opening, so a connection opened in this attempt is never retried.
            const bool reused = cmd_sock_.is_open();
            raw.clear();
            try {
                if (!reused)
                    cmd_sock_ = Connection::open(settings_.host, settings_.port, timeout_s);
                cmd_sock_.send_all(line + "\n", timeout_s);
                raw = cmd_sock_.receive(FIRST_READ, timeout_s);
                // An empty first read means the peer closed the connection.
                if (raw.empty()) throw TcpError(std::string(CLOSED_TEXT));
                // Each receive gets its own timeout_s, so a reply arriving in many pieces can take
                // longer than timeout_s overall.
                while (!whole(raw)) {
                    const std::string more = cmd_sock_.receive(MORE_READ, timeout_s);
                    if (more.empty())
                        throw CutShort(std::string(CLOSED_TEXT) +
                                       " antes del final de la respuesta");
                    raw += more;
                }
                break;
            } catch (const TcpError& e) {
                // The connection is closed on every failure, so the next transaction opens a fresh
                // one instead of reading a stale reply.
                cmd_sock_.close();
                const bool timed_out = dynamic_cast<const TcpTimeout*>(&e) != nullptr;
                if (attempt == 0 && reused && !timed_out && raw.empty()) continue;
                const std::string failure = timed_out ? "timed out" : e.what();
                if (log_)
                    log_("[reaper] " + command_word(line) + " -> puerto " +
                         std::to_string(settings_.port) + ": " + failure);
                throw ReaperUnreachableError("no se pudo conectar al bridge de Reaper en " +
                                             settings_.host + ":" + std::to_string(settings_.port) +
                                             " -- ¿corriste la acción del bridge en Reaper? (" +
                                             failure + ")");
            }
        }
    }
    // Decoding and the ERR check run after the lock is released.
    std::string reply = trim(decode_utf8(raw));
    raise_for_err(reply);
    return reply;
}

// Any reply other than exactly "OK" throws, quoting the reply.
void Client::_send(const std::string& line, double timeout_s) {
    const std::string reply = _transact(line, timeout_s);
    if (reply != "OK") throw ReaperBridgeError(unexpected_reply(reply));
}

void Client::ping() {
    _send("PING");
}
void Client::play() {
    _send("PLAY");
}
void Client::stop() {
    _send("STOP");
}
void Client::pause() {
    _send("PAUSE");
}
void Client::seek(double time_s) {
    // Seconds are sent as whole milliseconds, so 1.5 s becomes "SEEK 1500".
    _send("SEEK " + std::to_string(thousandths(time_s)));
}
void Client::set_rate(double rate) {
    // The rate is scaled the same way: 1.25 becomes "RATE 1250".
    _send("RATE " + std::to_string(thousandths(rate)));
}
void Client::record_index(long long index) {
    _send("RECORD_IDX " + std::to_string(index));
}

bool Client::set_metronome(bool on) {
    // Returns the state the bridge reports after the change, not the one requested.
    return parse_metronome(_transact(on ? "METRONOME 1" : "METRONOME 0", settings_.timeout_s));
}

std::vector<Track> Client::list_tracks() {
    // tracks_complete makes the read continue until all N entry lines have arrived.
    return parse_tracks(_transact("TRACKS_DEBUG", settings_.timeout_s, tracks_complete));
}

void Client::select_track_for_render(const std::string& track_name) {
    _send(command_line("RENDER_TRACK_SELECT", track_name));
}

void Client::select_track_for_render_index(long long index) {
    _send("RENDER_TRACK_SELECT_IDX " + std::to_string(index));
}

void Client::render(const std::string& midi_path, double duration_s) {
    // Made absolute against this process's working directory, so the path sent does not depend on
    // the bridge's own. The duration belongs to the command word, giving a line such as "RENDER
    // 12500 /abs/take.mid".
    const std::string path = std::filesystem::absolute(midi_path).string();
    _send(command_line("RENDER " + std::to_string(thousandths(duration_s)), path));
}

void Client::select_track_for_init_stem(const std::string& track_name) {
    _send(command_line("INIT_STEM_TRACK_SELECT", track_name));
}

void Client::select_track_for_init_stem_index(long long index) {
    _send("INIT_STEM_TRACK_SELECT_IDX " + std::to_string(index));
}

void Client::init_stem(const std::string& wav_path) {
    _send(command_line("INIT_STEM", std::filesystem::absolute(wav_path).string()));
}

void Client::tempo_clear() {
    _send("TEMPO_CLEAR");
}

void Client::tempo_mark(double time_s, double bpm, int num, int den) {
    // Negative times are sent as 0. For example, 1.5 s at 120 BPM in 4/4 gives "TEMPO_MARK 1500
    // 120000 4 4".
    const long long ms = thousandths(time_s < 0.0 ? 0.0 : time_s);
    _send("TEMPO_MARK " + std::to_string(ms < 0 ? 0 : ms) + " " + std::to_string(thousandths(bpm)) +
          " " + std::to_string(num) + " " + std::to_string(den));
}

std::string Client::read_tempo_debug() {
    return _transact("TEMPO_DEBUG", settings_.timeout_s, tempo_debug_complete);
}

ProjectInfo Client::project_info() {
    return parse_project_info(_transact("PROJINFO", settings_.timeout_s));
}

void Client::set_project_tag(const std::string& song_id) {
    _send(command_line("SETTAG", song_id));
}

void Client::save_project() {
    // Both the lock wait and each read use user_dialog_timeout_s, because the reply can wait on a
    // dialog open in REAPER.
    _send("SAVEPROJ", settings_.user_dialog_timeout_s);
}

void Client::save_and_link(const std::string& song_id) {
    _send(command_line("SAVELINK", song_id), settings_.user_dialog_timeout_s);
}

void Client::open_project(const std::string& path) {
    // Opening a project gets its own, longer time-out.
    _send(command_line("OPENPROJ", path), settings_.open_project_timeout_s);
}

// The poll connection is opened on first use and kept. Any failure closes it, so the next poll
// reconnects; there is no retry within one call. poll_lock_ has no time-out, so a concurrent
// caller waits for the poll in progress.
Position Client::get_pos() {
    std::string raw;
    {
        std::lock_guard lock(poll_lock_);
        if (!poll_sock_.is_open()) {
            try {
                poll_sock_ =
                    Connection::open(settings_.host, settings_.poll_port, settings_.timeout_s);
            } catch (const TcpError& e) {
                throw ReaperUnreachableError(
                    "no se pudo conectar al bridge de Reaper (GETPOS) en " + settings_.host + ":" +
                    std::to_string(settings_.poll_port) +
                    " -- ¿corriste la acción del bridge en Reaper? (" + e.what() + ")");
            }
        }
        try {
            poll_sock_.send_all("GETPOS\n", settings_.timeout_s);
            raw = poll_sock_.receive(FIRST_READ, settings_.timeout_s);
            if (raw.empty()) throw TcpError(std::string(POLL_CLOSED_TEXT));
            while (!line_complete(raw)) {
                // Further reads also ask for FIRST_READ bytes; a GETPOS reply is one short line.
                const std::string more = poll_sock_.receive(FIRST_READ, settings_.timeout_s);
                if (more.empty())
                    throw TcpError(std::string(POLL_CLOSED_TEXT) +
                                   " antes del final de la respuesta");
                raw += more;
            }
        } catch (const TcpError& e) {
            poll_sock_.close();
            throw ReaperUnreachableError(
                "se perdió la conexión de GETPOS con Reaper, reintentando en el próximo sondeo (" +
                std::string(e.what()) + ")");
        }
    }
    // Decoding, trimming and the ERR check run outside poll_lock_, as in _transact.
    const std::string reply = trim(decode_utf8(raw));
    raise_for_err(reply);
    return parse_position(reply);
}

}  // namespace reaper_bridge
