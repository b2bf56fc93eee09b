// Loading the bitmap images at attach and the rescan's helpers (kept apart
// from the writer: these read the images back through the block device).
#include "driver/log/vkl_vbm_persist.h"
#include "driver/log/vkl_vbm_persist_util.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/lebmap_record.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

using namespace vkl_vbm_persist_util;

int read_image_sectors(vkl_log* log, uint16_t eb, uint32_t count, void* buffer)
{
    // The images are read back through the owner's block path: a log
    // without one (the recovery alone) has none to read.
    if (!log->owner_ops) return -ENOSYS;
    return log->owner_ops->read_sectors(log, vkl_vbm_image_sector(log, eb), count, buffer);
}

using ull = unsigned long long;

// Start of a packet in flash, the reverse of position_of.
uint64_t flash_of(const vkl_log* log, uint16_t eb, uint32_t packet)
{
    const vkl_log_geometry& g = log->geometry;
    return pellix_addr_make(eb, g.opener_bytes + packet * g.packet_bytes);
}

}  // namespace

// ---- loading at attach ---------------------------------------------------------------------------

namespace {

// State carried from one enumerated range to the next while the pieces of one image are put
// together. An image that ran over the end of an EB arrives in several pieces.
struct image_asm {
    vkl_log* log;
    bool open;
    uint16_t eb;  // the EB the image describes
    uint64_t end;  // next sector expected
    uint64_t next_pos;  // next position expected
    uint64_t first_pos;  // position of the image's first packet
    // Sectors gathered so far; the image is whole at N - 1.
    uint64_t length;
    uint64_t last_seq;  // sequence of the EB its last run lay in
};

// All ones when the position names no EB of the device, which callers must test before using the
// EB number.
uint64_t seq_of_position(const vkl_log* log, uint64_t pos, uint16_t* eb)
{
    uint32_t packet;
    if (!vkl_log_position_split(log->positions_per_eb, pos, eb, &packet) || *eb >= eb_count(log)) return ~0ull;
    return log->ebs[*eb].sequence;
}

// Records the image's flash address if it may be used. With the described EB at sequence 40, an
// image starting in an EB of sequence 32 belongs to an earlier use of the block and is passed
// over, while one in sequence 40 or later is taken. An EB passed over keeps no image address, and
// the load then drops its range from the map.
void complete(image_asm* a)
{
    vkl_log* log = a->log;
    uint16_t first_eb;
    const uint64_t first_seq = seq_of_position(log, a->first_pos, &first_eb);
    vkl_log_eb* e = &log->ebs[a->eb];
    // Only a closed EB's image, written after the EB itself (not in an older EB).
    if (first_seq != ~0ull && kvkl_state_get(&e->func_state) == VKL_LEB_FUNC_CLOSED &&
        !key_before(first_seq, e->sequence)) {
        uint32_t packet = 0;
        vkl_log_position_split(log->positions_per_eb, a->first_pos, &first_eb, &packet);
        e->persist_image_addr = flash_of(log, first_eb, packet);
    }
    a->open = false;
}

int assemble(lrbtree_range* r, void* ctx, uint64_t pos, lrbtree_entry_rec*)
{
    auto* a = static_cast<image_asm*>(ctx);
    vkl_log* log = a->log;
    const uint64_t N = log->md.image_sectors;
    const uint64_t s = r->first;
    const uint64_t x = (s - VKL_VBM_IMAGE_BASE) / N;
    if (x >= eb_count(log)) return -EINVAL;
    uint16_t at;
    const uint64_t seq = seq_of_position(log, pos, &at);
    // Ranges come coalesced, so a further piece must follow on in both sector and position and lie
    // in the very next EB by sequence. With N = 9, 5 sectors at the end of one EB and 3 at the
    // start of the next make a whole image of 8.
    bool cont =
        a->open && s == a->end && pos == a->next_pos && seq != ~0ull && seq == a->last_seq + VKL_EB_SEQUENCE_STEP;
    if (!cont) {
        a->open = false;
        // A new image can only begin at the first sector of an EB's slot. A piece from the middle
        // is skipped with 0 rather than an error, so one damaged image does not spoil the others.
        if ((s - VKL_VBM_IMAGE_BASE) % N != 0 || seq == ~0ull) return 0;
        *a = {log, true, static_cast<uint16_t>(x), s, pos, pos, 0, seq};
    }
    a->length += r->length;
    a->end = s + r->length;
    a->last_seq = seq;
    a->next_pos = vkl_log_addr_advance(log, pos, r->length);
    // More than N - 1 sectors would run into the unused sector between two slots, so this is no
    // image.
    if (a->length > N - 1) {
        a->open = false;
    } else if (a->length == N - 1) {
        complete(a);
    }
    return 0;
}

// Called for a range that has no position: the image being gathered has a hole and cannot be
// completed.
int abandon(lrbtree_range*, void* ctx)
{
    static_cast<image_asm*>(ctx)->open = false;
    return 0;
}

// A stable bottom-up merge sort of the persistence list by persisted key:
// runs of width 1, 2, 4, ... merged on a singly linked chain, then the back
// links rebuilt.
void sort_by_key(kvkl_list_entry* head)
{
    if (kvkl_list_empty(head)) return;
    kvkl_list_entry* list = head->flink;
    // Opens the ring into a chain ended by null, which the merge loops rely on; the back links are
    // stale until the final pass.
    head->blink->flink = nullptr;
    for (size_t width = 1;; width *= 2) {
        kvkl_list_entry* p = list;
        kvkl_list_entry* out = nullptr;
        kvkl_list_entry** tail = &out;
        size_t merges = 0;
        while (p) {
            merges++;
            kvkl_list_entry* q = p;
            size_t psize = 0;
            // Finds the second run by stepping over the first. At the end of the chain either run
            // may be short, hence the count in psize and the null tests on q.
            for (size_t i = 0; i < width && q; i++, psize++) q = q->flink;
            size_t qsize = width;
            while (psize > 0 || (qsize > 0 && q)) {
                kvkl_list_entry* e;
                if (psize == 0) {
                    e = q, q = q->flink, qsize--;
                } else if (qsize == 0 || !q || !key_before(eb_of(q)->persist_key, eb_of(p)->persist_key)) {
                    e = p, p = p->flink, psize--;  // ties keep the earlier element first
                } else {
                    e = q, q = q->flink, qsize--;
                }
                *tail = e;
                tail = &e->flink;
            }
            p = q;
        }
        *tail = nullptr;
        list = out;
        // A pass with a single merge has covered the whole list. Keys 30, 10, 20 become 10, 30, 20
        // after width 1 (two merges) and 10, 20, 30 after width 2 (one merge), which ends the
        // sort.
        if (merges <= 1) break;
    }
    kvkl_list_entry* prev = head;
    for (kvkl_list_entry* e = list; e; e = e->flink) {
        e->blink = prev;
        prev->flink = e;
        prev = e;
    }
    prev->flink = head;
    head->blink = prev;
}

// An image's first sector must name its own EB.
bool header_ok(const uint8_t* h, uint16_t eb)
{
    // The key at byte 8 is not checked, as any value can be a key.
    return h[0] == 0 && h[1] == 0 && le::get16(h + 2) == eb && le::get32(h + 4) == 0;
}

}  // namespace

// Finds the images through the map, checks each header, then drops the map ranges of EBs left
// without a usable image and sorts the list. EB sequences and states must be set before the call,
// since they decide which images count. With keep_keys the addresses are still refreshed but the
// keys stay as they are.
int vkl_vbm_persist_load(vkl_log* log, int keep_keys)
{
    if (!trim_on(log)) return 0;
    if (!log->map) return -EINVAL;
    const uint64_t n = eb_count(log);
    // Cleared first because the enumeration only sets addresses of images it accepts; an old one
    // would pass for a find.
    for (uint64_t eb = 0; eb < n; eb++) log->ebs[eb].persist_image_addr = VKL_VBM_NO_IMAGE;
    image_asm a{log, false, 0, 0, 0, 0, 0, 0};
    const vkl_mdtree_range_callbacks cb{assemble, abandon, nullptr};
    int rc =
        vkl_mdtree_enumerate(log->map, {VKL_VBM_IMAGE_BASE, VKL_VBM_IMAGE_SPAN}, &cb, &a, VKL_MDTREE_ENUM_COALESCE);
    if (rc) return rc;
    const uint32_t S = log->geometry.sector_bytes ? log->geometry.sector_bytes : 512;
    uint8_t* sector = static_cast<uint8_t*>(kvkl_malloc(S, KVKL_TAG_VALUE));
    if (!sector) return -ENOMEM;
    // The first sector of every image found must describe its own EB.
    for (uint16_t eb = 0; eb < n && rc == 0; eb++) {
        vkl_log_eb* e = &log->ebs[eb];
        if (pellix_addr_leb(e->persist_image_addr) == VKL_VBM_NO_EB) continue;
        int r = read_image_sectors(log, eb, 1, sector);
        // An unreadable or wrong image does not fail the load: the EB just counts as having none,
        // and the loop below drops its range.
        if (r || !header_ok(sector, eb)) {
            kvkl_print("%s: bitmap image of EB %u not used (%d)\n", KVKL_LOG_ERROR, card(log), eb, r);
            e->persist_image_addr = VKL_VBM_NO_IMAGE;
            continue;
        }
        if (!keep_keys) e->persist_key = e->persist_pending_key = le::get64(sector + 8);
    }
    kvkl_free(sector);
    for (uint16_t eb = 0; eb < n && rc == 0; eb++) {
        vkl_log_eb* e = &log->ebs[eb];
        if (pellix_addr_leb(e->persist_image_addr) != VKL_VBM_NO_EB) continue;
        vkl_update_origin origin{VKL_ORIGIN_SYSTEM, nullptr};
        // Without this a rejected image would stay mapped and turn up again at the next load.
        rc = vkl_mdtree_update(log->map, {vkl_vbm_image_sector(log, eb), log->md.image_sectors - 1u}, 0, ~0ull, nullptr,
                               &origin);
        if (rc) kvkl_print("%s: failed to invalidate VBM metadata: %d\n", KVKL_LOG_ERROR, card(log), rc);
        // The same starting key as at set-up: the EB counts as last persisted at its first packet.
        if (!keep_keys) e->persist_key = e->persist_pending_key = e->sequence << VKL_POS_KEY_SHIFT;
    }
    if (rc) return rc;
    kvkl_spin_lock(&log->lock);
    // The loops above change keys without moving the EBs in the list, while the kick and
    // vkl_vbm_persist_is_newer take its head for the oldest key.
    sort_by_key(&log->persist_list);
    kvkl_spin_unlock(&log->lock);
    return 0;
}

// ---- rescan helpers ----------------------------------------------------------------------------

uint16_t vkl_vbm_rescan_cursor_init(vkl_vbm_rescan_cursor* c, vkl_log* log, vkl_vbm_run_fn run, void* ctx)
{
    *c = {log, VKL_VBM_NO_EB, VKL_VBM_NO_EB, 0, nullptr, run, ctx};
    if (!trim_on(log)) return VKL_VBM_NO_EB;
    for (uint16_t eb = 0; eb < eb_count(log); eb++) {
        const pellix_lebmap_leb_record* r = pellix_leb_record(log->dev, eb);
        // The scratch EB's bitmap pages get overwritten by loaded images, so it must be one whose
        // bits the log does not need: outside the log's range, not a data block, a map copy, or
        // erased.
        const bool the_logs = r && r->role == PELLIX_LEB_ROLE_DATA && !pellix_leb_is_map_copy(log->dev, eb) &&
                              eb >= log->first_eb && eb < log->first_eb + log->eb_count;
        if (!the_logs || kvkl_state_get(&log->ebs[eb].func_state) == VKL_LEB_FUNC_ERASED) {
            c->scratch_eb = eb;
            break;
        }
    }
    return c->scratch_eb;
}

void vkl_vbm_rescan_cursor_destroy(vkl_vbm_rescan_cursor* c)
{
    kvkl_free(c->buffer);
    // A later load through this cursor then allocates a new buffer.
    c->buffer = nullptr;
}

int vkl_vbm_rescan_load_eb(vkl_vbm_rescan_cursor* c, uint16_t eb)
{
    vkl_log* log = c->log;
    // Without a scratch EB the image flag stays 0, and every packet is passed on as valid.
    if (c->scratch_eb == VKL_VBM_NO_EB || eb == c->loaded_eb) return 0;
    if (eb >= eb_count(log) || !log->vbm) return -EINVAL;
    // Cleared before anything can fail, so that an error leaves no EB marked as loaded and a
    // repeated call tries again.
    c->loaded_eb = VKL_VBM_NO_EB;
    c->image = 0;
    if (pellix_addr_leb(log->ebs[eb].persist_image_addr) != VKL_VBM_NO_EB) {
        const uint32_t S = log->geometry.sector_bytes ? log->geometry.sector_bytes : 512;
        const uint32_t sectors = log->md.image_sectors - 1;
        // Kept for the next EBs, as all images of a log have the same size.
        if (!c->buffer) c->buffer = kvkl_malloc(static_cast<uint64_t>(S) * sectors, KVKL_TAG_VALUE);
        if (!c->buffer) return -ENOMEM;
        int rc = read_image_sectors(log, eb, sectors, c->buffer);
        if (rc) return rc;
        // Bit number to index of its 32-bit word: bit 65536 is in word 2048.
        const uint64_t first_word = vkl_vbm_bit(log, c->scratch_eb, 0) >> 5;
        for (uint32_t i = 0; i < log->md.vbm_pages_per_eb; i++) {
            mblk* b = nullptr;
            uint32_t* page = vkl_radix_leaf(log->vbm, first_word + i * uint64_t{VKL_RADIX_LEAF_WORDS}, &b);
            if (!page) return -EINVAL;
            // The pages start after the header's whole sector, as the writer lays them out.
            std::memcpy(page, static_cast<uint8_t*>(c->buffer) + S + i * uint64_t{VKL_MD_PAGE_BYTES},
                        VKL_MD_PAGE_BYTES);
            if (b) vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED);
        }
        c->image = 1;
    }
    c->loaded_eb = eb;
    return 0;
}

// Splits a packet run by the loaded image. The caller must have loaded the run's own EB, and the
// run must not cross its end; neither is checked here.
int vkl_vbm_rescan_valid_runs(vkl_vbm_rescan_cursor* c, uint64_t flash_addr, uint64_t position, uint32_t count)
{
    vkl_log* log = c->log;
    if (!c->image) return c->run(c->run_ctx, flash_addr, position, count);
    uint16_t eb = 0;
    uint32_t packet = 0;
    if (position_of(log, flash_addr, &eb, &packet) == VKL_LOG_POS_INVALID) return -EINVAL;
    // Bits are looked up in the scratch EB's pages, while addresses and positions passed on are
    // those of the EB read.
    const uint64_t base = vkl_vbm_bit(log, c->scratch_eb, 0);
    const bool locked = log->params.cache_format;
    vkl_log_eb* scratch = &log->ebs[c->scratch_eb];
    uint32_t i = 0;
    while (i < count) {
        if (locked) kvkl_spin_lock(&scratch->digest_lock);
        // Both searches return distances. For 10 packets with 3 to 5 and 8 to 9 valid, skip 3 and
        // run 3 pass on packets 3 to 5, then skip 2 and run 2 pass on 8 and 9.
        const uint64_t skip = vkl_vbm_find_next_set(log->vbm, base + packet + i, count - i);
        uint64_t run = 0;
        if (i + skip < count) run = vkl_vbm_find_next_clear(log->vbm, base + packet + i + skip, count - i - skip);
        // Released before the handler is called, so the handler never runs under this lock.
        if (locked) kvkl_spin_unlock(&scratch->digest_lock);
        i += static_cast<uint32_t>(skip);
        if (i >= count) break;
        int rc = c->run(c->run_ctx, flash_of(log, eb, packet + i), position + i, static_cast<uint32_t>(run));
        if (rc) return rc;
        i += static_cast<uint32_t>(run);
    }
    return 0;
}

int vkl_vbm_rescan_test(vkl_vbm_rescan_cursor* c, uint64_t flash_addr)
{
    // With no image loaded nothing is known to be trimmed, so the packet counts as valid; an
    // address that names no packet does not.
    if (!c->image) return 1;
    uint16_t eb = 0;
    uint32_t packet = 0;
    if (position_of(c->log, flash_addr, &eb, &packet) == VKL_LOG_POS_INVALID) return 0;
    return vkl_vbm_test(c->log->vbm, vkl_vbm_bit(c->log, c->scratch_eb, packet));
}
