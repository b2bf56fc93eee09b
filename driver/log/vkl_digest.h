// Packet digest: on logs that keep it (cache format), a 4-bit value per
// packet position saying what kind of write produced the packet, with
// 16-bucket histograms of the live values per EB and per log. Digest pages
// are metadata blocks 0xFFFFFFFAF70000 + EB x D + page (D pages per EB,
// 8,192 entries each); entry i is in byte i / 2, the low nibble for even i.
#pragma once

#include <cstdint>

struct vkl_log;
struct vkl_update_origin;

constexpr uint64_t VKL_DIGEST_BLOCK_BASE = 0xFFFFFFFAF70000ull;
constexpr uint32_t VKL_DIGEST_ENTRIES_PER_PAGE = 8192;

// Values written here; the destager clears bit 0 once cached data is written back.
enum : uint8_t { VKL_DIGEST_VALUE_WRITE = 7, VKL_DIGEST_VALUE_GROOM = 2 };

// Origin codes the digest acts on (the block data path owns their meaning).
enum : uint32_t {
    VKL_ORIGIN_WRITE = 0,
    VKL_ORIGIN_1 = 1,
    VKL_ORIGIN_2 = 2,
    VKL_ORIGIN_3 = 3,
    VKL_ORIGIN_SYSTEM = 4,  // bitmap images and other system data: no digest work
    VKL_ORIGIN_REBUILD_SYSTEM = 6,
    VKL_ORIGIN_REBUILD_DATA = 7,
    VKL_ORIGIN_9 = 9,
    VKL_ORIGIN_DESTAGE = 12,  // no destager notice
};

// The origin record of a map update, given to the map's invalidation.
struct vkl_update_origin {
    uint32_t code;
    uint64_t* histogram;  // optional 16 buckets
};

// Records the value of `code` for `count` packets from `first` of EB `eb`,
// following the chain past the EB's end: 0 or a negative error number
// (-22 for a first packet at or past the EB's packet count, -25 when the
// log offers no next-EB operation).
int vkl_digest_record(vkl_log* log, uint16_t eb, uint32_t first, uint32_t count, uint32_t code);
// Consumes the values of invalidated packets of one EB into the groomer's
// statistics and takes them out of the EB's and the log's histograms; the
// caller holds the EB's digest lock. 0, or -22 for a run past the EB.
int vkl_digest_consume(vkl_log* log, uint16_t eb, uint32_t first, uint32_t count, const vkl_update_origin* origin);
// Clears bit 0 of every entry of the run, moving the changed ones between
// buckets of `hist`.
void vkl_digest_update_run(void* page, uint32_t first, uint32_t count, uint64_t* hist);
// Sets every entry of the run to `value` and adds count to its bucket.
void vkl_digest_fill_run(void* page, uint32_t first, uint8_t value, uint32_t count, uint64_t* hist);
// Zeroes the EB's digest pages, or frees them for an EB the log cannot use.
int vkl_digest_clear_eb(vkl_log* log, uint16_t eb);
// The entry itself.
uint8_t vkl_digest_entry(const void* page, uint32_t i);
