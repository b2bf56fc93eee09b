// The adapter (the board that holds a card's controllers, read through a
// private copy of the card handle) and the register-level and NAND-module
// classes, which exist for their kinds and refuse what this system cannot do.
#include "lib/core/dax_tvx.h"

#include "lib/core/dax_access.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace dax {

namespace {

template <size_t N>
uint32_t u32_at(const uint8_t (&b)[N], size_t off)
{
    static_assert(N >= 4);
    uint32_t v = 0;
    if (off + 4 <= N) std::memcpy(&v, b + off, 4);
    return v;
}
template <size_t N>
uint16_t u16_at(const uint8_t (&b)[N], size_t off)
{
    uint16_t v = 0;
    if (off + 2 <= N) std::memcpy(&v, b + off, 2);
    return v;
}

dax_error_code kind_group(dax_handle_kind kind, dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    const dax_kind_table* table = dax_kind_tables(kind);
    if (!table || id >= DAX_ATTRIBUTE_COUNT || table->map[id] == 0)
        return dax_set_errorf(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    *group = table->map[id];
    return 0;
}

bool g_csr_once = false;

} // namespace

// ---- adapter ----

dax_error_code adapter_handle::create(adapter_handle** out, dax_error_record* err, handle_identity* card_handle)
{
    *out = nullptr;
    if (err) std::memset(err, 0, sizeof *err);
    tvx_handle* card = tvx_handle::downcast(card_handle);
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    if (dax_error_code code = card->open(err)) return code;
    card->close(nullptr);
    auto* h = new (std::nothrow) adapter_handle();
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    if (dax_kind_tables(DAX_KIND_TVX)) tvx_handle::create_by_copy(&h->card, nullptr, card);
    *out = h;
    return 0;
}

adapter_handle::~adapter_handle() { delete card; }

dax_error_code adapter_handle::open(dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return card->open(err);
}

dax_error_code adapter_handle::close(dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return card->close(err);
}

bool adapter_handle::is_open(dax_error_record* err) { return card && card->is_open(err); }

dax_error_code adapter_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_group(DAX_KIND_ADAPTER, id, group, err);
}

dax_error_code adapter_handle::request(uint16_t group, uint32_t number, void* record, dax_error_record* err)
{
    const int r = dax_ioctl_request(card->device()->handle, number, record);
    return record_group_result(group, r < 0 ? dax_errno_to_error(errno, err) : 0, err);
}

dax_error_code adapter_handle::load_attribute_group(uint16_t group, dax_error_record* err)
{
    if (dax_error_code code = open(err)) return code;
    dax_error_code code = 0;
    switch (group) {
    case 1: {
        auto* b = new (std::nothrow) uint8_t[904]();
        if (!b) {
            code = dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
            break;
        }
        code = request(group, VARKEL_IOCTL_GET_ADAPTER_INFO, b, err);
        if (code == 0 && b[584]) {
            put_u8_value(DAX_ATTR_EXTERNAL_POWER_CONNECTED, b[586] != 0);
            put_u8_value(DAX_ATTR_POWER_MONITOR_ENABLED, b[587] != 0 && b[592] != 0);
            uint32_t limit = 0;
            std::memcpy(&limit, b + 588, 4);
            if (limit) put_float_value(DAX_ATTR_POWER_LIMIT_WATTS, static_cast<float>(limit / 1000));
            put_u8_value(DAX_ATTR_EXTERNAL_POWER_OVERRIDE, b[585] != 0);
        }
        delete[] b;
        break;
    }
    case 2:
    case 6: code = dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err); break;
    case 3: {
        uint8_t b[56] = {};
        if ((code = request(group, VARKEL_IOCTL_GET_POWER_STATUS, b, err)) != 0) break;
        const struct {
            dax_attribute_id id;
            uint32_t raw;
        } readings[] = {{DAX_ATTR_BUS_VOLTS, u16_at(b, 18)},     {DAX_ATTR_BUS_PEAK_VOLTS, u16_at(b, 36)},
                        {DAX_ATTR_BUS_MIN_VOLTS, u16_at(b, 38)}, {DAX_ATTR_BUS_WATTS, u32_at(b, 32)},
                        {DAX_ATTR_BUS_PEAK_WATTS, u16_at(b, 40)}, {DAX_ATTR_BUS_AMPS, u16_at(b, 42)}};
        for (const auto& r : readings)
            if (r.raw) put_float_value(r.id, static_cast<float>(r.raw) / 1000.0f);
        if (const uint32_t peak = u32_at(b, 24)) put_float_value(DAX_ATTR_BUS_PEAK_AMPS, static_cast<float>(peak) / 1000.0f / 20.0f);
        break;
    }
    case 4: code = load_manufacturing(err); break;
    case 5: {
        uint8_t b[24] = {};
        if ((code = request(group, VARKEL_IOCTL_GET_SMP_VERSION, b, err)) != 0 || b[1] == 0) break;
        const struct {
            size_t major;   // minor, micro, nano at the bytes below it
            dax_attribute_id ids[4], text;
        } parts[2] = {
            {13, {DAX_ATTR_SMP_APP_MAJOR_VER, DAX_ATTR_SMP_APP_MINOR_VER, DAX_ATTR_SMP_APP_MICRO_VER, DAX_ATTR_SMP_APP_NANO_VER},
             DAX_ATTR_SMP_APP_VERSION},
            {17, {DAX_ATTR_SMP_BOOT_MAJOR_VER, DAX_ATTR_SMP_BOOT_MINOR_VER, DAX_ATTR_SMP_BOOT_MICRO_VER, DAX_ATTR_SMP_BOOT_NANO_VER},
             DAX_ATTR_SMP_BOOT_VERSION},
        };
        for (const auto& p : parts) {
            std::string text;
            for (size_t i = 0; i < 4; ++i) {
                put_u8_value(p.ids[i], b[p.major - i]);
                text += (i ? "." : "") + std::to_string(b[p.major - i]);
            }
            put_string_value(p.text, text.c_str(), 16);
        }
        break;
    }
    default: break;
    }
    close(nullptr);
    return code;
}

dax_error_code adapter_handle::load_manufacturing(dax_error_record* err)
{
    constexpr uint16_t group = 4;
    uint8_t locations[128] = {};
    if (dax_error_code code = request(group, VARKEL_IOCTL_GET_MID_LOCATIONS, locations, err)) return code;
    auto* mid = new (std::nothrow) varkel_ioctl_mid{};
    auto* block = new (std::nothrow) dax_record_block{};
    if (!mid || !block) {
        delete mid;
        delete block;
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    dax_error_code code = 0;
    for (size_t copy : {16u, 48u}) {
        std::memset(mid, 0, sizeof *mid);
        std::memcpy(mid->location, locations + copy, 16);
        code = request(group, VARKEL_IOCTL_READ_MID, mid, err);
        if (code == 0) {
            std::memcpy(block, mid->data, sizeof *block);
            walk_adapter_information(this, block, attribute_set{});
        }
        const char* serial = nullptr;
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
    if (open_count > 1) open_count = 1;
    if (open_count == 1) {
        open_count = 0;
        open_word = 0;
    }
    delete inner;
}

dax_error_code csr_adapter_handle::open(dax_error_record* err) { return dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err); }

dax_error_code csr_adapter_handle::close(dax_error_record* err)
{
    if (open_count == 0) return 0;
    if (--open_count > 0) return 0;
    open_word = 0;
    if (err) std::memset(err, 0, sizeof *err);
    return inner ? inner->close(err) : dax_set_error(DAX_ERR_INVALID_HANDLE, err);
}

dax_error_code csr_adapter_handle::load_attribute_group(uint16_t, dax_error_record* err) { return open(err); }

dax_error_code csr_adapter_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_group(DAX_KIND_CSR_ADAPTER, id, group, err);
}

csr_tvx_handle::csr_tvx_handle() { dax_csr_init_once(); }
csr_tvx_handle::csr_tvx_handle(uint64_t address) : pci_address(address) { dax_csr_init_once(); }
csr_tvx_handle::~csr_tvx_handle()
{
    if (open_count > 1) open_count = 1;
}

dax_error_code csr_tvx_handle::open(dax_error_record* err) { return dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err); }
dax_error_code csr_tvx_handle::close(dax_error_record* err) { return dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err); }
dax_error_code csr_tvx_handle::load_attribute_group(uint16_t, dax_error_record* err) { return open(err); }

dax_error_code csr_tvx_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_group(DAX_KIND_CSR_TVX, id, group, err);
}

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

dax_error_code csr_nand_module_handle::load_attribute_group(uint16_t, dax_error_record*) { return DAX_ERR_NOT_IMPLEMENTED; }

dax_error_code csr_nand_module_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_group(DAX_KIND_CSR_NAND_MODULE, id, group, err);
}

// ---- NAND module: the kind exists, no source of its values ----

dax_error_code nand_module_handle::load_attribute_group(uint16_t, dax_error_record*) { return DAX_ERR_NOT_IMPLEMENTED; }

dax_error_code nand_module_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_group(DAX_KIND_NAND_MODULE, id, group, err);
}

} // namespace dax
