// The destager of a cache-formatted log: it walks the log's erase blocks
// from the oldest, reads the packets whose cache state says dirty (data the
// caching client has not written back to its backing store) into range
// objects and hands them to the client; a range the client gives back has
// its packets marked clean, or, when space is short, ditched from the card
// (their sectors leave the map; the client reads them back from its store).
// One destager and its thread exist per attached cache log.
//
// Lock order: the log lock, then the main lock; an EB's digest lock, then
// the main lock; the main lock, then the condition's lock. Client callbacks
// run without any destager lock.
#pragma once

#include <cstdint>

#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_sync.h"

struct vkl_bdev;
struct vkl_log;
struct vkl_destager;

constexpr uint32_t VKL_DESTAGE_RANGES = 10;
constexpr uint32_t VKL_DESTAGE_READS = 10;  // flash reads in flight at most
constexpr uint32_t VKL_DESTAGE_RANGE_BYTES = 2u << 20;
constexpr uint64_t VKL_DESTAGE_SKIP = ~0ull;

// The client's destage request (its record; offsets as the table fixes them).
struct vkl_destage_request {
    uint32_t type;  // 0 destage, 1 a kind this driver accepts and does not serve
    uint32_t rsvd4;
    uint64_t rsvd8;
    uint64_t field16;  // changeable
    uint64_t rate;  // bytes per second, 0 unpaced
    uint32_t ebs_left;  // EBs still to destage; all ones unlimited
    uint32_t field36;
    uint32_t ebs_done;  // type 1: changeable
    uint32_t field44;  // type 1: changeable
    uint64_t packets;  // packets destaged
    uint64_t rsvd56;
    uint64_t clean_count;  // the clean walk's counter
};
static_assert(sizeof(vkl_destage_request) == 72);
static_assert(__builtin_offsetof(vkl_destage_request, rate) == 24 &&
              __builtin_offsetof(vkl_destage_request, ebs_left) == 32 &&
              __builtin_offsetof(vkl_destage_request, ebs_done) == 40 &&
              __builtin_offsetof(vkl_destage_request, packets) == 48 &&
              __builtin_offsetof(vkl_destage_request, clean_count) == 64);

// A packet's descriptor: the read lands the packet's header here, apart
// from its data, which goes straight into the range's buffer.
struct vkl_destage_desc {
    uint8_t header[8];
    uint32_t offset;  // the packet's offset in the EB
    uint32_t rsvd12;
};
static_assert(sizeof(vkl_destage_desc) == 16);

// A range object: up to 2 MiB of dirty packets of one EB, read in EB order.
struct vkl_destage_range {
    kvkl_list_entry link;
    vkl_destager* owner;
    uint8_t* data;  // packets x sector bytes
    vkl_destage_desc* desc;  // one per packet
    uint64_t* sectors;  // each packet's sector once read; VKL_DESTAGE_SKIP: skip it
    uint32_t count;
    uint32_t last;  // the EB's last range
    vkl_destage_request* request;
    uint16_t eb;
    uint64_t sequence;
    uint32_t first_packet, last_packet;
};

// The clean record of slot 11: at 56 a pointer to `count` entries of
// {u64 first sector; u32 sectors; u32 0}, at 64 the entry count. Each
// entry's mapped sectors are marked clean (written back without a hand-over).
struct vkl_destage_clean_entry {
    uint64_t first;
    uint32_t count;
    uint32_t rsvd12;
};
struct vkl_destage_clean {
    uint8_t rsvd0[56];
    vkl_destage_clean_entry* entries;
    uint32_t count;
    uint32_t rsvd68;
};
static_assert(sizeof(vkl_destage_clean_entry) == 16 && __builtin_offsetof(vkl_destage_clean, count) == 64);

int vkl_destager_create(vkl_bdev* bdev);
void vkl_destager_stop(vkl_bdev* bdev);

// Cache-client slots.
int vkl_destager_begin_request(vkl_bdev* bdev, void* request);
int vkl_destager_update_request(vkl_bdev* bdev, void* request);
void vkl_destager_release_range(void* range);
int vkl_destager_clean(vkl_bdev* bdev, void* clean);
uint64_t vkl_destager_dirty_total(vkl_bdev* bdev);

// The groomer takes an EB: true when the destager is not working on it
// (with `wait`, after making it leave).
bool vkl_destager_claim_eb(vkl_log* log, uint16_t eb, bool wait);
// The groomer is done with its EB (or gave it up): the destager may take it.
void vkl_destager_release_eb(vkl_log* log);
// The EB the destager is working on, 0xFFFF when none.
uint16_t vkl_destager_working_eb(vkl_log* log);
// The groomer's ditch thresholds and the append EB's sequence for the
// client's statistics record.
void vkl_destager_fill_stats(vkl_bdev* bdev, uint8_t* record);
