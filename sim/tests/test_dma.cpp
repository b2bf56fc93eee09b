// The DMA engines: descriptors from the command ring, host memory only through
// the DMA map, the card's DMA error for an address outside it.
#include <gtest/gtest.h>

#include <numeric>

#include "sim/tests/support/sim_fixture.h"

namespace talvex::sim::test {
namespace {

// Queues transfer descriptors through the command ring and follows the bytes between mapped host
// buffers and the probe at the card's data stream. Write engines take bytes from host memory and
// show up in probe().written; read engines store what probe().supply() delivers, so their
// descriptors wait until a test supplies data. A test maps its buffer, pushes descriptors, posts
// them and then checks the bytes, the engine registers, the completion ring and the fault list.
constexpr uint64_t buf_bus = 0x3'0000'0000ull;
// Bits of the engine's status word, read at block + 4.
constexpr uint32_t eng_error = 1u << 12, eng_running = 1u << 10, eng_alignerr = 1u << 15;

// Pushes three register writes: length, low address half, high address half. Bit 31 of the length
// word asks for a completion, so len must stay below it. Callers must still call rig.post()
// afterwards.
void descriptor(Rig& rig, uint32_t block, uint64_t addr, uint32_t len, bool completion)
{
    rig.push(block + 24, len | (completion ? 0x80000000u : 0));
    rig.push(block + 32, uint32_t(addr));
    rig.push(block + 36, uint32_t(addr >> 32));
}

// Bytes step by 7 modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, no value repeats
// within 256 bytes, and a shifted or swapped block shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

TEST(Dma, WriteDescriptorsFeedTheDataStreamInRingOrder)
{
    Rig rig;
    rig.start();
    uint8_t* host = rig.dma.map(buf_bus, 8192);
    auto a = pattern(4096, 1), b = pattern(512, 99);
    std::copy(a.begin(), a.end(), host + 4096);
    std::copy(b.begin(), b.end(), host);
    // The first descriptor points at the higher address, so output sorted by address would not
    // match.
    descriptor(rig, bar_write_engine[0], buf_bus + 4096, 4096, false);
    descriptor(rig, bar_write_engine[0], buf_bus, 512, true);  // bit 31 on a write: no record
    rig.post();
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(rig.probe().written, want);
    EXPECT_EQ(rig.cmpl[0], empty_marker);
    // The count adds up over descriptors: 4096 + 512.
    EXPECT_EQ(rig.we(0, 20), 4608u);  // completed byte count
    EXPECT_TRUE(rig.card->faults().empty());
}

TEST(Dma, ReadDescriptorsTakeDeliveredBytesAndPostTheirSerial)
{
    Rig rig;
    rig.start();
    uint8_t* host = rig.dma.map(buf_bus, 8192);
    descriptor(rig, bar_read_engine[0], buf_bus, 1024, false);
    descriptor(rig, bar_read_engine[0], buf_bus + 2048, 1024, true);
    descriptor(rig, bar_read_engine[0], buf_bus + 4096, 8, true);
    rig.post();
    EXPECT_EQ(rig.card->ring_state(0).read_descriptors_queued, 3u);

    auto data = pattern(1500, 5);
    rig.probe().supply(data);  // the first descriptor and part of the second
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, host));
    // The first descriptor is full but asked for no completion; the second has only 476 of its
    // 1024 bytes.
    EXPECT_EQ(rig.cmpl[0], empty_marker);
    // 548 bytes finish the second descriptor (476 + 548 = 1024) and 8 fill the third.
    auto rest = pattern(548 + 8, 77);
    rig.probe().supply(rest);
    EXPECT_TRUE(std::equal(data.begin() + 1024, data.end(), host + 2048));
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + 548, host + 2048 + 476));
    // 0x5B carries the count of read descriptors completed.
    EXPECT_EQ(rig.cmpl[0], 0x0000025Bu);
    // The serial sits above the type byte: 3 << 8 | 0x5B. The silent first descriptor counts too,
    // which is why the first record already carried 2.
    EXPECT_EQ(rig.cmpl[1], 0x0000035Bu);
    EXPECT_EQ(rig.card->ring_state(0).dma_read_serial, 3u);
    // Two, not three: only descriptors that asked for a completion send one.
    EXPECT_EQ(rig.re(0, 76), 2u);  // completion interrupts sent
}

TEST(Dma, UnmappedAddressIsTheCardsDmaErrorAndTouchesNoMemory)
{
    struct Case {
        const char* name;
        uint32_t block;
        uint64_t addr;
        uint32_t len;
    };
    // Two addresses lie wholly outside the mapping. The other two cross its edge, one with 256
    // bytes past the end and one starting 8 bytes early, so checking only the start or only the
    // end would miss one of them.
    const Case cases[] = {
        {"write engine, nothing mapped", bar_write_engine[0], 0x9'0000'0000ull, 512},
        {"write engine, runs past the buffer", bar_write_engine[0], buf_bus + 4096 - 256, 512},
        {"read engine, nothing mapped", bar_read_engine[0], 0x9'0000'0000ull, 512},
        {"read engine, starts before the buffer", bar_read_engine[0], buf_bus - 8, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, since the fault list and ring word 0 must not carry over from
        // the previous one.
        Rig rig;
        rig.start();
        uint8_t* host = rig.dma.map(buf_bus, 4096);
        std::fill(host, host + 4096, 0x5A);
        descriptor(rig, c.block, c.addr, c.len, true);
        rig.post();
        rig.dma.clear_log();
        // A read descriptor needs stream bytes before it has anything to store; these 512 would
        // fill it completely.
        rig.probe().supply(pattern(512, 3));

        for (const auto& a : rig.dma.log()) {
            if (a.addr == cmpl_ring_bus) continue;
            EXPECT_FALSE(a.ok) << "no host memory touched";
        }
        // Holds for the crossing cases as well: the part of the range that is mapped must not be
        // written either.
        EXPECT_TRUE(std::all_of(host, host + 4096, [](uint8_t x) { return x == 0x5A; }));
        // For the write engine this rules out a partial transfer of the 256 bytes that are mapped.
        EXPECT_TRUE(rig.probe().written.empty());
        uint32_t st = rig.card->mmio_read32(c.block + 4);
        EXPECT_TRUE(st & eng_error);
        EXPECT_FALSE(st & eng_running);
        ASSERT_FALSE(rig.card->faults().empty());
        EXPECT_NE(rig.card->faults().back().find("DMA fault"), std::string::npos);
        EXPECT_EQ(rig.cmpl[0], empty_marker) << "no completion for a failed transfer";
        // The driver's restart clears the error and runs the engine again.
        rig.card->mmio_write32(c.block + 4, 0xF903);
        st = rig.card->mmio_read32(c.block + 4);
        EXPECT_FALSE(st & eng_error);
        EXPECT_TRUE(st & eng_running);
    }
}

TEST(Dma, UnalignedDescriptorIsFlaggedButTransferred)
{
    Rig rig;
    rig.start();
    uint8_t* host = rig.dma.map(buf_bus, 4096);
    host[4] = 0xEE;
    descriptor(rig, bar_write_engine[0], buf_bus + 4, 12, false);
    rig.post();
    EXPECT_TRUE(rig.we(0, 4) & eng_alignerr);
    ASSERT_EQ(rig.probe().written.size(), 12u);
    // The marker at offset 4 must come out first, which shows that the address was not rounded
    // down to the buffer's start.
    EXPECT_EQ(rig.probe().written[0], 0xEE);
    ASSERT_FALSE(rig.card->faults().empty());
    EXPECT_NE(rig.card->faults().back().find("aligned"), std::string::npos);
}

TEST(Dma, EngineStopAndQueueResetSettlePromptly)
{
    Rig rig;
    rig.start();
    rig.dma.map(buf_bus, 4096);
    descriptor(rig, bar_read_engine[0], buf_bus, 64, true);
    // No stream data is supplied, so the read descriptor is still pending when the engines are
    // stopped and reset.
    rig.post();
    for (uint32_t block : {bar_write_engine[0], bar_write_engine[0] + 256, bar_read_engine[0]}) {
        rig.card->mmio_write32(block + 4, 0xFA02);
        // Read once without polling: the bits must be clear by the very next access. 0x600
        // includes eng_running, bit 10.
        EXPECT_EQ(rig.card->mmio_read32(block + 4) & 0x600u, 0u) << "Stop and Running clear";
        rig.card->mmio_write32(block + 4, 0x800000);
        // The reset bit clears itself; the write of 0 comes only after this check.
        EXPECT_EQ(rig.card->mmio_read32(block + 4) & 0x800000u, 0u);
        rig.card->mmio_write32(block + 4, 0);
    }
    // The pending descriptor is discarded, not kept for the next start.
    EXPECT_EQ(rig.card->ring_state(0).read_descriptors_queued, 0u);
}

}  // namespace
}  // namespace talvex::sim::test
