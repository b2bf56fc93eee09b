// Control-device access and version checks.
#include "lib/core/dax_device.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/win32/win32.h"

// Used in this file for messages; whether a driver is compatible is decided from its API numbers,
// not from these strings.
const char* const dax_expected_driver_version[3] = {"3", "2", "8"};
const char dax_no_version_info[] = "No version info provided";

namespace {

// The same card can be named in both styles: /dev/kcd3 is rewritten to \\.\kcd3 before it is
// opened.
constexpr char kWinPrefix[] = "\\\\.\\kcd";
constexpr char kDevPrefix[] = "/dev/kcd";
constexpr uint32_t kLastCardNumber = 254;

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

void close_handle(dax_os_handle h) { CloseHandle(dax_os_handle_to_native(h)); }

void set_text(char* text, const char* value) { std::snprintf(text, VARKEL_VERSION_TEXT_LEN, "%s", value); }

// Sends a request straight through DeviceIoControl (no errno, no recheck).
bool direct(dax_os_handle h, uint32_t number, void* record)
{
    DWORD got = 0;
    // The size encoded in the request number serves for both input and output, so `record` must be
    // at least that large.
    const DWORD size = VARKEL_IOC_SIZE(number);
    return DeviceIoControl(dax_os_handle_to_native(h), varkel_ioctl_ctl_code(number), record, size, record, size, &got,
                           nullptr) != FALSE;
}

}  // namespace

// `buffer` must hold DAX_DEVICE_PATH_LEN bytes. The result is snprintf's character count, not a
// status.
int dax_control_device_path(uint32_t card_number, char* buffer)
{
    return std::snprintf(buffer, DAX_DEVICE_PATH_LEN, "%s%d", kWinPrefix, static_cast<int>(card_number));
}

int dax_format_device_path(uint32_t card_number, char* buffer) { return dax_control_device_path(card_number, buffer); }

// `output` needs DAX_PATH_MAX + 1 bytes. Returns 0, E2BIG when the result would be too long, or
// EINVAL for a path with neither prefix, which dax_device_open_path does not treat as a failure.
int dax_translate_device_path(char* output, const char* path)
{
    const size_t len = std::strlen(path);
    if (starts_with(path, kWinPrefix)) {
        if (len > DAX_PATH_MAX) return E2BIG;
        std::memcpy(output, path, len + 1);
        return 0;
    }
    if (starts_with(path, kDevPrefix)) {
        const char* rest = path + std::strlen(kDevPrefix);
        // Measured on the translated text, since the two prefixes differ in length.
        if (std::strlen(kWinPrefix) + std::strlen(rest) > DAX_PATH_MAX) return E2BIG;
        std::snprintf(output, DAX_PATH_MAX + 1, "%s%s", kWinPrefix, rest);
        return 0;
    }
    return EINVAL;
}

// Puts a time limit on driver answers for as long as the object lives. Nested bounds can only
// shorten the wait: with 200 ms left on the outer one, an inner bound of 500 ms still ends after
// 200 ms.
dax_answer_bound::dax_answer_bound(uint32_t milliseconds)
{
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
    if (const clock::time_point* outer = talvex::win32::answer_deadline()) {
        had_outer = true;
        outer_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(outer->time_since_epoch()).count();
        if (*outer < deadline) deadline = *outer;
    }
    talvex::win32::set_answer_deadline(&deadline);
}

// Puts back the deadline that was in force at construction, so nested bounds have to end in the
// reverse order of their creation.
dax_answer_bound::~dax_answer_bound()
{
    using clock = std::chrono::steady_clock;
    if (!had_outer) {
        talvex::win32::set_answer_deadline(nullptr);
        return;
    }
    const clock::time_point outer{std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(outer_ns))};
    talvex::win32::set_answer_deadline(&outer);
}

dax_os_handle dax_device_open_path(const char* path)
{
    char translated[DAX_PATH_MAX + 1];
    const int t = dax_translate_device_path(translated, path);
    // EINVAL only means that the path has no known prefix; it is then opened exactly as given.
    if (t != 0 && t != EINVAL) {
        errno = t;
        return -1;
    }
    HANDLE h = CreateFileA(t == 0 ? translated : path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        dax_failed_call_to_errno(GetLastError());
        return -1;
    }
    return dax_native_to_os_handle(h);
}

// On success the caller owns the record, which in turn owns the OS handle; dax_device_close
// releases both. On failure the result is null, nothing stays open and `error` holds an errno
// value.
dax_device_record* dax_device_open(const char* path, int* error)
{
    *error = 0;
    const dax_os_handle h = dax_device_open_path(path);
    if (h == -1) {
        *error = errno;
        return nullptr;
    }
    auto* rec = new (std::nothrow) dax_device_record{0, h, 0};
    if (!rec) {
        close_handle(h);
        *error = ENOMEM;
        return nullptr;
    }
    // The error is saved first in the failure branch, because the delete and the close that follow
    // may change errno.
    if (dax_ioctl_request(h, VARKEL_IOCTL_GET_CHANNEL_COUNT, &rec->channel_count) < 0) {
        *error = errno;
        delete rec;
        close_handle(h);
        return nullptr;
    }
    return rec;
}

dax_device_record* dax_device_open_by_index(uint32_t card_number, int* error)
{
    char path[DAX_DEVICE_PATH_LEN];
    dax_control_device_path(card_number, path);
    return dax_device_open(path, error);
}

// Reports the failure through errno instead of an output argument. It is set after the inner call
// has finished its cleanup, so that cannot overwrite it.
dax_device_record* dax_device_open_errno(const char* path)
{
    int error = 0;
    dax_device_record* rec = dax_device_open(path, &error);
    if (!rec) errno = error;
    return rec;
}

dax_device_record* dax_device_open_index(uint32_t card_number)
{
    int error = 0;
    dax_device_record* rec = dax_device_open_by_index(card_number, &error);
    if (!rec) errno = error;
    return rec;
}

int dax_device_close(dax_device_record* record)
{
    if (!record) {
        errno = EINVAL;
        return -1;
    }
    int error = 0;
    const int r = dax_device_close_checked(record, &error);
    if (r != 0) errno = error;
    return r;
}

// While channels are open the device stays open and the record stays valid, so the caller can
// close the channels and try again. After a 0 the record is gone.
int dax_device_close_checked(dax_device_record* record, int* error)
{
    if (record->users > 0) {
        *error = EBUSY;
        return -1;
    }
    close_handle(record->handle);
    delete record;
    return 0;
}

// The channel keeps a pointer to the device and raises its user count, which makes
// dax_device_close refuse with EBUSY until dax_channel_close lowers it again.
dax_channel_record* dax_channel_open(dax_device_record* device)
{
    if (!device) {
        errno = EINVAL;
        return nullptr;
    }
    auto* ch = new (std::nothrow) dax_channel_record{};
    if (!ch) {
        errno = ENOMEM;
        return nullptr;
    }
    ch->device = device;
    ++device->users;
    varkel_ioctl_channel_info info{};
    info.channel = ch->channel;
    if (dax_ioctl_request(device->handle, VARKEL_IOCTL_GET_CHANNEL_INFO, &info) < 0) {
        // Saved across the delete, which may change errno, so the caller sees why the request
        // failed. The user count is taken back too, or the device could not be closed any more.
        const int e = errno;
        --device->users;
        delete ch;
        errno = e;
        return nullptr;
    }
    std::memcpy(ch->geometry, info.geometry, sizeof ch->geometry);
    return ch;
}

// Lowers the count before freeing the channel that leads to the device. The device itself stays
// open and is closed separately.
int dax_channel_close(dax_channel_record* channel)
{
    --channel->device->users;
    delete channel;
    return 0;
}

int dax_channel_lock(dax_channel_record* channel)
{
    uint32_t index = channel->channel;
    return dax_ioctl_request(channel->device->handle, VARKEL_IOCTL_CHANNEL_OPEN, &index);
}

int dax_channel_unlock(dax_channel_record* channel)
{
    uint32_t index = channel->channel;
    return dax_ioctl_request(channel->device->handle, VARKEL_IOCTL_CHANNEL_CLOSE, &index);
}

// 0 for a control device, 1 for a device of another kind, 2 when it cannot be opened or does not
// answer.
int dax_check_control_device(const char* path)
{
    const dax_os_handle h = dax_device_open_path(path);
    if (h == -1) return 2;
    varkel_ioctl_product_info rec{};
    int answer = 2;
    if (dax_ioctl_request(h, VARKEL_IOCTL_GET_PRODUCT_INFO, &rec) >= 0)
        answer = rec.kind == VARKEL_PRODUCT_KIND_CONTROL_DEVICE ? 0 : 1;
    close_handle(h);
    return answer;
}

// Returns 0 for a compatible driver, 1 for an incompatible one, 3 when a version request fails and
// 5 when the device cannot be opened. A null record asks for the compatibility answer alone.
int dax_query_driver_version(const char* path, dax_version_record* record)
{
    if (record) {
        std::memset(record, 0, sizeof *record);
        // Filled in before the device is opened, so the text is printable even after an early
        // return.
        set_text(record->text, dax_no_version_info);
    }
    const dax_os_handle h = dax_device_open_path(path);
    if (h == -1) return 5;
    varkel_ioctl_api_version api{};
    if (!direct(h, VARKEL_IOCTL_GET_API_VERSION, &api)) {
        close_handle(h);
        return 3;
    }
    const bool incompatible = !dax_api_compatible(api.major, api.minor);
    const int answer = incompatible ? 1 : 0;
    if (!record) {
        close_handle(h);
        return answer;
    }
    record->compatible = !incompatible;
    auto* drv = new (std::nothrow) varkel_ioctl_driver_version{};
    // The full record is preferred. If it cannot be allocated or the request fails, the code below
    // falls back to the version string and leaves numbers_known at 0.
    if (drv && direct(h, VARKEL_IOCTL_GET_DRIVER_VERSION, drv)) {
        record->numbers_known = 1;
        record->answered = 1;
        record->major = drv->major;
        record->minor = drv->minor;
        record->micro = drv->micro;
        record->build = drv->build;
        record->api_major = drv->api_major;
        record->api_minor = drv->api_minor;
        record->word12 = drv->unused12;
        record->word16 = drv->zero16;
        std::memcpy(record->text, drv->text, sizeof record->text);
        // The text comes from the driver, so its last byte is forced to zero before anyone prints
        // it.
        record->text[sizeof record->text - 1] = '\0';
        delete drv;
        close_handle(h);
        return answer;
    }
    delete drv;
    // In the fallback the API numbers come from the first request, as the version string carries
    // no separate fields.
    record->api_major = api.major;
    record->api_minor = api.minor;
    const int r = dax_ioctl(h, VARKEL_IOCTL_GET_DRIVER_VERSION_STRING, record->text);
    record->text[sizeof record->text - 1] = '\0';
    close_handle(h);
    return r >= 0 ? answer : 3;
}

int dax_query_driver_version_by_index(uint32_t card_number, dax_version_record* record)
{
    char path[DAX_DEVICE_PATH_LEN];
    dax_control_device_path(card_number, path);
    return dax_query_driver_version(path, record);
}

// Prints nothing for 0 or 5 and returns them unchanged, so the caller must handle a device that
// did not open. The other results are explained on stderr and become -1.
int dax_report_version_mismatch(const char* path, const char* program, dax_version_record* record)
{
    dax_version_record local;
    // The messages below read fields of the record, so a local one stands in when the caller gives
    // none.
    if (!record) record = &local;
    const int q = dax_query_driver_version(path, record);
    if (q == 0 || q == 5) return q;
    const char* const* want = dax_expected_driver_version;
    if (q == 1 || q == 2) {
        std::fprintf(stderr, "Error: API version mismatch between %s and the Varkel driver.\n", program);
        std::fprintf(stderr, "\t%s: expected v%d.%d, found v%d.%d\n", program, static_cast<int>(VARKEL_IOCTL_API_MAJOR),
                     static_cast<int>(VARKEL_IOCTL_API_MINOR), static_cast<int>(record->api_major),
                     static_cast<int>(record->api_minor));
        if (record->numbers_known)
            std::fprintf(stderr, "\t    Driver: expected v%s.%s.%s, found v%d.%d.%d\n", want[0], want[1], want[2],
                         static_cast<int>(record->major), static_cast<int>(record->minor),
                         static_cast<int>(record->micro));
        else
            std::fprintf(stderr, "\t    Driver: expected v%s.%s.%s, found v%s\n", want[0], want[1], want[2],
                         record->text);
        return -1;
    }
    if (record->answered)
        std::fprintf(stderr, "Unexpected error while attempting to get driver version information (%d).\n", q);
    else
        std::fprintf(stderr, "Error: Could not retrieve driver version information.\n");
    return -1;
}

int dax_report_version_mismatch_by_index(uint32_t card_number, const char* program, dax_version_record* record)
{
    char path[DAX_DEVICE_PATH_LEN];
    dax_control_device_path(card_number, path);
    return dax_report_version_mismatch(path, program, record);
}

// `text` must hold DAX_VERSION_TEXT_SHORT bytes; a longer version is cut to fit. On failure it
// receives the placeholder text and the result is -1.
int dax_read_version_text(dax_os_handle handle, char* text)
{
    char buffer[VARKEL_VERSION_TEXT_LEN] = {};
    if (dax_ioctl_request(handle, VARKEL_IOCTL_GET_DRIVER_VERSION_STRING, buffer) < 0) {
        std::snprintf(text, DAX_VERSION_TEXT_SHORT, "%s", dax_no_version_info);
        return -1;
    }
    std::snprintf(text, DAX_VERSION_TEXT_SHORT, "%.*s", static_cast<int>(DAX_VERSION_TEXT_SHORT - 1), buffer);
    return 0;
}

int dax_read_driver_version(dax_os_handle handle, varkel_ioctl_driver_version* record)
{
    std::memset(record, 0, sizeof *record);
    const int r = dax_ioctl_request(handle, VARKEL_IOCTL_GET_DRIVER_VERSION, record);
    if (r >= 0) return r;
    // Out of memory is told apart by the positive result 1, with the record left zeroed and its
    // text empty; other failures give -1 and the placeholder text.
    if (r == -ENOMEM) return 1;
    set_text(record->text, dax_no_version_info);
    return -1;
}

int dax_read_driver_version_path(const char* path, varkel_ioctl_driver_version* record)
{
    const dax_os_handle h = dax_device_open_path(path);
    // This -1 leaves `record` untouched, unlike the -1 of a failed request, which has cleared it
    // and set the placeholder.
    if (h == -1) return -1;
    const int r = dax_read_driver_version(h, record);
    close_handle(h);
    return r;
}

// A device that opens but gives no version text does not end the search; the next card is tried.
// EFAULT means that none of cards 0 to 254 gave one.
int dax_find_driver_version_text(char* text)
{
    for (uint32_t n = 0; n <= kLastCardNumber; ++n) {
        dax_device_record* dev = dax_device_open_index(n);
        if (!dev) continue;
        const int r = dax_read_version_text(dev->handle, text);
        dax_device_close(dev);
        if (r == 0) return 0;
    }
    return EFAULT;
}

void dax_cut_after_two_dots(char* text)
{
    char* dot = std::strchr(text, '.');
    for (int seen = 1; dot; ++seen) {
        if (seen == 3) {
            *dot = '\0';
            return;
        }
        dot = std::strchr(dot + 1, '.');
    }
}

void dax_report_incompatible_program(const char* program)
{
    const char* const* v = dax_expected_driver_version;
    std::fprintf(stderr, "Error: This version of %s is not compatible with the running driver.\n", program);
    std::fprintf(stderr, "Please install a %s that matches the driver's version.\n", program);
    std::fprintf(stderr, "%s version: %s.%s.%s\n", program, v[0], v[1], v[2]);
    char text[DAX_VERSION_TEXT_SHORT] = {};
    if (dax_find_driver_version_text(text) != 0) {
        std::fprintf(stderr, "DAX driver version: %s\n", "Version is not available");
        return;
    }
    // Shortened to at most three parts, so it lines up with the three-part program version printed
    // above.
    dax_cut_after_two_dots(text);
    std::fprintf(stderr, "DAX driver version: %s\n", text);
}
