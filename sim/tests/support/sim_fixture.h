// Test doubles of the host side for simulator tests: host memory mapped at
// bus addresses (with an access log), an interrupt counter, a temporary
// $TALVEX_ROOT, and a probe module that stands in for the NAND side on the
// datapath interfaces.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/card.h"
#include "sim/datapath.h"
#include "talvex/hw.h"

namespace talvex::sim::test {

// Host memory as the card sees it: buffers mapped at chosen bus addresses.
class TestDma final : public hw::DmaSpace {
public:
    struct Access {
        bool write;
        uint64_t addr;
        size_t len;
        bool ok;
    };
    // Maps `len` zeroed bytes at `bus_addr`; returns the host pointer.
    uint8_t* map(uint64_t bus_addr, size_t len);
    bool dma_read(uint64_t bus_addr, void* dst, size_t len) override;
    bool dma_write(uint64_t bus_addr, const void* src, size_t len) override;
    std::vector<Access> log();
    void clear_log();

private:
    struct Buf {
        uint64_t addr;
        std::vector<uint8_t> mem;
    };
    uint8_t* find(uint64_t addr, size_t len);
    std::mutex lock_;
    std::vector<std::unique_ptr<Buf>> bufs_;
    std::vector<Access> log_;
};

class TestIrq final : public hw::InterruptSink {
public:
    void raise(unsigned vector) override { ++count[vector & 1]; }
    std::atomic<unsigned> count[2] = {0, 0};
};

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Stands in for a module on one pipeline: claims registers 7000..7020 (ring
// targets whose hook counts as card-wide) and 7024..7044 (pipeline-only);
// every write is logged with the thread that made it, then given to
// `on_write` when set. Consumes the write-data stream and supplies the read
// stream from `read_data`.
class ProbeModule final : public PipelineModule, public WriteStreamSink, public ReadStreamSource {
public:
    explicit ProbeModule(PipelineContext& ctx);
    void push(const uint8_t* data, size_t len) override { written.insert(written.end(), data, data + len); }
    size_t pull(uint8_t* dst, size_t len) override;
    void controller_reset() override { ++resets; }
    void power_off(bool orderly) override;
    // Makes `bytes` more read data available.
    void supply(const std::vector<uint8_t>& bytes);

    PipelineContext& ctx;
    struct Write {
        uint32_t reg, value;
        WriteOrigin origin;
        std::thread::id thread;
    };
    std::vector<Write> writes;
    // Runs inside the card's access (under the pipeline's lock); set it
    // before the writes it is meant for are rung.
    std::function<void(uint32_t reg, uint32_t value)> on_write;
    std::vector<uint8_t> written;
    std::vector<uint8_t> read_data;
    size_t read_pos = 0;
    unsigned resets = 0;
};

inline constexpr uint32_t probe_first_reg = 7000;
inline constexpr uint32_t probe_last_reg = 7020;
inline constexpr uint32_t probe_local_first_reg = 7024;
inline constexpr uint32_t probe_local_last_reg = 7044;

// Module list holding the probe; its factory step writes probe.dat and its
// power-off appends to it (card contents that must survive restarts).
const ModuleDesc* const* probe_modules();

// Bus addresses of the rings in the tests.
inline constexpr uint64_t cmd_ring_bus = 0x1'0000'0000ull;
inline constexpr uint64_t cmpl_ring_bus = 0x2'0000'0000ull;
inline constexpr uint32_t cmd_ring_bytes = 0x100000;
inline constexpr uint32_t cmpl_ring_bytes = 0x100000;

// A card on a temporary root with its host side attached.
struct Rig {
    explicit Rig(const std::string& profile = "default", hw::InterruptMode mode = hw::InterruptMode::msi,
                 DoorbellModel doorbells = DoorbellModel::replay_inline);
    TempDir root;
    std::string dir;
    TestDma dma;
    TestIrq irq;
    std::unique_ptr<Card> card;
    uint32_t* cmd = nullptr;  // command ring memory
    uint32_t* cmpl = nullptr;  // completion ring memory
    uint32_t cmd_index = 0, cmd_posted = 0;

    ProbeModule& probe(unsigned pipe = 0);
    // Block register access of a pipeline.
    uint32_t page(unsigned pipe, uint32_t reg) { return card->mmio_read32(bar_register_page[pipe] + reg); }
    void set_page(unsigned pipe, uint32_t reg, uint32_t v) { card->mmio_write32(bar_register_page[pipe] + reg, v); }
    uint32_t cb(unsigned pipe, uint32_t reg) { return card->mmio_read32(bar_completion[pipe] + reg); }
    void set_cb(unsigned pipe, uint32_t reg, uint32_t v) { card->mmio_write32(bar_completion[pipe] + reg, v); }
    void set_we(unsigned pipe, uint32_t reg, uint32_t v) { card->mmio_write32(bar_write_engine[pipe] + reg, v); }
    uint32_t we(unsigned pipe, uint32_t reg) { return card->mmio_read32(bar_write_engine[pipe] + reg); }
    uint32_t re(unsigned pipe, uint32_t reg) { return card->mmio_read32(bar_read_engine[pipe] + reg); }

    // What the driver does at channel start: fills the completion ring with
    // the empty marker, programs both rings, starts the engines, enables the
    // completion ring (masked).
    void start(unsigned pipe = 0);
    // Appends a ring entry; post() rings the doorbell the way the driver does
    // (split at the wrap).
    void push(uint32_t target, uint32_t value);
    void post(unsigned pipe = 0);
};

inline constexpr uint32_t empty_marker = 0xFFAA55FF;
inline constexpr uint32_t trailer = 0x00C0FFEE;

}  // namespace talvex::sim::test
