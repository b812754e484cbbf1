// The import routes over loopback: adding a song in local mode (stand-in scripts, and once end
// to end with the offline separation on a studio song), the refusals, the retry and discard of a
// failed import, the score replacement, the account state, and cloud imports against the
// separation service's double with its faults.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include "platform/audio_convert.h"
#include "platform/audio_io.h"
#include "platform/file_search.h"
#include "server/song_import.h"
#include "server/song_import_cloud.h"
#include "server/song_import_jobs.h"
#include "server/song_import_local.h"
#include "studio_songs.h"
#include "tests/fake_separation_scripts.h"
#include "tools/testkit/fake_separation.h"
#include "tools/testkit/gpif_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_songs::Answer;

// Python script the local import runs as its stem splitter. It takes the input audio as argv[1]
// and an output folder as argv[2], and writes drums, bass, other and vocals .wav under
// <out>/model/<input name without extension>, each a plain copy of the input. It then prints four
// carriage-return progress lines going from 0% to 100%. With an upload named take.wav, that is why
// the stems land in "Stems/model/take".
const std::string FAKE_DEMUCS =
    "import sys, os, shutil\n"
    "out = os.path.join(sys.argv[2], 'model', os.path.splitext(os.path.basename(sys.argv[1]))[0])\n"
    "os.makedirs(out, exist_ok=True)\n"
    "for n in ('drums', 'bass', 'other', 'vocals'):\n"
    "    shutil.copy(sys.argv[1], os.path.join(out, n + '.wav'))\n"
    "for k in range(4):\n"
    "    sys.stdout.write('\\r  0%|'); sys.stdout.write('\\r100%|'); sys.stdout.flush()\n"
    "print()\n";

const std::string FAKE_DRUMSEP = fake_scripts::DRUMSEP;

// Builds a four-bar drum score once per process: the function-local static runs the lambda on the
// first call only. The lambda writes the score to a temp file named with the process id, reads the
// bytes back and deletes the file. Every later call returns the same bytes, and
// ReplaceScoreSwapsItOrChangesNothing relies on those four bars to expect five bar times.
std::string score_bytes() {
    static const std::string bytes = [] {
        const fs::path path = fs::temp_directory_path() /
                              ("quenfold_import_score_" + std::to_string(::getpid()) + ".gp");
        testkit::write_gp(testkit::drum_score(4), path);
        std::string text = test_songs::read_file(path);
        fs::remove(path);
        return text;
    }();
    return bytes;
}

// Returns the bytes of one second of mono 16-bit PCM audio: rate samples at rate Hz, so 8000
// samples by default. The signal is a sine stepping 0.05 rad per sample, which gives a period of
// about 125.7 samples (roughly 64 Hz at 8000 Hz) and a peak of level.
std::string wav_bytes(float level = 0.3f, int rate = 8000) {
    const fs::path path =
        fs::temp_directory_path() / ("quenfold_import_take_" + std::to_string(::getpid()) + ".wav");
    std::vector<float> samples(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = level * static_cast<float>(std::sin(0.05 * double(i)));
    platform::write_wav(path, samples, rate, platform::WavEncoding::pcm16);
    std::string text = test_songs::read_file(path);
    fs::remove(path);
    return text;
}

class ImportRoutes : public test_songs::BackendTest {
  protected:
    // Each test gets both scripts written into base_/experiments and a Settings built from
    // defaults, so a field changed through set() in one test never reaches the next. Waits and
    // poll intervals are hundredths of a second to keep retries fast. The cloud token file path
    // has no file until AccountStates writes one, so admin starts off.
    void SetUp() override {
        BackendTest::SetUp();
        scripts_ = base_ / "experiments";
        script("demucs_stems.py", FAKE_DEMUCS);
        script("separate_kick.py", FAKE_DRUMSEP);
        song_import::Settings s;  // nothing carried over from another test
        s.log = state_->log;
        s.separation = "local";
        s.demucs_python = "/usr/bin/python3";
        s.drumsep_python = "/usr/bin/python3";
        s.experiments_dir = scripts_;
        // Three waits, so a failing POST gets a first try plus up to three retries, logged with
        // 0.01s, 0.02s and 0.03s in that order. TransientStatusesAreRetriedAfterTheirWaits checks
        // the first two.
        s.retry_waits = {0.01, 0.02, 0.03};
        s.poll_interval_s = 0.02;
        s.cloud_token_file = base_ / "no-token-file";
        song_import::configure(s);
    }
    // Background import jobs are joined before the base class tears down the server and the
    // library, so no job is still writing into folders being removed.
    void TearDown() override {
        song_import::wait_for_background();
        BackendTest::TearDown();
    }
    void script(const std::string& name, const std::string& body) {
        test_songs::write_file(scripts_ / name, body);
    }
    // Read-modify-write of the global settings: a test changes only the fields it names and keeps
    // everything SetUp installed.
    void set(const std::function<void(song_import::Settings&)>& change) {
        song_import::Settings s = song_import::settings();
        change(s);
        song_import::configure(s);
    }

    // Posts multipart items and parses the answer as JSON with exceptions off, so a non-JSON body
    // gives a discarded value instead of throwing. A transport failure returns status 0 and a null
    // body. The 600-second read timeout covers the slow end-to-end import.
    Answer post_form(const std::string& path, const httplib::MultipartFormDataItems& items,
                     const httplib::Headers& headers = {}) {
        auto client = server_->client();
        client.set_read_timeout(600, 0);
        auto res = client.Post(path.c_str(), headers, items);
        if (!res) return {0, nullptr};
        return {res->status, json::parse(res->body, nullptr, false)};
    }

    // Sends artist, title, the drum score under gp_name, and the audio as take.wav. A midi pair,
    // when given, is (file name, contents). The audio default is evaluated per call, so each
    // request builds its own WAV bytes. This overload hides BackendTest::add_song, which is why
    // ReplaceScoreSwapsItOrChangesNothing calls the base version by its full name.
    Answer add_song(const std::string& artist, const std::string& title,
                    const std::string& gp_name = "song.gp", const std::string& audio = wav_bytes(),
                    const httplib::Headers& headers = {},
                    std::optional<std::pair<std::string, std::string>> midi = std::nullopt) {
        httplib::MultipartFormDataItems items = {
            {"artist", artist, "", ""},
            {"title", title, "", ""},
            {"gp", score_bytes(), gp_name, "application/octet-stream"},
            {"audio", audio, "take.wav", "audio/wav"},
        };
        // The field is added whenever the optional is set, even with an empty name and body;
        // RefusalsLeaveNothingBehind uses that to send an empty midi field.
        if (midi) items.push_back({"midi", midi->second, midi->first, "application/octet-stream"});
        return post_form("/songs", items, headers);
    }

    // Polls every 20 ms for up to 6000 rounds, about two minutes plus request time, until the job
    // reports done or error. If it never does, the last state is returned so the failing assertion
    // prints it.
    json wait_job(const std::string& job_id) {
        for (int i = 0; i < 6000; ++i) {
            Answer a = get("/jobs/" + job_id);
            if (a.body["status"] == "done" || a.body["status"] == "error") return a.body;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return get("/jobs/" + job_id).body;
    }

    // Sorted names of everything directly under the library root. Tests use it to show that
    // refusals and failed imports leave no song or staging folder behind.
    std::vector<std::string> library_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path scripts_;
};

// Both names are sanitized before the folder name "Artist - Title" is built. Here the colon goes,
// the runs of blanks collapse, the ends are trimmed and the trailing dots are dropped, so the
// request gives "The Band Live - Song".
TEST_F(ImportRoutes, LocalImportEndsDoneAndTheSongIsListed) {
    Answer created = add_song("  The  Band: Live ", "Song...");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string song_dir = created.body["song_dir"];
    EXPECT_EQ(song_dir, (root_ / "The Band Live - Song").string());
    // The record exists before the route answers.
    Answer first = get("/jobs/" + created.body["job_id"].get<std::string>());
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body["song_dir"], song_dir);

    json job = wait_job(created.body["job_id"]);
    EXPECT_EQ(job["status"], "done") << job;
    EXPECT_EQ(job["step"], nullptr);
    // In local mode a finished job stays at step index 2 with no current step.
    EXPECT_EQ(job["step_index"], 2);
    EXPECT_EQ(job["progress_pct"], nullptr);  // the drum split showed no bar
    EXPECT_FALSE(job.contains("error_code"));
    EXPECT_TRUE(fs::exists(fs::path(song_dir) / "Stems/model/take/drum_components/kick.wav"));
    // No midi was uploaded, so no reference file appears in the Midi folder.
    EXPECT_FALSE(fs::exists(fs::path(song_dir) / "Midi" / "ref.mid"));
    Answer songs = get("/songs");
    ASSERT_EQ(songs.body.size(), 1u);
    EXPECT_EQ(songs.body[0]["path"], song_dir);
    // The uploaded score is a drum score and the split produced a drum stem, so the song reports
    // drums.
    EXPECT_EQ(get("/has-drums?song_dir=" + song_dir).body, (json{{"has_drums", true}}));
    EXPECT_EQ(library_entries(), std::vector<std::string>{"The Band Live - Song"});  // no staging
}

TEST_F(ImportRoutes, RefusalsLeaveNothingBehind) {
    ASSERT_EQ(add_song("Band", "Song").status, 200);
    const fs::path first = root_ / "Band - Song";
    // The first import's worker is joined before the score's write time is read, so later writes
    // by that import cannot be mistaken for a refused request touching the file.
    song_import::wait_for_background();
    const auto before = fs::last_write_time(first / "Guitar Pro" / "song.gp");

    struct Case {
        std::string artist, title, gp_name;
        int status;
        std::string detail;
    };
    // Cases in order: a duplicate artist and title (409 naming the existing folder), a .gp5 score
    // (400), and two names that sanitize to nothing: "?" and "..", the latter also showing that a
    // parent-folder name is not accepted.
    const Case cases[] = {
        {"Band", "Song", "song.gp", 409, "ya existe una canción en " + first.string()},
        {"Band", "Other", "song.gp5", 400,
         "Guitar Pro: Guitar Pro debe exportarse en formato .gp (no .gp3/.gp4/.gp5/.gpx) -- "
         "abrilo en Guitar Pro y hacé 'Guardar como' eligiendo el formato .gp antes de subirlo. "
         "Se recibió: 'song.gp5'"},
        {"?", "Song", "song.gp", 400, "nombre vacío luego de sanitizar"},
        {"..", "x", "song.gp", 400, "nombre vacío luego de sanitizar"},
    };
    for (const Case& c : cases) {
        Answer a = add_song(c.artist, c.title, c.gp_name);
        EXPECT_EQ(a.status, c.status) << c.artist << " " << c.title;
        EXPECT_EQ(a.body["detail"], c.detail);
    }
    // The midi check is on the extension: ".midi" is refused with 400 before any folder is made.
    Answer midi = add_song("Band", "Midi", "song.gp", wav_bytes(), {},
                           std::make_pair(std::string("ref.midi"), std::string("MThd")));
    EXPECT_EQ(midi.status, 400);
    EXPECT_EQ(midi.body["detail"],
              "Midi: se esperaba extensión en {'.mid'}, se recibió 'ref.midi'");
    // A form with no score and no audio is refused with 422.
    Answer missing = post_form("/songs", {{"artist", "A", "", ""}, {"title", "B", "", ""}});
    EXPECT_EQ(missing.status, 422);

    // After all refusals only the first song exists, and its score keeps the write time recorded
    // before the refusals, so the 409 did not overwrite it.
    EXPECT_EQ(library_entries(), std::vector<std::string>{"Band - Song"});
    EXPECT_EQ(fs::last_write_time(first / "Guitar Pro" / "song.gp"), before);

    // An empty midi field is no midi at all.
    Answer empty_midi = add_song("Band", "Empty", "song.gp", wav_bytes(), {},
                                 std::make_pair(std::string(""), std::string("")));
    EXPECT_EQ(empty_midi.status, 200) << empty_midi.body;
    // The Midi folder is created even when no midi file is stored, and it stays empty.
    EXPECT_TRUE(fs::is_empty(root_ / "Band - Empty" / "Midi"));
}

TEST_F(ImportRoutes, UploadPastTheSizeLimitIs413AndCreatesNothing) {
    set([](song_import::Settings& s) { s.upload_max_bytes = 4096; });
    Answer a = add_song("Big", "One", "song.gp", std::string(100000, 'x'));
    EXPECT_EQ(a.status, 413);
    EXPECT_TRUE(library_entries().empty());
}

TEST_F(ImportRoutes, FailedDrumSplitCanBeRetriedOrDiscardedOnlyOnce) {
    // The drum split prints a line and exits with code 1. The job error joins the script name, the
    // exit code and the script's output, and marks the split as retryable.
    script("separate_kick.py", "import sys; print('sin memoria'); sys.exit(1)\n");
    Answer created = add_song("Band", "Song");
    const std::string song_dir = created.body["song_dir"];
    json job = wait_job(created.body["job_id"]);
    EXPECT_EQ(job["status"], "error");
    EXPECT_EQ(job["drumsep_retryable"], true);
    EXPECT_EQ(job["error"], "separate_kick.py salió con código 1\n\nsin memoria");

    // A retry that is still running refuses a second retry and a discard.
    const fs::path go = base_ / "go";
    // The replacement script spins until the "go" file exists and then runs the normal drum split.
    // This keeps the retry running long enough for the second retry and the discard to hit the 409
    // branch.
    script("separate_kick.py", "import os, time\nwhile not os.path.exists('" + go.string() +
                                   "'): time.sleep(0.02)\n" + FAKE_DRUMSEP);
    Answer retry = post("/songs/retry-drumsep", {{"song_dir", song_dir}});
    ASSERT_EQ(retry.status, 200);
    EXPECT_EQ(retry.body["song_dir"], song_dir);
    EXPECT_EQ(post("/songs/retry-drumsep", {{"song_dir", song_dir}}).status, 409);
    EXPECT_EQ(post("/songs/discard", {{"song_dir", song_dir}}).status, 409);
    // Creating the file releases the waiting script so the retry can finish.
    test_songs::write_file(go, "");
    EXPECT_EQ(wait_job(retry.body["job_id"])["status"], "done");
    // The job reaching "done" does not mean its worker thread has returned, so the worker is
    // joined before the next requests.
    song_import::wait_for_background();

    const std::string never =
        "esa canción no tiene una separación de batería fallida para reintentar";
    // After a successful retry the song is no longer a failed import, so it gets the same 404 as a
    // folder that does not exist, a path outside the library, and a path climbing out with "..".
    // Each of the three routes has its own message.
    for (const std::string& dir : {song_dir, (root_ / "other").string(), std::string("/etc"),
                                   (root_ / ".." / "x").string()}) {
        Answer again = post("/songs/retry-drumsep", {{"song_dir", dir}});
        EXPECT_EQ(again.status, 404);
        EXPECT_EQ(again.body["detail"], never);
        Answer discard = post("/songs/discard", {{"song_dir", dir}});
        EXPECT_EQ(discard.status, 404);
        EXPECT_EQ(discard.body["detail"], "esa canción no es una importación fallida");
        EXPECT_EQ(post("/songs/retry-download", {{"song_dir", dir}}).body["detail"],
                  "esa canción no tiene una descarga fallida para reintentar");
    }
    // Neither the refused retries nor the refused discards removed the finished song.
    EXPECT_TRUE(fs::exists(song_dir));

    // Another failed split, discarded: the folder goes, and only once.
    script("separate_kick.py", "import sys; sys.exit(1)\n");
    Answer second = add_song("Band", "Two");
    // The worker is waited for here so the discard below finds the failed import already
    // registered.
    wait_job(second.body["job_id"]);
    EXPECT_EQ(post("/songs/discard", {{"song_dir", second.body["song_dir"]}}).body,
              (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(second.body["song_dir"].get<std::string>()));
    // A second discard of the same folder finds nothing and answers 404.
    EXPECT_EQ(post("/songs/discard", {{"song_dir", second.body["song_dir"]}}).status, 404);
    // An unknown job id answers with a detail message.
    EXPECT_EQ(get("/jobs/nope").body, (json{{"detail", "job_id desconocido"}}));
}

TEST_F(ImportRoutes, ReplaceScoreSwapsItOrChangesNothing) {
    // A library song with an eight-bar score, so a later alignment with the four-bar upload shows
    // which score is in use.
    const std::string song_dir = test_songs::BackendTest::add_song("steady", 8, "Band - Song");
    const fs::path gp_folder = fs::path(song_dir) / "Guitar Pro";
    ASSERT_EQ(post("/align", {{"song_dir", song_dir}}).status, 200);
    // An extra file and an anchors file set up the check that a refused replacement leaves the
    // folder unchanged and an accepted one clears both.
    test_songs::write_file(gp_folder / "old.gp.orig", "orig");
    test_songs::write_file(fs::path(song_dir) / "anchors.json", "[]");
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(gp_folder))
        before.push_back(e.path().filename().string());
    std::sort(before.begin(), before.end());

    // A .gp5 score is refused. The detail names "Guitar Pro/_replace_staging", showing the upload
    // is checked in a staging folder before the song's own files are touched; the listing
    // afterwards matches the one taken before.
    Answer refused = post_form("/replace-gp", {{"song_dir", song_dir, "", ""},
                                               {"gp", "x", "new.gp5", "application/octet-stream"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["detail"].get<std::string>().rfind(
                  "Guitar Pro/_replace_staging: Guitar Pro debe exportarse", 0),
              0u);
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(gp_folder))
        after.push_back(e.path().filename().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);

    // On success the Guitar Pro folder holds only the new score: both the old score and the .orig
    // file are gone, and anchors.json is deleted with them.
    Answer replaced =
        post_form("/replace-gp", {{"song_dir", song_dir, "", ""},
                                  {"gp", score_bytes(), "new.gp", "application/octet-stream"}});
    EXPECT_EQ(replaced.body, (json{{"ok", true}}));
    std::vector<std::string> now;
    for (const auto& e : fs::directory_iterator(gp_folder))
        now.push_back(e.path().filename().string());
    EXPECT_EQ(now, std::vector<std::string>{"new.gp"});
    EXPECT_FALSE(fs::exists(fs::path(song_dir) / "anchors.json"));
    Answer aligned = post("/align", {{"song_dir", song_dir}});
    ASSERT_EQ(aligned.status, 200);
    EXPECT_EQ(aligned.body["bar_times"].size(), 5u);  // the new score's 4 bars, not the old one's

    // A song folder that does not exist and one without a Guitar Pro folder each get their own
    // detail.
    EXPECT_EQ(post_form("/replace-gp",
                        {{"song_dir", (root_ / "nope").string(), "", ""}, {"gp", "x", "a.gp", ""}})
                  .body["detail"],
              "no existe la carpeta de la canción: " + (root_ / "nope").string());
    fs::create_directories(root_ / "bare");
    EXPECT_EQ(post_form("/replace-gp",
                        {{"song_dir", (root_ / "bare").string(), "", ""}, {"gp", "x", "a.gp", ""}})
                  .body["detail"],
              "no existe la carpeta 'Guitar Pro' en " + (root_ / "bare").string());
}

TEST_F(ImportRoutes, HasDrumsWorksFromScoreAndStem) {
    const fs::path song = root_ / "quiet";
    fs::create_directories(song / "Guitar Pro");
    // The first track is swapped for a melodic one, so the score alone does not settle the answer
    // and the drum stem's level decides it.
    testkit::Score score = testkit::drum_score(2);
    score.tracks[0] = testkit::melodic_track("Guitar");
    testkit::write_gp(score, song / "Guitar Pro" / "s.gp");
    fs::create_directories(song / "Stems/m/t");
    // 800 samples at 0.001 make a near-silent drum stem and the answer is false; the same length
    // at 0.1 gives true.
    platform::write_wav(song / "Stems/m/t/drums.wav", std::vector<float>(800, 0.001f), 8000);
    EXPECT_EQ(get("/has-drums?song_dir=" + song.string()).body, (json{{"has_drums", false}}));
    platform::write_wav(song / "Stems/m/t/drums.wav", std::vector<float>(800, 0.1f), 8000);
    EXPECT_EQ(get("/has-drums?song_dir=" + song.string()).body, (json{{"has_drums", true}}));
    // A folder outside the library answers 404.
    EXPECT_EQ(get("/has-drums?song_dir=/etc").status, 404);
}

// ---- Cloud ---------------------------------------------------------------------------------

class CloudImport : public ImportRoutes {
  protected:
    // Starts the separation service double for each test and switches imports to cloud mode aimed
    // at its URL.
    void SetUp() override {
        ImportRoutes::SetUp();
        service_ = std::make_unique<testkit::FakeSeparation>();
        service_->start();
        set([this](song_import::Settings& s) {
            s.separation = "cloud";
            s.cloud_url = service_->url();
        });
    }
    // Jobs are joined before the service is destroyed, so none is left talking to a stopped
    // server. The admin token set by LoginRules is removed from the environment so it cannot reach
    // later tests.
    void TearDown() override {
        song_import::wait_for_background();
        service_.reset();
        ::unsetenv("QUENFOLD_CLOUD_TOKEN");
        ImportRoutes::TearDown();
    }
    // An empty token sends no user token header at all.
    Answer add_cloud_song(const std::string& title, const std::string& token = "user-token") {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("X-Tarvolen-User-Token", token);
        return add_song("Cloud", title, "song.gp", wav_bytes(), headers);
    }
    // Only the service's request lines that mention /result, kept in arrival order, so download
    // tests can compare the exact sequence of result fetches and their Range headers.
    std::vector<std::string> result_requests() const {
        std::vector<std::string> out;
        for (const std::string& line : service_->requests())
            if (line.find("/result") != std::string::npos) out.push_back(line);
        return out;
    }
    std::unique_ptr<testkit::FakeSeparation> service_;
};

TEST_F(CloudImport, UploadFollowDownloadAndRelease) {
    Answer created = add_cloud_song("Song");
    ASSERT_EQ(created.status, 200) << created.body;
    json job = wait_job(created.body["job_id"]);
    EXPECT_EQ(job["status"], "done") << job;
    // A cloud job uses the four cloud steps and ends with its index at 4.
    EXPECT_EQ(job["steps"], json(song_import::CLOUD_STEPS));
    EXPECT_EQ(job["step_count"], 4);
    EXPECT_EQ(job["step_index"], 4);
    const fs::path stems = fs::path(created.body["song_dir"].get<std::string>()) / "Stems";
    for (const char* stem : {"drums", "bass", "other", "vocals", "drum_components/kick"})
        EXPECT_TRUE(fs::exists(stems / "fake/take" / (std::string(stem) + ".wav"))) << stem;
    // The download folder is removed once the stems are unpacked.
    EXPECT_FALSE(fs::exists(fs::path(created.body["song_dir"].get<std::string>()) / ".download"));
    // The WAV upload reaches the service as take.flac, so the audio is converted before it is
    // sent.
    EXPECT_EQ(service_->last_upload_name(), "take.flac");
    EXPECT_EQ(service_->released(), 1);
    // The user's token for the upload, the job's own token from then on.
    const auto auths = service_->authorizations();
    // The first request carries the user's token; the last carries the token the service issued
    // for job1.
    EXPECT_EQ(auths.front(), "Bearer user-token");
    EXPECT_EQ(auths.back(), "Bearer job-token-job1");
    // The token never reaches the console.
    for (const std::string& line : log_)
        EXPECT_EQ(line.find("user-token"), std::string::npos) << line;
    EXPECT_EQ(get("/songs").body.size(), 1u);
}

TEST_F(CloudImport, LoginRules) {
    // No header, no admin token: 401 and nothing created.
    Answer refused = add_cloud_song("A", "");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body["detail"], "not_logged_in");
    EXPECT_TRUE(library_entries().empty());

    // A token of blanks (the HTTP layer trims a header to nothing, so the job is run directly):
    // the job finds no login and leaves "queued" for "error".
    const fs::path blank_song = song_import::prepare_song_folder(root_, "Cloud", "B");
    const std::string blank_id = song_import::create_job(blank_song.string());
    song_import::run_import_job(blank_id, blank_song.string(), blank_song / "take.wav", "   ");
    const json blank = song_import::to_json(*song_import::get_job(blank_id));
    EXPECT_EQ(blank["status"], "error");
    EXPECT_EQ(blank["error"], "not_logged_in");
    EXPECT_EQ(blank["error_code"], "not_logged_in");
    // A job that fails for lack of login removes the folder it was given.
    EXPECT_FALSE(fs::exists(blank_song));

    // The service refuses the token.
    json rejected = wait_job(add_cloud_song("C", "expired").body["job_id"]);
    EXPECT_EQ(rejected["error_code"], "not_logged_in");
    EXPECT_FALSE(fs::exists(root_ / "Cloud - C"));

    // An admin token lets an import run without a login.
    ::setenv("QUENFOLD_CLOUD_TOKEN", " user-token ", 1);
    EXPECT_EQ(wait_job(add_cloud_song("D", "").body["job_id"])["status"], "done");
}

TEST_F(CloudImport, AccountStates) {
    httplib::Headers none;
    // Each call opens a fresh client and sends the user token header only when the token is not
    // empty.
    auto account = [&](const std::string& token) {
        auto client = server_->client();
        httplib::Headers h;
        if (!token.empty()) h.emplace("X-Tarvolen-User-Token", token);
        auto res = client.Get("/cloud/account", h);
        return Answer{res->status, json::parse(res->body)};
    };
    EXPECT_EQ(account("").body, (json{{"mode", "cloud"}, {"admin", false}, {"logged_in", false}}));
    EXPECT_EQ(account("expired").body,
              (json{{"mode", "cloud"}, {"admin", false}, {"logged_in", false}}));
    EXPECT_EQ(account("user-token").body, (json{{"mode", "cloud"},
                                                {"admin", false},
                                                {"logged_in", true},
                                                {"email", "user@example.com"}}));
    // Writing the token file (blanks and a newline around the text) makes the account admin even
    // with no user header.
    test_songs::write_file(base_ / "no-token-file", "  admin \n");
    EXPECT_EQ(account("").body["admin"], true);
    // With the service destroyed, the account query fails and the route answers 502 with the
    // failure text after a fixed prefix.
    service_.reset();  // the service is gone: 502
    Answer down = account("user-token");
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.body["detail"].get<std::string>().rfind("no se pudo consultar la cuenta: ", 0),
              0u);
    set([](song_import::Settings& s) { s.separation = "local"; });
    // In local mode the account route answers with the mode alone.
    EXPECT_EQ(account("").body, (json{{"mode", "local"}}));
}

TEST_F(CloudImport, TransientStatusesAreRetriedAfterTheirWaits) {
    testkit::SeparationFaults faults;
    // Two failed POSTs: the first try and the retry after 0.01s both get a 503, the retry after
    // 0.02s goes through, so exactly two retry lines are logged.
    faults.fail_posts = 2;
    service_->set_faults(faults);
    json job = wait_job(add_cloud_song("Retry").body["job_id"]);
    EXPECT_EQ(job["status"], "done") << job;
    std::vector<std::string> retries;
    for (const std::string& line : console())
        if (line.find("reintento en") != std::string::npos) retries.push_back(line);
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0], "[import] POST " + service_->url() +
                              "/jobs falló (503 Service Unavailable for url: " + service_->url() +
                              "/jobs); reintento en 0.01s");
    EXPECT_NE(retries[1].find("reintento en 0.02s"), std::string::npos);

    // Four failed POSTs with status 500: the job ends in error with the status text and the
    // request URL, and its folder is removed.
    faults.fail_posts = 4;
    faults.fail_status = 500;
    service_->set_faults(faults);
    Answer created = add_cloud_song("Fails");
    job = wait_job(created.body["job_id"]);
    EXPECT_EQ(job["status"], "error");
    EXPECT_EQ(job["error"], "500 Internal Server Error for url: " + service_->url() + "/jobs");
    EXPECT_FALSE(fs::exists(created.body["song_dir"].get<std::string>()));

    // The job is accepted but the service reports its own error, which the import shows after a
    // fixed prefix.
    faults = {};
    faults.job_error = "modelo caído";
    service_->set_faults(faults);
    job = wait_job(add_cloud_song("Remote").body["job_id"]);
    EXPECT_EQ(job["error"], "separación en la nube: modelo caído");
}

// One cut at byte 3000, three ways. In "resume" the second request asks Range bytes=3000- and
// completes the file. In "answered 200" the server ignores the range and sends the whole body,
// which is taken as it comes with no third request. In "wrong range" the server answers with the
// wrong range, and the client starts over with a third request that has no Range.
TEST_F(CloudImport, CutDownloadsResumeWithRangesAndBadRangesStartAgain) {
    struct Case {
        const char* name;
        testkit::SeparationFaults faults;
        std::vector<std::string> expected;  // the result requests, in order
    };
    testkit::SeparationFaults cut;
    cut.cut_at = 3000;
    cut.cuts = 1;
    testkit::SeparationFaults cut_then_200 = cut;
    cut_then_200.ignore_range = true;
    testkit::SeparationFaults cut_then_wrong = cut;
    cut_then_wrong.wrong_range = true;
    const Case cases[] = {
        {"resume", cut, {"GET /jobs/{id}/result", "GET /jobs/{id}/result Range=bytes=3000-"}},
        {"answered 200",
         cut_then_200,
         {"GET /jobs/{id}/result", "GET /jobs/{id}/result Range=bytes=3000-"}},
        {"wrong range",
         cut_then_wrong,
         {"GET /jobs/{id}/result", "GET /jobs/{id}/result Range=bytes=3000-",
          "GET /jobs/{id}/result"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        service_->set_faults(c.faults);
        const std::size_t seen = result_requests().size();
        Answer created = add_cloud_song(c.name);
        json job = wait_job(created.body["job_id"]);
        EXPECT_EQ(job["status"], "done") << c.name << job;
        // The service numbers jobs job1, job2, job3 in creation order, and each test starts a new
        // service, so the nth case's job is "job" + n.
        const std::string id = "job" + std::to_string(++n);
        const std::vector<std::string> all = result_requests();
        // Only the requests made after this case started are compared, since earlier cases used
        // the same service.
        std::vector<std::string> got(all.begin() + static_cast<long>(seen), all.end());
        std::vector<std::string> want;
        for (std::string line : c.expected)
            want.push_back(line.replace(line.find("{id}"), 4, id));
        EXPECT_EQ(got, want) << c.name << ::testing::PrintToString(console());
        const fs::path drums =
            fs::path(created.body["song_dir"].get<std::string>()) / "Stems/fake/take/drums.wav";
        // 8000 samples is the full second wav_bytes produced, so the reassembled download is
        // complete.
        EXPECT_EQ(platform::read_audio_mono(drums).samples.size(), 8000u) << c.name;
    }
}

// Every attempt is cut, so the job ends in error at the download step. The partial zip is kept in
// the song's download folder, and the song is not listed.
TEST_F(CloudImport, FailedDownloadStaysForARetryThatResumes) {
    testkit::SeparationFaults faults;
    faults.cut_at = 100;  // four attempts bring 400 bytes, far from the whole zip
    faults.cuts = 4;
    service_->set_faults(faults);
    Answer created = add_cloud_song("Retry");
    const std::string song_dir = created.body["song_dir"];
    json job = wait_job(created.body["job_id"]);
    EXPECT_EQ(job["status"], "error");
    EXPECT_EQ(job["step"], "download");
    EXPECT_EQ(job["download_retryable"], true);
    EXPECT_NE(job["error"].get<std::string>().find("partial file"), std::string::npos) << job;
    EXPECT_TRUE(fs::exists(fs::path(song_dir) / ".download/stems.zip"));
    EXPECT_EQ(get("/songs").body.size(), 0u);

    service_->set_faults({});
    Answer retry = post("/songs/retry-download", {{"song_dir", song_dir}});
    ASSERT_EQ(retry.status, 200);
    json done = wait_job(retry.body["job_id"]);
    EXPECT_EQ(done["status"], "done") << done;
    // The retry resumes from the 400 bytes already on disk.
    EXPECT_EQ(result_requests().back(), "GET /jobs/job1/result Range=bytes=400-");
    EXPECT_EQ(get("/songs").body.size(), 1u);
    // Once the download succeeds the song has no failed download left, so a second retry answers
    // 404.
    EXPECT_EQ(post("/songs/retry-download", {{"song_dir", song_dir}}).status, 404);

    // A retry job that finds no registered download ends "error", never stays "queued".
    const std::string orphan = song_import::create_job(song_dir);
    song_import::run_download_retry_job(orphan, song_dir);
    EXPECT_EQ(song_import::get_job(orphan)->status, "error");
}

TEST_F(CloudImport, CorruptZipIsFetchedAfreshAndHostileMembersSkipped) {
    testkit::SeparationFaults faults;
    faults.corrupt_zip = true;
    service_->set_faults(faults);
    // A corrupt archive makes the download retryable.
    Answer created = add_cloud_song("Corrupt");
    const std::string song_dir = created.body["song_dir"];
    json job = wait_job(created.body["job_id"]);
    EXPECT_EQ(job["download_retryable"], true) << job;
    for (const std::string& line : result_requests())
        EXPECT_EQ(line.find("Range"), std::string::npos) << line;  // never asks past the end

    faults = {};
    faults.zip_slip = true;
    // The retry's archive has members whose names point outside the song folder and one that is
    // not a stem. None of them is written, and the import still ends done.
    service_->set_faults(faults);
    const std::string retry =
        post("/songs/retry-download", {{"song_dir", song_dir}}).body["job_id"];
    EXPECT_EQ(wait_job(retry)["status"], "done");
    EXPECT_FALSE(fs::exists(fs::path(song_dir) / "evil.wav"));
    EXPECT_FALSE(fs::exists(root_ / "evil.wav"));
    EXPECT_FALSE(fs::exists("/tmp/evil.wav"));
    EXPECT_FALSE(fs::exists(fs::path(song_dir) / "Stems/fake/readme.wav"));
}

TEST(CloudPieces, UploadBodyAndNameQuoting) {
    // A 150000-byte file is sent under a file name holding a quote, a CR and an LF. The name is
    // percent-encoded (%22, %0D, %0A), so it cannot end the header line.
    const fs::path file =
        fs::temp_directory_path() / ("quenfold_body_" + std::to_string(::getpid()));
    test_songs::write_file(file, std::string(150000, 'a'));
    std::vector<int> progress;
    song_import::_UploadBody body(
        file, "a\"b\r\nX-Evil: 1.flac", [&](int pct) { progress.push_back(pct); }, "BOUNDARY");
    std::string all;
    std::vector<char> buffer(65536);
    // Reads until read returns 0. The bytes gathered must equal length(), so the announced body
    // size is exact.
    for (std::size_t n; (n = body.read(buffer.data(), 0)) > 0;)
        all.append(buffer.data(), n);
    EXPECT_EQ(all.size(), body.length());
    const std::string head =
        "--BOUNDARY\r\nContent-Disposition: form-data; name=\"audio\"; "
        "filename=\"a%22b%0D%0AX-Evil: 1.flac\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    EXPECT_EQ(all.substr(0, head.size()), head);
    // The body ends with CRLF, the boundary with two trailing dashes, and CRLF: 2 + 2 + 8 + 2 + 2
    // = 16 bytes.
    EXPECT_EQ(all.substr(all.size() - 16), "\r\n--BOUNDARY--\r\n");
    // With 65536-byte reads, the first read covers roughly 65.5k of the 150000 file bytes, which
    // floors to 43%. The second covers about 131k, which floors to 87%, and the last read reaches
    // 100.
    EXPECT_EQ(progress, (std::vector<int>{43, 87, 100}));
    fs::remove(file);

    // A relative path that stays inside is allowed. A parent step anywhere, an absolute path, a
    // drive letter and a leading backslash are all refused.
    for (const auto& [name, safe] :
         std::vector<std::pair<std::string, bool>>{{"htdemucs/t/drums.flac", true},
                                                   {"../x.flac", false},
                                                   {"/tmp/x.flac", false},
                                                   {"a/../../x.flac", false},
                                                   {"C:/x.flac", false},
                                                   {"\\x.flac", false}})
        EXPECT_EQ(song_import::safe_member_name(name), safe) << name;
}

TEST(CloudPieces, FlacToWavKeeps16And24BitAndMakesFloat16Bit) {
    const fs::path dir =
        fs::temp_directory_path() / ("quenfold_flac_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<float> samples(4000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * static_cast<float>(std::sin(0.01 * double(i)));
    struct Case {
        platform::WavEncoding source;
        int expected_bits;
    };
    // 16-bit and 24-bit sources keep their depth; a float source comes out as 16-bit PCM.
    for (const Case c :
         {Case{platform::WavEncoding::pcm16, 16}, Case{platform::WavEncoding::pcm24, 24},
          Case{platform::WavEncoding::float32, 16}}) {
        platform::write_wav(dir / "src.wav", samples, 8000, c.source, 1);
        platform::convert_to_flac16(dir / "src.wav", dir / "a.flac");  // the upload's conversion
        platform::convert_to_wav(dir / "src.wav", dir / "out.wav");
        SF_INFO info{};
        SNDFILE* file = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        sf_close(file);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK,
                  c.expected_bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
        const auto back = platform::read_audio_mono(dir / "out.wav").samples;
        ASSERT_EQ(back.size(), samples.size());
        // Every 397th sample is checked. One 16-bit step is 1/32768, about 3e-5, so 1e-4 leaves
        // room for rounding.
        for (std::size_t i = 0; i < back.size(); i += 397)
            EXPECT_NEAR(back[i], samples[i], 1e-4);
        EXPECT_EQ(platform::read_audio_mono(dir / "a.flac").samples.size(), samples.size());
    }
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Signal-to-distortion ratio of an estimate against the true signal, in dB.
double sdr_db(const std::vector<float>& truth, const std::vector<float>& estimate) {
    double signal = 0, error = 0;
    // Compares only the overlapping length, so a longer estimate's tail is ignored.
    const std::size_t n = std::min(truth.size(), estimate.size());
    for (std::size_t i = 0; i < n; ++i) {
        signal += double(truth[i]) * truth[i];
        const double d = double(truth[i]) - estimate[i];
        error += d * d;
    }
    // The error is floored at 1e-20, so an exact match gives a large finite value instead of
    // dividing by zero.
    return 10.0 * std::log10(signal / std::max(error, 1e-20));
}

class EndToEnd : public ImportRoutes {};

// A studio song's score and mix through POST "/songs" in local mode with the scripts the backend
// ships (Demucs is not installed here, so the offline separation runs): the import ends "done",
// "/songs" lists it, and the hybrid fit on the separated drums follows the recording.
TEST_F(EndToEnd, StudioSongImportsOfflineAndAligns) {
    // A sixteen-bar studio song, with its recording, stems and ground-truth bar starts.
    const fs::path studio = test_songs::studio_song("steady", 16);
    set([](song_import::Settings& s) {
        // Points imports at the backend's own experiment scripts in the build tree instead of the
        // scripts SetUp wrote.
        s.experiments_dir = fs::path(QUENFOLD_BINARY_DIR) / "experiments";
    });
    const json truth = json::parse(test_songs::read_file(studio / "ground_truth.json"));
    const std::string title = truth["title"];
    Answer created = post_form(
        "/songs", {{"artist", "Studio", "", ""},
                   {"title", title, "", ""},
                   {"gp", test_songs::read_file(platform::search_first(studio, "**/*.gp").value()),
                    title + ".gp", "application/octet-stream"},
                   {"audio", test_songs::read_file(studio / "Audio Track" / (title + ".wav")),
                    title + ".wav", "audio/wav"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const json job = wait_job(created.body["job_id"]);
    ASSERT_EQ(job["status"], "done") << job;
    const std::string song_dir = created.body["song_dir"];
    ASSERT_EQ(get("/songs").body.size(), 1u);

    // The SDR of the separated drums against the studio drum stem is printed for inspection only,
    // not asserted.
    const fs::path drums = platform::search_first(song_dir, "**/Stems/**/drums.wav").value();
    const double sdr = sdr_db(
        platform::read_audio_mono(platform::search_first(studio, "**/Stems/**/drums.wav").value())
            .samples,
        platform::read_audio_mono(drums).samples);
    Answer fit = post("/align", {{"song_dir", song_dir}, {"mode", "hybrid"}});
    ASSERT_EQ(fit.status, 200) << fit.body;
    std::vector<double> errors;
    for (std::size_t b = 0; b < truth["bar_starts"].size(); ++b)
        errors.push_back(std::abs(fit.body["bar_times"][b].get<double>() -
                                  truth["bar_starts"][b].get<double>()));
    // nth_element places the middle error at index n/2; for an even count that is the upper of the
    // two middle values.
    std::nth_element(errors.begin(), errors.begin() + long(errors.size() / 2), errors.end());
    const double median_ms = 1000.0 * errors[errors.size() / 2];
    std::cout << "[import e2e] drums.wav SDR " << sdr << " dB; hybrid median bar error "
              << median_ms << " ms" << std::endl;
    // The median gap between fitted and true bar starts must stay under 30 ms.
    EXPECT_LT(median_ms, 30.0);
}

}  // namespace
