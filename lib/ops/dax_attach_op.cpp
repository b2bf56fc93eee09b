// Attach and detach: the card's block device made available as a disk, and
// taken away again. Both keep their own copy of the caller's card, so the
// caller's handle may go while they run.
#include "lib/core/dax_ops.h"
#include "lib/core/dax_requests.h"
#include "lib/core/dax_vsu.h"
#include "lib/ops/dax_op_common.h"
#include "talvex/ioctl.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <new>

namespace dax {

namespace {

// Bits of the attach request.
enum : uint32_t {
    // run builds the request from these. With the defaults of create only this bit goes out, so
    // flags is 1; scan mode 2 and a non-zero DAX_ATTR_INTERNAL_123 make it 1 + 4 + 64 = 69.
    ATTACH_AS_DISK = 1u << 0,
    ATTACH_FULL_SCAN = 1u << 2,
    ATTACH_CLEAN_ONLY = 1u << 3,
    ATTACH_FLAG_5 = 1u << 5,
    ATTACH_READ_ONLY = 1u << 6,
};

// Flags of the detach request: 2 goes on while the disk is in use.
constexpr uint32_t DETACH_FORCE = 2;

// Shared by acquire and run, which count in the same retries member: ten waits of 200 ms, so the
// two together sleep for about 2 seconds at most.
constexpr uint32_t kDetachRetries = 10;

}  // namespace

// ---- attach ------------------------------------------------------------------------------

dax_error_code tvx_attach_handle::create(tvx_attach_handle** out, dax_error_record* err, handle_identity* card)
{
    *out = nullptr;
    auto* h = new (std::nothrow) tvx_attach_handle();
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    if (dax_error_code code = copy_card(&h->device, err, card)) {
        delete h;
        return code;
    }
    // The defaults go in through put, past the setters. They are what run reads when the caller
    // sets nothing: attach as a disk, no scan bit, no read-only bit, and ATTACH_FLAG_5 left out
    // because 122 is not 0.
    h->put_u8_value(DAX_ATTR_TVX_ATTACH_AUTO_ONLINE_ALL_VSU, 1);
    h->put_u8_value(DAX_ATTR_INTERNAL_122, 1);
    h->put_u8_value(DAX_ATTR_INTERNAL_123, 0);
    h->put_u64_value(DAX_ATTR_TVX_ATTACH_SCAN_MODE, 0);
    h->set_group_loaded(1, true);
    *out = h;
    return 0;
}

tvx_attach_handle::~tvx_attach_handle()
{
    finish_steps();
    poller.drop();
    delete device;
}

dax_error_code tvx_attach_handle::set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err)
{
    if (id != DAX_ATTR_TVX_ATTACH_AUTO_ONLINE_ALL_VSU && id != DAX_ATTR_INTERNAL_122 && id != DAX_ATTR_INTERNAL_123)
        return handle_base::set_u8_attribute(id, value, err);
    put_u8_value(id, value);
    return 0;
}

// Takes whatever number it is given; run acts on 1 and 2 alone, so a mode of 3 attaches just as 0
// does.
dax_error_code tvx_attach_handle::set_u64_attribute(dax_attribute_id id, uint64_t value, dax_error_record* err)
{
    if (id != DAX_ATTR_TVX_ATTACH_SCAN_MODE) return handle_base::set_u64_attribute(id, value, err);
    put_u64_value(id, value);
    return 0;
}

// The state and the request lock are checked before the channel is opened, so a refusal leaves
// nothing open behind it.
dax_error_code tvx_attach_handle::prepare(dax_error_record* err)
{
    (void)device->require_state(TVX_STATE_DETACHED, nullptr);
    uint64_t state = 0;
    (void)device->get_u64_value(DAX_ATTR_TVX_STATE, &state);
    if (state == TVX_STATE_ATTACHED) return dax_set_error(DAX_ERR_ALREADY_IN_STATE, err);
    if (state == TVX_STATE_MINIMAL || state == TVX_STATE_FAILED)
        return dax_set_error(DAX_ERR_INVALID_DEVICE_STATE, err);
    if (dax_error_code code = refuse_if_held(err)) return code;
    if (device->open_channel(nullptr) != 0) return dax_set_error(DAX_ERR_DEVICE_COMMUNICATION, err);
    // Set only once the open has succeeded; cleanup goes by it and closes nothing that was not
    // opened.
    channel_open = true;
    return 0;
}

// Another process's request lock on the card (a firmware update, or the
// merge of the card's two controllers, whose format takes this one's data):
// the driver would refuse the attach as a request the lock does not allow,
// which says nothing to the user.
dax_error_code tvx_attach_handle::refuse_if_held(dax_error_record* err)
{
    // A lock that cannot be created counts as not held and does not stop the attach. If a held
    // lock's owner cannot be read, owner stays 0, which is not this process, and the attach is
    // refused.
    tvx_ioctl_lock_handle* lock = nullptr;
    bool held = false;
    uint32_t owner = 0;
    if (tvx_ioctl_lock_handle::create_by_name(&lock, nullptr, device->device_path()) == 0 && lock &&
        lock->query(&held, nullptr) == 0 && held)
        (void)lock->get_u32_value(DAX_ATTR_TVX_IOCTL_LOCK_OWNER_PID, &owner);
    delete lock;
    if (!held || owner == uint32_t(getpid())) return 0;
    dax_set_error(DAX_ERR_DEVICE_BUSY, err);
    if (err)
        std::snprintf(err->message, sizeof err->message,
                      "The card is held by process %u (a firmware update or a merge of its virtual controllers); "
                      "attach it once that has finished.",
                      owner);
    return DAX_ERR_DEVICE_BUSY;
}

dax_error_code tvx_attach_handle::run(dax_error_record* err)
{
    uint8_t online = 0, flag122 = 1, flag123 = 0;
    uint64_t mode = 0;
    (void)get_u8_value(DAX_ATTR_TVX_ATTACH_AUTO_ONLINE_ALL_VSU, &online);
    const bool has122 = get_u8_value(DAX_ATTR_INTERNAL_122, &flag122);
    const bool has123 = get_u8_value(DAX_ATTR_INTERNAL_123, &flag123);
    (void)get_u64_value(DAX_ATTR_TVX_ATTACH_SCAN_MODE, &mode);
    uint32_t flags = 0;
    if (online) flags |= ATTACH_AS_DISK;
    if (mode == 2) flags |= ATTACH_FULL_SCAN;
    if (mode == 1) flags |= ATTACH_CLEAN_ONLY;
    // This one works the other way round: the bit is sent when the attribute is 0. An attribute
    // that cannot be read sets no bit.
    if (has122 && flag122 == 0) flags |= ATTACH_FLAG_5;
    if (has123 && flag123) flags |= ATTACH_READ_ONLY;
    if (dax_channel_has_leb_map(device->channel()) == -2) return dax_set_error(DAX_ERR_NO_PERSISTENT_LEB_MAP, err);
    dax_set_progress_phase("Attaching");
    const int rc = dax_attach(os_handle(device), flags);
    if (rc < 0) {
        const int magnitude = -rc;
        // Two refusals have a meaning of their own for this request: ENOENT is a data format the
        // driver does not support, and EAGAIN asks for a full scan, which the caller can request
        // with scan mode 2.
        if (magnitude == ENOENT) return dax_set_error(DAX_ERR_UNSUPPORTED_DATA_FORMAT, err);
        if (magnitude == EAGAIN) return dax_set_error(DAX_ERR_FULL_SCAN_REQUIRED, err);
        // The driver refuses a card that was never formatted as bad input;
        // its reason is worth more than that.
        uint32_t sector_size = 0;
        if (magnitude == EINVAL && !card_u32(device, DAX_ATTR_SECTOR_SIZE_BYTES, &sector_size))
            return dax_set_errorf(DAX_ERR_MISSING_REQUIRED, err, "low-level format",
                                  "The card is not formatted: please run vkl-format");
        return dax_errno_to_error(magnitude, err);
    }
    // The attach is done; its units' devices may come up a little later.
    if (online && dax_kind_tables(DAX_KIND_VSU) != nullptr) {
        // The result of the wait is not looked at: a unit whose path does not come up does not
        // turn a finished attach into a failure.
        vsu_handle* unit = nullptr;
        while (vsu_handle::iterate(&unit, device, true, nullptr)) unit->wait_for_device_path();
        delete unit;
    }
    return 0;
}

dax_error_code tvx_attach_handle::cleanup(dax_error_record* err)
{
    dax_error_code code = 0;
    if (channel_open) {
        // Cleared before the close, so a second cleanup does not close again, even after a failed
        // close.
        channel_open = false;
        code = device->close_channel(err);
    }
    // The poller is dropped even when the close failed; if both fail, the close's error is the one
    // returned.
    const dax_error_code dropped = poller.drop();
    return code ? code : dropped;
}

// Joins three driver stages into one scale: state 2 fills 0 to 10, state 4 fills 10 to 20 and
// state 5 fills 20 to 100. A stage at 50 percent thus shows as 5, 15 or 60. Other states show 0.
uint32_t tvx_attach_handle::progress_percent()
{
    uint32_t state = 0;
    int32_t p = 0;
    if (!poller.status(device, &state, &p)) return 0;
    const float f = static_cast<float>(p < 0 ? 0 : p);
    switch (state) {
    case 2: return static_cast<uint32_t>(f * 0.1f);
    case 4: return static_cast<uint32_t>(f * 0.1f + 10.0f);
    case 5: return static_cast<uint32_t>(f * 0.8f + 20.0f);
    default: return 0;
    }
}

// ---- detach ------------------------------------------------------------------------------

dax_error_code tvx_detach_handle::create(tvx_detach_handle** out, dax_error_record* err, handle_identity* card)
{
    *out = nullptr;
    auto* h = new (std::nothrow) tvx_detach_handle();
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    if (dax_error_code code = copy_card(&h->device, err, card)) {
        delete h;
        return code;
    }
    // Not forced by default, so a disk in use makes the driver refuse. DAX_ATTR_INTERNAL_127 gets
    // its 0 through put, since the setter refuses that id whatever the value.
    h->put_u8_value(DAX_ATTR_TVX_DETACH_FORCE, 0);
    h->put_u8_value(DAX_ATTR_INTERNAL_127, 0);
    h->set_group_loaded(1, true);
    *out = h;
    return 0;
}

tvx_detach_handle::~tvx_detach_handle()
{
    finish_steps();
    poller.drop();
    delete device;
}

dax_error_code tvx_detach_handle::set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err)
{
    if (id == DAX_ATTR_INTERNAL_127) return dax_set_errorf(DAX_ERR_FEATURE_NOT_IN_HARDWARE, err, "immediate detach");
    if (id != DAX_ATTR_TVX_DETACH_FORCE) return handle_base::set_u8_attribute(id, value, err);
    put_u8_value(id, value);
    return 0;
}

dax_error_code tvx_detach_handle::prepare(dax_error_record* err)
{
    if (device->require_state(TVX_STATE_DETACHED, nullptr) == 0) return dax_set_error(DAX_ERR_ALREADY_IN_STATE, err);
    if (device->open_channel(nullptr) != 0) return dax_set_error(DAX_ERR_DEVICE_COMMUNICATION, err);
    channel_open = true;
    return 0;
}

// Asks the driver up to eleven times until the low byte of its answer is not 0. A failed request
// is retried just like a 0 answer, and the last try decides which error is returned.
dax_error_code tvx_detach_handle::acquire(dax_error_record* err)
{
    // Starts the count for run as well: if four retries are spent here, run has six left.
    retries = 0;
    int rc = 0;
    uint32_t answer = 0;
    for (;;) {
        answer = 0;
        rc = dax_detach_prepare(os_handle(device), &answer);
        if (rc >= 0 && (answer & 0xFFu) != 0) break;
        if (retries >= kDetachRetries) break;
        ++retries;
        sleep_ms(200);
    }
    if (rc < 0) return dax_errno_to_error(rc, err);
    if ((answer & 0xFFu) == 0) return dax_set_error(DAX_ERR_DEVICE_BUSY, err);
    // The disk goes with the detach request itself: the driver removes it
    // first and refuses (busy) while a client has it open, unless forced.
    return 0;
}

dax_error_code tvx_detach_handle::run(dax_error_record* err)
{
    uint8_t force = 0;
    (void)get_u8_value(DAX_ATTR_TVX_DETACH_FORCE, &force);
    for (;;) {
        uint32_t flags = force ? DETACH_FORCE : 0;
        const int rc = dax_ioctl_request(os_handle(device), VARKEL_IOCTL_DETACH, &flags);
        if (rc >= 0) return 0;
        // Only busy is worth waiting for; another error ends the detach at once.
        if (-rc == EBUSY && retries < kDetachRetries) {
            ++retries;
            sleep_ms(200);
            continue;
        }
        return dax_errno_to_error(-rc, err);
    }
}

dax_error_code tvx_detach_handle::cleanup(dax_error_record* err)
{
    dax_error_code code = 0;
    if (channel_open) {
        channel_open = false;
        code = device->close_channel(err);
    }
    const dax_error_code dropped = poller.drop();
    return code ? code : dropped;
}

uint32_t tvx_detach_handle::progress_percent()
{
    uint32_t state = 0;
    int32_t p = 0;
    if (!poller.status(device, &state, &p)) return 0;
    // Held to 0 through 99: a driver figure of 100 shows as 99, and a negative one as 0.
    return p < 0 ? 0u : p > 99 ? 99u : static_cast<uint32_t>(p);
}

}  // namespace dax
