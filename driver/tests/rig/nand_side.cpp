/*
 * Holds register values in a map and runs the hooks claimed for them, while records and read data
 * coming from the card pile up in vectors for the test to inspect. A write is stored and then
 * passed to its hook; a read prefers the hook and falls back on the stored value, 0 if never
 * written.
 */
#include "driver/tests/rig/nand_side.h"

using namespace talvex::sim;

nand_side_pipeline::nand_side_pipeline(std::string dir, ImageSection nand)
    : dir_(std::move(dir)), nand_(std::move(nand))
{}

void nand_side_pipeline::read_data_ready()
{
    uint8_t buf[4096];
    size_t n;
    while (source && (n = source->pull(buf, sizeof buf)) > 0) delivered.insert(delivered.end(), buf, buf + n);
}

void nand_side_pipeline::post_record(uint32_t header, std::span<const uint32_t> payload)
{
    records.push_back({header, std::vector<uint32_t>(payload.begin(), payload.end())});
}

ImageSection nand_side_pipeline::image_section(const std::string& name) const
{
    return name == "nand" ? nand_ : ImageSection{};
}

void nand_side_pipeline::claim(uint32_t first, uint32_t last, const RegisterHook& hook)
{
    // Both ends count: 144 to 152 hooks 144, 148 and 152, replacing earlier hooks there.
    for (uint32_t r = first; r <= last; r += 4) hooks_[r] = hook;
}

uint32_t nand_side_pipeline::stored(uint32_t reg) const
{
    auto it = regs_.find(reg);
    return it == regs_.end() ? 0 : it->second;
}

void nand_side_pipeline::write(uint32_t reg, uint32_t value, WriteOrigin origin)
{
    // Stored first, so a hook that calls stored() sees the new value.
    regs_[reg] = value;
    auto it = hooks_.find(reg);
    if (it != hooks_.end() && it->second.on_write) it->second.on_write(reg, value, origin);
}

uint32_t nand_side_pipeline::read(uint32_t reg)
{
    auto it = hooks_.find(reg);
    return it != hooks_.end() && it->second.on_read ? it->second.on_read(reg) : stored(reg);
}

std::vector<uint8_t> test_pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    // The + 1 starts seed 0 at 1 (first byte 0x21); from state 0 the shifts would yield only
    // zeros.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}
