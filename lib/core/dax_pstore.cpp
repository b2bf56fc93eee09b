// UUIDs, memory-module records and the persistent-store interface (see
// dax_pstore.h).
#include "lib/core/dax_pstore.h"

#include "lib/core/dax_devctl.h"
#include "talvex/ioctl_pstore.h"
#include "talvex/le_bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

// ---- UUIDs ---------------------------------------------------------------------

namespace {

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit, which vkl_uuid_parse turns
// into a failed parse.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The first three groups are read as little-endian numbers and the last eight bytes are printed in
// storage order, so stored bytes 33 22 11 00 print as 00112233. The text buffer must hold
// VKL_UUID_TEXT bytes; a null uuid leaves an empty string in it.
int vkl_uuid_unparse(const uint8_t* uuid, char* text)
{
    if (uuid == nullptr || text == nullptr) {
        if (text) text[0] = '\0';
        return -1;
    }
    std::snprintf(text, VKL_UUID_TEXT, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(le::get32(uuid)),
                  unsigned(le::get16(uuid + 4)), unsigned(le::get16(uuid + 6)), uuid[8], uuid[9], uuid[10], uuid[11],
                  uuid[12], uuid[13], uuid[14], uuid[15]);
    return 0;
}

// Reverses vkl_uuid_unparse and takes digits of either case. The output is written only after the
// whole text has passed, so a failed parse leaves uuid as it was.
int vkl_uuid_parse(const char* text, uint8_t* uuid)
{
    // 8-4-4-4-12 hexadecimal digits and nothing else.
    if (!text || std::strlen(text) != VKL_UUID_TEXT - 1) return -1;
    // The exact length and the four fixed dash places leave 32 digits, so n cannot run past the
    // array.
    uint8_t nibbles[32];
    int n = 0;
    for (int i = 0; i < int(VKL_UUID_TEXT - 1); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (text[i] != '-') return -1;
            continue;
        }
        const int d = hex_digit(text[i]);
        if (d < 0) return -1;
        nibbles[n++] = uint8_t(d);
    }
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(nibbles[2 * i] << 4 | nibbles[2 * i + 1]);
    // The first three groups are numbers, stored little-endian.
    const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    // For text starting 00112233, bytes begins 00 11 22 33 and order picks index 3 first, so the
    // stored bytes begin 33 22 11 00.
    for (int i = 0; i < 16; ++i) uuid[i] = bytes[order[i]];
    return 0;
}

void vkl_uuid_generate(uint8_t* uuid)
{
    std::random_device rd;
    for (int i = 0; i < 16; i += 4) {
        const uint32_t v = rd();
        std::memcpy(uuid + i, &v, 4);
    }
    // A random (version 4, variant 1) UUID in the stored layout: the version
    // is the high nibble of the third field, a number stored little-endian.
    uuid[7] = uint8_t((uuid[7] & 0x0F) | 0x40);
    // The two top bits become binary 10 and the low six stay random: 0xFF turns into 0xBF.
    uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);
}

void vkl_uuid_copy(uint8_t* destination, const uint8_t* source) { std::memcpy(destination, source, VKL_UUID_BYTES); }

// Copies a fixed VKL_UUID_TEXT bytes without stopping at a terminator, so both buffers must be
// that long.
void vkl_uuid_str_copy(char* destination, const char* source) { std::memcpy(destination, source, VKL_UUID_TEXT); }

// Compares bytes, terminator included, so the same UUID in upper and lower case counts as
// different. The texts that vkl_uuid_unparse writes are lower case.
int vkl_uuid_str_compare(const char* a, const char* b) { return std::memcmp(a, b, VKL_UUID_TEXT); }

// ---- memory modules --------------------------------------------------------------

namespace {

// The record carries the pointer as a 64-bit integer; going through uintptr_t narrows it properly
// where pointers are 32 bits wide.
dax_device_record* device_of(const vkl_nodlet_record* r)
{
    return reinterpret_cast<dax_device_record*>(uintptr_t(r->device));
}

bool version_ok(const vkl_nodlet_record* r) { return r && r->version >= 1 && r->version <= 2047; }

// The device number of a by-path record: the file name must be "kcd" and a
// decimal number (nothing else). -1 when it is not.
int64_t path_number(const char* path)
{
    if (!path) return -1;
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    const char* name = path;
    // Whichever separator comes last wins, so both slash styles and mixtures of them lead to the
    // file name.
    if (slash && slash + 1 > name) name = slash + 1;
    if (back && back + 1 > name) name = back + 1;
    // The length test refuses a bare "kcd" with no number after it.
    if (name[0] == '/' || name[0] == '.' || std::strlen(name) <= 3 || std::strncmp(name, "kcd", 3) != 0) return -1;
    int64_t v = 0;
    for (const char* p = name + 3; *p; ++p) {
        // The bound is tested before the multiplication, so v ends at 1000009 at most (100000 * 10
        // + 9) and fits the record's 32-bit device number. One more digit after that is refused.
        if (*p < '0' || *p > '9' || v > 100000) return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

}  // namespace

// Opens the record's device or, when it is already open, only counts one more user; each success
// needs one close_nodlet_handle. The non-zero answers differ by record version, but 8 means a bad
// version or, from version 3 on, an unknown identification.
int open_nodlet_handle(vkl_nodlet_record* r)
{
    if (!version_ok(r)) return 8;
    // In versions 1 and 2 identification doubles as the open count: below 2 it says how to find
    // the device, 2 means open once, 3 open twice.
    if (r->version <= 2) {
        if (r->identification >= 2) {
            ++r->identification;
            return 0;
        }
        dax_device_record* dev = nullptr;
        if (r->identification == VKL_NODLET_BY_PATH) {
            const char* path = reinterpret_cast<const char*>(uintptr_t(r->path));
            const int64_t n = path_number(path);
            if (n < 0) {
                errno = EINVAL;
                return 2;
            }
            dev = dax_device_open_errno(path);
            // The path's number only once it opened: a failure leaves the record as it was.
            if (dev) r->device_number = uint32_t(n);
        } else {
            // Every identification below 2 other than by-path is opened by number.
            dev = dax_device_open_index(r->device_number);
        }
        if (!dev) return 2;
        r->device = uint64_t(uintptr_t(dev));
        r->identification = 2;
        return 0;
    }
    // From version 3 on the count has its own field, and identification keeps its meaning while
    // the record is open.
    if (r->open_count > 0) {
        ++r->open_count;
        return 0;
    }
    dax_device_record* dev = nullptr;
    int error = 0;
    switch (r->identification) {
    case VKL_NODLET_BY_PATH: {
        const char* path = reinterpret_cast<const char*>(uintptr_t(r->path));
        const int64_t n = path_number(path);
        if (n < 0) return 1;
        dev = dax_device_open(path, &error);
        if (dev) r->device_number = uint32_t(n);
        break;
    }
    case VKL_NODLET_BY_NUMBER: {
        char path[DAX_DEVICE_PATH_LEN];
        dax_control_device_path(r->device_number, path);
        dev = dax_device_open(path, &error);
        break;
    }
    case 3:
    case 4: return 6;
    default: return 8;
    }
    if (!dev) {
        errno = error;
        // Here a denied open is told apart as 3; versions 1 and 2 answer 2 for every failed open
        // and leave the reason to errno.
        return error == EACCES ? 3 : 1;
    }
    r->device = uint64_t(uintptr_t(dev));
    r->open_count = 1;
    return 0;
}

// Takes back one open and closes the device when the last user leaves. Closing a record that is
// not open does nothing and answers 0.
int close_nodlet_handle(vkl_nodlet_record* r)
{
    if (!version_ok(r)) return 8;
    if (r->version <= 2) {
        if (r->identification < 2) return 0;
        // With two users 3 drops to 2 and the device stays open; the next call drops 2 to 1 and
        // goes on to close it. The record then holds 1 whichever way it was first opened, which is
        // why the open by path also stores the device number.
        if (--r->identification >= 2) return 0;
        if (dax_device_close(device_of(r)) != 0) return 2;
        r->device = 0;
        return 0;
    }
    if (r->open_count == 0) return 0;
    if (--r->open_count > 0) return 0;
    if (dax_device_record* dev = device_of(r)) {
        if (dax_device_close(dev) != 0) {
            // After a failed close the record still counts as open once and keeps its device
            // pointer, so the caller can try again.
            r->open_count = 1;
            return 2;
        }
        r->device = 0;
    } else {
        r->second_handle = 0;
    }
    return 0;
}

// Returns how many devices opened, which can exceed capacity; only the first capacity entries are
// filled. With null records it only counts. The caller owns the records and gives them back
// through vkl_free_enumerated_nodlets.
int vkl_enumerate_nodlets(vkl_nodlet_record** records, int capacity)
{
    if (!dax_probe_driver()) return 0;
    int count = 0;
    for (uint32_t slot = 0; slot < VKL_NODLET_SLOTS; ++slot) {
        vkl_nodlet_record probe{};
        probe.version = VKL_NODLET_VERSION;
        probe.identification = VKL_NODLET_BY_NUMBER;
        probe.device_number = slot;
        // Slots that do not open are skipped, so the array index is not the device number: with
        // devices 0 and 2, records[1] names device 2.
        if (open_nodlet_handle(&probe) != 0) continue;
        close_nodlet_handle(&probe);
        if (records && count < capacity) {
            auto* r = new (std::nothrow) vkl_nodlet_record{};
            if (!r) break;
            // The records are handed out closed, with an open count of zero, and each caller opens
            // them as needed.
            r->version = VKL_NODLET_VERSION;
            r->identification = VKL_NODLET_BY_NUMBER;
            r->device_number = slot;
            records[count] = r;
        }
        ++count;
    }
    return count;
}

// The count must cover filled entries only: when the enumeration returned more than its capacity,
// pass the capacity.
void vkl_free_enumerated_nodlets(vkl_nodlet_record** records, int count)
{
    for (int i = 0; i < count; ++i) {
        delete records[i];
        records[i] = nullptr;
    }
}

// ---- the persistent store ------------------------------------------------------------

struct vkl_pstore_iterator {
    uint8_t zero[24];
    // The iterator's own copy, so it does not depend on the caller's record after the first key. A
    // path is copied as a pointer, so the path text must outlive the iterator.
    vkl_nodlet_record record;
    // Sent with the first-key request and again, as that request left it, with each next-key
    // request; it carries the place reached.
    varkel_ioctl_pstore_handle_value position;
};
// Pins the size at 144 bytes, which also rules out padding between the members.
static_assert(sizeof(vkl_pstore_iterator) == 24 + 80 + 40);

int dax_pstore_errno_to_result(int error)
{
    switch (error) {
    case 0: return 0;
    case ENOENT: return VKL_PSTORE_NOT_FOUND;
    case ENXIO: return VKL_PSTORE_ERRNO_6;
    case ENOMEM: return VKL_PSTORE_NO_MEMORY;
    case ENODEV: return VKL_PSTORE_NO_DEVICE;
    case EINVAL: return VKL_PSTORE_BAD_ARGUMENT;
    case EFBIG:
    case ENOSPC: return VKL_PSTORE_TOO_SMALL;
    default:
        std::fprintf(stderr, "Error: IOCTL Error %d not mapped to PPS SDK result.\n", error);
        return VKL_PSTORE_UNMAPPED;
    }
}

namespace {

bool word_ok(uint32_t v) { return v >= 1 && v <= 2047; }

// Record kinds the store does not serve.
bool unsupported(const vkl_nodlet_record* r)
{
    if (r->version < 3) return false;
    // A closed record is judged by its identification, an open one by whether second_handle is
    // set.
    return r->open_count == 0 ? (r->identification == 3 || r->identification == 4) : r->second_handle != 0;
}

// The common frame: driver, record, kind, open; then `request` on the open
// device; then close. `request` answers a result number.
template <class Request>
int with_record(vkl_nodlet_record* record, bool need_driver, Request&& request)
{
    // The checks run in a fixed order, so with several things wrong the first one decides the
    // answer. Callers pass false when they have probed already or, as vkl_pstore_init does, go
    // without the probe.
    if (need_driver && !dax_probe_driver()) return VKL_PSTORE_NO_DRIVER;
    if (!record || !word_ok(record->version)) return VKL_PSTORE_BAD_ARGUMENT;
    if (unsupported(record)) return VKL_PSTORE_UNSUPPORTED;
    if (open_nodlet_handle(record) != 0) return VKL_PSTORE_NO_DEVICE;
    // The request must turn errno into a result number itself, since the close that follows may
    // change errno.
    const int result = request(device_of(record)->handle);
    // If the caller already had the record open, this only takes back the count added above and
    // the device stays open. A failing close does not change the answer.
    close_nodlet_handle(record);
    return result;
}

// errno of a failed request as a result number.
int send(dax_os_handle handle, uint32_t number, void* record)
{
    const int rc = dax_ioctl_request(handle, number, record);
    // errno is preferred; when it is zero the negated return value serves, so -ENOMEM becomes
    // VKL_PSTORE_NO_MEMORY.
    return rc < 0 ? dax_pstore_errno_to_result(errno ? errno : -rc) : 0;
}

// Valid clients run from 6 to 65530, and 0xFFFF is refused for either part. It guards reading,
// writing and deleting values; the client and key-walking calls do not use it.
int key_check(uint16_t client, uint16_t part1, uint16_t part3)
{
    if (client < 6 || client > 65530) return VKL_PSTORE_BAD_CLIENT;
    if (part1 == 0xFFFF) return VKL_PSTORE_BAD_PART1;
    if (part3 == 0xFFFF) return VKL_PSTORE_BAD_PART3;
    return 0;
}

// A value record of 16 bytes and `buffer` bytes, zeroed; null when the size
// does not fit the request's 32-bit field with its header or memory is short.
varkel_ioctl_pstore_value* value_alloc(uint32_t buffer)
{
    if (buffer > UINT32_MAX - VARKEL_PSTORE_VALUE_OFFSET) return nullptr;
    const size_t bytes = size_t(VARKEL_PSTORE_VALUE_OFFSET) + buffer;
    if (bytes < buffer) return nullptr;  // size_t is 32 bits wide on 32-bit builds
    // The caller releases the record with std::free. Zeroing means that fields left unset go to
    // the driver as 0.
    return static_cast<varkel_ioctl_pstore_value*>(std::calloc(1, bytes));
}

// Serves the four client calls, which differ in the operation and in the pointers they pass; null
// means not given or not wanted. The driver answers in the record it was sent, and outputs are
// written only on success.
int client_request(vkl_nodlet_record* record, uint16_t operation, uint16_t client, const uint8_t* uuid_in,
                   uint8_t* uuid_out, uint16_t* client_out)
{
    return with_record(record, true, [&](dax_os_handle h) -> int {
        varkel_ioctl_pstore_client c{};
        c.operation = operation;
        c.client = client;
        if (uuid_in) std::memcpy(c.uuid, uuid_in, sizeof c.uuid);
        if (int r = send(h, VARKEL_IOCTL_PSTORE_OPEN_CLIENT, &c)) return r;
        if (uuid_out) std::memcpy(uuid_out, c.uuid, sizeof c.uuid);
        if (client_out) *client_out = c.client;
        return 0;
    });
}

void fill_answer(const varkel_ioctl_pstore_handle_value& p, vkl_pstore_key_answer* answer)
{
    if (!answer) return;
    *answer = {6, p.found.client, p.found.part1, p.found.part3, 0, p.value_size};
}

}  // namespace

int vkl_pstore_init(vkl_nodlet_record* record)
{
    // The information is thrown away: only success or failure matters. errno is mapped here
    // because ENOENT and ENXIO mean something about the store itself, not about a key.
    return with_record(record, false, [](dax_os_handle h) -> int {
        varkel_ioctl_pstore_info info{};
        const int rc = dax_ioctl_request(h, VARKEL_IOCTL_PSTORE_GET_INFO, &info);
        if (rc >= 0) return 0;
        if (errno == ENOENT) return VKL_PSTORE_NO_STORE;
        if (errno == ENXIO) return VKL_PSTORE_NO_STORE_DEVICE;
        return VKL_PSTORE_UNMAPPED;
    });
}

// Nothing to undo, since vkl_pstore_init closes what it opened and keeps no state.
void vkl_pstore_fini() {}

int vkl_pstore_format(vkl_nodlet_record* record, const vkl_pstore_format_params* params)
{
    // Checked before the driver and the record, so bad parameters give the same answer even
    // without a driver.
    if (!params || !word_ok(params->version)) return VKL_PSTORE_BAD_ARGUMENT;
    return with_record(record, true, [&](dax_os_handle h) -> int {
        varkel_ioctl_pstore_create c{};
        c.flag = params->flag;
        c.copy_bytes = params->copy_bytes;
        c.word12 = params->word12;
        return send(h, VARKEL_IOCTL_PSTORE_CREATE, &c);
    });
}

int vkl_pstore_get_info(vkl_nodlet_record* record, uint32_t* info)
{
    // info[0] is the caller's version word and is only read. The array needs six words, and words
    // 1 to 5 are written only on success.
    if (!info || !word_ok(info[0])) return VKL_PSTORE_BAD_ARGUMENT;
    return with_record(record, true, [&](dax_os_handle h) -> int {
        varkel_ioctl_pstore_info r{};
        if (int rc = send(h, VARKEL_IOCTL_PSTORE_GET_INFO, &r)) return rc;
        info[1] = r.version;
        info[2] = r.entries;
        info[3] = r.inline_max;
        // A constant, not an answer from the driver.
        info[4] = 0x80000;
        info[5] = r.sector_size * r.zero12;
        return 0;
    });
}

int vkl_pstore_lookup_id_uuid(vkl_nodlet_record* record, uint16_t client, uint8_t* uuid)
{
    if (!uuid) return VKL_PSTORE_BAD_ARGUMENT;
    return client_request(record, VARKEL_PSTORE_CLIENT_UUID, client, nullptr, uuid, nullptr);
}

int vkl_pstore_lookup_uuid_id(vkl_nodlet_record* record, const uint8_t* uuid, uint16_t* client)
{
    if (!uuid || !client) return VKL_PSTORE_BAD_ARGUMENT;
    return client_request(record, VARKEL_PSTORE_CLIENT_LOOKUP, 0, uuid, nullptr, client);
}

// Differs from vkl_pstore_lookup_uuid_id only in the operation it sends.
int vkl_pstore_get_uuid_id(vkl_nodlet_record* record, const uint8_t* uuid, uint16_t* client)
{
    if (!uuid || !client) return VKL_PSTORE_BAD_ARGUMENT;
    return client_request(record, VARKEL_PSTORE_CLIENT_OPEN, 0, uuid, nullptr, client);
}

int vkl_pstore_delete_id(vkl_nodlet_record* record, uint16_t client)
{
    // The number goes to the driver without a range check here.
    return client_request(record, VARKEL_PSTORE_CLIENT_DELETE, client, nullptr, nullptr, nullptr);
}

int vkl_pstore_write_value(vkl_nodlet_record* record, uint16_t client, uint16_t part1, uint16_t part3,
                           const void* value, uint32_t length)
{
    // An empty value cannot be written; vkl_pstore_delete_value removes one.
    if (!value || length == 0) return VKL_PSTORE_BAD_ARGUMENT;
    if (int r = key_check(client, part1, part3)) return r;
    varkel_ioctl_pstore_value* v = value_alloc(length);
    if (!v) return VKL_PSTORE_NO_MEMORY;
    v->key = {client, part1, 0, part3};
    v->buffer_size = length;
    v->value_size = length;
    std::memcpy(reinterpret_cast<uint8_t*>(v) + VARKEL_PSTORE_VALUE_OFFSET, value, length);
    const int result =
        with_record(record, true, [&](dax_os_handle h) -> int { return send(h, VARKEL_IOCTL_PSTORE_WRITE_RAW, v); });
    // The record is freed after with_record returns, so its early failures release it too.
    std::free(v);
    return result;
}

int vkl_pstore_read_value(vkl_nodlet_record* record, uint16_t client, uint16_t part1, uint16_t part3, void* buffer,
                          uint32_t buffer_size, uint32_t* value_size)
{
    // A null buffer is accepted with size 0, which asks for the size alone: a value of 100 bytes
    // then sets value_size to 100 and answers VKL_PSTORE_TOO_SMALL.
    if (!buffer && buffer_size != 0) return VKL_PSTORE_BAD_ARGUMENT;
    if (int r = key_check(client, part1, part3)) return r;
    varkel_ioctl_pstore_value* v = value_alloc(buffer_size);
    if (!v) return VKL_PSTORE_NO_MEMORY;
    v->key = {client, part1, 0, part3};
    v->buffer_size = buffer_size;
    const int result = with_record(record, true, [&](dax_os_handle h) -> int {
        const int rc = dax_ioctl_request(h, VARKEL_IOCTL_PSTORE_READ_RAW, v);
        // A value larger than the buffer still tells its size.
        if (rc < 0 && errno != EFBIG) return dax_pstore_errno_to_result(errno ? errno : -rc);
        if (value_size) *value_size = v->value_size;
        // This test also bounds the copy below: a 100-byte value never reaches a 64-byte buffer,
        // which stays untouched.
        if (v->value_size > buffer_size) return int(VKL_PSTORE_TOO_SMALL);
        if (v->value_size)
            std::memcpy(buffer, reinterpret_cast<uint8_t*>(v) + VARKEL_PSTORE_VALUE_OFFSET, v->value_size);
        return 0;
    });
    std::free(v);
    return result;
}

int vkl_pstore_delete_value(vkl_nodlet_record* record, uint16_t client, uint16_t part1, uint16_t part3)
{
    if (int r = key_check(client, part1, part3)) return r;
    return with_record(record, true, [&](dax_os_handle h) -> int {
        varkel_ioctl_pstore_delete d{};
        d.key = {client, part1, 0, part3};
        return send(h, VARKEL_IOCTL_PSTORE_DELETE_VALUE, &d);
    });
}

// Once the iterator is allocated it is handed out even if the request then fails, so the caller
// must free it whatever the result. On earlier failures it is null.
int vkl_pstore_first_key(vkl_nodlet_record* record, uint16_t client, uint16_t part1, vkl_pstore_iterator** iterator,
                         vkl_pstore_key_answer* answer)
{
    if (!iterator) return VKL_PSTORE_BAD_ARGUMENT;
    *iterator = nullptr;
    if (!dax_probe_driver()) return VKL_PSTORE_NO_DRIVER;
    if (!record || !word_ok(record->version)) return VKL_PSTORE_BAD_ARGUMENT;
    auto* it = new (std::nothrow) vkl_pstore_iterator{};
    if (!it) return VKL_PSTORE_NO_MEMORY;
    *iterator = it;
    // The iterator names the card as the caller's record does, closed.
    it->record = *record;
    // The caller's device pointer must not be shared, because the caller may close it while the
    // iterator lives on.
    it->record.device = 0;
    it->record.open_count = 0;
    // An open record of version 1 or 2 has a count in identification, so the copy goes back to
    // naming the device by its stored number.
    if (it->record.version <= 2 && it->record.identification >= 2) it->record.identification = VKL_NODLET_BY_NUMBER;
    // Client 0 gives mode 1 whatever part1 is; client 7 gives mode 2 with part1 0 and mode 3 with
    // part1 4.
    it->position.mode = client == 0 ? 1u : part1 != 0 ? 3u : 2u;
    it->position.client = client;
    it->position.part1 = part1;
    // The first request runs on the caller's record, and later ones on the iterator's copy.
    return with_record(record, false, [&](dax_os_handle h) -> int {
        if (int r = send(h, VARKEL_IOCTL_PSTORE_FIRST_KEY, &it->position)) return r;
        fill_answer(it->position, answer);
        return 0;
    });
}

// Opens and closes the device on every call, so no device stays open between keys unless the
// iterator's record was open. The answer is written only on success and may be null.
int vkl_pstore_next_key(vkl_pstore_iterator* iterator, vkl_pstore_key_answer* answer)
{
    if (!dax_probe_driver()) return VKL_PSTORE_NO_DRIVER;
    if (!iterator) return VKL_PSTORE_NOT_FOUND;
    return with_record(&iterator->record, false, [&](dax_os_handle h) -> int {
        if (int r = send(h, VARKEL_IOCTL_PSTORE_NEXT_KEY, &iterator->position)) return r;
        fill_answer(iterator->position, answer);
        return 0;
    });
}

void vkl_pstore_first_next_key_free_iterator(vkl_pstore_iterator** iterator)
{
    if (!iterator) return;
    // Deleting null does nothing, and the pointer is cleared afterwards, so a second call with the
    // same variable has no effect.
    delete *iterator;
    *iterator = nullptr;
}
