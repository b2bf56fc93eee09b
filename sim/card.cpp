#include "sim/card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "sim/image_file.h"
#include "sim/pci_config.h"
#include "talvex/card_consts.h"
#include "talvex/le_bytes.h"

namespace talvex::sim {

namespace {

constexpr uint32_t record_trailer = 0x00C0FFEE;
constexpr uint32_t record_filler = 0x67;
constexpr uint32_t record_dma_read_done = 0x5B;
// Words the card keeps free behind the driver's acknowledge: the driver cleans
// consumed words up to 64 behind its read index, which may lie past its last
// acknowledge.
constexpr uint32_t completion_margin_words = 256;
// Records piling up inside the card beyond this means the driver stopped
// acknowledging.
constexpr size_t completion_backlog_limit_words = 1u << 20;
constexpr size_t dma_descriptor_depth = 510;
constexpr uint32_t dma_max_descriptor_bytes = 256u << 20;
constexpr size_t fault_log_limit = 10000;
// Posted doorbells: the card thread replays at most this many entries under
// one hold of its pipeline's lock, so that the interrupt path's acknowledge
// does not wait for a long ring; and it looks for more work this long before
// it sleeps (a doorbell then needs no wake-up: with one request in flight the
// next comes some tens of microseconds after the last one's completion, and
// waking a sleeping thread costs as much again; at 4 us reads one at a time
// ran at half the rate of 50 us).
constexpr uint32_t posted_batch_entries = 256;
constexpr auto card_thread_spin = std::chrono::microseconds(50);

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// DMA engine control/status bits (write engine 4, fetcher 260, read engine 4).
constexpr uint32_t eng_ienable = 1u << 0;
constexpr uint32_t eng_iactive = 1u << 1;
constexpr uint32_t eng_start = 1u << 8;
constexpr uint32_t eng_stop = 1u << 9;
constexpr uint32_t eng_running = 1u << 10;
constexpr uint32_t eng_complete = 1u << 11;
constexpr uint32_t eng_error = 1u << 12;
constexpr uint32_t eng_swstop = 1u << 13;
constexpr uint32_t eng_hwstop = 1u << 14;
constexpr uint32_t eng_alignerr = 1u << 15;
constexpr uint32_t eng_queue_reset = 1u << 23;
constexpr uint32_t eng_status_w1c = eng_complete | eng_error | eng_swstop | eng_hwstop | eng_alignerr;

// Register-page offsets with a meaning on the card side of this file.
constexpr uint32_t reg_window_data = 60;
constexpr uint32_t reg_reset_control = 132;
constexpr uint32_t reg_window_address = 4092;
constexpr uint32_t window_answer = 0xCAFECAFE;
// JTAG TDO: firmware from this VCS version on answers it directly on a windowed card.
constexpr uint32_t reg_jtag_tdo = 2064;
constexpr uint32_t direct_tdo_vcs_version = 11791;

// Power-on words of the register page: X(register, value, read_only).
// Identity values come from the card image; the rest are plausible readings
// of a healthy idle card (sensors, FIFO states, status lines).
#define TALVEX_POWER_ON_REGISTERS(X, id)                                    \
    X(208, id.running_version, true)                                        \
    X(4608, id.controller_kind, true)                                       \
    X(4612, id.capabilities, true)                                          \
    X(4616, id.controller_version, true)                                    \
    X(4620, id.vcs_version, true)                                           \
    X(4624, id.vcs_uid0, true)                                              \
    X(4628, id.vcs_uid1, true)                                              \
    X(4632, id.vcs_uid2, true)                                              \
    X(4636, id.vcs_uid3, true)                                              \
    X(4640, id.vcs_uid4, true)                                              \
    X(4644, id.platform_version, true)                                      \
    X(4652, 0u, true)                                                       \
    X(4656, id.aux_clock_hz, true)                                          \
    X(4660, id.nand_clock_hz, true)                                         \
    X(4664, id.capture_inversion, true)                                     \
    X(4672, id.controller_kind == 3 ? id.pipelines : window_answer, true)   \
    X(4680, 0u, true)                                                       \
    X(56, 1u << 10, false) /* interrupt status: empty */                    \
    X(1296, 40700u | 40700u << 16, false) /* die temperature, about 40 C */ \
    X(1300, 21845u, false) /* core supply, 999 mV */                        \
    X(1304, 54613u, false) /* aux supply, 2499 mV */                        \
    X(1360, 24000u, false) /* power-cut capacitor */                        \
    X(1372, 21845u | (21845u >> 6) << 22, false)                            \
    X(1376, 54613u | (54613u >> 6) << 22, false)                            \
    X(1800, 1u, false) /* input FIFO empty */                               \
    X(1832, 1u, false) /* output FIFO empty */                              \
    X(1852, 0x80010008u, false) /* clock locked, power good, PGR1 */        \
    X(4152, 0xFFFFFFFFu, false) /* no pad group failed */                   \
    X(4708, 0u, false)

// Register-page offsets that command-ring entries may target besides the
// offsets a module claims.
bool fixed_ring_target(uint32_t reg)
{
    switch (reg) {
    case 384:
    case 388:
    case 396:
    case 400:
    case 404:
    case 768:
    case 776:
    case 780:
    case 832:
    case 840:
    case 844:
    case 3328:
    case 3332:
    case 3336:
    case 3340:
    case 3512:
    case 3516:
    case 5448:
    case 5504:
    case 5508:
    case 5464:
    case 5512:
    case 5516:
    case 6176: return true;
    default: break;
    }
    if (reg >= 2332 && reg < 2332 + 32 * 16 && (reg - 2332) % 32 == 0) return true;  // bank bus bytes
    if (reg >= 3520 && reg <= 3540) return true;  // program row bytes
    if (reg >= 6180 && reg <= 6208) return true;  // equalization rows
    return false;
}

struct Descriptor {
    uint64_t addr = 0;
    uint32_t len = 0;
    bool completion = false;
    uint32_t done = 0;
};

struct Engine {
    Engine(const char* n, uint32_t caps) : name(n), capabilities(caps) {}
    const char* name;
    uint32_t capabilities;
    uint32_t ctrl = 0;  // IEnable, IActive
    uint32_t status = 0;  // Running .. AlignErr
    uint32_t desc_len = 0, desc_lo = 0, desc_hi = 0;
    uint8_t desc_have = 0;  // bit 0 length, bit 1 address low
    std::deque<Descriptor> queue;
    uint64_t bytes_done = 0;
    uint32_t descriptors_done = 0;
    uint32_t completions_sent = 0;
    uint32_t completion_descriptors = 0;
    uint64_t overflows = 0;
    uint64_t last_addr = 0;
    uint32_t raw[32] = {};
    bool running() const { return status & eng_running; }
    uint32_t word() const { return ctrl | status; }
};

struct Fetcher {
    uint32_t ctrl = 0, status = 0;
    uint32_t base_lo = 0, base_hi = 0, size = 0;
    uint32_t index = 0;
    uint64_t pending = 0;
    uint64_t replayed = 0;
    uint64_t overflows = 0;
    bool replaying = false;
    uint32_t raw[32] = {};
    bool running() const { return status & eng_running; }
    uint64_t base() const { return uint64_t(base_hi) << 32 | base_lo; }
    uint32_t entries() const { return size / 8; }
};

struct Record {
    std::vector<uint32_t> words;  // header [, payload..., trailer]
    bool framed = false;  // last word is a trailer, stored last
};

struct Completion {
    uint32_t base_lo = 0, base_hi = 0, size = 0;
    uint32_t write_index = 0;
    uint64_t written = 0, acknowledged = 0;
    bool enabled = false, masked = true, held = false, line = false, broken = false;
    bool backlog_reported = false;
    std::deque<Record> queue;
    size_t queued_words = 0;
    std::map<uint8_t, unsigned> drop;
    uint64_t raised = 0;
    uint32_t reg[64] = {};
    uint64_t base() const { return uint64_t(base_hi) << 32 | base_lo; }
    uint32_t words() const { return size / 4; }
    uint64_t unread() const { return written - acknowledged; }
};

class Page final : public RegisterPage {
public:
    Page() : words_(register_page_bytes / 4), hook_of_(register_page_bytes / 4, 0), read_only_(register_page_bytes / 4)
    {}

    void claim(uint32_t first, uint32_t last, const RegisterHook& hook) override
    {
        if (first > last || last >= register_page_bytes || (first | last) & 3) return;
        hooks_.push_back(hook);
        for (uint32_t r = first; r <= last; r += 4) hook_of_[r / 4] = uint32_t(hooks_.size());
    }
    uint32_t stored(uint32_t reg) const override { return reg < register_page_bytes ? words_[reg / 4] : 0; }
    void store(uint32_t reg, uint32_t value) override
    {
        if (reg < register_page_bytes) words_[reg / 4] = value;
    }
    void set_read_only(uint32_t reg, uint32_t value)
    {
        words_[reg / 4] = value;
        read_only_[reg / 4] = true;
    }
    bool claimed(uint32_t reg) const { return hook_of_[reg / 4] != 0; }
    // A claimed offset whose hook touches card-wide state.
    bool card_wide(uint32_t reg) const
    {
        const RegisterHook* h = hook(reg);
        return h && !h->pipeline_only;
    }
    bool read_only(uint32_t reg) const { return read_only_[reg / 4]; }
    const RegisterHook* hook(uint32_t reg) const
    {
        uint32_t h = hook_of_[reg / 4];
        return h ? &hooks_[h - 1] : nullptr;
    }

private:
    std::vector<uint32_t> words_;
    std::vector<uint32_t> hook_of_;  // 1-based index into hooks_
    std::vector<bool> read_only_;
    std::deque<RegisterHook> hooks_;  // stable addresses
};

}  // namespace

struct Pipeline;

struct Card::Impl {
    // The image's lock (card.lock, a write lock of its own description), held
    // while the card is open: no second card, of this process or another,
    // drives the same NAND files. Released last.
    struct ImageLock {
        int fd = -1;
        ~ImageLock()
        {
            if (fd >= 0) ::close(fd);
        }
    } image_lock;
    Card* self = nullptr;
    CardImage image;
    hw::PciLocation loc;
    hw::InterruptMode mode = hw::InterruptMode::msi;
    ConfigSpace cfg;
    std::vector<std::unique_ptr<Pipeline>> pipes;
    hw::DmaSpace* dma = nullptr;
    hw::InterruptSink* irq = nullptr;
    hw::DeviceClock* clock = nullptr;
    TimingModel timing = TimingModel::zero;
    DoorbellModel doorbells = DoorbellModel::replay_inline;
    ProgramModel programs = ProgramModel::on_caller;
    // The card threads run (posted doorbells, while connected): a doorbell
    // write is posted, else carried out by its writer.
    std::atomic<bool> posting{false};
    std::atomic<bool> bus_lost{false};
    std::atomic<bool> dead{false};
    // A module cut the power from inside an entry holding only its own
    // pipeline: the rest of the cut runs when that entry has every lock.
    std::atomic<bool> cut_pending{false};
    std::mutex fault_lock;  // faults, quiet (a leaf: taken under pipeline locks)
    bool quiet = false;
    std::vector<std::string> faults;
    std::map<std::string, std::shared_ptr<void>> shared;  // card-wide module state
    // Work under way (entries, a card thread's batches, an interrupt path's
    // raise), and a count that moves on whenever work comes (Card::idle).
    std::atomic<int64_t> active{0};
    std::atomic<uint64_t> epoch{0};

    void fault(unsigned pipe, const std::string& what)
    {
        std::string line = "pipeline " + std::to_string(pipe) + ": " + what;
        std::lock_guard<std::mutex> g(fault_lock);
        if (!quiet) std::fprintf(stderr, "talvex-sim %s: %s\n", image.dir.c_str(), line.c_str());
        if (faults.size() < fault_log_limit) faults.push_back(line);
    }

    void platform_error(unsigned pipe, const std::string& what)
    {
        std::lock_guard<std::mutex> g(fault_lock);
        if (!quiet) std::fprintf(stderr, "talvex-sim %s: pipeline %u: %s\n", image.dir.c_str(), pipe, what.c_str());
    }

    // Power is gone: every module of every pipeline sees it, then the card is dead.
    void cut_power();
    void finish_cut();  // with every lock held
    bool cutting = false, cut_done = false;

    uint32_t all_pipes() const { return (1u << pipes.size()) - 1; }
    // The pipelines whose locks an access at BAR offset `off` needs.
    uint32_t access_mask(uint64_t off, bool write);

    uint32_t mmio_read(uint64_t off);
    void mmio_write(uint64_t off, uint32_t value);

    // Posted doorbells.
    bool post_doorbell(uint64_t off, uint32_t value);  // false: not a doorbell
    static bool passes_posted(uint64_t off);
    bool completion_unlocked(uint64_t off, uint32_t value);
    void start_card_threads();
    void stop_card_threads();
};

namespace {

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Runs one entry point under the locks of the pipelines it touches (taken in
// pipeline order) and raises the interrupts it caused after dropping them, so
// that a host calling back into the card from its interrupt path cannot
// deadlock. With busy timing, each locked pipeline first catches up with the
// host's clock. Work that needs every lock (a ring entry aimed at a card-wide
// register, the rest of a power cut fired inside a pipeline) is finished
// before returning, with every lock taken afresh. An entry for a host access
// that may not pass posted doorbells (`flush`) first finishes the doorbells
// posted to the pipelines it holds.
class Entry {
public:
    Entry(Card::Impl& c, uint32_t mask, bool flush = false);
    ~Entry();

private:
    void lock(uint32_t mask);
    void unlock();
    void settle();
    Card::Impl& c_;
    uint32_t held_ = 0;
    unsigned vectors_ = 0;
};

thread_local uint32_t t_held = 0;  // pipelines locked by this thread's entry (entries never nest)

}  // namespace

struct Pipeline final : PipelineContext {
    Card::Impl& card;
    unsigned index;
    Page page;
    Engine wr = Engine("write", 0x00000011);
    Engine rd = Engine("read", 0x00000012);
    Fetcher fetch;
    Completion cmpl;
    WriteStreamSink* sink = nullptr;
    ReadStreamSource* source = nullptr;
    bool sink_missing_reported = false;
    bool pumping = false;
    // One descriptor's bytes on their way, per engine, kept for the next.
    std::vector<uint8_t> write_buf;
    uint32_t dma_read_serial = 0;
    std::vector<std::pair<std::string, std::unique_ptr<PipelineModule>>> modules;
    std::mutex lock;  // this pipeline's state (see Entry)
    // The completion block's state (cmpl, its interrupt output, `irq_pending`):
    // taken under `lock` by whatever posts records, and alone by the interrupt
    // path's mask and acknowledge writes while the card thread runs, so that
    // a drain never waits for a replay. Recursive: publishing, masking and
    // signalling call one another. Beneath it only the fault log.
    std::recursive_mutex cmpl_lock;
    std::atomic<bool> irq_pending{false};  // raise once the locks are dropped
    bool resume_replay = false;  // the ring waits for every lock (a card-wide target)
    uint64_t wake_requested = UINT64_MAX;  // earliest wake asked of the host's clock

    // ---- posted doorbells (taken without the lock) ----
    std::atomic<uint64_t> posted{0};  // entries rung, not yet in fetch.pending
    std::atomic<uint64_t> unfetched{0};  // posted + fetch.pending: the overrun check
    std::atomic<uint32_t> ring_entries{0};  // the ring's entries, 0 while unusable
    std::atomic<uint64_t> posted_overruns{0};
    // The card thread: sleeps on wake_cv only when no work came while it spun.
    std::thread thread;
    std::mutex wake_lock;
    std::condition_variable wake_cv;
    std::atomic<bool> sleeping{false};
    std::atomic<bool> stopping{false};

    Pipeline(Card::Impl& c, unsigned i) : card(c), index(i) {}

    // ---- PipelineContext ----
    unsigned pipeline_index() const override { return index; }
    unsigned card_pipelines() const override { return card.image.id.pipelines; }
    RegisterPage& registers() override { return page; }
    void set_write_sink(WriteStreamSink* s) override { sink = s; }
    void set_read_source(ReadStreamSource* s) override
    {
        source = s;
        pump_read();
    }
    void read_data_ready() override { pump_read(); }
    void power_lost() override { card.cut_power(); }
    TimingModel timing() const override { return card.timing; }
    uint64_t now_ns() override { return card.clock ? card.clock->now_ns() : 0; }
    void wake_at(uint64_t ns) override
    {
        if (!card.clock || ns >= wake_requested) return;
        wake_requested = ns;
        card.clock->wake_at(card.self, ns);
    }
    // Busy timing: the modules finish what the host's clock says is due.
    void catch_up()
    {
        if (wake_requested <= now_ns()) wake_requested = UINT64_MAX;
        for (auto& m : modules) m.second->time_passed();
    }
    void post_record(uint32_t header, std::span<const uint32_t> payload) override { post(header, payload); }
    void driver_fault(const std::string& what) override { card.fault(index, what); }
    void platform_error(const std::string& what) override { card.platform_error(index, what); }
    const std::string& image_dir() const override { return card.image.dir; }
    ImageSection image_section(const std::string& name) const override
    {
        ImageSection out;
        if (const IniSection* s = card.image.ini.find(name))
            for (const auto& kv : s->keys) out[kv.first] = kv.second;
        return out;
    }
    std::shared_ptr<void>& card_shared(const std::string& name) override { return card.shared[name]; }
    void run_locked(const std::function<void()>& fn) override
    {
        Entry e(card, card.all_pipes());
        fn();
    }
    bool locks_for_threads() const override { return card.programs == ProgramModel::beside; }
    bool run_pipeline_locked(const std::function<void()>& fn, bool wait) override
    {
        if (!wait) {  // a hint: the lock may be taken again before the entry takes it
            if (!lock.try_lock()) return false;
            lock.unlock();
        }
        Entry e(card, 1u << index);
        fn();
        return true;
    }

    // ---- register page ----
    void power_on_registers()
    {
        const CardIdentity& id = card.image.id;
#define TALVEX_X(reg, value, ro)                  \
    if (ro)                                       \
        page.set_read_only(reg, uint32_t(value)); \
    else                                          \
        page.store(reg, uint32_t(value));
        TALVEX_POWER_ON_REGISTERS(TALVEX_X, id)
#undef TALVEX_X
    }

    uint32_t page_value(uint32_t reg)
    {
        if (const RegisterHook* h = page.hook(reg); h && h->on_read) return h->on_read(reg);
        return page.stored(reg);
    }

    uint32_t page_read(uint32_t reg)
    {
        if (card.image.id.windowed) {
            // A windowed card answers direct reads only through its window.
            if (reg == reg_window_data) return page_value(page.stored(reg_window_address) & (register_page_bytes - 4));
            bool direct_tdo = reg == reg_jtag_tdo && card.image.id.vcs_version >= direct_tdo_vcs_version;
            if (reg != reg_window_address && !direct_tdo) return window_answer;
        }
        return page_value(reg);
    }

    void page_write(uint32_t reg, uint32_t value, WriteOrigin origin)
    {
        if (origin == WriteOrigin::ring && !page.claimed(reg) && !fixed_ring_target(reg)) {
            card.fault(index, "command ring entry targets register " + std::to_string(reg) + " (value " + hex(value) +
                                  "), which is no ring target");
            return;
        }
        if (page.read_only(reg)) return;
        page.store(reg, value);
        if (reg == reg_reset_control && (value & 0x80000000u)) controller_reset_from_page();
        if (const RegisterHook* h = page.hook(reg); h && h->on_write) h->on_write(reg, value, origin);
    }

    void controller_reset_from_page();

    // ---- resets ----
    void dma_reset()
    {
        wr = Engine("write", 0x00000011);
        rd = Engine("read", 0x00000012);
        drop_pending();
        fetch = Fetcher{};
        ring_entries.store(0);
        posted_overruns.store(0);
        std::lock_guard<std::recursive_mutex> g(cmpl_lock);
        std::map<uint8_t, unsigned> drop = cmpl.drop;
        bool held = cmpl.held;
        uint64_t raised = cmpl.raised;
        cmpl = Completion{};
        cmpl.drop = drop;  // injected faults outlive a reset
        cmpl.held = held;
        cmpl.raised = raised;
    }
    void controller_reset()
    {
        dma_reset();
        dma_read_serial = 0;
        for (auto& m : modules) m.second->controller_reset();
    }

    // ---- DMA engines ----
    static uint32_t fifo_status(size_t n)
    {
        return (n == 0 ? 1u : 0u) | (n >= dma_descriptor_depth ? 2u : 0u) | uint32_t(std::min<size_t>(n, 1023)) << 18;
    }

    uint32_t engine_read(const Engine& e, uint32_t o) const
    {
        switch (o) {
        case 0: return e.capabilities;
        case 4: return e.word();
        case 8: return uint32_t(e.overflows);
        case 12: return uint32_t(e.overflows >> 32);
        case 16: return 0;
        case 20: return uint32_t(e.bytes_done);
        case 24:
        case 28:
        case 60: return fifo_status(e.queue.size());
        case 32: return e.desc_lo;
        case 36: return e.desc_hi;
        case 40: return e.completion_descriptors;
        case 44: return 0;
        case 48: return uint32_t(e.last_addr);
        case 52: return uint32_t(e.last_addr >> 32);
        case 56: return 0;
        case 64: return e.queue.empty() ? 0 : e.queue.front().len - e.queue.front().done;
        case 68: return 0x70;  // queue ready, command ready, transmit ready
        case 72: return (e.queue.empty() ? 0u : 1u << 5) | 1u << 6 | (e.ctrl & eng_ienable ? 1u << 7 : 0u);
        case 76: return e.completions_sent;
        default: return o < 128 ? e.raw[o / 4] : 0;
        }
    }

    void engine_control(Engine& e, uint32_t v)
    {
        e.ctrl = v & (eng_ienable | eng_iactive);
        e.status &= ~(v & eng_status_w1c);
        if (v & eng_queue_reset) {
            e.queue.clear();
            e.desc_have = 0;
        }
        if (v & eng_stop) {
            if (e.running()) e.status = (e.status & ~eng_running) | eng_swstop;
        } else if (v & eng_start) {
            e.status |= eng_running;
        }
    }

    void engine_write(Engine& e, uint32_t o, uint32_t v)
    {
        switch (o) {
        case 4: engine_control(e, v); break;
        case 24:
            e.desc_len = v;
            e.desc_have |= 1;
            return;
        case 32:
            e.desc_lo = v;
            e.desc_have |= 2;
            return;
        case 36:
            e.desc_hi = v;
            if (e.desc_have != 3) {
                card.fault(index, std::string(e.name) + " DMA descriptor address high without length and address low");
                e.desc_have = 0;
                return;
            }
            e.desc_have = 0;
            queue_descriptor(e);
            break;
        default:
            if (o < 128) e.raw[o / 4] = v;
            return;
        }
        if (&e == &wr)
            pump_write();
        else
            pump_read();
    }

    void queue_descriptor(Engine& e)
    {
        Descriptor d;
        d.addr = uint64_t(e.desc_hi) << 32 | e.desc_lo;
        d.len = e.desc_len & 0x7FFFFFFFu;
        d.completion = e.desc_len >> 31;
        e.last_addr = d.addr;
        if (d.len == 0) {
            card.fault(index, std::string(e.name) + " DMA descriptor of length 0 at " + hex(d.addr));
            return;
        }
        if ((d.addr | d.len) & 7) {
            e.status |= eng_alignerr;
            card.fault(index, std::string(e.name) + " DMA descriptor not 8-byte aligned: " + hex(d.addr) + " length " +
                                  std::to_string(d.len));
        }
        if ((d.addr >> 32) != ((d.addr + d.len - 1) >> 32))
            card.fault(index, std::string(e.name) + " DMA descriptor crosses a 4 GiB boundary at " + hex(d.addr));
        if (e.queue.size() >= dma_descriptor_depth) {
            ++e.overflows;
            card.fault(index, std::string(e.name) + " DMA descriptor FIFO overflow (" +
                                  std::to_string(dma_descriptor_depth) + " descriptors)");
        }
        if (d.completion) ++e.completion_descriptors;
        e.queue.push_back(d);
    }

    void dma_fault(Engine& e, const std::string& what)
    {
        e.status = (e.status & ~eng_running) | eng_error | eng_hwstop;
        card.fault(index, "DMA fault: " + what);
    }

    void pump_write()
    {
        if (card.dead) return;
        Engine& e = wr;
        while (e.running() && !e.queue.empty()) {
            Descriptor d = e.queue.front();
            if (d.len > dma_max_descriptor_bytes) {
                e.queue.pop_front();
                dma_fault(e,
                          "write DMA descriptor of " + std::to_string(d.len) + " bytes is beyond the engine's limit");
                return;
            }
            if (write_buf.size() < d.len) write_buf.resize(d.len);
            if (!card.dma || !card.dma->dma_read_payload(d.addr, write_buf.data(), d.len)) {
                e.queue.pop_front();
                dma_fault(e, "write DMA of " + std::to_string(d.len) + " bytes at " + hex(d.addr) +
                                 " is outside every mapped range");
                return;
            }
            e.queue.pop_front();
            e.bytes_done += d.len;
            ++e.descriptors_done;
            if (sink) {
                sink->push(write_buf.data(), d.len);
            } else if (!sink_missing_reported) {
                sink_missing_reported = true;
                card.fault(index, "write DMA data has no consumer on this card; dropped");
            }
        }
    }

    void pump_read()
    {
        Engine& e = rd;
        if (pumping || card.dead) return;
        pumping = true;
        while (e.running() && !e.queue.empty() && source) {
            Descriptor& d = e.queue.front();
            uint32_t want = std::min<uint32_t>(d.len - d.done, 1u << 20);
            bool moved = false;
            size_t got = source->pull_to(want, [&](const uint8_t* p, size_t n) {
                moved = card.dma && card.dma->dma_write_payload(d.addr + d.done, p, n);
            });
            if (got == 0) break;
            got = std::min<size_t>(got, want);
            if (!moved) {
                std::string what = "read DMA of " + std::to_string(got) + " bytes at " + hex(d.addr + d.done) +
                                   " is outside every mapped range";
                e.queue.pop_front();
                dma_fault(e, what);
                break;
            }
            d.done += uint32_t(got);
            e.bytes_done += got;
            if (d.done == d.len) {
                bool completion = d.completion;
                e.queue.pop_front();
                ++e.descriptors_done;
                dma_read_serial = (dma_read_serial + 1) & 0xFFFFFF;
                if (completion) {
                    ++e.completions_sent;
                    post(record_dma_read_done | dma_read_serial << 8, {});
                }
            }
        }
        pumping = false;
    }

    // ---- command-ring fetcher ----
    uint32_t fetcher_read(uint32_t o) const
    {
        const Fetcher& f = fetch;
        uint64_t cur = f.base() + uint64_t(f.index) * 8;
        switch (o) {
        case 256: return 0x00000013;
        case 260: return f.ctrl | f.status;
        case 264: return uint32_t(f.overflows + posted_overruns.load(std::memory_order_relaxed));
        case 268:
        case 272: return 0;
        case 276:
        case 320:
        case 324: return uint32_t(f.replayed);
        case 280: return fifo_status(f.pending);
        case 284:
        case 312:
        case 316: return 1;
        case 288: return uint32_t(cur);
        case 292: return uint32_t(cur >> 32);
        case 296: return f.size;
        case 300: return f.pending ? 1u << 7 : 0u;
        case 304: return uint32_t(f.pending * 8);
        case 308: return 0x70;
        case 328: return uint32_t(std::min<uint64_t>(f.pending, 1023)) | uint32_t(f.entries() - f.pending) << 10;
        default: return f.raw[(o - 256) / 4 % 32];
        }
    }

    void fetcher_write(uint32_t o, uint32_t v)
    {
        Fetcher& f = fetch;
        switch (o) {
        case 260:
            f.ctrl = v & (eng_ienable | eng_iactive);
            f.status &= ~(v & eng_status_w1c);
            if (v & eng_queue_reset) drop_pending();
            if (v & eng_stop) {
                if (f.running()) f.status = (f.status & ~eng_running) | eng_swstop;
            } else if (v & eng_start) {
                f.status |= eng_running;
            }
            replay();
            break;
        case 280: doorbell(v); break;
        case 288:
        case 292:
        case 296:
            if (o == 288) f.base_lo = v;
            if (o == 292) f.base_hi = v;
            if (o == 296) f.size = v;
            f.index = 0;
            drop_pending();
            ring_entries.store(ring_usable() ? f.entries() : 0);
            break;
        default: f.raw[(o - 256) / 4 % 32] = v; break;
        }
    }

    bool ring_usable() const { return fetch.size != 0 && fetch.size % 8 == 0 && (fetch.base() & 7) == 0; }
    bool posting() const { return card.doorbells == DoorbellModel::posted; }

    // Announced entries the fetcher drops (a reset, a reprogrammed ring).
    void drop_pending()
    {
        if (posting()) unfetched.fetch_sub(fetch.pending, std::memory_order_relaxed);
        fetch.pending = 0;
    }

    void doorbell_fault(uint32_t bytes, uint64_t unfetched_entries, uint32_t ring)
    {
        if (bytes % 8)
            card.fault(index, "command ring doorbell of " + std::to_string(bytes) + " bytes is not whole entries");
        else if (ring == 0)
            card.fault(index, "command ring doorbell before the ring's address and size are programmed");
        else
            card.fault(index, "command ring overrun: doorbell of " + std::to_string(bytes / 8) + " entries with " +
                                  std::to_string(unfetched_entries) + " unfetched in a ring of " +
                                  std::to_string(ring));
    }

    void doorbell(uint32_t bytes)
    {
        Fetcher& f = fetch;
        take_posted();  // rung before this one
        uint32_t ring = ring_usable() ? f.entries() : 0;
        uint64_t entries = bytes / 8;
        if (bytes % 8 || ring == 0 || f.pending + entries > ring) {
            if (bytes % 8 == 0 && ring) ++f.overflows;
            doorbell_fault(bytes, f.pending, ring);
            return;
        }
        f.pending += entries;
        if (posting()) unfetched.fetch_add(entries, std::memory_order_relaxed);
        replay();
    }

    // A posted doorbell, checked and counted without the pipeline's lock
    // (the ring's size and the unfetched count are kept in atomics for it);
    // the card thread is woken only when it sleeps.
    void post_doorbell(uint32_t bytes)
    {
        uint32_t ring = ring_entries.load(std::memory_order_acquire);
        uint64_t entries = bytes / 8;
        uint64_t u = unfetched.load(std::memory_order_relaxed);
        do {
            if (bytes % 8 || ring == 0 || u + entries > ring) {
                if (bytes % 8 == 0 && ring) posted_overruns.fetch_add(1, std::memory_order_relaxed);
                doorbell_fault(bytes, u, ring);
                return;
            }
        } while (!unfetched.compare_exchange_weak(u, u + entries, std::memory_order_relaxed));
        if (entries == 0) return;
        card.epoch.fetch_add(1);
        // Pairs with the card thread's store of `sleeping` and its look at
        // `posted`: either it sees these entries or this sees it asleep.
        posted.fetch_add(entries, std::memory_order_seq_cst);
        if (sleeping.load(std::memory_order_seq_cst)) {
            // Through the lock (the thread is then inside its wait); notified
            // after it, or the woken thread would sleep again on the lock.
            {
                std::lock_guard<std::mutex> g(wake_lock);
            }
            wake_cv.notify_one();
        }
    }

    // Posted entries join the fetcher's announced ones (under the lock).
    void take_posted()
    {
        if (posted.load(std::memory_order_relaxed) == 0) return;
        uint64_t n = posted.exchange(0, std::memory_order_acquire);
        if (card.dead) {
            unfetched.fetch_sub(n, std::memory_order_relaxed);  // a dead card fetches nothing
            return;
        }
        fetch.pending += n;
    }

    // Carries out posted doorbells under the lock, at most `limit` entries;
    // true when announced entries remain for a running fetcher.
    bool carry_out(uint64_t limit)
    {
        take_posted();
        replay(limit);
        return !card.dead && fetch.running() && fetch.pending > 0;
    }

    // Waits for posted work: spins a little, then sleeps. False: stop.
    bool await_posted()
    {
        auto until = std::chrono::steady_clock::now() + card_thread_spin;
        for (unsigned i = 1;; ++i) {
            if (stopping.load(std::memory_order_relaxed)) return false;
            if (posted.load(std::memory_order_acquire)) return true;
            cpu_relax();
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        }
        std::unique_lock<std::mutex> g(wake_lock);
        sleeping.store(true, std::memory_order_seq_cst);
        while (!stopping.load(std::memory_order_relaxed) && posted.load(std::memory_order_seq_cst) == 0)
            wake_cv.wait(g);
        sleeping.store(false, std::memory_order_relaxed);
        return !stopping.load(std::memory_order_relaxed);
    }

    void card_thread();

    void replay(uint64_t limit = UINT64_MAX)
    {
        Fetcher& f = fetch;
        if (f.replaying) return;
        f.replaying = true;
        std::vector<uint32_t> buf;
        while (!card.dead && f.running() && f.pending > 0 && limit > 0) {
            uint32_t n = uint32_t(std::min<uint64_t>({f.pending, uint64_t(f.entries() - f.index), 4096, limit}));
            limit -= n;
            buf.resize(size_t(n) * 2);
            uint64_t at = f.base() + uint64_t(f.index) * 8;
            if (!card.dma || !card.dma->dma_read(at, buf.data(), size_t(n) * 8)) {
                f.status = (f.status & ~eng_running) | eng_error | eng_hwstop;
                card.fault(index, "DMA fault: command ring fetch of " + std::to_string(n) + " entries at " + hex(at) +
                                      " is outside every mapped range");
                break;
            }
            for (uint32_t i = 0; i < n && f.running() && !card.dead; ++i) {
                if (t_held != card.all_pipes() && ring_needs_card(buf[2 * i + 1])) {
                    resume_replay = true;  // Entry replays the rest with every lock
                    f.replaying = false;
                    return;
                }
                f.index = (f.index + 1) % f.entries();
                --f.pending;
                if (posting()) unfetched.fetch_sub(1, std::memory_order_relaxed);
                ++f.replayed;
                ring_write(buf[2 * i + 1], buf[2 * i]);
            }
        }
        f.replaying = false;
    }

    bool ring_needs_card(uint32_t target) const
    {
        uint32_t page_base = bar_register_page[index];
        return target >= page_base && target < page_base + register_page_bytes && page.card_wide(target - page_base);
    }

    void ring_write(uint32_t target, uint32_t value)
    {
        uint32_t page_base = bar_register_page[index];
        if (target >= page_base && target < page_base + register_page_bytes && (target & 3) == 0) {
            page_write(target - page_base, value, WriteOrigin::ring);
            return;
        }
        for (uint32_t o : {24u, 32u, 36u}) {
            if (target == bar_write_engine[index] + o) return engine_write(wr, o, value);
            if (target == bar_read_engine[index] + o) return engine_write(rd, o, value);
        }
        card.fault(index, "command ring entry targets BAR offset " + hex(target) + " (value " + hex(value) +
                              "), which is no ring target of this pipeline");
    }

    // ---- completion ring ----
    void signal_interrupt()
    {
        irq_pending.store(true, std::memory_order_release);
        ++cmpl.raised;
    }

    bool line_disabled() const { return card.cfg.get(0x04, 2) & 0x0400; }

    // Re-evaluates the interrupt output. `event`: a record was published or the
    // interrupts were unmasked (MSI sends a message only then); `kick`: the
    // driver asked for a new signal (a line already asserted is signalled again).
    void update_interrupt(bool event, bool kick = false)
    {
        std::lock_guard<std::recursive_mutex> g(cmpl_lock);
        bool want = !cmpl.masked && cmpl.unread() > 0;
        if (card.mode == hw::InterruptMode::msi) {
            if (event && want) signal_interrupt();
            return;
        }
        want = want && !line_disabled();
        if (want && (!cmpl.line || kick)) signal_interrupt();
        cmpl.line = want;
    }

    void set_masked(bool m)
    {
        std::lock_guard<std::recursive_mutex> g(cmpl_lock);
        bool unmasking = cmpl.masked && !m;
        cmpl.masked = m;
        update_interrupt(unmasking);
    }

    void post(uint32_t header, std::span<const uint32_t> payload)
    {
        std::lock_guard<std::recursive_mutex> g(cmpl_lock);
        uint8_t type = uint8_t(header);
        if (auto it = cmpl.drop.find(type); it != cmpl.drop.end() && it->second > 0) {
            if (--it->second == 0) cmpl.drop.erase(it);
            return;
        }
        Record r;
        r.words.reserve(payload.size() + 2);
        r.words.push_back(header);
        if (!payload.empty()) {
            r.words.insert(r.words.end(), payload.begin(), payload.end());
            r.words.push_back(record_trailer);
            r.framed = true;
        }
        queue_record(std::move(r));
    }

    void queue_record(Record r)
    {
        std::lock_guard<std::recursive_mutex> g(cmpl_lock);
        cmpl.queued_words += r.words.size();
        cmpl.queue.push_back(std::move(r));
        if (cmpl.queued_words > completion_backlog_limit_words && !cmpl.backlog_reported) {
            cmpl.backlog_reported = true;
            card.fault(index, "completion records pile up in the card: the driver does not acknowledge the ring");
        }
        publish();
    }

    bool ring_store(uint32_t at, const uint32_t* w, size_t n)
    {
        uint64_t addr = cmpl.base() + uint64_t(at) * 4;
        if (card.dma && card.dma->dma_write(addr, w, n * 4)) return true;
        cmpl.broken = true;
        card.fault(index, "DMA fault: completion ring write of " + std::to_string(n) + " words at " + hex(addr) +
                              " is outside every mapped range");
        return false;
    }

    void publish()
    {
        if (card.dead) return;
        std::lock_guard<std::recursive_mutex> g(cmpl_lock);
        Completion& c = cmpl;
        bool any = false;
        while (!c.queue.empty() && c.enabled && !c.held && !c.broken) {
            uint32_t words = c.words();
            if (words <= 2 * completion_margin_words || (c.base() & 3)) {
                c.broken = true;
                card.fault(index, "completion ring of " + std::to_string(c.size) + " bytes at " + hex(c.base()) +
                                      " cannot be used");
                break;
            }
            Record& r = c.queue.front();
            uint32_t n = uint32_t(r.words.size());
            if (n + completion_margin_words >= words) {
                card.fault(index, "completion record of " + std::to_string(n) + " words does not fit the ring");
                c.queued_words -= n;
                c.queue.pop_front();
                continue;
            }
            // Never split a record over the ring's end: fill the rest with 0x67.
            uint32_t tail = words - c.write_index;
            uint32_t pad = n > tail ? tail : 0;
            if (c.written + pad + n > c.acknowledged + words - completion_margin_words) break;
            if (pad) {
                std::vector<uint32_t> filler(pad, record_filler);
                if (!ring_store(c.write_index, filler.data(), pad)) break;
                c.written += pad;
                c.write_index = 0;
            }
            if (r.framed) {
                // Payload before trailer: the driver takes the trailer as "record complete".
                if (!ring_store(c.write_index, r.words.data(), n - 1)) break;
                std::atomic_thread_fence(std::memory_order_release);
                if (!ring_store(c.write_index + n - 1, &r.words[n - 1], 1)) break;
            } else if (!ring_store(c.write_index, r.words.data(), n)) {
                break;
            }
            c.written += n;
            c.write_index = (c.write_index + n) % words;
            c.queued_words -= n;
            c.queue.pop_front();
            any = true;
        }
        if (any) update_interrupt(true);
    }

    void acknowledge(uint32_t v)
    {
        std::lock_guard<std::recursive_mutex> g(cmpl_lock);
        uint64_t count = v & 0x7FFFFFFFu;
        if (count > cmpl.unread()) {
            card.fault(index, "completion ring acknowledge of " + std::to_string(count) + " words with only " +
                                  std::to_string(cmpl.unread()) + " written");
            count = cmpl.unread();
        }
        cmpl.acknowledged += count;
        set_masked(v >> 31);
        publish();
        if (card.mode == hw::InterruptMode::line) update_interrupt(false);
    }

    uint32_t completion_read(uint32_t o)
    {
        std::lock_guard<std::recursive_mutex> g(cmpl_lock);
        const Completion& c = cmpl;
        uint64_t cur = c.base() + uint64_t(c.write_index) * 4;
        const uint32_t msi = cfg_cap_msi;
        bool has_msi = card.mode == hw::InterruptMode::msi;
        switch (o) {
        case 4: return 0x00010004;  // dma common version
        case 16: return c.enabled;
        case 20: return c.masked;
        case 24: return uint32_t(cur);
        case 28: return uint32_t(cur >> 32);
        case 32: return c.size;
        case 44:
            return uint32_t(std::min<uint64_t>(c.unread(), 0xFFFFFF)) | (c.enabled ? 1u << 24 : 0) |
                   (c.masked ? 1u << 25 : 0) | (c.queue.empty() ? 0 : 1u << 26) | (c.broken ? 1u << 27 : 0);
        case 72: return 0x60000000;  // tags and credits available
        case 88: return has_msi ? card.cfg.get(msi + 4, 4) : 0;
        case 92: return has_msi ? card.cfg.get(msi + 8, 4) : 0;
        case 96: return has_msi ? card.cfg.get(msi + 12, 2) : 0;
        default: return o < 256 ? c.reg[o / 4] : 0;
        }
    }

    void completion_write(uint32_t o, uint32_t v)
    {
        std::lock_guard<std::recursive_mutex> g(cmpl_lock);
        Completion& c = cmpl;
        if (o < 256) c.reg[o / 4] = v;
        switch (o) {
        case 8:
            if (v & 0x80000000u) dma_reset();
            break;
        case 16:
            c.enabled = v & 1;
            publish();
            break;
        case 20: set_masked(v & 1); break;
        case 24:
        case 28:
        case 32:
            if (o == 24) c.base_lo = v;
            if (o == 28) c.base_hi = v;
            if (o == 32) c.size = v;
            // A (re)programmed ring starts empty at word 0.
            c.write_index = 0;
            c.written = c.acknowledged = 0;
            c.broken = false;
            c.line = false;
            publish();
            break;
        case 40: acknowledge(v); break;
        case 100:
            if (v & 1) update_interrupt(true, true);
            break;
        default: break;
        }
    }
};

void Pipeline::controller_reset_from_page()
{
    // The master pipeline's reset is the card's reset.
    if (index == 0)
        for (auto& p : card.pipes) p->controller_reset();
    else
        controller_reset();
}

uint32_t Card::Impl::access_mask(uint64_t off, bool write)
{
    if (off % 4 || off >= card::bar_size) return 0;
    uint32_t o = uint32_t(off);
    for (auto& pp : pipes) {
        unsigned i = pp->index;
        if (o >= bar_register_page[i] && o < bar_register_page[i] + register_page_bytes) {
            uint32_t reg = o - bar_register_page[i];
            if (!write && image.id.windowed) return all_pipes();  // reads go through the window
            if (write && reg == reg_reset_control) return all_pipes();
            return pp->page.card_wide(reg) ? all_pipes() : 1u << i;
        }
        if ((o >= bar_write_engine[i] && o < bar_write_engine[i] + 0x200) ||
            (o >= bar_read_engine[i] && o < bar_read_engine[i] + 0x100) ||
            (o >= bar_completion[i] && o < bar_completion[i] + 0x100))
            return 1u << i;
    }
    return 0;
}

namespace {

Entry::Entry(Card::Impl& c, uint32_t mask, bool flush) : c_(c)
{
    c_.epoch.fetch_add(1);
    c_.active.fetch_add(1);
    lock(mask);
    if (c_.timing == TimingModel::busy && !c_.dead)
        for (auto& p : c_.pipes)
            if (held_ & (1u << p->index)) p->catch_up();
    if (flush && c_.doorbells == DoorbellModel::posted) {
        for (auto& p : c_.pipes)
            if (held_ & (1u << p->index)) p->carry_out(UINT64_MAX);
        settle();  // a card-wide entry among them: the access waits for it too
    }
}

void Entry::lock(uint32_t mask)
{
    for (auto& p : c_.pipes)
        if (mask & (1u << p->index)) p->lock.lock();
    held_ = mask;
    t_held = mask;
}

void Entry::unlock()
{
    for (auto it = c_.pipes.rbegin(); it != c_.pipes.rend(); ++it) {
        Pipeline& p = **it;
        if (!(held_ & (1u << p.index))) continue;
        if (p.irq_pending.exchange(false, std::memory_order_acq_rel)) vectors_ |= 1u << p.index;
        p.lock.unlock();
    }
    held_ = 0;
    t_held = 0;
}

void Entry::settle()
{
    for (;;) {
        bool resume = false;
        for (auto& p : c_.pipes) resume |= (held_ & (1u << p->index)) && p->resume_replay;
        if (!resume && !c_.cut_pending) break;
        if (held_ != c_.all_pipes()) {
            unlock();
            lock(c_.all_pipes());
            continue;
        }
        if (c_.cut_pending.exchange(false)) c_.finish_cut();
        for (auto& p : c_.pipes)
            if (p->resume_replay) {
                p->resume_replay = false;
                p->replay();
            }
    }
}

Entry::~Entry()
{
    settle();
    hw::InterruptSink* sink = c_.irq;
    unlock();
    if (sink)
        for (unsigned v = 0; v < 2; ++v)
            if (vectors_ & (1u << v)) sink->raise(v);
    c_.active.fetch_sub(1);
}

}  // namespace

uint32_t Card::Impl::mmio_read(uint64_t off)
{
    if (dead || bus_lost || off % 4 || off >= card::bar_size) return 0xFFFFFFFFu;
    uint32_t o = uint32_t(off);
    for (auto& pp : pipes) {
        Pipeline& p = *pp;
        unsigned i = p.index;
        if (o >= bar_register_page[i] && o < bar_register_page[i] + register_page_bytes)
            return p.page_read(o - bar_register_page[i]);
        if (o >= bar_write_engine[i] && o < bar_write_engine[i] + 0x200) {
            uint32_t r = o - bar_write_engine[i];
            return r < 256 ? p.engine_read(p.wr, r) : p.fetcher_read(r);
        }
        if (o >= bar_read_engine[i] && o < bar_read_engine[i] + 0x100)
            return p.engine_read(p.rd, o - bar_read_engine[i]);
        if (o >= bar_completion[i] && o < bar_completion[i] + 0x100) return p.completion_read(o - bar_completion[i]);
    }
    return 0;
}

void Card::Impl::mmio_write(uint64_t off, uint32_t value)
{
    if (dead || bus_lost || off % 4 || off >= card::bar_size) return;
    uint32_t o = uint32_t(off);
    for (auto& pp : pipes) {
        Pipeline& p = *pp;
        unsigned i = p.index;
        if (o >= bar_register_page[i] && o < bar_register_page[i] + register_page_bytes)
            return p.page_write(o - bar_register_page[i], value, WriteOrigin::mmio);
        if (o >= bar_write_engine[i] && o < bar_write_engine[i] + 0x200) {
            uint32_t r = o - bar_write_engine[i];
            return r < 256 ? p.engine_write(p.wr, r, value) : p.fetcher_write(r, value);
        }
        if (o >= bar_read_engine[i] && o < bar_read_engine[i] + 0x100)
            return p.engine_write(p.rd, o - bar_read_engine[i], value);
        if (o >= bar_completion[i] && o < bar_completion[i] + 0x100)
            return p.completion_write(o - bar_completion[i], value);
    }
}

// Posted doorbells: the writes the interrupt path makes on every drain
// (mask 20, acknowledge 40, kick 100 of a completion block) pass doorbells
// still posted; every other access first finishes them.
bool Card::Impl::passes_posted(uint64_t off)
{
    for (uint32_t base : bar_completion)
        if (off == base + 20 || off == base + 40 || off == base + 100) return true;
    return false;
}

// The interrupt path's mask, acknowledge and kick writes take the completion
// block's own lock only: a drain does not wait for the batch a card thread is
// replaying, nor for a doorbell or a write stream another host thread is
// carrying out inline. A line interrupt reads the configuration space, which
// only the pipeline locks keep: not there; with busy timing every access first
// brings the pipeline up to the host's clock: not there either.
bool Card::Impl::completion_unlocked(uint64_t off, uint32_t value)
{
    if (mode != hw::InterruptMode::msi || !passes_posted(off)) return false;
    if (timing == TimingModel::busy && !posting.load(std::memory_order_acquire)) return false;
    struct Busy {
        Impl& c;
        explicit Busy(Impl& i) : c(i)
        {
            c.epoch.fetch_add(1);
            c.active.fetch_add(1);
        }
        ~Busy() { c.active.fetch_sub(1); }
    } busy(*this);
    for (auto& pp : pipes) {
        Pipeline& p = *pp;
        if (off < bar_completion[p.index] || off >= bar_completion[p.index] + 0x100) continue;
        hw::InterruptSink* sink;
        {
            std::lock_guard<std::recursive_mutex> g(p.cmpl_lock);
            if (dead) return true;
            p.completion_write(uint32_t(off - bar_completion[p.index]), value);
            sink = irq;
        }
        if (p.irq_pending.exchange(false, std::memory_order_acq_rel) && sink) sink->raise(p.index);
        return true;
    }
    return false;
}

bool Card::Impl::post_doorbell(uint64_t off, uint32_t value)
{
    for (auto& p : pipes)
        if (off == bar_write_engine[p->index] + 280) {
            p->post_doorbell(value);
            return true;
        }
    return false;
}

// The card's thread of one pipeline: carries out posted doorbells in
// batches, each under an entry of its own (locks, card-wide targets, power
// cuts and interrupts as for any access).
void Pipeline::card_thread()
{
    bool more = false;
    for (;;) {
        if (stopping.load(std::memory_order_relaxed)) {
            if (more) card.active.fetch_sub(1);
            return;
        }
        if (!more) {
            if (!await_posted()) return;
            // Work from here until no announced entry is left (the posted
            // ones count until a batch takes them).
            card.epoch.fetch_add(1);
            card.active.fetch_add(1);
        }
        {
            Entry e(card, 1u << index);
            more = carry_out(posted_batch_entries);
        }
        if (!more) card.active.fetch_sub(1);
    }
}

void Card::Impl::start_card_threads()
{
    for (auto& p : pipes) {
        p->stopping = false;
        Pipeline* pp = p.get();
        p->thread = std::thread([pp] { pp->card_thread(); });
    }
    posting = true;
}

// Doorbells posted after this are carried out by their writers; those the
// threads left are finished by the next access that may not pass them.
void Card::Impl::stop_card_threads()
{
    if (!posting) return;
    posting = false;
    for (auto& p : pipes) {
        {
            std::lock_guard<std::mutex> g(p->wake_lock);
            p->stopping = true;
        }
        p->wake_cv.notify_one();
        p->thread.join();
    }
}

// ---------------------------------------------------------------------------

Card::Card(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Card::~Card()
{
    impl_->stop_card_threads();
    if (impl_->clock) impl_->clock->forget(this);
    if (!impl_->dead)
        for (auto& p : impl_->pipes)
            for (auto& m : p->modules) m.second->power_off(true);
    // Modules go before the pipelines they hook into, card-wide state after them.
    for (auto& p : impl_->pipes) p->modules.clear();
    impl_->shared.clear();
}

std::unique_ptr<Card> Card::open(const std::string& dir, const hw::PciLocation& loc, hw::InterruptMode mode,
                                 std::string& error, const ModuleDesc* const* modules, TimingModel timing,
                                 DoorbellModel doorbells, ProgramModel programs)
{
    auto impl = std::make_unique<Impl>();
    // Another user's image (or one others may write) is refused: its files
    // could be links to files the host would overwrite. (A missing one is
    // told by its missing card.ini.)
    struct stat st;
    if ((::stat(dir.c_str(), &st) == 0 && !image_dir_check(dir, error)) || !card_image_open(dir, impl->image, error))
        return nullptr;
    impl->image_lock.fd = image_file_open(dir + "/card.lock", O_RDWR | O_CREAT, 0600);
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (impl->image_lock.fd < 0) {
        error = dir + "/card.lock: " + std::strerror(errno);
        return nullptr;
    }
    if (::fcntl(impl->image_lock.fd, F_OFD_SETLK, &held) != 0) {
        error = dir + ": the card image is in use (by another slot or host)";
        return nullptr;
    }
    // Firmware an update wrote (the board keeps its version word and
    // revision): the card runs it from this power-on.
    if (FILE* f = image_file_fopen(dir + "/fpga_firmware.bin", "rb")) {
        uint8_t b[8];
        if (std::fread(b, 1, 8, f) == 8) {
            auto word = [&b](int i) { return le::get32(b + i); };
            if (word(0) != 0) {
                impl->image.id.controller_version = word(0);
                impl->image.id.running_version = word(4);
            }
        }
        std::fclose(f);
    }
    // A controller that can run two pipelines runs as many as the card is
    // configured for at power-on (a virtual-controller split or merge of the
    // MID takes effect here); card.ini's count is the factory's.
    if (impl->image.id.controller_kind == 3)
        for (const ModuleDesc* const* m = modules; *m; ++m)
            if ((*m)->configured_pipelines)
                if (unsigned n = (*m)->configured_pipelines(dir)) {
                    impl->image.id.pipelines = n > 1 ? 2 : 1;
                    break;
                }
    impl->loc = loc;
    impl->mode = mode;
    impl->timing = timing;
    impl->doorbells = doorbells;
    impl->programs = programs;
    uint32_t bar_addr = 0xC0000000u + ((uint32_t(loc.bus) << 5 | (loc.device & 31u)) << 17);
    cfg_build_card(impl->cfg, impl->image.id, mode == hw::InterruptMode::msi, card::bar_size, bar_addr);
    for (unsigned i = 0; i < impl->image.id.pipelines; ++i) {
        impl->pipes.push_back(std::make_unique<Pipeline>(*impl, i));
        impl->pipes.back()->power_on_registers();
    }
    std::unique_ptr<Card> card(new Card(std::move(impl)));
    for (auto& p : card->impl_->pipes)
        for (const ModuleDesc* const* m = modules; *m; ++m) {
            if (!(*m)->attach) continue;
            std::unique_ptr<PipelineModule> mod = (*m)->attach(*p);
            if (mod) p->modules.emplace_back((*m)->name, std::move(mod));
        }
    return card;
}

const CardIdentity& Card::identity() const { return impl_->image.id; }
unsigned Card::pipelines() const { return unsigned(impl_->pipes.size()); }
DoorbellModel Card::doorbells() const { return impl_->doorbells; }
hw::PciLocation Card::location() const { return impl_->loc; }
hw::InterruptMode Card::interrupt_mode() const { return impl_->mode; }
uint64_t Card::bar_size() const { return card::bar_size; }

uint32_t Card::cfg_read(uint32_t offset, unsigned width)
{
    Entry e(*impl_, 1);  // writers hold every lock
    if (impl_->dead || impl_->bus_lost) return 0xFFFFFFFFu;
    if ((width != 1 && width != 2 && width != 4) || offset + width > 256) return 0xFFFFFFFFu;
    return impl_->cfg.read(offset, width);
}

void Card::cfg_write(uint32_t offset, unsigned width, uint32_t value)
{
    Entry e(*impl_, impl_->all_pipes(), true);
    if (impl_->dead || impl_->bus_lost) return;
    impl_->cfg.write(offset, width, value);
    // Interrupt disable may have changed the line's level.
    if (impl_->mode == hw::InterruptMode::line)
        for (auto& p : impl_->pipes) p->update_interrupt(false);
}

uint32_t Card::mmio_read32(uint64_t offset)
{
    if (impl_->dead || impl_->bus_lost) return 0xFFFFFFFFu;
    Entry e(*impl_, impl_->access_mask(offset, false), true);  // a read does not pass a posted write
    return impl_->mmio_read(offset);
}

void Card::mmio_write32(uint64_t offset, uint32_t value)
{
    if (impl_->dead || impl_->bus_lost) return;
    if (impl_->posting.load(std::memory_order_acquire) && impl_->post_doorbell(offset, value)) return;
    if (impl_->completion_unlocked(offset, value)) return;
    Entry e(*impl_, impl_->access_mask(offset, true), !Impl::passes_posted(offset));
    impl_->mmio_write(offset, value);
}

void Card::connect(hw::DmaSpace* dma, hw::InterruptSink* irq)
{
    Impl& c = *impl_;
    if (!dma) c.stop_card_threads();
    {
        Entry e(c, c.all_pipes(), true);
        // The interrupt path's completion writes reach both without the
        // pipeline locks.
        std::vector<std::unique_lock<std::recursive_mutex>> g;
        for (auto& p : c.pipes) g.emplace_back(p->cmpl_lock);
        c.dma = dma;
        c.irq = irq;
    }
    if (dma && c.doorbells == DoorbellModel::posted && !c.posting) c.start_card_threads();
}

void Card::set_clock(hw::DeviceClock* clock)
{
    hw::DeviceClock* old;
    {
        Entry e(*impl_, impl_->all_pipes(), true);
        old = impl_->clock;
        impl_->clock = clock;
        for (auto& p : impl_->pipes) p->wake_requested = UINT64_MAX;
    }
    // Outside the locks: a wake running now takes them.
    if (old && old != clock) old->forget(this);
    if (clock) clock_reached();  // ask for the wakes the new clock owes
}

void Card::clock_reached()
{
    if (impl_->timing != TimingModel::busy) return;
    for (auto& p : impl_->pipes) Entry e(*impl_, 1u << p->index);
}

bool Card::idle(uint64_t* epoch) const
{
    const Impl& c = *impl_;
    *epoch = c.epoch.load();
    if (c.active.load() != 0) return false;
    for (const auto& p : c.pipes) {
        // Posted doorbells are work while the card threads run; without them
        // they wait for the host's next access, whenever that comes.
        if (c.posting.load() && p->posted.load() != 0) return false;
        for (const auto& m : p->modules)
            if (m.second->holds_work()) return false;
    }
    return true;
}

Card::RingState Card::ring_state(unsigned pipe)
{
    Entry e(*impl_, impl_->all_pipes(), true);
    RingState s;
    if (pipe >= impl_->pipes.size()) return s;
    Pipeline& p = *impl_->pipes[pipe];
    std::lock_guard<std::recursive_mutex> g(p.cmpl_lock);
    s.cmpl_enabled = p.cmpl.enabled;
    s.masked = p.cmpl.masked;
    s.held = p.cmpl.held;
    s.line_asserted = p.cmpl.line;
    s.cmpl_base = p.cmpl.base();
    s.cmpl_words = p.cmpl.words();
    s.cmpl_write_index = p.cmpl.write_index;
    s.words_written = p.cmpl.written;
    s.words_acknowledged = p.cmpl.acknowledged;
    s.records_queued = p.cmpl.queue.size();
    s.interrupts_raised = p.cmpl.raised;
    s.fetcher_running = p.fetch.running();
    s.cmd_base = p.fetch.base();
    s.cmd_entries = p.fetch.entries();
    s.cmd_fetch_index = p.fetch.index;
    s.cmd_entries_replayed = p.fetch.replayed;
    s.cmd_entries_pending = p.fetch.pending;
    s.write_status = p.wr.word();
    s.read_status = p.rd.word();
    s.fetch_status = p.fetch.ctrl | p.fetch.status;
    s.dma_read_serial = p.dma_read_serial;
    s.write_descriptors_queued = p.wr.queue.size();
    s.read_descriptors_queued = p.rd.queue.size();
    return s;
}

void Card::hold_completions(unsigned pipe, bool hold)
{
    Entry e(*impl_, impl_->all_pipes(), true);
    if (pipe >= impl_->pipes.size()) return;
    std::lock_guard<std::recursive_mutex> g(impl_->pipes[pipe]->cmpl_lock);
    impl_->pipes[pipe]->cmpl.held = hold;
    impl_->pipes[pipe]->publish();
}

void Card::drop_records(unsigned pipe, uint8_t type, unsigned count)
{
    Entry e(*impl_, impl_->all_pipes(), true);
    if (pipe >= impl_->pipes.size()) return;
    std::lock_guard<std::recursive_mutex> g(impl_->pipes[pipe]->cmpl_lock);
    impl_->pipes[pipe]->cmpl.drop[type] += count;
}

void Card::inject_record(unsigned pipe, uint32_t header, std::span<const uint32_t> payload)
{
    Entry e(*impl_, impl_->all_pipes(), true);
    if (pipe < impl_->pipes.size()) impl_->pipes[pipe]->post(header, payload);
}

void Card::inject_words(unsigned pipe, std::span<const uint32_t> words)
{
    Entry e(*impl_, impl_->all_pipes(), true);
    if (pipe >= impl_->pipes.size() || words.empty()) return;
    Record r;
    r.words.assign(words.begin(), words.end());
    impl_->pipes[pipe]->queue_record(std::move(r));
}

void Card::latch_pcie_errors(uint16_t bits)
{
    Entry e(*impl_, impl_->all_pipes(), true);
    impl_->cfg.or16(cfg_cap_pcie + 10, bits & 0xF);
}

void Card::set_bus_lost(bool lost)
{
    Entry e(*impl_, impl_->all_pipes(), true);
    impl_->bus_lost = lost;
}

std::vector<std::string> Card::faults()
{
    Entry e(*impl_, impl_->all_pipes(), true);
    std::lock_guard<std::mutex> g(impl_->fault_lock);
    return impl_->faults;
}

void Card::set_quiet(bool quiet)
{
    std::lock_guard<std::mutex> g(impl_->fault_lock);
    impl_->quiet = quiet;
}

PipelineModule* Card::module(unsigned pipe, const std::string& name)
{
    Entry e(*impl_, impl_->all_pipes(), true);
    if (pipe >= impl_->pipes.size()) return nullptr;
    for (auto& m : impl_->pipes[pipe]->modules)
        if (m.first == name) return m.second.get();
    return nullptr;
}

void Card::Impl::cut_power()
{
    if (t_held == all_pipes()) return finish_cut();
    // Only this pipeline is locked: the card stops answering now, and the
    // entry finishes the cut with every lock before it returns.
    if (!dead.exchange(true)) cut_pending = true;
}

void Card::Impl::finish_cut()
{
    if (cut_done || cutting) return;
    cutting = true;
    for (auto& p : pipes)
        for (auto& m : p->modules) m.second->power_off(false);
    dead = true;
    cut_done = true;
    cutting = false;
}

void Card::power_cut()
{
    Entry e(*impl_, impl_->all_pipes(), true);
    impl_->cut_power();
}

}  // namespace talvex::sim
