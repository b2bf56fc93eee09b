// Static utilities of the library: PCIe link arithmetic, texts for a card's
// position and PCI address, hex text, firmware-version comparison, progress
// clamping; and waiting on and releasing the named semaphores that serialise
// some device operations across processes.
#pragma once
#include "lib/core/dax_error.h"
#include "os/win32/win32.h"

#include <cstddef>
#include <cstdint>
#include <string>

// major, minor, micro, revision, kind
struct dax_firmware_version {
    uint32_t major;
    uint32_t minor;
    uint32_t micro;
    uint32_t revision;
    uint32_t kind;
};

typedef void (*dax_progress_callback)(void* context, uint16_t percent, void* argument);

namespace dax {

class helper_functions {
public:
    virtual ~helper_functions();

    // PCIe generation 1 to 3 as speed index 0 to 2.
    static bool link_generation_to_speed_index(uint32_t generation, uint32_t* index);
    // GT/s per lane; 0.0 for an unknown index.
    static float speed_index_to_transfer_rate(uint32_t index);
    // MB/s after line coding.
    static float link_bandwidth(uint32_t speed_index, uint8_t lanes);
    // 2 enough, 1 at least one lane's worth (250 MB/s), 0 less.
    static uint32_t bandwidth_compatibility(float available_mbps, float required_mbps);
    // Selector 1 to 4: bit 0 to 3 of the value.
    static uint32_t flag_bit(uint8_t value, uint32_t selector);
    static float milli_units(uint32_t value);
    // Reports at most 100 to the callback; returns the percent as given.
    static uint16_t report_progress(dax_progress_callback callback, void* context, void* argument, uint16_t percent);
    static std::string hex_text(const uint8_t* bytes, size_t count);
    static bool board_kind_index(uint32_t index, uint32_t* value);
    // The card's place on its adapter; false when the board kind has none.
    static bool position_text(uint32_t board_kind, uint16_t position, std::string* text);
    static std::string pci_address_text(uint8_t bus, uint8_t device, uint8_t function);
    // +1 when b is newer, -1 when a is, 0 when equal. The mask flag limits
    // the revisions of kind-2 versions to their low 30 bits.
    static int compare_firmware_versions(const dax_firmware_version& a, const dax_firmware_version& b, bool mask);
    static int compare_firmware_versions(uint32_t a_major, uint32_t a_minor, uint32_t a_micro, uint32_t a_revision,
                                         uint32_t a_kind, uint32_t b_major, uint32_t b_minor, uint32_t b_micro,
                                         uint32_t b_revision, uint32_t b_kind, bool mask);
};

class thread_helpers {
public:
    virtual ~thread_helpers();

    // Without time limit: 0 once signalled; 13 when the semaphore was never
    // created, 14 when waiting fails.
    static dax_error_code wait(HANDLE semaphore, bool created, dax_error_record* err);
    // One count back: 0, or 14 (no record).
    static dax_error_code release(HANDLE semaphore);
};

}  // namespace dax
