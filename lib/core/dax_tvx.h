// The card side of the handle tree: the card handle (a card reached through
// its control device) with its 45 attribute groups, the adapter that holds the
// card's controllers, and the register-level and NAND-module classes, which
// exist for their kinds and refuse what this system cannot do.
#pragma once
#include "lib/core/dax_board_records.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_handle.h"
#include "lib/core/dax_register.h"
#include "talvex/ioctl_format.h"
#include "talvex/ioctl_mid.h"
#include "talvex/ioctl_pcie.h"
#include "talvex/ioctl_param.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dax {

// Card state numbers of tvx_state.
enum : uint64_t {
    // The numbers are spelled out because require_state compares them with the value of tvx_state;
    // renumbering them would break that comparison.
    TVX_STATE_DETACHED = 0,
    TVX_STATE_ATTACHING = 1,
    TVX_STATE_ATTACHED = 2,
    TVX_STATE_DETACHING = 3,
    TVX_STATE_BUSY = 4,
    TVX_STATE_MINIMAL = 5,
    TVX_STATE_FAILED = 6,
    TVX_STATE_SHUTDOWN = 7,
};

// One card reached through its control device. Opening the handle, its channel, the channel's lock
// and register access are separate claims, each with a count of its own below, so holding one does
// not show that another is held. Device, channel and register context start out null, and the
// accessors hand out those pointers as they are, without opening anything.
class tvx_handle : public tvx_base_handle {
public:
    // 0 and the new (closed) handle, or the open's code (2, 3), 36 for a null
    // path, 99 for a path that is not a control device, 6 out of memory.
    static dax_error_code create_by_path(tvx_handle** out, dax_error_record* err, const char* path);
    static dax_error_code create_by_index(tvx_handle** out, dax_error_record* err, uint32_t slot);
    // 1 (record untouched) for a source that is not a card handle.
    static dax_error_code create_by_copy(tvx_handle** out, dax_error_record* err, handle_identity* source);
    static tvx_handle* downcast(handle_identity* handle) { return handle_cast<tvx_handle>(handle); }

    ~tvx_handle() override;
    dax_handle_kind type_id() const override { return DAX_KIND_TVX; }
    const char* type_name() const override { return "tvx"; }
    dax_error_code open(dax_error_record* err) override;
    dax_error_code close(dax_error_record* err) override;
    bool is_open(dax_error_record* err) override
    {
        (void)err;
        // Answers from the count alone. It asks nothing of the driver, so it cannot fail and
        // leaves the error record untouched.
        return open_count > 0;
    }
    dax_error_code set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err) override;
    dax_error_code set_u32_attribute(dax_attribute_id id, uint32_t value, dax_error_record* err) override;
    dax_error_code set_timestamp_attribute(dax_attribute_id id, dax_timestamp value, dax_error_record* err) override;
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    // Gives the number of the group an attribute belongs to, the same kind of number
    // load_attribute_group takes, so a caller can go from a single attribute to the group to load.
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override;
    dax_error_code flush_cache(dax_error_record* err) override;
    // Points into this handle's own string: valid until device_path_text changes or the handle is
    // destroyed. A caller that needs it longer copies it.
    const char* device_path() override { return device_path_text.c_str(); }
    dax_error_code open_register_access(dax_error_record* err) override;
    // Null until a context has been set up. The pointer is lent: the caller gives the access back
    // through close_register_access and does not free the context itself.
    dax_register_context* register_access() override { return register_context; }
    dax_error_code close_register_access(dax_error_record* err) override;

    // The channel is counted apart from the handle, in channel_count, and its lock apart again in
    // lock_count. Each open needs its own close, and each lock its own unlock.
    dax_error_code open_channel(dax_error_record* err);
    dax_error_code close_channel(dax_error_record* err);
    dax_error_code lock_channel(dax_error_record* err);
    dax_error_code unlock_channel(dax_error_record* err);
    // Loads group 33 anew; 0 when tvx_state equals `expected`, else 8.
    dax_error_code require_state(uint64_t expected, dax_error_record* err);

    uint32_t slot() const { return slot_number; }
    // A reference into the handle, to be copied if it must outlive it.
    const std::string& path() const { return control_path; }
    // Null in a handle that has no device record yet, so test it before following it to the
    // device's handle.
    dax_device_record* device() const { return device_record; }
    // The channel record while the channel is open (open_channel), else null.
    dax_channel_record* channel() const { return channel_record; }
    uint32_t iterate_cursor = 0;

    // The group loaders' record requests and the base's rules, exposed for the
    // adapter (which reads through its card) and the option-ROM reader.
    dax_error_code group_request(uint16_t group, uint32_t number, void* record, dax_error_record* err);

private:
    // Private, so a handle is made through the create functions above, which can answer an error
    // code where a constructor cannot.
    tvx_handle(std::string path, uint32_t slot, bool by_path);
    void init_common();
    dax_error_code run_group_loader(uint16_t group, dax_error_record* err);
    void release_all();

// The list is included with this macro to declare one private member per entry. Every loader has
// the same signature, so they can be called alike, and each is handed the group number because the
// number in the list is not used by this expansion. A new entry in the list also needs its member
// function defined.
#define DAX_TVX_GROUP_LOADER(n, loader) dax_error_code loader(uint16_t group, dax_error_record* err);
#include "lib/core/dax_tvx_groups.def"
#undef DAX_TVX_GROUP_LOADER
    dax_error_code read_option_rom(dax_error_record* err);
    dax_error_code read_option_rom_locked(dax_error_record* err);
    void apply_upgrade_barrier(uint32_t revision);
    // The 4 is not enforced by the compiler: the parameter is a plain pointer, so the caller must
    // supply four readable words.
    dax_error_code apply_unactivated_firmware(const uint32_t words[4]);
    dax_error_code pending_firmware(bool* pending, dax_error_record* err);
    dax_error_code set_prealloc(uint8_t value, dax_error_record* err);
    dax_error_code set_governor(uint8_t enabled, dax_timestamp target, dax_error_record* err);
    // Takes no error record; a failure shows just in the returned code.
    dax_error_code read_param_text(const char* name, std::string* text);
    dax_error_code setpoints(uint32_t selector, uint16_t* low, uint16_t* high, dax_error_record* err, uint16_t group);

    // is_open tests this against 0, so whatever raises it must be matched by a step that lowers
    // it, or the handle goes on reading as open.
    uint16_t open_count = 0;
    dax_device_record* device_record = nullptr;
    uint16_t channel_count = 0;
    // Has to return to null when the channel closes: channel() hands it out unchecked, and its
    // callers take null to mean closed.
    dax_channel_record* channel_record = nullptr;
    uint16_t lock_count = 0;
    std::string control_path;
    uint32_t slot_number = 0;
    // Assigning to this string invalidates the pointers device_path() gave out earlier.
    std::string device_path_text;
    bool made_by_path = false;
    uint32_t selected_leb_number = 0;
    // Null at first, so test it before use. As a raw pointer it is not freed with the other
    // members; the vector needs an explicit delete.
    std::vector<uint32_t>* erase_count_cache = nullptr;
    uint16_t register_access_count = 0;
    // Handed out as it is by register_access(), so a stale pointer here would reach every caller;
    // it must be null whenever no context exists.
    dax_register_context* register_context = nullptr;
};

// Closes the process's "prealloc_sema" (its lock file); the next card handle
// opens it again. The library's stop calls it.
void tvx_release_prealloc_semaphore();

// An adapter that reads its groups through the card handle it was created with instead of holding
// a device record of its own. It depends on that card for its requests, which is why tvx_handle
// makes group_request public.
class adapter_handle : public adapter_base_handle {
public:
    // Accepts a handle of any kind, while the member it has to fill is a tvx_handle, so the
    // argument's kind matters.
    static dax_error_code create(adapter_handle** out, dax_error_record* err, handle_identity* card);
    static adapter_handle* downcast(handle_identity* handle) { return handle_cast<adapter_handle>(handle); }
    ~adapter_handle() override;
    dax_handle_kind type_id() const override { return DAX_KIND_ADAPTER; }
    const char* type_name() const override { return "adapter"; }
    dax_error_code open(dax_error_record* err) override;
    dax_error_code close(dax_error_record* err) override;
    bool is_open(dax_error_record* err) override;
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override;

private:
    // Leaves card null, which is why it is private: create has to supply the card before the
    // adapter can be used.
    adapter_handle() = default;
    dax_error_code request(uint16_t group, uint32_t number, void* record, dax_error_record* err);
    dax_error_code load_manufacturing(dax_error_record* err);
    tvx_handle* card = nullptr;
};

// Register-level classes: on this system every hardware-facing operation is 15.
void dax_csr_init_once();

// Made directly through its public constructor, unlike adapter_handle, and it names no card. It
// keeps its own open count, so is_open does not depend on another handle.
class csr_adapter_handle : public adapter_base_handle {
public:
    csr_adapter_handle();
    ~csr_adapter_handle() override;
    static csr_adapter_handle* downcast(handle_identity* h) { return handle_cast<csr_adapter_handle>(h); }
    dax_handle_kind type_id() const override { return DAX_KIND_CSR_ADAPTER; }
    const char* type_name() const override { return "csr_adapter"; }
    dax_error_code open(dax_error_record* err) override;
    dax_error_code close(dax_error_record* err) override;
    bool is_open(dax_error_record* err) override
    {
        (void)err;
        return open_count > 0;
    }
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override;

private:
    // Null at first and held by raw pointer, so it is not released by itself when the handle is
    // destroyed.
    handle_base* inner = nullptr;
    uint16_t open_count = 0;
    uint32_t open_word = 0;
};

class csr_tvx_handle : public tvx_base_handle {
public:
    csr_tvx_handle();
    // Explicit, so that a plain 64-bit number is never silently turned into a handle.
    explicit csr_tvx_handle(uint64_t pci_address);
    ~csr_tvx_handle() override;
    static csr_tvx_handle* downcast(handle_identity* h) { return handle_cast<csr_tvx_handle>(h); }
    dax_handle_kind type_id() const override { return DAX_KIND_CSR_TVX; }
    const char* type_name() const override { return "csr_tvx"; }
    dax_error_code open(dax_error_record* err) override;
    dax_error_code close(dax_error_record* err) override;
    bool is_open(dax_error_record* err) override
    {
        (void)err;
        return open_count > 0;
    }
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override;
    const char* device_path() override;
    dax_error_code open_register_access(dax_error_record* err) override;
    // Null until a context is set, as in tvx_handle.
    dax_register_context* register_access() override { return context; }
    dax_error_code close_register_access(dax_error_record* err) override;

private:
    // Counts opens of the handle alone; register access has no count here, just the context
    // pointer.
    uint16_t open_count = 0;
    dax_register_context* context = nullptr;
};

// Adds no data of its own: it supplies its kind, its name and the two group functions, and takes
// everything else from handle_base.
class csr_nand_module_handle : public handle_base {
public:
    static csr_nand_module_handle* downcast(handle_identity* h) { return handle_cast<csr_nand_module_handle>(h); }
    dax_handle_kind type_id() const override { return DAX_KIND_CSR_NAND_MODULE; }
    const char* type_name() const override { return "csr_nand_module"; }
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override;
};

// Overrides the same functions as csr_nand_module_handle; the kind it reports is what tells the
// two apart, so the two type_id values must stay different.
class nand_module_handle : public handle_base {
public:
    static nand_module_handle* downcast(handle_identity* h) { return handle_cast<nand_module_handle>(h); }
    dax_handle_kind type_id() const override { return DAX_KIND_NAND_MODULE; }
    const char* type_name() const override { return "nand_module"; }
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override;
};

}  // namespace dax
