// Whole-frame I/O on a control-device socket, shared by the driver host and the
// client library (frame layouts in talvex/ioctl_transport.h).
#pragma once
#include "talvex/ioctl_transport.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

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

// One frame whose payload is `a` followed by `b`, in one send where the
// socket takes it whole: a header sent alone wakes the peer once more.
inline bool send_frame(int fd, uint16_t kind, const void* a, size_t alen, const void* b = nullptr, size_t blen = 0)
{
    varkel_frame_header h{VARKEL_FRAME_MAGIC, kind, 0, static_cast<uint32_t>(alen + blen)};
    iovec v[3] = {{&h, sizeof h}, {const_cast<void*>(a), alen}, {const_cast<void*>(b), blen}};
    size_t left = sizeof h + alen + blen;
    iovec* at = v;
    int count = 3;
    while (left > 0) {
        msghdr m{};
        m.msg_iov = at;
        m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(count);
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        left -= static_cast<size_t>(n);
        // Skip what went out, a partly sent piece included.
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= at->iov_len) {
            done -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + done;
            at->iov_len -= done;
        }
    }
    return true;
}

// A well-formed header (magic, reserved zero, bounded length); the kind is the caller's to check.
inline bool read_header(int fd, varkel_frame_header* h)
{
    return read_full(fd, h, sizeof *h) && h->magic == VARKEL_FRAME_MAGIC && h->reserved == 0 &&
           h->length <= VARKEL_FRAME_PAYLOAD_MAX;
}

}  // namespace talvex::frame
