// NAND part identification: the supported parts, the per-manufacturer
// decoders, features, vendor bytes, the operation-time table, the default
// bus timing sets, the interface mode, the interface clock through the clock
// manager's reconfiguration port, and the timing report.
#include <bit>
#include <cstring>
#include <initializer_list>

#include "driver/channel/hw_setup.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/le_bytes.h"

namespace {

// ---- supported parts ----------------------------------------------------------

enum : uint32_t {
    F_EQ = 1u << 0,  // equalizes (read levels can be moved)
    F_SLCF = 1u << 1,  // SLC-mode feature 0x91
    F_92 = 1u << 2,  // feature 0x92 cleared at identification
    F_PAIR = 1u << 3,  // page-pair map when the card asks for it
    F_RETIRE5 = 1u << 4,  // chip-retire threshold 5
    F_SDR_13_7 = 1u << 5,  // SDR timing set bytes 13 = 5, 7 = 3
    F_2P_SET2 = 1u << 6,  // two-plane also for the card's setting 2
    F_TMODE = 1u << 7,  // timing modes 0x1E / 0x18
};

// One supported part, matched on all five id bytes. The member order is the argument order of the
// table rows, because PART_ROW fills the struct by position.
struct part_row {
    uint8_t id[5];
    uint8_t mlc;
    // A remap_n and remap_m of 0 are copied into the device as they are. ppb must be a power of
    // two and blocks need not be, since accept() takes their logarithms in different ways.
    uint32_t page, spare, ppb, blocks, remap_n, remap_m, luns, two_plane;
    // Period and delay are in picoseconds. A period of 0 gives the part no clock of its own, so on
    // a programmable clock the setup inputs must supply one or pellix_nand_clock_set() refuses.
    uint32_t period, delay, valid;
    uint32_t flags;
};

// id, MLC, page, spare, pages per block, blocks (remap N, M), LUNs, two-plane
// mode, clock period / delay / data-valid delay, flags.
#define PELLIX_NAND_PARTS(X)                                                                                   \
    X(0xEC, 0xDE, 0xD5, 0x7A, 0x58, 1, 8192, 640, 128, 4152, 4152, 4040, 2, 3, 0, 0, 5, F_PAIR)                \
    X(0xEC, 0xD7, 0x51, 0x6A, 0x58, 0, 8192, 640, 64, 4152, 4152, 4040, 2, 3, 15000, 1750, 5, F_PAIR)          \
    X(0xEC, 0xD3, 0x51, 0x95, 0x58, 0, 2048, 64, 64, 4096, 0, 0, 2, 0, 0, 0, 5, F_PAIR)                        \
    X(0xEC, 0xD3, 0x10, 0xA6, 0x64, 0, 4096, 128, 64, 4096, 0, 0, 1, 0, 0, 0, 5, F_PAIR)                       \
    X(0xEC, 0xD5, 0x51, 0xA6, 0x68, 0, 4096, 128, 64, 4096, 0, 0, 2, 0, 0, 0, 5, F_PAIR)                       \
    X(0xEC, 0xD7, 0x55, 0xB6, 0x78, 1, 4096, 128, 128, 4096, 0, 0, 2, 2, 0, 0, 5, F_PAIR | F_RETIRE5)          \
    X(0xEC, 0xD5, 0x14, 0xB6, 0x74, 1, 4096, 128, 128, 4096, 0, 0, 1, 2, 0, 0, 5, F_PAIR | F_RETIRE5)          \
    X(0xEC, 0xDE, 0x00, 0x15, 0x10, 0, 2048, 64, 64, 128, 0, 0, 1, 0, 0, 0, 5, F_PAIR)                         \
    X(0x2C, 0x88, 0x05, 0xC6, 0x89, 1, 4096, 224, 256, 4096, 0, 0, 2, 1, 12000, 6000, 5, F_PAIR)               \
    X(0x2C, 0x68, 0x01, 0xA6, 0x89, 0, 4096, 224, 128, 4096, 0, 0, 2, 1, 12000, 6000, 5, 0)                    \
    X(0x2C, 0x68, 0x04, 0x46, 0x89, 1, 4096, 224, 256, 4096, 0, 0, 1, 1, 12000, 6000, 5, F_PAIR)               \
    X(0x2C, 0x88, 0x04, 0x4B, 0xA9, 1, 8192, 448, 256, 4096, 0, 0, 1, 1, 13000, 1750, 4,                       \
      F_EQ | F_SLCF | F_92 | F_PAIR)                                                                           \
    X(0x2C, 0x68, 0x00, 0x27, 0xA9, 0, 8192, 448, 128, 4096, 0, 0, 1, 1, 13000, 1000, 4, F_92)                 \
    X(0x2C, 0x88, 0x01, 0xA7, 0xA9, 0, 8192, 448, 128, 4096, 0, 0, 2, 1, 15000, 625, 4, F_92)                  \
    X(0x2C, 0xA8, 0x05, 0xCB, 0xA9, 1, 8192, 448, 256, 4096, 0, 0, 2, 1, 13000, 2250, 4,                       \
      F_EQ | F_SLCF | F_92 | F_PAIR)                                                                           \
    X(0x89, 0x68, 0x24, 0x46, 0xA9, 1, 4096, 224, 256, 4096, 0, 0, 1, 1, 13000, 1750, 4, F_PAIR)               \
    X(0x89, 0x88, 0x25, 0xC6, 0xA9, 1, 4096, 224, 256, 4096, 0, 0, 2, 1, 13000, 1750, 4, F_PAIR)               \
    X(0x89, 0x88, 0x24, 0x48, 0xA9, 1, 8192, 448, 256, 4096, 0, 0, 1, 1, 13000, 1750, 4, F_EQ | F_92 | F_PAIR) \
    X(0x89, 0x88, 0x24, 0x4B, 0xA9, 1, 8192, 448, 256, 4096, 0, 0, 1, 1, 13000, 1750, 4, F_EQ | F_92 | F_PAIR) \
    X(0x89, 0xA8, 0x25, 0xCB, 0xA9, 1, 8192, 448, 256, 4096, 0, 0, 2, 1, 13000, 1750, 4, F_EQ | F_92 | F_PAIR) \
    X(0x89, 0x68, 0x20, 0x27, 0xA9, 0, 8192, 448, 128, 4096, 0, 0, 1, 1, 13000, 1750, 4, F_SDR_13_7)           \
    X(0x89, 0x88, 0x21, 0xA7, 0xA9, 0, 8192, 448, 128, 4096, 0, 0, 2, 1, 13000, 1750, 4, F_SDR_13_7)           \
    X(0x89, 0x68, 0x21, 0xA6, 0xA9, 0, 4096, 224, 128, 4096, 0, 0, 2, 1, 13000, 1750, 4, F_PAIR)               \
    X(0x89, 0x48, 0x20, 0x26, 0xA9, 0, 4096, 224, 128, 4096, 0, 0, 1, 1, 13000, 1750, 4, F_PAIR)               \
    X(0x98, 0xD5, 0x91, 0x26, 0x76, 0, 4096, 224, 64, 8192, 0, 0, 1, 3, 0, 0, 5, 0)                            \
    X(0x98, 0xDE, 0x95, 0x32, 0x7A, 1, 8192, 448, 128, 8200, 4100, 4092, 1, 3, 0, 0, 5, F_PAIR)                \
    X(0x98, 0xD7, 0xD1, 0x22, 0x7A, 0, 8192, 576, 64, 4148, 4148, 4044, 2, 3, 14000, 1000, 5, 0)               \
    X(0x98, 0x3A, 0xA5, 0x82, 0x7A, 1, 8192, 640, 256, 4164, 4164, 4028, 2, 3, 12000, 1375, 5,                 \
      F_EQ | F_PAIR | F_2P_SET2 | F_TMODE)

#define PART_ROW(a, b, c, d, e, mlc, p, s, ppb, blk, n, m, l, tp, per, del, val, fl) \
    part_row{{a, b, c, d, e}, mlc, p, s, ppb, blk, n, m, l, tp, per, del, val, fl},
// Adding a part means adding a row to the list above; the decoders find it here, but each also
// checks that the first id byte is its own.
const part_row parts[] = {PELLIX_NAND_PARTS(PART_ROW)};
#undef PART_ROW

// Returns a pointer into the static table, so it stays valid for the life of the driver, or null
// when no row matches all five bytes.
const part_row* find_part(const uint8_t id[5])
{
    for (const part_row& p : parts)
        if (!std::memcmp(p.id, id, 5)) return &p;
    return nullptr;
}

bool id_is(const uint8_t id[5], uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e)
{
    const uint8_t want[5] = {a, b, c, d, e};
    return !std::memcmp(id, want, 5);
}

// ---- operation times ----------------------------------------------------------

#define PELLIX_OP_TIMES(X)                                     \
    X(0, 0, 0, 0, 0, PELLIX_CELL_SLC, 24000, 190000, 1300000)  \
    X(0, 0, 0, 0, 0, PELLIX_CELL_MLC, 34000, 340000, 3700000)  \
    X(0xEC, 0xD7, 0xD5, 0x29, 0x38, 1, 27000, 460000, 3200000) \
    X(0xEC, 0xD3, 0x51, 0x95, 0x58, 0, 18000, 110000, 1400000) \
    X(0xEC, 0xD3, 0x10, 0xA6, 0x64, 0, 18000, 200000, 1350000) \
    X(0xEC, 0xD5, 0x51, 0xA6, 0x68, 0, 18000, 200000, 1350000) \
    X(0xEC, 0xD7, 0x55, 0xB6, 0x78, 1, 21000, 225000, 1125000) \
    X(0xEC, 0xD5, 0x14, 0xB6, 0x74, 1, 23000, 225000, 1150000) \
    X(0x98, 0xDE, 0x95, 0x32, 0x7A, 1, 34000, 340000, 3700000) \
    X(0x98, 0xD5, 0x91, 0x26, 0x76, 0, 28000, 200000, 3200000) \
    X(0x98, 0x3A, 0xA5, 0x82, 0x7A, 1, 42000, 410000, 3750000) \
    X(0x98, 0xD7, 0xD1, 0x22, 0x7A, 0, 37000, 325000, 3250000) \
    X(0xEC, 0xDE, 0xD5, 0x7A, 0x58, 1, 34000, 340000, 3700000) \
    X(0xEC, 0xD7, 0x51, 0x6A, 0x58, 0, 24000, 190000, 1300000) \
    X(0xEC, 0x3A, 0xE5, 0x7E, 0x7C, 1, 34000, 340000, 3700000) \
    X(0xEC, 0x1A, 0xE5, 0x7A, 0x6C, 1, 34000, 340000, 3700000) \
    X(0xEC, 0x3A, 0xE5, 0x7A, 0x6C, 1, 42000, 370000, 4700000) \
    X(0xEC, 0xAE, 0xA4, 0x7A, 0x68, 1, 42000, 370000, 4700000) \
    X(0x2C, 0x88, 0x05, 0xC6, 0x89, 1, 25000, 245000, 2900000) \
    X(0x2C, 0x68, 0x04, 0x46, 0x89, 1, 26000, 290000, 2600000) \
    X(0x2C, 0x68, 0x01, 0xA6, 0x89, 0, 25000, 240000, 1050000) \
    X(0x2C, 0xA8, 0x05, 0xCB, 0xA9, 1, 34000, 375000, 4000000) \
    X(0x2C, 0x88, 0x04, 0x4B, 0xA9, 1, 34000, 375000, 4100000) \
    X(0x2C, 0x68, 0x00, 0x27, 0xA9, 0, 32000, 325000, 1200000) \
    X(0x2C, 0x88, 0x01, 0xA7, 0xA9, 0, 32000, 325000, 1200000) \
    X(0x89, 0x68, 0x24, 0x46, 0xA9, 1, 26000, 300000, 2650000) \
    X(0x89, 0x88, 0x25, 0xC6, 0xA9, 1, 32000, 300000, 2650000) \
    X(0x89, 0x88, 0x24, 0x48, 0xA9, 1, 34000, 450000, 3900000) \
    X(0x89, 0xA8, 0x25, 0xCB, 0xA9, 1, 34000, 450000, 3900000) \
    X(0x89, 0x88, 0x24, 0x4B, 0xA9, 1, 34000, 450000, 3900000) \
    X(0x89, 0x68, 0x21, 0xA6, 0xA9, 0, 32000, 325000, 1200000) \
    X(0x89, 0x48, 0x20, 0x26, 0xA9, 0, 32000, 325000, 1200000) \
    X(0x89, 0x68, 0x20, 0x27, 0xA9, 0, 32000, 325000, 1200000) \
    X(0x89, 0x88, 0x21, 0xA7, 0xA9, 0, 32000, 325000, 1200000) \
    X(0x45, 0x58, 0x95, 0x32, 0x7A, 1, 34000, 340000, 3700000) \
    X(0xAD, 0xDE, 0x95, 0x9A, 0x78, 1, 34000, 340000, 3700000) \
    X(0, 0, 0, 0, 0, PELLIX_CELL_END, 0, 0, 0)

// The first four id bytes are packed with the lowest byte first, the same way pellix_timing_row()
// builds its search word: 0xEC, 0xD7, 0xD5, 0x29 becomes 0x29D5D7EC. The fifth byte is a separate
// member, and the last five values are the same for every row.
#define OP_ROW(a, b, c, d, e, cell, rd, pg, er)                                             \
    pellix_op_times{uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24, \
                    e,                                                                      \
                    cell,                                                                   \
                    rd,                                                                     \
                    pg,                                                                     \
                    er,                                                                     \
                    3000,                                                                   \
                    1000,                                                                   \
                    550000,                                                                 \
                    4840000,                                                                \
                    22000000},
// Rows with a zero id word are the defaults per cell mode. The PELLIX_CELL_END row stops the
// search, so it has to stay last.
const pellix_op_times op_table[] = {PELLIX_OP_TIMES(OP_ROW)};
#undef OP_ROW

// ---- default bus timing sets (SDR, toggle DDR, ONFi DDR) -------------------------

const uint8_t default_sets[3][40] = {
    {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x04, 0x02,
     0x00, 0x00, 0x06, 0x00, 0x04, 0x00, 0x01, 0x0a, 0x00, 0x01, 0x00, 0x05, 0xf4, 0x01,
     0xf4, 0x01, 0x46, 0x00, 0x9c, 0x00, 0x78, 0x00, 0x00, 0x20, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x02, 0x02, 0x04, 0x00, 0x04, 0x04, 0x04,
     0x00, 0x00, 0x0d, 0x0b, 0x03, 0x00, 0x01, 0x0a, 0x00, 0x05, 0x03, 0x02, 0x2c, 0x01,
     0x2c, 0x01, 0x46, 0x00, 0x9c, 0x00, 0x78, 0x00, 0x00, 0x20, 0x00, 0x00},
    {0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x02, 0x02, 0x04, 0x00, 0x04, 0x04, 0x04,
     0x00, 0x00, 0x07, 0x06, 0x03, 0x00, 0x01, 0x0a, 0x00, 0x05, 0x03, 0x02, 0xf4, 0x01,
     0xf4, 0x01, 0x46, 0x00, 0x9c, 0x00, 0x78, 0x00, 0x00, 0x20, 0x00, 0x00},
};

// Indexes into the timing sets. They equal the values of interface_mode, which
// pellix_timing_program() uses directly as the index.
enum : uint32_t { SET_SDR = 0, SET_TOGGLE = 1, SET_ONFI = 2 };

const char* name(const nand_dev* dev) { return pellix_dev_name(dev); }

// Rounds up to the next power of two: 4096 gives 12, while 4152 gives 13. The test for 0 and 1
// keeps v - 1 from wrapping around at zero.
uint32_t log2_ceil(uint32_t v) { return v <= 1 ? 0 : 32 - uint32_t(std::countl_zero(v - 1)); }

// ---- equalization parameters of the parts that equalize --------------------------

void eq_params_onfi(nand_dev* dev, bool two_plane)
{
    // Fills in the parameters but leaves eq_capable as it was; the decoders in turn only clear
    // that field for parts that do not equalize.
    static const uint16_t regs[4] = {0x00A0, 0x00A1, 0x00A2, 0x00A3};
    std::memcpy(dev->eq_reg_addr, regs, sizeof regs);
    std::memset(dev->eq_cmd, 0, sizeof dev->eq_cmd);
    dev->eq_settings = 4;
    dev->eq_mask = 0xFF;
    dev->eq_min = -50;
    dev->eq_max = 50;
    dev->eq_step = 1;
    dev->rr_low = -24;
    dev->rr_high = 12;
    dev->rr_step = 2;
    dev->eq_default = -8;
    // The two words differ only in bit 11 (2048), which is clear in two-plane mode. The caller
    // must therefore have settled two_plane_mode first.
    dev->eq_config = two_plane ? 197103 : 199151;
}

// Unlike the ONFi variant, this one also stores command bytes. pellix_nand_id_98() sends the first
// two of them over the direct bus right afterwards, so it must call this first.
void eq_params_98(nand_dev* dev)
{
    static const uint16_t regs[4] = {0x0005, 0x0006, 0x0007, 0x0004};
    static const uint8_t cmd[4] = {0x5C, 0xC5, 0x00, 0x5D};
    std::memcpy(dev->eq_reg_addr, regs, sizeof regs);
    std::memcpy(dev->eq_cmd, cmd, sizeof cmd);
    dev->eq_settings = 4;
    dev->eq_mask = 0x7F;
    dev->eq_min = -25;
    dev->eq_max = 25;
    dev->eq_step = 1;
    dev->rr_low = -15;
    dev->rr_high = 12;
    dev->rr_step = 3;
    dev->eq_default = 0;
    dev->eq_config = 157013;
}

// The fields every decoder sets for an accepted part, in the decoders' order.
void accept(nand_dev* dev, const part_row& p, bool two_plane_allowed)
{
    // pellix_timing_row() looks up dev->nand_id, not the row passed in here, so the id must
    // already be stored in the device, as pellix_nand_identify() does before it calls a decoder.
    dev->cell_mlc = p.mlc;
    pellix_timing_row(dev, p.mlc ? PELLIX_CELL_MLC : PELLIX_CELL_SLC);
    dev->page_data_bytes = p.page;
    dev->page_spare_bytes = p.spare;
    dev->page_bytes = p.page + p.spare;
    // The doubled page must fit the controller's write buffer.
    uint64_t doubled = uint64_t(dev->total_pads) * dev->page_bytes * 2;
    // The product is built in 64 bits so that it cannot wrap. With total_pads of 8 and a page of
    // 8192 + 448 bytes it is 8 * 8640 * 2 = 138240, which must not exceed dry_run_bytes.
    bool fits = doubled <= dev->dry_run_bytes;
    // Two-plane mode needs a part that has it, room for the doubled page and the caller's consent.
    // If one is missing the mode is 0, and the plane count and blocks per plane below follow from
    // that.
    dev->two_plane_mode = p.two_plane && fits && two_plane_allowed ? p.two_plane : 0;
    dev->planes = dev->two_plane_mode ? 2 : 1;
    // Counting trailing zeros is an exact logarithm only for powers of two, which the table's page
    // counts are: 128 gives 7.
    dev->pages_per_block_log2 = uint32_t(std::countr_zero(p.ppb));
    // Block counts such as 4152 are not powers of two, so this rounds up to 13 and the address
    // range is larger than the real number of blocks. Use blocks_per_plane for a count.
    dev->blocks_log2 = log2_ceil(p.blocks);
    // 4152 blocks give 2076 per plane in two-plane mode and 4152 otherwise.
    dev->blocks_per_plane = p.blocks / dev->planes;
    dev->luns_per_ce = p.luns;
    dev->page_pair_map = (p.flags & F_PAIR) && dev->setup_in.page_pair ? 1 : 0;
    dev->block_remap_n = p.remap_n;
    dev->block_remap_m = p.remap_m;
    // These are the part's own clock values; pellix_nand_clock_apply() may still replace them with
    // the setup inputs.
    dev->clock_period_ps = p.period;
    dev->clock_delay_ps = p.delay;
    dev->valid_delay = p.valid;
    dev->chip_retire_threshold = (p.flags & F_RETIRE5) ? 5 : 0;
    // Says that the part has the feature. pellix_nand_id_2c() clears it again when it puts the
    // part into SLC mode.
    dev->slc_mode_feature = (p.flags & F_SLCF) ? 1 : 0;
}

void log_unsupported(nand_dev* dev, const char* format, const uint8_t id[5])
{
    // The format must take exactly two strings and then five id bytes; the callers' formats all
    // have that shape.
    kvkl_print(format, KVKL_LOG_ERROR, name(dev), "", id[0], id[1], id[2], id[3], id[4]);
}

// ---- direct-bus vendor bytes ----------------------------------------------------

void bus_word(nand_dev* dev, uint32_t word)
{
    // Each bus cycle is two writes of the same word, first with bit 0 set and then with it clear.
    // Bit 0 of the argument therefore has no effect.
    pellix_reg_write(dev, PELLIX_REG_BUS_CYCLE, word | 1);
    pellix_reg_write(dev, PELLIX_REG_BUS_CYCLE, word & ~1u);
}

// Sends the two bytes, in order, to every chip enable. Numbers start at 1 and occupy the top four
// bits of the word, so 1 to 15 can be expressed. Byte 0x5C for chip enable 1 gives 0x105C0120.
void vendor_bytes(nand_dev* dev, uint8_t a, uint8_t b)
{
    // The direct bus is enabled only around these cycles and is switched off again before
    // returning.
    pellix_reg_write(dev, PELLIX_REG_BUS_ENABLE, 1);
    for (uint32_t ce = 1; ce <= dev->phys_banks; ce++)
        for (uint8_t byte : {a, b}) bus_word(dev, ce << 28 | uint32_t(byte) << 16 | 1u << 8 | 1u << 5);
    pellix_reg_write(dev, PELLIX_REG_BUS_ENABLE, 0);
}

// ---- clock manager reconfiguration port -----------------------------------------

bool drp_ready(nand_dev* dev)
{
    // Polls up to 100 times with a pause of 1 us, so a port that does not answer costs roughly 100
    // us and yields false instead of hanging.
    for (uint32_t i = 0; i < 100; i++) {
        if (pellix_reg_read(dev, PELLIX_REG_DRP_STATUS) & (1u << 16)) return true;
        kvkl_delay_us(1);
    }
    return false;
}

// Read-modify-write of one 16-bit register behind the port. Bits set in kept retain their present
// value and the others come from value. Since value is simply ORed in, it must have no bits inside
// kept.
bool drp_write(nand_dev* dev, uint32_t addr, uint32_t value, uint32_t kept)
{
    uint32_t a = addr & 0x7F;
    // The address goes out twice, first with bit 8 of the address part set and then without it,
    // which makes the request a pulse. Bit 7 stays set throughout; it is the 0x800000 that
    // pellix_nand_clock_set() writes before the first access.
    pellix_reg_write(dev, PELLIX_REG_DRP, (a | 0x180) << 16);
    pellix_reg_write(dev, PELLIX_REG_DRP, (a | 0x80) << 16);
    // The old contents are in the status register only once the ready bit is seen, so the read
    // below must not move ahead of this wait.
    if (!drp_ready(dev)) return false;
    uint32_t replaced = ~kept & 0xFFFF;
    // With kept = 0x1000, replaced is 0xEFFF and only bit 12 of the old contents survives. The
    // status bits above bit 15 survive this step too, and the next line cuts them off.
    uint32_t now = (pellix_reg_read(dev, PELLIX_REG_DRP_STATUS) & ~replaced) | value;
    now &= 0xFFFF;
    // The same pulse as for the read, now with bit 9 added and the data in the low half. The
    // address is used unmasked here, so it must be below 0x80.
    pellix_reg_write(dev, PELLIX_REG_DRP, ((addr | 0x380) << 16) | now);
    pellix_reg_write(dev, PELLIX_REG_DRP, ((addr | 0x80) << 16) | now);
    // Waiting here as well lets the caller start the next access at once.
    return drp_ready(dev);
}

}  // namespace

// ---------------------------------------------------------------------------
// Timing

uint32_t pellix_timing_ticks(const nand_dev* dev, uint64_t ns)
{
    // Rounds up, so a wait is not shorter than asked for. At 125 MHz a tick is 8 ns, and 70 ns
    // (8.75 ticks) becomes 9. The result depends on nand_clock_hz and has to be computed again
    // after a clock change.
    return uint32_t((ns * dev->nand_clock_hz + 999999999ull) / 1000000000ull);
}

uint32_t pellix_timing_bus_value(const nand_dev* dev, uint32_t ns)
{
    // Takes 6 ticks off but never goes below 0: up to 4 ticks give 0, 5 to 7 give 1, and 8 give 2.
    // At 125 MHz, 70 ns is 9 ticks and yields 3.
    uint32_t t = pellix_timing_ticks(dev, ns);
    return t < 5 ? 0 : t <= 6 ? 1 : t - 6;
}

void pellix_timing_defaults(nand_dev* dev)
{
    // The decoders edit single bytes of this copy and set the clock fields, so calling this after
    // identification would discard their changes.
    std::memcpy(dev->timing_sets, default_sets, sizeof default_sets);
    dev->clock_period_ps = dev->clock_delay_ps = dev->valid_delay = 0;
}

void pellix_timing_row(nand_dev* dev, uint32_t cell)
{
    // Same byte order as the id words in the table; the fifth id byte is compared separately.
    uint32_t word = uint32_t(dev->nand_id[0]) | uint32_t(dev->nand_id[1]) << 8 | uint32_t(dev->nand_id[2]) << 16 |
                    uint32_t(dev->nand_id[3]) << 24;
    const pellix_op_times* fallback = nullptr;
    for (const pellix_op_times* r = op_table; r->cell != PELLIX_CELL_END; r++) {
        // Remembers the first default row for the wanted cell mode and keeps searching, because
        // the rows for specific parts come later in the table.
        if (r->id_word == 0 && r->cell == cell && !fallback) fallback = r;
        // A part run in the other cell mode (SLC operation of an MLC part)
        // takes the default row of the mode it runs in.
        if (r->id_word && r->id_word == word && uint8_t(r->byte4) == dev->nand_id[4] && r->cell == cell) {
            dev->op_times = r;
            return;
        }
    }
    // Null if the cell mode has no default row either; pellix_timing_program() checks for that.
    dev->op_times = fallback;
}

// Needs the final state of identification: interface_mode selects the set, op_times supplies the
// operation times, and nand_clock_hz must be final because the nanosecond values are converted
// with it.
void pellix_timing_program(nand_dev* dev)
{
    // An interface mode outside 0 to 2 falls back to the SDR set instead of reading past the
    // array.
    const uint8_t* s = dev->timing_sets[dev->interface_mode < 3 ? dev->interface_mode : 0];
    // Set bytes that go into a register of their own without conversion. The first number is the
    // position in the set, the second the register.
    static const struct {
        uint8_t byte;
        uint16_t reg;
    } direct[] = {{4, 184},
                  {6, 188},
                  {5, PELLIX_REG_TREAD00},
                  {7, 192},
                  {8, 196},
                  {9, 176},
                  {11, 180},
                  {10, PELLIX_REG_TCMD00},
                  {12, 200},
                  {13, 204},
                  {14, PELLIX_REG_TCE0},
                  {15, PELLIX_REG_TCE1},
                  {16, PELLIX_REG_TCCS},
                  {17, PELLIX_REG_TADL},
                  {21, PELLIX_REG_TDBSY}};
    for (auto& d : direct) pellix_reg_write(dev, d.reg, s[d.byte]);
    // Three small fields in one register. The SDR defaults 1, 0 and 4 in bytes 20, 19 and 18 give
    // 0x104.
    pellix_reg_write(dev, PELLIX_REG_TSEL, uint32_t(s[20]) << 8 | uint32_t(s[19]) << 4 | s[18]);
    pellix_reg_write(dev, PELLIX_REG_TCAD, s[22] & 7u);
    pellix_reg_write(dev, PELLIX_REG_TMISC, uint32_t(s[23]) << 16 | uint32_t(s[24]) << 8 | s[25]);
    // From byte 26 on, the set holds 16-bit nanosecond values with the low byte first. 0xF4 0x01
    // is 500 ns, which at 125 MHz is 63 ticks and is written as 57.
    pellix_reg_write(dev, PELLIX_REG_EQ_TDELAY1, pellix_timing_bus_value(dev, le::get16(s + 26)));
    pellix_reg_write(dev, PELLIX_REG_EQ_TFEAT, pellix_timing_bus_value(dev, le::get16(s + 28)));
    pellix_reg_write(dev, PELLIX_REG_EQ_TADL, pellix_timing_bus_value(dev, le::get16(s + 30)));
    // Two values share the register, with bytes 34 and 35 above bytes 32 and 33. The default 120
    // ns and 156 ns give 9 and 14 at 125 MHz, so 0x090E is written. pellix_timing_report() splits
    // them at the same place.
    pellix_reg_write(
        dev, PELLIX_REG_EQ_TWRITE,
        pellix_timing_bus_value(dev, le::get16(s + 34)) << 8 | pellix_timing_bus_value(dev, le::get16(s + 32)));
    uint32_t hold = uint32_t(s[36]) | uint32_t(s[37]) << 8 | uint32_t(s[38]) << 16 | uint32_t(s[39]) << 24;
    pellix_reg_write(dev, PELLIX_REG_BUS_HOLD, hold);
    // Keeps the value just written, so that it can be had without reading the register.
    dev->bus_hold = hold;

    const pellix_op_times* t = dev->op_times;
    // Without a row the bus timing above still takes effect, and the operation-time registers keep
    // what they held.
    if (!t) return;
    pellix_reg_write(dev, PELLIX_REG_T_READ, pellix_timing_ticks(dev, t->t_read));
    pellix_reg_write(dev, PELLIX_REG_T_PROG, pellix_timing_ticks(dev, t->t_prog));
    pellix_reg_write(dev, PELLIX_REG_T_ERASE, pellix_timing_ticks(dev, t->t_erase));
    pellix_reg_write(dev, PELLIX_REG_T_FOURTH, pellix_timing_ticks(dev, t->t_fourth));
    pellix_reg_write(dev, PELLIX_REG_T_STATUS, pellix_timing_ticks(dev, t->t_status));
    // With the parameter off, the timeout registers are not touched at all; they are not cleared.
    if (kvkl_param_PELLIX_USE_COMMAND_TIMEOUTS) {
        pellix_reg_write(dev, PELLIX_REG_TO_READ, pellix_timing_ticks(dev, t->to_read));
        pellix_reg_write(dev, PELLIX_REG_TO_PROG, pellix_timing_ticks(dev, t->to_prog));
        pellix_reg_write(dev, PELLIX_REG_TO_ERASE, pellix_timing_ticks(dev, t->to_erase));
    }
}

// Prints what the registers hold now, not what was meant to be written, so it also shows changes
// made elsewhere since pellix_timing_program().
void pellix_timing_report(nand_dev* dev, uint32_t data_pads)
{
    const char* n = name(dev);
    static const struct {
        const char* format;
        uint16_t a, b;
    } pairs[] = {{"%s: tcmd   (%d,%d) %dns %dMhz %dMBps\n", 176, 180},
                 {"%s: taddr  (%d,%d) %dns %dMhz %dMBps\n", 200, 204},
                 {"%s: tread  (%d,%d) %dns %dMhz %dMBps\n", 184, 188},
                 {"%s: twrite (%d,%d) %dns %dMhz %dMBps\n", 192, 196}};
    for (auto& p : pairs) {
        int a = int(pellix_reg_read(dev, p.a)), b = int(pellix_reg_read(dev, p.b));
        // Counts in fixed units of 5 ns, independent of nand_clock_hz. Register values 1 and 0
        // give (1 + 1 + 0) * 5 = 10 ns, hence 100 MHz, and 800 MBps with 8 data pads. The
        // divisions truncate, and a zero time is shown as rate 0.
        int ns = (a + 1 + b) * 5;
        int mhz = ns ? 1000 / ns : 0;
        int mbps = ns ? int(data_pads) * 1000 / ns : 0;
        kvkl_print(p.format, KVKL_LOG_VERBOSE, n, a, b, ns, mhz, mbps);
    }
    kvkl_print("%s: tce    (%d,%d)\n", KVKL_LOG_VERBOSE, n, int(pellix_reg_read(dev, PELLIX_REG_TCE0)),
               int(pellix_reg_read(dev, PELLIX_REG_TCE1)));
    kvkl_print("%s: tsel (0x%08x)\n", KVKL_LOG_VERBOSE, n, pellix_reg_read(dev, PELLIX_REG_TSEL));
    kvkl_print("%s: bus_hold (%d)\n", KVKL_LOG_VERBOSE, n, int(pellix_reg_read(dev, PELLIX_REG_BUS_HOLD)));
    kvkl_print("%s: tcmd00 (%d)  tread00(%d)\n", KVKL_LOG_VERBOSE, n, int(pellix_reg_read(dev, PELLIX_REG_TCMD00)),
               int(pellix_reg_read(dev, PELLIX_REG_TREAD00)));
    kvkl_print("%s: tccs   (%d)\n", KVKL_LOG_VERBOSE, n, int(pellix_reg_read(dev, PELLIX_REG_TCCS)));
    kvkl_print("%s: tadl (%d) tdbsy(%d) tcad(%d)\n", KVKL_LOG_VERBOSE, n, int(pellix_reg_read(dev, PELLIX_REG_TADL)),
               int(pellix_reg_read(dev, PELLIX_REG_TDBSY)), int(pellix_reg_read(dev, PELLIX_REG_TCAD) & 7));
    kvkl_print("%s: tmisc  (0x%08x)\n", KVKL_LOG_VERBOSE, n, pellix_reg_read(dev, PELLIX_REG_TMISC));
    if (dev->eq_capable) {
        uint32_t w = pellix_reg_read(dev, PELLIX_REG_EQ_TWRITE);
        kvkl_print("%s: tdelay1  (%d) tfeat (%d) tadl (%d) twrite0 (%d) twrite1 (%d)\n", KVKL_LOG_VERBOSE, n,
                   int(pellix_reg_read(dev, PELLIX_REG_EQ_TDELAY1)), int(pellix_reg_read(dev, PELLIX_REG_EQ_TFEAT)),
                   int(pellix_reg_read(dev, PELLIX_REG_EQ_TADL)), int(w & 0xFF), int((w >> 8) & 0xFF));
    }
    static const struct {
        const char* format;
        uint16_t reg;
    } ops[] = {{"%s: tREAD  ticks (%d) ns (%d)\n", PELLIX_REG_T_READ},
               {"%s: tPROG  ticks (%d) ns (%d)\n", PELLIX_REG_T_PROG},
               {"%s: tERASE ticks (%d) ns (%d)\n", PELLIX_REG_T_ERASE},
               {"%s: tSTAT  ticks (%d) ns (%d)\n", PELLIX_REG_T_STATUS}};
    for (auto& o : ops) {
        uint64_t ticks = pellix_reg_read(dev, o.reg);
        // Avoids a division by zero if the report is asked for before a clock rate is known.
        uint64_t hz = dev->nand_clock_hz ? dev->nand_clock_hz : 1;
        // Rounding up in both directions means that the printed time can exceed the one
        // programmed: 70 ns becomes 9 ticks at 125 MHz and is printed as 72 ns.
        int ns = int((ticks * 1000000000ull + hz - 1) / hz);
        kvkl_print(o.format, KVKL_LOG_VERBOSE, n, int(ticks), ns);
    }
}

// ---------------------------------------------------------------------------
// Features and the interface clock

bool pellix_nand_set_verify_feature(nand_dev* dev, uint8_t feature, uint8_t value)
{
    // Whether the write worked is judged only by reading the feature back and comparing it.
    pellix_nand_set_feature(dev, feature, value);
    return pellix_nand_get_feature(dev, feature) == value;
}

// Period and delay are in picoseconds. The arguments are checked before any register is written,
// so a refused request leaves the running clock alone.
bool pellix_nand_clock_set(nand_dev* dev, uint32_t period, uint32_t delay, uint32_t valid, bool inversion_allowed)
{
    const char* n = name(dev);
    if (period == 0) {
        kvkl_print("%s: Invalid NAND clock period - %u\n", KVKL_LOG_ERROR, n, period);
        return false;
    }
    // The divider counts whole nanoseconds, so a fraction could not be represented.
    if (period % 1000) {
        kvkl_print("%s: MMCM Period invalid - %u\n", KVKL_LOG_ERROR, n, period);
        return false;
    }
    // Phases are set in eighths of a nanosecond, hence steps of 125 ps.
    if (delay % 125) {
        kvkl_print("%s: MMCM Delay invalid - %u\n", KVKL_LOG_ERROR, n, delay);
        return false;
    }
    // The generator runs at 1 GHz: the divider counts nanoseconds, split into
    // a high and a low time.
    uint32_t high = period / 2000;
    uint32_t odd = period % 2000 ? 1 : 0;
    uint32_t low = high + odd;
    // Phase of a second output, normally a quarter of the period: 3250 ps for a 13000 ps clock.
    uint32_t q = period / 4;
    bool inverted = false;
    // A delay in the first or last quarter of the period moves that phase to three quarters and
    // sets the inversion bit to go with it. With 13000 and 1750 the phase becomes 9750 ps, that is
    // 9 whole nanoseconds and 6 eighths.
    if (inversion_allowed && (delay <= period / 4 || delay >= 3 * period / 4)) {
        q = 3 * period / 4;
        inverted = true;
    }
    uint32_t whole = q / 1000, eighths = (q % 1000) / 125;

    // The register numbers the two DDR modes the other way round from interface_mode, which must
    // therefore be set before this call. ONFi with a valid delay of 4 and inversion gives 1 | 0x40
    // | 4 = 0x45.
    uint32_t mode = dev->interface_mode == 1 ? 2 : dev->interface_mode == 2 ? 1 : 0;
    if (valid) mode |= (valid & 15) << 4;
    if (inverted) mode |= 4;
    pellix_reg_write(dev, PELLIX_REG_NAND_MODE, mode);
    // Sets the bit that every access in drp_write() keeps set; it is cleared again after the last
    // one.
    pellix_reg_write(dev, PELLIX_REG_DRP, 0x800000);
    // Each row is address, new value and the bits to preserve. For 13000 ps with a delay of 1750
    // ps, 0x0A gets 0x187 and 0x0B gets 0x80, while 0x0E gets 0xC187 and 0x0F gets 0x81 for a
    // delay of 1 ns and 6 eighths.
    const struct {
        uint32_t addr, value, kept;
    } writes[] = {
        {0x28, 0xFFFF, 0},
        {0x0A, high << 6 | low, 1u << 12},
        {0x0B, odd << 7, 0xFC00},
        {0x0C, eighths << 13 | high << 6 | low, 1u << 12},
        {0x0D, odd << 7 | whole, 0xFC00},
        {0x0E, ((delay % 1000) / 125) << 13 | high << 6 | low, 1u << 12},
        {0x0F, odd << 7 | delay / 1000, 0xFC00},
    };
    bool written = true;
    // Stops at the first access that fails but does not return yet, because the port still has to
    // be released below.
    for (auto& w : writes)
        if (!(written = drp_write(dev, w.addr, w.value, w.kept))) break;
    pellix_reg_write(dev, PELLIX_REG_DRP, 0);
    bool locked = false;
    // Allows about 1 ms for the lock bit after the port is released.
    for (uint32_t i = 0; i < 1000 && !locked; i++) {
        locked = (pellix_reg_read(dev, PELLIX_REG_DRP_STATUS) & (1u << 17)) != 0;
        if (!locked) kvkl_delay_us(1);
    }
    // The lock is tested first, so a clock that does not lock fails without a message even when a
    // write had failed too.
    if (!locked) return false;
    if (!written) {
        kvkl_print("%s: Failed to set DRP clock\n", KVKL_LOG_ERROR, n);
        return false;
    }
    // The recorded rates change only on success. A period of 13000 ps gives 76923076 Hz, and later
    // tick conversions use that figure.
    dev->nand_clock_hz = dev->aux_clock_hz = 1000000000000ull / period;
    return true;
}

bool pellix_nand_clock_apply(nand_dev* dev)
{
    // A fixed clock counts as success, and the rates read during identification stay in force.
    if (!dev->clock_programmable) return true;
    const pellix_setup_inputs& in = dev->setup_in;
    // Period and delay are replaced as a pair. A setup delay without a setup period is ignored,
    // while the valid delay can be overridden by itself.
    if (in.clock_period_ps) {
        dev->clock_period_ps = in.clock_period_ps;
        dev->clock_delay_ps = in.clock_delay_ps;
    }
    if (in.valid_delay) dev->valid_delay = in.valid_delay;
    return pellix_nand_clock_set(dev, dev->clock_period_ps, dev->clock_delay_ps, dev->valid_delay,
                                 dev->phase_inversion);
}

// Puts an ONFi part into its timing mode through feature 0x01 and then sets the interface clock to
// match. A part that is not used in DDR stays at interface mode 0 and one transfer per clock.
bool pellix_onfi_timing(nand_dev* dev)
{
    if (!dev->ddr_capable) {
        pellix_nand_set_feature(dev, 0x01, 4);
        return pellix_nand_clock_apply(dev);
    }
    // The same choice that pellix_nand_clock_apply() makes later, so that the mode told to the
    // part matches the clock it will get.
    uint32_t period = dev->setup_in.clock_period_ps ? dev->setup_in.clock_period_ps : dev->clock_period_ps;
    uint32_t mode;
    // The limits are exclusive: 12000 ps gives mode 4, not 5, and 13000 ps gives mode 4 as well.
    if (period < 12000)
        mode = 5;
    else if (period < 15000)
        mode = 4;
    else if (period < 20000)
        mode = 3;
    else if (period < 30000)
        mode = 2;
    else if (period < 50000)
        mode = 1;
    else {
        // Only logged; the part is still put into mode 0 and the clock is still applied.
        kvkl_print("%s: Unsupported ONFi timing\n", KVKL_LOG_ERROR, name(dev));
        mode = 0;
    }
    // Adding 16 sets the DDR bit next to the mode number, so mode 4 is sent as 20.
    pellix_nand_set_feature(dev, 0x01, uint8_t(mode + 16));
    // Must come before the clock is applied, since pellix_nand_clock_set() encodes the interface
    // mode in the mode register.
    dev->interface_mode = 2;
    dev->transfer_factor = dev->transfer_factor2 = 2;
    return pellix_nand_clock_apply(dev);
}

// ---------------------------------------------------------------------------
// Decoders

int pellix_nand_id_ec(nand_dev* dev, const uint8_t id[5])
{
    dev->eq_capable = 0;
    // SLC operation is refused before the id is even looked at.
    if (dev->setup_in.slc_mode == 1) return PELLIX_EUNSUPPORTED_NAND;
    // A part that is recognized but not supported: cell type and operation times are recorded, and
    // the result is still an error.
    if (id_is(id, 0xEC, 0xD7, 0xD5, 0x29, 0x38)) {
        dev->cell_mlc = 1;
        pellix_timing_row(dev, PELLIX_CELL_MLC);
        return PELLIX_EUNSUPPORTED_NAND;
    }
    const part_row* p = find_part(id);
    if (!p || p->id[0] != 0xEC) {
        // For an unlisted part this only explains the refusal in the log; no size is stored.
        if ((id[1] == 0xD5 || id[1] == 0xD7 || id[1] == 0xDE) && (id[2] & 0x80)) {
            static const int spare[8] = {-1, 128, 218, 400, 436, 512, 640, -1};
            // Bit 6 is the top bit of the code and bits 3 and 2 the lower ones: 0x7A gives 4 + 2 =
            // 6, which stands for 640 bytes. The entries of -1 are codes without a size.
            uint32_t index = ((id[3] >> 6) & 1) * 4 + ((id[3] >> 2) & 3);
            if (spare[index] < 0)
                kvkl_print("%s: unsupported spare area size encoding (0x%x)\n", KVKL_LOG_ERROR, name(dev), id[3]);
            else if (spare[index] > 448)
                kvkl_print("%s: spare area size (%d) too large for firmware.  Setting to 448.\n", KVKL_LOG_ERROR,
                           name(dev), spare[index]);
        }
        return PELLIX_EUNSUPPORTED_NAND;
    }
    uint32_t s = dev->setup_in.two_plane;
    // Setting 1 asks for two-plane on all parts and setting 2 on MLC parts only, both with pages
    // of at least 4096 bytes. accept() may still turn it down.
    bool allowed = (s == 1 || (s == 2 && p->mlc)) && p->page >= 4096;
    accept(dev, *p, allowed);
    return 0;
}

int pellix_nand_id_2c(nand_dev* dev, const uint8_t id[5])
{
    const part_row* p = find_part(id);
    if (!p || p->id[0] != 0x2C) return PELLIX_EUNSUPPORTED_NAND;
    // Any nonzero setting allows two-plane here, whereas the 0xEC and 0x98 decoders tell settings
    // 1 and 2 apart.
    accept(dev, *p, dev->setup_in.two_plane != 0);
    // The feature is read back but the value is dropped, so a mismatch here does not reject the
    // part.
    if (pellix_reg_read(dev, PELLIX_REG_PLATFORM) == 19) {
        pellix_nand_set_feature(dev, 0x10, 1);
        (void)pellix_nand_get_feature(dev, 0x10);
    }
    if ((p->flags & F_92) && !dev->raw_mode) {
        pellix_nand_set_feature(dev, 0x92, 0);
        (void)pellix_nand_get_feature(dev, 0x92);
    }
    bool slc = false;
    // 0 and 1 request a mode; any other value leaves feature 0x91 as it is on parts that have it.
    int32_t word = dev->setup_in.slc_mode;
    if (p->flags & F_SLCF) {
        if (word == 0) {
            // Here a wrong value read back rejects the part, because the geometry set by accept()
            // holds only in the mode asked for.
            pellix_nand_set_feature(dev, 0x91, 2);
            if (pellix_nand_get_feature(dev, 0x91) != 2) return PELLIX_EUNSUPPORTED_NAND;
        } else if (word == 1) {
            if (!pellix_nand_set_verify_feature(dev, 0x91, 0)) return PELLIX_EUNSUPPORTED_NAND;
            slc = true;
            // Corrects what accept() derived from the table row: the cell type, the operation
            // times and the pages per block. The logarithm drops by one, so 256 pages (8) become
            // 128 (7).
            dev->slc_mode_feature = 0;
            dev->cell_mlc = 0;
            pellix_timing_row(dev, PELLIX_CELL_SLC);
            dev->pages_per_block_log2--;
        }
    } else if (word == 1) {
        // Without feature 0x91 a request for SLC mode cannot be met.
        return PELLIX_EUNSUPPORTED_NAND;
    }
    // Equalization is kept only for MLC operation, so a part just switched to SLC loses it.
    // accept() has already settled two_plane_mode, which selects the configuration word.
    if (p->mlc && (p->flags & F_EQ) && !slc)
        eq_params_onfi(dev, dev->two_plane_mode != 0);
    else
        dev->eq_capable = 0;
    // Changes the device's copy, not the defaults. Together with byte 24 these two go into
    // PELLIX_REG_TMISC, which becomes 0x010300 instead of 0x050302.
    dev->timing_sets[SET_ONFI][23] = 1;
    dev->timing_sets[SET_ONFI][25] = 0;
    return 0;
}

int pellix_nand_id_89(nand_dev* dev, const uint8_t id[5])
{
    const part_row* p = find_part(id);
    if (!p || p->id[0] != 0x89) {
        log_unsupported(dev, "%s: unsupported%s part. ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n", id);
        return PELLIX_EUNSUPPORTED_NAND;
    }
    accept(dev, *p, dev->setup_in.two_plane != 0);
    if ((p->flags & F_92) && !dev->raw_mode) {
        pellix_nand_set_feature(dev, 0x92, 0);
        (void)pellix_nand_get_feature(dev, 0x92);
    }
    int32_t word = dev->setup_in.slc_mode;
    // Parts that equalize accept only a negative setting, the others anything but 1. accept() has
    // run by now, so the device fields are filled in even when this returns an error.
    if ((p->flags & F_EQ) ? word >= 0 : word == 1) return PELLIX_EUNSUPPORTED_NAND;
    if (p->mlc && (p->flags & F_EQ))
        eq_params_onfi(dev, dev->two_plane_mode != 0);
    else
        dev->eq_capable = 0;
    // Raises the SDR defaults of 2 and 1 for these parts; pellix_timing_program() copies the bytes
    // to registers 204 and 192.
    if (p->flags & F_SDR_13_7) {
        dev->timing_sets[SET_SDR][13] = 5;
        dev->timing_sets[SET_SDR][7] = 3;
    }
    dev->timing_sets[SET_ONFI][23] = 1;
    dev->timing_sets[SET_ONFI][25] = 0;
    // Overrides what accept() took from the table. Changing the clock columns of a 0x89 row
    // therefore has no effect unless these lines change too.
    dev->clock_period_ps = 13000;
    dev->clock_delay_ps = 1750;
    dev->valid_delay = 4;
    return 0;
}

int pellix_nand_id_98(nand_dev* dev, const uint8_t id[5])
{
    const part_row* p = find_part(id);
    if (!p || p->id[0] != 0x98) {
        log_unsupported(dev, "%s: unsupported%s part, ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n", id);
        return PELLIX_EUNSUPPORTED_NAND;
    }
    if (dev->setup_in.slc_mode == 1) return PELLIX_EUNSUPPORTED_NAND;
    uint32_t s = dev->setup_in.two_plane;
    // Setting 2 allows two-plane only for parts flagged for it, not for every MLC part as in the
    // 0xEC decoder.
    accept(dev, *p, s == 1 || (s == 2 && (p->flags & F_2P_SET2)));
    if (p->flags & F_TMODE) {
        // pellix_nand_identify() zeroes both entries beforehand, so they stay 0 for the other
        // parts.
        dev->timing_mode[0] = 0x1E;
        dev->timing_mode[1] = 0x18;
    }
    if ((p->flags & F_EQ) && dev->cell_mlc) {
        eq_params_98(dev);
        // Clears three 16-bit times of the toggle set. Zero nanoseconds converts to zero ticks and
        // then to a bus value of 0.
        for (uint32_t i = 26; i < 32; i++) dev->timing_sets[SET_TOGGLE][i] = 0;
        // Sends 0x5C and 0xC5, which eq_params_98() has just stored, to each chip enable.
        vendor_bytes(dev, dev->eq_cmd[0], dev->eq_cmd[1]);
    } else {
        dev->eq_capable = 0;
    }
    return 0;
}

// Works out the cell type and page size from the id bits for information only; every path ends in
// the unsupported error.
int pellix_nand_id_ad(nand_dev* dev, const uint8_t id[5])
{
    dev->cell_mlc = ((id[2] >> 2) & 3) ? 1 : 0;
    // Bit 7 on top of bits 5 and 4: 0x9A gives 4 + 1 = 5, which is accepted. The code is checked
    // for the log and not stored.
    uint32_t block_code = ((id[3] >> 7) & 1) << 2 | ((id[3] >> 4) & 3);
    if (block_code == 3 || block_code > 5)
        kvkl_print("%s: unsupported block size encoding (0x%x)\n", KVKL_LOG_ERROR, name(dev), id[3]);
    // 0x9A gives code 2 and so 448 spare bytes. With a code above 2 the spare size keeps its
    // former value.
    uint32_t spare_code = ((id[3] >> 6) & 1) << 2 | ((id[3] >> 2) & 3);
    static const uint32_t spares[3] = {128, 224, 448};
    if (spare_code > 2)
        kvkl_print("%s: unsupported spare area size encoding (0x%x)\n", KVKL_LOG_ERROR, name(dev), id[3]);
    else
        dev->page_spare_bytes = spares[spare_code];
    // The lowest two bits double the page from 2048 up to 16384 bytes; 0x9A gives 8192.
    dev->page_data_bytes = 2048u << (id[3] & 3);
    return PELLIX_EUNSUPPORTED_NAND;
}

int pellix_nand_id_45(nand_dev* dev, const uint8_t id[5])
{
    // Fills in the geometry of the one known part, 128 pages per block and 8192 blocks as
    // logarithms, yet reports it as unsupported like the rest.
    if (id_is(id, 0x45, 0x58, 0x95, 0x32, 0x7A)) {
        dev->cell_mlc = 1;
        pellix_timing_row(dev, PELLIX_CELL_MLC);
        dev->page_data_bytes = 8192;
        dev->page_spare_bytes = 448;
        dev->page_bytes = 8192 + 448;
        dev->pages_per_block_log2 = 7;
        dev->blocks_log2 = 13;
        return PELLIX_EUNSUPPORTED_NAND;
    }
    log_unsupported(dev, "%s: unsupported%s part: ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n", id);
    return PELLIX_EUNSUPPORTED_NAND;
}

// ---------------------------------------------------------------------------
// Identification

int pellix_nand_identify(nand_dev* dev, const uint8_t id[5])
{
    // Stored first because the operation-time lookup in the decoders reads the id from the device.
    std::memcpy(dev->nand_id, id, 5);
    // Starts from SDR with one transfer per clock; only a successful decoder on a DDR-capable
    // device leads to another mode.
    dev->interface_mode = 0;
    dev->transfer_factor = dev->transfer_factor2 = 1;
    dev->mfr = id[0];
    dev->timing_mode[0] = dev->timing_mode[1] = 0;
    uint32_t clk = pellix_reg_read(dev, PELLIX_REG_NAND_CLOCK);
    uint32_t aux = pellix_reg_read(dev, PELLIX_REG_AUX_CLOCK);
    // Assumes 125 MHz and 200 MHz when the registers read zero, so that tick conversions do not
    // work with a zero rate. A successful clock change replaces both.
    dev->nand_clock_hz = clk ? clk : 125000000u;
    dev->aux_clock_hz = aux ? aux : 200000000u;
    pellix_reg_write(dev, PELLIX_REG_VENDOR, id[0] == 0x2C ? 1 : id[0] == 0x89 ? 3 : 0);
    int rc;
    switch (id[0]) {
    case 0x2C:
    case 0x89:
        rc = id[0] == 0x2C ? pellix_nand_id_2c(dev, id) : pellix_nand_id_89(dev, id);
        // The timing step uses the period that the decoder chose, so it runs only after the
        // decoder has accepted the part.
        if (!rc && !pellix_onfi_timing(dev)) rc = PELLIX_EUNSUPPORTED_NAND;
        // Set even when the part was refused, so it does not mean success; callers have to look at
        // the return value.
        dev->mode_word |= PELLIX_MODE_IDENTIFIED;
        return rc;
    case 0xEC:
    case 0x98:
        rc = id[0] == 0xEC ? pellix_nand_id_ec(dev, id) : pellix_nand_id_98(dev, id);
        dev->mode_word |= id[0] == 0x98 ? PELLIX_MODE_IDENTIFIED | PELLIX_MODE_MFR_98 : PELLIX_MODE_IDENTIFIED;
        if (rc) return rc;
        if (dev->ddr_capable) {
            // Toggle DDR. As in pellix_onfi_timing(), the mode must be in place before the clock
            // is applied.
            dev->interface_mode = 1;
            dev->transfer_factor = dev->transfer_factor2 = 2;
        }
        if (!pellix_nand_clock_apply(dev)) return PELLIX_EUNSUPPORTED_NAND;
        return 0;
    // These two return directly, without setting the identified bit and without touching the
    // clock.
    case 0xAD: return pellix_nand_id_ad(dev, id);
    case 0x45: return pellix_nand_id_45(dev, id);
    default:
        kvkl_print("%s: unknown NAND manufacturer ID 0x%x.\n", KVKL_LOG_ERROR, name(dev), id[0]);
        return PELLIX_EUNSUPPORTED_NAND;
    }
}
