// Registry overlays of the module parameters: at driver load and at every
// device add, with the per-card settings taken at device add.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "driver/platform/services/affinity.h"
#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/pci_dev.h"
#include "os/kernel/registry.h"

namespace {

using talvex::kern::RegType;
using talvex::kern::RegValue;

// The row a registry value sets: the value name is the row's upper-case
// name, or its lower-case name (device add reads "parallel_attach").
const kvkl_param* row_named(const char* name)
{
    for (uint32_t i = 0; i < kvkl_param_count; i++) {
        const kvkl_param& p = kvkl_param_table[i];
        if ((p.name && strcmp(p.name, name) == 0) || (p.lower_name && strcmp(p.lower_name, name) == 0)) return &p;
    }
    return nullptr;
}

bool is_int_row(const kvkl_param* p) { return p->kind == VARKEL_PARAM_KIND_INT || p->kind == VARKEL_PARAM_KIND_INT1; }

int32_t load(const int32_t& v)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(v)).load(std::memory_order_relaxed);
}

}  // namespace

NTSTATUS kvkl_param_read_registry(int mode, const char* key, const char* name)
{
    if (!key || !name) return KVKL_STATUS_INVALID_PARAMETER;
    RegValue v;
    if (talvex::kern::reg_get_value(key, name, &v) != 0) return KVKL_STATUS_NOT_FOUND;
    const kvkl_param* p = row_named(name);
    if (!p) return KVKL_STATUS_NOT_FOUND;
    auto rec = std::make_unique<varkel_ioctl_param_set>();
    memset(rec.get(), 0, sizeof *rec);
    strncpy(rec->name, p->name, VARKEL_PARAM_NAME_LEN - 1);
    rec->set_marker = KVKL_PARAM_MARK_REGISTRY;
    // Mode 1 reads a non-DWORD value as a string; mode 0 takes only strings and DWORDs.
    const bool as_int = v.type == RegType::dword && v.data.size() == 4;
    const bool as_str = v.type == RegType::sz || (mode == KVKL_REG_FRAMEWORK && v.type == RegType::multi_sz);
    // The value must be of the parameter's own type: a DWORD read as text (or
    // text read as an integer) would set a value nobody asked for.
    if (as_int && is_int_row(p)) {
        uint32_t u;
        memcpy(&u, v.data.data(), 4);
        rec->kind = VARKEL_PARAM_KIND_INT;
        rec->value.i = static_cast<int32_t>(u);
    } else if (as_str && p->kind == VARKEL_PARAM_KIND_STRING) {
        size_t n = strnlen(reinterpret_cast<const char*>(v.data.data()), v.data.size());
        if (n >= VARKEL_PARAM_VALUE_LEN) {
            kvkl_print("Parameter %s: registry value refused (too long); the current value stays.\n", KVKL_LOG_WARN,
                       name);
            return KVKL_STATUS_PARAM_REFUSED;
        }
        rec->kind = VARKEL_PARAM_KIND_STRING;
        memcpy(rec->value.s, v.data.data(), n);
    } else {
        kvkl_print("Parameter %s: registry value refused (wrong type); the current value stays.\n", KVKL_LOG_WARN,
                   name);
        return KVKL_STATUS_INVALID_PARAMETER;
    }
    if (kvkl_param_set(rec.get()) != 0) {
        kvkl_print(
            "Parameter %s: registry value refused (out of range or not changeable now); the current value "
            "stays.\n",
            KVKL_LOG_WARN, name);
        return KVKL_STATUS_PARAM_REFUSED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS kvkl_param_load_registry(const char* registry_path)
{
    if (!registry_path) return KVKL_STATUS_INVALID_PARAMETER;
    std::string key = std::string(registry_path) + "\\Parameters";
    if (!talvex::kern::reg_key_exists(key)) return KVKL_STATUS_NOT_FOUND;
    // Every parameter by its name; the results of single values are not checked.
    for (uint32_t i = 0; i < kvkl_param_count; i++)
        if (kvkl_param_table[i].name) kvkl_param_read_registry(KVKL_REG_RAW, key.c_str(), kvkl_param_table[i].name);
    return STATUS_SUCCESS;
}

NTSTATUS VklGetConfigDefaults(const char* registry_path, uint32_t card_number, const pci_dev* pdev,
                              int32_t firmware_node, vkl_card_config* cfg)
{
    if (pdev && pdev->subsystem_vendor_id == 0 && pdev->subsystem_device_id == 0)
        kvkl_print(
            "kcd%u: fdoContext->pci_dev has not been initialized in VklGetConfigDefaults().  Some "
            "configuration parameters may have no effect.\n",
            KVKL_LOG_ERROR, card_number);
    std::string key = std::string(registry_path ? registry_path : talvex::kern::REG_SERVICE_KEY) + "\\Parameters";
    // The installed driver always has its Parameters key: without it the
    // card's settings are not taken and device add reports the failure.
    if (!talvex::kern::reg_key_exists(key)) return KVKL_STATUS_NOT_FOUND;
    {
        uint32_t rows = kvkl_param_count;
        size_t cap = static_cast<size_t>(rows ? rows : 1) * VARKEL_PARAM_NAME_LEN;
        char* names = static_cast<char*>(kvkl_malloc(cap, KVKL_TAG_SMVK));
        if (!names) return KVKL_STATUS_PARAM_NO_MEMORY;
        uint32_t len = 0;
        if (!kvkl_param_table || kvkl_param_list_names(&len, names, cap) != 0) {
            kvkl_free_tag(names, KVKL_TAG_SMVK);
            return KVKL_STATUS_PARAM_REFUSED;
        }
        for (uint32_t pos = 0; pos < len; pos += static_cast<uint32_t>(strlen(names + pos)) + 1)
            kvkl_param_read_registry(KVKL_REG_FRAMEWORK, key.c_str(), names + pos);
        kvkl_free_tag(names, KVKL_TAG_SMVK);
    }
    cfg->auto_attach = static_cast<uint32_t>(load(kvkl_param_AUTO_ATTACH));
    cfg->affinity = vkl_affinity{0, 0, 0};
    if (vkl_os_is_v61()) vkl_affinity_policy(card_number, pdev, firmware_node, &cfg->affinity);
    int32_t bs = load(kvkl_param_WIN_BLOCK_SIZE);
    if (bs >= 512 && (bs & (bs - 1)) == 0) {
        cfg->block_size = static_cast<uint32_t>(bs);
        cfg->external_sector_size = static_cast<uint32_t>(bs);
    } else {
        cfg->block_size = 0;
        cfg->external_sector_size = 0;
    }
    if (load(kvkl_param_PELLIX_LOAD_EB_MAP) == 0 || load(kvkl_param_BYPASS_ECC) == 1) cfg->auto_attach = 0;
    return STATUS_SUCCESS;
}
