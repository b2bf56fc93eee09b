// The channel's LEB map in memory: one record per LEB with its pad masks per
// bank and plane, parity pad, capacities, role and layout flags; the identity
// record written at page 0 of every erase block; the capacity rules; media
// health; and the page-layout words that tell the controller how a transfer
// is laid out and scrambled.
//
// Capacities and masks are read without the map mutex on the I/O path; every
// change happens under the map mutex (and the channel's per-LEB spin lock for
// the runtime words of the EB info table).
#pragma once
#include <cstdint>

#include "driver/board/lebmap_format.h"
#include "driver/channel/bch.h"
#include "driver/channel/chan_hooks.h"
#include "driver/channel/lebmap_record.h"
#include "driver/channel/nand_dev.h"

// Channel page-layout modes (pellix_lebmap::layout_mode bits).
enum : uint32_t {
    PELLIX_LAYOUT_RANDOMIZE = 0x1,  // the channel writes randomized LEBs
    PELLIX_LAYOUT_ALT_MAP = 0x2,  // the channel uses the alternate page map
};

inline constexpr uint32_t PELLIX_LEBMAP_DEFAULT_RESERVE = 200;  // hundredths of a percent

// ---- life ---------------------------------------------------------------------

// Allocates the channel's map (geometry copied from the channel), its images,
// page buffers and identity-record codec, then resets it. 0, -12 or -22 (no
// codec scheme, a codec that cannot be built, or a geometry the map cannot
// live in: bank page 0 too small for the identity area + header + body, more
// banks, planes or pads than the records hold). Every failure frees what was made.
int pellix_lebmap_alloc(nand_dev* dev);
void pellix_lebmap_free(nand_dev* dev);
// What the two do (the channel's start-up calls them through the pair above).
int pellix_lebmap_create(nand_dev* dev);
void pellix_lebmap_destroy(nand_dev* dev);
// Defaults for every LEB, both copies forgotten, the map new.
void pellix_lebmap_reset(nand_dev* dev);
void pellix_lebmap_reset_leb(nand_dev* dev, uint32_t leb);
// Gives the media event log chunks back (to the preallocated pool, or freed)
// and empties the list.
void pellix_lebmap_mel_list_empty(pellix_lebmap* map);
// A zeroed-header event-log chunk: from the preallocated pool while it lasts,
// else allocated; null when neither can be had.
pellix_mel_chunk* pellix_mel_chunk_get(pellix_lebmap* map);
// Returns a chunk taken with pellix_mel_chunk_get (never the embedded one).
void pellix_mel_chunk_put(pellix_lebmap* map, pellix_mel_chunk* c);
// Chunks the preallocated pool of a card with memory preallocation holds.
uint32_t pellix_lebmap_pool_chunks(const nand_dev* dev);

// ---- capacities ---------------------------------------------------------------

void pellix_lebmap_compute_bank_capacity(nand_dev* dev, uint32_t bank, uint32_t leb, pellix_lebmap_leb_record* rec);
void pellix_lebmap_pick_parity_pad(nand_dev* dev, uint32_t bank, pellix_lebmap_leb_record* rec);
uint32_t pellix_lebmap_usable_pads(nand_dev* dev, uint32_t leb);
// 0 with the percentage (0..100), -2 when the channel has no LEBs.
int pellix_lebmap_media_health(nand_dev* dev, uint32_t* percent);
uint32_t pellix_lebmap_leb_data_bytes(nand_dev* dev, uint32_t leb);
uint32_t pellix_lebmap_leb_raw_bytes(nand_dev* dev, uint32_t leb);
uint32_t pellix_lebmap_bank_word(nand_dev* dev, uint32_t leb, uint32_t bank);

// ---- layouts and the identity record -------------------------------------------

// Stores the tag and grants a layout: randomized only on a randomizing
// channel, alternate on an alternate-map channel (also for a wanted randomized
// one), else plain. Returns the layout granted.
uint32_t pellix_lebmap_set_leb_layout(nand_dev* dev, uint32_t leb, uint16_t tag, uint32_t wanted);
void pellix_lebmap_reset_leb_layout(nand_dev* dev, uint32_t leb);
// The identity-record layout (replicas, erased threshold) of an LEB.
soft_ecc_layout pellix_lebmap_mac_layout(nand_dev* dev, uint32_t leb);
// Prepares page 0 of an erase block being written from its first page: new
// tag and layout, LEB reset, identity record in the first ecc_chunk_size bytes
// of `page` (which must hold that many), one replica per data pad of bank 0. 0, or -22 when the record cannot be
// encoded (no codec, no data pad, replicas that do not fit).
int pellix_lebmap_build_mac_page(nand_dev* dev, uint8_t* page, uint32_t leb);
// Decodes an identity record read from the first ecc_chunk_size bytes of an
// LEB and applies it (tag, layout, bank 0's mask). 0; -2 erased (tag 0xFFFF);
// -22 unreadable, a bad mode, a zero tag outside raw mode or a layout the
// channel does not grant. Failures set the LEB's identity-unreadable flag.
int pellix_lebmap_apply_mac(nand_dev* dev, uint32_t leb, const uint8_t* buf, uint32_t len);
// Reads the first ecc_chunk_size bytes of the LEB into `page` (the
// verification page) as a read of the map's own storage and applies the
// identity record found there: 0, -2 (erased), -22, or the read's error (an
// uncorrectable read whose record check passed is still decoded).
int pellix_lebmap_read_mac(nand_dev* dev, uint8_t* page, uint32_t leb);
// 1 when a completed read request's data, taken from its scatter/gather list,
// holds a decodable identity record of the LEB it read from offset 0; else 0
// (the list shorter than ecc_chunk_size, malformed, or no replica decodes).
// Changes nothing in the map.
int pellix_lebmap_decode_request_mac(nand_dev* dev, const struct pellix_request* req);

// ---- page-layout words ---------------------------------------------------------

struct pellix_layout_word {
    uint32_t reg;  // register-page offset of the layout register
    uint32_t value;
};
// The page-layout words of a transfer of `length` bytes at byte `offset` of
// bank page `page` of the LEB; at most `max` words. Returns the count (0 in
// raw mode or for an LEB outside the map). A transfer of a tagged LEB that
// starts inside the first layout unit gets a leading word up to that unit's
// end; `first_read_bytes`, when not 0, overrides the size of that first span
// at offset 0 (whole units).
uint32_t pellix_lebmap_page_layout_words(nand_dev* dev, uint32_t leb, uint32_t offset, uint32_t length, uint32_t page,
                                         int second_register, pellix_layout_word* out, uint32_t max,
                                         uint32_t first_read_bytes = 0);
// Writes the page-layout entries of a transfer in the LEB to the command ring
// (nothing in raw mode); `second_register` selects the second layout register.
void pellix_lebmap_emit_page_layout(nand_dev* dev, uint32_t leb, uint32_t offset, uint32_t length, uint32_t page,
                                    int second_register);
// Seed step of randomized LEBs for bank row `row`.
uint32_t pellix_lebmap_layout_seed(uint32_t row);

// ---- header image -----------------------------------------------------------

// The header this channel writes for copy `copy` on `date` (days since 1970).
void pellix_lebmap_make_header(nand_dev* dev, uint32_t copy_leb, uint32_t date, pellix_lebmap_header* h);
pellix_lebmap_header_geometry pellix_lebmap_geometry(nand_dev* dev);

// ---- load, write and maintenance of the copies ------------------------------------

// Most attempts at writing one copy before giving up.
inline constexpr uint32_t PELLIX_LEBMAP_WRITE_ATTEMPTS = 32;
// LEBs the load looks at for a map header.
inline constexpr uint32_t PELLIX_MAX_EBMAP_PROBE = 100;
// Days after which the refresh rewrites a copy.
inline constexpr uint32_t PELLIX_LEBMAP_REFRESH_DAYS = 7;

// An unfinished virtual-controller split or merge, seen in the identity
// records of the first LEBs: 0, -1026, or a read or decode error.
int pellix_lebmap_detect_vc_transition(nand_dev* dev);
// Finds both copies, chooses one, replays its event log and brings the other
// up to date. 0; -2 no map; -1028 the channel failed during the probe; -22 an
// old-format map (handed to the upgrade) or a revision below 5; -5 neither
// copy readable; or the event log's error. *upgrade (optional) is set while an
// old-format map waits for its upgrade.
int pellix_lebmap_load(nand_dev* dev, bool* upgrade);
// Reads the identity record and header of a copy candidate into `image`
// (header and body, on-flash bytes) and checks it; on success the header's
// pad masks become the LEB's. 0 or a negative errno.
int pellix_lebmap_check_header(nand_dev* dev, uint32_t leb, pellix_lebmap* map, uint8_t* image);
// Entity count of the copy in `leb` from its last closing entity, with the
// pages it uses; -1 without a closing entity at its end, -5 on a read error.
// `buffer` holds one bank page.
int pellix_lebmap_read_copy(nand_dev* dev, uint32_t leb, uint8_t* buffer, uint16_t* pages_used);
// Rewrites copy `copy` whole (map mutex held). Never erases the only valid copy (-30).
int pellix_lebmap_write_copy(pellix_lebmap* map, nand_dev* dev, uint32_t copy);
// Programs the copy's next page from `page` and reads it back. 0; -11 the
// copy was marked dirty meanwhile; -28 the erase block is now full; or the
// program's or read's error.
int pellix_lebmap_program_page(nand_dev* dev, pellix_lebmap* map, uint32_t copy, const uint8_t* page);
// Brings both copies up to date (map mutex held): appends where it can,
// rewrites whole otherwise, up to 32 attempts per copy. Always 0; a shadow that
// cannot be written is reported to the channel's owner.
int pellix_lebmap_rewrite_copies(nand_dev* dev, int force);
int pellix_lebmap_rewrite_copies_locked(nand_dev* dev, int force);
// Weekly whole rewrite of both copies (background scanner). Always 0.
int pellix_lebmap_refresh(nand_dev* dev);
// Rewrites a dirty or nearly full copy whole: 0, -12 when it stays nearly
// full, or the rewrite's error.
int pellix_lebmap_shrink_copy(pellix_lebmap* map, nand_dev* dev, uint32_t copy);
// Rewrites the copy not `selected`, then compacts both.
int pellix_lebmap_update_copy(nand_dev* dev, pellix_lebmap* map, uint32_t selected);
// Replaces both copies' 32,768-byte body and rewrites them whole. 0, or -22
// without a map.
int pellix_lebmap_set_body(nand_dev* dev, const uint8_t* body);
// The write-back check of a loaded map: a new map first places its copies,
// then both are written whole (up to 32 attempts each); a shadow that cannot
// be written restricts the owner's writes. 0, or -22 without a loaded map.
int pellix_lebmap_check_copies(nand_dev* dev);

// The map's control requests, as the control dispatcher's catalogue names
// them: the caller's record, the pipeline, the controller's and its channel.
struct pellix_pipeline;
int vkl_ioctl_get_leb_map_entry(void* user, pellix_pipeline* pipe, pellix_pipeline* ctrl, nand_dev* dev);
int vkl_ioctl_get_leb_state(void* user, pellix_pipeline* pipe, pellix_pipeline* ctrl, nand_dev* dev);
int vkl_ioctl_has_leb_map(void* user, pellix_pipeline* pipe, pellix_pipeline* ctrl, nand_dev* dev);
int vkl_ioctl_leb_map_update(void* user, pellix_pipeline* pipe, pellix_pipeline* ctrl, nand_dev* dev);
int vkl_ioctl_get_leb_header_ids(void* user, pellix_pipeline* pipe, pellix_pipeline* ctrl, nand_dev* dev);
int vkl_ioctl_get_leb_word(void* user, pellix_pipeline* pipe, pellix_pipeline* ctrl, nand_dev* dev);
// Today in days since 1970 (the write date of a copy).
uint32_t pellix_lebmap_today(void);
// The page buffer or verification page, taken out of the map while in use
// (null when a nested user has it).
uint8_t* pellix_lebmap_take(uint8_t** slot);
void pellix_lebmap_put(uint8_t** slot, uint8_t* buf);
