// Controller start, post-registration and stop; minimal mode; the card
// layer's globals; firmware, power and SMP identification checks.
#include "driver/board/pellix_card.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "driver/board/board_chan.h"
#include "driver/board/board_channel.h"
#include "driver/board/board_mgmt.h"
#include "driver/board/card_regs.h"
#include "driver/board/nvdata.h"
#include "driver/board/smp_bus.h"
#include "driver/board/smp_msg.h"
#include "driver/channel/chan_hooks.h"
#include "driver/channel/channel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_steps.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// Takes a pipeline from start through registration to stop. pellix_start_controller runs the start
// steps over one start_job; trouble found in a later step is recorded as a minimal-mode reason, so
// the start still succeeds and the pipeline can answer management requests. pellix_post_register
// then starts the channel and makes the nodes, and pellix_stop_controller gives everything back. A
// virtual controller leans on its master's channel, SMP state and power result, so the master has
// to be started first. The globals here are the table of live pipelines and the chain of card
// records, one lock for each.
struct card_globals {
    kvkl_fast_mutex pipelines_lock = {PTHREAD_MUTEX_INITIALIZER, 0, 0};
    pellix_pipeline* pipelines[64] = {};
    // Guards the chain itself. The state words inside a record are reached through pointers kept
    // in the pipelines, and the stop clears one without this lock.
    kvkl_fast_mutex cards_lock = {PTHREAD_MUTEX_INITIALIZER, 0, 0};
    pellix_card_record* cards = nullptr;
};
card_globals g;

// Takes the first free slot of the 64. With the table full nothing is stored, in_global_list is
// not set and the caller gets no sign of it.
void list_add(pellix_pipeline* pipe)
{
    kvkl_fast_mutex_lock(&g.pipelines_lock);
    for (auto& slot : g.pipelines)
        if (!slot) {
            slot = pipe;
            pipe->in_global_list = 1;
            break;
        }
    kvkl_fast_mutex_unlock(&g.pipelines_lock);
}

// Harmless for a pipeline that was never listed: no slot matches and the flag is simply cleared.
void list_remove(pellix_pipeline* pipe)
{
    kvkl_fast_mutex_lock(&g.pipelines_lock);
    for (auto& slot : g.pipelines)
        if (slot == pipe) slot = nullptr;
    pipe->in_global_list = 0;
    kvkl_fast_mutex_unlock(&g.pipelines_lock);
}

// Search and insertion share one hold of the lock, so two pipelines of the same card starting
// together cannot make two records for one serial. The returned pointer stays good until
// pellix_card_globals_exit frees the chain. When memory runs out the result is null and *added is
// false.
pellix_card_record* card_register(uint64_t serial, bool* added)
{
    kvkl_fast_mutex_lock(&g.cards_lock);
    pellix_card_record* r = g.cards;
    while (r && r->serial != serial) r = r->next;
    *added = false;
    if (!r) {
        r = static_cast<pellix_card_record*>(kvkl_zalloc(sizeof *r, KVKL_TAG_KOBJ));
        if (r) {
            r->serial = serial;
            r->bus_owner = 0xFFFFFFFFu;
            r->next = g.cards;
            g.cards = r;
            *added = true;
        }
    }
    kvkl_fast_mutex_unlock(&g.cards_lock);
    return r;
}

// Reasons accumulate: a pipeline short of power whose firmware is also refused carries both bits.
// The PELLIX_MINIMAL_MODE bit is added to every reason, because that bit alone is what the tests
// for the mode look at.
void minimal(pellix_pipeline* pipe, uint32_t reason)
{
    pipe->pellix_minimal_mode_reason |= reason | PELLIX_MINIMAL_MODE;
}

// The master's monitor thread walks the card's chain of pipelines under the
// card's SMP mailbox mutex: a virtual controller leaves the chain under it
// before its records go away.
void chain_unlink(pellix_pipeline* pipe)
{
    pellix_pipeline* m = pipe->master;
    if (m && m != pipe) {
        // A master without SMP state has no mailbox mutex to take, and the chain is then edited
        // without it.
        kvkl_fast_mutex* mx = m->smp ? &m->smp->mailbox_mutex : nullptr;
        if (mx) kvkl_fast_mutex_lock(mx);
        // Walks the links rather than the pipelines, so taking out the first virtual controller
        // (held by the master's own next) needs no special case.
        for (pellix_pipeline** l = &m->next; *l; l = &(*l)->next)
            if (*l == pipe) {
                __atomic_store_n(l, pipe->next, __ATOMIC_RELEASE);
                break;
            }
        if (mx) kvkl_fast_mutex_unlock(mx);
    }
    // For a master this is the only effect: its chain head is dropped. For a virtual controller it
    // follows the unlinking, because the store above still needs pipe->next to join the two ends.
    __atomic_store_n(&pipe->next, static_cast<pellix_pipeline*>(nullptr), __ATOMIC_RELEASE);
}

}  // namespace

bool pellix_in_minimal_mode(const pellix_pipeline* pipe)
{
    return pipe->pellix_minimal_mode_reason & PELLIX_MINIMAL_MODE;
}

namespace {

bool in_minimal(const pellix_pipeline* pipe) { return pipe->pellix_minimal_mode_reason & PELLIX_MINIMAL_MODE; }

// Turns a node table entry into a mailbox address. In the default map len_or_addr holds a bus
// address such as 0xA8 instead of a path length, so the length is cut to 8 to bound the copy.
smp_addr node_smp_addr(const pellix_mid_addr& a)
{
    smp_addr s{};
    s.len = a.len_or_addr > 8 ? 8 : a.len_or_addr;
    std::memcpy(s.bytes, a.path, s.len);
    return s;
}

// Rebuilds the entry from nothing, so no part of an earlier path survives. via_smp = 1 marks
// len_or_addr as a path length rather than a bus address. The caller must pass a len that fits the
// path array.
void set_path(pellix_mid_addr* a, const uint8_t* path, uint32_t len, uint8_t device)
{
    std::memset(a, 0, sizeof *a);
    a->len_or_addr = uint8_t(len);
    std::memcpy(a->path, path, len);
    a->device = device;
    a->via_smp = 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Firmware

uint32_t pellix_firmware_version(nand_dev* dev)
{
    // Two values of the revision register say that the version is in the extension register:
    // 105900 gives 100000 plus the extension (9322 there makes 109322), and PELLIX_MAGIC_CAFE
    // gives the extension as it stands.
    uint32_t v = pellix_reg_read(dev, PELLIX_REG_FW_REVISION);
    if (v == 105900) return 100000 + pellix_reg_read(dev, PELLIX_REG_FW_EXT);
    if (v == PELLIX_MAGIC_CAFE) return pellix_reg_read(dev, PELLIX_REG_FW_EXT);
    return v;
}

// Checks two separate numbers, the firmware revision and the packed major.minor.micro version. The
// first test that fails prints its reason and returns -1, which start_power_and_firmware turns
// into minimal mode.
int pellix_check_firmware_version(nand_dev* dev)
{
    const char* name = pellix_dev_name(dev);
    uint32_t v = pellix_firmware_version(dev);
    uint32_t c = pellix_reg_read(dev, PELLIX_REG_VERSION);
    uint32_t major = (c >> 20) & 0x3FF, minor = (c >> 10) & 0x3FF, micro = c & 0x3FF;
    // The all-ones value that start_firmware_version reports as a lost bus also ends here, which
    // is how such a pipeline comes to be in minimal mode.
    if (v > 0x3FFFFFFFu) {
        kvkl_print("%s: ERROR: The VKL firmware is a poisoned version - Internal use only! ver = 0x%08X.\n",
                   KVKL_LOG_ERROR, name, v);
        return -1;
    }
    pellix_card_channel().print_firmware_info(dev, pellix_board_fw_info(dev));
    if (v < 109322) {
        kvkl_print("%s: Firmware version %u or greater is required. Current firmware version is %u.\n", KVKL_LOG_ERROR,
                   name, 109322u, v);
        return -1;
    }
    // Packing ten bits per part makes a plain comparison order the versions by major, then minor,
    // then micro. 7.1.13 becomes 0x700000 + 0x400 + 0xD = 0x70040D, the lowest version accepted.
    const uint32_t cv = (major << 20) | (minor << 10) | micro;
    if (cv < 0x70040Du) {
        kvkl_print("%s: Minimum firmware version supported is %d.%d.%d. Current firmware version is %d.%d.%d.\n",
                   KVKL_LOG_ERROR, name, 7, 1, 13, int(major), int(minor), int(micro));
        return -1;
    }
    // 0x700800 is 7.2.0 (7 << 20 plus 2 << 10), the first version refused, so 7.1.1023 would still
    // pass.
    if (cv >= 0x700800u) {
        kvkl_print("%s: Unsupported firmware version %d.%d.%d detected, version must be less than %d.%d.%d.\n",
                   KVKL_LOG_ERROR, name, int(major), int(minor), int(micro), 7, 2, 0);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// SMP node table

void pellix_default_sensor_map(pellix_pipeline* pipe)
{
    // The fixed table for a card whose nodes are not looked up through the mailbox. The clearing
    // leaves via_smp at 0, so len_or_addr in the entries below is a bus address, not a path
    // length.
    std::memset(pipe->smp_nodes, 0, sizeof pipe->smp_nodes);
    std::memset(pipe->node_desc, 0, sizeof pipe->node_desc);
    for (uint32_t i = 0; i < 8; ++i) pipe->node_desc[i][0] = uint8_t(i);
    pipe->smp_nodes[PELLIX_NODE_ADAPTER].len_or_addr = 0xA8;
    pipe->smp_nodes[PELLIX_NODE_ADAPTER2].len_or_addr = 0xB0;
    pipe->smp_nodes[PELLIX_NODE_CONTROLLER].len_or_addr = 0xA0;
    pipe->smp_nodes[PELLIX_NODE_LED].len_or_addr = 0xC4;
    pipe->temp_sensor_addr = 0x98;
    pipe->nodes_discovered = 0;
    pipe->ctrl_limits_found = pipe->adapter_limits_found = 0;
}

void pellix_print_smp_versions(pellix_pipeline* pipe)
{
    for (uint32_t row = 0; row < 8; ++row) {
        // Row n belongs to the node whose address is n bytes long, as pellix_discover_sensor_map
        // stores them; rows of nodes that did not answer are passed over.
        if (!pipe->node_desc_valid[row]) continue;
        const uint8_t* d = pipe->node_desc[row];
        const char* who = d[1] == 0 ? "Controller" : d[1] == 2 ? "Adapter   " : nullptr;
        if (!who) continue;
        // Version bytes are stored lowest part first, so they print from the end: bytes 4, 3, 2, 1
        // appear as "1.2.3 4".
        const uint8_t* app = d + 15;
        const uint8_t* boot = d + 11;
        kvkl_print("%s: SMP %s Firmware APP  version %u.%u.%u %u\n", KVKL_LOG_VERBOSE, pipe->name, who, app[3], app[2],
                   app[1], app[0]);
        kvkl_print("%s: SMP %s Firmware BOOT version %u.%u.%u %u\n", KVKL_LOG_VERBOSE, pipe->name, who, boot[3],
                   boot[2], boot[1], boot[0]);
    }
}

// Finds the nodes between this processor and the root by asking each proper prefix of its own
// address for a descriptor. What the answers say fills the node table and the temperature limits.
// It needs pipe->smp set up and an own address of at least one byte; start_smp calls it only with
// more than one.
void pellix_discover_sensor_map(nand_dev*, pellix_pipeline* pipe)
{
    std::memset(pipe->smp_nodes, 0, sizeof pipe->smp_nodes);
    for (uint32_t e : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u}) pipe->smp_nodes[e].via_smp = 1;
    const smp_addr own = pipe->smp->own.addr;
    set_path(&pipe->smp_nodes[PELLIX_NODE_SMP], own.bytes, own.len, 0);
    // With an own address of 3 bytes, the 2-byte prefix is asked first and then the 1-byte one.
    // When two nodes claim the same table entry or the same limits, the shorter address comes
    // later and wins.
    for (uint32_t len = own.len - 1; len >= 1; --len) {
        smp_addr a{};
        a.len = uint8_t(len);
        std::memcpy(a.bytes, own.bytes, len);
        uint8_t d[PELLIX_NODE_DESC_BYTES];
        // Anything but a full descriptor counts as no answer: the row stays as it was and the
        // search goes on with the next shorter prefix.
        if (smp_mailbox_read(pipe, &a, 1, 0, sizeof d, d) != sizeof d) continue;
        std::memcpy(pipe->node_desc[len], d, sizeof d);
        pipe->node_desc_valid[len] = 1;
        const uint8_t kind = d[1], subs = d[3], mask = d[4];
        const uint32_t flags = uint32_t(d[6]) | uint32_t(d[7]) << 8 | uint32_t(d[8]) << 16 | uint32_t(d[9]) << 24;
        if (kind == 0) {
            if (subs) {
                set_path(&pipe->smp_nodes[PELLIX_NODE_CONTROLLER], a.bytes, len, 0);
                // Sub-device k + 1 must lie below the count and have bit k set in the mask. With
                // subs = 4 and mask = 5, entries SUB0 and SUB0 + 2 are filled, with devices 1 and
                // 3.
                for (uint32_t k = 0; k < 3 && k + 1 < subs; ++k)
                    if (mask & (1u << k))
                        set_path(&pipe->smp_nodes[PELLIX_NODE_SUB0 + k], a.bytes, len, uint8_t(k + 1));
            }
            // Limits are taken even from a controller that reports no sub-devices, in which case
            // its own table entry is not filled.
            std::memcpy(pipe->ctrl_limits, d + 19, 8);
            pipe->ctrl_limits_found = 1;
        } else if (kind == 2) {
            if (subs) set_path(&pipe->smp_nodes[PELLIX_NODE_ADAPTER], a.bytes, len, 0);
            std::memcpy(pipe->adapter_limits, d + 19, 8);
            pipe->adapter_limits_found = 1;
        }
        // These two flags are read whatever kind the node is, so the LED entry may point to a
        // controller, an adapter or another node.
        if (flags & 0x2000) set_path(&pipe->smp_nodes[PELLIX_NODE_LED], a.bytes, len, 0);
        if (flags & 0x4000) set_path(&pipe->smp_nodes[PELLIX_NODE_FURTHER], a.bytes, len, 0);
    }
    // Says that the search was made, not that something answered.
    pipe->nodes_discovered = 1;
    pellix_print_smp_versions(pipe);
}

// ---------------------------------------------------------------------------
// Lists, preallocation, power

const char* pellix_list_find(const char* name, const char* list, char separator, const char** value)
{
    // Cleared before any early return, so a caller can read a miss and a bare name without a value
    // alike as null.
    if (value) *value = nullptr;
    if (!name || !*name || !list || !*list) return nullptr;
    const size_t nlen = std::strlen(name);
    for (const char* e = list; *e;) {
        const char* end = std::strchr(e, ',');
        size_t elen = end ? size_t(end - e) : std::strlen(e);
        const char* sep = separator ? static_cast<const char*>(std::memchr(e, separator, elen)) : nullptr;
        // The key ends at the separator or, without one, at the end of the entry. Comparing
        // lengths first keeps "12" from matching "123", and an empty entry between two commas
        // matches nothing because the name is not empty.
        size_t klen = sep ? size_t(sep - e) : elen;
        if (klen == nlen && std::memcmp(e, name, nlen) == 0) {
            // The value points into the list and is not ended at the comma: for "123:50,456" the
            // name "123" yields "50,456", so the reader must stop at the comma itself.
            if (value) *value = sep ? sep + 1 : nullptr;
            return e;
        }
        if (!end) break;
        e = end + 1;
    }
    return nullptr;
}

// A separator of 0 compares whole entries, so "123:x" in the list does not name the serial "123".
int pellix_preallocate_listed(const char* serial)
{
    return pellix_list_find(serial, kvkl_param_VKL_PREALLOCATE_MEMORY, 0, nullptr) ? 1 : 0;
}

// Settles three things in turn: the override and its optional limit, whether external power is
// connected, and whether the limit is to be watched. It needs the adapter serial, the
// manufacturing data and the node table, so it runs after the steps that fill them.
void pellix_check_external_power(nand_dev* dev, pellix_pipeline* pipe)
{
    // A zero or negative parameter is replaced in the parameter itself, so later pipelines see the
    // corrected value too.
    if (kvkl_param_PCIe_GLOBAL_SLOT_POWER_LIMIT <= 0) kvkl_param_PCIe_GLOBAL_SLOT_POWER_LIMIT = 24750;
    const char* value = nullptr;
    bool limit_given = false;
    if (pellix_list_find(pipe->adapter_serial, kvkl_param_VKL_EXTERNAL_POWER_OVERRIDE, ':', &value)) {
        pipe->external_power_override = 1;
        if (value) {
            uint32_t watts = 0;
            bool digits = false;
            // Parsing stops at the first character that is not a digit, such as the comma before
            // the next entry. The bound on watts lets at most six digits in, so the product with
            // 1000 below stays under 2^32.
            for (const char* c = value; *c >= '0' && *c <= '9' && watts < 100000; ++c, digits = true)
                watts = watts * 10 + uint32_t(*c - '0');
            if (digits && watts) {
                // The limit is set 250 mW below the given watts: 75 becomes 74750. The parameter's
                // default of 24750 stands in the same relation to 25 W. A value of 0 or one
                // without digits leaves the override on but sets no limit here.
                pipe->slot_power_limit_mw = watts * 1000 - 250;
                limit_given = true;
            }
        }
    }
    if (pipe->mid.external_power_override) pipe->external_power_override = 1;
    // On message boards the management processor's node table names the power
    // node (the master's table: a virtual controller has none of its own);
    // elsewhere the monitor chip answers on the bus.
    pipe->power_sensor_present = pmp_present(pipe->master ? pipe->master : pipe) ? 1 : 0;
    bool connected = false;
    switch (pipe->adapter_type) {
    case 2:
    case 3: {
        // Bit 2 of the first status byte means connected; a failed read counts as not connected.
        // For these adapter types the lack of power leads to minimal mode only when there is
        // neither an override nor a power sensor.
        uint8_t st[4] = {};
        if (smp_adapter_power_status(dev, st) == 0 && (st[0] & 4)) connected = true;
        if (!pipe->external_power_override && !connected && !pipe->power_sensor_present) {
            kvkl_print("%s: MINIMAL MODE DRIVER: Insufficient power available.\n", KVKL_LOG_ERROR, pipe->name);
            minimal(pipe, PELLIX_MM_POWER);
        }
        break;
    }
    case 4: connected = true; break;
    case 14:
        if (pipe->index == 0) {
            uint8_t list[640];
            const smp_addr a = node_smp_addr(pipe->smp_nodes[PELLIX_NODE_ADAPTER]);
            uint32_t n = pipe->smp ? smp_mailbox_read(pipe, &a, 8, 0, sizeof list, list) : 0;
            // The reply is a run of 5-byte records, a number followed by a little-endian 32-bit
            // value. The bound drops a cut-off record at the end, and the 640-byte buffer holds
            // 128 whole ones.
            for (uint32_t i = 0; i + 5 <= n; i += 5) {
                uint32_t v = uint32_t(list[i + 1]) | uint32_t(list[i + 2]) << 8 | uint32_t(list[i + 3]) << 16 |
                             uint32_t(list[i + 4]) << 24;
                if (list[i] == 31 && v >= 9000) connected = true;
            }
        } else if (pipe->master) {
            // A virtual controller does not ask again but takes over its master's result, which is
            // valid only once the master has been through this function.
            connected = pipe->master->external_power_connected;
        }
        break;
    default: break;
    }
    pipe->external_power_connected = connected ? 1 : 0;
    if (connected) kvkl_print("%s: External power connected\n", KVKL_LOG_VERBOSE, pipe->name);
    if (pipe->power_sensor_present) {
        // An override or connected supply without a stated wattage leaves power_limit_watched
        // alone. A stated wattage is a limit to hold, so the pipeline is then watched even with
        // the override on.
        if (!limit_given && (pipe->external_power_override || connected))
            kvkl_print("%s: Adapter: external power override enabled\n", KVKL_LOG_VERBOSE, pipe->name);
        else
            pipe->power_limit_watched = 1;
    }
    // A limit already set, by the override above or before this call, is kept; the global one
    // fills in only for zero.
    if (pipe->slot_power_limit_mw == 0) pipe->slot_power_limit_mw = uint32_t(kvkl_param_PCIe_GLOBAL_SLOT_POWER_LIMIT);
}

void pellix_slot_table_init(pellix_moving_average* avg, uint32_t n)
{
    std::memset(avg, 0, sizeof *avg);
    // No window (n of 0) and no memory end in the same state, a null table with n = 0.
    // pellix_moving_average_add then hands values through unaveraged, so no error needs reporting.
    avg->samples = n ? static_cast<uint64_t*>(kvkl_zalloc(sizeof(uint64_t) * n, KVKL_TAG_KOBJ)) : nullptr;
    avg->n = avg->samples ? n : 0;
    avg->shift = 15;
}

void pellix_slot_table_free(pellix_moving_average* avg)
{
    kvkl_free(avg->samples);
    avg->samples = nullptr;
    avg->n = 0;
}

// Replaces the oldest sample and returns the mean over all n slots. The slots start at zero, so
// the result climbs during the first n calls: with n = 4, a first value of 100 gives 25, a second
// gives 50.
uint64_t pellix_moving_average_add(pellix_moving_average* avg, uint64_t value)
{
    if (!avg->samples) return value;
    uint64_t old = avg->samples[avg->next];
    avg->samples[avg->next] = value;
    avg->next = (avg->next + 1) % avg->n;
    // The sum is kept in shares of value * 2^15 / n, which saves the fraction that a plain
    // division would lose. A value of 2^49 or more would lose its top bits in the shift.
    avg->sum += (value << avg->shift) / avg->n;
    // The old sample is rounded exactly as it was when it was added, so its share cancels fully
    // and rounding errors do not pile up in the sum.
    avg->sum -= (old << avg->shift) / avg->n;
    return avg->sum >> avg->shift;
}

// ---------------------------------------------------------------------------
// Globals

int pellix_card_globals_init(void)
{
    kvkl_fast_mutex_init(&g.pipelines_lock);
    kvkl_fast_mutex_init(&g.cards_lock);
    std::memset(g.pipelines, 0, sizeof g.pipelines);
    g.cards = nullptr;
    return 0;
}

// Pipelines keep plain pointers to these records and into them (card_record, card_state2,
// beacon_state), so they must all be stopped before this runs.
void pellix_card_globals_exit(void)
{
    kvkl_fast_mutex_lock(&g.cards_lock);
    while (pellix_card_record* r = g.cards) {
        g.cards = r->next;
        kvkl_free(r);
    }
    kvkl_fast_mutex_unlock(&g.cards_lock);
}

// ---------------------------------------------------------------------------
// Start

namespace {

// What a controller start works on.
struct start_job {
    pellix_pipeline* pipe;
    uint32_t card_number;
    uint32_t index;
    pellix_pipeline* master;
    nand_dev* dev;
    uint32_t fw = 0;  // the firmware version read at start
};

// Making the board's record of the channel here, where a failure can still end the start, is what
// lets start_channel_defaults and start_preallocation use it without a null check.
int start_parameters(start_job& s)
{
    if (kvkl_param_INCLUDE_DEVICES[0] && kvkl_param_EXCLUDE_DEVICES[0])
        kvkl_print("Parameter 'exclude_devices' takes precedence over 'include_devices' when both are specified.\n",
                   KVKL_LOG_VERBOSE);
    // The board's record of the channel (what controller start sets on it).
    if (!pellix_board_chan_of(s.pipe->channels[0])) return -ENOMEM;
    return 0;
}

// The board's record of the pipeline, made on first use by whichever later
// step needs it, goes last.
void start_parameters_undo(start_job& s, int) { pellix_board_release(s.pipe); }

int start_lists(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    list_add(pipe);
    pipe->index = s.index;
    // A pipeline with index 0, or one given no master, is its own master. The test pipe->master ==
    // pipe is used from here on to tell the two kinds apart.
    pipe->master = s.index == 0 || !s.master ? pipe : s.master;
    if (pipe->master != pipe) {
        // Goes to the end of the chain, or stops at this pipeline if it is already linked, so that
        // it is not entered twice.
        pellix_pipeline** link = &pipe->master->next;
        while (*link && *link != pipe) link = &(*link)->next;
        __atomic_store_n(link, pipe, __ATOMIC_RELEASE);  // the master's monitor may be walking the chain
    }
    kvkl_print(s.index == 0 ? "%s: Starting master controller\n" : "%s: Starting virtual controller\n",
               KVKL_LOG_VERBOSE, pipe->name);
    return 0;
}

void start_lists_undo(start_job& s, int)
{
    chain_unlink(s.pipe);
    list_remove(s.pipe);
}

int start_setup(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    nand_dev* dev = s.dev;
    pipe->channel_count = 1;
    pipe->ctrl = pipe;
    pipe->card_number = s.card_number;
    // Needs the master chosen by the previous step; for a master this is its own channel.
    pipe->master_dev = pipe->master->channels[0];
    dev->pipeline = pipe;
    dev->pdev = pipe->binding.pdev;
    dev->master = pipe->master_dev;
    std::snprintf(pipe->short_name, sizeof pipe->short_name, "kcd%d", int(s.card_number));
    // The master owns the cache, so only its undo and its stop destroy it.
    if (pipe->master == pipe) pellix_mid_cache_init(&pipe->mid_cache);
    return 0;
}

void start_setup_undo(start_job& s, int)
{
    if (s.pipe->master == s.pipe) pellix_mid_cache_destroy(&s.pipe->mid_cache);
}

int start_firmware_version(start_job& s)
{
    s.fw = pellix_firmware_version(s.dev);
    if (s.fw == 0xFFFFFFFFu) {
        kvkl_print("%s: Startup detected lost bus enumeration.\n", KVKL_LOG_ERROR, s.pipe->name);
        // The start goes on even so. The flag is left for others, and the firmware check later
        // puts the pipeline in minimal mode.
        s.pipe->bus_lost = 1;
    }
    return 0;
}

// Channel defaults; the controller's identification registers and the
// firmware archive's information block for the channel's later use.
int start_channel_defaults(start_job& s)
{
    nand_dev* dev = s.dev;
    pellix_board_chan* bc = pellix_board_chan_of(dev);
    bc->capacity_thresholds[0] = 300;
    bc->capacity_thresholds[1] = uint32_t(kvkl_param_PELLIX_THROTTLE_CAPACITY_WARNING_THRESHOLD);
    bc->capacity_thresholds[2] = 100;
    bc->capacity_thresholds[3] = 200;
    bc->firmware_version = s.fw;
    bc->sector_size = 512;
    bc->ioctl_lock_count.store(0u, std::memory_order_release);
    bc->ioctl_lock_owner = 0xFFFFFFFFu;
    bc->minimal_reasons = 0;
    // Forgets the reasons of an earlier start. This has to come before the steps that call
    // minimal(), or their reasons would be wiped.
    s.pipe->pellix_minimal_mode_reason = 0;
    for (uint32_t i = 0; i < 3; ++i) bc->ctrl_id_regs[i] = pellix_reg_read(dev, PELLIX_REG_CTRL_ID + 4 * i);
    pellix_read_fw_info_block(dev, &bc->fw_info);
    return 0;
}

// The master's SMP run mode and node table.
int start_smp(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    nand_dev* dev = s.dev;
    // A virtual controller has no SMP state or node table of its own here, which is why others go
    // through pipe->master for them.
    if (pipe->master != pipe) return 0;
    pipe->card_record = nullptr;
    // Minimal mode needs all three signs: the boot address answers, the run address does not, and
    // the block read from the boot address succeeds.
    if (smp_bus_probe(dev, SMP_ADDR_BOOT) && !smp_bus_probe(dev, SMP_ADDR_RUN)) {
        uint8_t v[4];
        if (smp_bus_read_block(dev, SMP_ADDR_BOOT, 16, 4, v) == 0) {
            kvkl_print("%s: MINIMAL MODE DRIVER: SMP Firmware not in Run mode.\n", KVKL_LOG_ERROR, pipe->name);
            minimal(pipe, PELLIX_MM_SMP_BOOT);
        }
    }
    smp_msg_init(dev, pipe);
    // smp_msg_init must come first, since it sets up the own address tested here. An address of
    // one byte has no shorter prefix to ask, so such a board gets the fixed table.
    if ((pellix_reg_read(dev, PELLIX_REG_CAPS) & PELLIX_CAPS_MESSAGE_BOARD) && pipe->smp && pipe->smp->own.addr.len > 1)
        pellix_discover_sensor_map(dev, pipe);
    else
        pellix_default_sensor_map(pipe);
    return 0;
}

void start_smp_undo(start_job& s, int)
{
    if (s.pipe->master == s.pipe) smp_msg_fini(s.pipe);
}

int start_smp_protocol(start_job& s)
{
    s.pipe->smp_protocol_version = 1;
    if ((pellix_reg_read(s.dev, PELLIX_REG_KIND) & PELLIX_KIND_MASK) == PELLIX_KIND_3) {
        uint32_t v = pellix_reg_read(s.dev, PELLIX_REG_PIPELINES);
        // PELLIX_MAGIC_CAFE in the register stands for no version, and the protocol stays at 1, as
        // it does for other kinds of controller.
        s.pipe->smp_protocol_version = v == PELLIX_MAGIC_CAFE ? 1 : v;
    }
    return 0;
}

// Manufacturing information, and what channel set-up takes from it.
int start_mid(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    nand_dev* dev = s.dev;
    // A failed load does not end the step: the inputs below are still filled from whatever
    // pipe->mid holds, while minimal mode keeps start_channel from using them.
    if (pellix_load_mid(dev, pipe) != 0) {
        kvkl_print("%s: MINIMAL MODE DRIVER: failed to load midprom data\n", KVKL_LOG_ERROR, pipe->name);
        minimal(pipe, PELLIX_MM_MID);
    }
    // (every field is set here, so the channel's default helper is not needed)
    dev->setup_in = {};
    const pellix_mid_info& m = pipe->mid;
    pellix_setup_inputs& in = dev->setup_in;
    // In this field and in slc_mode, -1 means that the manufacturing data gives no setting, which
    // keeps "not given" apart from a given 0.
    in.powercut_level = m.flag15 >= 0 ? m.flag15 : -1;
    in.two_plane = m.dual_plane;
    in.slc_mode = m.board_flag5_given ? int32_t(m.board_flag5 != 0) : -1;
    in.leb_range_base = m.leb_range_base;
    in.leb_range_num = m.leb_range_num;
    in.bank_limit = m.nand_setting19;
    in.page_pair = m.nand_setting14 ? 1 : 0;
    in.clock_period_ps = m.nand_word20;
    in.clock_delay_ps = m.nand_word21;
    in.valid_delay = m.nand_setting22;
    // Passed on as 1 or 2 only: 0 and 1 become 1, and anything higher becomes 2.
    in.virtual_controllers = m.virtual_controllers > 1 ? 2 : 1;
    in.old_format = m.old_format;
    // The ageing words and blobs the equalization models are built from.
    pellix_eq_mid& eq = dev->eq_mid;
    eq = {};
    // A blob longer than its buffer is dropped whole, with length 0 and nothing copied, rather
    // than cut short; the same goes for the model blob.
    eq.retention_len = m.blob1_len <= sizeof eq.retention_blob ? m.blob1_len : 0;
    std::memcpy(eq.retention_blob, m.blob1, eq.retention_len);
    eq.model_len = m.blob2_len <= sizeof eq.model_blob ? m.blob2_len : 0;
    std::memcpy(eq.model_blob, m.blob2, eq.model_len);
    eq.floor = m.limit9;
    // Zero counts as not given for this limit and the next, and a default takes its place. The
    // floor above has no default, so a zero passes through.
    eq.read_limit = m.limit10 ? m.limit10 : 20000;
    eq.read_disturb_limit = m.limit11 ? m.limit11 : 750000;
    eq.ageing_factor = m.ageing_factor;
    return 0;
}

int start_preallocation(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    pipe->preallocate = uint32_t(pellix_preallocate_listed(pipe->mid.board_serial));
    pipe->preallocate_mb = uint32_t(kvkl_param_PREALLOCATE_MB);
    pipe->expected_io_size = uint32_t(kvkl_param_EXPECTED_IO_SIZE);
    pellix_board_chan* bc = pellix_board_chan_of(s.dev);
    bc->preallocate = uint8_t(pipe->preallocate);
    bc->preallocate_mb = pipe->preallocate_mb;
    return 0;
}

// Must run before the power check, which looks up adapter_serial in the override list, and before
// the card record, which is found by card_serial. A serial that is already set is kept together
// with its text.
int start_card_serial(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    if (!pipe->card_serial) {
        pipe->card_serial = pipe->mid.board_hash;
        std::snprintf(pipe->adapter_serial, sizeof pipe->adapter_serial, "%llu",
                      static_cast<unsigned long long>(pipe->card_serial));
    }
    if (pipe->mid.mezzanine) kvkl_print("%s: Mezzanine Adapter MID detected\n", KVKL_LOG_VERBOSE, pipe->name);
    return 0;
}

int start_power_and_firmware(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    pellix_check_external_power(s.dev, pipe);
    if (pellix_check_firmware_version(s.dev) != 0) {
        kvkl_print("%s: MINIMAL MODE DRIVER: firmware is incompatible.\n", KVKL_LOG_ERROR, pipe->name);
        minimal(pipe, PELLIX_MM_FIRMWARE);
    }
    return 0;
}

// The parameter is tested first, so its message wins when the master is in minimal mode as well.
// Both cases record the same reason, and the log line is what tells them apart.
int start_forced_minimal(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    if (kvkl_param_FORCE_MINIMAL_MODE) {
        kvkl_print("%s: MINIMAL MODE DRIVER: forced by module parameter.\n", KVKL_LOG_ERROR, pipe->name);
        minimal(pipe, PELLIX_MM_FORCED);
    } else if (pipe->master != pipe && in_minimal(pipe->master)) {
        kvkl_print("%s: MINIMAL MODE DRIVER: pipeline 0 is in minimal mode.\n", KVKL_LOG_ERROR, pipe->name);
        minimal(pipe, PELLIX_MM_FORCED);
    }
    return 0;
}

int start_channel_name(start_job& s)
{
    std::snprintf(s.dev->name, sizeof s.dev->name, "%.12s:%d", s.pipe->short_name, 0);
    return 0;
}

// The pipeline that causes the record to be made gets first_of_card = 1; others with the same
// serial get 0. Without memory for a record, card_state2 is not set here, and the later users test
// the pointer.
int start_card_record(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    bool added = false;
    pipe->card_record = card_register(pipe->card_serial, &added);
    pipe->first_of_card = added ? 1 : 0;
    if (pipe->card_record) pipe->card_state2 = &pipe->card_record->state2;
    return 0;
}

// Adapter types 4 and 5: the management processor keeps the sensor lists
// (temperatures and power) of node 0 at its run-mode address and, seen from
// the card's first pipeline, those of node 1 (the controller's NAND and
// junction sensors) with its base code; the master's sensor refresh reads
// them there unless addresses were chosen already.
int start_sensor_addresses(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    if (pipe->adapter_type != 4 && pipe->adapter_type != 5) return 0;
    pellix_board* b = pellix_board_get(pipe->master ? pipe->master : pipe);
    smp_adc_cache* c = b ? &b->adc : nullptr;
    bool chosen = false;
    // One address already set for either list of any node counts as a choice, and then none of the
    // defaults is written.
    for (uint32_t n = 0; c && n < SMP_NODES; ++n) chosen |= c->temp_addr[n] || c->power_addr[n];
    if (c && !chosen) {
        c->temp_addr[0] = c->power_addr[0] = SMP_ADDR_RUN;
        if (pipe->first_of_card) c->temp_addr[1] = c->power_addr[1] = SMP_ADDR_BASE;
    }
    return 0;
}

// The channel's set-up; a failure leaves the pipeline in minimal mode.
int start_channel(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    nand_dev* dev = s.dev;
    // Raises and drops a reset bit and leaves the channel uninitialised. A pipeline in this state
    // has no channel to stop later, which the undo and the stop check for.
    if (in_minimal(pipe)) {
        pellix_reg_write(dev, PELLIX_REG_RESET, 0x20000000u);
        pellix_reg_write(dev, PELLIX_REG_RESET, 0);
        return 0;
    }
    // What the channel asks of the board from now on: one constant table
    // for every card, left in place at a stop for the other cards' channels.
    pellix_board_hooks_install(&pellix_board_channel_hooks);
    int rc = pellix_card_channel().init(dev, pipe);
    if (rc >= 0) return 0;
    // The error codes differ only in the message and the reason bit recorded. The step returns 0
    // either way, so the start goes on to the result and the pipeline stays manageable.
    if (rc == PELLIX_ETWO_PLANE) {
        kvkl_print("%s: MINIMAL MODE DRIVER: dual plane mode failed.\n", KVKL_LOG_ERROR, pipe->name);
        minimal(pipe, PELLIX_MM_DUAL_PLANE);
    } else if (rc == PELLIX_EUNSUPPORTED_NAND) {
        kvkl_print("%s: MINIMAL MODE DRIVER: unsupported NAND.\n", KVKL_LOG_ERROR, pipe->name);
        minimal(pipe, PELLIX_MM_NAND);
    } else if (rc == PELLIX_EHWFAIL) {
        kvkl_print("%s: MINIMAL MODE DRIVER: hardware failure.\n", KVKL_LOG_ERROR, pipe->name);
        minimal(pipe, PELLIX_MM_HW_FAILURE);
    } else {
        kvkl_print("%s: MINIMAL MODE DRIVER: General channel initialization failure. error code:%d\n", KVKL_LOG_ERROR,
                   pipe->name, rc);
        minimal(pipe, PELLIX_MM_CHANNEL_INIT);
    }
    return 0;
}

// A channel whose initialisation failed has undone it already.
void start_channel_undo(start_job& s, int)
{
    if (!in_minimal(s.pipe) && (s.dev->init_marks & PELLIX_INIT_STARTED)) pellix_card_channel().stop(s.dev);
}

int start_leds(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    if (pipe->card_record) pipe->beacon_state = &pipe->card_record->beacon_state;
    pipe->led_period_start_us = kvkl_time_us();
    if (pipe->master == pipe)
        pellix_led_controller_setup(pipe);
    else
        pellix_update_activity_leds(s.dev);
    return 0;
}

// Runs last because start_channel may still add a reason; copied earlier, the board's record and
// the attach flags could miss it.
int start_result(start_job& s)
{
    pellix_pipeline* pipe = s.pipe;
    nand_dev* dev = s.dev;
    pipe->attach_disabled = in_minimal(pipe) ? 1 : 0;
    // Joined with the old value, so a block that the channel has already set on itself is not
    // lifted by a good start.
    dev->attach_disabled = uint8_t(pipe->attach_disabled | dev->attach_disabled);
    if (pellix_board_chan* bc = pellix_board_chan_of(dev)) bc->minimal_reasons = pipe->pellix_minimal_mode_reason;
    pipe->start_result = 0;
    if (in_minimal(pipe))
        kvkl_print("%s: controller started in minimal mode (reasons 0x%x): management requests only\n", KVKL_LOG_INFO,
                   pipe->name, pipe->pellix_minimal_mode_reason);
    else
        kvkl_print("%s: controller started\n", KVKL_LOG_INFO, pipe->name);
    return 0;
}

// Only the first step fails in the product: what goes wrong later puts the
// pipeline in minimal mode, where it still answers management requests. A
// started pipeline is given back by the post-registration's failure and by
// the stop, in the order the channel's readers need (not the reverse of the
// start's); the undos here give back what a start that failed half way took.
const kvkl_step<start_job> start_steps[] = {
    {"parameters", start_parameters, start_parameters_undo},
    {"lists", start_lists, start_lists_undo},
    {"set-up", start_setup, start_setup_undo},
    {"firmware version", start_firmware_version, nullptr},  // reads only
    // Values on the board's record of the channel, which lives with it.
    {"channel defaults", start_channel_defaults, nullptr},
    {"SMP", start_smp, start_smp_undo},
    {"SMP protocol", start_smp_protocol, nullptr},  // reads only
    // What it reads is kept in the MID cache, which goes with the set-up.
    {"manufacturing information", start_mid, nullptr},
    {"preallocation", start_preallocation, nullptr},  // computes only
    {"card serial", start_card_serial, nullptr},  // computes only
    {"power and firmware", start_power_and_firmware, nullptr},  // checks only
    {"forced minimal mode", start_forced_minimal, nullptr},  // checks only
    {"channel name", start_channel_name, nullptr},  // computes only
    // The card's record is shared by its pipelines and kept until unload.
    {"card record", start_card_record, nullptr},
    // Addresses in the board's record, which goes with the first step.
    {"sensor addresses", start_sensor_addresses, nullptr},
    {"channel", start_channel, start_channel_undo},
    // The LEDs show the card's state; the next start or stop sets them.
    {"LEDs", start_leds, nullptr},
    {"result", start_result, nullptr},  // the last step: nothing after it fails
};

}  // namespace

// channels[0] must be set before the call, and master may be null. A return of 0 does not mean
// full operation: callers have to ask pellix_in_minimal_mode for that.
int pellix_start_controller(pellix_pipeline* pipe, uint32_t card_number, uint32_t index, pellix_pipeline* master)
{
    start_job s{pipe, card_number, index, master, pipe->channels[0]};
    return kvkl_steps_run(start_steps, s, "controller start", pipe->name);
}

namespace {

// Post-registration: the channel started and its nodes made.
struct post_job {
    pellix_pipeline* pipe;
    nand_dev* dev;
};

// Does nothing and cannot fail. It exists to carry post_undo, so that the undo is in place before
// the first step that can fail.
int post_begin(post_job&) { return 0; }

// Undoes the registration and what the start took: the nodes go before the
// channel they show, the pipeline leaves its master's chain before the
// records its monitor reads go (the NV record after the channel's monitor
// stopped), the pipeline's list entry last.
void post_undo(post_job& p, int)
{
    const pellix_channel_entry& c = pellix_card_channel();
    pellix_pipeline* pipe = p.pipe;
    nand_dev* dev = p.dev;
    // Called for a failure at whatever step, so it also removes nodes and frees NV data that may
    // not have been made yet.
    pellix_remove_card_nodes(pipe);
    pellix_remove_device_nodes(pipe);
    c.quiesce(dev, false);
    c.stop(dev);
    chain_unlink(pipe);
    pellix_nvdata_free(pipe);
    if (pipe->card_state2) *pipe->card_state2 = 0;
    pellix_update_activity_leds(dev);
    if (pipe->master == pipe) {
        pellix_mid_cache_destroy(&pipe->mid_cache);
        smp_msg_fini(pipe);
    }
    list_remove(pipe);
}

int post_channel(post_job& p)
{
    // -EAGAIN is passed up without a message, unlike other errors, but it is still returned as the
    // step's result.
    const int rc = pellix_card_channel().start(p.dev);
    if (rc == PELLIX_ESTARTFAIL)
        kvkl_print("%s: Channel failure detected during data channel post register\n", KVKL_LOG_ERROR, p.pipe->name);
    else if (rc != 0 && rc != -EAGAIN)
        kvkl_print("%s: Failed to complete post data channel registration\n", KVKL_LOG_ERROR, p.pipe->name);
    return rc;
}

int post_device_nodes(post_job& p)
{
    const int rc = pellix_create_device_nodes(p.pipe);
    if (rc != 0) kvkl_print("%s: Failed to setup proc\n", KVKL_LOG_ERROR, p.pipe->name);
    return rc;
}

int post_nvdata(post_job& p) { return pellix_nvdata_init(p.pipe); }

int post_card_nodes(post_job& p)
{
    const int rc = pellix_create_card_nodes(p.pipe);
    if (rc != 0) kvkl_print("%s: Failed to setup proc\n", KVKL_LOG_ERROR, p.pipe->name);
    return rc;
}

int post_running(post_job& p)
{
    kvkl_print("%s: channel running\n", KVKL_LOG_INFO, p.pipe->name);
    return 0;
}

// One undo for every step: each failure takes the whole registration and
// the start down, in the order above.
const kvkl_step<post_job> post_steps[] = {
    {"registration", post_begin, post_undo},      {"channel", post_channel, nullptr},
    {"device nodes", post_device_nodes, nullptr}, {"NV data", post_nvdata, nullptr},
    {"card nodes", post_card_nodes, nullptr},     {"running", post_running, nullptr},
};

}  // namespace

int pellix_post_register(pellix_pipeline* pipe)
{
    // A pipeline in minimal mode keeps its card nodes for management.
    if (in_minimal(pipe)) {
        // A failure here is logged and no more: 0 is returned, so a pipeline in minimal mode is
        // not taken down for want of its nodes.
        if (pellix_create_card_nodes(pipe) != 0) kvkl_print("%s: Failed to setup proc\n", KVKL_LOG_ERROR, pipe->name);
        return 0;
    }
    post_job p{pipe, pipe->channels[0]};
    return kvkl_steps_run(post_steps, p, "post-registration", pipe->name);
}

int pellix_stop_controller(pellix_pipeline* pipe)
{
    nand_dev* dev = pipe->channels[0];
    // Worked out once at the top, so that both uses below agree. It is false for minimal mode, for
    // a missing device and for a channel that was not started; the remaining clean-up runs
    // regardless.
    const bool channel = !in_minimal(pipe) && dev && (dev->init_marks & PELLIX_INIT_STARTED);
    // Readers of the nodes find them gone before the channel stops (the
    // binding has quiesced it already).
    if (channel) kvkl_state_set(&dev->chan_state, 8, 0);
    pellix_remove_card_nodes(pipe);
    pellix_remove_device_nodes(pipe);
    list_remove(pipe);
    if (channel) pellix_card_channel().stop(dev);
    // Zeroed before the LED update that follows, so that the LEDs are set from the cleared state.
    // The pointer is null when no card record could be made.
    if (pipe->card_state2) *pipe->card_state2 = 0;
    if (dev) pellix_update_activity_leds(dev);
    if (pipe->master == pipe) {
        pellix_mid_cache_destroy(&pipe->mid_cache);
        smp_msg_fini(pipe);
    }
    // A virtual controller's master may still be running its own monitor, so the pipeline has to
    // leave the chain before the two records below are freed.
    chain_unlink(pipe);
    // The monitor thread has stopped with the channel: nothing reads the NV
    // record or the board record any more.
    pellix_nvdata_free(pipe);
    pellix_board_release(pipe);
    return 0;
}
