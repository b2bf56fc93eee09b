// Microcontroller images for tests: the 132-byte header {format, unused,
// section count, then type, offset, length per section} and the sections' data.
#pragma once
#include <cstdint>
#include <vector>

namespace talvex::test {

struct mcu_section {
    uint32_t type;
    std::vector<uint8_t> data;
};

inline std::vector<uint8_t> mcu_image(const std::vector<mcu_section>& sections, uint32_t format = 1)
{
    std::vector<uint8_t> img(132, 0);
    auto put = [&img](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) img[at + i] = uint8_t(v >> (8 * i));
    };
    put(0, format);
    put(8, uint32_t(sections.size()));
    for (size_t i = 0; i < sections.size() && i < 10; ++i) {
        put(12 + 12 * i, sections[i].type);
        put(16 + 12 * i, uint32_t(img.size()));
        put(20 + 12 * i, uint32_t(sections[i].data.size()));
        img.insert(img.end(), sections[i].data.begin(), sections[i].data.end());
    }
    return img;
}

inline std::vector<uint8_t> bytes_from(uint32_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 31 + (i >> 8));
    return v;
}

}  // namespace talvex::test
