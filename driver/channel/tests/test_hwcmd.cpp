// Command-ring words, bit for bit. The expected words are worked out by hand
// from the register layouts: a two-bank channel of 8 data pads + 1 parity pad
// (parity = pad 8), pads of 512 bytes per page, ECC chunks of 512 payload /
// 576 raw bytes (a bank page: 7 chunks = 4032 raw, 3584 payload; two planes:
// 14 chunks = 8064 raw, split 4032 / 4032), column unit 16, page bits 7,
// plane bits 12, LEB page p -> block page p >> 1.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "driver/channel/log_chan_ops.h"
#include "driver/channel/plane_xfer.h"
#include "driver/tests/rig/chan_fixture.h"
#include "talvex/card_consts.h"

namespace {

using words = std::vector<ring_word>;

// Each bank has its own copy of the address-byte register, 32 apart, so the expected words of a
// bank 1 command differ from those of bank 0 in the register as well as in the value.
constexpr uint32_t bus(uint32_t bank) { return PELLIX_REG_BUS_BYTE + 32 * bank; }
// Repeats one byte in all four byte lanes: B(0x81) is 0x81818181. With v at most 0xff the products
// cannot carry into each other.
constexpr uint32_t B(uint8_t v) { return uint32_t(v) * 0x01010101u; }

// One row of the table. emit runs against a fresh channel, and expect is everything left in the
// ring afterwards, so an emit that needs preparatory commands must take their words out itself.
struct ring_case {
    // Also becomes the test's name once everything but letters and digits is turned into '_', so
    // two names must still differ after that.
    const char* name;
    // Goes into the geometry before the channel is created, which is why it is a column here and
    // not a setting made inside emit.
    uint32_t planes;
    // The request is ready for charging when emit gets it. Rows that send commands without a
    // request leave the parameter unnamed.
    std::function<void(test_chan*, pellix_request*)> emit;
    words expect;
};

// off counts raw bytes within the page, ECC included: two chunks end at 1152, not at 1024.
pellix_page_pos raw_pos(uint16_t leb, uint16_t page, uint32_t off) { return {leb, page, off}; }

// The page-layout word that opens a bank read of the fixture's plain, untagged
// LEBs: it goes to the read layout register (the program one belongs to page
// programs); units of 8 bytes, bits 16-30 the offset in units.
ring_word LR(uint32_t off, uint32_t n)
{
    // The length is rounded up to whole units and the offset is cut to 15 bits, so bit 31 stays
    // clear. LR(1152, 1152) gives 144 in both halves: 0x00900090.
    return {talvex::card::nand_layout_read_reg, (n + 7) / 8 | (off / 8 & 0x7fff) << 16};
}

// An erase of LEB 5 on one bank of two planes in the given two-plane mode.
std::function<void(test_chan*, pellix_request*)> two_plane_erase(uint32_t mode)
{
    // mode is captured by value because the returned function runs long after this call has ended.
    return [mode](test_chan* tc, pellix_request* r) {
        tc->dev->two_plane_mode = mode;
        // An erase goes to every bank of the LEB, as the one-plane case shows with its words for
        // bus(0) and bus(1). One bank keeps the expected list to a single command; the count is
        // put back before the channel is destroyed.
        tc->dev->banks = 1;
        pellix_bank_erase(tc->dev, r, 5);
        tc->dev->banks = 2;
    };
}

// R(0, P, 0): block 10 with the plane bit 0x80 clear = 0x500; R(1, all, Q): (11 << 7) | 0x80 = 0x580.
const words two_plane_erase_words = {{bus(0), 0}, {bus(0), B(0x05)}, {bus(0), 0},  {bus(0), B(0x80)}, {bus(0), B(0x05)},
                                     {bus(0), 0}, {396, 0x1ff},      {404, 0x1ff}, {400, 0x07effff7}};

// Row bytes of LEB 3, block page 1: plane-0 block 3 (one plane) -> 0x181;
// two planes: blocks 6 and 7 -> 0x301, 0x381.
const ring_case ring_cases[] = {
    {"bank reset", 1, [](test_chan* tc, pellix_request*) { pellix_bank_reset(tc->dev, 1); }, {{400, 0x17cffff2}}},
    {"erase, one plane",
     1,
     [](test_chan* tc, pellix_request* r) { pellix_bank_erase(tc->dev, r, 5); },
     {{bus(0), B(0x80)},
      {bus(0), B(0x02)},
      {bus(0), 0},
      {404, 0x1ff},
      {400, 0x07effff3},
      {bus(1), B(0x80)},
      {bus(1), B(0x02)},
      {bus(1), 0},
      {404, 0x1ff},
      {400, 0x17effff3}}},
    {"erase of the map's own storage: all pads",
     1,
     [](test_chan* tc, pellix_request* r) {
         // The flag changes only the pad mask in front of the command: all ones in place of 0x1ff,
         // which is the 8 data pads and the parity pad. The row is the ordinary one, 5 << 7 =
         // 0x280, sent low byte first as 0x80, 0x02, 0.
         r->flags |= PELLIX_RF_LEBMAP_READ;
         tc->dev->banks = 1;
         pellix_bank_erase(tc->dev, r, 5);
         tc->dev->banks = 2;
     },
     {{bus(0), B(0x80)}, {bus(0), B(0x02)}, {bus(0), 0}, {404, 0xffffffff}, {400, 0x07effff3}}},
    // Modes 2 and 3 address the two planes the same way.
    {"two-plane erase, mode 2", 2, two_plane_erase(2), two_plane_erase_words},
    {"two-plane erase, mode 3", 2, two_plane_erase(3), two_plane_erase_words},
    {"read, mode 0, new page",
     1,
     [](test_chan* tc, pellix_request* r) {
         // With two banks, LEB page 2 is bank 0, block page 1, so the row is (3 << 7) | 1 = 0x181.
         // The 1152 bytes spread over 8 data pads make 144 stripes, the count written to register
         // 384. The two zero bytes before the row are the column.
         auto p = raw_pos(3, 2, 0);
         pellix_bank_read(tc->dev, r, &p, 1152);
     },
     {LR(0, 1152),
      {5464, 0x01200090},
      {5512, 0xff},
      {5516, 0},
      {384, 144},
      {bus(0), 0},
      {bus(0), 0},
      {bus(0), B(0x81)},
      {bus(0), B(0x01)},
      {bus(0), 0},
      {404, 0x1ff},
      {400, 0x07effff0 & ~0x10u}}},
    {"read, mode 0, same page continued (no row needed)",
     1,
     [](test_chan* tc, pellix_request* r) {
         tc->dev->cache_pages = 1;
         // With both settings on, a read that stays in the page the bank already holds sends its
         // column alone. The three row bytes of a new page must be absent from the expected words.
         tc->dev->same_page_no_row = 1;
         auto p = raw_pos(3, 2, 0);
         pellix_bank_read(tc->dev, r, &p, 1152);
         // The first read is there only to make the bank hold the page. Its words are dropped, so
         // the case compares just the continuation.
         chan_take_ring(tc);
         p = raw_pos(3, 2, 1152);
         pellix_bank_read(tc->dev, r, &p, 1152);
     },
     // Column 1152 / 8 = 144 stripes.
     {LR(1152, 1152),
      {5464, 0x01200090},
      {5512, 0xff},
      {5516, 0},
      {384, 144},
      {bus(0), B(0x90)},
      {bus(0), 0},
      {404, 0x1ff},
      {400, 0x07efffe8}}},
    {"read, mode 1, new page, two planes",
     2,
     [](test_chan* tc, pellix_request* r) {
         // 4608 bytes are 8 chunks. Seven fill plane 0 (4032 bytes, 504 stripes) and one falls in
         // plane 1 (576 bytes, 72 stripes), hence two layout triples and two counts. Mode 1 then
         // sends column and row for both planes, and sends the whole pair a second time.
         tc->dev->read_cmd_mode = 1;
         auto p = raw_pos(3, 2, 0);
         pellix_bank_read(tc->dev, r, &p, 4608);
     },
     {LR(0, 4608),  {5464, 0x03f001f8}, {5512, 0xff},      {5516, 0},   {5464, 0x00900048},
      {5512, 0xff}, {5516, 0},          {384, 504},        {388, 72},   {bus(0), 0},
      {bus(0), 0},  {bus(0), B(0x01)},  {bus(0), B(0x03)}, {bus(0), 0}, {bus(0), 0},
      {bus(0), 0},  {bus(0), B(0x81)},  {bus(0), B(0x03)}, {bus(0), 0}, {bus(0), 0},
      {bus(0), 0},  {bus(0), B(0x01)},  {bus(0), B(0x03)}, {bus(0), 0}, {bus(0), 0},
      {bus(0), 0},  {bus(0), B(0x81)},  {bus(0), B(0x03)}, {bus(0), 0}, {396, 0x1ff},
      {404, 0x1ff}, {400, 0x07efffe5}}},
    {"read, mode 3, new page, two planes",
     2,
     [](test_chan* tc, pellix_request* r) {
         // The range is the one of the mode 1 case, so everything up to the two stripe counts is
         // identical and a difference can only come from the order of address bytes. Here the two
         // rows go first, without columns.
         tc->dev->read_cmd_mode = 3;
         auto p = raw_pos(3, 2, 0);
         pellix_bank_read(tc->dev, r, &p, 4608);
     },
     {LR(0, 4608),        {5464, 0x03f001f8}, {5512, 0xff},      {5516, 0},
      {5464, 0x00900048}, {5512, 0xff},       {5516, 0},         {384, 504},
      {388, 72},          {bus(0), B(0x01)},  {bus(0), B(0x03)}, {bus(0), 0},  // R(0)
      {bus(0), B(0x81)},  {bus(0), B(0x03)},  {bus(0), 0},  // R(1)
      {bus(0), 0},        {bus(0), 0},  // c0
      {bus(0), B(0x01)},  {bus(0), B(0x03)},  {bus(0), 0},  // R(0)
      {bus(0), 0},        {bus(0), 0},        {bus(0), 0},       {bus(0), 0},  // c0, c1
      {bus(0), B(0x81)},  {bus(0), B(0x03)},  {bus(0), 0},  // R(1)
      {bus(0), 0},        {bus(0), 0},  // c1
      {396, 0x1ff},       {404, 0x1ff},       {400, 0x07efffe5}}},
    {"read, mode 2, new page: plane-select pairs",
     2,
     [](test_chan* tc, pellix_request* r) {
         // After the two bare rows each plane gets five address bytes, column and row, followed by
         // its column once more. The planes are told apart by the row's bit 0x80 alone: 0x301 and
         // 0x381.
         tc->dev->read_cmd_mode = 2;
         auto p = raw_pos(3, 2, 0);
         pellix_bank_read(tc->dev, r, &p, 4608);
     },
     {LR(0, 4608),        {5464, 0x03f001f8}, {5512, 0xff},      {5516, 0},
      {5464, 0x00900048}, {5512, 0xff},       {5516, 0},         {384, 504},
      {388, 72},          {bus(0), B(0x01)},  {bus(0), B(0x03)}, {bus(0), 0},  // R(0, P, 0) = 0x301
      {bus(0), B(0x81)},  {bus(0), B(0x03)},  {bus(0), 0},  // R(1, all, Q) = 0x381
      {bus(0), 0},        {bus(0), 0},        {bus(0), B(0x01)}, {bus(0), B(0x03)},
      {bus(0), 0},        {bus(0), 0},        {bus(0), 0},  // pair 0
      {bus(0), 0},        {bus(0), 0},        {bus(0), B(0x81)}, {bus(0), B(0x03)},
      {bus(0), 0},        {bus(0), 0},        {bus(0), 0},  // pair 1
      {396, 0x1ff},       {404, 0x1ff},       {400, 0x07efffe5}}},
    {"read, mode 1, same page: one command per plane part",
     2,
     [](test_chan* tc, pellix_request* r) {
         tc->dev->read_cmd_mode = 1;
         // same_page_no_row is not set here, unlike in the mode 0 continuation above, so the row
         // bytes are still sent although the page is the one held.
         tc->dev->cache_pages = 1;
         auto p = raw_pos(3, 2, 0);
         pellix_bank_read(tc->dev, r, &p, 1152);
         // Only the second read is compared. It crosses from plane 0 to plane 1 within a held
         // page, and each plane part then needs a complete command of its own, with its count,
         // masks and command word.
         chan_take_ring(tc);
         p = raw_pos(3, 2, 3456);  // 576 bytes left in plane 0, 576 in plane 1
         pellix_bank_read(tc->dev, r, &p, 1152);
     },
     // Plane 0 from 3456: w = 432, column 3456; plane 1 from 0.
     {LR(3456, 1152), {5464, 0x00900048}, {5512, 0xff},      {5516, 0},         {5464, 0x00900048}, {5512, 0xff},
      {5516, 0},      {384, 72},          {bus(0), 0},       {bus(0), 0},       {bus(0), B(0x01)},  {bus(0), B(0x03)},
      {bus(0), 0},    {bus(0), B(0xb0)},  {bus(0), B(0x01)}, {396, 0x1ff},      {404, 0x1ff},       {400, 0x07efffe9},
      {384, 72},      {bus(0), 0},        {bus(0), 0},       {bus(0), B(0x81)}, {bus(0), B(0x03)},  {bus(0), 0},
      {bus(0), 0},    {bus(0), 0},        {396, 0x1ff},      {404, 0x1ff},      {400, 0x07efffe9}}},
    {"program, one plane",
     1,
     [](test_chan* tc, pellix_request*) {
         // LEB page 3 is bank 1, block page 1, so the row is again 0x181 and the command word
         // starts with 0x17 instead of 0x07. Programs use the 3xxx registers for count, row, mask
         // and command, and the row bytes are plain there, not repeated over four lanes.
         pellix_flush_record fr{};
         auto p = raw_pos(3, 3, 0);
         pellix_bank_program(tc->dev, &fr, &p);
     },
     {{5448, 0x03f001f8},
      {5504, 0xff},
      {5508, 8},
      {3332, 504},
      {3520, 0x81},
      {3524, 0x01},
      {3528, 0},
      {3512, 0x1ff},
      {3328, 0x17effff1}}},
    {"program, one plane, durable flush record",
     1,
     [](test_chan* tc, pellix_request*) {
         pellix_flush_record fr{};
         // The mark changes nothing but the low four bits of the command word, 0xe in place of 1.
         // Layout, count, row and mask must stay those of the ordinary program.
         fr.durable_mark = 1;
         auto p = raw_pos(3, 3, 0);
         pellix_bank_program(tc->dev, &fr, &p);
     },
     {{5448, 0x03f001f8},
      {5504, 0xff},
      {5508, 8},
      {3332, 504},
      {3520, 0x81},
      {3524, 0x01},
      {3528, 0},
      {3512, 0x1ff},
      {3328, 0x17effffe}}},
    {"program, two planes, mode 3",
     2,
     [](test_chan* tc, pellix_request*) {
         // A two-plane program covers both planes in full: the layout triple and the count of 504
         // (4032 / 8) appear twice, then come the rows 0x301 and 0x381 and a single command for
         // both.
         tc->dev->prog_mode = 3;
         pellix_flush_record fr{};
         auto p = raw_pos(3, 3, 0);
         pellix_bank_program(tc->dev, &fr, &p);
     },
     {{5448, 0x03f001f8},
      {5504, 0xff},
      {5508, 8},
      {5448, 0x03f001f8},
      {5504, 0xff},
      {5508, 8},
      {3332, 504},
      {3336, 504},
      {3520, 0x01},
      {3524, 0x03},
      {3528, 0},
      {3532, 0x81},
      {3536, 0x03},
      {3540, 0},
      {3516, 0x1ff},
      {3512, 0x1ff},
      {3328, 0x17effff6}}},
    {"program, two planes, mode 2, a block pair in the upper half of the chip",
     2,
     [](test_chan* tc, pellix_request*) {
         tc->dev->prog_mode = 2;
         // The base is added before the pair is split into planes: (1497 + 3) * 2 = 3000. Such a
         // high block needs the third row byte, 0x05, which is zero in the other cases and so
         // would not show a row cut to 16 bits.
         tc->dev->block_base = 1497;  // LEB 3: blocks 3000 and 3001, top row bit 1 << 18 set
         pellix_flush_record fr{};
         auto p = raw_pos(3, 3, 0);
         pellix_bank_program(tc->dev, &fr, &p);
     },
     // R(0, P, 0) = (3000 << 7) | 1 = 0x5dc01; R(1, all, Q) = 0x5dc81: both keep the whole block.
     {{5448, 0x03f001f8},
      {5504, 0xff},
      {5508, 8},
      {5448, 0x03f001f8},
      {5504, 0xff},
      {5508, 8},
      {3332, 504},
      {3336, 504},
      {3520, 0x01},
      {3524, 0xdc},
      {3528, 0x05},
      {3532, 0x81},
      {3536, 0xdc},
      {3540, 0x05},
      {3516, 0x1ff},
      {3512, 0x1ff},
      {3328, 0x17effff6}}},
    {"completion marker",
     1,
     [](test_chan* tc, pellix_request* r) { pellix_bank_completion_marker(tc->dev, r, 1); },
     {{404, 0xffffffff}, {400, 0x17effffb}}},
    {"packetizer: 4096 raw bytes are one command",
     1,
     [](test_chan* tc, pellix_request*) {
         // The return value is the number of commands put in the ring. It is checked apart from
         // the words because nothing else in the table compares it.
         EXPECT_EQ(pellix_do_issue_packetizer_command(tc->dev, PELLIX_PKT_KIND_RAW, 4096, 0, 0, 0, true), 1u);
     },
     {{768, 0x98000008}}},
    {"packetizer: 4104 raw bytes are two commands",
     1,
     [](test_chan* tc, pellix_request*) {
         // 4096 bytes are the limit of one raw command, so 4104 splits into 4096 + 8. The length
         // sits from bit 18 up in units of 8 bytes: 512 << 18 = 0x08000000, then 1 << 18 =
         // 0x00040000. Bit 31, asked for by the last argument, appears only on the last word.
         EXPECT_EQ(pellix_do_issue_packetizer_command(tc->dev, PELLIX_PKT_KIND_RAW, 4104, 0, 0, 0, true), 2u);
     },
     {{768, 0x18000008}, {768, 0x90040008}}},
    {"packetizer: three packets with their header template",
     1,
     [](test_chan* tc, pellix_request*) {
         // The header goes out in two words before the command. The low 32 bits of the template
         // come first, 0x789abcde. The remaining 0x123456 is rearranged to 0x3456 in the upper
         // half and 0x12 in the second byte, with the argument 0x90 in the lowest byte.
         pellix_do_issue_packetizer_command(tc->dev, PELLIX_PKT_KIND_PACKETIZE, 3 * 520, 520, 0x90, 0x123456789abcdeull,
                                            false);
     },
     {{776, 0x789abcde}, {780, 0x34561290}, {768, 0x1104001a}}},
    {"packetizer: zero fill",
     1,
     [](test_chan* tc, pellix_request*) {
         // A fill has no header template, so there are no words for 776 and 780. The 64 bytes are
         // 8 units, 8 << 18 = 0x00200000.
         pellix_do_issue_packetizer_command(tc->dev, PELLIX_PKT_KIND_FILL, 64, 0, 0, 0, false);
     },
     {{768, 0x10200009}}},
    {"depacketizer: header check of three packets",
     1,
     [](test_chan* tc, pellix_request*) {
         // The check must mirror the packetizer: the same template, packet size and count give the
         // same three values, written to 840, 844 and 832. The packet size of 520 comes from the
         // layout here and not from an argument.
         pellix_log_layout lay{0, 0, 512, 520};
         pellix_issue_depacketizer_command_no_req(tc->dev, &lay, PELLIX_DEPKT_KIND_PACKETS, 0x123456789abcdeull,
                                                  3 * 520, 0x90);
     },
     {{840, 0x789abcde}, {844, 0x34561290}, {832, 0x1104001a}}},
    {"depacketizer: discard, deliver, zeros",
     1,
     [](test_chan* tc, pellix_request*) {
         // These kinds take no layout, so null is passed. 8192 delivered bytes stay one command,
         // although the raw packetizer splits beyond 4096.
         pellix_issue_depacketizer_command_no_req(tc->dev, nullptr, PELLIX_DEPKT_KIND_DISCARD, 0, 96, 0);
         pellix_issue_depacketizer_command_no_req(tc->dev, nullptr, PELLIX_DEPKT_KIND_DELIVER, 0, 8192, 0);
         pellix_issue_depacketizer_command_no_req(tc->dev, nullptr, PELLIX_DEPKT_KIND_ZEROS, 0, 8, 0);
         // A kind that does not exist returns 0 and must leave the ring alone: the expected list
         // ends with the third word.
         EXPECT_EQ(pellix_issue_depacketizer_command_no_req(tc->dev, nullptr, 9, 0, 8, 0), 0u);
     },
     {{832, 0x1030000b}, {832, 0x18000010}, {832, 0x10040009}}},
    {"plane transfer range, SDR: no stripe padding",
     1,
     [](test_chan* tc, pellix_request*) {
         // len counts two bytes per byte of data, so 40 bytes give 80. The layout word holds both
         // in units of 8: 80 / 8 = 10 in the upper half, 40 / 8 = 5 in the lower.
         uint32_t len[2], col[2];
         auto p = raw_pos(3, 2, 0);
         pellix_plane_xfer_range(tc->dev, &p, 40, len, col, false);
         EXPECT_EQ(len[0], 80u);
         EXPECT_EQ(len[1], 0u);
     },
     {{5464, 0x000a0005}, {5512, 0xff}, {5516, 0}}},
    {"plane transfer range, DDR: 5 stripes padded to 20",
     1,
     [](test_chan* tc, pellix_request*) {
         // The padding lengthens the transfer but not the wanted data. 20 stripes of column unit
         // 16 give a len of 320, or 40 = 0x28 units in the upper half, while the lower half still
         // says 5.
         tc->dev->interface_mode = 1;
         tc->dev->bus_hold = 0x2000;
         tc->dev->transfer_factor = 2;
         uint32_t len[2], col[2];
         auto p = raw_pos(3, 2, 0);
         pellix_plane_xfer_range(tc->dev, &p, 40, len, col, false);
         EXPECT_EQ(len[0], 320u);
     },
     {{5464, 0x00280005}, {5512, 0xff}, {5516, 0}}},
    {"plane transfer range, f = 2, odd stripes before the start, final piece",
     1,
     [](test_chan* tc, pellix_request*) {
         tc->dev->interface_mode = 2;
         tc->dev->bus_hold = 0x2000;
         tc->dev->transfer_factor = 2;
         uint32_t len[2], col[2];
         // Byte 8 is stripe 1, an odd start when two stripes move together, so the column has to
         // go back to 0. The 2 in the layout word's lower half remains the 16 bytes asked for.
         auto p = raw_pos(3, 2, 8);
         pellix_plane_xfer_range(tc->dev, &p, 16, len, col, true);
         EXPECT_EQ(col[0], 0u);  // moved back one stripe
         // Counts the pieces that finish a transfer. One range adds one, whatever its padding.
         EXPECT_EQ(tc->dev->xfer_final_pieces, 1u);
     },
     {{5464, 0x00280002}, {5512, 0xff}, {5516, 0xc0000008}}},
    {"plane transfer range across both planes with descriptors",
     2,
     [](test_chan* tc, pellix_request*) {
         uint32_t len[2], col[2];
         // Plane 0 ends at 4032, so the 64 bytes split evenly, 32 on each side. Both pieces carry
         // bit 30 because descriptors are asked for; only the second, which ends the range, also
         // carries bit 31.
         auto p = raw_pos(3, 2, 4000);
         pellix_plane_xfer_range(tc->dev, &p, 64, len, col, true);
         EXPECT_EQ(col[0], 4000u);
         EXPECT_EQ(len[0], 64u);
         EXPECT_EQ(len[1], 64u);
     },
     // Plane 0: 32 bytes from 4000 (w = 500); plane 1: 32 bytes from 0.
     {{5464, 0x00080004}, {5512, 0xff}, {5516, 0x40000000}, {5464, 0x00080004}, {5512, 0xff}, {5516, 0xc0000000}}},
    {"plane transfer range ending in plane 0 leaves plane 1 alone",
     2,
     [](test_chan* tc, pellix_request*) {
         uint32_t len[2], col[2];
         auto p = raw_pos(3, 2, 0);
         // 1152 is below the 4032 bytes of plane 0. The second entries of both arrays must be
         // written as zero, and not left unset, since a caller cannot otherwise tell that plane 1
         // has no part.
         pellix_plane_xfer_range(tc->dev, &p, 1152, len, col, false);
         EXPECT_EQ(len[1], 0u);
         EXPECT_EQ(col[1], 0u);
     },
     {{5464, 0x01200090}, {5512, 0xff}, {5516, 0}}},
};

// Needs no members of its own: the channel is built inside the test because its geometry depends
// on the row.
class RingWords : public ::testing::TestWithParam<ring_case> {};

// Creates the channel, lets the row emit, takes the ring and compares register and value entry by
// entry. A new channel for each row keeps settings, held pages and command counts from reaching
// the next one.
TEST_P(RingWords, AreBitExact)
{
    const ring_case& c = GetParam();
    geom_cfg cfg;
    cfg.planes = c.planes;
    test_chan* tc = chan_create(cfg);
    pellix_request req{};
    pellix_request_reset(&req);
    req.channel = tc->dev;
    c.emit(tc, &req);
    words got = chan_take_ring(tc);
    // Fatal, because the loop below indexes the expected words with the length of the words
    // received.
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].reg, c.expect[i].reg) << "entry " << i;
        EXPECT_EQ(got[i].value, c.expect[i].value) << std::hex << "entry " << i << " reg " << std::dec << got[i].reg;
    }
    // Correct words are not enough: a driver fault noted while they were produced fails the row
    // too.
    EXPECT_EQ(tc->dev->failures, 0u);
    chan_destroy(tc);
}

INSTANTIATE_TEST_SUITE_P(Table, RingWords, ::testing::ValuesIn(ring_cases), [](const auto& info) {
    std::string n;
    // GoogleTest accepts only letters, digits and underscores in these names. The cast matters
    // because isalnum is undefined for negative char values.
    for (const char* p = info.param.name; *p; p++) n += isalnum(uint8_t(*p)) ? *p : '_';
    return n;
});

TEST(BankCommands, FiftyFirstCommandWithoutForcedRecordIsForced)
{
    test_chan* tc = chan_create({});
    // The false argument leaves the choice of a completion record to the driver. None of the first
    // 50 commands may ask for one, which shows as bit 0x10 clear.
    for (int i = 0; i < 50; i++) pellix_bank_command(tc->dev, 1, PELLIX_BCMD_READ_NEW, false, PELLIX_PAD_NONE);
    words w = chan_take_ring(tc);
    for (auto& x : w) EXPECT_EQ(x.value & 0x10, 0u);
    pellix_bank_command(tc->dev, 1, PELLIX_BCMD_READ_NEW, false, PELLIX_PAD_NONE);
    pellix_bank_command(tc->dev, 1, PELLIX_BCMD_READ_NEW, false, PELLIX_PAD_NONE);
    w = chan_take_ring(tc);
    // The 51st word has bit 0x10 set and the 52nd has it clear again, so forcing a record restarts
    // the count rather than staying on.
    EXPECT_EQ(w[0].value, 0x17effff5u);
    EXPECT_EQ(w[1].value, 0x17efffe5u);
    // The tag counts commands, with or without a record: 50 + 2.
    EXPECT_EQ(tc->dev->bank_tag[1], 52u);
    // A substituted pad goes into both pad fields.
    pellix_bank_command(tc->dev, 0, PELLIX_BCMD_READ_SAME, false, 5);
    // The pad number fills bits 5-9 and bits 15-19. Without a substitute both fields are all ones,
    // as in 0x07efffe9; with 5 in each the word becomes 0x07e2fca9.
    EXPECT_EQ(chan_take_ring(tc)[0].value, 0x07e2fca9u);
    chan_destroy(tc);
}

TEST(BankCommands, AccountingRecordsTagsAndParameterBytes)
{
    test_chan* tc = chan_create({});
    pellix_request req{};
    pellix_request_reset(&req);
    req.channel = tc->dev;
    // Page 3 puts the read on bank 1, so every per-bank check below looks at index or bit 1 and
    // would miss accounting that went to bank 0.
    auto p = raw_pos(3, 3, 0);
    pellix_bank_read(tc->dev, &req, &p, 1152);
    // Bank 1: one command, 2 column + 3 row parameter bytes; two ECC chunks.
    EXPECT_EQ(req.resources_issued[PELLIX_RES_BANK_CMD + 1], 1u);
    // Per-bank resource classes are consecutive, so base class plus bank number is the index.
    EXPECT_EQ(req.resources_issued[PELLIX_RES_BANK_PARAM + 1], 5u);
    // The end tag is the bank's count after the command: the first command of a fresh channel
    // gives 1.
    EXPECT_EQ(req.tag_end[1], 1u);
    EXPECT_EQ(req.bank_mask, 2u);
    EXPECT_EQ(req.chunk_end, 2u);
    EXPECT_EQ(tc->dev->sched_bank, 1u);
    EXPECT_EQ(pellix_eb_info_get(tc->dev, 3)->reads_since_erase[1], 1u);
    // Charging past a hardware maximum is a driver fault: the channel fails.
    req.resources_issued[PELLIX_RES_DEPKT_CMD] = 462;
    pellix_request_resource_add(&req, PELLIX_RES_DEPKT_CMD, 1);
    EXPECT_EQ(kvkl_state_get(&tc->dev->chan_state), uint32_t(PELLIX_CHAN_FAILED));
    EXPECT_EQ(req.resources_issued[PELLIX_RES_DEPKT_CMD], 463u);
    chan_destroy(tc);
}

// Indexed by the mark passed to the callback: 0 for the report at the limit, 1 for the one at
// eleven tenths of it.
int groom_calls[2];
int note_groom(nand_dev*, uint32_t, int mark)
{
    groom_calls[mark]++;
    return 0;
}

TEST(BankCommands, ReadDisturbIsReportedAtTheLimitAndAtElevenTenths)
{
    test_chan* tc = chan_create({});
    vkl_log_chan_ops ops{};
    ops.request_groom = note_groom;
    tc->dev->log_ops = &ops;
    // With a limit of 20 the reports are due at 20 and at 22 reads. Forty reads go well past both,
    // so a report repeated on every later read would be counted.
    tc->dev->read_disturb_limit = 20;
    pellix_request req{};
    pellix_request_reset(&req);
    req.channel = tc->dev;
    groom_calls[0] = groom_calls[1] = 0;
    for (int i = 0; i < 40; i++) {
        auto p = raw_pos(4, 0, 0);
        pellix_bank_read(tc->dev, &req, &p, 576);
        chan_take_ring(tc);
        // One request serves all forty reads, so its charges are cleared each round to keep them
        // from adding up towards a hardware maximum.
        std::fill(std::begin(req.resources_issued), std::end(req.resources_issued), 0u);
        // i is 19 on the twentieth read, so the first report must come with the read that reaches
        // the limit and not with the next one.
        if (i == 19) {
            EXPECT_EQ(groom_calls[0], 1);
        }
    }
    EXPECT_EQ(groom_calls[0], 1);
    EXPECT_EQ(groom_calls[1], 1);
    // ops lives on this function's stack, so the channel must let go of it before it is torn down.
    tc->dev->log_ops = nullptr;
    chan_destroy(tc);
}

TEST(Ring, IndexWrapsAndPostingSplitsAtTheWrap)
{
    test_chan* tc = chan_create({});
    nand_dev* dev = tc->dev;
    // The ring has 0x20000 entries and this is two before its end. Equal indices mean that nothing
    // is waiting to be posted.
    dev->hwcmd_index = dev->hwcmd_posted = 0x1fffe;
    tc->mark = 0x1fffe;
    for (uint32_t i = 0; i < 3; i++) pellix_hwcmd_push(dev, PELLIX_REG_PADMASK1, i);
    // The pushes land at 0x1fffe, 0x1ffff and 0, leaving the index at 1.
    EXPECT_EQ(dev->hwcmd_index, 1u);
    EXPECT_EQ(tc->ring[0x1ffff].value, 1u);
    EXPECT_EQ(tc->ring[0].value, 2u);
    // Entries in the ring carry the register with 0x8000 added. The tables above show it without
    // that because chan_take_ring returns it that way.
    EXPECT_EQ(tc->ring[0].reg, 0x8000u + 404);
    pellix_hwcmd_ring_flush(dev);
    ASSERT_EQ(tc->doorbells.size(), 2u);
    // Doorbells count bytes, 8 for each entry: two entries up to the end of the ring, then one
    // from its start. A single posting cannot run across the wrap.
    EXPECT_EQ(tc->doorbells[0], 16u);
    EXPECT_EQ(tc->doorbells[1], 8u);
    EXPECT_EQ(dev->hwcmd_posted, 1u);
    pellix_hwcmd_ring_flush(dev);  // nothing new
    EXPECT_EQ(tc->doorbells.size(), 2u);
    chan_destroy(tc);
}

TEST(Ring, EccConfigurationWords)
{
    // The first five fields are settings, the last three the values they must produce. Hardware
    // correction is on only if ECC is enabled, soft ECC is not forced and the strength is at least
    // the hardware's: 30 against 40 turns it off, 100 against 100 does not.
    struct {
        uint8_t enable, force_soft, timeouts;
        uint32_t strength, hw;
        uint32_t hw_enable, control, timeout_word;
    } cases[] = {
        {0, 0, 1, 100, 40, 0, 0xe000000a, 0xfffffff8}, {1, 0, 1, 100, 100, 1, 0xe000000a, 0xfffffff8},
        {1, 0, 0, 100, 40, 1, 0xe0000008, 0xfffffffa}, {1, 1, 1, 100, 100, 0, 0xe0000008, 0xfffffff8},
        {1, 0, 1, 30, 40, 0, 0xe000000a, 0xfffffff8},
    };
    for (auto& c : cases) {
        // A new channel for each case, so the recorded writes belong to this configuration alone.
        test_chan* tc = chan_create({});
        nand_dev* dev = tc->dev;
        dev->ecc_enable = c.enable;
        dev->force_soft_ecc = c.force_soft;
        dev->use_cmd_timeouts = c.timeouts;
        dev->ecc_strength = c.strength;
        dev->ecc_hw_correction = c.hw;
        pellix_ecc_configure(dev);
        // These go straight to the registers and not through the ring. The whole list is compared,
        // so an extra write or another order fails as well.
        std::vector<std::pair<uint64_t, uint32_t>> expect = {
            {0x8000 + 1056, c.hw_enable}, {0x8000 + 1280, c.control}, {0x8000 + 1288, c.timeout_word}};
        EXPECT_EQ(tc->writes, expect) << int(c.enable) << " " << c.strength << " " << c.hw;
        chan_destroy(tc);
    }
}

TEST(LastWordLine, MapOutRemovesBankRowsAndCountsThePadPages)
{
    geom_cfg cfg;
    cfg.pages_per_block = 8;  // 16 LEB pages over 2 banks
    test_chan* tc = chan_create(cfg);
    nand_dev* dev = tc->dev;
    const uint16_t pages[] = {3, 7, 3};
    // A refused list must not get in the way of the valid call that follows on the same channel.
    EXPECT_EQ(pellix_lwl_map_init(dev, pages, 2, true), -22);
    ASSERT_EQ(pellix_lwl_map_init(dev, pages, 3, false), 0);  // page 3 twice: the second is reported
    // Each listed number is a page within a block, and so a row across both banks: 3 takes out LEB
    // pages 6 and 7, and 7 takes out 14 and 15. The repeated 3 removes nothing more.
    EXPECT_EQ(dev->lwl_mapped_out_pages, 4u);
    const uint16_t expect[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13};
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(dev->lwl_map[i], expect[i]) << i;
    // The last usable physical page is 13, which leaves 14 and 15 behind it: 16 - 13 - 1 = 2.
    EXPECT_EQ(dev->lwl_pad_pages, 16u - 13 - 1);
    // The entries after the usable ones name those pad pages (the last row).
    EXPECT_EQ(dev->lwl_map[12], 14u);
    EXPECT_EQ(dev->lwl_map[13], 15u);
    // A flagged data LEB's row addresses follow the map: logical page 6 is physical 8 (row 4).
    pellix_eb_info_get(dev, 3)->flags |= PELLIX_EBI_LWL;
    EXPECT_EQ(pellix_row_address(dev, 3, 0, 6, 0, PELLIX_MASK_ALL, 0), (3u << 7) | 4);
    // LEB 4 is not flagged, so its page 6 is used as it stands and falls in row 6 >> 1 = 3. The
    // map belongs to the channel, but the flag decides for each LEB whether it applies.
    EXPECT_EQ(pellix_row_address(dev, 4, 0, 6, 0, PELLIX_MASK_ALL, 0), (4u << 7) | 3);
    EXPECT_EQ(pellix_leb_usable_pages(dev, 3), 12u);
    chan_destroy(tc);
}

uint32_t g_polls;
void poll_advances(nand_dev* dev)
{
    // Only the third call moves the count, which lets the test tell a wait that polls until the
    // target from one that looks once.
    if (++g_polls == 3) dev->command_completion_tag[1] = 7;
}

TEST(BankCommands, BankWaitPollsUntilTheCompletedCountReachesItsTarget)
{
    test_chan* tc = chan_create({});
    tc->dev->poll_completions = poll_advances;
    // The counter is global, so it starts from zero here whatever ran before.
    g_polls = 0;
    EXPECT_EQ(pellix_bank_wait(tc->dev, 7, 1), 0);
    // Exactly three: the wait must stop as soon as the target is reached.
    EXPECT_EQ(g_polls, 3u);
    // Past the target counts too (modulo 2^24); a count never reached times out.
    tc->dev->command_completion_tag[0] = 2;
    // Modulo 2^24, a completed count of 2 lies 4 past 0xfffffe, so the wait succeeds although 2 is
    // the smaller number.
    EXPECT_EQ(pellix_bank_wait(tc->dev, 0xfffffe, 0), 0);
    tc->dev->poll_completions = nullptr;
    // The completed count stays at 2 with no poll function to advance it, so a target of 3 can
    // only end in the timeout.
    EXPECT_EQ(pellix_bank_wait(tc->dev, 3, 0), -1);
    chan_destroy(tc);
}

TEST(BankCommands, ReadSettingsAreLoadedOnlyWhenTheBankHoldsOthers)
{
    test_chan* tc = chan_create({});
    nand_dev* dev = tc->dev;
    dev->eq_capable = 1;
    dev->eq_mask = 0x7f;
    // One byte for each pad, ordered by LEB, bank, settings row and pad, for 12 LEBs, 2 banks and
    // 9 pads. Only LEB 3 on bank 0 is filled in, which is the entry the reads below use.
    std::vector<uint8_t> table(12 * 2 * PELLIX_EQ_ROWS * 9);
    // Each byte names its row and pad, so a swapped lane or row shows in the words. Bit 7 is set
    // in all of them although the mask has it clear, to prove that the mask is applied.
    for (uint32_t r = 0; r < PELLIX_EQ_ROWS; r++)
        for (uint32_t p = 0; p < 9; p++)
            table[(3 * 2 + 0) * PELLIX_EQ_ROWS * 9 + r * 9 + p] = uint8_t(0x80 | (0x10 * r + p));
    dev->eq_current = table.data();
    pellix_request req{};
    pellix_request_reset(&req);
    req.channel = dev;
    auto p = raw_pos(3, 2, 0);
    pellix_bank_read(dev, &req, &p, 1152);
    words expect = {LR(0, 1152), {5464, 0x01200090}, {5512, 0xff}, {5516, 0}};
    // Nine pads take three words, the lowest pad in the lowest byte: row 1 gives 0x13121110,
    // 0x17161514 and 0x18. A fourth word closes each row.
    for (uint32_t r = 0; r < PELLIX_EQ_ROWS; r++) {
        uint32_t v = 0x10 * r;  // the mask strips bit 7
        expect.push_back({6180, (v + 3) << 24 | (v + 2) << 16 | (v + 1) << 8 | v});
        expect.push_back({6184, (v + 7) << 24 | (v + 6) << 16 | (v + 5) << 8 | (v + 4)});
        expect.push_back({6188, v + 8});
        expect.push_back({6176, 0});
    }
    expect.push_back({400, 0x07efffed});  // apply the settings
    // What follows is an ordinary mode 0 read of a new page. The settings must be applied before
    // it, because the read is what uses them.
    words tail = {{384, 144},        {bus(0), 0}, {bus(0), 0},  {bus(0), B(0x81)},
                  {bus(0), B(0x01)}, {bus(0), 0}, {404, 0x1ff}, {400, 0x07efffe0}};
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(chan_take_ring(tc), expect);
    // Loading is charged once for each row, to the bank that receives it.
    EXPECT_EQ(req.resources_issued[PELLIX_RES_BANK_EQ + 0], PELLIX_EQ_ROWS);

    // The bank holds them now: another page of the same LEB loads nothing.
    p = raw_pos(3, 4, 0);
    pellix_bank_read(dev, &req, &p, 1152);
    words w = chan_take_ring(tc);
    // Looking for the one register that closes each row is enough to show that nothing was loaded.
    for (auto& x : w) EXPECT_NE(x.reg, uint32_t(PELLIX_REG_EQ_BANK));

    // A request's own settings differ: loaded, with the row address after them.
    dev->eq_mode = (1u << 29) | (1u << 30);
    req.flags |= PELLIX_RF_EQ_SETTINGS;
    req.eq_settings_banks = 1;
    memset(req.eq_settings, 0x05, sizeof(req.eq_settings));
    p = raw_pos(3, 2, 0);
    pellix_bank_read(dev, &req, &p, 1152);
    w = chan_take_ring(tc);
    // The 4 leading words, 16 settings words and 6 more. Fatal, because the slices below reach up
    // to entry 26.
    ASSERT_GE(w.size(), 4u + 16 + 6);
    EXPECT_EQ(w[4], (ring_word{6180, 0x05050505}));
    EXPECT_EQ(w[6], (ring_word{6188, 0x05}));
    // In this mode the column and row bytes come before the apply command, where the first read
    // above had only the settings.
    words after = {w.begin() + 20, w.begin() + 26};
    words expect_after = {{bus(0), 0},       {bus(0), 0}, {bus(0), B(0x81)},
                          {bus(0), B(0x01)}, {bus(0), 0}, {400, 0x07efffed}};
    EXPECT_EQ(after, expect_after);
    // Points into a local vector, so it is cleared before the channel is destroyed.
    dev->eq_current = nullptr;
    chan_destroy(tc);
}

}  // namespace
