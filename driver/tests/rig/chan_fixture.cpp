/*
 * Builds a channel record in memory and stands in for the request validators, so channel code can
 * run without a card. chan_create fills the geometry, gives every LEB a full pad mask, and
 * attaches the ring, queues and resources; register reads return 0 and register writes are logged.
 * The validators go through test_validate_hook, a global table that chan_create resets to the
 * defaults, so a test replaces a rule after creating its channel. A test then issues requests and
 * takes the new ring entries with chan_take_ring.
 */
#include "driver/tests/rig/chan_fixture.h"

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "driver/channel/validate.h"

// ---------------------------------------------------------------------------
// Doubles of the layers built elsewhere.

std::function<int(nand_dev*, pellix_request*)> test_validate_hook[10];

// A type without a hook is accepted with 0 and reserves nothing.
static int call_hook(int type, nand_dev* dev, pellix_request* req)
{
    return test_validate_hook[type] ? test_validate_hook[type](dev, req) : 0;
}

// The lambdas capture nothing, so they convert to plain function pointers for the const table. The
// hook is looked up at each call, which lets a test swap it later.
#define HOOK(t) [](nand_dev* d, pellix_request* r) { return call_hook(t, d, r); }
const pellix_validate_fn pellix_validators[10] = {HOOK(0), HOOK(1), HOOK(2), HOOK(3), HOOK(4),
                                                  HOOK(5), HOOK(6), HOOK(7), HOOK(8), HOOK(9)};
#undef HOOK

// Reads: one page read per bank page touched, one depacketizer command,
// one DMA descriptor and one NAND-busy slot (already used until completion).
static int validate_read(nand_dev* dev, pellix_request* r)
{
    if (r->data_format == PELLIX_FMT_ZEROS) {
        r->read_class = PELLIX_READ_CLASS_ZERO;
    } else {
        r->read_class = PELLIX_READ_CLASS_FLASH;
        pellix_page_pos pos;
        pellix_addr_to_page(dev, r->addr, &pos);
        // Consecutive pages fall on consecutive banks: with two banks, page 5 is on bank 1.
        r->bank = pos.page % dev->banks;
        r->first_page = pos;
        uint32_t left = r->length;
        // Walks the pages the read touches. With 3584 payload bytes per page and two banks, 8192
        // bytes from the start of page 0 take 3584, 3584 and 1024: bank 0 is charged two commands
        // and ten parameters, bank 1 one and five. A failed advance ends the walk with the charges
        // made so far.
        while (left) {
            uint32_t b = pos.page % dev->banks;
            r->resources[PELLIX_RES_BANK_CMD + b] += 1;
            r->resources[PELLIX_RES_BANK_PARAM + b] += 5;
            uint32_t in_page = pellix_page_payload_bytes(dev, pos.leb, pos.page) - pos.offset;
            uint32_t take = in_page < left ? in_page : left;
            left -= take;
            if (left && pellix_page_advance(dev, &pos, take)) break;
        }
        r->resources[PELLIX_RES_DEPKT_CMD] += 4;
    }
    r->resources[PELLIX_RES_DMA_READ] += 1;
    r->resources[PELLIX_RES_NAND_BUSY] += 1;
    r->resources_issued[PELLIX_RES_NAND_BUSY] = 1;
    r->done_addr = r->addr;
    r->nand_size = r->length;
    return 0;
}

static int validate_erase(nand_dev*, pellix_request* r)
{
    // Charges every possible bank, also those above dev->banks, and looks at neither address nor
    // length.
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
        r->resources[PELLIX_RES_BANK_CMD + b] += 2;
        r->resources[PELLIX_RES_BANK_PARAM + b] += 3 * 2;
    }
    return 0;
}

// Page programs: per bank page the write may touch, the flush record's
// reservation (one flush page, two bank commands and two packetizer
// commands, bank parameters) and the data's packetizer commands and DMA
// descriptors.
static int validate_page_program(nand_dev* dev, pellix_request* r)
{
    pellix_page_pos pos;
    pellix_addr_to_page(dev, r->addr, &pos);
    uint32_t page = pellix_page_payload_bytes(dev, pos.leb, pos.page);
    // The two extra pages cover a start inside a page and a partial last page. With 3584-byte
    // pages, 8192 bytes give 2 + 2 = 4 pages, hence 12 packetizer commands and, for each bank, 8
    // commands. The test for zero avoids a division by zero on a page without payload.
    uint32_t pages = (page ? r->length / page : 0) + 2;
    r->resources[PELLIX_RES_FLUSH_PAGES] += pages;
    r->resources[PELLIX_RES_PKT_CMD] += 2 * pages + 4;
    // Each bank is charged for all the pages, so the reservation does not depend on where the
    // write starts.
    for (uint32_t b = 0; b < dev->banks; b++) {
        r->resources[PELLIX_RES_BANK_CMD + b] += 2 * pages;
        r->resources[PELLIX_RES_BANK_PARAM + b] += (dev->two_plane_mode ? 10 : 5) * pages;
    }
    r->resources[PELLIX_RES_DMA_WRITE] += r->length / 4096 + 2;
    r->done_addr = r->addr;
    r->nand_size = r->length;
    return 0;
}

void test_validate_defaults()
{
    // Clearing the whole table first drops rules that an earlier test left behind.
    for (auto& h : test_validate_hook) h = nullptr;
    test_validate_hook[PELLIX_REQ_READ] = validate_read;
    test_validate_hook[PELLIX_REQ_ERASE] = validate_erase;
    test_validate_hook[PELLIX_REQ_PAGE_PROGRAM] = validate_page_program;
}

// ---------------------------------------------------------------------------
// Channel

static void doorbell(void* ctx, uint64_t off, uint32_t value)
{
    auto* tc = static_cast<test_chan*>(ctx);
    tc->writes.push_back({off, value});
    // Every write lands in writes; a ring doorbell is also kept apart, so tests can check the
    // posted values alone.
    if (off == tc->dev->regs.wengine_base + PELLIX_REG_RING_DOORBELL) tc->doorbells.push_back(value);
}

static uint32_t read_reg(void*, uint64_t) { return 0; }

// Derives a bank's sizes from its pad masks. With nine good pads of 512 bytes and one plane, the
// mask 0x1FF gives parity pad 8 and eight data pads, so 4096 raw bytes; whole chunks of 576 leave
// 4032, and seven chunks of 512 make a payload of 3584.
void chan_recompute(test_chan* tc, uint32_t leb, uint32_t bank)
{
    nand_dev* dev = tc->dev;
    pellix_lebmap_leb_record& r = tc->recs[leb];
    uint32_t comb = r.pad_mask[bank][0];
    // With two planes a pad counts when it works in both.
    if (dev->planes == 2) comb &= r.pad_mask[bank][1];
    r.combined_mask[bank] = comb;
    // An empty mask needs its own case: 31 - 32 would wrap, and the shift below would then be
    // undefined.
    uint32_t parity = comb ? 31 - uint32_t(std::countl_zero(comb)) : 0;
    r.parity_pad[bank] = parity;
    r.data_mask[bank] = comb ? comb & ~(1u << parity) : 0;
    uint32_t d = uint32_t(std::popcount(r.data_mask[bank]));
    uint32_t raw = dev->pad_page_bytes * d * dev->planes;
    raw = raw / dev->ecc_chunk_size_raw * dev->ecc_chunk_size_raw;
    raw &= ~7u;
    r.raw_page_bytes[bank] = raw;
    r.payload_page_bytes[bank] = raw / dev->ecc_chunk_size_raw * dev->ecc_chunk_size;
    if (dev->planes == 2) {
        // The second plane takes what rounding leaves, so the two parts add up to raw: 1000 would
        // split into 496 and 504.
        uint32_t r0 = (raw / 2) & ~7u;
        r.plane_split[bank][0] = r0;
        r.plane_split[bank][1] = raw - r0;
    } else {
        r.plane_split[bank][0] = raw;
        r.plane_split[bank][1] = 0;
    }
    // Clears the block's payload figure, which the new masks may have made wrong.
    if (pellix_eb_info* ebi = pellix_eb_info_get(dev, leb)) ebi->payload_bytes = 0;
}

void chan_set_mask(test_chan* tc, uint32_t leb, uint32_t bank, uint32_t plane, uint32_t mask)
{
    tc->recs[leb].pad_mask[bank][plane] = mask;
    chan_recompute(tc, leb, bank);
}

test_chan* chan_create(const geom_cfg& cfg)
{
    auto* tc = new test_chan;
    nand_dev* dev = new nand_dev();
    tc->dev = dev;
    strcpy(dev->name, "kcd0");
    kvkl_state_init(&dev->chan_state, PELLIX_CHAN_RUNNING);
    dev->regs = {tc, read_reg, doorbell, 0x8000, 0x0, 0x2000, 0x4000};
    dev->banks = cfg.banks;
    // Counting trailing zeros gives the logarithm for powers of two only, so cfg.banks must be
    // one.
    dev->banks_log2 = uint32_t(std::countr_zero(cfg.banks));
    dev->planes = cfg.planes;
    dev->total_pads = cfg.total_pads;
    dev->parity_pads = 1;
    dev->data_pads = cfg.total_pads - 1;
    // Rounds the pads up to a multiple of 8: nine pads give 16.
    dev->column_unit = (cfg.total_pads + 7) / 8 * 8;
    dev->pad_byte_slots = cfg.total_pads;
    dev->pad_page_bytes = cfg.pad_page_bytes;
    dev->ecc_chunk_size = cfg.chunk;
    dev->ecc_chunk_size_raw = cfg.chunk_raw;
    dev->word_bytes = 8;
    // Pages are counted over all banks: 4 per bank on 2 banks make 8.
    dev->block_num_pages = cfg.pages_per_block * cfg.banks;
    dev->num_erase_blocks = cfg.ebs;
    dev->transfer_factor = 1;
    dev->addr_page_bits = 7;
    dev->addr_plane_bits = 12;
    dev->page_shift = dev->banks_log2;
    dev->phys_banks = cfg.banks;
    dev->max_requests = cfg.max_requests ? cfg.max_requests : 1024;
    dev->eq_mask = 0xff;

    tc->recs.assign(cfg.ebs, pellix_lebmap_leb_record{});
    tc->map.banks = cfg.banks;
    tc->map.planes = cfg.planes;
    tc->map.pads_per_bank = cfg.total_pads;
    tc->map.chips_per_bank = cfg.total_pads * cfg.planes;
    tc->map.blocks = cfg.ebs;
    tc->map.copy_leb[0] = 0;
    tc->map.copy_leb[1] = 1;
    // The map points into the vector's storage, so recs must not be resized while the channel
    // lives.
    tc->map.lebs = tc->recs.data();
    dev->lebmap = &tc->map;
    tc->recs[0].role = tc->recs[1].role = PELLIX_LEB_ROLE_MAP_COPY;
    EXPECT_EQ(pellix_eb_info_init(dev), 0);
    EXPECT_EQ(kvkl_state_get(&dev->chan_state), uint32_t(PELLIX_CHAN_STARTING));
    // Setting up the EB table leaves the state at STARTING, as the check above confirms; the
    // fixture sets it back to RUNNING itself.
    kvkl_state_set(&dev->chan_state, PELLIX_CHAN_RUNNING, 0);
    // A shift by 32 is undefined, so 32 pads take the full mask directly.
    uint32_t all = cfg.total_pads >= 32 ? 0xffffffffu : (1u << cfg.total_pads) - 1;
    for (uint32_t l = 0; l < cfg.ebs; l++)
        for (uint32_t b = 0; b < cfg.banks; b++) {
            tc->recs[l].pad_mask[b][0] = all;
            tc->recs[l].pad_mask[b][1] = cfg.planes == 2 ? all : 0;
            chan_recompute(tc, l, b);
        }

    tc->ring.assign(PELLIX_HWCMD_ENTRIES, pellix_hwcmd_entry{});
    dev->hwcmd_ring = tc->ring.data();
    EXPECT_EQ(pellix_queues_init(dev), 0);
    pellix_resources_init(dev, 32);
    if (cfg.max_requests) {
        EXPECT_EQ(pellix_initialize_request_allocator(dev), 0);
    }
    test_validate_defaults();
    return tc;
}

void chan_destroy(test_chan* tc)
{
    // The tables are freed while dev and the vectors it points into still exist; tc, which owns
    // those vectors, goes last.
    nand_dev* dev = tc->dev;
    pellix_request_allocator_free(dev);
    pellix_queues_free(dev);
    pellix_eb_info_free(dev);
    pellix_lwl_map_free(dev);
    delete dev;
    delete tc;
}

std::vector<ring_word> chan_take_ring(test_chan* tc)
{
    std::vector<ring_word> out;
    nand_dev* dev = tc->dev;
    // The walk wraps at the ring's end. Equal indexes mean nothing new, so a test must take the
    // entries before a full lap is written, which would look empty.
    for (uint32_t i = tc->mark; i != dev->hwcmd_index; i = (i + 1) & PELLIX_HWCMD_MASK) {
        const pellix_hwcmd_entry& e = tc->ring[i];
        uint32_t reg = e.reg >= dev->regs.page_base ? e.reg - dev->regs.page_base : e.reg;
        out.push_back({reg, e.value});
    }
    tc->mark = dev->hwcmd_index;
    return out;
}
