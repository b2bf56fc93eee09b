/* The management library's interface for C and C++ callers: opaque handles
 * over the cards of the machine and their typed attributes. Every function
 * is listed in dax_exports.def (beside this header), one row each.
 *
 * A process calls dax_init once before its other calls and dax_fini once
 * after them. Both may be called more than once and from several threads:
 * each dax_init, whatever it returned, is balanced by one dax_fini, and the
 * library stops at the last (a dax_fini too many does nothing). Handles
 * belong to the caller from the create or iterate call that made them until
 * dax_destroy.
 *
 * The error record. Every function that takes a dax_error_record* accepts
 * null; it is the last argument. Getters, setters and the create, copy and
 * iterate functions clear it first and leave the result code and its message
 * in it. A has-function writes it only when it answers no.
 *
 * Results by shape:
 *   getter        dax_<attribute>(handle, err): the value; on failure 0, 0.0
 *                 or "" (never null) with the code in the record. A 0 with
 *                 code 0 means that the card holds no value for it: ask the
 *                 has-function. Texts point into the handle's cache; they are
 *                 not freed by the caller and stay valid while the handle lives.
 *   has-function  dax_has_<attribute>(handle, err): 1 when a value is there.
 *   setter        dax_set_<attribute>(handle, value, err): 0 or the code.
 *   create, copy  0 and the new handle in *out, or the code (*out untouched
 *                 or null).
 *   iterate       1 and the next handle in *cursor; 0 and null at the end.
 *                 A non-zero free_previous destroys the handle that was there.
 *   compare       -1, 0 or 1 by the kinds' keys (serial number, persistent id).
 * Codes: 1 a null handle or one of another class, 6 out of memory, 17 the
 * attribute is not available, 20 the handle's kind does not carry it; the
 * card's own failures (2 device not found, 3 permission denied, ...) pass
 * through.
 *
 * Restricted rows (marked "restricted" in dax_exports.def). Their per-kind
 * accessors answer 17 "<name> is not available." unless dax_init was given
 * the access code or the library switched the handle's extended access on;
 * the shared families' accessors serve their restricted rows to every
 * caller. This is not access control: the values are hidden from casual
 * callers, not protected. What guards a card is the permission of its control
 * device: a process that cannot open the device reads nothing at all.
 */
#ifndef DAX_H
#define DAX_H

#include <stdint.h>

#if defined(__GNUC__)
#define DAX_API __attribute__((visibility("default")))
#else
#define DAX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DAX_ERROR_RECORD_DEFINED
#define DAX_ERROR_RECORD_DEFINED
typedef uint64_t dax_error_code;
/* 1,032 bytes, the same in 32- and 64-bit callers. */
typedef struct dax_error_record {
    uint64_t code;
    char message[1024];
} dax_error_record;
#endif
typedef const char* (*dax_error_message_fn)(dax_error_code code);

/* Any handle the library made. */
typedef struct dax_handle dax_handle;
typedef int64_t dax_timestamp;

/* The persistent store, UUIDs and memory modules (functions named vkl_ and
 * *_nodlet_handle). A UUID is 16 bytes, its text 37 (36 lower-case
 * characters and the zero). A memory-module record names one card's control
 * device: version 6, identification 1 and the device number (the N of kcdN)
 * for a record made by the caller; vkl_enumerate_nodlets makes them. These
 * functions answer the store's own result numbers (0 success, 1 no device,
 * 7 driver not loaded, 8 bad argument, 19 no such entry, ...), not codes. */
#ifndef VKL_NODLET_RECORD_DEFINED
#define VKL_NODLET_RECORD_DEFINED
/* 80 bytes, the same in 32- and 64-bit callers: pointers travel in 64-bit words. */
typedef struct vkl_nodlet_record {
    uint32_t version; /* 0: 1 to 2047 */
    uint32_t identification; /* 4: 0 by path, 1 by number; open count of versions 1 and 2 */
    uint32_t device_number; /* 8 */
    uint32_t unused12; /* 12 */
    uint64_t path; /* 16: const char* (by-path records) */
    uint64_t device; /* 24: the open device, while open */
    uint64_t open_count; /* 32: versions 3 and later */
    uint8_t unused40[16]; /* 40 */
    uint64_t second_handle; /* 56: never set here; refused by the store */
    uint8_t unused64[16]; /* 64 */
} vkl_nodlet_record;
/* The parameters of vkl_pstore_format (16 bytes). */
typedef struct vkl_pstore_format_params {
    uint32_t version; /* 1 to 2047 */
    uint8_t flag;
    uint8_t unused5[3];
    uint32_t copy_bytes;
    uint32_t word12;
} vkl_pstore_format_params;
/* One key, as vkl_pstore_first_key and vkl_pstore_next_key hand it out (16 bytes). */
typedef struct vkl_pstore_key_answer {
    uint32_t version; /* 6 */
    uint16_t client;
    uint16_t part1;
    uint16_t part3;
    uint16_t unused;
    uint32_t value_size;
} vkl_pstore_key_answer;
/* A key walk, freed by vkl_pstore_first_next_key_free_iterator. */
typedef struct vkl_pstore_iterator vkl_pstore_iterator;
#endif

/* The value types of the attributes. */
typedef uint8_t dax_type_U8;
typedef uint16_t dax_type_U16;
typedef uint32_t dax_type_U32;
typedef uint64_t dax_type_U64;
typedef float dax_type_FLOAT;
typedef const char* dax_type_STRING;
typedef dax_timestamp dax_type_TIMESTAMP;

#define DAX_FUNCTION(result, name, parameters) DAX_API result name parameters;
#define DAX_GETTER(kind, prefix, attribute, id, type, restricted)                               \
    DAX_API dax_type_##type dax_##prefix##attribute(dax_handle* handle, dax_error_record* err); \
    DAX_API uint8_t dax_##prefix##has_##attribute(dax_handle* handle, dax_error_record* err);
#define DAX_SETTER(kind, prefix, attribute, id, type, restricted)                                   \
    DAX_API dax_error_code dax_##prefix##set_##attribute(dax_handle* handle, dax_type_##type value, \
                                                         dax_error_record* err);
#define DAX_SHARED(family, attribute, id, type, restricted)                             \
    DAX_API dax_type_##type dax_##attribute(dax_handle* handle, dax_error_record* err); \
    DAX_API uint8_t dax_has_##attribute(dax_handle* handle, dax_error_record* err);
#include "dax_exports.def"

#ifdef __cplusplus
}
#endif

#endif /* DAX_H */
