// Control-code translation, opened-name parsing, the hardware-id parse, the
// pipeline count and the checker bitmap's range arithmetic.
#include "driver/binding/pellix_fdo.h"
#include "driver/binding/vkl_ioctl.h"
#include "talvex/ioctl.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(ControlCodeTranslation, RebuildsPortableNumbersFromCodeAndInputLength)
{
    struct Case {
        uint32_t code;
        uint32_t in_len;
        bool portable;
        uint32_t number;
    } cases[] = {
        {0x00686257u, 4, true, 0x40046895u},  // attach
        {0x0068625Bu, 4, true, 0x40046896u},  // detach
        {0x0068A003u, 4, true, 0x80046800u},  // channel count
        {0x0068A003u, 12, true, 0x800C6800u},  // same code, wrong length: another number
        {0x0068E00Bu, 0x0F78, true, 0xCF786802u},
        {0x00686013u, 0x03F8, true, 0x43F86804u},
        {0x0077E3EFu, 40, true, 0xC02877FBu},  // PCI configuration read
        {0x0077E3F3u, 40, true, 0xC02877FCu},  // PCI configuration write
        {0x0077E3F7u, 24, true, 0xC01877FDu},  // checker range
        {0x0077E3FBu, 8, true, 0xC00877FEu},  // checker bitmap
        {0x0077E00Bu, 256, true, 0xC1007702u},  // checker message
        {0x00682003u, 0, true, 0x00006800u},  // no direction, no record
        {0x0068E00Bu, 0x3FFF, true, 0xFFFF6802u},
        // Lengths that would spill into the direction bits carry no number.
        {0x0068E00Bu, 0x4000, false, 0},
        {0x0068E00Bu, 0xFFFFFFFFu, false, 0},
        // The raw codes are no portable numbers.
        {VARKEL_IOCTL_CHECKER_BLOCK_IO, 104, false, 0},
        {VARKEL_IOCTL_GET_CACHE_INTERFACE, 0, false, 0},
        // A function below 0x800 would underflow into the type byte.
        {0x00680003u, 0, false, 0},
        // Another transfer method.
        {0x0068A000u, 4, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t n = 0;
        EXPECT_EQ(vkl_ioctl_portable_number(c.code, c.in_len, &n), c.portable) << std::hex << c.code;
        if (c.portable) {
            EXPECT_EQ(n, c.number) << std::hex << c.code << " len " << c.in_len;
        }
    }
    // The library's direction: every number of the records travels and comes back.
    for (uint32_t nr : {0x40046895u, 0x80046800u, 0xCF786802u, 0x43F86804u, 0xC02877FBu, 0xC1007702u, 0x00006800u}) {
        uint32_t back = 0;
        ASSERT_TRUE(vkl_ioctl_portable_number(varkel_ioctl_ctl_code(nr), VARKEL_IOC_SIZE(nr), &back));
        EXPECT_EQ(back, nr);
    }
    EXPECT_EQ(varkel_ioctl_ctl_code(0xCF786802u), 0x0068E00Bu);
    EXPECT_EQ(varkel_ioctl_ctl_code(0x43F86804u), 0x00686013u);
    EXPECT_EQ(varkel_ioctl_ctl_code(0xC02877FBu), 0x0077E3EFu);
}

TEST(OpenedName, SelectsOnlyPipelinesTheCardHas)
{
    struct Case {
        const char* name;
        uint32_t pipelines;
        int index;
    } cases[] = {
        {"", 1, 0},       {"\\", 1, 0},
        {"/", 2, 0},      {"\\0", 1, 0},
        {"\\1", 2, 1},    {"/1", 2, 1},
        {"1", 2, 1},      {"\\1", 1, -1},
        {"\\2", 2, -1},   {"\\3", 2, -1},
        {"\\x", 2, -1},   {"\\1x", 2, -1},
        {"\\-1", 2, -1},  {"\\99999999999", 2, -1},
        {"\\\\1", 2, -1}, {"\\01", 2, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vkl_pipeline_from_name(c.name, c.pipelines), c.index) << "'" << c.name << "' of " << c.pipelines;
    EXPECT_EQ(vkl_pipeline_from_name(nullptr, 1), 0);
}

TEST(HardwareId, SubsystemIdsNeedEightHexDigits)
{
    struct Case {
        std::string id;
        bool found;
        uint16_t device, vendor;
    } cases[] = {
        {"PCI\\VEN_7C4B&DEV_2101&SUBSYS_10107C4B&REV_01", true, 0x1010, 0x7C4B},
        {"PCI\\VEN_7C4B&DEV_2101&SUBSYS_ABCDEF01", true, 0xABCD, 0xEF01},
        {"PCI\\VEN_7C4B&DEV_2101", false, 0, 0},
        {"PCI\\VEN_7C4B&DEV_2101&SUBSYS_", false, 0, 0},  // ends right after the marker
        {"PCI\\VEN_7C4B&DEV_2101&SUBSYS_1010", false, 0, 0},  // four digits, then the end
        {"PCI\\VEN_7C4B&DEV_2101&SUBSYS_1010&REV", false, 0, 0},
        {"SUBSYS_1234567", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Exactly as long as the text, so that a read past the end is caught.
        std::string copy = c.id;
        uint16_t d = 0x1111, v = 0x2222;
        EXPECT_EQ(vkl_parse_subsys(copy.c_str(), &d, &v), c.found) << c.id;
        EXPECT_EQ(d, c.found ? c.device : 0x1111) << c.id;
        EXPECT_EQ(v, c.found ? c.vendor : 0x2222) << c.id;
    }
}

// A register page that answers fixed values: the pipeline-count registers of
// cards the simulator does not make (none, or more than two pipelines).
struct FixedRegisters {
    std::map<uint64_t, uint32_t> values;
    static uint32_t read(void* ctx, uint64_t off)
    {
        auto* f = static_cast<FixedRegisters*>(ctx);
        auto it = f->values.find(off);
        return it == f->values.end() ? 0 : it->second;
    }
    static void write(void*, uint64_t, uint32_t) {}
};

TEST(PipelineCount, CardsWithMorePipelinesThanSlotsAreRefused)
{
    static const vkl_io_ops ops = {FixedRegisters::read, FixedRegisters::write};
    struct Case {
        uint32_t kind, count, expected;
    } cases[] = {
        {3, 1, 1}, {3, 2, 2}, {3, PELLIX_MAGIC_CAFE, 1}, {2, 2, 1}, {0x83, 2, 2},
        {3, 3, 0}, {3, 0, 0}, {3, 0xFFFFFFFFu, 0},
    };
    const uint64_t bus = 0xAB000000ull;
    for (const Case& c : cases) {
        FixedRegisters regs;
        regs.values[0x8000 + PELLIX_REG_KIND] = c.kind;
        regs.values[0x8000 + PELLIX_REG_PIPELINES] = c.count;
        ASSERT_EQ(vkl_io_register(bus, 0x20000, &ops, &regs), 0);
        uintptr_t va = kvkl_map_io_space(bus, 0x20000);
        ASSERT_NE(va, 0u);
        kvkl_reg_window w;
        vkl_setup_window(&w, va, 0);
        EXPECT_FALSE(w.windowed);
        EXPECT_EQ(vkl_read_pipeline_count(&w), c.expected) << c.kind << "/" << c.count;
        kvkl_unmap_io_space(va, 0x20000);
        vkl_io_unregister(bus);
    }
}

class CheckerBitmap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VklCheckBitmapCreate(&ctx_), 0); }
    void TearDown() override
    {
        VklCheckBitmapDestroy(&ctx_);
        EXPECT_EQ(ctx_, nullptr);
    }
    bool bit(uint64_t u) const { return ctx_->bitmap[u / 64] >> (u % 64) & 1; }
    vkl_check_bitmap* ctx_ = nullptr;
};

TEST_F(CheckerBitmap, RangeArithmeticIs64BitAndChecked)
{
    EXPECT_EQ(ctx_->unit_size, 1u);
    struct Case {
        varkel_ioctl_checker_range r;
        uint32_t ratio;
        uint64_t disk;
        int result;
    } cases[] = {
        {{0, 100, 8, 0}, 1, 1000, 0},
        {{0, 100, 8, 200}, 1, 1000, 0},  // ends exactly at the disk's end
        {{0, 100, 8, 201}, 1, 1001, 0},
        {{0, 100, 8, 201}, 1, 1000, -22},  // one sector beyond
        {{0, 0, 8, 0}, 1, 1000, -22},  // no units
        {{0, 10, 3, 0}, 1, 1000, -22},  // not a power of two
        {{0, 10, 256, 0}, 1, 100000, -22},  // too large a unit
        {{UINT64_MAX - 5, 10, 1, 0}, 1, UINT64_MAX, -22},  // start + count wraps
        {{UINT64_MAX / 64, 10, 128, 0}, 1, UINT64_MAX, -22},  // x unit size wraps
        {{0, 10, 1, UINT64_MAX - 5}, 1, UINT64_MAX, -22},  // + offset wraps
        {{0, 10, 8, UINT64_MAX / 4}, 8, UINT64_MAX, -22},  // ratio x offset wraps
        // Beyond the 32-bit sector space: the last sector is kept in full.
        {{0x100000000ull, 16, 8, 0}, 1, 0x1000000000ull, 0},
    };
    for (const Case& c : cases) {
        ctx_->active = 0;
        EXPECT_EQ(vkl_check_bitmap_set_range(ctx_, &c.r, c.ratio, c.disk), c.result)
            << c.r.start_unit << "+" << c.r.unit_count << "x" << c.r.unit_size << "@" << c.r.offset;
    }
    EXPECT_EQ(ctx_->first_sector, 0x800000000ull);
    EXPECT_EQ(ctx_->last_sector, 0x800000000ull + 16 * 8 - 1);
}

TEST_F(CheckerBitmap, MarksOnlyUnitsInsideTheWindow)
{
    // Units of 4 external = 8 internal sectors, from unit 10, 100 units, offset 6.
    varkel_ioctl_checker_range r{10, 100, 4, 6};
    ASSERT_EQ(vkl_check_bitmap_set_range(ctx_, &r, 2, 1000), 0);
    EXPECT_EQ(ctx_->base, 12u);
    EXPECT_EQ(ctx_->unit_size, 8u);
    EXPECT_EQ(ctx_->first_sector, 92u);  // 8 x 10 + 12
    EXPECT_EQ(ctx_->last_sector, 891u);  // 92 + 800 - 1
    struct Mark {
        uint64_t start;
        uint32_t count;
    } marks[] = {{0, 92}, {892, 50}, {92, 1}, {99, 2}, {880, 100}, {UINT64_MAX - 2, 10}};
    for (const Mark& m : marks) {
        vkl_sector_range range{m.start, m.count};
        EXPECT_EQ(VklCheckBitmapMarkRange(ctx_, &range), 0);
    }
    EXPECT_TRUE(bit(0));  // sector 92
    EXPECT_TRUE(bit(1));  // sectors 99..100 reach unit 1
    EXPECT_FALSE(bit(2));
    EXPECT_TRUE(bit(98));  // 880 is in unit 98
    EXPECT_TRUE(bit(99));
    int set = 0;
    for (uint64_t u = 0; u < 100; ++u) set += bit(u);
    EXPECT_EQ(set, 4);
    // A second, smaller range reuses and clears the bitmap.
    varkel_ioctl_checker_range small{0, 10, 1, 0};
    ASSERT_EQ(vkl_check_bitmap_set_range(ctx_, &small, 1, 1000), 0);
    EXPECT_FALSE(bit(0));
    EXPECT_FALSE(bit(99));
}

}  // namespace
