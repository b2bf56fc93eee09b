/*
 * Reaches a card's 32-bit registers through driver requests. A context holds the driver handle and
 * the place of the register window; its init probes whether reads must go through an address and
 * data pair. Such reads then run under a semaphore, while writes go straight to the register.
 * dax_reg_batch queues accesses in order and sends them together when full or flushed, or one by
 * one if the driver does not know the batch request. The flash read is built on it.
 */
#include "lib/core/dax_register.h"

#include "lib/core/dax_devctl.h"
#include "os/win32/win32.h"
#include "talvex/ioctl_channel.h"
#include "talvex/ioctl_identity.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// One record is both input and output, so the answer lands where the request was. Success returns
// the byte count the driver reported, not 0, so callers test for a negative result. On failure
// *value is left alone.
int register_request(uint32_t number, uint32_t offset, dax_os_handle handle, uint32_t* value)
{
    varkel_ioctl_reg_access record{};
    record.offset = offset;
    record.width = DAX_REG_WIDTH_32;
    record.value = *value;
    DWORD got = 0;
    if (!DeviceIoControl(dax_os_handle_to_native(handle), varkel_ioctl_ctl_code(number), &record, sizeof record,
                         &record, sizeof record, &got, nullptr))
        return dax_failed_call_to_errno(GetLastError());
    *value = static_cast<uint32_t>(record.value);
    return static_cast<int>(got);
}

// The indirect window's address-then-data pair must not interleave with
// another process's pair on the same card: a machine-wide named semaphore
// (its handle's own gate also keeps this process's threads apart).
HANDLE window_semaphore()
{
    // Made on first use and kept. A failed creation is kept too, so each later indirect read
    // returns -EAGAIN.
    static HANDLE sema = CreateSemaphoreA(nullptr, 1, 0x7FFFFFFF, "register_window_sema");
    return sema;
}

uint32_t window_offset(const dax_register_context* c) { return static_cast<uint32_t>(c->window - c->base); }

int direct_read(dax_register_context* c, uint32_t reg, uint32_t* value)
{
    return dax_reg_read32_checked(window_offset(c) + reg, static_cast<dax_os_handle>(c->os_handle), value);
}

}  // namespace

// A failed read also gives 0; dax_reg_read32_checked tells the two apart.
uint32_t dax_reg_read32(uint32_t offset, dax_os_handle handle)
{
    uint32_t value = 0;
    (void)dax_reg_read32_checked(offset, handle, &value);
    return value;
}

int dax_reg_read32_checked(uint32_t offset, dax_os_handle handle, uint32_t* value)
{
    uint32_t v = 0;
    const int r = register_request(VARKEL_IOCTL_READ_REGISTER, offset, handle, &v);
    *value = r < 0 ? 0 : v;
    return r < 0 ? r : 0;
}

int dax_reg_write32(uint32_t value, uint32_t offset, dax_os_handle handle)
{
    return register_request(VARKEL_IOCTL_WRITE_REGISTER, offset, handle, &value);
}

int dax_register_context_init(dax_device_record* device, dax_register_context* c)
{
    c->base = 0;
    c->window = DAX_REG_WINDOW;
    c->second_base = 0;
    c->region2 = 0x2000;
    c->region3 = 0x4000;
    c->size = DAX_REG_SPACE_SIZE;
    // Going through 32 bits keeps the upper half zero, so a negative handle is not sign-extended.
    c->os_handle = static_cast<uint64_t>(static_cast<uint32_t>(device->handle));
    c->device = device;
    c->indirect = 0;
    // The window probe: a windowed card answers the marker to a direct read.
    int r = dax_reg_write32(DAX_REG_WINDOW_ADDRESS, window_offset(c) + DAX_REG_WINDOW_ADDRESS, device->handle);
    if (r < 0) return r;
    uint32_t probe = 0;
    if ((r = direct_read(c, DAX_REG_WINDOW_PROBE, &probe)) < 0) return r;
    if (probe == DAX_REG_MARKER) c->indirect = 1;
    return 0;
}

int dax_register_context_open_by_bus(uint16_t bus, dax_register_context* c)
{
    if (!dax_probe_driver()) return -1;
    // Closes each card that is on another bus or does not answer. The first match decides: if its
    // init fails, the search ends without trying later slots.
    for (uint32_t slot = 0; slot <= 254; ++slot) {
        dax_device_record* device = dax_device_open_index(slot);
        if (!device) continue;
        varkel_ioctl_pci_info pci{};
        if (dax_ioctl_request(device->handle, VARKEL_IOCTL_GET_PCI_INFO, &pci) >= 0 && pci.bus == bus) {
            // The caller's choice of owns_record survives the init; dax_register_context_close
            // closes the device only when it is non-zero.
            const uint32_t owns = c->owns_record;
            const int r = dax_register_context_init(device, c);
            c->owns_record = owns;
            if (r < 0) {
                dax_device_close(device);
                errno = -r;
                break;
            }
            return 0;
        }
        dax_device_close(device);
    }
    std::fprintf(stderr, "unable to open device for bus 0x%02x (errno = %d)\n", bus, errno);
    return -1;
}

void dax_register_context_close(dax_register_context* c)
{
    if (!c->owns_record || !c->device || !dax_probe_driver()) return;
    dax_device_close(c->device);
    // With these fields cleared, a second close does nothing.
    c->device = nullptr;
    c->owns_record = 0;
    c->os_handle = 0;
}

int dax_window_read32(dax_register_context* c, uint32_t reg, uint32_t* value)
{
    *value = 0;
    if (!c->indirect) return direct_read(c, reg, value);
    HANDLE sema = window_semaphore();
    // Waits without a time limit. The semaphore is held from the address write through the data
    // read; otherwise another reader could change the address in between and this read would
    // return another register's value.
    if (sema == nullptr || WaitForSingleObject(sema, INFINITE) != WAIT_OBJECT_0) return -EAGAIN;
    int r = dax_reg_write32(reg, window_offset(c) + DAX_REG_WINDOW_ADDRESS, static_cast<dax_os_handle>(c->os_handle));
    if (r >= 0) r = direct_read(c, DAX_REG_WINDOW_DATA, value);
    ReleaseSemaphore(sema, 1, nullptr);
    return r < 0 ? r : 0;
}

// The card takes writes directly also when its reads go through the window.
int dax_window_write32(dax_register_context* c, uint32_t reg, uint32_t value)
{
    const int r = dax_reg_write32(value, window_offset(c) + reg, static_cast<dax_os_handle>(c->os_handle));
    return r < 0 ? r : 0;
}

int dax_window_write32_direct(dax_register_context* c, uint32_t reg, uint32_t value)
{
    return dax_window_write32(c, reg, value);
}

int dax_nor_read(dax_register_context* c, uint32_t address, uint32_t bytes, uint16_t* words, uint32_t word_count)
{
    constexpr uint32_t kData = 0x1404, kStrobes = 9, kReadStrobe = 5, kWriteStrobe = 3, kIdle = 1;
    // Words gathered into one batch before their values are taken.
    constexpr uint32_t kChunk = 1024;
    // The flash is read in 16-bit words, so an odd byte count is rounded down: 7 bytes give 3
    // words and a result of 6.
    const uint32_t count = bytes / 2;
    if (count > word_count) return -EINVAL;
    // The queued reads keep pointers into this vector until they are sent, so it must not be
    // resized while a batch is pending.
    std::vector<uint32_t> values(std::min(count, kChunk));
    // 2,500 words go as 1,024, 1,024 and 452. If a later chunk fails, the words of the earlier
    // ones are already stored.
    for (uint32_t at = 0; at < count; at += kChunk) {
        const uint32_t n = std::min(kChunk, count - at);
        dax_reg_batch b(c);
        for (uint32_t k = 0; k < n; ++k) {
            b.write(DAX_NOR_ADDRESS_REG, address / 2 + at + k);
            if (at + k == 0) {
                // Read-array mode, which every user leaves the flash in; set once.
                b.write(kData, DAX_NOR_READ_ARRAY);
                b.write(DAX_NOR_ENABLE_REG, kWriteStrobe, kStrobes);
                b.write(DAX_NOR_ENABLE_REG, kIdle);
            }
            // The data register is read while the strobe value still stands in the enable
            // register; idle is written only afterwards.
            b.write(DAX_NOR_ENABLE_REG, kReadStrobe, kStrobes);
            b.read(kData, &values[k]);
            b.write(DAX_NOR_ENABLE_REG, kIdle);
        }
        if (const int r = b.flush(); r < 0) return r;
        for (uint32_t k = 0; k < n; ++k) words[at + k] = static_cast<uint16_t>(values[k]);
    }
    return static_cast<int>(count * 2);
}

namespace {
// Counts batch requests tried, refused ones included; accesses sent singly do not count.
std::atomic<uint64_t> g_batch_requests{0};
// Set once the driver refused the request as unknown: later batches go singly.
std::atomic<bool> g_batch_unknown{false};
}  // namespace

uint64_t dax_reg_batch::requests_sent() { return g_batch_requests.load(); }

// A full queue is sent before the new access goes in, so accesses can reach the card before flush.
// An error from that send waits in error_ until flush returns it.
void dax_reg_batch::add(const pending& p)
{
    // After a failed send the rest of the caller's sequence is not sent: it
    // would run out of the order it was written in.
    if (error_ == 0 && queue_.size() + 1 > VARKEL_REG_BATCH_ENTRIES) error_ = send();
    if (error_ == 0) queue_.push_back(p);
}

void dax_reg_batch::write(uint32_t reg, uint32_t value, uint16_t repeat)
{
    if (repeat == 0) return;
    // A repeat of VARKEL_REG_BATCH_REPEAT_MAX + 5 becomes two entries in a row, the maximum and
    // then 5.
    while (repeat > VARKEL_REG_BATCH_REPEAT_MAX) {
        add({window_offset(c_) + reg, VARKEL_REG_BATCH_WRITE, VARKEL_REG_BATCH_REPEAT_MAX, value, nullptr});
        repeat = uint16_t(repeat - VARKEL_REG_BATCH_REPEAT_MAX);
    }
    add({window_offset(c_) + reg, VARKEL_REG_BATCH_WRITE, repeat, value, nullptr});
}

// The value arrives when the queue is sent, so `out` must stay valid until then; meanwhile it
// holds 0.
void dax_reg_batch::read(uint32_t reg, uint32_t* out)
{
    *out = 0;
    if (c_->indirect) {
        // The address and data pair stays in one request.
        if (error_ == 0 && queue_.size() + 2 > VARKEL_REG_BATCH_ENTRIES) error_ = send();
        if (error_ != 0) return;
        queue_.push_back({window_offset(c_) + DAX_REG_WINDOW_ADDRESS, VARKEL_REG_BATCH_WRITE, 1, reg, nullptr});
        queue_.push_back({window_offset(c_) + DAX_REG_WINDOW_DATA, VARKEL_REG_BATCH_READ, 1, 0, out});
        // Set after the possible send above, which clears it, so that the next send knows to take
        // the semaphore.
        has_read_ = true;
        return;
    }
    add({window_offset(c_) + reg, VARKEL_REG_BATCH_READ, 1, 0, out});
}

// Keeps the queue's order and stops at the first failure. Where the semaphore is needed, send
// already holds it.
int dax_reg_batch::send_singly()
{
    const dax_os_handle h = static_cast<dax_os_handle>(c_->os_handle);
    for (const pending& p : queue_) {
        int r = 0;
        if (p.op == VARKEL_REG_BATCH_READ) {
            r = dax_reg_read32_checked(p.offset, h, p.out);
        } else {
            for (uint32_t n = 0; n < p.repeat && r >= 0; ++n) r = dax_reg_write32(p.value, p.offset, h);
        }
        if (r < 0) return r;
    }
    return 0;
}

int dax_reg_batch::flush()
{
    // A pending error means an earlier send failed and emptied the queue, so nothing is left to
    // send. Returning the error also clears it, and the batch can be used again.
    const int sent = error_ == 0 ? send() : 0;
    const int result = error_ != 0 ? error_ : sent;
    error_ = 0;
    return result;
}

int dax_reg_batch::send()
{
    if (queue_.empty()) return 0;
    // The indirect window's pairs must not interleave with another process's.
    HANDLE sema = c_->indirect && has_read_ ? window_semaphore() : nullptr;
    if (c_->indirect && has_read_ && (sema == nullptr || WaitForSingleObject(sema, INFINITE) != WAIT_OBJECT_0)) {
        // The queue is dropped so that a later flush does not run these old accesses.
        queue_.clear();
        has_read_ = false;
        return -EAGAIN;
    }
    int result = 0;
    if (g_batch_unknown.load()) {
        result = send_singly();
    } else {
        // The whole fixed-size record travels both ways whatever the count, and each read's answer
        // comes back in its own entry.
        auto record = std::make_unique<varkel_ioctl_reg_batch>();
        std::memset(record.get(), 0, sizeof *record);
        record->count = uint32_t(queue_.size());
        for (size_t i = 0; i < queue_.size(); ++i)
            record->entry[i] = {queue_[i].offset, queue_[i].op, queue_[i].repeat, queue_[i].value, 0};
        DWORD got = 0;
        g_batch_requests.fetch_add(1);
        if (!DeviceIoControl(dax_os_handle_to_native(static_cast<dax_os_handle>(c_->os_handle)),
                             varkel_ioctl_ctl_code(VARKEL_IOCTL_REGISTER_BATCH), record.get(), sizeof *record,
                             record.get(), sizeof *record, &got, nullptr)) {
            result = dax_failed_call_to_errno(GetLastError());
            // Only a driver that does not know the request has run none of it
            // for certain: this and every later batch go as single requests.
            // Any other failure may come after some accesses ran (a NOR
            // strobe twice is a second bus cycle), so it is only reported.
            if (result == -ENOTTY) {
                g_batch_unknown.store(true);
                result = send_singly();
            }
        } else if (record->done != queue_.size()) {
            // After a short count no value is copied out, so the callers' reads stay 0.
            result = -EIO;
        } else {
            for (size_t i = 0; i < queue_.size(); ++i)
                if (queue_[i].out) *queue_[i].out = record->entry[i].value;
        }
    }
    // Released only after the fallback to single requests, which needs the same protection for its
    // pairs.
    if (sema) ReleaseSemaphore(sema, 1, nullptr);
    queue_.clear();
    has_read_ = false;
    return result;
}
