// Handles of the management operations on one card: the IOCTL-lock handle
// (the driver's per-card lock taken for a process) and the media-event-log
// handle (a card's log carried as XML between cards and callers).
#pragma once
#include "lib/core/dax_handle.h"
#include "lib/core/dax_tvx.h"

#include <cstdint>

namespace dax {

class tvx_ioctl_lock_handle : public handle_base {
public:
    // A handle on the card named by `name`; it is made even when no card
    // handle can be made from the name (its operations then answer 2).
    static dax_error_code create_by_name(tvx_ioctl_lock_handle** out, dax_error_record* err, const char* name);
    static tvx_ioctl_lock_handle* downcast(handle_identity* h) { return handle_cast<tvx_ioctl_lock_handle>(h); }
    ~tvx_ioctl_lock_handle() override;

    dax_handle_kind type_id() const override { return DAX_KIND_TVX_IOCTL_LOCK; }
    const char* type_name() const override { return "tvx_ioctl_lock"; }
    dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_TVX_IOCTL_LOCK, id, group, err);
    }

    dax_error_code query(bool* held, dax_error_record* err);
    dax_error_code acquire(bool* acquired, dax_error_record* err);
    dax_error_code release(dax_error_record* err);
    dax_error_code clear_lock(dax_error_record* err);

private:
    tvx_ioctl_lock_handle() = default;
    // Opens the card, sends one lock command, closes the card. False when the
    // card cannot be opened; else the request's result and errno in `error`.
    bool send(uint32_t command, uint32_t pid, int* result, int* error, uint32_t* holder);
    dax_error_code internal_failure(int error, dax_error_record* err);
    void drop_hold();
    tvx_handle* card = nullptr;
    bool holding = false;  // the card is kept open while this handle holds the lock
};

class tvx_mel_handle : public handle_base {
public:
    static dax_error_code create(tvx_mel_handle** out, dax_error_record* err);
    static tvx_mel_handle* downcast(handle_identity* h) { return handle_cast<tvx_mel_handle>(h); }
    ~tvx_mel_handle() override;

    dax_handle_kind type_id() const override { return DAX_KIND_TVX_MEL; }
    const char* type_name() const override { return "tvx_mel"; }
    dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_TVX_MEL, id, group, err);
    }
    dax_error_code set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err) override;

    dax_error_code read_from_tvx(handle_identity* card, dax_error_record* err);
    dax_error_code read_from_xml(const char* text);
    dax_error_code write_to_tvx(handle_identity* card, dax_error_record* err);
    // The text stays owned by the handle.
    dax_error_code write_to_xml(const char** text, dax_error_record* err);

private:
    tvx_mel_handle() = default;
    void drop_logs();
    char* xml_text = nullptr;
    bool has_xml = false;
    uint8_t* binary_log = nullptr;
    uint32_t binary_log_size = 0;  // the buffer's bytes: the stream is read within them
    bool has_binary_log = false;
    bool pretty_print = false;
    bool persist_to_device = true;
    bool ignore_incompatibility = false;
};

}  // namespace dax
