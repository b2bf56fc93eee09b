// The NAND array gives the memory of cells programmed long ago back to the
// kernel (written back, then dropped from the page cache and from its own
// mapping, on a thread of its own): what it let go still reads as
// programmed, through the file and through the mapping, in the same process,
// after a reopen and after a kill of the process, including pages programmed
// again after an erase. The windows are shortened so that a few blocks reach
// them, and the work is handed over every few pages; pages straddle memory
// pages (the pad page is no multiple of 4 KiB), so the memory pages a page
// shares with its neighbours are dropped with one or the other.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/nand/array.h"
#include "sim/nand/layout.h"

namespace {

using namespace talvex::sim::nand;

constexpr ArrayShape kShape{2, 5, 16, 4320, 8};  // banks, pads, pages per block, pad page bytes, blocks
constexpr uint32_t kData = 4;  // data pads 0-3, parity on pad 4
constexpr uint32_t kRaw = kData * 4320;
constexpr uint64_t kPageBytes = uint64_t(kShape.pads) * kShape.pad_page_bytes;

std::vector<uint8_t> pattern(uint32_t bank, uint32_t block, uint32_t page, uint32_t round)
{
    std::vector<uint8_t> raw(kRaw);
    for (uint32_t i = 0; i < kRaw; i++) raw[i] = uint8_t(i * 7 + bank * 31 + block * 13 + page * 5 + round * 101);
    return raw;
}

class NandArrayRecycling : public ::testing::Test {
protected:
    std::string dir;
    std::unique_ptr<NandArray> array;

    void SetUp() override
    {
        dir = (std::filesystem::temp_directory_path() / "talvex-array-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        reopen();
    }
    void TearDown() override
    {
        array.reset();
        std::filesystem::remove_all(dir);
    }
    void reopen()
    {
        array.reset();
        array = std::make_unique<NandArray>();
        std::string error;
        ASSERT_TRUE(array->open(dir, kShape, error)) << error;
        array->set_recycling(3 * kPageBytes, 7 * kPageBytes, 2 * kPageBytes);
    }
    void program_block(uint32_t bank, uint32_t block, uint32_t round)
    {
        for (uint32_t page = 0; page < kShape.pages_per_block; page++) {
            const std::vector<uint8_t> raw = pattern(bank, block, page, round);
            array->program_plane(bank, block, page, PlaneProgram{raw.data(), kRaw, (1u << kData) - 1, kData, 0x1F});
        }
    }
    // Each page read often enough to go through the file first, then the mapping.
    void expect_block(uint32_t bank, uint32_t block, uint32_t round)
    {
        std::vector<uint8_t> got(kRaw), pad(kShape.pad_page_bytes);
        for (uint32_t page = 0; page < kShape.pages_per_block; page++) {
            const std::vector<uint8_t> want = pattern(bank, block, page, round);
            NandArray::PageView v = array->page(bank, block, page);
            for (int read = 0; read < 10; read++) {
                std::fill(got.begin(), got.end(), 0);
                v.read_cells(0, kRaw, got.data());
                ASSERT_EQ(got, want) << "bank " << bank << " block " << block << " page " << page << " read " << read;
            }
            array->read(bank, block, page, 1, 0, kShape.pad_page_bytes, pad.data());
            for (uint32_t x = 0; x < kShape.pad_page_bytes; x++)
                ASSERT_EQ(pad[x], want[x * kData + 1]) << "pad 1 byte " << x << " of page " << page;
        }
    }
};

TEST_F(NandArrayRecycling, CellsLetGoReadAsProgrammed)
{
    for (uint32_t bank = 0; bank < kShape.banks; bank++)
        for (uint32_t block = 0; block < kShape.block_addr_limit; block++) program_block(bank, block, 0);
    // All but the last seven pages were dropped (their memory pages shared
    // with the eighth last stay).
    const uint64_t all = uint64_t(kShape.banks) * kShape.block_addr_limit * kShape.pages_per_block * kPageBytes;
    EXPECT_GE(array->recycled(), all - 8 * kPageBytes);
    for (uint32_t bank = 0; bank < kShape.banks; bank++)
        for (uint32_t block = 0; block < kShape.block_addr_limit; block++) expect_block(bank, block, 0);

    // Blocks erased and programmed again keep their places in the file.
    for (uint32_t block = 0; block < kShape.block_addr_limit; block += 2) {
        array->erase(1, block, 0x1F);
        program_block(1, block, 1);
    }
    array->recycled();
    for (uint32_t block = 0; block < kShape.block_addr_limit; block++) expect_block(1, block, block % 2 ? 0 : 1);

    reopen();
    for (uint32_t bank = 0; bank < kShape.banks; bank++)
        for (uint32_t block = 0; block < kShape.block_addr_limit; block++)
            expect_block(bank, block, bank == 1 && block % 2 == 0 ? 1 : 0);
}

// Cells read through the mapping stay mapped only within a budget: the
// memory pages mapped longest ago leave the mapping (with what their fault
// mapped around them) and are read through the file again, so that reading
// a card all over, as attaches and detaches over new checkpoints do, does
// not pile up resident memory. Programs let nothing go here (their windows
// are beyond the card).
TEST_F(NandArrayRecycling, ReadsKeepOnlyTheirBudgetMapped)
{
    const uint64_t budget = 16 * 4096;
    array->set_recycling(uint64_t(1) << 40, uint64_t(1) << 40, 2 * kPageBytes, budget);
    for (uint32_t bank = 0; bank < kShape.banks; bank++)
        for (uint32_t block = 0; block < kShape.block_addr_limit; block++) program_block(bank, block, 3);
    for (int pass = 0; pass < 2; pass++)
        for (uint32_t bank = 0; bank < kShape.banks; bank++)
            for (uint32_t block = 0; block < kShape.block_addr_limit; block++) expect_block(bank, block, 3);
    array->recycled();
    // The resident kilobytes of this process's mapping of nand.data.
    std::FILE* f = std::fopen("/proc/self/smaps", "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    bool data = false;
    uint64_t kb = 0;
    const std::string file = dir + "/nand.data";
    while (std::fgets(line, sizeof line, f)) {
        const char* dash = std::strchr(line, '-');
        const char* space = std::strchr(line, ' ');
        if (dash && space && dash < space)  // a mapping's first line: its range, ..., its file
            data = std::strstr(line, file.c_str()) != nullptr;
        else if (data && std::strncmp(line, "Rss:", 4) == 0)
            kb += std::strtoull(line + 4, nullptr, 10);
    }
    std::fclose(f);
    const uint64_t all = uint64_t(kShape.banks) * kShape.block_addr_limit * kShape.pages_per_block * kPageBytes;
    std::printf("nand.data resident through the mapping: %llu KiB of %llu KiB read (budget %llu KiB)\n",
                static_cast<unsigned long long>(kb), static_cast<unsigned long long>(all / 1024),
                static_cast<unsigned long long>(budget / 1024));
    // A fault maps up to 64 KiB around its page: each page within the
    // budget may hold that much.
    EXPECT_LE(kb * 1024, budget / 4096 * 65536);
}

// A kill of the process keeps every program, those whose cells were let go
// and those still in memory, as a power cut after them would.
TEST_F(NandArrayRecycling, AKillKeepsCellsLetGo)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        for (uint32_t bank = 0; bank < kShape.banks; bank++)
            for (uint32_t block = 0; block < kShape.block_addr_limit; block++) program_block(bank, block, 2);
        const char c = array->recycled() > 0 ? 'R' : 'N';
        if (::write(ready[1], &c, 1) != 1) _exit(2);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool told = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(told);
    ASSERT_EQ(c, 'R') << "the child let nothing go";

    reopen();
    for (uint32_t bank = 0; bank < kShape.banks; bank++)
        for (uint32_t block = 0; block < kShape.block_addr_limit; block++) expect_block(bank, block, 2);
}

}  // namespace

namespace {

// A process forked after the recycling thread started (the kill tests' host,
// a tool started from a test) has the array but not the thread: it starts one
// of its own, and ends without waiting on the parent's.
TEST_F(NandArrayRecycling, AForkedProcessRecyclesOnItsOwnAndEnds)
{
    for (uint32_t block = 0; block < kShape.block_addr_limit; block++) program_block(0, block, 3);
    ASSERT_GT(array->recycled(), 0u) << "the thread never ran before the fork";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(600);  // a hang shows as a signal, not as a stuck test
        const uint64_t before = array->recycled();
        for (uint32_t block = 0; block < kShape.block_addr_limit; block++) program_block(1, block, 3);
        const bool more = array->recycled() > before;
        array.reset();
        _exit(more ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "the child died of signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the child let nothing go";
    array->recycled();
    reopen();
    for (uint32_t bank = 0; bank < kShape.banks; bank++)
        for (uint32_t block = 0; block < kShape.block_addr_limit; block++) expect_block(bank, block, 3);
}

}  // namespace

// A page record on file that no program could have written fails the open
// with the block and page named, wherever in its block it lies and whichever
// test alone it fails (the check folds a block's records before it looks at
// them one by one); a record a program did write opens.
// A page moved between arrays (a split or merge of the card's pads) is
// stored through the files as a program is: an image without room fails the
// store with StoreFailed, and the page reads as before (here: erased) or as
// a program cut off, never as data: neither a fault of the mapping nor a
// record over cells that were never stored. With room the moved cells read back, a pad given in part
// keeping the rest of its bytes, and what a pad was meant to hold as given.
TEST_F(NandArrayRecycling, AMovedPageIsStoredThroughTheFilesOrNotAtAll)
{
    const uint32_t ppb = kShape.pad_page_bytes;
    std::vector<std::vector<uint8_t>> cells(kShape.pads), meant(kShape.pads);
    std::vector<NandArray::PadPage> pads(kShape.pads);
    for (uint32_t pad = 0; pad < kShape.pads; pad++) {
        cells[pad].assign(ppb, uint8_t(0x30 + pad));
        pads[pad].cells = cells[pad].data();
        pads[pad].written = true;
    }
    pads[1].length = 100;  // the rest of pad 1 stays as the array holds it
    meant[2].assign(ppb, 0xA5);
    pads[2].meant = meant[2].data();
    array->erase(0, 3, 0x1F);
    array->set_full(true);
    EXPECT_THROW(array->store_foreign(0, 3, 2, pads), StoreFailed);
    for (uint32_t pad = 0; pad < kShape.pads; pad++)
        EXPECT_TRUE(!array->programmed(0, 3, 2, pad) || array->torn(0, 3, 2, pad)) << "pad " << pad << " reads as data";
    EXPECT_THROW(array->store_foreign(1, 6, 0, pads), StoreFailed) << "a block the image never held";
    EXPECT_EQ(array->page_record(1, 6, 0), nullptr);
    array->set_full(false);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "after a reopen" : "at once");
        if (round == 0)
            array->store_foreign(0, 3, 2, pads);
        else
            reopen();
        std::vector<uint8_t> got(ppb);
        for (uint32_t pad = 0; pad < kShape.pads; pad++) {
            array->read(0, 3, 2, pad, 0, ppb, got.data());
            for (uint32_t x = 0; x < ppb; x++) {
                const uint8_t want = pad == 1 && x >= 100 ? 0x00 : uint8_t(0x30 + pad);
                ASSERT_EQ(got[x], want) << "pad " << pad << " byte " << x;
            }
        }
        NandArray::PageView v = array->page(0, 3, 2);
        ASSERT_NE(v.rec, nullptr);
        EXPECT_EQ(v.rec->foreign, 1u);
        PadView w = v.pad_written(2);
        ASSERT_NE(w.base, nullptr);
        EXPECT_EQ(*w.at(0), 0xA5);
        EXPECT_EQ(*w.at(ppb - 1), 0xA5);
    }
}

TEST(NandArrayRecords, ARecordNoProgramWroteFailsTheOpenNamingItsPage)
{
    std::string dir = (std::filesystem::temp_directory_path() / "talvex-array-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    {
        NandArray a;
        std::string error;
        ASSERT_TRUE(a.open(dir, kShape, error)) << error;
        for (uint32_t page = 0; page < 6; page++) {
            const std::vector<uint8_t> raw = pattern(0, 2, page, 0);
            a.program_plane(0, 2, page, PlaneProgram{raw.data(), kRaw, (1u << kData) - 1, kData, 0x1F});
        }
    }
    // Page 0's record, found by its layout (data pads, parity pad, raw bytes,
    // not foreign) near the start of the file.
    const std::string pages = dir + "/nand.pages";
    FILE* f = fopen(pages.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> head(1 << 20);
    head.resize(fread(head.data(), 1, head.size(), f));
    const uint32_t layout[4] = {(1u << kData) - 1, kData, kRaw, 0};
    size_t first = head.size();
    for (size_t at = 0; at + 32 <= head.size() && first == head.size(); at += 4)
        if (std::memcmp(head.data() + at + 16, layout, sizeof layout) == 0) first = at;
    ASSERT_LT(first + 6 * sizeof(PageRecord), head.size());
    const size_t page5 = first + 5 * sizeof(PageRecord);
    const struct {
        const char* what;
        size_t field;  // uint32_t index in the record
        uint32_t value;
        bool opens;
    } table[] = {
        {"as programmed", 4, (1u << kData) - 1, true},   {"a pad past the array torn", 1, 1u << kShape.pads, false},
        {"parity on no pad", 5, kShape.pads, false},     {"foreign not 0 or 1", 7, 2, false},
        {"raw bytes beyond its data pads", 4, 1, false}, {"raw bytes with no data pad", 4, 0, false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        const size_t at = page5 + 4 * c.field;
        ASSERT_EQ(fseek(f, long(at), SEEK_SET), 0);
        ASSERT_EQ(fwrite(&c.value, 4, 1, f), 1u);
        ASSERT_EQ(fflush(f), 0);
        {
            NandArray a;
            std::string error;
            EXPECT_EQ(a.open(dir, kShape, error), c.opens) << error;
            if (!c.opens) {
                EXPECT_NE(error.find("nand.pages holds a page record no program wrote"), std::string::npos) << error;
                EXPECT_NE(error.find(", page 5)"), std::string::npos) << error;
            }
        }
        ASSERT_EQ(fseek(f, long(at), SEEK_SET), 0);
        ASSERT_EQ(fwrite(head.data() + at, 4, 1, f), 1u);
        ASSERT_EQ(fflush(f), 0);
    }
    fclose(f);
    std::filesystem::remove_all(dir);
}

// A new array whose first record finds no room (its file system is full)
// fails the open with the reason, instead of throwing out of it.
TEST(NandArrayRecords, ANewArrayWithoutRoomFailsTheOpenWithTheReason)
{
    std::string dir = (std::filesystem::temp_directory_path() / "talvex-array-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // The full device itself in the array's place (an image file is never
    // opened through a link): made by root on a file system that allows devices.
    struct stat full;
    if (::stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode) ||
        ::mknod((dir + "/nand.blocks").c_str(), S_IFCHR | 0600, full.st_rdev) != 0 ||
        ::close(::open((dir + "/nand.blocks").c_str(), O_RDWR)) != 0) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "needs a full device in a temporary directory: run as root, with devices allowed there";
    }
    {
        NandArray a;
        std::string error;
        EXPECT_FALSE(a.open(dir, kShape, error));
        EXPECT_NE(error.find("nand.blocks"), std::string::npos) << error;
        EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
    }
    std::filesystem::remove_all(dir);
}

// An array of more blocks than the open's check reads in one piece: a
// record no program wrote in the last block's slot fails the open, named by
// its slot and page, as one in the first does.
TEST(NandArrayRecords, ARecordNoProgramWroteFailsTheOpenInTheLastOfManyBlocks)
{
    constexpr ArrayShape shape{2, 5, 16, 4320, 1100};
    constexpr size_t slots = size_t(shape.banks) * shape.block_addr_limit;
    static_assert(slots * shape.pages_per_block * sizeof(PageRecord) > (size_t(1) << 20));
    std::string dir = (std::filesystem::temp_directory_path() / "talvex-array-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    {
        NandArray a;
        std::string error;
        ASSERT_TRUE(a.open(dir, shape, error)) << error;
        for (uint32_t bank = 0; bank < shape.banks; bank++)
            for (uint32_t block = 0; block < shape.block_addr_limit; block++)
                a.erase(bank, block, (1u << shape.pads) - 1);
        const std::vector<uint8_t> raw = pattern(1, shape.block_addr_limit - 1, 5, 0);
        a.program_plane(1, shape.block_addr_limit - 1, 5,
                        PlaneProgram{raw.data(), kRaw, (1u << kData) - 1, kData, 0x1F});
    }
    const size_t at = ((slots - 1) * shape.pages_per_block + 5) * sizeof(PageRecord) + 4 * 5;  // its parity pad
    FILE* f = fopen((dir + "/nand.pages").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    uint32_t parity = 0;
    ASSERT_EQ(fseek(f, long(at), SEEK_SET), 0);
    ASSERT_EQ(fread(&parity, 4, 1, f), 1u);
    ASSERT_EQ(parity, kData);  // the program's record is where the slot order puts it
    for (const uint32_t value : {kData, shape.pads}) {
        ASSERT_EQ(fseek(f, long(at), SEEK_SET), 0);
        ASSERT_EQ(fwrite(&value, 4, 1, f), 1u);
        ASSERT_EQ(fflush(f), 0);
        NandArray a;
        std::string error;
        const bool opens = value == kData;
        EXPECT_EQ(a.open(dir, shape, error), opens) << error;
        if (!opens) {
            EXPECT_NE(error.find("no program wrote (block " + std::to_string(slots - 1) + ", page 5)"),
                      std::string::npos)
                << error;
        }
    }
    fclose(f);
    std::filesystem::remove_all(dir);
}

// A plane programmed from a page's payload chunks (the raw stream never made)
// holds on every pad, the parity pad included, what the same plane programmed
// from the made raw stream holds: planes that start inside a chunk or inside
// its check bytes, end in a part row, chunks shorter than a row.
TEST(NandLayout, ChunkedPayloadProgramsWhatItsRawStreamDoes)
{
    struct Case {
        uint32_t chunk, check, at, r, d;
    };
    const Case cases[] = {
        {1024, 72, 0, 4 * 1096, 4}, {1024, 72, 1096 * 3, 2 * 1096, 4},
        {1024, 72, 1000, 3001, 3},  {1024, 72, 1030, 4 * 1024, 4},
        {5, 3, 2, 997, 4},          {24, 8, 0, 4320, 1},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        const uint32_t rc = c.chunk + c.check, chunks = (c.at + c.r) / rc + 1;
        std::vector<uint8_t> payload(size_t(chunks) * c.chunk), raw(size_t(chunks) * rc, 0);
        for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
        for (uint32_t k = 0; k < chunks; k++)
            std::memcpy(raw.data() + size_t(k) * rc, payload.data() + size_t(k) * c.chunk, c.chunk);
        const ChunkedRaw chunked{payload.data(), c.chunk, c.check};
        const uint32_t rows = c.r / c.d;
        std::vector<uint8_t> want(rows), got(rows);
        row_parity(raw.data() + c.at, c.d, rows, want.data());
        row_parity(chunked, c.at, c.d, rows, got.data());
        EXPECT_EQ(got, want) << "chunk " << c.chunk << " at " << c.at << " d " << c.d;

        const ArrayShape shape{1, c.d + 1, 4, 4320, 4};
        std::string dir[2], error;
        NandArray a[2];
        for (int i = 0; i < 2; i++) {
            dir[i] = (std::filesystem::temp_directory_path() / "talvex-chunked-XXXXXX").string();
            ASSERT_NE(mkdtemp(dir[i].data()), nullptr);
            ASSERT_TRUE(a[i].open(dir[i], shape, error)) << error;
        }
        const uint32_t data = (1u << c.d) - 1, all = (1u << (c.d + 1)) - 1;
        a[0].program_plane(0, 1, 2, PlaneProgram{raw.data() + c.at, c.r, data, c.d, all});
        PlaneProgram from{nullptr, c.r, data, c.d, all};
        from.chunked = chunked;
        from.chunked_at = c.at;
        a[1].program_plane(0, 1, 2, from);
        for (uint32_t pad = 0; pad <= c.d; pad++) {
            std::vector<uint8_t> x(4320), y(4320);
            a[0].read(0, 1, 2, pad, 0, 4320, x.data());
            a[1].read(0, 1, 2, pad, 0, 4320, y.data());
            ASSERT_EQ(x, y) << "pad " << pad << ", chunk " << c.chunk << " at " << c.at << " d " << c.d;
        }
        for (auto& d : dir) std::filesystem::remove_all(d);
    }
}

// Every row length a bank can have (and one past it), over streams whose
// rows end anywhere near the stream's end: the parity pad's bytes are each
// row's bytes XORed, whatever the stream holds.
TEST(NandLayout, RowParityIsEachRowsBytesXored)
{
    std::mt19937 rng(7);
    for (uint32_t d = 1; d <= 33; d++)
        for (uint32_t rows : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 31u, 4320u})
            for (int fill : {0x00, 0xFF, -1}) {
                std::vector<uint8_t> stream(size_t(rows) * d);
                for (uint8_t& b : stream) b = fill < 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(fill);
                std::vector<uint8_t> want(rows), got(rows + 1, 0xA5);
                for (uint32_t x = 0; x < rows; x++)
                    for (uint32_t k = 0; k < d; k++) want[x] ^= stream[size_t(x) * d + k];
                // The stream is exactly its rows long: reading past it is a fault
                // the sanitizers see.
                row_parity(stream.data(), d, rows, got.data());
                ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + rows), want)
                    << d << " bytes a row, " << rows << " rows, fill " << fill;
                ASSERT_EQ(got[rows], 0xA5) << "wrote past its rows";
            }
}
