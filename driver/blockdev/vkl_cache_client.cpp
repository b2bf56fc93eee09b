// The driver-wide copy of the caching client's callbacks.
#include "driver/blockdev/vkl_cache_client.h"

namespace {

// Registration and reset write the copy without a lock while the paths may
// read it: each slot is one atomic word.
vkl_cache_client_callbacks g_client;

} // namespace

void vkl_cache_client_store(const vkl_cache_client_callbacks* cb)
{
#define X(slot) __atomic_store_n(&g_client.slot, cb ? cb->slot : nullptr, __ATOMIC_RELEASE);
    VKL_CACHE_CLIENT_CALLBACKS(X)
#undef X
}

void vkl_cache_client_reset() { vkl_cache_client_store(nullptr); }

vkl_cache_client_callbacks vkl_cache_client_callbacks_get()
{
    vkl_cache_client_callbacks cb;
#define X(slot) cb.slot = __atomic_load_n(&g_client.slot, __ATOMIC_ACQUIRE);
    VKL_CACHE_CLIENT_CALLBACKS(X)
#undef X
    return cb;
}
