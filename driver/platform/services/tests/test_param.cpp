// Module parameters: record layouts, the table, get/set by name, the name
// list, list parsing and the flash-format guard.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/le_bytes.h"

namespace {

// Clears the whole record including its padding, so that string fields are terminated and byte
// comparisons see no leftovers. Suitable for plain C records only, because memset overwrites every
// member.
template <class T>
std::unique_ptr<T> zeroed()
{
    auto p = std::make_unique<T>();
    memset(p.get(), 0, sizeof(T));
    return p;
}

// Builds the parameter table anew for each test, which puts the variables behind it back to their
// defaults. The helpers return or pass on the code of the get and set calls, so that tests can
// check refusals as well.
class Params : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kvkl_param_table_init(), 0); }
    // A test that fails between starting and stopping a channel leaves it counted as running,
    // which would block flash-format changes in the tests after it. Channels are therefore stopped
    // one by one until none is left, before the table goes away.
    void TearDown() override
    {
        while (kvkl_param_channels_running()) kvkl_param_channel_stop();
        kvkl_param_table_fini();
    }

    static int set_int(const char* name, int32_t v, uint64_t marker = 0)
    {
        auto r = zeroed<varkel_ioctl_param_set>();
        strcpy(r->name, name);
        r->kind = VARKEL_PARAM_KIND_INT;
        r->value.i = v;
        r->set_marker = marker;
        return kvkl_param_set(r.get());
    }
    static int set_str(const char* name, const std::string& v)
    {
        auto r = zeroed<varkel_ioctl_param_set>();
        strcpy(r->name, name);
        r->kind = VARKEL_PARAM_KIND_STRING;
        // Copies no terminator. Shorter texts end at the zeroed rest of the record, while a text
        // that fills the field has no NUL at all, which the 4,224-byte case relies on.
        memcpy(r->value.s, v.data(), std::min<size_t>(v.size(), sizeof r->value.s));
        return kvkl_param_set(r.get());
    }
    // Returns the record in both cases. After a failure its value fields are not an answer, so
    // callers look at rc first.
    static std::unique_ptr<varkel_ioctl_param> get(const char* name, int* rc)
    {
        auto r = zeroed<varkel_ioctl_param>();
        strcpy(r->name, name);
        *rc = kvkl_param_get(r.get());
        return r;
    }
};

TEST_F(Params, GetRecordIsFilledAtItsByteOffsets)
{
    // 6000 differs from the default 5000, the minimum 1024 and the maximum 16384, so a mix-up of
    // these fields shows at the offsets below.
    ASSERT_EQ(set_int("PELLIX_NUM_REQUEST_STRUCTURES", 6000, 0x1122334455667788ull), 0);
    int rc;
    auto r = get("PELLIX_NUM_REQUEST_STRUCTURES", &rc);
    ASSERT_EQ(rc, 0);
    uint8_t raw[8896];
    // The raw buffer has to cover the record exactly; a change to the layout stops the build here.
    static_assert(sizeof raw == sizeof(varkel_ioctl_param));
    memcpy(raw, r.get(), sizeof raw);
    EXPECT_STREQ(reinterpret_cast<char*>(raw + 0), "PELLIX_NUM_REQUEST_STRUCTURES");
    EXPECT_STREQ(reinterpret_cast<char*>(raw + 81), "max_requests");
    EXPECT_EQ(le::get32(raw + 164), 0u);  // read-only
    EXPECT_EQ(le::get32(raw + 168), 5000u);  // default
    EXPECT_EQ(le::get32(raw + 4392), 1u);  // count
    EXPECT_EQ(le::get32(raw + 4396), 0u);  // kind
    EXPECT_STREQ(reinterpret_cast<char*>(raw + 4400), "How many requests pending in pellix");
    EXPECT_EQ(le::get32(raw + 4656), 1024u);  // minimum
    EXPECT_EQ(le::get32(raw + 4660), 16384u);  // maximum
    EXPECT_EQ(le::get32(raw + 4664), 6000u);  // current
    // The marker fills the last eight bytes of the record: 8888 + 8 = 8896. Its eight different
    // bytes would reveal a wrong byte order.
    EXPECT_EQ(le::get64(raw + 8888), 0x1122334455667788ull);
}

TEST_F(Params, SetRecordIsReadAtItsByteOffsets)
{
    // Built byte by byte as a 32-bit caller would lay it out.
    std::vector<uint8_t> raw(4320, 0);
    // Copies the 11 letters without a NUL; the zero-filled buffer terminates the name.
    memcpy(raw.data(), "STRICT_SYNC", 11);
    raw[84] = 0;  // kind 0
    raw[88] = 0xFF;
    raw[89] = 0xFF;
    raw[90] = 0xFF;
    raw[91] = 0xFF;  // -1
    // The other seven bytes of the marker stay zero, so in little-endian order the field reads 42.
    raw[4312] = 0x2A;  // marker 42
    auto rec = zeroed<varkel_ioctl_param_set>();
    memcpy(rec.get(), raw.data(), raw.size());
    // -1 is also the default of this parameter. Starting from 1 makes sure that the -1 checked
    // below came from the record.
    kvkl_param_STRICT_SYNC = 1;
    ASSERT_EQ(kvkl_param_set(rec.get()), 0);
    EXPECT_EQ(kvkl_param_STRICT_SYNC, -1);
    EXPECT_EQ(kvkl_param_table[KVKL_PARAM_IDX_STRICT_SYNC].set_marker, 42u);
}

TEST_F(Params, TableHoldsEveryRowWithItsDefault)
{
    ASSERT_EQ(kvkl_param_count, 60u);
    // Expected values for a sample of the rows. For string rows (kind 2) def is not compared,
    // since their default is checked as an empty text instead, but the minimum and maximum are
    // checked for both kinds.
    struct Row {
        const char* name;
        const char* lower;
        uint32_t kind;
        int32_t def, mn, mx;
        uint32_t ro;
    };
    const Row rows[] = {
        {"WIN_ENABLE_CHECK_DRIVE", "win_enable_check_drive", 0, 1, 0, 1, 0},
        {"STRICT_SYNC", "strict_sync", 0, -1, -1, 1, 0},
        {"PORT_SUPPORTS_PCI_NUMA_INFO", "port_supports_pci_numa_info", 0, 1, 0, 1, 1},
        {"VKL_AFFINITY", "vkl_affinity", 2, 0, 0, 100000, 0},
        {"LOG_SCAN_YIELD_INTERVAL_MSECS", "log_scan_yield_interval_ms", 0, 2000, 0, 2147483647, 1},
        {"WIN_LOG_VERBOSE", "win_log_verbose", 0, 1, 0, 1, 0},
        {"USE_MODULES", "use_modules", 0, -1, -1, 3, 0},
        {"PCIe_GLOBAL_SLOT_POWER_LIMIT", "global_slot_power_limit_mw", 0, 24750, 10000, 99999, 0},
        {"AUTO_ATTACH", "auto_attach", 0, 1, 0, 2, 0},
        {"VKL_EXTERNAL_POWER_OVERRIDE", "external_power_override", 2, 0, 0, 2, 0},
        {"PELLIX_MAX_EBMAP_PROBE", "pellix_max_ebmap_probe", 0, 100, 0, 2147483647, 1},
        {"ENABLE_WRITE_AGGREGATION", "enable_write_aggregation", 0, 0, 0, 1, 0},
        {"FORMAT_CAPACITY_CLASS_MB", "format_capacity_class_mb", 0, 0, 0, 2147483647, 0},
        {"FORMAT_MAX_SIZE_MB", "format_max_size_mb", 0, 0, 0, 2147483647, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int rc;
        auto r = get(row.name, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_STREQ(r->lower_name, row.lower);
        EXPECT_EQ(r->kind, row.kind);
        EXPECT_EQ(r->minimum, row.mn);
        EXPECT_EQ(r->maximum, row.mx);
        EXPECT_EQ(r->read_only, row.ro);
        EXPECT_EQ(r->count, 1u);
        if (row.kind == 0) {
            EXPECT_EQ(r->default_value.i, row.def);
            EXPECT_EQ(r->value.i, row.def);
        } else {
            EXPECT_STREQ(r->default_value.s, "");
            EXPECT_STREQ(r->value.s, "");
        }
    }
    // The variables themselves start at their defaults, also after a rebuild.
    kvkl_param_AUTO_ATTACH = 0;
    // The variables are changed directly and not through a set call, so the rebuild has to write
    // the defaults itself and cannot rely on having seen a change.
    kvkl_param_WIN_LOG_VERBOSE = 0;
    ASSERT_EQ(kvkl_param_table_init(), 0);
    EXPECT_EQ(kvkl_param_AUTO_ATTACH, 1);
    EXPECT_EQ(kvkl_param_WIN_LOG_VERBOSE, 1);
    // Not part of the sample above: the default is checked straight at its variable.
    EXPECT_EQ(kvkl_param_COMPACTION_TIMEOUT_MS, 600000);
}

TEST_F(Params, KernelServiceRowsDriveThoseServices)
{
    // These rows hold the variables the log routine and the thread services read.
    ASSERT_EQ(set_int("WIN_LOG_VERBOSE", 0), 0);
    // The set call used the parameter's name, while the check reads the variable of the log
    // service. Both must be the same storage, otherwise a setting would have no effect there.
    EXPECT_EQ(kvkl_log_verbose, 0);
    ASSERT_EQ(set_int("WIN_DISABLE_ALL_AFFINITY", 1), 0);
    EXPECT_EQ(kvkl_disable_all_affinity, 1);
    ASSERT_EQ(set_int("WIN_PER_CPU_THREAD_PRIORITY", 31), 0);
    EXPECT_EQ(kvkl_per_cpu_thread_priority, 31);
    // 31 is the top of the range and was accepted just before, so 32 is the first value to be
    // refused.
    EXPECT_EQ(set_int("WIN_PER_CPU_THREAD_PRIORITY", 32), -13);
    ASSERT_EQ(kvkl_param_table_init(), 0);
    EXPECT_EQ(kvkl_log_verbose, 1);
    EXPECT_EQ(kvkl_disable_all_affinity, 0);
}

TEST_F(Params, HelpAndLowerNameAreCutToTheirFields)
{
    int rc;
    auto r = get("AUTO_ATTACH", &rc);  // its help text is longer than 255 characters
    ASSERT_EQ(rc, 0);
    // The help field has 256 bytes and keeps 255 characters and a NUL. The next check compares the
    // first 55 characters, so the cut takes off the end of the text.
    EXPECT_EQ(strlen(r->help), 255u);
    EXPECT_EQ(strncmp(r->help, "Automatically attach drive during driver initialization", 55), 0);
}

struct SetCase {
    const char* name;
    int32_t value;
    int rc;
};

TEST_F(Params, IntegerSetsKeepTheirRanges)
{
    // The cases run in order against one table, so an accepted value is the starting point for the
    // next case of the same name. Limits are tested on both sides: 10000 is accepted, 10001 is
    // not.
    const SetCase cases[] = {
        {"GROOMER_LOW_WATER_DELTA_HPCNT", 0, -13},
        {"GROOMER_LOW_WATER_DELTA_HPCNT", 10000, 0},
        {"GROOMER_LOW_WATER_DELTA_HPCNT", 10001, -13},
        {"STRICT_SYNC", -1, 0},
        {"STRICT_SYNC", -2, -13},
        {"WIN_BLOCK_SIZE", 2147483647, 0},
        {"WIN_BLOCK_SIZE", -1, -13},
        {"PELLIX_NUM_REQUEST_STRUCTURES", 1023, -13},
        {"PELLIX_NUM_REQUEST_STRUCTURES", 16384, 0},
        {"NO_SUCH_PARAMETER", 1, -25},
        {"auto_attach", 1, -25},  // lower-case names are not looked up
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.value));
        int32_t before = 0;
        int rc0;
        auto g0 = get(c.name, &rc0);
        // Read before each case and not taken from the default, because earlier cases may have
        // changed the value.
        if (rc0 == 0) before = g0->value.i;
        EXPECT_EQ(set_int(c.name, c.value), c.rc);
        // An unknown name has no record to read back, so the comparison below is skipped.
        if (c.rc == -25) continue;
        int rc;
        auto g = get(c.name, &rc);
        ASSERT_EQ(rc, 0);
        // A refused set must leave the old value: after 10001 is turned down, the parameter still
        // holds 10000.
        EXPECT_EQ(g->value.i, c.rc == 0 ? c.value : before);
    }
    // The variable itself is checked as well. It still holds the last accepted value, although a
    // refused case and sets of other parameters came after it.
    EXPECT_EQ(kvkl_param_GROOMER_LOW_WATER_DELTA_HPCNT, 10000);
}

TEST_F(Params, ReadOnlyRowsRefuseButTakeTheMarker)
{
    const char* ro[] = {"PORT_SUPPORTS_PCI_NUMA_INFO", "PORT_SUPPORTS_NUMA_NODE_OVERRIDE",
                        "PORT_SUPPORTS_USER_PAGES",    "PORT_SUPPORTS_SGLIST_COPY",
                        "PORT_SUPPORTS_PER_CPU",       "LOG_SCAN_YIELD_INTERVAL_MSECS",
                        "PELLIX_MAX_EBMAP_PROBE"};
    // Increased before each set, so every row gets its own number from 101 on and a marker left by
    // another row cannot pass.
    uint64_t marker = 100;
    for (const char* name : ro) {
        SCOPED_TRACE(name);
        int rc;
        auto before = get(name, &rc);
        // Writes back the value the row already has. It is in range and changes nothing, so -13
        // can come only from the row being read-only.
        EXPECT_EQ(set_int(name, before->value.i, ++marker), -13);
        auto after = get(name, &rc);
        // The marker is stored although the call was refused, so a caller cannot take a new marker
        // as proof of a new value.
        EXPECT_EQ(after->set_marker, marker);
        EXPECT_EQ(after->value.i, before->value.i);
    }
}

TEST_F(Params, NamesAreComparedWithinTheirField)
{
    // A name field without NUL is not a name (and is never read past).
    auto r = zeroed<varkel_ioctl_param>();
    // Fills the whole field with no terminator, so the comparison has to stop at the field's size.
    memset(r->name, 'A', sizeof r->name);
    EXPECT_EQ(kvkl_param_get(r.get()), -25);
    auto s = zeroed<varkel_ioctl_param_set>();
    memset(s->name, 'A', sizeof s->name);
    EXPECT_EQ(kvkl_param_set(s.get()), -25);
    // A prefix of a name is not the name.
    EXPECT_EQ(set_int("AUTO_ATTAC", 1), -25);
    // One letter too many must fail like one too few: the names have to agree up to and including
    // the terminator.
    EXPECT_EQ(set_int("AUTO_ATTACHX", 1), -25);
}

TEST_F(Params, StringSetsAreBoundedAndWhole)
{
    ASSERT_EQ(set_str("VKL_AFFINITY", "0:5,N1"), 0);
    EXPECT_STREQ(kvkl_param_VKL_AFFINITY, "0:5,N1");
    // A shorter value leaves nothing of the longer one behind.
    ASSERT_EQ(set_str("VKL_AFFINITY", "7"), 0);
    // Compares seven bytes, the room that 0:5,N1 and its NUL took, so any rest of the older text
    // would be found.
    EXPECT_EQ(memcmp(kvkl_param_VKL_AFFINITY, "7\0\0\0\0\0", 7), 0);
    // A string and its terminator must stay below 4,224 bytes: 4,222
    // characters fit; 4,223 (4,224 bytes with the NUL) and 4,224 without NUL do not.
    std::string longest(4222, 'x');
    ASSERT_EQ(set_str("EXCLUDE_DEVICES", longest), 0);
    EXPECT_EQ(strlen(kvkl_param_EXCLUDE_DEVICES), 4222u);
    for (size_t n : {size_t(4223), size_t(4224)}) {
        EXPECT_EQ(set_str("EXCLUDE_DEVICES", std::string(n, 'y')), -13) << n;
        // The refused text must not have been written even in part: the 4,222 characters set
        // before are still complete.
        EXPECT_EQ(std::string(kvkl_param_EXCLUDE_DEVICES), longest) << n;
    }
    int rc;
    auto g = get("EXCLUDE_DEVICES", &rc);
    ASSERT_EQ(rc, 0);
    // The value field of the get record is large enough for the longest accepted text and returns
    // it uncut.
    EXPECT_EQ(std::string(g->value.s), longest);
}

// The record's kind field is examined only for list rows: integer and
// string rows take their value whatever kind the record names.
TEST_F(Params, TheKindFieldMattersOnlyForListRows)
{
    struct Case {
        const char* name;
        uint32_t kind;
        bool text;  // value as text, else as integer
        int32_t number;
        const char* str;
        int rc;
    } cases[] = {
        {"AUTO_ATTACH", VARKEL_PARAM_KIND_INT, false, 0, "", 0},
        {"AUTO_ATTACH", VARKEL_PARAM_KIND_STRING, false, 2, "", 0},
        {"AUTO_ATTACH", VARKEL_PARAM_KIND_LIST, false, 1, "", 0},
        {"AUTO_ATTACH", 7, false, 0, "", 0},
        {"AUTO_ATTACH", VARKEL_PARAM_KIND_STRING, true, 0, "1", -13},  // the text's bytes as an integer: out of range
        {"VKL_AFFINITY", VARKEL_PARAM_KIND_LIST, true, 0, "0:3,N1", 0},
        {"VKL_AFFINITY", 9, true, 0, "0:4,N0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
        auto s = zeroed<varkel_ioctl_param_set>();
        strcpy(s->name, c.name);
        s->kind = c.kind;
        // The text and the integer share the value's bytes. The text 1 is stored as 0x31 followed
        // by zeros and read as the integer 49, above the maximum of 2 for AUTO_ATTACH, hence the
        // -13 in that row.
        if (c.text)
            strcpy(s->value.s, c.str);
        else
            s->value.i = c.number;
        EXPECT_EQ(kvkl_param_set(s.get()), c.rc);
        // Successful cases are checked at the variable: the text cases all use VKL_AFFINITY, the
        // number cases AUTO_ATTACH.
        if (c.rc == 0 && c.text) {
            EXPECT_STREQ(kvkl_param_VKL_AFFINITY, c.str);
        } else if (c.rc == 0) {
            EXPECT_EQ(kvkl_param_AUTO_ATTACH, c.number);
        }
    }
}

TEST_F(Params, NoTableMeansUnknown)
{
    kvkl_param_table_fini();
    int rc;
    get("AUTO_ATTACH", &rc);
    EXPECT_EQ(rc, -25);
    EXPECT_EQ(set_int("AUTO_ATTACH", 0), -25);
    // Rebuilt so that the fixture's TearDown finds a table to release, as after the other tests.
    ASSERT_EQ(kvkl_param_table_init(), 0);
}

TEST_F(Params, NameListEndsWithTwoNuls)
{
    // 81 bytes is the size of a name field, so this holds every name with its NUL. The Z filling
    // proves that the NULs checked at the end were written by the call.
    std::vector<char> buf(kvkl_param_count * 81, 'Z');
    uint32_t len = 0;
    ASSERT_EQ(kvkl_param_list_names(&len, buf.data(), buf.size()), 0);
    std::vector<std::string> names;
    size_t pos = 0;
    // Steps from name to name by the length plus one for the NUL. Ending exactly at len shows that
    // len counts each name's own NUL but not the additional one that closes the list.
    while (pos < len) {
        names.emplace_back(buf.data() + pos);
        pos += names.back().size() + 1;
    }
    EXPECT_EQ(pos, len);
    ASSERT_EQ(names.size(), 60u);
    EXPECT_EQ(names.front(), "WIN_ENABLE_CHECK_DRIVE");
    EXPECT_EQ(names[13], "VKL_AFFINITY");
    EXPECT_EQ(names.back(), "FORMAT_MAX_SIZE_MB");
    EXPECT_EQ(buf[len - 1], 0);
    EXPECT_EQ(buf[len], 0);
    // A buffer that cannot hold the list is refused, not overrun.
    std::vector<char> small(len);
    // len bytes hold all the names but not the closing NUL. Being one byte short is enough for
    // -12.
    EXPECT_EQ(kvkl_param_list_names(&len, small.data(), small.size()), -12);
}

TEST(ParamList, ParsesCommaSeparatedValues)
{
    struct Case {
        const char* text;
        int ok;
        std::vector<uint32_t> values;
    };
    // Empty pieces between commas are skipped, so a text of commas alone is a valid list with no
    // values, while an empty text is refused.
    const Case cases[] = {
        {"1,2,3", 1, {1, 2, 3}},
        {",,5,,6,", 1, {5, 6}},
        {",,,", 1, {}},
        {"1,0,3", 0, {}},  // a zero value fails
        {"", 0, {}},
        {"12abc", 0, {}},  // not a whole number
        {"-4", 0, {}},
        {"4294967295", 1, {4294967295u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        varkel_param_list list;
        EXPECT_EQ(kvkl_param_parse_list(c.text, &list), c.ok);
        // After a failure the list is not looked at; its contents count only when the parser
        // returns 1.
        if (!c.ok) continue;
        ASSERT_EQ(list.count, c.values.size());
        for (size_t i = 0; i < c.values.size(); i++) EXPECT_EQ(list.values[i], c.values[i]);
    }
    EXPECT_EQ(kvkl_param_parse_list(nullptr, nullptr), 0);
    // 256 values fit the list, 257 do not.
    std::string text;
    // Leaves a comma at the end, which adds no value. Appending 257 later therefore makes exactly
    // one value too many.
    for (int i = 1; i <= 256; i++) text += std::to_string(i) + ",";
    varkel_param_list list;
    EXPECT_EQ(kvkl_param_parse_list(text.c_str(), &list), 1);
    EXPECT_EQ(list.count, 256u);
    text += "257";
    EXPECT_EQ(kvkl_param_parse_list(text.c_str(), &list), 0);
}

TEST(ParamList, TokenizerSkipsLeadingSeparators)
{
    char text[] = ";;a;bc;;d";
    char* save = nullptr;
    std::vector<std::string> toks;
    // The first call passes the text, later calls pass null and continue from save. Leading and
    // doubled separators give no empty tokens, so the second ; before d leaves no trace.
    for (char* t = kvkl_strtok(text, ";", &save); t; t = kvkl_strtok(nullptr, ";", &save)) toks.emplace_back(t);
    EXPECT_EQ(toks, (std::vector<std::string>{"a", "bc", "d"}));
}

TEST_F(Params, FlashFormatValuesHoldStillUnderARunningChannel)
{
    kvkl_flash_params snap{};
    // Fills the snapshot and counts the channel as running. Until it is stopped, the four
    // flash-format parameters may not change.
    kvkl_param_channel_start(&snap);
    EXPECT_EQ(snap.bypass_ecc, 0);
    EXPECT_EQ(snap.enable_ecc, 1);
    EXPECT_EQ(snap.force_soft_ecc, 0);
    EXPECT_EQ(snap.use_modules, -1);
    const char* rows[] = {"BYPASS_ECC", "ENABLE_ECC", "VKL_FORCE_SOFT_ECC", "USE_MODULES"};
    // Each value differs from the one in the snapshot. For USE_MODULES, 2 is within its range of
    // -1 to 3, so -16 comes from the running channel and not from the range check.
    const int32_t other[] = {1, 0, 1, 2};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(rows[i]);
        int rc;
        auto before = get(rows[i], &rc);
        EXPECT_EQ(set_int(rows[i], other[i]), -16);
        EXPECT_EQ(set_int(rows[i], before->value.i), 0);  // no change: allowed
        auto after = get(rows[i], &rc);
        EXPECT_EQ(after->value.i, before->value.i);
    }
    // Other parameters still change.
    EXPECT_EQ(set_int("READ_PIPE_DEPTH", 64), 0);
    kvkl_param_channel_stop();
    // The same set was refused with -16 inside the loop and succeeds now, with the last channel
    // stopped.
    EXPECT_EQ(set_int("BYPASS_ECC", 1), 0);
    EXPECT_EQ(kvkl_param_BYPASS_ECC, 1);
    // The stopped channel's copy did not move; a new channel sees the new value.
    EXPECT_EQ(snap.bypass_ecc, 0);
    kvkl_flash_params snap2{};
    kvkl_param_channel_start(&snap2);
    EXPECT_EQ(snap2.bypass_ecc, 1);
    kvkl_param_channel_stop();
}

}  // namespace

namespace {

// Readers that snapshot a string parameter while it is being set never see a
// mix of two values.
TEST_F(Params, StringSnapshotsAreWholeUnderConcurrentSets)
{
    // The two texts differ in letter and in length. A reader that caught half an update would see
    // both letters or a wrong length, and either one counts as torn.
    const std::string a(3000, 'a');
    const std::string b(1000, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; t++)
        readers.emplace_back([&] {
            std::vector<char> buf(VARKEL_PARAM_VALUE_LEN);
            while (!stop.load()) {
                // Reads through the copy function and not from the variable directly, since the
                // writer may be changing the text at the same moment.
                kvkl_param_copy_string(kvkl_param_EXCLUDE_DEVICES, buf.data(), buf.size());
                std::string s(buf.data());
                // An empty text is allowed because a reader may start before the first set. From
                // then on only one of the two full texts may appear.
                if (!s.empty() && s != a && s != b) torn++;
            }
        });
    for (int i = 0; i < 2000; i++) ASSERT_EQ(set_str("EXCLUDE_DEVICES", i % 2 ? a : b), 0);
    // Ends the reader loops; without it the joins below would wait forever.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
