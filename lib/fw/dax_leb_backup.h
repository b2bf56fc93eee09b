// The LEB backup image: what a virtual-controller change must not lose (the
// card's history record, the erase count of every LEB and the media event
// log, compact and without actions) packed into one payload, compressed as
// one zlib stream and kept in the 128 KiB NOR region at 0x1DE0000. Built for
// one device or for the two devices of a merge; restored into a device,
// split for one of two virtual controllers when asked.
//
// Payload: history record (16,028 bytes), n (u32), n erase counts (u32, all
// ones: not read or bad), then the log's XML text, NUL-terminated. Every
// count and offset is checked against the inflated length before use.
#pragma once
#include "lib/core/dax_error.h"
#include "lib/core/dax_register.h"
#include "lib/fw/dax_fw_progress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dax {
class handle_identity;
class tvx_handle;
}  // namespace dax

enum : uint32_t {
    DAX_LEB_BACKUP_BYTES = 0x20000,
    DAX_LEB_HISTORY_BYTES = 16028,
    DAX_LEB_HISTORY_END_MARKER = 16024,
    DAX_LEB_COUNTS_BYTES = 0x10000,
    DAX_LEB_MAX_LEBS = DAX_LEB_COUNTS_BYTES / 4 - 2,  // 16,382
    DAX_LEB_INFLATE_BYTES = 0x1000000,
    DAX_LEB_NO_COUNT = 0xFFFFFFFF,
};

// The history record's four 64-bit counters that merge sums and split halves.
inline constexpr uint32_t dax_history_counter_offsets[4] = {28, 36, 44, 52};

// Building and restoring (library result codes, the record filled).
dax_error_code dax_leb_backup_save(dax::tvx_handle* device, dax_error_record* err, uint8_t* image);
dax_error_code dax_leb_backup_save_pair(dax::tvx_handle* first, dax::tvx_handle* related, dax_error_record* err,
                                        uint8_t* image);
// `convert`: the device is one of two virtual controllers, number `vc`.
dax_error_code dax_leb_backup_restore(dax::tvx_handle* device, dax_error_record* err, const uint8_t* image,
                                      bool convert, uint32_t vc);

// NOR: the program-and-verify result (0 written and read back), and 0 for the read.
int dax_leb_backup_write_nor(dax_register_context* context, const uint8_t* image,
                             const dax_nor_progress* progress = nullptr);
int dax_leb_backup_read_nor(dax_register_context* context, uint8_t* out);

// The virtual-controller configuration request: two controllers when
// `several`, else one. 1 when the device is not an open card handle, else the
// request's result (0 or a negative errno).
int dax_vc_configure(dax::handle_identity* device, bool several);

// The pieces, each usable alone.
int dax_history_read(uint8_t* buffer, dax::tvx_handle* device);
int dax_history_write(const uint8_t* record, dax::tvx_handle* device);
// 0 with n and the counts (all ones where unread or bad), or 11.
dax_error_code dax_leb_backup_collect_erase_counts(dax::tvx_handle* device, std::vector<uint32_t>* counts,
                                                   dax_error_record* err);
dax_error_code dax_leb_backup_restore_erase_counts(dax::tvx_handle* device, const std::vector<uint32_t>& counts,
                                                   dax_error_record* err);
dax_error_code dax_mel_xml_from_device(dax::tvx_handle* device, std::string* xml, dax_error_record* err);
dax_error_code dax_mel_xml_to_device(dax::tvx_handle* device, const std::string& xml, dax_error_record* err);
// The XML transforms: 0, or -1 for a text that does not parse. Chips are
// pad indexes ((bank x planes + plane) x pads + pad), renumbered with the
// logs' "pads" as their stride.
int dax_mel_xml_strip_actions(const std::string& in, std::string* out);
// Controller `vc`'s part of a whole card's log; `pads` is the count the
// controller drives, taken where it is the division's share of the log's
// (four of every module of eight), else half the log's.
int dax_mel_xml_split(const std::string& in, uint32_t vc, uint32_t pads, std::string* out);
// The log of the two controllers' logs, counting the pads both drove; -2 when
// the two count different pads.
int dax_mel_xml_merge(const std::string& first, const std::string& related, std::string* out);
// A merged log fitted to the card's `pads` where the card holds pads past
// the controllers' share; any other log unchanged.
int dax_mel_xml_fit_pads(const std::string& in, uint32_t pads, std::string* out);
// The first geometry attribute (pads, planes, banks, blocks) in which the
// first log differs from the second, as "counts 24 pads, the card 25"; "" when none.
std::string dax_mel_xml_difference(const std::string& backup, const std::string& own);
// The serial of the log's first "media_event_log" element ("" when none).
std::string dax_mel_xml_serial(const std::string& xml);
// 0, or -1 when the two records' marker words differ.
int dax_history_merge(const uint8_t* first, const uint8_t* related, uint8_t* out);
// 0, or -1 when the two lists differ in length.
int dax_leb_backup_merge_erase_counts(const std::vector<uint32_t>& first, const std::vector<uint32_t>& related,
                                      std::vector<uint32_t>* out);

// The payload and its compression.
struct dax_leb_payload {
    std::vector<uint8_t> history;  // DAX_LEB_HISTORY_BYTES
    std::vector<uint32_t> counts;
    std::string xml;
};
std::vector<uint8_t> dax_leb_backup_pack_payload(const dax_leb_payload& p);
// 0, or -1 when the bytes are not a whole payload (short record, a count
// running past the end, a text without its NUL).
int dax_leb_backup_unpack_payload(const uint8_t* data, uint32_t length, dax_leb_payload* out);
// 0 with the image (zero-filled to DAX_LEB_BACKUP_BYTES), 11 compression
// failure, 93 a stream above the region.
dax_error_code dax_leb_backup_pack(const dax_leb_payload& p, uint8_t* image, dax_error_record* err);
int dax_leb_backup_deflate(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* capacity);
int dax_leb_backup_inflate(const uint8_t* image, uint8_t* out, uint32_t* capacity);
