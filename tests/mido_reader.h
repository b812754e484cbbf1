// Reads a MIDI file with Debian's python3-mido (an independent reader) and answers its JSON dump
// (tests/data/midi/mido_dump.py). The reader runs as a child from an argument vector.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace mido_reader {

inline constexpr const char* PYTHON = "/usr/bin/python3";

// The dump, or a JSON null (with a test failure) when mido could not read the file.
inline nlohmann::json read(const std::filesystem::path& midi_path) {
    const std::filesystem::path script =
        std::filesystem::path(QUENFOLD_TEST_DATA) / "midi" / "mido_dump.py";
    std::filesystem::path out_file = midi_path;
    out_file += ".mido.json";
    std::string script_arg = script.string(), midi_arg = midi_path.string();
    char* argv[] = {const_cast<char*>(PYTHON), const_cast<char*>(script_arg.c_str()),
                    const_cast<char*>(midi_arg.c_str()), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(out_file.c_str(), "w", stdout)) ::_exit(126);
        ::execv(PYTHON, argv);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out_file);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(out_file);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "mido could not read " << midi_path << " (exit status " << status << ")";
        return nullptr;
    }
    return nlohmann::json::parse(text.str());
}

}  // namespace mido_reader
