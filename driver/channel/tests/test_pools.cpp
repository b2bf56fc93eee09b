// Request pools: names, reset, exhaustion and waiting, failed channel, and
// many threads taking and putting requests without losing or duplicating one.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/channel/pellix_issue.h"
#include "driver/channel/retire.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/topology.h"

namespace {

// Pins the printable names at both ends of their tables: type -1 has a name of its own, while 10
// and 12 share the fallback, as formats 7 and 9 do.
TEST(RequestNames, TypesAndFormats)
{
    EXPECT_STREQ(pellix_request_type_name(-1), "uninitialized");
    EXPECT_STREQ(pellix_request_type_name(0), "erase");
    EXPECT_STREQ(pellix_request_type_name(8), "close append_point");
    EXPECT_STREQ(pellix_request_type_name(9), "masked_page read");
    EXPECT_STREQ(pellix_request_type_name(10), "invalid_request_type");
    EXPECT_STREQ(pellix_request_type_name(12), "invalid_request_type");
    EXPECT_STREQ(pellix_data_format_name(2), "packets");
    EXPECT_STREQ(pellix_data_format_name(6), "check-read");
    EXPECT_STREQ(pellix_data_format_name(7), "invalid-op");
    EXPECT_STREQ(pellix_data_format_name(9), "invalid-op");
    EXPECT_STREQ(pellix_resource_names[24], "NAND busy");
    EXPECT_EQ(pellix_resource_hw_max[29], 510u);
    // Two bits, 0x400 and 0x80: a plain `flags & PELLIX_RF_SYNC` is non-zero when either one is
    // set.
    EXPECT_EQ(PELLIX_RF_SYNC, 0x480u);
    // Bit 32, so flags held in a 32-bit variable would lose it.
    EXPECT_EQ(PELLIX_RF_EQ_SETTINGS, 0x100000000ull);
}

// A fresh channel of 1024 requests per test. expect_all_free compares with that literal number, so
// it and max_requests must change together.
class Pools : public ::testing::Test {
protected:
    void SetUp() override
    {
        geom_cfg cfg;
        cfg.max_requests = 1024;
        tc = chan_create(cfg);
        dev = tc->dev;
    }
    void TearDown() override { chan_destroy(tc); }

    // Every request and context is free, each exactly once.
    void expect_all_free()
    {
        // The counters and the lists are checked against each other. A lost entry makes the counts
        // fall short of 1024; an entry linked on two lists collapses in the set, which then holds
        // fewer than 1024 addresses. Nothing is locked here, so call it only when no other thread
        // is taking or putting.
        std::set<void*> reqs, ctxs;
        uint32_t nreq = dev->free_request_count, nctx = dev->free_ioctx_count;
        KVKL_LIST_FOR_EACH(e, &dev->free_requests) reqs.insert(e);
        KVKL_LIST_FOR_EACH(e, &dev->free_ioctx) ctxs.insert(e);
        for (uint32_t i = 0; i < dev->percpu_count; i++) {
            pellix_percpu_pool* p = &dev->percpu_pools[i];
            EXPECT_LE(p->request_count, PELLIX_PERCPU_CACHE_MAX);
            EXPECT_LE(p->ioctx_count, PELLIX_PERCPU_CACHE_MAX);
            nreq += p->request_count;
            nctx += p->ioctx_count;
            KVKL_LIST_FOR_EACH(e, &p->requests) reqs.insert(e);
            KVKL_LIST_FOR_EACH(e, &p->ioctx) ctxs.insert(e);
        }
        EXPECT_EQ(nreq, 1024u);
        EXPECT_EQ(nctx, 1024u);
        EXPECT_EQ(reqs.size(), 1024u);
        EXPECT_EQ(ctxs.size(), 1024u);
    }

    test_chan* tc = nullptr;
    nand_dev* dev = nullptr;
};

TEST_F(Pools, GetPairsAndResets)
{
    // 1024 x 2344 = 2400256 bytes.
    EXPECT_EQ(dev->pool_bytes, 1024u * (2048 + 296));
    varkel_ioctx* ctx = pellix_request_get(dev, 0);
    ASSERT_NE(ctx, nullptr);
    pellix_request* r = ctx->request;
    EXPECT_EQ(r->ioctx, ctx);
    EXPECT_EQ(r->channel, dev);
    EXPECT_EQ(r->sgl, ctx->sgl);
    EXPECT_EQ(r->type, PELLIX_REQ_UNINITIALIZED);
    EXPECT_EQ(r->sync_class, 1u);
    EXPECT_EQ(r->outstanding, 1u);
    // The LEB sits in the upper 32 bits of the address, with the lower half zero.
    EXPECT_EQ(r->addr, uint64_t(PELLIX_LEB_NONE) << 32);
    EXPECT_GE(ctx->sgl->max_elems, 257u);
    EXPECT_TRUE(kvkl_list_empty(&r->chain));
    // Bare requests build a group: the first is the head.
    pellix_request* group = nullptr;
    // `group` is null on the first call, which stores its own request there; the second call finds
    // the head, links b behind it and raises the head's outstanding count to 2.
    pellix_request* a = pellix_request_get_bare(dev, 0, &group);
    pellix_request* b = pellix_request_get_bare(dev, 0, &group);
    EXPECT_EQ(group, a);
    EXPECT_EQ(a->outstanding, 2u);
    EXPECT_EQ(a->chain.flink, &b->chain);
    EXPECT_EQ(b->ioctx, nullptr);
    // Putting the head does not give back the rest of the chain; b needs a put of its own.
    pellix_request_put(a);
    pellix_request_put(b);
    pellix_request_put(r);
    EXPECT_EQ(ctx->request, nullptr);
    expect_all_free();
}

TEST_F(Pools, ExhaustionReturnsNullOrWaitsForAPut)
{
    // Takes the whole pool without PELLIX_GET_WAIT, so the next take has to return null instead of
    // blocking. Bare requests come from the same 1024 and run out with them.
    std::vector<varkel_ioctx*> held;
    for (int i = 0; i < 1024; i++) {
        varkel_ioctx* c = pellix_request_get(dev, 0);
        ASSERT_NE(c, nullptr) << i;
        held.push_back(c);
    }
    EXPECT_EQ(pellix_request_get(dev, 0), nullptr);
    EXPECT_EQ(pellix_request_get_bare(dev, 0, nullptr), nullptr);

    std::atomic<varkel_ioctx*> got{nullptr};
    // The loop below spins until the waiter flag shows that this thread found the pool empty.
    // Without it the put could come first, and the take would succeed without having waited.
    std::thread waiter([&] { got = pellix_request_get(dev, PELLIX_GET_WAIT); });
    while (!(pellix_chan_flags(dev) & PELLIX_CF_POOL_WAITER)) std::this_thread::yield();
    EXPECT_EQ(got.load(), nullptr);
    pellix_request_put(held.back()->request);
    held.pop_back();
    waiter.join();
    ASSERT_NE(got.load(), nullptr);
    // The waiter's context joins the others, so that 1024 are put back below.
    held.push_back(got.load());
    for (varkel_ioctx* c : held) pellix_request_put(c->request);
    expect_all_free();
}

TEST_F(Pools, FailedChannelGivesNothing)
{
    // The pool is still full here, so the null results come from the channel state.
    // PELLIX_GET_WAIT must not block on a failed channel, and the refused takes must leave the
    // pool complete.
    kvkl_state_set(&dev->chan_state, PELLIX_CHAN_FAILED, 0);
    EXPECT_EQ(pellix_request_get(dev, PELLIX_GET_WAIT), nullptr);
    EXPECT_EQ(pellix_request_get_bare(dev, PELLIX_GET_WAIT, nullptr), nullptr);
    expect_all_free();
}

TEST_F(Pools, ManyThreadsNeitherLoseNorDuplicateARequest)
{
    constexpr int threads = 8, rounds = 1000;
    // Threads count faults here, and the total is checked once after the joins.
    std::atomic<int> faults{0};
    auto worker = [&](uint32_t id) {
        // Unsigned arithmetic that wraps. The multiplier is odd, so different ids start from
        // different seeds, and the amounts taken repeat from run to run; the interleaving does
        // not.
        uint32_t seed = id * 2654435761u + 1;
        std::vector<pellix_request*> mine;
        for (int i = 0; i < rounds; i++) {
            seed = seed * 1103515245u + 12345u;
            // The bound also prevents a deadlock, since a thread puts nothing back before its take
            // is complete. One that is still short holds at most 127 and the other seven at most
            // 896, together 1023, so one request remains for it. With a larger bound all eight
            // could wait on each other.
            uint32_t take = 1 + (seed >> 16) % 128;  // up to 8 x 128 = all of them: takers wait
            for (uint32_t k = 0; k < take; k++) {
                pellix_request* r;
                // The seed stays the same throughout the inner loop, so a round takes either
                // contexts with requests or bare requests, not a mix.
                if ((seed >> 8) & 1) {
                    varkel_ioctx* c = pellix_request_get(dev, PELLIX_GET_WAIT);
                    r = c ? c->request : nullptr;
                } else {
                    r = pellix_request_get_bare(dev, PELLIX_GET_WAIT, nullptr);
                }
                if (!r) {
                    faults++;
                    continue;
                }
                // Exclusive ownership: the marker must be free.
                if (std::atomic_ref<uint32_t>(r->agc).exchange(id + 1) != 0) faults++;
                mine.push_back(r);
            }
            while (!mine.empty()) {
                pellix_request* r = mine.back();
                mine.pop_back();
                // The mark is id + 1 because 0 means free and thread 0 needs a mark too. It must
                // be cleared before the put: afterwards another thread may own the request and
                // expects to find 0.
                if (std::atomic_ref<uint32_t>(r->agc).exchange(0) != id + 1) faults++;
                if (r->ioctx && r->ioctx->request != r) faults++;
                pellix_request_put(r);
            }
        }
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) ts.emplace_back(worker, uint32_t(t));
    for (auto& t : ts) t.join();
    EXPECT_EQ(faults.load(), 0);
    // The flag must not outlast the last waiter.
    EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_POOL_WAITER);
    expect_all_free();
}

// Globals, because the callback receives just the head and a list entry. Each group case resets
// both.
int g_callbacks;
int32_t g_status_seen;
void count_callback(pellix_request* head, kvkl_list_entry*)
{
    g_callbacks++;
    g_status_seen = head->status;
}

// Group completion as the channel runs it: members complete one by one (in
// any order); the group completes with its last member, once, with the
// first member error, counted once in the statistics, and is released
// members first, the head last.
TEST_F(Pools, AGroupCompletesOnceWithItsLastMemberAndReleasesEveryMember)
{
    struct {
        const char* name;
        bool release_list;
        int order[3];  // which member completes first, second, last (0 = head)
    } cases[] = {
        {"members first, into a release list", true, {1, 2, 0}},
        {"head first, released at once", false, {0, 2, 1}},
        {"head in the middle, into a release list", true, {2, 0, 1}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        g_callbacks = 0;
        // Neither success nor one of the errors used below, so a callback that did not run is
        // noticed.
        g_status_seen = 1;
        pellix_request* g = nullptr;
        pellix_request* m[3];
        // `g` is null for the first take, so m[0] becomes the head; the 0 in `order` relies on
        // this.
        for (auto& r : m) {
            r = pellix_request_get_bare(dev, 0, &g);
            ASSERT_TRUE(r);
            r->type = PELLIX_REQ_NOOP;
            r->nand_size = 100;
        }
        g->callback = count_callback;
        ASSERT_EQ(pellix_validate_group(g), 0);  // links every member to its head, as submission does
        // The cases share one channel and its statistics keep growing, so each case compares with
        // its own starting values.
        const uint64_t completed = dev->type_stats[PELLIX_REQ_NOOP].completed;
        const uint64_t bytes = dev->type_stats[PELLIX_REQ_NOOP].bytes;
        // The first member to fail sets the group status; a later error does
        // not replace it (a failing request keeps an error it already has).
        const int32_t errors[3] = {-5, -22, 0};
        // Errors go by completion position, not by member. In the third case m[2] completes first
        // with -5, and the head, second, is due -22.
        kvkl_list_entry release;
        kvkl_list_init(&release);
        for (int i = 0; i < 3; i++) {
            pellix_request* r = m[k.order[i]];
            // The head may already carry the group's error when its own turn comes; overwriting it
            // would replace the first error with a later one.
            if (!r->status) r->status = errors[i];
            pellix_complete_one(dev, r, k.release_list ? &release : nullptr);
            EXPECT_EQ(g_callbacks, i == 2 ? 1 : 0) << "after member " << i;
        }
        EXPECT_EQ(g_status_seen, -5);
        EXPECT_EQ(dev->type_stats[PELLIX_REQ_NOOP].completed, completed + 1);
        // Three members of 100 bytes each, although the group counts as one completion.
        EXPECT_EQ(dev->type_stats[PELLIX_REQ_NOOP].bytes, bytes + 300);
        if (k.release_list) {
            std::vector<pellix_request*> order;
            KVKL_LIST_FOR_EACH(e, &release) order.push_back(pellix_request_from_queue_link(e));
            ASSERT_EQ(order.size(), 3u);
            // Chain order, not completion order: the third case completes 2, 0, 1 and still
            // releases 1, 2, 0.
            EXPECT_EQ(order[0], m[1]);
            EXPECT_EQ(order[1], m[2]);
            EXPECT_EQ(order[2], m[0]);  // the head last
            // The release list merely collects the requests; until this put they are missing from
            // the pool.
            pellix_request_put_list(&release);
        } else {
            EXPECT_TRUE(kvkl_list_empty(&release));
        }
        expect_all_free();
    }
    // A synchronous caller keeps its request and finds its context done.
    varkel_ioctx* ctx = pellix_request_get(dev, 0);
    pellix_request* h = ctx->request;
    h->type = PELLIX_REQ_NOOP;
    // A group of one. Completion marks the context done and leaves the request off the release
    // list, so the put below is the caller's duty.
    h->flags |= PELLIX_RF_SYNC;
    ASSERT_EQ(pellix_validate_group(h), 0);
    kvkl_list_entry release;
    kvkl_list_init(&release);
    pellix_complete_one(dev, h, &release);
    EXPECT_TRUE(ctx->flags & VARKEL_IOCTX_DONE);
    EXPECT_EQ(ctx->request, h);
    EXPECT_TRUE(kvkl_list_empty(&release));
    pellix_request_put(h);
    expect_all_free();
}

// A channel of 1024 requests on `cpus` processors of one node (the topology
// stays so until topology_reset).
test_chan* chan_on_processors(uint32_t cpus)
{
    // The override must precede chan_create, because the number of processor records follows
    // cpu_count.
    talvex::kern::Topology t;
    t.cpu_count = cpus;
    t.active.assign(cpus, true);
    t.cpu_node.assign(cpus, 0);
    talvex::kern::topology_override(t);
    geom_cfg cfg;
    cfg.max_requests = 1024;
    return chan_create(cfg);
}

TEST(PoolsOneProcessor, TheProcessorRecordKeepsAtMost128AndOnlyWhileTheChannelListHas128)
{
    test_chan* tc = chan_on_processors(1);
    nand_dev* dev = tc->dev;
    ASSERT_EQ(dev->percpu_count, 1u);
    pellix_percpu_pool* p = &dev->percpu_pools[0];
    std::vector<pellix_request*> held;
    // Leaves 1024 - 300 = 724 on the channel list. Of the 129 puts that follow, 128 fill the
    // processor record and the last goes to the channel list, making 725.
    for (int i = 0; i < 300; i++) held.push_back(pellix_request_get_bare(dev, 0, nullptr));
    for (int i = 0; i < 129; i++) {
        pellix_request_put(held.back());
        held.pop_back();
    }
    EXPECT_EQ(p->request_count, 128u);
    EXPECT_EQ(dev->free_request_count, 724u + 1);
    // Takers use the processor record first.
    for (int i = 0; i < 128 + 700; i++) held.push_back(pellix_request_get_bare(dev, 0, nullptr));
    EXPECT_EQ(p->request_count, 0u);
    EXPECT_EQ(dev->free_request_count, 25u);
    // With fewer than 128 on the channel list, puts go there.
    pellix_request_put(held.back());
    held.pop_back();
    EXPECT_EQ(p->request_count, 0u);
    EXPECT_EQ(dev->free_request_count, 26u);
    for (pellix_request* r : held) pellix_request_put(r);
    // How the remaining puts divide between record and channel list is left open; the sum must be
    // complete.
    EXPECT_EQ(p->request_count + dev->free_request_count, 1024u);
    chan_destroy(tc);
    talvex::kern::topology_reset();
}

// Runs `fn` on a thread bound to processor `cpu`.
template <typename F>
void run_on(int cpu, F fn)
{
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        // A failed assertion leaves just this lambda: `fn` is skipped and the calling test goes
        // on, so callers check what `fn` should have produced.
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
        fn();
    });
    // Joining here makes successive run_on calls run strictly one after another, and keeps the
    // captured references valid.
    t.join();
}

// The completing thread runs elsewhere than the submitter: what it puts
// goes back to the submitter's record, where the submitter's next take
// finds it without the channel lists.
TEST(PoolsTwoProcessors, APutReturnsTheRequestAndContextToTheRecordOfTheThreadThatTookThem)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Processor c is taken to use record c % 2. With processors 2, 3 and 5 allowed this picks 2
    // and 3; with 0, 2 and 4 record 1 has none and the test is skipped, before there is a channel
    // or topology to undo.
    int cpu[2] = {-1, -1};  // an allowed processor of each record
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &allowed) && cpu[c % 2] < 0) cpu[c % 2] = c;
    if (cpu[0] < 0 || cpu[1] < 0) GTEST_SKIP() << "needs two processors";
    test_chan* tc = chan_on_processors(2);
    nand_dev* dev = tc->dev;
    ASSERT_EQ(dev->percpu_count, 2u);
    pellix_percpu_pool* taker = &dev->percpu_pools[0];
    pellix_percpu_pool* putter = &dev->percpu_pools[1];

    varkel_ioctx* ctx = nullptr;
    run_on(cpu[0], [&] { ctx = pellix_request_get(dev, 0); });
    ASSERT_NE(ctx, nullptr);
    // Saved now, because the put clears the context's link to its request.
    pellix_request* req = ctx->request;
    run_on(cpu[1], [&] { pellix_request_put(req); });
    EXPECT_EQ(taker->request_count, 1u);
    EXPECT_EQ(taker->ioctx_count, 1u);
    EXPECT_EQ(putter->request_count, 0u);
    EXPECT_EQ(putter->ioctx_count, 0u);

    // An unchanged count after the second take shows that it was served from the record.
    const uint32_t shared = dev->free_request_count;
    varkel_ioctx* again = nullptr;
    run_on(cpu[0], [&] { again = pellix_request_get(dev, 0); });
    EXPECT_EQ(again, ctx);
    EXPECT_EQ(again->request, req);
    EXPECT_EQ(taker->request_count, 0u);
    EXPECT_EQ(dev->free_request_count, shared);
    // A request without context goes to the putting thread's record.
    pellix_request* bare = nullptr;
    // With no context attached, the put has no link back to the taker's record.
    run_on(cpu[0], [&] { bare = pellix_request_get_bare(dev, 0, nullptr); });
    ASSERT_NE(bare, nullptr);
    run_on(cpu[1], [&] { pellix_request_put(bare); });
    EXPECT_EQ(putter->request_count, 1u);
    pellix_request_put(again->request);
    chan_destroy(tc);
    // Without the reset, later tests in this process would still see two processors.
    talvex::kern::topology_reset();
}

}  // namespace
