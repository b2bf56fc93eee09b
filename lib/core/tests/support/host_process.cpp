#include "lib/core/tests/support/host_process.h"

#include "lib/core/dax_device.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace talvex::test {

bool host_process::start(std::string* reason)
{
    char tmpl[] = "/tmp/talvex-lib-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *reason = "no temporary root";
        return false;
    }
    root_ = tmpl;
    setenv("TALVEX_ROOT", root_.c_str(), 1);
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open((root_ + "/host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        execl(TALVEX_HOST_BINARY, "talvex_dax", "--root", root_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The socket appears at device add; requests are served once the card
    // has entered its working state. The deadline only ends a host that never
    // comes up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        int error = 0;
        if (dax_device_record* dev = dax_device_open_by_index(0, &error)) {
            dax_device_close(dev);
            return true;
        }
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

} // namespace talvex::test
