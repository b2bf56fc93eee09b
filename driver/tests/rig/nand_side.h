// One pipeline of the simulated card as its NAND side sees it, without the rest
// of the card: register writes arrive in ring order (or as direct writes), and
// the test sees the completion records with their payload, the delivered read
// stream, the faults the card reports against the driver and the errors of
// its image.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sim/datapath.h"

class nand_side_pipeline final : public talvex::sim::PipelineContext, public talvex::sim::RegisterPage {
public:
    nand_side_pipeline(std::string dir, talvex::sim::ImageSection nand);

    unsigned pipeline_index() const override { return 0; }
    talvex::sim::RegisterPage& registers() override { return *this; }
    void set_write_sink(talvex::sim::WriteStreamSink* s) override { sink = s; }
    void set_read_source(talvex::sim::ReadStreamSource* s) override { source = s; }
    void read_data_ready() override;
    void post_record(uint32_t header, std::span<const uint32_t> payload) override;
    void driver_fault(const std::string& what) override { faults.push_back(what); }
    void platform_error(const std::string& what) override { platform_errors.push_back(what); }
    const std::string& image_dir() const override { return dir_; }
    talvex::sim::ImageSection image_section(const std::string& name) const override;
    void claim(uint32_t first, uint32_t last, const talvex::sim::RegisterHook& hook) override;
    uint32_t stored(uint32_t reg) const override;
    void store(uint32_t reg, uint32_t value) override { regs_[reg] = value; }

    // A register write or read as it reaches the card.
    void write(uint32_t reg, uint32_t value, talvex::sim::WriteOrigin origin);
    uint32_t read(uint32_t reg);

    struct record {
        uint32_t header;
        std::vector<uint32_t> payload;
    };
    talvex::sim::WriteStreamSink* sink = nullptr;
    talvex::sim::ReadStreamSource* source = nullptr;
    std::vector<record> records;
    std::vector<std::string> faults;
    std::vector<std::string> platform_errors;
    std::vector<uint8_t> delivered;

private:
    std::string dir_;
    talvex::sim::ImageSection nand_;
    std::map<uint32_t, uint32_t> regs_;
    std::map<uint32_t, talvex::sim::RegisterHook> hooks_;
};

// Deterministic test data: n bytes of an xorshift stream seeded by `seed`.
std::vector<uint8_t> test_pattern(size_t n, uint32_t seed);
