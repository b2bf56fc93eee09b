// The append path on a running channel of the simulated card: appends of
// every data format through the issue handlers, flushed and read back through
// the read path with their packet headers; the packetize commands of LBA wraps
// and atomic writes; requests that fit exactly, split or move whole to the
// next erase block; transitions without buffers; closing-index entries; and
// an erase block closed by the handlers whose footer and index chunks the
// log's own reader accepts and which describe exactly the packets written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/channel/append.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/dma_desc.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/validate.h"
#include "driver/channel/worker.h"
#include "driver/channel/readpath.h"
#include "driver/tests/rig/append_chan.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_records.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/nand/channel.h"
#include "sim/nand/faults.h"

namespace {

constexpr uint32_t LEB_A = 2, LEB_B = 3, LEB_C = 4;

// Ring words an append handler wrote (captured around the real handler).
struct capture {
    uint32_t begin = 0, end = 0;
};
capture g_last;
std::vector<capture> g_all;  // every append handler call, in issue order

void capturing_append(nand_dev* dev, pellix_request* req)
{
    g_last.begin = dev->hwcmd_index;
    pellix_issue_append(dev, req);
    g_last.end = dev->hwcmd_index;
    g_all.push_back(g_last);
}

struct pkt_cmd {
    uint32_t mode, count, item_bytes;
    bool interrupt;
    uint8_t opcode;
    uint64_t lba;
};

// The packetizer commands of the last captured append, with the header
// template in force for each.
std::vector<pkt_cmd> captured_commands(nand_dev* dev, const capture& cap = g_last)
{
    std::vector<pkt_cmd> out;
    uint32_t lo = 0, hi = 0;
    for (uint32_t i = cap.begin; i != cap.end; i = (i + 1) & PELLIX_HWCMD_MASK) {
        const pellix_hwcmd_entry& e = dev->hwcmd_ring[i];
        uint32_t reg = e.reg - dev->regs.page_base;
        if (reg == PELLIX_REG_PKT_HDR_LO)
            lo = e.value;
        else if (reg == PELLIX_REG_PKT_HDR_HI)
            hi = e.value;
        else if (reg == PELLIX_REG_PKT_LEN) {
            uint64_t lba = lo | (uint64_t(hi >> 16) << 32) | (uint64_t((hi >> 8) & 0xff) << 48);
            out.push_back({e.value & 7, (e.value >> 3) & 0x7fff, ((e.value >> 18) & 0x3ff) * 8, (e.value >> 31) != 0,
                           uint8_t(hi), lba});
        }
    }
    return out;
}

uint64_t header_lba(const uint8_t* h)
{
    uint64_t lo = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
    return lo | (uint64_t(h[2] | h[3] << 8) << 32) | (uint64_t(h[1]) << 48);
}

class Append : public ::testing::Test {
protected:
    void SetUp() override
    {
        const sim_chan_cfg cfg = chan_cfg();
        ac = append_chan_create(leb_pages(), 1, &cfg);
        dev = ac->dev;
        before_open();
        dbg = std::make_unique<talvex::kern::testing::DebugCapture>(ac->sc->root);
        saved = pellix_issue_handlers[PELLIX_REQ_APPEND];
        pellix_issue_handlers[PELLIX_REQ_APPEND] = capturing_append;
        for (uint32_t leb : {LEB_A, LEB_B, LEB_C}) ASSERT_EQ(append_erase(ac, leb), 0);
        ASSERT_EQ(point(PELLIX_REQ_ADVANCE_APPEND_POINT, PELLIX_LEB_NONE), 0);
        ASSERT_EQ(pellix_addr_leb(dev->append_point), LEB_A);
        closer = closer_offset(LEB_A);
    }
    void TearDown() override
    {
        pellix_issue_handlers[PELLIX_REQ_APPEND] = saved;
        EXPECT_TRUE(ac->sc->card->faults().empty()) << ac->sc->card->faults()[0];
        EXPECT_EQ(dbg->count("used too many resources"), 0u);
        dbg.reset();
        append_chan_destroy(ac);
    }

    // Set-up a variant needs before the first erase block is opened.
    virtual void before_open() {}
    // Bank pages per LEB: short enough that an LEB's payload fits one request.
    virtual uint32_t leb_pages() const { return 16; }
    // The simulated card and its interrupt path.
    virtual sim_chan_cfg chan_cfg() const { return {}; }
    // The limits of a card whose banks must keep every pad (the smallest page
    // is a full one): an append may then take a whole block.
    void full_pad_limits()
    {
        dev->min_page_size = dev->page_size;
        dev->max_append_nand_bytes = dev->block_num_pages * dev->min_page_size;
    }

    // Append-point request of `type` naming `leb`.
    int32_t point(int32_t type, uint32_t leb, uint32_t off = 0)
    {
        pellix_request* r = append_request(ac, type, PELLIX_FMT_UNINITIALIZED, {}, 0);
        r->addr = pellix_addr_make(leb, off);
        int32_t rc = append_submit_wait(r);
        last_addr = r->addr;
        last_done = r->done_addr;
        pellix_request_put(r);
        return rc;
    }

    struct result {
        int32_t status;
        uint64_t addr, done;
    };

    result append(uint32_t fmt, const std::vector<uint8_t>& data, uint8_t opcode, uint64_t lba, uint64_t flags = 0,
                  uint32_t len = 0)
    {
        pellix_request* r = append_request(ac, PELLIX_REQ_APPEND, fmt, data, len ? len : uint32_t(data.size()));
        r->opcode = opcode;
        r->packet_addr = lba;
        r->flags |= flags;
        int32_t rc = append_submit_wait(r);
        result res{rc, r->addr, r->done_addr};
        pellix_request_put(r);
        return res;
    }

    // Raw appends that bring the append point to `target` (same LEB).
    void fill_to(uint32_t target)
    {
        while (pellix_addr_offset(dev->append_point) < target) {
            uint32_t n = target - pellix_addr_offset(dev->append_point);
            n = std::min<uint32_t>(n, dev->min_page_size / 2) & ~7u;
            ASSERT_EQ(append(PELLIX_FMT_ZEROS, {}, 0, 0, 0, n).status, 0);
        }
    }

public:
    uint32_t closer_offset(uint32_t leb)
    {
        return dev->eb_header_bytes +
               (pellix_leb_payload_bytes(dev, leb) - dev->eb_header_bytes - dev->eb_footer_bytes) / dev->packet_bytes *
                   dev->packet_bytes;
    }
    std::vector<uint8_t> read_at(uint32_t leb, uint32_t off, uint32_t len) { return read(leb, off, len); }

protected:
    std::vector<uint8_t> read(uint32_t leb, uint32_t off, uint32_t len)
    {
        std::vector<uint8_t> v;
        EXPECT_EQ(append_read(ac, leb, off, len, &v), 0);
        return v;
    }

    append_chan* ac = nullptr;
    nand_dev* dev = nullptr;
    std::unique_ptr<talvex::kern::testing::DebugCapture> dbg;  // the driver's messages
    pellix_issue_fn saved = nullptr;
    uint32_t closer = 0;
    uint64_t last_addr = 0, last_done = 0;
};

// ---------------------------------------------------------------------------

TEST_F(Append, EveryFormatReadsBackWithItsHeadersAfterTheOpener)
{
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes, hdr = dev->eb_header_bytes;
    auto payload = test_pattern(5 * pdb, 1);
    auto raw_pkts = test_pattern(2 * pkt, 2);
    auto raw = test_pattern(1000, 3);

    auto a = append(PELLIX_FMT_PACKETS, payload, 0x90, 0x1000);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.addr, pellix_addr_make(LEB_A, hdr));
    EXPECT_EQ(a.done, pellix_addr_make(LEB_A, hdr + 5 * pkt));
    auto cmds = captured_commands(dev);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].mode, PELLIX_PKT_MODE_PACKETIZE);
    EXPECT_EQ(cmds[0].count, 5u);
    EXPECT_EQ(cmds[0].item_bytes, pkt);
    EXPECT_TRUE(cmds[0].interrupt) << "the only request of its batch";

    ASSERT_EQ(append(PELLIX_FMT_RAW_PACKETS, raw_pkts, 0, 0).status, 0);
    ASSERT_EQ(append(PELLIX_FMT_RAW, raw, 0, 0).status, 0);
    auto z = append(PELLIX_FMT_ZEROS, {}, 0, 0, 0, 800);
    ASSERT_EQ(z.status, 0);
    const uint32_t end = hdr + 5 * pkt + 2 * pkt + 1000 + 800;
    EXPECT_EQ(z.done, pellix_addr_make(LEB_A, end));

    ASSERT_EQ(point(PELLIX_REQ_CLOSE_APPEND_POINT, LEB_A), 0);
    append_sync(ac);

    // The opener, then each append as it was laid out.
    auto got = read(LEB_A, 0, end + 2 * pkt);
    auto opener = append_opener_image(dev, LEB_A);
    EXPECT_TRUE(std::equal(opener.begin(), opener.end(), got.begin()));
    for (uint32_t i = 0; i < 5; i++) {
        const uint8_t* p = got.data() + hdr + i * pkt;
        EXPECT_EQ(p[0], 0x90);
        EXPECT_EQ(header_lba(p), 0x1000u + i);
        EXPECT_TRUE(std::equal(p + 8, p + pkt, payload.begin() + i * pdb)) << "packet " << i;
    }
    uint32_t at = hdr + 5 * pkt;
    EXPECT_TRUE(std::equal(raw_pkts.begin(), raw_pkts.end(), got.begin() + at));
    at += 2 * pkt;
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), got.begin() + at));
    at += 1000;
    EXPECT_TRUE(std::all_of(got.begin() + at, got.begin() + at + 800, [](uint8_t b) { return b == 0; }));
    at += 800;
    // The closing of the block writes the open index chunk: one run entry.
    EXPECT_EQ(got[at], PELLIX_OP_INDEX_CHUNK);
    EXPECT_EQ(header_lba(&got[at]), PELLIX_INDEX_CHUNK_LBA);
    pellix_index_chunk_head h;
    pellix_index_chunk_decode(&got[at + 8], &h);
    EXPECT_EQ(h.magic, PELLIX_INDEX_CHUNK_MAGIC);
    EXPECT_EQ(h.leb, LEB_A);
    EXPECT_EQ(h.used, 1u);
    EXPECT_EQ(h.open_offset, hdr);
    EXPECT_EQ(h.header_bytes, 8u);
    uint64_t e;
    memcpy(&e, &got[at + 8 + PELLIX_INDEX_HEAD_BYTES], 8);
    EXPECT_EQ(e, (uint64_t(4) << 56) | 0x1000);

    // The same packets through the read path's header check.
    pellix_request* r = append_request(ac, PELLIX_REQ_READ, PELLIX_FMT_PACKETS, {}, 5 * pdb);
    r->addr = pellix_addr_make(LEB_A, hdr);
    r->opcode = 0x90;
    r->packet_addr = 0x1000;
    r->packet_span = 5;
    ASSERT_EQ(append_submit_wait(r), 0);
    std::vector<uint8_t> back(5 * pdb);
    ASSERT_EQ(kvkl_sgl_copy_out(r->sgl, 0, back.data(), back.size()), 0);
    pellix_request_put(r);
    EXPECT_TRUE(back == payload);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Packetize commands

TEST_F(Append, LbaLowWordWrapSplitsTheCommandUnlessItEndsExactlyAtTheWrap)
{
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes;
    struct {
        uint64_t lba;
        std::vector<std::tuple<uint32_t, uint64_t, bool>> cmds;  // packets, first LBA, interrupt
    } cases[] = {
        {0x7FFFFFFFEull, {{2, 0x7FFFFFFFEull, false}, {2, 0x800000000ull, true}}},
        {0x7FFFFFFFCull, {{4, 0x7FFFFFFFCull, true}}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.lba);
        auto r = append(PELLIX_FMT_PACKETS, test_pattern(4 * pdb, 7), 0x90, k.lba);
        ASSERT_EQ(r.status, 0);
        auto cmds = captured_commands(dev);
        ASSERT_EQ(cmds.size(), k.cmds.size());
        for (size_t i = 0; i < cmds.size(); i++) {
            EXPECT_EQ(cmds[i].count, std::get<0>(k.cmds[i]));
            EXPECT_EQ(cmds[i].lba, std::get<1>(k.cmds[i]));
            EXPECT_EQ(cmds[i].interrupt, std::get<2>(k.cmds[i]));
        }
        append_sync(ac);
        auto got = read(LEB_A, pellix_addr_offset(r.addr), 4 * pkt);
        for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(header_lba(&got[i * pkt]), k.lba + i) << "packet " << i;
    }
}

TEST_F(Append, AtomicWritesMarkTheirPacketsAndTheLastOneEndsTheWrite)
{
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes;
    struct {
        uint64_t flags;
        std::vector<std::tuple<uint32_t, uint8_t, bool>> cmds;  // packets, opcode, interrupt
        std::vector<uint8_t> on_flash;
    } cases[] = {
        {PELLIX_RF_ATOMIC | PELLIX_RF_LAST_PACKET_SEP, {{2, 0x98, false}, {1, 0x90, true}}, {0x98, 0x98, 0x90}},
        {PELLIX_RF_ATOMIC, {{3, 0x98, true}}, {0x98, 0x98, 0x98}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.flags);
        auto r = append(PELLIX_FMT_PACKETS, test_pattern(3 * pdb, 8), 0x90, 0x500, k.flags);
        ASSERT_EQ(r.status, 0);
        auto cmds = captured_commands(dev);
        ASSERT_EQ(cmds.size(), k.cmds.size());
        for (size_t i = 0; i < cmds.size(); i++) {
            EXPECT_EQ(cmds[i].count, std::get<0>(k.cmds[i]));
            EXPECT_EQ(cmds[i].opcode, std::get<1>(k.cmds[i]));
            EXPECT_EQ(cmds[i].interrupt, std::get<2>(k.cmds[i]));
        }
        append_sync(ac);
        auto got = read(LEB_A, pellix_addr_offset(r.addr), 3 * pkt);
        for (uint32_t i = 0; i < 3; i++) {
            EXPECT_EQ(got[i * pkt], k.on_flash[i]) << "packet " << i;
            EXPECT_EQ(header_lba(&got[i * pkt]), 0x500u + i);
        }
    }
}

// ---------------------------------------------------------------------------
// Index entries

TEST_F(Append, IndexEntriesAreRunsMarkersOrSinglePackets)
{
    const uint32_t pkt = dev->packet_bytes, hdr = dev->eb_header_bytes;
    const uint64_t M = uint64_t(PELLIX_INDEX_MARKER) << 56;
    struct {
        const char* name;
        uint32_t offset;
        uint8_t opcode;
        uint64_t lba;
        uint32_t n;
        std::vector<uint64_t> entries;
    } cases[] = {
        {"run at the expected offset", hdr, 0x90, 0x100, 5, {(4ull << 56) | 0x100}},
        {"single packet, no marker", hdr + 5 * pkt, 0x90, 0x200, 1, {(0x90ull << 56) | 0x200}},
        {"129 packets: marker and entry",
         hdr + 6 * pkt,
         0x90,
         0x300,
         129,
         {M | (129ull << 32) | (hdr + 6 * pkt), (0x90ull << 56) | 0x300}},
        {"128 packets: one run", hdr + 135 * pkt, 0x90, 0x400, 128, {(127ull << 56) | 0x400}},
        {"elsewhere: marker first",
         hdr + 300 * pkt,
         0xA0,
         0xfffffffffc0007ull,
         1,
         {M | (1ull << 32) | (hdr + 300 * pkt), (0xA0ull << 56) | 0xfffffffffc0007ull}},
        {"a system run is no run entry",
         hdr + 301 * pkt,
         0xA0,
         0xfffffffffc0010ull,
         2,
         {M | (2ull << 32) | (hdr + 301 * pkt), (0xA0ull << 56) | 0xfffffffffc0010ull}},
    };
    pellix_ioc_table* t = pellix_ioc_table_get(dev, PELLIX_IOC_INDEX);
    ASSERT_GE(t->filling, 0) << "the transition opened a chunk";
    const uint8_t* buf = static_cast<const uint8_t*>(t->buffer[t->filling]);
    kvkl_spin_lock(&dev->issue_lock);
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t before = dev->append_index.entries;
        pellix_index_add(dev, k.offset, k.opcode, k.lba, k.n);
        ASSERT_EQ(dev->append_index.entries - before, k.entries.size());
        for (size_t i = 0; i < k.entries.size(); i++) {
            uint64_t e;
            memcpy(&e, buf + PELLIX_INDEX_HEAD_BYTES + 8 * (before + i), 8);
            EXPECT_EQ(e, k.entries[i]) << i;
        }
        EXPECT_EQ(dev->append_index.expected, k.offset + k.n * pkt);
    }
    pellix_index_drop(dev);
    kvkl_spin_unlock(&dev->issue_lock);
    EXPECT_EQ(dev->append_footer.flags & PELLIX_FOOTER_INCOMPLETE, PELLIX_FOOTER_INCOMPLETE);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Erase-block ends

class AppendNoIndex : public Append {
protected:
    void SetUp() override
    {
        Append::SetUp();
        // The append point's chunk is closed: no index reserve from here on.
        dev->index_mode = 0;
        kvkl_spin_lock(&dev->issue_lock);
        pellix_index_drop(dev);
        kvkl_spin_unlock(&dev->issue_lock);
    }
};

TEST_F(AppendNoIndex, AnExactFitStaysAndTheNextRequestMovesWhole)
{
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes;
    fill_to(closer - 3 * pkt);
    auto r = append(PELLIX_FMT_PACKETS, test_pattern(3 * pdb, 9), 0x90, 0x40);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.addr, pellix_addr_make(LEB_A, closer - 3 * pkt));
    EXPECT_EQ(r.done, pellix_addr_make(LEB_A, closer)) << "not split";

    auto n = append(PELLIX_FMT_PACKETS, test_pattern(pdb, 10), 0x90, 0x43);
    ASSERT_EQ(n.status, 0);
    EXPECT_EQ(n.addr, pellix_addr_make(LEB_B, dev->eb_header_bytes));
    append_sync(ac);
    auto got = read(LEB_B, dev->eb_header_bytes, pkt);
    EXPECT_EQ(header_lba(got.data()), 0x43u);
}

TEST_F(AppendNoIndex, ARequestThatFitsInPartIsSplitAtTheCloserOffset)
{
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes, hdr = dev->eb_header_bytes;
    fill_to(closer - 2 * pkt);
    auto data = test_pattern(5 * pdb, 11);
    auto r = append(PELLIX_FMT_PACKETS, data, 0x90, 0x80);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.addr, pellix_addr_make(LEB_A, closer - 2 * pkt));
    EXPECT_EQ(r.done, pellix_addr_make(LEB_B, hdr + 3 * pkt));
    append_sync(ac);
    auto a = read(LEB_A, closer - 2 * pkt, 2 * pkt);
    auto b = read(LEB_B, hdr, 3 * pkt);
    for (uint32_t i = 0; i < 5; i++) {
        const uint8_t* p = i < 2 ? &a[i * pkt] : &b[(i - 2) * pkt];
        EXPECT_EQ(header_lba(p), 0x80u + i) << "packet " << i;
        EXPECT_TRUE(std::equal(p + 8, p + pkt, data.begin() + i * pdb)) << "packet " << i;
    }
}

TEST_F(Append, ARequestWithNoRoomMovesWholeAndTheChunkIsDroppedWhenItCannotFit)
{
    const uint32_t pdb = dev->packet_data_bytes;
    struct {
        uint32_t space;
        bool incomplete;
    } cases[] = {{256, true}, {704, false}};
    uint32_t leb = LEB_A;
    for (auto& k : cases) {
        SCOPED_TRACE(k.space);
        // Zeros up to `space` before the closer offset (an empty chunk
        // reserves nothing), then an entry in the chunk.
        fill_to(closer - k.space);
        kvkl_spin_lock(&dev->issue_lock);
        pellix_index_add(dev, dev->eb_header_bytes, 0x90, 0x900, 1);
        kvkl_spin_unlock(&dev->issue_lock);
        auto r = append(PELLIX_FMT_PACKETS, test_pattern(2 * pdb, 13), 0x90, 0x910);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(pellix_addr_leb(r.addr), leb + 1);
        EXPECT_EQ(pellix_addr_offset(r.addr), dev->eb_header_bytes);
        append_sync(ac);
        auto f = read(leb, closer, 280);
        pellix_footer_state fs;
        pellix_footer_decode(f.data(), &fs);
        EXPECT_EQ(f[0], PELLIX_OP_FOOTER);
        EXPECT_EQ(fs.leb, leb);
        EXPECT_EQ(fs.flags & PELLIX_FOOTER_INCOMPLETE, k.incomplete ? 1u : 0u);
        EXPECT_EQ(fs.chunks, k.incomplete ? 0u : 1u);
        leb++;
        closer = closer_offset(leb);
    }
}

TEST_F(Append, ATransitionWithoutAnOpenerBufferFailsTheChannel)
{
    pellix_ioc_table* t = pellix_ioc_table_get(dev, PELLIX_IOC_OPENER);
    std::vector<int32_t> taken;
    for (int32_t s; (s = pellix_ioc_take(t)) >= 0;) taken.push_back(s);
    EXPECT_EQ(point(PELLIX_REQ_ADVANCE_APPEND_POINT, LEB_A), -5);
    EXPECT_TRUE(pellix_channel_failed(dev));
    EXPECT_TRUE(dbg->contains("kcd0: out of EB header buffers -- failing channel\n"));
    for (int32_t s : taken) pellix_ioc_slot_release(dev, PELLIX_IOC_OPENER, s);
}

TEST_F(Append, ATransitionWithoutAFooterBufferGoesOnWithoutFooterAndIndex)
{
    // Closing the block gives its (unwritten) footer back; then every footer
    // buffer is held.
    ASSERT_EQ(point(PELLIX_REQ_CLOSE_APPEND_POINT, LEB_A), 0);
    pellix_ioc_table* t = pellix_ioc_table_get(dev, PELLIX_IOC_FOOTER);
    std::vector<int32_t> taken;
    for (int32_t s; (s = pellix_ioc_take(t)) >= 0;) taken.push_back(s);
    EXPECT_EQ(point(PELLIX_REQ_ADVANCE_APPEND_POINT, LEB_A), 0);
    EXPECT_FALSE(pellix_channel_failed(dev));
    EXPECT_EQ(pellix_addr_leb(dev->append_point), LEB_B);
    EXPECT_TRUE(dbg->contains("kcd0: out of footer resources -- no footer eb: 3\n"));
    EXPECT_LT(pellix_ioc_table_get(dev, PELLIX_IOC_INDEX)->filling, 0) << "no index without a footer";
    auto r = append(PELLIX_FMT_PACKETS, test_pattern(dev->packet_data_bytes, 14), 0x90, 0x1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.addr, pellix_addr_make(LEB_B, dev->eb_header_bytes));
    for (int32_t s : taken) pellix_ioc_slot_release(dev, PELLIX_IOC_FOOTER, s);
}

TEST_F(Append, AnUnalignedSetAppendPointIsLoggedAndDone)
{
    const uint64_t old = dev->append_point;
    pellix_request req{};
    req.channel = dev;
    req.type = PELLIX_REQ_SET_APPEND_POINT;
    req.addr = pellix_addr_make(LEB_C, 1000);
    req.opener_buffer = req.footer_buffer = -1;
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) req.resources[c] = dev->resource_max[c];
    kvkl_spin_lock(&dev->issue_lock);
    pellix_issue_set_append_point(dev, &req);
    pellix_hwcmd_ring_flush(dev);
    kvkl_spin_unlock(&dev->issue_lock);
    EXPECT_EQ(dev->append_point, pellix_addr_make(LEB_C, 1000));
    EXPECT_EQ(req.addr, old);
    EXPECT_EQ(req.done_addr, pellix_addr_make(LEB_C, 1000));
    EXPECT_TRUE(dbg->contains("non-aligned request: offset=1000 page size=" + std::to_string(dev->page_size) +
                              " page offset 1000 chunk size=1024 chunk offset=1000\n"));
    append_sync(ac);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// A closed erase block as the log reads it

struct packet_ref {
    uint32_t offset;
    uint8_t opcode;
    uint64_t lba;
    bool operator==(const packet_ref&) const = default;
};

// A closed block's closing index as a rescan reads it: the log's own
// reader takes the footer; every chunk, in sequence, is read and checked and
// its words walked in order (a position word places the next entry, each
// packet moves the position on by the chunk's step), entries at or beyond
// the closer offset ignored and a run cut where it would cross it.
std::vector<packet_ref> closing_index(Append* t, nand_dev* dev, uint32_t leb, uint32_t* chunks = nullptr)
{
    std::vector<packet_ref> listed;
    const uint32_t pkt = dev->packet_bytes;
    void* buf = nullptr;
    uint32_t closer_at = 0;
    int rc = vkl_eb_index_read(dev, &buf, uint16_t(leb), &closer_at, 0);
    EXPECT_EQ(rc, 0);
    if (rc || !buf) {
        kvkl_free(buf);
        return listed;
    }
    vkl_eb_index idx;
    memcpy(&idx, buf, sizeof idx);
    kvkl_free(buf);
    EXPECT_EQ(idx.flags & VKL_EB_INDEX_FLAG_INCOMPLETE, 0u);
    EXPECT_EQ(closer_at, t->closer_offset(leb));
    if (chunks) *chunks = idx.page_count;
    EXPECT_EQ(pellix_eb_info_get(dev, leb)->footer_units, uint32_t(idx.page_count) * idx.largest_page);
    for (uint32_t seq = 0; seq < idx.page_count; seq++) {
        uint64_t te = idx.entries[seq % VKL_EB_INDEX_MAX_ENTRIES];
        EXPECT_EQ(vkl_eb_index_entry_page(te), seq);
        uint32_t k = vkl_eb_index_entry_packets(te), off = vkl_eb_index_entry_offset(te);
        auto bytes = t->read_at(leb, off, k * pkt);
        std::vector<uint8_t> chunk;
        for (uint32_t i = 0; i < k; i++) {
            EXPECT_EQ(bytes[i * pkt], PELLIX_OP_INDEX_CHUNK);
            EXPECT_EQ(header_lba(&bytes[i * pkt]), PELLIX_INDEX_CHUNK_LBA + i);
            chunk.insert(chunk.end(), bytes.begin() + i * pkt + 8, bytes.begin() + (i + 1) * pkt);
        }
        pellix_index_chunk_head h;
        pellix_index_chunk_decode(chunk.data(), &h);
        EXPECT_EQ(h.magic, PELLIX_INDEX_CHUNK_MAGIC);
        EXPECT_EQ(h.leb, leb);
        EXPECT_EQ(h.sequence, seq);
        EXPECT_EQ(h.packet_bytes, pkt);
        uint32_t at = h.open_offset, marked = 0;
        for (uint32_t i = 0; i < h.used; i++) {
            uint64_t e;
            memcpy(&e, &chunk[PELLIX_INDEX_HEAD_BYTES + 8 * i], 8);
            uint8_t top = uint8_t(e >> 56);
            uint64_t l = e & 0x00ffffffffffffffull;
            if (top == PELLIX_INDEX_MARKER) {
                marked = uint32_t(e >> 32) & 0xffff;
                at = uint32_t(e);
                continue;
            }
            uint32_t n = top < 0x80 ? top + 1u : (marked ? marked : 1u);
            uint8_t op = top < 0x80 ? 0x90 : top;
            for (uint32_t j = 0; j < n && at + j * h.packet_bytes < closer_at; j++)
                listed.push_back({at + j * h.packet_bytes, op, l + j});
            at += n * h.packet_bytes;
            marked = 0;
        }
    }
    return listed;
}

TEST_F(Append, AClosedBlockHasAClosingIndexTheLogReaderAcceptsListingEveryPacket)
{
    full_pad_limits();
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes;
    std::vector<packet_ref> expected;

    // A groomer request of single-packet runs (two index words each) and a
    // few longer ones: more entries than one chunk holds.
    std::vector<std::tuple<uint32_t, uint8_t, uint64_t>> runs;
    const uint32_t singles = pellix_index_buffer_bytes(dev) / 16 + 100;
    for (uint32_t i = 0; i < singles; i++) runs.push_back({1, 0x90, 0x10000 + 3 * i});
    runs.push_back({5, 0x90, 0x20000});
    runs.push_back({2, 0xA0, 0xfffffffffc0040ull});
    append_groom_ring ring = append_make_ring(runs);
    std::vector<uint8_t> raw;
    for (auto& [len, op, lba] : runs)
        for (uint32_t j = 0; j < len; j++) {
            std::vector<uint8_t> p(pkt, uint8_t(j + 1));
            p[0] = op;
            uint64_t l = lba + j;
            p[1] = uint8_t(l >> 48);
            p[2] = uint8_t(l >> 32);
            p[3] = uint8_t(l >> 40);
            for (int b = 0; b < 4; b++) p[4 + b] = uint8_t(l >> (8 * b));
            raw.insert(raw.end(), p.begin(), p.end());
        }
    {
        pellix_request* r = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_RAW_PACKETS, raw, uint32_t(raw.size()));
        r->flags |= PELLIX_RF_GROOMER;
        r->desc_ring = ring.bytes.data();
        r->desc_ring_size = ring.size;
        r->desc_first = 0;
        r->desc_end = ring.end;
        EXPECT_EQ(pellix_append_desc_runs(r), runs.size());
        ASSERT_EQ(append_submit_wait(r), 0);
        uint32_t at = pellix_addr_offset(r->addr);
        for (auto& [len, op, lba] : runs)
            for (uint32_t j = 0; j < len; j++, at += pkt) expected.push_back({at, op, lba + j});
        pellix_request_put(r);
    }

    // Data appends until the block is full; the last one splits.
    uint64_t lba = 0x30000;
    for (int guard = 0; guard < 100 && pellix_addr_leb(dev->append_point) == LEB_A; guard++) {
        const uint32_t n = 64;
        auto r = append(PELLIX_FMT_PACKETS, test_pattern(n * pdb, guard), 0x90, lba);
        ASSERT_EQ(r.status, 0);
        if (pellix_addr_leb(r.addr) == LEB_A) {
            uint32_t here = std::min<uint32_t>(n, (closer - pellix_addr_offset(r.addr)) / pkt);
            for (uint32_t j = 0; j < here; j++)
                expected.push_back({pellix_addr_offset(r.addr) + j * pkt, 0x90, lba + j});
        }
        lba += n;
    }
    ASSERT_EQ(pellix_addr_leb(dev->append_point), LEB_B);
    append_sync(ac);

    uint32_t chunks = 0;
    auto listed = closing_index(this, dev, LEB_A, &chunks);
    EXPECT_GE(chunks, 2u) << "more entries than one chunk holds";
    EXPECT_EQ(listed.size(), expected.size());
    EXPECT_TRUE(listed == expected);
}

// What the synchronous append, an atomic write and a split request leave in
// the closing index, read as a rescan reads it: every indexed packet at the
// position and with the header flash holds there, in both blocks of a
// split, each exactly once.
TEST_F(Append, TheClosingIndexSaysWhatFlashHoldsForRecordsAtomicWritesAndSplits)
{
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes;
    std::map<uint32_t, std::vector<packet_ref>> expected;
    // One 88-byte system record as the synchronous append writes it: raw
    // bytes with its packet header, aligned to a packet at both ends.
    auto record = [&](uint64_t lba, uint64_t extra = 0) {
        std::vector<uint8_t> rec = test_pattern(88, uint32_t(lba));
        rec[0] = 0xA0;
        rec[1] = uint8_t(lba >> 48);
        rec[2] = uint8_t(lba >> 32);
        rec[3] = uint8_t(lba >> 40);
        for (int b = 0; b < 4; b++) rec[4 + b] = uint8_t(lba >> (8 * b));
        auto r = append(PELLIX_FMT_RAW, rec, 0xA0, lba,
                        PELLIX_RF_PAD_START | PELLIX_RF_PAD_END | PELLIX_RF_INDEXED_PACKET | extra);
        ASSERT_EQ(r.status, 0);
        expected[pellix_addr_leb(r.addr)].push_back({pellix_addr_offset(r.addr), 0xA0, lba});
    };
    auto packets = [&](uint32_t n, uint64_t lba, uint64_t flags, uint8_t more_op) {
        auto r = append(PELLIX_FMT_PACKETS, test_pattern(n * pdb, uint32_t(lba)), 0x90, lba, flags);
        ASSERT_EQ(r.status, 0);
        uint32_t leb = pellix_addr_leb(r.addr), at = pellix_addr_offset(r.addr);
        for (uint32_t i = 0; i < n; i++, at += pkt) {
            if (leb == LEB_A && at + pkt > closer) {
                leb = LEB_B;
                at = dev->eb_header_bytes;
            }
            expected[leb].push_back({at, i + 1 < n ? more_op : uint8_t(0x90), lba + i});
        }
    };

    record(0xfffffffffc0005ull);  // an LEB record
    // The groomer's appends that carry no copy descriptors (a bitmap image
    // written anew, an LEB record rewritten) are listed as anyone's: the
    // pre-scan finds images only through the index.
    packets(2, 0x720, PELLIX_RF_GROOMER, 0x90);
    record(0xfffffffffc0006ull, PELLIX_RF_GROOMER);
    packets(3, 0x700, PELLIX_RF_ATOMIC | PELLIX_RF_LAST_PACKET_SEP, 0x98);
    record(0xffffffffff79d0ull);  // an erase note
    packets(4, 0x710, PELLIX_RF_ATOMIC, 0x98);  // the last packet too carries bit 3
    expected[LEB_A].back().opcode = 0x98;
    // A request split at the closer offset: the index chunk (one packet)
    // and two packets here, three in the next block.
    fill_to(closer - 3 * pkt);
    const uint32_t before = uint32_t(expected[LEB_A].size());
    packets(5, 0x800, 0, 0x90);
    ASSERT_EQ(pellix_addr_leb(dev->append_point), LEB_B);
    ASSERT_EQ(expected[LEB_A].size() - before, 2u) << "the index reserve moved the split";
    // A record that no longer fits moves whole: it is listed only where it lies.
    record(0xfffffffffc0009ull);
    // Filled up to where its chunk still fits, the block is closed with its
    // index and footer.
    fill_to(closer_offset(LEB_B) - 2 * pkt);
    ASSERT_EQ(point(PELLIX_REQ_ADVANCE_APPEND_POINT, LEB_B), 0);
    append_sync(ac);

    for (uint32_t leb : {LEB_A, LEB_B}) {
        SCOPED_TRACE(leb);
        auto listed = closing_index(this, dev, leb);
        EXPECT_TRUE(listed == expected[leb]) << listed.size() << " listed, " << expected[leb].size() << " written";
        for (const packet_ref& p : listed) {
            auto h = read(leb, p.offset, 8);
            EXPECT_EQ(h[0], p.opcode) << "at " << p.offset;
            EXPECT_EQ(header_lba(h.data()), p.lba) << "at " << p.offset;
        }
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Closing padding and page programs

TEST_F(Append, ClosingPadsToAPagePairOnPairedPartsAndMarksTheBlockClosed)
{
    // The owner asked to hear of the close; it has no operation for it.
    pellix_eb_info* ebi = pellix_eb_info_get(dev, LEB_A);
    std::atomic_ref<uint32_t>(ebi->flags).fetch_or(PELLIX_EBI_NOTIFY_CLOSE);
    dev->slc_mode_feature = 1;
    ASSERT_EQ(append(PELLIX_FMT_PACKETS, test_pattern(dev->packet_data_bytes, 20), 0x90, 0x77).status, 0);
    ASSERT_EQ(point(PELLIX_REQ_CLOSE_APPEND_POINT, LEB_A), 0);
    // The opener and the packet end in page 0: pages 1 to 3 are zero-filled
    // up to the pair boundary (2 x banks pages).
    pellix_page_pos pos;
    pellix_addr_to_page(dev, dev->append_point, &pos);
    EXPECT_EQ(pos.page, 2 * dev->banks);
    EXPECT_EQ(pos.offset, 0u);
    EXPECT_EQ(last_done, dev->append_point);
    EXPECT_TRUE(std::atomic_ref<uint32_t>(ebi->flags).load() & PELLIX_EBI_CLOSED);
    append_sync(ac);
    dev->slc_mode_feature = 0;
}

TEST_F(Append, ClosingClearsTheBlocksReadSettings)
{
    const size_t per_leb = size_t(PELLIX_EQ_ROWS) * dev->total_pads * dev->banks;
    std::vector<uint8_t> table(per_leb * dev->num_erase_blocks, 0x35);
    dev->eq_current = table.data();
    dev->eq_capable = 1;
    ASSERT_EQ(point(PELLIX_REQ_CLOSE_APPEND_POINT, LEB_A), 0);
    dev->eq_capable = 0;
    dev->eq_current = nullptr;
    for (uint32_t leb : {LEB_A - 1, LEB_A, LEB_A + 1}) {
        bool cleared = std::all_of(table.begin() + leb * per_leb, table.begin() + (leb + 1) * per_leb,
                                   [](uint8_t b) { return b == 0; });
        EXPECT_EQ(cleared, leb == LEB_A) << "LEB " << leb;
    }
    append_sync(ac);
}

TEST_F(Append, APageProgramPadsThePartlyWrittenAppendPageFirst)
{
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes, hdr = dev->eb_header_bytes;
    auto a = append(PELLIX_FMT_PACKETS, test_pattern(pdb, 21), 0x90, 0x99);
    ASSERT_EQ(a.status, 0);
    // A page program elsewhere: the append page (partly written) is padded
    // and flushed before the program's own page opens.
    const uint32_t page = dev->page_size;  // every pad of the map is usable
    auto data = test_pattern(2 * page, 22);
    void* buf = kvkl_zalloc(2 * page, KVKL_TAG_KOBJ);
    memcpy(buf, data.data(), data.size());
    EXPECT_EQ(varkel_sync_page_program(dev, pellix_addr_make(LEB_C, 0), buf, 2 * page), 0);
    kvkl_free(buf);
    EXPECT_TRUE(read(LEB_C, 0, 2 * page) == data);
    pellix_page_pos pos;
    pellix_addr_to_page(dev, dev->append_point, &pos);
    EXPECT_EQ(pos.page, 1u) << "the append page was padded to its end";
    EXPECT_EQ(pos.offset, 0u);
    auto got = read(LEB_A, hdr, pkt + 64);
    EXPECT_EQ(header_lba(got.data()), 0x99u);
    EXPECT_TRUE(std::all_of(got.begin() + pkt, got.end(), [](uint8_t b) { return b == 0; }));
}

// ---------------------------------------------------------------------------
// Durable appends whose flush fails

// A durable append into a fresh page whose program fails on one or two pads
// of its bank, on either controller generation: what it reports, what its
// bytes read back as plainly and with the failed pad rebuilt from parity (the
// remembered pad choice a read retry leaves), and that the erase block is
// flagged for a scan.
TEST_F(Append, ADurableAppendWhoseFlushFailsReadsBackThroughParityOnOnePadAndFailsOnTwo)
{
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes;
    auto* nand = dynamic_cast<talvex::sim::nand::NandChannel*>(ac->sc->card->module(0, "nand"));
    ASSERT_TRUE(nand);
    struct {
        const char* name;
        bool gen2;
        std::vector<uint32_t> pads;  // failing pads of the page's bank
        int32_t status;
    } cases[] = {
        {"one pad, first generation", false, {2}, 0},
        {"one pad, second generation", true, {5}, 0},
        {"two pads, first generation", false, {1, 4}, -5},
        {"two pads, second generation", true, {0, 3}, -5},
    };
    uint64_t lba = 0x4000;
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        dev->ctrl_gen2 = k.gen2;
        // The append starts a page of its own.
        append_sync(ac);
        const uint32_t leb = pellix_addr_leb(dev->append_point);
        pellix_page_pos pos;
        pellix_addr_to_page(dev, dev->append_point, &pos);
        ASSERT_EQ(pos.offset, 0u);
        ASSERT_LT(3 * pkt, pellix_page_payload_bytes(dev, leb, pos.page));
        const uint32_t bank = pos.page % dev->banks;
        for (uint32_t pad : k.pads) nand->faults().program_fail[{bank, pad}] = {0xE1, 1};
        pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
        std::atomic_ref<uint32_t>(ebi->flags).fetch_and(~uint32_t(PELLIX_EBI_NEEDS_SCAN));

        auto data = test_pattern(3 * pdb, uint32_t(lba));
        pellix_request* r = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_PACKETS, data, uint32_t(data.size()));
        r->opcode = 0x90;
        r->packet_addr = lba;
        r->flags |= PELLIX_RF_FLUSH;
        r->sync_class = 2;
        EXPECT_EQ(append_submit_wait(r), k.status);
        const uint64_t at = r->addr;
        for (uint32_t pad : k.pads) {
            uint32_t bit = (bank * dev->planes) * dev->total_pads + pad;
            EXPECT_EQ(bool(r->erase_status[bit / 8] & (1u << (bit % 8))), k.status != 0) << "pad " << pad;
        }
        pellix_request_put(r);
        ASSERT_TRUE(nand->faults().program_fail.empty() ||
                    std::all_of(nand->faults().program_fail.begin(), nand->faults().program_fail.end(),
                                [](auto& f) { return f.second.remaining == 0; }))
            << "the page's program met the faults";
        nand->faults().program_fail.clear();

        EXPECT_TRUE(std::atomic_ref<uint32_t>(ebi->flags).load() & PELLIX_EBI_NEEDS_SCAN) << "flagged for a scan";
        EXPECT_EQ(ebi->pad_status[bank][0][k.pads[0]] >= PELLIX_PAD_WRITE_ERROR, k.gen2);

        // Read back plainly, then with each failed pad rebuilt from parity
        // (without read retry, which would look for the pad itself).
        std::vector<uint8_t> got;
        EXPECT_NE(append_read(ac, leb, pellix_addr_offset(at), 3 * pkt, &got, PELLIX_RF_NO_RETRY), 0)
            << "a failed pad reads wrong";
        for (uint32_t pad : k.pads) {
            ebi->bank_state[bank] = pad;
            int32_t st = append_read(ac, leb, pellix_addr_offset(at), 3 * pkt, &got, PELLIX_RF_NO_RETRY);
            ebi->bank_state[bank] = 0xFFFFFFFFu;
            if (k.pads.size() == 1) {
                ASSERT_EQ(st, 0);
                for (uint32_t i = 0; i < 3; i++) {
                    EXPECT_EQ(header_lba(&got[i * pkt]), lba + i);
                    EXPECT_TRUE(
                        std::equal(got.begin() + i * pkt + 8, got.begin() + (i + 1) * pkt, data.begin() + i * pdb));
                }
            } else {
                EXPECT_NE(st, 0) << "pad " << pad << ": parity rebuilds one pad only";
            }
        }
        lba += 0x100;
    }
    dev->ctrl_gen2 = 0;
    EXPECT_FALSE(pellix_channel_failed(dev)) << "a program failure is the write's, not the channel's";
}

// An append whose bytes the flush layer cannot take (here a block whose map
// record leaves its pages no payload) fails with the channel at once rather
// than leaving its bytes unprogrammed and the request waiting for ever.
// ---------------------------------------------------------------------------
// Appends completed in their submitter's issue pass

// The card's interrupts are taken on the thread that raised them, as the host
// takes them: a submitter's doorbell carries out the command ring, and its
// interrupt runs as the pass drops its issue lock.
class AppendCompletedBySubmitter : public Append {
protected:
    sim_chan_cfg chan_cfg() const override
    {
        sim_chan_cfg c;
        c.irq_on_raising_thread = true;
        return c;
    }
};

struct submitter_seen {
    uint32_t tag;
    int32_t status;
    std::thread::id thread;
};
std::mutex g_seen_lock;
std::vector<submitter_seen> g_seen;

void record_seen(pellix_request* req, kvkl_list_entry*)
{
    std::lock_guard<std::mutex> g(g_seen_lock);
    g_seen.push_back(
        {uint32_t(reinterpret_cast<uintptr_t>(req->private_data)), req->status, std::this_thread::get_id()});
}

size_t seen_count()
{
    std::lock_guard<std::mutex> g(g_seen_lock);
    return g_seen.size();
}

// Appends whose submitter holds nothing complete in its own issue pass,
// before the submission returns, leaving nothing flagged for the worker and
// interrupts armed; an append whose submitter does not say so is left to the
// worker, whatever thread its interrupt ran on. Durable appends (whose page
// program the worker sees to), one of them failing on two pads, in between:
// every append completes once, in issue order, with its status, and the
// appends after the failure complete in their submitter's pass again.
TEST_F(AppendCompletedBySubmitter, AppendsCompleteInTheirSubmittersPassOnlyWhenItHoldsNothing)
{
    const uint32_t pdb = dev->packet_data_bytes;
    auto* nand = dynamic_cast<talvex::sim::nand::NandChannel*>(ac->sc->card->module(0, "nand"));
    ASSERT_TRUE(nand);
    {
        std::lock_guard<std::mutex> g(g_seen_lock);
        g_seen.clear();
    }
    const std::thread::id me = std::this_thread::get_id();
    auto worker_idle = [&] {
        return sim_wait(
            [&] { return !(pellix_chan_flags(dev) & PELLIX_CF_WORKER_AWAKE) && !pellix_worker_should_run(dev); });
    };
    enum where { HERE, WORKER, EITHER };
    struct step {
        const char* name;
        bool holds_nothing;  // the submitter says so
        bool durable;
        bool failing;  // a fresh page whose program fails on two pads
        int32_t status;
        where completes;
    } steps[] = {
        {"first", true, false, false, 0, HERE},
        {"second", true, false, false, 0, HERE},
        {"a submitter that holds something", false, false, false, 0, WORKER},
        {"durable", true, true, false, 0, EITHER},
        {"durable, its program failing", true, true, true, -5, EITHER},
        {"after the failure", true, false, false, 0, HERE},
        {"and again", true, false, false, 0, HERE},
    };
    uint32_t tag = 0;
    for (auto& s : steps) {
        SCOPED_TRACE(s.name);
        tag++;
        if (s.failing) {
            append_sync(ac);
            pellix_page_pos pos;
            pellix_addr_to_page(dev, dev->append_point, &pos);
            ASSERT_EQ(pos.offset, 0u);
            const uint32_t bank = pos.page % dev->banks;
            for (uint32_t pad : {1u, 4u}) nand->faults().program_fail[{bank, pad}] = {0xE1, 1};
        }
        // Nothing of the worker's under way: it would take the issue lock or
        // the interrupt's records from the pass.
        ASSERT_TRUE(worker_idle());
        auto data = test_pattern(2 * pdb, tag);
        pellix_request* r = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_PACKETS, data, uint32_t(data.size()));
        r->opcode = 0x90;
        r->packet_addr = 0x100 * tag;
        r->callback = record_seen;
        r->private_data = reinterpret_cast<void*>(uintptr_t(tag));
        r->flags |= PELLIX_RF_SYNC;
        if (s.holds_nothing) r->flags |= PELLIX_RF_SUBMITTER_COMPLETES;
        if (s.durable) {
            r->flags |= PELLIX_RF_FLUSH;
            r->sync_class = 2;
        }
        std::atomic_ref<uint32_t>(r->ioctx->flags).store(0);
        ASSERT_EQ(varkel_make_request(r), 0);
        if (s.completes == HERE) {
            EXPECT_EQ(seen_count(), size_t(tag)) << "completed before the submission returned";
            EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_COMPLETION) << "nothing left flagged";
            EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_INTR_ARMED) << "interrupts armed again";
        }
        varkel_ioctx_wait(r->ioctx);
        EXPECT_EQ(r->status, s.status);
        pellix_request_put(r);
        nand->faults().program_fail.clear();
    }
    ASSERT_TRUE(worker_idle());
    EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_COMPLETION);
    std::lock_guard<std::mutex> g(g_seen_lock);
    ASSERT_EQ(g_seen.size(), std::size(steps)) << "each completed once";
    for (size_t i = 0; i < g_seen.size(); i++) {
        SCOPED_TRACE(steps[i].name);
        EXPECT_EQ(g_seen[i].tag, i + 1) << "in issue order";
        EXPECT_EQ(g_seen[i].status, steps[i].status);
        if (steps[i].completes != EITHER) {
            EXPECT_EQ(g_seen[i].thread == me, steps[i].completes == HERE);
        }
    }
    EXPECT_FALSE(pellix_channel_failed(dev));
}

TEST_F(Append, AnAppendPointThatCannotAdvanceFailsTheRequestAndTheChannel)
{
    for (uint32_t b = 0; b < dev->banks; b++) ac->lebmap.recs[LEB_B].payload_page_bytes[b] = 0;
    pellix_eb_info* ebi = pellix_eb_info_get(dev, LEB_B);
    ebi->payload_bytes = ebi->payload_bytes2 = 0;
    EXPECT_NE(point(PELLIX_REQ_ADVANCE_APPEND_POINT, LEB_A), 0);
    EXPECT_TRUE(pellix_channel_failed(dev));
    EXPECT_TRUE(dbg->contains("kcd0: append point 3+0 cannot advance by"));
}

// ---------------------------------------------------------------------------
// The last-word-line map-out: the pages it holds back at the end of a
// flagged block are zero-filled when the block is closed full.

class AppendLwl : public Append {
protected:
    // Bank rows 5, 14 and 15 of the 16 mapped out: 26 usable pages, and the
    // physical pages after the last mapped one (27) are rows 14 and 15.
    static constexpr uint16_t MAPPED_OUT[] = {5, 14, 15};
    static constexpr uint32_t MID_ROW = 5, PAD_ROW = 14, ROWS = 16;

    uint32_t leb_pages() const override { return ROWS * 2; }
    void before_open() override
    {
        ASSERT_EQ(dev->banks, 2u);
        ASSERT_EQ(dev->block_num_pages, ROWS * dev->banks);
        pellix_lwl_map_free(dev);
        ASSERT_EQ(pellix_lwl_map_init(dev, MAPPED_OUT, 3, false), 0);
        ASSERT_EQ(dev->lwl_pad_pages, 4u);
        for (uint32_t leb : {LEB_A, LEB_C})
            std::atomic_ref<uint32_t>(pellix_eb_info_get(dev, leb)->flags).fetch_or(PELLIX_EBI_LWL);
        nand = dynamic_cast<talvex::sim::nand::NandChannel*>(ac->sc->card->module(0, "nand"));
        ASSERT_TRUE(nand);
    }
    void TearDown() override
    {
        // Everything was flushed: nothing issues a program any more.
        pellix_lwl_map_free(dev);
        Append::TearDown();
    }

    // Which bank rows of the LEB's block hold data on every pad, and which
    // on none (a row programmed on some pads only is a fault).
    std::vector<bool> programmed_rows(uint32_t leb, uint32_t bank)
    {
        auto& arr = nand->array();
        const uint32_t block = (dev->block_base + leb) * dev->planes;
        std::vector<bool> rows;
        for (uint32_t row = 0; row < 2 * ROWS; row++) {
            uint32_t pads = 0;
            for (uint32_t pad = 0; pad < dev->total_pads; pad++) pads += arr.programmed(bank, block, row, pad);
            EXPECT_TRUE(pads == 0 || pads == dev->total_pads) << "LEB " << leb << " bank " << bank << " row " << row;
            rows.push_back(pads != 0);
        }
        return rows;
    }

    // The LEB filled to its closer offset (the footer then ends its last
    // usable page).
    void fill_block(uint32_t leb)
    {
        ASSERT_EQ(pellix_addr_leb(dev->append_point), leb);
        fill_to(closer_offset(leb));
    }

    talvex::sim::nand::NandChannel* nand = nullptr;
};

TEST_F(AppendLwl, AFlaggedBlockClosedFullHasItsHeldBackPagesZeroFilledAndTheMiddleOnesNeverProgrammed)
{
    const uint32_t usable = pellix_leb_usable_pages(dev, LEB_A);
    const uint32_t payload = pellix_leb_payload_bytes(dev, LEB_A);
    ASSERT_EQ(usable, 26u);
    fill_block(LEB_A);
    ASSERT_EQ(point(PELLIX_REQ_CLOSE_APPEND_POINT, LEB_A), 0);
    // The append point moved past the payload over the four pad pages.
    const uint32_t end = pellix_page_start_offset(dev, LEB_A, usable + dev->lwl_pad_pages);
    EXPECT_EQ(dev->append_point, pellix_addr_make(LEB_A, end));
    EXPECT_EQ(end - payload, 2 * pellix_leb_row_payload(dev, LEB_A));
    EXPECT_EQ(last_done, dev->append_point);
    // Closing again pads nothing more.
    ASSERT_EQ(point(PELLIX_REQ_CLOSE_APPEND_POINT, LEB_A), 0);
    EXPECT_EQ(dev->append_point, pellix_addr_make(LEB_A, end));
    append_sync(ac);

    // Each pad page went through a flush record naming its physical page and
    // its bank's payload page bytes.
    uint32_t pad_records = 0;
    for (const pellix_flush_record& r : dev->flush_records) {
        if (r.leb != LEB_A || r.page < usable || !r.seq) continue;
        pad_records++;
        EXPECT_EQ(r.phys_page, PAD_ROW * dev->banks + (r.page - usable)) << r.page;
        EXPECT_EQ(r.bank, r.page % dev->banks);
        EXPECT_EQ(r.page_bytes, pellix_page_payload_bytes(dev, LEB_A, r.page));
        EXPECT_EQ(r.page_offset, pellix_page_start_offset(dev, LEB_A, r.page));
        EXPECT_TRUE(r.completed && !r.failed);
    }
    EXPECT_EQ(pad_records, dev->lwl_pad_pages);

    // On the flash: every row but the mapped-out middle one, the pad rows
    // holding zeros; nothing past the block's pages.
    auto& arr = nand->array();
    const uint32_t block = (dev->block_base + LEB_A) * dev->planes;
    for (uint32_t b = 0; b < dev->banks; b++) {
        auto rows = programmed_rows(LEB_A, b);
        for (uint32_t row = 0; row < rows.size(); row++)
            EXPECT_EQ(rows[row], row < ROWS && row != MID_ROW) << "bank " << b << " row " << row;
        for (uint32_t row : {PAD_ROW, PAD_ROW + 1})
            for (uint32_t pad = 0; pad < dev->total_pads; pad++) {
                std::vector<uint8_t> bytes(4096);
                arr.read(b, block, row, pad, 0, uint32_t(bytes.size()), bytes.data());
                EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t x) { return x == 0; }))
                    << "bank " << b << " row " << row << " pad " << pad;
            }
    }
    // The last usable page still reads back (the footer ends it).
    auto tail = read(LEB_A, closer_offset(LEB_A), dev->eb_footer_bytes);
    EXPECT_EQ(tail[0], PELLIX_OP_FOOTER);

    // Nothing is placed past the payload: the next append opens the next
    // block (whose close of the old one adds nothing).
    auto next = append(PELLIX_FMT_PACKETS, test_pattern(dev->packet_data_bytes, 30), 0x90, 0x5150);
    ASSERT_EQ(next.status, 0);
    EXPECT_EQ(next.addr, pellix_addr_make(LEB_B, dev->eb_header_bytes));
    append_sync(ac);
    EXPECT_EQ(header_lba(read(LEB_B, dev->eb_header_bytes, dev->packet_bytes).data()), 0x5150u);
    for (uint32_t b = 0; b < dev->banks; b++) {
        auto rows = programmed_rows(LEB_A, b);
        EXPECT_EQ(std::count(rows.begin(), rows.end(), true), ROWS - 1);
    }
}

TEST_F(AppendLwl, AnUnflaggedBlockAndAFlaggedBlockClosedEarlyGetNoPadPages)
{
    // LEB_A flagged, closed by the transition that an append beyond it makes:
    // its pad pages are filled on the way.
    // (Zeros: nothing for the closing index, which would hold room back.)
    fill_block(LEB_A);
    ASSERT_EQ(append(PELLIX_FMT_ZEROS, {}, 0, 0, 0, 64).addr, pellix_addr_make(LEB_B, dev->eb_header_bytes));
    // LEB_B (not flagged) filled and left the same way: all its pages, none more.
    EXPECT_EQ(pellix_leb_usable_pages(dev, LEB_B), dev->block_num_pages);
    fill_block(LEB_B);
    ASSERT_EQ(append(PELLIX_FMT_ZEROS, {}, 0, 0, 0, 64).addr, pellix_addr_make(LEB_C, dev->eb_header_bytes));
    // LEB_C (flagged) closed early: padded to its page end and the page
    // after it (on the other bank's row 0) with zeros, no pad pages.
    ASSERT_EQ(point(PELLIX_REQ_CLOSE_APPEND_POINT, LEB_C), 0);
    pellix_page_pos pos;
    pellix_addr_to_page(dev, dev->append_point, &pos);
    EXPECT_EQ(pos.page, 2u);
    EXPECT_EQ(pos.offset, 0u);
    append_sync(ac);

    for (uint32_t b = 0; b < dev->banks; b++) {
        auto a = programmed_rows(LEB_A, b), bb = programmed_rows(LEB_B, b), c = programmed_rows(LEB_C, b);
        for (uint32_t row = 0; row < 2 * ROWS; row++) {
            EXPECT_EQ(a[row], row < ROWS && row != MID_ROW) << "LEB_A bank " << b << " row " << row;
            EXPECT_EQ(bb[row], row < ROWS) << "LEB_B bank " << b << " row " << row;
            EXPECT_EQ(c[row], row == 0) << "LEB_C bank " << b << " row " << row;
        }
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Completion interrupts of a batch

TEST_F(Append, ABatchInterruptsOnItsLastRequestAndAfterTenQuietCommands)
{
    // Twelve zero-fill appends submitted as one group.
    pellix_request* head = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_ZEROS, {}, 64);
    for (int i = 1; i < 12; i++) {
        pellix_request* group = head;
        pellix_request* m = pellix_request_get_bare(dev, PELLIX_GET_WAIT, &group);
        m->type = PELLIX_REQ_APPEND;
        m->data_format = PELLIX_FMT_ZEROS;
        m->length = 64;
        m->log_layout = append_layout(dev);
    }
    kvkl_spin_lock(&dev->issue_lock);
    dev->pkt_quiet_cmds = 0;
    kvkl_spin_unlock(&dev->issue_lock);
    g_all.clear();
    ASSERT_EQ(append_submit_wait(head), 0);
    ASSERT_EQ(g_all.size(), 12u);
    for (size_t i = 0; i < g_all.size(); i++) {
        auto cmds = captured_commands(dev, g_all[i]);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].mode, PELLIX_PKT_MODE_FILL);
        // Ten quiet commands force one on the eleventh; the last of the batch has one.
        EXPECT_EQ(cmds[0].interrupt, i == 10 || i == 11) << "request " << i;
    }
    kvkl_list_entry* e;
    while ((e = kvkl_list_remove_head(&head->chain))) {
        kvkl_list_init(e);
        pellix_request_put(pellix_request_from_chain(e));
    }
    pellix_request_put(head);
}

TEST(AppendOwner, AnOwnerThatCannotOpenABlockFailsTheChannelAndClearsTheAppendPoint)
{
    struct {
        const char* name;
        bool owner;
        int rc;
    } cases[] = {{"owner out of space", true, -28}, {"no owner operation", false, -25}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        append_chan* c = append_chan_create();
        ASSERT_EQ(append_erase(c, LEB_A), 0);
        append_owners().rc = k.rc;
        const vkl_log_chan_ops* ops = c->dev->log_ops;
        if (!k.owner) c->dev->log_ops = nullptr;
        {
            talvex::kern::testing::DebugCapture d(c->sc->root);
            pellix_request* r = append_request(c, PELLIX_REQ_ADVANCE_APPEND_POINT, PELLIX_FMT_UNINITIALIZED, {}, 0);
            r->addr = pellix_addr_make(PELLIX_LEB_NONE, 0);
            EXPECT_EQ(append_submit_wait(r), k.rc);
            pellix_request_put(r);
            EXPECT_TRUE(d.contains("kcd0: Out of space for request (" + std::to_string(k.rc) +
                                   ") (transition started at 65535+0)\n"));
        }
        EXPECT_TRUE(pellix_channel_failed(c->dev));
        EXPECT_EQ(pellix_addr_leb(c->dev->append_point), uint32_t(PELLIX_LEB_NONE));
        c->dev->log_ops = ops;
        append_chan_destroy(c);
    }
}

}  // namespace

namespace {

TEST_F(Append, AnAppendLargerThanABlockHoldsIsRefusedAndTheLargestThatFitsMovesOnWhole)
{
    full_pad_limits();
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes, hdr = dev->eb_header_bytes;
    pellix_request probe{};
    probe.log_layout = {hdr, dev->eb_footer_bytes, pdb, pkt};
    // No room for a packet here. An erase block's worth of on-flash bytes is
    // more than a fresh block holds after its opener: it would end up spread
    // over three blocks, so it is refused before anything is issued.
    fill_to(closer - 64);
    const uint64_t before = dev->append_point;
    const uint32_t n = dev->max_append_nand_bytes / pkt;
    ASSERT_GT(uint64_t(n) * pkt, pellix_append_block_space(dev, &probe, uint64_t(n) * pkt));
    EXPECT_EQ(append(PELLIX_FMT_PACKETS, test_pattern(size_t(n) * pdb, 29), 0x90, 0x4000).status, -22);
    EXPECT_TRUE(dbg->contains("kcd0: Append failed - size " + std::to_string(n * pkt) + " greater than max "));
    EXPECT_EQ(dev->append_point, before);

    // The largest append a block surely holds moves whole to the next block.
    uint32_t m = n;
    while (m && uint64_t(m) * pkt > pellix_append_block_space(dev, &probe, uint64_t(m) * pkt)) m--;
    ASSERT_GT(m, 0u);
    auto data = test_pattern(size_t(m) * pdb, 30);
    auto r = append(PELLIX_FMT_PACKETS, data, 0x90, 0x4000);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(pellix_addr_leb(r.addr), LEB_B);
    EXPECT_EQ(pellix_addr_leb(r.done), LEB_B);
    append_sync(ac);
    const uint32_t done = pellix_addr_offset(r.done);
    auto last = read(LEB_B, done - pkt, pkt);
    EXPECT_EQ(header_lba(last.data()), 0x4000u + m - 1);
    EXPECT_TRUE(std::equal(last.begin() + 8, last.end(), data.end() - pdb));
    EXPECT_GE(pellix_addr_offset(r.addr), hdr);
    EXPECT_FALSE(pellix_channel_failed(dev));
}

}  // namespace
