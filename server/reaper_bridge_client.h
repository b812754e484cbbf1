// The client of the REAPER bridge's line protocol.
//
// The bridge script inside REAPER listens on two loopback ports: the command port (one line
// sent, one reply read, over one connection kept between commands) and the poll port (GETPOS
// only, on a second kept connection, so that following the transport never waits behind a
// command). Failures are ReaperUnreachableError (no connection, connection lost, no answer in
// time: 503 at the routes) or ReaperBridgeError (REAPER answered "ERR" or something unusable:
// 502), both with a message meant for the user.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tcp_client.h"

namespace reaper_bridge {

struct ReaperBridgeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ReaperUnreachableError : ReaperBridgeError {
    using ReaperBridgeError::ReaperBridgeError;
};

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 58715;
inline constexpr int DEFAULT_POLL_PORT = 58716;
inline constexpr double DEFAULT_TIMEOUT_S = 8.0;
inline constexpr double OPEN_PROJECT_TIMEOUT_S = 60.0;
inline constexpr double USER_DIALOG_TIMEOUT_S = 600.0;

inline constexpr std::string_view UNEXPECTED_REPLY = "respuesta inesperada del bridge: ";
inline constexpr std::string_view BARE_ERR_MESSAGE = "Reaper devolvió un error";
inline constexpr std::string_view CLOSED_TEXT = "el bridge cerró la conexión";
inline constexpr std::string_view POLL_CLOSED_TEXT = "el bridge cerró la conexión de GETPOS";
// Answered (503) when another command holds the connection longer than this one may wait,
// typically a Save As dialog left open in REAPER.
inline constexpr std::string_view BUSY_MESSAGE =
    "Reaper está ocupado con otra orden (¿hay un diálogo abierto en Reaper?); "
    "inténtalo de nuevo cuando termine";

struct Settings {
    std::string host = DEFAULT_HOST;
    int port = DEFAULT_PORT;
    int poll_port = DEFAULT_POLL_PORT;
    double timeout_s = DEFAULT_TIMEOUT_S;
    double open_project_timeout_s = OPEN_PROJECT_TIMEOUT_S;
    double user_dialog_timeout_s = USER_DIALOG_TIMEOUT_S;
};

// QUENFOLD_REAPER_HOST, QUENFOLD_REAPER_PORT, QUENFOLD_REAPER_POLL_PORT and
// QUENFOLD_REAPER_TIMEOUT over the defaults. A port or time-out that is not a number (or a port
// outside 1..65535, a time-out not above 0) throws platform::ValueError naming the variable.
Settings settings_from_environment();

struct Track {
    int index = 0;
    std::string name;
    bool operator==(const Track&) const = default;
};

struct ProjectInfo {
    bool dirty = false;
    std::string path;     // empty for a project never saved
    std::string song_id;  // empty for an untagged project
};

struct Position {
    bool playing = false;
    double position_s = 0.0;
    double rate = 1.0;
    double latency_s = 0.0;
    bool recording = false;
    std::optional<bool> metronome;  // unknown when the bridge does not report it
};

// Receives one console line.
using LogSink = std::function<void(std::string_view)>;
// Whether the text received so far (decoded, not trimmed) is the whole reply.
using Completeness = std::function<bool(std::string_view)>;

// ---- Reply handling (pure; exposed for the tests) ----

// UTF-8 with undecodable bytes replaced by U+FFFD.
std::string decode_utf8(std::string_view bytes);
// White space trimmed at both ends.
std::string trim(std::string_view text);
// "respuesta inesperada del bridge: '...'" with quotes, backslashes and control characters
// escaped inside the quotes.
std::string unexpected_reply(std::string_view reply);
// Throws ReaperBridgeError for a trimmed reply beginning with "ERR".
void raise_for_err(const std::string& reply);

std::vector<Track> parse_tracks(std::string_view reply);
ProjectInfo parse_project_info(const std::string& reply);
Position parse_position(const std::string& reply);
bool parse_metronome(const std::string& reply);

// A line reply is whole once a line feed has come.
bool line_complete(std::string_view text);
// "OK count=N" then N lines "[i] name", each ended by a line feed; or a whole "ERR" line.
bool tracks_complete(std::string_view text);
// "count=N" then at least N line feeds each followed by "[" and the last line ended; or a whole
// "ERR" line.
bool tempo_debug_complete(std::string_view text);

// Seconds (or a rate) times 1000, rounded half to even, as sent. A value that is not finite or
// too large to send exactly throws platform::ValueError (400 at the routes).
long long thousandths(double value);

class Client {
  public:
    explicit Client(Settings settings, LogSink log = {});
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Settings& settings() const { return settings_; }

    void ping();
    void play();
    void stop();
    void pause();
    void seek(double time_s);
    void set_rate(double rate);
    void record_index(long long index);
    bool set_metronome(bool on);
    std::vector<Track> list_tracks();
    void select_track_for_render(const std::string& track_name);
    void select_track_for_render_index(long long index);
    void render(const std::string& midi_path, double duration_s);
    void select_track_for_init_stem(const std::string& track_name);
    void select_track_for_init_stem_index(long long index);
    void init_stem(const std::string& wav_path);
    void tempo_clear();
    void tempo_mark(double time_s, double bpm, int num, int den);
    // The raw TEMPO_DEBUG reply ("count=N" and one line per marker), read whole.
    std::string read_tempo_debug();
    ProjectInfo project_info();
    void set_project_tag(const std::string& song_id);
    void save_project();
    void save_and_link(const std::string& song_id);
    void open_project(const std::string& path);
    Position get_pos();

    // Keeps the command connection for the holder while it lives, so that the commands of one
    // operation (a tempo push, a track selection then RENDER) are not interleaved with another
    // request's. Waits at most wait_s for commands in progress, then throws
    // ReaperUnreachableError with BUSY_MESSAGE.
    class Hold {
      public:
        Hold(Hold&&) = default;
        ~Hold() = default;

      private:
        friend class Client;
        explicit Hold(std::unique_lock<std::recursive_timed_mutex> lock) : lock_(std::move(lock)) {}
        std::unique_lock<std::recursive_timed_mutex> lock_;
    };
    Hold hold(double wait_s);
    Hold hold() { return hold(settings_.timeout_s); }

    // One command transaction: the line (without its line feed) sent on the command connection
    // and the trimmed reply answered, "ERR" replies thrown. `complete` tells when the reply is
    // whole (default: once a line feed has come).
    std::string _transact(const std::string& line, double timeout_s,
                          const Completeness& complete = {});

  private:
    void _send(const std::string& line, double timeout_s);
    void _send(const std::string& line) { _send(line, settings_.timeout_s); }
    std::string command_line(std::string_view word, std::string_view argument) const;

    Settings settings_;
    LogSink log_;
    std::recursive_timed_mutex lock_;  // one command transaction (or held operation) at a time
    platform::tcp::Connection cmd_sock_;
    std::mutex poll_lock_;
    platform::tcp::Connection poll_sock_;
};

}  // namespace reaper_bridge
