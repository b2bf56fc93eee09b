// Sequential log reader: four page buffers in a ring, buffer cur + 1 holding
// the page after the current one along the chain (in the reader's
// direction). Consuming a buffer reuses it for the page four steps ahead.
#include "driver/log/vkl_logfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_packet.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr uint32_t TAG = kvkl_tag("VKLF");

nand_dev* dev_of(const vkl_log_file* lf) { return lf->log->dev; }
const char* card(const vkl_log_file* lf) { return pellix_dev_name(dev_of(lf)); }

vkl_log_file_buffer& cur(vkl_log_file* lf) { return lf->buf[lf->cur_buffer]; }

// The neighbouring EB along the chain in the reader's direction, counting
// the change against the stop count; 65535 when the count is spent or the
// chain ends there.
uint16_t chain_step(vkl_log_file* lf, uint16_t eb, uint32_t direction)
{
    if (eb == VKL_LOG_FILE_NONE || eb >= lf->log->dev->num_erase_blocks) return VKL_LOG_FILE_NONE;
    if (lf->stop_count == 0) return VKL_LOG_FILE_NONE;
    if (lf->stop_count != VKL_LOG_FILE_UNLIMITED) lf->stop_count--;
    const vkl_log_eb& e = lf->log->ebs[eb];
    if (e.member != VKL_EB_IN_CHAIN) return VKL_LOG_FILE_NONE;
    return direction == VKL_LOG_FILE_FORWARD ? e.next : e.prev;
}

// The page after (eb, page) in `direction`.
void page_step(vkl_log_file* lf, uint32_t direction, uint16_t* eb, uint16_t* page)
{
    if (*eb == VKL_LOG_FILE_NONE) return;
    nand_dev* dev = dev_of(lf);
    if (direction == VKL_LOG_FILE_FORWARD) {
        if (uint32_t(*page) + 1 < pellix_leb_usable_pages(dev, *eb)) {
            (*page)++;
            return;
        }
        *eb = chain_step(lf, *eb, direction);
        *page = 0;
        return;
    }
    if (*page > 0) {
        (*page)--;
        return;
    }
    *eb = chain_step(lf, *eb, direction);
    uint32_t pages = *eb == VKL_LOG_FILE_NONE ? 0 : pellix_leb_usable_pages(dev, *eb);
    if (pages == 0) *eb = VKL_LOG_FILE_NONE;
    *page = static_cast<uint16_t>(pages ? pages - 1 : 0);
}

bool forward_reader(const vkl_log_file* lf) { return lf->direction == VKL_LOG_FILE_FORWARD; }

void read_done(pellix_request* head, kvkl_list_entry*)
{
    auto* b = static_cast<vkl_log_file_buffer*>(head->private_data);
    kvkl_spin_lock(&b->lock);
    b->result = head->status;
    b->req = nullptr;
    b->ready = 1;
    kvkl_cv_broadcast(&b->cv);
    kvkl_spin_unlock(&b->lock);
}

void wait_idle(vkl_log_file_buffer* b)
{
    kvkl_spin_lock(&b->lock);
    while (!b->ready) kvkl_cv_wait(&b->cv, &b->lock, -1, 0);
    kvkl_spin_unlock(&b->lock);
}

// The channel fills gaps (before and after a small record or a metadata
// block up to a packet boundary, the rest of a page it closes) with zero
// bytes; a zero where an entry would start is such a fill and is stepped
// over like a space entry, as long as it ends where a fill ends.
constexpr uint8_t ZERO_FILL = 0x00;

// Where a fill may end: the end of the page, or a packet boundary of the
// data or of the metadata layout (the closing index starts at one too).
bool fill_ends_at(const vkl_log_geometry& g, uint32_t in_eb)
{
    auto boundary = [in_eb](uint32_t start, uint32_t pkt) {
        return pkt && in_eb >= start && (in_eb - start) % pkt == 0;
    };
    return boundary(g.opener_bytes, g.packet_bytes) || boundary(g.md_opener_bytes, g.md_packet_bytes);
}

bool is_space(uint8_t op)
{
    return op == VKL_OP_SPACE_F3 || op == VKL_OP_SPACE_F7 || op == VKL_OP_ERASED || op == ZERO_FILL;
}

// The bytes of page `page` of `eb` a reader of the log reads: its payload.
uint32_t page_read_bytes(nand_dev* dev, uint16_t eb, uint32_t page)
{
    const uint32_t n = pellix_page_payload_bytes(dev, eb, page);
    return n > dev->page_size ? dev->page_size : n;
}

uint32_t torn_key(uint16_t eb, uint16_t page) { return uint32_t(eb) << 16 | page; }

// Whether a reader of the log found the page torn before.
bool known_torn(const vkl_log* log, uint16_t eb, uint16_t page)
{
    const uint32_t n = log->torn_count < VKL_TORN_PAGES_KEPT ? log->torn_count : VKL_TORN_PAGES_KEPT;
    for (uint32_t i = 0; i < n; i++)
        if (log->torn_pages[i] == torn_key(eb, page)) return true;
    return false;
}

// Counts a read error (the end of the stream is none).
int counted(vkl_log_file* lf, int r)
{
    if (r && r != -ENOENT) lf->error_count++;
    return r;
}

}  // namespace

int vkl_log_file_init(vkl_log_file* lf, vkl_log* log)
{
    std::memset(lf, 0, sizeof *lf);
    lf->log = log;
    const uint32_t page = log->dev->page_size;
    for (unsigned i = 0; i < VKL_LOG_FILE_BUFFERS; i++) {
        vkl_log_file_buffer& b = lf->buf[i];
        b.data = static_cast<uint8_t*>(kvkl_malloc(page ? page : 1, TAG));
        if (!b.data) {
            for (unsigned j = 0; j < i; j++) {
                kvkl_cv_destroy(&lf->buf[j].cv);
                kvkl_spin_lock_destroy(&lf->buf[j].lock);
                kvkl_free(lf->buf[j].data);
                lf->buf[j].data = nullptr;
            }
            return -ENOMEM;
        }
        kvkl_cv_init(&b.cv);
        kvkl_spin_lock_init(&b.lock);
        b.ready = 1;
        b.result = -1;
        b.eb = VKL_LOG_FILE_NONE;
    }
    lf->stop_count = VKL_LOG_FILE_UNLIMITED;
    lf->torn_eb = VKL_LOG_FILE_NONE;
    return 0;
}

void vkl_log_file_free(vkl_log_file* lf)
{
    for (auto& b : lf->buf) {
        if (!b.data) continue;
        wait_idle(&b);
        kvkl_cv_destroy(&b.cv);
        kvkl_spin_lock_destroy(&b.lock);
        kvkl_free(b.data);
        b.data = nullptr;
    }
}

namespace {
void read_page(vkl_log_file* lf, unsigned i, uint16_t eb, uint16_t page, bool retry);

// A buffer given its page but not read yet: it is read when waited for.
constexpr int32_t LATER = 1;

void defer_page(vkl_log_file* lf, unsigned i, uint16_t eb, uint16_t page)
{
    vkl_log_file_buffer& b = lf->buf[i];
    wait_idle(&b);
    b.eb = eb;
    b.page = page;
    b.page_offset = pellix_page_start_offset(dev_of(lf), eb, page);
    b.size = 0;
    b.result = LATER;
}
}  // namespace

void vkl_log_file_read_page(vkl_log_file* lf, unsigned i, uint16_t eb, uint16_t page)
{
    // Pages of the tail EB are first read without read retry: the last one may
    // be a program a power cut tore, which no retry reads. A failure that is
    // not that is read again with retries (vkl_log_file_wait).
    read_page(lf, i, eb, page, eb != lf->log->tail_eb);
}

namespace {
void read_page(vkl_log_file* lf, unsigned i, uint16_t eb, uint16_t page, bool retry)
{
    vkl_log_file_buffer& b = lf->buf[i];
    wait_idle(&b);
    nand_dev* dev = dev_of(lf);
    b.eb = eb;
    b.page = page;
    b.result = -ENOENT;
    b.page_offset = 0;
    b.size = 0;
    if (eb == VKL_LOG_FILE_NONE) return;
    b.page_offset = pellix_page_start_offset(dev, eb, page);
    b.size = page_read_bytes(dev, eb, page);
    if ((eb == lf->torn_eb && page >= lf->torn_page) || known_torn(lf->log, eb, page)) {
        // Found torn before: reads as the erased flash it ends with.
        std::memset(b.data, 0xFF, b.size);
        b.result = 0;
        return;
    }
    varkel_ioctx* ctx = b.size ? pellix_request_get(dev, PELLIX_GET_WAIT) : nullptr;
    if (!ctx) {
        b.result = -EIO;
        return;
    }
    pellix_request* req = ctx->request;
    req->type = PELLIX_REQ_READ;
    req->data_format = PELLIX_FMT_RAW;
    req->addr = pellix_addr_make(eb, b.page_offset);
    req->length = b.size;
    if (varkel_ll_map_user_pages(ctx, &req->sgl, b.data, b.size)) {
        pellix_request_put(req);
        b.result = -EIO;
        return;
    }
    if (!retry) req->flags |= PELLIX_RF_NO_RETRY;
    b.no_retry = retry ? 0 : 1;
    req->callback = read_done;
    req->private_data = &b;
    kvkl_spin_lock(&b.lock);
    b.ready = 0;
    b.req = req;
    kvkl_spin_unlock(&b.lock);
    varkel_make_request(req);
}

// Whether the n bytes at p all read as erased flash, a word at a time.
bool all_erased(const uint8_t* p, uint32_t n)
{
    uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t w;
        std::memcpy(&w, p + k, 8);
        if (w != ~0ull) return false;
    }
    for (; k < n; k++)
        if (p[k] != 0xFF) return false;
    return true;
}

// Whether the first ECC chunk of page `page` of `eb` reads as erased flash
// (read once, without retry): 1 it does, 0 it holds something, negative
// when it does not read.
int chunk_erased(nand_dev* dev, uint16_t eb, uint32_t page)
{
    const uint32_t bytes = dev->ecc_chunk_size;
    auto* chunk = static_cast<uint8_t*>(kvkl_malloc(bytes ? bytes : 1, TAG));
    if (!chunk) return -ENOMEM;
    int r = varkel_sync_read(dev, pellix_addr_make(eb, pellix_page_start_offset(dev, eb, page)), chunk, bytes,
                             PELLIX_RF_NO_RETRY);
    const int erased = r ? (r < 0 ? r : -EIO) : all_erased(chunk, bytes) ? 1 : 0;
    kvkl_free(chunk);
    return erased;
}

bool page_erased(vkl_log_file* lf, uint16_t eb, uint32_t page) { return chunk_erased(dev_of(lf), eb, page) == 1; }

// Whether a page read as erased flash (or was found torn, which reads so).
bool page_blank(const vkl_log_file_buffer& b) { return all_erased(b.data, b.size); }

// Whether a page read holds the channel's zero fill alone: the page an EB
// closed before its end gets after its last one. Only erased flash follows
// it in its EB (a page of packets carries their headers).
bool page_of_fill(const vkl_log_file_buffer& b)
{
    uint32_t k = 0;
    for (; k + 8 <= b.size; k += 8) {
        uint64_t w;
        std::memcpy(&w, b.data + k, 8);
        if (w) return false;
    }
    for (; k < b.size; k++)
        if (b.data[k]) return false;
    return b.size != 0;
}

// Whether a page read reads as erased flash where a look at it alone would
// tell: its first ECC chunk.
bool looks_erased(const vkl_log_file* lf, const vkl_log_file_buffer& b)
{
    const uint32_t chunk = dev_of(lf)->ecc_chunk_size;
    return all_erased(b.data, chunk && chunk < b.size ? chunk : b.size);
}

// Whether the entries of `eb` end with its opener: the first chunk after
// the opener area reads as erased (or space) and so does page 1. 1 they
// do, 0 a read shows more, negative when a read fails.
int opener_alone(vkl_log* log, uint16_t eb)
{
    nand_dev* dev = log->dev;
    const uint32_t bytes = dev->ecc_chunk_size;
    const uint32_t at = log->geometry.opener_bytes;
    const uint32_t page0 = pellix_page_payload_bytes(dev, eb, 0);
    if (bytes && at < page0) {
        auto* chunk = static_cast<uint8_t*>(kvkl_malloc(bytes, TAG));
        if (!chunk) return -ENOMEM;
        const uint32_t n = page0 - at < bytes ? page0 - at : bytes;
        const int r = varkel_sync_read(dev, pellix_addr_make(eb, at), chunk, n, 0);
        const bool empty = r == 0 && is_space(chunk[0]) && chunk[0] != VKL_OP_SPACE_F7;
        kvkl_free(chunk);
        if (r) return r < 0 ? r : -EIO;
        if (!empty) return 0;
    }
    return pellix_leb_usable_pages(dev, eb) < 2 ? 1 : chunk_erased(dev, eb, 1);
}

bool holds_only_opener(vkl_log_file* lf, uint16_t eb) { return opener_alone(lf->log, eb) == 1; }

// Whether a power cut can have torn page `page` of `eb`, which does not
// read: the cut tore the last program, after which nothing was programmed.
// So the page is followed by erased flash in its EB; or it is the EB's last
// page and the EB ends the chain, or only the next EB's opener came after
// it (that EB holds nothing else: an unclean attach abandons such a tail,
// so it stays so). A page that later entries followed does not read for
// another reason: its error stands. An EB closed before its end (by the
// channel, or by the recovery that ends the log in its tail) has the page
// after its last one programmed with zeros, so that erased flash after a
// page is left only by a cut (and the recovery that found the page torn).
bool cut_can_have_torn(vkl_log_file* lf, uint16_t eb, uint16_t page)
{
    const vkl_log* log = lf->log;
    const vkl_log_eb& e = log->ebs[eb];
    if (eb != log->tail_eb && e.member != VKL_EB_IN_CHAIN) return false;
    if (uint32_t(page) + 1 < pellix_leb_usable_pages(dev_of(lf), eb)) return page_erased(lf, eb, page + 1u);
    if (eb == log->tail_eb || e.next == VKL_LOG_FILE_NONE) return true;
    return e.next < dev_of(lf)->num_erase_blocks && holds_only_opener(lf, e.next);
}

}  // namespace

bool vkl_log_eb_marks_torn_end(vkl_log* log, uint16_t eb)
{
    nand_dev* dev = log->dev;
    if (eb >= dev->num_erase_blocks) return false;
    const vkl_log_eb& e = log->ebs[eb];
    const uint16_t prev = e.prev;
    if (e.member != VKL_EB_IN_CHAIN || prev >= dev->num_erase_blocks || log->ebs[prev].member != VKL_EB_IN_CHAIN)
        return false;
    // A read that fails here tells nothing: the EB stays a mark.
    const int alone = opener_alone(log, eb);
    if (alone == 0) return false;
    const uint32_t pages = pellix_leb_usable_pages(dev, prev);
    if (!pages) return false;
    if (alone < 0) return true;
    // The page as vkl_log_file_wait reads a page of the chain before it
    // decides anything from a failure: whole, with read retry.
    const uint32_t bytes = page_read_bytes(dev, prev, pages - 1);
    auto* page = static_cast<uint8_t*>(kvkl_malloc(bytes ? bytes : 1, TAG));
    if (!page) return true;
    const int r = bytes ? varkel_sync_read(dev, pellix_addr_make(prev, pellix_page_start_offset(dev, prev, pages - 1)),
                                           page, bytes, 0)
                        : 0;
    kvkl_free(page);
    return r != 0;
}

int vkl_log_file_wait(vkl_log_file* lf, unsigned i)
{
    vkl_log_file_buffer& b = lf->buf[i];
    wait_idle(&b);
    if (b.result == LATER) {
        vkl_log_file_read_page(lf, i, b.eb, b.page);
        wait_idle(&b);
        // It holds entries after all: the pages held back after it are read
        // ahead again.
        const bool holds = b.result == 0 && !looks_erased(lf, b) && !page_of_fill(b);
        for (unsigned k = 1; holds && k < VKL_LOG_FILE_BUFFERS; k++) {
            const unsigned j = (i + k) % VKL_LOG_FILE_BUFFERS;
            if (lf->buf[j].result == LATER) vkl_log_file_read_page(lf, j, lf->buf[j].eb, lf->buf[j].page);
        }
    }
    if (b.result == 0 || b.result == -ENOENT || b.eb == VKL_LOG_FILE_NONE) return b.result;
    // A page read without retry is read again with retries before anything
    // is decided from its failure.
    if (b.no_retry) {
        read_page(lf, i, b.eb, b.page, true);
        wait_idle(&b);
        if (b.result == 0) return 0;
    }
    // A power cut can tear the program in flight: a page of the chain that
    // still does not read, with only erased flash after it in its EB.
    // Nothing acknowledged is there. The recovery moves the append point to
    // the end of the EB, so the erased flash after the page stays as it is
    // until the EB is erased: the page ends its EB's part of the log at every
    // later attach too, and the log goes on in the next EB.
    if (!forward_reader(lf) || !cut_can_have_torn(lf, b.eb, b.page)) return b.result;
    kvkl_print("%s: page %d:%d does not read (%d) with erased flash after it: torn by a power cut, its EB ends there\n",
               KVKL_LOG_ERROR, card(lf), int(b.eb), int(b.page), int(b.result));
    lf->last_opcode = VKL_OP_SPACE_F3;
    lf->torn_eb = b.eb;
    lf->torn_page = b.page;
    vkl_log* log = lf->log;
    if (!known_torn(log, b.eb, b.page))
        log->torn_pages[log->torn_count++ % VKL_TORN_PAGES_KEPT] = torn_key(b.eb, b.page);
    std::memset(b.data, 0xFF, b.size);
    b.result = 0;
    return 0;
}

int vkl_log_file_restart(vkl_log_file* lf, uint16_t eb, uint16_t page)
{
    for (unsigned i = 0; i < VKL_LOG_FILE_BUFFERS; i++) {
        vkl_log_file_read_page(lf, i, eb, page);
        page_step(lf, lf->direction, &eb, &page);
    }
    lf->cur_buffer = 0;
    int r = vkl_log_file_wait(lf, 0);
    if (r) lf->error_count++;
    return r;
}

int vkl_log_file_begin(vkl_log_file* lf, uint64_t nand_addr, uint32_t direction)
{
    return vkl_log_file_begin_limited(lf, nand_addr, direction, VKL_LOG_FILE_UNLIMITED);
}

int vkl_log_file_begin_limited(vkl_log_file* lf, uint64_t nand_addr, uint32_t direction, uint32_t stop_count)
{
    for (unsigned i = 0; i < VKL_LOG_FILE_BUFFERS; i++) wait_idle(&lf->buf[i]);
    lf->direction = direction;
    lf->stop_count = stop_count;
    lf->error_count = 0;
    lf->cur_buffer = 0;
    lf->cur_offset = 0;
    lf->last_opcode = 0;
    pellix_page_pos pos{};
    if (nand_addr == ~0ull) {
        pos.leb = lf->log->head_eb;
    } else {
        pos.leb = static_cast<uint16_t>(pellix_addr_leb(nand_addr));
        if (pos.leb != VKL_LOG_FILE_NONE && pos.leb < dev_of(lf)->num_erase_blocks)
            pellix_addr_to_page(dev_of(lf), nand_addr, &pos);
    }
    if (pos.leb == VKL_LOG_FILE_NONE || pos.leb >= dev_of(lf)->num_erase_blocks) {
        for (unsigned i = 0; i < VKL_LOG_FILE_BUFFERS; i++) vkl_log_file_read_page(lf, i, VKL_LOG_FILE_NONE, 0);
        return -ENOENT;
    }
    int r = vkl_log_file_restart(lf, pos.leb, pos.page);
    lf->cur_offset = pos.offset;
    return r;
}

uint16_t vkl_log_file_eb(const vkl_log_file* lf) { return lf->buf[lf->cur_buffer].eb; }
uint32_t vkl_log_file_offset(const vkl_log_file* lf)
{
    const vkl_log_file_buffer& b = lf->buf[lf->cur_buffer];
    return b.page_offset + lf->cur_offset;
}
uint64_t vkl_log_file_addr(const vkl_log_file* lf)
{
    return pellix_addr_make(vkl_log_file_eb(lf), vkl_log_file_offset(lf));
}

const char* vkl_log_file_position(vkl_log_file* lf)
{
    const vkl_log_file_buffer& b = cur(lf);
    std::snprintf(lf->position_text, sizeof lf->position_text, "%d:%d+%d (%d)", int(b.eb), int(b.page),
                  int(lf->cur_offset), int(b.page_offset + lf->cur_offset));
    return lf->position_text;
}

int vkl_log_file_peek(vkl_log_file* lf, uint8_t* cls)
{
    int r = vkl_log_file_wait(lf, lf->cur_buffer);
    if (r) return counted(lf, r);
    const vkl_log_file_buffer& b = cur(lf);
    if (lf->cur_offset >= b.size) return counted(lf, -EIO);
    *cls = vkl_opcode_class(b.data[lf->cur_offset]);
    return 0;
}

namespace {

// How many of the n bytes at p lead with zero, in whole 64-byte blocks (n
// when all are zero): a page of data usually stops the search in its first.
uint32_t zero_lead(const uint8_t* p, uint32_t n)
{
    uint32_t k = 0;
    for (; k + 64 <= n; k += 64) {
        uint64_t w[8];
        std::memcpy(w, p + k, 64);
        if (w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) return k;
    }
    for (uint32_t i = k; i < n; i++)
        if (p[i]) return k;
    return n;
}

// Copies the next bytes out of the ring; with `into_zero` the destination is
// known to hold zeros, and the zeros that lead a buffer's part are not
// written (a page that is zero throughout stays untouched).
int copy_out(vkl_log_file* lf, void* dst, uint32_t bytes, bool into_zero)
{
    auto* out = static_cast<uint8_t*>(dst);
    unsigned i = lf->cur_buffer;
    uint32_t off = lf->cur_offset;
    for (unsigned used = 0; bytes; used++) {
        int r = used < VKL_LOG_FILE_BUFFERS ? vkl_log_file_wait(lf, i) : -EINVAL;
        if (!r && off >= lf->buf[i].size) r = -EIO;
        if (r) {
            kvkl_print("%s: log file copy out failed at %s with error %d\n", KVKL_LOG_ERROR, card(lf),
                       vkl_log_file_position(lf), r);
            return counted(lf, r);
        }
        const vkl_log_file_buffer& b = lf->buf[i];
        uint32_t n = b.size - off < bytes ? b.size - off : bytes;
        const uint32_t skip = into_zero ? zero_lead(b.data + off, n) : 0;
        if (skip < n) std::memcpy(out + skip, b.data + off + skip, n - skip);
        out += n;
        bytes -= n;
        off = 0;
        i = (i + 1) % VKL_LOG_FILE_BUFFERS;
    }
    return 0;
}

}  // namespace

int vkl_log_file_copy(vkl_log_file* lf, void* dst, uint32_t bytes) { return copy_out(lf, dst, bytes, false); }

int vkl_log_file_copy_into_zero(vkl_log_file* lf, void* dst, uint32_t bytes) { return copy_out(lf, dst, bytes, true); }

namespace {

// Whether the read ahead of `page` of `eb` can wait until the reader gets
// there: going forward, the page read before it in its EB is erased, and so
// is everything after it there (an EB is programmed in order, and a
// programmed page never reads all erased), or it is the page of zero fill
// an EB closed early ends with. The walk usually stops at that page: the
// end of the log costs no reads of the erased pages after it.
bool after_erased(vkl_log_file* lf, vkl_log_file_buffer& last, uint16_t eb)
{
    if (!forward_reader(lf) || last.eb != eb) return false;
    kvkl_spin_lock(&last.lock);
    const bool done = last.ready && (last.result == 0 || last.result == LATER);
    kvkl_spin_unlock(&last.lock);
    return done && (last.result == LATER || looks_erased(lf, last) || page_of_fill(last));
}

// Moves to the next buffer of the ring and reuses the consumed one for the
// page four steps ahead.
int next_buffer(vkl_log_file* lf)
{
    unsigned used = lf->cur_buffer;
    vkl_log_file_buffer& last = lf->buf[(used + VKL_LOG_FILE_BUFFERS - 1) % VKL_LOG_FILE_BUFFERS];
    uint16_t eb = last.eb, page = last.page;
    page_step(lf, lf->direction, &eb, &page);
    lf->cur_buffer = (used + 1) % VKL_LOG_FILE_BUFFERS;
    if (after_erased(lf, last, eb))
        defer_page(lf, used, eb, page);
    else
        vkl_log_file_read_page(lf, used, eb, page);
    return vkl_log_file_wait(lf, lf->cur_buffer);
}

// The end of the usable payload of a page when read backwards: the page's
// payload, or on the EB's last usable page the end of its last packet.
uint32_t page_end(vkl_log_file* lf, const vkl_log_file_buffer& b)
{
    nand_dev* dev = dev_of(lf);
    if (uint32_t(b.page) + 1 == pellix_leb_usable_pages(dev, b.eb)) {
        uint32_t closer = vkl_eb_closer_offset(dev, b.eb);
        if (closer >= b.page_offset && closer - b.page_offset < b.size) return closer - b.page_offset;
    }
    return b.size;
}

int skip_backward(vkl_log_file* lf, uint32_t bytes)
{
    for (;;) {
        vkl_log_file_buffer& b = cur(lf);
        uint32_t start = (b.page == 0) ? lf->log->geometry.opener_bytes : 0;
        uint32_t here = lf->cur_offset > start ? lf->cur_offset - start : 0;
        if (bytes <= here) {
            lf->cur_offset -= bytes;
            return 0;
        }
        bytes -= here;
        int r = next_buffer(lf);
        if (r) return counted(lf, r);
        lf->cur_offset = page_end(lf, cur(lf));
    }
}

}  // namespace

int vkl_log_file_skip(vkl_log_file* lf, uint32_t bytes)
{
    if (lf->direction == VKL_LOG_FILE_BACKWARD) return skip_backward(lf, bytes);
    int r = vkl_log_file_wait(lf, lf->cur_buffer);
    if (r) return counted(lf, r);
    uint8_t skipped =
        cur(lf).size > lf->cur_offset ? vkl_opcode_class(cur(lf).data[lf->cur_offset]) : uint8_t(VKL_OP_ERASED);
    lf->cur_offset += bytes;
    while (lf->cur_offset >= cur(lf).size) {
        lf->cur_offset -= cur(lf).size;
        r = next_buffer(lf);
        if (r == -ENOENT) {
            lf->cur_offset = 0;
            return 0;
        }
        if (r) return counted(lf, r);
    }
    uint8_t now;
    r = vkl_log_file_peek(lf, &now);
    if (r) return r == -ENOENT ? 0 : r;
    if (skipped != VKL_OP_ERASED && now == VKL_OP_ERASED && lf->last_opcode != VKL_OP_SPACE_F3)
        lf->last_opcode = skipped;
    return 0;
}

int vkl_log_file_rewind(vkl_log_file* lf, uint32_t bytes)
{
    if (bytes <= lf->cur_offset) {
        lf->cur_offset -= bytes;
        return 0;
    }
    uint32_t left = bytes - lf->cur_offset;
    uint16_t eb = cur(lf).eb, page = cur(lf).page;
    uint32_t back = lf->direction == VKL_LOG_FILE_FORWARD ? VKL_LOG_FILE_BACKWARD : VKL_LOG_FILE_FORWARD;
    for (;;) {
        page_step(lf, back, &eb, &page);
        if (eb == VKL_LOG_FILE_NONE) return -ENOENT;
        uint32_t size = pellix_page_payload_bytes(dev_of(lf), eb, page);
        if (left <= size) {
            int r = vkl_log_file_restart(lf, eb, page);
            if (r) return r;
            lf->cur_offset = size - left;
            return 0;
        }
        left -= size;
    }
}

int vkl_log_file_blank_before(vkl_log_file* lf, uint32_t limit)
{
    if (lf->cur_offset >= limit) return 0;
    if (vkl_log_file_wait(lf, lf->cur_buffer) != 0) {
        kvkl_print("%s: cannot rewind %u bytes.\n", KVKL_LOG_ERROR, card(lf), lf->cur_offset);
        return 0;
    }
    const vkl_log_file_buffer& b = cur(lf);
    for (uint32_t i = 0; i < lf->cur_offset && i < b.size; i++)
        if (b.data[i] != 0xFF) return 0;
    return 1;
}

namespace {

// Whether the entry of `op` at the reader begins on a page that holds data
// and runs into a later page that holds none: a power cut tore that page's
// program or lost it from the write buffer before it was programmed, after
// the page before had been programmed. Such an entry never reached flash
// whole (nothing in it was flushed) and is not in the log. A programmed page
// never reads all erased: it holds entries or the channel's zero fill.
// Read errors of the later page are left to the copy or skip that meets them.
bool entry_cut_off(vkl_log_file* lf, uint8_t op, uint16_t* blank)
{
    uint32_t size = 0;
    if (!forward_reader(lf) || vkl_log_entry_size(&lf->log->geometry, op, &size) != 0) return false;
    unsigned i = lf->cur_buffer;
    const uint16_t eb = lf->buf[i].eb;
    uint32_t left = size, off = lf->cur_offset;
    for (unsigned used = 1; used < VKL_LOG_FILE_BUFFERS; used++) {
        const vkl_log_file_buffer& b = lf->buf[i];
        if (off > b.size || b.size - off >= left) return false;
        left -= b.size - off;
        off = 0;
        i = (i + 1) % VKL_LOG_FILE_BUFFERS;
        if (vkl_log_file_wait(lf, i) != 0 || lf->buf[i].eb != eb) return false;
        if (page_blank(lf->buf[i])) {
            *blank = lf->buf[i].page;
            return true;
        }
    }
    return false;
}

}  // namespace

int vkl_log_get_next_entry(vkl_log_file* lf, uint8_t* opcode)
{
    *opcode = VKL_OP_ERASED;
    if (lf->error_count) return -EIO;
    if (cur(lf).eb == VKL_LOG_FILE_NONE) return -ENOENT;
    nand_dev* dev = dev_of(lf);
    const vkl_log_geometry& g = lf->log->geometry;
    for (;;) {
        int r = vkl_log_file_wait(lf, lf->cur_buffer);
        if (r) return counted(lf, r);
        vkl_log_file_buffer& b = cur(lf);
        if (b.page_offset + lf->cur_offset == 0) {
            uint32_t at = dev->ecc_chunk_size;
            if (at >= b.size || b.data[at] != VKL_OP_EB_OPENER) {
                kvkl_print("%s: Discovered invalid open for erase block %d\n", KVKL_LOG_ERROR, card(lf), int(b.eb));
                return -EINVAL;
            }
            r = vkl_log_file_skip(lf, g.opener_bytes);
            if (r) return r;
        }
        uint8_t cls;
        r = vkl_log_file_peek(lf, &cls);
        if (r) return r;
        vkl_log_file_buffer& c = cur(lf);
        uint8_t op = c.data[lf->cur_offset];
        uint16_t blank = 0;
        const bool cut_off = !is_space(op) && entry_cut_off(lf, op, &blank);
        if (!is_space(op) && !cut_off) {
            *opcode = op;
            return 0;
        }
        if (cut_off) {
            // Nothing after it in this EB was written either: its part of the log
            // ends here, as at erased flash. The page without data is remembered
            // (and not read again) for the rest of the recovery, like a torn one.
            vkl_log* log = lf->log;
            if (!known_torn(log, c.eb, blank)) {
                kvkl_print(
                    "%s: entry 0x%x at %d+%d runs into page %d:%d, which holds no data: cut off by a power cut, its "
                    "EB ends there\n",
                    KVKL_LOG_ERROR, card(lf), unsigned(op), int(c.eb), int(c.page_offset + lf->cur_offset), int(c.eb),
                    int(blank));
                log->torn_pages[log->torn_count++ % VKL_TORN_PAGES_KEPT] = torn_key(c.eb, blank);
            }
            lf->last_opcode = VKL_OP_SPACE_F3;
        }
        if (op == VKL_OP_ERASED || cut_off) {
            uint16_t next = chain_step(lf, c.eb, lf->direction);
            if (next == VKL_LOG_FILE_NONE) return -ENOENT;
            r = vkl_log_file_restart(lf, next, 0);
            if (r) return r;
            lf->cur_offset = 0;
            continue;
        }
        if (op == ZERO_FILL) {
            // Fills are whole words up to where the next entry starts (which may be
            // a metadata packet boundary): step over the zero words of this page.
            uint32_t off = lf->cur_offset;
            while (off + VKL_WORD_BYTES <= c.size && c.data[off] == ZERO_FILL) off += VKL_WORD_BYTES;
            if (off == lf->cur_offset) off = c.size;
            // Zeros that end inside a packet are no fill (an entry without a
            // size), unless the space a power cut's flush pads with follows: the
            // card kept the whole items of a fill the cut broke off.
            if (off < c.size && !fill_ends_at(g, c.page_offset + off) && c.data[off] != VKL_OP_SPACE_F3) {
                kvkl_print("%s: unknown entry 0x%x seen in log @%d+%d\n", KVKL_LOG_ERROR, card(lf), unsigned(op),
                           int(c.eb), int(c.page_offset + lf->cur_offset));
                return -EINVAL;
            }
            r = vkl_log_file_skip(lf, off - lf->cur_offset);
            if (r) return r;
            continue;
        }
        uint32_t in_eb = c.page_offset + lf->cur_offset;
        uint32_t pkt = g.packet_bytes ? g.packet_bytes : 1;
        uint32_t rel = in_eb > g.opener_bytes ? in_eb - g.opener_bytes : 0;
        uint32_t pkt_skip = pkt - rel % pkt;
        uint32_t page_skip = c.size - lf->cur_offset;
        uint32_t skip = pkt_skip < page_skip ? pkt_skip : page_skip;
        if (skip == 0) {
            kvkl_print("skip == 0: pkt_skip: %d page_skip: %d addr: %d+%d paddr: %d,%d,%d size: %d\n", KVKL_LOG_ERROR,
                       int(pkt_skip), int(page_skip), int(c.eb), int(in_eb), int(c.eb), int(c.page),
                       int(lf->cur_offset), int(c.size));
            return -EINVAL;
        }
        r = vkl_log_file_skip(lf, skip);
        if (r) return r;
    }
}

int vkl_log_skip_entry(vkl_log_file* lf, uint8_t opcode)
{
    uint32_t size = 0;
    if (vkl_log_entry_size(&lf->log->geometry, opcode, &size) != 0) {
        kvkl_print("%s: unknown entry 0x%x seen in log @%d+%d\n", KVKL_LOG_ERROR, card(lf), unsigned(opcode),
                   int(vkl_log_file_eb(lf)), int(vkl_log_file_offset(lf)));
        return -EINVAL;
    }
    return vkl_log_file_skip(lf, size);
}

void vkl_log_file_dump(vkl_log_file* lf)
{
    kvkl_print("log_file:  dir %d stop_count: %d\n", KVKL_LOG_VERBOSE, int(lf->direction), int(lf->stop_count));
    kvkl_print("log_file:  error_count: %d\n", KVKL_LOG_VERBOSE, int(lf->error_count));
    kvkl_print("log_file:  last opcode: %d\n", KVKL_LOG_VERBOSE, int(lf->last_opcode));
    kvkl_print("log_file:  cur_offset: %d cur_buffer: %d\n", KVKL_LOG_VERBOSE, int(lf->cur_offset),
               int(lf->cur_buffer));
    for (unsigned i = 0; i < VKL_LOG_FILE_BUFFERS; i++) {
        const vkl_log_file_buffer& b = lf->buf[i];
        kvkl_print("log_file: buffer %d: base: %p paddr: %d:%d+%d naddr: %d+%d size: %d ready: %d\n", KVKL_LOG_VERBOSE,
                   int(i), static_cast<void*>(b.data), int(b.eb), int(b.page), 0, int(b.eb), int(b.page_offset),
                   int(b.size), int(b.ready));
    }
    const vkl_log_file_buffer& b = cur(lf);
    if (!b.ready || b.result != 0 || !b.size) return;
    const uint32_t at = lf->cur_offset < b.size ? lf->cur_offset : b.size;
    uint32_t from = at > 2048 ? (at - 2048) & ~7u : 0;
    uint32_t to = at + 2048 < b.size ? at + 2048 : b.size;
    auto line = [&](uint32_t off) {
        uint8_t v[8];
        for (uint32_t k = 0; k < 8; k++) v[k] = off + k < b.size ? b.data[off + k] : 0;
        const char* mark = (at >= off && at < off + 8) ? "=>" : "  ";
        kvkl_print("%6.6d %s %2.2x %2.2x %2.2x %2.2x : %2.2x %2.2x %2.2x %2.2x\n", KVKL_LOG_ERROR, int(off), mark, v[0],
                   v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    };
    for (uint32_t off = from; off < to; off += 8) {
        line(off);
        if (off % 1024) kvkl_msleep(1);
    }
    kvkl_msleep(10);
    if (from != 0) {
        kvkl_print("Page beginning:\n", KVKL_LOG_ERROR);
        for (uint32_t off = 0; off < 32 && off < b.size; off += 8) line(off);
    }
    if (to != b.size) {
        kvkl_print("Page end:\n", KVKL_LOG_ERROR);
        for (uint32_t off = b.size >= 32 ? b.size - 32 : 0; off < b.size; off += 8) line(off);
    }
}
