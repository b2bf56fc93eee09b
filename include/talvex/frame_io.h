// Whole-frame I/O on a control-device socket, shared by the driver host and the
// client library (frame layouts in talvex/ioctl_transport.h).
#pragma once
#include "talvex/ioctl_transport.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

namespace talvex::frame {

// Sends all of `len` bytes; false when the peer is gone.
inline bool write_full(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Receives exactly `len` bytes; false on end of stream or error.
inline bool read_full(int fd, void* data, size_t len)
{
    char* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// One frame whose payload is `a` followed by `b`.
inline bool send_frame(int fd, uint16_t kind, const void* a, size_t alen, const void* b = nullptr, size_t blen = 0)
{
    varkel_frame_header h{VARKEL_FRAME_MAGIC, kind, 0, static_cast<uint32_t>(alen + blen)};
    return write_full(fd, &h, sizeof h) && (alen == 0 || write_full(fd, a, alen)) &&
           (blen == 0 || write_full(fd, b, blen));
}

// A well-formed header (magic, reserved zero, bounded length); the kind is the caller's to check.
inline bool read_header(int fd, varkel_frame_header* h)
{
    return read_full(fd, h, sizeof *h) && h->magic == VARKEL_FRAME_MAGIC && h->reserved == 0 &&
           h->length <= VARKEL_FRAME_PAYLOAD_MAX;
}

} // namespace talvex::frame
