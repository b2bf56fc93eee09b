// The card layer as the card device binding drives it: the card's register
// windows, the card record its pipelines share, and the table of the card
// layer's operations the binding calls (pellix_card_layer_default).
// What the binding hands down about the device itself is the pipeline's
// `binding` record (pellix_pipeline.h).
#pragma once
#include <cstdint>

#include "driver/board/card_regs.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/platform/services/pci_dev.h"

struct nand_dev;

constexpr uint32_t VKL_MAX_PIPELINES = 2;

// Register window (one per card and one per pipeline).
struct kvkl_reg_window {
    uintptr_t base;  // mapped BAR
    uintptr_t reg_page;  // controller register page
    uintptr_t region[3];  // write engine, read engine, completion block
    uintptr_t length;
    uint8_t windowed;  // registers are read through the window
};

// Register window of a pipeline on a mapped BAR, probed for windowed access.
void vkl_setup_window(kvkl_reg_window* w, uintptr_t bar, uint32_t pipeline_index);
// A register of the window's page, through the window register when the card is windowed.
uint32_t kvkl_read_csr(uintptr_t addr, const kvkl_reg_window* w);

// The card record shared by the pipelines (owned by the card layer).
struct pellix_card {
    pci_dev* pdev;
    pellix_pipeline* master;
    kvkl_reg_window window;
    pellix_pipeline* pipelines[VKL_MAX_PIPELINES];
    uint8_t pipeline_count;
    uint32_t msi;
    char name[256];  // "kcd%u"
};

// The card layer and its channel, as the binding calls them. Every entry is
// set (a test's own table too).
struct pellix_card_layer_ops {
    pellix_pipeline* (*pipeline_alloc)(void);
    void (*pipeline_free)(pellix_pipeline* pipe);
    // Zeroed record: index, what the binding tells of the device, BAR address,
    // bus, register window.
    void (*pipeline_setup)(pellix_pipeline* pipe, uint32_t index, const pellix_binding* binding, uintptr_t bar,
                           uint32_t bus, const kvkl_reg_window* window, uint16_t numa_node, const char* label);
    void (*check_hw_reset)(pellix_card* card);
    int (*start_controller)(pellix_pipeline* pipe, uint32_t card_number, uint32_t index, pellix_pipeline* master);
    int (*post_register)(pellix_pipeline* pipe);
    int (*stop_controller)(pellix_pipeline* pipe);
    void (*channel_quiesce)(pellix_pipeline* pipe);
    void (*process_interrupts)(pellix_pipeline* pipe);
    int (*in_minimal_mode)(pellix_pipeline* pipe);
    const char* (*serial_text)(pellix_pipeline* pipe);
    nand_dev* (*channel)(pellix_pipeline* pipe);
    // Line interrupts: whether the pipeline's channel has interrupts enabled and
    // a completion waiting at its read index.
    int (*interrupt_pending)(pellix_pipeline* pipe);
};

// This layer's own entries.
extern const pellix_card_layer_ops pellix_card_layer_default;
