// The NAND side as a card module: its profile settings, its factory step
// (empty, erased array files per pipeline) and its attachment to a pipeline.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "sim/nand/channel.h"
#include "sim/nand/factory.h"
#include "sim/nand/module.h"

namespace talvex::sim::nand {

namespace {

// The first failure ends the loop with a negative errno value, and nothing here undoes the
// pipelines already made.
int manufacture(const std::string& dir, const ImageSection& section, unsigned pipelines)
{
    NandConfig cfg;
    std::string error;
    if (!config_from_section(section, cfg, error)) {
        std::fprintf(stderr, "talvex-sim: %s\n", error.c_str());
        return -EINVAL;
    }
    // Rows are 24 bits wide with the page number in the low bits, so the block count is what the
    // other bits can address: 8 page bits leave 65,536 blocks.
    ArrayShape shape{cfg.banks, cfg.total_pads, cfg.part->pages_per_block, cfg.pad_page_bytes(),
                     1u << (24 - cfg.page_bits())};
    for (unsigned p = 0; p < pipelines; p++) {
        std::string d = p == 0 ? dir : dir + "/pipeline" + std::to_string(p);
        if (p != 0 && ::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
        NandArray a;
        if (!a.open(d, shape, error)) {
            std::fprintf(stderr, "talvex-sim: %s\n", error.c_str());
            return -EIO;
        }
        // Pipelines without map copies still need their array opened, so this skips just the map
        // steps.
        if (!cfg.map_copies) continue;
        auto now = std::chrono::system_clock::now().time_since_epoch();
        uint32_t days = uint32_t(std::chrono::duration_cast<std::chrono::hours>(now).count() / 24);
        std::random_device rd;
        uint16_t tags[2];
        for (uint16_t& tag : tags) {
            // Draws again on 0, 0x8000 and 0xFFFF; the two tags may be equal.
            do tag = uint16_t(rd());
            while ((tag & 0x7FFF) == 0 || tag == 0xFFFF);
        }
        if (!write_leb_map_copies(a, cfg, cfg.planes, days, tags, error)) {
            std::fprintf(stderr, "talvex-sim: %s\n", error.c_str());
            return -EINVAL;
        }
        if (cfg.map_corrupt) {
            // Factory fault: the copy's page 0 programmed over with zeros on every pad.
            uint32_t rc = cfg.raw_chunk_bytes(), parity = cfg.total_pads - 1;
            // Dividing first keeps whole raw chunks, then whole 8-byte words.
            uint32_t raw = cfg.pad_page_bytes() * cfg.data_pads * cfg.planes / rc * rc / 8 * 8;
            // Half may not be a multiple of 8, so plane 0 rounds down and plane 1 takes the rest:
            // 1,000 bytes split into 496 and 504.
            uint32_t r0 = cfg.planes == 2 ? raw / 2 / 8 * 8 : raw;
            std::vector<uint8_t> zeros(raw, 0);
            // Shifting a 32-bit value by 32 is undefined, hence the separate case; 25 pads give
            // 0x1FFFFFF.
            uint32_t all = cfg.total_pads >= 32 ? 0xFFFFFFFFu : (1u << cfg.total_pads) - 1;
            // `map_corrupt` counts copies from 1: copy 2 on two planes is blocks 2 and 3.
            for (uint32_t q = 0; q < cfg.planes; q++)
                a.program_plane(0, (cfg.map_corrupt - 1) * cfg.planes + q, 0,
                                PlaneProgram{zeros.data(), q == 0 ? r0 : raw - r0, (1u << parity) - 1, parity, all});
        }
    }
    return 0;
}

std::unique_ptr<PipelineModule> attach(PipelineContext& ctx)
{
    std::string error;
    auto ch = NandChannel::attach(ctx, error);
    if (!ch) {
        ctx.driver_fault("nand: cannot attach the NAND side: " + error);
        return nullptr;
    }
    return ch;
}

}  // namespace

const ModuleDesc nand_module = {"nand", nand_profile_defaults, manufacture, attach, nullptr};

}  // namespace talvex::sim::nand
