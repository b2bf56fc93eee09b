// Pool accounting, the DMA map and MDLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <iterator>
#include <thread>
#include <utility>
#include <sys/mman.h>
#include <vector>

#include "os/kernel/dma.h"
#include "os/kernel/lookaside.h"
#include "os/kernel/mdl.h"
#include "os/kernel/pool.h"

namespace kern = talvex::kern;

namespace {

constexpr uint32_t TAG_A = 0x41414141;  // "AAAA"
constexpr uint32_t TAG_B = 0x42424242;

TEST(Pool, AccountsPerTagUntilEveryBlockIsFreed)
{
    const auto a0 = kern::pool_tag_stats(TAG_A);
    void* small = kern::pool_alloc(40, TAG_A);
    void* big = kern::pool_alloc(3 * 4096 + 5, TAG_A);
    void* other = kern::pool_alloc(8, TAG_B);
    ASSERT_TRUE(small && big && other);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 4096, 0u) << "blocks of a page or more are page-aligned";
    EXPECT_EQ(kern::pool_block_tag(big), TAG_A);
    EXPECT_EQ(kern::pool_block_size(big), 3 * 4096u + 5);
    auto a1 = kern::pool_tag_stats(TAG_A);
    EXPECT_EQ(a1.blocks_out - a0.blocks_out, 2u);
    EXPECT_EQ(a1.bytes_out - a0.bytes_out, 40u + 3 * 4096 + 5);
    EXPECT_NE(kern::pool_leak_report().find("AAAA"), std::string::npos);
    kern::pool_free(small);
    kern::pool_free_tag(big, TAG_A);
    kern::pool_free(other);
    EXPECT_EQ(kern::pool_tag_stats(TAG_A).blocks_out, a0.blocks_out);
    EXPECT_EQ(kern::pool_tag_stats(TAG_B).blocks_out, 0u);
}

// Zeroed blocks of every shape: small, page-aligned small, large enough to
// come straight from the system; each zero, aligned as asked, sized and
// tagged, and written to its last byte without leaving its block.
TEST(Pool, ZeroedBlocksAreZeroAlignedAndWhole)
{
    struct Case {
        size_t size;
        uint32_t flags;
        bool aligned;
    };
    const Case cases[] = {
        {24, kern::POOL_ZERO, false},
        {24, kern::POOL_ZERO | kern::POOL_ALIGN_PAGE, true},
        {4096, kern::POOL_ZERO, true},
        {3 * 4096 + 7, kern::POOL_ZERO, true},
        {(1u << 20) - 1, kern::POOL_ZERO, true},
        {1u << 20, kern::POOL_ZERO, true},
        {(8u << 20) + 1, kern::POOL_ZERO, true},
        {24, kern::POOL_ZERO | kern::POOL_DENSE, false},
        {(8u << 20) + 1, kern::POOL_ZERO | kern::POOL_DENSE, true},
    };
    const auto a0 = kern::pool_tag_stats(TAG_A);
    for (const Case& c : cases) {
        // Dirty the allocator's free lists first, so that zero is not luck.
        void* dirty = kern::pool_alloc(c.size, TAG_B, c.flags & ~kern::POOL_ZERO);
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xA5, c.size);
        kern::pool_free(dirty);
        auto* p = static_cast<unsigned char*>(kern::pool_alloc(c.size, TAG_A, c.flags));
        ASSERT_NE(p, nullptr) << c.size;
        if (c.aligned) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u) << c.size;
        }
        EXPECT_EQ(kern::pool_block_size(p), c.size);
        EXPECT_EQ(kern::pool_block_tag(p), TAG_A);
        EXPECT_NE(kern::pool_bus_address(p), 0u);
        size_t nonzero = 0;
        for (size_t i = 0; i < c.size; i += (c.size > 65536 ? 4093 : 1)) nonzero += p[i] != 0;
        EXPECT_EQ(nonzero + p[c.size - 1], 0u) << c.size;
        p[0] = 1;
        p[c.size - 1] = 1;
        kern::pool_free_tag(p, TAG_A);
    }
    EXPECT_EQ(kern::pool_tag_stats(TAG_A).blocks_out, a0.blocks_out);
}

// A dense block's pages are all present when it is handed out (its filler
// takes no fault per page), where a plain zeroed one of the same size has
// none yet; both are zero. Only where the system can populate a range.
TEST(Pool, DenseBlocksArePresentWhenHandedOut)
{
#ifdef MADV_POPULATE_WRITE
    const size_t size = (6u << 20) + 123, page = 4096, pages = (size + page - 1) / page;
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool can = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    munmap(probe, page);
    if (!can) GTEST_SKIP() << "the system cannot populate a range";
    auto present = [&](const unsigned char* p) {
        std::vector<unsigned char> in(pages);
        EXPECT_EQ(mincore(const_cast<unsigned char*>(p), pages * page, in.data()), 0);
        return size_t(std::count_if(in.begin(), in.end(), [](unsigned char v) { return v & 1; }));
    };
    auto* sparse = static_cast<unsigned char*>(kern::pool_alloc(size, TAG_A, kern::POOL_ZERO));
    auto* dense = static_cast<unsigned char*>(kern::pool_alloc(size, TAG_A, kern::POOL_ZERO | kern::POOL_DENSE));
    ASSERT_TRUE(sparse && dense);
    EXPECT_EQ(present(dense), pages);
    EXPECT_LT(present(sparse), pages / 2);
    size_t nonzero = 0;
    for (size_t i = 0; i < size; i += 509) nonzero += dense[i] != 0;
    EXPECT_EQ(nonzero + dense[size - 1], 0u);
    kern::pool_free_tag(sparse, TAG_A);
    kern::pool_free_tag(dense, TAG_A);
#else
    GTEST_SKIP() << "no range population here";
#endif
}

// The flags the system keeps for the mapping holding `p` (smaps' VmFlags), or "".
std::string vm_flags(const void* p)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' '))
            inside = at >= lo && at < hi;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.substr(8) + " ";
    }
    return "";
}

// A large zeroed block that is not dense is used a page here and there (the
// page chunks hand out single pages): it is kept from huge pages, so that
// where the system backs memory with them the first touch of a page does not
// clear and hold 2 MiB. Touched pages are the only ones present.
TEST(Pool, SparseBlocksHoldOnlyThePagesTouched)
{
    if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").fail()) GTEST_SKIP() << "no huge pages here";
    const size_t size = 16u << 20, page = 4096, pages = size / page;
    auto* sparse = static_cast<unsigned char*>(kern::pool_alloc(size, TAG_A, kern::POOL_ZERO));
    auto* dense = static_cast<unsigned char*>(kern::pool_alloc(size, TAG_A, kern::POOL_ZERO | kern::POOL_DENSE));
    ASSERT_TRUE(sparse && dense);
    EXPECT_NE(vm_flags(sparse).find(" nh "), std::string::npos) << vm_flags(sparse);
    EXPECT_EQ(vm_flags(dense).find(" nh "), std::string::npos) << vm_flags(dense);
    for (size_t k = 0; k < 6; k++) sparse[k * (2u << 20) + 5 * page] = 1;
    std::vector<unsigned char> in(pages);
    ASSERT_EQ(mincore(sparse, size, in.data()), 0);
    EXPECT_LE(std::count_if(in.begin(), in.end(), [](unsigned char v) { return v & 1; }), 6);
    kern::pool_free_tag(sparse, TAG_A);
    kern::pool_free_tag(dense, TAG_A);
}

TEST(Pool, FailHookRefusesChosenAllocations)
{
    kern::pool_set_fail_hook([](uint32_t tag, size_t size) { return tag == TAG_B && size > 100; });
    EXPECT_EQ(kern::pool_alloc(101, TAG_B), nullptr);
    void* ok = kern::pool_alloc(100, TAG_B);
    void* ok2 = kern::pool_alloc(1000, TAG_A);
    kern::pool_set_fail_hook(nullptr);
    EXPECT_NE(ok, nullptr);
    EXPECT_NE(ok2, nullptr);
    EXPECT_GE(kern::pool_tag_stats(TAG_B).failures, 1u);
    kern::pool_free(ok);
    kern::pool_free(ok2);
}

TEST(PoolDeath, DoubleFreeAndTagMismatchStop)
{
    EXPECT_DEATH(
        {
            void* p = kern::pool_alloc(16, TAG_A);
            kern::pool_free(p);
            kern::pool_free(p);
        },
        "");
    EXPECT_DEATH(
        {
            void* p = kern::pool_alloc(16, TAG_A);
            kern::pool_free_tag(p, TAG_B);
        },
        "freed as BBBB");
}

TEST(DmaMap, DeviceReachesOnlyMappedMemory)
{
    kern::DmaMap& m = kern::dma_map();
    std::vector<uint8_t> host(10000, 0x11);
    const uint64_t bus = m.map(host.data(), host.size());
    ASSERT_NE(bus, 0u);
    EXPECT_EQ(bus & 4095, reinterpret_cast<uintptr_t>(host.data()) & 4095) << "page offset preserved";
    EXPECT_EQ(m.va_to_bus(host.data() + 1234), bus + 1234);

    uint8_t buf[16];
    ASSERT_TRUE(m.dma_read(bus + 9984, buf, 16));
    EXPECT_EQ(buf[0], 0x11);
    const uint8_t pattern[4] = {1, 2, 3, 4};
    ASSERT_TRUE(m.dma_write(bus + 100, pattern, 4));
    EXPECT_EQ(host[100], 1);
    EXPECT_EQ(host[103], 4);
    // A read's payload lands as a block, to the buffer's last byte.
    std::vector<uint8_t> payload(5000);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 7 + 1);
    ASSERT_TRUE(m.dma_write_payload(bus + host.size() - payload.size(), payload.data(), payload.size()));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), host.end() - payload.size()));

    // Ranges not wholly inside the buffer, address 0 and unmapped memory fault
    // without touching anything.
    const uint64_t faults = m.fault_count();
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_FALSE(m.dma_read(bus + 9990, buf, 16));
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_FALSE(m.dma_write(bus - 1, pattern, 2));
    EXPECT_EQ(host[0], 0x11);
    EXPECT_FALSE(m.dma_write_payload(bus + 5001, payload.data(), payload.size())) << "one byte past the buffer";
    EXPECT_EQ(host[5001], payload[1]) << "nothing of a refused payload written";
    EXPECT_FALSE(m.dma_read(0, buf, 1));
    EXPECT_FALSE(m.dma_read(bus + host.size(), buf, 1)) << "guard after the buffer";
    EXPECT_EQ(m.fault_count(), faults + 5);
    EXPECT_EQ(m.last_fault(), bus + host.size());

    ASSERT_TRUE(m.unmap(bus));
    EXPECT_FALSE(m.dma_read(bus, buf, 1)) << "an unmapped buffer is gone for the device";
    EXPECT_EQ(m.va_to_bus(host.data()), 0u);
    EXPECT_FALSE(m.unmap(bus));
}

TEST(DmaMap, BusAddressesAreNeverZeroNorReused)
{
    kern::DmaMap& m = kern::dma_map();
    uint8_t a[64];
    uint64_t first = m.map(a, sizeof a);
    m.unmap(first);
    uint64_t second = m.map(a, sizeof a);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, first) << "a stale bus address must not reach new memory";
    m.unmap(second);
    EXPECT_EQ(m.map(nullptr, 8), 0u);
    EXPECT_EQ(m.map(a, 0), 0u);
}

TEST(DmaMap, PoolBlocksAndContiguousBuffersAreDmaVisibleWhileAllocated)
{
    uint64_t bus = 0;
    void* c = kern::contig_alloc(1 << 20, TAG_A, &bus);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(bus, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 4096, 0u);
    const uint8_t* bytes = static_cast<const uint8_t*>(c);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[(1 << 20) - 1], 0);
    const uint32_t v = 0xA5A5A5A5;
    ASSERT_TRUE(kern::dma_map().dma_write(bus + (1 << 20) - 4, &v, 4));
    EXPECT_EQ(kern::pool_bus_address(c), bus);
    kern::contig_free(c);
    EXPECT_FALSE(kern::dma_map().dma_write(bus, &v, 4));
}

// A completion record's header is one 4-byte word written over the ring's
// empty mark while the driver polls it: a reader sees the old word or the
// new one, never half of each, wherever the word sits in an 8-byte word and
// whatever transfer carries it.
TEST(DmaMap, AlignedFourByteWordsAreNeverSeenTorn)
{
    kern::DmaMap& m = kern::dma_map();
    alignas(8) static uint32_t ring[8];
    const uint32_t marks[2] = {0xFFAA55FFu, 0x0000C62Du};
    std::fill(std::begin(ring), std::end(ring), marks[0]);
    const uint64_t bus = m.map(ring, sizeof ring);
    ASSERT_NE(bus, 0u);
    // (first word, words) of each transfer: a lone word at an 8-byte and at a
    // 4-byte boundary, and words before and after 8-byte ones.
    const std::pair<uint32_t, uint32_t> transfers[] = {{0, 1}, {1, 1}, {1, 3}, {1, 4}, {0, 3}};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (uint32_t& w : ring) {
                uint32_t v = std::atomic_ref<uint32_t>(w).load(std::memory_order_acquire);
                if (v != marks[0] && v != marks[1]) torn++;
            }
        }
    });
    uint32_t words[4];
    for (uint32_t round = 0; round < 20000; round++) {
        const auto [first, n] = transfers[round % std::size(transfers)];
        std::fill(words, words + n, marks[round / std::size(transfers) % 2]);
        ASSERT_TRUE(m.dma_write(bus + 4 * first, words, 4 * n));
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    uint32_t back[3];
    ASSERT_TRUE(m.dma_read(bus + 4, back, sizeof back));
    for (uint32_t v : back) EXPECT_TRUE(v == marks[0] || v == marks[1]) << std::hex << v;
    EXPECT_TRUE(m.unmap(bus));
}

TEST(Mdl, DescribesForeignBuffersPageByPage)
{
    std::vector<uint8_t> host(3 * 4096);
    uint8_t* start = host.data() + 100;
    kern::Mdl* mdl = kern::mdl_create(start, 8192);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(mdl->byte_offset, (reinterpret_cast<uintptr_t>(start) & 4095));
    EXPECT_EQ(mdl->page_count, (mdl->byte_offset + 8192 + 4095) / 4096);
    for (uint32_t i = 1; i < mdl->page_count; i++) EXPECT_EQ(mdl->pfn[i], mdl->pfn[0] + i);
    const uint64_t bus = (mdl->pfn[0] << 12) + mdl->byte_offset;
    uint8_t x = 0x5A;
    ASSERT_TRUE(kern::dma_map().dma_write(bus + 8191, &x, 1));
    EXPECT_EQ(start[8191], 0x5A);
    kern::mdl_free(mdl);
    EXPECT_FALSE(kern::dma_map().dma_write(bus, &x, 1));

    // Over a pool block: the block's own mapping is used and outlives the MDL.
    void* p = kern::pool_alloc(5000, TAG_A);
    kern::Mdl* m2 = kern::mdl_create(p, 5000);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ((m2->pfn[0] << 12) + m2->byte_offset, kern::pool_bus_address(p));
    kern::mdl_free(m2);
    EXPECT_TRUE(kern::dma_map().dma_write(kern::pool_bus_address(p), &x, 1));
    kern::pool_free(p);
}

TEST(Lookaside, KeepsUpToDepthThenReturnsToPool)
{
    const auto before = kern::pool_tag_stats(TAG_B).blocks_out;
    kern::Lookaside* l = kern::lookaside_create(24, TAG_B, 2);
    void* a = kern::lookaside_alloc(l);
    void* b = kern::lookaside_alloc(l);
    void* c = kern::lookaside_alloc(l);
    kern::lookaside_free(l, a);
    kern::lookaside_free(l, b);
    kern::lookaside_free(l, c);  // list full: back to pool
    EXPECT_EQ(kern::lookaside_depth_now(l), 2u);
    EXPECT_EQ(kern::pool_tag_stats(TAG_B).blocks_out, before + 2);
    EXPECT_EQ(kern::lookaside_alloc(l), b) << "last freed comes back first";
    kern::lookaside_free(l, b);
    kern::lookaside_destroy(l);
    EXPECT_EQ(kern::pool_tag_stats(TAG_B).blocks_out, before);
}

}  // namespace
