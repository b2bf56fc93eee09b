// Channel hardware set-up, the physical bank reset and identification, the
// direct NAND bus and the pad status record.
#include "driver/channel/hw_setup.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "driver/channel/chan_layers.h"
#include "driver/channel/channel.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_steps.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/card_consts.h"

namespace {

constexpr int EHW = PELLIX_EHWFAIL;
// What a bank reset may take: the part's reset time, which the read time-out
// register carries while the banks are probed (2.2 times, in clock ticks).
constexpr uint64_t PART_RESET_NS = 1000000;
// The group selection is written to both halves of the register, which leaves room for 16 groups.
constexpr uint32_t STATUS_GROUP_SHIFT = 16;
// Bus-cycle word bits.
constexpr uint32_t BUS_WE = 1u << 0, BUS_RE = 1u << 1, BUS_ALE = 1u << 4, BUS_CLE = 1u << 5, BUS_CE = 1u << 8;

const char* name(const nand_dev* dev) { return pellix_dev_name(dev); }

// Shifting a 32-bit value by 32 is undefined, hence the separate case. bits(4) is 0xf.
uint32_t bits(uint32_t n) { return n >= 32 ? 0xffffffffu : (1u << n) - 1; }

// Writes the same word with BUS_WE set and then cleared. Bank, byte and latch bits stay steady
// across the two writes, so one pulse carries one byte.
void bus_latch(nand_dev* dev, uint32_t word)
{
    pellix_reg_write(dev, PELLIX_REG_BUS_CYCLE, word | BUS_WE);
    pellix_reg_write(dev, PELLIX_REG_BUS_CYCLE, word & ~BUS_WE);
}

// The bank goes into bits 28-31 counted from 1, the byte into bits 16-23. Command 0x90 to bank 0
// is 0x10900120 before bus_latch adds BUS_WE. A latch of 0 sends the byte as data.
void bus_command(nand_dev* dev, uint32_t bank, uint8_t byte, uint32_t latch)
{
    bus_latch(dev, (bank + 1) << 28 | uint32_t(byte) << 16 | BUS_CE | latch);
}

// A data register holds four pads, one byte each: pad 6 is in the second register, bits 16-23.
uint8_t bus_data(nand_dev* dev, uint32_t pad)
{
    return uint8_t(pellix_reg_read(dev, PELLIX_REG_BUS_DATA + 4 * (pad / 4)) >> (8 * (pad % 4)));
}

}  // namespace

void pellix_setup_inputs_default(pellix_setup_inputs* in)
{
    *in = pellix_setup_inputs{};
    // Negative is reported as power-cut flush not supported.
    in->powercut_level = -1;
    // 1 and 0 demand two-plane mode on or off; 2 accepts what the identified part has.
    in->two_plane = 2;
    in->slc_mode = -1;
    in->leb_range_base = 0;
    // Asks for all blocks; setup_block_range cuts it down to what the chips have.
    in->leb_range_num = 65535;
    in->virtual_controllers = 1;
}

// ---------------------------------------------------------------------------
// Direct NAND bus

void pellix_nand_strobe(nand_dev* dev, uint32_t bank)
{
    (void)bank;  // a strobe reads the bank of the last command or address cycle
    for (int i = 0; i < 2; i++) {
        pellix_reg_write(dev, PELLIX_REG_BUS_CYCLE, BUS_CE | BUS_RE);
        pellix_reg_write(dev, PELLIX_REG_BUS_CYCLE, BUS_CE);
        if (i == 0) break;  // one falling edge reads one byte per pad
    }
}

void pellix_nand_write_byte(nand_dev* dev, uint32_t bank, uint8_t byte) { bus_command(dev, bank, byte, 0); }

// Asks bank 0 and returns the byte of pad 0, taking it to speak for the other chips. The direct
// bus is enabled just for the exchange.
uint8_t pellix_nand_get_feature(nand_dev* dev, uint8_t feature)
{
    pellix_reg_write(dev, PELLIX_REG_BUS_ENABLE, 1);
    bus_command(dev, 0, 0xEE, BUS_CLE);
    bus_command(dev, 0, feature, BUS_ALE);
    pellix_nand_strobe(dev, 0);
    uint8_t v = bus_data(dev, 0);
    // A feature has four parameter bytes. The first is the result, and the other three are clocked
    // out to complete the transfer.
    for (int i = 0; i < 3; i++) pellix_nand_strobe(dev, 0);
    pellix_reg_write(dev, PELLIX_REG_BUS_ENABLE, 0);
    return v;
}

// Sends the value to every physical bank, also those above a bank limit. Nothing is read back, so
// a caller that must know whether it took effect has to use pellix_nand_get_feature.
void pellix_nand_set_feature(nand_dev* dev, uint8_t feature, uint8_t value)
{
    pellix_reg_write(dev, PELLIX_REG_BUS_ENABLE, 1);
    for (uint32_t ce = 1; ce <= dev->phys_banks; ce++) {
        uint32_t bank = ce - 1;
        bus_command(dev, bank, 0xEF, BUS_CLE);
        bus_command(dev, bank, feature, BUS_ALE);
        pellix_nand_write_byte(dev, bank, value);
        // The value is the first of four parameter bytes; the chip expects the other three as
        // well.
        for (int i = 0; i < 3; i++) pellix_nand_write_byte(dev, bank, 0);
    }
    pellix_reg_write(dev, PELLIX_REG_BUS_ENABLE, 0);
}

// Command 0x90 with address 0 makes the chips send their ID, and one strobe fetches the next byte
// from all pads at once, so out is indexed by ID byte and then by pad. It sleeps, so no spin lock
// may be held here.
void pellix_nand_read_id(nand_dev* dev, uint32_t bank, uint32_t pads, uint8_t out[8][32])
{
    pellix_reg_write(dev, PELLIX_REG_BUS_ENABLE, 1);
    bus_command(dev, bank, 0x90, BUS_CLE);
    bus_command(dev, bank, 0x00, BUS_ALE);
    kvkl_msleep(10);
    for (uint32_t r = 0; r < 8; r++) {
        pellix_nand_strobe(dev, bank);
        for (uint32_t p = 0; p < pads && p < 32; p++) out[r][p] = bus_data(dev, p);
    }
    pellix_reg_write(dev, PELLIX_REG_BUS_ENABLE, 0);
}

// Reads one status byte per pad with command 0x70. It sleeps like the ID read, and entries of out
// beyond pads keep what they held.
void pellix_nand_read_status(nand_dev* dev, uint32_t bank, uint32_t pads, uint8_t out[32])
{
    pellix_reg_write(dev, PELLIX_REG_BUS_ENABLE, 1);
    bus_command(dev, bank, 0x70, BUS_CLE);
    kvkl_msleep(10);
    pellix_nand_strobe(dev, bank);
    for (uint32_t p = 0; p < pads && p < 32; p++) out[p] = bus_data(dev, p);
    pellix_reg_write(dev, PELLIX_REG_BUS_ENABLE, 0);
}

// ---------------------------------------------------------------------------
// Pad status record

void pellix_read_status_record(nand_dev* dev, pellix_pad_status_record* out)
{
    // A clear group bit in the register marks all pads of that group in the record. With groups of
    // 4, 0xfffffffd has bit 1 clear, which sets pads 4-7 and makes mask[0] 0xf0.
    std::memset(out, 0, sizeof *out);
    uint32_t v = pellix_reg_read(dev, PELLIX_REG_PAD_GROUPS);
    // All ones is also what a read from a device that has dropped off the bus returns; the record
    // then stays empty.
    if (v == 0xffffffffu) return;
    uint32_t g = dev->status_group_pads ? dev->status_group_pads : 4;
    for (uint32_t k = 0; k * g < dev->total_pads && k < 32; k++) {
        if (v & (1u << k)) continue;
        // The last group may reach past total_pads, so it is clipped.
        for (uint32_t p = k * g; p < k * g + g && p < dev->total_pads; p++) out->mask[p / 8] |= uint8_t(1u << (p % 8));
    }
}

// Narrows a pad mask to the pads whose group the controller also reports. One masked pad selects
// its whole group, and the final AND drops the neighbours that were not asked for.
void pellix_read_status_record_all(nand_dev* dev, uint8_t mask[PELLIX_PAD_MASK_BYTES])
{
    uint32_t g = dev->status_group_pads ? dev->status_group_pads : 4;
    uint32_t sel = 0;
    for (uint32_t p = 0; p < dev->total_pads && p < 32; p++)
        if (mask[p / 8] & (1u << (p % 8))) sel |= 1u << (p / g);
    // Inverted, as a clear bit means selected. With groups of 4, pad 5 alone gives sel 0x2, inv
    // 0xfffd and a register value of 0xfffdfffd.
    uint32_t inv = ~sel & bits(STATUS_GROUP_SHIFT);
    pellix_reg_write(dev, PELLIX_REG_PAD_GROUPS, inv | inv << STATUS_GROUP_SHIFT);
    pellix_pad_status_record rec;
    pellix_read_status_record(dev, &rec);
    for (uint32_t i = 0; i < PELLIX_PAD_MASK_BYTES; i++) mask[i] &= rec.mask[i];
}

// ---------------------------------------------------------------------------
// Physical bank reset and identification

void pellix_bank_reset_identify(nand_dev* dev, pellix_bank_reset_record* rec)
{
    // Works in two passes. The first resets the banks one after another and reads status and ID
    // from those that answer; the second compares the IDs between the pads of a bank. The caller
    // must have set rec->pads and rec->banks and cleared the rest, because the result masks are
    // built up by OR.
    const uint32_t pads = rec->pads;
    for (uint32_t b = 0; b < rec->banks; b++) {
        auto& bk = rec->bank[b];
        // Pad 0 is a valid answer, so all ones stands for no canonical pad.
        bk.canonical = 0xffffffffu;
        // Cleared per bank so that the bits found after the wait come from this reset.
        for (auto& w : dev->probe_mask) w.store(0);
        uint32_t saved = pellix_reg_read(dev, PELLIX_REG_TO_READ);
        // 1000000 ns * 22 / 10 is 2200000 ns, with the 9 added to round up. The register is put
        // back right after the wait and before the result is looked at, so a time-out does not
        // leave the long limit behind.
        pellix_reg_write(dev, PELLIX_REG_TO_READ, pellix_timing_ticks(dev, (PART_RESET_NS * 22 + 9) / 10));
        // The pad mask, the reset and the reading of its tag stay under one hold of the lock, or
        // another command could change bank_tag in between. The wait comes after the unlock.
        kvkl_spin_lock(&dev->issue_lock);
        pellix_hwcmd_push(dev, PELLIX_REG_PADMASK1, PELLIX_MASK_ALL);
        pellix_bank_reset_locked(dev, b);
        uint32_t tag = dev->bank_tag[b];
        kvkl_spin_unlock(&dev->issue_lock);
        int rc = pellix_bank_wait(dev, tag, b);
        pellix_reg_write(dev, PELLIX_REG_TO_READ, saved);
        if (rc) {
            // present stays 0 for this bank, and the separate bit keeps it out of the reset-failed
            // message at the end.
            rec->timed_out_banks |= 1u << b;
            continue;
        }
        uint32_t failed = 0;
        for (uint32_t p = 0; p < pads; p++) {
            // The index holds for one plane, which setup_before_probe sets. With 25 pads, bank 2
            // pad 3 is bit 53, that is word 1 bit 21.
            uint32_t bit = b * dev->total_pads + p;  // one plane while probing
            if (dev->probe_mask[bit / 32].load() & (1u << (bit % 32))) failed |= 1u << p;
        }
        bk.present = bits(pads) & ~failed;
        rec->present_pads |= bk.present;
        if (!bk.present) continue;
        rec->answered_banks |= 1u << b;
        // The bus functions fill 32 columns, while the record keeps 30 pads, so the IDs go through
        // a local array.
        uint8_t ids[8][32] = {};
        pellix_nand_read_status(dev, b, pads, bk.status);
        pellix_nand_read_id(dev, b, pads, ids);
        for (uint32_t r = 0; r < 8; r++)
            for (uint32_t p = 0; p < pads && p < 30; p++) bk.id[r][p] = ids[r][p];
    }

    rec->banks_found = rec->pads_found = 0;
    for (uint32_t b = 0; b < rec->banks; b++) {
        auto& bk = rec->bank[b];
        if (!(rec->answered_banks & (1u << b))) continue;
        uint32_t n = pads < 30 ? pads : 30;
        for (uint32_t p = 0; p < n; p++) {
            bool answers = false;
            // A pad with nothing behind it reads as 0x00 or 0xFF, so one other byte among the
            // eight is enough to count as an answer.
            for (uint32_t r = 0; r < 8; r++) answers = answers || (bk.id[r][p] != 0x00 && bk.id[r][p] != 0xFF);
            if (answers) bk.answering |= 1u << p;
            // Bit 7 of the NAND status is clear while the chip is write protected, and bit 6 says
            // that it is ready. Both values mean ready but protected.
            if (bk.status[p] == 0x40 || bk.status[p] == 0x60) bk.write_protected |= 1u << p;
        }
        // Five equal bytes out of eight are enough, so pads that misread up to three bytes still
        // match.
        auto same = [&](uint32_t p, uint32_t q) {
            uint32_t eq = 0;
            for (uint32_t r = 0; r < 8; r++) eq += bk.id[r][p] == bk.id[r][q];
            return eq >= 5;
        };
        // Takes the lowest answering pad that at least four other answering pads match. A bank
        // with fewer than five answering pads therefore gets no canonical pad.
        for (uint32_t p = 0; p < n && bk.canonical == 0xffffffffu; p++) {
            if (!(bk.answering & (1u << p))) continue;
            uint32_t others = 0;
            for (uint32_t q = 0; q < n; q++)
                if (q != p && (bk.answering & (1u << q)) && same(p, q)) others++;
            if (others >= 4) bk.canonical = p;
        }
        // The canonical pad matches itself and is thus part of the mask.
        if (bk.canonical != 0xffffffffu)
            for (uint32_t p = 0; p < n; p++)
                if (same(bk.canonical, p)) bk.agreeing |= 1u << p;
        rec->answering_pads |= bk.answering;
        rec->protected_pads |= bk.write_protected;
        rec->agreeing_pads |= bk.agreeing;
        // The last answering bank plus one, not a count: with banks 0 and 2 answering this is 3.
        // setup_probe_result finds the gap by comparing it with answered_banks.
        rec->banks_found = b + 1;
        if (bk.answering) {
            // The highest answering pad plus one: 0x1ff gives 9. The largest value over the banks
            // is kept.
            uint32_t top = 32 - uint32_t(std::countl_zero(bk.answering));
            if (top > rec->pads_found) rec->pads_found = top;
        }
    }
    for (uint32_t b = 0; b < rec->banks; b++)
        if (!(rec->timed_out_banks & (1u << b)) && !rec->bank[b].present)
            kvkl_print("%s: Physical bank %u absent: reset failed.\n", KVKL_LOG_VERBOSE, name(dev), b);
}

// ---------------------------------------------------------------------------
// Channel set-up

namespace {

// 8 banks wired on 8: the present-pad signature of consecutive bank pairs
// tells a card that has only 4 physical banks.
bool four_bank_signature(const pellix_bank_reset_record* rec)
{
    // ORs together which pads of each 4-pad group are present, with the even banks of the pairs in
    // the low nibble and the odd ones in the high nibble. Groups start every 5 pads in sig[0] and
    // every 4 in sig[1].
    uint8_t sig[2] = {0, 0};
    const uint32_t stride[2] = {5, 4};
    for (int s = 0; s < 2; s++)
        for (uint32_t pair = 0; pair < 4; pair++) {
            uint32_t lo = rec->bank[2 * pair].present, hi = rec->bank[2 * pair + 1].present;
            for (uint32_t at = 0; at < rec->pads && at < 32; at += stride[s])
                sig[s] |= uint8_t(((lo >> at) & 0xF) | ((hi >> at) & 0xF) << 4);
        }
    // 0xC3 means that even banks answer on the lower two pads of a group and odd banks on the
    // upper two; in 0xA5 they alternate pad by pad. In both cases the two banks of a pair fill
    // complementary halves, as one physical bank split in two would.
    return sig[0] == 0xC3 || sig[1] == 0xC3 || (sig[0] == 0xFF && sig[1] == 0xA5);
}

// Raw bytes of a bank page of `data` pads, whole chunks, multiple of 8.
uint32_t page_raw(const nand_dev* dev, uint32_t data)
{
    // With 8640 bytes per pad, 2 planes and 8 data pads there are 138240 bytes. Whole chunks of
    // 520 make 265 of them, or 137800 bytes, which is a multiple of 8 already.
    uint64_t raw = uint64_t(dev->pad_page_bytes) * dev->planes * data;
    uint32_t rc = dev->ecc_chunk_size_raw ? dev->ecc_chunk_size_raw : 1;
    raw = raw / rc * rc;
    return uint32_t(raw & ~7ull);
}

uint32_t page_payload(const nand_dev* dev, uint32_t data)
{
    // The 137800 raw bytes of that page are 265 chunks and carry 265 * 512 = 135680 payload bytes.
    // A raw chunk size of 0 is replaced by 1 to keep the division valid.
    uint32_t rc = dev->ecc_chunk_size_raw ? dev->ecc_chunk_size_raw : 1;
    return page_raw(dev, data) / rc * dev->ecc_chunk_size;
}

void flash_params_take(nand_dev* dev)
{
    // While the flag is set, a channel reset keeps the values taken earlier, so a parameter
    // changed in the meantime does not alter a running channel.
    if (dev->flash_params_held) return;
    kvkl_flash_params p;
    kvkl_param_channel_start(&p);
    dev->flash_params_held = 1;
    dev->bypass_ecc = uint8_t(p.bypass_ecc != 0);
    dev->ecc_enable = uint8_t(p.enable_ecc != 0);
    dev->force_soft_ecc = uint8_t(p.force_soft_ecc != 0);
    // Negative means that no module count was asked for.
    dev->use_modules = p.use_modules;
}

// What channel set-up works on, and what its steps hand on to each other.
struct setup_job {
    nand_dev* dev;
    pellix_bank_reset_record** recp;  // the probe's record, freed by the caller
    const char* n;
    // A reference to the device's own inputs, not a copy.
    const pellix_setup_inputs& in;
    // The same record as *recp; null until setup_probe has allocated it.
    pellix_bank_reset_record* rec = nullptr;
    // Falls to 4 when the probe finds a 4-bank card. setup_addressing compares it with the wired
    // banks to get the chips per bank.
    uint32_t use_banks = 0;  // banks probed
    uint32_t use_pads = 0;  // pads of the modules in use
    uint32_t bad[PELLIX_MAX_BANKS] = {};  // pads that failed the ID check, by bank
    // Above 1 when more banks are wired than were probed; it multiplies the blocks in
    // setup_block_range.
    uint32_t chips = 1;  // chips per bank
    bool slc_emulation = false;
};

// Word size, status groups, bank counters, identification state; the
// clocks and the default timing.
int setup_reset_state(setup_job& j)
{
    // A reset runs all steps again on the same device, so values of an earlier set-up are
    // overwritten here before other steps build on them.
    nand_dev* dev = j.dev;
    dev->word_bytes = 8;
    // A starting value; setup_pad_layout changes it to 10 for 30 pads.
    dev->status_group_pads = 4;
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
        // Issued and completed tags start from the same value.
        dev->bank_tag[b] = 0;
        dev->command_completion_tag[b].store(0);
        dev->bank_since_forced[b] = 0;
        dev->bank_busy[b] = 0;
    }
    dev->mode_word = 0;
    dev->interface_mode = 0;
    dev->transfer_factor = dev->transfer_factor2 = 1;
    std::memset(dev->nand_id, 0, sizeof dev->nand_id);
    // The part is not known yet, so the default timing with the MLC row serves for the probe.
    // setup_part programs the timing again once the ID has been read.
    pellix_timing_defaults(dev);
    pellix_timing_row(dev, PELLIX_CELL_MLC);
    // A register that reads 0 falls back to 125 MHz here and to 200 MHz for the auxiliary clock.
    // Both rates are in place before the timing is programmed.
    uint32_t clk = pellix_reg_read(dev, PELLIX_REG_NAND_CLOCK);
    dev->nand_clock_hz = clk ? clk : 125000000u;
    uint32_t aux = pellix_reg_read(dev, PELLIX_REG_AUX_CLOCK);
    dev->aux_clock_hz = aux ? aux : 200000000u;
    pellix_timing_program(dev);
    pellix_cb_write(dev, talvex::card::cmpl_interrupt_wait_reg, uint32_t(kvkl_param_PELLIX_TINTR_HW_WAIT));
    kvkl_msleep(1);
    return 0;
}

int setup_power_good(setup_job& j)
{
    // Checked before anything is sent to the NAND. The message prints PG as a constant 0 because
    // this branch is taken only with the bit clear.
    uint32_t power = pellix_reg_read(j.dev, PELLIX_REG_POWER);
    if (!(power & PELLIX_POWER_GOOD)) {
        kvkl_print("%s: Power Good signal invalid : PG=0x%08x PGR1=0x%08x\n", KVKL_LOG_ERROR, j.n, 0u,
                   (power >> PELLIX_POWER_PGR1_SHIFT) & 1);
        return EHW;
    }
    return 0;
}

// The ECC engine and the soft corrections' histogram.
int setup_ecc_engine(setup_job& j)
{
    nand_dev* dev = j.dev;
    int rc = pellix_ecc_tables_init(dev);
    if (rc) {
        kvkl_print("%s: cannot initialize ECC.\n", KVKL_LOG_ERROR, j.n);
        return rc;
    }
    pellix_reg_write(dev, PELLIX_REG_ECC_CLEAR, 0);
    // The histogram is allocated once, with ecc_correctable counters for PELLIX_ECC_HIST_PADS + 1
    // rows. A later set-up finds it there and zeroes it instead.
    if (!dev->soft_ecc_corrections && dev->ecc_correctable) {
        dev->soft_ecc_corrections = static_cast<uint64_t*>(
            kvkl_zalloc(sizeof(uint64_t) * dev->ecc_correctable * (PELLIX_ECC_HIST_PADS + 1), KVKL_TAG_KOBJ));
        if (!dev->soft_ecc_corrections) {
            kvkl_print("%s: out of memory allocating soft_ecc_corrections.\n", KVKL_LOG_ERROR, j.n);
            // The failing step frees the decoder itself, in the same way as setup_equalization
            // cleans up when its map cannot be built.
            pellix_ecc_decoder_free(dev);
            return -ENOMEM;
        }
    } else if (dev->soft_ecc_corrections) {
        std::memset(dev->soft_ecc_corrections, 0, sizeof(uint64_t) * dev->ecc_correctable * (PELLIX_ECC_HIST_PADS + 1));
    }
    dev->use_cmd_timeouts = uint8_t(kvkl_param_PELLIX_USE_COMMAND_TIMEOUTS != 0);
    pellix_ecc_configure(dev);
    pellix_reg_write(dev, PELLIX_REG_SUBMITTED_TAG, 0);
    kvkl_msleep(1);
    return 0;
}

// The decoder and the corrections' histogram.
void setup_ecc_engine_undo(setup_job& j, int) { pellix_ecc_decoder_free(j.dev); }

// Power-cut flush by the card's support level; at level 1 only with the
// capacitor in range.
int setup_powercut_flush(setup_job& j)
{
    // A negative level means no support, and levels other than 1 enable the flush without a
    // measurement. Level 1 decides by the capacitor reading.
    nand_dev* dev = j.dev;
    const char* n = j.n;
    if (j.in.powercut_level < 0) {
        kvkl_print("%s: Powercut flush: Not Supported.\n", KVKL_LOG_VERBOSE, n);
        dev->powercut_flush = 0;
    } else if (j.in.powercut_level != 1) {
        kvkl_print("%s: Powercut flush: Enabled\n", KVKL_LOG_VERBOSE, n);
        dev->powercut_flush = 1;
    } else {
        uint32_t v = pellix_reg_read(dev, PELLIX_REG_CAPACITOR) & 0xffff;
        // One comparison for both ends of a range: adding 44608 modulo 65536 moves 20928 to 0, so
        // readings from 20928 to 27136 pass (about 319 to 414 in the unit of the message). A
        // reading of 20000 becomes 64608 and fails.
        if ((v + 44608) % 65536 > 6208) {
            kvkl_print("%s: Powercut flush: Supported but Disabled (%d mV).\n", KVKL_LOG_VERBOSE, n,
                       int(v * 1000 / 65535));
            dev->powercut_flush = 0;
        } else {
            kvkl_print("%s: Powercut flush: Supported and Enabled\n", KVKL_LOG_VERBOSE, n);
            dev->powercut_flush = 1;
        }
    }
    // The parameter wins when it is 0 or more. Otherwise strict sync follows level 1 alone, even
    // when the capacitor was out of range and the flush is off.
    dev->strict_sync = uint8_t(kvkl_param_STRICT_SYNC >= 0 ? kvkl_param_STRICT_SYNC != 0 : j.in.powercut_level == 1);
    return 0;
}

int setup_fixed_values(setup_job& j)
{
    nand_dev* dev = j.dev;
    pellix_reg_write(dev, PELLIX_REG_SETUP_CLEAR, 0);
    pellix_reg_write(dev, PELLIX_REG_FILL_F7, 0xf7f7f7f7u);
    pellix_reg_write(dev, PELLIX_REG_FILL_F7 + 4, 0xf7f7f7f7u);
    pellix_reg_write(dev, PELLIX_REG_FILL_F3, 0xf3f3f3f3u);
    pellix_reg_write(dev, PELLIX_REG_FILL_F3 + 4, 0xf3f3f3f3u);
    pellix_reg_write(dev, talvex::card::nand_default_opcode_reg, 0x90);
    pellix_reg_write(dev, PELLIX_REG_FILL_MASK, 0);
    pellix_reg_write(dev, PELLIX_REG_FILL_MASK + 4, 0xff0f);
    // The control word and its eight data words are both zeroed, so settings from an earlier run
    // do not survive into this one.
    pellix_reg_write(dev, PELLIX_REG_ERROR_INJECT, 0);
    for (uint32_t i = 0; i < 8; i++) pellix_reg_write(dev, PELLIX_REG_ERROR_INJECT_WORDS + 4 * i, 0);
    return 0;
}

// The controller's kind, capabilities and pads.
int setup_capabilities(setup_job& j)
{
    nand_dev* dev = j.dev;
    const char* n = j.n;
    dev->ctrl_features = pellix_reg_read(dev, PELLIX_REG_CAPS);
    // Banks wired are in the upper half, physical banks in the lower half.
    uint32_t counts = pellix_reg_read(dev, PELLIX_REG_BANK_COUNTS);
    dev->banks_wired = counts >> 16;
    dev->phys_banks = counts & 0xffff;
    uint32_t kind = pellix_reg_read(dev, PELLIX_REG_KIND) & PELLIX_KIND_MASK;
    dev->dry_run_bytes = pellix_reg_read(dev, PELLIX_REG_DRY_RUN);
    uint32_t data_reg = pellix_reg_read(dev, PELLIX_REG_PHYS_DATA_PADS);
    // Kinds other than 2 and 3 become 0. That is logged as an error, but set-up goes on with the
    // optional features off.
    dev->ctrl_kind = kind == 2 || kind == 3 ? kind : 0;
    dev->ctrl_gen2 = kind == 2;
    dev->clock_programmable = dev->ddr_capable = kind == 3;
    // The clock flags register is read for kind 3 alone, since the left side is tested first.
    dev->phase_inversion = kind == 3 && (pellix_reg_read(dev, PELLIX_REG_CLOCK_FLAGS) & 1);
    dev->eq_capable = (dev->ctrl_features & PELLIX_CAPS_EQ) ? 1 : 0;
    if (!dev->ctrl_kind) {
        kvkl_print("%s: Identified unknown firmware\n", KVKL_LOG_ERROR, n);
        dev->ctrl_gen2 = dev->clock_programmable = dev->ddr_capable = dev->phase_inversion = 0;
    }
    dev->total_pads = (dev->ctrl_features >> PELLIX_CAPS_PADS_SHIFT) & 0xff;
    dev->data_pads = data_reg;
    // The controller gives total and data pads separately, and their difference must be one parity
    // pad. When both are 25, the last pad is taken as parity and 24 data pads remain; a larger or
    // negative difference is refused.
    int parity = int(dev->total_pads) - int(data_reg);
    if (parity == 0) {
        parity = 1;
        dev->data_pads = dev->total_pads - 1;
    }
    if (parity != 1) {
        kvkl_print("%s: unsupported pad geometry (parity_width=%d)\n", KVKL_LOG_ERROR, n, parity);
        return -EINVAL;
    }
    dev->parity_pads = 1;
    // The limit is applied to the count rounded up to four, so 25 pads are checked as 28.
    if ((dev->total_pads + 3) / 4 * 4 > PELLIX_MAX_PADS) {
        kvkl_print("%s: Too many pads for driver %d > %d\n", KVKL_LOG_ERROR, n, int((dev->total_pads + 3) / 4 * 4),
                   int(PELLIX_MAX_PADS));
        return -EINVAL;
    }
    return 0;
}

// Banks and pads before the probe.
int setup_before_probe(setup_job& j)
{
    // A bank must be both wired and physically there, and the per-bank arrays hold
    // PELLIX_MAX_BANKS.
    nand_dev* dev = j.dev;
    uint32_t use_banks = dev->banks_wired < dev->phys_banks ? dev->banks_wired : dev->phys_banks;
    if (use_banks > PELLIX_MAX_BANKS) use_banks = PELLIX_MAX_BANKS;
    j.use_banks = use_banks;
    pellix_reg_write(dev, PELLIX_REG_BANK_ENABLE, bits(use_banks));
    dev->banks = use_banks;  // the completion path takes records of these banks
    pellix_reg_write(dev, PELLIX_REG_TOTAL_PADS, dev->total_pads);
    pellix_reg_write(dev, PELLIX_REG_BANK_CONTROL, 0);
    // With 24 data pads and one parity pad the parity pad is left out of both values. Other
    // layouts round the column unit up to 8, so 9 pads give 16 columns but 9 byte slots.
    // setup_pad_layout sets the slots again after the probe.
    bool layout_24_1 = dev->data_pads == 24 && dev->parity_pads == 1;
    dev->column_unit = layout_24_1 ? 24 : (dev->total_pads + 7) / 8 * 8;
    dev->pad_byte_slots = layout_24_1 ? 24 : dev->total_pads;
    // The probe indexes its failure bits as if there were one plane, so plane count and two-plane
    // modes stay at their lowest until the part is identified.
    dev->planes = 1;
    dev->two_plane_mode = dev->read_cmd_mode = dev->prog_mode = 0;
    pellix_chan_flags_set(dev, PELLIX_CF_BANK_PROBE);
    return 0;
}

// The probe's flag, which the bank limit clears once the probe is done.
void setup_before_probe_undo(setup_job& j, int) { pellix_chan_flags_clear(j.dev, PELLIX_CF_BANK_PROBE); }

// The clock manager locked, the banks reset and identified: 8 banks wired
// on 8 are probed as such first, and again as 4 when they prove to be 4.
int setup_probe(setup_job& j)
{
    nand_dev* dev = j.dev;
    const char* n = j.n;
    uint32_t power = pellix_reg_read(dev, PELLIX_REG_POWER);
    if (!(power & PELLIX_POWER_DCM_LOCKED)) {
        kvkl_print("%s: Nand DCM not locked (%d)...exiting\n", KVKL_LOG_VERBOSE, n, int(power >> 31));
        return EHW;
    }
    auto* rec = static_cast<pellix_bank_reset_record*>(kvkl_zalloc(sizeof(pellix_bank_reset_record), KVKL_TAG_KOBJ));
    if (!rec) {
        kvkl_print("%s: reset and configure channel: out of memory\n", KVKL_LOG_ERROR, n);
        return -ENOMEM;
    }
    *j.recp = j.rec = rec;
    // The record is already stored through recp at this point, so the caller can free it whichever
    // later step fails.
    rec->pads = dev->total_pads;
    rec->banks = j.use_banks;
    if (dev->banks_wired == 8 && dev->phys_banks == 8) {
        // Stays set even when the card turns out to have 4 banks; setup_canonical_id looks at it
        // for the 10-pad mode.
        dev->mode_word |= PELLIX_MODE_PROBE8;
        pellix_reg_write(dev, PELLIX_REG_BANK_CONTROL, dev->mode_word);
        pellix_bank_reset_identify(dev, rec);
        if (four_bank_signature(rec)) {
            // The physical banks, the banks in use and the enable register are lowered together,
            // so that the second probe no longer addresses the upper four.
            dev->phys_banks = 4;
            j.use_banks = dev->banks = 4;
            pellix_reg_write(dev, PELLIX_REG_BANK_ENABLE, bits(4));
            pellix_reg_write(dev, PELLIX_REG_BANK_CONTROL, dev->mode_word);
            // Needed because the probe ORs its results into the record; bits from the 8-bank pass
            // would otherwise remain.
            std::memset(rec, 0, sizeof *rec);
            rec->pads = dev->total_pads;
            rec->banks = 4;
            pellix_bank_reset_identify(dev, rec);
        }
    } else {
        pellix_bank_reset_identify(dev, rec);
    }
    return 0;
}

// What the probe found: every bank up to the last answering one, pads, none
// write protected, one ID the pads agree on.
int setup_probe_result(setup_job& j)
{
    const pellix_bank_reset_record* rec = j.rec;
    const char* n = j.n;
    if (!rec->banks_found) {
        kvkl_print("%s: Failed to successfully initialize any banks\n", KVKL_LOG_ERROR, n);
        return EHW;
    }
    // The answering banks must be contiguous from 0: with banks_found 3, answered_banks has to be
    // 0b111, and 0b101 is refused.
    if (rec->answered_banks != bits(rec->banks_found)) {
        kvkl_print("%s: Not all banks initialized\n", KVKL_LOG_ERROR, n);
        return EHW;
    }
    if (!rec->pads_found) {
        kvkl_print("%s: Failed to successfully initialize any pads\n", KVKL_LOG_ERROR, n);
        return EHW;
    }
    bool any = false;
    // A protected status counts for pads whose ID agrees with the canonical one. A pad that
    // answers with something else could show any status.
    for (uint32_t b = 0; b < rec->banks; b++)
        if (rec->bank[b].write_protected & rec->bank[b].agreeing) any = true;
    if (any) {
        kvkl_print("%s: Some pads are write protected:\n", KVKL_LOG_ERROR, n);
        for (uint32_t b = 0; b < rec->banks; b++) {
            uint32_t wp = rec->bank[b].write_protected & rec->bank[b].agreeing;
            for (uint32_t p = 0; p < 32; p++)
                if (wp & (1u << p)) kvkl_print("%s:   pad %d is write protected\n", KVKL_LOG_VERBOSE, n, int(p));
        }
        return EHW;
    }
    // Bank 0 must have a canonical pad because the next step takes the channel's NAND ID from it.
    if (rec->bank[0].canonical == 0xffffffffu) {
        kvkl_print("%s: could not find canonical value across %d pads\n", KVKL_LOG_VERBOSE, n, int(rec->pads));
        return EHW;
    }
    return 0;
}

// The canonical ID; fewer pads than configured; the modules to use.
int setup_canonical_id(setup_job& j)
{
    nand_dev* dev = j.dev;
    const pellix_bank_reset_record* rec = j.rec;
    const uint32_t canon = rec->bank[0].canonical;
    for (uint32_t r = 0; r < 8; r++) dev->nand_id[r] = rec->bank[0].id[r][canon];
    // Missing pads are taken off the data pads, and the parity pad stays: 25 configured pads (24
    // data) of which 9 are found become 8 data and 9 in total.
    if (rec->pads_found < dev->total_pads) {
        dev->data_pads -= dev->total_pads - rec->pads_found;
        dev->total_pads = rec->pads_found;
    }
    if ((dev->total_pads == 10 || dev->total_pads == 20 || dev->total_pads == 30) &&
        (dev->mode_word & PELLIX_MODE_PROBE8))
        dev->mode_word |= PELLIX_MODE_PADS10;

    dev->pads_per_module = pellix_reg_read(dev, talvex::card::nand_pads_per_module_reg);
    j.use_pads = dev->total_pads;
    if (dev->use_modules >= 0) {
        if (dev->use_modules < 1 || dev->use_modules > 3) {
            kvkl_print("%s: Requested module count value (%d) is invalid\n", KVKL_LOG_ERROR, j.n, dev->use_modules);
            return -EINVAL;
        }
        // Two modules with one pads_per_module make 16 pads in use, with two they make 8. When the
        // register reads 0 the division is skipped and all pads stay in use.
        if (dev->pads_per_module) j.use_pads = uint32_t(dev->use_modules) * 8 / dev->pads_per_module;
    }
    return 0;
}

// Every pad against the canonical ID (each differing byte is its own line);
// top pads bad in every bank are dropped; the fewest pads a bank may keep.
int setup_pad_check(setup_job& j)
{
    // Tells absent pads from wrong ones: an absent pad is noted in j.bad and tolerated, while a
    // wrong or failing one is logged and ends the set-up.
    nand_dev* dev = j.dev;
    const pellix_bank_reset_record* rec = j.rec;
    bool error = false;
    for (uint32_t b = 0; b < rec->banks_found; b++) {
        auto& bk = rec->bank[b];
        for (uint32_t p = 0; p < dev->total_pads; p++) {
            // Pads outside the requested modules count as bad without being compared or logged.
            if (p >= j.use_pads) {
                j.bad[b] |= 1u << p;
                continue;
            }
            bool differs = false;
            // Five ID bytes are compared, though eight were read.
            for (uint32_t i = 0; i < 5; i++) {
                uint8_t got = p < 30 ? bk.id[i][p] : 0;
                if (got == dev->nand_id[i]) continue;
                differs = true;
                j.bad[b] |= 1u << p;
                // 0x00 and 0xFF come from a pad that does not answer. Another differing byte means
                // a chip that is there but is not the same part.
                if (got != 0x00 && got != 0xFF) {
                    kvkl_print("%s: bad pad found: pad %d bank %d byte %d exp: 0x%02x act: 0x%02x\n", KVKL_LOG_ERROR,
                               j.n, int(p), int(b), int(i), dev->nand_id[i], got);
                    error = true;
                }
            }
            // The ID is right but the reset failed, so the chip exists and is not usable; that is
            // an error, not an absent pad.
            if (!differs && !(bk.present & (1u << p))) {
                kvkl_print("%s: bad pad found: pad %d bank %d unexpected failure during reset\n", KVKL_LOG_ERROR, j.n,
                           int(p), int(b));
                error = true;
            }
        }
    }
    // Tested after both loops so that all bad pads are logged in one go.
    if (error) return EHW;
    // A pad is dropped only from the top and only when it is bad in all banks found, since pad
    // numbers must stay contiguous. A bad pad further down is kept in j.bad and ends up in
    // bad_pads. At least one pad remains.
    while (dev->total_pads > 1) {
        uint32_t top = dev->total_pads - 1;
        bool all = true;
        for (uint32_t b = 0; b < rec->banks_found; b++) all = all && (j.bad[b] & (1u << top));
        if (!all) break;
        dev->total_pads--;
        dev->data_pads--;
    }
    // The larger of 55 percent of the data pads plus parity and a majority of all pads. With 24
    // data pads and 25 in total these are 13 + 1 = 14 and 13, so 14.
    uint32_t a = dev->data_pads * 55 / 100 + dev->parity_pads, b2 = dev->total_pads / 2 + 1;
    dev->min_pads = a > b2 ? a : b2;
    return 0;
}

// Modules and the pad configuration.
int setup_pad_layout(setup_job& j)
{
    nand_dev* dev = j.dev;
    const char* n = j.n;
    // 16 pads at one pads_per_module make 2 modules, as do 8 pads at two. The division drops a
    // remainder, so 25 pads count as 3 modules.
    uint32_t installed = dev->total_pads * dev->pads_per_module / 8;
    if (dev->use_modules >= 0 && uint32_t(dev->use_modules) > installed) {
        kvkl_print("%s: Requested %d nand modules, only %d nand modules installed.\n", KVKL_LOG_ERROR, n,
                   dev->use_modules, int(installed));
        return -EINVAL;
    }
    dev->modules = dev->use_modules >= 0 ? uint32_t(dev->use_modules) : installed;
    dev->pad_byte_slots = dev->total_pads;
    auto unknown_layout = [&] {
        kvkl_print("%s: UNKNOWN PAD CONFIGURATION -- pads = %d\n", KVKL_LOG_ERROR, n, int(dev->total_pads));
        return EHW;
    };
    if (dev->pads_per_module == 2) {
        if (dev->total_pads == 8) {
            pellix_reg_write(dev, PELLIX_REG_PAD_CONFIG, 2);
            dev->column_unit = 8;
            kvkl_print("%s: Configuring for two modules\n", KVKL_LOG_VERBOSE, n);
        } else if (dev->total_pads == 12) {
            pellix_reg_write(dev, PELLIX_REG_PAD_CONFIG, 3);
            dev->column_unit = 24;
            kvkl_print("%s: Configuring for three modules\n", KVKL_LOG_VERBOSE, n);
        } else {
            return unknown_layout();
        }
    } else if (dev->pads_per_module == 1) {
        switch (dev->total_pads) {
        case 8:
            pellix_reg_write(dev, PELLIX_REG_PAD_CONFIG, 1);
            dev->column_unit = 8;
            break;
        case 16:
            pellix_reg_write(dev, PELLIX_REG_PAD_CONFIG, 2);
            dev->column_unit = 16;
            break;
        case 24:
            pellix_reg_write(dev, PELLIX_REG_PAD_CONFIG, 3);
            dev->column_unit = 24;
            break;
        // Keeps the column unit chosen before the probe and leaves PELLIX_REG_PAD_CONFIG
        // unwritten.
        case 25: dev->pad_byte_slots = 24; break;
        case 30:
            pellix_reg_write(dev, PELLIX_REG_PAD_CONFIG, 3);
            dev->column_unit = 30;
            // The status register then covers 10 pads per bit; pellix_read_status_record and its
            // companion use this value.
            dev->status_group_pads = 10;
            break;
        default: return unknown_layout();
        }
    } else {
        kvkl_print("%s: Unsupported firmware configuration\n", KVKL_LOG_ERROR, n);
        return EHW;
    }
    // Written again because the probe and the pad check may have lowered the count since
    // setup_before_probe.
    pellix_reg_write(dev, PELLIX_REG_TOTAL_PADS, dev->total_pads);
    return 0;
}

// The card's bank limit; the tag generators.
int setup_bank_limit(setup_job& j)
{
    nand_dev* dev = j.dev;
    // A limit of 0 means none, and one above the banks found has no effect.
    uint32_t banks = j.rec->banks_found;
    if (j.in.bank_limit && j.in.bank_limit < banks) {
        kvkl_print("%s: limiting to %d banks instead of %d\n", KVKL_LOG_VERBOSE, j.n, int(j.in.bank_limit), int(banks));
        banks = j.in.bank_limit;
    }
    dev->banks = banks;
    // From here on the undo of setup_before_probe has nothing left to clear.
    pellix_chan_flags_clear(dev, PELLIX_CF_BANK_PROBE);
    dev->tag_seed = kvkl_system_time();
    if (dev->lebmap) {
        // The time is mixed in by XOR, so whatever the generators already hold still counts. The |
        // 1 makes sure that an xorshift state of 0, which such a generator can never leave,
        // becomes nonzero.
        dev->lebmap->tag_gen.lcg ^= uint32_t(dev->tag_seed);
        dev->lebmap->tag_gen.xorshift ^= uint32_t(dev->tag_seed >> 32) | 1;
    }
    return 0;
}

// The part and its timing.
int setup_part(setup_job& j)
{
    nand_dev* dev = j.dev;
    // The defaults are restored first, so that values which identification does not set come from
    // them and not from the MLC row used for the probe.
    pellix_timing_defaults(dev);
    if (int rc = pellix_nand_identify(dev, dev->nand_id)) return rc;
    pellix_timing_program(dev);
    kvkl_msleep(1);
    pellix_reg_write(dev, PELLIX_REG_STATUS_408, 0);
    return 0;
}

// Addressing; several chips per bank.
int setup_addressing(setup_job& j)
{
    nand_dev* dev = j.dev;
    // The row keeps the part's own page bits when the part runs as SLC.
    dev->addr_page_bits = dev->pages_per_block_log2 + (j.in.slc_mode == 1 && dev->mfr == 0x2C ? 1 : 0);
    // The LUN number sits above the block number in the row: 2 LUNs add one bit, and a count of 0
    // is treated as 1.
    dev->addr_plane_bits = dev->blocks_log2 + uint32_t(std::countr_zero(dev->luns_per_ce ? dev->luns_per_ce : 1));
    uint32_t chips = 1;
    dev->chip_select_bit = 0;
    // With 8 banks wired and 4 in use each bank has 2 chips. The select bit sits just above page
    // and block bits, for example bit 20 for 8 + 12. It has to be computed before addr_plane_bits
    // grows to take it in.
    if (dev->banks_wired > j.use_banks && j.use_banks) {
        chips = dev->banks_wired / j.use_banks;
        dev->chip_select_bit = 1u << (dev->addr_page_bits + dev->addr_plane_bits);
        dev->addr_plane_bits += uint32_t(std::countr_zero(chips ? chips : 1));
    }
    j.chips = chips;
    dev->read_cmd_mode = dev->prog_mode = dev->two_plane_mode;
    // The base-2 logarithm for a power of two; setup_bad_pads refuses other bank counts later on.
    dev->page_shift = uint32_t(std::countr_zero(dev->banks ? dev->banks : 1));
    // Replaces the probe's mask, since the bank limit may have lowered the count.
    pellix_reg_write(dev, PELLIX_REG_BANK_ENABLE, bits(dev->banks));
    // The timing mode occupies bits 5-9 of the mode word, which are cleared first so that a
    // repeated set-up does not mix two values. Banks with several chips take entry 0, single chips
    // entry 1.
    dev->mode_word = (dev->mode_word & ~(0x1fu << 5)) | uint32_t(dev->timing_mode[chips > 1 ? 0 : 1] & 0x1f) << 5;
    pellix_reg_write(dev, PELLIX_REG_BANK_CONTROL, dev->mode_word);
    return 0;
}

// ECC geometry and page sizes.
int setup_ecc_geometry(setup_job& j)
{
    nand_dev* dev = j.dev;
    dev->pad_page_bytes = dev->page_bytes;
    // Bypass makes raw and payload chunk sizes equal, so the address arithmetic elsewhere works
    // unchanged and finds no check bytes to skip.
    if (dev->bypass_ecc) {
        kvkl_print("%s: ECC bypass mode.\n", KVKL_LOG_VERBOSE, j.n);
        dev->ecc_correctable = dev->ecc_hw_correction = 0;
        dev->ecc_m = 0;
        uint64_t raw = uint64_t(dev->pad_page_bytes) * dev->planes * dev->data_pads;
        uint32_t limit = ((dev->ecc_n ? dev->ecc_n : 64) + 7) / 8;
        limit = (limit + 7) / 8 * 8;
        uint32_t chunk = 8;
        // Looks for the largest multiple of 8, up to the codeword size in bytes, that divides the
        // page. For 4160 bits it starts at 520; a page of 138240 bytes is not divisible by that
        // but is by 512. If nothing larger fits, 8 is used.
        for (uint32_t c = limit; c >= 8; c -= 8)
            if (raw % c == 0) {
                chunk = c;
                break;
            }
        dev->ecc_chunk_size = dev->ecc_chunk_size_raw = chunk;
        dev->ecc_check_record_bytes = 0;
    }
    dev->page_size = page_payload(dev, dev->data_pads);
    // The payload of a page that has shrunk to the fewest pads a bank may keep. The parity pad is
    // taken off because it holds no payload.
    dev->min_page_size = page_payload(dev, dev->min_pads - dev->parity_pads);
    pellix_reg_write(dev, PELLIX_REG_LAYOUT_OPTION_A, dev->bypass_ecc ? 3 : 0);
    pellix_reg_write(dev, PELLIX_REG_LAYOUT_OPTION_B, dev->bypass_ecc ? 3 : 0);
    dev->ecc_layout_ctl = dev->bypass_ecc ? 3 : 4;
    pellix_reg_write(dev, PELLIX_REG_ECC_LAYOUT, dev->ecc_layout_ctl);
    return 0;
}

// Two-plane programming as the card says.
int setup_two_plane(setup_job& j)
{
    nand_dev* dev = j.dev;
    // two_plane_mode is already settled by identification; this step changes nothing and fails
    // when the card's demand differs. The value 2 passes both tests.
    if (j.in.two_plane == 1 && !dev->two_plane_mode) {
        kvkl_print("%s: Failed to %sable two plane mode\n", KVKL_LOG_ERROR, j.n, "en");
        return PELLIX_ETWO_PLANE;
    }
    if (j.in.two_plane == 0 && dev->two_plane_mode) {
        kvkl_print("%s: Failed to %sable two plane mode\n", KVKL_LOG_ERROR, j.n, "dis");
        return PELLIX_ETWO_PLANE;
    }
    return 0;
}

// Read limits; the bank count; the bad pads of every bank and plane.
int setup_bad_pads(setup_job& j)
{
    nand_dev* dev = j.dev;
    // Defaults for parts whose identification left the limits at 0.
    if (!dev->read_disturb_limit) dev->read_disturb_limit = 750000;
    if (!dev->read_disturb_limit2) dev->read_disturb_limit2 = 20000;
    // banks_log2 and page_shift replace a division by the bank count, which works for powers of
    // two. A bank limit of 3 ends here.
    if (!dev->banks || !std::has_single_bit(dev->banks)) {
        kvkl_print("%s: Number of banks %d is not an even power of 2\n", KVKL_LOG_ERROR, j.n, int(dev->banks));
        return -EINVAL;
    }
    dev->banks_log2 = uint32_t(std::countr_zero(dev->banks));
    // A reset comes through here again, and pads marked by the previous set-up must not linger.
    std::memset(dev->bad_pads, 0, sizeof dev->bad_pads);
    for (uint32_t b = 0; b < dev->banks; b++)
        for (uint32_t pl = 0; pl < dev->planes; pl++)
            for (uint32_t p = 0; p < dev->total_pads; p++)
                if (j.bad[b] & (1u << p)) {
                    // The ID check knows banks and pads but not planes, so a bad pad is marked in
                    // all planes. The numbering is that of pellix_chip_number: with 2 planes and 9
                    // pads, bank 1 plane 1 pad 3 is bit 3 * 9 + 3 = 30.
                    uint32_t bit = (b * dev->planes + pl) * dev->total_pads + p;
                    dev->bad_pads[bit / 32] |= 1u << (bit % 32);
                }
    return 0;
}

int setup_block_range(setup_job& j)
{
    nand_dev* dev = j.dev;
    // 2048 blocks per plane, one LUN and 2 chips give 4096 blocks to address.
    uint32_t chip_blocks = dev->blocks_per_plane * (dev->luns_per_ce ? dev->luns_per_ce : 1) * j.chips;
    if (j.in.leb_range_base >= chip_blocks) {
        kvkl_print("%s: block range base greater than num blocks %d > %d\n", KVKL_LOG_ERROR, j.n,
                   int(j.in.leb_range_base), int(chip_blocks));
        return -1;
    }
    dev->block_base = j.in.leb_range_base;
    uint32_t left = chip_blocks - j.in.leb_range_base;
    // The requested number is cut to what lies above the base: with 4096 blocks and base 100, the
    // default of 65535 becomes 3996.
    dev->num_erase_blocks = j.in.leb_range_num < left ? j.in.leb_range_num : left;
    if (dev->num_erase_blocks < 10) {
        kvkl_print("%s: Block range num %d less than minimum 10\n", KVKL_LOG_ERROR, j.n, int(dev->num_erase_blocks));
        return -EINVAL;
    }
    return 0;
}

// Pages of an LEB; equalization; the read window; the last-word-line map
// (no supported part lists pages to map out).
int setup_equalization(setup_job& j)
{
    nand_dev* dev = j.dev;
    j.slc_emulation = j.in.slc_mode == 1;
    // An LEB spans the same block on all banks, so 256 pages per block on 4 banks make 1024.
    dev->block_num_pages = (1u << dev->pages_per_block_log2) * dev->banks;
    // SLC emulation turns equalization off for the channel, whatever the controller can do.
    if (j.slc_emulation) dev->eq_capable = 0;
    if (dev->eq_capable) {
        const uint16_t* a = dev->eq_reg_addr;
        pellix_reg_write(dev, PELLIX_REG_EQ_ADDR01, uint32_t(a[0]) | uint32_t(a[1]) << 16);
        pellix_reg_write(dev, PELLIX_REG_EQ_ADDR23, uint32_t(a[2]) | uint32_t(a[3]) << 16);
        uint32_t cmd;
        // The command is kept as bytes and is copied into a word, which avoids an unaligned or
        // wrongly typed read.
        std::memcpy(&cmd, dev->eq_cmd, 4);
        pellix_reg_write(dev, PELLIX_REG_EQ_CMD, cmd);
        pellix_reg_write(dev, PELLIX_REG_EQ_CONFIG,
                         (dev->eq_config & 0xffffff) | uint32_t(dev->eq_settings & 0xf) << 24);
        pellix_eq_init(dev);
    }
    if (dev->ctrl_features & PELLIX_CAPS_READ_WINDOW) pellix_reg_write(dev, PELLIX_REG_READ_WINDOW, 3);
    // Frees the map of an earlier set-up before a new one is built.
    pellix_lwl_map_free(dev);
    const int rc = pellix_lwl_map_init(dev, nullptr, 0, j.slc_emulation);
    // Cleans up within the step and leaves neither the map nor the equalization state behind on
    // failure.
    if (rc) {
        pellix_lwl_map_free(dev);
        pellix_eq_free(dev);
    }
    return rc;
}

// Releases the same two things as the failure path above, and calls pellix_eq_free whether or not
// equalization was set up.
void setup_equalization_undo(setup_job& j, int)
{
    pellix_lwl_map_free(j.dev);
    pellix_eq_free(j.dev);
}

// Derived values and request limits.
int setup_limits(setup_job& j)
{
    nand_dev* dev = j.dev;
    // About a third of the correctable bits less one: 39 gives 12. Below 6 the value is 0.
    dev->ecc_expected_bits = dev->ecc_correctable >= 6 ? dev->ecc_correctable / 3 - 1 : 0;
    if (dev->ctrl_features & PELLIX_CAPS_READ_WINDOW) {
        // Also keeps the division for rw_ratio from dividing by zero. With the divisor 600, a
        // limit of 1300 gives a ratio of 216 and 750 gives 125.
        if (!dev->rw_divisor) dev->rw_divisor = 600;
        if (dev->ecc_correctable == 49)
            dev->rw_limit = 1300;
        else if (dev->ecc_correctable == 39)
            dev->rw_limit = 750;
        dev->rw_ratio = dev->rw_limit * 100 / dev->rw_divisor;
    }
    // The word count is limited to 24 bits; at 8 bytes a word that is 134217720 bytes.
    dev->max_request_bytes = dev->word_bytes * 0xFFFFFFu;
    // Uses the smallest page a bank may have, so an append of this size also fits an LEB that lost
    // pads.
    dev->max_append_nand_bytes = dev->block_num_pages * dev->min_page_size;
    uint32_t c = dev->ecc_chunk_size;
    uint64_t R = page_raw(dev, dev->data_pads);
    // Rounds 4104 bytes up to whole chunks, adds one chunk, and counts them in raw bytes plus the
    // dry-run bytes. With 512 in 520 that is (9 + 1) * 520 = 5200. The register gets this rounded
    // up to whole raw pages, so 1 for a page of 137800.
    uint64_t v = (uint64_t((c + 4103) / c) + 1) * dev->ecc_chunk_size_raw + dev->dry_run_bytes;
    pellix_reg_write(dev, PELLIX_REG_PACKET_PAGES, R ? uint32_t((v + R - 1) / R) : 0);
    return 0;
}

// Set-up, by concern. Most steps set the channel's values and registers,
// which the next set-up sets again: only what is allocated, and the probe's
// flag, has an undo.
const kvkl_step<setup_job> setup_steps[] = {
    {"reset state", setup_reset_state, nullptr},
    {"power good", setup_power_good, nullptr},  // checks only
    {"ECC engine", setup_ecc_engine, setup_ecc_engine_undo},
    {"power-cut flush", setup_powercut_flush, nullptr},
    {"fixed values", setup_fixed_values, nullptr},
    {"capabilities", setup_capabilities, nullptr},
    {"before the probe", setup_before_probe, setup_before_probe_undo},
    // Its record is handed to the caller, which frees it.
    {"bank probe", setup_probe, nullptr},
    {"probe result", setup_probe_result, nullptr},  // checks only
    {"canonical ID", setup_canonical_id, nullptr},
    {"pad check", setup_pad_check, nullptr},
    {"pad layout", setup_pad_layout, nullptr},
    {"bank limit", setup_bank_limit, nullptr},
    {"part", setup_part, nullptr},
    {"addressing", setup_addressing, nullptr},
    {"ECC geometry", setup_ecc_geometry, nullptr},
    {"two-plane mode", setup_two_plane, nullptr},  // checks only
    {"bad pads", setup_bad_pads, nullptr},
    {"block range", setup_block_range, nullptr},
    {"equalization", setup_equalization, setup_equalization_undo},
    {"limits", setup_limits, nullptr},  // the last step: nothing after it fails
};

// The job lives on this stack frame and ends with the run, so what must outlast the steps goes
// into dev or through recp.
int configure(nand_dev* dev, pellix_bank_reset_record** recp)
{
    setup_job j{dev, recp, name(dev), dev->setup_in};
    return kvkl_steps_run(setup_steps, j, "channel set-up", j.n);
}

}  // namespace

// The flash parameters are taken first because the steps read bypass_ecc and use_modules. The
// probe record is freed on success and on failure alike, so no step may leave a pointer to it in
// the device.
int pellix_channel_reset_configure(nand_dev* dev)
{
    flash_params_take(dev);
    pellix_bank_reset_record* rec = nullptr;
    const int rc = configure(dev, &rec);
    if (rec) kvkl_free(rec);
    return rc;
}

// Channel hardware initialisation: before start, failures are deferred until
// start and bank waits poll the completion ring themselves (no interrupt is
// armed yet). A reset of a started channel defers nothing: start, which ends
// the deferral, does not run again.
int pellix_channel_hw_init(nand_dev* dev)
{
    // Sets bit 0 and leaves the other bits of the word as they are.
    if (!dev->worker_running) dev->fail_defer.fetch_or(1);
    // A handler that is already installed is kept.
    if (!dev->poll_completions) dev->poll_completions = pellix_process_interrupts;
    return pellix_channel_reset_configure(dev);
}
