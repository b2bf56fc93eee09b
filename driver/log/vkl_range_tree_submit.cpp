// Entering block requests into the log's in-flight range tree on their way
// to the channel, and taking them out at completion.
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_range_tree.h"

int32_t vkl_range_tree_add_request(vkl_log* log, pellix_request* req, vkl_range_node* node)
{
    kvkl_spin_lock(&log->inflight.lock);
    vkl_range_tree_insert(&log->inflight, node);
    kvkl_spin_unlock(&log->inflight.lock);
    return varkel_make_request_tracked(req);
}

void vkl_range_tree_remove(vkl_log* log, vkl_range_node* node)
{
    kvkl_spin_lock(&log->inflight.lock);
    vkl_range_tree_erase(&log->inflight, node);
    kvkl_spin_unlock(&log->inflight.lock);
}
