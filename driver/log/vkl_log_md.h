// Per-log metadata records kept inside the log object: the per-EB metadata
// geometry shared by the validity bitmap, the packet digest and the EB-info
// pages; the digest context with its statistics; and the bookkeeping of the
// persistent bitmap images.
#pragma once

#include <cstdint>

#include "driver/log/vkl_range_tree.h"
#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_wq.h"

struct pellix_request;
struct vkl_log;

// Computed once per log by vkl_vbm_geometry_init.
struct vkl_md_geometry {
    uint64_t bits_per_eb;  // packets per EB rounded up to a multiple of 32,768
    uint32_t vbm_pages_per_eb;  // bitmap leaf pages of one EB
    uint32_t digest_pages_per_eb;  // 0 without packet digests
    uint32_t ebinfo_record_bytes;  // 200 with digests, else 72
    uint32_t ebinfo_per_page;  // 20 or 56
    uint32_t image_sectors;  // bitmap image sectors per EB, plus one
};

// Origin codes' groomer statistics histograms (codes 0, 1, 3 and 12, 2).
constexpr unsigned VKL_DIGEST_GROOM_HISTS = 4;

// The digest context: the log's histogram of live digest values and the
// groomer's histograms of consumed ones, under the digest-statistics lock.
struct vkl_digest {
    kvkl_spinlock lock;
    uint64_t hist[16];
    uint64_t groom_hist[VKL_DIGEST_GROOM_HISTS][16];
};

constexpr unsigned VKL_VBM_PERSIST_REQUESTS = 4;

// One preallocated image write: the request taken from the channel at
// start, the EB whose image it carries and the image's 16-byte header. The
// range node comes first so that the record is also the request's caller
// context.
struct vkl_vbm_persist_io {
    vkl_range_node node;
    vkl_log* log;
    pellix_request* req;
    uint16_t eb;
    uint8_t in_use;
    alignas(8) uint8_t header[16];
    // Gives the request back to the writer once the channel has finished
    // with it (handed on from the completion).
    vkl_cpu_wq_item back;
};

// Bookkeeping of the persistent bitmap images (under the log's lock).
struct vkl_vbm_persist_state {
    uint32_t per_kick;  // image writes started per kick
    uint32_t request_count;
    vkl_vbm_persist_io* io;  // request_count records while started
    void (*kick)(vkl_log* log);  // the writer's kick once started
    uint16_t cursor_eb;  // 65535: unset
    uint32_t cursor_pos;  // its ordinal in the chain
};
