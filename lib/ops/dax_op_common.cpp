// What the operations share: the progress card, and reading a card's
// attribute without disturbing the caller's record.
#include "lib/ops/dax_op_common.h"

#include "lib/core/dax_requests.h"
#include "talvex/ioctl_channel.h"

#include <cstddef>
#include <cstring>

namespace dax {

// The first call copies `source` and opens a channel on the copy; later calls reuse that copy and
// ignore `source`. If either step fails, `failed` stays set, so later calls return false without
// trying again. The outputs are written only on success.
bool progress_card::status(tvx_handle* source, uint32_t* state, int32_t* progress)
{
    if (card == nullptr && !failed) {
        if (tvx_handle::create_by_copy(&card, nullptr, source) != 0 || card == nullptr) {
            card = nullptr;
            failed = true;
            return false;
        }
        card->set_extended_access(true);
        if (card->open_channel(nullptr) != 0) {
            delete card;
            card = nullptr;
            failed = true;
            return false;
        }
    }
    if (card == nullptr || card->device() == nullptr) return false;
    varkel_ioctl_status s{};
    if (dax_get_channel_status(card->device()->handle, &s) < 0) return false;
    *state = s.state;
    *progress = s.progress;
    return true;
}

// Safe to call repeatedly, as cleanup and the destructors do. `failed` is left as it is, so a
// query after a successful one would make a new copy.
dax_error_code progress_card::drop()
{
    dax_error_code code = 0;
    if (card) {
        code = card->close_channel(nullptr);
        delete card;
        card = nullptr;
    }
    return code;
}

// The value is read only after its group loads with code 0; `card` must not be null.
bool card_u8(tvx_handle* card, dax_attribute_id id, uint8_t* value)
{
    return card->ensure_attribute_loaded(id, nullptr) == 0 && card->get_u8_value(id, value);
}
bool card_u16(tvx_handle* card, dax_attribute_id id, uint16_t* value)
{
    return card->ensure_attribute_loaded(id, nullptr) == 0 && card->get_u16_value(id, value);
}
bool card_u32(tvx_handle* card, dax_attribute_id id, uint32_t* value)
{
    return card->ensure_attribute_loaded(id, nullptr) == 0 && card->get_u32_value(id, value);
}
bool card_u64(tvx_handle* card, dax_attribute_id id, uint64_t* value)
{
    return card->ensure_attribute_loaded(id, nullptr) == 0 && card->get_u64_value(id, value);
}

// On 0 the caller owns `*out`; on failure `*out` is null.
dax_error_code copy_card(tvx_handle** out, dax_error_record* err, handle_identity* source)
{
    *out = nullptr;
    if (tvx_handle::downcast(source) == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    if (dax_error_code code = tvx_handle::create_by_copy(out, err, source)) {
        delete *out;
        *out = nullptr;
        return code;
    }
    (*out)->set_extended_access(true);
    return 0;
}

dax_os_handle os_handle(tvx_handle* card) { return card && card->device() ? card->device()->handle : -1; }

// Widened before multiplying: 5,000,000 ms is 5,000,000,000 us, too large for 32 bits.
void sleep_ms(uint32_t ms) { dax_delay_us(int64_t(ms) * 1000); }

uint32_t channel_info_u32(const varkel_ioctl_channel_info& record, size_t offset)
{
    uint32_t v = 0;
    // Subtracting from the constant size keeps a huge offset from wrapping, as `offset + 4` could.
    if (offset <= sizeof record - sizeof v)
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(&record) + offset, sizeof v);
    return v;
}

uint32_t channel_info_u32(const dax_channel_record* channel, size_t offset)
{
    constexpr size_t base = offsetof(varkel_ioctl_channel_info, geometry);
    uint32_t v = 0;
    // The lower bound is tested first because `offset - base` is unsigned and would wrap. With
    // base 8, offset 96 reads from geometry + 88, and offset 4 gives 0.
    if (channel && offset >= base && offset - base <= sizeof channel->geometry - sizeof v)
        std::memcpy(&v, channel->geometry + (offset - base), sizeof v);
    return v;
}

}  // namespace dax
