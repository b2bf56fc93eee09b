// Block requests on a block device over the simulated card: allocation from
// the channel's pools, routing by command, the flush barrier, the immediate
// completions (zero size, unknown command, failed log), exactly-once
// completion and the synchronous transfers.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/platform/services/kvkl_thread.h"
#include "sim/nand/channel.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;

class Bio : public BdevRigTest {
protected:
    void SetUp() override { BdevRigTest::SetUp(); }
    void TearDown() override
    {
        expect_no_card_faults();
        BdevRigTest::TearDown();
    }
    // Writes 4 KiB of `generation`'s pattern at `lba`, then an ordered flush
    // behind it; returns the flush's status.
    int write_then_flush(uint64_t lba, uint32_t generation)
    {
        rig_completions_clear();
        vkl_bio* write = rig_bio(rig, VKL_BIO_WRITE, lba * 512, 4096, rig_pattern(lba, 8, 512, generation));
        if (!write) {
            ADD_FAILURE() << "no request for a write (a failed device?)";
            return -ENOMEM;
        }
        write->private_data = 1;
        vkl_bio_submit_or_complete(write);
        vkl_bio* flush = rig_bio(rig, VKL_BIO_FLUSH, 0, 0, {}, VKL_BIO_FUA);
        flush->private_data = 2;
        EXPECT_EQ(vkl_bio_submit(flush), 0);
        EXPECT_TRUE(rig_wait_completions(2));
        int status = 0;
        for (const rig_completion& c : rig_completions())
            if (c.tag == 2) status = c.status;
        return status;
    }
};

TEST_F(Bio, AllocationTakesARequestOfTheChannelAndResetsTheBio)
{
    const uint32_t free_before = sim_free_requests(rig->dev);
    vkl_bio* bio = vkl_bio_alloc(bdev);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(sim_free_requests(rig->dev), free_before - 1);
    pellix_request* req = vkl_bio_request(bio);
    EXPECT_EQ(req->ioctx, bio->ioctx);
    EXPECT_EQ(bio->sgl, bio->ioctx->sgl);
    EXPECT_EQ(bio->owner, bdev);
    EXPECT_EQ(bio->start_sector, VKL_BIO_SECTOR_FROM_OFFSET);
    EXPECT_EQ(bio->cpu, -1);
    EXPECT_EQ(bio->cmd, 0);
    EXPECT_TRUE(req->flags & PELLIX_RF_CALLER_RELEASES) << "a bio's request is released by the block layer";
    vkl_bio_free(bio);
    EXPECT_EQ(sim_free_requests(rig->dev), free_before);

    // Without waiting, allocation ends when the pools are empty; what was
    // taken goes back.
    std::vector<vkl_bio*> taken;
    while (vkl_bio* b = vkl_bio_alloc_nowait(bdev)) taken.push_back(b);
    EXPECT_EQ(taken.size(), free_before);
    for (vkl_bio* b : taken) vkl_bio_free(b);
    EXPECT_EQ(sim_free_requests(rig->dev), free_before);
}

TEST_F(Bio, ImmediateCompletionsRunTheCallbackOnceAndReleaseTheRequest)
{
    struct row {
        const char* what;
        uint8_t cmd;
        uint64_t size;
        int submit;
        int status;
        bool unknown;
    };
    const row rows[] = {
        {"zero-length read", VKL_BIO_READ, 0, -EIO, 0, false},
        {"zero-length write", VKL_BIO_WRITE, 0, -EIO, 0, false},
        {"zero-length discard", VKL_BIO_DISCARD, 0, -EIO, 0, false},
        {"no command, with data", 0, 512, -EINVAL, -EINVAL, true},
        {"flush with data", VKL_BIO_FLUSH, 512, -EINVAL, -EINVAL, true},
        {"no command, no data", 0, 0, -EINVAL, -EINVAL, true},
        {"command 7", 7, 0, -EINVAL, -EINVAL, true},
    };
    const uint32_t free_before = sim_free_requests(rig->dev);
    uint64_t tag = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        DebugCapture dbg(dir);
        rig_completions_clear();
        vkl_bio* bio = rig_bio(rig, r.cmd, 4096, r.size);
        bio->private_data = ++tag;
        EXPECT_EQ(vkl_bio_submit(bio), r.submit);
        auto done = rig_completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].tag, tag);
        EXPECT_EQ(done[0].status, r.status);
        EXPECT_EQ(done[0].size, r.size);
        EXPECT_EQ(dbg.count("Unknown bio"), r.unknown ? 1u : 0u);
        if (r.unknown) {
            EXPECT_TRUE(dbg.contains(std::string(vkl_bdev_name(bdev)) + ": bio - cmd: " + std::to_string(r.cmd) +
                                     ", flags: 0x0, size: " + std::to_string(r.size) + ", offset: 4096, cpu: -1"))
                << dbg.text();
        }
        EXPECT_EQ(sim_free_requests(rig->dev), free_before);
    }
}

TEST_F(Bio, FlushIsABarrierThatSucceedsWhenItsBarrierDoes)
{
    // What each flush's barrier carried when it completed.
    static std::vector<std::pair<uint64_t, uint32_t>> seen;
    seen.clear();
    auto record = [](vkl_bio* bio, uint64_t size, int status) {
        pellix_request* req = vkl_bio_request(bio);
        seen.emplace_back(req->flags & PELLIX_RF_FLUSH, req->sync_class);
        EXPECT_EQ(req->type, PELLIX_REQ_BARRIER);
        rig_done(bio, size, status);
    };
    struct row {
        const char* what;
        uint8_t powercut_flush;
        uint32_t flags;
        bool flush_flag;
        uint32_t sync;
    };
    const row rows[] = {
        {"ordered, write buffer lost at a power cut", 0, VKL_BIO_FUA, true, 2},
        {"ordered, write buffer survives a power cut", 1, VKL_BIO_FUA, false, 0},
        {"plain", 0, 0, false, 0},
    };
    const uint32_t free_before = sim_free_requests(rig->dev);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig_completions_clear();
        seen.clear();
        rig->dev->powercut_flush = r.powercut_flush;
        vkl_bio* bio = rig_bio(rig, VKL_BIO_FLUSH, 0, 0, {}, r.flags);
        bio->callback = record;
        EXPECT_EQ(vkl_bio_submit(bio), 0);
        ASSERT_TRUE(rig_wait_completions(1));
        EXPECT_EQ(rig_completions()[0].status, 0);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first != 0, r.flush_flag);
        EXPECT_EQ(seen[0].second, r.sync);
        ASSERT_TRUE(sim_wait([&] { return sim_free_requests(rig->dev) == free_before; }));
    }
    rig->dev->powercut_flush = 0;
}

TEST_F(Bio, AFlushWhoseBarrierFailedFails)
{
    // Two pads of every bank fail their programs: a page the write buffer
    // holds cannot be rebuilt once programmed, and the ordered flush behind
    // it cannot promise that what came before it is on flash.
    auto* nand = dynamic_cast<talvex::sim::nand::NandChannel*>(rig->ac->sc->card->module(0, "nand"));
    ASSERT_NE(nand, nullptr);
    for (uint32_t bank = 0; bank < rig->dev->phys_banks; bank++)
        for (uint32_t pad : {0u, 1u}) nand->faults().program_fail[{bank, pad}] = {0xE1, -1};
    rig->dev->powercut_flush = 0;
    EXPECT_NE(write_then_flush(0, 1), 0) << "a flush whose barrier failed completed with success";
    nand->faults().program_fail.clear();
}

TEST_F(Bio, AFullCardImageFailsTheFlushAndTheDeviceServesOnOnceItHasRoom)
{
    // The file system holding the card image has no room: the card shows
    // each program as failed on every pad. The flush behind the write fails,
    // and a read of its sectors fails too (or finds the new data), never
    // returning the old data or the erased page as good; the device keeps
    // serving, and once the image has room again a write and its flush go
    // through and read back.
    auto* nand = dynamic_cast<talvex::sim::nand::NandChannel*>(rig->ac->sc->card->module(0, "nand"));
    ASSERT_NE(nand, nullptr);
    rig->dev->powercut_flush = 0;
    ASSERT_EQ(write_then_flush(0, 1), 0);
    nand->array().set_full(true);
    EXPECT_NE(write_then_flush(0, 2), 0) << "a flush whose programs did not take completed with success";
    std::vector<uint8_t> got;
    const int lost = rig_read(rig, 0, 8, &got);
    EXPECT_TRUE(lost != 0 || got == rig_pattern(0, 8, 512, 2)) << "the sectors of a failed program read as good";
    nand->array().set_full(false);
    EXPECT_EQ(bdev->write_mode, VKL_WRITE_MODE_NORMAL);
    EXPECT_EQ(write_then_flush(64, 3), 0);
    EXPECT_EQ(rig_read(rig, 64, 8, &got), 0);
    EXPECT_TRUE(got == rig_pattern(64, 8, 512, 3));
}

TEST_F(Bio, EverySubmissionToAFailedLogCompletesWithIoError)
{
    const uint8_t cmds[] = {VKL_BIO_READ, VKL_BIO_WRITE, VKL_BIO_DISCARD, VKL_BIO_FLUSH, 0};
    std::vector<vkl_bio*> bios;
    for (uint8_t cmd : cmds) bios.push_back(rig_bio(rig, cmd, 0, cmd == VKL_BIO_FLUSH ? 0 : 4096));
    vkl_log_fail(&bdev->log, VKL_LOG_FAIL_EB_STATE);
    EXPECT_EQ(bdev->write_mode, VKL_WRITE_MODE_READ_ONLY) << "a failed log turns a running device read-only";
    EXPECT_EQ(bdev->write_mode_reason, VKL_FAIL_ASSERT);
    uint64_t tag = 0;
    for (vkl_bio* bio : bios) {
        SCOPED_TRACE(int(bio->cmd));
        rig_completions_clear();
        bio->private_data = ++tag;
        EXPECT_EQ(vkl_bio_submit(bio), -EIO);
        auto done = rig_completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, -EIO);
    }
    EXPECT_EQ(bdev->stats.discard_requests, 0u) << "the failed log answers before any path";
}

TEST_F(Bio, SubmitOrCompleteCompletesWhatTheSubmissionLeft)
{
    // A no-wait write in reduced-write mode right after another is left to
    // its caller with -16; the helper completes it with that status, once.
    vkl_bdev_set_write_mode(bdev, VKL_WRITE_MODE_REDUCED, VKL_FAIL_USER);
    bdev->last_paced_write = kvkl_time_us();
    vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, 0, 512, rig_pattern(0, 1, 512, 1), VKL_BIO_NOWAIT);
    bio->private_data = 7;
    EXPECT_EQ(vkl_bio_submit_or_complete(bio), -EBUSY);
    auto done = rig_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, -EBUSY);
    EXPECT_EQ(done[0].tag, 7u);
}

TEST_F(Bio, SynchronousTransferReturnsTheBiosOwnStatus)
{
    // Zero sectors: the submission answers -5, the bio itself 0.
    std::vector<uint8_t> none;
    EXPECT_EQ(rig_write(rig, 10, none), 0);
    EXPECT_EQ(rig_read(rig, 10, 0, &none), 0);
    // A read-only device refuses the write in the bio's status.
    vkl_bdev_set_write_mode(bdev, VKL_WRITE_MODE_READ_ONLY, VKL_FAIL_USER);
    EXPECT_EQ(rig_write(rig, 10, rig_pattern(10, 1, 512, 1)), -EROFS);
}

}  // namespace
