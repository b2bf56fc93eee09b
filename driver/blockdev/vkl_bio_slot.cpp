// Where a block request lives: the client area of its I/O context.
#include "driver/blockdev/vkl_bio.h"

#include "driver/channel/pellix_request.h"

vkl_bio* vkl_bio_of(varkel_ioctx* ctx) { return &reinterpret_cast<vkl_bio_slot*>(ctx->client)->bio; }
