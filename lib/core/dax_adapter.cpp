// The adapter (the board that holds a card's controllers, read through a
// private copy of the card handle) and the register-level and NAND-module
// classes, which exist for their kinds and refuse what this system cannot do.
#include "lib/core/dax_tvx.h"

#include "lib/core/dax_access.h"
#include "talvex/ioctl_identity.h"
#include "talvex/ioctl_sensors.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace dax {

namespace {

// Finds the group through which a kind loads an attribute, for the attribute_group overrides
// below. *group is written only on success.
dax_error_code kind_group(dax_handle_kind kind, dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    const dax_kind_table* table = dax_kind_tables(kind);
    // The order matters: the table must exist and the id be in range before the map is indexed.
    if (!table || id >= DAX_ATTRIBUTE_COUNT || table->map[id] == 0)
        return dax_set_errorf(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    *group = table->map[id];
    return 0;
}

bool g_csr_once = false;

}  // namespace

// ---- adapter ----

dax_error_code adapter_handle::create(adapter_handle** out, dax_error_record* err, handle_identity* card_handle)
{
    *out = nullptr;
    // *out is already null at this point, so each early return below leaves the caller without a
    // handle.
    if (err) std::memset(err, 0, sizeof *err);
    tvx_handle* card = tvx_handle::downcast(card_handle);
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // Opened and closed at once: this only proves that the card can be opened. The adapter opens
    // its own copy again for each group it loads.
    if (dax_error_code code = card->open(err)) return code;
    card->close(nullptr);
    auto* h = new (std::nothrow) adapter_handle();
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    // The copy belongs to the adapter, whose destructor deletes it; the handle passed in stays
    // with the caller.
    if (dax_kind_tables(DAX_KIND_TVX)) tvx_handle::create_by_copy(&h->card, nullptr, card);
    *out = h;
    return 0;
}

adapter_handle::~adapter_handle() { delete card; }

// The adapter has no device of its own, so opening it opens the card copy; without a copy the
// handle counts as invalid.
dax_error_code adapter_handle::open(dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return card->open(err);
}

// Clears the record like open does, so a caller that must keep an earlier error passes null.
dax_error_code adapter_handle::close(dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return card->close(err);
}

// Without a card copy the answer is false and err is left as it was.
bool adapter_handle::is_open(dax_error_record* err) { return card && card->is_open(err); }

dax_error_code adapter_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_group(DAX_KIND_ADAPTER, id, group, err);
}

// Sends one request and has its outcome recorded for the group. The card copy must exist and be
// open, which load_attribute_group sees to.
dax_error_code adapter_handle::request(uint16_t group, uint32_t number, void* record, dax_error_record* err)
{
    const int r = dax_ioctl_request(card->device()->handle, number, record);
    // errno is read directly after the failed call, before another call can change it; a result of
    // zero or more counts as success.
    return record_group_result(group, r < 0 ? dax_errno_to_error(errno, err) : 0, err);
}

// Opens the card copy, fills the values of one group and closes it again. After the open, the
// cases leave by break and not by return, because the close at the end must run on each path.
dax_error_code adapter_handle::load_attribute_group(uint16_t group, dax_error_record* err)
{
    if (dax_error_code code = open(err)) return code;
    dax_error_code code = 0;
    switch (group) {
    case 1: {
        auto* info = new (std::nothrow) varkel_ioctl_adapter_info{};
        if (!info) {
            code = dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
            break;
        }
        code = request(group, VARKEL_IOCTL_GET_ADAPTER_INFO, info, err);
        // Evaluated even when the request failed: info was zeroed by its braces, and code is
        // tested before the block's fields are used.
        const varkel_adapter_block a = varkel_adapter_block_of(*info, 0);
        if (code == 0 && a.power_valid) {
            put_u8_value(DAX_ATTR_EXTERNAL_POWER_CONNECTED, a.external_power != 0);
            // Enabled counts only together with present: present 0 with enabled 1 stores 0.
            put_u8_value(DAX_ATTR_POWER_MONITOR_ENABLED, a.monitor_present != 0 && a.monitor_enabled != 0);
            // A zero limit stores no value. The division is done on integers before the cast, so
            // 74900 gives 74.0.
            if (a.power_limit_mw)
                put_float_value(DAX_ATTR_POWER_LIMIT_WATTS, static_cast<float>(a.power_limit_mw / 1000));
            put_u8_value(DAX_ATTR_EXTERNAL_POWER_OVERRIDE, a.external_override != 0);
        }
        delete info;
        break;
    }
    // These two groups are refused outright, without a request.
    case 2:
    case 6: code = dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err); break;
    case 3: {
        varkel_ioctl_power_status ps{};
        if ((code = request(group, VARKEL_IOCTL_GET_POWER_STATUS, &ps, err)) != 0) break;
        // Pairs each attribute with its raw reading in thousandths, so that one loop can convert
        // them all.
        const struct {
            dax_attribute_id id;
            uint32_t raw;
        } readings[] = {{DAX_ATTR_BUS_VOLTS, ps.supply_voltage},     {DAX_ATTR_BUS_PEAK_VOLTS, ps.bus_peak},
                        {DAX_ATTR_BUS_MIN_VOLTS, ps.bus_min},        {DAX_ATTR_BUS_WATTS, ps.board_mw},
                        {DAX_ATTR_BUS_PEAK_WATTS, ps.power_peak_mw}, {DAX_ATTR_BUS_AMPS, ps.current_sum}};
        // A raw 12150 is stored as 12.15. A zero reading is skipped, so this load stores nothing
        // for that attribute.
        for (const auto& r : readings)
            if (r.raw) put_float_value(r.id, static_cast<float>(r.raw) / 1000.0f);
        // Scaled by 1000 and then by 20: a raw 50000 becomes 50 and is stored as 2.5. Zero is
        // skipped as above.
        if (const uint32_t peak = ps.shunt_peak_uv[0])
            put_float_value(DAX_ATTR_BUS_PEAK_AMPS, static_cast<float>(peak) / 1000.0f / 20.0f);
        break;
    }
    case 4: code = load_manufacturing(err); break;
    case 5: {
        varkel_ioctl_smp_version v{};
        // If the adapter part is not marked valid, the group still succeeds with code 0 but stores
        // no versions.
        if ((code = request(group, VARKEL_IOCTL_GET_SMP_VERSION, &v, err)) != 0 || v.adapter_valid == 0) break;
        const struct {
            const uint8_t* bytes;  // nano, micro, minor, major
            dax_attribute_id ids[4], text;  // major first
        } parts[2] = {
            {v.adapter_app,
             {DAX_ATTR_SMP_APP_MAJOR_VER, DAX_ATTR_SMP_APP_MINOR_VER, DAX_ATTR_SMP_APP_MICRO_VER,
              DAX_ATTR_SMP_APP_NANO_VER},
             DAX_ATTR_SMP_APP_VERSION},
            {v.adapter_boot,
             {DAX_ATTR_SMP_BOOT_MAJOR_VER, DAX_ATTR_SMP_BOOT_MINOR_VER, DAX_ATTR_SMP_BOOT_MICRO_VER,
              DAX_ATTR_SMP_BOOT_NANO_VER},
             DAX_ATTR_SMP_BOOT_VERSION},
        };
        for (const auto& p : parts) {
            std::string text;
            for (size_t i = 0; i < 4; ++i) {
                put_u8_value(p.ids[i], p.bytes[3 - i]);
                text += (i ? "." : "") + std::to_string(p.bytes[3 - i]);
            }
            put_string_value(p.text, text.c_str(), 16);
        }
        break;
    }
    default: break;
    }
    // Null is passed because close clears the record it is given, which would erase the error set
    // by the case above.
    close(nullptr);
    return code;
}

// Reads the adapter's node first and the controller's second, stopping once a serial number is
// stored. Must run while the card copy is open, as it does from load_attribute_group.
dax_error_code adapter_handle::load_manufacturing(dax_error_record* err)
{
    constexpr uint16_t group = 4;
    varkel_ioctl_mid_locations locations{};
    // Asked before anything is allocated, so this return has nothing to free.
    if (dax_error_code code = request(group, VARKEL_IOCTL_GET_MID_LOCATIONS, &locations, err)) return code;
    auto* mid = new (std::nothrow) varkel_ioctl_mid{};
    auto* block = new (std::nothrow) dax_record_block{};
    // One allocation may have succeeded alone; deleting the null one has no effect.
    if (!mid || !block) {
        delete mid;
        delete block;
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    dax_error_code code = 0;
    for (uint32_t node : {VARKEL_MID_NODE_ADAPTER, VARKEL_MID_NODE_CONTROLLER}) {
        // Reset for each node, so the second request does not carry the first one's location or
        // data.
        std::memset(mid, 0, sizeof *mid);
        std::memcpy(mid->location, varkel_mid_location(locations, node), sizeof mid->location);
        code = request(group, VARKEL_IOCTL_READ_MID, mid, err);
        if (code == 0) {
            std::memcpy(block, mid->data, sizeof *block);
            // The empty set excludes no attribute. What the first node stored stays on the handle
            // when the loop goes on to the second.
            walk_adapter_information(this, block, attribute_set{});
        }
        const char* serial = nullptr;
        // Without a serial number the next node is tried, and code then takes that node's result:
        // a failure at the adapter node is replaced by success at the controller node.
        if (code == 0 && get_string_value(DAX_ATTR_SERIAL_NUMBER, &serial)) break;
    }
    delete mid;
    delete block;
    return code;
}

// ---- register-level classes ----

void dax_csr_init_once()
{
    // The process-wide flag of the register-level kinds; library stop clears it.
    g_csr_once = true;
}

csr_adapter_handle::csr_adapter_handle()
{
    // No register-level access on this system: the inner handle stays null.
    (void)dax_kind_tables(DAX_KIND_CSR_ADAPTER);
}

csr_adapter_handle::~csr_adapter_handle()
{
    // Whatever the number of opens still outstanding, they are reduced to one and that one is
    // ended here, so open_word is zeroed once.
    if (open_count > 1) open_count = 1;
    if (open_count == 1) {
        open_count = 0;
        open_word = 0;
    }
    delete inner;
}

dax_error_code csr_adapter_handle::open(dax_error_record* err) { return dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err); }

// Opens are counted: at a count of 3 a close only lowers it to 2 and returns 0. The last close
// clears open_word and passes on to the inner handle. Closing a handle that is not open returns 0
// and leaves err untouched.
dax_error_code csr_adapter_handle::close(dax_error_record* err)
{
    if (open_count == 0) return 0;
    if (--open_count > 0) return 0;
    open_word = 0;
    if (err) std::memset(err, 0, sizeof *err);
    return inner ? inner->close(err) : dax_set_error(DAX_ERR_INVALID_HANDLE, err);
}

// Calls open just for its refusal; the group makes no difference.
dax_error_code csr_adapter_handle::load_attribute_group(uint16_t, dax_error_record* err) { return open(err); }

dax_error_code csr_adapter_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_group(DAX_KIND_CSR_ADAPTER, id, group, err);
}

csr_tvx_handle::csr_tvx_handle() { dax_csr_init_once(); }
csr_tvx_handle::csr_tvx_handle(uint64_t address)
{
    (void)address;  // open answers "not supported" on this system: nothing uses the address
    dax_csr_init_once();
}
csr_tvx_handle::~csr_tvx_handle()
{
    if (open_count > 1) open_count = 1;
}

dax_error_code csr_tvx_handle::open(dax_error_record* err) { return dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err); }
// Refuses like open, whereas the register-level adapter's close accepts a handle that was not
// opened.
dax_error_code csr_tvx_handle::close(dax_error_record* err) { return dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err); }
dax_error_code csr_tvx_handle::load_attribute_group(uint16_t, dax_error_record* err) { return open(err); }

dax_error_code csr_tvx_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_group(DAX_KIND_CSR_TVX, id, group, err);
}

// The result of require_attribute is ignored because the lookup that follows decides: if no
// address is stored, the fallback text is returned. The caller does not own the string.
const char* csr_tvx_handle::device_path()
{
    const char* text = "";
    (void)require_attribute(DAX_ATTR_PCI_ADDR, nullptr);
    return get_string_value(DAX_ATTR_PCI_ADDR, &text) ? text : "";
}

dax_error_code csr_tvx_handle::open_register_access(dax_error_record* err)
{
    return dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err);
}

dax_error_code csr_tvx_handle::close_register_access(dax_error_record* err)
{
    return dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err);
}

// Returns the code without writing the error record, so a caller has to rely on the return value.
dax_error_code csr_nand_module_handle::load_attribute_group(uint16_t, dax_error_record*)
{
    return DAX_ERR_NOT_IMPLEMENTED;
}

dax_error_code csr_nand_module_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_group(DAX_KIND_CSR_NAND_MODULE, id, group, err);
}

// ---- NAND module: the kind exists, no source of its values ----

dax_error_code nand_module_handle::load_attribute_group(uint16_t, dax_error_record*) { return DAX_ERR_NOT_IMPLEMENTED; }

// Ids still resolve as for other kinds: one the kind does not carry is refused here, while a
// carried one gets its group and meets the refusal only at the load.
dax_error_code nand_module_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_group(DAX_KIND_NAND_MODULE, id, group, err);
}

}  // namespace dax
