// The media event log: every event that changed what the channel knows about
// its media, kept after the header of each LEB-map copy (see mel_format.md
// beside this file). In memory a list of entities in 8,192-byte chunks with a
// write cursor per copy; its actions (pad retirements, removed LEBs) are
// replayed over the map's defaults when the map loads.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/board/lebmap.h"

// Entity codes: high byte the class (0 event, 1 action, 2 information, 3 marker).
enum : uint16_t {
    PELLIX_MEL_PAD_FAILURES = 0x0001,
    PELLIX_MEL_ERASE_FAILURE = 0x0002,
    PELLIX_MEL_PROGRAM_FAILURE = 0x0003,
    PELLIX_MEL_INIT_FAILURE = 0x0004,
    PELLIX_MEL_RETIREMENT = 0x0005,
    PELLIX_MEL_UPSETS = 0x0006,
    PELLIX_MEL_REMOVE_LEB = 0x0101,
    PELLIX_MEL_RETIRE_PADS = 0x0102,
    PELLIX_MEL_ERASE_COUNT = 0x0201,
    PELLIX_MEL_WRITTEN = 0x0202,
    PELLIX_MEL_TIMESTAMP = 0x0203,
    PELLIX_MEL_INJECTED = 0x0204,
    PELLIX_MEL_CLOSING = 0x0321,
    PELLIX_MEL_END = 0xFFFF,  // erased flash
};

inline constexpr uint32_t PELLIX_MEL_HDR_BYTES = 4;  // u16 code, u16 size
inline constexpr uint32_t PELLIX_MEL_MAX_ENTITY = 3850;
inline constexpr uint32_t PELLIX_MEL_CLOSING_BYTES = 8;
inline constexpr uint32_t PELLIX_MEL_RETIRE_BYTES = 66;  // LEB + 480-bit pad bitmap
inline constexpr uint32_t PELLIX_MEL_MAX_UPSET_ENTITIES = 1000;
inline constexpr uint32_t PELLIX_MEL_PAD_INDEXES = 480;  // 30 pads x 8 banks x 2 planes
inline constexpr uint32_t PELLIX_MEL_QUERY_HEADER_BYTES = 165;
inline constexpr uint32_t PELLIX_MEL_FORMAT_VERSION = 3;

// `varkel_ioctl_mel_event`: the add-event request's 1,016-byte record.
inline constexpr uint32_t PELLIX_MEL_EVENT_BYTES = 1016;
enum : uint32_t {
    PELLIX_MEL_EVENT_PAD_ERRORS = 1,
    PELLIX_MEL_EVENT_RETIREMENT = 5,
    PELLIX_MEL_EVENT_UPSETS = 6,
};
struct varkel_ioctl_mel_event {
    uint32_t leb;
    uint32_t type;
    union {
        uint8_t error_level[480];  // type 1
        uint16_t retire[480];  // type 5: 65535 = not retired
        struct {
            uint64_t timestamp;
            uint32_t single_bit, fatal, multi_bit;
        } upsets;  // type 6
    } u;
    uint64_t erase_count;  // all ones: the LEB's own
    uint64_t written;  // 0: the channel's
    uint64_t timestamp;  // 0: now
    char tool[8];
    char reason[8];
    uint8_t unused[8];
};
static_assert(sizeof(varkel_ioctl_mel_event) == PELLIX_MEL_EVENT_BYTES);
static_assert(offsetof(varkel_ioctl_mel_event, type) == 4);
static_assert(offsetof(varkel_ioctl_mel_event, u) == 8);
static_assert(offsetof(varkel_ioctl_mel_event, erase_count) == 968);
static_assert(offsetof(varkel_ioctl_mel_event, written) == 976);
static_assert(offsetof(varkel_ioctl_mel_event, timestamp) == 984);
static_assert(offsetof(varkel_ioctl_mel_event, tool) == 992);
static_assert(offsetof(varkel_ioctl_mel_event, reason) == 1000);

// Optional context of the information entities.
struct pellix_mel_info {
    uint64_t erase_count;  // all ones: the LEB's own
    uint64_t written;  // 0: the channel's (GiB)
    uint64_t timestamp;  // 0: now
};

// ---- the entity list ------------------------------------------------------------

// Appends a zeroed entity of `size` bytes (header included) with its code and
// size to the list; null when no chunk can be had or the size is outside 4..3,850.
uint8_t* pellix_mel_entity_alloc(pellix_lebmap* map, uint16_t code, uint32_t size);
// Copies an entity (`avail` bytes of it at hand) into the list, codes of a
// fixed size taking that size. Null when memory is short.
uint8_t* pellix_mel_entity_new(nand_dev* dev, const uint8_t* entity, uint32_t avail);
// Empties the list and rewinds both write cursors.
void pellix_mel_list_reset(pellix_lebmap* map);
// Bytes of all entities in the list.
uint64_t pellix_mel_list_bytes(const pellix_lebmap* map);
// Applies an action entity (0x0101, 0x0102) to the map. 0, or -22 for an LEB
// outside the map or an entity too short for its code.
int pellix_mel_apply_action(nand_dev* dev, const uint8_t* entity);

// ---- flash -----------------------------------------------------------------------

// Writes what follows the copy's cursor to the copy's next pages, closed by a
// closing entity, and moves the cursor to the end. `page` is a bank page
// buffer, or null to take the map's. -28, with nothing written, when the
// batch would not end within the copy's erase block.
int pellix_mel_append(pellix_lebmap* map, nand_dev* dev, uint32_t copy, uint8_t* page);
// Reads the event log of the copy in `leb` into the list, applying its
// actions. `page` holds one bank page, `entity` PELLIX_MEL_MAX_ENTITY bytes.
int pellix_mel_parse(nand_dev* dev, uint32_t leb, uint8_t* page, uint8_t* entity);

// ---- additions -------------------------------------------------------------------

// Retires pad index `index` of `leb` (map mutex held): 1 retired or already
// gone, 0 the LEB left use instead, -12.
int pellix_mel_retire_pad(nand_dev* dev, uint32_t leb, uint32_t index);
// Appends erase count, written amount and timestamp entities (map mutex held). 1 or -12.
int pellix_mel_add_info(nand_dev* dev, uint32_t leb, const pellix_mel_info* info);
// Marks a copy dirty and clears the pads of `bitmap` (480 bits, optional) in
// its LEB's masks: 0, or -28 when a bank of it has too few good pads left.
int pellix_lebmap_retire_copy_pads(nand_dev* dev, uint32_t copy, const uint32_t* bitmap);
// Records the failed pads the channel noted for `leb` and retires them:
// 1 all retired (or none failed), 0 the LEB left use, negative errno.
int pellix_mel_record_pad_failures(nand_dev* dev, uint32_t leb, const pellix_mel_info* info);
// The add-event request. 0 or a negative errno.
int pellix_mel_ecc_event(nand_dev* dev, varkel_ioctl_mel_event* ev);
// Adds upset counts (management-processor poller): 0, -22 without a map, -7
// with 1,000 upset entities logged.
int pellix_mel_add_upsets(nand_dev* dev, uint64_t timestamp, uint32_t single_bit, uint32_t fatal, uint32_t multi_bit);
// Read completion found failed pads in a read of a map copy's erase block.
int pellix_mel_alert_leb(nand_dev* dev, uint32_t leb, int alert);
// The query request: header and every entity into `out` (`size` bytes).
// 0; -28 with the needed size + 4,096 written into out's first word when it
// is too small; -22 without a map.
// What the query returns in all: its header and every entity (0 without a map).
uint64_t pellix_mel_query_bytes(nand_dev* dev);
// `serial` is the board serial number text of the manufacturing information.
int pellix_mel_query(nand_dev* dev, const char* serial, uint8_t* out, uint32_t size);

// The log's two control requests, as the control dispatcher's catalogue names
// them: adding an event, and reading the whole log.
struct pellix_pipeline;
int vkl_ctl_add_mel_event(void* user, pellix_pipeline* pipe, pellix_pipeline* ctrl, nand_dev* dev);
int pellix_mel_ioctl_read(void* user, pellix_pipeline* pipe, pellix_pipeline* ctrl, nand_dev* dev);
// Logs the failed pads alerts reported for the copies (map mutex held). 0 or -12.
int pellix_mel_take_alerts(nand_dev* dev);
