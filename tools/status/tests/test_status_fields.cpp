// The text rules of the field tables, value by value, and the shape of the
// tables themselves (sizes, restricted rows, the names the queries accept).
#include "tools/status/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using status::field_value;

// The kind set here has to match the member that is filled, because format_value gets no other
// sign of which one holds the number. The same goes for the two builders below.
field_value u(uint64_t v)
{
    field_value f;
    f.kind = field_value::unsigned_number;
    f.u = v;
    return f;
}
field_value real(double v)
{
    field_value f;
    f.kind = field_value::real;
    f.f = v;
    return f;
}
field_value stamp(int64_t v)
{
    field_value f;
    f.kind = field_value::signed_number;
    f.i = v;
    return f;
}

// Looks the name up in tvx_table only; fields of the other tables are fetched directly in the
// test. An unknown name gives -1, which must not index the rows, so an empty string is returned
// instead. Rows that expect an empty text still fail then, as EXPECT_GE has already recorded the
// failure.
std::string text(const char* field, const field_value& v)
{
    const int i = status::tvx_table.find(field);
    EXPECT_GE(i, 0) << field;
    return i < 0 ? std::string() : status::format_value(status::tvx_table.fields[i], v);
}

TEST(StatusFields, TextRules)
{
    // The expected dates are UTC ones: 86399 is the last second of 1970-01-01 and 86400 the first
    // of the next day. Fixing the zone keeps the machine's own setting from moving that boundary.
    setenv("TZ", "UTC", 1);
    tzset();
    // Hexadecimal fields print without a prefix, so 171 becomes ab. A single-choice field falls
    // back to the number when no word fits, while a bit mask drops what it can't name: 0x5 sets
    // bits 0 and 2 and gives two texts joined by a bar, but capabilities 0x3 gives just the one
    // for bit 0.
    struct Case {
        const char* field;
        field_value value;
        const char* expected;
    } const cases[] = {
        {"pci_vendor_id", u(171), "ab"},
        {"pci_device_id", u(16), "10"},
        {"format_version", u(0x1f4), "1f4"},
        {"temp_internal_deg_c", real(41.5), "41.50"},
        {"temp_internal_deg_c", real(-0.494), "-0.49"},
        {"sector_count", u(18446744073709551615ull), "18446744073709551615"},
        {"first_use_ts", stamp(86399), "86399 (1970-01-01)"},
        {"origin_ts", stamp(86400), "86400 (1970-01-02)"},
        {"tvx_state", u(5), "Minimal Mode"},
        {"tvx_state", u(8), "8"},  // beyond the words: the number
        {"oem", u(8), "Zavrin"},
        {"oem", u(9), "9"},
        {"board_kind", u(12), "NAND Module"},
        {"pcie_link_speed_gtps", u(1), "5.0"},
        {"write_throttling_reason", u(6), "No auxiliary power cable is connected."},
        {"write_throttling_reason", u(10), "10"},
        {"current_errors", u(0), ""},
        {"current_warnings", u(0x5),
         "The temperature of this device is approaching a critical threshold. | The bandwidth of the PCI slot is not "
         "optimal for the Talvex."},
        {"current_warnings", u(0x8000), ""},  // bits not listed are ignored
        {"nand_module_mask", u(0x7), "NM 0 | NM 1 | NM 2"},
        {"tvx_capabilities", u(0x3), "Update Firmware"},
        {"tvx_capabilities", u(0x2), ""},
        {"minimal_mode_reason", u(0x2100), "Device is in SMP bootloader mode | General channel initialization failure"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the field name
    // tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(text(c.field, c.value), c.expected) << c.field;
    EXPECT_EQ(status::format_value(status::vsu_table.fields[status::vsu_table.find("vsu_type")], u(1)), "cache device");
    EXPECT_EQ(status::format_value(
                  status::adapter_table.fields[status::adapter_table.find("external_power_requirement")], u(2)),
              "Required");
}

TEST(StatusFields, NumbersAndWords)
{
    EXPECT_EQ(status::group_digits(1234567890), "1,234,567,890");
    EXPECT_EQ(status::group_digits(999), "999");
    // 999 and 1000 are the two sides of the first comma.
    EXPECT_EQ(status::group_digits(1000), "1,000");
    EXPECT_EQ(status::group_digits(0), "0");
    // Every float with two decimals, whatever was printed before.
    EXPECT_EQ(status::fixed2(85.15), "85.15");
    EXPECT_EQ(status::fixed2(1.0), "1.00");
    // The option ROM's word follows optrom_enabled's value.
    EXPECT_STREQ(status::optrom_word(std::string("1")), "Enabled");
    // Only the text 1 counts as enabled here; a zero, a missing value and an unavailable one all
    // read as Disabled.
    EXPECT_STREQ(status::optrom_word(std::string("0")), "Disabled");
    EXPECT_STREQ(status::optrom_word(std::nullopt), "Disabled");
    EXPECT_STREQ(status::optrom_word(std::string("Unavailable.")), "Disabled");
    status::slot s;
    // With false the reason is dropped and the plain text stands; with true the reason follows a
    // colon. The second call reuses the slot, so it also shows that earlier text is replaced.
    status::fill_unavailable(s, false, "ignored");
    EXPECT_EQ(s, "Unavailable.");
    status::fill_unavailable(s, true, "temp_internal_deg_c is not available.");
    EXPECT_EQ(s, "Unavailable: temp_internal_deg_c is not available.");
}

TEST(StatusFields, Tables)
{
    // Adding, removing or reordering rows at either end of a table, or changing which are
    // restricted, means updating these numbers and names too.
    struct Expect {
        const status::field_table* table;
        size_t count, restricted;
        const char* first;
        const char* last;
    } const tables[] = {
        {&status::host_table, 11, 0, "driver_loaded", "trim_enabled"},
        {&status::cluster_table, 2, 0, "cluster_name", "ip_address"},
        {&status::adapter_table, 52, 2, "board_kind", "smp_boot_version"},
        {&status::tvx_table, 266, 79, "active_media_pct", "write_throttling_state"},
        {&status::vsu_table, 12, 0, "device_name", "vsu_type"},
    };
    for (const auto& t : tables) {
        // This must stop the test on a mismatch, since t.count is used below to index the last
        // row.
        ASSERT_EQ(t.table->count, t.count) << t.table->group;
        size_t restricted = 0;
        for (size_t i = 0; i < t.table->count; ++i) {
            restricted += t.table->fields[i].restricted();
            // Restricted rows never read; every other row reads its attribute.
            if (t.table->fields[i].restricted())
                EXPECT_EQ(t.table->fields[i].read, nullptr) << t.table->fields[i].name;
            else
                EXPECT_NE(t.table->fields[i].read, nullptr) << t.table->fields[i].name;
        }
        EXPECT_EQ(restricted, t.restricted) << t.table->group;
        EXPECT_STREQ(t.table->fields[0].name, t.first);
        EXPECT_STREQ(t.table->fields[t.count - 1].name, t.last);
    }
    // Positions the text report relies on.
    EXPECT_EQ(status::tvx_table.find("geom_num_banks"), 67);
    EXPECT_TRUE(status::tvx_table.fields[67].restricted());
    EXPECT_EQ(status::tvx_table.find("pci_vendor_id"), 157);
    // The constant indexes the same row that find returns by name, so a row inserted before it has
    // to shift both.
    EXPECT_EQ(status::tvx_field::pci_vendor_id, 157u);
    EXPECT_EQ(status::adapter_table.find("part_number_ea"), 25);
    EXPECT_EQ(status::adapter_table.find("part_number_ma"), 27);
    // A name that is absent gives -1, the value text() guards against.
    EXPECT_EQ(status::tvx_table.find("bogus"), -1);
}

}  // namespace
