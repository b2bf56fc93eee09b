// The operation runner: its state table with a failure at each step, the
// steps' records, progress read from another thread while the run step moves
// it, a cancel, a second collection and a destroyed refused operation.
#include "lib/core/dax_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

enum step { PREPARE, ACQUIRE, RUN, RELEASE, CLEANUP, STEPS };
const char* const kStepNames[STEPS] = {"prepare", "acquire", "run", "release", "cleanup"};

// An operation whose chosen step fails with code 40 + step; every step
// counts its calls and whether it was given a record. Its run step waits
// until the test lets it go, so the running state is observed, not guessed.
class test_op final : public dax::operation_handle {
public:
    explicit test_op(int failing = -1) : failing(failing) {}
    ~test_op() override
    {
        finish_steps();
        if (cleanup_sink) *cleanup_sink = calls[CLEANUP];
    }
    dax_handle_kind type_id() const override { return DAX_KIND_TVX_FORMAT; }
    const char* type_name() const override { return "test_op"; }
    dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
    dax_error_code attribute_group(dax_attribute_id, uint16_t*, dax_error_record*) override { return 20; }

    dax_error_code prepare(dax_error_record* r) override { return step_result(PREPARE, r); }
    dax_error_code acquire(dax_error_record* r) override { return step_result(ACQUIRE, r); }
    dax_error_code run(dax_error_record* r) override
    {
        {
            std::unique_lock<std::mutex> l(m);
            in_run = true;
            cv.notify_all();
            cv.wait(l, [&] { return go || cancel_requested(); });
        }
        for (uint32_t p = 1; p <= 300 && !cancel_requested(); ++p) percent.store(p);
        if (cancel_requested()) return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, r, "cancelled");
        return step_result(RUN, r);
    }
    dax_error_code release(dax_error_record* r) override { return step_result(RELEASE, r); }
    dax_error_code cleanup(dax_error_record* r) override { return step_result(CLEANUP, r); }
    uint32_t progress_percent() override { return percent.load(); }

    // Before each start: the run step waits for let_go again.
    void arm()
    {
        std::lock_guard<std::mutex> l(m);
        in_run = false;
        go = false;
    }
    void wait_in_run()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return in_run; });
    }
    void let_go()
    {
        std::lock_guard<std::mutex> l(m);
        go = true;
        cv.notify_all();
    }
    void wake()
    {
        std::lock_guard<std::mutex> l(m);
        cv.notify_all();
    }

    int failing;
    int* cleanup_sink = nullptr;  // the cleanups counted once destroyed
    int calls[STEPS] = {};
    int null_records[STEPS] = {};
    std::atomic<uint32_t> percent{0};

private:
    dax_error_code step_result(int s, dax_error_record* r)
    {
        ++calls[s];
        if (!r) ++null_records[s];
        if (s == failing) return dax_set_error(dax_error_code(40 + s), r);
        return dax_set_error(0, r);
    }
    std::mutex m;
    std::condition_variable cv;
    bool in_run = false;
    bool go = false;
};

// The table: the failing step, what start leaves, what collecting returns and
// which steps ran (with a null record where the result was already set).
TEST(OperationRunner, StateTableWithAFailureAtEachStep)
{
    struct row {
        int failing;
        bool runs;
        dax_error_code code;
        int calls[STEPS];
        int null_records[STEPS];
    };
    const row rows[] = {
        {-1, true, 0, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}},        {PREPARE, false, 40, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {ACQUIRE, false, 41, {1, 1, 0, 0, 1}, {0, 0, 0, 0, 1}}, {RUN, true, 42, {1, 1, 1, 1, 1}, {0, 0, 0, 1, 1}},
        {RELEASE, true, 43, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 1}},  {CLEANUP, true, 44, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.failing < 0 ? "none fails" : kStepNames[r.failing]);
        test_op op(r.failing);
        EXPECT_EQ(op.get_progress_percent(), 0u);
        EXPECT_EQ(op.start(), 0u);
        if (r.runs) {
            op.wait_in_run();
            EXPECT_TRUE(op.is_running());
            op.let_go();
        } else {
            EXPECT_FALSE(op.is_running());
            EXPECT_EQ(op.get_progress_percent(), 0u);
        }
        dax_error_record rec{};
        EXPECT_EQ(op.wait_for_result(&rec), r.code);
        EXPECT_FALSE(op.is_running());
        EXPECT_EQ(op.get_progress_percent(), r.runs ? 100u : 0u);
        EXPECT_EQ(rec.code, r.code);
        for (int s = 0; s < STEPS; ++s) {
            EXPECT_EQ(op.calls[s], r.calls[s]) << kStepNames[s];
            EXPECT_EQ(op.null_records[s], r.null_records[s]) << kStepNames[s];
        }
        // Collected again: no step runs, the same result comes back.
        dax_error_record again{};
        EXPECT_EQ(op.wait_for_result(&again), r.code);
        EXPECT_EQ(std::memcmp(&again, &rec, sizeof rec), 0);
        EXPECT_EQ(op.calls[RELEASE] + op.calls[CLEANUP], r.calls[RELEASE] + r.calls[CLEANUP]);
    }
}

TEST(OperationRunner, NeverStartedCollectsNothingAndRefusedCleansUpOnDestruction)
{
    {
        test_op op;
        dax_error_record rec{};
        rec.code = 7;
        EXPECT_EQ(op.wait_for_result(&rec), 0u);
        EXPECT_EQ(rec.code, 7u);  // a code of 0 leaves the caller's record
        for (int s = 0; s < STEPS; ++s) EXPECT_EQ(op.calls[s], 0);
    }
    int cleanups = 0;
    {
        test_op op(ACQUIRE);
        op.cleanup_sink = &cleanups;
        op.start();
    }
    EXPECT_EQ(cleanups, 1);
}

TEST(OperationRunner, ProgressFromAnotherThreadAndACancel)
{
    test_op op;
    ASSERT_EQ(op.start(), 0u);
    op.wait_in_run();
    // A reader polls while the run step moves its figure: only the low 8 bits
    // of it come back, under the runner's own lock.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // While the run step waits the operation is running at its own figure.
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(op.is_running());
            EXPECT_EQ(op.get_progress_percent(), 0u);
        }
        op.let_go();
        while (!done.load()) {
            const uint32_t p = op.get_progress_percent();
            EXPECT_LE(p, 255u);  // the run's figure goes to 300: its low 8 bits
        }
    });
    EXPECT_EQ(op.wait_for_result(nullptr), 0u);
    done.store(true);
    reader.join();
    EXPECT_EQ(op.get_progress_percent(), 100u);

    // Started again, then cancelled while it runs.
    op.arm();
    ASSERT_EQ(op.start(), 0u);
    op.wait_in_run();
    op.request_cancel();
    op.wake();
    dax_error_record rec{};
    EXPECT_EQ(op.wait_for_result(&rec), DAX_ERR_INTERNAL_FAILURE);
    EXPECT_NE(std::strstr(rec.message, "cancelled"), nullptr);
    EXPECT_EQ(op.calls[RELEASE], 2);
    EXPECT_EQ(op.calls[CLEANUP], 2);
    // A new start clears the cancel.
    op.arm();
    ASSERT_EQ(op.start(), 0u);
    op.wait_in_run();
    op.let_go();
    EXPECT_EQ(op.wait_for_result(nullptr), 0u);
}

}  // namespace
