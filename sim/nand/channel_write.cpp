// The NAND channel's write path: program words and flush-pages commands from
// the registers, the write-data stream, the packetizer and the write buffer's
// open pages it fills.
#include <algorithm>
#include <cstring>

#include "sim/nand/channel.h"
#include "sim/nand/channel_regs.h"
#include "talvex/le_bytes.h"

namespace talvex::sim::nand {

void NandChannel::program_word(uint32_t word)
{
    uint32_t bank = word >> 28, code = word & 0xF;
    size_t planes = code == 6 ? 2 : 1;
    if (code != 6 && code != 1 && code != 14) fault("program word with code " + std::to_string(code));
    if (prog_triples_.size() != planes)
        fault("program word with " + std::to_string(prog_triples_.size()) + " plane transfers for " +
              std::to_string(planes) + " planes");
    std::vector<PlaneProg> layout;
    auto row_of = [&](uint32_t p) {
        uint32_t r = 0;
        for (uint32_t i = 0; i < 3; i++) r |= (reg(r_prog_row + 4 * (i + 3 * p)) & 0xFF) << (8 * i);
        return r;
    };
    uint32_t raw = 0;
    if (planes == 2) check_plane_pair(bank, "two-plane program", row_of(0), row_of(1));
    for (size_t p = 0; p < prog_triples_.size() && p < planes; p++) {
        const Triple& t = prog_triples_[p];
        PlaneProg pp{};
        pp.row = row_of(static_cast<uint32_t>(p));
        pp.r = t.bytes;
        pp.bytes_per_pad = t.words * 8;
        pp.data_mask = t.mask & valid_pads();
        pp.parity = t.param;
        pp.pad_mask = planes == 2 ? (p == 0 ? reg(r_prog_mask_b) : reg(r_prog_mask_a)) : reg(r_prog_mask_a);
        raw += pp.r;
        layout.push_back(pp);
    }
    prog_triples_.clear();
    if (raw % cfg_.raw_chunk_bytes() != 0)
        fault("program of " + std::to_string(raw) + " raw bytes is not whole chunks");
    wb_.push_back(new_page(bank, layout, raw / cfg_.raw_chunk_bytes() * cfg_.chunk_bytes(), code == 14));
    if (wb_.size() + flushes_queued_ + retained_.size() > fifo_flush_pages)
        fault("more than 126 write-buffer pages open");
    pump_packetizer();
}

void NandChannel::flush_pages(uint32_t value)
{
    if (value != 0x37) fault("flush-pages command with value " + std::to_string(value));
    if (wb_.empty()) {
        fault("flush-pages with no open write-buffer page");
        return;
    }
    auto page = wb_.front();
    wb_.pop_front();
    if (page->size() < page->payload_size) {
        fault("flush of a write-buffer page that is not full (" + std::to_string(page->size()) + " of " +
              std::to_string(page->payload_size) + " bytes)");
        page->fill(page->payload_size, 0);
    }
    page->dry_run = (reg(r_ecc_ctl) >> 22) & 1;
    Bank& b = banks_[page->bank];
    b.submitted = (b.submitted + 1) & 0xFFFFFF;
    BankOp op;
    op.flush = true;
    op.tag = b.submitted;
    op.page = page;
    flushes_queued_++;
    queue_op(page->bank, std::move(op));
    pump_packetizer();
}

size_t NandChannel::wb_room(size_t enough) const
{
    size_t room = 0;
    for (const auto& p : wb_) {
        room += p->payload_size - p->size();
        if (room >= enough) break;
    }
    return room;
}

void NandChannel::wb_put(const uint8_t* data, size_t n)
{
    for (auto& p : wb_) {
        if (n == 0) break;
        size_t room = p->payload_size - p->size();
        if (room == 0) continue;
        size_t k = std::min(room, n);
        std::memcpy(p->buf + p->size(), data, k);
        wb_grew(*p, k);
        data += k;
        n -= k;
    }
}

// Bytes written past the page's end become its own: its stream start when
// they are its first, its length, the stream's total.
void NandChannel::wb_grew(OpenPage& p, size_t k)
{
    if (p.size() == 0) {
        p.stream_start = wb_total_;
        if (p.slot >= 0) wbuf_->slot(uint32_t(p.slot)).stream_start = wb_total_;
    }
    *p.len += static_cast<uint32_t>(k);
    wb_total_ += k;
    wbuf_->header().wb_total = wb_total_;
}

const uint8_t* NandChannel::stream_front(size_t& avail) const
{
    if (pushing_left_) {
        avail = pushing_left_;
        return pushing_;
    }
    if (stream_.empty()) return nullptr;
    const Segment& s = stream_.front();
    avail = s.data.size() - s.off;
    return s.data.data() + s.off;
}

void NandChannel::stream_drop(size_t n)
{
    if (pushing_left_) {
        pushing_ += n;
        pushing_left_ -= n;
        return;
    }
    Segment& s = stream_.front();
    s.off += n;
    if (s.off == s.data.size()) {
        if (spare_segments_.size() < spare_segments_kept) spare_segments_.push_back(std::move(s.data));
        stream_.pop_front();
    }
}

// The items of a header command that fit whole in the page being filled,
// their payloads waiting in one piece, go in one pass: a large write's
// sectors each took two moves and their bookkeeping, most of the time of
// the thread that rings the card. The page's length and the stream's total
// are set once they are all there: a kill before leaves the page as it was
// before these items, as one between two of them would.
uint32_t NandChannel::pack_items(const PktCmd& c)
{
    OpenPage* p = nullptr;
    for (auto& w : wb_)
        if (w->payload_size > w->size()) {
            p = w.get();
            break;
        }
    if (!p || c.size <= 8) return 0;
    size_t avail = 0;
    const uint8_t* src = stream_front(avail);
    if (!src) return 0;
    const size_t body = c.size - 8;
    const size_t start = p->size();
    size_t room = p->payload_size - start, at = start, used = 0;
    uint32_t n = 0;
    for (; c.item + n < c.count && room >= c.size && avail - used >= body; n++) {
        uint8_t* d = p->buf + at;
        le::put32(d, c.tmpl780);
        le::put32(d + 4, c.tmpl776 + c.item + n);
        std::memcpy(d + 8, src + used, body);
        at += c.size;
        room -= c.size;
        used += body;
    }
    if (n == 0) return 0;
    wb_grew(*p, at - start);
    stream_drop(used);
    return n;
}

size_t NandChannel::stream_to_wb(size_t n)
{
    size_t got = 0;
    size_t avail = 0;
    while (got < n) {
        const uint8_t* src = stream_front(avail);
        if (!src) break;
        const size_t k = std::min(n - got, avail);
        wb_put(src, k);
        stream_drop(k);
        got += k;
    }
    return got;
}

void NandChannel::push(const uint8_t* data, size_t len)
{
    if (!powered_ || len == 0) return;
    bool front = false;
    if (stream_.empty() && !pushing_left_) {
        // Nothing waits before it: the packetizer reads the descriptor's
        // bytes where they are, and only what it cannot take yet is kept,
        // ahead of any pushed meanwhile.
        pushing_ = data;
        pushing_left_ = len;
        pump_packetizer();
        data = pushing_;
        len = pushing_left_;
        pushing_ = nullptr;
        pushing_left_ = 0;
        if (len == 0) return;
        front = true;
    }
    // The descriptor's bytes go into a buffer an earlier one left behind.
    std::vector<uint8_t> bytes;
    if (!spare_segments_.empty()) {
        bytes = std::move(spare_segments_.back());
        spare_segments_.pop_back();
    }
    bytes.assign(data, data + len);
    if (front) {
        stream_.push_front(Segment{std::move(bytes), 0});
    } else {
        stream_.push_back(Segment{std::move(bytes), 0});
    }
    if (stream_.size() > fifo_write_descriptors)
        fault("write DMA descriptor FIFO overflow (more than 510 descriptors waiting for the packetizer)");
    pump_packetizer();
}

void NandChannel::pump_packetizer()
{
    uint8_t buf[4096];
    while (powered_ && !pkt_.empty()) {
        PktCmd& c = pkt_.front();
        while (c.item < c.count) {
            if (c.mode == 2 && c.pos == 0) {
                if (const uint32_t n = pack_items(c)) {
                    c.item += n;
                    last_item_end_ = wb_total_;
                    wbuf_->header().last_item_end = last_item_end_;
                    continue;
                }
            }
            while (c.pos < c.size) {
                // Stream bytes go straight from the descriptors into the
                // pages; only zeros are made in `buf`.
                const size_t need = c.size - c.pos;
                size_t room = wb_room(c.mode == 1 ? sizeof buf : need);
                if (room == 0) return;
                size_t want = std::min<size_t>({room, need, sizeof buf});
                if (c.mode == 2 && c.pos < 8) {
                    uint8_t hdr[8];
                    le::put32(hdr, c.tmpl780);
                    le::put32(hdr + 4, c.tmpl776 + c.item);
                    want = std::min<size_t>(want, 8 - c.pos);
                    wb_put(hdr + c.pos, want);
                } else if (c.mode == 1) {
                    std::memset(buf, 0, want);
                    wb_put(buf, want);
                } else {
                    want = stream_to_wb(std::min(room, need));
                    if (want == 0) return;
                }
                c.pos += static_cast<uint32_t>(want);
            }
            c.item++;
            c.pos = 0;
            last_item_end_ = wb_total_;
            wbuf_->header().last_item_end = last_item_end_;
        }
        pkt_completed_ = (pkt_completed_ + 1) & 0x7FFFFF;
        bool notify = c.notify;
        pkt_.pop_front();
        if (notify) ctx_.post_record(rec_pkt_done | pkt_completed_ << 8);
    }
}

}  // namespace talvex::sim::nand
