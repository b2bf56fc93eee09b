/*
 * Maps sectors to log positions by splitting one 56-bit space over a few ordered trees and hiding
 * the split from callers. Adds and removes cut a range into pieces that each fit one sub-range,
 * turn sectors into keys relative to its start and hand them to its tree. Walks go the other way,
 * restoring absolute sectors and reporting the holes between sub-ranges as empty. Both run under
 * the map's reader/writer lock, whose holders are recorded so that entries which do not take it
 * can check their caller. A tree needs its header and root in place before updates or walks reach
 * it.
 */
#include "driver/log/vkl_mdtree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_position.h"
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

using ull = unsigned long long;

// The fallback name lets error paths print for a map without a log, or a log without a device.
const char* card(const vkl_mdtree* m) { return m->log && m->log->dev ? m->log->dev->name : "kcd??"; }

// ---- lock bookkeeping -------------------------------------------------------------------------
// The exclusive holder is named by a per-thread marker; shared holds are
// counted per map in a small per-thread table, so that a no-lock walk can
// check that its caller really holds what the walk relies on.

thread_local char tl_marker;
// One thread's count of its shared holds on one map. An n of 0 marks the slot free, whatever
// pointer map still contains.
struct shared_hold {
    const vkl_mdtree* map;
    uint32_t n;
};
// Eight slots bound how many different maps one thread can have counted at once; repeated holds of
// the same map share a slot.
thread_local shared_hold tl_shared[8];

// Finds this thread's slot for the map, or with create picks a free one. A picked slot still has n
// at 0, so it stays free until the caller raises the count. Null means no counted hold, or with
// create that all eight slots are in use.
shared_hold* my_shared(const vkl_mdtree* m, bool create)
{
    for (auto& h : tl_shared)
        if (h.map == m && h.n) return &h;
    if (!create) return nullptr;
    for (auto& h : tl_shared)
        if (!h.n) {
            h.map = m;
            return &h;
        }
    return nullptr;
}

// The state a tree must be in before a piece of an update or walk is handed to it: header and root
// present, at least one level, and not marked saved.
bool tree_usable(const lrbtree* t) { return t && t->depth >= 1 && t->root && t->header && !t->saved; }

// Keys are relative to the sub-range's start, so a span of exactly 2^32 still fits 32 bits: its
// largest key is 2^32 - 1. "sys" spans 2^56 - 0xFFFFFF00000000 = 2^32 sectors and gets 32; a "hi"
// of [2^32, 2^48) gets 48.
uint32_t key_bits_for(uint64_t a, uint64_t b) { return b - a <= (1ull << 32) ? 32 : 48; }

}  // namespace

void vkl_mdtree_lock(vkl_mdtree* m, int exclusive, kvkl_irql_t* old)
{
    if (exclusive) {
        kvkl_rwlock_write_lock(&m->lock, old);
        // Written only once the write lock is held, so two writers never store here at the same
        // time.
        m->exclusive_owner = &tl_marker;
    } else {
        kvkl_rwlock_read_lock(&m->lock, old);
        // Several readers can be in here together, so the map-wide count has to be atomic; the
        // thread's own slot needs no such care.
        __atomic_add_fetch(&m->shared_holds, 1, __ATOMIC_ACQ_REL);
        shared_hold* h = my_shared(m, true);
        if (h) h->n++;
    }
}

void vkl_mdtree_unlock(vkl_mdtree* m, int exclusive, kvkl_irql_t old)
{
    if (exclusive) {
        // Cleared while the lock is still held: after the release, another writer may already have
        // stored its marker, and this store would wipe it out.
        m->exclusive_owner = nullptr;
        kvkl_rwlock_write_unlock(&m->lock, old);
    } else {
        shared_hold* h = my_shared(m, false);
        if (h) h->n--;
        __atomic_sub_fetch(&m->shared_holds, 1, __ATOMIC_ACQ_REL);
        kvkl_rwlock_read_unlock(&m->lock, old);
    }
}

// Answers for the calling thread only. The modes do not stand in for each other: a thread holding
// the lock exclusively has no shared count and gets 0 when asked about a shared hold.
int vkl_mdtree_lock_held(const vkl_mdtree* m, int exclusive)
{
    if (exclusive) return m->exclusive_owner == &tl_marker;
    return my_shared(m, false) != nullptr;
}

// ---- creation ------------------------------------------------------------------------------------

int vkl_mdtree_add_subrange(vkl_mdtree* m, const char* name, uint64_t first, uint64_t end)
{
    if (m->nsub >= VKL_MDTREE_MAX_SUBRANGES) {
        kvkl_print("%s: unable to add range %s [%llu - %llu) to the medatata map\n", KVKL_LOG_ERROR, card(m), name,
                   static_cast<ull>(first), static_cast<ull>(end));
        return -ENOSPC;
    }
    // A tree's keys reach 2^48 at most; sub-ranges stay in order and apart.
    if (first >= end || end > VKL_MDTREE_SECTOR_END || end - first > (1ull << 48) ||
        (m->nsub && first < m->sub[m->nsub - 1].end))
        return -EINVAL;
    // The slot is filled before nsub counts it, so a failure below leaves the map as it was.
    vkl_mdtree_subrange& s = m->sub[m->nsub];
    lrbtree* t = nullptr;
    // One node address per 16 sectors; a sub-range of a few sectors (a limit
    // just above 2^32) still gets room for the nodes it can need.
    const uint64_t ns_start = (first >> 4) + VKL_MDTREE_NS_BASE;
    // For "sys" the node addresses run from 0xFFFFFEF0000000 up to 0xFFFFFF00000000, ending
    // exactly where its sectors begin.
    uint64_t ns_end = (end >> 4) + VKL_MDTREE_NS_BASE;
    // A "hi" of [2^32, 2^32 + 16) would come to a single address; this raises it to 64.
    if (ns_end < ns_start + VKL_MDTREE_MIN_NODE_ADDRS) ns_end = ns_start + VKL_MDTREE_MIN_NODE_ADDRS;
    int rc = lrbtree_create(&t, m->log, key_bits_for(first, end), ns_start, ns_end);
    // Callers see only two failures from the tree: -EINVAL as it is, and anything else as -ENOMEM.
    if (rc) return rc == -EINVAL ? rc : -ENOMEM;
    t->key_base = first;
    s.first = first;
    s.end = end;
    s.tree = t;
    // Names longer than seven characters are cut to fit with the NUL.
    std::snprintf(s.name, sizeof s.name, "%s", name);
    m->nsub++;
    return 0;
}

// Builds an empty map, adding the sub-ranges in ascending order because an addition that starts
// below the previous end is refused. "lo" covers the full 2^32 sectors even when lbalimit is
// smaller; "hi" exists only for a limit above 2^32.
int vkl_mdtree_create(vkl_mdtree** out, vkl_log* log, uint64_t capacity, uint64_t lbalimit)
{
    *out = nullptr;
    auto* m = static_cast<vkl_mdtree*>(kvkl_zalloc(sizeof(vkl_mdtree), KVKL_TAG_KOBJ));
    if (!m) return -ENOMEM;
    kvkl_rwlock_init(&m->lock);
    m->capacity = capacity;
    m->lbalimit = lbalimit;
    m->log = log;
    int rc = vkl_mdtree_add_subrange(m, "lo", 0, 1ull << 32);
    if (rc == 0 && lbalimit > (1ull << 32)) rc = vkl_mdtree_add_subrange(m, "hi", 1ull << 32, lbalimit);
    if (rc == 0) rc = vkl_mdtree_add_subrange(m, "sys", VKL_MDTREE_SYS_FIRST, VKL_MDTREE_SECTOR_END);
    if (rc) {
        // nsub counts only finished sub-ranges, so destroying a half-built map touches just the
        // trees that exist.
        vkl_mdtree_destroy(m);
        return rc;
    }
    *out = m;
    return 0;
}

// Takes no lock and destroys it at the end, so no other thread may still be using the map.
void vkl_mdtree_destroy(vkl_mdtree* m)
{
    if (!m) return;
    for (uint32_t i = 0; i < m->nsub; i++) {
        lrbtree_destroy(m->sub[i].tree);
        m->sub[i].tree = nullptr;
    }
    kvkl_rwlock_destroy(&m->lock);
    kvkl_free(m);
}

// Takes no lock, so it belongs before the map is shared. Trees that vkl_mdtree_init_trees replaces
// later inherit both values.
void vkl_mdtree_set_invalidate(vkl_mdtree* m, lrbtree_invalidate_fn fn, void* ctx)
{
    for (uint32_t i = 0; i < m->nsub; i++) {
        m->sub[i].tree->invalidate = fn;
        m->sub[i].tree->invalidate_ctx = ctx;
    }
}

// ---- updates -----------------------------------------------------------------------------------

namespace {

// The sub-range holding sector s at or after index i, or nsub.
uint32_t find_sub(const vkl_mdtree* m, uint32_t i, uint64_t s)
{
    // Sectors in a hole between sub-ranges match none of them and give nsub, as those past the
    // last one do.
    for (; i < m->nsub; i++)
        if (s >= m->sub[i].first && s < m->sub[i].end) return i;
    return m->nsub;
}

// Stores sectors [S, E) a piece at a time through `piece(sub-range, s, end)`:
// each piece lies in one sub-range and holds at most `max_run` sectors. A
// sector no sub-range holds, or a piece `refused` refuses, is reported as
// unable to `verb`; a damaged tree refuses the rest without a word.
template <class Refused, class Piece>
int each_piece(vkl_mdtree* m, uint64_t S, uint64_t E, const char* verb, uint64_t max_run, Refused refused, Piece piece)
{
    uint64_t s = S;
    // The index is carried from piece to piece: s only grows and the sub-ranges are in order, so
    // earlier ones need no second look.
    uint32_t i = 0;
    while (s < E) {
        i = find_sub(m, i, s);
        if (i == m->nsub || refused()) {
            kvkl_print("%s: Unable to %s metadata for sectors %llu - %llu\n", KVKL_LOG_ERROR, card(m), verb,
                       static_cast<ull>(s), static_cast<ull>(E));
            return -EINVAL;
        }
        vkl_mdtree_subrange& sr = m->sub[i];
        if (sr.tree->error || !tree_usable(sr.tree)) return -EINVAL;
        // With a max_run of 64, storing [2^32 - 32, 2^32 + 100) over "lo" and "hi" gives pieces of
        // 32, 64 and 36 sectors.
        uint64_t end = E < sr.end ? E : sr.end;
        // Comparing the length, rather than s + max_run with end, keeps a max_run of UINT64_MAX
        // from overflowing; that value means no cut.
        if (end - s > max_run) end = s + max_run;
        const int rc = piece(sr, s, end);
        // Pieces already stored stay stored; a failure part way through is not rolled back.
        if (rc) return rc;
        s = end;
    }
    return 0;
}

}  // namespace

namespace {

// The add of vkl_mdtree_add; `take` false: the caller holds the write lock.
int add_range(vkl_mdtree* m, lrbtree_range range, uint64_t position, int64_t* count, void* context, bool take)
{
    if (range.length == 0) return 0;
    const uint64_t S = range.first;
    // The length is tested first so that the subtraction cannot wrap. A range may end exactly at
    // 2^56: with length 1 the last accepted sector is 2^56 - 1.
    if (range.length > VKL_MDTREE_SECTOR_END || S >= VKL_MDTREE_SECTOR_END - range.length + 1) {
        kvkl_print("%s: Unable to add metadata for sectors %llu - %llu\n", KVKL_LOG_ERROR, card(m), static_cast<ull>(S),
                   static_cast<ull>(S + range.length));
        return -EINVAL;
    }
    const uint64_t E = S + range.length;
    // Every packet of the range must lie along the log's chain: a run that
    // reached past its end would map sectors to packets that do not exist.
    if (position >= VKL_LOG_POS_FIRST && m->log &&
        (position >= LRBTREE_MAX_POSITION ||
         vkl_log_addr_advance(m->log, position, range.length - 1) >= LRBTREE_MAX_POSITION)) {
        kvkl_print("%s: Unable to add metadata for sectors %llu - %llu\n", KVKL_LOG_ERROR, card(m), static_cast<ull>(S),
                   static_cast<ull>(E));
        return -EINVAL;
    }
    kvkl_irql_t irql{};
    if (take) vkl_mdtree_lock(m, 1, &irql);
    // Both lambdas share this position: the piece moves it along the chain and the refusal test
    // looks at it before the next piece.
    uint64_t A = position;
    // A position past the log's end (the chain ran out) or beyond what a
    // tree entry can hold is refused here, never handed to a tree.
    const int rc = each_piece(
        m, S, E, "add", LRBTREE_MAX_RUN, [&] { return A >= VKL_LOG_POS_FIRST && A >= LRBTREE_MAX_POSITION; },
        [&](vkl_mdtree_subrange& sr, uint64_t s, uint64_t end) {
            const int piece_rc = lrbtree_update(sr.tree, {s - sr.first, end - s}, A, 0, count, context);
            // Advanced only after a stored piece and while sectors remain, so the chain is not
            // followed beyond the last packet needed.
            if (piece_rc == 0 && end < E && m->log) A = vkl_log_addr_advance(m->log, A, end - s);
            return piece_rc;
        });
    if (take) vkl_mdtree_unlock(m, 1, irql);
    return rc;
}

}  // namespace

int vkl_mdtree_add(vkl_mdtree* m, lrbtree_range range, uint64_t position, int64_t* count, void* context)
{
    return add_range(m, range, position, count, context, true);
}

// The hold must belong to the calling thread. The lock is neither taken nor released here, so the
// caller's own checks and the add happen under one hold.
int vkl_mdtree_add_held(vkl_mdtree* m, lrbtree_range range, uint64_t position, int64_t* count, void* context)
{
    if (!vkl_mdtree_lock_held(m, 1)) {
        kvkl_print("%s: metadata update without its lock held\n", KVKL_LOG_ERROR, card(m));
        return -EINVAL;
    }
    return add_range(m, range, position, count, context, false);
}

int vkl_mdtree_update(vkl_mdtree* m, lrbtree_range range, uint64_t, uint64_t horizon, int64_t* count, void* context)
{
    // The limit applies only to horizon 0, whose runs are inserted 64 at a time: 2048 sectors
    // within one sub-range make 32 tree updates.
    if (horizon == 0 && range.length > VKL_MDTREE_MAX_ZERO_HORIZON) return -EINVAL;
    if (range.length == 0) return 0;
    const uint64_t S = range.first;
    if (range.length > VKL_MDTREE_SECTOR_END || S >= VKL_MDTREE_SECTOR_END - range.length + 1) {
        kvkl_print("%s: Unable to update metadata for sectors %llu - %llu\n", KVKL_LOG_ERROR, card(m),
                   static_cast<ull>(S), static_cast<ull>(S + range.length));
        return -EINVAL;
    }
    const uint64_t E = S + range.length;
    kvkl_irql_t irql;
    vkl_mdtree_lock(m, 1, &irql);
    // Horizon 0 makes the tree insert position 0 ("taken, no data"), which
    // it accepts only in runs of at most 64 sectors.
    const int rc = each_piece(
        m, S, E, "update", horizon == 0 ? LRBTREE_MAX_RUN : UINT64_MAX, [] { return false; },
        [&](vkl_mdtree_subrange& sr, uint64_t s, uint64_t end) {
            return lrbtree_update(sr.tree, {s - sr.first, end - s}, 0, horizon, count, context);
        });
    vkl_mdtree_unlock(m, 1, irql);
    return rc;
}

// ---- enumeration -------------------------------------------------------------------------------

namespace {

// Carries the caller's callbacks and context through a tree's walk, with the sector that the
// tree's key 0 stands for.
struct enum_wrap {
    const vkl_mdtree_range_callbacks* cb;
    void* ctx;
    uint64_t base;
};

int wrap_data(lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec* e)
{
    auto* w = static_cast<enum_wrap*>(ctx);
    if (!w->cb->on_data_range) return 0;
    lrbtree_range abs{r->first + w->base, r->length};
    // The entry is shifted in place for the callback and shifted back afterwards, because the tree
    // expects its own relative keys. With a base of 2^32, key 5 reads as 2^32 + 5 during the call.
    if (e) e->key += w->base;
    int rc = w->cb->on_data_range(&abs, w->ctx, position, e);
    if (e) e->key -= w->base;
    return rc;
}

int wrap_empty(lrbtree_range* r, void* ctx)
{
    auto* w = static_cast<enum_wrap*>(ctx);
    if (!w->cb->on_empty_range) return 0;
    lrbtree_range abs{r->first + w->base, r->length};
    return w->cb->on_empty_range(&abs, w->ctx);
}

const vkl_mdtree_range_callbacks k_wrap = {wrap_data, wrap_empty, nullptr};

// Reports sectors that no sub-range covers, as if a tree had found them empty.
int empty(const vkl_mdtree_range_callbacks* cb, void* ctx, uint64_t first, uint64_t len)
{
    if (!cb->on_empty_range || len == 0) return 0;
    lrbtree_range r{first, len};
    return cb->on_empty_range(&r, ctx);
}

// Walks [S, E) in sector order, alternating between holes and trees. On a map without "hi", [2^32
// - 10, 2^32 + 20) enumerates 10 sectors in "lo" and then, on reaching "sys", reports the other 20
// as one empty range.
int walk(vkl_mdtree* m, uint64_t S, uint64_t E, const vkl_mdtree_range_callbacks* cb, void* ctx, int coalesce)
{
    uint64_t s = S;
    for (uint32_t i = 0; i < m->nsub && s < E; i++) {
        vkl_mdtree_subrange& sr = m->sub[i];
        if (sr.end <= s) continue;
        if (s < sr.first) {
            const uint64_t gap_end = E < sr.first ? E : sr.first;
            int rc = empty(cb, ctx, s, gap_end - s);
            if (rc) return rc;
            s = gap_end;
            if (s >= E) return 0;
        }
        if (sr.tree->error || !tree_usable(sr.tree)) return -EINVAL;
        const uint64_t end = E < sr.end ? E : sr.end;
        lrbtree_range r{s - sr.first, end - s};
        int rc;
        // Keys of a sub-range starting at 0 are already absolute, so the caller's callbacks can be
        // used directly.
        if (sr.first == 0) {
            rc = lrbtree_enumerate(sr.tree, &r, cb, ctx, coalesce);
        } else {
            enum_wrap w{cb, ctx, sr.first};
            rc = lrbtree_enumerate(sr.tree, &r, &k_wrap, &w, coalesce);
        }
        // -ENOENT from one tree does not end the walk; any other nonzero result does and goes back
        // to the caller.
        if (rc != 0 && rc != -ENOENT) return rc;
        s = end;
    }
    if (s < E) return empty(cb, ctx, s, E - s);
    return 0;
}

}  // namespace

int vkl_mdtree_enumerate(vkl_mdtree* m, lrbtree_range range, const vkl_mdtree_range_callbacks* cb, void* ctx, int flags)
{
    const int exclusive = flags & VKL_MDTREE_ENUM_EXCLUSIVE;
    const bool take = !(flags & VKL_MDTREE_ENUM_NO_LOCK);
    // Checked before the length, so even an empty no-lock walk is refused without the hold.
    if (!take && !vkl_mdtree_lock_held(m, exclusive)) {
        kvkl_print("%s: metadata walk without its lock held (%s)\n", KVKL_LOG_ERROR, card(m),
                   exclusive ? "exclusive" : "shared");
        return -EINVAL;
    }
    if (range.length == 0) return 0;
    if (range.first >= VKL_MDTREE_SECTOR_END || range.length > VKL_MDTREE_SECTOR_END - range.first) return -EINVAL;
    kvkl_irql_t irql = 0;
    // The callbacks run with the map's lock held, so they must not call functions that take it
    // again.
    if (take) vkl_mdtree_lock(m, exclusive, &irql);
    int rc = walk(m, range.first, range.first + range.length, cb, ctx, (flags & VKL_MDTREE_ENUM_COALESCE) != 0);
    if (take) vkl_mdtree_unlock(m, exclusive, irql);
    return rc;
}

// Adds to the total, so the caller sets it to zero before the walk.
int vkl_mdtree_sum_len_cb(lrbtree_range* range, void* ctx, uint64_t, lrbtree_entry_rec*)
{
    *static_cast<uint64_t*>(ctx) += range->length;
    return 0;
}

// The context is left untouched when there is no gap, so the caller needs a starting value or the
// -EAGAIN result to tell the cases apart.
int vkl_mdtree_first_gap_cb(lrbtree_range* range, void* ctx)
{
    *static_cast<uint64_t*>(ctx) = range->first;
    return -EAGAIN;
}

// Takes no lock; a total that belongs to one moment needs the caller to hold the map's.
uint64_t vkl_mdtree_mapped_count(vkl_mdtree* m)
{
    uint64_t n = 0;
    for (uint32_t i = 0; i < m->nsub; i++) n += lrbtree_counter(m->sub[i].tree, LRBTREE_HDR_MAPPED);
    return n;
}

// ---- whole-map operations ---------------------------------------------------------------------

int vkl_mdtree_compact(vkl_mdtree* m)
{
    kvkl_irql_t irql;
    vkl_mdtree_lock(m, 1, &irql);
    int rc = 0;
    // Stops at the first failure; trees already compacted stay so.
    for (uint32_t i = 0; i < m->nsub && rc == 0; i++) rc = lrbtree_compact(m->sub[i].tree);
    vkl_mdtree_unlock(m, 1, irql);
    return rc;
}

// Gives each sub-range a new, empty tree layout. A tree that already has a header or an error is
// replaced first, while an unused one is laid out as it stands.
int vkl_mdtree_init_trees(vkl_mdtree* m)
{
    kvkl_irql_t irql;
    vkl_mdtree_lock(m, 1, &irql);
    int rc = 0;
    for (uint32_t i = 0; i < m->nsub && rc == 0; i++) {
        vkl_mdtree_subrange& sr = m->sub[i];
        if (sr.tree->header || sr.tree->error) {
            // A fresh record: the old tree's references go, its pages are the
            // block cache's to purge.
            lrbtree* old = sr.tree;
            lrbtree* t = nullptr;
            rc = lrbtree_create(&t, m->log, old->key_bits, old->ns_start, old->ns_end);
            // The old tree is still in its slot here and is destroyed only once its replacement is
            // complete.
            if (rc) break;
            // lrbtree_create is given only the log, key width and address bounds, so the key base,
            // callback and node limits are carried over by hand.
            t->key_base = old->key_base;
            t->invalidate = old->invalidate;
            t->invalidate_ctx = old->invalidate_ctx;
            t->leaf_params.fanout = old->leaf_params.fanout;
            t->leaf_params.min_fill = old->leaf_params.min_fill;
            t->index_params.fanout = old->index_params.fanout;
            t->index_params.min_fill = old->index_params.min_fill;
            lrbtree_destroy(old);
            sr.tree = t;
        }
        // The header's place depends on the index: "sys" is at base + 2 with a "hi" and at base +
        // 1 without. vkl_mdtree_attach computes the same number, so it needs the same set of
        // sub-ranges.
        rc = lrbtree_layout_new(sr.tree, LRBTREE_HEADER_BASE + i);
    }
    vkl_mdtree_unlock(m, 1, irql);
    return rc;
}

int vkl_mdtree_attach(vkl_mdtree* m)
{
    kvkl_irql_t irql;
    vkl_mdtree_lock(m, 1, &irql);
    int rc = 0;
    // A failure leaves the earlier trees attached and the later ones untried.
    for (uint32_t i = 0; i < m->nsub; i++) {
        rc = lrbtree_attach(m->sub[i].tree, LRBTREE_HEADER_BASE + i);
        if (rc) {
            kvkl_print("Unable to attach: (%d)\n", KVKL_LOG_ERROR, rc);
            break;
        }
    }
    vkl_mdtree_unlock(m, 1, irql);
    return rc;
}

int vkl_mdtree_save(vkl_mdtree* m)
{
    kvkl_irql_t irql;
    vkl_mdtree_lock(m, 1, &irql);
    int rc = 0;
    // Trees are saved in order up to the first failure, and those after it are not tried.
    for (uint32_t i = 0; i < m->nsub; i++) {
        rc = lrbtree_save(m->sub[i].tree);
        if (rc) {
            kvkl_print("%s failed to save metadata with error %d: %s\n", KVKL_LOG_INFO, card(m), rc,
                       kvkl_errno_table[kvkl_errno_lookup(rc)].name);
            break;
        }
    }
    vkl_mdtree_unlock(m, 1, irql);
    return rc;
}
