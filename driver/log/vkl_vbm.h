// The validity bitmap: one bit per packet position of the log's channel, set
// while the metadata map still points at the packet. Bit p of EB e is
// e x B + p, B being the packets per EB rounded up to a multiple of 32,768,
// so that no 4,096-byte leaf page holds bits of two EBs; the leaf pages are
// metadata blocks 0xFFFFFFFEF70000 + page (checkpointed with the rest of the
// metadata). Each EB record keeps the count of its valid packets.
//
// The bitmap sits on a three-level radix array of 32-bit words (root array,
// middle pages of 512 pointers from the page pool, leaf pages of 1,024
// words), the same array the rescan's reverse map uses with leaves of its
// own (pages from the page pool, or compact cells).
#pragma once

#include <cstdint>

struct vkl_log;
struct vkl_log_eb;
struct mblk;

constexpr uint64_t VKL_VBM_LEAF_BASE = 0xFFFFFFFEF70000ull;
constexpr uint32_t VKL_VBM_BITS_PER_PAGE = 32768;
constexpr uint32_t VKL_RADIX_LEAF_WORDS = 1024;
constexpr uint32_t VKL_RADIX_MID_SLOTS = 512;

struct vkl_radix {
    void** root;  // slot w >> 19: a middle page
    uint64_t capacity_words;  // 0 until the first build
    uint64_t size_words;  // words populated so far
    uint32_t root_bytes;
    uint8_t persistent_leaves;  // leaves are metadata blocks (middle slots hold their mblk)
    uint8_t free_blocks_on_release;  // release frees the leaf blocks too
    // The leaves built are to stay zero mostly (a bitmap over the pages a
    // checkpoint loaded: those it left out are of EBs holding nothing): its
    // pages are ones never handed out, not the pool's cleared ones.
    uint8_t leaves_stay_zero;
    uint64_t leaf_base;  // block address of leaf page 0
    vkl_log* log;
    uint32_t cursor[3];  // root slot, middle slot and leaf being built or released
};

// Builds the array up to n words (the capacity is fixed by the first build):
// 0, -28 past the capacity, -12 or the block cache's error.
int vkl_radix_build(vkl_radix* r, uint64_t n);
// Gives every page back (middle pages to the page pool; leaves to the pool,
// or their block references dropped) and frees the root.
void vkl_radix_release(vkl_radix* r);
// Gives back the pages of every root slot wholly below word `w`, as the
// release does (a reader that has passed them frees memory as it goes);
// the root goes with the last slot. Lookups there then find nothing.
void vkl_radix_release_below(vkl_radix* r, uint64_t w);
// The leaf page holding word w (null beyond the built size); with `block`
// the leaf's metadata block (null for pool leaves).
uint32_t* vkl_radix_leaf(const vkl_radix* r, uint64_t w, mblk** block);
// The middle slot of word w, or null where its middle page is missing
// (nothing is made): for fetching a leaf ahead of its use.
void* const* vkl_radix_slot_peek(const vkl_radix* r, uint64_t w);
// A sparse array of pool leaves over n words: only the root now; the pages
// come with the first word stored in them, so memory
// follows what is stored, not the capacity. 0 or -12.
int vkl_radix_sparse(vkl_radix* r, uint64_t n);
// The middle slot of word w of a sparse array (its middle page made when
// missing): null past the capacity or without memory. Its owner may keep
// there, instead of a pool page, a leaf of its own marked with
// VKL_RADIX_OWNED_LEAF, which the release leaves to it.
void** vkl_radix_slot_make(vkl_radix* r, uint64_t w);
constexpr uintptr_t VKL_RADIX_OWNED_LEAF = 1;
// The first word at or after w whose leaf exists (the capacity when none):
// readers of a sparse array step over what was never stored.
uint64_t vkl_radix_next_leaf(const vkl_radix* r, uint64_t w);

struct vkl_vbm : vkl_radix {};

// `loaded`: made over the bitmap pages a checkpoint loaded (leaves_stay_zero).
int vkl_vbm_create(vkl_vbm** out, uint64_t bits, vkl_log* log, bool loaded = false);
void vkl_vbm_destroy(vkl_vbm* vbm);
int vkl_vbm_set_run(vkl_vbm* vbm, uint64_t first, uint64_t count);
// Fetches the word of bit `first` ahead of a change to it (a hint).
void vkl_vbm_prefetch(const vkl_vbm* vbm, uint64_t first);
int vkl_vbm_clear_run(vkl_vbm* vbm, uint64_t first, uint64_t count);
// Distance from `first` to the first set (clear) bit of [first, first + count),
// or count when none.
uint64_t vkl_vbm_find_next_set(const vkl_vbm* vbm, uint64_t first, uint64_t count);
uint64_t vkl_vbm_find_next_clear(const vkl_vbm* vbm, uint64_t first, uint64_t count);
// The bit itself (tests and the rescan helpers).
int vkl_vbm_test(const vkl_vbm* vbm, uint64_t bit);

// Bit number of packet p of EB e.
uint64_t vkl_vbm_bit(const vkl_log* log, uint16_t eb, uint32_t packet);

// Marks `count` packets from packet `first` of EB `eb` valid (valid == 1) or
// invalid (any other value), following the log's chain past the EB's end,
// and moves each EB's valid count with them. The whole run is checked first:
// an EB outside the channel, a first packet at or past the EB's packet count
// or a run longer than the chain holds is refused (-22, or the next-EB
// operation's error: -25 when the log offers none) and nothing is changed.
int vkl_vbm_mark_range(vkl_log* log, int valid, uint16_t eb, uint32_t first, uint32_t count);
// Zeroes the EB's bitmap pages that are cached (stops at the first absent one).
void vkl_vbm_clear_eb_pages(vkl_log* log, uint16_t eb);
// Per-EB metadata geometry of the log, with its preallocation: 0 or the
// reservation's error.
int vkl_vbm_geometry_init(vkl_log* log, uint16_t first_eb, uint32_t eb_count);
