// The media event log's stream reader and XML player on crafted input: every
// malformed stream and document is refused without reading outside its
// buffer; well-formed ones convert and collect as the format says.
#include "lib/core/dax_mel.h"
#include "talvex/le_bytes.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A log: the header, then the entities given as {code, size, payload bytes}.
struct entity {
    uint16_t code;
    // Written into the entity header as given, not worked out from the payload, so a row can state
    // a size that does not fit. A matching size is 4 header bytes plus the payload.
    uint16_t size;
    std::vector<uint8_t> payload;
};
// Appends the entities to a zero-filled header and returns the log by value. A test that needs a
// header this cannot build, such as one with a wrong total, patches the returned bytes.
std::vector<uint8_t> make_log(const std::vector<entity>& entities, const char* serial = "SER-1")
{
    std::vector<uint8_t> b(DAX_MEL_HEADER_BYTES, 0);
    // The six words hold six different values, so two fields read in the wrong order would show in
    // the attributes that WellFormedStreamsConvertWhole expects: pads 8, planes 1, banks 2, blocks
    // 32, version 3, program-time 20801.
    le::put32(&b[4], 8);
    le::put32(&b[8], 1);
    le::put32(&b[12], 2);
    le::put32(&b[16], 32);
    le::put32(&b[20], 3);
    le::put32(&b[24], 20801);
    // strncpy adds no terminator when the text fills the field, so a serial has to be shorter than
    // DAX_MEL_SERIAL_BYTES to come out terminated.
    std::strncpy(reinterpret_cast<char*>(b.data() + DAX_MEL_SERIAL_OFFSET), serial, DAX_MEL_SERIAL_BYTES);
    for (const entity& e : entities) {
        const size_t at = b.size();
        // Grows by the real payload, not by e.size: an entity stated as 200 bytes with an empty
        // payload adds 4, so its size points past the log's end. The resize may move the buffer,
        // which is why the code keeps an offset and not a pointer.
        b.resize(at + 4 + e.payload.size());
        le::put16(&b[at], e.code);
        le::put16(&b[at + 2], e.size);
        // An empty vector may return a null data(), which memcpy must not be given even for 0
        // bytes.
        if (!e.payload.empty()) std::memcpy(b.data() + at + 4, e.payload.data(), e.payload.size());
    }
    // The total covers the header and the entities, so it is written after the last one is in
    // place.
    le::put32(&b[0], uint32_t(b.size()));
    return b;
}

std::vector<uint8_t> le32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    le::put32(b.data(), v);
    return b;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Parses into a fresh document; its printed form through `xml`.
int parse(const std::vector<uint8_t>& log, size_t bytes, std::string* xml = nullptr)
{
    TiXmlDocument doc;
    // A copy of exactly `bytes` bytes: the sanitizer sees any read past them.
    std::vector<uint8_t> exact(log.begin(), log.begin() + std::min(bytes, log.size()));
    const int rc = ukcd_mel_parse_log(&doc, exact.data(), exact.size());
    // Printed whatever the return code, so a failed check can show what was built up to then.
    if (xml) *xml = dax_mel_print(doc, false);
    return rc;
}

TEST(MelStream, MalformedStreamsAreRefused)
{
    const std::vector<uint8_t> leb5 = {5, 0};
    std::vector<uint8_t> unterminated = make_log({});
    std::memset(unterminated.data() + DAX_MEL_SERIAL_OFFSET, 'A', DAX_MEL_SERIAL_BYTES);
    std::vector<uint8_t> cut_header = cat({make_log({}), {1, 0}});
    // The two stray bytes are half of a 4-byte entity header. The total is raised to take them in;
    // otherwise the log would, by its own account, end before them.
    le::put32(&cut_header[0], uint32_t(cut_header.size()));
    std::vector<uint8_t> total_past = make_log({});
    le::put32(&total_past[0], uint32_t(total_past.size() + 1));
    struct row {
        const char* name;
        std::vector<uint8_t> log;
        size_t bytes;  // 0: the whole log
    };
    // The sizes are chosen so that the named field is at fault. In the record count row, 18 is 4
    // header bytes, 2 for the LEB, 4 for the count and one 8-byte record, while the count says 2.
    // In the retirement row, 26 is 4 + 2 + 16 + 4, which leaves no room for the one record
    // counted. A size of 0 matters because a walk that advanced by it would stay on the same
    // entity.
    const row rows[] = {
        {"a header cut short", make_log({}), DAX_MEL_HEADER_BYTES - 1},
        {"a total past the buffer", total_past, 0},
        {"an unterminated serial number", unterminated, 0},
        {"a serial number with a control character", make_log({}, "SER\x01"), 0},
        {"a tool that is no text",
         make_log({{0x0005, 26, cat({leb5, {'a', 0xFF, 0, 0, 0, 0, 0, 0}, std::vector<uint8_t>(8, 0), le32(0)})}}), 0},
        {"an entity size of 0", make_log({{0x0006, 0, {}}}), 0},
        {"an entity size below its header", make_log({{0x0006, 3, {}}}), 0},
        {"an entity past the log", make_log({{0x0006, 200, {}}}), 0},
        {"an entity header cut by the log's end", cut_header, 0},
        {"a record count past the entity", make_log({{0x0001, 18, cat({leb5, le32(2), {1, 0, 5, 0}, le32(3)})}}), 0},
        {"a huge record count", make_log({{0x0002, 14, cat({leb5, le32(0x40000001), {1, 0}})}}), 0},
        {"a retirement count past the entity",
         make_log({{0x0005, 26, cat({leb5, std::vector<uint8_t>(16, 'x'), le32(1)})}}), 0},
        {"an event shorter than its counts", make_log({{0x0001, 6, leb5}}), 0},
        {"an upset shorter than its payload", make_log({{0x0006, 8, le32(1)}}), 0},
        {"a retire action shorter than its bitmap", make_log({{0x0006, 4, {}}, {0x0102, 6, leb5}}), 0},
        {"an info shorter than its value", make_log({{0x0006, 4, {}}, {0x0201, 8, le32(1)}}), 0},
        {"an action before any event", make_log({{0x0101, 6, leb5}}), 0},
        {"an info before any event", make_log({{0x0204, 4, {}}}), 0},
        {"an unknown class", make_log({{0x0400, 4, {}}}), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parse(r.log, r.bytes ? r.bytes : r.log.size()), -1);
    }
}

TEST(MelStream, WellFormedStreamsConvertWhole)
{
    // The bitmap has one bit per chip, 60 * 8 = 480 chips, with chip c at bit c % 8 of byte c / 8.
    // Chip 32 is therefore bit 0 of byte 4. With the header and LEB the action takes 4 + 2 + 60 =
    // 66 bytes.
    std::vector<uint8_t> retire(60, 0);
    retire[0] = 0x06;  // chips 1 and 2
    retire[4] = 0x01;  // chip 32
    // Actions and infos belong to the event before them, so the order of the entities is part of
    // the input. The info 0x0201 gives its low word first: 7 and 1 make 1 * 2^32 + 7 = 4294967303,
    // the erase count of the ecc event. The tool name fills its 8 bytes without a terminator, and
    // the LEB 0xFFFF stands for none, so the retirement prints no leb attribute.
    const std::vector<uint8_t> log = make_log({
        {0x0001, 18, cat({{5, 0}, le32(1), {1, 0, 5, 0}, le32(300)})},
        {0x0102, 66, cat({{5, 0}, retire})},
        {0x0201, 12, cat({le32(7), le32(1)})},
        {0x0321, 8, le32(3)},  // a marker: skipped
        {0x0004, 4, {}},
        {0x0005, 26,
         cat({{0xFF, 0xFF}, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, {'r', 0, 0, 0, 0, 0, 0, 0}, le32(0)})},
        {0x0101, 6, {9, 0}},
        {0x0006, 24, cat({le32(1), le32(1), le32(2), le32(0), le32(3)})},
    });
    std::string xml;
    ASSERT_EQ(parse(log, log.size(), &xml), 0) << xml;
    for (const char* expected : {
             "<?xml version=\"1.0\" ?>",
             "version=\"3\" major=\"0\" minor=\"0\" micro=\"0\" serial=\"SER-1\" pads=\"8\" planes=\"1\" banks=\"2\" "
             "blocks=\"32\" program-time=\"20801\"",
             "<correction count=\"300\" chip=\"1\" peb=\"5\" />",
             "<action type=\"retire_chips\" leb=\"5\"><part chip=\"1\" /><part chip=\"2\" /><part chip=\"32\" />",
             "erase_count=\"4294967303\"",
             "<event type=\"initialization failure\"><action type=\"quarantine\"><part pad=\"0\" bank=\"0\" "
             "slice=\"0\" /></action>",
             "<event type=\"explicit retirement\" tool=\"abcdefgh\" reason=\"r\"><action type=\"remove\" leb=\"9\" />",
             "timestamp=\"4294967297\" SBEU_count=\"2\" SBEU_fatal_count=\"0\" MBEU_count=\"3\"",
         })
        EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
    // An event of a subtype without a meaning: an element without attributes.
    ASSERT_EQ(parse(make_log({{0x0009, 4, {}}}), DAX_MEL_HEADER_BYTES + 4, &xml), 0);
    EXPECT_NE(xml.find("<event />"), std::string::npos);
    // The header alone: the log element and nothing else.
    ASSERT_EQ(parse(make_log({}), DAX_MEL_HEADER_BYTES, &xml), 0);
    EXPECT_EQ(xml.find("<event"), std::string::npos);

    // What was written plays back: the 64-bit values keep their width, a
    // large count saturates, the quarantine action sends no bank.
    TiXmlDocument doc;
    // The printed text is a temporary that lives until the end of this statement, long enough for
    // Parse to build its own nodes from it. The lambda drops the return code because the same log
    // was already converted with 0 above.
    doc.Parse(dax_mel_print(
                  [&] {
                      TiXmlDocument d;
                      ukcd_mel_parse_log(&d, log.data(), log.size());
                      return d;
                  }(),
                  true)
                  .c_str());
    std::vector<dax_mel_event_record> events;
    ASSERT_EQ(dax_mel_collect_events(dax_mel_xml_root(&doc), &events), 0);
    ASSERT_EQ(events.size(), 3u);  // ecc, retirement, upset: the quarantine names no bank
    EXPECT_EQ(events[0].op, DAX_MEL_OP_ECC);
    // The record's count of 300 does not fit the table entry and stops at 255 instead of wrapping
    // to 44.
    EXPECT_EQ(events[0].u.counts[1], 255);
    EXPECT_EQ(events[0].erase_count, 0x1'0000'0007ull);
    EXPECT_EQ(events[1].op, DAX_MEL_OP_RETIREMENT);
    // The printed event had no leb attribute, and a missing one reads back as 0xFFFF, so the round
    // trip keeps it.
    EXPECT_EQ(events[1].leb, 0xFFFFu);
    // Compared by length: an 8-character name leaves no room for a terminator.
    EXPECT_EQ(std::memcmp(events[1].tool, "abcdefgh", 8), 0);
    EXPECT_EQ(events[2].u.upset.timestamp, 0x1'0000'0001ull);
}

TEST(MelXml, MalformedDocumentsAreRefusedBeforeAnythingIsSent)
{
    // A valid event placed before the bad one in each document. It would be collected first, so an
    // empty result shows that a late refusal also drops what came earlier.
    const std::string ok =
        "<event type=\"FPGA upset\" timestamp=\"1\" SBEU_count=\"1\" SBEU_fatal_count=\"0\" "
        "MBEU_count=\"0\"/>";
    struct row {
        const char* name;
        std::string events;
    };
    // The numeric rows sit just past a limit: chip 480 where 479 is the last, LEB 65536 = 2^16,
    // timestamp 18446744073709551616 = 2^64. The values "1x" and "12abc" start with digits, so a
    // conversion that stops at the first other character without checking the rest would accept
    // them.
    const row rows[] = {
        {"no type", "<event/>"},
        {"an unknown type", "<event type=\"ecc\"/>"},
        {"ecc without a LEB", "<event type=\"ecc correction\"/>"},
        {"a correction without a count", "<event type=\"ecc correction\" leb=\"1\"><correction chip=\"1\"/></event>"},
        {"chip 480", "<event type=\"ecc correction\" leb=\"1\"><correction count=\"1\" chip=\"480\"/></event>"},
        {"a negative chip", "<event type=\"erase failure\" leb=\"1\"><failure chip=\"-1\"/></event>"},
        {"a chip far below the tables",
         "<event type=\"program failure\" leb=\"1\"><failure chip=\"-2147483648\"/></event>"},
        {"a chip that is no number", "<event type=\"erase failure\" leb=\"1\"><failure chip=\"1x\"/></event>"},
        {"a retirement chip without a peb", "<event type=\"user failure\"><failure chip=\"3\"/></event>"},
        {"a retirement chip 480", "<event type=\"explicit retirement\"><failure chip=\"480\" peb=\"1\"/></event>"},
        {"an init failure without action", "<event type=\"initialization failure\"/>"},
        {"an init failure with another action",
         "<event type=\"initialization failure\"><action type=\"remove\"><part pad=\"0\" bank=\"1\" "
         "slice=\"0\"/></action></event>"},
        {"an init failure without part",
         "<event type=\"initialization failure\"><action type=\"quarantine\"/></event>"},
        {"an init part without slice",
         "<event type=\"initialization failure\"><action type=\"quarantine\"><part pad=\"0\" bank=\"1\"/></action>"
         "</event>"},
        {"an upset without MBEU_count",
         "<event type=\"FPGA upset\" timestamp=\"1\" SBEU_count=\"1\" SBEU_fatal_count=\"0\"/>"},
        {"an erase count that is no number", "<event type=\"resuscitation\" erase_count=\"12abc\"/>"},
        {"a timestamp past 64 bits", "<event type=\"resuscitation\" timestamp=\"18446744073709551616\"/>"},
        {"a LEB past 16 bits", "<event type=\"erase failure\" leb=\"65536\"/>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TiXmlDocument doc;
        doc.Parse(("<media_event_log>" + ok + r.events + "</media_event_log>").c_str());
        // The text must be well-formed XML, or the refusal below would say nothing about the
        // collector's own checks.
        ASSERT_FALSE(doc.Error());
        std::vector<dax_mel_event_record> events;
        EXPECT_EQ(dax_mel_collect_events(dax_mel_xml_root(&doc), &events), -22);
        EXPECT_TRUE(events.empty());
    }
}

TEST(MelXml, WhatThePlayerSends)
{
    TiXmlDocument doc;
    // The events sit in a second log element inside the root and are still found. Most of them
    // leave out optional attributes to show the defaults.
    doc.Parse(
        "<media_event_log><media_event_log>"
        "<event type=\"ecc correction\" leb=\"4\" injected=\"true\"><correction count=\"3\" chip=\"479\"/>"
        "<correction count=\"5\" chip=\"479\"/></event>"
        "<event type=\"initialization failure\"><action type=\"quarantine\"><part pad=\"2\" bank=\"5\" "
        "slice=\"1\"/></action></event>"
        "<event type=\"erase failure\" leb=\"7\" injected=\"false\"><failure chip=\"33\"/></event>"
        "<event type=\"user failure\" leb=\"70000\" tool=\"t\"><failure chip=\"0\" peb=\"65537\"/></event>"
        "<event type=\"resuscitation\"/>"
        "</media_event_log></media_event_log>");
    std::vector<dax_mel_event_record> e;
    ASSERT_EQ(dax_mel_collect_events(dax_mel_xml_root(&doc), &e), 0);
    // The initialization failure gives two records, one per bank, and the resuscitation gives
    // none: 1 + 2 + 1 + 1 = 5.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].u.counts[479], 5);  // the later entry for a chip wins
    EXPECT_EQ(e[0].injected, 1);
    // A missing erase_count becomes the largest 64-bit value, which keeps it apart from a real
    // count of 0.
    EXPECT_EQ(e[0].erase_count, UINT64_MAX);
    EXPECT_EQ(e[1].op, DAX_MEL_OP_INIT_FAILURE);  // bank mask 5: banks 0 and 2
    EXPECT_EQ(e[1].u.init.bank, 0u);
    EXPECT_EQ(e[2].u.init.bank, 2u);
    EXPECT_EQ(e[2].u.init.pad, 2u);
    // The set is an array of 32-bit words: chip 33 is word 33 / 32 = 1, bit 33 % 32 = 1, so the
    // word reads 2.
    EXPECT_EQ(e[3].u.chip_set[1], 2u);
    EXPECT_EQ(e[3].injected, 0);
    // Here a LEB above 16 bits is cut to 70000 - 65536 = 4464, while the erase failure in the test
    // above is refused for 65536. The peb 65537 is cut the same way, to 1.
    EXPECT_EQ(e[4].leb, 70000u & 0xFFFF);
    EXPECT_EQ(e[4].u.peb[0], 1);
    // Building the string from 8 bytes adds a terminator, so the comparison cannot run past a full
    // field.
    EXPECT_STREQ(std::string(e[4].tool, 8).c_str(), "t");
    EXPECT_STREQ(std::string(e[4].reason, 8).c_str(), "unknown");
    // Chips the event does not name hold 0xFFFF, so that a peb of 0 remains a real value.
    EXPECT_EQ(e[4].u.peb[1], 0xFFFF);
}

}  // namespace
