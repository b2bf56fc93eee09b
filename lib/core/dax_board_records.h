// The board, product and card records of a card's manufacturing information:
// a record block (dax_record_block.h) found in the manufacturing record, read
// into a handle's attribute store. The adapter walks its area for product and
// board records; the card handle walks its block for all three and for card
// records alone.
#pragma once
#include "lib/core/dax_handle.h"
#include "lib/core/dax_record_block.h"

#include <cstdint>
#include <set>

namespace dax {

typedef std::set<dax_attribute_id> attribute_set;

// Stores a number as the attribute's table type (u8, u16, u32, u64, time
// stamp or float); strings and unknown ids store nothing.
void store_number(handle_base* handle, dax_attribute_id id, uint64_t value);

// The maker's own enterprise number and its PCI vendor id, both mapped to oem 0.
constexpr uint32_t kMakerEnterpriseNumber = 47862;
// The oem value of a PCI subsystem vendor id; false for an id of no known OEM.
bool oem_from_subsystem_vendor(uint16_t vendor, uint64_t* oem);

// Record parsers: the items of the cursor's current record; excluded ids are
// never stored. The product parser keeps its own tag-8 stop per record.
void parse_product_record(handle_base* handle, dax_rb_cursor* at, const attribute_set& excluded);
void parse_board_record(handle_base* handle, dax_rb_cursor* at, const attribute_set& excluded);
// Card record: ids in `provided` are left as they are.
void parse_card_record(handle_base* handle, dax_rb_cursor* at, const attribute_set& provided);

// The adapter's walk: product and board records of the block, with the
// expected controller count derived from the board kind after each. Always 0.
int walk_adapter_information(handle_base* handle, const dax_record_block* block, const attribute_set& excluded);
// The card's walk: every record kind; true when a card record was read.
bool walk_card_information(handle_base* handle, const dax_record_block* block, const attribute_set& provided);
// Card records only.
bool walk_card_records(handle_base* handle, const dax_record_block* block, const attribute_set& provided);

}  // namespace dax
