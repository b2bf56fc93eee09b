// One controller of a card (the master, or a virtual controller of a split
// card): the card layer's record. It holds here what the control dispatcher
// reads; the card layer adds its own fields (nothing depends on their order
// but the name's, which comes first).
#pragma once
#include <cstdint>

struct nand_dev;

enum : uint32_t {
    PELLIX_MAX_CHANNELS = 1,
    PELLIX_PIPELINE_NAME_LEN = 256,
};

// Minimal-mode reasons (pellix_minimal_mode_reason): bit 0 is set whenever the
// pipeline runs in minimal mode; the other bits say why.
enum : uint32_t {
    PELLIX_MINIMAL_MODE = 1u << 0,
};

struct pellix_pipeline {
    char name[PELLIX_PIPELINE_NAME_LEN];   // "kcd%d"
    uint32_t card_number;
    uint32_t index;                        // 0 master, 1 the second virtual controller
    uint32_t channel_count;                // 1 for every pipeline
    nand_dev* channels[PELLIX_MAX_CHANNELS]; // entry 0 is the pipeline's own channel
    pellix_pipeline* ctrl;                 // the pipeline that carries the controller state (itself)
    uint32_t pellix_minimal_mode_reason;
    int32_t start_result;                  // the controller start's result
    uint32_t ecc_setting;                  // the ECC setting word
    void* nv_data;                         // NV-data record, null when none
};
