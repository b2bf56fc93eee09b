/*
 * Stands in for everything around the log, with answers and records both kept in the single global
 * g_log_doubles. Tests preload sectors, flash images and error sets there, run the log, then
 * inspect what was collected. The owner and agent fakes are reached through the tables that
 * log_doubles_install sets, while the channel calls are replaced at link time. Because the state
 * is global, all logs in a process share it and see each other's entries.
 */
#include "driver/log/tests/support/log_doubles.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>

#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_range_tree.h"

#include "driver/channel/nand_dev.h"
#include "driver/channel/readpath.h"
#include "driver/log/vkl_log_lowlevel.h"

// Every stand-in of a lower layer's service is weak: once the real service
// is linked in, it wins. The owner's and the agents' come as tables.
#define WEAK __attribute__((weak))

log_doubles g_log_doubles;

namespace {
struct fake_bdev {
    int unused;
} g_bdev;
}  // namespace

// The pointer serves as an identity only: what lies behind it is a fake_bdev, so its vkl_bdev
// fields must not be read.
vkl_bdev* log_doubles_bdev() { return reinterpret_cast<vkl_bdev*>(&g_bdev); }

namespace {

// ---- the owner ----
const char* owner_name(const vkl_log*) { return "kcd0"; }
// VKL_DEV_RUNNING or VKL_DEV_QUIESCING_BDEV.
bool owner_running(const vkl_log*) { return g_log_doubles.bdev_state == 3 || g_log_doubles.bdev_state == 4; }
void owner_wake_allocators(vkl_log*) { g_log_doubles.allocator_wakeups++; }
// The history of mode changes doubles as the current state: the last entry wins, and an empty
// history means normal mode with reason 0. A test can therefore preset a mode by appending an
// entry.
uint32_t owner_write_mode(const vkl_log*, uint32_t* reason)
{
    if (reason) *reason = g_log_doubles.write_modes.empty() ? 0 : g_log_doubles.write_modes.back().second;
    return g_log_doubles.write_modes.empty() ? VKL_WRITE_MODE_NORMAL : g_log_doubles.write_modes.back().first;
}
int owner_set_write_mode(vkl_log*, uint32_t mode, uint32_t reason)
{
    g_log_doubles.write_modes.emplace_back(mode, reason);
    return 0;
}
// Sectors with no stored data read as zeros, and stored data is zero-padded or cut to 512 bytes.
// An error stops the read midway: with first 10, count 3 and an error on 11, sector 10 is filled,
// the rest of the buffer is left alone and -EIO is returned.
int owner_read_sectors(vkl_log*, uint64_t first, uint32_t count, void* buffer)
{
    auto* b = static_cast<uint8_t*>(buffer);
    const uint32_t S = 512;
    for (uint32_t i = 0; i < count; i++) {
        if (g_log_doubles.sector_errors.count(first + i)) return -EIO;
        std::memset(b + i * S, 0, S);
        auto it = g_log_doubles.sectors.find(first + i);
        if (it != g_log_doubles.sectors.end())
            std::memcpy(b + i * S, it->second.data(), std::min<size_t>(S, it->second.size()));
    }
    return 0;
}
// No storage units.
int owner_account_sectors(vkl_log*, uint64_t, uint64_t, int64_t, uint32_t) { return -ENXIO; }
bool owner_enough_reserved(vkl_log*, uint64_t) { return false; }
void owner_clean_load(vkl_log*) {}
void owner_forget_packets(vkl_log*, uint32_t eb, uint32_t first, uint32_t count)
{
    g_log_doubles.forgotten.push_back({eb, first, count});
}
void owner_eb_reclaimed(vkl_log*, uint32_t eb) { g_log_doubles.reclaimed.push_back(eb); }
bool owner_claim_eb(vkl_log*, uint16_t, bool) { return true; }
void owner_release_eb(vkl_log*) {}
uint16_t owner_working_eb(vkl_log*) { return 0xFFFF; }

// ---- the agents ----
void agent_kick(vkl_groomer*) { g_log_doubles.groomer_kicks++; }
void agent_io_issued(vkl_groomer*, const void*) {}
int32_t agent_io_share(vkl_groomer*) { return 0; }
void agent_note_free_space(vkl_log*, uint64_t free_packets) { g_log_doubles.free_space_notes.push_back(free_packets); }
// The acquire load pairs with a release store of the pointer, so a caller that sees an engine also
// sees the writes made before it was published.
vkl_groom_engine* agent_engine(vkl_groomer* g) { return __atomic_load_n(&g->engine, __ATOMIC_ACQUIRE); }
kvkl_spinlock* agent_engine_lock(vkl_groom_engine*) { return &g_log_doubles.engine_lock; }
// Records whether the engine lock was held at the time of the call, so a test can check the
// caller's locking. The probe is a trylock: failure means somebody holds the mutex, not
// necessarily this thread, and a successful try is undone at once.
void agent_drop_slots(vkl_groom_engine*, uint32_t offset, uint32_t count)
{
    pthread_mutex_t* m = &g_log_doubles.engine_lock.m;
    const bool held = pthread_mutex_trylock(m) != 0;
    if (!held) pthread_mutex_unlock(m);
    g_log_doubles.dropped.emplace_back(offset, count, held);
}
int agent_request_scan(vkl_log*, uint32_t eb, int)
{
    g_log_doubles.scan_requests.push_back(eb);
    return 0;
}
int agent_request_urgent_groom(vkl_log*, uint32_t eb)
{
    g_log_doubles.groom_requests.push_back(eb);
    return 0;
}

}  // namespace

// No failure or low-space notices: the tests that follow them install their own.
const vkl_log_ops log_doubles_owner_ops = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    owner_name,
    owner_running,
    owner_wake_allocators,
    owner_write_mode,
    owner_set_write_mode,
    owner_read_sectors,
    owner_account_sectors,
    owner_enough_reserved,
    owner_clean_load,
    owner_forget_packets,
    owner_eb_reclaimed,
    owner_claim_eb,
    owner_release_eb,
    owner_working_eb,
};

// Entries are positional and must follow the field order of vkl_log_agent_ops. The same goes for
// the owner table, where several functions share one signature and the compiler would accept a
// swap.
const vkl_log_agent_ops log_doubles_agent_ops = {
    agent_kick,        agent_io_issued,  agent_io_share,     agent_note_free_space,      agent_engine,
    agent_engine_lock, agent_drop_slots, agent_request_scan, agent_request_urgent_groom,
};

void log_doubles_install(vkl_log* log)
{
    log->owner_ops = &log_doubles_owner_ops;
    log->agent_ops = &log_doubles_agent_ops;
}

// As the channel's handler: the request reports the append point it replaced.
WEAK int32_t varkel_sync_set_append_point(nand_dev*, uint64_t addr, uint64_t* out_addr)
{
    g_log_doubles.append_points.push_back(addr);
    // The old value must be reported before it is overwritten. If the point is 0x100 and 0x200 is
    // set, the caller gets 0x100 and the next call will report 0x200.
    if (out_addr) *out_addr = g_log_doubles.channel_append_point;
    g_log_doubles.channel_append_point = addr;
    return 0;
}
WEAK int32_t varkel_sync_read(nand_dev*, uint64_t addr, void* buffer, uint32_t length, uint64_t)
{
    // Bits 32 to 47 of the address select the EB and the low 32 bits are a byte offset in it:
    // 0x500000200 is EB 5, offset 512.
    const uint32_t eb = static_cast<uint32_t>(addr >> 32) & 0xFFFF;
    const uint32_t off = static_cast<uint32_t>(addr);
    if (g_log_doubles.read_errors.count(eb)) return -EIO;
    auto* b = static_cast<uint8_t*>(buffer);
    // Bytes that the test's image does not cover read as 0xFF, like erased flash. A read of 8
    // bytes at offset 2 from a 4-byte image gives image bytes 2 and 3, then six 0xFF.
    std::memset(b, 0xFF, length);
    auto it = g_log_doubles.flash.find(eb);
    if (it != g_log_doubles.flash.end())
        for (uint32_t i = 0; i < length && off + i < it->second.size(); i++) b[i] = it->second[off + i];
    return 0;
}
// The read in two halves: done at once, its status kept for the finish.
WEAK int32_t varkel_read_start(nand_dev* dev, uint64_t addr, void* buffer, uint32_t length, uint64_t flags,
                               varkel_ioctx** out)
{
    auto* ctx = new varkel_ioctx{};
    ctx->request = new pellix_request{};
    // A failed read still starts successfully; its error comes out of varkel_read_finish. That
    // call also frees the context and request, so each started read must be finished exactly once.
    ctx->request->status = varkel_sync_read(dev, addr, buffer, length, flags);
    *out = ctx;
    return 0;
}
WEAK int32_t varkel_read_finish(varkel_ioctx* ctx)
{
    const int32_t status = ctx->request->status;
    delete ctx->request;
    delete ctx;
    return status;
}
// Appends land at g_log_doubles.append_at, one packet apart, and complete
// through the caller's hook as the channel would.
WEAK int32_t varkel_sync_append(void* context, const void* record, uint32_t length, uint32_t, uint64_t* out_addr,
                                pellix_callback_fn callback)
{
    const auto* b = static_cast<const uint8_t*>(record);
    g_log_doubles.appended.emplace_back(b, b + length);
    // The context must begin with a nand_dev pointer, because that is all that is read from it.
    nand_dev* dev = *static_cast<nand_dev**>(context);
    const uint64_t at = g_log_doubles.append_at;
    // The step is a whole packet whatever the record's length. Starting at 0 with packet_bytes
    // unset, appends land at 0, 520 and 1040.
    g_log_doubles.append_at += dev->packet_bytes ? dev->packet_bytes : 520;
    if (out_addr) *out_addr = at;
    if (callback) {
        // The request lives only until the callback returns, so the callback must not keep the
        // pointer. It runs on the caller's thread before the append returns, after out_addr is
        // set, and sees no more of the record than inline_data can hold.
        auto req = std::make_unique<pellix_request>();
        req->channel = dev;
        req->addr = at;
        std::memcpy(req->inline_data, b, length < sizeof req->inline_data ? length : sizeof req->inline_data);
        callback(req.get(), nullptr);
    }
    return 0;
}
WEAK void pellix_fail_request(nand_dev*, pellix_request* req)
{
    req->status = -EIO;
    // Only the pointer is kept, so a test may look inside the request only while its owner keeps
    // it alive.
    g_log_doubles.failed_requests.push_back(req);
}
WEAK int pellix_nvdata_update(void*, int)
{
    g_log_doubles.nvdata_updates++;
    return 0;
}
WEAK int pellix_nvdata_stamp_header(void*, void*, int)
{
    g_log_doubles.nvdata_stamps++;
    return 0;
}
