// Storage-unit handles: one unit of a card (or, on a card without units, a
// whole-card unit with id 0) and the factory that collects a new unit's
// parameters and creates it. Both work through their own copy of the card
// handle, opened around each driver request.
#pragma once
#include "lib/core/dax_handle.h"
#include "lib/core/dax_tvx.h"

#include <cstdint>
#include <string>

namespace dax {

// The list request's cursor.
struct vsu_cursor {
    uint32_t first_call;
    uint32_t unit_id;
    uint64_t position;
};
static_assert(sizeof(vsu_cursor) == 16);

class vsu_handle : public access_handle {
public:
    static dax_error_code create(vsu_handle** out, dax_error_record* err, handle_identity* card, uint64_t unit_id);
    static dax_error_code create_by_copy(vsu_handle** out, dax_error_record* err, handle_identity* source);
    // The next unit of the card into `slot` (the previous one's cursor taken
    // over; the previous handle destroyed when `free_previous`). False at the
    // end or on failure.
    static bool iterate(vsu_handle** slot, handle_identity* card, bool free_previous, dax_error_record* err);
    static vsu_handle* downcast(handle_identity* h) { return handle_cast<vsu_handle>(h); }
    ~vsu_handle() override;

    dax_handle_kind type_id() const override { return DAX_KIND_VSU; }
    const char* type_name() const override { return "vsu"; }
    dax_error_code open(dax_error_record* err) override;
    dax_error_code close(dax_error_record* err) override;
    bool is_open(dax_error_record* err) override;
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_VSU, id, group, err);
    }

    dax_error_code delete_vsu(dax_error_record* err);
    dax_error_code erase(dax_error_record* err);
    // Until the operating system's device of a unit of type 0 has a path: up
    // to 300 rounds 200 ms apart; stops after 300 ms when this system has no
    // storage model.
    void wait_for_device_path();
    uint64_t unit_id() const { return id; }
    // The unit's own copy of its card.
    tvx_handle* card_handle() const { return card; }
    bool driver_unit() const { return known_to_driver; }

private:
    vsu_handle() = default;
    dax_error_code load_unit_info(dax_error_record* err);
    dax_error_code load_state(dax_error_record* err);
    dax_error_code load_status(dax_error_record* err);
    dax_error_code load_whole_card(uint16_t group, dax_error_record* err);
    dax_error_code load_path(dax_error_record* err);
    dax_error_code unit_request(uint32_t number, dax_error_code failure, dax_error_record* err);
    uint64_t id = 0;
    vsu_cursor* cursor = nullptr;
    tvx_handle* card = nullptr;
    bool known_to_driver = true;
    bool waiting_for_path = false;  // the wait looks its path up whatever the gather setting
};

// The operating system's storage fields of units (their device paths) are
// looked up only while the process-wide gather setting is on, through the
// storage model's finder, which the library sets when it starts. Without a
// finder a lookup answers 15 (no storage model on this system).
using vsu_path_finder = dax_error_code (*)(vsu_handle* unit, std::string* path, dax_error_record* err);
void vsu_set_path_finder(vsu_path_finder finder);
void vsu_set_gather_os_storage_fields(bool on);
bool vsu_gather_os_storage_fields();
// The pause between the rounds of wait_for_device_path, in milliseconds
// (a test replaces it to bring the device up between two rounds).
using vsu_pause = void (*)(uint32_t milliseconds);
void vsu_set_wait_pause(vsu_pause pause);

// A unit's persistent UUID from its text: 0, or 36 for a text that is no UUID.
dax_error_code dax_vsu_uuid_from_text(const char* text, uint8_t* uuid, dax_error_record* err);

class vsu_factory_handle : public handle_base {
public:
    static dax_error_code create(vsu_factory_handle** out, dax_error_record* err, handle_identity* card);
    static vsu_factory_handle* downcast(handle_identity* h) { return handle_cast<vsu_factory_handle>(h); }
    ~vsu_factory_handle() override;

    dax_handle_kind type_id() const override { return DAX_KIND_VSU_FACTORY; }
    const char* type_name() const override { return "vsu_factory"; }
    dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_VSU_FACTORY, id, group, err);
    }
    dax_error_code set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err) override;
    dax_error_code set_u32_attribute(dax_attribute_id id, uint32_t value, dax_error_record* err) override;
    dax_error_code set_u64_attribute(dax_attribute_id id, uint64_t value, dax_error_record* err) override;
    dax_error_code set_string_attribute(dax_attribute_id id, const char* value, dax_error_record* err) override;

    dax_error_code execute(vsu_handle** out, dax_error_record* err);

private:
    vsu_factory_handle() = default;
    uint32_t card_sector_size = 0;
    tvx_handle* card = nullptr;
};

}  // namespace dax
