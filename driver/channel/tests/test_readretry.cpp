// Read retry, pad accounting and magic mismatches on a running channel of
// the simulated card: pages are written with page-program requests, pads are
// damaged with the card's fault plan, and reads go through the whole channel
// (validation, issue, ECC events, retirement, completion threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/channel/ecc_hw.h"
#include "driver/channel/geometry.h"
#include "driver/channel/padfail.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/channel/readretry.h"
#include "driver/channel/validate.h"
#include "driver/tests/rig/append_chan.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_sync.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/nand/channel.h"

namespace {

using talvex::kern::testing::DebugCapture;
using talvex::sim::nand::NandChannel;

class ReadRetry : public ::testing::Test {
protected:
    virtual sim_chan_cfg card() const { return {}; }
    void SetUp() override
    {
        sc = sim_chan_create(card());
        ASSERT_EQ(sc->init_rc, 0);
        ASSERT_EQ(sc->start_rc, 0);
        dev = sc->dev;
        // The real validation rules (they apply the erase block's pad choice).
        for (uint32_t t = 0; t < PELLIX_REQ_NTYPES; t++) test_validate_hook[t] = pellix_validate_rules[t];
        ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
        sim_full_map_install(dev, map);
        nand = dynamic_cast<NandChannel*>(sc->card->module(0, "nand"));
        ASSERT_TRUE(nand);
        page_bytes = pellix_page_payload_bytes(dev, 4, 0);
        ASSERT_GT(page_bytes, 0u);
        ASSERT_GE(dev->banks, 2u);
        ASSERT_EQ(dev->parity_pads, 1u);
        dbg = std::make_unique<DebugCapture>(sc->root);
    }
    void TearDown() override
    {
        dbg.reset();
        EXPECT_TRUE(sc->card->faults().empty());
        sim_chan_destroy(sc);
        for (void* b : buffers) kvkl_free(b);
    }
    void* buffer(uint32_t n)
    {
        buffers.push_back(kvkl_zalloc(n, KVKL_TAG_KOBJ));
        return buffers.back();
    }
    // Writes `pages` bank pages of the LEB with a pattern; returns the bytes.
    std::vector<uint8_t> program(uint16_t leb, uint16_t pages, uint32_t seed)
    {
        std::vector<uint8_t> all;
        for (uint16_t p = 0; p < pages; p++) {
            auto d = test_pattern(page_bytes, seed + p);
            void* src = buffer(page_bytes);
            memcpy(src, d.data(), d.size());
            EXPECT_EQ(varkel_sync_page_program(dev, pellix_addr_make(leb, p * page_bytes), src, page_bytes), 0);
            all.insert(all.end(), d.begin(), d.end());
        }
        return all;
    }
    std::vector<uint8_t> read(uint16_t leb, uint32_t off, uint32_t len, int32_t* st)
    {
        auto* b = static_cast<uint8_t*>(buffer(len));
        *st = varkel_sync_read(dev, pellix_addr_make(leb, off), b, len, 0);
        return {b, b + len};
    }
    uint32_t row(uint16_t leb, uint16_t page) const
    {
        return ((dev->block_base + leb) << dev->addr_page_bits) | (page >> dev->page_shift);
    }
    // A pad whose first bytes of a page read with every bit flipped: far more
    // than the code corrects in the page's first chunk.
    void weak_pad(uint16_t leb, uint16_t page, uint32_t pad)
    {
        for (uint32_t o = 0; o < 8; o++)
            nand->faults().pad_bits.push_back({page % dev->banks, row(leb, page), pad, o, 0xff, -1});
    }
    uint64_t rotations() const { return dev->rr_rotations.load(); }
    pellix_eb_info* ebi(uint16_t leb) { return pellix_eb_info_get(dev, leb); }
    // Every slot is free and no read waits for one. A slot is released after
    // its read's callback has run, so this waits for that state.
    bool slots_free() const
    {
        return sim_wait([this] {
            kvkl_spin_lock(&dev->rr_lock);
            bool free = dev->rr_q.count == 0;
            for (uint32_t i = 0; free && i < dev->rr_slot_count; i++)
                free = !dev->rr_slots[i].owner && !dev->rr_slots[i].state;
            kvkl_spin_unlock(&dev->rr_lock);
            return free;
        });
    }

    sim_chan* sc = nullptr;
    nand_dev* dev = nullptr;
    sim_full_map map;
    NandChannel* nand = nullptr;
    uint32_t page_bytes = 0;
    std::vector<void*> buffers;
    std::unique_ptr<DebugCapture> dbg;
};

// A chunk that one pad makes uncorrectable reads back exactly once that pad
// is rebuilt from parity; the pad that worked is remembered for the erase
// block (later reads substitute it from the start) and for the bank (another
// erase block's rotation starts there).
TEST_F(ReadRetry, AChunkLostOnOnePadIsRebuiltFromParityAndThePadIsRemembered)
{
    struct {
        const char* name;
        uint16_t leb, other_leb;
        uint16_t page;  // its bank is page mod banks
        uint32_t pad;
        bool dead;  // the whole pad reads garbage, else weak bytes in one chunk
        uint8_t chip_count = 0;  // the pad's chip error counter before
    } cases[] = {
        {"weak bytes on bank 1 pad 3", 4, 5, 1, 3, false},
        {"dead pad 5 on bank 0", 6, 7, 2, 5, true},
        {"dead first pad on bank 1", 8, 9, 3, 0, true},
        {"dead pad 6 on bank 1, its chip counter full", 16, 17, 1, 6, true, 255},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        const uint32_t bank = k.page % dev->banks;
        auto data = program(k.leb, 4, 10 + k.leb);
        auto other = program(k.other_leb, 4, 50 + k.leb);
        const uint32_t off = k.page * page_bytes, len = 3 * dev->ecc_chunk_size;
        if (k.chip_count) dev->chip_errors[bank][k.pad] = k.chip_count;
        const uint8_t chips_before = dev->chip_errors[bank][k.pad];
        if (k.dead)
            nand->faults().dead_pads.insert({bank, k.pad});
        else
            weak_pad(k.leb, k.page, k.pad);

        int32_t st = 1;
        auto got = read(k.leb, off, len, &st);
        EXPECT_EQ(st, 0);
        EXPECT_TRUE(got == std::vector<uint8_t>(data.begin() + off, data.begin() + off + len));
        EXPECT_EQ(dev->bank_pad_choice[bank], k.pad);
        EXPECT_EQ(ebi(k.leb)->bank_state[bank], k.pad);
        for (uint32_t plane = 0; plane < dev->planes; plane++)
            EXPECT_GE(ebi(k.leb)->pad_status[bank][plane][k.pad], PELLIX_PAD_REBUILT);
        EXPECT_EQ(dev->chip_errors[bank][k.pad], std::min(255, chips_before + 1)) << "saturates at 255";
        EXPECT_TRUE(ebi(k.leb)->flags & PELLIX_EBI_NEEDS_SCAN) << "the rebuilt pad's erase block is scanned";
        EXPECT_TRUE(slots_free());

        // The same erase block and bank: substituted from the start, no retry.
        uint64_t before = rotations();
        got = read(k.leb, off, len, &st);
        EXPECT_EQ(st, 0);
        EXPECT_TRUE(got == std::vector<uint8_t>(data.begin() + off, data.begin() + off + len));
        EXPECT_EQ(rotations(), before);

        // Another erase block of the bank: one try, with the bank's pad.
        if (k.dead) {
            before = rotations();
            got = read(k.other_leb, off, len, &st);
            EXPECT_EQ(st, 0);
            EXPECT_TRUE(got == std::vector<uint8_t>(other.begin() + off, other.begin() + off + len));
            EXPECT_EQ(rotations(), before + 1);
            EXPECT_EQ(ebi(k.other_leb)->bank_state[bank], k.pad);
        }
        nand->faults().dead_pads.clear();
        nand->faults().pad_bits.clear();
    }
    EXPECT_EQ(dbg->count("read failed"), 0u);
    EXPECT_FALSE(pellix_channel_failed(dev));
}

// Reads failing on one LEB and bank while another retries there wait for its
// slot; each completes once, with the bytes written.
TEST_F(ReadRetry, ConcurrentReadersOfOneSlotAllCompleteExactlyOnce)
{
    const uint16_t leb = 10, page = 1;
    const uint32_t bank = page % dev->banks;
    auto data = program(leb, 2, 77);
    nand->faults().dead_pads.insert({bank, 2});
    sim_dones().done.clear();
    constexpr uint32_t N = 8;
    const uint32_t len = 2 * dev->ecc_chunk_size;
    std::vector<uint8_t*> bufs;
    for (uint32_t i = 0; i < N; i++) {
        pellix_request* r = sim_request(dev, PELLIX_REQ_READ, leb, i + 1);
        ASSERT_TRUE(r);
        r->data_format = PELLIX_FMT_RAW;
        r->addr = pellix_addr_make(leb, page * page_bytes + i * 1024);
        r->length = len;
        bufs.push_back(static_cast<uint8_t*>(buffer(len)));
        ASSERT_EQ(varkel_ll_map_user_pages(r->ioctx, &r->sgl, bufs.back(), len), 0);
        ASSERT_EQ(varkel_make_request(r), 0);
    }
    ASSERT_TRUE(sim_dones().wait_for(N));
    // Nothing completes twice: a few more worker passes bring no completion.
    ASSERT_TRUE(sim_worker_passes(dev, 3));
    auto tags = sim_dones().tags();
    std::sort(tags.begin(), tags.end());
    ASSERT_EQ(tags.size(), size_t(N));
    for (uint32_t i = 0; i < N; i++) {
        EXPECT_EQ(tags[i], i + 1);
        EXPECT_EQ(sim_dones().done[i].status, 0);
        uint32_t off = page * page_bytes + i * 1024;
        EXPECT_TRUE(std::vector<uint8_t>(bufs[i], bufs[i] + len) ==
                    std::vector<uint8_t>(data.begin() + off, data.begin() + off + len))
            << "reader " << i;
    }
    EXPECT_TRUE(slots_free());
    EXPECT_EQ(dev->bank_pad_choice[bank], 2u);
    nand->faults().dead_pads.clear();
}

// Two bad pads in one row: no single substitution rebuilds the chunk. The
// read tries every data pad once, then completes with the uncorrectable
// status and the report, and changes nothing that a success would.
TEST_F(ReadRetry, AChunkNoSubstitutionRecoversFailsTheReadWithItsReport)
{
    const uint16_t leb = 12, page = 1;
    const uint32_t bank = page % dev->banks;
    program(leb, 2, 90);
    weak_pad(leb, page, 1);
    weak_pad(leb, page, 4);
    const uint64_t before = rotations();
    const uint32_t choice = dev->bank_pad_choice[bank];
    const uint32_t off = page * page_bytes + 64, len = 512;
    int32_t st = 0;
    read(leb, off, len, &st);
    EXPECT_EQ(st, PELLIX_EUECC);
    char want[160];
    snprintf(want, sizeof want, "read failed (%u:%u - %u). EB read count = ", unsigned(leb), off, len);
    EXPECT_EQ(dbg->count(want), 1u) << dbg->text();
    EXPECT_EQ(dbg->count("read failed"), 1u);
    EXPECT_EQ(dbg->count("unexpected state"), 0u);
    EXPECT_EQ(rotations() - before, uint64_t(std::popcount(map.recs[leb].data_mask[bank])));
    EXPECT_EQ(ebi(leb)->read_failures[bank], 1u);
    EXPECT_TRUE(ebi(leb)->flags & PELLIX_EBI_NEEDS_SCAN);
    EXPECT_EQ(ebi(leb)->bank_state[bank], 0xffffffffu);
    for (uint32_t w = 0; w < 15; w++) EXPECT_EQ(ebi(leb)->pad_status_bits[w], 0u);
    EXPECT_EQ(dev->bank_pad_choice[bank], choice);
    for (auto& c : dev->chip_errors)
        for (uint8_t v : c) EXPECT_EQ(v, 0);
    EXPECT_TRUE(slots_free());
    EXPECT_FALSE(pellix_channel_failed(dev));
    nand->faults().pad_bits.clear();

    // A read marked not to be retried fails at once and says nothing.
    weak_pad(leb, page, 1);
    weak_pad(leb, page, 4);
    auto* b = buffer(len);
    EXPECT_EQ(varkel_sync_read(dev, pellix_addr_make(leb, off), b, len, PELLIX_RF_NO_RETRY), PELLIX_EUECC);
    EXPECT_EQ(dbg->count("read failed"), 1u);
    nand->faults().pad_bits.clear();
}

// A read whose second try no longer passes validation completes with -5
// through the fail queue, once, and hands the slot on: readers waiting on the
// same slot take it in turn and end the same way.
TEST_F(ReadRetry, AReadWhoseRequeueFailsValidationCompletesWithMinus5AndHandsTheSlotOn)
{
    const uint16_t leb = 18, page = 1;
    const uint32_t bank = page % dev->banks;
    program(leb, 2, 61);
    nand->faults().dead_pads.insert({bank, 4});
    const auto real = pellix_validate_rules[PELLIX_REQ_READ];
    test_validate_hook[PELLIX_REQ_READ] = [real](nand_dev* d, pellix_request* r) {
        return (r->flags & PELLIX_RF_RR_REQUEUED) ? -22 : real(d, r);
    };
    sim_dones().done.clear();
    constexpr uint32_t N = 3;
    const uint32_t len = dev->ecc_chunk_size;
    for (uint32_t i = 0; i < N; i++) {
        pellix_request* r = sim_request(dev, PELLIX_REQ_READ, leb, i + 1);
        ASSERT_TRUE(r);
        r->data_format = PELLIX_FMT_RAW;
        r->addr = pellix_addr_make(leb, page * page_bytes + i * 1024);
        r->length = len;
        ASSERT_EQ(varkel_ll_map_user_pages(r->ioctx, &r->sgl, buffer(len), len), 0);
        ASSERT_EQ(varkel_make_request(r), 0);
    }
    ASSERT_TRUE(sim_dones().wait_for(N));
    ASSERT_TRUE(sim_worker_passes(dev, 3));
    ASSERT_EQ(sim_dones().size(), size_t(N)) << "each completes once";
    for (auto& d : sim_dones().done) EXPECT_EQ(d.status, -5) << "tag " << d.tag;
    EXPECT_TRUE(slots_free());
    EXPECT_EQ(dbg->count("read failed"), 0u) << "a read that was not retried to the end is not reported";
    EXPECT_FALSE(pellix_channel_failed(dev));
    test_validate_hook[PELLIX_REQ_READ] = real;
    nand->faults().dead_pads.clear();
}

// A bank whose LEB record leaves it no data pad cannot rotate: both state
// messages, and on a part without equalization (no sweep) the read completes
// at once with its error and report.
TEST_F(ReadRetry, ABankWithoutDataPadsCannotRotateAndTheReadEndsWithItsReport)
{
    const uint16_t leb = 14, page = 1;
    const uint32_t bank = page % dev->banks;
    const uint32_t mask = map.recs[leb].data_mask[bank];
    const uint8_t eq_capable = dev->eq_capable;
    map.recs[leb].data_mask[bank] = 0;
    dev->eq_capable = 0;
    {
        const size_t no_pads = dbg->count("unexpected state: no valid pads, LEB 14 bank 1 mask 0x0.");
        const size_t rrpss = dbg->count("unexpected state: rrpss failed");
        const size_t reports = dbg->count("read failed (14:");
        const uint64_t rotations_before = rotations();
        const uint64_t sweeps = dev->rr_sweeps.load();
        varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
        ASSERT_TRUE(ctx);
        pellix_request* r = ctx->request;
        r->type = PELLIX_REQ_READ;
        r->addr = pellix_addr_make(leb, page * page_bytes);
        r->length = 512;
        r->first_page = r->err_page = pellix_page_pos{leb, page, 0};
        r->status = PELLIX_EUECC;
        EXPECT_TRUE(pellix_read_retry_check(dev, r)) << "complete now";
        EXPECT_EQ(r->status, PELLIX_EUECC);
        EXPECT_FALSE(r->flags & (PELLIX_RF_RR_PAD_VALID | PELLIX_RF_EQ_SETTINGS));
        EXPECT_EQ(dbg->count("unexpected state: no valid pads, LEB 14 bank 1 mask 0x0."), no_pads + 1);
        EXPECT_EQ(dbg->count("unexpected state: rrpss failed"), rrpss + 1);
        EXPECT_EQ(dbg->count("read failed (14:"), reports + 1);
        EXPECT_EQ(rotations(), rotations_before);
        EXPECT_EQ(dev->rr_sweeps.load(), sweeps);
        EXPECT_EQ(r->rr_slot, nullptr);
        EXPECT_TRUE(slots_free());
        pellix_request_put(r);
    }
    dev->eq_capable = eq_capable;
    map.recs[leb].data_mask[bank] = mask;
}

// Corrected bits are charged to the pad that stored each flipped byte; with
// a substituted pad its bytes were rebuilt from the parity pad, so the flips
// of every whole stripe row fold into one charge of the parity pad.
TEST_F(ReadRetry, CorrectedBitsAreChargedToTheirPadsAndFoldedIntoTheParityPad)
{
    ASSERT_EQ(dev->total_pads, 8u);
    ASSERT_EQ(dev->planes, 1u);
    ASSERT_EQ(map.recs[4].data_mask[0], 0x7fu);
    ASSERT_EQ(map.recs[4].parity_pad[0], 7u);
    const uint32_t R = dev->ecc_chunk_size_raw;
    ASSERT_EQ(R % 7, 4u) << "the second chunk starts on pad 4";
    auto bit = [](uint32_t byte, uint32_t b) { return byte * 8 + b; };
    const uint32_t last = R - 1;  // the last row of the first chunk is partial
    struct {
        const char* name;
        uint16_t page;
        uint32_t chunk_offset;
        uint32_t sub_bank, sub_pad;  // sub_pad all ones: no substitution
        std::vector<uint32_t> positions;
        std::map<uint32_t, uint32_t> want;  // chip -> bits
    } cases[] = {
        {"no substitution: byte by byte over the data pads",
         0,
         0,
         0,
         ~0u,
         {bit(0, 0), bit(1, 3), bit(6, 7), bit(7, 1)},
         {{0, 2}, {1, 1}, {6, 1}}},
        {"a flip in the substituted pad's byte is the parity pad's", 0, 0, 0, 3, {bit(3, 5)}, {{7, 1}}},
        {"flips of one bit position in a row cancel in the fold", 0, 0, 0, 3, {bit(0, 1), bit(1, 1)}, {{0, 1}, {1, 1}}},
        {"each row folds on its own, in any order", 0, 0, 0, 3, {bit(7, 0), bit(0, 0)}, {{0, 2}, {7, 2}}},
        {"two bits of one row fold to two", 0, 0, 0, 3, {bit(2, 0), bit(5, 6)}, {{2, 1}, {5, 1}, {7, 2}}},
        {"the partial last row is not folded", 0, 0, 0, 3, {bit(last - 2, 2)}, {{(last - 2) % 7, 1}}},
        {"a chunk starting mid-row: its first row is partial",
         0,
         R,
         0,
         3,
         {bit(0, 0), bit(3, 0)},
         {{4, 1}, {0, 1}, {7, 1}}},
        {"the chunk's own bank: bank 1 folds into its parity pad",
         1,
         0,
         1,
         3,
         {bit(3, 0), bit(8, 4)},
         {{8 + 1, 1}, {8 + 7, 2}}},
        {"another bank's substitution changes nothing", 0, 0, 1, 3, {bit(3, 0)}, {{3, 1}}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        pellix_request r{};
        for (auto& p : r.rr_pad) p = ~0u;
        if (k.sub_pad != ~0u) {
            r.flags = PELLIX_RF_RR_PAD_VALID;
            r.rr_pad[k.sub_bank] = k.sub_pad;
        }
        pellix_page_pos pos{4, k.page, k.chunk_offset};
        std::vector<uint32_t> counts(480, 7);
        pellix_charge_bits(dev, &r, &pos, uint32_t(k.positions.size()), k.positions.data(), counts.data());
        std::map<uint32_t, uint32_t> got;
        for (uint32_t c = 0; c < 480; c++)
            if (counts[c]) got[c] = counts[c];
        EXPECT_EQ(got, k.want);
    }
}

// ---------------------------------------------------------------------------
// Header mismatches of packet reads

// The same channel on a part whose reads take equalization settings.
class ReadRetryEq : public ReadRetry {
protected:
    sim_chan_cfg card() const override
    {
        sim_chan_cfg c;
        c.nand = {{"part", "2C 88 04 4B A9"}};
        return c;
    }
    // What the erase block's bank reads with now (every row, every pad).
    std::vector<uint8_t> current(uint16_t leb, uint32_t bank)
    {
        const size_t n = size_t(PELLIX_EQ_ROWS) * dev->total_pads;
        std::vector<uint8_t> v(n);
        kvkl_spin_lock(&dev->eq_lock);
        std::memcpy(v.data(), &dev->eq_current[(size_t(leb) * dev->banks + bank) * n], n);
        kvkl_spin_unlock(&dev->eq_lock);
        return v;
    }
    // The setting of sweep step k (the equalization layer's order: the
    // centre, one step below, one above, two below, ...).
    int8_t sweep_value(uint32_t k) const
    {
        const int32_t positions = (int32_t(dev->rr_high) - dev->rr_low) / dev->rr_step + 1;
        const int32_t m = k % 2 ? int32_t(k / 2) : -int32_t(k / 2);
        return int8_t(dev->rr_low + positions / 2 * dev->rr_step + dev->rr_step * m);
    }
    uint32_t sweep_positions() const { return uint32_t((int32_t(dev->rr_high) - dev->rr_low) / dev->rr_step + 1); }
    uint64_t sweeps() const { return dev->rr_sweeps.load(); }
};

// Two pads whose bytes read right only under one equalization byte: no pad
// substitution recovers the chunk, so read retry goes on to the sweep of the
// real equalization layer. A setting the sweep reaches reads the bytes
// written and becomes the erase block's (the next read needs no retry); a
// setting no step reaches fails the read with its report and changes nothing.
TEST_F(ReadRetryEq, TheSweepFindsTheSettingThatReadsAndTheEraseBlockKeepsIt)
{
    ASSERT_TRUE(dev->eq_capable);
    ASSERT_NE(dev->eq_current, nullptr);
    ASSERT_GT(dev->rr_step, 0);
    const uint16_t page = 1;
    const uint32_t bank = page % dev->banks;
    const uint32_t last_row = (PELLIX_EQ_ROWS - 1) * dev->total_pads;
    auto masked = [&](int8_t v) { return uint8_t(uint8_t(v) & dev->eq_mask); };
    struct Case {
        const char* name;
        uint16_t leb;
        bool reachable;
    };
    const Case cases[] = {
        {"no step reaches the setting", 20, false},
        {"the third step reaches it", 12, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = program(c.leb, 2, 70 + c.leb);
        const std::vector<uint8_t> before = current(c.leb, bank);
        // What pads 1 and 4 read with before any retry: the cure must differ.
        const uint8_t held[2] = {uint8_t(before[last_row + 1] & dev->eq_mask),
                                 uint8_t(before[last_row + 4] & dev->eq_mask)};
        auto usable = [&](uint8_t v) { return v != held[0] && v != held[1] && uint8_t(v & dev->eq_mask) == v; };
        std::vector<uint8_t> swept;
        for (uint32_t k = 1; k <= sweep_positions(); k++) swept.push_back(masked(sweep_value(k)));
        uint8_t cure = 0;
        if (c.reachable) {
            uint32_t k = 3;
            while (!usable(masked(sweep_value(k)))) k++;
            ASSERT_LE(k, sweep_positions());
            cure = masked(sweep_value(k));
        } else {
            cure = 0x55;
            while (!usable(cure) || std::find(swept.begin(), swept.end(), cure) != swept.end()) cure++;
        }
        for (uint32_t pad : {1u, 4u})
            for (uint32_t o = 0; o < 8; o++)
                nand->faults().pad_bits.push_back({bank, row(c.leb, page), pad, o, 0xff, cure});
        const uint64_t rot = rotations(), sw = sweeps();
        const size_t reports = dbg->count("read failed");
        const uint32_t off = page * page_bytes + 64, len = 512;
        int32_t st = 1;
        auto got = read(c.leb, off, len, &st);
        EXPECT_EQ(rotations() - rot, uint64_t(std::popcount(map.recs[c.leb].data_mask[bank])));
        EXPECT_EQ(sweeps() - sw, 1u);
        EXPECT_TRUE(slots_free());
        if (!c.reachable) {
            EXPECT_EQ(st, PELLIX_EUECC);
            EXPECT_EQ(dbg->count("read failed"), reports + 1);
            EXPECT_EQ(current(c.leb, bank), before);
        } else {
            EXPECT_EQ(st, 0);
            EXPECT_TRUE(got == std::vector<uint8_t>(data.begin() + off, data.begin() + off + len));
            EXPECT_EQ(dbg->count("read failed"), reports);
            const std::vector<uint8_t> kept = current(c.leb, bank);
            EXPECT_EQ(kept[last_row + 1] & dev->eq_mask, cure);
            EXPECT_EQ(kept[last_row + 4] & dev->eq_mask, cure);
            EXPECT_EQ(ebi(c.leb)->bank_state[bank], 0xffffffffu) << "no pad was substituted";
            // The erase block now reads with the kept setting: no retry.
            const uint64_t rot2 = rotations(), sw2 = sweeps();
            got = read(c.leb, off, len, &st);
            EXPECT_EQ(st, 0);
            EXPECT_TRUE(got == std::vector<uint8_t>(data.begin() + off, data.begin() + off + len));
            EXPECT_EQ(rotations(), rot2);
            EXPECT_EQ(sweeps(), sw2);
        }
        nand->faults().pad_bits.clear();
    }
    EXPECT_FALSE(pellix_channel_failed(dev));
}

TEST(MagicMismatch, AMismatchIsRetriedOnceAndARepeatedOneFailsTheChannel)
{
    struct {
        const char* name;
        uint32_t mismatches;
        bool channel_fails;
    } cases[] = {
        {"one mismatch: the retry reads the packets", 1, false},
        {"the retry mismatches too", 2, true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        append_chan* ac = append_chan_create();
        nand_dev* dev = ac->dev;
        auto* nand = dynamic_cast<NandChannel*>(ac->sc->card->module(0, "nand"));
        ASSERT_TRUE(nand);
        const uint32_t leb = 5, pdb = dev->packet_data_bytes;
        ASSERT_EQ(append_erase(ac, leb), 0);
        pellix_request* p = append_request(ac, PELLIX_REQ_ADVANCE_APPEND_POINT, PELLIX_FMT_UNINITIALIZED, {}, 0);
        p->addr = pellix_addr_make(PELLIX_LEB_NONE, 0);
        ASSERT_EQ(append_submit_wait(p), 0);
        pellix_request_put(p);
        auto payload = test_pattern(4 * pdb, 31);
        pellix_request* a = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_PACKETS, payload, 4 * pdb);
        a->opcode = 0x90;
        a->packet_addr = 0x2000;
        ASSERT_EQ(append_submit_wait(a), 0);
        const uint64_t at = a->addr;
        pellix_request_put(a);
        append_sync(ac);

        DebugCapture dbg(ac->sc->root);
        nand->faults().header_mismatches = k.mismatches;
        // One packet: each attempt checks one header.
        pellix_request* r = append_request(ac, PELLIX_REQ_READ, PELLIX_FMT_PACKETS, {}, pdb);
        r->addr = at;
        r->opcode = 0x90;
        r->packet_addr = 0x2000;
        r->packet_span = 1;
        int32_t st = append_submit_wait(r);
        std::vector<uint8_t> back(pdb);
        ASSERT_EQ(kvkl_sgl_copy_out(r->sgl, 0, back.data(), back.size()), 0);
        pellix_request_put(r);
        EXPECT_EQ(dbg.count("magic mismatch read packets 5+"), k.mismatches);
        EXPECT_EQ(dbg.count("retrying magic mismatch request."), 1u);
        EXPECT_EQ(pellix_channel_failed(dev), k.channel_fails);
        if (k.channel_fails) {
            EXPECT_NE(st, 0);
        } else {
            EXPECT_EQ(st, 0);
            EXPECT_TRUE(back == std::vector<uint8_t>(payload.begin(), payload.begin() + pdb));
        }
        nand->faults().header_mismatches = 0;
        append_chan_destroy(ac);
    }
}

}  // namespace
