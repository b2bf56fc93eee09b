/*
 * Turns the records of an information block into attribute values on a handle. The walkers step
 * through the records with one cursor and hand it to the parser for the record's type, which goes
 * through the items and maps each tag to an attribute. Numbers pass through store_number, which
 * narrows them to the type in the attribute table. A set of ids given by the caller is left alone
 * throughout, and some values, such as the OEM or the expected controller count, are derived from
 * others after the records that supply them.
 */
#include "lib/core/dax_board_records.h"

#include "talvex/card_consts.h"

#include <bit>
#include <cctype>
#include <string>

namespace dax {

namespace {

bool excluded_id(const attribute_set& set, dax_attribute_id id) { return set.count(id) != 0; }

// An id in the set is skipped before the text is even decoded. The buffer has one byte more than
// DAX_RB_TEXT_MAX for the terminating null.
void store_text(handle_base* h, dax_attribute_id id, const dax_rb_item* item, const attribute_set& excluded)
{
    if (excluded_id(excluded, id)) return;
    char text[DAX_RB_TEXT_MAX + 1];
    dax_rb_item_text(item, text, sizeof text);
    h->put_string_value(id, text, DAX_RB_TEXT_MAX + 1);
}

void store_if(handle_base* h, dax_attribute_id id, uint64_t value, const attribute_set& excluded)
{
    if (!excluded_id(excluded, id)) store_number(h, id, value);
}

// Leading blanks and a sign, then digits up to the first non-digit, modulo 2^16.
uint16_t decimal_mod_65536(const char* text)
{
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    // Steps over the sign in either case, but only '-' sets the flag.
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint32_t v = 0;
    // Masking at each digit keeps v from overflowing however long the text is: "65538" goes from
    // 6553 to 65538 and is reduced to 2. Text without digits gives 0.
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text)
        v = (v * 10 + static_cast<uint32_t>(*text - '0')) & 0xFFFF;
    // "-1" gives 65535, and a negative zero is masked back to 0.
    return static_cast<uint16_t>(negative ? (0x10000 - v) & 0xFFFF : v);
}

// Identifiers are compared after decimal_mod_65536, so the maker's own number is cut to its low 16
// bits to match.
constexpr struct {
    uint16_t identifier;
    uint8_t oem;
} kOemEnterprise[] = {
    {2, 2},   {9, 8},     {11, 1},
    {42, 3},  {111, 4},   {119, 5},
    {674, 7}, {10876, 6}, {static_cast<uint16_t>(kMakerEnterpriseNumber & 0xFFFF), 0},
};

constexpr struct {
    uint16_t vendor;
    uint8_t oem;
} kOemVendor[] = {{0x1014, 2}, {0x1028, 7}, {0x103C, 1}, {talvex::card::pci_vendor_id, 0}};

// The legacy part number from the PA number: its first '-' dropped, then cut before the first '_'.
std::string legacy_part_number(std::string pa)
{
    // "PA-001234-002_3" becomes "PA001234-002_3" and then "PA001234-002"; later dashes stay.
    if (auto dash = pa.find('-'); dash != std::string::npos) pa.erase(dash, 1);
    if (auto under = pa.find('_'); under != std::string::npos) pa.erase(under);
    return pa;
}

// Needs a stored board kind and does nothing without one.
void derive_expected_controllers(handle_base* h, const attribute_set& excluded)
{
    uint64_t kind = 0;
    if (excluded_id(excluded, DAX_ATTR_NUM_EXPECTED_TVX) || !h->get_u64_value(DAX_ATTR_BOARD_KIND, &kind)) return;
    switch (kind) {
    case 0:
    case 10:
    case 11:
    case 14: store_number(h, DAX_ATTR_NUM_EXPECTED_TVX, 1); break;
    case 1:
    case 2:
    case 13: store_number(h, DAX_ATTR_NUM_EXPECTED_TVX, 2); break;
    case 3:
    case 4: store_number(h, DAX_ATTR_NUM_EXPECTED_TVX, 8); break;
    // For these kinds no count is derived, and a value stored earlier stays.
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 12:
    case 15: break;
    // Board records give kinds 0 to 15 only, so this covers values from elsewhere.
    default: store_number(h, DAX_ATTR_NUM_EXPECTED_TVX, 0); break;
    }
}

// A fallback for cards whose records named no OEM: the subsystem vendor is used instead. An OEM
// that is provided or already stored takes precedence.
void set_oem_from_vendor(handle_base* h, const attribute_set& provided)
{
    uint64_t oem = 0;
    if (provided.count(DAX_ATTR_OEM) || h->get_u64_value(DAX_ATTR_OEM, &oem)) return;
    // The vendor id may not be loaded yet. A failure leaves the OEM unset and is not reported, as
    // null is passed for the record.
    if (h->require_attribute(DAX_ATTR_PCI_SUBSYS_VENDOR_ID, nullptr) != 0) return;
    uint16_t vendor = 0;
    if (h->get_u16_value(DAX_ATTR_PCI_SUBSYS_VENDOR_ID, &vendor) && oem_from_subsystem_vendor(vendor, &oem))
        store_number(h, DAX_ATTR_OEM, oem);
}

}  // namespace

// Narrows to the width of the attribute's type, so 300 in a u8 row is stored as 44. Ids beyond the
// table and rows of string type are ignored.
void store_number(handle_base* h, dax_attribute_id id, uint64_t value)
{
    if (id >= DAX_ATTRIBUTE_COUNT) return;
    switch (dax_attribute_table[id].type) {
    case DAX_TYPE_U8: h->put_u8_value(id, static_cast<uint8_t>(value)); break;
    case DAX_TYPE_U16: h->put_u16_value(id, static_cast<uint16_t>(value)); break;
    case DAX_TYPE_U32: h->put_u32_value(id, static_cast<uint32_t>(value)); break;
    case DAX_TYPE_U64: h->put_u64_value(id, value); break;
    case DAX_TYPE_TIMESTAMP: h->put_timestamp_value(id, static_cast<dax_timestamp>(value)); break;
    case DAX_TYPE_FLOAT: h->put_float_value(id, static_cast<float>(value)); break;
    default: break;
    }
}

// *oem is written only on a match.
bool oem_from_subsystem_vendor(uint16_t vendor, uint64_t* oem)
{
    for (const auto& row : kOemVendor)
        if (row.vendor == vendor) {
            *oem = row.oem;
            return true;
        }
    return false;
}

// Stores the items of one product record, with the cursor standing at that record. Most tags are
// plain text; tag 8 is a number to be translated, and tag 4 can also yield the legacy part number.
void parse_product_record(handle_base* h, dax_rb_cursor* at, const attribute_set& excluded)
{
    // Indexed by tag. Slots 0 and 8 are placeholders that are not read: tag 0 is skipped and tag 8
    // is handled before the table is used.
    static constexpr dax_attribute_id kText[12] = {0,
                                                   DAX_ATTR_PRODUCT_NAME,
                                                   DAX_ATTR_PRODUCT_NAME_SHORT,
                                                   DAX_ATTR_PART_NUMBER_SKU,
                                                   DAX_ATTR_PART_NUMBER_PA,
                                                   DAX_ATTR_PART_NUMBER_MA,
                                                   DAX_ATTR_OEM_SKU,
                                                   DAX_ATTR_OEM_SERIAL_NUMBER,
                                                   0,
                                                   DAX_ATTR_OEM_PART_NUMBER_REPLACEMENT,
                                                   DAX_ATTR_VKL_SERIAL_NUMBER,
                                                   DAX_ATTR_MIN_DRIVER_VERSION};
    bool oem_stopped = false;  // an unknown OEM identifier ends every later tag 8 of the record
    for (const dax_rb_item* item = dax_rb_first_item(at); item; item = dax_rb_next_item(at)) {
        const uint8_t tag = dax_rb_item_tag(item);
        if (tag == 8) {
            if (oem_stopped || excluded_id(excluded, DAX_ATTR_OEM)) continue;
            char text[DAX_RB_TEXT_MAX + 1];
            dax_rb_item_text(item, text, sizeof text);
            const uint16_t id = decimal_mod_65536(text);
            // Assumed unknown until a row matches. With items "674", "9999" and "9", the first
            // stores 7, the second stops the search, and the third is ignored although it has a
            // row.
            oem_stopped = true;
            for (const auto& row : kOemEnterprise)
                if (row.identifier == id) {
                    store_number(h, DAX_ATTR_OEM, row.oem);
                    oem_stopped = false;
                }
            continue;
        }
        // Tags above 11 would index past the end of kText.
        if (tag == 0 || tag > 11) continue;
        store_text(h, kText[tag], item, excluded);
        const char* legacy = nullptr;
        // Derived only while the handle has no legacy number, so one that is already stored is
        // kept.
        if (tag == 4 && !excluded_id(excluded, DAX_ATTR_PART_NUMBER_LEGACY) &&
            !h->get_string_value(DAX_ATTR_PART_NUMBER_LEGACY, &legacy)) {
            char text[DAX_RB_TEXT_MAX + 1];
            dax_rb_item_text(item, text, sizeof text);
            const std::string derived = legacy_part_number(text);
            h->put_string_value(DAX_ATTR_PART_NUMBER_LEGACY, derived.c_str(),
                                static_cast<uint32_t>(derived.size() + 1));
        }
    }
}

// Stores the items of one board record. Values outside the expected range are dropped, leaving the
// attribute as it was.
void parse_board_record(handle_base* h, dax_rb_cursor* at, const attribute_set& excluded)
{
    for (const dax_rb_item* item = dax_rb_first_item(at); item; item = dax_rb_next_item(at)) {
        // Decoded for each item but used only by tags 7, 8 and 9.
        const uint8_t first = dax_rb_item_u8(item);
        switch (dax_rb_item_tag(item)) {
        case 1: store_text(h, DAX_ATTR_SERIAL_NUMBER, item, excluded); break;
        case 2: store_text(h, DAX_ATTR_BOARD_NAME, item, excluded); break;
        case 3: {
            const uint16_t v = dax_rb_item_u16(item);
            // The record counts from 1 and the attribute from 0: 1 becomes 0, 16 becomes 15, and 0
            // or 17 is ignored.
            if (v >= 1 && v <= 16) store_if(h, DAX_ATTR_BOARD_KIND, v - 1u, excluded);
            break;
        }
        case 4: store_text(h, DAX_ATTR_PART_NUMBER_EA, item, excluded); break;
        case 5: store_text(h, DAX_ATTR_PART_NUMBER_LEGACY, item, excluded); break;
        case 6: store_if(h, DAX_ATTR_REQUIRED_PCIE_BANDWIDTH_MBPS, dax_rb_item_u32(item), excluded); break;
        case 7: {
            // The record and the attribute number these types differently: 1 is stored as 2, 2 as
            // 1, and 0 stays. The bound also protects the index.
            static constexpr uint8_t kHoldup[3] = {0, 2, 1};
            if (first < 3) store_if(h, DAX_ATTR_POWERCUT_HOLDUP_TYPE, kHoldup[first], excluded);
            break;
        }
        case 8:
            if (first < 3) store_if(h, DAX_ATTR_EXTERNAL_POWER_REQUIREMENT, first, excluded);
            break;
        // A nonzero byte is stored as 1.
        case 9: store_if(h, DAX_ATTR_HAS_ADAPTER, first != 0, excluded); break;
        default: break;
        }
    }
}

// Stores the items of one card record, then fills in values that must exist even when their item
// is absent.
void parse_card_record(handle_base* h, dax_rb_cursor* at, const attribute_set& provided)
{
    uint8_t module_mask = 0;
    for (const dax_rb_item* item = dax_rb_first_item(at); item; item = dax_rb_next_item(at)) {
        const uint32_t number = dax_rb_item_u32(item);
        const uint64_t flag = dax_rb_item_flag(item) ? 1 : 0;
        switch (dax_rb_item_tag(item)) {
        // Widened before the multiplication: 3200000 gives 3200000000000, which would not fit in
        // 32 bits.
        case 1: store_if(h, DAX_ATTR_SHIPPED_CAPACITY_BYTES, uint64_t{number} * 1000000u, provided); break;
        case 2: store_if(h, DAX_ATTR_SHIPPED_SECTOR_SIZE_BYTES, number, provided); break;
        case 3: store_if(h, DAX_ATTR_RATED_ENDURANCE_TBYTES, number, provided); break;
        case 4: store_if(h, DAX_ATTR_DUAL_PLANE_ENABLED, flag, provided); break;
        case 5: store_if(h, DAX_ATTR_SMLC_MODE_ENABLED, flag, provided); break;
        case 6: store_if(h, DAX_ATTR_LIFETIME_EXT_CAPABLE, flag, provided); break;
        case 7: store_if(h, DAX_ATTR_LIFETIME_EXT_ALLOW_DISABLE, flag, provided); break;
        case 8: store_if(h, DAX_ATTR_LIFETIME_EXT_ALLOW_ENABLE, flag, provided); break;
        case 9: store_if(h, DAX_ATTR_LIFETIME_EXT_ALLOW_CONFIG, flag, provided); break;
        case 11: store_if(h, DAX_ATTR_LEB_RANGE_BASE, dax_rb_item_u16(item), provided); break;
        case 12: store_if(h, DAX_ATTR_LEB_RANGE_EXTENT, dax_rb_item_u16(item), provided); break;
        case 13: store_if(h, DAX_ATTR_THERMAL_THRESHOLD_DEG_C, dax_rb_item_u16(item), provided); break;
        // Held back until the loop ends, because two attributes are made from it; if the tag
        // repeats, the last one counts.
        case 15: module_mask = dax_rb_item_u8(item); break;
        case 23: store_if(h, DAX_ATTR_MAX_OVERFORMAT_SIZE_BYTES, uint64_t{number} * 1000000u, provided); break;
        case 24: store_if(h, DAX_ATTR_VIRTUAL_CONTROLLER_CONFIGURED_COUNT, dax_rb_item_u8(item), provided); break;
        default: break;
        }
    }
    uint8_t dual = 0;
    // Without a tag 4 item the attribute becomes 0, but a value already on the handle is not
    // overwritten.
    if (!provided.count(DAX_ATTR_DUAL_PLANE_ENABLED) && !h->get_u8_value(DAX_ATTR_DUAL_PLANE_ENABLED, &dual))
        store_number(h, DAX_ATTR_DUAL_PLANE_ENABLED, 0);
    store_if(h, DAX_ATTR_NAND_MODULE_MASK, module_mask, provided);
    // The count is the number of set bits: mask 0x0B gives 3. Without a tag 15 item both mask and
    // count are stored as 0.
    store_if(h, DAX_ATTR_NAND_MODULE_COUNT, static_cast<uint64_t>(std::popcount(module_mask)), provided);
}

// Reads product and board records only; other types are passed over. The result is 0 whatever the
// block held.
int walk_adapter_information(handle_base* h, const dax_record_block* block, const attribute_set& excluded)
{
    dax_rb_cursor at{};
    for (const dax_rb_record* r = dax_rb_first_record(block, &at); r; r = dax_rb_next_record(&at)) {
        if (dax_rb_record_type(r) == 1) parse_product_record(h, &at, excluded);
        if (dax_rb_record_type(r) == 2) parse_board_record(h, &at, excluded);
        // Repeated after each record, so the count follows as soon as a board record has supplied
        // the kind.
        derive_expected_controllers(h, excluded);
    }
    return 0;
}

// Returns whether a card record was present, not whether it stored anything.
bool walk_card_information(handle_base* h, const dax_record_block* block, const attribute_set& provided)
{
    bool card_record = false;
    dax_rb_cursor at{};
    for (const dax_rb_record* r = dax_rb_first_record(block, &at); r; r = dax_rb_next_record(&at)) {
        switch (dax_rb_record_type(r)) {
        case 1: parse_product_record(h, &at, provided); break;
        case 2: parse_board_record(h, &at, provided); break;
        case 3:
            parse_card_record(h, &at, provided);
            card_record = true;
            break;
        default: break;
        }
    }
    // Must follow the loop: records may come in any order, and an OEM named by a product record
    // has to win over the one derived from the vendor.
    set_oem_from_vendor(h, provided);
    return card_record;
}

// The narrower walk: product and board records are skipped and no OEM is derived. If there are
// several card records, each is parsed in turn.
bool walk_card_records(handle_base* h, const dax_record_block* block, const attribute_set& provided)
{
    bool card_record = false;
    dax_rb_cursor at{};
    for (const dax_rb_record* r = dax_rb_first_record(block, &at); r; r = dax_rb_next_record(&at))
        if (dax_rb_record_type(r) == 3) {
            parse_card_record(h, &at, provided);
            card_record = true;
        }
    return card_record;
}

}  // namespace dax
