// Register and status dumps of a channel, and the PCI status counter history
// the master channel's worker samples (the snapshot functions and the four
// diagnostics dumps are declared with the channel's layers, chan_layers.h).
#pragma once
#include <cstdint>

struct nand_dev;
struct pellix_request;
struct pellix_fw_info;

inline constexpr uint32_t PELLIX_PCI_COUNTER_REGS = 13;  // registers 5136, 5140, ..., 5184

// Kept in the card's master channel: sample 0 the baseline, samples 1-3 rotate.
struct pellix_pci_counter_history {
    uint64_t time_us[4];  // 0: never taken
    uint32_t values[4][PELLIX_PCI_COUNTER_REGS];
    uint32_t slot;  // 0-2: the newest rotating sample is 1 + slot
};

void pellix_dump_registers(nand_dev* dev);
void pellix_dump_channel_status(nand_dev* dev);
void pellix_dump_pci_status_counters(nand_dev* dev);
void pellix_dump_pcie_config(nand_dev* dev);
void pellix_dump_command_ring_tail(nand_dev* dev);
void pellix_request_dump_hw(const pellix_request* req, const char* prefix);
// One bank's status or state register value (a null channel is "kcd??").
void pellix_dump_bank_status(nand_dev* dev, uint32_t bank, uint32_t value);
void pellix_dump_bank_state(nand_dev* dev, uint32_t bank, uint32_t value);
void pellix_print_firmware_info(nand_dev* dev, const pellix_fw_info* archive);
