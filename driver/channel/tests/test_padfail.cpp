// Bank failures reported against requests and against flush records, suspect
// pads and the chip counters, on a channel record whose card answers the
// pad-group status register as each case says.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/channel/flush.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/padfail.h"
#include "driver/tests/rig/chan_fixture.h"

namespace {

// The pad-group status register: bit k set while group k (of four pads) works.
uint32_t g_groups = 0x7fffffffu;
uint32_t read_groups(void*, uint64_t off) { return off == 0x8000u + PELLIX_REG_PAD_GROUPS ? g_groups : 0; }

class PadFailure : public ::testing::Test {
protected:
    void make(uint32_t total_pads)
    {
        geom_cfg cfg;
        cfg.total_pads = total_pads;
        cfg.banks = 2;
        cfg.max_requests = 1024;
        tc = chan_create(cfg);
        dev = tc->dev;
        dev->regs.read32 = read_groups;
        g_groups = 0x7fffffffu;
    }
    void TearDown() override
    {
        if (tc) chan_destroy(tc);
    }
    uint32_t bit(uint32_t bank, uint32_t plane, uint32_t pad) const
    {
        return (bank * dev->planes + plane) * dev->total_pads + pad;
    }
    static bool has(const uint8_t* bytes, uint32_t b) { return bytes[b / 8] & (1u << (b % 8)); }
    pellix_bank_failure failure(uint32_t bank, std::vector<uint32_t> pads, uint32_t word = 0x77) const
    {
        pellix_bank_failure f{};
        for (uint32_t p : pads) {
            uint32_t b = (bank * dev->planes) * dev->total_pads + p;
            f.mask[b / 32] |= 1u << (b % 32);
        }
        f.detail = uint64_t(bank) << 32 | 0x42;
        f.word = word;
        return f;
    }

    test_chan* tc = nullptr;
    nand_dev* dev = nullptr;
};

// What a bank failure means for its request: the controller's own failed
// groups and the pads the map retired in the LEB are no news for writes and
// erases; anything else fails the request with -5 and its pads, and later
// reports merge.
TEST_F(PadFailure, ARequestFailsOnlyForPadsThatWereStillInUse)
{
    make(9);
    const uint32_t leb = 5, bank = 1;
    struct {
        const char* name;
        int32_t type;
        std::vector<uint32_t> pads;
        uint32_t retired;  // pads the map retired in the LEB's bank
        uint32_t groups;  // the pad-group status register
        bool fails;
    } cases[] = {
        {"erase, a pad in use", PELLIX_REQ_ERASE, {3}, 0, 0x7fffffffu, true},
        {"erase, a pad the map retired", PELLIX_REQ_ERASE, {3}, 1u << 3, 0x7fffffffu, false},
        {"page program, a pad the map retired", PELLIX_REQ_PAGE_PROGRAM, {2}, 1u << 2, 0x7fffffffu, false},
        {"append, pads of a group the controller reports failed", PELLIX_REQ_APPEND, {4, 6}, 0, ~(1u << 1), false},
        {"erase, one retired and one live pad", PELLIX_REQ_ERASE, {3, 5}, 1u << 3, 0x7fffffffu, true},
        {"erase, one absent and one live pad", PELLIX_REQ_ERASE, {0, 5}, 0, ~1u, true},
        {"read, a retired pad still fails a read", PELLIX_REQ_READ, {3}, 1u << 3, 0x7fffffffu, true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        chan_set_mask(tc, leb, bank, 0, ((1u << 9) - 1) & ~k.retired);
        g_groups = k.groups;
        pellix_request* r = pellix_request_get_bare(dev, 0, nullptr);
        ASSERT_TRUE(r);
        r->type = k.type;
        r->addr = pellix_addr_make(leb, 0);
        auto f = failure(bank, k.pads);
        pellix_request_pad_failure(dev, &f, r);
        EXPECT_EQ(bool(r->flags & PELLIX_RF_FAILED), k.fails);
        EXPECT_EQ(r->status, k.fails ? -5 : 0);
        for (uint32_t p : k.pads) EXPECT_EQ(has(r->erase_status, bit(bank, 0, p)), k.fails) << "pad " << p;
        if (k.fails) {
            EXPECT_EQ(r->fail_word, 0x77u);
        }
        pellix_request_put(r);
    }
    chan_set_mask(tc, leb, bank, 0, (1u << 9) - 1);

    // A second report merges its pads into the first and keeps the status.
    g_groups = 0x7fffffffu;
    pellix_request* r = pellix_request_get_bare(dev, 0, nullptr);
    r->type = PELLIX_REQ_ERASE;
    r->addr = pellix_addr_make(leb, 0);
    auto f1 = failure(bank, {1}, 0x11), f2 = failure(bank, {7}, 0x22);
    f2.detail = uint64_t(bank) << 32 | 0x99;
    pellix_request_pad_failure(dev, &f1, r);
    pellix_request_pad_failure(dev, &f2, r);
    EXPECT_EQ(r->status, -5);
    EXPECT_TRUE(has(r->erase_status, bit(bank, 0, 1)));
    EXPECT_TRUE(has(r->erase_status, bit(bank, 0, 7)));
    EXPECT_EQ(r->fail_word, 0x11u) << "the first report's word";
    EXPECT_EQ(r->fail_detail, f2.detail) << "the latest detail";
    pellix_request_put(r);
    EXPECT_FALSE(pellix_channel_failed(dev));
}

// On second-kind controllers with 24 data pads and one parity pad the record
// names suspect pads: each is marked in the erase block (144), counted
// against its chip, and the erase block is flagged for a scan. Other
// controllers and other layouts record the failure only.
TEST_F(PadFailure, SuspectPadsAreMarkedAndScannedOnlyWhereTheRecordNamesThem)
{
    struct {
        const char* name;
        uint32_t total_pads;
        uint32_t kind;
        bool suspects;
    } cases[] = {
        {"second kind, 24 + 1 pads", 25, 2, true},
        {"first kind, 24 + 1 pads", 25, 1, false},
        {"second kind, 8 + 1 pads", 9, 2, false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        make(k.total_pads);
        dev->ctrl_kind = k.kind;
        const uint32_t leb = 6, bank = 1;
        // Status rows: every pad good (0xC0 or 0xE0) but pads 4 (plane row 0) and 20.
        std::vector<uint8_t> rows(2 * 28, 0xC0);
        rows[4] = 0x01;
        rows[20] = 0xE1;
        rows[9] = 0xE0;
        auto f = failure(bank, {4});
        f.rows = rows.data();
        dev->chip_errors[bank][20] = 254;
        pellix_request* r = pellix_request_get_bare(dev, 0, nullptr);
        r->type = PELLIX_REQ_ERASE;
        r->addr = pellix_addr_make(leb, 0);
        pellix_request_pad_failure(dev, &f, r);
        EXPECT_EQ(r->status, -5);
        pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
        for (uint32_t pad : {4u, 20u}) {
            if (pad >= dev->total_pads) {
                continue;
            }
            EXPECT_EQ(ebi->pad_status[bank][0][pad], k.suspects ? PELLIX_PAD_READ_ERROR : 0) << "pad " << pad;
            EXPECT_EQ(bool(ebi->pad_status_bits[bit(bank, 0, pad) / 32] & (1u << (bit(bank, 0, pad) % 32))), k.suspects)
                << "pad " << pad;
        }
        EXPECT_EQ(ebi->pad_status[bank][0][9], 0) << "0xE0 is a good status";
        EXPECT_EQ(dev->chip_errors[bank][4], k.suspects ? 1 : 0);
        EXPECT_EQ(dev->chip_errors[bank][20], k.suspects ? 255 : 254) << "a full counter stays full";
        EXPECT_EQ(bool(ebi->flags & PELLIX_EBI_NEEDS_SCAN), k.suspects);
        EXPECT_EQ(bool(pellix_chan_flags(dev) & PELLIX_CF_SCAN_FLAGGED), k.suspects);
        pellix_request_put(r);
        chan_destroy(tc);
        tc = nullptr;
    }
}

// Each chip's error counter stops at 255, whichever path raises it.
TEST_F(PadFailure, ChipCountersStopAt255)
{
    make(9);
    const uint32_t leb = 3, bank = 1, pad = 2;
    dev->chip_errors[bank][pad] = 253;
    const uint32_t expect[] = {254, 255, 255};
    for (uint32_t want : expect) {
        pellix_record_suspect_pad(dev, leb, bit(bank, 0, pad));
        EXPECT_EQ(dev->chip_errors[bank][pad], want);
    }
    dev->chip_errors[0][8] = 255;
    pellix_chip_error(dev, 0, 8);
    EXPECT_EQ(dev->chip_errors[0][8], 255);
    pellix_chip_error(dev, PELLIX_MAX_BANKS, 0);  // outside the table: nothing
    EXPECT_EQ(pellix_eb_info_get(dev, leb)->pad_status[bank][0][pad], PELLIX_PAD_READ_ERROR);
}

}  // namespace
