// A stand-in for REAPER with its bridge script: a TCP server speaking the bridge's line protocol
// on a command port and a poll port, over a simulated project (tracks, items, tempo markers,
// tag, dirty flag, project files on disk, project tabs). It answers exactly as the bridge script
// does and can inject the faults a real bridge shows: connections closed while idle, replies late
// past the client's time-out, ERR replies, replies split across reads or cut short, and a Save
// As dialog that stays open until the test (or a timer) closes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct FakeItem {
    bool midi = false;
    std::string source;  // file of the item's take; empty for an empty MIDI item
    double position_s = 0.0;
    double length_s = 0.0;
};

struct FakeTrack {
    std::string name;
    std::vector<FakeItem> items;
    bool armed = false;
};

// num and den are 0 on a marker that leaves the time signature as it was.
struct FakeMarker {
    double time_s = 0.0;
    double bpm = 120.0;
    int num = 0;
    int den = 0;
};

struct FakeProject {
    std::vector<FakeTrack> tracks;
    std::vector<FakeMarker> markers{{0.0, 120.0, 4, 4}};
    std::string path;  // the project file; empty until saved
    std::string tag;   // song id
    bool dirty = false;
};

struct FakeTransport {
    bool playing = false;
    bool paused = false;
    bool recording = false;
    bool metronome = false;
    double position_s = 0.0;
    double rate = 1.0;
    int latency_ms = 12;
};

struct FakeFaults {
    // Replies to commands whose word is listed: "ERR " and the message.
    std::map<std::string, std::string> err;
    // Seconds waited before replying to the command word (any word when the key is "*").
    std::map<std::string, double> delay_s;
    // Replies (both ports) sent in pieces of this many bytes with a pause between; 0: whole.
    std::size_t split_bytes = 0;
    // The next reply on the command port is sent only in part, then the connection is closed.
    bool cut_next_reply = false;
    // Never reply to the listed command words (the connection stays open).
    std::map<std::string, bool> silent;
    // Raw reply bytes sent for the command word instead of the simulated answer (a recorded
    // transcript).
    std::map<std::string, std::string> canned;
};

struct FakeReaperOptions {
    int port = 0;       // 0: an ephemeral port
    int poll_port = 0;  // 0: an ephemeral port
    // Where a Save As puts a new project ("<song id or 'untitled'>.rpp"); the temporary folder
    // when empty.
    std::filesystem::path projects_dir;
    // A Save As stays open until finish_save_as() or cancel_save_as(); otherwise it saves at once.
    bool hold_save_as = false;
};

class FakeReaper {
  public:
    explicit FakeReaper(FakeReaperOptions options = {});
    ~FakeReaper();
    FakeReaper(const FakeReaper&) = delete;
    FakeReaper& operator=(const FakeReaper&) = delete;

    int port() const { return port_; }
    int poll_port() const { return poll_port_; }

    // The front project (a copy) and its replacement.
    FakeProject project() const;
    void set_project(FakeProject project);
    // Every project tab, front or not.
    std::vector<FakeProject> tabs() const;
    FakeTransport transport() const;
    FakeFaults& faults();                       // change only while no command is in flight
    std::vector<std::string> received() const;  // command-port lines in order of arrival
    void clear_received();
    std::size_t connections_accepted() const { return accepted_.load(); }

    // The bridge drops every open connection (as when idle too long, or REAPER restarted).
    void close_connections();

    bool save_as_pending() const;
    // Closes a pending Save As by saving to the path (the dialog's "Save").
    void finish_save_as(const std::filesystem::path& path);
    void cancel_save_as();

  private:
    struct Listener;
    void accept_loop(int listen_fd, bool poll_port);
    void serve(int fd, bool poll_port);
    std::string handle(const std::string& line, bool& cut);
    std::string command(const std::string& word, const std::string& rest,
                        std::unique_lock<std::mutex>& lock);
    std::string save_as(std::unique_lock<std::mutex>& lock, const std::string& song_id, bool link);
    void write_project_file(FakeProject& p);
    double position_now() const;
    void send_reply(int fd, const std::string& reply, bool cut);

    FakeReaperOptions options_;
    int port_ = -1;
    int poll_port_ = -1;
    int listen_fd_ = -1;
    int poll_listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};

    mutable std::mutex mutex_;
    std::condition_variable save_as_done_;
    std::vector<FakeProject> tabs_{FakeProject{}};
    std::size_t front_ = 0;
    FakeTransport transport_;
    double play_started_s_ = 0.0;
    FakeFaults faults_;
    std::vector<std::string> received_;
    int render_track_ = -1;
    int stem_track_ = -1;
    bool save_as_pending_ = false;
    std::optional<std::filesystem::path> save_as_result_;  // set when the dialog closed
    bool save_as_closed_ = false;

    std::mutex threads_mutex_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
};

}  // namespace testkit
