// One simulated card: a PCI function with configuration space, the memory BAR
// (register pages, write and read DMA engines, command-ring fetcher and
// completion block of each pipeline) and interrupts. Built from a card image
// (sim/card_image.h) and the modules of sim/modules.cpp.
//
// BAR map (pipeline 0 / pipeline 1):
//   write engine + ring fetcher  0x0000 / 0x0200
//   read engine                  0x2000 / 0x2100
//   completion block             0x4000 / 0x4100
//   register page                0x8000 / 0x10000   (0x8000 bytes each)
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/card_image.h"
#include "sim/datapath.h"
#include "talvex/hw.h"

namespace talvex::sim {

inline constexpr uint32_t bar_write_engine[2] = {0x0000, 0x0200};
inline constexpr uint32_t bar_read_engine[2] = {0x2000, 0x2100};
inline constexpr uint32_t bar_completion[2] = {0x4000, 0x4100};
inline constexpr uint32_t bar_register_page[2] = {0x8000, 0x10000};
inline constexpr uint32_t register_page_bytes = 0x8000;

// Who carries out the command ring a doorbell announces (machine.ini's
// choice per slot): the writer of the doorbell before its write returns, or
// a thread per pipeline of the card after the write was posted (README,
// "Execution model").
enum class DoorbellModel : uint8_t { replay_inline, posted };

// Who stores the cells of a flush-pages program in the card image: the
// thread carrying out the command (the record answers it before the
// command's write returns), or a thread per NAND channel beside it, in
// order, answered once its cells are in the image (machine.ini's choice per
// slot; beside is the machine's default).
enum class ProgramModel : uint8_t { on_caller, beside };

class Card final : public hw::PciFunction {
public:
    // Opens the card image in `dir` and powers the card on. Null with `error`
    // set when the image cannot be used.
    // `timing`: how NAND operations take time (machine.ini's choice per slot).
    static std::unique_ptr<Card> open(const std::string& dir, const hw::PciLocation& loc, hw::InterruptMode mode,
                                      std::string& error, const ModuleDesc* const* modules = card_modules(),
                                      TimingModel timing = TimingModel::zero,
                                      DoorbellModel doorbells = DoorbellModel::replay_inline,
                                      ProgramModel programs = ProgramModel::on_caller);
    ~Card() override;  // an orderly power-off (doorbells still posted are dropped)

    const CardIdentity& identity() const;
    unsigned pipelines() const;
    DoorbellModel doorbells() const;

    // hw::PciFunction
    hw::PciLocation location() const override;
    hw::InterruptMode interrupt_mode() const override;
    uint32_t cfg_read(uint32_t offset, unsigned width) override;
    void cfg_write(uint32_t offset, unsigned width, uint32_t value) override;
    uint64_t bar_size() const override;
    uint32_t mmio_read32(uint64_t offset) override;
    void mmio_write32(uint64_t offset, uint32_t value) override;
    // With posted doorbells, the card's threads run while a DMA space is
    // connected; a disconnect finishes the doorbells posted before it.
    void connect(hw::DmaSpace* dma, hw::InterruptSink* irq) override;
    // Busy timing runs on the host's clock: without one, time stands still.
    void set_clock(hw::DeviceClock* clock) override;
    void clock_reached() override;

    // ---- Test API: inspection and fault injection (tests only) ----
    // The card holds no work: no doorbell posted, no access or replay under
    // way, no program handed to a NAND thread and not answered, no interrupt
    // being raised (records held back by hold_completions are no work).
    // `epoch` moves on whenever work comes. Takes no lock; a test moving
    // virtual time asks it before it moves the clock on.
    bool idle(uint64_t* epoch) const;
    // The other calls first finish the doorbells posted before them, as a read does.
    struct RingState {
        // completion ring
        bool cmpl_enabled = false;
        bool masked = true;
        bool held = false;
        bool line_asserted = false;
        uint64_t cmpl_base = 0;
        uint32_t cmpl_words = 0;
        uint32_t cmpl_write_index = 0;  // next word the card writes
        uint64_t words_written = 0;  // since the ring was programmed
        uint64_t words_acknowledged = 0;
        size_t records_queued = 0;  // posted but not yet in the ring
        uint64_t interrupts_raised = 0;
        // command ring
        bool fetcher_running = false;
        uint64_t cmd_base = 0;
        uint32_t cmd_entries = 0;
        uint32_t cmd_fetch_index = 0;
        uint64_t cmd_entries_replayed = 0;
        uint64_t cmd_entries_pending = 0;  // announced by the doorbell, not yet replayed
        // DMA engines
        uint32_t write_status = 0, read_status = 0, fetch_status = 0;  // control/status words
        uint32_t dma_read_serial = 0;  // read descriptors completed
        size_t write_descriptors_queued = 0, read_descriptors_queued = 0;
    };
    RingState ring_state(unsigned pipe);
    // Held: records queue inside the card and none reaches the ring (a stuck card).
    void hold_completions(unsigned pipe, bool hold);
    // The next `count` records of `type` (header bits 0-7) posted are dropped.
    void drop_records(unsigned pipe, uint8_t type, unsigned count);
    // Posts a record as the card would (any type, for fault injection).
    void inject_record(unsigned pipe, uint32_t header, std::span<const uint32_t> payload = {});
    // Writes raw ring words with no framing (a record missing its trailer, ...).
    void inject_words(unsigned pipe, std::span<const uint32_t> words);
    // Lost bus: every BAR and configuration read gives all ones, writes are ignored.
    void set_bus_lost(bool lost);
    // Latches PCIe errors in the device status (bits 0-3: correctable,
    // non-fatal, fatal, unsupported request).
    void latch_pcie_errors(uint16_t bits);
    // Driver faults and DMA faults the card detected, oldest first.
    std::vector<std::string> faults();
    // Faults, and the errors of the machine under the card (an image that
    // cannot be written), are also printed to standard error unless quiet.
    void set_quiet(bool quiet);
    // A module of a pipeline by its ModuleDesc name; null when absent.
    PipelineModule* module(unsigned pipe, const std::string& name);
    // Power cut: modules lose what is not on their media; the card stops answering.
    void power_cut();

    struct Impl;

private:
    explicit Card(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvex::sim
