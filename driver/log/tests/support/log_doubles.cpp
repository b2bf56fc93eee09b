#include "driver/log/tests/support/log_doubles.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_log_owner.h"

#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_log_lowlevel.h"

// Every stand-in is weak: once the real service is linked in, it wins.
#define WEAK __attribute__((weak))

log_doubles g_log_doubles;

namespace {
struct fake_bdev {
  int unused;
} g_bdev;
}  // namespace

vkl_bdev* log_doubles_bdev() { return reinterpret_cast<vkl_bdev*>(&g_bdev); }

WEAK uint32_t vkl_bdev_state(const vkl_bdev*) { return g_log_doubles.bdev_state; }
WEAK void vkl_bdev_wake_allocators(vkl_bdev*) { g_log_doubles.allocator_wakeups++; }

WEAK int vkl_bdev_set_write_mode(vkl_bdev*, uint32_t mode, uint32_t reason) {
  g_log_doubles.write_modes.emplace_back(mode, reason);
  return 0;
}

WEAK void vkl_groomer_note_free_space(vkl_log*, uint64_t free_packets) {
  g_log_doubles.free_space_notes.push_back(free_packets);
}
WEAK void vkl_groomer_kick(vkl_groomer*) { g_log_doubles.groomer_kicks++; }
WEAK int32_t vkl_groomer_io_share(vkl_groomer*) { return 0; }
WEAK void vkl_groomer_io_issued(vkl_groomer*, const void*) {}
WEAK int vkl_leb_request_scan(vkl_log*, uint32_t eb, int) {
  g_log_doubles.scan_requests.push_back(eb);
  return 0;
}
WEAK int vkl_leb_request_urgent_groom(vkl_log*, uint32_t eb) {
  g_log_doubles.groom_requests.push_back(eb);
  return 0;
}
WEAK void vkl_destager_note_leb_reclaimed(vkl_log*, uint32_t eb) { g_log_doubles.reclaimed.push_back(eb); }
WEAK void vkl_destager_forget_packets(vkl_log*, uint32_t eb, uint32_t first, uint32_t count) {
  g_log_doubles.forgotten.push_back({eb, first, count});
}

// As the channel's handler: the request reports the append point it replaced.
WEAK int32_t varkel_sync_set_append_point(nand_dev*, uint64_t addr, uint64_t* out_addr) {
  g_log_doubles.append_points.push_back(addr);
  if (out_addr) *out_addr = g_log_doubles.channel_append_point;
  g_log_doubles.channel_append_point = addr;
  return 0;
}
WEAK int32_t varkel_sync_read(nand_dev*, uint64_t addr, void* buffer, uint32_t length, uint64_t) {
  const uint32_t eb = static_cast<uint32_t>(addr >> 32) & 0xFFFF;
  const uint32_t off = static_cast<uint32_t>(addr);
  if (g_log_doubles.read_errors.count(eb)) return -EIO;
  auto* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0xFF, length);
  auto it = g_log_doubles.flash.find(eb);
  if (it != g_log_doubles.flash.end())
    for (uint32_t i = 0; i < length && off + i < it->second.size(); i++) b[i] = it->second[off + i];
  return 0;
}
// Appends land at g_log_doubles.append_at, one packet apart, and complete
// through the caller's hook as the channel would.
WEAK int32_t varkel_sync_append(void* context, const void* record, uint32_t length, uint32_t, uint64_t* out_addr,
                                pellix_callback_fn callback) {
  const auto* b = static_cast<const uint8_t*>(record);
  g_log_doubles.appended.emplace_back(b, b + length);
  nand_dev* dev = *static_cast<nand_dev**>(context);
  const uint64_t at = g_log_doubles.append_at;
  g_log_doubles.append_at += dev->packet_bytes ? dev->packet_bytes : 520;
  if (out_addr) *out_addr = at;
  if (callback) {
    auto req = std::make_unique<pellix_request>();
    req->channel = dev;
    req->addr = at;
    std::memcpy(req->inline_data, b, length < sizeof req->inline_data ? length : sizeof req->inline_data);
    callback(req.get(), nullptr);
  }
  return 0;
}
WEAK void pellix_fail_request(nand_dev*, pellix_request* req) {
  req->status = -EIO;
  g_log_doubles.failed_requests.push_back(req);
}
WEAK int pellix_nvdata_update(void*, int) {
  g_log_doubles.nvdata_updates++;
  return 0;
}
WEAK int pellix_nvdata_stamp_header(void*, void*, int) {
  g_log_doubles.nvdata_stamps++;
  return 0;
}

WEAK int vkl_bdev_read_sectors_sync(vkl_bdev*, uint64_t first, uint32_t count, void* buffer) {
  auto* b = static_cast<uint8_t*>(buffer);
  const uint32_t S = 512;
  for (uint32_t i = 0; i < count; i++) {
    if (g_log_doubles.sector_errors.count(first + i)) return -EIO;
    std::memset(b + i * S, 0, S);
    auto it = g_log_doubles.sectors.find(first + i);
    if (it != g_log_doubles.sectors.end()) std::memcpy(b + i * S, it->second.data(), std::min<size_t>(S, it->second.size()));
  }
  return 0;
}

// Block requests of the tests keep their range node in the request's
// caller context.
WEAK vkl_range_node* vkl_bio_range_node(pellix_request* req) {
  return static_cast<vkl_range_node*>(req->private_data);
}

WEAK kvkl_spinlock* vkl_groom_engine_lock(vkl_groom_engine*) { return &g_log_doubles.engine_lock; }
WEAK void vkl_groomer_drop_slots(vkl_groom_engine*, uint32_t offset, uint32_t count) {
  pthread_mutex_t* m = &g_log_doubles.engine_lock.m;
  const bool held = pthread_mutex_trylock(m) != 0;
  if (!held) pthread_mutex_unlock(m);
  g_log_doubles.dropped.emplace_back(offset, count, held);
}
