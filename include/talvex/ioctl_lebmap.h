// Records of the LEB-map control requests. Byte-exact little-endian layouts,
// identical for 32- and 64-bit callers (offsets asserted); each record's size
// is its request number's size field.
#pragma once
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

// VARKEL_IOCTL_GET_LEB_MAP_ENTRIES: channel and LEB in, the LEB's map record out.
struct varkel_ioctl_leb_map_entries {
    uint32_t channel;  // 0: in
    uint16_t leb;  // 4: in
    uint16_t unused6;  // 6: left as sent
    uint32_t retired;  // 8: the LEB's role (0 in use, 1 map copy, 2 removed)
    uint32_t lwl_retired;  // 12: the EB's lower-word-line pages are mapped out
    uint32_t pad_mask[8][2];  // 16: working pads by bank and plane
    uint32_t parity_pad[8];  // 80: parity pad index by bank
};
VARKEL_FIELD_CHECK(varkel_ioctl_leb_map_entries, leb, 4);
VARKEL_FIELD_CHECK(varkel_ioctl_leb_map_entries, retired, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_leb_map_entries, lwl_retired, 12);
VARKEL_FIELD_CHECK(varkel_ioctl_leb_map_entries, pad_mask, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_leb_map_entries, parity_pad, 80);
VARKEL_RECORD_CHECK(varkel_ioctl_leb_map_entries, 112);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_LEB_MAP_ENTRIES) == sizeof(varkel_ioctl_leb_map_entries));

// VARKEL_IOCTL_GET_LEB_STATE: LEBs of a range that are in use.
struct varkel_ioctl_leb_state {
    uint32_t channel;  // 0: in
    uint32_t first;  // 4: in, 16 bits used
    uint32_t count;  // 8: in
    uint32_t in_use;  // 12: out
};
VARKEL_FIELD_CHECK(varkel_ioctl_leb_state, in_use, 12);
VARKEL_RECORD_CHECK(varkel_ioctl_leb_state, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_LEB_STATE) == sizeof(varkel_ioctl_leb_state));

// VARKEL_IOCTL_HAS_LEB_MAP
struct varkel_ioctl_leb_map_state {
    uint32_t channel;  // 0: in
    uint32_t present;  // 4: out, 1 when the channel has a loaded LEB map
};
VARKEL_FIELD_CHECK(varkel_ioctl_leb_map_state, present, 4);
VARKEL_RECORD_CHECK(varkel_ioctl_leb_map_state, 8);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_HAS_LEB_MAP) == sizeof(varkel_ioctl_leb_map_state));

// VARKEL_IOCTL_UPDATE_LEB_MAP: a u32 flag, deferred-update mode on when not 0.
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_UPDATE_LEB_MAP) == 4);

// VARKEL_IOCTL_GET_LEB_HEADER_IDS: 7 bytes, unaligned, so kept as bytes:
// u8 copy selector at 0 (0 primary, 1 shadow); out u16 at 1 the copy's LEB and
// u16 at 3 the copy's pages used; bytes 5-6 left as sent.
enum : uint32_t { VARKEL_LEB_HEADER_IDS_BYTES = 7 };
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_LEB_HEADER_IDS) == VARKEL_LEB_HEADER_IDS_BYTES);

// VARKEL_IOCTL_GET_LEB_WORD: 4 bytes: u32 LEB in at 0; out u16 at 2 = the
// LEB's tag word (over the high half of the LEB, which must be 0 anyway).
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_LEB_WORD) == 4);

// VARKEL_IOCTL_LOAD_BLOCK_TABLE: the caller's buffer is the whole block table
// (the size field says 8; the handler reads this many bytes).
enum : uint32_t { VARKEL_BLOCK_TABLE_BYTES = 32768 };
