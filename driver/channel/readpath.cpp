// Read issue, masked page reads, the depacketizer commands of a read and the
// synchronous read helpers.
#include "driver/channel/readpath.h"

#include <atomic>

#include "driver/channel/dma_desc.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/pellix_issue.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "talvex/card_consts.h"

namespace {

uint32_t round_up(uint32_t v, uint32_t unit) { return unit ? (v + unit - 1) / unit * unit : v; }

bool is_group_head(const pellix_request* req) { return req->group == req || req->group == nullptr; }

// The read's total: a group head carries its members' lengths too.
uint32_t read_total(const pellix_request* req)
{
    if (!is_group_head(req)) return 0;
    uint64_t t = req->length;
    for (const kvkl_list_entry* e = req->chain.flink; e && e != &req->chain; e = e->flink)
        t += pellix_request_from_chain(const_cast<kvkl_list_entry*>(e))->length;
    return t > 0xffffffffu ? 0xffffffffu : uint32_t(t);
}

void depkt(nand_dev* dev, pellix_request* req, uint32_t kind, uint32_t bytes)
{
    if (!bytes) return;
    uint32_t n = pellix_issue_depacketizer_command_no_req(dev, &req->log_layout, kind, 0, bytes, 0);
    pellix_request_resource_add(req, PELLIX_RES_DEPKT_CMD, n);
}

// A refused request: nothing was written for it; completion reports `rc`.
void refuse(pellix_request* req, int32_t rc)
{
    req->status = rc;
    req->flags |= PELLIX_RF_FAILED;
}

// Page position with a raw offset of payload offset `off` of the LEB.
void raw_position(nand_dev* dev, uint32_t leb, uint32_t off, pellix_page_pos* pos)
{
    pellix_addr_to_page(dev, pellix_addr_make(leb, off), pos);
    uint32_t c = dev->ecc_chunk_size;
    pos->offset += (dev->ecc_chunk_size_raw - c) * (pos->offset / c);
}

// Whether `payload` bytes from raw position `pos` stay within the LEB's usable pages.
bool fits_in_leb(nand_dev* dev, const pellix_page_pos* pos, uint32_t payload)
{
    uint64_t raw = uint64_t(payload / dev->ecc_chunk_size) * dev->ecc_chunk_size_raw;
    uint32_t usable = pellix_leb_usable_pages(dev, pos->leb);
    uint32_t off = pos->offset;
    for (uint32_t page = pos->page; raw && page < usable; page++, off = 0) {
        uint32_t size = pellix_page_raw_bytes(dev, pos->leb, page);
        raw -= size > off ? (raw < size - off ? raw : size - off) : 0;
    }
    return raw == 0;
}

void spans_lebs(nand_dev* dev, const pellix_page_pos* pos, uint32_t payload)
{
    kvkl_print("%s: read of %u bytes from %u:%u:%u spans LEBs.\n", KVKL_LOG_ERROR, pellix_dev_name(dev), payload,
               pos->leb, pos->page, pos->offset);
}

// Checks a read's buffer against what it delivers; false when it cannot take it.
bool buffer_ok(nand_dev* dev, pellix_request* req, uint32_t skip, uint32_t total, bool emit)
{
    // Validation leaves a request without a list to the type's own rule.
    if (!total || (!emit && !req->sgl)) return true;
    return pellix_dma_check(dev, req->sgl, req->sgl_offset + skip, total - skip) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces

int pellix_read_pages(nand_dev* dev, pellix_request* req, uint32_t payload)
{
    pellix_page_pos pos = req->first_page;
    if (!fits_in_leb(dev, &pos, payload)) {
        spans_lebs(dev, &pos, payload);
        return -EINVAL;
    }
    uint32_t raw = payload / dev->ecc_chunk_size * dev->ecc_chunk_size_raw;
    uint32_t usable = pellix_leb_usable_pages(dev, pos.leb);
    pellix_ecc_override_begin(dev, req);
    while (raw && pos.page < usable) {
        uint32_t size = pellix_page_raw_bytes(dev, pos.leb, pos.page);
        uint32_t n = size > pos.offset ? size - pos.offset : 0;
        if (n > raw) n = raw;
        if (n) pellix_bank_read(dev, req, &pos, n);
        raw -= n;
        pos.page++;
        pos.offset = 0;
    }
    pellix_ecc_override_end(dev, req);
    return 0;
}

void pellix_depacketize_range(nand_dev* dev, pellix_request* req, uint64_t lba, uint32_t bytes, uint8_t opcode)
{
    const pellix_log_layout* lay = &req->log_layout;
    uint32_t data = lay->packet_data_bytes;
    if (!data || lay->packet_bytes != data + 8) {
        depkt(dev, req, PELLIX_DEPKT_KIND_DELIVER, bytes);
        return;
    }
    uint64_t packets = bytes / data;
    while (packets) {
        // The header's low 32 bits count items from the command's LBA: split where they wrap.
        uint64_t to_wrap = (1ull << 32) - (lba & 0xffffffffu);
        uint32_t n = uint32_t(packets < to_wrap ? packets : to_wrap);
        uint32_t cmds = pellix_issue_depacketizer_command_no_req(dev, lay, PELLIX_DEPKT_KIND_PACKETS, lba,
                                                                 n * lay->packet_bytes, opcode);
        pellix_request_resource_add(req, PELLIX_RES_DEPKT_CMD, cmds);
        lba += n;
        packets -= n;
    }
    // A partial last packet: its header is passed unchecked, its bytes delivered.
    if (uint32_t rest = bytes % data) {
        depkt(dev, req, PELLIX_DEPKT_KIND_DISCARD, 8);
        depkt(dev, req, PELLIX_DEPKT_KIND_DELIVER, rest);
    }
}

// Bytes a masked read delivers: the wanted units of its page.
static uint32_t masked_wanted_bytes(nand_dev* dev, const pellix_request* req);

uint32_t pellix_request_xfer_bytes(nand_dev* dev, const pellix_request* req)
{
    if (req->type == PELLIX_REQ_MASKED_READ) return masked_wanted_bytes(dev, req);
    uint32_t t = read_total(req);
    if (req->data_format == PELLIX_FMT_CHECK_READ)
        return t < uint32_t(PELLIX_CHECK_READ_BYTES) ? t : uint32_t(PELLIX_CHECK_READ_BYTES);
    return t;
}

void pellix_request_dma(pellix_request* req, uint32_t direction, uint32_t skip)
{
    nand_dev* dev = req->channel;
    uint32_t total = pellix_request_xfer_bytes(dev, req);
    pellix_dma_cursor cur;
    pellix_dma_cursor_init(&cur, req, req->sgl, direction, skip);
    if (total > skip) pellix_dma_queue(&cur, total - skip);
    uint64_t sent = skip + cur.handed;
    if (sent != total && req->data_format != PELLIX_FMT_CHECK_READ && !pellix_channel_failed(dev))
        kvkl_print("%s: Mismatch in request transferred versus size: sent: %ld size: %d\n", KVKL_LOG_ERROR,
                   pellix_dev_name(dev), long(sent), int(total));
}

void pellix_dma_write_descriptors(nand_dev* dev, pellix_request* req)
{
    // A write carries its own length (group totals are a read's notion).
    pellix_dma_cursor cur;
    pellix_dma_cursor_init(&cur, req, req->sgl, PELLIX_DMA_WRITE, 0);
    pellix_dma_queue(&cur, req->length);
    if (cur.handed != req->length && !pellix_channel_failed(dev))
        kvkl_print("%s: Mismatch in request transferred versus size: sent: %ld size: %d\n", KVKL_LOG_ERROR,
                   pellix_dev_name(dev), long(cur.handed), int(req->length));
}

void pellix_depkt_discard_tail(nand_dev* dev)
{
    if (!dev->depkt_leftover) return;
    pellix_issue_depacketizer_command_no_req(dev, nullptr, PELLIX_DEPKT_KIND_DISCARD, 0, dev->depkt_leftover, 0);
    dev->depkt_leftover = 0;
}

// ---------------------------------------------------------------------------
// Read issue

// Checks a read and, with `emit`, writes its commands. Returns 0, or -22 for a
// read that must not reach the controller (refused when emitting).
static int do_read(nand_dev* dev, pellix_request* req, bool emit)
{
    auto fail = [&](int rc) {
        if (emit) refuse(req, rc);
        return rc;
    };
    uint32_t T = read_total(req);
    uint32_t D = 0;
    if (req->data_format == PELLIX_FMT_ZEROS) {
        if (!buffer_ok(dev, req, 0, T, emit)) return fail(-EINVAL);
        if (!emit) return 0;
        depkt(dev, req, PELLIX_DEPKT_KIND_ZEROS, T);
        req->depkt_end = dev->depkt_serial;
        pellix_request_dma(req, PELLIX_DMA_READ, 0);
        return 0;
    }
    if (T == 0) {
        if (emit) req->depkt_end = dev->depkt_serial;
        return 0;
    }

    uint32_t c = dev->ecc_chunk_size;
    const pellix_log_layout* lay = &req->log_layout;
    bool packets = req->data_format == PELLIX_FMT_PACKETS && !dev->bypass_ecc;
    bool check = req->data_format == PELLIX_FMT_CHECK_READ;
    if (packets && !lay->packet_data_bytes) {
        return fail(-EINVAL);
    }
    uint64_t F = uint64_t(T) + (packets ? 8ull * (T / lay->packet_data_bytes) : 0);
    uint32_t leb = pellix_addr_leb(req->addr);
    uint32_t off = pellix_addr_offset(req->addr);
    // The depacketizer counts in words: anything else would put the stream out of step.
    uint32_t word = dev->word_bytes ? dev->word_bytes : 8;
    if ((off | T) % word) {
        return fail(-EINVAL);
    }
    uint32_t h = off % c;
    uint64_t start = off - h;
    uint64_t to_read = F + h;

    // Resuming after a retry: the delivered chunks are not read again.
    uint32_t d = req->chunks_delivered;
    uint32_t r = 0, k = 0;
    if (d) {
        uint64_t passed = uint64_t(d) * c;
        if (passed >= to_read) {
            return fail(-EINVAL);
        }
        start += passed;
        to_read -= passed;
        uint64_t Dl = passed - h;
        if (packets) {
            uint32_t pb = lay->packet_bytes;
            uint64_t rel = start - lay->eb_header_bytes;
            r = rel % pb ? uint32_t(pb - rel % pb) : 0;
            k = uint32_t((Dl + pb - 1) / pb);
            Dl -= 8ull * k;
        }
        D = uint32_t(Dl);
    }
    if (uint64_t(D) + r > T) {
        return fail(-EINVAL);
    }
    uint32_t E = T - D - r;
    uint32_t rounded = round_up(uint32_t(to_read), c);

    // Nothing is written for a read that cannot complete.
    pellix_page_pos pos;
    raw_position(dev, leb, uint32_t(start), &pos);
    if (!fits_in_leb(dev, &pos, rounded)) {
        spans_lebs(dev, &pos, rounded);
        return fail(-EINVAL);
    }
    uint32_t check_bytes = PELLIX_CHECK_READ_BYTES;
    uint32_t xfer = check ? (E < check_bytes ? E : check_bytes) : T;
    if (!buffer_ok(dev, req, check ? 0 : D, check ? xfer : T, emit)) return fail(-EINVAL);
    if (!emit) return 0;

    // Leading bytes: the last read's tail and the head of the first chunk.
    uint32_t discard = dev->depkt_leftover + (d ? 0 : h);
    depkt(dev, req, PELLIX_DEPKT_KIND_DISCARD, discard);
    depkt(dev, req, PELLIX_DEPKT_KIND_DELIVER, r);
    dev->depkt_leftover = rounded - uint32_t(to_read);

    req->first_page = pos;
    pellix_read_pages(dev, req, rounded);
    pellix_count_add(dev->bytes_read, rounded);

    if (check && E > PELLIX_CHECK_READ_BYTES) {
        depkt(dev, req, PELLIX_DEPKT_KIND_DISCARD, E - PELLIX_CHECK_READ_BYTES);
        E = PELLIX_CHECK_READ_BYTES;
    }
    if (E) {
        if (packets)
            pellix_depacketize_range(dev, req, req->packet_addr + k, E,
                                     req->opcode ? req->opcode : uint8_t(PELLIX_DEFAULT_DATA_OPCODE));
        else
            depkt(dev, req, PELLIX_DEPKT_KIND_DELIVER, E);
    }
    req->depkt_end = dev->depkt_serial;
    // A read that collects per-pad statistics asks for the bit-flip count
    // report of its chunks (what the controller corrected by itself) and
    // retires once that report is in.
    if (req->flags & PELLIX_RF_RBER_STATS) {
        pellix_hwcmd_push(dev, talvex::card::nand_rber_report_reg, 1);
        dev->rber_serial = (dev->rber_serial + 1) & 0xffffff;
        req->rber_end = dev->rber_serial;
    }
    pellix_request_dma(req, PELLIX_DMA_READ, check ? 0 : D);
    return 0;
}

void pellix_issue_read(nand_dev* dev, pellix_request* req) { do_read(dev, req, true); }

// ---------------------------------------------------------------------------
// Masked page read

namespace {

struct masked_plan {
    uint32_t leb, page;
    uint32_t page_start;  // LEB payload offset of the page
    uint32_t page_bytes;  // payload bytes of the page
    uint32_t first;  // page offset where the units begin
    uint32_t first_unit;  // bytes of the first unit
    uint32_t unit;
    const uint8_t* mask;
};

bool plan_masked(nand_dev* dev, const pellix_request* req, masked_plan* p)
{
    pellix_page_pos pos;
    pellix_addr_to_page(dev, req->addr, &pos);
    p->leb = pos.leb;
    p->page = pos.page;
    p->page_bytes = pellix_page_payload_bytes(dev, pos.leb, pos.page);
    p->page_start = pellix_addr_offset(req->addr) - pos.offset;
    p->unit = req->log_layout.packet_bytes;
    p->mask = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(req->packet_span));
    if (!p->unit || !p->mask || !p->page_bytes || !dev->ecc_chunk_size) return false;
    uint32_t eb_header = req->log_layout.eb_header_bytes;
    if (pos.page == 0) {
        p->first = eb_header < p->page_bytes ? eb_header : p->page_bytes;
        p->first_unit = p->unit;
    } else {
        p->first = 0;
        uint64_t rel = uint64_t(p->page_start) - eb_header;
        p->first_unit = uint32_t(p->unit - rel % p->unit);
    }
    return true;
}

// Calls fn(begin, end, wanted) for each run of equal mask bits, in page offsets.
template <typename F>
void for_each_run(const masked_plan& p, F fn)
{
    uint32_t at = p.first, run_start = p.first;
    int run_bit = -1;
    for (uint32_t u = 0; u < PELLIX_MASK_UNITS && at < p.page_bytes; u++) {
        uint32_t len = u == 0 ? p.first_unit : p.unit;
        uint32_t end = at + len < p.page_bytes ? at + len : p.page_bytes;
        int bit = (p.mask[u / 8] >> (u % 8)) & 1;
        if (bit != run_bit) {
            if (run_bit >= 0) fn(run_start, at, run_bit == 1);
            run_start = at;
            run_bit = bit;
        }
        at = end;
    }
    if (run_bit >= 0) fn(run_start, at, run_bit == 1);
}

}  // namespace

static uint32_t masked_wanted_bytes(nand_dev* dev, const pellix_request* req)
{
    masked_plan p;
    if (!plan_masked(dev, req, &p)) return 0;
    uint32_t n = 0;
    for_each_run(p, [&](uint32_t a, uint32_t b, bool w) { n += w ? b - a : 0; });
    return n;
}

static int do_masked(nand_dev* dev, pellix_request* req, bool emit)
{
    auto fail = [&](int rc) {
        if (emit) refuse(req, rc);
        return rc;
    };
    masked_plan p;
    if (!plan_masked(dev, req, &p)) {
        return fail(-EINVAL);
    }
    uint32_t c = dev->ecc_chunk_size;
    // The wanted span of the page.
    uint32_t first_wanted = p.page_bytes, last_wanted = 0, total = 0;
    for_each_run(p, [&](uint32_t a, uint32_t b, bool w) {
        if (!w) return;
        if (a < first_wanted) first_wanted = a;
        last_wanted = b;
        total += b - a;
    });
    if (!total) {
        if (emit) req->depkt_end = dev->depkt_serial;
        return 0;
    }
    // Unwanted whole chunks at either end are not read; a retry skips the
    // chunks delivered before.
    uint32_t read_from = first_wanted / c * c + req->chunks_delivered * c;
    uint32_t read_end = round_up(last_wanted, c);
    if (read_from >= read_end) {
        return fail(-EINVAL);
    }
    uint32_t delivered = 0;
    for_each_run(p, [&](uint32_t a, uint32_t b, bool w) {
        if (w && a < read_from) delivered += (b < read_from ? b : read_from) - a;
    });
    pellix_page_pos pos;
    raw_position(dev, p.leb, p.page_start + read_from, &pos);
    if (!fits_in_leb(dev, &pos, read_end - read_from)) {
        spans_lebs(dev, &pos, read_end - read_from);
        return fail(-EINVAL);
    }
    if (!buffer_ok(dev, req, delivered, total, emit)) return fail(-EINVAL);
    if (!emit) return 0;

    depkt(dev, req, PELLIX_DEPKT_KIND_DISCARD, dev->depkt_leftover);
    uint32_t at = read_from;
    for_each_run(p, [&](uint32_t a, uint32_t b, bool w) {
        if (b > last_wanted) b = last_wanted;
        if (a < at) a = at;
        if (b <= a) return;
        if (a > at)  // bytes before the first run (the LEB header on page 0)
            depkt(dev, req, PELLIX_DEPKT_KIND_DISCARD, a - at);
        depkt(dev, req, w ? PELLIX_DEPKT_KIND_DELIVER : PELLIX_DEPKT_KIND_DISCARD, b - a);
        at = b;
    });
    dev->depkt_leftover = read_end - last_wanted;

    req->first_page = pos;
    pellix_read_pages(dev, req, read_end - read_from);
    pellix_count_add(dev->bytes_read, read_end - read_from);
    req->depkt_end = dev->depkt_serial;
    pellix_request_dma(req, PELLIX_DMA_READ, delivered);
    return 0;
}

void pellix_issue_masked_read(nand_dev* dev, pellix_request* req) { do_masked(dev, req, true); }

int pellix_read_check(pellix_request* req)
{
    if (req->type == PELLIX_REQ_READ) return do_read(req->channel, req, false);
    if (req->type == PELLIX_REQ_MASKED_READ) return do_masked(req->channel, req, false);
    return 0;
}

// ---------------------------------------------------------------------------
// Synchronous helpers

namespace {

struct completion_wait {
    kvkl_spinlock lock;
    kvkl_cv cv;
    completion_wait()
    {
        kvkl_spin_lock_init(&lock);
        kvkl_cv_init(&cv);
    }
};

// Waiters are spread over a table by their context: one lock and condition
// for every context of every card made each completion wake, and contend
// with, every synchronous waiter in the process (a wrong wake-up only costs
// a re-check, so contexts sharing a slot stay correct).
constexpr size_t kWaitSlots = 64;  // the hash below keeps its top 6 bits

completion_wait& waits(const varkel_ioctx* ctx)
{
    static completion_wait w[kWaitSlots];
    const uint64_t a = reinterpret_cast<uintptr_t>(ctx) >> 3;
    return w[(a * 0x9E3779B97F4A7C15ull) >> 58];
}

}  // namespace

void varkel_ioctx_wait(varkel_ioctx* ctx)
{
    completion_wait& w = waits(ctx);
    kvkl_spin_lock(&w.lock);
    while (!(std::atomic_ref<uint32_t>(ctx->flags).load() & VARKEL_IOCTX_DONE)) kvkl_cv_wait(&w.cv, &w.lock, -1, 0);
    kvkl_spin_unlock(&w.lock);
}

void varkel_ioctx_signal(varkel_ioctx* ctx)
{
    completion_wait& w = waits(ctx);
    kvkl_spin_lock(&w.lock);
    std::atomic_ref<uint32_t>(ctx->flags).fetch_or(VARKEL_IOCTX_DONE);
    kvkl_cv_broadcast(&w.cv);
    kvkl_spin_unlock(&w.lock);
}

namespace {

// Maps the caller's buffer into the request and submits it: 0, or -14 (the
// request put) when the buffer cannot be mapped.
int32_t map_and_submit(varkel_ioctx* ctx, void* buffer, uint32_t length)
{
    pellix_request* req = ctx->request;
    if (varkel_ll_map_user_pages(ctx, &req->sgl, buffer, length)) {
        pellix_request_put(req);
        return -EFAULT;
    }
    req->flags |= PELLIX_RF_SYNC;
    std::atomic_ref<uint32_t>(ctx->flags).store(0);
    varkel_make_request(req);
    return 0;
}

// The same, then waits for its completion and puts it: its status, or -14.
int32_t map_and_run(varkel_ioctx* ctx, void* buffer, uint32_t length)
{
    const int32_t rc = map_and_submit(ctx, buffer, length);
    return rc ? rc : varkel_read_finish(ctx);
}

}  // namespace

int32_t varkel_read_start(nand_dev* dev, uint64_t addr, void* buffer, uint32_t length, uint64_t flags,
                          varkel_ioctx** out)
{
    *out = nullptr;
    uint32_t word = dev->word_bytes ? dev->word_bytes : 8;
    if (pellix_addr_offset(addr) % word) {
        kvkl_print("unaligned read: %u:%u\n", KVKL_LOG_ERROR, pellix_addr_leb(addr), pellix_addr_offset(addr));
        return -EINVAL;
    }
    if (length % word) {
        kvkl_print("invalid size: %d\n", KVKL_LOG_ERROR, int(length));
        return -EINVAL;
    }
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    if (!ctx) return -ENOMEM;
    pellix_request* req = ctx->request;
    req->flags |= flags;
    req->type = PELLIX_REQ_READ;
    req->data_format = PELLIX_FMT_RAW;
    req->addr = addr;
    req->length = length;
    const int32_t rc = map_and_submit(ctx, buffer, length);
    if (rc == 0) *out = ctx;
    return rc;
}

int32_t varkel_read_finish(varkel_ioctx* ctx)
{
    varkel_ioctx_wait(ctx);
    pellix_request* req = ctx->request;
    const int32_t status = req->status;
    pellix_request_put(req);
    return status;
}

int32_t varkel_sync_read(nand_dev* dev, uint64_t addr, void* buffer, uint32_t length, uint64_t flags)
{
    varkel_ioctx* ctx = nullptr;
    const int32_t rc = varkel_read_start(dev, addr, buffer, length, flags, &ctx);
    return rc ? rc : varkel_read_finish(ctx);
}

int32_t varkel_sync_page_program(nand_dev* dev, uint64_t addr, const void* buffer, uint32_t length)
{
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    if (!ctx) return -ENOMEM;
    pellix_request* req = ctx->request;
    req->type = PELLIX_REQ_PAGE_PROGRAM;
    req->data_format = PELLIX_FMT_RAW;
    req->addr = addr;
    req->length = length;
    req->flags |= PELLIX_RF_FLUSH;
    req->sync_class = 2;
    return map_and_run(ctx, const_cast<void*>(buffer), length);
}

int32_t varkel_prepare_read_packets(nand_dev* dev, uint64_t addr, const pellix_log_layout* layout, void* buffer,
                                    uint32_t packets, pellix_request** out)
{
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    if (!ctx) return -ENOMEM;
    pellix_request* req = ctx->request;
    req->type = PELLIX_REQ_READ;
    req->data_format = PELLIX_FMT_PACKETS;
    req->addr = addr;
    req->length = packets * layout->packet_data_bytes;
    req->opcode = PELLIX_PREPARED_READ_OPCODE;
    req->packet_addr = PELLIX_PREPARED_READ_LBA;
    req->log_layout = *layout;
    req->packet_span = packets;
    if (varkel_ll_map_user_pages(ctx, &req->sgl, buffer, req->length)) {
        pellix_request_put(req);
        return -EFAULT;
    }
    *out = req;
    return 0;
}
