// The library's result codes and the caller-owned error record: the fixed
// codes 0 to 100 with their texts (one table, dax_error_codes.def), the
// registry of further message ranges, the routines that fill a record, the
// translation of driver error numbers, and the boundary where exceptions
// raised inside the library become codes.
#pragma once
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <typeinfo>

typedef uint64_t dax_error_code;

enum : dax_error_code {
#define X(code, name, text) name = code,
#include "lib/core/dax_error_codes.def"
#undef X
};

enum : uint32_t {
    DAX_ERROR_MESSAGE_LEN = 1024,
    DAX_ERROR_RANGE_SLOTS = 20,
    DAX_ERROR_FIXED_LAST = 100,
};

// The exported header (lib/api/dax.h) declares the same record for C callers.
#ifndef DAX_ERROR_RECORD_DEFINED
#define DAX_ERROR_RECORD_DEFINED
struct dax_error_record {
    uint64_t code;
    char message[DAX_ERROR_MESSAGE_LEN];
};
#endif
static_assert(sizeof(dax_error_record) == 1032);

typedef const char* (*dax_error_message_fn)(dax_error_code code);

// Exported by the shared library (its other symbols are hidden).
extern "C" {
__attribute__((visibility("default"))) dax_error_code dax_set_error(dax_error_code code, dax_error_record* record);
__attribute__((visibility("default"))) dax_error_code dax_set_errorf(dax_error_code code, dax_error_record* record,
                                                                     ...);
__attribute__((visibility("default"))) int dax_register_error_messages(dax_error_code base,
                                                                       dax_error_message_fn callback);
}

// The text of a code (never null).
const char* dax_error_message(dax_error_code code);
dax_error_code dax_set_errorf_internal(dax_error_code code, dax_error_record* record, ...);
int dax_register_error_messages_internal(dax_error_code base, dax_error_message_fn callback);
dax_error_code dax_copy_error(dax_error_record* destination, const dax_error_record* source);
// A driver error number (either sign) as a code, stored in the record (errno 0
// leaves the record untouched).
dax_error_code dax_errno_to_error(int error_number, dax_error_record* record);

// The exported boundary: runs `body` (which returns a code) and turns what it
// throws into a code in the record: allocation failure 6, a failed cast 1, a
// run-time error 11 with its text, anything else 11.
template <class Body>
dax_error_code dax_error_boundary(dax_error_record* record, Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, record);
    } catch (const std::bad_cast&) {
        return dax_set_error(DAX_ERR_INVALID_HANDLE, record);
    } catch (const std::runtime_error& e) {
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, record, e.what());
    } catch (...) {
        return dax_set_error(DAX_ERR_INTERNAL_FAILURE, record);
    }
}
