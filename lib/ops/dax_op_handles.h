// The long device operations on one card, each a handle of the operation
// runner: the low-level format, attach, detach and sure erase. Each works on
// its own copy of the caller's card handle (so the caller may destroy its own
// while the operation runs) and polls progress through a second copy of its
// own, so that a progress query never waits behind the worker's requests.
#pragma once
#include "lib/core/dax_handle.h"
#include "lib/core/dax_tvx.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace dax {

// The copy of a card that an operation polls its progress through: made on
// the first query (extended access on, channel opened), dropped at cleanup.
class progress_card {
public:
    ~progress_card() { drop(); }
    // The channel status, or false when the card cannot be asked.
    bool status(tvx_handle* source, uint32_t* state, int32_t* progress);
    dax_error_code drop();

private:
    tvx_handle* card = nullptr;
    bool failed = false;
};

class tvx_format_handle : public operation_handle {
public:
    // 6 out of memory; 1 when `card` is no card handle; the copy's own code
    // when the card cannot be copied.
    static dax_error_code create(tvx_format_handle** out, dax_error_record* err, handle_identity* card);
    static tvx_format_handle* downcast(handle_identity* h) { return handle_cast<tvx_format_handle>(h); }
    ~tvx_format_handle() override;

    dax_handle_kind type_id() const override { return DAX_KIND_TVX_FORMAT; }
    const char* type_name() const override { return "tvx_format"; }
    dax_error_code set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err) override;
    dax_error_code set_u32_attribute(dax_attribute_id id, uint32_t value, dax_error_record* err) override;
    dax_error_code set_u64_attribute(dax_attribute_id id, uint64_t value, dax_error_record* err) override;
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_TVX_FORMAT, id, group, err);
    }
    dax_error_code prepare(dax_error_record* err) override;
    dax_error_code run(dax_error_record* err) override;
    dax_error_code cleanup(dax_error_record* err) override;
    uint32_t progress_percent() override { return progress.load(); }

    dax_error_code validate(dax_error_record* err);

private:
    tvx_format_handle() = default;
    void invalidate(uint16_t group) { forget_group(group); }
    void invalidate_size_group();
    dax_error_code load_query(uint16_t group, dax_error_record* err);
    dax_error_code load_reserve(dax_error_record* err);
    dax_error_code load_multiplier(dax_error_record* err);
    uint8_t u8(dax_attribute_id id) const;
    uint32_t u32(dax_attribute_id id) const;
    uint64_t u64(dax_attribute_id id) const;
    dax_error_code run_error(int result, dax_error_record* err);
    // The LEB backup from NOR into the card (one try).
    dax_error_code restore_leb_backup(dax_error_record* err);

    tvx_handle* device = nullptr;
    bool size_by_percent = true;
    bool validated = false;
    // Why the card has no capacity class ("" when it has one): the reason
    // validation gives first, before the attributes that lack it.
    std::string capacity_refusal;
    std::atomic<uint8_t> progress{0};
};

class tvx_attach_handle : public operation_handle {
public:
    static dax_error_code create(tvx_attach_handle** out, dax_error_record* err, handle_identity* card);
    static tvx_attach_handle* downcast(handle_identity* h) { return handle_cast<tvx_attach_handle>(h); }
    ~tvx_attach_handle() override;

    dax_handle_kind type_id() const override { return DAX_KIND_TVX_ATTACH; }
    const char* type_name() const override { return "tvx_attach"; }
    dax_error_code set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err) override;
    dax_error_code set_u64_attribute(dax_attribute_id id, uint64_t value, dax_error_record* err) override;
    dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_TVX_ATTACH, id, group, err);
    }
    dax_error_code prepare(dax_error_record* err) override;
    dax_error_code run(dax_error_record* err) override;
    dax_error_code cleanup(dax_error_record* err) override;
    uint32_t progress_percent() override;

private:
    dax_error_code refuse_if_held(dax_error_record* err);
    tvx_attach_handle() = default;
    tvx_handle* device = nullptr;
    progress_card poller;
    bool channel_open = false;
};

class tvx_detach_handle : public operation_handle {
public:
    static dax_error_code create(tvx_detach_handle** out, dax_error_record* err, handle_identity* card);
    static tvx_detach_handle* downcast(handle_identity* h) { return handle_cast<tvx_detach_handle>(h); }
    ~tvx_detach_handle() override;

    dax_handle_kind type_id() const override { return DAX_KIND_TVX_DETACH; }
    const char* type_name() const override { return "tvx_detach"; }
    dax_error_code set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err) override;
    dax_error_code load_attribute_group(uint16_t group, dax_error_record*) override
    {
        set_group_loaded(group, true);
        return 0;
    }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_TVX_DETACH, id, group, err);
    }
    dax_error_code prepare(dax_error_record* err) override;
    dax_error_code acquire(dax_error_record* err) override;
    dax_error_code run(dax_error_record* err) override;
    dax_error_code cleanup(dax_error_record* err) override;
    uint32_t progress_percent() override;

private:
    tvx_detach_handle() = default;
    tvx_handle* device = nullptr;
    progress_card poller;
    bool channel_open = false;
    uint32_t retries = 0;
};

class tvx_sure_erase_handle : public operation_handle {
public:
    static dax_error_code create(tvx_sure_erase_handle** out, dax_error_record* err, handle_identity* card);
    static tvx_sure_erase_handle* downcast(handle_identity* h) { return handle_cast<tvx_sure_erase_handle>(h); }
    ~tvx_sure_erase_handle() override;

    dax_handle_kind type_id() const override { return DAX_KIND_TVX_SURE_ERASE; }
    const char* type_name() const override { return "tvx_sure_erase"; }
    dax_error_code set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err) override;
    dax_error_code load_attribute_group(uint16_t, dax_error_record* err) override
    {
        return dax_set_error(DAX_ERR_NOT_IMPLEMENTED, err);
    }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_TVX_SURE_ERASE, id, group, err);
    }
    dax_error_code prepare(dax_error_record* err) override;
    dax_error_code run(dax_error_record* err) override;
    dax_error_code cleanup(dax_error_record* err) override;
    uint32_t progress_percent() override;

    // Where the kept media event log is saved before the card's copy is
    // cleared: $TALVEX_ROOT/mel-backup/<serial>.xml (the directory made 0700).
    static std::string backup_path(const char* serial);

private:
    tvx_sure_erase_handle() = default;
    dax_error_code erase_all(bool purge, dax_error_record* err);
    void release_channel();

    tvx_handle* device = nullptr;
    progress_card poller;
    bool channel_open = false;
    bool channel_locked = false;
    bool device_open = false;
    std::atomic<uint8_t> progress{0};
};

}  // namespace dax
