/*
 * Translates between the protocol's big-endian bytes and its structs, and judges a request header
 * before any work starts on it. A header goes through decode_request and then check_request, whose
 * verdict tells the caller which error to answer, how many payload bytes follow and whether the
 * connection can go on. Handshake data comes in through decode_go; the info_* payloads serve as
 * data for encode_option_reply. Nothing here holds state between calls.
 */
#include "os/host/nbd_wire.h"

#include <algorithm>

namespace talvex::nbd {

// No length is passed, so `p` must hold kRequestSize bytes; on a bad magic `out` is left
// untouched.
bool decode_request(const uint8_t* p, Request& out)
{
    if (get32(p) != kRequestMagic) return false;
    out.flags = get16(p + 4);
    out.type = get16(p + 6);
    out.cookie = get64(p + 8);
    out.offset = get64(p + 16);
    out.length = get32(p + 24);
    return true;
}

void encode_request(const Request& r, uint8_t* p)
{
    put32(p, kRequestMagic);
    put16(p + 4, r.flags);
    put16(p + 6, r.type);
    put64(p + 8, r.cookie);
    put64(p + 16, r.offset);
    put32(p + 24, r.length);
}

void encode_simple_reply(uint8_t* p, uint32_t error, uint64_t cookie)
{
    put32(p, kSimpleReplyMagic);
    put32(p + 4, error);
    put64(p + 8, cookie);
}

namespace {
// Whether [offset, offset + length) lies inside the export, without overflow.
bool inside(uint64_t offset, uint32_t length, uint64_t size) { return offset <= size && length <= size - offset; }
}  // namespace

Verdict check_request(const Request& r, const ExportInfo& e)
{
    Verdict v;
    if (r.type == CMD_WRITE) {
        // The payload is on the wire whatever the verdict; one too large to
        // read safely ends the connection instead.
        if (r.length > e.max_block) {
            v.close = true;
            v.error = NBD_EINVAL;
            return v;
        }
        v.payload = r.length;
    }
    // The payload count set above stays in the verdict, so a write refused for its flags still has
    // its bytes consumed.
    if (r.flags & ~kCmdFlagFua) {
        v.error = NBD_EINVAL;
        return v;
    }
    switch (r.type) {
    case CMD_READ:
        if (r.length > e.max_block)
            v.error = NBD_EINVAL;
        else if (!inside(r.offset, r.length, e.size))
            v.error = NBD_EINVAL;
        break;
    case CMD_WRITE:
        // With a size of 4096, offset 4000 leaves 96 bytes: a length of 96 passes, 97 gets the
        // no-space error.
        if (!inside(r.offset, r.length, e.size)) v.error = NBD_ENOSPC;
        break;
    case CMD_TRIM:
        if (!inside(r.offset, r.length, e.size)) v.error = NBD_EINVAL;
        break;
    case CMD_FLUSH: break;
    case CMD_DISC: v.disconnect = true; break;
    default: v.error = NBD_EINVAL; break;
    }
    return v;
}

bool decode_go(const uint8_t* data, size_t len, GoOption& out)
{
    if (len < 4) return false;
    const uint32_t name_len = get32(data);
    // The order keeps the unsigned subtractions from wrapping: each is made only after the test
    // before it has shown there is enough. The last 2 bytes are the request count.
    if (name_len > kMaxNameLength || name_len > len - 4 || len - 4 - name_len < 2) return false;
    out.name.assign(reinterpret_cast<const char*>(data + 4), name_len);
    const uint8_t* p = data + 4 + name_len;
    const uint16_t count = get16(p);
    p += 2;
    // A 3-byte name with two requests needs 4 + 3 + 2 + 4 = 13 bytes: 13 - 6 - 3 = 4 = 2 * 2.
    // Trailing bytes are refused too.
    if (len - 6 - name_len != static_cast<size_t>(count) * 2) return false;
    out.requests.clear();
    for (uint16_t i = 0; i < count; ++i) out.requests.push_back(get16(p + 2 * i));
    return true;
}

void encode_option_reply(std::vector<uint8_t>& out, uint32_t option, uint32_t type, const void* data, uint32_t len)
{
    // Appends, so several replies can share one buffer; `p` is taken after the resize, which may
    // move the storage.
    const size_t at = out.size();
    out.resize(at + 20 + len);
    uint8_t* p = out.data() + at;
    put64(p, kReplyMagic);
    put32(p + 8, option);
    put32(p + 12, type);
    put32(p + 16, len);
    if (len) {
        const auto* d = static_cast<const uint8_t*>(data);
        std::copy(d, d + len, p + 20);
    }
}

std::vector<uint8_t> info_export(const ExportInfo& e)
{
    std::vector<uint8_t> b(12);
    put16(b.data(), INFO_EXPORT);
    put64(b.data() + 2, e.size);
    put16(b.data() + 10, e.flags);
    return b;
}

std::vector<uint8_t> info_block_size(const ExportInfo& e)
{
    std::vector<uint8_t> b(14);
    put16(b.data(), INFO_BLOCK_SIZE);
    put32(b.data() + 2, e.min_block);
    put32(b.data() + 6, e.preferred_block);
    put32(b.data() + 10, e.max_block);
    return b;
}

std::vector<uint8_t> info_name(const std::string& name)
{
    std::vector<uint8_t> b(2 + name.size());
    put16(b.data(), INFO_NAME);
    std::copy(name.begin(), name.end(), b.begin() + 2);
    return b;
}

}  // namespace talvex::nbd
