// Node pages of the logical-range B-tree: kinds, entry encodings for both key
// widths, the ring of entry slots, the two searches, the page check done
// before a page read from flash is used, and the moves between neighbours.
#include <bit>
#include <cerrno>
#include <cstring>

#include "driver/log/lrbtree.h"

// Lays out and reads B-tree node pages: a header (kind in byte 1, level in the low half of byte 2,
// entry count at 4, ring start at 6, block address at 8) and then a ring of fixed-size entries.
// Accessors take an entry's place in key order, turn it into a slot, and leave the range of the
// index to the caller. The searches depend on the key order and bounds that lrbtree_node_check
// establishes for a page in saved form. Moves between neighbours go through two function pointers,
// which are null until vkl_lrbtree_install_moves has run.
static_assert(std::endian::native == std::endian::little, "node pages are little-endian in memory");

namespace {

struct kind_row {
    uint32_t kind;
    uint32_t entry_size;
};
// A narrow leaf entry is 4 bytes of key, 1 of length and high position bits, and 4 of low position
// bits, 9 in all; a narrow index entry is 4 of key and 8 of child. The wide forms add two key
// bytes to each.
constexpr kind_row k_kinds[] = {
    {LRBTREE_KIND_LEAF32, 9}, {LRBTREE_KIND_INDEX32, 12}, {LRBTREE_KIND_LEAF48, 11}, {LRBTREE_KIND_INDEX48, 14}};

// Holds only while both 32-bit kinds are numbered below LRBTREE_KIND_LEAF48 and
// LRBTREE_KIND_INDEX48 is above it.
bool wide(const lrbtree_node_params* p) { return p->kind >= LRBTREE_KIND_LEAF48; }
bool is_leaf_kind(uint32_t kind) { return kind == LRBTREE_KIND_LEAF32 || kind == LRBTREE_KIND_LEAF48; }

// Entries of 9, 11 or 14 bytes leave their fields unaligned, so these helpers copy bytes instead
// of loading through a cast pointer.
inline uint32_t ld32(const uint8_t* b)
{
    uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}
inline uint16_t ld16(const uint8_t* b)
{
    uint16_t v;
    std::memcpy(&v, b, 2);
    return v;
}
inline uint64_t ld64(const uint8_t* b)
{
    uint64_t v;
    std::memcpy(&v, b, 8);
    return v;
}
inline void st32(uint8_t* b, uint32_t v) { std::memcpy(b, &v, 4); }
inline void st16(uint8_t* b, uint16_t v) { std::memcpy(b, &v, 2); }
inline void st64(uint8_t* b, uint64_t v) { std::memcpy(b, &v, 8); }

inline const uint8_t* cpage(const void* p) { return static_cast<const uint8_t*>(p); }

// One subtraction is enough because the start is below the fan-out and i is at most the fan-out.
// With a fan-out of 400, start 390 and i = 15, the sum 405 wraps to slot 5.
inline uint32_t slot_of(const uint8_t* page, const lrbtree_node_params* p, uint32_t i)
{
    uint32_t s = ld16(page + 6) + i;
    return s >= p->fanout ? s - p->fanout : s;
}

inline const uint8_t* entry_at(const uint8_t* page, const lrbtree_node_params* p, uint32_t i)
{
    return page + LRBTREE_ENTRY_OFFSET + slot_of(page, p, i) * p->entry_size;
}

// A leaf entry's first sector and its run's length (1-64), at the entry.
inline uint64_t leaf_key(const uint8_t* e, bool w)
{
    return w ? ld32(e) | static_cast<uint64_t>(ld16(e + 4)) << 32 : ld32(e);
}
// The length is stored less one in the low six bits, so 0 means 1 and 63 means 64. The top two
// bits belong to the position and have to be masked off.
inline uint32_t leaf_length(const uint8_t* e, bool w) { return (e[w ? 6 : 4] & 0x3Fu) + 1; }

// Wide index entries hold the child first and the key at offset 8; the other three layouts begin
// with the key.
inline uint64_t key_at(const uint8_t* page, const lrbtree_node_params* p, uint32_t i)
{
    const uint8_t* e = entry_at(page, p, i);
    if (is_leaf_kind(p->kind)) return leaf_key(e, wide(p));
    return wide(p) ? ld32(e + 8) | static_cast<uint64_t>(ld16(e + 12)) << 32 : ld32(e);
}

// The end is exclusive, and it has a meaning for leaf entries only.
inline uint64_t end_at(const uint8_t* page, const lrbtree_node_params* p, uint32_t i)
{
    const uint8_t* e = entry_at(page, p, i);
    return leaf_key(e, wide(p)) + leaf_length(e, wide(p));
}

// A leaf's n entries in key order, none starting inside the one before; the
// sectors they map added to *sum. The ring walked slot by slot (the start
// checked below the fan-out): a clean attach checks every leaf of the map.
template <bool Wide>
bool leaf_in_order(const uint8_t* page, const lrbtree_node_params* p, uint32_t n, uint64_t* sum)
{
    const uint32_t size = p->entry_size, fanout = p->fanout;
    uint32_t slot = ld16(page + 6);
    uint64_t limit = 0, total = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* e = page + LRBTREE_ENTRY_OFFSET + slot * size;
        const uint64_t key = leaf_key(e, Wide);
        const uint32_t len = leaf_length(e, Wide);
        // Runs may touch: after a run at 100 of length 8 the next may start at 108, but not at
        // 107.
        if (i > 0 && key < limit) return false;
        limit = key + len;
        total += len;
        if (++slot == fanout) slot = 0;
    }
    *sum = total;
    return true;
}

}  // namespace

uint64_t lrbtree_get64(const void* page, uint32_t off) { return ld64(cpage(page) + off); }
void lrbtree_put64(void* page, uint32_t off, uint64_t v) { st64(static_cast<uint8_t*>(page) + off, v); }
uint32_t lrbtree_get32(const void* page, uint32_t off) { return ld32(cpage(page) + off); }
void lrbtree_put32(void* page, uint32_t off, uint32_t v) { st32(static_cast<uint8_t*>(page) + off, v); }

bool lrbtree_node_params_init(lrbtree_node_params* p, uint32_t kind, lrbtree* tree)
{
    for (const kind_row& r : k_kinds) {
        if (r.kind != kind) continue;
        p->kind = kind;
        p->entry_size = r.entry_size;
        p->fanout = lrbtree_full_fanout(r.entry_size);
        // Two thirds of the fan-out, rounded up: a fan-out of 101 gives 204 / 3 = 68.
        p->min_fill = (2 * p->fanout + 2) / 3;
        p->entry_offset = LRBTREE_ENTRY_OFFSET;
        p->tree = tree;
        return true;
    }
    return false;
}

uint16_t lrbtree_node_count(const void* page) { return ld16(cpage(page) + 4); }
uint32_t lrbtree_node_level(const void* page) { return cpage(page)[2] & 0x0F; }

// Clears the header only. Old entry bytes stay in the page and are hidden by the zero count, so a
// block can be formatted again in place.
void lrbtree_node_format(void* page, const lrbtree_node_params* p, uint32_t level, uint64_t addr)
{
    uint8_t* b = static_cast<uint8_t*>(page);
    std::memset(b, 0, LRBTREE_ENTRY_OFFSET);
    b[1] = static_cast<uint8_t>(p->kind);
    b[2] = static_cast<uint8_t>(level & 0x0F);
    st16(b + 6, static_cast<uint16_t>(p->fanout / 2));
    st64(b + 8, addr & VKL_MD_BLOCK_ADDR_MASK);
}

uint8_t* lrbtree_entry_ptr(void* page, const lrbtree_node_params* p, uint32_t i)
{
    return const_cast<uint8_t*>(entry_at(cpage(page), p, i));
}

void lrbtree_entry_read(const void* page, const lrbtree_node_params* p, uint32_t i, lrbtree_entry* out)
{
    const uint8_t* e = entry_at(cpage(page), p, i);
    if (is_leaf_kind(p->kind)) {
        const uint8_t* m = e + (wide(p) ? 6 : 4);
        out->key = leaf_key(e, wide(p));
        out->length = static_cast<uint16_t>(leaf_length(e, wide(p)));
        // The position has 34 bits: the low 32 follow the length byte, the upper two sit on top of
        // it. A length byte of 0x87 means length 8 and upper bits 2.
        out->value = ld32(m + 1) | static_cast<uint64_t>(m[0] >> 6) << 32;
    } else {
        out->length = 0;
        if (wide(p)) {
            out->value = ld64(e);
            out->key = ld32(e + 8) | static_cast<uint64_t>(ld16(e + 12)) << 32;
        } else {
            out->key = ld32(e);
            out->value = ld64(e + 4);
        }
    }
}

// The inverse of lrbtree_entry_read, without range checks: a length of 0 would read back as 64,
// and position bits above the 34th are dropped. Callers such as lrbtree_leaf_push test the ranges
// first.
void lrbtree_entry_write(void* page, const lrbtree_node_params* p, uint32_t i, const lrbtree_entry* in)
{
    uint8_t* e = lrbtree_entry_ptr(page, p, i);
    if (is_leaf_kind(p->kind)) {
        st32(e, static_cast<uint32_t>(in->key));
        uint8_t* m = e + 4;
        if (wide(p)) {
            st16(e + 4, static_cast<uint16_t>(in->key >> 32));
            m = e + 6;
        }
        m[0] = static_cast<uint8_t>(((in->length - 1) & 0x3F) | ((in->value >> 32) & 3) << 6);
        st32(m + 1, static_cast<uint32_t>(in->value));
    } else if (wide(p)) {
        st64(e, in->value);
        st32(e + 8, static_cast<uint32_t>(in->key));
        st16(e + 12, static_cast<uint16_t>(in->key >> 32));
    } else {
        st32(e, static_cast<uint32_t>(in->key));
        st64(e + 4, in->value);
    }
}

uint64_t lrbtree_entry_key(const void* page, const lrbtree_node_params* p, uint32_t i)
{
    return key_at(cpage(page), p, i);
}

uint64_t lrbtree_leaf_end(const void* page, const lrbtree_node_params* p, uint32_t i)
{
    return end_at(cpage(page), p, i);
}

// Returns the raw word. In a saved page it is the block address shifted left by one with the low
// bit set; in an attached tree it is an mblk pointer, whose low bit is clear.
uint64_t lrbtree_index_child(const void* page, const lrbtree_node_params* p, uint32_t i)
{
    const uint8_t* e = entry_at(cpage(page), p, i);
    return ld64(e + (wide(p) ? 0 : 4));
}

void lrbtree_index_set_child(void* page, const lrbtree_node_params* p, uint32_t i, uint64_t child)
{
    uint8_t* e = lrbtree_entry_ptr(page, p, i);
    st64(e + (wide(p) ? 0 : 4), child);
}

// Finds the first run that ends beyond s, which either contains s or is the next one after the gap
// s lies in; n if there is none. With runs [10,20) and [30,40), s = 15 gives 0, s = 20 gives 1 and
// s = 40 gives 2.
uint32_t lrbtree_leaf_search(const void* page, const lrbtree_node_params* p, uint64_t s)
{
    const uint8_t* b = cpage(page);
    const uint32_t n = ld16(b + 4);
    if (n == 0 || s < end_at(b, p, 0)) return 0;
    if (s >= end_at(b, p, n - 1)) return n;
    // end(lo) <= s < end(hi) throughout.
    uint32_t lo = 0, hi = n - 1;
    for (uint32_t probe = 0; lo < hi; probe++) {
        uint32_t m;
        // Probes 0, 1, 3, 5 and so on interpolate and the others halve, so unevenly spread keys
        // cannot reduce the search to single steps. The divisor is not zero since el <= s < eh,
        // which also keeps m below hi. With lo = 0, hi = 8, el = 100, eh = 500 and s = 200, m is
        // 100 * 8 / 400 = 2.
        if (probe == 0 || (probe & 1)) {
            uint64_t el = end_at(b, p, lo), eh = end_at(b, p, hi);
            m = lo + static_cast<uint32_t>((s - el) * (hi - lo) / (eh - el));
        } else {
            m = (lo + hi) / 2;
        }
        if (end_at(b, p, m) > s) {
            hi = m;
        } else {
            lo = m + 1;
            // The new lo may already end beyond s. Returning it here keeps end(lo) <= s true for
            // the next interpolation.
            if (end_at(b, p, lo) > s) return lo;
        }
    }
    return lo;
}

// Finds the last entry whose key is not above s, the child to descend into. A key below the first
// separator also goes to entry 0. With keys 0, 100 and 200, s = 150 gives 1 and s = 250 gives 2.
uint32_t lrbtree_index_search(const void* page, const lrbtree_node_params* p, uint64_t s)
{
    const uint8_t* b = cpage(page);
    const uint32_t n = ld16(b + 4);
    if (n < 2 || s < key_at(b, p, 1)) return 0;
    if (s >= key_at(b, p, n - 1)) return n - 1;
    // key(lo) <= s < key(hi) throughout.
    uint32_t lo = 0, hi = n - 1;
    for (uint32_t probe = 0; lo < hi; probe++) {
        uint32_t m;
        if (probe == 0 || (probe & 1)) {
            uint64_t kl = key_at(b, p, lo), kh = key_at(b, p, hi);
            m = lo + static_cast<uint32_t>((s - kl) * (hi - lo) / (kh - kl));
        } else {
            m = (lo + hi) / 2;
        }
        if (key_at(b, p, m) > s) {
            hi = m;
        } else {
            if (m + 1 == n || key_at(b, p, m + 1) > s) return m;
            lo = m + 1;
        }
    }
    return lo;
}

// Returns 0, or -EIO with the reason in *why. The count and ring start are bounded before an entry
// is read, because the slot arithmetic would otherwise leave the page. *mapped is written on
// success only and is 0 for an index node.
int lrbtree_node_check(const void* page, const lrbtree_node_params* p, uint32_t level, uint64_t addr, uint64_t ns_first,
                       uint64_t ns_end, const char** why, uint64_t* mapped)
{
    const uint8_t* b = cpage(page);
    auto bad = [&](const char* w) {
        if (why) *why = w;
        return -EIO;
    };
    if (b[0] != 0 || b[3] != 0 || (b[2] & 0xF0) != 0 || (ld64(b + 8) >> 56) != 0) return bad("reserved bits set");
    if ((b[2] & 0x0F) == LRBTREE_HEADER_LEVEL) return bad("a tree header, not a node");
    if (b[1] != p->kind) return bad("wrong node kind");
    if ((b[2] & 0x0F) != level) return bad("wrong level");
    if ((ld64(b + 8) & VKL_MD_BLOCK_ADDR_MASK) != addr) return bad("wrong block address");
    const uint32_t n = ld16(b + 4);
    if (n > p->fanout) return bad("entry count beyond the fan-out");
    if (ld16(b + 6) >= p->fanout) return bad("ring start beyond the fan-out");
    const bool leaf = is_leaf_kind(p->kind);
    if (!leaf && n == 0) return bad("index node without entries");
    // Each entry read once: a clean attach checks every node of the map.
    uint64_t sum = 0;
    if (leaf) {
        const bool ok = wide(p) ? leaf_in_order<true>(b, p, n, &sum) : leaf_in_order<false>(b, p, n, &sum);
        if (!ok) return bad("keys out of order");
    } else {
        uint64_t limit = 0;
        for (uint32_t i = 0; i < n; i++) {
            const uint64_t key = key_at(b, p, i);
            if (i > 0 && key < limit) return bad("keys out of order");
            // Index keys must strictly rise, so the same separator twice is refused.
            limit = key + 1;
            uint64_t c = lrbtree_index_child(b, p, i);
            // Block 21 is saved as 43. A word with a clear low bit would be a memory reference,
            // which means nothing in a page read from flash.
            if (!(c & 1)) return bad("child not in saved form");
            uint64_t a = c >> 1;
            // Both bounds are exclusive: the namespace's start address itself cannot be a node.
            if (a <= ns_first || a >= ns_end) return bad("child outside the tree's namespace");
        }
    }
    if (mapped) *mapped = sum;
    return 0;
}

// Remembers the mapped sector count plus one, so 0 can mean "not checked" while an empty leaf
// records 1. attach_visit uses the note in place of a second check.
void lrbtree_note_leaf_check(mblk* b)
{
    b->leaf_checked = 0;
    const uint32_t kind = cpage(b->page)[1];
    lrbtree_node_params p{};
    if (!is_leaf_kind(kind) || !lrbtree_node_params_init(&p, kind, nullptr)) return;
    // A leaf has no children: the namespace is not looked at.
    uint64_t mapped = 0;
    // A sum of UINT32_MAX would wrap to 0 when one is added, so such a leaf stays unnoted.
    if (lrbtree_node_check(b->page, &p, 0, b->addr, 0, 0, nullptr, &mapped) == 0 && mapped < UINT32_MAX)
        b->leaf_checked = static_cast<uint32_t>(mapped) + 1;
}

// ---- moves between neighbouring nodes -----------------------------------------------

namespace {

void set_count(uint8_t* b, uint32_t n) { st16(b + 4, static_cast<uint16_t>(n)); }
void set_start(uint8_t* b, uint32_t s) { st16(b + 6, static_cast<uint16_t>(s)); }

// Appends the first n entries of the right node to the left one. A count that is zero, larger than
// the right node holds or too large for the left leaves both pages as they were, and the caller is
// not told.
void move_first_to_left(const lrbtree_node_params* p, void* left, void* right, uint32_t n)
{
    uint8_t* l = static_cast<uint8_t*>(left);
    uint8_t* r = static_cast<uint8_t*>(right);
    const uint32_t nl = ld16(l + 4), nr = ld16(r + 4);
    if (n == 0 || n > nr || nl + n > p->fanout) return;
    if (nl == 0) set_start(l, 0);
    set_count(l, nl + n);
    for (uint32_t i = 0; i < n; i++) {
        std::memcpy(lrbtree_entry_ptr(l, p, nl + i), entry_at(r, p, i), p->entry_size);
        std::memset(lrbtree_entry_ptr(r, p, i), 0, p->entry_size);
    }
    // The remaining entries stay in their slots; only the start moves on. With a fan-out of 400,
    // start 398 and n = 5, it becomes 3.
    uint32_t s = ld16(r + 6) + n;
    set_start(r, s >= p->fanout ? s - p->fanout : s);
    set_count(r, nr - n);
}

// Puts the last n entries of the left node in front of the right one, with the same silent
// refusals as the move to the left.
void move_last_to_right(const lrbtree_node_params* p, void* left, void* right, uint32_t n)
{
    uint8_t* l = static_cast<uint8_t*>(left);
    uint8_t* r = static_cast<uint8_t*>(right);
    const uint32_t nl = ld16(l + 4), nr = ld16(r + 4);
    if (n == 0 || n > nl || nr + n > p->fanout) return;
    // The start steps back by n before the copy, so that entries 0 to n - 1 name the freed slots
    // in front. With a fan-out of 400, start 2 and n = 5, it becomes 397.
    uint32_t s = nr == 0 ? p->fanout - n : (ld16(r + 6) + p->fanout - n) % p->fanout;
    set_start(r, s);
    set_count(r, nr + n);
    for (uint32_t i = 0; i < n; i++) {
        std::memcpy(lrbtree_entry_ptr(r, p, i), entry_at(l, p, nl - n + i), p->entry_size);
        std::memset(lrbtree_entry_ptr(l, p, nl - n + i), 0, p->entry_size);
    }
    set_count(l, nl - n);
}

}  // namespace

lrbtree_move_fn lrbtree_move_left;
lrbtree_move_fn lrbtree_move_right;

void vkl_lrbtree_install_moves(void)
{
    lrbtree_move_left = move_first_to_left;
    lrbtree_move_right = move_last_to_right;
}
