// The network block device protocol on the wire, as far as the disk front end
// speaks it (nbd.md): the fixed newstyle handshake, the options, the
// transmission requests and simple replies. Everything here is pure: decoding
// never trusts a length from the peer and never allocates from one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::nbd {

// ---- handshake ------------------------------------------------------------------
inline constexpr uint64_t kInitMagic = 0x4e42444d41474943ull;  // "NBDMAGIC"
inline constexpr uint64_t kOptMagic = 0x49484156454f5054ull;  // "IHAVEOPT"
inline constexpr uint64_t kReplyMagic = 0x0003e889045565a9ull;  // option replies
inline constexpr uint16_t kFlagFixedNewstyle = 1u << 0;
inline constexpr uint16_t kFlagNoZeroes = 1u << 1;
inline constexpr uint32_t kClientFixedNewstyle = 1u << 0;
inline constexpr uint32_t kClientNoZeroes = 1u << 1;

enum Option : uint32_t {
    OPT_EXPORT_NAME = 1,
    OPT_ABORT = 2,
    OPT_LIST = 3,
    OPT_STARTTLS = 5,
    OPT_INFO = 6,
    OPT_GO = 7,
};

enum OptReply : uint32_t {
    REP_ACK = 1,
    REP_SERVER = 2,
    REP_INFO = 3,
    REP_ERR_UNSUP = 0x80000001u,
    REP_ERR_POLICY = 0x80000002u,
    REP_ERR_INVALID = 0x80000003u,
    REP_ERR_UNKNOWN = 0x80000006u,
    REP_ERR_SHUTDOWN = 0x80000007u,
};

enum Info : uint16_t { INFO_EXPORT = 0, INFO_NAME = 1, INFO_DESCRIPTION = 2, INFO_BLOCK_SIZE = 3 };

// Transmission flags of an export.
inline constexpr uint16_t kHasFlags = 1u << 0;
inline constexpr uint16_t kSendFlush = 1u << 2;
inline constexpr uint16_t kSendFua = 1u << 3;
inline constexpr uint16_t kSendTrim = 1u << 5;
inline constexpr uint16_t kCanMultiConn = 1u << 8;

// ---- transmission ---------------------------------------------------------------
inline constexpr uint32_t kRequestMagic = 0x25609513u;
inline constexpr uint32_t kSimpleReplyMagic = 0x67446698u;
inline constexpr size_t kRequestSize = 28;
inline constexpr size_t kSimpleReplySize = 16;

enum Command : uint16_t { CMD_READ = 0, CMD_WRITE = 1, CMD_DISC = 2, CMD_FLUSH = 3, CMD_TRIM = 4 };
inline constexpr uint16_t kCmdFlagFua = 1u << 0;

// Error values of replies.
enum Error : uint32_t {
    NBD_OK = 0,
    NBD_EPERM = 1,
    NBD_EIO = 5,
    NBD_ENOMEM = 12,
    NBD_EINVAL = 22,
    NBD_ENOSPC = 28,
    NBD_EOVERFLOW = 75,
    NBD_ENOTSUP = 95,
    NBD_ESHUTDOWN = 108,
};

// Limits of this server: the largest option payload it reads, the largest
// request, and the longest export name.
inline constexpr uint32_t kMaxOptionLength = 4096 + 8;
inline constexpr uint32_t kMaxPayload = 32u << 20;
inline constexpr uint32_t kMaxNameLength = 4096;

// ---- byte order -----------------------------------------------------------------
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
inline uint64_t get64(const uint8_t* p) { return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4); }
inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
inline void put64(uint8_t* p, uint64_t v)
{
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

// ---- messages -------------------------------------------------------------------

struct Request {
    uint16_t flags = 0;
    uint16_t type = 0;
    uint64_t cookie = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};

// Decodes a 28-byte request header; false on a bad magic (the stream cannot be
// resynchronised then).
bool decode_request(const uint8_t* p, Request& out);
void encode_request(const Request& r, uint8_t* p);
void encode_simple_reply(uint8_t* p, uint32_t error, uint64_t cookie);

// What the export offers a request.
struct ExportInfo {
    uint64_t size = 0;
    uint16_t flags = 0;  // transmission flags
    uint32_t min_block = 1;
    uint32_t preferred_block = 4096;
    uint32_t max_block = kMaxPayload;
};

// The verdict on a request header before anything is done with it.
struct Verdict {
    uint32_t error = NBD_OK;
    // Payload bytes that follow the header on the wire and must be consumed.
    uint32_t payload = 0;
    // The stream cannot continue (a write whose payload cannot be read safely).
    bool close = false;
    bool disconnect = false;  // CMD_DISC
};
Verdict check_request(const Request& r, const ExportInfo& e);

// The data of OPT_INFO / OPT_GO: export name and the information requests.
struct GoOption {
    std::string name;
    std::vector<uint16_t> requests;
};
// False when the data is not well formed (lengths inconsistent with the option length).
bool decode_go(const uint8_t* data, size_t len, GoOption& out);

// Option reply header (20 bytes) followed by `len` bytes of data.
void encode_option_reply(std::vector<uint8_t>& out, uint32_t option, uint32_t type, const void* data, uint32_t len);
// NBD_REP_INFO payloads.
std::vector<uint8_t> info_export(const ExportInfo& e);
std::vector<uint8_t> info_block_size(const ExportInfo& e);
std::vector<uint8_t> info_name(const std::string& name);

}  // namespace talvex::nbd
