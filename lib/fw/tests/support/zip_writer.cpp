/*
 * Builds a ZIP archive in memory and can write bytes to a file. For each member zip_bytes appends
 * a local header and the body to the output and collects a matching central record aside; the
 * directory and the end record follow after the last member. A member may override its checksum
 * and uncompressed size, so headers can disagree with the data.
 */
#include "lib/fw/tests/support/zip_writer.h"

#include <zlib.h>

#include <cstdio>

namespace talvex::test {

namespace {
void put16(std::vector<uint8_t>& v, uint32_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); }
void put32(std::vector<uint8_t>& v, uint32_t x) { put16(v, x & 0xFFFF), put16(v, x >> 16); }

std::string raw_deflate(const std::string& in)
{
    // Negative window bits give a bare deflate stream without the zlib header and trailer, as ZIP
    // expects.
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Sized by deflateBound so that one Z_FINISH call can complete the stream.
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
}  // namespace

std::vector<uint8_t> zip_bytes(const std::vector<zip_member>& members)
{
    std::vector<uint8_t> out, dir;
    for (const zip_member& m : members) {
        const std::string body = m.deflate ? raw_deflate(m.data) : m.data;
        const uint32_t crc =
            m.crc.value_or(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), uInt(m.data.size()))));
        const uint32_t size = m.uncompressed_size.value_or(uint32_t(m.data.size()));
        // Taken before the header is appended, because the central record must point at the local
        // header.
        const uint32_t offset = uint32_t(out.size());
        // Both header kinds share this layout; the central one adds a second version field and,
        // before the name, the fields ending in offset.
        auto header = [&](std::vector<uint8_t>& v, bool central) {
            put32(v, central ? 0x02014b50 : 0x04034b50);
            if (central) put16(v, 20);
            put16(v, 20);
            put16(v, 0);
            put16(v, m.deflate ? 8 : 0);
            // 0x21 is month 1 and day 1 of year 0, which means 1 January 1980.
            put16(v, 0), put16(v, 0x21);  // time, date
            put32(v, crc);
            put32(v, uint32_t(body.size()));
            put32(v, size);
            put16(v, uint32_t(m.name.size()));
            put16(v, 0);
            if (central) {
                put16(v, 0), put16(v, 0), put16(v, 0);
                put32(v, 0);
                put32(v, offset);
            }
            v.insert(v.end(), m.name.begin(), m.name.end());
        };
        header(out, false);
        out.insert(out.end(), body.begin(), body.end());
        header(dir, true);
    }
    const uint32_t dir_offset = uint32_t(out.size());
    out.insert(out.end(), dir.begin(), dir.end());
    put32(out, 0x06054b50);
    put16(out, 0), put16(out, 0);
    put16(out, uint32_t(members.size())), put16(out, uint32_t(members.size()));
    put32(out, uint32_t(dir.size()));
    put32(out, dir_offset);
    put16(out, 0);
    return out;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write, and a failed flush
    // counts as failure.
    return std::fclose(f) == 0 && ok;
}

}  // namespace talvex::test
