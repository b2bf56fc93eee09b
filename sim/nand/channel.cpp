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

#include "sim/nand/division.h"
#include "sim/nand/layout.h"
#include "talvex/card_consts.h"
#include "talvex/le_bytes.h"

namespace talvex::sim::nand {

namespace {

// Register-page offsets the NAND side answers.
enum : uint32_t {
    r_bank_done = 0,         // + 4 x bank
    r_config = 128,
    r_data_pads = 212,
    r_banks = 216,
    r_read_len0 = 384,
    r_read_len1 = 388,
    r_mask0 = 396,
    r_bank_cmd = 400,
    r_mask1 = 404,
    r_bank_submitted = 512,  // + 4 x bank
    r_pkt_cmd = 768,
    r_pkt_lba = 776,
    r_pkt_op = 780,
    r_depkt_cmd = 832,
    r_depkt_lba = 840,
    r_depkt_op = 844,
    r_flip_pos = 1024,
    r_ecc_layout = 1052,    // ECC mode in bits 0-1
    r_hw_correct = 1056,
    r_ecc_ctl = 1280,
    r_bus_byte = 2332,       // + 32 x bank
    r_pcut_trigger = 3204,
    r_pcut_status = 3208,
    r_pcut_arm = 3088,
    r_prog_word = 3328,
    r_flush = 3340,
    r_prog_mask_a = 3512,
    r_prog_mask_b = 3516,
    r_prog_row = 3520,       // + 4 x (i + 3 x plane)
    r_ecc_mode = 4352,
    r_ecc_nk = 4356,
    r_ecc_t = 4360,
    r_ecc_poly = 4364,
    r_pad_groups = 4152,
    r_caps = 4612,
    r_dry_run = 5412,
    r_prog_xfer = 5448,
    r_read_xfer = 5464,
    r_prog_dmask = 5504,
    r_prog_parity = 5508,
    r_read_dmask = 5512,
    r_read_start = 5516,
    r_drp_port = 5640,
    r_drp_status = 5644,
    r_bus_enable = 6016,
    r_bus_cycle = 6020,
    r_bus_data = 6024,       // 8 words
    r_eq_bank = 6176,
};

constexpr uint32_t status_ok = 0xE0;
// A program or erase the card image could not take: ready, operation failed.
constexpr uint8_t status_store_failed = 0xE1, status_erase_store_failed = 0xC1;
constexpr uint32_t rec_bank_fail = 0x10, rec_bank_done = 0x20, rec_depkt_fail = 0x2C, rec_pkt_done = 0x2D,
                   rec_ecc = 0x0F, rec_rber = 0x30;

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint8_t garbage(uint32_t bank, uint32_t row, uint32_t pad, uint32_t off, uint32_t salt) {
    return static_cast<uint8_t>(mix((uint64_t(bank) << 56) ^ (uint64_t(pad) << 48) ^ (uint64_t(row) << 24) ^ off ^
                                    (uint64_t(salt) << 40)));
}

uint32_t report_words(uint32_t slots) {
    if (slots == 0) return 0;
    if (slots <= 2) return 8;
    if (slots <= 4) return 9;
    if (slots == 5) return 10;
    if (slots == 6) return 12;
    if (slots <= 13) return 14;
    return slots;
}


} // namespace

// ---------------------------------------------------------------- set-up

namespace {

bool open_files(const NandConfig& cfg, const std::string& dir, std::unique_ptr<NandArray>& array,
                std::unique_ptr<WriteBufferStore>& wbuf, std::string& error) {
    array = std::make_unique<NandArray>();
    if (!array->open(dir, array_shape(cfg), error)) return false;
    wbuf = std::make_unique<WriteBufferStore>();
    // The largest page: two planes of every pad's page, as payload.
    return wbuf->open(dir, 2 * cfg.pad_page_bytes() * cfg.total_pads, error);
}

} // namespace

std::unique_ptr<NandChannel> NandChannel::attach(PipelineContext& ctx, std::string& error) {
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

bool NandChannel::recover_at(PipelineContext& ctx, const NandConfig& cfg, const std::string& dir, std::string& error) {
    std::unique_ptr<NandArray> array;
    std::unique_ptr<WriteBufferStore> wbuf;
    if (!open_files(cfg, dir, array, wbuf, error)) return false;
    NandChannel ch(ctx, cfg, std::move(array), std::move(wbuf), false);
    ch.recover_image();
    return true;
}

NandChannel::NandChannel(PipelineContext& ctx, const NandConfig& cfg, std::unique_ptr<NandArray> array,
                         std::unique_ptr<WriteBufferStore> wbuf, bool hooked)
    : ctx_(ctx), cfg_(cfg), hooked_(hooked), array_(std::move(array)), wbuf_(std::move(wbuf)), gf_(cfg.ecc_m, cfg.ecc_poly),
      capacitor_(power_cut_capacitor(ctx)), banks_(16), bus_(16) {
    if (const char* flag = std::getenv("TALVEX_SIM_FULL_FLAG")) full_flag_ = flag;
    if (!hooked_) return;
    capacitor_->listeners[this] = [this] { wbuf_->header().armed = flush_armed(); };
    claim_registers();
    ctx_.set_write_sink(this);
    ctx_.set_read_source(this);
}

std::shared_ptr<NandChannel::OpenPage> NandChannel::new_page(uint32_t bank, const std::vector<PlaneProg>& planes,
                                                             uint32_t payload_size, bool durable) {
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
void NandChannel::recover_image() {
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
    std::sort(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) { return wbuf_->slot(a).seq < wbuf_->slot(b).seq; });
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

void NandChannel::claim_registers() {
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
    for (uint32_t r : std::initializer_list<uint32_t>{r_data_pads, r_banks, r_ecc_mode, r_ecc_nk, r_ecc_t, r_ecc_poly, r_caps,
                       r_dry_run, r_drp_status, r_pcut_status})
        p.claim(r, r, ro);
    for (uint32_t r : std::initializer_list<uint32_t>{r_pad_groups, card::nand_pads_per_module_reg}) p.claim(r, r, rd);
    p.claim(r_bus_data, r_bus_data + 28, ro);
    for (uint32_t r : std::initializer_list<uint32_t>{r_bank_cmd, r_pkt_cmd, r_depkt_cmd, r_flip_pos, r_prog_word, r_flush, r_prog_parity, r_pcut_arm,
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
void NandChannel::image_store_failed(const std::string& op, const StoreFailed& e) {
    if (store_failures_.fetch_add(1, std::memory_order_relaxed) == 0)
        ctx_.platform_error("nand: the card image could not store the " + op + " (" + e.what() +
                            "): the card fails its programs and erases until the image takes them");
}

void NandChannel::image_stored() {
    if (store_failures_.load(std::memory_order_relaxed) == 0) return;
    const uint64_t n = store_failures_.exchange(0, std::memory_order_relaxed);
    if (n)
        ctx_.platform_error("nand: the card image takes stores again, after " + std::to_string(n) +
                            " operations that failed for want of it");
}

// Each plane of a two-plane operation is addressed by its own row. The rows
// name one block pair: plane 1's row has the plane bit (1 << page bits) set,
// plane 0's is the same row with it clear. Rows that are not such a pair are a
// driver fault; each plane is still taken at the row it was sent.
void NandChannel::check_plane_pair(uint32_t bank, const char* what, uint32_t row0, uint32_t row1) {
    uint32_t q = 1u << cfg_.page_bits();
    if ((row1 & q) && row0 == (row1 & ~q)) return;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s on bank %u: plane rows 0x%x and 0x%x are not the two planes of one block",
                  what, bank, row0, row1);
    fault(buf);
}

// A block address (row >> page bits) the part has: chip-select bits only
// where banks share a physical bank, a LUN below the part's count and, inside
// the LUN field, a block of the part after its remap (physical block b maps
// to b below N, else to b + M: addresses N to N + M - 1 are a gap).
bool NandChannel::block_in_part(uint32_t a) const {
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

uint32_t NandChannel::valid_pads() const {
    return cfg_.total_pads >= 32 ? 0xFFFFFFFFu : (1u << cfg_.total_pads) - 1;
}

bool NandChannel::bank_absent(uint32_t bank) const {
    return bank >= cfg_.banks || faults_.absent_banks.count(bank) != 0;
}

// ---------------------------------------------------------------- registers

uint32_t NandChannel::on_read(uint32_t r) {
    if (r >= r_bank_done && r <= r_bank_done + 28) return banks_[r / 4].completed & 0xFFFFFF;
    if (r >= r_bank_submitted && r <= r_bank_submitted + 28) return banks_[(r - r_bank_submitted) / 4].submitted & 0xFFFFFF;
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
bool NandChannel::ring_only(uint32_t r) {
    switch (r) {
    case r_bank_cmd: case r_pkt_cmd: case r_depkt_cmd: case r_prog_word: case r_flush: case r_prog_parity:
    case r_read_start: case r_eq_bank:
        return true;
    default:
        return r == card::nand_rber_report_reg ||
               (r >= r_bus_byte && r < r_bus_byte + 32 * 16 && (r - r_bus_byte) % 32 == 0);
    }
}

void NandChannel::on_write(uint32_t r, uint32_t v, WriteOrigin origin) {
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
    case r_bank_submitted + 4: case r_bank_submitted + 8: case r_bank_submitted + 12: case r_bank_submitted + 16:
    case r_bank_submitted + 20: case r_bank_submitted + 24: case r_bank_submitted + 28:
        return;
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
        DepktCmd c{v & 7, v >> 3 & 0x7FFF, (v >> 18 & 0x3FF) * 8, 0, 0, depkt_serial_++ & 0xFFFF,
                   reg(r_depkt_op), reg(r_depkt_lba), {}};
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
        for (uint32_t pad = 0; pad < 32; pad++) banks_[bank].eq_pending[pad] = uint8_t(reg(6180 + 4 * (pad / 4)) >> (8 * (pad % 4)));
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

void NandChannel::bank_command(uint32_t word) {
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

void NandChannel::queue_op(uint32_t bank, BankOp op) {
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

void NandChannel::release_bank(uint32_t bank) {
    faults_.stalled_banks.erase(bank);
    run_bank(bank);
}

uint64_t NandChannel::op_ns(const BankOp& op) const {
    uint32_t reg_ticks;
    if (op.flush)
        reg_ticks = op.page->dry_run ? 0 : reg(148);
    else
        switch (op.word & 0xF) {
        case 0: case 5: reg_ticks = reg(144); break;
        case 3: case 7: reg_ticks = reg(152); break;
        default: reg_ticks = 0; break;  // same-page reads, markers, reset, settings
        }
    uint64_t hz = reg(4660) ? reg(4660) : 125000000ull;
    return uint64_t(reg_ticks) * 1000000000ull / hz;
}

// Busy model: the end time of the bank's next operation; false when it has
// none that can run.
bool NandChannel::head_due(uint32_t bank, uint64_t& done) const {
    const Bank& b = banks_[bank];
    if (b.queue.empty() || faults_.stalled_banks.count(bank)) return false;
    done = busy() ? std::max(b.queue.front().queued_at, b.busy_until) + op_ns(b.queue.front()) : 0;
    return true;
}

// Busy timing: operations end in time order across the banks, each at its
// own end time; then a wake is asked for the next one.
void NandChannel::time_passed() {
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

void NandChannel::run_head(uint32_t bank, uint64_t done) {
    Bank& b = banks_[bank];
    b.busy_until = done;
    BankOp op = std::move(b.queue.front());
    b.queue.pop_front();
    b.queued_params -= static_cast<uint32_t>(op.params.size());
    exec(bank, op);
    recycle_op(op);
}

void NandChannel::recycle_op(BankOp& op) {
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

void NandChannel::run_bank(uint32_t bank) {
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

void NandChannel::exec(uint32_t bank, BankOp& op) {
    if (op.flush) {
        exec_flush(bank, op);
        return;
    }
    // The array is the program thread's while it holds programs, and a
    // bank answers in order.
    settle_programs();
    uint32_t code = op.word & 0xF;
    switch (code) {
    case 0: case 5: case 8: case 9: exec_read(bank, op); break;
    case 2: exec_reset(bank, op.tag); break;
    case 3: case 7: exec_erase(bank, op); break;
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

void NandChannel::post_bank_done(uint32_t bank, uint32_t tag) {
    ctx_.post_record((rec_bank_done + bank) | (tag & 0xFFFFFF) << 8);
}

void NandChannel::post_status(uint32_t bank, uint32_t tag, const std::vector<uint8_t>& status) {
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
uint32_t NandChannel::scripted_failures(ScriptedFailure::Op op, uint32_t bank, uint32_t block, int page,
                                        uint32_t pads, std::vector<uint8_t>& status, size_t plane_at) {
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
bool NandChannel::count_nand_op(bool& run, bool& torn) {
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

void NandChannel::exec_reset(uint32_t bank, uint32_t tag) {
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

void NandChannel::exec_erase(uint32_t bank, BankOp& op) {
    banks_[bank].reg_holds_read = false;
    uint32_t code = op.word & 0xF;
    size_t want = code == 7 ? 6 : 3;
    if (op.params.size() != want) {
        fault("erase on bank " + std::to_string(bank) + " with " + std::to_string(op.params.size()) +
              " address bytes");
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
            if (faults_.absent_pads.count(k)) st = 0x00;
            else if (faults_.write_protected.count(k)) st = 0x60;
            else if (auto it = faults_.erase_fail.find(k); it != faults_.erase_fail.end() && it->second.remaining != 0) {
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

// A plane part of a bank read: the bytes the card reads with the read's data
// mask (faults of the pads applied, the substituted pad rebuilt from parity)
// and, at the same raw offsets, what the page's program meant to store,
// de-striped with the program's own layout (the cells where they hold it,
// the written copy where they do not). The ECC engine compares the two.
void NandChannel::read_plane_part(uint32_t bank, uint32_t row, const Triple& tr, uint32_t column, uint32_t pad_mask,
                                  uint32_t sub, ReadJob& job) {
    static const std::vector<uint8_t> erased(65536, 0xFF);
    const uint32_t ppb = cfg_.pad_page_bytes();
    uint32_t m = tr.mask & valid_pads();
    uint32_t d = static_cast<uint32_t>(std::popcount(m));
    size_t base = job.raw.size();
    if (d == 0 || tr.bytes == 0) {
        job.pad_to(base + tr.bytes);
        if (tr.bytes) fault("bank read with an empty data-pad mask");
        return;
    }
    uint64_t o = uint64_t(column) * d + tr.param;
    if ((o + tr.bytes - 1) / d >= ppb) {
        job.pad_to(base + tr.bytes);
        fault("bank read past the end of the pad page (pad offset " + std::to_string((o + tr.bytes - 1) / d) + ")");
        return;
    }
    uint32_t pb = phys_bank(bank);
    uint32_t block = row >> cfg_.page_bits(), page = row & (cfg_.part->pages_per_block - 1);
    NandArray::PageView pv = array_->page(pb, block, page);
    PageRecord st = pv.rec ? *pv.rec : PageRecord{};
    bool torn_erased = st.torn && !cfg_.torn_reads_garbage;  // torn pages read as erased
    bool programmed = st.written != 0 && !torn_erased;
    job.parts.push_back({base, tr.bytes, o, d, programmed});
    if (st.written == 0 && st.programmed == 0 && faults_.absent_pads.empty() && faults_.dead_pads.empty()) {
        job.pad_to(base + tr.bytes);  // an erased page: 0xFF both ways
        return;
    }

    // The common read: the program's own data pads, all stored, no pad
    // faults and no substitution: the raw stream as is, and it is what was
    // meant (nothing for the ECC engine to compare; `meant` is not split).
    if (faults_.absent_pads.empty() && faults_.dead_pads.empty() && faults_.pad_bits.empty() && st.torn == 0 &&
        !(sub < 32 && (m >> sub & 1)) && st.data_mask == m && (st.programmed & m) == m && pv.cells &&
        st.differ == 0 && !st.foreign && o + tr.bytes <= st.raw_bytes) {
        uint8_t* out = job.raw.extend(tr.bytes);
        pv.read_cells(o, tr.bytes, out);
        if (job.split) std::memcpy(job.meant.extend(tr.bytes), out, tr.bytes);
        return;
    }
    // What was read and what was meant may differ from here on.
    job.split_meant();
    job.pad_to(base + tr.bytes);
    const PadView erased_view = PadView::plain(erased.data());
    // The cells as read through the file: a page here may be one whose
    // program the image did not store (torn, over holes of the file).
    std::vector<uint8_t> page_copy;
    auto cells = [&](uint32_t pad) -> PadView {
        if (torn_erased) return erased_view;
        PadView v = pv.pad_copy(pad, page_copy);
        return v.base ? v : erased_view;
    };
    // Pads whose reading differs from their cells get a copy of their page.
    std::vector<std::vector<uint8_t>> copies;
    auto copy_of = [&](PadView v) -> std::vector<uint8_t>& {
        copies.emplace_back(ppb, 0xFF);
        for (uint32_t x = 0; x < ppb; x++) copies.back()[x] = *v.at(x);
        return copies.back();
    };
    auto as_read = [&](uint32_t pad) -> PadView {
        BankPad k{bank, pad};
        bool absent = faults_.absent_pads.count(k) != 0, dead = faults_.dead_pads.count(k) != 0;
        bool torn = (st.torn >> pad & 1) && !torn_erased;
        bool weak = false;
        for (const PadBitError& e : faults_.pad_bits) weak |= e.bank == bank && e.row == row && e.pad == pad;
        if (!absent && !dead && !torn && !weak) return cells(pad);
        std::vector<uint8_t>& c = copy_of(cells(pad));
        if (absent) {
            std::fill(c.begin(), c.end(), 0x00);
        } else if (dead) {
            for (uint32_t i = 0; i < ppb; i++) c[i] = garbage(bank, row, pad, i, 1);
        } else if (torn) {
            for (uint32_t i = 0; i < ppb; i++) c[i] ^= garbage(bank, row, pad, i, 2);
        }
        for (const PadBitError& e : faults_.pad_bits)
            if (e.bank == bank && e.row == row && e.pad == pad && e.offset < ppb &&
                (e.cured_by_eq < 0 || banks_[bank].eq[pad % 32] != e.cured_by_eq))
                c[e.offset] ^= e.mask;
        return PadView::plain(c.data());
    };
    copies.reserve(d + 2);
    PadView src[32];
    uint32_t order[32];
    uint32_t i = 0;
    for (uint32_t pad = 0; pad < 32; pad++)
        if (m >> pad & 1) order[i++] = pad;
    bool plain = true;  // every pad reads as its cells
    for (i = 0; i < d; i++) {
        src[i] = as_read(order[i]);
        plain &= src[i].base == cells(order[i]).base;
    }
    // Pad substitution: the substituted data pad's bytes are rebuilt from
    // the parity pad and the other data pads, errors and all.
    for (i = 0; i < d; i++) {
        if (order[i] != sub) continue;
        uint32_t parity_candidates = pad_mask & valid_pads() & ~m;
        if (!parity_candidates) {
            fault("pad substitution without a parity pad in the pad mask");
            break;
        }
        std::vector<uint8_t>& c = copy_of(as_read(static_cast<uint32_t>(std::countr_zero(parity_candidates))));
        for (uint32_t j = 0; j < d; j++)
            if (j != i)
                for (uint32_t x = 0; x < ppb; x++) c[x] ^= *src[j].at(x);
        src[i] = PadView::plain(c.data());
        plain = false;
    }
    // Read with the program's own data pads, all stored: the raw stream as is.
    bool as_stored = plain && st.data_mask == m && (st.programmed & m) == m && !torn_erased;
    if (as_stored)
        pv.read_cells(o, tr.bytes, job.raw.data() + base);
    else
        gather(src, d, o, tr.bytes, job.raw.data() + base);
    if (!programmed) return;  // meant stays erased
    if (st.foreign) {
        // Written under another division of the pads: the bytes are the
        // cells, but no chunk of them was ever a codeword of this layout.
        for (uint32_t x = 0; x < tr.bytes; x++)
            job.meant[base + x] = job.raw[base + x] ^ garbage(bank, row, 0, uint32_t(o + x), 3);
        return;
    }
    if (as_stored && st.differ == 0 && o + tr.bytes <= st.raw_bytes) {
        std::memcpy(job.meant.data() + base, job.raw.data() + base, tr.bytes);
        return;
    }
    // What the program meant, in its own layout.
    uint32_t dp = static_cast<uint32_t>(std::popcount(st.data_mask));
    if (dp == 0 || o >= st.raw_bytes) return;
    PadView msrc[32];
    i = 0;
    for (uint32_t pad = 0; pad < 32 && i < dp; pad++) {
        if (!(st.data_mask >> pad & 1)) continue;
        PadView w = (st.differ >> pad & 1) ? pv.pad_written(pad) : cells(pad);
        msrc[i++] = w.base ? w : erased_view;
    }
    uint64_t len = std::min<uint64_t>(tr.bytes, st.raw_bytes - o);
    gather(msrc, dp, o, static_cast<uint32_t>(len), job.meant.data() + base);
}

// Seeded error rate: errors for the chunks that start inside [start, start + len)
// of the job, drawn from a deterministic generator.
void NandChannel::add_rate_errors(uint32_t bank, uint32_t row, ReadJob& job, size_t start, size_t len) {
    const ErrorRate& er = faults_.error_rate;
    uint32_t rc = cfg_.raw_chunk_bytes(), n = cfg_.ecc_n();
    uint32_t block = row >> cfg_.page_bits();
    double mean = er.base + er.per_erase * array_->erase_count(phys_bank(bank), block) +
                  er.per_read * reads_since_erase_[{phys_bank(bank), block}];
    for (size_t c = (start + rc - 1) / rc * rc; c + rc <= job.raw.size() && c < start + len; c += rc) {
        uint64_t x = mix(er.seed ^ (uint64_t(bank) << 48) ^ (uint64_t(row) << 16) ^ (c / rc) ^ (rate_draws_++ << 32));
        // count ~ mean, spread +-50%
        double u = double(x >> 11) / double(1ull << 53);
        uint32_t count = static_cast<uint32_t>(mean * (0.5 + u) + 0.5);
        for (uint32_t e = 0; e < count; e++) {
            x = mix(x);
            uint32_t p = static_cast<uint32_t>(x % (uint64_t(rc) * 8));
            if (codeword_index(p) < n) job.raw[c + p / 8] ^= uint8_t(1u << (p % 8));
        }
    }
}

void NandChannel::exec_read(uint32_t bank, BankOp& op) {
    uint32_t code = op.word & 0xF, sub = op.word >> 5 & 31;
    uint32_t mode = cfg_.part->two_plane_mode;
    Bank& b = banks_[bank];
    uint32_t q = 1u << cfg_.page_bits();
    auto col_at = [&](size_t i) { return uint32_t(op.params[i] | op.params[i + 1] << 8); };
    auto row_at = [&](size_t i) { return op.params[i] | op.params[i + 1] << 8 | uint32_t(op.params[i + 2]) << 16; };
    struct Part { uint32_t plane, row, col; };
    struct {  // at most a part per plane
        Part at[2];
        size_t n = 0;
        size_t size() const { return n; }
        void push_back(const Part& p) { at[n++] = p; }
        const Part& operator[](size_t i) const { return at[i]; }
        const Part* begin() const { return at; }
        const Part* end() const { return at + n; }
    } parts;
    size_t n = op.params.size();
    bool ok = true;
    if ((code == 8 || code == 9) && !b.reg_holds_read)
        fault("same-page read on bank " + std::to_string(bank) +
              " after a program, erase or reset: the page register holds other data");
    if (code == 0 || code == 5) b.reg_holds_read = true;
    if (code == 0) {
        ok = n == 5;
        if (ok) {
            b.last_row[0] = row_at(2);
            parts.push_back({0, row_at(2), col_at(0)});
        }
    } else if (code == 8) {  // one plane: continues the row of the last 0 (or 8 with a row)
        ok = n == 2 || n == 5;
        if (ok) {
            if (n == 5) b.last_row[0] = row_at(2);
            parts.push_back({0, b.last_row[0], col_at(0)});
        }
    } else if (code == 5) {
        ok = n == 20;
        if (ok) {
            uint32_t row0, row1, c0, c1;
            bool repeats;  // the mode's later row cycles name the same rows
            if (mode == 1) {
                c0 = col_at(0), row0 = row_at(2), c1 = col_at(5), row1 = row_at(7);
                repeats = std::equal(op.params.begin(), op.params.begin() + 10, op.params.begin() + 10);
            } else if (mode == 3) {
                row0 = row_at(0), row1 = row_at(3), c0 = col_at(6), c1 = col_at(13);
                repeats = row_at(8) == row0 && row_at(15) == row1;
            } else {  // two rows, then the plane-select pairs (zero column, row, column)
                row0 = row_at(0), row1 = row_at(3), c0 = col_at(11), c1 = col_at(18);
                repeats = row_at(8) == row0 && row_at(15) == row1;
            }
            check_plane_pair(bank, "two-plane read", row0, row1);
            if (!repeats) fault("two-plane read on bank " + std::to_string(bank) + ": the address cycles name other rows");
            b.last_row[0] = row0;
            b.last_row[1] = row1;
            if (op.len384) parts.push_back({0, row0, c0});
            if (op.len388) parts.push_back({1, row1, c1});
        }
    } else {  // 9: same page, one plane part
        ok = n == 7;
        if (ok) {
            uint32_t plane, col;
            if (mode == 3) {
                uint32_t row = row_at(2);
                plane = (row & q) ? 1 : 0;
                col = col_at(0);
                b.last_row[plane] = row;
            } else {
                plane = (row_at(2) & q) ? 1 : 0;
                col = col_at(5);
                if (row_at(2) != b.last_row[plane])
                    fault("same-page read on bank " + std::to_string(bank) + " names row " +
                          std::to_string(row_at(2)) + ", not the row the plane holds");
            }
            parts.push_back({plane, b.last_row[plane], col});
        }
    }
    if (!ok) fault("bank read (code " + std::to_string(code) + ") on bank " + std::to_string(bank) + " with " +
                   std::to_string(n) + " address bytes");
    ReadJob& job = *op.job;
    for (size_t i = 0; i < op.triples.size(); i++) {
        const Triple& t = op.triples[i];
        if (i >= parts.size()) {  // undecodable: keep the stream's length
            job.pad_to(job.raw.size() + t.bytes);
            continue;
        }
        const Part& p = parts[i];
        uint32_t mask = (code == 0 || code == 8) ? op.mask404 : (p.plane ? op.mask404 : op.mask396);
        size_t start = job.raw.size();
        if (!block_in_part(p.row >> cfg_.page_bits())) {
            fault("bank read of block address " + std::to_string(p.row >> cfg_.page_bits()) +
                  " outside the part's blocks, LUNs and remap");
            job.pad_to(job.raw.size() + t.bytes);
            continue;
        }
        read_plane_part(bank, p.row, t, p.col, mask, sub, job);
        // Injected chunk errors, keyed by where each chunk starts.
        uint32_t rc = cfg_.raw_chunk_bytes();
        uint32_t plane_off0 = p.col * static_cast<uint32_t>(std::popcount(t.mask & valid_pads())) + t.param;
        for (ChunkErrors& ce : faults_.chunk_errors) {
            if (ce.bank != bank || ce.row != p.row || ce.reads == 0) continue;
            if (ce.plane_offset < plane_off0 || ce.plane_offset >= plane_off0 + t.bytes) continue;
            size_t at = start + (ce.plane_offset - plane_off0);
            if ((at % rc) != 0) continue;
            if (ce.skip > 0) {
                ce.skip--;
                continue;
            }
            job.split_meant();  // the flips are in what was read only
            for (uint32_t bit : ce.bits)
                if (bit / 8 < rc && at + bit / 8 < job.raw.size()) job.raw[at + bit / 8] ^= uint8_t(1u << (bit % 8));
            if (ce.reads > 0) ce.reads--;
        }
    }
    if (faults_.error_rate.on) {
        job.split_meant();
        size_t off = 0;
        for (size_t i = 0; i < parts.size() && i < op.triples.size(); i++) {
            add_rate_errors(bank, parts[i].row, job, off, op.triples[i].bytes);
            off += op.triples[i].bytes;
        }
    }
    if (code == 0 || code == 5)
        for (const Part& p : parts) reads_since_erase_[{phys_bank(bank), p.row >> cfg_.page_bits()}]++;
    if (job.raw.size() % cfg_.raw_chunk_bytes() != 0)
        fault("bank read of " + std::to_string(job.raw.size()) + " bytes is not whole ECC chunks");
    job.ready = true;
    pump_ecc();
}

// ---------------------------------------------------------------- write path

void NandChannel::program_word(uint32_t word) {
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
    if (raw % cfg_.raw_chunk_bytes() != 0) fault("program of " + std::to_string(raw) + " raw bytes is not whole chunks");
    wb_.push_back(new_page(bank, layout, raw / cfg_.raw_chunk_bytes() * cfg_.chunk_bytes(), code == 14));
    if (wb_.size() + flushes_queued_ + retained_.size() > fifo_flush_pages)
        fault("more than 126 write-buffer pages open");
    pump_packetizer();
}

void NandChannel::flush_pages(uint32_t value) {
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

// ---------------------------------------------------------------- program thread

class NandChannel::Programmer {
public:
    explicit Programmer(NandChannel& ch) : ch_(ch) {}
    ~Programmer() { halt(); }
    // Its threads stopped and joined; again, nothing.
    void halt() {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
        }
        work.notify_one();
        answers.notify_one();
        cells_work.notify_one();
        if (thread.joinable()) thread.join();
        if (answerer.joinable()) answerer.join();
        if (preparer.joinable()) preparer.join();
    }
    void start() {
        answers_due = !done.empty();
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "nand-program");
            run();
        });
        answerer = std::thread([this] {
            pthread_setname_np(pthread_self(), "nand-answer");
            answer();
        });
        preparer = std::thread([this] {
            pthread_setname_np(pthread_self(), "nand-prepare");
            prepare();
        });
    }
    // A fresh one holding `old`'s programs: only the forking thread runs in a
    // process forked from ours, so they are read without the lock.
    static std::unique_ptr<Programmer> successor(NandChannel& ch, Programmer& old) {
        auto m = std::make_unique<Programmer>(ch);
        m->queue.swap(old.queue);
        m->done.swap(old.done);
        // Cells the parent's helper was making are made again.
        for (Program& p : m->queue)
            if (p.cells && p.cells->state.load() == PlanCells::making) p.cells->state.store(PlanCells::fresh);
        m->start();
        return m;
    }
    // The cells of a program taken from the queue to be stored: the
    // helper's when it has them or is at them (waited for), else null (the
    // store makes them). Lock held.
    const PlanCells* take_cells(Program& p, std::unique_lock<std::mutex>& g) {
        if (!p.cells) return nullptr;
        int fresh = PlanCells::fresh;
        if (p.cells->state.compare_exchange_strong(fresh, PlanCells::own)) return nullptr;
        cells_done.wait(g, [&] { return p.cells->state.load() == PlanCells::ready; });
        return p.cells.get();
    }
    // A stored program's buffers go back for the next ones: a buffer as
    // large as a plane's cells is its own mapping in the C heap, whose
    // first touch after each allocation costs more than the copy into it.
    // Lock held.
    void give_back(Program& p) {
        if (!p.cells) return;
        give_back(p.cells->raw, spare_raw);
        give_back(p.cells->pads, spare_pads);
        p.cells.reset();
    }
    static void give_back(std::vector<std::vector<uint8_t>>& from, std::vector<std::vector<uint8_t>>& to) {
        for (std::vector<uint8_t>& b : from)
            if (b.capacity() && to.size() < spare_limit) to.push_back(std::move(b));
    }
    // `n` buffers for a job, the spare ones first.
    static void take_spare(std::vector<std::vector<uint8_t>>& to, size_t n, std::vector<std::vector<uint8_t>>& from) {
        to.resize(n);
        for (std::vector<uint8_t>& b : to) {
            if (from.empty()) break;
            b = std::move(from.back());
            from.pop_back();
        }
    }

    std::mutex lock;
    std::condition_variable work, idle, answers, cells_work, cells_done;
    std::deque<Program> queue;  // handed over, not stored
    std::deque<Program> done;   // stored, not answered
    bool busy = false;          // a program is being stored (here or by a settling caller)
    bool stop = false;
    bool answers_due = false;   // stored while the pipeline's lock was taken: `answerer` waits for it
    std::thread thread, answerer, preparer;
    // Buffers for the helper's cells, kept apart by size.
    std::vector<std::vector<uint8_t>> spare_raw, spare_pads;
    static constexpr size_t spare_limit = 16;

private:
    void run() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            work.wait(g, [this] { return stop || (!queue.empty() && !busy); });
            if (queue.empty() || busy) return;
            Program p = std::move(queue.front());
            queue.pop_front();
            busy = true;
            const PlanCells* cells = take_cells(p, g);
            g.unlock();
            ch_.store_page(*p.page, p.plans, false, false, cells);
            g.lock();
            give_back(p);
            done.push_back(std::move(p));
            busy = false;
            idle.notify_all();
            g.unlock();
            // The answers go now where the pipeline's lock is free. Where it
            // is taken (most often by a replay handing more pages over, for
            // as long as it copies a large write's data) they wait for it on
            // the answering thread, and this one stores the pages handed
            // over meanwhile; the lock's holder answers what it finds stored
            // as well.
            const bool answered = ch_.ctx_.run_pipeline_locked([this] { ch_.answer_programs(); }, false);
            g.lock();
            if (!answered) {
                answers_due = true;
                answers.notify_one();
            }
        }
    }
    // Makes the cells of the programs waiting in the queue, oldest first,
    // while the program thread stores the one before them.
    void prepare() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            std::shared_ptr<PlanCells> job;
            std::shared_ptr<OpenPage> page;
            std::vector<Plan> plans;
            cells_work.wait(g, [&] {
                if (stop) return true;
                for (Program& q : queue) {
                    int fresh = PlanCells::fresh;
                    if (q.cells && q.cells->state.compare_exchange_strong(fresh, PlanCells::making)) {
                        job = q.cells;
                        page = q.page;
                        plans = q.plans;
                        return true;
                    }
                }
                return false;
            });
            if (!job) return;  // stopped
            take_spare(job->raw, plans.size(), spare_raw);
            take_spare(job->pads, plans.size(), spare_pads);
            g.unlock();
            ch_.prepare_cells(*page, plans, *job);
            g.lock();
            job->state.store(PlanCells::ready);
            cells_done.notify_all();
        }
    }
    void answer() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            answers.wait(g, [this] { return stop || answers_due; });
            if (stop) return;
            answers_due = false;
            g.unlock();
            ch_.ctx_.run_pipeline_locked([this] { ch_.answer_programs(); });
            g.lock();
        }
    }
    NandChannel& ch_;
};

// Here, after the program thread's class: the destructor stops its threads.
NandChannel::~NandChannel() {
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

void NandChannel::program_page(OpenPage& page, std::vector<uint8_t>& status, bool torn) {
    std::vector<Plan> plans;
    if (!plan_page(page, status, plans)) {
        page.leave_store();
        return;
    }
    store_page(page, plans, torn, true);
    report_page(page, plans, status);
}

bool NandChannel::plan_page(OpenPage& page, std::vector<uint8_t>& status, std::vector<Plan>& plans) {
    uint32_t p4 = (cfg_.total_pads + 3) / 4 * 4;
    const size_t raw_bytes = page.size() / cfg_.chunk_bytes() * cfg_.raw_chunk_bytes();
    size_t at = 0;
    for (size_t p = 0; p < page.planes.size(); p++) {
        const PlaneProg& pl = page.planes[p];
        uint32_t m = pl.data_mask;
        uint32_t d = static_cast<uint32_t>(std::popcount(m));
        if (at + pl.r > raw_bytes || d == 0 || pl.parity >= cfg_.total_pads || (m >> pl.parity & 1) ||
            (pl.r + d - 1) / d > cfg_.pad_page_bytes() || pl.bytes_per_pad < (pl.r + d - 1) / d) {
            fault("page program with an impossible plane layout (data mask " + std::to_string(pl.data_mask) +
                  ", parity " + std::to_string(pl.parity) + ", " + std::to_string(pl.r) + " raw bytes)");
            at += pl.r;
            continue;
        }
        uint32_t layout = (m | 1u << pl.parity) & valid_pads();
        uint32_t block = pl.row >> cfg_.page_bits(), pg = pl.row & (cfg_.part->pages_per_block - 1);
        if (!block_in_part(block)) {
            fault("program of block address " + std::to_string(block) + " outside the part's blocks, LUNs and remap");
            at += pl.r;
            continue;
        }
        // Pads outside the program's pad mask are not programmed; a pad that
        // fails keeps its cells. Both read back as what they hold.
        uint32_t store = pl.pad_mask & layout;
        for (uint32_t pad = 0; pad < cfg_.total_pads; pad++) {
            if (!(store >> pad & 1)) continue;
            BankPad k{page.bank, pad};
            uint8_t st = status_ok;
            if (faults_.absent_pads.count(k)) st = 0x00;
            else if (faults_.write_protected.count(k)) st = 0x60;
            else if (auto it = faults_.program_fail.find(k); it != faults_.program_fail.end() && it->second.remaining != 0) {
                st = it->second.status;
                if (it->second.remaining > 0) it->second.remaining--;
            }
            if (st != status_ok) {
                status[p * p4 + pad] = st;
                store &= ~(1u << pad);
            }
        }
        store &= ~scripted_failures(ScriptedFailure::Op::program, page.bank, block, int(pg), store, status, p * p4);
        plans.push_back({block, pg, PlaneProgram{nullptr, pl.r, m, pl.parity, store}, at, p});
        at += pl.r;
    }
    return !page.dry_run && !plans.empty();
}

// A plan's program, reading its cells from the page's payload where it
// lies (its slot or the heap), which stays as it is until the slot is given
// back once the page is stored.
PlaneProgram NandChannel::plane_program(const OpenPage& page, const Plan& plan) const {
    PlaneProgram prog = plan.prog;
    prog.chunked = ChunkedRaw{page.buf, cfg_.chunk_bytes(), cfg_.raw_chunk_bytes() - cfg_.chunk_bytes()};
    prog.chunked_at = plan.raw_at;
    return prog;
}

void NandChannel::prepare_cells(const OpenPage& page, const std::vector<Plan>& plans, PlanCells& out) const {
    out.raw.resize(plans.size());
    out.pads.resize(plans.size());
    for (size_t i = 0; i < plans.size(); i++) {
        PlaneProgram prog = plane_program(page, plans[i]);
        std::vector<uint8_t>& raw = out.raw[i];
        raw.resize(prog.r);
        prog.chunked.copy(prog.chunked_at, prog.r, raw.data());
        prog.raw = raw.data();
        out.pads[i].resize(cfg_.pad_page_bytes());
        array_->plane_parity(prog, out.pads[i].data());
    }
}

void NandChannel::store_page(OpenPage& page, std::vector<Plan>& plans, bool torn, bool steps, const PlanCells* cells) {
    // Journal, cells, slot, journal: a kill between any two stores leaves a
    // state the next attach reads right. Until the slot is given back the
    // program can be done again from it; once it is, the program was whole.
    uint32_t pb = phys_bank(page.bank);
    NandArray::JournalPlane j[2];
    for (size_t i = 0; i < plans.size() && i < 2; i++)
        j[i] = {pb, plans[i].block, plans[i].page, plans[i].prog.store_pads};
    array_->journal_begin(NandArray::journal_program, j, static_cast<uint32_t>(std::min<size_t>(plans.size(), 2)),
                          page.slot >= 0 ? uint32_t(page.slot) + 1 : 0);
    if (steps) step(ProgramStep::journalled);
    for (size_t i = 0; i < plans.size(); i++) {
        Plan& pl = plans[i];
        pl.prog = plane_program(page, pl);
        if (cells && i < cells->pads.size()) {
            pl.prog.raw = cells->raw[i].data();
            pl.prog.parity_cells = cells->pads[i].data();
        }
        follow_full_flag();
        try {
            pl.again = array_->program_plane(pb, pl.block, pl.page, pl.prog, torn);
            image_stored();
        } catch (const StoreFailed& e) {
            image_store_failed("program of bank " + std::to_string(page.bank) + " block " + std::to_string(pl.block) +
                                   " page " + std::to_string(pl.page), e);
            pl.store_failed = true;
        }
    }
    if (steps) step(ProgramStep::programmed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const bool unstored = std::any_of(plans.begin(), plans.end(), [](const Plan& p) { return p.store_failed; });
    if (unstored) keep_unstored(page);
    page.leave_store();
    if (steps) step(ProgramStep::released);
    array_->journal_end();
    if (!unstored && !restoring_) restore_unstored();  // the image takes stores again
}

void NandChannel::keep_unstored(OpenPage& page) {
    // A page opened with no slot left (every one holds a page kept before)
    // would not outlive a kill: it is not kept at all, so that what the
    // card stores later is exactly what a restart would find. Its program
    // stays failed, as reported.
    if (!page.store || page.slot < 0) return;
    auto kept = std::make_shared<OpenPage>();
    kept->bank = page.bank;
    kept->planes = page.planes;
    kept->payload_size = page.payload_size;
    kept->stream_start = page.stream_start;
    kept->durable = page.durable;
    // The slot goes over to the kept page, marked so that the next attach
    // programs it whatever the power-cut flush's arming.
    kept->store = page.store;
    kept->slot = page.slot;
    kept->buf = page.buf;
    kept->len = page.len;
    wbuf_->slot(static_cast<uint32_t>(page.slot)).unstored = 1;
    page.store = nullptr;
    page.slot = -1;
    page.heap_len = *page.len;
    page.len = &page.heap_len;
    page.buf = nullptr;
    std::lock_guard<std::mutex> g(unstored_lock_);
    unstored_.push_back(std::move(kept));
}

// Oldest first, each as the card programs a page at a power-cut flush; one
// that fails again is kept again.
void NandChannel::restore_unstored() {
    std::deque<std::shared_ptr<OpenPage>> pages;
    {
        std::lock_guard<std::mutex> g(unstored_lock_);
        if (unstored_.empty()) return;
        pages.swap(unstored_);
    }
    restoring_ = true;
    for (const auto& p : pages)
        for (const PlaneProg& pl : p->planes)
            array_->forget_program(phys_bank(p->bank), pl.row >> cfg_.page_bits(),
                                   pl.row & (cfg_.part->pages_per_block - 1),
                                   (pl.data_mask | 1u << pl.parity) & valid_pads());
    flush_write_buffer_now(pages);
    restoring_ = false;
}

void NandChannel::drop_unstored(uint32_t pbank, uint32_t block) {
    std::lock_guard<std::mutex> g(unstored_lock_);
    std::erase_if(unstored_, [&](const std::shared_ptr<OpenPage>& p) {
        if (phys_bank(p->bank) != pbank) return false;
        for (const PlaneProg& pl : p->planes)
            if ((pl.row >> cfg_.page_bits()) == block) return true;
        return false;
    });
}

void NandChannel::report_page(const OpenPage& page, const std::vector<Plan>& plans, std::vector<uint8_t>& status) {
    uint32_t p4 = (cfg_.total_pads + 3) / 4 * 4;
    for (const Plan& pl : plans) {
        if (pl.store_failed) {
            // The image cannot hold the cells (its file system is full): the
            // plane fails on every pad, the failure a part reports, and its
            // pads read as a program cut off (see program_plane).
            for (uint32_t pad = 0; pad < cfg_.total_pads; pad++)
                if (pl.prog.store_pads >> pad & 1) status[pl.plane * p4 + pad] = status_store_failed;
            continue;
        }
        if (pl.again)
            fault("program of a pad page that is not erased (bank " + std::to_string(page.bank) + " block " +
                  std::to_string(pl.block) + " page " + std::to_string(pl.page) + " pads " + std::to_string(pl.again) + ")");
    }
}

void NandChannel::step(ProgramStep s) {
    if (faults_.program_step) faults_.program_step(s);
}

void NandChannel::exec_flush(uint32_t bank, BankOp& op) {
    if (!op.page->dry_run) banks_[bank].reg_holds_read = false;
    bool run = true, torn = false;
    if (!op.page->dry_run) count_nand_op(run, torn);
    uint32_t p4 = (cfg_.total_pads + 3) / 4 * 4;
    std::vector<uint8_t> status(2 * p4, status_ok);
    if (run && !torn && !cutting_ && programs_aside()) {
        Program p{bank, op.tag, op.page, std::move(status), {}, std::make_shared<PlanCells>()};
        if (plan_page(*p.page, p.status, p.plans)) {
            Programmer& m = programmer();
            bool waits;  // behind another: the helper has time to make its cells
            {
                std::lock_guard<std::mutex> g(m.lock);
                waits = m.busy || !m.queue.empty();
                m.queue.push_back(std::move(p));
            }
            programs_out_.fetch_add(1, std::memory_order_relaxed);
            m.work.notify_one();
            if (waits) m.cells_work.notify_one();
            answer_programs();  // those the program thread stored meanwhile
            return;
        }
        // Nothing to store: answered now, after the programs before it.
        settle_programs();
        flushes_queued_--;
        p.page->leave_store();
        answer_flush(bank, op.tag, p.status);
        return;
    }
    settle_programs();
    flushes_queued_--;
    if (run) program_page(*op.page, status, torn);
    if (!run || torn || cutting_) {
        lose_power(cutting_);  // no record: power is gone when the operation ends
        return;
    }
    answer_flush(bank, op.tag, status);
}

void NandChannel::answer_flush(uint32_t bank, uint32_t tag, const std::vector<uint8_t>& status) {
    if (std::any_of(status.begin(), status.end(), [](uint8_t s) { return s != status_ok && s != 0xC0; }))
        post_status(bank, tag, status);
    banks_[bank].completed = tag;
    post_bank_done(bank, tag);
}

// Only where the card has locks to hand answers back under, and not where a
// test watches the steps of each program or the busy model times them.
bool NandChannel::programs_aside() const {
    return hooked_ && ctx_.locks_for_threads() && !busy() && !faults_.program_step;
}

NandChannel::Programmer& NandChannel::programmer() {
    if (!programmer_) {
        programmer_ = std::make_unique<Programmer>(*this);
        programmer_->start();
        programmer_pid_ = ::getpid();
    } else if (programmer_pid_ != ::getpid()) {
        // A process forked from ours: the parent's thread is not here, nor
        // ours to join.
        std::unique_ptr<Programmer> mine = Programmer::successor(*this, *programmer_);
        (void)programmer_.release();
        programmer_ = std::move(mine);
        programmer_pid_ = ::getpid();
    }
    return *programmer_;
}

void NandChannel::store_programs() {
    if (!programmer_ || programs_out_.load(std::memory_order_relaxed) == 0) return;
    Programmer& m = programmer();
    std::deque<Program> mine;
    {
        // The one in flight ends on the program thread; the rest are stored
        // here rather than waited for (the thread may be waiting for the
        // pipeline's lock, which the caller may hold).
        std::unique_lock<std::mutex> g(m.lock);
        m.idle.wait(g, [&] { return !m.busy; });
        if (m.queue.empty()) return;
        mine.swap(m.queue);
        m.busy = true;
    }
    for (Program& p : mine) {
        const PlanCells* cells;
        {
            std::unique_lock<std::mutex> g(m.lock);
            cells = m.take_cells(p, g);
        }
        store_page(*p.page, p.plans, false, false, cells);
        std::lock_guard<std::mutex> g(m.lock);
        m.give_back(p);
    }
    {
        std::lock_guard<std::mutex> g(m.lock);
        for (Program& p : mine) m.done.push_back(std::move(p));
        m.busy = false;
    }
    m.idle.notify_all();
    m.work.notify_one();
}

size_t NandChannel::programs_unanswered() {
    if (!programmer_) return 0;
    std::lock_guard<std::mutex> g(programmer_->lock);
    return programmer_->done.size();
}

void NandChannel::settle_programs() {
    store_programs();
    answer_programs();
}

void NandChannel::answer_programs() {
    if (!programmer_ || programs_out_.load(std::memory_order_relaxed) == 0) return;
    Programmer& m = programmer();
    for (;;) {
        Program p;
        {
            std::lock_guard<std::mutex> g(m.lock);
            if (m.done.empty()) return;
            p = std::move(m.done.front());
            m.done.pop_front();
        }
        programs_out_.fetch_sub(1, std::memory_order_relaxed);
        if (!powered_) continue;  // power went after the program: no record
        flushes_queued_--;
        report_page(*p.page, p.plans, p.status);
        answer_flush(p.bank, p.tag, p.status);
    }
}

size_t NandChannel::wb_room(size_t enough) const {
    size_t room = 0;
    for (const auto& p : wb_) {
        room += p->payload_size - p->size();
        if (room >= enough) break;
    }
    return room;
}

void NandChannel::wb_put(const uint8_t* data, size_t n) {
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
void NandChannel::wb_grew(OpenPage& p, size_t k) {
    if (p.size() == 0) {
        p.stream_start = wb_total_;
        if (p.slot >= 0) wbuf_->slot(uint32_t(p.slot)).stream_start = wb_total_;
    }
    *p.len += static_cast<uint32_t>(k);
    wb_total_ += k;
    wbuf_->header().wb_total = wb_total_;
}

const uint8_t* NandChannel::stream_front(size_t& avail) const {
    if (pushing_left_) {
        avail = pushing_left_;
        return pushing_;
    }
    if (stream_.empty()) return nullptr;
    const Segment& s = stream_.front();
    avail = s.data.size() - s.off;
    return s.data.data() + s.off;
}

void NandChannel::stream_drop(size_t n) {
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

size_t NandChannel::stream_avail() const {
    size_t n = 0;
    for (const Segment& s : stream_) n += s.data.size() - s.off;
    return n;
}

// The items of a header command that fit whole in the page being filled,
// their payloads waiting in one piece, go in one pass: a large write's
// sectors each took two moves and their bookkeeping, most of the time of
// the thread that rings the card. The page's length and the stream's total
// are set once they are all there: a kill before leaves the page as it was
// before these items, as one between two of them would.
uint32_t NandChannel::pack_items(const PktCmd& c) {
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

size_t NandChannel::stream_to_wb(size_t n) {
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

void NandChannel::push(const uint8_t* data, size_t len) {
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

void NandChannel::pump_packetizer() {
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

// ---------------------------------------------------------------- read path

void NandChannel::pump_ecc() {
    while (powered_ && !holding_ && !jobs_.empty()) {
        ReadJob& j = *jobs_.front();
        if (!j.ready) break;
        if (j.marker) {
            post_report();
        } else {
            uint32_t rc = cfg_.raw_chunk_bytes();
            while (j.pos + rc <= j.raw.size()) {
                bool held = process_chunk(j);
                j.pos += rc;
                if (held) return;
            }
            reads_in_flight_--;
        }
        std::shared_ptr<ReadJob> done = std::move(jobs_.front());
        jobs_.pop_front();
        recycle(done);
    }
    pump_depacketizer();
}

std::shared_ptr<NandChannel::ReadJob> NandChannel::new_job() {
    if (spare_jobs_.empty()) return std::make_shared<ReadJob>();
    std::shared_ptr<ReadJob> j = std::move(spare_jobs_.back());
    spare_jobs_.pop_back();
    return j;
}

// A job nobody else holds any more (its bank command and its place in the
// engine's queue both gone) goes back for another read; jobs of large reads
// are let go rather than keep their buffers.
void NandChannel::recycle(std::shared_ptr<ReadJob>& job) {
    constexpr size_t kept_bytes = 256 * 1024;
    if (job.use_count() == 1 && spare_jobs_.size() < spare_jobs_kept && job->raw.capacity() <= kept_bytes &&
        job->meant.capacity() <= kept_bytes) {
        job->reset();
        spare_jobs_.push_back(std::move(job));
    }
    job.reset();
}

// One chunk through the engine; true when it is held for the flip handshake.
bool NandChannel::process_chunk(ReadJob& j) {
    uint32_t rc = cfg_.raw_chunk_bytes(), cs = cfg_.chunk_bytes();
    const uint8_t* raw = j.raw.data() + j.pos;
    const uint8_t* meant = j.meant_at(j.pos);
    uint32_t serial = chunk_serial_;
    chunk_serial_ = (chunk_serial_ + 1) & 0xFFFFFF;
    // The read's ECC mode: 0 and 1 check and correct; 2 bypasses the check
    // (the chunk's data as stored, uncorrected, no event, never
    // uncorrectable; the layout still strips the check bytes); 3 bypasses
    // ECC and layout (the raw chunk, check bytes included).
    if (j.ecc_mode == 3) {
        ecc_deliver(raw, rc);
        return false;
    }
    // A chunk of pages never programmed since their erase: erased, no check.
    bool programmed = false;
    for (const ReadPart& p : j.parts)
        programmed |= p.programmed && p.start < j.pos + rc && j.pos < p.start + p.len;
    if (!programmed) {
        static const std::vector<uint8_t> ff(65536, 0xFF);
        ecc_deliver(ff.data(), cs);
        return false;
    }
    if (j.ecc_mode == 2) {
        ecc_deliver(raw, cs);
        return false;
    }
    if (faults_.validator_failures > 0) {
        faults_.validator_failures--;
        ctx_.post_record(0x31 | serial << 8);
    }
    if (!j.split || std::memcmp(raw, meant, rc) == 0) {
        ecc_deliver(raw, cs);
        return false;
    }
    std::vector<uint32_t> errors;
    uint32_t n = cfg_.ecc_n();
    for (uint32_t i = 0; i < rc; i++) {
        uint8_t diff = raw[i] ^ meant[i];
        for (uint32_t bit = 0; diff && bit < 8; bit++)
            if (diff >> bit & 1) {
                uint32_t p = 8 * i + bit;
                if (codeword_index(p) < n) errors.push_back(p);
            }
    }
    if (errors.empty()) {  // differences outside the code only
        ecc_deliver(meant, cs);
        return false;
    }
    if (errors.size() <= cfg_.ecc_hw && (reg(r_hw_correct) & 1)) {
        for (uint32_t p : errors) {
            size_t at = j.pos + p / 8;
            uint32_t slot = 0;
            for (const ReadPart& part : j.parts)
                if (at >= part.start && at < part.start + part.len)
                    slot = static_cast<uint32_t>((part.plane_offset + (at - part.start)) % part.d);
            if (raw[p / 8] >> (p % 8) & 1)
                rber_a_[slot % 32]++;
            else
                rber_b_[slot % 32]++;
        }
        ecc_deliver(meant, cs);
        return false;
    }
    std::vector<uint32_t> s = odd_syndromes(gf_, n, cfg_.ecc_t, errors);
    ctx_.post_record(rec_ecc, syndrome_record(serial, cfg_.ecc_m, s));
    holding_ = true;
    held_.assign(raw, raw + rc);
    flips_.clear();
    return true;
}

void NandChannel::flip_write(uint32_t value) {
    if (!holding_) {
        fault("ECC flip position " + std::to_string(value) + " written with no chunk held");
        return;
    }
    if (value != 0xFFFFFFFF) {
        if (value >= held_.size() * 8)
            fault("ECC flip position " + std::to_string(value) + " outside the chunk");
        else
            flips_.push_back(value);
        return;
    }
    for (uint32_t p : flips_) held_[p / 8] ^= uint8_t(1u << (p % 8));
    holding_ = false;
    ecc_deliver(held_.data(), cfg_.chunk_bytes());
    pump_ecc();  // the rest of the held read continues
}

void NandChannel::post_report() {
    uint32_t slots = cfg_.total_pads == 25 ? 24 : cfg_.total_pads;
    uint32_t k = report_words(slots);
    std::vector<uint32_t> payload(k + 1, 0);
    rber_seq_ += faults_.report_sequence_skip;
    faults_.report_sequence_skip = 0;
    payload[0] = rber_seq_++;
    for (uint32_t i = 0; i < k && i < 32; i++)
        payload[1 + i] = std::min<uint32_t>(rber_a_[i], 0xFFFF) | std::min<uint32_t>(rber_b_[i], 0xFFFF) << 16;
    rber_a_.fill(0);
    rber_b_.fill(0);
    ctx_.post_record(rec_rber, payload);
}

void NandChannel::ecc_deliver(const uint8_t* data, size_t n) { payload_.append(data, n); }

void NandChannel::deliver(const uint8_t* data, size_t n) {
    out_.append(data, n);
    delivered_ = true;
}

// The ECC output's front `n` bytes delivered. A read's bytes usually move by
// handing over the buffer they are in, not by a copy of them: a page's data is
// most of what the ECC gave, and only the rest after it goes back.
void NandChannel::deliver_payload(size_t n) {
    if (out_.empty() && n * 2 >= payload_.size()) {
        out_.swap(payload_);
        payload_.append(out_.data() + n, out_.size() - n);
        out_.truncate(n);
        delivered_ = true;
    } else {
        deliver(payload_.data(), n);
        payload_.consume(n);
    }
}

void NandChannel::pump_depacketizer() {
    static const uint8_t zeros[4096] = {};
    while (powered_ && !depkt_.empty()) {
        DepktCmd& c = depkt_.front();
        bool stalled = false;
        while (c.item < c.count && !stalled) {
            if (c.mode == 0 && c.size) {
                // Delivered as it comes, item bounds aside: the rest of the
                // command's bytes move in one piece (the whole read's bytes
                // usually by a swap, not a copy).
                if (payload_.empty()) {
                    stalled = true;
                    break;
                }
                const uint64_t at = uint64_t(c.item) * c.size + c.pos;
                const size_t k = static_cast<size_t>(std::min<uint64_t>(uint64_t(c.count) * c.size - at, payload_.size()));
                deliver_payload(k);
                c.item = static_cast<uint32_t>((at + k) / c.size);
                c.pos = static_cast<uint32_t>((at + k) % c.size);
                continue;
            }
            while (c.pos < c.size) {
                uint32_t want = c.size - c.pos;
                if (c.mode == 1) {
                    uint32_t k = std::min<uint32_t>(want, sizeof zeros);
                    deliver(zeros, k);
                    c.pos += k;
                    continue;
                }
                if (payload_.empty()) {
                    stalled = true;
                    break;
                }
                if (c.mode == 2 && c.pos < 8) {
                    uint32_t k = std::min<uint32_t>({8 - c.pos, want, static_cast<uint32_t>(payload_.size())});
                    std::memcpy(c.hdr + c.pos, payload_.data(), k);
                    payload_.consume(k);
                    c.pos += k;
                    if (c.pos == 8) {
                        uint32_t got780 = le::get32(c.hdr), got776 = le::get32(c.hdr + 4);
                        if (faults_.header_mismatches > 0) {
                            faults_.header_mismatches--;
                            got776 ^= 1;
                        }
                        uint32_t exp776 = c.exp776 + c.item;
                        if (got780 != c.exp780 || got776 != exp776) {
                            uint32_t payload[4] = {c.exp780, exp776, got780, got776};
                            ctx_.post_record(rec_depkt_fail | (c.item & 0xFF) << 8 | c.serial << 16, payload);
                        }
                    }
                    continue;
                }
                uint32_t k = std::min<uint32_t>(want, static_cast<uint32_t>(payload_.size()));
                if (c.mode != 3)
                    deliver_payload(k);
                else
                    payload_.consume(k);
                c.pos += k;
            }
            if (stalled) break;
            c.item++;
            c.pos = 0;
        }
        if (stalled) break;
        depkt_.pop_front();
    }
    if (delivered_) {
        delivered_ = false;
        ctx_.read_data_ready();
    }
}

size_t NandChannel::pull(uint8_t* dst, size_t len) {
    return pull_to(len, [dst](const uint8_t* p, size_t n) { std::memcpy(dst, p, n); });
}

size_t NandChannel::pull_to(size_t len, const std::function<void(const uint8_t*, size_t)>& take) {
    size_t k = std::min(len, out_.size());
    if (k == 0) return 0;
    take(out_.data(), k);
    out_.consume(k);
    return k;
}

// ---------------------------------------------------------------- direct bus

void NandChannel::bus_cycle(uint32_t word) {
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

void NandChannel::bus_latch(uint32_t bank, uint32_t word) {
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

uint8_t NandChannel::pad_output(uint32_t bank, uint32_t pad, const BusState& st) const {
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

void NandChannel::bus_strobe(uint32_t bank) {
    BusState& st = bus_[bank];
    bus_data_.fill(0);
    for (uint32_t pad = 0; pad < 32; pad++) bus_data_[pad / 4] |= uint32_t(pad_output(bank, pad, st)) << (8 * (pad % 4));
    st.out++;
}

void NandChannel::drp_write(uint32_t v) {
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

void NandChannel::reset_state() {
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
void NandChannel::retain_write_buffer() {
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

void NandChannel::flush_write_buffer_now(std::deque<std::shared_ptr<OpenPage>>& pages) {
    uint32_t p4 = (cfg_.total_pads + 3) / 4 * 4;
    for (auto& p : pages) {
        p->fill(p->payload_size, card::nand_powercut_pad_byte);
        std::vector<uint8_t> status(2 * p4, status_ok);
        p->dry_run = false;
        program_page(*p, status, false);
    }
    pages.clear();
}

void NandChannel::controller_reset() {
    settle_programs();
    if (!powered_) return;
    retain_write_buffer();
    reset_state();
    // The reset clears the write-path control: the power-cut flush is off.
    ctx_.registers().store(r_pcut_arm, 0);
    wbuf_->header().armed = flush_armed();
}

void NandChannel::power_cut(bool flush) {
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

void NandChannel::power_off(bool orderly) {
    if (orderly) {
        store_programs();
        powered_ = false;
        return;
    }
    power_cut(cut_flush_ >= 0 ? cut_flush_ != 0 : flush_armed());
}

// The power-cut fault fired here: the whole card goes down (every pipeline
// flushes where its power-cut flush is armed; this one as the fault says).
void NandChannel::lose_power(bool flush) {
    cut_flush_ = flush ? 1 : 0;
    ctx_.power_lost();
    power_cut(flush);  // a context alone on its card cuts this channel only
    cut_flush_ = -1;
}

} // namespace talvex::sim::nand
