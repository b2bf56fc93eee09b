// The management processor's sensor caches: names and units, the two ways of
// reading (message protocol or bus registers), the validity check, the
// temperature aggregates and the "sensors" table of the information tree.
#include <cstdio>
#include <cstring>

#include "driver/board/board_mgmt.h"
#include "driver/board/card_regs.h"
#include "driver/board/smp_bus.h"
#include "driver/board/smp_msg.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/le_bytes.h"

namespace {

// Indexed by id minus 0x80, so an entry's position is its id: "board" is 0x80, "NAND_0" 0x89,
// "junction" 0x8C and the last entry 0x95. Inserting a name in the middle renames the sensors
// after it.
const char* const temp_names[] = {
    "board",           "primary_front",    "primary_middle", "primary_rear",  "plx_cable",  "plx_main",
    "secondary_front", "secondary_middle", "secondary_rear", "NAND_0",        "NAND_1",     "NAND_2",
    "junction",        "NAND_0b",          "NAND_1b",        "NAND_2b",       "NAND_0_top", "NAND_0_bottom",
    "NAND_1_top",      "NAND_1_bottom",    "NAND_2_top",     "NAND_2_bottom",
};
// Two consecutive ids share one rail, the odd one for volts and the even one for amps, so the
// order here is fixed by the ids.
const char* const rail_names[] = {
    "0.9V",     "1.0V",  "1.1V",  "1.2V",      "1.4V",      "1.5V",  "1.8V",      "2.5V",     "3.0V",
    "3.3V",     "3.3Va", "3.3Vb", "4.5V",      "5.0V",      "12.0V", "12.0V_ext", "1.0V_MGT", "1.2V_MGT",
    "3.3V_aux", "coreV", "auxV",  "1.0Vb_MGT", "1.2Vb_MGT", "1.0Vb", "12.0V_fan",
};
// The last entry is the fallback that smp_node_kind_name picks for kinds of 5 and above.
const char* const node_kind_names[] = {"controller", "fpga", "adapter", "Pirrow", "mezz", "unknown"};

// Items of the message protocol's lists, by kind.
const uint8_t list_item[SMP_KINDS] = {9, 8, 34};
// Node-descriptor flag bit of each list.
const uint32_t list_flag[SMP_KINDS] = {1u << 1, 1u << 0, 1u << 17};
// Indexed by kind. Both arguments are strings, the pipeline's name and then the calling
// function's, in that order.
const char* const alloc_fail[SMP_KINDS] = {
    "%s: %s (temp) kvkl_malloc() failed\n",
    "%s: %s (power) kvkl_malloc() failed\n",
    "%s: %s (tach) kvkl_malloc() failed\n",
};

// The gap at 0x8C leaves out "junction", which sits between two groups of NAND names in
// temp_names.
bool is_nand_id(uint32_t id) { return (id >= 0x89 && id <= 0x8B) || (id >= 0x8D && id <= 0x95); }

// Returns the little-endian flag word at offset 6 of a node's descriptor. A node out of range or
// without a valid descriptor yields 0, so callers see it as having no lists and no features.
uint32_t node_flags(const pellix_pipeline* pipe, uint32_t node)
{
    if (node >= SMP_NODES || !pipe->node_desc_valid[node]) return 0;
    const uint8_t* d = pipe->node_desc[node];
    return le::get32(d + 6);
}

// Stores `n` entries of 5 bytes {id; u32 value} into a list.
void store_entries(smp_adc_cache* c, uint32_t node, uint32_t kind, const uint8_t* buf, uint32_t n)
{
    smp_sensor* l = c->list[node][kind];
    if (!l) return;
    // Entries beyond the list's capacity are dropped, which keeps the copy inside the allocation.
    if (n > SMP_LIST_ENTRIES) n = SMP_LIST_ENTRIES;
    kvkl_spin_lock(&c->lock);
    for (uint32_t i = 0; i < n; ++i) l[i] = {buf[i * 5], le::get32(buf + i * 5 + 1)};
    // The count changes under the same lock as the entries, so a reader holding the lock never
    // pairs a new count with old contents.
    c->count[node][kind] = uint8_t(n);
    kvkl_spin_unlock(&c->lock);
}

// Replaces a whole list with readings the driver made itself. There is no clamp here, so the
// initializer must fit in SMP_LIST_ENTRIES; the callers pass one or two entries.
void set_one(smp_adc_cache* c, uint32_t node, uint32_t kind, std::initializer_list<smp_sensor> v)
{
    smp_sensor* l = c->list[node][kind];
    if (!l) return;
    kvkl_spin_lock(&c->lock);
    uint32_t i = 0;
    for (const smp_sensor& s : v) l[i++] = s;
    c->count[node][kind] = uint8_t(i);
    kvkl_spin_unlock(&c->lock);
}

// Takes no lock: the callers already hold the cache's spinlock, and taking it again here would
// deadlock.
bool disabled(const smp_adc_cache* c, uint32_t id)
{
    for (uint32_t i = 0; i < c->disabled_count && i < SMP_DISABLED_MAX; ++i)
        if (c->disabled[i] == id) return true;
    return false;
}

// Returns null for a null pipeline or one without a board; the readers then answer with zero,
// false or an empty table.
smp_adc_cache* cache_of(pellix_pipeline* pipe)
{
    pellix_board* b = pipe ? pipe->board : nullptr;
    return b ? &b->adc : nullptr;
}

// Visits every temperature reading under the list lock.
template <typename F>
void each_temperature(smp_adc_cache* c, F&& f)
{
    // The callback runs with the spinlock held, so it must not sleep or call anything that takes
    // this lock. Nodes are visited in ascending order and the walk cannot be stopped early.
    kvkl_spin_lock(&c->lock);
    for (uint32_t n = 0; n < SMP_NODES; ++n) {
        const smp_sensor* l = c->list[n][SMP_KIND_TEMP];
        if (!l) continue;
        for (uint32_t i = 0; i < c->count[n][SMP_KIND_TEMP]; ++i) f(l[i]);
    }
    kvkl_spin_unlock(&c->lock);
}

// Builds the address made of the first len bytes of own, with the remaining bytes zero. The caller
// must keep len within both own.len and SMP_ADDR_MAX, since the copy is unchecked.
smp_addr prefix(const smp_addr& own, uint32_t len)
{
    smp_addr a{};
    a.len = uint8_t(len);
    std::memcpy(a.bytes, own.bytes, len);
    return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

const char* smp_sensor_name(uint32_t kind, uint32_t id)
{
    switch (kind) {
    case SMP_KIND_TEMP:
        // For example, id 0x8C gives index 12, "junction". Ids below 0x80 or past the table are
        // "unknown".
        return id >= 0x80 && id - 0x80 < sizeof temp_names / sizeof *temp_names ? temp_names[id - 0x80] : "unknown";
    case SMP_KIND_POWER: {
        // Ids 1 and 2 give rail 0, and ids 29 and 30 give rail 14, "12.0V". Id 0 is handled
        // separately because subtracting 1 would wrap; it also lands on rail 0.
        const uint32_t rail = id ? (id - 1) / 2 : 0;
        return rail < sizeof rail_names / sizeof *rail_names ? rail_names[rail] : "unknown";
    }
    case SMP_KIND_FAN: return id == 0 ? "fan0" : "unknown";
    default: return "unknown";
    }
}

const char* smp_node_kind_name(uint32_t kind) { return node_kind_names[kind < 5 ? kind : 5]; }

// Writes the address as decimal numbers separated by single spaces, so {1, 4, 2} becomes "1 4 2".
// An empty address gives an empty string, and a size of 0 leaves the output untouched.
void smp_node_address_text(const uint8_t* addr, uint32_t len, char* out, uint32_t size)
{
    if (!size) return;
    if (size > 32) size = 32;
    out[0] = '\0';
    uint32_t used = 0;
    for (uint32_t i = 0; i < len; ++i) {
        int n = std::snprintf(out + used, size - used, "%d ", addr[i]);
        // snprintf returns the length it wanted, not the length it stored, so a sum reaching size
        // means the text was cut. The used length must then be measured again, or the
        // trailing-space check below would index past the buffer.
        if (n < 0 || used + uint32_t(n) >= size) {
            out[size - 1] = '\0';
            used = uint32_t(std::strlen(out));
            break;
        }
        used += uint32_t(n);
    }
    if (used && out[used - 1] == ' ') out[used - 1] = '\0';
}

// ---------------------------------------------------------------------------
// Conversions

int32_t smp_junction_tenths(uint32_t code)
{
    // 64-bit: the product exceeds 32 bits above about 8,500 codes.
    const int64_t mk = int64_t(code & 0xFFFF) * 503975 / 65536;
    // mk is in millikelvin; subtracting 273150 gives thousandths of a degree Celsius and dividing
    // by 100 gives tenths. Code 40960 becomes 314984 mK, then 41834, then 418, which is 41.8
    // degrees.
    return int32_t((mk - 273150) / 100);
}

// ---------------------------------------------------------------------------
// Cache

int smp_adc_cache_alloc(pellix_pipeline* pipe)
{
    pellix_board* b = pellix_board_get(pipe);
    if (!b) return -ENOMEM;
    smp_adc_cache* c = &b->adc;
    // The reading method is chosen here, and the allocation below and smp_refresh both follow it.
    c->by_message = pipe->smp_nodes[PELLIX_NODE_SMP].via_smp && pipe->smp ? 1 : 0;
    // An existing list is kept, so calling this again is harmless. After a failure the lists
    // already allocated stay in the cache for smp_adc_cache_free to release.
    auto alloc = [&](uint32_t node, uint32_t kind) -> bool {
        if (c->list[node][kind]) return true;
        c->list[node][kind] = static_cast<smp_sensor*>(kvkl_zalloc(SMP_LIST_BYTES, KVKL_TAG_KOBJ));
        if (!c->list[node][kind]) {
            kvkl_print(alloc_fail[kind], KVKL_LOG_ERROR, pipe->name, "smp_adc_cache_alloc");
            return false;
        }
        return true;
    };
    if (c->by_message) {
        const uint32_t len = pipe->smp->own.addr.len;
        // The node's own address must be known by now: its length bounds the nodes considered, and
        // a length of 0 allocates nothing.
        for (uint32_t n = 0; n < len && n < SMP_NODES; ++n) {
            const uint32_t f = node_flags(pipe, n);
            // Lists exist just for the kinds a node's descriptor advertises. A null list is what
            // later tells refresh_msg not to ask for that kind.
            for (uint32_t k = 0; k < SMP_KINDS; ++k)
                if ((f & list_flag[k]) && !alloc(n, k)) return -ENOMEM;
        }
    } else {
        for (uint32_t n = 0; n < SMP_NODES; ++n) {
            // Nodes 0 and 1 get a temperature list even without a bus address, because refresh_bus
            // can fill them from the board sensor and the junction register.
            if ((c->temp_addr[n] || n == 0 || n == 1) && !alloc(n, SMP_KIND_TEMP)) return -ENOMEM;
            // Node 2 likewise has a fallback source, the directly measured bus voltage and
            // current.
            if ((c->power_addr[n] || n == 2) && !alloc(n, SMP_KIND_POWER)) return -ENOMEM;
        }
    }
    return 0;
}

void smp_adc_cache_free(pellix_pipeline* pipe)
{
    smp_adc_cache* c = cache_of(pipe);
    if (!c) return;
    // The pointers are detached and the counts zeroed under the lock, so a reader that takes it
    // afterwards finds no lists. The memory is released after unlocking, from the local copy.
    kvkl_spin_lock(&c->lock);
    smp_sensor* lists[SMP_NODES][SMP_KINDS];
    std::memcpy(lists, c->list, sizeof lists);
    std::memset(c->list, 0, sizeof c->list);
    std::memset(c->count, 0, sizeof c->count);
    kvkl_spin_unlock(&c->lock);
    for (auto& row : lists)
        for (smp_sensor* l : row) kvkl_free(l);
}

namespace {

void refresh_msg(pellix_pipeline* pipe, smp_adc_cache* c)
{
    const smp_addr own = pipe->smp->own.addr;
    uint8_t buf[256];
    // Queries the proper prefixes of the own address, longest first: with length 3 it asks the
    // prefixes of length 2 and then 1. The test for 0 is needed because k is unsigned and 0 - 1
    // would wrap.
    for (uint32_t k = own.len ? own.len - 1u : 0; k >= 1; --k) {
        if (k >= SMP_NODES) continue;
        const smp_addr dst = prefix(own, k);
        for (uint32_t kind = 0; kind < SMP_KINDS; ++kind) {
            if (!c->list[k][kind]) continue;
            const uint32_t n = smp_mailbox_read(pipe, &dst, list_item[kind], 0, sizeof buf, buf);
            // A reply must hold whole 5-byte entries: 15 bytes are three readings, while 12 bytes
            // are rejected. An empty or ragged reply clears the count so that stale readings are
            // not reported.
            if (n == 0 || n % 5) {
                kvkl_spin_lock(&c->lock);
                c->count[k][kind] = 0;
                kvkl_spin_unlock(&c->lock);
            } else {
                store_entries(c, k, kind, buf, n / 5);
            }
        }
    }
}

void refresh_bus(pellix_pipeline* pipe, smp_adc_cache* c)
{
    nand_dev* dev = pipe->channels[0];
    uint8_t buf[256];
    for (uint32_t n = 0; n < SMP_NODES; ++n) {
        if (c->list[n][SMP_KIND_TEMP]) {
            if (c->temp_addr[n]) {
                // This register gives the list's size in bytes, hence the division by 5: 35 means
                // seven entries. Even the largest value, 255, gives 51 entries, which stay within
                // the 256-byte buffer.
                const uint8_t count = smp_bus_read_byte_retry(dev, c->temp_addr[n], 0x10);
                // If the block read fails, the previous readings are kept, unlike in refresh_msg.
                if (smp_bus_read_256_retry(dev, c->temp_addr[n], 0x11, buf) == 0)
                    store_entries(c, n, SMP_KIND_TEMP, buf, count / 5u);
            } else if (n == 0) {
                // One signed byte of whole degrees.
                const int8_t t = int8_t(smp_board_temp_read(dev));
                // Widening to a signed 32-bit value before scaling keeps negative temperatures: -5
                // degrees is stored as -50 tenths in the unsigned field, and readers cast it back.
                set_one(c, 0, SMP_KIND_TEMP, {{0x80, uint32_t(int32_t(t) * 10)}});
            } else if (n == 1) {
                const uint32_t code = pellix_reg_read(dev, PELLIX_REG_TEMPERATURE) & 0xFFFF;
                set_one(c, 1, SMP_KIND_TEMP, {{0x8C, uint32_t(smp_junction_tenths(code))}});
            }
        }
        if (c->list[n][SMP_KIND_POWER]) {
            if (c->power_addr[n]) {
                const uint8_t count = smp_bus_read_byte_retry(dev, c->power_addr[n], 0x12);
                if (smp_bus_read_256_retry(dev, c->power_addr[n], 0x13, buf) == 0)
                    store_entries(c, n, SMP_KIND_POWER, buf, count / 5u);
            } else if (n == 2) {
                const int32_t mv = pmp_bus_millivolts(pipe);
                const int32_t ma = pmp_current_milliamps(pipe);
                // Ids 29 and 30 are the voltage and current of rail "12.0V", stored in millivolts
                // and milliamps as the sensor table expects.
                set_one(c, 2, SMP_KIND_POWER, {{29, uint32_t(mv)}, {30, uint32_t(ma)}});
            }
        }
    }
}

}  // namespace

// Does nothing without a board or a first channel. The message path also needs pipe->smp to be
// present still; otherwise the bus path is used.
void smp_refresh(pellix_pipeline* pipe)
{
    smp_adc_cache* c = cache_of(pipe);
    if (!c || !pipe->channels[0]) return;
    if (c->by_message && pipe->smp)
        refresh_msg(pipe, c);
    else
        refresh_bus(pipe, c);
}

void smp_check_sensors(pellix_pipeline* pipe)
{
    smp_adc_cache* c = cache_of(pipe);
    if (!c) return;
    for (uint32_t n = 0; n < SMP_NODES; ++n) {
        // The lock is taken afresh for each entry so that the message can be printed outside it.
        // The list and count must therefore be read again on each pass, as either may have changed
        // in between.
        for (uint32_t i = 0;; ++i) {
            kvkl_spin_lock(&c->lock);
            const smp_sensor* l = c->list[n][SMP_KIND_TEMP];
            if (!l || i >= c->count[n][SMP_KIND_TEMP]) {
                kvkl_spin_unlock(&c->lock);
                break;
            }
            const smp_sensor s = l[i];
            // The limit is 99.0 degrees, in tenths. The signed comparison excludes negative
            // readings, which look huge when unsigned. Just ids 0x89 to 0x8B can be disabled, and
            // an id already listed is not added twice. Disabling removes a sensor from the NAND
            // average and maximum, but not from the sensor table, the cursor or the lowest
            // temperature.
            bool disable = s.id >= 0x89 && s.id <= 0x8B && s.value >= 990 && int32_t(s.value) >= 990 &&
                           c->disabled_count < SMP_DISABLED_MAX && !disabled(c, s.id);
            if (disable) c->disabled[c->disabled_count++] = uint8_t(s.id);
            kvkl_spin_unlock(&c->lock);
            if (disable)
                kvkl_print("%s: Thermal sensor %s appears invalid, disabling.", KVKL_LOG_VERBOSE, pipe->name,
                           smp_sensor_name(SMP_KIND_TEMP, s.id));
        }
    }
}

// ---------------------------------------------------------------------------
// Readers

bool smp_sensor_next(pellix_pipeline* pipe, smp_cursor* cur, uint32_t* kind, uint32_t* id, uint32_t* value)
{
    smp_adc_cache* c = cache_of(pipe);
    if (!c || !cur) return false;
    bool found = false;
    kvkl_spin_lock(&c->lock);
    // The cursor holds the next position, so a zeroed one starts the walk. At the end node equals
    // SMP_NODES and further calls return false. The lock is dropped between calls, so a refresh in
    // the meantime can change what the remaining positions hold.
    while (cur->node < SMP_NODES) {
        const smp_sensor* l = c->list[cur->node][SMP_KIND_TEMP];
        if (l && cur->index < c->count[cur->node][SMP_KIND_TEMP]) {
            const smp_sensor s = l[cur->index++];
            // The node's kind is byte 1 of its descriptor; without a valid descriptor the node's
            // index stands in for it.
            if (kind) *kind = pipe->node_desc_valid[cur->node] ? pipe->node_desc[cur->node][1] : cur->node;
            if (id) *id = s.id;
            if (value) *value = s.value;
            found = true;
            break;
        }
        cur->node++;
        cur->index = 0;
    }
    kvkl_spin_unlock(&c->lock);
    return found;
}

int32_t smp_core_temperature(pellix_pipeline* pipe)
{
    smp_adc_cache* c = cache_of(pipe);
    if (!c) return 0;
    int32_t v = 0;
    bool found = false;
    each_temperature(c, [&](const smp_sensor& s) {
        // The first reading with id 0x80 wins, from the lowest node that has one. The result is in
        // tenths of a degree, or 0 if there is none.
        if (!found && s.id == 0x80) {
            v = int32_t(s.value);
            found = true;
        }
    });
    return v;
}

int32_t smp_nand_temperature(pellix_pipeline* pipe)
{
    smp_adc_cache* c = cache_of(pipe);
    if (!c) return 0;
    int64_t sum = 0;
    int32_t n = 0;
    each_temperature(c, [&](const smp_sensor& s) {
        // A value of 0 counts as no reading, so it does not pull the average down.
        if (is_nand_id(s.id) && s.value && !disabled(c, s.id)) {
            sum += int32_t(s.value);
            ++n;
        }
    });
    // The result is in whole degrees, unlike the maximum below. Readings 451, 463 and 470 sum to
    // 1384, average 461 and return 46.
    return n ? int32_t(sum / n / 10) : 0;
}

int32_t smp_nand_temperature_max(pellix_pipeline* pipe)
{
    smp_adc_cache* c = cache_of(pipe);
    if (!c) return 0;
    int32_t best = 0;
    bool any = false;
    each_temperature(c, [&](const smp_sensor& s) {
        // The flag lets the first reading replace the initial 0, so a maximum below zero is
        // reported correctly. The result is in tenths.
        if (is_nand_id(s.id) && s.value && !disabled(c, s.id) && (!any || int32_t(s.value) > best)) {
            best = int32_t(s.value);
            any = true;
        }
    });
    return best;
}

int32_t smp_lowest_temperature(pellix_pipeline* pipe)
{
    smp_adc_cache* c = cache_of(pipe);
    if (!c) return 0;
    int32_t low = 0;
    bool any = false;
    each_temperature(c, [&](const smp_sensor& s) {
        // Considers every nonzero temperature, not just the NAND ones, and includes disabled
        // sensors. The result is in tenths.
        if (s.value && (!any || int32_t(s.value) < low)) {
            low = int32_t(s.value);
            any = true;
        }
    });
    return low;
}

// ---------------------------------------------------------------------------
// Sensor table

int smp_print_sensor_table(kinfo_show_ctx* out, void* context)
{
    auto* pipe = static_cast<pellix_pipeline*>(context);
    smp_adc_cache* c = cache_of(pipe);
    kinfo_printf(out, "Node       ID   Name             Units    Value\n");
    if (!c) return 0;
    static const char* const units_temp = "deg_C";
    for (uint32_t kind = 0; kind < SMP_KINDS; ++kind) {
        for (uint32_t n = 0; n < SMP_NODES; ++n) {
            for (uint32_t i = 0;; ++i) {
                // Each entry is copied under the lock and printed after its release, so no
                // formatting happens with the spinlock held. A refresh during printing can mix old
                // and new readings in one table.
                kvkl_spin_lock(&c->lock);
                const smp_sensor* l = c->list[n][kind];
                if (!l || i >= c->count[n][kind]) {
                    kvkl_spin_unlock(&c->lock);
                    break;
                }
                const smp_sensor s = l[i];
                kvkl_spin_unlock(&c->lock);
                const uint32_t node_kind = pipe->node_desc_valid[n] ? pipe->node_desc[n][1] : n;
                const int32_t v = int32_t(s.value);
                kinfo_printf(out, "%-10s ", smp_node_kind_name(node_kind));
                kinfo_printf(out, "0x%02x %-16s ", s.id & 0xFF, smp_sensor_name(kind, s.id));
                if (kind == SMP_KIND_TEMP) {
                    // Values are in tenths: 418 prints as "41." here and "8" below.
                    kinfo_printf(out, "%-6s %4d.", units_temp, v / 10);
                    kinfo_printf(out, "%-3d", (v < 0 ? -v : v) % 10);
                } else if (kind == SMP_KIND_POWER) {
                    // Odd ids are volts and even ids amps, both stored in thousandths.
                    kinfo_printf(out, "%-6s %4d.", (s.id & 1) ? "volts" : "amps", v / 1000);
                    // The zero padding matters: 12045 must print as 12.045, not 12.45.
                    kinfo_printf(out, "%03d", (v < 0 ? -v : v) % 1000);
                } else {
                    kinfo_printf(out, "%-6s %4d.", "rpm", v);
                    kinfo_printf(out, "0  ");
                }
                kinfo_printf(out, "\n");
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Endurance report

uint32_t smp_endurance_percent(uint64_t written, uint64_t endurance_bytes)
{
    // Returns the percentage remaining. This test avoids a division by zero and keeps the
    // subtraction below from going under zero.
    if (!endurance_bytes || written >= endurance_bytes) return 0;
    // Rounded to nearest; 128-bit so that large counters cannot overflow.
    const unsigned __int128 scaled = (unsigned __int128)written * 100 + endurance_bytes / 2;
    // With 255 written of 1000, scaled is 25500 + 500, the quotient is 26 and the result 74.
    return 100 - uint32_t(scaled / endurance_bytes);
}

void smp_endurance_report(pellix_pipeline* pipe)
{
    pellix_board* b = pipe->board;
    nand_dev* dev = pipe->channels[0];
    if (!b || !dev || !b->adc.by_message || !pipe->smp) return;
    // The report is sent just when node 1's descriptor has flag bit 19 set.
    if (!(node_flags(pipe, 1) & (1u << 19))) return;
    const uint64_t written = pellix_count_get(dev->bytes_appended);
    // An unchanged counter is not sent again. The separate flag is needed because a first count of
    // 0 could equal the initial last_pbw.
    if (b->pbw_reported && written == b->last_pbw) return;
    const smp_addr own = pipe->smp->own.addr;
    if (!own.len) {
        kvkl_print("%s: PBW poll failed to get address\n", KVKL_LOG_ERROR, pipe->name);
        return;
    }
    const uint64_t e = pipe->mid.endurance * 1000000000ull;  // TB x 1,000 -> bytes
    uint8_t rec[10];
    // The record starts with the byte counter in little-endian order, followed by the remaining
    // percentage and the throttle level.
    for (int i = 0; i < 8; ++i) rec[i] = uint8_t(written >> (8 * i));
    rec[8] = uint8_t(smp_endurance_percent(written, e));
    // The card record's byte: the card's published power-throttle level.
    rec[9] = pipe->card_state2 ? uint8_t(*pipe->card_state2) : 0;
    const smp_addr first = prefix(own, 1);
    smp_mailbox_write_once(pipe, &first, 43, 0, sizeof rec, rec);
    b->last_pbw = written;
    b->pbw_reported = 1;
}
