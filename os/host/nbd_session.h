// One NBD connection: the handshake, then the transmission phase with several
// requests in flight. The session reads on its caller's thread and sends the
// replies from a writer thread of its own, so that a backend completing on its
// own threads never waits for a slow client. Large payloads are handed to a
// submitting thread of the session, so that the next request is read while
// the backend takes the last one in. It knows nothing of disks: the
// export is a Backend, found by name in a Directory. The fuzz target drives it
// with a memory stream and replies written inline.
#pragma once
#include <sys/uio.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "os/host/nbd_wire.h"

namespace talvex::nbd {

class Session;

// A byte stream: the connection's socket, or memory in the fuzz target.
class Stream {
public:
    virtual ~Stream() = default;
    // Exactly `len` bytes; false at the end of the stream or on an error.
    virtual bool read(void* buf, size_t len) = 0;
    // Every byte of every buffer; false on an error.
    virtual bool write(const iovec* iov, int count) = 0;
    // What the stream takes now without waiting: the bytes written (0 when
    // it would wait), or -1 on an error.
    virtual ssize_t write_some(const iovec* iov, int count)
    {
        ssize_t n = 0;
        for (int i = 0; i < count; ++i) n += static_cast<ssize_t>(iov[i].iov_len);
        return write(iov, count) ? n : -1;
    }
    // No more reads: a blocked read returns false. Replies can still be sent.
    virtual void stop_reading() = 0;
    // Both directions end.
    virtual void shutdown() = 0;
    // The handshake is over: reads from now on may wait as long as the client likes.
    virtual void handshake_done() {}
    // Whether the next read waits on the client alone (nothing of the
    // connection's is in flight): a stream may then poll briefly before it
    // sleeps.
    virtual void waits_on_client(bool /*only*/) {}
};

class Backend;

// Gives a payload buffer back to the backend that gave it.
struct BufferFree {
    Backend* owner = nullptr;
    size_t len = 0;
    void operator()(uint8_t* p) const;
};

// One command handed to a backend.
struct Op {
    Request req;
    std::unique_ptr<uint8_t[], BufferFree> data;  // read: filled by the backend; write: the payload
    Session* session = nullptr;
    uint32_t charge = 0;  // bytes held against the connection's budget
    uint32_t capacity = 0;  // bytes `data` holds (kept when the op is reused)
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual ExportInfo info() const = 0;
    // Starts a checked READ, WRITE, FLUSH or TRIM. The backend calls
    // op->session->complete(op, error) exactly once, possibly before submit
    // returns, possibly on another thread.
    virtual void submit(Op* op) = 0;
    // The export is going away: commands submitted from now on fail with
    // NBD_ESHUTDOWN; returns when every command started before is complete.
    virtual void shut() = 0;
    // Payload memory for this backend's commands (null when none can be
    // had): a backend whose transfers want memory of their own kind gives it
    // here, so that a transfer need not prepare the buffer each time.
    virtual uint8_t* alloc_buffer(size_t len) { return new (std::nothrow) uint8_t[len]; }
    virtual void free_buffer(uint8_t* p, size_t /*len*/) { delete[] p; }
};

inline void BufferFree::operator()(uint8_t* p) const
{
    if (owner)
        owner->free_buffer(p, len);
    else
        delete[] p;
}

// The exports a connection may choose from.
class Directory {
public:
    virtual ~Directory() = default;
    virtual std::vector<std::string> list() = 0;
    // The backend of a name ("" names the default export), or null. With
    // `attach`, the session is registered with the export, which ends it when
    // it goes away, until detach().
    virtual std::shared_ptr<Backend> find(const std::string& name, Session* attach) = 0;
    virtual void detach(Session* s) = 0;
};

class Session {
public:
    // Replies go out on the thread that completes them, as far as the stream
    // takes them without waiting; `threaded`: a writer thread of the session
    // sends what would wait (a client slow to read), so that no completing
    // thread ever waits for the client. Without it every reply is written
    // whole on the completing thread.
    Session(Stream& stream, Directory& dir, bool threaded = true);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves the connection until it ends; every command started is complete
    // and its reply sent (or the stream broken) when this returns.
    void run();
    // From another thread: the export is going away. Reads stop, the replies
    // of what is in flight still go out, then the connection closes.
    void end();
    // From another thread: the connection ends now, replies not yet sent are
    // dropped (a client that does not read them has had its time).
    void abort();
    // Called by the backend when an op is done (NBD error value).
    void complete(Op* op, uint32_t error);

    // Most commands in flight at once per connection, and their bytes.
    static constexpr unsigned kMaxInFlight = 64;
    static constexpr uint64_t kMaxInFlightBytes = 64ull << 20;
    // Retired ops kept for the next commands, with buffers up to this size;
    // larger buffers up to this many bytes per connection (large transfers
    // then reuse memory instead of faulting fresh pages in each time).
    static constexpr uint32_t kKeepBuffer = 128 * 1024;
    static constexpr uint64_t kKeepLargeBytes = 8ull << 20;
    // Commands with a payload this large go to the submitting thread: the
    // socket's copy of the next one then overlaps the backend's work on this
    // one. Smaller ones are submitted where they are read (no hand-over on
    // the path of a short command) unless commands wait for that thread.
    static constexpr uint32_t kHandOffPayload = 64 * 1024;

private:
    bool handshake();
    void transmission();
    bool send(const std::vector<uint8_t>& bytes);
    bool option_reply(uint32_t option, uint32_t type, const void* data = nullptr, uint32_t len = 0);
    // Returns false when the connection must close.
    bool answer_info(uint32_t option, const uint8_t* data, uint32_t len, bool* go);
    using Batch = std::deque<std::pair<Op*, uint32_t>>;
    void writer();
    // Submits `op` in the order commands were read: here, or through the
    // submitting thread when it is large or commands already wait for it.
    void submit(Op* op);
    void submitter();
    // Every handed-over command is submitted; the thread ends.
    void stop_submitter();
    // The replies of `out_batch_` as one list of buffers.
    void prepare();
    // Sends what is left of the list: without waiting (false when the stream
    // would wait), or waiting.
    bool send_now();
    void send_wait();
    // The batch's replies are out (or the stream is broken): its ops leave.
    void retire();
    // A record for the next command of `charge` bytes (under lock_): a
    // retired one, or null.
    Op* reuse_op(uint32_t charge);

    Stream& stream_;
    Directory& dir_;
    const bool threaded_;
    std::shared_ptr<Backend> backend_;
    ExportInfo info_;
    bool no_zeroes_ = false;
    bool attached_ = false;

    std::mutex lock_;
    std::condition_variable writer_cv_;  // replies queued, or the end
    std::condition_variable room_cv_;  // a command left the in-flight budget
    Batch replies_;  // completed, not yet being sent
    std::vector<Op*> spare_ops_;  // retired, kept for reuse
    std::vector<Op*> spare_large_;  // the same with buffers over kKeepBuffer
    uint64_t spare_large_bytes_ = 0;
    unsigned in_flight_ = 0;
    uint64_t bytes_in_flight_ = 0;
    bool reading_done_ = false;
    bool broken_ = false;
    // A thread sends replies (a completing thread or the writer); it owns the
    // batch being sent and sends what is queued meanwhile before it lets go.
    bool writing_ = false;
    bool handed_over_ = false;  // the writer takes over the sending
    std::mutex write_lock_;  // replies written whole (not threaded)
    std::thread writer_;
    // Commands read and handed over, not yet submitted (FIFO); the one being
    // submitted counts as waiting until the backend has it.
    std::mutex submit_lock_;
    std::condition_variable submit_cv_;
    std::deque<Op*> to_submit_;
    bool submitting_ = false;
    bool submit_stop_ = false;
    std::thread submitter_;
    // The batch being sent, owned by whoever is sending.
    Batch out_batch_;
    std::vector<uint8_t> out_headers_;
    std::vector<iovec> out_iov_;
    size_t out_at_ = 0;  // first buffer not wholly sent
};

}  // namespace talvex::nbd
