// Submission, queues, the issue picker, read merging and resource accounting.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/channel/flush.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/tests/rig/chan_fixture.h"

namespace {

// Issue handlers are plain function pointers and cannot capture the fixture, so the list they
// append to is reached through this global, which SetUp points at the current test.
std::vector<pellix_request*>* g_issued;
// Only notes the request. It sends no commands and charges nothing, so an issued request stays in
// flight with its full estimate until retire() takes it out.
void record_issue(nand_dev*, pellix_request* r) { g_issued->push_back(r); }

// Returned to the picker through io_share. Positive means that the groomer is behind its share,
// negative that it is ahead; the tests change it between passes.
int32_t g_weight;
int32_t share(nand_dev*) { return g_weight; }

// The last two values are the packet sizes used throughout: 512 bytes of payload occupy 520 on
// flash.
const pellix_log_layout layout{1024, 2080, 512, 520};

// Runs the real queues and picker on a test channel while every issue handler is replaced by a
// recorder, so tests see the order of issue and stand in for completion themselves.
class Issue : public ::testing::Test {
protected:
    void SetUp() override
    {
        geom_cfg cfg;
        // Large enough for the random test, which lets more than 600 requests queue up before it
        // holds back.
        cfg.max_requests = 1024;
        tc = chan_create(cfg);
        dev = tc->dev;
        pellix_resources_init(dev, 128);
        // The handler table is shared by the whole program, so it is saved before being
        // overwritten and copied back in TearDown.
        saved.assign(std::begin(pellix_issue_handlers), std::end(pellix_issue_handlers));
        for (auto& h : pellix_issue_handlers) h = record_issue;
        g_issued = &issued;
        g_weight = 0;
        ops.io_share = share;
        dev->log_ops = &ops;
    }
    void TearDown() override
    {
        // First, while the channel still exists: requests in flight or on the fail queue go back
        // to its pool.
        retire_all();
        std::copy(saved.begin(), saved.end(), pellix_issue_handlers);
        dev->log_ops = nullptr;
        chan_destroy(tc);
    }

    pellix_request* bare()
    {
        pellix_request* r = pellix_request_get_bare(dev, 0, nullptr);
        EXPECT_NE(r, nullptr);
        return r;
    }
    // off is a place on flash and advances by 520 a packet, while length is payload at 512. A read
    // continues another only if both its offset and its packet address follow on.
    pellix_request* read(uint32_t leb, uint32_t off, uint32_t packets, uint64_t pkt, uint64_t flags = 0)
    {
        pellix_request* r = bare();
        r->type = PELLIX_REQ_READ;
        r->data_format = PELLIX_FMT_PACKETS;
        r->addr = pellix_addr_make(leb, off);
        r->length = packets * 512;
        r->packet_addr = pkt;
        r->packet_span = packets;
        r->log_layout = layout;
        r->flags |= flags;
        return r;
    }
    pellix_request* ordered(int32_t type = PELLIX_REQ_BARRIER, uint64_t flags = 0)
    {
        pellix_request* r = bare();
        r->type = type;
        r->flags |= flags;
        return r;
    }
    // Validates and queues without an issue pass, as a burst of submissions
    // that arrive while another thread issues.
    int32_t queue_only(pellix_request* r)
    {
        // Runs before the request is queued, because validation supplies the resource needs that
        // the picker works with. The result is only handed back: the request is queued either way.
        int32_t rc = pellix_validate_group(r);
        kvkl_spin_lock(&dev->queue_lock);
        pellix_enqueue(dev, r, true, false);
        kvkl_spin_unlock(&dev->queue_lock);
        return rc;
    }
    void issue_now()
    {
        // pellix_issue expects its caller to hold the issue lock. Calling it directly gives
        // exactly one pass, with no submission around it.
        kvkl_spin_lock(&dev->issue_lock);
        pellix_issue(dev);
        kvkl_spin_unlock(&dev->issue_lock);
    }
    // Stands in for completion: retires in-flight requests in issue order,
    // returns their charges as one batch and releases them.
    uint32_t retire(uint32_t max_reads, uint32_t max_ordered)
    {
        // Charges are summed over all retired requests and returned in one call at the end.
        uint32_t totals[PELLIX_RES_NCLASSES] = {};
        uint32_t n = 0;
        std::vector<pellix_request*> done;
        for (uint32_t i = 0; i < max_reads && dev->read_tail != dev->read_head; i++) {
            pellix_request* r = dev->inflight_reads[dev->read_tail];
            dev->inflight_reads[dev->read_tail] = nullptr;
            // The read ring has a power-of-two size and wraps with a mask. The ordered ring is as
            // long as max_requests and needs the modulo.
            dev->read_tail = (dev->read_tail + 1) & (PELLIX_INFLIGHT_READS - 1);
            dev->read_bytes_retired += r->length;
            // Takes back the bank counts for the banks named in the request's mask. The recording
            // handler never raised them, which matters to tests that set bank_reads by hand.
            for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++)
                if (r->bank_mask & (1u << b)) dev->bank_reads[b]--;
            done.push_back(r);
        }
        for (uint32_t i = 0; i < max_ordered && dev->ordered_tail != dev->ordered_head; i++) {
            pellix_request* r = dev->inflight_ordered[dev->ordered_tail];
            dev->inflight_ordered[dev->ordered_tail] = nullptr;
            dev->ordered_tail = (dev->ordered_tail + 1) % dev->max_requests;
            dev->ordered_bytes_retired += r->length;
            done.push_back(r);
        }
        for (pellix_request* r : done) {
            // A request without an issue state has no charges to give back. The sums are taken
            // before the put, after which the request may be reused.
            if (r->issue_state)
                for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) totals[c] += r->resources[c];
            r->issue_state = 0;
            pellix_request_put(r);
            n++;
        }
        pellix_resources_return_batch(dev, totals);
        return n;
    }
    void retire_all()
    {
        retire(~0u, ~0u);
        kvkl_spin_lock(&dev->queue_lock);
        kvkl_list_entry* e;
        while ((e = kvkl_list_remove_head(&dev->fail_q.list))) {
            // The count is kept beside the list and not by the list functions, so every removal
            // lowers it by hand.
            dev->fail_q.count--;
            pellix_request_put(pellix_request_from_queue_link(e));
        }
        kvkl_spin_unlock(&dev->queue_lock);
    }

    test_chan* tc = nullptr;
    nand_dev* dev = nullptr;
    std::vector<pellix_request*> issued;
    std::vector<pellix_issue_fn> saved;
    vkl_log_chan_ops ops{};
};

// The four priority orders, written out per selection word
// (G groomer ordered, g groomer read, O ordered, R read, . nothing).
TEST(PickTable, EveryCandidateWordChoosesByThePriorityOrders)
{
    // Each line is 16 words. The low bits say which candidates exist: 1 groomer ordered, 2 groomer
    // read, 4 ordered, 8 read; 16 is write preference and 32 a positive weight. Word 12 has an
    // ordered request and a read and picks R, while word 28 adds write preference and picks O.
    const char* expect =
        ".GggOOOORRRRRRRR"  // R, O, GR, GO
        ".GgGOOOORRRROOOO"  // write preference: O, R, GO, GR
        ".GggOGggRGggRGgg"  // weight positive: GR, GO, R, O
        ".GgGOGgGRGgGOGgG";  // both: GO, GR, O, R
    for (uint32_t w = 0; w < 64; w++) {
        // The table holds 0 to 4, used here as an index into the letters.
        char got = ".GgOR"[pellix_pick_table[w]];
        EXPECT_EQ(got, expect[w]) << "word " << w;
    }
}

TEST_F(Issue, ReadsGoFirstUntilFiftyOneInARowThenTheWaitingWrite)
{
    // The write is queued before all the reads and must still wait, so age does not decide between
    // a read and an ordered request.
    queue_only(ordered());
    for (uint32_t i = 0; i < 52; i++)
        queue_only(read(4 + i / 40, 3584 + (i % 40) * 520, 1, 1000 + 10 * i));  // not consecutive, inside the LEB
    issue_now();
    ASSERT_EQ(issued.size(), 53u);
    for (uint32_t i = 0; i < 51; i++) EXPECT_EQ(issued[i]->type, PELLIX_REQ_READ) << i;
    EXPECT_EQ(issued[51]->type, PELLIX_REQ_BARRIER);
    EXPECT_EQ(issued[52]->type, PELLIX_REQ_READ);
    // The last read, with no write waiting, turns write preference off again.
    EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_WRITE_PREF);
    EXPECT_EQ(dev->queued, 0u);
}

TEST_F(Issue, GroomerReadYieldsToAForegroundReadUnlessOneIsUrgent)
{
    g_weight = 100;  // groomer behind its share: groomer reads rank first
    pellix_request* gr = read(4, 3584, 1, 10, PELLIX_RF_GROOMER);
    pellix_request* fg = read(4, 3584 + 4000, 1, 90);
    // The groomer read is queued first, so neither age nor the weight explains why the foreground
    // read wins.
    queue_only(gr);
    queue_only(fg);
    issue_now();
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(issued[0], fg);
    retire_all();
    issued.clear();

    gr = read(4, 3584, 1, 10, PELLIX_RF_GROOMER);
    fg = read(4, 3584 + 4000, 1, 90, PELLIX_RF_URGENT);
    queue_only(gr);
    queue_only(fg);
    EXPECT_EQ(dev->urgent_queued, 1u);
    issue_now();
    ASSERT_EQ(issued.size(), 2u);
    // The same two places with an urgent foreground read: the groomer read no longer steps aside
    // and keeps the rank its weight gives it.
    EXPECT_EQ(issued[0], gr);
    // The count goes up when the request is queued and must fall when it is issued, or groomer
    // reads would go on ranking as if one were waiting.
    EXPECT_EQ(dev->urgent_queued, 0u);
}

// Of both ordered queues the older request goes first. A groomer request
// put at the head of its queue (a reclaim's note or erase) is newer than the
// groomer copy queued behind it: a foreground write queued between the two
// still waits for the copy, whose overlap with the writes in flight was
// checked before that write was submitted.
TEST_F(Issue, OfBothOrderedQueuesTheOlderGoesFirst)
{
    struct variant {
        const char* name;
        std::vector<uint64_t> queued;  // flags of each request, in queue order
        std::vector<size_t> issued;  // the order they must issue in
    };
    const variant variants[] = {
        {"groomer request, then a foreground one", {PELLIX_RF_GROOMER, 0}, {0, 1}},
        {"groomer copy, foreground write, groomer note at the head",
         {PELLIX_RF_GROOMER, 0, PELLIX_RF_GROOMER | PELLIX_RF_QUEUE_HEAD},
         {2, 0, 1}},
    };
    for (const variant& v : variants) {
        std::vector<pellix_request*> reqs;
        for (uint64_t f : v.queued) reqs.push_back(ordered(PELLIX_REQ_BARRIER, f));
        // All are queued before the single pass, so the picker sees the complete queues when it
        // makes its first choice.
        for (pellix_request* r : reqs) queue_only(r);
        issued.clear();
        issue_now();
        ASSERT_EQ(issued.size(), v.issued.size()) << v.name;
        for (size_t i = 0; i < v.issued.size(); i++)
            EXPECT_EQ(issued[i], reqs[v.issued[i]]) << v.name << ": issued " << i;
        retire_all();
    }
}

TEST_F(Issue, AHeavyGroomerShareHoldsForegroundWritesWhileMoreThanThreeAreInFlight)
{
    for (int i = 0; i < 4; i++) queue_only(ordered());
    issue_now();
    ASSERT_EQ(pellix_inflight_count(dev), 4u);
    g_weight = 2001;
    pellix_request* late = ordered();
    queue_only(late);
    // Cleared so that the check below sees a flag set by this pass and not one left from earlier.
    pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_ISSUE);
    issue_now();
    EXPECT_EQ(issued.size(), 4u);
    EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_ISSUE);  // deferred, not waiting for resources
    EXPECT_TRUE(dev->resource_blocked);
    // One completion leaves three in flight, which is no longer more than three, and the write
    // goes although the weight is unchanged.
    retire(0, 1);
    issue_now();
    ASSERT_EQ(issued.size(), 5u);
    EXPECT_EQ(issued[4], late);
}

TEST_F(Issue, ThrottleDefersGroomerWorkThatIsAheadOfItsShare)
{
    // Eleven in flight is one too many for a groomer request this far ahead of its share. Retiring
    // one brings the count to ten, where it passes.
    for (int i = 0; i < 11; i++) queue_only(ordered());
    issue_now();
    g_weight = -1500;
    queue_only(ordered(PELLIX_REQ_BARRIER, PELLIX_RF_GROOMER));
    issue_now();
    EXPECT_EQ(issued.size(), 11u);
    EXPECT_EQ(dev->throttle_waits, 1u);
    retire(0, 1);  // 10 in flight, small: passes
    issue_now();
    EXPECT_EQ(issued.size(), 12u);
    // The waits count one run of deferrals and go back to zero when the request passes.
    EXPECT_EQ(dev->throttle_waits, 0u);

    // A light share waits at most four times in a row while anything is in flight.
    g_weight = -500;
    queue_only(ordered(PELLIX_REQ_BARRIER, PELLIX_RF_GROOMER));
    // Eleven are in flight again. Each of the four passes defers the request and the fifth lets it
    // go with nothing retired, so a small lead cannot hold groomer work up for good.
    for (int i = 0; i < 4; i++) {
        issue_now();
        EXPECT_EQ(issued.size(), 12u) << i;
    }
    issue_now();
    EXPECT_EQ(issued.size(), 13u);
}

TEST_F(Issue, HeldTrackedWritesWaitAndEnterInSubmissionOrder)
{
    dev->hold_count = 1;
    pellix_request* w[3];
    for (auto& r : w) {
        r = ordered();
        // Being held is not an error: the caller gets 0 and the request waits on the hold queue.
        EXPECT_EQ(varkel_make_request_tracked(r), 0);
    }
    EXPECT_TRUE(issued.empty());
    EXPECT_EQ(dev->hold_q.count, 3u);
    pellix_request* rd = read(4, 0, 1, 5);
    EXPECT_EQ(varkel_make_request(rd), 0);  // not tracked: goes at once
    ASSERT_EQ(issued.size(), 1u);
    pellix_hold_release(dev);
    EXPECT_EQ(dev->hold_q.count, 0u);
    // Releasing queues the writes and asks for a pass, but issues nothing itself, hence the
    // explicit pass below.
    EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_ISSUE);
    pellix_issue_pass(dev);
    ASSERT_EQ(issued.size(), 4u);
    EXPECT_EQ(issued[1], w[0]);
    EXPECT_EQ(issued[2], w[1]);
    EXPECT_EQ(issued[3], w[2]);
}

TEST_F(Issue, RefusedGroupsFailWholeAndGoToTheFailQueue)
{
    struct {
        const char* name;
        std::function<pellix_request*()> build;
        int32_t expect;
    } cases[] = {
        {"mixed types",
         [&] {
             pellix_request* g = nullptr;
             // Passing the same pointer chains the requests into one group; the first one made is
             // its head and the one to submit.
             pellix_request* h = pellix_request_get_bare(dev, 0, &g);
             pellix_request* m = pellix_request_get_bare(dev, 0, &g);
             h->type = PELLIX_REQ_BARRIER;
             m->type = PELLIX_REQ_NOOP;
             return h;
         },
         -22},
        {"bad type",
         [&] {
             pellix_request* r = ordered();
             r->type = 12;
             return r;
         },
         -22},
        {"subordinate with a callback",
         [&] {
             pellix_request* g = nullptr;
             pellix_request* h = pellix_request_get_bare(dev, 0, &g);
             pellix_request* m = pellix_request_get_bare(dev, 0, &g);
             h->type = m->type = PELLIX_REQ_BARRIER;
             // The callback belongs to the head. One on a later member makes the whole group
             // invalid.
             m->callback = [](pellix_request*, kvkl_list_entry*) {};
             return h;
         },
         -22},
        {"too many resources",
         [&] {
             pellix_request* r = read(4, 0, 1, 5);
             r->flags |= PELLIX_RF_URGENT;
             // Replaces the validation of reads so that the request asks for one parameter byte
             // more than can ever be available. The urgent flag shows below that a refused request
             // is not left in the urgent count.
             test_validate_hook[PELLIX_REQ_READ] = [](nand_dev*, pellix_request* q) {
                 q->read_class = PELLIX_READ_CLASS_FLASH;
                 q->resources[PELLIX_RES_BANK_PARAM + 1] = 463;
                 return 0;
             };
             return r;
         },
         -22},
    };
    for (auto& c : cases) {
        pellix_request* head = c.build();
        // Collected before submission, so the checks do not depend on the chain still being intact
        // afterwards.
        std::vector<pellix_request*> members{head};
        KVKL_LIST_FOR_EACH(e, &head->chain) members.push_back(pellix_request_from_chain(e));
        EXPECT_EQ(varkel_make_request(head), c.expect) << c.name;
        // Every member must look alike, not only the offending one: failed, turned into a no-op
        // and carrying the same status.
        for (pellix_request* m : members) {
            EXPECT_TRUE(m->flags & PELLIX_RF_FAILED) << c.name;
            EXPECT_EQ(m->type, PELLIX_REQ_NOOP) << c.name;
            EXPECT_EQ(m->status, c.expect) << c.name;
            EXPECT_EQ(m->queue, &dev->fail_q) << c.name;
            // Needs above a maximum must not survive the refusal, even on a request that will
            // never be issued.
            for (uint32_t k = 0; k < PELLIX_RES_NCLASSES; k++) EXPECT_LE(m->resources[k], dev->resource_max[k]);
        }
        EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_COMPLETION);
        EXPECT_EQ(dev->queued, 0u) << c.name;
        EXPECT_EQ(dev->urgent_queued, 0u) << c.name;
        // Undoes the hook of the last case before another request is validated.
        test_validate_defaults();
    }
    EXPECT_TRUE(issued.empty());
    // A group of appends and no-ops is allowed when the head asks for an atomic write.
    pellix_request* g = nullptr;
    pellix_request* h = pellix_request_get_bare(dev, 0, &g);
    pellix_request* m = pellix_request_get_bare(dev, 0, &g);
    h->type = PELLIX_REQ_APPEND;
    h->flags |= PELLIX_RF_ATOMIC;
    m->type = PELLIX_REQ_NOOP;
    EXPECT_EQ(varkel_make_request(h), 0);
    // The head counts itself, so a group of two gives 2.
    EXPECT_EQ(h->members, 2u);
    EXPECT_TRUE(m->flags & PELLIX_RF_GROUP_TAIL);
    ASSERT_EQ(issued.size(), 2u);
    // Cleared once the tail has been issued. Left set, it would keep requests for the head of the
    // queue behind a group that is already gone.
    EXPECT_EQ(dev->group_in_progress, 0u);
    EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_APPEND_GROUP);
    // A stopping channel refuses new work with an I/O error.
    pellix_chan_flags_set(dev, PELLIX_CF_STOP);
    EXPECT_EQ(varkel_make_request(ordered()), -5);
    pellix_chan_flags_clear(dev, PELLIX_CF_STOP);
}

TEST_F(Issue, ReadMergingTakesExactlyTheContinuingReads)
{
    // First read: LEB 4, offset 0, two packets (1040 bytes on flash), packets 100-101.
    struct variant {
        const char* name;
        uint32_t leb, off;
        uint64_t pkt;
        uint64_t flags;
        uint32_t format;
        uint64_t span;
        bool merges;
    } variants[] = {
        {"continues on flash and in packet addresses", 4, 1040, 102, 0, PELLIX_FMT_PACKETS, 1, true},
        {"other LEB", 5, 1040, 102, 0, PELLIX_FMT_PACKETS, 1, false},
        {"gap on flash", 4, 1048, 102, 0, PELLIX_FMT_PACKETS, 1, false},
        {"gap in packet addresses", 4, 1040, 103, 0, PELLIX_FMT_PACKETS, 1, false},
        {"raw data", 4, 1040, 102, 0, PELLIX_FMT_RAW, 1, false},
        {"no packet span", 4, 1040, 102, 0, PELLIX_FMT_PACKETS, 0, false},
        {"LEB map read", 4, 1040, 102, PELLIX_RF_LEBMAP_READ, PELLIX_FMT_PACKETS, 1, false},
        {"no pad choices", 4, 1040, 102, PELLIX_RF_NO_PAD_CHOICE, PELLIX_FMT_PACKETS, 1, false},
        {"pad choice held", 4, 1040, 102, PELLIX_RF_RR_PAD_VALID, PELLIX_FMT_PACKETS, 1, false},
        {"statistics read", 4, 1040, 102, PELLIX_RF_RBER_STATS, PELLIX_FMT_PACKETS, 1, false},
        {"no retry", 4, 1040, 102, PELLIX_RF_NO_RETRY, PELLIX_FMT_PACKETS, 1, false},
        {"equalization settings", 4, 1040, 102, PELLIX_RF_EQ_SETTINGS, PELLIX_FMT_PACKETS, 1, false},
        {"read-retry requeue", 4, 1040, 102, PELLIX_RF_RR_REQUEUED, PELLIX_FMT_PACKETS, 1, false},
    };
    // Snapshot of the DMA-read need each read carries when it is issued.
    pellix_issue_handlers[PELLIX_REQ_READ] = [](nand_dev* d, pellix_request* r) {
        r->agc = r->resources[PELLIX_RES_DMA_READ];
        record_issue(d, r);
    };
    for (const variant& v : variants) {
        issued.clear();
        pellix_request* first = read(4, 0, 2, 100);
        pellix_request* next = read(v.leb, v.off, 1, v.pkt, v.flags);
        next->data_format = v.format;
        next->packet_span = v.span;
        // A raw read has no packets, so it gets a small length of its own.
        if (v.format == PELLIX_FMT_RAW) next->length = 8;
        queue_only(first);
        queue_only(next);
        issue_now();
        ASSERT_EQ(issued.size(), 2u) << v.name;
        EXPECT_EQ(issued[0], first) << v.name;
        // Checked both ways: in the rows that differ in one property, the reads must still be
        // issued, but as two separate ones.
        EXPECT_EQ(first->merge_next == next, v.merges) << v.name;
        if (v.merges) {
            EXPECT_EQ(next->merge_head, first);
            EXPECT_EQ(first->merge_head, first);
            // The continuing read's bank and DMA needs travel with the first one.
            EXPECT_EQ(next->agc, 0u);
            // One need from each of the two reads, both carried by the first.
            EXPECT_EQ(first->agc, 2u);
        }
        retire_all();
    }

    // A chain stops where the data reaches the end of the LEB (28672 bytes).
    issued.clear();
    // a covers the LEB up to 28672 - 520 and b the last 520 bytes. c has the next packet address,
    // but the LEB is full, so it must start a read of its own.
    pellix_request* a = read(4, 28672 - 3 * 520, 2, 500);
    pellix_request* b = read(4, 28672 - 520, 1, 502);
    pellix_request* c = read(5, 0, 1, 503);
    for (auto* r : {a, b, c}) queue_only(r);
    issue_now();
    ASSERT_EQ(issued.size(), 3u);
    EXPECT_EQ(a->merge_next, b);
    EXPECT_EQ(b->merge_next, nullptr);
    EXPECT_EQ(c->merge_head, nullptr);
    // One merge from the table's first row and one from this chain.
    EXPECT_EQ(dev->reads_merged, 2u);
}

TEST_F(Issue, RandomMixesNeverChargePastTheMaximaAndGiveEverythingBack)
{
    // A small pool, so that requests run into missing resources often.
    pellix_resources_init(dev, 32);
    // Issue handlers use a random part of each estimate, as real handlers do.
    static std::mt19937* rng_p;
    std::mt19937 rng(7);
    rng_p = &rng;
    for (auto& h : pellix_issue_handlers)
        h = [](nand_dev* d, pellix_request* r) {
            record_issue(d, r);
            for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) {
                uint32_t est = r->resources[c];
                uint32_t used = r->resources_issued[c];
                // Adds between nothing and the rest of the estimate, so the amount used never
                // exceeds what was charged.
                if (est > used) pellix_request_resource_add(r, c, (*rng_p)() % (est - used + 1));
            }
        };
    // Erases go through the real code as well, so genuine charges are mixed with the random ones.
    pellix_issue_handlers[PELLIX_REQ_ERASE] = [](nand_dev* d, pellix_request* r) {
        record_issue(d, r);
        pellix_issue_erase(d, r);
    };

    auto charged_in_flight = [&](uint32_t c) {
        uint64_t sum = 0;
        for (uint32_t i = dev->read_tail; i != dev->read_head; i = (i + 1) & (PELLIX_INFLIGHT_READS - 1))
            sum += dev->inflight_reads[i]->resources[c];
        for (uint32_t i = dev->ordered_tail; i != dev->ordered_head; i = (i + 1) % dev->max_requests)
            sum += dev->inflight_ordered[i]->resources[c];
        return sum;
    };
    auto check = [&](int step) {
        for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) {
            uint64_t in_flight = charged_in_flight(c);
            ASSERT_LE(in_flight, dev->resource_max[c]) << "class " << c << " step " << step;
            // Nothing may be lost or counted twice: what is free, what has been returned but not
            // yet taken up, and what is charged in flight always add up to the maximum.
            ASSERT_EQ(uint64_t(dev->resource_avail[c]) + dev->resource_returned[c] + in_flight, dev->resource_max[c])
                << "class " << c << " step " << step;
        }
    };

    uint64_t pkt = 1;
    uint32_t last_leb = 2, last_end = 0;
    for (int step = 0; step < 3000; step++) {
        uint32_t k = rng() % 10;
        if (dev->queued > 600) k = 9;  // keep the pool from running dry
        if (k < 4) {
            uint32_t leb = 2 + rng() % 8;
            uint32_t packets = 1 + rng() % 12;
            // The highest start is 39 * 520 = 20280, and twelve packets more end at 26520, still
            // inside the LEB.
            uint32_t off = (rng() % 40) * 520;
            if (rng() % 2 && last_end + packets * 520 < 28672) {  // continue the last read
                leb = last_leb;
                off = last_end;
            } else {
                // The gap in packet addresses keeps this read from continuing the one before. The
                // other branch leaves pkt where that read ended, so the two can merge.
                pkt += 7;
            }
            last_leb = leb;
            last_end = off + packets * 520;
            uint64_t flags = (rng() % 4 == 0) ? uint64_t(PELLIX_RF_GROOMER) : 0;
            pellix_request* r = read(leb, off, packets, pkt, flags);
            pkt += packets;
            if (rng() % 8 == 0) r->data_format = PELLIX_FMT_ZEROS;
            queue_only(r);
        } else if (k < 5) {
            pellix_request* r = ordered(PELLIX_REQ_ERASE);
            r->addr = pellix_addr_make(2 + rng() % 8, 0);
            queue_only(r);
        } else if (k < 7) {
            pellix_request* g = nullptr;
            uint32_t n = 1 + rng() % 3;
            uint64_t flags = (rng() % 4 == 0) ? uint64_t(PELLIX_RF_GROOMER) : 0;
            for (uint32_t i = 0; i < n; i++) pellix_request_get_bare(dev, 0, &g)->type = PELLIX_REQ_BARRIER;
            g->flags |= flags;
            queue_only(g);
        } else {
            retire(rng() % 8, rng() % 8);
            issue_now();
        }
        // Ranges over -1500 to 1499, so both groomer preference and throttling come into play.
        g_weight = int32_t(rng() % 3000) - 1500;
        if (rng() % 3 == 0) issue_now();
        check(step);
        // A fatal check inside the lambda leaves only the lambda, so the loop has to look for it
        // and stop.
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Drain: everything queued is eventually issued and every charge returns.
    g_weight = 0;
    // Bounded, so a request that never issues fails the checks below instead of hanging the test.
    for (int i = 0;
         i < 10000 && (dev->queued || dev->read_head != dev->read_tail || dev->ordered_head != dev->ordered_tail);
         i++) {
        issue_now();
        retire(~0u, ~0u);
    }
    EXPECT_EQ(dev->queued, 0u);
    EXPECT_EQ(pellix_inflight_count(dev), 0u);
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
        EXPECT_EQ(dev->resource_avail[c] + dev->resource_returned[c], dev->resource_max[c]) << c;
    EXPECT_EQ(dev->failures, 0u);
    // Shows that the mix really merged reads; without that the sums above would prove less than
    // they seem to.
    EXPECT_GT(dev->reads_merged, 0u);
}

TEST_F(Issue, ReadsOfDataStillInTheWriteBufferWaitForTheFlush)
{
    // The flush layer's own decision, without its flush step: a partly
    // filled page of LEB 4 is open in the write buffer.
    pellix_flush_ops fops{};
    // The remaining operations stay null, so only the decision is tested and no flush can run and
    // empty the page.
    fops.read_needs_flush = pellix_flush_default_ops.read_needs_flush;
    dev->flush_ops = &fops;
    pellix_flush_init(dev);
    pellix_page_pos open{4, 0, 0};
    // Reserving is done under the issue lock, as it is when a write is being issued.
    kvkl_spin_lock(&dev->issue_lock);
    ASSERT_EQ(pellix_flush_reserve(dev, nullptr, &open), 0);
    kvkl_spin_unlock(&dev->issue_lock);
    const pellix_flush_record& rec = dev->flush_records[0];
    pellix_request* a = read(4, 0, 2, 100);
    // Continues a in both offset and packet address, so the two are merged by the time the flush
    // decision is made and have to wait together.
    pellix_request* b = read(4, 1040, 1, 102);
    // Time since start can still be 0 here: mark the field to see it set.
    a->issue_time = UINT64_MAX;
    const uint64_t before = kvkl_time_us();
    queue_only(a);
    queue_only(b);
    issue_now();
    EXPECT_TRUE(issued.empty());
    // The merged pair waits on the flush queue with its charges given back,
    // both for the page's flush.
    EXPECT_EQ(dev->flush_q.count, 2u);
    // Waiting for a flush is not waiting to be picked, so the reads no longer count as queued.
    EXPECT_EQ(dev->queued, 0u);
    EXPECT_NE(a->issue_time, UINT64_MAX);
    EXPECT_GE(a->issue_time, before);
    EXPECT_EQ(a->flush_seq_end, rec.seq);
    EXPECT_EQ(b->flush_seq_end, rec.seq);
    EXPECT_EQ(dev->sync_needed, 2u) << "the page is to be flushed at once";
    // The open page has reserved resources of its own, which its record holds. Without that third
    // term the sum would fall short even though the reads gave everything back.
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
        EXPECT_EQ(dev->resource_avail[c] + dev->resource_returned[c] + rec.reserved_res[c], dev->resource_max[c]) << c;
    // Zero reads and reads of other pages never wait.
    pellix_request* z = read(4, 0, 1, 7);
    z->data_format = PELLIX_FMT_ZEROS;
    pellix_request* other = read(5, 0, 1, 300);
    queue_only(z);
    queue_only(other);
    issue_now();
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(issued[0], z);
    EXPECT_EQ(issued[1], other);
    kvkl_list_entry* e;
    // retire_all empties only the in-flight rings and the fail queue, so reads parked here are
    // released by hand.
    while ((e = kvkl_list_remove_head(&dev->flush_q.list))) {
        dev->flush_q.count--;
        pellix_request_put(pellix_request_from_queue_link(e));
    }
    dev->flush_ops = nullptr;
}

TEST_F(Issue, AReadThatLacksResourcesWaitsForCompletionsWithoutDeferring)
{
    pellix_resources_init(dev, 32);
    // The packet gaps prevent merging, so each read needs its own share and the 33rd is the first
    // that does not fit.
    for (uint32_t i = 0; i < 33; i++) queue_only(read(4, 3584 + i * 520, 1, 1000 + 10 * i));
    pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_ISSUE);
    issue_now();
    EXPECT_EQ(issued.size(), 32u);  // NAND busy: 32 reads in flight
    EXPECT_TRUE(dev->resource_waiting);
    // Another pass could achieve nothing before something completes, so none is asked for; a
    // deferred request does set this flag.
    EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_ISSUE);
    retire(1, 0);
    // Returned charges end the wait, but the blocked mark stays until a pass has run.
    EXPECT_FALSE(dev->resource_waiting);
    EXPECT_TRUE(dev->resource_blocked);
    issue_now();
    EXPECT_EQ(issued.size(), 33u);
}

TEST_F(Issue, BatchingHoldsReadsOfOtherBanksWhileEveryBankIsBusy)
{
    // One read in flight on each bank, then a lone read on the bank after the start.
    queue_only(read(4, 0, 1, 1));
    queue_only(read(4, 3584, 1, 50));
    issue_now();
    ASSERT_EQ(issued.size(), 2u);
    // Set by hand because the recording handler sends no bank commands.
    dev->bank_reads[0] = dev->bank_reads[1] = 1;  // what the bank read commands record
    dev->sched_bank = 0;  // start at bank 1: the read waits on bank 0
    // 8000 / 3584 is page 2, which is bank 0 again. Both banks are busy and the search starts at
    // bank 1, so this read is held to see whether more arrive.
    pellix_request* r = read(4, 8000, 1, 90);
    queue_only(r);
    for (int i = 0; i < 5; i++) {
        issue_now();
        EXPECT_EQ(issued.size(), 2u) << i;
    }
    EXPECT_EQ(dev->batch_waits, 5u);
    issue_now();  // five waits in a row without growth: it goes
    ASSERT_EQ(issued.size(), 3u);
    EXPECT_EQ(issued[2], r);
    EXPECT_EQ(dev->batch_waits, 0u);
    // retire() lowers these counts for the banks in each request's mask, although nothing here
    // raised them. Setting them on both sides of the call leaves them at zero.
    dev->bank_reads[0] = dev->bank_reads[1] = 0;
    retire(~0u, 0);
    dev->bank_reads[0] = dev->bank_reads[1] = 0;
}

TEST_F(Issue, HeadOfQueueRequestsGoAfterAGroupBeingIssued)
{
    pellix_request* g = nullptr;
    pellix_request* h = pellix_request_get_bare(dev, 0, &g);
    pellix_request* m = pellix_request_get_bare(dev, 0, &g);
    h->type = PELLIX_REQ_APPEND;
    h->flags |= PELLIX_RF_ATOMIC;
    m->type = PELLIX_REQ_NOOP;
    pellix_request* tail = ordered();
    queue_only(h);
    queue_only(tail);
    // Stands for a pass that has issued part of the group. The head-of-queue request must then not
    // come between h and m, or the atomic write would be split.
    dev->group_in_progress = 1;
    pellix_request* urgent = ordered(PELLIX_REQ_BARRIER, PELLIX_RF_QUEUE_HEAD);
    queue_only(urgent);
    std::vector<pellix_request*> order;
    KVKL_LIST_FOR_EACH(e, &dev->ordered_q.list) order.push_back(pellix_request_from_queue_link(e));
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], h);
    EXPECT_EQ(order[1], m);
    EXPECT_EQ(order[2], urgent);
    EXPECT_EQ(order[3], tail);
    // Without a group in progress it goes to the very head.
    dev->group_in_progress = 0;
    pellix_request* first = ordered(PELLIX_REQ_BARRIER, PELLIX_RF_QUEUE_HEAD);
    queue_only(first);
    EXPECT_EQ(pellix_request_from_queue_link(dev->ordered_q.list.flink), first);
    issue_now();
    // Two group members, the tail and both head-of-queue requests.
    EXPECT_EQ(issued.size(), 5u);
    EXPECT_EQ(dev->type_stats[PELLIX_REQ_APPEND].inserted, 0u);  // counted by submission only
    EXPECT_EQ(varkel_make_request(ordered()), 0);
    // Three barriers were queued directly and only this one was submitted, so the count is 1.
    EXPECT_EQ(dev->type_stats[PELLIX_REQ_BARRIER].inserted, 1u);
}

}  // namespace
