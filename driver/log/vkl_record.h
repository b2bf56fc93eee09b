// Field-list codec shared by the log's on-flash records.
//
// Every on-flash record of the log is described twice: as a C++ struct whose
// layout equals the little-endian flash layout on a little-endian host
// (offsets are checked at compile time), and as a list of its fields. The
// list drives the normaliser: a copy field by field into a zeroed record, so
// that any byte the list does not name (reserved space) reads as zero, and
// each field is converted from flash byte order on the way. The same list
// drives the encoder (host to flash order). Source and destination may be the
// same buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// Records read in place are read with these: le::get16 ... le::put64.
#include "talvex/le_bytes.h"

struct vkl_field {
    uint16_t offset;  // byte offset in the record
    uint8_t width;  // 1, 2, 4 or 8 bytes per element
    uint16_t count;  // elements (arrays of one width)
};

template <typename M>
struct vkl_field_shape {
    static constexpr uint8_t width = sizeof(M);
    static constexpr uint16_t count = 1;
};
template <typename E, std::size_t N>
struct vkl_field_shape<E[N]> {
    static constexpr uint8_t width = sizeof(E);
    static constexpr uint16_t count = N;
};

// One row of a field list: member `m` of record type `T`.
#define VKL_FIELD(T, m)                                                                      \
    vkl_field                                                                                \
    {                                                                                        \
        static_cast<uint16_t>(offsetof(T, m)),                                               \
            vkl_field_shape<std::remove_reference_t<decltype(std::declval<T&>().m)>>::width, \
            vkl_field_shape<std::remove_reference_t<decltype(std::declval<T&>().m)>>::count  \
    }

// Largest record the generic codec handles in one piece (the opener's
// 200-byte header, the closing index's 280-byte head).
constexpr std::size_t VKL_RECORD_MAX_FIXED = 512;

// Copies the listed fields of `src` (flash byte order) into `dst`, zeroing
// every other byte of the `size`-byte record. dst may equal src.
void vkl_record_normalise(void* dst, const void* src, std::size_t size, const vkl_field* fields, std::size_t nfields);

// The reverse: writes the listed fields of the host record `src` into `dst`
// in flash byte order, zeroing every other byte. dst may equal src.
void vkl_record_encode(void* dst, const void* src, std::size_t size, const vkl_field* fields, std::size_t nfields);
