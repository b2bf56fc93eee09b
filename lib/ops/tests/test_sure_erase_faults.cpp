// Sure erase against damaged input, with talvex_dax hosted in this process: a
// kept event log (left by an interrupted run) that cannot be read, is no
// regular file, or whose events cannot be played back, refuses the run before
// anything is cleared;
// erases that fail on the card make the run report failure; a card made
// inoperable loses its identification data and its firmware.
#include "lib/api/dax.h"
#include "lib/core/dax_access.h"
#include "lib/ops/dax_op_handles.h"
#include "os/host/host.h"
#include "os/host/tests/support/host_machine.h"
#include "os/kernel/registry.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/card.h"
#include "sim/nand/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace kern = talvex::kern;
const char* const PARAMETERS = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";

class SureEraseFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = kern::testing::make_temp_root();
        ASSERT_FALSE(root_.empty());
        std::string error;
        ASSERT_TRUE(talvex::test::make_machine(root_, {{"small"}}, error)) << error;
        ASSERT_EQ(kern::reg_set_dword(PARAMETERS, "FORMAT_CAPACITY_CLASS_MB", 300), 0);
        kern::debugger_mute_stderr(true);
        talvex::host::HostOptions o;
        o.root = root_;
        ASSERT_EQ(host_.start(o, error), 0) << error;
        started_ = true;
        dax_error_record err{};
        ASSERT_EQ(dax_init(DAX_ACCESS_CODE, &err), 0u) << err.message;
        ASSERT_EQ(dax_tvx_create_by_name("/dev/kcd0", &card_, &err), 0u) << err.message;
        ASSERT_EQ(run(make_format()), 0u);
    }
    void TearDown() override
    {
        if (card_) dax_destroy(&card_, nullptr);
        dax_fini();
        if (started_) host_.stop();
        kern::debugger_mute_stderr(false);
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }
    dax_handle* make_format()
    {
        dax_handle* op = nullptr;
        EXPECT_EQ(dax_tvx_format_create(card_, &op, nullptr), 0u);
        return op;
    }
    dax_handle* make_sure_erase()
    {
        dax_handle* op = nullptr;
        EXPECT_EQ(dax_tvx_sure_erase_create(card_, &op, nullptr), 0u);
        return op;
    }
    // Runs and destroys the operation; its result code, the message in `message`.
    uint64_t run(dax_handle* op, std::string* message = nullptr)
    {
        dax_error_record err{};
        dax_op_start(op, &err);
        dax_op_wait_for_result(op, &err);
        if (message) *message = err.message;
        dax_destroy(&op, nullptr);
        return err.code;
    }
    uint64_t attach()
    {
        dax_handle* op = nullptr;
        EXPECT_EQ(dax_tvx_attach_create(card_, &op, nullptr), 0u);
        return run(op);
    }
    std::string backup() const
    {
        const char* serial = dax_serial_number(card_, nullptr);
        return dax::tvx_sure_erase_handle::backup_path(serial);
    }

    std::string root_;
    talvex::host::DriverHost host_;
    bool started_ = false;
    dax_handle* card_ = nullptr;
};

TEST_F(SureEraseFaults, AKeptLogThatCannotBeReadRefusesTheRunBeforeAnythingIsCleared)
{
    ASSERT_EQ(attach(), 0u);
    {
        // Detach again: the run needs a detached card.
        dax_handle* op = nullptr;
        ASSERT_EQ(dax_tvx_detach_create(card_, &op, nullptr), 0u);
        ASSERT_EQ(run(op), 0u);
    }
    const std::string path = backup();
    mkdir((root_ + "/mel-backup").c_str(), 0700);
    // Each refusal names the file and what is wrong with it; a file of any
    // size is refused at its bound, before it is parsed.
    // Not a file: a directory, a FIFO (whose open would wait for a writer
    // for ever) or a link (to a good log) in the file's place.
    const std::string directory = "\x01directory", fifo = "\x01fifo", link = "\x01link";
    const std::string good = root_ + "/good-log.xml";
    std::ofstream(good) << "<media_event_log></media_event_log>";
    const struct {
        const char* what;
        std::string text;
        const char* why;
    } cases[] = {
        {"cut short", "<media_event_log><event type=", "XML error"},
        {"an unknown event", "<media_event_log><event type=\"no such event\"/></media_event_log>",
         "not one a card logs"},
        {"another document", "<something_else/>", "no media event log"},
        {"past the size bound", "<media_event_log>" + std::string(17u << 20, ' '), "larger than 16 MiB"},
        {"too many elements",
         "<media_event_log>" +
             [] {
                 std::string many;
                 for (int i = 0; i <= (1 << 18); i++) many += "<e/>";
                 return many;
             }() +
             "</media_event_log>",
         "more than 262144 elements"},
        {"a directory", directory, "it is not a regular file"},
        {"a FIFO", fifo, "it is not a regular file"},
        {"a link", link, "it is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)!std::system(("rm -rf '" + path + "'").c_str());
        if (c.text == directory)
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        else if (c.text == fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else if (c.text == link)
            ASSERT_EQ(symlink(good.c_str(), path.c_str()), 0);
        else
            std::ofstream(path) << c.text;
        std::string message;
        EXPECT_EQ(run(make_sure_erase(), &message), uint64_t{DAX_ERR_LEB_MAP_BACKUP_FAILED}) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find(c.why), std::string::npos) << message;
    }
    (void)!std::system(("rm -rf '" + path + "'").c_str());
    EXPECT_EQ(attach(), 0u) << "nothing was cleared: the card attaches with its format";
}

// Three erases on the second bank fail on all its chips (the tenth to the
// twelfth): the run goes on (log played back, card formatted) and then
// reports the erase blocks that failed.
TEST_F(SureEraseFaults, ErasesThatFailOnTheCardMakeTheRunFail)
{
    auto* nand = dynamic_cast<talvex::sim::nand::NandChannel*>(host_.card(0)->module(0, "nand"));
    ASSERT_NE(nand, nullptr);
    talvex::sim::nand::ScriptedFailure f;
    f.op = talvex::sim::nand::ScriptedFailure::Op::erase;
    f.bank = 1;
    f.nth = 10;
    f.times = 3;
    f.status = 0xE1;
    nand->faults().scripted.push_back(f);
    std::string message;
    EXPECT_EQ(run(make_sure_erase(), &message), uint64_t{DAX_ERR_CLEAR_FLASH_FAILED}) << message;
    EXPECT_NE(message.find(": 3 of "), std::string::npos) << message;
    EXPECT_EQ(attach(), 0u) << "the card was formatted again";
}

std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// The identification memory reads all ones and the whole NOR flash is
// erased (the card image keeps NOR inverted: erased reads as zeros); the
// card is not formatted again.
TEST_F(SureEraseFaults, AnInoperableCardLosesItsIdentityAndItsFirmware)
{
    const std::string card = root_ + "/cards/c0";
    ASSERT_NE(file_bytes(card + "/eeprom_a0.bin"), std::vector<uint8_t>(1024, 0xFF));
    dax_handle* op = make_sure_erase();
    ASSERT_EQ(dax_tvx_sure_erase_set_make_inoperable(op, 1, nullptr), 0u);
    std::string message;
    EXPECT_EQ(run(op, &message), 0u) << message;
    EXPECT_EQ(file_bytes(card + "/eeprom_a0.bin"), std::vector<uint8_t>(1024, 0xFF));
    const std::vector<uint8_t> nor = file_bytes(card + "/nor.bin");
    ASSERT_EQ(nor.size(), size_t(32) << 20);
    EXPECT_EQ(std::count(nor.begin(), nor.end(), 0), std::ptrdiff_t(nor.size()));
}

}  // namespace
