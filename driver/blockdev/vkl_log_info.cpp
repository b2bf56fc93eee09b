// Information nodes of an attached block device and its data log: discard
// counters, the metadata map's nodes, the log's EB counts, space statistics
// and per-EB rows, the channel's data device and the request counters.
#include <cerrno>
#include <cstring>

#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/channel/nand_dev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/groomer/vkl_scanner.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"

namespace {

using ull = unsigned long long;

// Sequence positions are offset so that 0 means the end.
constexpr uint64_t POS_BASE = 1000;
// Stands for "no EB" in the chain's head and next links and in the snapshot's horizon_eb, so it
// has to be tested before an EB number is used as an index.
constexpr uint16_t EB_END = 65535;

// What the information nodes keep per device beyond its own fields.
struct info_state {
    // The directory handles are kept so that vkl_device_kinfo_remove can take each subtree down by
    // itself.
    kinfo_node* discard_dir;
    kinfo_node* lrbtree_dir;
    kinfo_node* log_dir;
    kinfo_node* vsu_dir;
    // The "enable" node is created on this field's address, so the state must outlive that node.
    uint32_t enable_discard;
    uint64_t snapshot[6];  // interval_request_stats' previous read
};

// Null until vkl_log_info_init has set it and again after the removal. The show functions use the
// result unchecked because their nodes exist only while the state does.
info_state* state_of(vkl_bdev* bdev) { return static_cast<info_state*>(bdev->info_state); }

// Copies the whole block under stats_lock, so that the six counters shown belong to one moment and
// the printing runs without the lock.
vkl_bdev_stats stats_copy(vkl_bdev* bdev)
{
    kvkl_spin_lock(&bdev->stats_lock);
    vkl_bdev_stats s = bdev->stats;
    kvkl_spin_unlock(&bdev->stats_lock);
    return s;
}

// Fixes the order of the six values: reads first, then writes. The snapshot in info_state uses the
// same indices, so a change of order here has to keep both sides in step.
void counters(const vkl_bdev_stats& s, uint64_t out[6])
{
    out[0] = s.read_requests;
    out[1] = s.reads_in_flight;
    out[2] = s.bytes_read;
    out[3] = s.write_requests;
    out[4] = s.writes_in_flight;
    out[5] = s.bytes_written;
}

// Prints two groups of four, one for reads and one for writes; the last number of each group is a
// constant 0.
int print_counters(kinfo_show_ctx* out, const uint64_t c[6])
{
    kinfo_printf(out, "%llu %llu %llu %llu   %llu %llu %llu %llu\n", ull(c[0]), ull(c[1]), ull(c[2]), 0ull, ull(c[3]),
                 ull(c[4]), ull(c[5]), 0ull);
    return 0;
}

// Relaxed loads are enough here, since each value is only displayed and no other memory is read on
// the strength of it. This overload serves plain fields, the template the atomic ones.
uint32_t load(const uint32_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
template <class T>
T load(const std::atomic<T>& v)
{
    return v.load(std::memory_order_relaxed);
}

// The valid high-water mark follows the valid count up before it is shown.
uint32_t raise_peak(vkl_log_eb* e)
{
    uint32_t valid = load(e->valid_packets);
    uint32_t peak = load(e->valid_packets_peak);
    // A failed exchange reloads `peak`, so the loop ends either when this call has stored `valid`
    // or when another caller has raised the mark at least that far.
    while (peak < valid && !__atomic_compare_exchange_n(&e->valid_packets_peak, &peak, valid, false, __ATOMIC_ACQ_REL,
                                                        __ATOMIC_RELAXED)) {}
    // After a successful exchange `peak` still holds the old, lower value, so `valid` is returned.
    // With valid 60 and peak 50 the mark becomes 60 and the result is 60; with peak 80 nothing is
    // stored and 80 is returned.
    return peak < valid ? valid : peak;
}

}  // namespace

int vkl_log_show_data_device(kinfo_show_ctx* out, void* ctx)
{
    auto* bdev = static_cast<vkl_bdev*>(ctx);
    kinfo_printf(out, "%s\n", bdev->channel ? pellix_dev_name(bdev->channel) : "");
    return 0;
}

int vkl_log_show_request_stats(kinfo_show_ctx* out, void* ctx)
{
    uint64_t c[6];
    counters(stats_copy(static_cast<vkl_bdev*>(ctx)), c);
    return print_counters(out, c);
}

// Shows what changed since the previous read of this node. The snapshot is one per device, so all
// readers share it and each read starts a new interval for everybody. The first read counts from
// the zeroed state: with 100 read requests then and 130 at the next read, the second shows 30.
int vkl_log_show_interval_stats(kinfo_show_ctx* out, void* ctx)
{
    auto* bdev = static_cast<vkl_bdev*>(ctx);
    info_state* st = state_of(bdev);
    uint64_t c[6], d[6];
    // The lock covers the snapshot as well as the counters; otherwise two concurrent readers could
    // both report the same interval.
    kvkl_spin_lock(&bdev->stats_lock);
    counters(bdev->stats, c);
    for (int i = 0; i < 6; i++) {
        d[i] = c[i] - st->snapshot[i];
        st->snapshot[i] = c[i];
    }
    kvkl_spin_unlock(&bdev->stats_lock);
    return print_counters(out, d);
}

int vkl_log_show_used_lebs(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%d\n", int(load(static_cast<vkl_log*>(ctx)->chain_len)));
    return 0;
}

int vkl_log_show_free_lebs(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%d\n", int(load(static_cast<vkl_log*>(ctx)->erased_count)));
    return 0;
}

int vkl_log_show_total_lebs(kinfo_show_ctx* out, void* ctx)
{
    auto* log = static_cast<vkl_log*>(ctx);
    // Adds the values that used_lebs and free_lebs show. The two loads are separate, so the sum
    // can be briefly off while an EB changes sides.
    kinfo_printf(out, "%d\n", int(load(log->chain_len) + load(log->erased_count)));
    return 0;
}

int vkl_log_show_phys_usage(kinfo_show_ctx* out, void* ctx)
{
    auto* bdev = static_cast<vkl_bdev*>(ctx);
    // Without a metadata map there is no count to give, and the node says so instead of showing 0.
    if (!bdev->mdtree)
        kinfo_printf(out, "Unknown\n");
    else
        kinfo_printf(out, "%llu\n", ull(vkl_mdtree_mapped_count(bdev->mdtree)));
    return 0;
}

int vkl_log_show_stats_static(kinfo_show_ctx* out, void* ctx)
{
    auto* log = static_cast<vkl_log*>(ctx);
    const uint32_t packet = log->geometry.packet_bytes, sector = log->geometry.sector_bytes;
    // The third number is what a packet carries beyond its sector data: 520-byte packets with
    // 512-byte sectors give 8.
    kinfo_printf(out, "%u %u %u\n", packet, sector, packet - sector);
    return 0;
}

int vkl_log_show_stats(kinfo_show_ctx* out, void* ctx)
{
    auto* log = static_cast<vkl_log*>(ctx);
    nand_dev* dev = log->dev;
    const uint64_t free_p = load(log->erased_packets), used = load(log->chain_packets);
    const uint64_t total = free_p + used;
    const uint64_t raw = vkl_log_total_packets(dev, log->params.sector_size);
    // Clamped at 0, because the unsigned difference would wrap if the log counted more packets
    // than the raw total.
    const uint64_t overhead = raw > total ? raw - total : 0;
    const uint64_t available = vkl_log_available_packets(log);
    // A packet size of 0 is replaced by 1 to keep the division below defined.
    const uint32_t packet = log->geometry.packet_bytes ? log->geometry.packet_bytes : 1;
    // Opener and closer bytes are summed over the device's erase blocks before dividing, so the
    // fractions are not lost per block. With 4096 bytes each, 1000 blocks and 520-byte packets
    // this gives 7876, where rounding per block would give 7000. The widening cast comes before
    // the multiplication and keeps the product in 64 bits.
    uint64_t header =
        uint64_t(log->geometry.opener_bytes + log->geometry.closer_bytes) * dev->num_erase_blocks / packet;
    uint64_t stale = 0, valid = 0;
    for (uint32_t i = 0; i < log->eb_count; i++) {
        // The ebs array is indexed by the device's EB number, not by the position within the log,
        // hence the added first_eb.
        const uint16_t eb = uint16_t(log->first_eb + i);
        vkl_log_eb* e = &log->ebs[eb];
        const uint32_t peak = raise_peak(e), v = load(e->valid_packets);
        // Packets that were valid at the peak and no longer are count as stale: peak 100 and valid
        // 60 add 40.
        stale += peak - v;
        valid += v;
        // A format with the per-block index spends part of each EB on it.
        header += vkl_log_index_share(log, vkl_log_eb_packets(log, eb));
    }
    const uint64_t rest = used - stale - valid - header;
    kinfo_printf(out, "%s %llu %llu %llu %llu %llu %llu %llu %llu\n", "0.1", ull(total), ull(overhead), ull(used),
                 ull(available), ull(header), ull(stale), ull(valid), ull(rest));
    kinfo_printf(out, "groomEB %u state %u flags 0x%x.\n", unsigned(log->active_eb.load(std::memory_order_relaxed)),
                 kvkl_state_get(&log->state), load(log->flags));
    return 0;
}

// One row per EB; `eb` is the EB index.
int vkl_leb_stats_row(kinfo_show_ctx* out, vkl_log* log, uint16_t eb)
{
    vkl_log_eb* e = &log->ebs[eb];
    const uint32_t func = kvkl_state_get(&e->func_state);
    // An EB whose function is not known has no figures worth showing; it still gets a row of
    // dashes so that its place in the table stays visible.
    if (func == 0 || func == VKL_LEB_FUNC_UNKNOWN) {
        kinfo_printf(out,
                     "%5d ----- ----- -------- -------- -------- -------- ---------- ---------- ----- ----------\n",
                     int(eb));
        return 0;
    }
    const uint32_t per_eb = log->packets_per_eb;
    const uint32_t cap = vkl_log_eb_packets(log, eb);
    const uint32_t peak = raise_peak(e), valid = load(e->valid_packets);
    const uint32_t usable = vkl_log_eb_usable_packets(log, eb);
    // Usable packets above the peak. The condition amounts to usable > peak and keeps the
    // subtraction from wrapping: with cap 1000 and usable 900, a peak of 300 gives 600 and a peak
    // of 950 gives 0.
    const uint32_t beyond = (cap - peak > cap - usable) ? usable - peak : 0;
    kinfo_printf(out, "%s %5u %8llu %5u %5u %10u %10u %10u %10u %10u %10u %10u %10u %10u %10u %2u\n", "0.1",
                 unsigned(eb), ull(e->sequence), unsigned(e->prev), unsigned(e->next), cap, per_eb - cap, cap - peak,
                 peak, cap - usable, valid, peak - valid, beyond, func, kvkl_state_get(&e->proc_state),
                 func == VKL_LEB_FUNC_RETIRED ? 1u : 0u);
    return 0;
}

namespace {

// Records are positions themselves (never null while valid).
void* as_record(uint64_t pos) { return reinterpret_cast<void*>(static_cast<uintptr_t>(pos)); }
// Undoes the POS_BASE offset: position 1005 is EB 5. The offset also keeps EB 0 from becoming a
// null record, which would end the listing.
uint16_t record_eb(void* rec) { return uint16_t(reinterpret_cast<uintptr_t>(rec) - POS_BASE); }

}  // namespace

void* vkl_leb_stats_start(kinfo_show_ctx*, void* ctx, uint64_t* pos)
{
    auto* log = static_cast<vkl_log*>(ctx);
    // A fresh read starts at the log's first EB. With first_eb 2 and eb_count 10 the positions run
    // from 1002 to 1011, and 1012 yields null.
    if (*pos == 0) *pos = POS_BASE + log->first_eb;
    return *pos < POS_BASE + log->first_eb + log->eb_count ? as_record(*pos) : nullptr;
}

void* vkl_leb_stats_next(kinfo_show_ctx* out, void* ctx, void*, uint64_t* pos)
{
    ++*pos;
    // Start leaves a nonzero position alone and only checks its bound, so it serves as the step
    // too.
    return vkl_leb_stats_start(out, ctx, pos);
}

int vkl_leb_stats_show(kinfo_show_ctx* out, void* ctx, void* rec)
{
    return vkl_leb_stats_row(out, static_cast<vkl_log*>(ctx), record_eb(rec));
}

// Walks the EBs in chain order, beginning at the head; a nonzero position resumes at the EB it
// names. An empty chain gives no rows.
void* vkl_leb_seq_start(kinfo_show_ctx*, void* ctx, uint64_t* pos)
{
    auto* log = static_cast<vkl_log*>(ctx);
    if (*pos == 0) {
        const uint16_t head = log->head_eb.load(std::memory_order_acquire);
        if (head == EB_END || head >= log->dev->num_erase_blocks) return nullptr;
        *pos = POS_BASE + head;
    }
    return as_record(*pos);
}

void* vkl_leb_seq_next(kinfo_show_ctx*, void* ctx, void* rec, uint64_t* pos)
{
    auto* log = static_cast<vkl_log*>(ctx);
    const uint16_t eb = record_eb(rec);
    // The walk takes no lock, so the link is loaded once and that same value is both checked and
    // followed. From EB 7 with next 12 the position becomes 1012.
    const uint16_t next = __atomic_load_n(&log->ebs[eb].next, __ATOMIC_ACQUIRE);
    // The chain's end, or a link that leaves the channel or points back.
    if (next == EB_END || next >= log->dev->num_erase_blocks || eb == log->tail_eb) {
        *pos = 0;
        return nullptr;
    }
    *pos = POS_BASE + next;
    return as_record(*pos);
}

int vkl_leb_seq_show(kinfo_show_ctx* out, void* ctx, void* rec)
{
    return vkl_leb_stats_row(out, static_cast<vkl_log*>(ctx), record_eb(rec));
}

namespace {

// A copy of the persisted-validity list, taken at start so that the rows
// agree with each other; it is the records' pointer and freed at the end.
struct ptrim_entry {
    uint16_t eb;
    uint64_t sequence;
    uint64_t key;
};
struct ptrim_snapshot {
    // At most `count` while the snapshot is alive; vkl_ptrim_stats_next frees it on the step
    // beyond.
    uint32_t position;  // the row shown next: entry i, then the footer at `count`
    uint32_t count;
    uint32_t cursor_count;
    uint16_t cursor_eb;
    uint16_t horizon_eb;  // the first EB whose key reaches the horizon; EB_END none
    uint64_t horizon;
    ptrim_entry entries[1];
};
constexpr uint32_t PTRIM_TAG = 0x564C4B56;  // "VKLV"

// The caller must hold log->lock, since the walk follows the list's links.
uint32_t ptrim_count_locked(vkl_log* log)
{
    uint32_t n = 0;
    for (kvkl_list_entry* l = log->persist_list.flink; l != &log->persist_list; l = l->flink) n++;
    return n;
}

ptrim_snapshot* ptrim_take(vkl_log* log)
{
    // The allocation is made with the lock released, so the list may change between counting and
    // copying. It is counted again under the lock, and the copy is taken only if it still fits.
    for (;;) {
        kvkl_spin_lock(&log->lock);
        const uint32_t n = ptrim_count_locked(log);
        kvkl_spin_unlock(&log->lock);
        // The struct already holds one entry, so three entries need room for two more, and an
        // empty list needs none.
        const size_t bytes = sizeof(ptrim_snapshot) + sizeof(ptrim_entry) * (n ? n - 1 : 0);
        auto* s = static_cast<ptrim_snapshot*>(kvkl_zalloc(bytes, PTRIM_TAG));
        if (!s) return nullptr;
        kvkl_spin_lock(&log->lock);
        if (ptrim_count_locked(log) > n) {
            // The list grew meanwhile: again, with room for it.
            kvkl_spin_unlock(&log->lock);
            kvkl_free(s);
            continue;
        }
        s->horizon = log->persist_horizon;
        s->cursor_eb = log->persist.cursor_eb;
        s->cursor_count = log->persist.cursor_pos;
        s->horizon_eb = EB_END;
        // A list that shrank meanwhile ends the loop early, and s->count, zero from the
        // allocation, then tells how many entries were really copied.
        for (kvkl_list_entry* l = log->persist_list.flink; l != &log->persist_list && s->count < n; l = l->flink) {
            // The list links the persist_link member inside each EB's record; stepping back by its
            // offset gives the record, whose index in ebs is the EB number.
            const vkl_log_eb* e = reinterpret_cast<const vkl_log_eb*>(reinterpret_cast<const char*>(l) -
                                                                      offsetof(vkl_log_eb, persist_link));
            ptrim_entry& out = s->entries[s->count++];
            out.eb = uint16_t(e - log->ebs);
            out.sequence = e->sequence;
            out.key = e->persist_key;
            // The signed difference compares keys correctly across a wrap: key 2 against a horizon
            // of 2^64 - 2 gives 4 and counts as reached.
            if (s->horizon_eb == EB_END && int64_t(out.key - s->horizon) >= 0) s->horizon_eb = out.eb;
        }
        kvkl_spin_unlock(&log->lock);
        return s;
    }
}

}  // namespace

// The snapshot is the record and keeps the position: entry i, then the
// footer; it goes once the footer is passed (or with stop).
void* vkl_ptrim_stats_start(kinfo_show_ctx*, void* ctx, uint64_t* pos)
{
    // Only a read from the beginning takes a snapshot; a later position gets null, so rows of two
    // different snapshots are not mixed.
    if (*pos != 0) return nullptr;
    ptrim_snapshot* s = ptrim_take(static_cast<vkl_log*>(ctx));
    if (s) *pos = POS_BASE;
    return s;
}

void* vkl_ptrim_stats_next(kinfo_show_ctx*, void*, void* rec, uint64_t* pos)
{
    auto* s = static_cast<ptrim_snapshot*>(rec);
    ++*pos;
    // With two entries the positions 0 and 1 are rows, 2 is the footer, and 3 frees the snapshot.
    // An empty list starts at the footer.
    if (++s->position <= s->count) return s;
    kvkl_free(s);
    return nullptr;
}

// Releases the snapshot when a reader stops before the footer has been passed.
void vkl_ptrim_stats_stop(kinfo_show_ctx*, void*, void* rec) { kvkl_free(rec); }

int vkl_ptrim_stats_show(kinfo_show_ctx* out, void*, void* rec)
{
    const auto* s = static_cast<const ptrim_snapshot*>(rec);
    const uint32_t i = s->position;
    if (i > s->count) return -EINVAL;
    if (i < s->count) {
        const ptrim_entry& e = s->entries[i];
        kinfo_printf(out, "%4d %4u 0x%-12llx 0x%-12llx%s\n", int(i), unsigned(e.eb), ull(e.sequence), ull(e.key),
                     e.eb == s->horizon_eb ? "<===" : "");
        return 0;
    }
    // The range is taken from the first and last entries in list order, or shown as 0 when the
    // list is empty.
    kinfo_printf(out, "Log size: %u, min 0x%-12llxmax 0x%-12llx\n", s->count, ull(s->count ? s->entries[0].key : 0),
                 ull(s->count ? s->entries[s->count - 1].key : 0));
    kinfo_printf(out, "Mid mark pos: %u, within LEB %u time 0x%-12llx\n", s->cursor_count, unsigned(s->cursor_eb),
                 ull(s->horizon));
    return 0;
}

namespace {

// The two EB listings need no stop function because their records are bare numbers; the trim
// listing allocates its record.
const kinfo_seq_ops k_leb_stats = {vkl_leb_stats_start, vkl_leb_stats_next, nullptr, vkl_leb_stats_show};
const kinfo_seq_ops k_leb_seq = {vkl_leb_seq_start, vkl_leb_seq_next, nullptr, vkl_leb_seq_show};
const kinfo_seq_ops k_ptrim = {vkl_ptrim_stats_start, vkl_ptrim_stats_next, vkl_ptrim_stats_stop, vkl_ptrim_stats_show};

// The log's text nodes, one table.
#define VKL_LOG_TEXT_NODES(X)                \
    X("used_lebs", vkl_log_show_used_lebs)   \
    X("free_lebs", vkl_log_show_free_lebs)   \
    X("total_lebs", vkl_log_show_total_lebs) \
    X("stats", vkl_log_show_stats)           \
    X("stats_static", vkl_log_show_stats_static)

struct text_node {
    const char* name;
    kinfo_show_fn show;
};
// Each function here casts its context to vkl_log, so the table's nodes must be created with the
// log and not with the device.
const text_node k_log_nodes[] = {
#define X(name, fn) {name, fn},
    VKL_LOG_TEXT_NODES(X)
#undef X
};

}  // namespace

// Needs bdev->info_state and bdev->info_dir in place, as vkl_log_info_init sets them before the
// call.
int vkl_log_discard_node_init(vkl_bdev* bdev)
{
    info_state* st = state_of(bdev);
    if (kinfo_mkdir(bdev->info_dir, "discard", &st->discard_dir) || !st->discard_dir) return -ENOMEM;
    // A copy of the parameter taken now; a later change of the parameter does not show in the
    // node.
    st->enable_discard = uint32_t(kvkl_param_ENABLE_DISCARD);
    kinfo_create_value_node(st->discard_dir, "count", KINFO_TYPE_UINT64, KINFO_MODE_RO_ALL,
                            &bdev->stats.discard_requests, 8, nullptr, nullptr);
    kinfo_create_value_node(st->discard_dir, "sectors", KINFO_TYPE_UINT64, KINFO_MODE_RO_ALL,
                            &bdev->stats.discarded_sectors, 8, nullptr, nullptr);
    kinfo_create_value_node(st->discard_dir, "enable", KINFO_TYPE_UINT32, KINFO_MODE_RO_ALL, &st->enable_discard, 4,
                            nullptr, nullptr);
    kinfo_create_show_node(st->discard_dir, "phys_usage", nullptr, vkl_log_show_phys_usage, bdev);
    return 0;
}

int vkl_log_leb_nodes_init(vkl_log* log, kinfo_node* dir)
{
    for (const text_node& n : k_log_nodes) kinfo_create_show_node(dir, n.name, nullptr, n.show, log);
    kinfo_create_seq_node(dir, "leb_stats", &k_leb_stats, log);
    kinfo_create_seq_node(dir, "leb_stats_by_seq", &k_leb_seq, log);
    // The persisted-validity list is offered only on a log with persistent trim.
    if (log->params.persistent_trim) kinfo_create_seq_node(dir, "ptrim_stats", &k_ptrim, log);
    return 0;
}

int vkl_log_info_init(vkl_bdev* bdev)
{
    // Returning 0 leaves info_state unset, and the removal then finds nothing to do.
    if (!vkl_info_vkl) return 0;  // no information tree (driver entry made none)
    auto* st = static_cast<info_state*>(kvkl_zalloc(sizeof(info_state), KVKL_TAG_VALUE));
    if (!st) return -ENOMEM;
    bdev->info_state = st;
    int rc = kinfo_mkdir(vkl_info_vkl, bdev->name, &bdev->info_dir);
    if (rc) {
        kvkl_free(st);
        bdev->info_state = nullptr;
        return rc;
    }
    vkl_log_discard_node_init(bdev);
    if ((rc = kinfo_mkdir(bdev->info_dir, "lrbtree", &st->lrbtree_dir))) {
        // The tree goes before the state is freed, because the discard directory's "enable" node
        // points into that state.
        kinfo_remove_tree(&bdev->info_dir);
        kvkl_free(st);
        bdev->info_state = nullptr;
        return rc;
    }
    if (bdev->mdtree) vkl_mdtree_kinfo_stats(st->lrbtree_dir, bdev->mdtree);
    // A failure here is tolerated: the device then lacks the log's and the groomer's nodes, but
    // the remaining ones are still created.
    if (kinfo_mkdir(bdev->info_dir, bdev->log.name, &st->log_dir) == 0) {
        vkl_log_leb_nodes_init(&bdev->log, st->log_dir);
        // The groomer's nodes under the log's, the scanner's under them.
        vkl_groomer_info_init(&bdev->log, st->log_dir);
    }
    // A cache-formatted card's manager runs before its disk is created: its
    // units get their directories here.
    if (bdev->vsu)
        vkl_vsu_info_nodes(bdev->vsu, bdev->info_dir);
    else
        kinfo_mkdir(bdev->info_dir, "VSU", &st->vsu_dir);
    kinfo_create_show_node(bdev->info_dir, "data_device", nullptr, vkl_log_show_data_device, bdev);
    kinfo_create_show_node(bdev->info_dir, "request_stats", nullptr, vkl_log_show_request_stats, bdev);
    kinfo_create_show_node(bdev->info_dir, "interval_request_stats", nullptr, vkl_log_show_interval_stats, bdev);
    return 0;
}

int vkl_device_kinfo_remove(vkl_bdev* bdev)
{
    info_state* st = state_of(bdev);
    // Covers a device that never got its nodes as well as a second call, since info_state is
    // cleared at the end.
    if (!bdev->info_dir || !st) return 0;
    if (bdev->vsu) vkl_vsu_info_remove(bdev->vsu);
    kinfo_remove_tree(&st->vsu_dir);
    // The scanner's directory lies inside the groomer's: it goes first.
    vkl_groomer_info_exit(&bdev->log);
    kinfo_remove_tree(&st->log_dir);
    kinfo_remove_tree(&st->lrbtree_dir);
    kinfo_remove_tree(&st->discard_dir);
    kinfo_remove_tree(&bdev->info_dir);
    // Freed last: the directory handles used above are fields of it, and the "enable" node read
    // from it until its directory was removed.
    kvkl_free(st);
    bdev->info_state = nullptr;
    return 0;
}
