// The operation, request-lock, event-log, storage-unit and factory exports
// and the card made from a unit. First without a driver: every export that
// takes a handle, called with null and with a handle of each kind whose
// class is not the export's, answers as the frame says; the operation
// exports drive a runner; a factory create that runs out of memory says so.
// Then against a running talvex_dax with two simulated cards.
#include "lib/api/dax_api.h"
#include "lib/core/dax_handle.h"
#include "lib/core/dax_requests.h"
#include "lib/core/tests/support/channel_wait.h"
#include "lib/core/tests/support/host_process.h"
#include "talvex/ioctl_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The next nothrow allocation of this thread fails when set (the library's
// creators allocate their handles that way).
namespace {
thread_local bool t_fail_nothrow_new = false;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (t_fail_nothrow_new) {
        t_fail_nothrow_new = false;
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// A handle of any kind, of a class that none of these exports narrows to.
class other_class final : public dax::handle_base {
public:
    explicit other_class(dax_handle_kind kind) : kind_(kind) {}
    dax_handle_kind type_id() const override { return kind_; }
    const char* type_name() const override { return dax_kind_type_name(kind_); }
    dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(kind_, id, group, err);
    }

private:
    dax_handle_kind kind_;
};

// Every export here that takes a handle (the card-taking ones with the card
// in that place): its code for `h`, the out-handle (if any) in `out`.
struct handle_export {
    const char* name;
    std::function<dax_error_code(dax_handle* h, dax_handle** out, dax_error_record* err)> call;
};

std::vector<handle_export> handle_exports()
{
    uint8_t flag = 0;
    static const char* text = nullptr;
    return {
        {"dax_op_start", [](dax_handle* h, dax_handle**, dax_error_record* e) { return dax_op_start(h, e); }},
        {"dax_op_wait_for_result",
         [](dax_handle* h, dax_handle**, dax_error_record* e) { return dax_op_wait_for_result(h, e); }},
        {"dax_tvx_create_by_vsu",
         [](dax_handle* h, dax_handle** o, dax_error_record* e) { return dax_tvx_create_by_vsu(h, o, e); }},
        {"dax_tvx_ioctl_lock_query",
         [flag](dax_handle* h, dax_handle**, dax_error_record* e) mutable {
             return dax_tvx_ioctl_lock_query(h, &flag, e);
         }},
        {"dax_tvx_ioctl_lock_acquire",
         [flag](dax_handle* h, dax_handle**, dax_error_record* e) mutable {
             return dax_tvx_ioctl_lock_acquire(h, &flag, e);
         }},
        {"dax_tvx_ioctl_lock_release",
         [](dax_handle* h, dax_handle**, dax_error_record* e) { return dax_tvx_ioctl_lock_release(h, e); }},
        {"dax_tvx_ioctl_lock_clear_lock",
         [](dax_handle* h, dax_handle**, dax_error_record* e) { return dax_tvx_ioctl_lock_clear_lock(h, e); }},
        {"dax_tvx_mel_read_from_tvx (log)",
         [](dax_handle* h, dax_handle**, dax_error_record* e) { return dax_tvx_mel_read_from_tvx(h, nullptr, e); }},
        {"dax_tvx_mel_read_from_xml",
         [](dax_handle* h, dax_handle**, dax_error_record* e) { return dax_tvx_mel_read_from_xml(h, "<x/>", e); }},
        {"dax_tvx_mel_write_to_tvx (log)",
         [](dax_handle* h, dax_handle**, dax_error_record* e) { return dax_tvx_mel_write_to_tvx(h, nullptr, e); }},
        {"dax_tvx_mel_write_to_xml",
         [](dax_handle* h, dax_handle**, dax_error_record* e) { return dax_tvx_mel_write_to_xml(h, &text, e); }},
        {"dax_vsu_create_by_numeric_id (card)",
         [](dax_handle* h, dax_handle** o, dax_error_record* e) { return dax_vsu_create_by_numeric_id(h, 1, o, e); }},
        {"dax_vsu_create_by_copy",
         [](dax_handle* h, dax_handle** o, dax_error_record* e) { return dax_vsu_create_by_copy(h, o, e); }},
        {"dax_vsu_iterate (card)",
         [](dax_handle* h, dax_handle** o, dax_error_record* e) -> dax_error_code {
             return dax_vsu_iterate(h, o, 1, e) ? 0 : e->code;
         }},
        {"dax_vsu_delete", [](dax_handle* h, dax_handle**, dax_error_record* e) { return dax_vsu_delete(h, e); }},
        {"dax_vsu_erase", [](dax_handle* h, dax_handle**, dax_error_record* e) { return dax_vsu_erase(h, e); }},
        {"dax_vsu_factory_create (card)",
         [](dax_handle* h, dax_handle** o, dax_error_record* e) { return dax_vsu_factory_create(h, o, e); }},
        {"dax_vsu_factory_execute",
         [](dax_handle* h, dax_handle** o, dax_error_record* e) { return dax_vsu_factory_execute(h, o, e); }},
    };
}

TEST(UnitExports, EveryHandleExportRefusesNullAndEveryOtherClass)
{
    std::vector<std::unique_ptr<other_class>> handles;
    for (dax_handle_kind k = 0; k < DAX_KIND_COUNT; ++k) handles.push_back(std::make_unique<other_class>(k));
    for (const handle_export& x : handle_exports()) {
        for (size_t k = 0; k <= handles.size(); ++k) {
            dax_handle* h = k < handles.size() ? dax_to_handle(handles[k].get()) : nullptr;
            const std::string where = std::string(x.name) + " on " + (h ? handles[k]->type_name() : "null");
            dax_error_record err{};
            err.code = 77;
            dax_handle* out = nullptr;
            ASSERT_EQ(x.call(h, &out, &err), DAX_ERR_INVALID_HANDLE) << where;
            ASSERT_EQ(out, nullptr) << where;
            // The card from a unit answers 1 without a message, as a card copy does.
            if (std::string(x.name) == "dax_tvx_create_by_vsu") {
                ASSERT_EQ(err.code, 0u) << where;
            } else {
                ASSERT_EQ(err.code, DAX_ERR_INVALID_HANDLE) << where;
                ASSERT_STREQ(err.message, "Invalid handle.") << where;
            }
            if (std::string(x.name) != "dax_vsu_iterate (card)") {
                ASSERT_EQ(x.call(h, &out, nullptr), DAX_ERR_INVALID_HANDLE) << where;
            }
        }
    }
    // The two exports without a record answer no and 0.
    for (size_t k = 0; k <= handles.size(); ++k) {
        dax_handle* h = k < handles.size() ? dax_to_handle(handles[k].get()) : nullptr;
        EXPECT_EQ(dax_op_is_running(h), 0);
        EXPECT_EQ(dax_op_get_progress_percent(h), 0u);
    }
    dax_fini();
}

// An operation whose prepare step refuses when asked, and whose run step
// shows a progress and waits until the test lets it go.
class gated_op final : public dax::operation_handle {
public:
    explicit gated_op(bool refuse) : refuse(refuse) {}
    ~gated_op() override { finish_steps(); }
    dax_handle_kind type_id() const override { return DAX_KIND_TVX_FORMAT; }
    const char* type_name() const override { return "gated_op"; }
    dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
    dax_error_code attribute_group(dax_attribute_id, uint16_t*, dax_error_record*) override { return 20; }
    dax_error_code prepare(dax_error_record* r) override
    {
        return refuse ? dax_set_error(DAX_ERR_INVALID_DEVICE_STATE, r) : 0;
    }
    dax_error_code run(dax_error_record*) override
    {
        std::unique_lock<std::mutex> l(m);
        percent = 42;
        in_run = true;
        cv.notify_all();
        cv.wait(l, [&] { return go; });
        percent = 100;
        return 0;
    }
    dax_error_code cleanup(dax_error_record*) override { return 0; }
    uint32_t progress_percent() override
    {
        std::lock_guard<std::mutex> l(m);
        return percent;
    }
    void wait_in_run()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return in_run; });
    }
    void let_go()
    {
        std::lock_guard<std::mutex> l(m);
        go = true;
        cv.notify_all();
    }

private:
    bool refuse;
    std::mutex m;
    std::condition_variable cv;
    bool in_run = false, go = false;
    uint32_t percent = 0;
};

TEST(UnitExports, OperationsRunThroughTheRunner)
{
    gated_op op(false);
    dax_handle* h = dax_to_handle(&op);
    dax_error_record err{};
    err.code = 9;
    ASSERT_EQ(dax_op_start(h, &err), 0u);
    EXPECT_EQ(err.code, 0u);
    op.wait_in_run();
    EXPECT_EQ(dax_op_is_running(h), 1);
    EXPECT_EQ(dax_op_get_progress_percent(h), 42u);
    op.let_go();
    err.code = 9;
    EXPECT_EQ(dax_op_wait_for_result(h, &err), 0u);
    EXPECT_EQ(err.code, 0u);
    EXPECT_EQ(dax_op_is_running(h), 0);

    // A refused start answers 0; the wait tells why.
    gated_op refused(true);
    h = dax_to_handle(&refused);
    EXPECT_EQ(dax_op_start(h, &err), 0u);
    EXPECT_EQ(dax_op_is_running(h), 0);
    EXPECT_EQ(dax_op_get_progress_percent(h), 0u);
    EXPECT_EQ(dax_op_wait_for_result(h, &err), DAX_ERR_INVALID_DEVICE_STATE);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_DEVICE_STATE);
    EXPECT_STREQ(err.message, "Device is not in a valid state to handle request.");
    EXPECT_EQ(dax_op_wait_for_result(h, nullptr), DAX_ERR_INVALID_DEVICE_STATE);
}

// ---- against a running talvex_dax ----

talvex::test::host_process g_host;

class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Small cards are formatted like the smallest real capacity class.
        g_host.parameters = {{"FORMAT_CAPACITY_CLASS_MB", 80000}, {"AUTO_ATTACH", 0}};
        std::string reason;
        ASSERT_TRUE(g_host.start_machine({{"small", "", "UNIT-0"}, {"small", "", "UNIT-1"}}, &reason)) << reason;
    }
    void TearDown() override { EXPECT_TRUE(g_host.stop()); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// Each test starts the library and stops it.
class OnCards : public ::testing::Test {
protected:
    void start(uintptr_t token = 0)
    {
        dax_error_record err{};
        ASSERT_EQ(dax_init(token, &err), 0u) << err.message;
        started = true;
    }
    // A second start, with the access code, while the first still holds
    // the kinds' tables (a stop would release them under the handles).
    void grant_access()
    {
        dax_error_record err{};
        ASSERT_EQ(dax_init(DAX_ACCESS_CODE, &err), 0u) << err.message;
        ++access_starts;
    }
    void TearDown() override
    {
        for (dax_handle* h : owned) dax_destroy(&h, nullptr);
        for (; access_starts > 0; --access_starts) dax_fini();
        if (started) dax_fini();
    }
    int access_starts = 0;
    dax_handle* card(uint32_t slot)
    {
        dax_handle* h = nullptr;
        dax_error_record err{};
        EXPECT_EQ(dax_tvx_create_by_index(slot, &h, &err), 0u) << err.message;
        return keep(h);
    }
    dax_handle* keep(dax_handle* h)
    {
        if (h) owned.push_back(h);
        return h;
    }
    std::vector<dax_handle*> owned;
    bool started = false;
};

TEST_F(OnCards, RequestLock)
{
    start();
    dax_error_record err{};
    dax_handle* lock = nullptr;
    EXPECT_EQ(dax_tvx_ioctl_lock_create_by_name(nullptr, &lock, &err), DAX_ERR_INVALID_INPUT);
    EXPECT_EQ(dax_tvx_ioctl_lock_create_by_name("/dev/kcd1", nullptr, &err), DAX_ERR_INVALID_INPUT);
    ASSERT_EQ(dax_tvx_ioctl_lock_create_by_name("/dev/kcd1", &lock, &err), 0u) << err.message;
    keep(lock);
    uint8_t held = 9;
    EXPECT_EQ(dax_tvx_ioctl_lock_query(lock, &held, &err), 0u);
    EXPECT_EQ(held, 0);
    EXPECT_EQ(dax_tvx_ioctl_lock_query(lock, nullptr, &err), DAX_ERR_INVALID_INPUT);
    EXPECT_EQ(dax_tvx_ioctl_lock_acquire(lock, nullptr, &err), DAX_ERR_INVALID_INPUT);
    EXPECT_EQ(dax_tvx_ioctl_lock_query(lock, &held, &err), 0u);
    EXPECT_EQ(held, 0) << "a refused acquire took nothing";

    uint8_t acquired = 0;
    ASSERT_EQ(dax_tvx_ioctl_lock_acquire(lock, &acquired, &err), 0u) << err.message;
    EXPECT_EQ(acquired, 1);
    EXPECT_EQ(dax_tvx_ioctl_lock_query(lock, &held, &err), 0u);
    EXPECT_EQ(held, 1);
    // The holder's pid is a restricted row.
    EXPECT_EQ(dax_tvx_ioctl_lock_owner_pid(lock, &err), 0u);
    EXPECT_EQ(err.code, DAX_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(err.message, "owner_pid is not available.");
    EXPECT_EQ(dax_tvx_ioctl_lock_has_owner_pid(lock, &err), 0);
    grant_access();
    EXPECT_EQ(dax_tvx_ioctl_lock_has_owner_pid(lock, &err), 1);
    EXPECT_EQ(dax_tvx_ioctl_lock_owner_pid(lock, &err), uint32_t(getpid()));
    EXPECT_EQ(dax_tvx_ioctl_lock_release(lock, &err), 0u);
    EXPECT_EQ(dax_tvx_ioctl_lock_release(lock, &err), DAX_ERR_ALREADY_IN_STATE);
    EXPECT_EQ(err.code, DAX_ERR_ALREADY_IN_STATE);
    EXPECT_EQ(dax_tvx_ioctl_lock_acquire(lock, &acquired, &err), 0u);
    EXPECT_EQ(dax_tvx_ioctl_lock_clear_lock(lock, &err), 0u);
    EXPECT_EQ(dax_tvx_ioctl_lock_query(lock, &held, &err), 0u);
    EXPECT_EQ(held, 0);

    // A lock on a card that is not there answers 2.
    dax_handle* orphan = nullptr;
    ASSERT_EQ(dax_tvx_ioctl_lock_create_by_name("/dev/kcd77", &orphan, &err), 0u);
    keep(orphan);
    EXPECT_EQ(dax_tvx_ioctl_lock_query(orphan, &held, &err), DAX_ERR_DEVICE_NOT_FOUND);
    // The log's setters are not the lock's: the kind check.
    EXPECT_EQ(dax_tvx_mel_set_pretty_print(lock, 1, &err), DAX_ERR_METHOD_NOT_SUPPORTED);
}

TEST_F(OnCards, MediaEventLogThroughXml)
{
    start();
    dax_error_record err{};
    dax_handle* log = nullptr;
    EXPECT_EQ(dax_tvx_mel_create(nullptr, &err), DAX_ERR_INVALID_INPUT);
    ASSERT_EQ(dax_tvx_mel_create(&log, &err), 0u);
    keep(log);
    // A new log has nothing to write, and says so with an empty record.
    const char* xml = "x";
    err.code = 9;
    EXPECT_EQ(dax_tvx_mel_write_to_xml(log, &xml, &err), DAX_ERR_INVALID_INPUT);
    EXPECT_EQ(err.code, 0u);
    EXPECT_EQ(dax_tvx_mel_write_to_xml(log, nullptr, &err), DAX_ERR_INVALID_INPUT);
    // The switches are restricted rows.
    EXPECT_EQ(dax_tvx_mel_set_pretty_print(log, 1, &err), DAX_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(err.message, "pretty_print is not available.");

    dax_handle* card0 = card(0);
    dax_handle* card1 = card(1);
    // The card argument must be a card.
    EXPECT_EQ(dax_tvx_mel_read_from_tvx(log, log, &err), DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(dax_tvx_mel_read_from_tvx(log, nullptr, &err), DAX_ERR_INVALID_HANDLE);
    ASSERT_EQ(dax_tvx_mel_read_from_tvx(log, card0, &err), 0u) << err.message;
    ASSERT_EQ(dax_tvx_mel_write_to_xml(log, &xml, &err), 0u) << err.message;
    const std::string first = xml;
    EXPECT_NE(first.find("serial=\"UNIT-0"), std::string::npos) << first;

    // The text played back: onto its own card, not onto another without the override.
    dax_handle* replay = nullptr;
    ASSERT_EQ(dax_tvx_mel_create(&replay, &err), 0u);
    keep(replay);
    EXPECT_EQ(dax_tvx_mel_read_from_xml(replay, first.c_str(), &err), 0u);
    EXPECT_EQ(dax_tvx_mel_write_to_tvx(replay, log, &err), DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(dax_tvx_mel_write_to_tvx(replay, card0, &err), 0u) << err.message;
    EXPECT_EQ(dax_tvx_mel_write_to_tvx(replay, card1, &err), DAX_ERR_MEL_INCOMPATIBLE);
    EXPECT_EQ(err.code, DAX_ERR_MEL_INCOMPATIBLE);

    // With the access code the override is set and the log goes onto the second card.
    grant_access();
    EXPECT_EQ(dax_tvx_mel_set_ignore_incompatibility(replay, 1, &err), 0u) << err.message;
    EXPECT_EQ(dax_tvx_mel_write_to_tvx(replay, card1, &err), 0u) << err.message;
    ASSERT_EQ(dax_tvx_mel_read_from_tvx(log, card1, &err), 0u) << err.message;
    ASSERT_EQ(dax_tvx_mel_write_to_xml(log, &xml, &err), 0u);
    EXPECT_NE(std::string(xml).find("serial=\"UNIT-1"), std::string::npos) << xml;
}

TEST_F(OnCards, StorageUnitsAndTheCardOfAUnit)
{
    start();
    dax_error_record err{};
    dax_handle* card0 = card(0);
    dax_handle* unit = nullptr;
    EXPECT_EQ(dax_vsu_create_by_numeric_id(card0, 3, nullptr, &err), DAX_ERR_INVALID_INPUT);
    ASSERT_EQ(dax_vsu_create_by_numeric_id(card0, 3, &unit, &err), 0u) << err.message;
    keep(unit);
    EXPECT_EQ(dax_numeric_id(unit, &err), 3u);
    dax_handle* copy = nullptr;
    ASSERT_EQ(dax_vsu_create_by_copy(unit, &copy, &err), 0u);
    keep(copy);
    EXPECT_EQ(dax_numeric_id(copy, &err), 3u);
    // The unit state cannot be set.
    EXPECT_EQ(dax_set_vsu_state(unit, 1, &err), DAX_ERR_ATTRIBUTE_NOT_SETTABLE);

    // The unit's card, as a card handle of its own.
    dax_handle* of_unit = nullptr;
    ASSERT_EQ(dax_tvx_create_by_vsu(unit, &of_unit, &err), 0u) << err.message;
    keep(of_unit);
    EXPECT_STREQ(dax_serial_number(of_unit, &err), "UNIT-0");
    EXPECT_EQ(dax_compare_tvx(of_unit, card0), 0);
    EXPECT_EQ(dax_tvx_create_by_vsu(unit, nullptr, &err), DAX_ERR_INVALID_INPUT);

    // What the driver serves today: a detached card has no units to walk,
    // and a cursor of another class starts the walk and is left alone.
    dax_handle* cursor = nullptr;
    EXPECT_EQ(dax_vsu_iterate(card0, &cursor, 1, &err), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_DEVICE_STATE);
    cursor = card0;
    EXPECT_EQ(dax_vsu_iterate(card0, &cursor, 1, &err), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_STREQ(dax_serial_number(card0, &err), "UNIT-0");
    // A unit cursor at the walk's end is released when asked.
    dax_handle* spare = nullptr;
    ASSERT_EQ(dax_vsu_create_by_copy(unit, &spare, &err), 0u);
    cursor = spare;
    EXPECT_EQ(dax_vsu_iterate(card0, &cursor, 1, &err), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(dax_vsu_iterate(nullptr, &cursor, 1, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(dax_vsu_iterate(card0, nullptr, 1, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_INPUT);

    // Delete and erase need an attached card.
    EXPECT_EQ(dax_vsu_delete(unit, &err), DAX_ERR_INVALID_DEVICE_STATE);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_DEVICE_STATE);
    EXPECT_EQ(dax_vsu_erase(unit, &err), DAX_ERR_INVALID_DEVICE_STATE);
}

TEST_F(OnCards, FactoryParametersAndExecute)
{
    start();
    dax_error_record err{};
    dax_handle* card0 = card(0);
    dax_handle* factory = nullptr;
    ASSERT_EQ(dax_vsu_factory_create(card0, &factory, &err), 0u) << err.message;
    keep(factory);
    // Its rows are restricted.
    EXPECT_EQ(dax_vsu_factory_set_logical_sector_count(factory, 1024, &err), DAX_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(err.message, "logical_sector_count is not available.");
    grant_access();
    EXPECT_EQ(dax_vsu_factory_set_logical_sector_count(factory, 1024, &err), 0u);
    const uint32_t sector = dax_sector_size_bytes(card0, &err);
    EXPECT_EQ(dax_vsu_factory_set_sector_size_bytes(factory, sector + 512, &err), DAX_ERR_INVALID_SECTOR_SIZE);
    EXPECT_EQ(dax_vsu_factory_set_sector_size_bytes(factory, sector, &err), 0u);
    EXPECT_EQ(dax_vsu_factory_set_persistent_uid(factory, "03020100-0504-0706-0809-0a0b0c0d0e0f", &err), 0u);
    EXPECT_EQ(dax_vsu_factory_set_vsu_type(card0, 1, &err), DAX_ERR_METHOD_NOT_SUPPORTED);
    // The card is detached: no unit is made, and nothing is handed out.
    dax_handle* unit = card0;
    EXPECT_EQ(dax_vsu_factory_execute(factory, &unit, &err), DAX_ERR_NOT_ATTACHED);
    EXPECT_EQ(unit, nullptr);
    EXPECT_EQ(dax_vsu_factory_execute(factory, nullptr, &err), DAX_ERR_INVALID_INPUT);
}

// A creator that runs out of memory reports 6 and hands out nothing.
TEST_F(OnCards, CreatesThatRunOutOfMemoryReportIt)
{
    start();
    dax_handle* card0 = card(0);
    struct row {
        const char* name;
        std::function<dax_error_code(dax_handle**, dax_error_record*)> create;
    };
    const row rows[] = {
        {"factory", [&](dax_handle** o, dax_error_record* e) { return dax_vsu_factory_create(card0, o, e); }},
        {"unit", [&](dax_handle** o, dax_error_record* e) { return dax_vsu_create_by_numeric_id(card0, 1, o, e); }},
    };
    for (const row& r : rows) {
        dax_error_record err{};
        dax_handle* out = nullptr;
        t_fail_nothrow_new = true;
        EXPECT_EQ(r.create(&out, &err), DAX_ERR_OUT_OF_MEMORY) << r.name;
        t_fail_nothrow_new = false;
        EXPECT_EQ(out, nullptr) << r.name;
        EXPECT_STREQ(err.message, "Out of memory.") << r.name;
    }
}

// The memory-module and store functions, as every caller reaches them.
TEST_F(OnCards, MemoryModulesAndTheStoreOfADetachedCard)
{
    EXPECT_EQ(vkl_enumerate_nodlets(nullptr, 0), 2);
    vkl_nodlet_record* records[1] = {};
    ASSERT_EQ(vkl_enumerate_nodlets(records, 1), 2);
    ASSERT_NE(records[0], nullptr);
    EXPECT_EQ(records[0]->device_number, 0u);
    EXPECT_EQ(open_nodlet_handle(records[0]), 0);
    EXPECT_EQ(close_nodlet_handle(records[0]), 0);
    // Not attached: no store behind the card.
    EXPECT_EQ(vkl_pstore_write_value(records[0], 7, 1, 1, "x", 1), 1);
    EXPECT_EQ(vkl_pstore_write_value(records[0], 5, 1, 1, "x", 1), 16);
    vkl_free_enumerated_nodlets(records, 1);
    uint8_t uuid[16], back[16] = {};
    char text[37];
    vkl_uuid_generate(uuid);
    vkl_uuid_unparse(uuid, text);
    EXPECT_EQ(vkl_uuid_parse(text, back), 0);
    EXPECT_EQ(std::memcmp(uuid, back, 16), 0);
    EXPECT_EQ(vkl_uuid_parse("not a uuid", back), -1);
}

// Formats and attaches the card of a slot (the format requests have no
// exports yet).
void format_and_attach(uint32_t slot)
{
    dax_device_record* dev = dax_device_open_index(slot);
    ASSERT_NE(dev, nullptr);
    varkel_ioctl_format f{};
    f.sector_size = 512;
    f.capacity = 16384;
    f.volume_id[0] = 0x0102030405060708ull;
    f.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    ASSERT_EQ(dax_format(dev->handle, &f), 0) << errno;
    // The format holds the channel until it is over: attach once it lets go.
    const varkel_ioctl_status st = talvex::test::wait_channel_idle(dev->handle);
    uint32_t mode = 1;
    EXPECT_EQ(dax_ioctl_request(dev->handle, VARKEL_IOCTL_ATTACH, &mode), 0)
        << "channel state " << st.state << ", format result " << st.format_result;
    dax_device_close(dev);
}

// An attached card: the store round-trips through the exports; its storage units.
TEST_F(OnCards, AnAttachedCard)
{
    ASSERT_NO_FATAL_FAILURE(format_and_attach(1));
    start();
    grant_access();
    dax_error_record err{};
    dax_handle* card1 = card(1);

    vkl_nodlet_record* records[2] = {};
    ASSERT_EQ(vkl_enumerate_nodlets(records, 2), 2);
    vkl_nodlet_record* r = records[1];
    if (vkl_pstore_init(r) != 0) {
        vkl_pstore_format_params p{1, 0, {}, 0, 0};
        ASSERT_EQ(vkl_pstore_format(r, &p), 0);
    }
    ASSERT_EQ(vkl_pstore_init(r), 0);
    uint8_t uuid[16];
    vkl_uuid_generate(uuid);
    uint16_t client = 0;
    ASSERT_EQ(vkl_pstore_get_uuid_id(r, uuid, &client), 0);
    ASSERT_EQ(vkl_pstore_write_value(r, client, 1, 2, "value", 5), 0);
    char back[8] = {};
    uint32_t size = 0;
    EXPECT_EQ(vkl_pstore_read_value(r, client, 1, 2, back, sizeof back, &size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(back, "value");
    EXPECT_EQ(vkl_pstore_delete_id(r, client), 0);
    vkl_free_enumerated_nodlets(records, 2);

    // A card formatted without units: the walk gives its whole-card unit
    // (id 0) and ends; the factory and a unit's requests find no unit
    // manager on it (the driver keeps one on cache-formatted cards only).
    std::vector<uint64_t> ids;
    dax_handle* cursor = nullptr;
    while (dax_vsu_iterate(card1, &cursor, 1, &err)) ids.push_back(dax_numeric_id(cursor, nullptr));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(err.code, 0u) << err.message;
    EXPECT_EQ(ids, std::vector<uint64_t>{0});

    dax_handle* factory = nullptr;
    ASSERT_EQ(dax_vsu_factory_create(card1, &factory, &err), 0u);
    keep(factory);
    EXPECT_EQ(dax_vsu_factory_set_logical_sector_count(factory, 1024, &err), 0u);
    EXPECT_EQ(dax_vsu_factory_set_vsu_type(factory, 1, &err), 0u);
    dax_handle* unit = card1;
    EXPECT_EQ(dax_vsu_factory_execute(factory, &unit, &err), DAX_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(err.code, DAX_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(unit, nullptr);
    ASSERT_EQ(dax_vsu_create_by_numeric_id(card1, 1, &unit, &err), 0u);
    keep(unit);
    EXPECT_EQ(dax_vsu_delete(unit, &err), DAX_ERR_INTERNAL_FAILURE);
    EXPECT_EQ(dax_vsu_erase(unit, &err), DAX_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(err.code, DAX_ERR_DEVICE_NOT_FOUND);
}

}  // namespace
