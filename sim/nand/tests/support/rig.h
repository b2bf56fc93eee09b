// Test rig for the NAND side: a stand-in pipeline (register page, completion
// records, delivered read data, reported driver faults) and ring words built
// the way the driver builds them, replayed as ring writes.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/datapath.h"
#include "sim/nand/channel.h"

namespace nandtest {

using namespace talvex::sim;
using namespace talvex::sim::nand;

struct Record {
    uint32_t header;
    std::vector<uint32_t> payload;
    uint32_t type() const { return header & 0xFF; }
    uint32_t value() const { return header >> 8; }
};

class FakePipeline final : public PipelineContext, public RegisterPage {
public:
    explicit FakePipeline(std::string dir, ImageSection nand) : dir_(std::move(dir)), nand_(std::move(nand)) {}
    // PipelineContext
    unsigned pipeline_index() const override { return 0; }
    RegisterPage& registers() override { return *this; }
    void set_write_sink(WriteStreamSink* s) override { sink = s; }
    void set_read_source(ReadStreamSource* s) override { source = s; }
    void read_data_ready() override;
    void post_record(uint32_t header, std::span<const uint32_t> payload) override
    {
        records.push_back({header, std::vector<uint32_t>(payload.begin(), payload.end())});
    }
    void driver_fault(const std::string& what) override { faults.push_back(what); }
    void platform_error(const std::string& what) override { platform_errors.push_back(what); }
    TimingModel timing() const override { return timing_model; }
    uint64_t now_ns() override { return clock_ns; }
    void wake_at(uint64_t ns) override { wakes.push_back(ns); }
    const std::string& image_dir() const override { return dir_; }
    ImageSection image_section(const std::string& name) const override
    {
        return name == "nand" ? nand_ : ImageSection{};
    }
    // RegisterPage
    void claim(uint32_t first, uint32_t last, const RegisterHook& hook) override
    {
        for (uint32_t r = first; r <= last; r += 4) hooks_[r] = hook;
    }
    uint32_t stored(uint32_t reg) const override
    {
        auto it = regs_.find(reg);
        return it == regs_.end() ? 0 : it->second;
    }
    void store(uint32_t reg, uint32_t value) override { regs_[reg] = value; }

    void write(uint32_t reg, uint32_t value, WriteOrigin origin = WriteOrigin::ring);
    uint32_t read(uint32_t reg);

    WriteStreamSink* sink = nullptr;
    ReadStreamSource* source = nullptr;
    // The host's clock as the card sees it, and the wakes the channel asked for.
    TimingModel timing_model = TimingModel::zero;
    uint64_t clock_ns = 0;
    std::vector<uint64_t> wakes;
    std::vector<Record> records;
    std::vector<std::string> faults;
    std::vector<std::string> platform_errors;
    std::vector<uint8_t> read_data;  // everything the read engine pulled

private:
    std::string dir_;
    ImageSection nand_;
    std::map<uint32_t, uint32_t> regs_;
    std::map<uint32_t, RegisterHook> hooks_;
};

// Ring entries {value, register}, as the command ring holds them.
struct RingEntry {
    uint32_t value;
    uint32_t reg;
};

// Geometry of the small profile as the driver would derive it.
struct Geo {
    uint32_t banks, pads, data_pads, ppb, page_bits, pad_page, chunk, raw_chunk, plane_raw, plane_payload;
};

class Rig {
public:
    // The card image lies in a new directory under `under`.
    explicit Rig(const std::string& profile = "small", const ImageSection& overrides = {},
                 const std::string& under = "/tmp");
    ~Rig();
    void reopen();  // a new channel on the same card image (after a power cut)
    FakePipeline& ctx() { return *ctx_; }
    NandChannel& ch() { return *ch_; }
    const Geo& geo() const { return geo_; }
    const std::string& dir() const { return dir_; }

    void replay(const std::vector<RingEntry>& ring);
    void dma(const std::vector<uint8_t>& bytes);  // one write descriptor
    // The host's clock reaches `ns`; the channel is told, as a card's wake does.
    void clock_to(uint64_t ns);

    std::vector<Record> take_records();
    std::vector<Record> records_of(uint32_t type) const;

private:
    std::string dir_;
    ImageSection section_;
    Geo geo_{};
    std::unique_ptr<FakePipeline> ctx_;
    std::unique_ptr<NandChannel> ch_;
};

// Ring-word builders (driver side, from the register layout).
uint32_t row_of(uint32_t block, uint32_t page, uint32_t page_bits);
uint32_t length_cmd(uint32_t mode, uint32_t count, uint32_t size_words, bool notify);
uint32_t bank_word(uint32_t bank, uint32_t code, bool force, uint32_t sub = 31);
void add_bus_bytes(std::vector<RingEntry>& r, uint32_t bank, std::initializer_list<uint8_t> bytes);
void add_row(std::vector<RingEntry>& r, uint32_t bank, uint32_t row);
void add_col(std::vector<RingEntry>& r, uint32_t bank, uint32_t col);

struct PlaneLayout {
    uint32_t row;
    uint32_t raw;  // raw bytes of the plane
    uint32_t data_mask;
    uint32_t parity;
    uint32_t pad_mask = 0xFFFFFFFF;
};
// Page layout, whole-page triples, lengths, rows, masks and program word.
void add_program(std::vector<RingEntry>& r, const Geo& g, uint32_t bank, const std::vector<PlaneLayout>& planes,
                 bool durable = false);
// Packetize `items` items of `item_bytes` (header included) at `lba`.
void add_packetize(std::vector<RingEntry>& r, uint32_t opcode, uint64_t lba, uint32_t items, uint32_t item_bytes,
                   bool notify);
void add_raw(std::vector<RingEntry>& r, uint32_t bytes, bool notify, uint32_t mode = 0);
void add_flush(std::vector<RingEntry>& r);
void add_erase(std::vector<RingEntry>& r, uint32_t bank, uint32_t row, uint32_t mask = 0xFFFFFFFF);
// One-plane (mode 0) bank read of `take` raw bytes from plane raw offset `o`.
void add_read(std::vector<RingEntry>& r, const Geo& g, uint32_t bank, uint32_t row, uint32_t o, uint32_t take,
              uint32_t data_mask, uint32_t sub = 31, uint32_t pad_mask = 0xFFFFFFFF, bool force = false);
void add_depkt(std::vector<RingEntry>& r, uint32_t mode, uint32_t count, uint32_t size_bytes, uint32_t opcode = 0,
               uint64_t lba = 0);

// A length without item size, split as the driver splits it.
void add_depkt_bytes(std::vector<RingEntry>& r, uint32_t mode, uint32_t bytes);

std::vector<uint8_t> pattern(size_t n, uint32_t seed);

}  // namespace nandtest
