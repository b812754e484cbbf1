// The REAPER bridge client against the protocol double over loopback sockets: every operation's
// line and reply, recorded reply transcripts, the reconnect rules, replies split or cut short,
// the command lock's busy answer, and the settings read from the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "platform/errors.h"
#include "server/reaper_bridge_client.h"
#include "tools/testkit/fake_reaper.h"
#include "tools/testkit/test_folders.h"

namespace fs = std::filesystem;
using reaper_bridge::Client;
using reaper_bridge::ReaperBridgeError;
using reaper_bridge::ReaperUnreachableError;
using testkit::FakeReaper;

namespace {

// The comma expression calls testkit::remove_temp_dirs_at_exit once during this file's static
// initialization, before any test runs, and yields 0 so it can serve as a namespace-scope
// initializer.
const int kCleanup = (testkit::remove_temp_dirs_at_exit("quenfold_reaper_bridge"), 0);

// Points both the command port and the poll port at the fake's own listeners. The one timeout_s
// covers ordinary commands and opening projects, so a hung reply fails a test in seconds. The user
// dialog wait is fixed at 30 s whatever timeout_s is.
reaper_bridge::Settings settings_for(const FakeReaper& fake, double timeout_s = 2.0) {
    reaper_bridge::Settings s;
    s.port = fake.port();
    s.poll_port = fake.poll_port();
    s.timeout_s = timeout_s;
    s.open_project_timeout_s = timeout_s;
    s.user_dialog_timeout_s = 30.0;
    return s;
}

// A port with nothing listening: bound once, then released.
int closed_port() {
    // probe is destroyed when this function returns, which closes its listener. The returned
    // number therefore names a port that was free a moment ago and now has no listener.
    FakeReaper probe;
    return probe.port();
}

// The message of the ReaperBridgeError thrown by f, and whether it was the unreachable kind.
struct Thrown {
    // The text of e.what() exactly as thrown. unreachable is true only when the
    // ReaperUnreachableError handler caught it.
    std::string message;
    bool unreachable = false;
};

// The unreachable handler comes before the general one, so it takes an unreachable error first.
// Exceptions of any other type are not caught here and reach gtest as test failures.
template <typename F>
Thrown thrown_by(F&& f) {
    try {
        f();
    } catch (const ReaperUnreachableError& e) {
        return {e.what(), true};
    } catch (const ReaperBridgeError& e) {
        return {e.what(), false};
    }
    // Reached only when f returned without throwing. The empty Thrown returned next has an empty
    // message and unreachable false, so the caller's own checks fail as well.
    ADD_FAILURE() << "no bridge error was thrown";
    return {};
}

// Members are initialized in declaration order. fake_ is therefore listening before client_ reads
// its ports, and log_ exists before the client's log callback can append to it. Moving client_
// above either member would break that.
class BridgeTest : public ::testing::Test {
  protected:
    FakeReaper fake_;
    std::vector<std::string> log_;
    // Each console line the client emits is copied into log_, so tests can inspect it after the
    // call.
    Client client_{settings_for(fake_), [this](std::string_view line) { log_.emplace_back(line); }};
};

TEST_F(BridgeTest, TransportCommandsSendTheirLinesOnOneKeptConnection) {
    client_.ping();
    client_.play();
    // Seconds go on the wire as whole milliseconds and rates as thousandths: 61.5 s becomes 61500
    // and a rate of 0.75 becomes 750.
    client_.seek(61.5);
    client_.set_rate(0.75);
    client_.seek(0.0005);  // 0.5 ms: halves go to even
    client_.seek(-1.25);   // negatives are sent as they come
    client_.pause();
    client_.stop();
    EXPECT_EQ(fake_.received(),
              (std::vector<std::string>{"PING", "PLAY", "SEEK 61500", "RATE 750", "SEEK 0",
                                        "SEEK -1250", "PAUSE", "STOP"}));
    // All eight commands, including both errors-free seeks, went over a single accepted connection
    // that the client kept open.
    EXPECT_EQ(fake_.connections_accepted(), 1u);
    // The fake applied the RATE 750 line to its transport state, which reads back as 0.75.
    EXPECT_DOUBLE_EQ(fake_.transport().rate, 0.75);
}

TEST_F(BridgeTest, RecordMetronomeAndTracks) {
    testkit::FakeProject p;
    p.tracks = {{"Drums MIDI", {}, false}, {"", {}, false}, {"Bajo (grabado)", {}, false}};
    fake_.set_project(p);
    // The reply yields one Track per project track, each with its index and name; an empty name is
    // kept as an entry rather than skipped.
    const auto tracks = client_.list_tracks();
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0], (reaper_bridge::Track{0, "Drums MIDI"}));
    EXPECT_EQ(tracks[1], (reaper_bridge::Track{1, ""}));
    EXPECT_EQ(tracks[2], (reaper_bridge::Track{2, "Bajo (grabado)"}));

    // On the fake, recording by index both arms that track and starts the transport recording.
    client_.record_index(2);
    EXPECT_TRUE(fake_.project().tracks[2].armed);
    EXPECT_TRUE(fake_.transport().recording);
    // Index 7 does not exist among the three tracks, and the fake's ERR text becomes the exception
    // message unchanged.
    EXPECT_EQ(thrown_by([&] { client_.record_index(7); }).message, "no existe la pista 7");

    // set_metronome returns the state the reply reports, not the value it was asked for. false
    // goes on the wire as 0.
    EXPECT_TRUE(client_.set_metronome(true));
    EXPECT_FALSE(client_.set_metronome(false));
    EXPECT_EQ(fake_.received().back(), "METRONOME 0");
}

TEST_F(BridgeTest, RenderAndStemCommandsCarryNamesAndAbsolutePaths) {
    const fs::path dir = testkit::temp_dir("quenfold_reaper_bridge");
    const fs::path midi = dir / "song -AUTO-SYNCED.mid";
    const fs::path wav = dir / "bass.wav";
    std::ofstream(midi) << "MThd";
    std::ofstream(wav) << "RIFF";

    client_.select_track_for_render("Drums MIDI");  // blanks kept, nothing quoted
    // 12.3456 s is sent as 12346 ms, and the fake stores the item length as 12.346 s.
    client_.render(midi.string(), 12.3456);
    client_.select_track_for_init_stem("Bajo (grabado)");
    client_.init_stem(wav.string());
    // The index variants send the _IDX form of each command, with the number as its argument.
    client_.select_track_for_init_stem_index(1);
    client_.select_track_for_render_index(0);
    const auto lines = fake_.received();
    EXPECT_EQ(lines[0], "RENDER_TRACK_SELECT Drums MIDI");
    EXPECT_EQ(lines[1], "RENDER 12346 " + midi.string());
    EXPECT_EQ(lines[2], "INIT_STEM_TRACK_SELECT Bajo (grabado)");
    EXPECT_EQ(lines[3], "INIT_STEM " + wav.string());
    EXPECT_EQ(lines[4], "INIT_STEM_TRACK_SELECT_IDX 1");
    EXPECT_EQ(lines[5], "RENDER_TRACK_SELECT_IDX 0");
    const auto project = fake_.project();
    ASSERT_EQ(project.tracks.size(), 2u);
    EXPECT_EQ(project.tracks[0].items.at(0).source, midi.string());
    EXPECT_DOUBLE_EQ(project.tracks[0].items.at(0).length_s, 12.346);
    EXPECT_TRUE(project.tracks[1].items.empty());  // selecting a stem track empties it

    // A relative path is made absolute against the working directory.
    fake_.clear_received();
    // The call still throws after sending. The line the fake recorded shows that the relative name
    // went out already joined to the working directory.
    EXPECT_THROW(client_.render("relative.mid", 1.0), ReaperBridgeError);
    EXPECT_EQ(fake_.received().at(0),
              "RENDER 1000 " + (fs::current_path() / "relative.mid").string());
}

TEST_F(BridgeTest, ArgumentsWithLineBreaksAreRefusedBeforeSending) {
    // Each value holds a CR or LF. In a line protocol such a value would end the line early, and
    // "Drums\nPLAY" would arrive as a second command.
    for (const std::string bad : {"Drums\nPLAY", "Drums\r", "\n"}) {
        const auto t = thrown_by([&] { client_.select_track_for_render(bad); });
        EXPECT_FALSE(t.unreachable);
        EXPECT_NE(t.message.find("saltos de línea"), std::string::npos);
        EXPECT_THROW(client_.set_project_tag(bad), ReaperBridgeError);
        EXPECT_THROW(client_.open_project(bad), ReaperBridgeError);
    }
    // Nothing reached the fake and no connection was accepted, so all three refusals happened
    // before the client connected.
    EXPECT_TRUE(fake_.received().empty());
    EXPECT_EQ(fake_.connections_accepted(), 0u);
}

TEST_F(BridgeTest, ErrRepliesKeepTheConnection) {
    // err maps a command word to its ERR reply text. The empty text for STOP yields the client's
    // generic message instead.
    fake_.faults().err["PLAY"] = "no hay proyecto abierto";
    fake_.faults().err["STOP"] = "";
    EXPECT_EQ(thrown_by([&] { client_.play(); }).message, "no hay proyecto abierto");
    const auto bare = thrown_by([&] { client_.stop(); });
    EXPECT_EQ(bare.message, "Reaper devolvió un error");
    EXPECT_FALSE(bare.unreachable);
    // After two ERR replies the same connection still answers PING; an error reply does not cause
    // a reconnect.
    client_.ping();
    EXPECT_EQ(fake_.connections_accepted(), 1u);
}

TEST_F(BridgeTest, UnexpectedRepliesAreQuoted) {
    // Each canned reply starts with OK or looks plausible, yet does not have the form its command
    // expects, so the client rejects it.
    fake_.faults().canned["PING"] = "OK ready\n";
    fake_.faults().canned["METRONOME"] = "OK\n";
    fake_.faults().canned["PROJINFO"] = "OK|0|/p.rpp\n";
    fake_.faults().canned["PLAY"] = "it's\tdone\n";
    EXPECT_EQ(thrown_by([&] { client_.ping(); }).message,
              "respuesta inesperada del bridge: 'OK ready'");
    EXPECT_EQ(thrown_by([&] { client_.set_metronome(true); }).message,
              "respuesta inesperada del bridge: 'OK'");
    EXPECT_EQ(thrown_by([&] { client_.project_info(); }).message,
              "respuesta inesperada del bridge: 'OK|0|/p.rpp'");
    // The quoted reply escapes the apostrophe as \' and the tab as \t.
    EXPECT_EQ(thrown_by([&] { client_.play(); }).message,
              "respuesta inesperada del bridge: 'it\\'s\\tdone'");
}

// Replies exactly as the bridge script writes them, each replayed against the client.
TEST_F(BridgeTest, RecordedTranscriptsParse) {
    // canned replaces the fake's whole reply to a command with these raw bytes, newlines included.
    auto& canned = fake_.faults().canned;

    // Track replies are a count header followed by one "[i] name" line per track. "[1] " stands
    // for a track with an empty name.
    canned["TRACKS_DEBUG"] = "OK count=2\n[0] Drums MIDI\n[1] \n";
    EXPECT_EQ(client_.list_tracks(),
              (std::vector<reaper_bridge::Track>{{0, "Drums MIDI"}, {1, ""}}));
    canned["TRACKS_DEBUG"] = "OK count=0\n";
    EXPECT_TRUE(client_.list_tracks().empty());

    // PROJINFO is split only on its first three bars: dirty flag, path, then the song id, which
    // takes everything left. So "OK|1|||" gives an empty path and the id "|".
    canned["PROJINFO"] = "OK|1|||\n";
    auto info = client_.project_info();
    EXPECT_TRUE(info.dirty);
    EXPECT_EQ(info.path, "");
    EXPECT_EQ(info.song_id, "|");
    canned["PROJINFO"] = "OK|0|/home/u/Mi canción.rpp|Song A|extra\n";
    info = client_.project_info();
    EXPECT_FALSE(info.dirty);
    EXPECT_EQ(info.path, "/home/u/Mi canción.rpp");
    EXPECT_EQ(info.song_id, "Song A|extra");
    // With nothing after the third bar, the song id comes out empty, not missing.
    canned["PROJINFO"] = "OK|0||\n";
    info = client_.project_info();
    EXPECT_EQ(info.path, "");
    EXPECT_EQ(info.song_id, "");

    // The reply "OK 0" makes set_metronome(true) return false, showing the result comes from the
    // reply.
    canned["METRONOME"] = "OK 0\n";
    EXPECT_FALSE(client_.set_metronome(true));

    // TEMPO_DEBUG replies carry no OK prefix. The client returns the text as it arrived, minus the
    // final newline.
    canned["TEMPO_DEBUG"] =
        "count=3\n[0] t=0.000 bpm=406.24 4/4\n[1] t=0.000 bpm=500.00 1/16\n[2] t=2.000 "
        "bpm=120.00 0/0\n";
    EXPECT_EQ(client_.read_tempo_debug(),
              "count=3\n[0] t=0.000 bpm=406.24 4/4\n[1] t=0.000 bpm=500.00 1/16\n[2] t=2.000 "
              "bpm=120.00 0/0");

    // Invalid UTF-8 arrives as U+FFFD, not as an error.
    canned["TRACKS_DEBUG"] =
        "OK count=1\n[0] Bater\xED"
        "a\n";
    EXPECT_EQ(client_.list_tracks().at(0).name,
              "Bater\xEF\xBF\xBD"
              "a");
}

// Position replies hold the playing flag, position in ms, rate in thousandths and latency in ms,
// followed by two optional flags for recording and metronome. With only four fields, recording is
// false and metronome is empty. For example, -20 ms reads back as -0.02 s.
TEST(BridgeGetPos, PollPortAnswersAndMalformedRepliesAreQuoted) {
    const std::vector<std::pair<std::string, reaper_bridge::Position>> good = {
        {"OK 1 61500 750 12", {true, 61.5, 0.75, 0.012, false, std::nullopt}},
        {"OK 1 61500 750 12 1 0", {true, 61.5, 0.75, 0.012, true, false}},
        {"OK 0 -20 1000 0 0 1", {false, -0.02, 1.0, 0.0, false, true}},
    };
    for (const auto& [reply, want] : good) {
        const auto p = reaper_bridge::parse_position(reply);
        EXPECT_EQ(p.playing, want.playing) << reply;
        EXPECT_DOUBLE_EQ(p.position_s, want.position_s) << reply;
        EXPECT_DOUBLE_EQ(p.rate, want.rate) << reply;
        EXPECT_DOUBLE_EQ(p.latency_s, want.latency_s) << reply;
        EXPECT_EQ(p.recording, want.recording) << reply;
        EXPECT_EQ(p.metronome, want.metronome) << reply;
    }
    // The cases: a field missing, a decimal where whole milliseconds are required, no fields at
    // all, and words instead of numbers.
    for (const std::string bad : {"OK 1 61500 750", "OK 1 61.5 750 12", "OK", "OK 1 x y z"}) {
        try {
            reaper_bridge::parse_position(bad);
            ADD_FAILURE() << bad;
        } catch (const ReaperUnreachableError&) {
            ADD_FAILURE() << "a malformed reply is not an unreachable bridge: " << bad;
        } catch (const ReaperBridgeError& e) {
            EXPECT_EQ(std::string(e.what()), "respuesta inesperada del bridge: '" + bad + "'");
        }
    }

    FakeReaper fake;
    Client client(settings_for(fake));
    // The seek goes over the command port. get_pos then reads the new position back over the
    // separate poll port.
    client.seek(3.0);
    const auto p = client.get_pos();
    EXPECT_FALSE(p.playing);
    EXPECT_DOUBLE_EQ(p.position_s, 3.0);
    EXPECT_EQ(p.metronome, false);
    client.get_pos();
    // Two connections in all: one for the seek, and one poll connection that both get_pos calls
    // share.
    EXPECT_EQ(fake.connections_accepted(), 2u);  // one command and one kept poll connection
}

TEST(BridgeGetPos, LostPollConnectionIsReportedAndTheNextPollReconnects) {
    FakeReaper fake;
    Client client(settings_for(fake));
    client.get_pos();
    // The fake drops its side of each connection. The sleep gives the close time to reach the
    // client before it polls again.
    fake.close_connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The first poll after the loss is reported as unreachable instead of being retried within the
    // same call.
    const auto lost = thrown_by([&] { client.get_pos(); });
    EXPECT_TRUE(lost.unreachable);
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix. The reason in
    // parentheses that follows is not compared.
    EXPECT_EQ(lost.message.rfind("se perdió la conexión de GETPOS con Reaper, reintentando en el "
                                 "próximo sondeo (",
                                 0),
              0u)
        << lost.message;
    // The next poll opens a new connection and succeeds.
    EXPECT_NO_THROW(client.get_pos());

    // Default settings with only the poll port changed, so the GETPOS connection is refused while
    // the 1 s timeout bounds the attempt.
    reaper_bridge::Settings s;
    s.poll_port = closed_port();
    s.timeout_s = 1.0;
    Client nowhere(s);
    const auto refused = thrown_by([&] { nowhere.get_pos(); });
    EXPECT_TRUE(refused.unreachable);
    EXPECT_EQ(
        refused.message.rfind("no se pudo conectar al bridge de Reaper (GETPOS) en 127.0.0.1:" +
                                  std::to_string(s.poll_port) +
                                  " -- ¿corriste la acción del bridge en Reaper? (",
                              0),
        0u)
        << refused.message;
}

TEST(BridgeReconnect, ClosedReaperFailsAtOnceWithTheConsoleLine) {
    reaper_bridge::Settings s;
    s.port = closed_port();
    std::vector<std::string> log;
    // One log line is written per failed connection attempt, naming the command, the port and the
    // socket error.
    Client client(s, [&](std::string_view line) { log.emplace_back(line); });
    const auto t = thrown_by([&] { client.play(); });
    EXPECT_TRUE(t.unreachable);
    EXPECT_EQ(t.message,
              "no se pudo conectar al bridge de Reaper en 127.0.0.1:" + std::to_string(s.port) +
                  " -- ¿corriste la acción del bridge en Reaper? (Connection refused)");
    // Exactly one line shows the refused connection was not retried.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "[reaper] PLAY -> puerto " + std::to_string(s.port) + ": Connection refused");
}

TEST(BridgeReconnect, IdleCloseCostsOneSilentResend) {
    FakeReaper fake;
    Client client(settings_for(fake));
    client.ping();
    // The kept connection has gone idle and been closed by the far side. The client's first try of
    // PLAY fails and is resent on a new connection without raising anything.
    fake.close_connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NO_THROW(client.play());
    EXPECT_EQ(fake.connections_accepted(), 2u);
    // PLAY appears only once in the fake's record, so the failed first send never reached it.
    EXPECT_EQ(fake.received(), (std::vector<std::string>{"PING", "PLAY"}));
}

TEST(BridgeReconnect, TimeOutIsNeverResentAndLateRepliesAreNotMistaken) {
    FakeReaper fake;
    Client client(settings_for(fake, 0.3));
    client.ping();  // the connection is now a reused one
    // The fake answers RECORD_IDX only after 0.8 s, well beyond the 0.3 s timeout.
    fake.faults().delay_s["RECORD_IDX"] = 0.8;
    const auto t = thrown_by([&] { client.record_index(0); });
    EXPECT_TRUE(t.unreachable);
    EXPECT_NE(t.message.find("(timed out)"), std::string::npos) << t.message;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the late reply is sent
    fake.faults().delay_s.clear();
    EXPECT_NO_THROW(client.ping());  // a fresh connection: the late "OK" is never read as its reply
    const auto lines = fake.received();
    // The timed-out command reached the fake exactly once, so a timeout is not followed by a
    // resend.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "RECORD_IDX 0"), 1);
}

TEST(BridgeReconnect, ReplyCutShortIsAnErrorAndNotResent) {
    FakeReaper fake;
    Client client(settings_for(fake));
    // A project with two tracks, "a" and "b", and one tempo marker at 0 s, 120 bpm, 4/4.
    fake.set_project({{{"a", {}, false}, {"b", {}, false}}, {{0.0, 120.0, 4, 4}}, "", "", false});
    client.ping();
    // The next reply is cut off partway, and the connection closes before the reply's end arrives.
    fake.faults().cut_next_reply = true;
    const auto t = thrown_by([&] { client.read_tempo_debug(); });
    EXPECT_TRUE(t.unreachable);
    EXPECT_NE(t.message.find("antes del final de la respuesta"), std::string::npos) << t.message;
    fake.faults().cut_next_reply = true;
    EXPECT_THROW(client.list_tracks(), ReaperUnreachableError);
    const auto lines = fake.received();
    // Each cut-off command was sent exactly once, not resent.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "TEMPO_DEBUG"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "TRACKS_DEBUG"), 1);
    // The third call reconnects and reads the full reply with both tracks.
    EXPECT_EQ(client.list_tracks().size(), 2u);
}

TEST(BridgeReplies, SplitAndLongRepliesAreReadWhole) {
    FakeReaper fake;
    Client client(settings_for(fake));
    testkit::FakeProject p;
    // 300 long names make the track reply far longer than a single socket read.
    for (int i = 0; i < 300; ++i)
        p.tracks.push_back(
            {"Track with a rather long name number " + std::to_string(i), {}, false});
    for (int i = 1; i <= 200; ++i)
        p.markers.push_back({i * 2.0, 120.0 + i * 0.01, 0, 0});
    fake.set_project(p);
    const auto tracks = client.list_tracks();  // about 13 KB, more than one read
    ASSERT_EQ(tracks.size(), 300u);
    EXPECT_EQ(tracks.back().name, "Track with a rather long name number 299");
    // If any bytes of the long reply were still unread, PING would read them as its reply and
    // fail.
    client.ping();  // nothing of the long reply was left on the connection

    // The fake now writes replies in small pieces, so the client has to join many partial reads
    // into one reply.
    fake.faults().split_bytes = 7;
    EXPECT_EQ(client.list_tracks().size(), 300u);
    client.ping();
    const std::string tempo = client.read_tempo_debug();
    EXPECT_EQ(tempo.substr(0, 10), "count=201\n");
    // A count line plus 201 entries makes 202 lines. With the final newline trimmed, 201 newline
    // characters remain.
    EXPECT_EQ(std::count(tempo.begin(), tempo.end(), '\n'), 201);
    client.play();
    // Split replies, long replies and every command in between all went over the first connection.
    EXPECT_EQ(fake.connections_accepted(), 1u);
}

// Track lines are read from their start: "[index]", an optional blank, the name (empty allowed);
// a name of a megabyte is read like any other instead of exhausting the stack.
TEST(BridgeReplies, TrackLinesOfAnyLength) {
    const std::string long_name(1 << 20, 'a');
    // Only [0], [1], [2] and [5] are parsed. " x[3]" does not start with '[', "[4" has no ']', and
    // "[]" has no digits. Exactly one blank after ']' is dropped, and the trailing CR is trimmed
    // from "x".
    EXPECT_EQ(
        reaper_bridge::parse_tracks("OK count=5\n[0] " + long_name +
                                    "\n[1]\n[2]  two blanks\n x[3] no\n[4 no\n[]\n[5]x\r"),
        (std::vector<reaper_bridge::Track>{{0, long_name}, {1, ""}, {2, " two blanks"}, {5, "x"}}));
    // The first line is always taken as the count header, so a track line in that position is
    // never read as a track.
    EXPECT_TRUE(reaper_bridge::parse_tracks("[0] first line is the count").empty());
    // An index too large to parse is skipped along with its line.
    EXPECT_TRUE(reaper_bridge::parse_tracks("OK\n[99999999999] too large").empty());
}

// A tempo reply counts as complete once the count line ends in a newline and that many
// newline-ended entries follow. An ERR reply is complete at its first newline.
TEST(BridgeReplies, TempoDebugCompleteness) {
    using reaper_bridge::tempo_debug_complete;
    EXPECT_FALSE(tempo_debug_complete("count="));
    EXPECT_FALSE(tempo_debug_complete("count=2"));
    EXPECT_TRUE(tempo_debug_complete("count=0\n"));
    EXPECT_FALSE(tempo_debug_complete("count=2\n[0] t=0.000 bpm=120.00 4/4\n"));
    EXPECT_FALSE(tempo_debug_complete("count=2\n[0] t=0.000 bpm=120.00 4/4\n[1] t=2.0"));
    EXPECT_TRUE(
        tempo_debug_complete("count=2\n[0] t=0.000 bpm=120.00 4/4\n[1] t=2.000 bpm=1.00 0/0\n"));
    EXPECT_FALSE(tempo_debug_complete("ERR no hay proy"));
    EXPECT_TRUE(tempo_debug_complete("ERR no hay proyecto\n"));

    // An ERR line ends the wait at once instead of running into the time-out.
    FakeReaper fake;
    // A 5 s timeout. Returning in under 4 s shows the ERR line ended the wait, not the timeout.
    Client client(settings_for(fake, 5.0));
    fake.faults().err["TEMPO_DEBUG"] = "no hay proyecto";
    const auto start = std::chrono::steady_clock::now();
    const auto t = thrown_by([&] { client.read_tempo_debug(); });
    EXPECT_FALSE(t.unreachable);
    EXPECT_EQ(t.message, "no hay proyecto");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(BridgeLock, WaitingForABusyBridgeGivesUpWithItsOwnTimeOut) {
    testkit::FakeReaperOptions options;
    // With hold_save_as set, the fake keeps a save-as pending until cancel_save_as is called.
    options.hold_save_as = true;
    options.projects_dir = testkit::temp_dir("quenfold_reaper_bridge");
    FakeReaper fake(options);
    Client client(settings_for(fake, 0.3));
    // save_and_link runs on another thread and holds the command lock for as long as the save-as
    // stays pending.
    auto save = std::async(std::launch::async, [&] { client.save_and_link("Song A"); });
    // Waiting here until the fake reports the save as pending guarantees the lock is held before
    // play is tried.
    while (!fake.save_as_pending())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // With the lock held elsewhere, play gives up after its own 0.3 s timeout and reports
    // BUSY_MESSAGE as an unreachable error.
    const auto busy = thrown_by([&] { client.play(); });
    EXPECT_TRUE(busy.unreachable);
    EXPECT_EQ(busy.message, reaper_bridge::BUSY_MESSAGE);
    EXPECT_NO_THROW(client.get_pos());  // the poll port has its own connection and lock

    fake.cancel_save_as();
    // The cancelled save comes back as a plain bridge error, and no tag is set on the project.
    const auto cancelled = thrown_by([&] { save.get(); });
    EXPECT_FALSE(cancelled.unreachable);
    EXPECT_EQ(fake.project().tag, "");
    // Once save_and_link has returned, the lock is free and commands go through again.
    EXPECT_NO_THROW(client.play());
}

TEST(BridgeLock, HeldOperationsAreNotInterleaved) {
    FakeReaper fake;
    Client client(settings_for(fake));
    // A 10 ms delay on each mark widens the window in which the two threads could interleave their
    // lines.
    fake.faults().delay_s["TEMPO_MARK"] = 0.01;
    const auto push = [&](int tag) {
        // hold() keeps the command lock for as long as its return value lives, so the clear and
        // its five marks go out as one unbroken run.
        auto hold = client.hold();
        client.tempo_clear();
        for (int i = 0; i < 5; ++i)
            client.tempo_mark(i * 2.0 + tag, 120.0, 4, 4);
    };
    auto a = std::async(std::launch::async, push, 0);
    auto b = std::async(std::launch::async, push, 1000);
    a.get();
    b.get();
    const auto lines = fake.received();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "TEMPO_CLEAR");
    EXPECT_EQ(lines[6], "TEMPO_CLEAR");
    // Each run of six lines starts with TEMPO_CLEAR, and its marks all share one offset. late
    // tells which thread ran first: tag 1000 with i = 0 is 1000 s, sent as 1000000 ms.
    for (int run : {0, 6}) {
        const bool late =
            lines[static_cast<std::size_t>(run) + 1] == "TEMPO_MARK 1000000 120000 4 4";
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(
                lines[static_cast<std::size_t>(run + 1 + i)],
                "TEMPO_MARK " + std::to_string((i * 2 + (late ? 1000 : 0)) * 1000) + " 120000 4 4");
    }
}

TEST(BridgeTempo, MarksAreRoundedAndClampedAndReadBackAsReaperKeepsThem) {
    FakeReaper fake;
    Client client(settings_for(fake));
    client.tempo_clear();
    // A negative time is clamped to 0. Tempo goes out in thousandths of a bpm: 114.2857 becomes
    // 114286.
    client.tempo_mark(-0.2, 114.2857, 1, 4);
    // 120.0004999 bpm is 120000.4999 thousandths, which rounds down to 120000.
    client.tempo_mark(0.5255, 120.0004999, 4, 4);
    client.tempo_mark(2.5255, 120.0, 4, 4);
    const auto lines = fake.received();
    EXPECT_EQ(lines[1], "TEMPO_MARK 0 114286 1 4");
    EXPECT_EQ(lines[2], "TEMPO_MARK 526 120000 4 4");  // 525.5 ms: half to even
    EXPECT_EQ(lines[3], "TEMPO_MARK 2526 120000 4 4");
    // The expected text is the fake's stored form, not the values sent. Its count is 4, the mark
    // sent at 526 ms reads t=0.525, and the last mark reads 0/0.
    EXPECT_EQ(client.read_tempo_debug(),
              "count=4\n[0] t=0.000 bpm=120.00 4/4\n[1] t=0.000 bpm=114.29 1/4\n"
              "[2] t=0.525 bpm=120.00 4/4\n[3] t=2.526 bpm=120.00 0/0");
}

TEST(BridgeProjects, TagSaveLinkAndOpen) {
    testkit::FakeReaperOptions options;
    options.projects_dir = testkit::temp_dir("quenfold_reaper_bridge");
    FakeReaper fake(options);
    Client client(settings_for(fake));
    auto info = client.project_info();
    EXPECT_EQ(info.path, "");
    // save_and_link saves the project as "Song A.rpp" in projects_dir and tags it "Song A",
    // leaving it clean.
    client.save_and_link("Song A");
    info = client.project_info();
    EXPECT_EQ(info.path, (options.projects_dir / "Song A.rpp").string());
    EXPECT_EQ(info.song_id, "Song A");
    EXPECT_FALSE(info.dirty);
    client.set_project_tag("Song B");
    client.save_project();
    // Reopening the saved file reports the tag "Song B" that was set and saved just before.
    client.open_project(info.path);
    EXPECT_EQ(client.project_info().song_id, "Song B");
    EXPECT_THROW(client.open_project((options.projects_dir / "none.rpp").string()),
                 ReaperBridgeError);
}

TEST(BridgeSettings, EnvironmentOverridesAndBadNumbersStopTheStart) {
    struct Env {
        const char* name;
        const char* value;
    };
    // Sets each variable, runs body, then unsets them all, so one case's values do not carry into
    // the next.
    const auto with_env = [](std::vector<Env> vars, auto&& body) {
        for (const auto& v : vars)
            ::setenv(v.name, v.value, 1);
        body();
        for (const auto& v : vars)
            ::unsetenv(v.name);
    };
    // With none of the variables set, the defaults apply.
    with_env({}, [] {
        const auto s = reaper_bridge::settings_from_environment();
        EXPECT_EQ(s.host, "127.0.0.1");
        EXPECT_EQ(s.port, 58715);
        EXPECT_EQ(s.poll_port, 58716);
        EXPECT_DOUBLE_EQ(s.timeout_s, 8.0);
        EXPECT_DOUBLE_EQ(s.user_dialog_timeout_s, 600.0);
        EXPECT_DOUBLE_EQ(s.open_project_timeout_s, 60.0);
    });
    with_env({{"QUENFOLD_REAPER_HOST", "localhost"},
              {"QUENFOLD_REAPER_PORT", "7001"},
              {"QUENFOLD_REAPER_POLL_PORT", "7002"},
              {"QUENFOLD_REAPER_TIMEOUT", "2.5"}},
             [] {
                 const auto s = reaper_bridge::settings_from_environment();
                 EXPECT_EQ(s.host, "localhost");
                 EXPECT_EQ(s.port, 7001);
                 EXPECT_EQ(s.poll_port, 7002);
                 EXPECT_DOUBLE_EQ(s.timeout_s, 2.5);
             });
    // Trailing junk, a word, a port above 65535, a decimal port, a word for the timeout, a zero
    // timeout and NaN each must stop startup.
    for (const Env bad : std::vector<Env>{{"QUENFOLD_REAPER_PORT", "58715x"},
                                          {"QUENFOLD_REAPER_PORT", "eight"},
                                          {"QUENFOLD_REAPER_PORT", "70000"},
                                          {"QUENFOLD_REAPER_POLL_PORT", "1.5"},
                                          {"QUENFOLD_REAPER_TIMEOUT", "soon"},
                                          {"QUENFOLD_REAPER_TIMEOUT", "0"},
                                          {"QUENFOLD_REAPER_TIMEOUT", "nan"}}) {
        with_env({bad}, [&] {
            try {
                reaper_bridge::settings_from_environment();
                ADD_FAILURE() << bad.name << "=" << bad.value;
            } catch (const platform::ValueError& e) {
                // The error message has to name the offending variable.
                EXPECT_NE(std::string(e.what()).find(bad.name), std::string::npos);
            }
        });
    }
}

TEST(BridgeText, DecodeReplacesInvalidBytesAndTrimKeepsInnerText) {
    EXPECT_EQ(reaper_bridge::decode_utf8("Bater\xC3\xAD"
                                         "a"),
              "Bater\xC3\xAD"
              "a");
    EXPECT_EQ(reaper_bridge::decode_utf8("a\xFF"
                                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // An unfinished multibyte sequence at the end of the text becomes a single replacement
    // character.
    EXPECT_EQ(reaper_bridge::decode_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // cut sequence
    EXPECT_EQ(reaper_bridge::decode_utf8("\xED\xA0\x80"),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates are not UTF-8
    // trim removes blanks, CRs and LFs only at the two ends. Inner newlines stay, while the blank
    // after "[0]" at the end is removed.
    EXPECT_EQ(reaper_bridge::trim(" \r\n OK count=1\n[0] \r\n"), "OK count=1\n[0]");
}

}  // namespace
