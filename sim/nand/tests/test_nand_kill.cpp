// A kill of the process that runs the card is a power cut: a child process
// drives the NAND side (erases, programs in two halves, flushes) over the
// card image and is killed with SIGKILL at random points. Each reopen must
// show only states the hardware allows: every chunk reads as what was
// written, as erased, as the power-cut flush's padded page (when armed), or
// as an ECC error; never as other data without an error. With the flush
// armed, a page left partly filled is programmed at the reopen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "sim/nand/tests/support/rig.h"
#include "talvex/card_consts.h"

using namespace nandtest;

namespace {

constexpr uint32_t pages = 4, first_items = 7;  // first half: seven whole 4 KiB items
const uint32_t blocks[] = {4, 5};

std::vector<uint8_t> data_of(const Geo& g, uint32_t block, uint32_t page)
{
    return pattern(g.plane_payload, block * 100 + page);
}

void mark(int fd, char c)
{
    if (::write(fd, &c, 1) != 1) _exit(2);
}

// The child: arms the flush or not, then erases and programs for ever. With
// `stop_open`, it stops for good (until killed) with page 2 of block 5 half
// filled.
[[noreturn]] void child(Rig& rig, int fd, bool armed, bool stop_open)
{
    const Geo& g = rig.geo();
    rig.ctx().write(3088, armed ? 1 : 0, WriteOrigin::mmio);
    for (;;)
        for (uint32_t block : blocks) {
            std::vector<RingEntry> r;
            add_erase(r, 0, row_of(block, 0, g.page_bits));
            rig.replay(r);
            mark(fd, 'E');
            for (uint32_t page = 0; page < pages; page++) {
                auto d = data_of(g, block, page);
                uint32_t half = first_items * 4096;
                r.clear();
                add_program(r, g, 0, {{row_of(block, page, g.page_bits), g.plane_raw, 0x7F, 7}});
                add_raw(r, half, false);
                add_raw(r, g.plane_payload - half, false);
                rig.replay(r);
                rig.dma({d.begin(), d.begin() + half});
                mark(fd, 'H');
                if (stop_open && block == 5 && page == 2)
                    for (;;) ::pause();
                rig.dma({d.begin() + half, d.end()});
                r.clear();
                add_flush(r);
                rig.replay(r);
                mark(fd, 'F');
            }
        }
}

// Reads a whole page; the chunks that came with an ECC event, and the bytes.
// `serial`: the channel's chunk serial of the read's first chunk (advanced).
std::vector<bool> read_page(Rig& rig, uint32_t row, std::vector<uint8_t>& got, uint32_t& serial)
{
    const Geo& g = rig.geo();
    uint32_t chunks = g.plane_raw / g.raw_chunk;
    rig.take_records();
    rig.ctx().read_data.clear();
    std::vector<RingEntry> r;
    add_read(r, g, 0, row, 0, g.plane_raw, 0x7F);
    add_depkt_bytes(r, 0, g.plane_payload);
    rig.replay(r);
    std::vector<bool> event(chunks, false);
    for (uint32_t guard = 0; guard <= chunks; guard++) {
        bool any = false;
        for (const Record& rec : rig.take_records())
            if (rec.type() == 0x0F) {
                if (rec.payload[0] - serial < chunks) event[rec.payload[0] - serial] = true;
                any = true;
            }
        if (!any) break;
        rig.ctx().write(1024, 0xFFFFFFFF, WriteOrigin::mmio);  // nothing located: deliver as read
    }
    got = rig.ctx().read_data;
    serial += chunks;
    return event;
}

TEST(NandKill, KilledHostLeavesOnlyAllowedStates)
{
    Rig rig;
    const Geo& g = rig.geo();
    std::mt19937 rng(1234);
    const int rounds = 10;
    for (int round = 0; round < rounds; round++) {
        bool armed = round % 2 == 0, stop_open = round == 0;
        SCOPED_TRACE("round " + std::to_string(round) + (armed ? " armed" : " not armed"));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            child(rig, fds[1], armed, stop_open);
        }
        ::close(fds[1]);
        // Stop it after a random number of steps (or once it holds its half
        // page): it is killed wherever it is by then.
        uint32_t steps = stop_open ? ~0u : 1 + rng() % 30, seen = 0;
        std::string marks;
        char c;
        while (seen < steps && ::read(fds[0], &c, 1) == 1) {
            marks += c;
            seen++;
            if (stop_open && marks.size() >= 2 && marks.back() == 'H' &&
                std::count(marks.begin(), marks.end(), 'H') == int(pages + 3))
                break;  // block 5, page 2 half filled
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status));

        rig.reopen();
        uint32_t serial = 0;
        for (uint32_t block : blocks)
            for (uint32_t page = 0; page < pages; page++) {
                SCOPED_TRACE("block " + std::to_string(block) + " page " + std::to_string(page));
                auto want = data_of(g, block, page);
                std::vector<uint8_t> padded(want.begin(), want.begin() + first_items * 4096);
                padded.resize(g.plane_payload, talvex::card::nand_powercut_pad_byte);
                std::vector<uint8_t> got;
                auto event = read_page(rig, row_of(block, page, g.page_bits), got, serial);
                ASSERT_EQ(got.size(), g.plane_payload);
                bool flushed_pad = false;
                for (uint32_t k = 0; k < event.size(); k++) {
                    if (event[k]) continue;  // an ECC event: not silent
                    auto at = [&](const std::vector<uint8_t>& v) {
                        return std::equal(got.begin() + k * g.chunk, got.begin() + (k + 1) * g.chunk,
                                          v.begin() + k * g.chunk);
                    };
                    bool erased = std::all_of(got.begin() + k * g.chunk, got.begin() + (k + 1) * g.chunk,
                                              [](uint8_t b) { return b == 0xFF; });
                    // A padded page may also be left from an earlier armed round.
                    bool pad = at(padded) && !at(want);
                    flushed_pad |= pad;
                    EXPECT_TRUE(at(want) || erased || pad) << "chunk " << k << " is silent other data";
                }
                if (stop_open && block == 5 && page == 2) {
                    EXPECT_TRUE(flushed_pad) << "the armed flush programs the half page at the reopen";
                    EXPECT_EQ(got, padded);
                }
            }
        EXPECT_TRUE(rig.ctx().faults.empty()) << rig.ctx().faults[0];
    }
}

// A kill at each store of a page program, forced by the channel's step hook
// (not by timing): the journal naming the program, the cells programmed, the
// write-buffer slot given back. Armed, the capacitor would finish the program
// or redo it from the write buffer; not armed, an unfinished program is torn.
// Either way the page is programmed once: a second reopen finds nothing left
// to program and no driver fault.
TEST(NandKill, AKillAtEachStoreOfAProgramLeavesThePageWholeOrTorn)
{
    struct Case {
        ProgramStep step;
        bool armed;
        bool whole;  // the page reads as written (else: torn, every chunk an ECC event)
    };
    const Case cases[] = {
        {ProgramStep::journalled, true, true},   {ProgramStep::programmed, true, true},
        {ProgramStep::released, true, true},     {ProgramStep::journalled, false, false},
        {ProgramStep::programmed, false, false}, {ProgramStep::released, false, true},
    };
    const uint32_t block = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE("step " + std::to_string(int(c.step)) + (c.armed ? " armed" : " not armed"));
        Rig rig;
        const Geo& g = rig.geo();
        auto want = data_of(g, block, 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            rig.ctx().write(3088, c.armed ? 1 : 0, WriteOrigin::mmio);
            std::vector<RingEntry> r;
            add_erase(r, 0, row_of(block, 0, g.page_bits));
            add_program(r, g, 0, {{row_of(block, 0, g.page_bits), g.plane_raw, 0x7F, 7}});
            add_raw(r, g.plane_payload, false);
            rig.replay(r);
            rig.dma(want);
            rig.ch().faults().program_step = [&](ProgramStep s) {
                if (s == c.step) ::raise(SIGKILL);
            };
            r.clear();
            add_flush(r);
            rig.replay(r);
            _exit(3);  // the hook did not fire
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
        for (int reopen = 0; reopen < 2; reopen++) {
            rig.reopen();
            uint32_t serial = 0;
            std::vector<uint8_t> got;
            auto event = read_page(rig, row_of(block, 0, g.page_bits), got, serial);
            if (c.whole) {
                EXPECT_EQ(std::count(event.begin(), event.end(), true), 0);
                EXPECT_TRUE(got == want) << "reopen " << reopen << ": the page does not read as written";
            } else {
                EXPECT_EQ(std::count(event.begin(), event.end(), false), 0) << "reopen " << reopen;
            }
            EXPECT_TRUE(rig.ctx().faults.empty()) << "reopen " << reopen << ": " << rig.ctx().faults[0];
        }
    }
}

// The write buffer and the journal are stored through shared mappings, where
// a store into a hole the file system cannot fill kills the process with
// SIGBUS: their files hold all their blocks once the card is open.
TEST(NandKill, TheFilesStoredThroughMappingsHoldTheirBlocksOnceOpen)
{
    Rig rig;
    for (const char* name : {"nand.wbuf", "nand.journal"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat((rig.dir() + "/" + name).c_str(), &st), 0);
        ASSERT_GT(st.st_size, 0);
        EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size));
    }
}

}  // namespace
