// Control-device request numbers and the records of the requests that the
// device-control entry serves itself. Shared by the driver, the library and the
// tools; byte-exact little-endian layouts, also built for 32-bit callers.
//
// A portable request number is laid out as
//   bits 31-30 direction (1 write: caller to driver, 2 read, 3 both)
//   bits 29-16 size of the request's fixed record in bytes (0..16383)
//   bits 15-8  type ('h' 0x68; 'w' 0x77 for the checker and PCI configuration)
//   bits  7-0  number within the type
// On the control device it travels inside a Windows control code: device type
// = type, function = 0x800 + number, method neither-buffered-nor-direct (3),
// access = the two direction bits. The driver rebuilds the number from the
// code and the caller's input length.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define VARKEL_IOC_NONE 0u
#define VARKEL_IOC_WRITE 1u
#define VARKEL_IOC_READ 2u

#define VARKEL_IOC_NRSHIFT 0
#define VARKEL_IOC_TYPESHIFT 8
#define VARKEL_IOC_SIZESHIFT 16
#define VARKEL_IOC_DIRSHIFT 30
#define VARKEL_IOC_SIZEMASK 0x3FFFu
#define VARKEL_IOC_SIZE_MAX 0x3FFFu

#define VARKEL_IOC(dir, type, nr, size)                                            \
    ((uint32_t)(((uint32_t)(dir) << VARKEL_IOC_DIRSHIFT) |                         \
                (((uint32_t)(size)&VARKEL_IOC_SIZEMASK) << VARKEL_IOC_SIZESHIFT) | \
                ((uint32_t)(type) << VARKEL_IOC_TYPESHIFT) | ((uint32_t)(nr) << VARKEL_IOC_NRSHIFT)))
#define VARKEL_IO(type, nr) VARKEL_IOC(VARKEL_IOC_NONE, type, nr, 0)
#define VARKEL_IOR(type, nr, size) VARKEL_IOC(VARKEL_IOC_READ, type, nr, size)
#define VARKEL_IOW(type, nr, size) VARKEL_IOC(VARKEL_IOC_WRITE, type, nr, size)
#define VARKEL_IOWR(type, nr, size) VARKEL_IOC(VARKEL_IOC_READ | VARKEL_IOC_WRITE, type, nr, size)

#define VARKEL_IOC_DIR(n) (((uint32_t)(n) >> VARKEL_IOC_DIRSHIFT) & 3u)
#define VARKEL_IOC_SIZE(n) (((uint32_t)(n) >> VARKEL_IOC_SIZESHIFT) & VARKEL_IOC_SIZEMASK)
#define VARKEL_IOC_TYPE(n) (((uint32_t)(n) >> VARKEL_IOC_TYPESHIFT) & 0xFFu)
#define VARKEL_IOC_NR(n) ((uint32_t)(n)&0xFFu)

#define VARKEL_IOCTL_TYPE 0x68u /* 'h': every control request */
#define VARKEL_IOCTL_TYPE_CHECKER 0x77u /* 'w': checker and PCI configuration */

/* Windows control-code fields. */
#define VARKEL_METHOD_NEITHER 3u
#define VARKEL_CTL_FUNCTION_BASE 0x800u

#define VARKEL_IOC_BOTH (VARKEL_IOC_READ | VARKEL_IOC_WRITE)

/* Every request of type 0x68, from the one catalogue (talvex/ioctl_catalogue.def). */
#define VARKEL_CATALOGUE_NUMBER(NAME, dir, nr, size, number, served, server, locked, minimal, dispatcher) \
    VARKEL_IOCTL_##NAME = VARKEL_IOC(VARKEL_IOC_##dir, VARKEL_IOCTL_TYPE, nr, size),
enum : uint32_t {
#define X VARKEL_CATALOGUE_NUMBER
#include "talvex/ioctl_catalogue.def"
#undef X
};
#undef VARKEL_CATALOGUE_NUMBER
/* The catalogue's number column is what its fields give. */
#define VARKEL_CATALOGUE_CHECK(NAME, dir, nr, size, number, served, server, locked, minimal, dispatcher) \
    static_assert(VARKEL_IOCTL_##NAME == (number), "VARKEL_IOCTL_" #NAME);
#define X VARKEL_CATALOGUE_CHECK
#include "talvex/ioctl_catalogue.def"
#undef X
#undef VARKEL_CATALOGUE_CHECK

/* Interface version of the control protocol. */
#define VARKEL_IOCTL_API_MAJOR 61u
#define VARKEL_IOCTL_API_MINOR 3u

/* Type 0x77: the boot-time checker and PCI configuration space. */
#define VARKEL_IOCTL_CHECKER_MESSAGE VARKEL_IOWR(VARKEL_IOCTL_TYPE_CHECKER, 0x02, 256) /* 0xC1007702 */
#define VARKEL_IOCTL_READ_PCI_CONFIG VARKEL_IOWR(VARKEL_IOCTL_TYPE_CHECKER, 0xFB, 40) /* 0xC02877FB */
#define VARKEL_IOCTL_WRITE_PCI_CONFIG VARKEL_IOWR(VARKEL_IOCTL_TYPE_CHECKER, 0xFC, 40) /* 0xC02877FC */
#define VARKEL_IOCTL_CHECKER_RANGE VARKEL_IOWR(VARKEL_IOCTL_TYPE_CHECKER, 0xFD, 24) /* 0xC01877FD */
#define VARKEL_IOCTL_CHECKER_BITMAP VARKEL_IOWR(VARKEL_IOCTL_TYPE_CHECKER, 0xFE, 8) /* 0xC00877FE */

/* Raw Windows control codes, matched on the code itself (no portable number). */
#define VARKEL_IOCTL_CHECKER_BLOCK_IO 0xC0687701u
#define VARKEL_IOCTL_GET_CACHE_INTERFACE 0x00772583u

/* Calls of the caching client's call entry (record passed by address). */
#define VARKEL_CACHE_CALL_GET_VERSION VARKEL_IOW(VARKEL_IOCTL_TYPE, 0x50, 16) /* 0x40106850 */
#define VARKEL_CACHE_CALL_REGISTER VARKEL_IOW(VARKEL_IOCTL_TYPE, 0x51, 296) /* 0x41286851 */
#define VARKEL_CACHE_CALL_RESET VARKEL_IOW(VARKEL_IOCTL_TYPE, 0x52, 8) /* 0x40086852 */
#define VARKEL_CACHE_CLIENT_VERSION 10u

#define VARKEL_CHECKER_MESSAGE_TEXT 248u
#define VARKEL_CHECKER_BLOCK_IO_SIZE 104u

/* Windows control code that carries a portable number. */
static inline uint32_t varkel_ioctl_ctl_code(uint32_t nr)
{
    return (VARKEL_IOC_TYPE(nr) << 16) | (VARKEL_IOC_DIR(nr) << 14) |
           ((VARKEL_CTL_FUNCTION_BASE + VARKEL_IOC_NR(nr)) << 2) | VARKEL_METHOD_NEITHER;
}

/* The driver's rebuild of the portable number from a control code and the
   caller's input length, exactly as the device-control entry computes it. */
static inline uint32_t varkel_ioctl_rebuild(uint32_t code, uint32_t in_len)
{
    return (uint32_t)(((code & 0xFFFFC000u) | in_len) << 16) |
           (uint32_t)(((code >> 2) & 0xFFFu) - VARKEL_CTL_FUNCTION_BASE) | ((code >> 8) & 0x00FFFF00u);
}

/* Whether a control code and input length carry a portable number at all: the
   function must be 0x800 + an 8-bit number and the length must fit the 14-bit
   size field. Anything else would spill into the neighbouring fields of the
   rebuilt number and could alias an unrelated request. */
static inline int varkel_ioctl_code_is_portable(uint32_t code, uint32_t in_len)
{
    uint32_t function = (code >> 2) & 0xFFFu;
    return in_len <= VARKEL_IOC_SIZE_MAX && function >= VARKEL_CTL_FUNCTION_BASE &&
           function < VARKEL_CTL_FUNCTION_BASE + 0x100u && (code & 3u) == VARKEL_METHOD_NEITHER;
}

#ifdef __cplusplus
#define VARKEL_RECORD_CHECK(type, size) static_assert(sizeof(type) == (size), #type " size")
#define VARKEL_FIELD_CHECK(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)
#else
#define VARKEL_RECORD_CHECK(type, size) _Static_assert(sizeof(type) == (size), #type " size")
#define VARKEL_FIELD_CHECK(type, field, off) _Static_assert(offsetof(type, field) == (off), #type "." #field)
#endif

/* VARKEL_IOCTL_CHECKER_MESSAGE */
typedef struct varkel_ioctl_checker_message {
    uint32_t kind; /* 1 warning, 2 error, other information */
    uint32_t unused;
    char message[VARKEL_CHECKER_MESSAGE_TEXT]; /* NUL-terminated */
} varkel_ioctl_checker_message;
VARKEL_RECORD_CHECK(varkel_ioctl_checker_message, 256);
VARKEL_FIELD_CHECK(varkel_ioctl_checker_message, message, 8);

/* VARKEL_IOCTL_READ_PCI_CONFIG / VARKEL_IOCTL_WRITE_PCI_CONFIG */
typedef struct varkel_ioctl_pci_config {
    uint32_t domain; /* must be 0 */
    uint32_t bus;
    uint32_t device;
    uint32_t function;
    uint32_t offset; /* 0..255 */
    uint32_t width; /* 0 byte, 1 word (even offset), 2 double word (offset multiple of 4) */
    uint32_t valid; /* must be 1 */
    uint32_t unused0;
    uint32_t value;
    uint32_t unused1;
} varkel_ioctl_pci_config;
VARKEL_RECORD_CHECK(varkel_ioctl_pci_config, 40);
VARKEL_FIELD_CHECK(varkel_ioctl_pci_config, offset, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_pci_config, valid, 24);
VARKEL_FIELD_CHECK(varkel_ioctl_pci_config, value, 32);

/* VARKEL_IOCTL_CHECKER_RANGE */
typedef struct varkel_ioctl_checker_range {
    uint64_t start_unit;
    uint32_t unit_count;
    uint32_t unit_size; /* disk sectors: 1, 2, 4, ..., 128 */
    uint64_t offset; /* disk sectors */
} varkel_ioctl_checker_range;
VARKEL_RECORD_CHECK(varkel_ioctl_checker_range, 24);
VARKEL_FIELD_CHECK(varkel_ioctl_checker_range, unit_size, 12);
VARKEL_FIELD_CHECK(varkel_ioctl_checker_range, offset, 16);

/* VARKEL_IOCTL_CHECKER_BITMAP: this header, then (bit_count + 63) / 64 u64 words. */
typedef struct varkel_ioctl_checker_bitmap {
    uint32_t bit_count;
    uint32_t parallel; /* trims to run at once */
} varkel_ioctl_checker_bitmap;
VARKEL_RECORD_CHECK(varkel_ioctl_checker_bitmap, 8);

/* VARKEL_IOCTL_CHECKER_BLOCK_IO input (bytes 12..103 are not read). */
typedef struct varkel_ioctl_checker_block_io {
    uint64_t start_sector;
    uint32_t sector_count;
    uint8_t unused[92];
} varkel_ioctl_checker_block_io;
VARKEL_RECORD_CHECK(varkel_ioctl_checker_block_io, VARKEL_CHECKER_BLOCK_IO_SIZE);
VARKEL_FIELD_CHECK(varkel_ioctl_checker_block_io, sector_count, 8);

/* VARKEL_IOCTL_GET_CACHE_INTERFACE output. */
typedef struct varkel_cache_interface {
    uint64_t block_device;
    uint64_t disk_device;
    uint64_t call_entry;
} varkel_cache_interface;
VARKEL_RECORD_CHECK(varkel_cache_interface, 24);

/* VARKEL_CACHE_CALL_GET_VERSION record. */
typedef struct varkel_cache_call_version {
    uint32_t version;
    uint32_t unused;
    uint64_t reserved;
} varkel_cache_call_version;
VARKEL_RECORD_CHECK(varkel_cache_call_version, 16);
VARKEL_FIELD_CHECK(varkel_cache_call_version, reserved, 8);
