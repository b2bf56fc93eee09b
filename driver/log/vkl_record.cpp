/*
 * Converts a record between flash and host byte order by walking a list of its fields. Each
 * element is loaded at its width in one order, carried as a uint64_t and stored in the other, so
 * one loop serves both directions and differs just in the load and store it picks.
 */
#include "driver/log/vkl_record.h"

#include <cstring>

namespace {

uint64_t load_le(const uint8_t* p, unsigned width)
{
    // A width other than 1, 2 or 4 is taken as 8 bytes, so a list entry with width 3 would touch
    // 8.
    switch (width) {
    case 1: return *p;
    case 2: return le::get16(p);
    case 4: return le::get32(p);
    default: return le::get64(p);
    }
}

void store_le(uint8_t* p, unsigned width, uint64_t v)
{
    switch (width) {
    case 1: *p = static_cast<uint8_t>(v); break;
    case 2: le::put16(p, static_cast<uint16_t>(v)); break;
    case 4: le::put32(p, static_cast<uint32_t>(v)); break;
    default: le::put64(p, v); break;
    }
}

uint64_t load_host(const uint8_t* p, unsigned width)
{
    switch (width) {
    case 1: return *p;
    case 2: {
        uint16_t v;
        // Copied with memcpy because p need not be aligned for the type.
        std::memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    default: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    }
}

void store_host(uint8_t* p, unsigned width, uint64_t v)
{
    switch (width) {
    case 1: *p = static_cast<uint8_t>(v); break;
    case 2: {
        uint16_t x = static_cast<uint16_t>(v);
        std::memcpy(p, &x, 2);
        break;
    }
    case 4: {
        uint32_t x = static_cast<uint32_t>(v);
        std::memcpy(p, &x, 4);
        break;
    }
    default: std::memcpy(p, &v, 8); break;
    }
}

// The copy runs through a zeroed scratch record so that source and
// destination may be one buffer.
void copy_fields(void* dst, const void* src, std::size_t size, const vkl_field* fields, std::size_t nfields,
                 bool to_host)
{
    uint8_t tmp[VKL_RECORD_MAX_FIXED];
    // A longer record is cut to 512 bytes, and dst past that point is left as it was.
    if (size > sizeof tmp) size = sizeof tmp;
    std::memset(tmp, 0, size);
    const auto* s = static_cast<const uint8_t*>(src);
    for (std::size_t i = 0; i < nfields; i++) {
        const vkl_field& f = fields[i];
        for (unsigned k = 0; k < f.count; k++) {
            // Element 3 of a field at offset 28 with width 4 lies at 28 + 3 * 4 = 40.
            std::size_t at = f.offset + static_cast<std::size_t>(k) * f.width;
            // An element that would cross the end ends its field; the fields after it are still
            // copied.
            if (at + f.width > size) break;
            if (to_host)
                store_host(tmp + at, f.width, load_le(s + at, f.width));
            else
                store_le(tmp + at, f.width, load_host(s + at, f.width));
        }
    }
    std::memcpy(dst, tmp, size);
}

}  // namespace

void vkl_record_normalise(void* dst, const void* src, std::size_t size, const vkl_field* fields, std::size_t nfields)
{
    copy_fields(dst, src, size, fields, nfields, true);
}

void vkl_record_encode(void* dst, const void* src, std::size_t size, const vkl_field* fields, std::size_t nfields)
{
    copy_fields(dst, src, size, fields, nfields, false);
}
