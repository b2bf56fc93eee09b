// Channel hardware set-up and NAND identification on the simulated card:
// each card profile (parts, pad layouts, bank counts) is set up with the
// geometry and modes it must get; each refusal ends the set-up with its
// message and error and leaves nothing behind; the clock manager and timing
// registers get the hand-computed values; a bank reset pushes to the ring
// under the issue lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "driver/channel/dma_desc.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/hwcmd.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/channel/tests/support/chan_layers_double.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/board/board.h"
#include "sim/nand/channel.h"

namespace {

using keys = std::vector<std::pair<std::string, std::string>>;
using talvex::sim::nand::NandChannel;

// Gives the simulated NAND of the first module. The cast yields null if that module is of another
// class, and the callers dereference the result unchecked. Its faults() holds the switches the
// tests set to make the NAND misbehave, while the card's own faults() is a list of reports that
// the tests expect to be empty.
NandChannel* nand_of(sim_chan* sc) { return dynamic_cast<NandChannel*>(sc->card->module(0, "nand")); }

// Register numbers in this file are byte offsets from the channel's page base, so the same number
// works wherever the channel's registers are mapped.
uint32_t reg(sim_chan* sc, uint32_t r) { return sc->card->mmio_read32(sc->dev->regs.page_base + r); }

// A clock-manager port register, read back through the port.
uint32_t drp_read(sim_chan* sc, uint32_t addr)
{
    // The address goes in from bit 16 and the enable is bit 24 of the word: address 0x28 is
    // written as 0x01280000. The low half, left zero, carries no data, and the value comes back in
    // the low 16 bits of the status register.
    sc->card->mmio_write32(sc->dev->regs.page_base + PELLIX_REG_DRP, (addr | 0x100) << 16);  // enable only
    return reg(sc, PELLIX_REG_DRP_STATUS) & 0xFFFF;
}

// The small card's set-up inputs: one plane, 32 erase blocks.
void small_inputs(nand_dev* dev)
{
    // The defaults come first because they would overwrite the two settings below.
    pellix_setup_inputs_default(&dev->setup_in);
    dev->setup_in.two_plane = 0;
    dev->setup_in.leb_range_num = 32;
}

// Runs channel initialisation with the card's debugger output captured.
struct setup_run {
    // The channel stays allocated after run_setup returns, so that a test can inspect it. Every
    // run has to be handed to finish() to give it back.
    sim_chan* sc = nullptr;
    int rc = 0;
    std::string log;
};

// Creates the card without initialising the channel, so that inputs and faults can be put in place
// first. The hook runs after small_inputs and can therefore override it, as the two-plane cases
// do. The capture opens after the hook and its text is copied before it closes, so the log holds
// the output of pellix_channel_init alone.
setup_run run_setup(const keys& nand, const keys& card, const std::function<void(sim_chan*)>& before)
{
    setup_run r;
    sim_chan_cfg cfg;
    cfg.init = false;
    cfg.nand = nand;
    cfg.card = card;
    r.sc = sim_chan_create(cfg);
    small_inputs(r.sc->dev);
    if (before) before(r.sc);
    talvex::kern::testing::DebugCapture dbg(r.sc->root);
    r.rc = pellix_channel_init(r.sc->dev, r.sc->pipe);
    // The fixture was told not to initialise, so the result of the call made here is recorded in
    // its place.
    r.sc->init_rc = r.rc;
    r.log = dbg.text();
    return r;
}

// A channel that came up is taken down in full; one whose set-up was refused is only released, as
// there is no running set-up to undo. The choice follows the actual result and not the expected
// one, so it also holds when a check has failed.
void finish(setup_run& r)
{
    if (r.rc == 0)
        sim_chan_destroy(r.sc);
    else
        sim_chan_release(r.sc);
}

// ---------------------------------------------------------------------------
// Card profiles

// What set-up must derive for a card: its geometry, its pages and its
// interface to the NAND.
struct Geometry {
    // In every profile here the total is the data pads plus one parity pad. The column unit and
    // the byte slots differ only on two-pad modules, where 12 pads give a unit of 24 and 12 slots.
    uint32_t total_pads, data_pads, banks, planes, column_unit, pad_byte_slots;
    uint32_t pad_config;  // register 5436 (0: left alone)
};
struct Pages {
    // Both sizes are in payload bytes and are whole numbers of 1024-byte ECC chunks.
    uint32_t page_size, min_page_size, block_num_pages;
};
struct Interface {
    // The clock is 10^12 divided by the period in picoseconds, rounded down: 15,000 ps gives
    // 66,666,666 Hz.
    uint32_t interface_mode, transfer_factor;
    uint32_t mode_word;  // register 288
    uint64_t nand_clock_hz;
    uint32_t status_group_pads;
    uint32_t chip_select_bit;
};

// The key lists override single settings of the simulated card, so an empty list means the small
// card as it stands. The hook may be null; it is for what keys don't express, such as driver
// inputs and injected faults.
struct ProfileCase {
    const char* name;
    keys nand, card;
    std::function<void(sim_chan*)> before;
    Geometry geometry;
    Pages pages;
    Interface iface;
};

// The small card's: 2 banks of 8 pads, 7 of them data, on ONFi DDR.
const Geometry small_geometry = {8, 7, 2, 1, 8, 8, 1};
// The page is 55 chunks: 55 x 1024 = 56,320 bytes of payload, which take 55 x 1096 = 60,280 raw
// bytes. The smallest page is 31 chunks, 31,744 bytes.
const Pages small_pages = {56320, 31744, 256};
// 76,923,076 Hz is the small part's 13,000 ps period.
const Interface small_onfi_ddr = {2, 2, 0x2, 76923076, 4, 0};

// No overrides: 8 pads in 2 banks, as the geometry above expects.
const keys small_card = {};
const keys default_card = {{"part", "2C 88 01 A7 A9"}, {"banks", "4"},     {"banks_wired", "4"},        {"pads", "25"},
                           {"data_pads", "24"},        {"blocks", "4096"}, {"dry_run_bytes", "1728000"}};

TEST(HwSetup, EachCardProfileIsSetUpWithItsGeometryAndInterface)
{
    // Each row is the card's keys, the hook, then the three expected groups in field order. A row
    // names only what differs from the small card: wiring 4 banks without raising the bank count
    // leaves 2 banks and sets a chip select bit instead. With two planes the page doubles from
    // 56,320 to 112,640 bytes.
    const ProfileCase cases[] = {
        {"small: 2 banks of 8 pads, ONFi DDR", small_card, {}, nullptr, small_geometry, small_pages, small_onfi_ddr},
        {"default: 4 banks of 24 data pads and a parity pad",
         default_card,
         {},
         nullptr,
         {25, 24, 4, 1, 24, 24, 0},
         {193536, 104448, 512},
         {2, 2, 0x2, 66666666, 4, 0}},
        {"two planes where the card allows them",
         {{"part", "2C 88 01 A7 A9"}, {"dry_run_bytes", "138240"}},
         {},
         [](sim_chan* sc) { sc->dev->setup_in.two_plane = 1; },
         {8, 7, 2, 2, 8, 8, 1},
         {112640, 64512, 256},
         {2, 2, 0x2, 66666666, 4, 0}},
        {"toggle DDR part on 4 banks of 16 one-pad modules",
         {{"part", "EC D7 51 6A 58"},
          {"banks", "4"},
          {"banks_wired", "4"},
          {"pads", "16"},
          {"data_pads", "15"},
          {"dry_run_bytes", "282624"}},
         {},
         nullptr,
         {16, 15, 4, 1, 16, 16, 2},
         {122880, 65536, 256},
         {1, 2, 0x2, 66666666, 4, 0}},
        {"one bank of 12 pads on two-pad modules",
         {{"part", "98 D7 D1 22 7A"},
          {"banks", "1"},
          {"banks_wired", "1"},
          {"pads", "12"},
          {"data_pads", "11"},
          {"pads_per_module", "2"}},
         {},
         nullptr,
         {12, 11, 1, 1, 24, 12, 3},
         {90112, 49152, 64},
         {1, 2, 0x6, 71428571, 4, 0}},
        {"8 banks wired on 8 of 30 pads: probe mode and groups of 10",
         {{"part", "89 68 21 A6 A9"}, {"banks", "8"}, {"banks_wired", "8"}, {"pads", "30"}, {"data_pads", "29"}},
         {},
         nullptr,
         {30, 29, 8, 1, 30, 30, 3},
         {116736, 60416, 1024},
         {2, 2, 0x1402, 76923076, 10, 0}},
        {"equalizing toggle part with its own timing mode",
         {{"part", "98 3A A5 82 7A"}, {"dry_run_bytes", "141312"}},
         {},
         nullptr,
         small_geometry,
         {57344, 32768, 512},
         {1, 2, 0x306, 83333333, 4, 0}},
        {"two chips behind each bank",
         {{"banks_wired", "4"}},
         {},
         nullptr,
         small_geometry,
         small_pages,
         {2, 2, 0x2, 76923076, 4, 1u << 19}},
        {"controller kind 2: SDR at the controller's clock",
         small_card,
         {{"controller_kind", "2"}},
         nullptr,
         small_geometry,
         small_pages,
         {0, 1, 0x2, 125000000, 4, 0}},
        {"a trailing pad absent in every bank is dropped",
         default_card,
         {},
         [](sim_chan* sc) {
             // Pad 24 is the last of 25. Missing from all four banks, it is dropped from the
             // geometry: 24 pads remain, one of them still parity, so the data pads fall from 24
             // to 23 and the page shrinks from 189 chunks to 181.
             for (uint32_t b = 0; b < 4; b++) nand_of(sc)->faults().absent_pads.insert({b, 24});
         },
         {24, 23, 4, 1, 24, 24, 3},
         {185344, 96256, 512},
         {2, 2, 0x2, 66666666, 4, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setup_run r = run_setup(c.nand, c.card, c.before);
        // Everything below reads fields that set-up fills in, so a refused set-up stops the test
        // here with its log.
        ASSERT_EQ(r.rc, 0) << r.log;
        nand_dev* dev = r.sc->dev;
        EXPECT_EQ(dev->total_pads, c.geometry.total_pads);
        EXPECT_EQ(dev->data_pads, c.geometry.data_pads);
        EXPECT_EQ(dev->parity_pads, 1u);
        EXPECT_EQ(dev->banks, c.geometry.banks);
        // The bank count has to be a power of two for this to hold: 8 banks are stored as 3.
        EXPECT_EQ(1u << dev->banks_log2, c.geometry.banks);
        EXPECT_EQ(dev->planes, c.geometry.planes);
        // The mode is 1, 2 or 3 depending on the part, so only zero against non-zero can be tied
        // to the plane count.
        EXPECT_EQ(dev->two_plane_mode != 0, c.geometry.planes == 2);
        EXPECT_EQ(dev->column_unit, c.geometry.column_unit);
        EXPECT_EQ(dev->pad_byte_slots, c.geometry.pad_byte_slots);
        EXPECT_EQ(reg(r.sc, PELLIX_REG_PAD_CONFIG), c.geometry.pad_config);
        EXPECT_EQ(reg(r.sc, PELLIX_REG_TOTAL_PADS), c.geometry.total_pads);
        // One enable bit for each bank from bit 0 up: 4 banks give 0xF, 8 give 0xFF.
        EXPECT_EQ(reg(r.sc, PELLIX_REG_BANK_ENABLE), (1u << c.geometry.banks) - 1);
        EXPECT_EQ(dev->page_size, c.pages.page_size);
        EXPECT_EQ(dev->min_page_size, c.pages.min_page_size);
        EXPECT_EQ(dev->block_num_pages, c.pages.block_num_pages);
        // The limit is counted in smallest pages, so that it holds even if every page of the block
        // is the smallest one. For the small card it is 256 x 31,744 = 8,126,464 bytes.
        EXPECT_EQ(dev->max_append_nand_bytes, c.pages.block_num_pages * c.pages.min_page_size);
        // 134,217,720 bytes whatever the geometry, just short of 128 MiB.
        EXPECT_EQ(dev->max_request_bytes, 8u * 0xFFFFFF);
        // The count comes from the range set in small_inputs, not from the number of blocks on the
        // card.
        EXPECT_EQ(dev->num_erase_blocks, 32u);
        EXPECT_EQ(dev->interface_mode, c.iface.interface_mode);
        EXPECT_EQ(dev->transfer_factor, c.iface.transfer_factor);
        EXPECT_EQ(reg(r.sc, PELLIX_REG_BANK_CONTROL), c.iface.mode_word);
        EXPECT_EQ(dev->nand_clock_hz, c.iface.nand_clock_hz);
        EXPECT_EQ(dev->status_group_pads, c.iface.status_group_pads);
        EXPECT_EQ(dev->chip_select_bit, c.iface.chip_select_bit);
        EXPECT_EQ(dev->ecc_chunk_size, 1024u);
        // Each chunk takes 72 bytes more on the NAND than its payload.
        EXPECT_EQ(dev->ecc_chunk_size_raw, 1096u);
        EXPECT_EQ(dev->ecc_expected_bits, 12u);
        EXPECT_EQ(dev->read_disturb_limit, 750000u);
        // The probe flag belongs to set-up alone and must be down once it ends. The refusal cases
        // check the same on their way out.
        EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_BANK_PROBE);
        EXPECT_TRUE(dev->ecc_dec) << "the ECC decoder is built";
        // The canonical ID is the card's part.
        auto* nand = nand_of(r.sc);
        // Only the five ID bytes that name the part are compared.
        EXPECT_EQ(std::memcmp(dev->nand_id, nand->config().part->id, 5), 0);
        EXPECT_TRUE(r.sc->card->faults().empty());
        finish(r);
    }
}

// The base is moved and the requested count of 32 left alone, so the range is cut short by the end
// of the 4096 blocks: base 4087 leaves 9 blocks, base 4086 leaves 10.
TEST(HwSetup, ABlockRangeOfNineBlocksIsRefusedAndTenAccepted)
{
    for (uint32_t num : {9u, 10u}) {
        setup_run r = run_setup({}, {}, [num](sim_chan* sc) { sc->dev->setup_in.leb_range_base = 4096 - num; });
        if (num == 9) {
            EXPECT_EQ(r.rc, -22);
            EXPECT_NE(r.log.find("kcd0: Block range num 9 less than minimum 10\n"), std::string::npos) << r.log;
        } else {
            EXPECT_EQ(r.rc, 0) << r.log;
            EXPECT_EQ(r.sc->dev->num_erase_blocks, 10u);
            EXPECT_EQ(r.sc->dev->block_base, 4086u);
        }
        finish(r);
    }
}

// Data written and read back on a running channel of each card: the geometry
// set-up derived is the card's.
TEST(HwSetup, PagesProgrammedOnEachProfileReadBackExactly)
{
    // The channel has to run here, not just be set up, so these cases let the fixture initialise
    // and start it and pass the small inputs through its own hook.
    struct {
        const char* name;
        keys nand;
    } cases[] = {
        {"default card", default_card},
        {"toggle DDR, 16 pads",
         {{"part", "EC D7 51 6A 58"}, {"banks", "4"}, {"banks_wired", "4"}, {"pads", "16"}, {"data_pads", "15"}}},
        {"one bank of 12 pads on two-pad modules",
         {{"part", "98 D7 D1 22 7A"},
          {"banks", "1"},
          {"banks_wired", "1"},
          {"pads", "12"},
          {"data_pads", "11"},
          {"pads_per_module", "2"}}},
        {"8 banks of 30 pads",
         {{"part", "89 68 21 A6 A9"}, {"banks", "8"}, {"banks_wired", "8"}, {"pads", "30"}, {"data_pads", "29"}}},
    };
    constexpr uint16_t LEB = 5;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_chan_cfg cfg;
        cfg.nand = c.nand;
        cfg.before_init = [](sim_chan* sc) { small_inputs(sc->dev); };
        sim_chan* sc = sim_chan_create(cfg);
        ASSERT_EQ(sc->init_rc, 0);
        ASSERT_EQ(sc->start_rc, 0);
        nand_dev* dev = sc->dev;
        sim_full_map map;
        sim_full_map_install(dev, map);
        // Page 0 must carry a full page of payload, because the source buffers, the descriptors
        // and the packetizer command below are all sized by this one value.
        const uint32_t page = pellix_page_payload_bytes(dev, LEB, 0);
        ASSERT_EQ(page, dev->page_size);
        std::vector<uint8_t> all;
        std::vector<void*> bufs;
        // One page more than there are banks, so the last one wraps round: with 4 banks, pages 0
        // to 4 go to banks 0, 1, 2, 3 and 0. That also covers a second page on a bank, and on the
        // one-bank card both pages land on bank 0.
        for (uint16_t p = 0; p < dev->banks + 1; p++) {
            // The seed changes with the page, so pages read back in the wrong order would not
            // match.
            auto d = test_pattern(page, 40 + p);
            all.insert(all.end(), d.begin(), d.end());
            // The card reads from this buffer by DMA, so it is kept in the list and freed only
            // after the channel is gone.
            void* src = kvkl_zalloc(page, KVKL_TAG_KOBJ);
            bufs.push_back(src);
            memcpy(src, d.data(), page);
            uint32_t bank = p % dev->banks;
            // The lock is held from the program command to the ring flush. The commands of one
            // page form a single sequence, and a push from elsewhere in between would split it.
            kvkl_spin_lock(&dev->issue_lock);
            pellix_flush_record fr{};
            pellix_page_pos pos{LEB, p, 0};
            pellix_bank_program(dev, &fr, &pos);
            // Each piece of up to 4096 bytes gets its own address translation, so the buffer need
            // be physically contiguous only within a piece. A page of 193,536 bytes takes 47 full
            // descriptors and one of 1,024 bytes.
            for (uint32_t done = 0; done < page; done += 4096) {
                uint32_t n = page - done < 4096 ? page - done : 4096;
                pellix_dma_descriptor(dev, kvkl_virt_to_phys(static_cast<uint8_t*>(src) + done), n, PELLIX_DMA_WRITE,
                                      false);
            }
            // The length given here must equal the sum of the descriptors just written, which is
            // the whole page.
            pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_RAW, page, 0, 0, 0, false);
            pellix_hwcmd_push(dev, PELLIX_REG_FLUSH_PAGES, 0x37);
            // Tags are 24 bits wide and wrap from 0xFFFFFF to 0. The increment is made in the same
            // lock hold as the commands, so the tag counts this program, and the local copy lets
            // the wait below go on without the lock.
            uint32_t tag = dev->bank_tag[bank] = (dev->bank_tag[bank] + 1) & 0xffffff;
            pellix_hwcmd_ring_flush(dev);
            kvkl_spin_unlock(&dev->issue_lock);
            // Waiting for the exact tag works because the loop issues nothing more to this bank
            // until the program has completed. The wait comes after the unlock, so others can
            // issue meanwhile.
            ASSERT_TRUE(sim_wait([&] { return dev->command_completion_tag[bank].load() == tag; }));
        }
        // One read across every bank's page, starting and ending inside chunks.
        const uint32_t off = 104, len = uint32_t(all.size()) - 304;
        // The read starts 104 bytes into the first page and stops 200 bytes before the end of the
        // last. Neither point is on a 1024-byte boundary, so the first and last chunks are
        // returned in part, and the result is compared from the same offset.
        auto* buf = static_cast<uint8_t*>(kvkl_zalloc(len, KVKL_TAG_KOBJ));
        EXPECT_EQ(varkel_sync_read(dev, pellix_addr_make(LEB, off), buf, len, 0), 0);
        EXPECT_TRUE(std::equal(buf, buf + len, all.begin() + off));
        kvkl_free(buf);
        EXPECT_TRUE(sc->card->faults().empty());
        // The channel goes first, then the buffers its DMA descriptors pointed at.
        sim_chan_destroy(sc);
        for (void* b : bufs) kvkl_free(b);
    }
}

// ---------------------------------------------------------------------------
// Refusals

struct RefusalCase {
    // Every message has to appear somewhere in the log, in any order and among other output. An
    // empty list checks the error code alone, as for the clock that never locks.
    const char* name;
    keys nand;
    std::function<void(sim_chan*)> before;
    int rc;
    std::vector<std::string> messages;
};

// Covers all 2 x 8 pads of the small card. As every pad gives the same answer, the pads agree on
// one ID and the refusal comes from the lookup of that ID, not from the comparison between pads.
void all_pads_id(sim_chan* sc, std::vector<uint8_t> id)
{
    for (uint32_t b = 0; b < 2; b++)
        for (uint32_t p = 0; p < 8; p++) nand_of(sc)->faults().id_override[{b, p}] = id;
}

void write_reg(sim_chan* sc, uint32_t r, uint32_t v) { sc->card->mmio_write32(sc->dev->regs.page_base + r, v); }

TEST(HwSetup, EachRefusalEndsTheSetUpWithItsMessageAndLeavesNothing)
{
    const std::vector<uint8_t> other = {0x98, 0xD7, 0xD1, 0x22, 0x7A, 0, 0, 0};  // agrees in 3 rounds only
    // Some rows need their numbers explained. 33 reported pads appear as 36 in the message, the
    // next multiple of four. The two-plane row offers 100,000 bytes of write buffer, less than the
    // 112,640-byte page of two planes, while the same part is accepted with 138,240 in the profile
    // table.
    const RefusalCase cases[] = {
        {"power good missing",
         {},
         [](sim_chan* sc) {
             // Power good belongs to the board, which is a different module from the NAND, hence
             // the separate lookup and cast.
             dynamic_cast<talvex::sim::board::BoardModule*>(sc->card->module(0, "board"))
                 ->board()
                 .set_power_good(false);
         },
         -4096,
         {"kcd0: Power Good signal invalid : PG=0x00000000 PGR1=0x00000001\n"}},
        {"clock manager not locked",
         {},
         [](sim_chan* sc) { write_reg(sc, PELLIX_REG_POWER, 0x00010008u); },
         -4096,
         {"kcd0: Nand DCM not locked (0)...exiting\n"}},
        {"more pads than the driver holds",
         {},
         [](sim_chan* sc) { nand_of(sc)->faults().reported_pads = 33; },
         -22,
         {"kcd0: Too many pads for driver 36 > 32\n"}},
        {"two parity pads", {{"data_pads", "6"}}, nullptr, -22, {"kcd0: unsupported pad geometry (parity_width=2)\n"}},
        {"a write-protected pad",
         {},
         [](sim_chan* sc) {
             // Fault positions are given as bank then pad: pad 3 of bank 1.
             nand_of(sc)->faults().write_protected.insert({1, 3});
         },
         -4096,
         {"kcd0: Some pads are write protected:\n", "kcd0:   pad 3 is write protected\n"}},
        {"too few identical pads",
         {},
         [&](sim_chan* sc) {
             // Four of the eight pads in bank 0 answer with the other ID, so the bank is split in
             // half and no value can be taken as the common one.
             for (uint32_t p = 0; p < 4; p++) nand_of(sc)->faults().id_override[{0, p}] = other;
         },
         -4096,
         {"kcd0: could not find canonical value across 8 pads\n"}},
        {"a pad of another part",
         {},
         [](sim_chan* sc) {
             // A single deviating pad leaves the common ID in no doubt, so this pad is named as
             // bad instead. The part reads 2C 68 00 27 A9, and the last two bytes differ here.
             nand_of(sc)->faults().id_override[{1, 2}] = {0x2C, 0x68, 0x00, 0x28, 0xAA, 0, 0, 0};
         },
         // One line per differing byte.
         -4096,
         {"kcd0: bad pad found: pad 2 bank 1 byte 3 exp: 0x27 act: 0x28\n",
          "kcd0: bad pad found: pad 2 bank 1 byte 4 exp: 0xa9 act: 0xaa\n"}},
        {"an unsupported part",
         {},
         [](sim_chan* sc) {
             // Maker 0x89 is known, as one of the profiles uses it, so the search gets as far as
             // the part and fails there.
             all_pads_id(sc, {0x89, 0x11, 0x22, 0x33, 0x44, 0, 0, 0});
         },
         -1024,
         {"kcd0: unsupported part. ID = 0x89 0x11 0x22 0x33 0x44.\n"}},
        {"an unknown manufacturer",
         {},
         [](sim_chan* sc) {
             // The same bytes under a maker that is not known stop one step earlier, with the
             // other message.
             all_pads_id(sc, {0x21, 0x11, 0x22, 0x33, 0x44, 0, 0, 0});
         },
         -1024,
         {"kcd0: unknown NAND manufacturer ID 0x21.\n"}},
        {"a part without a clock on a programmable clock",
         {{"part", "EC D3 10 A6 64"}},
         nullptr,
         -1024,
         {"kcd0: Invalid NAND clock period - 0\n"}},
        {"a clock that never locks", {}, [](sim_chan* sc) { nand_of(sc)->faults().drp_never_locks = true; }, -1024, {}},
        {"an absent bank in the middle",
         {{"banks", "4"}, {"banks_wired", "4"}},
         [](sim_chan* sc) { nand_of(sc)->faults().absent_banks.insert(1); },
         -4096,
         {"kcd0: Not all banks initialized\n"}},
        {"six banks",
         {{"banks", "8"}, {"banks_wired", "6"}},
         nullptr,
         -22,
         {"kcd0: Number of banks 6 is not an even power of 2\n"}},
        {"two planes the write buffer cannot hold",
         {{"part", "2C 88 01 A7 A9"}, {"dry_run_bytes", "100000"}},
         [](sim_chan* sc) { sc->dev->setup_in.two_plane = 1; },
         -4,
         {"kcd0: Failed to enable two plane mode\n"}},
        {"30 pads on two-pad modules",
         {{"pads", "30"}, {"data_pads", "29"}, {"pads_per_module", "2"}},
         nullptr,
         -4096,
         {"kcd0: UNKNOWN PAD CONFIGURATION -- pads = 30\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setup_run r = run_setup(c.nand, {}, c.before);
        // These checks don't stop the test on a mismatch, so the remaining ones still run and the
        // channel is still released.
        EXPECT_EQ(r.rc, c.rc) << r.log;
        for (auto& m : c.messages) EXPECT_NE(r.log.find(m), std::string::npos) << m << "\nlog:\n" << r.log;
        nand_dev* dev = r.sc->dev;
        // The rows fail at different stages, before and after these pointers could have been
        // filled. Whatever the stage, they must be null at the end.
        EXPECT_EQ(dev->ecc_dec, nullptr);
        EXPECT_EQ(dev->soft_ecc_corrections, nullptr);
        EXPECT_EQ(dev->lwl_map, nullptr);
        EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_BANK_PROBE);
        EXPECT_EQ(dev->flash_params_held, 0) << "the parameter copy is given back";
        finish(r);
    }
    // The clock-manager refusal comes before any bank is reset.
    setup_run r = run_setup({}, {}, [](sim_chan* sc) { write_reg(sc, PELLIX_REG_POWER, 0x00010008u); });
    EXPECT_EQ(reg(r.sc, 512), 0u) << "no bank command was submitted";
    finish(r);
}

TEST(HwSetup, MoreModulesThanInstalledAreRefused)
{
    // The parameter is global to the process, so it is put back right after the run and before any
    // check, and later tests see the old value.
    int32_t saved = kvkl_param_USE_MODULES;
    kvkl_param_USE_MODULES = 3;
    setup_run r = run_setup({}, {}, nullptr);
    kvkl_param_USE_MODULES = saved;
    EXPECT_EQ(r.rc, -22);
    EXPECT_NE(r.log.find("kcd0: Requested 3 nand modules, only 1 nand modules installed.\n"), std::string::npos)
        << r.log;
    finish(r);
}

// ---------------------------------------------------------------------------
// Clock manager and timing registers

struct ClockCase {
    // A zero override leaves the part's own period, delay or valid delay in force.
    const char* name;
    keys nand, card;
    uint32_t period, delay, valid;  // MID overrides (0: the part's)
    uint32_t nand_mode;  // register 5632
    // The order must match the address list in the test body.
    uint16_t port[7];  // 0x28, 0x0A .. 0x0F
    // For ONFi DDR the value is 0x10 plus the timing mode: 19, 20 and 21 are modes 3, 4 and 5, for
    // periods of 15,000 ps, 12,000 to 13,000 ps, and 10,000 ps.
    uint8_t onfi_feature;  // feature 0x01 (0: not an ONFi part)
    uint64_t clock_hz;
};

// Registers 0x0A, 0x0C and 0x0E each hold high << 6 | low, and bit 7 of the next register is the
// odd flag. 13,000 ps gives high 6, low 7, so 0x187 and 0x80. Shifts count in 125 ps steps: whole
// thousands go in the low bits of the second register, the rest from bit 13 of the first. Inverted
// capture is at 9,750 ps, nine thousands and six steps: 0xC187 and 0x89. A 625 ps delay is five
// steps: 0xA1C8 and 0x80.
TEST(HwSetup, ClockManagerGetsTheHandComputedValuesForEachPeriodAndPart)
{
    // high = period / 2000, odd = period not a multiple of 2000, low = high +
    // odd; capture at a quarter period, or three quarters when inverted.
    const ClockCase cases[] = {
        {"13,000 ps / 1,000 ps (small part), inverted",
         {},
         {},
         0,
         0,
         0,
         0x45,
         {0xFFFF, 0x187, 0x80, 0xC187, 0x89, 0x187, 0x81},
         20,
         76923076},
        {"13,000 ps without capture-phase inversion",
         {},
         {{"firmware.capture_inversion", "0"}},
         0,
         0,
         0,
         0x41,
         {0xFFFF, 0x187, 0x80, 0x4187, 0x83, 0x187, 0x81},
         20,
         76923076},
        {"15,000 ps / 625 ps",
         {{"part", "2C 88 01 A7 A9"}},
         {},
         0,
         0,
         0,
         0x45,
         {0xFFFF, 0x1C8, 0x80, 0x41C8, 0x8B, 0xA1C8, 0x80},
         19,
         66666666},
        {"12,000 ps / 6,000 ps: mid-period delay, not inverted",
         {},
         {},
         12000,
         6000,
         5,
         0x51,
         {0xFFFF, 0x186, 0x00, 0x186, 0x03, 0x186, 0x06},
         20,
         83333333},
        {"10,000 ps: ONFi mode 5",
         {},
         {},
         10000,
         2500,
         0,
         0x45,
         {0xFFFF, 0x145, 0x00, 0x8145, 0x07, 0x8145, 0x02},
         21,
         100000000},
        {"toggle DDR part, 15,000 ps / 1,750 ps",
         {{"part", "EC D7 51 6A 58"}},
         {},
         0,
         0,
         0,
         0x56,
         {0xFFFF, 0x1C8, 0x80, 0x41C8, 0x8B, 0xC1C8, 0x81},
         0,
         66666666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook runs after the small inputs are set and before the channel is initialised, so
        // set-up sees these three values.
        setup_run r = run_setup(c.nand, c.card, [&](sim_chan* sc) {
            sc->dev->setup_in.clock_period_ps = c.period;
            sc->dev->setup_in.clock_delay_ps = c.delay;
            sc->dev->setup_in.valid_delay = c.valid;
        });
        ASSERT_EQ(r.rc, 0) << r.log;
        // Bit 2 follows the inversion: the first two rows differ only in that and give 0x45 and
        // 0x41. The valid delay is the upper digit, so an override of 5 gives 0x51.
        EXPECT_EQ(reg(r.sc, PELLIX_REG_NAND_MODE), c.nand_mode);
        const uint32_t addrs[7] = {0x28, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
        for (int i = 0; i < 7; i++)
            EXPECT_EQ(drp_read(r.sc, addrs[i]), c.port[i]) << "port register 0x" << std::hex << addrs[i];
        EXPECT_EQ(r.sc->dev->nand_clock_hz, c.clock_hz);
        // Both clocks come from the same period and have to agree.
        EXPECT_EQ(r.sc->dev->aux_clock_hz, c.clock_hz);
        if (c.onfi_feature) {
            EXPECT_EQ(pellix_nand_get_feature(r.sc->dev, 0x01), c.onfi_feature);
        }
        finish(r);
    }
}

// Each row has one bad input beside a good one, so the message shows which check refused it. A
// period of 12,500 ps is not a whole number of thousands, and a delay of 1,010 ps is not a
// multiple of 125 ps.
TEST(HwSetup, ClockInputsThatTheManagerCannotTakeAreRefused)
{
    struct {
        uint32_t period, delay;
        const char* message;
    } cases[] = {
        {12500, 1000, "kcd0: MMCM Period invalid - 12500\n"},
        {13000, 1010, "kcd0: MMCM Delay invalid - 1010\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        setup_run r = run_setup({}, {}, [&](sim_chan* sc) {
            sc->dev->setup_in.clock_period_ps = c.period;
            sc->dev->setup_in.clock_delay_ps = c.delay;
        });
        EXPECT_EQ(r.rc, -1024);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        finish(r);
    }
}

TEST(HwSetup, TimingAndOperationTimeRegistersOfTheSmallCard)
{
    // An example of the conversion checked below: 500 ns at 76,923,076 Hz is 38.5 ticks, rounded
    // up to 39, and the bus value is 39 - 6 = 33. Operation times are stored as plain ticks with
    // nothing taken off, so 32,000 ns becomes 2462.
    setup_run r = run_setup({}, {}, nullptr);
    ASSERT_EQ(r.rc, 0) << r.log;
    // ONFi DDR set (bytes 23 = 1 and 25 = 0 for this maker) at 76,923,076 Hz;
    // times in ns become ticks = ceil(ns x Hz / 10^9); bus times 0 below 5
    // ticks, 1 for 5 or 6, else ticks - 6.
    const std::pair<uint32_t, uint32_t> want[] = {
        {184, 3},
        {188, 1},
        {264, 0},
        {192, 2},
        {196, 2},
        {176, 4},
        {180, 4},
        {240, 0},
        {200, 4},
        {204, 4},
        {244, 0},
        {248, 0},
        {268, 7},
        {276, 6},
        {280, 0x0a},
        {140, 0x103},
        {5636, 0},
        {296, 0x10300},
        {6156, 33},  // 500 ns: 39 ticks
        {6160, 33},  // 500 ns
        {6164, 1},  // 70 ns: 6 ticks
        {6168, 0x406},  // 120 ns: 10 ticks (4) << 8 | 156 ns: 12 ticks (6)
        {412, 0x2000},
        {144, 2462},  // tREAD 32,000 ns
        {148, 25000},  // tPROG 325,000 ns
        {152, 92308},  // tERASE 1,200,000 ns
        {156, 231},  // 3,000 ns
        {160, 77},  // tSTAT 1,000 ns
        {164, 42308},  // read time-out 550,000 ns (restored after the bank probe)
        {168, 372308},  // 4,840,000 ns
        {172, 1692308},  // 22,000,000 ns
        {3200, 3},  // ceil((6 x 1096 + 138,240) / 60,280)
        {1056, 1},  // hardware correction on: strength 100 above its 8 bits
        {1280, 0xE0000008u},
        {1288, 0xFFFFFFF8u},
        {1052, 4},
        {1060, 0},
        {1076, 0},
        {408, 0},
        {860, 0xff0f},
        {800, 0xf7f7f7f7u},
        {812, 0xf3f3f3f3u},
        {128, 1},  // vendor register: maker 0x2C
    };
    for (auto [rg, v] : want) EXPECT_EQ(reg(r.sc, rg), v) << "register " << rg;
    // The driver keeps its own copy of the value written to register 412, and the two must match.
    EXPECT_EQ(r.sc->dev->bus_hold, 0x2000u);
    finish(r);
}

TEST(HwSetup, TheTimingReportReadsBackWhatWasProgrammed)
{
    setup_run r = run_setup({}, {}, nullptr);
    ASSERT_EQ(r.rc, 0) << r.log;
    // The capture inside run_setup has ended by now, so this one holds only the report.
    talvex::kern::testing::DebugCapture dbg(r.sc->root);
    // The pad count is the bus width used for the throughput: (4 + 1 + 4) x 5 = 45 ns, 1000 / 45 =
    // 22 MHz and 7 x 1000 / 45 = 155 MBps. Ticks are turned back into time with rounding up, and
    // the clock was itself rounded down, so 2462 ticks of 13 ns show as 32,007 ns and not 32,006.
    pellix_timing_report(r.sc->dev, r.sc->dev->data_pads);
    // (a + 1 + b) x 5 ns, 1000 / ns MHz, data pads x 1000 / ns MBps.
    for (const char* line :
         {"kcd0: tcmd   (4,4) 45ns 22Mhz 155MBps\n", "kcd0: taddr  (4,4) 45ns 22Mhz 155MBps\n",
          "kcd0: tread  (3,1) 25ns 40Mhz 280MBps\n", "kcd0: twrite (2,2) 25ns 40Mhz 280MBps\n", "kcd0: tce    (0,0)\n",
          "kcd0: tsel (0x00000103)\n", "kcd0: bus_hold (8192)\n", "kcd0: tcmd00 (0)  tread00(0)\n",
          "kcd0: tccs   (7)\n", "kcd0: tadl (6) tdbsy(10) tcad(0)\n", "kcd0: tmisc  (0x00010300)\n",
          "kcd0: tREAD  ticks (2462) ns (32007)\n", "kcd0: tPROG  ticks (25000) ns (325001)\n",
          "kcd0: tERASE ticks (92308) ns (1200005)\n", "kcd0: tSTAT  ticks (77) ns (1002)\n"})
        EXPECT_NE(dbg.text().find(line), std::string::npos) << line << dbg.text();
    EXPECT_EQ(dbg.text().find("tdelay1"), std::string::npos) << "not an equalizing channel";
    finish(r);
}

TEST(HwSetup, AResetWhoseSetUpFailsFailsTheChannel)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    ASSERT_EQ(sc->start_rc, 0);
    // The fault is set only once the channel is running, so the first set-up passes and the reset
    // is what meets it.
    nand_of(sc)->faults().drp_never_locks = true;
    // The reset repeats the hardware set-up and hands back its error, the same -1024 as for a
    // clock that doesn't lock at first initialisation.
    EXPECT_EQ(pellix_channel_reset(sc->dev), -1024);
    EXPECT_TRUE(pellix_channel_failed(sc->dev)) << "failures are deferred only before start";
    EXPECT_EQ(sc->dev->fail_defer, 0u);
    // Once the clock locks again, a reset brings the channel back.
    nand_of(sc)->faults().drp_never_locks = false;
    // The failed state is not final: a reset that succeeds clears it.
    EXPECT_EQ(pellix_channel_reset(sc->dev), 0);
    EXPECT_FALSE(pellix_channel_failed(sc->dev));
    EXPECT_EQ(sc->dev->flash_params_held, 1) << "one parameter copy for the channel's life";
    sim_chan_destroy(sc);
    // The count is global, so a failed and repaired channel must be counted out exactly once.
    EXPECT_EQ(kvkl_param_channels_running(), 0u);
}

TEST(HwSetup, BusTimingValuesAtTheDefaultClock)
{
    nand_dev dev{};
    // The conversions need nothing but the clock, so an otherwise zeroed device will do.
    dev.nand_clock_hz = 125000000;
    const struct {
        // A tick is 8 ns here. The pairs sit around the steps: 56 ns is exactly 7 ticks and gives
        // 1, while 57 ns rounds up to 8 and gives 2. Below 5 ticks the value is 0, so 30 ns and 0
        // ns come out alike.
        uint32_t ns, ticks, value;
    } cases[] = {{500, 63, 57}, {40, 5, 1}, {48, 6, 1}, {30, 4, 0}, {0, 0, 0}, {56, 7, 1}, {57, 8, 2}};
    for (auto& c : cases) {
        EXPECT_EQ(pellix_timing_ticks(&dev, c.ns), c.ticks) << c.ns;
        EXPECT_EQ(pellix_timing_bus_value(&dev, c.ns), c.value) << c.ns;
    }
}

// ---------------------------------------------------------------------------
// Identification decisions

TEST(HwSetup, TwoPlaneModeFollowsThePartAndTheCardsSetting)
{
    // The setting is a request and the part decides. The 2C part takes mode 1 for settings 1 and
    // 2, EC D7 takes mode 2 for both, EC D3 stays on one plane, and the 98 part turns to mode 3
    // for setting 1 but refuses it for setting 2. Refusal is no error: the call still returns 0.
    struct {
        const char* part;
        uint32_t setting;
        uint32_t two_plane_mode;
    } cases[] = {
        {"2C 88 05 C6 89", 1, 1}, {"2C 88 05 C6 89", 2, 1}, {"2C 88 05 C6 89", 0, 0}, {"EC D7 55 B6 78", 2, 2},
        {"EC D7 55 B6 78", 1, 2}, {"EC D3 51 95 58", 1, 0}, {"98 D5 91 26 76", 2, 0}, {"98 D5 91 26 76", 1, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " setting " + std::to_string(c.setting));
        // The identification functions are called directly on a bare device, without a card, so
        // only the fields filled in below can influence the result.
        nand_dev dev{};
        std::strcpy(dev.name, "kcd0");
        pellix_setup_inputs_default(&dev.setup_in);
        dev.setup_in.two_plane = c.setting;
        dev.total_pads = 8;
        // One MiB of write buffer is far more than two planes need on 8 pads, so the buffer limit
        // does not decide any row.
        dev.dry_run_bytes = 1u << 20;
        uint8_t id[5];
        // Each byte is two hex digits and a space, so byte i starts at character 3 x i: byte 1 of
        // the first part is at 3 and reads 88.
        for (int i = 0; i < 5; i++) id[i] = uint8_t(std::stoul(std::string(c.part).substr(3 * i, 2), nullptr, 16));
        // Any maker other than 2C and EC goes to the 98 function, so a row for a fourth maker
        // would need a branch of its own.
        int rc = id[0] == 0x2C   ? pellix_nand_id_2c(&dev, id)
                 : id[0] == 0xEC ? pellix_nand_id_ec(&dev, id)
                                 : pellix_nand_id_98(&dev, id);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(dev.two_plane_mode, c.two_plane_mode);
        EXPECT_EQ(dev.planes, c.two_plane_mode ? 2u : 1u);
    }
}

TEST(HwSetup, ASwitchToSlcHalvesTheBlockAndTheRefusedWordsRefuse)
{
    // 2C 88 04 4B A9 has the SLC-mode feature: the card's word 1 runs it as
    // SLC (256 pages become 128), word 0 keeps it MLC.
    for (int32_t word : {-1, 0, 1}) {
        SCOPED_TRACE(word);
        setup_run r = run_setup({{"part", "2C 88 04 4B A9"}, {"dry_run_bytes", "200000"}}, {},
                                [word](sim_chan* sc) { sc->dev->setup_in.slc_mode = word; });
        ASSERT_EQ(r.rc, 0) << r.log;
        nand_dev* dev = r.sc->dev;
        // The factor of two goes with running on one plane: in the profile table another part has
        // 512 pages on one plane and 256 on two. SLC mode halves the part's own 256 pages, so the
        // count here falls from 512 to 256.
        EXPECT_EQ(dev->block_num_pages, (word == 1 ? 128u : 256u) * 2);
        EXPECT_EQ(dev->cell_mlc, word == 1 ? 0 : 1);
        EXPECT_EQ(dev->addr_page_bits, 8u) << "the row keeps the part's page bits";
        EXPECT_EQ(dev->eq_capable, word == 1 ? 0 : 1);
        // The cell type is settled before the times are chosen, so the same part gets the SLC
        // default in one case and the MLC default in the others.
        EXPECT_EQ(dev->op_times->t_read, word == 1 ? 24000u : 34000u);
        // With -1 the input makes no request, so the feature's value is left unchecked, though the
        // part still runs as MLC.
        if (word >= 0) {
            EXPECT_EQ(pellix_nand_get_feature(dev, 0x91), word == 1 ? 0 : 2);
        }
        EXPECT_EQ(pellix_nand_get_feature(dev, 0x92), 0);
        finish(r);
    }
    // A part without the feature refuses word 1.
    setup_run r = run_setup({}, {}, [](sim_chan* sc) { sc->dev->setup_in.slc_mode = 1; });
    // Asking for a mode the part doesn't have is an error, unlike an unavailable two-plane
    // setting, which is quietly left off.
    EXPECT_EQ(r.rc, -1024);
    finish(r);
}

TEST(HwSetup, OperationTimesComeFromThePartsRowOrTheDefaultOfItsCell)
{
    // A row is used only if all five ID bytes match. The fourth case is the small part with its
    // last byte changed from A9 to AA, and its read time drops from 32,000 to the SLC default of
    // 24,000 ns.
    struct {
        uint8_t id[5];
        uint32_t cell;
        uint32_t t_read, t_prog, t_erase;
    } cases[] = {
        {{0x2C, 0x68, 0x00, 0x27, 0xA9}, PELLIX_CELL_SLC, 32000, 325000, 1200000},
        {{0x98, 0x3A, 0xA5, 0x82, 0x7A}, PELLIX_CELL_MLC, 42000, 410000, 3750000},
        {{0xAD, 0xDE, 0x95, 0x9A, 0x78}, PELLIX_CELL_MLC, 34000, 340000, 3700000},
        {{0x2C, 0x68, 0x00, 0x27, 0xAA}, PELLIX_CELL_SLC, 24000, 190000, 1300000},  // fifth byte differs
        {{0x12, 0x34, 0x56, 0x78, 0x9A}, PELLIX_CELL_MLC, 34000, 340000, 3700000},
    };
    for (auto& c : cases) {
        nand_dev dev{};
        std::memcpy(dev.nand_id, c.id, 5);
        // The cell type only matters when no row matches, so it is passed in instead of being
        // taken from the ID.
        pellix_timing_row(&dev, c.cell);
        ASSERT_TRUE(dev.op_times);
        EXPECT_EQ(dev.op_times->t_read, c.t_read);
        EXPECT_EQ(dev.op_times->t_prog, c.t_prog);
        EXPECT_EQ(dev.op_times->t_erase, c.t_erase);
        // These two times are the same for all five cases, whether from a row or a default.
        EXPECT_EQ(dev.op_times->t_status, 1000u);
        EXPECT_EQ(dev.op_times->to_erase, 22000000u);
    }
}

// ---------------------------------------------------------------------------
// The pad status record

TEST(HwSetup, PadStatusRecordMarksThePadsOfFailedGroups)
{
    setup_run r = run_setup(default_card, {}, nullptr);
    ASSERT_EQ(r.rc, 0) << r.log;
    nand_dev* dev = r.sc->dev;
    pellix_pad_status_record rec;
    pellix_read_status_record(dev, &rec);
    // With no failed group every byte must be zero, including those past the last pad.
    EXPECT_TRUE(std::all_of(std::begin(rec.mask), std::end(rec.mask), [](uint8_t b) { return b == 0; }));
    // Groups 1 and 6 (pads 4-7 and 24, the last group holding one pad).
    nand_of(r.sc)->faults().failed_pad_groups = (1u << 1) | (1u << 6);
    pellix_read_status_record(dev, &rec);
    // One bit for each pad, eight to a byte: group 1 fills bits 4 to 7 of byte 0. Pad 24 is bit 0
    // of byte 3, and that byte must be 0x01 and not 0x0F, because pads 25 to 27 of its group don't
    // exist.
    EXPECT_EQ(rec.mask[0], 0xF0);
    EXPECT_EQ(rec.mask[1], 0x00);
    EXPECT_EQ(rec.mask[3], 0x01);
    EXPECT_EQ(rec.mask[4], 0x00);
    // Asking about pads 5 and 9 selects groups 1 and 2 and keeps pad 5.
    uint8_t mask[PELLIX_PAD_MASK_BYTES] = {};
    mask[0] = 1u << 5;
    mask[1] = 1u << 1;
    // The mask is both question and answer. Group 1 has failed, so pad 5 stays set; group 2 has
    // not, so pad 9 is cleared. Pads 4, 6 and 7 share the failed group but were not asked about
    // and are not added.
    pellix_read_status_record_all(dev, mask);
    EXPECT_EQ(mask[0], 1u << 5);
    EXPECT_EQ(mask[1], 0u);
    finish(r);
}

// ---------------------------------------------------------------------------
// Bank reset and the ring lock

nand_dev* g_dev;
// Starts true and can only be cleared by the probe, so it proves nothing if the doorbell never
// rang. That is why the rings are counted as well.
bool g_issue_lock_held_at_doorbell;
int g_doorbells;

void doorbell_probe(void* ctx, uint64_t off, uint32_t value)
{
    (void)ctx;
    (void)value;
    // The probe stands in for every register write of the channel, and only the ring doorbell is
    // of interest.
    if (off != g_dev->regs.wengine_base + PELLIX_REG_RING_DOORBELL) return;
    g_doorbells++;
    // Held by the bank reset itself: a try from here must fail.
    if (kvkl_spin_trylock(&g_dev->issue_lock)) {
        // Reached only if the lock was free. It is let go again at once so that the code being
        // tested can go on and the test can report the failure.
        kvkl_spin_unlock(&g_dev->issue_lock);
        g_issue_lock_held_at_doorbell = false;
    }
}

TEST(HwSetup, ABankResetPushesToTheRingUnderTheIssueLock)
{
    geom_cfg cfg;
    test_chan* tc = chan_create(cfg);
    g_dev = tc->dev;
    // Flag and counter are set before the probe is installed, so the first write it sees finds
    // them ready.
    g_issue_lock_held_at_doorbell = true;
    g_doorbells = 0;
    tc->dev->regs.write32 = doorbell_probe;
    uint32_t tag = tc->dev->bank_tag[1];
    pellix_bank_reset(tc->dev, 1);
    EXPECT_EQ(g_doorbells, 1);
    EXPECT_TRUE(g_issue_lock_held_at_doorbell);
    EXPECT_EQ(tc->dev->bank_tag[1], tag + 1);
    auto words = chan_take_ring(tc);
    ASSERT_EQ(words.size(), 1u);
    // The reset is a single ring word with the bank number from bit 28 up, so bank 1 gives
    // 0x17CFFFF2.
    EXPECT_EQ(words[0], (ring_word{PELLIX_REG_BANK_CMD, 1u << 28 | 0x7CFFFF2u}));
    chan_destroy(tc);
}

// Bank resets from another thread while the issue step writes erases to the
// same ring. Every push is made under the issue lock, so each reset lands
// between two whole command sequences: the card checks each sequence it
// takes (a reset inside an erase would take the erase's address bytes and
// leave it without them) and completes every command in ring order, so the
// tags the card completed end where the driver's count of issued commands
// ends. Whatever the interleaving, these hold; nothing waits on timing.
TEST(HwSetup, BankResetsRacingTheIssueStepLandBetweenWholeSequences)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    {
        // The list of completions is shared between tests. Old entries would count towards the
        // number waited for below.
        std::lock_guard<std::mutex> g(sim_dones().lock);
        sim_dones().done.clear();
    }
    // A multiple of the bank count, so the round-robin in the thread gives each bank exactly 64
    // resets.
    const uint32_t erases = 48, resets = 64 * dev->banks;
    uint32_t resets_before[PELLIX_MAX_BANKS];
    // Bringing the channel up may already have reset the banks, so the check at the end is on the
    // increase.
    for (uint32_t b = 0; b < dev->banks; b++) resets_before[b] = dev->bank_resets[b];
    // Holds the thread back until this side is about to issue erases, so that the two overlap.
    std::atomic<bool> go{false};
    std::thread resetter([&] {
        while (!go.load()) std::this_thread::yield();
        for (uint32_t i = 0; i < resets; i++) pellix_bank_reset(dev, i % dev->banks);
    });
    go.store(true);
    for (uint32_t i = 0; i < erases; i++) {
        pellix_request* r = nullptr;
        // A request may not be available while earlier erases are in flight, so the call is
        // repeated until it returns one. The erases go round blocks 2 to 21.
        ASSERT_TRUE(sim_wait([&] { return (r = sim_request(dev, PELLIX_REQ_ERASE, 2 + i % 20, i)) != nullptr; }));
        ASSERT_EQ(varkel_make_request(r), 0);
    }
    // The reset counts and the final tags are settled only once the thread has finished.
    resetter.join();
    ASSERT_TRUE(sim_dones().wait_for(erases));
    for (const sim_done& d : sim_dones().done) EXPECT_EQ(d.status, 0) << "erase " << d.tag;
    for (uint32_t b = 0; b < dev->banks; b++) {
        SCOPED_TRACE("bank " + std::to_string(b));
        EXPECT_EQ(dev->bank_resets[b] - resets_before[b], resets / dev->banks);
        EXPECT_TRUE(sim_wait([&] {
            // The issued tag is changed under the issue lock and is read under it too. The lock is
            // taken afresh for each poll and released before the comparison, so the wait never
            // holds up the issue step. The completed tag is atomic and needs no lock.
            kvkl_spin_lock(&dev->issue_lock);
            const uint32_t issued = dev->bank_tag[b];
            kvkl_spin_unlock(&dev->issue_lock);
            return dev->command_completion_tag[b].load() == issued;
        })) << "the card completed every command issued";
    }
    EXPECT_FALSE(pellix_channel_failed(dev));
    // The first report is looked up only when the check fails, which means the list has an entry.
    EXPECT_TRUE(sc->card->faults().empty()) << sc->card->faults()[0];
    sim_chan_destroy(sc);
}

}  // namespace
