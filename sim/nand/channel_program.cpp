// The NAND channel's page programs: planning a full page's programs, storing
// them in the card image (here or on the program thread), pages kept in the
// write buffer while the image cannot store them, and the answers.
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "sim/nand/channel.h"
#include "sim/nand/channel_regs.h"
#include "sim/nand/division.h"
#include "sim/nand/layout.h"
#include "sim/nand/program_thread.h"

namespace talvex::sim::nand {

void NandChannel::program_page(OpenPage& page, std::vector<uint8_t>& status, bool torn)
{
    std::vector<Plan> plans;
    if (!plan_page(page, status, plans)) {
        page.leave_store();
        return;
    }
    store_page(page, plans, torn, true);
    report_page(page, plans, status);
}

bool NandChannel::plan_page(OpenPage& page, std::vector<uint8_t>& status, std::vector<Plan>& plans)
{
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
            if (faults_.absent_pads.count(k))
                st = 0x00;
            else if (faults_.write_protected.count(k))
                st = 0x60;
            else if (auto it = faults_.program_fail.find(k);
                     it != faults_.program_fail.end() && it->second.remaining != 0) {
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
PlaneProgram NandChannel::plane_program(const OpenPage& page, const Plan& plan) const
{
    PlaneProgram prog = plan.prog;
    prog.chunked = ChunkedRaw{page.buf, cfg_.chunk_bytes(), cfg_.raw_chunk_bytes() - cfg_.chunk_bytes()};
    prog.chunked_at = plan.raw_at;
    return prog;
}

void NandChannel::prepare_cells(const OpenPage& page, const std::vector<Plan>& plans, PlanCells& out) const
{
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

void NandChannel::store_page(OpenPage& page, std::vector<Plan>& plans, bool torn, bool steps, const PlanCells* cells)
{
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
                                   " page " + std::to_string(pl.page),
                               e);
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

void NandChannel::keep_unstored(OpenPage& page)
{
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
void NandChannel::restore_unstored()
{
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

void NandChannel::drop_unstored(uint32_t pbank, uint32_t block)
{
    std::lock_guard<std::mutex> g(unstored_lock_);
    std::erase_if(unstored_, [&](const std::shared_ptr<OpenPage>& p) {
        if (phys_bank(p->bank) != pbank) return false;
        for (const PlaneProg& pl : p->planes)
            if ((pl.row >> cfg_.page_bits()) == block) return true;
        return false;
    });
}

void NandChannel::report_page(const OpenPage& page, const std::vector<Plan>& plans, std::vector<uint8_t>& status)
{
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
                  std::to_string(pl.block) + " page " + std::to_string(pl.page) + " pads " + std::to_string(pl.again) +
                  ")");
    }
}

void NandChannel::step(ProgramStep s)
{
    if (faults_.program_step) faults_.program_step(s);
}

void NandChannel::exec_flush(uint32_t bank, BankOp& op)
{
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

void NandChannel::answer_flush(uint32_t bank, uint32_t tag, const std::vector<uint8_t>& status)
{
    if (std::any_of(status.begin(), status.end(), [](uint8_t s) { return s != status_ok && s != 0xC0; }))
        post_status(bank, tag, status);
    banks_[bank].completed = tag;
    post_bank_done(bank, tag);
}

// Only where the card has locks to hand answers back under, and not where a
// test watches the steps of each program or the busy model times them.
bool NandChannel::programs_aside() const
{
    return hooked_ && ctx_.locks_for_threads() && !busy() && !faults_.program_step;
}

NandChannel::Programmer& NandChannel::programmer()
{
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

void NandChannel::store_programs()
{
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

size_t NandChannel::programs_unanswered()
{
    if (!programmer_) return 0;
    std::lock_guard<std::mutex> g(programmer_->lock);
    return programmer_->done.size();
}

void NandChannel::settle_programs()
{
    store_programs();
    answer_programs();
}

void NandChannel::answer_programs()
{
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

}  // namespace talvex::sim::nand
