// The card handle's group loaders: one request per group (a few read more),
// the group's result recorded before any value is stored, so that a failure is
// replayed from the cache without a new request until the cache is flushed.
#include "lib/core/dax_tvx.h"

#include "lib/core/dax_access.h"
#include "lib/core/dax_devctl.h"
#include "lib/core/dax_helpers.h"
#include "lib/core/dax_ioctl.h"
#include "os/win32/win32.h"
#include "talvex/ioctl_channel.h"
#include "talvex/ioctl_history.h"
#include "talvex/ioctl_identity.h"
#include "talvex/ioctl_lebmap.h"
#include "talvex/ioctl_media.h"
#include "talvex/ioctl_records.h"
#include "talvex/ioctl_sensors.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

namespace dax {

namespace {

// A text field of an answer, terminated at its end at the latest.
template <size_t N>
std::string text_of(const char (&field)[N])
{
    // Copies the field up to its first zero byte, or all N bytes when there is none. An answer
    // that fills its field completely therefore reads correctly, where a plain C-string copy would
    // run on into the next field.
    return std::string(field, strnlen(field, N));
}

// Joins three numbers with dots: 3, 2 and 8 give "3.2.8". The parts are neither padded nor
// range-checked, so callers choose a store limit that fits their widest value.
std::string join3(uint32_t a, uint32_t b, uint32_t c)
{
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// The FPGA system monitor's transfer functions.
float temperature(uint16_t x) { return static_cast<float>((x >> 6) * 503.975 / 1024 - 273.15); }
// The sample sits in the upper 10 bits of the word, so the low 6 are dropped before scaling to a 3
// V full range. A raw 21824 is sample 341, and 341 / 1024 * 3 gives about 0.999 V.
float voltage(uint16_t x) { return static_cast<float>((x >> 6) / 1024.0 * 3.0); }

// Wall-clock time in seconds, or -1 when the clock is unusable; std::time reports its own failure
// as -1 too. Callers must test for a negative result before converting to unsigned, or it would
// turn into a huge time.
int64_t now_seconds()
{
    const int64_t t = static_cast<int64_t>(std::time(nullptr));
    return t > 32503680000LL ? -1 : t;  // beyond the year 3000
}

// The card kind's gate of the exported accessors: the caller's rights apply.
dax_error_code tvx_gate(handle_base* h, dax_attribute_id id, dax_error_record* err)
{
    return dax_check_kind_attribute_access(h, DAX_KIND_TVX, id, err);
}

// The erase-count answer: its header's words, then a count per LEB.
constexpr size_t kEraseCountHeaderWords = sizeof(varkel_ioctl_leb_list) / sizeof(uint32_t);
// The erase-count buffer is a vector of 32-bit words with the header copied over its front. A
// header that is not a whole number of words would make the first count start in the middle of an
// element.
static_assert(sizeof(varkel_ioctl_leb_list) % sizeof(uint32_t) == 0);

constexpr char kBuildIdentification[] = "3.2.8.1350 halvorn@092208b77190";

}  // namespace

// Entry point for loading one group: it opens the device, runs the group's loader and closes again
// on both outcomes. If opening fails, no loader runs. The loader's code is what the caller gets,
// and the result of the close is not looked at.
dax_error_code tvx_handle::load_attribute_group(uint16_t group, dax_error_record* err)
{
    if (dax_error_code code = open(err)) return code;
    const dax_error_code code = run_group_loader(group, err);
    close(err);
    return code;
}

dax_error_code tvx_handle::run_group_loader(uint16_t group, dax_error_record* err)
{
    // The cases are generated from the .def table, one for each entry, each passing the group
    // number on so that a loader records its result under the right group. A group without an
    // entry counts as success and stores nothing.
    switch (group) {
#define DAX_TVX_GROUP_LOADER(n, loader) \
    case n:                             \
        return loader(group, err);
#include "lib/core/dax_tvx_groups.def"
#undef DAX_TVX_GROUP_LOADER
    default: return 0;  // group 22 has no loader
    }
}

// ---- identity and versions ----

dax_error_code tvx_handle::load_api_version(uint16_t group, dax_error_record* err)
{
    // This loader calls DeviceIoControl itself and uses one structure as both input and output. A
    // failure goes through two translations, from the Windows error to errno and from errno to the
    // library's code, so the errno step has to come first.
    varkel_ioctl_api_version v{};
    DWORD got = 0;
    dax_error_code code = 0;
    if (!DeviceIoControl(dax_os_handle_to_native(device_record->handle),
                         varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_API_VERSION), &v, sizeof v, &v, sizeof v, &got,
                         nullptr)) {
        dax_failed_call_to_errno(GetLastError());
        code = dax_errno_to_error(errno, err);
    }
    record_group_result(group, code, err);
    if (code) {
        // A failed query still stores the compatibility flag, as 0, so that a reader of that
        // attribute gets a plain "no" although the group itself failed. The version numbers stay
        // absent.
        put_u8_value(DAX_ATTR_IOCTL_API_COMPATIBLE, 0);
        return code;
    }
    put_u32_value(DAX_ATTR_IOCTL_API_VERSION_MAJOR, v.major);
    put_u32_value(DAX_ATTR_IOCTL_API_VERSION_MINOR, v.minor);
    // Compatibility is judged from the major and minor numbers together, on the version the driver
    // just answered with, not on the zeros sent in the request.
    put_u8_value(DAX_ATTR_IOCTL_API_COMPATIBLE, dax_api_compatible(v.major, v.minor));
    return 0;
}

dax_error_code tvx_handle::load_beacon_state(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_beacon b{};
    b.command = VARKEL_BEACON_QUERY;
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_BEACON, &b, err)) return code;
    put_u8_value(DAX_ATTR_BEACON_STATE, b.state != 0);  // the answer, not the command echoed
    return 0;
}

// Decides whether preallocation is on for this card by looking for its serial number in the
// comma-separated list held by the driver parameter. The serial number is needed first; if it is
// unavailable, the loader returns before it records a result for this group.
dax_error_code tvx_handle::load_prealloc_enabled(uint16_t group, dax_error_record* err)
{
    if (dax_error_code code = require_attribute(DAX_ATTR_SERIAL_NUMBER, err)) return code;
    std::string list;
    const dax_error_code code = read_param_text("VKL_PREALLOCATE_MEMORY", &list);
    record_group_result(group, code, err);
    if (code) return code;
    const char* serial = "";
    get_string_value(DAX_ATTR_SERIAL_NUMBER, &serial);
    bool found = false;
    size_t start = 0;
    for (;;) {
        const size_t end = list.find(',', start);
        // Compares whole list elements, not substrings: with the list "A12,B7" the serial "B7"
        // matches but "A1" does not. Spaces around an element are not trimmed, so they count as
        // part of it. The last element has no comma after it and is taken up to the end of the
        // text.
        if (list.substr(start, end == std::string::npos ? std::string::npos : end - start) == serial) found = true;
        if (end == std::string::npos) break;
        // Steps past the comma. The loop ends only after the element behind the last comma has
        // been compared, so a list with a single entry is handled as well.
        start = end + 1;
    }
    put_u8_value(DAX_ATTR_PREALLOC_ENABLED, found);
    return 0;
}

dax_error_code tvx_handle::load_device_name_and_label(uint16_t group, dax_error_record* err)
{
    // The nothrow form yields null instead of an exception, which is turned into an error code.
    // That return comes before the request, so no result is recorded here and a later read can try
    // again.
    auto* a = new (std::nothrow) varkel_ioctl_adapter_info{};
    if (!a) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    const dax_error_code code = group_request(group, VARKEL_IOCTL_GET_ADAPTER_INFO, a, err);
    if (code == 0) {
        // An empty name or label is not stored, so the attribute stays absent instead of reading
        // as an empty text. load_device_paths depends on the name being stored here.
        if (std::string name = text_of(a->device_name); !name.empty())
            put_string_value(DAX_ATTR_DEVICE_NAME, name.c_str(), 100);
        if (std::string label = text_of(a->label); !label.empty())
            put_string_value(DAX_ATTR_DEVICE_LABEL, label.c_str(), 255);
    }
    delete a;
    return code;
}

// Sends the same request as load_device_name_and_label but stores other parts of the answer:
// position, serial number, power-loss protection and controller details. The two groups record
// their results separately, so one can fail while the other holds values.
dax_error_code tvx_handle::load_adapter_info(uint16_t group, dax_error_record* err)
{
    auto* a = new (std::nothrow) varkel_ioctl_adapter_info{};
    if (!a) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    const dax_error_code code = group_request(group, VARKEL_IOCTL_GET_ADAPTER_INFO, a, err);
    if (code == 0) {
        const varkel_adapter_block adapter = varkel_adapter_block_of(*a, 0);
        // A negative port is stored as position 0, because a direct cast to 16 bits would turn -1
        // into 65535.
        const uint16_t position = adapter.port < 0 ? 0 : static_cast<uint16_t>(adapter.port);
        put_u16_value(DAX_ATTR_PORT_IN_ADAPTER, position);
        std::string where;
        // The readable location is stored only when position_text can produce one for this adapter
        // kind and position; otherwise just the numeric port is available.
        if (helper_functions::position_text(adapter.kind, position, &where))
            put_string_value(DAX_ATTR_LOCATION_IN_ADAPTER, where.c_str(), 50);
        const std::string serial = text_of(a->serial);
        // One serial text serves two attributes, the serial number and the persistent identifier.
        // load_prealloc_enabled compares the first of them with the driver's parameter list, so a
        // change to its form affects that match too.
        put_string_value(DAX_ATTR_SERIAL_NUMBER, serial.c_str(), 129);
        put_string_value(DAX_ATTR_PERSISTENT_UID, serial.c_str(), 129);
        put_u8_value(DAX_ATTR_POWERLOSS_PROTECT_AVAIL, a->plp_available);
        put_u8_value(DAX_ATTR_POWERLOSS_PROTECT_ENABLED, a->plp_enabled);
        put_u16_value(DAX_ATTR_HARDWARE_GENERATION, a->controller_kind);
        put_u16_value(DAX_ATTR_VIRTUAL_CONTROLLER_NUMBER, a->vc_number);
        put_u8_value(DAX_ATTR_VIRTUAL_CONTROLLER_ACTIVE_COUNT, a->vc_active);
        // The capability word is built here instead of being copied from the answer. Bit 0 is the
        // only bit this loader sets, and it follows carries_smp.
        put_u64_value(DAX_ATTR_TVX_CAPABILITIES, a->carries_smp ? 1 : 0);
    }
    delete a;
    return code;
}

// Derives both paths from the device name without a request of its own. A name of "abc0" gives
// "\\.\abc0", the Windows device namespace form, and "/dev/abc0". If the name cannot be had, that
// failure is recorded for this group too.
dax_error_code tvx_handle::load_device_paths(uint16_t group, dax_error_record* err)
{
    if (dax_error_code code = require_attribute(DAX_ATTR_DEVICE_NAME, err))
        return record_group_result(group, code, err);
    const char* name = "";
    get_string_value(DAX_ATTR_DEVICE_NAME, &name);
    put_string_value(DAX_ATTR_DEVICE_PATH, (std::string("\\\\.\\") + name).c_str(), 1024);
    put_string_value(DAX_ATTR_CTRL_DEV_PATH, (std::string("/dev/") + name).c_str(), 255);
    return record_group_result(group, 0, err);
}

dax_error_code tvx_handle::load_driver_version(uint16_t group, dax_error_record* err)
{
    auto* v = new (std::nothrow) varkel_ioctl_driver_version{};
    if (!v) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    const dax_error_code code = group_request(group, VARKEL_IOCTL_GET_DRIVER_VERSION, v, err);
    if (code == 0) {
        put_u32_value(DAX_ATTR_DRIVER_MAJOR_VER, v->major);
        put_u32_value(DAX_ATTR_DRIVER_MINOR_VER, v->minor);
        put_u32_value(DAX_ATTR_DRIVER_MICRO_VER, v->micro);
        put_u32_value(DAX_ATTR_DRIVER_BUILD_VER, v->build);
        // The text holds major, minor and micro only; the build number is available just as its
        // own attribute. Three 32-bit numbers at full width with two dots take exactly 32
        // characters, far above ordinary version numbers.
        put_string_value(DAX_ATTR_DRIVER_VERSION, join3(v->major, v->minor, v->micro).c_str(), 32);
        put_u8_value(DAX_ATTR_LEB_MAP_PRESENT, v->lebmap_present != 0);
        put_u8_value(DAX_ATTR_UPGRADE_IN_PROGRESS, v->upgrade);
    }
    delete v;
    return code;
}

// Combines two independent requests, and the group fails only when both do. If one succeeds, its
// attributes are stored and those of the other stay absent, so a reader must not assume that the
// single version and the current version appear together.
dax_error_code tvx_handle::load_firmware_versions(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_fw_version fw{};
    varkel_ioctl_config_words cfg{};
    const int r1 = dax_ioctl_request(device_record->handle, VARKEL_IOCTL_GET_FW_VERSION, &fw);
    const int r2 = dax_ioctl_request(device_record->handle, VARKEL_IOCTL_GET_CONFIG_WORDS, &cfg);
    // When both requests fail, the error reported is the one errno holds after the second. The
    // code is worked out straight after the calls, before anything else can change errno.
    const dax_error_code code = r1 < 0 && r2 < 0 ? dax_errno_to_error(errno, err) : 0;
    record_group_result(group, code, err);
    if (code) return code;
    if (r1 >= 0) {
        // A version word packs three 10-bit fields: major in bits 20 to 29, minor in 10 to 19,
        // micro in 0 to 9. The word 0x00700C05 unpacks to 7.3.5. Bits 30 and 31 are ignored. The
        // widest result, 1023.1023.1023, has 14 characters and so fits the 16 given to the version
        // text.
        auto unpack = [](uint32_t w, uint32_t* major, uint32_t* minor, uint32_t* micro) {
            *major = w >> 20 & 0x3FF, *minor = w >> 10 & 0x3FF, *micro = w & 0x3FF;
        };
        uint32_t ma, mi, mc;
        unpack(fw.current, &ma, &mi, &mc);
        put_u32_value(DAX_ATTR_FW_CURRENT_MAJOR_VER, ma);
        put_u32_value(DAX_ATTR_FW_CURRENT_MINOR_VER, mi);
        put_u32_value(DAX_ATTR_FW_CURRENT_MICRO_VER, mc);
        put_string_value(DAX_ATTR_FW_CURRENT_VERSION, join3(ma, mi, mc).c_str(), 16);
        put_u32_value(DAX_ATTR_FW_CURRENT_REVISION, fw.revision);
        // The release status is a plain comparison that gives 1 for revisions from 0x40000000
        // upwards and 0 below.
        put_u64_value(DAX_ATTR_FW_CURRENT_RELEASE_STATUS, fw.revision >= 0x40000000u);
        // The same three variables are reused for the minimum and then the limit, so each
        // unpacking must be followed by its own stores before the next one runs.
        unpack(fw.minimum, &ma, &mi, &mc);
        put_u32_value(DAX_ATTR_FW_MIN_MAJOR_VER, ma);
        put_u32_value(DAX_ATTR_FW_MIN_MINOR_VER, mi);
        put_u32_value(DAX_ATTR_FW_MIN_MICRO_VER, mc);
        unpack(fw.limit, &ma, &mi, &mc);
        put_u32_value(DAX_ATTR_FW_MAX_MAJOR_VER, ma);
        put_u32_value(DAX_ATTR_FW_MAX_MINOR_VER, mi);
        put_u32_value(DAX_ATTR_FW_MAX_MICRO_VER, mc);
        put_u32_value(DAX_ATTR_FW_MIN_REVISION, fw.min_revision);
        apply_upgrade_barrier(fw.revision);
    }
    if (r2 >= 0) {
        const uint32_t* w = cfg.words;
        // Only words 0, 1, 2 and 7 of the configuration go into this text: values 1, 2, 3 and 45
        // give "1.2.3 rev 45".
        const std::string text = join3(w[0], w[1], w[2]) + " rev " + std::to_string(w[7]);
        put_string_value(DAX_ATTR_FW_SINGLE_VERSION, text.c_str(), 128);
    }
    return 0;
}

// The size comes from the format request in its query form, and the 64-bit value is taken out of
// the answer through the accessor instead of a direct field read.
dax_error_code tvx_handle::load_factory_size(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_format q{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_FORMAT_QUERY, &q, err)) return code;
    put_u64_value(DAX_ATTR_FACTORY_SIZE_BYTES, varkel_format_get64(&q, VARKEL_FORMAT_Q_CLASS));
    return 0;
}

// Looks for the card's information in two places. The controller's record is read first, and the
// adapter's is read only when that read succeeded without yielding a card record. A failed
// controller read ends the search, and its error becomes the group's result.
dax_error_code tvx_handle::load_card_records(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_mid_locations locations{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_MID_LOCATIONS, &locations, err)) return code;
    auto* mid = new (std::nothrow) varkel_ioctl_mid{};
    auto* block = new (std::nothrow) dax_record_block{};
    if (!mid || !block) {
        delete mid;
        delete block;
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    // Both walks share this set, which starts out holding the serial number. load_adapter_info
    // stores that attribute from a different request.
    attribute_set provided{DAX_ATTR_SERIAL_NUMBER};
    std::memcpy(mid->location, varkel_mid_location(locations, VARKEL_MID_NODE_CONTROLLER), sizeof mid->location);
    dax_error_code code = group_request(group, VARKEL_IOCTL_READ_MID, mid, err);
    bool card_record = false;
    if (code == 0) {
        std::memcpy(block, mid->data, sizeof *block);
        card_record = walk_card_information(this, block, provided);
    }
    if (code == 0 && !card_record) {
        // The structure carries the location in and the data out, so it is cleared before reuse.
        // Otherwise bytes of the controller's record would still be there when the adapter's is
        // requested.
        std::memset(mid, 0, sizeof *mid);
        std::memcpy(mid->location, varkel_mid_location(locations, VARKEL_MID_NODE_ADAPTER), sizeof mid->location);
        // This second read goes out directly instead of through group_request, so its outcome is
        // folded into code and recorded once, at the end.
        const int r = dax_ioctl_request(device_record->handle, VARKEL_IOCTL_READ_MID, mid);
        code = r < 0 ? dax_errno_to_error(errno, err) : 0;
        if (code == 0) {
            std::memcpy(block, mid->data, sizeof *block);
            card_record = walk_card_records(this, block, provided);
        }
    }
    delete mid;
    delete block;
    // A card record found in either place makes the group a success. With none found the last
    // read's code stands, so two good reads without a card record still count as success, with
    // those attributes absent.
    return record_group_result(group, card_record ? 0 : code, err);
}

dax_error_code tvx_handle::load_history_dates(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_history_summary h{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_HISTORY_SUMMARY, &h, err)) return code;
    put_timestamp_value(DAX_ATTR_ORIGIN_TS, static_cast<dax_timestamp>(h.created));
    put_timestamp_value(DAX_ATTR_FIRST_USE_TS, static_cast<dax_timestamp>(h.start_date));
    return 0;
}

// The reading and storing happen in read_option_rom; this loader only ties its outcome to the
// group, so that a failure is remembered like that of any other group.
dax_error_code tvx_handle::load_option_rom(uint16_t group, dax_error_record* err)
{
    return record_group_result(group, read_option_rom(err), err);
}

dax_error_code tvx_handle::load_pci_info(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_pci_info p{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_PCI_INFO, &p, err)) return code;
    put_u8_value(DAX_ATTR_PCI_BUS, p.bus);
    put_u8_value(DAX_ATTR_PCI_DEVICE, p.device);
    put_u8_value(DAX_ATTR_PCI_FUNCTION, p.function);
    put_string_value(DAX_ATTR_PCI_ADDR, helper_functions::pci_address_text(p.bus, p.device, p.function).c_str(), 32);
    put_u16_value(DAX_ATTR_PCI_VENDOR_ID, p.vendor);
    put_u16_value(DAX_ATTR_PCI_DEVICE_ID, p.device_id);
    put_u16_value(DAX_ATTR_PCI_SUBSYS_VENDOR_ID, p.subsystem_vendor);
    put_u16_value(DAX_ATTR_PCI_SUBSYS_DEVICE_ID, p.subsystem_device);
    // Slot 0 is treated as "not known": the attribute is left absent instead of showing a slot
    // number of 0.
    if (p.slot) put_u8_value(DAX_ATTR_PCI_SLOT_NUM, p.slot);
    return 0;
}

dax_error_code tvx_handle::load_smp_versions(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_smp_version v{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_SMP_VERSION, &v, err)) return code;
    // An answer without valid controller data is a success that stores nothing. Readers see the
    // version attributes as absent, not as an error.
    if (v.ctrl_valid == 0) return 0;
    struct firmware {
        const uint8_t* bytes;  // nano, micro, minor, major
        dax_attribute_id nano, micro, minor, major, text;
    } parts[2] = {
        {v.ctrl_app, DAX_ATTR_SMP_APP_NANO_VER, DAX_ATTR_SMP_APP_MICRO_VER, DAX_ATTR_SMP_APP_MINOR_VER,
         DAX_ATTR_SMP_APP_MAJOR_VER, DAX_ATTR_SMP_APP_VERSION},
        {v.ctrl_boot, DAX_ATTR_SMP_BOOT_NANO_VER, DAX_ATTR_SMP_BOOT_MICRO_VER, DAX_ATTR_SMP_BOOT_MINOR_VER,
         DAX_ATTR_SMP_BOOT_MAJOR_VER, DAX_ATTR_SMP_BOOT_VERSION},
    };
    for (const firmware& f : parts) {
        const uint8_t nano = f.bytes[0], micro = f.bytes[1], minor = f.bytes[2], major = f.bytes[3];
        put_u8_value(f.nano, nano);
        put_u8_value(f.micro, micro);
        put_u8_value(f.minor, minor);
        put_u8_value(f.major, major);
        put_string_value(f.text, (join3(major, minor, micro) + "." + std::to_string(nano)).c_str(), 16);
    }
    return 0;
}

// Maps the driver's status to one state attribute by precedence: minimal mode wins over
// everything, then a holder kind of 2 or more reads as busy, and only then does the state number
// itself count.
dax_error_code tvx_handle::load_card_state(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_status st{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_CHANNEL_STATUS, &st, err)) return code;
    const uint32_t s = st.state, holder = st.owner_kind, w = st.minimal_reason;
    const int32_t progress = st.progress;
    if (st.minimal != 0) {
        // Rearranges the reason bits: bit 0 stays, bits 1 and 2 change places, bits 3 to 13 pass
        // unchanged and higher ones are dropped. A driver word of 2 becomes 4, and 4 becomes 2.
        // The reason is stored only in minimal mode.
        const uint64_t reason = (w & 1u) | (w >> 2 & 1u) << 1 | (w >> 1 & 1u) << 2 | (w & 0x3FF8u);
        put_u64_value(DAX_ATTR_MINIMAL_MODE_REASON, reason);
        put_u64_value(DAX_ATTR_TVX_STATE, TVX_STATE_MINIMAL);
    } else if (holder >= 2) {
        put_u64_value(DAX_ATTR_TVX_STATE, TVX_STATE_BUSY);
    } else {
        // Indexed by the driver's state number. An entry of -1 means there is no matching state,
        // and the attribute is then left absent, as it is for numbers above 10. State 6 gives 2,
        // while states 2, 4 and 5 all give 1. The bound must be checked before the table is read.
        static constexpr int8_t kState[11] = {-1, 0, 1, -1, 1, 1, 2, 3, 7, 7, 6};
        if (s < 11 && kState[s] >= 0) put_u64_value(DAX_ATTR_TVX_STATE, static_cast<uint64_t>(kState[s]));
    }
    // Progress is stored only from 1 upwards, so zero and negative values leave the percentage
    // absent.
    if (progress >= 1) put_u16_value(DAX_ATTR_CLIENT_PROGRESS_PCT, static_cast<uint16_t>(progress));
    return 0;
}

dax_error_code tvx_handle::load_nv_data_state(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_nv_data_state nv{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_NV_DATA_STATE, &nv, err)) return code;
    put_u8_value(DAX_ATTR_ENDURANCE_METER_RESET, nv.flag1 != 0);
    put_u8_value(DAX_ATTR_NV_DATA_SCAN_SKIPPED, nv.flag2 != 0);
    return 0;
}

// The request goes out directly because success depends on two steps: reading the registers and
// then interpreting them in apply_unactivated_firmware. The group gets a single result covering
// both.
dax_error_code tvx_handle::load_unactivated_firmware(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_board_ids ids{};
    const int r = dax_ioctl_request(device_record->handle, VARKEL_IOCTL_GET_BOARD_IDS, &ids);
    dax_error_code code = r < 0 ? dax_errno_to_error(errno, err) : 0;
    if (code == 0) code = apply_unactivated_firmware(ids.regs);
    return record_group_result(group, code, err);
}

// The value is a constant of this library, so no request is made and the group is recorded as a
// success.
dax_error_code tvx_handle::load_build_identification(uint16_t group, dax_error_record* err)
{
    put_string_value(DAX_ATTR_DRIVER_VERSION_DETAIL, kBuildIdentification, 512);
    return record_group_result(group, 0, err);
}

dax_error_code tvx_handle::load_format_info(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_format_info f{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_FORMAT_INFO, &f, err)) return code;
    const uint64_t c = f.sector_count;
    const uint32_t z = f.sector_size;
    // A format version of 0 means that neither version nor UUID is stored. The size can still be
    // stored below if the sector count and size are both nonzero.
    if (f.version) {
        put_u16_value(DAX_ATTR_FORMAT_VERSION, f.version);
        // The UUID's first three fields are little-endian.
        const uint8_t* u = f.volume_id;
        // 32 hexadecimal digits, 4 hyphens and the terminator make 37 characters. The byte order
        // in the arguments reverses the first three fields (4, 2 and 2 bytes) and leaves the last
        // 8 bytes in order.
        char text[37];
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[3],
                      u[2], u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
        put_string_value(DAX_ATTR_FORMAT_UUID, text, 37);
    }
    if (f.version || (c && z)) {
        // In 64 bits: a 32-bit product of sector size and count would wrap.
        const uint64_t size = uint64_t{z} * c;
        put_u64_value(DAX_ATTR_SIZE_BYTES, size);
        put_u64_value(DAX_ATTR_SECTOR_COUNT, c);
        // Guards the division below: a format version may be present while the sector size is 0,
        // and the divisor would then be 0 as well.
        if (size && z) {
            // The estimate works out to the sector count times 12.701, divided by a million and
            // rounded down. With 1,953,125,000 sectors of 512 bytes it gives 24806. The product is
            // formed in floating point and capped at the 64-bit maximum, because converting a
            // larger double to an integer is undefined.
            const double scaled = static_cast<double>(size) * 12.701;
            const uint64_t numerator = scaled >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(scaled);
            put_u64_value(DAX_ATTR_PREALLOC_RAM_REQUIRED_MB, numerator / (uint64_t{z} * 1000000u));
        }
    }
    put_u32_value(DAX_ATTR_SECTOR_SIZE_BYTES, z);
    // Index types other than 1 and 2 are stored as 0. load_reserve_space relies on the value 1 to
    // decide whether index space has to be added.
    put_u64_value(DAX_ATTR_EB_INDEX_TYPE, f.index_type == 1 || f.index_type == 2 ? f.index_type : 0);
    put_u8_value(DAX_ATTR_PTRIM_AVAILABLE, f.persistent_trim);
    put_u8_value(DAX_ATTR_ATOMIC_WRITES_AVAILABLE, f.atomic_writes);
    return 0;
}

// ---- media, wear and usage ----

dax_error_code tvx_handle::load_leb_counts(uint16_t group, dax_error_record* err)
{
    if (dax_error_code code = require_attribute(DAX_ATTR_GEOM_BLOCK_MAX_BYTES, err)) return code;
    varkel_ioctl_device_info info{};
    const int r = dax_ioctl_request(device_record->handle, VARKEL_IOCTL_GET_DEVICE_INFO, &info);
    if (r < 0) {
        // errno is saved before the state check, which may issue requests of its own and change
        // it. If the card turns out to be in minimal mode, the failure is reported as an invalid
        // device state instead of the raw request error.
        const int error = errno;
        const dax_error_code code = require_state(TVX_STATE_MINIMAL, nullptr) == 0 ? DAX_ERR_INVALID_DEVICE_STATE
                                                                                   : dax_errno_to_error(error, nullptr);
        return record_group_result(group, code, err);
    }
    // The usable LEBs of a range; a failed request fails the group (never a count).
    auto good = [&](uint32_t first, uint32_t count, uint32_t* out) -> dax_error_code {
        varkel_ioctl_leb_state state{};
        state.first = first;
        state.count = count;
        if (dax_ioctl_request(device_record->handle, VARKEL_IOCTL_GET_LEB_STATE, &state) < 0)
            return dax_errno_to_error(errno, nullptr);
        *out = state.in_use;
        return 0;
    };
    // LEB numbers are 16 bits wide.
    const uint32_t dn = info.data_leb_count, mn = info.metadata_count;
    // Both ranges are counted before the group is recorded or anything is stored, so the total
    // never combines a fresh count with one that failed. The metadata range is not asked for when
    // the data range has already failed.
    uint32_t gd = 0, gm = 0;
    dax_error_code code = good(static_cast<uint16_t>(info.first_data_leb), dn, &gd);
    if (code == 0) code = good(static_cast<uint16_t>(info.metadata_start), mn, &gm);
    record_group_result(group, code, err);
    if (code) return code;
    put_u32_value(DAX_ATTR_TOTAL_DATA_LEB_COUNT, dn);
    put_u32_value(DAX_ATTR_GOOD_DATA_LEB_COUNT, gd);
    put_u32_value(DAX_ATTR_TOTAL_METADATA_LEB_COUNT, mn);
    put_u32_value(DAX_ATTR_GOOD_METADATA_LEB_COUNT, gm);
    put_u32_value(DAX_ATTR_TOTAL_GOOD_LEB_COUNT, gd + gm);
    // The two percentages treat an empty range differently. Without data LEBs the data percentage
    // is absent, while without metadata LEBs the other reads 100. With 1990 usable of 2000 the
    // result is 99.5.
    if (dn) put_float_value(DAX_ATTR_GOOD_DATA_LEB_PCT, static_cast<float>(gd) / static_cast<float>(dn) * 100.0f);
    put_float_value(DAX_ATTR_GOOD_METADATA_LEB_PCT,
                    mn ? static_cast<float>(gm) / static_cast<float>(mn) * 100.0f : 100.0f);
    return 0;
}

// Reads the erase counts of all LEBs once, keeps them in the handle and then serves the selected
// LEB from that copy. Later calls with another selection need no new request as long as
// erase_count_cache is set.
dax_error_code tvx_handle::load_selected_leb_erase_count(uint16_t group, dax_error_record* err)
{
    if (dax_error_code code = require_attribute(DAX_ATTR_TOTAL_LEB_COUNT, err)) return code;
    uint32_t n = 0;
    get_u32_value(DAX_ATTR_TOTAL_LEB_COUNT, &n);
    // The buffer stays in a local pointer until the request has succeeded, and each failure path
    // deletes it. The member is therefore either null or a completely filled buffer, which is what
    // makes the null test enough on later calls.
    if (!erase_count_cache) {
        auto* cache = new (std::nothrow) std::vector<uint32_t>();
        if (!cache) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
        try {
            cache->assign(kEraseCountHeaderWords + size_t{n}, 0);
        } catch (...) {
            delete cache;
            return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
        }
        // The request's header, then a count per LEB, in the one buffer.
        varkel_ioctl_leb_list header{};
        // Tells the driver how many counts fit behind the header. It must match the n words
        // reserved above, since the answer is written into this same buffer.
        header.capacity = n;
        std::memcpy(cache->data(), &header, sizeof header);
        if (dax_ioctl_request(device_record->handle, VARKEL_IOCTL_GET_ERASE_COUNTS, cache->data()) < 0) {
            delete cache;
            return record_group_result(group, dax_errno_to_error(errno, err), err);
        }
        erase_count_cache = cache;
    }
    // Two bounds apply: the current LEB count, and the size of the cached buffer, which was fixed
    // when it was filled. The second test keeps the index inside the vector even if the count is
    // larger now than it was then. Valid numbers run from 0 to n - 1.
    if (selected_leb_number >= n || kEraseCountHeaderWords + size_t{selected_leb_number} >= erase_count_cache->size())
        return record_group_result(group, DAX_ERR_INVALID_LEB, err);
    // Unlike most loaders, a success is not recorded here; the group is forgotten before the value
    // is stored. The value depends on which LEB is selected, not on the card alone.
    forget_group(group);
    put_u32_value(DAX_ATTR_SELECTED_LEB_ERASE_COUNT,
                  (*erase_count_cache)[kEraseCountHeaderWords + selected_leb_number]);
    return 0;
}

// Supplies the figures that many other loaders build on: the LEB count bounds the selection, the
// banks, planes and pads shape the map, and the block size enters the reserve calculation.
dax_error_code tvx_handle::load_geometry(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_channel_info info{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_CHANNEL_INFO, &info, err)) return code;
    const varkel_channel_geometry g = varkel_channel_geometry_of(info);
    // The attributes are 32 bits wide (the block sizes' too); LEB counts 16.
    const uint16_t lebs = static_cast<uint16_t>(g.erase_blocks);
    const uint32_t block_bytes = static_cast<uint32_t>(g.block_bytes);
    const struct {
        dax_attribute_id id;
        uint32_t value;
    } words[] = {
        {DAX_ATTR_GEOM_NUM_PLANES, g.planes},
        {DAX_ATTR_GEOM_NUM_BANKS, g.banks},
        {DAX_ATTR_GEOM_NUM_DATA_PADS, g.data_pads},
        {DAX_ATTR_GEOM_NUM_PARITY_PADS, g.parity_pads},
        {DAX_ATTR_GEOM_NUM_TOTAL_PADS, g.total_pads},
        {DAX_ATTR_GEOM_BLOCK_NUM_PAGES, g.block_pages},
        {DAX_ATTR_GEOM_BLOCK_MAX_BYTES, block_bytes},
        {DAX_ATTR_GEOM_BLOCK_MAX_BYTES_RAW, static_cast<uint32_t>(g.block_bytes_raw)},
        {DAX_ATTR_GEOM_PHYSICAL_PAGE_SIZE, g.page_data_bytes},
        {DAX_ATTR_GEOM_PHYSICAL_PAGE_OOB_SIZE, g.page_spare_bytes},
        {DAX_ATTR_GEOM_PAGE_MAX_BYTES, g.page_bytes},
        {DAX_ATTR_GEOM_PAGE_MAX_BYTES_RAW, g.page_bytes_raw},
        {DAX_ATTR_ECC_CORRECTABLE_BITS, g.ecc_correctable},
        {DAX_ATTR_ECC_HW_CORRECTABLE_BITS, g.ecc_hw_correctable},
        {DAX_ATTR_ECC_CHUNK_DATA_SIZE_BYTES, g.ecc_chunk_bytes},
        {DAX_ATTR_ECC_CHUNK_SIZE_BYTES, g.ecc_chunk_bytes_raw},
        {DAX_ATTR_ECC_EXPECTED_BITS, g.ecc_expected_bits},
    };
    put_u32_value(DAX_ATTR_TOTAL_LEB_COUNT, lebs);
    for (const auto& w : words) put_u32_value(w.id, w.value);
    // Thresholds arrive in hundredths of a percent, so 1000 is stored as 10.0. load_reserve_space
    // uses the raw figures directly, with 10000 as the whole.
    put_float_value(DAX_ATTR_REDUCED_WRITE_THRESHOLD_PERCENT, static_cast<float>(g.reduced_write_threshold) / 100.0f);
    put_float_value(DAX_ATTR_RESERVE_WARNING_THRESHOLD_PERCENT,
                    static_cast<float>(g.reserve_warning_threshold) / 100.0f);
    put_float_value(DAX_ATTR_READONLY_THRESHOLD_PERCENT, static_cast<float>(g.read_only_threshold) / 100.0f);
    put_u32_value(DAX_ATTR_GEOM_NUM_SLICES, 1);
    // The multiplication is widened to 64 bits first: 1000 LEBs of 4 MiB are already about 4.2
    // billion bytes, close to the limit of 32 bits.
    put_u64_value(DAX_ATTR_PHYSICAL_SIZE_BYTES, uint64_t{block_bytes} * lebs);
    return 0;
}

dax_error_code tvx_handle::load_groomer_state(uint16_t group, dax_error_record* err)
{
    // The groomer is only queried on an attached card. This check returns before a result is
    // recorded for the group.
    if (dax_error_code code = require_state(TVX_STATE_ATTACHED, err)) return code;
    varkel_ioctl_groomer_state gs{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_GROOMER_STATE, &gs, err)) return code;
    put_u8_value(DAX_ATTR_GROOMER_ENABLED, static_cast<uint8_t>(gs.enabled));
    // A state number above 7 is not stored, so the attribute is absent instead of holding a value
    // outside the expected range. The other figures are stored regardless.
    if (gs.engine_state <= 7) put_u64_value(DAX_ATTR_GROOMER_STATE, gs.engine_state);
    put_u64_value(DAX_ATTR_GROOMER_LOW_WATER, gs.low_water);
    put_u64_value(DAX_ATTR_GROOMER_HIGH_WATER, gs.high_water);
    static constexpr dax_attribute_id kSamples[3] = {DAX_ATTR_GROOMER_NUM_SAMPLES_A, DAX_ATTR_GROOMER_NUM_SAMPLES_B,
                                                     DAX_ATTR_GROOMER_NUM_SAMPLES_C};
    static constexpr dax_attribute_id kAverages[3] = {DAX_ATTR_GROOMER_EFFECTIVENESS_AVG_A,
                                                      DAX_ATTR_GROOMER_EFFECTIVENESS_AVG_B,
                                                      DAX_ATTR_GROOMER_EFFECTIVENESS_AVG_C};
    for (size_t i = 0; i < 3; ++i) {
        // Each of the three windows has a sample count and an average; the average is in
        // hundredths, so 250 is stored as 2.5.
        put_u32_value(kSamples[i], gs.window[i]);
        put_float_value(kAverages[i], static_cast<float>(gs.average[i]) / 100.0f);
    }
    return 0;
}

// Works out how many packets the media can hold, how many the formatted size needs, and where the
// free capacity lies between the two. Nothing is stored until every figure has passed its check,
// so readers see a full set of packet figures or none.
dax_error_code tvx_handle::load_reserve_space(uint16_t group, dax_error_record* err)
{
    // Everything needed is loaded before the device is opened below. The first attribute that is
    // missing ends the loop, and its error is recorded for this group.
    for (dax_attribute_id id : {DAX_ATTR_SECTOR_COUNT, DAX_ATTR_SECTOR_SIZE_BYTES, DAX_ATTR_PHYSICAL_SIZE_BYTES,
                                DAX_ATTR_EB_INDEX_TYPE, DAX_ATTR_PTRIM_AVAILABLE, DAX_ATTR_ATOMIC_WRITES_AVAILABLE})
        if (dax_error_code code = require_attribute(id, err)) return record_group_result(group, code, err);
    uint32_t sz = 0;
    uint64_t sc = 0, ix = 0;
    get_u32_value(DAX_ATTR_SECTOR_SIZE_BYTES, &sz);
    get_u64_value(DAX_ATTR_SECTOR_COUNT, &sc);
    get_u64_value(DAX_ATTR_EB_INDEX_TYPE, &ix);
    if (dax_error_code code = open(err)) return record_group_result(group, code, err);
    varkel_ioctl_channel_info info{};
    varkel_ioctl_device_status status{};
    int r = dax_ioctl_request(device_record->handle, VARKEL_IOCTL_GET_CHANNEL_INFO, &info);
    // The second request is sent only if the first succeeded, so r and errno always describe the
    // request that failed. errno is copied before the close, which could overwrite it.
    if (r >= 0) r = dax_ioctl_request(device_record->handle, VARKEL_IOCTL_DEVICE_STATUS, &status);
    const int error = errno;
    close(nullptr);
    if (r < 0) return record_group_result(group, dax_errno_to_error(error, err), err);
    const varkel_channel_geometry g = varkel_channel_geometry_of(info);
    // The driver's figures divide and are subtracted from: a zero divisor or a
    // difference below zero means figures that describe no media, refused
    // instead of wrapping into huge counts.
    const uint64_t L = static_cast<uint16_t>(g.erase_blocks);
    // P is the space one sector takes on the media: its data, with the driver's default size when
    // none is known, plus the overhead. A 512-byte sector with 16 bytes of overhead takes 528.
    const uint64_t P = uint64_t{sz ? sz : g.default_sector_bytes} + g.sector_overhead;
    const uint64_t C = g.ecc_chunk_bytes, B = static_cast<uint32_t>(g.block_bytes), reserve = g.reserve;
    // Rejects the inputs that would break the arithmetic: P and C are divisors, sz is one when the
    // index type is 1, and a reserve above 10000 (100 percent) would make 10000 - reserve wrap.
    if (P == 0 || C == 0 || (ix == 1 && sz == 0) || reserve > 10000)
        return record_group_result(group, DAX_ERR_GEOMETRY_UNAVAILABLE, err);
    // Space in a block that holds no packets: 10016 bytes rounded up to whole P, plus 16584 bytes
    // rounded up to whole C and one further C. With P = 528 and C = 1024 that is 10032 + 18432 =
    // 28464.
    const uint64_t overhead = (P + 10015) / P * P + ((C + 16583) / C + 1) * C;
    if (B < overhead || (B - overhead) / P < 3) return record_group_result(group, DAX_ERR_GEOMETRY_UNAVAILABLE, err);
    // Packets per block, less three. A 4 MiB block with the overhead of 28464 leaves 4165840
    // bytes, which is 7889 packets of 528, so N is 7886. The check above makes sure that at least
    // three fit, as the subtraction is unsigned.
    const uint64_t N = (B - overhead) / P - 3;
    const uint64_t M = L * N;
    if ((10000 - reserve) * M / 10000 < 2 * N) return record_group_result(group, DAX_ERR_GEOMETRY_UNAVAILABLE, err);
    // Usable packets: the total less the reserve share, less two blocks' worth. For 1000 LEBs of
    // 7886 packets and a reserve of 1000, 7886000 becomes 7097400 and then 7081628.
    const uint64_t Q = (10000 - reserve) * M / 10000 - 2 * N;
    // Sectors to be held, plus room for an index when its type is 1: 8 bytes per sector, rounded
    // up to whole sectors. A million sectors of 512 bytes need 15625 more, so S is 1015625.
    const uint64_t S = sc + (ix == 1 ? (sz + 8 * sc - 1) / sz : 0);
    // A threshold is a margin on top of S, in hundredths of a percent: with 1000, an S of 1015625
    // gives 1117187. RO is formed the same way from the read-only threshold.
    const uint64_t W = (g.reduced_write_threshold + 10000ull) * S / 10000;
    const uint64_t RO = (g.read_only_threshold + 10000ull) * S / 10000;
    // Q - W is the divisor of the percentage below and is unsigned, so Q has to be strictly
    // greater than W.
    if (Q <= W) return record_group_result(group, DAX_ERR_GEOMETRY_UNAVAILABLE, err);
    record_group_result(group, 0, err);
    const uint64_t A = status.capacity;
    // The reserve reads 100 percent when the capacity equals Q and 0 when it has fallen to W: with
    // W = 1000, Q = 2000 and A = 1250 it is 25. The subtraction is done in doubles because A may
    // be below W, and the result is then clamped to 0 to 100.
    float pct =
        static_cast<float>((static_cast<double>(A) - static_cast<double>(W)) / static_cast<double>(Q - W) * 100.0);
    pct = pct < 0.0f ? 0.0f : pct > 100.0f ? 100.0f : pct;
    put_u64_value(DAX_ATTR_PACKETS_MAX_PHYSICAL, M);
    put_u64_value(DAX_ATTR_PACKETS_MFR_REQUIRED, Q);
    put_u64_value(DAX_ATTR_PACKETS_WRITE_REDUCED_THRESHOLD, W);
    put_u64_value(DAX_ATTR_PACKETS_READ_ONLY_THRESHOLD, RO);
    put_u64_value(DAX_ATTR_PACKETS_AVAILABLE, A);
    put_float_value(DAX_ATTR_RESERVE_SPACE_PCT, pct);
    const float warning = static_cast<float>(g.reserve_warning_threshold) / 100.0f;
    // Status 2 means the reserve is used up, 1 that it is below the warning threshold, 0 neither.
    // With a threshold of 10.0, a reserve of 8 percent gives 1. load_current_warnings tests for
    // both nonzero values.
    put_u64_value(DAX_ATTR_RESERVE_STATUS, pct <= 0.0f ? 2 : warning > pct ? 1 : 0);
    // Bit 0 of the validity word tells whether the health percentage holds a value; without it the
    // attribute stays absent.
    if (status.health_valid & 1)
        put_float_value(DAX_ATTR_ACTIVE_MEDIA_PCT, static_cast<uint8_t>(status.health_percent));
    return 0;
}

// Renders the LEB map as a text table: a head naming bank, plane, pad and chip for each column,
// then a row per LEB. The group number is not used and no result is recorded, so the table is
// built afresh each time.
dax_error_code tvx_handle::load_leb_mapping(uint16_t, dax_error_record* err)
{
    dax_error_record own{};
    // The attribute accessors report failure through a record, and the code returned below is read
    // from it. A local one stands in when the caller passed none.
    dax_error_record* rec = err ? err : &own;
    if (dax_error_code code = open(rec)) return code;
    uint32_t lebs = 0, banks = 0, planes = 0, pads = 0;
    const struct {
        dax_attribute_id id;
        uint32_t* out;
    } needs[] = {{DAX_ATTR_TOTAL_LEB_COUNT, &lebs},
                 {DAX_ATTR_GEOM_NUM_BANKS, &banks},
                 {DAX_ATTR_GEOM_NUM_PLANES, &planes},
                 {DAX_ATTR_GEOM_NUM_TOTAL_PADS, &pads}};
    for (const auto& need : needs) {
        if (!dax_attribute_has(this, need.id, rec, tvx_gate)) {
            // The device was opened above, so this early return has to close it as well.
            close(nullptr);
            return rec->code;
        }
        *need.out = dax_attribute_get_u32(this, need.id, rec, nullptr, tvx_gate);
    }
    std::string head[5];
    const char* labels[4] = {"Bank", "Plane", "Pad", "Chip"};
    char cell[32];
    for (int i = 0; i < 4; ++i) {
        // The label cell is 10 characters wide, the same as the dashes and as the start of each
        // row (6 for the number, then space, mark, space and bar). Data cells are 4 wide
        // throughout. Changing one width means changing them all, or the columns drift apart.
        std::snprintf(cell, sizeof cell, "%8s |", labels[i]);
        head[i] = cell;
    }
    head[4] = "----------";
    uint32_t chip = 0;
    for (uint32_t b = 0; b < banks; ++b)
        for (uint32_t p = 0; p < planes; ++p)
            for (uint32_t d = 0; d < pads; ++d) {
                // Chips are numbered across the nested loops, pads fastest: with 2 planes and 4
                // pads, bank 1, plane 0, pad 2 is chip 10. The rows below walk the loops in the
                // same order, which is what lines their cells up with this head.
                const uint32_t values[4] = {b, p, d, chip++};
                for (int i = 0; i < 4; ++i) {
                    std::snprintf(cell, sizeof cell, " %3u", values[i]);
                    head[i] += cell;
                }
                head[4] += "----";
            }
    std::string text;
    for (const std::string& line : head) text += line + "\n";
    for (uint32_t l = 0; l < lebs; ++l) {
        std::snprintf(cell, sizeof cell, "%6u", l);
        text += cell;
        varkel_ioctl_leb_map_entries entry{};
        entry.leb = static_cast<uint16_t>(l);
        // A LEB whose request fails gets a row with the reason in it, and the table goes on. One
        // unreadable entry therefore does not cost the reader the rest of the map.
        if (dax_ioctl_request(device_record->handle, VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, &entry) < 0) {
            char reason[128];
            text += std::string(" unavailable (") + dax_errno_text(errno, reason, sizeof reason) + ")\n";
            continue;
        }
        // The masks as this text shows them: 12 banks of 2 planes, the words
        // from the first mask to the record's end.
        uint32_t masks[12][2];
        constexpr size_t kMasksAt = offsetof(varkel_ioctl_leb_map_entries, pad_mask);
        static_assert(sizeof masks == sizeof entry - kMasksAt);
        std::memcpy(masks, reinterpret_cast<const uint8_t*>(&entry) + kMasksAt, sizeof masks);
        constexpr uint32_t kBanks = sizeof masks / sizeof masks[0], kPlanes = sizeof masks[0] / sizeof masks[0][0];
        static constexpr char kMarks[3] = {' ', '*', '!'};
        const uint32_t status = entry.retired;
        text += ' ';
        // The mark shows the entry's retired field: blank for 0, '*' for 1, '!' for 2 and '?' for
        // other values. load_selected_leb_bad counts the value 2 as bad.
        text += status < 3 ? kMarks[status] : '?';
        text += " |";
        // The record holds the masks of 12 banks of 2 planes, 32 pads each;
        // a geometry beyond that shows '?' rather than reading past it.
        for (uint32_t b = 0; b < banks; ++b)
            for (uint32_t p = 0; p < planes; ++p)
                for (uint32_t d = 0; d < pads; ++d) {
                    if (b >= kBanks || p >= kPlanes || d >= 32) {
                        text += "   ?";
                        continue;
                    }
                    const uint32_t mask = masks[b][p];
                    std::snprintf(cell, sizeof cell, " %3u", mask >> d & 1u);
                    text += cell;
                }
        text += "\n";
    }
    // Re-rendered on every read: the store grows the text's buffer when it must.
    replace_string_value(DAX_ATTR_LEB_MAPPING, text.c_str());
    close(nullptr);
    return 0;
}

dax_error_code tvx_handle::load_lifetime_extension(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_modes m{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_MODES, &m, err)) return code;
    // The driver reports whether the governor is off, so the flag is inverted to say whether the
    // extension is enabled.
    put_u8_value(DAX_ATTR_LIFETIME_EXT_ENABLED, m.governor_off == 0);
    put_timestamp_value(DAX_ATTR_LIFETIME_EXT_TARGET_DATE, static_cast<dax_timestamp>(m.target_date));
    return 0;
}

// The selected LEB is bad when the map has removed it or retired any of the
// chips the geometry gives it (the erase-count report's retired blocks).
dax_error_code tvx_handle::load_selected_leb_bad(uint16_t group, dax_error_record* err)
{
    dax_error_record own{};
    dax_error_record* rec = err ? err : &own;
    uint32_t banks = 0, planes = 0, pads = 0;
    const struct {
        dax_attribute_id id;
        uint32_t* out;
    } needs[] = {
        {DAX_ATTR_GEOM_NUM_BANKS, &banks}, {DAX_ATTR_GEOM_NUM_PLANES, &planes}, {DAX_ATTR_GEOM_NUM_TOTAL_PADS, &pads}};
    for (const auto& need : needs) {
        // A missing geometry figure ends the loader before the map is requested, because without
        // the pad count it cannot tell which mask bits matter.
        if (!dax_attribute_has(this, need.id, rec, tvx_gate)) return rec->code;
        *need.out = dax_attribute_get_u32(this, need.id, rec, nullptr, tvx_gate);
    }
    varkel_ioctl_leb_map_entries entry{};
    entry.leb = static_cast<uint16_t>(selected_leb_number);
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, &entry, err)) return code;
    // The record holds 8 banks of 2 planes, 32 pads each; chips beyond it
    // are not judged.
    constexpr uint32_t kBanks = sizeof entry.pad_mask / sizeof entry.pad_mask[0];
    constexpr uint32_t kPlanes = sizeof entry.pad_mask[0] / sizeof entry.pad_mask[0][0];
    // One bit for each pad present: 4 pads give 0xF. The case of 32 or more is separate because
    // shifting a 32-bit value by 32 is undefined.
    const uint32_t full = pads >= 32 ? 0xFFFFFFFFu : (1u << pads) - 1;
    bool bad = entry.retired == 2;
    // A clear bit marks a retired chip: with 4 pads, a mask of 0xB lacks bit 2 and makes the LEB
    // bad. Bits above the pad count are masked off first, and the loops stop at the array's bounds
    // even if the geometry is larger.
    for (uint32_t b = 0; b < std::min(banks, kBanks); ++b)
        for (uint32_t p = 0; p < std::min(planes, kPlanes); ++p) bad |= (entry.pad_mask[b][p] & full) != full;
    put_u8_value(DAX_ATTR_SELECTED_LEB_BAD, bad ? 1 : 0);
    return 0;
}

dax_error_code tvx_handle::load_selected_leb_lwl_retired(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_leb_map_entries entry{};
    entry.leb = static_cast<uint16_t>(selected_leb_number);
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, &entry, err)) return code;
    put_u8_value(DAX_ATTR_SELECTED_LEB_LWL_RETIRED, entry.lwl_retired != 0);
    return 0;
}

dax_error_code tvx_handle::load_nand_id(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_nand_id id{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_NAND_ID, &id, err)) return code;
    static constexpr uint8_t kMakers[6] = {0x2C, 0xEC, 0xAD, 0x98, 0x89, 0x45};
    // The attribute holds the position in the table, not the manufacturer byte: a match with the
    // third entry stores 2. An unlisted manufacturer leaves it absent, while the device id is
    // stored either way. The table's order is thus part of the attribute's meaning.
    for (uint64_t i = 0; i < 6; ++i)
        if (id.manufacturer == kMakers[i]) put_u64_value(DAX_ATTR_NAND_MFR, i);
    put_u16_value(DAX_ATTR_NAND_DEVICE_ID, id.device);
    return 0;
}

dax_error_code tvx_handle::load_usage_counters(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_usage u{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_USAGE_STATS, &u, err)) return code;
    const struct {
        dax_attribute_id id;
        uint64_t value;
    } counters[] = {
        {DAX_ATTR_TOTAL_PHYSICAL_BYTES_WRITTEN, u.phys_written},
        {DAX_ATTR_TOTAL_LOGICAL_BYTES_WRITTEN, u.logical_written},
        {DAX_ATTR_TOTAL_PHYSICAL_BYTES_READ, u.phys_read},
        {DAX_ATTR_TOTAL_LOGICAL_BYTES_READ, u.logical_read},
        {DAX_ATTR_SESSION_WRITE_OPS, u.session_write_ops},
        {DAX_ATTR_SESSION_READ_OPS, u.session_read_ops},
        {DAX_ATTR_SESSION_ERASED_BYTES, u.session_erased_bytes},
        {DAX_ATTR_SESSION_COPIED_BYTES, u.session_copied_bytes},
        {DAX_ATTR_RAM_USAGE_CURRENT_BYTES, u.memory_in_use},
        {DAX_ATTR_RAM_USAGE_PEAK_BYTES, u.memory_peak},
    };
    for (const auto& c : counters) put_u64_value(c.id, c.value);
    put_u32_value(DAX_ATTR_RATED_ENDURANCE_DAYS, u.rated_lifespan_days);
    uint32_t t = 0;
    // The remaining share needs the rated endurance, which is optional: without it, or with a
    // rating of 0 that would be a zero divisor, only this attribute is left out. A null record is
    // passed because its absence is not an error of this group.
    if (require_attribute(DAX_ATTR_RATED_ENDURANCE_TBYTES, nullptr) == 0 &&
        get_u32_value(DAX_ATTR_RATED_ENDURANCE_TBYTES, &t) && static_cast<float>(t) * 1e12f > 0.0f)
        put_float_value(DAX_ATTR_RATED_WRITES_REMAINING_PERCENT,
                        static_cast<float>((1.0 - static_cast<double>(u.phys_written) / (t * 1e12)) * 100.0));
    return 0;
}

dax_error_code tvx_handle::load_write_governor(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_governor gov{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_GOVERNOR, &gov, err)) return code;
    static constexpr dax_attribute_id kPct[4] = {DAX_ATTR_WRITE_REG_TOTAL_AVG_PCT, DAX_ATTR_WRITE_REG_LIFESPAN_AVG_PCT,
                                                 DAX_ATTR_WRITE_REG_POWER_AVG_PCT, DAX_ATTR_WRITE_REG_THERMAL_AVG_PCT};
    static constexpr dax_attribute_id kLevel[4] = {DAX_ATTR_WRITE_REG_TOTAL_LEVEL, DAX_ATTR_WRITE_REG_LIFESPAN_LEVEL,
                                                   DAX_ATTR_WRITE_REG_POWER_LEVEL, DAX_ATTR_WRITE_REG_THERMAL_LEVEL};
    // The averages are in thousandths of a percent, so 12500 is stored as 12.5. The order of both
    // tables must follow the order of the regulators in the driver's answer, since one index
    // serves all three.
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t average = gov.reg[i].average;
        put_float_value(kPct[i], static_cast<float>(average / 1000.0));
        put_u64_value(kLevel[i], average != 0);  // levels 10, 20 and 30 are all "active"
    }
    const varkel_ioctl_regulator& total = gov.reg[VARKEL_REG_TOTAL];
    put_u16_value(DAX_ATTR_WRITE_REG_AVG_SECONDS, static_cast<uint16_t>(total.period_s));
    put_u64_value(DAX_ATTR_WRITE_REG_UPDATE_ACCUMULATOR, total.accumulator);
    put_u64_value(DAX_ATTR_WRITE_REG_UPDATE_COUNT, total.updates);
    return 0;
}

dax_error_code tvx_handle::load_throttle_stats(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_throttle th{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_THROTTLE_STATS, &th, err)) return code;
    const uint32_t state = th.write_mode, reason = th.reason;
    // Unknown states and reasons are folded to 0. Reasons 1 to 8 pass unchanged, 10 is stored as
    // 9, and 9 itself falls to 0 with the rest.
    put_u64_value(DAX_ATTR_WRITE_THROTTLING_STATE, state == 1 || state == 2 ? state : 0);
    put_u64_value(DAX_ATTR_WRITE_THROTTLING_REASON, reason >= 1 && reason <= 8 ? reason : reason == 10 ? 9 : 0);
    // Seconds since the last throttling; a time stamp after now (or a clock
    // past its range) leaves the figure absent rather than wrapping.
    const int64_t now = now_seconds();
    // Stores nothing when the throttling has never happened, as the time stamp means nothing then.
    // The sign of now is tested before it is cast to unsigned. A last event at 400 with the clock
    // at 1000 gives 600, and values too large for 32 bits are held at the maximum.
    auto since = [&](dax_attribute_id id, uint64_t count, uint64_t last) {
        if (count == 0 || now < 0 || last > static_cast<uint64_t>(now)) return;
        const uint64_t elapsed = static_cast<uint64_t>(now) - last;
        put_u32_value(id, elapsed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(elapsed));
    };
    put_u64_value(DAX_ATTR_WRITE_PWR_THROTTLING_COUNT, th.power_count);
    since(DAX_ATTR_WRITE_PWR_THROTTLING_SEC_SINCE_LAST, th.power_count, th.power_last);
    put_u64_value(DAX_ATTR_WRITE_THERMAL_THROTTLING_COUNT, th.thermal_count);
    since(DAX_ATTR_WRITE_THERMAL_THROTTLING_SEC_SINCE_LAST, th.thermal_count, th.thermal_last);
    return 0;
}

// ---- sensors, PCIe and health flags ----

dax_error_code tvx_handle::setpoints(uint32_t selector, uint16_t* low, uint16_t* high, dax_error_record* err,
                                     uint16_t group)
{
    // A read: the limits left at "unchanged".
    varkel_ioctl_setpoint sp{};
    // The selector picks the sensor whose limits are read; callers pass 1, 2, 4, 8 or 16. The two
    // outputs are written only on success, so a caller must check the code before using them.
    sp.selector = selector;
    sp.low = sp.high = 0xFFFF;
    sp.read_only = 1;
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_SETPOINTS, &sp, err)) return code;
    *low = sp.low;
    *high = sp.high;
    return 0;
}

dax_error_code tvx_handle::load_sysmon_alert(uint16_t group, dax_error_record* err)
{
    // The alert query: the kinds of alert seen come back in the selector.
    varkel_ioctl_setpoint sp{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_SETPOINTS, &sp, err)) return code;
    // Several kinds can be set at once, but there is a single reading. Voltage kinds (2 and 4) are
    // tested first and decide how it is converted; kinds 1 and 8 are temperatures. For other kinds
    // the type is stored without a value.
    const uint32_t type = sp.selector;
    const uint16_t sample = static_cast<uint16_t>(sp.reading);
    put_u32_value(DAX_ATTR_CURRENT_SYSMON_ALERT_TYPE, type);
    if (type & (2 | 4))
        put_float_value(DAX_ATTR_CURRENT_SYSMON_ALERT_VALUE, voltage(sample));
    else if (type & (1 | 8))
        put_float_value(DAX_ATTR_CURRENT_SYSMON_ALERT_VALUE, temperature(sample));
    return 0;
}

dax_error_code tvx_handle::load_temperatures_and_voltages(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_power_status ps{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_POWER_STATUS, &ps, err)) return code;
    // Temperatures are converted even for a raw 0, while a voltage of 0 below counts as not
    // measured and is left out. A raw 40960 is sample 640 and reads as about 41.8 degrees.
    put_float_value(DAX_ATTR_TEMP_INTERNAL_DEG_C, temperature(ps.temperature));
    put_float_value(DAX_ATTR_TEMP_INTERNAL_PEAK_DEG_C, temperature(ps.temperature_peak));
    const struct {
        dax_attribute_id id;
        uint16_t raw;
    } volts[] = {{DAX_ATTR_VCCINT_AVG_VOLTS, ps.core_avg},   {DAX_ATTR_VCCINT_MIN_VOLTS, ps.core_min},
                 {DAX_ATTR_VCCINT_PEAK_VOLTS, ps.core_peak}, {DAX_ATTR_VCCAUX_AVG_VOLTS, ps.aux_avg},
                 {DAX_ATTR_VCCAUX_MIN_VOLTS, ps.aux_min},    {DAX_ATTR_VCCAUX_PEAK_VOLTS, ps.aux_peak}};
    for (const auto& v : volts)
        if (v.raw) put_float_value(v.id, voltage(v.raw));
    const uint32_t reason = ps.throttle_reason;
    put_u64_value(DAX_ATTR_THERMAL_THROTTLE_REASON, reason == 1 || reason == 2 ? reason : 0);
    put_u32_value(DAX_ATTR_NAND_THERMAL_THRESHOLD_DEG_C, ps.nand_threshold);
    put_u32_value(DAX_ATTR_NAND_THERMAL_DEG_C, ps.nand_temperature);
    return 0;
}

dax_error_code tvx_handle::load_temperature_setpoints(uint16_t group, dax_error_record* err)
{
    uint16_t low = 0, high = 0;
    if (dax_error_code code = setpoints(1, &low, &high, err, group)) return code;
    // Three attributes are derived from the one upper limit. If it converts to 84.5 degrees,
    // shutdown is 85, the high setpoint 80 and the warning level 72. load_current_warnings
    // compares the internal temperature with that last value.
    const float shutdown = temperature(high) + 0.5f;
    put_float_value(DAX_ATTR_TEMP_SETPOINT_SHUTDOWN_DEG_C, shutdown);
    put_float_value(DAX_ATTR_TEMP_SETPOINT_HIGH_DEG_C, shutdown - 5.0f);
    put_float_value(DAX_ATTR_TEMP_INTERNAL_WARN_DEG_C, (shutdown - 5.0f) * 0.9f);
    put_float_value(DAX_ATTR_TEMP_SETPOINT_LOW_DEG_C, temperature(low));
    return 0;
}

dax_error_code tvx_handle::load_overtemp_setpoints(uint16_t group, dax_error_record* err)
{
    uint16_t low = 0, high = 0;
    if (dax_error_code code = setpoints(8, &low, &high, err, group)) return code;
    put_float_value(DAX_ATTR_OVERTEMP_SETPOINT_HIGH_DEG_C, temperature(high));
    put_float_value(DAX_ATTR_OVERTEMP_SETPOINT_LOW_DEG_C, temperature(low));
    return 0;
}

dax_error_code tvx_handle::load_power_setpoint(uint16_t group, dax_error_record* err)
{
    uint16_t low = 0, high = 0;
    if (dax_error_code code = setpoints(16, &low, &high, err, group)) return code;
    // The limit arrives in milliwatts, so it is divided by 1000 and not passed through the sensor
    // conversions: 25000 gives 25.0. Only the upper limit is stored.
    put_float_value(DAX_ATTR_POWER_SETPOINT_HIGH_WATTS, high / 1000.0f);
    return 0;
}

dax_error_code tvx_handle::load_vccint_setpoints(uint16_t group, dax_error_record* err)
{
    uint16_t low = 0, high = 0;
    if (dax_error_code code = setpoints(2, &low, &high, err, group)) return code;
    put_float_value(DAX_ATTR_VCCINT_SETPOINT_HIGH_VOLTS, voltage(high));
    put_float_value(DAX_ATTR_VCCINT_SETPOINT_LOW_VOLTS, voltage(low));
    return 0;
}

dax_error_code tvx_handle::load_vccaux_setpoints(uint16_t group, dax_error_record* err)
{
    uint16_t low = 0, high = 0;
    if (dax_error_code code = setpoints(4, &low, &high, err, group)) return code;
    put_float_value(DAX_ATTR_VCCAUX_SETPOINT_HIGH_VOLTS, voltage(high));
    put_float_value(DAX_ATTR_VCCAUX_SETPOINT_LOW_VOLTS, voltage(low));
    return 0;
}

dax_error_code tvx_handle::load_pcie_errors(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_pcie_link l{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_PCIE_LINK, &l, err)) return code;
    const uint32_t e = l.error_bits;
    // The summary flag covers the whole word, so it can be set by a bit that none of the four
    // specific flags below reports.
    put_u8_value(DAX_ATTR_HAS_PCIE_ERRORS, e != 0);
    put_u8_value(DAX_ATTR_HAS_PCIE_CORRECTABLE_ERRORS, e & 1);
    put_u8_value(DAX_ATTR_HAS_PCIE_NONFATAL_ERRORS, e >> 1 & 1);
    put_u8_value(DAX_ATTR_HAS_PCIE_FATAL_ERRORS, e >> 2 & 1);
    put_u8_value(DAX_ATTR_HAS_PCIE_UNRECOGNIZED_REQS, e >> 3 & 1);
    return 0;
}

dax_error_code tvx_handle::load_pcie_link(uint16_t group, dax_error_record* err)
{
    varkel_ioctl_pcie_caps c{};
    if (dax_error_code code = group_request(group, VARKEL_IOCTL_GET_PCIE_CAPS, &c, err)) return code;
    const uint32_t k = c.link_speed;
    const uint8_t lanes = static_cast<uint8_t>(c.link_width);
    uint32_t speed = 0;
    // Link speeds 1 to 3 are stored as 0 to 2. Other values leave the attribute absent, and speed
    // keeps its initial 0 for the bandwidth lookup below.
    if (k >= 1 && k <= 3) {
        speed = k - 1;
        put_u64_value(DAX_ATTR_PCIE_LINK_SPEED_GTPS, speed);
    }
    put_u8_value(DAX_ATTR_PCIE_LINK_LANES, lanes);
    // The required bandwidth comes from another group, which is loaded on demand. Its failure is
    // ignored, because 1000 is used as the requirement when the attribute is absent.
    if (!group_recorded(26)) load_attribute_group(26, nullptr);
    uint32_t required = 0;
    const float q =
        get_u32_value(DAX_ATTR_REQUIRED_PCIE_BANDWIDTH_MBPS, &required) ? static_cast<float>(required) : 1000.0f;
    const float bw = helper_functions::link_bandwidth(speed, lanes);
    // A bandwidth of 0 would say nothing about compatibility, so neither attribute is stored then.
    // The error and warning loaders treat an absent compatibility as no problem.
    if (bw > 0.0f) {
        put_float_value(DAX_ATTR_PCIE_BANDWIDTH_MBPS, bw);
        put_u64_value(DAX_ATTR_PCIE_BANDWIDTH_COMPATIBILITY, helper_functions::bandwidth_compatibility(bw, q));
    }
    // The integer division leaves out anything below one watt: 999 stores nothing, while 25500 is
    // stored as 25.5.
    if (c.slot_power_mw / 1000 > 0) put_float_value(DAX_ATTR_PCIE_SLOT_POWER_WATTS, c.slot_power_mw / 1000.0f);
    return 0;
}

dax_error_code tvx_handle::load_current_errors(uint16_t group, dax_error_record* err)
{
    // Fetches an attribute of another group as a 64-bit number, whichever of three widths it was
    // stored with. It returns false when the attribute cannot be loaded or has another type, and
    // the matching condition then simply does not hold.
    auto value = [&](dax_attribute_id id, uint64_t* out) -> bool {
        if (ensure_attribute_loaded(id, nullptr) != 0) return false;
        uint8_t u8;
        uint32_t u32;
        if (get_u64_value(id, out)) return true;
        if (get_u8_value(id, &u8)) return *out = u8, true;
        if (get_u32_value(id, &u32)) return *out = u32, true;
        return false;
    };
    // Builds the error mask from attributes of other groups. A source that is unavailable leaves
    // its bits clear and does not fail this group, so a zero mask can also mean that some sources
    // could not be read.
    uint64_t bits = 0, v = 0;
    if (value(DAX_ATTR_TVX_STATE, &v) && v == TVX_STATE_FAILED) bits |= 0x1;
    // Compatibility 0 counts as an error here, while the value 1 only raises bit 0x4 in
    // load_current_warnings.
    if (value(DAX_ATTR_PCIE_BANDWIDTH_COMPATIBILITY, &v) && v == 0) bits |= 0x2;
    if (value(DAX_ATTR_WRITE_THROTTLING_STATE, &v) && v == 1) bits |= 0x4;
    if (value(DAX_ATTR_WRITE_THROTTLING_STATE, &v) && v == 2) bits |= 0x8;
    if (value(DAX_ATTR_CURRENT_SYSMON_ALERT_TYPE, &v)) {
        // Each alert kind has its own bit, and the order differs from that of the alert word:
        // kinds 1, 8, 2 and 4 map to 0x10, 0x20, 0x40 and 0x80.
        if (v & 1) bits |= 0x10;
        if (v & 8) bits |= 0x20;
        if (v & 2) bits |= 0x40;
        if (v & 4) bits |= 0x80;
    }
    for (dax_attribute_id id :
         {DAX_ATTR_HAS_PCIE_FATAL_ERRORS, DAX_ATTR_HAS_PCIE_NONFATAL_ERRORS, DAX_ATTR_HAS_PCIE_UNRECOGNIZED_REQS})
        if (value(id, &v) && v) bits |= 0x200;
    put_u64_value(DAX_ATTR_CURRENT_ERRORS, bits);
    return record_group_result(group, 0, err);
}

dax_error_code tvx_handle::load_current_info(uint16_t group, dax_error_record* err)
{
    uint64_t bits = 0;
    // This load decides whether the group can succeed: if it fails, the firmware check is skipped
    // and its code is recorded. The mask is stored in either case, with whatever bits were found.
    dax_error_code code = ensure_attribute_loaded(DAX_ATTR_WRITE_REG_POWER_AVG_PCT, nullptr);
    if (code == 0) {
        float pct = 0;
        if (get_float_value(DAX_ATTR_WRITE_REG_POWER_AVG_PCT, &pct) && pct > 0.0f) bits |= 0x1;
        bool pending = false;
        code = pending_firmware(&pending, err);
        // Tested regardless of the code just returned, so the bit follows the output flag, which
        // starts as false.
        if (pending) bits |= 0x2;
    }
    put_u64_value(DAX_ATTR_CURRENT_INFO, bits);
    return record_group_result(group, code, err);
}

dax_error_code tvx_handle::load_current_warnings(uint16_t group, dax_error_record* err)
{
    auto f = [&](dax_attribute_id id, float* out) {
        return ensure_attribute_loaded(id, nullptr) == 0 && get_float_value(id, out);
    };
    // Like the helper in load_current_errors but for 64-bit and 8-bit attributes only; one stored
    // with 32 bits would read as unavailable here.
    auto n = [&](dax_attribute_id id, uint64_t* out) -> bool {
        if (ensure_attribute_loaded(id, nullptr) != 0) return false;
        uint8_t u8;
        if (get_u64_value(id, out)) return true;
        if (get_u8_value(id, &u8)) return *out = u8, true;
        return false;
    };
    uint64_t bits = 0, v = 0, w = 0;
    float t = 0, warn = 0;
    // One bit covers two causes: the internal temperature has reached the warning level, or a
    // thermal throttle reason is set. If either temperature is missing, the comparison is skipped
    // and the throttle reason alone decides.
    if ((f(DAX_ATTR_TEMP_INTERNAL_DEG_C, &t) && f(DAX_ATTR_TEMP_INTERNAL_WARN_DEG_C, &warn) && t >= warn) ||
        (n(DAX_ATTR_THERMAL_THROTTLE_REASON, &v) && v))
        bits |= 0x1;
    if (n(DAX_ATTR_RESERVE_STATUS, &v) && v == 1) bits |= 0x2;
    if (n(DAX_ATTR_PCIE_BANDWIDTH_COMPATIBILITY, &v) && v == 1) bits |= 0x4;
    // Warns only when protection exists and is known to be off. A card without it, or one whose
    // enabled flag cannot be read, raises nothing.
    if (n(DAX_ATTR_POWERLOSS_PROTECT_AVAIL, &v) && v && n(DAX_ATTR_POWERLOSS_PROTECT_ENABLED, &w) && w == 0)
        bits |= 0x10;
    if (f(DAX_ATTR_WRITE_REG_THERMAL_AVG_PCT, &t) && t > 0.0f) bits |= 0x40;
    if (f(DAX_ATTR_WRITE_REG_LIFESPAN_AVG_PCT, &t) && t > 0.0f) bits |= 0x80;
    if (n(DAX_ATTR_TVX_STATE, &v) && v == TVX_STATE_MINIMAL) bits |= 0x100;
    // An all-zero request is the alert query that load_sysmon_alert uses as well. It is sent
    // afresh here, and a failure merely leaves the bit clear.
    varkel_ioctl_setpoint alarm{};
    if (dax_ioctl_request(device_record->handle, VARKEL_IOCTL_SETPOINTS, &alarm) >= 0 && (alarm.selector & 16))
        bits |= 0x200;
    if (n(DAX_ATTR_LEB_MAP_PRESENT, &v) && v == 0) bits |= 0x400;
    if (n(DAX_ATTR_UPGRADE_IN_PROGRESS, &v) && v) bits |= 0x800;
    // An exhausted reserve raises its bit unless write throttling is active with stored reason 5.
    // If the throttling state or its reason cannot be read, the exception does not apply and the
    // warning is given.
    if (n(DAX_ATTR_RESERVE_STATUS, &v) && v == 2) {
        uint64_t state = 0, reason = 0;
        if (!(n(DAX_ATTR_WRITE_THROTTLING_STATE, &state) && state && n(DAX_ATTR_WRITE_THROTTLING_REASON, &reason) &&
              reason == 5))
            bits |= 0x1000;
    }
    put_u64_value(DAX_ATTR_CURRENT_WARNINGS, bits);
    return record_group_result(group, 0, err);
}

}  // namespace dax
