// The log routine: debugger output, system-log events by level, verbose
// logging, provider enabling and the pre-provider error-log form.
#include <gtest/gtest.h>

#include <string>

#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_print.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/tests/support/temp_root.h"

namespace kern = talvex::kern;
using kern::testing::DebugCapture;
using kern::testing::VirtualKernelTest;

namespace {

// Gives each test a registered event provider and verbose logging. The globals that tests change
// are put back afterwards, because they outlive the fixture.
class KvklPrint : public VirtualKernelTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, as the provider is registered with the virtual kernel it
        // sets up. TearDown runs in the opposite order.
        VirtualKernelTest::SetUp();
        kvkl_etw_register();
        kvkl_log_verbose = 1;
    }
    void TearDown() override
    {
        kvkl_etw_unregister();
        kvkl_log_verbose = 1;
        // One test lowers the version to reach the older logging form. Without this reset the
        // tests after it would take that path as well.
        vkl_os_version_info.major = 10;
        // That same test points this at a local variable, so the pointer must not survive it.
        vkl_driver_object = nullptr;
        VirtualKernelTest::TearDown();
    }
    // (event id, message) of every event written so far.
    std::vector<std::pair<uint32_t, std::string>> events()
    {
        std::vector<std::pair<uint32_t, std::string>> v;
        for (const auto& r : kern::eventlog_read()) v.emplace_back(r.event_id, r.message);
        return v;
    }
};

TEST_F(KvklPrint, EachLevelReachesTheDebuggerAndItsEvent)
{
    DebugCapture dbg(root_);
    // Level 2 is a warning and level 3 an error. Any other value, including 4 and -1, is logged as
    // information. The event system counts the other way round: 2 is error, 3 warning and 4
    // information.
    struct Case {
        int level;
        uint32_t event;  // 0: none
        uint32_t etw_level;
    } cases[] = {{0, 4, 4}, {1, 4, 4}, {2, 5, 3}, {3, 6, 2}, {4, 4, 4}, {-1, 4, 4}};
    for (const Case& c : cases) kvkl_print("kcd0: message at level %d\n", c.level, c.level);
    auto recs = kern::eventlog_read();
    // One record is expected for each call, in call order. This has to be an ASSERT because the
    // loop uses the same index for records and cases.
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < recs.size(); i++) {
        const std::string text = "kcd0: message at level " + std::to_string(cases[i].level) + "\n";
        EXPECT_EQ(recs[i].event_id, cases[i].event) << cases[i].level;
        EXPECT_EQ(recs[i].level, cases[i].etw_level) << cases[i].level;
        EXPECT_EQ(recs[i].message, text);
        EXPECT_EQ(recs[i].provider, "Varkel_Event_Provider");
        // An ASSERT again, since the next checks read the first data item.
        ASSERT_FALSE(recs[i].data.empty());
        EXPECT_EQ(recs[i].data[0].first, "EventString");
        EXPECT_EQ(recs[i].data[0].second, text);
        EXPECT_TRUE(dbg.contains(text));
    }
}

TEST_F(KvklPrint, VerboseOffKeepsLevelZeroInTheDebuggerOnly)
{
    DebugCapture dbg(root_);
    // With verbose off, level 0 is dropped from the system log while level 1 is kept, although
    // both are information there.
    kvkl_log_verbose = 0;
    kvkl_print("zero\n", 0);
    kvkl_print("one\n", 1);
    EXPECT_TRUE(dbg.contains("zero\n"));
    EXPECT_TRUE(dbg.contains("one\n"));
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], std::make_pair(4u, std::string("one\n")));
}

TEST_F(KvklPrint, OnlyEnabledEventClassesAreWritten)
{
    // A class is enabled when its severity is within `level` (0 admits all levels), its keyword
    // shares a bit with `any` (0 matches everything), and it has all the bits of `all`. The row
    // with `all` ending in 1 fails because the events lack that lowest bit.
    struct Case {
        const char* what;
        int enabled;
        uint8_t level;
        uint64_t any, all;
        // Information is bit 0x2, warning 0x4 and error 0x8, so all three together give 0xE.
        uint32_t mask;
    } cases[] = {
        {"system log default", 1, 4, 0x8000000000000000ull, 0, 0xE},
        {"all levels", 1, 0, 0, 0, 0xE},
        {"warnings and errors", 1, 3, 0, 0, 0xC},
        {"errors only", 1, 2, 0, 0, 0x8},
        {"other keyword", 1, 4, 0x1, 0, 0},
        {"keyword all-mask not met", 1, 4, 0x8000000000000000ull, 0x8000000000000001ull, 0},
        {"disabled", 0, 4, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The callback is called directly with the values of an enable request. The last row
        // leaves the provider disabled, and the check after the loop relies on that.
        kvkl_etw_enable_callback(c.enabled, c.level, c.any, c.all);
        EXPECT_EQ(kvkl_etw_enable_mask(), c.mask) << c.what;
    }
    // Disabled: the debugger still gets everything, the log nothing.
    DebugCapture dbg(root_);
    kvkl_print("quiet\n", 3);
    EXPECT_TRUE(dbg.contains("quiet\n"));
    EXPECT_TRUE(events().empty());
    // Level 3 admits warnings and errors, so the information message is held back and two events
    // remain, with ids 5 and 6.
    kvkl_etw_enable_callback(1, 3, 0, 0);
    kvkl_print("info\n", 1);
    kvkl_print("warn\n", 2);
    kvkl_print("err\n", 3);
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].first, 5u);
    EXPECT_EQ(ev[1].first, 6u);
}

TEST_F(KvklPrint, NothingIsWrittenWithoutARegisteredProvider)
{
    // TearDown unregisters once more, so a second call in a row has to be harmless.
    kvkl_etw_unregister();
    kvkl_print("lost\n", 3);
    EXPECT_TRUE(events().empty());
}

TEST_F(KvklPrint, BeforeEventProvidersMessagesBecomeShortErrorLogEntries)
{
    // A major version of 5 selects the error-log form in place of event providers.
    vkl_os_version_info.major = 5;
    int dummy_driver;
    vkl_driver_object = &dummy_driver;
    // Longer than an entry can hold, so the cut is visible: 95 of the 200 characters remain.
    const std::string long_text(200, 'x');
    kvkl_print("%s", 3, long_text.c_str());
    kvkl_print("warn", 2);
    kvkl_print("info", 0);
    auto recs = kern::eventlog_read();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].event_id, KVKL_ERRLOG_ERROR);
    EXPECT_EQ(recs[0].message, std::string(95, 'x')) << "cut to 95 characters";
    EXPECT_EQ(recs[1].event_id, KVKL_ERRLOG_WARNING);
    EXPECT_EQ(recs[2].event_id, KVKL_ERRLOG_INFO);
}

}  // namespace
