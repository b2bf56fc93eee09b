// The scan through the closing indexes: a closed EB is walked by its
// closing index and its index pages (a few packets) instead of by every
// packet; only system records are read at their positions. EBs without a
// usable index (the open tail, an incomplete or damaged index) are read
// entry by entry.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "driver/channel/append.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_scan.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/le_bytes.h"

namespace {

constexpr uint32_t TAG = kvkl_tag("VKLI");
constexpr uint32_t ATTACH_STATE_DETACHING = 3;
constexpr uint64_t ADDR_MASK = 0x00FFFFFFFFFFFFFFull;

const char* card(const vkl_log* log) { return pellix_dev_name(log->dev); }

// Index chunk head words the walk reads.
enum : uint32_t {
    CHUNK_USED = 12,
    CHUNK_STEP = 16,
    CHUNK_OPEN_OFFSET = 20,
    CHUNK_CHAIN = 24,
    CHUNK_SEQUENCE = 32,
};

int grow(vkl_eb_index_state* st, uint32_t pages, uint32_t page_bytes, uint32_t raw_bytes)
{
    const uint64_t want = uint64_t(pages) * page_bytes;
    if (want > 0xFFFFFFFFull) return -ENOMEM;
    if (st->capacity < pages || st->page_bytes != page_bytes) {
        kvkl_free(st->pages);
        st->pages = static_cast<uint8_t*>(kvkl_malloc(size_t(want), TAG));
        st->capacity = st->pages ? pages : 0;
        if (!st->pages) return -ENOMEM;
    }
    if (st->raw_bytes != raw_bytes) {
        for (uint8_t*& b : st->raw) {
            kvkl_free(b);
            b = nullptr;
        }
        st->raw_bytes = 0;
        for (uint8_t*& b : st->raw)
            if (!(b = static_cast<uint8_t*>(kvkl_malloc(raw_bytes, TAG)))) return -ENOMEM;
        st->raw_bytes = raw_bytes;
    }
    st->page_bytes = page_bytes;
    st->page_count = pages;
    return 0;
}

// One index-page read in flight.
struct page_read {
    varkel_ioctx* ctx;  // null when the read was not started
    int start_error;
    uint64_t entry;  // footer-table form: page, packets, offset
    uint8_t* raw;
};

// Starts the read of index page `entry` into `rd->raw`: 0, -EINVAL for an
// entry out of range, -ENOENT when the read cannot be started.
int start_page_read(vkl_log* log, uint16_t eb, const vkl_eb_index_state* st, page_read* rd, uint32_t largest,
                    uint32_t read_flags)
{
    nand_dev* dev = log->dev;
    const uint32_t page = vkl_eb_index_entry_page(rd->entry);
    const uint32_t packets = vkl_eb_index_entry_packets(rd->entry);
    const uint32_t offset = vkl_eb_index_entry_offset(rd->entry);
    const uint32_t pkt = log->geometry.packet_bytes;
    const uint32_t word = dev->word_bytes ? dev->word_bytes : 8;
    rd->ctx = nullptr;
    if (page >= st->page_count || packets == 0 || packets > largest || offset < log->geometry.opener_bytes ||
        uint64_t(offset) + uint64_t(packets) * pkt > st->closer || offset % word || (packets * pkt) % word)
        return -EINVAL;
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    if (!ctx) return -ENOENT;
    pellix_request* req = ctx->request;
    req->flags |= read_flags;
    req->type = PELLIX_REQ_READ;
    req->data_format = PELLIX_FMT_RAW;
    req->addr = pellix_addr_make(eb, offset);
    req->length = packets * pkt;
    if (varkel_ll_map_user_pages(ctx, &req->sgl, rd->raw, req->length)) {
        pellix_request_put(req);
        return -ENOENT;
    }
    req->flags |= PELLIX_RF_SYNC;
    std::atomic_ref<uint32_t>(ctx->flags).store(0);
    rd->ctx = ctx;
    varkel_make_request(req);
    return 0;
}

// Waits for a read started by start_page_read and gives its request back:
// the read's status.
int32_t finish_page_read(page_read* rd)
{
    varkel_ioctx_wait(rd->ctx);
    pellix_request* req = rd->ctx->request;
    const int32_t status = req->status;
    pellix_request_put(req);
    rd->ctx = nullptr;
    return status;
}

// Puts a page as read into its slot, packet headers stripped: 0, or -EINVAL
// when a packet of it is no index chunk.
int store_page(vkl_log* log, vkl_eb_index_state* st, const page_read* rd)
{
    nand_dev* dev = log->dev;
    const uint32_t pkt = log->geometry.packet_bytes;
    const uint32_t hdr = pkt - dev->packet_data_bytes;
    const uint32_t packets = vkl_eb_index_entry_packets(rd->entry);
    uint8_t* out = st->pages + size_t(vkl_eb_index_entry_page(rd->entry)) * st->page_bytes;
    std::memset(out, 0, st->page_bytes);
    for (uint32_t k = 0; k < packets; k++) {
        const uint8_t* p = rd->raw + size_t(k) * pkt;
        if (p[0] != PELLIX_OP_INDEX_CHUNK) return -EINVAL;
        std::memcpy(out + size_t(k) * dev->packet_data_bytes, p + hdr, dev->packet_data_bytes);
    }
    return 0;
}

// Reads the pages the footer names and, from each page, the older page it
// links to, VKL_INDEX_READS_IN_FLIGHT at a time. Pages are taken up in the
// order they were asked for (footer entries first, then links as their
// pages arrive), so the outcome is that of reading them one by one: every
// page is read once, a link to a page already asked for is passed over, and
// a chain that loops ends at the page count. 0, -EINVAL (an entry out of
// range, a packet that is no index chunk), -ENOENT (a read that could not
// be started or failed) or -ENOMEM; `seen` marks the pages read.
int read_pages(vkl_log* log, uint16_t eb, vkl_eb_index_state* st, const vkl_eb_index* ix, uint8_t* seen,
               uint32_t read_flags)
{
    const uint32_t pages = st->page_count, largest = ix->largest_page;
    // Footer entries (at most 32) and one link per page read.
    const uint32_t room = VKL_EB_INDEX_MAX_ENTRIES + pages;
    uint64_t* want = static_cast<uint64_t*>(kvkl_zalloc(sizeof(uint64_t) * room, TAG));
    if (!want) return -ENOMEM;
    uint32_t queued = 0;
    for (uint32_t k = 0; k < ix->entry_count && k < VKL_EB_INDEX_MAX_ENTRIES; k++) {
        const uint64_t e = ix->entries[k];
        if (!vkl_eb_index_entry_offset(e)) continue;
        if (vkl_eb_index_entry_page(e) >= pages || vkl_eb_index_entry_packets(e) > largest) {
            kvkl_free(want);
            return -EINVAL;
        }
        want[queued++] = e;
    }
    page_read ring[VKL_INDEX_READS_IN_FLIGHT] = {};
    uint32_t next = 0, reads = 0, head = 0, in_flight = 0;
    int r = 0;
    for (;;) {
        while (!r && in_flight < VKL_INDEX_READS_IN_FLIGHT && next < queued && reads < pages) {
            const uint64_t e = want[next++];
            const uint32_t page = vkl_eb_index_entry_page(e);
            if (seen[page]) continue;
            seen[page] = 1;
            reads++;
            page_read& rd = ring[(head + in_flight) % VKL_INDEX_READS_IN_FLIGHT];
            rd.entry = e;
            rd.raw = st->raw[(head + in_flight) % VKL_INDEX_READS_IN_FLIGHT];
            rd.start_error = start_page_read(log, eb, st, &rd, largest, read_flags);
            in_flight++;
        }
        if (!in_flight) break;
        // The oldest read first: after an error the rest only drain.
        page_read& rd = ring[head];
        head = (head + 1) % VKL_INDEX_READS_IN_FLIGHT;
        in_flight--;
        const int32_t status = rd.ctx ? finish_page_read(&rd) : 0;
        if (r) continue;
        if (rd.start_error) {
            r = rd.start_error;
            continue;
        }
        if (status) {
            kvkl_print("%s: index page %u of EB %d does not read (%d); reading the EB entry by entry\n",
                       KVKL_LOG_VERBOSE, card(log), vkl_eb_index_entry_page(rd.entry), int(eb), int(status));
            r = -ENOENT;
            continue;
        }
        r = store_page(log, st, &rd);
        if (r) continue;
        const uint64_t chain =
            le::get64(st->pages + size_t(vkl_eb_index_entry_page(rd.entry)) * st->page_bytes + CHUNK_CHAIN);
        if (vkl_eb_index_entry_offset(chain) && vkl_eb_index_entry_page(chain) < pages &&
            !seen[vkl_eb_index_entry_page(chain)] && queued < room)
            want[queued++] = chain;
    }
    kvkl_free(want);
    return r;
}

// The part of a run [offset, offset + count * step) outside the EB's hole:
// before it, then after it.
int dispatch_around_hole(vkl_log_scan_ctx* ctx, uint16_t eb, uint32_t offset, uint8_t opcode, uint64_t address,
                         uint32_t count, uint32_t step)
{
    const vkl_log_eb_hole& hole = ctx->log->ebs[eb].hole;
    if (hole.end_offset <= hole.first_offset) return vkl_index_entry_dispatch(ctx, eb, offset, opcode, address, count);
    const uint64_t end = uint64_t(offset) + uint64_t(count) * step;
    int r = 0;
    if (offset < hole.first_offset) {
        const uint64_t stop = end < hole.first_offset ? end : hole.first_offset;
        const uint32_t n = uint32_t((stop - offset + step - 1) / step);
        r = vkl_index_entry_dispatch(ctx, eb, offset, opcode, address, n);
    }
    if (!r && end > hole.end_offset) {
        const uint32_t from = offset > hole.end_offset ? offset : hole.end_offset;
        const uint32_t skipped = (from - offset + step - 1) / step;
        if (skipped < count)
            r = vkl_index_entry_dispatch(ctx, eb, offset + skipped * step, opcode, address + skipped, count - skipped);
    }
    return r;
}

// How many index words ahead of the one dispatched the consumer hears of a
// data run: first far, then near (what the far hint fetched lets the near
// one find the next thing to fetch).
constexpr uint32_t AHEAD_FAR = 12, AHEAD_NEAR = 6;

// Walks the pages in order: each index word describes entries in the order
// they lie in the EB.
int vkl_eb_index_walk(vkl_log_scan_ctx* ctx, uint16_t eb, vkl_eb_index_state* st, uint32_t limit)
{
    vkl_log* log = ctx->log;
    auto* const ahead = ctx->ops->index_ahead;
    for (uint32_t p = 0; p < st->page_count; p++) {
        const uint8_t* page = st->pages + size_t(p) * st->page_bytes;
        const uint32_t used = le::get32(page + CHUNK_USED);
        const uint32_t step = le::get32(page + CHUNK_STEP);
        uint32_t cur = le::get32(page + CHUNK_OPEN_OFFSET);
        if (step != log->geometry.packet_bytes || uint64_t(PELLIX_INDEX_HEAD_BYTES) + 8ull * used > st->page_bytes)
            return -EINVAL;
        uint32_t pending = 0;
        auto hint = [&](uint32_t j, bool near) {
            if (j >= used) return;
            const uint64_t w = le::get64(page + PELLIX_INDEX_HEAD_BYTES + 8 * j);
            const uint32_t top = uint32_t(w >> 56);
            if (top >= 1 && top <= 127) ahead(ctx, w & ADDR_MASK, near);
        };
        for (uint32_t i = 0; i < used; i++) {
            if (ahead) {
                hint(i + AHEAD_FAR, false);
                hint(i + AHEAD_NEAR, true);
            }
            const uint64_t w = le::get64(page + PELLIX_INDEX_HEAD_BYTES + 8 * i);
            const uint32_t top = uint32_t(w >> 56);
            uint8_t opcode;
            uint32_t count;
            if (top == PELLIX_INDEX_MARKER) {
                cur = uint32_t(w);
                pending = uint32_t(w >> 32) & 0xFFFF;
                continue;
            }
            if (top >= 1 && top <= 127) {
                opcode = VKL_OP_DATA;
                count = top + 1;
            } else {
                opcode = uint8_t(top);
                count = pending ? pending : 1;
            }
            pending = 0;
            const uint32_t offset = cur;
            cur += step * count;
            if (offset >= limit) continue;
            if (uint64_t(offset) + uint64_t(count) * step > limit) count = (limit - offset) / step;
            if (!count) continue;
            int r = dispatch_around_hole(ctx, eb, offset, opcode, w & ADDR_MASK, count, step);
            if (r) return r;
        }
    }
    return 0;
}

// Reads one EB's closing index and its pages into `st` and checks them,
// touching nothing of the scan: 0, -ENOENT, -EINVAL or -ENOMEM as
// vkl_eb_index_load says.
int index_fetch(vkl_log* log, uint16_t eb, vkl_eb_index_state* st, uint32_t read_flags)
{
    nand_dev* dev = log->dev;
    int r = vkl_eb_index_read(dev, &st->index, eb, &st->closer, read_flags);
    // An index that does not read (the open tail's erased footer, a torn
    // one) leaves the EB to be read entry by entry.
    if (r == -ENOMEM) return r;
    if (r) return r == -EINVAL ? -EINVAL : -ENOENT;
    const auto* ix = static_cast<const vkl_eb_index*>(st->index);
    if ((ix->flags & VKL_EB_INDEX_FLAG_INCOMPLETE) || ix->largest_page == 0 || ix->page_count == 0) return -ENOENT;
    const uint32_t pages = ix->page_count, largest = ix->largest_page;
    r = grow(st, pages, dev->packet_data_bytes * largest, log->geometry.packet_bytes * largest);
    if (r) return r;
    if (pellix_eb_info* ebi = pellix_eb_info_get(dev, eb)) ebi->footer_units = pages * largest;
    uint8_t* seen = static_cast<uint8_t*>(kvkl_zalloc(pages, TAG));
    if (!seen) return -ENOMEM;
    r = read_pages(log, eb, st, ix, seen, read_flags);
    // Every page must have been read and carry its own number.
    for (uint32_t p = 0; !r && p < pages; p++) {
        if (!seen[p])
            r = -EINVAL;
        else if ((st->pages[size_t(p) * st->page_bytes + CHUNK_SEQUENCE] |
                  st->pages[size_t(p) * st->page_bytes + CHUNK_SEQUENCE + 1] << 8) != int(p))
            r = -EINVAL;
    }
    kvkl_free(seen);
    return r;
}

// Walks an index that index_fetch read, leaving out the entries at or
// after `end` when it lies in this EB.
int index_walk(vkl_log_scan_ctx* ctx, uint16_t eb, vkl_eb_index_state* st, uint64_t end)
{
    uint32_t limit = st->closer;
    if (end != ~0ull && pellix_addr_leb(end) == eb && pellix_addr_offset(end) < limit) limit = pellix_addr_offset(end);
    return vkl_eb_index_walk(ctx, eb, st, limit);
}

// Reads the closing indexes of the next EBs of the chain while the scan
// walks the current one: on a large card the reads and the walks cost
// about the same, and neither needs the other. The reads go on a thread of
// their own, up to READ_AHEAD EBs ahead, so that neither side waits for
// the other's every step; where no thread can be started, each EB's index
// is read when its turn comes. Ask k goes into states[k % READ_AHEAD], which
// the scan asks again only once it is done with it.
constexpr uint32_t READ_AHEAD = 4;

struct index_reader {
    vkl_log* log;
    uint32_t read_flags;
    vkl_eb_index_state states[READ_AHEAD];
    uint16_t ebs[READ_AHEAD];
    int results[READ_AHEAD];
    uint32_t taken;  // asks the scan has taken
    std::atomic<uint32_t> asked;  // by the scan
    std::atomic<uint32_t> fetched;  // by the thread
    std::atomic<bool> stop;
    bool threaded;
    kvkl_event go, done;
    std::atomic<uint32_t> refs;  // the scan's and the thread's
};

void reader_put(index_reader* rd)
{
    if (rd->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (vkl_eb_index_state& st : rd->states) vkl_eb_index_state_free(&st);
    kvkl_event_destroy(&rd->go);
    kvkl_event_destroy(&rd->done);
    rd->~index_reader();
    kvkl_free(rd);
}

void reader_thread(void* arg)
{
    auto* rd = static_cast<index_reader*>(arg);
    uint32_t k = 0;
    for (;;) {
        while (k == rd->asked.load(std::memory_order_acquire) && !rd->stop.load(std::memory_order_acquire))
            kvkl_event_wait(&rd->go, KVKL_WAIT_FOREVER, 0);
        if (k == rd->asked.load(std::memory_order_acquire)) break;
        const uint32_t slot = k % READ_AHEAD;
        rd->results[slot] = index_fetch(rd->log, rd->ebs[slot], &rd->states[slot], rd->read_flags);
        rd->fetched.store(++k, std::memory_order_release);
        kvkl_event_set(&rd->done);
    }
    reader_put(rd);
}

index_reader* reader_start(vkl_log* log, uint32_t read_flags)
{
    void* mem = kvkl_zalloc(sizeof(index_reader), TAG);
    if (!mem) return nullptr;
    auto* rd = new (mem) index_reader{};
    rd->log = log;
    rd->read_flags = read_flags;
    kvkl_event_init(&rd->go, 1, 0);
    kvkl_event_init(&rd->done, 1, 0);
    rd->refs.store(2, std::memory_order_relaxed);
    auto* pipeline = static_cast<pellix_pipeline*>(log->dev->pipeline);
    rd->threaded = pipeline && kvkl_create_thread(reader_thread, rd, pipeline, "%s-ixread", card(log)) == 0;
    if (!rd->threaded) rd->refs.store(1, std::memory_order_relaxed);
    return rd;
}

uint32_t reader_asked(const index_reader* rd) { return rd->asked.load(std::memory_order_relaxed); }

// Asks for `eb`'s index: false when READ_AHEAD asks are already out.
bool reader_ask(index_reader* rd, uint16_t eb)
{
    const uint32_t k = reader_asked(rd);
    if (k - rd->taken >= READ_AHEAD) return false;
    rd->ebs[k % READ_AHEAD] = eb;
    rd->asked.store(k + 1, std::memory_order_release);
    if (rd->threaded) kvkl_event_set(&rd->go);
    return true;
}

// The oldest ask not yet taken: the outcome of its read (made now without
// the thread), its state in `*st`.
int reader_take(index_reader* rd, vkl_eb_index_state** st)
{
    const uint32_t slot = rd->taken++ % READ_AHEAD;
    *st = &rd->states[slot];
    if (!rd->threaded) return index_fetch(rd->log, rd->ebs[slot], *st, rd->read_flags);
    while (rd->fetched.load(std::memory_order_acquire) < rd->taken) kvkl_event_wait(&rd->done, KVKL_WAIT_FOREVER, 0);
    return rd->results[slot];
}

// Waits for the reads asked for and drops them.
void reader_drop(index_reader* rd)
{
    vkl_eb_index_state* st;
    while (rd->taken != reader_asked(rd))
        if (rd->threaded)
            reader_take(rd, &st);
        else
            rd->taken++;
}

void reader_stop(index_reader* rd)
{
    reader_drop(rd);
    if (rd->threaded) {
        rd->stop.store(true, std::memory_order_release);
        kvkl_event_set(&rd->go);
    }
    reader_put(rd);
}

}  // namespace

void vkl_eb_index_state_free(vkl_eb_index_state* st)
{
    kvkl_free(st->index);
    kvkl_free(st->pages);
    for (uint8_t* b : st->raw) kvkl_free(b);
    std::memset(st, 0, sizeof *st);
}

int vkl_eb_index_load(vkl_log_scan_ctx* ctx, uint16_t eb, vkl_eb_index_state* st, uint64_t end, uint32_t read_flags)
{
    const int r = index_fetch(ctx->log, eb, st, read_flags);
    return r ? r : index_walk(ctx, eb, st, end);
}

int vkl_index_entry_dispatch(vkl_log_scan_ctx* ctx, uint16_t eb, uint32_t offset, uint8_t opcode, uint64_t address,
                             uint32_t count)
{
    vkl_log* log = ctx->log;
    const vkl_log_scan_ops* ops = ctx->ops;
    const uint64_t position = pellix_addr_make(eb, offset);
    const uint32_t pkt = log->geometry.packet_bytes;
    switch (vkl_opcode_class(opcode)) {
    case VKL_OP_CHECKPOINT_NOTE:
    case VKL_OP_FORMAT_STAMP:
    case VKL_OP_MD_HEADER:
    case VKL_OP_MD_BLOCK:
    case VKL_OP_MD_TRAILER:
    case VKL_OP_SKIP_8E:
    case VKL_OP_SKIP_8F: return 0;
    case VKL_OP_DATA:
        if (address >= VKL_MAX_USER_LBA || uint64_t(address) + count > VKL_MAX_USER_LBA) return -EINVAL;
        return ops->data && ops->index_run ? ops->index_run(ctx, position, address, count) : 0;
    case VKL_OP_SYSTEM: break;
    default:
        kvkl_print("%s: Found inappropriate opcode (%2x) in index: %d+%d\n", KVKL_LOG_ERROR, card(log),
                   unsigned(opcode), int(eb), int(offset));
        return -EINVAL;
    }
    void* buf = log->scan_buffer;
    for (uint32_t k = 0; k < count; k++) {
        const uint64_t at = pellix_addr_make(eb, offset + k * pkt);
        int r = 0;
        switch (vkl_system_lba_classify(address + k, nullptr)) {
        case VKL_SYSLBA_LEB_RECORD:
            if (!ops->leb_record) break;
            if ((r = varkel_sync_read(log->dev, at, buf, VKL_LEB_RECORD_BYTES, 0))) return r;
            vkl_leb_record_normalise(static_cast<vkl_leb_record*>(buf), buf);
            (void)ops->leb_record(ctx, buf, at);
            break;
        case VKL_SYSLBA_PPS:
        case VKL_SYSLBA_VSU_TABLE:
            // The rest of the run goes in at once.
            return ops->data && ops->index_run ? ops->index_run(ctx, at, address + k, count - k) : 0;
        case VKL_SYSLBA_VBM_IMAGE:
            return ops->bitmap_pages && ops->index_run ? ops->index_run(ctx, at, address + k, count - k) : 0;
        case VKL_SYSLBA_ENUM_RANGE:
            if (!ops->enum_range) break;
            if ((r = varkel_sync_read(log->dev, at, buf, sizeof(vkl_enum_range), 0))) return r;
            vkl_record_normalise_kind(VKL_REC_ENUM_RANGE, buf, buf);
            r = ops->enum_range(ctx, buf, at);
            break;
        case VKL_SYSLBA_TRIM_NOTE:
            if (!ops->trim_note) break;
            if (pkt > log->dev->page_size) return -EINVAL;
            if ((r = varkel_sync_read(log->dev, at, buf, pkt, 0))) return r;
            r = ops->trim_note(ctx, buf, at);
            break;
        case VKL_SYSLBA_ERASE_NOTE:
            if (!ops->erase_note) break;
            if ((r = varkel_sync_read(log->dev, at, buf, VKL_ERASE_NOTE_BYTES, 0))) return r;
            vkl_record_normalise_kind(VKL_REC_ERASE_NOTE, buf, buf);
            r = ops->erase_note(ctx, buf);
            break;
        default: break;
        }
        if (r) return r;
    }
    return 0;
}

int vkl_index_scan(vkl_log_scan_ctx* ctx, uint16_t start_eb, uint64_t end, uint32_t read_flags)
{
    vkl_log* log = ctx->log;
    nand_dev* dev = log->dev;
    const uint16_t end_eb = end == ~0ull ? VKL_EB_NONE : static_cast<uint16_t>(pellix_addr_leb(end));
    index_reader* rd = reader_start(log, read_flags);
    if (!rd) return -ENOMEM;
    // The last EB asked for, and whether the chain goes on after it.
    uint16_t asked_eb = VKL_EB_NONE;
    bool more = true;
    int r = 0;
    uint32_t visited = 0;
    for (uint16_t eb = start_eb; eb != VKL_EB_NONE && eb < dev->num_erase_blocks && !r; eb = log->ebs[eb].next) {
        // A chain that loops is cut off by the EB count.
        if (++visited > dev->num_erase_blocks) {
            r = -EINVAL;
            break;
        }
        if (kvkl_state_get(&log->state) != VKL_LOG_SCANNING ||
            dev->attach_state.load(std::memory_order_acquire) == ATTACH_STATE_DETACHING) {
            kvkl_print("interrupted scan\n", KVKL_LOG_VERBOSE);
            r = -EINTR;
            break;
        }
        ctx->cur_eb = eb;
        // This EB's index and the next ones' are asked for ahead, along the
        // chain as it stands; should it have moved, the reads start again here.
        if (rd->taken != reader_asked(rd) && rd->ebs[rd->taken % READ_AHEAD] != eb) reader_drop(rd);
        if (rd->taken == reader_asked(rd)) {
            asked_eb = eb;
            more = reader_ask(rd, eb) && eb != end_eb;
        }
        while (more) {
            const uint16_t next = log->ebs[asked_eb].next;
            if (next >= dev->num_erase_blocks || reader_asked(rd) - rd->taken >= READ_AHEAD) break;
            reader_ask(rd, next);
            asked_eb = next;
            more = next != end_eb;
        }
        vkl_eb_index_state* st;
        const int fetched = reader_take(rd, &st);
        r = vkl_log_scan_stage_eb(ctx, eb);
        if (r) break;
        r = fetched ? fetched : index_walk(ctx, eb, st, end);
        if (r == -EINVAL || r == -ENOMEM || r == -ENOENT) {
            // This EB alone, entry by entry.
            r = vkl_log_file_begin_limited(ctx->reader, pellix_addr_make(eb, 0), VKL_LOG_FILE_FORWARD, 0);
            if (r) {
                kvkl_print("%s: vkl_log_file_begin failed with result %d\n", KVKL_LOG_ERROR, card(log), r);
                break;
            }
            r = vkl_log_scan_loop(ctx, end);
            if (r == -ENOENT) r = 0;
            if (!r && ctx->reader->error_count) r = -EINVAL;
        }
        if (!r && eb != ctx->counted_eb) {
            ctx->counted_eb = eb;
            log->scan_done_ebs.fetch_add(1, std::memory_order_acq_rel);
        }
        if (eb == end_eb) break;
    }
    reader_stop(rd);
    return r;
}
