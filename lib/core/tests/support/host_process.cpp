#include "lib/core/tests/support/host_process.h"

#include "lib/core/dax_device.h"
#include "lib/core/dax_devctl.h"

#include <chrono>
#include <fstream>
#include <cstdio>
#include <string>
#include <vector>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace talvex::test {

namespace {

bool make_root(std::string* root, std::string* reason)
{
    char tmpl[] = "/tmp/talvex-lib-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *reason = "no temporary root";
        return false;
    }
    *root = tmpl;
    setenv("TALVEX_ROOT", root->c_str(), 1);
    return true;
}

// The simulator's tool beside the host binary of the same build.
std::string sim_tool()
{
    std::string host = TALVEX_HOST_BINARY;
    const size_t at = host.rfind("os/host/talvex_dax");
    return at == std::string::npos ? std::string() : host.substr(0, at) + "sim/talvex-sim";
}

}  // namespace

// The host prepares this many request structures per card unless a test
// sets its own: the driver's default costs a fifth of a host start under the
// sanitizers, and no test here needs that many requests in flight.
constexpr uint32_t test_request_structures = 1024;

bool host_process::set_parameters(std::string* reason)
{
    bool own_count = false;
    for (const auto& [name, value] : parameters) {
        own_count = own_count || name == "PELLIX_NUM_REQUEST_STRUCTURES";
        if (dax_registry_set_u32(name.c_str(), value) != 0) {
            *reason = "cannot set the driver parameter " + name;
            return false;
        }
    }
    if (!own_count && dax_registry_set_u32("PELLIX_NUM_REQUEST_STRUCTURES", test_request_structures) != 0) {
        *reason = "cannot set the driver parameter PELLIX_NUM_REQUEST_STRUCTURES";
        return false;
    }
    return true;
}

bool host_process::start(std::string* reason)
{
    if (!make_root(&root_, reason)) return false;
    if (!set_parameters(reason)) return false;
    return launch(1, reason);
}

bool host_process::start_machine(const std::vector<card>& cards, std::string* reason)
{
    if (!make_root(&root_, reason)) return false;
    const std::string tool = sim_tool();
    std::string ini;
    for (size_t i = 0; i < cards.size(); ++i) {
        const std::string name = "card" + std::to_string(i);
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<const char*> argv = {tool.c_str(),  "make-card", "--root",
                                             root_.c_str(), "--profile", cards[i].profile.c_str()};
            if (!cards[i].variant.empty()) {
                argv.push_back("--variant");
                argv.push_back(cards[i].variant.c_str());
            }
            if (!cards[i].serial.empty()) {
                argv.push_back("--serial");
                argv.push_back(cards[i].serial.c_str());
            }
            argv.push_back(name.c_str());
            argv.push_back(nullptr);
            execv(tool.c_str(), const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            *reason = "talvex-sim make-card failed for " + name;
            return false;
        }
        char location[32];
        std::snprintf(location, sizeof location, "0000:%02zx:00.0", i + 1);
        ini += "[slot" + std::to_string(i) + "]\ncard = cards/" + name + "\nlocation = " + location + "\n" +
               cards[i].slot_keys;
    }
    FILE* f = std::fopen((root_ + "/machine.ini").c_str(), "w");
    if (!f) {
        *reason = "cannot write machine.ini";
        return false;
    }
    std::fputs(ini.c_str(), f);
    std::fclose(f);
    if (!set_parameters(reason)) return false;
    return launch(cards.size(), reason);
}

bool host_process::host_running() const
{
    std::ifstream in(root_ + "/host.log");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("talvex_dax: running on ", 0) == 0) return true;
    return false;
}

bool host_process::launch(size_t cards, std::string* reason)
{
    pid_ = fork();
    if (pid_ == 0) {
        // The host ends with the test program, and keeps none of its output
        // streams open (a test runner waits for those to close).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = open((root_ + "/host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(TALVEX_HOST_BINARY, "talvex_dax", "--root", root_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return !wait_until_up || wait_up(cards, reason);
}

bool host_process::wait_up(size_t cards, std::string* reason)
{
    // The socket appears at device add; requests are served once the card
    // has entered its working state. The deadline only ends a host that never
    // comes up (a loaded machine may need minutes to start several cards).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    for (size_t up = 0;;) {
        int error = 0;
        while (up < cards) {
            dax_device_record* dev = dax_device_open_by_index(static_cast<uint32_t>(up), &error);
            if (!dev) break;
            dax_device_close(dev);
            ++up;
        }
        // Requests are answered from then on, but the host's start goes on
        // with the disk children (an automatic attach holds the channel):
        // the tests meet the card once the host says it is running.
        if (up == cards && host_running()) return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) != 0) {
            pid_ = -1;
            *reason = "talvex_dax ended early";
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            *reason = "no control socket";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool host_process::restart(size_t control_devices, std::string* reason)
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            *reason = "the host did not end cleanly";
            return false;
        }
    }
    return launch(control_devices, reason);
}

bool host_process::stop()
{
    bool clean = true;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
    }
    if (!root_.empty()) {
        const std::string cmd = "rm -rf '" + root_ + "'";
        (void)!std::system(cmd.c_str());
    }
    return clean;
}

}  // namespace talvex::test
