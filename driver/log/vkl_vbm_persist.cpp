/*
 * Decides how old an erase block's bitmap image may get and which position key a new image
 * carries. The horizon is a key half the chain in from the head, found by a cursor that is kept
 * between calls; the kick writes images for blocks whose keys are older. A new image's key is the
 * append point, held back by the oldest open trim hold, and stays pending until its write ends.
 * The log's lock guards this state: the horizon and header functions expect it held, the others
 * take it where they need it.
 */
#include "driver/log/vkl_vbm_persist.h"
#include "driver/log/vkl_vbm_persist_util.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/lebmap_record.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

using namespace vkl_vbm_persist_util;

using ull = unsigned long long;

}  // namespace

uint64_t vkl_vbm_image_sector(const vkl_log* log, uint16_t eb)
{
    // Images are N sectors apart but N - 1 long, so one sector between neighbours stays unused:
    // with N = 9, EB 3 has sectors 27 to 34 past the base and EB 4 starts at 36.
    return VKL_VBM_IMAGE_BASE + static_cast<uint64_t>(eb) * log->md.image_sectors;
}

void vkl_vbm_image_header(uint8_t* out, uint16_t eb, uint64_t key)
{
    // The loader rejects a header whose bytes 0, 1 or 4 to 7 are not zero, so they are cleared
    // here.
    std::memset(out, 0, VKL_VBM_HEADER_BYTES);
    le::put16(out + 2, eb);
    le::put64(out + 8, key);
}

// ---- set-up --------------------------------------------------------------------------------------

void vkl_vbm_persist_init(vkl_log* log)
{
    log->persist.per_kick = 2;
    log->persist.request_count = VKL_VBM_PERSIST_REQUESTS;
    log->persist_horizon = 0;
    log->persist.cursor_eb = VKL_VBM_NO_EB;
    log->persist.cursor_pos = 0;
    kvkl_list_init(&log->persist_list);
    kvkl_list_init(&log->trim_holds);
    for (uint64_t eb = 0; eb < eb_count(log); eb++) {
        vkl_log_eb* e = &log->ebs[eb];
        kvkl_list_init(&e->persist_link);
        e->persist_image_addr = VKL_VBM_NO_IMAGE;
        // Without an image an EB counts as persisted at its own first packet, so older EBs come
        // due first.
        e->persist_key = e->persist_pending_key = e->sequence << VKL_POS_KEY_SHIFT;
        e->persist_inflight = 0;
    }
}

// ---- horizon ----------------------------------------------------------------------------------------

void vkl_vbm_persist_horizon(vkl_log* log, uint32_t n)
{
    vkl_vbm_persist_state& ps = log->persist;
    // Half of n in whole EBs (h) and a half EB (f): n = 6 gives ordinal 3 at offset 0, n = 7 gives
    // ordinal 3 and half an EB more, n = 1 gives the middle of the head EB.
    uint32_t h = n - n / 2, f = 0;
    if (n & 1) {
        h -= 1;
        f = 1;
    }
    if (ps.cursor_eb == VKL_VBM_NO_EB || ps.cursor_eb >= eb_count(log)) {
        ps.cursor_eb = log->head_eb;
        ps.cursor_pos = 0;
    }
    if (ps.cursor_eb == VKL_VBM_NO_EB) {
        log->persist_horizon = 0;
        return;
    }
    // Along the chain to ordinal h (back as well, after EBs left ahead of it).
    while (ps.cursor_pos < h && log->ebs[ps.cursor_eb].next != VKL_VBM_NO_EB) {
        ps.cursor_eb = log->ebs[ps.cursor_eb].next;
        ps.cursor_pos++;
    }
    while (ps.cursor_pos > h && log->ebs[ps.cursor_eb].prev != VKL_VBM_NO_EB) {
        ps.cursor_eb = log->ebs[ps.cursor_eb].prev;
        ps.cursor_pos--;
    }
    const vkl_log_eb* c = &log->ebs[ps.cursor_eb];
    const uint64_t offset = (static_cast<uint64_t>(f) * log->packets_per_eb + 1) / 2;
    uint64_t horizon = (c->sequence << VKL_POS_KEY_SHIFT) | (offset & 0xFFFFFF);
    // The kick wants keys strictly older than the horizon, so lowering it to the tail's own key
    // keeps the tail from being due.
    if (ps.cursor_eb == log->tail_eb && key_before(c->persist_key, horizon)) horizon = c->persist_key;
    log->persist_horizon = horizon;
}

void vkl_vbm_persist_remove_eb(vkl_log* log, uint16_t eb, int kick)
{
    if (!trim_on(log) || eb >= eb_count(log)) return;
    kvkl_spin_lock(&log->lock);
    vkl_vbm_persist_state& ps = log->persist;
    vkl_log_eb* e = &log->ebs[eb];
    if (ps.cursor_eb != VKL_VBM_NO_EB) {
        if (eb == ps.cursor_eb) {
            // The chain links must still be intact here, as the successor is read from the leaving
            // EB.
            ps.cursor_eb = e->next;  // its successor takes its place and ordinal
        } else if (key_before(e->sequence, log->ebs[ps.cursor_eb].sequence) && ps.cursor_pos) {
            ps.cursor_pos--;
        }
    }
    // The chain length still counts the leaving EB. With 7 EBs and the cursor at ordinal 3,
    // removing an earlier one puts the cursor at 2, and the horizon for 6 moves it on to 3.
    vkl_vbm_persist_horizon(log, log->chain_len ? log->chain_len - 1 : 0);
    if (!kvkl_list_empty(&e->persist_link)) kvkl_list_remove_init(&e->persist_link);
    kvkl_spin_unlock(&log->lock);
    // The kick takes the log's lock itself, so it runs after the unlock.
    if (kick && log->persist.kick) log->persist.kick(log);
}

int vkl_vbm_persist_reset_eb(vkl_log* log, uint16_t eb)
{
    if (!trim_on(log)) return 0;
    if (eb >= eb_count(log) || !log->map) return -EINVAL;
    vkl_update_origin origin{VKL_ORIGIN_SYSTEM, nullptr};
    int rc = vkl_mdtree_update(log->map, {vkl_vbm_image_sector(log, eb), log->md.image_sectors - 1u}, 0, ~0ull, nullptr,
                               &origin);
    if (rc) {
        kvkl_print("%s: failed to invalidate VBM metadata: %d\n", KVKL_LOG_ERROR, card(log), rc);
        log_fail_unless_failed(log);
        return rc;
    }
    kvkl_spin_lock(&log->lock);
    vkl_log_eb* e = &log->ebs[eb];
    // Reached only once the map has dropped the image; after a failure the address and keys stay
    // as they were.
    e->persist_image_addr = VKL_VBM_NO_IMAGE;
    e->persist_key = e->persist_pending_key = 0;
    kvkl_spin_unlock(&log->lock);
    return 0;
}

// ---- writing an image ----------------------------------------------------------------------------

namespace {

// Position key of the channel's append point (0 when it names no EB).
uint64_t append_key(vkl_log* log)
{
    const uint64_t ap = log->dev ? pellix_append_point(log->dev) : VKL_VBM_NO_IMAGE;
    const uint32_t a = pellix_addr_leb(ap), o = pellix_addr_offset(ap);
    const vkl_log_geometry& g = log->geometry;
    // No device or no append point gives an EB number out of range, and so key 0.
    if (a >= eb_count(log) || !g.packet_bytes) return 0;
    // With a 4096-byte opener and 528-byte packets, offset 9376 is packet 10; an offset inside the
    // opener counts as packet 0.
    const uint32_t packet = o > g.opener_bytes ? (o - g.opener_bytes) / g.packet_bytes : 0;
    return (packet & 0xFFFFFF) | (log->ebs[a].sequence << VKL_POS_KEY_SHIFT);
}

vkl_vbm_trim_hold* hold_of(kvkl_list_entry* l)
{
    return reinterpret_cast<vkl_vbm_trim_hold*>(reinterpret_cast<char*>(l) - offsetof(vkl_vbm_trim_hold, link));
}

}  // namespace

void vkl_vbm_persist_header(vkl_log* log, uint16_t eb, uint8_t* header)
{
    uint64_t key = append_key(log);
    // The bitmap goes out as it is when the channel reads it: a trim whose
    // note may already lie before the append point but whose packets are
    // still marked valid is not in it. The key stays no newer than that
    // note, so that the note still counts over this image.
    if (!kvkl_list_empty(&log->trim_holds)) {
        const uint64_t held = hold_of(log->trim_holds.flink)->key;
        if (key_before(held, key)) key = held;
    }
    vkl_log_eb* e = &log->ebs[eb];
    e->persist_pending_key = key;
    // Balanced by the write's completion, or by the caller when preparing the request fails.
    e->persist_inflight++;
    vkl_vbm_image_header(header, eb, key);
}

void vkl_vbm_persist_trim_begin(vkl_log* log, vkl_vbm_trim_hold* hold)
{
    // Done even without persistent trim, so that the matching end finds an unlinked hold and
    // returns. The hold is the caller's memory and must outlive its place in the list.
    kvkl_list_init(&hold->link);
    if (!trim_on(log)) return;
    kvkl_spin_lock(&log->lock);
    // Taken in append order under the lock: the list's head holds the oldest.
    hold->key = append_key(log);
    kvkl_list_insert_tail(&log->trim_holds, &hold->link);
    kvkl_spin_unlock(&log->lock);
}

void vkl_vbm_persist_trim_end(vkl_log* log, vkl_vbm_trim_hold* hold)
{
    // Other holds leaving the list never make this link look empty, as the list head stays beside
    // it, so the test needs no lock.
    if (kvkl_list_empty(&hold->link)) return;
    kvkl_spin_lock(&log->lock);
    kvkl_list_remove_init(&hold->link);
    kvkl_spin_unlock(&log->lock);
}

int vkl_vbm_persist_is_newer(vkl_log* log, uint64_t key)
{
    if (!trim_on(log)) return 0;
    kvkl_spin_lock(&log->lock);
    int newer = 1;
    // An image's key is the append point when it was taken: a note at that
    // very position came after it.
    if (!kvkl_list_empty(&log->persist_list)) newer = !key_before(key, eb_of(log->persist_list.flink)->persist_key);
    kvkl_spin_unlock(&log->lock);
    return newer;
}
