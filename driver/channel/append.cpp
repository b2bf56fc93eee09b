// The append path: append, set/advance/close append point, erase-block
// transitions and the closing index (footer and index chunks).
#include "driver/channel/append.h"

#include <atomic>
#include <cstring>

#include "driver/channel/chan_layers.h"  // buffer table ids
#include "driver/channel/dma_desc.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/packet_layout.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

constexpr uint32_t NONE = PELLIX_LEB_NONE;

// ---- byte layouts -------------------------------------------------------------------

void le_put(uint8_t* p, uint32_t width, uint64_t v)
{
    for (uint32_t i = 0; i < width; i++) p[i] = uint8_t(v >> (8 * i));
}

uint64_t le_get(const uint8_t* p, uint32_t width)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; i++) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

void header_put(uint8_t* p, uint8_t opcode, uint64_t lba)
{
    p[0] = opcode;
    p[1] = uint8_t(lba >> 48);
    le_put(p + 2, 2, lba >> 32);
    le_put(p + 4, 4, lba);
}

// ---- channel state --------------------------------------------------------------------

pellix_ioc_table* table(nand_dev* dev, int id) { return pellix_ioc_table_get(dev, id); }

int32_t filling(nand_dev* dev, int id)
{
    pellix_ioc_table* t = table(dev, id);
    return t ? t->filling : -1;
}

void set_filling(nand_dev* dev, int id, int32_t slot)
{
    if (pellix_ioc_table* t = table(dev, id)) t->filling = slot;
}

uint8_t* slot_buffer(nand_dev* dev, int id, int32_t slot)
{
    pellix_ioc_table* t = table(dev, id);
    return t && slot >= 0 && uint32_t(slot) < t->slots ? static_cast<uint8_t*>(t->buffer[slot]) : nullptr;
}

uint32_t ap_leb(const nand_dev* dev) { return pellix_addr_leb(pellix_append_point(dev)); }
uint32_t ap_off(const nand_dev* dev) { return pellix_addr_offset(pellix_append_point(dev)); }

uint32_t pad_to(uint64_t x, uint32_t m) { return m ? uint32_t((m - x % m) % m) : 0; }

uint32_t div_up(uint64_t a, uint32_t b) { return b ? uint32_t((a + b - 1) / b) : 0; }

bool packets_format(const nand_dev* dev, const pellix_request* req)
{
    return req->data_format == PELLIX_FMT_PACKETS && !dev->bypass_ecc;
}

// Moves the append point on by `bytes` written at it; the flush layer opens
// and requests the flush records of the pages they fill. When it cannot (no
// record, bytes past the block's end), the bytes already handed to the
// packetizer would never be programmed and the append point no longer says
// where the next ones land: the request fails and so does the channel.
void advance(nand_dev* dev, pellix_request* req, uint32_t bytes)
{
    if (!bytes) return;
    if (!dev->flush_ops || !dev->flush_ops->advance) {
        pellix_append_point_set(dev, pellix_append_point(dev) + bytes);
        return;
    }
    const uint64_t at = pellix_append_point(dev);
    int rc = dev->flush_ops->advance(dev, &dev->append_point, req, bytes);
    if (!rc) return;
    kvkl_print("%s: append point %d+%d cannot advance by %u (%d) -- failing channel\n", KVKL_LOG_ERROR,
               pellix_dev_name(dev), int(pellix_addr_leb(at)), int(pellix_addr_offset(at)), bytes, rc);
    if (req) {
        req->flags |= PELLIX_RF_FAILED;
        if (!req->status) req->status = rc;
    }
    pellix_fail_channel(dev);
}

// Completion interrupt of a request's final piece: atomic writes always,
// after a run of quiet commands, and on the last request of its batch.
bool final_interrupt(const nand_dev* dev, const pellix_request* req)
{
    const pellix_request* head = req->group ? req->group : req;
    return (req->flags & PELLIX_RF_ATOMIC) || dev->pkt_quiet_cmds >= PELLIX_PKT_QUIET_LIMIT || head->unissued == 0;
}

// Accounts the commands of one piece that takes bytes from host memory: the
// request completes once they have (its packetizer end).
void note_piece(nand_dev* dev, pellix_request* req, uint32_t cmds, bool interrupt)
{
    pellix_request_resource_add(req, PELLIX_RES_PKT_CMD, cmds);
    dev->pkt_quiet_cmds = interrupt ? 0 : dev->pkt_quiet_cmds + 1;
    req->pkt_end = dev->pkt_serial;
}

void packetize(nand_dev* dev, pellix_request* req, uint8_t op, uint64_t lba, uint32_t n, uint32_t pkt, bool intr)
{
    if (!n) return;
    uint32_t cmds = pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_PACKETIZE, n * pkt, pkt, op, lba, intr);
    pellix_request_resource_add(req, PELLIX_RES_PKT_CMD, cmds);
}

// n packets from lba, two commands where the low 32 bits wrap past zero.
void packetize_wrapped(nand_dev* dev, pellix_request* req, uint8_t op, uint64_t lba, uint32_t n, uint32_t pkt,
                       bool intr)
{
    uint64_t end = (lba & 0xffffffffull) + n;
    if (end > 0x100000000ull) {
        uint32_t w = uint32_t(end - 0x100000000ull);
        packetize(dev, req, op, lba, n - w, pkt, false);
        packetize(dev, req, op, lba + (n - w), w, pkt, intr);
    } else {
        packetize(dev, req, op, lba, n, pkt, intr);
    }
}

pellix_eb_info* ebi_of(nand_dev* dev, uint32_t leb) { return leb == NONE ? nullptr : pellix_eb_info_get(dev, leb); }

// Closer offset of an LEB: the first byte after its last whole packet, as
// the log computes it (cached in the EB info next to the payload size).
uint32_t closer_of(nand_dev* dev, uint32_t leb)
{
    pellix_eb_info* ebi = ebi_of(dev, leb);
    if (ebi) {
        const uint32_t cached = std::atomic_ref<uint32_t>(ebi->payload_bytes2).load(std::memory_order_relaxed);
        if (cached) return cached;
    }
    uint32_t n = pellix_packets_in_eb(pellix_leb_payload_bytes(dev, leb), dev->eb_header_bytes, dev->eb_footer_bytes,
                                      dev->packet_bytes);
    uint32_t off = dev->eb_header_bytes + n * dev->packet_bytes;
    if (ebi) std::atomic_ref<uint32_t>(ebi->payload_bytes2).store(off, std::memory_order_relaxed);
    return off;
}

// Bank page of the append point and the payload bytes left in it.
uint32_t page_left(nand_dev* dev, uint64_t addr, pellix_page_pos* pos)
{
    pellix_addr_to_page(dev, addr, pos);
    uint32_t bytes = pellix_page_payload_bytes(dev, pos->leb, pos->page);
    return bytes > pos->offset ? bytes - pos->offset : 0;
}

// Zero-fills the rest of the append point's bank page (its flush record is
// then full and requested).
void fill_rest_of_page(nand_dev* dev, pellix_request* req)
{
    uint32_t leb = ap_leb(dev);
    if (leb == NONE || ap_off(dev) >= pellix_leb_payload_bytes(dev, leb)) return;
    pellix_page_pos pos;
    uint32_t left = page_left(dev, pellix_append_point(dev), &pos);
    if (pos.offset) pellix_fill_zero(dev, req, left);
}

// A closed block's read settings start again from the defaults: its rows in
// the channel's settings table are cleared (a bank that still holds them
// reloads on its next read, which compares). The equalization layer, when it
// installed its own reset, does the work.
void eq_clear_leb(nand_dev* dev, uint32_t leb)
{
    if (!dev->eq_capable) return;
    if (dev->eq_reset_leb) {
        dev->eq_reset_leb(dev, leb);
        return;
    }
    if (!dev->eq_current || leb >= dev->num_erase_blocks) return;
    const size_t bytes = size_t(PELLIX_EQ_ROWS) * dev->total_pads;
    kvkl_spin_lock(&dev->eq_lock);
    memset(&dev->eq_current[size_t(leb) * dev->banks * bytes], 0, dev->banks * bytes);
    kvkl_spin_unlock(&dev->eq_lock);
}

// ---- index chunk ---------------------------------------------------------------------

uint8_t* chunk_buffer(nand_dev* dev) { return slot_buffer(dev, PELLIX_IOC_INDEX, filling(dev, PELLIX_IOC_INDEX)); }

void index_entry(nand_dev* dev, uint64_t e)
{
    pellix_index_state* x = &dev->append_index;
    uint8_t* b = chunk_buffer(dev);
    if (!b || x->entries >= x->capacity) return;
    le_put(b + PELLIX_INDEX_HEAD_BYTES + 8 * x->entries, 8, e);
    x->entries++;
}

bool chunk_open(nand_dev* dev) { return filling(dev, PELLIX_IOC_INDEX) >= 0; }

void release_chunk(nand_dev* dev)
{
    int32_t slot = filling(dev, PELLIX_IOC_INDEX);
    if (slot >= 0) pellix_ioc_slot_release(dev, PELLIX_IOC_INDEX, slot);
    set_filling(dev, PELLIX_IOC_INDEX, -1);
}

// Room the open chunk needs if written now (0 for an empty or no chunk).
uint32_t chunk_bytes_now(nand_dev* dev)
{
    const pellix_index_state* x = &dev->append_index;
    if (!chunk_open(dev) || !x->entries || !dev->packet_data_bytes) return 0;
    return ((8 * x->entries + 39) / dev->packet_data_bytes + 1) * dev->packet_bytes;
}

bool chunk_full(const nand_dev* dev)
{
    const pellix_index_state* x = &dev->append_index;
    return x->capacity > 3 && x->entries >= x->capacity - 3;
}

// Entries an append may add to the chunk.
uint32_t index_entries_wanted(nand_dev* dev, const pellix_request* req)
{
    if (req->flags & PELLIX_RF_GROOMER) return 2 * pellix_append_desc_runs(req) + 1;
    if (packets_format(dev, req) || (req->flags & PELLIX_RF_INDEXED_PACKET)) return 3;
    return 0;
}

// The room an append keeps in its EB for the open chunk's index, the entries
// it adds included: the data must leave it free (0 with no chunk open).
uint32_t index_reserve(nand_dev* dev, const pellix_request* req)
{
    if (!chunk_open(dev) || !dev->packet_data_bytes) return 0;
    const pellix_index_state* x = &dev->append_index;
    uint64_t e = index_entries_wanted(dev, req);
    uint64_t u = x->entries + e;
    if (!u) return 0;
    uint64_t cap3 = x->capacity > 3 ? x->capacity - 3 : 1;
    uint64_t b = e ? 8 * u + 64 * ((u + cap3 - 1) / cap3) : 8 * u + 40;
    return div_up(b, dev->packet_data_bytes) * dev->packet_bytes;
}

// ---- groomer descriptors ---------------------------------------------------------

uint32_t desc_u32(const pellix_request* req, uint32_t i, uint32_t off)
{
    return uint32_t(le_get(req->desc_ring + size_t(i) * PELLIX_DESC_BYTES + off, 4));
}

bool desc_ring_ok(const pellix_request* req)
{
    return req->desc_ring && req->desc_ring_size && req->desc_first < req->desc_ring_size &&
           req->desc_end < req->desc_ring_size;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layouts

void pellix_index_chunk_encode(const pellix_index_chunk_head* h, void* dst)
{
    auto* b = static_cast<uint8_t*>(dst);
#define X(f, off, w) le_put(b + (off), (w), h->f);
    PELLIX_INDEX_CHUNK_FIELDS(X)
#undef X
}

void pellix_index_chunk_decode(const void* src, pellix_index_chunk_head* h)
{
    const auto* b = static_cast<const uint8_t*>(src);
#define X(f, off, w) h->f = decltype(h->f)(le_get(b + (off), (w)));
    PELLIX_INDEX_CHUNK_FIELDS(X)
#undef X
}

void pellix_footer_encode(const pellix_footer_state* f, void* dst)
{
    auto* b = static_cast<uint8_t*>(dst);
    header_put(b, PELLIX_OP_FOOTER, PELLIX_FOOTER_LBA_BASE + f->leb);
#define X(name, off, w) le_put(b + (off), (w), f->name);
    PELLIX_FOOTER_FIELDS(X)
#undef X
    for (uint32_t i = 0; i < PELLIX_FOOTER_TABLE_SLOTS; i++)
        le_put(b + PELLIX_FOOTER_TABLE_OFFSET + 8 * i, 8, f->table[i]);
}

void pellix_footer_decode(const void* src, pellix_footer_state* f)
{
    const auto* b = static_cast<const uint8_t*>(src);
    f->leb = uint32_t((le_get(b + 4, 4) | (le_get(b + 2, 2) << 32) | (uint64_t(b[1]) << 48)) - PELLIX_FOOTER_LBA_BASE);
#define X(name, off, w) f->name = decltype(f->name)(le_get(b + (off), (w)));
    PELLIX_FOOTER_FIELDS(X)
#undef X
    for (uint32_t i = 0; i < PELLIX_FOOTER_TABLE_SLOTS; i++)
        f->table[i] = le_get(b + PELLIX_FOOTER_TABLE_OFFSET + 8 * i, 8);
}

// ---------------------------------------------------------------------------
// Pieces

void pellix_fill_zero(nand_dev* dev, pellix_request* req, uint32_t n)
{
    if (!n) return;
    uint32_t cmds = pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_FILL, n, 0, 0, 0, false);
    pellix_request_resource_add(req, PELLIX_RES_PKT_CMD, cmds);
    advance(dev, req, n);
}

void pellix_packetize_range(nand_dev* dev, pellix_request* req, uint64_t lba, uint32_t k, bool interrupt, bool final)
{
    const uint32_t pkt = req->log_layout.packet_bytes;
    const bool atomic = req->flags & PELLIX_RF_ATOMIC;
    const uint8_t op = uint8_t(req->opcode | (atomic ? PELLIX_OP_ATOMIC_MORE : 0));
    // The last packet of an atomic write goes by a command of its own, with
    // the opcode that ends the write.
    const bool hold = atomic && (req->flags & PELLIX_RF_LAST_PACKET_SEP) && final && k;
    const uint32_t now = hold ? k - 1 : k;
    packetize_wrapped(dev, req, op, lba, now, pkt, hold ? false : interrupt);
    if (hold) packetize(dev, req, req->opcode, lba + now, 1, pkt, interrupt);
}

uint32_t pellix_append_data(nand_dev* dev, pellix_request* req, pellix_dma_cursor* cur, uint64_t lba, uint32_t f,
                            bool final)
{
    const uint32_t fmt = req->data_format;
    const uint32_t pkt = req->log_layout.packet_bytes;
    const uint32_t pdb = req->log_layout.packet_data_bytes;
    const bool packets = packets_format(dev, req);
    uint32_t k = 0, d = f;
    if (packets) {
        k = pkt ? f / pkt : 0;
        d = k * pdb;
        f = k * pkt;
    } else if (fmt == PELLIX_FMT_RAW_PACKETS) {
        k = pkt ? f / pkt : 0;
        f = d = k * pkt;
    }
    if (!f) return 0;
    const bool intr = final && final_interrupt(dev, req);
    if (packets) {
        pellix_packetize_range(dev, req, lba, k, intr, final);
    } else {
        uint32_t kind = fmt == PELLIX_FMT_ZEROS ? PELLIX_PKT_KIND_FILL : PELLIX_PKT_KIND_RAW;
        uint32_t item = fmt == PELLIX_FMT_RAW_PACKETS ? pkt : 0;
        uint32_t cmds = pellix_do_issue_packetizer_command(dev, kind, d, item, 0, 0, intr);
        pellix_request_resource_add(req, PELLIX_RES_PKT_CMD, cmds);
    }
    pellix_count_add(dev->bytes_appended, f);
    dev->pkt_quiet_cmds = intr ? 0 : dev->pkt_quiet_cmds + 1;
    req->pkt_end = dev->pkt_serial;
    uint64_t handed = cur ? cur->handed : 0;
    // The descriptors follow the command that consumes their data; the pages
    // the bytes fill are opened (and their flushes marked) after both.
    if (fmt != PELLIX_FMT_ZEROS && cur) pellix_dma_queue(cur, d);
    advance(dev, req, f);
    return cur ? uint32_t(cur->handed - handed) : 0;
}

// ---------------------------------------------------------------------------
// Closing index

bool pellix_is_indexed(const nand_dev* dev, uint8_t opcode, uint64_t lba, bool packets)
{
    if (dev->index_mode == 1) return true;
    if ((opcode >> 4) != 0xA) return false;
    auto in = [&](uint64_t base, uint64_t n) { return lba >= base && lba - base < n; };
    if (packets) return in(0xfffffffef70000ull, 0x1000000ull);
    return in(0xfffffffffc0000ull, 0x20000ull) || in(0xffffffffff79d0ull, 48) || in(0xfffffffaf5c000ull, 16384);
}

void pellix_index_open(nand_dev* dev)
{
    pellix_footer_state* f = &dev->append_footer;
    pellix_ioc_table* t = table(dev, PELLIX_IOC_INDEX);
    const uint32_t pdb = dev->packet_data_bytes;
    if (!dev->index_mode || filling(dev, PELLIX_IOC_FOOTER) < 0 || (f->flags & PELLIX_FOOTER_INCOMPLETE) ||
        chunk_open(dev) || !t || !pdb)
        return;
    const uint32_t units =
        t->buffer_size > PELLIX_INDEX_SLACK_BYTES ? (t->buffer_size - PELLIX_INDEX_SLACK_BYTES) / pdb : 0;
    if (!units || units * pdb < 48 + 8) {
        f->flags |= PELLIX_FOOTER_INCOMPLETE;
        return;
    }
    int32_t slot = pellix_ioc_take(t);
    if (slot < 0) {
        f->flags |= PELLIX_FOOTER_INCOMPLETE;
        return;
    }
    set_filling(dev, PELLIX_IOC_INDEX, slot);
    memset(t->buffer[slot], 0, t->buffer_size);
    pellix_index_state* x = &dev->append_index;
    *x = pellix_index_state{};
    x->units = units;
    x->capacity = (units * pdb - 48) / 8 + 1;
    x->open_offset = x->expected = ap_off(dev);
    x->sequence = f->chunks;
    x->chain = f->table[f->chunks % PELLIX_FOOTER_TABLE_SLOTS];
    f->chunk_packets = uint16_t(units);
}

void pellix_index_add(nand_dev* dev, uint32_t offset, uint8_t opcode, uint64_t lba, uint32_t n)
{
    pellix_index_state* x = &dev->append_index;
    if (!chunk_open(dev) || !n) return;
    lba &= 0x00ffffffffffffffull;
    // A marker carries its count in 16 bits: longer runs take several.
    while (n) {
        uint32_t m = n > 0xffff ? 0xffff : n;
        if (offset == x->expected && opcode == PELLIX_OP_DATA && m >= 2 && m <= PELLIX_INDEX_RUN_MAX) {
            index_entry(dev, (uint64_t(m - 1) << 56) | lba);
        } else {
            if (offset != x->expected || m >= 2)
                index_entry(dev, (uint64_t(PELLIX_INDEX_MARKER) << 56) | (uint64_t(m) << 32) | offset);
            index_entry(dev, (uint64_t(opcode) << 56) | lba);
        }
        x->expected = offset + m * dev->packet_bytes;
        offset = x->expected;
        lba += m;
        n -= m;
    }
}

uint32_t pellix_append_desc_runs(const pellix_request* req)
{
    if (!(req->flags & PELLIX_RF_GROOMER) || !desc_ring_ok(req)) return 0;
    uint32_t runs = 0;
    uint32_t i = req->desc_first;
    for (uint32_t guard = 0; guard < req->desc_ring_size && i != req->desc_end; guard++) {
        if (desc_u32(req, i, 20) == 0) runs++;
        uint32_t next = desc_u32(req, i, 16);
        if (next >= req->desc_ring_size) break;
        i = next;
    }
    return runs;
}

// Walks the descriptor runs of a groomer request and adds the packets
// [skip, skip + count) written from `start`.
static void collect_descriptors(nand_dev* dev, pellix_request* req, uint32_t skip, uint32_t count, uint32_t start)
{
    if (!desc_ring_ok(req)) return;
    const uint32_t size = req->desc_ring_size;
    const uint32_t pkt = req->log_layout.packet_bytes;
    uint32_t at = 0;  // packets of the request before this descriptor
    uint32_t i = req->desc_first;
    for (uint32_t guard = 0; guard < size && i != req->desc_end && at < skip + count; guard++) {
        uint32_t next = desc_u32(req, i, 24);
        if (next >= size) break;
        uint32_t n = (next + size - i) % size;
        if (!n) n = size;
        if (desc_u32(req, i, 28) == 0) {
            const uint8_t* d = req->desc_ring + size_t(i) * PELLIX_DESC_BYTES;
            uint64_t lba = le_get(d + 8, 8);
            uint8_t op = d[32];
            uint32_t from = at < skip ? skip - at : 0;
            uint32_t to = at + n > skip + count ? skip + count - at : n;
            if (from < to) {
                pellix_index_add(dev, start + (at + from - skip) * pkt, op, lba + from, to - from);
                if (chunk_full(dev)) {
                    pellix_index_write(dev, req);
                    pellix_index_open(dev);
                }
            }
            at += n;
        }
        i = next;
    }
    req->desc_cursor = i;
}

void pellix_index_collect(nand_dev* dev, pellix_request* req, uint32_t skip, uint32_t count, uint32_t start, bool final)
{
    if (!chunk_open(dev)) return;
    const bool atomic = req->flags & PELLIX_RF_ATOMIC;
    if (count) {
        // The groomer's copies say what they hold in their descriptors; its
        // other appends (a bitmap image written anew, a LEB record) carry
        // none and are indexed as anyone's, or the pre-scan, which reads
        // only the indexes, would never see them.
        if ((req->flags & PELLIX_RF_GROOMER) && desc_ring_ok(req)) {
            collect_descriptors(dev, req, skip, count, start);
        } else if (packets_format(dev, req)) {
            uint8_t op = uint8_t(req->opcode | (atomic ? PELLIX_OP_ATOMIC_MORE : 0));
            if (pellix_is_indexed(dev, req->opcode, req->packet_addr, true)) {
                // The last packet of an atomic write ended under flag 19 goes
                // with the opcode unchanged: the index says what flash holds,
                // or a rescan would take the write as never ended.
                const uint32_t pdb = req->log_layout.packet_data_bytes;
                const bool held = atomic && (req->flags & PELLIX_RF_LAST_PACKET_SEP) && pdb &&
                                  uint64_t(skip) + count == req->length / pdb;
                const uint32_t n = held ? count - 1 : count;
                pellix_index_add(dev, start, op, req->packet_addr + skip, n);
                if (held)
                    pellix_index_add(dev, start + n * req->log_layout.packet_bytes, req->opcode,
                                     req->packet_addr + skip + n, 1);
            }
        } else if (req->flags & PELLIX_RF_INDEXED_PACKET) {
            if (skip == 0 && pellix_is_indexed(dev, req->opcode, req->packet_addr, false))
                pellix_index_add(dev, start, req->opcode, req->packet_addr, 1);
        }
    }
    if (chunk_open(dev) && (chunk_full(dev) || final)) {
        pellix_index_write(dev, req);
        if (!final) pellix_index_open(dev);
    }
}

void pellix_index_drop(nand_dev* dev)
{
    if (!chunk_open(dev)) return;
    if (dev->append_index.entries) dev->append_footer.flags |= PELLIX_FOOTER_INCOMPLETE;
    release_chunk(dev);
}

void pellix_index_write(nand_dev* dev, pellix_request* req)
{
    if (!chunk_open(dev)) return;
    pellix_index_state* x = &dev->append_index;
    const uint32_t pdb = dev->packet_data_bytes, pkt = dev->packet_bytes;
    if (!x->entries || !pdb) {
        release_chunk(dev);
        return;
    }
    const uint32_t leb = ap_leb(dev), off = ap_off(dev);
    const uint32_t k = div_up(PELLIX_INDEX_HEAD_BYTES + 8ull * x->entries, pdb);
    const uint32_t closer = closer_of(dev, leb);
    if (off > closer || uint64_t(closer - off) < uint64_t(k) * pkt) {
        pellix_index_drop(dev);
        return;
    }
    int32_t slot = filling(dev, PELLIX_IOC_INDEX);
    pellix_index_chunk_head h{};
    h.magic = PELLIX_INDEX_CHUNK_MAGIC;
    h.leb = uint16_t(leb);
    h.capacity = x->capacity;
    h.used = x->entries;
    h.packet_bytes = pkt;
    h.open_offset = x->open_offset;
    h.chain = x->chain;
    h.sequence = x->sequence;
    h.header_bytes = uint16_t(pkt - pdb);
    pellix_index_chunk_encode(&h, slot_buffer(dev, PELLIX_IOC_INDEX, slot));
    req->flags |= PELLIX_RF_INDEX_BUFS;
    req->index_buffers |= 1u << slot;

    // A chunk written after a request's last data piece ends it: it takes
    // that piece's completion interrupt rule.
    const bool intr = final_interrupt(dev, req);
    uint32_t cmds = pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_PACKETIZE, k * pkt, pkt,
                                                       PELLIX_OP_INDEX_CHUNK, PELLIX_INDEX_CHUNK_LBA, intr);
    note_piece(dev, req, cmds, intr);
    pellix_ioc_dma_map(req, table(dev, PELLIX_IOC_INDEX), slot, k * pdb);
    pellix_count_add(dev->bytes_appended, k * pkt);
    advance(dev, req, k * pkt);

    pellix_footer_state* f = &dev->append_footer;
    f->table[f->chunks % PELLIX_FOOTER_TABLE_SLOTS] = pellix_footer_table_entry(f->chunks, uint16_t(k), off);
    f->table_entries = PELLIX_FOOTER_TABLE_SLOTS;
    f->chunks++;
    set_filling(dev, PELLIX_IOC_INDEX, -1);
}

// ---------------------------------------------------------------------------
// Footer

void pellix_eb_footer_prepare(nand_dev* dev, uint32_t leb)
{
    if (!dev->eb_footer_bytes) return;
    pellix_ioc_table* t = table(dev, PELLIX_IOC_FOOTER);
    int32_t slot = t && dev->eb_footer_bytes <= t->buffer_size ? pellix_ioc_take(t) : -1;
    if (slot < 0) {
        kvkl_print("%s: out of footer resources -- no footer eb: %u\n", KVKL_LOG_VERBOSE, pellix_dev_name(dev), leb);
        set_filling(dev, PELLIX_IOC_FOOTER, -1);
        return;
    }
    memset(t->buffer[slot], 0, t->buffer_size);
    dev->append_footer = pellix_footer_state{};
    dev->append_footer.leb = leb;
    pellix_footer_encode(&dev->append_footer, t->buffer[slot]);
    set_filling(dev, PELLIX_IOC_FOOTER, slot);
}

void pellix_eb_footer_write(nand_dev* dev, pellix_request* req)
{
    int32_t slot = filling(dev, PELLIX_IOC_FOOTER);
    if (slot < 0) return;
    set_filling(dev, PELLIX_IOC_FOOTER, -1);
    const uint32_t leb = ap_leb(dev), off = ap_off(dev);
    const uint32_t fb = dev->eb_footer_bytes;
    bool ok = leb != NONE && !(req->flags & PELLIX_RF_FOOTER_BUF);
    uint32_t closer = 0;
    if (ok) {
        closer = closer_of(dev, leb);
        pellix_page_pos pos;
        uint32_t left = off < pellix_leb_payload_bytes(dev, leb) ? page_left(dev, pellix_append_point(dev), &pos) : 0;
        uint32_t usable = pellix_leb_usable_pages(dev, leb);
        // The footer ends in the last usable page, whose flush record is open.
        ok = off <= closer && left >= fb && usable && pos.page == usable - 1 && pos.offset != 0;
    }
    if (!ok) {
        pellix_ioc_slot_release(dev, PELLIX_IOC_FOOTER, slot);
        return;
    }
    pellix_footer_state* f = &dev->append_footer;
    if (pellix_eb_info* ebi = ebi_of(dev, leb)) ebi->footer_units = uint32_t(f->chunks) * f->chunk_packets;
    req->flags |= PELLIX_RF_FOOTER_BUF;
    req->footer_buffer = slot;
    pellix_fill_zero(dev, req, closer - off);
    pellix_footer_encode(f, slot_buffer(dev, PELLIX_IOC_FOOTER, slot));
    const bool intr = final_interrupt(dev, req);
    uint32_t cmds = pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_RAW, fb, 0, 0, 0, intr);
    note_piece(dev, req, cmds, intr);
    pellix_ioc_dma_map(req, table(dev, PELLIX_IOC_FOOTER), slot, fb);
    pellix_count_add(dev->bytes_appended, fb);
    advance(dev, req, fb);
}

// ---------------------------------------------------------------------------
// Erase blocks

void pellix_eb_close(nand_dev* dev, pellix_request* req, bool no_padding)
{
    const uint32_t leb = ap_leb(dev);
    if (leb == NONE) return;
    pellix_index_write(dev, req);
    pellix_eb_footer_write(dev, req);
    release_chunk(dev);
    fill_rest_of_page(dev, req);

    pellix_eb_info* ebi = ebi_of(dev, leb);
    if (!no_padding) {
        const uint32_t usable = pellix_leb_usable_pages(dev, leb);
        const uint32_t payload = pellix_leb_payload_bytes(dev, leb);
        pellix_page_pos pos;
        // A block closed before its end: the page after the last one
        // written is programmed too (zeros). Erased flash after a page
        // that does not read then means that a power cut tore that page,
        // never that the block was closed there and the page failed later
        // (its read error stands).
        if (ap_off(dev) && ap_off(dev) < payload) {
            const uint32_t left = page_left(dev, pellix_append_point(dev), &pos);
            if (pos.offset == 0 && pos.page < usable) pellix_fill_zero(dev, req, left);
        }
        if (dev->slc_mode_feature && dev->banks) {
            // Parts that program their pages in pairs (the MLC parts that can
            // run as SLC): whole pages up to a pair boundary.
            for (;;) {
                if (ap_off(dev) >= payload) break;
                pellix_addr_to_page(dev, pellix_append_point(dev), &pos);
                if (pos.page >= usable || pos.page % (2 * dev->banks) == 0) break;
                pellix_fill_zero(dev, req, pellix_page_payload_bytes(dev, leb, pos.page));
            }
        }
        // A flagged block filled to the end of its last usable page: the
        // physical pages after its last mapped page are programmed with
        // zeros. To the flush layer they are the logical pages past the
        // usable ones (their offsets past the payload; the map names their
        // rows), each with its flush record like any page; one fill covers
        // them all. The append point then lies past the payload, where no
        // append goes and no later close pads again.
        if (dev->lwl_pad_pages && usable < dev->block_num_pages && ap_off(dev) == payload &&
            pellix_page_start_offset(dev, leb, usable) == payload) {
            const uint32_t end = pellix_page_start_offset(dev, leb, usable + dev->lwl_pad_pages);
            pellix_fill_zero(dev, req, end - payload);
        }
    }
    eq_clear_leb(dev, leb);
    // The log owner has no erase-block-closed operation: the EB is marked.
    if (ebi && (std::atomic_ref<uint32_t>(ebi->flags).load() & PELLIX_EBI_NOTIFY_CLOSE))
        std::atomic_ref<uint32_t>(ebi->flags).fetch_or(PELLIX_EBI_CLOSED);
}

int pellix_eb_transition(nand_dev* dev, pellix_request* req, bool from_advance)
{
    const uint32_t old_leb = ap_leb(dev), old_off = ap_off(dev);
    pellix_eb_close(dev, req, false);

    pellix_ioc_table* t = table(dev, PELLIX_IOC_OPENER);
    int32_t slot = t ? pellix_ioc_take(t) : -1;
    if (slot < 0) {
        kvkl_print("%s: out of EB header buffers -- failing channel\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        pellix_fail_channel(dev);
        return -EIO;
    }
    uint32_t leb = old_leb, len = 0;
    int rc = dev->log_ops && dev->log_ops->alloc_append_eb
                 ? dev->log_ops->alloc_append_eb(dev, &leb, t->buffer[slot], &len)
                 : -ENOTTY;
    // The owner's length goes to the DMA engine: it must lie within the buffer.
    if (!rc && (!len || len > t->buffer_size || len % 8 || leb >= dev->num_erase_blocks || leb == NONE)) rc = -EINVAL;
    if (rc) {
        pellix_ioc_slot_release(dev, PELLIX_IOC_OPENER, slot);
        kvkl_print("%s: Out of space for request (%d) (transition started at %d+%d)\n", KVKL_LOG_ERROR,
                   pellix_dev_name(dev), rc, int(old_leb), int(old_off));
        pellix_append_point_set(dev, pellix_addr_make(NONE, 0));
        req->addr = pellix_addr_make(NONE, pellix_addr_offset(req->addr));
        pellix_fail_channel(dev);
        return rc;
    }
    req->flags |= PELLIX_RF_OPENER_BUF;
    req->opener_buffer = slot;
    pellix_append_point_set(dev, pellix_addr_make(leb, 0));
    pellix_count_add(dev->bytes_appended, len);
    const bool intr = from_advance && final_interrupt(dev, req);
    uint32_t cmds = pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_RAW, len, 0, 0, 0, intr);
    note_piece(dev, req, cmds, intr);
    pellix_ioc_dma_map(req, t, slot, len);
    advance(dev, req, len);
    pellix_eb_footer_prepare(dev, leb);
    pellix_index_open(dev);
    return 0;
}

// ---------------------------------------------------------------------------
// Handlers

// Moves the append point to a fresh erase block; a failed transition fails
// the request with its error.
static bool transition_or_fail(nand_dev* dev, pellix_request* req)
{
    int rc = pellix_eb_transition(dev, req, false);
    if (rc) {
        req->status = rc;
        req->flags |= PELLIX_RF_FAILED;
    }
    return rc == 0;
}

void pellix_issue_append(nand_dev* dev, pellix_request* req)
{
    const uint32_t fmt = req->data_format;
    const uint32_t L = req->length;
    const uint32_t pkt = req->log_layout.packet_bytes;
    const uint32_t pdb = req->log_layout.packet_data_bytes;
    const uint32_t hdr = dev->eb_header_bytes;
    const uint32_t word = dev->word_bytes ? dev->word_bytes : 8;
    const bool packets = packets_format(dev, req);
    const bool packet_fmt = packets || fmt == PELLIX_FMT_RAW_PACKETS;
    const uint64_t F64 = packets && pdb ? uint64_t(L) + 8ull * (L / pdb) : L;
    const uint32_t F = uint32_t(F64);
    const uint32_t total_packets = packet_fmt && pkt ? F / pkt : 0;
    uint32_t c = 0;
    if (req->flags & PELLIX_RF_MIN_CONTIG)
        c = req->min_contig;
    else if (packet_fmt)
        c = pkt;
    else if (fmt == PELLIX_FMT_RAW)
        c = L;

    if (ap_leb(dev) == NONE) {
        req->status = -ENOSPC;
        req->flags |= PELLIX_RF_FAILED;
        return;
    }
    pellix_dma_cursor cur;
    pellix_dma_cursor_init(&cur, req, fmt == PELLIX_FMT_ZEROS ? nullptr : req->sgl, PELLIX_DMA_WRITE, 0);
    uint64_t lba = req->packet_addr;
    uint32_t done_packets = 0;  // packets of the request already written
    uint32_t left = F;  // on-flash bytes still to write
    bool first = true;  // before any transition: the leading pad applies
    bool started = false;
    uint64_t data_start = 0;
    uint64_t handed = 0;
    // A one-packet record in raw bytes (flag 14, the synchronous append's
    // form): for its index entry it counts as one packet, in the piece that
    // holds its header. Zeros carry no header to index.
    const bool raw_record = (req->flags & PELLIX_RF_INDEXED_PACKET) && !packet_fmt && fmt != PELLIX_FMT_ZEROS;
    bool header_written = false;

    while (left) {
        const uint32_t leb = ap_leb(dev), off = ap_off(dev);
        const uint32_t closer = closer_of(dev, leb);
        const int64_t space = int64_t(closer) - int64_t(off);
        uint32_t p = 0;
        if (first && (req->flags & PELLIX_RF_PAD_START)) p = pad_to(off > hdr ? off - hdr : 0, pkt);
        if (first && (req->flags & PELLIX_RF_SKIP_PAGE) && off + p < closer) {
            pellix_page_pos pos, cpos;
            uint32_t in_page = page_left(dev, pellix_addr_make(leb, off + p), &pos);
            pellix_addr_to_page(dev, pellix_addr_make(leb, closer), &cpos);
            if (in_page < c && pos.page != cpos.page) p += in_page;
            p += pad_to(off + p > hdr ? off + p - hdr : 0, pkt);
        }
        uint32_t t = 0;
        if (req->flags & PELLIX_RF_PAD_END) {
            const uint64_t end = uint64_t(off) + p + left;
            t = pad_to(end > hdr ? end - hdr : 0, pkt);
        }
        const uint32_t r = index_reserve(dev, req);

        if (space >= int64_t(r) + left + t + p) {
            // Fits: the whole rest goes here.
            pellix_fill_zero(dev, req, p);
            const uint32_t start = ap_off(dev);
            if (!started) {
                data_start = pellix_append_point(dev);
                started = true;
            }
            handed += pellix_append_data(dev, req, &cur, lba, left, true);
            pellix_fill_zero(dev, req, t);
            const uint32_t n = raw_record ? (header_written ? 0 : 1) : total_packets - done_packets;
            pellix_index_collect(dev, req, done_packets, n, start, false);
            left = 0;
            break;
        }
        if (first && space < int64_t(c) + r + p) {
            // Nothing of the request goes into this erase block.
            if (space < int64_t(chunk_bytes_now(dev))) pellix_index_drop(dev);
            first = false;
            if (!transition_or_fail(dev, req)) return;
            continue;
        }
        // Split: as much as fits here, the rest after a transition.
        const uint32_t s = off + p + r;
        uint32_t a = closer > s ? closer - s : 0;
        a = packet_fmt ? (pkt ? a / pkt * pkt : 0) : a / word * word;
        if (a > left) a = left;
        const uint32_t k = packet_fmt && pkt ? a / pkt : 0;
        if (!a && !first) {
            // Not even a fresh erase block takes a piece: refuse rather than
            // open erase blocks forever.
            req->status = -ENOSPC;
            req->flags |= PELLIX_RF_FAILED;
            break;
        }
        // Only the packets that land in this block go into its closing
        // index; the rest are indexed by the next block's chunk.
        const uint32_t n = raw_record ? (a && !header_written ? 1 : 0) : k;
        pellix_index_collect(dev, req, done_packets, n, s, true);
        if (ap_off(dev) < s) pellix_fill_zero(dev, req, s - ap_off(dev));
        if (a) {
            if (!started) {
                data_start = pellix_append_point(dev);
                started = true;
            }
            header_written = true;
            // All the data fits and only the trailing pad does not: this is
            // the request's final piece (an atomic write's last packet is
            // held back, the completion interrupt rule applies).
            handed += pellix_append_data(dev, req, &cur, lba, a, a == left);
            lba += k;
            done_packets += k;
            left -= a;
        }
        first = false;
        if (!transition_or_fail(dev, req)) return;
    }

    req->addr = started ? data_start : pellix_append_point(dev);
    req->done_addr = pellix_append_point(dev);
    if (req->group) req->group->done_addr = pellix_append_point(dev);
    if (fmt != PELLIX_FMT_ZEROS && handed != L && !pellix_channel_failed(dev))
        kvkl_print("%s: Mismatch in request transferred versus size: sent: %ld size: %d\n", KVKL_LOG_ERROR,
                   pellix_dev_name(dev), long(handed), int(L));
}

void pellix_issue_set_append_point(nand_dev* dev, pellix_request* req)
{
    const uint64_t old = pellix_append_point(dev);
    pellix_eb_close(dev, req, true);
    release_chunk(dev);
    pellix_append_point_set(dev, req->addr);
    const uint32_t leb = pellix_addr_leb(req->addr), off = pellix_addr_offset(req->addr);
    const uint32_t chunk = dev->ecc_chunk_size;
    if (leb != NONE && chunk && off % chunk) {
        pellix_page_pos pos;
        pellix_addr_to_page(dev, req->addr, &pos);
        kvkl_print("non-aligned request: offset=%d page size=%d page offset %d chunk size=%d chunk offset=%d\n",
                   KVKL_LOG_ERROR, int(off), int(pellix_page_payload_bytes(dev, leb, pos.page)), int(pos.offset),
                   int(chunk), int(off % chunk));
    }
    req->addr = old;
    req->done_addr = pellix_append_point(dev);
}

void pellix_issue_advance_append_point(nand_dev* dev, pellix_request* req)
{
    if (pellix_addr_leb(req->addr) == ap_leb(dev)) {
        int rc = pellix_eb_transition(dev, req, true);
        if (rc) {
            req->status = rc;
            req->flags |= PELLIX_RF_FAILED;
        }
    }
    req->addr = req->done_addr = pellix_append_point(dev);
}

void pellix_issue_close_append_point(nand_dev* dev, pellix_request* req)
{
    if (pellix_addr_leb(req->addr) == ap_leb(dev)) pellix_eb_close(dev, req, false);
    req->addr = req->done_addr = pellix_append_point(dev);
}
