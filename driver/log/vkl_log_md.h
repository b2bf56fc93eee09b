// Per-log metadata records kept inside the log object: the per-EB metadata
// geometry shared by the validity bitmap, the packet digest and the EB-info
// pages; the digest context with its statistics; and the bookkeeping of the
// persistent bitmap images.
#pragma once

#include <cstdint>

#include "driver/platform/kvkl_list.h"
#include "driver/platform/kvkl_sync.h"

struct pellix_request;

// Computed once per log by vkl_vbm_geometry_init.
struct vkl_md_geometry {
  uint64_t bits_per_eb;        // packets per EB rounded up to a multiple of 32,768
  uint32_t vbm_pages_per_eb;   // bitmap leaf pages of one EB
  uint32_t digest_pages_per_eb;  // 0 without packet digests
  uint32_t ebinfo_record_bytes;  // 200 with digests, else 72
  uint32_t ebinfo_per_page;      // 20 or 56
  uint32_t image_sectors;        // bitmap image sectors per EB, plus one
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

// Bookkeeping of the persistent bitmap images (under the log's lock).
struct vkl_vbm_persist_state {
  uint32_t per_kick;  // image writes started per kick
  uint32_t request_count;
  pellix_request* requests[VKL_VBM_PERSIST_REQUESTS];  // taken from the channel at start
  uint8_t request_free[VKL_VBM_PERSIST_REQUESTS];
  uint16_t cursor_eb;     // 65535: unset
  uint32_t cursor_pos;    // its ordinal in the chain
};
