// Register and status dumps against the simulated card: a failing channel
// writes the four dumps to the system event log, in their order and format;
// the table-driven register lines decode their fields; the counter history,
// the configuration space, the firmware lines and the request dump's pending
// marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/board/board_chan.h"
#include "driver/channel/channel.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/dumps.h"
#include "driver/channel/nand_dev.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/pci_dev.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/pci.h"
#include "sim/card.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;
using talvex::kern::testing::KernelTest;

class Dumps : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The driver's event provider, enabled for every level: messages reach the system log.
        kvkl_etw_register();
        kvkl_etw_enable_callback(1, 0, 0, 0);
        sc = sim_chan_create();
        ASSERT_EQ(sc->init_rc, 0);
        dev = sc->dev;
        bus.fn = sc->card.get();
        talvex::kern::pci_set_bus(&bus);
        pdev.bus = 1;
        dev->pdev = &pdev;
    }
    void TearDown() override
    {
        talvex::kern::pci_set_bus(nullptr);
        sim_chan_destroy(sc);
        kvkl_etw_unregister();
        KernelTest::TearDown();
    }
    void page_write(uint32_t reg, uint32_t v) { sc->card->mmio_write32(dev->regs.page_base + reg, v); }
    // The machine's bus holds the card (0000:01:00.0), as the host's does.
    struct OneCard final : talvex::hw::PciBus {
        talvex::hw::PciFunction* fn = nullptr;
        std::vector<talvex::hw::PciFunction*> functions() override { return {fn}; }
    } bus;
    pci_dev pdev{};
    sim_chan* sc = nullptr;
    nand_dev* dev = nullptr;
};

// The lines of the log, from the first that contains `from`.
std::vector<std::string> messages()
{
    std::vector<std::string> out;
    for (const auto& r : talvex::kern::eventlog_read()) out.push_back(r.message);
    return out;
}

// Each needle found in a later line than the one before.
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& needles)
{
    size_t at = 0;
    for (const std::string& n : needles) {
        while (at < lines.size() && lines[at].find(n) == std::string::npos) at++;
        ASSERT_LT(at, lines.size()) << "missing, or out of order: \"" << n << "\"";
        at++;
    }
}

TEST_F(Dumps, AFailingChannelWritesTheFullDumpToTheEventLog)
{
    page_write(1848, 0x65432105);  // bank_arb_status: owner 5, state 0, request 0x21 ...
    page_write(1844, 0x0A14ABCD);
    pellix_fail_channel_dump(dev, true);
    ASSERT_TRUE(pellix_channel_failed(dev));
    const auto lines = messages();
    expect_in_order(lines,
                    {
                        // registers
                        "kcd0: Firmware version ",
                        "kcd0: Firmware VCS uid 0x",
                        "kcd0: PCIE Link: 0x",
                        "kcd0: PCIE Link: PCIE link retrain (bar reset)=",
                        "kcd0: MSI adr hi: 0x",
                        "kcd0: trn_shim_rx : 0x",
                        "kcd0: Powercut ",
                        "kcd0: Brownout ",
                        "kcd0: Nand Ctl: bus_status = 0x0a14abcd bus_fsm_state=0xabcd bus_cmd_cnt=20 bus_cycle_cnt=10",
                        "kcd0: Nand Ctl: bank_arb_status = 0x65432105 owner=5 state=0 queue_empty=0 req=0",
                        "kcd0: Nand Ctl: bank_arb_status request=33 reqeust_i=67 write_stream=5 read_stream=6",
                        "kcd0: tPROG : 0x",
                        "kcd0: nand_mode : 0x",
                        "kcd0: WQ: 0x",
                        "kcd0: P:       complete SW:",
                        "kcd0: DPS: 0x",
                        "kcd0: previous cmd: 0x",
                        "kcd0: bank0:       complete HW:",
                        "kcd0: bank1:       complete HW:",
                        "kcd0: bank0 status:   0x",
                        "kcd0: bank3 status_st2: 0x",
                        "kcd0: cmd fifo bank3 status: 0x",
                        "kcd0: fast_comp        : 0x",
                        "kcd0: address queue bank0 status = 0x",
                        "kcd0: interrupt masks:   int_msk=0x",
                        "kcd0: CMD/CMPL queue",
                        "kcd0:     CMD host at 0x",
                        "kcd0:     CMPL host at 0x",
                        "kcd0: DMA WRITE s2c:",
                        "kcd0: tag_match: 0x",
                        "kcd0: DMA WRITE s2c_command:",
                        "kcd0: DMA READ c2s:",
                        "kcd0: e_offset: 0x",
                        "kcd0: completed RBER reports ",
                        // software status
                        "kcd0: == software status 0x",
                        "kcd0: total jf errors: ",
                        "kcd0: command_tags:           ",
                        "kcd0: append_point:  ",
                        "kcd0: flushes reserved 0:",
                        "flushes pending completion 0:",
                        "Max resources: 462 bank NAND command",
                        "Resources: ",
                        "kcd0: read requests total inserted: ",
                        "kcd0: HCQ:",
                        "kcd0:   -8: ",
                        // PCI status counters
                        "PCI Status Counters",
                        "time (sec)          :",
                        "Rx sym unlock       :",
                        // configuration space
                        "kcd0: Dumping PCIe configuration space:",
                        "kcd0: 0x0000: 0x",
                    });
    // A card with 2 banks wired logs none of the 8-bank lines; the data queue
    // lines need an equalizing channel.
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("bank_arb_status5"), std::string::npos) << l;
        EXPECT_EQ(l.find("bank4 status"), std::string::npos) << l;
        EXPECT_EQ(l.find("data queue bank"), std::string::npos) << l;
    }
}

TEST_F(Dumps, NothingFromTheRegisterDumpWhileTheLostBusCheckIsOff)
{
    DebugCapture dbg(root_);
    dev->lost_bus_check = 0;
    pellix_dump_registers(dev);
    EXPECT_EQ(dbg.text(), "");
    dev->lost_bus_check = 1;
    pellix_dump_registers(dev);
    EXPECT_TRUE(dbg.contains("kcd0: Firmware version "));
}

// The archive's information block read at start heads the firmware lines; a
// channel without one leaves them out.
TEST_F(Dumps, FirmwareInfoPrintsTheArchiveBlock)
{
    pellix_fw_info& fw = pellix_board_chan_of(dev)->fw_info;  // where controller start puts it
    const pellix_fw_info saved = fw;
    fw = {1, {7, 1, 20, 11800, 14, 12, 2026, 5}, "talvex-sim controller", "simulated controller firmware"};
    {
        DebugCapture dbg(root_);
        pellix_print_firmware_info(dev, pellix_chan_board().fw_info(dev));
        EXPECT_TRUE(
            dbg.contains("kcd0: Firmware Archive Information:\n"
                         "kcd0:   * Name        = talvex-sim controller\n"
                         "kcd0:   * Description = simulated controller firmware\n"
                         "kcd0:   * Version     = 7.1.20.11800\n"
                         "kcd0:   * Date        = 12/14/2026  Rev 5\n"
                         "kcd0: Firmware version "))
            << dbg.text();
    }
    fw.valid = 0;
    DebugCapture dbg(root_);
    pellix_print_firmware_info(dev, pellix_chan_board().fw_info(dev));
    EXPECT_FALSE(dbg.contains("Archive")) << dbg.text();
    fw = saved;
}

TEST_F(Dumps, CounterHistoryShowsItsSamplesOldestFirst)
{
    DebugCapture dbg(root_);
    pellix_pci_status_snapshot_start(dev);  // the baseline only
    pellix_dump_pci_status_counters(dev);
    EXPECT_TRUE(dbg.contains("time (sec)          :       0,  None,  None,  None,       0\n")) << dbg.text();
    // The first counter's name follows the controller kind; never-taken samples show 0.
    const std::string first = dev->ctrl_kind == 3 ? "Malformed TLP       :" : "Bad TLP             :";
    EXPECT_TRUE(dbg.contains(first + "       0,       0,       0,       0,")) << dbg.text();
}

TEST_F(Dumps, ConfigurationRowsWithDataOnly)
{
    DebugCapture dbg(root_);
    pellix_dump_pcie_config(dev);
    EXPECT_EQ(dbg.count("kcd0: Dumping PCIe configuration space:\n"), 1u);
    EXPECT_TRUE(dbg.contains("kcd0: 0x0000: 0x")) << dbg.text();
    EXPECT_FALSE(dbg.contains("kcd0: 0x0100: ")) << "offsets from 256 are not read";
}

// The request dump's pending marks: a bank's command range is pending while
// the completed tag + 1 is short of its end.
TEST_F(Dumps, RequestDumpMarksWhatIsStillPending)
{
    struct Case {
        uint32_t completed, begin, end;
        bool pending;
    };
    const Case cases[] = {{10, 5, 5, false}, {10, 5, 11, false}, {10, 5, 12, true}, {0xFFFFFF, 5, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        pellix_request req{};
        req.channel = dev;
        dev->command_completion_tag[0] = c.completed;
        req.tag_begin[0] = c.begin;
        req.tag_end[0] = c.end;
        DebugCapture dbg(root_);
        pellix_request_dump_hw(&req, "X:");
        EXPECT_EQ(dbg.contains("**Pending**"), c.pending) << dbg.text();
        EXPECT_TRUE(dbg.contains("X:    IOC bufs ebo: -1 ebf: -1 ebi: 0x0\n")) << dbg.text();
    }
}

}  // namespace
