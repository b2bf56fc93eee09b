// The groom engine tests' fixture: a block device on the simulated card
// with a small geometry, so that host traffic keeps the groomer busy, and
// what the groom tests share: the virtual clock moved on while work runs,
// the engine brought to rest, the books of every EB checked against the map
// and the validity bitmap, EBs filled until they close, and where the map
// puts each sector.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/groomer/vkl_groom_engine.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_sync.h"
#include "os/kernel/clock.h"

namespace groom_test {

namespace kern = talvex::kern;
constexpr uint32_t SS = 512;

inline uint64_t env_or(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// Waits until `done` holds, looking again every 100 µs (leaving the
// processors to the threads it waits for). A driver thread held here (in a
// test's hook, or the work of run_with_clock) counts as blocked meanwhile: it
// holds no virtual time up. The bound only keeps a broken run from hanging
// CI: no correct run comes near it.
inline bool wait_until(const std::function<bool()>& done, int seconds = 600)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    rig_test_wait waiting;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// A pause of a poll inside run_with_clock's work (or another thread that
// runs the driver): the clock moves on meanwhile.
inline void test_pause(std::chrono::microseconds pause = std::chrono::milliseconds(1))
{
    rig_test_wait waiting;
    std::this_thread::sleep_for(pause);
}

// Runs `work` on a thread of its own that counts as a driver thread
// (rig_driver_thread: it calls the driver) while this one moves the virtual
// clock on 1 ms a step, each step only while the driver's threads, the work's
// among them, sleep and the card holds no work (rig_clock_step), so that
// waits with a time-out end and no deadline passes while work before it is
// under way. The work's own waits (wait_until, quiesce, a poll in a
// rig_test_wait) leave the clock free. After a step only a yield, to the
// threads it woke: the gate alone keeps time from outrunning the work. The
// real-time bound only ends a hang (the run aborts): no correct run comes
// near it, however slowly its threads get a processor.
inline bool run_with_clock(const std::function<void()>& work, int seconds = 1200)
{
    std::atomic<bool> done{false};
    std::thread t = rig_driver_thread([&] {
        work();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done && std::chrono::steady_clock::now() < end) {
        if (rig_clock_step(1000))
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!done) {
        // The work still runs on this test's objects: nothing sane is left.
        ADD_FAILURE() << "the work did not finish in " << seconds << " s";
        std::fflush(nullptr);
        std::abort();
    }
    t.join();
    return true;
}

class GroomEngine : public BdevRigTest {
protected:
    // A formatted size of 80 % of the raw packets (32 EBs of 1650): room
    // for the reserve thresholds while EBs are reclaimed.
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c;
        c.capacity = 40000;
        return c;
    }
    void SetUp() override
    {
        BdevRigTest::SetUp();
        if (HasFatalFailure()) return;
        g = log->groomer;
        capacity = log->params.capacity;
        ASSERT_LE(capacity * 100, vkl_log_total_packets(log->dev, SS) * 80) << "spare below 20 %";
    }
    void TearDown() override
    {
        __atomic_store_n(&vkl_groomer_before_record, nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
        BdevRigTest::TearDown();
    }

    vkl_groom_engine* engine()
    {
        kvkl_spin_lock(&g->lock);
        vkl_groom_engine* e = g->engine;
        kvkl_spin_unlock(&g->lock);
        return e;
    }
    uint32_t engine_state() { return kvkl_state_get(vkl_groom_engine_state(engine())); }

    // Grooming paused and the engine between EBs: nothing of the log moves
    // while no host request is in flight.
    bool quiesce()
    {
        __atomic_store_n(&g->paused, 1u, __ATOMIC_RELEASE);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        rig_test_wait waiting;
        while (std::chrono::steady_clock::now() < end) {
            if (engine_state() == VKL_GRM_WAITING && !vkl_groomer_has_work(g) &&
                log->active_eb.load(std::memory_order_acquire) == VKL_GROOM_NO_EB)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void resume()
    {
        __atomic_store_n(&g->paused, 0u, __ATOMIC_RELEASE);
        vkl_groomer_kick(g);
    }

    // Per EB: valid count = bits set = packets mapped (+ the LEB records
    // it holds); no packet mapped twice; erased EBs hold nothing.
    void check_invariants()
    {
        std::map<uint16_t, uint32_t> mapped;
        std::set<uint64_t> seen;
        uint32_t twice = 0, unset = 0;
        ASSERT_EQ(rig_each_mapped_packet(log, bdev->mdtree, capacity,
                                         [&](uint64_t, uint64_t pos, uint16_t eb, uint32_t packet) {
                                             mapped[eb]++;
                                             if (!seen.insert(pos).second) twice++;
                                             if (!vkl_vbm_test(log->vbm, vkl_vbm_bit(log, eb, packet))) unset++;
                                         }),
                  0);
        EXPECT_EQ(twice, 0u) << "a packet mapped twice";
        EXPECT_EQ(unset, 0u) << "a mapped packet whose validity bit is clear";
        std::map<uint16_t, uint32_t> records;
        for (uint32_t i = log->first_eb; i < uint32_t(log->first_eb) + log->eb_count; i++) {
            uint16_t eb;
            uint32_t packet;
            if (log->ebs[i].last_leb_record != ~0ull &&
                vkl_log_position_split(log->positions_per_eb, log->ebs[i].last_leb_record, &eb, &packet))
                records[eb]++;
        }
        for (uint32_t i = log->first_eb; i < uint32_t(log->first_eb) + log->eb_count; i++) {
            const uint16_t eb = uint16_t(i);
            uint32_t bits = 0;
            const uint32_t packets = vkl_log_eb_packets(log, eb);
            for (uint32_t p = 0; p < packets; p++) bits += vkl_vbm_test(log->vbm, vkl_vbm_bit(log, eb, p));
            SCOPED_TRACE(testing::Message() << "EB " << eb);
            EXPECT_EQ(log->ebs[eb].valid_packets, bits);
            EXPECT_EQ(mapped[eb] + records[eb], bits);
            if (kvkl_state_get(&log->ebs[eb].func_state) == VKL_LEB_FUNC_ERASED) {
                EXPECT_EQ(bits, 0u) << "an erased EB with valid packets";
            }
        }
    }

    vkl_groomer* g = nullptr;
    uint64_t capacity = 0;
};

// Fills the log from `lba` until the EB being written is closed; returns
// that EB and the next free sector.
inline uint16_t close_eb(bdev_rig* rig, uint64_t* lba, uint32_t generation)
{
    vkl_log* log = rig->log;
    const uint16_t eb = log->tail_eb;
    while (log->tail_eb == eb) {
        if (rig_write(rig, *lba, rig_pattern(*lba, 64, SS, generation)) != 0) return VKL_EB_NONE;
        *lba += 64;
    }
    return eb;
}

// The log position of each mapped sector of [first, first + count).
inline std::map<uint64_t, uint64_t> sector_positions(vkl_mdtree* map, uint64_t first, uint64_t count)
{
    struct walk {
        std::map<uint64_t, uint64_t> at;
        vkl_log* log;
    } w{{}, nullptr};
    w.log = map->log;
    vkl_mdtree_range_callbacks cb{};
    cb.on_data_range = [](lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec*) {
        auto* w = static_cast<walk*>(ctx);
        for (uint64_t i = 0; i < r->length; i++, position = vkl_log_addr_advance(w->log, position, 1))
            w->at[r->first + i] = position;
        return 0;
    };
    cb.on_empty_range = [](lrbtree_range*, void*) { return 0; };
    EXPECT_EQ(vkl_mdtree_enumerate(map, lrbtree_range{first, count}, &cb, &w, 0), 0);
    return w.at;
}

}  // namespace groom_test
