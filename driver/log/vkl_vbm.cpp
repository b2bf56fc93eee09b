/*
 * Keeps one validity bit per log packet and, beside the bits, a count of valid packets in each EB
 * record. The bits lie in a radix array of root, middle pages and leaf pages, whose leaves are
 * either metadata blocks or page-pool memory, so the same lookup code serves the bitmap and sparse
 * arrays with other contents. A change to a packet run enters at the marking function, is split by
 * EB along the log's chain, then by leaf page, then by 32-bit word. The per-EB geometry in log->md
 * has to be filled before bit numbers are computed or an EB's pages are cleared, as both derive
 * from it.
 */
#include "driver/log/vkl_vbm.h"

#include <cerrno>
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_position.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

constexpr unsigned ROOT_SHIFT = 19;  // words per root slot: 512 x 1,024
constexpr unsigned LEAF_SHIFT = 10;

// Turns a middle slot into the address of its words. Null is tested first because a persistent
// slot is read through its mblk. A slot tagged VKL_RADIX_OWNED_LEAF comes back with the tag still
// in it, so users of such arrays must look at the slot before treating it as words.
uint32_t* leaf_page(void* slot, bool persistent)
{
    if (!slot) return nullptr;
    return static_cast<uint32_t*>(persistent ? static_cast<mblk*>(slot)->page : slot);
}

}  // namespace

// ---- radix array -------------------------------------------------------------------------

int vkl_radix_build(vkl_radix* r, uint64_t n)
{
    // The root is sized from the first n and is not regrown, so a later build may only fill
    // further up to that n; more is refused before anything is allocated.
    if (r->capacity_words == 0) r->capacity_words = n;
    if (n > r->capacity_words) return -ENOSPC;
    if (n == 0) return 0;
    if (!r->root) {
        // The extra slot covers a capacity that is not a multiple of 524,288 words: 600,000 >> 19
        // is 1, and its words need slots 0 and 1. An exact multiple simply gets one spare slot.
        const uint64_t slots = (r->capacity_words >> ROOT_SHIFT) + 1;
        r->root_bytes = static_cast<uint32_t>(slots * sizeof(void*));
        r->root = static_cast<void**>(kvkl_zalloc(r->root_bytes, KVKL_TAG_VALUE));
        if (!r->root) return -ENOMEM;
    }
    vkl_page_pool* pool = &r->log->mdcache.page_reserve;
    const uint64_t last_leaf = (n - 1) >> LEAF_SHIFT;
    // Resumes at the leaf holding word size_words: with 1,500 words built it starts at leaf 1,
    // finds that leaf present and only extends the size. A build that failed part way can
    // therefore be called again, and what it had made is kept until a release.
    for (uint64_t k = r->size_words >> LEAF_SHIFT; k <= last_leaf; k++) {
        const uint64_t slot = k >> (ROOT_SHIFT - LEAF_SHIFT);
        r->cursor[0] = static_cast<uint32_t>(slot);
        r->cursor[1] = static_cast<uint32_t>(k & (VKL_RADIX_MID_SLOTS - 1));
        if (!r->root[slot]) {
            // Leaves that stay zero are built from pages never handed out (zero,
            // without memory behind them until marked), so their middle page
            // does not refill the pool: a refill clears hundreds of pages used
            // before, which the leaves after would take. Leaves to be marked
            // (a rescan's) take those: memory the process holds already.
            void* mid = nullptr;
            int rc = r->leaves_stay_zero ? vkl_page_pool_get_run(pool, &mid, 1, true) : vkl_page_pool_get(&mid, pool);
            if (rc) return rc;
            r->root[slot] = mid;
        }
        void** mid = static_cast<void**>(r->root[slot]);
        void*& leaf = mid[k & (VKL_RADIX_MID_SLOTS - 1)];
        if (!leaf) {
            if (r->persistent_leaves) {
                // The missing leaves up to the end of this middle page (or of the
                // build) in one run: a card's bitmap is thousands of pages.
                const uint64_t mid_end = (slot + 1) << (ROOT_SHIFT - LEAF_SHIFT);
                // Stopping at the middle page's end also bounds the run at 512 leaves, which is
                // what the array below can hold.
                const uint64_t end = mid_end < last_leaf + 1 ? mid_end : last_leaf + 1;
                uint32_t len = 1;
                while (k + len < end && !mid[(k + len) & (VKL_RADIX_MID_SLOTS - 1)]) len++;
                mblk* run[VKL_RADIX_MID_SLOTS];
                // Pages a checkpoint loaded are found and kept as they are.
                int rc = vkl_mdblock_get_run(r->log, r->leaf_base + k, len, run);
                if (rc) return rc;
                for (uint32_t i = 0; i < len; i++) mid[(k + i) & (VKL_RADIX_MID_SLOTS - 1)] = run[i];
                // Leaves k on the last leaf of the run, so that the loop's own step and the size
                // below both count the whole run: from k = 3 with 4 leaves, k becomes 6 and 7,168
                // words are built.
                k += len - 1;
            } else {
                int rc = vkl_page_pool_get(&leaf, pool);
                if (rc) return rc;
            }
        }
        // The size moves only once the leaf is in its slot, since lookups take words below it as
        // built. It is clipped to n when the last leaf is only partly asked for.
        const uint64_t built = (k + 1) << LEAF_SHIFT;
        if (r->size_words < built) r->size_words = built < n ? built : n;
    }
    return 0;
}

// Works in whole root slots: for w = 1,000,000 only slot 0 (words 0 to 524,287) goes, as slot 1
// still holds w. Slots and leaves already empty are skipped, so repeated calls with a growing w,
// or a release after a partial build, are fine.
void vkl_radix_release_below(vkl_radix* r, uint64_t w)
{
    if (!r->root) return;
    vkl_page_pool* pool = &r->log->mdcache.page_reserve;
    const uint64_t slots = r->root_bytes / sizeof(void*);
    const uint64_t end = (w >> ROOT_SHIFT) < slots ? (w >> ROOT_SHIFT) : slots;
    for (uint64_t s = 0; s < end; s++) {
        auto** mid = static_cast<void**>(r->root[s]);
        if (!mid) continue;
        r->cursor[0] = static_cast<uint32_t>(s);
        for (uint32_t i = 0; i < VKL_RADIX_MID_SLOTS; i++) {
            if (!mid[i]) continue;
            r->cursor[1] = i;
            if (r->persistent_leaves) {
                auto* b = static_cast<mblk*>(mid[i]);
                if (r->free_blocks_on_release)
                    vkl_mdblock_release(r->log, b);
                else
                    vkl_mblk_unref(b);  // the block stays in the cache for the checkpoint
            } else if (!(reinterpret_cast<uintptr_t>(mid[i]) & VKL_RADIX_OWNED_LEAF)) {
                // Only an untagged slot is a pool page. A tagged one points at memory its owner
                // manages, and handing that to the pool would give it an address it did not issue;
                // the slot is just emptied.
                vkl_page_pool_put(pool, mid[i]);
            }
            mid[i] = nullptr;
        }
        vkl_page_pool_put(pool, mid);
        r->root[s] = nullptr;
    }
    // While slots remain, size_words keeps its value and lookups in the released part stop at the
    // null middle page. Once the root is freed the size must drop to 0 with it; the capacity
    // stays, so a new build gets a root of the same size.
    if (end < slots) return;
    kvkl_free(r->root);
    r->root = nullptr;
    r->size_words = 0;
}

void vkl_radix_release(vkl_radix* r) { vkl_radix_release_below(r, ~0ull); }

// Word 600,000 is leaf 585, found in root slot 1 at middle slot 73 (585 - 512). The size check
// also keeps the root index in bounds, as the size does not exceed the capacity the root was made
// for. The slot returned may itself hold null.
void* const* vkl_radix_slot_peek(const vkl_radix* r, uint64_t w)
{
    if (!r->root || w >= r->size_words) return nullptr;
    auto** mid = static_cast<void**>(r->root[w >> ROOT_SHIFT]);
    return mid ? &mid[(w >> LEAF_SHIFT) & (VKL_RADIX_MID_SLOTS - 1)] : nullptr;
}

uint32_t* vkl_radix_leaf(const vkl_radix* r, uint64_t w, mblk** block)
{
    if (block) *block = nullptr;
    void* const* at = vkl_radix_slot_peek(r, w);
    if (!at) return nullptr;
    void* slot = *at;
    if (block && r->persistent_leaves) *block = static_cast<mblk*>(slot);
    return leaf_page(slot, r->persistent_leaves);
}

int vkl_radix_sparse(vkl_radix* r, uint64_t n)
{
    r->capacity_words = n;
    const uint64_t slots = (n >> ROOT_SHIFT) + 1;
    r->root_bytes = static_cast<uint32_t>(slots * sizeof(void*));
    r->root = static_cast<void**>(kvkl_zalloc(r->root_bytes, KVKL_TAG_VALUE));
    if (!r->root) return -ENOMEM;
    // Every word is in range for lookups; the missing pages read as nothing.
    r->size_words = n;
    return 0;
}

// Returns the slot's address, not the leaf: the caller stores a leaf there if it finds null.
// Arrays with persistent leaves are refused because their slots must hold mblk pointers.
void** vkl_radix_slot_make(vkl_radix* r, uint64_t w)
{
    if (!r->root || w >= r->size_words || r->persistent_leaves) return nullptr;
    void*& mid = r->root[w >> ROOT_SHIFT];
    if (!mid && vkl_page_pool_get(&mid, &r->log->mdcache.page_reserve) != 0) {
        // The slot must read as empty after a failure, since lookups take any non-null value as a
        // middle page.
        mid = nullptr;
        return nullptr;
    }
    return &static_cast<void**>(mid)[(w >> LEAF_SHIFT) & (VKL_RADIX_MID_SLOTS - 1)];
}

// Gives back w itself, unaligned, when its own leaf exists, otherwise the first word of the next
// leaf present. With leaf 1 absent and leaf 3 present, w = 1,500 gives 3,072.
uint64_t vkl_radix_next_leaf(const vkl_radix* r, uint64_t w)
{
    const uint64_t end = r->size_words;
    if (!r->root) return end;
    while (w < end) {
        const uint64_t top = w >> ROOT_SHIFT << ROOT_SHIFT;
        // A middle page's slots in one tight loop: a sparse map's walk steps
        // over hundreds of thousands of empty ones.
        if (auto** mid = static_cast<void**>(r->root[w >> ROOT_SHIFT])) {
            uint32_t i = (w >> LEAF_SHIFT) & (VKL_RADIX_MID_SLOTS - 1);
            if (mid[i]) return w;
            while (++i < VKL_RADIX_MID_SLOTS)
                if (mid[i]) {
                    const uint64_t at = top + (uint64_t(i) << LEAF_SHIFT);
                    return at < end ? at : end;
                }
        }
        // Nothing left under this root slot, so the walk goes on at the first word of the next
        // one, which is leaf-aligned.
        w = top + (1ull << ROOT_SHIFT);
    }
    return end;
}

// ---- the bitmap ------------------------------------------------------------------------------

int vkl_vbm_create(vkl_vbm** out, uint64_t bits, vkl_log* log, bool loaded)
{
    *out = nullptr;
    auto* v = static_cast<vkl_vbm*>(kvkl_zalloc(sizeof(vkl_vbm), KVKL_TAG_VALUE));
    if (!v) return -ENOMEM;
    v->persistent_leaves = 1;
    v->leaves_stay_zero = loaded ? 1 : 0;
    v->free_blocks_on_release = 0;
    v->leaf_base = VKL_VBM_LEAF_BASE;
    v->log = log;
    // The added word covers bits beyond the last full 32. For 32,768 bits it asks for 1,025 words
    // and so a second leaf.
    int rc = vkl_radix_build(v, (bits >> 5) + 1);
    if (rc) {
        // Also right after a partial build: the release walks the root by its slots, not by the
        // size reached. The caller's pointer is still null then.
        vkl_vbm_destroy(v);
        return rc;
    }
    *out = v;
    return 0;
}

void vkl_vbm_destroy(vkl_vbm* v)
{
    if (!v) return;
    vkl_radix_release(v);
    kvkl_free(v);
}

namespace {

// Applies `op` to every leaf piece of [first, first + count): the piece's
// words, its first bit offset and its length in bits.
template <typename Op>
int for_each_piece(const vkl_vbm* v, uint64_t first, uint64_t count, Op op)
{
    while (count) {
        const uint64_t w = first >> 5;
        mblk* b = nullptr;
        uint32_t* leaf = vkl_radix_leaf(v, w, &b);
        // Pieces before a missing leaf have already been passed to `op`, so an error here does not
        // mean that nothing changed.
        if (!leaf) return -EINVAL;
        const uint32_t word = static_cast<uint32_t>(w & (VKL_RADIX_LEAF_WORDS - 1));
        const uint32_t bit = static_cast<uint32_t>(first & 31);
        // Bits left in this leaf. For first = 32,760 and count = 20, the word is 1,023 and the bit
        // 24, so room is 8; the other 12 bits go to word 0 of the next leaf.
        uint64_t room = static_cast<uint64_t>(VKL_RADIX_LEAF_WORDS - word) * 32 - bit;
        const uint64_t n = count < room ? count : room;
        op(leaf, word, bit, n, b);
        first += n;
        count -= n;
    }
    return 0;
}

inline uint32_t mask_from(uint32_t bit, uint64_t n)
{
    // Bits [bit, bit + n) of one word, n <= 32 - bit.
    uint64_t m = (n >= 32 ? 0xFFFFFFFFull : ((1ull << n) - 1)) << bit;
    return static_cast<uint32_t>(m);
}

// Each piece is a partial first word, whole words, then a partial last word. From bit 24 with 50
// bits: mask 0xFF000000 on the first word, one full word, then mask 0x3FF on the third.
int change_run(vkl_vbm* v, uint64_t first, uint64_t count, bool set)
{
    return for_each_piece(v, first, count, [set](uint32_t* leaf, uint32_t word, uint32_t bit, uint64_t n, mblk* b) {
        // Atomic per word: the host's write completions and the groomer's copies
        // mark packets of the same append EB (bits of one word) at the same time.
        auto apply = [&](uint32_t i, uint32_t m) {
            if (set)
                __atomic_fetch_or(&leaf[i], m, __ATOMIC_RELAXED);
            else
                __atomic_fetch_and(&leaf[i], ~m, __ATOMIC_RELAXED);
        };
        if (bit) {
            uint64_t k = 32 - bit < n ? 32 - bit : n;
            apply(word++, mask_from(bit, k));
            n -= k;
        }
        while (n >= 32) {
            // All 32 bits belong to this run, so there are no neighbours' bits to keep and a store
            // replaces the read-modify-write.
            __atomic_store_n(&leaf[word++], set ? 0xFFFFFFFFu : 0u, __ATOMIC_RELAXED);
            n -= 32;
        }
        if (n) apply(word, mask_from(0, n));
        if (b) vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED);
    });
}

// Works in distances from `first`; `done` is how many bits have been ruled out. Searching for a
// clear bit is the same search on the inverted word. A missing leaf ends either search with count,
// as if nothing had been found.
uint64_t find_next(const vkl_vbm* v, uint64_t first, uint64_t count, bool want_set)
{
    uint64_t done = 0;
    while (done < count) {
        const uint64_t at = first + done;
        const uint64_t w = at >> 5;
        uint32_t* leaf = vkl_radix_leaf(v, w, nullptr);
        if (!leaf) return count;
        uint32_t word = static_cast<uint32_t>(w & (VKL_RADIX_LEAF_WORDS - 1));
        uint32_t bit = static_cast<uint32_t>(at & 31);
        for (; word < VKL_RADIX_LEAF_WORDS && done < count; word++, bit = 0) {
            const uint32_t bits = __atomic_load_n(&leaf[word], __ATOMIC_RELAXED);
            uint32_t x = want_set ? bits : ~bits;
            // Drops the bits below the starting one; they precede the range and would otherwise be
            // found first.
            x &= ~0u << bit;
            if (x) {
                // The word may reach past the range, hence the clip below. With first = 30 and
                // count = 4, a set bit 33 gives 2 + 1 = 3, while a first set bit at 40 gives 2 + 8
                // = 10 and so returns 4.
                const uint64_t d = done + static_cast<uint64_t>(__builtin_ctz(x) - bit);
                return d < count ? d : count;
            }
            done += 32 - bit;
        }
    }
    return count;
}

}  // namespace

int vkl_vbm_set_run(vkl_vbm* v, uint64_t first, uint64_t count) { return change_run(v, first, count, true); }
int vkl_vbm_clear_run(vkl_vbm* v, uint64_t first, uint64_t count) { return change_run(v, first, count, false); }

void vkl_vbm_prefetch(const vkl_vbm* v, uint64_t first)
{
    const uint64_t w = first >> 5;
    // Finding the leaf still reads the root, the middle slot and the block at once; only the
    // bitmap word is fetched ahead, for writing.
    if (uint32_t* leaf = vkl_radix_leaf(v, w, nullptr)) __builtin_prefetch(&leaf[w & (VKL_RADIX_LEAF_WORDS - 1)], 1);
}

uint64_t vkl_vbm_find_next_set(const vkl_vbm* v, uint64_t first, uint64_t count)
{
    return find_next(v, first, count, true);
}
uint64_t vkl_vbm_find_next_clear(const vkl_vbm* v, uint64_t first, uint64_t count)
{
    return find_next(v, first, count, false);
}

int vkl_vbm_test(const vkl_vbm* v, uint64_t bit)
{
    const uint32_t* leaf = vkl_radix_leaf(v, bit >> 5, nullptr);
    if (!leaf) return 0;
    return (__atomic_load_n(&leaf[(bit >> 5) & (VKL_RADIX_LEAF_WORDS - 1)], __ATOMIC_RELAXED) >> (bit & 31)) & 1;
}

uint64_t vkl_vbm_bit(const vkl_log* log, uint16_t eb, uint32_t packet)
{
    return static_cast<uint64_t>(eb) * log->md.bits_per_eb + packet;
}

// ---- marking ----------------------------------------------------------------------------------

namespace {

// Steps to the next EB of the log's chain. `*eb` is written last, so it is unchanged on an error.
int next_eb(vkl_log* log, uint16_t* eb)
{
    const vkl_log_chan_ops* ops = log->dev ? log->dev->log_ops : nullptr;
    if (!ops || !ops->next_eb) return -ENOTTY;
    uint32_t e = *eb, opener = 0;
    int rc = ops->next_eb(log->dev, &e, &opener);
    if (rc) return rc;
    // Checked on the 32-bit value, since narrowing first would turn 65,536 into EB 0.
    if (e >= log->dev->num_erase_blocks) return -EIO;
    *eb = static_cast<uint16_t>(e);
    return 0;
}

}  // namespace

int vkl_vbm_mark_range(vkl_log* log, int valid, uint16_t eb, uint32_t first, uint32_t count)
{
    if (!log->vbm || !log->dev || eb >= log->dev->num_erase_blocks) return -EINVAL;
    if (count == 0) return 0;
    uint32_t cap = vkl_log_eb_packets(log, eb);
    if (first >= cap) return -EINVAL;
    // The whole run must lie along the chain before anything changes: a run
    // that ran past its EB's packet count with no successor would otherwise
    // change half of itself, or bits beyond the EB's range.
    if (count > cap - first) {
        // Packets beyond the first EB. With 1,000 packets per EB, first = 900 and count = 1,300,
        // 100 fit here and 1,200 are left, so the walk must find two more EBs.
        uint64_t left = count - (cap - first);
        uint16_t e = eb;
        while (left) {
            int rc = next_eb(log, &e);
            if (rc) return rc;
            const uint32_t c = vkl_log_eb_packets(log, e);
            left -= left < c ? left : c;
        }
    }
    // Second walk over the same chain, now changing bits and counts EB by EB.
    uint16_t e = eb;
    uint32_t p = first;
    uint64_t c = count;
    while (c) {
        const uint32_t k = static_cast<uint32_t>(c < cap - p ? c : cap - p);
        vkl_log_eb* rec = &log->ebs[e];
        const uint64_t bit = vkl_vbm_bit(log, e, p);
        if (valid == 1) {
            const bool locked = log->params.cache_format;
            if (locked) kvkl_spin_lock(&rec->digest_lock);
            vkl_vbm_set_run(log->vbm, bit, k);
            if (locked) kvkl_spin_unlock(&rec->digest_lock);
            // The count moves by the length of the run, not by the number of bits that flipped.
            // Callers must therefore mark only packets whose state really changes; marking a valid
            // packet valid again would count it twice.
            __atomic_add_fetch(&rec->valid_packets, k, __ATOMIC_ACQ_REL);
        } else {
            vkl_vbm_clear_run(log->vbm, bit, k);
            __atomic_sub_fetch(&rec->valid_packets, k, __ATOMIC_ACQ_REL);
        }
        c -= k;
        // Leaves before asking for a successor, so a run ending exactly at the end of the chain's
        // last EB succeeds.
        if (!c) break;
        int rc = next_eb(log, &e);
        if (rc) return rc;
        p = 0;
        cap = vkl_log_eb_packets(log, e);
    }
    return 0;
}

// Reaches the pages through the block cache rather than the bitmap's array, and leaves the EB's
// valid count to the caller.
void vkl_vbm_clear_eb_pages(vkl_log* log, uint16_t eb)
{
    const uint32_t V = log->md.vbm_pages_per_eb;
    for (uint32_t i = 0; i < V; i++) {
        mblk* b = nullptr;
        // EB bits start on a page boundary, so page i of the EB is leaf eb x V + i, the same block
        // address the array's build uses: EB 3 with V = 2 has pages 6 and 7.
        if (vkl_mdblock_get(&b, log, VKL_VBM_LEAF_BASE + static_cast<uint64_t>(eb) * V + i, VKL_MDBLOCK_LOOKUP)) return;
        vkl_mblk_pin(b);
        std::memset(b->page, 0, VKL_MD_PAGE_BYTES);
        vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED);
        vkl_mblk_unpin(b);
        vkl_mblk_unref(b);  // the page stays cached, whoever else holds it
    }
}

int vkl_vbm_geometry_init(vkl_log* log, uint16_t first_eb, uint32_t eb_count)
{
    const uint64_t ppe = log->packets_per_eb;
    vkl_md_geometry& g = log->md;
    // Rounds up to whole bitmap pages: 40,000 packets take 65,536 bits, that is 2 pages, with the
    // bits past 40,000 unused.
    g.bits_per_eb = (ppe + VKL_VBM_BITS_PER_PAGE - 1) / VKL_VBM_BITS_PER_PAGE * VKL_VBM_BITS_PER_PAGE;
    g.vbm_pages_per_eb = static_cast<uint32_t>(g.bits_per_eb / VKL_VBM_BITS_PER_PAGE);
    const bool digests = log->params.cache_format;
    g.digest_pages_per_eb =
        digests ? static_cast<uint32_t>((ppe + VKL_DIGEST_ENTRIES_PER_PAGE - 1) / VKL_DIGEST_ENTRIES_PER_PAGE) : 0;
    g.ebinfo_record_bytes = digests ? 200 : 72;
    g.ebinfo_per_page = VKL_MD_PAGE_BYTES / g.ebinfo_record_bytes;
    const uint32_t S = log->geometry.sector_bytes ? log->geometry.sector_bytes : 512;
    // The bitmap pages in sectors, rounded up, plus 2: two 4,096-byte pages at 512 bytes per
    // sector give 16 + 2 = 18. The fallback above keeps S from being 0 as a divisor.
    g.image_sectors = (g.vbm_pages_per_eb * VKL_MD_PAGE_BYTES + S - 1) / S + 2;
    // The geometry is complete by now, so a log without preallocation returns with it set. An
    // eb_count of 0 must leave here too, because the next line subtracts 1.
    if (!log->dev || !pellix_board_chan_view(log->dev).preallocate || eb_count == 0) return 0;
    const uint64_t last = static_cast<uint64_t>(first_eb) + eb_count - 1;
    // Counts the pages the EB range touches, not those its records would fill: with 56 records per
    // page, EBs 50 to 69 are only 20 records but lie on 2 pages.
    const uint64_t ebinfo_pages = last / g.ebinfo_per_page - first_eb / g.ebinfo_per_page + 1;
    int rc = vkl_mdcache_reserve(log, ebinfo_pages);
    if (rc == 0) rc = vkl_mdcache_reserve(log, static_cast<uint64_t>(g.vbm_pages_per_eb) * eb_count);
    if (rc == 0 && g.digest_pages_per_eb)
        rc = vkl_mdcache_reserve(log, static_cast<uint64_t>(g.digest_pages_per_eb) * eb_count);
    return rc;
}

// ---- resetting an EB's metadata ------------------------------------------------------------------

int vkl_log_eb_reset_metadata(vkl_log* log, uint16_t eb)
{
    vkl_log_eb* e = &log->ebs[eb];
    __atomic_store_n(&e->valid_packets, 0u, __ATOMIC_RELEASE);
    // The log's histogram loses what the EB's held (a failed clean load may
    // have added it) so that it stays the sum over the EBs.
    kvkl_spin_lock(&log->digest.lock);
    // The exchange takes the EB's amount and zeroes it in one step, so each amount is subtracted
    // once and resetting the same EB again takes off nothing.
    for (int v = 0; v < 16; v++) log->digest.hist[v] -= __atomic_exchange_n(&e->digest_hist[v], 0, __ATOMIC_RELAXED);
    kvkl_spin_unlock(&log->digest.lock);
    vkl_vbm_clear_eb_pages(log, eb);
    if (log->params.cache_format) return vkl_digest_clear_eb(log, eb);
    return 0;
}

int vkl_log_ebs_reset_metadata(vkl_log* log, uint16_t first, uint32_t count)
{
    // Stops at the first error with the earlier EBs already reset. first + count must not exceed
    // 65,536, or the cast would wrap round to EB 0.
    for (uint32_t i = 0; i < count; i++) {
        int rc = vkl_log_eb_reset_metadata(log, static_cast<uint16_t>(first + i));
        if (rc) return rc;
    }
    return 0;
}
