// DMA descriptors from scatter/gather lists, the completion bit, the list
// check that refuses a transfer before anything is issued, the packetizer
// buffer tables and the PCI counter snapshot.
#include <gtest/gtest.h>

#include <vector>

#include "driver/channel/dma_desc.h"
#include "driver/channel/readpath.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/platform/services/kvkl_mem.h"

namespace {

// Input piece of a scatter/gather list: a bus address and a byte count, in the order the case
// tables are written.
struct piece {
    uint64_t bus;
    uint32_t len;
};

// One decoded descriptor. `last` is the completion bit, kept apart from the length so both can be
// compared. The defaulted equality is what lets whole vectors be matched against a table row.
struct desc {
    uint64_t bus;
    uint32_t len;
    bool last;
    bool operator==(const desc&) const = default;
};

// Lets gtest print a mismatch readably; the stream goes back to decimal after the address so the
// length isn't shown in hex.
std::ostream& operator<<(std::ostream& o, const desc& d)
{
    return o << "{0x" << std::hex << d.bus << std::dec << ", " << d.len << (d.last ? ", last}" : "}");
}

// Owns the element array that `sgl` points into. A copy would still point at the source's storage,
// and resizing `storage` later could leave `sgl` dangling, so build it once and pass it by
// address.
struct list {
    std::vector<kvkl_sgl_elem> storage;
    kvkl_sgl sgl{};
    explicit list(const std::vector<piece>& pieces)
    {
        // The extra element keeps the array non-empty even for a list without pieces.
        storage.resize(pieces.size() + 1);
        kvkl_sgl_init(&sgl, storage.data(), uint32_t(storage.size()));
        for (const piece& p : pieces) {
            // The element takes the length first and the address second, the reverse of `piece`.
            storage[sgl.num_elems++] = kvkl_sgl_elem{p.len, p.bus};
            sgl.size += p.len;
        }
    }
};

// Descriptors of one engine, decoded from the captured ring words.
std::vector<desc> descriptors(test_chan* tc, uint32_t base)
{
    std::vector<desc> out;
    // This takes the whole captured ring, so words for the other engine are dropped too. Tests
    // that queue repeatedly rely on each call seeing only the words written since the previous
    // one.
    auto words = chan_take_ring(tc);
    // A descriptor is three consecutive register writes: length, low address, high address. Adding
    // 2 to `i`, rather than subtracting from the size, keeps the bound right for an empty ring,
    // where an unsigned subtraction would wrap.
    for (size_t i = 0; i + 2 < words.size(); i++) {
        if (words[i].reg != base + PELLIX_DMA_REG_LENGTH) continue;
        EXPECT_EQ(words[i + 1].reg, base + PELLIX_DMA_REG_ADDR_LO);
        EXPECT_EQ(words[i + 2].reg, base + PELLIX_DMA_REG_ADDR_HI);
        uint32_t len = words[i].value;
        // The top bit of the length word is the completion bit and the lower 31 bits are the byte
        // count: 0x80002000 decodes to 8192 bytes with `last` set.
        out.push_back(
            {uint64_t(words[i + 2].value) << 32 | words[i + 1].value, len & 0x7fffffffu, (len & PELLIX_DMA_LAST) != 0});
        // Together with the loop's own increment this steps over all three words.
        i += 2;
    }
    return out;
}

// Gives each test a fresh channel and one zeroed request, so serials and statistics start anew and
// can be checked as absolute numbers.
class DmaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tc = chan_create(geom_cfg{});
        dev = tc->dev;
        req = new pellix_request{};
        req->channel = dev;
        // The request is its own group, so the `unissued` count a test sets on it stands for the
        // whole batch.
        req->group = req;
    }
    void TearDown() override
    {
        delete req;
        chan_destroy(tc);
    }
    test_chan* tc = nullptr;
    nand_dev* dev = nullptr;
    pellix_request* req = nullptr;
};

struct queue_case {
    const char* name;
    std::vector<piece> pieces;
    uint32_t skip, bytes;
    std::vector<desc> want;
};

constexpr uint64_t G4 = 1ull << 32;

TEST_F(DmaTest, ListsBecomeMergedDescriptorsThatNeverCrossFourGiB)
{
    // Two pieces merge when one ends where the next begins, except at a multiple of 4 GiB, where
    // even a single piece is split: 8192 bytes from G4 - 2048 become 2048 and 6144. A skip may end
    // inside a piece: 4608 uses up the first 4096 bytes and 512 of the second, so the transfer
    // starts at 0x30200.
    const queue_case cases[] = {
        {"two contiguous pages", {{0x10000, 4096}, {0x11000, 4096}}, 0, 8192, {{0x10000, 8192, true}}},
        {"fragmented pages",
         {{0x10000, 4096}, {0x30000, 4096}, {0x20000, 4096}},
         0,
         12288,
         {{0x10000, 4096, false}, {0x30000, 4096, false}, {0x20000, 4096, true}}},
        {"runs of two",
         {{0x10000, 4096}, {0x11000, 512}, {0x40000, 1024}, {0x40400, 3072}},
         0,
         8704,
         {{0x10000, 4608, false}, {0x40000, 4096, true}}},
        {"contiguous across 4 GiB",
         {{G4 - 4096, 4096}, {G4, 4096}},
         0,
         8192,
         {{G4 - 4096, 4096, false}, {G4, 4096, true}}},
        {"one piece across 4 GiB", {{G4 - 2048, 8192}}, 0, 8192, {{G4 - 2048, 2048, false}, {G4, 6144, true}}},
        {"high addresses merge",
         {{3 * G4 + 0x1000, 4096}, {3 * G4 + 0x2000, 4096}},
         0,
         8192,
         {{3 * G4 + 0x1000, 8192, true}}},
        {"skip into the second piece",
         {{0x10000, 4096}, {0x30000, 4096}, {0x31000, 4096}},
         4096 + 512,
         2048,
         {{0x30200, 2048, true}}},
        {"shortened to the bytes wanted", {{0x10000, 4096}, {0x11000, 4096}}, 0, 4104, {{0x10000, 4104, true}}},
        {"skip a whole piece, run to 4 GiB",
         {{0x10000, 4096}, {G4 - 8192, 8192}, {G4, 4096}},
         4096,
         12288,
         {{G4 - 8192, 8192, false}, {G4, 4096, true}}},
    };
    for (const queue_case& c : cases) {
        SCOPED_TRACE(c.name);
        list l(c.pieces);
        // The channel is shared by all rows and its serial keeps counting, so each row measures
        // the advance from here, one per descriptor.
        uint32_t serial = dev->dma_read_serial;
        pellix_dma_cursor cur;
        pellix_dma_cursor_init(&cur, req, &l.sgl, PELLIX_DMA_READ, c.skip);
        pellix_dma_queue(&cur, c.bytes);
        EXPECT_EQ(descriptors(tc, dev->regs.rengine_base), c.want);
        EXPECT_EQ(cur.handed, c.bytes);
        EXPECT_EQ(dev->dma_read_serial, serial + c.want.size());
        EXPECT_EQ(req->dma_reads_end, dev->dma_read_serial) << "the request notes its last descriptor";
    }
}

TEST_F(DmaTest, CompletionBitFollowsTheBatchAndTheRunWithoutOne)
{
    list l({{0x10000, 4096}});
    // Queues one 4096-byte piece, which must give exactly one descriptor, and returns its
    // completion bit. The emptiness test guards the index, because a failed EXPECT does not stop
    // the lambda.
    auto one = [&](uint32_t dir) {
        pellix_dma_cursor cur;
        pellix_dma_cursor_init(&cur, req, &l.sgl, dir, 0);
        pellix_dma_queue(&cur, 4096);
        auto d = descriptors(tc, dir == PELLIX_DMA_READ ? dev->regs.rengine_base : dev->regs.wengine_base);
        EXPECT_EQ(d.size(), 1u);
        return !d.empty() && d[0].last;
    };
    // Old scheduler, batch still pending: every fifth read descriptor asks.
    dev->use_new_io_sched = 0;
    req->unissued = 1;
    std::vector<bool> got;
    for (int i = 0; i < 10; i++) got.push_back(one(PELLIX_DMA_READ));
    EXPECT_EQ(got, (std::vector<bool>{false, false, false, false, true, false, false, false, false, true}));
    // Nothing pending in the batch: the request's last descriptor asks.
    req->unissued = 0;
    EXPECT_TRUE(one(PELLIX_DMA_READ));
    // The run counter goes back to zero once a descriptor has asked for completion.
    EXPECT_EQ(dev->dma_stats[PELLIX_DMA_READ].without_completion, 0u);
    // New scheduler: always; writes never (no write completion record exists).
    dev->use_new_io_sched = 1;
    req->unissued = 1;
    EXPECT_TRUE(one(PELLIX_DMA_READ));
    EXPECT_FALSE(one(PELLIX_DMA_WRITE));
    // Ten paced reads, one with nothing pending and one under the new scheduler make twelve; the
    // write is counted separately.
    EXPECT_EQ(dev->dma_stats[PELLIX_DMA_READ].descriptors, 12u);
    EXPECT_EQ(dev->dma_stats[PELLIX_DMA_WRITE].descriptors, 1u);
}

struct check_case {
    const char* name;
    std::vector<piece> pieces;
    uint32_t skip, bytes;
    int want;
};

TEST_F(DmaTest, BadListsAreRefusedBeforeAnythingIsIssued)
{
    // Addresses and lengths must be multiples of 8, piece by piece: 4092 + 4 adds up to an aligned
    // 4096 and is still refused. Only the part the transfer touches counts, so ending after 1000
    // bytes passes, 1001 does not, and a misaligned piece that the skip of 4092 passes over
    // entirely does no harm.
    const check_case cases[] = {
        {"sound list", {{0x10000, 4096}, {0x20000, 4096}}, 0, 8192, 0},
        {"address 0", {{0x10000, 4096}, {0, 4096}}, 0, 8192, -22},
        {"empty piece", {{0x10000, 4096}, {0x20000, 0}, {0x30000, 4096}}, 0, 8192, -22},
        {"unaligned address", {{0x10004, 4096}}, 0, 4096, -22},
        {"unaligned length", {{0x10000, 4092}, {0x20000, 4}}, 0, 4096, -22},
        {"list shorter than the transfer", {{0x10000, 4096}}, 0, 4104, -22},
        {"skip beyond the list", {{0x10000, 4096}}, 4096, 8, -22},
        {"transfer ends mid-piece at a word", {{0x10000, 4096}}, 0, 1000, 0},
        {"transfer ends mid-piece off a word", {{0x10000, 4096}}, 0, 1001, -22},
        {"unaligned piece outside the transfer", {{0x10004, 4092}, {0x20000, 4096}}, 4092, 4096, 0},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        list l(c.pieces);
        EXPECT_EQ(pellix_dma_check(dev, &l.sgl, c.skip, c.bytes), c.want);
    }
    // The check only judges the list; neither accepted nor refused rows may write to the ring.
    EXPECT_TRUE(chan_take_ring(tc).empty());
}

TEST_F(DmaTest, ValidationCheckCoversDataRequestsOnly)
{
    list bad({{0x10004, 4096}});
    req->sgl = &bad.sgl;
    const std::pair<int32_t, int> types[] = {
        {PELLIX_REQ_READ, -22},        {PELLIX_REQ_APPEND, -22}, {PELLIX_REQ_PAGE_PROGRAM, -22},
        {PELLIX_REQ_MASKED_READ, -22}, {PELLIX_REQ_ERASE, 0},    {PELLIX_REQ_BARRIER, 0},
    };
    for (auto [type, want] : types) {
        req->type = type;
        req->data_format = PELLIX_FMT_RAW;
        EXPECT_EQ(pellix_dma_request_check(req), want) << pellix_request_type_name(type);
    }
    // The same bad list is still attached, so the result of 0 comes from the data format alone.
    req->type = PELLIX_REQ_APPEND;
    req->data_format = PELLIX_FMT_ZEROS;
    EXPECT_EQ(pellix_dma_request_check(req), 0) << "zeros move no data";
}

TEST_F(DmaTest, BufferTablesHandOutSlotsAndQueueTheirPages)
{
    pellix_ioc_table t;
    ASSERT_EQ(pellix_ioc_dma_init(dev, &t, 3, 18200, "footer"), 0);
    // Slots are handed out lowest first, and -1 reports that all three are taken.
    EXPECT_EQ(pellix_ioc_take(&t), 0);
    EXPECT_EQ(pellix_ioc_take(&t), 1);
    EXPECT_EQ(pellix_ioc_take(&t), 2);
    EXPECT_EQ(pellix_ioc_take(&t), -1);

    pellix_ioc_dma_map(req, &t, 1, 18200);
    EXPECT_EQ(t.bits[1], uint32_t(PELLIX_IOC_IN_USE | PELLIX_IOC_MAPPED));
    auto d = descriptors(tc, dev->regs.wengine_base);
    uint64_t bus = kvkl_virt_to_phys(t.buffer[1]);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.front().bus, bus);
    // How many descriptors the buffer needs depends on how its pages lie in memory, so the test
    // checks the total length and compares the request's resource count with whatever number came
    // out.
    uint32_t sum = 0;
    for (const desc& x : d) {
        sum += x.len;
        EXPECT_FALSE(x.last);
    }
    EXPECT_EQ(sum, 18200u);
    EXPECT_EQ(req->resources_issued[PELLIX_RES_DMA_WRITE], d.size());
    pellix_ioc_dma_free(&t);
}

TEST_F(DmaTest, ChannelTablesHaveTheirSizesAndReleaseOnce)
{
    dev->eb_header_bytes = 40960;  // a published opener larger than the chunk size gives wins
    dev->page_size = 65536;
    ASSERT_EQ(pellix_ioc_tables_create(dev), 0);
    pellix_ioc_table* op = pellix_ioc_table_get(dev, 0);
    pellix_ioc_table* ft = pellix_ioc_table_get(dev, 1);
    pellix_ioc_table* ix = pellix_ioc_table_get(dev, 2);
    ASSERT_TRUE(op && ft && ix);
    EXPECT_EQ(op->slots, 8u);
    EXPECT_EQ(op->buffer_size, 40960u);
    EXPECT_EQ(ft->slots, 10u);
    EXPECT_EQ(ft->buffer_size, 18200u);
    EXPECT_EQ(ix->slots, 32u);
    // 15 percent of the page size in integer arithmetic, plus 8191, rounded down to a multiple of
    // 8: 9830 + 8191 = 18021, which gives 18016.
    EXPECT_EQ(ix->buffer_size, 8u * ((15u * 65536 / 100 + 8191) / 8));
    EXPECT_EQ(pellix_ioc_table_get(dev, 3), nullptr);

    int32_t s = pellix_ioc_take(ix);
    EXPECT_TRUE(pellix_ioc_slot_release(dev, 2, s));
    EXPECT_FALSE(pellix_ioc_slot_release(dev, 2, s)) << "a slot is given back once";
    // Index 99 lies outside the 32 slots and must be refused, not looked up.
    EXPECT_FALSE(pellix_ioc_slot_release(dev, 2, 99));
    // The tables take their sizes at creation, so they are destroyed here before being created
    // again with other settings.
    pellix_ioc_tables_destroy(dev);
    EXPECT_EQ(pellix_ioc_table_get(dev, 0), nullptr);

    // At channel start no log has published its opener size yet: the buffers
    // hold the opener area of the channel's chunk size all the same.
    dev->eb_header_bytes = 0;
    dev->ecc_chunk_size = 1024;
    ASSERT_EQ(pellix_ioc_tables_create(dev), 0);
    EXPECT_EQ(pellix_ioc_table_get(dev, 0)->buffer_size, 1024u * 18);  // 17 chunks of opener + 1
    pellix_ioc_tables_destroy(dev);
}

TEST_F(DmaTest, PageProgramDataGoesToTheWriteEngineForItsOwnLength)
{
    list l({{0x10000, 4096}, {0x11000, 4096}, {0x50000, 4096}});
    req->type = PELLIX_REQ_PAGE_PROGRAM;
    req->sgl = &l.sgl;
    // The list holds 12288 bytes but the request asks for 8192, so the piece at 0x50000 must not
    // be queued. The first two are contiguous and merge into one descriptor.
    req->length = 8192;
    pellix_dma_write_descriptors(dev, req);
    EXPECT_EQ(descriptors(tc, dev->regs.wengine_base), (std::vector<desc>{{0x10000, 8192, false}}));
    EXPECT_EQ(req->dma_writes_end, dev->dma_write_serial);
    EXPECT_EQ(dev->dma_read_serial, 0u);
}

uint32_t counter_reg(void*, uint64_t off) { return uint32_t(off) * 3 + 1; }

TEST_F(DmaTest, PciSnapshotReadsTheThirteenCountersInOrder)
{
    dev->regs.read32 = counter_reg;
    pellix_pci_sample s{};
    pellix_pci_counters_snapshot(dev, &s);
    for (uint32_t i = 0; i < PELLIX_PCI_COUNTERS; i++)
        EXPECT_EQ(s.counters[i], (dev->regs.page_base + 5136 + 4 * i) * 3 + 1) << i;
}

}  // namespace
