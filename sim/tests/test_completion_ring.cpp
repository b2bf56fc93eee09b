// The completion ring from the card's side: framing, flow control against the
// driver's acknowledge, the ring's end, and the test hooks for stuck cards.
#include <gtest/gtest.h>

#include "sim/tests/support/sim_fixture.h"

namespace talvex::sim::test {
namespace {

// Injects records through the simulated card and checks the words that land in the ring in host
// memory. DriverDrain stands in for the driver: it reads from its own index to the first empty
// marker, then writes the consumed count to the completion block, which gives the card room to
// store queued records. A test therefore alternates injecting and draining whenever it needs more
// words than the ring can take unacknowledged. The tests without a drain look at the ring words,
// the card's counters and its fault list directly.
constexpr uint32_t ring_words = cmpl_ring_bytes / 4;

// The driver's drain as the card must expect it: consume in order, clean
// consumed words lagging up to 64 behind, acknowledge at the end.
struct DriverDrain {
    explicit DriverDrain(Rig& r) : rig(r) {}
    Rig& rig;
    // Both are word positions modulo ring_words. The words from clean up to index are consumed but
    // still hold their old contents.
    uint32_t index = 0, clean = 0;
    std::vector<std::vector<uint32_t>> records;

    // Counts payload words only; the header and the trailer are extra. Type 0x30 gives 5, so its
    // record takes 7 words in the ring, while a type without payload has no trailer and takes 1.
    uint32_t payload_words(uint32_t header) const
    {
        switch (header & 0xFF) {
        case 0x2C: return 4;
        case 0x30: return 5;
        default: return 0;
        }
    }
    // Returns the words consumed, filler included, because the card counts ring words and not
    // records. It does not wait for a trailer, so a record with payload must be complete before
    // the call.
    unsigned drain(bool rearm = false)
    {
        unsigned consumed = 0;
        for (;;) {
            // Adding ring_words before the modulo keeps the unsigned difference right once index
            // has wrapped and clean has not.
            while ((index - clean + ring_words) % ring_words > 64) {
                rig.cmpl[clean] = empty_marker;
                clean = (clean + 1) % ring_words;
            }
            uint32_t w = rig.cmpl[index];
            if (w == empty_marker) break;
            std::vector<uint32_t> rec{w};
            // 0x67 is filler before the ring's end: one word long, counted as consumed but not
            // kept as a record.
            uint32_t n = (w & 0xFF) == 0x67 ? 0 : payload_words(w);
            for (uint32_t i = 1; i <= n + (n ? 1 : 0); ++i) rec.push_back(rig.cmpl[(index + i) % ring_words]);
            if (n) {
                EXPECT_EQ(rec.back(), trailer);
            }
            uint32_t len = uint32_t(rec.size());
            index = (index + len) % ring_words;
            consumed += len;
            if ((w & 0xFF) != 0x67) records.push_back(rec);
        }
        // The count is relative to the previous acknowledge. Bit 31 leaves the interrupt disarmed;
        // rearm leaves the bit out.
        rig.set_cb(0, 40, consumed | (rearm ? 0 : 0x80000000u));
        return consumed;
    }
};

TEST(CompletionRing, NeverOverwritesWordsTheDriverHasNotConsumed)
{
    Rig rig;
    rig.start();
    const uint32_t total = ring_words + ring_words / 2;  // more than the ring holds
    for (uint32_t t = 0; t < total; ++t) rig.card->inject_record(0, 0x20 | (t & 0xFFFFFF) << 8);

    auto s = rig.card->ring_state(0);
    // With nothing acknowledged the card stops 256 words short of a full ring. That exceeds the 64
    // stale words a drain may leave, so the reader meets an empty marker before old data.
    EXPECT_EQ(s.words_written, ring_words - 256) << "keeps its margin to the unacknowledged words";
    EXPECT_EQ(s.records_queued, total - (ring_words - 256));
    for (uint32_t i = ring_words - 256; i < ring_words; ++i) ASSERT_EQ(rig.cmpl[i], empty_marker) << i;

    DriverDrain d(rig);
    // Each drain's acknowledge lets the card store more of its queue. The limit of 20 rounds turns
    // a stalled card into a failure instead of an endless loop.
    for (int round = 0; round < 20 && d.records.size() < total; ++round) d.drain();
    ASSERT_EQ(d.records.size(), total);
    for (uint32_t t = 0; t < total; ++t) ASSERT_EQ(d.records[t][0], 0x20 | (t & 0xFFFFFF) << 8) << t;
    EXPECT_EQ(rig.card->ring_state(0).records_queued, 0u);
    EXPECT_TRUE(rig.card->faults().empty());
}

TEST(CompletionRing, PayloadIsVisibleBeforeItsTrailer)
{
    Rig rig;
    rig.start();
    rig.dma.clear_log();
    const uint32_t payload[] = {0x47215A77, 0x77A54B6C, 0x11111111, 0x22222222};
    rig.card->inject_record(0, 0x0012342C, payload);

    EXPECT_EQ(rig.cmpl[0], 0x0012342Cu);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.cmpl[1 + i], payload[i]);
    EXPECT_EQ(rig.cmpl[5], trailer);
    // The trailer's word is written by its own store, after every payload word.
    auto log = rig.dma.log();
    const uint64_t trailer_at = cmpl_ring_bus + 5 * 4;
    int trailer_write = -1, last_payload_write = -1;
    for (int i = 0; i < int(log.size()); ++i) {
        if (!log[i].write) continue;
        if (log[i].addr <= trailer_at && trailer_at < log[i].addr + log[i].len) {
            // A length of 4 proves that this store carries the trailer alone.
            EXPECT_EQ(log[i].len, 4u);
            trailer_write = i;
        }
        // Matches any write that overlaps payload words 1 to 4; a store of the header alone ends
        // at byte 4 and is left out. One write spanning payload and trailer would set both indexes
        // equal and fail the comparison below.
        if (log[i].addr < trailer_at && log[i].addr + log[i].len > cmpl_ring_bus + 4) last_payload_write = i;
    }
    ASSERT_GE(trailer_write, 0);
    ASSERT_GE(last_payload_write, 0);
    EXPECT_LT(last_payload_write, trailer_write);
}

TEST(CompletionRing, RecordsAreNotSplitAtTheRingEnd)
{
    Rig rig;
    rig.start();
    DriverDrain d(rig);
    // Bring the card's write index to three words before the end.
    for (uint32_t t = 0; t < ring_words - 3; ++t) {
        rig.card->inject_record(0, 0x21 | t << 8);
        // Without these drains the card would stop at its margin, 256 words before the end, and
        // never get within three words of it.
        if (t % 4096 == 4095) d.drain();
    }
    d.drain();
    ASSERT_EQ(rig.card->ring_state(0).cmpl_write_index, ring_words - 3);
    const uint32_t payload[] = {1, 2, 3, 4, 5};
    rig.card->inject_record(0, 0x00000030, payload);  // 7 words
    // Seven words do not fit in the last three, so the card fills those and starts the record at
    // word 0, leaving its write index at 7.
    for (uint32_t i = ring_words - 3; i < ring_words; ++i) EXPECT_EQ(rig.cmpl[i], 0x67u);
    EXPECT_EQ(rig.cmpl[0], 0x30u);
    EXPECT_EQ(rig.cmpl[6], trailer);
    EXPECT_EQ(rig.card->ring_state(0).cmpl_write_index, 7u);
    d.drain();
    EXPECT_EQ(d.records.back(), (std::vector<uint32_t>{0x30, 1, 2, 3, 4, 5, trailer}));
}

TEST(CompletionRing, HeldDroppedAndBrokenRecords)
{
    Rig rig;
    rig.start();
    // Held: nothing reaches the ring until released, then all in order.
    rig.card->hold_completions(0, true);
    rig.card->inject_record(0, 0x0000015B);
    rig.card->inject_record(0, 0x0000025B);
    EXPECT_EQ(rig.cmpl[0], empty_marker);
    EXPECT_EQ(rig.card->ring_state(0).records_queued, 2u);
    rig.card->hold_completions(0, false);
    EXPECT_EQ(rig.cmpl[0], 0x0000015Bu);
    EXPECT_EQ(rig.cmpl[1], 0x0000025Bu);
    // Dropped: the next record of that type vanishes, later ones arrive.
    rig.card->drop_records(0, 0x5B, 1);
    rig.card->inject_record(0, 0x0000035B);
    rig.card->inject_record(0, 0x00000020);
    rig.card->inject_record(0, 0x0000045B);
    // The dropped record leaves no gap: the next one takes word 2.
    EXPECT_EQ(rig.cmpl[2], 0x00000020u);
    EXPECT_EQ(rig.cmpl[3], 0x0000045Bu);
    // Raw words: a record whose trailer never comes.
    const uint32_t torn[] = {0x00000030, 7};
    // The header announces five payload words but only one follows, so word 6 stays empty.
    rig.card->inject_words(0, torn);
    EXPECT_EQ(rig.cmpl[4], 0x30u);
    EXPECT_EQ(rig.cmpl[5], 7u);
    EXPECT_EQ(rig.cmpl[6], empty_marker);
}

TEST(CompletionRing, DisabledRingQueuesAndReprogrammingRestartsAtWordZero)
{
    Rig rig;
    rig.start();
    rig.set_cb(0, 16, 0);
    rig.card->inject_record(0, 0x00000120);
    EXPECT_EQ(rig.cmpl[0], empty_marker);
    rig.set_cb(0, 16, 1);
    EXPECT_EQ(rig.cmpl[0], 0x00000120u);
    EXPECT_EQ(rig.cb(0, 24), uint32_t(cmpl_ring_bus + 4));  // current write address
    EXPECT_EQ(rig.cb(0, 44) & 0xFFFFFF, 1u);  // one unread word

    // Cleared by hand, so that the check below can only pass on a new store.
    rig.cmpl[0] = empty_marker;
    rig.set_cb(0, 24, uint32_t(cmpl_ring_bus));
    rig.card->inject_record(0, 0x00000220);
    EXPECT_EQ(rig.cmpl[0], 0x00000220u);
    // The first record was never acknowledged, so a count of 1 and not 2 shows that writing the
    // address also restarted the unread count.
    EXPECT_EQ(rig.cb(0, 44) & 0xFFFFFF, 1u);
}

TEST(CompletionRing, AcknowledgingMoreThanWrittenIsADriverFault)
{
    Rig rig;
    rig.start();
    rig.card->inject_record(0, 0x00000120);
    rig.set_cb(0, 40, 5);
    ASSERT_FALSE(rig.card->faults().empty());
    EXPECT_NE(rig.card->faults().back().find("acknowledge"), std::string::npos);
    // Only one word was written, so the excess acknowledge of 5 leaves the count at 1.
    EXPECT_EQ(rig.card->ring_state(0).words_acknowledged, 1u);
}

}  // namespace
}  // namespace talvex::sim::test
