// libFuzzer target: one NBD connection's bytes from the client, through the
// handshake and the request parser, against a memory export. The first input
// byte chooses whether the input starts at the handshake or after a valid
// OPT_GO (so that most inputs reach the request parser). Every command the
// session hands the export must be one the export can serve.
#include "os/host/nbd_session.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace talvex::nbd;

constexpr uint64_t kSize = 1 << 20;

class MemStream final : public Stream {
public:
    MemStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool read(void* buf, size_t len) override
    {
        if (stopped_ || len > n_ - at_) return false;
        std::memcpy(buf, d_ + at_, len);
        at_ += len;
        return true;
    }
    bool write(const iovec* iov, int count) override
    {
        for (int i = 0; i < count; ++i)
            if (iov[i].iov_len && !iov[i].iov_base) abort();
        return true;
    }
    void stop_reading() override { stopped_ = true; }
    void shutdown() override { stopped_ = true; }

private:
    const uint8_t* d_;
    size_t n_, at_ = 0;
    bool stopped_ = false;
};

class MemBackend final : public Backend {
public:
    ExportInfo info() const override
    {
        ExportInfo e;
        e.size = kSize;
        e.flags = kHasFlags | kSendFlush | kSendFua | kSendTrim;
        return e;
    }
    void submit(Op* op) override
    {
        const Request& r = op->req;
        const bool rw = r.type == CMD_READ || r.type == CMD_WRITE;
        if (r.type != CMD_READ && r.type != CMD_WRITE && r.type != CMD_FLUSH && r.type != CMD_TRIM) abort();
        if (r.type != CMD_FLUSH && (r.offset > kSize || r.length > kSize - r.offset)) abort();
        if (rw && r.length && !op->data) abort();
        if (r.type == CMD_READ && r.length) std::memcpy(op->data.get(), mem_ + r.offset, r.length);
        if (r.type == CMD_WRITE && r.length) std::memcpy(mem_ + r.offset, op->data.get(), r.length);
        op->session->complete(op, NBD_OK);
    }
    void shut() override {}

private:
    uint8_t mem_[kSize] = {};
};

class OneDir final : public Directory {
public:
    explicit OneDir(std::shared_ptr<Backend> b) : b_(std::move(b)) {}
    std::vector<std::string> list() override { return {"kcd0"}; }
    std::shared_ptr<Backend> find(const std::string& name, Session*) override
    {
        return name.empty() || name == "kcd0" ? b_ : nullptr;
    }
    void detach(Session*) override {}

private:
    std::shared_ptr<Backend> b_;
};

std::vector<uint8_t> go_prefix()
{
    std::vector<uint8_t> p(4 + 16 + 6);
    put32(p.data(), kClientFixedNewstyle | kClientNoZeroes);
    put64(p.data() + 4, kOptMagic);
    put32(p.data() + 12, OPT_GO);
    put32(p.data() + 16, 6);
    return p;  // empty name, no information requests
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto backend = std::make_shared<MemBackend>();
    if (size == 0) return 0;
    std::vector<uint8_t> input;
    if (data[0] & 1) input = go_prefix();
    input.insert(input.end(), data + 1, data + size);
    MemStream s(input.data(), input.size());
    OneDir dir(backend);
    talvex::nbd::Session session(s, dir, false);
    session.run();
    return 0;
}
