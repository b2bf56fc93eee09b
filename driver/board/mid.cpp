// Manufacturing information: format, section handlers and load.
#include "driver/board/mid.h"

#include <cstdio>
#include <cstring>

#include "driver/board/pellix_pipeline.h"
#include "driver/board/smp_bus.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"

// ---------------------------------------------------------------------------
// Checksums

uint16_t pellix_mid_crc16(const uint8_t* bytes, size_t length)
{
    // Bitwise CRC with polynomial 0x1021, high bit first, starting at 0xFFFF with no final
    // inversion. No input bytes give 0xFFFF, so a section without items passes
    // pellix_mid_section_at only if its stored checksum is FF FF.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc = uint16_t(crc ^ (uint16_t(bytes[i]) << 8));
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// Same high-bit-first scheme as the 16-bit checksum, with polynomial 0x07. The 0xFF start makes
// leading zero bytes count; with a start of 0 they would leave the result unchanged.
uint8_t pellix_mid1_crc8(const uint8_t* bytes, size_t length)
{
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
    }
    return crc;
}

// ---------------------------------------------------------------------------
// Sections and items

bool pellix_mid_section_at(const uint8_t* block, uint32_t offset, pellix_mid_section* out)
{
    // A section opens with four bytes: marker, type, and a little-endian 16-bit length. All four
    // must lie inside the block before the length can be read.
    if (offset + 4 > PELLIX_MID_BYTES || block[offset] != PELLIX_MID_MARKER) return false;
    uint32_t l = uint32_t(block[offset + 2]) | uint32_t(block[offset + 3]) << 8;
    // The length covers the items plus their two checksum bytes, hence at least 2. The offset test
    // has to come before the subtraction, which would wrap for offsets past 1020. At offset 0 the
    // largest accepted length is 1019, ending the section at byte 1023.
    if (l < 2 || offset >= 1020 || l >= 1020 - offset) return false;
    const uint8_t* items = block + offset + 4;
    uint32_t n = l - 2;
    uint16_t stored = uint16_t(items[n] | items[n + 1] << 8);
    // The checksum covers the items alone, not the four header bytes. `out` is filled after this
    // last test, so a refused section leaves it untouched.
    if (stored != pellix_mid_crc16(items, n)) return false;
    out->offset = offset;
    out->type = block[offset + 1];
    out->length = uint16_t(l);
    // Points into the caller's block, which must therefore outlive the section.
    out->items = items;
    return true;
}

// Returns how many items were handed to `fn`, including tags the handler ignores. The section must
// have passed pellix_mid_section_at, since a length below 2 would wrap the area size. An item
// takes 2 + len bytes: one of length 3 at position 0 puts the next at 5.
uint32_t pellix_mid_walk_items(const pellix_mid_section* s, pellix_mid_item_fn fn, void* ctx)
{
    // Items must start within the first 256 bytes of the area, and an item
    // that would run past the section's end ends the walk (its bytes belong
    // to the checksum or the next section).
    const uint32_t area = uint32_t(s->length) - 2;
    uint32_t seen = 0;
    for (uint32_t pos = 0; pos < 256 && pos + 2 <= area;) {
        uint8_t tag = s->items[pos];
        uint8_t len = s->items[pos + 1];
        if (pos + 2 + len > area) break;
        fn(ctx, tag, len, s->items + pos + 2);
        ++seen;
        pos += 2u + len;
    }
    return seen;
}

// Little-endian number whose width follows the item length: 0 bytes give 0, a 3-byte item uses its
// first two bytes, and longer items use their first four. So 10 27 01 with length 3 reads as
// 0x2710, or 10,000.
uint32_t pellix_mid_item_number(uint8_t len, const uint8_t* v)
{
    if (len < 2) return len ? v[0] : 0;
    if (len < 4) return uint32_t(v[0]) | uint32_t(v[1]) << 8;
    return uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
}

namespace {

// Takes at most the low 16 bits, even from a wider item: a 4-byte 70,000 comes out as 4,464.
uint32_t num16(uint8_t len, const uint8_t* v)
{
    if (len < 2) return len ? v[0] : 0;
    return uint32_t(v[0]) | uint32_t(v[1]) << 8;
}

// Text items carry no terminator, so one is added here. Longer text is cut at 128 bytes, and `out`
// must have room for 129.
void copy_text(char* out, uint8_t len, const uint8_t* v)
{
    size_t n = len > 128 ? 128 : len;
    std::memcpy(out, v, n);
    out[n] = '\0';
}

// Polynomial hash in base 257, wrapping at 64 bits: "AB" gives 65 * 257 + 66 = 16,771. It depends
// on the exact text, so a serial must have its suffixes before it is hashed.
uint64_t text_hash(const char* s)
{
    uint64_t h = 0;
    for (; *s; ++s) h = h * 257 + uint8_t(*s);
    return h;
}

// Parses "a.b.c" from the front of `text` into three numbers.
void version_parts(const char* text, uint32_t out[3])
{
    // Parts that are absent stay 0, so "12.4" gives 12, 4, 0 and a null text gives three zeros.
    // The first character after a number that is not a dot ends the parse.
    out[0] = out[1] = out[2] = 0;
    for (int i = 0; i < 3 && text && *text; ++i) {
        uint32_t v = 0;
        while (*text >= '0' && *text <= '9') v = v * 10 + uint32_t(*text++ - '0');
        out[i] = v;
        if (*text != '.') break;
        ++text;
    }
}

// State of one block's walk, passed to the item handlers through their `void*`. It also carries
// findings back: `has_serial` to controller_finish and `extra_error` to apply_block.
struct walk_ctx {
    nand_dev* dev;
    pellix_pipeline* pipe;
    const char* name;
    uint32_t addr_len;  // path length of the block's address (0 plain)
    uint32_t flags;  // section error flags
    bool extra_error;
    bool has_serial;
};

void pellix_mid_apply_product(void* c, uint8_t tag, uint8_t len, const uint8_t* v)
{
    auto* w = static_cast<walk_ctx*>(c);
    pellix_mid_info& m = w->pipe->mid;
    switch (tag) {
    case 1: copy_text(m.product, len, v); break;
    case 10: copy_text(m.product_serial, len, v); break;
    case 11: {
        copy_text(m.min_driver_version, len, v);
        if (!pellix_driver_version_at_least(m.min_driver_version)) {
            uint32_t d[3];
            version_parts(kinfo_version_text, d);
            // A 32-bit number has at most ten digits, so 12 bytes hold it with its terminator.
            char a[12], b[12], e[12];
            std::snprintf(a, sizeof a, "%u", d[0]);
            std::snprintf(b, sizeof b, "%u", d[1]);
            std::snprintf(e, sizeof e, "%u", d[2]);
            kvkl_print("%s MINIMAL MODE DRIVER: Driver version %s.%s.%s less than minimum %s\n", KVKL_LOG_ERROR,
                       w->name, a, b, e, m.min_driver_version);
            // An old driver does not fail the load: the walk goes on and the reason is OR-ed in,
            // keeping reasons set earlier.
            w->pipe->pellix_minimal_mode_reason |= PELLIX_MM_DRIVER_OLD | PELLIX_MINIMAL_MODE;
        }
        break;
    }
    default: break;
    }
}

void pellix_mid_apply_controller(void* c, uint8_t tag, uint8_t len, const uint8_t* v)
{
    auto* w = static_cast<walk_ctx*>(c);
    pellix_mid_info& m = w->pipe->mid;
    switch (tag) {
    case 1:
        copy_text(m.board_serial, len, v);
        w->has_serial = m.board_serial[0] != '\0';
        break;
    case 3: m.board_type = num16(len, v); break;
    case 6:
        m.pcie_bandwidth_mbs = pellix_mid_item_number(len, v);
        kvkl_print("%s: Required PCIE bandwidth %u.%03u GBytes per sec\n", KVKL_LOG_VERBOSE, w->name,
                   m.pcie_bandwidth_mbs / 1000, m.pcie_bandwidth_mbs % 1000);
        break;
    case 7: {
        uint32_t x = pellix_mid_item_number(len, v);
        // The value can only rise from its default of 0, and 3 or more is ignored. When several
        // blocks give one the highest stays: 2 followed by 1 leaves 2.
        if (x < 3 && x > m.vc_capability) m.vc_capability = x;
        break;
    }
    case 11:
        m.min_fan_rpm = num16(len, v);
        kvkl_print("%s: Minimum Fan Speed Threshold %u RPM\n", KVKL_LOG_VERBOSE, w->name, m.min_fan_rpm);
        break;
    default: break;
    }
}

void pellix_mid_report(void* c, uint8_t tag, uint8_t len, const uint8_t* v)
{
    auto* w = static_cast<walk_ctx*>(c);
    pellix_pipeline* pipe = w->pipe;
    pellix_mid_info& m = pipe->mid;
    // Both widths are decoded up front, and each tag below picks the one it needs.
    const uint32_t x = pellix_mid_item_number(len, v);
    const uint32_t x16 = num16(len, v);
    switch (tag) {
    case 1:
        m.default_capacity_mb = x;
        kvkl_print("%s: Default capacity        %u.%03u GBytes\n", KVKL_LOG_VERBOSE, w->name, x / 1000, x % 1000);
        break;
    case 2: {
        kvkl_print("%s: Default sector size     %u bytes\n", KVKL_LOG_VERBOSE, w->name, x);
        // Clamped to 512..4096: an item of 8192 is stored as 4096 and logged as limited, and an
        // empty item, read as 0, becomes 512.
        uint32_t s = x < 512 ? 512 : x > 4096 ? 4096 : x;
        if (s != x) kvkl_print("%s:        but limited by OS to %u bytes\n", KVKL_LOG_VERBOSE, w->name, s);
        m.default_sector_size = s;
        break;
    }
    case 3:
        kvkl_print("%s: Rated endurance         %u.%02u PBytes\n", KVKL_LOG_VERBOSE, w->name, x / 1000, x % 1000);
        // Widened before the multiplication, because a value above 4,294,967 would wrap in 32
        // bits.
        m.endurance = uint64_t(x) * 1000;
        break;
    case 4: m.dual_plane = x; break;
    case 5:
        m.board_flag5 = x;
        // Tells a flag given as 0 from one that no block carried.
        m.board_flag5_given = 1;
        break;
    case 6:
    case 7:
    case 8:
    case 9: m.board_flags[tag - 6] = uint8_t(x); break;
    case 10:
        m.lifespan_days = x16;
        kvkl_print("%s: Rated Lifespan          %u years\n", KVKL_LOG_VERBOSE, w->name, x16 / 365);
        break;
    case 11:
        m.leb_range_base = x16;
        kvkl_print("%s: MID: leb_range_base %d\n", KVKL_LOG_VERBOSE, w->name, int(x16));
        break;
    case 12:
        m.leb_range_num = x16;
        kvkl_print("%s: MID: leb_range_num %d\n", KVKL_LOG_VERBOSE, w->name, int(x16));
        break;
    case 13:
        m.temp_limit_c = x16;
        kvkl_print("%s: %uC temp range hardware found\n", KVKL_LOG_VERBOSE, w->name, x16);
        break;
    case 14: m.nand_setting14 = x; break;
    case 15: {
        m.nand_module_mask = x;
        // The descriptor of the node the block came from when nodes were
        // discovered, else the first one.
        uint32_t row = pipe->master && pipe->master->nodes_discovered && w->addr_len < 8 ? w->addr_len : 0;
        const pellix_pipeline* mp = pipe->master ? pipe->master : pipe;
        uint32_t present = mp->node_desc[row][5];
        // A zero on either side means there is nothing to compare. With 0x3 in the item and 0x1
        // present, this pipeline, not its master, gets the minimal-mode reason, and parsing
        // continues.
        if (x && present && x != present) {
            kvkl_print("%s MINIMAL MODE DRIVER: NAND Module Mask (0x%x) doesn't match NAND Present Mask (0x%x)\n",
                       KVKL_LOG_ERROR, w->name, x, present);
            pipe->pellix_minimal_mode_reason |= PELLIX_MM_NAND | PELLIX_MINIMAL_MODE;
        }
        break;
    }
    case 19: m.nand_setting19 = x; break;
    case 22: m.nand_setting22 = x; break;
    case 20: m.nand_word20 = x16; break;
    case 21: m.nand_word21 = x16; break;
    case 23:
        m.max_capacity_mb = x;
        kvkl_print("%s: Maximum capacity        %u.%03u GBytes\n", KVKL_LOG_VERBOSE, w->name, x / 1000, x % 1000);
        break;
    case 24: m.virtual_controllers = x; break;
    default: break;
    }
}

// The presence of tag 1 is enough: neither its length nor its value is looked at, so an item
// holding 0 enables the override too.
void pellix_mid_apply_power(void* c, uint8_t tag, uint8_t, const uint8_t*)
{
    auto* w = static_cast<walk_ctx*>(c);
    if (tag == 1) {
        w->pipe->mid.external_power_override = 1;
        kvkl_print("%s: MID: external_power_override enabled\n", KVKL_LOG_VERBOSE, w->name);
    }
}

void pellix_mid_apply_blobs(void* c, uint8_t tag, uint8_t len, const uint8_t* v)
{
    auto* w = static_cast<walk_ctx*>(c);
    pellix_mid_info& m = w->pipe->mid;
    const uint32_t x16 = num16(len, v);
    switch (tag) {
    case 2: m.ageing_param = pellix_mid_item_number(len, v); break;
    case 3:
    case 4:
    case 5:
    case 6:
        m.params[tag - 3] = uint16_t(x16);
        // Tags 3 to 6 fill slots 0 to 3, and the count is the highest slot filled plus one. Tag 5
        // alone writes slot 2 and makes the count 3, with slots 0 and 1 left at their default 0.
        if (tag - 2u > m.param_count) m.param_count = tag - 2u;
        break;
    case 7:
    case 8: {
        uint8_t* blob = tag == 7 ? m.blob1 : m.blob2;
        uint32_t* blen = tag == 7 ? &m.blob1_len : &m.blob2_len;
        // An empty blob is refused like one over 128 bytes. Its length is then set to 0, dropping
        // what an earlier block gave, and the error makes pellix_load_mid return -1.
        if (len == 0 || len > 128) {
            kvkl_print(tag == 7 ? "%s: equalization 1 blob is too long\n" : "%s: equalization 2 blob is too long\n",
                       KVKL_LOG_ERROR, w->name);
            *blen = 0;
            w->extra_error = true;
        } else {
            std::memcpy(blob, v, len);
            *blen = len;
        }
        break;
    }
    // Values below 1000 are taken as thousands, larger ones as already scaled: 25 becomes 25,000
    // and 25,000 stays. Tags 10 and 11 are always multiplied.
    case 9: m.limit9 = x16 < 1000 ? x16 * 1000 : x16; break;
    case 10: m.limit10 = x16 * 1000; break;
    case 11: m.limit11 = x16 * 1000; break;
    case 15: m.flag15 = int32_t(pellix_mid_item_number(len, v)); break;
    case 16:
        // Stored even when out of range; the error flag is what fails the load. 100 and 2000
        // themselves are accepted.
        m.ageing_factor = x16;
        if (x16 < 100 || x16 > 2000) {
            kvkl_print("%s: Aging Factor (x100) of %d outside of expected range of 100 and 2000.\n", KVKL_LOG_ERROR,
                       w->name, int(x16));
            w->extra_error = true;
        }
        break;
    default: break;
    }
}

bool board_serial_type(uint32_t t) { return (t >= 6 && t <= 10) || t == 12 || (t >= 14 && t <= 16); }

// Types 7, 8, 14, 15 and 16 are board serial types as well. For them controller_finish runs both
// halves, so the adapter serial and its hash include the suffixes added to the board serial.
bool adapter_type(uint32_t t)
{
    switch (t) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
    case 8:
    case 11:
    case 14:
    case 15:
    case 16: return true;
    default: return false;
    }
}

// What the Controller section says after its items: the board serial, the
// card hash and the adapter information.
void controller_finish(walk_ctx* w)
{
    pellix_pipeline* pipe = w->pipe;
    pellix_mid_info& m = pipe->mid;
    const pellix_pipeline* mp = pipe->master ? pipe->master : pipe;
    // The suffixes are built in a copy, since snprintf must not read from the buffer it writes.
    char serial[PELLIX_MID_STR];
    std::snprintf(serial, sizeof serial, "%s", m.board_serial);
    if (board_serial_type(m.board_type) && w->has_serial) {
        if (m.board_type == 14) {
            const pellix_mid_addr& own = mp->smp_nodes[PELLIX_NODE_SMP];
            size_t n = std::strlen(serial);
            uint32_t plen = own.via_smp && own.len_or_addr <= 8 ? own.len_or_addr : 0;
            // Room is needed for the dash, two digits per path byte and the terminator; otherwise
            // the suffix is left out whole. Serial "X12" with path bytes 03 and 1f becomes
            // "X12-031f".
            if (n + 1 + 2 * plen < sizeof serial) {
                serial[n++] = '-';
                // Size 3 is two digits and a terminator, which the next round overwrites.
                for (uint32_t i = 0; i < plen; ++i, n += 2) std::snprintf(serial + n, 3, "%02x", own.path[i]);
                serial[n] = '\0';
            }
        }
        // The controller count sits in the NAND section, after this one: a
        // second controller takes the card's configuration from its master,
        // whose block was read whole before.
        if (pipe->index > 0 && (m.virtual_controllers > 1 || mp->mid.virtual_controllers > 1)) {
            size_t n = std::strlen(serial);
            if (n + 3 < sizeof serial) std::snprintf(serial + n, sizeof serial - n, "P%u", pipe->index);
        }
        std::snprintf(m.board_serial, sizeof m.board_serial, "%s", serial);
        kvkl_print("%s: Board serial number is %s\n", KVKL_LOG_VERBOSE, w->name, m.board_serial);
        // Hashed only now, so that controllers differing just in their suffix get different input.
        m.board_hash = text_hash(m.board_serial);
    }
    if (adapter_type(m.board_type)) {
        pipe->adapter_type = m.board_type;
        pipe->adapter_position = pellix_adapter_position(w->dev, pipe, m.board_type);
        pipe->adapter_info_valid = 1;
        if (w->has_serial) {
            kvkl_print("%s: Adapter serial number is %s\n", KVKL_LOG_VERBOSE, w->name, m.board_serial);
            std::snprintf(pipe->adapter_serial, sizeof pipe->adapter_serial, "%s", m.board_serial);
            pipe->card_serial = text_hash(m.board_serial);
        }
    } else if (m.board_type == 5 && !pipe->adapter_info_valid) {
        // Type 5 is recorded as adapter type 4, and only while no adapter information is held. The
        // types accepted above overwrite it unconditionally, whichever block comes first.
        pipe->adapter_type = 4;
        pipe->adapter_info_valid = 1;
        if (w->has_serial) {
            kvkl_print("%s: adapter serial number is %s\n", KVKL_LOG_VERBOSE, w->name, m.board_serial);
            std::snprintf(pipe->adapter_serial, sizeof pipe->adapter_serial, "%s", m.board_serial);
            pipe->card_serial = text_hash(m.board_serial);
        }
    }
}

}  // namespace

// Compares number by number, and the first difference decides: 5.10.2 satisfies 5.9.7 because 10 >
// 9, though text order would say otherwise. A minimum that is null, empty or runs out early is met
// once the parts before it are equal.
bool pellix_driver_version_at_least(const char* minimum)
{
    uint32_t mine[3];
    version_parts(kinfo_version_text, mine);
    const char* p = minimum;
    for (int i = 0; i < 3; ++i) {
        if (!p || !*p) return true;
        uint32_t v = 0;
        while (*p >= '0' && *p <= '9') v = v * 10 + uint32_t(*p++ - '0');
        if (mine[i] != v) return mine[i] > v;
        if (*p != '.') return true;
        ++p;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Parse

namespace {
int apply_block(nand_dev* dev, pellix_pipeline* pipe, const uint8_t* block, bool converted, uint32_t addr_len,
                uint32_t* flags)
{
    walk_ctx w{dev, pipe, pipe->name, addr_len, 0, false, false};
    pellix_mid_section s;
    // Without a valid section at offset 0 the block counts as unreadable and nothing in the
    // pipeline changes. This is the only failure reported; later trouble just ends the walk.
    if (!pellix_mid_section_at(block, 0, &s)) return -1;
    if (converted) pipe->mid.old_format = 1;
    // Sections lie back to back, four header bytes plus the length apart: a length of 20 at offset
    // 0 puts the next at 24. The first one that fails its checks hides whatever follows.
    for (uint32_t off = 0; off < PELLIX_MID_BYTES && pellix_mid_section_at(block, off, &s); off += s.length + 4u) {
        uint32_t items = 0;
        switch (s.type) {
        case PELLIX_MID_PRODUCT:
            if (pellix_mid_walk_items(&s, pellix_mid_apply_product, &w)) *flags |= PELLIX_MIDF_PRODUCT;
            break;
        case PELLIX_MID_CONTROLLER:
            // Cleared for each section because `board_serial` keeps the finished text of an
            // earlier one. A Controller section without a serial item would otherwise get the
            // suffixes appended a second time.
            w.has_serial = false;
            pellix_mid_walk_items(&s, pellix_mid_apply_controller, &w);
            controller_finish(&w);
            break;
        case PELLIX_MID_NAND:
            if (pellix_mid_walk_items(&s, pellix_mid_report, &w)) *flags |= PELLIX_MIDF_NAND;
            break;
        case PELLIX_MID_POWER:
            if (pellix_mid_walk_items(&s, pellix_mid_apply_power, &w)) *flags |= PELLIX_MIDF_POWER;
            break;
        case PELLIX_MID_EXTRA:
            // Reset per section, while the bit in `flags` stays set, so a good section later does
            // not cancel an earlier error.
            w.extra_error = false;
            items = pellix_mid_walk_items(&s, pellix_mid_apply_blobs, &w);
            if (items) *flags |= PELLIX_MIDF_EXTRA;
            if (w.extra_error) *flags |= PELLIX_MIDF_EXTRA_ERROR;
            break;
        default: break;
        }
    }
    return 0;
}
}  // namespace

int pellix_mid_parse_block(nand_dev* dev, const pellix_mid_addr* addr, pellix_pipeline* pipe, uint32_t* flags)
{
    pellix_mid_record* rec = nullptr;
    if (pellix_mid_read(dev, addr, &rec) != 0 || !rec) return -1;
    // A plain address counts as length 0, which selects the first descriptor row in the NAND mask
    // check.
    uint32_t addr_len = addr->via_smp ? addr->len_or_addr : 0;
    return apply_block(dev, pipe, rec->block, rec->converted != 0, addr_len, flags);
}

void pellix_mid_defaults(pellix_pipeline* pipe)
{
    pellix_mid_info& m = pipe->mid;
    // The handlers rely on these zeros: `vc_capability` and `param_count` only ever grow during a
    // load.
    std::memset(&m, 0, sizeof m);
    m.dual_plane = 2;
    m.leb_range_base = 0;
    m.leb_range_num = 65535;
    m.temp_limit_c = 85;
    // Zero is a value an item can give, so -1 marks the setting as not given.
    m.flag15 = -1;
    pipe->adapter_type = 0;
}

int pellix_load_mid(nand_dev* dev, pellix_pipeline* pipe)
{
    // Done before the parameter test, so a disabled load still leaves defaults in place and
    // returns 0.
    pellix_mid_defaults(pipe);
    if (!kvkl_param_PELLIX_LOAD_MIDPROM) {
        kvkl_print("%s: pellix_load_midprom disabled!\n", KVKL_LOG_ERROR, pipe->name);
        return 0;
    }
    const pellix_pipeline* mp = pipe->master ? pipe->master : pipe;
    uint32_t flags = 0;
    // Results are ignored because a node may have no readable block; `flags` gathers what was
    // found across all of them. Where two blocks carry the same plain item, the later node's value
    // replaces the earlier one.
    for (uint32_t e = PELLIX_NODE_ADAPTER; e <= PELLIX_NODE_CONTROLLER; ++e)
        pellix_mid_parse_block(dev, &mp->smp_nodes[e], pipe, &flags);
    // Only the first of these three nodes with a readable block is applied.
    for (uint32_t e = PELLIX_NODE_SUB0; e < PELLIX_NODE_SUB0 + 3; ++e)
        if (pellix_mid_parse_block(dev, &mp->smp_nodes[e], pipe, &flags) == 0) break;
    // The checks below do not stop at the first failure, so each missing section is logged. Values
    // already parsed stay in the pipeline even when -1 is returned.
    int rc = 0;
    // Each message names the section whose handler's flag is missing: Product
    // (0x1), NAND (0x2), and the extra parameters (0x8), which complete the
    // controller's description and so take the Controller message.
    if (!(flags & PELLIX_MIDF_PRODUCT)) {
        kvkl_print("%s: MID missing Product section.\n", KVKL_LOG_ERROR, pipe->name);
        rc = -1;
    }
    if (!(flags & PELLIX_MIDF_NAND)) {
        kvkl_print("%s: MID missing NAND section.\n", KVKL_LOG_ERROR, pipe->name);
        rc = -1;
    }
    if (flags & PELLIX_MIDF_EXTRA) {
        if (flags & PELLIX_MIDF_EXTRA_ERROR) rc = -1;
    } else {
        kvkl_print("%s: MID missing Controller section.\n", KVKL_LOG_ERROR, pipe->name);
        rc = -1;
    }
    return rc;
}
