// Card images and machine.ini: a card is a directory that survives restarts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/card_image.h"
#include "sim/machine.h"
#include "sim/nand/config.h"
#include "sim/tests/support/sim_fixture.h"

namespace talvex::sim::test {
namespace {

// Exercises card image directories and the ini texts that place cards on a bus, working on real
// files under a temporary root. A test makes an image or writes an ini text, opens it through the
// image, card or bus functions, then judges the returned object, the error text and the bytes on
// disk. Refusals are mostly tables of an input and a fragment of the expected message, so
// rewording a message means changing its row. An open card holds its image, so tests drop it by
// scope or reset before opening that image again, except where the refusal itself is tested.
std::string slurp(const std::string& path)
{
    // A file that cannot be opened gives an empty string here, not a test failure.
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Reads 64 config dwords and then 12 registers, 76 values in a fixed order, so two snapshots
// compare element by element. A register added here must be one that keeps its value over a
// restart.
std::vector<uint32_t> identity_snapshot(Card& c)
{
    std::vector<uint32_t> v;
    for (uint32_t off = 0; off < 256; off += 4) v.push_back(c.cfg_read(off, 4));
    for (uint32_t reg : {208u, 4608u, 4612u, 4616u, 4620u, 4624u, 4628u, 4632u, 4636u, 4640u, 4644u, 4672u})
        v.push_back(c.mmio_read32(bar_register_page[0] + reg));
    return v;
}

TEST(CardImage, ReopenedAfterARestartHasTheSameIdentityAndContents)
{
    TempDir root;
    std::string dir = root.path() + "/cards/c7";
    std::string error;
    ASSERT_EQ(card_image_create(dir, "dual", "", error, probe_modules()), 0) << error;
    // The probe module keeps a log in the image directory. The 2 is the pipeline count of the dual
    // profile, checked on the open card below.
    EXPECT_EQ(slurp(dir + "/probe.dat"), "made probe for 2\n");

    std::vector<uint32_t> before;
    std::string serial;
    {
        // The block ends this card's life in an orderly way: its destruction writes the two "off"
        // lines and frees the image for the second open.
        auto card = Card::open(dir, {0, 1, 0, 0}, hw::InterruptMode::msi, error, probe_modules());
        ASSERT_TRUE(card) << error;
        before = identity_snapshot(*card);
        serial = card->identity().serial;
        EXPECT_EQ(card->pipelines(), 2u);
        ASSERT_NE(card->module(1, "probe"), nullptr);
        card->mmio_write32(bar_register_page[0] + 4708, 1);  // registers do not survive
    }
    {
        auto card = Card::open(dir, {0, 1, 0, 0}, hw::InterruptMode::msi, error, probe_modules());
        ASSERT_TRUE(card) << error;
        EXPECT_EQ(identity_snapshot(*card), before);
        EXPECT_EQ(card->identity().serial, serial);
        EXPECT_EQ(card->identity().profile, "dual");
        // Set to 1 before the restart, this register must be back at 0, while everything in the
        // snapshot is unchanged.
        EXPECT_EQ(card->mmio_read32(bar_register_page[0] + 4708), 0u);
        // After the cut, destroying the card adds no "off" lines, which is why the log compared
        // below ends with one "cut" line per pipeline.
        card->power_cut();
        EXPECT_EQ(card->mmio_read32(bar_register_page[0] + 4616), 0xFFFFFFFFu);
    }
    // The module's contents went on from what it had: made, orderly off, cut.
    EXPECT_EQ(slurp(dir + "/probe.dat"),
              "made probe for 2\npipeline 0 off\npipeline 1 off\npipeline 0 cut\npipeline 1 cut\n");
    // Two cards made from one profile differ in serial only.
    std::string dir2 = root.path() + "/cards/c8";
    ASSERT_EQ(card_image_create(dir2, "dual", "", error, probe_modules()), 0) << error;
    CardImage a, b;
    ASSERT_TRUE(card_image_open(dir, a, error));
    ASSERT_TRUE(card_image_open(dir2, b, error));
    EXPECT_NE(a.id.serial, b.id.serial);
    EXPECT_EQ(a.id.controller_version, b.id.controller_version);
}

TEST(CardImage, TheFactoryRefusesBadRequests)
{
    TempDir root;
    std::string error;
    // The factory returns 0 or a negative errno. Neither this refusal nor the next may leave a
    // card at x, or the create that follows them would get -EEXIST.
    EXPECT_EQ(card_image_create(root.path() + "/x", "nonesuch", "", error), -EINVAL);
    EXPECT_NE(error.find("unknown card profile"), std::string::npos);
    EXPECT_EQ(card_image_create(root.path() + "/x", "default", "bad serial/..", error), -EINVAL);
    ASSERT_EQ(card_image_create(root.path() + "/x", "default", "S1", error), 0) << error;
    // Taken before the second attempt, which asks for serial S2, so a rewritten file would differ
    // from this text.
    std::string ini = slurp(root.path() + "/x/card.ini");
    EXPECT_EQ(card_image_create(root.path() + "/x", "default", "S2", error), -EEXIST);
    EXPECT_EQ(slurp(root.path() + "/x/card.ini"), ini) << "an existing card is never overwritten";
}

// Every profile that promises the small NAND geometry has it; the others the default one.
TEST(CardImage, ProfilesCarryTheGeometryTheyName)
{
    for (const ProfileInfo& p : card_profiles()) {
        ImageSection sec;
        ASSERT_TRUE(nand::nand_profile_defaults(p.name, sec)) << p.name;
        // The wording of the description decides what is expected: with the phrase a profile must
        // have 32 blocks, without it 4096. Rewording a description can therefore change the result
        // of this test.
        const bool small = std::string(p.description).find("small NAND geometry") != std::string::npos;
        EXPECT_EQ(sec["blocks"], small ? "32" : "4096") << p.name;
    }
}

TEST(CardImage, BadCardIniIsRefusedWithAClearError)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // After the first rows, each text breaks one thing, either in the syntax or in a single value.
    // The running_version 99999999999 is above 4294967295, the largest 32-bit number, so it must
    // be refused and not cut down to fit.
    const Case cases[] = {
        {"", "format"},
        {"[card]\nformat = 2\nserial = A\n", "format"},
        {"[card]\nformat = 1\n", "serial"},
        {"[card]\nformat = 1\nserial = A\npipelines = 3\n", "pipelines"},
        {"[card]\nformat = 1\nserial = A\n[pci]\ndevice_id = 0x3000\n", "device_id"},
        {"[card]\nformat = 1\nserial = A\n[pci]\nlink_width = -1\n", "link_width"},
        {"[card]\nformat = 1\nserial = A\n[firmware]\nrunning_version = 99999999999\n", "running_version"},
        {"[card\nformat = 1\n", "line 1"},
        {"format = 1\n", "outside a section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir root;
        {
            // The unnamed stream is destroyed at the end of the statement, which flushes and
            // closes the file before it is read.
            std::ofstream(root.path() + "/card.ini") << c.text;
        }
        CardImage img;
        std::string error;
        EXPECT_FALSE(card_image_open(root.path(), img, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Opening a card must refuse the same directory that the plain image open refused.
        EXPECT_FALSE(Card::open(root.path(), {0, 1, 0, 0}, hw::InterruptMode::msi, error));
    }
}

// The INI reader's edges: what a file written by hand or by an older host
// reads as (shown as the writer puts it back), and what is refused.
TEST(Machine, IniTextReadsAsWritten)
{
    const struct {
        const char* text;
        const char* read;  // as ini_format writes it; null: refused
        const char* error;
    } cases[] = {
        {"# comment\n; comment\n[s]\nk = v\n", "[s]\nk = v\n", nullptr},
        {"  [ s ]  \r\n\tk\t=\t v  w \r\n\n", "[s]\nk = v  w\n", nullptr},
        {"[s]\na = 1\nb = 2\na = 3\n", "[s]\na = 3\nb = 2\n", nullptr},  // last value, first place
        {"[s]\na = 1\n[t]\nb = 2\n[s]\nc = 3\n", "[s]\na = 1\nc = 3\n\n[t]\nb = 2\n", nullptr},  // one section
        {"[0000:01:00.0]\ncard = c\n[0000:01:00.0:x]\ncard = d\n",
         "[0000:01:00.0]\ncard = c\n\n[0000:01:00.0:x]\ncard = d\n", nullptr},
        {"[s]\nk = a=b\ne =\n", "[s]\nk = a=b\ne = \n", nullptr},
        {"[s]\nk = v ; why\nq = \"a ; b\"\n", "[s]\nk = v\nq = \"a ; b\"\n", nullptr},  // a comment after a value
        {"[Left]\nCARD = c\n", "[left]\ncard = c\n", nullptr},  // names in lower case
        {"k = v\n", nullptr, "key outside a section: k"},
        {"[s\nk = v\n", nullptr, "line 1: syntax error"},
        {"[s = 1\n", nullptr, "malformed section header"},
        {"[s]\nk = v\nno value\n", nullptr, "line 3: syntax error"},
        {"[s]\n= v\n", nullptr, "line 2: syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Ini ini;
        std::string error;
        // A row without an expected text is a refusal: the parse must fail with the row's message,
        // and there is nothing to format.
        if (c.read == nullptr) {
            EXPECT_FALSE(ini_parse(c.text, ini, error));
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ini_parse(c.text, ini, error)) << error;
        // Comparing formatted text checks the order of sections and keys as well as the values. In
        // the second row the blanks round the names and the carriage returns go, while the two
        // blanks inside "v  w" stay.
        EXPECT_EQ(ini_format(ini), c.read);
    }
    // Values the reader would cut or unquote are written so that they read back as they were.
    TempDir root;
    Ini ini;
    const std::vector<std::string> values = {"cards/#2", "a;b", "\"q\"", "'q", "it's #1", "dir\\", "", "plain"};
    // The keys run from k0 to k7 in the order of the list, so the index reported on a failure
    // names the value.
    for (size_t i = 0; i < values.size(); ++i) ini.section("s").set("k" + std::to_string(i), values[i]);
    std::string error;
    ASSERT_TRUE(ini_save(root.path() + "/v.ini", ini, error)) << error;
    Ini back;
    ASSERT_TRUE(ini_load(root.path() + "/v.ini", back, error)) << error;
    for (size_t i = 0; i < values.size(); ++i) {
        // The section lookup gives null when the section is absent, so it is tested before the key
        // is looked up in it.
        const std::string* v = back.find("s") ? back.find("s")->find("k" + std::to_string(i)) : nullptr;
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, values[i]);
    }
    // One that no quoting keeps is refused, and the file stays as it was.
    const std::string before = slurp(root.path() + "/v.ini");
    // The first mixes both kinds of quote with a comment sign, the second has a line break that
    // would end its entry, and the third is 1100 characters long.
    for (const std::string& bad : {std::string("it's \"x\" #1"), std::string("two\nlines"), std::string(1100, 'x')}) {
        // Each bad value replaces k0 in memory only. The other keys stay writable, so the message
        // has to name k0.
        ini.section("s").set("k0", bad);
        EXPECT_FALSE(ini_save(root.path() + "/v.ini", ini, error));
        EXPECT_NE(error.find("[s] k0 cannot be written"), std::string::npos) << error;
    }
    EXPECT_EQ(slurp(root.path() + "/v.ini"), before);
}

TEST(Machine, IniRoundTripAndDefaultMachine)
{
    TempDir root;
    std::string error;
    ASSERT_EQ(machine_create_default(root.path(), error), 0) << error;
    std::vector<MachineSlot> slots;
    ASSERT_TRUE(machine_load(root.path() + "/machine.ini", slots, error)) << error;
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].location, (hw::PciLocation{0, 1, 0, 0}));
    EXPECT_EQ(slots[0].interrupt, hw::InterruptMode::msi);
    EXPECT_EQ(slots[0].timing, TimingModel::zero);
    EXPECT_EQ(slots[0].doorbells, DoorbellModel::replay_inline);
    EXPECT_EQ(slots[0].programs, ProgramModel::beside);
    auto bus = SimBus::open(root.path(), slots, error);
    ASSERT_TRUE(bus) << error;
    ASSERT_EQ(bus->cards().size(), 1u);
    EXPECT_EQ(bus->cards()[0]->doorbells(), DoorbellModel::replay_inline);
    std::string serial = bus->cards()[0]->identity().serial;
    // Closes the card, so that its image is free when the bus is opened a second time below.
    bus.reset();
    // A second start keeps the machine and its card.
    ASSERT_EQ(machine_create_default(root.path(), error), 0);
    // Only the slot in memory changes, not machine.ini. The same serial with another doorbell
    // model shows that the model comes from the slot and the identity from the image.
    slots[0].doorbells = DoorbellModel::posted;
    bus = SimBus::open(root.path(), slots, error);
    ASSERT_TRUE(bus) << error;
    EXPECT_EQ(bus->cards()[0]->identity().serial, serial);
    EXPECT_EQ(bus->cards()[0]->doorbells(), DoorbellModel::posted);
    // Put back because this slot is saved to m2.ini below and expected to read back as
    // replay_inline.
    slots[0].doorbells = DoorbellModel::replay_inline;

    // The interrupt, timing, link error, doorbell and program values all differ from those of the
    // first slot, so a field lost in saving or loading shows up as a mismatch.
    slots.push_back({"slot1",
                     "/abs/card",
                     {2, 0x1f, 3, 1},
                     hw::InterruptMode::line,
                     TimingModel::busy,
                     0xA,
                     DoorbellModel::posted,
                     ProgramModel::on_caller});
    ASSERT_TRUE(machine_save(root.path() + "/m2.ini", slots, error));
    std::vector<MachineSlot> back;
    ASSERT_TRUE(machine_load(root.path() + "/m2.ini", back, error)) << error;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].location, (hw::PciLocation{2, 0x1f, 3, 1}));
    EXPECT_EQ(back[1].interrupt, hw::InterruptMode::line);
    EXPECT_EQ(back[0].timing, TimingModel::zero);
    EXPECT_EQ(back[1].timing, TimingModel::busy);
    EXPECT_EQ(back[0].doorbells, DoorbellModel::replay_inline);
    EXPECT_EQ(back[1].doorbells, DoorbellModel::posted);
    EXPECT_EQ(back[0].programs, ProgramModel::beside);
    EXPECT_EQ(back[1].programs, ProgramModel::on_caller);
    EXPECT_EQ(back[0].link_errors, 0u);
    // The reader refuses link_errors written as 0x10, so the writer has to store this 0xA in a
    // form the reader takes.
    EXPECT_EQ(back[1].link_errors, 0xAu);
    // An absolute card path comes back unchanged and is not joined to the root.
    EXPECT_EQ(machine_card_dir(root.path(), back[1]), "/abs/card");
    // Each part is padded hexadecimal: domain 2 gives 0002, bus 0x1f gives 1f, device 3 gives 03
    // and function 1 gives 1.
    EXPECT_EQ(pci_location_format(back[1].location), "0002:1f:03.1");
}

TEST(Machine, BadMachineIniIsRefused)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // The location rows sit just past the limits: device 0x20 is 32 where 31 is the highest,
    // function 8 follows 7, and 0:1:0.0 lacks the padding. Later rows start from a valid slot and
    // add one bad setting or a second slot at the same location.
    const Case cases[] = {
        {"[s]\nlocation = 0000:01:00.0\n", "no card"},
        {"[s]\ncard = c\nlocation = 0000:01:20.0\n", "location"},
        {"[s]\ncard = c\nlocation = 0000:01:00.8\n", "location"},
        {"[s]\ncard = c\nlocation = 0:1:0.0\n", "location"},
        {"[s]\ncard = c\nlocation = 0000:00:00.0\n", "host bridge"},
        {"[s]\ncard = c\nlocation = 0000:01:00.0\ninterrupt = nmi\n", "interrupt"},
        {"[s]\ncard = c\nlocation = 0000:01:00.0\ntiming = slow\n", "timing must be zero or busy"},
        {"[s]\ncard = c\nlocation = 0000:01:00.0\ndoorbells = queued\n", "doorbells must be inline or posted"},
        {"[s]\ncard = c\nlocation = 0000:01:00.0\nprograms = later\n", "programs must be beside or caller"},
        {"[s]\ncard = c\nlocation = 0000:01:00.0\n[t]\ncard = d\nlocation = 0000:01:00.0\n", "also used"},
        {"[s]\ncard = c\nlocation = 0000:01:00.0\nlink_errors = 0x10\n", "link_errors must be"},
        {"[s]\ncard = c\nlocation = 0000:01:00.0\nlink_errors = 3x\n", "link_errors must be"},
        {"[s]\ncard = c\nlocation = 0000:01:00.0\nlink_errors = -1\n", "link_errors must be"},
        {"[s]\ncard = c\nlocation = 0000:00:02.0\nlink_errors = 1\n", "behind a root port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Ini ini;
        std::string error;
        // The text must be sound as ini, so that the refusal below comes from machine_parse and
        // not from the reader.
        ASSERT_TRUE(ini_parse(c.text, ini, error)) << error;
        std::vector<MachineSlot> slots;
        EXPECT_FALSE(machine_parse(ini, slots, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A slot whose card image cannot be opened stays empty, with the reason.
    TempDir root;
    std::string error;
    // Only the first four fields are given; the rest take their defaults.
    std::vector<MachineSlot> slots = {{"s", "cards/missing", {0, 1, 0, 0}, hw::InterruptMode::msi}};
    auto bus = SimBus::open(root.path(), slots, error);
    // A slot that fails does not fail the bus: it still opens, with no card and one line in
    // failures() that starts with the slot's name.
    ASSERT_TRUE(bus) << error;
    EXPECT_TRUE(bus->cards().empty());
    ASSERT_EQ(bus->failures().size(), 1u);
    EXPECT_NE(bus->failures()[0].find("[s]: "), std::string::npos) << bus->failures()[0];
    EXPECT_NE(bus->failures()[0].find("card.ini"), std::string::npos) << bus->failures()[0];
}

// One card image drives one card: a second slot naming it, by whatever path,
// stays empty with the reason, and while a card has the image open no other
// card (of this process or another host) opens it.
TEST(Machine, OneImageIsOneCard)
{
    TempDir root;
    std::string error;
    ASSERT_EQ(card_image_create(root.path() + "/cards/c0", "small", "", error, probe_modules()), 0) << error;
    // Makes linked/c0 and cards/c0 the same directory under paths whose text does not match.
    ASSERT_EQ(::symlink((root.path() + "/cards").c_str(), (root.path() + "/linked").c_str()), 0);
    // The same path again, a detour through ".." with a trailing slash, and the symbolic link.
    // Comparing the path strings would catch only the first.
    const struct {
        const char* path;
    } others[] = {{"cards/c0"}, {"cards/../cards/c0/"}, {"linked/c0"}};
    for (const auto& other : others) {
        SCOPED_TRACE(other.path);
        // The slots have different locations, so the shared image is the only thing they clash
        // over. The first slot gets the card and the second is refused.
        std::vector<MachineSlot> slots = {{"a", "cards/c0", {0, 1, 0, 0}, hw::InterruptMode::msi},
                                          {"b", other.path, {0, 2, 0, 0}, hw::InterruptMode::msi}};
        auto bus = SimBus::open(root.path(), slots, error, probe_modules());
        ASSERT_TRUE(bus) << error;
        EXPECT_EQ(bus->cards().size(), 1u);
        ASSERT_EQ(bus->failures().size(), 1u);
        EXPECT_NE(bus->failures()[0].find("[b]: "), std::string::npos) << bus->failures()[0];
        EXPECT_NE(bus->failures()[0].find("card image of [a]"), std::string::npos) << bus->failures()[0];
    }
    // Held open across the next attempt, which reaches the same image through the link.
    auto card = Card::open(root.path() + "/cards/c0", {0, 1, 0, 0}, hw::InterruptMode::msi, error, probe_modules());
    ASSERT_TRUE(card) << error;
    EXPECT_FALSE(Card::open(root.path() + "/linked/c0", {0, 2, 0, 0}, hw::InterruptMode::msi, error, probe_modules()));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    card.reset();
    // The very open that was refused now succeeds, which shows that the live card was the reason
    // and that destroying it releases the image.
    EXPECT_TRUE(Card::open(root.path() + "/linked/c0", {0, 2, 0, 0}, hw::InterruptMode::msi, error, probe_modules()))
        << error;
}

TEST(Machine, MakeCardTool)
{
    const char* build = std::getenv("TALVEX_BUILD_DIR");
    // The test needs the built tool, so without the variable it is skipped and not failed.
    if (!build) GTEST_SKIP() << "TALVEX_BUILD_DIR not set";
    TempDir root;
    std::string tool = std::string(build) + "/sim/talvex-sim";
    std::string cmd = tool + " make-card --root " + root.path() + " --profile windowed --serial W123 w0 >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    CardImage img;
    std::string error;
    ASSERT_TRUE(card_image_open(root.path() + "/cards/w0", img, error)) << error;
    EXPECT_EQ(img.id.serial, "W123");
    EXPECT_EQ(img.id.windowed, 1u);
    // Runs the same command again. Card w0 now exists, so the tool must exit with an error, whose
    // text is discarded.
    EXPECT_NE(std::system((cmd + " 2>/dev/null").c_str()), 0) << "the same card twice";
    // A card name that would climb out of the cards folder must be refused.
    EXPECT_NE(std::system((tool + " make-card --root " + root.path() + " ../escape 2>/dev/null").c_str()), 0);
    // A factory variant is chosen by name and recorded in the image.
    std::string v = tool + " make-card --root " + root.path() + " --profile small --variant old-firmware v0 >/dev/null";
    ASSERT_EQ(std::system(v.c_str()), 0);
    ASSERT_TRUE(card_image_open(root.path() + "/cards/v0", img, error)) << error;
    EXPECT_EQ(img.id.running_version, 109000u);
    EXPECT_EQ(*img.ini.find("card")->find("variant"), "old-firmware");
    EXPECT_NE(std::system((tool + " make-card --root " + root.path() + " --variant nonsense v1 2>/dev/null").c_str()),
              0);
}

// The card images (the NAND contents, EEPROMs, NOR, the identity) and the
// folders leading to them are readable by the host's user alone, on a fresh
// root as the host makes one (the root itself world-traversable).
TEST(Machine, CardImagesAreTheOwnersAlone)
{
    TempDir tmp;
    const std::string root = tmp.path() + "/state";
    ASSERT_EQ(::mkdir(root.c_str(), 0711), 0);
    std::string error;
    // With no mask, the modes the code asks for reach the disk as they are, so the private modes
    // must come from the code and not from the umask of whoever runs the test.
    const mode_t old_mask = ::umask(0);
    ASSERT_EQ(machine_create_default(root, error), 0) << error;
    std::vector<MachineSlot> slots;
    ASSERT_TRUE(machine_load(root + "/machine.ini", slots, error)) << error;
    auto bus = SimBus::open(root, slots, error);
    ::umask(old_mask);
    ASSERT_TRUE(bus) << error;
    // Closing the cards first means that files written at shutdown are checked too.
    bus.reset();
    size_t files = 0;
    for (const std::string& path : {root + "/cards", root + "/cards/card0", root + "/machine.ini"}) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // The mask 077 keeps the group and other bits: 0700 gives 0 and passes, 0711 would give
        // 011 and fail.
        EXPECT_EQ(st.st_mode & 077, 0u) << path;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/cards")) {
        struct stat st;
        // Looks at the entry itself, so a link would be judged by its own mode and not by its
        // target's.
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
        files += S_ISREG(st.st_mode);
    }
    // Guards the loop above, which would pass without checking anything if the folder were empty.
    EXPECT_GE(files, 5u);  // card.ini, the NAND files, the board's images
}

// A card image is opened only where no one else could have put links: an
// image directory of another user's, or one others may write, is refused
// before any of its files is opened or made, and no image file is opened through a
// link (a NAND file naming a file elsewhere leaves that file as it was).
TEST(Machine, ImagesOthersControlOrFilesThatAreLinksAreRefused)
{
    TempDir tmp;
    const std::string victim = tmp.path() + "/victim";
    const struct {
        const char* what;
        mode_t mode;  // of the image directory
        bool another_user;  // it is nobody's (root only)
        const char* link;  // an image file made a link to the victim
        // For the card to count as opening it must also report no faults, as computed below.
        bool card;  // the card opens
    } cases[] = {
        {"the host user's own", 0700, false, nullptr, true},
        {"the host user's own, its NAND journal a link", 0700, false, "nand.journal", false},
        {"the host user's own, its card.ini a link", 0700, false, "card.ini", false},
        {"writable by its group, its NAND journal a link", 0770, false, "nand.journal", false},
        {"writable by all, its NAND journal a link", 01777, false, "nand.journal", false},
        {"another user's, its NAND journal a link", 0755, true, "nand.journal", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving the directory away needs root, so this row is left out for an ordinary user and
        // the others still run.
        if (c.another_user && ::geteuid() != 0) {
            std::printf("skipped row \"%s\": needs another user: run as root\n", c.what);
            continue;
        }
        const std::string dir = tmp.path() + "/c" + std::to_string(n++);
        std::string error;
        ASSERT_EQ(card_image_create(dir, "small", "", error), 0) << error;
        {
            std::ofstream v(victim, std::ios::trunc);
            // For the card.ini row the victim is a valid copy of that file, so the link alone, not
            // bad contents, can be the reason for the refusal.
            v << (c.link && std::string(c.link) == "card.ini" ? slurp(dir + "/card.ini") : std::string("precious"));
        }
        const std::string before = slurp(victim);
        if (c.link) {
            // The real file must exist and is removed first, because symlink does not replace an
            // existing name.
            ASSERT_EQ(::unlink((dir + "/" + c.link).c_str()), 0);
            ASSERT_EQ(::symlink(victim.c_str(), (dir + "/" + c.link).c_str()), 0);
        }
        // The mode and the owner change only after the image and the link are in place, so the
        // setup itself runs in a private directory.
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        if (c.another_user) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
        auto card = Card::open(dir, {0, 1, 0, 0}, hw::InterruptMode::msi, error);
        // A card can be returned and still have faults, so both are needed to call it usable.
        const bool usable = card && card->faults().empty();
        EXPECT_EQ(usable, c.card) << error << (card && !card->faults().empty() ? card->faults()[0] : "");
        card.reset();
        // Compared after the card is gone, so that writes made while closing would show too.
        EXPECT_EQ(slurp(victim), before) << "written through the link";
        struct stat st;
        // The directory itself is refused in these rows, so not even the lock file may appear. In
        // the rows that pass the directory check a lock file is allowed.
        if (c.mode != 0700 || c.another_user)  // refused before anything is made in it
            EXPECT_NE(::lstat((dir + "/card.lock").c_str(), &st), 0);
    }
}

}  // namespace
}  // namespace talvex::sim::test
