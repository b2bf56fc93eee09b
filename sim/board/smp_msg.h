// The management processor's framed message protocol, from the card's side:
// frames {0x43 0x21, version 1, D, destination, S, source, flags, source
// port, destination port, P, payload, checksum}, every 0x43 after the first
// byte sent twice; the receiver that undoes it; routing by node address.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace talvex::sim::board {

inline constexpr size_t smp_frame_max = 99;  // before stuffing, checksum included
inline constexpr size_t smp_payload_max = 72;

struct SmpFrame {
    std::vector<uint8_t> dst, src;
    uint8_t flags = 0, sport = 0, dport = 0;
    std::vector<uint8_t> payload;
};

// Ones'-complement sum (end-around carry) of 16-bit words, even offsets low.
uint16_t smp_checksum(const uint8_t* data, size_t len);

// The frame as sent on the wire (stuffed). Empty when a field is out of range.
std::vector<uint8_t> smp_encode(const SmpFrame& f);

// The receive state machine. feed() takes one wire byte and returns a frame
// when one completed with a good checksum. Malformed frames are dropped and
// counted; a new start marker (0x43 0x21, which never occurs stuffed inside a
// frame) always starts a new frame.
class SmpReceiver {
public:
    std::optional<SmpFrame> feed(uint8_t byte);
    struct Counters {
        uint32_t frames = 0, marker_errors = 0, version_errors = 0, length_errors = 0, checksum_errors = 0;
    };
    const Counters& counters() const { return counters_; }

private:
    void abort();
    std::optional<SmpFrame> store(uint8_t b);
    std::vector<uint8_t> buf_;
    bool escape_ = false;
    size_t need_ = 0;  // total frame length once known, 0 before
    Counters counters_;
};

enum class SmpRoute : uint8_t { local, parent, child, none };
// Routing at a node with address `own`: local, to the parent, or to the child
// whose link number is `*link`.
SmpRoute smp_route(const std::vector<uint8_t>& own, const std::vector<uint8_t>& dst, uint8_t* link);

}  // namespace talvex::sim::board
