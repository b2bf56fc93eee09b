// The driver-wide pool of block records: the lookaside cache "mblk" and the
// reserve list that memory preallocation fills. Kept apart from the block
// cache so that driver entry and unload reach it without the log.
#include <cerrno>

#include "driver/log/vkl_mdcache.h"
#include "driver/platform/services/kvkl_mem.h"

namespace {

kvkl_cache g_mblk_cache;
bool g_mblk_cache_ready;
kvkl_spinlock g_reserve_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
void* g_reserve_head;  // records linked through their first word
uint64_t g_reserve_count;

}  // namespace

mblk* vkl_mblk_alloc_record(void) {
  if (!g_mblk_cache_ready) return nullptr;
  return static_cast<mblk*>(kvkl_cache_alloc(&g_mblk_cache));
}

int vkl_mblk_pool_init(void) {
  if (g_mblk_cache_ready) return 0;
  int rc = kvkl_create_cache(&g_mblk_cache, "mblk", sizeof(mblk));
  if (rc == 0) g_mblk_cache_ready = true;
  return rc;
}

void vkl_mblk_pool_destroy(void) {
  if (!g_mblk_cache_ready) return;
  kvkl_spin_lock(&g_reserve_lock);
  void* head = g_reserve_head;
  g_reserve_head = nullptr;
  g_reserve_count = 0;
  kvkl_spin_unlock(&g_reserve_lock);
  while (head) {
    void* next = *static_cast<void**>(head);
    kvkl_cache_free(&g_mblk_cache, head);
    head = next;
  }
  kvkl_destroy_cache(&g_mblk_cache);
  g_mblk_cache_ready = false;
}

int vkl_mblk_reserve(uint64_t n) {
  void* taken = nullptr;
  uint64_t got = 0;
  for (; got < n; got++) {
    void* r = vkl_mblk_alloc_record();
    if (!r) break;
    *static_cast<void**>(r) = taken;
    taken = r;
  }
  if (got < n) {
    while (taken) {
      void* next = *static_cast<void**>(taken);
      kvkl_cache_free(&g_mblk_cache, taken);
      taken = next;
    }
    return -ENOMEM;
  }
  kvkl_spin_lock(&g_reserve_lock);
  while (taken) {
    void* next = *static_cast<void**>(taken);
    *static_cast<void**>(taken) = g_reserve_head;
    g_reserve_head = taken;
    g_reserve_count++;
    taken = next;
  }
  kvkl_spin_unlock(&g_reserve_lock);
  return 0;
}

int vkl_mblk_unreserve(uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    mblk* m = vkl_mblk_take_reserved();
    if (!m) return -ENOMEM;
    kvkl_cache_free(&g_mblk_cache, m);
  }
  return 0;
}

mblk* vkl_mblk_take_reserved(void) {
  kvkl_spin_lock(&g_reserve_lock);
  void* r = g_reserve_head;
  if (r) {
    g_reserve_head = *static_cast<void**>(r);
    g_reserve_count--;
  }
  kvkl_spin_unlock(&g_reserve_lock);
  return static_cast<mblk*>(r);
}

void vkl_mblk_release(mblk* m, int preallocate) {
  if (preallocate) {
    kvkl_spin_lock(&g_reserve_lock);
    *reinterpret_cast<void**>(m) = g_reserve_head;
    g_reserve_head = m;
    g_reserve_count++;
    kvkl_spin_unlock(&g_reserve_lock);
    return;
  }
  kvkl_cache_free(&g_mblk_cache, m);
}

uint64_t vkl_mblk_reserved_count(void) {
  kvkl_spin_lock(&g_reserve_lock);
  uint64_t n = g_reserve_count;
  kvkl_spin_unlock(&g_reserve_lock);
  return n;
}

