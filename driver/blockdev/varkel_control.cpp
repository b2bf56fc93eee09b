// The control module's start and teardown.
#include "driver/blockdev/varkel_control.h"

#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_print.h"
#include "talvex/ioctl_ll.h"

#include "talvex_revision.h"  // generated at build time: TALVEX_CONFIG_HASH

// Keeps the list of queued low-level requests, its spinlock and the cache they are freed to; init
// must run before any add, and exit empties the list before destroying the cache.
const char varkel_config_hash[] = TALVEX_CONFIG_HASH;

kvkl_cache varkel_user_ll_request_cache;
kvkl_list_entry varkel_ll_pending;
kvkl_spinlock varkel_ll_pending_lock;

int varkel_control_init(void)
{
    kvkl_print("DAX configuration hash: %s", KVKL_LOG_INFO, varkel_config_hash);
    kvkl_spin_lock_init(&varkel_ll_pending_lock);
    kvkl_list_init(&varkel_ll_pending);
    // Its objects hold the copied-in header of each low-level request served.
    int rc = __kvkl_create_cache(&varkel_user_ll_request_cache, "varkel_user_ll_request", VARKEL_LL_HEADER_BYTES);
    int rc2 = kinfo_root_init();
    // The cache's error wins: -12 and -5 return -12, while 0 and -5 return -5.
    return rc ? rc : rc2;
}

void varkel_control_exit(void)
{
    kvkl_spin_lock(&varkel_ll_pending_lock);
    while (kvkl_list_entry* e = kvkl_list_remove_head(&varkel_ll_pending)) {
        // The entry is already unlinked, so the lock can drop for the free; the next pass starts
        // again from the head.
        kvkl_spin_unlock(&varkel_ll_pending_lock);
        kvkl_cache_free(&varkel_user_ll_request_cache, KVKL_CONTAINING_RECORD(e, varkel_user_ll_request, link));
        kvkl_spin_lock(&varkel_ll_pending_lock);
    }
    kvkl_spin_unlock(&varkel_ll_pending_lock);
    kvkl_destroy_cache(&varkel_user_ll_request_cache);
}

// The request must come from varkel_user_ll_request_cache, where exit frees it, and must not
// already be queued, having just one link.
void varkel_ll_pending_add(varkel_user_ll_request* req)
{
    kvkl_spin_lock(&varkel_ll_pending_lock);
    kvkl_list_insert_tail(&varkel_ll_pending, &req->link);
    kvkl_spin_unlock(&varkel_ll_pending_lock);
}
