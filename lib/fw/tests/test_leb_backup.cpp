// The LEB backup image's pieces without a card: the log's split and merge
// (inverse in their chip numbering), the history and erase-count merges, the
// payload's bounds and the zlib image.
#include "lib/fw/dax_leb_backup.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include <tinyxml.h>

namespace {

const char* const kLog =
    "<?xml version=\"1.0\" ?><media_event_log version=\"1\" serial=\"TV42\" pads=\"16\">"
    "<event id=\"1\"><failure chip=\"0\"/><action kind=\"retire\"/></event>"
    "<event id=\"2\"><failure chip=\"5\"/><correction chip=\"13\"/></event>"
    "<event id=\"3\"><correction chip=\"10\"/><note/></event>"
    "</media_event_log>";

TEST(LebBackupLog, SplitKeepsEachControllersChipsRenumbered)
{
    const struct {
        uint32_t vc;
        const char* want;
    } rows[] = {
        {0,
         "<?xml version=\"1.0\" ?><media_event_log version=\"1\" serial=\"TV42\" pads=\"8\">"
         "<event id=\"1\"><failure chip=\"0\" /></event>"
         "<event id=\"3\"><correction chip=\"6\" /><note /></event></media_event_log>"},
        {1,
         "<?xml version=\"1.0\" ?><media_event_log version=\"1\" serial=\"TV42P1\" pads=\"8\">"
         "<event id=\"2\"><failure chip=\"1\" /><correction chip=\"5\" /></event></media_event_log>"},
    };
    for (const auto& r : rows) {
        std::string out;
        ASSERT_EQ(dax_mel_xml_split(kLog, r.vc, 8, &out), 0);
        EXPECT_EQ(out, r.want) << r.vc;
    }
    std::string out;
    EXPECT_EQ(dax_mel_xml_split("<media_event_log", 0, 8, &out), -1);
}

TEST(LebBackupLog, MergeUndoesTheSplitAndStripsActions)
{
    std::string zero, one, merged;
    ASSERT_EQ(dax_mel_xml_split(kLog, 0, 0, &zero), 0);
    ASSERT_EQ(dax_mel_xml_split(kLog, 1, 0, &one), 0);
    ASSERT_EQ(dax_mel_xml_merge(zero, one, &merged), 0);
    EXPECT_EQ(merged,
              "<?xml version=\"1.0\" ?><media_event_log version=\"1\" serial=\"TV42\" pads=\"16\">"
              "<event id=\"1\"><failure chip=\"0\" /></event>"
              "<event id=\"3\"><correction chip=\"10\" /><note /></event>"
              "<event id=\"2\"><failure chip=\"5\" /><correction chip=\"13\" /></event></media_event_log>");
    std::string stripped;
    ASSERT_EQ(dax_mel_xml_strip_actions(kLog, &stripped), 0);
    EXPECT_EQ(stripped.find("action"), std::string::npos);
    EXPECT_EQ(stripped.find('\n'), std::string::npos);
    EXPECT_EQ(dax_mel_xml_serial(kLog), "TV42");
    EXPECT_EQ(dax_mel_xml_merge(kLog, "<broken", &merged), -1);
}

// Chips number pads across banks and planes: (bank x planes + plane) x pads
// + pad. A card of 25 pads per bank (two planes here) gives each controller
// 12 (four of every module of eight); pad 24 is in neither. Its log split,
// merged and fitted to the card again is the log less pad 24's records,
// whatever bank and plane they are on.
TEST(LebBackupLog, AnOddPadCountSplitsMergesAndFitsBackByBankAndPlane)
{
    const auto log = [](uint32_t pads, const std::string& serial, const std::vector<int>& chips) {
        std::string text = "<?xml version=\"1.0\" ?><media_event_log serial=\"" + serial + "\" pads=\"" +
                           std::to_string(pads) + "\" planes=\"2\" banks=\"4\">";
        for (size_t i = 0; i < chips.size(); i++)
            text +=
                "<event id=\"" + std::to_string(i) + "\"><failure chip=\"" + std::to_string(chips[i]) + "\" /></event>";
        return text + "</media_event_log>";
    };
    // Pads 0, 5, 11, 23, 24 of bank 0 plane 0; pad 4 of plane 1; pad 9 of bank 1 plane 1; pad 24 of bank 3 plane 1.
    const std::vector<int> whole = {0, 5, 11, 23, 24, 25 + 4, 75 + 9, 175 + 24};
    const struct {
        uint32_t vc;
        std::vector<int> chips;  // of the controller (12 pads), in the whole log's order
    } rows[] = {
        {0, {0, 7, 36 + 5}},  // pads 0, 11 -> 0, 7; bank 1 plane 1 pad 9 -> 5; pad 24 in neither
        {1, {1, 11, 12 + 0}},  // pads 5, 23 -> 1, 11; plane 1 pad 4 -> 0
    };
    std::string halves[2];
    for (const auto& r : rows) {
        SCOPED_TRACE(r.vc);
        ASSERT_EQ(dax_mel_xml_split(log(25, "TV9", whole), r.vc, 12, &halves[r.vc]), 0);
        TiXmlDocument a;
        a.Parse(halves[r.vc].c_str());
        std::vector<int> got;
        for (TiXmlElement* e = a.RootElement()->FirstChildElement("event"); e; e = e->NextSiblingElement("event"))
            got.push_back(std::atoi(e->FirstChildElement("failure")->Attribute("chip")));
        EXPECT_EQ(got, r.chips);
        EXPECT_STREQ(a.RootElement()->Attribute("pads"), "12");
        EXPECT_STREQ(a.RootElement()->Attribute("serial"), r.vc ? "TV9P1" : "TV9");
    }
    std::string merged, fitted;
    ASSERT_EQ(dax_mel_xml_merge(halves[0], halves[1], &merged), 0);
    // The merge counts what both controllers drove; the card fits it.
    EXPECT_NE(merged.find("pads=\"24\""), std::string::npos) << merged;
    ASSERT_EQ(dax_mel_xml_fit_pads(merged, 25, &fitted), 0);
    TiXmlDocument d;
    d.Parse(fitted.c_str());
    EXPECT_STREQ(d.RootElement()->Attribute("pads"), "25");
    std::multiset<int> got, want = {0, 5, 11, 23, 25 + 4, 75 + 9};
    for (TiXmlElement* e = d.RootElement()->FirstChildElement("event"); e; e = e->NextSiblingElement("event"))
        got.insert(std::atoi(e->FirstChildElement("failure")->Attribute("chip")));
    EXPECT_EQ(got, want) << fitted;
    // Only a merge's count is fitted: another card's log is left for the
    // compatibility check to name; logs whose halves differ are no merge.
    std::string same;
    ASSERT_EQ(dax_mel_xml_fit_pads(log(16, "TV9", {20}), 25, &same), 0);
    EXPECT_NE(same.find("pads=\"16\""), std::string::npos) << same;
    EXPECT_NE(same.find("chip=\"20\""), std::string::npos) << same;
    EXPECT_EQ(dax_mel_xml_merge(log(12, "TV9", {}), log(8, "TV9P1", {}), &merged), -2);
    // A controller that drives a whole channel of its own (25 pads) does not
    // divide the log's pads: it gets the halved count, which the playback refuses.
    std::string whole_channel;
    ASSERT_EQ(dax_mel_xml_split(log(25, "TV9", whole), 0, 25, &whole_channel), 0);
    EXPECT_NE(whole_channel.find("pads=\"12\""), std::string::npos) << whole_channel;
    // What a refused log differs in, for the format's error.
    EXPECT_EQ(dax_mel_xml_difference(same, fitted), "counts 16 pads, the card 25");
    EXPECT_EQ(dax_mel_xml_difference(fitted, fitted), "");
}

std::vector<uint8_t> history(uint32_t marker, uint64_t first_counter)
{
    std::vector<uint8_t> h(DAX_LEB_HISTORY_BYTES, 0);
    h[0] = uint8_t(marker);
    h[DAX_LEB_HISTORY_END_MARKER] = uint8_t(marker);
    for (uint32_t off : dax_history_counter_offsets)
        for (int i = 0; i < 8; ++i) h[off + i] = uint8_t((first_counter + off) >> (8 * i));
    h[100] = uint8_t(first_counter);  // tells the two records apart
    return h;
}

uint64_t counter(const std::vector<uint8_t>& h, uint32_t off)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | h[off + i];
    return v;
}

TEST(LebBackupMerge, CountersAddUpAndTheBusierRecordLeads)
{
    const auto a = history(7, 1000), b = history(7, 5000);
    std::vector<uint8_t> m(DAX_LEB_HISTORY_BYTES);
    ASSERT_EQ(dax_history_merge(a.data(), b.data(), m.data()), 0);
    for (uint32_t off : dax_history_counter_offsets) EXPECT_EQ(counter(m, off), 1000 + 5000 + 2ull * off);
    EXPECT_EQ(m[100], b[100]);
    const auto other = history(8, 1);
    EXPECT_EQ(dax_history_merge(a.data(), other.data(), m.data()), -1);

    std::vector<uint32_t> out;
    ASSERT_EQ(dax_leb_backup_merge_erase_counts({1, 9, DAX_LEB_NO_COUNT, 4}, {3, 2, 7, DAX_LEB_NO_COUNT}, &out), 0);
    EXPECT_EQ(out, (std::vector<uint32_t>{3, 9, DAX_LEB_NO_COUNT, DAX_LEB_NO_COUNT}));
    EXPECT_EQ(dax_leb_backup_merge_erase_counts({1}, {1, 2}, &out), -1);
}

// Counts and offsets come from the inflated bytes and are checked against their length.
TEST(LebBackupImage, PayloadsAreCheckedAgainstTheirLength)
{
    dax_leb_payload p{history(7, 1), {5, 6, DAX_LEB_NO_COUNT}, "<media_event_log serial=\"S\"/>"};
    const std::vector<uint8_t> bytes = dax_leb_backup_pack_payload(p);
    dax_leb_payload back;
    ASSERT_EQ(dax_leb_backup_unpack_payload(bytes.data(), uint32_t(bytes.size()), &back), 0);
    EXPECT_EQ(back.counts, p.counts);
    EXPECT_EQ(back.xml, p.xml);
    EXPECT_EQ(back.history, p.history);

    auto with_count = [&](uint32_t n) {
        std::vector<uint8_t> b = bytes;
        for (int i = 0; i < 4; ++i) b[DAX_LEB_HISTORY_BYTES + i] = uint8_t(n >> (8 * i));
        return b;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> data;
    } bad[] = {
        {"short history", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100)},
        {"no count", std::vector<uint8_t>(bytes.begin(), bytes.begin() + DAX_LEB_HISTORY_BYTES + 2)},
        {"counts past the end", with_count(1000)},
        {"a count beyond the limit", with_count(DAX_LEB_MAX_LEBS + 1)},
        {"a huge count", with_count(0xFFFFFFFF)},
        {"text without its NUL", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)},
    };
    for (const auto& b : bad)
        EXPECT_EQ(dax_leb_backup_unpack_payload(b.data.data(), uint32_t(b.data.size()), &back), -1) << b.what;
}

TEST(LebBackupImage, ImagesInflateBackAndDamageIsRefused)
{
    dax_leb_payload p{history(7, 1), std::vector<uint32_t>(DAX_LEB_MAX_LEBS, 3), "<media_event_log/>"};
    std::vector<uint8_t> image(DAX_LEB_BACKUP_BYTES, 0xEE);
    ASSERT_EQ(dax_leb_backup_pack(p, image.data(), nullptr), 0u);
    EXPECT_EQ(image[0], 0x78);  // a zlib stream, padded with zeros
    EXPECT_EQ(image.back(), 0);
    std::vector<uint8_t> raw(DAX_LEB_INFLATE_BYTES);
    uint32_t length = uint32_t(raw.size());
    ASSERT_EQ(dax_leb_backup_inflate(image.data(), raw.data(), &length), 0);
    EXPECT_EQ(length, dax_leb_backup_pack_payload(p).size());

    const std::vector<uint8_t> erased(DAX_LEB_BACKUP_BYTES, 0xFF);
    length = uint32_t(raw.size());
    EXPECT_EQ(dax_leb_backup_inflate(erased.data(), raw.data(), &length), 22);
    std::vector<uint8_t> flipped = image;
    flipped[40] ^= 0x10;
    length = uint32_t(raw.size());
    EXPECT_EQ(dax_leb_backup_inflate(flipped.data(), raw.data(), &length), 22);
    length = 100;  // no room for what the stream holds
    EXPECT_EQ(dax_leb_backup_inflate(image.data(), raw.data(), &length), 22);

    // A log that does not compress into the region is refused with 93.
    std::mt19937 rng(7);
    std::string noise(300000, ' ');
    for (char& c : noise) c = char('A' + rng() % 26);
    p.xml = noise;
    dax_error_record err{};
    EXPECT_EQ(dax_leb_backup_pack(p, image.data(), &err), uint64_t(DAX_ERR_VIRTUAL_CONTROLLER_CARD_UNSUITABLE));
    uint32_t small = 10;
    EXPECT_EQ(dax_leb_backup_deflate(image.data(), 100, image.data() + 200, &small), 22);
}

}  // namespace
