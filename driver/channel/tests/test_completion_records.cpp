// Decoding of completion records on a bare channel record whose ring the test
// writes: ECC validator reports and bit-flip count reports.
#include <gtest/gtest.h>

#include <vector>

#include "driver/channel/tests/support/chan_layers_double.h"
#include "driver/channel/worker.h"

namespace {

struct BareChannel {
    nand_dev dev{};
    std::vector<uint32_t> ring = std::vector<uint32_t>(PELLIX_COMP_WORDS, PELLIX_COMP_EMPTY);
    uint32_t at = 0;
    pellix_request reqs[3]{};
    BareChannel()
    {
        dev.comp_ring = ring.data();
        kvkl_spin_lock_init(&dev.intr_lock);
        kvkl_spin_lock_init(&dev.mask_lock);
        kvkl_state_init(&dev.chan_state, PELLIX_CHAN_RUNNING);
        dev.last_chunk_report = 0xffffffffu;
        dev.banks = 2;
        dev.planes = 1;
        dev.total_pads = 8;
        dev.data_pads = 7;
        dev.pad_byte_slots = 8;
        for (uint32_t i = 0; i < 3; i++) {
            reqs[i].flags = PELLIX_RF_ISSUED;
            reqs[i].dma_reads_end = 1;  // their data never arrives: they stay in flight
            dev.inflight_reads[i] = &reqs[i];
        }
        dev.read_head = 3;
    }
    void post(std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) ring[at++] = w;
        pellix_process_interrupts(&dev);
    }
};

TEST(CompletionRecords, ValidatorReportsMarkAReadOnceUntilAnUnrelatedSerialComesBetween)
{
    BareChannel c;
    for (uint32_t i = 0; i < 3; i++) {
        c.reqs[i].chunk_begin = 10 + 10 * i;
        c.reqs[i].chunk_end = 20 + 10 * i;
    }
    c.reqs[2].status = PELLIX_EUECC;
    c.post({0x31 | 19u << 8});  // read 0
    EXPECT_EQ(c.reqs[0].status, PELLIX_EECCVAL);
    c.post({0x31 | 20u << 8});  // read 1, right after the last report
    EXPECT_EQ(c.reqs[1].status, 0);
    c.post({0x31 | 35u << 8});  // read 2: an uncorrectable read keeps its status
    EXPECT_EQ(c.reqs[2].status, PELLIX_EUECC);
    c.post({0x31 | 21u << 8});  // read 1 again, no longer consecutive
    EXPECT_EQ(c.reqs[1].status, PELLIX_EECCVAL);
    EXPECT_EQ(c.dev.last_chunk_report, 21u);
    EXPECT_FALSE(pellix_channel_failed(&c.dev));
    c.post({0x31 | 99u << 8});  // no read holds that chunk
    EXPECT_TRUE(pellix_channel_failed(&c.dev));
}

TEST(CompletionRecords, BitFlipReportsFoldSlotsIntoDataPadsAndRepairTheirSequence)
{
    BareChannel c;
    pellix_rber_stats stats{};
    c.reqs[0].rber_begin = 0;
    c.reqs[0].rber_end = 1;
    c.reqs[0].rber_stats = &stats;
    c.reqs[0].flags |= PELLIX_RF_RBER_STATS;
    c.reqs[1].rber_begin = c.reqs[1].rber_end = 1;
    c.reqs[2].rber_begin = c.reqs[2].rber_end = 1;
    ASSERT_EQ(pellix_rber_payload_words(8), 14u);
    // Slot i carries (a, b) = (i + 1, 100); seven data pads: slots 7..13 fold onto 0..6.
    std::vector<uint32_t> rec = {0x30, 0};
    for (uint32_t i = 0; i < 14; i++) rec.push_back((i + 1) | 100u << 16);
    rec.push_back(PELLIX_COMP_TRAILER);
    for (uint32_t w : rec) c.ring[c.at++] = w;
    pellix_process_interrupts(&c.dev);
    EXPECT_EQ(c.dev.rber_done.load(), 0u);
    EXPECT_EQ(c.dev.rber_expected, 1u);
    for (uint32_t pad = 0; pad < 7; pad++) {
        uint32_t a = (pad + 1) + (pad + 8);
        EXPECT_EQ(stats.count2[pad], a) << pad;
        EXPECT_EQ(stats.count[pad], a + 200) << pad;
    }
    EXPECT_EQ(stats.count[7], 0u) << "the eighth pad is parity";
    // A report no read asked for: the offset absorbs it, the sequence stays.
    rec[1] = 1;
    for (uint32_t w : rec) c.ring[c.at++] = w;
    pellix_process_interrupts(&c.dev);
    EXPECT_EQ(c.dev.rber_offset, 1u);
    EXPECT_EQ(c.dev.rber_expected, 1u);
    EXPECT_FALSE(pellix_channel_failed(&c.dev));
}

}  // namespace
