// The field tables with their readers, the words of the enumerations and bit
// sets, the text rules, and the collection of one object's fields.
#include "tools/status/status.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

namespace status {

namespace {

// Takes the array by reference so that N is deduced and the count cannot drift from the words.
// Only the pointer is stored, so the array must outlive the table; the arrays below have static
// storage. The bit half stays null with a count of 0.
template <size_t N>
constexpr word_table words_of(const char* const (&w)[N])
{
    return {w, N, nullptr, 0};
}
// The same for a bit set: here the word half stays empty, so a table made this way belongs to a B
// row and not to an E row.
template <size_t N>
constexpr word_table bits_of(const bit_text (&b)[N])
{
    return {nullptr, 0, b, N};
}

// The position in the array is the value the library returns, so words may be appended but not
// reordered or removed. Value 1 prints "Dual Adapter"; the sixteen words cover 0 to 15, and 16
// would print as "16".
const char* const board_kind_words[] = {"Single Adapter",
                                        "Dual Adapter",
                                        "Kestrin Adapter",
                                        "Brannoc Base Adapter",
                                        "Brannoc Mezz Adapter",
                                        "Nodlet",
                                        "Ulvane",
                                        "Fendrix",
                                        "Tormel Mezz",
                                        "Controller",
                                        "Tormel Skarrow 3 Adapter",
                                        "2.5 inch Fused",
                                        "NAND Module",
                                        "Dual Controller Adapter",
                                        "Single Controller Adapter",
                                        "Zavrin Mezz"};
const char* const oem_words[] = {"Varkel", "Tormel",   "Quennar", "Falbrin", "Gorvath",
                                 "Pyrrel", "Wendrock", "Lomark",  "Zavrin"};
const char* const power_requirement_words[] = {"None", "Optional", "Required"};
const char* const bandwidth_compatibility_words[] = {"Incompatible", "Suboptimal", "Optimal"};
// These are texts for the indices 0, 1 and 2, not numbers to compute with: value 2 prints "8.0",
// while value 3 has no word and prints "3".
const char* const link_speed_words[] = {"2.5", "5.0", "8.0"};
const char* const holdup_type_words[] = {"None", "Self", "External"};
const char* const eb_index_type_words[] = {"None", "Full", "Brief"};
const char* const release_status_words[] = {"Public", "Internal"};
// Value 5 prints "Minimal Mode". The explanation for that state comes from a different field type,
// the bit set minimal_mode_reason_bits below.
const char* const tvx_state_words[] = {"Detached", "Attaching",    "Attached", "Detaching",
                                       "Busy",     "Minimal Mode", "Failed",   "Shutdown"};
const char* const reserve_status_words[] = {"Healthy", "WARNING: Nearing reserve space wear-out",
                                            "Reserve space depleted"};
const char* const thermal_throttle_reason_words[] = {"None", "FPGA Junction", "NAND Temperature"};
const char* const governor_level_words[] = {"Inactive", "Active"};
const char* const write_throttling_state_words[] = {"None", "REDUCED WRITE MODE. PERFORMANCE SEVERELY DEGRADED.",
                                                    "READ-ONLY MODE. ALL WRITES WILL FAIL!"};
// The last element is one sentence split over two literals that the language joins; a comma
// between them would create an eleventh word and shift the meaning of value 10.
const char* const write_throttling_reason_words[] = {
    "No reason given.",
    "Write throttling set by user.",
    "Out of index space.",
    "Out of available memory.",
    "NAND chip hardware failure experienced.",
    "Close to wearout. Formatting to a smaller size will free up reserve.",
    "No auxiliary power cable is connected.",
    "Internal failure.",
    "Talvex exceeds the PCIe power specification",
    ("Groomer could not free enough blocks to continue. Review the errors in the driver logs and correct this prior to "
     "rebooting.")};
const char* const vsu_state_words[] = {"Offline", "Online"};
const char* const vsu_type_words[] = {"block device", "cache device"};

// The order of the rows is the order of the printed texts, and format_value joins those whose bit
// is set with " | ". A value of 0xc0 gives the VCCint sentence, the separator, then the VCCaux
// sentence. The wording of this table and the next two repeats the paragraphs of
// err_warn_printer.h without their line wrapping, so the two files have to be changed together.
const bit_text current_errors_bits[] = {
    {0x1,
     "The Talvex has encountered an internal error and has been temporarily disabled.  All reads and writes will "
     "fail."},
    {0x2, "The bandwidth of the PCI slot is incompatible with the Talvex."},
    {0x4, "The Talvex has reduced its write performance."},
    {0x8, "The Talvex is not allowing write operations."},
    {0x10, "The temperature of this device is at a critical threshold. All reads and writes will fail."},
    {0x20, "The temperature of this device has surpassed a critical threshold. All reads and writes will fail."},
    {0x40, "VCCint voltage is out of range. All reads and writes will fail."},
    {0x80, "VCCaux voltage is out of range. All reads and writes will fail."},
    {0x100, "The Talvex has exhausted its stellow protection. Promptly replace the device after backing up its data."},
    {0x200, "PCIe non-correctable errors encountered."},
};
const bit_text current_info_bits[] = {
    {0x1,
     "Power write governing activated, performance may be limited. If this condition persists, switch to a higher "
     "powered PCIe slot or attach external power cable."},
    {0x2, "Unactivated firmware available - reboot required to activate."},
};
const bit_text current_warnings_bits[] = {
    {0x1, "The temperature of this device is approaching a critical threshold."},
    {0x2,
     "The Talvex is close to wearing out - reduced-write mode is triggered when reserve is depleted. Formatting to "
     "a smaller size will free up reserve."},
    {0x4, "The bandwidth of the PCI slot is not optimal for the Talvex."},
    {0x8, "PCIe correctable errors were encountered."},
    {0x10,
     "Power loss protection has been disabled on this device, introducing the risk of data corruption in the event "
     "of a power failure."},
    {0x20,
     "Power write governing activated, performance may be limited. If this condition persists, switch to a higher "
     "powered PCIe slot or attach external power cable."},
    {0x40,
     "Thermal write governing activated, performance may be limited. If this condition persists, increase air "
     "flow, lower room temperature or reduce write load."},
    {0x80,
     "Write lifespan governing activated, performance may be limited. If this condition persists, reduce write "
     "load or consider an Talvex product with a higher write volume rating."},
    {0x100, "The Talvex is currently running in a minimal state."},
    {0x200, "Over PCIe power budget alarm triggered."},
    {0x400, "The Talvex is missing a LEB map."},
    {0x800, "A media upgrade is in progress.  The Talvex will not be usable until it is low-level formatted."},
    {0x1000,
     "The Talvex reserve is depleted - reduced-write or read-only mode will be triggered when device is "
     "attached. Formatting to a smaller size will free up reserve."},
};
// Several reasons can hold at once: 0x202 prints "Device requires supplemental power | Device is
// missing midprom data".
const bit_text minimal_mode_reason_bits[] = {
    {0x1, "The firmware on this device is not compatible with the currently installed version of the driver"},
    {0x2, "Device requires supplemental power"},
    {0x4, "Device has been configured for dual-plane mode but does not support dual-plane mode"},
    {0x8, "The Talvex is currently running in a minimal state because it was placed in that state by a user"},
    {0x10, "Device has encountered an internal error and is currently running in a minimal state"},
    {0x20, "Only a limited number of this type of device may be used on this system"},
    {0x40, "Device will not function on the current operating system"},
    {0x80, "Device is currently running in a minimal state because there is not enough memory to load the driver"},
    {0x100, "Device is in SMP bootloader mode"},
    {0x200, "Device is missing midprom data"},
    {0x400, "Device has unsupported NAND"},
    {0x800, "The currently installed version of the driver is not compatible with this device"},
    {0x1000, "Device has a hardware failure"},
    {0x2000, "General channel initialization failure"},
};
// A value of 0x5 prints "NM 0 | NM 2".
const bit_text nand_module_mask_bits[] = {{0x1, "NM 0"}, {0x2, "NM 1"}, {0x4, "NM 2"}};
const bit_text capabilities_bits[] = {{0x1, "Update Firmware"}};

// Placeholder for rows whose rule needs no words, which keeps field_def::words non-null in each
// row. Its name also matters: the host and cluster macros pass the token none, and an E or B row
// there would paste it into words_none.
const word_table words_none{nullptr, 0, nullptr, 0};
// The part after words_ is what the third column of the field list must contain, since the E and B
// row macros build the variable name from it. Tables used only by the rows stay in this unnamed
// namespace; those declared in status.h are defined further down.
constexpr word_table words_power_requirement = words_of(power_requirement_words);
constexpr word_table words_bandwidth_compatibility = words_of(bandwidth_compatibility_words);
constexpr word_table words_holdup_type = words_of(holdup_type_words);
constexpr word_table words_eb_index_type = words_of(eb_index_type_words);
constexpr word_table words_thermal_throttle_reason = words_of(thermal_throttle_reason_words);
constexpr word_table words_governor_level = words_of(governor_level_words);
constexpr word_table words_current_errors = bits_of(current_errors_bits);
constexpr word_table words_current_info = bits_of(current_info_bits);
constexpr word_table words_current_warnings = bits_of(current_warnings_bits);
constexpr word_table words_nand_module_mask = bits_of(nand_module_mask_bits);
constexpr word_table words_capabilities = bits_of(capabilities_bits);

// The value of one attribute through its has-function and getter.
template <class T>
dax_error_code read_attribute(dax_handle* h, dax_error_record* err, uint8_t (*has)(dax_handle*, dax_error_record*),
                              T (*get)(dax_handle*, dax_error_record*), field_value* v)
{
    // Clears the record first, so that an error left from an earlier call is not taken for the
    // result of this one.
    err->code = 0;
    err->message[0] = '\0';
    // A has-function may answer no without setting a code. That case becomes
    // DAX_ERR_NOT_AVAILABLE, so a return of 0 means that the value was filled in.
    if (!has(h, err)) return err->code != 0 ? err->code : DAX_ERR_NOT_AVAILABLE;
    const T value = get(h, err);
    // The getter returns its value directly and reports failure only through the record, so the
    // code is checked before the value is used.
    if (err->code != 0) return err->code;
    // The getter's return type picks the member of field_value that is filled. The floating-point
    // test has to come before the signed one, because std::is_signed_v is true for float and
    // double as well; swapped, a reading of 3.75 would be stored as the integer 3.
    if constexpr (std::is_same_v<T, const char*>) {
        v->kind = field_value::text;
        // A null pointer becomes an empty text, since a std::string must not be built from null.
        v->s = value ? value : "";
    } else if constexpr (std::is_floating_point_v<T>) {
        v->kind = field_value::real;
        v->f = value;
    } else if constexpr (std::is_signed_v<T>) {
        v->kind = field_value::signed_number;
        v->i = value;
    } else {
        v->kind = field_value::unsigned_number;
        v->u = value;
    }
    return 0;
}

// Builds the names dax_has_<name> and dax_<name> from the field's name, so a field without
// matching library functions fails to compile. The lambda captures nothing and therefore converts
// to the plain function pointer reader_fn.
#define STATUS_READER(name)                                         \
    [](dax_handle* h, dax_error_record* e, field_value* v) {        \
        return read_attribute(h, e, dax_has_##name, dax_##name, v); \
    }
// One macro per rule letter; the field lists select it by pasting the letter onto STATUS_ROW_. The
// name is also turned into the string that field_table::find compares. This row and the other
// plain ones ignore their words argument.
#define STATUS_ROW_S(name, words) {#name, 'S', &words_none, STATUS_READER(name)},
#define STATUS_ROW_D(name, words) {#name, 'D', &words_none, STATUS_READER(name)},
#define STATUS_ROW_X(name, words) {#name, 'X', &words_none, STATUS_READER(name)},
#define STATUS_ROW_F(name, words) {#name, 'F', &words_none, STATUS_READER(name)},
#define STATUS_ROW_T(name, words) {#name, 'T', &words_none, STATUS_READER(name)},
// Takes the address of the table called words_<words>. For the exported tables the extern
// declaration in status.h is enough, although their definitions come later in this file.
#define STATUS_ROW_E(name, words) {#name, 'E', &words_##words, STATUS_READER(name)},
#define STATUS_ROW_B(name, words) {#name, 'B', &words_##words, STATUS_READER(name)},
// Names no library function at all: the reader is null, and collect_fields skips the row by its
// rule before it looks at the reader.
#define STATUS_ROW_R(name, words) {#name, 'R', &words_none, nullptr},

#define STATUS_HOST_FIELD(name, rule) STATUS_ROW_##rule(name, none)
const field_def host_rows[] = {
#include "tools/status/status_fields.def"
};
#define STATUS_CLUSTER_FIELD(name, rule) STATUS_ROW_##rule(name, none)
const field_def cluster_rows[] = {
#include "tools/status/status_fields.def"
};
// status.h expands the same list into the enumerators of adapter_field, so both follow the list's
// order and adapter_field::x is the index of x's row, and of its slot in a collected vector. The
// tvx and vsu lists work the same way; host and cluster have no such enumeration.
#define STATUS_ADAPTER_FIELD(name, rule, words) STATUS_ROW_##rule(name, words)
const field_def adapter_rows[] = {
#include "tools/status/status_fields.def"
};
#define STATUS_TVX_FIELD(name, rule, words) STATUS_ROW_##rule(name, words)
const field_def tvx_rows[] = {
#include "tools/status/status_fields.def"
};
#define STATUS_VSU_FIELD(name, rule, words) STATUS_ROW_##rule(name, words)
const field_def vsu_rows[] = {
#include "tools/status/status_fields.def"
};

// Pins the size of each table. The enumerator count follows the names, which start at 0, so it
// equals their number; comparing it with the row count catches an enumeration and a table that
// have drifted apart. Adding or removing a field means changing the number here too.
static_assert(std::size(host_rows) == 11 && std::size(cluster_rows) == 2);
static_assert(std::size(adapter_rows) == 52 && adapter_field::count == 52);
static_assert(std::size(tvx_rows) == 266 && tvx_field::count == 266);
static_assert(std::size(vsu_rows) == 12 && vsu_field::count == 12);

std::string decimal(uint64_t v)
{
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
    return buf;
}

}  // namespace

// Defined outside the unnamed namespace because status.h declares these tables for other sources.
// Their initializers are constant expressions over static arrays, so the tables are ready before
// any dynamic initialization runs.
const word_table words_board_kind = words_of(board_kind_words);
const word_table words_oem = words_of(oem_words);
const word_table words_tvx_state = words_of(tvx_state_words);
const word_table words_reserve_status = words_of(reserve_status_words);
const word_table words_write_throttling_state = words_of(write_throttling_state_words);
const word_table words_write_throttling_reason = words_of(write_throttling_reason_words);
const word_table words_release_status = words_of(release_status_words);
const word_table words_link_speed = words_of(link_speed_words);
const word_table words_vsu_state = words_of(vsu_state_words);
const word_table words_vsu_type = words_of(vsu_type_words);
const word_table words_minimal_mode_reason = bits_of(minimal_mode_reason_bits);

const field_table host_table{"host", host_rows, std::size(host_rows)};
const field_table cluster_table{"cluster", cluster_rows, std::size(cluster_rows)};
const field_table adapter_table{"adapter", adapter_rows, std::size(adapter_rows)};
const field_table tvx_table{"tvx", tvx_rows, std::size(tvx_rows)};
const field_table vsu_table{"vsu", vsu_rows, std::size(vsu_rows)};

// Compares case-sensitively and returns the first match. The result must be checked before it goes
// into collect_options::only, where -1 does not mean "no field" but "collect them all".
int field_table::find(const char* name) const
{
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(fields[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

// Rounds to two decimals, so 3.14159 gives "3.14". The output is bounded by the buffer: anything
// past 63 characters is cut.
std::string fixed2(double value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

std::string group_digits(uint64_t value)
{
    const std::string d = decimal(value);
    std::string out;
    for (size_t i = 0; i < d.size(); ++i) {
        // A comma goes in front of a digit when the number of digits still to come, this one
        // included, is a multiple of three. For 1234567 that happens at i = 1 (6 left) and i = 4
        // (3 left), giving 1,234,567. The test for i > 0 keeps 123456 from starting with a comma.
        if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return out;
}

std::string format_value(const field_def& field, const field_value& v)
{
    // Text and floating-point values are decided by their kind alone; the rule letter matters only
    // for integers, handled below.
    if (v.kind == field_value::text) return v.s;
    if (v.kind == field_value::real) return fixed2(v.f);
    // A negative number wraps to a very large unsigned one, so the single upper-bound test in case
    // E also keeps negative values out of the word array.
    const uint64_t u = v.kind == field_value::signed_number ? static_cast<uint64_t>(v.i) : v.u;
    switch (field.rule) {
    // Lower-case hexadecimal without prefix or padding: 255 prints "ff".
    case 'X': {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%" PRIx64, u);
        return buf;
    }
    // Prints the raw number followed by the date, and reads v.i directly, so a T row needs a
    // getter with a signed return type. The date is in the machine's local time zone: 0 prints "0
    // (1970-01-01)" where that zone is UTC.
    case 'T': {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%" PRId64, v.i);
        std::string out = buf;
        const time_t t = static_cast<time_t>(v.i);
        struct tm tm {};
        char date[16];
        // A stamp the platform cannot convert keeps its number alone.
        if (localtime_r(&t, &tm) != nullptr && std::strftime(date, sizeof date, "%Y-%m-%d", &tm) > 0)
            out += std::string(" (") + date + ")";
        return out;
    }
    case 'E':
        // A value beyond the words prints as its number.
        if (u < field.words->word_count) return field.words->words[u];
        return decimal(u);
    case 'B': {
        std::string out;
        // Walks the table, not the value, so a set bit without a row adds nothing: for
        // nand_module_mask_bits, 0x9 prints "NM 0" and 0x8 prints an empty text. That empty text
        // is still a value and differs from an empty slot.
        for (size_t i = 0; i < field.words->bit_count; ++i) {
            if ((u & field.words->bits[i].bit) == 0) continue;
            if (!out.empty()) out += " | ";
            out += field.words->bits[i].text;
        }
        return out;
    }
    default: return decimal(u);
    }
}

void fill_unavailable(slot& s, bool detail, const char* reason)
{
    // A null reason is replaced by an empty one, because appending a null pointer to a std::string
    // is undefined. Both forms begin with "Unavailable", which optrom_word relies on to recognize
    // them.
    s = detail ? std::string("Unavailable: ") + (reason ? reason : "") : std::string("Unavailable.");
}

void collect_fields(const field_table& table, dax_handle* handle, std::vector<slot>& slots, const collect_options& opts)
{
    // Gives the vector one slot per row, so field indices stay valid whatever is read. Slots
    // already present keep their content, and a failed read without show_unavailable does not
    // clear them; pass a vector that holds nothing from another object.
    slots.resize(table.count);
    for (size_t i = 0; i < table.count; ++i) {
        // In single-field mode the other slots are left untouched but still exist, so the wanted
        // field keeps its usual index.
        if (opts.only >= 0 && static_cast<size_t>(opts.only) != i) continue;
        const field_def& f = table.fields[i];
        // Comes before the error handling, so a restricted row stays empty even when
        // show_unavailable is set.
        if (f.restricted()) continue;
        // A fresh record for each field, so the reason printed for one cannot come from the field
        // before it.
        dax_error_record err{};
        field_value v;
        dax_error_code code = DAX_ERR_NOT_AVAILABLE;
        // A row without a reader and an object without a handle are treated as failed reads, not
        // as reasons to stop: the loop goes on, and the record passed to dax_set_error is the one
        // whose message fill_unavailable receives.
        if (f.read == nullptr) {
            dax_set_error(DAX_ERR_NOT_IMPLEMENTED, &err);
        } else if (handle == nullptr) {
            code = dax_set_error(DAX_ERR_INVALID_HANDLE, &err);
        } else {
            code = f.read(handle, &err, &v);
        }
        // Three outcomes per field: the formatted value, an "Unavailable" text if the options ask
        // for it, or a slot left as it was.
        if (f.read != nullptr && handle != nullptr && code == 0)
            slots[i] = format_value(f, v);
        else if (opts.show_unavailable)
            fill_unavailable(slots[i], opts.detail, err.message);
    }
}

dax_error_code collect_device(dax_handle* card, std::vector<slot>& slots, const collect_options& opts)
{
    // Sized before the open, so that after a refused open the caller can still index the slots by
    // tvx_field and finds them without new values.
    slots.resize(tvx_table.count);
    if (dax_error_code code = dax_open(card, nullptr)) return code;
    collect_fields(tvx_table, card, slots, opts);
    // A failed close is only reported on standard error; the fields have been read by then, so the
    // result stays 0.
    if (dax_close(card, nullptr) != 0) std::fputs("Unable to close tvx_base handle\n", stderr);
    return 0;
}

void collect_adapter(dax_handle* adapter, std::vector<slot>& slots, const collect_options& opts)
{
    slots.resize(adapter_table.count);
    // An adapter that does not open is not reported to the caller: its slots are sized but receive
    // nothing, not even "Unavailable" texts, because those are written by collect_fields.
    if (dax_open(adapter, nullptr) != 0) return;
    collect_fields(adapter_table, adapter, slots, opts);
    if (dax_close(adapter, nullptr) != 0) std::fputs("Unable to close adapter_base handle\n", stderr);
}

void collect_vsu(dax_handle* vsu, std::vector<slot>& slots, const collect_options& opts)
{
    // There is no open or close here, unlike for cards and adapters. Sizing the slots and handling
    // a null handle are left to collect_fields.
    collect_fields(vsu_table, vsu, slots, opts);
}

const char* optrom_word(const slot& optrom_enabled)
{
    // The slot is tested for a value first, since the later tests dereference it. Searching
    // backwards from position 0 makes rfind a prefix test, which matches both "Unavailable." and
    // "Unavailable: " with a reason. So "1" gives "Enabled", while "0", an empty slot and either
    // unavailable text give "Disabled".
    return optrom_enabled && *optrom_enabled != "0" && optrom_enabled->rfind("Unavailable", 0) != 0 ? "Enabled"
                                                                                                    : "Disabled";
}

}  // namespace status
