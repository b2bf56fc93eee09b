// Synchronous reads through a running channel on the simulated card: the
// request is validated, issued, its descriptors taken by the card's read DMA
// engine, retired by the worker on the card's completion record and its
// waiter woken; ECC events reach the decoder through the completion ring.
// Pages are programmed with the driver's bank program sequence and write
// descriptors under the issue lock, or with page-program requests.
#include <gtest/gtest.h>

#include "driver/tests/rig/nand_side.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "driver/channel/dma_desc.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/platform/services/kvkl_mem.h"
#include "sim/nand/channel.h"

namespace {

constexpr uint16_t LEB = 6;

class ReadChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        sc = sim_chan_create();
        ASSERT_EQ(sc->init_rc, 0);
        ASSERT_EQ(sc->start_rc, 0);
        dev = sc->dev;
        ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
        sim_full_map_install(dev, map);
        nand = dynamic_cast<talvex::sim::nand::NandChannel*>(sc->card->module(0, "nand"));
        ASSERT_TRUE(nand);
        page_bytes = pellix_page_payload_bytes(dev, LEB, 0);
        ASSERT_GT(page_bytes, 0u);
    }
    void TearDown() override
    {
        EXPECT_TRUE(sc->card->faults().empty());
        sim_chan_destroy(sc);
        for (void* b : buffers) kvkl_free(b);
    }
    void* buffer(uint32_t n)
    {
        buffers.push_back(kvkl_zalloc(n, KVKL_TAG_KOBJ));
        return buffers.back();
    }

    // Programs bank page `page` of the LEB with `data`: program sequence,
    // write descriptors, a raw packetizer command and flush-pages.
    void program(uint16_t page, const std::vector<uint8_t>& data)
    {
        void* src = buffer(uint32_t(data.size()));
        memcpy(src, data.data(), data.size());
        uint32_t bank = page % dev->banks;
        kvkl_spin_lock(&dev->issue_lock);
        pellix_flush_record fr{};
        pellix_page_pos pos{LEB, page, 0};
        pellix_bank_program(dev, &fr, &pos);
        for (uint32_t done = 0; done < data.size(); done += 4096) {
            uint32_t n = uint32_t(data.size()) - done < 4096 ? uint32_t(data.size()) - done : 4096;
            pellix_dma_descriptor(dev, kvkl_virt_to_phys(static_cast<uint8_t*>(src) + done), n, PELLIX_DMA_WRITE,
                                  false);
        }
        pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_RAW, uint32_t(data.size()), 0, 0, 0, false);
        pellix_hwcmd_push(dev, PELLIX_REG_FLUSH_PAGES, 0x37);
        // The flush programs the page under the bank's next tag.
        uint32_t tag = dev->bank_tag[bank] = (dev->bank_tag[bank] + 1) & 0xffffff;
        pellix_hwcmd_ring_flush(dev);
        kvkl_spin_unlock(&dev->issue_lock);
        ASSERT_TRUE(sim_wait([&] { return dev->command_completion_tag[bank].load() == tag; }));
    }

    std::vector<uint8_t> sync_read(uint32_t off, uint32_t len, int32_t* status, uint64_t flags = 0)
    {
        auto* buf = static_cast<uint8_t*>(buffer(len));
        *status = varkel_sync_read(dev, pellix_addr_make(LEB, off), buf, len, flags);
        return {buf, buf + len};
    }

    sim_chan* sc = nullptr;
    nand_dev* dev = nullptr;
    sim_full_map map;
    talvex::sim::nand::NandChannel* nand = nullptr;
    uint32_t page_bytes = 0;
    std::vector<void*> buffers;
};

TEST_F(ReadChannel, SyncReadsReturnTheProgrammedBytesAndCorrectedChunks)
{
    std::vector<uint8_t> leb;
    for (uint16_t p = 0; p < 3; p++) {
        auto d = test_pattern(page_bytes, 100 + p);
        program(p, d);
        leb.insert(leb.end(), d.begin(), d.end());
    }
    const uint32_t c = dev->ecc_chunk_size;
    struct {
        const char* name;
        uint32_t off, len;
    } cases[] = {
        {"chunk-aligned", 2 * c, 2 * c},          {"mid-chunk both ends", 3 * c + 40, 1000},
        {"across banks", page_bytes - 24, 48},    {"across pages of a bank, long", page_bytes / 2, 2 * page_bytes - 8},
        {"after a read that left a tail", 16, 8},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        int32_t st = 1;
        auto got = sync_read(k.off, k.len, &st);
        EXPECT_EQ(st, 0);
        EXPECT_TRUE(got == std::vector<uint8_t>(leb.begin() + k.off, leb.begin() + k.off + k.len));
    }

    // 25 bits in chunk 4 of page 1 (bank 1): beyond the card's own strength,
    // within the code's. The worker's decoder has the card flip them.
    const uint32_t rc = dev->ecc_chunk_size_raw;
    std::vector<uint32_t> bits;
    for (uint32_t i = 0; i < 25; i++) bits.push_back(i * 331 % (rc * 8 - 600));
    uint32_t row = ((dev->block_base + LEB) << dev->addr_page_bits) | (1 >> dev->page_shift);
    nand->faults().chunk_errors.push_back({1, row, 4 * rc, bits, 1, 0});
    int32_t st = 1;
    auto got = sync_read(page_bytes + 3 * c, 3 * c, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(got == std::vector<uint8_t>(leb.begin() + page_bytes + 3 * c, leb.begin() + page_bytes + 6 * c));
    EXPECT_EQ(dev->ecc_corrected_bits, 25u);

    // 50 bits: a read that is not to be retried reports the uncorrectable status.
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 50; i++) many.push_back(i * 157);
    nand->faults().chunk_errors.push_back({1, row, 4 * rc, many, 1, 0});
    sync_read(page_bytes + 3 * c, 3 * c, &st, PELLIX_RF_NO_RETRY);
    EXPECT_EQ(st, PELLIX_EUECC);
    EXPECT_EQ(dev->ecc_uncorrectable, 1u);

    // The channel goes on reading exactly.
    got = sync_read(8, 64, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(got == std::vector<uint8_t>(leb.begin() + 8, leb.begin() + 72));
}

TEST_F(ReadChannel, BadReadsCompleteWithTheirErrorAndLeaveTheChannelWorking)
{
    std::vector<uint8_t> d = test_pattern(page_bytes, 9);
    program(0, d);
    int32_t st = 0;
    uint32_t leb_bytes = pellix_leb_payload_bytes(dev, LEB);
    sync_read(leb_bytes - 1024, 2048, &st);
    EXPECT_EQ(st, -22) << "a read past the LEB end";

    // A buffer whose pieces the card cannot take word-wise.
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    ASSERT_TRUE(ctx);
    pellix_request* r = ctx->request;
    r->type = PELLIX_REQ_READ;
    r->data_format = PELLIX_FMT_RAW;
    r->addr = pellix_addr_make(LEB, 0);
    r->length = 64;
    auto* raw = static_cast<uint8_t*>(buffer(128));
    ASSERT_EQ(varkel_ll_map_user_pages(ctx, &r->sgl, raw + 4, 64), 0);
    r->flags |= PELLIX_RF_SYNC;
    varkel_make_request(r);
    varkel_ioctx_wait(ctx);
    EXPECT_EQ(r->status, -22) << "misaligned buffer";
    pellix_request_put(r);

    auto got = sync_read(64, 128, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(got == std::vector<uint8_t>(d.begin() + 64, d.begin() + 192));
    EXPECT_FALSE(pellix_channel_failed(dev));
}

// A read with nothing for the hardware to do (no bytes, or a group member whose
// bytes its head reads) gets no completion record of its own: it must still
// complete without waiting for some later read to bring one.
TEST_F(ReadChannel, ReadsWithoutHardwareWorkCompleteOnTheirOwn)
{
    std::vector<uint8_t> d = test_pattern(page_bytes, 21);
    program(0, d);
    sim_dones().done.clear();

    // Nothing else in flight: a read of no bytes.
    pellix_request* empty = sim_request(dev, PELLIX_REQ_READ, LEB, 1);
    ASSERT_TRUE(empty);
    empty->data_format = PELLIX_FMT_RAW;
    empty->length = 0;
    ASSERT_EQ(varkel_make_request(empty), 0);
    ASSERT_TRUE(sim_dones().wait_for(1)) << "a read without hardware work waits for a later read";
    EXPECT_EQ(sim_dones().done[0].status, 0);

    // A group: the head reads its member's bytes into its own buffer, the member
    // transfers nothing; the group completes once.
    pellix_request* head = sim_request(dev, PELLIX_REQ_READ, LEB, 2);
    ASSERT_TRUE(head);
    pellix_request* member = sim_member(dev, head, PELLIX_REQ_READ, LEB);
    ASSERT_TRUE(member);
    head->data_format = member->data_format = PELLIX_FMT_RAW;
    head->addr = pellix_addr_make(LEB, 64);
    head->length = 128;
    member->addr = pellix_addr_make(LEB, 192);
    member->length = 256;
    auto* buf = static_cast<uint8_t*>(buffer(384));
    ASSERT_EQ(varkel_ll_map_user_pages(head->ioctx, &head->sgl, buf, 384), 0);
    ASSERT_EQ(varkel_make_request(head), 0);
    ASSERT_TRUE(sim_dones().wait_for(2));
    EXPECT_EQ(sim_dones().done[1].status, 0);
    EXPECT_EQ(sim_dones().done[1].tag, 2u);
    EXPECT_TRUE(std::vector<uint8_t>(buf, buf + 384) == std::vector<uint8_t>(d.begin() + 64, d.begin() + 448));

    // Once more with nothing behind it, then an ordinary read: still in step.
    empty = sim_request(dev, PELLIX_REQ_READ, LEB, 3);
    ASSERT_TRUE(empty);
    empty->data_format = PELLIX_FMT_RAW;
    empty->length = 0;
    ASSERT_EQ(varkel_make_request(empty), 0);
    ASSERT_TRUE(sim_dones().wait_for(3));
    int32_t st = 1;
    auto got = sync_read(8, 64, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(got == std::vector<uint8_t>(d.begin() + 8, d.begin() + 72));
    EXPECT_EQ(sim_dones().size(), 3u);
    EXPECT_FALSE(pellix_channel_failed(dev));
}

// A failed channel fails its in-flight reads, but never while a drain (the
// interrupt path) is retiring reads from the same ring: both would take and
// complete the same reads.
TEST_F(ReadChannel, AFailedChannelFailsInFlightReadsOnceAndNotUnderARunningDrain)
{
    std::vector<uint8_t> d = test_pattern(page_bytes, 23);
    program(0, d);
    sim_dones().done.clear();
    sc->card->hold_completions(0, true);
    // One read per bank (more would wait to batch).
    for (uint32_t i = 0; i < 2; i++) {
        pellix_request* r = sim_request(dev, PELLIX_REQ_READ, LEB, 10 + i);
        ASSERT_TRUE(r);
        r->data_format = PELLIX_FMT_RAW;
        r->addr = pellix_addr_make(LEB, page_bytes * i);
        r->length = 512;
        ASSERT_EQ(varkel_ll_map_user_pages(r->ioctx, &r->sgl, buffer(512), 512), 0);
        ASSERT_EQ(varkel_make_request(r), 0);
    }
    auto reads_in_flight = [&] {
        // The issue pass moves the head under the issue lock, the drain the
        // tail under the interrupt lock: both are read as the atomics they are.
        kvkl_spin_lock(&dev->intr_lock);
        uint32_t n =
            (pellix_ring_index(dev->read_head) - pellix_ring_index(dev->read_tail)) & (PELLIX_INFLIGHT_READS - 1);
        kvkl_spin_unlock(&dev->intr_lock);
        return n;
    };
    ASSERT_TRUE(sim_wait([&] { return reads_in_flight() == 2; }));
    // One more worker pass now (a failed channel's worker otherwise comes
    // back once a second).
    auto worker_pass = [&] {
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_COMPLETION);
        pellix_worker_wake(dev);
        return sim_worker_passes(dev, 1);
    };

    // A drain holds the guard (as the interrupt path does between taking it
    // and giving it back) while the channel fails.
    ASSERT_TRUE(sim_take_drain_guard(dev));
    pellix_fail_channel(dev);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(worker_pass());
    EXPECT_EQ(sim_dones().size(), 0u) << "reads completed under a running drain";
    EXPECT_EQ(reads_in_flight(), 2u);

    sim_give_drain_guard(dev);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(worker_pass());
    EXPECT_EQ(sim_dones().tags(), (std::vector<uint32_t>{10, 11})) << "each once, in issue order";
    for (auto& done : sim_dones().done) EXPECT_EQ(done.status, -5);
    EXPECT_EQ(reads_in_flight(), 0u);
    sc->card->hold_completions(0, false);
}

// ---- page-program requests -------------------------------------------------------
// Written through the write-buffer flush layer: each page is opened with its
// bank program and flushed once the page program has filled it.

TEST_F(ReadChannel, PagesWrittenWithPageProgramRequestsReadBackExactly)
{
    std::vector<uint8_t> leb;
    const uint16_t pages = 3;
    for (uint16_t p = 0; p < pages; p++) {
        auto d = test_pattern(page_bytes, 500 + p);
        leb.insert(leb.end(), d.begin(), d.end());
        void* src = buffer(page_bytes);
        memcpy(src, d.data(), d.size());
        pellix_request* r = sim_request(dev, PELLIX_REQ_PAGE_PROGRAM, LEB, 10 + p);
        ASSERT_TRUE(r);
        r->addr = pellix_addr_make(LEB, p * page_bytes);
        r->length = page_bytes;
        r->data_format = PELLIX_FMT_RAW;
        ASSERT_EQ(varkel_ll_map_user_pages(r->ioctx, &r->sgl, src, page_bytes), 0);
        ASSERT_EQ(varkel_make_request(r), 0);
        ASSERT_TRUE(sim_dones().wait_for(p + 1u));
    }
    for (auto& d : sim_dones().done) EXPECT_EQ(d.status, 0);
    // Every page was full: each flush is requested with its page program.
    ASSERT_TRUE(sim_wait([&] {
        kvkl_spin_lock(&dev->flush_lock);
        bool done = dev->flush_completed == dev->flush_reserved && dev->flush_reserved == pages;
        kvkl_spin_unlock(&dev->flush_lock);
        return done;
    }));

    const uint32_t c = dev->ecc_chunk_size;
    struct {
        const char* name;
        uint32_t off, len;
    } cases[] = {
        {"chunk-aligned", c, 4 * c},
        {"mid-chunk start and end", 2 * c + 24, 3 * c + 40},
        {"across banks", page_bytes - 1000, 2000},
        {"all three pages", 0, pages * page_bytes},
        {"one word at the end", pages * page_bytes - 8, 8},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        int32_t st = 1;
        auto got = sync_read(k.off, k.len, &st);
        EXPECT_EQ(st, 0);
        EXPECT_TRUE(got == std::vector<uint8_t>(leb.begin() + k.off, leb.begin() + k.off + k.len));
    }
}

}  // namespace
