// The background scanner of an attached log (see vkl_scanner.h): its
// thread, the scan of one erase block with check reads, the judgement of
// the statistics, the grooming decision, the pad checks and its nodes in
// the information tree.
#include "driver/groomer/vkl_scanner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>

#include "driver/board/lebmap.h"
#include "driver/channel/eq.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/lebmap_record.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/groomer/vkl_scan_thread.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// Seconds between the start of 1601, where the system time counts from, and the Unix epoch, which
// erase times and slots use.
constexpr uint64_t EPOCH_1601_TO_1970_S = 11644473600ull;
// An EB erased less than a day ago is young: its errors are held against single chips, those of an
// older EB against the EB as a whole.
constexpr int64_t YOUNG_S = VKL_SCAN_DAY_S;
// Used when the device has no retention table for its erase counts.
constexpr int64_t DEFAULT_RETENTION_S = 8640000;  // 100 days
// Refresh starts this long before the retention limit. With the default limit of 100 days, that is
// once the effective age exceeds 10 days.
constexpr int64_t REFRESH_MARGIN_S = 7776000;  // 90 days
constexpr uint32_t DEFAULT_READ_LIMIT = 20000;
// Compared with the failures of a pad divided by the number of planes, not with the raw count.
constexpr uint32_t SUSPECT_PAD_FAILURES = 5;
constexpr uint8_t PARITY_ERROR_LEVEL = 176;

// Guards log->scanner against the stop freeing the record while a wake
// (from any thread asking for a scan) uses it. Leaf above the record's lock.
kvkl_spinlock g_scanner_ptr_lock = {PTHREAD_MUTEX_INITIALIZER, 0};

// Relaxed order is enough: each counter stands alone and no reader infers other data from it.
void add(uint64_t& counter, uint64_t v) { std::atomic_ref<uint64_t>(counter).fetch_add(v, std::memory_order_relaxed); }
uint64_t get(const uint64_t& counter)
{
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(counter)).load(std::memory_order_relaxed);
}

bool stop_requested(const vkl_scanner* s) { return vkl_scan_thread::stop_requested(s); }

uint64_t tick_us() { return 1000000 / (kvkl_ticks_per_second() ? kvkl_ticks_per_second() : 1); }

bool lists_empty(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    // Without a groomer there are no lists, which counts as nothing to scan.
    if (!g) return true;
    kvkl_spin_lock(&log->lock);
    const bool empty = kvkl_list_empty(&g->urgent_scan_list) && kvkl_list_empty(&g->normal_scan_list);
    kvkl_spin_unlock(&log->lock);
    return empty;
}

void end_thread(vkl_scanner* s) { vkl_scan_thread::end(s); }

// Without EB info the erase time counts as 0, which makes the EB very old. The age is negative
// when the clock now stands before the erase time; callers must expect that.
int64_t erase_age(nand_dev* dev, uint32_t eb, int64_t now_s)
{
    const pellix_eb_info* info = pellix_eb_info_get(dev, eb);
    const uint32_t erased = info ? std::atomic_ref<const uint32_t>(info->erase_time).load() : 0;
    return now_s - int64_t(erased);
}

bool young(nand_dev* dev, uint32_t eb, int64_t now_s) { return vkl_scan_young(dev, eb, now_s); }

// Average rate of a bank and plane over its chips that read bits, and the
// chip with the highest rate (the first among equals); false when no chip
// of it read bits.
bool bank_plane_average(const nand_dev* dev, const vkl_scan_stats* st, uint32_t bank, uint32_t plane, uint64_t* average,
                        uint32_t* worst)
{
    // Each chip weighs the same, however many bits it read. A chip whose `bits` is 0 does not take
    // part, and vkl_scan_evaluate relies on that to drop a chip from the next average.
    uint64_t total = 0, n = 0, top = 0;
    bool any = false;
    for (uint32_t x = 0; x < dev->total_pads; x++) {
        const uint32_t chip = pellix_chip_number(dev, bank, plane, x);
        if (chip >= PELLIX_SCAN_CHIPS || !st->chip[chip].bits) continue;
        const uint64_t rate = vkl_scan_chip_rate(&st->chip[chip]);
        // `any` lets the first chip in even at rate 0, so `worst` is set whenever the function
        // returns true.
        if (!any || rate > top) {
            top = rate;
            *worst = chip;
        }
        any = true;
        total += rate;
        n++;
    }
    // The caller's `average` and `worst` stay untouched here, so they may be used only after a
    // true result.
    if (!any) return false;
    *average = total / n;
    return true;
}

// The bit is set with an atomic OR, so that a change of another bit of the same word at the same
// time is not lost.
void set_eb_flag(nand_dev* dev, uint32_t eb, uint32_t bit)
{
    if (pellix_eb_info* info = pellix_eb_info_get(dev, eb)) std::atomic_ref<uint32_t>(info->flags).fetch_or(bit);
}

void clear_interval(nand_dev* dev, uint32_t eb)
{
    if (pellix_eb_info* info = pellix_eb_info_get(dev, eb)) std::atomic_ref<uint32_t>(info->scan_interval).store(0);
}

// The scanner has one request for all its reads, so the flags of the last one are cleared before
// it is sent; after varkel_make_request the completion may already have run.
int submit_wait(vkl_scanner* s, pellix_request* req)
{
    varkel_ioctx* ctx = s->request;
    std::atomic_ref<uint32_t>(ctx->flags).store(0);
    varkel_make_request(req);
    varkel_ioctx_wait(ctx);
    return req->status;
}

// Start and length of a plane's range in the bank page of the EB.
void plane_range(nand_dev* dev, uint32_t eb, uint32_t bank, uint32_t plane, uint32_t* start, uint32_t* length)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, eb);
    const uint32_t p0 = pellix_bank_plane_payload(dev, eb, bank, 0);
    *start = 0;
    *length = 0;
    // With no record or a bank out of range the length stays 0, and the readers skip any range
    // shorter than one ECC chunk.
    if (!rec || bank >= PELLIX_MAX_BANKS) return;
    if (plane == 0) {
        *length = p0;
        return;
    }
    const uint32_t size = dev->ecc_chunk_size ? dev->ecc_chunk_size : 1;
    // A plane above 0 starts at the next chunk boundary after plane 0's payload. With p0 = 16000,
    // chunks of 1024 and a payload of 32000, it starts at 16384 and is 15616 long.
    const uint32_t first = (p0 + size - 1) / size * size;
    const uint32_t end = rec->payload_page_bytes[bank];
    *start = first;
    *length = end > first ? end - first : 0;
}

// The completion of a scan read: the per-chip counts into the statistics.
void read_stats(pellix_request* head, kvkl_list_entry*)
{
    auto* st = static_cast<vkl_scan_stats*>(head->private_data);
    const pellix_rber_stats* counts = head->rber_stats;
    nand_dev* dev = head->channel;
    // Reads that must not count have no private_data or no callback; vkl_scanner_prepare_request
    // sets both for a scan.
    if (!st || !counts || !dev || !dev->banks) return;
    pellix_page_pos pos{};
    pellix_addr_to_page(dev, head->addr, &pos);
    const uint32_t bank = pos.page % dev->banks;
    const uint32_t plane = pellix_addr_plane(dev, &pos);
    // An uncorrectable read is counted, and its per-chip counts are still added below.
    if (head->status == PELLIX_EUECC) st->uncorrectable++;
    st->max_read_total = std::max<uint64_t>(st->max_read_total, counts->max_bits);
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, pos.leb);
    const bool parity_only = head->flags & PELLIX_RF_RR_PAD_VALID;
    uint64_t total = 0;
    for (uint32_t x = 0; x < dev->total_pads; x++) {
        const uint32_t chip = pellix_chip_number(dev, bank, plane, x);
        // When the request carries this flag, only the bank's parity pad is counted, and without a
        // LEB record nothing is.
        if (chip >= PELLIX_SCAN_CHIPS || (parity_only && (!rec || x != rec->parity_pad[bank]))) continue;
        const uint32_t n = counts->count[chip];
        // More errors than the ECC can correct cannot be a true corrected count; the chip gets no
        // sample from this read, so its mean is not distorted.
        if (n > dev->ecc_correctable) {
            kvkl_print("%s: Ignoring invalid error count: chip %d count %d\n", KVKL_LOG_ERROR, pellix_dev_name(dev),
                       int(chip), int(n));
            continue;
        }
        vkl_scan_chip& c = st->chip[chip];
        // Sum, sum of squares and number of samples are what vkl_scan_chip_dispersed needs to
        // compare spread with mean without keeping the single counts.
        c.sum += n;
        c.sum_sq += uint64_t(n) * n;
        c.samples++;
        total += n;
    }
    st->corrected += total;
    // This is the square of the read's total over its chips, not the sum of the chips' squares.
    st->corrected_sq += total * total;
    st->reads++;
}

// A check read of the first chunk of each plane range of page `bank`;
// `substituted` reads the parity pad in place of the first data pad.
// Calls `on_status` per read; it returns false to end the reads.
template <typename F>
bool first_chunk_reads(vkl_scanner* s, uint32_t eb, uint32_t bank, bool substituted, F on_status)
{
    // The result only tells whether there was memory for the counts; how the reads went reaches
    // the caller through `on_status` alone.
    nand_dev* dev = s->log->dev;
    auto* counts = static_cast<pellix_rber_stats*>(kvkl_zalloc(sizeof(pellix_rber_stats), KVKL_TAG_VALUE));
    if (!counts) return false;
    for (uint32_t q = 0; q < dev->planes; q++) {
        uint32_t start, length;
        plane_range(dev, eb, bank, q, &start, &length);
        if (length < dev->ecc_chunk_size) continue;
        // `bank` serves as the page number: pages go round the banks, so page number `bank` lies
        // in that bank.
        const pellix_page_pos pos{uint16_t(eb), uint16_t(bank), start};
        pellix_request* req = vkl_scanner_prepare_request(s);
        int rc = substituted ? pellix_setup_pad_substituted_read(dev, req, &pos, counts, &s->scratch)
                             : pellix_setup_bank_read(dev, req, &pos, counts, &s->scratch);
        // The prepared request would report to read_stats; it is unhooked so that these checks
        // leave the statistics of the EB's scan alone.
        req->callback = nullptr;
        req->private_data = nullptr;
        // A failed setup is not submitted, but its code still goes to `on_status` like the status
        // of a read.
        if (rc == 0) rc = submit_wait(s, req);
        if (!on_status(rc)) break;
    }
    kvkl_free(counts);
    return true;
}

// Tells whether any pad status word of the EB is set, in whatever bank. The lock keeps the words
// from changing between the looks; an EB without info has no errors.
bool eb_has_errors(nand_dev* dev, uint32_t eb)
{
    bool any = false;
    kvkl_spin_lock(&dev->leb_lock);
    if (const pellix_eb_info* info = pellix_eb_info_get(dev, eb))
        for (uint32_t w : info->pad_status_bits) any = any || w;
    kvkl_spin_unlock(&dev->leb_lock);
    return any;
}

// The parity pad's chip in plane 0; without a LEB record pad 0 is taken.
uint32_t parity_chip(nand_dev* dev, uint32_t eb, uint32_t bank)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, eb);
    return pellix_chip_number(dev, bank, 0, rec ? rec->parity_pad[bank] : 0);
}

void scanner_thread(void* arg)
{
    auto* s = static_cast<vkl_scanner*>(arg);
    vkl_log* log = s->log;
    __atomic_store_n(&s->started, 1u, __ATOMIC_RELEASE);
    // The wait returns with the state locked, so the state read next is the one that ended it; it
    // must be unlocked on every path.
    kvkl_state_wait(&log->state, 3, VKL_LOG_RUNNING, VKL_LOG_AGENTS_QUIESCING, VKL_LOG_UNRECOVERABLE_ERROR);
    const uint32_t state = kvkl_state_get(&log->state);
    kvkl_state_unlock(&log->state);
    if (state != VKL_LOG_RUNNING) {
        end_thread(s);
        return;
    }
    // One request is held for the thread's whole life and reused for each read. The exits above
    // and below this point have none to give back.
    s->request = pellix_request_get(log->dev, PELLIX_GET_WAIT);
    if (!s->request) {
        end_thread(s);
        return;
    }
    // Scan time starts anew with each thread, while the other counters go on from the last one.
    if (log->groomer) std::atomic_ref<uint64_t>(log->groomer.load()->scan.scan_ms).store(0, std::memory_order_relaxed);
    uint64_t period = VKL_SCANNER_PERIOD_US;
    while (!stop_requested(s)) {
        uint64_t remaining = period;
        kvkl_spin_lock(&s->lock);
        // The lists are checked under the record's lock, which vkl_scanner_wake also takes. A
        // request queued before its wake is thus either seen here or finds the scanner asleep and
        // rouses it.
        while (!__atomic_load_n(&s->flags, __ATOMIC_ACQUIRE) && lists_empty(log)) {
            s->awake = 0;
            const uint64_t t0 = kvkl_time_us();
            const int r = kvkl_cv_wait(&s->cv, &s->lock, int64_t(remaining), 0);
            s->awake = 1;
            const uint64_t spent = kvkl_time_us() - t0;
            remaining = spent >= remaining ? 0 : remaining - spent;
            // A finished wait sets the rest to 0, which makes the next period a full one.
            if (r != 1 || remaining < tick_us()) {
                remaining = 0;
                break;
            }
        }
        kvkl_spin_unlock(&s->lock);
        if (stop_requested(s)) break;
        const uint64_t woke = kvkl_time_us();
        while (!stop_requested(s))
            if (vkl_log_eb* e = vkl_leb_next_to_scan(log))
                vkl_scanner_work_eb(s, e);
            else
                break;
        // Reached once the lists are drained, and also after a wait that ran out with nothing
        // queued, so the pads are checked on an idle log too.
        if (!stop_requested(s)) vkl_scanner_pad_checks(s);
        const uint64_t spent = kvkl_time_us() - woke;
        // An early wake does not restart the clock: with 40 s left and 10 s of work the next wait
        // is 30 s. If the work took 50 s, a full period follows.
        period = remaining > spent ? remaining - spent : VKL_SCANNER_PERIOD_US;
    }
    pellix_request_put(s->request->request);
    s->request = nullptr;
    // Nothing may touch the record after this: vkl_scanner_stop frees it as soon as it sees the
    // ended flag.
    end_thread(s);
}

int active_eb_value(void* v, uint32_t, kinfo_access* rd, kinfo_access*)
{
    if (!rd || rd->length < sizeof(uint32_t)) return -EINVAL;
    // The idle value -1 is cut to 16 bits, so readers see 65535 when no EB is being scanned.
    const uint32_t eb = uint32_t(__atomic_load_n(&static_cast<vkl_scanner*>(v)->active_eb, __ATOMIC_ACQUIRE)) & 0xffff;
    std::memcpy(rd->buf, &eb, sizeof eb);
    return 0;
}

using ull = unsigned long long;

int stats_show(kinfo_show_ctx* out, void* ctx)
{
    auto* log = static_cast<vkl_log*>(ctx);
    const vkl_scan_counters& c = log->groomer.load()->scan;
    nand_dev* dev = log->dev;
    kinfo_printf(out, "%llu %llu %llu\n", ull(get(c.scan_bits)), ull(get(c.scan_corrected)),
                 ull(get(c.scan_uncorrectable)));
    // The device may have more chips than the counters have room for; only the first
    // PELLIX_SCAN_CHIPS are listed, one line each.
    const uint32_t chips = std::min<uint32_t>(dev->total_pads * dev->banks * dev->planes, PELLIX_SCAN_CHIPS);
    for (uint32_t k = 0; k < chips; k++)
        kinfo_printf(out, "%llu %llu\n", ull(get(c.scan_chip_bits[k])), ull(get(c.scan_chip_corrected[k])));
    return 0;
}

int data_show(kinfo_show_ctx* out, void* ctx)
{
    const vkl_scan_counters& c = static_cast<vkl_log*>(ctx)->groomer.load()->scan;
    // Readers get bare numbers without names, so their order is the format: wakeups, EBs, pages,
    // bytes, then the rest with tune_passes last.
    kinfo_printf(out, "3 %llu", ull(get(c.selector_wakeups)));
    for (const uint64_t* v : {&c.ebs_scanned, &c.pages_read}) kinfo_printf(out, " %llu", ull(get(*v)));
    // The counter holds bits; the node shows bytes.
    kinfo_printf(out, " %llu", ull(get(c.scan_bits) / 8));
    for (const uint64_t* v :
         {&c.tune_skipped, &c.tune_runs, &c.urgent_grooms, &c.refresh_grooms, &c.scan_ms, &c.tune_passes})
        kinfo_printf(out, " %llu", ull(get(*v)));
    kinfo_printf(out, "\n");
    return 0;
}

}  // namespace

// ---- time and slots --------------------------------------------------------------

int64_t vkl_scan_now_s()
{
    // The system time counts units of 100 ns, hence the division by ten million. A clock set
    // before 1970 gives 0 rather than a negative time.
    const uint64_t s = kvkl_system_time() / 10000000ull;
    return s > EPOCH_1601_TO_1970_S ? int64_t(s - EPOCH_1601_TO_1970_S) : 0;
}

uint64_t vkl_scan_slot(uint32_t num_erase_blocks, uint32_t eb, int64_t now_s)
{
    // Spreads the EBs evenly over the day: EB 250 of 1000 gets 21600 s, or 06:00 UTC. The 64-bit
    // product cannot overflow for 32-bit EB numbers.
    const uint64_t into_day = uint64_t(eb) * VKL_SCAN_DAY_S / (num_erase_blocks ? num_erase_blocks : 1);
    const int64_t day = now_s < 0 ? 0 : now_s / VKL_SCAN_DAY_S * VKL_SCAN_DAY_S;
    int64_t slot = day + int64_t(into_day);
    // The result is never in the future: for a slot at 06:00, a call at 05:00 yields yesterday's
    // and one at 07:00 today's. Near time 0 it is held at 0.
    if (slot > now_s) slot -= VKL_SCAN_DAY_S;
    return slot < 0 ? 0 : uint64_t(slot);
}

bool vkl_scan_due(uint32_t scan_slot, uint32_t scan_interval, int64_t now_s)
{
    // The age counts from the nominal slot, not from the last scan, so a late scan does not push
    // back the next. Exactly one day is not yet due, one second more is. An interval of 0 means no
    // extra scans, and an age below 0 is not due.
    const int64_t age = now_s - int64_t(scan_slot);
    return age >= int64_t(VKL_SCAN_DAY_S) + 1 || (scan_interval && age > int64_t(scan_interval));
}

// A negative age, from a clock set back, also counts as young.
bool vkl_scan_young(nand_dev* dev, uint32_t eb, int64_t now_s) { return erase_age(dev, eb, now_s) < YOUNG_S; }

// ---- statistics ----------------------------------------------------------------------

bool vkl_scan_chip_dispersed(const vkl_scan_chip* c)
{
    // Products in 128 bits: the counts of the largest EB wrap 64-bit squares
    // of sums no sooner than 32-bit ones wrap their products.
    using u128 = unsigned __int128;
    // True when the mean of the squares exceeds twice the square of the mean, so a few reads carry
    // most errors. Counts 0, 0, 0, 8 give 128 < 256, dispersed; 2, 2, 2, 2 give 128 < 64, not.
    // Chips with hardly any errors are left out by the first bound.
    return c->bits && c->sum >= c->samples / 4 && u128(2) * c->sum * c->sum < u128(c->sum_sq) * c->samples;
}

uint64_t vkl_scan_chip_rate(const vkl_scan_chip* c)
{
    // Corrected bits per million bits read: 30 in 2000000 give 15. A chip that read nothing has
    // rate 0.
    return c->bits ? uint64_t((unsigned __int128)c->sum * 1000000 / c->bits) : 0;
}

// ---- one EB ----------------------------------------------------------------------------

pellix_request* vkl_scanner_prepare_request(vkl_scanner* s)
{
    // The same request is handed out each time, so the one before must have completed. Its read
    // counts are wiped here, while s->stats goes on adding up over the reads of an EB.
    pellix_request* req = s->request->request;
    pellix_request_reset(req);
    // The reset leaves the group count where the last completion took it:
    // a group of one, as a request fresh from the pools.
    std::atomic_ref<uint32_t>(req->outstanding).store(1, std::memory_order_relaxed);
    req->ioctx = s->request;
    req->eq_settings_banks = 0;
    req->flags = PELLIX_RF_SYNC;
    req->callback = read_stats;
    req->rber_stats = &s->counts;
    std::memset(&s->counts, 0, sizeof s->counts);
    req->private_data = &s->stats;
    return req;
}

void vkl_scanner_scan_eb(vkl_scanner* s, vkl_log* log, vkl_log_eb* e, uint32_t eb, const uint8_t* settings)
{
    nand_dev* dev = log->dev;
    vkl_scan_counters& c = log->groomer.load()->scan;
    // From here on s->stats belongs to this EB; the tuning decision and vkl_scan_evaluate read it
    // after the scan.
    std::memset(&s->stats, 0, sizeof s->stats);
    uint32_t pages = dev->block_num_pages;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, eb);
    const pellix_eb_info* info = pellix_eb_info_get(dev, eb);
    // A data EB with this flag uses fewer pages; the ones mapped out at its end are not read. Map
    // copies are scanned in full.
    if (rec && rec->role == PELLIX_LEB_ROLE_DATA && !pellix_leb_is_map_copy(dev, eb) && info &&
        (std::atomic_ref<const uint32_t>(info->flags).load() & PELLIX_EBI_LWL))
        pages = pages > dev->lwl_mapped_out_pages ? pages - dev->lwl_mapped_out_pages : 0;
    const uint32_t settings_bytes = dev->banks * dev->eq_settings * dev->total_pads;
    bool done = false;
    for (uint32_t p = 0; p < pages && !done && dev->banks; p++) {
        const uint32_t bank = p % dev->banks;
        for (uint32_t q = 0; q < dev->planes && !done; q++) {
            uint32_t start, length;
            plane_range(dev, eb, bank, q, &start, &length);
            if (length < dev->ecc_chunk_size) continue;
            pellix_request* req = vkl_scanner_prepare_request(s);
            // Settings too large for the request are left out, and the read then goes without
            // them.
            if (settings && settings_bytes <= sizeof req->eq_settings) {
                req->flags |= PELLIX_RF_EQ_SETTINGS;
                req->eq_settings_banks |= 1u << bank;
                std::memcpy(req->eq_settings, settings, settings_bytes);
            }
            const pellix_page_pos pos{uint16_t(eb), uint16_t(p), start};
            // A range that cannot be set up is skipped and does not count as a page read.
            if (pellix_setup_scan_read(dev, req, &pos, length, &s->counts, &s->scratch)) continue;
            const int status = submit_wait(s, req);
            add(c.pages_read, 1);
            // One uncorrectable read settles the EB's fate, so the rest is spared. The scan also
            // ends when the EB leaves the SCAN state or the thread is to stop.
            done = status == PELLIX_EUECC || kvkl_state_get(&e->proc_state) != VKL_LEB_PROC_SCAN || stop_requested(s);
        }
    }
    // The totals are added once per EB, also for a scan cut short. This comes before
    // vkl_scan_evaluate, which sets the `bits` of suspect chips to 0.
    add(c.scan_bits, s->stats.bits_read);
    add(c.scan_corrected, s->stats.corrected);
    add(c.scan_uncorrectable, s->stats.uncorrectable);
    for (uint32_t k = 0; k < PELLIX_SCAN_CHIPS; k++) {
        if (s->stats.chip[k].bits) add(c.scan_chip_bits[k], s->stats.chip[k].bits);
        if (s->stats.chip[k].sum) add(c.scan_chip_corrected[k], s->stats.chip[k].sum);
    }
    add(c.ebs_scanned, 1);
}

// Returns true when the EB must be groomed urgently. It changes `st`: chips found suspect lose
// their bits and gain a mark, which vkl_scanner_work_eb then counts toward retiring them.
bool vkl_scan_evaluate(nand_dev* dev, uint32_t eb, vkl_scan_stats* st)
{
    if (st->uncorrectable > 0) return true;
    // Nothing was read, so there is no verdict, and a shorter scan interval stays in force.
    if (st->bits_read == 0) return false;
    const bool is_young = young(dev, eb, vkl_scan_now_s());
    const uint32_t chips = std::min<uint32_t>(dev->banks * dev->planes * dev->total_pads, PELLIX_SCAN_CHIPS);
    uint32_t findings = 0;
    for (uint32_t k = 0; k < chips; k++) {
        vkl_scan_chip& c = st->chip[k];
        if (!vkl_scan_chip_dispersed(&c)) continue;
        if (is_young) {
            pellix_note_suspect_chip(dev, eb, k);
            c.suspect_marks++;
            // Without bits the chip is out of the averages, so that it is not marked a second time
            // for this EB.
            c.bits = 0;
        }
        findings++;
    }
    if (findings) {
        // Returns before the interval is cleared and before the averages are looked at.
        set_eb_flag(dev, eb, PELLIX_EBI_NOTIFY_CLOSE);
        return true;
    }
    for (uint32_t b = 0; b < dev->banks; b++) {
        for (uint32_t q = 0; q < dev->planes; q++) {
            uint64_t average = 0;
            uint32_t worst = 0;
            if (!is_young) {
                // In an older EB one bank and plane above the limit is enough, and no chip is
                // blamed.
                if (bank_plane_average(dev, st, b, q, &average, &worst) && average > dev->rw_limit) {
                    set_eb_flag(dev, eb, PELLIX_EBI_NOTIFY_CLOSE);
                    clear_interval(dev, eb);
                    return true;
                }
                continue;
            }
            // Removes the worst chip until the rest is within the limit. Rates 10, 10 and 100 with
            // rw_ratio 20 average 40; without the 100 they average 10, one finding. Each round
            // takes a chip out, so the loop ends.
            while (bank_plane_average(dev, st, b, q, &average, &worst) && average > dev->rw_ratio) {
                pellix_note_suspect_chip(dev, eb, worst);
                st->chip[worst].suspect_marks++;
                st->chip[worst].bits = 0;
                findings++;
            }
        }
    }
    clear_interval(dev, eb);
    return findings > 0;
}

// True when the EB's data should move before it becomes hard to read, through age or through the
// number of reads. An EB without info is left alone.
bool vkl_scanner_needs_refresh(nand_dev* dev, uint32_t eb, int64_t now_s)
{
    const pellix_eb_info* info = pellix_eb_info_get(dev, eb);
    if (!info) return false;
    const uint32_t erase_count = std::atomic_ref<const uint32_t>(info->erase_count).load();
    int64_t limit = DEFAULT_RETENTION_S;
    if (const pellix_eq_retention* r = dev->eq_table ? dev->eq_table->retention : nullptr; r && r->count) {
        // Takes the first grid point not below the erase count: with points 1000, 3000, 5000 and
        // 2000 erases, the second. Beyond the last point the last value holds.
        uint64_t i = 0;
        while (i + 1 < r->count && r->grid[i] < erase_count) i++;
        limit = r->values[i];
    }
    uint32_t reads = 0;
    // The highest entry decides, not the sum.
    for (const uint32_t& n : info->reads_since_erase)
        reads = std::max(reads, std::atomic_ref<const uint32_t>(n).load());
    const int64_t age = erase_age(dev, eb, now_s);
    // One day is added because the next regular scan comes only then; the EB must still be within
    // the margin at that time.
    const int64_t effective = pellix_eq_effective_age(dev, age + VKL_SCAN_DAY_S);
    const uint32_t read_limit = dev->eq_mid.read_limit ? dev->eq_mid.read_limit : DEFAULT_READ_LIMIT;
    // A negative age means the true age is unknown, so the EB is refreshed as a precaution.
    return age < 0 || limit - effective < REFRESH_MARGIN_S || reads > read_limit;
}

uint8_t vkl_scanner_check_parity_pads(vkl_scanner* s, uint32_t eb)
{
    nand_dev* dev = s->log->dev;
    uint8_t result = 0;
    bool ended = false;
    for (uint32_t b = 0; b < dev->banks && !ended; b++) {
        const bool read = first_chunk_reads(s, eb, b, false, [&](int status) {
            if (status == PELLIX_EUECC) {
                // The error is recorded against the bank's parity chip. Only this bank's reads
                // end; the next bank is still checked.
                vkl_leb_note_block_error(dev, eb, parity_chip(dev, eb, b), PARITY_ERROR_LEVEL);
                result = 1;
                return false;
            }
            if (status != 0 || stop_requested(s)) {
                // Any other failure, or a stop, ends the check of the whole EB with 0 and drops
                // what earlier banks found.
                result = 0;
                ended = true;
                return false;
            }
            return true;
        });
        if (!read) return 1;  // no buffer: the EB goes to grooming
    }
    return result;
}

bool vkl_scanner_check_bank(vkl_scanner* s, uint32_t eb, uint32_t bank)
{
    // The statuses are ignored on purpose: the verdict comes from the EB's pad status words, which
    // cover all banks. Without a buffer the answer is false.
    if (!first_chunk_reads(s, eb, bank, false, [](int) { return true; })) return false;
    return eb_has_errors(s->log->dev, eb);
}

bool vkl_scanner_recheck_pad(vkl_scanner* s, uint32_t eb, uint32_t bank)
{
    nand_dev* dev = s->log->dev;
    bool failed = false;
    // Putting the parity pad in the place of a data pad makes the read depend on it, so that
    // damage there shows up as an uncorrectable status.
    first_chunk_reads(s, eb, bank, true, [&](int status) {
        if (status != PELLIX_EUECC) return true;
        vkl_leb_note_block_error(dev, eb, parity_chip(dev, eb, bank), PARITY_ERROR_LEVEL);
        failed = true;
        return false;
    });
    return failed || eb_has_errors(dev, eb);
}

void vkl_scanner_check_suspect_pad(vkl_scanner* s, uint32_t bank)
{
    vkl_log* log = s->log;
    nand_dev* dev = log->dev;
    const uint32_t x = s->suspect_pad[bank];
    uint32_t deferred = 0;
    for (uint32_t eb = 0; eb < dev->num_erase_blocks; eb++) {
        // A stop leaves at once, without the summary; vkl_scanner_pad_checks still goes on to its
        // map rewrite.
        if (stop_requested(s)) return;
        const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, eb);
        if (pellix_leb_is_map_copy(dev, eb) || (rec && rec->role == PELLIX_LEB_ROLE_MAP_COPY) || !log->ebs) continue;
        const uint32_t fs = kvkl_state_get(&log->ebs[eb].func_state);
        if (fs == VKL_LEB_FUNC_WRITING || fs == VKL_LEB_FUNC_CLOSED) {
            // The second read is only made when the first found no error and the suspect pad is
            // this bank's parity pad. Its result is not used: what counts is the error it records.
            if (!vkl_scanner_check_bank(s, eb, bank) && rec && rec->parity_pad[bank] == x)
                vkl_scanner_recheck_pad(s, eb, bank);
        } else if (fs == VKL_LEB_FUNC_ERASED) {
            // An erased EB holds nothing to read, so it is only flagged and counted as deferred.
            set_eb_flag(dev, eb, PELLIX_EBI_NOTIFY_CLOSE);
            deferred++;
        }
    }
    // Overwrites the snapshot the suspects were picked from, which is why vkl_scanner_pad_checks
    // picks them for all banks before it checks the first.
    pellix_failure_counters_take(dev, s->failure_snapshot);
    kvkl_print("%s: Suspect pad %u on bank %u checked: at least %d retired %d deferred.\n", KVKL_LOG_VERBOSE,
               pellix_dev_name(dev), unsigned(x), unsigned(bank),
               x < PELLIX_MAX_EQ_PADS ? int(s->failure_snapshot[bank][x]) : 0, int(deferred));
}

void vkl_scanner_pad_checks(vkl_scanner* s)
{
    nand_dev* dev = s->log->dev;
    pellix_failure_counters_take(dev, s->failure_snapshot);
    const uint32_t planes = dev->planes ? dev->planes : 1;
    const uint32_t pads = std::min<uint32_t>(dev->total_pads, PELLIX_MAX_EQ_PADS);
    bool any = false;
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
        // ~0 stands for no suspect and clears what an earlier round left.
        s->suspect_pad[b] = ~0u;
        uint32_t worst = 0;
        for (uint32_t p = 0; p < PELLIX_MAX_EQ_PADS; p++) {
            // With two planes 10 failures become 5 and reach the threshold, while 9 become 4 and
            // do not.
            s->failure_snapshot[b][p] = uint8_t(s->failure_snapshot[b][p] / planes);
            // Only pads the device has can be picked; among equals the lowest number stays.
            if (p < pads && s->failure_snapshot[b][p] > s->failure_snapshot[b][worst]) worst = p;
        }
        if (b >= dev->banks || s->failure_snapshot[b][worst] < SUSPECT_PAD_FAILURES) continue;
        kvkl_print("%s: Pad %u on bank %u might be going bad. Checking due to at least %d failures.\n",
                   KVKL_LOG_VERBOSE, pellix_dev_name(dev), unsigned(worst), unsigned(b),
                   int(s->failure_snapshot[b][worst]));
        s->suspect_pad[b] = worst;
        any = true;
    }
    if (!any) return;
    pellix_lebmap* map = dev->lebmap;
    if (map) {
        kvkl_fast_mutex_lock(&map->mutex);
        // Holds back rewrites of the map copies while the checks may record many errors; one
        // rewrite at the end covers them. The mutex is not held during the checks.
        map->defer_rewrite = 1;
        kvkl_fast_mutex_unlock(&map->mutex);
    }
    for (uint32_t b = 0; b < dev->banks && b < PELLIX_MAX_BANKS; b++)
        if (s->suspect_pad[b] != ~0u) vkl_scanner_check_suspect_pad(s, b);
    if (map) {
        kvkl_fast_mutex_lock(&map->mutex);
        // If the flag was cleared meanwhile, no rewrite is made here.
        if (map->defer_rewrite) {
            pellix_lebmap_rewrite_copies(dev, 0);
            map->defer_rewrite = 0;
        }
        kvkl_fast_mutex_unlock(&map->mutex);
    }
}

// The caller hands over an EB taken from the scan lists. On every path it must leave the SCAN
// state, into a groom or through vkl_leb_scan_done.
void vkl_scanner_work_eb(vkl_scanner* s, vkl_log_eb* e)
{
    vkl_log* log = s->log;
    nand_dev* dev = log->dev;
    vkl_scan_counters& c = log->groomer.load()->scan;
    const uint32_t eb = uint32_t(e - log->ebs);
    const uint64_t t0 = kvkl_time_us();
    pellix_eb_info* info = pellix_eb_info_get(dev, eb);
    // Cleared before the scan, so that a flag found afterwards comes from this scan or later.
    if (info) std::atomic_ref<uint32_t>(info->flags).fetch_and(~uint32_t(PELLIX_EBI_NOTIFY_CLOSE));
    __atomic_store_n(&s->active_eb, int32_t(eb), __ATOMIC_RELEASE);
    const int64_t now_s = vkl_scan_now_s();
    // The slot moves before the reads, so that even a scan cut short counts as today's and the
    // selector does not ask again at once.
    if (info)
        std::atomic_ref<uint32_t>(info->scan_slot).store(uint32_t(vkl_scan_slot(dev->num_erase_blocks, eb, now_s)));
    vkl_scanner_scan_eb(s, log, e, eb, nullptr);
    if (stop_requested(s)) {
        // Detach waits: what the scan found so far decides nothing.
        vkl_leb_scan_done(log, e);
        __atomic_store_n(&s->active_eb, -1, __ATOMIC_RELEASE);
        return;
    }

    if (dev->eq_capable && dev->eq_current) {
        const vkl_scan_stats& st = s->stats;
        const bool is_young = young(dev, eb, now_s);
        // With ecc_hw_correction 40, a single read with 20 errors is already enough to tune.
        bool tune = st.uncorrectable > 0 || st.max_read_total >= dev->ecc_hw_correction / 2;
        if (!tune && is_young && st.bits_read > 0) {
            // The same tests as in vkl_scan_evaluate for young EBs, but without marking a chip.
            // They run first because the evaluation wipes the bits they need.
            for (uint32_t k = 0; k < PELLIX_SCAN_CHIPS && !tune; k++) tune = vkl_scan_chip_dispersed(&st.chip[k]);
            for (uint32_t b = 0; b < dev->banks && !tune; b++)
                for (uint32_t q = 0; q < dev->planes && !tune; q++) {
                    uint64_t average = 0;
                    uint32_t worst = 0;
                    tune = bank_plane_average(dev, &st, b, q, &average, &worst) && average > dev->rw_ratio;
                }
            if (!tune) clear_interval(dev, eb);
        }
        if (tune) add(c.tune_passes, vkl_eq_tune_eb(s, log, e, eb));
    }
    // Includes the time for tuning but not the evaluation or the parity check.
    add(c.scan_ms, (kvkl_time_us() - t0) / 1000);

    const bool urgent = vkl_scan_evaluate(dev, eb, &s->stats);
    // A threshold of 0 turns retiring off. Otherwise the marks add up over all EBs scanned by this
    // thread, and chip_retired keeps a chip from being retired twice.
    if (dev->chip_retire_threshold) {
        for (uint32_t k = 0; k < PELLIX_SCAN_CHIPS; k++) {
            s->chip_failures[k] += uint32_t(s->stats.chip[k].suspect_marks);
            if (s->chip_failures[k] < dev->chip_retire_threshold || s->chip_retired[k]) continue;
            s->chip_retired[k] = 1;
            kvkl_print("%s: Detected severe problem with chip %d, retiring it.\n", KVKL_LOG_VERBOSE,
                       pellix_dev_name(dev), int(k));
            pellix_retire_chip(dev, k);
        }
    }
    // An EB already found urgent skips the parity check, whose reads could change nothing about
    // the decision.
    if (urgent || vkl_scanner_check_parity_pads(s, eb)) {
        add(c.urgent_grooms, 1);
        vkl_leb_request_urgent_groom(log, eb);
    } else if (kvkl_state_get(&e->func_state) == VKL_LEB_FUNC_CLOSED && vkl_scanner_needs_refresh(dev, eb, now_s)) {
        // Only closed EBs come here; one still being written is not refreshed.
        add(c.refresh_grooms, 1);
        vkl_leb_request_groom(log, eb, VKL_GROOM_REASON_REFRESH);
    }
    // An EB that no groom list took (the log stopped running meanwhile, or
    // none was asked for) leaves the scan; one left in SCAN could never be
    // scanned or groomed again.
    if (kvkl_state_get(&e->proc_state) == VKL_LEB_PROC_SCAN) vkl_leb_scan_done(log, e);
    __atomic_store_n(&s->active_eb, -1, __ATOMIC_RELEASE);
}

// ---- life cycle ------------------------------------------------------------------------

int vkl_scanner_start(vkl_log* log)
{
    return vkl_scan_thread::start(
        log, log->scanner, &g_scanner_ptr_lock, scanner_thread, "-scan",
        "%s ERROR: Unable to alloc memory for scanner, thread exiting.\n",
        [](vkl_scanner* s) {
            // Set before the record is published: 0 would name a real EB and a real pad.
            s->active_eb = -1;
            for (uint32_t& p : s->suspect_pad) p = ~0u;
        },
        [log](vkl_scanner*) {
            // Needs log->scanner, so it runs after publication. Its result is ignored; the scanner
            // works without its nodes.
            if (log->groomer.load()->info_dir) vkl_scanner_kinfo(log);
        },
        [log](vkl_scanner*) {
            // The thread could not start, and the record is about to be freed; the node that
            // points to it must be gone by then.
            if (log->groomer.load()->scan.info_dir) kinfo_remove_tree(&log->groomer.load()->scan.info_dir);
        });
}

void vkl_scanner_stop(vkl_log* log)
{
    // The nodes read the record: they go before it does.
    vkl_scan_thread::stop(log->scanner, &g_scanner_ptr_lock, [log](vkl_scanner*) {
        if (log->groomer && log->groomer.load()->scan.info_dir) kinfo_remove_tree(&log->groomer.load()->scan.info_dir);
    });
}

// Queue the request first, then call this. The caller must not hold the log's lock: the scanner
// takes that one while holding its record's lock, so the two would block each other.
void vkl_scanner_wake(vkl_log* log)
{
    kvkl_spin_lock(&g_scanner_ptr_lock);
    if (vkl_scanner* s = log->scanner) {
        kvkl_spin_lock(&s->lock);
        // An awake scanner needs no signal, as it looks at the lists again before it sleeps.
        if (!s->awake) kvkl_cv_broadcast(&s->cv);
        kvkl_spin_unlock(&s->lock);
    }
    kvkl_spin_unlock(&g_scanner_ptr_lock);
}

int vkl_scanner_kinfo(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g || !g->info_dir || !log->scanner) return -EINVAL;
    kinfo_node* dir = nullptr;
    if (int rc = kinfo_mkdir(g->info_dir, "scanner", &dir)) return rc;
    // Kept in the groomer's counters so that vkl_scanner_stop can remove the whole directory.
    g->scan.info_dir = dir;
    // A node that cannot be linked is left out; the others are made.
    kinfo_create_show_node(dir, "stats", nullptr, stats_show, log);
    kinfo_create_show_node(dir, "data", nullptr, data_show, log);
    // This node holds the record itself, while the two above hold the log; it must never outlive
    // the record.
    kinfo_create_value_node(dir, "active-eb", KINFO_TYPE_UINT32, 0444, log->scanner, 4, active_eb_value, nullptr);
    return 0;
}
