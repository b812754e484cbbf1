// quenfold-backend of this build run as a child process serving a data folder on an ephemeral
// loopback port.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/testkit/child_process.h"

struct BackendChild {
    BackendChild(const std::filesystem::path& data_dir, const std::filesystem::path& work_dir,
                 const std::vector<std::string>& more_args = {})
        : process(argv(data_dir, more_args), {}, work_dir),
          port(process.wait_number_after("listening on http://127.0.0.1:")) {}

    static std::string binary() {
        return std::string(QUENFOLD_BINARY_DIR) + "/server/quenfold-backend";
    }

    testkit::ChildProcess process;
    int port = 0;  // 0 when it did not start

  private:
    static std::vector<std::string> argv(const std::filesystem::path& data_dir,
                                         const std::vector<std::string>& more_args) {
        std::vector<std::string> args = {binary(), "--data-dir", data_dir.string(), "--port", "0"};
        args.insert(args.end(), more_args.begin(), more_args.end());
        return args;
    }
};
