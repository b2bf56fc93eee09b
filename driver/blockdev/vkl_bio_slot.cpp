// Where a block request lives: the client area of its I/O context. Kept
// apart from the paths so that the log's in-flight tree, which asks for a
// request's range node, links without the rest of the block layer.
#include "driver/blockdev/vkl_bio.h"

#include "driver/channel/pellix_request.h"

vkl_bio* vkl_bio_of(varkel_ioctx* ctx) { return &reinterpret_cast<vkl_bio_slot*>(ctx->client)->bio; }

vkl_range_node* vkl_bio_range_node(pellix_request* req)
{
    vkl_bio_slot* slot = vkl_bio_slot_of(vkl_bio_of(req->ioctx));
    return slot->bio.cmd == VKL_BIO_DISCARD ? &slot->discard.range : &slot->write.range;
}
