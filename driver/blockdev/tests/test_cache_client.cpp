// The caching client's hooks as the read and write paths call them, on a
// cache-formatted log of the simulated card, with a minimal client here:
// its bios get unmapped ranges from the client and the rest from flash, its
// read-done hook runs once per bio, a busy client sends a no-wait read back
// to its submitter uncompleted with -16, and its writes without cache
// information tell it where they went. A no-wait read issued from inside
// the client's handler (under the map's lock) reads without taking the
// lock again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/blockdev/vkl_cache_client.h"
#include "driver/channel/readpath.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/log/lrbtree.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/clock.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

constexpr uint32_t SS = 512;
constexpr uint32_t CLIENT_GEN = 77;  // generation of what the client serves

// The client double: serves a range by filling the bio's buffer with its
// own generation of the pattern, or answers `miss_result`.
struct client_double {
    std::mutex lock;
    int miss_result = 0;
    std::vector<std::pair<uint64_t, uint64_t>> misses;  // first, length
    std::map<uint64_t, int> read_done;  // bio tag -> calls
    std::vector<vkl_cache_write_record> writes;
    std::vector<uint64_t> write_tags;
    // A no-wait read the handler issues itself: the device, its sectors,
    // the submission's result and what it read.
    bdev_rig* nested_rig = nullptr;
    uint64_t nested_first = 0;
    uint32_t nested_count = 0;
    int nested_submit = 1;
    int nested_status = 1;
    std::vector<uint8_t> nested_data;
};
client_double g_client;

void nested_done(vkl_bio* bio, uint64_t size, int status)
{
    auto* buf = static_cast<const uint8_t*>(rig_bio_buffer(bio));
    std::lock_guard<std::mutex> g(g_client.lock);
    g_client.nested_status = status;
    g_client.nested_data.assign(buf, buf + size);
}

int client_read_miss(vkl_bio* bio, const lrbtree_range* range)
{
    bdev_rig* nested_rig;
    uint64_t nested_first;
    uint32_t nested_count;
    {
        std::lock_guard<std::mutex> g(g_client.lock);
        g_client.misses.push_back({range->first, range->length});
        if (g_client.miss_result) return g_client.miss_result;
        auto* buf = static_cast<uint8_t*>(rig_bio_buffer(bio));
        const uint64_t start = bio->offset / SS;
        auto p = rig_pattern(range->first, uint32_t(range->length), SS, CLIENT_GEN);
        std::memcpy(buf + (range->first - start) * SS, p.data(), p.size());
        nested_rig = g_client.nested_rig;
        nested_first = g_client.nested_first;
        nested_count = g_client.nested_count;
        g_client.nested_rig = nullptr;
    }
    if (nested_rig) {
        // Its own metadata, read without waiting while the map's lock is
        // held; it completes through its callback.
        vkl_bio* nested =
            rig_bio(nested_rig, VKL_BIO_READ, nested_first * SS, uint64_t(nested_count) * SS, {}, VKL_BIO_NOWAIT);
        if (nested) {
            nested->callback = nested_done;
            int rc = vkl_bio_submit_or_complete(nested);
            std::lock_guard<std::mutex> g(g_client.lock);
            g_client.nested_submit = rc;
        }
    }
    return 0;
}

void client_read_done(vkl_bio* bio)
{
    std::lock_guard<std::mutex> g(g_client.lock);
    g_client.read_done[bio->private_data]++;
}

void client_write_hook(vkl_bio* bio, const vkl_cache_write_record* r)
{
    std::lock_guard<std::mutex> g(g_client.lock);
    g_client.writes.push_back(*r);
    g_client.write_tags.push_back(bio->private_data);
}

void client_register(vkl_bdev* bdev)
{
    vkl_cache_client_callbacks cb{};
    cb.read_miss = client_read_miss;
    cb.read_done = client_read_done;
    cb.write_hook = client_write_hook;
    vkl_cache_client_store(bdev, &cb);
}

class CacheClient : public BdevRigTest {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(g_client.lock);
            g_client.miss_result = 0;
            g_client.misses.clear();
            g_client.read_done.clear();
            g_client.writes.clear();
            g_client.write_tags.clear();
            g_client.nested_rig = nullptr;
            g_client.nested_submit = 1;
            g_client.nested_status = 1;
        }
        BdevRigTest::SetUp();
        if (HasFatalFailure()) return;
        client_register(bdev);
        // Sectors on the card: [100, 132) and [200, 210).
        ASSERT_EQ(rig_write(rig, 100, rig_pattern(100, 32, SS, 1)), 0);
        ASSERT_EQ(rig_write(rig, 200, rig_pattern(200, 10, SS, 2)), 0);
    }
    void TearDown() override
    {
        if (bdev) vkl_cache_client_reset(bdev);
        BdevRigTest::TearDown();
    }
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c;
        c.pages = 64;
        c.cache_format = true;
        return c;
    }

    // What a read of [first, first + n) must return: the card's sectors,
    // and elsewhere the client's (client bios) or zeros.
    std::vector<uint8_t> expected(uint64_t first, uint32_t n, bool client)
    {
        std::vector<uint8_t> v(uint64_t(n) * SS, 0);
        for (uint32_t i = 0; i < n; i++) {
            const uint64_t s = first + i;
            uint32_t gen = s >= 100 && s < 132 ? 1 : s >= 200 && s < 210 ? 2 : client ? CLIENT_GEN : 0;
            if (gen) std::memcpy(&v[uint64_t(i) * SS], rig_pattern(s, 1, SS, gen).data(), SS);
        }
        return v;
    }

    // Submits a read and returns the submission's result.
    int read(uint64_t first, uint32_t n, uint32_t flags, uint64_t tag, vkl_bio** out = nullptr)
    {
        vkl_bio* bio = rig_bio(rig, VKL_BIO_READ, first * SS, uint64_t(n) * SS, {}, flags);
        EXPECT_NE(bio, nullptr);
        bio->private_data = tag;
        if (out) *out = bio;
        return vkl_bio_submit(bio);
    }
};

TEST_F(CacheClient, ClientBiosGetUnmappedRangesFromTheClientAndTheRestFromTheCard)
{
    struct row {
        const char* what;
        uint64_t first;
        uint32_t count;
        bool client_bio;
        std::vector<std::pair<uint64_t, uint64_t>> misses;
    };
    const row rows[] = {
        {"holes around and between the card's extents", 90, 160, true, {{90, 10}, {132, 68}, {210, 40}}},
        {"all on the card", 104, 20, true, {}},
        {"none on the card", 1000, 300, true, {{1000, 300}}},
        {"one sector of each", 131, 2, true, {{132, 1}}},
        {"a plain bio on the cache card reads zeros", 90, 160, false, {}},
    };
    uint64_t tag = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig_completions_clear();
        {
            std::lock_guard<std::mutex> g(g_client.lock);
            g_client.misses.clear();
        }
        ++tag;
        ASSERT_EQ(read(r.first, r.count, r.client_bio ? uint32_t(VKL_BIO_CACHED) : 0u, tag), 0);
        ASSERT_TRUE(rig_wait_completions(1));
        auto done = rig_completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, 0);
        std::vector<uint8_t> got(done[0].buffer, done[0].buffer + uint64_t(r.count) * SS);
        EXPECT_TRUE(got == expected(r.first, r.count, r.client_bio));
        std::lock_guard<std::mutex> g(g_client.lock);
        EXPECT_EQ(g_client.misses, r.misses);
        EXPECT_EQ(g_client.read_done.count(tag) ? g_client.read_done[tag] : 0, r.client_bio ? 1 : 0)
            << "the read-done hook runs once for each client bio";
    }
    EXPECT_EQ(bdev->stats.reads_in_flight, 0u);
}

TEST_F(CacheClient, WhatTheClientsReadMissHandlerAnswersIsTheReadsResult)
{
    struct row {
        const char* what;
        bool registered;
        int answer;
        uint32_t flags;
        int submit;  // the submission's result
        bool completed;  // completed by the driver
        int status;
    };
    const row rows[] = {
        {"no handler registered", false, 0, VKL_BIO_CACHED, 0, true, -ENXIO},
        {"the client fails the range", true, -EIO, VKL_BIO_CACHED, 0, true, -EIO},
        {"busy, the submitter may wait", true, -EBUSY, VKL_BIO_CACHED, 0, true, -EBUSY},
        {"busy, the submitter may not wait", true, -EBUSY, VKL_BIO_CACHED | VKL_BIO_NOWAIT, -EBUSY, false, -EBUSY},
    };
    uint64_t tag = 100;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig_completions_clear();
        if (r.registered)
            client_register(bdev);
        else
            vkl_cache_client_reset(bdev);
        {
            std::lock_guard<std::mutex> g(g_client.lock);
            g_client.miss_result = r.answer;
        }
        vkl_bio* bio = nullptr;
        EXPECT_EQ(read(90, 160, r.flags, ++tag, &bio), r.submit);
        if (r.completed) {
            ASSERT_TRUE(rig_wait_completions(1));
        } else {
            EXPECT_TRUE(rig_completions().empty()) << "left to its submitter";
            EXPECT_EQ(bio->status, r.status) << "with a status that says why";
            EXPECT_EQ(bdev->stats.reads_in_flight, 0u) << "and not counted as a read in flight";
            vkl_bio_complete(bio, bio->size, bio->status);
        }
        auto done = rig_completions();
        ASSERT_EQ(done.size(), 1u) << "completed exactly once";
        EXPECT_EQ(done[0].status, r.status);
    }
    EXPECT_EQ(bdev->stats.reads_in_flight, 0u);
}

// The client registers once, through one cache card, and is the client of
// every card: a second card's client bios get their unmapped ranges from it.
// A reset through the second card ends it for the first as well.
TEST_F(CacheClient, OneRegistrationServesEveryCacheCardAndOneResetEndsItForAll)
{
    // The second card's set-up waits for it in real time; it ends virtual.
    talvex::kern::clock_set_virtual(false);
    std::unique_ptr<bdev_rig, void (*)(bdev_rig*)> card(bdev_rig_create(cfg()), bdev_rig_destroy);
    bdev_rig* second = card.get();
    ASSERT_EQ(second->rc, 0) << second->failed_step;
    struct step {
        const char* what;
        bdev_rig* reader;
        bool reset_through_second;
        int status;
    };
    const step steps[] = {
        {"registered through the first card, read on the second", second, false, 0},
        {"the same on the first card", rig, false, 0},
        {"reset through the second card, read on the first", rig, true, -ENXIO},
    };
    uint64_t tag = 500;
    for (const step& st : steps) {
        SCOPED_TRACE(st.what);
        if (st.reset_through_second) vkl_cache_client_reset(second->bdev);
        rig_completions_clear();
        {
            std::lock_guard<std::mutex> g(g_client.lock);
            g_client.misses.clear();
        }
        vkl_bio* bio = rig_bio(st.reader, VKL_BIO_READ, 300 * SS, 8 * SS, {}, VKL_BIO_CACHED);
        ASSERT_NE(bio, nullptr);
        bio->private_data = ++tag;
        EXPECT_EQ(vkl_bio_submit(bio), 0);
        ASSERT_TRUE(rig_wait_completions(1));
        EXPECT_EQ(rig_completions()[0].status, st.status);
        std::lock_guard<std::mutex> g(g_client.lock);
        EXPECT_EQ(g_client.misses.size(), st.status ? 0u : 1u) << "the client asked for the unmapped range";
    }
}

TEST_F(CacheClient, ANoWaitReadFromInsideTheClientsHandlerReadsUnderItsHold)
{
    {
        std::lock_guard<std::mutex> g(g_client.lock);
        g_client.nested_rig = rig;
        g_client.nested_first = 196;
        g_client.nested_count = 20;
    }
    ASSERT_EQ(read(1000, 8, VKL_BIO_CACHED, 1), 0);
    ASSERT_TRUE(rig_wait_completions(1));
    EXPECT_EQ(rig_completions()[0].status, 0);
    ASSERT_TRUE(sim_wait([] {
        std::lock_guard<std::mutex> g(g_client.lock);
        return g_client.nested_status != 1;
    }));
    {
        std::lock_guard<std::mutex> g(g_client.lock);
        EXPECT_EQ(g_client.nested_submit, 0);
        EXPECT_EQ(g_client.nested_status, 0);
        EXPECT_TRUE(g_client.nested_data == expected(196, 20, false));
    }

    // A no-wait read of one extent (one round) from a thread that holds
    // the map's lock exclusively.
    kvkl_irql_t irql;
    vkl_mdtree_lock(bdev->mdtree, 1, &irql);
    rig_completions_clear();
    EXPECT_EQ(read(104, 20, VKL_BIO_NOWAIT, 2), 0);
    EXPECT_TRUE(rig_wait_completions(1));
    // The read left the hold as it found it: nobody else can take the lock.
    int other = 0;
    std::thread([&] {
        other = pthread_rwlock_tryrdlock(&bdev->mdtree->lock.native);
        if (other == 0) pthread_rwlock_unlock(&bdev->mdtree->lock.native);
    }).join();
    EXPECT_EQ(other, EBUSY) << "the read released the caller's exclusive hold";
    EXPECT_TRUE(vkl_mdtree_lock_held(bdev->mdtree, 1));
    vkl_mdtree_unlock(bdev->mdtree, 1, irql);
    auto done = rig_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, 0);
    EXPECT_TRUE(std::vector<uint8_t>(done[0].buffer, done[0].buffer + 20 * SS) == expected(104, 20, false));
}

TEST_F(CacheClient, WritesWithoutCacheInformationTellTheClientWhereTheyWent)
{
    struct row {
        const char* what;
        uint64_t first;
        uint32_t count;
        uint32_t flags;
        bool hooked;
    };
    const row rows[] = {
        {"the client's own write", 500, 16, VKL_BIO_NO_CACHE_INFO, true},
        {"a host write records cache information instead", 600, 16, 0, false},
        {"a single sector of the client's", 700, 1, VKL_BIO_NO_CACHE_INFO, true},
    };
    uint64_t tag = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig_completions_clear();
        {
            std::lock_guard<std::mutex> g(g_client.lock);
            g_client.writes.clear();
            g_client.write_tags.clear();
        }
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, r.first * SS, uint64_t(r.count) * SS,
                               rig_pattern(r.first, r.count, SS, 5), r.flags);
        bio->private_data = ++tag;
        ASSERT_EQ(vkl_bio_submit(bio), 0);
        ASSERT_TRUE(rig_wait_completions(1));
        EXPECT_EQ(rig_completions()[0].status, 0);
        std::lock_guard<std::mutex> g(g_client.lock);
        ASSERT_EQ(g_client.writes.size(), r.hooked ? 1u : 0u);
        if (!r.hooked) continue;
        EXPECT_EQ(g_client.write_tags[0], tag);
        EXPECT_EQ(g_client.writes[0].first_sector, r.first);
        EXPECT_EQ(g_client.writes[0].sector_count, r.count);
        // The position is where the map now has the first sector.
        uint64_t mapped = 0;
        vkl_mdtree_range_callbacks cb{[](lrbtree_range*, void* ctx, uint64_t position, lrbtree_entry_rec*) {
                                          *static_cast<uint64_t*>(ctx) = position;
                                          return -EAGAIN;
                                      },
                                      nullptr, nullptr};
        vkl_mdtree_enumerate(bdev->mdtree, lrbtree_range{r.first, 1}, &cb, &mapped, 0);
        EXPECT_EQ(g_client.writes[0].log_position, mapped);
    }
}

// What each kind of write leaves in the packet digest of a cache log: a
// client write is recorded clean, a write without cache information dirty,
// a system range not at all.
TEST_F(CacheClient, EachWriteLeavesItsKindInTheDigest)
{
    vkl_log* log = rig->log;
    struct row {
        const char* what;
        uint64_t first;
        uint32_t count;
        uint32_t flags;
        uint8_t value;
    };
    const row rows[] = {
        {"a client write", 800, 8, 0, VKL_DIGEST_VALUE_GROOM},
        {"a write without cache information", 900, 8, VKL_BIO_NO_CACHE_INFO, VKL_DIGEST_VALUE_WRITE},
        {"a system range", VKL_SYSTEM_SECTOR_BASE + 0x10, 4, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig_completions_clear();
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, r.first * SS, uint64_t(r.count) * SS,
                               rig_pattern(r.first, r.count, SS, 6), r.flags);
        bio->start_sector = r.first;  // system sectors lie beyond byte offsets
        ASSERT_EQ(vkl_bio_submit(bio), 0);
        ASSERT_TRUE(rig_wait_completions(1));
        ASSERT_EQ(rig_completions()[0].status, 0);
        for (uint32_t i = 0; i < r.count; i++) {
            const int value = rig_sector_digest(log, bdev->mdtree, r.first + i);
            ASSERT_GE(value, 0) << "sector " << r.first + i << " not mapped";
            EXPECT_EQ(value, int(r.value)) << "sector " << r.first + i;
        }
    }
}

}  // namespace
