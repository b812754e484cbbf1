// quenfold-fake-separation: the separation service's double on 127.0.0.1, separating with the
// offline scripts, with faults on request. Point the backend at it:
//
//   build/tools/quenfold-fake-separation --port 59800 &
//   QUENFOLD_SEPARATION=cloud QUENFOLD_CLOUD_URL=http://127.0.0.1:59800
//       QUENFOLD_CLOUD_TOKEN=user-token build/server/quenfold-backend --data-dir /tmp/qf
// (one command line)
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "server/config.h"
#include "tools/testkit/fake_separation.h"

int main(int argc, char** argv) {
    CLI::App cli{"Separation service double on 127.0.0.1"};
    int port = 59800;
    testkit::FakeSeparationOptions options;
    testkit::SeparationFaults faults;
    std::string scripts;
    bool copies = false;
    cli.add_option("--port", port, "port to listen on");
    cli.add_option("--token", options.token, "the login token it accepts");
    cli.add_option("--scripts-dir", scripts,
                   "folder with demucs_stems.py and separate_kick.py (default: the build's)");
    cli.add_flag("--copies", copies, "stems are copies of the upload (no separation)");
    cli.add_option("--fail-posts", faults.fail_posts, "answer this many POST /jobs with 503");
    cli.add_flag("--reject-all", faults.reject_all, "answer every request 401");
    cli.add_option("--cut-at", faults.cut_at, "drop result downloads after this many bytes");
    cli.add_option("--cuts", faults.cuts, "how many downloads to drop");
    cli.add_flag("--ignore-range", faults.ignore_range, "answer Range requests with 200");
    cli.add_flag("--wrong-range", faults.wrong_range, "answer 206 starting one byte early");
    cli.add_flag("--zip-slip", faults.zip_slip, "add members that climb out of the folder");
    CLI11_PARSE(cli, argc, argv);
    if (!copies) {
        options.scripts_dir = scripts.empty() ? app::executable_dir().parent_path() / "experiments"
                                              : std::filesystem::path(scripts);
    }
    testkit::FakeSeparation service(options);
    service.set_faults(faults);
    std::cout << "[fake-separation] http://127.0.0.1:" << port << " token " << options.token
              << std::endl;
    service.run(port);
    return 0;
}
