// The handle tree, its attribute store and the access core, against the real
// talvex_dax process: a card-kind test handle whose group loaders send real
// requests over the control socket, so that loads, failures and their replay
// from the cache are the driver's own answers.
#include "lib/core/dax_access.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_handle.h"
#include "lib/core/dax_ioctl.h"
#include "lib/core/tests/support/host_process.h"
#include "talvex/ioctl_param.h"
#include "talvex/ioctl_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// One driver process serves all tests of the program; it is started from the environment's SetUp,
// where a failure can be reported with its reason.
talvex::test::host_process g_host;

class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string reason;
        ASSERT_TRUE(g_host.start(&reason)) << reason;
    }
    void TearDown() override { EXPECT_TRUE(g_host.stop()); }
};
// gtest takes ownership of the environment, so it is not deleted here. The initialiser of this
// constant registers it before main runs the tests.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// A card-kind handle whose loaders each send one real request: group 1 the
// interface version, group 10 the driver's version text (only the text; the
// group's numbers stay absent), group 15 the parameter count (as
// total_leb_count, a restricted row), group 26 a request the driver refuses.
class card_double final : public dax::cachable_handle {
public:
    card_double()
    {
        int error = 0;
        // error is not looked at here: a failed open shows as a null device_, which the fixture
        // checks through device_open().
        device_ = dax_device_open_by_index(0, &error);
    }
    // A copy takes over the stored attributes but not the device: with the same record in both,
    // both destructors would close it. Its loads map starts empty.
    card_double(const card_double& other) : dax::cachable_handle(other), device_(nullptr) {}
    ~card_double() override
    {
        if (device_) dax_device_close(device_);
    }
    dax_handle_kind type_id() const override { return DAX_KIND_TVX; }
    const char* type_name() const override { return "tvx"; }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_TVX, id, group, err);
    }
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override
    {
        // Counted before the request, so that a failed load counts like a successful one; the
        // tests use it to tell the cache from a new request.
        ++loads[group];
        const dax_os_handle h = device_ ? device_->handle : -1;
        switch (group) {
        case 1: {
            varkel_ioctl_api_version api{};
            const int r = dax_ioctl_request(h, VARKEL_IOCTL_GET_API_VERSION, &api);
            // record_group_errno stores the group's result and reads errno for a failure, so it
            // has to follow the request at once; another call in between could change errno. A
            // nonzero code ends the load before any value is stored.
            if (dax_error_code code = record_group_errno(group, r >= 0, err)) return code;
            put_u32_value(DAX_ATTR_IOCTL_API_VERSION_MAJOR, api.major);
            put_u32_value(DAX_ATTR_IOCTL_API_VERSION_MINOR, api.minor);
            // Computed here, not asked from the driver: with 61 and 3 it is 1.
            put_u8_value(DAX_ATTR_IOCTL_API_COMPATIBLE, dax_api_compatible(api.major, api.minor) ? 1 : 0);
            return 0;
        }
        case 10: {
            char text[VARKEL_VERSION_TEXT_LEN] = {};
            const int r = dax_ioctl_request(h, VARKEL_IOCTL_GET_DRIVER_VERSION_STRING, text);
            if (dax_error_code code = record_group_errno(group, r >= 0, err)) return code;
            put_string_value(DAX_ATTR_DRIVER_VERSION, text, 255);
            return 0;
        }
        case 15: {
            varkel_ioctl_param_count pc{};
            const int r = dax_ioctl_request(h, VARKEL_IOCTL_GET_PARAM_COUNT, &pc);
            if (dax_error_code code = record_group_errno(group, r >= 0, err)) return code;
            put_u32_value(DAX_ATTR_TOTAL_LEB_COUNT, pc.count);
            return 0;
        }
        case 26: {
            uint8_t answer[2] = {};
            const int r = dax_ioctl_request(h, VARKEL_IOCTL_GET_CONTROL_6A, answer);
            if (dax_error_code code = record_group_errno(group, r >= 0, err)) return code;
            // Not reached while the driver refuses the request; if it were accepted, the tests
            // that expect an empty board name would see this text.
            put_string_value(DAX_ATTR_BOARD_NAME, "unexpected", 32);
            return 0;
        }
        // A group without a loader is recorded as failed, so that it too is answered from the
        // store the next time.
        default: return record_group_result(group, DAX_ERR_NOT_IMPLEMENTED, err);
        }
    }
    bool device_open() const { return device_ != nullptr; }
    std::map<uint16_t, int> loads;
    using handle_base::flush_store;

private:
    dax_device_record* device_;
};

// A handle of a kind without a device: the IOCTL-lock kind.
class lock_double final : public dax::handle_base {
public:
    dax_handle_kind type_id() const override { return DAX_KIND_TVX_IOCTL_LOCK; }
    const char* type_name() const override { return "tvx_ioctl_lock"; }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_TVX_IOCTL_LOCK, id, group, err);
    }
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override
    {
        // Whatever group is asked for, the same value goes in and the group is recorded with
        // success; no request is sent.
        put_u32_value(DAX_ATTR_TVX_IOCTL_LOCK_OWNER_PID, static_cast<uint32_t>(getpid()));
        return record_group_result(group, 0, err);
    }
};

// Passed as function pointers to the access functions: this one tests the handle's kind, tvx_gate
// the access to one attribute. Getters and setters take both, dax_attribute_has the gate alone.
dax_error_code tvx_check(dax::handle_base* h, dax_error_record* err)
{
    return dax_check_handle_kind(h, DAX_KIND_TVX, err);
}
dax_error_code tvx_gate(dax::handle_base* h, dax_attribute_id id, dax_error_record* err)
{
    return dax_check_kind_attribute_access(h, DAX_KIND_TVX, id, err);
}

// A record that holds something else before each call.
dax_error_record* dirty(dax_error_record* r)
{
    // The tests look for 99 and this text to tell a record that was left alone from one that was
    // cleared.
    r->code = 99;
    std::snprintf(r->message, sizeof r->message, "left over");
    return r;
}

// gtest builds a new fixture per test, so each test begins with an empty store and no counted
// loads. The driver process and the token are shared between the tests.
class Handles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(card.device_open());
        // The token is global: it is cleared before and after each test, so that a test that ends
        // early does not pass its access on.
        dax_privileged_token = 0;
    }
    void TearDown() override { dax_privileged_token = 0; }
    card_double card;
    lock_double lock;
    dax_error_record rec{};
};

TEST_F(Handles, AGroupLoadsOnceAndEveryFurtherReadComesFromTheCache)
{
    EXPECT_EQ(dax_attribute_get_u32(&card, DAX_ATTR_IOCTL_API_VERSION_MAJOR, dirty(&rec), tvx_check, tvx_gate), 61u);
    // 0 although this was a first load, since tvx_check clears the record before the load.
    // dax_attribute_has takes no check, which is why the record keeps its 99 there below.
    EXPECT_EQ(rec.code, 0u);
    EXPECT_EQ(dax_attribute_get_u32(&card, DAX_ATTR_IOCTL_API_VERSION_MINOR, dirty(&rec), tvx_check, tvx_gate), 3u);
    EXPECT_EQ(dax_attribute_get_u8(&card, DAX_ATTR_IOCTL_API_COMPATIBLE, &rec, tvx_check, tvx_gate), 1u);
    EXPECT_EQ(card.loads[1], 1);
    // A replayed success clears the record; a first load leaves it alone.
    EXPECT_TRUE(dax_attribute_has(&card, DAX_ATTR_IOCTL_API_VERSION_MINOR, dirty(&rec), tvx_gate));
    EXPECT_EQ(rec.code, 0u);
    EXPECT_STREQ(rec.message, "");
    EXPECT_TRUE(dax_attribute_has(&card, DAX_ATTR_DRIVER_VERSION, dirty(&rec), tvx_gate));
    EXPECT_EQ(rec.code, 99u);
    EXPECT_EQ(card.loads[10], 1);

    // The driver refuses group 26: the failure is kept and replayed for every
    // attribute of the group without a further request.
    EXPECT_STREQ(dax_attribute_get_string(&card, DAX_ATTR_BOARD_NAME, &rec, tvx_check, tvx_gate), "");
    // The code is taken from the first answer, not written down as a number; what matters is that
    // the replays repeat it.
    const dax_error_code failed = rec.code;
    EXPECT_NE(failed, 0u);
    EXPECT_STREQ(rec.message, dax_error_message(failed));
    for (dax_attribute_id id : {DAX_ATTR_BOARD_KIND, DAX_ATTR_BOARD_NAME, DAX_ATTR_HAS_ADAPTER}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(dax_attribute_get_u64(&card, id, dirty(&rec), tvx_check, tvx_gate), 0u);
        EXPECT_EQ(rec.code, failed);
        EXPECT_FALSE(dax_attribute_has(&card, id, dirty(&rec), tvx_gate));
        EXPECT_EQ(rec.code, failed);
    }
    // Needed by an operation: no retry; the value is reported missing.
    EXPECT_EQ(card.require_attribute(DAX_ATTR_BOARD_NAME, &rec), DAX_ERR_MISSING_REQUIRED);
    EXPECT_STREQ(rec.message, "Missing board_name required to perform function. [board_name is not available.].");
    // One load for eight uses: the first read, six calls in the loop and require_attribute.
    EXPECT_EQ(card.loads[26], 1);

    // Forgetting everything makes the next reads ask again, once per group.
    EXPECT_EQ(card.flush_cache(dirty(&rec)), 0u);
    EXPECT_EQ(rec.code, 99u);
    EXPECT_EQ(dax_attribute_get_u32(&card, DAX_ATTR_IOCTL_API_VERSION_MAJOR, &rec, tvx_check, tvx_gate), 61u);
    EXPECT_EQ(dax_attribute_get_u32(&card, DAX_ATTR_IOCTL_API_VERSION_MINOR, &rec, tvx_check, tvx_gate), 3u);
    EXPECT_EQ(dax_attribute_get_u64(&card, DAX_ATTR_BOARD_KIND, &rec, tvx_check, tvx_gate), 0u);
    EXPECT_EQ(rec.code, failed);
    // Two in all: one before the flush and one after it, although the two version numbers were
    // both read again.
    EXPECT_EQ(card.loads[1], 2);
    EXPECT_EQ(card.loads[26], 2);
}

TEST_F(Handles, RequireAttributeNamesALiveFailureAndAnAbsentValue)
{
    // First load fails inside require_attribute: the live message in brackets.
    dax_error_record live{};
    // Learns the driver's failure text, which the next load is expected to repeat; the flush then
    // drops the stored failure so that require_attribute has to load group 26 itself.
    EXPECT_EQ(dax_attribute_get_u64(&card, DAX_ATTR_BOARD_KIND, &live, tvx_check, tvx_gate), 0u);
    card.flush_cache(nullptr);
    EXPECT_EQ(card.require_attribute(DAX_ATTR_BOARD_NAME, &rec), DAX_ERR_MISSING_REQUIRED);
    EXPECT_EQ(std::string(rec.message),
              std::string("Missing board_name required to perform function. [ioctl failure: ") + live.message + "].");
    EXPECT_EQ(card.require_attribute(DAX_ATTR_BOARD_NAME, nullptr), DAX_ERR_MISSING_REQUIRED);

    // Group loaded, value absent: a read answers 0 with code 0, the test 17.
    EXPECT_EQ(dax_attribute_get_u8(&card, DAX_ATTR_UPGRADE_IN_PROGRESS, dirty(&rec), tvx_check, tvx_gate), 0u);
    EXPECT_EQ(rec.code, 0u);
    EXPECT_FALSE(dax_attribute_has(&card, DAX_ATTR_UPGRADE_IN_PROGRESS, &rec, tvx_gate));
    EXPECT_EQ(rec.code, DAX_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(rec.message, "upgrade_in_progress is not available.");
    EXPECT_EQ(card.require_attribute(DAX_ATTR_UPGRADE_IN_PROGRESS, &rec), DAX_ERR_MISSING_REQUIRED);
    EXPECT_STREQ(rec.message,
                 "Missing upgrade_in_progress required to perform function. [upgrade_in_progress is not available.].");
    EXPECT_EQ(card.require_attribute(DAX_ATTR_DRIVER_VERSION, &rec), 0u);
    EXPECT_EQ(card.loads[10], 1);
}

TEST_F(Handles, EachRefusalOfTheAccessCoreGivesItsCodeAndMessage)
{
    const char* const unsupported = "The object does not support this interface method.";
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas capture nothing and get the handles as
        // arguments.
        dax_error_code (*call)(card_double& card, lock_double& lock, dax_error_record* rec);
        dax_error_code code;
        const char* message;
    };
    const Case cases[] = {
        {"read, wrong kind",
         [](card_double&, lock_double& lock, dax_error_record* r) {
             // A getter hands back a value, not a code: the case checks for the neutral value and
             // returns the code from the record, so that the loop can treat getters and setters
             // alike.
             EXPECT_EQ(dax_attribute_get_u32(&lock, DAX_ATTR_IOCTL_API_VERSION_MAJOR, r, tvx_check, tvx_gate), 0u);
             return r->code;
         },
         DAX_ERR_METHOD_NOT_SUPPORTED, unsupported},
        {"write, wrong kind",
         [](card_double&, lock_double& lock, dax_error_record* r) {
             return dax_attribute_set_u8(&lock, DAX_ATTR_BEACON_STATE, 1, r, tvx_check, tvx_gate);
         },
         DAX_ERR_METHOD_NOT_SUPPORTED, unsupported},
        {"read, null handle",
         [](card_double&, lock_double&, dax_error_record* r) {
             EXPECT_STREQ(dax_attribute_get_string(nullptr, DAX_ATTR_DRIVER_VERSION, r, tvx_check, tvx_gate), "");
             return r->code;
         },
         DAX_ERR_INVALID_HANDLE, "Invalid handle."},
        {"test, null handle",
         [](card_double&, lock_double&, dax_error_record* r) {
             EXPECT_FALSE(dax_attribute_has(nullptr, DAX_ATTR_DRIVER_VERSION, r, tvx_gate));
             return r->code;
         },
         DAX_ERR_INVALID_HANDLE, "Invalid handle."},
        {"read, attribute not carried",
         [](card_double& card, lock_double&, dax_error_record* r) {
             EXPECT_EQ(dax_attribute_get_float(&card, DAX_ATTR_BUS_AMPS, r, tvx_check, tvx_gate), 0.0f);
             return r->code;
         },
         DAX_ERR_METHOD_NOT_SUPPORTED, unsupported},
        {"test, attribute not carried (the handle's own group lookup)",
         [](card_double& card, lock_double&, dax_error_record* r) {
             EXPECT_FALSE(dax_attribute_has(&card, DAX_ATTR_BUS_AMPS, r, nullptr));
             return r->code;
         },
         DAX_ERR_METHOD_NOT_SUPPORTED, unsupported},
        {"write, attribute not carried",
         [](card_double& card, lock_double&, dax_error_record* r) {
             // The same attribute is refused with another code on writing: reading it gives
             // DAX_ERR_METHOD_NOT_SUPPORTED, writing it DAX_ERR_NOT_AVAILABLE with its name.
             return dax_attribute_set_float(&card, DAX_ATTR_BUS_AMPS, 1.0f, r, tvx_check, tvx_gate);
         },
         DAX_ERR_NOT_AVAILABLE, "bus_amps is not available."},
        {"read, restricted without access",
         [](card_double& card, lock_double&, dax_error_record* r) {
             EXPECT_EQ(dax_attribute_get_u32(&card, DAX_ATTR_TOTAL_LEB_COUNT, r, tvx_check, tvx_gate), 0u);
             return r->code;
         },
         DAX_ERR_NOT_AVAILABLE, "total_leb_count is not available."},
        {"write, restricted without access",
         [](card_double& card, lock_double&, dax_error_record* r) {
             return dax_attribute_set_timestamp(&card, DAX_ATTR_LIFETIME_EXT_TARGET_DATE, 1, r, tvx_check, tvx_gate);
         },
         DAX_ERR_NOT_AVAILABLE, "lifetime_ext_target_date is not available."},
        {"write, not settable",
         [](card_double& card, lock_double&, dax_error_record* r) {
             return dax_attribute_set_u8(&card, DAX_ATTR_BEACON_STATE, 1, r, tvx_check, tvx_gate);
         },
         DAX_ERR_ATTRIBUTE_NOT_SETTABLE, "Attribute 4 is not settable for object tvx."},
        {"write of another type, not settable",
         [](card_double&, lock_double& lock, dax_error_record* r) {
             return dax_attribute_set_u32(&lock, DAX_ATTR_TVX_IOCTL_LOCK_OWNER_PID, 1, r, nullptr, nullptr);
         },
         DAX_ERR_ATTRIBUTE_NOT_SETTABLE, "Attribute 150 is not settable for object tvx_ioctl_lock."},
        {"type of an id beyond the table",
         [](card_double&, lock_double&, dax_error_record* r) {
             // Ids run up to DAX_ATTRIBUTE_COUNT - 1, so this one, 389, is the first beyond the
             // table. The call gets no handle, which leaves the object's name in the message
             // blank.
             EXPECT_EQ(dax_attribute_type(DAX_ATTRIBUTE_COUNT, r), DAX_TYPE_NONE);
             return r->code;
         },
         DAX_ERR_INVALID_ATTRIBUTE, "Invalid attribute 389 specified for object ."},
        {"open on a kind without a device",
         [](card_double&, lock_double& lock, dax_error_record* r) { return lock.open(r); },
         DAX_ERR_METHOD_NOT_SUPPORTED, unsupported},
        {"is_open on a kind without a device",
         [](card_double&, lock_double& lock, dax_error_record* r) {
             EXPECT_FALSE(lock.is_open(r));
             return r->code;
         },
         DAX_ERR_METHOD_NOT_SUPPORTED, unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record starts with other contents, so a refusal that forgot to write it would fail
        // here.
        EXPECT_EQ(c.call(card, lock, dirty(&rec)), c.code);
        EXPECT_EQ(rec.code, c.code);
        EXPECT_STREQ(rec.message, c.message);
    }
    // None of the refusals loaded a group.
    EXPECT_TRUE(card.loads.empty());
}

TEST_F(Handles, RestrictedRowsAreServedUnderTheAccessCodeOrExtendedAccess)
{
    // Without either: refused by the gate, named in its message; the store's
    // own messages say "internal data".
    EXPECT_EQ(dax_attribute_get_u32(&card, DAX_ATTR_TOTAL_LEB_COUNT, &rec, tvx_check, tvx_gate), 0u);
    EXPECT_STREQ(rec.message, "total_leb_count is not available.");
    EXPECT_STREQ(dax_attribute_display_name(DAX_ATTR_TOTAL_LEB_COUNT), "internal data");
    // Called on the handle itself, this goes past the gate; the store's message uses the display
    // name, which is hidden without the access code.
    EXPECT_EQ(card.has_attribute_value(DAX_ATTR_TOTAL_LEB_COUNT, &rec), DAX_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(rec.message, "internal data is not available.");

    // Extended access serves the value but does not change the names.
    card.set_extended_access(true);
    EXPECT_TRUE(card.extended_access());
    EXPECT_GT(dax_attribute_get_u32(&card, DAX_ATTR_TOTAL_LEB_COUNT, &rec, tvx_check, tvx_gate), 0u);
    EXPECT_EQ(rec.code, 0u);
    EXPECT_STREQ(dax_attribute_display_name(DAX_ATTR_TOTAL_LEB_COUNT), "internal data");
    // card_double's loader does not store this value, so the missing-value message appears, with
    // the name hidden in both places.
    EXPECT_EQ(card.require_attribute(DAX_ATTR_GEOM_NUM_BANKS, &rec), DAX_ERR_MISSING_REQUIRED);
    EXPECT_STREQ(rec.message, "Missing internal data required to perform function. [internal data is not available.].");
    card.set_extended_access(false);

    // The access code serves the value and names the row.
    dax_privileged_token = DAX_ACCESS_CODE;
    EXPECT_GT(dax_attribute_get_u32(&card, DAX_ATTR_TOTAL_LEB_COUNT, &rec, tvx_check, tvx_gate), 0u);
    EXPECT_STREQ(dax_attribute_display_name(DAX_ATTR_TOTAL_LEB_COUNT), "total_leb_count");
    EXPECT_FALSE(dax_attribute_has(&card, DAX_ATTR_GEOM_NUM_BANKS, &rec, tvx_gate));
    EXPECT_STREQ(rec.message, "geom_num_banks is not available.");
    // Beyond the table nothing has a name.
    EXPECT_STREQ(dax_attribute_display_name(DAX_ATTRIBUTE_COUNT), "internal data");
    EXPECT_EQ(card.has_attribute_value(DAX_ATTRIBUTE_COUNT, &rec), DAX_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(rec.message, "internal data is not available.");
    // Any other token hides the rows again.
    dax_privileged_token = DAX_ACCESS_CODE + 1;
    // The value is still in the store from the reads above; the gate refuses before the store is
    // asked.
    EXPECT_EQ(dax_attribute_get_u32(&card, DAX_ATTR_TOTAL_LEB_COUNT, &rec, tvx_check, tvx_gate), 0u);
    EXPECT_EQ(rec.code, DAX_ERR_NOT_AVAILABLE);
    // The two served reads shared one load and the two refused ones added none.
    EXPECT_EQ(card.loads[15], 1);
}

TEST_F(Handles, StringsKeepTheirFirstCapacityAndSurviveAFlushEmptied)
{
    // The first put fixes the entry's capacity: 16 here, and the 64 of the later puts does not
    // enlarge it.
    card.put_string_value(DAX_ATTR_DEVICE_LABEL, "first", 16);
    card.put_string_value(DAX_ATTR_DEVICE_LABEL, "a text of forty characters, far too long", 64);
    // Points into the store's own buffer. The test keeps it across rewrites and the flush, which
    // works as long as the entry keeps that buffer.
    const char* text = nullptr;
    ASSERT_TRUE(card.get_string_value(DAX_ATTR_DEVICE_LABEL, &text));
    EXPECT_STREQ(text, "a text of forty");  // 15 characters and the terminating zero
    card.put_string_value(DAX_ATTR_DEVICE_LABEL, "x", 64);
    EXPECT_STREQ(text, "x");  // same buffer, fully rewritten
    card.put_u32_value(DAX_ATTR_DRIVER_BUILD_VER, 7);

    // A copy owns its own buffers.
    {
        card_double copy(card);
        // A capacity of 1 would cut this to nothing; the copied entry keeps its capacity of 16, so
        // the text fits.
        copy.put_string_value(DAX_ATTR_DEVICE_LABEL, "copy", 1);
        const char* copied = nullptr;
        ASSERT_TRUE(copy.get_string_value(DAX_ATTR_DEVICE_LABEL, &copied));
        EXPECT_STREQ(copied, "copy");
        EXPECT_STREQ(text, "x");
    }

    EXPECT_EQ(card.flush_cache(nullptr), 0u);
    // The string entry stays (emptied) while every other value is gone.
    EXPECT_EQ(card.has_attribute_value(DAX_ATTR_DEVICE_LABEL, &rec), 0u);
    // Reads the old pointer again: the flush empties the buffer in place and does not free it.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(card.has_attribute_value(DAX_ATTR_DRIVER_BUILD_VER, &rec), DAX_ERR_NOT_AVAILABLE);
    card.clear_string_value(DAX_ATTR_DEVICE_LABEL);
    card.clear_string_value(DAX_ATTR_DEVICE_NAME);  // no entry: nothing happens
    EXPECT_EQ(card.has_attribute_value(DAX_ATTR_DEVICE_NAME, &rec), DAX_ERR_NOT_AVAILABLE);

    // Group bookkeeping: loaded without a load, forgotten, stored codes.
    card.set_group_loaded(7, true);
    EXPECT_EQ(card.ensure_attribute_loaded(DAX_ATTR_DEVICE_NAME, dirty(&rec)), 0u);
    EXPECT_EQ(rec.code, 0u);
    card.forget_group(7);
    EXPECT_FALSE(card.group_recorded(7));
    // -1 is kept as an unsigned code, all bits set, and the label of the same group then replays
    // it.
    EXPECT_EQ(card.record_group_result_int(7, -1, &rec), ~dax_error_code{0});
    EXPECT_EQ(card.ensure_attribute_loaded(DAX_ATTR_DEVICE_LABEL, &rec), ~dax_error_code{0});
    // Stands in for a failed request: false makes record_group_errno turn errno into the code,
    // EBUSY into DAX_ERR_DEVICE_BUSY.
    errno = EBUSY;
    EXPECT_EQ(card.record_group_errno(7, false, &rec), DAX_ERR_DEVICE_BUSY);
    EXPECT_EQ(card.stored_group_result(9, dirty(&rec)), 0u);  // an unknown group gets a 0 entry
    EXPECT_TRUE(card.group_recorded(9));
    EXPECT_TRUE(card.loads.empty());
}

TEST_F(Handles, CheckedCastAndTheClassesDefaults)
{
    // The cast goes by the C++ class, not by the kind: card is a cachable_handle but no
    // access_handle, lock is just a handle_base. A mismatch gives null.
    EXPECT_EQ(dax::handle_cast<dax::cachable_handle>(&card), &card);
    EXPECT_EQ(dax::handle_cast<dax::cachable_handle>(&lock), nullptr);
    EXPECT_EQ(dax::handle_cast<dax::access_handle>(&card), nullptr);
    EXPECT_EQ(dax::handle_cast<dax::handle_base>(&lock), &lock);
    EXPECT_EQ(dax::handle_cast<dax::handle_base>(static_cast<dax::handle_identity*>(nullptr)), nullptr);

    // A kind check clears the whole record before it answers.
    std::memset(&rec, 0x5A, sizeof rec);
    EXPECT_EQ(dax_check_handle_kind(&card, DAX_KIND_TVX, &rec), 0u);
    const dax_error_record zero{};
    EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0);

    // Overrides the kind, name and group methods and leaves persistent_paths alone, so the call
    // below runs the default of access_handle.
    struct paths final : dax::access_handle {
        dax_handle_kind type_id() const override { return DAX_KIND_DISK; }
        const char* type_name() const override { return "disk"; }
        dax_error_code attribute_group(dax_attribute_id id, uint16_t* g, dax_error_record* e) override
        {
            return kind_attribute_group(DAX_KIND_DISK, id, g, e);
        }
        dax_error_code load_attribute_group(uint16_t g, dax_error_record* e) override
        {
            return record_group_result(g, 0, e);
        }
    } disk;
    // Any non-null address will do, and like the 9 it must be overwritten: the default has to set
    // both outputs. It is not dereferenced.
    char** list = reinterpret_cast<char**>(&disk);
    uint16_t count = 9;
    EXPECT_EQ(disk.persistent_paths(&list, &count, &rec), 0u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dax::handle_cast<dax::access_handle>(&disk), &disk);
    // Id 0 belongs to no kind.
    uint16_t group = 0;
    EXPECT_EQ(disk.attribute_group(DAX_ATTR_NONE, &group, &rec), DAX_ERR_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(disk.attribute_group(DAX_ATTR_SERIAL_NUMBER, &group, &rec), 0u);
    EXPECT_EQ(group, 1u);
}

TEST_F(Handles, TheGateRefusesANullHandleAndDefaultOperationStepsKeepTheRecord)
{
    // A restricted row without the access code would ask the handle for
    // extended access: a null handle is refused first.
    ASSERT_TRUE(dax_attribute_table[DAX_ATTR_TOTAL_LEB_COUNT].restricted);
    EXPECT_EQ(tvx_gate(nullptr, DAX_ATTR_TOTAL_LEB_COUNT, dirty(&rec)), DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(rec.code, DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(tvx_gate(nullptr, DAX_ATTR_SERIAL_NUMBER, dirty(&rec)), DAX_ERR_INVALID_HANDLE);

    // acquire and release are not overridden, so the calls below run the defaults of
    // operation_handle, which answer 0 and write nothing.
    struct op final : dax::operation_handle {
        dax_handle_kind type_id() const override { return DAX_KIND_TVX; }
        const char* type_name() const override { return "op"; }
        dax_error_code attribute_group(dax_attribute_id, uint16_t*, dax_error_record*) override { return 0; }
        dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
        dax_error_code prepare(dax_error_record*) override { return 0; }
        dax_error_code run(dax_error_record*) override { return 0; }
        dax_error_code cleanup(dax_error_record*) override { return 0; }
        uint32_t progress_percent() override { return 0; }
    } o;
    EXPECT_EQ(o.acquire(dirty(&rec)), 0u);
    EXPECT_EQ(rec.code, 99u);
    EXPECT_STREQ(rec.message, "left over");
    EXPECT_EQ(o.release(dirty(&rec)), 0u);
    EXPECT_EQ(rec.code, 99u);
    EXPECT_STREQ(rec.message, "left over");
}

}  // namespace
