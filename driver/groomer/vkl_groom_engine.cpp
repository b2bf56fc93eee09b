// The groom engine: one thread per attached log that empties one erase block
// at a time. It takes the EB from the groom lists, reads its valid packets
// into a ring of slots, copies them in batched appends to the log's append
// point, moves the map to the copies, makes them durable with a barrier,
// retries the packets whose copy failed (attempts 1, 3, 4) and hands the
// emptied EB to reclaim. An EB that stays non-empty after its last attempt
// goes to the failure policy.
//
// Copies and host writes: a host write that replaces a packet of the EB
// being groomed drops its slot (the map's invalidation calls
// vkl_groomer_drop_slots under the engine lock), also while the copy is
// already inside a submitted append. The copy's map update and the check of
// that mark happen under one hold of the map's write lock, so an
// acknowledged host write is never replaced by an older groom copy.
#include "driver/groomer/vkl_groom_engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_destager.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/log/vkl_vbm.h"
#include "driver/log/vkl_log_md.h"
#include "driver/log/vkl_record.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/kvkl_errno.h"
#include "driver/platform/kvkl_mem.h"
#include "driver/platform/kvkl_print.h"
#include "driver/platform/kvkl_thread.h"

static_assert(sizeof(vkl_groom_slot) == 40, "a slot is the channel's 40-byte groom descriptor");

namespace {

constexpr uint32_t STOP = 1, EXITED = 2;
constexpr int64_t WAIT_US = 20000000;
constexpr uint32_t RING_BYTES = 16u << 20;
constexpr uint32_t DISCARD_NOTE_EVERY = 4000;
constexpr uint32_t MAX_IN_FLIGHT = 64;
// Read request flag of attempts below the last: fail quietly, the next
// attempt reads again packet by packet.
constexpr uint64_t QUIET_READ = PELLIX_RF_QUIET_READ_FAIL;

using ull = unsigned long long;

nand_dev* dev_of(vkl_groom_engine* e) { return e->log->dev; }

bool log_failed(vkl_log* log) { return kvkl_state_get(&log->state) == VKL_LOG_UNRECOVERABLE_ERROR; }

bool exit_now(vkl_groom_engine* e)
{
    const uint32_t s = kvkl_state_get(&e->log->state);
    return s == VKL_LOG_AGENTS_QUIESCING || s == VKL_LOG_UNRECOVERABLE_ERROR ||
           (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & STOP);
}

void publish_active(vkl_log* log, uint16_t eb)
{
    vkl_mdtree* map = log->map;
    kvkl_irql_t irql{};
    if (map)
        vkl_mdtree_lock(map, 1, &irql);
    std::atomic_ref<uint16_t>(log->active_eb).store(eb, std::memory_order_release);
    if (map)
        vkl_mdtree_unlock(map, 1, irql);
}

uint32_t groom_limit_kib(vkl_log* log)
{
    nand_dev* dev = log->dev;
    (void)dev;
    // The channel's groom buffer: what its largest requests can keep busy,
    // 90 % of it, at most 16 MiB.
    const uint64_t limit = uint64_t(vkl_groomer_request_bytes(log)) * 64 / 1024;
    return uint32_t(std::min<uint64_t>(limit * 90 / 100, RING_BYTES / 1024));
}

void set_stopped(vkl_groom_engine* e)
{
    kvkl_spin_lock(&e->lock);
    __atomic_fetch_or(&e->flags, EXITED, __ATOMIC_ACQ_REL);
    kvkl_state_set(&e->state, VKL_GRM_STOPPED, 0);
    kvkl_cv_broadcast(&e->cv);
    kvkl_spin_unlock(&e->lock);
}

// Phase after a decision or a completion; the caller holds the engine lock.
void advance_phase(vkl_groom_engine* e, uint32_t phase)
{
    if (e->phase < phase)
        e->phase = phase;
}

void advance_phase_locked(vkl_groom_engine* e, uint32_t phase)
{
    kvkl_spin_lock(&e->lock);
    advance_phase(e, phase);
    kvkl_spin_unlock(&e->lock);
}

// ---- one batch of the copy ------------------------------------------------------------------

// What a write run carries, and so how its completion records the copy.
enum class kind { copy, leb_record, record, image, other };

struct batch_io {
    pellix_request* req;
    uint32_t first, count;  // slots
    uint64_t address;       // first packet address (writes)
    uint8_t opcode;
    uint32_t data_offset;   // bytes into the write buffer
    kind what;              // copy (map moves) or record (a packet of its own)
};

// The slot of the batch holding packet `offset`, or slots when none.
uint32_t find_slot(vkl_groom_engine* e, uint32_t offset)
{
    uint32_t lo = 0, hi = e->first_free_slot;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (e->slot[mid].offset < offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Plans reads of valid packets from the scan position into the ring: runs
// of set validity bits, at most max_read_pkts packets each on attempt 1
// and one packet on later attempts.
uint32_t plan_reads(vkl_groom_engine* e, batch_io* reads, uint32_t max_reads)
{
    vkl_log* log = e->log;
    const uint32_t max_run = e->attempt == 1 ? e->max_read_pkts : 1;
    const uint64_t base = vkl_vbm_bit(log, e->eb, 0);
    uint32_t n = 0;
    kvkl_spin_lock(&e->lock);
    e->first_free_slot = 0;
    while (n < max_reads && e->scan < e->packets && e->first_free_slot < e->slots) {
        const uint64_t left = e->packets - e->scan;
        const uint64_t skip = vkl_vbm_find_next_set(log->vbm, base + e->scan, left);
        if (skip >= left) {
            e->scan = e->packets;
            break;
        }
        e->scan += uint32_t(skip);
        uint32_t room = std::min<uint32_t>(max_run, e->slots - e->first_free_slot);
        uint32_t run = uint32_t(vkl_vbm_find_next_clear(log->vbm, base + e->scan, std::min<uint64_t>(room, e->packets - e->scan)));
        if (run == 0)
            run = 1;
        reads[n] = {nullptr, e->first_free_slot, run, 0, 0, 0, kind::copy};
        for (uint32_t i = 0; i < run; i++) {
            vkl_groom_slot& s = e->slot[e->first_free_slot + i];
            s = {};
            s.offset = e->scan + i;
            s.run_length = run - i;
            s.next = VKL_GROOM_NO_SLOT;
        }
        e->first_free_slot += run;
        e->slots_started += run;
        e->scan += run;
        n++;
    }
    if (e->scan >= e->packets)
        e->read_done = 1;
    e->next_read_slot = e->first_free_slot;
    kvkl_spin_unlock(&e->lock);
    return n;
}

pellix_request* take_request(nand_dev* dev)
{
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    return ctx ? ctx->request : nullptr;
}

void submit(pellix_request* req)
{
    req->flags |= PELLIX_RF_SYNC;
    std::atomic_ref<uint32_t>(req->ioctx->flags).store(0);
    varkel_make_request(req);
}

int32_t wait_put(pellix_request* req)
{
    varkel_ioctx_wait(req->ioctx);
    int32_t status = req->status;
    return status;
}

void read_error(vkl_groom_engine* e, int status, uint32_t offset, uint32_t count)
{
    vkl_log* log = e->log;
    const char* name = vkl_groomer_card(log);
    kvkl_spin_lock(&e->lock);
    e->command_error = status;
    kvkl_spin_unlock(&e->lock);
    if (status != PELLIX_EUECC && status <= PELLIX_EUECC && status >= PELLIX_ESTARTFAIL)
        status = -EIO;
    if (status == PELLIX_EUECC) {
        if (e->attempt >= 4)
            kvkl_print("%s: groomer is unable to recover data due to an uncorrectable ECC @ %d+%d error len: %d\n",
                       KVKL_LOG_ERROR, name, int(e->eb), int(offset), int(count));
    } else if (status == -EIO) {
        if (pellix_channel_failed(log->dev)) {
            kvkl_print("%s: Groomer aborting due to channel failure.\n", KVKL_LOG_ERROR, name);
            vkl_groomer_abort_locked(e);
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

// Reads the planned runs, all in flight together; a failed read drops its
// slots (their packets stay valid in the EB for the next attempt).
void launch_reads(vkl_groom_engine* e, batch_io* reads, uint32_t n)
{
    vkl_log* log = e->log;
    nand_dev* dev = dev_of(e);
    const vkl_log_geometry& g = log->geometry;
    uint32_t launched = 0;
    for (; launched < n; launched++) {
        batch_io& r = reads[launched];
        pellix_request* req = take_request(dev);
        if (!req) {
            kvkl_print("%s: groomer read cannot allocate ctx\n", KVKL_LOG_ERROR, vkl_groomer_card(log));
            kvkl_spin_lock(&e->lock);
            e->read_launch_error = -EIO;
            e->read_done = 1;
            kvkl_spin_unlock(&e->lock);
            vkl_groomer_abort_locked(e);
            break;
        }
        req->type = PELLIX_REQ_READ;
        req->data_format = PELLIX_FMT_RAW;
        req->addr = pellix_addr_make(e->eb, g.opener_bytes + e->slot[r.first].offset * g.packet_bytes);
        req->length = r.count * g.packet_bytes;
        req->log_layout = {g.opener_bytes, g.closer_bytes, g.sector_bytes, g.packet_bytes};
        req->flags |= PELLIX_RF_GROOMER;
        if (e->from_urgent)
            req->flags |= PELLIX_RF_URGENT;
        if (e->attempt < 4)
            req->flags |= QUIET_READ;
        if (varkel_ll_map_user_pages(req->ioctx, &req->sgl, e->ring + size_t(r.first) * g.packet_bytes,
                                     req->length)) {
            kvkl_print("%s: vkl_groomer_map_slots failed\n", KVKL_LOG_ERROR, vkl_groomer_card(log));
            pellix_request_put(req);
            kvkl_spin_lock(&e->lock);
            e->read_launch_error = -EIO;
            e->read_done = 1;
            kvkl_spin_unlock(&e->lock);
            vkl_groomer_abort_locked(e);
            break;
        }
        r.req = req;
        submit(req);
    }
    for (uint32_t i = 0; i < launched; i++) {
        batch_io& r = reads[i];
        int32_t status = wait_put(r.req);
        pellix_request_put(r.req);
        r.req = nullptr;
        if (status) {
            read_error(e, status, e->slot[r.first].offset, r.count);
            kvkl_spin_lock(&e->lock);
            for (uint32_t k = 0; k < r.count; k++)
                e->slot[r.first + k].dropped = 1;
            kvkl_spin_unlock(&e->lock);
        }
    }
    // Reads never launched leave their slots unread.
    kvkl_spin_lock(&e->lock);
    for (uint32_t i = launched; i < n; i++)
        for (uint32_t k = 0; k < reads[i].count; k++)
            e->slot[reads[i].first + k].dropped = 1;
    e->first_valid_slot = e->next_logical = e->first_free_slot;
    kvkl_spin_unlock(&e->lock);
}

// Which packets the groomer copies: data packets and the system packets
// the map keeps (the parameter store and the storage-unit range) move in
// the map; the partial-atomic-write record and trim notes are packets of
// their own, carried while they still matter; bitmap images are written
// anew from memory, LEB records likewise.
kind classify(uint8_t op_class, uint64_t address)
{
    if (op_class == VKL_OP_DATA)
        return address < VKL_MAX_USER_LBA ? kind::copy : kind::other;
    if (op_class != VKL_OP_SYSTEM)
        return kind::other;
    const uint32_t sys = vkl_system_lba_classify(address, nullptr);
    if (address >= VKL_MDTREE_SYS_FIRST && address < VKL_MDTREE_SECTOR_END && sys == VKL_SYSLBA_NONE)
        return kind::copy;
    switch (sys) {
    case VKL_SYSLBA_PPS:
    case VKL_SYSLBA_VSU_TABLE:
        return kind::copy;
    case VKL_SYSLBA_LEB_RECORD:
        return kind::leb_record;
    case VKL_SYSLBA_ENUM_RANGE:
    case VKL_SYSLBA_TRIM_NOTE:
        return kind::record;
    case VKL_SYSLBA_VBM_IMAGE:
        return kind::image;
    default:
        return kind::other;
    }
}

// The partial-atomic-write record still matters while an EB it lists
// still holds the listed sequence and is being written or closed (the
// packets it hides are still there).
bool enum_range_live(vkl_log* log, const uint8_t* p)
{
    if (!log->params.atomic_writes)
        return false;
    vkl_enum_range rec{};
    vkl_enum_range_normalise(&rec, p);
    for (uint32_t i = 0; i < rec.entry_count && i < VKL_ENUM_RANGE_MAX; i++) {
        const vkl_enum_range_entry& en = rec.entries[i];
        if (en.eb < log->first_eb || en.eb >= uint32_t(log->first_eb) + log->eb_count)
            continue;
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
// trims exactly what the original did. It matters while its key is newer
// than the oldest persisted bitmap image (older trims are in every image).
bool trim_note_live(vkl_log* log, uint8_t* p, uint64_t own)
{
    constexpr uint32_t HEAD = 16, ENTRY = 24;
    const uint32_t room = (log->geometry.packet_bytes - HEAD) / ENTRY;
    const uint32_t entries = std::min<uint32_t>(uint32_t(p[10] | p[11] << 8), room);
    for (uint32_t k = 0; k < entries; k++) {
        uint8_t* key = p + HEAD + k * ENTRY + 16;
        if (vkl_le64(key) == 0)
            for (int b = 0; b < 8; b++)
                key[b] = uint8_t(own >> (8 * b));
    }
    return vkl_vbm_persist_is_newer(log, own) != 0;
}

// Writes the bitmap image of `eb` anew from the live bitmap and waits for
// it; its completion moves the image in the map, which invalidates the old
// image packets in the EB being groomed.
int rewrite_image(vkl_groom_engine* e, uint16_t eb)
{
    vkl_log* log = e->log;
    pellix_request* req = take_request(dev_of(e));
    if (!req)
        return -ENOMEM;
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
    if (e->from_urgent)
        req->flags |= PELLIX_RF_URGENT;
    std::atomic_ref<uint32_t>(req->ioctx->flags).store(0);
    vkl_range_tree_add_request(log, req);
    rc = wait_put(req);
    pellix_request_put(req);
    kvkl_free(io);
    return rc;
}

// Examines the read slots and groups the kept ones into write runs: equal
// opcode class, consecutive addresses, at most 2048 packets and one
// request's bytes. Runs whose sectors a host write in flight covers are
// dropped there (the host write lands after the copy would).
uint32_t process_reads(vkl_groom_engine* e, batch_io* writes, uint32_t max_writes, bool* unhandled)
{
    vkl_log* log = e->log;
    const vkl_log_geometry& g = log->geometry;
    // A run is one append: at most 2048 packets, one request's bytes, and a
    // quarter of what one append may put on flash (the channel refuses an
    // append larger than a block's packet area).
    const nand_dev* dev = dev_of(e);
    uint32_t run_limit = std::min<uint32_t>(VKL_GROOM_MAX_RUN, vkl_groomer_request_bytes(log) / std::max(1u, g.sector_bytes));
    if (dev->max_append_nand_bytes)
        run_limit = std::min<uint32_t>(run_limit, dev->max_append_nand_bytes / 4 / std::max(1u, g.packet_bytes));
    run_limit = std::max<uint32_t>(run_limit, 1);
    uint32_t n = 0, data_at = 0;
    uint16_t leb_records[64];
    uint32_t nrec = 0;
    // EBs whose bitmap image lies in the batch: written anew afterwards.
    uint16_t images[64];
    uint32_t nimg = 0;
    // Records nothing depends on any more: their bits go with the EB.
    uint32_t stale[64];
    uint32_t nstale = 0;
    const uint32_t image_span = std::max(1u, log->md.image_sectors);
    const uint64_t sequence = __atomic_load_n(&log->ebs[e->eb].sequence, __ATOMIC_ACQUIRE);
    kvkl_spin_lock(&e->lock);
    for (uint32_t i = 0; i < e->first_free_slot; i++) {
        vkl_groom_slot& s = e->slot[i];
        if (s.dropped)
            continue;
        uint8_t* p = e->ring + size_t(i) * g.packet_bytes;
        s.opcode = uint8_t(p[0] & 0xF0);
        s.address = vkl_packet_header_address(p);
        const uint8_t op_class = vkl_opcode_class(p[0]);
        const kind k = classify(op_class, s.address);
        if (k == kind::leb_record) {
            // Written anew from memory rather than copied (a full list
            // leaves the rest for the next attempt).
            s.dropped = 1;
            if (nrec < 64)
                leb_records[nrec++] = uint16_t(s.address - VKL_SYSLBA_LEB_RECORD_BASE);
            else
                *unhandled = true;
            continue;
        }
        if (k == kind::image && log->params.persistent_trim) {
            // Never copied: the bitmap in memory is newer than the image.
            s.dropped = 1;
            const uint64_t of = (s.address - VKL_VBM_IMAGE_BASE) / image_span;
            if (of >= log->dev->num_erase_blocks)
                *unhandled = true;
            else if (std::find(images, images + nimg, uint16_t(of)) != images + nimg)
                ;
            else if (nimg < 64)
                images[nimg++] = uint16_t(of);
            else
                *unhandled = true;
            continue;
        }
        if (k == kind::record) {
            const bool live = vkl_system_lba_classify(s.address, nullptr) == VKL_SYSLBA_ENUM_RANGE
                                  ? enum_range_live(log, p)
                                  : trim_note_live(log, p, vkl_position_key(sequence, s.offset));
            if (!live) {
                s.dropped = 1;
                if (nstale < 64)
                    stale[nstale++] = s.offset;
                else
                    *unhandled = true;
                continue;
            }
        }
        if (k == kind::other || k == kind::image) {
            if (op_class != VKL_OP_DATA && op_class != VKL_OP_SYSTEM) {
                kvkl_print("%s: Don't know how to handle opcode 0x%2.2x on %u, %u: 0x%x:0x%x\n", KVKL_LOG_ERROR,
                           vkl_groomer_card(log), unsigned(p[0]), unsigned(e->eb), s.offset,
                           unsigned(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24),
                           unsigned(p[4] | p[5] << 8 | p[6] << 16 | unsigned(p[7]) << 24));
                e->read_launch_error = e->command_error = -EINVAL;
                e->read_done = 1;
                vkl_groomer_abort(e);
            } else {
                *unhandled = true;
            }
            s.dropped = 1;
            continue;
        }
        // Records go one packet per run; copies join while their addresses
        // follow on.
        if (k == kind::copy && n && writes[n - 1].what == kind::copy && writes[n - 1].opcode == s.opcode &&
            writes[n - 1].address + writes[n - 1].count == s.address && writes[n - 1].count < run_limit &&
            e->slot[writes[n - 1].first + writes[n - 1].count - 1].next == i) {
            writes[n - 1].count++;
        } else {
            if (n == max_writes)
                break;
            writes[n++] = {nullptr, i, 1, s.address, s.opcode, data_at, k};
        }
        if (i + 1 < e->first_free_slot)
            s.next = i + 1;
        std::memcpy(e->write_buf + data_at, p + VKL_WORD_BYTES, g.sector_bytes);
        data_at += g.sector_bytes;
        e->slots_finished++;
    }
    kvkl_spin_unlock(&e->lock);
    // A run over sectors a host write has in flight: the part from the
    // overlap on is dropped (the host's newer data lands after it).
    for (uint32_t w = 0; w < n; w++) {
        batch_io& r = writes[w];
        if (r.what != kind::copy)
            continue;
        for (uint64_t from = 0; from < r.count;) {
            uint64_t at = 0;
            const uint64_t covered = vkl_range_tree_overlap(&log->inflight, r.address + from, r.count - from, &at);
            if (!covered)
                break;
            kvkl_spin_lock(&e->lock);
            for (uint64_t k = from + at; k < from + at + covered && k < r.count; k++)
                e->slot[r.first + k].dropped = 1;
            kvkl_spin_unlock(&e->lock);
            from += at + covered;
        }
    }
    for (uint32_t i = 0; i < nstale; i++)
        if (vkl_vbm_mark_range(log, 0, e->eb, stale[i], 1))
            *unhandled = true;
    for (uint32_t i = 0; i < nrec; i++)
        if (const uint16_t described = leb_records[i]; described < dev_of(e)->num_erase_blocks &&
            vkl_write_leb_record(log, described, 0, VARKEL_SYNC_QUEUE_HEAD | VARKEL_SYNC_GROOMER))
            *unhandled = true;
    for (uint32_t i = 0; i < nimg; i++)
        if (int rc = rewrite_image(e, images[i])) {
            kvkl_print("%s: groomer could not rewrite the bitmap image of EB %u (%d)\n", KVKL_LOG_ERROR,
                       vkl_groomer_card(log), unsigned(images[i]), rc);
            *unhandled = true;
        }
    return n;
}

void write_error(vkl_groom_engine* e, int status)
{
    vkl_log* log = e->log;
    const char* name = vkl_groomer_card(log);
    kvkl_spin_lock(&e->lock);
    e->command_error = status;
    kvkl_spin_unlock(&e->lock);
    if (status == -ENOSPC) {
        vkl_groomer_abort_locked(e);
        __atomic_store_n(&e->g->enabled, 0u, __ATOMIC_RELEASE);
    } else if (status == -EIO || (status <= PELLIX_EUECC && status >= PELLIX_ESTARTFAIL)) {
        if (pellix_channel_failed(log->dev)) {
            kvkl_print("%s: Groomer aborting due to channel failure.\n", KVKL_LOG_ERROR, name);
            vkl_groomer_abort_locked(e);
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

// The cache states of the copies of slots [k, end) of a data run, taken
// from the old copies before the map moves off them (on cache logs). The
// copies start at log position `at` and may run on into the next EB.
int carry_cache_state(vkl_groom_engine* e, const batch_io& w, uint32_t k, uint32_t end, uint64_t at)
{
    vkl_log* log = e->log;
    uint8_t states[VKL_GROOM_MAX_RUN];
    if (end - k > VKL_GROOM_MAX_RUN)
        return -EINVAL;
    for (uint32_t j = k; j < end; j++) {
        kvkl_spin_lock(&e->lock);
        const uint32_t offset = e->slot[w.first + j].offset;
        kvkl_spin_unlock(&e->lock);
        states[j - k] = vkl_groomer_read_cache_state(log, e->eb, offset);
    }
    // One piece per EB the copies lie in.
    uint32_t done = 0;
    while (done < end - k) {
        uint16_t eb;
        uint32_t packet;
        if (!vkl_log_position_split(log->positions_per_eb, vkl_log_addr_advance(log, at, done), &eb, &packet))
            return -EINVAL;
        const uint32_t cap = vkl_log_eb_packets(log, eb);
        if (packet >= cap)
            return -EINVAL;
        const uint32_t n = std::min(end - k - done, cap - packet);
        if (int rc = vkl_groomer_move_cache_state(log, eb, packet, states + done, n))
            return rc;
        done += n;
    }
    return 0;
}

// Ditch mode: clean data packets (the caching client's store holds them)
// of storage units that hold their minimum reserve leave the card instead
// of being copied; consecutive sectors go in one map update. A ditch that
// fails fails the log.
void ditch_clean(vkl_groom_engine* e)
{
    vkl_log* log = e->log;
    const uint32_t packet_bytes = log->geometry.packet_bytes;
    if (!log->owner)
        return;
    uint64_t first = 0;
    uint32_t count = 0;
    bool failed = false;
    auto flush = [&] {
        if (count && !failed && vkl_groomer_ditch_range(log, e->eb, first, count)) {
            failed = true;
            vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
        }
        count = 0;
    };
    kvkl_spin_lock(&e->lock);
    const uint32_t slots = e->first_free_slot;
    kvkl_spin_unlock(&e->lock);
    for (uint32_t i = 0; i < slots && !failed; i++) {
        kvkl_spin_lock(&e->lock);
        const bool dropped = e->slot[i].dropped;
        const uint32_t offset = e->slot[i].offset;
        kvkl_spin_unlock(&e->lock);
        const uint8_t* p = e->ring + size_t(i) * packet_bytes;
        const uint64_t address = vkl_packet_header_address(p);
        uint8_t state = 0;
        if (!dropped && vkl_opcode_class(p[0]) == VKL_OP_DATA && address < VKL_MAX_USER_LBA)
            state = vkl_groomer_read_cache_state(log, e->eb, offset);
        if (state == 0 || (state & 1) || !vkl_vsu_enough_reserved(log->owner, address)) {
            flush();
            continue;
        }
        kvkl_spin_lock(&e->lock);
        e->slot[i].cache_state = state;
        e->slot[i].dropped = 1;
        kvkl_spin_unlock(&e->lock);
        if (count && address == first + count) {
            count++;
        } else {
            flush();
            first = address;
            count = 1;
        }
    }
    flush();
}

// Records the copies of one completed append: under the map's write lock,
// each stretch of slots not dropped meanwhile is marked valid at its new
// place and its sectors moved there (the map's invalidation then clears the
// old copies in the EB being groomed).
uint32_t record_write(vkl_groom_engine* e, const batch_io& w)
{
    vkl_log* log = e->log;
    vkl_mdtree* map = log->map;
    const pellix_request* req = w.req;
    const uint16_t new_eb = uint16_t(pellix_addr_leb(req->addr));
    const uint32_t new_packet =
        (pellix_addr_offset(req->addr) - log->geometry.opener_bytes) / std::max(1u, log->geometry.packet_bytes);
    const uint64_t position = vkl_log_position(log->positions_per_eb, new_eb, new_packet);
    uint32_t counted = 0;
    vkl_update_origin origin{w.opcode == VKL_OP_DATA ? 2u : 4u, nullptr};
    kvkl_irql_t irql{};
    vkl_mdtree_lock(map, 1, &irql);
    uint32_t k = 0;
    while (k < w.count) {
        kvkl_spin_lock(&e->lock);
        while (k < w.count && e->slot[w.first + k].dropped)
            k++;
        uint32_t end = k;
        while (end < w.count && !e->slot[w.first + end].dropped)
            end++;
        kvkl_spin_unlock(&e->lock);
        if (k == end)
            break;
        const uint64_t at = vkl_log_addr_advance(log, position, k);
        uint16_t eb;
        uint32_t packet;
        int rc = -EINVAL;
        if (vkl_log_position_split(log->positions_per_eb, at, &eb, &packet)) {
            rc = vkl_vbm_mark_range(log, 1, eb, packet, end - k);
            int64_t delta = 0;
            if (rc == 0 && w.what == kind::record)
                // A packet of its own, not in the map: the copy takes its
                // place in the bitmap.
                rc = vkl_vbm_mark_range(log, 0, e->eb, e->slot[w.first + k].offset, end - k);
            else if (rc == 0 && w.address < VKL_MAX_USER_LBA && log->params.cache_format)
                rc = carry_cache_state(e, w, k, end, at);
            if (rc == 0 && w.what != kind::record)
                rc = vkl_mdtree_add_held(map, lrbtree_range{w.address + k, end - k}, at, &delta, &origin);
        }
        if (rc) {
            vkl_mdtree_unlock(map, 1, irql);
            if (!log_failed(log))
                vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
            return counted;
        }
        counted += end - k;
        k = end;
    }
    vkl_mdtree_unlock(map, 1, irql);
    return counted;
}

} // namespace

void (*vkl_groomer_before_record)(vkl_log* log, uint64_t first_sector, uint32_t count) = nullptr;

namespace {

// Splits the batch's runs at their dropped slots: only packets still to
// be copied go to flash. A dropped slot's packet was replaced by a host
// write or trim; written anyway, its older data would lie after the host's
// in the log, and the rescan of an unclean attach would take it back.
uint32_t split_at_dropped(vkl_groom_engine* e, const batch_io* writes, uint32_t n, batch_io* parts)
{
    const uint32_t sector_bytes = e->log->geometry.sector_bytes;
    uint32_t m = 0;
    kvkl_spin_lock(&e->lock);
    for (uint32_t i = 0; i < n; i++) {
        const batch_io& w = writes[i];
        for (uint32_t k = 0; k < w.count;) {
            if (e->slot[w.first + k].dropped) {
                k++;
                continue;
            }
            uint32_t end = k + 1;
            while (end < w.count && !e->slot[w.first + end].dropped)
                end++;
            parts[m++] = {nullptr, w.first + k, end - k, w.address + k, w.opcode, w.data_offset + k * sector_bytes,
                          w.what};
            k = end;
        }
    }
    kvkl_spin_unlock(&e->lock);
    return m;
}

// Drops the copies of sectors a host write or trim has in flight. Run
// while the batch holds the channel's queues: a host request entered
// later is queued behind the copies, so it lands after them in the log.
void drop_in_flight(vkl_groom_engine* e, const batch_io* writes, uint32_t n)
{
    vkl_log* log = e->log;
    for (uint32_t w = 0; w < n; w++) {
        const batch_io& r = writes[w];
        if (r.what != kind::copy)
            continue;
        for (uint64_t from = 0; from < r.count;) {
            uint64_t at = 0;
            const uint64_t covered = vkl_range_tree_overlap(&log->inflight, r.address + from, r.count - from, &at);
            if (!covered)
                break;
            kvkl_spin_lock(&e->lock);
            for (uint64_t k = from + at; k < from + at + covered && k < r.count; k++)
                e->slot[r.first + k].dropped = 1;
            kvkl_spin_unlock(&e->lock);
            from += at + covered;
        }
    }
}

void launch_writes(vkl_groom_engine* e, batch_io* runs, uint32_t nruns)
{
    vkl_log* log = e->log;
    nand_dev* dev = dev_of(e);
    const vkl_log_geometry& g = log->geometry;
    uint32_t launched = 0;
    // The batch enters the channel's queues together.
    std::atomic_ref<uint32_t>(dev->hold_count).fetch_add(1);
    drop_in_flight(e, runs, nruns);
    uint32_t slots = 0;
    for (uint32_t i = 0; i < nruns; i++)
        slots += runs[i].count;
    auto* writes = static_cast<batch_io*>(kvkl_zalloc(sizeof(batch_io) * std::max(1u, slots), KVKL_TAG_VALUE));
    if (!writes) {
        pellix_hold_release(dev);
        vkl_groomer_abort_locked(e);
        return;
    }
    const uint32_t n = split_at_dropped(e, runs, nruns, writes);
    for (; launched < n; launched++) {
        batch_io& w = writes[launched];
        kvkl_spin_lock(&e->lock);
        const bool all_dropped = std::all_of(e->slot + w.first, e->slot + w.first + w.count,
                                             [](const vkl_groom_slot& s) { return s.dropped != 0; });
        kvkl_spin_unlock(&e->lock);
        if (all_dropped || e->aborting || log_failed(log)) {
            w.req = nullptr;
            continue;
        }
        pellix_request* req = take_request(dev);
        if (!req) {
            kvkl_print("%s: groomer write cannot allocate ctx\n", KVKL_LOG_ERROR, vkl_groomer_card(log));
            vkl_groomer_abort_locked(e);
            break;
        }
        req->type = PELLIX_REQ_APPEND;
        req->data_format = PELLIX_FMT_PACKETS;
        req->packet_addr = w.address;
        req->opcode = w.opcode;
        req->length = w.count * g.sector_bytes;
        req->log_layout = {g.opener_bytes, g.closer_bytes, g.sector_bytes, g.packet_bytes};
        req->flags |= PELLIX_RF_PAD_START | PELLIX_RF_PAD_END;
        if (e->from_urgent)
            req->flags |= PELLIX_RF_URGENT;
        if (varkel_ll_map_user_pages(req->ioctx, &req->sgl, e->write_buf + w.data_offset, req->length) ||
            pellix_request_sg_cursor_init(req)) {
            pellix_request_put(req);
            vkl_groomer_abort_locked(e);
            break;
        }
        w.req = req;
        kvkl_spin_lock(&e->lock);
        e->writes_issued++;
        kvkl_spin_unlock(&e->lock);
        submit(req);
    }
    pellix_hold_release(dev);
    for (uint32_t i = 0; i < launched; i++) {
        batch_io& w = writes[i];
        if (!w.req)
            continue;
        int32_t status = wait_put(w.req);
        uint32_t counted = 0;
        if (auto hook = __atomic_load_n(&vkl_groomer_before_record, __ATOMIC_ACQUIRE); hook && status == 0)
            hook(log, w.address, w.count);
        if (status == 0)
            counted = record_write(e, w);
        else
            write_error(e, status);
        pellix_request_put(w.req);
        w.req = nullptr;
        __atomic_fetch_add(&log->groom_bytes_copied, uint64_t(counted) * g.packet_bytes, __ATOMIC_RELAXED);
        kvkl_spin_lock(&e->lock);
        e->writes_completed++;
        kvkl_spin_unlock(&e->lock);
    }
    kvkl_free(writes);
}

// One attempt over the EB: batches of reads and writes until the scan has
// passed the EB, the engine aborts or the log fails.
void groom_attempt(vkl_groom_engine* e, bool* unhandled)
{
    vkl_log* log = e->log;
    vkl_groomer* g = e->g;
    const uint32_t max_io = e->slots;
    // A batch's requests are all in flight before the first is waited for:
    // at most a quarter of the channel's requests (single-packet reads of
    // the later attempts would otherwise take them all and wait for one
    // more, with the host's reads and the reclaim's notes left none).
    const uint32_t share = dev_of(e)->max_requests ? dev_of(e)->max_requests / 4 : MAX_IN_FLIGHT;
    const uint32_t in_flight = std::clamp<uint32_t>(share, 1, std::min(max_io, MAX_IN_FLIGHT));
    auto* reads = static_cast<batch_io*>(kvkl_zalloc(sizeof(batch_io) * max_io * 2, KVKL_TAG_VALUE));
    if (!reads) {
        vkl_groomer_abort_locked(e);
        return;
    }
    batch_io* writes = reads + max_io;
    while (!e->read_done) {
        // A normal EB gives way to an urgent request: it goes back to the
        // front of the normal list. (The log lock is not taken under the
        // engine lock.)
        kvkl_spin_lock(&log->lock);
        const bool urgent = !e->from_urgent && !kvkl_list_empty(&g->urgent_list);
        kvkl_spin_unlock(&log->lock);
        kvkl_spin_lock(&e->lock);
        if (urgent && !e->aborting) {
            e->quiet = 1;
            vkl_groomer_abort(e);
        }
        const bool stop = e->aborting || log_failed(log) || (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & STOP);
        kvkl_spin_unlock(&e->lock);
        if (stop)
            break;
        uint32_t nr = plan_reads(e, reads, in_flight);
        if (nr == 0)
            break;
        advance_phase_locked(e, 1);
        launch_reads(e, reads, nr);
        if (e->ditch && log->params.cache_format)
            ditch_clean(e);
        advance_phase_locked(e, 2);
        uint32_t nw = process_reads(e, writes, in_flight, unhandled);
        advance_phase_locked(e, 3);
        launch_writes(e, writes, nw);
        kvkl_spin_lock(&e->lock);
        e->first_free_slot = e->next_write_slot = e->last_free_slot = 0;
        kvkl_spin_unlock(&e->lock);
    }
    kvkl_free(reads);
    kvkl_spin_lock(&e->lock);
    e->phase = 4;
    kvkl_spin_unlock(&e->lock);
}

void reset_slots(vkl_groom_engine* e, uint16_t eb)
{
    kvkl_spin_lock(&e->lock);
    e->first_free_slot = e->next_read_slot = e->first_valid_slot = e->next_logical = e->next_write_slot =
        e->last_free_slot = 0;
    e->incomplete_slot = VKL_GROOM_NO_SLOT;
    e->expecting_logical = ~0ull;
    e->slots_started = e->slots_finished = 0;
    e->read_done = 0;
    e->read_launch_error = 0;
    e->aborting = e->quiet = 0;
    e->phase = 0;
    e->scan = 0;
    e->eb = eb;
    const uint32_t pkt = std::max(1u, e->log->geometry.packet_bytes);
    e->slots = std::max<uint32_t>(e->max_read_pkts + 1, std::min<uint32_t>(e->max_slots, __atomic_load_n(&e->buffer_kib, __ATOMIC_RELAXED) * 1024 / pkt));
    e->packets = eb == VKL_GROOM_NO_EB ? 0 : uint32_t(vkl_leb_data_capacity(e->log, eb));
    kvkl_spin_unlock(&e->lock);
}

void barrier(vkl_log* log) { varkel_sync_barrier(log, 0); }

// After the attempts: the EB is reclaimed, requeued, released or failed.
void finish_eb(vkl_groom_engine* e, uint16_t eb)
{
    vkl_log* log = e->log;
    vkl_log_eb* rec = &log->ebs[eb];
    const uint32_t valid = __atomic_load_n(&rec->valid_packets, __ATOMIC_ACQUIRE);
    if (valid && e->quiet && !log_failed(log))
        vkl_leb_requeue_groom(e->g, rec);
    publish_active(log, VKL_GROOM_NO_EB);
    reset_slots(e, VKL_GROOM_NO_EB);
    kvkl_spin_lock(&log->lock);
    const uint16_t tail = log->tail_eb;
    const bool newest = tail != VKL_EB_NONE && rec->sequence >= log->ebs[tail].sequence;
    kvkl_spin_unlock(&log->lock);
    if (newest && !log_failed(log))
        barrier(log);
    if (valid == 0 && !log_failed(log)) {
        vkl_groomer_note_effectiveness(e->g, e->valid_at_pick, eb);
        vkl_leb_reclaim(log, eb);
    } else if (!e->quiet && kvkl_state_get(&rec->proc_state) == VKL_LEB_PROC_GROOM) {
        vkl_leb_release_groom(log, rec);
    }
    if (log->params.cache_format)
        vkl_destager_release_eb(log);
}

void groom_eb(vkl_groom_engine* e, uint16_t eb)
{
    vkl_log* log = e->log;
    const char* name = vkl_groomer_card(log);
    vkl_log_eb* rec = &log->ebs[eb];
    for (;;) {
        reset_slots(e, eb);
        int rc = vkl_groomer_rewrite_leb_records(e, eb);
        if (rc) {
            kvkl_print("%s: Failed to rewrite LEB records @ %u, code %d\n", KVKL_LOG_ERROR, name, unsigned(eb), rc);
            vkl_groomer_abort_locked(e);
        }
        bool unhandled = false;
        if (!e->aborting)
            groom_attempt(e, &unhandled);
        const uint32_t valid = __atomic_load_n(&rec->valid_packets, __ATOMIC_ACQUIRE);
        if (valid == 0 || log_failed(log) || e->aborting ||
            (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & STOP))
            break;
        // Copies durable before the next attempt reads what is left.
        if (int b = varkel_sync_barrier(log, 0)) {
            kvkl_print("%s: groomer failed to insert barrier\n", KVKL_LOG_ERROR, name);
            vkl_log_fail(log, VKL_LOG_FAIL_GROOMER);
            (void)b;
            break;
        }
        if (e->attempt >= 4) {
            kvkl_print("%s: Groomer was unable to groom EB %d after %d retries (error %d): %d sectors were ungroomed\n",
                       KVKL_LOG_ERROR, name, int(eb), int(e->attempt), -EIO, int(valid));
            vkl_groomer_fail_leb(log, eb);
            break;
        }
        e->attempt = e->attempt == 1 ? 3 : e->attempt + 1;
    }
    finish_eb(e, eb);
}

void groomer_thread(void* arg)
{
    auto* e = static_cast<vkl_groom_engine*>(arg);
    vkl_log* log = e->log;
    vkl_groomer* g = e->g;
    kvkl_state_wait(&log->state, 3, VKL_LOG_RUNNING, VKL_LOG_AGENTS_QUIESCING, VKL_LOG_UNRECOVERABLE_ERROR);
    const uint32_t start = kvkl_state_get(&log->state);
    kvkl_state_unlock(&log->state);
    if (start != VKL_LOG_RUNNING) {
        set_stopped(e);
        return;
    }
    publish_active(log, VKL_GROOM_NO_EB);
    kvkl_state_set(&e->state, VKL_GRM_BUSY, 0);
    while (!exit_now(e)) {
        if (!vkl_groomer_has_work(g) && vkl_groomer_needed(log))
            vkl_groomer_signal(g);
        // The step test takes the log lock, which is never taken under the
        // engine lock (the reserve check takes the control block's lock
        // under the log lock, and a wake-up the engine's under that): a wake
        // that comes meanwhile leaves `kicked` set.
        const bool work = vkl_groomer_step(e);
        kvkl_spin_lock(&e->lock);
        if (!work && !e->kicked && !(__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & STOP)) {
            kvkl_state_set(&e->state, VKL_GRM_WAITING, 0);
            e->busy = 0;
            kvkl_cv_wait(&e->cv, &e->lock, WAIT_US, 1);
            e->busy = 1;
        }
        e->kicked = 0;
        kvkl_spin_unlock(&e->lock);
        if (exit_now(e))
            break;
        kvkl_state_set(&e->state, VKL_GRM_BUSY, 0);
        const uint16_t eb = vkl_groomer_pick_eb(e);
        if (eb == VKL_GROOM_NO_EB)
            continue;
        const uint32_t valid = __atomic_load_n(&log->ebs[eb].valid_packets, __ATOMIC_ACQUIRE);
        e->valid_at_pick = valid;
        e->attempt = 1;
        if (valid == 0) {
            // Nothing to copy: reclaimed without reads, writes or barrier.
            reset_slots(e, eb);
            advance_phase_locked(e, 4);
            finish_eb(e, eb);
            continue;
        }
        e->rate = vkl_groomer_compute_rate(g, eb, log->ebs[eb].groom_reason);
        publish_active(log, eb);
        groom_eb(e, eb);
    }
    kvkl_state_set(&e->state, VKL_GRM_SHUTTING_DOWN, 0);
    // Every request of the engine is waited for where it is submitted:
    // nothing is in flight here. The final barrier makes the last copies
    // durable.
    if (!log_failed(log))
        barrier(log);
    if (!kvkl_state_set(&e->state, VKL_GRM_STOPPED, 1, VKL_GRM_SHUTTING_DOWN))
        kvkl_print("%s: Groomer in indeterminate state\n", KVKL_LOG_ERROR, vkl_groomer_card(log));
    set_stopped(e);
}

void engine_free(vkl_groom_engine* e)
{
    kvkl_free(e->ring_alloc);
    kvkl_free(e->write_buf);
    kvkl_free(e->slot);
    kvkl_cv_destroy(&e->cv);
    kvkl_spin_lock_destroy(&e->lock);
    kvkl_state_destroy(&e->state);
    kvkl_free(e);
}

} // namespace

uint32_t vkl_groomer_request_bytes(const vkl_log* log)
{
    const uint64_t block = VKL_BIO_MAX_SECTORS * uint64_t(log->geometry.sector_bytes ? log->geometry.sector_bytes : 512);
    const uint64_t chan = log->dev && log->dev->max_request_bytes ? log->dev->max_request_bytes : block;
    return uint32_t(std::min(block, chan));
}

const char* vkl_groomer_card(vkl_log* log)
{
    return log->owner ? vkl_bdev_name(log->owner) : log->dev ? pellix_dev_name(log->dev) : "kcd??";
}

const char* vkl_groom_engine_state_name(uint32_t state)
{
    static const char* const names[] = {"INVALID",         "VKL_GRM_INIT",          "VKL_GRM_BUSY",
                                        "VKL_GRM_WAITING", "VKL_GRM_SHUTTING_DOWN", "VKL_GRM_STOPPED"};
    return state < sizeof names / sizeof names[0] ? names[state] : "INVALID";
}

int vkl_groomer_start_thread(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    nand_dev* dev = log->dev;
    if (!g || !dev)
        return -EINVAL;
    auto* e = static_cast<vkl_groom_engine*>(kvkl_zalloc(sizeof(vkl_groom_engine), KVKL_TAG_KOBJ));
    if (!e)
        return -ENOMEM;
    e->log = log;
    e->g = g;
    e->eb = VKL_GROOM_NO_EB;
    kvkl_state_init(&e->state, VKL_GRM_INIT);
    kvkl_cv_init(&e->cv);
    kvkl_spin_lock_init(&e->lock);
    kvkl_list_init(&e->reads);
    kvkl_list_init(&e->writes);
    const uint32_t pkt = std::max(1u, log->geometry.packet_bytes);
    e->max_slots = RING_BYTES / pkt;
    e->buffer_kib = groom_limit_kib(log);
    e->max_read_pkts = vkl_groomer_request_bytes(log) / pkt + 2;
    e->max_vbm_ranges = 100;
    e->busy = 1;
    e->slot = static_cast<vkl_groom_slot*>(kvkl_zalloc(sizeof(vkl_groom_slot) * e->max_slots, KVKL_TAG_VALUE));
    e->ring_alloc = static_cast<uint8_t*>(kvkl_malloc(RING_BYTES + 4096, KVKL_TAG_VALUE));
    e->write_buf = static_cast<uint8_t*>(kvkl_malloc(RING_BYTES, KVKL_TAG_VALUE));
    if (!e->slot || !e->ring_alloc || !e->write_buf) {
        engine_free(e);
        return -ENOMEM;
    }
    e->ring = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(e->ring_alloc) + 4095) & ~uintptr_t(4095));
    reset_slots(e, VKL_GROOM_NO_EB);
    kvkl_spin_lock(&g->lock);
    if (g->engine) {
        kvkl_spin_unlock(&g->lock);
        engine_free(e);
        return -EBUSY;
    }
    std::atomic_ref<vkl_groom_engine*>(g->engine).store(e, std::memory_order_release);
    kvkl_spin_unlock(&g->lock);
    int rc = kvkl_create_thread(groomer_thread, e, static_cast<pellix_pipeline*>(dev->pipeline), "%s-groom%d",
                                vkl_groomer_card(log), 0);
    if (rc) {
        kvkl_spin_lock(&g->lock);
        std::atomic_ref<vkl_groom_engine*>(g->engine).store(nullptr, std::memory_order_release);
        kvkl_spin_unlock(&g->lock);
        engine_free(e);
    }
    return rc;
}

void vkl_groomer_stop_thread(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g)
        return;
    kvkl_spin_lock(&g->lock);
    vkl_groom_engine* e = g->engine;
    kvkl_spin_unlock(&g->lock);
    if (!e)
        return;
    kvkl_spin_lock(&e->lock);
    __atomic_fetch_or(&e->flags, STOP, __ATOMIC_ACQ_REL);
    kvkl_cv_broadcast(&e->cv);
    while (!(__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & EXITED))
        kvkl_cv_wait(&e->cv, &e->lock, KVKL_WAIT_FOREVER, 0);
    kvkl_spin_unlock(&e->lock);
    kvkl_print("Groomer for %s log is tearing down\n", KVKL_LOG_VERBOSE, log->name);
    kvkl_spin_lock(&g->lock);
    std::atomic_ref<vkl_groom_engine*>(g->engine).store(nullptr, std::memory_order_release);
    kvkl_spin_unlock(&g->lock);
    engine_free(e);
}

bool vkl_groomer_step(vkl_groom_engine* e)
{
    if (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & (STOP | EXITED))
        return true;
    vkl_log* log = e->log;
    const uint32_t s = kvkl_state_get(&log->state);
    if (s == VKL_LOG_AGENTS_QUIESCING || s == VKL_LOG_UNRECOVERABLE_ERROR)
        return true;
    return vkl_groomer_has_work(e->g);
}

void vkl_groomer_wake(vkl_groomer* g)
{
    if (!g)
        return;
    kvkl_spin_lock(&g->lock);
    vkl_groom_engine* e = g->engine;
    if (e) {
        // The control block's lock keeps the engine while it is woken.
        kvkl_spin_lock(&e->lock);
        e->kicked = 1;
        if (!e->busy)
            kvkl_cv_signal(&e->cv);
        kvkl_spin_unlock(&e->lock);
    }
    kvkl_spin_unlock(&g->lock);
}

kvkl_state* vkl_groom_engine_state(vkl_groom_engine* e) { return e ? &e->state : nullptr; }
kvkl_spinlock* vkl_groom_engine_lock(vkl_groom_engine* e) { return e ? &e->lock : nullptr; }

void vkl_groomer_drop_slots(vkl_groom_engine* e, uint32_t offset, uint32_t count)
{
    // The caller holds the engine lock.
    for (uint32_t i = find_slot(e, offset); i < e->first_free_slot && e->slot[i].offset < offset + count; i++)
        e->slot[i].dropped = 1;
}

void vkl_groomer_abort(vkl_groom_engine* e)
{
    if (!e->aborting && !e->quiet)
        kvkl_print("%s: groomer aborting\n", KVKL_LOG_VERBOSE, vkl_groomer_card(e->log));
    e->aborting = 1;
    advance_phase(e, 4);
}

void vkl_groomer_abort_locked(vkl_groom_engine* e)
{
    kvkl_spin_lock(&e->lock);
    vkl_groomer_abort(e);
    kvkl_spin_unlock(&e->lock);
}

uint16_t vkl_groomer_pick_eb(vkl_groom_engine* e)
{
    vkl_log* log = e->log;
    vkl_groomer* g = e->g;
    vkl_log_eb* rec = vkl_leb_next_to_groom(log, &e->from_urgent);
    if (!rec)
        return VKL_GROOM_NO_EB;
    const uint16_t eb = uint16_t(rec - log->ebs);
    const bool enabled = __atomic_load_n(&g->enabled, __ATOMIC_ACQUIRE);
    if (!enabled || __atomic_load_n(&g->paused, __ATOMIC_ACQUIRE)) {
        if (++e->discarded % DISCARD_NOTE_EVERY == 0)
            kvkl_print("%s: The groomer is discarding many requests because it is %s (count %d)\n", KVKL_LOG_VERBOSE,
                       vkl_groomer_card(log), enabled ? "paused" : "disabled", int(e->discarded));
        vkl_leb_release_groom(log, rec);
        return VKL_GROOM_NO_EB;
    }
    e->ditch = 0;
    if (log->params.cache_format) {
        // The destager stays off the EB the groomer works on. An EB the
        // oldest-first or the selection pass asked for is given up while
        // the destager reads it; any other is waited for.
        const uint32_t reason = rec->groom_reason;
        if (reason == VKL_GROOM_REASON_OLDEST || reason == VKL_GROOM_REASON_SELECTION) {
            if (!vkl_destager_claim_eb(log, eb, false)) {
                vkl_destager_release_eb(log);
                vkl_leb_release_groom(log, rec);
                if (reason == VKL_GROOM_REASON_OLDEST && !vkl_groomer_has_work(g)) {
                    __atomic_store_n(&g->select_requested, uint8_t(1), __ATOMIC_RELEASE);
                    vkl_groomer_signal(g);
                }
                return VKL_GROOM_NO_EB;
            }
            // The oldest EB's clean packets need no copy: the client's
            // store holds them.
            e->ditch = reason == VKL_GROOM_REASON_OLDEST ? 1 : 0;
        } else {
            vkl_destager_claim_eb(log, eb, true);
        }
    }
    if (!vkl_groomer_has_work(g))
        vkl_groomer_signal(g);
    if (eb != __atomic_load_n(&log->open_eb, __ATOMIC_ACQUIRE))
        return eb;
    // The append EB: the append point moves on first.
    const vkl_log_geometry& lg = log->geometry;
    const pellix_log_layout layout{lg.opener_bytes, lg.closer_bytes, lg.sector_bytes, lg.packet_bytes};
    if (varkel_sync_advance_append_point(log->dev, &layout, PELLIX_LEB_NONE, nullptr)) {
        kvkl_print("%s: failed to advance append point\n", KVKL_LOG_ERROR, vkl_groomer_card(log));
        vkl_log_fail(log, VKL_LOG_FAIL_GROOMER);
        vkl_leb_release_groom(log, rec);
        return VKL_GROOM_NO_EB;
    }
    barrier(log);
    return eb;
}

int vkl_groomer_rewrite_leb_records(vkl_groom_engine* e, uint16_t eb)
{
    vkl_log* log = e->log;
    const uint64_t first = uint64_t(eb) * log->positions_per_eb + VKL_LOG_POS_FIRST;
    const uint64_t last = first + vkl_leb_data_capacity(log, eb);
    for (uint32_t i = log->first_eb; i < uint32_t(log->first_eb) + log->eb_count; i++) {
        const uint64_t at = __atomic_load_n(&log->ebs[i].last_leb_record, __ATOMIC_ACQUIRE);
        if (at == ~0ull || at < first || at >= last)
            continue;
        int rc = vkl_write_leb_record(log, uint16_t(i), 0, VARKEL_SYNC_QUEUE_HEAD | VARKEL_SYNC_GROOMER);
        if (rc)
            return rc;
    }
    return 0;
}

void vkl_groomer_fail_leb(vkl_log* log, uint16_t eb)
{
    vkl_log_eb* rec = &log->ebs[eb];
    const char* name = vkl_groomer_card(log);
    kvkl_state_set(&rec->proc_state, VKL_LEB_PROC_DATA_INTEGRITY_FAIL, 1, VKL_LEB_PROC_GROOM);
    const uint32_t count = __atomic_add_fetch(&log->failed_ebs, 1u, __ATOMIC_ACQ_REL);
    if (count < 9) {
        kvkl_print("%s: To ensure data integrity, LBAs in the failed LEB (%u) must be overwritten before reboot.\n",
                   KVKL_LOG_ERROR, name, unsigned(eb));
        if (count > 4) {
            if (log->owner && __atomic_load_n(&log->owner->write_mode, __ATOMIC_ACQUIRE) == VKL_WRITE_MODE_NORMAL) {
                kvkl_print("%s: WARNING: Entering reduced-write mode.\n", KVKL_LOG_ERROR, name);
                vkl_bdev_set_write_mode(log->owner, VKL_WRITE_MODE_REDUCED, VKL_WRITE_MODE_REASON_GROOM_FAILURES);
            }
            kvkl_print("%s:*  Too many LEBs avoiding groom. Turning on write retardation. (writes will be slow)\n",
                       KVKL_LOG_ERROR, name);
            kvkl_print("%s:*  Rewrite all bad sectors to remove this limitation.\n", KVKL_LOG_ERROR, name);
        }
    } else {
        kvkl_print("%s: failing device due too many groom failures.\n", KVKL_LOG_ERROR, name);
        pellix_fail_channel(log->dev);
        kvkl_state_set(&log->state, VKL_LOG_UNRECOVERABLE_ERROR, 0);
    }
    kvkl_spin_lock(&log->lock);
    rec->deferred_reclaim = 0;
    kvkl_spin_unlock(&log->lock);
    vkl_log_eb_complete_waiters(rec, 0);
}

void vkl_groomer_dump(vkl_groom_engine* e)
{
    kvkl_spin_lock(&e->lock);
    kvkl_print("eb: %d command_error: %d\n", KVKL_LOG_VERBOSE, int(e->eb == VKL_GROOM_NO_EB ? -1 : e->eb),
               int(e->command_error));
    kvkl_print("state: %d\n", KVKL_LOG_VERBOSE, int(e->phase));
    kvkl_print("slots: %d next_read_slot: %d first_free_slot: %d last_free_slot: %d incomplete_slot: %d\n",
               KVKL_LOG_VERBOSE, int(e->slots), int(e->next_read_slot), int(e->first_free_slot),
               int(e->last_free_slot), int(e->incomplete_slot));
    kvkl_print("slots started: %d slots finished: %d\n", KVKL_LOG_VERBOSE, int(e->slots_started),
               int(e->slots_finished));
    kvkl_print("next_write_slot: %d first_valid_slot: %d read_done: %d read_launch_error: %d aborting: %d\n",
               KVKL_LOG_VERBOSE, int(e->next_write_slot), int(e->first_valid_slot), int(e->read_done),
               int(e->read_launch_error), int(e->aborting));
    kvkl_print("writes_issued: %ld writes_completed: %ld\n", KVKL_LOG_VERBOSE, long(e->writes_issued),
               long(e->writes_completed));
    kvkl_spin_unlock(&e->lock);
}
