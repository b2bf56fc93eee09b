// vkl-status: the administrator's view of every card. It walks host, cluster,
// adapters, cards and storage units through the library's exported functions
// only, gathers one report of texts, then prints it as text, JSON or XML, or
// prints single fields, the field list or the card count. It never writes to
// a card.
#pragma once
#include "lib/api/dax.h"
#include "lib/core/dax_error.h"  // the result codes

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace status {

// ---- Field tables (status_fields.def) ----

struct bit_text {
    uint64_t bit;
    const char* text;
};
// The words of an enumeration (E: word i for value i) or the texts of a bit set (B).
struct word_table {
    const char* const* words;
    size_t word_count;
    const bit_text* bits;
    size_t bit_count;
};

// One attribute value as the library's getter gave it.
struct field_value {
    enum kind_t { text, unsigned_number, signed_number, real } kind = text;
    std::string s;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
};
// Reads one attribute: 0 and the value, or the code (with its message in the
// record) when the library has no value for it.
using reader_fn = dax_error_code (*)(dax_handle* handle, dax_error_record* err, field_value* value);

struct field_def {
    const char* name;
    char rule;  // S D X F T E B R (status_fields.def)
    const word_table* words;  // E and B
    reader_fn read;  // null for restricted rows
    bool restricted() const { return rule == 'R'; }
};
struct field_table {
    const char* group;  // "host", "cluster", "adapter", "tvx", "vsu"
    const field_def* fields;
    size_t count;
    // The index of a field by exact name, or -1.
    int find(const char* name) const;
};
extern const field_table host_table, cluster_table, adapter_table, tvx_table, vsu_table;

// Slot indices, named after the fields: tvx_field::temp_internal_deg_c ...
#define STATUS_ADAPTER_FIELD(name, rule, words) name,
struct adapter_field {
    enum : size_t {
#include "tools/status/status_fields.def"
        count
    };
};
#define STATUS_TVX_FIELD(name, rule, words) name,
struct tvx_field {
    enum : size_t {
#include "tools/status/status_fields.def"
        count
    };
};
#define STATUS_VSU_FIELD(name, rule, words) name,
struct vsu_field {
    enum : size_t {
#include "tools/status/status_fields.def"
        count
    };
};

extern const word_table words_board_kind, words_oem, words_tvx_state, words_reserve_status,
    words_write_throttling_state, words_write_throttling_reason, words_release_status, words_link_speed,
    words_vsu_state, words_vsu_type, words_minimal_mode_reason;

// The text of a value by a field's rule; a value beyond an enumeration's
// words prints as its decimal number.
std::string format_value(const field_def& field, const field_value& value);
// "%.2f": the fields' floats and the floats the report computes.
std::string fixed2(double value);
// 1234567 -> "1,234,567".
std::string group_digits(uint64_t value);

// ---- The report ----

using slot = std::optional<std::string>;  // empty: no value

struct vsu_entry {
    dax_handle* handle = nullptr;
    std::vector<slot> fields;
};
struct device_entry {
    dax_handle* handle = nullptr;
    std::vector<slot> fields;
    std::vector<vsu_entry> vsus;
};
struct adapter_entry {
    std::string serial_number;  // empty when unknown
    dax_handle* handle = nullptr;
    std::vector<slot> fields;
    bool unavailable = false;
    std::vector<device_entry> devices;
};
struct report {
    std::vector<slot> host;
    std::vector<slot> cluster;
    std::vector<adapter_entry> adapters;
    uint16_t device_count = 0;
    uint16_t locked_count = 0;
    // A control device refused this user (the driver answered, the report
    // cannot be complete): the tool fails instead of reporting no devices.
    bool refused = false;
    uint16_t single_count = 0;
    uint16_t kestrin_count = 0;
    uint16_t twinboard_count = 0;
    uint16_t brannoc_count = 0;
    uint16_t unknown_adapter_count = 0;
};

struct collect_options {
    bool show_unavailable = false;
    bool detail = false;
    int only = -1;  // single-field mode: the one field's index
};

// "Unavailable." or, with detail, "Unavailable: " and the reason.
void fill_unavailable(slot& s, bool detail, const char* reason);
// Fills the slots of one object from its table (restricted rows stay empty).
void collect_fields(const field_table& table, dax_handle* handle, std::vector<slot>& slots,
                    const collect_options& opts);
// Opens the card, fills its fields, closes it: 0, or the open's code (no field filled).
dax_error_code collect_device(dax_handle* card, std::vector<slot>& slots, const collect_options& opts);
void collect_adapter(dax_handle* adapter, std::vector<slot>& slots, const collect_options& opts);
void collect_vsu(dax_handle* vsu, std::vector<slot>& slots, const collect_options& opts);
// The host and cluster sections (empty when their handle cannot be created).
void collect_host(report& r, const collect_options& opts);

// Builds the report: the named card and its adapter, or every card. False,
// with the message printed, when the named card does not open or the walk
// fails; the report then holds what was built (free_report releases it).
// `refused` is set, with the message printed, when the named card's control
// device refuses this user, or when the walk found no card and a card's
// control device refuses this user.
bool gather(report& r, const char* device, bool show_unavailable, bool detail);
// Whether a card's control device refuses this user, printed as an error:
// a walk that found no card then has no true answer.
bool card_refused();
// Destroys every handle the report holds.
void free_report(report& r);

// ---- Outputs ----

// Report detail bits read by the text report.
enum : uint64_t {
    detail_data_volume = 0x10,
    detail_ram = 0x20,
    detail_part_number = 0x40,
    detail_persistent = 0x100,
    detail_pci_ids = 0x800,
    detail_slot_power = 0x1000,
    detail_bus_errors = 0x2000,
    detail_link = 0x4000,
    detail_powerloss = 0x10000,
    detail_format = 0x20000,
    detail_voltages = 0x100000,
    detail_external_power = 0x400000,
    detail_endurance = 0x1000000,
    detail_smp_versions = 0x2000000,
    detail_all = ~uint64_t(0) & ~uint64_t(detail_persistent),
};

void print_text(const report& r, std::ostream& out, uint64_t detail, const char* device, bool errors_and_warnings_only);
void write_json(const report& r, std::ostream& out);
void write_xml(const report& r, std::ostream& out);

// The option ROM's word: "Enabled" when optrom_enabled reads non-zero,
// "Disabled" when it reads 0 or is absent.
const char* optrom_word(const slot& optrom_enabled);

int status_main(int argc, char** argv);

}  // namespace status
