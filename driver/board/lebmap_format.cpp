/*
 * Converts a map copy's bank page 0 between memory and its on-flash bytes, and judges whether a
 * decoded header belongs to this channel. The page holds ecc_chunk_size bytes that this code
 * leaves alone, then the header, the body and zero fill. One word table drives both encoding and
 * decoding, so the two directions cannot drift apart. Reading a page only decodes it; the header
 * check is a separate step that the caller runs on the result. No state is kept between calls.
 */
#include "driver/board/lebmap_format.h"

#include <cerrno>
#include <cstring>

#include "driver/platform/services/kvkl_print.h"
#include "talvex/le_bytes.h"

namespace {

// The header's words in on-flash order; the pad masks follow at offset 40.
#define PELLIX_LEBMAP_HEADER_WORDS(X) \
    X(0, magic[0])                    \
    X(4, magic[1])                    \
    X(8, revision)                    \
    X(12, primary_leb)                \
    X(16, shadow_leb)                 \
    X(20, chips_per_bank)             \
    X(24, banks)                      \
    X(28, planes)                     \
    X(32, blocks)                     \
    X(36, write_date)

// Ten 4-byte words end at 40, so a word added to the table must move this too. Masks run bank by
// bank: with two planes per bank, bank 1 plane 0 sits at 40 + 4 * 2 = 48.
constexpr uint32_t kPadMasksOffset = 40;

}  // namespace

void pellix_lebmap_header_encode(const pellix_lebmap_header* h, uint8_t out[PELLIX_LEBMAP_HEADER_BYTES])
{
// Each field is stored separately instead of copying the struct, so its padding and the host's
// byte order never reach the flash.
#define X(off, field) le::put32(out + (off), h->field);
    PELLIX_LEBMAP_HEADER_WORDS(X)
#undef X
    for (uint32_t b = 0; b < PELLIX_LEBMAP_HDR_BANKS; b++)
        for (uint32_t p = 0; p < PELLIX_LEBMAP_HDR_PLANES; p++)
            le::put32(out + kPadMasksOffset + 4 * (b * PELLIX_LEBMAP_HDR_PLANES + p), h->pad_masks[b][p]);
}

// Accepts any bytes, so the fields mean nothing until pellix_lebmap_header_check has passed them.
void pellix_lebmap_header_decode(const uint8_t in[PELLIX_LEBMAP_HEADER_BYTES], pellix_lebmap_header* h)
{
#define X(off, field) h->field = le::get32(in + (off));
    PELLIX_LEBMAP_HEADER_WORDS(X)
#undef X
    for (uint32_t b = 0; b < PELLIX_LEBMAP_HDR_BANKS; b++)
        for (uint32_t p = 0; p < PELLIX_LEBMAP_HDR_PLANES; p++)
            h->pad_masks[b][p] = le::get32(in + kPadMasksOffset + 4 * (b * PELLIX_LEBMAP_HDR_PLANES + p));
}

// Returns the first rule that fails. `leb` is the block the header was read from, and a null
// `name` silences the messages. The revision is not judged here.
pellix_lebmap_header_verdict pellix_lebmap_header_check(const pellix_lebmap_header* h,
                                                        const pellix_lebmap_header_geometry* g, uint32_t leb,
                                                        const char* name)
{
    // Returns without a message even when `name` is given.
    if (h->magic[0] != PELLIX_LEBMAP_MAGIC_LO || h->magic[1] != PELLIX_LEBMAP_MAGIC_HI)
        return PELLIX_LEBMAP_CHECK_MAGIC;
        // Geometry rules in the order they are checked: verdict, header word, channel word, message.
#define PELLIX_LEBMAP_GEOMETRY_RULES(X)                                                              \
    X(PELLIX_LEBMAP_CHECK_CHIPS_PER_BANK, chips_per_bank,                                            \
      "%s: LEB Map has geometry mismatch chips_per_bank %d != %d\n")                                 \
    X(PELLIX_LEBMAP_CHECK_BANKS, banks, "%s: LEB Map has geometry mismatch num banks %d != %d\n")    \
    X(PELLIX_LEBMAP_CHECK_PLANES, planes, "%s: LEB Map has geometry mismatch num planes %d != %d\n") \
    X(PELLIX_LEBMAP_CHECK_BLOCKS, blocks, "%s: LEB Map has geometry mismatch num blocks %d != %d\n")
// The table order decides which verdict is returned when several words differ.
#define X(verdict, field, msg)                                                         \
    if (h->field != g->field) {                                                        \
        if (name) kvkl_print(msg, KVKL_LOG_ERROR, name, int(h->field), int(g->field)); \
        return verdict;                                                                \
    }
    PELLIX_LEBMAP_GEOMETRY_RULES(X)
#undef X
#undef PELLIX_LEBMAP_GEOMETRY_RULES
    if (h->primary_leb != leb && h->shadow_leb != leb) {
        // A header naming LEBs 1 and 2 but found in LEB 7 ends here.
        if (name)
            kvkl_print("%s: failed to load leb map header in block %u - EB mismatch!\n", KVKL_LOG_ERROR, name, leb);
        return PELLIX_LEBMAP_CHECK_NOT_A_COPY;
    }
    return PELLIX_LEBMAP_CHECK_OK;
}

// The caller fills the first ecc_chunk_size bytes itself. A page that is too small is refused
// before anything is written.
int pellix_lebmap_page0_put_image(uint8_t* page, uint32_t page_bytes, uint32_t ecc_chunk_size,
                                  const pellix_lebmap_header* h, const uint8_t* body)
{
    if (pellix_lebmap_page0_bytes(ecc_chunk_size) > page_bytes) return -EINVAL;
    uint8_t* at = page + ecc_chunk_size;
    pellix_lebmap_header_encode(h, at);
    if (body)
        std::memcpy(at + PELLIX_LEBMAP_HEADER_BYTES, body, PELLIX_LEBMAP_BODY_BYTES);
    else
        std::memset(at + PELLIX_LEBMAP_HEADER_BYTES, 0, PELLIX_LEBMAP_BODY_BYTES);
    // Clears the tail so that no old buffer contents get programmed; the size check at the top
    // keeps this length from wrapping.
    std::memset(at + PELLIX_LEBMAP_IMAGE_BYTES, 0, page_bytes - ecc_chunk_size - PELLIX_LEBMAP_IMAGE_BYTES);
    return 0;
}

// A null `body` fetches the header alone. On -EINVAL neither output is touched, and 0 says only
// that the page was large enough.
int pellix_lebmap_page0_get_image(const uint8_t* page, uint32_t page_bytes, uint32_t ecc_chunk_size,
                                  pellix_lebmap_header* h, uint8_t* body)
{
    if (pellix_lebmap_page0_bytes(ecc_chunk_size) > page_bytes) return -EINVAL;
    const uint8_t* at = page + ecc_chunk_size;
    pellix_lebmap_header_decode(at, h);
    if (body) std::memcpy(body, at + PELLIX_LEBMAP_HEADER_BYTES, PELLIX_LEBMAP_BODY_BYTES);
    return 0;
}
