// The NAND side of one card: which part sits on every pad, how many banks and
// pads, the ECC engine's code, and the write-buffer figures. Read from the
// card image's [nand] section; the two built-in profiles fill it for the
// factory step.
#pragma once
#include <cstdint>
#include <string>

#include "sim/datapath.h"
#include "sim/nand/parts.h"

namespace talvex::sim::nand {

struct NandConfig {
    const NandPart* part = nullptr;
    uint32_t banks = 1;  // physical banks
    uint32_t banks_wired = 1;  // register 216 bits 16-31
    uint32_t total_pads = 8;  // per bank, parity included
    uint32_t data_pads = 7;  // register 212
    uint32_t block_count = 32;  // erase blocks the factory declares (for the MID)
    // ECC engine (registers 4352-4364): n = k + m * t.
    uint32_t ecc_m = 14;
    uint32_t ecc_poly = 0x4443;
    uint32_t ecc_k = 8192;
    uint32_t ecc_t = 39;
    uint32_t ecc_hw = 8;
    uint32_t dry_run_bytes = 0;  // register 5412
    uint32_t pads_per_module = 1;  // the controller's pads-per-module word (1 or 2)
    uint32_t read_pipe_limit = 128;
    bool torn_reads_garbage = true;  // torn pages: garbage (true) or erased (false)
    uint32_t planes = 1;  // planes the factory's map copies are laid out for
    bool map_copies = true;  // the factory writes the LEB-map copies
    uint32_t map_corrupt = 0;  // factory fault: 0 none, 1 primary copy, 2 shadow copy zeroed
    // A split into two virtual controllers divides the pads between them
    // (division.h); otherwise each pipeline drives a whole channel of its own.
    bool vc_divided = false;

    uint32_t ecc_n() const { return ecc_k + ecc_m * ecc_t; }
    uint32_t chunk_bytes() const { return (ecc_k / 8 + 7) / 8 * 8; }
    uint32_t check_bytes() const { return ((ecc_n() - ecc_k + 7) / 8 + 7) / 8 * 8; }
    uint32_t raw_chunk_bytes() const { return chunk_bytes() + check_bytes(); }
    uint32_t pad_page_bytes() const { return part->page_bytes + part->spare_bytes; }
    uint32_t page_bits() const;
};

// Fills `cfg` from a [nand] section; false with `error` set on a bad value.
bool config_from_section(const ImageSection& s, NandConfig& cfg, std::string& error);
// The [nand] settings of a built-in profile ("small", "default"); false for
// a profile this side does not know.
bool nand_profile_defaults(const std::string& profile, ImageSection& section);

}  // namespace talvex::sim::nand
