// A small zip writer for tests: stored and deflated members, with the
// directory's CRC or sizes falsified on request (damaged archives).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvex::test {

struct zip_member {
    zip_member(std::string n, std::string d, bool z = false, std::optional<uint32_t> c = std::nullopt,
               std::optional<uint32_t> size = std::nullopt)
        : name(std::move(n)), data(std::move(d)), deflate(z), crc(c), uncompressed_size(size)
    {}
    std::string name;
    std::string data;
    bool deflate = false;
    std::optional<uint32_t> crc;  // written instead of the right CRC
    std::optional<uint32_t> uncompressed_size;  // declared instead of the right size
};

std::vector<uint8_t> zip_bytes(const std::vector<zip_member>& members);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace talvex::test
