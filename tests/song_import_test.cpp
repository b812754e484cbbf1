// Song import without HTTP: song folders and uploads, the job record, the child output parser,
// script failures, a real child on a pseudo-terminal, and the local pipeline's job bodies run
// with small stand-in scripts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/audio_io.h"
#include "platform/errors.h"
#include "server/song_import.h"
#include "server/song_import_jobs.h"
#include "server/song_import_local.h"
#include "tests/fake_separation_scripts.h"
#include "tools/testkit/gpif_builder.h"

namespace fs = std::filesystem;
using namespace song_import;

namespace {

// Named by test and pid, and wiped then recreated, so each test starts empty. Tests remove it
// themselves when they finish.
fs::path scratch(const std::string& name) {
    fs::path dir =
        fs::temp_directory_path() / ("quenfold_import_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Parent folders are made first. Binary mode writes the text bytes unchanged.
    std::ofstream(path, std::ios::binary) << text;
}

// Turns a thrown std::exception into its text. A step that returns normally yields "(no error)",
// so a missing throw shows up as a string mismatch.
std::string message_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// ---- Folders and uploads -------------------------------------------------------------------

TEST(SongFolder, NamesFromArtistAndTitleAndRefusals) {
    const fs::path root = scratch("folder");
    // Sanitising trims and collapses spaces, drops the colon and trailing dots, then joins artist
    // and title with " - ". The result is absolute and normalised, and the subfolders are created
    // inside it.
    const fs::path made = prepare_song_folder(root, "  The  Band: Live ", "Song...");
    EXPECT_EQ(made, fs::absolute(root / "The Band Live - Song").lexically_normal());
    for (const char* sub : {"Guitar Pro", "Audio Track", "Midi"})
        EXPECT_TRUE(fs::is_directory(made / sub)) << sub;

    // The same name again, or a file where the folder would go: 409 with the path.
    try {
        // The name is compared after sanitising, so "The Band Live" clashes with the folder made
        // above. The error carries that folder's full path.
        prepare_song_folder(root, "The Band Live", "Song");
        FAIL();
    } catch (const AlreadyExistsError& e) {
        EXPECT_EQ(std::string(e.what()), "ya existe una canción en " + made.string());
    }
    // A plain file with the target name blocks the folder just as an existing folder does.
    write(root / "A - B", "x");
    EXPECT_THROW(prepare_song_folder(root, "A", "B"), AlreadyExistsError);

    // Names that would hide or climb are cleaned or refused; nothing escapes the root.
    EXPECT_EQ(prepare_song_folder(root, ".hidden", "x").filename(), "hidden - x");
    // ".." and "?" both sanitise to nothing and are refused with the empty-name message instead of
    // climbing out of the root.
    EXPECT_EQ(message_of([&] { prepare_song_folder(root, "..", "x"); }),
              "nombre vacío luego de sanitizar");
    EXPECT_EQ(message_of([&] { prepare_song_folder(root, "a", "?"); }),
              "nombre vacío luego de sanitizar");
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    fs::remove_all(root);
}

// Eight threads ask for the same folder. Exactly one may succeed, so two callers can never both
// pass the existence check and the creation.
TEST(SongFolder, TwoImportsOfOneNameRaceForItAndOneWins) {
    const fs::path root = scratch("race");
    std::atomic<int> made{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            try {
                prepare_song_folder(root, "Same", "Song");
                ++made;
            } catch (const AlreadyExistsError&) {
                ++refused;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    fs::remove_all(root);
}

// stored_or_message holds the expected stored file name when save_upload succeeds and the expected
// error text when it throws. If a refused case were accepted, its file name would be compared
// against the message and fail.
TEST(Upload, AcceptsAndRefusesByNameWithTheExactMessages) {
    const fs::path dir = scratch("upload");
    const std::set<std::string> gp{".gp"}, mid{".mid"};
    struct Case {
        std::string client_name;
        std::optional<std::set<std::string>> allowed;
        std::string stored_or_message;
    };
    const std::string gp_refusal =
        "Guitar Pro: Guitar Pro debe exportarse en formato .gp (no .gp3/.gp4/.gp5/.gpx) -- abrilo "
        "en Guitar Pro y hacé 'Guardar como' eligiendo el formato .gp antes de subirlo. Se "
        "recibió: ";
    // The extension check ignores case; Windows and ../ paths keep only the last component;
    // nullopt accepts any extension; a bare ".gp" counts as having no usable name. "dir/" reports
    // an empty name while ".." is quoted as given.
    const Case cases[] = {
        {"song.GP", gp, "song.GP"},
        {"C:\\Users\\me\\song.gp", gp, "song.gp"},
        {"../../etc/song.gp", gp, "song.gp"},
        {"take.m4a", std::nullopt, "take.m4a"},
        {"song.gp5", gp, gp_refusal + "'song.gp5'"},
        {".gp", gp, gp_refusal + "'.gp'"},
        {"ref.midi", mid, "Midi: se esperaba extensión en {'.mid'}, se recibió 'ref.midi'"},
        {"", std::nullopt, "Audio Track: falta el nombre del archivo, se recibió ''"},
        {"dir/", std::nullopt, "Audio Track: falta el nombre del archivo, se recibió ''"},
        {"..", std::nullopt, "Audio Track: falta el nombre del archivo, se recibió '..'"},
    };
    for (const Case& c : cases) {
        // The allowed set picks the subfolder, and its label starts each error message.
        const std::string sub = c.allowed == gp    ? "Guitar Pro"
                                : c.allowed == mid ? "Midi"
                                                   : "Audio Track";
        const fs::path staged = dir / "staged";
        // A fresh staged file is written on every pass, because a successful save moves it away,
        // as the next checks confirm.
        write(staged, "bytes of " + c.client_name);
        std::string got;
        try {
            got = save_upload({c.client_name, staged}, dir / "song", sub, c.allowed)
                      .filename()
                      .string();
            EXPECT_EQ(got, c.stored_or_message);
            std::ifstream in(dir / "song" / sub / got);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), "bytes of " + c.client_name);
            // The staged copy is gone after a successful save, so the upload is moved rather than
            // copied.
            EXPECT_FALSE(fs::exists(staged));
        } catch (const platform::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.stored_or_message) << c.client_name;
        }
    }
    fs::remove_all(dir);
}

// ---- Output parser -------------------------------------------------------------------------

TEST(OutputParser, LinesRedrawsAndUnfinishedText) {
    OutputParser parser;
    // "c" follows a carriage return with no line end yet, so it stays pending and is left out of
    // the tail.
    OutputParser::Reading r = parser.feed("a\nb\rc");
    EXPECT_EQ(r.log_tail, "a\nb");  // "c" waits for its line end
    EXPECT_FALSE(r.progress_pct);

    OutputParser bars;
    // Each carriage return redraws the current line, so the 12% bar is replaced by the 57% one,
    // and the latest bar gives the reading.
    r = bars.feed(" 12%|###\r 57%|#####\r");
    EXPECT_EQ(r.log_tail, "\n 57%|#####");
    EXPECT_EQ(r.progress_pct, 57);

    // "1234%|" reads 234 (at most three digits); "%|" without digits is no reading.
    EXPECT_EQ(find_percent("x 1234%|"), 234);
    EXPECT_EQ(find_percent("%| 7%|"), 7);
    EXPECT_EQ(find_percent("50 %|"), std::nullopt);
}

TEST(OutputParser, SubStepsCountDropsUpToOneLessThanTheirNumber) {
    // With 4 sub-steps, each drop in the reading starts the next sub-step, up to 3 completed. The
    // overall value is (completed × 100 + reading) / 4: 50 gives 12.5, shown as 12; 3 after 100
    // gives 25.75, shown as 26; the fourth drop stays at 3 completed, so 0 gives 75.
    OutputParser parser(4);
    const int readings[] = {50, 100, 3, 100, 0, 100, 0, 100, 0, 100};
    const int expected[] = {12, 25, 26, 50, 50, 75, 75, 100, 75, 100};
    for (std::size_t i = 0; i < std::size(readings); ++i) {
        OutputParser::Reading r = parser.feed(std::to_string(readings[i]) + "%|#\r");
        EXPECT_EQ(r.progress_pct, expected[i]) << "reading " << i;
    }
}

TEST(OutputParser, ReadingInAnOlderLineIsNotUsed) {
    OutputParser parser;
    EXPECT_EQ(parser.feed("40%|##\n").progress_pct, 40);
    // The reading comes only from the line still open. After "done\n" that line holds no bar, so
    // there is no reading.
    EXPECT_EQ(parser.feed("done\n").progress_pct, std::nullopt);
}

TEST(OutputParser, KeepsTheLast400Lines) {
    OutputParser parser;
    std::string text;
    for (int i = 0; i < 500; ++i)
        text += "line " + std::to_string(i) + "\n";
    const std::string tail = parser.feed(text).log_tail;
    EXPECT_EQ(tail.substr(0, tail.find('\n')), "line 100");
    EXPECT_EQ(tail.substr(tail.rfind('\n') + 1), "line 499");
}

TEST(OutputParser, CharacterCutBetweenPiecesIsCarriedAndBadBytesReplaced) {
    OutputParser parser;
    // "canción" with the two bytes of "ó" in two pieces.
    parser.feed("canci\xC3");
    // The incomplete character at the end of one piece is held back and joined with the next
    // piece.
    EXPECT_EQ(parser.feed("\xB3n\n").log_tail, "canci\xC3\xB3n");
    // A stray continuation byte, a truncated sequence followed by ASCII, an overlong form.
    OutputParser bad;
    // Each stray continuation byte and each truncated sequence becomes one replacement sequence.
    // The two-byte overlong form becomes two, one per byte.
    EXPECT_EQ(bad.feed("a\x80"
                       "b\xE2\x82"
                       "c\xC0\xAF\n")
                  .log_tail,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c\xEF\xBF\xBD\xEF\xBF\xBD");
}

// ---- Scripts as children -------------------------------------------------------------------

struct JobFixture : ::testing::Test {
    void SetUp() override {
        // Each test gets a scratch folder named after it. Both interpreters are the system
        // python3, and experiments_dir is where the tests place their scripts.
        dir = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
        Settings s;
        s.demucs_python = "/usr/bin/python3";
        s.drumsep_python = "/usr/bin/python3";
        s.experiments_dir = dir / "experiments";
        // Console lines are gathered under the lock because the callback may be called from
        // threads other than the test's.
        s.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(lock);
            console.push_back(line);
        };
        // configure installs settings shared by the job functions, which is why a test that
        // changes one field re-reads them with settings() and configures again.
        configure(s);
    }
    void TearDown() override {
        // Waiting before the folder is removed keeps started work from writing into a deleted
        // tree.
        wait_for_background();
        fs::remove_all(dir);
    }
    void script(const std::string& name, const std::string& body) {
        write(dir / "experiments" / name, body);
    }
    fs::path dir;
    std::mutex lock;
    std::vector<std::string> console;
};

TEST_F(JobFixture, ProgressFromARealChildOnATerminal) {
    // The script draws bars only when its stdout is a terminal. A reading of 100 therefore proves
    // that _stream_subprocess runs the child on a pseudo-terminal.
    script("bars.py",
           "import sys, time\n"
           "if sys.stdout.isatty():\n"
           "    for p in (10, 55, 100):\n"
           "        sys.stdout.write(f'\\r{p:3d}%|###|'); sys.stdout.flush(); time.sleep(0.05)\n"
           "print()\ntime.sleep(0.3)\nprint('fin')\n");
    const std::string id = create_job("song");
    StreamOptions options;
    const int rc = _stream_subprocess(
        {"/usr/bin/python3", "-u", (dir / "experiments" / "bars.py").string()}, id, options);
    EXPECT_EQ(rc, 0);
    const ImportJob job = *get_job(id);
    EXPECT_EQ(job.progress_pct, 100);  // only visible because the child saw a terminal
    // The bar redraws collapse to the last one, which print() then ends, so only that bar line and
    // "fin" remain.
    EXPECT_EQ(job.log_tail, "100%|###|\nfin");
}

TEST_F(JobFixture, ScriptFailureMessages) {
    // With no output, the failure message is only the script name and its exit code.
    script("quiet.py", "import sys; sys.exit(1)\n");
    script("chatty.py",
           "import sys\n"
           "for i in range(30):\n"
           "    print(f'line {i}' if i % 3 else '   ')\n"
           "sys.exit(2)\n");
    const std::string quiet = create_job("song");
    int rc = _stream_subprocess({"/usr/bin/python3", (dir / "experiments/quiet.py").string()},
                                quiet, {});
    EXPECT_EQ(std::string(_script_failed(quiet, "quiet.py", rc, {}).what()),
              "quiet.py salió con código 1");

    const std::string chatty = create_job("song");
    rc = _stream_subprocess({"/usr/bin/python3", (dir / "experiments/chatty.py").string()}, chatty,
                            {});
    std::string expected = "chatty.py salió con código 2\n";
    int kept = 0;
    std::vector<std::string> non_blank;
    for (int i = 0; i < 30; ++i)
        if (i % 3) non_blank.push_back("line " + std::to_string(i));
    for (std::size_t i = non_blank.size() - 15; i < non_blank.size(); ++i, ++kept)
        expected += "\n" + non_blank[i];
    EXPECT_EQ(std::string(_script_failed(chatty, "chatty.py", rc, {}).what()), expected);

    const std::string missing = create_job("song");
    const std::string text = message_of([&] {
        _stream_subprocess({"/nonexistent/bin/python", "-u", "x.py"}, missing, {});
    });
    // rfind at position 0 makes this a prefix check, so the text may continue after the fixed
    // part.
    EXPECT_EQ(text.rfind("no se encontró el intérprete '/nonexistent/bin/python' (existe en "
                         "disco: False) -- revisá QUENFOLD_DEMUCS_PYTHON",
                         0),
              0u)
        << text;
}

TEST_F(JobFixture, TimeLimitFailsTheStep) {
    // flush=True gets the line out before the child is stopped, so it can appear in the log tail.
    script("slow.py", "import time\nprint('working', flush=True)\ntime.sleep(60)\n");
    StreamOptions options;
    options.time_limit = std::chrono::seconds(1);
    const std::string id = create_job("song");
    EXPECT_EQ(message_of([&] {
                  _stream_subprocess(
                      {"/usr/bin/python3", "-u", (dir / "experiments/slow.py").string()}, id,
                      options);
              }),
              "slow.py superó el tiempo límite de 1 s");
    EXPECT_EQ(get_job(id)->log_tail, "working");
}

TEST_F(JobFixture, CloudTokenNeverReachesAScript) {
    ::setenv("QUENFOLD_CLOUD_TOKEN", "admin-secret", 1);
    script("env.py",
           "import os\nprint(os.environ.get('QUENFOLD_CLOUD_TOKEN'), "
           "os.environ.get('PYTHONUNBUFFERED'))\n");
    const std::string id = create_job("song");
    _stream_subprocess({"/usr/bin/python3", (dir / "experiments/env.py").string()}, id, {});
    ::unsetenv("QUENFOLD_CLOUD_TOKEN");
    EXPECT_EQ(get_job(id)->log_tail, "None 1");
}

// ---- Local pipeline ------------------------------------------------------------------------

// A stand-in for demucs_stems.py writing the four stems with a drums level of level_db dBFS.
std::string fake_demucs(double level_db, const std::vector<std::string>& stems = {
                                             "drums", "bass", "other", "vocals"}) {
    // Writes one-second, mono, 16-bit, 8 kHz files under argv[2]/model/take. The drums peak is
    // 10^(level_db/20)·√2, so the sine's RMS equals level_db dBFS; for -20 the peak is about
    // 0.141. Other stems are fixed at 0.1, and the bar redraws exercise progress parsing.
    std::string list;
    for (const std::string& s : stems)
        list += "'" + s + "',";
    return "import sys, os, struct, wave, math\n"
           "out = os.path.join(sys.argv[2], 'model', 'take')\n"
           "os.makedirs(out, exist_ok=True)\n"
           "amp = 10 ** (" +
           std::to_string(level_db) +
           " / 20) * math.sqrt(2)\n"
           "for name in [" +
           list +
           "]:\n"
           "    w = wave.open(os.path.join(out, name + '.wav'), 'wb')\n"
           "    w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)\n"
           "    a = amp if name == 'drums' else 0.1\n"
           "    w.writeframes(b''.join(struct.pack('<h', int(32767 * a * math.sin(i * 0.3))) for i "
           "in range(8000)))\n"
           "    w.close()\n"
           "for k in range(4):\n"
           "    sys.stdout.write('\\r  0%|'); sys.stdout.write('\\r100%|'); sys.stdout.flush()\n"
           "print()\n";
}

// The appended line prints the arguments after the second one, which is how the retry test sees
// --force_cpu.
const std::string FAKE_DRUMSEP = fake_scripts::DRUMSEP + "print('args', sys.argv[2:])\n";

fs::path song_with_score(const fs::path& root, bool drums_track) {
    fs::path song = root / "Artist - Title";
    fs::create_directories(song / "Guitar Pro");
    fs::create_directories(song / "Audio Track");
    testkit::Score score = testkit::drum_score(2);
    if (!drums_track) score.tracks[0] = testkit::melodic_track("Guitar");
    testkit::write_gp(score, song / "Guitar Pro" / "song.gp");
    write(song / "Audio Track" / "take.wav", "RIFF");
    return song;
}

TEST_F(JobFixture, LocalImportSkipsTheDrumSplitOnlyWithoutRealDrums) {
    struct Case {
        bool drums_track;
        double level_db;
        bool split;
    };
    // The split is skipped only when the score has no drum track and the stem is quiet. At -45
    // dBFS it is skipped, at -30 it runs, and a drum track forces it even at -45.
    for (const Case c : {Case{false, -45, false}, Case{false, -30, true}, Case{true, -45, true}}) {
        script("demucs_stems.py", fake_demucs(c.level_db));
        script("separate_kick.py", FAKE_DRUMSEP);
        const fs::path song = song_with_score(dir / "lib", c.drums_track);
        const std::string id = create_job(song.string());
        run_import_job(id, song.string(), song / "Audio Track/take.wav", std::nullopt);
        const ImportJob job = *get_job(id);
        EXPECT_EQ(job.status, "done") << job.error.value_or("");
        EXPECT_EQ(job.step, std::nullopt);
        EXPECT_EQ(job.step_index, 2);
        EXPECT_EQ(job.drumsep_skipped, !c.split);
        EXPECT_EQ(fs::exists(song / "Stems/model/take/drum_components/kick.wav"), c.split);
        // Every case reuses the same song folder name, so the library is cleared between cases.
        fs::remove_all(dir / "lib");
    }
}

TEST_F(JobFixture, FirstStepFailureRemovesTheSongAndLeavesNothingToRetry) {
    // One case exits 1 with output; the other exits 0 but writes only two stems. Both must count
    // as a failure of the first step.
    for (const std::string& body :
         {std::string("import sys\nprint('boom')\nsys.exit(1)\n"),
          fake_demucs(-20, {"drums", "bass"})}) {  // exits 0 without two of the stems
        script("demucs_stems.py", body);
        const fs::path song = song_with_score(dir / "lib", true);
        const std::string id = create_job(song.string());
        run_import_job(id, song.string(), song / "Audio Track/take.wav", std::nullopt);
        const ImportJob job = *get_job(id);
        EXPECT_EQ(job.status, "error");
        EXPECT_TRUE(job.error->rfind("demucs_stems.py", 0) == 0) << *job.error;
        // A failure in the first step deletes the whole song. Nothing is left to retry, and a
        // discard finds nothing to delete.
        EXPECT_FALSE(fs::exists(song));
        EXPECT_FALSE(is_retryable(song.string()));
        EXPECT_FALSE(discard_song(song.string()));
    }
    // A new job still starts as "queued", so the failures leave nothing that blocks later jobs.
    EXPECT_EQ(get_job(create_job("x"))->status, "queued");
}

TEST_F(JobFixture, DrumSplitFailureKeepsTheStemsForARetryOrADiscard) {
    script("demucs_stems.py", fake_demucs(-20));
    // The failing split leaves an empty drum_components folder next to drums.wav. The retry has to
    // clear that leftover folder.
    script(
        "separate_kick.py",
        "import sys, os\n"
        "for r, d, f in os.walk(sys.argv[1]):\n"
        "    if 'drums.wav' in f: os.makedirs(os.path.join(r, 'drum_components'), exist_ok=True)\n"
        "sys.exit(1)\n");
    const fs::path song = song_with_score(dir / "lib", true);
    const std::string id = create_job(song.string());
    run_import_job(id, song.string(), song / "Audio Track/take.wav", std::nullopt);
    ImportJob job = *get_job(id);
    EXPECT_EQ(job.status, "error");
    EXPECT_TRUE(job.drumsep_retryable);
    EXPECT_EQ(job.error->rfind("separate_kick.py salió con código 1", 0), 0u);
    EXPECT_TRUE(fs::exists(song / "Stems/model/take/drums.wav"));
    EXPECT_TRUE(is_retryable(song.string()));

    // The retry clears the leftover folder without kick.wav, runs only the split, and with
    // QUENFOLD_DRUMSEP_FORCE_CPU passes --force_cpu.
    script("separate_kick.py", FAKE_DRUMSEP);
    // settings() returns the current configuration, so only force_cpu changes before the job
    // functions are reconfigured.
    Settings s = settings();
    s.drumsep_force_cpu = true;
    configure(s);
    const std::string retry = create_job(song.string());
    run_drumsep_job(retry, song.string());
    job = *get_job(retry);
    EXPECT_EQ(job.status, "done");
    EXPECT_EQ(job.log_tail, "args ['--force_cpu']");
    EXPECT_FALSE(is_retryable(song.string()));
    // After a successful retry the song is no longer retryable, and discard refuses to remove it
    // and returns false.
    EXPECT_FALSE(discard_song(song.string()));
    EXPECT_TRUE(fs::exists(song));

    // A failed split again, then a discard deletes the folder once.
    script("separate_kick.py", "import sys; sys.exit(3)\n");
    // A second failed split makes the song discardable again. The first discard deletes it, and
    // the second returns false.
    run_drumsep_job(create_job(song.string()), song.string());
    EXPECT_TRUE(discard_song(song.string()));
    EXPECT_FALSE(fs::exists(song));
    EXPECT_FALSE(discard_song(song.string()));
}

TEST(ImportSettings, EnvironmentRules) {
    ::setenv("QUENFOLD_DRUMSEP_FORCE_CPU", " Yes ", 1);
    ::setenv("QUENFOLD_DEMUCS_PYTHON", "", 1);
    ::setenv("QUENFOLD_SEPARATION", " Cloud ", 1);
    ::setenv("QUENFOLD_CLOUD_URL", "http://x/api//", 1);
    ::setenv("QUENFOLD_CLOUD_RETRY_WAITS", "0.01,0.02", 1);
    ::setenv("HOME", "/nonexistent-home", 1);
    // The flag is trimmed and case-insensitive, so " Yes " counts as true while "on" does not.
    // Separation is trimmed and lowercased, trailing slashes leave the URL, waits are
    // comma-separated seconds, and experiments and the token file sit beside the bin folder's
    // parent.
    Settings s = settings_from_environment("/opt/quenfold/bin");
    EXPECT_TRUE(s.drumsep_force_cpu);
    EXPECT_EQ(s.demucs_python, fs::path(""));                   // set: used unchanged, even empty
    // HOME points to a folder that does not exist, so no per-user interpreter is found and system
    // python3 is used.
    EXPECT_EQ(s.drumsep_python, fs::path("/usr/bin/python3"));  // no conda env: system python3
    EXPECT_EQ(s.separation, "cloud");
    EXPECT_EQ(s.cloud_url, "http://x/api");
    EXPECT_EQ(s.retry_waits, (std::vector<double>{0.01, 0.02}));
    EXPECT_EQ(s.experiments_dir, fs::path("/opt/quenfold/experiments"));
    EXPECT_EQ(s.cloud_token_file, fs::path("/opt/quenfold/cloud/.api_token"));
    ::setenv("QUENFOLD_DRUMSEP_FORCE_CPU", "on", 1);
    EXPECT_FALSE(settings_from_environment("/x/bin").drumsep_force_cpu);
    ::setenv("QUENFOLD_SCRIPT_TIME_LIMIT", "soon", 1);
    // A time limit that is not a number makes settings_from_environment throw, instead of being
    // ignored.
    EXPECT_THROW(settings_from_environment("/x/bin"), platform::ValueError);
    for (const char* name :
         {"QUENFOLD_DRUMSEP_FORCE_CPU", "QUENFOLD_DEMUCS_PYTHON", "QUENFOLD_SEPARATION",
          "QUENFOLD_CLOUD_URL", "QUENFOLD_CLOUD_RETRY_WAITS", "QUENFOLD_SCRIPT_TIME_LIMIT"})
        ::unsetenv(name);
}

// A drumless score yields false only when both the score and a stem can be read. With no stem, an
// unreadable stem or an unreadable score the answer is true, and an empty stem reads as silence.
TEST(DrumsTest, EveryDoubtCountsAsDrums) {
    const fs::path dir = scratch("drums_test");
    const fs::path song = song_with_score(dir, false);
    EXPECT_TRUE(song_has_real_drums(song));  // no stem: doubt
    const fs::path stem = song / "Stems/m/t/drums.wav";
    fs::create_directories(stem.parent_path());
    platform::write_wav(stem, std::vector<float>{}, 8000);
    EXPECT_FALSE(song_has_real_drums(song));  // empty stem: minus infinity
    write(stem, "not audio");
    EXPECT_TRUE(song_has_real_drums(song));
    write(song / "Guitar Pro/song.gp", "not a score");
    platform::write_wav(stem, std::vector<float>(100, 0.0f), 8000);
    EXPECT_TRUE(song_has_real_drums(song));  // unreadable score
    fs::remove_all(dir);
}

}  // namespace
