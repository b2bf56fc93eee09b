// The log object: geometry, chain of written EBs, erased list, reserve and
// the channel-side operation table.
#include "driver/log/vkl_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/board/lebmap.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log_chan.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_vbm.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// Keeps a log's EBs in two doubly linked lists threaded through one table: the chain of written
// EBs in sequence order and the erased list in erase-count order. vkl_log_init sets up the object,
// relinking rebuilds the chain from the headers, and linking the erased EBs fills the other list.
// After that vkl_log_alloc_append_eb moves EBs from the erased list to the chain's tail, and
// vkl_log_unlink_eb takes them out for reclaim. The log lock guards links, membership and packet
// counts together, and the reserve checks use those counts to change the write mode and the
// low-space flag.
constexpr uint16_t NONE = VKL_EB_NONE;

// Rows laid out by hand: the formatter would run them together.
// clang-format off
#define FUNC_STATES(X)                                                                 \
  X(VKL_LEB_FUNC_UNKNOWN) X(VKL_LEB_FUNC_ERASED) X(VKL_LEB_FUNC_WRITING)                \
  X(VKL_LEB_FUNC_CLOSED) X(VKL_LEB_FUNC_CORRUPT) X(VKL_LEB_FUNC_RETIRED) X(VKL_LEB_FUNC_USELESS)
// clang-format on
// Rows laid out by hand: the formatter would run them together.
// clang-format off
#define PROC_STATES(X)                                                                 \
  X(VKL_LEB_PROC_NORMAL) X(VKL_LEB_PROC_PENDING_NORMAL_SCAN) X(VKL_LEB_PROC_PENDING_URGENT_SCAN) \
  X(VKL_LEB_PROC_SCAN) X(VKL_LEB_PROC_PENDING_NORMAL_GROOM) X(VKL_LEB_PROC_PENDING_URGENT_GROOM) \
  X(VKL_LEB_PROC_GROOM) X(VKL_LEB_PROC_DATA_INTEGRITY_FAIL) X(VKL_LEB_PROC_BRICK)
// clang-format on

#define NAME_ROW(n) #n,
// The table is indexed by state value, so the rows must stay in the order of the constants, with
// the first listed state at 1. Entry 0 names the value that the state words are initialised to.
const char* const k_func_states[] = {"INVALID", FUNC_STATES(NAME_ROW)};
const char* const k_proc_states[] = {"INVALID", PROC_STATES(NAME_ROW)};
#undef NAME_ROW

template <std::size_t N>
const char* state_name(const char* const (&names)[N], uint32_t s)
{
    // N comes from the table itself, so adding a row widens the check, and a value past the end
    // prints as INVALID.
    return s < N ? names[s] : "INVALID";
}

// Messages can be printed for a log that has no device yet, so a placeholder name stands in.
const char* card(const vkl_log* log) { return log->dev ? pellix_dev_name(log->dev) : "kcd??"; }

bool in_range(const vkl_log* log, uint32_t eb)
{
    // The range is half open: first 2 with count 100 covers EBs 2 to 101. With a count of 0 no EB
    // passes.
    return eb != NONE && eb >= log->first_eb && eb < static_cast<uint32_t>(log->first_eb) + log->eb_count;
}

// The EB number is not checked here; callers must pass one inside the table.
uint32_t func_of(const vkl_log* log, uint16_t eb) { return kvkl_state_get(&log->ebs[eb].func_state); }

uint32_t eb_erase_count(vkl_log* log, uint16_t eb)
{
    pellix_eb_info* info = pellix_eb_info_get(log->dev, eb);
    // An EB without channel information counts as erased zero times, so it sorts to the front of
    // the erased list. The relaxed load suffices because the count only decides order.
    return info ? __atomic_load_n(&info->erase_count, __ATOMIC_RELAXED) : 0;
}

// Inserts an EB into the erased list before the first member with a larger
// erase count (equal counts keep arrival order), or, for an EB going back
// where it was taken from, before the first member with an equal one. Log
// lock held.
// Links an EB into the erased list before `at` (NONE: at the end). Log
// lock held.
void erased_link_before(vkl_log* log, uint16_t eb, uint16_t at)
{
    // The EB must not be in a list already, since its old links are overwritten without unlinking.
    // The count of usable packets is kept in the EB, so that taking it off later subtracts exactly
    // what was added here, even if its capacity has changed meanwhile.
    vkl_log_eb* e = &log->ebs[eb];
    e->next = at;
    if (at == NONE) {
        e->prev = log->erased_tail;
        if (log->erased_tail != NONE)
            log->ebs[log->erased_tail].next = eb;
        else
            log->erased_head = eb;
        log->erased_tail = eb;
    } else {
        e->prev = log->ebs[at].prev;
        if (e->prev != NONE)
            log->ebs[e->prev].next = eb;
        else
            log->erased_head = eb;
        log->ebs[at].prev = eb;
    }
    e->counted_packets = vkl_log_eb_usable_packets(log, eb);
    e->member = VKL_EB_IN_ERASED;
    // Changed under the log lock; the write path's room check reads them without.
    log->erased_count.fetch_add(1, std::memory_order_release);
    log->erased_packets.fetch_add(e->counted_packets, std::memory_order_release);
}

void erased_insert(vkl_log* log, uint16_t eb, bool ahead_of_equals = false)
{
    vkl_log_eb* e = &log->ebs[eb];
    // A member stays where it is: inserted twice, the list would loop.
    if (e->member == VKL_EB_IN_ERASED) return;
    uint32_t count = eb_erase_count(log, eb);
    uint16_t at = log->erased_head;
    // With members of counts 3, 5, 5 and 7, a new EB of count 5 goes just before the 7. With
    // ahead_of_equals it goes before the first 5, so an EB given back is the next to be taken
    // again.
    while (at != NONE && (ahead_of_equals ? eb_erase_count(log, at) < count : eb_erase_count(log, at) <= count))
        at = log->ebs[at].next;
    erased_link_before(log, eb, at);
}

// The one table every log gives its channel. The issue path calls these
// two under its issue lock, under which the groomer is also unlinked before
// it is freed: read it once. A published groomer's table is installed
// before it (vkl_log_agent_ops).
vkl_groomer* groomer_of(nand_dev* dev, vkl_log** log)
{
    *log = vkl_log_of(dev);
    // The acquire load pairs with the publication of the groomer, so a caller that sees it also
    // sees the agent_ops installed before it.
    return *log ? (*log)->groomer.load(std::memory_order_acquire) : nullptr;
}

void op_io_issued(nand_dev* dev, pellix_request* req)
{
    vkl_log* log = nullptr;
    if (vkl_groomer* g = groomer_of(dev, &log)) log->agent_ops->io_issued(g, req);
}

int32_t op_io_share(nand_dev* dev)
{
    vkl_log* log = nullptr;
    vkl_groomer* g = groomer_of(dev, &log);
    // Without a log or a groomer the share is 0.
    return g ? log->agent_ops->io_share(g) : 0;
}

// The owner's allocator wake-up, when the log has an owner.
void wake_allocators(vkl_log* log)
{
    // Called after the log lock is released, so that woken allocators can take it at once.
    if (log->owner && log->owner_ops) log->owner_ops->wake_allocators(log);
}

// Pages of a new append EB split between the planes in whole words; the
// bank capacities follow the first time the EB is so marked.
void mark_word_split(nand_dev* dev, uint16_t eb)
{
    pellix_eb_info* info = pellix_eb_info_get(dev, eb);
    if (!info) return;
    // The fetch-or tells whether this call was the first to set the flag; a later call leaves the
    // capacities alone.
    uint32_t old = __atomic_fetch_or(&info->flags, PELLIX_EBI_SPLIT_WORDS, __ATOMIC_ACQ_REL);
    if (old & PELLIX_EBI_SPLIT_WORDS) return;
    auto* r = const_cast<pellix_lebmap_leb_record*>(pellix_leb_record(dev, eb));
    if (!r) return;
    // Each bank is recomputed on its own, as the split changes how many pages it can hold.
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, eb, r);
}

}  // namespace

// The entries are positional, so their order must follow the declaration of vkl_log_chan_ops. The
// third operation is left null.
const vkl_log_chan_ops vkl_log_channel_ops = {
    vkl_log_next_eb,
    vkl_log_alloc_append_eb,
    nullptr,
    vkl_log_op_request_scan,
    vkl_log_op_request_groom,
    vkl_log_op_set_write_mode,
    vkl_log_op_channel_failed,
    vkl_log_attach_progress,
    vkl_log_op_persist_kick,
    op_io_issued,
    op_io_share,
};

const char* vkl_leb_func_state_name(uint32_t s) { return state_name(k_func_states, s); }
const char* vkl_leb_proc_state_name(uint32_t s) { return state_name(k_proc_states, s); }

vkl_log* vkl_log_of(nand_dev* dev)
{
    // The device may have no log record yet, or a record without a log; both give null. The
    // acquire load pairs with the release stores made at init and teardown.
    const vkl_log_chan* r = dev ? dev->log_rec.peek() : nullptr;
    return r ? r->log.load(std::memory_order_acquire) : nullptr;
}

// ---- EB table -------------------------------------------------------------------

int vkl_log_alloc_eb_table(nand_dev* dev, vkl_log_eb** out)
{
    uint32_t n = dev->num_erase_blocks;
    // At least one entry is allocated, so that a device with no EBs does not depend on what a
    // zero-size request returns.
    auto* ebs = static_cast<vkl_log_eb*>(kvkl_zalloc(sizeof(vkl_log_eb) * (n ? n : 1), KVKL_TAG_VALUE));
    if (!ebs) return -ENOMEM;
    for (uint32_t i = 0; i < n; i++) {
        vkl_log_eb* e = &ebs[i];
        kvkl_state_init(&e->proc_state, 0);
        kvkl_state_init(&e->func_state, 0);
        kvkl_spin_lock_init(&e->digest_lock);
        kvkl_spin_lock_init(&e->waiters_lock);
        kvkl_list_init(&e->waiters);
        kvkl_list_init(&e->persist_link);
        kvkl_list_init(&e->groom_link);
        // Zeroed memory would name EB 0 as a neighbour, so the links are set to NONE by hand.
        // Relinking relies on this for the head's prev and for the next of a chain with one EB.
        e->next = e->prev = NONE;
        e->last_leb_record = ~0ull;
        e->persist_image_addr = static_cast<uint64_t>(NONE) << 32;  // no bitmap image
    }
    *out = ebs;
    return 0;
}

void vkl_log_free_eb_table(nand_dev* dev, vkl_log_eb* ebs)
{
    if (!ebs) return;
    // The loop runs over the device's EB count, which must be the same as when the table was
    // allocated.
    for (uint32_t i = 0; i < dev->num_erase_blocks; i++) {
        kvkl_state_destroy(&ebs[i].proc_state);
        kvkl_state_destroy(&ebs[i].func_state);
        kvkl_spin_lock_destroy(&ebs[i].digest_lock);
        kvkl_spin_lock_destroy(&ebs[i].waiters_lock);
    }
    kvkl_free(ebs);
}

// ---- geometry and capacity ---------------------------------------------------------

uint64_t vkl_log_index_share(vkl_log* log, uint64_t packets)
{
    const uint32_t s = log->geometry.sector_bytes;
    // In index mode 1 each packet costs 8 bytes of index, rounded up to whole sectors: 1000
    // packets with 512-byte sectors need 8000 bytes, which is 16 sectors. Other modes, and a
    // sector size not yet set, give 0.
    return log->dev->index_mode == 1 && s ? (8 * packets + s - 1) / s : 0;
}

uint32_t vkl_log_eb_usable_packets(vkl_log* log, uint16_t eb)
{
    const uint32_t n = vkl_log_eb_packets(log, eb);
    const uint64_t index = vkl_log_index_share(log, n);
    // The comparison keeps the unsigned subtraction from wrapping when the index would fill the
    // EB.
    return n > index ? static_cast<uint32_t>(n - index) : 0;
}

bool vkl_log_eb_appends_done(vkl_log* log, uint16_t eb)
{
    nand_dev* dev = log->dev;
    if (!dev || eb >= dev->num_erase_blocks) return true;
    // The address is copied under its own lock, which is released before the EB table is read.
    kvkl_spin_lock(&dev->last_append_lock);
    const uint64_t done = dev->last_append_addr;
    kvkl_spin_unlock(&dev->last_append_lock);
    const uint32_t leb = pellix_addr_leb(done);
    if (leb >= dev->num_erase_blocks) return true;
    // The signed difference orders sequences even across a wrap. With sequence 40 asked about and
    // the last append in sequence 50 the answer is true; for the EB of that last append itself it
    // is false, since more may still follow.
    return static_cast<int64_t>(log->ebs[eb].sequence - log->ebs[leb].sequence) < 0;
}

uint64_t vkl_log_capacity_locked(vkl_log* log)
{
    // The caller holds the log lock. Both counts have the index share taken out already.
    uint64_t n = log->erased_packets + log->chain_packets;
    if (log->dev->index_mode == 1) {
        uint32_t s = log->geometry.sector_bytes;
        // This turns usable packets back into raw ones: with 512-byte sectors 504 becomes 512.
        // Sectors of 8 bytes or less give 0, which also keeps the divisor from reaching zero or
        // wrapping.
        n = s > 8 ? n * s / (s - 8) : 0;
    }
    return n;
}

uint64_t vkl_log_capacity(vkl_log* log)
{
    // An EB moves between the erased list and the chain under the lock: the
    // two counts are taken together so that the sum never misses one.
    kvkl_spin_lock(&log->lock);
    const uint64_t n = vkl_log_capacity_locked(log);
    kvkl_spin_unlock(&log->lock);
    return n;
}

uint64_t vkl_log_total_packets(nand_dev* dev, uint32_t sector_bytes)
{
    // Works from the device and a sector size alone, so it can answer before a log exists. The
    // geometry is local and does not change what the channel uses.
    vkl_log_geometry g;
    vkl_log_geometry_compute(dev, sector_bytes, &g);
    uint64_t total = 0;
    for (uint32_t eb = 0; eb < dev->num_erase_blocks; eb++) {
        const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb);
        // Removed EBs and map copies hold no log packets. The others are counted by their own
        // payload rather than the nominal one, and no index share is subtracted.
        if (!r || r->role == PELLIX_LEB_ROLE_REMOVED || pellix_leb_is_map_copy(dev, eb)) continue;
        total += vkl_packets_in_eb(pellix_leb_payload_bytes(dev, eb), g.opener_bytes, g.closer_bytes, g.packet_bytes);
    }
    return total;
}

void vkl_log_compute_reserve(vkl_log* log)
{
    nand_dev* dev = log->dev;
    // Signed arithmetic is used because the estimates below can go negative on a small or unset
    // geometry.
    const int64_t E = dev->num_erase_blocks;
    const int64_t c = dev->ecc_chunk_size;
    const int64_t P = log->geometry.packet_bytes;
    const int64_t B = vkl_log_nominal_eb_bytes(dev);
    const uint64_t S = log->params.sector_size;
    const uint64_t C = log->params.capacity;
    // Hundredths of a percent, as controller start set them on the channel:
    // reduced-write, warning (the capacity-warning parameter), read-only, and
    // the share of the raw packets media health leaves out.
    const uint32_t* t = pellix_board_chan_view(dev).capacity_thresholds;
    const uint64_t b0 = t[0], b1 = t[1];
    const uint64_t b2 = t[2], b3 = t[3];
    int64_t p = 0;
    // The estimate of packets per EB takes the nominal bytes, less one part rounded up to whole
    // packets and one rounded up to whole ECC chunks plus one more chunk. Without a packet or
    // chunk size it stays 0, which avoids dividing by zero.
    if (P > 0 && c > 0) p = (B - (10016 + P - 1) / P * P - c * ((16584 + c - 1) / c + 1)) / P;
    // Three packets per EB are left out of the total. The next step drops the health share and
    // then two further EBs' worth.
    int64_t T = E * (p - 3);
    int64_t U = T * (10000 - static_cast<int64_t>(b3)) / 10000 - 2 * (p - 3);
    uint64_t Cp = C;
    // In rescan level 1 the index is charged on top of the capacity at 8 bytes per unit, rounded
    // up: a capacity of 1000000 with sector size 512 adds 15625.
    if (log->params.rescan_level == 1 && S) Cp += (8 * C + S - 1) / S;
    // The thresholds are added to 100 percent, so a value of 1000 puts this limit at 110 percent
    // of the capacity with its index.
    log->reserve_reduced = Cp * (10000 + b0) / 10000;
    log->reserve_read_only = Cp * (10000 + b2) / 10000;
    // The warning level lies between the reduced-write limit and the estimate U, weighted by b1: 0
    // gives the limit itself, 10000 gives U, and 2500 lies a quarter of the way. A negative result
    // is stored as 0, which means no warning.
    int64_t warn = ((10000 - static_cast<int64_t>(b1)) * static_cast<int64_t>(log->reserve_reduced) +
                    static_cast<int64_t>(b1) * U) /
                   10000;
    log->reserve_warn = warn > 0 ? static_cast<uint64_t>(warn) : 0;
}

void vkl_log_check_reserve(vkl_log* log)
{
    // Call with the log lock held, as the capacity is summed without taking it. The owner's
    // callbacks below run under that lock too and must not take it. A cache format skips the
    // reserve limits but still takes part in the free-space part.
    if (!log->params.cache_format) {
        uint64_t n = vkl_log_capacity_locked(log);
        // The read-only limit is tested first, because a count below it can also be below the
        // reduced-write one and would stop at the milder mode.
        if (n < log->reserve_read_only) {
            vkl_log_op_set_write_mode(log->dev, 1, VKL_WRITE_MODE_REASON_RESERVE);
        } else if (n < log->reserve_reduced) {
            vkl_log_op_set_write_mode(log->dev, 0, VKL_WRITE_MODE_REASON_RESERVE);
        } else if (n < log->reserve_warn && !log->reserve_warned) {
            // The flag is set before printing, so the warning appears once in the life of this log
            // object.
            log->reserve_warned = 1;
            kvkl_print(
                "%s: WARNING: The Talvex is close to wearing out - reduced-write mode is triggered when "
                "reserve is depleted.  Formatting to a smaller size will free up reserve.\n",
                KVKL_LOG_VERBOSE, card(log));
        }
    }
    // The groomer gets the erased packets alone, since packets in the chain are not free until
    // their EBs are reclaimed.
    if (log->groomer) log->agent_ops->note_free_space(log, log->erased_packets);
    if (!log->owner || !log->owner_ops || !log->owner_ops->running(log)) return;
    // The runway is the reserved number of EBs in packets, plus five EBs: 10 EBs of 1000 packets
    // with 1000 packets per EB make 15000. Erased space equal to it already counts as low.
    uint64_t runway =
        log->runway_ebs.load(std::memory_order_relaxed) * log->runway_eb_packets.load(std::memory_order_relaxed) +
        5ull * log->packets_per_eb;
    if (log->erased_packets > runway) {
        uint32_t old = log->flags.fetch_and(~VKL_LOG_FLAG_LOW_SPACE, std::memory_order_acq_rel);
        // The old flags show whether the bit really changed, so the owner hears of a crossing once
        // and not on each check.
        if ((old & VKL_LOG_FLAG_LOW_SPACE) && log->owner_ops && log->owner_ops->leave_low_space)
            log->owner_ops->leave_low_space(log);
    } else {
        uint32_t old = log->flags.fetch_or(VKL_LOG_FLAG_LOW_SPACE, std::memory_order_acq_rel);
        if (!(old & VKL_LOG_FLAG_LOW_SPACE) && log->owner_ops && log->owner_ops->enter_low_space)
            log->owner_ops->enter_low_space(log);
    }
}

// ---- life cycle ------------------------------------------------------------------

int vkl_log_init(vkl_log* log, void*, nand_dev* dev, vkl_log_eb* ebs, const vkl_log_info* params)
{
    uint32_t first = NONE, last = NONE;
    // Finds the lowest and highest EB that is not removed. Removed EBs between them stay inside
    // the range and are told apart by their state.
    for (uint32_t eb = 0; eb < dev->num_erase_blocks && eb < NONE; eb++) {
        const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb);
        if (!r || r->role == PELLIX_LEB_ROLE_REMOVED) continue;
        if (first == NONE) first = eb;
        last = eb;
    }

    // Everything stored in the log before this call is lost, so callers must set their own fields
    // afterwards.
    std::memset(static_cast<void*>(log), 0, sizeof *log);
    std::snprintf(log->name, sizeof log->name, "data");
    log->params = *params;
    // Cleared in the log's copy only; a caller that needs the count sets it again, as
    // vkl_leb_records_recover does.
    log->params.corrupt_ebs = 0;
    kvkl_state_init(&log->state, 0);
    kvkl_spin_lock_init(&log->lock);
    kvkl_list_init(&log->persist_list);
    kvkl_list_init(&log->trim_holds);
    log->persist.cursor_eb = NONE;  // the images' horizon cursor is unset until persistence starts
    kvkl_spin_lock_init(&log->digest.lock);
    vkl_range_tree_init(&log->inflight);
    log->dev = dev;
    vkl_log_chan* rec = vkl_log_chan_of(dev);
    if (!rec) return -ENOMEM;
    // The channel's issue path reads the table under its issue lock.
    // Board management's monitor thread asks, without the lock, whether a log is attached.
    kvkl_spin_lock(&dev->issue_lock);
    rec->log.store(log, std::memory_order_release);
    dev->log_ops = &vkl_log_channel_ops;
    kvkl_spin_unlock(&dev->issue_lock);

    // The device takes over the geometry of this log, so the channel's packet and header sizes
    // depend on which log was initialised last.
    vkl_log_geometry_compute(dev, params->sector_size, &log->geometry);
    dev->eb_header_bytes = log->geometry.opener_bytes;
    dev->eb_footer_bytes = log->geometry.closer_bytes;
    dev->packet_data_bytes = log->geometry.sector_bytes;
    dev->packet_bytes = log->geometry.packet_bytes;

    log->packets_per_eb = vkl_packets_in_eb(vkl_log_nominal_eb_bytes(dev), log->geometry.opener_bytes,
                                            log->geometry.closer_bytes, log->geometry.packet_bytes);
    // One position more than the packets is set aside per EB, so consecutive EBs do not share a
    // position number.
    log->positions_per_eb = log->packets_per_eb + 1;
    // With 1000 packets per EB and 9 as the last EB this is 9 * 1001 + VKL_LOG_POS_FIRST + 999,
    // the position of the last packet of that EB. Without usable EBs it is 0.
    log->max_position = last == NONE ? 0
                                     : static_cast<uint64_t>(last) * log->positions_per_eb + VKL_LOG_POS_FIRST +
                                           log->packets_per_eb - 1;

    kvkl_state_set(&log->state, VKL_LOG_SETUP, 0);
    // Needs the parameters and the packet size set above.
    vkl_log_compute_reserve(log);

    log->ebs = ebs;
    // The memset left zeros, which would name EB 0, so every EB field is set to NONE.
    log->erasing_eb = log->head_eb = log->tail_eb = log->open_eb = log->active_eb = NONE;
    log->erased_head = log->erased_tail = NONE;
    log->torn_count = 0;
    log->first_eb = static_cast<uint16_t>(first);
    // The count includes both ends: first 2 and last 101 give 100. Without usable EBs it is 0, and
    // loops over the range test it before using first_eb, which is then NONE.
    log->eb_count = first == NONE ? 0 : static_cast<uint16_t>(last - first + 1);
    kvkl_print("%s: setting channel range %s to [%u .. %u]\n", KVKL_LOG_VERBOSE, card(log), log->name, first, last);

    int rc = vkl_mdcache_init(log);
    log->scan_buffer = kvkl_malloc(dev->page_size ? dev->page_size : KVKL_PAGE_SIZE, KVKL_TAG_VALUE);
    // Each step runs only while rc is 0, so the first error is the one returned.
    if (rc == 0 && !log->scan_buffer) rc = -ENOMEM;
    if (rc == 0 && log->eb_count) rc = vkl_vbm_geometry_init(log, log->first_eb, log->eb_count);
    // The zero page comes from the metadata cache's page reserve, so the cache has to be
    // initialised before this.
    if (rc == 0) rc = vkl_page_pool_get(&log->zero_page, &log->mdcache.page_reserve);
    if (rc) {
        // Teardown copes with a partly built log, because the memset left null whatever was not
        // reached. The EB table still belongs to the caller.
        vkl_log_teardown(log);
        return rc;
    }
    return 0;
}

int vkl_log_teardown(vkl_log* log)
{
    nand_dev* dev = log->dev;
    // The append point is withdrawn only on a running channel, as the request has to be carried
    // out by it. This comes first, before the structures behind the log go away.
    if (dev && kvkl_state_get(&dev->chan_state) == PELLIX_CHAN_RUNNING)
        varkel_sync_set_append_point(dev, pellix_addr_make(NONE, 0), nullptr);
    kvkl_free(log->scan_buffer);
    log->scan_buffer = nullptr;
    kvkl_free(log->chain_order);
    kvkl_free(log->chain_ebs);
    // The pointers are cleared so that a second teardown does not free the same memory again.
    log->chain_order = log->chain_ebs = nullptr;
    log->owner_ops = nullptr;
    kvkl_state_set(&log->state, VKL_LOG_SETUP, 0);
    // The page must go back before vkl_mdcache_teardown, since its reserve belongs to that cache.
    if (log->zero_page) vkl_page_pool_put(&log->mdcache.page_reserve, log->zero_page);
    log->zero_page = nullptr;
    vkl_vbm_destroy(log->vbm);
    log->vbm = nullptr;
    vkl_mdcache_teardown(log);
    // The channel is detached only if it still points to this log, so a log installed since then
    // keeps its registration. The issue lock keeps the issue path from using the operation table
    // while it is withdrawn.
    if (dev && vkl_log_of(dev) == log) {
        kvkl_spin_lock(&dev->issue_lock);
        dev->log_rec.peek()->log.store(nullptr, std::memory_order_release);
        dev->log_ops = nullptr;
        kvkl_spin_unlock(&dev->issue_lock);
    }
    return 0;
}

int vkl_log_attach_relink(vkl_log* log)
{
    // This moves the log from SETUP through READING_EBS to LINKING_EBS. A call in another state
    // gets -EINVAL, and a failed relink leaves it in READING_EBS, so the attach cannot simply be
    // tried again.
    if (!kvkl_state_set(&log->state, VKL_LOG_READING_EBS, 1, VKL_LOG_SETUP)) return -EINVAL;
    int rc = vkl_relink_leb_headers(log, 0);
    if (rc) {
        kvkl_print("%s: Failed attach for %s due to vkl_relink_leb_headers\n", KVKL_LOG_ERROR, card(log), log->name);
        return rc;
    }
    if (!kvkl_state_set(&log->state, VKL_LOG_LINKING_EBS, 1, VKL_LOG_READING_EBS)) return -EINVAL;
    return 0;
}

int vkl_log_attach_link_erased(vkl_log* log)
{
    // Runs without the log lock, because vkl_link_erased_lebs takes it itself.
    int rc = vkl_link_erased_lebs(log);
    if (rc) {
        kvkl_print("%s: Failed attach for %s due to vkl_link_erased_lebs\n", KVKL_LOG_ERROR, card(log), log->name);
        return rc;
    }
    kvkl_spin_lock(&log->lock);
    // The first reserve check waits until both lists are filled; with the chain alone the capacity
    // would look too small and could force a reduced mode.
    vkl_log_check_reserve(log);
    kvkl_spin_unlock(&log->lock);
    return 0;
}

// ---- relink -----------------------------------------------------------------------

int vkl_relink_leb_headers(vkl_log* log, int quiet)
{
    uint32_t corrupt = 0, foreign = 0;
    uint16_t head = NONE, tail = NONE;
    const uint32_t end = static_cast<uint32_t>(log->first_eb) + log->eb_count;
    for (uint32_t i = log->first_eb; i < end && log->eb_count; i++) {
        uint16_t eb = static_cast<uint16_t>(i);
        uint32_t f = func_of(log, eb);
        // These EBs hold no part of the chain.
        if (f == VKL_LEB_FUNC_ERASED || f == VKL_LEB_FUNC_RETIRED || f == VKL_LEB_FUNC_USELESS) continue;
        if (f == VKL_LEB_FUNC_CORRUPT) {
            // Up to VKL_CORRUPT_EBS_MAX corrupt EBs are tolerated and left out of the chain; one
            // more makes the relink fail.
            if (++corrupt > VKL_CORRUPT_EBS_MAX) {
                if (!quiet)
                    kvkl_print("%s: Unable to relink log -- too many corrupt lebs\n", KVKL_LOG_ERROR, card(log));
                return -EINVAL;
            }
            continue;
        }
        // A different format sequence means that the EB was written under another format.
        if (log->ebs[eb].log_info_id != log->params.format_sequence) {
            foreign++;
            continue;
        }
        uint64_t seq = log->ebs[eb].sequence;
        // The strict comparisons let the lowest EB number win among equal sequences, which agrees
        // with the stable sort used below.
        if (head == NONE || seq < log->ebs[head].sequence) head = eb;
        if (tail == NONE || seq > log->ebs[tail].sequence) tail = eb;
        if (seq > log->highest_sequence) log->highest_sequence = seq;
    }
    // A loud call marks the format as incomplete and refuses the log, because EBs of two formats
    // show that a format did not reach them all. A quiet call neither marks nor refuses.
    if (foreign && !quiet) {
        if (vkl_log_chan* lc = vkl_log_chan_of(log->dev)) lc->incomplete_format = 1;
        return -EINVAL;
    }
    // A log with nothing written is valid: it keeps NONE as head and tail, and the first append
    // starts the chain.
    if (head == NONE) return 0;

    // Candidates in sequence order (a stable sort keeps EB order among equal
    // sequences, so the first of equal ones wins); the walk takes, after each
    // EB, the next larger sequence up to the tail's.
    auto* order = static_cast<uint16_t*>(kvkl_malloc(sizeof(uint16_t) * log->eb_count, KVKL_TAG_VALUE));
    if (!order) return -ENOMEM;
    uint32_t n = 0;
    for (uint32_t i = log->first_eb; i < end; i++) {
        uint32_t f = func_of(log, static_cast<uint16_t>(i));
        if (f == VKL_LEB_FUNC_ERASED || f == VKL_LEB_FUNC_CORRUPT || f == VKL_LEB_FUNC_RETIRED ||
            f == VKL_LEB_FUNC_USELESS)
            continue;
        // The array has room for the whole range, so n cannot pass its end.
        order[n++] = static_cast<uint16_t>(i);
    }
    std::stable_sort(order, order + n,
                     [log](uint16_t a, uint16_t b) { return log->ebs[a].sequence < log->ebs[b].sequence; });

    kvkl_spin_lock(&log->lock);
    log->head_eb = head;
    log->tail_eb = head;
    log->chain_len = 1;
    log->ebs[head].counted_packets = vkl_log_eb_usable_packets(log, head);
    log->ebs[head].member = VKL_EB_IN_CHAIN;
    // The head's packets are stored, not added, so the counter starts afresh whatever it held.
    log->chain_packets.store(uint64_t(log->ebs[head].counted_packets), std::memory_order_release);
    kvkl_state_set(&log->ebs[head].func_state, VKL_LEB_FUNC_CLOSED, 0);
    uint16_t cur = head;
    const uint64_t tail_seq = log->ebs[tail].sequence;
    for (uint32_t k = 0; k < n && cur != tail; k++) {
        // With sequences 10, 20, 20 and 30 the walk starts at 10, links the first 20, passes over
        // the second and ends at 30. The head's own entry is skipped by the same test, as its
        // sequence is not larger than the current one.
        uint16_t eb = order[k];
        uint64_t seq = log->ebs[eb].sequence;
        if (seq <= log->ebs[cur].sequence) continue;
        if (seq > tail_seq) break;
        // Linked EBs are all CLOSED here, even one that was being written;
        // vkl_log_set_append_point moves the open one back to WRITING.
        kvkl_state_set(&log->ebs[eb].func_state, VKL_LEB_FUNC_CLOSED, 0);
        log->ebs[cur].next = eb;
        log->ebs[eb].prev = cur;
        log->ebs[eb].next = NONE;
        log->ebs[eb].counted_packets = vkl_log_eb_usable_packets(log, eb);
        log->ebs[eb].member = VKL_EB_IN_CHAIN;
        log->chain_len++;
        log->chain_packets.fetch_add(log->ebs[eb].counted_packets, std::memory_order_release);
        cur = eb;
    }
    // The tail is the last EB really linked, so it is set after the walk.
    log->tail_eb = cur;
    kvkl_spin_unlock(&log->lock);
    kvkl_free(order);
    return 0;
}

int vkl_link_erased_lebs(vkl_log* log)
{
    const uint32_t end = static_cast<uint32_t>(log->first_eb) + log->eb_count;
    // The list comes out as inserting the EBs one by one in EB order would
    // leave it (by erase count, equal counts in EB order), but sorted at once:
    // a card's thousands of erased EBs would otherwise each walk the list.
    // Without memory for the order they are inserted one by one.
    auto* order =
        log->eb_count ? static_cast<uint64_t*>(kvkl_malloc(sizeof(uint64_t) * log->eb_count, KVKL_TAG_VALUE)) : nullptr;
    // Built again from the EB states: whatever the list held (an EB the
    // recovery found corrupt, one it erased again) follows the state now.
    // One pass over the EB records (thousands, each a few cache lines):
    // an EB's old links are let go and its place decided together.
    kvkl_spin_lock(&log->lock);
    log->erased_head = log->erased_tail = NONE;
    log->erased_count.store(0u, std::memory_order_release);
    log->erased_packets.store(decltype(log->erased_packets)(0), std::memory_order_release);
    uint32_t n = 0;
    for (uint32_t i = log->first_eb; i < end && log->eb_count; i++) {
        const uint16_t eb = static_cast<uint16_t>(i);
        vkl_log_eb* e = &log->ebs[eb];
        // Only members of the erased list lose their links. An EB in the chain keeps them, since
        // clearing them would cut the chain.
        if (e->member == VKL_EB_IN_ERASED) {
            e->member = VKL_EB_IN_NONE;
            e->next = e->prev = NONE;
            e->counted_packets = 0;
        }
        if (func_of(log, eb) != VKL_LEB_FUNC_ERASED || e->member == VKL_EB_IN_CHAIN) continue;
        // The key puts the erase count above the 16-bit EB number, so a plain sort orders by count
        // and then by EB: count 5 and EB 300 give 5 * 65536 + 300 = 327980.
        if (order)
            order[n++] = static_cast<uint64_t>(eb_erase_count(log, eb)) << 16 | eb;
        else
            erased_insert(log, eb);
        // An erased EB has nothing left to scan or groom, so a pending request from before is
        // dropped.
        if (kvkl_state_get(&e->proc_state) != VKL_LEB_PROC_NORMAL)
            vkl_log_set_eb_proc_state(e, log, VKL_LEB_PROC_NORMAL);
    }
    // Without the array n is still 0, so the sort and the loop have nothing to do.
    std::sort(order, order + n);
    // The keys come in ascending order, so linking at the end keeps the list sorted without a
    // walk. The low 16 bits give back the EB.
    for (uint32_t k = 0; k < n; k++) erased_link_before(log, static_cast<uint16_t>(order[k] & 0xFFFF), NONE);
    kvkl_spin_unlock(&log->lock);
    kvkl_free(order);
    // Allocators are woken after the lock is released, and only if there is an EB to take.
    if (log->erased_count) wake_allocators(log);
    return 0;
}

void vkl_log_add_erased_eb(vkl_log* log, uint16_t eb)
{
    kvkl_spin_lock(&log->lock);
    // An EB already on the list is left where it is, so adding it twice does no harm to the links.
    // The EB should be in the ERASED state by now, because taking it checks for that.
    erased_insert(log, eb);
    vkl_log_set_eb_proc_state(&log->ebs[eb], log, VKL_LEB_PROC_NORMAL);
    kvkl_spin_unlock(&log->lock);
    wake_allocators(log);
}

uint16_t vkl_log_take_erased_eb(vkl_log* log)
{
    // The caller holds the log lock. The head has the lowest erase count, so wear is spread by
    // taking from the front.
    if (log->erased_count == 0) return NONE;
    uint16_t eb = log->erased_head;
    vkl_log_eb* e = &log->ebs[eb];
    log->erased_count.fetch_sub(1, std::memory_order_release);
    // Subtracts the amount noted when the EB was linked, which keeps the total exact.
    log->erased_packets.fetch_sub(e->counted_packets, std::memory_order_release);
    log->erased_head = e->next;
    if (e->next != NONE)
        log->ebs[e->next].prev = NONE;
    else
        log->erased_tail = NONE;
    e->next = e->prev = NONE;
    e->counted_packets = 0;
    e->member = VKL_EB_IN_NONE;
    uint32_t f = kvkl_state_get(&e->func_state);
    // An EB whose state changed while it was listed is not handed out. It is already unlinked, is
    // marked USELESS and does not return to the list; the caller sees NONE, as for an empty list.
    if (f != VKL_LEB_FUNC_ERASED) {
        kvkl_print("%s: EB %d in invalid state %s for append allocation\n", KVKL_LOG_ERROR, card(log), eb,
                   vkl_leb_func_state_name(f));
        kvkl_state_set(&e->func_state, VKL_LEB_FUNC_USELESS, 0);
        vkl_log_set_eb_proc_state(e, log, VKL_LEB_PROC_BRICK);
        return NONE;
    }
    return eb;
}

// ---- append EB ---------------------------------------------------------------------

int vkl_log_alloc_append_eb(nand_dev* dev, uint32_t* eb_out, void* opener_buffer, uint32_t* opener_bytes)
{
    vkl_log* log = vkl_log_of(dev);
    if (!log) return -EINVAL;
    kvkl_spin_lock(&log->lock);
    uint16_t eb = vkl_log_take_erased_eb(log);
    if (eb == NONE) {
        kvkl_spin_unlock(&log->lock);
        kvkl_print("%s: Unable to allocate erased EB\n", KVKL_LOG_ERROR, card(log));
        return -ENOSPC;
    }
    // Done before the usable packets are counted again below, because marking can change the EB's
    // bank capacities.
    mark_word_split(dev, eb);

    vkl_log_eb* e = &log->ebs[eb];
    const uint16_t old = log->tail_eb;
    if (old != NONE) {
        vkl_log_eb* o = &log->ebs[old];
        // The number of valid packets is noted at the moment the EB stops being the append EB.
        o->valid_packets_peak = __atomic_load_n(&o->valid_packets, __ATOMIC_ACQUIRE);
        uint32_t was = 0;
        // The old EB has to go from WRITING to CLOSED. Another state is accepted only if the EB is
        // being groomed; the variable was receives the state found, for the message.
        if (!kvkl_state_transition(&o->func_state, &was, VKL_LEB_FUNC_CLOSED, 1, VKL_LEB_FUNC_WRITING) &&
            kvkl_state_get(&o->proc_state) != VKL_LEB_PROC_GROOM) {
            // The EB taken stays erased: give it back rather than lose it.
            erased_insert(log, eb, true);
            kvkl_spin_unlock(&log->lock);
            kvkl_print("%s: Unable to transition old append EB (%d) to closed state from state %s\n", KVKL_LOG_ERROR,
                       card(log), old, vkl_leb_func_state_name(was));
            return -EIO;
        }
    }
    uint32_t was = 0;
    // The old EB is closed before the new one opens. If this step fails, the next lines reopen the
    // old one, and the chain has not been touched yet.
    if (!kvkl_state_transition(&e->func_state, &was, VKL_LEB_FUNC_WRITING, 1, VKL_LEB_FUNC_ERASED)) {
        // The old append EB stays the append EB.
        if (old != NONE) kvkl_state_set(&log->ebs[old].func_state, VKL_LEB_FUNC_WRITING, 1, VKL_LEB_FUNC_CLOSED);
        kvkl_spin_unlock(&log->lock);
        kvkl_print("%s: Unable to transition new EB (%d) to appending state from state %s\n", KVKL_LOG_ERROR, card(log),
                   eb, vkl_leb_func_state_name(was));
        return -EIO;
    }

    // A log without a tail (nothing written yet, or every EB reclaimed)
    // starts its chain here, after every sequence it has seen.
    e->next = NONE;
    // Counted afresh, as mark_word_split may have changed the capacity since the EB was put on the
    // erased list.
    e->counted_packets = vkl_log_eb_usable_packets(log, eb);
    e->member = VKL_EB_IN_CHAIN;
    if (old == NONE) {
        e->prev = NONE;
        // Starting above the highest sequence seen keeps the new EB newer than leftovers still on
        // the flash, which a later relink orders by sequence.
        e->sequence = log->highest_sequence + VKL_EB_SEQUENCE_STEP;
        log->head_eb = eb;
    } else {
        e->prev = old;
        log->ebs[old].next = eb;
        // A fixed step above the old tail keeps the chain strictly ascending, as the relink walk
        // requires.
        e->sequence = log->ebs[old].sequence + VKL_EB_SEQUENCE_STEP;
    }
    if (e->sequence > log->highest_sequence) log->highest_sequence = e->sequence;
    // Read without the lock by the groomer (its choice and its free-space count).
    log->tail_eb.store(eb, std::memory_order_release);
    log->open_eb.store(eb, std::memory_order_release);
    log->chain_len++;
    log->chain_packets.fetch_add(e->counted_packets, std::memory_order_release);
    if (log->params.persistent_trim) {
        // Both keys start at the first position of the new EB, so nothing in it counts as
        // persisted yet.
        e->persist_key = e->persist_pending_key = vkl_position_key(e->sequence, 0);
        // The link is tested first, because inserting an entry that is already listed would
        // corrupt the list.
        if (kvkl_list_empty(&e->persist_link)) kvkl_list_insert_tail(&log->persist_list, &e->persist_link);
        vkl_vbm_persist_horizon(log, log->chain_len);
    }
    // Comes after the EB has joined the chain and its packets are counted; checked earlier, the
    // capacity would miss this EB and look too low.
    vkl_log_check_reserve(log);
    const uint16_t erasing = log->erasing_eb.load(std::memory_order_acquire);  // reclaim sets it without the lock
    kvkl_spin_unlock(&log->lock);

    vkl_eb_opener* rec = nullptr;
    // The opener is filled without the lock: the EB is already in the chain and is handed to this
    // caller alone. rec points at the record to complete.
    vkl_eb_opener_write(dev, opener_buffer, eb, &log->geometry, &rec);
    const vkl_log_info& p = log->params;
    rec->sequence = e->sequence;
    // Format properties go into the record as single bits, so that a later attach can read them
    // from the EB header.
    rec->format_flags =
        static_cast<uint8_t>((p.cache_format ? VKL_EBO_FMT_CACHE : 0) | (p.sparse_format ? VKL_EBO_FMT_SPARSE : 0));
    rec->log_id = p.log_id;
    rec->capacity = p.capacity;
    rec->format_param = p.format_param;
    rec->volume_id[0] = p.volume_id[0];
    rec->volume_id[1] = p.volume_id[1];
    rec->format_sequence = p.format_sequence;
    rec->rescan_level = static_cast<uint8_t>(p.rescan_level);
    rec->features = static_cast<uint8_t>((p.persistent_trim ? VKL_EBO_FEAT_PERSISTENT_TRIM : 0) |
                                         (p.atomic_writes ? VKL_EBO_FEAT_ATOMIC : 0));
    // Uses the value read under the lock, so the record names the EB under erase at the time this
    // one joined the chain.
    rec->erasing_eb = erasing;
    // The EB's erase time in memory is set to the write time in its opener, so both give the same
    // moment.
    if (pellix_eb_info* info = pellix_eb_info_get(dev, eb)) info->erase_time = rec->write_time;
    pellix_nvdata_update(dev->pipeline, 0);
    pellix_nvdata_stamp_header(dev->pipeline, rec, 0);
    // Encoding is the last step and works in place. A field set after it would not be covered, so
    // additions to the opener belong above.
    vkl_record_encode_kind(VKL_REC_EB_OPENER, rec, rec);

    *eb_out = eb;
    *opener_bytes = log->geometry.opener_bytes;
    return 0;
}

int vkl_log_next_eb(nand_dev* dev, uint32_t* eb, uint32_t* opener_bytes)
{
    vkl_log* log = vkl_log_of(dev);
    if (!log) {
        *eb = NONE;
        return -EINVAL;
    }
    // The number is checked before it is used as an index; NONE is rejected here too on a device
    // with fewer EBs than that.
    if (*eb >= dev->num_erase_blocks) {
        *eb = NONE;
        return -EIO;
    }
    kvkl_spin_lock(&log->lock);
    uint16_t next = log->ebs[*eb].next;
    kvkl_spin_unlock(&log->lock);
    *eb = next;
    // The end of the chain is reported as -EIO with NONE stored in *eb, and opener_bytes is left
    // alone.
    if (next == NONE) return -EIO;
    *opener_bytes = log->geometry.opener_bytes;
    return 0;
}

int vkl_log_set_append_point(vkl_log* log, uint64_t nand_addr)
{
    // The request reports the append point it replaced (the EB open before);
    // the EB now open is the one asked for.
    uint64_t old = pellix_addr_make(NONE, 0);
    // If the channel refuses the request, no state in the log has been changed.
    int rc = varkel_sync_set_append_point(log->dev, nand_addr, &old);
    if (rc) return rc;
    const uint32_t before = pellix_addr_leb(old);
    const uint32_t now = pellix_addr_leb(nand_addr);
    const uint32_t n = log->dev->num_erase_blocks;
    // The EB open before is closed only if it is a different one and a real EB; NONE, the preset
    // for "none before", fails the range test.
    if (before != now && before < n) {
        if (!kvkl_state_set(&log->ebs[before].func_state, VKL_LEB_FUNC_CLOSED, 1, VKL_LEB_FUNC_WRITING))
            vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
    }
    if (now < n) {
        // WRITING is accepted beside CLOSED because the append point may move within the EB that
        // is already open. After a relink the EB is CLOSED.
        if (!kvkl_state_set(&log->ebs[now].func_state, VKL_LEB_FUNC_WRITING, 2, VKL_LEB_FUNC_CLOSED,
                            VKL_LEB_FUNC_WRITING))
            vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
    }
    // An address outside the device leaves no EB open.
    log->open_eb.store(static_cast<uint16_t>(now < n ? now : NONE), std::memory_order_release);
    return 0;
}

int vkl_log_unlink_eb(vkl_log* log, uint16_t eb)
{
    // EB 0 is refused even if it lies in the range.
    if (eb == 0 || eb == NONE || !in_range(log, eb)) {
        kvkl_print("%s: invalid LEB %u (valid range %u-%u).\n", KVKL_LOG_ERROR, card(log), eb, log->first_eb,
                   log->first_eb + log->eb_count - 1);
        return -EINVAL;
    }
    kvkl_spin_lock(&log->lock);
    vkl_log_eb* e = &log->ebs[eb];
    // Only a member of the chain may be spliced out: the links of an EB on
    // the erased list, or of none, would cut the chain.
    if (e->member != VKL_EB_IN_CHAIN) {
        kvkl_spin_unlock(&log->lock);
        kvkl_print("%s: invalid LEB %u (valid range %u-%u).\n", KVKL_LOG_ERROR, card(log), eb, log->first_eb,
                   log->first_eb + log->eb_count - 1);
        return -EINVAL;
    }
    // The owner hears of the reclaim under the lock, while the EB is still linked and its data can
    // be told from its place in the chain.
    if (log->params.cache_format && log->owner_ops) log->owner_ops->eb_reclaimed(log, eb);
    // A missing neighbour means that the EB was at that end, so head or tail moves instead of a
    // link. Removing the only EB sets both to NONE.
    if (e->prev != NONE)
        log->ebs[e->prev].next = e->next;
    else
        log->head_eb = e->next;
    if (e->next != NONE)
        log->ebs[e->next].prev = e->prev;
    else
        log->tail_eb.store(e->prev, std::memory_order_release);
    log->chain_len--;
    // Takes off the amount counted when the EB joined the chain, then clears it so that it cannot
    // be subtracted again.
    log->chain_packets.fetch_sub(e->counted_packets, std::memory_order_release);
    e->counted_packets = 0;
    e->member = VKL_EB_IN_NONE;
    e->next = e->prev = NONE;
    if (!kvkl_list_empty(&e->persist_link)) kvkl_list_remove_init(&e->persist_link);
    // Read under the lock, for the message below.
    const uint64_t append_seq = log->tail_eb != NONE ? log->ebs[log->tail_eb].sequence : 0;
    kvkl_spin_unlock(&log->lock);

    // Done without the log lock, after the EB has left the chain. The EB then belongs to no list
    // until vkl_log_add_erased_eb takes it.
    int rc = vkl_log_eb_reset_metadata(log, eb);
    if (rc) {
        kvkl_print("%s: failed to clear digest for EB %d. (%d)\n", KVKL_LOG_ERROR, card(log), eb, rc);
        kvkl_print("%s: seq no: %llu append seq no: %llu\n", KVKL_LOG_ERROR, card(log),
                   static_cast<unsigned long long>(e->sequence), static_cast<unsigned long long>(append_seq));
    }
    return rc;
}

// ---- failure and states -------------------------------------------------------------

int vkl_log_fail(vkl_log* log, int reason)
{
    uint32_t old = 0;
    // Every state but the failed one may fail; the transition makes the
    // failure happen once however many paths report it.
    if (!kvkl_state_transition(&log->state, &old, VKL_LOG_UNRECOVERABLE_ERROR, 10, 0, VKL_LOG_SETUP,
                               VKL_LOG_READING_EBS, VKL_LOG_LINKING_EBS, VKL_LOG_SCANNING, VKL_LOG_RUNNING,
                               VKL_LOG_COMPACTING, VKL_LOG_AGENTS_QUIESCING, VKL_LOG_AGENTS_STOPPED, VKL_LOG_STOPPED))
        return 0;
    // The owner's handler does its own reporting; the message is for a log without one.
    if (log->owner && log->owner_ops && log->owner_ops->fail)
        log->owner_ops->fail(log, reason, 0, 0);
    else
        kvkl_print("%s:%s: log failed (software)\n", KVKL_LOG_ERROR, card(log), log->name);
    // The groomer is woken only if the log had got as far as RUNNING, so that it notices the
    // failure instead of sleeping on.
    if (old >= VKL_LOG_RUNNING && log->groomer) log->agent_ops->kick(log->groomer);
    // Attach progress and other readers of the device state see the failure through this field.
    if (log->dev) log->dev->attach_state.store(VKL_ATTACH_STATE_LOG_FAILED, std::memory_order_release);
    return 0;
}

uint32_t vkl_log_set_eb_proc_state(vkl_log_eb* eb, vkl_log*, uint32_t state)
{
    uint32_t old = 0;
    // The change does not depend on the state before, which is returned so that the caller can
    // tell what it replaced.
    kvkl_state_transition(&eb->proc_state, &old, state, 0);
    return old;
}

void vkl_log_eb_complete_waiters(vkl_log_eb* eb, int status)
{
    // The waiters are moved to a private list under the lock and resumed after it is released,
    // because a resumed read may park again on this EB. Reads parked after the move wait for the
    // next call.
    kvkl_list_entry done;
    kvkl_list_init(&done);
    kvkl_spin_lock(&eb->waiters_lock);
    while (kvkl_list_entry* l = kvkl_list_remove_head(&eb->waiters)) kvkl_list_insert_tail(&done, l);
    kvkl_spin_unlock(&eb->waiters_lock);
    while (kvkl_list_entry* l = kvkl_list_remove_head(&done)) {
        // The link is reset before resume, which may reuse or free the parked read; nothing
        // touches it afterwards.
        kvkl_list_init(l);
        vkl_parked_read* p = KVKL_CONTAINING_RECORD(l, vkl_parked_read, link);
        p->resume(p, status);
    }
}

// ---- channel-side operations -----------------------------------------------------------

int vkl_log_op_request_scan(nand_dev* dev, uint32_t eb)
{
    vkl_log* log = vkl_log_of(dev);
    if (!log) return -EINVAL;
    // A log without agents, such as one opened only to read old records, answers -ENOSYS.
    return log->agent_ops ? log->agent_ops->request_scan(log, eb, 1) : -ENOSYS;
}

int vkl_log_op_request_groom(nand_dev* dev, uint32_t eb, int mark)
{
    vkl_log* log = vkl_log_of(dev);
    if (!log) return -EINVAL;
    if (mark) {
        // The range test protects the write into the table, since the number comes from the
        // channel.
        if (eb == 0 || eb >= NONE || !in_range(log, eb))
            kvkl_print("%s: invalid LEB %u (valid range %u-%u).\n", KVKL_LOG_ERROR, card(log), eb, log->first_eb,
                       log->first_eb + log->eb_count - 1);
        else
            log->ebs[eb].channel_mark = 1;
    }
    return log->agent_ops ? log->agent_ops->request_urgent_groom(log, eb) : -ENOSYS;
}

int vkl_log_op_set_write_mode(nand_dev* dev, int read_only, int reason)
{
    vkl_log* log = vkl_log_of(dev);
    // Without an owner there is nobody to change the mode, and the caller gets -1.
    if (!log || !log->owner || !log->owner_ops) return -1;
    log->owner_ops->set_write_mode(log, read_only ? VKL_WRITE_MODE_READ_ONLY : VKL_WRITE_MODE_REDUCED,
                                   static_cast<uint32_t>(reason));
    return 0;
}

void vkl_log_op_channel_failed(nand_dev* dev)
{
    vkl_log* log = vkl_log_of(dev);
    // The channel's state is checked again, so a call that comes while the channel has not failed
    // changes nothing.
    if (!log || kvkl_state_get(&dev->chan_state) != PELLIX_CHAN_FAILED) return;
    // The log is marked failed before the parked reads are resumed, so a read that tries again
    // meets a failed log. The owner is told in between.
    vkl_log_fail(log, VKL_LOG_FAIL_CHANNEL);
    if (log->owner_ops && log->owner_ops->channel_failed) log->owner_ops->channel_failed(log);
    // Covers the whole table, so that no parked read is left waiting for a channel that will not
    // answer.
    for (uint32_t eb = 0; eb < dev->num_erase_blocks; eb++) vkl_log_eb_complete_waiters(&log->ebs[eb], -EIO);
}

int vkl_log_attach_progress(nand_dev* dev, int* percent)
{
    vkl_log* log = vkl_log_of(dev);
    uint32_t s = dev->attach_state.load(std::memory_order_acquire);
    // A total of 0 is refused together with the other states, which also prevents a division by
    // zero.
    if (!log || (s != 2 && s != 4 && s != 5 && s != 7) || log->scan_total_ebs == 0) return -1;
    // Widened before multiplying by 100, so large counts do not overflow: 150 of 600 EBs give 25.
    // The cap below holds the result at 100 if more EBs are counted than the total.
    uint64_t p = static_cast<uint64_t>(log->scan_done_ebs.load(std::memory_order_acquire)) * 100 / log->scan_total_ebs;
    *percent = static_cast<int>(p > 100 ? 100 : p);
    return 0;
}

void vkl_log_op_persist_kick(nand_dev* dev)
{
    vkl_log* log = vkl_log_of(dev);
    if (!log) return;
    const uint32_t s = kvkl_state_get(&log->state);
    // Persistence is kicked only while the log runs or compacts, and only if a kick function is
    // set; during attach and shutdown the call does nothing.
    if ((s == VKL_LOG_RUNNING || s == VKL_LOG_COMPACTING) && log->persist.kick) log->persist.kick(log);
}
