/*
 * Programs an AVR XMEGA microcontroller from a sectioned image, either directly over the PDI port
 * or through PMP requests to a destination address. Both paths share dax_mcu_program_image, which
 * checks the port and the header, opens one of the two transports and then walks the sections,
 * fuses first. The direct path builds on pdi, which turns register accesses into bytes, bytes into
 * PDI instructions, and those into NVM commands. The controller and adapter entry points run that
 * driver under the cross-process semaphore, so dax_pdi_lock_create must come before either. A PDI
 * session starts with dax_pdi_enter and ends with dax_pdi_leave, also when entering failed.
 */
#include "lib/fw/dax_mcu.h"

#include "lib/fw/dax_fw_clock.h"
#include "lib/fw/dax_pmp.h"
#include "lib/fw/dax_prog.h"
#include "os/win32/win32.h"
#include "talvex/le_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// PDI instruction opcodes, then the control and status register numbers. PDI_LDCS and PDI_STCS
// take the register number in their low bits, so a store to CS_CTRL goes out as 0xC0 | 2 = 0xC2.
enum : uint8_t {
    PDI_LDS = 0x0C,
    PDI_STS = 0x4C,
    PDI_LD_INC = 0x24,
    PDI_ST_INC = 0x64,
    PDI_ST_PTR = 0x6B,
    PDI_REPEAT = 0xA1,
    PDI_KEY = 0xE0,
    PDI_LDCS = 0x80,
    PDI_STCS = 0xC0,
    CS_STATUS = 0,
    CS_RESET = 1,
    CS_CTRL = 2,
    NVMEN = 0x02,
    RESET_HOLD = 0x59,
};
// Commands for the part's NVM controller, written to NVM_CMD. The application and boot page writes
// erase the page as part of the command; NVM_WRITE_USIG does not, which is why program_fuses
// erases the user signature row beforehand.
enum : uint8_t {
    NVM_READ_USIG = 0x01,
    NVM_READ_FUSE = 0x07,
    NVM_ERASE_USIG = 0x18,
    NVM_WRITE_USIG = 0x1A,
    NVM_LOAD_BUFFER = 0x23,
    NVM_WRITE_APP = 0x25,
    NVM_ERASE_BUFFER = 0x26,
    NVM_WRITE_BOOT = 0x2D,
    NVM_CHIP_ERASE = 0x40,
    NVM_READ = 0x43,
    NVM_WRITE_FUSE = 0x4C,
};
// The NVM controller's registers as PDI sees them: data space starts at 0x01000000 there.
constexpr uint32_t NVM_CMD = 0x010001CA, NVM_CTRLA = 0x010001CB, NVM_STATUS = 0x010001CF;
constexpr uint8_t kNvmKey[8] = {0xFF, 0x88, 0xD8, 0xCD, 0x45, 0xAB, 0x89, 0x12};
constexpr uint32_t kPortOn = 0x300, kByteTimeoutMs = 1000, kNvmTimeoutMs = 2000;

// Section types: target, size of the target's memory, page-write command.
struct section_kind {
    uint32_t type, target, bytes;
    uint8_t write_command;
};
// The size column caps a section's length before anything of it is written; a fuse section, for
// example, may hold at most 8 bytes. Types that have no row here are skipped by the driver.
constexpr section_kind kSections[] = {
    {1, DAX_MCU_APP, 0x20000, NVM_WRITE_APP},
    {2, DAX_MCU_BOOT, 0x2000, NVM_WRITE_BOOT},
    {3, DAX_MCU_USIG, 0x200, NVM_WRITE_USIG},
    {4, DAX_MCU_FUSES, DAX_MCU_FUSE_COUNT, NVM_WRITE_FUSE},
};
const section_kind* kind_of(uint32_t type)
{
    for (const section_kind& k : kSections)
        if (k.type == type) return &k;
    return nullptr;
}

// ---- the PDI byte level

struct pdi {
    // Holds no session state beyond the context: the session lives in the part and the port, so
    // several pdi objects on one context can follow each other, as enter, read and leave do.
    dax_register_context* c;
    bool failed = false;  // a receive that timed out

    uint32_t status() { return dax_prog_read(c, DAX_PROG_PDI_CONTROL); }
    void send(uint8_t b)
    {
        // Bit 0 of the control register must clear before a byte may go out. Nothing is returned
        // on a time-out; the caller notices through a later receive or wait that fails.
        const uint64_t deadline = dax_fw_clock_ms() + kByteTimeoutMs;
        while (status() & 1)
            if (dax_fw_clock_ms() > deadline) return;  // the byte is not sent
        (void)dax_prog_read(c, DAX_PROG_PDI_DATA);
        (void)dax_prog_read(c, DAX_PROG_PDI_DATA);
        dax_prog_write(c, DAX_PROG_PDI_DATA, b);
    }
    // Gives the byte as 0 to 255, or -1 on a time-out, so callers must test for a negative value
    // before using it. Bit 1 of the control register announces a byte; the pause between polls
    // doubles from 1 us up to 10 ms.
    int receive()
    {
        const uint64_t deadline = dax_fw_clock_ms() + kByteTimeoutMs;
        uint32_t pause = 1;
        while (!(status() & 2)) {
            if (dax_fw_clock_ms() > deadline) {
                failed = true;
                return -1;
            }
            dax_fw_busy_wait_us(pause);
            pause = std::min<uint32_t>(pause * 2, 10000);
        }
        return static_cast<int>(dax_prog_read(c, DAX_PROG_PDI_DATA) & 0xFF);
    }
    // Low byte first, as PDI expects: 0x010001CA goes out as CA 01 00 01.
    void send32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) send(static_cast<uint8_t>(v >> (8 * i)));
    }
    void sts(uint32_t address, uint8_t v)
    {
        send(PDI_STS);
        send32(address);
        send(v);
    }
    int lds(uint32_t address)
    {
        send(PDI_LDS);
        send32(address);
        return receive();
    }
    void stcs(uint8_t reg, uint8_t v)
    {
        send(static_cast<uint8_t>(PDI_STCS | reg));
        send(v);
    }
    int ldcs(uint8_t reg)
    {
        send(static_cast<uint8_t>(PDI_LDCS | reg));
        return receive();
    }
    void pointer(uint32_t address)
    {
        send(PDI_ST_PTR);
        send32(address);
    }
    // Sets how many further times the next instruction runs, so a total of n needs n - 1 here.
    void repeat(uint16_t count)
    {
        send(PDI_REPEAT);
        send(static_cast<uint8_t>(count));
        send(static_cast<uint8_t>(count >> 8));
    }
    // Polls with a growing pause until `done`, for at most `ms`; false on a
    // receive failure or the time-out.
    template <typename F>
    bool wait_for(F done, uint32_t ms)
    {
        // `done` gives a negative value for failure, a positive one for success and 0 for not yet.
        // It runs at least once, before the deadline is looked at. Since it may itself block in
        // receive(), the whole wait can last longer than `ms`.
        const uint64_t deadline = dax_fw_clock_ms() + ms;
        uint32_t pause = 10;
        for (;;) {
            const int v = done();
            if (v < 0) return false;
            if (v > 0) return true;
            if (dax_fw_clock_ms() > deadline) return false;
            dax_fw_busy_wait_us(pause);
            pause = std::min<uint32_t>(pause * 2, 10000);
        }
    }
    // Ready means that the two top status bits, both busy flags, are clear, hence the comparison
    // with 0x40: 0x80 keeps waiting, 0x02 is done.
    bool nvm_wait()
    {
        return wait_for(
            [this] {
                const int s = lds(NVM_STATUS);
                return s < 0 ? -1 : s < 0x40 ? 1 : 0;
            },
            kNvmTimeoutMs);
    }
    // Waits on the PDI's own status register instead of the NVM controller's: it tells whether the
    // NVM can be reached over PDI at all, so it is the wait to use after the key and after a chip
    // erase.
    bool nvmen_wait()
    {
        return wait_for(
            [this] {
                const int s = ldcs(CS_STATUS);
                return s < 0 ? -1 : (s & NVMEN) ? 1 : 0;
            },
            kNvmTimeoutMs);
    }
    void command(uint8_t cmd) { sts(NVM_CMD, cmd); }
    // Starts commands that are triggered by the execute bit. Page writes and fuse writes are
    // triggered by a store to the target address instead and do not come through here.
    void execute() { sts(NVM_CTRLA, 1); }

    bool chip_erase()
    {
        command(NVM_CHIP_ERASE);
        execute();
        return nvmen_wait();
    }
    // Clears the part's page buffer. Loading can only clear bits in it, so leftovers of an earlier
    // page would mix with the new data.
    bool erase_buffer()
    {
        pointer(0);
        command(NVM_ERASE_BUFFER);
        execute();
        return nvm_wait();
    }
    // One repeated store instruction carries the whole page, with the pointer moving on by itself.
    // `n` must be at least 1, since n - 1 becomes the repeat count: 512 bytes give 511, while 0
    // would wrap to 65,535. Errors do not show here but in the page command or the read-back.
    void load_buffer(uint32_t address, const uint8_t* data, uint32_t n)
    {
        command(NVM_LOAD_BUFFER);
        pointer(address);
        repeat(static_cast<uint16_t>(n - 1));
        send(PDI_ST_INC);
        for (uint32_t i = 0; i < n; ++i) send(data[i]);
    }
    // Runs a command that acts on the page holding `address`. The stored 0x55 is only the trigger;
    // the content comes from the page buffer, or from nowhere for an erase. The command has to be
    // set before the store, as the store runs whatever command is current.
    bool page_command(uint8_t cmd, uint32_t address)
    {
        command(cmd);
        pointer(address);
        // One store starts the command: a repeat count of 0 is one store on
        // the part (its REPEAT counts the further repetitions, as the page
        // buffer's load uses it).
        repeat(0);
        send(PDI_ST_INC);
        send(0x55);
        return nvm_wait();
    }
    bool write_fuse(uint32_t address, uint8_t v)
    {
        command(NVM_WRITE_FUSE);
        sts(address, v);
        return nvm_wait();
    }
    // Gives the number of bytes read; anything below `n` is a failure and the tail of `out` is
    // left as it was. Each byte is fetched by its own load instruction, so a time-out ends the
    // loop with the bytes before it intact.
    uint32_t read_nvm(uint8_t cmd, uint32_t address, uint8_t* out, uint32_t n)
    {
        command(cmd);
        (void)ldcs(CS_STATUS);
        pointer(address);
        (void)ldcs(CS_STATUS);
        if (!nvmen_wait()) return 0;
        uint32_t got = 0;
        for (; got < n; ++got) {
            send(PDI_LD_INC);
            const int v = receive();
            if (v < 0) break;
            out[got] = static_cast<uint8_t>(v);
        }
        return got;
    }
};

// The read command follows from the address alone, and 0 means that no known memory holds it. The
// ranges match kSections, for example 0x800000 + 0x20000 - 1 = 0x81FFFF. Callers keep the length
// inside the range, as just the first address is looked at.
uint8_t read_command_for(uint32_t target)
{
    if ((target >= 0x800000 && target <= 0x81FFFF) || (target >= 0x820000 && target <= 0x821FFF)) return NVM_READ;
    if (target >= 0x8E0400 && target <= 0x8E05FF) return NVM_READ_USIG;
    if (target >= 0x8F0020 && target <= 0x8F0027) return NVM_READ_FUSE;
    return 0;
}

// Counts bytes over all sections and limits how often the callback hears of them. With a total of
// 1,024 bytes, the first 512-byte page reports 50. A null record turns it off, and a total of 0
// reports 100 instead of dividing by it.
struct progress_state {
    const dax_nor_progress* record;
    uint64_t total = 0, done = 0;
    uint64_t last_us = 0, interval_us = 0;
    void tick(uint32_t bytes)
    {
        if (!record) return;
        done += bytes;
        const uint64_t now = dax_fw_clock_us();
        if (now > last_us + interval_us) {
            last_us = now;
            dax_fw_progress_report(record, static_cast<uint32_t>(total ? done * 100 / total : 100));
        }
    }
};

// Direct page programmer: 0, or the bytes left when the failure budget ran out; -1 for a bad target.
int64_t program_pages(pdi& p, const uint8_t* data, uint32_t length, uint32_t target, uint8_t write_command,
                      progress_state& progress)
{
    const uint8_t read_command = read_command_for(target);
    if (!read_command) return -1;
    // Shared by the whole section, not renewed for each page. One pass over a page can cost up to
    // four, so a dead link gives up after four passes, while 16 scattered single failures are
    // needed to reach the same end.
    int budget = 16;
    std::vector<uint8_t> back(DAX_MCU_PAGE_BYTES);
    for (uint32_t at = 0; at < length;) {
        // The last page may be short: 1,300 bytes go out as 512, 512 and 276.
        const uint32_t n = std::min<uint32_t>(DAX_MCU_PAGE_BYTES, length - at);
        const uint32_t address = target + at;
        bool good = true;
        if (!p.erase_buffer()) --budget, good = false;
        p.load_buffer(address, data + at, n);
        if (!p.page_command(write_command, address)) --budget, good = false;
        dax_fw_sleep_ms(10);
        if (!p.erase_buffer()) --budget, good = false;
        // Cleared so that a page read earlier cannot stand in for this one.
        std::fill(back.begin(), back.end(), 0);
        if (p.read_nvm(read_command, address, back.data(), n) != n) --budget, good = false;
        if (good && std::memcmp(back.data(), data + at, n) != 0) {
            std::printf("verify failed %08x\n", address);
            --budget, good = false;
        }
        // `at` moves on only after a clean pass; otherwise the loop repeats the same page from the
        // buffer erase on. The bytes left are above 0 whenever the budget ends the loop, so the
        // caller can take any nonzero result as failure.
        if (good) {
            at += n;
            progress.tick(n);
        } else if (budget <= 0) {
            std::fprintf(stderr, "Too many AVR flash page verification failures\n");
            return length - at;
        }
    }
    return 0;
}

// Writes the fuse bytes one at a time, then erases the chip and the user signature row. The chip
// erase wipes application and boot memory, and the row needs its own command because a chip erase
// leaves it alone. Page sections must therefore be programmed after this.
int program_fuses(pdi& p, const uint8_t* data, uint32_t length, progress_state& progress)
{
    for (uint32_t i = 0; i < length; ++i) {
        if (!p.write_fuse(DAX_MCU_FUSES + i, data[i])) return -1;
        dax_fw_sleep_ms(10);
        progress.tick(1);
    }
    if (!p.chip_erase()) return -1;
    dax_fw_sleep_ms(100);
    if (!p.page_command(NVM_ERASE_USIG, DAX_MCU_USIG)) return -1;
    dax_fw_sleep_ms(100);
    return 0;
}

// Guards the handle variable, not the port. The port itself is guarded by the semaphore behind the
// handle.
std::mutex g_lock_guard;
HANDLE g_pdi_lock = nullptr;

int lock_take()
{
    HANDLE h;
    {
        // The handle is copied out and the mutex dropped before the wait. Waiting with the mutex
        // held would deadlock, because lock_give needs it to release the semaphore.
        std::lock_guard<std::mutex> g(g_lock_guard);
        h = g_pdi_lock;
    }
    if (!h || WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "Failed to to get PDI lock: %s\n", h ? "wait failed" : "no lock");
        return -1;
    }
    return 0;
}

int lock_give()
{
    std::lock_guard<std::mutex> g(g_lock_guard);
    if (!g_pdi_lock || !ReleaseSemaphore(g_pdi_lock, 1, nullptr)) {
        std::fprintf(stderr, "Failed to post PDI lock: %s\n", "release failed");
        return -1;
    }
    return 0;
}

}  // namespace

int dax_mcu_image_sections(const uint8_t* image, uint32_t length, dax_mcu_section out[DAX_MCU_MAX_SECTIONS],
                           uint32_t* count)
{
    // At most 9 sections pass, so the last table entry ends at 12 + 9 x 12 = 120, inside the
    // 132-byte header whose presence is checked first.
    if (!image || length < DAX_MCU_HEADER_BYTES || le::get32(image) != 1 ||
        le::get32(image + 8) >= DAX_MCU_MAX_SECTIONS) {
        std::fprintf(stderr, "Error: not a microcontroller image.\n");
        return -1;
    }
    const uint32_t n = le::get32(image + 8);
    int fuse = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* w = image + 12 + 12 * i;
        // Copied as they stand: offset and length are compared with the image later, in
        // dax_mcu_program_image, before data is touched.
        out[i] = {le::get32(w), le::get32(w + 4), le::get32(w + 8)};
        if (out[i].type == 4 && fuse < 0) fuse = static_cast<int>(i);
    }
    if (fuse < 0) {
        std::fprintf(stderr, "Error: microcontroller image without fuse section.\n");
        return -1;
    }
    // The fuse section goes first because programming it directly ends in a chip erase, which
    // would wipe pages written earlier. It is a swap, not a shift: {app, boot, fuse} becomes
    // {fuse, boot, app}.
    std::swap(out[0], out[fuse]);
    *count = n;
    return 0;
}

int dax_pdi_lock_create()
{
    std::lock_guard<std::mutex> g(g_lock_guard);
    if (g_pdi_lock) return 0;
    // The name makes it one semaphore for all processes of the session, and the initial count of 1
    // lets one holder in. If another process has created it already, this opens that one and its
    // current count stands.
    g_pdi_lock = CreateSemaphoreA(nullptr, 1, 0x7FFFFFFF, "ctrl_adapt_pdi_lock");
    if (!g_pdi_lock) {
        std::fprintf(stderr, "Failed to create PDI semaphore: error %u\n", GetLastError());
        return -1;
    }
    return 0;
}

void dax_pdi_lock_destroy()
{
    std::lock_guard<std::mutex> g(g_lock_guard);
    if (g_pdi_lock) CloseHandle(g_pdi_lock);
    g_pdi_lock = nullptr;
}

// Returns 1 or 0, not the 0 or -1 of its neighbours. The firmware version serves the messages
// alone; the decision rests on what the port register reads as.
int dax_pdi_available(dax_register_context* c)
{
    const uint32_t version = dax_prog_firmware_version(c) & 0x3FFFFFFF;
    const uint32_t port = dax_prog_read(c, DAX_PROG_PDI_CONTROL);
    if (port == 0xFFFFFFFF || port == 0xFFFFFFFE) {
        std::fprintf(stderr, "Error: Unable to update SMP, can't communicate with device (Firmware Version %u).\n",
                     version);
        return 0;
    }
    if (port == DAX_REG_MARKER) {
        std::fprintf(stderr,
                     "Error: Unable to update SMP, PDI unavailable in current firmware (Firmware Version %u).\n",
                     version);
        return 0;
    }
    return 1;
}

// The order matters: the port is turned off and on again so that the link starts afresh, the part
// is held in reset so its program cannot run meanwhile, and the key then opens the NVM. On -1 the
// port is still on and the reset may still be held, so dax_pdi_leave must follow.
int dax_pdi_enter(dax_register_context* c)
{
    pdi p{c};
    dax_prog_write(c, DAX_PROG_PDI_CONTROL, 0);
    dax_prog_write(c, DAX_PROG_PDI_CONTROL, 0);
    dax_fw_busy_wait_us(500);
    (void)dax_prog_read(c, DAX_PROG_PDI_DATA);
    dax_prog_write(c, DAX_PROG_PDI_CONTROL, kPortOn);
    dax_prog_write(c, DAX_PROG_PDI_CONTROL, kPortOn);
    p.stcs(CS_CTRL, 0);
    p.stcs(CS_RESET, RESET_HOLD);
    p.send(PDI_KEY);
    for (uint8_t b : kNvmKey) p.send(b);
    return p.nvmen_wait() ? 0 : -1;
}

// Releases the reset and reads it back until it is 0, for up to 128 tries. A receive that fails
// ends the loop too, since each further try would cost another second of waiting.
void dax_pdi_leave(dax_register_context* c)
{
    pdi p{c};
    for (int i = 0; i < 128; ++i) {
        p.stcs(CS_RESET, 0);
        const int v = p.ldcs(CS_RESET);
        if (v <= 0) break;
    }
    (void)p.ldcs(CS_STATUS);
    dax_prog_write(c, DAX_PROG_PDI_CONTROL, 0);
    dax_prog_write(c, DAX_PROG_PDI_CONTROL, 0);
}

uint32_t dax_pdi_read_nvm(dax_register_context* c, uint32_t address, uint8_t* out, uint32_t n)
{
    const uint8_t cmd = read_command_for(address);
    if (!cmd) return 0;
    pdi p{c};
    return p.read_nvm(cmd, address, out, n);
}

// A null `destination` selects the direct PDI path, any other goes through PMP. Port and header
// are checked before a transport is opened.
int dax_mcu_program_image(dax_register_context* c, const uint8_t* destination, const uint8_t* image, uint32_t length,
                          bool with_progress, const dax_nor_progress* progress, const dax_pmp_time* interval)
{
    dax_mcu_section s[DAX_MCU_MAX_SECTIONS];
    uint32_t n = 0;
    if (dax_pdi_available(c) != 1 || dax_mcu_image_sections(image, length, s, &n) != 0) return -1;
    progress_state ps{with_progress ? progress : nullptr};
    // Negative parts count as 0, and {0, 250000} gives 250,000 us. Without an interval it stays 0,
    // so a tick reports whenever the clock has moved.
    if (interval)
        ps.interval_us =
            uint64_t(std::max(interval->seconds, 0)) * 1000000 + uint64_t(std::max(interval->microseconds, 0));
    for (uint32_t i = 0; i < n; ++i) ps.total += s[i].length;
    ps.last_us = dax_fw_clock_us();

    dax_pmp_endpoint* ep = nullptr;
    if (destination) {
        ep = dax_pmp_open(c);
        if (!ep) return -1;
    } else if (dax_pdi_enter(c) != 0) {
        dax_pdi_leave(c);
        return -1;
    }
    pdi p{c};
    int result = 0;
    for (uint32_t i = 0; i < n && result == 0; ++i) {
        // Checked in 64 bits: offset + length must stay inside the image.
        if (uint64_t(s[i].offset) + s[i].length > length) {
            std::fprintf(stderr, "Error: section %u runs past the image.\n", i);
            result = -1;
            break;
        }
        const section_kind* k = kind_of(s[i].type);
        if (!k) continue;  // other types are skipped
        const uint8_t* data = image + s[i].offset;
        if (s[i].length > k->bytes) {
            std::fprintf(stderr, "Error: section %u is larger than its memory.\n", i);
            result = -1;
            break;
        }
        if (k->type == 4) {
            // Lock bits that are cleared would lock the part against the next update.
            if (s[i].length > DAX_MCU_LOCK_FUSE && data[DAX_MCU_LOCK_FUSE] != 0xFF) {
                std::fprintf(stderr, "Error: fuse section would lock the microcontroller (lock bits 0x%02x).\n",
                             data[DAX_MCU_LOCK_FUSE]);
                result = -1;
                break;
            }
            result = ep ? dax_pmp_mcu_program_fuses(ep, destination, data, s[i].length)
                        : program_fuses(p, data, s[i].length, ps);
            // Through PMP progress moves one section at a time; the direct programmers tick for
            // each page or fuse.
            if (ep && result == 0) ps.tick(s[i].length);
        } else if (ep) {
            result = dax_pmp_mcu_program_pages(ep, destination, data, s[i].length, k->target);
            if (result == 0) ps.tick(s[i].length);
        } else {
            result = program_pages(p, data, s[i].length, k->target, k->write_command, ps) == 0 ? 0 : -1;
        }
    }
    // Failures inside the loop break out to here instead of returning, so the transport is closed
    // on them as well and the part does not stay in reset.
    if (ep) {
        const uint8_t finish[2] = {3, 0};
        (void)dax_pmp_write(ep, destination, 19, 0, finish, 2);
        dax_pmp_close(ep);
    } else {
        dax_pdi_leave(c);
    }
    return result;
}

// Holds the lock over programming, the reset pulse and the 5-second wait after it, so that no
// other programmer meets a controller still starting. `error` is preset to failure and cleared at
// the very end. The caller's interval is changed: its microseconds become 250,000.
int dax_smp_program_controller(dax_register_context* c, const uint8_t* image, uint32_t length,
                               const dax_nor_progress* progress, uint32_t* error, dax_pmp_time* interval)
{
    if (lock_take() != 0) return -1;
    dax_pmp_time own{0, 250000};
    if (!interval) interval = &own;
    interval->microseconds = 250000;
    *error = DAX_MCU_ERROR;
    const int r = dax_mcu_program_image(c, nullptr, image, length, progress != nullptr, progress, interval);
    if (r == 0) {
        dax_prog_write(c, DAX_PROG_MCU_RESET, 0x8000000);
        dax_fw_busy_wait_us(1000);
        dax_prog_write(c, DAX_PROG_MCU_RESET, 0);
        dax_fw_sleep_ms(5000);
        *error = 0;
    }
    if (lock_give() != 0) return -1;
    return r == 0 ? 0 : -1;
}

int dax_smp_program_adapter(dax_register_context* c, const uint8_t* image, uint32_t length,
                            const dax_nor_progress* progress, uint32_t* error, dax_pmp_time* interval)
{
    if (lock_take() != 0) return -1;
    *error = 0;
    dax_pmp_time own{1, 0};
    if (!interval) interval = &own;
    interval->seconds = 1;
    dax_pmp_endpoint* ep = dax_pmp_open(c);
    if (!ep) {
        std::fprintf(stderr, "Failed to initialize PMP.\n");
        lock_give();
        return -1;
    }
    uint8_t address[9] = {};
    uint8_t info[31] = {};
    int found = -1;
    // Up to five tries to find the node; `address` then becomes the destination that steers the
    // driver onto its PMP path.
    for (int attempt = 0; attempt < 5 && found != 0; ++attempt) found = dax_pmp_find_node(ep, 0, address, info);
    if (found != 0) {
        std::fprintf(stderr, "Unable to detect Controller AVR.\n");
        *error = DAX_MCU_ERROR;
        dax_pmp_close(ep);
        lock_give();
        return -1;
    }
    // The driver opens an endpoint of its own; the one here stays open for the path reset that
    // follows a success.
    const int r = dax_mcu_program_image(c, address, image, length, progress != nullptr, progress, interval);
    if (r == 0)
        dax_pmp_reset_path(ep);
    else
        *error = DAX_MCU_ERROR;
    dax_pmp_close(ep);
    lock_give();
    return r == 0 ? 0 : -1;
}
