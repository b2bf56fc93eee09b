// Per-erase-block records on the channel: the opener that starts every EB
// the log writes, the closing index at its end, the LEB record and the erase
// note, with their writers and readers; the check that every opener of a
// channel belongs to one format; and the erase-count recovery at card start.
#pragma once

#include <cstdint>

#include "driver/log/vkl_log.h"
#include "driver/log/vkl_records.h"

struct nand_dev;
struct pellix_request;

// Log geometry of a channel for a sector size (0: the default 512):
// opener area = whole ECC chunks holding the opener plus one chunk; closer
// area = whole packets holding the closing index; metadata packets of 4096.
void vkl_log_geometry_compute(const nand_dev* dev, uint32_t sector_bytes, vkl_log_geometry* g);
// Nominal payload bytes of an EB (every data pad usable).
uint32_t vkl_log_nominal_eb_bytes(const nand_dev* dev);
// Byte offset of the closing index in `eb`: the first byte after the last
// whole data packet. Cached in the EB info table.
uint32_t vkl_eb_closer_offset(nand_dev* dev, uint16_t eb);

// Fills the opener area of `buffer` with 0xFA, has the LEB map build the
// identity page, and fills the opener's channel fields at offset
// ecc_chunk_size (host order; the caller fills the log fields and encodes).
int vkl_eb_opener_write(nand_dev* dev, void* buffer, uint16_t eb, const vkl_log_geometry* g, vkl_eb_opener** out);
// Reads the opener of `eb` into `buffer`: 0 with *out at the record (opcode
// 0xFF erased, 0x84 an opener, normalised, anything else garbage), -1024
// when the EB's identity record is unreadable, or the read error.
int vkl_eb_opener_read(nand_dev* dev, void* buffer, uint16_t eb, vkl_eb_opener** out, uint32_t read_flags);
// Reads and checks the closing index of `eb` into *buffer (allocated on
// first use): 0, -ENOENT for a record that is not this EB's index,
// -ENOMEM, or the read error.
int vkl_eb_index_read(nand_dev* dev, void** buffer, uint16_t eb, uint32_t* closer_offset, uint32_t read_flags);

// Reads every opener of the channel into the EB records and the log infos.
int vkl_read_eb_headers(nand_dev* dev, vkl_log_eb* ebs, vkl_log_info* infos, void* reserved, uint32_t read_flags);
int vkl_match_or_add_log_info(nand_dev* dev, vkl_log_info* infos, void* reserved, uint16_t eb,
                              const vkl_eb_opener* opener);
int vkl_log_info_compare(const vkl_log_info* info, const vkl_eb_opener* opener, void* reserved, uint16_t eb);

// Builders of the two bookkeeping packets (host order).
void vkl_leb_record_build(nand_dev* dev, uint16_t eb, int erased, vkl_leb_record* out);
void vkl_erase_note_build(nand_dev* dev, uint16_t eb, int with_masks, vkl_erase_note* out);

// Write the LEB record or the erase note of `eb` at the append point and
// wait (the context's first field is the channel): the request's status.
int vkl_write_leb_record(void* context, uint16_t eb, int erased, uint32_t append_flags);
int vkl_write_erase_note(void* context, uint16_t eb, int with_masks, uint32_t append_flags);

// Note that a new LEB record of `eb` was written at packet `packet` of
// `written_eb`: the old record's packet becomes invalid, the new one valid.
int vkl_log_note_leb_record(vkl_log* log, uint16_t eb, uint16_t written_eb, uint32_t packet);

// Erase counts and times of every EB from the openers, at card start.
int vkl_erase_count_recover(nand_dev* dev);
int vkl_erase_count_read_eb(nand_dev* dev, void* buffer, uint16_t eb);
