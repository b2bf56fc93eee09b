// Result codes, message ranges and the error record.
#include "lib/core/dax_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Texts are stored by position and dax_error_message reads them by code, so the .def must list its
// codes in ascending order from 0 with no gap.
constexpr const char* kFixedText[] = {
#define X(code, name, text) text,
#include "lib/core/dax_error_codes.def"
#undef X
};
static_assert(sizeof kFixedText / sizeof kFixedText[0] == DAX_ERROR_FIXED_LAST + 1, "codes 0 to 100");
// A second pass over the same .def checks at build time that each name equals its code and has a
// text.
#define X(code, name, text) static_assert(name == code && kFixedText[code] != nullptr, #name);
#include "lib/core/dax_error_codes.def"
#undef X

constexpr const char* kUnrecognized = "Unrecognized internal error.";

// A base of 0 marks a free slot. A range has no upper end of its own: it reaches up to the next
// larger registered base.
struct Range {
    dax_error_code base;
    dax_error_message_fn callback;
};
// Process-wide, filled from slot 0 upward, never emptied; no lock (the
// library's start and its callers' first use serialise registration).
Range g_ranges[DAX_ERROR_RANGE_SLOTS];

void store_message(dax_error_record* record, const char* text)
{
    std::snprintf(record->message, sizeof record->message, "%s", text ? text : "");
}

void erase_all(std::string& s, const char* what)
{
    // Each pass searches from the start again and removes one match, so the text shrinks until
    // none is left.
    const size_t n = std::strlen(what);
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, n);
}

// Returns the code even without a record, so callers can return the call directly. An argument
// must not point into record->message, which vsnprintf overwrites while it still reads its
// arguments.
dax_error_code vformat(dax_error_code code, dax_error_record* record, va_list ap)
{
    if (!record) return code;
    record->code = code;
    // The fixed and registered texts are the format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(record->message, sizeof record->message, dax_error_message(code), ap);
#pragma GCC diagnostic pop
    return code;
}

}  // namespace

const char* dax_error_message(dax_error_code code)
{
    if (code <= DAX_ERROR_FIXED_LAST) return kFixedText[code];
    const Range* best = nullptr;
    for (const Range& r : g_ranges) {
        // Slots fill from the front, so the first free one ends the search.
        if (r.base == 0) break;
        // The largest base not above the code wins, whatever the order of registration: with bases
        // 200 and 300, code 250 goes to 200 and code 350 to 300, while 150 finds none.
        if (r.base <= code && (!best || r.base > best->base)) best = &r;
    }
    if (!best) return kUnrecognized;
    // The callback gets the whole code, not its offset from the base.
    const char* text = best->callback(code);
    return text ? text : kUnrecognized;
}

dax_error_code dax_set_error(dax_error_code code, dax_error_record* record)
{
    if (!record) return code;
    // No arguments are at hand here, so string placeholders are cut out along with the space
    // before them: "Cannot open '%s'" becomes "Cannot open".
    std::string text = dax_error_message(code);
    erase_all(text, " '%s'");
    erase_all(text, " %s");
    record->code = code;
    store_message(record, text.c_str());
    return code;
}

// The arguments must match, in number and type, the placeholders in the text of this code.
dax_error_code dax_set_errorf(dax_error_code code, dax_error_record* record, ...)
{
    va_list ap;
    va_start(ap, record);
    vformat(code, record, ap);
    va_end(ap);
    return code;
}

dax_error_code dax_set_errorf_internal(dax_error_code code, dax_error_record* record, ...)
{
    // A variadic function cannot hand its arguments on to another one, so the va_list steps of
    // dax_set_errorf are repeated around vformat.
    va_list ap;
    va_start(ap, record);
    vformat(code, record, ap);
    va_end(ap);
    return code;
}

dax_error_code dax_copy_error(dax_error_record* destination, const dax_error_record* source)
{
    // Without a destination the source's code still comes back; without a source the destination
    // stays untouched.
    if (!destination) return source ? source->code : 0;
    if (!source) return 0;
    destination->code = source->code;
    std::memcpy(destination->message, source->message, sizeof destination->message);
    destination->message[sizeof destination->message - 1] = '\0';
    return destination->code;
}

int dax_register_error_messages(dax_error_code base, dax_error_message_fn callback)
{
    // A range without a callback could only crash its first look-up: refused
    // as a full table is, changing nothing.
    if (callback == nullptr) return DAX_ERROR_RANGE_SLOTS;
    for (int i = 0; i < static_cast<int>(DAX_ERROR_RANGE_SLOTS); ++i) {
        // Registering a base again replaces its callback in the same slot.
        if (g_ranges[i].base == 0 || g_ranges[i].base == base) {
            g_ranges[i] = {base, callback};
            return i;
        }
    }
    return DAX_ERROR_RANGE_SLOTS;
}

int dax_register_error_messages_internal(dax_error_code base, dax_error_message_fn callback)
{
    return dax_register_error_messages(base, callback);
}

dax_error_code dax_errno_to_error(int error_number, dax_error_record* record)
{
    // Widened before negation, because the smallest int has no positive counterpart in 32 bits.
    // Thus -19 and 19 both give DAX_ERR_DEVICE_NOT_FOUND.
    const int64_t e = error_number < 0 ? -static_cast<int64_t>(error_number) : error_number;
    dax_error_code code;
    switch (e) {
    case 0: return 0;
    case 1: code = DAX_ERR_NOT_SUPPORTED_ON_DEVICE; break;
    case 2:
    case 6:
    case 19: code = DAX_ERR_DEVICE_NOT_FOUND; break;
    case 4: code = DAX_ERR_CANCELED; break;
    case 5: code = DAX_ERR_IO; break;
    case 12: code = DAX_ERR_OUT_OF_MEMORY; break;
    case 13: code = DAX_ERR_PERMISSION_DENIED; break;
    case 16: code = DAX_ERR_DEVICE_BUSY; break;
    case 22: code = DAX_ERR_INVALID_INPUT; break;
    default: code = DAX_ERR_INTERNAL_FAILURE; break;
    }
    return dax_set_error(code, record);
}
