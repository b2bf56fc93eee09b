// Test support: one low-level request as the control device receives it, its
// header followed by its data, and the answer copied back out.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "talvex/ioctl_ll.h"

namespace talvex::testing {

inline varkel_ioctl_ll_request ll_header(uint32_t type, uint32_t mode, uint32_t leb, uint32_t offset, uint32_t length,
                                         uint32_t ecc = VARKEL_LL_ECC_DEFAULT)
{
    varkel_ioctl_ll_request r{};
    r.type = type;
    r.mode = mode;
    r.ecc = ecc;
    r.threshold = VARKEL_LL_NO_THRESHOLD;
    r.leb = leb;
    r.offset = offset;
    r.length = length;
    return r;
}

struct ll_call {
    std::vector<uint8_t> buf;
    // `room` data bytes follow the header; `data` fills their start.
    ll_call(const varkel_ioctl_ll_request& r, const std::vector<uint8_t>& data, size_t room = 0)
        : buf(VARKEL_LL_HEADER_BYTES + (room > data.size() ? room : data.size()))
    {
        std::memcpy(buf.data(), &r, sizeof r);
        if (!data.empty()) std::memcpy(buf.data() + VARKEL_LL_HEADER_BYTES, data.data(), data.size());
    }
    void* record() { return buf.data(); }
    // The data part back into `data`, and the answered header into `out` when given.
    void give_back(std::vector<uint8_t>& data, varkel_ioctl_ll_request* out = nullptr) const
    {
        if (!data.empty()) std::memcpy(data.data(), buf.data() + VARKEL_LL_HEADER_BYTES, data.size());
        if (out) std::memcpy(out, buf.data(), sizeof *out);
    }
};

}  // namespace talvex::testing
