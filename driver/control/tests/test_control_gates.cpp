// The two gates in front of every control request, request by request: what
// the IOCTL lock and minimal mode let through. The table is the protocol's
// answer for every number of the catalogue, for the entry's own portable
// requests (which pass the same gates) and for a number nobody serves; a
// refused request is answered EINVAL with the gate's message and reaches no
// handler, whether the dispatcher gates it or the entry asks the gates alone.
#include "driver/board/board_chan.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "os/kernel/eventlog.h"
#include "driver/control/tests/support/debug_output.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// One request and the two answers expected for it. The flags are independent, and the answer for a
// pipeline both locked and minimal is worked out from them in the test, not stored.
struct GateRow {
    // Used only to label failures; the number is what the gates are asked about.
    const char* name;
    // The complete request number, exactly as a caller passes it. It must be unique in the table.
    uint32_t number;
    bool when_locked;  // served while a caller holds the IOCTL lock
    bool when_minimal;  // served while the pipeline runs in minimal mode
};

// Each row ends with when_locked, then when_minimal. The answers are written out by hand rather
// than taken from the gates, so a change in either gate shows up as a failing row. GET_DEVICE_INFO
// is the one row served under the lock but refused in minimal mode, which makes it the row that
// tells the order of the gates apart from the other side. A request added to the catalogue needs a
// row here as well.
const GateRow kGates[] = {
    {"GET_CHANNEL_COUNT", VARKEL_IOCTL_GET_CHANNEL_COUNT, true, true},
    {"GET_CHANNEL_INFO", VARKEL_IOCTL_GET_CHANNEL_INFO, false, true},
    {"LL_REQUEST", VARKEL_IOCTL_LL_REQUEST, false, false},
    {"ADD_MEL_EVENT", VARKEL_IOCTL_ADD_MEL_EVENT, false, false},
    {"GET_LEB_MAP_ENTRIES", VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, false, false},
    {"UPDATE_LEB_MAP", VARKEL_IOCTL_UPDATE_LEB_MAP, false, false},
    {"RESET_LEB_MAP", VARKEL_IOCTL_RESET_LEB_MAP, false, false},
    {"DUMP_REGISTERS", VARKEL_IOCTL_DUMP_REGISTERS, false, false},
    {"RESERVED_09", VARKEL_IOCTL_RESERVED_09, false, false},
    {"SET_CONTROL_0A", VARKEL_IOCTL_SET_CONTROL_0A, false, false},
    {"CHANNEL_OPEN", VARKEL_IOCTL_CHANNEL_OPEN, false, false},
    {"CHANNEL_CLOSE", VARKEL_IOCTL_CHANNEL_CLOSE, false, false},
    {"RESET_CHANNEL", VARKEL_IOCTL_RESET_CHANNEL, false, false},
    {"QUERY_MEL", VARKEL_IOCTL_QUERY_MEL, false, false},
    {"CHECK_LEB_MAP", VARKEL_IOCTL_CHECK_LEB_MAP, false, false},
    {"GET_PCI_INFO", VARKEL_IOCTL_GET_PCI_INFO, true, true},
    {"BEACON", VARKEL_IOCTL_BEACON, false, true},
    {"GET_SENSORS", VARKEL_IOCTL_GET_SENSORS, false, true},
    {"RESERVED_13", VARKEL_IOCTL_RESERVED_13, false, false},
    {"GET_CHANNEL_STATUS", VARKEL_IOCTL_GET_CHANNEL_STATUS, true, true},
    {"GET_DRIVER_VERSION_STRING", VARKEL_IOCTL_GET_DRIVER_VERSION_STRING, true, true},
    {"GET_API_VERSION", VARKEL_IOCTL_GET_API_VERSION, true, true},
    {"GET_POWER_STATUS", VARKEL_IOCTL_GET_POWER_STATUS, false, true},
    {"GET_ADAPTER_INFO", VARKEL_IOCTL_GET_ADAPTER_INFO, true, true},
    {"GET_DEVICE_INFO", VARKEL_IOCTL_GET_DEVICE_INFO, true, false},
    {"GET_NAND_ID", VARKEL_IOCTL_GET_NAND_ID, false, true},
    {"GET_RESERVED_1E", VARKEL_IOCTL_GET_RESERVED_1E, false, true},
    {"GET_PRODUCT_INFO", VARKEL_IOCTL_GET_PRODUCT_INFO, true, true},
    {"GET_FW_VERSION", VARKEL_IOCTL_GET_FW_VERSION, true, true},
    {"GET_CONFIG_WORDS", VARKEL_IOCTL_GET_CONFIG_WORDS, true, true},
    {"READ_MID", VARKEL_IOCTL_READ_MID, true, true},
    {"CLEAR_MID", VARKEL_IOCTL_CLEAR_MID, false, false},
    {"GET_THROTTLE_STATS", VARKEL_IOCTL_GET_THROTTLE_STATS, false, false},
    {"HAS_LEB_MAP", VARKEL_IOCTL_HAS_LEB_MAP, false, false},
    {"RELOAD_MID", VARKEL_IOCTL_RELOAD_MID, false, false},
    {"GET_USAGE_STATS", VARKEL_IOCTL_GET_USAGE_STATS, false, false},
    {"GET_CHANNEL_MODES", VARKEL_IOCTL_GET_CHANNEL_MODES, false, true},
    {"READ_PCI_CONFIG_SELF", VARKEL_IOCTL_READ_PCI_CONFIG_SELF, false, true},
    {"WRITE_PCI_CONFIG_SELF", VARKEL_IOCTL_WRITE_PCI_CONFIG_SELF, false, true},
    {"READ_REGISTER", VARKEL_IOCTL_READ_REGISTER, true, true},
    {"WRITE_REGISTER", VARKEL_IOCTL_WRITE_REGISTER, true, true},
    {"REGISTER_BATCH", VARKEL_IOCTL_REGISTER_BATCH, true, true},
    {"GET_DRIVER_VERSION", VARKEL_IOCTL_GET_DRIVER_VERSION, true, true},
    {"LOCK", VARKEL_IOCTL_LOCK, true, true},
    {"SETPOINTS", VARKEL_IOCTL_SETPOINTS, false, false},
    {"GET_PARAM_COUNT", VARKEL_IOCTL_GET_PARAM_COUNT, false, true},
    {"GET_PARAM", VARKEL_IOCTL_GET_PARAM, false, true},
    {"SET_PARAM", VARKEL_IOCTL_SET_PARAM, false, true},
    {"GET_HISTORY", VARKEL_IOCTL_GET_HISTORY, false, false},
    {"CLEAR_POWER_PEAKS", VARKEL_IOCTL_CLEAR_POWER_PEAKS, false, false},
    {"GET_PARAM_NAMES", VARKEL_IOCTL_GET_PARAM_NAMES, false, true},
    {"GET_POWER_INFO", VARKEL_IOCTL_GET_POWER_INFO, false, false},
    {"CONTROL_3C", VARKEL_IOCTL_CONTROL_3C, false, false},
    {"GET_REGISTER_PAIR", VARKEL_IOCTL_GET_REGISTER_PAIR, false, false},
    {"SET_WRITE_MODE", VARKEL_IOCTL_SET_WRITE_MODE, false, false},
    {"GET_MID_LOCATIONS", VARKEL_IOCTL_GET_MID_LOCATIONS, true, true},
    {"FORMAT_QUERY", VARKEL_IOCTL_FORMAT_QUERY, false, false},
    {"FORMAT", VARKEL_IOCTL_FORMAT, false, false},
    {"GET_FORMAT_INFO", VARKEL_IOCTL_GET_FORMAT_INFO, false, false},
    {"CONTROL_60", VARKEL_IOCTL_CONTROL_60, true, true},
    {"GET_PCIE_CAPS", VARKEL_IOCTL_GET_PCIE_CAPS, true, true},
    {"GET_PCIE_LINK", VARKEL_IOCTL_GET_PCIE_LINK, true, true},
    {"GET_GROOMER_STATE", VARKEL_IOCTL_GET_GROOMER_STATE, false, false},
    {"TRIM", VARKEL_IOCTL_TRIM, false, false},
    {"INFO_PROC", VARKEL_IOCTL_INFO_PROC, true, true},
    {"CHANNEL_COMMAND", VARKEL_IOCTL_CHANNEL_COMMAND, false, false},
    {"GET_ERASE_CONTROL", VARKEL_IOCTL_GET_ERASE_CONTROL, false, false},
    {"ERASE_CONTROL", VARKEL_IOCTL_ERASE_CONTROL, false, false},
    {"GET_CONTROL_6A", VARKEL_IOCTL_GET_CONTROL_6A, false, false},
    {"GROOM_LEB", VARKEL_IOCTL_GROOM_LEB, false, false},
    {"GROOM_APPEND_LEB", VARKEL_IOCTL_GROOM_APPEND_LEB, false, false},
    {"GET_APPEND_LEB", VARKEL_IOCTL_GET_APPEND_LEB, false, false},
    {"DEVICE_STATUS", VARKEL_IOCTL_DEVICE_STATUS, true, true},
    {"CONTROL_70", VARKEL_IOCTL_CONTROL_70, false, false},
    {"GET_LEB_STATE", VARKEL_IOCTL_GET_LEB_STATE, false, false},
    {"GET_NV_DATA_STATE", VARKEL_IOCTL_GET_NV_DATA_STATE, false, false},
    {"GET_HISTORY_SUMMARY", VARKEL_IOCTL_GET_HISTORY_SUMMARY, false, false},
    {"GET_MAPPED_RANGES", VARKEL_IOCTL_GET_MAPPED_RANGES, false, false},
    {"ECHO", VARKEL_IOCTL_ECHO, false, false},
    {"GET_LEB_INFO", VARKEL_IOCTL_GET_LEB_INFO, false, false},
    {"GET_LEB_ADDRESS_INFO", VARKEL_IOCTL_GET_LEB_ADDRESS_INFO, false, false},
    {"ADDRESS_TO_PAD", VARKEL_IOCTL_ADDRESS_TO_PAD, false, false},
    {"CONVERT_ADDRESS", VARKEL_IOCTL_CONVERT_ADDRESS, false, false},
    {"GET_MODES", VARKEL_IOCTL_GET_MODES, false, false},
    {"SET_GOVERNOR", VARKEL_IOCTL_SET_GOVERNOR, false, false},
    {"GET_GOVERNOR", VARKEL_IOCTL_GET_GOVERNOR, false, false},
    {"RESERVED_87", VARKEL_IOCTL_RESERVED_87, false, false},
    {"GET_ERASE_COUNTS", VARKEL_IOCTL_GET_ERASE_COUNTS, false, false},
    {"SET_ERASE_COUNTS", VARKEL_IOCTL_SET_ERASE_COUNTS, false, false},
    {"CONTROL_8A", VARKEL_IOCTL_CONTROL_8A, false, false},
    {"LOAD_BLOCK_TABLE", VARKEL_IOCTL_LOAD_BLOCK_TABLE, false, false},
    {"CONTROL_8C", VARKEL_IOCTL_CONTROL_8C, false, false},
    {"GET_LEB_RECORDS", VARKEL_IOCTL_GET_LEB_RECORDS, false, false},
    {"SET_CONTROL_8E", VARKEL_IOCTL_SET_CONTROL_8E, false, false},
    {"RESERVED_8F", VARKEL_IOCTL_RESERVED_8F, false, false},
    {"SET_LEB_WORD", VARKEL_IOCTL_SET_LEB_WORD, false, false},
    {"GET_LEB_WORD", VARKEL_IOCTL_GET_LEB_WORD, false, false},
    {"GET_SMP_VERSION", VARKEL_IOCTL_GET_SMP_VERSION, false, true},
    {"FORGET_LEB_MAP", VARKEL_IOCTL_FORGET_LEB_MAP, false, false},
    {"CONTROL_94", VARKEL_IOCTL_CONTROL_94, false, false},
    {"ATTACH", VARKEL_IOCTL_ATTACH, false, false},
    {"DETACH", VARKEL_IOCTL_DETACH, false, false},
    {"DETACH_PREPARE", VARKEL_IOCTL_DETACH_PREPARE, false, false},
    {"READ_HISTORY", VARKEL_IOCTL_READ_HISTORY, false, false},
    {"WRITE_HISTORY", VARKEL_IOCTL_WRITE_HISTORY, false, false},
    {"GET_BOARD_IDS", VARKEL_IOCTL_GET_BOARD_IDS, true, true},
    {"GET_LEB_HEADER_IDS", VARKEL_IOCTL_GET_LEB_HEADER_IDS, false, false},
    {"PSTORE_GET_INFO", VARKEL_IOCTL_PSTORE_GET_INFO, false, false},
    {"PSTORE_CREATE", VARKEL_IOCTL_PSTORE_CREATE, false, false},
    {"PSTORE_WRITE_RAW", VARKEL_IOCTL_PSTORE_WRITE_RAW, false, false},
    {"PSTORE_READ_RAW", VARKEL_IOCTL_PSTORE_READ_RAW, false, false},
    {"PSTORE_DELETE_VALUE", VARKEL_IOCTL_PSTORE_DELETE_VALUE, false, false},
    {"PSTORE_FIRST_KEY", VARKEL_IOCTL_PSTORE_FIRST_KEY, false, false},
    {"PSTORE_NEXT_KEY", VARKEL_IOCTL_PSTORE_NEXT_KEY, false, false},
    {"PSTORE_OPEN_CLIENT", VARKEL_IOCTL_PSTORE_OPEN_CLIENT, false, false},
    {"VSU_CREATE", VARKEL_IOCTL_VSU_CREATE, false, false},
    {"VSU_DELETE", VARKEL_IOCTL_VSU_DELETE, false, false},
    {"VSU_GET_INFO", VARKEL_IOCTL_VSU_GET_INFO, false, false},
    {"VSU_LIST", VARKEL_IOCTL_VSU_LIST, false, false},
    {"VSU_TRIM", VARKEL_IOCTL_VSU_TRIM, false, false},
    {"VSU_STATUS", VARKEL_IOCTL_VSU_STATUS, false, false},
    // The entry's own portable requests.
    {"CHECKER_MESSAGE", VARKEL_IOCTL_CHECKER_MESSAGE, false, false},
    {"READ_PCI_CONFIG", VARKEL_IOCTL_READ_PCI_CONFIG, false, true},
    {"WRITE_PCI_CONFIG", VARKEL_IOCTL_WRITE_PCI_CONFIG, false, true},
    {"CHECKER_RANGE", VARKEL_IOCTL_CHECKER_RANGE, false, false},
    {"CHECKER_BITMAP", VARKEL_IOCTL_CHECKER_BITMAP, false, false},
    // A number nobody serves.
    {"unknown", 0x80046877u, false, false},
};

// Keeps the table and the catalogue in step, so that the gate test below cannot pass simply
// because a request was left out of it.
TEST(ControlGates, EveryCatalogueNumberHasItsRow)
{
    std::set<uint32_t> rows;
    // The insertion reports false when the number is already present, so a row pasted twice fails
    // under its own name.
    for (const GateRow& g : kGates) EXPECT_TRUE(rows.insert(g.number).second) << g.name;
    // A set holds a number at most once, so the count is 1 when the row exists and 0 when it is
    // missing.
    for (const varkel_ioctl_catalogue_row& r : varkel_ioctl_catalogue) EXPECT_EQ(rows.count(r.number), 1u) << r.name;
    // The six extra rows are the five portable requests and the unknown number. With the rows
    // known to be unique, this catches a row left behind after its request has gone from the
    // catalogue. Adding another portable request means raising the 6.
    EXPECT_EQ(std::size(kGates), std::size(varkel_ioctl_catalogue) + 6);
}

// A zeroed pipeline with a single channel and captured output. Nothing else is set up, which is
// enough for the gates but not for the handlers behind them.
class ControlGatesOnAChannel : public DebugOutputTest {
protected:
    void SetUp() override
    {
        // Runs first so that the capture is in place before the test asks for any output.
        DebugOutputTest::SetUp();
        // The link is made in both directions: the pipeline lists the channel, and the channel
        // leads back to the pipeline whose mode and name the gates need.
        pipe_.channels[0] = &dev_;
        dev_.pipeline = &pipe_;
        // The name opens every refusal message, and the expected lines in the test spell it out
        // again; the two must change together.
        std::snprintf(pipe_.name, sizeof pipe_.name, "kcd3");
    }
    // Puts the channel into one of the four states. Both settings are written on each call, so
    // nothing carries over from the state before.
    void set_mode(bool locked, bool minimal)
    {
        // A count of 1 stands for one caller holding the lock. It belongs to the channel, while
        // the minimal mode bit belongs to the pipeline.
        pellix_board_chan_of(&dev_)->ioctl_lock_count = locked ? 1 : 0;
        pipe_.pellix_minimal_mode_reason = minimal ? uint32_t{PELLIX_MINIMAL_MODE} : 0u;
    }
    pellix_pipeline pipe_{};
    nand_dev dev_{};
};

// The gates' answers, and the dispatcher's refusal of each number they
// refuse (only refusals are sent: an allowed number would run its handler on
// this bare channel). The lock is looked at first.
TEST_F(ControlGatesOnAChannel, EachStateLetsThroughExactlyItsRequests)
{
    for (const GateRow& g : kGates) {
        SCOPED_TRACE(g.name);
        // This answer depends on the number alone, so it can be checked before any state is set.
        // The minimal mode check also takes the pipeline, and is asked in both modes.
        EXPECT_EQ(vkl_ioctl_allowed_in_lock_mode(g.number), g.when_locked);
        set_mode(false, true);
        EXPECT_EQ(vkl_ioctl_allowed_in_minimal_mode(&pipe_, g.number), g.when_minimal);
        set_mode(false, false);
        EXPECT_TRUE(vkl_ioctl_allowed_in_minimal_mode(&pipe_, g.number));  // not in minimal mode: no gate
        // The expected outcome in each state. For the first state the message serves only as a
        // failure label, since an allowed request prints nothing. In the last state the message
        // shows which gate spoke: a request the lock refuses gets the lock message even if minimal
        // mode would refuse it too, and the minimal message appears only for one that passes the
        // lock. GET_DEVICE_INFO gets the minimal message there, GET_SENSORS the lock message.
        const struct {
            bool locked, minimal, allowed;
            const char* message;
        } states[] = {
            {false, false, true, "passes"},
            {true, false, g.when_locked, "unsupported in lock mode"},
            {false, true, g.when_minimal, "unsupported in minimal mode"},
            {true, true, g.when_locked && g.when_minimal,
             g.when_locked ? "unsupported in minimal mode" : "unsupported in lock mode"},
        };
        for (const auto& s : states) {
            set_mode(s.locked, s.minimal);
            char line[96];
            // For the unknown number under the lock this gives "kcd3: IOCTL 0x80046877 unsupported
            // in lock mode" and a newline.
            std::snprintf(line, sizeof line, "kcd3: IOCTL 0x%x %s\n", g.number, s.message);
            // The gates alone, as the entry applies them before another dispatcher.
            size_t before = output().size();
            EXPECT_EQ(control_ioctl_gate(&dev_, g.number), s.allowed ? 0 : -EINVAL) << s.message;
            // The capture grows through the whole test, so only the text added since the mark is
            // compared. Equality rather than a search means an allowed request must print nothing
            // and a refused one exactly one line.
            EXPECT_EQ(output().substr(before), s.allowed ? "" : line);
            // Past this point the request goes to the real dispatcher, so allowed ones must stop
            // here.
            if (s.allowed) continue;
            before = output().size();
            uint8_t buffer[64] = {};
            EXPECT_EQ(control_ioctl(&dev_, g.number, buffer), -EINVAL) << s.message;
            // The same single line as from the gates alone: a second message, or output from a
            // handler, would break the match.
            EXPECT_EQ(output().substr(before), line);
        }
        // Both gates are open again before the next row begins.
        set_mode(false, false);
    }
    // Without a channel nothing passes.
    const size_t before = output().size();
    // The request number is arbitrary here. The message has no name in front because, without a
    // channel, there is no pipeline to take one from.
    EXPECT_EQ(control_ioctl_gate(nullptr, VARKEL_IOCTL_CHECKER_RANGE), -EINVAL);
    EXPECT_EQ(output().substr(before), "control_ioctl() nand_dev is NULL\n");
}

}  // namespace
