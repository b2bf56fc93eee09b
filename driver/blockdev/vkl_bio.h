// Block requests: every transfer between the block layer and the data log.
// A bio has no memory of its own: it lives in the client area of the I/O
// context paired with a hardware request of the card's channel, so getting a
// bio is getting a request and releasing it releases the request.
//
// Ownership: the allocator's until submission, the driver's until
// completion; completion releases it unless VKL_BIO_SYNC is set, in which
// case the waiter reads the status and releases it with vkl_bio_free.
// Completion happens exactly once: by the serving path, by vkl_bio_submit
// itself (unknown command, zero size, failed log), or by the caller after a
// submission result of -28 or -16.
#pragma once

#include <cstdint>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_wq.h"

struct nand_dev;
struct kvkl_sgl;
struct pellix_request;
struct pellix_sg_cursor;
struct varkel_ioctx;
struct vkl_bdev;
struct vkl_bio;
struct vkl_log;

// Flags.
enum : uint32_t {
    VKL_BIO_FUA = 1u << 0,  // ordered write / flush through
    VKL_BIO_CACHED = 1u << 2,  // belongs to the caching client
    VKL_BIO_NO_CACHE_INFO = 1u << 3,  // a write that records no cache information
    VKL_BIO_SYNC = 1u << 4,  // a thread waits on the I/O context
    VKL_BIO_NOWAIT = 1u << 5,  // never sleep in the submitter
    // The submitting thread holds no lock and nothing of the log: a write
    // the card takes at once may complete on it, in its own submission
    // (the disk path's threads; never the log's own submitters).
    VKL_BIO_SUBMITTER_COMPLETES = 1u << 6,
};

// Request flag of a request that carries a bio (the bio's owner releases it).
constexpr uint64_t VKL_BIO_REQUEST_FLAG = 0x80;

// Start sector "derive it from the offset".
constexpr uint64_t VKL_BIO_SECTOR_FROM_OFFSET = ~0ull;

struct vkl_bio {
    vkl_bdev* owner;
    varkel_ioctx* ioctx;
    kvkl_sgl* sgl;  // the caller's data buffer (the context's list)
    pellix_sg_cursor* cursor;  // the paired request's cursor
    int32_t status;  // written by vkl_bio_complete only
    uint32_t flags;
    uint64_t size;  // bytes
    uint64_t offset;  // byte offset on the device
    uint64_t start_sector;  // VKL_BIO_SECTOR_FROM_OFFSET: offset / sector size
    uint8_t cmd;  // VKL_BIO_READ .. VKL_BIO_FLUSH, 0 not set
    int32_t cpu;  // submitting processor, -1 not recorded
    vkl_bio_done_fn callback;  // may be null
    uint64_t private_data;  // the caller's word
    uint64_t submit_time;  // us, stamped by the write path
};

// What the read path keeps while a read is served in rounds.
struct vkl_read_ctx {
    uint64_t start;  // first sector of the bio
    uint64_t count;  // sectors of the bio
    uint64_t next;  // first sector not yet read
    uint64_t remaining;  // sectors not yet read
    uint8_t parked;  // waiting on an erase block under reclaim
    vkl_parked_read park;  // its place on the erase block's list
    vkl_cpu_wq_item round;  // the next round, started once the channel is done with the request
};

// What the write path keeps from submission to completion.
struct vkl_write_ctx {
    vkl_log* log;
    uint64_t start;  // first sector of the append under way
    uint32_t count;  // its sectors
    uint32_t cache_class;  // 9 user, 4 system, 0 none
    uint32_t left;  // sectors of the bio after it (appended next)
    uint32_t total;  // sectors of the bio (reserved until it completes)
    union {
        vkl_range_node range;  // in the log's in-flight tree while the append is out
        vkl_cpu_wq_item wq;  // then the hand-over of the next append or the completion
    };
};

// What the discard path keeps from submission to completion.
// (It shares the context's client area with the bio: the first sector is
// the in-flight node's start.)
struct vkl_discard_ctx {
    vkl_log* log;
    uint64_t remove;  // sectors to take out of the map (0: nothing)
    uint8_t room;  // sectors of room reserved for a trim note (0 or 1)
    uint8_t note;  // the request appends a trim note
    vkl_vbm_trim_hold hold;  // bitmap images' keys held back until the bitmap shows the trim
    vkl_range_node range;  // in the log's in-flight tree while the request is out
};

// The block request and its path context, in the client area of the context.
struct vkl_bio_slot {
    vkl_bio bio;
    union {
        vkl_read_ctx read;
        vkl_write_ctx write;
        vkl_discard_ctx discard;
    };
};

vkl_bio* vkl_bio_alloc(vkl_bdev* bdev);
vkl_bio* vkl_bio_alloc_nowait(vkl_bdev* bdev);
int vkl_bio_submit(vkl_bio* bio);
int vkl_bio_submit_or_complete(vkl_bio* bio);
void vkl_bio_complete(vkl_bio* bio, uint64_t size, int status);
void vkl_bio_free(vkl_bio* bio);
// Completion from the bio's own request's completion callback: the channel
// wakes the waiter or releases the request once the callback has returned.
void vkl_bio_complete_from_request(vkl_bio* bio, uint64_t size, int status);
// Completion on a completion thread the request was handed to: that thread
// wakes the waiter or returns the request once this has returned.
void vkl_bio_complete_handed_off(vkl_bio* bio, uint64_t size, int status);
void vkl_bio_trace(vkl_bio* bio);

// The bio carried by an I/O context, its slot, and the bio's hardware request.
vkl_bio* vkl_bio_of(varkel_ioctx* ctx);
inline vkl_bio_slot* vkl_bio_slot_of(vkl_bio* bio) { return reinterpret_cast<vkl_bio_slot*>(bio); }
pellix_request* vkl_bio_request(vkl_bio* bio);
// The bio's request back to empty for its next round (a read or a write
// served by several requests in turn), still the bio's.
void vkl_bio_request_rearm(pellix_request* req);

// Resumes a read parked on an erase block under reclaim (0), or ends it
// with `status`.
void vkl_bio_read_resume(vkl_bio* bio, int status);

// Completion of a flush's barrier.
void vkl_flush_complete(pellix_request* req, kvkl_list_entry* release_list);
