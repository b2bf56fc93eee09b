#include "lib/core/dax_register.h"

#include "lib/core/dax_devctl.h"
#include "os/win32/win32.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// VARKEL_IOCTL_READ_REGISTER / WRITE_REGISTER as the library fills it.
constexpr uint32_t kRegOffset = 16, kRegWidth = 20, kRegValue = 32, kRegRecord = 40;
static_assert(kRegRecord == VARKEL_IOC_SIZE(VARKEL_IOCTL_READ_REGISTER));
static_assert(kRegRecord == VARKEL_IOC_SIZE(VARKEL_IOCTL_WRITE_REGISTER));

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

int register_request(uint32_t number, uint32_t offset, dax_os_handle handle, uint32_t* value)
{
    uint8_t record[kRegRecord] = {};
    put32(record + kRegOffset, offset);
    put32(record + kRegWidth, DAX_REG_WIDTH_32);
    put32(record + kRegValue, *value);
    DWORD got = 0;
    if (!DeviceIoControl(dax_os_handle_to_native(handle), varkel_ioctl_ctl_code(number), record, kRegRecord, record,
                         kRegRecord, &got, nullptr))
        return dax_failed_call_to_errno(GetLastError());
    *value = get32(record + kRegValue);
    return static_cast<int>(got);
}

// The indirect window's address-then-data pair must not interleave with
// another process's pair on the same card: a machine-wide named semaphore
// (its handle's own gate also keeps this process's threads apart).
HANDLE window_semaphore()
{
    static HANDLE sema = CreateSemaphoreA(nullptr, 1, 0x7FFFFFFF, "register_window_sema");
    return sema;
}

uint32_t window_offset(const dax_register_context* c) { return static_cast<uint32_t>(c->window - c->base); }

int direct_read(dax_register_context* c, uint32_t reg, uint32_t* value)
{
    return dax_reg_read32_checked(window_offset(c) + reg, static_cast<dax_os_handle>(c->os_handle), value);
}

} // namespace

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
    for (uint32_t slot = 0; slot <= 254; ++slot) {
        dax_device_record* device = dax_device_open_index(slot);
        if (!device) continue;
        uint8_t pci[16] = {};
        if (dax_ioctl_request(device->handle, VARKEL_IOCTL_GET_PCI_INFO, pci) >= 0 && pci[0] == bus) {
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
    c->device = nullptr;
    c->owns_record = 0;
    c->os_handle = 0;
}

int dax_window_read32(dax_register_context* c, uint32_t reg, uint32_t* value)
{
    *value = 0;
    if (!c->indirect) return direct_read(c, reg, value);
    HANDLE sema = window_semaphore();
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
    const uint32_t count = bytes / 2;
    if (count > word_count) return -EINVAL;
    for (uint32_t k = 0; k < count; ++k) {
        int r = dax_window_write32(c, DAX_NOR_ADDRESS_REG, address / 2 + k);
        if (r == 0 && k == 0) {
            // Read-array mode, which every user leaves the flash in; set once.
            r = dax_window_write32(c, kData, DAX_NOR_READ_ARRAY);
            for (uint32_t s = 0; r == 0 && s < kStrobes; ++s) r = dax_window_write32(c, DAX_NOR_ENABLE_REG, kWriteStrobe);
            if (r == 0) r = dax_window_write32(c, DAX_NOR_ENABLE_REG, kIdle);
        }
        for (uint32_t s = 0; r == 0 && s < kStrobes; ++s) r = dax_window_write32(c, DAX_NOR_ENABLE_REG, kReadStrobe);
        uint32_t v = 0;
        if (r == 0) r = dax_window_read32(c, kData, &v);
        if (r == 0) r = dax_window_write32(c, DAX_NOR_ENABLE_REG, kIdle);
        if (r < 0) return r;
        words[k] = static_cast<uint16_t>(v);
    }
    return static_cast<int>(count * 2);
}
