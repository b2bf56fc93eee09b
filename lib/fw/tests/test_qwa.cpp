// The firmware archive reader on archives made by the tests' zip writer:
// the manifest's rules, part selection, image versions and loading, the
// listing, and a table of damaged archives.
#include "lib/fw/dax_qwa.h"
#include "lib/fw/tests/support/zip_writer.h"

#include <gtest/gtest.h>
#include <iniparser/iniparser.h>

#include <unistd.h>

using namespace talvex::test;

namespace {

// Packs small zips into a temporary directory made afresh for each fixture test and runs the
// archive reader over them, from opening through part selection and loading to the printed
// listing. Selecting, loading and listing all work on an archive that was opened first, and image
// data is released apart from the archive. The selection and manifest tests need no zip: they
// parse text straight into a dictionary that they delete themselves. The version and date tests
// call the parsers on plain strings.
class Archive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/talvex-qwa-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TALVEX_ROOT", dir_.c_str(), 1);  // the semaphore's lock file
    }
    void TearDown() override
    {
        // Runs even for a test that never opened a_, which is why that member starts zeroed. It
        // comes before the directory holding the archive is removed.
        dax_qwa_close(&a_);
        (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // The default name is the same each time, so a second call in one test overwrites the first
    // archive; close that one before calling again. The write is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    std::string make(const std::vector<zip_member>& members, const char* name = "fw.qwa")
    {
        const std::string path = dir_ + "/" + name;
        EXPECT_TRUE(write_file(path, zip_bytes(members)));
        return path;
    }
    std::string dir_;
    qwa_archive a_{};
};

// Mixes CRLF and LF endings, both quote styles and a trailing comment. The two part sections
// differ on purpose: TV-1000A has an empty ecc and no optrom, while TV-100.. has an optrom and no
// ecc, so empty and missing keys are both covered.
const char* kManifest =
    "[fwinfo]\r\n"
    "version = 7.1.20.11800\r\n"
    "name = \"Talvex firmware\"\r\n"
    "desc = 'the whole set' ; comment\r\n"
    "date = 20260131\r\n"
    "rev = 42\r\n"
    "\n"
    "# comment line\n"
    "[TV-1000A]\n"
    "file = fpga_dp.xsvf\n"
    "version = 7.2.0\n"
    "ecc =\n"
    "[general]\n"
    "anything = at all\n"
    "[TV-100..]\n"
    "file = fpga_7.1.13.bin\n"
    "version = 11800\n"
    "format = BIN\n"
    "optrom = 1e00000\n"
    "avrfile = smp_app.bin\n"
    "avrversion = 515\n";

TEST_F(Archive, ReadsInformationSelectsPartsAndLoadsImages)
{
    const std::string fpga(3000, 'F');
    const std::string path = make({{"INFO", kManifest, true},
                                   {"FPGA_7.1.13.BIN", fpga, true},  // names match ignoring case
                                   {"smp_app.bin", std::string(200, 'S'), false},
                                   {"fpga_dp.xsvf", "\x00", false}});
    ASSERT_EQ(dax_qwa_open(&a_, path.c_str()), 0);
    qwa_fwinfo info{};
    ASSERT_EQ(dax_qwa_read_fwinfo(&a_, &info), 0);
    ASSERT_EQ(info.valid, 1u);
    EXPECT_STREQ(info.name, "Talvex firmware");
    EXPECT_STREQ(info.desc, "the whole set");
    // Packs three numbers into one comparison: 7 * 1000 + 1 * 100 + 20 = 7120.
    EXPECT_EQ(info.major * 1000 + info.minor * 100 + info.micro, 7120u);
    EXPECT_EQ(info.revision, 11800u);
    EXPECT_EQ(info.year * 10000 + info.month * 100 + info.day, 20260131u);
    EXPECT_EQ(info.rev, 42u);

    // TV-100.. matches TV-1003 (dots are wildcards); TV-1000A wins for its own number.
    qwa_image img{};
    // The section name is one character longer than this part number: its first dot stands for the
    // 3 and its second falls past the end, which still counts as a match. The part's lower case
    // does not matter either.
    ASSERT_EQ(dax_qwa_load_image(&a_, &img, "tv-1003", QWA_IMAGE_FPGA), 0);
    EXPECT_EQ(img.size, 3000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(img.data), 3000), fpga);
    EXPECT_EQ(img.format, uint32_t(QWA_FORMAT_NOR));
    // 11 is what a section without an ecc key gets; a key that is there but empty gives 0, as
    // checked for TV-1000A below.
    EXPECT_EQ(img.ecc, 11);
    // The manifest's 1e00000 is read as hexadecimal although it has no 0x prefix.
    EXPECT_EQ(img.optrom, 0x1E00000u);
    // Revision from the manifest, three parts from the file name.
    EXPECT_EQ(img.version.kind, 1u);
    // The file name fpga_7.1.13.bin gives 7 * 10000 + 1 * 100 + 13 = 70113. The manifest's lone
    // 11800 supplies just the revision, and the two together make a version of kind 1.
    EXPECT_EQ(img.version.major * 10000 + img.version.minor * 100 + img.version.micro, 70113u);
    EXPECT_EQ(img.version.revision, 11800u);
    dax_qwa_free_image_data(&img.data);
    EXPECT_EQ(img.data, nullptr);

    qwa_image smp{};
    ASSERT_EQ(dax_qwa_select_part_section(&a_, &smp, "TV-1009", QWA_IMAGE_SMP), 0);
    EXPECT_EQ(smp.format, uint32_t(QWA_FORMAT_MCU));
    EXPECT_EQ(smp.version.kind, 1u);
    // avrversion 515 is 0x0203: the high byte 2 shows up as minor and the low byte 3 as micro, so
    // the sum is 23, while the revision keeps the whole 515.
    EXPECT_EQ(smp.version.minor * 10 + smp.version.micro, 23u);
    EXPECT_EQ(smp.version.revision, 515u);

    qwa_image dp{};
    // TV-100.. matches this number too and is just as long, so the tie goes to the section that
    // stands first. Swapping the two in kManifest would change the result.
    ASSERT_EQ(dax_qwa_select_part_section(&a_, &dp, "TV-1000A", QWA_IMAGE_FPGA), 0);
    EXPECT_STREQ(dp.file, "fpga_dp.xsvf");
    EXPECT_EQ(dp.ecc, 0);  // present but empty
    EXPECT_EQ(dp.optrom, 0xFFFFFFFFu);  // missing
    EXPECT_EQ(dp.format, uint32_t(QWA_FORMAT_JTAG));
    dax_fw_version v;
    EXPECT_EQ(dax_qwa_image_version(&a_, "TV-1000A", &v, QWA_IMAGE_FPGA), 0);
    // The manifest's 7.2.0 has three parts and no revision, which is kind 0; the call's own return
    // value of 0 means success.
    EXPECT_EQ(v.kind, 0u);
    EXPECT_EQ(dax_qwa_select_part_section(&a_, &dp, "XX-1", QWA_IMAGE_FPGA), -1);
    EXPECT_EQ(dax_qwa_select_part_section(&a_, &dp, "TV-1000A", QWA_IMAGE_SMP), -1);  // no avrfile there
    EXPECT_EQ(dax_qwa_select_part_section(&a_, &dp, "TV-1000A", 7), -1);

    testing::internal::CaptureStdout();
    // The return value counts every section, even general, which the listing itself leaves out.
    EXPECT_EQ(dax_qwa_print_info(&a_), 4);  // fwinfo, TV-1000A, general, TV-100..
    const std::string listing = testing::internal::GetCapturedStdout();
    // Matched letter for letter, spacing included, so any change to the listing's layout must be
    // made here too. The date 20260131 is printed month first.
    EXPECT_NE(listing.find("  Revsion = 42\n  Date = 01/31/2026\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("  TV-100..       FPGA  11800              fpga_7.1.13.bin\n"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("  TV-100..       SMP   0.2.3.515          smp_app.bin\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("general"), std::string::npos);
}

// Each name in a row becomes a section whose file is f_ plus that name, so the selected file tells
// which section won.
TEST(ArchiveSelection, LongestMatchWinsAndTiesKeepTheFirst)
{
    struct row {
        const char* sections;
        const char* part;
        const char* want;
    };
    // A section may be shorter than the part (AB matches ABC), and trailing dots may run past its
    // end (ABC.. wins over AB, five characters to two). A letter past the end does not match, so
    // ABCD is refused. AB and aB are equal apart from case, so the earlier one is kept.
    const row rows[] = {
        {"A AB A.C", "ABC", "A.C"},   {"A AB", "ABC", "AB"},    {"AB aB", "ABC", "AB"}, {"aB AB", "ABC", "aB"},
        {"ABC.. AB", "ABC", "ABC.."}, {"ABCD", "ABC", nullptr}, {"X", "ABC", nullptr},
    };
    for (const row& r : rows) {
        std::string text;
        std::istringstream in(r.sections);
        for (std::string s; in >> s;) text += "[" + s + "]\nfile = f_" + s + "\n";
        // Selection reads just the manifest, so the zip pointer can stay null.
        qwa_archive a{dax_ini_load_buffer(text.c_str(), uint32_t(text.size())), nullptr};
        ASSERT_NE(a.manifest, nullptr);
        qwa_image img{};
        const int rc = dax_qwa_select_part_section(&a, &img, r.part, QWA_IMAGE_FPGA);
        if (r.want) {
            EXPECT_EQ(rc, 0) << r.sections;
            EXPECT_EQ(std::string(img.file), std::string("f_") + r.want) << r.sections;
        } else {
            EXPECT_EQ(rc, -1) << r.sections;
        }
        dictionary_del(a.manifest);
    }
}

TEST(ArchiveManifest, LinesFollowTheManifestRules)
{
    struct row {
        const char* what;
        const char* text;
        // The last counted line decides: a bad line followed by a good one is reported but the
        // dictionary is still returned, while a bad final line makes the load return null.
        bool loads;
        const char* key;
        const char* value;
        // Text to be found in stderr; null means that stderr must stay empty.
        const char* message;
    };
    // Reported line numbers skip empty lines: in "[s]", two empty lines, "k = v", "broken", the
    // bad line is the fifth but is reported as 3. A line of blanks does count.
    const row rows[] = {
        {"CRLF and blanks", "[s]\r\n  k  =  v w  \r\n", true, "s:k", "v w", nullptr},
        {"double quotes", "[s]\nk = \"a ; b # c\"\n", true, "s:k", "a ; b # c", nullptr},
        {"single quotes", "[s]\nk = 'x'\n", true, "s:k", "x", nullptr},
        {"empty quotes", "[s]\nk = \"\"\n", true, "s:k", "", nullptr},
        {"comment after the value", "[s]\nk = v ; c\n", true, "s:k", "v", nullptr},
        {"nothing after =", "[s]\nk =\n", true, "s:k", "", nullptr},
        {"case kept", "[Sec]\nKey = v\n", true, "Sec:Key", "v", nullptr},
        {"key before any section", "k = top\n", true, ":k", "top", nullptr},
        {"last value wins", "[s]\nk = 1\nk = 2\n", true, "s:k", "2", nullptr},
        {"section name stripped", "[ s ]\nk = v\n", true, "s:k", "v", nullptr},
        {"syntax error before the last line", "[s]\nnot a key line\nk = v\n", true, "s:k", "v",
         "iniparser: syntax error in (2):\n-> not a key line\n"},
        {"syntax error on the last line", "[s]\nk = v\nbroken\n", false, nullptr, nullptr,
         "iniparser: syntax error in (3):\n"},
        {"empty lines are not counted", "[s]\n\n\nk = v\nbroken", false, nullptr, nullptr,
         "iniparser: syntax error in (3):\n"},
        {"white-space line is counted", "[s]\n   \nbroken\nk = v\n", true, "s:k", "v", "syntax error in (3)"},
        {"empty key", "[s]\n= v\n", false, nullptr, nullptr, "syntax error in (2)"},
        {"a line too long", nullptr, false, nullptr, nullptr, "syntax error in (2)"},
        {"NUL ends the text", "[s]\nk = v\n\0broken\n", true, "s:k", "v", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string text =
            r.text ? std::string(r.text, std::strlen(r.text)) : "[s]\nk = " + std::string(2000, 'x') + "\n";
        // The strlen copy above stops at the NUL, so this row is rebuilt with its full length: 10
        // bytes of good text, the NUL and 7 more. Were the tail parsed, "broken" would be the last
        // line and the load would fail.
        if (std::string(r.what) == "NUL ends the text") text = std::string("[s]\nk = v\n\0broken\n", 18);
        testing::internal::CaptureStderr();
        dictionary* d = dax_ini_load_buffer(text.data(), uint32_t(text.size()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d != nullptr, r.loads);
        if (d && r.key) {
            // dictionary_get compares the key's case exactly, where iniparser_getstring would
            // lower-case it first. The null default keeps a missing key apart from an empty value.
            EXPECT_STREQ(dictionary_get(d, r.key, nullptr), r.value);
        }
        if (r.message) {
            EXPECT_NE(err.find(r.message), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (d) dictionary_del(d);
    }
}

TEST(ArchiveVersions, ParseAndMerge)
{
    struct row {
        const char* text;
        // The parser's return value: 0 for three numbers, 1 for four, 2 for a lone revision and -1
        // when nothing usable is found, as with the two numbers of 1.2.
        int kind;
        dax_fw_version want;
    };
    // Numbers follow C prefixes, so 0x10.010 reads as 16 and 8. 99999999999 does not fit in 32
    // bits and is refused.
    const row rows[] = {
        {"7.1.13", 0, {7, 1, 13, 0, 0}},
        {"fpga_7.1.13.bin", 0, {7, 1, 13, 0, 0}},
        {"smp_583.bin", 2, {0, 0, 0, 583, 2}},
        {"0x10.010.3.4", 1, {16, 8, 3, 4, 1}},
        {"1.2", -1, {0, 0, 0, 0, DAX_FW_VERSION_NONE}},
        {"name_only.bin", -1, {0, 0, 0, 0, DAX_FW_VERSION_NONE}},
        {"", -1, {0, 0, 0, 0, DAX_FW_VERSION_NONE}},
        {"99999999999.1.1", -1, {0, 0, 0, 0, DAX_FW_VERSION_NONE}},
    };
    for (const row& r : rows) {
        dax_fw_version v;
        EXPECT_EQ(dax_fw_version_parse(r.text, &v), r.kind) << r.text;
        // v starts uninitialised and is compared whole, so the parser must write every field, on
        // failure too.
        EXPECT_EQ(std::memcmp(&v, &r.want, sizeof v), 0) << r.text;
    }
    dax_fw_version d{0, 0, 0, 9, 2}, s{1, 2, 3, 0, 0};
    dax_fw_version_merge(&d, &s);
    EXPECT_EQ(d.kind, 1u);
    EXPECT_EQ(d.major * 100 + d.minor * 10 + d.micro + d.revision * 1000, 9123u);
    uint32_t y = 1, m = 1, day = 1;
    // Seven or nine digits are refused, and the outputs keep their ones, so the sum stays 3.
    EXPECT_EQ(dax_qwa_parse_date("2026013", &y, &m, &day), 1);
    EXPECT_EQ(dax_qwa_parse_date("202601311", &y, &m, &day), 1);
    EXPECT_EQ(y + m + day, 3u);
}

TEST_F(Archive, DamagedArchivesAreRefusedWithTheirMessage)
{
    struct row {
        const char* what;
        std::vector<zip_member> members;
        // Opening covers finding and unpacking the manifest member. A syntax error in its text
        // surfaces later, at the image load, so that row opens but does not load.
        bool opens;
        bool loads;  // the FPGA image of TV-1
        // Null here means that stderr is not checked, unlike in the manifest table above.
        const char* message;
    };
    const std::string info = "[TV-1]\nfile = img.bin\n";
    const std::string big(5000, 'B');
    // A member's fourth value replaces its CRC and its fifth the size it declares; nullopt skips
    // the CRC so that the size alone is wrong.
    const std::vector<row> rows = {
        {"good, deflated", {{"INFO", info, true}, {"img.bin", big, true}}, true, true, nullptr},
        {"missing manifest", {{"img.bin", big}}, false, false, nullptr},
        {"missing member", {{"INFO", info}}, true, false, nullptr},
        {"manifest with a bad CRC", {{"INFO", info, false, 0x12345678}}, false, false, "(CRC)"},
        {"member with a bad CRC", {{"INFO", info}, {"img.bin", big, true, 0xDEADBEEF}}, true, false, "(CRC)"},
        {"member declaring more than it holds",
         {{"INFO", info}, {"img.bin", big, true, std::nullopt, 6000}},
         true,
         false,
         "damaged"},
        {"member declaring less than it holds",
         {{"INFO", info}, {"img.bin", big, false, std::nullopt, 100}},
         true,
         false,
         "damaged"},
        {"zip bomb size",
         {{"INFO", info}, {"img.bin", big, true, std::nullopt, 0xFFFFFFFF}},
         true,
         false,
         "declares 4294967295 bytes"},
        {"oversized manifest", {{"INFO", info, true, std::nullopt, 0x7FFFFFFF}}, false, false, "declares"},
        {"manifest fails to load",
         {{"INFO", "[TV-1]\nfile = img.bin\nbroken\n"}, {"img.bin", big}},
         true,
         false,
         "syntax error"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = make(r.members);
        testing::internal::CaptureStderr();
        qwa_archive a{};
        const int opened = dax_qwa_open(&a, path.c_str());
        qwa_image img{};
        // An archive that did not open is never loaded from and counts as not loaded.
        const int loaded = opened == 0 ? dax_qwa_load_image(&a, &img, "TV-1", QWA_IMAGE_FPGA) : -1;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened == 0, r.opens);
        EXPECT_EQ(loaded == 0, r.loads);
        if (loaded == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(img.data), size_t(img.size)), big);
        } else {
            // A failed load must leave no buffer behind; the free below then gets a null pointer.
            EXPECT_EQ(img.data, nullptr);
        }
        if (r.message) {
            EXPECT_NE(err.find(r.message), std::string::npos) << err;
        }
        dax_qwa_free_image_data(&img.data);
        // Closes even after a refused open, and before the next row writes its archive to the same
        // path.
        dax_qwa_close(&a);
    }
    // Not a zip at all, and no file.
    const std::string junk = dir_ + "/junk.qwa";
    ASSERT_TRUE(write_file(junk, std::vector<uint8_t>(300, 'x')));
    qwa_archive a{};
    EXPECT_EQ(dax_qwa_open(&a, junk.c_str()), -1);
    EXPECT_EQ(dax_qwa_open(&a, (dir_ + "/none.qwa").c_str()), -1);
    // Neither refused open may leave a zip handle, since nothing closes this archive afterwards.
    EXPECT_EQ(a.zip, nullptr);
}

}  // namespace
