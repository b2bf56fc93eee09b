#include "driver/log/vkl_recover.h"

#include <cerrno>
#include <cstring>

#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/log/vkl_checkpoint.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_record.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_sort.h"
#include "driver/log/vkl_vbm.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr uint32_t TAG = kvkl_tag("VKLR");
constexpr uint64_t INDEX_PAGE_FIRST = VKL_SYSLBA_INDEX_PAGE_BASE;
constexpr uint64_t INDEX_PAGE_END = VKL_SYSLBA_INDEX_PAGE_BASE + 1024;
constexpr uint32_t ATTACH_CLEAN = 4;
constexpr uint32_t ATTACH_RESCAN = 5;

const char* card(const vkl_log* log) { return pellix_dev_name(log->dev); }

vkl_rescan_ctx* rescan_of(vkl_log_scan_ctx* ctx) { return static_cast<vkl_rescan_ctx*>(ctx->user); }

bool is_index_page(uint64_t addr) { return addr >= INDEX_PAGE_FIRST && addr < INDEX_PAGE_END; }

// The end of a system address range a run may not cross, or 0 for an
// address outside the ranges a run may have.
uint64_t run_range_end(uint64_t addr)
{
    if (addr < VKL_MAX_USER_LBA) return VKL_MAX_USER_LBA;
    switch (vkl_system_lba_classify(addr, nullptr)) {
    case VKL_SYSLBA_VBM_IMAGE: return VKL_SYSLBA_PPS_BASE;
    case VKL_SYSLBA_PPS: return VKL_SYSLBA_EBINFO_BLOCK_BASE;
    case VKL_SYSLBA_VSU_TABLE: return VKL_SYSLBA_EB_INDEX_BASE;
    default: return 0;
    }
}

int set_attach_state(nand_dev* dev, uint32_t to, uint32_t from_a, uint32_t from_b)
{
    uint32_t cur = dev->attach_state.load(std::memory_order_acquire);
    while (cur == from_a || cur == from_b)
        if (dev->attach_state.compare_exchange_strong(cur, to, std::memory_order_acq_rel, std::memory_order_acquire))
            return 0;
    return -EINVAL;
}

// The channel keeps an EB's learned read settings while it runs: only an
// erase it has not seen (another count or time) starts them again.
void set_erase_info(vkl_log* log, uint16_t eb, uint32_t count, uint32_t time)
{
    if (pellix_eb_info* ebi = pellix_eb_info_get(log->dev, eb)) {
        const bool known = __atomic_load_n(&ebi->erase_count, __ATOMIC_ACQUIRE) == count && ebi->erase_time == time;
        __atomic_store_n(&ebi->erase_count, count, __ATOMIC_RELEASE);
        ebi->erase_time = time;
        if (!known) pellix_eq_restart_leb(log->dev, eb);
    }
}

// ---- callbacks of the full rescan -------------------------------------------------------------

// A run of the current EB whose bitmap image is staged: only the packets
// the image marks valid go in, each valid piece at its own addresses.
struct staged_run {
    vkl_rescan_ctx* rc;
    uint64_t first;  // flash address of the run's first packet
    uint64_t address;  // its first address
    uint32_t packet_bytes;
};

int insert_valid_piece(void* c, uint64_t flash, uint64_t, uint32_t count)
{
    auto* s = static_cast<staged_run*>(c);
    const uint64_t k = (pellix_addr_offset(flash) - pellix_addr_offset(s->first)) / s->packet_bytes;
    return vkl_rescan_insert_run(s->rc, flash, s->address + k, count);
}

int insert_staged(vkl_log_scan_ctx* ctx, uint64_t position, uint64_t address, uint32_t count)
{
    vkl_rescan_ctx* rc = rescan_of(ctx);
    if (!ctx->staging_loaded || !ctx->staging) return vkl_rescan_insert_run(rc, position, address, count);
    vkl_log* log = ctx->log;
    const uint16_t eb = static_cast<uint16_t>(pellix_addr_leb(position));
    const uint32_t packet = (pellix_addr_offset(position) - log->geometry.opener_bytes) / log->geometry.packet_bytes;
    staged_run s{rc, position, address, log->geometry.packet_bytes};
    ctx->staging->run = insert_valid_piece;
    ctx->staging->run_ctx = &s;
    return vkl_vbm_rescan_valid_runs(ctx->staging, position, vkl_log_position(log->positions_per_eb, eb, packet),
                                     count);
}

int rescan_data(vkl_log_scan_ctx* ctx, const void* header)
{
    vkl_log_file* rd = ctx->reader;
    const uint64_t position = vkl_log_file_addr(rd);
    uint32_t count = 0;
    int r = vkl_rescan_measure_run(rd, &count, header);
    if (r || count == 0) return r;
    return insert_staged(ctx, position, vkl_packet_header_address(header), count);
}

int rescan_skip_block(vkl_log_scan_ctx* ctx, const void* header)
{
    uint32_t count = 0;
    return vkl_rescan_measure_run(ctx->reader, &count, header);
}

int rescan_leb_record(vkl_log_scan_ctx* ctx, void* record, uint64_t position)
{
    vkl_log* log = ctx->log;
    // A record the staged image no longer counts valid was replaced.
    if (ctx->staging && !vkl_vbm_rescan_test(ctx->staging, position)) return 0;
    auto* rec = static_cast<const vkl_leb_record*>(record);
    const uint64_t addr = vkl_packet_header_addr(&rec->hdr);
    const uint16_t eb = static_cast<uint16_t>(addr & 0xFFFF);
    if (eb >= log->dev->num_erase_blocks) return -EINVAL;
    const uint32_t st = kvkl_state_get(&log->ebs[eb].func_state);
    switch (st) {
    case VKL_LEB_FUNC_ERASED: {
        const uint16_t at = static_cast<uint16_t>(pellix_addr_leb(position));
        const uint32_t packet =
            (pellix_addr_offset(position) - log->geometry.opener_bytes) / log->geometry.packet_bytes;
        vkl_log_note_leb_record(log, eb, at, packet);
        set_erase_info(log, eb, rec->erase_count, rec->erase_time);
        return 0;
    }
    case VKL_LEB_FUNC_CLOSED:
    case VKL_LEB_FUNC_CORRUPT:
    case VKL_LEB_FUNC_RETIRED:
    case VKL_LEB_FUNC_USELESS: return 0;
    default:
        kvkl_print("%s: strange state %s for EB on reading EB note\n", KVKL_LOG_VERBOSE, card(log),
                   vkl_leb_func_state_name(st));
        return 0;
    }
}

int rescan_erase_note(vkl_log_scan_ctx* ctx, void* record)
{
    vkl_log* log = ctx->log;
    auto* note = static_cast<const vkl_erase_note*>(record);
    const uint16_t eb = note->eb;
    if (!note->has_masks || eb >= log->dev->num_erase_blocks) return 0;
    vkl_log_eb* e = &log->ebs[eb];
    if (kvkl_state_get(&e->func_state) != VKL_LEB_FUNC_CORRUPT) return 0;
    kvkl_print("%s: re-erasing partially erased EB %d\n", KVKL_LOG_VERBOSE, card(log), int(eb));
    nand_dev* dev = log->dev;
    if (dev->lebmap && eb < dev->lebmap->blocks) {
        pellix_lebmap_leb_record* lr = &dev->lebmap->lebs[eb];
        for (uint32_t b = 0; b < dev->banks && b < PELLIX_MAX_BANKS; b++)
            for (uint32_t p = 0; p < 2; p++) lr->pad_mask[b][p] = note->pad_masks[2 * b + p];
        for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, eb, lr);
    }
    // The note's count is the one the interrupted erase started from; this
    // erase counts itself on top of it.
    set_erase_info(log, eb, note->erase_count, note->erase_time);
    if (log->params.corrupt_ebs) log->params.corrupt_ebs--;
    vkl_recover_erase_eb(log, eb);
    // Into the erased list with the others at the end of the recovery.
    return 0;
}

int rescan_index_run(vkl_log_scan_ctx* ctx, uint64_t position, uint64_t address, uint32_t count)
{
    return insert_staged(ctx, position, address, count);
}

// On a large card the reverse map's slots and leaves are memory misses:
// fetching them a few runs ahead lets those misses overlap.
void rescan_index_ahead(vkl_log_scan_ctx* ctx, uint64_t address, bool near)
{
    if (const vkl_rmap* rm = rescan_of(ctx)->rmap) vkl_rmap_prefetch(rm, address, near);
}

}  // namespace

const vkl_log_scan_ops vkl_rescan_ops = {
    .trim_note = vkl_rescan_trim_note,
    .data = rescan_data,
    .leb_record = rescan_leb_record,
    .md_block = rescan_skip_block,
    .erase_note = rescan_erase_note,
    .index_run = rescan_index_run,
    .index_ahead = rescan_index_ahead,
};

int vkl_recover_erase_eb(vkl_log* log, uint16_t eb)
{
    vkl_log_eb* e = &log->ebs[eb];
    nand_dev* dev = log->dev;
    uint8_t status[PELLIX_PAD_MASK_BYTES] = {};
    int r = varkel_sync_erase(dev, eb, status, 0x8800);
    // The pads the failed erase names go into the LEB map's event log as a
    // failed erase in use does: the map retires them, or takes the whole LEB
    // out of use, which the next attach reads back from the map.
    int kept = -1;
    if (r != 0 && dev->lebmap && !pellix_channel_failed(dev)) {
        bool any = false;
        for (uint32_t bit = 0; bit < PELLIX_PAD_MASK_BYTES * 8; bit++)
            if (status[bit / 8] & (1u << (bit % 8))) {
                vkl_leb_note_block_error(dev, eb, bit, PELLIX_PAD_WRITE_ERROR);
                any = true;
            }
        const pellix_mel_info info{~0ull, 0, 0};
        if (any) kept = pellix_mel_record_pad_failures(dev, eb, &info);
        // Its failed pads retired, the LEB stays in use: erased without them.
        if (kept == 1) r = varkel_sync_erase(dev, eb, status, 0x8800);
    }
    if (r == 0) {
        kvkl_state_set(&e->func_state, VKL_LEB_FUNC_ERASED, 0);
        // Erased, its first page reads again: the mark that it does not (which
        // makes every later reading of its opener fail) goes, and the LEB
        // starts anew, as after the reclaim's erase.
        if (auto* rec = const_cast<pellix_lebmap_leb_record*>(pellix_leb_record(dev, eb)))
            __atomic_and_fetch(&rec->flags, uint8_t(~PELLIX_LEB_FLAG_MAC_UNREADABLE), __ATOMIC_ACQ_REL);
        pellix_lebmap_reset_leb(dev, eb);
        return 0;
    }
    // The EB leaves service and the attach goes on; without a map that took
    // it out of use, only until the next attach (which meets it again).
    kvkl_print("%s: erase of EB %d failed (%d) during recovery: EB retired%s\n", KVKL_LOG_ERROR, card(log), int(eb), r,
               kept == 0 ? " in the LEB map" : "");
    kvkl_state_set(&e->func_state, VKL_LEB_FUNC_RETIRED, 0);
    vkl_log_set_eb_proc_state(e, log, VKL_LEB_PROC_BRICK);
    return r;
}

// ---- runs -------------------------------------------------------------------------------------------

int vkl_rescan_measure_run(vkl_log_file* rd, uint32_t* count, const void* header)
{
    vkl_log* log = rd->log;
    const uint8_t op = static_cast<const uint8_t*>(header)[0];
    const uint8_t cls = vkl_opcode_class(op);
    const uint64_t addr = vkl_packet_header_address(header);
    *count = 0;
    if (cls == VKL_OP_MD_BLOCK) {
        *count = 1;
        int r = vkl_log_file_skip(rd, log->geometry.md_packet_bytes);
        if (r) kvkl_print("%s: error %d in reading packet stream\n", KVKL_LOG_ERROR, card(log), r);
        return r;
    }
    if (cls != VKL_OP_DATA && cls != VKL_OP_SYSTEM) {
        kvkl_print("%s: unknown packet type %2.2x\n", KVKL_LOG_ERROR, card(log), unsigned(op));
        return -EINVAL;
    }
    uint64_t end = run_range_end(addr);
    if (!end) {
        kvkl_print("%s: unknown system LBA %llx\n", KVKL_LOG_ERROR, card(log), static_cast<unsigned long long>(addr));
        return -EINVAL;
    }
    const uint16_t eb = vkl_log_file_eb(rd);
    const vkl_log_eb_hole& hole = log->ebs[eb].hole;
    const bool holed = hole.end_offset > hole.first_offset && vkl_log_file_offset(rd) < hole.first_offset;
    const uint32_t pkt = log->geometry.packet_bytes;
    const uint32_t first_offset = vkl_log_file_offset(rd);
    uint32_t n = 1;
    int r = vkl_log_file_skip(rd, pkt);
    while (!r) {
        if (addr + n >= end) break;
        uint8_t next;
        uint8_t hdr[8];
        // What follows (possibly in the next EB, where the scan goes on).
        r = vkl_log_get_next_entry(rd, &next);
        if (r == -ENOENT) {
            r = 0;
            break;
        }
        if (r || vkl_log_file_eb(rd) != eb || vkl_opcode_class(next) != cls) break;
        if (holed && vkl_log_file_offset(rd) >= hole.first_offset) break;
        // Only a packet that follows at once continues the run: the reader
        // steps over the padding a flush leaves, and the packet after it lies
        // elsewhere than the run's positions say.
        if (vkl_log_file_offset(rd) != first_offset + n * pkt) break;
        r = vkl_log_file_copy(rd, hdr, 8);
        if (r || vkl_packet_header_address(hdr) != addr + n) break;
        n++;
        r = vkl_log_file_skip(rd, pkt);
    }
    *count = n;
    return r == -ENOENT ? 0 : r;
}

int vkl_rescan_insert_run(vkl_rescan_ctx* rc, uint64_t position, uint64_t address, uint32_t count)
{
    vkl_log* log = rc->target->log;
    const uint16_t eb = static_cast<uint16_t>(pellix_addr_leb(position));
    const uint32_t packet = (pellix_addr_offset(position) - log->geometry.opener_bytes) / log->geometry.packet_bytes;
    rc->runs++;
    const bool data = address < VKL_MAX_USER_LBA;
    if (data && rc->rmap) {
        if (vkl_rmap_set_run(rc->rmap, address, count, eb, packet) == 0) return 0;
        // No memory for its pages: what was collected goes in now, the rest
        // directly.
        int r = vkl_rescan_sorter_finish(rc);
        if (r) return r;
    }
    if (data && rc->rsort) {
        if (vkl_rsort_add(rc->rsort, address, count, 0, eb, packet) == 0) return 0;
        // No room: what was collected goes in now, the rest directly.
        int r = vkl_rescan_sorter_finish(rc);
        if (r) return r;
    }
    const uint64_t pos = vkl_log_position(log->positions_per_eb, eb, packet);
    // The origin tells the invalidation of replaced runs (and the digest)
    // that the map is being rebuilt.
    vkl_update_origin origin{data ? VKL_ORIGIN_REBUILD_DATA : VKL_ORIGIN_REBUILD_SYSTEM, nullptr};
    int64_t changed = 0;
    int r = vkl_mdtree_add(rc->target->map, {address, count}, pos, &changed, &origin);
    if (r) return r;
    r = vkl_rescan_account(log, address, count, changed, "rebuild failed to update VSU accounting");
    if (r) return r;
    if (log->vbm) {
        r = vkl_vbm_mark_range(log, 1, eb, packet, count);
        if (r) return r;
    }
    return log->params.cache_format ? vkl_digest_record(log, eb, packet, count, origin.code) : 0;
}

// The storage units are the owner's: a log without one counts nothing.
int vkl_rescan_account(vkl_log* log, uint64_t first, uint64_t count, int64_t delta, const char* what)
{
    if (!log->owner || !log->owner_ops || delta == 0 || first >= VKL_MAX_USER_LBA) return 0;
    int r = log->owner_ops->account_sectors(log, first, count, delta, 0);
    if (r == -ENXIO) return 0;  // no storage units
    if (r) kvkl_print("%s: %s: %d\n", KVKL_LOG_ERROR, card(log), what, r);
    return r;
}

// ---- trim notes ----------------------------------------------------------------------------------------

namespace {

constexpr uint32_t TRIM_HEAD_BYTES = 16;
constexpr uint32_t TRIM_ENTRY_BYTES = 24;
constexpr uint32_t TRIM_ORIGIN = 8;  // the origin of a trim note's removal

// Why a note's entries cannot be trusted, or null: every entry must name
// sectors of the device and, with a key of its own, one no newer than the
// note itself (a newer key would hide data written after the note).
const char* trim_note_fault(const uint8_t* p, uint32_t entries, uint32_t room, uint64_t limit, uint64_t own,
                            uint32_t* which)
{
    *which = 0;
    if (entries > room) return "more entries than its packet holds";
    for (uint32_t k = 0; k < entries; k++) {
        const uint8_t* e = p + TRIM_HEAD_BYTES + k * TRIM_ENTRY_BYTES;
        const uint64_t sectors = le::get64(e), first = le::get64(e + 8), key = le::get64(e + 16);
        *which = k;
        if (first >= limit || sectors > limit - first) return "a range outside the device's sectors";
        if (key && static_cast<int64_t>(key - own) > 0) return "a key newer than the note";
    }
    return nullptr;
}

}  // namespace

int vkl_rescan_trim_note(vkl_log_scan_ctx* ctx, void* record, uint64_t position)
{
    vkl_log* log = ctx->log;
    // Without persistent trim every note is passed over; with it, a note the
    // staged image no longer counts valid acted before the image was taken.
    if (!log->params.persistent_trim) return 0;
    if (ctx->staging && !vkl_vbm_rescan_test(ctx->staging, position)) return 0;
    vkl_rescan_ctx* rc = rescan_of(ctx);
    const auto* p = static_cast<const uint8_t*>(record);
    const uint16_t eb = static_cast<uint16_t>(pellix_addr_leb(position));
    const uint32_t offset = pellix_addr_offset(position);
    const uint32_t packet = (offset - log->geometry.opener_bytes) / log->geometry.packet_bytes;
    const uint32_t entries = le::get16(p + 10);
    const uint32_t room = (log->geometry.packet_bytes - TRIM_HEAD_BYTES) / TRIM_ENTRY_BYTES;
    const uint64_t own = vkl_position_key(log->ebs[eb].sequence, packet);
    uint32_t which = 0;
    if (const char* fault = trim_note_fault(p, entries, room, rc->target->map->lbalimit, own, &which)) {
        // Refused whole: trimming what a damaged note names could lose data.
        kvkl_print("%s: trim note at %d+%d refused: entry %u of %u: %s\n", KVKL_LOG_ERROR, card(log), int(eb),
                   int(offset), which, entries, fault);
        return 0;
    }
    uint32_t counted = 0;
    for (uint32_t k = 0; k < entries; k++) {
        const uint8_t* e = p + TRIM_HEAD_BYTES + k * TRIM_ENTRY_BYTES;
        const vkl_trim_entry entry{le::get64(e), le::get64(e + 8), le::get64(e + 16)};
        const uint64_t key = entry.key ? entry.key : own;
        // Every image is newer: what the note trimmed is out of them already.
        if (!vkl_vbm_persist_is_newer(log, key)) break;
        int r = vkl_rescan_trim_range(ctx, &entry, position, packet, key, &counted);
        if (r) return r;
    }
    // As the discard left it: the note's packet counts while it trims.
    if (counted && log->vbm) return vkl_vbm_mark_range(log, 1, eb, packet, 1);
    return 0;
}

int vkl_rescan_trim_range(vkl_log_scan_ctx* ctx, const vkl_trim_entry* entry, uint64_t position, uint32_t packet,
                          uint64_t key, uint32_t* counted)
{
    vkl_rescan_ctx* rc = rescan_of(ctx);
    vkl_log* log = ctx->log;
    if (entry->sectors == 0) return 0;
    if (rc->rmap) {
        // The map holds only what came before the note: with the note's own
        // key everything there is older.
        const uint64_t cleared =
            vkl_rmap_trim_older(rc->rmap, entry->first_lba, entry->sectors, entry->key ? key : ~0ull);
        if (cleared != VKL_RMAP_NO_MEMORY) {
            if (cleared) (*counted)++;
            return 0;
        }
        // No memory for it: what was collected goes in now, this entry directly.
        int r = vkl_rescan_sorter_finish(rc);
        if (r) return r;
    }
    if (rc->rsort) {
        const uint16_t eb = static_cast<uint16_t>(pellix_addr_leb(position));
        int r = entry->key ? vkl_rsort_add_trim_key(rc->rsort, entry->first_lba, entry->sectors, key)
                           : vkl_rsort_add(rc->rsort, entry->first_lba, entry->sectors, 1, eb, packet);
        if (r == 0) {
            (*counted)++;
            return 0;
        }
        // No room: what was collected goes in now, this entry directly.
        r = vkl_rescan_sorter_finish(rc);
        if (r) return r;
    }
    vkl_update_origin origin{TRIM_ORIGIN, nullptr};
    int64_t changed = 0;
    int r = vkl_mdtree_update(rc->target->map, {entry->first_lba, entry->sectors}, 0, key, &changed, &origin);
    if (r) {
        kvkl_print("%s: Failed to remove sectors for trim note: %d\n", KVKL_LOG_ERROR, card(log), r);
        return r;
    }
    if (!changed) return 0;
    (*counted)++;
    return vkl_rescan_account(log, entry->first_lba, entry->sectors, changed, "Failed to update VSU accounting");
}

// ---- sorters ------------------------------------------------------------------------------------------

void vkl_rescan_sorter_setup(vkl_rescan_ctx* rc, int no_sort)
{
    vkl_mdtree* map = rc->target->map;
    vkl_log* log = rc->target->log;
    rc->rmap = nullptr;
    rc->rsort = nullptr;
    if (no_sort || !map) return;
    const uint64_t S = map->lbalimit;
    const bool lo_empty = map->nsub >= 1 && lrbtree_counter(map->sub[0].tree, LRBTREE_HDR_MAPPED) == 0;
    const bool hi_empty = map->nsub < 3 || lrbtree_counter(map->sub[1].tree, LRBTREE_HDR_MAPPED) == 0;
    if (map->nsub == 2 && lo_empty && ((S + 2) * 4 >> 20) + 1 < uint64_t(kvkl_param_RMAP_MEMORY_LIMIT_MiB) &&
        !log->params.sparse_format && log->max_position < 0xFFFFFFFFull) {
        if (vkl_rmap_create(&rc->rmap, S + 2, log) != 0) rc->rmap = nullptr;
        return;
    }
    const uint64_t records = uint64_t(kvkl_param_RSORT_MEMORY_LIMIT_MiB) * 32768;
    const uint64_t want = S + 2 < 0xA00000 ? S + 2 : 0xA00000;
    if (lo_empty && hi_empty && records && records >= want && log->max_position < 0xFFFFFFFFFFull) {
        int r = vkl_rsort_create(&rc->rsort, records, S, log);
        if (r) {
            kvkl_print("Failed to setup rsort %d\n", KVKL_LOG_VERBOSE, r);
            rc->rsort = nullptr;
        }
    }
}

int vkl_rescan_sorter_finish(vkl_rescan_ctx* rc)
{
    vkl_mdtree* map = rc->target->map;
    vkl_log* log = rc->target->log;
    int r = 0;
    if (rc->rmap) {
        vkl_rmap* rm = rc->rmap;
        rc->rmap = nullptr;
        r = vkl_rmap_load(rm, 0, map->lbalimit + 2, map->sub[0].tree);
        vkl_rmap_destroy(rm);
    } else if (rc->rsort) {
        vkl_rsort* rs = rc->rsort;
        rc->rsort = nullptr;
        vkl_rsort_sort(rs);
        lrbtree* hi = map->nsub == 3 ? map->sub[1].tree : nullptr;
        r = vkl_rsort_load(rs, map->sub[0].tree, hi, hi ? map->sub[1].first : 0);
        vkl_rsort_destroy(rs);
    }
    (void)log;
    return r;
}

// ---- erase counts ---------------------------------------------------------------------------------------

void vkl_erase_count_forget(vkl_log* log)
{
    for (uint32_t e = log->first_eb; e < uint32_t(log->first_eb) + log->eb_count; e++) {
        uint32_t st = kvkl_state_get(&log->ebs[e].func_state);
        if (st != VKL_LEB_FUNC_ERASED && st != VKL_LEB_FUNC_CORRUPT) continue;
        if (pellix_eb_info* ebi = pellix_eb_info_get(log->dev, e))
            __atomic_store_n(&ebi->erase_count, ~0u, __ATOMIC_RELEASE);
    }
}

void vkl_erase_count_average(vkl_log* log)
{
    nand_dev* dev = log->dev;
    auto counted = [&](uint32_t e) {
        const pellix_lebmap_leb_record* lr = pellix_leb_record(dev, e);
        return lr && lr->role == PELLIX_LEB_ROLE_DATA;
    };
    uint64_t sum = 0, known = 0;
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++) {
        pellix_eb_info* ebi = pellix_eb_info_get(dev, e);
        if (!ebi || !counted(e) || ebi->erase_count == ~0u) continue;
        sum += ebi->erase_count;
        known++;
    }
    if (!known) return;
    const uint32_t mean = static_cast<uint32_t>(sum / known);
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++) {
        pellix_eb_info* ebi = pellix_eb_info_get(dev, e);
        if (ebi && counted(e) && ebi->erase_count == ~0u) {
            __atomic_store_n(&ebi->erase_count, mean, __ATOMIC_RELEASE);
            pellix_eq_restart_leb(dev, e);
        }
    }
}

// ---- tail inspection and the checkpoint-note search ---------------------------------------------------

int vkl_log_inspect_tail(vkl_log_file* rd, uint64_t* position, void* trailer, uint8_t* last_opcode, uint32_t* kind)
{
    vkl_log* log = rd->log;
    *kind = VKL_TAIL_NOTHING;
    *last_opcode = VKL_OP_ERASED;
    *position = ~0ull;
    uint16_t eb = log->tail_eb;
    if (eb == VKL_EB_NONE) return -ENOENT;
    bool moved = false;
    // The trailer is copied out where the walk meets it: reading it again from
    // its position would restart the reader's read-ahead, pages of the tail
    // read a second time for one record (the step over it reads the same bytes).
    uint64_t copied_at = ~0ull;
    int r = vkl_log_file_begin_limited(rd, pellix_addr_make(eb, 0), VKL_LOG_FILE_FORWARD, 0);
    while (r == 0) {
        uint8_t op;
        r = vkl_log_get_next_entry(rd, &op);
        if (r == -ENOENT && *kind == VKL_TAIL_NOTHING && !moved && eb != log->head_eb &&
            log->ebs[eb].prev != VKL_EB_NONE) {
            // Nothing significant in the tail: its predecessor once, to its end.
            moved = true;
            eb = log->ebs[eb].prev;
            r = vkl_log_file_begin_limited(rd, pellix_addr_make(eb, 0), VKL_LOG_FILE_FORWARD, 0);
            continue;
        }
        if (r) break;
        const uint64_t here = vkl_log_file_addr(rd);
        const uint8_t cls = vkl_opcode_class(op);
        if (cls == VKL_OP_EB_INDEX && *kind == VKL_TAIL_TRAILER) {
            // keeps the trailer as the last significant entry
        } else if (cls == VKL_OP_SYSTEM) {
            uint8_t hdr[8];
            r = vkl_log_file_copy(rd, hdr, 8);
            if (r) break;
            const uint64_t addr = vkl_packet_header_address(hdr);
            if (*kind == VKL_TAIL_TRAILER && is_index_page(addr)) {
            } else if (*kind == VKL_TAIL_STAMP && is_index_page(addr)) {
            } else {
                *last_opcode = op;
                if (*kind == VKL_TAIL_TRAILER || *kind == VKL_TAIL_STAMP)
                    *kind = VKL_TAIL_DATA;
                else if (*kind != VKL_TAIL_DATA)
                    *kind = VKL_TAIL_SYSTEM;
                // Where the atomic-write scan looks: system packets may end the log
                // in the middle of an atomic write too.
                *position = here;
            }
        } else {
            *last_opcode = op;
            switch (cls) {
            case VKL_OP_MD_TRAILER:
                *kind = VKL_TAIL_TRAILER;
                *position = here;
                copied_at = vkl_log_file_copy(rd, trailer, sizeof(vkl_md_trailer)) == 0 ? here : ~0ull;
                break;
            case VKL_OP_CHECKPOINT_NOTE:
            case VKL_OP_MD_HEADER:
            case VKL_OP_MD_BLOCK:
                *kind = VKL_TAIL_IN_CHECKPOINT;
                *position = here;
                break;
            case VKL_OP_FORMAT_STAMP:
                *kind = VKL_TAIL_STAMP;
                *position = here;
                break;
            case VKL_OP_DATA:
                *kind = VKL_TAIL_DATA;
                *position = here;
                break;
            default: break;
            }
        }
        if (*kind == VKL_TAIL_DATA) {
            r = 0;
            break;
        }
        r = vkl_log_skip_entry(rd, op);
    }
    if (*kind == VKL_TAIL_TRAILER) {
        if (*last_opcode != VKL_OP_MD_TRAILER && *last_opcode != VKL_OP_EB_INDEX) return r ? r : -EINVAL;
        *last_opcode = VKL_OP_MD_TRAILER;
        r = 0;
        if (copied_at != *position) {
            r = vkl_log_file_begin(rd, *position, VKL_LOG_FILE_FORWARD);
            if (!r) r = vkl_log_file_copy(rd, trailer, sizeof(vkl_md_trailer));
        }
        if (!r) vkl_md_trailer_normalise(static_cast<vkl_md_trailer*>(trailer), trailer);
        return r;
    }
    return r;
}

int vkl_log_find_checkpoint_note(vkl_log_file* rd, uint16_t tail, uint64_t* position)
{
    vkl_log* log = rd->log;
    // Every EB back to the head may be looked at: an interrupted checkpoint
    // may have filled the tail and its predecessor with metadata blocks.
    for (uint16_t eb = tail; eb != VKL_EB_NONE && eb < log->dev->num_erase_blocks; eb = log->ebs[eb].prev) {
        int r = vkl_log_file_begin_limited(rd, pellix_addr_make(eb, 0), VKL_LOG_FILE_FORWARD, 0);
        bool data = false;
        uint64_t found = ~0ull;
        while (!r) {
            uint8_t op;
            r = vkl_log_get_next_entry(rd, &op);
            if (r) break;
            uint8_t cls = vkl_opcode_class(op);
            if (op == VKL_OP_CHECKPOINT_NOTE) found = vkl_log_file_addr(rd);  // the newest note of the EB
            if (cls == VKL_OP_DATA) data = true;
            uint32_t size;
            if (vkl_log_entry_size(&log->geometry, op, &size) != 0) {
                kvkl_print("%s: unknown entry 0x%x seen in log @%d+%d\n", KVKL_LOG_ERROR, card(log), unsigned(op),
                           int(eb), int(vkl_log_file_offset(rd)));
                return -EINVAL;
            }
            r = vkl_log_file_skip(rd, size);
        }
        if (found != ~0ull) {
            *position = found;
            return 0;
        }
        if (data) return -ENOENT;
        if (eb == log->head_eb) break;
    }
    return -ENOENT;
}

// ---- the recovery ------------------------------------------------------------------------------------------

namespace {

void banner(vkl_log* log, const char* const* lines)
{
    for (int i = 0; i < 4; i++) kvkl_print("%s: %s\n", KVKL_LOG_VERBOSE, card(log), lines[i]);
}

const char* const k_banner_corrupt[] = {"************************************************************",
                                        "*** possible unclean shutdown detected, re-scanning log. ***",
                                        "*** this may take several minutes.                       ***",
                                        "************************************************************"};
const char* const k_banner_forced[] = {
    "***************************************************", "*** user requested a forced re-scan of log.     ***",
    "*** this may take several minutes.              ***", "***************************************************"};
const char* const k_banner_unclean[] = {
    "***************************************************", "*** unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.              ***", "***************************************************"};

int set_end_append_point(vkl_log* log)
{
    const uint16_t tail = log->tail_eb;
    if (tail == VKL_EB_NONE) return 0;
    const uint32_t end = pellix_leb_payload_bytes(log->dev, tail);
    return vkl_log_set_append_point(log, pellix_addr_make(tail, end));
}

// Before the append point leaves the tail at its end, the page after the
// last one the tail holds is programmed with zeros, as the channel does
// when it closes an EB early: erased flash after a page that does not read
// then means that a cut tore that page. Left as it is: a tail whose log
// ends at a page found torn (erased flash must stay after it), one that
// holds nothing past its first page (it may be the mark after a torn last
// page of the EB before it, which must keep its opener alone), and one
// whose last page written is such zeros already (an unclean end again
// before anything more was written). Without it (no memory, a program
// that fails) the attach goes on: the tail is as an older driver left it.
void close_tail(vkl_log* log)
{
    const uint16_t tail = log->tail_eb;
    nand_dev* dev = log->dev;
    if (tail >= dev->num_erase_blocks) return;
    const uint32_t n = log->torn_count < VKL_TORN_PAGES_KEPT ? log->torn_count : VKL_TORN_PAGES_KEPT;
    for (uint32_t i = 0; i < n; i++)
        if (log->torn_pages[i] >> 16 == tail) return;
    const uint32_t pages = pellix_leb_usable_pages(dev, tail);
    auto* buf = static_cast<uint8_t*>(kvkl_malloc(dev->page_size ? dev->page_size : 1, TAG));
    if (!buf) {
        kvkl_print("%s: unable to close EB %d after its last page (%d)\n", KVKL_LOG_ERROR, card(log), int(tail),
                   -ENOMEM);
        return;
    }
    // Whether the first `chunk` bytes of a page (0: all of it) read as
    // `fill` (0xFF: erased flash).
    auto reads_as = [&](uint32_t page, uint32_t chunk, uint8_t fill) {
        uint32_t len = pellix_page_payload_bytes(dev, tail, page);
        if (len > dev->page_size) len = dev->page_size;
        if (chunk && chunk < len) len = chunk;
        if (!len || varkel_sync_read(dev, pellix_addr_make(tail, pellix_page_start_offset(dev, tail, page)), buf, len,
                                     PELLIX_RF_NO_RETRY))
            return false;
        for (uint32_t k = 0; k < len; k++)
            if (buf[k] != fill) return false;
        return true;
    };
    // Programs go in page order: the erased pages are the last ones. The
    // first of them, by halves; none when a page of zeros (such a closing
    // before) ends what the tail holds.
    uint32_t lo = 1, hi = pages;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (reads_as(mid, dev->ecc_chunk_size, 0xFF))
            hi = mid;
        else
            lo = mid + 1;
    }
    const uint32_t first = lo;
    const bool pad = first > 1 && first < pages && reads_as(first, 0, 0xFF) && !reads_as(first - 1, 0, 0);
    if (pad) {
        uint32_t len = pellix_page_payload_bytes(dev, tail, first);
        if (len > dev->page_size) len = dev->page_size;
        std::memset(buf, 0, len);
        const int r =
            varkel_sync_page_program(dev, pellix_addr_make(tail, pellix_page_start_offset(dev, tail, first)), buf, len);
        if (r)
            kvkl_print("%s: unable to close EB %d after its page %d (%d)\n", KVKL_LOG_ERROR, card(log), int(tail),
                       int(first) - 1, r);
    }
    kvkl_free(buf);
}

// A cut that tore the last page of the tail leaves nothing after it that
// tells it from a page whose data a read error took, once later EBs follow
// it. The recovery that finds it opens the next EB and leaves it holding its
// opener alone (the append point goes to its end): the reader accepts such
// a page at later attaches only with that mark after it.
int mark_torn_end(vkl_log* log)
{
    const uint16_t tail = log->tail_eb;
    if (tail == VKL_EB_NONE) return 0;
    const uint32_t pages = pellix_leb_usable_pages(log->dev, tail);
    const uint32_t key = uint32_t(tail) << 16 | (pages ? pages - 1 : 0);
    const uint32_t n = log->torn_count < VKL_TORN_PAGES_KEPT ? log->torn_count : VKL_TORN_PAGES_KEPT;
    bool torn_end = false;
    for (uint32_t i = 0; i < n; i++) torn_end |= log->torn_pages[i] == key;
    if (!torn_end) return 0;
    uint32_t opened = VKL_EB_NONE;
    int r = varkel_sync_advance_append_point(log->dev, nullptr, tail, &opened);
    if (!r && (opened == tail || opened >= log->dev->num_erase_blocks)) r = -EIO;
    if (!r) r = set_end_append_point(log);
    if (r)
        kvkl_print("%s: unable to mark the torn end of EB %d (%d)\n", KVKL_LOG_ERROR, card(log), int(tail), r);
    else
        kvkl_print("%s: EB %d after the torn end of EB %d holds its opener alone\n", KVKL_LOG_VERBOSE, card(log),
                   int(opened), int(tail));
    return r;
}

int create_vbm(vkl_log* log, bool loaded)
{
    if (log->vbm) return 0;
    return vkl_vbm_create(&log->vbm, uint64_t(log->dev->num_erase_blocks) * log->md.bits_per_eb, log, loaded);
}

int unclean(vkl_recover_target* t, uint32_t flags, vkl_log_file* rd, int inspect_rc, uint8_t last, uint32_t kind,
            uint64_t position)
{
    vkl_log* log = t->log;
    nand_dev* dev = log->dev;
    if (last != VKL_OP_FORMAT_STAMP && (flags & VKL_ATTACH_NO_RESCAN)) return -EAGAIN;
    if (log->params.cache_format && (flags & VKL_ATTACH_NO_CACHE)) {
        kvkl_print(
            "%s: Auto attach is disabled for cache formatted devices (auto_attach_cache = 0). Rebinding will be "
            "necessary to reestablish this cache instance.\n",
            KVKL_LOG_VERBOSE, card(log));
        return -EAGAIN;
    }
    if (set_attach_state(dev, ATTACH_RESCAN, ATTACH_CLEAN, 2)) return -EINVAL;
    const bool ok = inspect_rc == 0 || inspect_rc == -ENOENT;
    uint64_t end = ~0ull;
    if (!ok || last == VKL_OP_MD_HEADER || last == VKL_OP_MD_BLOCK || last == VKL_OP_MD_TRAILER) {
        kvkl_print("%s: scanning log for metadata checkpoint starting at %u.\n", KVKL_LOG_VERBOSE, card(log),
                   unsigned(log->tail_eb));
        // Without the note (an EB with data after it, a note that does not
        // read) the whole log is replayed: the checkpoint's own entries change
        // nothing in the map, and stopping anywhere earlier could drop data.
        if (vkl_log_find_checkpoint_note(rd, log->tail_eb, &end) != 0) {
            kvkl_print("%s: Cannot locate metadata checkpoint; re-scanning the whole log.\n", KVKL_LOG_ERROR,
                       card(log));
            end = ~0ull;
        }
    }
    if (last == VKL_OP_FORMAT_STAMP) {
        if (log->params.corrupt_ebs) banner(log, k_banner_corrupt);
    } else {
        banner(log, (flags & VKL_ATTACH_FORCE_RESCAN) ? k_banner_forced : k_banner_unclean);
    }
    int r = vkl_mdtree_init_trees(t->map);
    if (r) return r;
    vkl_log_ebs_reset_metadata(log, log->first_eb, log->eb_count);
    kvkl_state_set(&log->state, VKL_LOG_SCANNING, 0);
    const uint64_t start = log->head_eb == VKL_EB_NONE ? ~0ull : pellix_addr_make(log->head_eb, 0);
    if (log->params.atomic_writes &&
        (kind == VKL_TAIL_DATA || kind == VKL_TAIL_SYSTEM || (flags & VKL_ATTACH_FORCE_RESCAN)) &&
        kind != VKL_TAIL_TRAILER && position != ~0ull) {
        vkl_log_scan_ctx actx;
        vkl_log_scan_ctx_init(&actx, log, rd, &vkl_prescan_ops, nullptr);
        r = vkl_log_atomic_scan(&actx, rd, position);
        if (r) {
            kvkl_print("%s: Atomic-write scan failed with error %d. Unable to attach.\n", KVKL_LOG_ERROR, card(log), r);
            return r;
        }
    }
    r = create_vbm(log, false);
    if (r) {
        kvkl_print("%s: Unable to init structure (vb, %d)\n", KVKL_LOG_VERBOSE, card(log), r);
        return r;
    }
    vkl_rescan_ctx rc{t, nullptr, nullptr, 0};
    {
        // The pre-scan's bitmap images go into the map directly.
        vkl_log_scan_ctx pctx;
        vkl_log_scan_ctx_init(&pctx, log, rd, &vkl_prescan_ops, &rc);
        r = start == ~0ull ? vkl_log_scan_tail_init(rd, -1) : vkl_log_prescan(&pctx, start, end);
    }
    if (r) {
        kvkl_print("%s: Unable to rebuild metadata (ps, %d)\n", KVKL_LOG_VERBOSE, card(log), r);
        return r;
    }
    vkl_erase_count_forget(log);
    vkl_rescan_sorter_setup(&rc, last == VKL_OP_FORMAT_STAMP);
    vkl_log_scan_ctx ctx;
    vkl_log_scan_ctx_init(&ctx, log, rd, &vkl_rescan_ops, &rc);
    // The pre-scan's walk of the tail may have taken the head out of the
    // chain (a reclaim's erase a cut interrupted, erased again when its note
    // comes): the rescan starts at the head that is left, else the chain of
    // the EB taken out ends it at once.
    const uint64_t from = start == ~0ull || log->head_eb == VKL_EB_NONE ? start : pellix_addr_make(log->head_eb, 0);
    r = from == ~0ull ? 0 : vkl_log_scan_range(&ctx, from, end, 1, 0);
    int f = vkl_rescan_sorter_finish(&rc);
    if (!r) r = f;
    if (r) return r;
    vkl_erase_count_average(log);
    close_tail(log);
    r = set_end_append_point(log);
    if (r) return r;
    const uint16_t tail = log->tail_eb;
    // A rescan the user forced is no sign of an unclean shutdown: the log
    // may well have ended with a good checkpoint.
    const char* after = last == VKL_OP_FORMAT_STAMP         ? "fresh format"
                        : (flags & VKL_ATTACH_FORCE_RESCAN) ? "forced re-scan"
                                                            : "unclean shutdown";
    kvkl_print("%s: Successfully reattached after %s.  (AP: %d+%d)\n", KVKL_LOG_VERBOSE, card(log), after, int(tail),
               tail == VKL_EB_NONE ? 0 : int(pellix_leb_payload_bytes(dev, tail)));
    return 0;
}

}  // namespace

int vkl_log_recover(vkl_recover_target* t, uint32_t flags)
{
    vkl_log* log = t->log;
    auto* rd = static_cast<vkl_log_file*>(kvkl_malloc(sizeof(vkl_log_file), TAG));
    auto* trailer = static_cast<vkl_md_trailer*>(kvkl_zalloc(sizeof(vkl_md_trailer), TAG));
    if (!rd || !trailer || vkl_log_file_init(rd, log) != 0) {
        kvkl_free(rd);
        kvkl_free(trailer);
        return -ENOMEM;
    }
    uint64_t pos = ~0ull;
    uint8_t last = VKL_OP_ERASED;
    uint32_t kind = VKL_TAIL_NOTHING;
    // The checkpoint's load reads the tail's pages again (a checkpoint ends in
    // the tail) rather than keeping what the look at it read: a page read
    // again costs less than a page of fresh memory copied into and let go.
    const bool may_load = !(flags & VKL_ATTACH_FORCE_RESCAN) && !log->params.corrupt_ebs;
    const int ir = vkl_log_inspect_tail(rd, &pos, trailer, &last, &kind);
    int r = -1;
    if (may_load && ir == 0 && kind == VKL_TAIL_TRAILER) {
        const uint16_t end_eb = static_cast<uint16_t>(pellix_addr_leb(pos));
        r = vkl_metadata_load(t, rd, trailer, end_eb);
        if (!r) r = create_vbm(log, true);
        if (!r) r = vkl_vbm_persist_load(log, 0);
        if (!r) {
            const uint32_t end = pellix_leb_payload_bytes(log->dev, end_eb);
            kvkl_print("%s: setting recovered append point %d+%d\n", KVKL_LOG_VERBOSE, card(log), int(end_eb),
                       int(end));
            r = vkl_log_set_append_point(log, pellix_addr_make(end_eb, end));
        }
        // The block device learns that its metadata came from a checkpoint.
        if (!r && log->owner && log->owner_ops) log->owner_ops->clean_load(log);
        if (r) {
            // Nothing loaded may stay referenced when the rescan reuses the cache.
            vkl_metadata_unload(t);
            vkl_mdcache_purge(log);
        }
    }
    if (r) {
        r = unclean(t, flags, rd, ir, last, kind, pos);
        if (r) kvkl_print("%s: Unable to recover drive data\n", KVKL_LOG_ERROR, card(log));
    }
    // The EBs the recovery erased (or found corrupt) change lists here, once.
    vkl_link_erased_lebs(log);
    if (!r) r = mark_torn_end(log);
    // Torn pages are known to the scans of this recovery only: an EB erased
    // later is written anew.
    log->torn_count = 0;
    vkl_log_file_free(rd);
    kvkl_free(rd);
    kvkl_free(trailer);
    return r;
}
