// Write-buffer flush records: the ring's bookkeeping and resource hand-over
// on a channel record, the deadline, padding, failure and retirement of
// durable writes against the simulated card, and the watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "driver/channel/ecc_hw.h"
#include "driver/channel/flush.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/padfail.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_thread.h"
#include "os/kernel/clock.h"
#include "sim/nand/channel.h"

namespace kern = talvex::kern;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

constexpr uint16_t LEB = 6;

// What one record holds of the request that opened its page.
struct held {
    uint32_t cls, n;
};
std::vector<held> reservation(const nand_dev* dev, uint32_t bank)
{
    return {{PELLIX_RES_FLUSH_PAGES, 1},
            {PELLIX_RES_BANK_CMD + bank, 2},
            {PELLIX_RES_PKT_CMD, 2},
            {PELLIX_RES_BANK_PARAM + bank, dev->two_plane_mode ? 10u : 5u}};
}

// ---- the ring on a channel record ----------------------------------------------------

class FlushRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        geom_cfg cfg;
        cfg.pad_page_bytes = 1024;  // 7,168 payload bytes per bank page
        cfg.max_requests = 1024;
        tc = chan_create(cfg);
        dev = tc->dev;
        pellix_flush_init(dev);
        page = pellix_page_payload_bytes(dev, LEB, 0);
        ASSERT_GT(page, 4096u);
    }
    void TearDown() override { chan_destroy(tc); }

    // A write request charged for `pages` bank pages.
    pellix_request* writer(uint32_t pages, uint64_t issue_time = 1000)
    {
        pellix_request* r = pellix_request_get_bare(dev, 0, nullptr);
        EXPECT_TRUE(r);
        r->type = PELLIX_REQ_PAGE_PROGRAM;
        r->issue_time = issue_time;
        r->resources[PELLIX_RES_FLUSH_PAGES] = pages;
        r->resources[PELLIX_RES_PKT_CMD] = 2 * pages;
        for (uint32_t b = 0; b < dev->banks; b++) {
            r->resources[PELLIX_RES_BANK_CMD + b] = 2 * pages;
            r->resources[PELLIX_RES_BANK_PARAM + b] = 5 * pages;
        }
        return r;
    }
    int advance(uint64_t* addr, pellix_request* r, uint32_t bytes)
    {
        std::atomic<uint64_t> at{*addr};
        kvkl_spin_lock(&dev->issue_lock);
        int rc = pellix_flush_advance(dev, &at, r, bytes);
        kvkl_spin_unlock(&dev->issue_lock);
        *addr = at.load();
        return rc;
    }
    void step()
    {
        kvkl_spin_lock(&dev->issue_lock);
        pellix_flush_step(dev, nullptr);
        kvkl_spin_unlock(&dev->issue_lock);
    }
    void release()
    {
        kvkl_spin_lock(&dev->issue_lock);
        pellix_flush_release_needed(dev);
        kvkl_spin_unlock(&dev->issue_lock);
    }
    pellix_flush_record& rec(uint32_t i) { return dev->flush_records[i & PELLIX_FLUSH_MASK]; }
    static std::vector<ring_word> only(const std::vector<ring_word>& w, uint32_t reg)
    {
        std::vector<ring_word> out;
        for (auto& x : w)
            if (x.reg == reg) out.push_back(x);
        return out;
    }
    static size_t index_of(const std::vector<ring_word>& w, uint32_t reg)
    {
        for (size_t i = 0; i < w.size(); i++)
            if (w[i].reg == reg) return i;
        return w.size();
    }

    test_chan* tc = nullptr;
    nand_dev* dev = nullptr;
    uint32_t page = 0;
};

TEST_F(FlushRing, AnExactPageFillRequestsTheFlushAndLeavesNothingReserved)
{
    pellix_request* r = writer(2);
    uint32_t before[PELLIX_RES_NCLASSES];
    memcpy(before, r->resources, sizeof before);
    uint64_t addr = pellix_addr_make(LEB, 0);
    ASSERT_EQ(advance(&addr, r, page), 0);
    EXPECT_EQ(addr, pellix_addr_make(LEB, page));
    EXPECT_EQ(dev->flush_reserved, 1u);
    EXPECT_EQ(dev->flush_needed, 1u) << "nothing left reserved";
    release();
    EXPECT_EQ(dev->flush_requested, 1u);

    auto w = chan_take_ring(tc);
    // Layout to the program register, the bank program, then the flush.
    EXPECT_FALSE(only(w, 5524).empty());
    EXPECT_TRUE(only(w, 5528).empty()) << "5528 is the read layout register";
    ASSERT_EQ(only(w, PELLIX_REG_PROG_CMD).size(), 1u);
    EXPECT_LT(index_of(w, 5524), index_of(w, PELLIX_REG_PROG_CMD));
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), (ring_word{PELLIX_REG_FLUSH_PAGES, 0x37}));

    const pellix_flush_record& f = rec(0);
    EXPECT_EQ(f.leb, LEB);
    EXPECT_EQ(f.page, 0u);
    EXPECT_EQ(f.bank, 0u);
    EXPECT_EQ(f.seq, 1u);
    EXPECT_EQ(f.page_bytes, page);
    EXPECT_EQ(f.tag, dev->bank_tag[0]);
    EXPECT_EQ(f.tag, 1u);
    EXPECT_EQ(dev->nand_last_command_b[0], 1u);
    EXPECT_EQ(f.used_res[PELLIX_RES_BANK_CMD], 2u) << "the program and the flush";
    // The reservation moved out of the request's charge.
    for (auto [c, n] : reservation(dev, 0)) {
        EXPECT_EQ(f.reserved_res[c], n) << pellix_resource_names[c];
        EXPECT_EQ(r->resources[c], before[c] - n) << pellix_resource_names[c];
    }
    EXPECT_FALSE(pellix_channel_failed(dev));

    // In two-plane mode a page holds 10 bank parameters.
    dev->two_plane_mode = 1;
    memcpy(before, r->resources, sizeof before);
    ASSERT_EQ(advance(&addr, r, page), 0);
    EXPECT_EQ(rec(1).bank, 1u);
    for (auto [c, n] : reservation(dev, 1)) {
        EXPECT_EQ(rec(1).reserved_res[c], n) << pellix_resource_names[c];
        EXPECT_EQ(r->resources[c], before[c] - n) << pellix_resource_names[c];
    }
    EXPECT_EQ(rec(1).reserved_res[PELLIX_RES_BANK_PARAM + 1], 10u);
    pellix_request_put(r);
}

TEST_F(FlushRing, APageOfAnEbWithTheLastWordLineMappedOutIsAddressedThroughTheMap)
{
    const uint16_t out[] = {1};
    ASSERT_EQ(pellix_lwl_map_init(dev, out, 1, false), 0);
    pellix_eb_info_get(dev, LEB)->flags |= PELLIX_EBI_LWL;
    // Row 1 is mapped out: bank page 2 (row 1 of bank 0) is row 2's, page 4.
    uint64_t addr = pellix_addr_make(LEB, pellix_page_start_offset(dev, LEB, 2));
    ASSERT_EQ(advance(&addr, nullptr, 512), 0);
    EXPECT_EQ(rec(0).page, 2u);
    EXPECT_EQ(rec(0).phys_page, dev->lwl_map[2]);
    EXPECT_EQ(rec(0).phys_page, 4u);
    EXPECT_EQ(rec(0).bank, 0u);
    // Not on the LEB-map copies.
    step();
    addr = pellix_addr_make(0, pellix_page_start_offset(dev, 0, 2));
    ASSERT_EQ(advance(&addr, nullptr, 512), 0);
    EXPECT_EQ(rec(1).phys_page, 2u);
}

TEST_F(FlushRing, ThePagesHeldBackAtTheEndOfAFlaggedEbTakeRecordsAtTheirPhysicalRowsAndNothingPast)
{
    // The last row mapped out: the pages after the last mapped one are that
    // row's, addressed as the logical pages past the usable ones.
    const uint32_t rows = dev->block_num_pages / dev->banks;
    const uint16_t out[] = {uint16_t(rows - 1)};
    ASSERT_EQ(pellix_lwl_map_init(dev, out, 1, false), 0);
    ASSERT_EQ(dev->lwl_pad_pages, dev->banks);
    constexpr uint16_t PLAIN = LEB + 1;
    for (uint32_t leb : {uint32_t(LEB), uint32_t(PLAIN)}) pellix_eb_info_get(dev, leb)->payload_bytes = 0;
    pellix_eb_info_get(dev, LEB)->flags |= PELLIX_EBI_LWL;
    const uint32_t usable = pellix_leb_usable_pages(dev, LEB);
    const uint32_t payload = pellix_leb_payload_bytes(dev, LEB);
    ASSERT_EQ(usable, dev->block_num_pages - dev->banks);
    ASSERT_EQ(payload, pellix_page_start_offset(dev, LEB, usable));

    pellix_request* r = writer(dev->banks);
    uint64_t addr = pellix_addr_make(LEB, payload);
    ASSERT_EQ(advance(&addr, r, 2 * page), 0);
    for (uint32_t i = 0; i < dev->banks; i++) {
        EXPECT_EQ(rec(i).page, usable + i);
        EXPECT_EQ(rec(i).phys_page, usable + i) << "the last row";
        EXPECT_EQ(rec(i).bank, i);
        EXPECT_EQ(rec(i).page_offset, payload + i * page);
        EXPECT_EQ(rec(i).page_bytes, page);
    }
    EXPECT_EQ(pellix_row_address(dev, LEB, 0, usable, 0, PELLIX_MASK_ALL, 0) & ((1u << dev->addr_page_bits) - 1),
              rows - 1);
    // Past them, and past the payload of a block without the map-out, nothing.
    const uint32_t reserved = dev->flush_reserved;
    EXPECT_EQ(advance(&addr, r, 8), -28);
    uint64_t plain = pellix_addr_make(PLAIN, pellix_leb_payload_bytes(dev, PLAIN));
    EXPECT_EQ(advance(&plain, r, 8), -28);
    pellix_page_pos pos{PLAIN, uint16_t(dev->block_num_pages), 0};
    EXPECT_EQ(pellix_flush_reserve(dev, r, &pos), -28);
    EXPECT_EQ(dev->flush_reserved, reserved);
    release();
    pellix_request_put(r);
}

TEST_F(FlushRing, APartialPageGetsItsDeadlineAndIsPaddedThenFlushed)
{
    pellix_request* r = writer(1, 5000);
    uint64_t addr = pellix_addr_make(LEB, 0);
    ASSERT_EQ(advance(&addr, r, 512), 0);
    EXPECT_EQ(dev->flush_reserved, 1u);
    EXPECT_EQ(dev->flush_needed, 0u) << "the page is partly filled";
    EXPECT_EQ(dev->sync_time, 5000u + 100000u);
    // A second append into the page keeps it open and moves the lazy deadline.
    pellix_request* r2 = writer(0, 9000);
    ASSERT_EQ(advance(&addr, r2, 1024), 0);
    EXPECT_EQ(dev->flush_reserved, 1u);
    EXPECT_EQ(dev->sync_time, 9000u + 100000u);
    chan_take_ring(tc);

    dev->append_point = addr;
    step();
    EXPECT_EQ(dev->append_point, pellix_addr_make(LEB, page)) << "the padding advances the append point";
    EXPECT_EQ(dev->flush_needed, 1u);
    EXPECT_EQ(dev->flush_requested, 1u);
    EXPECT_EQ(dev->flush_steps, 1u);
    EXPECT_EQ(dev->flush_pad_bytes, uint64_t(page - 1536));
    auto w = chan_take_ring(tc);
    // Fill of the rest (whole 4 KiB units, then the remainder), then the flush.
    auto fills = only(w, PELLIX_REG_PKT_LEN);
    uint32_t pad = page - 1536;
    ASSERT_EQ(fills.size(), pad % 4096 && pad >= 4096 ? 2u : 1u);
    uint32_t sum = 0;
    for (auto& f : fills) {
        EXPECT_EQ(f.value & 7, PELLIX_PKT_MODE_FILL);
        sum += ((f.value >> 3) & 0x7fff) * ((f.value >> 18) & 0x3ff) * 8;
    }
    EXPECT_EQ(sum, pad);
    EXPECT_EQ(w.back(), (ring_word{PELLIX_REG_FLUSH_PAGES, 0x37}));
    EXPECT_EQ(rec(0).used_res[PELLIX_RES_PKT_CMD], fills.size());
    // Nothing reserved: a second step pads nothing.
    step();
    EXPECT_EQ(dev->flush_steps, 1u);
    EXPECT_FALSE(pellix_channel_failed(dev));
    pellix_request_put(r);
    pellix_request_put(r2);
}

// A submitter's issue pass is the worker pass in its submitter form: it
// also looks at the flush deadline, so an open page whose deadline passed is
// padded and flushed by the next submission, whether or not the worker wakes.
TEST_F(FlushRing, ASubmittersIssuePassFlushesAPageWhoseDeadlinePassed)
{
    dev->flush_ops = &pellix_flush_default_ops;
    const uint64_t now = kvkl_time_us();
    pellix_request* r = writer(1, now + 60000000);  // its lazy deadline a minute ahead
    uint64_t addr = pellix_addr_make(LEB, 0);
    ASSERT_EQ(advance(&addr, r, 512), 0);
    dev->append_point = addr;
    chan_take_ring(tc);
    pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_SYNC | PELLIX_CF_NEEDS_ISSUE);

    pellix_issue_pass(dev);
    EXPECT_EQ(dev->flush_steps, 0u) << "before its deadline the page stays open";
    EXPECT_EQ(dev->flush_requested, 0u);

    dev->sync_time = now;  // the deadline has passed
    pellix_issue_pass(dev);
    EXPECT_EQ(dev->flush_steps, 1u);
    EXPECT_EQ(dev->flush_requested, 1u);
    auto w = chan_take_ring(tc);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), (ring_word{PELLIX_REG_FLUSH_PAGES, 0x37}));
    EXPECT_FALSE(pellix_channel_failed(dev));
    pellix_request_put(r);
}

// The pad-group status register of the card: bit k set while group k works.
uint32_t g_pad_groups = 0x7fffffffu;
uint32_t read_pad_groups(void*, uint64_t off) { return off == 0x8000u + PELLIX_REG_PAD_GROUPS ? g_pad_groups : 0; }

// A bank failure of a flush command belongs to the open record of its bank
// and tag. Pads of groups the controller reports failed, and pads the map
// retired in the LEB, are no news; a live pad fails the record, and a second
// report merges into it.
TEST_F(FlushRing, AFlushFailureIsTakenByItsRecordAndOnlyLivePadsFailIt)
{
    dev->regs.read32 = read_pad_groups;
    pellix_request* r = writer(1);
    uint64_t addr = pellix_addr_make(LEB, 0);
    ASSERT_EQ(advance(&addr, r, page), 0);
    release();
    ASSERT_EQ(dev->flush_requested, 1u);
    const uint32_t bank = rec(0).bank, tag = rec(0).tag;
    const uint32_t all = (1u << dev->total_pads) - 1;
    auto pad_bit = [&](uint32_t pad) { return (bank * dev->planes) * dev->total_pads + pad; };
    struct {
        const char* name;
        std::vector<uint32_t> pads;
        uint32_t tag_delta;
        uint32_t groups, retired;
        int taken;
        bool failed;
    } cases[] = {
        {"another tag of the bank", {3}, 1, 0x7fffffffu, 0, 0, false},
        {"pads of a group the controller reports failed", {1, 2}, 0, ~1u, 0, 1, false},
        {"a pad the map retired in the LEB", {5}, 0, 0x7fffffffu, 1u << 5, 1, false},
        {"a live pad", {6}, 0, 0x7fffffffu, 0, 1, true},
        {"a second report", {2}, 0, 0x7fffffffu, 0, 1, true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        g_pad_groups = k.groups;
        tc->recs[LEB].pad_mask[bank][0] = all & ~k.retired;
        pellix_bank_failure f{};
        for (uint32_t p : k.pads) f.mask[pad_bit(p) / 32] |= 1u << (pad_bit(p) % 32);
        f.detail = uint64_t(bank) << 32;
        EXPECT_EQ(pellix_flush_pad_failure(dev, bank, tag + k.tag_delta, &f), k.taken);
        EXPECT_EQ(bool(rec(0).failed), k.failed);
    }
    tc->recs[LEB].pad_mask[bank][0] = all;
    for (uint32_t p = 0; p < dev->total_pads; p++)
        EXPECT_EQ(bool(rec(0).pad_status[pad_bit(p) / 8] & (1u << (pad_bit(p) % 8))), p == 6 || p == 2) << "pad " << p;
    EXPECT_FALSE(pellix_channel_failed(dev));
    pellix_request_put(r);
}

TEST_F(FlushRing, APageReservedDirectlyIsPaddedFromWhereItsBytesBegin)
{
    pellix_page_pos pos{LEB, 1, 1024};  // bank 1's page, its first 1,024 bytes written elsewhere
    kvkl_spin_lock(&dev->issue_lock);
    ASSERT_EQ(pellix_flush_reserve(dev, nullptr, &pos), 0);
    kvkl_spin_unlock(&dev->issue_lock);
    step();
    EXPECT_EQ(dev->flush_pad_bytes, uint64_t(page - 1024));
    EXPECT_EQ(dev->flush_requested, 1u);
    EXPECT_EQ(dev->flush_point, pellix_addr_make(LEB, 2 * page));
    EXPECT_FALSE(pellix_channel_failed(dev));
}

TEST_F(FlushRing, ARequestShortOfTheReservationFailsTheChannelWithoutUnderflow)
{
    pellix_request* r = writer(1);
    r->resources[PELLIX_RES_FLUSH_PAGES] = 0;
    r->resources[PELLIX_RES_PKT_CMD] = 1;
    r->resources_issued[PELLIX_RES_PKT_CMD] = 1;
    uint64_t addr = pellix_addr_make(LEB, 0);
    CaptureStderr();
    ASSERT_EQ(advance(&addr, r, 512), 0);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("used too many resources 0+1 of type flush pages used, 0 max"), std::string::npos) << log;
    EXPECT_NE(log.find("used too many resources 1+2 of type packetizer command used, 1 max"), std::string::npos) << log;
    EXPECT_TRUE(pellix_channel_failed(dev));
    EXPECT_EQ(r->resources[PELLIX_RES_FLUSH_PAGES], 0u);
    EXPECT_EQ(r->resources[PELLIX_RES_PKT_CMD], 1u);
    EXPECT_EQ(rec(0).reserved_res[PELLIX_RES_FLUSH_PAGES], 0u);
    EXPECT_EQ(rec(0).reserved_res[PELLIX_RES_PKT_CMD], 0u);
    pellix_request_put(r);
}

TEST_F(FlushRing, PaddingThatNeedsMoreThanTheReservationFailsTheChannel)
{
    // Without a request the reservation comes from what is free: here one
    // packetizer command, while the padding needs two.
    dev->resource_avail[PELLIX_RES_PKT_CMD] = 1;
    uint64_t addr = pellix_addr_make(LEB, 0);
    ASSERT_EQ(advance(&addr, nullptr, 512), 0);
    EXPECT_EQ(rec(0).reserved_res[PELLIX_RES_PKT_CMD], 1u);
    EXPECT_EQ(dev->resource_avail[PELLIX_RES_PKT_CMD], 0u);
    dev->append_point = addr;
    CaptureStderr();
    step();
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Flush record used too many resources 2 of type packetizer command used, 1 max"),
              std::string::npos)
        << log;
    EXPECT_TRUE(pellix_channel_failed(dev));
}

TEST_F(FlushRing, CompletionsPutRecordsInOrderAndReturnTheirResourcesOnce)
{
    pellix_request* r = writer(3);
    uint64_t addr = pellix_addr_make(LEB, 0);
    ASSERT_EQ(advance(&addr, r, 2 * page + 100), 0);  // banks 0 and 1 full, bank 0 of row 1 open
    release();
    ASSERT_EQ(dev->flush_requested, 2u);
    ASSERT_EQ(dev->flush_reserved, 3u);
    EXPECT_EQ(rec(0).bank, 0u);
    EXPECT_EQ(rec(1).bank, 1u);
    EXPECT_TRUE(pellix_flush_pending(dev, rec(0).seq));
    EXPECT_FALSE(pellix_flush_pending(dev, rec(0).seq - 1));

    // Bank 1 first: completed, but the ring is put in order.
    pellix_flush_complete(dev, 1, rec(1).tag);
    EXPECT_TRUE(rec(1).completed);
    EXPECT_EQ(dev->flush_completed, 0u);
    EXPECT_EQ(dev->resource_returned[PELLIX_RES_FLUSH_PAGES], 0u);
    // An older tag of bank 0 completes nothing.
    pellix_flush_complete(dev, 0, rec(0).tag - 1);
    EXPECT_FALSE(rec(0).completed);
    // An issue step waiting for resources is woken by the put.
    dev->resource_waiting = 1;
    dev->queued = 1;
    pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_ISSUE);
    pellix_flush_complete(dev, 0, rec(0).tag);
    EXPECT_EQ(dev->resource_waiting, 0u);
    EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_ISSUE);
    dev->queued = 0;
    EXPECT_EQ(dev->flush_completed, 2u);
    EXPECT_TRUE(rec(0).put && rec(1).put);
    EXPECT_FALSE(pellix_flush_pending(dev, rec(1).seq));
    EXPECT_TRUE(pellix_flush_pending(dev, rec(2).seq)) << "the open page";
    EXPECT_EQ(dev->resource_returned[PELLIX_RES_FLUSH_PAGES], 2u);
    EXPECT_EQ(dev->resource_returned[PELLIX_RES_BANK_CMD + 0], 2u);
    EXPECT_EQ(dev->resource_returned[PELLIX_RES_BANK_CMD + 1], 2u);
    EXPECT_EQ(dev->resource_returned[PELLIX_RES_PKT_CMD], 4u);
    EXPECT_EQ(dev->resource_returned[PELLIX_RES_BANK_PARAM + 1], 5u);

    // A second put of the same record returns nothing.
    CaptureStderr();
    pellix_flush_put(dev, &rec(1));
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("kcd0: flush record already put!\n"), std::string::npos) << log;
    EXPECT_EQ(dev->resource_returned[PELLIX_RES_FLUSH_PAGES], 2u);
    pellix_request_put(r);
}

TEST_F(FlushRing, AResetDropsTheRecordsAndReturnsTheirResources)
{
    uint64_t addr = pellix_addr_make(LEB, 0);
    ASSERT_EQ(advance(&addr, nullptr, page + 512), 0);  // one page requested, one open
    release();
    uint32_t seq = rec(1).seq;
    EXPECT_TRUE(pellix_flush_pending(dev, seq));
    pellix_flush_reset(dev);
    EXPECT_FALSE(pellix_flush_pending(dev, seq));
    EXPECT_EQ(dev->flush_completed, 2u);
    EXPECT_EQ(dev->flush_reserved, 2u);
    EXPECT_EQ(dev->sync_time, 0u);
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
        EXPECT_EQ(dev->resource_avail[c] + dev->resource_returned[c], dev->resource_max[c]) << pellix_resource_names[c];
    // Numbering goes on.
    ASSERT_EQ(advance(&addr, nullptr, 8), 0);
    EXPECT_EQ(rec(2).seq, seq + 1);
}

TEST_F(FlushRing, AFullRingFailsTheReservation)
{
    dev->flush_reserved = dev->flush_needed = dev->flush_requested = 127;
    dev->flush_completed = 0;
    uint64_t addr = pellix_addr_make(LEB, 0);
    CaptureStderr();
    EXPECT_EQ(advance(&addr, nullptr, 512), -28);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("kcd0: out of flush records.\n"), std::string::npos);
    EXPECT_NE(log.find("Available resources: 126 flush pages\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Max resources: 126 flush pages\n"), std::string::npos);
    EXPECT_TRUE(pellix_channel_failed(dev));
    EXPECT_EQ(dev->flush_reserved, 127u);
    addr = pellix_addr_make(PELLIX_LEB_NONE, 0);
    EXPECT_EQ(advance(&addr, nullptr, 8), -28);
}

TEST_F(FlushRing, AReadOfBytesInAnUnrequestedPageWaitsAndIsRequeuedByTheFlush)
{
    pellix_request* w = writer(2);
    uint64_t addr = pellix_addr_make(LEB, 0);
    ASSERT_EQ(advance(&addr, w, 512), 0);
    dev->append_point = addr;

    auto read_of = [&](uint32_t leb, uint32_t off, uint32_t len) {
        pellix_request* r = pellix_request_get_bare(dev, 0, nullptr);
        r->type = PELLIX_REQ_READ;
        r->data_format = PELLIX_FMT_RAW;
        r->addr = pellix_addr_make(leb, off);
        r->length = len;
        return r;
    };
    struct Case {
        const char* name;
        uint32_t leb, off, len;
        bool waits;
    } cases[] = {
        {"bytes just written", LEB, 100, 64, true},
        {"the page's last bytes", LEB, page - 8, 8, true},
        {"the next page", LEB, page, 512, false},
        {"another LEB", LEB + 1, 0, 512, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pellix_request* r = read_of(c.leb, c.off, c.len);
        EXPECT_EQ(pellix_read_waits_for_flush(dev, r), c.waits);
        pellix_request_put(r);
    }
    pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_SYNC);

    // Parks a read on the flush queue as the issue step does.
    auto park = [&](pellix_request* q) {
        q->channel = dev;
        kvkl_spin_lock(&dev->issue_lock);
        kvkl_list_insert_tail(&dev->flush_q.list, &q->wq.link);
        q->queue = &dev->flush_q;
        dev->flush_q.count++;
        kvkl_spin_unlock(&dev->issue_lock);
    };
    // The read waits: flush now, and it is parked as the issue step parks it.
    pellix_request* r = read_of(LEB, 0, 512);
    ASSERT_TRUE(pellix_read_waits_for_flush(dev, r));
    EXPECT_EQ(r->sync_class, 2u);
    EXPECT_EQ(r->flush_seq_end, rec(0).seq);
    EXPECT_EQ(dev->sync_needed, 2u);
    EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_SYNC);
    EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_FLUSH_DEADLINE);
    park(r);

    // The flush step pads the page and requests the flush: the read goes back
    // to its bank's read queue, validated again.
    step();
    EXPECT_EQ(dev->flush_q.count, 0u);
    EXPECT_EQ(r->queue, &dev->read_q[0]);
    EXPECT_EQ(dev->read_q[0].count, 1u);
    EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_ISSUE);
    // Requested, not yet completed: the bank programs the page before any read
    // queued after the flush, so reads no longer wait.
    EXPECT_FALSE(pellix_read_waits_for_flush(dev, r));
    kvkl_spin_lock(&dev->queue_lock);
    kvkl_list_remove_init(&r->wq.link);
    dev->read_q[0].count--;
    dev->queued--;
    kvkl_spin_unlock(&dev->queue_lock);

    // A released read that no longer passes validation fails with its error.
    addr = pellix_addr_make(LEB, page);
    ASSERT_EQ(advance(&addr, w, 8), 0);
    ASSERT_TRUE(pellix_read_waits_for_flush(dev, r = read_of(LEB, page, 8)));
    park(r);
    test_validate_hook[PELLIX_REQ_READ] = [](nand_dev*, pellix_request*) { return -5; };
    dev->append_point = addr;
    CaptureStderr();
    step();
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("kcd0: released RBW request failed validation.\n"), std::string::npos) << log;
    EXPECT_EQ(r->queue, &dev->fail_q);
    EXPECT_EQ(r->status, -5);
    EXPECT_TRUE(r->flags & PELLIX_RF_FAILED);
    kvkl_spin_lock(&dev->queue_lock);
    kvkl_list_remove_init(&r->wq.link);
    dev->fail_q.count--;
    kvkl_spin_unlock(&dev->queue_lock);
    test_validate_defaults();
    pellix_request_put(r);
    pellix_request_put(w);
}

TEST_F(FlushRing, TheSyncDeadlineFollowsTheMostUrgentRequest)
{
    auto arm = [&](uint32_t cls, uint64_t t) {
        pellix_request* r = writer(0, t);
        r->sync_class = cls;
        pellix_sync_arm(dev, r);
        pellix_request_put(r);
    };
    // Nothing reserved: no deadline and the full wait.
    EXPECT_EQ(pellix_flush_deadline(dev, 0, 1000000), 1000000u);
    uint64_t addr = pellix_addr_make(LEB, 0);
    pellix_request* w1 = writer(1, 10000);
    pellix_request* w2 = writer(0, 21000);
    ASSERT_EQ(advance(&addr, w1, 512), 0);
    EXPECT_EQ(dev->sync_time, 110000u);
    arm(1, 20000);  // a durable write of class 1: 2 ms after its issue
    EXPECT_EQ(dev->sync_needed, 1u);
    EXPECT_EQ(dev->sync_time, 22000u);
    // A later plain append and a class-0 request do not push it back.
    ASSERT_EQ(advance(&addr, w2, 512), 0);
    arm(0, 21000);
    EXPECT_EQ(dev->sync_needed, 1u);
    EXPECT_EQ(dev->sync_time, 22000u);

    struct Case {
        uint64_t now, wait;
        uint64_t expect_wait;
        bool due;
    } cases[] = {
        {21000, 1000000, 1000, false},
        {21000, 500, 500, false},
        {22000, 1000000, 1000000, true},
        {40000, 1000000, 1000000, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.now);
        pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_SYNC | PELLIX_CF_NEEDS_ISSUE);
        EXPECT_EQ(pellix_flush_deadline(dev, c.now, c.wait), c.expect_wait);
        uint32_t f = pellix_chan_flags(dev);
        EXPECT_EQ((f & PELLIX_CF_NEEDS_SYNC) != 0, c.due);
        EXPECT_EQ((f & PELLIX_CF_NEEDS_ISSUE) != 0, c.due);
    }
    // Class 2 flushes at once, whatever the time.
    arm(2, 21000);
    pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_SYNC | PELLIX_CF_NEEDS_ISSUE);
    pellix_flush_deadline(dev, 0, 1000000);
    EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_SYNC);
    pellix_request_put(w1);
    pellix_request_put(w2);
}

// ---- watchdog -----------------------------------------------------------------------

TEST_F(FlushRing, WatchdogFindsStuckRequestsAndFlushes)
{
    constexpr uint64_t S = 1000000;
    const uint64_t now = 1000 * S;
    enum Kind { READ, ORDERED, FLUSH };
    struct Case {
        Kind kind;
        uint64_t age, since_completion;
        bool stuck;
        const char* message;  // expected in the log ("" none)
    } cases[] = {
        {READ, 60 * S, 55 * S, true,
         "kcd0: Watchdog fired - request stuck issued 60000000 us ago last completion 55000000 us ago\nstuck req\n"},
        {READ, 60 * S, 10 * S, false, ""},
        {READ, 300 * S, 10 * S, true,
         "kcd0: Watchdog fired - request stuck issued 300000000 (1000000000, 700000000) us ago\nstuck req\n"},
        {READ, 49 * S, 200 * S, false, ""},
        {ORDERED, 60 * S, 55 * S, true, "stuck ordered req\n"},
        {ORDERED, 60 * S, 10 * S, false, ""},
        {ORDERED, 300 * S, 0, true, "kcd0: Watchdog fired - request stuck issued 300000000"},
        {FLUSH, 60 * S, 55 * S, true,
         "kcd0: Watchdog fired - flush stuck issued 60000000 us ago last completion 55000000 us ago\nstuck flush "
         "6:0(0) bank 0 tag 0x1 seq 1 bcomp 0x0 comp 0 req 1.\n"},
        {FLUSH, 60 * S, 10 * S, false, ""},
        {FLUSH, 300 * S, 10 * S, true, "stuck flush"},
    };
    pellix_request* r = pellix_request_get_bare(dev, 0, nullptr);
    uint64_t addr = pellix_addr_make(LEB, 0);
    ASSERT_EQ(advance(&addr, nullptr, page), 0);
    release();
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.age / S << " s");
        dev->last_completion_time = now - c.since_completion;
        dev->read_head = dev->read_tail = 0;
        dev->ordered_head = dev->ordered_tail = 0;
        dev->flush_completed = dev->flush_requested;
        r->issue_time = now - c.age;
        if (c.kind == READ) {
            dev->inflight_reads[0] = r;
            dev->read_head = 1;
        } else if (c.kind == ORDERED) {
            dev->inflight_ordered[0] = r;
            dev->ordered_head = 1;
        } else {
            dev->flush_completed = 0;
            rec(0).request_time = now - c.age;
        }
        EXPECT_EQ(pellix_watchdog_check(dev, now, false), c.stuck);
        CaptureStderr();
        EXPECT_EQ(pellix_watchdog_check(dev, now, true), c.stuck);
        std::string log = GetCapturedStderr();
        if (*c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }
    // While the DMA self-check runs, a stuck ordered request is the pipeline's.
    dev->self_check_running = 1;
    dev->read_head = dev->read_tail = 0;
    dev->inflight_ordered[0] = r;
    dev->ordered_head = 1;
    r->issue_time = now - 300 * S;
    CaptureStderr();
    EXPECT_TRUE(pellix_watchdog_check(dev, now, true));
    EXPECT_EQ(GetCapturedStderr(), "kcd0: pipeline flush failed.\n");
    dev->ordered_head = dev->ordered_tail = 0;
    dev->flush_completed = dev->flush_requested;
    pellix_request_put(r);
}

// ---- against the simulated card --------------------------------------------------------

class FlushSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        sc = sim_chan_create();
        ASSERT_EQ(sc->init_rc, 0);
        ASSERT_EQ(sc->start_rc, 0);
        dev = sc->dev;
        ASSERT_EQ(dev->flush_ops, &pellix_flush_default_ops);
        ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
        sim_full_map_install(dev, map);
        nand = dynamic_cast<talvex::sim::nand::NandChannel*>(sc->card->module(0, "nand"));
        ASSERT_TRUE(nand);
        page = pellix_page_payload_bytes(dev, LEB, 0);
        ASSERT_GT(page, 0u);
    }
    void TearDown() override
    {
        kern::clock_set_virtual(false);
        EXPECT_TRUE(sc->card->faults().empty());
        sim_chan_destroy(sc);
        for (void* b : buffers) kvkl_free(b);
    }
    void* buffer(const std::vector<uint8_t>& d)
    {
        buffers.push_back(kvkl_zalloc(uint32_t(d.size()), KVKL_TAG_KOBJ));
        memcpy(buffers.back(), d.data(), d.size());
        return buffers.back();
    }
    // A page program of `d` at `off` of the LEB, submitted.
    pellix_request* program(uint32_t off, const std::vector<uint8_t>& d, uint32_t tag, uint64_t flags,
                            uint32_t sync_class)
    {
        pellix_request* r = sim_request(dev, PELLIX_REQ_PAGE_PROGRAM, LEB, tag);
        EXPECT_TRUE(r);
        r->addr = pellix_addr_make(LEB, off);
        r->length = uint32_t(d.size());
        r->data_format = PELLIX_FMT_RAW;
        r->flags |= flags;
        r->sync_class = sync_class;
        EXPECT_EQ(varkel_ll_map_user_pages(r->ioctx, &r->sgl, buffer(d), r->length), 0);
        EXPECT_EQ(varkel_make_request(r), 0);
        return r;
    }
    std::vector<uint8_t> read(uint32_t off, uint32_t len, int32_t* st)
    {
        std::vector<uint8_t> out(len);
        void* b = buffer(out);
        *st = varkel_sync_read(dev, pellix_addr_make(LEB, off), b, len, 0);
        memcpy(out.data(), b, len);
        return out;
    }
    uint32_t flush_index(uint32_t nand_dev::*which)
    {
        kvkl_spin_lock(&dev->flush_lock);
        uint32_t v = dev->*which;
        kvkl_spin_unlock(&dev->flush_lock);
        return v;
    }
    bool all_flushed()
    {
        return sim_wait(
            [&] { return flush_index(&nand_dev::flush_completed) == flush_index(&nand_dev::flush_reserved); });
    }
    // Once idle, every resource is free again (taken back or waiting to be).
    void expect_resources_back()
    {
        ASSERT_TRUE(sim_wait([&] { return pellix_inflight_count(dev) == 0; }));
        kvkl_spin_lock(&dev->resource_lock);
        for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
            EXPECT_EQ(dev->resource_avail[c] + dev->resource_returned[c], dev->resource_max[c])
                << pellix_resource_names[c];
        kvkl_spin_unlock(&dev->resource_lock);
    }
    // Moves the virtual clock on a tick at a time until `pred` holds (the
    // worker may be between passes when the clock moves).
    static bool advance_until(const std::function<bool()>& pred)
    {
        for (int i = 0; i < 200; i++) {
            kern::clock_advance_us(20000);
            for (int k = 0; k < 20; k++) {
                if (pred()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return false;
    }
    static bool asleep(nand_dev* dev)
    {
        return sim_wait([&] { return !(pellix_chan_flags(dev) & PELLIX_CF_WORKER_AWAKE); });
    }

    sim_chan* sc = nullptr;
    nand_dev* dev = nullptr;
    sim_full_map map;
    talvex::sim::nand::NandChannel* nand = nullptr;
    uint32_t page = 0;
    std::vector<void*> buffers;
};

TEST_F(FlushSim, ADurableWriteIsPaddedAtItsDeadlineAndRetiresAfterTheFlush)
{
    kern::clock_set_virtual(true);
    auto d = test_pattern(512, 7);
    pellix_request* r = program(0, d, 1, PELLIX_RF_FLUSH, 1);
    // Issued by this thread or, when the worker held the issue lock, by it.
    ASSERT_TRUE(sim_wait([&] { return dev->sync_needed.load() == 1; }));
    EXPECT_EQ(dev->sync_time, r->issue_time + 2000);
    // The page stays in the write buffer until the deadline, 2 ms after issue:
    // the worker sleeps with the write not retired.
    ASSERT_TRUE(asleep(dev));
    EXPECT_EQ(sim_dones().size(), 0u);
    EXPECT_EQ(flush_index(&nand_dev::flush_reserved), 1u);
    EXPECT_EQ(flush_index(&nand_dev::flush_requested), 0u);
    EXPECT_EQ(dev->sync_needed, 1u);
    EXPECT_EQ(pellix_inflight_count(dev), 1u);

    // Past the deadline the worker pads the page and requests its flush.
    ASSERT_TRUE(advance_until([] { return sim_dones().size() >= 1; }));
    EXPECT_EQ(sim_dones().done[0].status, 0);
    EXPECT_EQ(dev->flush_steps, 1u);
    EXPECT_EQ(dev->flush_pad_bytes, uint64_t(page - 512));
    EXPECT_TRUE(dev->flush_records[0].completed) << "retired only after its flush";
    EXPECT_TRUE(dev->flush_records[0].put);
    kern::clock_set_virtual(false);

    int32_t st = 1;
    auto got = read(0, page, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 512, got.end(), [](uint8_t b) { return b == 0; })) << "padded";
    expect_resources_back();
    EXPECT_FALSE(pellix_channel_failed(dev));
}

TEST_F(FlushSim, AReadOfBufferedBytesWaitsForTheFlushAndReadsThemBack)
{
    kern::clock_set_virtual(true);
    auto d = test_pattern(1024, 9);
    program(page, d, 1, 0, 0);  // bank 1, lazy: 100 ms
    ASSERT_TRUE(sim_dones().wait_for(1));
    ASSERT_TRUE(asleep(dev));
    EXPECT_EQ(flush_index(&nand_dev::flush_requested), 0u) << "still in the write buffer";

    int32_t st = 1;
    auto got = read(page + 96, 600, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), d.begin() + 96));
    EXPECT_EQ(dev->flush_steps, 1u) << "the read asked for the flush at once";
    EXPECT_TRUE(all_flushed());
    expect_resources_back();
    EXPECT_FALSE(pellix_channel_failed(dev));
}

TEST_F(FlushSim, AFailedFlushFailsTheDurablePageProgramItCovers)
{
    dev->ctrl_gen2 = 1;
    nand->faults().program_fail[{1, 3}] = {0xE1, 1};
    auto d = test_pattern(page, 11);
    program(0, d, 1, 0, 0);  // bank 0: programs fine
    // Bank 1: pad 3 fails; the test keeps the request to look at it.
    pellix_request* durable = program(page, d, 2, PELLIX_RF_FLUSH | PELLIX_RF_CALLER_RELEASES, 0);
    ASSERT_TRUE(sim_dones().wait_for(2));
    std::vector<sim_done> done = sim_dones().done;
    std::sort(done.begin(), done.end(), [](const sim_done& a, const sim_done& b) { return a.tag < b.tag; });
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(done[1].status, -5);
    // The failed pad in the request's pad mask: bit (bank x planes + plane) x pads + pad.
    uint32_t bit = (1 * dev->planes + 0) * dev->total_pads + 3;
    EXPECT_TRUE(durable->erase_status[bit / 8] & (1u << (bit % 8)));
    pellix_request_put(durable);
    EXPECT_TRUE(all_flushed());
    EXPECT_TRUE(dev->flush_records[1].failed);
    // The pad is marked failed in the EB, which is flagged for a scan.
    pellix_eb_info* ebi = pellix_eb_info_get(dev, LEB);
    EXPECT_GE(ebi->pad_status[1][0][3], PELLIX_PAD_WRITE_ERROR);
    EXPECT_EQ(ebi->pad_status[1][0][2], 0u);
    EXPECT_TRUE(ebi->pad_status_bits[bit / 32] & (1u << (bit % 32)));
    EXPECT_TRUE(ebi->flags & PELLIX_EBI_NEEDS_SCAN);
    expect_resources_back();
    EXPECT_FALSE(pellix_channel_failed(dev)) << "a program failure is the write's, not the channel's";
    nand->faults().program_fail.clear();
}

TEST_F(FlushSim, ADrainPadsThePartialPageAndWaitsForItsFlush)
{
    // With the power-cut flush the write buffer is safe: no deadline, the
    // page stays open until something closes it.
    dev->powercut_flush = 1;
    auto d = test_pattern(512, 13);
    program(0, d, 1, 0, 0);
    ASSERT_TRUE(sim_dones().wait_for(1));
    EXPECT_EQ(dev->sync_time, 0u);
    EXPECT_EQ(flush_index(&nand_dev::flush_requested), 0u);
    pellix_channel_drain(dev);
    EXPECT_EQ(dev->flush_steps, 1u);
    EXPECT_EQ(flush_index(&nand_dev::flush_completed), 1u);
    EXPECT_EQ(flush_index(&nand_dev::flush_reserved), 1u);
    expect_resources_back();
    EXPECT_FALSE(pellix_channel_failed(dev));
}

TEST_F(FlushSim, ASynchronousPartialPageProgramIsFlushedAtOnce)
{
    // Class 2: the worker pads and flushes without waiting for a deadline.
    auto d = test_pattern(1024, 15);
    void* b = buffer(d);
    EXPECT_EQ(varkel_sync_page_program(dev, pellix_addr_make(LEB, page), b, 1024), 0);
    EXPECT_EQ(dev->flush_steps, 1u);
    EXPECT_EQ(flush_index(&nand_dev::flush_completed), 1u);
    int32_t st = 1;
    auto got = read(page, 1024, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(got == d);
    expect_resources_back();
}

TEST_F(FlushSim, MixedWritesAndReadsReadBackAndGiveEveryResourceBack)
{
    std::mt19937 rng(5);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    const uint32_t leb_bytes = pellix_leb_payload_bytes(dev, LEB);
    // What the LEB holds: each write at a page start, the rest of its last
    // page padded with zeros by the flush.
    std::vector<uint8_t> model;
    uint32_t writes = 0;
    for (uint32_t i = 0; i < 30; i++) {
        uint32_t at = uint32_t(model.size());
        uint32_t len = 8 * pick(1, 2 * page / 8);
        if (uint64_t(at) + len > leb_bytes) break;
        auto d = test_pattern(len, 100 + i);
        uint64_t flags = pick(0, 2) == 0 ? uint64_t(PELLIX_RF_FLUSH) : 0;
        program(at, d, i, flags, pick(0, 2));
        writes++;
        model.insert(model.end(), d.begin(), d.end());
        uint32_t end = (uint32_t(model.size()) + page - 1) / page * page;
        uint32_t written = uint32_t(model.size());
        model.resize(end, 0);
        if (pick(0, 1)) {
            // Some of what was written so far, maybe still in the write buffer
            // (once issued: a read does not wait for writes still queued).
            ASSERT_TRUE(sim_wait([&] { return dev->queued.load() == 0; }));
            uint32_t off = 8 * pick(0, (written - 8) / 8);
            uint32_t n = 8 * pick(1, std::min<uint32_t>(written - off, 3 * page) / 8);
            int32_t st = 1;
            auto got = read(off, n, &st);
            ASSERT_EQ(st, 0) << "write " << i;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + off)) << "write " << i;
        }
    }
    ASSERT_TRUE(sim_dones().wait_for(writes));
    for (auto& d : sim_dones().done) EXPECT_EQ(d.status, 0);
    pellix_channel_drain(dev);
    EXPECT_TRUE(all_flushed());
    for (uint32_t off = 0; off < model.size(); off += 2 * page) {
        uint32_t n = std::min<uint32_t>(2 * page, uint32_t(model.size()) - off);
        int32_t st = 1;
        auto got = read(off, n, &st);
        EXPECT_EQ(st, 0) << off;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + off)) << off;
    }
    expect_resources_back();
    EXPECT_FALSE(pellix_channel_failed(dev));
}

}  // namespace

// A flush programs the bank's page register: a read after it cannot continue
// the page the bank read before, even when it names that page again.
TEST_F(FlushSim, AReadAfterAFlushOnItsBankReadsThePageAfresh)
{
    dev->cache_pages = 1;
    auto a = test_pattern(page, 3);
    auto b = test_pattern(page, 4);
    const uint32_t next_row = pellix_page_start_offset(dev, LEB, dev->banks);  // bank 0 again
    program(0, a, 1, 0, 0);
    ASSERT_TRUE(sim_dones().wait_for(1));
    ASSERT_TRUE(all_flushed());

    int32_t st = 1;
    auto got = read(0, 1024, &st);
    ASSERT_EQ(st, 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), a.begin()));
    got = read(1024, 1024, &st);  // continues the page the bank holds
    ASSERT_EQ(st, 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), a.begin() + 1024));

    program(next_row, b, 2, 0, 0);
    ASSERT_TRUE(sim_dones().wait_for(2));
    ASSERT_TRUE(all_flushed());
    got = read(2048, 1024, &st);
    ASSERT_EQ(st, 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), a.begin() + 2048));
    EXPECT_TRUE(sc->card->faults().empty()) << sc->card->faults().front();
    got = read(next_row, 1024, &st);
    ASSERT_EQ(st, 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), b.begin()));
    expect_resources_back();
    EXPECT_FALSE(pellix_channel_failed(dev));
}
