// The log-file reader over a log written through the channel's real append
// path on the simulated card: every entry comes back in log order with its
// position, the openers and space entries never reach the caller, the stop
// count and the chain's ends end the stream, and a read error is sticky.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/channel/geometry.h"
#include "driver/tests/rig/log_sim.h"
#include "driver/log/vkl_logfile.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_records.h"
#include "sim/nand/channel.h"

namespace {

struct entry {
    uint64_t addr;
    uint8_t opcode;
    uint64_t lba;
    bool operator==(const entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const entry& e)
{
    return os << pellix_addr_leb(e.addr) << "+" << pellix_addr_offset(e.addr) << " op " << std::hex << int(e.opcode)
              << " lba " << e.lba << std::dec;
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        s.attach();
        ASSERT_EQ(vkl_log_file_init(&lf, &s.log), 0);
    }
    void TearDown() override { vkl_log_file_free(&lf); }

    // Every entry from the reader's position to the end of the stream. With
    // `settled` each step is taken with the ring's reads done (the reader
    // decides its read-ahead on pages it has in hand), `each` called before
    // each entry.
    int read_all(std::vector<entry>* out, bool settled = false, const std::function<void()>& each = {})
    {
        for (;;) {
            if (settled) settle();
            if (each) each();
            uint8_t op;
            int r = vkl_log_get_next_entry(&lf, &op);
            if (r) return r;
            uint8_t hdr[8];
            EXPECT_EQ(vkl_log_file_copy(&lf, hdr, 8), 0);
            out->push_back({vkl_log_file_addr(&lf), op, vkl_packet_header_address(hdr)});
            if (settled) settle();
            r = vkl_log_skip_entry(&lf, op);
            if (r) return r;
        }
    }

    // Data packets and checkpoint notes only (the channel adds closing
    // indexes and index pages).
    static std::vector<entry> written(const std::vector<entry>& all)
    {
        std::vector<entry> v;
        for (const entry& e : all)
            if (vkl_opcode_class(e.opcode) == 0x90 || e.opcode == VKL_OP_CHECKPOINT_NOTE) v.push_back(e);
        return v;
    }

    // Writes a run of packets; each packet is an entry of the expectation.
    void data(uint64_t lba, uint32_t n)
    {
        uint64_t at = s.append_data(lba, n, uint32_t(lba));
        for (uint32_t k = 0; k < n; k++)
            want.push_back({pellix_addr_make(pellix_addr_leb(at), pellix_addr_offset(at) + k * s.dev->packet_bytes),
                            0x90, lba + k});
    }
    void note()
    {
        vkl_checkpoint_note n{};
        n.hdr = vkl_packet_header_make(VKL_OP_CHECKPOINT_NOTE, VKL_SYSLBA_CHECKPOINT_NOTE_BASE);
        uint64_t at = s.append_record(&n, sizeof n, 0x480);
        want.push_back({at, VKL_OP_CHECKPOINT_NOTE, VKL_SYSLBA_CHECKPOINT_NOTE_BASE});
    }

    // Waits until no read of the ring is in flight, without reading the
    // pages it has not asked for yet.
    void settle()
    {
        for (auto& b : lf.buf) {
            for (;;) {
                kvkl_spin_lock(&b.lock);
                const bool ready = b.ready;
                kvkl_spin_unlock(&b.lock);
                if (ready) break;
                std::this_thread::yield();
            }
        }
    }

    log_sim s;
    vkl_log_file lf{};
    std::vector<entry> want;
};

TEST_F(LogFile, ForwardReadReturnsEveryEntryInLogOrderAcrossPagesAndEraseBlocks)
{
    ASSERT_EQ(s.advance(), 0);
    const uint16_t first = s.log.tail_eb;
    data(100, 3);
    note();  // a 40-byte record between packets
    data(200, 150);  // crosses page boundaries
    s.sync();  // the open page is padded: the next run starts a page
    data(400, 2);
    ASSERT_EQ(s.advance(), 0);
    const uint16_t second = s.log.tail_eb;
    ASSERT_NE(first, second);
    data(500, 7);
    note();
    s.sync();

    ASSERT_EQ(vkl_log_file_begin(&lf, ~0ull, VKL_LOG_FILE_FORWARD), 0);
    std::vector<entry> all;
    EXPECT_EQ(read_all(&all), -ENOENT);
    EXPECT_EQ(written(all), want);
    ASSERT_FALSE(all.empty());
    // The first entry follows the opener area directly; no opener and no
    // space entry is returned.
    EXPECT_EQ(all.front().addr, pellix_addr_make(first, s.log.geometry.opener_bytes));
    for (const entry& e : all)
        EXPECT_TRUE(e.opcode != VKL_OP_EB_OPENER && e.opcode != VKL_OP_SPACE_F3 && e.opcode != VKL_OP_SPACE_F7) << e;
    EXPECT_EQ(lf.error_count, 0u);

    // Begun in the middle of a packet stream: the rest from there on.
    ASSERT_EQ(vkl_log_file_begin(&lf, want[4].addr, VKL_LOG_FILE_FORWARD), 0);
    std::vector<entry> tail;
    EXPECT_EQ(read_all(&tail), -ENOENT);
    EXPECT_EQ(written(tail), std::vector<entry>(want.begin() + 4, want.end()));

    // A stop count of 0 ends the stream at the first EB change.
    ASSERT_EQ(vkl_log_file_begin_limited(&lf, ~0ull, VKL_LOG_FILE_FORWARD, 0), 0);
    std::vector<entry> one;
    EXPECT_EQ(read_all(&one), -ENOENT);
    for (const entry& e : one) EXPECT_EQ(pellix_addr_leb(e.addr), first) << e;
    EXPECT_EQ(written(one).size(), 3u + 1 + 150 + 2);

    // Backwards from offset 0 of the head EB: no predecessor.
    ASSERT_EQ(vkl_log_file_begin(&lf, pellix_addr_make(first, 0), VKL_LOG_FILE_BACKWARD), 0);
    uint8_t op;
    EXPECT_EQ(vkl_log_get_next_entry(&lf, &op), -ENOENT);
    // Past the end of the chain nothing is there either.
    EXPECT_EQ(vkl_log_file_begin(&lf, pellix_addr_make(0xFFFF, 0), VKL_LOG_FILE_FORWARD), -ENOENT);
    EXPECT_EQ(vkl_log_get_next_entry(&lf, &op), -ENOENT);
}

TEST_F(LogFile, SpaceBeforeAPacketBoundaryMovesToThatBoundary)
{
    ASSERT_EQ(s.advance(), 0);
    data(10, 2);
    ASSERT_EQ(vkl_log_file_begin(&lf, ~0ull, VKL_LOG_FILE_FORWARD), 0);
    uint8_t op;
    ASSERT_EQ(vkl_log_get_next_entry(&lf, &op), 0);
    // A header-sized space entry written over the first packet's position in
    // the reader's buffer stands for a space at the end of a packet's header
    // position: the reader goes on at the next packet, in the same page.
    vkl_log_file_buffer& b = lf.buf[lf.cur_buffer];
    std::memset(b.data + lf.cur_offset, VKL_OP_SPACE_F3, 8);
    ASSERT_EQ(vkl_log_get_next_entry(&lf, &op), 0);
    EXPECT_EQ(op, 0x90);
    EXPECT_EQ(vkl_log_file_addr(&lf), want[1].addr);
}

TEST_F(LogFile, AReadErrorIsStickyUntilTheReaderIsBegunAgain)
{
    ASSERT_EQ(s.advance(), 0);
    data(10, 300);  // several pages, both banks
    s.sync();
    ASSERT_EQ(vkl_log_file_begin(&lf, ~0ull, VKL_LOG_FILE_FORWARD), 0);
    uint8_t op;
    ASSERT_EQ(vkl_log_get_next_entry(&lf, &op), 0);
    // The next page reads garbage: two dead pads are beyond the parity.
    auto* nand = dynamic_cast<talvex::sim::nand::NandChannel*>(s.ac->sc->card->module(0, "nand"));
    ASSERT_NE(nand, nullptr);
    // Faults change only while no read is in flight.
    auto idle = [&] {
        for (unsigned i = 0; i < VKL_LOG_FILE_BUFFERS; i++) vkl_log_file_wait(&lf, i);
    };
    idle();
    const uint32_t bank = lf.buf[(lf.cur_buffer + 1) % 4].page % s.dev->banks;
    nand->faults().dead_pads = {{bank, 0}, {bank, 1}};
    // Buffers already read stay good; restart the read-ahead so that pages
    // of that bank are read with the fault.
    ASSERT_EQ(vkl_log_file_restart(&lf, lf.buf[lf.cur_buffer].eb, lf.buf[lf.cur_buffer].page), 0);
    int r = 0;
    for (int i = 0; i < 400 && r == 0; i++) {
        r = vkl_log_get_next_entry(&lf, &op);
        if (!r) r = vkl_log_skip_entry(&lf, op);
    }
    EXPECT_NE(r, 0);
    EXPECT_NE(r, -ENOENT);
    EXPECT_GT(lf.error_count, 0u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(vkl_log_get_next_entry(&lf, &op), -EIO);
    idle();
    nand->faults().dead_pads.clear();
    ASSERT_EQ(vkl_log_file_begin(&lf, ~0ull, VKL_LOG_FILE_FORWARD), 0);
    EXPECT_EQ(vkl_log_get_next_entry(&lf, &op), 0);
    EXPECT_EQ(op, 0x90);
}

// What lies between the last entry and erased flash: a space entry there
// (what a power cut's flush leaves) is kept as the last opcode, the zero
// fill of an ordinary flush is not a space entry of that kind. A fill a
// power cut broke off (zeros ending inside a packet, then the flush's
// space) ends the log as the space does.
TEST_F(LogFile, TheLastOpcodeBeforeErasedFlashIsKept)
{
    struct end_case {
        const char* name;
        uint8_t fill;  // written over the page after the last packet (0: left as flushed)
        uint32_t last_opcode;
        uint32_t zeros;  // bytes of zeros before the fill
    };
    const end_case table[] = {{"ZeroFill", 0, 0, 0},
                              {"SpaceFill", VKL_OP_SPACE_F3, VKL_OP_SPACE_F3, 0},
                              {"FillCutBySpace", VKL_OP_SPACE_F3, VKL_OP_SPACE_F3, 24}};
    for (const end_case& c : table) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(s.advance(), 0);
        want.clear();
        data(10, 2);
        s.sync();
        ASSERT_EQ(vkl_log_file_begin(&lf, pellix_addr_make(pellix_addr_leb(want[0].addr), 0), VKL_LOG_FILE_FORWARD), 0);
        uint8_t op;
        ASSERT_EQ(vkl_log_get_next_entry(&lf, &op), 0);
        ASSERT_EQ(vkl_log_skip_entry(&lf, op), 0);
        ASSERT_EQ(vkl_log_get_next_entry(&lf, &op), 0);
        ASSERT_EQ(vkl_log_file_addr(&lf), want[1].addr);
        vkl_log_file_buffer& b = lf.buf[lf.cur_buffer];
        const uint32_t after = lf.cur_offset + s.dev->packet_bytes;
        ASSERT_LT(after, b.size) << "the last packet ends inside its page";
        if (c.fill) std::memset(b.data + after, c.fill, b.size - after);
        ASSERT_LT(c.zeros, s.dev->packet_bytes);
        std::memset(b.data + after, 0, c.zeros);
        ASSERT_EQ(vkl_log_skip_entry(&lf, op), 0);
        EXPECT_EQ(vkl_log_get_next_entry(&lf, &op), -ENOENT);
        EXPECT_EQ(lf.last_opcode, c.last_opcode);
    }
}

}  // namespace

namespace {

// Walking the tail EB to the end of the log reads its first erased page and
// none after it: the read-ahead of the pages behind an erased one waits
// until the reader gets there, which it does not.
TEST_F(LogFile, TheWalkToTheEndOfTheLogReadsNoPageAfterTheFirstErasedOne)
{
    ASSERT_EQ(s.advance(), 0);
    const uint16_t eb = s.log.tail_eb;
    data(10, 600);  // several pages of the tail EB, the rest of it erased
    data(1000, 300);
    s.sync();
    const uint32_t pages = pellix_leb_usable_pages(s.dev, eb);
    ASSERT_EQ(vkl_log_file_begin(&lf, pellix_addr_make(eb, 0), VKL_LOG_FILE_FORWARD), 0);
    std::vector<entry> all;
    EXPECT_EQ(read_all(&all, true), -ENOENT);
    EXPECT_EQ(written(all), want);
    // The ring ends holding the first erased page, read, and the pages the
    // read-ahead gave out behind it, held back unread.
    uint32_t erased = pages;
    for (const vkl_log_file_buffer& b : lf.buf)
        if (b.eb == eb && b.result == 0 && std::all_of(b.data, b.data + b.size, [](uint8_t x) { return x == 0xFF; }))
            erased = std::min<uint32_t>(erased, b.page);
    ASSERT_LT(erased + VKL_LOG_FILE_BUFFERS, pages) << "the test needs erased pages beyond the ring's reach";
    ASSERT_GE(erased, VKL_LOG_FILE_BUFFERS) << "the data reaches beyond the ring's first reads";
    uint32_t behind = 0;
    for (const vkl_log_file_buffer& b : lf.buf) {
        if (b.eb != eb || b.page <= erased) continue;
        behind++;
        EXPECT_EQ(b.result, 1) << "page " << b.page << " after the erased page " << erased << " was read";
    }
    EXPECT_GT(behind, 0u) << "the read-ahead gave out no page behind the erased one";
    EXPECT_EQ(lf.error_count, 0u);
}

// A page that only looks erased where the read-ahead looks (its first
// bytes) holds entries after all: the page behind it, left unread, is read
// when the reader gets there, and every entry comes back.
TEST_F(LogFile, APageLeftUnreadBehindOneThatLookedErasedIsReadWhenReached)
{
    ASSERT_EQ(s.advance(), 0);
    const uint16_t eb = s.log.tail_eb;
    data(10, 600);  // pages 0-8
    data(1000, 300);
    s.sync();
    ASSERT_EQ(vkl_log_file_begin(&lf, pellix_addr_make(eb, 0), VKL_LOG_FILE_FORWARD), 0);
    // While the reader is in page 0, page 3 (the newest of the ring) looks
    // erased to the read-ahead of page 4; the bytes come back before the
    // reader reaches page 3.
    auto ring = [&](unsigned k) -> vkl_log_file_buffer& { return lf.buf[(lf.cur_buffer + k) % VKL_LOG_FILE_BUFFERS]; };
    std::vector<uint8_t> saved;
    vkl_log_file_buffer* patched = nullptr;
    bool deferred = false, read_ahead_again = false;
    auto step = [&] {
        const uint16_t page = ring(0).page;
        vkl_log_file_buffer& newest = ring(VKL_LOG_FILE_BUFFERS - 1);
        if (page == 0 && !patched && newest.page == 3 && newest.result == 0) {
            patched = &newest;
            saved.assign(newest.data, newest.data + s.dev->ecc_chunk_size);
            std::memset(newest.data, 0xFF, saved.size());
        } else if (patched && page == 1 && !saved.empty()) {
            // The ring has moved on: page 4 was given a buffer, not read.
            deferred = newest.page == 4 && newest.result != 0;
            std::memcpy(patched->data, saved.data(), saved.size());
            saved.clear();
        } else if (page == 4 && !read_ahead_again) {
            // Page 4 read when reached: the pages held back after it are
            // read ahead again.
            read_ahead_again = true;
            for (unsigned k = 1; k < VKL_LOG_FILE_BUFFERS; k++) {
                EXPECT_EQ(ring(k).page, 4 + k);
                EXPECT_EQ(ring(k).result, 0) << "page " << ring(k).page;
            }
        }
    };
    std::vector<entry> all;
    EXPECT_EQ(read_all(&all, true, step), -ENOENT);
    EXPECT_TRUE(deferred) << "page 4's read-ahead was not held back";
    EXPECT_TRUE(read_ahead_again);
    EXPECT_EQ(written(all), want);
    EXPECT_EQ(lf.error_count, 0u);
}

}  // namespace
