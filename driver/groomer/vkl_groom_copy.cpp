// The groom copy pipeline: moves the valid packets of the EB the engine is
// emptying through a ring of slots. The groom thread plans reads page by
// page from the validity bitmap (one run as a plain read, several runs of a
// page as one masked page read; a packet that crosses a page end is
// assembled in one slot from two reads), read completions examine and
// publish the slots in issue order, the thread groups the kept packets into
// runs and appends them as whole packets straight from the ring in batched
// write requests that enter the channel together under its hold count, and
// write completions (on a completion thread) move the map and the validity
// bitmap to the copies and free the slots in issue order.
//
// Copies and host writes: a host write that replaces a packet of the EB
// being groomed reaches vkl_groomer_drop_slots under the map's write lock
// and the engine lock. A slot not yet put into a write is dropped; a slot
// already inside a write is marked overwritten, and the write's completion,
// which checks that mark and moves the map under one hold of the map's
// write lock, leaves that sector to the host. A host write still in flight
// when its sectors' copies are grouped drops those slots (under the hold
// count, so that host writes submitted later land after the copies).
#include "driver/groomer/vkl_groom_engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "driver/channel/retire.h"
#include "driver/channel/sync_helpers.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_log_md.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/log/vkl_record.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_vbm.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

void (*vkl_groomer_before_record)(vkl_log* log, uint64_t first_sector, uint32_t count) = nullptr;
void (*vkl_groomer_test_point)(vkl_groom_engine* e, uint32_t point, vkl_groom_io* io, uint32_t from,
                               uint32_t to) = nullptr;

namespace {

constexpr int64_t WAIT_US = 20000000;
constexpr uint32_t NONE = VKL_GROOM_NO_SLOT;
constexpr uint32_t MASK_PACKETS = 1024;
constexpr uint32_t MAX_IN_FLIGHT = 64;

void test_point(vkl_groom_engine* e, uint32_t point, vkl_groom_io* io = nullptr, uint32_t from = 0, uint32_t to = 0)
{
    if (auto hook = __atomic_load_n(&vkl_groomer_test_point, __ATOMIC_ACQUIRE)) hook(e, point, io, from, to);
}

bool log_failed(vkl_log* log) { return kvkl_state_get(&log->state) == VKL_LOG_UNRECOVERABLE_ERROR; }

uint32_t ring_next(const vkl_groom_engine* e, uint32_t i, uint32_t n = 1) { return (i + n) % e->slots; }
uint32_t ring_dist(const vkl_groom_engine* e, uint32_t from, uint32_t to) { return (to + e->slots - from) % e->slots; }

// Slots a planned read may take: one slot always stays between the last
// and the first free slot, so that equal indices mean an empty ring.
uint32_t free_slots(const vkl_groom_engine* e)
{
    if (e->last_free_slot == e->first_free_slot) return e->slots - 1;
    return ring_dist(e, e->first_free_slot, e->last_free_slot) - 1;
}

uint8_t* slot_bytes(vkl_groom_engine* e, uint32_t i) { return e->ring + size_t(i) * e->log->geometry.packet_bytes; }

// Wakes the groom thread after a completion (engine lock held).
void kick(vkl_groom_engine* e)
{
    e->progress++;
    e->kicked = 1;
    kvkl_cv_signal(&e->cv);
}

// ---- the run-class table ------------------------------------------------------------------

// What a kept packet is, and so how it moves and how its copy is recorded.
enum class kind : uint8_t { copy, leb_record, record, image, other };

enum : uint8_t { JOIN = 0x01, SHARE = 0x02, IN_FLIGHT = 0x04, DITCH = 0x80 };

struct run_class {
    uint8_t op_class;  // 0: any
    uint8_t flags;
    uint64_t first, end;
};

// Searched in order. The bitmap-image row is never copied (its packets are
// written anew from memory when found), so it has no row of its own here.
constexpr run_class RUN_CLASSES[] = {
    {VKL_OP_DATA, JOIN | SHARE | IN_FLIGHT | DITCH, 0, 1ull << 48},
    {VKL_OP_SYSTEM, JOIN | SHARE | IN_FLIGHT, 0xfffffffff70000ull, 0xfffffffff90000ull},
    {VKL_OP_SYSTEM, JOIN | SHARE | IN_FLIGHT, 0xfffffffaf5c000ull, 0xfffffffaf60000ull},
    {0, 0, 0, 0xffffffffffffffull},
};
constexpr uint32_t ROWS = sizeof RUN_CLASSES / sizeof RUN_CLASSES[0];

uint32_t row_of(const vkl_groom_slot& s)
{
    const uint8_t op_class = vkl_opcode_class(s.opcode);
    for (uint32_t r = 0; r < ROWS; r++) {
        const run_class& c = RUN_CLASSES[r];
        if ((c.op_class == 0 || c.op_class == op_class) && s.address >= c.first && s.address < c.end) return r;
    }
    return ROWS - 1;
}

// Which packets the groomer copies: data packets and the system packets
// the map keeps (the parameter store and the storage-unit range) move in
// the map; the partial-atomic-write record and trim notes are packets of
// their own, carried while they still matter; bitmap images are written
// anew from memory, LEB records likewise.
kind classify(uint8_t op_class, uint64_t address)
{
    if (op_class == VKL_OP_DATA) return address < VKL_MAX_USER_LBA ? kind::copy : kind::other;
    if (op_class != VKL_OP_SYSTEM) return kind::other;
    const uint32_t sys = vkl_system_lba_classify(address, nullptr);
    if (address >= VKL_MDTREE_SYS_FIRST && address < VKL_MDTREE_SECTOR_END && sys == VKL_SYSLBA_NONE) return kind::copy;
    switch (sys) {
    case VKL_SYSLBA_PPS:
    case VKL_SYSLBA_VSU_TABLE: return kind::copy;
    case VKL_SYSLBA_LEB_RECORD: return kind::leb_record;
    case VKL_SYSLBA_ENUM_RANGE:
    case VKL_SYSLBA_TRIM_NOTE: return kind::record;
    case VKL_SYSLBA_VBM_IMAGE: return kind::image;
    default: return kind::other;
    }
}

kind kind_of(const vkl_groom_slot& s) { return classify(vkl_opcode_class(s.opcode), s.address); }

// The partial-atomic-write record still matters while an EB it lists
// still holds the listed sequence and is being written or closed (the
// packets it hides are still there).
bool enum_range_live(vkl_log* log, const uint8_t* p)
{
    if (!log->params.atomic_writes) return false;
    vkl_enum_range rec{};
    vkl_enum_range_normalise(&rec, p);
    for (uint32_t i = 0; i < rec.entry_count && i < VKL_ENUM_RANGE_MAX; i++) {
        const vkl_enum_range_entry& en = rec.entries[i];
        if (en.eb < log->first_eb || en.eb >= uint32_t(log->first_eb) + log->eb_count) continue;
        const vkl_log_eb& eb = log->ebs[en.eb];
        const uint32_t st = kvkl_state_get(const_cast<kvkl_state*>(&eb.func_state));
        if (__atomic_load_n(&eb.sequence, __ATOMIC_ACQUIRE) == en.sequence &&
            (st == VKL_LEB_FUNC_WRITING || st == VKL_LEB_FUNC_CLOSED))
            return true;
    }
    return false;
}

// A trim note moves with the key of where it was written: entries that
// meant "the note's own key" get that key spelled out, so that the copy
// trims exactly what the copied packet did. It matters while its key is newer
// than the oldest persisted bitmap image (older trims are in every image).
bool trim_note_live(vkl_log* log, uint8_t* p, uint64_t own)
{
    constexpr uint32_t HEAD = 16, ENTRY = 24;
    const uint32_t room = (log->geometry.packet_bytes - HEAD) / ENTRY;
    const uint32_t entries = std::min<uint32_t>(uint32_t(p[10] | p[11] << 8), room);
    for (uint32_t k = 0; k < entries; k++) {
        uint8_t* key = p + HEAD + k * ENTRY + 16;
        if (le::get64(key) == 0)
            for (int b = 0; b < 8; b++) key[b] = uint8_t(own >> (8 * b));
    }
    return vkl_vbm_persist_is_newer(log, own) != 0;
}

// ---- phases ----------------------------------------------------------------------------------

bool stopping(vkl_groom_engine* e) { return e->aborting || log_failed(e->log); }

bool can_read(vkl_groom_engine* e)
{
    if (stopping(e) || e->read_done) return false;
    return free_slots(e) >= std::min(e->max_read_pkts, e->slots - 1);
}

bool can_write(vkl_groom_engine* e)
{
    if (stopping(e)) return false;
    if (e->phase >= 2) return true;
    const uint32_t ready = ring_dist(e, e->next_write_slot, e->first_valid_slot);
    return ready >= e->slots - std::min(e->slots, e->max_read_pkts + 1) || ready >= e->slots / 3;
}

}  // namespace

void vkl_groomer_advance_phase(vkl_groom_engine* e)
{
    const uint32_t before = e->phase;
    if (e->phase == 0 && (e->read_done || stopping(e))) e->phase = 1;
    if (e->phase == 1 && e->reads_in_flight == 0) e->phase = 2;
    if (e->phase == 2 && !e->building && kvkl_list_empty(&e->ready) &&
        (e->next_write_slot == e->first_valid_slot || stopping(e)))
        e->phase = 3;
    if (e->phase == 3 && e->writes_in_flight == 0) e->phase = 4;
    if (e->phase != before) kick(e);
}

namespace {

// ---- read planning ---------------------------------------------------------------------------

// The flash page and the byte in it of byte `extra` of packet `packet`.
pellix_page_pos page_of(vkl_groom_engine* e, uint32_t packet, uint32_t extra)
{
    const vkl_log_geometry& g = e->log->geometry;
    pellix_page_pos pos{};
    pellix_addr_to_page(e->log->dev, pellix_addr_make(e->eb, g.opener_bytes + packet * g.packet_bytes + extra), &pos);
    return pos;
}

// Gives up a split packet whose second part will not be read (its packet
// was replaced meanwhile): its slot is published as examined and dropped.
void give_up_split(vkl_groom_engine* e)
{
    vkl_groom_slot& s = e->slot[e->incomplete_slot];
    s.dropped = 1;
    e->next_read_slot = e->first_free_slot;
    if (kvkl_list_empty(&e->reads)) {
        e->first_valid_slot = e->next_logical = e->first_free_slot;
    } else {
        auto* newest = KVKL_CONTAINING_RECORD(e->reads.blink, vkl_groom_io, link);
        newest->end_total = ring_next(e, newest->end_total);
    }
    e->incomplete_slot = NONE;
}

// Fills the slots of one run (engine lock held).
void queue_run(vkl_groom_engine* e, uint32_t first_packet, uint32_t run, uint32_t head_trim, uint32_t tail_trim,
               bool continues)
{
    const uint32_t first = continues ? e->incomplete_slot : e->first_free_slot;
    for (uint32_t k = 0; k < run; k++) {
        const uint32_t i = ring_next(e, first, k);
        vkl_groom_slot& s = e->slot[i];
        if (k == 0 && continues) {
            s.head_trim = uint16_t(head_trim);
            s.tail_trim = 0;
            s.run_length = run;
            continue;
        }
        s = {};
        s.offset = first_packet + k;
        s.run_length = run - k;
        s.next = s.write_run = NONE;
        e->overwritten[i] = 0;
        if (e->log->params.cache_format) s.cache_state = 0;
    }
    const uint32_t added = run - (continues ? 1 : 0);
    e->first_free_slot = ring_next(e, e->first_free_slot, added);
    e->slots_started += added;
    e->incomplete_slot = NONE;
    if (tail_trim) {
        const uint32_t last = ring_next(e, first, run - 1);
        e->slot[last].tail_trim = uint16_t(tail_trim);
        e->incomplete_slot = last;
    }
}

// One pass of read planning (engine lock held): the runs of valid packets
// of one flash page from the scan position, into the ring. Returns the
// read to launch, or null when nothing was queued.
vkl_groom_io* plan_pass(vkl_groom_engine* e)
{
    vkl_log* log = e->log;
    nand_dev* dev = log->dev;
    const vkl_log_geometry& g = log->geometry;
    const uint32_t pkt = g.packet_bytes;
    const uint64_t base = vkl_vbm_bit(log, e->eb, 0);
    // Later attempts read packet by packet, so that one bad packet does
    // not fail its neighbours' copies again.
    const uint32_t max_run = e->attempt == 1 ? e->max_read_pkts : 1;
    uint32_t max_runs = e->attempt == 1 ? std::max(1u, __atomic_load_n(&e->max_vbm_ranges, __ATOMIC_RELAXED)) : 1;
    uint32_t runs = 0, page = 0, read_head = 0;
    uint32_t start_slot = NONE;
    bool last_split = false;
    while (runs < max_runs) {
        if (e->scan >= e->packets) {
            e->read_done = 1;
            break;
        }
        const uint32_t free = free_slots(e);
        const uint64_t left = e->packets - e->scan;
        const uint64_t skip = vkl_vbm_find_next_set(log->vbm, base + e->scan, left);
        if (skip >= left) {
            if (e->incomplete_slot != NONE) give_up_split(e);
            e->scan = e->packets;
            e->read_done = 1;
            break;
        }
        const uint32_t at = e->scan + uint32_t(skip);
        bool continues = e->incomplete_slot != NONE;
        if (continues && at != e->slot[e->incomplete_slot].offset) {
            give_up_split(e);
            continues = false;
            if (runs) break;  // the pass's read ended with the given-up packet
        }
        const uint32_t room = std::min<uint32_t>({max_run, free + (continues ? 1 : 0), e->packets - at});
        if (room == 0) break;
        uint32_t run = uint32_t(vkl_vbm_find_next_clear(log->vbm, base + at, room));
        run = std::max(1u, run);
        if (continues) run = std::max(run, 1u);
        // Where the run's first byte lies: a continued packet's rest starts
        // the next page.
        const uint32_t head = continues ? pkt - e->slot[e->incomplete_slot].tail_trim : 0;
        const pellix_page_pos pos = page_of(e, at, head);
        if (runs && pos.page != page) break;
        if (!runs) {
            page = pos.page;
            e->last_read_unit = e->eb;
            e->last_read_page = pos.page;
            e->last_read_offset = pos.offset;
            read_head = head;
            // A page that starts inside the opener area has no packet mask
            // of its own: its runs go one by one.
            if (pos.page && pellix_page_start_offset(dev, e->eb, pos.page) < g.opener_bytes) max_runs = 1;
        }
        const uint32_t in_page = pellix_page_payload_bytes(dev, e->eb, pos.page);
        const uint32_t left_bytes = in_page > pos.offset ? in_page - pos.offset : 0;
        const uint32_t first_bytes = pkt - head;
        uint32_t tail = 0;
        bool page_end = false;
        const uint64_t run_bytes = uint64_t(run - 1) * pkt + first_bytes;
        if (!left_bytes || (head && left_bytes < first_bytes)) {
            // A packet over three pages: nothing the ring can assemble.
            e->read_done = 1;
            e->read_launch_error = -EINVAL;
            break;
        }
        if (run_bytes > left_bytes) {
            // The run ends with the page; a packet that crosses its end is
            // finished by the next page's read.
            if (left_bytes < first_bytes) {
                run = 1;
                tail = pkt - left_bytes;
            } else {
                const uint32_t whole = 1 + (left_bytes - first_bytes) / pkt;
                const uint32_t rest = (left_bytes - first_bytes) % pkt;
                run = whole + (rest ? 1 : 0);
                tail = rest ? pkt - rest : 0;
            }
            page_end = true;
        } else if (run_bytes == left_bytes) {
            page_end = true;
        }
        if (!runs) start_slot = continues ? e->incomplete_slot : e->first_free_slot;
        queue_run(e, at, run, head, tail, continues);
        runs++;
        e->scan = at + run - (tail ? 1 : 0);
        last_split = tail != 0;
        if (page_end) break;
    }
    if (!runs) return nullptr;
    auto* io = static_cast<vkl_groom_io*>(kvkl_zalloc(sizeof(vkl_groom_io), KVKL_TAG_VALUE));
    const uint32_t end_total = last_split ? e->incomplete_slot : e->first_free_slot;
    if (!io) {
        // The slots stay unread: examined as dropped at once.
        for (uint32_t i = start_slot; i != e->first_free_slot; i = ring_next(e, i)) e->slot[i].dropped = 1;
        e->read_launch_error = -EIO;
        e->read_done = 1;
        vkl_groomer_abort(e);
        return nullptr;
    }
    io->engine = e;
    io->start = start_slot;
    io->end = e->first_free_slot;
    io->end_total = end_total;
    io->head_trim = read_head;
    io->tail_trim = last_split ? e->slot[e->incomplete_slot].tail_trim : 0;
    io->runs = runs;
    e->next_read_slot = end_total;
    kvkl_list_insert_tail(&e->reads, &io->link);
    e->reads_in_flight++;
    return io;
}

void read_error(vkl_groom_engine* e, int status, uint32_t offset, uint32_t count)
{
    vkl_log* log = e->log;
    const char* name = vkl_groomer_card(log);
    if (status != PELLIX_EUECC && status <= PELLIX_EUECC && status >= PELLIX_ESTARTFAIL) status = -EIO;
    if (status == PELLIX_EUECC) {
        if (e->attempt >= 4)
            kvkl_print("%s: groomer is unable to recover data due to an uncorrectable ECC @ %d+%d error len: %d\n",
                       KVKL_LOG_ERROR, name, int(e->eb), int(offset), int(count));
    } else if (status == -EINVAL) {
        e->read_done = 1;
        vkl_groomer_abort(e);
    } else if (status == -EIO) {
        if (pellix_channel_failed(log->dev)) {
            kvkl_print("%s: Groomer aborting due to channel failure.\n", KVKL_LOG_ERROR, name);
            vkl_groomer_abort(e);
            __atomic_store_n(&e->g->enabled, 0u, __ATOMIC_RELEASE);
        } else if (e->attempt >= 4) {
            kvkl_print("%s: groomer is unable to read data due to -EIO @ %d+%d len: %d\n", KVKL_LOG_ERROR, name,
                       int(e->eb), int(offset), int(count));
        }
    } else {
        const kvkl_errno_entry& en = kvkl_errno_table[kvkl_errno_lookup(status)];
        kvkl_print("%s: groomer is unable to read data due to an unexpected error (%s) @ %d+%d len: %d\n",
                   KVKL_LOG_ERROR, name, en.name, int(e->eb), int(offset), int(count));
    }
}

// Examines slot i of a completed read (engine lock held): header, class,
// and whether it continues the current logical run.
void examine(vkl_groom_engine* e, uint32_t i, uint32_t* run_start)
{
    vkl_groom_slot& s = e->slot[i];
    if (s.dropped) {
        e->expecting_logical = ~0ull;
        *run_start = ring_next(e, i);
        return;
    }
    vkl_log* log = e->log;
    uint8_t* p = slot_bytes(e, i);
    // The copy carries the opcode without its per-write flag bits.
    p[0] &= 0xF0;
    s.opcode = p[0];
    s.address = vkl_packet_header_address(p);
    s.next = s.write_run = NONE;
    const uint8_t op_class = vkl_opcode_class(p[0]);
    const kind k = classify(op_class, s.address);
    auto single = [&] {
        e->expecting_logical = ~0ull;
        *run_start = i;
    };
    switch (k) {
    case kind::copy: {
        const uint32_t row = row_of(s);
        if (s.address != e->expecting_logical || row != e->expecting_class || !(RUN_CLASSES[row].flags & JOIN))
            *run_start = i;
        e->expecting_logical = s.address + 1;
        e->expecting_class = row;
        return;
    }
    case kind::record: single(); return;
    case kind::leb_record:
        // Written anew from memory rather than copied (a full list leaves
        // the packet for the next attempt).
        s.dropped = 1;
        if (e->n_pend_leb < 64)
            e->pend_leb[e->n_pend_leb++] = uint16_t(s.address - VKL_SYSLBA_LEB_RECORD_BASE);
        else
            e->unhandled = 1;
        single();
        *run_start = ring_next(e, i);
        return;
    case kind::image:
        if (log->params.persistent_trim) {
            // Never copied: the bitmap in memory is newer than the image.
            s.dropped = 1;
            const uint64_t of = (s.address - VKL_VBM_IMAGE_BASE) / std::max(1u, log->md.image_sectors);
            if (of >= log->dev->num_erase_blocks)
                e->unhandled = 1;
            else if (std::find(e->pend_img, e->pend_img + e->n_pend_img, uint16_t(of)) == e->pend_img + e->n_pend_img) {
                if (e->n_pend_img < 64)
                    e->pend_img[e->n_pend_img++] = uint16_t(of);
                else
                    e->unhandled = 1;
            }
            single();
            *run_start = ring_next(e, i);
            return;
        }
        [[fallthrough]];
    case kind::other:
        if (op_class != VKL_OP_DATA && op_class != VKL_OP_SYSTEM) {
            kvkl_print("%s: Don't know how to handle opcode 0x%2.2x on %u, %u: 0x%x:0x%x\n", KVKL_LOG_ERROR,
                       vkl_groomer_card(log), unsigned(p[0]), unsigned(e->eb), s.offset,
                       unsigned(p[0] | p[1] << 8 | p[2] << 16 | unsigned(p[3]) << 24),
                       unsigned(p[4] | p[5] << 8 | p[6] << 16 | unsigned(p[7]) << 24));
            e->read_launch_error = e->command_error = -EINVAL;
            e->read_done = 1;
            vkl_groomer_abort(e);
        } else {
            e->unhandled = 1;
        }
        s.dropped = 1;
        single();
        *run_start = ring_next(e, i);
        return;
    }
}

// Read completion: in issue order, the oldest read examines its slots and
// those of the younger reads that completed before it, and publishes them.
void read_complete(vkl_groom_engine* e, vkl_groom_io* io, int32_t status)
{
    if (status) read_error(e, status, e->slot[io->start].offset, io->runs);
    if (status || stopping(e))
        for (uint32_t i = io->start; i != io->end; i = ring_next(e, i)) e->slot[i].dropped = 1;
    if (io->link.blink != &e->reads) {
        // An older read is still in flight: it examines these slots too.
        auto* older = KVKL_CONTAINING_RECORD(io->link.blink, vkl_groom_io, link);
        older->end_total = io->end_total;
    } else {
        uint32_t run_start = NONE;
        for (uint32_t i = io->start; i != io->end_total; i = ring_next(e, i)) examine(e, i, &run_start);
        e->first_valid_slot = io->end_total;
        if (run_start != NONE) e->next_logical = run_start;
        if (e->read_done && io->end_total == e->first_free_slot && e->incomplete_slot == NONE)
            e->next_logical = e->first_free_slot;
    }
    kvkl_list_remove(&io->link);
    e->reads_in_flight--;
    vkl_groomer_advance_phase(e);
    kick(e);
}

void read_callback(pellix_request* req, kvkl_list_entry*)
{
    auto* io = static_cast<vkl_groom_io*>(req->private_data);
    vkl_groom_engine* e = io->engine;
    test_point(e, VKL_GROOM_AT_READ_DONE, io);
    kvkl_spin_lock(&e->lock);
    read_complete(e, io, req->status);
    kvkl_spin_unlock(&e->lock);
    kvkl_free(io);
}

// Maps ring bytes [from, from + length) into a request, in two pieces
// where they wrap at the ring's end.
int map_ring(vkl_groom_engine* e, pellix_request* req, uint64_t from, uint64_t length)
{
    const uint64_t ring_bytes = uint64_t(e->slots) * e->log->geometry.packet_bytes;
    from %= ring_bytes;
    const uint64_t first = std::min(length, ring_bytes - from);
    if (int rc = varkel_ll_map_user_pages(req->ioctx, &req->sgl, e->ring + from, uint32_t(first))) return rc;
    if (first < length) return varkel_ll_map_user_pages(req->ioctx, &req->sgl, e->ring, uint32_t(length - first));
    return 0;
}

// Launches a planned read (engine lock released): a plain read when it
// holds one run, else a masked read of its page.
void launch_read(vkl_groom_engine* e, vkl_groom_io* io)
{
    vkl_log* log = e->log;
    nand_dev* dev = log->dev;
    const vkl_log_geometry& g = log->geometry;
    const uint32_t pkt = g.packet_bytes;
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    pellix_request* req = ctx ? ctx->request : nullptr;
    auto fail = [&](int rc) {
        kvkl_spin_lock(&e->lock);
        e->read_launch_error = -EIO;
        e->read_done = 1;
        vkl_groomer_abort(e);
        read_complete(e, io, rc);
        kvkl_spin_unlock(&e->lock);
        kvkl_free(io);
    };
    if (!req) {
        kvkl_print("%s: groomer read cannot allocate ctx\n", KVKL_LOG_ERROR, vkl_groomer_card(log));
        fail(-EIO);
        return;
    }
    kvkl_spin_lock(&e->lock);
    const uint32_t first_slot = io->start;
    const uint32_t first_packet = e->slot[first_slot].offset;
    const uint32_t slots = ring_dist(e, io->start, io->end) ? ring_dist(e, io->start, io->end) : e->slots;
    uint32_t base = 0;
    if (io->runs == 1) {
        req->type = PELLIX_REQ_READ;
        req->data_format = PELLIX_FMT_RAW;
        req->addr = pellix_addr_make(e->eb, g.opener_bytes + first_packet * pkt + io->head_trim);
        req->log_layout = {g.opener_bytes, g.closer_bytes, g.sector_bytes, pkt};
    } else {
        vkl_log_packet_read_setup(log, req, e->eb, first_packet, io->head_trim, io->mask);
        base = uint32_t(req->packet_addr);
        for (uint32_t k = 0, i = first_slot; k < slots; k++, i = ring_next(e, i)) {
            const uint32_t bit = e->slot[i].offset - base;
            if (bit < MASK_PACKETS) io->mask[bit / 8] |= uint8_t(1u << (bit % 8));
        }
    }
    req->length = slots * pkt - io->head_trim - io->tail_trim;
    req->flags |= PELLIX_RF_GROOMER;
    if (e->from_urgent) req->flags |= PELLIX_RF_URGENT;
    if (e->attempt < 4) req->flags |= PELLIX_RF_QUIET_READ_FAIL;
    kvkl_spin_unlock(&e->lock);
    req->callback = read_callback;
    req->private_data = io;
    io->req = req;
    if (int rc = map_ring(e, req, uint64_t(first_slot) * pkt + io->head_trim, req->length)) {
        const kvkl_errno_entry& en = kvkl_errno_table[kvkl_errno_lookup(rc)];
        kvkl_print("%s: sgl map failed: %s: %d %d %p %d\n", KVKL_LOG_ERROR, vkl_groomer_card(log), en.name,
                   int(req->sgl ? req->sgl->max_elems - req->sgl->num_elems : 0), int(slots),
                   static_cast<void*>(slot_bytes(e, first_slot)), int(req->length));
        kvkl_print("%s: vkl_groomer_map_slots failed\n", KVKL_LOG_ERROR, vkl_groomer_card(log));
        pellix_request_put(req);
        fail(-EIO);
        return;
    }
    if (req->type == PELLIX_REQ_MASKED_READ) req->length = 0;
    pellix_request_sg_cursor_init(req);
    if (varkel_make_request(req)) {
        kvkl_print("%s: varkel_make_request failed in %s.\n", KVKL_LOG_ERROR, vkl_groomer_card(log),
                   "vkl_groomer_launch_read");
        vkl_groomer_dump(e);
    }
}

// ---- processing into writes ------------------------------------------------------------------

uint32_t write_packet_limit(vkl_groom_engine* e)
{
    const vkl_log_geometry& g = e->log->geometry;
    const nand_dev* dev = e->log->dev;
    const uint32_t pkt = std::max(1u, g.packet_bytes);
    uint32_t limit = vkl_groomer_request_bytes(e->log) / pkt;
    // At most a quarter of what one append may put on flash (the channel
    // refuses an append larger than a block's packet area).
    if (dev->max_append_nand_bytes) limit = std::min<uint32_t>(limit, dev->max_append_nand_bytes / 4 / pkt);
    return std::clamp<uint32_t>(limit, 1, e->slots - 1);
}

// Scatter-gather elements the ring bytes of `count` slots from slot i take.
uint32_t sgl_elems(vkl_groom_engine* e, uint32_t i, uint32_t count)
{
    const uint32_t pkt = e->log->geometry.packet_bytes;
    auto pages = [](uintptr_t a, uint64_t len) {
        return len ? uint32_t(((a + len - 1) / KVKL_PAGE_SIZE) - a / KVKL_PAGE_SIZE + 1) : 0u;
    };
    const uint32_t to_end = std::min(count, e->slots - i);
    return pages(reinterpret_cast<uintptr_t>(slot_bytes(e, i)), uint64_t(to_end) * pkt) +
           pages(reinterpret_cast<uintptr_t>(e->ring), uint64_t(count - to_end) * pkt);
}

// Frees slots up to `pos` that no write carries (engine lock held): the
// newest write in flight frees them with its own, else they are free now.
void give_back(vkl_groom_engine* e, uint32_t pos)
{
    if (!kvkl_list_empty(&e->writes)) {
        KVKL_CONTAINING_RECORD(e->writes.blink, vkl_groom_io, link)->end_total = pos;
        return;
    }
    e->last_free_slot = pos;
    kick(e);
}

// A finished write joins the in-flight and ready lists (engine lock held).
void prepare_write(vkl_groom_engine* e)
{
    vkl_groom_io* io = e->building;
    e->building = nullptr;
    if (!io->packets) {
        // No run: the request goes back, its skipped slots with the newest write.
        if (e->held_count < 64)
            e->held[e->held_count++] = io->req;
        else
            pellix_request_put(io->req);
        give_back(e, io->end_total);
        kvkl_free(io);
        return;
    }
    if (io->gap != NONE) {
        vkl_groom_slot& gs = e->slot[io->gap];
        gs.next = gs.write_run = io->end;
    }
    const vkl_log_geometry& g = e->log->geometry;
    pellix_request* req = io->req;
    req->type = PELLIX_REQ_APPEND;
    req->data_format = PELLIX_FMT_RAW_PACKETS;
    req->length = io->packets * g.packet_bytes;
    req->log_layout = {g.opener_bytes, g.closer_bytes, g.sector_bytes, g.packet_bytes};
    req->flags |= PELLIX_RF_GROOMER | PELLIX_RF_PAD_START;
    if (e->from_urgent) req->flags |= PELLIX_RF_URGENT;
    // The channel indexes the copies from the slots' descriptors.
    req->desc_ring = reinterpret_cast<const uint8_t*>(e->slot);
    req->desc_ring_size = e->slots;
    req->desc_first = io->start;
    req->desc_end = io->end;
    e->writes_issued++;
    io->my_id = e->writes_issued;
    kvkl_list_insert_tail(&e->writes, &io->link);
    kvkl_list_insert_tail(&e->ready, &io->ready);
    e->writes_in_flight++;
}

// A write under construction, from the held requests (engine lock held).
bool take_write(vkl_groom_engine* e)
{
    if (e->building) return true;
    if (!e->held_count) return false;
    auto* io = static_cast<vkl_groom_io*>(kvkl_zalloc(sizeof(vkl_groom_io), KVKL_TAG_VALUE));
    if (!io) return false;
    io->engine = e;
    io->write = true;
    io->req = e->held[--e->held_count];
    io->start = io->end = io->end_total = e->next_write_slot;
    io->gap = NONE;
    e->building = io;
    e->sgl_left = io->req->sgl ? io->req->sgl->max_elems - io->req->sgl->num_elems : 0;
    return true;
}

// Puts a run of `n` slots from slot r into the write under construction:
// the run's descriptor links to where the write goes on.
void add_run(vkl_groom_engine* e, uint32_t r, uint32_t n)
{
    vkl_groom_io* io = e->building;
    const uint32_t end = ring_next(e, r, n);
    if (io->gap != NONE) {
        vkl_groom_slot& gs = e->slot[io->gap];
        gs.next = gs.write_run = r;
        io->gap = NONE;
    }
    vkl_groom_slot& s = e->slot[r];
    s.next = s.write_run = end;
    s.write_dropped = 0;
    for (uint32_t k = 1; k < n; k++) {
        vkl_groom_slot& t = e->slot[ring_next(e, r, k)];
        t.next = t.write_run = NONE;
        t.write_dropped = 0;
    }
    io->packets += n;
    io->runs++;
    io->end = io->end_total = end;
    e->next_write_slot = end;
    e->slots_finished += n;
}

// A dropped slot at the write position: a gap of the write under
// construction, or given back at once.
void skip_slot(vkl_groom_engine* e)
{
    const uint32_t i = e->next_write_slot;
    const uint32_t after = ring_next(e, i);
    e->next_write_slot = after;
    vkl_groom_io* io = e->building;
    if (!io || !io->packets) {
        if (io) io->start = io->end = io->end_total = after;
        give_back(e, after);
        return;
    }
    if (io->gap == NONE) {
        io->gap = i;
        e->slot[i].write_dropped = 1;
    }
    vkl_groom_slot& gs = e->slot[io->gap];
    gs.next = gs.write_run = after;
    io->end = io->end_total = after;
}

// Kept slots of [from, to) that no longer need a copy, checked with the
// engine lock released (slots there are examined: only their dropped mark
// may still change): stale records, ditched clean data, and copies of
// sectors a host write has in flight. The channel's hold count is raised.
void check_slots(vkl_groom_engine* e, uint32_t from, uint32_t to)
{
    vkl_log* log = e->log;
    const uint64_t sequence = __atomic_load_n(&log->ebs[e->eb].sequence, __ATOMIC_ACQUIRE);
    const bool ditch = e->ditch && log->params.cache_format && log->owner;
    uint64_t ditch_first = 0;
    uint32_t ditch_count = 0;
    bool ditch_failed = false;
    auto ditch_flush = [&] {
        if (ditch_count && !ditch_failed && vkl_groomer_ditch_range(log, e->eb, ditch_first, ditch_count)) {
            ditch_failed = true;
            vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
        }
        ditch_count = 0;
    };
    auto drop = [&](uint32_t i) {
        kvkl_spin_lock(&e->lock);
        e->slot[i].dropped = 1;
        kvkl_spin_unlock(&e->lock);
    };
    uint32_t run_first = NONE, run_len = 0;
    uint64_t run_address = 0;
    // A run of consecutive addresses against the in-flight host writes:
    // the part a host write covers is dropped (its newer data follows).
    auto overlap_flush = [&] {
        for (uint64_t done = 0; run_len && done < run_len;) {
            uint64_t at = 0;
            const uint64_t covered = vkl_range_tree_overlap(&log->inflight, run_address + done, run_len - done, &at);
            if (!covered) break;
            for (uint64_t k = done + at; k < done + at + covered && k < run_len; k++)
                drop(ring_next(e, run_first, uint32_t(k)));
            done += at + covered;
        }
        run_first = NONE;
        run_len = 0;
    };
    for (uint32_t i = from; i != to; i = ring_next(e, i)) {
        kvkl_spin_lock(&e->lock);
        const vkl_groom_slot s = e->slot[i];
        kvkl_spin_unlock(&e->lock);
        if (s.dropped) {
            ditch_flush();
            overlap_flush();
            continue;
        }
        const kind k = kind_of(s);
        if (k == kind::record) {
            ditch_flush();
            overlap_flush();
            uint8_t* p = slot_bytes(e, i);
            const bool live = vkl_system_lba_classify(s.address, nullptr) == VKL_SYSLBA_ENUM_RANGE
                                  ? enum_range_live(log, p)
                                  : trim_note_live(log, p, vkl_position_key(sequence, s.offset));
            if (!live) {
                // Nothing depends on it any more: its bit goes with the EB.
                drop(i);
                if (vkl_vbm_mark_range(log, 0, e->eb, s.offset, 1)) {
                    kvkl_spin_lock(&e->lock);
                    e->unhandled = 1;
                    kvkl_spin_unlock(&e->lock);
                }
            }
            continue;
        }
        const uint32_t row = row_of(s);
        if (ditch && (RUN_CLASSES[row].flags & DITCH)) {
            // Ditch mode: clean data packets (the caching client's store
            // holds them) of storage units that hold their minimum reserve
            // leave the card instead of being copied.
            const uint8_t state = vkl_groomer_read_cache_state(log, e->eb, s.offset);
            kvkl_spin_lock(&e->lock);
            e->slot[i].cache_state = state;
            kvkl_spin_unlock(&e->lock);
            if (state != 0 && !(state & 1) && log->owner_ops && log->owner_ops->enough_reserved(log, s.address)) {
                overlap_flush();
                drop(i);
                if (ditch_count && s.address == ditch_first + ditch_count) {
                    ditch_count++;
                } else {
                    ditch_flush();
                    ditch_first = s.address;
                    ditch_count = 1;
                }
                continue;
            }
            ditch_flush();
        }
        if (!(RUN_CLASSES[row].flags & IN_FLIGHT)) {
            overlap_flush();
            continue;
        }
        if (run_len && s.address == run_address + run_len && ring_next(e, run_first, run_len) == i) {
            run_len++;
        } else {
            overlap_flush();
            run_first = i;
            run_address = s.address;
            run_len = 1;
        }
    }
    ditch_flush();
    overlap_flush();
}

// Groups the examined slots from next_write_slot up to `limit` into runs
// and writes (engine lock held). Returns the slots passed.
uint32_t build_writes(vkl_groom_engine* e, uint32_t limit)
{
    const uint32_t max_packets = write_packet_limit(e);
    const uint32_t from = e->next_write_slot;
    while (e->next_write_slot != limit && !stopping(e)) {
        const uint32_t i = e->next_write_slot;
        if (e->slot[i].dropped) {
            skip_slot(e);
            continue;
        }
        if (!take_write(e)) break;
        const uint32_t row = row_of(e->slot[i]);
        const uint8_t flags = RUN_CLASSES[row].flags;
        if (!(flags & SHARE) && e->building->packets) {
            prepare_write(e);
            continue;
        }
        // The run: kept slots of the same row with consecutive addresses.
        uint32_t n = 1;
        const kind k = kind_of(e->slot[i]);
        if ((flags & JOIN) && k == kind::copy) {
            for (uint32_t j = ring_next(e, i); j != limit && n < VKL_GROOM_MAX_RUN; j = ring_next(e, j), n++) {
                const vkl_groom_slot& t = e->slot[j];
                if (t.dropped || row_of(t) != row || kind_of(t) != kind::copy || t.address != e->slot[i].address + n ||
                    vkl_opcode_class(t.opcode) != vkl_opcode_class(e->slot[i].opcode))
                    break;
            }
        }
        // Shortened to what the write may still take.
        vkl_groom_io* io = e->building;
        bool full = false;
        const uint32_t room = max_packets - io->packets;
        if (n > room) {
            n = room;
            full = true;
        }
        while (n && sgl_elems(e, i, n) > e->sgl_left) {
            n--;
            full = true;
        }
        if (!n) {
            if (!io->packets) {
                // Not even one packet fits an empty request: nothing to do
                // but leave the packet for the next attempt.
                e->unhandled = 1;
                e->slot[i].dropped = 1;
            }
            prepare_write(e);
            continue;
        }
        e->sgl_left -= sgl_elems(e, i, n);
        add_run(e, i, n);
        if (full || !e->sgl_left || io->packets >= max_packets) prepare_write(e);
    }
    if (e->building) prepare_write(e);
    return ring_dist(e, from, e->next_write_slot);
}

// Maps the runs of a built write into its request (engine lock released;
// its slots are the write's alone).
int map_write(vkl_groom_engine* e, vkl_groom_io* io)
{
    const uint32_t pkt = e->log->geometry.packet_bytes;
    for (uint32_t i = io->start; i != io->end;) {
        const vkl_groom_slot& s = e->slot[i];
        const uint32_t next = s.write_run;
        if (!s.write_dropped)
            if (int rc = map_ring(e, io->req, uint64_t(i) * pkt, uint64_t(ring_dist(e, i, next)) * pkt)) return rc;
        i = next;
    }
    return pellix_request_sg_cursor_init(io->req);
}

void write_error(vkl_groom_engine* e, int status)
{
    vkl_log* log = e->log;
    const char* name = vkl_groomer_card(log);
    e->command_error = status;
    if (status == -ENOSPC) {
        vkl_groomer_abort(e);
        __atomic_store_n(&e->g->enabled, 0u, __ATOMIC_RELEASE);
    } else if (status == -EIO || (status <= PELLIX_EUECC && status >= PELLIX_ESTARTFAIL)) {
        if (pellix_channel_failed(log->dev)) {
            kvkl_print("%s: Groomer aborting due to channel failure.\n", KVKL_LOG_ERROR, name);
            vkl_groomer_abort(e);
            __atomic_store_n(&e->g->enabled, 0u, __ATOMIC_RELEASE);
        } else {
            kvkl_print("%s: groomer is unable to write data due to -EIO @ %d+%d len: %d\n", KVKL_LOG_ERROR, name,
                       int(e->eb), 0, 0);
        }
    } else {
        const kvkl_errno_entry& en = kvkl_errno_table[kvkl_errno_lookup(status)];
        kvkl_print("%s: groomer is unable to write data due to an unexpected error (%s) @ %d+%d len: %d\n",
                   KVKL_LOG_ERROR, name, en.name, int(e->eb), 0, 0);
    }
}

// The cache states of `count` copies starting at log position `at`, taken
// from the old copies of slots from `first` before the map moves off them
// (cache logs). The copies may run on into the next EB.
int carry_cache_state(vkl_groom_engine* e, uint32_t first, uint32_t count, uint64_t at)
{
    vkl_log* log = e->log;
    uint8_t states[VKL_GROOM_MAX_RUN];
    if (count > VKL_GROOM_MAX_RUN) return -EINVAL;
    for (uint32_t j = 0; j < count; j++)
        states[j] = vkl_groomer_read_cache_state(log, e->eb, e->slot[ring_next(e, first, j)].offset);
    uint32_t done = 0;
    while (done < count) {
        uint16_t eb;
        uint32_t packet;
        if (!vkl_log_position_split(log->positions_per_eb, vkl_log_addr_advance(log, at, done), &eb, &packet))
            return -EINVAL;
        const uint32_t cap = vkl_log_eb_packets(log, eb);
        if (packet >= cap) return -EINVAL;
        const uint32_t n = std::min(count - done, cap - packet);
        if (int rc = vkl_groomer_move_cache_state(log, eb, packet, states + done, n)) return rc;
        done += n;
    }
    return 0;
}

// Records the copies of a completed write: under the map's write lock,
// each stretch of a run that no host write replaced meanwhile is marked
// valid at its new place and its sectors moved there (the map's
// invalidation then clears the old copies in the EB being groomed).
// Returns the packets accounted for (recorded or left to the host).
uint32_t record_write(vkl_groom_engine* e, vkl_groom_io* io)
{
    vkl_log* log = e->log;
    vkl_mdtree* map = log->map;
    const pellix_request* req = io->req;
    const uint16_t new_eb = uint16_t(pellix_addr_leb(req->addr));
    const uint32_t new_packet =
        (pellix_addr_offset(req->addr) - log->geometry.opener_bytes) / std::max(1u, log->geometry.packet_bytes);
    const uint64_t position = vkl_log_position(log->positions_per_eb, new_eb, new_packet);
    uint32_t counted = 0, written = 0;
    kvkl_irql_t irql{};
    vkl_mdtree_lock(map, 1, &irql);
    for (uint32_t r = io->start; r != io->end;) {
        const vkl_groom_slot& head = e->slot[r];
        const uint32_t next = head.write_run;
        if (head.write_dropped) {
            r = next;
            continue;
        }
        const uint32_t n = ring_dist(e, r, next) ? ring_dist(e, r, next) : e->slots;
        const kind what = kind_of(head);
        vkl_update_origin origin{vkl_opcode_class(head.opcode) == VKL_OP_DATA ? 2u : 4u, nullptr};
        for (uint32_t k = 0; k < n;) {
            // Stretches the host did not replace after the write was built.
            kvkl_spin_lock(&e->lock);
            const uint32_t skip_from = k;
            while (k < n && e->overwritten[ring_next(e, r, k)]) k++;
            uint32_t end = k;
            while (end < n && !e->overwritten[ring_next(e, r, end)]) end++;
            kvkl_spin_unlock(&e->lock);
            counted += k - skip_from;
            if (k == end) break;
            const uint64_t at = vkl_log_addr_advance(log, position, written + k);
            uint16_t eb;
            uint32_t packet;
            int rc = -EINVAL;
            if (vkl_log_position_split(log->positions_per_eb, at, &eb, &packet)) {
                rc = vkl_vbm_mark_range(log, 1, eb, packet, end - k);
                int64_t delta = 0;
                if (rc == 0 && what == kind::record)
                    // A packet of its own, not in the map: the copy takes
                    // its place in the bitmap.
                    rc = vkl_vbm_mark_range(log, 0, e->eb, e->slot[ring_next(e, r, k)].offset, end - k);
                else if (rc == 0 && head.address < VKL_MAX_USER_LBA && log->params.cache_format)
                    rc = carry_cache_state(e, ring_next(e, r, k), end - k, at);
                if (rc == 0 && what != kind::record)
                    rc = vkl_mdtree_add_held(map, lrbtree_range{head.address + k, end - k}, at, &delta, &origin);
            }
            if (rc) {
                vkl_mdtree_unlock(map, 1, irql);
                if (!log_failed(log)) vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
                return counted;
            }
            counted += end - k;
            k = end;
        }
        written += n;
        r = next;
    }
    vkl_mdtree_unlock(map, 1, irql);
    return counted;
}

// Write completion, on a completion thread: the copies recorded, then the
// slots freed in issue order.
void write_done(vkl_cpu_wq_item*, void* context, int32_t status)
{
    auto* io = static_cast<vkl_groom_io*>(context);
    vkl_groom_engine* e = io->engine;
    vkl_log* log = e->log;
    uint32_t counted = 0;
    if (status == 0) {
        if (auto hook = __atomic_load_n(&vkl_groomer_before_record, __ATOMIC_ACQUIRE)) {
            uint32_t r = io->start;
            while (r != io->end && e->slot[r].write_dropped) r = e->slot[r].write_run;
            hook(log, e->slot[r].address, io->packets);
        }
        counted = record_write(e, io);
        if (counted != io->packets && !log_failed(log))
            kvkl_print("%s: Groomer verification failure - wrote %d, added %d\n", KVKL_LOG_ERROR, vkl_groomer_card(log),
                       int(io->packets), int(counted));
    }
    log->groom_bytes_copied.fetch_add(uint64_t(counted) * log->geometry.packet_bytes, std::memory_order_relaxed);
    kvkl_spin_lock(&e->lock);
    e->writes_completed++;
    if (status) write_error(e, status);
    if (io->link.blink == &e->writes) {
        e->last_free_slot = io->end_total;
    } else {
        KVKL_CONTAINING_RECORD(io->link.blink, vkl_groom_io, link)->end_total = io->end_total;
    }
    kvkl_list_remove(&io->link);
    e->writes_in_flight--;
    vkl_groomer_advance_phase(e);
    kick(e);
    kvkl_spin_unlock(&e->lock);
    kvkl_free(io);
}

// On the channel's completion path: the recording, which takes the map's
// write lock, goes to a completion thread; the request is released there.
void write_callback(pellix_request* req, kvkl_list_entry*)
{
    auto* io = static_cast<vkl_groom_io*>(req->private_data);
    io->back.callback = write_done;
    io->back.cpu = -1;
    io->back.flags = 0;
    pellix_request_hand_off(req, &io->back, io, req->status);
}

// Submits the built writes in order (engine lock released, hold raised).
void submit_ready(vkl_groom_engine* e)
{
    for (;;) {
        kvkl_spin_lock(&e->lock);
        kvkl_list_entry* l = kvkl_list_remove_head(&e->ready);
        kvkl_spin_unlock(&e->lock);
        if (!l) return;
        vkl_groom_io* io = KVKL_CONTAINING_RECORD(l, vkl_groom_io, ready);
        pellix_request* req = io->req;
        req->callback = write_callback;
        req->private_data = io;
        if (map_write(e, io)) {
            // Completes as a failed write: its packets stay valid for the
            // next attempt.
            req->status = -ENOMEM;
            req->type = PELLIX_REQ_NOOP;
            kvkl_spin_lock(&e->lock);
            vkl_groomer_abort(e);
            kvkl_spin_unlock(&e->lock);
            req->flags |= PELLIX_RF_FAILED;
        }
        if (varkel_make_request(req)) vkl_groomer_dump(e);
    }
}

// Top up the write requests the batch may use: taken before the hold count
// is raised, never while it holds the channel's queues.
void top_up(vkl_groom_engine* e)
{
    nand_dev* dev = e->log->dev;
    for (;;) {
        kvkl_spin_lock(&e->lock);
        const bool need =
            e->held_count < e->held_wanted && e->held_count + e->reads_in_flight + e->writes_in_flight < e->share;
        kvkl_spin_unlock(&e->lock);
        if (!need) return;
        varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
        if (!ctx) {
            kvkl_print("%s: groomer write cannot allocate ctx\n", KVKL_LOG_ERROR, vkl_groomer_card(e->log));
            kvkl_spin_lock(&e->lock);
            vkl_groomer_abort(e);
            kvkl_spin_unlock(&e->lock);
            return;
        }
        kvkl_spin_lock(&e->lock);
        e->held[e->held_count++] = ctx->request;
        kvkl_spin_unlock(&e->lock);
    }
}

// Processing under the hold count: checks, grouping, submission.
bool process(vkl_groom_engine* e)
{
    nand_dev* dev = e->log->dev;
    kvkl_spin_lock(&e->lock);
    uint32_t limit = e->next_logical;
    if (ring_dist(e, e->next_logical, e->first_valid_slot) >= e->batch_limit || e->phase >= 2)
        limit = e->first_valid_slot;
    if (ring_dist(e, e->next_write_slot, limit) > ring_dist(e, e->next_write_slot, e->first_valid_slot))
        limit = e->first_valid_slot;
    const uint32_t from = e->next_write_slot;
    kvkl_spin_unlock(&e->lock);
    if (from == limit) return false;
    dev->hold_count.fetch_add(1);
    test_point(e, VKL_GROOM_AT_CHECK, nullptr, from, limit);
    check_slots(e, from, limit);
    kvkl_spin_lock(&e->lock);
    const uint32_t passed = build_writes(e, limit);
    vkl_groomer_advance_phase(e);
    kvkl_spin_unlock(&e->lock);
    submit_ready(e);
    pellix_hold_release(dev);
    return passed != 0;
}

// Writes a bitmap image of `eb` anew from the live bitmap and waits for
// it; its completion moves the image in the map, which invalidates the old
// image packets in the EB being groomed.
int rewrite_image(vkl_groom_engine* e, uint16_t eb)
{
    vkl_log* log = e->log;
    varkel_ioctx* ctx = pellix_request_get(log->dev, PELLIX_GET_WAIT);
    pellix_request* req = ctx ? ctx->request : nullptr;
    if (!req) return -ENOMEM;
    // The image's header goes to the card from here: pool memory.
    auto* io = static_cast<vkl_vbm_persist_io*>(kvkl_zalloc(sizeof(vkl_vbm_persist_io), KVKL_TAG_VALUE));
    if (!io) {
        pellix_request_put(req);
        return -ENOMEM;
    }
    io->log = log;
    io->eb = eb;
    req->private_data = io;
    int rc = vkl_vbm_persist_write_eb(log, req, eb);
    if (rc) {
        pellix_request_put(req);
        kvkl_free(io);
        return rc;
    }
    req->flags |= PELLIX_RF_SYNC | PELLIX_RF_GROOMER;
    if (e->from_urgent) req->flags |= PELLIX_RF_URGENT;
    std::atomic_ref<uint32_t>(req->ioctx->flags).store(0);
    vkl_range_tree_add_request(log, req, &io->node);
    varkel_ioctx_wait(req->ioctx);
    rc = req->status;
    pellix_request_put(req);
    kvkl_free(io);
    return rc;
}

// LEB records and bitmap images the reads found: written anew from memory
// on the groom thread. True when there was something to do.
bool write_pending(vkl_groom_engine* e)
{
    vkl_log* log = e->log;
    uint16_t lebs[64], imgs[64];
    kvkl_spin_lock(&e->lock);
    const uint32_t nl = e->n_pend_leb, ni = e->n_pend_img;
    std::copy(e->pend_leb, e->pend_leb + nl, lebs);
    std::copy(e->pend_img, e->pend_img + ni, imgs);
    e->n_pend_leb = e->n_pend_img = 0;
    kvkl_spin_unlock(&e->lock);
    bool unhandled = false;
    for (uint32_t i = 0; i < nl; i++)
        if (lebs[i] < log->dev->num_erase_blocks &&
            vkl_write_leb_record(log, lebs[i], 0, VARKEL_SYNC_QUEUE_HEAD | VARKEL_SYNC_GROOMER))
            unhandled = true;
    for (uint32_t i = 0; i < ni; i++)
        if (int rc = rewrite_image(e, imgs[i])) {
            kvkl_print("%s: groomer could not rewrite the bitmap image of EB %u (%d)\n", KVKL_LOG_ERROR,
                       vkl_groomer_card(log), unsigned(imgs[i]), rc);
            unhandled = true;
        }
    if (unhandled) {
        kvkl_spin_lock(&e->lock);
        e->unhandled = 1;
        kvkl_spin_unlock(&e->lock);
    }
    return nl + ni != 0;
}

}  // namespace

void vkl_groomer_reset_slots(vkl_groom_engine* e, uint16_t eb)
{
    kvkl_spin_lock(&e->lock);
    e->first_free_slot = e->next_read_slot = e->first_valid_slot = e->next_logical = e->next_write_slot =
        e->last_free_slot = 0;
    e->incomplete_slot = NONE;
    e->last_read_unit = e->last_read_page = NONE;
    e->last_read_offset = 0;
    e->expecting_logical = ~0ull;
    e->expecting_class = 0;
    e->slots_started = e->slots_finished = 0;
    e->read_done = 0;
    e->read_launch_error = 0;
    e->aborting = e->quiet = 0;
    e->phase = 0;
    e->scan = 0;
    e->unhandled = 0;
    e->n_pend_leb = e->n_pend_img = 0;
    e->eb = eb;
    const uint32_t pkt = std::max(1u, e->log->geometry.packet_bytes);
    e->slots = std::max<uint32_t>(
        e->max_read_pkts + 2,
        std::min<uint32_t>(e->max_slots, __atomic_load_n(&e->buffer_kib, __ATOMIC_RELAXED) * 1024 / pkt));
    e->slots = std::min(e->slots, e->max_slots);
    const nand_dev* dev = e->log->dev;
    const uint32_t sgl_pages = 257;
    e->batch_limit = std::min<uint32_t>(sgl_pages * 4096 / pkt, e->slots - std::min(e->slots, e->max_read_pkts + 1));
    e->batch_limit = std::max(e->batch_limit, 1u);
    // At most a quarter of the channel's requests in flight: single-packet
    // reads of the later attempts would otherwise take them all, with the
    // host's requests and the reclaim's notes left none.
    const uint32_t share = dev->max_requests ? dev->max_requests / 4 : MAX_IN_FLIGHT;
    e->share = std::clamp<uint32_t>(share, 2, MAX_IN_FLIGHT);
    e->held_wanted = std::max(1u, e->share / 2);
    e->packets = eb == VKL_GROOM_NO_EB ? 0 : uint32_t(vkl_leb_data_capacity(e->log, eb));
    kvkl_spin_unlock(&e->lock);
}

void vkl_groomer_release_held(vkl_groom_engine* e)
{
    kvkl_spin_lock(&e->lock);
    const uint32_t n = e->held_count;
    pellix_request* held[64];
    std::copy(e->held, e->held + n, held);
    e->held_count = 0;
    kvkl_spin_unlock(&e->lock);
    for (uint32_t i = 0; i < n; i++) pellix_request_put(held[i]);
}

bool vkl_groomer_copy(vkl_groom_engine* e)
{
    vkl_log* log = e->log;
    vkl_groomer* g = e->g;
    kvkl_spin_lock(&e->lock);
    for (;;) {
        const uint32_t seen = e->progress;
        kvkl_spin_unlock(&e->lock);
        // The last EB's reclaim ends once its first note is on flash: these
        // copies fill the note's page.
        vkl_groomer_settle_reclaim(e, false);
        // A normal EB gives way to an urgent request: it goes back to the
        // front of the normal list. (The log lock is not taken under the
        // engine lock.)
        kvkl_spin_lock(&log->lock);
        const bool urgent = !e->from_urgent && !kvkl_list_empty(&g->urgent_list);
        kvkl_spin_unlock(&log->lock);
        const bool stop = vkl_groomer_stop_requested(e);
        bool worked = false;
        kvkl_spin_lock(&e->lock);
        if (urgent && !e->aborting) {
            e->quiet = 1;
            vkl_groomer_abort(e);
        }
        if (stop && !e->aborting) {
            e->quiet = 0;
            e->aborting = 1;
        }
        // Reads: page by page while the ring has room.
        while (can_read(e) && e->reads_in_flight + e->writes_in_flight < e->share) {
            if (__atomic_load_n(&vkl_groomer_test_point, __ATOMIC_ACQUIRE)) {
                kvkl_spin_unlock(&e->lock);
                test_point(e, VKL_GROOM_AT_PLAN);
                kvkl_spin_lock(&e->lock);
                if (!can_read(e) || e->reads_in_flight + e->writes_in_flight >= e->share) break;
            }
            vkl_groom_io* io = plan_pass(e);
            vkl_groomer_advance_phase(e);
            if (!io) break;
            worked = true;
            kvkl_spin_unlock(&e->lock);
            test_point(e, VKL_GROOM_AT_READ_LAUNCH, io);
            launch_read(e, io);
            kvkl_spin_lock(&e->lock);
        }
        vkl_groomer_advance_phase(e);
        kvkl_spin_unlock(&e->lock);
        if (write_pending(e)) worked = true;
        // Writes: requests taken first, then the batch under the hold count.
        top_up(e);
        kvkl_spin_lock(&e->lock);
        const bool write = can_write(e) && e->held_count;
        kvkl_spin_unlock(&e->lock);
        if (write && process(e)) worked = true;
        kvkl_spin_lock(&e->lock);
        vkl_groomer_advance_phase(e);
        if (e->phase >= 4) break;
        if (!worked && e->progress == seen) {
            e->busy = 0;
            kvkl_cv_wait(&e->cv, &e->lock, WAIT_US, 1);
            e->busy = 1;
        }
    }
    const bool unhandled = e->unhandled;
    kvkl_spin_unlock(&e->lock);
    vkl_groomer_release_held(e);
    test_point(e, VKL_GROOM_AT_COPY_DONE);
    return unhandled;
}

void vkl_groomer_drop_slots(vkl_groom_engine* e, uint32_t offset, uint32_t count)
{
    // The caller holds the engine lock. The ring holds packets of the EB in
    // ascending offsets from the last free slot on.
    if (e->slots == 0 || e->eb == VKL_GROOM_NO_EB) return;
    const uint32_t used = ring_dist(e, e->last_free_slot, e->first_free_slot);
    uint32_t lo = 0, hi = used;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (e->slot[ring_next(e, e->last_free_slot, mid)].offset < offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    const uint32_t unwritten = ring_dist(e, e->last_free_slot, e->next_write_slot);
    for (uint32_t j = lo; j < used; j++) {
        const uint32_t i = ring_next(e, e->last_free_slot, j);
        if (e->slot[i].offset >= offset + count) break;
        if (j >= unwritten)
            e->slot[i].dropped = 1;
        else
            e->overwritten[i] = 1;
    }
}
