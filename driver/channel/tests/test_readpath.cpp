// Read issue at the command-ring level: which chunks are read, what the
// depacketizer discards, delivers or checks, what the read DMA takes, and the
// leftover carried to the next read; reads refused before anything is written.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "driver/channel/dma_desc.h"
#include "driver/channel/readpath.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/platform/services/kvkl_mem.h"

namespace {

// The ring as a short script: "X n" depacketizer commands (D discard, V deliver,
// H header check, Z zeros; neighbours of one kind summed), "R b" a bank read
// command on bank b, "M n" read DMA of n bytes (summed).
std::string script(test_chan* tc)
{
    std::vector<std::pair<char, uint64_t>> ops;
    // Only neighbouring operations merge, so "V512 D512 V512" stays three steps and the order in
    // the ring remains visible.
    auto add = [&](char k, uint64_t n, bool sum) {
        if (sum && !ops.empty() && ops.back().first == k)
            ops.back().second += n;
        else
            ops.push_back({k, n});
    };
    nand_dev* dev = tc->dev;
    // Taking the ring consumes it: a later call sees just the words written since this one, which
    // is why tests can expect an empty script after a refused or idle request.
    for (const ring_word& w : chan_take_ring(tc)) {
        if (w.reg == PELLIX_REG_DEPKT_LEN) {
            // The length word packs the mode in bits 0 to 2, a repeat count in bits 3 to 17 and a
            // size in 8-byte words from bit 18. A count of 2 with 64 words gives 2 * 64 * 8 = 1024
            // bytes.
            uint32_t mode = w.value & 7, count = (w.value >> 3) & 0x7fff, words = (w.value >> 18) & 0x3ff;
            static const char kinds[] = {'V', 'Z', 'H', 'D'};
            add(kinds[mode & 3], uint64_t(count) * words * 8, true);
        } else if (w.reg == PELLIX_REG_BANK_CMD) {
            // Bank reads are not summed, because n is a bank number here and adding two of them
            // would mean nothing.
            add('R', w.value >> 28, false);
        } else if (w.reg == dev->regs.rengine_base + PELLIX_DMA_REG_LENGTH) {
            // Bit 31 is masked off since it is not part of the length. Summing hides how a
            // transfer is split into adjacent descriptors.
            add('M', w.value & 0x7fffffffu, true);
        }
    }
    std::ostringstream o;
    for (auto [k, n] : ops) o << (o.tellp() ? " " : "") << k << n;
    return o.str();
}

class ReadIssue : public ::testing::Test {
protected:
    void SetUp() override
    {
        tc = chan_create(geom_cfg{});  // 2 banks, 8 data pads, chunk 512 (576 raw), 7 chunks a page
        dev = tc->dev;
        storage.resize(4);
    }
    void TearDown() override
    {
        for (pellix_request* r : reqs) delete r;
        chan_destroy(tc);
    }
    // Builds a one-element raw read unless told otherwise. Leaving buf at ~0u sizes the buffer to
    // the read, or to 8 bytes when len is 0; tests pass buf when the two must differ.
    pellix_request* read(uint32_t leb, uint32_t off, uint32_t len, uint32_t fmt = PELLIX_FMT_RAW, uint32_t buf = ~0u)
    {
        auto* r = new pellix_request{};
        reqs.push_back(r);
        r->channel = dev;
        // A request that is its own group counts as a head; the group test repoints this for a
        // member.
        r->group = r;
        kvkl_list_init(&r->chain);
        r->type = PELLIX_REQ_READ;
        r->addr = (uint64_t(leb) << 32) | off;
        r->length = len;
        r->data_format = fmt;
        // Both containers are deques because r->sgl and the list's element pointer must survive
        // later calls that append more.
        lists.emplace_back();
        kvkl_sgl& l = lists.back();
        elems.emplace_back(1);
        kvkl_sgl_init(&l, elems.back().data(), 1);
        uint32_t size = buf == ~0u ? (len ? len : 8) : buf;
        // Made-up bus addresses 1 MiB apart, starting at 0x100000, so they are nonzero and
        // aligned. No memory stands behind them, as just the ring is examined.
        elems.back()[0] = kvkl_sgl_elem{size, 0x100000ull * lists.size()};
        l.num_elems = 1;
        l.size = size;
        r->sgl = &l;
        return r;
    }
    void issue(pellix_request* r) { pellix_issue_read(dev, r); }

    test_chan* tc = nullptr;
    nand_dev* dev = nullptr;
    std::vector<pellix_request*> reqs;
    std::deque<kvkl_sgl> lists;  // stable addresses
    std::deque<std::vector<kvkl_sgl_elem>> elems;
    std::vector<uint8_t> storage;
};

struct read_case {
    const char* name;
    uint32_t leftover_before;
    uint32_t off, len;
    const char* ring;
    uint32_t leftover_after;
};

// Each case gives the leftover before the read, the ring it must produce and the leftover after.
// Even pages lie on bank 0, odd pages on bank 1.
TEST_F(ReadIssue, StartsAndEndsAtEveryKindOfOffset)
{
    const uint32_t page = 3584;  // payload of a bank page
    // For one word at offset 104, the bytes before it are discarded (D104), 8 are delivered, and
    // 512 - 104 - 8 = 400 remain of the chunk. Across banks, 504 bytes of page 0's last chunk are
    // discarded, 8 come from each page, and 504 remain of page 1's first chunk.
    const read_case cases[] = {
        {"chunk-aligned start and end", 0, 1024, 1024, "R0 V1024 M1024", 0},
        {"one word mid-chunk", 0, 104, 8, "D104 R0 V8 M8", 400},
        {"leftover of the last read first", 400, 512, 512, "D400 R0 V512 M512", 0},
        {"mid-chunk start, chunk end", 0, 520, 504, "D8 R0 V504 M504", 0},
        {"chunk start, mid-chunk end", 0, 0, 600, "R0 V600 M600", 424},
        {"across banks (page 0 to page 1)", 0, page - 8, 16, "D504 R0 R1 V16 M16", 504},
        {"across pages of one bank (page 1 to page 2)", 0, 2 * page - 512, 1024, "R1 R0 V1024 M1024", 0},
        {"whole page", 0, page, page, "R1 V3584 M3584", 0},
        {"last chunk of the LEB", 0, 8 * page - 512, 512, "R1 V512 M512", 0},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        dev->depkt_leftover = c.leftover_before;
        pellix_request* r = read(4, c.off, c.len);
        issue(r);
        EXPECT_EQ(script(tc), c.ring);
        EXPECT_EQ(dev->depkt_leftover, c.leftover_after);
        EXPECT_EQ(r->status, 0);
    }
}

// The read is one 8-byte word, the unit the stream is counted in. What remains of its chunk stays
// in the stream until another read or an explicit drain discards it.
TEST_F(ReadIssue, OneByteReadLeavesTheChunkTailForTheNextRead)
{
    pellix_request* a = read(4, 8, 8);
    issue(a);
    EXPECT_EQ(script(tc), "D8 R0 V8 M8");
    EXPECT_EQ(dev->depkt_leftover, 512u - 8 - 8);
    pellix_depkt_discard_tail(dev);
    EXPECT_EQ(script(tc), "D496") << "the drain discards what no read will take";
    EXPECT_EQ(dev->depkt_leftover, 0u);
}

TEST_F(ReadIssue, GroupHeadTransfersItsMembersAndMembersNothing)
{
    pellix_request* head = read(4, 0, 512, PELLIX_FMT_RAW, 1536);
    pellix_request* m = read(4, 512, 1024);
    // The member must be chained before the head is issued, because the head sums the chain: 512 +
    // 1024 = 1536 bytes into its own buffer.
    kvkl_list_insert_tail(&head->chain, &m->chain);
    m->group = head;
    issue(head);
    EXPECT_EQ(script(tc), "R0 V1536 M1536");
    issue(m);
    EXPECT_EQ(script(tc), "");
    EXPECT_EQ(m->status, 0);
}

TEST_F(ReadIssue, CheckReadDeliversOnlyTheLastWord)
{
    pellix_request* r = read(4, 0, 104, PELLIX_FMT_CHECK_READ, 8);
    // The whole 104 bytes pass through the stream, but 96 are discarded after the bank read, so an
    // 8-byte buffer is enough.
    issue(r);
    EXPECT_EQ(script(tc), "R0 D96 V8 M8");
    EXPECT_EQ(dev->depkt_leftover, 512u - 104);
}

TEST_F(ReadIssue, ZeroReadTouchesNoFlash)
{
    pellix_request* r = read(4, 100, 4096, PELLIX_FMT_ZEROS);
    issue(r);
    EXPECT_EQ(script(tc), "Z4096 M4096");
    EXPECT_EQ(dev->depkt_leftover, 0u);
}

TEST_F(ReadIssue, PacketsAreHeaderCheckedAndResumeAfterARetry)
{
    // 512-byte packets (8 header + 504) from the LEB start.
    pellix_log_layout lay{0, 0, 504, 512};
    pellix_request* r = read(4, 0, 2 * 504, PELLIX_FMT_PACKETS);
    r->log_layout = lay;
    r->packet_addr = 0x1000;
    issue(r);
    // Two 512-byte packets are checked, yet the DMA takes 2 * 504 = 1008 bytes because the headers
    // are stripped.
    EXPECT_EQ(script(tc), "R0 H1024 M1008");

    // Resuming after chunk 1: packet 1 from its header, 504 bytes already delivered.
    r = read(4, 0, 2 * 504, PELLIX_FMT_PACKETS);
    r->log_layout = lay;
    r->packet_addr = 0x1000;
    r->chunks_delivered = 1;
    // The ring is copied from the mark without taking it, so that script() below still sees the
    // same words.
    auto words_before = tc->mark;
    issue(r);
    std::vector<ring_word> w;
    for (uint32_t i = words_before; i != dev->hwcmd_index; i++)
        w.push_back({tc->ring[i].reg - dev->regs.page_base, tc->ring[i].value});
    bool lba_1001 = false;
    for (const ring_word& x : w) lba_1001 |= x.reg == PELLIX_REG_DEPKT_HDR_LO && x.value == 0x1001;
    EXPECT_TRUE(lba_1001) << "the expected header continues at packet 1";
    EXPECT_EQ(script(tc), "R0 H512 M504");

    // 520-byte packets: chunk 0 ended 8 bytes short of packet 1, which are delivered raw.
    pellix_log_layout lay2{0, 0, 512, 520};
    r = read(4, 0, 2 * 512, PELLIX_FMT_PACKETS);
    r->log_layout = lay2;
    r->chunks_delivered = 1;
    dev->depkt_leftover = 0;
    issue(r);
    EXPECT_EQ(script(tc), "V8 R0 H520 M520");
    // The two packets span 1040 bytes, of which chunk 0 supplied 512. The other 528 come from two
    // chunks, leaving 1024 - 528 = 496.
    EXPECT_EQ(dev->depkt_leftover, 1024u - (1040 - 512));
}

TEST_F(ReadIssue, ReadPastTheLebEndIsRefusedWithNothingWritten)
{
    const uint32_t leb_payload = 8 * 3584;
    // A nonzero leftover shows that the range is checked before the old tail is discarded;
    // otherwise the ring would hold D100.
    dev->depkt_leftover = 100;
    pellix_request* r = read(4, leb_payload - 512, 1024);
    issue(r);
    EXPECT_EQ(r->status, -22);
    EXPECT_TRUE(r->flags & PELLIX_RF_FAILED);
    EXPECT_EQ(script(tc), "");
    EXPECT_EQ(dev->depkt_leftover, 100u) << "the stream is as it was";

    // The position is a raw offset, hence 576 per chunk. Only 512 payload bytes remain there, so
    // asking for 1024 must fail in this lower layer too.
    r->first_page = {4, 7, 6 * 576};  // the last chunk of the LEB
    EXPECT_EQ(pellix_read_pages(dev, r, 1024), -22);
    EXPECT_EQ(script(tc), "");
}

TEST_F(ReadIssue, BufferThatCannotTakeTheDataIsRefusedWithNothingWritten)
{
    struct {
        const char* name;
        uint32_t len, buf;
        uint64_t bus;
    } cases[] = {
        {"buffer shorter than the read", 1024, 512, 0x100000},
        {"buffer at address 0", 512, 512, 0},
        {"unaligned buffer", 512, 512, 0x100004},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pellix_request* r = read(4, 0, c.len, PELLIX_FMT_RAW, c.buf);
        // Replaces the valid address that read() gave the newest request; 0x100004 is 4 bytes off
        // an 8-byte boundary.
        elems.back()[0].paddr = c.bus;
        issue(r);
        EXPECT_EQ(r->status, -22);
        EXPECT_EQ(script(tc), "");
        EXPECT_EQ(dev->depkt_leftover, 0u);
    }
}

struct masked_case {
    const char* name;
    uint32_t page;
    pellix_log_layout lay;
    std::vector<uint32_t> wanted;  // unit numbers
    const char* ring;
    uint32_t leftover;
};

TEST_F(ReadIssue, MaskedPageReadsReadOnlyTheChunksOfWantedUnits)
{
    // Units are numbered from the page start, and unit 0 may be the rest of one begun on the page
    // before. With 520-byte units, page 1 begins 464 bytes into one, so unit 0 has 56 bytes and
    // unit 2 starts at 576. Reading from chunk 1 gives D64, and the end at 1096 leaves 1536 - 1096
    // = 440.
    const masked_case cases[] = {
        {"aligned units 2 and 3", 1, {0, 0, 504, 512}, {2, 3}, "V1024 R1 M1024", 0},
        {"first units unwanted, mid-chunk unit", 1, {0, 0, 512, 520}, {2}, "D64 V520 R1 M520", 440},
        {"page 0 skips the LEB header", 0, {1000, 0, 512, 520}, {0}, "D488 V520 R0 M520", 16},
        {"two runs with a gap", 2, {0, 0, 504, 512}, {0, 2}, "V512 D512 V512 R0 M1024", 0},
        {"last unit wanted reads to the page end", 1, {0, 0, 504, 512}, {6}, "V512 R1 M512", 0},
    };
    for (const masked_case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t mask[128] = {};
        // Bit u % 8 of byte u / 8 selects unit u, so unit 6 sets 0x40 in byte 0.
        for (uint32_t u : c.wanted) mask[u / 8] |= uint8_t(1u << (u % 8));
        pellix_request* r = read(4, c.page * 3584, 0, PELLIX_FMT_RAW, 4096);
        r->type = PELLIX_REQ_MASKED_READ;
        r->log_layout = c.lay;
        // For a masked read this field carries the mask's address, so the array must outlive the
        // handler call. The length is 0 because the mask decides what is transferred.
        r->packet_span = reinterpret_cast<uintptr_t>(mask);
        // Without this reset, the 440 bytes left by the second case would put a discard at the
        // front of the third.
        dev->depkt_leftover = 0;
        pellix_issue_masked_read(dev, r);
        EXPECT_EQ(script(tc), c.ring);
        EXPECT_EQ(dev->depkt_leftover, c.leftover);
        EXPECT_EQ(r->status, 0);
    }
}

TEST_F(ReadIssue, SyncReadRefusesUnalignedRequestsBeforeTakingOne)
{
    uint8_t buf[64];
    // Offset and length must both be multiples of 8: here the offset 3 is wrong, and in the next
    // call the length 60.
    EXPECT_EQ(varkel_sync_read(dev, pellix_addr_make(4, 3), buf, 64, 0), -22);
    EXPECT_EQ(varkel_sync_read(dev, pellix_addr_make(4, 8), buf, 60, 0), -22);
    EXPECT_EQ(script(tc), "");
}

}  // namespace
