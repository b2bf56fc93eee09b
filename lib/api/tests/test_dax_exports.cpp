// The exports against the export table. First without a driver: every
// accessor of the table is called with a null handle, with a handle of each
// of the 23 kinds (a double per kind that loads a known value for every
// attribute its kind carries) and, for restricted rows, without and with
// access; each must answer as its shape says. Then the card, adapter,
// register-level and module exports against a running talvex_dax.
#include "lib/api/dax_api.h"
#include "lib/core/dax_tvx.h"
#include "lib/core/tests/support/host_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The value a double holds for every attribute of its kind, by type.
std::string held_value(dax_value_type type)
{
    switch (type) {
    case DAX_TYPE_FLOAT: return "7.5";
    case DAX_TYPE_STRING: return "seven";
    default: return "7";
    }
}
std::string failure_value(dax_value_type type)
{
    switch (type) {
    case DAX_TYPE_FLOAT: return "0.0";
    case DAX_TYPE_STRING: return "";
    default: return "0";
    }
}

// A handle of any kind: its loads store held_value for each attribute of the group.
class kind_double final : public dax::access_handle {
public:
    explicit kind_double(dax_handle_kind kind) : kind_(kind) {}
    dax_handle_kind type_id() const override { return kind_; }
    const char* type_name() const override { return dax_kind_type_name(kind_); }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(kind_, id, group, err);
    }
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override
    {
        const dax_kind_table* table = dax_kind_tables(kind_);
        for (const uint32_t* id = table->lists[group]; *id != 0; ++id) {
            switch (dax_attribute_table[*id].type) {
            case DAX_TYPE_U8: put_u8_value(*id, 7); break;
            case DAX_TYPE_U16: put_u16_value(*id, 7); break;
            case DAX_TYPE_U32: put_u32_value(*id, 7); break;
            case DAX_TYPE_U64: put_u64_value(*id, 7); break;
            case DAX_TYPE_TIMESTAMP: put_timestamp_value(*id, 7); break;
            case DAX_TYPE_FLOAT: put_float_value(*id, 7.5f); break;
            case DAX_TYPE_STRING: put_string_value(*id, "seven", 16); break;
            }
        }
        return record_group_result(group, 0, err);
    }
    // The typed setter the export chose, then the base's refusal (5).
#define DAX_DOUBLE_SETTER(op, TYPE, T)                                                                \
    dax_error_code set_##op##_attribute(dax_attribute_id id, T value, dax_error_record* err) override \
    {                                                                                                 \
        last_set_type = DAX_TYPE_##TYPE;                                                              \
        return handle_base::set_##op##_attribute(id, value, err);                                     \
    }
    DAX_DOUBLE_SETTER(u8, U8, uint8_t)
    DAX_DOUBLE_SETTER(u16, U16, uint16_t)
    DAX_DOUBLE_SETTER(u32, U32, uint32_t)
    DAX_DOUBLE_SETTER(u64, U64, uint64_t)
    DAX_DOUBLE_SETTER(timestamp, TIMESTAMP, dax_timestamp)
    DAX_DOUBLE_SETTER(float, FLOAT, float)
    DAX_DOUBLE_SETTER(string, STRING, const char*)
#undef DAX_DOUBLE_SETTER
    dax_value_type last_set_type = DAX_TYPE_NONE;

private:
    dax_handle_kind kind_;
};

std::string render(uint8_t v) { return std::to_string(v); }
std::string render(uint16_t v) { return std::to_string(v); }
std::string render(uint32_t v) { return std::to_string(v); }
std::string render(uint64_t v) { return std::to_string(v); }
std::string render(int64_t v) { return std::to_string(v); }
std::string render(float v) { return v == 0.0f ? "0.0" : v == 7.5f ? "7.5" : std::to_string(v); }
std::string render(const char* v) { return v == nullptr ? "(null)" : v; }

template <class T>
T sample()
{
    if constexpr (std::is_same_v<T, const char*>)
        return "x";
    else
        return T{1};
}

// One accessor export of the table, callable without knowing its type.
struct accessor {
    std::string name;
    bool shared;
    dax_handle_kind kind;  // per-kind rows
    uint32_t family_kinds;  // shared rows
    dax_attribute_id id;
    enum { GET, HAS, SET } shape;
    // A plain function pointer: a std::function per row made this file the
    // slowest of the build to compile.
    std::string (*call)(dax_handle*, dax_error_record*);
};

std::vector<accessor> table_accessors()
{
    std::vector<accessor> rows;
#define DAX_GETTER(kind, prefix, attribute, id, type, restricted)                                               \
    rows.push_back({"dax_" #prefix #attribute, false, DAX_KIND_##kind, 0, id, accessor::GET,                    \
                    [](dax_handle* h, dax_error_record* e) { return render(dax_##prefix##attribute(h, e)); }}); \
    rows.push_back({"dax_" #prefix "has_" #attribute, false, DAX_KIND_##kind, 0, id, accessor::HAS,             \
                    [](dax_handle* h, dax_error_record* e) { return render(dax_##prefix##has_##attribute(h, e)); }});
#define DAX_SETTER(kind, prefix, attribute, id, type, restricted)                                      \
    rows.push_back({"dax_" #prefix "set_" #attribute, false, DAX_KIND_##kind, 0, id, accessor::SET,    \
                    [](dax_handle* h, dax_error_record* e) {                                           \
                        return render(dax_##prefix##set_##attribute(h, sample<dax_type_##type>(), e)); \
                    }});
#define DAX_SHARED(family, attribute, id, type, restricted)                                                         \
    rows.push_back({"dax_" #attribute, true, 0, dax_family_table[DAX_FAMILY_##family].kinds, id, accessor::GET,     \
                    [](dax_handle* h, dax_error_record* e) { return render(dax_##attribute(h, e)); }});             \
    rows.push_back({"dax_has_" #attribute, true, 0, dax_family_table[DAX_FAMILY_##family].kinds, id, accessor::HAS, \
                    [](dax_handle* h, dax_error_record* e) { return render(dax_has_##attribute(h, e)); }});
#include "lib/api/dax_exports.def"
    return rows;
}

bool carries(dax_handle_kind kind, dax_attribute_id id) { return dax_kind_tables(kind)->map[id] != 0; }

// Every attribute of an exported kind has its per-kind row unless a family
// serves it; every family attribute has its shared row; nothing twice.
TEST(ExportTable, CoversEveryAttributeOfItsKindsAndFamiliesOnce)
{
    std::set<dax_attribute_id> family_ids;
    for (const dax_family_row& f : dax_family_table)
        for (const uint32_t* id = f.ids; *id; ++id) EXPECT_TRUE(family_ids.insert(*id).second) << *id;

    std::map<dax_handle_kind, std::set<dax_attribute_id>> per_kind;
    std::set<dax_attribute_id> shared;
    std::set<std::string> names;
    for (const accessor& a : table_accessors()) {
        EXPECT_TRUE(names.insert(a.name).second) << a.name << " twice";
        if (a.shape == accessor::SET) continue;
        if (a.shared) {
            EXPECT_TRUE(shared.insert(a.id).second || a.shape == accessor::HAS) << a.name;
        } else {
            per_kind[a.kind].insert(a.id);
        }
    }
    EXPECT_EQ(shared, family_ids);
    // Write-only kinds have setters only.
    for (dax_handle_kind kind :
         {DAX_KIND_TVX, DAX_KIND_ADAPTER, DAX_KIND_TVX_IOCTL_LOCK, DAX_KIND_VSU, DAX_KIND_HOST, DAX_KIND_CLUSTER,
          DAX_KIND_DISK, DAX_KIND_EXTENT, DAX_KIND_FILE_SYSTEM, DAX_KIND_RAID}) {
        std::set<dax_attribute_id> want;
        for (dax_attribute_id id = 1; id < DAX_ATTRIBUTE_COUNT; ++id)
            if (carries(kind, id) && !family_ids.count(id)) want.insert(id);
        EXPECT_EQ(per_kind[kind], want) << dax_kind_type_name(kind);
    }
    EXPECT_EQ(per_kind[DAX_KIND_TVX].size(), 142u);
    // A per-kind attribute belongs to its kind alone.
    for (const auto& [kind, ids] : per_kind)
        for (dax_attribute_id id : ids)
            for (dax_handle_kind other = 0; other < DAX_KIND_COUNT; ++other) {
                if (other != kind) {
                    EXPECT_FALSE(carries(other, id)) << id;
                }
            }
}

class ExportWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (dax_handle_kind k = 0; k < DAX_KIND_COUNT; ++k) {
            handles.push_back(std::make_unique<kind_double>(k));
            ASSERT_TRUE(dax_kind_tables_init(k));
        }
    }
    void TearDown() override
    {
        dax_privileged_token = 0;
        dax_run_cleanups();
    }

    // What `a` must answer on `handle` (null: the null handle) for a caller
    // with or without access to restricted rows.
    struct answer {
        std::string value;
        dax_error_code code;
    };
    static answer expected(const accessor& a, const kind_double* handle, bool access)
    {
        const dax_attribute_row& row = dax_attribute_table[a.id];
        const std::string fail = a.shape == accessor::HAS   ? "0"
                                 : a.shape == accessor::SET ? ""
                                                            : failure_value(row.type);
        auto code_only = [&](dax_error_code code) {
            return answer{a.shape == accessor::SET ? std::to_string(code) : fail, code};
        };
        if (handle == nullptr) return code_only(DAX_ERR_INVALID_HANDLE);
        const dax_handle_kind kind = handle->type_id();
        const bool hidden = row.restricted && !access;
        if (a.shared) {
            if (a.shape == accessor::GET && !(a.family_kinds & (1u << kind)))
                return code_only(DAX_ERR_METHOD_NOT_SUPPORTED);
            if (!carries(kind, a.id)) return code_only(DAX_ERR_METHOD_NOT_SUPPORTED);
            return {a.shape == accessor::HAS ? "1" : held_value(row.type), 0};
        }
        switch (a.shape) {
        case accessor::GET:
            if (kind != a.kind) return code_only(DAX_ERR_METHOD_NOT_SUPPORTED);
            if (hidden) return code_only(DAX_ERR_NOT_AVAILABLE);
            return {held_value(row.type), 0};
        case accessor::HAS:
            // No kind check: the export's gate, then the handle's own class.
            if (hidden) return code_only(DAX_ERR_NOT_AVAILABLE);
            if (!carries(kind, a.id)) return code_only(DAX_ERR_METHOD_NOT_SUPPORTED);
            return {"1", 0};
        case accessor::SET:
            if (kind != a.kind) return code_only(DAX_ERR_METHOD_NOT_SUPPORTED);
            if (hidden) return code_only(DAX_ERR_NOT_AVAILABLE);
            return code_only(DAX_ERR_ATTRIBUTE_NOT_SETTABLE);  // the double takes no value
        }
        return {};
    }

    void walk(bool access, bool extended)
    {
        const auto rows = table_accessors();
        size_t calls = 0;
        for (const accessor& a : rows) {
            for (size_t k = 0; k <= handles.size(); ++k) {
                kind_double* h = k < handles.size() ? handles[k].get() : nullptr;
                if (h) h->set_extended_access(extended);
                const answer want = expected(a, h, access || extended);
                dax_error_record err{};
                err.code = 12345;  // a has-function that answers yes may leave it
                const std::string where = a.name + " on " + (h ? h->type_name() : "null");
                if (h) h->last_set_type = DAX_TYPE_NONE;
                const std::string got = a.call(dax_to_handle(h), &err);
                // A setter that passes its checks sets with the width of the table's row.
                if (a.shape == accessor::SET && want.code == DAX_ERR_ATTRIBUTE_NOT_SETTABLE) {
                    ASSERT_EQ(h->last_set_type, dax_attribute_table[a.id].type) << where;
                }
                ASSERT_EQ(got, want.value) << where;
                if (!(a.shape == accessor::HAS && want.code == 0)) {
                    ASSERT_EQ(err.code, want.code) << where;
                }
                if (want.code == DAX_ERR_NOT_AVAILABLE) {
                    ASSERT_EQ(std::string(err.message),
                              std::string(dax_attribute_table[a.id].name) + " is not available.")
                        << where;
                }
                // Without a record every export answers the same.
                ASSERT_EQ(a.call(dax_to_handle(h), nullptr), want.value) << where;
                ++calls;
            }
        }
        EXPECT_GT(calls, 700u * 20);
    }
    std::vector<std::unique_ptr<kind_double>> handles;
};

TEST_F(ExportWalk, EveryAccessorWithoutAccess) { walk(false, false); }

TEST_F(ExportWalk, EveryAccessorWithTheAccessCode)
{
    dax_privileged_token = DAX_ACCESS_CODE;
    walk(true, false);
}

TEST_F(ExportWalk, EveryAccessorOnHandlesWithExtendedAccess) { walk(false, true); }

// After library stop the per-kind accessors find no tables until a create of
// the kind builds them again; the shared ones ask the handle's own class.
TEST_F(ExportWalk, StopReleasesTheKindsTables)
{
    dax_handle* card = dax_to_handle(handles[DAX_KIND_TVX].get());
    dax_error_record err{};
    EXPECT_EQ(dax_tvx_state(card, &err), 7u);
    dax_fini();
    EXPECT_EQ(dax_tvx_state(card, &err), 0u);
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(dax_pci_bus(card, &err), 7u);
    EXPECT_EQ(dax_tvx_set_gather_os_storage_fields(1, &err), 0u);
    EXPECT_EQ(dax_tvx_state(card, &err), 7u);
}

TEST_F(ExportWalk, GenericHandleExports)
{
    dax_error_record err{};
    // Null handles.
    EXPECT_EQ(dax_open(nullptr, &err), DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(dax_close(nullptr, &err), DAX_ERR_INVALID_HANDLE);
    err.code = 99;
    EXPECT_EQ(dax_is_handle_open(nullptr, &err), 0);
    EXPECT_EQ(err.code, 99u);
    EXPECT_EQ(dax_clear_cache(nullptr, &err), DAX_ERR_INVALID_HANDLE);
    char** list = reinterpret_cast<char**>(1);
    uint16_t count = 9;
    EXPECT_EQ(dax_persistent_paths(nullptr, &list, &count, &err), DAX_ERR_INVALID_HANDLE);
    dax_handle* none = nullptr;
    EXPECT_EQ(dax_destroy(&none, &err), DAX_ERR_INVALID_HANDLE);
    EXPECT_STREQ(err.message, "Invalid handle.");

    // A class without a device of its own.
    dax_handle* h = dax_to_handle(handles[DAX_KIND_HOST].get());
    EXPECT_EQ(dax_open(h, &err), DAX_ERR_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(dax_close(h, &err), DAX_ERR_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(dax_is_handle_open(h, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(dax_persistent_paths(h, &list, &count, &err), 0u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);

    // The cache: the next read loads the group again.
    EXPECT_EQ(dax_has_power_limit_watts(dax_to_handle(handles[DAX_KIND_ADAPTER].get()), &err), 1);
    EXPECT_EQ(dax_clear_cache(dax_to_handle(handles[DAX_KIND_ADAPTER].get()), &err), 0u);
    EXPECT_FALSE(handles[DAX_KIND_ADAPTER]->group_recorded(1));
    EXPECT_FLOAT_EQ(dax_power_limit_watts(dax_to_handle(handles[DAX_KIND_ADAPTER].get()), &err), 7.5f);

    // The one destructor: the variable becomes null.
    dax_handle* mine = dax_to_handle(new kind_double(DAX_KIND_POOL));
    EXPECT_EQ(dax_destroy(&mine, &err), 0u);
    EXPECT_EQ(mine, nullptr);
    EXPECT_EQ(dax_destroy(&mine, &err), DAX_ERR_INVALID_HANDLE);
}

TEST_F(ExportWalk, CompareBySerialNumberOrPersistentId)
{
    auto& a = *handles[DAX_KIND_TVX];
    kind_double b(DAX_KIND_TVX);
    dax_handle* ha = dax_to_handle(&a);
    dax_handle* hb = dax_to_handle(&b);
    EXPECT_EQ(dax_compare_tvx(ha, hb), 0);
    // An unreadable key is the empty text and sorts first.
    EXPECT_EQ(dax_compare_tvx(nullptr, hb), -1);
    EXPECT_EQ(dax_compare_tvx(ha, nullptr), 1);
    EXPECT_EQ(dax_compare_nand_module(nullptr, nullptr), 0);
    b.flush_cache(nullptr);
    b.put_string_value(DAX_ATTR_SERIAL_NUMBER, "sevem", 16);
    b.set_group_loaded(8, true);
    EXPECT_EQ(dax_compare_tvx(ha, hb), 1);
    EXPECT_EQ(dax_compare_tvx(hb, ha), -1);
    // Bytes compare unsigned.
    b.replace_string_value(DAX_ATTR_SERIAL_NUMBER, "\xe9");
    EXPECT_EQ(dax_compare_tvx(ha, hb), -1);
    // Storage units compare by persistent id; the extent has no serial number.
    EXPECT_EQ(dax_compare_vsu(dax_to_handle(handles[DAX_KIND_VSU].get()), dax_to_handle(handles[DAX_KIND_DISK].get())),
              0);
    EXPECT_EQ(dax_compare_vsu(dax_to_handle(handles[DAX_KIND_EXTENT].get()), nullptr), 1);
    EXPECT_EQ(dax_compare_csr_tvx(dax_to_handle(handles[DAX_KIND_EXTENT].get()), nullptr), 0);
}

TEST_F(ExportWalk, RegisterLevelAndModuleKindsEndAtOnce)
{
    dax_error_record err{};
    dax_handle* out = dax_to_handle(handles[0].get());
    EXPECT_EQ(dax_csr_adapter_create(nullptr, &out, &err), DAX_ERR_OS_NOT_SUPPORTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(err.message, "Not supported on current OS.");
    out = dax_to_handle(handles[0].get());
    EXPECT_EQ(dax_csr_tvx_create_by_pci_addr_str("0000:01:00.0", &out, &err), DAX_ERR_OS_NOT_SUPPORTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dax_csr_tvx_create_by_pci_addr(0, 1, 0, 0, &out, &err), DAX_ERR_OS_NOT_SUPPORTED);
    EXPECT_EQ(dax_csr_tvx_create_by_copy(nullptr, &out, &err), DAX_ERR_OS_NOT_SUPPORTED);

    // A cursor of another kind becomes null without being destroyed; one of
    // the walked kind stays.
    dax::csr_tvx_handle csr;
    dax::nand_module_handle module;
    for (auto iterate :
         {+[](dax_handle**c, dax_error_record*e) { return dax_csr_tvx_iterate(c, 1, e); },
          +[](dax_handle**c, dax_error_record*e) { return dax_csr_nand_module_iterate(nullptr, c, 1, e); },
          +[](dax_handle**c, dax_error_record*e) { return dax_nand_module_iterate(nullptr, c, 1, e); }}) {
        dax_handle* cursor = nullptr;
        err.code = 5;
        EXPECT_EQ(iterate(&cursor, &err), 0);
        EXPECT_EQ(cursor, nullptr);
        EXPECT_EQ(err.code, 0u);
        cursor = dax_to_handle(handles[DAX_KIND_TVX].get());
        EXPECT_EQ(iterate(&cursor, &err), 0);
        EXPECT_EQ(cursor, nullptr);
    }
    dax_handle* cursor = dax_to_handle(&csr);
    EXPECT_EQ(dax_csr_tvx_iterate(&cursor, 1, &err), 0);
    EXPECT_EQ(cursor, dax_to_handle(&csr));
    cursor = dax_to_handle(&module);
    EXPECT_EQ(dax_nand_module_iterate(nullptr, &cursor, 1, &err), 0);
    EXPECT_EQ(cursor, dax_to_handle(&module));
}

// ---- against a running talvex_dax ----

talvex::test::host_process g_host;

class CardExports : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string reason;
        ASSERT_TRUE(g_host.start_machine({{"small", "", "EXP-A"}, {"small", "", "EXP-B"}}, &reason)) << reason;
    }
    static void TearDownTestSuite() { EXPECT_TRUE(g_host.stop()); }
    void TearDown() override { dax_fini(); }
};

TEST_F(CardExports, CreateIterateCompareAndRawHandle)
{
    dax_error_record err{};
    ASSERT_EQ(dax_init(0, &err), 0u) << err.message;
    dax_handle* a = nullptr;
    ASSERT_EQ(dax_tvx_create_by_index(0, &a, &err), 0u) << err.message;
    EXPECT_STREQ(dax_serial_number(a, &err), "EXP-A");
    // Created closed: no raw handle, and no message for it.
    uint32_t raw = 0xFFFFFFFF;
    EXPECT_EQ(dax_tvx_get_raw_handle(a, &raw, &err), DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(err.code, 0u);
    EXPECT_EQ(dax_open(a, &err), 0u);
    EXPECT_EQ(dax_is_handle_open(a, &err), 1);
    EXPECT_EQ(dax_tvx_get_raw_handle(a, &raw, &err), 0u);
    EXPECT_NE(raw, 0xFFFFFFFFu);
    EXPECT_EQ(dax_close(a, &err), 0u);

    dax_handle* copy = nullptr;
    ASSERT_EQ(dax_tvx_create_by_copy(a, &copy, &err), 0u);
    EXPECT_EQ(dax_compare_tvx(a, copy), 0);
    dax_handle* by_name = nullptr;
    ASSERT_EQ(dax_tvx_create_by_name((g_host.root() + "/run/kcd1").c_str(), &by_name, &err), 0u) << err.message;
    EXPECT_EQ(dax_compare_tvx(a, by_name), -1);
    EXPECT_EQ(dax_compare_tvx(by_name, a), 1);

    // Failures leave a null handle.
    dax_handle* out = copy;
    EXPECT_EQ(dax_tvx_create_by_index(7, &out, &err), DAX_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dax_tvx_create_by_name(nullptr, &out, &err), DAX_ERR_INVALID_INPUT);
    kind_double disk(DAX_KIND_DISK);
    err.code = 0;
    EXPECT_EQ(dax_tvx_create_by_copy(dax_to_handle(&disk), &out, &err), DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err.code, 0u);

    // The walk: every card once, from slot 0; the variable is null at the end.
    std::vector<std::string> serials;
    dax_handle* cursor = nullptr;
    while (dax_tvx_iterate(&cursor, 1, &err)) serials.push_back(dax_serial_number(cursor, nullptr));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(err.code, 0u);
    EXPECT_EQ(serials, (std::vector<std::string>{"EXP-A", "EXP-B"}));
    // From a handle made by slot (cursor 0) the walk goes on at slot 1.
    cursor = a;
    ASSERT_EQ(dax_tvx_iterate(&cursor, 0, &err), 1);
    EXPECT_STREQ(dax_serial_number(cursor, nullptr), "EXP-B");
    dax_destroy(&cursor, nullptr);
    // A cursor of another kind starts the walk again and is not destroyed.
    cursor = dax_to_handle(&disk);
    ASSERT_EQ(dax_tvx_iterate(&cursor, 1, &err), 1);
    EXPECT_STREQ(dax_serial_number(cursor, nullptr), "EXP-A");
    dax_destroy(&cursor, nullptr);

    // Card setters through the card's own operations.
    EXPECT_EQ(dax_set_selected_leb(a, 5, &err), DAX_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(err.message, "selected_leb is not available.");
    EXPECT_EQ(dax_set_beacon_state(nullptr, 1, &err), DAX_ERR_INVALID_HANDLE);
    kind_double adapter(DAX_KIND_ADAPTER);
    EXPECT_EQ(dax_set_beacon_state(dax_to_handle(&adapter), 1, &err), DAX_ERR_METHOD_NOT_SUPPORTED);

    for (dax_handle* h : {a, copy, by_name}) EXPECT_EQ(dax_destroy(&h, &err), 0u);
}

TEST_F(CardExports, AdapterFromACardOnly)
{
    dax_error_record err{};
    dax_handle* card = nullptr;
    ASSERT_EQ(dax_tvx_create_by_index(1, &card, &err), 0u);
    // The card argument is checked before use.
    kind_double pool(DAX_KIND_POOL);
    dax_handle* out = reinterpret_cast<dax_handle*>(&pool);
    EXPECT_EQ(dax_adapter_create(dax_to_handle(&pool), &out, &err), DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(out, dax_to_handle(&pool));
    EXPECT_EQ(dax_adapter_create(nullptr, &out, &err), DAX_ERR_INVALID_HANDLE);

    dax_handle* adapter = nullptr;
    ASSERT_EQ(dax_adapter_create(card, &adapter, &err), 0u) << err.message;
    // The adapter's serial number is the board's own, which the card's extends.
    EXPECT_STREQ(dax_serial_number(adapter, &err), "EXP-B-B");
    EXPECT_EQ(dax_compare_adapter(adapter, adapter), 0);
    EXPECT_EQ(dax_compare_adapter(adapter, card), 1);
    // Families: the PCI address serves cards only, the PCIe link both.
    EXPECT_EQ(dax_pci_bus(adapter, &err), 0u);
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    dax_pcie_link_lanes(adapter, &err);
    EXPECT_NE(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    EXPECT_FLOAT_EQ(dax_bus_volts(card, &err), 0.0f);
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    // An adapter getter on a card: the adapter kind check.
    EXPECT_FLOAT_EQ(dax_power_limit_watts(card, &err), 0.0f);
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(dax_destroy(&adapter, &err), 0u);
    EXPECT_EQ(dax_destroy(&card, &err), 0u);
}

}  // namespace
