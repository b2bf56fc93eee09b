// Fuzz target (libFuzzer) for the control device: the driver is hosted in this
// process with its control socket, as in the catalogue test, and each input is
// one client connection.
//
// Input byte 0 chooses the form, byte 1 the pipeline's modes (bit 0 IOCTL lock
// held, bit 1 minimal mode):
//  - form even: the rest is a raw client stream after a valid open (the
//    socket's framing: headers, kinds, lengths, memory answers out of turn);
//  - form odd: a dispatcher record: byte 2 picks a catalogue number, byte 3
//    may change its length, and the rest is the client's memory, which the
//    harness serves to the driver's reads (and takes its writes) like an
//    honest client.
// The driver must answer or close the connection, never crash or hang.
// An input ends only once the host has ended its connection (its thread
// returned and joined): libFuzzer's leak check after an input must not meet
// the connection's state still being freed on the host's side.
// ./test.sh runs it for a fixed time from the seeds in seeds/ (a few valid
// streams and records).
#include "driver/board/board_chan.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/channel.h"
#include "driver/channel/nand_dev.h"
#include "driver/binding/pellix_fdo.h"
#include "driver/binding/tests/support/idle_card_layer.h"
#include "os/host/host.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/registry.h"
#include "talvex/frame_io.h"
#include "talvex/ioctl_records.h"
#include "talvex/ioctl_transport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using talvex::frame::read_full;
using talvex::frame::read_header;
using talvex::frame::send_frame;
using talvex::frame::write_full;

std::string g_socket;
talvex::host::DriverHost* g_host = nullptr;
std::mutex g_lock;
pellix_pipeline* g_pipe = nullptr;

pellix_card_layer_ops card_layer_double()
{
    pellix_card_layer_ops ops = idle_card_layer();
    ops.pipeline_alloc = [] {
        auto* pipe = new pellix_pipeline();
        pipe->channels[0] = new nand_dev();
        pellix_channel_locks_init(pipe->channels[0]);
        pipe->channels[0]->pipeline = pipe;
        pipe->channels[0]->regs.write32 = [](void*, uint64_t, uint32_t) {};
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_pipe) g_pipe = pipe;
        return pipe;
    };
    ops.pipeline_free = [](pellix_pipeline* pipe) {
        delete pipe->channels[0];
        delete pipe;
    };
    ops.pipeline_setup = [](pellix_pipeline* pipe, uint32_t, const pellix_binding*, uintptr_t, uint32_t,
                            const kvkl_reg_window*, uint16_t,
                            const char* label) { std::snprintf(pipe->name, sizeof pipe->name, "%s", label); };
    ops.start_controller = [](pellix_pipeline* pipe, uint32_t card, uint32_t, pellix_pipeline*) {
        pipe->card_number = card;
        pipe->channel_count = 1;
        pipe->ctrl = pipe;
        return 0;
    };
    ops.post_register = [](pellix_pipeline*) { return 0; };
    ops.stop_controller = [](pellix_pipeline*) { return 0; };
    ops.in_minimal_mode = [](pellix_pipeline* p) { return static_cast<int>(p->pellix_minimal_mode_reason & 1); };
    ops.serial_text = [](pellix_pipeline*) { return "SN-FUZZ"; };
    ops.channel = [](pellix_pipeline* p) { return p->channels[0]; };
    return ops;
}

int connect_open()
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", g_socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    varkel_frame_header h;
    varkel_frame_open_reply r;
    if (!send_frame(fd, VARKEL_FRAME_OPEN, "", 0) || !read_header(fd, &h) || h.kind != VARKEL_FRAME_OPEN_REPLY ||
        !read_full(fd, &r, sizeof r) || r.ntstatus != 0)
        std::abort();  // the host must take an honest open
    return fd;
}

// Writes the stream while taking whatever the host sends, then waits for the
// host to end the connection.
void raw_stream(const uint8_t* data, size_t size)
{
    int fd = connect_open();
    size_t sent = 0;
    bool open_w = true;
    char sink[65536];
    for (;;) {
        if (open_w && sent == size) {
            ::shutdown(fd, SHUT_WR);
            open_w = false;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (open_w ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0) continue;
        if (p.revents & POLLIN) {
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n <= 0) break;
        } else if (p.revents & POLLOUT) {
            ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) sent += static_cast<size_t>(n);
        } else if (p.revents) {
            break;
        }
    }
    ::close(fd);
}

// One request for a catalogue number; the client's memory is the input.
void record(const uint8_t* data, size_t size)
{
    if (size < 2) return;
    const auto& row = varkel_ioctl_catalogue[data[0] % std::size(varkel_ioctl_catalogue)];
    uint32_t len = VARKEL_IOC_SIZE(row.number);
    if (data[1] & 0x80) len = (len + (data[1] & 0x7F) * 0x81) % 0x4000;
    std::vector<uint8_t> memory(data + 2, data + size);
    const uint64_t base = 0x10000;  // the client's buffer, as the driver sees it
    int fd = connect_open();
    varkel_frame_request q{};
    q.code = varkel_ioctl_ctl_code(row.number);
    q.in_len = q.out_len = len;
    q.in_buffer = q.out_buffer = base;
    bool ok = send_frame(fd, VARKEL_FRAME_REQUEST, &q, sizeof q);
    std::vector<char> bytes;
    while (ok) {
        varkel_frame_header h;
        varkel_frame_mem m;
        if (!read_header(fd, &h) || h.kind == VARKEL_FRAME_COMPLETE) break;
        if (h.length < sizeof m || !read_full(fd, &m, sizeof m)) break;
        const bool inside = m.address >= base && m.address - base + m.length <= memory.size();
        varkel_frame_mem_reply r{inside ? VARKEL_MEM_OK : VARKEL_MEM_FAULT, 0};
        if (h.kind == VARKEL_FRAME_READ_MEM) {
            ok = inside ? send_frame(fd, VARKEL_FRAME_READ_MEM_REPLY, &r, sizeof r, &memory[m.address - base], m.length)
                        : send_frame(fd, VARKEL_FRAME_READ_MEM_REPLY, &r, sizeof r);
        } else if (h.kind == VARKEL_FRAME_WRITE_MEM && h.length == sizeof m + m.length) {
            bytes.resize(m.length);
            ok = read_full(fd, bytes.data(), bytes.size());
            if (ok && inside) std::memcpy(&memory[m.address - base], bytes.data(), bytes.size());
            ok = ok && send_frame(fd, VARKEL_FRAME_WRITE_MEM_REPLY, &r, sizeof r);
        } else {
            std::abort();  // the host broke the protocol
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static char tmpl[] = "/tmp/talvex-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    // The state directory goes when the fuzzer ends normally. Registered
    // before the host below is made, so it runs after the host is destroyed;
    // a crash keeps the directory for its investigation.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
    });
    const std::string root = tmpl;
    setenv("TALVEX_ROOT", root.c_str(), 1);
    talvex::kern::reg_set_base(root + "/registry");
    talvex::kern::reg_set_dword("SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters", "VKL_CHUNK_SIZE_MB", 4);
    static const pellix_card_layer_ops layer = card_layer_double();
    pellix_card_layer_install_for_test(&layer);
    static talvex::host::DriverHost host;  // lives as long as the fuzzer
    talvex::host::HostOptions o;
    o.root = root;
    std::string error;
    if (host.start(o, error) != 0) {
        std::fprintf(stderr, "host: %s\n", error.c_str());
        std::abort();
    }
    talvex::kern::debugger_mute_stderr(true);
    g_host = &host;
    g_socket = root + "/run/kcd0";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || !g_pipe) return 0;
    pellix_board_chan_of(g_pipe->channels[0])->ioctl_lock_count = data[1] & 1;
    g_pipe->pellix_minimal_mode_reason = data[1] & 2 ? PELLIX_MINIMAL_MODE : 0;
    if (data[0] & 1)
        record(data + 2, size - 2);
    else
        raw_stream(data + 2, size - 2);
    // Unbounded here: a host that never ends the connection is a hang, and
    // libFuzzer's -timeout reports it with this input.
    g_host->wait_control_idle();
    return 0;
}
