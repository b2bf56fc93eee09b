// NV data rules on a pipeline's live block, time driven by the virtual
// clock: sample spacing, thinning of full tables (which always ends), target
// dates, validation of a block handed in by management, history ranges and
// the summary, the governor bypass and the snapshot.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/board/nvdata.h"
#include "driver/board/pellix_pipeline.h"
#include "os/kernel/clock.h"

namespace {

namespace kern = talvex::kern;

// The system clock counts 100 ns units from 1601. Dividing by 10,000,000 gives seconds, and
// 11,644,473,600 is the number of seconds from 1601 to 1970.
uint64_t unix_now() { return kern::clock_system_time() / 10000000u - 11644473600ull; }

// A pipeline without a channel: its NV data starts as a fresh block.
struct NvPipe {
    std::unique_ptr<pellix_pipeline> p = std::make_unique<pellix_pipeline>();
    NvPipe()
    {
        std::strcpy(p->name, "kcd0");
        EXPECT_EQ(pellix_nvdata_init(p.get()), 0);
    }
    // The destructor body runs before the members are destroyed, so the pipeline still exists
    // while its NV data is freed.
    ~NvPipe() { pellix_nvdata_free(p.get()); }
    // Returns the live block and not a copy. Writing through it skips validation, which some tests
    // use to set up dates or damage a magic.
    pellix_nvdata_block& block() { return static_cast<pellix_nvdata*>(p->nv_data)->block; }
    // Goes through the encoded form and the management entry point, so the block is validated as
    // one from outside would be. Returns that call's result, 0 when the block was taken.
    int set(const pellix_nvdata_block& b)
    {
        std::vector<uint8_t> bytes(PELLIX_NVDATA_BYTES);
        pellix_nvdata_encode(&b, bytes.data());
        return pellix_nvdata_history_set(p.get(), bytes.data());
    }
};

// Puts the kernel clock in virtual mode for one scope. Declare it before the NvPipe, so that the
// pipe is both created and destroyed on virtual time.
struct VirtualClock {
    VirtualClock() { kern::clock_set_virtual(true); }
    ~VirtualClock() { kern::clock_set_virtual(false); }
    void advance_s(uint64_t s) { kern::clock_advance_us(s * 1000000u); }
};

// A fresh block whose life began the given number of seconds ago. Sample times count from its
// creation, so pass at least the time of the newest sample the test will add.
pellix_nvdata_block created_before(uint64_t seconds)
{
    pellix_nvdata_block b;
    pellix_nvdata_fresh(&b, unix_now() - seconds, 0, 0);
    return b;
}

TEST(Nvdata, FreshBlockHasTheFormatsGeometryAndDefaultDates)
{
    NvPipe pipe;
    const pellix_nvdata_block& b = pipe.block();
    EXPECT_EQ(b.magic, 0xc0ffee06u);
    EXPECT_EQ(b.trailing_magic, 0xc0ffee06u);
    EXPECT_EQ(b.update_count, 1u);
    EXPECT_EQ(b.word84, 128u);
    EXPECT_EQ(b.usage_cap, 490u);
    EXPECT_EQ(b.usage_size, 28u);
    EXPECT_EQ(b.temp_cap, 180u);
    EXPECT_EQ(b.temp_size, 12u);
    EXPECT_EQ(b.target_date, b.start_date + PELLIX_NVDATA_DEFAULT_LIFESPAN);
    // Every byte of a snapshot is the block's: two snapshots of one state agree.
    std::vector<uint8_t> a(PELLIX_NVDATA_BYTES, 0xAA), c(PELLIX_NVDATA_BYTES, 0x55);
    // The two buffers start with different fillings, so any byte the snapshot failed to write
    // would make them differ.
    ASSERT_EQ(pellix_nvdata_snapshot(pipe.p.get(), a.data()), 0);
    ASSERT_EQ(pellix_nvdata_snapshot(pipe.p.get(), c.data()), 0);
    // This test runs on the real clock, and a second may pass between the two snapshots.
    for (uint32_t off = 20; off < 28; off++)  // the last update time
        a[off] = c[off];
    EXPECT_EQ(a, c);
    // Validation answers 1 for a good block, unlike the calls here that return 0 on success.
    EXPECT_EQ(pellix_nvdata_validate(a.data()), 1);
}

TEST(Nvdata, SamplesAreSpacedAndTemperaturesAveraged)
{
    VirtualClock clock;
    NvPipe pipe;
    ASSERT_EQ(pipe.set(created_before(0)), 0);
    pellix_nvdata_note_temperatures(pipe.p.get(), 40, 30);
    // The first update takes a sample in both tables, and later spacing is measured from it.
    ASSERT_EQ(pellix_nvdata_update(pipe.p.get(), 0), 0);
    pellix_nvdata_note_temperatures(pipe.p.get(), 50, 20);
    // At 20 s neither the 30 s temperature spacing nor the 60 s usage spacing is reached, but the
    // update still takes note of the new temperatures.
    clock.advance_s(20);
    ASSERT_EQ(pellix_nvdata_update(pipe.p.get(), 0), 0);  // too soon for either table
    EXPECT_EQ(pipe.block().usage_count, 1u);
    EXPECT_EQ(pipe.block().temp_count, 1u);
    clock.advance_s(10);
    ASSERT_EQ(pellix_nvdata_update(pipe.p.get(), 0), 0);  // 30 s: a temperature sample only
    EXPECT_EQ(pipe.block().usage_count, 1u);
    ASSERT_EQ(pipe.block().temp_count, 2u);
    const pellix_nvdata_temp_entry& t = pipe.block().temp[1];
    // Covers the 30 s since the first sample. The earlier 40 degrees belong to that first sample
    // and show in neither the maximum nor the mean here.
    EXPECT_EQ(t.covered, 30u);
    EXPECT_EQ(t.ctrl_max, 50);
    EXPECT_EQ(t.ctrl_mean, 50);  // the previous update already held 50
    // Now 60 s since the only usage sample and 30 s since the last temperature sample, so both
    // tables are due.
    clock.advance_s(30);
    ASSERT_EQ(pellix_nvdata_update(pipe.p.get(), 0), 0);  // 60 s: both
    EXPECT_EQ(pipe.block().usage_count, 2u);
    EXPECT_EQ(pipe.block().temp_count, 3u);
    EXPECT_EQ(pipe.block().ctrl_temp, 50);
    EXPECT_EQ(pipe.block().low_temp, 20);
}

TEST(Nvdata, FullTablesThinToAboutThreeQuartersAndThinningEnds)
{
    struct Case {
        const char* name;
        uint32_t spacing;  // seconds between the samples already in the table
    };
    const Case cases[] = {
        {"one minute apart", 60},
        {"all at one time", 0},
        {"a month apart (several passes)", 3000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        NvPipe pipe;
        // Entry 489 lies at spacing * 489, and the extra 100 s make a new sample due in both
        // tables. At 60 s apart the block is 29,440 s old.
        const uint64_t span = uint64_t(c.spacing) * 489 + 100;
        pellix_nvdata_block b = created_before(span);
        b.usage_count = 490;
        // The counters equal the index, so the checks below can tell which samples survived. The
        // largest time, 3,000,000 * 489 = 1,467,000,000, still fits in 32 bits.
        for (uint32_t i = 0; i < 490; i++) b.usage[i] = {c.spacing * i, i, i, i};
        b.temp_count = 180;
        // Entry 0 covers nothing and the other 179 cover one spacing each. The maximum i % 100
        // peaks at 99, in entries 99.
        for (uint32_t i = 0; i < 180; i++)
            b.temp[i] = {c.spacing * i, i ? c.spacing : 0, int8_t(i % 100), 10, int8_t(i % 50), 4};
        ASSERT_EQ(pipe.set(b), 0);
        // Both tables are full, so this update has to thin them before it can add its own sample.
        ASSERT_EQ(pellix_nvdata_update(pipe.p.get(), 0), 0);
        const pellix_nvdata_block& a = pipe.block();
        // A quarter is dropped and the new sample added: 490 - 122 + 1 = 369 for usage, and 180 -
        // 45 + 1 = 136 for temperatures. Several passes may go lower, but usage must keep at least
        // 245.
        EXPECT_LE(a.usage_count, 490u - 490u / 4 + 1);
        EXPECT_GE(a.usage_count, 490u / 2);
        EXPECT_LE(a.temp_count, 180u - 180u / 4 + 1);
        // Entry 0 and the newest quarter are kept; times only move forward.
        EXPECT_EQ(a.usage[0].phys_read, 0u);
        // The last entry is the sample just taken, so the newest of the old ones, number 489, sits
        // just before it.
        EXPECT_EQ(a.usage[a.usage_count - 2].phys_read, 489u);
        for (uint32_t i = 1; i < a.usage_count; i++) EXPECT_LE(a.usage[i - 1].seconds, a.usage[i].seconds) << i;
        // Slots freed by thinning must be cleared and not keep old samples.
        for (uint32_t i = a.usage_count; i < 490; i++) EXPECT_EQ(a.usage[i].seconds, 0u);
        // Merged temperature samples keep what they covered and the highest.
        uint64_t covered = 0;
        int8_t highest = 0;
        // Stops before the last entry, which is the new sample and would spoil the sum. At 60 s
        // apart the merged entries must still cover 60 * 179 = 10,740 s.
        for (uint32_t i = 0; i + 1 < a.temp_count; i++) {
            covered += a.temp[i].covered;
            highest = std::max(highest, a.temp[i].ctrl_max);
        }
        EXPECT_EQ(covered, uint64_t(c.spacing) * 179);
        EXPECT_EQ(highest, 99);
    }
}

TEST(Nvdata, TargetDates)
{
    NvPipe pipe;
    const uint64_t now = unix_now();
    struct Case {
        const char* name;
        uint64_t start;
        // Zero asks for the default, counted from the start date: 94,608,000 s, or three years of
        // 365 days.
        uint64_t date;
        int set;
        uint64_t target;  // afterwards (0: unchanged)
    };
    const Case cases[] = {
        {"one day ahead, start in the past", now - 86400, now + 86400, 1, now + 86400},
        {"six years and a second ahead", now - 86400, now + 189216000 + 1, 0, 0},
        {"in the past", now - 86400, now - 10, 0, 0},
        {"before the start date", now + 1000, now + 500, 0, 0},
        {"the default from the start date", now - 86400, 0, 1, now - 86400 + 94608000},
        {"the default needs a start in the past", now + 1000, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipe.block().start_date = c.start;
        // A recognisable old value, so that a refused date can be seen to leave the target
        // unchanged.
        pipe.block().target_date = 12345;
        EXPECT_EQ(pellix_nvdata_set_target_date(pipe.p.get(), c.date), c.set);
        EXPECT_EQ(pipe.block().target_date, c.target ? c.target : 12345u);
    }
}

TEST(Nvdata, BlockFromManagementIsValidatedBeforeUse)
{
    NvPipe pipe;
    pipe.p->channel_count = 0;
    struct Case {
        const char* name;
        // Spoils one aspect of an otherwise valid block, so a refusal can be traced to that rule.
        void (*spoil)(pellix_nvdata_block&);
        int rc;
    };
    const Case cases[] = {
        {"valid", [](pellix_nvdata_block&) {}, 0},
        {"wrong magic", [](pellix_nvdata_block& b) { b.magic = 0xdeadbe06; }, -22},
        {"magics disagree", [](pellix_nvdata_block& b) { b.trailing_magic = 0xc0ffee05; }, -22},
        {"update count all ones", [](pellix_nvdata_block& b) { b.update_count = UINT64_MAX; }, -22},
        {"counter beyond the limit", [](pellix_nvdata_block& b) { b.phys_read = PELLIX_NVDATA_MAX_BYTES + 1; }, -22},
        {"governor flags", [](pellix_nvdata_block& b) { b.governor = 16; }, -22},
        {"usage count beyond capacity", [](pellix_nvdata_block& b) { b.usage_count = 491; }, -22},
        {"temperature capacity not the format's", [](pellix_nvdata_block& b) { b.temp_cap = 200; }, -22},
        {"usage times run backwards",
         [](pellix_nvdata_block& b) {
             // Both times lie within the block's 1000 s of life, so only their order is wrong.
             b.usage_count = 2;
             b.usage[0].seconds = 100;
             b.usage[1].seconds = 50;
         },
         -22},
        {"updated before created", [](pellix_nvdata_block& b) { b.updated = b.created - 1; }, -22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pellix_nvdata_block b = created_before(1000);
        b.phys_written = 4242;
        c.spoil(b);
        const uint64_t before = pipe.block().phys_written;
        EXPECT_EQ(pipe.set(b), c.rc);
        EXPECT_EQ(pipe.block().phys_written, c.rc ? before : 4242u);
    }
    // Without a live record nothing is taken.
    pellix_pipeline none{};
    std::vector<uint8_t> bytes(PELLIX_NVDATA_BYTES);
    pellix_nvdata_block b = created_before(10);
    pellix_nvdata_encode(&b, bytes.data());
    // The block itself is valid. The pipeline has no NV data, which gives -14 (EFAULT) and not the
    // -22 (EINVAL) of a bad block.
    EXPECT_EQ(pellix_nvdata_history_set(&none, bytes.data()), -14);
}

TEST(Nvdata, HistoryRangesAndSummary)
{
    NvPipe pipe;
    pellix_nvdata_block b = created_before(10000);
    const int64_t base = int64_t(b.created);
    b.usage_count = 5;
    // Samples at 100, 200, 300, 400 and 500 s. The counters start at 10, 20 and 30, so a returned
    // value shows which column it came from.
    for (uint32_t i = 0; i < 5; i++) b.usage[i] = {100 * (i + 1), 10 + i, 20 + i, 30 + i};
    b.temp_count = 3;
    // Each entry covers the time up to its own: 0 to 50, 50 to 80 and 80 to 200 s.
    b.temp[0] = {50, 50, 40, 35, 30, 25};
    b.temp[1] = {80, 30, 45, 40, 31, 26};
    b.temp[2] = {200, 120, 50, 45, 32, 27};
    ASSERT_EQ(pipe.set(b), 0);
    const pellix_nvdata_block& live = pipe.block();

    // Usage: elements two at a time, the start moving on for the next call.
    int64_t start = base + 150, end = base + 450;
    uint32_t remaining = 0;
    pellix_nvdata_element el[2];
    std::memset(el, 0xEE, sizeof el);
    EXPECT_EQ(pellix_nvdata_usage_range(&live, &start, &end, base, &remaining, el, 2, PELLIX_NVUSAGE_PHYS_WRITTEN), 2);
    EXPECT_EQ(remaining, 1u);
    EXPECT_EQ(el[0].time, uint64_t(base + 200));
    EXPECT_EQ(el[0].counter, 31u);
    EXPECT_EQ(el[1].counter, 32u);
    EXPECT_EQ(el[1].untouched[0], 0xEE);
    EXPECT_EQ(start, base + 400);
    EXPECT_EQ(end, base + 400);
    // Continues with the start and end left by the first call, which gives the sample at 400 s.
    // Its logical count is 20 + 3 = 23.
    EXPECT_EQ(pellix_nvdata_usage_range(&live, &start, &end, base, &remaining, el, 2, PELLIX_NVUSAGE_LOGICAL_WRITTEN),
              1);
    EXPECT_EQ(el[0].counter, 23u);
    EXPECT_EQ(remaining, 0u);
    // Zero start and end mean the whole table; refusals.
    start = end = 0;
    // With room for no elements the call still counts the matches and fills in the range, so a
    // caller can size its buffer first.
    EXPECT_EQ(pellix_nvdata_usage_range(&live, &start, &end, base, &remaining, el, 0, 0), 0);
    EXPECT_EQ(remaining, 5u);
    EXPECT_EQ(start, base + 100);
    EXPECT_EQ(end, base + 500);
    // Lies wholly after the newest sample at 500 s, which is refused with -34 (ERANGE), as are a
    // reversed range and an unknown counter below.
    start = base + 600;
    end = base + 700;
    EXPECT_EQ(pellix_nvdata_usage_range(&live, &start, &end, base, &remaining, el, 2, 0), -34);
    start = base + 300;
    end = base + 200;
    EXPECT_EQ(pellix_nvdata_usage_range(&live, &start, &end, base, &remaining, el, 2, 0), -34);
    start = end = 0;
    EXPECT_EQ(pellix_nvdata_usage_range(&live, &start, &end, base, &remaining, el, 2, 3), -34);

    // Temperature: an entry belongs to the range when what it covers does.
    start = base + 40;
    end = base + 100;
    uint32_t total = 0, first = 0, last = 0;
    EXPECT_EQ(pellix_nvdata_temp_range(&live, &start, &end, &total, &first, &last), 1);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(start, base + 50);
    EXPECT_EQ(end, base + 80);

    // The summary.
    pellix_nvdata_history_query q{2, 1, 0, 0, 0};
    EXPECT_EQ(pellix_nvdata_history_get(pipe.p.get(), &q), 0);
    EXPECT_EQ(q.count, 5u);
    EXPECT_EQ(q.total, 5u);
    q = {5, 0, 0, 0, 0};
    EXPECT_EQ(pellix_nvdata_history_get(pipe.p.get(), &q), 0);
    EXPECT_EQ(q.count, 3u);
    EXPECT_EQ(q.total, 3u);
    // The first temperature sample is at 50 s and covers 50 s, so the history starts at the
    // creation time itself.
    EXPECT_EQ(q.start, base);
    q = {9, 0, 0, 0, 0};
    EXPECT_EQ(pellix_nvdata_history_get(pipe.p.get(), &q), -22);
}

TEST(Nvdata, GovernorBypassAndLifetimeSummary)
{
    NvPipe pipe;
    EXPECT_EQ(pellix_nvdata_governor_bypass(pipe.p.get()), 0);
    // Setting and clearing answer 1 on success, while the plain query returns the state.
    EXPECT_EQ(pellix_nvdata_set_governor_bypass(pipe.p.get()), 1);
    EXPECT_EQ(pellix_nvdata_governor_bypass(pipe.p.get()), 1);
    EXPECT_EQ(pellix_nvdata_clear_governor_bypass(pipe.p.get()), 1);
    EXPECT_EQ(pellix_nvdata_governor_bypass(pipe.p.get()), 0);
    // The data client's logical counters take the block's and are followed.
    pipe.block().logical_written = 1000;
    uint64_t written = 0, read = 0;
    // Copies the block's count into the caller's variable and keeps its address: the 5000 stored
    // below is seen without another call. These variables must therefore outlive the link, which
    // pellix_nvdata_client_gone ends.
    pellix_nvdata_resync_counters(pipe.p.get(), &written, &read, nullptr);
    EXPECT_EQ(written, 1000u);
    written = 5000;
    pellix_nvdata_lifetime life{};
    ASSERT_EQ(pellix_nvdata_get_lifetime_info(pipe.p.get(), &life), 0);
    EXPECT_EQ(life.logical_written, 5000u);
    EXPECT_EQ(life.created, pipe.block().created);
    pellix_nvdata_client_gone(pipe.p.get());
    // After the client has gone its variable is no longer read, and the last count taken from it,
    // 5000, stays.
    written = 9;
    ASSERT_EQ(pellix_nvdata_get_lifetime_info(pipe.p.get(), &life), 0);
    EXPECT_EQ(life.logical_written, 5000u);
    // A damaged live block answers nothing.
    pipe.block().magic = 0xc0ffee05;
    EXPECT_EQ(pellix_nvdata_get_lifetime_info(pipe.p.get(), &life), -1);
    EXPECT_EQ(pellix_nvdata_set_governor_bypass(pipe.p.get()), 0);
    std::vector<uint8_t> out(PELLIX_NVDATA_BYTES);
    EXPECT_EQ(pellix_nvdata_snapshot(pipe.p.get(), out.data()), -2);
}

}  // namespace
