#include "sim/nand/channel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/nand/channel_regs.h"
#include "sim/nand/division.h"
#include "sim/nand/layout.h"
#include "sim/nand/program_thread.h"
#include "talvex/card_consts.h"

namespace talvex::sim::nand {

// ---------------------------------------------------------------- set-up

namespace {

bool open_files(const NandConfig& cfg, const std::string& dir, std::unique_ptr<NandArray>& array,
                std::unique_ptr<WriteBufferStore>& wbuf, std::string& error)
{
    array = std::make_unique<NandArray>();
    if (!array->open(dir, array_shape(cfg), error)) return false;
    wbuf = std::make_unique<WriteBufferStore>();
    // The largest page: two planes of every pad's page, as payload.
    return wbuf->open(dir, 2 * cfg.pad_page_bytes() * cfg.total_pads, error);
}

}  // namespace

std::unique_ptr<NandChannel> NandChannel::attach(PipelineContext& ctx, std::string& error)
{
    NandConfig cfg;
    if (!config_from_section(ctx.image_section("nand"), cfg, error)) return nullptr;
    // The master pipeline attaches first: it brings the arrays into this
    // power-on's division of the pads before either channel opens them.
    const bool divided = cfg.vc_divided && ctx.card_pipelines() > 1 && divided_pads(cfg.total_pads) != 0;
    if (ctx.pipeline_index() == 0 && cfg.vc_divided && !settle_division(ctx, cfg, divided, error)) return nullptr;
    if (divided) cfg = divided_config(cfg);
    std::string dir = pipeline_dir(ctx.image_dir(), ctx.pipeline_index());
    if (ctx.pipeline_index() != 0) ::mkdir(dir.c_str(), 0700);
    std::unique_ptr<NandArray> array;
    std::unique_ptr<WriteBufferStore> wbuf;
    if (!open_files(cfg, dir, array, wbuf, error)) return nullptr;
    auto ch = std::make_unique<NandChannel>(ctx, cfg, std::move(array), std::move(wbuf));
    ch->recover_image();
    return ch;
}

bool NandChannel::recover_at(PipelineContext& ctx, const NandConfig& cfg, const std::string& dir, std::string& error)
{
    std::unique_ptr<NandArray> array;
    std::unique_ptr<WriteBufferStore> wbuf;
    if (!open_files(cfg, dir, array, wbuf, error)) return false;
    NandChannel ch(ctx, cfg, std::move(array), std::move(wbuf), false);
    ch.recover_image();
    return true;
}

NandChannel::NandChannel(PipelineContext& ctx, const NandConfig& cfg, std::unique_ptr<NandArray> array,
                         std::unique_ptr<WriteBufferStore> wbuf, bool hooked)
    : ctx_(ctx),
      cfg_(cfg),
      hooked_(hooked),
      array_(std::move(array)),
      wbuf_(std::move(wbuf)),
      gf_(cfg.ecc_m, cfg.ecc_poly),
      capacitor_(power_cut_capacitor(ctx)),
      banks_(16),
      bus_(16)
{
    if (const char* flag = std::getenv("TALVEX_SIM_FULL_FLAG")) full_flag_ = flag;
    if (!hooked_) return;
    capacitor_->listeners[this] = [this] { wbuf_->header().armed = flush_armed(); };
    claim_registers();
    ctx_.set_write_sink(this);
    ctx_.set_read_source(this);
}

std::shared_ptr<NandChannel::OpenPage> NandChannel::new_page(uint32_t bank, const std::vector<PlaneProg>& planes,
                                                             uint32_t payload_size, bool durable)
{
    auto page = std::make_shared<OpenPage>();
    page->bank = bank;
    page->planes = planes;
    page->payload_size = payload_size;
    page->durable = durable;
    int slot = payload_size <= wbuf_->page_bytes() && planes.size() <= 2 ? wbuf_->alloc() : -1;
    if (slot < 0) {  // beyond what the card keeps: this page lives (and dies) in memory only
        page->heap.resize(payload_size);
        page->buf = page->heap.data();
        page->len = &page->heap_len;
        return page;
    }
    WriteBufferStore::Slot& s = wbuf_->slot(uint32_t(slot));
    s.bank = bank;
    s.planes = static_cast<uint32_t>(planes.size());
    for (size_t i = 0; i < planes.size(); i++) {
        const PlaneProg& p = planes[i];
        s.plane[i] = {p.row, p.r, p.bytes_per_pad, p.data_mask, p.parity, p.pad_mask};
    }
    s.durable = durable;
    s.len = 0;
    s.payload_size = payload_size;
    page->store = wbuf_.get();
    page->slot = slot;
    page->buf = wbuf_->payload(uint32_t(slot));
    page->len = &s.len;
    return page;
}

// What a killed process left in the card image. With the power-cut flush
// armed (the last 3088 write with the capacitor charged), the capacitor would have finished the
// operation in flight and then flushed the write buffer: so an erase in the
// journal is completed, a program in the journal is done again from its
// write-buffer page, and every kept page is programmed, oldest first, a
// partly filled one after its last whole item padded with 0xF3. Without it
// the operation in flight is torn and the write buffer is lost.
void NandChannel::recover_image()
{
    WriteBufferStore::Header& h = wbuf_->header();
    bool armed = h.armed & 1;
    std::vector<uint32_t> kept;
    for (uint32_t i = 0; i < WriteBufferStore::slots; i++)
        if (wbuf_->slot(i).in_use) kept.push_back(i);
    if (uint32_t js = array_->journal_wbuf_slot(); js && js <= WriteBufferStore::slots && !wbuf_->slot(js - 1).in_use)
        array_->journal_end();  // the program was whole: its slot had been given back
    else if (armed)
        array_->complete_journal();
    else
        array_->tear_journal();
    std::sort(kept.begin(), kept.end(),
              [&](uint32_t a, uint32_t b) { return wbuf_->slot(a).seq < wbuf_->slot(b).seq; });
    std::deque<std::shared_ptr<OpenPage>> pages;
    for (uint32_t i : kept) {
        WriteBufferStore::Slot& s = wbuf_->slot(i);
        auto page = std::make_shared<OpenPage>();
        page->store = wbuf_.get();
        page->slot = static_cast<int>(i);
        page->buf = wbuf_->payload(i);
        page->len = &s.len;
        page->bank = s.bank;
        page->payload_size = s.payload_size;
        page->durable = s.durable != 0;
        page->stream_start = s.stream_start;
        for (uint32_t p = 0; p < s.planes; p++) {
            const WriteBufferStore::PlaneRec& r = s.plane[p];
            page->planes.push_back({r.row, r.r, r.bytes_per_pad, r.data_mask, r.parity, r.pad_mask});
        }
        if (s.unstored && !page->planes.empty()) {
            // A page whose program the image could not store: reported
            // failed, but kept, and stored now that the image is open again.
            for (const PlaneProg& pl : page->planes)
                array_->forget_program(phys_bank(page->bank), pl.row >> cfg_.page_bits(),
                                       pl.row & (cfg_.part->pages_per_block - 1),
                                       (pl.data_mask | 1u << pl.parity) & valid_pads());
            pages.push_back(page);
            continue;
        }
        if (!armed || page->size() == 0 || page->planes.empty()) continue;  // released with the page
        if (page->size() < page->payload_size) {
            uint64_t keep = h.last_item_end > s.stream_start ? h.last_item_end - s.stream_start : 0;
            if (keep < page->size()) s.len = static_cast<uint32_t>(keep);
        }
        pages.push_back(page);
    }
    flush_write_buffer_now(pages);
    h.wb_total = h.last_item_end = 0;
    h.armed = flush_armed();  // 3088 reads 0 at power-on: nothing is armed until the driver says so
}

void NandChannel::claim_registers()
{
    // Every hook touches this channel only: they run under the pipeline's lock.
    RegisterHook rw{[this](uint32_t r, uint32_t v, WriteOrigin o) { on_write(r, v, o); },
                    [this](uint32_t r) { return on_read(r); }, true};
    RegisterHook w{[this](uint32_t r, uint32_t v, WriteOrigin o) { on_write(r, v, o); }, nullptr, true};
    RegisterHook rd{nullptr, [this](uint32_t r) { return on_read(r); }, true};
    // Read-only registers: a ring entry writing one is a driver fault.
    RegisterHook ro{[this](uint32_t r, uint32_t, WriteOrigin o) {
                        if (o == WriteOrigin::ring) fault("ring write to read-only register " + std::to_string(r));
                    },
                    [this](uint32_t r) { return on_read(r); }, true};
    RegisterPage& p = ctx_.registers();
    p.claim(r_bank_done, r_bank_done + 28, ro);
    p.claim(r_bank_submitted, r_bank_submitted + 28, rw);
    for (uint32_t r : std::initializer_list<uint32_t>{r_data_pads, r_banks, r_ecc_mode, r_ecc_nk, r_ecc_t, r_ecc_poly,
                                                      r_caps, r_dry_run, r_drp_status, r_pcut_status})
        p.claim(r, r, ro);
    for (uint32_t r : std::initializer_list<uint32_t>{r_pad_groups, card::nand_pads_per_module_reg}) p.claim(r, r, rd);
    p.claim(r_bus_data, r_bus_data + 28, ro);
    for (uint32_t r : std::initializer_list<uint32_t>{
             r_bank_cmd, r_pkt_cmd, r_depkt_cmd, r_flip_pos, r_prog_word, r_flush, r_prog_parity, r_pcut_arm,
             r_read_start, r_drp_port, r_bus_cycle, r_eq_bank, r_pcut_trigger, card::nand_rber_report_reg})
        p.claim(r, r, w);
    for (uint32_t b = 0; b < 16; b++) p.claim(r_bus_byte + 32 * b, r_bus_byte + 32 * b, w);
    // Layout words are ring targets; the scrambler is transparent, so they are only stored.
    RegisterHook store_only{nullptr, nullptr, true};
    // The ECC mode is a ring target too: a read takes the mode in force when
    // its bank command arrives.
    p.claim(r_ecc_layout, r_ecc_layout, store_only);
    p.claim(card::nand_layout_program_reg, card::nand_layout_program_reg, store_only);
    p.claim(card::nand_layout_read_reg, card::nand_layout_read_reg, store_only);
}

uint32_t NandChannel::reg(uint32_t r) const { return ctx_.registers().stored(r); }

bool NandChannel::flush_armed() const { return (reg(r_pcut_arm) & 1) && capacitor_->charged; }

void NandChannel::fault(const std::string& what) { ctx_.driver_fault("nand: " + what); }

// Once per spell: a full file system fails every program until it has room,
// thousands a second.
void NandChannel::image_store_failed(const std::string& op, const StoreFailed& e)
{
    if (store_failures_.fetch_add(1, std::memory_order_relaxed) == 0)
        ctx_.platform_error("nand: the card image could not store the " + op + " (" + e.what() +
                            "): the card fails its programs and erases until the image takes them");
}

void NandChannel::image_stored()
{
    if (store_failures_.load(std::memory_order_relaxed) == 0) return;
    const uint64_t n = store_failures_.exchange(0, std::memory_order_relaxed);
    if (n)
        ctx_.platform_error("nand: the card image takes stores again, after " + std::to_string(n) +
                            " operations that failed for want of it");
}

// The destructor stops the program thread's threads.
NandChannel::~NandChannel()
{
    if (programmer_) {
        store_programs();
        if (programmer_pid_ != ::getpid())
            (void)programmer_.release();  // the parent's: its thread is not ours to join
        else
            programmer_->halt();  // the answering thread reads `programmer_` until it is joined
        programmer_.reset();
    }
    // Kept pages stay in their slots for the next attach of the image.
    for (const auto& p : unstored_) p->store = nullptr;
    if (!hooked_) return;
    capacitor_->listeners.erase(this);
    ctx_.set_write_sink(nullptr);
    ctx_.set_read_source(nullptr);
}

// Each plane of a two-plane operation is addressed by its own row. The rows
// name one block pair: plane 1's row has the plane bit (1 << page bits) set,
// plane 0's is the same row with it clear. Rows that are not such a pair are a
// driver fault; each plane is still taken at the row it was sent.
void NandChannel::check_plane_pair(uint32_t bank, const char* what, uint32_t row0, uint32_t row1)
{
    uint32_t q = 1u << cfg_.page_bits();
    if ((row1 & q) && row0 == (row1 & ~q)) return;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s on bank %u: plane rows 0x%x and 0x%x are not the two planes of one block", what,
                  bank, row0, row1);
    fault(buf);
}

// A block address (row >> page bits) the part has: chip-select bits only
// where banks share a physical bank, a LUN below the part's count and, inside
// the LUN field, a block of the part after its remap (physical block b maps
// to b below N, else to b + M: addresses N to N + M - 1 are a gap).
bool NandChannel::block_in_part(uint32_t a) const
{
    const NandPart& pt = *cfg_.part;
    uint32_t field = static_cast<uint32_t>(std::bit_width(pt.blocks - 1) + std::countr_zero(pt.luns ? pt.luns : 1));
    uint32_t chips = cfg_.banks && cfg_.banks_wired > cfg_.banks ? cfg_.banks_wired / cfg_.banks : 1;
    if (field >= 32 || (a >> field) >= chips) return false;
    uint32_t x = a & ((1u << field) - 1);
    if (pt.remap_n && x >= pt.remap_n) {
        if (x < pt.remap_n + pt.remap_m) return false;
        x -= pt.remap_m;
    }
    return x < pt.blocks * (pt.luns ? pt.luns : 1);
}

uint32_t NandChannel::valid_pads() const { return cfg_.total_pads >= 32 ? 0xFFFFFFFFu : (1u << cfg_.total_pads) - 1; }

bool NandChannel::bank_absent(uint32_t bank) const
{
    return bank >= cfg_.banks || faults_.absent_banks.count(bank) != 0;
}

// ---------------------------------------------------------------- registers

uint32_t NandChannel::on_read(uint32_t r)
{
    if (r >= r_bank_done && r <= r_bank_done + 28) return banks_[r / 4].completed & 0xFFFFFF;
    if (r >= r_bank_submitted && r <= r_bank_submitted + 28)
        return banks_[(r - r_bank_submitted) / 4].submitted & 0xFFFFFF;
    if (r >= r_bus_data && r <= r_bus_data + 28) return bus_data_[(r - r_bus_data) / 4];
    switch (r) {
    case r_data_pads: return faults_.reported_pads ? faults_.reported_pads - 1 : cfg_.data_pads;
    case r_banks: return cfg_.banks_wired << 16 | cfg_.banks;
    case r_ecc_mode: return 1;
    case r_ecc_nk: return cfg_.ecc_n() << 16 | cfg_.ecc_k;
    case r_ecc_t: return cfg_.ecc_hw << 16 | cfg_.ecc_t;
    case r_ecc_poly: return cfg_.ecc_poly;
    case r_pad_groups: return ~faults_.failed_pad_groups;
    case r_caps: {
        uint32_t v = reg(r_caps) & ~0xFF0u & ~(1u << 21);
        v |= (faults_.reported_pads ? faults_.reported_pads & 0xFF : cfg_.total_pads) << 4;
        if (cfg_.part->flags & part_equalizes) v |= 1u << 21;
        return v;
    }
    case r_dry_run: return cfg_.dry_run_bytes;
    case card::nand_pads_per_module_reg: return cfg_.pads_per_module;
    case r_drp_status: return drp_data_ | (drp_ready_ ? 1u << 16 : 0) | (drp_locked_ ? 1u << 17 : 0);
    case r_pcut_status: return retained_.empty() ? 0 : 1;
    default: return reg(r);
    }
}

// Commands the card takes only from the command ring.
bool NandChannel::ring_only(uint32_t r)
{
    switch (r) {
    case r_bank_cmd:
    case r_pkt_cmd:
    case r_depkt_cmd:
    case r_prog_word:
    case r_flush:
    case r_prog_parity:
    case r_read_start:
    case r_eq_bank: return true;
    default:
        return r == card::nand_rber_report_reg ||
               (r >= r_bus_byte && r < r_bus_byte + 32 * 16 && (r - r_bus_byte) % 32 == 0);
    }
}

void NandChannel::on_write(uint32_t r, uint32_t v, WriteOrigin origin)
{
    if (!powered_) return;
    if (origin != WriteOrigin::ring && ring_only(r)) {
        fault("register " + std::to_string(r) + " takes commands through the ring only; a direct write is ignored");
        return;
    }
    if (r >= r_bus_byte && r < r_bus_byte + 32 * 16 && (r - r_bus_byte) % 32 == 0) {
        uint32_t bank = (r - r_bus_byte) / 32;
        uint8_t b = v & 0xFF;
        if ((v >> 8 & 0xFF) != b || (v >> 16 & 0xFF) != b || v >> 24 != b)
            fault("bus byte of bank " + std::to_string(bank) + " not replicated in all lanes");
        banks_[bank].params.push_back(b);
        if (banks_[bank].params.size() + banks_[bank].queued_params > fifo_bank_params)
            fault("bank " + std::to_string(bank) + " parameter FIFO overflow (more than 462 bytes)");
        return;
    }
    switch (r) {
    case r_bank_submitted:
        // Channel set-up: every bank's submitted and completed counts restart.
        for (Bank& b : banks_) b.submitted = b.completed = 0;
        return;
    case r_bank_submitted + 4:
    case r_bank_submitted + 8:
    case r_bank_submitted + 12:
    case r_bank_submitted + 16:
    case r_bank_submitted + 20:
    case r_bank_submitted + 24:
    case r_bank_submitted + 28: return;
    case r_bank_cmd: bank_command(v); return;
    case r_prog_word: program_word(v); return;
    case r_flush: flush_pages(v); return;
    case r_prog_parity:
        prog_triples_.push_back({reg(r_prog_xfer) >> 16, (reg(r_prog_xfer) & 0xFFFF) * 8, reg(r_prog_dmask), v});
        return;
    case r_read_start:
        read_triples_.push_back({reg(r_read_xfer) >> 16, (reg(r_read_xfer) & 0xFFFF) * 8, reg(r_read_dmask), v & 0x7F});
        return;
    case r_pkt_cmd: {
        if ((v >> 28 & 7) != 1) fault("packetizer command with bits 28-30 not 1: " + std::to_string(v));
        PktCmd c{v & 7, v >> 3 & 0x7FFF, (v >> 18 & 0x3FF) * 8, 0, 0, (v >> 31) != 0, reg(r_pkt_op), reg(r_pkt_lba)};
        if (c.mode > 2) fault("packetizer mode " + std::to_string(c.mode));
        if (c.mode == 2 && c.size < 8 && c.count) fault("packetize item shorter than its header");
        pkt_.push_back(c);
        if (pkt_.size() > fifo_packetizer) fault("packetizer command FIFO overflow (more than 462 commands)");
        pump_packetizer();
        return;
    }
    case r_depkt_cmd: {
        if ((v >> 28 & 7) != 1 || (v >> 31)) fault("depacketizer command with bad fixed bits: " + std::to_string(v));
        DepktCmd c{v & 7, v >> 3 & 0x7FFF,          (v >> 18 & 0x3FF) * 8, 0,
                   0,     depkt_serial_++ & 0xFFFF, reg(r_depkt_op),       reg(r_depkt_lba),
                   {}};
        if (c.mode == 2 && c.size < 8 && c.count) fault("header-check item shorter than its header");
        depkt_.push_back(c);
        if (depkt_.size() > fifo_depacketizer) fault("depacketizer command FIFO overflow (more than 462 commands)");
        pump_depacketizer();
        return;
    }
    case r_flip_pos: flip_write(v); return;
    case r_pcut_arm: wbuf_->header().armed = flush_armed(); return;
    case r_bus_cycle: bus_cycle(v); return;
    case r_drp_port: drp_write(v); return;
    case r_eq_bank: {
        uint32_t bank = v & 0xF;
        for (uint32_t pad = 0; pad < 32; pad++)
            banks_[bank].eq_pending[pad] = uint8_t(reg(6180 + 4 * (pad / 4)) >> (8 * (pad % 4)));
        if (++banks_[bank].eq_rows > fifo_eq_rows)
            fault("bank " + std::to_string(bank) + " equalization row FIFO overflow (more than 60 rows)");
        return;
    }
    case r_pcut_trigger:
        if ((v & 1) && !retained_.empty()) {
            std::deque<std::shared_ptr<OpenPage>> pages;
            pages.swap(retained_);
            flush_write_buffer_now(pages);
        }
        return;
    default:
        if (r == card::nand_rber_report_reg) {
            if (v & 1) {
                auto j = new_job();
                j->ready = j->marker = true;
                jobs_.push_back(j);
                pump_ecc();
            }
            return;
        }
        return;
    }
}

// ---------------------------------------------------------------- bank commands

void NandChannel::bank_command(uint32_t word)
{
    uint32_t bank = word >> 28;
    Bank& b = banks_[bank];
    BankOp op;
    op.word = word;
    op.params.swap(b.params);
    if (!spare_params_.empty()) {  // the bytes of the bank's next command
        b.params.swap(spare_params_.back());
        spare_params_.pop_back();
    }
    op.mask396 = reg(r_mask0);
    op.mask404 = reg(r_mask1);
    op.len384 = reg(r_read_len0);
    op.len388 = reg(r_read_len1);
    uint32_t code = word & 0xF;
    if (code == 0 || code == 5 || code == 8 || code == 9) {
        // A new page (0, 5) takes the range transfers of its plane parts; a
        // same-page command (9, 8) takes one, the next one is for the next
        // command: the driver sends the transfers of every part first.
        bool same = code == 8 || code == 9;
        size_t parts = code == 5 ? (op.len384 != 0) + (op.len388 != 0) : 1;
        if (same ? read_triples_.empty() : read_triples_.size() != parts)
            fault("bank read with " + std::to_string(read_triples_.size()) + " range transfers for " +
                  std::to_string(parts) + " plane parts");
        size_t take = std::min(parts, read_triples_.size());
        if (!spare_triples_.empty()) {
            op.triples.swap(spare_triples_.back());
            spare_triples_.pop_back();
        }
        op.triples.assign(read_triples_.begin(), read_triples_.begin() + static_cast<std::ptrdiff_t>(take));
        if (same)
            read_triples_.erase(read_triples_.begin(), read_triples_.begin() + static_cast<std::ptrdiff_t>(take));
        else
            read_triples_.clear();
        op.job = new_job();
        // The ECC mode is the one in force when the command reaches the card,
        // not when its chunks reach the engine: a ring write of 1052 after it
        // is for the commands that follow.
        op.job->ecc_mode = reg(r_ecc_layout) & 3;
        jobs_.push_back(op.job);
        if (++reads_in_flight_ > cfg_.read_pipe_limit)
            fault("NAND reads in flight exceed " + std::to_string(cfg_.read_pipe_limit));
    }
    b.submitted = (b.submitted + 1) & 0xFFFFFF;
    op.tag = b.submitted;
    queue_op(bank, std::move(op));
}

void NandChannel::queue_op(uint32_t bank, BankOp op)
{
    Bank& b = banks_[bank];
    if (bank_absent(bank)) {
        // Nothing answers on this bank: the command never completes. A read
        // still owes its place in the stream: it delivers erased bytes so the
        // ring order is kept, and the missing completion shows the fault.
        if (op.job) {
            size_t n = 0;
            for (const Triple& t : op.triples) n += t.bytes;
            op.job->pad_to(n);
            op.job->ready = true;
            pump_ecc();
        }
        if (op.page) flushes_queued_--;
        return;
    }
    b.queued_params += static_cast<uint32_t>(op.params.size());
    op.queued_at = busy() ? ctx_.now_ns() : 0;
    b.queue.push_back(std::move(op));
    if (b.queue.size() > fifo_bank_commands)
        fault("bank " + std::to_string(bank) + " command FIFO overflow (more than 462 commands)");
    run_bank(bank);
}

void NandChannel::release_bank(uint32_t bank)
{
    faults_.stalled_banks.erase(bank);
    run_bank(bank);
}

uint64_t NandChannel::op_ns(const BankOp& op) const
{
    uint32_t reg_ticks;
    if (op.flush)
        reg_ticks = op.page->dry_run ? 0 : reg(148);
    else
        switch (op.word & 0xF) {
        case 0:
        case 5: reg_ticks = reg(144); break;
        case 3:
        case 7: reg_ticks = reg(152); break;
        default: reg_ticks = 0; break;  // same-page reads, markers, reset, settings
        }
    uint64_t hz = reg(4660) ? reg(4660) : 125000000ull;
    return uint64_t(reg_ticks) * 1000000000ull / hz;
}

// Busy model: the end time of the bank's next operation; false when it has
// none that can run.
bool NandChannel::head_due(uint32_t bank, uint64_t& done) const
{
    const Bank& b = banks_[bank];
    if (b.queue.empty() || faults_.stalled_banks.count(bank)) return false;
    done = busy() ? std::max(b.queue.front().queued_at, b.busy_until) + op_ns(b.queue.front()) : 0;
    return true;
}

// Busy timing: operations end in time order across the banks, each at its
// own end time; then a wake is asked for the next one.
void NandChannel::time_passed()
{
    if (!busy()) return;
    uint64_t now = ctx_.now_ns();
    uint64_t best = UINT64_MAX;
    while (powered_) {
        uint32_t next = 0;
        uint64_t done;
        best = UINT64_MAX;
        for (uint32_t b = 0; b < banks_.size(); b++)
            if (head_due(b, done) && done < best) best = done, next = b;
        if (best > now) break;
        run_head(next, best);
    }
    if (powered_ && best != UINT64_MAX) ctx_.wake_at(best);
}

void NandChannel::run_head(uint32_t bank, uint64_t done)
{
    Bank& b = banks_[bank];
    b.busy_until = done;
    BankOp op = std::move(b.queue.front());
    b.queue.pop_front();
    b.queued_params -= static_cast<uint32_t>(op.params.size());
    exec(bank, op);
    recycle_op(op);
}

void NandChannel::recycle_op(BankOp& op)
{
    if (op.job) recycle(op.job);
    if (spare_params_.size() < spare_op_buffers_kept && op.params.capacity() && op.params.capacity() <= 1024) {
        op.params.clear();
        spare_params_.push_back(std::move(op.params));
    }
    if (spare_triples_.size() < spare_op_buffers_kept && op.triples.capacity() && op.triples.capacity() <= 64) {
        op.triples.clear();
        spare_triples_.push_back(std::move(op.triples));
    }
}

void NandChannel::run_bank(uint32_t bank)
{
    uint64_t done = 0;
    uint64_t now = busy() ? ctx_.now_ns() : 0;
    while (powered_ && head_due(bank, done)) {
        if (busy() && done > now) {
            ctx_.wake_at(done);
            break;
        }
        run_head(bank, done);
    }
}

void NandChannel::exec(uint32_t bank, BankOp& op)
{
    if (op.flush) {
        exec_flush(bank, op);
        return;
    }
    // The array is the program thread's while it holds programs, and a
    // bank answers in order.
    settle_programs();
    uint32_t code = op.word & 0xF;
    switch (code) {
    case 0:
    case 5:
    case 8:
    case 9: exec_read(bank, op); break;
    case 2: exec_reset(bank, op.tag); break;
    case 3:
    case 7: exec_erase(bank, op); break;
    case 11: break;  // completion marker
    case 13:
        banks_[bank].eq_rows = 0;
        banks_[bank].eq = banks_[bank].eq_pending;
        break;
    default: fault("unknown bank command code " + std::to_string(code)); break;
    }
    if (!powered_) return;
    banks_[bank].completed = op.tag;
    if (code == 2 || (op.word & 0x10)) post_bank_done(bank, op.tag);
}

void NandChannel::post_bank_done(uint32_t bank, uint32_t tag)
{
    ctx_.post_record((rec_bank_done + bank) | (tag & 0xFFFFFF) << 8);
}

void NandChannel::post_status(uint32_t bank, uint32_t tag, const std::vector<uint8_t>& status)
{
    uint32_t p4 = (cfg_.total_pads + 3) / 4 * 4;
    std::vector<uint32_t> payload(1 + 2 * p4 / 4, 0);
    payload[0] = tag & 0xFFFFFF;
    std::vector<uint8_t> bytes(2 * p4, status_ok);
    for (size_t i = 0; i < status.size() && i < bytes.size(); i++) bytes[i] = status[i];
    for (size_t i = 0; i < bytes.size(); i++) payload[1 + i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    ctx_.post_record(rec_bank_fail + bank, payload);
}

// Pads that scripted failures make fail for one plane of an operation (each
// matching entry counts the operation once).
uint32_t NandChannel::scripted_failures(ScriptedFailure::Op op, uint32_t bank, uint32_t block, int page, uint32_t pads,
                                        std::vector<uint8_t>& status, size_t plane_at)
{
    uint32_t failing = 0;
    for (ScriptedFailure& f : faults_.scripted) {
        if (f.op != op || f.bank != bank || (f.block >= 0 && uint32_t(f.block) != block) ||
            (op == ScriptedFailure::Op::program && f.page >= 0 && f.page != page))
            continue;
        uint32_t n = ++f.seen;
        if (n < f.nth || (f.times && n >= f.nth + f.times)) continue;
        uint32_t m = f.pad < 0 ? pads : pads & (1u << f.pad);
        for (uint32_t pad = 0; pad < 32; pad++)
            if (m >> pad & 1) status[plane_at + pad] = f.status;
        failing |= m;
    }
    return failing;
}

// NAND operations (programs and erases) are counted for the power-cut fault.
// Returns false when power is gone; `run` says whether the operation runs,
// `torn` whether it is left half done.
bool NandChannel::count_nand_op(bool& run, bool& torn)
{
    run = true;
    torn = false;
    ++nand_ops_;
    if (faults_.cut_at_op == 0 || nand_ops_ != faults_.cut_at_op) return true;
    bool flush = faults_.cut_flush < 0 ? flush_armed() : faults_.cut_flush != 0;
    if (flush) {  // the capacitor carries the operation, then the flush
        cutting_ = true;
        return true;
    }
    run = faults_.cut_in_flight != CutInFlight::clean;
    torn = run;
    return true;
}

void NandChannel::exec_reset(uint32_t bank, uint32_t tag)
{
    std::vector<uint8_t> status(2 * ((cfg_.total_pads + 3) / 4 * 4), status_ok);
    bool failed = false;
    for (uint32_t pad = 0; pad < cfg_.total_pads; pad++) {
        BankPad k{bank, pad};
        if (faults_.absent_pads.count(k)) {
            status[pad] = 0x00;
            failed = true;
        } else if (auto it = faults_.reset_fail.find(k); it != faults_.reset_fail.end() && it->second.remaining != 0) {
            status[pad] = it->second.status;
            if (it->second.remaining > 0) it->second.remaining--;
            failed = true;
        }
    }
    bus_[bank] = BusState{};
    banks_[bank].reg_holds_read = false;
    if (failed) post_status(bank, tag, status);
}

void NandChannel::exec_erase(uint32_t bank, BankOp& op)
{
    banks_[bank].reg_holds_read = false;
    uint32_t code = op.word & 0xF;
    size_t want = code == 7 ? 6 : 3;
    if (op.params.size() != want) {
        fault("erase on bank " + std::to_string(bank) + " with " + std::to_string(op.params.size()) + " address bytes");
        return;
    }
    auto row_at = [&](size_t i) { return op.params[i] | op.params[i + 1] << 8 | uint32_t(op.params[i + 2]) << 16; };
    std::vector<std::pair<uint32_t, uint32_t>> planes;  // (row, pad mask)
    if (code == 7) {
        check_plane_pair(bank, "two-plane erase", row_at(0), row_at(3));
        planes.push_back({row_at(0), op.mask396});
        planes.push_back({row_at(3), op.mask404});
    } else {
        planes.push_back({row_at(0), op.mask404});
    }
    bool run, torn;
    count_nand_op(run, torn);
    uint32_t p4 = (cfg_.total_pads + 3) / 4 * 4;
    std::vector<uint8_t> status(2 * p4, status_ok);
    bool failed = false;
    for (size_t p = 0; p < planes.size(); p++) {
        uint32_t block = planes[p].first >> cfg_.page_bits();
        uint32_t pads = planes[p].second & valid_pads();
        if (!block_in_part(block)) {
            fault("erase of block address " + std::to_string(block) + " outside the part's blocks, LUNs and remap");
            continue;
        }
        uint32_t erase_pads = 0;
        for (uint32_t pad = 0; pad < cfg_.total_pads; pad++) {
            if (!(pads >> pad & 1)) continue;
            BankPad k{bank, pad};
            uint8_t st = status_ok;
            if (faults_.absent_pads.count(k))
                st = 0x00;
            else if (faults_.write_protected.count(k))
                st = 0x60;
            else if (auto it = faults_.erase_fail.find(k);
                     it != faults_.erase_fail.end() && it->second.remaining != 0) {
                st = it->second.status;
                if (it->second.remaining > 0) it->second.remaining--;
            }
            if (st != status_ok) {
                status[p * p4 + pad] = st;
                failed = true;
            } else {
                erase_pads |= 1u << pad;
            }
        }
        uint32_t scripted = scripted_failures(ScriptedFailure::Op::erase, bank, block, -1, erase_pads, status, p * p4);
        if (scripted) {
            erase_pads &= ~scripted;
            failed = true;
        }
        // A page kept for want of room in the image is given up with its block.
        if (run) drop_unstored(phys_bank(bank), block);
        if (run && erase_pads) {
            NandArray::JournalPlane j{phys_bank(bank), block, 0, erase_pads};
            array_->journal_begin(NandArray::journal_erase, &j, 1);
            follow_full_flag();
            try {
                const bool first_kept = torn && faults_.cut_in_flight == CutInFlight::torn_first_page_kept;
                array_->erase(phys_bank(bank), block, erase_pads, torn, pads & ~erase_pads, first_kept ? 1 : 0);
                image_stored();
            } catch (const StoreFailed& e) {
                image_store_failed("erase of bank " + std::to_string(bank) + " block " + std::to_string(block), e);
                // The image cannot take the block (its file system is full):
                // an erase that fails on every pad it was asked to erase.
                for (uint32_t pad = 0; pad < cfg_.total_pads; pad++)
                    if (erase_pads >> pad & 1) status[p * p4 + pad] = status_erase_store_failed;
                failed = true;
            }
            array_->journal_end();
        }
        if (run && !torn) reads_since_erase_.erase({phys_bank(bank), block});
    }
    if (!run || torn || cutting_) {
        lose_power(cutting_);  // no record: power is gone when the operation ends
        return;
    }
    if (failed) post_status(bank, op.tag, status);
}

// ---------------------------------------------------------------- direct bus

void NandChannel::bus_cycle(uint32_t word)
{
    if (!(reg(r_bus_enable) & 1)) {
        fault("direct NAND bus cycle while the bus is disabled");
        return;
    }
    uint32_t field = word >> 28;
    uint32_t bank = field ? field - 1 : bus_bank_;
    if ((bus_prev_ & 1) && !(word & 1)) bus_latch(bank, word);
    if ((bus_prev_ & 2) && !(word & 2)) bus_strobe(bank);
    bus_prev_ = word;
}

void NandChannel::bus_latch(uint32_t bank, uint32_t word)
{
    uint8_t byte = word >> 16 & 0xFF;
    BusState& st = bus_[bank];
    if (word & 0x20) {  // command latch
        bus_bank_ = bank;
        st = BusState{};
        st.cmd = byte;
        if (byte == 0x5C || byte == 0xC5) vendor_bytes_.push_back(byte);
    } else if (word & 0x10) {  // address latch
        bus_bank_ = bank;
        st.addr.push_back(byte);
    } else {  // data cycle
        st.data.push_back(byte);
        if (st.cmd == 0xEF && st.addr.size() == 1 && st.data.size() == 4 && !bank_absent(bank)) {
            for (uint32_t pad = 0; pad < cfg_.total_pads; pad++)
                if (!faults_.absent_pads.count({bank, pad}))
                    features_[{bank, pad}][st.addr[0]] = {st.data[0], st.data[1], st.data[2], st.data[3]};
        }
    }
}

uint8_t NandChannel::pad_output(uint32_t bank, uint32_t pad, const BusState& st) const
{
    if (bank_absent(bank) || pad >= cfg_.total_pads || faults_.absent_pads.count({bank, pad})) return 0x00;
    switch (st.cmd) {
    case 0x70: return faults_.write_protected.count({bank, pad}) ? 0x60 : 0xE0;
    case 0x90: {
        if (st.out >= 8 || st.addr.empty() || st.addr[0] != 0) return 0x00;
        if (auto it = faults_.id_override.find({bank, pad}); it != faults_.id_override.end())
            return st.out < it->second.size() ? it->second[st.out] : 0x00;
        return st.out < 5 ? cfg_.part->id[st.out] : card::nand_id_tail[st.out - 5];
    }
    case 0xEE: {
        if (st.addr.empty() || st.out >= 4) return 0x00;
        auto it = features_.find({bank, pad});
        if (it == features_.end()) return 0x00;
        auto f = it->second.find(st.addr[0]);
        return f == it->second.end() ? 0x00 : f->second[st.out];
    }
    default: return 0x00;
    }
}

void NandChannel::bus_strobe(uint32_t bank)
{
    BusState& st = bus_[bank];
    bus_data_.fill(0);
    for (uint32_t pad = 0; pad < 32; pad++)
        bus_data_[pad / 4] |= uint32_t(pad_output(bank, pad, st)) << (8 * (pad % 4));
    st.out++;
}

void NandChannel::drp_write(uint32_t v)
{
    if (v & (1u << 23)) {
        drp_reset_ = true;
        drp_locked_ = false;
    } else if (drp_reset_) {
        drp_reset_ = false;
        drp_locked_ = !faults_.drp_never_locks;
    }
    if (v & (1u << 24)) {
        uint32_t a = v >> 16 & 0x7F;
        if (v & (1u << 25)) drp_port_[a] = v & 0xFFFF;
        drp_data_ = drp_port_[a];
        drp_ready_ = true;
    }
}

// ---------------------------------------------------------------- reset, power

void NandChannel::reset_state()
{
    for (Bank& b : banks_) b = Bank{};
    for (BusState& s : bus_) s = BusState{};
    prog_triples_.clear();
    read_triples_.clear();
    stream_.clear();
    pkt_.clear();
    pkt_completed_ = 0;
    wb_.clear();
    flushes_queued_ = 0;
    wb_total_ = last_item_end_ = 0;
    wbuf_->header().wb_total = wbuf_->header().last_item_end = 0;
    jobs_.clear();
    reads_in_flight_ = 0;
    chunk_serial_ = 0;
    holding_ = false;
    held_.clear();
    flips_.clear();
    payload_.clear();
    depkt_.clear();
    depkt_serial_ = 0;
    out_.clear();
    rber_seq_ = 0;
    rber_a_.fill(0);
    rber_b_.fill(0);
    bus_prev_ = 0;
    bus_data_.fill(0);
}

// Pages still in the write buffer, oldest first: queued flushes, then open
// pages. Bytes after the last whole packetizer item are not kept.
void NandChannel::retain_write_buffer()
{
    for (Bank& b : banks_)
        for (BankOp& op : b.queue)
            if (op.flush) retained_.push_back(op.page);
    for (auto& p : wb_) {
        if (p->size() == 0) continue;
        if (p->size() == p->payload_size) {
            retained_.push_back(p);
            continue;
        }
        uint64_t keep = last_item_end_ > p->stream_start ? last_item_end_ - p->stream_start : 0;
        if (keep < p->size()) *p->len = static_cast<uint32_t>(keep);
        retained_.push_back(p);
    }
    wb_.clear();
}

void NandChannel::flush_write_buffer_now(std::deque<std::shared_ptr<OpenPage>>& pages)
{
    uint32_t p4 = (cfg_.total_pads + 3) / 4 * 4;
    for (auto& p : pages) {
        p->fill(p->payload_size, card::nand_powercut_pad_byte);
        std::vector<uint8_t> status(2 * p4, status_ok);
        p->dry_run = false;
        program_page(*p, status, false);
    }
    pages.clear();
}

void NandChannel::controller_reset()
{
    settle_programs();
    if (!powered_) return;
    retain_write_buffer();
    reset_state();
    // The reset clears the write-path control: the power-cut flush is off.
    ctx_.registers().store(r_pcut_arm, 0);
    wbuf_->header().armed = flush_armed();
}

void NandChannel::power_cut(bool flush)
{
    settle_programs();  // programs handed over were under way: they end, and answer, first
    if (!powered_) return;
    if (flush) {
        retain_write_buffer();
        std::deque<std::shared_ptr<OpenPage>> pages;
        pages.swap(retained_);
        flush_write_buffer_now(pages);
    }
    retained_.clear();
    cutting_ = false;
    powered_ = false;
    reset_state();
}

void NandChannel::power_off(bool orderly)
{
    if (orderly) {
        store_programs();
        powered_ = false;
        return;
    }
    power_cut(cut_flush_ >= 0 ? cut_flush_ != 0 : flush_armed());
}

// The power-cut fault fired here: the whole card goes down (every pipeline
// flushes where its power-cut flush is armed; this one as the fault says).
void NandChannel::lose_power(bool flush)
{
    cut_flush_ = flush ? 1 : 0;
    ctx_.power_lost();
    power_cut(flush);  // a context alone on its card cuts this channel only
    cut_flush_ = -1;
}

}  // namespace talvex::sim::nand
