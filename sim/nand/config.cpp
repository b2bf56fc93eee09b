/*
 * Turns the text settings of an image section into a NandConfig whose numbers fit together, and
 * fills such a section for a built-in profile. Both directions meet in the section's strings:
 * nand_profile_defaults writes keys that config_from_section later parses, so their spelling must
 * agree. Values are read first, and the checks that compare fields with each other come after. The
 * first problem found sets the error text and ends the parse.
 */
#include "sim/nand/config.h"

#include <bit>
#include <cstdlib>

namespace talvex::sim::nand {

// Counting trailing zeros gives the base-2 logarithm only when pages_per_block is a power of two:
// 256 pages give 8, and array_shape then allows 1 << 16 blocks. The part must already be set.
uint32_t NandConfig::page_bits() const { return static_cast<uint32_t>(std::countr_zero(part->pages_per_block)); }

namespace {

// name, part, banks, wired, pads, data pads, blocks, dry-run bytes
#define TALVEX_NAND_PROFILES(X)                                 \
    X("small", "2C 68 00 27 A9", 2, 2, 8, 7, 32, 2u * 8 * 8640) \
    X("default", "2C 88 01 A7 A9", 4, 4, 25, 24, 4096, 4u * 2 * 25 * 8640)

// Rows are initialised by position, so the field order must match the table's columns; swapping
// two of the numeric ones would still compile.
struct Profile {
    const char* name;
    const char* part;
    uint32_t banks, wired, pads, data_pads, blocks, dry_run;
};

#define TALVEX_NAND_PROFILE_ROW(n, p, b, w, pads, d, blk, dry) Profile{n, p, b, w, pads, d, blk, dry},
const Profile profiles[] = {TALVEX_NAND_PROFILES(TALVEX_NAND_PROFILE_ROW)};

// Base 0 accepts decimal, 0x hex and octal with a leading zero, so "010" reads as 8. On failure
// `out` keeps its old value.
bool get_u32(const ImageSection& s, const char* key, uint32_t& out, std::string& error)
{
    auto it = s.find(key);
    if (it == s.end()) return true;  // keep the default
    char* end = nullptr;
    unsigned long v = std::strtoul(it->second.c_str(), &end, 0);
    // strtoul stops at the terminator for an empty string too, so emptiness needs its own test.
    if (it->second.empty() || *end != '\0' || v > 0xFFFFFFFFul) {
        error = std::string("nand: bad value for ") + key + ": '" + it->second + "'";
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// Fields are written as their keys are read, so cfg may be half filled after a false return.
// Absent optional keys keep what the caller put there.
bool config_from_section(const ImageSection& s, NandConfig& cfg, std::string& error)
{
    auto it = s.find("part");
    uint8_t id[5];
    if (it == s.end() || !parse_part_id(it->second, id)) {
        error = "nand: missing or malformed part id";
        return false;
    }
    cfg.part = nand_part_by_id(id);
    if (!cfg.part) {
        error = "nand: part " + it->second + " is not a supported part";
        return false;
    }
    // The chain stops at the first bad value, so the error names that key.
    if (!get_u32(s, "banks", cfg.banks, error) || !get_u32(s, "banks_wired", cfg.banks_wired, error) ||
        !get_u32(s, "pads", cfg.total_pads, error) || !get_u32(s, "data_pads", cfg.data_pads, error) ||
        !get_u32(s, "blocks", cfg.block_count, error) || !get_u32(s, "ecc_m", cfg.ecc_m, error) ||
        !get_u32(s, "ecc_poly", cfg.ecc_poly, error) || !get_u32(s, "ecc_k", cfg.ecc_k, error) ||
        !get_u32(s, "ecc_t", cfg.ecc_t, error) || !get_u32(s, "ecc_hw", cfg.ecc_hw, error) ||
        !get_u32(s, "dry_run_bytes", cfg.dry_run_bytes, error) ||
        !get_u32(s, "read_pipe_limit", cfg.read_pipe_limit, error) || !get_u32(s, "planes", cfg.planes, error) ||
        !get_u32(s, "pads_per_module", cfg.pads_per_module, error))
        return false;
    if (cfg.pads_per_module != 1 && cfg.pads_per_module != 2) {
        error = "nand: pads_per_module must be 1 or 2";
        return false;
    }
    // Read through an integer seeded with the current flag: an absent key changes nothing, and
    // every nonzero number means true.
    uint32_t copies = cfg.map_copies;
    if (!get_u32(s, "map_copies", copies, error)) return false;
    cfg.map_copies = copies != 0;
    if (cfg.planes != 1 && cfg.planes != 2) {
        error = "nand: planes must be 1 or 2";
        return false;
    }
    if (auto t = s.find("map_corrupt"); t != s.end()) {
        if (t->second != "none" && t->second != "primary" && t->second != "shadow") {
            error = "nand: map_corrupt must be 'none', 'primary' or 'shadow'";
            return false;
        }
        cfg.map_corrupt = t->second == "primary" ? 1 : t->second == "shadow" ? 2 : 0;
    }
    if (auto t = s.find("vc_pads"); t != s.end()) {
        if (t->second != "divided" && t->second != "whole") {
            error = "nand: vc_pads must be 'divided' or 'whole'";
            return false;
        }
        cfg.vc_divided = t->second == "divided";
    }
    if (auto t = s.find("torn_reads"); t != s.end()) {
        if (t->second != "garbage" && t->second != "erased") {
            error = "nand: torn_reads must be 'garbage' or 'erased'";
            return false;
        }
        cfg.torn_reads_garbage = t->second == "garbage";
    }
    if (cfg.banks == 0 || cfg.banks > 8 || !std::has_single_bit(cfg.banks)) {
        error = "nand: banks must be 1, 2, 4 or 8";
        return false;
    }
    // Pads are bits of 32-bit masks, hence the limit of 32. One pad alone fails, since data_pads
    // must be at least 1 yet below the total.
    if (cfg.total_pads == 0 || cfg.total_pads > 32 || cfg.data_pads == 0 || cfg.data_pads >= cfg.total_pads) {
        error = "nand: pads must be 2-32 with at least one parity pad";
        return false;
    }
    // The range test on ecc_m comes first because the later shifts depend on it. The polynomial's
    // top bit must be bit ecc_m: 0x4443 >> 14 is 1. With the defaults n is 8192 + 14 * 39 = 8738,
    // below 1 << 14 = 16384.
    if (cfg.ecc_m < 3 || cfg.ecc_m > 16 || (cfg.ecc_poly >> cfg.ecc_m) != 1 || cfg.ecc_k % 64 != 0 || cfg.ecc_t == 0 ||
        cfg.ecc_n() >= (1u << cfg.ecc_m) || cfg.ecc_hw > cfg.ecc_t) {
        error = "nand: inconsistent ECC parameters";
        return false;
    }
    if (cfg.block_count == 0) {
        error = "nand: blocks must not be 0";
        return false;
    }
    return true;
}

// Overwrites the keys it names and leaves others alone, so a key such as read_pipe_limit stays
// absent and takes the struct's default when parsed.
bool nand_profile_defaults(const std::string& profile, ImageSection& section)
{
    // Card profiles that differ only outside the NAND side carry the default
    // geometry; "small" and "small_bus" (also "test") the small one.
    const std::string name = profile == "test" || profile == "small" || profile == "small_bus" ? "small" : "default";
    for (const Profile& p : profiles) {
        if (name != p.name) continue;
        section["part"] = p.part;
        section["banks"] = std::to_string(p.banks);
        section["banks_wired"] = std::to_string(p.wired);
        section["pads"] = std::to_string(p.pads);
        section["data_pads"] = std::to_string(p.data_pads);
        section["blocks"] = std::to_string(p.blocks);
        section["dry_run_bytes"] = std::to_string(p.dry_run);
        // A default-constructed config supplies the ECC sizes, so they follow the initialisers in
        // config.h.
        NandConfig d;
        section["ecc_m"] = std::to_string(d.ecc_m);
        section["ecc_poly"] = "0x4443";
        section["ecc_k"] = std::to_string(d.ecc_k);
        section["ecc_t"] = std::to_string(d.ecc_t);
        section["ecc_hw"] = std::to_string(d.ecc_hw);
        section["torn_reads"] = "garbage";
        section["planes"] = std::to_string(1);
        section["map_copies"] = std::to_string(1);
        // The dual profile's factory gives each of its two pipelines a whole
        // channel; every other card divides its pads when it is split.
        section["vc_pads"] = profile == "dual" ? "whole" : "divided";
        return true;
    }
    return false;
}

}  // namespace talvex::sim::nand
