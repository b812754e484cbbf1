/*
 * Emulates a DAW remote-control endpoint for tests on two loopback TCP listeners: a command port
 * taking newline-terminated text commands, and a poll port that only answers GETPOS. Each accepted
 * connection gets its own thread running serve, which splits the input into lines. On the command
 * port, handle applies the test-set misbehaviour in faults_ before command changes the front
 * project tab and the transport. mutex_ guards the tabs, transport, received lines and Save As
 * state; threads_mutex_ guards the thread list and open sockets. Tests read copies of the state
 * and can hold a Save As open until finish_save_as or cancel_save_as.
 */
#include "tools/testkit/fake_reaper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

namespace {

namespace fs = std::filesystem;

// Only differences of this value are used, as play_started_s_ against the current time.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Port 0 lets the system pick a port, and the real one is read back into bound_port through
// getsockname. The socket listens only on 127.0.0.1.
int listen_on(int port, int& bound_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("fake REAPER: no socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("fake REAPER: cannot listen on port " + std::to_string(port));
    }
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    bound_port = ntohs(addr.sin_port);
    return fd;
}

// Gives up quietly when the peer has gone; MSG_NOSIGNAL keeps that from raising SIGPIPE.
void send_bytes(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// For example, fixed(1.23456, 3) gives "1.235".
std::string fixed(double value, int places) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", places, value);
    return buf;
}

// The whole text must be an integer: "12x" throws invalid_argument, an empty string also throws,
// and a value too big throws out_of_range. handle turns both into ERR replies.
long long parse_int(const std::string& text) {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument(text);
    return v;
}

// The signature in effect at a marker index: the latest marker at or before it that sets one.
std::pair<int, int> signature_at(const std::vector<FakeMarker>& markers, std::size_t index) {
    // Counts i from index down to 0 without unsigned wraparound. Markers with num or den of 0 only
    // change tempo, so they are skipped.
    for (std::size_t i = index + 1; i-- > 0;)
        if (markers[i].num > 0 && markers[i].den > 0) return {markers[i].num, markers[i].den};
    return {4, 4};
}

// REAPER puts a marker that changes the signature on a measure line of the map before it.
double snap_to_measure(const std::vector<FakeMarker>& markers, double t) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < markers.size(); ++i)
        if (markers[i].time_s <= t + 1e-9) last = i;
    const auto [num, den] = signature_at(markers, last);
    // A measure's length comes from the governing marker: 4/4 at 120 bpm gives 4*4/4*60/120 = 2 s.
    const double measure = num * 4.0 / den * 60.0 / markers[last].bpm;
    const double origin = markers[last].time_s;
    // With origin 0 and 2 s measures, t = 4.9 rounds to k = 2 and snaps to 4.0. A shift of 0.5 ms
    // or less leaves t as it was.
    const double k = std::round((t - origin) / measure);
    const double snapped = origin + k * measure;
    return std::abs(snapped - t) > 0.0005 ? snapped : t;
}

std::string tracks_reply(const FakeProject& p) {
    std::string out = "OK count=" + std::to_string(p.tracks.size()) + "\n";
    for (std::size_t i = 0; i < p.tracks.size(); ++i)
        out += "[" + std::to_string(i) + "] " + p.tracks[i].name + "\n";
    return out;
}

// Unlike the other replies, this one has no "OK" prefix. Times have three decimals and bpm has
// two.
std::string tempo_reply(const FakeProject& p) {
    std::string out = "count=" + std::to_string(p.markers.size()) + "\n";
    for (std::size_t i = 0; i < p.markers.size(); ++i) {
        const auto& m = p.markers[i];
        out += "[" + std::to_string(i) + "] t=" + fixed(m.time_s, 3) + " bpm=" + fixed(m.bpm, 2) +
               " " + std::to_string(m.num) + "/" + std::to_string(m.den) + "\n";
    }
    return out;
}

// Matches names exactly. A missing name appends an unarmed track with no items, so selecting by
// name never fails.
int find_or_add_track(FakeProject& p, const std::string& name) {
    for (std::size_t i = 0; i < p.tracks.size(); ++i)
        if (p.tracks[i].name == name) return static_cast<int>(i);
    p.tracks.push_back({name, {}, false});
    return static_cast<int>(p.tracks.size()) - 1;
}

}  // namespace

FakeReaper::FakeReaper(FakeReaperOptions options) : options_(std::move(options)) {
    // An empty projects_dir falls back to the system temporary folder, where unheld Save As writes
    // projects.
    if (options_.projects_dir.empty()) options_.projects_dir = fs::temp_directory_path();
    listen_fd_ = listen_on(options_.port, port_);
    try {
        // If the poll listener cannot open, the command socket is closed before the error is
        // passed on.
        poll_listen_fd_ = listen_on(options_.poll_port, poll_port_);
    } catch (...) {
        ::close(listen_fd_);
        throw;
    }
    // The lock is held while both accept threads are added, so neither thread can push a
    // connection thread into threads_ before both are stored.
    std::lock_guard lock(threads_mutex_);
    threads_.emplace_back([this] { accept_loop(listen_fd_, false); });
    threads_.emplace_back([this] { accept_loop(poll_listen_fd_, true); });
}

FakeReaper::~FakeReaper() {
    // Setting stopping_ makes every loop exit within its 50 ms poll. Closing the Save As state
    // with no result wakes a handler blocked in save_as. Shutting down the sockets unblocks the
    // connections.
    stopping_ = true;
    {
        std::lock_guard lock(mutex_);
        save_as_closed_ = true;
        save_as_result_.reset();
    }
    save_as_done_.notify_all();
    close_connections();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        // Threads are joined outside the lock, because serve and accept_loop take threads_mutex_
        // on their way out.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    // Threads started while joining (a late accept) are gone with the listeners closed below.
    ::close(listen_fd_);
    ::close(poll_listen_fd_);
    // Joins any connection thread that an accept loop added while the first batch was being
    // joined.
    std::lock_guard lock(threads_mutex_);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

FakeProject FakeReaper::project() const {
    std::lock_guard lock(mutex_);
    // front_ indexes the active tab; callers get a copy.
    return tabs_[front_];
}

void FakeReaper::set_project(FakeProject project) {
    std::lock_guard lock(mutex_);
    tabs_[front_] = std::move(project);
}

std::vector<FakeProject> FakeReaper::tabs() const {
    std::lock_guard lock(mutex_);
    return tabs_;
}

FakeTransport FakeReaper::transport() const {
    std::lock_guard lock(mutex_);
    FakeTransport t = transport_;
    // While playing, the position is computed from the elapsed time, not the stored value.
    t.position_s = position_now();
    return t;
}

FakeFaults& FakeReaper::faults() {
    // Tests change these settings directly; handle and send_reply read them for each command.
    return faults_;
}

std::vector<std::string> FakeReaper::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void FakeReaper::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

void FakeReaper::close_connections() {
    std::lock_guard lock(threads_mutex_);
    // Only shuts the sockets down: recv then returns 0, and each serve thread closes its own
    // descriptor and removes it from open_fds_.
    for (int fd : open_fds_)
        ::shutdown(fd, SHUT_RDWR);
}

bool FakeReaper::save_as_pending() const {
    std::lock_guard lock(mutex_);
    return save_as_pending_;
}

// Releases a Save As held in save_as; the path becomes the project's file.
void FakeReaper::finish_save_as(const fs::path& path) {
    {
        std::lock_guard lock(mutex_);
        save_as_result_ = path;
        save_as_closed_ = true;
    }
    save_as_done_.notify_all();
}

// With no path, the held save_as returns ERR and restores the previous tag.
void FakeReaper::cancel_save_as() {
    {
        std::lock_guard lock(mutex_);
        save_as_result_.reset();
        save_as_closed_ = true;
    }
    save_as_done_.notify_all();
}

void FakeReaper::accept_loop(int listen_fd, bool poll_port) {
    while (!stopping_) {
        pollfd p{listen_fd, POLLIN, 0};
        // The 50 ms timeout lets the loop recheck stopping_.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        std::lock_guard lock(threads_mutex_);
        // Checked under the same lock the destructor uses to take threads_, so no serve thread is
        // added after that hand-over.
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd, poll_port] { serve(fd, poll_port); });
    }
}

void FakeReaper::serve(int fd, bool poll_port) {
    // pending keeps a partial line across recv calls; CRLF endings are accepted too.
    std::string pending;
    char buf[4096];
    bool open = true;
    while (open && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t eol;
        while (open && (eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            bool cut = false;
            std::string reply;
            // Poll-port lines are not recorded in received_ and ignore faults_. For example,
            // playing at 2.5 s at rate 1 gives "OK 1 2500 1000 <latency> <rec> <metronome>".
            if (poll_port) {
                std::lock_guard lock(mutex_);
                reply = line == "GETPOS"
                            ? "OK " + std::to_string(transport_.playing ? 1 : 0) + " " +
                                  std::to_string(std::llround(position_now() * 1000.0)) + " " +
                                  std::to_string(std::llround(transport_.rate * 1000.0)) + " " +
                                  std::to_string(transport_.latency_ms) + " " +
                                  std::to_string(transport_.recording ? 1 : 0) + " " +
                                  std::to_string(transport_.metronome ? 1 : 0) + "\n"
                            : "ERR el puerto de sondeo solo atiende GETPOS\n";
            } else {
                reply = handle(line, cut);
                if (reply.empty()) continue;  // a silent fault: no answer at all
            }
            send_reply(fd, reply, cut);
            // After a cut reply the connection is closed and the remaining buffered lines are
            // dropped.
            if (cut) open = false;
        }
    }
    std::lock_guard lock(threads_mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

void FakeReaper::send_reply(int fd, const std::string& reply, bool cut) {
    if (cut) {
        // A cut reply sends the first half, at least one byte, then shuts the socket down: "OK\n"
        // sends only "O".
        send_bytes(fd, reply.substr(0, std::max<std::size_t>(1, reply.size() / 2)));
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    const std::size_t piece = faults_.split_bytes;
    if (piece == 0) {
        send_bytes(fd, reply);
        return;
    }
    // split_bytes sends the reply in pieces 5 ms apart, so the client has to reassemble it.
    for (std::size_t at = 0; at < reply.size(); at += piece) {
        send_bytes(fd, reply.substr(at, piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string FakeReaper::handle(const std::string& line, bool& cut) {
    const std::size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    std::unique_lock lock(mutex_);
    // Every command line is recorded, even one that gets no answer.
    received_.push_back(line);
    if (faults_.silent.count(word) != 0) return {};
    double delay = 0.0;
    if (auto it = faults_.delay_s.find(word); it != faults_.delay_s.end()) delay = it->second;
    // The "*" delay overrides a delay set for the word itself.
    if (auto it = faults_.delay_s.find("*"); it != faults_.delay_s.end()) delay = it->second;
    if (delay > 0.0) {
        // The lock is released while sleeping, so other connections and test calls are not held
        // up.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        lock.lock();
    }
    // The cut is used once by the next answered command; silent commands return earlier and leave
    // it pending.
    cut = faults_.cut_next_reply;
    faults_.cut_next_reply = false;
    // A canned reply beats an ERR setting, and both replace running the command.
    if (auto it = faults_.canned.find(word); it != faults_.canned.end()) return it->second;
    if (auto it = faults_.err.find(word); it != faults_.err.end())
        return it->second.empty() ? "ERR\n" : "ERR " + it->second + "\n";
    try {
        return command(word, rest, lock);
    } catch (const std::invalid_argument&) {
        return "ERR argumento no válido para " + word + ": " + rest + "\n";
    } catch (const std::out_of_range&) {
        return "ERR argumento no válido para " + word + ": " + rest + "\n";
    }
}

double FakeReaper::position_now() const {
    if (!transport_.playing) return transport_.position_s;
    // For example, from 10 s at rate 0.5, two seconds of playing gives 11 s.
    return transport_.position_s + (now_s() - play_started_s_) * transport_.rate;
}

void FakeReaper::write_project_file(FakeProject& p) {
    std::ofstream f(p.path, std::ios::binary | std::ios::trunc);
    // Only TAG and TRACK lines are written, which is exactly what OPENPROJ reads back.
    f << "<REAPER_PROJECT quenfold-fake\n  TAG " << p.tag << "\n";
    for (const auto& t : p.tracks)
        f << "  TRACK " << t.name << "\n";
    f << ">\n";
    p.dirty = false;
}

std::string FakeReaper::save_as(std::unique_lock<std::mutex>& lock, const std::string& song_id,
                                bool link) {
    FakeProject* p = &tabs_[front_];
    const std::string previous_tag = p->tag;
    // The tag is linked before the dialog and rolled back if it is cancelled.
    if (link) p->tag = song_id;
    std::optional<fs::path> chosen;
    if (options_.hold_save_as) {
        save_as_pending_ = true;
        save_as_closed_ = false;
        // The wait releases mutex_ until finish_save_as, cancel_save_as or the destructor closes
        // the dialog.
        save_as_done_.wait(lock, [this] { return save_as_closed_; });
        save_as_pending_ = false;
        chosen = save_as_result_;
    } else {
        // Without holding, the file is projects_dir/<song_id>.rpp, or untitled.rpp for an empty
        // id.
        chosen = options_.projects_dir / ((song_id.empty() ? "untitled" : song_id) + ".rpp");
    }
    // The pointer is taken again because tabs_ may have grown and moved during the wait.
    p = &tabs_[front_];
    if (!chosen) {
        if (link) p->tag = previous_tag;
        return "ERR se canceló Guardar como; el proyecto no quedó vinculado\n";
    }
    p->path = chosen->string();
    write_project_file(*p);
    return "OK\n";
}

std::string FakeReaper::command(const std::string& word, const std::string& rest,
                                std::unique_lock<std::mutex>& lock) {
    FakeProject& p = tabs_[front_];
    FakeTransport& tr = transport_;
    // An index outside the tracks gives -1 and an ERR reply, but non-numeric text throws.
    const auto track_index = [&](const std::string& text) -> int {
        const long long i = parse_int(text);
        if (i < 0 || i >= static_cast<long long>(p.tracks.size())) return -1;
        return static_cast<int>(i);
    };
    if (word == "PING") return "OK\n";
    if (word == "PLAY") {
        // The start time resets only when starting from a stop, so a repeated PLAY does not move
        // the position.
        if (!tr.playing) play_started_s_ = now_s();
        tr.playing = true;
        tr.paused = false;
        return "OK\n";
    }
    if (word == "STOP") {
        // STOP keeps the current position rather than rewinding.
        tr.position_s = position_now();
        tr.playing = tr.paused = tr.recording = false;
        return "OK\n";
    }
    // PAUSE toggles between playing and paused and does nothing when stopped.
    if (word == "PAUSE") {
        if (tr.playing) {
            tr.position_s = position_now();
            tr.playing = false;
            tr.paused = true;
        } else if (tr.paused) {
            play_started_s_ = now_s();
            tr.playing = true;
            tr.paused = false;
        }
        return "OK\n";
    }
    if (word == "SEEK") {
        // Milliseconds: "SEEK 1500" gives 1.5 s. The start time resets so playback goes on from
        // there.
        tr.position_s = static_cast<double>(parse_int(rest)) / 1000.0;
        play_started_s_ = now_s();
        return "OK\n";
    }
    if (word == "RATE") {
        // Time elapsed at the old rate is folded in before switching; "RATE 1250" gives 1.25.
        tr.position_s = position_now();
        play_started_s_ = now_s();
        tr.rate = static_cast<double>(parse_int(rest)) / 1000.0;
        return "OK\n";
    }
    if (word == "RECORD_IDX") {
        const int i = track_index(rest);
        if (i < 0) return "ERR no existe la pista " + rest + "\n";
        // Exactly one track stays armed, and the transport plays and records.
        for (auto& t : p.tracks)
            t.armed = false;
        p.tracks[static_cast<std::size_t>(i)].armed = true;
        if (!tr.playing) play_started_s_ = now_s();
        tr.playing = tr.recording = true;
        p.dirty = true;
        return "OK\n";
    }
    if (word == "METRONOME") {
        tr.metronome = parse_int(rest) != 0;
        return std::string("OK ") + (tr.metronome ? "1" : "0") + "\n";
    }
    if (word == "TRACKS_DEBUG") return tracks_reply(p);
    // By name, a missing track is created; by index, it must exist. The track is given a MIDI item
    // if it has none, and render_track_ remembers it for RENDER.
    if (word == "RENDER_TRACK_SELECT" || word == "RENDER_TRACK_SELECT_IDX") {
        const int i =
            word == "RENDER_TRACK_SELECT" ? find_or_add_track(p, rest) : track_index(rest);
        if (i < 0) return "ERR no existe la pista " + rest + "\n";
        auto& items = p.tracks[static_cast<std::size_t>(i)].items;
        if (std::none_of(items.begin(), items.end(), [](const FakeItem& it) { return it.midi; }))
            items.push_back({true, "", 0.0, 0.0});
        render_track_ = i;
        p.dirty = true;
        return "OK\n";
    }
    if (word == "RENDER") {
        const std::size_t blank = rest.find(' ');
        if (blank == std::string::npos) return "ERR RENDER necesita duración y ruta\n";
        // "RENDER <ms> <path>": the path is everything after the first space, so it may contain
        // spaces. Only the first MIDI item on the track is updated.
        const double length = static_cast<double>(parse_int(rest.substr(0, blank))) / 1000.0;
        const std::string path = rest.substr(blank + 1);
        if (render_track_ < 0 || render_track_ >= static_cast<int>(p.tracks.size()))
            return "ERR no hay pista seleccionada para renderizar\n";
        if (!fs::exists(path)) return "ERR no se encontró el archivo MIDI: " + path + "\n";
        for (auto& item : p.tracks[static_cast<std::size_t>(render_track_)].items)
            if (item.midi) {
                item.source = path;
                item.length_s = length;
                break;
            }
        p.dirty = true;
        return "OK\n";
    }
    if (word == "INIT_STEM_TRACK_SELECT" || word == "INIT_STEM_TRACK_SELECT_IDX") {
        const int i =
            word == "INIT_STEM_TRACK_SELECT" ? find_or_add_track(p, rest) : track_index(rest);
        if (i < 0) return "ERR no existe la pista " + rest + "\n";
        // Selecting a stem track empties it; INIT_STEM then puts back a single audio item.
        p.tracks[static_cast<std::size_t>(i)].items.clear();
        stem_track_ = i;
        p.dirty = true;
        return "OK\n";
    }
    if (word == "INIT_STEM") {
        if (stem_track_ < 0 || stem_track_ >= static_cast<int>(p.tracks.size()))
            return "ERR no hay pista seleccionada para el stem\n";
        if (!fs::exists(rest)) return "ERR no se encontró el archivo WAV: " + rest + "\n";
        auto& items = p.tracks[static_cast<std::size_t>(stem_track_)].items;
        items.clear();
        items.push_back({false, rest, 0.0, 0.0});
        p.dirty = true;
        return "OK\n";
    }
    if (word == "TEMPO_CLEAR") {
        // Keeps only the first marker, creating 120 bpm in 4/4 at 0 s if there is none.
        if (p.markers.empty()) p.markers.push_back({0.0, 120.0, 4, 4});
        p.markers.resize(1);
        p.dirty = true;
        return "OK\n";
    }
    if (word == "TEMPO_MARK") {
        std::istringstream in(rest);
        std::string ms, milli, num, den, extra;
        if (!(in >> ms >> milli >> num >> den) || (in >> extra))
            return "ERR TEMPO_MARK necesita tiempo, tempo, num y den\n";
        // For example, "TEMPO_MARK 2000 90000 3 4" gives 2 s, 90 bpm and 3/4.
        FakeMarker m{static_cast<double>(parse_int(ms)) / 1000.0,
                     static_cast<double>(parse_int(milli)) / 1000.0,
                     static_cast<int>(parse_int(num)), static_cast<int>(parse_int(den))};
        if (m.bpm <= 0.0) return "ERR tempo no válido: " + milli + "\n";
        std::size_t before = 0;
        for (std::size_t i = 0; i < p.markers.size(); ++i)
            if (p.markers[i].time_s <= m.time_s + 1e-9) before = i;
        // A signature equal to the current one is stored as a tempo change only; a new one moves
        // to the nearest measure line. num or den of 0 or less stays tempo-only.
        if (m.num > 0 && m.den > 0) {
            if (signature_at(p.markers, before) == std::pair{m.num, m.den}) {
                m.num = m.den = 0;  // stored as a tempo change only
            } else {
                m.time_s = snap_to_measure(p.markers, m.time_s);
            }
        }
        // upper_bound places the marker after any at the same time (within 1e-9), so the map stays
        // sorted and ties keep their arrival order.
        auto at =
            std::upper_bound(p.markers.begin(), p.markers.end(), m.time_s,
                             [](double t, const FakeMarker& x) { return t < x.time_s - 1e-9; });
        p.markers.insert(at, m);
        p.dirty = true;
        return "OK\n";
    }
    if (word == "TEMPO_DEBUG") return tempo_reply(p);
    if (word == "PROJINFO")
        return "OK|" + std::string(p.dirty ? "1" : "0") + "|" + p.path + "|" + p.tag + "\n";
    if (word == "SETTAG") {
        p.tag = rest;
        p.dirty = true;
        // A new tag is written to disk only when the project already has a file.
        if (!p.path.empty()) write_project_file(p);
        return "OK\n";
    }
    if (word == "SAVEPROJ") {
        // An unsaved project goes through Save As, named after its tag, without linking.
        if (p.path.empty()) return save_as(lock, p.tag, false);
        write_project_file(p);
        return "OK\n";
    }
    if (word == "SAVELINK") {
        // With a file, the project is retagged and saved in place; without one, Save As links the
        // new tag.
        if (!p.path.empty()) {
            p.tag = rest;
            write_project_file(p);
            return "OK\n";
        }
        return save_as(lock, rest, true);
    }
    if (word == "OPENPROJ") {
        for (std::size_t i = 0; i < tabs_.size(); ++i)
            if (!tabs_[i].path.empty() && tabs_[i].path == rest) {
                front_ = i;
                return "OK\n";
            }
        std::ifstream f(rest, std::ios::binary);
        if (!f) return "ERR no se pudo abrir el proyecto: " + rest + "\n";
        FakeProject loaded;
        loaded.path = rest;
        std::string text;
        while (std::getline(f, text)) {
            if (text.rfind("  TAG ", 0) == 0) loaded.tag = text.substr(6);
            if (text.rfind("  TRACK ", 0) == 0)
                loaded.tracks.push_back({text.substr(8), {}, false});
        }
        const FakeProject& current = tabs_[front_];
        // An untouched front tab (no path, no tracks, not dirty) is replaced; otherwise the
        // project opens in a new tab.
        const bool current_empty = current.path.empty() && current.tracks.empty() && !current.dirty;
        if (current_empty) {
            tabs_[front_] = std::move(loaded);
        } else {
            tabs_.push_back(std::move(loaded));
            front_ = tabs_.size() - 1;
        }
        // Track selections are cleared because their indices referred to the previous project.
        render_track_ = stem_track_ = -1;
        return "OK\n";
    }
    return "ERR orden desconocida: " + word + "\n";
}

}  // namespace testkit
