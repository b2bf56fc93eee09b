// What the card's NAND side (sim/nand/) and the rest of the card model share:
// register hooks on a pipeline's register page, the write-data stream coming
// out of the write (host to card) DMA engine, the read-data stream going into
// the read (card to host) DMA engine, and the completion ring's post API.
//
// Everything runs under the card's locks: one per pipeline. An access to a
// pipeline's blocks holds that pipeline's lock; card-wide hooks, resets and
// test hooks hold every pipeline's. Hooks, sinks, sources and module callbacks
// are called with the lock(s) held and may call back into their own
// PipelineContext (never into the PciFunction entry points).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace talvex::sim {

// How a register write reached the card: a direct BAR write by the host, or a
// command-ring entry replayed by the ring fetcher.
enum class WriteOrigin : uint8_t { mmio, ring };

// Handlers of claimed register-page offsets. A null on_write only stores the
// value; a null on_read reads the stored value back. The page stores every
// write before on_write runs, so on_write may read stored() of its own offset.
// `pipeline_only`: the handlers touch nothing but this pipeline's own state,
// so they run under the pipeline's lock alone; other hooks (card-wide state,
// such as the board's devices) run with every pipeline of the card locked.
struct RegisterHook {
    std::function<void(uint32_t reg, uint32_t value, WriteOrigin origin)> on_write;
    std::function<uint32_t(uint32_t reg)> on_read;
    bool pipeline_only = false;
};

// One pipeline's register page (byte offsets 0 .. 0x7FFC, multiples of 4).
class RegisterPage {
public:
    virtual ~RegisterPage() = default;
    // Claims the offsets first..last (inclusive, step 4). A later claim of the
    // same offset replaces the earlier one.
    virtual void claim(uint32_t first, uint32_t last, const RegisterHook& hook) = 0;
    // The stored word of an offset (what an unclaimed read returns).
    virtual uint32_t stored(uint32_t reg) const = 0;
    virtual void store(uint32_t reg, uint32_t value) = 0;
};

// The write-data stream: the write engine pushes the bytes of every write
// descriptor, in ring order, as soon as the descriptor is replayed.
class WriteStreamSink {
public:
    virtual ~WriteStreamSink() = default;
    virtual void push(const uint8_t* data, size_t len) = 0;
};

// The delivered read stream: the read engine pulls bytes for its descriptors
// in ring order. pull copies at most `len` ready bytes and returns how many it
// copied (0: nothing ready yet; call PipelineContext::read_data_ready() later).
class ReadStreamSource {
public:
    virtual ~ReadStreamSource() = default;
    virtual size_t pull(uint8_t* dst, size_t len) = 0;
    // As pull, but the ready bytes (at most `len`) are handed to `take` where
    // they lie and then consumed: the read engine copies them on to the host
    // without a copy of its own first.
    virtual size_t pull_to(size_t len, const std::function<void(const uint8_t*, size_t)>& take)
    {
        std::vector<uint8_t> bytes(len);
        const size_t n = pull(bytes.data(), len);
        if (n) take(bytes.data(), n);
        return n;
    }
};

// How NAND operations take time on a card, chosen per slot in machine.ini:
// zero latency (the default) or per-bank busy times from the operation-time
// registers, measured on the host's clock.
enum class TimingModel : uint8_t { zero, busy };

// Key/value settings of one section of a card image's card.ini or of a profile.
using ImageSection = std::map<std::string, std::string>;

// What a pipeline offers a module attached to it.
class PipelineContext {
public:
    virtual ~PipelineContext() = default;
    virtual unsigned pipeline_index() const = 0;  // 0 is the card's master pipeline
    // Pipelines the card runs from this power-on (1, or 2 as virtual controllers).
    virtual unsigned card_pipelines() const { return 1; }
    virtual RegisterPage& registers() = 0;
    virtual void set_write_sink(WriteStreamSink* sink) = 0;  // null: data is dropped (reported)
    virtual void set_read_source(ReadStreamSource* src) = 0;  // null: nothing is delivered
    // New read data is ready: the read engine pulls for its pending descriptors.
    virtual void read_data_ready() = 0;
    // Posts a completion record: the header word alone when `payload` is empty,
    // otherwise header, payload and the trailer 0x00C0FFEE (payload first,
    // trailer last). Records queue inside the card while the ring is full,
    // held or not yet enabled; they are published in order.
    virtual void post_record(uint32_t header, std::span<const uint32_t> payload = {}) = 0;
    // A limit the driver must respect was broken (FIFO depth, bad ring target,
    // unfinished page flushed, ...): reported loudly, kept for tests.
    virtual void driver_fault(const std::string& what) = 0;
    // The machine under the card failed it (its image could not be written):
    // no fault of the driver's, reported on standard error and not kept.
    virtual void platform_error(const std::string& what) = 0;
    // The card image: its directory and a section of its card.ini.
    virtual const std::string& image_dir() const = 0;
    virtual ImageSection image_section(const std::string& name) const = 0;
    // A card-wide slot per name, shared by every pipeline of the card (a
    // module keeps its card-wide part there: the board's devices are one per
    // card). Freed after every module is gone. The default serves a context
    // that is alone on its card.
    virtual std::shared_ptr<void>& card_shared(const std::string& name) { return own_shared_[name]; }
    // Runs `fn` under every lock of the card as an entry point would (test
    // hooks called from outside the card); interrupts it causes are raised after.
    virtual void run_locked(const std::function<void()>& fn) { fn(); }
    // Where locks_for_threads(), a module may do work on a thread of its own
    // and hand the results back with run_pipeline_locked: `fn` runs under
    // this pipeline's lock as an entry point would (interrupts it causes are
    // raised after). Called from such a thread only, never from a hook.
    // With `wait` false it does nothing (false) while the lock is taken.
    // Where locks_for_threads() is false the context has no lock to take, and
    // a module does all its work on the caller's thread.
    virtual bool locks_for_threads() const { return false; }
    virtual bool run_pipeline_locked(const std::function<void()>& fn, bool wait = true)
    {
        (void)wait;
        fn();
        return true;
    }
    // The whole card loses power now (a power cut a module's fault plan
    // fired): every module of every pipeline gets power_off(false), then the
    // card answers nothing (rings, DMA, registers) until it is reopened. The
    // default serves a context that is alone on its card: nothing more.
    virtual void power_lost() {}
    // Time: the card's timing model and the host's clock (ns; stands still at
    // 0 while no clock is connected). wake_at asks for the modules'
    // time_passed() once the clock reaches `ns`.
    virtual TimingModel timing() const { return TimingModel::zero; }
    virtual uint64_t now_ns() { return 0; }
    virtual void wake_at(uint64_t ns) { (void)ns; }

private:
    std::map<std::string, std::shared_ptr<void>> own_shared_;
};

// The card's power-cut capacitor, one per card (card_shared slot "capacitor",
// see power_cut_capacitor): the board measures it, the NAND side flushes its
// write buffer on its charge when power goes. Changes happen under every lock
// of the card; each listener is then called.
struct PowerCutCapacitor {
    std::atomic<bool> charged{true};
    std::map<const void*, std::function<void()>> listeners;
    void set(bool on)
    {
        if (charged.exchange(on) == on) return;
        for (auto& l : listeners) l.second();
    }
};
inline std::shared_ptr<PowerCutCapacitor> power_cut_capacitor(PipelineContext& ctx)
{
    std::shared_ptr<void>& slot = ctx.card_shared("capacitor");
    if (!slot) slot = std::make_shared<PowerCutCapacitor>();
    return std::static_pointer_cast<PowerCutCapacitor>(slot);
}

// A part of the card that lives on one pipeline (the NAND side is one).
class PipelineModule {
public:
    virtual ~PipelineModule() = default;
    // Controller reset (register 132 written all ones): queues, buffers and
    // serials return to their power-on values; NAND contents stay.
    virtual void controller_reset() {}
    // The card goes away: orderly (host shut down) or a power cut.
    virtual void power_off(bool orderly) { (void)orderly; }
    // The host's clock has moved (busy timing only): finish what is due now.
    // Called before every access to the pipeline and when a wake comes.
    virtual void time_passed() {}
    // Work handed to a thread of the module's own that has not been answered
    // yet (a test moves its virtual clock on only while the card holds none).
    virtual bool holds_work() const { return false; }
};

// One kind of module, as listed in sim/modules.cpp (one entry per module).
struct ModuleDesc {
    const char* name;  // also the card.ini / profile section it owns
    // Adds the module's settings of the named profile to `section`; returns
    // false for a profile the module does not know.
    bool (*profile_defaults)(const std::string& profile, ImageSection& section);
    // Factory step: writes the module's part of a new card image into `dir`
    // (pipelines: 1 or 2). `section` also carries the card's serial as
    // `card_serial` and the other modules' settings as `<module>.<key>`
    // (they all run in list order). Returns 0 or a negative errno.
    int (*manufacture)(const std::string& dir, const ImageSection& section, unsigned pipelines);
    // Attaches the module to one pipeline of a running card.
    std::unique_ptr<PipelineModule> (*attach)(PipelineContext& ctx);
    // Optional: the pipelines the card runs from power-on as the module's
    // part of the image configures them (1 or 2), 0 when it has no say.
    unsigned (*configured_pipelines)(const std::string& dir);
};

// Every module of the card (null-terminated array), defined in sim/modules.cpp.
const ModuleDesc* const* card_modules();

}  // namespace talvex::sim
