/*
 * Gives a simulated card a host to talk to: zeroed buffers looked up by bus address, a throw-away
 * directory, and a module that records what reaches it. A Rig creates a card image in that
 * directory, opens it, connects the DMA and interrupt doubles and maps the two rings. A test then
 * calls start() to program the rings and engines, push() to place entries and post() to announce
 * them by doorbell. Buffers and access log share one mutex, so the card's threads and the test can
 * both use them.
 */
#include "sim/tests/support/sim_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sim/card_image.h"

namespace talvex::sim::test {

uint8_t* TestDma::map(uint64_t bus_addr, size_t len)
{
    std::lock_guard<std::mutex> g(lock_);
    auto b = std::make_unique<Buf>();
    b->addr = bus_addr;
    // The bytes are sized here once, so the returned pointer stays valid while the TestDma lives,
    // even when later calls grow bufs_.
    b->mem.assign(len, 0);
    uint8_t* p = b->mem.data();
    bufs_.push_back(std::move(b));
    return p;
}

// The caller holds lock_. An access must fit inside one buffer; testing len first keeps size - len
// from wrapping. In a 0x100000-byte buffer, 8 bytes at offset 0xFFFF8 fit, at 0xFFFFC they give
// nullptr.
uint8_t* TestDma::find(uint64_t addr, size_t len)
{
    for (auto& b : bufs_)
        if (addr >= b->addr && len <= b->mem.size() && addr - b->addr <= b->mem.size() - len)
            return b->mem.data() + (addr - b->addr);
    return nullptr;
}

bool TestDma::dma_read(uint64_t bus_addr, void* dst, size_t len)
{
    std::lock_guard<std::mutex> g(lock_);
    uint8_t* p = find(bus_addr, len);
    // Logged before the early return, so refused accesses appear too, with ok false.
    log_.push_back({false, bus_addr, len, p != nullptr});
    if (!p) return false;
    std::memcpy(dst, p, len);
    return true;
}

bool TestDma::dma_write(uint64_t bus_addr, const void* src, size_t len)
{
    std::lock_guard<std::mutex> g(lock_);
    uint8_t* p = find(bus_addr, len);
    log_.push_back({true, bus_addr, len, p != nullptr});
    if (!p) return false;
    std::memcpy(p, src, len);
    return true;
}

std::vector<TestDma::Access> TestDma::log()
{
    std::lock_guard<std::mutex> g(lock_);
    return log_;
}

void TestDma::clear_log()
{
    std::lock_guard<std::mutex> g(lock_);
    log_.clear();
}

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvex-sim-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ProbeModule::ProbeModule(PipelineContext& c) : ctx(c)
{
    RegisterHook h;
    // The write is logged before on_write runs, so the callback finds its own write at the back of
    // `writes`.
    h.on_write = [this](uint32_t reg, uint32_t value, WriteOrigin origin) {
        writes.push_back({reg, value, origin, std::this_thread::get_id()});
        if (on_write) on_write(reg, value);
    };
    ctx.registers().claim(probe_first_reg, probe_last_reg, h);
    h.pipeline_only = true;
    ctx.registers().claim(probe_local_first_reg, probe_local_last_reg, h);
    ctx.set_write_sink(this);
    ctx.set_read_source(this);
}

size_t ProbeModule::pull(uint8_t* dst, size_t len)
{
    size_t n = std::min(len, read_data.size() - read_pos);
    if (n == 0) return 0;
    std::memcpy(dst, read_data.data() + read_pos, n);
    read_pos += n;
    return n;
}

void ProbeModule::supply(const std::vector<uint8_t>& bytes)
{
    read_data.insert(read_data.end(), bytes.begin(), bytes.end());
    // Signalled after the bytes are appended, so a pull made in response finds them.
    ctx.read_data_ready();
}

void ProbeModule::power_off(bool orderly)
{
    std::ofstream f(ctx.image_dir() + "/probe.dat", std::ios::app);
    f << "pipeline " << ctx.pipeline_index() << (orderly ? " off\n" : " cut\n");
}

namespace {

bool probe_profile(const std::string&, ImageSection& s)
{
    s["marker"] = "probe";
    return true;
}

int probe_manufacture(const std::string& dir, const ImageSection& s, unsigned pipelines)
{
    std::ofstream f(dir + "/probe.dat");
    auto it = s.find("marker");
    f << "made " << (it == s.end() ? "?" : it->second) << " for " << pipelines << "\n";
    return f ? 0 : -5;
}

std::unique_ptr<PipelineModule> probe_attach(PipelineContext& ctx) { return std::make_unique<ProbeModule>(ctx); }

const ModuleDesc probe_desc = {"probe", probe_profile, probe_manufacture, probe_attach, nullptr};

}  // namespace

const ModuleDesc* const* probe_modules()
{
    static const ModuleDesc* const list[] = {&probe_desc, nullptr};
    return list;
}

Rig::Rig(const std::string& profile, hw::InterruptMode mode, DoorbellModel doorbells)
{
    dir = root.path() + "/cards/card0";
    std::string error;
    if (card_image_create(dir, profile, "TEST0001", error, probe_modules()) < 0) throw std::runtime_error(error);
    card = Card::open(dir, hw::PciLocation{0, 1, 0, 0}, mode, error, probe_modules(), TimingModel::zero, doorbells);
    if (!card) throw std::runtime_error(error);
    card->set_quiet(true);
    card->connect(&dma, &irq);
    cmd = reinterpret_cast<uint32_t*>(dma.map(cmd_ring_bus, cmd_ring_bytes));
    cmpl = reinterpret_cast<uint32_t*>(dma.map(cmpl_ring_bus, cmpl_ring_bytes));
}

ProbeModule& Rig::probe(unsigned pipe) { return *static_cast<ProbeModule*>(card->module(pipe, "probe")); }

void Rig::start(unsigned pipe)
{
    // Filled before the engines start, since a later fill would overwrite records the card had
    // posted.
    for (uint32_t i = 0; i < cmpl_ring_bytes / 4; ++i) cmpl[i] = empty_marker;
    set_we(pipe, 288, uint32_t(cmd_ring_bus));
    set_we(pipe, 292, uint32_t(cmd_ring_bus >> 32));
    set_we(pipe, 296, cmd_ring_bytes);
    set_cb(pipe, 24, uint32_t(cmpl_ring_bus));
    set_cb(pipe, 28, uint32_t(cmpl_ring_bus >> 32));
    set_cb(pipe, 32, cmpl_ring_bytes);
    set_we(pipe, 4, 0xF903);
    set_we(pipe, 260, 0xF903);
    card->mmio_write32(bar_read_engine[pipe] + 4, 0xF903);
    set_cb(pipe, 16, 1);
    set_cb(pipe, 20, 1);
}

void Rig::push(uint32_t target, uint32_t value)
{
    cmd[2 * cmd_index] = value;
    cmd[2 * cmd_index + 1] = target;
    cmd_index = (cmd_index + 1) % (cmd_ring_bytes / 8);
}

void Rig::post(unsigned pipe)
{
    // Doorbell values are byte counts. With 131,072 entries, moving from 131,070 to 2 rings 16
    // bytes up to the ring's end and then 16 from its start. An index that wrapped to exactly 0
    // needs just the first write. Equal indexes mean nothing to post, so a full ring of unposted
    // entries would look empty.
    if (cmd_index < cmd_posted) {
        set_we(pipe, 280, (cmd_ring_bytes / 8 - cmd_posted) * 8);
        cmd_posted = 0;
    }
    if (cmd_index != cmd_posted) {
        set_we(pipe, 280, (cmd_index - cmd_posted) * 8);
        cmd_posted = cmd_index;
    }
}

}  // namespace talvex::sim::test
