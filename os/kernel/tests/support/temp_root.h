// Test support: a booted kernel on a fresh temporary state root, removed at the end.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/kernel/clock.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/kernel.h"
#include "os/kernel/pool.h"

namespace talvex::kern::testing {

// Gives each test a kernel booted on its own new directory under /tmp, and a way to read back the
// debugger output. SetUp makes the directory, boots on it and then mutes stderr; TearDown shuts
// the kernel down before it deletes the tree. A capture logs into a directory its creator names
// and rereads the file for each query.
inline std::string make_temp_root()
{
    char tmpl[] = "/tmp/talvex-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string();
}

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = make_temp_root();
        ASSERT_FALSE(root_.empty());
        BootOptions o;
        o.root = root_;
        // Asked here rather than in a constructor, where a derived fixture's override would not
        // yet be reached.
        o.virtual_clock = virtual_clock();
        ASSERT_TRUE(kernel_boot(o));
        debugger_mute_stderr(true);
    }
    void TearDown() override
    {
        kernel_shutdown();
        debugger_mute_stderr(false);
        std::error_code ec;
        // With ec passed in, a failed removal does not throw out of the teardown.
        std::filesystem::remove_all(root_, ec);
    }
    virtual bool virtual_clock() const { return false; }
    std::string root_;
};

class VirtualKernelTest : public KernelTest {
protected:
    bool virtual_clock() const override { return true; }
};

}  // namespace talvex::kern::testing

namespace talvex::kern::testing {

// Captures the debugger output (the driver's messages) into a file for the
// lifetime of the object.
class DebugCapture {
public:
    // The counter rises before use: a process's first capture in /x writes /x/debugger-1.log, the
    // next gets number 2.
    explicit DebugCapture(const std::string& dir) : path_(dir + "/debugger-" + std::to_string(++seq()) + ".log")
    {
        debugger_set_log_file(path_);
    }
    ~DebugCapture() { debugger_set_log_file(""); }
    std::string text() const
    {
        std::string s;
        // A log that cannot be opened reads as empty text.
        if (FILE* f = std::fopen(path_.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
            std::fclose(f);
        }
        return s;
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    size_t count(const std::string& needle) const
    {
        std::string t = text();
        size_t n = 0;
        // Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa".
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) n++;
        return n;
    }

private:
    static int& seq()
    {
        static int s = 0;
        return s;
    }
    std::string path_;
};

}  // namespace talvex::kern::testing
