/*
 * Replaces the firmware of a processor on I2C through the boot loader it exposes at a second
 * address. dax_smp_program drives the sequence: it gets the device out of its application, reads
 * the page size, then sends page number, page data and program command for one page after another,
 * polling the status register in between. No mode is stored; the helpers probe the two addresses
 * whenever they need to know which side is running. Once the page size has been accepted, the
 * leave command goes out after success and failure alike.
 */
#include "lib/fw/dax_smp_boot.h"

#include "lib/fw/dax_fw_clock.h"
#include "lib/fw/dax_i2c.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

enum : uint8_t {
    APP_RESTART = 0xF0,
    BL_STATUS = 2,
    BL_VERSION = 16,
    BL_PAGE_SIZE = 17,
    BL_PAGE_NUMBER = 18,
    BL_PAGE_DATA = 19,
    BL_PROGRAM = 20,
    BL_BEGIN = 21,
    BL_END = 22,
    BL_LEAVE = 25,
    BL_NIBBLES = 26,
    APP_NIBBLES = 4,
};

// Returns nonzero both for a refused write and for a status that stays busy, so the caller can't
// tell the two apart.
int command_and_wait(dax_register_context* c, uint8_t boot, uint8_t command, uint8_t value)
{
    if (dax_i2c_write_command(c, boot, command, value) != 0) return 1;
    return dax_smp_wait_ready(c, boot);
}

}  // namespace

bool dax_smp_answers(dax_register_context* c, uint8_t address) { return dax_i2c_probe(c, address); }

// The application address decides first: a device that answers at both addresses counts as still
// running its application.
bool dax_smp_in_boot_loader(dax_register_context* c, uint8_t app, uint8_t boot)
{
    return !dax_smp_answers(c, app) && dax_smp_answers(c, boot);
}

// Returns 0 when neither address answers or a read fails, so 0 means unknown.
uint32_t dax_smp_read_version(dax_register_context* c)
{
    uint8_t b[4] = {};
    if (dax_smp_in_boot_loader(c, DAX_SMP_APP, DAX_SMP_BOOT)) {
        if (dax_i2c_read_block(c, DAX_SMP_BOOT, BL_VERSION, b) != 0) return 0;
    } else if (dax_smp_answers(c, DAX_SMP_APP)) {
        for (uint8_t r = 1; r <= 3; ++r)
            if (dax_i2c_read_register(c, DAX_SMP_APP, r, &b[r - 1]) != 0) return 0;
    } else {
        return 0;
    }
    // Bytes 1, 2, 3 give 0x010203; smp_check unpacks the same layout.
    return uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
}

bool dax_smp_read_nibbles(dax_register_context* c, uint8_t* low, uint8_t* high)
{
    if (dax_smp_in_boot_loader(c, DAX_SMP_APP, DAX_SMP_BOOT)) {
        if (dax_i2c_read_register(c, DAX_SMP_BOOT, BL_NIBBLES, low) != 0) return false;
    } else if (dax_smp_answers(c, DAX_SMP_APP)) {
        if (dax_i2c_read_register(c, DAX_SMP_APP, APP_NIBBLES, low) != 0) return false;
    }
    *high = static_cast<uint8_t>(*low >> 4);
    *low = static_cast<uint8_t>(*low & 15);
    return true;
}

int dax_smp_enter_boot_loader(dax_register_context* c, uint8_t app, uint8_t boot)
{
    if (!dax_smp_answers(c, app)) {
        std::fprintf(stderr, "No SMP device detected\n");
        return 1;
    }
    if (dax_i2c_write_command(c, app, APP_RESTART, 0) != 0) return 1;
    dax_fw_sleep_ms(1600);
    int silent = 0;
    for (int poll = 0; poll < 500; ++poll) {
        // One answer from the application resets the count, so a single missed probe during the
        // restart isn't taken for the switch to the boot loader.
        silent = dax_smp_answers(c, app) ? 0 : silent + 1;
        if (silent >= 2 && dax_smp_answers(c, boot)) return 0;
        dax_fw_sleep_ms(10);
    }
    return 1;
}

int dax_smp_wait_ready(dax_register_context* c, uint8_t boot)
{
    dax_fw_sleep_ms(5);
    for (int i = 0; i < 1000; ++i) {
        uint8_t status = 0xFF;
        // A failed read counts as busy. With 1000 tries 5 ms apart the wait lasts at least five
        // seconds before giving up.
        if (dax_i2c_read_register(c, boot, BL_STATUS, &status) == 0 && status == 0) return 0;
        dax_fw_sleep_ms(5);
    }
    return 1;
}

int dax_smp_program(dax_register_context* c, const uint8_t* image, uint32_t length, const dax_nor_progress* progress,
                    uint32_t* error, uint8_t app, uint8_t boot)
{
    uint32_t dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    uint64_t last_report = dax_fw_clock_ms();
    if (image) dax_fw_progress_report(progress, 0);
    if (dax_smp_answers(c, app) && dax_smp_enter_boot_loader(c, app, boot) != 0) {
        *error = DAX_SMP_ERROR_UNREACHABLE;
        return -1;
    }
    if (dax_smp_answers(c, app) || !dax_smp_answers(c, boot)) {
        *error = DAX_SMP_ERROR_UNREACHABLE;
        return -1;
    }
    uint8_t size_bytes[4] = {};
    // Low byte first: 0x80, 0x00 means 128. A failed read becomes 0, which the next test rejects;
    // a page of 0 would keep the loop from advancing.
    const uint32_t page = dax_i2c_read_block(c, boot, BL_PAGE_SIZE, size_bytes) == 0
                              ? uint32_t(size_bytes[0]) | uint32_t(size_bytes[1]) << 8
                              : 0;
    if (page == 0 || page > DAX_SMP_MAX_PAGE) {
        *error = DAX_SMP_ERROR_STEP;
        return -1;
    }
    (void)command_and_wait(c, boot, BL_BEGIN, 0);
    (void)dax_smp_wait_ready(c, boot);

    int result = 0;
    // The last page goes out whole: what lies beyond the image is the erased state.
    std::vector<uint8_t> buffer(page);
    uint32_t sent = 0, retries = 0;
    for (uint32_t p = 0; image && sent < length;) {
        if (progress && progress->callback && dax_fw_clock_ms() - last_report > progress->interval) {
            dax_fw_progress_report(progress, uint32_t(uint64_t(sent) * 100 / length));
            last_report = dax_fw_clock_ms();
        }
        // The page number goes out high byte first, the reverse of the page size.
        const uint8_t number[2] = {uint8_t(p >> 8), uint8_t(p)};
        if (dax_i2c_write_block(c, boot, BL_PAGE_NUMBER, 2, number) != 0) {
            result = -1;
            break;
        }
        // For 300 bytes and pages of 128, n is 128, 128 and 44, and the last page gets 84 bytes of
        // 0xFF.
        const uint32_t n = std::min(page, length - sent);
        std::memcpy(buffer.data(), image + sent, n);
        std::fill(buffer.begin() + n, buffer.end(), 0xFF);
        const bool ok = dax_i2c_write_block(c, boot, BL_PAGE_DATA, page, buffer.data()) == 0 &&
                        dax_smp_wait_ready(c, boot) == 0 && dax_i2c_write_command(c, boot, BL_PROGRAM, 1) == 0 &&
                        (dax_fw_sleep_ms(5), dax_smp_wait_ready(c, boot) == 0);
        // sent and p move together and only on success, so a retry repeats the same page. Seven
        // failures in a row end the transfer.
        if (ok) {
            sent += n;
            ++p;
            retries = 0;
        } else if (++retries >= 7) {
            result = -1;
            break;
        }
    }
    // The end command is sent only when no page was given up.
    if (result == 0) {
        dax_fw_sleep_ms(1000);
        if (command_and_wait(c, boot, BL_END, 0) != 0) result = -1;
    }
    dax_fw_sleep_ms(1000);
    if (dax_i2c_write_command(c, boot, BL_LEAVE, 0) != 0) result = -1;
    if (result != 0) *error = DAX_SMP_ERROR_STEP;
    return result;
}
