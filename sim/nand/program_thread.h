// The program thread of a NAND channel: stores the pages handed over to it in
// the card image off the thread that rings the card, a helper making the next
// programs' cells meanwhile, and an answering thread for answers that wait for
// the pipeline's lock. Private to the channel's sources.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/nand/channel.h"

namespace talvex::sim::nand {

class NandChannel::Programmer {
public:
    explicit Programmer(NandChannel& ch) : ch_(ch) {}
    ~Programmer() { halt(); }
    // Its threads stopped and joined; again, nothing.
    void halt()
    {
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
    void start()
    {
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
    static std::unique_ptr<Programmer> successor(NandChannel& ch, Programmer& old)
    {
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
    const PlanCells* take_cells(Program& p, std::unique_lock<std::mutex>& g)
    {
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
    void give_back(Program& p)
    {
        if (!p.cells) return;
        give_back(p.cells->raw, spare_raw);
        give_back(p.cells->pads, spare_pads);
        p.cells.reset();
    }
    static void give_back(std::vector<std::vector<uint8_t>>& from, std::vector<std::vector<uint8_t>>& to)
    {
        for (std::vector<uint8_t>& b : from)
            if (b.capacity() && to.size() < spare_limit) to.push_back(std::move(b));
    }
    // `n` buffers for a job, the spare ones first.
    static void take_spare(std::vector<std::vector<uint8_t>>& to, size_t n, std::vector<std::vector<uint8_t>>& from)
    {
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
    std::deque<Program> done;  // stored, not answered
    bool busy = false;  // a program is being stored (here or by a settling caller)
    bool stop = false;
    bool answers_due = false;  // stored while the pipeline's lock was taken: `answerer` waits for it
    std::thread thread, answerer, preparer;
    // Buffers for the helper's cells, kept apart by size.
    std::vector<std::vector<uint8_t>> spare_raw, spare_pads;
    static constexpr size_t spare_limit = 16;

private:
    void run()
    {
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
    void prepare()
    {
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
    void answer()
    {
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

}  // namespace talvex::sim::nand
