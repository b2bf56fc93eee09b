// The append resource estimate against what issue really uses: many random
// appends (every data format, lengths up to the limits, the padding, atomic,
// indexed and minimum-length flags, append points near page ends, the closer
// offset and erase-block ends forcing splits and transitions) and
// append-point requests, submitted in batches through varkel_make_request on
// a running channel of the simulated card. For every request the estimate
// charged at validation covers, class by class, what its handler issued plus
// what the flush records it opened took; no "used too many resources" fault
// is ever logged; and once everything has completed every class is back at
// its maximum.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/channel/append.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/channel/validate.h"
#include "driver/tests/rig/append_chan.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;

// ---- the check around the real handlers ----------------------------------------

std::vector<std::string> g_faults;
uint64_t g_checked = 0;
uint64_t g_lwl_pages = 0;
pellix_issue_fn g_real[PELLIX_REQ_NTYPES];

void checked_issue(nand_dev* dev, pellix_request* req)
{
    uint32_t charged[PELLIX_RES_NCLASSES];
    memcpy(charged, req->resources, sizeof charged);
    const uint32_t reserved_before = dev->flush_reserved;
    g_real[req->type](dev, req);
    // Flush records opened for the pages a closed block's last-word-line
    // map-out holds back (past its usable pages).
    for (uint32_t i = reserved_before; i != dev->flush_reserved; i = (i + 1) & PELLIX_FLUSH_MASK) {
        const pellix_flush_record& r = dev->flush_records[i];
        if (r.page >= pellix_leb_usable_pages(dev, r.leb)) {
            g_lwl_pages++;
            EXPECT_GT(r.phys_page, dev->lwl_map ? dev->lwl_map[pellix_leb_usable_pages(dev, r.leb) - 1] : 0);
        }
    }
    // The completion marker that the issue step adds after the handler of an
    // append-point request on every bank whose command count moved.
    uint32_t used[PELLIX_RES_NCLASSES];
    memcpy(used, req->resources_issued, sizeof used);
    if (req->type >= PELLIX_REQ_SET_APPEND_POINT && req->type <= PELLIX_REQ_CLOSE_APPEND_POINT)
        for (uint32_t b = 0; b < dev->banks; b++)
            if (dev->bank_tag[b] != req->tag_begin[b] && dev->bank_since_forced[b] != 0)
                used[PELLIX_RES_BANK_CMD + b]++;
    g_checked++;
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) {
        // What is left of the charge after the flush records took theirs.
        uint32_t flush_took = charged[c] >= req->resources[c] ? charged[c] - req->resources[c] : 0;
        if (used[c] + flush_took > charged[c]) {
            std::ostringstream s;
            s << pellix_request_type_name(req->type) << " " << pellix_data_format_name(req->data_format) << " len "
              << req->length << " flags 0x" << std::hex << req->flags << std::dec << ": class " << c << " ("
              << pellix_resource_names[c] << ") charged " << charged[c] << ", issued " << used[c] << ", flush records "
              << flush_took;
            g_faults.push_back(s.str());
        }
    }
}

// ---- random requests ---------------------------------------------------------------

struct gen {
    std::mt19937 rng;
    explicit gen(uint32_t seed) : rng(seed) {}
    uint32_t below(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

std::string last_lines(const std::string& text, size_t n = 20)
{
    size_t at = text.size();
    for (size_t i = 0; i < n && at != std::string::npos && at > 0; i++) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at);
}

class AppendResources : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        ac = append_chan_create(32, GetParam() % 3);
        dev = ac->dev;
        // Parts that program pages in pairs pad a closed block to a pair.
        dev->slc_mode_feature = GetParam() / 3 == 1;
        if (GetParam() / 3 == 2) {
            // A last-word-line map (a middle row and the last two mapped
            // out) and every other LEB flagged: a flagged block closed full
            // also zero-fills the four pages after its last mapped one.
            const uint16_t rows[] = {5, 14, 15};
            pellix_lwl_map_free(dev);
            ASSERT_EQ(pellix_lwl_map_init(dev, rows, 3, false), 0);
            ASSERT_EQ(dev->lwl_pad_pages, 4u);
            for (uint32_t e = 2; e < dev->num_erase_blocks; e += 2)
                std::atomic_ref<uint32_t>(pellix_eb_info_get(dev, e)->flags).fetch_or(PELLIX_EBI_LWL);
        }
        // Appends larger than one block holds are refused at validation: the
        // generator stays within that (worked out for the largest size).
        pellix_request probe{};
        probe.log_layout = {dev->eb_header_bytes, dev->eb_footer_bytes, dev->packet_data_bytes, dev->packet_bytes};
        span_cap = pellix_append_block_space(dev, &probe, dev->max_append_nand_bytes);
        ASSERT_GT(span_cap, 0u);
        for (int t : {PELLIX_REQ_APPEND, PELLIX_REQ_SET_APPEND_POINT, PELLIX_REQ_ADVANCE_APPEND_POINT,
                      PELLIX_REQ_CLOSE_APPEND_POINT}) {
            g_real[t] = pellix_issue_handlers[t];
            pellix_issue_handlers[t] = checked_issue;
        }
        g_faults.clear();
        g_checked = 0;
        g_lwl_pages = 0;
    }
    void TearDown() override
    {
        for (int t : {PELLIX_REQ_APPEND, PELLIX_REQ_SET_APPEND_POINT, PELLIX_REQ_ADVANCE_APPEND_POINT,
                      PELLIX_REQ_CLOSE_APPEND_POINT})
            pellix_issue_handlers[t] = g_real[t];
        EXPECT_TRUE(ac->sc->card->faults().empty()) << ac->sc->card->faults()[0];
        pellix_lwl_map_free(dev);
        append_chan_destroy(ac);
    }

    // Keeps a few erased LEBs ahead of the log owner: the oldest written LEB
    // that is not the append LEB is erased again.
    void keep_erased()
    {
        auto& o = append_owners();
        // A batch of up to six requests of up to an erase block each, split
        // over two, and a few append-point moves.
        while (o.next.size() < 16) {
            uint32_t leb;
            if (fresh < dev->num_erase_blocks) {
                leb = fresh++;
            } else {
                leb = written.front();
                written.erase(written.begin());
                if (leb == pellix_addr_leb(dev->append_point)) {
                    written.push_back(leb);
                    continue;
                }
            }
            ASSERT_EQ(append_erase(ac, leb), 0);
            written.push_back(leb);
        }
    }

    pellix_request* random_append(gen& g)
    {
        const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes;
        const uint32_t fmts[] = {PELLIX_FMT_PACKETS, PELLIX_FMT_RAW, PELLIX_FMT_RAW_PACKETS, PELLIX_FMT_ZEROS};
        const uint32_t fmt = fmts[g.below(4)];
        uint64_t flags = 0;
        for (uint64_t f : {PELLIX_RF_PAD_START, PELLIX_RF_PAD_END, PELLIX_RF_SKIP_PAGE, PELLIX_RF_MIN_CONTIG})
            if (g.chance(20)) flags |= f;
        if (fmt == PELLIX_FMT_PACKETS && g.chance(25))
            flags |= PELLIX_RF_ATOMIC | (g.chance(50) ? uint64_t(PELLIX_RF_LAST_PACKET_SEP) : 0);
        // On-flash size limit and, with flags 21/22, half a page of payload.
        uint64_t max_len = std::min<uint64_t>(dev->max_append_nand_bytes, span_cap);
        if (fmt == PELLIX_FMT_PACKETS) max_len = max_len / pkt * pdb;
        if (flags & (PELLIX_RF_SKIP_PAGE | PELLIX_RF_MIN_CONTIG))
            max_len = std::min<uint64_t>(max_len, dev->min_page_size / 2);
        // Mostly short, now and then up to the limit.
        uint64_t len =
            g.chance(10) ? 1 + g.below(uint32_t(max_len)) : 1 + g.below(uint32_t(std::min<uint64_t>(max_len, 8 * pkt)));
        uint32_t unit = fmt == PELLIX_FMT_PACKETS ? pdb : fmt == PELLIX_FMT_RAW_PACKETS ? pkt : dev->word_bytes;
        len = std::max<uint64_t>(unit, len / unit * unit);
        if (g.chance(10)) {
            flags |= PELLIX_RF_INDEXED_PACKET;
            len = unit;
            // The synchronous append's form: one small record in raw bytes,
            // aligned to a packet at both ends.
            if (fmt == PELLIX_FMT_RAW) {
                flags |= PELLIX_RF_PAD_START | PELLIX_RF_PAD_END;
                len = 8 * (1 + g.below(pkt / 8));
            }
        }
        // Grooming: raw packets with a descriptor ring, indexed run by run.
        std::vector<std::tuple<uint32_t, uint8_t, uint64_t>> runs;
        if (fmt == PELLIX_FMT_RAW_PACKETS && !(flags & PELLIX_RF_INDEXED_PACKET) && g.chance(30)) {
            flags |= PELLIX_RF_GROOMER;
            for (uint32_t left = uint32_t(len / pkt); left;) {
                uint32_t n = std::min(left, 1 + g.below(g.chance(50) ? 3 : 200));
                runs.push_back({n, uint8_t(g.chance(80) ? 0x90 : 0xA0), uint64_t(g.below(1u << 30))});
                left -= n;
            }
        }
        std::vector<uint8_t> data;
        if (fmt != PELLIX_FMT_ZEROS) data = test_pattern(size_t(len), g.rng());
        pellix_request* r = append_request(ac, PELLIX_REQ_APPEND, fmt, data, uint32_t(len));
        r->flags |= flags;
        r->opcode = g.chance(80) ? 0x90 : 0xA0;
        // LBAs whose low word wraps now and then; system addresses for 0xA0.
        r->packet_addr = r->opcode == 0xA0 ? uint64_t(0xfffffffffc0000ull) + g.below(0x100)
                         : g.chance(10)    ? uint64_t(0x300000000ull) - g.below(64)
                                           : uint64_t(g.below(1u << 30));
        r->min_contig = (flags & PELLIX_RF_MIN_CONTIG) ? g.below(uint32_t(len) + 1) / 8 * 8 : 0;
        if (!runs.empty()) {
            rings.push_back(append_make_ring(runs));
            const append_groom_ring& ring = rings.back();
            r->desc_ring = ring.bytes.data();
            r->desc_ring_size = ring.size;
            r->desc_first = 0;
            r->desc_end = ring.end;
        }
        return r;
    }

    // Zeros that bring the append point near a page end or the closer offset.
    pellix_request* approach(gen& g)
    {
        const uint32_t leb = pellix_addr_leb(dev->append_point), off = pellix_addr_offset(dev->append_point);
        pellix_page_pos pos;
        pellix_addr_to_page(dev, dev->append_point, &pos);
        uint32_t page_end = off - pos.offset + pellix_page_payload_bytes(dev, leb, pos.page);
        uint32_t closer =
            dev->eb_header_bytes + (pellix_leb_payload_bytes(dev, leb) - dev->eb_header_bytes - dev->eb_footer_bytes) /
                                       dev->packet_bytes * dev->packet_bytes;
        uint32_t target = (g.chance(50) ? page_end : closer) - 8 * g.below(2 * dev->packet_bytes / 8);
        if (target <= off + 8) return nullptr;
        uint32_t n = uint32_t(std::min<uint64_t>({target - off, dev->max_append_nand_bytes, span_cap})) & ~7u;
        pellix_request* r = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_ZEROS, {}, n);
        return r;
    }

    // Brings the append point into a flagged block and fills it to its end,
    // one request at a time; the next append then closes it full. Where the
    // random part closed its blocks is its own affair: this close happens
    // whatever it did.
    void close_a_flagged_block_full()
    {
        auto flagged = [&] {
            const uint32_t leb = pellix_addr_leb(dev->append_point);
            pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
            return ebi && (std::atomic_ref<uint32_t>(ebi->flags).load() & PELLIX_EBI_LWL);
        };
        auto submit = [&](pellix_request* r) {
            EXPECT_EQ(append_submit_wait(r), 0) << pellix_request_type_name(r->type) << " " << r->length;
            pellix_request_put(r);
        };
        for (int i = 0; i < 8 && !flagged(); i++) {
            keep_erased();
            pellix_request* r = append_request(ac, PELLIX_REQ_ADVANCE_APPEND_POINT, PELLIX_FMT_UNINITIALIZED, {}, 0);
            r->addr = pellix_addr_make(pellix_addr_leb(dev->append_point), 0);
            submit(r);
        }
        ASSERT_TRUE(flagged());
        const uint32_t leb = pellix_addr_leb(dev->append_point);
        const uint32_t closer =
            dev->eb_header_bytes + (pellix_leb_payload_bytes(dev, leb) - dev->eb_header_bytes - dev->eb_footer_bytes) /
                                       dev->packet_bytes * dev->packet_bytes;
        for (uint32_t off;
             (off = pellix_addr_offset(dev->append_point)) < closer && pellix_addr_leb(dev->append_point) == leb;) {
            const uint32_t n = uint32_t(std::min<uint64_t>({closer - off, dev->max_append_nand_bytes, span_cap})) & ~7u;
            ASSERT_GT(n, 0u);
            submit(append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_ZEROS, {}, n));
        }
        // A closing index takes room before the closer: the fill may have
        // closed the block already.
        keep_erased();
        if (pellix_addr_leb(dev->append_point) == leb)
            submit(append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_ZEROS, {}, 8));
        ASSERT_NE(pellix_addr_leb(dev->append_point), leb) << "the block was closed";
    }

    pellix_request* point_request(gen& g)
    {
        int32_t type = g.chance(50) ? PELLIX_REQ_ADVANCE_APPEND_POINT : PELLIX_REQ_CLOSE_APPEND_POINT;
        pellix_request* r = append_request(ac, type, PELLIX_FMT_UNINITIALIZED, {}, 0);
        r->addr = pellix_addr_make(pellix_addr_leb(dev->append_point), 0);
        return r;
    }

    append_chan* ac = nullptr;
    nand_dev* dev = nullptr;
    uint64_t span_cap = UINT64_MAX;  // largest on-flash append length generated
    uint32_t fresh = 2;
    std::vector<uint32_t> written;
    std::deque<append_groom_ring> rings;  // kept while their requests are in flight
};

TEST_P(AppendResources, TheEstimateCoversWhatIssueUsesAndEveryResourceComesBack)
{
    DebugCapture dbg(ac->sc->root);
    gen g(0x5eed0000u + GetParam());
    keep_erased();
    {
        pellix_request* r = append_request(ac, PELLIX_REQ_ADVANCE_APPEND_POINT, PELLIX_FMT_UNINITIALIZED, {}, 0);
        r->addr = pellix_addr_make(PELLIX_LEB_NONE, 0);
        ASSERT_EQ(append_submit_wait(r), 0);
        pellix_request_put(r);
    }
    uint32_t transitions_before = uint32_t(append_owners().opened.size());
    uint32_t requests = 0;
    for (int batch = 0; batch < 120; batch++) {
        keep_erased();
        // A batch of independent requests, in flight together.
        std::vector<pellix_request*> reqs;
        uint32_t n = 1 + g.below(6);
        for (uint32_t i = 0; i < n; i++) {
            pellix_request* r = nullptr;
            uint32_t pick = g.below(100);
            if (pick < 15)
                r = approach(g);
            else if (pick < 19)
                r = point_request(g);
            if (!r) r = random_append(g);
            reqs.push_back(r);
        }
        for (pellix_request* r : reqs) {
            r->flags |= PELLIX_RF_SYNC;
            std::atomic_ref<uint32_t>(r->ioctx->flags).store(0);
            int32_t rc = varkel_make_request(r);
            EXPECT_EQ(rc, 0) << pellix_data_format_name(r->data_format) << " " << r->length;
        }
        for (pellix_request* r : reqs) {
            varkel_ioctx_wait(r->ioctx);
            EXPECT_EQ(r->status, 0) << pellix_request_type_name(r->type) << " "
                                    << pellix_data_format_name(r->data_format) << " " << r->length;
            pellix_request_put(r);
        }
        requests += n;
        rings.clear();
        ASSERT_FALSE(pellix_channel_failed(dev)) << last_lines(dbg.text());
        // The owner ran dry only if something failed to erase.
        ASSERT_FALSE(append_owners().next.empty());
    }
    EXPECT_GT(g_checked, requests / 2);
    EXPECT_GE(append_owners().opened.size() - transitions_before, 5u) << "erase-block ends were reached";
    if (dev->lwl_map) {
        const uint64_t before = g_lwl_pages;
        close_a_flagged_block_full();
        EXPECT_GT(g_lwl_pages, before) << "a flagged block closed full";
    } else {
        EXPECT_EQ(g_lwl_pages, 0u);
    }
    append_sync(ac);
    for (const std::string& f : g_faults) ADD_FAILURE() << f;
    EXPECT_EQ(dbg.count("used too many resources"), 0u);
    // Every class back at its maximum.
    EXPECT_TRUE(sim_wait([&] {
        for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
            if (dev->resource_avail[c] + std::atomic_ref<uint32_t>(dev->resource_returned[c]).load() !=
                dev->resource_max[c])
                return false;
        return true;
    }));
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
        EXPECT_EQ(dev->resource_avail[c] + dev->resource_returned[c], dev->resource_max[c])
            << pellix_resource_names[c] << " (" << c << ")";
}

// Index modes (mod 3): none, every packet, system packets only; 3 to 5, a
// part that programs its pages in pairs; 6 to 8, a last-word-line map.
INSTANTIATE_TEST_SUITE_P(IndexModes, AppendResources, ::testing::Values(0u, 1u, 2u, 4u, 6u, 7u));

}  // namespace
