// On-flash layout of one LEB map copy (see lebmap_format.md beside this file):
// page 0 of bank 0 holds the identity record in its first ecc_chunk_size
// bytes, then the 104-byte header, then the 32,768-byte body; the rest of the
// page is zero. Pages 1 on hold the media event log.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t PELLIX_LEBMAP_MAGIC_LO = 0x47215a77u;
inline constexpr uint32_t PELLIX_LEBMAP_MAGIC_HI = 0x77a54b6cu;
inline constexpr uint32_t PELLIX_LEBMAP_REVISION = 7;  // written
inline constexpr uint32_t PELLIX_LEBMAP_MIN_REVISION = 5;  // older copies go to the upgrade path
inline constexpr uint32_t PELLIX_LEBMAP_HEADER_BYTES = 104;
inline constexpr uint32_t PELLIX_LEBMAP_BODY_BYTES = 32768;
inline constexpr uint32_t PELLIX_LEBMAP_IMAGE_BYTES = PELLIX_LEBMAP_HEADER_BYTES + PELLIX_LEBMAP_BODY_BYTES;
inline constexpr uint32_t PELLIX_LEBMAP_HDR_BANKS = 8;
inline constexpr uint32_t PELLIX_LEBMAP_HDR_PLANES = 2;

// Identity-record layout modes (the u16 at offset 2 of the record).
enum : uint16_t {
    PELLIX_MAC_MODE_PLAIN = 1,
    PELLIX_MAC_MODE_ALTERNATE = 2,
    PELLIX_MAC_MODE_RANDOMIZED = 3,
};
// The record carries bits 0-29 of bank 0 plane 0's pad mask.
inline constexpr uint32_t PELLIX_MAC_PAD_BITS = 0x3FFFFFFFu;

// `pellix_lebmap_header`, little-endian on flash.
struct pellix_lebmap_header {
    uint32_t magic[2];  // 0x47215a77, 0x77a54b6c
    uint32_t revision;
    uint32_t primary_leb;
    uint32_t shadow_leb;
    uint32_t chips_per_bank;  // pads per bank x planes
    uint32_t banks;
    uint32_t planes;
    uint32_t blocks;
    uint32_t write_date;  // whole days since 1970-01-01 UTC
    uint32_t pad_masks[PELLIX_LEBMAP_HDR_BANKS][PELLIX_LEBMAP_HDR_PLANES];
};
static_assert(sizeof(pellix_lebmap_header) == PELLIX_LEBMAP_HEADER_BYTES);
static_assert(offsetof(pellix_lebmap_header, magic) == 0);
static_assert(offsetof(pellix_lebmap_header, revision) == 8);
static_assert(offsetof(pellix_lebmap_header, primary_leb) == 12);
static_assert(offsetof(pellix_lebmap_header, shadow_leb) == 16);
static_assert(offsetof(pellix_lebmap_header, chips_per_bank) == 20);
static_assert(offsetof(pellix_lebmap_header, banks) == 24);
static_assert(offsetof(pellix_lebmap_header, planes) == 28);
static_assert(offsetof(pellix_lebmap_header, blocks) == 32);
static_assert(offsetof(pellix_lebmap_header, write_date) == 36);
static_assert(offsetof(pellix_lebmap_header, pad_masks) == 40);

// Byte-exact conversions (independent of the host's byte order).
void pellix_lebmap_header_encode(const pellix_lebmap_header* h, uint8_t out[PELLIX_LEBMAP_HEADER_BYTES]);
void pellix_lebmap_header_decode(const uint8_t in[PELLIX_LEBMAP_HEADER_BYTES], pellix_lebmap_header* h);

// Geometry a header must match.
struct pellix_lebmap_header_geometry {
    uint32_t chips_per_bank;
    uint32_t banks;
    uint32_t planes;
    uint32_t blocks;
};

// Results of the header check, first failing rule wins.
enum pellix_lebmap_header_verdict : int {
    PELLIX_LEBMAP_CHECK_OK = 0,
    PELLIX_LEBMAP_CHECK_MAGIC,
    PELLIX_LEBMAP_CHECK_CHIPS_PER_BANK,
    PELLIX_LEBMAP_CHECK_BANKS,
    PELLIX_LEBMAP_CHECK_PLANES,
    PELLIX_LEBMAP_CHECK_BLOCKS,
    PELLIX_LEBMAP_CHECK_NOT_A_COPY,  // the LEB it was read from is neither copy
};
// Checks magic, geometry and that `leb` is the header's primary or shadow.
// With `name` set, a refusal is logged with the map's own messages.
pellix_lebmap_header_verdict pellix_lebmap_header_check(const pellix_lebmap_header* h,
                                                        const pellix_lebmap_header_geometry* g, uint32_t leb,
                                                        const char* name);

// Whole days since 1970-01-01 UTC of a Unix time in seconds.
inline uint32_t pellix_lebmap_days(uint64_t unix_seconds) { return uint32_t(unix_seconds / 86400u); }

// Page 0 of a map copy: identity-record area of `ecc_chunk_size` bytes, then
// the header and body image. Bytes a bank page 0 must hold as payload.
inline uint64_t pellix_lebmap_page0_bytes(uint32_t ecc_chunk_size)
{
    return uint64_t(ecc_chunk_size) + PELLIX_LEBMAP_IMAGE_BYTES;
}
// Lays header and body after the identity area and zeroes the rest of the
// page: 0, or -22 when the page cannot hold them.
int pellix_lebmap_page0_put_image(uint8_t* page, uint32_t page_bytes, uint32_t ecc_chunk_size,
                                  const pellix_lebmap_header* h, const uint8_t* body);
// Reads the header (and the body when `body` is given) of a page-0 image:
// 0, or -22 when the page is too short.
int pellix_lebmap_page0_get_image(const uint8_t* page, uint32_t page_bytes, uint32_t ecc_chunk_size,
                                  pellix_lebmap_header* h, uint8_t* body);
