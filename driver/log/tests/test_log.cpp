// The log object over a channel with a real LEB map: relinking the chain
// from the openers, the erased list, the append-EB switch, reclaim, the
// reserve thresholds and their callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "driver/board/board_chan.h"
#include "driver/log/vkl_digest.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/log/tests/support/log_channel.h"
#include "driver/log/tests/support/log_doubles.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_log_chan.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/pool.h"

namespace {

// Builds a log over a 32-EB channel, feeds it openers described by a string with one character per
// EB, and compares the lists, states and callbacks that result. Most tests call attach(), which
// relinks written EBs into the chain by sequence and then links the erased ones by erase count.
// From there alloc() moves an EB from the erased list to the chain's tail, and reclaim() moves one
// back. Both lists use the same next and prev fields, so an EB can be in just one of them.
// Callback counts sit in globals that SetUp() clears.
constexpr uint16_t NONE = 0xFFFF;

// The counters are global because the callbacks below are lambdas without captures and have no
// other place to keep a count.
struct owner_calls {
    int fails = 0, channel_failed = 0, enter = 0, leave = 0;
    int last_reason = 0;
} g_owner;

// The doubles' owner with the failure and low-space notices counted.
const vkl_log_ops k_owner_ops = [] {
    vkl_log_ops ops = log_doubles_owner_ops;
    ops.fail = [](vkl_log*, int reason, uint64_t, uint64_t) {
        g_owner.fails++;
        g_owner.last_reason = reason;
    };
    ops.channel_failed = [](vkl_log*) { g_owner.channel_failed++; };
    ops.enter_low_space = [](vkl_log*) { g_owner.enter++; };
    ops.leave_low_space = [](vkl_log*) { g_owner.leave++; };
    return ops;
}();

struct LogTest : ::testing::Test {
    // Declared before the log so that it is destroyed after it: the log is built over this channel
    // and must not outlive it.
    log_channel ch{32};
    std::unique_ptr<test_log> t;
    std::vector<uint8_t> opener_buf;

    void SetUp() override
    {
        g_log_doubles.reset();
        g_owner = owner_calls{};
        ASSERT_NE(nullptr, ch.dev()->lebmap);
        make_log(test_log_params());
    }

    // Replaces the log on the same channel; tests call it again to start from a fresh state or
    // with other parameters. The ASSERT leaves just this helper, so a caller goes on after a
    // failed init.
    void make_log(const vkl_log_info& p)
    {
        // The old log has to go before the new one is built on the channel. Assigning
        // make_unique's result alone would construct the second log while the first still existed.
        t.reset();
        t = std::make_unique<test_log>(ch, p);
        ASSERT_EQ(0, t->init_rc);
        // alloc() passes this buffer without a size, so it must hold a whole opener of the current
        // geometry.
        opener_buf.assign(t->log.geometry.opener_bytes, 0);
    }

    vkl_log* log() { return &t->log; }

    // Openers as read: EBs 0-1 hold the map, the rest as given (default all erased).
    int attach(const char* kinds)
    {
        t->set_openers(kinds);
        int rc = vkl_log_attach_relink(log());
        if (rc) return rc;
        return vkl_log_attach_link_erased(log());
    }

    uint32_t func(uint16_t eb) { return kvkl_state_get(&t->ebs[eb].func_state); }

    int alloc(uint32_t* eb)
    {
        uint32_t opener_bytes = 0;
        int rc = vkl_log_alloc_append_eb(ch.dev(), eb, opener_buf.data(), &opener_bytes);
        if (rc == 0) {
            EXPECT_EQ(log()->geometry.opener_bytes, opener_bytes);
        }
        return rc;
    }

    // What the groomer's reclaim does after copying an EB out.
    void reclaim(uint16_t eb, uint32_t erases)
    {
        // The EB must leave the chain first, because the erased list reuses its next and prev
        // links.
        ASSERT_EQ(0, vkl_log_unlink_eb(log(), eb));
        // The count is raised before the EB is inserted, since the erased list is sorted by it.
        ch.eb_info[eb].erase_count += erases;
        ASSERT_TRUE(kvkl_state_set(&t->ebs[eb].func_state, VKL_LEB_FUNC_ERASED, 1, VKL_LEB_FUNC_CLOSED));
        vkl_log_add_erased_eb(log(), eb);
    }

    std::vector<uint16_t> chain()
    {
        std::vector<uint16_t> v;
        // The size limit ends the walk if the links form a loop. It stops at 65 entries, more than
        // the channel's 32 EBs, so the length comparison in check_invariants() then fails instead
        // of the test hanging.
        for (uint16_t e = log()->head_eb; e != NONE && v.size() <= 64; e = t->ebs[e].next) v.push_back(e);
        return v;
    }
    std::vector<uint16_t> erased()
    {
        std::vector<uint16_t> v;
        for (uint16_t e = log()->erased_head; e != NONE && v.size() <= 64; e = t->ebs[e].next) v.push_back(e);
        return v;
    }

    // Every invariant of the chain and the erased list.
    void check_invariants()
    {
        vkl_log* l = log();
        auto c = chain();
        auto e = erased();
        ASSERT_EQ(l->chain_len, c.size());
        ASSERT_EQ(l->erased_count, e.size());
        uint64_t cp = 0, ep = 0;
        for (size_t i = 0; i < c.size(); i++) {
            uint16_t eb = c[i];
            cp += vkl_log_eb_usable_packets(l, eb);
            EXPECT_EQ(i ? c[i - 1] : NONE, t->ebs[eb].prev);
            if (i) {
                // The subtraction is unsigned. A drop of 64 would wrap to a huge number that still
                // divides by 64, which is why the order is tested separately from the step.
                uint64_t step = t->ebs[eb].sequence - t->ebs[c[i - 1]].sequence;
                EXPECT_TRUE(t->ebs[eb].sequence > t->ebs[c[i - 1]].sequence && step % 64 == 0)
                    << "EB " << eb << " after " << c[i - 1];
            }
            // Just the last EB of the chain is open for writing; those before it must be closed.
            EXPECT_EQ(i + 1 == c.size() ? VKL_LEB_FUNC_WRITING : VKL_LEB_FUNC_CLOSED, func(eb)) << "EB " << eb;
        }
        EXPECT_EQ(c.empty() ? NONE : c.front(), l->head_eb);
        EXPECT_EQ(c.empty() ? NONE : c.back(), l->tail_eb);
        for (size_t i = 0; i < e.size(); i++) {
            uint16_t eb = e[i];
            ep += vkl_log_eb_usable_packets(l, eb);
            EXPECT_EQ(i ? e[i - 1] : NONE, t->ebs[eb].prev);
            EXPECT_EQ(VKL_LEB_FUNC_ERASED, func(eb));
            if (i) {
                // Equal counts are allowed next to each other, so this checks for a non-decreasing
                // order.
                EXPECT_LE(ch.eb_info[e[i - 1]].erase_count, ch.eb_info[eb].erase_count);
            }
        }
        EXPECT_EQ(e.empty() ? NONE : e.back(), l->erased_tail);
        EXPECT_EQ(cp, l->chain_packets);
        EXPECT_EQ(ep, l->erased_packets);
        // Every usable EB is in exactly one place.
        std::set<uint16_t> seen(c.begin(), c.end());
        // The set starts with the chain's EBs, so a failed insert means an EB is in both lists or
        // twice in the erased one.
        for (uint16_t eb : e) EXPECT_TRUE(seen.insert(eb).second) << "EB " << eb << " twice";
        EXPECT_EQ(ch.dev()->num_erase_blocks - 2, seen.size());
    }
};

TEST_F(LogTest, GeometryAndRangeFollowTheChannel)
{
    vkl_log* l = log();
    nand_dev* d = ch.dev();
    EXPECT_STREQ("data", l->name);
    // 16,584 bytes need 17 chunks of 1,024, and the extra chunk makes 18, or 18,432 bytes.
    EXPECT_EQ(1024u * 18, l->geometry.opener_bytes);  // 16,584 bytes in chunks, plus one chunk
    // 10,016 bytes do not fit in 19 packets of 520 (9,880 bytes), so the closer takes 20, or
    // 10,400 bytes.
    EXPECT_EQ(520u * 20, l->geometry.closer_bytes);  // 10,016 bytes in whole packets
    EXPECT_EQ(520u, l->geometry.packet_bytes);
    EXPECT_EQ(4104u, l->geometry.md_packet_bytes);
    EXPECT_EQ(l->geometry.opener_bytes, d->eb_header_bytes);
    EXPECT_EQ(l->geometry.closer_bytes, d->eb_footer_bytes);
    EXPECT_EQ(512u, d->packet_data_bytes);
    EXPECT_EQ(0, l->first_eb);
    EXPECT_EQ(32, l->eb_count);
    uint32_t eb_bytes = d->block_num_pages * d->page_size;
    // The division rounds down: a remainder too short for a whole packet at the end of the data
    // area is not used.
    EXPECT_EQ((eb_bytes - l->geometry.opener_bytes - l->geometry.closer_bytes) / 520, l->packets_per_eb);
    EXPECT_EQ(l->packets_per_eb + 1, l->positions_per_eb);
    // A position is the EB number times positions_per_eb, plus 16, plus the packet's index in the
    // EB. This is therefore the last packet of EB 31, the highest one.
    EXPECT_EQ(31ull * l->positions_per_eb + 16 + l->packets_per_eb - 1, l->max_position);
    EXPECT_EQ(VKL_LOG_SETUP, kvkl_state_get(&l->state));
    EXPECT_EQ(l, vkl_log_of(d));
    EXPECT_TRUE(vkl_log_attached(d));
    EXPECT_EQ(&vkl_log_channel_ops, d->log_ops);
}

struct relink_case {
    const char* what;
    const char* openers;  // EBs 0.. (see test_log::set_openers)
    int quiet;
    int rc;
    const char* chain;  // expected chain as EB numbers, "" for empty
};

// Each row gets a fresh log and calls the relink function directly, so that the quiet argument can
// be varied. In "RR2E01EE" EBs 2, 4 and 5 carry the digits 2, 0 and 1, which gives the chain 4, 5,
// 2.
TEST_F(LogTest, RelinkFromOpeners)
{
    const relink_case table[] = {
        {"all erased: empty chain", "RREEEEEE", 0, 0, ""},
        {"ordered by sequence, not EB number", "RR2E01EE", 0, 0, "4 5 2"},
        {"one corrupt EB is skipped", "RR0C1EEE", 0, 0, "2 4"},
        {"two corrupt EBs (a cut's erase and opener) are skipped", "RR0CC1EE", 0, 0, "2 5"},
        {"three corrupt EBs fail", "RR0CCC1E", 0, -EINVAL, nullptr},
        {"another format fails", "RR0F1EEE", 0, -EINVAL, nullptr},
        {"another format, quiet: its EB stays out", "RR1F2EEE", 1, 0, "2 4"},
        {"equal sequences: the first wins", "RR01E1EE", 0, 0, "2 3"},
    };
    for (const relink_case& c : table) {
        SCOPED_TRACE(c.what);
        make_log(test_log_params());
        std::string all(c.openers);
        // The rows spell out the first 8 EBs; the other 24 are erased and must not show up in the
        // chain.
        all.resize(32, 'E');
        t->set_openers(all.c_str());
        // Cleared for each row, so that a set flag can only come from the relink that follows.
        vkl_log_chan_of(ch.dev())->incomplete_format = 0;
        EXPECT_EQ(c.rc, vkl_relink_leb_headers(log(), c.quiet));
        if (c.rc) {
            // The row is recognised by the word "format" in its description, so rewording a row
            // can drop this check. The quiet row also has the word but succeeds and never gets
            // here.
            if (std::string(c.what).find("format") != std::string::npos) {
                EXPECT_EQ(1, vkl_log_chan_of(ch.dev())->incomplete_format);
            }
            // Failing rows have a null chain, which must not reach the string comparison below.
            continue;
        }
        std::string got;
        for (uint16_t eb : chain()) got += (got.empty() ? "" : " ") + std::to_string(eb);
        EXPECT_EQ(c.chain, got);
        EXPECT_EQ(chain().size(), log()->chain_len);
    }
}

TEST_F(LogTest, AttachMovesThroughItsStates)
{
    ASSERT_EQ(0, attach("RR0123EE"));
    EXPECT_EQ(VKL_LOG_LINKING_EBS, kvkl_state_get(&log()->state));
    EXPECT_EQ(4u, log()->chain_len);
    // Of the 32 EBs, 2 hold the map and 4 are in the chain, which leaves 26.
    EXPECT_EQ(26u, log()->erased_count);
    // A second relink is refused: the log is no longer being set up.
    EXPECT_EQ(-EINVAL, vkl_log_attach_relink(log()));
}

TEST_F(LogTest, ErasedListKeepsEraseCountOrder)
{
    const uint32_t counts[] = {0, 0, 5, 3, 5, 1, 9, 3, 0, 5};
    for (uint32_t eb = 0; eb < 10; eb++) ch.eb_info[eb].erase_count = counts[eb];
    // The string covers the whole channel, because EBs left out would count as erased and join the
    // list. Here just EBs 2 to 9 do.
    ASSERT_EQ(0, attach("RREEEEEEEERRRRRRRRRRRRRRRRRRRRRR"));
    std::vector<uint16_t> want = {8, 5, 3, 7, 2, 4, 9, 6};  // equal counts in EB order
    EXPECT_EQ(want, erased());
    // A newcomer with an equal count goes after the members with that count.
    for (uint16_t eb : erased()) (void)eb;
    // EB 10 was not read as erased, so its state is set by hand before it is added to the list.
    EXPECT_EQ(1, kvkl_state_set(&t->ebs[10].func_state, VKL_LEB_FUNC_ERASED, 0));
    ch.eb_info[10].erase_count = 3;
    vkl_log_add_erased_eb(log(), 10);
    want = {8, 5, 3, 7, 10, 2, 4, 9, 6};
    EXPECT_EQ(want, erased());
    EXPECT_EQ(VKL_LEB_PROC_NORMAL, kvkl_state_get(&t->ebs[10].proc_state));
}

// The list is built at once from a sorted order; without memory for that
// order the EBs go in one by one: both leave the same list, whatever the
// counts (past 16 bits, the unknown count all ones).
TEST_F(LogTest, ErasedListIsTheSameWithoutMemoryForItsOrder)
{
    // 65536 and 70000 cut to 16 bits would be 0 and 4464. EB 10 would then tie with EB 8 at the
    // front instead of standing near the end, so the expected order shows that full counts are
    // compared.
    const uint32_t counts[] = {70000, 0, 5, ~0u, 5, 1, 9, 3, 0, 70000, 65536, 3};
    const std::vector<uint16_t> want = {8, 5, 7, 11, 2, 4, 6, 10, 9, 3};
    for (bool memory : {true, false}) {
        SCOPED_TRACE(memory ? "sorted at once" : "one by one");
        make_log(test_log_params());
        for (uint32_t eb = 0; eb < 12; eb++) ch.eb_info[eb].erase_count = counts[eb];
        t->set_openers("RREEEEEEEEEERRRRRRRRRRRRRRRRRRRR");
        ASSERT_EQ(0, vkl_log_attach_relink(log()));
        // Set after the relink, so that the failure hits the linking step alone, and limited to
        // one tag so that other allocations still succeed.
        if (!memory) talvex::kern::pool_set_fail_hook([](uint32_t tag, size_t) { return tag == KVKL_TAG_VALUE; });
        const int rc = vkl_log_attach_link_erased(log());
        // Removed before the result is asserted: a failed ASSERT leaves the test at once and the
        // hook would stay set for later tests.
        talvex::kern::pool_set_fail_hook({});
        ASSERT_EQ(0, rc);
        EXPECT_EQ(want, erased());
        EXPECT_EQ(want.size(), log()->erased_count);
        uint64_t packets = 0;
        for (uint16_t eb : want) packets += vkl_log_eb_usable_packets(log(), eb);
        EXPECT_EQ(packets, log()->erased_packets);
        EXPECT_EQ(want.back(), log()->erased_tail);
        EXPECT_EQ(NONE, t->ebs[want.front()].prev);
    }
}

TEST_F(LogTest, AppendEbFollowsTheTailBy64)
{
    ASSERT_EQ(0, attach("RR01EEEE"));
    // Makes EB 3, the tail, WRITING. The switch in alloc() closes the old append EB and fails if
    // it is not in that state.
    ASSERT_EQ(0, vkl_log_set_append_point(log(), pellix_addr_make(3, 0)));
    EXPECT_EQ(VKL_LEB_FUNC_WRITING, func(3));
    uint32_t eb = 0;
    ASSERT_EQ(0, alloc(&eb));
    EXPECT_EQ(3u, t->ebs[eb].prev);
    EXPECT_EQ(t->ebs[3].sequence + 64, t->ebs[eb].sequence);
    EXPECT_EQ(VKL_LEB_FUNC_CLOSED, func(3));
    EXPECT_EQ(VKL_LEB_FUNC_WRITING, func(static_cast<uint16_t>(eb)));
    EXPECT_NE(0u, ch.eb_info[eb].flags & PELLIX_EBI_SPLIT_WORDS);
    // The opener in the buffer: this EB, this log.
    vkl_eb_opener o;
    // The opener record starts one ECC chunk into the buffer, not at its beginning.
    ASSERT_EQ(0, vkl_record_parse(VKL_REC_EB_OPENER, opener_buf.data() + ch.dev()->ecc_chunk_size, VKL_EB_OPENER_BYTES,
                                  static_cast<uint16_t>(eb), &o));
    EXPECT_EQ(t->ebs[eb].sequence, o.sequence);
    EXPECT_EQ(7u, o.format_sequence);
    EXPECT_EQ(0x2222u, o.volume_id[1]);
    EXPECT_EQ(NONE, o.erasing_eb);
    EXPECT_EQ(log()->geometry.opener_bytes, o.opener_bytes);
    EXPECT_EQ(1, g_log_doubles.nvdata_stamps);
    check_invariants();
}

// An empty log (no tail) starts its chain with the EB it allocates.
TEST_F(LogTest, FirstAppendEbOfAnEmptyLogStartsTheChain)
{
    ASSERT_EQ(0, attach("RREEEEEE"));
    ASSERT_EQ(NONE, log()->tail_eb);
    uint32_t eb = 0;
    ASSERT_EQ(0, alloc(&eb));
    EXPECT_EQ(eb, log()->head_eb);
    EXPECT_EQ(eb, log()->tail_eb);
    EXPECT_EQ(NONE, t->ebs[eb].prev);
    EXPECT_EQ(64u, t->ebs[eb].sequence);
    EXPECT_EQ(1u, log()->chain_len);
    check_invariants();

    // A log whose chain was reclaimed entirely continues after the sequences it has seen.
    make_log(test_log_params());
    ASSERT_EQ(0, attach("RR5EEEEE"));
    // EB 2 is the tail, but no append point was set, so it is still CLOSED and can be reclaimed.
    reclaim(2, 1);
    ASSERT_EQ(NONE, log()->tail_eb);
    ASSERT_EQ(0, alloc(&eb));
    // The digit 5 stands for sequence 6 * 64 = 384. The log remembers it although the chain is
    // empty, so the next EB gets 448 rather than starting again at 64.
    EXPECT_EQ(6u * 64 + 64, t->ebs[eb].sequence);
    check_invariants();
}

TEST_F(LogTest, NoErasedEbLeavesTheAppendEbOpen)
{
    std::string all(32, 'R');
    // EBs 2 to 4 form the chain and no EB is erased, so the switch has nothing to take and must
    // leave EB 4 as it was.
    all.replace(2, 3, "012");
    ASSERT_EQ(0, attach(all.c_str()));
    ASSERT_EQ(0, vkl_log_set_append_point(log(), pellix_addr_make(4, 0)));
    uint32_t eb = 99;
    EXPECT_EQ(-ENOSPC, alloc(&eb));
    EXPECT_EQ(4, log()->tail_eb);
    EXPECT_EQ(VKL_LEB_FUNC_WRITING, func(4));
}

TEST_F(LogTest, ErasedEbInAWrongStateIsSetAside)
{
    ASSERT_EQ(0, attach("RR0EEEEERRRRRRRRRRRRRRRRRRRRRRRR"));
    ASSERT_EQ(0, vkl_log_set_append_point(log(), pellix_addr_make(2, 0)));
    uint16_t first = log()->erased_head;
    kvkl_state_set(&t->ebs[first].func_state, VKL_LEB_FUNC_CORRUPT, 0);
    kvkl_spin_lock(&log()->lock);
    // The take gives up at the bad EB and returns NONE, although four good ones are still listed.
    // The EB leaves the list all the same, so the count falls from 5 to 4. The caller holds the
    // log's lock.
    EXPECT_EQ(NONE, vkl_log_take_erased_eb(log()));
    kvkl_spin_unlock(&log()->lock);
    EXPECT_EQ(VKL_LEB_FUNC_USELESS, func(first));
    EXPECT_EQ(VKL_LEB_PROC_BRICK, kvkl_state_get(&t->ebs[first].proc_state));
    EXPECT_EQ(4u, log()->erased_count);
}

TEST_F(LogTest, RandomAllocateCloseReclaimKeepsTheChainSound)
{
    // The fixed seed makes the 3000 steps the same on every run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(1213);
    ASSERT_EQ(0, attach("RR012EEEEEEEEEEEEEEEEEEEEEEEEEEE"));
    ASSERT_EQ(0, vkl_log_set_append_point(log(), pellix_addr_make(4, 0)));
    log()->owner = log_doubles_bdev();
    log()->owner_ops = &k_owner_ops;
    // Low space below a third of the EBs.
    log()->runway_ebs = 5;
    log()->runway_eb_packets = log()->packets_per_eb;
    // Ten EBs' worth of packets, a third of the 30 usable EBs, is where a runway of 5 EBs is
    // expected to put the low-space mark.
    const uint64_t low_mark = 10ull * log()->packets_per_eb;
    // Read from the flag, because attach has already run its check with the runway the log had
    // before the lines above.
    bool low = (log()->flags & VKL_LOG_FLAG_LOW_SPACE) != 0;
    int enters = 0, leaves = 0;
    for (int step = 0; step < 3000; step++) {
        if (rng() % 2 == 0) {
            uint32_t eb;
            uint16_t before = log()->tail_eb;
            int rc = alloc(&eb);
            // Taking the last erased EB also leaves a count of 0 but succeeds, so both conditions
            // are needed. An error with erased EBs remaining falls through to the ASSERT below.
            if (log()->erased_count == 0 && rc) {
                ASSERT_EQ(-ENOSPC, rc);
                continue;
            }
            ASSERT_EQ(0, rc);
            EXPECT_EQ(t->ebs[before].sequence + 64, t->ebs[eb].sequence);
            // The reserve check ran: the low-space callbacks follow every crossing once.
            bool now_low = log()->erased_packets <= low_mark;
            // The state is compared after allocations only, since a reclaim alone brings no
            // notice. If two reclaims raise the erased EBs from 10 to 12 and an allocation then
            // leaves 11, that allocation is the one that reports leaving low space.
            if (now_low != low) (now_low ? enters : leaves)++;
            low = now_low;
        } else if (log()->chain_len > 1) {
            auto c = chain();
            // Mostly the oldest EB, sometimes any closed one.
            uint16_t victim = rng() % 4 ? c.front() : c[rng() % (c.size() - 1)];
            reclaim(victim, 1 + rng() % 3);
        }
        ASSERT_EQ(enters, g_owner.enter) << "step " << step;
        ASSERT_EQ(leaves, g_owner.leave) << "step " << step;
        check_invariants();
        // An ASSERT in check_invariants() or reclaim() returns from that helper alone, so the loop
        // has to stop itself.
        if (HasFailure()) return;
    }
    // Without these two checks the run would also pass if it had never crossed the mark.
    EXPECT_GT(enters, 0);
    EXPECT_GT(leaves, 0);
}

TEST_F(LogTest, ReserveThresholdsSwitchTheWriteMode)
{
    // Capacity of the log in packets: every usable EB's packets.
    ASSERT_EQ(0, attach("RREEEEEE"));
    const uint64_t packets = vkl_log_capacity(log());
    struct {
        const char* what;
        uint64_t capacity;  // sectors the format promised
        std::vector<std::pair<uint32_t, uint32_t>> modes;
        int warned;
    } table[] = {
        {"plenty of reserve", packets / 2, {}, 0},
        {"below 101 %: read-only", packets, {{VKL_WRITE_MODE_READ_ONLY, 5}}, 0},
        {"below 103 %: reduced-write", packets * 10000 / 10200, {{VKL_WRITE_MODE_REDUCED, 5}}, 0},
    };
    for (auto& c : table) {
        SCOPED_TRACE(c.what);
        g_log_doubles.reset();
        make_log(test_log_params(c.capacity));
        // Set before attach, whose reserve check reports the mode through the block device.
        log()->owner = log_doubles_bdev();
        ASSERT_EQ(0, attach("RREEEEEE"));
        // The whole list is compared, so the read-only row also shows that reduced-write is not
        // sent first.
        EXPECT_EQ(c.modes, g_log_doubles.write_modes);
        EXPECT_EQ(c.warned, static_cast<int>(log()->reserve_warned));
    }
    // Between the warning and the reduced-write thresholds: the warning once.
    g_log_doubles.reset();
    make_log(test_log_params(packets / 2));
    log()->owner = log_doubles_bdev();
    // One packet more than the log has, so the warning is due while the write-mode thresholds
    // remain far below.
    log()->reserve_warn = packets + 1;
    ASSERT_EQ(0, attach("RREEEEEE"));
    EXPECT_EQ(1u, log()->reserve_warned);
    kvkl_spin_lock(&log()->lock);
    // A second check with the same numbers; the caller must hold the lock.
    vkl_log_check_reserve(log());
    kvkl_spin_unlock(&log()->lock);
    EXPECT_TRUE(g_log_doubles.write_modes.empty());
}

TEST_F(LogTest, CapacityWarningFollowsTheChannelsThreshold)
{
    // The warning threshold moves from the reduced-write threshold (0) towards
    // the channel's raw packets (9900) as the capacity-warning parameter that
    // controller start put on the channel grows; the write-mode thresholds
    // stay. A quarter of the EBs retired: half the rest is far from reduced
    // write, yet below nearly all of the raw packets.
    const char* kinds = "RRRRRRRR";
    // EBs 2 to 7 are retired along with the two map EBs, which leaves 24 of 32 usable. With half
    // of that as capacity, reduced-write starts at about 12.4 EBs' worth, well below the 24
    // available.
    ASSERT_EQ(0, attach(kinds));
    const uint64_t packets = vkl_log_capacity(log());
    struct {
        uint32_t threshold;
        int warned;
    } table[] = {{0, 0}, {1000, 0}, {9900, 1}};
    for (auto& c : table) {
        SCOPED_TRACE(c.threshold);
        pellix_board_chan_of(ch.dev())->capacity_thresholds[1] = c.threshold;
        g_log_doubles.reset();
        make_log(test_log_params(packets / 2));
        log()->owner = log_doubles_bdev();
        ASSERT_EQ(0, attach(kinds));
        EXPECT_EQ(c.warned, static_cast<int>(log()->reserve_warned));
        EXPECT_TRUE(g_log_doubles.write_modes.empty());
        EXPECT_EQ((packets / 2) * 10300 / 10000, log()->reserve_reduced);
    }
    pellix_board_chan_of(ch.dev())->capacity_thresholds[1] = 1000;
}

// The thresholds are there as soon as the log is built; no attach is needed.
TEST_F(LogTest, ReserveThresholdArithmetic)
{
    vkl_log_info p = test_log_params(1000000);
    make_log(p);
    EXPECT_EQ(1030000u, log()->reserve_reduced);
    EXPECT_EQ(1010000u, log()->reserve_read_only);
    // At level 1 the closing-index overhead joins the capacity.
    p.rescan_level = 1;
    make_log(p);
    // 1,015,625 * 10300 is about 10.5 billion, too much for 32 bits, hence the ull. The result
    // rounds down to 1,046,093.
    EXPECT_EQ((1000000ull + 15625) * 10300 / 10000, log()->reserve_reduced);
}

TEST_F(LogTest, FailureReachesTheOwnerOnce)
{
    ASSERT_EQ(0, attach("RR0EEEEE"));
    log()->owner = log_doubles_bdev();
    log()->owner_ops = &k_owner_ops;
    // attach() stops in LINKING_EBS, so the running state is set by hand.
    kvkl_state_set(&log()->state, VKL_LOG_RUNNING, 0);
    // Any non-null pointer will do for the groomer, whose kicks are counted by the doubles. It is
    // not a real groomer, so it is cleared again before the log is destroyed.
    log()->groomer = reinterpret_cast<vkl_groomer*>(&g_owner);
    EXPECT_EQ(0, vkl_log_fail(log(), VKL_LOG_FAIL_EB_STATE));
    EXPECT_EQ(0, vkl_log_fail(log(), VKL_LOG_FAIL_CHANNEL));
    EXPECT_EQ(1, g_owner.fails);
    // The first reason is kept: the second call returns 0 as well, but neither notifies the owner
    // nor changes the reason.
    EXPECT_EQ(VKL_LOG_FAIL_EB_STATE, g_owner.last_reason);
    EXPECT_EQ(1, g_log_doubles.groomer_kicks);
    EXPECT_EQ(VKL_LOG_UNRECOVERABLE_ERROR, kvkl_state_get(&log()->state));
    EXPECT_EQ(VKL_ATTACH_STATE_LOG_FAILED, ch.dev()->attach_state);
    log()->groomer = nullptr;
}

TEST_F(LogTest, ChannelOperations)
{
    ASSERT_EQ(0, attach("RR01EEEE"));
    const vkl_log_chan_ops* ops = ch.dev()->log_ops;
    // next_eb() reads the EB to start from and writes its successor to the same variable. From 2
    // it gives 3; from the tail it gives an error and NONE. EB 40 lies beyond the channel's 32.
    uint32_t eb = 2, ob = 0;
    EXPECT_EQ(0, ops->next_eb(ch.dev(), &eb, &ob));
    EXPECT_EQ(3u, eb);
    EXPECT_EQ(log()->geometry.opener_bytes, ob);
    EXPECT_EQ(-EIO, ops->next_eb(ch.dev(), &eb, &ob));
    EXPECT_EQ(NONE, eb);
    eb = 40;
    EXPECT_EQ(-EIO, ops->next_eb(ch.dev(), &eb, &ob));

    EXPECT_EQ(-1, ops->set_write_mode(ch.dev(), 1, 5));  // no block device yet
    log()->owner = log_doubles_bdev();
    EXPECT_EQ(0, ops->set_write_mode(ch.dev(), 1, 5));
    EXPECT_EQ(VKL_WRITE_MODE_READ_ONLY, g_log_doubles.write_modes.back().first);

    ops->request_groom(ch.dev(), 3, 1);
    EXPECT_EQ(1, t->ebs[3].channel_mark);
    // EB 0 belongs to the map and is not in the chain, so it gets no mark, yet the request is
    // still passed on and counted.
    ops->request_groom(ch.dev(), 0, 1);
    EXPECT_EQ(0, t->ebs[0].channel_mark);
    EXPECT_EQ(2u, g_log_doubles.groom_requests.size());

    int percent = 0;
    EXPECT_EQ(-1, ops->attach_progress(ch.dev(), &percent));
    ch.dev()->attach_state = 5;
    log()->scan_total_ebs = 8;
    log()->scan_done_ebs = 3;
    EXPECT_EQ(0, ops->attach_progress(ch.dev(), &percent));
    // 3 of 8 EBs is 37.5 %, rounded down.
    EXPECT_EQ(37, percent);

    // Channel failure fails the log only when the channel really failed.
    ops->channel_failed(ch.dev());
    EXPECT_NE(VKL_LOG_UNRECOVERABLE_ERROR, kvkl_state_get(&log()->state));
    // The same call as before now fails the log, because the channel's own state says it has
    // failed.
    kvkl_state_set(&ch.dev()->chan_state, PELLIX_CHAN_FAILED, 0);
    log()->owner_ops = &k_owner_ops;
    ops->channel_failed(ch.dev());
    EXPECT_EQ(VKL_LOG_UNRECOVERABLE_ERROR, kvkl_state_get(&log()->state));
    EXPECT_EQ(1, g_owner.channel_failed);
    EXPECT_EQ(VKL_LOG_FAIL_CHANNEL, g_owner.last_reason);
}

// EBs 2 to 4 form the chain. A refused unlink must change neither its length nor its head.
TEST_F(LogTest, UnlinkRefusesEbsOutsideTheChain)
{
    ASSERT_EQ(0, attach("RR012EEE"));
    EXPECT_EQ(-EINVAL, vkl_log_unlink_eb(log(), 0));
    EXPECT_EQ(-EINVAL, vkl_log_unlink_eb(log(), NONE));
    EXPECT_EQ(-EINVAL, vkl_log_unlink_eb(log(), 6));  // erased, not in the chain
    EXPECT_EQ(3u, log()->chain_len);
    EXPECT_EQ(2, log()->head_eb);
}

}  // namespace

namespace {

// A failed close of the old append EB keeps the erased EB it took.
TEST_F(LogTest, FailedSwitchLosesNoErasedEb)
{
    ASSERT_EQ(0, attach("RR01EEEE"));
    ASSERT_EQ(0, vkl_log_set_append_point(log(), pellix_addr_make(3, 0)));
    kvkl_state_set(&t->ebs[3].func_state, VKL_LEB_FUNC_CLOSED, 0);  // not writing any more
    const uint32_t count = log()->erased_count;
    const uint64_t packets = log()->erased_packets;
    const uint16_t head = log()->erased_head;
    uint32_t eb = 0;
    EXPECT_EQ(-EIO, alloc(&eb));
    EXPECT_EQ(count, log()->erased_count);
    EXPECT_EQ(packets, log()->erased_packets);
    // The EB has to return to the front. Adding it the usual way would place it behind others with
    // an equal erase count, and the head would change.
    EXPECT_EQ(head, log()->erased_head);
    EXPECT_EQ(3, log()->tail_eb);
}

// The LEB record's completion tells the log where the record lies.
TEST_F(LogTest, LebRecordPositionIsKept)
{
    ASSERT_EQ(0, attach("RR01EEEE"));
    const vkl_log_geometry& g = log()->geometry;
    // Packet 5 of EB 3, given as a byte offset past the opener. The position noted from it is 3 *
    // positions_per_eb + 16 + 5.
    g_log_doubles.append_at = pellix_addr_make(3, g.opener_bytes + 5 * g.packet_bytes);
    struct {
        nand_dev* dev;
    } ctx{ch.dev()};
    ASSERT_EQ(0, vkl_write_leb_record(&ctx, 9, 1, 0));
    EXPECT_EQ(3ull * log()->positions_per_eb + 16 + 5, t->ebs[9].last_leb_record);
    ASSERT_EQ(0, vkl_write_leb_record(&ctx, 9, 0, 0));
    EXPECT_EQ(3ull * log()->positions_per_eb + 16 + 6, t->ebs[9].last_leb_record);
    // Without a log on the channel nothing is noted.
    vkl_log_chan_of(ch.dev())->log = nullptr;
    ASSERT_EQ(0, vkl_write_leb_record(&ctx, 10, 1, 0));
    // Put back before the check and before the fixture is torn down. An EB with no record noted
    // keeps the value of all ones.
    vkl_log_chan_of(ch.dev())->log = log();
    EXPECT_EQ(~0ull, t->ebs[10].last_leb_record);
}

}  // namespace
