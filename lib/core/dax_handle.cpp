/*
 * Implements the attribute cache that handles share, with default answers for operations a class
 * does not support. Values sit in one map per type, keyed by attribute, while group_status holds
 * the result of each group's load, failures included. ensure_attribute_loaded finds the
 * attribute's group, then replays the stored result or calls the derived class's
 * load_attribute_group, which fills the maps through the put methods. The get methods read the
 * maps and never trigger a load, so a load has to come first. Flushing drops the group results,
 * which makes the next access load again, but keeps the string buffers so that pointers already
 * handed out stay valid.
 */
#include "lib/core/dax_handle.h"

#include "lib/core/dax_access.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace dax {

handle_identity::~handle_identity() = default;

// The plain maps are copied as they are, but strings need buffers of their own, since both
// destructors delete what they hold. retired_texts starts empty in the copy for the same reason.
handle_base::handle_base(const handle_base& other)
    : openable_handle(other),
      u8_values(other.u8_values),
      u16_values(other.u16_values),
      u32_values(other.u32_values),
      timestamp_values(other.timestamp_values),
      u64_values(other.u64_values),
      float_values(other.float_values),
      group_status(other.group_status),
      extended_access_enabled(other.extended_access_enabled)
{
    for (const auto& [id, value] : other.string_values) {
        // A capacity of 0 still has a one-byte buffer, as put_string_value allocates it, so there
        // is room for the terminator.
        const uint32_t size = value.capacity > 0 ? value.capacity : 1;
        char* copy = new char[size];
        std::memcpy(copy, value.text, size);
        string_values.emplace(id, dax_string_value{value.capacity, copy});
    }
}

handle_base::~handle_base()
{
    // Pointers obtained from get_string_value, current or outgrown, end here.
    for (auto& [id, value] : string_values) delete[] value.text;
    for (char* text : retired_texts) delete[] text;
}

dax_error_code handle_base::open(dax_error_record* err) { return dax_set_error(DAX_ERR_METHOD_NOT_SUPPORTED, err); }

dax_error_code handle_base::close(dax_error_record* err) { return dax_set_error(DAX_ERR_METHOD_NOT_SUPPORTED, err); }

bool handle_base::is_open(dax_error_record* err)
{
    dax_set_error(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    return false;
}

// Shared by the setters below; a class that supports setting an attribute overrides the setter of
// that type.
dax_error_code handle_base::not_settable(dax_attribute_id id, dax_error_record* err) const
{
    return dax_set_errorf(DAX_ERR_ATTRIBUTE_NOT_SETTABLE, err, static_cast<unsigned>(id), type_name());
}

dax_error_code handle_base::set_u8_attribute(dax_attribute_id id, uint8_t, dax_error_record* err)
{
    return not_settable(id, err);
}
dax_error_code handle_base::set_u16_attribute(dax_attribute_id id, uint16_t, dax_error_record* err)
{
    return not_settable(id, err);
}
dax_error_code handle_base::set_u32_attribute(dax_attribute_id id, uint32_t, dax_error_record* err)
{
    return not_settable(id, err);
}
dax_error_code handle_base::set_timestamp_attribute(dax_attribute_id id, dax_timestamp, dax_error_record* err)
{
    return not_settable(id, err);
}
dax_error_code handle_base::set_u64_attribute(dax_attribute_id id, uint64_t, dax_error_record* err)
{
    return not_settable(id, err);
}
dax_error_code handle_base::set_string_attribute(dax_attribute_id id, const char*, dax_error_record* err)
{
    return not_settable(id, err);
}
dax_error_code handle_base::set_float_attribute(dax_attribute_id id, float, dax_error_record* err)
{
    return not_settable(id, err);
}

dax_error_code handle_base::ensure_attribute_loaded(dax_attribute_id id, dax_error_record* err)
{
    uint16_t group = 0;
    if (dax_error_code code = attribute_group(id, &group, err)) return code;
    // A failed group is replayed too, so it is not fetched again until its result is forgotten or
    // the store is flushed.
    if (group_status.count(group)) return stored_group_result(group, err);
    return load_attribute_group(group, err);
}

dax_error_code handle_base::has_attribute_value(dax_attribute_id id, dax_error_record* err)
{
    dax_value_type type = DAX_TYPE_NONE;
    if (id >= DAX_ATTRIBUTE_COUNT)
        dax_set_errorf(DAX_ERR_INVALID_ATTRIBUTE, err, static_cast<unsigned>(id), "");
    else
        type = dax_attribute_table[id].type;
    // The table's type picks the one map to search: a value put under another type is not found.
    bool found = false;
    switch (type) {
    case DAX_TYPE_U16: found = u16_values.count(id) != 0; break;
    case DAX_TYPE_U64: found = u64_values.count(id) != 0; break;
    case DAX_TYPE_TIMESTAMP: found = timestamp_values.count(id) != 0; break;
    case DAX_TYPE_STRING: found = string_values.count(id) != 0; break;
    case DAX_TYPE_U32: found = u32_values.count(id) != 0; break;
    case DAX_TYPE_FLOAT: found = float_values.count(id) != 0; break;
    case DAX_TYPE_U8: found = u8_values.count(id) != 0; break;
    default: break;
    }
    if (found) return 0;
    return dax_set_errorf(DAX_ERR_NOT_AVAILABLE, err, dax_attribute_display_name(id));
}

void handle_base::set_extended_access(bool enabled) { extended_access_enabled = enabled; }

bool handle_base::extended_access() const { return extended_access_enabled; }

// The capacity counts only on the first store of an attribute. If that was 8, a later "abcdefghij"
// is cut to "abcdefg", even when passed with capacity 32.
void handle_base::put_string_value(dax_attribute_id id, const char* text, uint32_t capacity)
{
    auto it = string_values.find(id);
    if (it == string_values.end()) {
        char* buffer = new char[capacity > 0 ? capacity : 1];
        it = string_values.emplace(id, dax_string_value{capacity, buffer}).first;
    }
    dax_string_value& value = it->second;
    const size_t size = value.capacity > 0 ? value.capacity : 1;
    // Clearing the whole buffer removes the rest of a longer earlier text and terminates the new
    // one. For this reason the text passed in must not point into this buffer.
    std::memset(value.text, 0, size);
    if (text == nullptr) return;
    // At most capacity - 1 characters, so the text stays terminated.
    const size_t length = strnlen(text, size - 1);
    std::memcpy(value.text, text, length);
}

void handle_base::replace_string_value(dax_attribute_id id, const char* text)
{
    // Counts the terminator, so "abc" needs 4 bytes and a null text 1.
    const size_t needed = (text ? std::strlen(text) : 0) + 1;
    auto it = string_values.find(id);
    if (it != string_values.end() && it->second.capacity < needed) {
        // A caller may still hold the old buffer, so it is kept for the destructor instead of
        // deleted. Erasing the entry then lets put_string_value allocate at the new size: with
        // capacity 4, "abcdef" moves to a 7-byte buffer, which a later "ab" reuses.
        retired_texts.push_back(it->second.text);
        string_values.erase(it);
    }
    put_string_value(id, text, static_cast<uint32_t>(needed));
}

bool handle_base::get_string_value(dax_attribute_id id, const char** out) const
{
    auto it = string_values.find(id);
    if (it == string_values.end()) return false;
    *out = it->second.text;
    return true;
}

void handle_base::clear_string_value(dax_attribute_id id)
{
    auto it = string_values.find(id);
    // The buffer has at least one byte, so this write fits whatever the capacity. The entry
    // remains, and has_attribute_value still finds it.
    if (it != string_values.end()) it->second.text[0] = '\0';
}

dax_error_code handle_base::record_group_result(uint16_t group, dax_error_code code, dax_error_record* err)
{
    // Success leaves the caller's record as it was.
    if (code != 0) dax_set_error(code, err);
    group_status[group] = code;
    return code;
}

dax_error_code handle_base::record_group_result_int(uint16_t group, int32_t code, dax_error_record* err)
{
    // Negative codes are sign-extended: -1 is stored as 0xFFFFFFFFFFFFFFFF.
    return record_group_result(group, static_cast<dax_error_code>(static_cast<int64_t>(code)), err);
}

dax_error_code handle_base::record_group_errno(uint16_t group, bool ok, dax_error_record* err)
{
    // Reads errno at this point, so nothing that may change it can come between the failed call
    // and this one. An errno of 0 would be recorded as success.
    const dax_error_code code = ok ? 0 : dax_errno_to_error(errno, err);
    group_status[group] = code;
    return code;
}

dax_error_code handle_base::stored_group_result(uint16_t group, dax_error_record* err)
{
    // emplace keeps an existing result but records success for an unknown group, so callers check
    // that the group is recorded first.
    const dax_error_code code = group_status.emplace(group, 0).first->second;
    // Only the code was stored, so the replayed message is the general text without the details of
    // the first failure. A stored 0 also writes the record.
    return dax_set_error(code, err);
}

// Marks a group as loaded without fetching it, or drops its result so that the next access loads
// it.
void handle_base::set_group_loaded(uint16_t group, bool loaded)
{
    if (loaded)
        group_status[group] = 0;
    else
        group_status.erase(group);
}

void handle_base::forget_group(uint16_t group) { group_status.erase(group); }

dax_error_code handle_base::require_attribute(dax_attribute_id id, dax_error_record* err)
{
    uint16_t group = 0;
    if (dax_error_code code = attribute_group(id, &group, err)) return code;
    std::string why;  // the record is both the source and the target of the message
    if (!group_status.count(group)) {
        if (load_attribute_group(group, err) != 0) {
            // Without a record there is no message to quote as the reason.
            if (err == nullptr) return DAX_ERR_MISSING_REQUIRED;
            why = std::string("[ioctl failure: ") + err->message + "]";
            return dax_set_errorf(DAX_ERR_MISSING_REQUIRED, err, dax_attribute_display_name(id), why.c_str());
        }
    }
    // A recorded or successful load does not prove that this attribute got a value, so the store
    // is checked as well.
    if (has_attribute_value(id, err) == 0) return 0;
    if (err == nullptr) return DAX_ERR_MISSING_REQUIRED;
    why = std::string("[") + err->message + "]";
    return dax_set_errorf(DAX_ERR_MISSING_REQUIRED, err, dax_attribute_display_name(id), why.c_str());
}

void handle_base::flush_store()
{
    // Texts are emptied in place, not erased, because callers may hold pointers to them.
    for (auto& [id, value] : string_values) value.text[0] = '\0';
    u8_values.clear();
    u16_values.clear();
    u32_values.clear();
    u64_values.clear();
    timestamp_values.clear();
    float_values.clear();
    group_status.clear();
}

dax_error_code handle_base::kind_attribute_group(dax_handle_kind kind, dax_attribute_id id, uint16_t* group,
                                                 dax_error_record* err)
{
    const dax_kind_table* table = dax_kind_tables(kind);
    // The range test must come before the map is indexed. A 0 in the map means the kind lacks the
    // attribute; group is written only on success.
    if (table == nullptr || id >= DAX_ATTRIBUTE_COUNT || table->map[id] == 0)
        return dax_set_errorf(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    *group = table->map[id];
    return 0;
}

dax_error_code cachable_handle::flush_cache(dax_error_record*)
{
    flush_store();
    return 0;
}

dax_error_code access_handle::persistent_paths(char*** list, uint16_t* count, dax_error_record*)
{
    // Either output pointer may be null and is then skipped.
    if (list) *list = nullptr;
    if (count) *count = 0;
    return 0;
}

// The defaults succeed and leave the caller's record as it was.
dax_error_code operation_handle::acquire(dax_error_record*) { return 0; }

dax_error_code operation_handle::release(dax_error_record*) { return 0; }

}  // namespace dax
