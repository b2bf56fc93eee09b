// DMA descriptors, the preallocated packetizer buffer tables, the DMA
// engines' start and stop and the PCI status counter snapshot.
//
// Data moves through two DMA engines of the card, one per direction. The
// issue step feeds them descriptors (three ring entries: length, bus address
// low, bus address high) that it appends to the command ring next to the
// packetizer or depacketizer commands whose stream they carry. A request's
// scatter/gather list becomes descriptors here: contiguous pieces merge into
// one run, no run crosses a 4 GiB boundary, and the last descriptor of a read
// asks for a completion record by the rule of pellix_dma_queue.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

struct kvkl_sgl;

enum : uint32_t {
    PELLIX_DMA_WRITE = 0,  // host to flash
    PELLIX_DMA_READ = 1,  // flash to host
    PELLIX_DMA_LAST = 0x80000000u,  // length word: completion wanted
    PELLIX_DMA_ALIGN = 8,
    PELLIX_DMA_NO_COMPLETION_LIMIT = 4,  // descriptors in a row without a completion
};

// Engine-block registers (offsets inside the engine's block).
enum : uint32_t {
    PELLIX_DMA_REG_CONTROL = 4,
    PELLIX_DMA_REG_LENGTH = 24,
    PELLIX_DMA_REG_ADDR_LO = 32,
    PELLIX_DMA_REG_ADDR_HI = 36,
    PELLIX_DMA_REG_FETCH_CONTROL = 260,  // write engine: command-ring fetcher
    PELLIX_DMA_REG_RING_LO = 288,
    PELLIX_DMA_REG_RING_HI = 292,
    PELLIX_DMA_REG_RING_SIZE = 296,
    PELLIX_DMA_RING_BYTES = 0x100000,
    PELLIX_DMA_CONTROL_START = 0xF903,
    PELLIX_DMA_CONTROL_STOP = 0xFA02,
    PELLIX_DMA_CONTROL_RESET = 0x800000,
};

// Cursor over one transfer (on the stack of the issue step).
struct pellix_dma_cursor {
    pellix_request* req;
    kvkl_sgl* sgl;
    uint32_t elem;  // current element
    uint32_t offset;  // byte offset in it
    uint32_t remaining;  // bytes left in the current element
    uint32_t direction;
    pellix_dma_stats* stats;
    uint64_t handed;  // bytes handed to DMA
};

// Points a cursor at byte `skip` of the list.
void pellix_dma_cursor_init(pellix_dma_cursor* cur, pellix_request* req, kvkl_sgl* sgl, uint32_t direction,
                            uint32_t skip);
// Descriptors for the next `bytes` of the cursor's list.
void pellix_dma_queue(pellix_dma_cursor* cur, uint32_t bytes);
// One descriptor to the engine of `direction`.
void pellix_dma_descriptor(nand_dev* dev, uint64_t bus, uint32_t length, uint32_t direction, bool last);
// Descriptors for the request's list from byte `skip` to the request's
// transfer end, then the size check.
void pellix_request_dma(pellix_request* req, uint32_t direction, uint32_t skip);

// Checks the pieces that would carry bytes [skip, skip + bytes) of a list
// before anything is issued: 0, or -22 when a piece has address 0 or length
// 0, is not a multiple of 8 in address or length, or the list is shorter.
// A transfer that went ahead with such a list would put the controller's
// stream out of step with its commands.
int pellix_dma_check(const nand_dev* dev, const kvkl_sgl* sgl, uint32_t skip, uint32_t bytes);
// The same over a request's whole list (every element), for validation.
int pellix_dma_request_check(pellix_request* req);

// ---- packetizer buffer tables ------------------------------------------------

enum : uint32_t {
    PELLIX_IOC_MAX_SLOTS = 32,
    PELLIX_IOC_IN_USE = 0x1,
    PELLIX_IOC_MAPPED = 0x2,
    PELLIX_IOC_OPENER_SLOTS = 8,
    PELLIX_IOC_FOOTER_SLOTS = 10,
    PELLIX_IOC_FOOTER_BYTES = 18200,
    PELLIX_IOC_INDEX_SLOTS = 32,
    PELLIX_IOC_TABLES = 3,
};

struct pellix_ioc_table {
    int32_t filling;  // slot being filled, -1 none
    uint32_t buffer_size;
    uint32_t slots;
    const char* name;
    uint32_t bits[PELLIX_IOC_MAX_SLOTS];  // atomic: in use, mapped
    void* buffer[PELLIX_IOC_MAX_SLOTS];
    kvkl_sgl* sgl[PELLIX_IOC_MAX_SLOTS];
    pellix_dma_cursor cursor[PELLIX_IOC_MAX_SLOTS];
};

int pellix_ioc_dma_init(nand_dev* dev, pellix_ioc_table* table, uint32_t slots, uint32_t buffer_size, const char* name);
void pellix_ioc_dma_free(pellix_ioc_table* table);
// Takes the first free slot (atomic test-and-set of its in-use bit); -1 when none.
int32_t pellix_ioc_take(pellix_ioc_table* table);
// Points the slot's cursor at its buffer, sets the mapped bit and queues the
// descriptors of its first `bytes`.
void pellix_ioc_dma_map(pellix_request* req, pellix_ioc_table* table, int32_t slot, uint32_t bytes);

// The channel's three tables (opener, footer, index; the ids of
// pellix_ioc_table_id), made at channel initialisation. The channel life
// cycle reaches these through pellix_ioc_tables_init, _free and
// pellix_ioc_release (chan_layers.h).
int pellix_ioc_tables_create(nand_dev* dev);
void pellix_ioc_tables_destroy(nand_dev* dev);
pellix_ioc_table* pellix_ioc_table_get(nand_dev* dev, int table);
// Gives a slot back (in-use and mapped bits cleared); true when it was in use.
bool pellix_ioc_slot_release(nand_dev* dev, int table, int32_t slot);

// ---- engines and counters ---------------------------------------------------

// Start and stop (behind pellix_dma_engines_start and _stop, chan_layers.h).
int pellix_dma_engines_on(nand_dev* dev);
void pellix_dma_engines_off(nand_dev* dev);

enum : uint32_t {
    PELLIX_PCI_COUNTERS = 13,
    PELLIX_REG_PCI_COUNTERS = 5136,
};
struct pellix_pci_sample {
    uint64_t time_us;
    uint32_t counters[PELLIX_PCI_COUNTERS];
};
void pellix_pci_counters_snapshot(nand_dev* dev, pellix_pci_sample* out);
