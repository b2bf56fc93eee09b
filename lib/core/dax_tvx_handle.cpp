// The card handle: its control device, the nested channel, lock and
// register-access resources, its setters, and the card base's option-ROM
// reader and firmware rules.
#include "lib/core/dax_tvx.h"

#include "lib/core/dax_access.h"
#include "lib/core/dax_devctl.h"
#include "lib/core/dax_helpers.h"
#include "os/win32/win32.h"
#include "talvex/ioctl_history.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace dax {

namespace {

// Name of the driver parameter whose text is a comma-separated list of serial numbers.
// set_prealloc reads it, edits it and writes it back.
constexpr char kPreallocParam[] = "VKL_PREALLOCATE_MEMORY";

// "prealloc_sema": created once per process by the first card handle.
struct prealloc_semaphore {
    // Semaphore that serialises edits of the parameter list. It is created under a name, so other
    // processes that open the same name share it.
    HANDLE handle = nullptr;
    // Records that creation was attempted, whether or not it worked, so a failed creation is not
    // retried by the next card handle.
    bool initialised = false;
    // True when the attempt gave a usable handle. set_prealloc refuses to run without it, and the
    // release function closes the handle on this flag.
    bool available = false;
};
prealloc_semaphore g_prealloc;

// A path's slot: the file name must be "kcd" and a number. The control
// device's own name "\\.\kcdN" has its file name behind the backslash.
bool slot_from_path(const std::string& path, uint32_t* slot)
{
    // For "\\.\kcd12" the cut falls on the last backslash, which leaves "kcd12"; the digit loop
    // then takes n from 0 to 1 to 12. A path without any separator is used whole.
    const size_t cut = path.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // The size test demands at least one character after "kcd". On a rejected name *slot is left
    // unwritten.
    if (name.size() <= 3 || name[0] == '/' || name[0] == '.' || name.compare(0, 3, "kcd") != 0) return false;
    uint32_t n = 0;
    for (size_t i = 3; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i)
        n = n * 10 + static_cast<uint32_t>(name[i] - '0');
    *slot = n;
    return true;
}

// Maps an errno-style value to a library error. Anything but EACCES becomes "device not found",
// including the EINVAL that open() uses for a path without a usable slot name.
dax_error_code open_failure(int error, dax_error_record* err)
{
    return dax_set_error(error == EACCES ? DAX_ERR_PERMISSION_DENIED : DAX_ERR_DEVICE_NOT_FOUND, err);
}

// The serial's membership in a comma-separated list and the list's edits.
bool list_has(const std::string& list, const std::string& item)
{
    size_t start = 0;
    for (;;) {
        const size_t end = list.find(',', start);
        // Whole fields are compared, so a serial that is merely a prefix of a listed one does not
        // match: "12" is not found in "123,45". An empty list counts as one empty field.
        if (list.compare(start, end == std::string::npos ? std::string::npos : end - start, item) == 0 &&
            (end == std::string::npos ? list.size() - start : end - start) == item.size())
            return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// Drops every field equal to the item and rejoins the rest in their old order: "A,B,A" without "A"
// gives "B". A list that lacks the item comes back unchanged.
std::string list_without(const std::string& list, const std::string& item)
{
    std::vector<std::string> kept;
    size_t start = 0;
    bool removed_any = false;
    for (;;) {
        const size_t end = list.find(',', start);
        std::string field = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (field == item)
            removed_any = true;
        else
            kept.push_back(field);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!removed_any) return list;
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? "," : "") + kept[i];
    return out;
}

}  // namespace

// Resets all three fields after closing, so the next card handle constructed creates the semaphore
// again.
void tvx_release_prealloc_semaphore()
{
    if (g_prealloc.available) CloseHandle(g_prealloc.handle);
    g_prealloc = prealloc_semaphore{};
}

// A handle made by path starts with slot 0 and learns its real slot in open(), which parses the
// path. A handle made by index knows its slot at once and keeps control_path empty.
tvx_handle::tvx_handle(std::string path, uint32_t slot, bool by_path)
    : control_path(by_path ? path : std::string()),
      slot_number(by_path ? 0 : slot),
      device_path_text(by_path ? path : "/dev/kcd" + std::to_string(slot)),
      made_by_path(by_path)
{
    init_common();
}

void tvx_handle::init_common()
{
    if (!g_prealloc.initialised) {
        // The initial count of 1 makes the semaphore work as a mutex: one holder gets through and
        // the next waits. If the name already exists, Windows returns a handle to the existing
        // object and ignores the counts given here.
        g_prealloc.handle = CreateSemaphoreA(nullptr, 1, 0x7FFFFFFF, "prealloc_sema");
        g_prealloc.available = g_prealloc.handle != nullptr;
        g_prealloc.initialised = true;
    }
    // LEB 0 is the default selection. The number is held in the member and also stored as an
    // attribute value, so both have to change together, as they do in set_u32_attribute.
    selected_leb_number = 0;
    erase_u32_value(DAX_ATTR_SELECTED_LEB);
    set_group_loaded(22, true);
    put_u32_value(DAX_ATTR_SELECTED_LEB, 0);
}

tvx_handle::~tvx_handle() { release_all(); }

// Drops everything the handle still holds, however deeply it is nested. Each count is forced to 1
// so that a single call does the real release. With three locks outstanding, one unlock_channel
// frees the lock, closes the channel it took and gives back that channel's open.
void tvx_handle::release_all()
{
    delete erase_count_cache;
    erase_count_cache = nullptr;
    if (lock_count > 0) {
        lock_count = 1;
        unlock_channel(nullptr);
    }
    if (channel_count > 0) {
        channel_count = 1;
        close_channel(nullptr);
    }
    // The context goes before the device record because it was initialised on that record. Its own
    // open is not given back here; the forced close below covers it.
    if (register_context) {
        if (register_context->owns_record && dax_probe_driver()) dax_register_context_close(register_context);
        delete register_context;
        register_context = nullptr;
        register_access_count = 0;
    }
    if (open_count > 0) {
        open_count = 1;
        close(nullptr);
    }
}

dax_error_code tvx_handle::create_by_path(tvx_handle** out, dax_error_record* err, const char* path)
{
    *out = nullptr;
    if (!path) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    // Only the result 1 is rejected here. For other results the open below decides and reports the
    // error.
    if (dax_check_control_device(path) == 1) return dax_set_errorf(DAX_ERR_NOT_CONTROL_DEVICE, err, path);
    auto* h = new (std::nothrow) tvx_handle(path, 0, true);
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    // A trial open proves that the device can be reached and, for a path, fills in slot_number. It
    // is closed again right away, so the caller receives a handle with open_count 0 and must open
    // it before use.
    if (dax_error_code code = h->open(err)) {
        delete h;
        return code;
    }
    h->close(nullptr);
    *out = h;
    return 0;
}

dax_error_code tvx_handle::create_by_index(tvx_handle** out, dax_error_record* err, uint32_t slot)
{
    *out = nullptr;
    auto* h = new (std::nothrow) tvx_handle(std::string(), slot, false);
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    if (dax_error_code code = h->open(err)) {
        delete h;
        return code;
    }
    h->close(nullptr);
    *out = h;
    return 0;
}

// Builds a new handle from the source's path or slot, not from its state. Open counts, the
// channel, the lock and the selected LEB are not carried over. The new handle goes through the
// same trial open, so copying fails if the device has gone.
dax_error_code tvx_handle::create_by_copy(tvx_handle** out, dax_error_record* err, handle_identity* source)
{
    *out = nullptr;
    tvx_handle* card = downcast(source);
    if (!card) return DAX_ERR_INVALID_HANDLE;
    if (!card->made_by_path) return create_by_index(out, err, card->slot_number);
    return create_by_path(out, err, card->control_path.c_str());
}

// Opens nest: the first one acquires the device record and later ones only raise the count. Each
// successful open needs one close. A failed open leaves the count at 0, so it must not be paired
// with a close.
dax_error_code tvx_handle::open(dax_error_record* err)
{
    if (open_count > 0) {
        ++open_count;
        return 0;
    }
    int error = 0;
    dax_device_record* record = nullptr;
    if (made_by_path) {
        uint32_t slot = 0;
        if (!slot_from_path(control_path, &slot)) {
            error = EINVAL;
        } else {
            slot_number = slot;
            record = dax_device_open(control_path.c_str(), &error);
        }
    } else {
        // Slot numbers are carried as 16 bits in the device name.
        record = dax_device_open_by_index(static_cast<uint16_t>(slot_number), &error);
    }
    if (!record) return open_failure(error, err);
    device_record = record;
    open_count = 1;
    return 0;
}

dax_error_code tvx_handle::close(dax_error_record*)
{
    if (open_count == 0) return 0;
    // The record is closed only when no user is left on it, which is why a channel has to give
    // back its use before close() is called.
    if (--open_count == 0 && device_record && device_record->users < 1) {
        dax_device_close(device_record);
        device_record = nullptr;
    }
    return 0;
}

// The first channel takes one open of the device and keeps it until the last close_channel. If the
// channel cannot be made, that open is given back, so a failure leaves the counts as they were.
dax_error_code tvx_handle::open_channel(dax_error_record* err)
{
    if (channel_count > 0) {
        ++channel_count;
        return 0;
    }
    if (dax_error_code code = open(err)) return code;
    channel_record = dax_channel_open(device_record);
    if (!channel_record) {
        close(nullptr);
        return dax_set_error(DAX_ERR_DEVICE_COMMUNICATION, err);
    }
    channel_count = 1;
    return 0;
}

dax_error_code tvx_handle::close_channel(dax_error_record*)
{
    if (channel_count == 0) return 0;
    if (--channel_count == 0) {
        // This must come before close(): the record's user count has to drop first, or close()
        // would see a user and keep the record.
        dax_channel_close(channel_record);  // gives back the device record's use
        channel_record = nullptr;
        close(nullptr);
    }
    return 0;
}

// The outermost layer: the first lock opens a channel, which in turn opens the device. A failed
// lock undoes the channel step before it reports.
dax_error_code tvx_handle::lock_channel(dax_error_record* err)
{
    if (lock_count > 0) {
        ++lock_count;
        return 0;
    }
    if (dax_error_code code = open_channel(err)) return code;
    if (dax_channel_lock(channel_record) < 0) {
        close_channel(nullptr);
        return dax_set_error(DAX_ERR_CHANNEL_LOCK_FAILED, err);
    }
    lock_count = 1;
    return 0;
}

dax_error_code tvx_handle::unlock_channel(dax_error_record*)
{
    if (lock_count == 0) return 0;
    if (--lock_count == 0) {
        // Unlock while the channel record still exists; close_channel may free it and clear the
        // pointer.
        dax_channel_unlock(channel_record);
        close_channel(nullptr);
    }
    return 0;
}

// Counted like the channel and also holding one open of the device, but independent of the channel
// and the lock. The context is stored in the member only after it has been initialised, so a
// non-null register_context is ready for use.
dax_error_code tvx_handle::open_register_access(dax_error_record* err)
{
    if (register_access_count > 0) {
        ++register_access_count;
        return 0;
    }
    if (dax_error_code code = open(err)) return code;
    auto* context = new (std::nothrow) dax_register_context{};
    if (!context) {
        close(nullptr);
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    // A window that cannot be probed is no context to read registers through.
    if (const int r = dax_register_context_init(device_record, context); r < 0) {
        delete context;
        close(nullptr);
        return dax_errno_to_error(-r, err);
    }
    register_context = context;
    register_access_count = 1;
    return 0;
}

dax_error_code tvx_handle::close_register_access(dax_error_record* err)
{
    if (register_access_count == 0) return 0;
    if (--register_access_count > 0) return 0;
    // The context's own close is called only when the context owns its record and the driver probe
    // succeeds. The memory is freed in either case.
    if (register_context->owns_record && dax_probe_driver()) dax_register_context_close(register_context);
    delete register_context;
    register_context = nullptr;
    return close(err);
}

dax_error_code tvx_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    const dax_kind_table* table = dax_kind_tables(DAX_KIND_TVX);
    // The range test stands before the table lookup because id is used as an index. A map entry of
    // 0 means the card has no group for this attribute.
    if (!table || id >= DAX_ATTRIBUTE_COUNT || table->map[id] == 0)
        return dax_set_errorf(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    *group = table->map[id];
    return 0;
}

dax_error_code tvx_handle::flush_cache(dax_error_record* err)
{
    // The erase-count cache is dropped even when the base flush reports an error, and that error
    // is still returned.
    const dax_error_code code = cachable_handle::flush_cache(err);
    delete erase_count_cache;
    erase_count_cache = nullptr;
    return code;
}

dax_error_code tvx_handle::require_state(uint64_t expected, dax_error_record* err)
{
    // The load result is ignored on purpose: if no state value is available, the test below fails
    // and the caller gets the invalid-state error.
    load_attribute_group(33, nullptr);
    uint64_t state = 0;
    if (get_u64_value(DAX_ATTR_TVX_STATE, &state) && state == expected) return 0;
    return dax_set_error(DAX_ERR_INVALID_DEVICE_STATE, err);
}

dax_error_code tvx_handle::group_request(uint16_t group, uint32_t number, void* record, dax_error_record* err)
{
    // Without an open device the request goes out on handle -1, so the failure takes the normal
    // errno path. Success and failure alike are passed to record_group_result under the group
    // number.
    const int r = dax_ioctl_request(device_record ? device_record->handle : -1, number, record);
    const dax_error_code code = r < 0 ? dax_errno_to_error(errno, err) : 0;
    return record_group_result(group, code, err);
}

// ---- setters ----

dax_error_code tvx_handle::set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err)
{
    if (id != DAX_ATTR_BEACON_STATE && id != DAX_ATTR_LIFETIME_EXT_ENABLED && id != DAX_ATTR_PREALLOC_ENABLED)
        return handle_base::set_u8_attribute(id, value, err);
    if (dax_error_code code = open(err)) return code;
    dax_error_code code = 0;
    if (id == DAX_ATTR_BEACON_STATE) {
        // Any nonzero value is sent to the driver as 1. The stored attribute is updated only after
        // the request succeeds.
        uint32_t beacon[2] = {value ? 1u : 0u, 0};
        if (dax_ioctl_request(device_record->handle, VARKEL_IOCTL_BEACON, beacon) < 0)
            code = dax_errno_to_error(errno, err);
        else
            put_u8_value(DAX_ATTR_BEACON_STATE, value);
    } else if (id == DAX_ATTR_LIFETIME_EXT_ENABLED) {
        // Enabling and disabling have separate permission attributes, so the one matching the
        // requested direction is checked.
        const dax_attribute_id permission =
            value ? DAX_ATTR_LIFETIME_EXT_ALLOW_ENABLE : DAX_ATTR_LIFETIME_EXT_ALLOW_DISABLE;
        uint8_t allowed = 0;
        dax_timestamp target = 0;
        // The driver request carries the flag and the target date together, so the current date is
        // needed even when just the flag changes. The first attribute that fails leaves its code
        // in place and skips the rest.
        if (!(code = require_attribute(DAX_ATTR_LIFETIME_EXT_TARGET_DATE, err)) &&
            !(code = require_attribute(permission, err))) {
            get_timestamp_value(DAX_ATTR_LIFETIME_EXT_TARGET_DATE, &target);
            get_u8_value(permission, &allowed);
            code = allowed ? set_governor(value, target, err) : dax_set_error(DAX_ERR_NOT_SUPPORTED_ON_DEVICE, err);
        }
    } else {
        code = set_prealloc(value, err);
    }
    close(nullptr);
    return code;
}

dax_error_code tvx_handle::set_timestamp_attribute(dax_attribute_id id, dax_timestamp value, dax_error_record* err)
{
    if (id != DAX_ATTR_LIFETIME_EXT_TARGET_DATE) return handle_base::set_timestamp_attribute(id, value, err);
    if (dax_error_code code = open(err)) return code;
    dax_error_code code = require_attribute(DAX_ATTR_LIFETIME_EXT_ENABLED, err);
    if (code == 0) {
        // The counterpart of the flag setter: the current enabled flag is sent along so that
        // changing the date does not switch the feature.
        uint8_t enabled = 0;
        get_u8_value(DAX_ATTR_LIFETIME_EXT_ENABLED, &enabled);
        code = set_governor(enabled, value, err);
    }
    close(nullptr);
    return code;
}

dax_error_code tvx_handle::set_u32_attribute(dax_attribute_id id, uint32_t value, dax_error_record* err)
{
    if (id != DAX_ATTR_SELECTED_LEB) return handle_base::set_u32_attribute(id, value, err);
    if (dax_error_code code = open(err)) return code;
    // The selection lives in this handle and no request is sent. Values stored for the previous
    // LEB are erased and their groups forgotten, or a later read could return the old LEB's data.
    selected_leb_number = value;
    erase_u32_value(DAX_ATTR_SELECTED_LEB_ERASE_COUNT);
    erase_u8_value(DAX_ATTR_SELECTED_LEB_LWL_RETIRED);
    erase_u8_value(DAX_ATTR_SELECTED_LEB_BAD);
    for (uint16_t g : {2, 12, 22, 24}) forget_group(g);
    // Group 22 is among those just forgotten and holds the selection itself, so it is marked
    // loaded again afterwards. Swapping the two steps would lose the mark.
    set_group_loaded(22, true);
    put_u32_value(DAX_ATTR_SELECTED_LEB, value);
    close(nullptr);
    return 0;
}

dax_error_code tvx_handle::set_governor(uint8_t enabled, dax_timestamp target, dax_error_record* err)
{
    varkel_ioctl_set_governor record{};
    record.enable = enabled;
    record.target_date = static_cast<uint64_t>(target);
    if (dax_ioctl_request(device_record->handle, VARKEL_IOCTL_SET_GOVERNOR, &record) < 0)
        return dax_errno_to_error(errno, err);
    // The stored values are erased rather than overwritten, and group 23 is forgotten, so the next
    // read asks for them afresh. On a failed request they stay as they were.
    erase_u8_value(DAX_ATTR_LIFETIME_EXT_ENABLED);
    erase_timestamp_value(DAX_ATTR_LIFETIME_EXT_TARGET_DATE);
    forget_group(23);
    return 0;
}

// Needs an open device. Errors come back as a code without filling an error record, so the caller
// reports them.
dax_error_code tvx_handle::read_param_text(const char* name, std::string* text)
{
    auto* record = new (std::nothrow) varkel_ioctl_param{};
    if (!record) return DAX_ERR_OUT_OF_MEMORY;
    std::snprintf(record->name, sizeof record->name, "%s", name);
    record->kind = VARKEL_PARAM_KIND_STRING;
    const int r = dax_ioctl_request(device_record->handle, VARKEL_IOCTL_GET_PARAM, record);
    // errno is saved before the delete, which might change it.
    const int error = errno;
    // strnlen bounds the copy in case the value fills its buffer with no terminating null.
    if (r >= 0) text->assign(record->value.s, strnlen(record->value.s, sizeof record->value.s));
    delete record;
    return r < 0 ? dax_errno_to_error(error, nullptr) : 0;
}

dax_error_code tvx_handle::set_prealloc(uint8_t value, dax_error_record* err)
{
    if (!g_prealloc.available) return dax_set_error(DAX_ERR_INIT_FAILED, err);
    // The semaphore covers the whole read, edit and write. Without it, two processes could read
    // the same list and the later write would drop the earlier one's serial. From here on there
    // must be no early return, since the release stands at the end.
    if (dax_error_code code = thread_helpers::wait(g_prealloc.handle, g_prealloc.initialised, err)) return code;
    dax_error_code code = require_attribute(DAX_ATTR_SERIAL_NUMBER, err);
    std::string list;
    if (code == 0) {
        const char* serial = "";
        get_string_value(DAX_ATTR_SERIAL_NUMBER, &serial);
        if ((code = read_param_text(kPreallocParam, &list)) != 0) {
            dax_set_error(code, err);
        } else {
            const bool present = list_has(list, serial);
            std::string updated;
            if (value && !present) updated = list + "," + serial;
            if (!value && present) updated = list_without(list, serial);
            // Nothing is written when the list already matches the request. Disabling "A" in "A,B"
            // writes "B"; disabling it again finds nothing to change and returns 0.
            if ((value && !present) || (!value && present)) {
                auto* record = new (std::nothrow) varkel_ioctl_param_set{};
                // The size test uses >= to leave room for the terminating null that the memcpy
                // copies. The null test comes first, so a failed allocation is never dereferenced.
                if (!record || updated.size() >= sizeof record->value.s) {
                    code = dax_set_error(record ? DAX_ERR_INVALID_INPUT : DAX_ERR_OUT_OF_MEMORY, err);
                } else {
                    std::snprintf(record->name, sizeof record->name, "%s", kPreallocParam);
                    record->kind = VARKEL_PARAM_KIND_STRING;
                    std::memcpy(record->value.s, updated.c_str(), updated.size() + 1);
                    if (dax_ioctl_request(device_record->handle, VARKEL_IOCTL_SET_PARAM, record) < 0)
                        code = dax_errno_to_error(errno, err);
                    else
                        put_u8_value(DAX_ATTR_PREALLOC_ENABLED, value);
                }
                delete record;
            }
        }
    }
    (void)thread_helpers::release(g_prealloc.handle);
    return code;
}

// ---- card base: option ROM and firmware rules ----

dax_error_code tvx_handle::read_option_rom(dax_error_record* err)
{
    // An already open context is borrowed and its count left alone; otherwise one is opened for
    // this read and closed after it, also when the read fails.
    const bool own = register_context == nullptr;
    if (own)
        if (dax_error_code code = open_register_access(err)) return code;
    const dax_error_code code = read_option_rom_locked(err);
    if (own) close_register_access(nullptr);
    return code;
}

// Requires register_context to be set. Cards whose kind is not 3, or whose base is 0, get both
// option-ROM flags set to 0 and a success result. Those exits come before the window is enabled,
// so they need no switch-off.
dax_error_code tvx_handle::read_option_rom_locked(dax_error_record* err)
{
    dax_register_context* c = register_context;
    auto failed = [&](int r) { return dax_errno_to_error(-r, err); };
    uint32_t kind = 0, base = 0;
    if (int r = dax_window_read32(c, 0x1200, &kind); r < 0) return failed(r);
    if ((kind & 0x7F) != 3) {
        put_u8_value(DAX_ATTR_OPTROM_ENABLED, 0);
        put_u8_value(DAX_ATTR_OPTROM_BASE_SUPPORTED, 0);
        return 0;
    }
    if (int r = dax_window_read32(c, 0x1248, &base); r < 0) return failed(r);
    if (base == 0) {
        put_u8_value(DAX_ATTR_OPTROM_ENABLED, 0);
        put_u8_value(DAX_ATTR_OPTROM_BASE_SUPPORTED, 0);
        return 0;
    }
    // A marker value in place of an address selects the fixed base 0x1E00000.
    if (base == DAX_REG_MARKER) base = 0x1E00000;
    put_u8_value(DAX_ATTR_OPTROM_BASE_SUPPORTED, 1);
    put_u32_value(DAX_ATTR_OPTROM_BASE_ADDR, base);
    // From here on r carries the first failure. Later reads are skipped once it is negative, but
    // control still reaches the switch-off at the end.
    int r = dax_window_write32_direct(c, DAX_NOR_ENABLE_REG, 1);
    uint16_t header[14] = {};
    if (r >= 0) r = dax_nor_read(c, base, sizeof header, header, 14);
    if (r >= 0) {
        const uint16_t signature = header[0];
        const uint16_t init_size = header[1];
        const uint32_t uefi = header[2] | static_cast<uint32_t>(header[3]) << 16;
        // A PCI option ROM starts with bytes 55 AA, read here as 0xAA55, and 0x0EF1 marks an EFI
        // image. The swapped signature is accepted too but reported as disabled. Without a match
        // the version values are not set, and the call still succeeds.
        if ((signature == 0xAA55 || signature == 0x55AA) && uefi == 0x0EF1 && init_size < 2048) {
            uint16_t block[12] = {};
            // The size counts 512-byte units, so the version block sits directly behind the image:
            // an init_size of 2 puts it at base + 1024. The bound of 2048 keeps that offset below
            // 1 MiB.
            r = dax_nor_read(c, base + 512u * init_size, sizeof block, block, 12);
            // Joins two 16-bit halves, low half first: 0xB001 followed by 0xEF10 gives 0xEF10B001,
            // the value that identifies the block.
            auto word = [&](int i) { return block[2 * i] | static_cast<uint32_t>(block[2 * i + 1]) << 16; };
            if (r >= 0 && word(0) == 0xEF10B001) {
                const uint32_t major = word(1), minor = word(2), micro = word(3), revision = word(4);
                char text[16];
                std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, micro);
                put_string_value(DAX_ATTR_OPTROM_CURRENT_VERSION, text, 16);
                put_u32_value(DAX_ATTR_OPTROM_CURRENT_REVISION, revision);
                put_u32_value(DAX_ATTR_OPTROM_CURRENT_MAJOR_VER, major);
                put_u32_value(DAX_ATTR_OPTROM_CURRENT_MINOR_VER, minor);
                put_u32_value(DAX_ATTR_OPTROM_CURRENT_MICRO_VER, micro);
                put_u8_value(DAX_ATTR_OPTROM_ENABLED, signature == 0xAA55 ? 1 : 0);
            }
        }
    }
    // The window is switched off in every case it was switched on.
    dax_window_write32_direct(c, DAX_NOR_ADDRESS_REG, 0);
    // The results of these two writes are dropped so that they cannot hide an earlier read error
    // in r.
    dax_window_write32_direct(c, DAX_NOR_ENABLE_REG, 0);
    return r < 0 ? failed(r) : 0;
}

void tvx_handle::apply_upgrade_barrier(uint32_t revision)
{
    // The top two bits are masked off before comparing, so 0x400043C5 counts as 17349 and gets the
    // barrier, while 17350 itself does not. When the barrier does not apply, no value is touched.
    if ((revision & 0x3FFFFFFF) >= 17350) return;
    put_u32_value(DAX_ATTR_FW_BARRIER_MAJOR_VER, 1);
    put_u32_value(DAX_ATTR_FW_BARRIER_MINOR_VER, 2);
    put_u32_value(DAX_ATTR_FW_BARRIER_MICRO_VER, 2);
    put_u32_value(DAX_ATTR_FW_BARRIER_REVISION, 17350);
    put_u32_value(DAX_ATTR_DRIVER_BARRIER_MAJOR_VER, 1);
    put_u32_value(DAX_ATTR_DRIVER_BARRIER_MINOR_VER, 2);
    put_u32_value(DAX_ATTR_DRIVER_BARRIER_MICRO_VER, 4);
    put_u32_value(DAX_ATTR_DRIVER_BARRIER_BUILD_VER, 0);
    put_string_value(DAX_ATTR_DRIVER_BARRIER_VERSION, "1.2.4.0", 32);
}

dax_error_code tvx_handle::apply_unactivated_firmware(const uint32_t w[4])
{
    // All four words are checked before anything is stored, so a marker in any of them leaves no
    // partial set of versions behind.
    for (int i = 0; i < 4; ++i)
        if (w[i] == DAX_REG_MARKER) return DAX_ERR_NOT_IMPLEMENTED;
    struct image {
        uint32_t word;
        dax_attribute_id major, minor, micro, text;
    } images[3] = {
        {w[0], DAX_ATTR_FPGA_UNACTIVATED_MAJOR_VER, DAX_ATTR_FPGA_UNACTIVATED_MINOR_VER,
         DAX_ATTR_FPGA_UNACTIVATED_MICRO_VER, DAX_ATTR_FPGA_UNACTIVATED_VERSION},
        {w[1], DAX_ATTR_SMP0_UNACTIVATED_MAJOR_VER, DAX_ATTR_SMP0_UNACTIVATED_MINOR_VER,
         DAX_ATTR_SMP0_UNACTIVATED_MICRO_VER, DAX_ATTR_SMP0_UNACTIVATED_VERSION},
        {w[2], DAX_ATTR_SMP1_UNACTIVATED_MAJOR_VER, DAX_ATTR_SMP1_UNACTIVATED_MINOR_VER,
         DAX_ATTR_SMP1_UNACTIVATED_MICRO_VER, DAX_ATTR_SMP1_UNACTIVATED_VERSION},
    };
    // Each word packs three 10-bit fields: 0x00100803 gives major 1, minor 2, micro 3. The longest
    // text, "1023.1023.1023", is 14 characters and fits the buffer with its null.
    for (const image& im : images) {
        const uint32_t major = im.word >> 20 & 0x3FF, minor = im.word >> 10 & 0x3FF, micro = im.word & 0x3FF;
        put_u32_value(im.major, major);
        put_u32_value(im.minor, minor);
        put_u32_value(im.micro, micro);
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, micro);
        put_string_value(im.text, text, 16);
    }
    put_u32_value(DAX_ATTR_FPGA_UNACTIVATED_REVISION, w[3]);
    return 0;
}

// Reports whether any part of the unactivated FPGA version is nonzero: 0.0.0 means nothing is
// pending, 0.0.1 means something is. The SMP versions are not consulted. On an error *pending
// stays false, so the return code must be checked first.
dax_error_code tvx_handle::pending_firmware(bool* pending, dax_error_record* err)
{
    *pending = false;
    uint32_t v[3];
    const dax_attribute_id ids[3] = {DAX_ATTR_FPGA_UNACTIVATED_MAJOR_VER, DAX_ATTR_FPGA_UNACTIVATED_MINOR_VER,
                                     DAX_ATTR_FPGA_UNACTIVATED_MICRO_VER};
    for (int i = 0; i < 3; ++i)
        if (dax_error_code code = require_attribute(ids[i], err)) return code;
    // A successful require_attribute is not taken as proof that a value exists; a missing one is
    // reported under its display name.
    for (int i = 0; i < 3; ++i)
        if (!get_u32_value(ids[i], &v[i]))
            return dax_set_errorf(DAX_ERR_NOT_AVAILABLE, err, dax_attribute_display_name(ids[i]));
    *pending = v[0] || v[1] || v[2];
    return 0;
}

}  // namespace dax
