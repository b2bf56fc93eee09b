/*
 * Stateless calculations and formatters, next to a pair of semaphore calls. Results come back as
 * return values or through out parameters, and a lookup that returns false leaves its out
 * parameter unwritten. Bandwidth is built on the transfer-rate lookup, and the version comparison
 * by separate numbers packs them into two structures for the other overload. A successful wait
 * takes one count from the semaphore, so it needs one matching release.
 */
#include "lib/core/dax_helpers.h"

#include <cstdio>

namespace dax {

helper_functions::~helper_functions() = default;
thread_helpers::~thread_helpers() = default;

bool helper_functions::link_generation_to_speed_index(uint32_t generation, uint32_t* index)
{
    // Checked before the subtraction, because generation 0 would wrap to 0xFFFFFFFF.
    if (generation < 1 || generation > 3) return false;
    *index = generation - 1;
    return true;
}

float helper_functions::speed_index_to_transfer_rate(uint32_t index)
{
    switch (index) {
    case 0: return 2.5f;
    case 1: return 5.0f;
    case 2: return 8.0f;
    default: return 0.0f;
    }
}

float helper_functions::link_bandwidth(uint32_t speed_index, uint8_t lanes)
{
    // 128b/130b coding from the third generation on, 8b/10b before it.
    const float efficiency = speed_index == 2 ? 0.9846154f : 0.8f;
    // GT/s times efficiency is usable Gbit/s per lane, 0.125 turns bits into bytes and 1000 turns
    // GB into MB. Index 0 with 4 lanes: 2.5 * 0.8 * 0.125 * 4 * 1000 = 1000 MB/s. An unknown index
    // yields 0 through its zero rate.
    return speed_index_to_transfer_rate(speed_index) * efficiency * 0.125f * static_cast<float>(lanes) * 1000.0f;
}

uint32_t helper_functions::bandwidth_compatibility(float available_mbps, float required_mbps)
{
    if (available_mbps >= required_mbps) return 2;
    return available_mbps >= 250.0f ? 1 : 0;
}

uint32_t helper_functions::flag_bit(uint8_t value, uint32_t selector)
{
    // Keeps the shift count within 0 to 3; selector 0 would otherwise wrap to a huge shift.
    if (selector < 1 || selector > 4) return 0;
    return (value >> (selector - 1)) & 1u;
}

float helper_functions::milli_units(uint32_t value) { return static_cast<float>(value) / 1000.0f; }

uint16_t helper_functions::report_progress(dax_progress_callback callback, void* context, void* argument,
                                           uint16_t percent)
{
    if (callback) callback(context, percent > 100 ? 100 : percent, argument);
    return percent;
}

std::string helper_functions::hex_text(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        // High nibble first, so byte 0x3A becomes "3a".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

bool helper_functions::board_kind_index(uint32_t index, uint32_t* value)
{
    if (index > 15) return false;
    *value = index;
    return true;
}

bool helper_functions::position_text(uint32_t board_kind, uint16_t position, std::string* text)
{
    const std::string p = std::to_string(position);
    switch (board_kind) {
    case 0:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 13:
    case 16: return false;
    case 1:
    case 11:
    case 12:
    case 15: *text = p + " Center"; return true;
    case 2:
    case 3:
    case 14: *text = position == 0 ? "0 Upper" : position == 1 ? "1 Lower" : "Unknown"; return true;
    case 4:
    // Positions from 4 up restart at 0 on the upper side: 5 gives "1 Upper", 3 gives "3 Lower".
    case 5: *text = position >= 4 ? std::to_string(position - 4) + " Upper" : p + " Lower"; return true;
    // Unlisted kinds succeed with an empty text, so a true result does not promise a non-empty
    // one.
    default: text->clear(); return true;
    }
}

std::string helper_functions::pci_address_text(uint8_t bus, uint8_t device, uint8_t function)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x.%x", bus, device, function);
    return text;
}

int helper_functions::compare_firmware_versions(const dax_firmware_version& a, const dax_firmware_version& b, bool mask)
{
    constexpr uint32_t kUnknown = 0xFFFFFFFFu;
    if (b.kind == kUnknown) return -1;
    if (a.kind == kUnknown) return 1;
    // One kind-2 side is enough to make the revision decide alone; major, minor and micro are
    // ignored. With the mask, 0x40000005 and 5 compare equal; without it the first is newer.
    if (a.kind == 2 || b.kind == 2) {
        const uint32_t m = mask ? 0x3FFFFFFFu : 0xFFFFFFFFu;
        const uint32_t ra = a.revision & m, rb = b.revision & m;
        return ra > rb ? -1 : ra == rb ? 0 : 1;
    }
    const uint32_t wa[] = {a.major, a.minor, a.micro, a.revision};
    const uint32_t wb[] = {b.major, b.minor, b.micro, b.revision};
    for (int i = 0; i < 4; ++i) {
        if (wb[i] > wa[i]) return 1;
        if (wb[i] < wa[i]) return -1;
    }
    return 0;
}

int helper_functions::compare_firmware_versions(uint32_t a_major, uint32_t a_minor, uint32_t a_micro,
                                                uint32_t a_revision, uint32_t a_kind, uint32_t b_major,
                                                uint32_t b_minor, uint32_t b_micro, uint32_t b_revision,
                                                uint32_t b_kind, bool mask)
{
    return compare_firmware_versions(dax_firmware_version{a_major, a_minor, a_micro, a_revision, a_kind},
                                     dax_firmware_version{b_major, b_minor, b_micro, b_revision, b_kind}, mask);
}

dax_error_code thread_helpers::wait(HANDLE semaphore, bool created, dax_error_record* err)
{
    if (!created) return dax_set_error(DAX_ERR_INIT_FAILED, err);
    if (WaitForSingleObject(semaphore, INFINITE) != WAIT_OBJECT_0) return dax_set_error(DAX_ERR_SYNC_FAILED, err);
    return 0;
}

dax_error_code thread_helpers::release(HANDLE semaphore)
{
    // ReleaseSemaphore fails when the count would pass the semaphore's maximum, so a release
    // without its wait can show up here.
    return ReleaseSemaphore(semaphore, 1, nullptr) ? dax_error_code{0} : dax_error_code{DAX_ERR_SYNC_FAILED};
}

}  // namespace dax
