// Request wrappers (see dax_requests.h); the plain ones come from one table.
#include "lib/core/dax_requests.h"

#include "lib/core/dax_devctl.h"
#include "talvex/ioctl_history.h"
#include "talvex/ioctl_identity.h"
#include "talvex/ioctl_lebmap.h"
#include "talvex/ioctl_lock.h"
#include "talvex/ioctl_param.h"
#include "talvex/ioctl_sensors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// Sends control requests on an open device handle and turns the driver's answers into what callers
// use. A typical wrapper fills the record its request takes, passes it to dax_ioctl_request and
// copies out the wanted fields; the plain ones are generated by this macro from dax_requests.def.
// Channel variants take the handle from the channel's device record. The parameter functions build
// on one another: reading all asks for the count, then the names, then gets each record by name,
// while setting sends the value, reads the record back and then writes the registry. Some failures
// are positive numbers, so a test for negative results does not catch them all.
#define DAX_PLAIN_REQUEST(function, request)                              \
    int function(dax_os_handle handle, void* record)                      \
    {                                                                     \
        return dax_ioctl_request(handle, VARKEL_IOCTL_##request, record); \
    }
#include "lib/core/dax_requests.def"
#undef DAX_PLAIN_REQUEST

namespace {

// The pid field works both ways: it carries the caller's argument in and the holder out. *holder
// is stored whatever the result, so a caller checks the return code before using it.
int lock_command(dax_os_handle handle, uint32_t command, uint32_t pid, uint32_t* holder)
{
    varkel_ioctl_lock r{command, pid};
    const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_LOCK, &r);
    if (holder) *holder = r.pid;
    return rc;
}

}  // namespace

int dax_lock_acquire(dax_os_handle handle, uint32_t pid)
{
    return lock_command(handle, VARKEL_LOCK_ACQUIRE, pid, nullptr);
}

int dax_lock_release(dax_os_handle handle) { return lock_command(handle, VARKEL_LOCK_RELEASE, 0, nullptr); }

int dax_lock_query(dax_os_handle handle, uint32_t* pid) { return lock_command(handle, VARKEL_LOCK_QUERY, 0, pid); }

int dax_lock_clear(dax_os_handle handle) { return lock_command(handle, VARKEL_LOCK_CLEAR, 0, nullptr); }

int dax_update_leb_map(dax_os_handle handle, bool on)
{
    uint32_t flag = on ? 1u : 0u;
    return dax_ioctl_request(handle, VARKEL_IOCTL_UPDATE_LEB_MAP, &flag);
}

int dax_mel_playback_begin(dax_os_handle handle)
{
    // Stops on any nonzero result, so deferred updates never start over a map that was not reset.
    // After a 0 from this function the caller owes a dax_mel_playback_end.
    if (const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_RESET_LEB_MAP, nullptr)) return rc;
    return dax_update_leb_map(handle, true);
}

int dax_mel_playback_end(const dax_channel_record* channel)
{
    return dax_update_leb_map(channel->device->handle, false);
}

int dax_channel_has_leb_map(const dax_channel_record* channel)
{
    varkel_ioctl_leb_map_state r{channel->channel, 0};
    const int rc = dax_ioctl_request(channel->device->handle, VARKEL_IOCTL_HAS_LEB_MAP, &r);
    // A failed request keeps its own code; past this point r.present, preset to 0, decides the
    // answer.
    if (rc < 0) return rc;
    return r.present ? 0 : -2;
}

// ---- wrappers with more to them ----------------------------------------------------------

int dax_get_adapter_block(dax_os_handle handle, uint8_t* out)
{
    varkel_ioctl_adapter_info info{};
    const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_GET_ADAPTER_INFO, &info);
    // Copied on failure too. As info starts zeroed, out then holds zeros wherever the request
    // wrote nothing.
    std::memcpy(out, info.adapter[0], VARKEL_ADAPTER_BLOCK_BYTES);
    return rc;
}

int dax_mid_write(dax_os_handle handle, const uint8_t* header)
{
    // Sized from the request number, so the buffer has the length the request declares; the bytes
    // after the 16 of the header stay zero.
    uint8_t record[VARKEL_IOC_SIZE(VARKEL_IOCTL_CLEAR_MID)] = {};
    std::memcpy(record, header, 16);
    return dax_ioctl_request(handle, VARKEL_IOCTL_CLEAR_MID, record);
}

int dax_reload_mid(dax_os_handle handle) { return dax_ioctl_request(handle, VARKEL_IOCTL_RELOAD_MID, nullptr); }

int dax_dump_registers(dax_os_handle handle, uint32_t flags)
{
    return dax_ioctl_request(handle, VARKEL_IOCTL_DUMP_REGISTERS, &flags);
}

int dax_clear_power_peaks(dax_os_handle handle, uint32_t mask)
{
    return dax_ioctl_request(handle, VARKEL_IOCTL_CLEAR_POWER_PEAKS, &mask);
}

int dax_reserved_09(dax_os_handle handle, uint32_t value)
{
    return dax_ioctl_request(handle, VARKEL_IOCTL_RESERVED_09, &value);
}

int dax_control_60(dax_os_handle handle) { return dax_ioctl_request(handle, VARKEL_IOCTL_CONTROL_60, nullptr); }

int dax_set_control_0a(const dax_channel_record* channel, uint32_t value)
{
    return dax_ioctl_request(channel->device->handle, VARKEL_IOCTL_SET_CONTROL_0A, &value);
}

namespace {

int beacon(dax_os_handle handle, uint32_t command, uint32_t* state)
{
    // The state starts at 0 and is handed back even when the request fails.
    varkel_ioctl_beacon r{command, 0};
    const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_BEACON, &r);
    if (state) *state = r.state;
    return rc;
}

}  // namespace

int dax_beacon_query(dax_os_handle handle)
{
    uint32_t state = 0;
    const int rc = beacon(handle, 2, &state);
    // Masking to one byte keeps a success within 0 to 255, so it cannot be mistaken for a negative
    // result: a state of 0x0102 gives 2.
    return rc < 0 ? rc : int(state & 0xFF);
}

int dax_attach(dax_os_handle handle, uint32_t mode) { return dax_ioctl_request(handle, VARKEL_IOCTL_ATTACH, &mode); }

int dax_detach(dax_os_handle handle)
{
    uint32_t flags = 0;
    return dax_ioctl_request(handle, VARKEL_IOCTL_DETACH, &flags);
}

int dax_detach_prepare(dax_os_handle handle, uint32_t* answer)
{
    uint32_t word = 0;
    const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_DETACH_PREPARE, &word);
    // On failure the caller's word keeps its old value.
    if (rc >= 0 && answer) *answer = word;
    return rc;
}

int dax_get_governor_stats(dax_os_handle handle, dax_governor_stats* out)
{
    varkel_ioctl_governor g{};
    // Returns before out is touched, so a failure leaves the caller's records alone. On success
    // all four are written, and out needs room for them.
    if (const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_GET_GOVERNOR, &g); rc < 0) return rc;
    for (int i = 0; i < 4; ++i) {
        const varkel_ioctl_regulator& r = g.reg[i];
        dax_governor_stats& s = out[i];
        s = dax_governor_stats{};
        // The driver's average is in thousandths of a percent: 2500 becomes 2.5.
        s.average_percent = float(r.average / 1000.0);
        s.period_s = r.period_s;
        s.accumulator = r.accumulator;
        s.updates = r.updates;
        const uint32_t whole = r.average / 1000;
        // Exactly 0 is tested on the raw average, not on the whole percent. An average of 500 has
        // whole 0 but still gives level 10; 2000 to 9999 gives 20, and 10000 upward gives 30.
        s.level = r.average == 0 ? 0 : whole < 2 ? 10 : whole < 10 ? 20 : 30;
    }
    return 0;
}

int dax_get_leb_map_entries(dax_os_handle handle, uint32_t channel, uint16_t leb, varkel_ioctl_leb_map_entries* out)
{
    *out = varkel_ioctl_leb_map_entries{};
    // The inputs are set after the clear, which would otherwise wipe them. The caller's record is
    // itself the request record, so it is overwritten even when the request fails.
    out->channel = channel;
    out->leb = leb;
    return dax_ioctl_request(handle, VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, out);
}

int dax_count_good_lebs(dax_os_handle handle, uint32_t channel, uint16_t first, uint32_t count)
{
    varkel_ioctl_leb_state r{channel, first, count, 0};
    const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_GET_LEB_STATE, &r);
    return rc < 0 ? (errno ? errno : -rc) : int(r.in_use);
}

int dax_leb_lwl_retired(dax_os_handle handle, uint16_t leb, uint32_t* flag)
{
    varkel_ioctl_leb_map_entries r;
    // The record needs no initialiser, since this call clears it first. The channel is fixed at 0,
    // and *flag is written just on success.
    const int rc = dax_get_leb_map_entries(handle, 0, leb, &r);
    if (rc >= 0) *flag = r.lwl_retired & 1u;
    return rc;
}

int dax_leb_is_mapped(const dax_channel_record* channel, uint16_t leb, uint32_t* flag)
{
    varkel_ioctl_leb_map_entries r;
    const int rc = dax_get_leb_map_entries(channel->device->handle, channel->channel, leb, &r);
    // Mapped means that the retired field is exactly 0; on failure *flag keeps its old value.
    if (rc >= 0) *flag = r.retired == 0 ? 1u : 0u;
    return rc;
}

// ---- module parameters ---------------------------------------------------------------------

int dax_param_count(dax_os_handle handle, varkel_ioctl_param_count* pair)
{
    // Zeroed first because the pair is copied to the caller even on failure.
    varkel_ioctl_param_count r{};
    const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_GET_PARAM_COUNT, &r);
    *pair = r;
    return rc;
}

int dax_param_names(dax_os_handle handle, uint8_t* list)
{
    uint32_t size = 0;
    // Copied rather than read through a cast, as a byte buffer need not be aligned for a 32-bit
    // read.
    std::memcpy(&size, list, 4);
    // Keeps size + 8 within 32 bits; the largest size accepted is 0xFFFFFFF7.
    if (size > UINT32_MAX - 8) return -ENOMEM;
    // Zero-filled, so bytes the driver does not write read as terminators when the names are
    // walked.
    auto* copy = static_cast<uint8_t*>(std::calloc(1, size_t(size) + 8));
    if (!copy) return -ENOMEM;
    std::memcpy(copy, &size, 4);
    const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_GET_PARAM_NAMES, copy);
    // Uses the size the caller gave, not one the driver may have put in the copy, so the caller's
    // buffer is not overrun. Its 8-byte header stays as it was.
    std::memcpy(list + 8, copy + 8, size);
    std::free(copy);
    return rc;
}

namespace {

// A value area as its kind uses it: the integer, the whole text, or the
// list's count and items; nothing for a kind that has none.
void copy_param_value(varkel_param_value* to, const varkel_param_value& from, uint32_t kind)
{
    switch (kind) {
    case VARKEL_PARAM_KIND_INT:
    case VARKEL_PARAM_KIND_INT1: to->i = from.i; break;
    case VARKEL_PARAM_KIND_STRING: std::memcpy(to->s, from.s, sizeof to->s); break;
    case VARKEL_PARAM_KIND_LIST:
        to->list.count = from.list.count;
        // Copied at full size, so the count never sets the length of the copy.
        std::memcpy(to->list.values, from.list.values, sizeof to->list.values);
        break;
    default: break;
    }
}

// Field by field, the value areas by the record's kind.
void copy_param(varkel_ioctl_param* to, const varkel_ioctl_param& from)
{
    std::memcpy(to->name, from.name, sizeof to->name);
    std::memcpy(to->lower_name, from.lower_name, sizeof to->lower_name);
    to->read_only = from.read_only;
    to->count = from.count;
    to->kind = from.kind;
    copy_param_value(&to->default_value, from.default_value, from.kind);
    std::memcpy(to->help, from.help, sizeof to->help);
    to->minimum = from.minimum;
    to->maximum = from.maximum;
    copy_param_value(&to->value, from.value, from.kind);
    to->set_marker = from.set_marker;
}

}  // namespace

int dax_param_get(dax_os_handle handle, varkel_ioctl_param* record)
{
    // Positive, which tells a missing driver from a driver that answers -EINVAL.
    if (!dax_probe_driver()) return EINVAL;
    auto r = std::make_unique<varkel_ioctl_param>();
    // The copy carries the name in, which selects the parameter to read.
    copy_param(r.get(), *record);
    const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_GET_PARAM, r.get());
    copy_param(record, *r);
    return rc;
}

int dax_param_set(dax_os_handle handle, varkel_ioctl_param* record)
{
    if (!dax_probe_driver()) return EINVAL;
    auto set = std::make_unique<varkel_ioctl_param_set>();
    // One byte short of the field, so the last byte keeps its zero and the name stays terminated.
    std::memcpy(set->name, record->name, VARKEL_PARAM_NAME_LEN - 1);
    set->kind = record->kind;
    copy_param_value(&set->value, record->value, record->kind);
    const int sent = dax_ioctl_request(handle, VARKEL_IOCTL_SET_PARAM, set.get());
    // The name, kind and value as the driver left them.
    std::memcpy(record->name, set->name, VARKEL_PARAM_NAME_LEN - 1);
    // Set before the switch below, which picks the registry form by the kind the driver left.
    record->kind = set->kind;
    copy_param_value(&record->value, set->value, set->kind);
    if (sent) return sent;
    auto back = std::make_unique<varkel_ioctl_param>();
    std::memcpy(back->name, record->name, VARKEL_PARAM_NAME_LEN);
    // Read back to learn whether the parameter is read-only. The value persisted is the one left
    // by the set request, not this one. A failure here returns with the driver already changed and
    // nothing persisted.
    if (const int rc = dax_param_get(handle, back.get())) return rc;
    if (back->read_only) return 0;
    switch (record->kind) {
    case VARKEL_PARAM_KIND_INT:
    case VARKEL_PARAM_KIND_INT1: return dax_registry_set_u32(record->name, uint32_t(record->value.i));
    case VARKEL_PARAM_KIND_STRING: {
        // One byte more than the value area, so a text that fills it still ends in a zero.
        char text[VARKEL_PARAM_VALUE_LEN + 1] = {};
        std::memcpy(text, record->value.s, VARKEL_PARAM_VALUE_LEN);
        return dax_registry_set_text(record->name, text);
    }
    case VARKEL_PARAM_KIND_LIST: {
        auto text = std::make_unique<char[]>(DAX_PARAM_LIST_TEXT_LEN + 1);
        // A list that cannot be turned into text gives 1, like an unknown kind: the driver has the
        // value, the registry does not.
        if (dax_param_list_to_text(&record->value.list, text.get(), DAX_PARAM_LIST_TEXT_LEN + 1)) return 1;
        return dax_registry_set_text(record->name, text.get());
    }
    default: return 1;
    }
}

int dax_param_get_all(dax_os_handle handle, varkel_ioctl_param** out)
{
    *out = nullptr;
    varkel_ioctl_param_count pair{};
    if (const int rc = dax_param_count(handle, &pair)) return rc;
    // Multiplied in 64 bits so that a large count cannot wrap and pass the comparison below.
    const uint64_t names_bytes = uint64_t(pair.count) * VARKEL_PARAM_NAME_LEN;
    if (pair.names_size != names_bytes) return -EINVAL;
    // Eight header bytes, the names, and one closing zero.
    std::vector<uint8_t> list(8 + size_t(pair.names_size) + 1, 0);
    std::memcpy(list.data(), &pair.names_size, 4);
    if (const int rc = dax_param_names(handle, list.data())) return rc;
    // With a count of 0 this still yields an array, which the caller must free although the result
    // is 0.
    auto* all = new (std::nothrow) varkel_ioctl_param[pair.count]();
    if (!all) return -1;
    // The names follow each other, each ended by its zero (the list is
    // zero-filled past them and one zero more ends the buffer).
    const char* name = reinterpret_cast<const char*>(list.data() + 8);
    const char* end = reinterpret_cast<const char*>(list.data() + list.size() - 1);
    for (uint32_t i = 0; i < pair.count; ++i) {
        const size_t length = strnlen(name, size_t(end - name));
        // This limit also keeps the walk inside the buffer: a name and its zero take at most
        // VARKEL_PARAM_NAME_LEN bytes, and the size was checked to hold that much for each name.
        if (length == 0 || length >= VARKEL_PARAM_NAME_LEN) {
            delete[] all;
            return -EINVAL;
        }
        std::memcpy(all[i].name, name, length);
        // Names are packed, not in fixed slots: after "ab" the next one starts 3 bytes on.
        name += length + 1;
        // One failed get discards the whole array; *out is still null then.
        if (const int rc = dax_param_get(handle, &all[i])) {
            delete[] all;
            return rc;
        }
    }
    *out = all;
    return int(pair.count);
}
