// Test support: the driver's debugger output captured for one test, on a
// temporary state root, and kept off standard error.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "os/kernel/tests/support/temp_root.h"

class DebugOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = talvex::kern::testing::make_temp_root();
        ASSERT_FALSE(root_.empty());
        dbg_ = std::make_unique<talvex::kern::testing::DebugCapture>(root_);
        talvex::kern::debugger_mute_stderr(true);
    }
    void TearDown() override
    {
        talvex::kern::debugger_mute_stderr(false);
        dbg_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Everything the driver printed since the test began.
    std::string output() const { return dbg_->text(); }

    std::string root_;
    std::unique_ptr<talvex::kern::testing::DebugCapture> dbg_;
};
