#include "driver/log/vkl_checkpoint.h"

#include <cerrno>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/sync_helpers.h"
#include "driver/log/lrbtree.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_record.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_scan.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

const char* card(const vkl_log* log) { return pellix_dev_name(log->dev); }

// EB-info record layout (little-endian).
enum : uint32_t {
    EBI_MAGIC = 0,
    EBI_PEAK = 4,
    EBI_VALID = 8,
    EBI_ERASES = 12,
    EBI_ERASE_TIME = 16,
    EBI_FOOTER = 20,
    EBI_LEB_RECORD = 24,
    EBI_PERSIST_KEY = 32,
    EBI_READS = 40,
    EBI_DIGEST = 72,
    EBI_BYTES = 72,
    EBI_DIGEST_BYTES = 200,
};

bool keeps_digests(const vkl_log* log) { return log->md.ebinfo_record_bytes == EBI_DIGEST_BYTES; }
uint32_t record_bytes(const vkl_log* log) { return keeps_digests(log) ? EBI_DIGEST_BYTES : EBI_BYTES; }
uint32_t per_block(const vkl_log* log) { return VKL_MD_PAGE_BYTES / record_bytes(log); }

pellix_log_layout data_layout(const vkl_log* log)
{
    const vkl_log_geometry& g = log->geometry;
    return {g.opener_bytes, g.closer_bytes, g.sector_bytes, g.packet_bytes};
}

int32_t append(vkl_log* log, const void* rec, uint32_t len, uint64_t* at)
{
    nand_dev* dev = log->dev;
    return varkel_sync_append(&dev, rec, len, VARKEL_SYNC_DURABLE, at, nullptr);
}

// A bitmap page that holds no bit stays off flash: the clean load builds
// the bitmap after the checkpoint's blocks, and every page it does not find
// it makes zeroed (vkl_radix_build), so a checkpoint that holds such pages
// (as older ones do) loads the same. An empty card's bitmap is thus not
// written and read back whole.
bool empty_bitmap_page(const mblk* b, void* ctx)
{
    const vkl_vbm* v = static_cast<const vkl_log*>(ctx)->vbm;
    const uint64_t leaves = (v->size_words + VKL_RADIX_LEAF_WORDS - 1) / VKL_RADIX_LEAF_WORDS;
    if (b->addr < v->leaf_base || b->addr - v->leaf_base >= leaves) return false;
    // Made zeroed, a page stays so until a bit changes or a load fills it,
    // and each of those marks it modified: most of a card's pages are never
    // touched, and reading them only to find zeros is most of a clean stop.
    if (!(__atomic_load_n(&b->flags, __ATOMIC_ACQUIRE) & VKL_MBLK_MODIFIED)) return true;
    const auto* words = static_cast<const uint64_t*>(b->page);
    for (uint32_t i = 0; i < VKL_MD_PAGE_BYTES / sizeof *words; i++)
        if (words[i]) return false;
    return true;
}

}  // namespace

int vkl_eb_info_write(vkl_log* log)
{
    const uint32_t R = per_block(log), size = record_bytes(log);
    for (uint32_t e = log->first_eb; e < uint32_t(log->first_eb) + log->eb_count; e++) {
        mblk* b = nullptr;
        if (vkl_mdblock_get(&b, log, VKL_EB_INFO_BLOCK_BASE + e / R, VKL_MDBLOCK_GET_OR_CREATE) != 0) return 1;
        uint8_t* p = static_cast<uint8_t*>(b->page) + (e % R) * size;
        std::memset(p, 0, size);
        const vkl_log_eb& eb = log->ebs[e];
        const pellix_eb_info* ebi = pellix_eb_info_get(log->dev, e);
        const int32_t valid = static_cast<int32_t>(eb.valid_packets),
                      peak = static_cast<int32_t>(eb.valid_packets_peak);
        le::put32(p + EBI_MAGIC, VKL_EB_INFO_MAGIC);
        le::put32(p + EBI_PEAK, static_cast<uint32_t>(valid > peak ? valid : peak));
        le::put32(p + EBI_VALID, eb.valid_packets);
        le::put32(p + EBI_ERASES, ebi ? ebi->erase_count : 0);
        le::put32(p + EBI_ERASE_TIME, ebi ? ebi->erase_time : 0);
        le::put32(p + EBI_FOOTER, ebi ? ebi->footer_units : 0);
        le::put64(p + EBI_LEB_RECORD, eb.last_leb_record);
        le::put64(p + EBI_PERSIST_KEY, eb.persist_key);
        for (uint32_t k = 0; k < 8; k++)
            le::put32(p + EBI_READS + 4 * k, ebi && k < PELLIX_MAX_BANKS ? ebi->reads_since_erase[k] : 0);
        if (keeps_digests(log)) {
            vkl_log_eb* w = &log->ebs[e];
            kvkl_spin_lock(&w->digest_lock);
            for (uint32_t k = 0; k < 16; k++) le::put64(p + EBI_DIGEST + 8 * k, w->digest_hist[k]);
            kvkl_spin_unlock(&w->digest_lock);
        }
        vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED);
        vkl_mblk_unref(b);
    }
    return 0;
}

int vkl_eb_info_load(vkl_log* log)
{
    const uint32_t R = per_block(log), size = record_bytes(log);
    // Each page is looked up once for the records it holds: a card has
    // thousands of EBs, and a lookup takes the cache's lock.
    mblk* b = nullptr;
    for (uint32_t e = log->first_eb; e < uint32_t(log->first_eb) + log->eb_count; e++) {
        if (!b || b->addr != VKL_EB_INFO_BLOCK_BASE + e / R) {
            if (b) vkl_mblk_unref(b);
            b = nullptr;
            if (vkl_mdblock_get(&b, log, VKL_EB_INFO_BLOCK_BASE + e / R, VKL_MDBLOCK_LOOKUP) != 0) return 1;
        }
        const uint8_t* p = static_cast<const uint8_t*>(b->page) + (e % R) * size;
        if (le::get32(p + EBI_MAGIC) != VKL_EB_INFO_MAGIC) {
            vkl_mblk_unref(b);
            return -EIO;
        }
        vkl_log_eb* eb = &log->ebs[e];
        eb->last_leb_record = le::get64(p + EBI_LEB_RECORD);
        eb->valid_packets = le::get32(p + EBI_VALID);
        eb->valid_packets_peak = le::get32(p + EBI_PEAK);
        eb->persist_key = eb->persist_pending_key = le::get64(p + EBI_PERSIST_KEY);
        if (pellix_eb_info* ebi = pellix_eb_info_get(log->dev, e)) {
            // The learned read settings stay unless the EB was erased unseen.
            const uint32_t count = le::get32(p + EBI_ERASES), time = le::get32(p + EBI_ERASE_TIME);
            const bool known = __atomic_load_n(&ebi->erase_count, __ATOMIC_ACQUIRE) == count && ebi->erase_time == time;
            __atomic_store_n(&ebi->erase_count, count, __ATOMIC_RELEASE);
            ebi->erase_time = time;
            ebi->footer_units = le::get32(p + EBI_FOOTER);
            if (!known) pellix_eq_restart_leb(log->dev, e);
            // A count of nothing adds nothing: most of a card's EBs hold none, and
            // a locked add per bank of thousands of EBs is a good part of the load.
            for (uint32_t k = 0; k < 8 && k < PELLIX_MAX_BANKS; k++)
                if (const uint32_t reads = le::get32(p + EBI_READS + 4 * k))
                    __atomic_add_fetch(&ebi->reads_since_erase[k], reads, __ATOMIC_ACQ_REL);
        }
        if (keeps_digests(log)) {
            kvkl_spin_lock(&eb->digest_lock);
            for (uint32_t k = 0; k < 16; k++) {
                uint64_t v = le::get64(p + EBI_DIGEST + 8 * k);
                __atomic_fetch_add(&eb->digest_hist[k], v, __ATOMIC_RELAXED);
                kvkl_spin_lock(&log->digest.lock);
                log->digest.hist[k] += v;
                kvkl_spin_unlock(&log->digest.lock);
            }
            kvkl_spin_unlock(&eb->digest_lock);
        }
    }
    if (b) vkl_mblk_unref(b);
    return 0;
}

int vkl_checkpoint_note_write(vkl_log* log, uint64_t* at)
{
    vkl_checkpoint_note note{};
    note.hdr = vkl_packet_header_make(VKL_OP_CHECKPOINT_NOTE, VKL_SYSLBA_CHECKPOINT_NOTE_BASE);
    note.uptime_seconds = static_cast<uint32_t>(kvkl_time_us() / 1000000);
    vkl_record_encode_kind(VKL_REC_CHECKPOINT_NOTE, &note, &note);
    return append(log, &note, sizeof note, at);
}

int vkl_metadata_header_write(vkl_log* log)
{
    vkl_md_header h{};
    h.hdr = vkl_packet_header_make(VKL_OP_MD_HEADER, VKL_SYSLBA_MD_HEADER_BASE);
    h.version = VKL_MD_VERSION;
    vkl_record_encode_kind(VKL_REC_MD_HEADER, &h, &h);
    return append(log, &h, sizeof h, nullptr);
}

int vkl_metadata_trailer_write(vkl_log* log, uint32_t first_md_eb, uint16_t note_eb, uint64_t sequence)
{
    vkl_md_trailer tr{};
    tr.hdr = vkl_packet_header_make(VKL_OP_MD_TRAILER, VKL_SYSLBA_MD_TRAILER_BASE);
    tr.first_md_eb = static_cast<uint16_t>(first_md_eb);
    tr.note_eb = note_eb;
    tr.first_md_sequence = sequence;
    vkl_record_encode_kind(VKL_REC_MD_TRAILER, &tr, &tr);
    uint64_t at = 0;
    const int r = append(log, &tr, sizeof tr, &at);
    // The append point closes where the trailer went; its own result is not the checkpoint's.
    const pellix_log_layout layout = data_layout(log);
    if (!r) varkel_sync_close_append_point(log->dev, &layout, pellix_addr_leb(at));
    return r;
}

int vkl_metadata_checkpoint(vkl_recover_target* t)
{
    vkl_log* log = t->log;
    vkl_mdtree* map = t->map;
    for (uint32_t i = 0; i < map->nsub; i++)
        if (map->sub[i].tree->error) {
            kvkl_print("%s: metadata is not in a consistent state -- refusing to checkpoint.\n", KVKL_LOG_ERROR,
                       card(log));
            return -EINVAL;
        }
    uint64_t note_at = 0;
    int r = vkl_checkpoint_note_write(log, &note_at);
    if (r > 0) return r;
    const uint16_t note_eb = static_cast<uint16_t>(pellix_addr_leb(note_at));
    uint32_t first_md = VKL_EB_NONE;
    const pellix_log_layout layout = data_layout(log);
    if (!r) r = varkel_sync_advance_append_point(log->dev, &layout, note_eb, &first_md);
    if (!r) {
        kvkl_print("Writing metadata starting at EB %d (%d free %d used)...\n", KVKL_LOG_VERBOSE, int(first_md),
                   int(log->erased_count), int(log->chain_len));
        vkl_eb_info_write(log);
        r = vkl_mdtree_save(map);
    }
    if (!r) r = vkl_metadata_header_write(log);
    if (!r) {
        // No EB noted yet: the first metadata packet counts one EB of progress.
        __atomic_store_n(&log->mdcache.ckpt_last_eb, ~0u, __ATOMIC_RELEASE);
        r = vkl_mdcache_write_all(log, log->vbm ? empty_bitmap_page : nullptr, log);
    }
    if (!r)
        r = vkl_metadata_trailer_write(log, first_md, note_eb,
                                       first_md < log->dev->num_erase_blocks ? log->ebs[first_md].sequence : 0);
    if (r < 0)
        kvkl_print("%s: checkpoint write failed. (%d)  Reattach will require log scan\n", KVKL_LOG_ERROR, card(log), r);
    return r;
}

// ---- loading ---------------------------------------------------------------------------------------------

int vkl_log_check_sequence(vkl_log* log, uint16_t first, uint16_t end, uint64_t sequence)
{
    if (first >= log->dev->num_erase_blocks) {
        kvkl_print("Invalid start eb: %d\n", KVKL_LOG_VERBOSE, int(first));
        return -EINVAL;
    }
    uint64_t want = sequence;
    for (uint16_t e = first; e != VKL_EB_NONE; e = log->ebs[e].next) {
        if (log->ebs[e].sequence != want) {
            kvkl_print("Metadata sequence mismatch: eb: %d %llu != %llu start: %d end: %d\n", KVKL_LOG_VERBOSE, int(e),
                       static_cast<unsigned long long>(log->ebs[e].sequence), static_cast<unsigned long long>(want),
                       int(first), int(end));
            return -EAGAIN;
        }
        if (e == end) break;
        want += VKL_EB_SEQUENCE_STEP;
    }
    return 0;
}

namespace {

int found(vkl_log_scan_ctx* ctx, const char* what)
{
    kvkl_print(what, KVKL_LOG_VERBOSE, card(ctx->log));
    return -EINVAL;
}
int vkl_md_found_trim(vkl_log_scan_ctx* ctx, void*, uint64_t)
{
    return found(ctx, "%s: found trim note in metadata\n");
}
int vkl_md_found_data(vkl_log_scan_ctx* ctx, const void*)
{
    return found(ctx, "%s: found data packet in metadata log\n");
}
int vkl_md_found_checkpoint(vkl_log_scan_ctx* ctx, void*)
{
    return found(ctx, "%s: found checkpoint note in metadata log\n");
}

int vkl_md_check_header(vkl_log_scan_ctx* ctx, void* record, uint64_t)
{
    vkl_md_header h;
    vkl_md_header_normalise(&h, record);
    if (h.version == VKL_MD_VERSION) return 0;
    kvkl_print("%s: Unable to use metadata version %x, %x. Rebuilding.\n", KVKL_LOG_VERBOSE, card(ctx->log),
               unsigned(h.version), unsigned(VKL_MD_VERSION));
    return -EINVAL;
}

// The blocks come in a batch at a time and enter the cache together once
// the scan has read them all (vkl_mdblock_load): a block taken and filled
// one by one cost two locks and a lookup each, most of a clean attach.
int vkl_md_load_block(vkl_log_scan_ctx* ctx, const void* header)
{
    vkl_log* log = ctx->log;
    const uint64_t addr = vkl_packet_header_address(header) & VKL_MD_BLOCK_ADDR_MASK;
    mblk* b = nullptr;
    int r = vkl_mdblock_load_next(static_cast<vkl_mdblock_load*>(ctx->user), addr, &b);
    if (r) {
        kvkl_print("%s: failed to get appropriate block: %d block: %llu\n", KVKL_LOG_ERROR, card(log), r,
                   static_cast<unsigned long long>(addr));
        return r;
    }
    r = vkl_log_file_skip(ctx->reader, sizeof(vkl_packet_header));
    // A new block's page is zero: most bitmap pages of a card holding little
    // are too, and stay unwritten.
    if (!r) r = vkl_log_file_copy_into_zero(ctx->reader, b->page, VKL_MD_PAGE_BYTES);
    if (!r) r = vkl_log_file_skip(ctx->reader, VKL_MD_PAGE_BYTES);
    // Not yet shared: no interlock needed.
    if (!r) b->flags |= VKL_MBLK_MODIFIED;
    // A map leaf is checked now, its page still in the processor's cache: the
    // map's attach then takes the result instead of reading every leaf (most
    // of a large checkpoint) from memory again.
    if (!r) lrbtree_note_leaf_check(b);
    return r;
}

const vkl_log_scan_ops k_md_ops = {
    .trim_note = vkl_md_found_trim,
    .checkpoint_note = vkl_md_found_checkpoint,
    .data = vkl_md_found_data,
    .md_header = vkl_md_check_header,
    .md_block = vkl_md_load_block,
};

}  // namespace

int vkl_metadata_load(vkl_recover_target* t, vkl_log_file* rd, const vkl_md_trailer* tr, uint16_t end_eb)
{
    vkl_log* log = t->log;
    int r = vkl_log_check_sequence(log, tr->first_md_eb, end_eb, tr->first_md_sequence);
    if (r) return r;
    uint32_t two = 2;
    if (!log->dev->attach_state.compare_exchange_strong(two, 4u, std::memory_order_acq_rel, std::memory_order_acquire))
        return -EINVAL;
    vkl_mdblock_load load;
    vkl_mdblock_load_init(&load, log);
    vkl_log_scan_ctx ctx;
    vkl_log_scan_ctx_init(&ctx, log, rd, &k_md_ops, &load);
    kvkl_state_set(&log->state, VKL_LOG_SCANNING, 0);
    kvkl_print("%s: Found metadata in EBs %d-%d, loading...\n", KVKL_LOG_VERBOSE, card(log), int(tr->first_md_eb),
               int(end_eb));
    r = vkl_log_scan_range(&ctx, pellix_addr_make(tr->first_md_eb, 0), ~0ull, 0, 0);
    if (r) {
        // Nothing of a checkpoint read part way is kept.
        vkl_mdblock_load_abandon(&load);
        kvkl_print("%s: Metadata scan log returned error %d\n", KVKL_LOG_VERBOSE, card(log), r);
        return r;
    }
    r = vkl_mdblock_load_finish(&load);
    if (r) {
        kvkl_print("%s: metadata blocks of the checkpoint not taken: %d\n", KVKL_LOG_ERROR, card(log), r);
        return r;
    }
    r = vkl_mdtree_attach(t->map);
    if (!r) r = vkl_eb_info_load(log);
    return r;
}

void vkl_metadata_unload(vkl_recover_target* t)
{
    vkl_mdtree* m = t->map;
    for (uint32_t i = 0; i < m->nsub; i++) {
        lrbtree* old = m->sub[i].tree;
        lrbtree* fresh = nullptr;
        if (lrbtree_create(&fresh, t->log, old->key_bits, old->ns_start, old->ns_end) != 0) continue;
        fresh->key_base = old->key_base;
        fresh->invalidate = old->invalidate;
        fresh->invalidate_ctx = old->invalidate_ctx;
        fresh->leaf_params.fanout = old->leaf_params.fanout;
        fresh->leaf_params.min_fill = old->leaf_params.min_fill;
        fresh->index_params.fanout = old->index_params.fanout;
        fresh->index_params.min_fill = old->index_params.min_fill;
        lrbtree_destroy(old);
        m->sub[i].tree = fresh;
    }
    if (t->log->vbm) {
        vkl_vbm_destroy(t->log->vbm);
        t->log->vbm = nullptr;
    }
}
