// Card device binding (see pellix_fdo.h).
#include "driver/binding/pellix_fdo.h"
#include "driver/channel/channel.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <thread>

#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/blockdev/vkl_bdev.h"
#include "driver/control/ctl_common.h"
#include "driver/control/ioctl_lock_state.h"
#include "os/kernel/registry.h"
#include "talvex/card_consts.h"

namespace {

// Binds a card device to the driver through its life: add, hardware preparation, power-up,
// power-down, release and removal. Device add creates one context, reached through dev->context,
// and gives the card its number; preparation maps the register window and counts the pipelines; D0
// entry starts them, and D0 exit or the unwind path stops them. The pipeline objects outlive a
// power cycle and are freed at removal. The interrupt handlers run beside this and are held back
// by the flags working, interrupt_armed and started. Calls into the card layer go through one
// replaceable table.
std::atomic<const pellix_card_layer_ops*> g_card_layer{&pellix_card_layer_default};

}  // namespace

// The acquire load pairs with the release store of the installer, so whoever sees a new table also
// sees the function pointers written into it beforehand.
const pellix_card_layer_ops& pellix_card_layer() { return *g_card_layer.load(std::memory_order_acquire); }

// Null puts the default table back. Only the pointer is kept, so an installed table must stay
// alive until another one replaces it and no caller still uses it.
void pellix_card_layer_install_for_test(const pellix_card_layer_ops* ops)
{
    g_card_layer.store(ops ? ops : &pellix_card_layer_default, std::memory_order_release);
}

namespace {

constexpr const char* kDevMapKey = "SYSTEM/CurrentControlSet/Services/talvex_dax/kcdDevMap";
constexpr const char* kParametersKey = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";
// Four seconds: the longest a device-relations query is held up waiting for D0 entry to finish.
constexpr uint64_t kRelationsWaitUs = 4000000;
constexpr const char* kVersionText = "3.2.8.1350 halvorn@092208b77190";
constexpr const char* kInterfaceGuid = "{A7EF9B8E-5422-4151-932C-CFD0BA4392BE}";
constexpr const char* kChildBusTypeGuid = "{AE0A85F5-CD5D-4B7E-8FB0-67526336F0CB}";
constexpr int32_t kLegacyBusPnpBus = 15;
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(talvex::NT_STATUS_OBJECT_NAME_NOT_FOUND);

// Where the search for an unused number starts. It is reset only by vkl_card_numbers_init;
// releasing a number does not move it back, so a released number below it returns through the
// key's entry for its location and not through this search.
std::atomic<uint32_t> g_next_number{0};
std::atomic<bool> g_banner_done{false};

// The exchange returns the old value, so of two callers racing for one number exactly one sees 0
// and owns it. There is no range check here: n must be below VKL_MAX_DEVICE_NUMBERS.
bool claim(uint32_t n) { return __atomic_exchange_n(&vkl_device_number_claims[n], 1u, __ATOMIC_ACQ_REL) == 0; }

// Numbers that some value of the key already names (data in range only).
bool number_in_map(const talvex::kern::RegValues& values, uint32_t n)
{
    for (const auto& [name, v] : values) {
        if (v.type != talvex::kern::RegType::dword || v.data.size() != 4) continue;
        uint32_t d;
        std::memcpy(&d, v.data.data(), 4);
        if (d == n) return true;
    }
    return false;
}

// The number the key gives this value name when no other value names it too.
bool mapped_alone(const talvex::kern::RegValues& values, const char* value_name)
{
    auto it = values.find(value_name);
    if (it == values.end() || it->second.type != talvex::kern::RegType::dword || it->second.data.size() != 4)
        return false;
    uint32_t n;
    std::memcpy(&n, it->second.data.data(), 4);
    if (n >= VKL_MAX_DEVICE_NUMBERS) return false;
    // The entry itself is skipped by name and the others are compared by number. With A=2, B=2,
    // C=3 the answer is false for A and for B, and true for C.
    for (const auto& [name, v] : values) {
        if (name == it->first || v.type != talvex::kern::RegType::dword || v.data.size() != 4) continue;
        uint32_t d;
        std::memcpy(&d, v.data.data(), 4);
        if (d == n) return false;
    }
    return true;
}

void sleep_us(uint32_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

const char* card_name(const FDO_CONTEXT* fdo) { return fdo->card.name[0] ? fdo->card.name : "kcd??"; }

// What the card layer asks of the device a pipeline is bound to.
const pellix_binding_ops kBindingOps = {
    [](void* ctx, uint32_t index) -> const char* {
        auto* fdo = static_cast<FDO_CONTEXT*>(ctx);
        // The pointer leads into the context itself, so it is valid as long as the context is, and
        // the text behind it changes when D0 entry adds the serial number to the label.
        return index < VKL_MAX_PIPELINES ? fdo->pipes[index].label : nullptr;
    },
    [](void* ctx) { return static_cast<FDO_CONTEXT*>(ctx)->pipeline_count.load(); },
    [](void* ctx, uint32_t index, uint32_t* vector) {
        const vkl_fdo_pipeline* p = index < VKL_MAX_PIPELINES ? &static_cast<FDO_CONTEXT*>(ctx)->pipes[index] : nullptr;
        // The vector is written only when the pipeline has an interrupt and that interrupt is
        // armed; on false the caller's variable is left as it was.
        if (!p || !p->interrupt || !p->interrupt_armed) return false;
        *vector = p->interrupt->vector;
        return true;
    },
};

// Reads a text value of a key; false (logged) when the key cannot be opened,
// true with `out` empty when the key has no such text value.
bool read_key_text(uint32_t card_number, const char* what, const char* key, const char* name, std::string* out)
{
    out->clear();
    if (!talvex::kern::reg_key_exists(key)) {
        kvkl_print("kcd%d failed to open %s registry key with status 0x%X.", KVKL_LOG_WARN,
                   static_cast<int>(card_number), what, static_cast<unsigned>(kStatusObjectNameNotFound));
        return false;
    }
    if (talvex::kern::reg_get_sz(key, name, out) != 0) out->clear();
    return true;
}

// The device may hold a paging file only when the card's serial number is
// named in VKL_PREALLOCATE_MEMORY; hibernation and dump files never.
void set_special_files(FDO_CONTEXT* fdo, vkl_wdf_device* dev)
{
    // Cleared before anything is read, so each early return below leaves the device refusing all
    // three kinds of file.
    dev->paging_support = 0;
    dev->hibernation_support = 0;
    dev->dump_support = 0;
    char key[128];
    vkl_device_key(&fdo->pdev, key, sizeof key);
    std::string serial, list;
    if (!read_key_text(fdo->card_number, "device", key, "serial_number", &serial)) return;
    if (!read_key_text(fdo->card_number, "driver", kParametersKey, "VKL_PREALLOCATE_MEMORY", &list)) return;
    dev->paging_support = vkl_serial_in_list(list.c_str(), serial.c_str()) ? 1 : 0;
}

}  // namespace

// ---- card numbers ------------------------------------------------------------------

uint32_t vkl_assign_card_number(const pci_dev* pdev, uint32_t pipeline_index)
{
    char value_name[64];
    // The fields are decimal, unlike the hexadecimal location in the log lines: domain 0, bus
    // 0x1a, device 0, function 0, pipeline 1 gives "000:026:00.0-1". Stored numbers are found by
    // this exact text, so a change of format would make every card look new.
    std::snprintf(value_name, sizeof value_name, "%3.3d:%3.3d:%2.2d.%d-%d", pdev->domain, pdev->bus, pdev->device,
                  pdev->function, static_cast<int>(pipeline_index));
    talvex::kern::RegValues values;
    // A key that cannot be read counts as an empty map, and the card is then numbered as a new
    // one.
    if (talvex::kern::reg_read_values(kDevMapKey, &values) != 0) values.clear();
    // Which card gets a new number, or wins one the key gives twice, depends
    // on the order of the choices: the platform holds such a choice until the
    // cards started before this one have numbered their pipelines, and the
    // key is read again as they left it. A number of this location alone is
    // taken at once.
    const vkl_wdf_device* dev = pdev->fdo ? pdev->fdo->device : nullptr;
    if (dev && dev->ops && dev->ops->number_turn && !mapped_alone(values, value_name)) {
        dev->ops->number_turn(dev);
        if (talvex::kern::reg_read_values(kDevMapKey, &values) != 0) values.clear();
    }

    // Three choices follow in order: the number the key holds for this location, else the first
    // number from g_next_number on that the key does not name, and, when the chosen one is already
    // claimed, a temporary number.
    uint32_t wanted = VKL_CARD_NUMBER_NONE;
    bool is_new = false;
    auto it = values.find(value_name);
    if (it != values.end() && it->second.type == talvex::kern::RegType::dword && it->second.data.size() == 4) {
        uint32_t n;
        std::memcpy(&n, it->second.data.data(), 4);
        // A number outside the table is not ours to use: pick a new one.
        if (n < VKL_MAX_DEVICE_NUMBERS) wanted = n;
    }
    if (wanted == VKL_CARD_NUMBER_NONE) {
        uint32_t n = g_next_number.load();
        while (n < VKL_MAX_DEVICE_NUMBERS && number_in_map(values, n)) ++n;
        // The counter stays at n and not n + 1: once n is written to the key, the next search
        // steps over it by itself. With the counter at 0 and the key naming 0 and 1, n becomes 2,
        // and the search after that ends at 3.
        g_next_number.store(n);
        if (n >= VKL_MAX_DEVICE_NUMBERS) {
            kvkl_print("Cannot allocate a device number: The maximum number of PCI devices (%d) has been reached.",
                       KVKL_LOG_ERROR, static_cast<int>(VKL_MAX_DEVICE_NUMBERS));
            return VKL_CARD_NUMBER_NONE;
        }
        wanted = n;
        is_new = true;
    }
    // This fails when the key gives two locations the same number and the other one came first, or
    // when a temporary number has taken this one.
    if (!claim(wanted)) {
        kvkl_print(
            "Warning: Failed to claim an already in use device number kcd%d for device %s.  Allocating a "
            "temporary device number.",
            KVKL_LOG_WARN, static_cast<int>(wanted), value_name);
        uint32_t n;
        // Each fetch_add hands out a different candidate, so callers running together do not try
        // the same one. The key is not consulted: a number it keeps for a card that has not
        // started yet can be taken here, and that card then fails its own claim and lands in this
        // loop too. The warning below speaks of this displacement.
        for (;;) {
            n = g_next_number.fetch_add(1);
            if (n >= VKL_MAX_DEVICE_NUMBERS) {
                // Puts the counter back at the limit, so repeated failures do not push it further
                // and further up.
                g_next_number.store(VKL_MAX_DEVICE_NUMBERS);
                kvkl_print("Cannot allocate a device number: The maximum number of PCI devices (%d) has been reached.",
                           KVKL_LOG_ERROR, static_cast<int>(VKL_MAX_DEVICE_NUMBERS));
                return VKL_CARD_NUMBER_NONE;
            }
            if (claim(n)) break;
        }
        kvkl_print(
            "Warning: The temporary device number kcd%d has been allocated for device %s. All following device "
            "number allocations may be displaced. This may affect features such as affinity.",
            KVKL_LOG_WARN, static_cast<int>(n), value_name);
        return n;  // temporary: not stored
    }
    // Reached only after the claim succeeded, so a new number enters the key only when this
    // pipeline really holds it. From then on the same location gets the same number again.
    if (is_new) talvex::kern::reg_set_dword(kDevMapKey, value_name, wanted);
    return wanted;
}

void vkl_card_numbers_init(void)
{
    // Relaxed stores are enough because driver entry calls this before it registers the device-add
    // callback, when nobody claims numbers yet.
    for (uint32_t& c : vkl_device_number_claims) __atomic_store_n(&c, 0u, __ATOMIC_RELAXED);
    g_next_number.store(0);
}

void vkl_release_card_number(uint32_t number)
{
    // A number outside the table is ignored. The release store pairs with the exchange in claim,
    // so the next owner sees what the previous one did before letting go. The key's entry stays,
    // which is how a location gets its number back after a restart.
    if (number < VKL_MAX_DEVICE_NUMBERS) __atomic_store_n(&vkl_device_number_claims[number], 0u, __ATOMIC_RELEASE);
}

// ---- identity, registers -------------------------------------------------------------

bool vkl_parse_subsys(const char* hardware_id, uint16_t* subsystem_device, uint16_t* subsystem_vendor)
{
    const char* p = std::strstr(hardware_id, "SUBSYS_");
    if (!p) return false;
    // Seven is the length of "SUBSYS_". For "SUBSYS_10101234" the digits build 0x10101234, whose
    // upper half 0x1010 is the subsystem device and lower half 0x1234 the subsystem vendor.
    p += 7;
    uint32_t v = 0;
    // Eight hex digits must follow; the scan stops at the terminator.
    for (int i = 0; i < 8; ++i) {
        const char c = p[i];
        // Returning before the outputs are written lets the caller set defaults first and keep
        // them when the text is malformed or too short.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = v << 4 |
            static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
    }
    *subsystem_device = static_cast<uint16_t>(v >> 16);
    *subsystem_vendor = static_cast<uint16_t>(v);
    return true;
}

void GetVklPciInfo(FDO_CONTEXT* fdo, vkl_wdf_device* dev)
{
    pci_dev* p = &fdo->pdev;
    // vkl_assign_card_number follows this link to the device and its number_turn operation, so it
    // has to be set before a number is asked for.
    p->fdo = fdo;
    // These two values stand when the hardware id has no readable SUBSYS_ part, because the parser
    // leaves its outputs alone on failure.
    p->subsystem_vendor_id = talvex::card::pci_vendor_id;
    p->subsystem_device_id = 0x1010;
    char hwid[sizeof dev->hardware_id];
    std::memcpy(hwid, dev->hardware_id, sizeof hwid);
    // The copy takes the whole array, so the last byte is forced to zero in case the id fills it.
    // The text is then upper-cased because the parser looks for "SUBSYS_" in capitals only.
    hwid[sizeof hwid - 1] = '\0';
    for (char* c = hwid; *c; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    vkl_parse_subsys(hwid, &p->subsystem_device_id, &p->subsystem_vendor_id);
    // The low eight bits are the bus and the bits above them the domain: 0x0103 is bus 3 in domain
    // 1.
    p->bus = static_cast<uint8_t>(dev->bus_number & 0xFF);
    p->domain = static_cast<uint16_t>(dev->bus_number >> 8);
    p->ui_slot = dev->has_ui_number ? static_cast<uint16_t>(dev->ui_number) : 0;
    // The device sits in the upper sixteen bits and the function in the lower: 0x00020001 is
    // device 2, function 1.
    p->device = static_cast<uint8_t>(dev->address >> 16);
    p->function = static_cast<uint8_t>(dev->address & 0xFFFF);
    uint8_t cfg[64] = {};
    // Only a complete read is used; otherwise both ids stay zero from the zeroed context.
    // Configuration space is little-endian, so the bytes 34 12 make 0x1234.
    if (dev->ops->config_read(dev, 0, cfg, sizeof cfg) == sizeof cfg) {
        p->vendor_id = static_cast<uint16_t>(cfg[0] | cfg[1] << 8);
        p->device_id = static_cast<uint16_t>(cfg[2] | cfg[3] << 8);
    }
    std::snprintf(p->location, sizeof p->location, "(%d,%d)", p->bus, p->ui_slot);
}

uint32_t vkl_read_pipeline_count(const kvkl_reg_window* w)
{
    // Only a card whose low seven kind bits are 3 is asked for its count; any other kind is taken
    // as having one pipeline. A result of 0 means that the card cannot be held, and hardware
    // preparation fails on it.
    if ((kvkl_read_csr(w->reg_page + PELLIX_REG_KIND, w) & 0x7F) != 3) return 1;
    uint32_t n = kvkl_read_csr(w->reg_page + PELLIX_REG_PIPELINES, w);
    if (n == PELLIX_MAGIC_CAFE) return 1;
    // The context has two pipeline slots: a card reporting none, or more than
    // two, cannot be held.
    return n >= 1 && n <= VKL_MAX_PIPELINES ? n : 0;
}

// A missing or empty name and a lone slash select pipeline 0; one leading slash of either kind is
// skipped. With two pipelines "\1" gives 1, while "\2" and "\x" give -1. A fifth digit is refused,
// so the value stays at or below 9999 and cannot overflow.
int vkl_pipeline_from_name(const char* name, uint32_t pipeline_count)
{
    if (!name || !*name) return 0;
    const char* p = name;
    if (*p == '\\' || *p == '/') ++p;
    if (*p == '\0') return 0;
    uint32_t v = 0;
    for (const char* c = p; *c; ++c) {
        if (*c < '0' || *c > '9' || c - p >= 4) return -1;
        v = v * 10 + static_cast<uint32_t>(*c - '0');
    }
    return v < pipeline_count ? static_cast<int>(v) : -1;
}

// ---- device add / remove -----------------------------------------------------------

NTSTATUS vkl_evt_device_add(vkl_wdf_device* dev)
{
    // The exchange lets only the first add print the banner, also when several devices are added
    // at the same time.
    if (!g_banner_done.exchange(true))
        kvkl_print("Varkel Talvex DAX v %s\r\nBuilt on %s %s\r\n", KVKL_LOG_INFO, kVersionText, __DATE__, __TIME__);
    kvkl_param_read_registry(0, kParametersKey, "parallel_attach");
    auto* fdo = static_cast<FDO_CONTEXT*>(kvkl_zalloc(sizeof(FDO_CONTEXT), KVKL_TAG_KOBJ));
    if (!fdo) return static_cast<NTSTATUS>(talvex::NT_STATUS_INSUFFICIENT_RESOURCES);
    // Set before the number is assigned: the assignment reaches the device through
    // pdev->fdo->device, and with a null there it would skip waiting for its turn.
    fdo->device = dev;
    dev->context = fdo;
    GetVklPciInfo(fdo, dev);
    fdo->card_number = vkl_assign_card_number(&fdo->pdev, 0);
    fdo->pipes[0].card_number = fdo->card_number;
    for (uint32_t i = 0; i < VKL_MAX_PIPELINES; ++i) fdo->pipes[i].index = i;
    std::snprintf(fdo->card.name, sizeof fdo->card.name, "kcd%u", fdo->card_number);
    if (fdo->card_number == VKL_CARD_NUMBER_NONE) {
        // Without a number the card has no name to be reached by.
        dev->context = nullptr;
        kvkl_free(fdo);
        return STATUS_UNSUCCESSFUL;
    }
    kvkl_print("kcd%d at %04x:%02x:%02x.%x\n", KVKL_LOG_INFO, static_cast<int>(fdo->card_number), fdo->pdev.domain,
               fdo->pdev.bus, fdo->pdev.device, fdo->pdev.function);
    // Starts as a failure, so a relations query does not scan for children before a D0 entry has
    // succeeded.
    fdo->last_d0_status = STATUS_UNSUCCESSFUL;

    vkl_card_config cfg{};
    // A failure here only warns. The configuration was zeroed above, so what the call did not fill
    // in is taken over as zero.
    NTSTATUS cst = VklGetConfigDefaults(nullptr, fdo->card_number, &fdo->pdev, -1, &cfg);
    if (!NT_SUCCESS(cst))
        kvkl_print("%s: Unable to read the default configuration parameters, status = 0x%x.", KVKL_LOG_WARN,
                   card_name(fdo), static_cast<unsigned>(cst));
    fdo->auto_attach = cfg.auto_attach;
    fdo->block_size = cfg.block_size;
    fdo->external_sector_size = cfg.external_sector_size;
    fdo->affinity_mask = cfg.affinity.mask;
    fdo->numa_node = cfg.affinity.node;
    fdo->processor_group = cfg.affinity.group;
    if (kvkl_param_VKL_CHUNK_ENABLE) {
        // The chunk manager takes its size from its own variable.
        kvkl_chunk_size_mb = kvkl_param_VKL_CHUNK_SIZE_MB;
        kvkl_chunk_init();
    }
    kvkl_event_init(&fdo->d0_done, 1, 0);
    for (vkl_fdo_pipeline& p : fdo->pipes) {
        kvkl_event_init(&p.disk_created, 1, 0);
        p.interrupt_armed = 0;
    }
    fdo->relations_pending = kvkl_param_PARALLEL_ATTACH ? 1 : 0;

    char link[64];
    std::snprintf(link, sizeof link, "\\DosDevices\\kcd%u", fdo->card_number);
    // D0 entry refuses to run while this is null, so it also marks a device whose add got this
    // far; the failure path below and removal clear it again.
    dev->wdm_device = fdo;
    NTSTATUS st = dev->ops->create_symlink(dev, link, link);
    if (!NT_SUCCESS(st)) {
        vkl_release_card_number(fdo->card_number);
        dev->wdm_device = nullptr;
        dev->context = nullptr;
        kvkl_free(fdo);
        return st;
    }
    fdo->link_created = 1;
    vkl_wdf_bus_info* bus = &dev->child_list.bus_info;
    std::snprintf(bus->bus_type, sizeof bus->bus_type, "%s", kChildBusTypeGuid);
    bus->legacy_bus_type = kLegacyBusPnpBus;
    bus->bus_number = 0;
    dev->child_list.bus_info_set = 1;
    // A slot without an interrupt object stays null and is skipped. The index stored here tells
    // the DPC which pipeline to serve; with line interrupts the ISR overwrites it for each
    // interrupt.
    for (uint32_t i = 0; i < VKL_MAX_PIPELINES; ++i) {
        fdo->pipes[i].interrupt = dev->interrupts[i];
        if (dev->interrupts[i]) {
            dev->interrupts[i]->device = dev;
            dev->interrupts[i]->pipeline_index = i;
            dev->interrupts[i]->isr = vkl_evt_isr;
            dev->interrupts[i]->dpc = vkl_evt_dpc;
        }
    }
    // Needs the location from GetVklPciInfo and the card number, so it comes after both. The
    // serial number it looks up is the one an earlier D0 entry stored.
    set_special_files(fdo, dev);
    return STATUS_SUCCESS;
}

void vkl_evt_device_remove(vkl_wdf_device* dev)
{
    auto* fdo = dev->context;
    // A failed add leaves no context behind, so there is nothing to undo.
    if (!fdo) return;
    if (fdo->link_created) {
        char link[64];
        std::snprintf(link, sizeof link, "\\DosDevices\\kcd%u", fdo->card_number);
        dev->ops->delete_symlink(dev, link);
    }
    // Gives back pipeline 0's number, which is the card's own. The numbers of further pipelines
    // are claimed and released with the working state.
    vkl_release_card_number(fdo->card_number);
    // The pipeline objects are freed here and not at D0 exit, which lets the next D0 entry use
    // them again. Nothing is stopped at this point, so the working state must have been left
    // first.
    for (vkl_fdo_pipeline& p : fdo->pipes)
        if (p.pipeline) pellix_card_layer().pipeline_free(p.pipeline);
    kvkl_event_destroy(&fdo->d0_done);
    for (vkl_fdo_pipeline& p : fdo->pipes) kvkl_event_destroy(&p.disk_created);
    dev->wdm_device = nullptr;
    dev->context = nullptr;
    kvkl_free(fdo);
}

// ---- hardware preparation / release ------------------------------------------------------

NTSTATUS vkl_evt_prepare_hardware(vkl_wdf_device* dev, const vkl_wdf_resource* res, uint32_t count)
{
    FDO_CONTEXT* fdo = dev->context;
    for (uint32_t i = 0; i < count; ++i) {
        if (res[i].type == VKL_RES_INTERRUPT && (res[i].flags & VKL_RES_INTERRUPT_MESSAGE)) fdo->msi = 1;
        if (res[i].type == VKL_RES_MEMORY && res[i].length >= PELLIX_MIN_BAR_LENGTH) {
            // When several memory resources are long enough the last one wins, and the mapping
            // made before it is dropped here so that it does not leak.
            if (fdo->bar_va) kvkl_unmap_io_space(fdo->bar_va, fdo->bar_length);
            fdo->bar_va = kvkl_map_io_space(res[i].start, res[i].length);
            if (!fdo->bar_va) {
                kvkl_print("Failed to map control bar at physical address %p, length %d", KVKL_LOG_ERROR,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(res[i].start)),
                           static_cast<int>(res[i].length));
                fdo->bar_length = 0;
                return static_cast<NTSTATUS>(talvex::NT_STATUS_INSUFF_SERVER_RESOURCES);
            }
            fdo->bar_phys = res[i].start;
            fdo->bar_length = res[i].length;
        }
    }
    if (!fdo->bar_va) {
        kvkl_print("Control BAR has not been set!", KVKL_LOG_ERROR);
        return STATUS_UNSUCCESSFUL;
    }
    pellix_card* card = &fdo->card;
    // Wipes the card record at every preparation, including the name device add wrote, so the
    // name, the PCI link and the interrupt mode are all filled in again below.
    std::memset(card, 0, sizeof *card);
    card->pdev = &fdo->pdev;
    std::snprintf(card->name, sizeof card->name, "kcd%u", fdo->card_number);
    vkl_setup_window(&card->window, fdo->bar_va, 0);
    card->msi = fdo->msi;
    pellix_card_layer().check_hw_reset(card);
    fdo->pipeline_count = vkl_read_pipeline_count(&card->window);
    if (fdo->pipeline_count == 0) {
        kvkl_print("%s: card reports more pipelines than the driver supports\n", KVKL_LOG_ERROR, card_name(fdo));
        return STATUS_UNSUCCESSFUL;
    }
    for (uint32_t i = 0; i < fdo->pipeline_count; ++i) {
        char ref[16];
        std::snprintf(ref, sizeof ref, "%u", fdo->card_number + i);
        NTSTATUS st = dev->ops->create_interface(dev, kInterfaceGuid, ref);
        if (!NT_SUCCESS(st)) return st;
    }
    return STATUS_SUCCESS;
}

NTSTATUS vkl_evt_filter_resources(vkl_wdf_device* dev, vkl_irq_affinity_desc* irqs, uint32_t count)
{
    FDO_CONTEXT* fdo = dev->context;
    // Without a context there is no affinity to apply, and the descriptors stay as the platform
    // made them. Otherwise each descriptor gets the one card-wide setting read at device add.
    if (!fdo) return STATUS_SUCCESS;
    const vkl_affinity card{fdo->affinity_mask, fdo->numa_node, fdo->processor_group};
    for (uint32_t i = 0; i < count; ++i) vkl_affinity_apply(fdo->card_number, &card, &irqs[i]);
    return STATUS_SUCCESS;
}

NTSTATUS vkl_evt_release_hardware(vkl_wdf_device* dev)
{
    FDO_CONTEXT* fdo = dev->context;
    if (fdo && fdo->bar_va) {
        kvkl_unmap_io_space(fdo->bar_va, fdo->bar_length);
        // Clearing the address makes a second release do nothing, and keeps the next preparation
        // from unmapping the old window again.
        fdo->bar_va = 0;
        fdo->bar_length = 0;
    }
    return STATUS_SUCCESS;
}

// ---- working state ---------------------------------------------------------------------

static void pipeline_unwind(FDO_CONTEXT* fdo, uint32_t i)
{
    // Undoes one pipeline of a failed D0 entry and copes with a half-finished one, as each step
    // tests whether it applies. The pipeline object is kept for the next attempt.
    vkl_fdo_pipeline* p = &fdo->pipes[i];
    if (p->link_created) {
        char link[64];
        std::snprintf(link, sizeof link, "\\DosDevices\\kcd%u", p->card_number);
        fdo->device->ops->delete_symlink(fdo->device, link);
        p->link_created = 0;
    }
    if (p->pipeline && p->started) {
        // The channel is quiesced while its controller still runs, and the interrupt is disarmed
        // only after both calls, the same order as in D0 exit.
        pellix_card_layer().channel_quiesce(p->pipeline);
        pellix_card_layer().stop_controller(p->pipeline);
    }
    p->interrupt_armed = 0;
    p->started = 0;
    fdo->card.pipelines[i] = nullptr;
    // Callers unwind from the last pipeline to the first, so with two of them the count goes from
    // 2 to 1 and then to 0.
    if (fdo->card.pipeline_count > i) fdo->card.pipeline_count = static_cast<uint8_t>(i);
    // Pipeline 0 shares the card's number, which must survive a failed entry because the card
    // stays added.
    if (i > 0) vkl_release_card_number(p->card_number);
}

NTSTATUS vkl_evt_d0_entry(vkl_wdf_device* dev)
{
    FDO_CONTEXT* fdo = dev->context;
    if (!dev->wdm_device || !fdo) return STATUS_UNSUCCESSFUL;
    // The forced setting applies on every platform version, the ordinary one only where
    // vkl_os_is_v61() is false.
    if (kvkl_param_FORCE_ENABLE_PCIE_DEVICE_CONTROL_FIX ||
        (kvkl_param_ENABLE_PCIE_DEVICE_CONTROL_FIX && !vkl_os_is_v61()))
        kvkl_pcie_devctl_fix(&fdo->pdev);
    pellix_card_layer().check_hw_reset(&fdo->card);
    NTSTATUS status = STATUS_SUCCESS;
    int err = 0;
    uint32_t failing = 0;
    uint32_t reached = 0;  // pipelines 0 .. reached - 1 were set up (and may run)
    for (uint32_t i = 0; i < fdo->pipeline_count; ++i) {
        vkl_fdo_pipeline* p = &fdo->pipes[i];
        // Raised before any step that can fail, so the unwind also covers the pipeline that failed
        // halfway.
        reached = i + 1;
        if (i == 0) {
            p->card_number = fdo->card_number;
        } else {
            // Claimed anew at each entry, since D0 exit and the unwind release it. The device map
            // normally hands the same number back.
            p->card_number = vkl_assign_card_number(&fdo->pdev, i);
            kvkl_print("kcd%d at %04x:%02x:%02x.%x-%d\n", KVKL_LOG_INFO, static_cast<int>(p->card_number),
                       fdo->pdev.domain, fdo->pdev.bus, fdo->pdev.device, fdo->pdev.function, static_cast<int>(i));
        }
        p->bdev = nullptr;
        p->started = 0;
        vkl_setup_window(&p->window, fdo->bar_va, i);
        std::snprintf(p->label, sizeof p->label, "kcd%u", p->card_number);
        std::snprintf(p->serial, sizeof p->serial, "0");
        if (kvkl_read_csr(p->window.reg_page + PELLIX_REG_FW_EXT, &p->window) == 0) {
            kvkl_print("%s: pipeline %d not fully configured\n", KVKL_LOG_ERROR, card_name(fdo), static_cast<int>(i));
            err = -EINVAL;
            failing = i;
            fdo->pipeline_count = i + 1;
            break;
        }
        // An object left from an earlier entry is used again; only the first entry allocates.
        if (!p->pipeline) p->pipeline = pellix_card_layer().pipeline_alloc();
        if (!p->pipeline) {
            err = -ENOMEM;
            failing = i;
            break;
        }
        fdo->card.pipelines[i] = p->pipeline;
        fdo->card.pipeline_count = static_cast<uint8_t>(i + 1);
        if (i == 0) fdo->card.master = p->pipeline;
        const pellix_binding binding{&kBindingOps, fdo, &fdo->pdev, fdo->bar_length};
        pellix_card_layer().pipeline_setup(p->pipeline, i, &binding, fdo->bar_va, fdo->pdev.bus, &p->window,
                                           fdo->numa_node, p->label);
        int r = pellix_card_layer().start_controller(p->pipeline, p->card_number, i, fdo->pipes[0].pipeline);
        if (r < 0) {
            err = r;
            failing = i;
            break;
        }
        p->started = 1;
        // Post-registration starts the channel and waits for its
        // completions: the pipeline's interrupts are expected from here.
        p->interrupt_armed = 1;
        // The ISR turns every interrupt away while this is 0, so it must be set before
        // post-registration waits for completions, not just at the end of the entry.
        fdo->working.store(1);
        r = pellix_card_layer().post_register(p->pipeline);
        if (r == 0) {
            std::snprintf(p->serial, sizeof p->serial, "%s", pellix_card_layer().serial_text(p->pipeline));
            WriteDeviceSerialNumber(&fdo->pdev, p->serial);
        } else {
            if (!pellix_card_layer().in_minimal_mode(p->pipeline))
                kvkl_print("kcd%u: Pellix initialization failed with error code 0x%08X.", KVKL_LOG_ERROR,
                           p->card_number, static_cast<unsigned>(r));
            // Unlike a failed start, this does not leave the loop: the remaining pipelines are
            // still brought up, and a negative err then has all of them unwound below.
            status = STATUS_UNSUCCESSFUL;
            err = r;
            failing = i;
        }
        char label[sizeof p->label];
        // Number 1 with serial "AB12" gives "kcd1-AB12". When post-registration failed, the serial
        // is still the "0" set above and the label reads "kcd1-0".
        std::snprintf(label, sizeof label, "kcd%u-%s", p->card_number, p->serial);
        std::memcpy(p->label, label, sizeof label);
        if (i > 0 && p->card_number != VKL_CARD_NUMBER_NONE) {
            char link[64], target[64];
            std::snprintf(link, sizeof link, "\\DosDevices\\kcd%u", p->card_number);
            // The link of a further pipeline leads back to the card's own device with the pipeline
            // index as file name. Opening kcd1 on card kcd0 thus arrives in vkl_evt_file_create as
            // "\1", which selects pipeline 1.
            std::snprintf(target, sizeof target, "\\DosDevices\\kcd%u\\%u", fdo->card_number, i);
            status = dev->ops->create_symlink(dev, link, target);
            if (!NT_SUCCESS(status)) {
                // A failed entry gets no working-state exit: nothing may stay started.
                for (uint32_t j = reached; j-- > 0;) pipeline_unwind(fdo, j);
                fdo->working.store(0);
                return status;
            }
            p->link_created = 1;
        }
    }
    if (err < 0) {
        // Every pipeline set up is undone, also those after the failing one
        // that started (a failed entry gets no working-state exit).
        for (uint32_t i = reached; i-- > 0;) pipeline_unwind(fdo, i);
        fdo->working.store(0);
        int row = kvkl_errno_lookup(err);
        kvkl_print("%s: Driver probe on pipeline %d failed with error %d: %s\n", KVKL_LOG_ERROR, card_name(fdo),
                   static_cast<int>(failing), err, kvkl_errno_table[row].message);
        // Written before the event is set, because the relations query reads it as soon as it
        // wakes. The event is set on this failure too, so the query need not sit out its full four
        // seconds.
        fdo->last_d0_status = STATUS_UNSUCCESSFUL;
        if (kvkl_param_PARALLEL_ATTACH) kvkl_event_set(&fdo->d0_done);
        return STATUS_UNSUCCESSFUL;
    }
    fdo->working.store(1);
    for (uint32_t i = 0; i < fdo->pipeline_count; ++i)
        fdo->pipes[i].interrupt_armed.store(fdo->pipes[i].started.load());
    // Requests are let in only when the entry ends with a success status; D0 exit closes the queue
    // again before it touches a pipeline.
    if (NT_SUCCESS(status)) dev->queue_started.store(true);
    fdo->last_d0_status = status;
    if (kvkl_param_PARALLEL_ATTACH) kvkl_event_set(&fdo->d0_done);
    return status;
}

NTSTATUS vkl_evt_d0_exit(vkl_wdf_device* dev)
{
    FDO_CONTEXT* fdo = dev->context;
    NTSTATUS result = STATUS_SUCCESS;
    if (!fdo) return result;
    // Makes the first relations query after the next power-up wait for that entry again.
    if (kvkl_param_PARALLEL_ATTACH) fdo->relations_pending = 1;
    dev->queue_started.store(false);
    for (uint32_t i = 0; i < fdo->pipeline_count; ++i) {
        vkl_fdo_pipeline* p = &fdo->pipes[i];
        if (i > 0 && p->link_created) {
            char link[64];
            std::snprintf(link, sizeof link, "\\DosDevices\\kcd%u", p->card_number);
            // A failure is remembered for the return value, but the teardown goes on, as the
            // hardware has to be stopped in any case.
            result = dev->ops->delete_symlink(dev, link);
            p->link_created = 0;
        }
        // The layers are taken down from the top: first the disk queue, then the block device,
        // then the channel and its controller, so nothing above still sends work to a layer that
        // has stopped.
        if (p->disk_present) vkl_disk_layer().stop_queue(fdo, i);
        if (p->bdev) vkl_bdev_detach(p->bdev, 0);
        p->bdev = nullptr;
        if (p->pipeline && p->started) {
            pellix_card_layer().channel_quiesce(p->pipeline);
            pellix_card_layer().stop_controller(p->pipeline);
        }
        kvkl_writel(1, p->window.region[2] + PELLIX_INTERRUPT_MASK_OFFSET);
        // The pipeline stays armed and started during this millisecond, so an interrupt raised
        // just before the write above is still recognised by the ISR and handled by the DPC.
        sleep_us(1000);
        if (i + 1 == fdo->pipeline_count) fdo->working.store(0);
        p->interrupt_armed = 0;
        p->started = 0;
        fdo->card.pipelines[i] = nullptr;
        if (i > 0) vkl_release_card_number(p->card_number);
    }
    fdo->card.pipeline_count = 0;
    // Also covers a card with a pipeline count of 0, for which the loop never runs.
    fdo->working.store(0);
    kvkl_writel(1, fdo->card.window.region[2] + 0x64);
    // Each barrier keeps the register write before it ahead of whatever follows, so the two writes
    // reach the card in this order.
    kvkl_mb();
    kvkl_writel(2, fdo->card.window.region[2] + 0);
    kvkl_mb();
    return result;
}

// ---- interrupts ----------------------------------------------------------------------

bool vkl_evt_isr(vkl_wdf_interrupt* irq, uint32_t)
{
    vkl_wdf_device* dev = irq->device;
    FDO_CONTEXT* fdo = dev->context;
    // False tells the platform that the interrupt is not this device's. Outside the working state
    // the registers are not touched, as they may not be mapped.
    if (!fdo || !fdo->working.load()) return false;
    // A message interrupt belongs to this device alone and keeps the pipeline index given at
    // device add, so no register has to be read to find its source.
    if (fdo->msi) {
        dev->ops->queue_dpc(irq);
        return true;
    }
    for (uint32_t i = 0; i < fdo->pipeline_count; ++i) {
        vkl_fdo_pipeline* p = &fdo->pipes[i];
        // A line interrupt does not say which pipeline raised it, so the armed ones are asked in
        // turn, and the first with something pending is served.
        if (!p->interrupt_armed || !p->pipeline || !pellix_card_layer().interrupt_pending(p->pipeline)) continue;
        // The DPC of an earlier interrupt may be reading it.
        __atomic_store_n(&irq->pipeline_index, i, __ATOMIC_RELAXED);
        // The source is masked before the DPC is queued; otherwise a line that stays asserted
        // would raise the interrupt again before the DPC has run.
        kvkl_writel(1, p->window.region[2] + PELLIX_INTERRUPT_MASK_OFFSET);
        kvkl_mb();
        return dev->ops->queue_dpc(irq);
    }
    return false;
}

void vkl_evt_dpc(vkl_wdf_interrupt* irq, vkl_wdf_device* dev)
{
    FDO_CONTEXT* fdo = dev->context;
    // Without an interrupt object the call serves pipeline 0. The checks below let a DPC that runs
    // after the pipeline was stopped end without touching it.
    const uint32_t i = irq ? __atomic_load_n(&irq->pipeline_index, __ATOMIC_RELAXED) : 0;
    if (!fdo || i >= VKL_MAX_PIPELINES) return;
    vkl_fdo_pipeline* p = &fdo->pipes[i];
    if (p->pipeline && p->started) pellix_card_layer().process_interrupts(p->pipeline);
}

// ---- files -----------------------------------------------------------------------------

NTSTATUS vkl_evt_file_create(vkl_wdf_device* dev, vkl_wdf_file* file, const char* name)
{
    FDO_CONTEXT* fdo = dev->context;
    std::memset(file, 0, sizeof *file);
    std::snprintf(file->name, sizeof file->name, "%s", name ? name : "");
    // A name that selects no pipeline slot of this card is refused, rather than
    // silently addressing pipeline 0.
    const uint32_t slots = fdo && fdo->pipeline_count ? fdo->pipeline_count.load() : 1u;
    // Until preparation has read the pipeline count there is one slot, so an empty name opens
    // pipeline 0 while "\1" is refused.
    int index = vkl_pipeline_from_name(name, slots);
    if (index < 0) return static_cast<NTSTATUS>(talvex::NT_STATUS_NO_SUCH_DEVICE);
    file->pipeline_index = static_cast<uint32_t>(index);
    return STATUS_SUCCESS;
}

void vkl_evt_file_cleanup(vkl_wdf_device* dev, vkl_wdf_file* file)
{
    // What the file's requests left held is released with it, also when its
    // process died: the channel shares it opened on any pipeline, and what
    // its own pipeline's requests hold (the IOCTL lock).
    FDO_CONTEXT* fdo = dev ? dev->context : nullptr;
    // Goes over every slot and not just pipeline_count of them, because a file may have opened
    // shares on pipelines other than its own. A missing context ends the loop at once.
    for (uint32_t i = 0; fdo && i < VKL_MAX_PIPELINES; i++) {
        pellix_pipeline* pipe = fdo->pipes[i].pipeline;
        nand_dev* channel = pipe && fdo->pipes[i].started ? pellix_card_layer().channel(pipe) : nullptr;
        if (!channel) continue;
        vkl_ctl_share_drop_file(channel, file);
        // The hook runs for the file's own pipeline only, after its shares are dropped. It is
        // loaded once, so the pointer tested is also the one called, even if it is changed
        // meanwhile.
        if (i == file->pipeline_index)
            if (auto hook = __atomic_load_n(&vkl_file_closed_hook, __ATOMIC_ACQUIRE)) hook(channel, file);
    }
    // Locked-page lists are not left behind by any request on this platform.
    file->locked_pages = nullptr;
    file->locked_map = nullptr;
}

// ---- parallel attach, device key ---------------------------------------------------------

bool vkl_pnp_relations_preprocess(vkl_wdf_device* dev)
{
    FDO_CONTEXT* fdo = dev->context;
    // False leaves the query to the platform's normal handling; true, returned below, means it was
    // dealt with here.
    if (!fdo || !kvkl_param_PARALLEL_ATTACH || !fdo->relations_pending) return false;
    // Cleared before the wait, so later queries pass straight through until D0 exit sets it again.
    fdo->relations_pending = 0;
    // After a timeout or a failed entry the children are not scanned, yet the query still counts
    // as handled.
    if (kvkl_event_wait(&fdo->d0_done, kRelationsWaitUs, 0) == 1 && NT_SUCCESS(fdo->last_d0_status))
        vkl_disk_layer().scan_children(dev);
    return true;
}

// Here the location is hexadecimal: bus 0x1a gives "0000:1a:00.0", where the device map would say
// 026. The reader and the writer of the serial number both build their key here, so they have to
// change together.
void vkl_device_key(const pci_dev* pdev, char* out, size_t size)
{
    std::snprintf(out, size, "SYSTEM/CurrentControlSet/Enum/PCI/%04x:%02x:%02x.%x/Device Parameters", pdev->domain,
                  pdev->bus, pdev->device, pdev->function);
}

bool vkl_serial_in_list(const char* list, const char* serial)
{
    // An empty serial (a card never started) would match any list.
    if (!list || !serial || !*serial) return false;
    const size_t n = std::strlen(serial);
    const size_t len = std::strlen(list);
    // The serial may match at any position and in either case: "cd34" is found in "AB12;CD34" at i
    // = 5, the last start that fits, as 5 + 4 = 9. Writing the test as i + n keeps it right for a
    // serial longer than the list, where len - n would wrap around.
    for (size_t i = 0; i + n <= len; ++i)
        if (strncasecmp(list + i, serial, n) == 0) return true;
    return false;
}

// Called after post-registration has succeeded. The stored text is what set_special_files reads at
// the next device add, before the card itself can be asked.
int WriteDeviceSerialNumber(const pci_dev* pdev, const char* serial)
{
    char key[128];
    vkl_device_key(pdev, key, sizeof key);
    return talvex::kern::reg_set_sz(key, "serial_number", serial);
}
