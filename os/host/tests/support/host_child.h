// The driver host as a child process, for the tests that kill, unload and
// restart it: each start's standard error goes to a log of its own, the
// tests wait for lines of it, and the card's control device is opened once
// the host runs.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/win32/win32.h"
#include "talvex/ioctl.h"

namespace talvex::test {

// The host program of this build (ctest runs the tests in the build tree).
inline std::string host_binary()
{
    const char* b = std::getenv("TALVEX_BUILD_DIR");
    return std::string(b ? b : ".") + "/os/host/talvex_dax";
}

// Block `block` of `bytes` as written in generation `gen`: its number and
// generation first, so a block read back from the wrong place or time shows.
inline std::vector<uint8_t> block_data(uint32_t block, uint32_t gen, uint32_t bytes = 4096)
{
    std::vector<uint8_t> v(bytes);
    std::mt19937 rng(block * 7919u + gen);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    std::memcpy(v.data(), &block, 4);
    std::memcpy(v.data() + 4, &gen, 4);
    return v;
}

template <class Base>
class HostChildFixture : public Base {
protected:
    // Only a guard against a hang: a loaded machine under a sanitizer starts
    // the host and writes its lines in seconds.
    static constexpr std::chrono::seconds kLogGuard{400};

    // Starts the host on `root`, its log in `log_dir`; `env`, when given, is
    // set to `value` in the host's environment.
    void start_host(const std::string& root, const std::string& log_dir, const char* env = nullptr,
                    const std::string& value = {})
    {
        log_ = log_dir + "/host" + std::to_string(++starts_) + ".log";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            if (env) setenv(env, value.c_str(), 1);
            execl(host_binary().c_str(), "talvex_dax", "--root", root.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(wait_log("talvex_dax: running on")) << host_log();
        handle_ = dax_device_open_path("\\\\.\\kcd0");
        ASSERT_NE(handle_, -1);
    }
    // The device closed and the host killed, as a test's end leaves them.
    void end_host()
    {
        close_dev();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    void close_dev()
    {
        if (handle_ != -1) CloseHandle(dax_os_handle_to_native(handle_));
        handle_ = -1;
    }
    // Whether the host's log says `what`; false at once when the host ends.
    bool wait_log(const std::string& what)
    {
        const auto deadline = std::chrono::steady_clock::now() + kLogGuard;
        while (host_log().find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return host_log().find(what) != std::string::npos;
    }
    std::string host_log() const
    {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string log_;
    int starts_ = 0;
    pid_t pid_ = -1;
    dax_os_handle handle_ = -1;
};

}  // namespace talvex::test
