// Test support: a booted kernel on a fresh temporary state root, removed at the end.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/kernel/clock.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/kernel.h"
#include "os/kernel/pool.h"

namespace talvex::kern::testing {

inline std::string make_temp_root() {
    char tmpl[] = "/tmp/talvex-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string();
}

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_temp_root();
        ASSERT_FALSE(root_.empty());
        BootOptions o;
        o.root = root_;
        o.virtual_clock = virtual_clock();
        ASSERT_TRUE(kernel_boot(o));
        debugger_mute_stderr(true);
    }
    void TearDown() override {
        kernel_shutdown();
        debugger_mute_stderr(false);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    virtual bool virtual_clock() const { return false; }
    std::string root_;
};

class VirtualKernelTest : public KernelTest {
protected:
    bool virtual_clock() const override { return true; }
};

} // namespace talvex::kern::testing
