// Pool convention, object caches, contiguous buffers and scatter/gather lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/dma.h"
#include "os/kernel/pool.h"
#include "os/kernel/tests/support/temp_root.h"

namespace kern = talvex::kern;
using kern::testing::DebugCapture;
using kern::testing::KernelTest;

namespace {

class KvklMem : public KernelTest {};

// The tag constants are compared as text, so a constant with its bytes in the wrong order fails
// here.
TEST_F(KvklMem, TagsAreTheirFourCharactersInMemoryOrder)
{
    EXPECT_EQ(kern::pool_tag_text(KVKL_TAG_VALUE), "VKLV");
    EXPECT_EQ(kern::pool_tag_text(KVKL_TAG_CHUNK), "VLKP");
    EXPECT_EQ(kern::pool_tag_text(KVKL_TAG_CACHE_OBJ), "VklC");
    EXPECT_EQ(kern::pool_tag_text(KVKL_TAG_THREAD), "vklt");
    void* p = kvkl_zalloc(100, KVKL_TAG_KOBJ);
    ASSERT_NE(p, nullptr);
    // Looks at the last of the 100 bytes, which a fill that stops short would leave unset.
    EXPECT_EQ(static_cast<uint8_t*>(p)[99], 0);
    // An address inside the block must translate too, not just the block's start.
    EXPECT_NE(kvkl_virt_to_phys(static_cast<char*>(p) + 50), 0u);
    kvkl_free_tag(p, KVKL_TAG_KOBJ);
}

TEST_F(KvklMem, ObjectCacheNamesObjectsAndFreesEverything)
{
    // Both tags are compared with their counts from before the test, so blocks that were already
    // out do not disturb the result.
    const auto hdr0 = kern::pool_tag_stats(KVKL_TAG_CACHE_HDR).blocks_out;
    const auto obj0 = kern::pool_tag_stats(KVKL_TAG_CACHE_OBJ).blocks_out;
    kvkl_cache c;
    ASSERT_EQ(__kvkl_create_cache(&c, "a_cache_name_that_is_longer_than_thirty_nine_chars", 200), 0);
    // The name is cut to 39 characters, not refused.
    EXPECT_EQ(std::strlen(c.name), 39u);
    EXPECT_EQ(c.object_size, 200u);
    std::vector<void*> objs;
    // All ten objects are held at the same time and then filled to their full 200 bytes, so the
    // cache cannot serve the loop by handing out one object again and again.
    for (int i = 0; i < 10; i++) objs.push_back(kvkl_cache_alloc(&c));
    for (void* o : objs) {
        ASSERT_NE(o, nullptr);
        std::memset(o, 0x5A, 200);
    }
    for (void* o : objs) kvkl_cache_free(&c, o);
    EXPECT_EQ(c.allocs, 10u);
    EXPECT_EQ(c.frees, 10u);
    kvkl_destroy_cache(&c);
    // The counts are read after the cache is destroyed, so the test does not demand that a freed
    // object goes back to the pool earlier than that.
    EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_CACHE_HDR).blocks_out, hdr0);
    EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_CACHE_OBJ).blocks_out, obj0);

    DebugCapture dbg(root_);
    // The hook picks the allocations to fail by tag. Failing the header tag makes the creation
    // itself fail with -12 (ENOMEM), and the message must carry the requested object size.
    kern::pool_set_fail_hook([](uint32_t tag, size_t) { return tag == KVKL_TAG_CACHE_HDR; });
    EXPECT_EQ(__kvkl_create_cache(&c, "x", 77), -12);
    // The hook is removed straight after the call, so that later allocations with this tag work
    // again.
    kern::pool_set_fail_hook(nullptr);
    EXPECT_TRUE(dbg.contains("__kvkl_create_cache failed because of memory allocation failure (77 bytes)"));
}

TEST_F(KvklMem, ContiguousBufferIsZeroedMappedAndNeverAtBusAddressZero)
{
    uint64_t phys = 0;
    void* b = kvkl_alloc_contig_buffer(&phys);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(phys, 0u);
    // The buffer must start on a 4096-byte page boundary on the bus.
    EXPECT_EQ(phys % 4096, 0u);
    EXPECT_EQ(kvkl_virt_to_phys(b), phys);
    std::vector<uint8_t> dev(KVKL_CONTIG_BUFFER_SIZE);
    // One read of the full size through the device's view succeeds only if the buffer is
    // contiguous in bus addresses. It also fetches the bytes for the zero check.
    ASSERT_TRUE(kern::dma_map().dma_read(phys, dev.data(), dev.size())) << "the whole MiB is one DMA range";
    EXPECT_EQ(std::count(dev.begin(), dev.end(), 0), static_cast<long>(dev.size()));
    kvkl_free_contig_buffer(b);
    // Freeing must remove the DMA mapping as well: even a single byte at the old address is no
    // longer readable.
    EXPECT_FALSE(kern::dma_map().dma_read(phys, dev.data(), 1));

    DebugCapture dbg(root_);
    kern::pool_set_fail_hook([](uint32_t tag, size_t) { return tag == KVKL_TAG_CONTIG; });
    // Preset to a non-zero value, so the 0 expected below proves that the failed call cleared the
    // caller's address.
    phys = 123;
    EXPECT_EQ(kvkl_alloc_contig_buffer(&phys), nullptr);
    kern::pool_set_fail_hook(nullptr);
    EXPECT_EQ(phys, 0u);
    EXPECT_TRUE(dbg.contains("Alloc contig buffer of size 1048576 failed"));
}

TEST_F(KvklMem, MapBufferSplitsAtPageBoundaries)
{
    // Three pages are needed because the mapped range ends at 100 + 8192 = 8292, which is 100
    // bytes into the third page.
    char* buf = static_cast<char*>(kvkl_malloc(3 * 4096, KVKL_TAG_BOUNCE));  // page-aligned
    kvkl_sgl_elem storage[8];
    kvkl_sgl sgl;
    kvkl_sgl_init(&sgl, storage, 8);
    ASSERT_EQ(kvkl_sgl_map_buffer(&sgl, buf + 100, 8192), 0);
    // The first page has 4096 - 100 = 3996 bytes left, the second gives 4096 and the third 100,
    // together 8192.
    ASSERT_EQ(sgl.num_elems, 3u);
    EXPECT_EQ(storage[0].length, 4096u - 100);
    EXPECT_EQ(storage[1].length, 4096u);
    EXPECT_EQ(storage[2].length, 100u);
    EXPECT_EQ(sgl.size, 8192u);
    EXPECT_EQ(sgl.mapped, 3u);
    EXPECT_EQ(storage[0].paddr, kvkl_virt_to_phys(buf + 100));
    EXPECT_EQ(storage[1].paddr, kvkl_virt_to_phys(buf + 4096));
    // What the device reads through the list is the buffer.
    for (int i = 0; i < 8192; i++) buf[100 + i] = static_cast<char>(i * 7);
    // The buffer is put together again from the bus address and length of each element, so a wrong
    // address, a wrong length or a wrong order shows up in the comparison.
    std::vector<char> seen;
    for (uint32_t i = 0; i < sgl.num_elems; i++) {
        std::vector<char> piece(storage[i].length);
        ASSERT_TRUE(kern::dma_map().dma_read(storage[i].paddr, piece.data(), piece.size()));
        seen.insert(seen.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(std::memcmp(seen.data(), buf + 100, 8192), 0);

    // Full list.
    kvkl_sgl small;
    // The same storage with room for two elements cannot hold the three pieces, so the call must
    // fail with -12 and not describe part of the buffer.
    kvkl_sgl_init(&small, storage, 2);
    EXPECT_EQ(kvkl_sgl_map_buffer(&small, buf + 100, 8192), -12);
    kvkl_free(buf);
}

// A buffer over two mappings (bus addresses of each their own) gets each
// page's address from the mapping holding it; one that runs out of its
// mapping in the middle of a page is refused, not handed to the card.
TEST_F(KvklMem, MapBufferFollowsEachPagesOwnMapping)
{
    // Page alignment makes the edges of the two mappings below fall on page boundaries, except for
    // the deliberate 50-byte tail of the second.
    void* mem = std::aligned_alloc(4096, 4 * 4096);
    ASSERT_NE(mem, nullptr);
    char* p = static_cast<char*>(mem);
    const uint64_t first = kern::dma_map().map(p, 2 * 4096);
    const uint64_t second = kern::dma_map().map(p + 2 * 4096, 4096 + 50);
    ASSERT_TRUE(first && second);
    // If the second mapping followed the first on the bus, code that counts on from the first
    // address would pass this test by luck.
    ASSERT_NE(second, first + 2 * 4096) << "the two are apart on the bus";
    kvkl_sgl_elem storage[8];
    kvkl_sgl sgl;
    kvkl_sgl_init(&sgl, storage, 8);
    // The length is 12238 and the range ends at 3 * 4096 + 50, exactly the end of the second
    // mapping. The pieces are 3996, 4096, 4096 and 50 bytes.
    ASSERT_EQ(kvkl_sgl_map_buffer(&sgl, p + 100, 3 * 4096 - 100 + 50), 0);
    ASSERT_EQ(sgl.num_elems, 4u);
    EXPECT_EQ(storage[0].paddr, first + 100);
    EXPECT_EQ(storage[1].paddr, first + 4096);
    EXPECT_EQ(storage[2].paddr, second);
    EXPECT_EQ(storage[3].paddr, second + 4096);
    EXPECT_EQ(storage[3].length, 50u);
    kvkl_sgl past;
    kvkl_sgl_init(&past, storage, 8);
    // The extra byte lies in the same page as the 50 mapped ones, so checking the page's first
    // address alone would not catch it.
    EXPECT_EQ(kvkl_sgl_map_buffer(&past, p + 2 * 4096, 4096 + 51), -14) << "one byte beyond the second mapping";
    // Both mappings go before the memory is freed, so that the DMA map never refers to released
    // memory.
    EXPECT_TRUE(kern::dma_map().unmap(first));
    EXPECT_TRUE(kern::dma_map().unmap(second));
    std::free(mem);
}

TEST_F(KvklMem, MemoryWithoutBusAddressIsNeverMappedAsZero)
{
    // Ordinary heap memory that was never entered in the DMA map, so it has no bus address to
    // translate to.
    std::vector<char> not_dma(5000);
    kvkl_sgl_elem storage[4];
    kvkl_sgl sgl;
    kvkl_sgl_init(&sgl, storage, 4);
    // The counter is shared by the whole program, so the test checks that it grows by one and not
    // its absolute value.
    const uint32_t bad = kvkl_sgl_assert_bad;
    EXPECT_EQ(kvkl_sgl_map_buffer(&sgl, not_dma.data(), 5000), -14);
    // The list stays empty after the failure, so a caller that ignored the result would still have
    // no element to give to the device.
    EXPECT_EQ(sgl.num_elems, 0u) << "no element with address 0";
    EXPECT_EQ(kvkl_sgl_assert_bad, bad + 1);
}

TEST_F(KvklMem, MapMdlWalksPageFrames)
{
    // Three pages of data starting 10 bytes in end at 12298, within the four pages reserved.
    std::vector<uint8_t> host(4 * 4096);
    kvkl_mdl* mdl = kvkl_mdl_create(host.data() + 10, 3 * 4096);
    ASSERT_NE(mdl, nullptr);
    kvkl_sgl_elem storage[8];
    kvkl_sgl sgl;
    kvkl_sgl_init(&sgl, storage, 8);
    ASSERT_EQ(kvkl_sgl_map_mdl(&sgl, mdl, 5000, 6000), 0);
    // The vector need not be page-aligned, so the expected values come from the MDL's own byte
    // offset. With an offset of 26, byte 5000 is at 5026: frame 1, 930 bytes in, which leaves 3166
    // bytes for the first element.
    const uint32_t first_in_page = (mdl->byte_offset + 5000) % 4096;
    EXPECT_EQ(storage[0].length, std::min<uint32_t>(6000, 4096 - first_in_page));
    EXPECT_EQ(storage[0].paddr, (mdl->pfn[(mdl->byte_offset + 5000) / 4096] << 12) + first_in_page);
    uint32_t total = 0;
    // The lengths have to add up to the requested size, however many page pieces the host address
    // leads to.
    for (uint32_t i = 0; i < sgl.num_elems; i++) total += storage[i].length;
    EXPECT_EQ(total, 6000u);
    uint8_t x = 0x77;
    // A device write through the first element must land at byte 5000 of the described buffer,
    // which ties the frame numbers to the real memory.
    ASSERT_TRUE(kern::dma_map().dma_write(storage[0].paddr, &x, 1));
    EXPECT_EQ(host[10 + 5000], 0x77);
    // The window starts 10 bytes before the end and asks for 11, so it is refused with -22
    // (EINVAL).
    EXPECT_EQ(kvkl_sgl_map_mdl(&sgl, mdl, 3 * 4096 - 10, 11), -22) << "past the MDL's end";
    kvkl_sgl tiny;
    kvkl_sgl_init(&tiny, storage, 1);
    // Three pages of data need more than the single element available, hence -12.
    EXPECT_EQ(kvkl_sgl_map_mdl(&tiny, mdl, 0, 3 * 4096), -12);
    kvkl_mdl_free(mdl);
}

TEST_F(KvklMem, WindowsOverAList)
{
    // Each element is a length and a bus address. The elements cover list bytes 0 to 999, 1000 to
    // 5095 and 5096 to 7095, 7096 bytes in all.
    kvkl_sgl_elem e[3] = {{1000, 0x10000}, {4096, 0x20000}, {2000, 0x30000}};
    kvkl_sgl sgl{3, 3, 3, 7096, e};
    // `skip` counts the bytes passed over at the front of the first element, `trunc` those left
    // unused at the end of the last. Offset 200 with size 6000 ends at 6200, so 7096 - 6200 = 896
    // bytes are cut off. Offset 999 with size 2 takes the last byte of one element and the first
    // of the next, giving skip 999 and trunc 4095.
    struct Case {
        uint32_t offset, size;
        int result;
        uint32_t first, count, skip, trunc;
    } cases[] = {
        {0, 1000, 0, 0, 1, 0, 0},    {500, 100, 0, 0, 1, 500, 400},  {999, 2, 0, 0, 2, 999, 4095},
        {1000, 4096, 0, 1, 1, 0, 0}, {200, 6000, 0, 0, 3, 200, 896}, {7095, 1, 0, 2, 1, 1999, 0},
        {7096, 1, -22, 0, 0, 0, 0},  {7000, 200, -22, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        kvkl_sgl_map m;
        EXPECT_EQ(kvkl_sgl_map_offset(&sgl, &m, c.offset, c.size), c.result) << c.offset << "+" << c.size;
        // After a refusal the map's fields carry no promise, so they are not looked at.
        if (c.result) continue;
        EXPECT_EQ(m.first, &e[c.first]) << c.offset;
        EXPECT_EQ(m.count, c.count) << c.offset;
        EXPECT_EQ(m.skip, c.skip) << c.offset;
        EXPECT_EQ(m.trunc, c.trunc) << c.offset;
        EXPECT_EQ(m.last, &e[c.first + c.count - 1]) << c.offset;
    }
    DebugCapture dbg(root_);
    kvkl_sgl_map m;
    // The window ends at byte 1500, which is 500 bytes into the second element, so 4096 - 500 =
    // 3596 bytes are cut off in the dump below.
    kvkl_sgl_map_offset(&sgl, &m, 500, 1000);
    kvkl_sgl_dump(&sgl, &m, "req");
    EXPECT_TRUE(dbg.contains("req sglist "));
    EXPECT_TRUE(dbg.contains(" num 3 max 3 size 7096\n"));
    EXPECT_TRUE(dbg.contains(" offset 500 size 1000 count 2\n"));
    EXPECT_TRUE(dbg.contains("req        mvec 1: size: 4096 paddr: 0x20000\n"));
    EXPECT_TRUE(dbg.contains("req        map first skip 500\n"));
    EXPECT_TRUE(dbg.contains("req        map last trunc 3596\n"));
}

}  // namespace
