// Hardware command ring and bank NAND commands.
#include "driver/channel/hwcmd.h"

#include <atomic>
#include <cstring>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/plane_xfer.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

// Turns NAND bank operations and packetizer or depacketizer transfers into register writes in a
// ring, and hands them to the hardware by doorbell. A push only moves the ring index; nothing is
// announced until the ring is flushed. A bank operation pushes lengths, column and row bytes and
// pad masks first and its command word last, while the parameter bytes add up in pending_params
// until that command charges them to a request or flush record. Bank tags and serial numbers
// advance as commands are pushed, so a waiter can later compare them with the completed ones. The
// bank reset takes the issue lock itself; for the rest the caller must hold it.
enum : uint32_t {
    BANK_FORCE_EVERY = 50,  // forced completion record after this many unforced commands
    // The largest count that fits the 15-bit count field of a length word; a larger one would be
    // cut by the mask there, so transfers are split at this size.
    MAX_LEN_ITEMS = 32767,
};

// ---------------------------------------------------------------------------
// Words

uint32_t pellix_bank_cmd_word(uint32_t bank, uint32_t code, bool force, uint32_t substituted_pad)
{
    // The pad number goes in twice, at bits 5-9 and 15-19. For example bank 2, a non-reset code 3,
    // force set and pad 5 give 0x27e2fcb3.
    uint32_t sub = substituted_pad & 31;
    // A reset differs from other commands in the fixed field too: bit 21 is clear.
    uint32_t fixed = code == PELLIX_BCMD_RESET ? (62u << 21) : (63u << 21);
    return (bank << 28) | fixed | (sub << 15) | (31u << 10) | (sub << 5) | (force ? 0x10u : 0) | (code & 0xf);
}

// The constant equals what pellix_bank_cmd_word builds for a forced, non-reset command with pad
// 31, so a program carries no substituted pad of its own. The bank is not masked and must fit in
// four bits.
uint32_t pellix_prog_word(uint32_t bank, uint32_t code) { return (bank << 28) | 0x7effff0u | (code & 0xf); }

// Item sizes are in 8-byte words and have ten bits, so an item can be at most 1023 words. Mode 1
// with 2 items of 512 words and no interrupt gives 0x18000011.
uint32_t pellix_length_word(uint32_t mode, uint32_t count, uint32_t item_words, bool interrupt)
{
    return (mode & 7) | ((count & 0x7fff) << 3) | ((item_words & 0x3ff) << 18) | (1u << 28) |
           (interrupt ? 0x80000000u : 0);
}

// Carries address bits 32-55 beside the opcode; the low 32 bits travel in the other header
// register and bits 56-63 are dropped. Opcode 0x12 with address 0x00abcdef00000000 gives
// 0xcdefab12.
uint32_t pellix_header_hi_word(uint8_t opcode, uint64_t lba)
{
    return uint32_t(opcode) | (uint32_t((lba >> 48) & 0xff) << 8) | (uint32_t((lba >> 32) & 0xffff) << 16);
}

// ---------------------------------------------------------------------------
// Ring

void pellix_hwcmd_push_abs(nand_dev* dev, uint32_t bar_offset, uint32_t value)
{
    // The slot is taken without looking for free space, so callers must flush before the index
    // laps hwcmd_posted: once the two are equal again the ring reads as empty.
    pellix_hwcmd_entry* e = &dev->hwcmd_ring[dev->hwcmd_index];
    e->value = value;
    e->reg = bar_offset;
    dev->hwcmd_index = (dev->hwcmd_index + 1) & PELLIX_HWCMD_MASK;
}

// Takes an offset within the channel's register page and makes it absolute, because ring entries
// hold offsets from the start of the register BAR.
void pellix_hwcmd_push(nand_dev* dev, uint32_t reg, uint32_t value)
{
    pellix_hwcmd_push_abs(dev, dev->regs.page_base + reg, value);
}

static void doorbell(nand_dev* dev, uint32_t bytes)
{
    // The entries must be in memory before the doorbell announces them, or the hardware could
    // fetch stale slots. The second fence keeps later accesses behind the doorbell.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (dev->regs.write32) dev->regs.write32(dev->regs.ctx, dev->regs.wengine_base + PELLIX_REG_RING_DOORBELL, bytes);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void pellix_hwcmd_ring_flush(nand_dev* dev)
{
    // The index has wrapped, so the run up to the ring's end is announced on its own and each
    // doorbell covers one contiguous stretch. With two entries posted before the end and three
    // after it, the doorbells carry 16 and then 24 bytes. If the index wrapped to exactly 0, the
    // second doorbell is not rung.
    if (dev->hwcmd_index < dev->hwcmd_posted) {
        doorbell(dev, (PELLIX_HWCMD_ENTRIES - dev->hwcmd_posted) * 8);
        dev->hwcmd_posted = 0;
    }
    if (dev->hwcmd_index != dev->hwcmd_posted) {
        doorbell(dev, (dev->hwcmd_index - dev->hwcmd_posted) * 8);
        dev->hwcmd_posted = dev->hwcmd_index;
    }
}

// ---------------------------------------------------------------------------
// Length commands

// Sends `bytes` as length commands to `len_reg`; with an item size and a
// header mode, writes the header template before each command. Returns the
// commands written; the interrupt bit goes on the last one only.
static uint32_t emit_length(nand_dev* dev, uint32_t len_reg, uint32_t hdr_lo, uint32_t hdr_hi, uint32_t mode,
                            bool header, uint32_t bytes, uint32_t item_size, uint8_t opcode, uint64_t lba,
                            bool interrupt)
{
    struct piece {
        uint32_t count, words;
    } pieces[8];
    uint32_t npieces = 0;
    // With an item size, bytes must be a whole number of items and the item a whole number of
    // 8-byte words, because both divisions drop a remainder.
    if (item_size) {
        uint32_t items = bytes / item_size;
        while (items && npieces < 8) {
            uint32_t c = items > MAX_LEN_ITEMS ? MAX_LEN_ITEMS : items;
            pieces[npieces++] = {c, item_size / 8};
            items -= c;
        }
    } else {
        // Without an item size the transfer is cut into 4096-byte items and one shorter last item:
        // 10000 bytes become 2 items of 512 words and 1 item of 226 words. Zero bytes give no
        // command at all, and so no interrupt either.
        uint32_t full = bytes / 4096;
        uint32_t rem = bytes % 4096;
        while (full && npieces < 8) {
            uint32_t c = full > MAX_LEN_ITEMS ? MAX_LEN_ITEMS : full;
            pieces[npieces++] = {c, 512};
            full -= c;
        }
        if (rem) pieces[npieces++] = {1, rem / 8};
    }
    uint64_t item = 0;
    for (uint32_t i = 0; i < npieces; i++) {
        if (header && item_size) {
            // The header address moves on by one per item, so when a transfer is split the second
            // command starts at lba + 32767.
            uint64_t l = lba + item;
            pellix_hwcmd_push(dev, hdr_lo, uint32_t(l));
            pellix_hwcmd_push(dev, hdr_hi, pellix_header_hi_word(opcode, l));
        }
        pellix_hwcmd_push(dev, len_reg,
                          pellix_length_word(mode, pieces[i].count, pieces[i].words, interrupt && i + 1 == npieces));
        item += pieces[i].count;
    }
    return npieces;
}

uint32_t pellix_do_issue_packetizer_command(nand_dev* dev, uint32_t kind, uint32_t bytes, uint32_t item_size,
                                            uint8_t opcode, uint64_t lba, bool interrupt)
{
    uint32_t mode;
    switch (kind) {
    case PELLIX_PKT_KIND_RAW: mode = PELLIX_PKT_MODE_RAW; break;
    case PELLIX_PKT_KIND_FILL: mode = PELLIX_PKT_MODE_FILL; break;
    case PELLIX_PKT_KIND_PACKETIZE: mode = PELLIX_PKT_MODE_PACKETIZE; break;
    default:
        kvkl_print("%s: unsupported command %u in %s.\n", KVKL_LOG_ERROR, pellix_dev_name(dev), kind,
                   "pellix_do_issue_packetizer_command");
        // An unknown kind is reported but still sent, as raw data, so the serial numbers advance
        // here; the depacketizer's version sends nothing and returns 0 instead.
        mode = PELLIX_PKT_MODE_RAW;
        break;
    }
    uint32_t n = emit_length(dev, PELLIX_REG_PKT_LEN, PELLIX_REG_PKT_HDR_LO, PELLIX_REG_PKT_HDR_HI, mode,
                             mode == PELLIX_PKT_MODE_PACKETIZE, bytes, item_size, opcode, lba, interrupt);
    // The serial counts length commands rather than items and wraps at 23 bits. A split transfer
    // moves it by more than one, which is why the count comes back from emit_length.
    dev->pkt_serial = (dev->pkt_serial + n) & 0x7fffff;
    dev->pkt_cmds += n;
    return n;
}

uint32_t pellix_issue_depacketizer_command_no_req(nand_dev* dev, const pellix_log_layout* layout, uint32_t kind,
                                                  uint64_t lba, uint32_t bytes, uint8_t opcode)
{
    uint32_t mode;
    switch (kind) {
    case PELLIX_DEPKT_KIND_DELIVER: mode = PELLIX_DEPKT_MODE_DELIVER; break;
    case PELLIX_DEPKT_KIND_DISCARD: mode = PELLIX_DEPKT_MODE_DISCARD; break;
    case PELLIX_DEPKT_KIND_PACKETS: mode = PELLIX_DEPKT_MODE_CHECK; break;
    case PELLIX_DEPKT_KIND_ZEROS: mode = PELLIX_DEPKT_MODE_ZEROS; break;
    default:
        kvkl_print("%s: unsupported command %u in %s.\n", KVKL_LOG_ERROR, pellix_dev_name(dev), kind,
                   "pellix_issue_depacketizer_command_no_req");
        return 0;
    }
    // Only the checking mode works in packets. Without a layout the item size stays 0, and the
    // bytes then go out in 4096-byte items with no header written.
    uint32_t item = mode == PELLIX_DEPKT_MODE_CHECK && layout ? layout->packet_bytes : 0;
    uint32_t n = emit_length(dev, PELLIX_REG_DEPKT_LEN, PELLIX_REG_DEPKT_HDR_LO, PELLIX_REG_DEPKT_HDR_HI, mode,
                             mode == PELLIX_DEPKT_MODE_CHECK, bytes, item, opcode, lba, false);
    // This serial wraps at 16 bits, unlike the packetizer's 23, so the two need different masks
    // when compared.
    dev->depkt_serial = (dev->depkt_serial + n) & 0xffff;
    dev->depkt_cmds += n;
    return n;
}

// ---------------------------------------------------------------------------
// Accounting

void pellix_request_resource_add(pellix_request* req, uint32_t type, uint32_t n)
{
    nand_dev* dev = req->channel;
    // A request without a channel is held to the fixed hardware limits, and exceeding them is then
    // only logged.
    uint32_t max = dev ? dev->resource_max[type] : pellix_resource_hw_max[type];
    if (req->resources_issued[type] + n > max) {
        kvkl_print("%s: Request %p used too many resources %u+%u of type %s used, %u max\n", KVKL_LOG_ERROR,
                   pellix_dev_name(dev), static_cast<void*>(req), req->resources_issued[type], n,
                   pellix_resource_names[type], max);
        if (dev) pellix_fail_channel(dev);
    }
    // The amount is added even past the limit, so the counter keeps matching what the caller
    // pushes. Exceeding it fails the channel but does not stop the caller.
    req->resources_issued[type] += n;
}

// Same check as for requests, with the charge kept in the flush record; the device is required
// here because the limit is read from it.
void pellix_flush_resource_add(nand_dev* dev, pellix_flush_record* fr, uint32_t type, uint32_t n)
{
    uint32_t max = dev->resource_max[type];
    if (fr->used_res[type] + n > max) {
        kvkl_print("%s: Flush record used too many resources %d of type %s used, %d max\n", KVKL_LOG_ERROR,
                   pellix_dev_name(dev), int(fr->used_res[type] + n), pellix_resource_names[type], int(max));
        pellix_fail_channel(dev);
    }
    fr->used_res[type] += n;
}

// ---------------------------------------------------------------------------
// Bank commands

void pellix_bank_command(nand_dev* dev, uint32_t bank, uint32_t code, bool force, uint32_t substituted_pad)
{
    // The count rises by one per unforced command, so after 50 of them it reads 50 and the next
    // command is forced whatever the caller asked. Any forced command starts the count again.
    if (dev->bank_since_forced[bank] >= BANK_FORCE_EVERY) force = true;
    dev->bank_since_forced[bank] = force ? 0 : dev->bank_since_forced[bank] + 1;
    // The tag wraps at 24 bits and moves by one per command, the same modulus pellix_bank_wait
    // compares with.
    dev->bank_tag[bank] = (dev->bank_tag[bank] + 1) & 0xffffff;
    pellix_hwcmd_push(dev, PELLIX_REG_BANK_CMD, pellix_bank_cmd_word(bank, code, force, substituted_pad));
}

void pellix_bank_command_accounted(nand_dev* dev, pellix_request* req, uint32_t bank, uint32_t code, bool force,
                                   uint32_t substituted_pad)
{
    // Works out the tag that pellix_bank_command is about to assign below, so no other command for
    // this bank may come between the two.
    req->tag_end[bank] = (dev->bank_tag[bank] + 1) & 0xffffff;
    pellix_request_resource_add(req, PELLIX_RES_BANK_CMD + bank, 1);
    pellix_request_resource_add(req, PELLIX_RES_BANK_PARAM + bank, dev->pending_params);
    // There is one counter for all banks, so the parameters of one command must be followed by
    // that command before another bank's parameters are queued; otherwise the bytes would be
    // charged to the wrong bank.
    dev->pending_params = 0;
    pellix_bank_command(dev, bank, code, force, substituted_pad);
}

// The caller must hold the issue lock. The reset is charged to no request but still takes a tag,
// so it can be waited for. It is announced at once, together with whatever was already waiting in
// the ring.
void pellix_bank_reset_locked(nand_dev* dev, uint32_t bank)
{
    dev->bank_resets[bank]++;
    dev->bank_since_forced[bank] = 0;
    dev->bank_busy[bank] = 1;  // a reset clears the page register as well
    dev->bank_tag[bank] = (dev->bank_tag[bank] + 1) & 0xffffff;
    pellix_hwcmd_push(dev, PELLIX_REG_BANK_CMD, pellix_bank_cmd_word(bank, PELLIX_BCMD_RESET, true, PELLIX_PAD_NONE));
    pellix_hwcmd_ring_flush(dev);
}

// Every push to the ring is made under the issue lock, the bank reset's too:
// a reset sent while the issue step writes would land inside its sequence.
void pellix_bank_reset(nand_dev* dev, uint32_t bank)
{
    kvkl_spin_lock(&dev->issue_lock);
    pellix_bank_reset_locked(dev, bank);
    kvkl_spin_unlock(&dev->issue_lock);
}

// Polls until the bank's completed tag reaches count, returning 0, or -1 on time-out. It does not
// flush the ring, so the awaited command must have been announced already.
int pellix_bank_wait(nand_dev* dev, uint32_t count, uint32_t bank)
{
    auto reached = [&] {
        // The subtraction keeps working across the wrap: waiting for 0xfffffe with 1 completed
        // gives 3, which is reached, while 0xfffffd completed gives 0xffffff, which is not.
        uint32_t done = dev->command_completion_tag[bank].load();
        return ((done - count) & 0xffffff) < 0x800000;  // done at or past count, modulo 2^24
    };
    // The delays add up to 12 ms at most: 1 ms here and 1100 steps of 10 us. The loop runs once
    // more than it delays, so a completion during the last delay is still seen.
    kvkl_delay_us(1000);
    for (uint32_t i = 0; i <= 1100; i++) {
        if (dev->poll_completions) dev->poll_completions(dev);
        if (reached()) return 0;
        if (i < 1100) kvkl_delay_us(10);
    }
    return -1;
}

void pellix_bank_column(nand_dev* dev, uint32_t bank, uint32_t byte_offset)
{
    // The data is spread over the data pads, so a pad's column is the byte offset divided by their
    // number: offset 4096 on 16 pads is column 256, sent as 0x00 and then 0x01.
    uint32_t col = dev->data_pads ? byte_offset / dev->data_pads : 0;
    uint32_t reg = PELLIX_REG_BUS_BYTE + 32 * bank;
    pellix_hwcmd_push(dev, reg, pellix_bus_byte_word(uint8_t(col)));
    pellix_hwcmd_push(dev, reg, pellix_bus_byte_word(uint8_t(col >> 8)));
    dev->pending_params += 2;
}

// From page 4 on, every second pair of pages is skipped: 0 to 5 become 0, 1, 2, 3, 6, 7, and then
// 6 and 7 become 10 and 11.
static uint32_t page_pair(uint32_t p) { return p < 4 ? p : p + 2 * (p / 2 - 1); }

uint32_t pellix_row_address(nand_dev* dev, uint32_t leb, uint32_t bank, uint32_t page, uint32_t plane, uint32_t mask,
                            uint32_t extra)
{
    uint32_t lpage = page;
    // Only flagged data blocks that are not map copies go through the last-word-line map; other
    // blocks keep their page numbers. The range check keeps the lookup inside the map.
    if (dev->lwl_map && lpage < dev->block_num_pages) {
        pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
        const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
        if (ebi && rec && rec->role == PELLIX_LEB_ROLE_DATA && !pellix_leb_is_map_copy(dev, leb) &&
            (std::atomic_ref<uint32_t>(ebi->flags).load(std::memory_order_relaxed) & PELLIX_EBI_LWL))
            lpage = dev->lwl_map[lpage];
    }
    // Drops the part of the page number that selects the bank. With a shift of 2, logical page 13
    // is page 3 within its bank.
    uint32_t pg = lpage >> dev->page_shift;
    if (dev->page_pair_map) pg = page_pair(pg);
    // The planes of a LEB are neighbouring physical blocks. With base 10, LEB 5, two planes and
    // plane 1 this is block 31, and with 8 page bits and page 3 the row becomes 0x1f03.
    uint32_t blk = (dev->block_base + leb) * dev->planes + plane;
    // Blocks from block_remap_n upwards are moved up by block_remap_m, which leaves a gap in the
    // numbering that is never addressed.
    if (dev->block_remap_n && blk >= dev->block_remap_n) blk += dev->block_remap_m;
    // The mask is applied before extra is added, so extra can set the very bit the mask clears;
    // the two-plane sequences depend on this order.
    uint32_t row = (((blk << dev->addr_page_bits) | pg) & mask) | extra;
    // Banks from phys_banks upwards use the same rows as the lower ones and are told apart by this
    // bit alone.
    if (dev->phys_banks && bank >= dev->phys_banks) row |= dev->chip_select_bit;
    return row;
}

void pellix_bank_address(nand_dev* dev, uint32_t leb, uint32_t bank, uint32_t page, uint32_t plane, bool direct,
                         uint32_t mask, uint32_t extra)
{
    uint32_t row = pellix_row_address(dev, leb, bank, page, plane, mask, extra);
    // The row goes out low byte first. Direct mode writes each byte to its own register, with
    // plane 1's three following plane 0's. Otherwise all bytes go through the bank's one bus
    // register, where the push order is the byte order.
    for (uint32_t i = 0; i < 3; i++) {
        uint8_t byte = uint8_t(row >> (8 * i));
        if (direct)
            pellix_hwcmd_push(dev, PELLIX_REG_PROG_ROW + 4 * (i + 3 * plane), byte);
        else
            pellix_hwcmd_push(dev, PELLIX_REG_BUS_BYTE + 32 * bank, pellix_bus_byte_word(byte));
    }
    // Row bytes are counted in both modes, so a program is charged for its direct registers as
    // well.
    dev->pending_params += 3;
    if (bank < PELLIX_MAX_BANKS) dev->nand_last_plane_b[bank] = plane;
}

uint32_t pellix_bank_substituted_pad(const pellix_request* req, uint32_t bank)
{
    // rr_pad counts only while its flag is set; without it the entry is ignored.
    return (req->flags & PELLIX_RF_RR_PAD_VALID) ? req->rr_pad[bank] : PELLIX_PAD_NONE;
}

// Mask and extra of the two-plane sequences (read-command mode 2 and the
// mode-2 program and erase): plane 0 is sent as R(0, P, 0), plane 1 as
// R(1, all, Q) and, in a plane-select pair, R(1, P, Q). Q = 1 << page bits is
// the plane-select bit: plane p of an LEB is physical block (base + LEB) x 2 + p,
// so the plane is the lowest block bit of the row. P names that same bit (page
// bits + one plane bit - 1) and the mask clears it, so every row still carries
// its whole block and page: plane 0 with the plane bit clear, plane 1 with it
// set, both of the intended block pair. Taking P as the top row bit does not
// work: ANDing with it would keep only that bit and send block 0 for plane 0,
// and clearing it would move plane 0 of every block in the upper half of the
// chip to the lower half.
static uint32_t mask_p(const nand_dev* dev) { return ~(1u << dev->addr_page_bits); }
// With 8 page bits this is 0x100. For base + LEB = 15, plane 0 then goes out as row 0x1e00 plus
// the page and plane 1 as 0x1f00 plus the page.
static uint32_t extra_q(const nand_dev* dev) { return 1u << dev->addr_page_bits; }

// Plane-select pair: zero column, row, column of the plane part.
static void plane_select(nand_dev* dev, uint32_t leb, uint32_t bank, uint32_t page, uint32_t plane, uint32_t col)
{
    pellix_bank_column(dev, bank, 0);
    pellix_bank_address(dev, leb, bank, page, plane, false, mask_p(dev), plane ? extra_q(dev) : 0);
    pellix_bank_column(dev, bank, col);
}

// The log layer gets the mark, 0 at the limit and 1 at 11/10 of it. Without its hook the block is
// flagged for a scan instead and the mark is not used.
static void read_disturb(nand_dev* dev, uint32_t leb, int mark)
{
    if (dev->log_ops && dev->log_ops->request_groom) {
        dev->log_ops->request_groom(dev, leb, mark);
    } else if (pellix_eb_info* ebi = pellix_eb_info_get(dev, leb)) {
        // The block is flagged before the channel, so whoever sees the channel flag can find the
        // block that caused it.
        std::atomic_ref<uint32_t>(ebi->flags).fetch_or(PELLIX_EBI_NEEDS_SCAN);
        pellix_chan_flags_set(dev, PELLIX_CF_SCAN_FLAGGED);
    }
}

// Loads the bank's read settings for (LEB, bank) unless it holds them already.
static void bank_read_settings(nand_dev* dev, pellix_request* req, uint32_t leb, uint32_t page, uint32_t b,
                               uint32_t sub)
{
    uint32_t pads = dev->total_pads;
    uint32_t bytes = PELLIX_EQ_ROWS * pads;
    uint8_t want[uint32_t(PELLIX_EQ_ROWS) * PELLIX_MAX_PADS];
    // Settings carried by the request for this bank win over the table. With neither source the
    // function returns and the bank keeps what it has.
    if ((req->flags & PELLIX_RF_EQ_SETTINGS) && (req->eq_settings_banks & (1u << b))) {
        memcpy(want, &req->eq_settings[b * bytes], bytes);
    } else if (dev->eq_current && leb < dev->num_erase_blocks) {
        // The settings are copied out under the lock so that no half-updated set is used, and the
        // lock is released before any push.
        kvkl_spin_lock(&dev->eq_lock);
        memcpy(want, &dev->eq_current[(size_t(leb) * dev->banks + b) * bytes], bytes);
        kvkl_spin_unlock(&dev->eq_lock);
    } else {
        return;
    }
    // Masking comes before the comparison because eq_held stores masked values; unmasked bytes
    // could differ each time and reload the settings on every read.
    for (uint32_t i = 0; i < bytes; i++) want[i] &= dev->eq_mask;
    if (dev->eq_held_valid[b] && !memcmp(dev->eq_held[b], want, bytes)) return;
    for (uint32_t r = 0; r < PELLIX_EQ_ROWS; r++) {
        // Four pads are packed into a word, the lowest pad in the low byte. With 18 pads there are
        // five words and the last holds two pads.
        for (uint32_t k = 0; k * 4 < pads; k++) {
            uint32_t w = 0;
            for (uint32_t j = 0; j < 4 && 4 * k + j < pads; j++) w |= uint32_t(want[r * pads + 4 * k + j]) << (8 * j);
            pellix_hwcmd_push(dev, PELLIX_REG_EQ_DATA + 4 * k, w);
        }
        // The bank number follows the row's data words, so there is one such write per row, which
        // is what the charge below counts.
        pellix_hwcmd_push(dev, PELLIX_REG_EQ_BANK, b);
    }
    pellix_request_resource_add(req, PELLIX_RES_BANK_EQ + b, PELLIX_EQ_ROWS);
    memcpy(dev->eq_held[b], want, bytes);
    dev->eq_held_valid[b] = 1;
    // In this mode the apply command carries a row address, and with bit 30 a column before it.
    // These bytes land in pending_params and are charged to the apply command, not to the read
    // that follows.
    if (dev->eq_mode & (1u << 29)) {
        if (dev->eq_mode & (1u << 30)) pellix_bank_column(dev, b, 0);
        pellix_bank_address(dev, leb, b, page, 0, false, PELLIX_MASK_ALL, 0);
    } else if (dev->phys_banks && dev->banks > dev->phys_banks) {
        // The bank that shares this bank's settings storage no longer holds its own.
        uint32_t other = (b + dev->phys_banks) % dev->banks;
        // With 4 banks over 2 physical ones, banks 1 and 3 are partners. The partner's copy stays
        // valid if it is identical, which saves a reload.
        if (memcmp(dev->eq_held[other], want, bytes)) dev->eq_held_valid[other] = 0;
    }
    pellix_bank_command_accounted(dev, req, b, PELLIX_BCMD_EQ_APPLY, false, sub);
}

static bool ecc_override(const nand_dev* dev, const pellix_request* req)
{
    // A missing request means no override, and raw mode rules one out for any request.
    return req && (req->flags & PELLIX_RF_ECC_OVERRIDE) && !dev->raw_mode;
}

void pellix_ecc_override_begin(nand_dev* dev, const pellix_request* req)
{
    if (ecc_override(dev, req))
        pellix_hwcmd_push(dev, PELLIX_REG_ECC_LAYOUT, (dev->ecc_layout_ctl & ~3u) | (req->ecc_mode & 3u));
}

// Restores the channel's own layout value. It must get the same request as the begin call, with
// its flags and raw_mode unchanged, or the override would stay in force for later reads.
void pellix_ecc_override_end(nand_dev* dev, const pellix_request* req)
{
    if (ecc_override(dev, req)) pellix_hwcmd_push(dev, PELLIX_REG_ECC_LAYOUT, dev->ecc_layout_ctl);
}

void pellix_bank_read(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos, uint32_t n)
{
    uint32_t leb = pos->leb, page = pos->page;
    // Consecutive pages are spread over the banks: with 4 banks, page 13 is on bank 1.
    uint32_t b = page % dev->banks;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    // A LEB without a map record is read with all pads enabled.
    uint32_t m0 = rec ? rec->pad_mask[b][0] : PELLIX_MASK_ALL;
    uint32_t m1 = rec ? rec->pad_mask[b][1] : PELLIX_MASK_ALL;
    uint32_t sub = pellix_bank_substituted_pad(req, b);
    uint32_t cu = dev->column_unit ? dev->column_unit : 1;

    // Bank and ECC chunk numbering.
    req->bank_mask |= 1u << b;
    // Counts raw ECC chunks modulo 2^24. The request remembers the value after its own chunks, so
    // reads must be pushed in the order their numbers are taken.
    if (dev->ecc_chunk_size_raw) dev->chunk_serial = (dev->chunk_serial + n / dev->ecc_chunk_size_raw) & 0xffffff;
    req->chunk_end = dev->chunk_serial;

    // Page layout (to the read layout register) and per-plane transfers.
    pellix_chan_board().lebmap_emit_page_layout(dev, leb, pos->offset, n, page, 1);
    uint32_t len[2], col[2];
    pellix_plane_xfer_range(dev, pos, n, len, col, false);

    // Whether the bank still holds this page, so a column read does.
    bool same = dev->cache_pages && !dev->bank_busy[b] && dev->bank_last_leb[b] == leb &&
                dev->bank_last_page[b] == page &&
                !(req->flags & (PELLIX_RF_RR_PAD_VALID | PELLIX_RF_RBER_STATS | PELLIX_RF_EQ_SETTINGS));
    // A request with PELLIX_RF_MARK_FLUSH uses the same-page commands even when the bank is not
    // recorded as holding the page, and it still counts as a read for read disturb below.
    bool new_page = !same && !(req->flags & PELLIX_RF_MARK_FLUSH);

    // Equalization settings for this page, when the bank holds others.
    if (dev->eq_capable && (dev->eq_current || (req->flags & PELLIX_RF_EQ_SETTINGS)))
        bank_read_settings(dev, req, leb, page, b, sub);

    // The page command.
    if (dev->read_cmd_mode != 0) {
        // A new page is opened on both planes even if one length is 0. The three sequences differ
        // in order, but each queues 20 parameter bytes (four columns and four rows), charged to
        // the single command at the end.
        if (new_page) {
            pellix_hwcmd_push(dev, PELLIX_REG_READ_LEN0, len[0] / cu);
            pellix_hwcmd_push(dev, PELLIX_REG_READ_LEN1, len[1] / cu);
            if (dev->read_cmd_mode == 1) {
                for (int twice = 0; twice < 2; twice++) {
                    pellix_bank_column(dev, b, col[0]);
                    pellix_bank_address(dev, leb, b, page, 0, false, PELLIX_MASK_ALL, 0);
                    pellix_bank_column(dev, b, col[1]);
                    pellix_bank_address(dev, leb, b, page, 1, false, PELLIX_MASK_ALL, 0);
                }
            } else if (dev->read_cmd_mode == 3) {
                pellix_bank_address(dev, leb, b, page, 0, false, PELLIX_MASK_ALL, 0);
                pellix_bank_address(dev, leb, b, page, 1, false, PELLIX_MASK_ALL, 0);
                pellix_bank_column(dev, b, col[0]);
                pellix_bank_address(dev, leb, b, page, 0, false, PELLIX_MASK_ALL, 0);
                pellix_bank_column(dev, b, col[0]);
                pellix_bank_column(dev, b, col[1]);
                pellix_bank_address(dev, leb, b, page, 1, false, PELLIX_MASK_ALL, 0);
                pellix_bank_column(dev, b, col[1]);
            } else {
                pellix_bank_address(dev, leb, b, page, 0, false, mask_p(dev), 0);
                pellix_bank_address(dev, leb, b, page, 1, false, PELLIX_MASK_ALL, extra_q(dev));
                plane_select(dev, leb, b, page, 0, col[0]);
                plane_select(dev, leb, b, page, 1, col[1]);
            }
            pellix_hwcmd_push(dev, PELLIX_REG_PADMASK0, m0);
            pellix_hwcmd_push(dev, PELLIX_REG_PADMASK1, m1);
            pellix_bank_command_accounted(dev, req, b, PELLIX_BCMD_READ_NEW, false, sub);
        } else {
            // The page is already in the bank, so each plane with data gets its own command and a
            // plane without data gets none. The length goes to the first length register for
            // either plane.
            for (uint32_t q = 0; q < 2; q++) {
                if (!len[q]) continue;
                pellix_hwcmd_push(dev, PELLIX_REG_READ_LEN0, len[q] / cu);
                if (dev->read_cmd_mode == 3) {
                    pellix_bank_column(dev, b, col[q]);
                    pellix_bank_address(dev, leb, b, page, q, false, PELLIX_MASK_ALL, 0);
                    pellix_bank_column(dev, b, col[q]);
                } else {
                    plane_select(dev, leb, b, page, q, col[q]);
                }
                pellix_hwcmd_push(dev, PELLIX_REG_PADMASK0, m0);
                pellix_hwcmd_push(dev, PELLIX_REG_PADMASK1, m1);
                pellix_bank_command_accounted(dev, req, b, PELLIX_BCMD_READ_SAME, false, sub);
            }
        }
    } else {
        pellix_hwcmd_push(dev, PELLIX_REG_READ_LEN0, len[0] / cu);
        pellix_bank_column(dev, b, col[0]);
        // The row can be left out only for a column read on a part that does not need it repeated.
        if (new_page || !dev->same_page_no_row) pellix_bank_address(dev, leb, b, page, 0, false, PELLIX_MASK_ALL, 0);
        // Single-plane commands take their mask in the second mask register, as the single-plane
        // erase and the completion marker do.
        pellix_hwcmd_push(dev, PELLIX_REG_PADMASK1, m0);
        pellix_bank_command_accounted(dev, req, b, new_page ? PELLIX_BCMD_READ_MODE0 : PELLIX_BCMD_READ_COLUMN, false,
                                      sub);
    }

    // Read disturb: tell the owner at the limit and again at 11/10 of it.
    if (!same) {
        if (pellix_eb_info* ebi = pellix_eb_info_get(dev, leb)) {
            // Reads are counted per bank, and fetch_add gives each caller a different value, so
            // the equality tests below fire once each. A limit of 1000 reports at 1000 and 1100; a
            // limit of 0 turns the reports off.
            uint32_t reads = std::atomic_ref<uint32_t>(ebi->reads_since_erase[b]).fetch_add(1) + 1;
            uint32_t limit = dev->read_disturb_limit;
            if (limit && reads == limit)
                read_disturb(dev, leb, 0);
            else if (limit && reads == uint32_t(uint64_t(limit) * 11 / 10))
                read_disturb(dev, leb, 1);
        }
    }

    // The bank holds this page now.
    dev->bank_busy[b] = 0;
    // Recorded when the read is pushed, so the next read in the ring can already use the column
    // path. An erase or a bank reset sets bank_busy again and ends this.
    dev->bank_last_leb[b] = uint16_t(leb);
    dev->bank_last_page[b] = uint16_t(page);
    dev->sched_bank = b;
}

void pellix_bank_program(nand_dev* dev, pellix_flush_record* fr, const pellix_page_pos* pos)
{
    uint32_t leb = pos->leb, page = pos->page;
    uint32_t b = page % dev->banks;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    uint32_t m0 = rec ? rec->pad_mask[b][0] : PELLIX_MASK_ALL;
    uint32_t m1 = rec ? rec->pad_mask[b][1] : PELLIX_MASK_ALL;
    uint32_t cu = dev->column_unit ? dev->column_unit : 1;
    uint32_t len[2];
    pellix_plane_xfer_setup(dev, leb, page, len);
    uint32_t code;
    if (dev->prog_mode != 0) {
        pellix_hwcmd_push(dev, PELLIX_REG_PROG_LEN0, len[0] / cu);
        pellix_hwcmd_push(dev, PELLIX_REG_PROG_LEN1, len[1] / cu);
        if (dev->prog_mode == 2) {
            // Rows go through the program's own row registers. The mask clears the plane bit for
            // plane 0, and extra sets it for plane 1.
            pellix_bank_address(dev, leb, b, page, 0, true, mask_p(dev), 0);
            pellix_bank_address(dev, leb, b, page, 1, true, PELLIX_MASK_ALL, extra_q(dev));
        } else {
            pellix_bank_address(dev, leb, b, page, 0, true, PELLIX_MASK_ALL, 0);
            pellix_bank_address(dev, leb, b, page, 1, true, PELLIX_MASK_ALL, 0);
        }
        // Plane 0's mask goes to register B and plane 1's to A. The single-plane program below
        // puts its only mask in A, so the pairing must not be swapped.
        pellix_hwcmd_push(dev, PELLIX_REG_PROG_MASK_B, m0);
        pellix_hwcmd_push(dev, PELLIX_REG_PROG_MASK_A, m1);
        code = PELLIX_PROG_TWO_PLANE;
    } else {
        pellix_hwcmd_push(dev, PELLIX_REG_PROG_LEN0, len[0] / cu);
        pellix_bank_address(dev, leb, b, page, 0, true, PELLIX_MASK_ALL, 0);
        pellix_hwcmd_push(dev, PELLIX_REG_PROG_MASK_A, m0);
        // The durable mark chooses the command only here; a two-plane program uses the same code
        // with or without it.
        code = fr->durable_mark ? PELLIX_PROG_DURABLE : PELLIX_PROG_SINGLE;
    }
    pellix_flush_resource_add(dev, fr, PELLIX_RES_BANK_CMD + b, 1);
    pellix_flush_resource_add(dev, fr, PELLIX_RES_BANK_PARAM + b, dev->pending_params);
    dev->pending_params = 0;
    // Programs have a command register of their own and do not go through pellix_bank_command, so
    // the bank tag and the forced count are not touched here. The charges above therefore go to
    // the flush record directly.
    pellix_hwcmd_push(dev, PELLIX_REG_PROG_CMD, pellix_prog_word(b, code));
}

void pellix_bank_erase(nand_dev* dev, pellix_request* req, uint32_t leb)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    // Without a map record, or when the request has PELLIX_RF_LEBMAP_READ, the erase covers all
    // pads instead of the recorded ones.
    bool all_pads = (req->flags & PELLIX_RF_LEBMAP_READ) || !rec;
    for (uint32_t b = 0; b < dev->banks; b++) {
        uint32_t m0 = all_pads ? PELLIX_MASK_ALL : rec->pad_mask[b][0];
        uint32_t m1 = all_pads ? PELLIX_MASK_ALL : rec->pad_mask[b][1];
        // The erase makes the page held by the bank stale, so the next read must load it again
        // even if it names the same LEB and page.
        dev->bank_busy[b] = 1;
        if (dev->planes == 2) {
            if (dev->two_plane_mode == 2) {
                // The bank number is passed as the page, because page b of a LEB is the first one
                // on bank b.
                pellix_bank_address(dev, leb, b, b, 0, false, mask_p(dev), 0);
                pellix_bank_address(dev, leb, b, b, 1, false, PELLIX_MASK_ALL, extra_q(dev));
            } else {
                pellix_bank_address(dev, leb, b, b, 0, false, PELLIX_MASK_ALL, 0);
                pellix_bank_address(dev, leb, b, b, 1, false, PELLIX_MASK_ALL, 0);
            }
            pellix_hwcmd_push(dev, PELLIX_REG_PADMASK0, m0);
            pellix_hwcmd_push(dev, PELLIX_REG_PADMASK1, m1);
            pellix_bank_command_accounted(dev, req, b, PELLIX_BCMD_ERASE_2P, true, PELLIX_PAD_NONE);
        } else {
            pellix_bank_address(dev, leb, b, b, 0, false, PELLIX_MASK_ALL, 0);
            pellix_hwcmd_push(dev, PELLIX_REG_PADMASK1, m0);
            pellix_bank_command_accounted(dev, req, b, PELLIX_BCMD_ERASE, true, PELLIX_PAD_NONE);
        }
    }
}

// Sends a forced command without parameters, so the request's last tag on this bank gets a
// completion record. No parameters may be pending when it is called, or they would be charged to
// it.
void pellix_bank_completion_marker(nand_dev* dev, pellix_request* req, uint32_t bank)
{
    pellix_hwcmd_push(dev, PELLIX_REG_PADMASK1, PELLIX_MASK_ALL);
    pellix_bank_command_accounted(dev, req, bank, PELLIX_BCMD_MARKER, true, PELLIX_PAD_NONE);
}

// ---------------------------------------------------------------------------
// Last-word-line map-out

void pellix_lwl_map_out(nand_dev* dev, uint32_t page)
{
    if (!dev->lwl_map) return;
    uint32_t n = dev->block_num_pages - dev->lwl_mapped_out_pages;
    // The page is given per bank, so its entries in the map start at banks * page and one removal
    // takes out one entry for each bank.
    uint32_t target = dev->banks * page;
    for (uint32_t i = 0; i < n; i++) {
        if (dev->lwl_map[i] != target) continue;
        uint32_t shift = dev->banks;
        // Closes the gap by moving later entries down. With 2 banks and 8 pages, removing page 1
        // turns 0-7 into 0, 1, 4, 5, 6, 7, of which six are usable; the last two entries keep old
        // values.
        for (uint32_t j = i; j + shift < dev->block_num_pages; j++) dev->lwl_map[j] = dev->lwl_map[j + shift];
        dev->lwl_mapped_out_pages = uint16_t(dev->lwl_mapped_out_pages + dev->banks);
        return;
    }
    kvkl_print("%s: Page %d already mapped out for last word line\n", KVKL_LOG_ERROR, pellix_dev_name(dev), int(page));
}

int pellix_lwl_map_init(nand_dev* dev, const uint16_t* pages, uint32_t count, bool slc_emulation)
{
    // With nothing to map out no map is allocated, and row addresses then use page numbers
    // unchanged.
    if (!count) return 0;
    if (slc_emulation) {
        kvkl_print("%s: SLC emulation mode and incompatible mid option\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return -EINVAL;
    }
    auto* map = static_cast<uint16_t*>(kvkl_zalloc(sizeof(uint16_t) * dev->block_num_pages, KVKL_TAG_KOBJ));
    if (!map) return -ENOMEM;
    for (uint32_t i = 0; i < dev->block_num_pages; i++) map[i] = uint16_t(i);
    // The map is installed before the loop because pellix_lwl_map_out works on dev->lwl_map and
    // returns at once without it.
    dev->lwl_map = map;
    dev->lwl_mapped_out_pages = 0;
    for (uint32_t i = 0; i < count; i++) pellix_lwl_map_out(dev, pages[i]);
    uint32_t usable = dev->block_num_pages - dev->lwl_mapped_out_pages;
    // Counts the pages after the last mapped one. With 2 banks and 8 pages, removing page 3 leaves
    // 0-5 and gives 2 pad pages, while removing page 1 keeps page 7 mapped and gives none. Mapped
    // values only rise, so usable plus pad pages never exceeds the block.
    dev->lwl_pad_pages = usable ? dev->block_num_pages - map[usable - 1] - 1 : 0;
    // The entries after the usable ones name the pages padded when a flagged
    // block is closed (the physical pages after the last mapped one), so a
    // row address of logical page usable + i is that pad page.
    for (uint32_t i = 0; i < dev->lwl_pad_pages; i++) map[usable + i] = uint16_t(map[usable - 1] + 1 + i);
    return 0;
}

void pellix_lwl_map_free(nand_dev* dev)
{
    if (dev->lwl_map) {
        kvkl_free(dev->lwl_map);
        // Clearing the pointer sends row addresses back to unmapped pages and makes a second call
        // do nothing.
        dev->lwl_map = nullptr;
    }
}

// ---------------------------------------------------------------------------
// ECC set-up

void pellix_ecc_configure(nand_dev* dev)
{
    // If the engine corrects 8 bits, strength 8 turns it on with the control word ending in a, and
    // strength 12 keeps it on but ends the word in 8. Strength 4 turns it off, as does ECC being
    // disabled. Forced software ECC at 8 or more also turns it off, with the word ending in 8.
    if (!dev->ecc_enable) {
        pellix_reg_write(dev, PELLIX_REG_ECC_HW_ENABLE, 0);
        pellix_reg_write(dev, PELLIX_REG_ECC_CONTROL, 0xe000000au);
    } else if (dev->ecc_strength >= dev->ecc_hw_correction) {
        pellix_reg_write(dev, PELLIX_REG_ECC_HW_ENABLE, dev->force_soft_ecc ? 0 : 1);
        bool soft = dev->force_soft_ecc || dev->ecc_strength > dev->ecc_hw_correction;
        pellix_reg_write(dev, PELLIX_REG_ECC_CONTROL, soft ? 0xe0000008u : 0xe000000au);
    } else {
        pellix_reg_write(dev, PELLIX_REG_ECC_HW_ENABLE, 0);
        pellix_reg_write(dev, PELLIX_REG_ECC_CONTROL, 0xe000000au);
    }
    // The two values differ only in bit 1, which is clear when command time-outs are in use.
    pellix_reg_write(dev, PELLIX_REG_CMD_TIMEOUTS, dev->use_cmd_timeouts ? 0xfffffff8u : 0xfffffffau);
}
