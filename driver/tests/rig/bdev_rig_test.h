// The block-device tests' fixture: completions cleared, a temporary folder
// for debug captures, the rig built from cfg() (a failing step fails the
// test, naming the step) and destroyed after the test. A fixture that resets
// state of its own does so before calling SetUp, and stops when SetUp failed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "driver/tests/rig/bdev_rig.h"
#include "os/kernel/tests/support/temp_root.h"

class BdevRigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rig_completions_clear();
        dir = talvex::kern::testing::make_temp_root();
        rig = bdev_rig_create(cfg());
        ASSERT_EQ(rig->rc, 0) << rig->failed_step;
        bdev = rig->bdev;
        log = rig->log;
    }
    void TearDown() override
    {
        bdev_rig_destroy(rig);
        std::filesystem::remove_all(dir);
    }
    virtual bdev_rig_cfg cfg() { return {}; }
    // The card detected no driver or DMA fault during the test.
    void expect_no_card_faults()
    {
        if (rig) {
            EXPECT_TRUE(rig->ac->sc->card->faults().empty()) << rig->ac->sc->card->faults()[0];
        }
    }

    bdev_rig* rig = nullptr;
    vkl_bdev* bdev = nullptr;
    vkl_log* log = nullptr;
    std::string dir;
};
