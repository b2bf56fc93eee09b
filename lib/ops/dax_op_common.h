// Helpers of the operation handles (not exported).
#pragma once
#include "lib/core/dax_devctl.h"
#include "lib/core/dax_ioctl.h"
#include "lib/core/dax_util.h"
#include "lib/ops/dax_op_handles.h"

namespace dax {

// A card attribute's value when its group loads and holds it (the caller's
// record is not touched).
bool card_u8(tvx_handle* card, dax_attribute_id id, uint8_t* value);
bool card_u16(tvx_handle* card, dax_attribute_id id, uint16_t* value);
bool card_u32(tvx_handle* card, dax_attribute_id id, uint32_t* value);
bool card_u64(tvx_handle* card, dax_attribute_id id, uint64_t* value);

// An operation's own copy of the caller's card, extended access on: 1 when
// `source` is no card handle, else the copy's code.
dax_error_code copy_card(tvx_handle** out, dax_error_record* err, handle_identity* source);

// The card's open control device, -1 when it is not open.
dax_os_handle os_handle(tvx_handle* card);

void sleep_ms(uint32_t ms);

// A u32 field of the channel information (VARKEL_IOCTL_GET_CHANNEL_INFO) by
// its offset in the whole record: from the record, or from the geometry
// block a channel record keeps (the record from offset 8 on). 0 outside it.
uint32_t channel_info_u32(const varkel_ioctl_channel_info& record, size_t offset);
uint32_t channel_info_u32(const dax_channel_record* channel, size_t offset);

}  // namespace dax
