// Manufacturing information (MID): the EEPROM block format (sections of
// tagged items, CRC-16 per section; the older MID1 layout converted on read),
// what controller start takes from each section, the per-card cache of read
// blocks, and the virtual-controller rewrite. Format note: mid_format.md.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/platform/services/kvkl_sync.h"

struct nand_dev;
struct pellix_pipeline;

enum : uint32_t {
    PELLIX_MID_BYTES = 1024,
    PELLIX_MID_STR = 129,  // strings: up to 128 bytes and the terminator
    PELLIX_MID_MARKER = 0x02,
};

// Section types.
enum : uint8_t {
    PELLIX_MID_PRODUCT = 1,
    PELLIX_MID_CONTROLLER = 2,
    PELLIX_MID_NAND = 3,
    PELLIX_MID_POWER = 4,
    PELLIX_MID_EXTRA = 5,
};

// Flags pellix_mid_parse_block sets for handled sections that hold an item.
enum : uint32_t {
    PELLIX_MIDF_PRODUCT = 0x1,
    PELLIX_MIDF_NAND = 0x2,
    PELLIX_MIDF_POWER = 0x4,
    PELLIX_MIDF_EXTRA = 0x8,
    PELLIX_MIDF_EXTRA_ERROR = 0x10,
};

// MID address (16 bytes, the SMP node table's entry form).
struct pellix_mid_addr {
    uint8_t len_or_addr;  // plain bus address, or the SMP path length
    uint8_t path[8];
    uint8_t device;  // 0 the node's own EEPROM, k + 1 sub-node k
    uint8_t unused[2];
    uint32_t via_smp;  // nonzero: reached through the SMP mailbox
};
static_assert(sizeof(pellix_mid_addr) == 16);

// One cached block (one per address read).
struct pellix_mid_record {
    pellix_mid_record* next;
    pellix_mid_addr addr;
    uint8_t converted;  // converted from MID1
    uint8_t header[8];  // u16 bytes used by a converted block, 6 bytes zero
    uint8_t block[PELLIX_MID_BYTES];
};

struct pellix_mid_cache {
    kvkl_fast_mutex lock;
    uint8_t lock_ready;
    pellix_mid_record* head;
};

// What the sections said (defaults from pellix_load_mid).
struct pellix_mid_info {
    char product[PELLIX_MID_STR];
    char product_serial[PELLIX_MID_STR];
    char min_driver_version[PELLIX_MID_STR];
    char board_serial[PELLIX_MID_STR];
    uint64_t board_hash;
    uint32_t board_type;
    uint32_t pcie_bandwidth_mbs;
    uint32_t vc_capability;
    uint32_t min_fan_rpm;
    uint32_t default_capacity_mb;
    uint32_t default_sector_size;
    uint64_t endurance;  // rated endurance in TB x 1,000
    uint32_t dual_plane;  // 0, 1, or 2 (not given)
    uint32_t board_flag5;
    uint8_t board_flag5_given;
    uint8_t board_flags[4];  // tags 6-9
    uint32_t lifespan_days;
    uint32_t leb_range_base;
    uint32_t leb_range_num;
    uint32_t temp_limit_c;
    uint32_t nand_setting14;
    uint32_t nand_module_mask;
    uint32_t nand_setting19, nand_setting22;
    uint32_t nand_word20, nand_word21;
    uint32_t max_capacity_mb;
    uint32_t virtual_controllers;
    uint8_t external_power_override;
    uint32_t ageing_param;
    uint16_t params[4];
    uint32_t param_count;
    uint8_t blob1[128], blob2[128];
    uint32_t blob1_len, blob2_len;
    uint32_t limit9, limit10, limit11;
    int32_t flag15;  // -1 not given
    uint32_t ageing_factor;
    uint8_t old_format;  // a MID1 block was converted
    uint8_t mezzanine;
};

// ---- format ------------------------------------------------------------------------
uint16_t pellix_mid_crc16(const uint8_t* bytes, size_t length);
uint8_t pellix_mid1_crc8(const uint8_t* bytes, size_t length);

// A valid section of a block, as the walk sees it.
struct pellix_mid_section {
    uint32_t offset;  // of the marker
    uint8_t type;
    uint16_t length;  // L: item bytes + 2
    const uint8_t* items;  // L - 2 bytes
};
// Section at `offset`; false when it is not valid (the list ends there).
bool pellix_mid_section_at(const uint8_t* block, uint32_t offset, pellix_mid_section* out);

// Item walk inside a section: calls fn(tag, len, value) for each item that lies
// wholly inside the section's item area and starts within its first 256 bytes.
// Returns the number of items seen.
typedef void (*pellix_mid_item_fn)(void* ctx, uint8_t tag, uint8_t len, const uint8_t* value);
uint32_t pellix_mid_walk_items(const pellix_mid_section* s, pellix_mid_item_fn fn, void* ctx);
// Numeric value by its length (n < 2: u8; 2-3: u16; 4+: u32).
uint32_t pellix_mid_item_number(uint8_t len, const uint8_t* value);

// Whether this driver's three-part version is at least `minimum` ("a.b.c").
bool pellix_driver_version_at_least(const char* minimum);

// MID1 conversion in place: 0, -22 for an address behind the SMP, -14 for an
// address other than 0xA0, 0xA8 or 0xB0, -12 without memory, -5 when the MID1
// header or board record is not valid. *used gets the bytes used.
int pellix_mid1_convert(uint8_t* block, const pellix_mid_addr* addr, uint16_t* used);
// Board part-number text (first six characters, decimal) to part class 1-9, or 0.
uint32_t pellix_mid1_part_class(const char* part_number);

// ---- parse and load -------------------------------------------------------------
int pellix_mid_parse_block(nand_dev* dev, const pellix_mid_addr* addr, pellix_pipeline* pipe, uint32_t* flags);
void pellix_mid_defaults(pellix_pipeline* pipe);
int pellix_load_mid(nand_dev* dev, pellix_pipeline* pipe);

// ---- access and cache -----------------------------------------------------------
void pellix_mid_cache_init(pellix_mid_cache* cache);
void pellix_mid_cache_destroy(pellix_mid_cache* cache);
// 0 found, 1 not found (caller holds the cache lock).
int pellix_mid_cache_find(pellix_mid_cache* cache, const pellix_mid_addr* addr, pellix_mid_record** out);
void pellix_mid_cache_free(pellix_mid_cache* cache);
// 0 (record from the cache), -22 (lock mode, not cached), or 1 (cannot be read).
int pellix_mid_read(nand_dev* dev, const pellix_mid_addr* addr, pellix_mid_record** out);
int pellix_mid_read_raw(nand_dev* dev, uint8_t bus_addr, uint8_t* out);
int pellix_mid_read_smp(nand_dev* dev, const pellix_mid_addr* addr, uint8_t* out);
// Writes an EEPROM on a plain bus address with the mailbox paused: the bytes
// written, or -1 (mailbox did not pause), -2 (did not resume), -5 (bus error).
int smp_raw_transfer(nand_dev* dev, uint8_t bus_addr, const uint8_t* data, uint32_t length);

// ---- virtual controllers ------------------------------------------------------------
uint64_t pellix_mid_scale_value(nand_dev* dev, uint64_t value, bool to_multiple, uint32_t controllers);
// 0 done or already so configured, 1 failed.
int pellix_mid_configure_virtual_controller(nand_dev* dev, bool multiple, uint32_t controllers);
// Builds the rewritten block of `src` (the NAND section rescaled, tag 24 set for
// `multiple`). True when the block had a NAND section.
bool pellix_mid_build_vc_block(nand_dev* dev, const uint8_t* src, uint8_t* out, bool multiple, uint32_t controllers);
