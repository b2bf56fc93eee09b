/*
 * Reads, erases and programs a parallel NOR flash through the card's address, data and control
 * registers. Single bus cycles are gathered into register batches, and command sequences for
 * unlock, erase and buffered program are built from them. dax_nor_program_verify_region ties these
 * together: it checks the range against the protected regions, maps it onto erase blocks, rewrites
 * the blocks that differ and compares everything once more. The part is a state machine, so reads
 * of its content depend on a read-array command having been sent since the last other command. A
 * named semaphore is provided for callers to serialise their access.
 */
#include "lib/fw/dax_nor_flash.h"

#include "lib/fw/dax_fw_clock.h"
#include "lib/fw/dax_prog.h"
#include "os/win32/win32.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

namespace {

// The Intel-style command set. Erase, unlock and buffered program each take a second step,
// CMD_CONFIRM, before the part acts.
enum : uint16_t {
    CMD_READ_ARRAY = 0xFF,
    CMD_READ_ID = 0x90,
    CMD_STATUS = 0x70,
    CMD_CLEAR = 0x50,
    CMD_ERASE = 0x20,
    CMD_UNLOCK = 0x60,
    CMD_CONFIRM = 0xD0,
    CMD_BUFFERED = 0xE8
};
// Error bits stay set in the part until CMD_CLEAR, so sequences clear them first; otherwise an old
// failure would be read as a new one.
enum : uint16_t { ST_READY = 0x80, ST_ERASE_ERR = 0x20, ST_PROGRAM_ERR = 0x10, ST_LOCKED = 0x02 };
enum : uint32_t { CTL_READ = 5, CTL_WRITE = 3, CTL_IDLE = 1, STROBES = 9, BUFFER_WORDS = 32 };
// What a poll gives when the part never became ready: no ready bit, and every error bit.
constexpr uint16_t kTimedOut = ST_ERASE_ERR | ST_PROGRAM_ERR | ST_LOCKED;

// Addresses are in bytes throughout, but the register takes 16-bit word addresses: 0x1DE0000 is
// written as 0xEF0000.
void set_address(dax_register_context* c, uint32_t byte_address)
{
    dax_prog_write(c, DAX_PROG_NOR_ADDRESS, byte_address / 2);
}

void command(dax_register_context* c, uint16_t cmd) { dax_nor_bus_write(c, cmd); }

// The bus cycles gathered into a batch: a whole sequence of cycles costs one
// request to the driver instead of a dozen per word.
void set_address(dax_reg_batch& b, uint32_t byte_address) { b.write(DAX_PROG_NOR_ADDRESS, byte_address / 2); }

// The word is in the data register before the write strobe starts, and the return to idle ends the
// cycle.
void bus_write(dax_reg_batch& b, uint16_t word)
{
    b.write(DAX_PROG_NOR_DATA, word);
    b.write(DAX_PROG_NOR_CONTROL, CTL_WRITE, STROBES);
    b.write(DAX_PROG_NOR_CONTROL, CTL_IDLE);
}

void command(dax_reg_batch& b, uint16_t cmd) { bus_write(b, cmd); }

// `out` is filled when the batch is sent, not here. It must stay alive until then, and its value
// counts only after a flush or the end of the batch's life.
void bus_read(dax_reg_batch& b, uint32_t* out)
{
    b.write(DAX_PROG_NOR_CONTROL, CTL_READ, STROBES);
    b.read(DAX_PROG_NOR_DATA, out);
    b.write(DAX_PROG_NOR_CONTROL, CTL_IDLE);
}

// `count` words from `byte_address` on, in read-array mode: the address and
// one bus read each, sent in as few requests as the batch allows.
void array_words(dax_register_context* c, uint32_t byte_address, uint32_t count, uint32_t* out)
{
    // The batch goes out at the latest when it is destroyed on return, so `out` is complete for
    // the caller. The part must already be in read-array mode, or status or ID words would come
    // back.
    dax_reg_batch b(c);
    for (uint32_t k = 0; k < count; ++k) {
        set_address(b, byte_address + 2 * k);
        bus_read(b, &out[k]);
    }
}

// How many words are read ahead at once when a block is compared.
constexpr uint32_t kCompareWords = 1024;

// The index of the first of `count` words from `byte_address` on that
// differs from `want`, or `count` when all match.
// `compared` (when given) hears the words compared so far.
uint32_t first_difference(dax_register_context* c, uint32_t byte_address, const uint16_t* want, uint32_t count,
                          const std::function<void(uint32_t)>& compared = nullptr)
{
    // Reads and compares 1,024 words at a time, so a 65,536-word block takes up to 64 chunks and
    // an early difference saves the rest. `compared` is called only after a chunk that matches in
    // full.
    std::vector<uint32_t> got(std::min(count, kCompareWords));
    for (uint32_t at = 0; at < count; at += kCompareWords) {
        const uint32_t n = std::min(kCompareWords, count - at);
        array_words(c, byte_address + 2 * at, n, got.data());
        for (uint32_t k = 0; k < n; ++k)
            if (static_cast<uint16_t>(got[k]) != want[at + k]) return at + k;
        if (compared) compared(at + n);
    }
    return count;
}

// Reads the status until ready. The pause between polls grows to a
// millisecond, so that a part that never gets ready costs few requests.
uint16_t poll_ready(dax_register_context* c, uint32_t timeout_ms, bool send_status)
{
    // With `send_status` each poll asks for the status anew; without it the part must already be
    // giving status, as it does after a program's confirm. A time-out gives kTimedOut, whose error
    // bits make the callers' tests fail without a separate check.
    const uint64_t deadline = dax_fw_clock_ms() + timeout_ms;
    uint32_t pause = 1;
    for (;;) {
        uint32_t word = 0;
        {
            dax_reg_batch b(c);
            if (send_status) command(b, CMD_STATUS);
            bus_read(b, &word);
        }
        const uint16_t s = static_cast<uint16_t>(word);
        if (s & ST_READY) return s;
        if (dax_fw_clock_ms() > deadline) {
            std::fprintf(stderr, "Error: NOR flash not ready (status 0x%x)\n", s);
            return kTimedOut;
        }
        dax_fw_busy_wait_us(pause);
        pause = std::min<uint32_t>(pause * 2, 1000);
    }
}

struct region_bounds {
    uint32_t start, end;
};
// The position is the region's number: dax_nor_region_of casts the index to the enum and
// dax_nor_region_check indexes with it, so the order may not change. Ends are exclusive, and each
// region starts where the one before it ends.
constexpr region_bounds kRegions[] = {
    {DAX_NOR_FPGA_DEFAULT, DAX_NOR_VERSION_RECORD},
    {DAX_NOR_VERSION_RECORD, DAX_NOR_LEB_BACKUP},
    {DAX_NOR_LEB_BACKUP, DAX_NOR_LEB_BACKUP + DAX_NOR_LEB_BACKUP_BYTES},
};

}  // namespace

dax_nor_region dax_nor_region_of(uint32_t a)
{
    if (a >= DAX_NOR_BYTES) return DAX_NOR_REGION_NONE;
    for (uint32_t r = 0; r < 3; ++r)
        if (a >= kRegions[r].start && a < kRegions[r].end) return static_cast<dax_nor_region>(r);
    // What lies above the backup region counts as option ROM space; an address below the first
    // region belongs to none.
    return a >= DAX_NOR_LEB_BACKUP + DAX_NOR_LEB_BACKUP_BYTES ? DAX_NOR_REGION_OPTROM : DAX_NOR_REGION_NONE;
}

int dax_nor_region_check(dax_nor_region region, uint32_t address, uint32_t length)
{
    // Summed in 64 bits so that it cannot wrap: 0xFFFFFFF0 + 0x20 stays 0x100000010 and is
    // refused, where 32 bits would give 0x10.
    const uint64_t end = uint64_t(address) + length;
    if (length == 0 || end > DAX_NOR_BYTES) {
        std::fprintf(stderr, "Error: NOR range 0x%08x+0x%x runs past the part.\n", address, length);
        return -1;
    }
    // Also keeps the table lookup below in bounds, as the remaining numbers are 0 to 2 or the
    // option ROM.
    if (region > DAX_NOR_REGION_OPTROM) return -1;
    bool ok;
    if (region == DAX_NOR_REGION_OPTROM) {
        // Anywhere in the part, but never over the image, version or backup.
        ok = !(address < kRegions[2].end && end > kRegions[0].start);
    } else {
        ok = address >= kRegions[region].start && end <= kRegions[region].end;
    }
    if (!ok) std::fprintf(stderr, "Error: NOR range 0x%08x+0x%x reaches a protected region.\n", address, length);
    return ok ? 0 : -1;
}

void dax_nor_window_on(dax_register_context* c) { dax_prog_write(c, DAX_PROG_NOR_CONTROL, CTL_IDLE); }

void dax_nor_idle(dax_register_context* c)
{
    dax_prog_write(c, DAX_PROG_NOR_ADDRESS, 0);
    dax_prog_write(c, DAX_PROG_NOR_CONTROL, 0);
}

uint16_t dax_nor_bus_read(dax_register_context* c)
{
    // The inner scope ends the batch, and so sends it, before `w` is read.
    uint32_t w = 0;
    {
        dax_reg_batch b(c);
        bus_read(b, &w);
    }
    return static_cast<uint16_t>(w);
}

void dax_nor_bus_write(dax_register_context* c, uint16_t word)
{
    dax_reg_batch b(c);
    bus_write(b, word);
}

// Writes once more than `count` says, since the bound is inclusive: a count of 9 makes 10 writes.
void dax_nor_control_repeat(dax_register_context* c, uint32_t value, uint32_t count)
{
    for (uint32_t i = 0; i <= count; ++i) dax_prog_write(c, DAX_PROG_NOR_CONTROL, value);
}

// Leaves the part in read-array mode, so content can be read on from here without another command.
uint16_t dax_nor_read_word(dax_register_context* c, uint32_t address)
{
    set_address(c, address);
    command(c, CMD_READ_ARRAY);
    return dax_nor_bus_read(c);
}

uint16_t dax_nor_read_id(dax_register_context* c)
{
    // Written straight to the register because these are word addresses. Through set_address, the
    // 1 used for the device code would be halved to 0 and read the manufacturer again.
    dax_prog_write(c, DAX_PROG_NOR_ADDRESS, 0);
    command(c, CMD_READ_ID);
    (void)dax_nor_bus_read(c);  // manufacturer
    dax_prog_write(c, DAX_PROG_NOR_ADDRESS, 1);
    const uint16_t device = dax_nor_bus_read(c);
    // Without this, later reads would return ID words instead of content.
    command(c, CMD_READ_ARRAY);
    dax_fw_trace(device);
    return device;
}

// The erase blocks in address order, closed by an entry of size 0. The caller owns the array and
// frees it with delete[]; null means an unknown part or no memory.
dax_nor_layout_entry* dax_nor_layout(uint16_t device)
{
    if (device != 0x8919 && device != 0x891C) {
        std::fprintf(stderr, "Error: Unknown flash part.  Device ID=0x%04x\n", device);
        return nullptr;
    }
    auto* t = new (std::nothrow) dax_nor_layout_entry[DAX_NOR_LAYOUT_ENTRIES]();
    if (!t) return nullptr;
    // Sizes are in words while starts are in bytes. 255 main blocks of 0x20000 bytes and 4 small
    // ones of 0x8000 bytes make 0x2000000 bytes, 32 MiB.
    constexpr uint32_t kMain = 0x10000, kParam = 0x4000;
    uint32_t at = 0, i = 0;
    auto add = [&](uint32_t words, uint32_t n) {
        for (uint32_t k = 0; k < n; ++k, ++i) {
            t[i] = {at, words};
            at += words * 2;
        }
    };
    // The two parts differ in which end holds the small blocks: the first has them at the top,
    // from 0x1FE0000 on, the other at the bottom, so its main blocks begin at 0x20000.
    if (device == 0x8919) {
        add(kMain, 255);
        add(kParam, 4);
    } else {
        add(kParam, 4);
        add(kMain, 255);
    }
    t[i] = {0, 0};
    return t;
}

// Unlocks one block and puts the part back into read-array mode whatever the outcome. A time-out
// fails here as well, because kTimedOut carries the program error bit that is tested.
int dax_nor_unlock_block(dax_register_context* c, uint32_t block)
{
    dax_fw_trace(block);
    set_address(c, block);
    command(c, CMD_CLEAR);
    command(c, CMD_UNLOCK);
    command(c, CMD_CONFIRM);
    const uint16_t s = poll_ready(c, DAX_NOR_PROGRAM_TIMEOUT_MS, true);
    command(c, CMD_READ_ARRAY);
    if (s & ST_PROGRAM_ERR) {
        std::fprintf(stderr, "Error: unlock failed addr %08x  status 0x%x\n", block, s);
        return -1;
    }
    return 0;
}

int dax_nor_erase_block(dax_register_context* c, uint32_t block)
{
    dax_fw_trace(block);
    set_address(c, block);
    uint16_t s = 0;
    // The erase is tried first and the block unlocked only when the status says it is locked; the
    // second attempt then repeats the erase. If the block is still reported locked after that, the
    // check below turns it into a failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        command(c, CMD_CLEAR);
        command(c, CMD_ERASE);
        command(c, CMD_CONFIRM);
        s = poll_ready(c, DAX_NOR_ERASE_TIMEOUT_MS, true);
        command(c, CMD_READ_ARRAY);
        if (!(s & ST_LOCKED)) break;
        if (dax_nor_unlock_block(c, block) != 0) return -1;
        set_address(c, block);
    }
    if (s & (ST_ERASE_ERR | ST_LOCKED)) {
        std::fprintf(stderr, "Error: erase failed: block %08x  status 0x%x\n", block, s);
        return -1;
    }
    return 0;
}

namespace {
// One buffered program of up to 32 words at `start`, its 0xE8 and 0xD0 at
// `block`. The cycles go out through `b` in two requests: up to the buffer's
// status, then the words, the confirm and the first status read. The closing
// read-array command stays in `b`, to go with the next piece's first request.
int program_piece(dax_register_context* c, dax_reg_batch& b, const uint16_t* words, uint32_t count, uint32_t block,
                  uint32_t start)
{
    // Longer input is cut to the buffer's 32 words, so callers with more must split it, as
    // program_range does.
    count = std::min<uint32_t>(count, BUFFER_WORDS);
    if (count == 0) return 0;
    set_address(b, block);
    command(b, CMD_CLEAR);
    const uint64_t deadline = dax_fw_clock_ms() + DAX_NOR_PROGRAM_TIMEOUT_MS;
    // The buffer request is repeated until the part answers ready. The flush is needed for
    // `status` to hold the answer before it is tested.
    for (;;) {
        uint32_t status = 0;
        command(b, CMD_BUFFERED);
        bus_read(b, &status);
        b.flush();
        if (status & ST_READY) break;
        if (dax_fw_clock_ms() > deadline) {
            command(b, CMD_READ_ARRAY);
            std::fprintf(stderr, "Error: NOR write buffer not available at %08x\n", block);
            return -1;
        }
    }
    // The part expects the word count less one: 32 words are announced as 31.
    command(b, static_cast<uint16_t>(count - 1));
    for (uint32_t i = 0; i < count; ++i) {
        set_address(b, start + 2 * i);
        bus_write(b, words[i]);
    }
    // The confirm belongs to the block, so the address goes back from the last data word.
    set_address(b, block);
    command(b, CMD_CONFIRM);
    uint32_t first = 0;
    bus_read(b, &first);
    // Sends the confirm before poll_ready runs. That function uses a batch of its own, whose
    // cycles would otherwise reach the part ahead of these.
    b.flush();
    const uint16_t s =
        (first & ST_READY) ? static_cast<uint16_t>(first) : poll_ready(c, DAX_NOR_PROGRAM_TIMEOUT_MS, false);
    command(b, CMD_READ_ARRAY);
    if (s & ST_PROGRAM_ERR) {
        dax_fw_trace(start, s);
        return -1;
    }
    return 0;
}
}  // namespace

// For a single piece. The read-array command still waiting in the batch goes out when `b` is
// destroyed on return.
int dax_nor_program_buffer(dax_register_context* c, const uint16_t* words, uint32_t count, uint32_t block,
                           uint32_t start)
{
    dax_reg_batch b(c);
    return program_piece(c, b, words, count, block, start);
}

namespace {
// The range in pieces; `piece_done` (when given) hears the words done after each piece.
template <typename Done>
int program_range(dax_register_context* c, const uint16_t* words, uint32_t start, uint32_t count, Done piece_done)
{
    dax_fw_trace(start, count);
    dax_reg_batch b(c);
    for (uint32_t done = 0; done < count; done += BUFFER_WORDS) {
        const uint32_t n = std::min<uint32_t>(BUFFER_WORDS, count - done);
        // Programming can only clear bits: a piece of all ones changes nothing
        // and is not sent.
        if (std::all_of(words + done, words + done + n, [](uint16_t w) { return w == 0xFFFF; })) continue;
        // `start` also serves as the block address for each piece, so a range must stay within one
        // erase block and begin at its start. The block has to be erased already, or skipped
        // all-ones pieces would keep their old content.
        if (program_piece(c, b, words + done, n, start, start + 2 * done) != 0) return -1;
        piece_done(done + n);
    }
    return 0;
}
}  // namespace

int dax_nor_program_range(dax_register_context* c, const uint16_t* words, uint32_t start, uint32_t count)
{
    return program_range(c, words, start, count, [](uint32_t) {});
}

// Goes on after a block that fails, so as much as possible is erased, and still returns -1 at the
// end. It covers the whole part, with no regard for the protected regions.
int dax_nor_erase_chip(dax_register_context* c)
{
    dax_nor_layout_entry* t = dax_nor_layout(dax_nor_read_id(c));
    if (!t) return -1;
    int r = 0;
    for (uint32_t i = 0; t[i].size; ++i)
        if (dax_nor_erase_block(c, t[i].start) != 0) r = -1;
    delete[] t;
    return r;
}

// The first length must match exactly, while the second is a lower bound; everything else goes to
// the default place.
uint32_t dax_nor_fpga_target(uint32_t length)
{
    return length == 0x75670C || length >= 9232444 ? DAX_NOR_FPGA_LARGE : DAX_NOR_FPGA_DEFAULT;
}

// Takes the region from the target address, so the range merely has to stay inside the region it
// starts in. Callers that know which region they mean use the variant below, which also refuses a
// wrong target.
int dax_nor_program_verify(dax_register_context* c, const uint8_t* data, uint32_t length, uint32_t target,
                           const dax_nor_progress* progress)
{
    if (target == 0xFFFFFFFF) target = dax_nor_fpga_target(length);
    return dax_nor_program_verify_region(c, dax_nor_region_of(target), data, length, target, progress);
}

int dax_nor_program_verify_region(dax_register_context* c, dax_nor_region region, const uint8_t* data, uint32_t length,
                                  uint32_t target, const dax_nor_progress* progress)
{
    uint64_t last_report = dax_fw_clock_ms();
    // Two passes over the data: programming fills the first 50 percent and verifying the rest.
    // With 0x40000 bytes, the first 0x20000 programmed report 25 and the same bytes verified 75.
    const uint64_t denominator = uint64_t(length) * 2;
    if (target == 0xFFFFFFFF) target = dax_nor_fpga_target(length);
    // Comes before the first access to the part, so a refused range leaves it untouched.
    if (!data || dax_nor_region_check(region, target, length) != 0) return -1;
    // Words of the data, the odd last byte paired with the erased state.
    std::vector<uint16_t> words((length + 1) / 2);
    // Low byte first: the bytes 12 34 56 become 0x3412 and 0xFF56. The first byte of a pair
    // presets the upper half to FF, and the second, when there is one, replaces it.
    for (uint32_t i = 0; i < length; ++i)
        words[i / 2] = static_cast<uint16_t>(i % 2 ? (words[i / 2] & 0x00FF) | data[i] << 8 : 0xFF00 | data[i]);
    const uint32_t total = static_cast<uint32_t>(words.size());

    dax_nor_layout_entry* t = dax_nor_layout(dax_nor_read_id(c));
    if (!t) return -1;
    uint32_t first = 0;
    while (t[first].size && t[first].start < target) ++first;
    // The target must be the start of an erase block, because a rewrite erases from there on, and
    // data in front of an unaligned target would be lost.
    if (!t[first].size || t[first].start != target) {
        std::fprintf(stderr, "Error: Target address 0x%08x is not block aligned.\n", target);
        delete[] t;
        return -1;
    }
    auto tick = [&](uint64_t bytes) {
        if (!progress || !progress->callback) return;
        const uint64_t now = dax_fw_clock_ms();
        // The interval is in microseconds and the clock in milliseconds, hence the division.
        if (now - last_report > progress->interval / 1000) {
            dax_fw_progress_report(progress, static_cast<uint32_t>(bytes * 100 / (denominator ? denominator : 1)));
            last_report = now;
        }
    };

    // Programming pass: a block whose content differs is erased and programmed again.
    uint32_t word = 0;
    for (uint32_t b = first; t[b].size && word < total; ++b) {
        // The last block may be filled in part. If it has to be rewritten, the whole block is
        // erased and the words after the data stay FFFF.
        const uint32_t block_words = std::min(t[b].size, total - word);
        dax_fw_trace(t[b].start);
        // Compares first, so a block that already matches is neither erased nor worn. Erase and
        // program errors do not end the loop by themselves; the next comparison decides. After the
        // sixth failed comparison (attempt 5) the block is given up with a nonzero result.
        for (int attempt = 0;; ++attempt) {
            command(c, CMD_READ_ARRAY);
            const uint32_t k = first_difference(c, t[b].start, words.data() + word, block_words);
            if (k == block_words) break;
            set_address(c, t[b].start + 2 * k);
            command(c, CMD_READ_ARRAY);
            (void)dax_nor_bus_read(c);
            dax_fw_trace(t[b].start + 2 * k);
            const int e = dax_nor_erase_block(c, t[b].start);
            // Progress as the block is written, not only once it is.
            const int p = e == 0 ? program_range(c, words.data() + word, t[b].start, block_words,
                                                 [&](uint32_t done) { tick(uint64_t(word + done) * 2); })
                                 : 0;
            if (attempt == 5) {
                delete[] t;
                return e != 0 ? e : p != 0 ? p : 1;
            }
        }
        word += block_words;
        tick(uint64_t(word) * 2);
    }
    // Verify pass over the same blocks.
    word = 0;
    // Reads everything again after the last erase and write, so damage done to a block by work on
    // a later one is found too.
    for (uint32_t b = first; t[b].size && word < total; ++b) {
        const uint32_t block_words = std::min(t[b].size, total - word);
        command(c, CMD_READ_ARRAY);
        const uint32_t k = first_difference(c, t[b].start, words.data() + word, block_words,
                                            [&](uint32_t done) { tick(length + uint64_t(word + done) * 2); });
        if (k < block_words) {
            const uint16_t again = dax_nor_read_word(c, t[b].start + 2 * k);
            std::fprintf(stderr, "Error: NOR comparison error: BUF %p[%04x] NOR %08x[%04x]\n",
                         static_cast<const void*>(data + 2 * (word + k)), words[word + k], t[b].start + 2 * k, again);
            delete[] t;
            return 1;
        }
        word += block_words;
        tick(length + uint64_t(word) * 2);
    }
    // Reached only when each block has matched in both passes; the failures above return before
    // it.
    dax_prog_write(c, DAX_PROG_FPGA_HANDOVER, 1);
    delete[] t;
    return 0;
}

namespace {
// Guards the handle while it is created and fetched, so two threads cannot both create one.
std::mutex g_sema_lock;
HANDLE g_nor_sema = nullptr;
}  // namespace

int dax_nor_sema_init()
{
    std::lock_guard<std::mutex> g(g_sema_lock);
    if (g_nor_sema) return 0;
    // The name is shared between processes, and the count of 1 admits one holder at a time. Later
    // calls keep the handle that exists.
    g_nor_sema = CreateSemaphoreA(nullptr, 1, 0x7FFFFFFF, "nor_read_sema");
    return g_nor_sema ? 0 : -1;
}

// Null until dax_nor_sema_init has succeeded. The handle stays owned here, so callers wait on it
// and release it but must not close it.
void* dax_nor_sema()
{
    std::lock_guard<std::mutex> g(g_sema_lock);
    return g_nor_sema;
}
