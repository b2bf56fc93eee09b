#include "os/host/host.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <grp.h>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "driver/binding/kvkl_driver.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/board/pellix_card.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"
#include "driver/binding/pellix_fdo.h"
#include "driver/binding/vkl_disk.h"
#include "driver/binding/vkl_ioctl.h"
#include "driver/binding/vkl_wdf.h"
#include "driver/binding/vkl_wdf_disk.h"
#include "os/kernel/clock.h"
#include "os/kernel/device_clock.h"
#include "os/kernel/dma.h"
#include "os/kernel/file_lock.h"
#include "os/kernel/irql.h"
#include "os/kernel/kernel.h"
#include "os/kernel/pci.h"
#include "os/kernel/registry.h"
#include "os/host/nbd_disk.h"
#include "os/host/nbd_server.h"
#include "sim/machine.h"

namespace talvex::host {

namespace {

constexpr const char* kRegistryPath = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\talvex_dax";
constexpr NTSTATUS kStatusDeviceNotReady = static_cast<NTSTATUS>(talvex::NT_STATUS_DEVICE_NOT_READY);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(talvex::NT_STATUS_OBJECT_NAME_COLLISION);
// Bus addresses handed out for the cards' BARs (one 16 MiB window per slot).
constexpr uint64_t kBarBase = 0xF000000000ull;
constexpr uint64_t kBarStride = 0x1000000ull;

// One thread that runs queued calls in order: the interrupt thread and the DPC thread.
class CallQueue {
public:
    void start(const char* name)
    {
        name_ = name;
        thread_ = std::thread([this] { run(); });
    }
    // Runs the thread on these processors (bit i of group g = processor 64g + i).
    void set_affinity(uint16_t group, uint64_t mask)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (unsigned i = 0; i < 64; ++i)
            if (mask >> i & 1) CPU_SET(group * 64u + i, &set);
        if (thread_.joinable() && CPU_COUNT(&set) > 0)
            pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set);
    }
    // False once stopped (the call is dropped). Only a waiting thread is
    // notified, after the lock: woken under it, it would wait for the lock.
    bool post(std::function<void()> fn)
    {
        bool wake;
        epoch_.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_) return false;
            calls_.push_back(std::move(fn));
            wake = waiting_;
        }
        if (wake) cv_.notify_one();
        return true;
    }
    // Runs a call on the caller's thread instead, unless stopped (false):
    // stop() waits for such calls as for its own thread's.
    template <class Fn>
    bool run_here(Fn&& fn)
    {
        epoch_.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_) return false;
            ++here_;
        }
        fn();
        std::lock_guard<std::mutex> g(lock_);
        if (--here_ == 0 && stopping_) here_done_.notify_all();
        return true;
    }
    void stop()
    {
        {
            std::unique_lock<std::mutex> g(lock_);
            stopping_ = true;
            cv_.notify_one();
            here_done_.wait(g, [this] { return here_ == 0; });
        }
        if (thread_.joinable()) thread_.join();
    }
    // No call queued or running (tests moving virtual time); `epoch` moves
    // on with every call that comes.
    bool idle(uint64_t* epoch)
    {
        *epoch = epoch_.load();
        std::lock_guard<std::mutex> g(lock_);
        return calls_.empty() && !running_ && here_ == 0;
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), name_);
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            while (!stopping_ && calls_.empty()) {
                waiting_ = true;
                cv_.wait(g);
                waiting_ = false;
            }
            if (calls_.empty()) return;
            auto fn = std::move(calls_.front());
            calls_.pop_front();
            running_ = true;
            g.unlock();
            fn();
            fn = nullptr;
            g.lock();
            running_ = false;
        }
    }
    const char* name_ = "";
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> calls_;
    bool stopping_ = false;
    bool waiting_ = false;  // the thread waits for a call
    bool running_ = false;  // the thread runs a call
    std::atomic<uint64_t> epoch_{0};
    unsigned here_ = 0;  // run_here calls running
    std::condition_variable here_done_;
};

struct Device;

// A control-device link served as a socket: "\DosDevices\kcdN" -> "\DosDevices\kcdM[\i]".
struct Link : CtlHandler {
    Device* dev = nullptr;
    std::string target_suffix;  // "\1" for a second pipeline's own number
    std::shared_ptr<CtlSocket> socket;  // shared: the unload stops it outside the links' lock
    unsigned number = 0;

    uint32_t open(const std::string& suffix, void** file) override;
    uint32_t ioctl(void* file, const CtlRequest& req, PeerMemory& mem, uint64_t* information) override;
    void close(void* file) override;
    // A request of a caller inside this process: no user-copy callbacks.
    uint32_t run(void* file, const CtlRequest& req, const kvkl_user_accessor* acc, uint64_t* information);
};

struct Device {
    DriverHost::Impl* host = nullptr;
    sim::Card* card = nullptr;
    vkl_wdf_device wdf{};
    vkl_wdf_interrupt irq[2]{};
    uint64_t bar_bus = 0;
    bool added = false, prepared = false, working = false;
    bool numbered = false;  // its pipelines all have their card numbers (the host's number_lock)
    // The card's interrupt thread (ISR) and DPC thread.
    CallQueue interrupts, dpcs;
    std::mutex links_lock;
    std::map<std::string, std::unique_ptr<Link>> links;  // by link name
    // Links of raw devices (the caching driver's): "\DosDevices\qblkN" ->
    // "\Device\qblkN". Nothing is served on them.
    std::map<std::string, std::string> raw_links;
    // The control queue as the framework runs it: a power-managed queue is
    // stopped before the device leaves D0, and stopping it waits until no
    // control callback runs, so that none finds the pipelines half stopped.
    std::mutex io_lock;
    std::condition_variable io_idle;
    unsigned io_running = 0;
    bool io_stopped = false;
    bool io_enter()
    {
        std::lock_guard<std::mutex> g(io_lock);
        if (io_stopped || !wdf.queue_started.load()) return false;
        io_running++;
        return true;
    }
    void io_leave()
    {
        std::lock_guard<std::mutex> g(io_lock);
        if (--io_running == 0) io_idle.notify_all();
    }
    void io_stop()
    {
        std::unique_lock<std::mutex> g(io_lock);
        io_stopped = true;
        io_idle.wait(g, [&] { return io_running == 0; });
    }
    struct Sink : hw::InterruptSink {
        Device* dev = nullptr;
        // Per vector: its ISR call is queued and has not started (a message's
        // pending bit). Raises meanwhile add nothing: that call sees their records.
        std::atomic<bool> pending[2]{};
        // The card's raise: the ISR runs on the raising thread, as an
        // interrupt runs on the processor it arrives at (the card raises
        // after its own locks drop), once that thread is below dispatch
        // level (holds no spin lock), where a processor runs its DPCs.
        // So a request's completion record costs no hand-over to the
        // interrupt thread and no wake-up of it. Not on a thread submitting
        // with others of its disk's requests outstanding
        // (kern::SubmitterBusy): each ISR and DPC run there one completion
        // at a time would hold up the next submission, where the interrupt
        // thread takes them in batches beside it.
        void raise(unsigned vector) override;
        // Through the interrupt thread (its placement), for raises that
        // come from outside the card.
        void queue(unsigned vector);
        // Runs the ISR of a vector and the DPCs it queued (the pending bit
        // taken first).
        void deliver(unsigned vector);
        struct Message {
            Sink* sink;
            unsigned vector;
        } messages[2]{{this, 0}, {this, 1}};
    } sink;
};

}  // namespace

struct DriverHost::Impl {
    HostOptions opts;
    PeerPolicy policy;
    std::unique_ptr<sim::SimBus> bus;
    std::vector<std::unique_ptr<Device>> devices;
    mutable std::mutex devices_lock;  // the list, for devices_idle beside a start or stop
    NbdServer nbd;  // the disk front end
    std::mutex disks_lock;
    std::map<unsigned, vkl_wdf_disk*> disks;  // served disk children by card number
    std::map<unsigned, vkl_wdf_disk*> raw_disks;  // raw children (the caching driver's) by card number
    bool booted = false, driver_loaded = false;
    int lock_fd = -1;  // run/talvex_dax.lock, held while this host owns the root
    // The start's order of card numbering: a device waits for those before it.
    std::mutex number_lock;
    std::condition_variable number_cv;
    void stop();
};

namespace {

NTSTATUS op_create_symlink(vkl_wdf_device* wdf, const char* link, const char* target)
{
    auto* dev = static_cast<Device*>(wdf->platform);
    const char* raw = "\\DosDevices\\qblk";
    if (std::strncmp(link, raw, std::strlen(raw)) == 0) {
        // A raw device's link: the caching driver, in this process, reaches
        // the device through the card's cache interface, not through a socket.
        const char* num = link + std::strlen(raw);
        char* end = nullptr;
        const unsigned long n = std::strtoul(num, &end, 10);
        if (end == num || *end || n >= VKL_MAX_DEVICE_NUMBERS) return STATUS_UNSUCCESSFUL;
        std::lock_guard<std::mutex> g(dev->links_lock);
        if (!dev->raw_links.emplace(link, target).second) return kStatusObjectNameCollision;
        return STATUS_SUCCESS;
    }
    const char* prefix = "\\DosDevices\\kcd";
    if (std::strncmp(link, prefix, std::strlen(prefix)) != 0) return STATUS_UNSUCCESSFUL;
    const char* num = link + std::strlen(prefix);
    char* end = nullptr;
    unsigned long n = std::strtoul(num, &end, 10);
    if (end == num || *end || n >= VKL_MAX_DEVICE_NUMBERS) return STATUS_UNSUCCESSFUL;
    auto l = std::make_unique<Link>();
    l->dev = dev;
    l->number = static_cast<unsigned>(n);
    // The target's part after its device name selects the pipeline.
    const char* t = target + std::strlen(prefix);
    while (*t >= '0' && *t <= '9') ++t;
    l->target_suffix = t;
    const std::string path = dev->host->opts.root + "/run/kcd" + std::to_string(n);
    std::lock_guard<std::mutex> g(dev->links_lock);
    if (dev->links.count(link)) return kStatusObjectNameCollision;
    if (dev->host->opts.serve_sockets) {
        l->socket = std::make_shared<CtlSocket>(path, dev->host->policy, l.get());
        // Until the device's queue runs, every open would be refused as not
        // ready, and a tool would take that for a driver that is not loaded:
        // such a link's socket appears once the working-state entry is over.
        if (dev->wdf.queue_started.load()) {
            int r = l->socket->start();
            if (r != 0) {
                std::fprintf(stderr, "talvex_dax: cannot create %s: %s\n", path.c_str(), std::strerror(-r));
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    dev->links[link] = std::move(l);
    return STATUS_SUCCESS;
}

// The sockets of the links made before the device's queue ran.
void start_waiting_sockets(Device* dev)
{
    std::lock_guard<std::mutex> g(dev->links_lock);
    for (auto& [name, l] : dev->links) {
        if (!l->socket) continue;
        const int r = l->socket->start();
        if (r != 0 && r != -EBUSY)
            std::fprintf(stderr, "talvex_dax: cannot create %s/run/kcd%u: %s\n", dev->host->opts.root.c_str(),
                         l->number, std::strerror(-r));
    }
}

NTSTATUS op_delete_symlink(vkl_wdf_device* wdf, const char* link)
{
    auto* dev = static_cast<Device*>(wdf->platform);
    std::unique_ptr<Link> l;
    {
        std::lock_guard<std::mutex> g(dev->links_lock);
        if (dev->raw_links.erase(link)) return STATUS_SUCCESS;
        auto it = dev->links.find(link);
        if (it == dev->links.end()) return static_cast<NTSTATUS>(talvex::NT_STATUS_OBJECT_NAME_NOT_FOUND);
        l = std::move(it->second);
        dev->links.erase(it);
    }
    if (l->socket) l->socket->stop();
    return STATUS_SUCCESS;
}

NTSTATUS op_create_interface(vkl_wdf_device*, const char*, const char*) { return STATUS_SUCCESS; }

uint32_t op_config_read(vkl_wdf_device* wdf, uint32_t offset, void* buf, uint32_t len)
{
    auto* dev = static_cast<Device*>(wdf->platform);
    auto* out = static_cast<uint8_t*>(buf);
    uint32_t i = 0;
    for (; i < len && offset + i < 256; ++i) out[i] = static_cast<uint8_t>(dev->card->cfg_read(offset + i, 1));
    return i;
}

// A DPC queued by an ISR runs on the ISR's processor once the ISR returns and
// the IRQL drops, as the kernel runs it: here on the interrupt thread right
// after the ISR, with no hand-over to the DPC thread (which runs the DPCs
// queued from anywhere else). What the ISR running on this thread queued:
struct IsrDpcs {
    Device* dev = nullptr;  // whose ISR runs on this thread
    vkl_wdf_interrupt* queued[2]{};  // its DPCs, in order
    unsigned count = 0;
};
thread_local IsrDpcs t_isr;

void run_dpc(vkl_wdf_interrupt* irq)
{
    irq->dpc_queued.store(false);
    uint8_t old = kern::irql_raise(kern::DISPATCH_LEVEL);
    irq->dpc(irq, irq->device);
    kern::irql_lower(old);
}

bool op_queue_dpc(vkl_wdf_interrupt* irq)
{
    if (irq->dpc_queued.exchange(true)) return false;
    auto* dev = static_cast<Device*>(irq->device->platform);
    if (t_isr.dev == dev && t_isr.count < 2) {
        t_isr.queued[t_isr.count++] = irq;
        return true;
    }
    dev->dpcs.post([irq] { run_dpc(irq); });
    return true;
}

// A disk child reported present is served as run/kcdN.nbd (disk front end);
// a raw device is the caching driver's and is only kept.
NTSTATUS op_child_present(vkl_wdf_device* wdf, vkl_wdf_disk* disk)
{
    DriverHost::Impl* h = static_cast<Device*>(wdf->platform)->host;
    if (vkl_wdf_disk_is_raw(disk)) {
        std::lock_guard<std::mutex> g(h->disks_lock);
        auto [it, added] = h->raw_disks.emplace(disk->card_number, disk);
        if (!added) return it->second == disk ? STATUS_SUCCESS : kStatusObjectNameCollision;
        std::fprintf(stderr, "talvex_dax: kcd%u: %s is the caching client's raw device (%s): not served over NBD\n",
                     disk->card_number, disk->device_name, disk->compatible_id);
        return STATUS_SUCCESS;
    }
    if (!h->opts.serve_sockets) return STATUS_SUCCESS;
    // A rescan reports every present disk again; as with the framework's
    // child list, a child already reported is left as it is.
    std::lock_guard<std::mutex> g(h->disks_lock);
    auto it = h->disks.find(disk->card_number);
    if (it != h->disks.end()) return it->second == disk ? STATUS_SUCCESS : kStatusObjectNameCollision;
    std::string error;
    std::shared_ptr<DiskBackend> b = DiskBackend::open(disk, error);
    if (!b) {
        std::fprintf(stderr, "talvex_dax: kcd%u: %s; the disk is not served\n", disk->card_number, error.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    const int r = h->nbd.add(disk->card_number, std::move(b));
    if (r != 0) {
        std::fprintf(stderr, "talvex_dax: kcd%u: cannot serve the disk: %s\n", disk->card_number, std::strerror(-r));
        return STATUS_UNSUCCESSFUL;
    }
    h->disks[disk->card_number] = disk;
    return STATUS_SUCCESS;
}

void op_child_missing(vkl_wdf_device* wdf, vkl_wdf_disk* disk)
{
    DriverHost::Impl* h = static_cast<Device*>(wdf->platform)->host;
    std::lock_guard<std::mutex> g(h->disks_lock);
    auto raw = h->raw_disks.find(disk->card_number);
    if (raw != h->raw_disks.end() && raw->second == disk) {
        h->raw_disks.erase(raw);
        return;
    }
    auto it = h->disks.find(disk->card_number);
    if (it == h->disks.end() || it->second != disk) return;
    h->nbd.remove(disk->card_number);
    h->disks.erase(it);
}

bool op_child_in_use(vkl_wdf_device* wdf, vkl_wdf_disk* disk)
{
    DriverHost::Impl* h = static_cast<Device*>(wdf->platform)->host;
    // A raw device's user is the caching driver, which counts itself busy
    // on the block device instead.
    return !vkl_wdf_disk_is_raw(disk) && h->nbd.in_use(disk->card_number);
}

void op_number_turn(const vkl_wdf_device* wdf)
{
    const auto* dev = static_cast<const Device*>(wdf->platform);
    DriverHost::Impl& h = *dev->host;
    std::unique_lock<std::mutex> g(h.number_lock);
    h.number_cv.wait(g, [&] {
        for (const auto& d : h.devices) {
            if (d.get() == dev) return true;
            if (!d->numbered) return false;
        }
        return true;
    });
}

const vkl_wdf_platform_ops kPlatformOps = {op_create_symlink, op_delete_symlink, op_create_interface,
                                           op_config_read,    op_queue_dpc,      op_child_present,
                                           op_child_missing,  op_child_in_use,   op_number_turn};

uint32_t bar_read(void* ctx, uint64_t off) { return static_cast<sim::Card*>(ctx)->mmio_read32(off); }
void bar_write(void* ctx, uint64_t off, uint32_t v) { static_cast<sim::Card*>(ctx)->mmio_write32(off, v); }
const vkl_io_ops kBarOps = {bar_read, bar_write};

void Device::Sink::deliver(unsigned vector)
{
    Device* d = dev;
    if (vector < 2) d->sink.pending[vector].exchange(false, std::memory_order_acq_rel);
    vkl_wdf_interrupt* irq = &d->irq[vector < 2 ? vector : 0];
    if (!irq->isr) return;
    // Its DPCs run before the thread drops below dispatch level, where what
    // it left for that moment (interrupts raised meanwhile) would run.
    const IsrDpcs outer = t_isr;
    t_isr = IsrDpcs{d, {}, 0};
    uint8_t base = kern::irql_raise(kern::DISPATCH_LEVEL);
    uint8_t old = kern::irql_raise(kern::DEVICE_LEVEL);
    irq->isr(irq, vector);
    kern::irql_lower(old);
    const IsrDpcs mine = t_isr;
    t_isr = outer;
    for (unsigned i = 0; i < mine.count; ++i) run_dpc(mine.queued[i]);
    kern::irql_lower(base);
}

void Device::Sink::queue(unsigned vector)
{
    Device* d = dev;
    // Taken and given back with read-modify-writes, so that the ISR call that
    // takes a pending bit another raise set sees what that raise's card wrote.
    if (vector < 2 && pending[vector].exchange(true, std::memory_order_acq_rel)) return;
    const bool queued = d->interrupts.post([d, vector] { d->sink.deliver(vector); });
    if (!queued && vector < 2) pending[vector].store(false, std::memory_order_release);  // stopped: nothing runs
}

void Device::Sink::raise(unsigned vector)
{
    if (vector >= 2 || kern::submitter_busy()) {
        queue(vector);
        return;
    }
    if (pending[vector].exchange(true, std::memory_order_acq_rel)) return;
    kern::irql_below_dispatch(
        [](void* arg) {
            auto* m = static_cast<Message*>(arg);
            Device* d = m->sink->dev;
            if (!d->interrupts.run_here([&] { d->sink.deliver(m->vector); }))
                d->sink.pending[m->vector].store(false, std::memory_order_release);  // stopped: nothing runs
        },
        &messages[vector]);
}

// ---- control requests ----------------------------------------------------------------

struct PendingRequest {
    vkl_wdf_request req{};
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    NTSTATUS status = 0;
    uint64_t information = 0;
};

void complete_request(vkl_wdf_request* r, NTSTATUS status, uint64_t information)
{
    auto* p = static_cast<PendingRequest*>(r->platform);
    std::lock_guard<std::mutex> g(p->lock);
    p->status = status;
    p->information = information;
    p->done = true;
    p->cv.notify_all();
}

int peer_read(void* ctx, void* dst, uint64_t addr, size_t len)
{
    return static_cast<PeerMemory*>(ctx)->read(addr, dst, len) ? 0 : 1;
}
int peer_write(void* ctx, uint64_t addr, const void* src, size_t len)
{
    return static_cast<PeerMemory*>(ctx)->write(addr, src, len) ? 0 : 1;
}

uint32_t Link::open(const std::string& suffix, void** file)
{
    if (!dev->wdf.context || !dev->wdf.queue_started.load()) return static_cast<uint32_t>(kStatusDeviceNotReady);
    auto* f = new vkl_wdf_file{};
    const std::string name = target_suffix + suffix;
    NTSTATUS st;
    {
        kern::clock_driver_entry entry;
        st = vkl_evt_file_create(&dev->wdf, f, name.c_str());
    }
    if (!NT_SUCCESS(st)) {
        delete f;
        return static_cast<uint32_t>(st);
    }
    *file = f;
    return 0;
}

uint32_t Link::ioctl(void* file, const CtlRequest& req, PeerMemory& mem, uint64_t* information)
{
    // The driver's user copies on this thread go to the client.
    const kvkl_user_accessor acc{peer_read, peer_write, &mem};
    return run(file, req, &acc, information);
}

uint32_t Link::run(void* file, const CtlRequest& req, const kvkl_user_accessor* acc, uint64_t* information)
{
    if (!dev->io_enter()) return static_cast<uint32_t>(kStatusDeviceNotReady);
    PendingRequest p;
    p.req.code = req.code;
    p.req.in_len = req.in_len;
    p.req.out_len = req.out_len;
    p.req.in_buffer = static_cast<uintptr_t>(req.in_buffer);
    p.req.out_buffer = static_cast<uintptr_t>(req.out_buffer);
    p.req.file = static_cast<vkl_wdf_file*>(file);
    p.req.in_process = acc == nullptr;
    // An in-process caller's buffers are reached through the explicit
    // in-process accessor; without any, user copies are refused.
    if (!acc) acc = kvkl_in_process_user_accessor();
    p.req.complete = complete_request;
    p.req.platform = &p;
    // The caller: the socket's peer, or this process for an in-process caller.
    kvkl_caller caller = kvkl_current_caller();
    if (!p.req.in_process) caller = kvkl_caller{req.peer_pid, req.peer_uid, file};
    caller.file = file;
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(acc);
    const kvkl_caller* prev_caller = kvkl_set_caller(&caller);
    {
        // A driver thread while the driver runs the request (a test's
        // virtual time waits for it); not while it waits for the request's
        // completion, which the driver's own threads bring.
        kern::clock_driver_entry entry;
        vkl_evt_io_device_control(&dev->wdf, &p.req);
    }
    kvkl_set_caller(prev_caller);
    kvkl_set_user_accessor(prev);
    dev->io_leave();
    std::unique_lock<std::mutex> g(p.lock);
    p.cv.wait(g, [&] { return p.done; });
    *information = p.information;
    return static_cast<uint32_t>(p.status);
}

void Link::close(void* file)
{
    auto* f = static_cast<vkl_wdf_file*>(file);
    // The driver releases what the file held only while the device still
    // serves requests; once it stopped, that state went with it.
    const bool entered = dev->io_enter();
    {
        kern::clock_driver_entry entry;
        vkl_evt_file_cleanup(entered ? &dev->wdf : nullptr, f);
    }
    if (entered) dev->io_leave();
    delete f;
}

std::string hardware_id(sim::Card* c)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", c->cfg_read(0, 2),
                  c->cfg_read(2, 2), c->cfg_read(0x2E, 2), c->cfg_read(0x2C, 2), c->cfg_read(8, 1));
    return buf;
}

}  // namespace

void DriverHost::Impl::stop()
{
    // No control client first: a request waiting for its client's memory
    // fails its copies and completes, so that no client holds the unload.
    for (auto& d : devices) {
        std::vector<std::shared_ptr<CtlSocket>> sockets;
        {
            std::lock_guard<std::mutex> g(d->links_lock);
            for (auto& [name, l] : d->links)
                if (l->socket) sockets.push_back(l->socket);
        }
        for (auto& s : sockets) s->stop();
    }
    // No disk is served past this point, while the disks still work.
    nbd.stop();
    {
        std::lock_guard<std::mutex> g(disks_lock);
        disks.clear();
        raw_disks.clear();
    }
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        Device* d = it->get();
        d->io_stop();
        if (d->working) vkl_evt_d0_exit(&d->wdf);
        d->working = false;
        // The interrupts are disconnected with the working state: the calls
        // already queued run out before the device goes away.
        d->interrupts.stop();
        d->dpcs.stop();
        if (d->prepared) vkl_evt_release_hardware(&d->wdf);
        d->prepared = false;
        if (d->added) vkl_evt_device_remove(&d->wdf);
        d->added = false;
        // Whatever links the driver left are gone with the device.
        std::map<std::string, std::unique_ptr<Link>> rest;
        {
            std::lock_guard<std::mutex> g(d->links_lock);
            rest.swap(d->links);
        }
        for (auto& [name, l] : rest)
            if (l->socket) l->socket->stop();
    }
    for (auto& d : devices) {
        d->interrupts.stop();
        d->dpcs.stop();
    }
    for (auto& d : devices) {
        d->card->connect(nullptr, nullptr);
        d->card->set_clock(nullptr);
        vkl_io_unregister(d->bar_bus);
    }
    {
        std::lock_guard<std::mutex> g(devices_lock);
        devices.clear();
    }
    if (driver_loaded) {
        kern::DriverObject* drv = kern::driver_object();
        if (drv->cleanup) drv->cleanup(drv);
        driver_loaded = false;
    }
    kern::pci_set_bus(nullptr);
    bus.reset();
    if (booted) kern::kernel_shutdown();
    booted = false;
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
}

DriverHost::DriverHost() : impl_(std::make_unique<Impl>()) {}
DriverHost::~DriverHost() { stop(); }

void DriverHost::stop()
{
    if (impl_) impl_->stop();
}

std::vector<unsigned> DriverHost::control_devices() const
{
    std::vector<unsigned> out;
    for (auto& d : impl_->devices) {
        std::lock_guard<std::mutex> g(d->links_lock);
        for (auto& [name, l] : d->links) out.push_back(l->number);
    }
    return out;
}

void DriverHost::wait_control_idle() const
{
    for (auto& d : impl_->devices) {
        std::vector<std::shared_ptr<CtlSocket>> sockets;
        {
            std::lock_guard<std::mutex> g(d->links_lock);
            for (auto& [name, l] : d->links)
                if (l->socket) sockets.push_back(l->socket);
        }
        for (auto& s : sockets) s->wait_no_connections();
    }
}

std::vector<std::string> DriverHost::raw_devices() const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(impl_->disks_lock);
    for (auto& [number, disk] : impl_->raw_disks) {
        std::string link;
        for (auto& d : impl_->devices) {
            std::lock_guard<std::mutex> lg(d->links_lock);
            for (auto& [name, target] : d->raw_links)
                if (target == disk->device_name) link = name;
        }
        out.push_back("kcd" + std::to_string(number) + ": " + disk->device_name + " " + disk->compatible_id + " " +
                      link);
    }
    return out;
}

std::vector<std::string> DriverHost::pipeline_states() const
{
    std::vector<std::string> out;
    for (auto& d : impl_->devices) {
        const FDO_CONTEXT* fdo = d->wdf.context;
        const std::string where = sim::pci_location_format(d->card->location());
        if (!fdo || fdo->pipeline_count == 0) {
            std::string line = "card at ";
            line += where;
            line += ": not bound";
            out.push_back(line);
            continue;
        }
        for (uint32_t i = 0; i < fdo->pipeline_count; ++i) {
            const vkl_fdo_pipeline& p = fdo->pipes[i];
            // Appended piece by piece: GCC 12 at -O3 warns falsely on chained string sums.
            std::string line = "kcd";
            line += std::to_string(p.card_number);
            line += " at ";
            line += where;
            if (i > 0) {
                line += "-";
                line += std::to_string(i);
            }
            const nand_dev* ch = p.pipeline ? pellix_card_layer().channel(p.pipeline) : nullptr;
            char state[96];
            if (!p.pipeline || !p.started)
                std::snprintf(state, sizeof state, "not started");
            else if (p.pipeline->pellix_minimal_mode_reason & PELLIX_MINIMAL_MODE)
                std::snprintf(state, sizeof state, "minimal mode (reasons 0x%x)",
                              p.pipeline->pellix_minimal_mode_reason);
            else if (ch && kvkl_state_get(&ch->chan_state) == PELLIX_CHAN_RUNNING)
                std::snprintf(state, sizeof state, "channel running%s",
                              ch->attach_disabled || p.pipeline->attach_disabled ? ", attach disabled" : "");
            else
                std::snprintf(state, sizeof state, "channel not running (state %u)",
                              ch ? kvkl_state_get(&ch->chan_state) : 0u);
            line += ": ";
            line += state;
            out.push_back(line);
        }
    }
    return out;
}

namespace {
struct InProcessHandle {
    Link* link;
    void* file;
};
}  // namespace

void* DriverHost::open(unsigned card_number, const std::string& suffix, uint32_t* status)
{
    const std::string name = "\\DosDevices\\kcd" + std::to_string(card_number);
    for (auto& d : impl_->devices) {
        std::lock_guard<std::mutex> g(d->links_lock);
        auto it = d->links.find(name);
        if (it == d->links.end()) continue;
        void* file = nullptr;
        *status = it->second->open(suffix, &file);
        if (static_cast<int32_t>(*status) < 0) return nullptr;
        return new InProcessHandle{it->second.get(), file};
    }
    *status = talvex::NT_STATUS_OBJECT_NAME_NOT_FOUND;
    return nullptr;
}

uint32_t DriverHost::ioctl(void* handle, uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
                           uint64_t* information)
{
    auto* h = static_cast<InProcessHandle*>(handle);
    CtlRequest req{code, in_len, out_len, reinterpret_cast<uintptr_t>(in), reinterpret_cast<uintptr_t>(out)};
    return h->link->run(h->file, req, nullptr, information);
}

void DriverHost::close(void* handle)
{
    auto* h = static_cast<InProcessHandle*>(handle);
    h->link->close(h->file);
    delete h;
}

sim::Card* DriverHost::card(unsigned slot) const
{
    return slot < impl_->devices.size() ? impl_->devices[slot]->card : nullptr;
}

bool DriverHost::devices_idle(uint64_t* epoch) const
{
    std::lock_guard<std::mutex> g(impl_->devices_lock);
    bool idle = true;
    uint64_t sum = 0;
    for (const auto& d : impl_->devices) {
        uint64_t e = 0;
        idle = d->card->idle(&e) && idle;
        sum += e;
        idle = d->interrupts.idle(&e) && idle;
        sum += e;
        idle = d->dpcs.idle(&e) && idle;
        sum += e;
    }
    *epoch = sum;
    return idle;
}

void DriverHost::raise_interrupt(unsigned slot, unsigned vector)
{
    if (slot < impl_->devices.size()) impl_->devices[slot]->sink.queue(vector);
}

namespace {

// A card's PnP sequence after its device was set up; a card that fails a
// step stays as far as it got, the others still come up. `added` runs once
// its device add returned, `numbered` once the card's pipelines all have
// their card numbers.
void start_card(Device* dev, const std::function<void()>& added, const std::function<void()>& numbered)
{
    vkl_wdf_device& w = dev->wdf;
    const std::string where = sim::pci_location_format(dev->card->location());
    NTSTATUS st = vkl_evt_device_add(&w);
    added();
    if (!NT_SUCCESS(st)) {
        std::fprintf(stderr, "talvex_dax: %s: device add failed (0x%08X)\n", where.c_str(), static_cast<unsigned>(st));
        return;
    }
    dev->added = true;
    // The interrupt's placement (interrupt affinity policy of the card).
    vkl_irq_affinity_desc placement{};
    vkl_evt_filter_resources(&w, &placement, 1);
    if ((placement.flags & VKL_IRQ_FLAG_POLICY_INCLUDED) && placement.policy == VKL_IRQ_POLICY_SPECIFIED_PROCESSORS &&
        placement.targeted_processors) {
        dev->interrupts.set_affinity(placement.group, placement.targeted_processors);
        dev->dpcs.set_affinity(placement.group, placement.targeted_processors);
    }
    vkl_wdf_resource res[2] = {};
    res[0].type = VKL_RES_MEMORY;
    res[0].start = dev->bar_bus;
    res[0].length = static_cast<uint32_t>(dev->card->bar_size());
    res[1].type = VKL_RES_INTERRUPT;
    res[1].flags = dev->card->interrupt_mode() == hw::InterruptMode::msi ? VKL_RES_INTERRUPT_MESSAGE : 0;
    st = vkl_evt_prepare_hardware(&w, res, 2);
    if (!NT_SUCCESS(st)) {
        std::fprintf(stderr, "talvex_dax: %s: hardware preparation failed (0x%08X)\n", where.c_str(),
                     static_cast<unsigned>(st));
        return;
    }
    dev->prepared = true;
    // Only a second pipeline gets its number at the working-state entry.
    if (!w.context || w.context->pipeline_count <= 1) numbered();
    st = vkl_evt_d0_entry(&w);
    numbered();
    if (!NT_SUCCESS(st)) {
        std::fprintf(stderr, "talvex_dax: %s: working-state entry failed (0x%08X)\n", where.c_str(),
                     static_cast<unsigned>(st));
        return;
    }
    dev->working = true;
    if (dev->wdf.queue_started.load()) start_waiting_sockets(dev);
    // The first device-relations query after the start: held for the
    // parallel attach, else the framework enumerates the card's children.
    if (!vkl_pnp_relations_preprocess(&w)) vkl_disk_layer().scan_children(&w);
}

}  // namespace

int DriverHost::start(const HostOptions& opts, std::string& error)
{
    Impl& h = *impl_;
    h.opts = opts;
    h.policy.host_uid = geteuid();
    if (!opts.admin_group.empty()) {
        const group* g = getgrnam(opts.admin_group.c_str());
        if (!g) {
            error = "unknown admin group " + opts.admin_group;
            return -EINVAL;
        }
        h.policy.has_admin_group = true;
        h.policy.admin_gid = g->gr_gid;
    }
    const std::string run = opts.root + "/run";
    if (const int r = prepare_run_dir(opts.root, h.policy, error); r != 0) return r;
    // One host per root: a second one would take over the first one's sockets.
    // The lock file is the host user's alone (a file left readable by others
    // by an older host is replaced), and its lock needs a descriptor open for writing.
    h.lock_fd = kern::file_lock_open(run + "/talvex_dax.lock", 0);
    if (h.lock_fd == -EAGAIN) {
        h.lock_fd = -1;
        error = "another talvex_dax is running on " + opts.root;
        h.stop();
        return -EBUSY;
    }
    if (h.lock_fd < 0) {
        error = run + "/talvex_dax.lock: " + std::strerror(-h.lock_fd);
        h.lock_fd = -1;
        h.stop();
        return -EPERM;
    }
    if (opts.serve_sockets) {
        NbdServerOptions n;
        n.run_dir = run;
        n.policy = h.policy;
        n.tcp = opts.nbd_tcp;
        int r = h.nbd.start(n, error);
        if (r != 0) {
            h.stop();
            return r;
        }
    }
    kern::BootOptions boot;
    boot.root = opts.root;
    boot.virtual_clock = opts.virtual_clock;
    boot.log_group = h.policy.has_admin_group ? static_cast<int>(h.policy.admin_gid) : -1;
    if (!kern::kernel_boot(boot)) {
        error = "cannot start the kernel services on " + opts.root;
        return -EIO;
    }
    h.booted = true;

    std::vector<sim::MachineSlot> slots;
    int r = sim::machine_create_default(opts.root, error);
    if (r != 0 || !sim::machine_load(opts.root + "/machine.ini", slots, error)) {
        h.stop();
        return r ? r : -EINVAL;
    }
    // The installed driver's service key has its Parameters subkey.
    kern::reg_create_key(kern::REG_PARAMETERS_KEY);
    h.bus = sim::SimBus::open(opts.root, slots, error);
    if (!h.bus) {
        h.stop();
        return -EINVAL;
    }
    for (const std::string& failed : h.bus->failures())
        std::fprintf(stderr, "talvex_dax: %s: no card in the slot\n", failed.c_str());
    kern::pci_set_bus(h.bus.get());

    NTSTATUS st = DriverEntry(kern::driver_object(), kRegistryPath);
    if (!NT_SUCCESS(st)) {
        // The framework unbinds a driver whose entry failed: its clean-up runs.
        h.driver_loaded = kern::driver_object()->cleanup != nullptr;
        h.stop();
        error = "driver entry failed";
        return -EIO;
    }
    h.driver_loaded = true;

    unsigned slot = 0;
    for (sim::Card* card : h.bus->cards()) {
        auto d = std::make_unique<Device>();
        Device* dev = d.get();
        dev->host = &h;
        dev->card = card;
        dev->sink.dev = dev;
        dev->bar_bus = kBarBase + kBarStride * slot++;
        const hw::PciLocation loc = card->location();
        vkl_wdf_device& w = dev->wdf;
        w.ops = &kPlatformOps;
        w.platform = dev;
        std::snprintf(w.hardware_id, sizeof w.hardware_id, "%s", hardware_id(card).c_str());
        w.bus_number = static_cast<uint32_t>(loc.domain) << 8 | loc.bus;
        w.address = static_cast<uint32_t>(loc.device) << 16 | loc.function;
        for (uint32_t i = 0; i < 2; i++) {
            dev->irq[i].vector = i;  // the card's message number (Sink::raise)
            w.interrupts[i] = &dev->irq[i];
        }
        {
            std::lock_guard<std::mutex> g(h.devices_lock);
            h.devices.push_back(std::move(d));
        }
        dev->interrupts.start("vkl-interrupt");
        dev->dpcs.start("vkl-dpc");
        if (vkl_io_register(dev->bar_bus, card->bar_size(), &kBarOps, card) != 0) {
            error = "cannot register the BAR of " + sim::pci_location_format(loc);
            h.stop();
            return -EBUSY;
        }
        card->connect(&kern::dma_map(), &dev->sink);
        card->set_clock(&kern::device_clock());
        if (opts.card_found) opts.card_found(unsigned(h.devices.size() - 1), card);
    }
    // Each card's start is its own: the cards go through their PnP sequences
    // side by side. Card numbers stay those of a start in slot order: the
    // device adds (a card's first number, its share of the processors) take
    // turns in slot order, and a choice of a new number waits (number_turn)
    // until the cards before have numbered all their pipelines (the others
    // at their working-state entries). A card whose numbers are all in the
    // driver's map does not wait for the hardware preparation of another.
    std::mutex turn_lock;
    std::condition_variable turn_cv;
    size_t turn = 0;
    std::vector<std::thread> starts;
    starts.reserve(h.devices.size());
    for (size_t k = 0; k < h.devices.size(); ++k) {
        starts.emplace_back([&, k] {
            {
                std::unique_lock<std::mutex> g(turn_lock);
                turn_cv.wait(g, [&] { return turn == k; });
            }
            Device* dev = h.devices[k].get();
            bool added = false;
            auto pass = [&] {
                if (added) return;
                added = true;
                std::lock_guard<std::mutex> g(turn_lock);
                turn = k + 1;
                turn_cv.notify_all();
            };
            auto numbered = [&] {
                std::lock_guard<std::mutex> g(h.number_lock);
                if (dev->numbered) return;
                dev->numbered = true;
                h.number_cv.notify_all();
            };
            start_card(dev, pass, numbered);
            pass();
            numbered();
        });
    }
    for (std::thread& t : starts) t.join();
    return 0;
}

}  // namespace talvex::host
