// A write-back caching client in this process, with its own backing store,
// registered through the card's call entry like an outside caching driver:
// the card holds what it writes; the destager hands it the dirty packets,
// which it writes back to its store and returns (then marked clean, or
// ditched from the card when space is short); its reads get from the store
// what the card no longer holds. Reading through it always returns the last
// write, no dirty packet is ditched, destaging keeps to the rate asked, and
// after a reset nothing calls it any more.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/blockdev/vkl_cache_client.h"
#include "driver/blockdev/vkl_destager.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/channel/geometry.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_position.h"
#include "driver/binding/vkl_ioctl.h"
#include "os/kernel/clock.h"
#include "os/kernel/thread.h"
#include "talvex/ioctl.h"

namespace {

constexpr uint32_t SS = 512;

// The client: its store, what it was handed, and the driver's operations.
struct writeback_client {
    std::mutex lock;
    std::map<uint64_t, std::vector<uint8_t>> store;  // sector -> data written back
    vkl_cache_client_ops ops{};
    uint64_t handed = 0;  // packets written back
    uint64_t bad_headers = 0;  // descriptors not naming their packet's sector
    // Each EB's last range: virtual time, packets handed so far.
    std::vector<std::pair<uint64_t, uint64_t>> eb_done;
    // EBs that went out in full ranges (slot 6): request, EB.
    std::vector<std::pair<void*, uint32_t>> eb_destaged;
    bool ended = false;
    int miss_result = 0;
    // A read-miss handler that holds on until released.
    bool block_miss = false, in_miss = false, release_miss = false;
    std::condition_variable cv;
    // Ranges kept instead of written back while `keep` holds.
    bool keep = false;
    int keep_hint = 0;  // the answer to a kept range
    std::vector<void*> kept;
    uint32_t wanted_back = 0;  // the destager asked for its ranges

    template <typename F>
    F driver(uint32_t slot) const
    {
        F f;
        std::memcpy(&f, &ops.driver[slot - 8], sizeof f);
        return f;
    }
};
writeback_client* g_wb = nullptr;

int wb_read_miss(vkl_bio* bio, const lrbtree_range* range)
{
    std::unique_lock<std::mutex> g(g_wb->lock);
    if (g_wb->block_miss) {
        g_wb->in_miss = true;
        g_wb->cv.notify_all();
        g_wb->cv.wait(g, [] { return g_wb->release_miss; });
    }
    if (g_wb->miss_result) return g_wb->miss_result;
    auto* buf = static_cast<uint8_t*>(rig_bio_buffer(bio));
    const uint64_t start = bio->offset / SS;
    for (uint64_t s = range->first; s < range->first + range->length; s++) {
        auto it = g_wb->store.find(s);
        uint8_t* dst = buf + (s - start) * SS;
        if (it == g_wb->store.end())
            std::memset(dst, 0, SS);
        else
            std::memcpy(dst, it->second.data(), SS);
    }
    return 0;
}

// The client writes a range's packets back to its store (its lock held).
void wb_write_back(vkl_destage_range* range)
{
    for (uint32_t i = 0; i < range->count; i++) {
        if (range->sectors[i] == VKL_DESTAGE_SKIP) continue;
        const uint8_t* data = range->data + size_t(i) * SS;
        // The read put each packet's header into its descriptor, apart
        // from the data.
        const uint8_t* h = range->desc[i].header;
        if ((h[0] & 0xF0) != 0x90 || vkl_packet_header_address(h) != range->sectors[i]) g_wb->bad_headers++;
        g_wb->store[range->sectors[i]].assign(data, data + SS);
        g_wb->handed++;
    }
}

int wb_destage(void* r)
{
    auto* range = static_cast<vkl_destage_range*>(r);
    {
        std::lock_guard<std::mutex> g(g_wb->lock);
        if (g_wb->keep) {
            g_wb->kept.push_back(r);
            return g_wb->keep_hint;
        }
        wb_write_back(range);
        if (range->last) g_wb->eb_done.emplace_back(kvkl_time_us(), g_wb->handed);
    }
    // Written back: the range goes home through the driver's slot 10.
    g_wb->driver<void (*)(void*)>(10)(range);
    return 0;
}

void wb_eb_destaged(void* request, uint32_t eb)
{
    std::lock_guard<std::mutex> g(g_wb->lock);
    g_wb->eb_destaged.emplace_back(request, eb);
}

void wb_ended(void*)
{
    std::lock_guard<std::mutex> g(g_wb->lock);
    g_wb->ended = true;
}

void wb_wanted_back(void*)
{
    std::lock_guard<std::mutex> g(g_wb->lock);
    g_wb->wanted_back++;
}

class WritebackClient : public BdevRigTest {
protected:
    void SetUp() override
    {
        g_wb = &client;
        BdevRigTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(vkl_destager_create(bdev), 0);
        for (const std::string& name : talvex::kern::thread_names())
            if (name.size() > 9 && name.compare(name.size() - 9, 9, "-destager") == 0) {
                ASSERT_TRUE(destager_thread.empty()) << "two destagers";
                destager_thread = name;
            }
        ASSERT_FALSE(destager_thread.empty());
        client.ops.client.read_miss = wb_read_miss;
        client.ops.client.destage_ranges = wb_destage;
        client.ops.client.ranges_wanted_back = wb_wanted_back;
        client.ops.client.destage_request_ended = wb_ended;
        client.ops.client.eb_destaged = wb_eb_destaged;
        varkel_cache_call_version v{};
        ASSERT_EQ(vkl_cache_client_call(bdev, VARKEL_CACHE_CALL_GET_VERSION, &v), 0);
        ASSERT_EQ(v.version, VARKEL_CACHE_CLIENT_VERSION);
        ASSERT_EQ(vkl_cache_client_call(bdev, VARKEL_CACHE_CALL_REGISTER, &client.ops), 0);
    }
    void TearDown() override
    {
        if (bdev) {
            vkl_cache_client_call(bdev, VARKEL_CACHE_CALL_RESET, nullptr);
            // The detach's order: the groomer, which may wait on the
            // destager for its EB, stops before the destager goes.
            vkl_gc_halt(&bdev->log);
            vkl_destager_stop(bdev);
        }
        BdevRigTest::TearDown();
        g_wb = nullptr;
    }
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c;
        c.pages = 16;
        c.cache_format = true;
        return c;
    }

    // A write of the client's user: on the card, dirty until written back
    // (the client writes without cache information of the card's own).
    void write(uint64_t lba, uint32_t n, uint32_t gen)
    {
        rig_completions_clear();
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, lba * SS, uint64_t(n) * SS, rig_pattern(lba, n, SS, gen),
                               VKL_BIO_CACHED | VKL_BIO_NO_CACHE_INFO);
        vkl_bio_submit_or_complete(bio);
        ASSERT_TRUE(rig_wait_completions(1));
        ASSERT_EQ(rig_completions()[0].status, 0);
        for (uint32_t i = 0; i < n; i++) model[lba + i] = gen;
    }
    // A read through the client: its status and data.
    int client_read(uint64_t lba, uint32_t n, std::vector<uint8_t>* out)
    {
        rig_completions_clear();
        vkl_bio* bio = rig_bio(rig, VKL_BIO_READ, lba * SS, uint64_t(n) * SS, {}, VKL_BIO_CACHED);
        vkl_bio_submit_or_complete(bio);
        EXPECT_TRUE(rig_wait_completions(1));
        auto done = rig_completions();
        if (done.empty()) return -ETIMEDOUT;
        out->assign(done[0].buffer, done[0].buffer + uint64_t(n) * SS);
        return done[0].status;
    }
    void expect_last_writes()
    {
        for (auto it = model.begin(); it != model.end();) {
            const uint64_t lba = it->first;
            uint32_t n = 0;
            while (it != model.end() && it->first == lba + n && n < 256) {
                ++it;
                ++n;
            }
            std::vector<uint8_t> got;
            ASSERT_EQ(client_read(lba, n, &got), 0);
            for (uint32_t i = 0; i < n; i++)
                ASSERT_EQ(0, std::memcmp(&got[size_t(i) * SS], rig_pattern(lba + i, 1, SS, model[lba + i]).data(), SS))
                    << "lba " << lba + i;
        }
    }
    int begin(vkl_destage_request* req) { return client.driver<int (*)(vkl_bdev*, void*)>(8)(bdev, req); }
    uint64_t dirty() { return client.driver<uint64_t (*)(vkl_bdev*)>(13)(bdev); }
    bool ended()
    {
        std::lock_guard<std::mutex> g(client.lock);
        return client.ended;
    }
    // The destager's thread sleeps on the clock, and nothing (a step of the
    // clock, a request, a range given back) is waking it: what it was woken
    // for is done. False after 30 s of real time.
    bool destager_asleep()
    {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (talvex::kern::thread_asleep_until(destager_thread) == 0) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
    // Moves the clock on by `step_us` at a time until `done` holds, each
    // step only once the destager sleeps: its work takes none of the clock's
    // time, and `done` looks at what it did with the time before.
    bool clock_until(const std::function<bool()>& done, uint64_t step_us)
    {
        for (int i = 0; i < 20000; i++) {
            if (!destager_asleep()) return false;
            if (done()) return true;
            talvex::kern::clock_advance_us(step_us);
        }
        return destager_asleep() && done();
    }

    // Sectors the map holds.
    std::map<uint64_t, bool> mapped()
    {
        std::map<uint64_t, bool> m;
        struct cb {
            static int data(lrbtree_range* r, void* ctx, uint64_t, lrbtree_entry_rec*)
            {
                for (uint64_t k = 0; k < r->length; k++)
                    (*static_cast<std::map<uint64_t, bool>*>(ctx))[r->first + k] = true;
                return 0;
            }
        };
        vkl_mdtree_range_callbacks c{cb::data, nullptr, nullptr};
        vkl_mdtree_enumerate(bdev->mdtree, {0, 1ull << 32}, &c, &m, 0);
        return m;
    }

    // Whether the packet digest records the sector's packet dirty.
    bool sector_dirty(uint64_t sector)
    {
        const int value = rig_sector_digest(log, bdev->mdtree, sector);
        return value >= 0 && (value & 1);
    }

    // A request the destager may still read until it stops (the tests end
    // with walks still running): kept by the fixture, not a test's stack.
    vkl_destage_request& request()
    {
        requests.emplace_back();
        return requests.back();
    }

    writeback_client client;
    std::string destager_thread;
    std::map<uint64_t, uint32_t> model;
    std::deque<vkl_destage_request> requests;
};

TEST_F(WritebackClient, ReadsReturnTheLastWriteWhetherTheCardOrTheStoreHoldsIt)
{
    std::mt19937 rng(5);
    for (int i = 0; i < 120; i++) write(rng() % 6000, 1 + rng() % 64, 1 + i);
    const uint64_t written_dirty = dirty();
    ASSERT_GT(written_dirty, 0u);
    // Space is short: what the client has written back from the oldest EB
    // leaves the card.
    log->groomer.load()->urgent = 1;
    vkl_destage_request& req = request();
    req.ebs_left = ~0u;
    ASSERT_EQ(begin(&req), 0);
    vkl_destage_request& second = request();
    EXPECT_EQ(begin(&second), -EBUSY) << "one request at a time";
    ASSERT_TRUE(clock_until([&] { return dirty() == 0; }, 100000));
    log->groomer.load()->urgent = 0;
    // Overwrites after the walk: dirty again, on the card.
    for (int i = 0; i < 20; i++) write(rng() % 6000, 1 + rng() % 16, 500 + i);

    const auto on_card = mapped();
    uint32_t ditched = 0;
    {
        std::lock_guard<std::mutex> g(client.lock);
        EXPECT_GE(client.handed, written_dirty) << "every dirty packet was handed over";
        EXPECT_EQ(client.bad_headers, 0u);
        for (auto& [lba, gen] : model) {
            if (on_card.count(lba)) continue;
            // Off the card: only after the client had written it back.
            ditched++;
            auto it = client.store.find(lba);
            ASSERT_NE(it, client.store.end()) << "lba " << lba << " ditched while dirty";
            ASSERT_EQ(0, std::memcmp(it->second.data(), rig_pattern(lba, 1, SS, gen).data(), SS)) << "lba " << lba;
        }
    }
    EXPECT_GT(ditched, 0u) << "the oldest EB was ditched";
    expect_last_writes();
}

// With a storage unit over the sectors written: the destager's ditch takes
// the sectors off the unit's used count but is no eviction of the unit (the
// groomer's ditch is the one that counts as one).
class WritebackClientUnits : public WritebackClient {
protected:
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c = WritebackClient::cfg();
        c.storage_units = true;
        return c;
    }
};

TEST_F(WritebackClientUnits, ADestagerDitchIsNoEvictionOfTheUnit)
{
    vkl_vsu_create_request r{};
    std::memset(r.uuid, 7, sizeof r.uuid);
    std::memcpy(r.type, vkl_vsu_type2, 16);
    r.logical_base = VKL_VSU_BASE_NONE;
    r.logical_length = 8192;
    r.max_allowance = 8192;
    vkl_vsu* unit = nullptr;
    ASSERT_EQ(vkl_vsu_create(bdev, &r, &unit), 0);
    ASSERT_EQ(r.logical_base, 0u);
    std::mt19937 rng(5);
    for (int i = 0; i < 120; i++) write(rng() % 6000, 1 + rng() % 64, 1 + i);
    const uint64_t used = vkl_vsu_used(unit);
    ASSERT_GT(used, 0u);
    log->groomer.load()->urgent = 1;
    vkl_destage_request& req = request();
    req.ebs_left = ~0u;
    ASSERT_EQ(begin(&req), 0);
    ASSERT_TRUE(clock_until([&] { return dirty() == 0; }, 100000));
    log->groomer.load()->urgent = 0;
    uint64_t on_card = 0;
    for (const auto& [lba, held] : mapped()) on_card += lba < r.logical_length;
    EXPECT_LT(on_card, used) << "nothing was ditched";
    EXPECT_EQ(vkl_vsu_used(unit), on_card);
    EXPECT_EQ(vkl_vsu_get_evicted(unit, nullptr), 0u) << "the destager's ditch counted as an eviction";
}

TEST_F(WritebackClient, DestagingKeepsToTheRateAsked)
{
    // Three EBs' worth of dirty data, destaged at 1 MiB/s.
    for (uint64_t lba = 0; lba < 5000; lba += 64) write(lba, 64, 1);
    constexpr uint64_t RATE = 1u << 20;
    vkl_destage_request& req = request();
    req.rate = RATE;
    req.ebs_left = 3;
    // The clock moves only while the destager sleeps (it then pauses):
    // reading an EB takes no time of its own, and each EB's pause alone sets
    // the pace.
    ASSERT_TRUE(destager_asleep());
    ASSERT_EQ(begin(&req), 0);
    ASSERT_TRUE(clock_until([&] { return ended(); }, 5000));
    std::lock_guard<std::mutex> g(client.lock);
    ASSERT_GE(client.eb_done.size(), 2u);
    // Each EB ended in a part-filled range, which the client saw as the
    // EB's last: no EB went out in full ranges.
    EXPECT_TRUE(client.eb_destaged.empty());
    // The pause after an EB lets its bytes pass at the rate (from one EB's
    // last range to the next's): within 10 %.
    for (size_t k = 1; k < client.eb_done.size(); k++) {
        const uint64_t bytes = (client.eb_done[k - 1].second - (k >= 2 ? client.eb_done[k - 2].second : 0)) * SS;
        const uint64_t us = client.eb_done[k].first - client.eb_done[k - 1].first;
        ASSERT_GT(us, 0u);
        const double rate = double(bytes) * 1e6 / double(us);
        EXPECT_NEAR(rate, double(RATE), 0.10 * RATE)
            << "EB " << k << " of " << client.eb_done.size() << ": " << bytes << " bytes in " << us << " us";
    }
    EXPECT_EQ(req.ebs_done, 3u);
    EXPECT_EQ(req.ebs_left, 0u);
}

TEST_F(WritebackClient, AfterAResetNothingCallsTheClient)
{
    write(100, 8, 1);
    std::vector<uint8_t> got;
    ASSERT_EQ(client_read(96, 16, &got), 0);

    // A reset while the client serves a read: it returns only once the
    // client is out of its handler.
    {
        std::lock_guard<std::mutex> g(client.lock);
        client.block_miss = true;
    }
    std::thread reader([&] {
        std::vector<uint8_t> data;
        client_read(200, 4, &data);
    });
    {
        std::unique_lock<std::mutex> g(client.lock);
        ASSERT_TRUE(client.cv.wait_for(g, std::chrono::seconds(30), [&] { return client.in_miss; }));
    }
    std::atomic<bool> reset_done{false};
    std::thread resetter([&] {
        vkl_cache_client_call(bdev, VARKEL_CACHE_CALL_RESET, nullptr);
        reset_done = true;
    });
    EXPECT_FALSE(reset_done.load()) << "the reset returned while the client was in its handler";
    {
        std::lock_guard<std::mutex> g(client.lock);
        client.release_miss = true;
        client.block_miss = false;
        client.cv.notify_all();
    }
    reader.join();
    resetter.join();
    EXPECT_TRUE(reset_done.load());

    // Reset: unmapped ranges of a client read fail with -6; the card's part
    // of a read still reads.
    EXPECT_EQ(client_read(96, 16, &got), -ENXIO);
    rig_completions_clear();
    ASSERT_EQ(rig_read(rig, 100, 8, &got), 0);
    EXPECT_EQ(got, rig_pattern(100, 8, SS, 1));

    // Busy counts the client holds go with it; more given back than taken
    // is refused.
    ASSERT_EQ(vkl_cache_client_call(bdev, VARKEL_CACHE_CALL_REGISTER, &client.ops), 0);
    auto busy = client.driver<void (*)(vkl_bdev*, int)>(14);
    busy(bdev, 1);
    busy(bdev, 1);
    EXPECT_EQ(bdev->busy, 2);
    vkl_cache_client_call(bdev, VARKEL_CACHE_CALL_RESET, nullptr);
    EXPECT_EQ(bdev->busy, 0);
    busy(bdev, 0);
    EXPECT_EQ(bdev->busy, 0);
    EXPECT_EQ(vkl_cache_client_call(bdev, 0x1234, nullptr), -ENOTTY);
}

TEST_F(WritebackClient, TheTableCarriesTheDriversOperationsAndTheStatistics)
{
    // Registering again writes the same operations.
    vkl_cache_client_ops again{};
    again.client = client.ops.client;
    ASSERT_EQ(vkl_cache_client_call(bdev, VARKEL_CACHE_CALL_REGISTER, &again), 0);
    EXPECT_EQ(0, std::memcmp(again.driver, client.ops.driver, sizeof again.driver));
    EXPECT_EQ(client.driver<int (*)()>(31)(), 0) << "slot 31 does nothing";
    for (uint32_t slot = 8; slot < VKL_CACHE_CLIENT_SLOTS; slot++)
        EXPECT_NE(client.ops.driver[slot - 8], 0u) << "slot " << slot;

    // Statistics: the log's EBs, the share of them erased, in percent
    // rounded down.
    std::vector<uint8_t> rec(VKL_CLIENT_STATS_BYTES, 0xAB);
    client.driver<void (*)(vkl_bdev*, void*)>(12)(bdev, rec.data());
    const uint32_t ebs = log->eb_count, erased = log->erased_count;
    ASSERT_GT(erased, 0u);
    uint32_t u32;
    std::memcpy(&u32, &rec[808], 4);
    EXPECT_EQ(u32, erased * 100 / ebs);
    std::memcpy(&u32, &rec[828], 4);
    EXPECT_EQ(u32, erased);
    std::memcpy(&u32, &rec[32], 4);
    EXPECT_EQ(u32, ebs);
    std::memcpy(&u32, &rec[36], 4);
    EXPECT_EQ(u32, SS);
    uint64_t u64;
    std::memcpy(&u64, &rec[832], 8);
    EXPECT_EQ(u64, log->ebs[log->tail_eb].sequence) << "the append EB's sequence";
    EXPECT_EQ(rec[0], 0xAB) << "bytes not listed stay the client's";

    // The clean walk: what the client wrote back itself is marked clean.
    write(300, 16, 1);
    ASSERT_EQ(dirty(), 16u);
    vkl_destage_clean_entry entries[2] = {{300, 8, 0}, {308, 100, 0}};
    vkl_destage_clean clean{};
    clean.entries = entries;
    clean.count = 2;
    EXPECT_EQ(client.driver<int (*)(vkl_bdev*, void*)>(11)(bdev, &clean), 0);
    EXPECT_EQ(dirty(), 0u);

    // The other request kind is accepted, served nothing and stays active
    // (updatable, refusing others) through the thread's long waits; a kind
    // that is neither is refused, after an active request's refusal.
    vkl_destage_request& bad = request();
    bad.type = 2;
    EXPECT_EQ(begin(&bad), -EINVAL);
    vkl_destage_request& other = request();
    other.type = 1;
    ASSERT_EQ(begin(&other), 0);
    int steps = 0;
    ASSERT_TRUE(clock_until([&] { return ++steps > 50; }, 1000000));
    EXPECT_FALSE(ended());
    auto update = client.driver<int (*)(vkl_bdev*, void*)>(9);
    other.ebs_done = 7;
    EXPECT_EQ(update(bdev, &other), 0) << "still active";
    EXPECT_EQ(begin(&request()), -EBUSY);
    EXPECT_EQ(begin(&bad), -EBUSY) << "busy before kind";
    vkl_destage_request& type0 = request();
    EXPECT_EQ(update(bdev, &type0), -EINVAL) << "not the active kind";
}

// A client that answers a hand-over with 0x7FFFFFFF gets nothing more while
// it holds the range; once it gives the range back the walk goes on to its
// end (it stalled for good before: the stop outlived the range).
TEST_F(WritebackClient, AClientsStopAfterARangeEndsWhenTheRangeComesBack)
{
    for (int i = 0; i < 60; i++) write(uint64_t(i) * 64, 64, 1 + i);
    {
        std::lock_guard<std::mutex> g(client.lock);
        client.keep = true;
        client.keep_hint = 0x7FFFFFFF;
    }
    vkl_destage_request& req = request();
    req.ebs_left = ~0u;
    ASSERT_EQ(begin(&req), 0);
    auto kept = [&] {
        std::lock_guard<std::mutex> g(client.lock);
        return client.kept.size();
    };
    ASSERT_TRUE(clock_until([&] { return kept() != 0; }, 10000));
    int steps = 0;
    ASSERT_TRUE(clock_until([&] { return ++steps > 50; }, 100000));
    EXPECT_EQ(kept(), 1u) << "nothing more while the client holds its range";
    std::vector<void*> back;
    {
        std::lock_guard<std::mutex> g(client.lock);
        client.keep = false;
        back.swap(client.kept);
    }
    for (void* r : back) client.driver<void (*)(void*)>(10)(r);
    ASSERT_TRUE(clock_until([&] { return dirty() == 0; }, 100000)) << "the walk goes on";
    expect_last_writes();
}

// A dirty sector written again while the client holds the range its old
// packet went out in: the range stops naming it, so the client does not
// write the old data back, and when the range comes back the new write
// stays on the card and dirty, both when the range is marked clean and when
// space is short and the range is ditched.
TEST_F(WritebackClient, ASectorWrittenAgainWhileItsRangeIsOutIsSkippedWhenTheRangeReturns)
{
    // The ditch first: only the oldest EB's ranges are ditched.
    for (const bool ditch : {true, false}) {
        SCOPED_TRACE(ditch ? "ditched" : "cleaned");
        const uint64_t base = ditch ? 4000 : 0;
        for (int i = 0; i < 40; i++) write(base + uint64_t(i) * 64, 64, 1 + i);
        {
            std::lock_guard<std::mutex> g(client.lock);
            client.keep = true;
            client.keep_hint = 0x7FFFFFFF;
            client.ended = false;
        }
        vkl_destage_request& req = request();
        req.ebs_left = 1;
        ASSERT_EQ(begin(&req), 0);
        vkl_destage_range* range = nullptr;
        ASSERT_TRUE(clock_until(
            [&] {
                std::lock_guard<std::mutex> g(client.lock);
                if (client.kept.empty()) return false;
                range = static_cast<vkl_destage_range*>(client.kept.front());
                return true;
            },
            10000));
        uint32_t slot = 0;
        while (slot < range->count && range->sectors[slot] == VKL_DESTAGE_SKIP) slot++;
        ASSERT_LT(slot, range->count) << "a range of nothing";
        const uint64_t sector = range->sectors[slot];
        write(sector, 1, 1000);
        ASSERT_TRUE(sector_dirty(sector));
        EXPECT_EQ(__atomic_load_n(&range->sectors[slot], __ATOMIC_ACQUIRE), VKL_DESTAGE_SKIP)
            << "the range still names the sector written again";
        log->groomer.load()->urgent = ditch;
        std::vector<void*> back;
        {
            std::lock_guard<std::mutex> g(client.lock);
            client.keep = false;
            back.swap(client.kept);
            for (void* r : back) wb_write_back(static_cast<vkl_destage_range*>(r));
        }
        for (void* r : back) client.driver<void (*)(void*)>(10)(r);
        ASSERT_TRUE(clock_until([&] { return ended(); }, 100000)) << "the EB's walk did not end";
        log->groomer.load()->urgent = 0;
        {
            std::lock_guard<std::mutex> g(client.lock);
            EXPECT_EQ(client.store.count(sector), 0u) << "the old data was written back";
        }
        EXPECT_TRUE(mapped().count(sector)) << "the new write left the card";
        EXPECT_TRUE(sector_dirty(sector)) << "the new write was marked clean";
        std::vector<uint8_t> got;
        ASSERT_EQ(client_read(sector, 1, &got), 0);
        EXPECT_EQ(got, rig_pattern(sector, 1, SS, 1000));
        if (ditch) {
            uint64_t off_card = 0;
            const auto on_card = mapped();
            for (uint64_t s = base; s < base + 40 * 64; s++) off_card += !on_card.count(s);
            EXPECT_GT(off_card, 0u) << "nothing was ditched";
        }
    }
    expect_last_writes();
}

// The groomer takes an EB from the destager: not while the destager reads it
// when the groomer may not wait; when it may, the destager leaves the EB at
// once, though the client still holds ranges of it, asks for them back, and
// stays off the EB until the groomer gives it back. Ranges that come back
// meanwhile are still cleaned.
TEST_F(WritebackClient, TheGroomerTakesTheEbTheDestagerReads)
{
    for (int i = 0; i < 40; i++) write(uint64_t(i) * 64, 64, 1 + i);
    {
        std::lock_guard<std::mutex> g(client.lock);
        client.keep = true;
    }
    vkl_destage_request& req = request();
    req.ebs_left = ~0u;
    ASSERT_EQ(begin(&req), 0);
    uint16_t eb = 0xFFFF;
    ASSERT_TRUE(clock_until(
        [&] {
            std::lock_guard<std::mutex> g(client.lock);
            if (client.kept.empty()) return false;
            eb = static_cast<vkl_destage_range*>(client.kept.front())->eb;
            return true;
        },
        10000));
    // The client holds the EB's ranges: the destager waits on the EB for them.
    EXPECT_EQ(vkl_destager_working_eb(log), eb);
    EXPECT_FALSE(vkl_destager_claim_eb(log, eb, false)) << "taken while the destager reads it";
    uint32_t asked = 0;
    {
        std::lock_guard<std::mutex> g(client.lock);
        asked = client.wanted_back;
    }

    std::atomic<bool> claimed{false};
    std::thread t([&] { claimed = vkl_destager_claim_eb(log, eb, true); });
    ASSERT_TRUE(clock_until([&] { return claimed.load(); }, 100000)) << "the destager leaves the EB";
    t.join();
    EXPECT_NE(vkl_destager_working_eb(log), eb);
    std::vector<void*> back;
    {
        std::lock_guard<std::mutex> g(client.lock);
        EXPECT_GT(client.wanted_back, asked) << "the client is asked for the ranges it holds";
        client.keep = false;
        back.swap(client.kept);
    }
    const uint64_t before = dirty();
    for (void* r : back) client.driver<void (*)(void*)>(10)(r);
    // What the client wrote back is clean now, and the destager stays off
    // the groomer's EB while it walks on.
    ASSERT_TRUE(clock_until([&] { return dirty() < before; }, 100000));
    EXPECT_NE(vkl_destager_working_eb(log), eb) << "the destager stays off the groomer's EB";
    vkl_destager_release_eb(log);
    // Given back, the destager finishes the walk.
    ASSERT_TRUE(clock_until([&] { return dirty() == 0; }, 100000));
}

}  // namespace

namespace {

// Erase blocks that hold more than a range object (2 MiB of 512-byte sectors).
class WritebackClientLargeEb : public WritebackClient {
protected:
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c = WritebackClient::cfg();
        c.pages = 40;
        return c;
    }
    uint16_t append_eb() { return uint16_t(pellix_addr_leb(pellix_append_point(log->dev, std::memory_order_acquire))); }
    uint64_t eb_dirty(uint16_t eb)
    {
        uint64_t n = 0;
        for (int v = 1; v < 16; v += 2) n += log->ebs[eb].digest_hist[v];
        return n;
    }
};

// An EB whose dirty data fills whole ranges sends none of them as its last:
// the client learns of the EB's end through slot 6, which also gives it the
// request back; an EB that ends in a part-filled range does not call it.
TEST_F(WritebackClientLargeEb, AnEbThatWentOutInFullRangesIsReportedThroughSlotSix)
{
    const uint32_t per_range = VKL_DESTAGE_RANGE_BYTES / SS;
    // Filler until an EB begins with room for a range's worth, then marked
    // clean (written back by the client itself) through the clean walk.
    uint64_t filler = 1u << 16;
    const uint64_t filler_first = filler;
    for (uint16_t eb = append_eb(); append_eb() == eb;) {
        write(filler, 128, 1);
        filler += 128;
    }
    const uint16_t eb = append_eb();
    ASSERT_GE(vkl_log_eb_packets(log, eb), per_range + 128) << "the EB holds a full range";
    for (uint64_t lba = 0; lba < per_range; lba += 128) write(lba, 128, 2);
    ASSERT_EQ(append_eb(), eb);
    vkl_destage_clean_entry entry{filler_first, uint32_t(filler - filler_first), 0};
    vkl_destage_clean clean{};
    clean.entries = &entry;
    clean.count = 1;
    ASSERT_EQ(client.driver<int (*)(vkl_bdev*, void*)>(11)(bdev, &clean), 0);
    ASSERT_EQ(dirty(), per_range);
    ASSERT_EQ(eb_dirty(eb), per_range);

    vkl_destage_request& req = request();
    req.ebs_left = ~0u;
    ASSERT_EQ(begin(&req), 0);
    ASSERT_TRUE(clock_until(
        [&] {
            std::lock_guard<std::mutex> g(client.lock);
            return !client.eb_destaged.empty();
        },
        100000));
    {
        std::lock_guard<std::mutex> g(client.lock);
        ASSERT_EQ(client.eb_destaged.size(), 1u);
        EXPECT_EQ(client.eb_destaged[0].first, &req);
        EXPECT_EQ(client.eb_destaged[0].second, eb);
        EXPECT_TRUE(client.eb_done.empty()) << "no range was the EB's last";
        EXPECT_EQ(client.handed, per_range);
        EXPECT_FALSE(client.ended) << "given back through slot 6, not ended";
    }
    EXPECT_EQ(req.ebs_done, 1u);
    EXPECT_EQ(req.packets, per_range);
    EXPECT_EQ(dirty(), 0u);
    // The request is no longer active: the client may begin another.
    write(per_range, 8, 3);
    vkl_destage_request& next = request();
    next.ebs_left = ~0u;
    ASSERT_EQ(begin(&next), 0);
    ASSERT_TRUE(clock_until([&] { return dirty() == 0; }, 100000));
    std::lock_guard<std::mutex> g(client.lock);
    EXPECT_EQ(client.eb_destaged.size(), 1u) << "a part-filled last range: no slot 6";
    EXPECT_EQ(client.eb_done.size(), 1u);
    expect_last_writes();
}

}  // namespace
