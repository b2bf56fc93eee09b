// Low-level NAND requests through a channel record (see dax_ll.h).
#include "lib/core/dax_ll.h"

#include "talvex/ioctl_ll.h"
#include "talvex/ioctl_media.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Channel requests go out on the owning device's handle, so both ch and ch->device must be valid.
dax_os_handle handle_of(const dax_channel_record* ch) { return ch->device->handle; }

// The address query's record, its outputs all ones until the driver answers.
int address_info(const dax_channel_record* ch, uint16_t leb, uint16_t page, varkel_ioctl_leb_address* r)
{
    // Filled before the inputs are stored, since the fill covers the whole record. Outputs the
    // driver leaves alone then read as UINT32_MAX, which page_place refuses and the plain queries
    // hand to their callers.
    std::memset(r, 0xFF, sizeof *r);
    r->leb = leb;
    r->page = page;
    return dax_ioctl_request(handle_of(ch), VARKEL_IOCTL_GET_LEB_ADDRESS_INFO, r);
}

// Shared by the pad and pad-offset queries, which each take one half of the decoded answer. The
// substitute value goes into the flags field as given.
int pad_query(const dax_channel_record* ch, uint16_t leb, uint32_t offset, uint32_t substitute,
              varkel_ioctl_nand_address* r)
{
    std::memset(r, 0, sizeof *r);
    r->flags = substitute;
    r->address = dax_nand_address(leb, offset);  // offset at 8, LEB at 12
    return dax_ioctl_request(handle_of(ch), VARKEL_IOCTL_ADDRESS_TO_PAD, r);
}

// The builders fill this by position, and nearly all members are uint32_t, so reordering them
// would put values into the wrong request fields without a compile error. The address carries the
// LEB number in its upper 32 bits and the byte offset in its lower 32.
struct ll_fields {
    uint32_t type;
    uint32_t ecc;
    uint32_t mode;
    uint64_t address;
    uint32_t length;
    uint32_t flags;
    uint32_t threshold;
    uint32_t parameter;
    uint32_t packet_size;
    uint32_t range;
};

// One request: the record and its data area in one zeroed block; the
// failure mask goes to the channel record whatever the answer.
int ll_request(dax_channel_record* ch, const ll_fields& f, const void* in, void* out)
{
    // Where size_t has 32 bits, header plus length could wrap and allocate a block smaller than
    // the copies below assume.
    if (size_t(f.length) > SIZE_MAX - VARKEL_LL_HEADER_BYTES) {
        errno = EINVAL;
        return -EINVAL;
    }
    // Zeroing matters beyond the named fields: a write without input data sends zeros, and a
    // failure mask the driver never fills in reads as zero.
    auto* block = static_cast<uint8_t*>(std::calloc(1, size_t(VARKEL_LL_HEADER_BYTES) + f.length));
    if (!block) {
        errno = ENOMEM;
        return -ENOMEM;
    }
    auto* r = reinterpret_cast<varkel_ioctl_ll_request*>(block);
    r->channel = ch->channel;
    r->type = f.type;
    r->ecc = f.ecc;
    r->mode = f.mode;
    r->threshold = f.threshold;
    // Undoes dax_nand_address: 0x0000000500001000 becomes offset 0x1000 in LEB 5.
    r->offset = uint32_t(f.address);
    r->leb = uint32_t(f.address >> 32);
    r->flags = f.flags;
    r->length = f.length;
    r->parameter = f.parameter;
    r->packet_size = f.packet_size;
    r->range = f.range;
    if (in && f.length) std::memcpy(block + VARKEL_LL_HEADER_BYTES, in, f.length);
    const int rc = dax_ioctl_request(handle_of(ch), VARKEL_IOCTL_LL_REQUEST, block);
    // Kept across the copies and the free, so the caller sees the errno that belongs to rc.
    const int saved = errno;
    // The answer starts with the failure mask, and the failure word follows directly. The two
    // early returns above never get here, so after them the channel record still holds the values
    // of an earlier request.
    std::memcpy(ch->failure_mask, block, sizeof ch->failure_mask);
    std::memcpy(&ch->failure_word, block + sizeof ch->failure_mask, sizeof ch->failure_word);
    // A failed request leaves the caller's buffer untouched. On success the full requested length
    // is copied, whatever byte count rc reports, so out must have room for f.length bytes.
    if (rc >= 0 && out && f.length) std::memcpy(out, block + VARKEL_LL_HEADER_BYTES, f.length);
    std::free(block);
    errno = saved;
    return rc;
}

// packet size x count, refused past 32 bits.
bool product(uint32_t a, uint32_t b, uint32_t* out)
{
    // Multiplied in 64 bits so that the overflow is visible: 0x10000 * 0x10000 is 0x100000000 and
    // is refused, with *out left unwritten.
    const uint64_t p = uint64_t(a) * b;
    if (p > UINT32_MAX) return false;
    *out = uint32_t(p);
    return true;
}

constexpr uint32_t TYPE_ERASE = 0, TYPE_APPEND = 1, TYPE_READ = 2, TYPE_BARRIER = 4, TYPE_PROGRAM = 6;
constexpr uint32_t ECC_PROGRAM = 2;

// Gives refusals made here the same form as a failed request, errno set and its negation returned,
// so callers need only one check.
int einval()
{
    errno = EINVAL;
    return -EINVAL;
}

// A page's place for the builders: the driver answers all ones for a page
// it does not have (past the LEB's last page), which is refused here rather
// than sent on as an offset or a length.
int page_place(const dax_channel_record* ch, uint16_t leb, uint16_t page, uint32_t* offset, uint32_t* bytes)
{
    varkel_ioctl_leb_address r;
    // Only negative results are errors; a positive byte count from the transport is folded into
    // the 0 returned at the end. On failure neither output is written.
    if (const int rc = address_info(ch, leb, page, &r); rc < 0) return rc;
    if (r.page_offset == UINT32_MAX || r.data_bytes == UINT32_MAX) return einval();
    *offset = r.page_offset;
    if (bytes) *bytes = r.data_bytes;
    return 0;
}

}  // namespace

int dax_leb_address_info(const dax_channel_record* ch, uint16_t leb, uint16_t page, uint32_t* page_offset,
                         uint32_t* length)
{
    varkel_ioctl_leb_address r;
    // Both outputs are written even when the request fails, so they may hold all ones; rc tells
    // whether they count.
    const int rc = address_info(ch, leb, page, &r);
    if (page_offset) *page_offset = r.page_offset;
    if (length) *length = r.data_bytes;
    return rc;
}

// Returns the page's data bytes and drops the request's result, so a failure shows only through
// the all-ones prefill, as UINT32_MAX.
uint32_t dax_leb_address_query(const dax_channel_record* ch, uint16_t leb, uint16_t page)
{
    varkel_ioctl_leb_address r;
    address_info(ch, leb, page, &r);
    return r.data_bytes;
}

uint32_t dax_leb_page_offset(const dax_channel_record* ch, uint16_t leb, uint16_t page)
{
    varkel_ioctl_leb_address r;
    address_info(ch, leb, page, &r);
    return r.page_offset;
}

int dax_address_pad(const dax_channel_record* ch, uint16_t leb, uint32_t offset, uint32_t substitute_pad)
{
    varkel_ioctl_nand_address r;
    // Any failure becomes -1; the precise error number remains in errno.
    if (pad_query(ch, leb, offset, substitute_pad, &r) < 0) return -1;
    return int(varkel_pad_location_of(r).pad);
}

int dax_address_pad_offset(const dax_channel_record* ch, uint16_t leb, uint32_t offset)
{
    varkel_ioctl_nand_address r;
    if (pad_query(ch, leb, offset, 0, &r) < 0) return -1;
    return int(varkel_pad_location_of(r).offset);
}

int dax_address_to_location(const dax_channel_record* ch, uint64_t address, uint64_t* location)
{
    varkel_ioctl_nand_address r{};
    r.flags = VARKEL_ADDR_FROM_NAND | VARKEL_ADDR_WANT_DATA;
    r.address = address;
    const int rc = dax_ioctl_request(handle_of(ch), VARKEL_IOCTL_CONVERT_ADDRESS, &r);
    // Copied whether or not the request succeeded; the record starts zeroed, so an unanswered
    // query gives location 0.
    if (location) std::memcpy(location, &r.data, sizeof *location);
    return rc;
}

int dax_leb_info_full(const dax_channel_record* ch, uint16_t leb, uint16_t* pages, uint32_t* data_bytes,
                      uint32_t* raw_bytes)
{
    varkel_ioctl_leb_info r{};
    r.leb = leb;
    // Unlike dax_leb_address_info, a failure leaves the outputs untouched, and success is plain 0
    // rather than a byte count.
    if (dax_ioctl_request(handle_of(ch), VARKEL_IOCTL_GET_LEB_INFO, &r) < 0) return -1;
    if (pages) *pages = r.pages;
    if (data_bytes) *data_bytes = r.data_bytes;
    if (raw_bytes) *raw_bytes = r.raw_bytes;
    return 0;
}

// The 64-bit result leaves room for -1 beside every possible 32-bit byte count.
int64_t dax_leb_data_bytes(const dax_channel_record* ch, uint16_t leb)
{
    uint32_t bytes = 0;
    if (dax_leb_info_full(ch, leb, nullptr, &bytes, nullptr) != 0) return -1;
    return bytes;
}

uint16_t dax_leb_info_query(const dax_channel_record* ch, uint16_t leb)
{
    uint16_t pages = 0;
    // 0xFFFF marks failure, because the unsigned page count has no negative value to spare.
    if (dax_leb_info_full(ch, leb, &pages, nullptr, nullptr) != 0) return 0xFFFF;
    return pages;
}

int dax_ll_read(dax_channel_record* ch, uint64_t address, uint32_t length, void* out)
{
    return ll_request(ch, {TYPE_READ, 3, 1, address, length, 0, VARKEL_LL_NO_THRESHOLD, 0, 0, 0}, nullptr, out);
}

int dax_ll_read_page(dax_channel_record* ch, uint16_t leb, uint16_t page, void* out, uint32_t out_size)
{
    uint32_t offset = 0, length = 0;
    if (const int rc = page_place(ch, leb, page, &offset, &length); rc < 0) return rc;
    // The caller's buffer bounds what the driver may report for the page.
    if (length > out_size) return einval();
    return ll_request(ch, {TYPE_READ, 3, 1, dax_nand_address(leb, offset), length, 0, VARKEL_LL_NO_THRESHOLD, 0, 0, 0},
                      nullptr, out);
}

int dax_ll_read_page_part(dax_channel_record* ch, uint16_t leb, uint16_t page, uint32_t offset, uint32_t length,
                          void* out)
{
    uint32_t start = 0;
    if (const int rc = page_place(ch, leb, page, &start, nullptr); rc < 0) return rc;
    // The sum must stay within the 32-bit offset: start 0xFFFFF000 plus 0x2000 would wrap to
    // 0x1000 and address another part of the LEB.
    if (offset > UINT32_MAX - start) return einval();
    return ll_request(
        ch, {TYPE_READ, 3, 1, dax_nand_address(leb, start + offset), length, 0, VARKEL_LL_NO_THRESHOLD, 0, 0, 0},
        nullptr, out);
}

int dax_ll_read_packets(dax_channel_record* ch, uint64_t address, uint32_t parameter, uint32_t packet_size,
                        uint32_t range, uint32_t count, void* out)
{
    uint32_t length = 0;
    if (!product(packet_size, count, &length)) return einval();
    return ll_request(ch, {TYPE_READ, 3, 2, address, length, 0, VARKEL_LL_NO_THRESHOLD, parameter, packet_size, range},
                      nullptr, out);
}

int dax_ll_read_range(dax_channel_record* ch, uint64_t address, uint32_t packet_size, uint32_t count, void* out)
{
    uint32_t length = 0;
    if (!product(packet_size, count, &length)) return einval();
    // Differs from the packet read in its mode, its zero threshold in place of
    // VARKEL_LL_NO_THRESHOLD, and its zero parameter and range.
    return ll_request(ch, {TYPE_READ, 3, 4, address, length, 0, 0, 0, packet_size, 0}, nullptr, out);
}

int dax_ll_read_default(dax_channel_record* ch, uint64_t address, uint32_t parameter, uint32_t length, void* out)
{
    // Same mode as dax_ll_read_packets but with packet size and range 0; the length comes straight
    // from the caller, so no product has to be checked.
    return ll_request(ch, {TYPE_READ, 3, 2, address, length, 0, VARKEL_LL_NO_THRESHOLD, parameter, 0, 0}, nullptr, out);
}

int dax_ll_write_page(dax_channel_record* ch, uint16_t leb, uint16_t page, const void* data, uint32_t length)
{
    uint32_t offset = 0;
    // Only the page's offset is taken from the driver. The length is the caller's, and data must
    // hold that many bytes.
    if (const int rc = page_place(ch, leb, page, &offset, nullptr); rc < 0) return rc;
    return ll_request(ch, {TYPE_PROGRAM, ECC_PROGRAM, 1, dax_nand_address(leb, offset), length, 0, 0, 0, 0, 0}, data,
                      nullptr);
}

int dax_ll_program_pages(dax_channel_record* ch, uint16_t leb, uint16_t page, uint32_t count)
{
    // With a count of 0 the loop would query nothing, and an empty request at offset 0 would go
    // out.
    if (count == 0 || uint32_t(page) + count - 1 > 0xFFFF) return einval();
    uint32_t first = 0, total = 0;
    // Every page's query must answer, and the sum must stay within 32 bits.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t offset = 0, bytes = 0;
        if (const int rc = page_place(ch, leb, uint16_t(page + i), &offset, &bytes); rc < 0) return rc;
        if (i == 0) first = offset;
        // Compared by subtraction before adding, since total + bytes could itself wrap.
        if (bytes > UINT32_MAX - total) return einval();
        total += bytes;
    }
    // Only the first page's offset is sent; the later pages contribute just their sizes to the
    // total. No data is passed, so the request carries total zero bytes.
    return ll_request(ch, {TYPE_PROGRAM, ECC_PROGRAM, 3, dax_nand_address(leb, first), total, 0, 0, 0, 0, 0}, nullptr,
                      nullptr);
}

int dax_ll_erase_leb(dax_channel_record* ch, uint16_t leb)
{
    // The LEB number alone selects the target: offset and length are 0, so the block is just the
    // header.
    return ll_request(ch, {TYPE_ERASE, 3, 5, dax_nand_address(leb, 0), 0, 0, 0, 0, 0, 0}, nullptr, nullptr);
}

int dax_ll_barrier(dax_channel_record* ch, uint32_t ecc)
{
    return ll_request(ch, {TYPE_BARRIER, ecc, 1, 0, 0, 0, 0, 0, 0, 0}, nullptr, nullptr);
}

int dax_ll_append(dax_channel_record* ch, uint32_t length, const void* data, uint32_t ecc)
{
    // Appends carry address 0, unlike page writes, so the caller names no LEB or page.
    return ll_request(ch, {TYPE_APPEND, ecc, 1, 0, length, 0, 0, 0, 0, 0}, data, nullptr);
}

int dax_ll_append_packets(dax_channel_record* ch, uint32_t parameter, uint32_t packet_size, uint32_t range,
                          uint32_t count, const void* data, uint32_t ecc)
{
    uint32_t length = 0;
    if (!product(packet_size, count, &length)) return einval();
    return ll_request(ch, {TYPE_APPEND, ecc, 2, 0, length, 0, 0, parameter, packet_size, range}, data, nullptr);
}

int dax_ll_append_default(dax_channel_record* ch, uint32_t parameter, uint32_t length, const void* data, uint32_t ecc)
{
    return ll_request(ch, {TYPE_APPEND, ecc, 2, 0, length, 0, 0, parameter, 0, 0}, data, nullptr);
}

int dax_channel_reset(const dax_channel_record* ch)
{
    // A local copy, because the transport uses one buffer for input and output and the channel
    // record is const here.
    uint32_t channel = ch->channel;
    return dax_ioctl_request(handle_of(ch), VARKEL_IOCTL_RESET_CHANNEL, &channel);
}

int dax_groom_leb(dax_os_handle handle, uint16_t leb)
{
    // Points at the by-value parameter, so anything the driver writes back is lost and the caller
    // gets only the result.
    return dax_ioctl_request(handle, VARKEL_IOCTL_GROOM_LEB, &leb);
}

int dax_groom_append_leb(dax_os_handle handle, uint16_t* leb)
{
    // The caller's variable is itself the request buffer: its value is sent and the driver's
    // answer overwrites it, so it should be set beforehand.
    return dax_ioctl_request(handle, VARKEL_IOCTL_GROOM_APPEND_LEB, leb);
}

int dax_get_append_leb(dax_os_handle handle, uint16_t* leb)
{
    return dax_ioctl_request(handle, VARKEL_IOCTL_GET_APPEND_LEB, leb);
}
