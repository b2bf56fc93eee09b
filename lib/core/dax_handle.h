// The handle class tree: every object the library hands out is a handle of one
// class below dax::handle_identity, with one table of virtual operations in a
// fixed order, a kind number, and the attribute store that caches what the
// handle learned a group at a time, failures included.
#pragma once
#include "lib/core/dax_attributes.h"
#include "lib/core/dax_error.h"

#include <cstdint>
#include <atomic>
#include <map>
#include <pthread.h>
#include <vector>

typedef int64_t dax_timestamp;

// A cached text: the buffer's size is fixed by the attribute's first store.
struct dax_string_value {
    uint32_t capacity;
    char* text;
};

struct dax_register_context;

namespace dax {

class handle_identity {
public:
    virtual ~handle_identity();  // slot 0
    virtual dax_handle_kind type_id() const = 0;  // slot 1
};

class openable_handle : public handle_identity {
public:
    virtual dax_error_code open(dax_error_record* err) = 0;  // slot 2
    virtual dax_error_code close(dax_error_record* err) = 0;  // slot 3
    virtual bool is_open(dax_error_record* err) = 0;  // slot 4
};

class handle_base : public openable_handle {
public:
    handle_base() = default;
    ~handle_base() override;
    handle_base& operator=(const handle_base&) = delete;

    // Slots 2 to 4: a class without a device of its own supports none of them.
    dax_error_code open(dax_error_record* err) override;
    dax_error_code close(dax_error_record* err) override;
    bool is_open(dax_error_record* err) override;
    // Slots 5 to 11: by default no attribute is settable (code 5).
    virtual dax_error_code set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err);
    virtual dax_error_code set_u16_attribute(dax_attribute_id id, uint16_t value, dax_error_record* err);
    virtual dax_error_code set_u32_attribute(dax_attribute_id id, uint32_t value, dax_error_record* err);
    virtual dax_error_code set_timestamp_attribute(dax_attribute_id id, dax_timestamp value, dax_error_record* err);
    virtual dax_error_code set_u64_attribute(dax_attribute_id id, uint64_t value, dax_error_record* err);
    virtual dax_error_code set_string_attribute(dax_attribute_id id, const char* value, dax_error_record* err);
    virtual dax_error_code set_float_attribute(dax_attribute_id id, float value, dax_error_record* err);
    // Slot 12: fetch one group and store its values (records its result first).
    virtual dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) = 0;
    // Slot 13: the attribute's group loaded once; a stored result is replayed.
    virtual dax_error_code ensure_attribute_loaded(dax_attribute_id id, dax_error_record* err);
    virtual const char* type_name() const = 0;  // slot 14
    // Slot 15: 0 when a value is cached, else 17 with the display name.
    virtual dax_error_code has_attribute_value(dax_attribute_id id, dax_error_record* err);
    // Slot 16: the kind's group of the attribute, or 20.
    virtual dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) = 0;
    virtual void set_extended_access(bool enabled);  // slot 17
    virtual bool extended_access() const;  // slot 18

    // The store.
    void put_u8_value(dax_attribute_id id, uint8_t value) { u8_values[id] = value; }
    void put_u16_value(dax_attribute_id id, uint16_t value) { u16_values[id] = value; }
    void put_u32_value(dax_attribute_id id, uint32_t value) { u32_values[id] = value; }
    void put_timestamp_value(dax_attribute_id id, dax_timestamp value) { timestamp_values[id] = value; }
    void put_u64_value(dax_attribute_id id, uint64_t value) { u64_values[id] = value; }
    void put_float_value(dax_attribute_id id, float value) { float_values[id] = value; }
    // The first store fixes the buffer's capacity; the text stays zero-terminated.
    void put_string_value(dax_attribute_id id, const char* text, uint32_t capacity);

    bool get_u8_value(dax_attribute_id id, uint8_t* out) const { return get(u8_values, id, out); }
    bool get_u16_value(dax_attribute_id id, uint16_t* out) const { return get(u16_values, id, out); }
    bool get_u32_value(dax_attribute_id id, uint32_t* out) const { return get(u32_values, id, out); }
    bool get_timestamp_value(dax_attribute_id id, dax_timestamp* out) const { return get(timestamp_values, id, out); }
    bool get_u64_value(dax_attribute_id id, uint64_t* out) const { return get(u64_values, id, out); }
    bool get_float_value(dax_attribute_id id, float* out) const { return get(float_values, id, out); }
    // A text rendered anew on every load: the buffer grows when the text needs
    // more room; buffers handed out before stay valid until the handle dies.
    void replace_string_value(dax_attribute_id id, const char* text);
    // The handle's own buffer, valid until the handle is destroyed.
    bool get_string_value(dax_attribute_id id, const char** out) const;

    void erase_u8_value(dax_attribute_id id) { u8_values.erase(id); }
    void erase_u16_value(dax_attribute_id id) { u16_values.erase(id); }
    void erase_u32_value(dax_attribute_id id) { u32_values.erase(id); }
    void erase_timestamp_value(dax_attribute_id id) { timestamp_values.erase(id); }
    void erase_u64_value(dax_attribute_id id) { u64_values.erase(id); }
    void erase_float_value(dax_attribute_id id) { float_values.erase(id); }
    // Strings keep their entry and buffer; the text becomes empty.
    void clear_string_value(dax_attribute_id id);

    // Group results.
    dax_error_code record_group_result(uint16_t group, dax_error_code code, dax_error_record* err);
    dax_error_code record_group_result_int(uint16_t group, int32_t code, dax_error_record* err);
    // Code 0 when ok, else the thread's errno translated.
    dax_error_code record_group_errno(uint16_t group, bool ok, dax_error_record* err);
    dax_error_code stored_group_result(uint16_t group, dax_error_record* err);
    void set_group_loaded(uint16_t group, bool loaded);
    void forget_group(uint16_t group);
    bool group_recorded(uint16_t group) const { return group_status.count(group) != 0; }

    // For operations that need a value before they act: 0, or 12 naming the
    // attribute and why it is missing.
    dax_error_code require_attribute(dax_attribute_id id, dax_error_record* err);

protected:
    // A copy carries the cache with its own string buffers.
    handle_base(const handle_base& other);
    // Empties every text, forgets every other value and every group result.
    void flush_store();
    // Slot 16 from the kind's attribute-to-group map.
    static dax_error_code kind_attribute_group(dax_handle_kind kind, dax_attribute_id id, uint16_t* group,
                                               dax_error_record* err);

private:
    template <class T>
    static bool get(const std::map<dax_attribute_id, T>& values, dax_attribute_id id, T* out)
    {
        auto it = values.find(id);
        if (it == values.end()) return false;
        *out = it->second;
        return true;
    }
    dax_error_code not_settable(dax_attribute_id id, dax_error_record* err) const;

    std::map<dax_attribute_id, uint8_t> u8_values;
    std::map<dax_attribute_id, uint16_t> u16_values;
    std::map<dax_attribute_id, uint32_t> u32_values;
    std::map<dax_attribute_id, dax_timestamp> timestamp_values;
    std::map<dax_attribute_id, uint64_t> u64_values;
    std::map<dax_attribute_id, float> float_values;
    std::map<dax_attribute_id, dax_string_value> string_values;
    std::map<uint16_t, dax_error_code> group_status;  // present: loaded, with this result
    std::vector<char*> retired_texts;  // outgrown buffers of replace_string_value
    bool extended_access_enabled = false;
};

class cachable_handle : public handle_base {
public:
    // Slot 19: the next access to any attribute loads its group again.
    virtual dax_error_code flush_cache(dax_error_record* err);
};

class access_handle : public cachable_handle {
public:
    // Slot 20: no paths (null list, count 0).
    virtual dax_error_code persistent_paths(char*** list, uint16_t* count, dax_error_record* err);
};

// Board identity level.
class board_handle : public access_handle {};

class product_handle : public board_handle {};

class adapter_base_handle : public product_handle {
public:
    dax_error_code open(dax_error_record* err) override = 0;
    dax_error_code close(dax_error_record* err) override = 0;
    bool is_open(dax_error_record* err) override = 0;
};

class tvx_base_handle : public product_handle {
public:
    dax_error_code open(dax_error_record* err) override = 0;
    dax_error_code close(dax_error_record* err) override = 0;
    bool is_open(dax_error_record* err) override = 0;
    virtual const char* device_path() = 0;  // slot 21
    virtual dax_error_code open_register_access(dax_error_record* err) = 0;  // slot 22
    virtual dax_register_context* register_access() = 0;  // slot 23
    virtual dax_error_code close_register_access(dax_error_record* err) = 0;  // slot 24
};

// A long device operation run on a worker thread: prepare and acquire on the
// caller's thread, run on the worker, release and cleanup when the result is
// collected (dax_operation.cpp).
class operation_handle : public handle_base {
public:
    operation_handle();
    ~operation_handle() override;
    // The most derived class's destructor calls finish_steps() first, while
    // its own members still live.
    dax_error_code start();
    bool is_running();
    uint32_t get_progress_percent();
    dax_error_code wait_for_result(dax_error_record* caller);
    void finish_steps();
    // Asks a running operation to stop early: its run step polls
    // cancel_requested() and writes the outcome it ends with. start clears it.
    void request_cancel() { cancel_flag.store(true); }
    bool cancel_requested() const { return cancel_flag.load(); }
    static operation_handle* downcast(handle_identity* handle);

    virtual dax_error_code prepare(dax_error_record* err) = 0;  // slot 19
    virtual dax_error_code acquire(dax_error_record* err);  // slot 20: succeeds
    virtual dax_error_code run(dax_error_record* err) = 0;  // slot 21
    virtual dax_error_code release(dax_error_record* err);  // slot 22: succeeds
    virtual dax_error_code cleanup(dax_error_record* err) = 0;  // slot 23
    virtual uint32_t progress_percent() = 0;  // slot 24

private:
    static void* worker_main(void* self);
    void worker_body();

    pthread_t worker_thread{};
    pthread_mutex_t run_mutex;
    pthread_mutex_t state_mutex;
    dax_error_record result{};
    bool started = false;
    bool finished = false;
    bool prepared = false;
    bool acquired = false;
    std::atomic<bool> cancel_flag{false};
};

// The checked downcast: null for null, for a handle of another class, and
// when the cast itself fails.
template <class T>
T* handle_cast(handle_identity* handle) noexcept
{
    if (handle == nullptr) return nullptr;
    try {
        return dynamic_cast<T*>(handle);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace dax
