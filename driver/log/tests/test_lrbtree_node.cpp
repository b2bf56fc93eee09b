// Node pages: byte layout of every entry kind, the ring of slots, and both
// searches against a linear scan, also when entries wrap around the slots.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/log/lrbtree.h"

namespace {

// Pins the on-page layout of B-tree nodes in 4096-byte buffers and checks the in-node searches and
// the moves between neighbours. Entries sit in a ring of slots after a 16-byte header, so entry i
// is found through the ring start stored in the header. Odd kinds are leaves that map ranges with
// a length, even kinds are index nodes. The later tests build their pages through one helper that
// puts the ring start near the last slot, so that entries wrap.
struct params_row {
    uint32_t kind, entry, fanout, min_fill;
};

TEST(NodeFormat, ParametersOfEveryKind)
{
    // Fanout is the whole entries that fit after the header: (4096 - 16) / 9 = 453 for kind 1.
    // Minimum fill is two thirds of that, rounded up: 340 gives 226.67, hence 227.
    const params_row rows[] = {{1, 9, 453, 302}, {2, 12, 340, 227}, {3, 11, 370, 247}, {4, 14, 291, 194}};
    for (const params_row& r : rows) {
        lrbtree_node_params p;
        ASSERT_TRUE(lrbtree_node_params_init(&p, r.kind, nullptr));
        EXPECT_EQ(r.entry, p.entry_size);
        EXPECT_EQ(r.fanout, p.fanout);
        EXPECT_EQ(r.min_fill, p.min_fill);
        EXPECT_EQ(16u, p.entry_offset);
    }
    lrbtree_node_params p;
    EXPECT_FALSE(lrbtree_node_params_init(&p, 5, nullptr));
}

struct layout_row {
    const char* name;
    uint32_t kind;
    lrbtree_entry e;
    std::vector<uint8_t> bytes;
};

TEST(NodeFormat, EntryBytesOfEveryKind)
{
    // Numbers are little-endian. In a leaf, one byte after the key packs length minus 1 in six
    // bits with value bits 32-33 in the other two: length 64 with both bits set gives 0xFF, length
    // 1 with neither gives 0x00. Kind 4 stores the value before the key, unlike kind 2.
    const layout_row rows[] = {
        {"leaf 32, length 64, position bits 32-33 set",
         1,
         {0x11223344, 0x3AABBCCDDull, 64},
         {0x44, 0x33, 0x22, 0x11, 0xFF, 0xDD, 0xCC, 0xBB, 0xAA}},
        {"leaf 32, length 1", 1, {7, 16, 1}, {7, 0, 0, 0, 0x00, 16, 0, 0, 0}},
        {"leaf 48, length 64, position bits 32-33 set",
         3,
         {0xABCD11223344ull, 0x3AABBCCDDull, 64},
         {0x44, 0x33, 0x22, 0x11, 0xCD, 0xAB, 0xFF, 0xDD, 0xCC, 0xBB, 0xAA}},
        {"index 32",
         2,
         {0x01020304, 0x1122334455667789ull, 0},
         {4, 3, 2, 1, 0x89, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"index 48",
         4,
         {0x0A0B01020304ull, 0x1122334455667789ull, 0},
         {0x89, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 4, 3, 2, 1, 0x0B, 0x0A}},
    };
    for (const layout_row& r : rows) {
        SCOPED_TRACE(r.name);
        lrbtree_node_params p;
        ASSERT_TRUE(lrbtree_node_params_init(&p, r.kind, nullptr));
        std::vector<uint8_t> page(4096, 0);
        lrbtree_node_format(page.data(), &p, r.kind % 2 ? 0 : 1, 0x123456789ABCDull);
        // The 32-bit word at offset 4 holds the entry count in its low half and the ring start in
        // its high half.
        EXPECT_EQ(p.fanout / 2, lrbtree_get32(page.data(), 4) >> 16) << "ring start";
        lrbtree_entry_write(page.data(), &p, 0, &r.e);
        // Entry 0 lies at the ring start, not at slot 0: for kind 1 that is slot 226, byte 16 +
        // 226 * 9 = 2050.
        const uint8_t* at = page.data() + 16 + (p.fanout / 2) * p.entry_size;
        EXPECT_EQ(r.bytes, std::vector<uint8_t>(at, at + p.entry_size));
        lrbtree_entry back;
        lrbtree_entry_read(page.data(), &p, 0, &back);
        EXPECT_EQ(r.e.key, back.key);
        EXPECT_EQ(r.e.value, back.value);
        EXPECT_EQ(r.e.length, back.length);
    }
}

TEST(NodeFormat, AHeaderPageIsNeverANode)
{
    lrbtree_node_params p;
    lrbtree_node_params_init(&p, 2, nullptr);
    std::vector<uint8_t> page(4096, 0);
    page[0] = LRBTREE_HEADER_TAG;
    page[2] = LRBTREE_HEADER_LEVEL;
    const char* why = nullptr;
    EXPECT_EQ(-EIO, lrbtree_node_check(page.data(), &p, 1, 0, 0, 100, &why));
    // With the tag gone, the level byte alone must still get the page refused; the message shows
    // that this was the reason.
    page[0] = 0;
    EXPECT_EQ(-EIO, lrbtree_node_check(page.data(), &p, 1, 0, 0, 100, &why));
    EXPECT_STREQ("a tree header, not a node", why);
}

// A node of `n` entries whose ring starts at `start`, filled from `keys`.
void build(std::vector<uint8_t>& page, const lrbtree_node_params* p, uint32_t start,
           const std::vector<lrbtree_entry>& entries)
{
    std::fill(page.begin(), page.end(), 0);
    lrbtree_node_format(page.data(), p, p->kind % 2 ? 0 : 1, 1);
    // Formatting put the start in the middle of the ring, so count and start are overwritten here,
    // before the entries are written, because their slots follow from the start.
    uint16_t n = static_cast<uint16_t>(entries.size()), s = static_cast<uint16_t>(start);
    std::memcpy(&page[4], &n, 2);
    std::memcpy(&page[6], &s, 2);
    for (uint32_t i = 0; i < entries.size(); i++) lrbtree_entry_write(page.data(), p, i, &entries[i]);
}

TEST(NodeFormat, SearchesMatchALinearScanAcrossTheRingWrap)
{
    std::mt19937_64 rng(11);
    std::vector<uint8_t> page(4096);
    for (uint32_t kind : {1u, 2u, 3u, 4u}) {
        lrbtree_node_params p;
        lrbtree_node_params_init(&p, kind, nullptr);
        const bool leaf = kind % 2;
        const uint64_t key_limit = kind >= 3 ? (1ull << 48) : (1ull << 32);
        for (int round = 0; round < 200; round++) {
            const uint32_t n = static_cast<uint32_t>(rng() % (p.fanout + 1));
            // Skewed keys: clusters with large jumps, so interpolation misses.
            std::vector<lrbtree_entry> es;
            uint64_t k = rng() % 100;
            for (uint32_t i = 0; i < n; i++) {
                uint16_t len = leaf ? static_cast<uint16_t>(1 + rng() % 64) : 0;
                es.push_back({k, 16 + rng() % 1000, len});
                // A leaf key advances by at least the previous length, so ranges never overlap,
                // and an index key by at least 1. Even 453 jumps of key_limit / 4096 cover only
                // about a ninth of the key space, so keys fit their width.
                k += (leaf ? len : 1) + (rng() % 8 == 0 ? rng() % (key_limit / 4096) : rng() % 3);
            }
            const uint32_t start = n ? static_cast<uint32_t>(p.fanout - 1 - rng() % (n + 1)) : 0;  // mostly wrapping
            // With a full node the subtraction above can reach -1, which turns into a huge
            // unsigned number; the modulo brings it back to a valid slot.
            build(page, &p, start % p.fanout, es);
            for (int q = 0; q < 60; q++) {
                // Two thirds of the probes fall from one below a key to 64 above it, around the
                // edges of entries. The empty test keeps the modulo from dividing by zero.
                uint64_t s =
                    rng() % 3 == 0 || es.empty() ? rng() % (k + 10) : es[rng() % es.size()].key + rng() % 66 - 1;
                if (leaf) {
                    // The expected leaf result is the first entry ending after s, or n if there is
                    // none.
                    uint32_t want = 0;
                    while (want < n && es[want].key + es[want].length <= s) want++;
                    ASSERT_EQ(want, lrbtree_leaf_search(page.data(), &p, s)) << "kind " << kind << " sector " << s;
                } else {
                    // Key 0 is never compared, so a sector below key 1 belongs to entry 0.
                    uint32_t want = 0;
                    for (uint32_t i = 1; i < n; i++)
                        if (es[i].key <= s) want = i;
                    ASSERT_EQ(want, lrbtree_index_search(page.data(), &p, s)) << "kind " << kind << " sector " << s;
                }
            }
        }
    }
}

TEST(NodeFormat, GapsAndEndsOfALeafSearch)
{
    lrbtree_node_params p;
    lrbtree_node_params_init(&p, 1, nullptr);
    std::vector<uint8_t> page(4096);
    // Start 452 is the last of 453 slots, so the entries occupy slots 452, 0 and 1. They cover
    // 10-19, 30-39 and 50-54, which makes 55 the first sector past the end.
    build(page, &p, 452, {{10, 16, 10}, {30, 16, 10}, {50, 16, 5}});
    EXPECT_EQ(0u, lrbtree_leaf_search(page.data(), &p, 0));
    EXPECT_EQ(1u, lrbtree_leaf_search(page.data(), &p, 25)) << "in a gap: the entry after it";
    EXPECT_EQ(3u, lrbtree_leaf_search(page.data(), &p, 55)) << "beyond the last: count";
    lrbtree_node_params ip;
    lrbtree_node_params_init(&ip, 2, nullptr);
    build(page, &ip, 339, {{100, 1, 0}, {200, 3, 0}});
    EXPECT_EQ(0u, lrbtree_index_search(page.data(), &ip, 5)) << "below key(1), even below key(0)";
    EXPECT_EQ(1u, lrbtree_index_search(page.data(), &ip, 200));
}

TEST(NodeFormat, MovesBetweenNeighboursKeepKeyOrder)
{
    vkl_lrbtree_install_moves();
    lrbtree_node_params p;
    lrbtree_node_params_init(&p, 1, nullptr);
    std::vector<uint8_t> l(4096), r(4096);
    std::vector<lrbtree_entry> le, re;
    for (uint64_t i = 0; i < 5; i++) le.push_back({i * 2, 16 + i, 1});
    for (uint64_t i = 5; i < 9; i++) re.push_back({i * 2, 16 + i, 1});
    build(l, &p, 451, le);
    build(r, &p, 450, re);
    // The first three entries of the right node (keys 10, 12, 14) go to the end of the left one: 5
    // + 3 = 8 and 4 - 3 = 1.
    lrbtree_move_left(&p, l.data(), r.data(), 3);
    EXPECT_EQ(8u, lrbtree_node_count(l.data()));
    EXPECT_EQ(1u, lrbtree_node_count(r.data()));
    // The last six of the left node (keys 4 to 14) go in front of key 16, leaving 0 and 2 behind.
    lrbtree_move_right(&p, l.data(), r.data(), 6);
    EXPECT_EQ(2u, lrbtree_node_count(l.data()));
    EXPECT_EQ(7u, lrbtree_node_count(r.data()));
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < 2; i++) keys.push_back(lrbtree_entry_key(l.data(), &p, i));
    for (uint32_t i = 0; i < 7; i++) keys.push_back(lrbtree_entry_key(r.data(), &p, i));
    EXPECT_EQ((std::vector<uint64_t>{0, 2, 4, 6, 8, 10, 12, 14, 16}), keys);
}

}  // namespace
