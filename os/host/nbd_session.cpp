/*
 * Runs one NBD connection: negotiates an export through the option handshake, then reads commands,
 * passes them to the backend and sends a simple reply as each completes. The calling thread reads;
 * in threaded mode large writes reach the backend through a submitter thread, and replies are sent
 * by whichever thread completes a command, or by a writer thread when the socket would block.
 * lock_ guards the in-flight counts, the reply queue and the spare records, submit_lock_ the
 * submission queue. The out_ members belong to the thread that set writing_, or to the holder of
 * write_lock_ when not threaded.
 */
#include "os/host/nbd_session.h"

#include <algorithm>
#include <climits>
#include <new>

namespace talvex::nbd {

Session::Session(Stream& stream, Directory& dir, bool threaded) : stream_(stream), dir_(dir), threaded_(threaded) {}

Session::~Session()
{
    stop_submitter();
    if (writer_.joinable()) writer_.join();
    // The buffers return to the backend through the pointer in their deleter, so they are freed
    // here, while backend_ still holds its reference.
    for (Op* op : spare_ops_) delete op;
    for (Op* op : spare_large_) delete op;
}

void Session::run()
{
    if (handshake()) {
        stream_.handshake_done();
        transmission();
    }
    // attached_ can be set although the handshake failed, when the final reply could not be sent.
    // After a threaded transmission() nothing is in flight any more, so whoever waits for the
    // detach may drop the export.
    if (attached_) dir_.detach(this);
    stream_.shutdown();
}

// The reader sees the end of the stream and takes no more commands, while replies to those in
// flight can still be written.
void Session::end() { stream_.stop_reading(); }

void Session::abort() { stream_.shutdown(); }

bool Session::send(const std::vector<uint8_t>& bytes)
{
    iovec v{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    return stream_.write(&v, 1);
}

bool Session::option_reply(uint32_t option, uint32_t type, const void* data, uint32_t len)
{
    std::vector<uint8_t> out;
    encode_option_reply(out, option, type, data, len);
    return send(out);
}

// True only once backend_ and info_ are set and the client has been told so; on false the
// connection just closes.
bool Session::handshake()
{
    std::vector<uint8_t> hello(18);
    put64(hello.data(), kInitMagic);
    put64(hello.data() + 8, kOptMagic);
    put16(hello.data() + 16, kFlagFixedNewstyle | kFlagNoZeroes);
    if (!send(hello)) return false;
    uint8_t cflags[4];
    if (!stream_.read(cflags, sizeof cflags)) return false;
    const uint32_t client = get32(cflags);
    // Flags this server does not know: the client expects something it cannot give.
    if (client & ~(kClientFixedNewstyle | kClientNoZeroes)) return false;
    no_zeroes_ = client & kClientNoZeroes;

    for (;;) {
        uint8_t h[16];
        if (!stream_.read(h, sizeof h) || get64(h) != kOptMagic) return false;
        const uint32_t option = get32(h + 8);
        const uint32_t len = get32(h + 12);
        // Checked before the allocation, since the length comes from the client.
        if (len > kMaxOptionLength) return false;
        std::vector<uint8_t> data(len);
        // The data is read before the option is looked at, so that a refused or unknown option
        // leaves the stream at the next header.
        if (len && !stream_.read(data.data(), len)) return false;
        switch (option) {
        case OPT_EXPORT_NAME: {
            // Old clients: no reply on failure, only the closed connection.
            if (len > kMaxNameLength) return false;
            const std::string name(data.begin(), data.end());
            backend_ = dir_.find(name, this);
            if (!backend_) return false;
            attached_ = true;
            info_ = backend_->info();
            // 8 bytes of size and 2 of flags, then 124 zeroes unless the client declined them: 10
            // or 134 bytes.
            std::vector<uint8_t> r(no_zeroes_ ? 10 : 134, 0);
            put64(r.data(), info_.size);
            put16(r.data() + 8, info_.flags);
            return send(r);
        }
        case OPT_ABORT:
            option_reply(option, REP_ACK);  // the client may be gone already
            return false;
        case OPT_LIST: {
            if (len != 0) {
                if (!option_reply(option, REP_ERR_INVALID)) return false;
                break;
            }
            std::vector<uint8_t> out;
            for (const std::string& name : dir_.list()) {
                std::vector<uint8_t> d(4 + name.size());
                put32(d.data(), static_cast<uint32_t>(name.size()));
                std::copy(name.begin(), name.end(), d.begin() + 4);
                encode_option_reply(out, option, REP_SERVER, d.data(), static_cast<uint32_t>(d.size()));
            }
            encode_option_reply(out, option, REP_ACK, nullptr, 0);
            if (!send(out)) return false;
            break;
        }
        case OPT_INFO:
        case OPT_GO: {
            bool go = false;
            if (!answer_info(option, data.data(), len, &go)) return false;
            if (go) return true;
            break;
        }
        default:
            // STARTTLS, structured replies, metadata contexts and anything newer.
            if (!option_reply(option, REP_ERR_UNSUP)) return false;
            break;
        }
    }
}

// False means that the connection cannot go on. A malformed request or an unknown export is
// answered with an error and returns true with go unset, so the client may try another option.
bool Session::answer_info(uint32_t option, const uint8_t* data, uint32_t len, bool* go)
{
    GoOption o;
    if (!decode_go(data, len, o)) return option_reply(option, REP_ERR_INVALID);
    const bool is_go = option == OPT_GO;
    // Only OPT_GO attaches the session; OPT_INFO merely looks.
    std::shared_ptr<Backend> b = dir_.find(o.name, is_go ? this : nullptr);
    if (!b) return option_reply(option, REP_ERR_UNKNOWN);
    if (is_go) attached_ = true;
    const ExportInfo info = b->info();
    std::vector<uint8_t> out;
    auto add = [&](const std::vector<uint8_t>& d) {
        encode_option_reply(out, option, REP_INFO, d.data(), static_cast<uint32_t>(d.size()));
    };
    add(info_export(info));
    if (std::find(o.requests.begin(), o.requests.end(), INFO_NAME) != o.requests.end()) add(info_name(o.name));
    // Sent unasked too: a client that cannot use it ignores it.
    add(info_block_size(info));
    encode_option_reply(out, option, REP_ACK, nullptr, 0);
    if (!send(out)) return false;
    if (is_go) {
        backend_ = std::move(b);
        info_ = info;
        *go = true;
    }
    return true;
}

void Session::transmission()
{
    if (threaded_) writer_ = std::thread([this] { writer(); });
    uint8_t h[kRequestSize];
    for (;;) {
        Request r;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Only this thread raises in_flight_, so a zero seen here stays true for the whole
            // read.
            stream_.waits_on_client(in_flight_ == 0);
        }
        if (!stream_.read(h, sizeof h) || !decode_request(h, r)) break;
        const Verdict v = check_request(r, info_);
        if (v.close || v.disconnect) break;
        // A write is charged for its payload even when refused, because the payload must still be
        // read off the stream. A valid 4096-byte read charges 4096, a flush 0.
        const uint32_t charge = v.payload ? v.payload : (r.type == CMD_READ && !v.error ? r.length : 0);
        Op* op = nullptr;
        {
            std::unique_lock<std::mutex> g(lock_);
            // With nothing in flight a command is admitted whatever its size; otherwise one larger
            // than the byte limit would wait forever.
            room_cv_.wait(g, [&] {
                return broken_ || (in_flight_ < kMaxInFlight &&
                                   (in_flight_ == 0 || bytes_in_flight_ + charge <= kMaxInFlightBytes));
            });
            if (broken_) break;
            ++in_flight_;
            bytes_in_flight_ += charge;
            op = reuse_op(charge);
        }
        if (!op) op = new Op;
        op->req = r;
        op->session = this;
        op->charge = charge;
        uint32_t error = v.error;
        if (charge) {
            if (op->capacity < charge) {
                // The old buffer goes first, so that the two are never held together.
                op->data.reset();
                op->data = std::unique_ptr<uint8_t[], BufferFree>(backend_->alloc_buffer(charge),
                                                                  BufferFree{backend_.get(), charge});
                op->capacity = op->data ? charge : 0;
            }
            if (!op->data) {
                // A payload that cannot be held cannot be skipped either.
                if (v.payload) {
                    // The command is already counted, so it must be completed even on the way out:
                    // the writer ends only when in_flight_ reaches 0.
                    complete(op, NBD_ENOMEM);
                    break;
                }
                error = NBD_ENOMEM;
            }
        }
        if (v.payload && op->data && !stream_.read(op->data.get(), v.payload)) {
            complete(op, NBD_EIO);  // the client is gone mid-request; nothing reaches the disk
            break;
        }
        if (error)
            complete(op, error);
        else
            submit(op);
    }
    // Queued commands must reach the backend before the wait for in_flight_ to reach 0, or their
    // replies would never come.
    stop_submitter();
    {
        std::lock_guard<std::mutex> g(lock_);
        reading_done_ = true;
        writer_cv_.notify_all();
    }
    if (threaded_) writer_.join();
}

void Session::submit(Op* op)
{
    if (threaded_) {
        std::lock_guard<std::mutex> g(submit_lock_);
        // submitting_ covers a command that has left the queue but is still being handed to the
        // backend. A flush read at that moment finds the queue empty and would otherwise overtake
        // the write.
        if ((op->req.type == CMD_WRITE && op->req.length >= kHandOffPayload) || submitting_ || !to_submit_.empty()) {
            // Behind any command still waiting there: the backend sees them
            // in the order they were read.
            to_submit_.push_back(op);
            if (!submitter_.joinable()) submitter_ = std::thread([this] { submitter(); });
            submit_cv_.notify_one();
            return;
        }
    }
    // Needs no lock: only the reader queues commands, so none can slip in after the check.
    backend_->submit(op);
}

void Session::submitter()
{
    std::unique_lock<std::mutex> g(submit_lock_);
    for (;;) {
        submit_cv_.wait(g, [&] { return submit_stop_ || !to_submit_.empty(); });
        // Reached with an empty queue only on a stop, so what was queued before the stop is still
        // submitted.
        if (to_submit_.empty()) return;
        Op* op = to_submit_.front();
        to_submit_.pop_front();
        submitting_ = true;
        g.unlock();
        backend_->submit(op);
        g.lock();
        submitting_ = false;
    }
}

void Session::stop_submitter()
{
    {
        std::lock_guard<std::mutex> g(submit_lock_);
        submit_stop_ = true;
    }
    submit_cv_.notify_one();
    if (submitter_.joinable()) submitter_.join();
}

// Takes over the op: once queued it may be sent, reused or deleted by another thread, so the
// caller must not touch it afterwards.
void Session::complete(Op* op, uint32_t error)
{
    if (!threaded_) {
        std::lock_guard<std::mutex> w(write_lock_);
        out_batch_.emplace_back(op, error);
        prepare();
        send_wait();
        retire();
        return;
    }
    std::unique_lock<std::mutex> g(lock_);
    replies_.emplace_back(op, error);
    // Whoever is sending takes this reply too before it lets go.
    if (writing_) return;
    writing_ = true;
    // The completing thread sends (no hand-over to another thread for a
    // reply the socket takes at once), and what completed meanwhile, for a
    // few rounds; what would wait goes to the writer.
    for (int round = 0;; ++round) {
        // out_batch_ is empty here, as retire() clears it, so the swap leaves an empty queue for
        // new completions.
        out_batch_.swap(replies_);
        const bool broken = broken_;
        g.unlock();
        prepare();
        if (!broken && !send_now()) {
            g.lock();
            // writing_ stays set: the batch is partly sent, and the writer must continue at
            // out_at_ before any other reply goes out.
            handed_over_ = true;
            writer_cv_.notify_one();
            return;
        }
        retire();
        g.lock();
        // Tested and released under one lock, so a reply queued by another thread is either seen
        // here or finds writing_ clear and is sent by that thread.
        if (replies_.empty()) {
            writing_ = false;
            if (reading_done_ && in_flight_ == 0) writer_cv_.notify_one();
            return;
        }
        // After four batches this thread is given back to its caller. The last batch is retired
        // already, so the writer finds nothing left of it and starts with replies_.
        if (round == 3) {
            handed_over_ = true;
            writer_cv_.notify_one();
            return;
        }
    }
}

void Session::writer()
{
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        // Waiting for writing_ to clear keeps the session alive until a completing thread has
        // finished with it.
        writer_cv_.wait(g, [&] { return handed_over_ || (reading_done_ && in_flight_ == 0 && !writing_); });
        if (!handed_over_) return;
        handed_over_ = false;
        // The sending is this thread's until nothing is queued.
        for (;;) {
            g.unlock();
            send_wait();
            retire();
            g.lock();
            if (replies_.empty()) break;
            out_batch_.swap(replies_);
            g.unlock();
            prepare();
            g.lock();
        }
        writing_ = false;
    }
}

void Session::prepare()
{
    // Sized before the loop because out_iov_ points into it; growing it later would leave those
    // pointers dangling.
    out_headers_.resize(out_batch_.size() * kSimpleReplySize);
    out_iov_.clear();
    out_at_ = 0;
    for (size_t i = 0; i < out_batch_.size(); ++i) {
        auto [op, error] = out_batch_[i];
        uint8_t* h = out_headers_.data() + i * kSimpleReplySize;
        encode_simple_reply(h, error, op->req.cookie);
        out_iov_.push_back({h, kSimpleReplySize});
        // A failed read sends its header alone. A good read, a write and a failed read give 3
        // headers and 4 entries.
        if (op->req.type == CMD_READ && error == NBD_OK && op->req.length)
            out_iov_.push_back({op->data.get(), op->req.length});
    }
}

// False only when the socket is full and something remains. A broken connection returns true, so
// that the batch is retired like a sent one.
bool Session::send_now()
{
    while (out_at_ < out_iov_.size()) {
        const int n = static_cast<int>(std::min<size_t>(out_iov_.size() - out_at_, IOV_MAX));
        const ssize_t sent = stream_.write_some(out_iov_.data() + out_at_, n);
        if (sent < 0) {
            out_at_ = out_iov_.size();
            std::lock_guard<std::mutex> g(lock_);
            broken_ = true;
            stream_.shutdown();  // wakes the reader
            return true;
        }
        if (sent == 0) return false;
        size_t k = static_cast<size_t>(sent);
        while (out_at_ < out_iov_.size() && k >= out_iov_[out_at_].iov_len) k -= out_iov_[out_at_++].iov_len;
        // With a 16-byte header and 4096 bytes of data, 1016 bytes sent use up the header and
        // leave k at 1000; the data entry then starts 1000 bytes further on, with 3096 left.
        if (k) {
            out_iov_[out_at_].iov_base = static_cast<uint8_t*>(out_iov_[out_at_].iov_base) + k;
            out_iov_[out_at_].iov_len -= k;
        }
    }
    return true;
}

void Session::send_wait()
{
    bool broken;
    {
        std::lock_guard<std::mutex> g(lock_);
        broken = broken_;
    }
    while (!broken && out_at_ < out_iov_.size()) {
        const int n = static_cast<int>(std::min<size_t>(out_iov_.size() - out_at_, IOV_MAX));
        if (!stream_.write(out_iov_.data() + out_at_, n)) {
            std::lock_guard<std::mutex> g(lock_);
            broken = broken_ = true;
            stream_.shutdown();  // wakes the reader
        }
        // write() sends its whole list or fails, so there is no partial entry to adjust.
        out_at_ += static_cast<size_t>(n);
    }
    out_at_ = out_iov_.size();
}

// Called with lock_ held. A large command may get an ordinary record, whose buffer transmission()
// then replaces; a small one never takes a large record.
Op* Session::reuse_op(uint32_t charge)
{
    if (charge > kKeepBuffer && !spare_large_.empty()) {
        Op* op = spare_large_.back();
        spare_large_.pop_back();
        spare_large_bytes_ -= op->capacity;
        return op;
    }
    if (spare_ops_.empty()) return nullptr;
    Op* op = spare_ops_.back();
    spare_ops_.pop_back();
    return op;
}

void Session::retire()
{
    uint64_t bytes = 0;
    const size_t count = out_batch_.size();
    for (auto& [op, error] : out_batch_) bytes += op->charge;
    {
        std::lock_guard<std::mutex> g(lock_);
        in_flight_ -= static_cast<unsigned>(count);
        bytes_in_flight_ -= bytes;
        // No allocation per command once the connection is busy: the records
        // and their buffers of ordinary size serve the next commands.
        for (auto& [op, error] : out_batch_) {
            if (op->capacity <= kKeepBuffer && spare_ops_.size() < kMaxInFlight) {
                spare_ops_.push_back(op);
                // Null marks the record as kept, and the delete below then does nothing for it.
                op = nullptr;
            } else if (op->capacity > kKeepBuffer && spare_large_bytes_ + op->capacity <= kKeepLargeBytes) {
                spare_large_bytes_ += op->capacity;
                spare_large_.push_back(op);
                op = nullptr;
            }
        }
        // Also how a reader waiting for room learns of broken_, which is set without a
        // notification of its own.
        room_cv_.notify_all();
    }
    for (auto& [op, error] : out_batch_) delete op;
    out_batch_.clear();
}

}  // namespace talvex::nbd
