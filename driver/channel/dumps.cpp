// Register and status dumps: the controller's registers, the channel's
// software status, the PCI status counter history and the PCIe configuration
// space, written to the system log one line per print at level 0, so that a
// field failure can be analysed from the log alone; the firmware information
// and the newest command ring entries.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/channel.h"
#include "driver/channel/dma_desc.h"
#include "driver/channel/dumps.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/readretry.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/platform/services/pci_dev.h"

// The dumps read the channel's counters, tags and records without locks
// while other threads change them: diagnostic snapshots whose values may be
// mid-change, so the thread sanitizer is told to let these reads be.
#define PELLIX_SNAPSHOT_READS __attribute__((no_sanitize("thread")))

namespace {

// Register-page registers only the dumps read.
enum : uint32_t {
    REG_BANK_DONE_TAG = 0,  // bank 0's completed tag, 24 bits (banks follow, 4 apart)
    REG_RX_SHIM = 32,  // the PCIe receive shim's counts and errors
    REG_SEU_PARITY = 3108,  // upset detection bits 0-15, parity status bits 16-22
};

// Chooses the base that read_block adds to a register offset: P is the register page, C the
// completion block, W the write engine and R the read engine.
enum Block : uint8_t { P, C, W, R };

// One register and how to print it. A line with wired8 set is printed only when banks_wired is 8.
// The end of the label steers field_line, and fields is a list in the syntax that put_fields
// parses.
struct DumpLine {
    Block block;
    uint32_t reg;
    bool wired8;
    const char* label;
    const char* fields;
};

// The part of the register dump a table line belongs to. pellix_dump_registers prints the groups
// one by one, with lines made by hand between them.
enum Group : uint8_t { LINK, NAND, DATAW, DATAP, CMD, INTR };

struct TableLine {
    Group group;
    DumpLine line;
};

// The included list is expanded through DUMP_LINE into one entry per line, so its order there is
// the order of printing within a group. The macro has to be defined just before the include and
// takes group, block, register, wired8, label and fields in this order.
const TableLine table[] = {
#define DUMP_LINE(g, b, r, w, l, f) {g, {b, r, w != 0, l, f}},
#include "driver/channel/dump_registers.def"
#undef DUMP_LINE
};

// Accepts a null channel, but the dump functions read fields of dev themselves and so need a real
// one.
const char* name_of(const nand_dev* dev) { return dev ? pellix_dev_name(dev) : "kcd??"; }

// Without an installed read32 the result is all ones, so a dump of a channel that has no register
// access still runs and prints that value.
uint32_t read_block(nand_dev* dev, Block b, uint32_t off)
{
    if (!dev->regs.read32) return 0xffffffffu;
    switch (b) {
    case P: return pellix_reg_read(dev, off);
    case C: return dev->regs.read32(dev->regs.ctx, uint64_t(dev->regs.comp_base) + off);
    case W: return dev->regs.read32(dev->regs.ctx, uint64_t(dev->regs.wengine_base) + off);
    case R: return dev->regs.read32(dev->regs.ctx, uint64_t(dev->regs.rengine_base) + off);
    default: return 0;
    }
}

// Appends the fields "name=value" of a field list "name@lo[-hi][:x|:6|:5],...".
void put_fields(char* out, size_t cap, const char* fields, uint32_t v)
{
    // Text is added behind what the line already holds, so out must be a terminated string on
    // entry. len follows the end of the text through the loop.
    size_t len = strlen(out);
    for (const char* p = fields; *p;) {
        // A piece without '@' ends the parsing, and the fields after it are not printed.
        const char* at = strchr(p, '@');
        if (!at) break;
        const char* end = strchr(at, ',');
        if (!end) end = at + strlen(at);
        char name[64];
        // A field name longer than 63 characters is cut to fit the local buffer.
        size_t nl = size_t(at - p) < sizeof name - 1 ? size_t(at - p) : sizeof name - 1;
        memcpy(name, p, nl);
        name[nl] = 0;
        unsigned lo = 0, hi = 0;
        const char* q = at + 1;
        lo = unsigned(strtoul(q, const_cast<char**>(&q), 10));
        hi = lo;
        if (*q == '-') hi = unsigned(strtoul(q + 1, const_cast<char**>(&q), 10));
        const char fmt = q + 1 < end && *q == ':' ? q[1] : 0;
        const uint32_t width = hi - lo + 1;
        // A field of 32 bits is taken whole, because a shift by 32 is undefined. Otherwise the
        // field is shifted down and masked: "rd_cnt@16-27:x" is 12 bits wide, and from 0x00450012
        // it gives 0x45, printed as " rd_cnt=0x45".
        const uint32_t f = width >= 32 ? v : (v >> lo) & ((1u << width) - 1);
        // A name that already ends in "= " brings its own separator, so no second equals sign is
        // put before the value.
        const bool spaced = nl >= 2 && name[nl - 2] == '=' && name[nl - 1] == ' ';
        const char* eq = spaced ? "" : "=";
        int n;
        if (fmt == 'x')
            n = snprintf(out + len, cap - len, " %s%s0x%x", name, eq, f);
        else if (fmt == '6')
            n = snprintf(out + len, cap - len, " %s%s0x%06x", name, eq, f);
        else if (fmt == '5')
            n = snprintf(out + len, cap - len, " %s%s%-5u", name, eq, f);
        else
            n = snprintf(out + len, cap - len, " %s%s%u", name, eq, f);
        // snprintf returns the length the text would have had. After a cut, len is held at cap -
        // 1, so that cap - len stays at least 1 and further fields cannot write past the buffer.
        if (n > 0) len = len + size_t(n) < cap ? len + size_t(n) : cap - 1;
        p = *end ? end + 1 : end;
    }
}

// One line of fields of a value: the label and the raw value ("label =
// 0x%08x"; after a label ending in ':' one space, after one ending in '='
// none), then name=value pairs; a label ending in '+' continues the line
// above without the raw value.
void field_line(nand_dev* dev, const char* label, uint32_t v, const char* fields)
{
    char line[512];
    size_t ll = strlen(label);
    // The label "cmpl_status:+" prints as "cmpl_status:" followed directly by its fields. The plus
    // sign itself is dropped by shortening ll, and the precision in the format then limits the
    // copy.
    const bool cont = ll && label[ll - 1] == '+';
    if (cont) ll--;
    if (cont)
        snprintf(line, sizeof line, "%.*s", int(ll), label);
    else if (ll && (label[ll - 1] == ':' || label[ll - 1] == '='))
        snprintf(line, sizeof line, "%s%s0x%08x", label, label[ll - 1] == ':' ? " " : "", v);
    else
        snprintf(line, sizeof line, "%s = 0x%08x", label, v);
    put_fields(line, sizeof line, fields, v);
    kvkl_print("%s: %s\n", KVKL_LOG_VERBOSE, name_of(dev), line);
}

// Reads the register anew for each table line, even when two lines name the same one, so a
// continuation line from the table may show a later state than the line above it. Where two lines
// must agree, the dump code reads once and calls field_line twice.
void print_lines(nand_dev* dev, Group group)
{
    const bool wired8 = dev->banks_wired == 8;
    for (const TableLine& t : table) {
        const DumpLine& l = t.line;
        if (t.group != group || (l.wired8 && !wired8)) continue;
        field_line(dev, l.label, read_block(dev, l.block, l.reg), l.fields);
    }
}

// "label: value" lines of one block's registers, the value a field of its
// register: (register >> shift) & mask. A line on the register of the line
// before shows the value read for that line.
enum Shown : uint8_t { DEC, HEX, HEX8 };
// With the default shift and mask the whole register is shown. HEX8 pads to eight digits, HEX does
// not.
struct ValueLine {
    const char* label;
    uint32_t reg;
    Shown shown;
    uint32_t shift = 0;
    uint32_t mask = 0xffffffffu;
};

// Lines that share a register must stand next to each other to show the same reading. For example,
// the two lines on register 328 split a value of 0x1C05 into 5 (low ten bits) and 7 (the rest).
// Only the register is compared, which is enough because one call covers one block.
void value_lines(nand_dev* dev, Block b, std::initializer_list<ValueLine> lines)
{
    const char* n = name_of(dev);
    uint32_t v = 0;
    const ValueLine* before = nullptr;
    for (const ValueLine& l : lines) {
        if (!before || before->reg != l.reg) v = read_block(dev, b, l.reg);
        before = &l;
        const uint32_t f = (v >> l.shift) & l.mask;
        if (l.shown == DEC)
            kvkl_print("%s: %s: %u\n", KVKL_LOG_VERBOSE, n, l.label, f);
        else if (l.shown == HEX)
            kvkl_print("%s: %s: 0x%x\n", KVKL_LOG_VERBOSE, n, l.label, f);
        else
            kvkl_print("%s: %s: 0x%08x\n", KVKL_LOG_VERBOSE, n, l.label, f);
    }
}

// Compares only the bits under the mask, since the serials wrap at that width. It tells that the
// two differ, not which one is ahead.
const char* pending(uint32_t a, uint32_t b, uint32_t mask) { return ((a ^ b) & mask) ? " ***PENDING***" : ""; }

// Bank registers of banks 0-3 and 4-7, by group.
const uint32_t bank_status_regs[8] = {1792, 1888, 1892, 1896, 1900, 1904, 1908, 1912};
// Indexed by bank number, like the tables around it. The addresses have no even spacing, so they
// cannot be computed from the bank; entries 4 to 7 are used only when banks_wired is 8.
const uint32_t bank_state_regs[8] = {1840, 1876, 1880, 1884, 1936, 1940, 1944, 1948};
const uint32_t bank_state2_regs[8] = {1980, 1984, 1988, 1992, 1996, 2000, 2004, 2008};
const uint32_t bank_fifo_regs[8] = {1796, 1808, 1856, 1860, 1920, 1924, 1928, 1932};

// Address or data queue status: four banks per register, eight bits each.
void queue_lines(nand_dev* dev, const char* what, uint32_t reg, uint32_t first_bank)
{
    // One read serves all four banks, so their lines show the same moment.
    const uint32_t v = pellix_reg_read(dev, reg);
    for (uint32_t k = 0; k < 4; k++) {
        char label[64], fields[160];
        snprintf(label, sizeof label, "%s bank%u status%s", what, first_bank + k, k ? "+" : "");
        // The field positions are built for each bank. For the third bank of a register, k is 2
        // and b is 16, which gives empty@16, full@17, pfull@18, und_cnt@19-20 and ovr_cnt@21-23.
        const uint32_t b = 8 * k;
        snprintf(fields, sizeof fields, "pfull@%u,empty@%u,full@%u,und_cnt@%u-%u,ovr_cnt@%u-%u", b + 2, b, b + 1, b + 3,
                 b + 4, b + 5, b + 7);
        // The register's value on its first bank's line only.
        field_line(dev, label, v, fields);
    }
}

void engine_lines(nand_dev* dev, Block b, bool command)
{
    auto rd = [&](uint32_t off) { return read_block(dev, b, off); };
    // The command fetcher's registers lie 256 above the data engine's in the same block. Control
    // register 4 thus becomes 260, which is PELLIX_DMA_REG_FETCH_CONTROL.
    const uint32_t base = command ? 256 : 0;
    const char* n = name_of(dev);
    kvkl_print("%s: capabilities: 0x%x\n", KVKL_LOG_VERBOSE, n, rd(base));
    // Read once for both lines below, so that the control bits and the status bits belong
    // together.
    const uint32_t cs = rd(base + 4);
    field_line(dev, "ctrl:", cs, "IEnable@0,IActive@1,Start@8,Stop@9");
    field_line(dev, "stat:", cs, "Running@10,Complete@11,Error@12,SWStop@13,HWStop@14,AlignErr@15");
    if (!command)
        kvkl_print("%s: Descriptor Overflow Count: 0x%llx\n", KVKL_LOG_VERBOSE, n,
                   static_cast<unsigned long long>(uint64_t(rd(12)) << 32 | rd(8)));
    kvkl_print("%s: hw_time: 0x%x\n", KVKL_LOG_VERBOSE, n, rd(base + 16));
    if (!command) kvkl_print("%s: completion interrupts sent: %d\n", KVKL_LOG_VERBOSE, n, int(rd(76)));
    kvkl_print("%s: completed_byte_count: 0x%x\n", KVKL_LOG_VERBOSE, n, rd(base + 20));
    // The rest is printed for the two data engines only. The fetcher's own queues and states are
    // printed by pellix_dump_registers under its CMD queue lines.
    if (command) return;
    value_lines(dev, b,
                {{"desc_interrupt_on_complete", 40, HEX},
                 {"desc_interrupt_on_count", 44, HEX},
                 {"desc_debug_addr_low", 48, HEX},
                 {"desc_debug_addr_hi", 52, HEX},
                 {b == W ? "s2c_count_0" : "c2s_count_0", 56, HEX}});
    static const char fifo[] = "pfull@28,empty@0,full@1,ovr_cnt@2-9,und_cnt@10-17,wd_cnt@18-27";
    field_line(dev, "desc fifo lo status:", rd(24), fifo);
    field_line(dev, "desc fifo hi status:", rd(28),
               b == W ? "pfull@28,empty@0,full@1,ovr_cnt@2-9,und_cnt@10-17,wd_cnt@18-27,adrhi_non0@28" : fifo);
    field_line(dev, "desc fifo count status:", rd(60), fifo);
    field_line(dev, "state status:", rd(72),
               "state@0-2:x,int_on_cmpl@3,int@4,busy@5,deng_rdy@6,int_en@7,int_status@8,chain_start@9,chain_stop@10,"
               "chain_run@11");
    kvkl_print("%s: remaining byte count: %d\n", KVKL_LOG_VERBOSE, n, int(rd(64)));
    field_line(dev, "eng state:", rd(68),
               b == W ? "state@0-3:x,q_ready@4,cmd_rdy@5,tx_ready@6" : "state@0-3:x,data_ready@4,cmd_rdy@5,tx_ready@6");
}

}  // namespace

// Decodes a value the caller has read, without touching the card. From 0x000230E0 it prints
// nand_statusR=0xe0 (bits 0-7), bank_cmd=3 (bits 12-16) and bank_cmd_cnt=1 (bits 17-30), with the
// single-bit flags in between at 0. The second line is indented instead of naming the bank again.
void pellix_dump_bank_status(nand_dev* dev, uint32_t bank, uint32_t v)
{
    const char* n = name_of(dev);
    kvkl_print("%s: bank%d status:   0x%08x nand_statusR=0x%02x bank_rtr=%d cmd_async_full=%d cmd_async_empty=%d\n",
               KVKL_LOG_VERBOSE, n, int(bank), v, v & 0xff, int(v >> 8 & 1), int(v >> 9 & 1), int(v >> 10 & 1));
    kvkl_print("%s:                            bank_latch=%d bank_cmd=%d bank_cmd_cnt=%d\n", KVKL_LOG_VERBOSE, n,
               int(v >> 11 & 1), int(v >> 12 & 0x1f), int(v >> 17 & 0x3fff));
}

// Also works on a value passed in. The three lines together show each of the 32 bits once, though
// not in bit order: blk80_i is bit 13 and blk80_o is bit 12, and both come after the higher bits
// 14 to 17.
void pellix_dump_bank_state(nand_dev* dev, uint32_t bank, uint32_t v)
{
    const char* n = name_of(dev);
    kvkl_print("%s: bank%d status_st: 0x%08x state=%d sizeR=%d size2R=%d\n", KVKL_LOG_VERBOSE, n, int(bank), v,
               int(v & 0xff), int(v >> 18 & 0xff), int(v >> 26 & 0x3f));
    kvkl_print("%s: bank%d status_st: flag1=%d drnd=%d splane=%d int=%d\n", KVKL_LOG_VERBOSE, n, int(bank),
               int(v >> 8 & 1), int(v >> 9 & 1), int(v >> 10 & 1), int(v >> 11 & 1));
    kvkl_print("%s: bank%d status_st: prerd=%d rd=%d wr=%d er=%d blk80_i=%d blk80_o=%d\n", KVKL_LOG_VERBOSE, n,
               int(bank), int(v >> 14 & 1), int(v >> 15 & 1), int(v >> 16 & 1), int(v >> 17 & 1), int(v >> 13 & 1),
               int(v >> 12 & 1));
}

PELLIX_SNAPSHOT_READS void pellix_dump_registers(nand_dev* dev)
{
    // Nothing is printed while lost_bus_check is zero. The other parts of pellix_dump_diagnostics
    // do not depend on this test and still run.
    if (!dev->lost_bus_check.load(std::memory_order_relaxed)) return;
    const char* n = name_of(dev);
    pellix_print_firmware_info(dev, pellix_chan_board().fw_info(dev));
    print_lines(dev, LINK);
    kvkl_print("%s: MSI adr hi: 0x%x adr lo: 0x%x data: 0x%x\n", KVKL_LOG_VERBOSE, n, read_block(dev, C, 92),
               read_block(dev, C, 88), read_block(dev, C, 96));
    // Read through the register page like the P lines of the table, but printed here by hand to
    // keep its place after the MSI line.
    field_line(dev, "trn_shim_rx :", pellix_reg_read(dev, REG_RX_SHIM),
               "empty@28,bad_wr@29,rx_bad_rd@30,wr_cnt@0-11:x,rd_cnt@16-27:x");
    kvkl_print("%s: Powercut %s\n", KVKL_LOG_VERBOSE, n,
               pellix_reg_read(dev, PELLIX_REG_PCF_CONTROL) & 1 ? "enabled" : "disabled");
    kvkl_print("%s: Brownout %s\n", KVKL_LOG_VERBOSE, n,
               pellix_reg_read(dev, PELLIX_REG_PCF_ENABLE) & 1 ? "enabled" : "disabled");
    print_lines(dev, NAND);
    pellix_timing_report(dev, dev->data_pads);
    value_lines(dev, P,
                {{"tPROG ", 148, HEX8},
                 {"tREAD ", 144, HEX8},
                 {"tSTAT ", 160, HEX8},
                 {"erase_wait ", 4156, HEX8},
                 {"erase_token ", 4160, HEX8},
                 {"dither_test ", 256, HEX8},
                 {"config ", 128, HEX8}});
    const uint32_t mode = pellix_reg_read(dev, PELLIX_REG_NAND_MODE);
    kvkl_print("%s: nand_mode : 0x%08x onfi_mode=%d tog_mode=%d fake_valid=%d\n", KVKL_LOG_VERBOSE, n, mode,
               int(mode & 1), int(mode >> 1 & 1), int(mode >> 4 & 7));
    // The pad configuration register is read only on controllers of kind 3.
    if (dev->ctrl_kind == 3)
        kvkl_print("%s: module_present : 0x%08x\n", KVKL_LOG_VERBOSE, n, pellix_reg_read(dev, PELLIX_REG_PAD_CONFIG));

    // Data path queues and engines.
    print_lines(dev, DATAW);
    // Both serials are copied first, so the numbers printed and the pending mark come from the
    // same values even if another thread moves them on. They are 23 bits wide, while the bank tags
    // below have 24.
    const uint32_t pkt_done = dev->pkt_done, pkt_sub = dev->pkt_serial;
    kvkl_print("%s: %s:       complete SW:%08d submitted: SW:%08d%s\n", KVKL_LOG_VERBOSE, n, "P",
               int(pkt_done & 0x7fffff), int(pkt_sub & 0x7fffff), pending(pkt_done, pkt_sub, 0x7fffff));
    print_lines(dev, DATAP);

    // Banks.
    for (uint32_t b = 0; b < dev->banks && b < PELLIX_MAX_BANKS; b++) {
        // The pending mark compares the software's two tags only. The card's own completed and
        // submitted tags are printed beside them, so a completion the card has made but the
        // software has not yet taken in can be told from a command still running.
        const uint32_t sw_done = dev->command_completion_tag[b], sw_sub = dev->bank_tag[b];
        kvkl_print("%s: bank%d:       complete HW:%08d SW:%08d submitted: HW:%08d SW:%08d%s\n", KVKL_LOG_VERBOSE, n,
                   int(b), int(pellix_reg_read(dev, REG_BANK_DONE_TAG + 4 * b) & 0xffffff), int(sw_done & 0xffffff),
                   int(pellix_reg_read(dev, PELLIX_REG_SUBMITTED_TAG + 4 * b) & 0xffffff), int(sw_sub & 0xffffff),
                   pending(sw_done, sw_sub, 0xffffff));
    }
    // The status registers come in sets of four or eight by the wiring, so these loops do not use
    // dev->banks as the tag lines above do.
    const uint32_t groups = dev->banks_wired == 8 ? 8 : 4;
    for (uint32_t b = 0; b < groups; b++) pellix_dump_bank_status(dev, b, pellix_reg_read(dev, bank_status_regs[b]));
    for (uint32_t b = 0; b < groups; b++) pellix_dump_bank_state(dev, b, pellix_reg_read(dev, bank_state_regs[b]));
    for (uint32_t b = 0; b < groups; b++) {
        char label[32];
        snprintf(label, sizeof label, "bank%u status_st2:", b);
        field_line(dev, label, pellix_reg_read(dev, bank_state2_regs[b]),
                   "pstream@0-15,blk_o@16,blk_i@17,idle_o@18,idle_i@19");
    }
    for (uint32_t b = 0; b < groups; b++) {
        char label[40];
        snprintf(label, sizeof label, "cmd fifo bank%u status:", b);
        field_line(dev, label, pellix_reg_read(dev, bank_fifo_regs[b]),
                   "pfull@28,empty@26,full@27,und_cnt@10-17,ovr_cnt@18-25,wd_cnt@0-9");
    }

    // Command side and queues.
    print_lines(dev, CMD);
    queue_lines(dev, "address queue", 1804, 0);
    if (dev->banks_wired == 8) queue_lines(dev, "address queue", 1816, 4);
    // The data queue registers are read only when eq_capable is set, and those for banks 4 to 7
    // only with eight banks wired.
    if (dev->eq_capable) {
        queue_lines(dev, "data queue", 6212, 0);
        if (dev->banks_wired == 8) queue_lines(dev, "data queue", 6216, 4);
    }
    print_lines(dev, INTR);

    // Command and completion queues.
    kvkl_print("%s: CMD/CMPL queue\n", KVKL_LOG_VERBOSE, n);
    value_lines(dev, C, {{"dma common status", 0, HEX8}, {"dma common version", 4, HEX8}});
    kvkl_print("%s: CMD queue\n", KVKL_LOG_VERBOSE, n);
    value_lines(dev, W,
                {{"CMD completion count", 276, DEC},
                 {"CMD fifo wd count", 328, DEC, 0, 0x3ff},
                 {"CMD ring buffer free count", 328, DEC, 10},
                 {"CMD count_0", 268, DEC},
                 {"CMD overflow count", 264, DEC},
                 {"CMD current ptr lo", 288, HEX8},
                 {"CMD current ptr hi", 292, HEX8}});
    static const char count_fifo[] = "empty@0,full@1,ovr_cnt@2-9,und_cnt@10-17,wd_cnt@18-27";
    field_line(dev, "CMD count fifo status:", read_block(dev, W, 280), count_fifo);
    field_line(dev, "CMD data  fifo status:", read_block(dev, W, 284),
               "empty@0,full@1,ovr_cnt@2-9,und_cnt@10-17,wd_cnt@18-27,q_pfull@28,q_pfullR@29,wr_pfull@30");
    field_line(dev, "target wr fifo status:", read_block(dev, W, 312), count_fifo);
    // One reading shown in two ways: bits 26 to 31 appear as the number wr_level on the first line
    // and as six separate flags on the second.
    const uint32_t arb = read_block(dev, W, 316);
    field_line(dev, "tx_arb    fifo status:", arb,
               "empty@0,full@1,ovr_afull_cnt@10-17,und_cnt@2-9,ovr_full_cnt@18-25,wr_level@26-31:x");
    field_line(dev, "tx_arb    fifo trigs:", arb, "wr_0@26,wr_beef@27,rd_0@28,rd_0_stall@29,wr_rd_req@30,rd_rd_req@31");
    kvkl_print("%s: cmd_fifo_wr_cnt_in: %u cmd_fifo_wr_cnt_out: %u\n", KVKL_LOG_VERBOSE, n, read_block(dev, W, 320),
               read_block(dev, W, 324));
    field_line(dev, "CMD state status:", read_block(dev, W, 300),
               "state@0-2:x,dma_busy@3,deng_rdy@4,chain_start@5,chain_stop@6,chain_run@7,last_cnt@8-23");
    kvkl_print("%s: CMD remaining byte count: %u\n", KVKL_LOG_VERBOSE, n, read_block(dev, W, 304));
    field_line(dev, "CMD eng state:", read_block(dev, W, 308), "state@0-3:x,q_ready@4,cmd_rdy@5,tx_ready@6");
    // Copied once, so that the slot and the address on the line agree. The address follows posted,
    // not index, with 8 bytes for each ring entry: posted 10 lies 0x50 bytes after the ring's
    // start.
    const uint32_t posted = dev->hwcmd_posted, index = dev->hwcmd_index;
    kvkl_print("%s:     CMD host at 0x%llx length 0x%x currently at slot %d-%d addr 0x%llx\n", KVKL_LOG_VERBOSE, n,
               static_cast<unsigned long long>(dev->hwcmd_ring_bus), 0x100000u, int(posted), int(index),
               static_cast<unsigned long long>(dev->hwcmd_ring_bus + uint64_t(posted) * 8));
    kvkl_print("%s: CMPL queue\n", KVKL_LOG_VERBOSE, n);
    value_lines(dev, C,
                {{"CMPL enable", 16, DEC},
                 {"CMPL unread", 44, DEC, 0, 0xffffff},
                 {"CMPL SM status", 44, HEX, 24},
                 {"CMPL SM status0", 100, HEX},
                 {"CMPL wr addr lo", 24, HEX8},
                 {"CMPL wr addr hi", 28, HEX8}});
    kvkl_print("%s:     CMPL host at 0x%llx length 0x%x currently at slot %ld addr 0x%llx\n", KVKL_LOG_VERBOSE, n,
               static_cast<unsigned long long>(dev->comp_ring_bus), 0x100000u, long(dev->comp_index) * 4,
               static_cast<unsigned long long>(dev->comp_ring_bus + uint64_t(dev->comp_index) * 4));

    // DMA engines and the completion block's tag state.
    kvkl_print("%s: DMA WRITE s2c:\n", KVKL_LOG_VERBOSE, n);
    engine_lines(dev, W, false);
    // Too many fields for one line, so the second call repeats the same value with a label ending
    // in '+', which leaves out the raw number.
    const uint32_t t72 = read_block(dev, C, 72);
    field_line(dev, "cmpl_status:", t72,
               "cmpl_gt_numtag@0,cmpl_gt_tag@1-4,cmpl_cl_tag@5,cpl_rx_tag@6-9,cpl_cl_tag_active@10-18:x,"
               "cpl_late_tag@19-27:x,cpl_tag_close_ns@28");
    field_line(dev, "cmpl_status:+", t72, "tag_avail@29,cpl_credit_avail@30,gnt_1@31");
    field_line(dev, "cmpl_status1:", read_block(dev, C, 76),
               "rx_arb_state@0-1,next_tag@2-5,my_err_cpl_timeout@6,my_err_cpl_closed_tag@7");
    static const char tags[] =
        "tag0@0-3,tag1@4-7,tag2@8-11,tag3@12-15,open0@16,open1@17,open2@18,open3@19,close0@20,close1@21,close2@22,"
        "close3@23";
    field_line(dev, "cmpl_status s2c0:", read_block(dev, C, 80), tags);
    // Holds the same tag layout as register 80 in its low bits, plus four match flags in bits 24
    // to 27. Both lines use the one reading.
    const uint32_t t84 = read_block(dev, C, 84);
    field_line(dev, "cmpl_status s2c1:", t84, tags);
    field_line(dev, "tag_match:", t84, "match0@24,match1@25,match2@26,match3@27");
    kvkl_print("%s: DMA WRITE s2c_command:\n", KVKL_LOG_VERBOSE, n);
    engine_lines(dev, W, true);
    kvkl_print("%s: DMA READ c2s:\n", KVKL_LOG_VERBOSE, n);
    engine_lines(dev, R, false);

    // Upset detection and parity status share this register, so it is read once and split over two
    // lines.
    const uint32_t seu = pellix_reg_read(dev, REG_SEU_PARITY);
    field_line(dev, "SEU csr:", seu, "seu_ctl@0-1:x,ack@2,detect@3,crc@4,mbe@5,seu_cnt@8-15");
    field_line(dev, "Parity status:", seu, "srl_i@16,srl_o@17,infifo_o@18,pkt_o@19,white_i@20,white_o@21,pgbuf_m@22");
    field_line(dev, "Sim_pcut:", pellix_reg_read(dev, PELLIX_REG_PCUT_TRIGGER), "pcut@0-1:x,parity_inj@2-9:x");
    field_line(dev, "e_offset:", pellix_reg_read(dev, PELLIX_REG_ERROR_INJECT), "poison_inject@30,parity_force@31");
    kvkl_print("%s: completed RBER reports %u.\n", KVKL_LOG_VERBOSE, n, dev->rber_done.load(std::memory_order_relaxed));
}

namespace {

// Counter names by controller kind (2, 3), in register order 5136, 5140, ...
#define PELLIX_PCI_COUNTERS(X)                 \
    X("Bad TLP", "Malformed TLP")              \
    X("Bad DLLP", "BAR miss")                  \
    X("Replay timeout", "Unsupported message") \
    X("Replay rollover", "Internal overflow")  \
    X("Reserved", "NAKed TLP")                 \
    X("Rx TLP missing", "Replayed TLP")        \
    X("Protocol error", "Reserved")            \
    X("Clock lock loss", "Clock lock loss")    \
    X("PLL lock loss", "PLL lock loss")        \
    X("PHY not ready", "PHY not ready")        \
    X("Rx disparity", "Rx disparity")          \
    X("Rx 8b10b", "Rx 8b10b")                  \
    X("Rx sym unlock", "Rx sym unlock")
// The name list is expanded twice, once for each column, so both rows keep the same length and
// order when a counter is added. Entry i names the register at 5136 + 4 * i. The first row serves
// all kinds other than 3.
const char* const counter_names[2][PELLIX_PCI_COUNTER_REGS] = {
#define X(k2, k3) k2,
    {PELLIX_PCI_COUNTERS(X)},
#undef X
#define X(k2, k3) k3,
    {PELLIX_PCI_COUNTERS(X)},
#undef X
};

// The counter history is kept on the master channel and its registers are read through it. A
// channel without a master is its own.
nand_dev* master_of(nand_dev* dev) { return dev->master ? dev->master : dev; }

// Overwrites one row of the history: the time first, then the counters one register at a time. The
// values of a row are thus close together in time but not from one instant.
PELLIX_SNAPSHOT_READS void take_sample(nand_dev* m, uint32_t sample)
{
    pellix_pci_counter_history& h = m->pci_counter_history;
    const uint64_t now = kvkl_time_us();
    h.time_us[sample] = now ? now : 1;  // a stamp of 0 means "never taken"
    for (uint32_t i = 0; i < PELLIX_PCI_COUNTER_REGS; i++)
        h.values[sample][i] = pellix_reg_read(m, PELLIX_REG_PCI_COUNTERS + 4 * i);
}

// 24-bit serial `done` has not yet reached `end`.
bool short_of(uint32_t done, uint32_t end, uint32_t bits)
{
    // True while done is more than one step behind end, counted modulo 2^bits. With 24 bits, done
    // 8 and end 10 give 0xffffff, in the upper half, so the result is true; done 9 gives 0 and
    // false. Across the wrap, done 0xfffffe and end 2 give 0xfffffd, again true. The answer holds
    // only while the two are less than half the range apart, and bits must be below 32.
    const uint32_t mask = (1u << bits) - 1;
    return ((done - end + 1) & mask) >= (1u << (bits - 1));
}

}  // namespace

// Clears the whole history before it takes row 0, so later dumps show the other rows as not taken
// until pellix_pci_status_snapshot fills them. Row 0 is the base the later samples are compared
// with.
void pellix_pci_status_snapshot_start(nand_dev* dev)
{
    nand_dev* m = master_of(dev);
    m->pci_counter_history = {};
    take_sample(m, 0);
}

// Rows 1 to 3 form a ring and row 0 is left alone: slot 7 is kept as 1 and fills row 2. The dump
// orders its columns by the slot stored here, so callers should pass slots that count up by one.
void pellix_pci_status_snapshot(nand_dev* dev, uint32_t slot)
{
    nand_dev* m = master_of(dev);
    m->pci_counter_history.slot = slot % 3;
    take_sample(m, 1 + slot % 3);
}

// Appends to a line buffer, keeping it terminated when the text does not fit.
__attribute__((format(printf, 4, 5))) static void append_line(char* buf, size_t cap, size_t& len, const char* fmt, ...)
{
    // Once the buffer is full, further text is dropped without an error. cap must be at least 1,
    // or the subtraction wraps.
    if (len >= cap - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, cap - len, fmt, ap);
    va_end(ap);
    if (n > 0) len = len + size_t(n) < cap ? len + size_t(n) : cap - 1;
}

PELLIX_SNAPSHOT_READS void pellix_dump_pci_status_counters(nand_dev* dev)
{
    nand_dev* m = master_of(dev);
    const pellix_pci_counter_history& h = m->pci_counter_history;
    const uint64_t now = kvkl_time_us();
    const char* const* names = counter_names[dev->ctrl_kind == 3 ? 1 : 0];
    uint32_t order[3];
    // Puts the oldest row first and the newest last. After slot 1 the newest sample is in row 2,
    // and the loop gives rows 3, 1, 2.
    for (uint32_t j = 0; j < 3; j++) order[j] = 1 + (h.slot + 1 + j) % 3;
    kvkl_print("PCI Status Counters\n", KVKL_LOG_VERBOSE);
    char buf[164];
    size_t len = 0;
    // The heading shows the age of each column in whole seconds. The columns are the base sample,
    // the three ring rows and, with age 0, the values read during the dump.
    append_line(buf, sizeof buf, len, "time (sec)          :%8llu",
                static_cast<unsigned long long>((now - h.time_us[0]) / 1000000u));
    for (uint32_t s : order) {
        // This test relies on take_sample storing 1 in place of a time of 0. A row not filled
        // since the history was cleared shows None here and zeros in the lines below.
        if (h.time_us[s])
            append_line(buf, sizeof buf, len, ",%8llu",
                        static_cast<unsigned long long>((now - h.time_us[s]) / 1000000u));
        else
            append_line(buf, sizeof buf, len, ",  None");
    }
    append_line(buf, sizeof buf, len, ",%8d\n", 0);
    kvkl_print("%s", KVKL_LOG_VERBOSE, buf);
    for (uint32_t i = 0; i < PELLIX_PCI_COUNTER_REGS; i++) {
        len = 0;
        append_line(buf, sizeof buf, len, "%-20s:%8d", names[i], int(h.values[0][i]));
        for (uint32_t s : order) append_line(buf, sizeof buf, len, ",%8d", int(h.values[s][i]));
        // The last column is read from the card now, so growth since the newest sample shows even
        // when no further snapshot is taken.
        append_line(buf, sizeof buf, len, ",%8d\n", int(pellix_reg_read(m, PELLIX_REG_PCI_COUNTERS + 4 * i)));
        kvkl_print("%s", KVKL_LOG_VERBOSE, buf);
    }
}

void pellix_dump_pcie_config(nand_dev* dev)
{
    const char* n = name_of(dev);
    kvkl_print("%s: Dumping PCIe configuration space:\n", KVKL_LOG_VERBOSE, n);
    const pci_dev* loc = dev->pdev;
    // One pass for each row of four words. Nothing is read at offset 256 or above, so the rows
    // from 0x100 on stay zero and are not printed.
    for (uint32_t off = 0; off <= 0x170; off += 0x10) {
        uint32_t w[4] = {};
        bool any = false;
        for (uint32_t k = 0; k < 4; k++) {
            const uint32_t at = off + 4 * k;
            // Without a PCI device record no word is read, and only the heading appears.
            if (at >= 256 || !loc) continue;
            uint32_t v = 0;
            if (kvkl_pci_config_read(loc->domain, loc->bus, loc->device, loc->function, at, KVKL_PCI_SIZE_DWORD, 0,
                                     &v) == 0)
                w[k] = v;
            // A row is printed if at least one word is not zero. A failed read leaves its word at
            // 0, so it looks the same as a register that holds 0.
            any |= w[k] != 0;
        }
        if (any)
            kvkl_print("%s: 0x%04x: 0x%08x 0x%08x 0x%08x 0x%08x\n", KVKL_LOG_VERBOSE, n, off, w[0], w[1], w[2], w[3]);
    }
}

PELLIX_SNAPSHOT_READS void pellix_dump_command_ring_tail(nand_dev* dev)
{
    const char* n = name_of(dev);
    kvkl_print("%s: %s:\n", KVKL_LOG_VERBOSE, n, "HCQ");
    if (!dev->hwcmd_ring) return;
    for (uint32_t k = 1; k <= 8; k++) {
        // hwcmd_index is the next entry to fill, so k = 1 is the newest. Near the ring's start the
        // subtraction passes below zero, and the remainder then finds the right entry only for an
        // entry count that is a power of two: with 131072 entries, index 2 and k 5 lead to entry
        // 131069.
        const pellix_hwcmd_entry& e = dev->hwcmd_ring[(dev->hwcmd_index - k) % PELLIX_HWCMD_ENTRIES];
        kvkl_print("%s: %4d: %08x <- %08x (%10d)\n", KVKL_LOG_VERBOSE, n, -int(k), e.reg, e.value, int(e.value));
    }
}

void pellix_print_firmware_info(nand_dev* dev, const pellix_fw_info* archive)
{
    const char* n = name_of(dev);
    const uint32_t ver = pellix_reg_read(dev, PELLIX_REG_VERSION);
    const uint32_t vcs = pellix_reg_read(dev, PELLIX_REG_FW_EXT);
    // Two values of this register send the reader to the extension word. At 105900 the revision is
    // the extension plus 100000, so 7123 there means 107123; at PELLIX_MAGIC_CAFE it is the
    // extension as it stands. Any other value is the revision itself.
    uint32_t f = pellix_reg_read(dev, PELLIX_REG_FW_REVISION);
    if (f == 105900)
        f = vcs + 100000;
    else if (f == PELLIX_MAGIC_CAFE)
        f = vcs;
    const uint32_t platform = pellix_reg_read(dev, PELLIX_REG_PLATFORM);
    // The firmware archive lines need the firmware information block read at
    // controller start (null: none valid, the lines are left out). The caller
    // passes it: the firmware check prints before the board's table is installed.
    if (archive) {
        const pellix_fw_info& fi = *archive;
        kvkl_print("%s: Firmware Archive Information:\n", KVKL_LOG_VERBOSE, n);
        // The precision limits the print to 63 characters, even if the text in the block has no
        // terminator.
        kvkl_print("%s:   * Name        = %.63s\n", KVKL_LOG_VERBOSE, n, fi.name);
        kvkl_print("%s:   * Description = %.63s\n", KVKL_LOG_VERBOSE, n, fi.description);
        kvkl_print("%s:   * Version     = %u.%u.%u.%u\n", KVKL_LOG_VERBOSE, n, fi.words[0], fi.words[1], fi.words[2],
                   fi.words[3]);
        // Bytes 28, 24, 32 and 36 of the block.
        kvkl_print("%s:   * Date        = %02d/%02d/%04d  Rev %d\n", KVKL_LOG_VERBOSE, n, int(fi.words[5]),
                   int(fi.words[4]), int(fi.words[6]), int(fi.words[7]));
    }
    // The version packs three numbers of ten bits: 0x00701402 prints as 7.5.2. The revision is
    // shown without its two top bits, which are flags reported below, and the raw words follow in
    // brackets.
    kvkl_print("%s: Firmware version %d.%d.%d %u (0x%x 0x%x)\n", KVKL_LOG_VERBOSE, n, int(ver >> 20 & 0x3ff),
               int(ver >> 10 & 0x3ff), int(ver & 0x3ff), f & 0x3fffffffu, ver, f);
    kvkl_print("%s: Platform version %d %s\n", KVKL_LOG_VERBOSE, n, int(platform), "");
    // Tests the revision chosen above, so when it came from the extension word, the flags are that
    // word's too.
    if (f & 0xC0000000u) {
        kvkl_print("%s: Firmware POISONED\n", KVKL_LOG_VERBOSE, n);
        if (f & 0x80000000u) kvkl_print("%s:     * Repository out of sync\n", KVKL_LOG_VERBOSE, n);
        if (f & 0x40000000u) kvkl_print("%s:     * Uncommitted source changes\n", KVKL_LOG_VERBOSE, n);
    }
    kvkl_print("%s: Firmware VCS version %d [0x%x]\n", KVKL_LOG_VERBOSE, n, int(vcs & 0x3fffffffu), vcs);
    kvkl_print("%s: Firmware VCS uid 0x%08x%08x%08x%08x%08x\n", KVKL_LOG_VERBOSE, n,
               pellix_reg_read(dev, PELLIX_REG_VCS_UID + 16), pellix_reg_read(dev, PELLIX_REG_VCS_UID + 12),
               pellix_reg_read(dev, PELLIX_REG_VCS_UID + 8), pellix_reg_read(dev, PELLIX_REG_VCS_UID + 4),
               pellix_reg_read(dev, PELLIX_REG_VCS_UID));
}

PELLIX_SNAPSHOT_READS void pellix_dump_channel_status(nand_dev* dev)
{
    const char* n = name_of(dev);
    const uint32_t flags = pellix_chan_flags(dev);
    // The flags are copied once, so the number and the words after it agree. Bit 26 works the
    // other way round from the rest: its text appears when the bit is clear.
    kvkl_print("%s: == software status 0x%x %s%s%s%s%s==\n", KVKL_LOG_VERBOSE, n, flags,
               flags & (1u << 17) ? " worker1_exited" : "", flags & (1u << 26) ? "" : " smp_worker_exited",
               flags & (1u << 18) ? " needs_issue" : "", flags & (1u << 19) ? " needs_sync" : "",
               flags & (1u << 21) ? " needs_completion" : "");
    kvkl_print("%s: total %s errors: %llu\n", KVKL_LOG_VERBOSE, n, "jf",
               static_cast<unsigned long long>(dev->ecc_events));
    // Rows of per-bank values, taken first, printed after.
    char rows[5][512];
    // Each row covers PELLIX_MAX_BANKS entries, whether or not the channel has that many banks.
    // Collecting all rows before the first print keeps slow log output from falling between the
    // readings.
    for (int r = 0; r < 5; r++) {
        size_t len = 0;
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
            int k;
            char* o = rows[r] + len;
            const size_t c = sizeof rows[r] - len;
            switch (r) {
            case 0: k = snprintf(o, c, "%u ", dev->bank_tag[b] & 0xffffff); break;
            case 1: k = snprintf(o, c, "%u ", dev->command_completion_tag[b] & 0xffffff); break;
            case 2: k = snprintf(o, c, "%u ", dev->nand_last_command_b[b]); break;
            case 3: k = snprintf(o, c, "%d ", int(dev->nand_last_plane_b[b])); break;
            default:
                k = snprintf(o, c, "%u:%u ", uint32_t(dev->bank_last_leb[b]), uint32_t(dev->bank_last_page[b]));
                break;
            }
            // A full row stays at its last byte, so the remaining banks are cut off instead of
            // written past the buffer.
            if (k > 0) len = len + size_t(k) < sizeof rows[r] ? len + size_t(k) : sizeof rows[r] - 1;
        }
    }
    static const char* const heads[5] = {
        "command_tags:           ", "command_completion_tag: ", "nand_last_command_b:    ", "nand_last_plane_b:      ",
        "nand_last_addr_b:       "};
    for (int r = 0; r < 5; r++) kvkl_print("%s: %s%s\n", KVKL_LOG_VERBOSE, n, heads[r], rows[r]);

    // Held until the last flush record is printed, because the four indexes and the records they
    // point to have to fit together. The tags and counters outside this section are read without
    // it.
    kvkl_spin_lock(&dev->flush_lock);
    const uint64_t ap = pellix_append_point(dev);
    const uint64_t tps = 10000000ull / (kvkl_ticks_per_second() ? 10000000ull / kvkl_ticks_per_second() : 1);
    kvkl_print("%s: append_point:  %d:%d (sync_needed=%d time=%lld (1sec=%llu))\n", KVKL_LOG_VERBOSE, n,
               int(pellix_addr_leb(ap)), int(pellix_addr_offset(ap)),
               int(dev->sync_needed.load(std::memory_order_relaxed)),
               static_cast<long long>(kvkl_time_us() - dev->sync_time.load(std::memory_order_relaxed)),
               static_cast<unsigned long long>(tps));
    const uint32_t R = PELLIX_FLUSH_RECORDS;
    // The flush records are a ring. Going back from flush_reserved, one meets flush_needed, then
    // flush_requested, then flush_completed; the three lists below are the stretches between
    // neighbours.
    auto seq_at = [&](uint32_t i) { return dev->flush_records[i % R].seq; };
    kvkl_print(
        "%s: flush_sequence=%u flush_reserved=%u(%u) flush_needed=%u(%u) flush_requested=%u(%u) "
        "flush_completed=%u(%u) max=%u\n",
        KVKL_LOG_VERBOSE, n, dev->flush_sequence, seq_at(dev->flush_reserved), dev->flush_reserved,
        seq_at(dev->flush_needed), dev->flush_needed, seq_at(dev->flush_requested), dev->flush_requested,
        seq_at(dev->flush_completed), dev->flush_completed, R);
    auto records = [&](uint32_t from, uint32_t to) {  // newest first: from - 1 back to `to`
        // Steps back before it prints, so the record at from is left out and the one at to is
        // included; equal indexes print nothing. The index to must be below R, since i is reduced
        // modulo R and would otherwise not meet it.
        for (uint32_t i = from; i != to;) {
            i = (i + R - 1) % R;
            const pellix_flush_record& f = dev->flush_records[i];
            kvkl_print("%s:    %d:%d(%d) failed=%d completed=%d bank=%d tag=%u seq=%u index=%u\n", KVKL_LOG_VERBOSE, n,
                       int(f.leb), int(f.page), int(f.phys_page), int(f.failed), int(f.completed), int(f.bank), f.tag,
                       f.seq, i);
        }
    };
    // R is added before the remainder so that a wrapped index does not give a negative count. With
    // reserved at 2 and needed at R - 3 the result is 5, for records 1, 0, R - 1, R - 2 and R - 3.
    kvkl_print("%s: flushes reserved %d:\n", KVKL_LOG_VERBOSE, n,
               int((dev->flush_reserved - dev->flush_needed + R) % R));
    records(dev->flush_reserved, dev->flush_needed);
    kvkl_print("%s: flushes pending request %d:\n", KVKL_LOG_VERBOSE, n,
               int((dev->flush_needed - dev->flush_requested + R) % R));
    records(dev->flush_needed, dev->flush_requested);
    kvkl_print("flushes pending completion %d:\n", KVKL_LOG_VERBOSE,
               int((dev->flush_requested - dev->flush_completed + R) % R));
    records(dev->flush_requested, dev->flush_completed);
    kvkl_spin_unlock(&dev->flush_lock);

    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
        kvkl_print("%s: %d %s\n", KVKL_LOG_VERBOSE, "Max resources", int(dev->resource_max[c]),
                   pellix_resource_names[c]);
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
        kvkl_print("%s: %d %s\n", KVKL_LOG_VERBOSE, "Resources", int(dev->resource_avail[c]), pellix_resource_names[c]);
    for (int32_t t = 0; t < PELLIX_REQ_NTYPES; t++) {
        const pellix_type_stats& s = dev->type_stats[t];
        kvkl_print(
            "%s: %s requests total inserted: %llu total completed: %llu bytes: %llu foreground: %llu groomer: %llu\n",
            KVKL_LOG_VERBOSE, n, pellix_request_type_name(t), static_cast<unsigned long long>(s.inserted),
            static_cast<unsigned long long>(s.completed), static_cast<unsigned long long>(s.bytes),
            static_cast<unsigned long long>(s.fg_bytes), static_cast<unsigned long long>(s.groomer_bytes));
    }
    pellix_dump_command_ring_tail(dev);
}

// Prints the four parts in a fixed order, and none depends on the result of another. The counter
// part reads the card's registers even when pellix_dump_registers returned at once.
void pellix_dump_diagnostics(nand_dev* dev)
{
    pellix_dump_registers(dev);
    pellix_dump_channel_status(dev);
    pellix_dump_pci_status_counters(dev);
    pellix_dump_pcie_config(dev);
}

PELLIX_SNAPSHOT_READS void pellix_request_dump_hw(const pellix_request* req, const char* prefix)
{
    pellix_request_dump(req, prefix);
    nand_dev* dev = req->channel;
    // The issue counts of a submission batch are kept on its head, so they are read from there for
    // all members.
    const pellix_request* head = req->group ? req->group : req;
    // Here first means that no member of the batch has been issued yet, and last that none is left
    // to issue.
    kvkl_print("%s   %s%s%s%s subs(%u)\n", KVKL_LOG_VERBOSE, prefix, req->flags & PELLIX_RF_GROUP_HEAD ? " head" : "",
               req->flags & PELLIX_RF_GROUP_TAIL ? " tail" : "", head->unissued == head->members ? " first" : "",
               head->unissued == 0 ? " last" : "", __atomic_load_n(&req->outstanding, __ATOMIC_RELAXED));
    kvkl_print("%s  contiguous_head = %p contiguous_next = %p.\n", KVKL_LOG_VERBOSE, prefix,
               static_cast<const void*>(req->merge_head), static_cast<const void*>(req->merge_next));
    if (req->merge_head) {
        uint32_t size = 0;
        // The total is added up only for the head of a merged read, because the chain is followed
        // from there. Another member of the chain prints a size of 0.
        if (req->merge_head == req)
            for (const pellix_request* r = req; r; r = r->merge_next) size += r->length;
        kvkl_print("%s  contiguous read size = %u.\n", KVKL_LOG_VERBOSE, prefix, size);
    }
    char line[512];
    size_t len = 0;
    for (uint32_t b = 0; b < 8; b++) {
        const uint32_t begin = req->tag_begin[b] & 0xffffff, end = req->tag_end[b] & 0xffffff;
        // Equal begin and end mean that the request has no command on this bank, so it is not
        // tested. Without a channel no bank can be shown as pending.
        const bool pend = dev && begin != end && short_of(dev->command_completion_tag[b], end, 24);
        int k =
            snprintf(line + len, sizeof line - len, "%s%u-%u%s", b ? "," : "", begin, end, pend ? "**Pending**" : "");
        if (k > 0) len = len + size_t(k) < sizeof line ? len + size_t(k) : sizeof line - 1;
    }
    kvkl_print("%s    commands  (%s)\n", KVKL_LOG_VERBOSE, prefix, line);
    const uint32_t wb = req->dma_writes_begin & 0xffffff, we = req->dma_writes_end & 0xffffff;
    // The card reports no write-descriptor completions: write DMA is never shown pending.
    kvkl_print("%s    DMA writes(%u-%u)%s\n", KVKL_LOG_VERBOSE, prefix, wb, we, "");
    // Packetizer serials are 23 bits wide, so both the mask and the width given to short_of differ
    // from those of the tags and DMA serials.
    const uint32_t pb = req->pkt_begin & 0x7fffff, pe = req->pkt_end & 0x7fffff;
    kvkl_print("%s    %s completions(%u-%u)%s\n", KVKL_LOG_VERBOSE, prefix, "P", pb, pe,
               dev && pb != pe && short_of(dev->pkt_done, pe, 23) ? "**pending**" : "");
    const uint32_t rb = req->dma_reads_begin & 0xffffff, re = req->dma_reads_end & 0xffffff;
    kvkl_print("%s    DMA reads (%u-%u)%s\n", KVKL_LOG_VERBOSE, prefix, rb, re,
               dev && rb != re && short_of(dev->dma_reads_done, re, 24) ? "**pending**" : "");
    kvkl_print("%s    %s completions(%u-%u)\n", KVKL_LOG_VERBOSE, prefix, "DP", req->depkt_begin & 0xffff,
               req->depkt_end & 0xffff);
    bool flush_pending = false;
    // Looks only at the oldest flush not yet completed, and only if the ring is not empty. The
    // request still waits if that record's sequence number is at or before its own last one: 41
    // against 43 gives -2 and is pending, 44 gives 1 and is not. The signed difference keeps this
    // right when the numbers wrap.
    if (dev && (req->flags & PELLIX_RF_FLUSH) && dev->flush_completed != dev->flush_reserved)
        flush_pending =
            int32_t(dev->flush_records[dev->flush_completed % PELLIX_FLUSH_RECORDS].seq - req->flush_seq_end) <= 0;
    kvkl_print("%s    flushes   (%u)%s\n", KVKL_LOG_VERBOSE, prefix, req->flush_seq_end,
               flush_pending ? "**pending**" : "");
    kvkl_print("%s    %s chunks(%u-%u)\n", KVKL_LOG_VERBOSE, prefix, "JF", req->chunk_begin, req->chunk_end);
    kvkl_print(
        "%s    %s reports(%u-%u)%s\n", KVKL_LOG_VERBOSE, prefix, "RB", req->rber_begin, req->rber_end,
        dev && req->rber_begin != req->rber_end && short_of(dev->rber_done, req->rber_end, 24) ? "**pending**" : "");
    // A buffer number has a meaning only while its flag is set. Without the flag, -1 is printed
    // for opener and footer and 0 for the index buffers, which are shown in hexadecimal.
    kvkl_print("%s    IOC bufs ebo: %d ebf: %d ebi: 0x%x\n", KVKL_LOG_VERBOSE, prefix,
               req->flags & PELLIX_RF_OPENER_BUF ? int(req->opener_buffer) : -1,
               req->flags & PELLIX_RF_FOOTER_BUF ? int(req->footer_buffer) : -1,
               req->flags & PELLIX_RF_INDEX_BUFS ? req->index_buffers : 0u);
    kvkl_print("%s    AGC %u.\n", KVKL_LOG_VERBOSE, prefix, req->agc);
    // Printed only for a request that holds a retry slot.
    if (const pellix_rr_slot* s = req->rr_slot)
        kvkl_print("%s   retry state %u orange step %u parity step %u.\n", KVKL_LOG_VERBOSE, prefix, s->state,
                   s->sweep_step, s->parity_step);
}
