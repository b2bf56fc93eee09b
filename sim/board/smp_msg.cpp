/*
 * Encodes, decodes and routes checksummed message frames addressed by paths of one to eight bytes.
 * smp_encode() builds the plain frame, adds the checksum and then doubles marker bytes;
 * SmpReceiver::feed() undoes the doubling byte by byte and passes the rest to store(), which
 * checks each field on arrival and returns a frame once the checksum matches. smp_route() compares
 * a destination path with a node's own to choose local, parent or child.
 */
#include "sim/board/smp_msg.h"

namespace talvex::sim::board {

namespace {
constexpr uint8_t marker0 = 0x43, marker1 = 0x21;
}

// Adds little-endian 16-bit words and folds the carry back in: 0xFFFF + 0x0002 = 0x10001 becomes
// 0x0002. An odd last byte counts as a low byte.
uint16_t smp_checksum(const uint8_t* data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i += 2) {
        sum += data[i] | (i + 1 < len ? data[i + 1] << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return uint16_t(sum);
}

std::vector<uint8_t> smp_encode(const SmpFrame& f)
{
    // Unusable lengths give an empty result, which callers must take as failure.
    if (f.dst.empty() || f.dst.size() > 8 || f.src.empty() || f.src.size() > 8 || f.payload.empty() ||
        f.payload.size() > smp_payload_max)
        return {};
    std::vector<uint8_t> raw{marker0, marker1, 1, uint8_t(f.dst.size())};
    raw.insert(raw.end(), f.dst.begin(), f.dst.end());
    raw.push_back(uint8_t(f.src.size()));
    raw.insert(raw.end(), f.src.begin(), f.src.end());
    raw.insert(raw.end(), {f.flags, f.sport, f.dport, uint8_t(f.payload.size())});
    raw.insert(raw.end(), f.payload.begin(), f.payload.end());
    // The sum covers the bytes before doubling, matching what the receiver holds after undoing it.
    uint16_t c = uint16_t(~smp_checksum(raw.data(), raw.size()));
    raw.push_back(uint8_t(c));
    raw.push_back(uint8_t(c >> 8));
    std::vector<uint8_t> out;
    for (size_t i = 0; i < raw.size(); i++) {
        out.push_back(raw[i]);
        // The opening 0x43 stays single, which lets a receiver tell a new frame from data;
        // checksum bytes are doubled too.
        if (i > 0 && raw[i] == marker0) out.push_back(marker0);
    }
    return out;
}

void SmpReceiver::abort()
{
    buf_.clear();
    escape_ = false;
    need_ = 0;
}

std::optional<SmpFrame> SmpReceiver::feed(uint8_t b)
{
    if (escape_) {
        escape_ = false;
        if (b == marker0) return store(b);
        // A lone 0x43 inside a frame: a new frame starts when 0x21 follows.
        abort();
        // The unfinished frame is dropped without counting an error, and both marker bytes are
        // already in place for the new one.
        if (b == marker1) {
            buf_ = {marker0, marker1};
            return std::nullopt;
        }
        counters_.marker_errors++;
        return std::nullopt;
    }
    if (b == marker0 && !buf_.empty()) {
        escape_ = true;
        return std::nullopt;
    }
    return store(b);
}

std::optional<SmpFrame> SmpReceiver::store(uint8_t b)
{
    buf_.push_back(b);
    size_t n = buf_.size();
    auto fail = [&](uint32_t& counter) {
        counter++;
        abort();
        return std::nullopt;
    };
    if (n == 1 && b != marker0) return fail(counters_.marker_errors);
    if (n == 2 && b != marker1) return fail(counters_.marker_errors);
    if (n == 3 && b != 1) return fail(counters_.version_errors);
    if (n == 4 && (b < 1 || b > 8)) return fail(counters_.length_errors);
    if (n < 5) return std::nullopt;
    size_t d = buf_[3];
    if (n == 5 + d && (b < 1 || b > 8)) return fail(counters_.length_errors);
    if (n <= 5 + d) return std::nullopt;
    size_t s = buf_[4 + d];
    // With one-byte addresses (d = 1, s = 1) the payload length sits at index 10, so a payload of
    // 4 makes need_ 10 + 1 + 4 + 2 = 17.
    size_t plen_at = 8 + d + s;  // index of P
    if (n == plen_at + 1) {
        if (b < 1 || b > smp_payload_max) return fail(counters_.length_errors);
        need_ = plen_at + 1 + b + 2;
    }
    // need_ stays 0 until the payload length arrives; the size limit keeps the buffer bounded.
    if (need_ == 0 || n < need_) {
        if (n >= smp_frame_max) return fail(counters_.length_errors);
        return std::nullopt;
    }
    uint16_t got = uint16_t(buf_[n - 2] | buf_[n - 1] << 8);
    if (got != uint16_t(~smp_checksum(buf_.data(), n - 2))) return fail(counters_.checksum_errors);
    SmpFrame f;
    f.dst.assign(buf_.begin() + 4, buf_.begin() + 4 + long(d));
    f.src.assign(buf_.begin() + 5 + long(d), buf_.begin() + 5 + long(d + s));
    f.flags = buf_[5 + d + s];
    f.sport = buf_[6 + d + s];
    f.dport = buf_[7 + d + s];
    f.payload.assign(buf_.begin() + long(plen_at + 1), buf_.end() - 2);
    counters_.frames++;
    // Clears the buffer for the next frame; f holds its own copies.
    abort();
    return f;
}

SmpRoute smp_route(const std::vector<uint8_t>& own, const std::vector<uint8_t>& dst, uint8_t* link)
{
    if (dst.size() == 1 && dst[0] == 0) return SmpRoute::local;
    // Also keeps dst[i] in range below. For own path {1, 2}, {1} and {1, 3} go to the parent, {1,
    // 2} is local, and {1, 2, 5} goes to child link 5.
    if (dst.size() < own.size()) return SmpRoute::parent;
    for (size_t i = 0; i < own.size(); i++)
        if (dst[i] != own[i]) return SmpRoute::parent;
    if (dst.size() == own.size()) return SmpRoute::local;
    if (link) *link = dst[own.size()];
    return SmpRoute::child;
}

}  // namespace talvex::sim::board
