/*
 * Holds the bodies of most fuzz targets. The file readers get their bytes through a scratch file,
 * named by this process and an extension and rewritten for each input. Each call that may meet bad
 * input runs inside expecting_input_errors, which swallows only the three typed input errors, so
 * any other exception or crash reaches the fuzzer. Several targets also check a property across
 * two readings of the same input: listing against reading, whole audio against blocks, MIDI
 * written back, and a chosen range against the file size; when one fails, broken() aborts.
 */
#include "tools/fuzz_lib/fuzz_targets.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "experiments/align_test.h"
#include "platform/audio_io.h"
#include "platform/errors.h"
#include "platform/http_files.h"
#include "platform/http_routes.h"
#include "platform/json_text.h"
#include "platform/midi_file.h"
#include "platform/zip_archive.h"
#include "server/gp_unroll.h"

namespace fuzz_targets {
namespace fs = std::filesystem;

namespace {

// A scratch file of this process, rewritten for every input.
fs::path scratch(const char* extension) {
    // The process id keeps parallel fuzzing processes apart. Within one process each extension
    // gives one fixed path, so every input overwrites the last.
    return fs::temp_directory_path() /
           ("quenfold_fuzz_" + std::to_string(::getpid()) + "_input" + extension);
}

fs::path write_scratch(const std::uint8_t* data, std::size_t size, const char* extension) {
    fs::path path = scratch(extension);
    // trunc matters: without it a short input would keep the tail of a longer earlier one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

// Runs f, letting through the errors a reader promises for damaged input.
template <typename F>
void expecting_input_errors(F&& f) {
    // Any exception type not caught below escapes the target, and the fuzzer reports it as a
    // fault.
    try {
        f();
    } catch (const platform::FormatError&) {  // an UnrollError too
    } catch (const platform::ValueError&) {
    } catch (const platform::NotFoundError&) {
    }
}

// Aborts instead of throwing, so no guard in a target can swallow the failure and the fuzzer
// records a crash.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
}

}  // namespace

void zip_reader(const std::uint8_t* data, std::size_t size) {
    const fs::path path = write_scratch(data, size, ".zip");
    expecting_input_errors([&] {
        // Both readings come from the same archive, so they must count the same entries.
        const auto listed = platform::list_zip_entries(path);
        const auto entries = platform::read_zip_entries(path);
        if (listed.size() != entries.size()) broken("listing and reading disagree");
    });
    // This runs in a guard of its own, so a listing that throws still leaves the member lookup
    // tested.
    expecting_input_errors([&] { platform::read_zip_member(path, "Content/score.gpif"); });
}

void score_file(const std::uint8_t* data, std::size_t size) {
    const fs::path path = write_scratch(data, size, ".gp");
    expecting_input_errors([&] {
        const align_test::SongData song = align_test::extract_song_data(path);
        // n_bars is cast to size_t, so a negative count becomes huge and fails this check too.
        if (song.modified_tempo.size() != static_cast<std::size_t>(song.n_bars)) {
            broken("one tempo per bar");
        }
        // The result is dropped; only an escaping exception or a crash counts.
        align_test::ground_truth_bar_starts(song);
    });
}

void score_xml(const std::uint8_t* data, std::size_t size) {
    platform::ZipEntry entry;
    entry.name = "Content/score.gpif";
    // Stored without compression, the fuzzer's bytes reach the score reader unchanged.
    entry.compression = platform::ZIP_METHOD_STORE;
    entry.data.assign(reinterpret_cast<const char*>(data), size);
    const fs::path path = scratch(".gp");
    // The archive is written outside the guard, so an error here is reported, not swallowed.
    platform::write_zip(path, {entry});
    expecting_input_errors([&] {
        const align_test::SongData song = align_test::extract_song_data(path);
        align_test::ground_truth_bar_starts(song);
    });
}

void unroll(const std::uint8_t* data, std::size_t size) {
    pugi::xml_document doc;
    // XML that pugixml rejects ends the input early; only parsed documents reach the unroller.
    if (!doc.load_buffer(data, size, pugi::parse_default | pugi::parse_ws_pcdata_single,
                         pugi::encoding_utf8)) {
        return;
    }
    expecting_input_errors([&] { gp_unroll::unroll_gpif(doc); });
}

void json_body(const std::uint8_t* data, std::size_t size) {
    using namespace platform::http;
    // The shape covers each field kind: song_dir is required, and the others carry defaults.
    const Shape shape = {{"song_dir", Str},           {"mode", Str, "hybrid"},
                         {"offset_s", Float, 0.0},    {"bar", Int, 0},
                         {"anchors", List, nullptr},  {"loop", Bool, false},
                         {"options", Object, nullptr}};
    const nlohmann::json body =
        nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return;
    nlohmann::json values = nlohmann::json::object();
    const std::vector<FieldProblem> problems = check_json_body(shape, body, values);
    try {
        // Either the checked values or the problem list goes through the writer, whichever the
        // check produced.
        platform::dump_default(problems.empty() ? values : problems_json(problems));
    } catch (const std::domain_error&) {
        // a non-finite number cannot come out of a parsed body; refused if it ever does
    }
}

void range_header(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    std::uint64_t file_size = 0;
    // The first four bytes are the file size, big-endian: 00 00 01 00 gives 256. The rest is the
    // header.
    for (std::size_t i = 0; i < 4; ++i)
        file_size = file_size << 8 | data[i];
    const std::string_view header(reinterpret_cast<const char*>(data + 4), size - 4);
    const platform::http::RangeChoice choice = platform::http::choose_range(header, file_size);
    if (choice.verdict == platform::http::RangeVerdict::Part &&
        !(choice.range.first <= choice.range.last && choice.range.last < file_size)) {
        broken("a part lies inside the file");
    }
}

void audio_reader(const std::uint8_t* data, std::size_t size) {
    const fs::path path = write_scratch(data, size, ".wav");
    expecting_input_errors([&] {
        const platform::MonoAudio whole = platform::read_audio_mono(path);
        platform::MonoAudioReader reader(path);
        // The block reader and the whole read must report the same number of samples.
        if (reader.size() != whole.samples.size()) broken("block reader and whole read agree");
        // Reads at most 4096 samples from the start; an empty file skips the read.
        std::vector<float> block(std::min<std::size_t>(reader.size(), 4096));
        if (!block.empty()) reader.read(0, block);
    });
}

void midi_reader(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    expecting_input_errors([&] {
        const platform::midi::MidiFile file = platform::midi::decode(bytes, "fuzz.mid");
        std::string again;
        try {
            again = platform::midi::encode(file);
        } catch (const platform::ValueError&) {
            return;  // read, but holds a value our writer refuses to write (a tick division, ...)
        }
        // A file that could be written back must decode again to the same number of tracks.
        if (platform::midi::decode(again, "again.mid").tracks.size() != file.tracks.size())
            broken("a written file decodes to its tracks");
    });
}

}  // namespace fuzz_targets
