// The synchronous low-level helpers through a running channel on the
// simulated card, with the append path and the flush layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/channel/sync_helpers.h"
#include "driver/tests/rig/append_chan.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/log/vkl_packet.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/nand/channel.h"

namespace {

// The simulator's NAND of `ac`, its append point opened in EB 7 (erased
// first).
void open_eb7(append_chan* ac, talvex::sim::nand::NandChannel** nand)
{
    *nand = dynamic_cast<talvex::sim::nand::NandChannel*>(ac->sc->card->module(0, "nand"));
    ASSERT_TRUE(*nand);
    const pellix_log_layout layout = append_layout(ac->dev);
    ASSERT_EQ(append_erase(ac, 7), 0);
    uint32_t got_leb = 0;
    ASSERT_EQ(varkel_sync_advance_append_point(ac->dev, &layout, PELLIX_LEB_NONE, &got_leb), 0);
    ASSERT_EQ(got_leb, 7u);
}

TEST(SyncHelpers, EachRequestRunsToCompletionAndReportsItsResults)
{
    append_chan* ac = append_chan_create();
    nand_dev* dev = ac->dev;
    auto* nand = dynamic_cast<talvex::sim::nand::NandChannel*>(ac->sc->card->module(0, "nand"));
    ASSERT_TRUE(nand);
    talvex::kern::testing::DebugCapture dbg(ac->sc->root);
    const pellix_log_layout layout = append_layout(dev);

    // An erase that fails on one pad hands back its pad status; a good one zeros.
    nand->faults().erase_fail[{1, 2}] = {0xE1, 1};
    uint8_t st[PELLIX_PAD_MASK_BYTES];
    std::memset(st, 0xAA, sizeof st);
    EXPECT_EQ(varkel_sync_erase(dev, 6, st, 0), -5);
    const uint32_t bit = (1 * dev->planes) * dev->total_pads + 2;
    for (uint32_t k = 0; k < sizeof st; k++)
        EXPECT_EQ(st[k], k == bit / 8 ? uint8_t(1u << (bit % 8)) : 0) << "byte " << k;
    nand->faults().erase_fail.clear();
    std::memset(st, 0xAA, sizeof st);
    EXPECT_EQ(varkel_sync_erase(dev, 7, st, 0), 0);
    for (uint8_t b : st) EXPECT_EQ(b, 0);

    // The owner hands out LEB 7 next: it becomes the append LEB.
    append_owners().next.push_back(7);
    uint32_t got_leb = 0;
    EXPECT_EQ(varkel_sync_advance_append_point(dev, &layout, PELLIX_LEB_NONE, &got_leb), 0);
    EXPECT_EQ(got_leb, 7u);
    EXPECT_EQ(pellix_addr_leb(dev->append_point), 7u);

    // A raw append must be whole words.
    std::vector<uint8_t> raw = test_pattern(4100, 3);
    EXPECT_EQ(varkel_sync_append_raw(dev, &layout, raw.data(), 4100), -22);
    EXPECT_EQ(dbg.count("invalid length 4100 on message"), 1u);

    // A small record lands where the helper says, header and payload as given.
    struct ctx {
        nand_dev* dev;
    } c{dev};
    uint8_t rec[88];
    auto pay = test_pattern(sizeof rec, 5);
    std::memcpy(rec, pay.data(), sizeof rec);
    vkl_packet_header_encode(rec, 0x90, 0x1234);
    uint64_t at = 0;
    EXPECT_EQ(varkel_sync_append(&c, rec, sizeof rec, VARKEL_SYNC_DURABLE, &at, nullptr), 0);
    EXPECT_EQ(pellix_addr_leb(at), 7u);
    std::vector<uint8_t> back;
    ASSERT_EQ(append_read(ac, 7, pellix_addr_offset(at), sizeof rec, &back), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), rec));

    // Barriers of every durability complete.
    for (uint32_t f : {0u, 4u, 8u}) EXPECT_EQ(varkel_sync_barrier(&c, f), 0) << f;
    EXPECT_EQ(varkel_sync_close_append_point(dev, &layout, 7), 0);
    EXPECT_FALSE(pellix_channel_failed(dev));
    append_chan_destroy(ac);
}

// A flushing barrier promises that everything before it is on flash. When
// the page of an earlier (lazy) append is programmed with more failed pads
// than parity rebuilds, that promise is broken and the barrier says so; one
// failed pad still reads back through parity, and a plain barrier promises
// nothing about flushes. A page lost before the barrier was issued (its
// flush completed while no barrier was in flight, or only a plain one) fails
// the next flushing barrier, once.
TEST(SyncHelpers, AFlushingBarrierFailsWhenAPageBeforeItCannotBeReadBack)
{
    append_chan* ac = append_chan_create();
    nand_dev* dev = ac->dev;
    talvex::sim::nand::NandChannel* nand = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_eb7(ac, &nand));
    struct ctx {
        nand_dev* dev;
    } c{dev};
    struct {
        const char* name;
        std::vector<uint32_t> pads;  // failing pads of the page's bank
        uint32_t barrier_flags;
        int32_t status;
        uint8_t powercut_flush = 0;
        bool flushed_first = false;  // the page's flush completes before the barrier is issued
    } cases[] = {
        {"two failed pads, flushing barrier", {1, 4}, VARKEL_SYNC_DURABLE, -5},
        {"one failed pad, flushing barrier", {2}, VARKEL_SYNC_DURABLE, 0},
        {"two failed pads, plain barrier", {0, 3}, 0, 0},
        {"no failure, flushing barrier", {}, VARKEL_SYNC_DURABLE, 0},
        {"two failed pads, flags 4 without power-cut flush: flushing", {2, 5}, 4, -5},
        {"two failed pads, flags 4 with power-cut flush: plain", {1, 6}, 4, 0, 1},
        {"two failed pads, flags 8 with power-cut flush: flushing", {0, 4}, VARKEL_SYNC_DURABLE, -5, 1},
        {"two failed pads, page flushed before the barrier", {1, 4}, VARKEL_SYNC_DURABLE, -5, 0, true},
        {"one failed pad, page flushed before the barrier", {3}, VARKEL_SYNC_DURABLE, 0, 0, true},
        {"two failed pads, page flushed before a plain barrier", {2, 5}, 0, 0, 0, true},
    };
    uint64_t lba = 0x100;
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        dev->powercut_flush = k.powercut_flush;
        append_sync(ac);  // the append starts a page of its own
        pellix_page_pos pos;
        pellix_addr_to_page(dev, dev->append_point, &pos);
        ASSERT_EQ(pos.offset, 0u);
        const uint32_t bank = pos.page % dev->banks;
        for (uint32_t pad : k.pads) nand->faults().program_fail[{bank, pad}] = {0xE1, 1};
        auto data = test_pattern(2 * dev->packet_data_bytes, uint32_t(lba));
        pellix_request* a = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_PACKETS, data, uint32_t(data.size()));
        a->opcode = 0x90;
        a->packet_addr = lba;
        EXPECT_EQ(append_submit_wait(a), 0) << "a lazy append does not wait for its page";
        pellix_request_put(a);
        if (k.flushed_first) append_sync(ac);
        EXPECT_EQ(varkel_sync_barrier(&c, k.barrier_flags), k.status);
        append_sync(ac);
        // The next flushing barrier answers for a lost page that no barrier
        // reported yet, and only for that.
        const bool lost = k.pads.size() > 1;
        EXPECT_EQ(varkel_sync_barrier(&c, VARKEL_SYNC_DURABLE), lost && !k.status ? -5 : 0);
        for (auto& f : nand->faults().program_fail)
            EXPECT_EQ(f.second.remaining, 0) << "the page's program met the fault";
        nand->faults().program_fail.clear();
        lba += 0x100;
    }
    dev->powercut_flush = 0;
    EXPECT_FALSE(pellix_channel_failed(dev));
    append_chan_destroy(ac);
}

// A barrier that names an earlier flush (a record appended without a flush
// of its own) completes once every page up to that record's is on flash,
// and fails when one of them was lost. It pads the record's page only
// while that page is still open: a later page stays open for the writes
// after it.
TEST(SyncHelpers, AFlushWaitPadsNoPageAfterTheOneItNames)
{
    append_chan* ac = append_chan_create();
    nand_dev* dev = ac->dev;
    talvex::sim::nand::NandChannel* nand = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_eb7(ac, &nand));
    struct ctx {
        nand_dev* dev;
    } c{dev};
    uint8_t rec[40];
    auto pay = test_pattern(sizeof rec, 11);
    std::memcpy(rec, pay.data(), sizeof rec);
    vkl_packet_header_encode(rec, 0x91, 0x4321);
    auto pads = [&] { return __atomic_load_n(&dev->flush_pad_bytes, __ATOMIC_ACQUIRE); };
    struct {
        const char* name;
        bool later_page;  // writes after the record fill its page and open the next
        bool lost;  // the record's page cannot be read back
    } cases[] = {
        {"the record's page still open: padded", false, false},
        {"a later page open: nothing padded", true, false},
        {"the record's page lost, a later page open", true, true},
    };
    uint64_t lba = 0x100;
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        append_sync(ac);  // the record starts a page of its own
        pellix_page_pos pos;
        pellix_addr_to_page(dev, dev->append_point, &pos);
        ASSERT_EQ(pos.offset, 0u);
        if (k.lost)
            for (uint32_t pad : {1u, 4u}) nand->faults().program_fail[{pos.page % dev->banks, pad}] = {0xE1, 1};
        bool wait = false;
        uint32_t named = 0;
        ASSERT_EQ(varkel_sync_append_unflushed(&c, rec, sizeof rec, VARKEL_SYNC_DURABLE, &wait, &named), 0);
        ASSERT_TRUE(wait);
        if (k.later_page) {
            // A page and one packet more: the next page holds the last.
            const uint32_t page = pellix_page_payload_bytes(dev, pos.leb, pos.page);
            const uint32_t packets = page / dev->packet_bytes + 2;
            auto data = test_pattern(packets * dev->packet_data_bytes, uint32_t(lba));
            pellix_request* a = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_PACKETS, data, uint32_t(data.size()));
            a->opcode = 0x90;
            a->packet_addr = lba;
            EXPECT_EQ(append_submit_wait(a), 0);
            pellix_request_put(a);
            lba += 0x100;
        }
        const uint32_t later = dev->flush_sequence;
        ASSERT_EQ(later != named, k.later_page);
        const uint64_t padded = pads();
        EXPECT_EQ(varkel_sync_flush_wait(&c, named), k.lost ? -5 : 0);
        EXPECT_FALSE(varkel_flush_pending(&c, named));
        if (k.later_page) {
            EXPECT_EQ(pads(), padded) << "a page after the named one was padded";
            EXPECT_TRUE(varkel_flush_pending(&c, later)) << "the later page was flushed";
        } else {
            EXPECT_GT(pads(), padded);
        }
        append_sync(ac);
        for (auto& f : nand->faults().program_fail)
            EXPECT_EQ(f.second.remaining, 0) << "the page's program met the fault";
        nand->faults().program_fail.clear();
    }
    EXPECT_FALSE(pellix_channel_failed(dev));
    append_chan_destroy(ac);
}

// Synchronous erases are groomer work at the head of their queue (0x8800);
// a small record's append is padded at both ends and indexed (0x6040), at
// the head of its queue, groomer work and durable as its flags say.
TEST(SyncHelpers, ErasesAndSmallAppendsCarryTheirRequestFlags)
{
    append_chan* ac = append_chan_create();
    nand_dev* dev = ac->dev;
    const pellix_type_stats before = dev->type_stats[PELLIX_REQ_ERASE];
    ASSERT_EQ(varkel_sync_erase(dev, 9, nullptr, 0), 0);
    const pellix_type_stats& after = dev->type_stats[PELLIX_REQ_ERASE];
    EXPECT_EQ(after.completed, before.completed + 1);
    EXPECT_EQ(after.groomer_bytes - before.groomer_bytes, uint64_t(pellix_leb_payload_bytes(dev, 9)));
    EXPECT_EQ(after.fg_bytes, before.fg_bytes) << "an erase is groomer work";

    struct ctx {
        nand_dev* dev;
    } c{dev};
    uint8_t rec[40];
    auto pay = test_pattern(sizeof rec, 9);
    std::memcpy(rec, pay.data(), sizeof rec);
    vkl_packet_header_encode(rec, 0x91, 0x4321);
    struct {
        uint32_t flags;
        uint8_t powercut_flush;
        bool head, groomer, durable;
    } cases[] = {
        {0, 0, false, false, false},
        {VARKEL_SYNC_QUEUE_HEAD, 0, true, false, false},
        {VARKEL_SYNC_GROOMER, 0, false, true, false},
        {VARKEL_SYNC_DURABLE_UNLESS_POWERCUT, 0, false, false, true},
        {VARKEL_SYNC_DURABLE_UNLESS_POWERCUT, 1, false, false, false},
        {VARKEL_SYNC_DURABLE, 1, false, false, true},
        {VARKEL_SYNC_QUEUE_HEAD | VARKEL_SYNC_GROOMER | VARKEL_SYNC_DURABLE, 0, true, true, true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.flags);
        dev->powercut_flush = k.powercut_flush;
        varkel_ioctx* io = pellix_request_get(dev, PELLIX_GET_WAIT);
        ASSERT_TRUE(io);
        pellix_request* r = io->request;
        ASSERT_EQ(varkel_sync_prepare_append(r, &c, rec, sizeof rec, k.flags), 0);
        EXPECT_EQ(r->type, PELLIX_REQ_APPEND);
        EXPECT_EQ(r->data_format, PELLIX_FMT_RAW);
        EXPECT_EQ(r->length, sizeof rec);
        EXPECT_EQ(r->opcode, 0x91);
        EXPECT_EQ(r->packet_addr, 0x4321u);
        EXPECT_EQ(r->flags & 0x6040, 0x6040u);
        EXPECT_EQ(bool(r->flags & 0x800), k.head);
        EXPECT_EQ(bool(r->flags & 0x8000), k.groomer);
        EXPECT_EQ(bool(r->flags & 0x1), k.durable);
        EXPECT_EQ(r->sync_class == 2, k.durable);
        std::vector<uint8_t> inlined(sizeof rec);
        ASSERT_EQ(kvkl_sgl_copy_out(r->sgl, 0, inlined.data(), inlined.size()), 0);
        EXPECT_TRUE(std::equal(inlined.begin(), inlined.end(), rec));
        pellix_request_put(r);
    }
    dev->powercut_flush = 0;
    EXPECT_FALSE(pellix_channel_failed(dev));
    append_chan_destroy(ac);
}

}  // namespace
