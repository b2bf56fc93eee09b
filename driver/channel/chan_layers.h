// The channel's own parts that its life cycle, worker and completion call:
// channel hardware set-up, DMA engines and buffer tables, ECC, read retry,
// register dumps and the synchronous request helpers. What they ask of the
// layers above goes through driver/channel/chan_hooks.h.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

struct pellix_fw_info;

// ---- DMA engines, buffer tables, ECC tables --------------------------------------
int pellix_dma_engines_start(nand_dev* dev);  // rings programmed, engines running
void pellix_dma_engines_stop(nand_dev* dev);
int pellix_ioc_tables_init(nand_dev* dev);  // opener, footer and index buffers
void pellix_ioc_tables_free(nand_dev* dev);
enum pellix_ioc_table_id : int { PELLIX_IOC_OPENER = 0, PELLIX_IOC_FOOTER = 1, PELLIX_IOC_INDEX = 2 };
// Gives a buffer slot back (in use and borrowed bits cleared when in use).
// Returns true when the slot was in use.
bool pellix_ioc_release(nand_dev* dev, int table, int32_t slot);
void pellix_ecc_tables_free(nand_dev* dev);
int pellix_dma_self_check(nand_dev* dev);
// An ECC check-bytes record (its payload in dev->ecc_check_buffer).
void pellix_ecc_event(nand_dev* dev, uint32_t words);

// ---- channel hardware set-up (hw_setup.h) ------------------------------------
int pellix_channel_hw_init(nand_dev* dev);

// ---- equalization ------------------------------------------------------------------
// 0, or 1 when the channel runs without equalization (no memory).
int pellix_eq_init(nand_dev* dev);
void pellix_eq_free(nand_dev* dev);

// ---- read retry --------------------------------------------------------------------
int pellix_rr_init(nand_dev* dev);
void pellix_rr_free(nand_dev* dev);

// ---- depacketizer leftovers ------------------------------------------------------
void pellix_depkt_leftover_discard(nand_dev* dev);

// ---- register and status dumps ---------------------------------------------------
void pellix_pci_status_snapshot_start(nand_dev* dev);
void pellix_pci_status_snapshot(nand_dev* dev, uint32_t slot);
// The four diagnostics dumps, in order: registers, channel software status,
// PCI status counters, PCIe configuration (dumps.h has each).
void pellix_dump_diagnostics(nand_dev* dev);
// The firmware information: versions, the archive's information block, poison flags.
void pellix_print_firmware_info(nand_dev* dev, const pellix_fw_info* archive);

// ---- synchronous request helpers --------------------------------------------------
void varkel_ioctx_complete(varkel_ioctx* ctx);
