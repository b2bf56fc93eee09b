// The per-card nodes of the information tree: varkel/kcdN (bus location,
// per-channel request statistics and geometry, the sensor table) and
// varkel/pellix/kcdN (DMA, programs, firmware, board information, ECC
// counters and corrections, FPGA upsets, memory, power monitor, interrupt).
#include <cstdio>
#include <cstring>

#include "driver/board/board_mgmt.h"
#include "driver/board/card_regs.h"
#include "driver/channel/chan_hooks.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/pci_dev.h"

namespace {

// The context must be a pipeline here, and the value shown is then that of channel 0. The client,
// stats and interval-stats nodes are registered with the nand_dev itself and cast it directly.
// Since both travel as void*, registering a node with the wrong one compiles and misreads memory.
nand_dev* dev_of(void* ctx) { return static_cast<pellix_pipeline*>(ctx)->channels[0]; }
pellix_pipeline* pipe_of(void* ctx) { return static_cast<pellix_pipeline*>(ctx); }

const char* location(pellix_pipeline* pipe) { return pipe->binding.pdev ? pipe->binding.pdev->location : ""; }

int show_bus_id(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%s\n", location(pipe_of(ctx)));
    return 0;
}

int show_client(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%s\n", pellix_board_data_client(static_cast<nand_dev*>(ctx)) ? "bdev" : "");
    return 0;
}

// Prints one row per request type: type, completed, still pending, latency, two constant zeros,
// bytes, foreground bytes, groomer bytes. The zeros hold their columns so that the later ones keep
// their positions.
int show_stats(kinfo_show_ctx* out, void* ctx)
{
    auto* dev = static_cast<nand_dev*>(ctx);
    for (uint32_t t = 0; t < PELLIX_REQ_NTYPES; ++t) {
        const pellix_type_stats& s = dev->type_stats[t];
        // The two loads are relaxed and separate, so under traffic the pending column (inserted -
        // completed) is an estimate, not an exact queue depth.
        const unsigned long long completed = __atomic_load_n(&s.completed, __ATOMIC_RELAXED);
        const unsigned long long inserted = __atomic_load_n(&s.inserted, __ATOMIC_RELAXED);
        kinfo_printf(out, "%d %20.llu %5.llu %20.llu %20.llu %20.llu %20.llu %20.llu %20.llu\n", int(t), completed,
                     inserted - completed, static_cast<unsigned long long>(s.latency_us), 0ull, 0ull,
                     static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.fg_bytes),
                     static_cast<unsigned long long>(s.groomer_bytes));
    }
    return 0;
}

// Prints how far each counter has moved since the stored baseline. The last two columns are
// groomer bytes and then foreground bytes, the reverse of their order in show_stats, and there is
// no pending column.
int show_interval_stats(kinfo_show_ctx* out, void* ctx)
{
    auto* dev = static_cast<nand_dev*>(ctx);
    pellix_board* b = pellix_board_of_dev(dev);
    if (!b) return -ENOMEM;
    for (uint32_t t = 0; t < PELLIX_REQ_NTYPES && t < 16; ++t) {
        const pellix_type_stats& s = dev->type_stats[t];
        const uint64_t now[5] = {s.completed, s.latency_us, s.bytes, s.groomer_bytes, s.fg_bytes};
        uint64_t* prev = b->stats_prev[t];
        kinfo_printf(
            out, "%d %20.llu %20.llu %20.llu %20.llu %20.llu %20.llu %20.llu\n", int(t),
            static_cast<unsigned long long>(now[0] - prev[0]), static_cast<unsigned long long>(now[1] - prev[1]), 0ull,
            0ull, static_cast<unsigned long long>(now[2] - prev[2]), static_cast<unsigned long long>(now[3] - prev[3]),
            static_cast<unsigned long long>(now[4] - prev[4]));
        // The baseline moves only when the context has a buffer; a pass without one leaves the
        // interval open. With a baseline of 70 completed and a counter of 100 the row shows 30,
        // and the next reading counts from 100. The baseline belongs to the board, so several
        // readers share one interval.
        if (out->buf) std::memcpy(prev, now, sizeof now);
    }
    return 0;
}

// The six ECC totals, in the order of the "ecc" node.
void ecc_totals(nand_dev* dev, uint64_t v[6])
{
    v[0] = dev->ecc_events;
    v[1] = dev->ecc_corrected_bits;
    v[2] = dev->rr_sweeps.load(std::memory_order_relaxed);
    v[3] = dev->rr_sweep_steps.load(std::memory_order_relaxed);
    v[4] = dev->rr_rotations_ok.load(std::memory_order_relaxed);
    v[5] = dev->rr_rotations.load(std::memory_order_relaxed);
}

void print_ecc(kinfo_show_ctx* out, const uint64_t v[6])
{
    static const char* const lines[6] = {
        "ecc errors: %llu\n",
        "ecc bits corrected: %llu\n",
        "total equalization retry: %llu\n",
        "total equalization retry attempts: %llu\n",
        "total parity substitutions: %llu\n",
        "total parity sub attempts: %llu\n",
    };
    for (int i = 0; i < 6; ++i) kinfo_printf(out, lines[i], static_cast<unsigned long long>(v[i]));
}

int show_ecc(kinfo_show_ctx* out, void* ctx)
{
    uint64_t v[6];
    ecc_totals(dev_of(ctx), v);
    print_ecc(out, v);
    return 0;
}

// Works on the same six totals as show_ecc, less the board's baseline. It uses pipe->board as it
// stands and returns an error when there is none, whereas show_interval_stats goes through
// pellix_board_of_dev, which creates the record.
int show_interval_ecc(kinfo_show_ctx* out, void* ctx)
{
    pellix_board* b = pipe_of(ctx)->board;
    if (!b) return -ENOMEM;
    uint64_t v[6], d[6];
    // The totals are sampled once and that same sample becomes the new baseline, so events
    // arriving while the text is printed fall into the next interval instead of being lost.
    ecc_totals(dev_of(ctx), v);
    for (int i = 0; i < 6; ++i) d[i] = v[i] - b->ecc_prev[i];
    print_ecc(out, d);
    if (out->buf) std::memcpy(b->ecc_prev, v, sizeof v);
    return 0;
}

int show_dma(kinfo_show_ctx* out, nand_dev* dev, int which)
{
    const pellix_dma_stats& s = dev->dma_stats[which];
    kinfo_printf(out, "%s %d %d\n", which == 0 ? "write" : "read", int(uint32_t(s.descriptors)),
                 int(s.without_completion));
    return 0;
}
int show_dma0(kinfo_show_ctx* out, void* ctx) { return show_dma(out, dev_of(ctx), 0); }
int show_dma1(kinfo_show_ctx* out, void* ctx) { return show_dma(out, dev_of(ctx), 1); }

int show_program(kinfo_show_ctx* out, void* ctx)
{
    nand_dev* dev = dev_of(ctx);
    kinfo_printf(out, "programs issued: %20llu\npage pads:       %20llu\npage pad bytes:  %20llu\n",
                 static_cast<unsigned long long>(dev->pkt_cmds), static_cast<unsigned long long>(dev->flush_steps),
                 static_cast<unsigned long long>(dev->flush_pad_bytes));
    return 0;
}

int show_firmware(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%d\n", int(pellix_firmware_version(dev_of(ctx))));
    return 0;
}

int show_board_info(kinfo_show_ctx* out, void* ctx)
{
    pellix_pipeline* pipe = pipe_of(ctx);
    nand_dev* dev = pipe->channels[0];
    const pellix_mid_info& m = pipe->mid;
    // The first factor is widened before the multiplication, so the whole product is computed in
    // 64 bits; in 32 bits it would wrap at 4 GiB.
    const uint64_t raw = uint64_t(dev->num_erase_blocks) * dev->block_num_pages * dev->page_size;
    kinfo_printf(out, "Varkel %s\n", m.product);
    // Adding 2^29, half a GiB, before the shift rounds to the nearest GiB: 1.5 GiB prints as 2 and
    // 1.25 GiB as 1.
    kinfo_printf(out, "   Size:         %d GBytes unformatted\n", int((raw + (1ull << 29)) >> 30));
    kinfo_printf(out, "   Product:      %s\n", m.product);
    kinfo_printf(out, "   SN:           %s\n", m.product_serial);
    kinfo_printf(out, "   Curr FW Ver:  %d\n", int(pellix_firmware_version(dev)));
    // When the board flag is both given and set, the type is printed as SLC whatever cell_mlc
    // holds, and the real cell_mlc value appears after "em-". Otherwise cell_mlc picks the word,
    // with values above 1 shown as unknown.
    if (m.board_flag5_given && m.board_flag5)
        kinfo_printf(out, "   NAND type:    %s (em-%d)\n", "SLC", int(dev->cell_mlc));
    else
        kinfo_printf(out, "   NAND type:    %s (%d)\n",
                     dev->cell_mlc == 0   ? "SLC"
                     : dev->cell_mlc == 1 ? "MLC"
                                          : "unknown",
                     int(dev->cell_mlc));
    // Both temperatures come from a single register read, so the low half (current) and the high
    // half (highest) belong to the same moment.
    const uint32_t reg = pellix_reg_read(dev, PELLIX_REG_TEMPERATURE);
    const int32_t avg = pellix_thermal_celsius(reg & 0xFFFF);
    const int32_t max = pellix_thermal_celsius(reg >> 16);
    kinfo_printf(out, "   Internal temp: %d C avg, %d C max\n", int(avg), int(max));
    // The limit is the first nonzero value among the board's thermal maximum, the limit in the
    // identity data and 85. The warning starts 7 degrees below it, so with the fallback of 85 it
    // appears from 78 C upwards.
    const uint32_t limit = pipe->board && pipe->board->thermal.maximum ? pipe->board->thermal.maximum
                                                                       : (m.temp_limit_c ? m.temp_limit_c : 85);
    if (avg >= int32_t(limit) - 7)
        kinfo_printf(out, "     *** temperature over threshold, please increase your BIOS fan speed settings\n");
    return 0;
}

int show_bus_enumerated(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%s\n", pipe_of(ctx)->bus_lost ? "no" : "yes");
    return 0;
}

// The counters live on the master pipeline's board, so a pipeline with a master prints the
// master's numbers and one without prints its own. With no board the three lines are still
// printed, as zeros.
int show_fpga_upsets(kinfo_show_ctx* out, void* ctx)
{
    pellix_pipeline* pipe = pipe_of(ctx);
    pellix_pipeline* m = pipe->master ? pipe->master : pipe;
    const pellix_board* b = m->board;
    const uint64_t* t = b ? b->upsets_total : nullptr;
    auto total = [t](int i) { return t ? int(__atomic_load_n(&t[i], __ATOMIC_RELAXED)) : 0; };
    kinfo_printf(out, "SBEU  : %d\n", total(0));
    kinfo_printf(out, "SBEU-F: %d\n", total(1));
    kinfo_printf(out, "MBEU  : %d\n", total(2));
    return 0;
}

int show_offline_cpu(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%u\n", dev_of(ctx)->cpu_misses.load(std::memory_order_relaxed));
    return 0;
}

// The log counts its footprint; the board reads it through the flash hooks.
int show_footprint(kinfo_show_ctx* out, void* ctx, bool peak)
{
    uint64_t now = 0, high = 0;
    pellix_chan_flash().md_footprint(dev_of(ctx), &now, &high);
    kinfo_printf(out, "%llu\n", static_cast<unsigned long long>(peak ? high : now));
    return 0;
}

int show_alloced(kinfo_show_ctx* out, void* ctx) { return show_footprint(out, ctx, false); }

int show_high(kinfo_show_ctx* out, void* ctx) { return show_footprint(out, ctx, true); }

// The vector is uninitialised until armed_vector reports success, so it may be printed only in
// that branch. A binding without ops takes the "not available." path without making the call.
int show_irqs(kinfo_show_ctx* out, void* ctx)
{
    pellix_pipeline* pipe = pipe_of(ctx);
    const pellix_binding& b = pipe->binding;
    uint32_t vector;
    if (b.ops && b.ops->armed_vector(b.ctx, pipe->index, &vector))
        kinfo_printf(out, "%u\n", vector);
    else
        kinfo_printf(out, "not available.\n");
    return 0;
}

// ---- power monitor ----
int show_pm_shunt(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%d\n", int(pmp_shunt_microvolts(pipe_of(ctx))));
    return 0;
}
int show_pm_bus(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%d\n", int(pmp_bus_millivolts(pipe_of(ctx))));
    return 0;
}
int show_pm_power(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%d\n", int(pmp_power_milliwatts(pipe_of(ctx))));
    return 0;
}
int show_pm_current(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%d\n", int(pmp_current_milliamps(pipe_of(ctx))));
    return 0;
}
// The helper returns the positive peak first, but the line prints the negative one first.
// show_pm_bus_peaks does the same with high and low, so both nodes read from lowest to highest.
int show_pm_shunt_peaks(kinfo_show_ctx* out, void* ctx)
{
    int32_t pos = 0, neg = 0;
    pmp_shunt_peaks_microvolts(pipe_of(ctx), &pos, &neg);
    kinfo_printf(out, "%d %d\n", int(neg), int(pos));
    return 0;
}
int show_pm_bus_peaks(kinfo_show_ctx* out, void* ctx)
{
    int32_t hi = 0, lo = 0;
    pmp_bus_peaks_millivolts(pipe_of(ctx), &hi, &lo);
    kinfo_printf(out, "%d %d\n", int(lo), int(hi));
    return 0;
}
int show_pm_peak(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "%d\n", int(pmp_power_peak_milliwatts(pipe_of(ctx))));
    return 0;
}
// Prints two lines, the throttle count and then the time of the last throttle. Each is loaded
// atomically but separately, so they may straddle an event. Without a board both are 0.
int show_pm_events(kinfo_show_ctx* out, void* ctx)
{
    pellix_pipeline* pipe = pipe_of(ctx);
    const pellix_board* b = pipe->board;
    kinfo_printf(out, "%llu\n",
                 static_cast<unsigned long long>(b ? __atomic_load_n(&b->pm.throttle_count, __ATOMIC_RELAXED) : 0));
    kinfo_printf(out, "%lld\n",
                 static_cast<long long>(b ? __atomic_load_n(&b->pm.last_throttle_time, __ATOMIC_RELAXED) : 0));
    return 0;
}

// ---- soft ECC corrections (a sequence of pads + 2 records) ----
struct soft_ecc_snapshot {
    // t is the number of columns in a row. Column b counts corrections of b + 1 bits, so column 0
    // holds the single-bit ones.
    uint32_t pads, t;
    uint64_t* rows;  // (pads + 1) x t: the pads, then the events row
    uint64_t* totals;  // t
    // Corrected bits over the copied pads: each count times its bits per correction.
    uint64_t grand;
};

// Copies the live histogram so that the pad rows and their totals agree within one pass. With 4
// pads, positions 0-3 are the pad rows, 4 is the totals row, 5 the events row, and 6 is the end.
// Null means either the end or a failed allocation. The caller owns the snapshot and its two
// arrays.
void* ecc_start(kinfo_show_ctx*, void* ctx, uint64_t* pos)
{
    nand_dev* dev = dev_of(ctx);
    const uint32_t t = dev->ecc_correctable;
    // The live histogram has PELLIX_ECC_HIST_PADS pad rows, so a larger pad count is cut to that;
    // reading further would run into the events row.
    uint32_t pads = dev->total_pads < PELLIX_ECC_HIST_PADS ? dev->total_pads : PELLIX_ECC_HIST_PADS;
    if (*pos >= pads + 2ull) return nullptr;
    auto* s = static_cast<soft_ecc_snapshot*>(kvkl_zalloc(sizeof(soft_ecc_snapshot), KVKL_TAG_KOBJ));
    if (!s) return nullptr;
    s->pads = pads;
    s->t = t;
    // The arrays start zeroed, which the sums below rely on and which makes a device without a
    // histogram print zeros. When t is 0 there are no arrays at all, and the rows come out with
    // only their label and a total of 0.
    s->rows = t ? static_cast<uint64_t*>(kvkl_zalloc(sizeof(uint64_t) * t * (pads + 1), KVKL_TAG_KOBJ)) : nullptr;
    s->totals = t ? static_cast<uint64_t*>(kvkl_zalloc(sizeof(uint64_t) * t, KVKL_TAG_KOBJ)) : nullptr;
    if (t && (!s->rows || !s->totals)) {
        kvkl_free(s->rows);
        kvkl_free(s->totals);
        kvkl_free(s);
        return nullptr;
    }
    const uint64_t* h = dev->soft_ecc_corrections;
    for (uint32_t p = 0; p < pads && h; ++p)
        for (uint32_t b = 0; b < t; ++b) s->rows[p * t + b] = __atomic_load_n(&h[p * t + b], __ATOMIC_RELAXED);
    // In the live histogram the events row sits at the fixed index PELLIX_ECC_HIST_PADS, but the
    // snapshot packs it directly behind the copied pads. With 4 pads it lands in row 4.
    for (uint32_t b = 0; b < t && h; ++b)
        s->rows[pads * t + b] = __atomic_load_n(&h[PELLIX_ECC_HIST_PADS * t + b], __ATOMIC_RELAXED);
    for (uint32_t p = 0; p < pads; ++p)
        for (uint32_t b = 0; b < t; ++b) {
            s->totals[b] += s->rows[p * t + b];
            // Ten 1-bit corrections and three 2-bit corrections add 10 x 1 + 3 x 2 = 16 bits. The
            // events row is left out of these sums.
            s->grand += uint64_t(b + 1) * s->rows[p * t + b];
        }
    return s;
}

void ecc_stop(kinfo_show_ctx*, void*, void* rec)
{
    auto* s = static_cast<soft_ecc_snapshot*>(rec);
    if (!s) return;
    kvkl_free(s->rows);
    kvkl_free(s->totals);
    kvkl_free(s);
}

// Formats the record at one position from the snapshot alone, without touching the device. A
// position past the events row gives -EINVAL.
int ecc_show_row(kinfo_show_ctx* out, const soft_ecc_snapshot* s, uint64_t pos)
{
    const uint32_t t = s->t;
    if (pos < s->pads) {
        kinfo_printf(out, "pad %u:", uint32_t(pos));
        uint64_t sum = 0;
        for (uint32_t b = 0; b < t; ++b) {
            kinfo_printf(out, " %u=%llu", b + 1, static_cast<unsigned long long>(s->rows[pos * t + b]));
            sum += uint64_t(b + 1) * s->rows[pos * t + b];
        }
        kinfo_printf(out, " total=%llu\n", static_cast<unsigned long long>(sum));
    } else if (pos == s->pads) {
        kinfo_printf(out, "totals:");
        for (uint32_t b = 0; b < t; ++b)
            kinfo_printf(out, " %u=%llu", b + 1, static_cast<unsigned long long>(s->totals[b]));
        kinfo_printf(out, " total=%llu\n", static_cast<unsigned long long>(s->grand));
    } else if (pos == s->pads + 1ull) {
        kinfo_printf(out, "events:");
        // Unlike the totals of the other rows, this one is a plain sum of the counts, not weighted
        // by bits.
        uint64_t sum = 0;
        for (uint32_t b = 0; b < t; ++b) {
            kinfo_printf(out, " %u=%llu", b + 1, static_cast<unsigned long long>(s->rows[s->pads * t + b]));
            sum += s->rows[s->pads * t + b];
        }
        kinfo_printf(out, " total=%llu\n", static_cast<unsigned long long>(sum));
    } else {
        return -EINVAL;
    }
    return 0;
}

// The sequence's show gets only the record: the position travels in the snapshot.
struct soft_ecc_cursor {
    soft_ecc_snapshot snap;
    uint64_t pos;
};

// Wraps the snapshot from ecc_start in a cursor that also carries the position. A sequence
// restarted at a later position takes a fresh snapshot, so counts may differ between the two
// stretches of output.
void* cur_start(kinfo_show_ctx* out, void* ctx, uint64_t* pos)
{
    auto* s = static_cast<soft_ecc_snapshot*>(ecc_start(out, ctx, pos));
    if (!s) return nullptr;
    auto* c = static_cast<soft_ecc_cursor*>(kvkl_zalloc(sizeof(soft_ecc_cursor), KVKL_TAG_KOBJ));
    if (!c) {
        // The arrays have not been handed over yet, so the whole snapshot has to be released here.
        ecc_stop(out, ctx, s);
        return nullptr;
    }
    c->snap = *s;
    c->pos = *pos;
    // Only the outer struct is freed: the copy in the cursor now owns rows and totals, and
    // cur_stop releases them. Calling ecc_stop here would leave the cursor with dangling pointers.
    kvkl_free(s);
    return c;
}

// Moves the sequence's position and the cursor's copy together, as cur_show sees only the cursor.
// The same record is reused for each row until the position passes the events row at pads + 1.
void* cur_next(kinfo_show_ctx*, void*, void* rec, uint64_t* pos)
{
    auto* c = static_cast<soft_ecc_cursor*>(rec);
    ++*pos;
    c->pos = *pos;
    return *pos < c->snap.pads + 2ull ? rec : nullptr;
}

void cur_stop(kinfo_show_ctx*, void*, void* rec)
{
    auto* c = static_cast<soft_ecc_cursor*>(rec);
    if (!c) return;
    kvkl_free(c->snap.rows);
    kvkl_free(c->snap.totals);
    kvkl_free(c);
}

int cur_show(kinfo_show_ctx* out, void*, void* rec)
{
    auto* c = static_cast<soft_ecc_cursor*>(rec);
    return ecc_show_row(out, &c->snap, c->pos);
}

const kinfo_seq_ops soft_ecc_ops = {cur_start, cur_next, cur_stop, cur_show};

// ---- geometry nodes (one table) ----
#define PELLIX_GEOM_NODES(X)                    \
    X("num-erase-blocks", num_erase_blocks)     \
    X("block-num-pages", block_num_pages)       \
    X("page-size", page_size)                   \
    X("planes", planes)                         \
    X("data-pads", data_pads)                   \
    X("total-pads", total_pads)                 \
    X("banks", banks)                           \
    X("ecc_correctable", ecc_correctable)       \
    X("ecc_chunk_size", ecc_chunk_size)         \
    X("ecc_chunk_size_raw", ecc_chunk_size_raw) \
    X("ecc_expected_bits", ecc_expected_bits)   \
    X("ecc_hw_correction", ecc_hw_correction)

// A row of the node tables below. pellix_create_card_nodes registers every entry with the pipeline
// as context, so a function that expects a nand_dev, such as show_stats, must not be listed.
struct text_node {
    const char* name;
    kinfo_show_fn show;
};

const text_node card_nodes[] = {
    {"dma0", show_dma0},
    {"dma1", show_dma1},
    {"program", show_program},
    {"firmware_version", show_firmware},
    {"bus_id", show_bus_id},
    {"board_info", show_board_info},
    {"ecc", show_ecc},
    {"interval-ecc", show_interval_ecc},
    {"bus_enumerated", show_bus_enumerated},
    {"fpga_upsets", show_fpga_upsets},
    {"completions_queued_for_offline_cpu", show_offline_cpu},
};

const text_node power_nodes[] = {
    {"shunt_microvolts", show_pm_shunt},
    {"bus_millivolts", show_pm_bus},
    {"power_milliwatts", show_pm_power},
    {"current_milliamps", show_pm_current},
    {"shunt_peaks_microvolts", show_pm_shunt_peaks},
    {"bus_peaks_millivolts", show_pm_bus_peaks},
    {"power_peak_milliwatts", show_pm_peak},
    {"event_counter", show_pm_events},
};

}  // namespace

namespace {

// The caller must hold nodes_lock. A nonnull dev_dir means that the tree has been started already,
// and the call returns 0 without adding anything.
int device_nodes(pellix_pipeline* pipe, pellix_board* b, nand_dev* dev)
{
    if (b->dev_dir) return 0;
    kinfo_node* dir = nullptr;
    int rc = kinfo_mkdir(kinfo_root, pipe->short_name[0] ? pipe->short_name : pipe->name, &dir);
    if (rc) return rc;
    // Stored before the children are made, so that if a later step fails
    // pellix_remove_device_nodes can still find and remove the partial tree.
    b->dev_dir = dir;
    kinfo_create_show_node(dir, "bus_id", nullptr, show_bus_id, pipe);
    kinfo_node *channels = nullptr, *chan = nullptr, *geom = nullptr;
    if ((rc = kinfo_mkdir(dir, "channels", &channels)) || (rc = kinfo_mkdir(channels, "0", &chan))) return rc;
    kinfo_create_show_node(chan, "client", nullptr, show_client, dev);
    kinfo_create_show_node(chan, "stats", nullptr, show_stats, dev);
    kinfo_create_show_node(chan, "interval-stats", nullptr, show_interval_stats, dev);
    if ((rc = kinfo_mkdir(chan, "geom", &geom))) return rc;
// Each field in the table must be 32 bits wide, because the node is declared as a UINT32 of 4
// bytes at the field's address.
#define X(name, field) \
    kinfo_create_value_node(geom, name, KINFO_TYPE_UINT32, KINFO_MODE_RO_ALL, &dev->field, 4, nullptr, nullptr);
    PELLIX_GEOM_NODES(X)
#undef X
    return 0;
}

}  // namespace

// A null pipeline, a missing channel 0, a missing tree root and a failed board allocation all end
// in -EINVAL. The board may have been created by then, and it stays until pellix_board_release.
int pellix_create_device_nodes(pellix_pipeline* pipe)
{
    pellix_board* b = pellix_board_get(pipe);
    nand_dev* dev = pipe ? pipe->channels[0] : nullptr;
    if (!b || !dev || !kinfo_root) return -EINVAL;
    kvkl_fast_mutex_lock(&b->nodes_lock);
    const int rc = device_nodes(pipe, b, dev);
    kvkl_fast_mutex_unlock(&b->nodes_lock);
    return rc;
}

// The power monitor must be probed before this call: its nodes are added only if pm.present is
// already set, and a later call returns early because card_dir exists. Only the top directory
// decides the result; if the mem_stats or power_monitor directory cannot be made, its nodes are
// left out and the call still returns 0.
int pellix_create_card_nodes(pellix_pipeline* pipe)
{
    pellix_board* b = pellix_board_get(pipe);
    if (!b || !pipe->channels[0] || !vkl_info_pellix) return -EINVAL;
    if (b->card_dir) return 0;
    kinfo_node* dir = nullptr;
    int rc = kinfo_mkdir(vkl_info_pellix, pipe->short_name[0] ? pipe->short_name : pipe->name, &dir);
    if (rc) return rc;
    b->card_dir = dir;
    for (const text_node& n : card_nodes) kinfo_create_show_node(dir, n.name, nullptr, n.show, pipe);
    kinfo_create_seq_node(dir, "soft_ecc_corrections", &soft_ecc_ops, pipe);
    kinfo_node* mem = nullptr;
    if (kinfo_mkdir(dir, "mem_stats", &mem) == 0) {
        kinfo_create_show_node(mem, "alloced_bytes", nullptr, show_alloced, pipe);
        kinfo_create_show_node(mem, "high_bytes", nullptr, show_high, pipe);
    }
    // Presence of the power monitor is recorded on the master's board, so a pipeline with a master
    // must ask there.
    pellix_pipeline* m = pipe->master ? pipe->master : pipe;
    if (m->board && m->board->pm.present) {
        kinfo_node* pm = nullptr;
        if (kinfo_mkdir(dir, "power_monitor", &pm) == 0)
            for (const text_node& n : power_nodes) kinfo_create_show_node(pm, n.name, nullptr, n.show, pipe);
    }
    kinfo_create_show_node(dir, "irqs", nullptr, show_irqs, pipe);
    return 0;
}

// Writes the set bits as a list of ranges: bits 0, 1, 2 and 5 give "0-2,5" and a return value of
// 5, the length without the terminator. The bitmap must hold 480 bits, that is 15 words. No set
// bits gives an empty string and 0.
int pellix_bitmap_range_text(const uint32_t* bits, char* out, uint32_t size)
{
    if (!out || !size) return 0;
    out[0] = '\0';
    uint32_t used = 0;
    bool first = true;
    auto bit = [&](uint32_t i) { return (bits[i / 32] >> (i % 32)) & 1u; };
    for (uint32_t i = 0; i < 480;) {
        if (!bit(i)) {
            ++i;
            continue;
        }
        uint32_t j = i;
        while (j + 1 < 480 && bit(j + 1)) ++j;
        char item[24];
        int n = j > i ? std::snprintf(item, sizeof item, "%s%u-%u", first ? "" : ",", i, j)
                      : std::snprintf(item, sizeof item, "%s%u", first ? "" : ",", i);
        // An item goes in whole or not at all, with room for the terminator. For "0-2,5" and a
        // size of 5, "0-2" uses 3 and ",5" would bring it to 5, so the text ends at "0-2"; a size
        // of 6 holds it all.
        if (n < 0 || used + uint32_t(n) >= size) break;
        // The extra byte copies the terminator, so the text is a valid string after each item.
        std::memcpy(out + used, item, size_t(n) + 1);
        used += uint32_t(n);
        first = false;
        i = j + 1;
    }
    return int(used);
}
