// UUIDs, memory-module records and the persistent store against the real
// talvex_dax on one simulated card: the records open and count as the
// interface says, and the store, once the card is formatted and attached,
// keeps client registrations and values and enumerates its keys.
#include "lib/core/dax_pstore.h"
#include "lib/core/dax_requests.h"
#include "lib/core/dax_vsu.h"
#include "lib/core/tests/support/channel_wait.h"
#include "lib/core/tests/support/host_process.h"
#include "talvex/ioctl_format.h"
#include "talvex/ioctl_pstore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One machine serves the whole process, so a card that one test formats and attaches stays that
// way for tests run after it. Checks that expect a detached card depend on running earlier.
talvex::test::host_process g_host;

// Starts the machine before the first test and stops it after the last. AUTO_ATTACH is 0, so the
// card stays detached until format_and_attach sends the attach request.
class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Small cards are formatted like the smallest real capacity class.
        g_host.parameters = {{"FORMAT_CAPACITY_CLASS_MB", 80000}, {"AUTO_ATTACH", 0}};
        // Filled in when the start fails and printed with the failure. A fatal failure in an
        // environment's SetUp makes gtest skip the tests, so none runs without a machine.
        std::string reason;
        ASSERT_TRUE(g_host.start_machine({{"small", "", "LIB-PPS-0"}}, &reason)) << reason;
    }
    void TearDown() override { EXPECT_TRUE(g_host.stop()); }
};
// Registered during static initialization, ahead of RUN_ALL_TESTS. gtest takes ownership of the
// environment, so nothing here may delete it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// A record that names its card by slot. The other fields start at zero, open_count among them, so
// it counts as not yet opened.
vkl_nodlet_record by_number(uint32_t slot)
{
    vkl_nodlet_record r{};
    r.version = VKL_NODLET_VERSION;
    r.identification = VKL_NODLET_BY_NUMBER;
    r.device_number = slot;
    return r;
}

TEST(Uuid, TextAndBytes)
{
    uint8_t u[16];
    for (int i = 0; i < 16; ++i) u[i] = uint8_t(i);
    char text[VKL_UUID_TEXT];
    EXPECT_EQ(vkl_uuid_unparse(u, text), 0);
    // The first three groups print their bytes in reverse, as little-endian numbers: bytes 0 to 3
    // give 03020100. The last two groups keep memory order.
    EXPECT_STREQ(text, "03020100-0504-0706-0809-0a0b0c0d0e0f");
    uint8_t back[16] = {};
    EXPECT_EQ(vkl_uuid_parse(text, back), 0);
    EXPECT_EQ(std::memcmp(back, u, 16), 0);
    EXPECT_EQ(vkl_uuid_parse("03020100-0504-0706-0809-0A0B0C0D0E0F", back), 0);
    // In turn: no text, one digit short, one digit too many, a wrong separator and a digit that is
    // not hexadecimal.
    for (const char* bad : {"", "03020100-0504-0706-0809-0a0b0c0d0e0", "03020100-0504-0706-0809-0a0b0c0d0e0f0",
                            "03020100x0504-0706-0809-0a0b0c0d0e0f", "0302010g-0504-0706-0809-0a0b0c0d0e0f"}) {
        uint8_t keep[16];
        std::memset(keep, 0xAB, 16);
        EXPECT_EQ(vkl_uuid_parse(bad, keep), -1) << bad;
        // A refused text must leave the output alone. In the row with the wrong separator the
        // first group is valid, so a parser that stored bytes as it went would already have put
        // 0x00 here.
        EXPECT_EQ(keep[0], 0xAB);
    }
    // No UUID: -1 and an empty text, as parsing no text answers -1.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(vkl_uuid_unparse(nullptr, text), -1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(vkl_uuid_unparse(u, nullptr), -1);
    EXPECT_EQ(vkl_uuid_parse(nullptr, back), -1);
    uint8_t a[16], b[16];
    vkl_uuid_generate(a);
    vkl_uuid_generate(b);
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    // The version digit of a random UUID is 4. It is the high half of byte 7 because the third
    // group is stored reversed, and it prints at index 8 + 1 + 4 + 1 = 14 of the text, which is
    // checked below.
    EXPECT_EQ(a[7] >> 4, 4);
    char ta[VKL_UUID_TEXT], tb[VKL_UUID_TEXT];
    vkl_uuid_unparse(a, ta);
    vkl_uuid_str_copy(tb, ta);
    EXPECT_EQ(vkl_uuid_str_compare(ta, tb), 0);
    EXPECT_EQ(ta[14], '4');
}

TEST(MemoryModules, OpenCloseAndEnumerate)
{
    vkl_nodlet_record r = by_number(0);
    EXPECT_EQ(open_nodlet_handle(&r), 0);
    // Opening an open record adds to its count, and the device goes when the count is back at 0.
    // Two opens therefore need two closes, and a third close with nothing open still answers 0.
    EXPECT_EQ(open_nodlet_handle(&r), 0);
    EXPECT_EQ(r.open_count, 2u);
    EXPECT_EQ(close_nodlet_handle(&r), 0);
    EXPECT_EQ(close_nodlet_handle(&r), 0);
    EXPECT_EQ(r.device, 0u);
    EXPECT_EQ(close_nodlet_handle(&r), 0);

    // By path: the device number is the path's once the device opened; a
    // failed open leaves the record's own.
    struct row {
        const char* path;
        uint32_t version;
        int result;
    };
    // Both spellings of the path reach card 0. A path without a number, with a letter in its place
    // or with the number of an absent card answers 1; the absent card answers 2 when the record is
    // of version 2.
    const row rows[] = {{"/dev/kcd0", VKL_NODLET_VERSION, 0}, {"\\\\.\\kcd0", VKL_NODLET_VERSION, 0},
                        {"/dev/kcd", VKL_NODLET_VERSION, 1},  {"/dev/kcdx", VKL_NODLET_VERSION, 1},
                        {"/dev/kcd3", VKL_NODLET_VERSION, 1}, {"/dev/kcd3", 2, 2}};
    for (const row& p : rows) {
        SCOPED_TRACE(p.version);
        vkl_nodlet_record byp{};
        byp.version = p.version;
        // No card has this number, so it shows whether the open wrote the field: 0 after a
        // success, still 77 after a failure.
        byp.device_number = 77;
        // The record carries the path as a 64-bit integer, not as a copy of the text. The literals
        // in rows outlive the record, as the pointer requires.
        byp.path = uint64_t(uintptr_t(p.path));
        EXPECT_EQ(open_nodlet_handle(&byp), p.result) << p.path;
        EXPECT_EQ(byp.device_number, p.result == 0 ? 0u : 77u) << p.path;
        if (p.result == 0) {
            EXPECT_EQ(close_nodlet_handle(&byp), 0);
        }
    }
    vkl_nodlet_record old = by_number(0);
    old.version = 2;
    EXPECT_EQ(open_nodlet_handle(&old), 0);
    EXPECT_EQ(old.identification, 2u);
    EXPECT_EQ(close_nodlet_handle(&old), 0);
    vkl_nodlet_record bad = by_number(0);
    bad.version = 0;
    EXPECT_EQ(open_nodlet_handle(&bad), 8);
    // Built afresh so that the identification is the one wrong field; the version 0 from the check
    // before would otherwise still be in place.
    bad = by_number(0);
    bad.identification = 3;
    EXPECT_EQ(open_nodlet_handle(&bad), 6);

    // With no array the call just counts the cards, which lets a caller size the array first.
    EXPECT_EQ(vkl_enumerate_nodlets(nullptr, 0), 1);
    vkl_nodlet_record* found[2] = {};
    ASSERT_EQ(vkl_enumerate_nodlets(found, 2), 1);
    ASSERT_NE(found[0], nullptr);
    EXPECT_EQ(found[0]->device_number, 0u);
    EXPECT_EQ(found[1], nullptr);
    // The records found belong to the library's allocation and go back through this call, with the
    // count that the enumeration returned.
    vkl_free_enumerated_nodlets(found, 1);
}

// Wraps the raw handle at once so that it is released on every way out of a test. It uses EXPECT
// because ASSERT needs a function returning void; after a failure the caller may get an empty
// pointer.
std::unique_ptr<dax::tvx_handle> open_card()
{
    dax::tvx_handle* h = nullptr;
    EXPECT_EQ(dax::tvx_handle::create_by_index(&h, nullptr, 0), 0u);
    return std::unique_ptr<dax::tvx_handle>(h);
}

// Before the card is attached: the factory sends nothing.
TEST(StorageUnits, FactoryOnADetachedCard)
{
    // Declared before the factory, so it is destroyed after it: the factory was created from this
    // card and must not outlive it.
    auto card = open_card();
    dax::vsu_factory_handle* raw = nullptr;
    dax_error_record err{};
    ASSERT_EQ(dax::vsu_factory_handle::create(&raw, &err, card.get()), 0u) << err.message;
    std::unique_ptr<dax::vsu_factory_handle> f(raw);
    dax::vsu_handle* unit = nullptr;
    EXPECT_EQ(f->execute(&unit, &err), DAX_ERR_NOT_ATTACHED);
    EXPECT_EQ(unit, nullptr);
    dax::vsu_handle* slot = nullptr;
    EXPECT_FALSE(dax::vsu_handle::iterate(&slot, card.get(), true, &err));
    EXPECT_EQ(slot, nullptr);
}

// Formats and attaches card 0 so that it has a store.
void format_and_attach()
{
    // The ASSERTs here return from this function alone, which is why the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    dax_device_record* dev = dax_device_open_index(0);
    ASSERT_NE(dev, nullptr);
    varkel_ioctl_format f{};
    f.sector_size = 512;
    f.capacity = 16384;
    f.volume_id[0] = 0x0102030405060708ull;
    f.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    ASSERT_EQ(dax_format(dev->handle, &f), 0) << errno;
    // The format holds the channel until it is over: attach once it lets go.
    const varkel_ioctl_status st = talvex::test::wait_channel_idle(dev->handle);
    uint32_t mode = 1;
    // EXPECT and not ASSERT, so that the device is closed below even when the attach fails. The
    // message shows the state the wait ended in.
    EXPECT_EQ(dax_ioctl_request(dev->handle, VARKEL_IOCTL_ATTACH, &mode), 0)
        << "channel state " << st.state << ", format result " << st.format_result;
    dax_device_close(dev);
}

TEST(PersistentStore, RoundTripOnAnAttachedCard)
{
    // Handed to the store calls without being opened. They open and close it themselves, and the
    // count of 0 at the end of the test shows that none of them left it open.
    vkl_nodlet_record r = by_number(0);
    // Not attached: no store device behind the card.
    EXPECT_EQ(vkl_pstore_write_value(&r, 7, 1, 1, "x", 1), VKL_PSTORE_NO_DEVICE);
    // The card is still detached, yet these calls name the bad argument and not the missing
    // device, so the arguments are checked first. Client 5 lies just below the ids given to
    // registered clients, which start at 6.
    EXPECT_EQ(vkl_pstore_write_value(&r, 5, 1, 1, "x", 1), VKL_PSTORE_BAD_CLIENT);
    EXPECT_EQ(vkl_pstore_write_value(&r, 7, 0xFFFF, 1, "x", 1), VKL_PSTORE_BAD_PART1);
    EXPECT_EQ(vkl_pstore_read_value(&r, 7, 1, 0xFFFF, nullptr, 0, nullptr), VKL_PSTORE_BAD_PART3);
    EXPECT_EQ(vkl_pstore_read_value(&r, 7, 1, 1, nullptr, 4, nullptr), VKL_PSTORE_BAD_ARGUMENT);
    // A size whose record (16 bytes more) would not fit 32 bits is refused
    // before anything is allocated or copied.
    char byte = 0;
    // UINT32_MAX - 15 + 16 is 2^32, which wraps to 0 in 32 bits. The buffer is a single byte, so a
    // copy of the stated size would run far past it.
    EXPECT_EQ(vkl_pstore_write_value(&r, 7, 1, 1, &byte, UINT32_MAX - 15), VKL_PSTORE_NO_MEMORY);
    EXPECT_EQ(vkl_pstore_read_value(&r, 7, 1, 1, &byte, UINT32_MAX - 15, nullptr), VKL_PSTORE_NO_MEMORY);

    ASSERT_NO_FATAL_FAILURE(format_and_attach());
    // The store is formatted only if it does not open as it is. The init after this block must
    // then succeed in both cases.
    if (vkl_pstore_init(&r) != 0) {
        vkl_pstore_format_params p{1, 0, {}, 0, 0};
        ASSERT_EQ(vkl_pstore_format(&r, &p), 0);
    }
    ASSERT_EQ(vkl_pstore_init(&r), 0);
    uint32_t info[6] = {1};
    ASSERT_EQ(vkl_pstore_get_info(&r, info), 0);
    EXPECT_EQ(info[1], uint32_t(VARKEL_PSTORE_VERSION));
    EXPECT_EQ(info[3], uint32_t(VARKEL_PSTORE_INLINE_MAX));

    uint8_t uuid[16];
    vkl_uuid_generate(uuid);
    uint16_t client = 0, again = 0;
    // Registers the UUID and returns its id. The two lookups that follow go from UUID to id and
    // back, so both directions must agree on this one registration.
    ASSERT_EQ(vkl_pstore_get_uuid_id(&r, uuid, &client), 0);
    EXPECT_GE(client, 6);
    EXPECT_EQ(vkl_pstore_lookup_uuid_id(&r, uuid, &again), 0);
    EXPECT_EQ(again, client);
    uint8_t named[16] = {};
    EXPECT_EQ(vkl_pstore_lookup_id_uuid(&r, client, named), 0);
    EXPECT_EQ(std::memcmp(named, uuid, 16), 0);

    // No values yet: nothing to enumerate.
    vkl_pstore_iterator* it = nullptr;
    vkl_pstore_key_answer answer{};
    EXPECT_EQ(vkl_pstore_first_key(&r, client, 0, &it, &answer), VKL_PSTORE_NOT_FOUND);
    // Called after a failed first_key as well: the iterator is freed if there is one and the
    // pointer is left null, ready for the next enumeration.
    vkl_pstore_first_next_key_free_iterator(&it);
    EXPECT_EQ(it, nullptr);

    std::vector<uint8_t> big(40);
    // 7 is odd, so the 40 bytes stay distinct after wrapping at 256, and a shifted or repeated
    // piece would fail the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    ASSERT_EQ(vkl_pstore_write_value(&r, client, 1, 2, big.data(), uint32_t(big.size())), 0);
    ASSERT_EQ(vkl_pstore_write_value(&r, client, 1, 3, "abc", 3), 0);
    uint8_t small[32];
    uint32_t size = 0;
    // The value has 40 bytes and the buffer 32. The refusal still reports the full size, so a
    // caller can allocate that much and read again.
    EXPECT_EQ(vkl_pstore_read_value(&r, client, 1, 2, small, sizeof small, &size), VKL_PSTORE_TOO_SMALL);
    EXPECT_EQ(size, 40u);
    uint8_t whole[64] = {};
    EXPECT_EQ(vkl_pstore_read_value(&r, client, 1, 2, whole, sizeof whole, &size), 0);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(std::memcmp(whole, big.data(), 40), 0);

    // Every value of the client and part 1; then, by part 1 alone, one key.
    std::vector<uint16_t> parts;
    int rc = vkl_pstore_first_key(&r, client, 1, &it, &answer);
    // The loop ends on the first answer that is not 0; the check after it makes sure this was the
    // end of the keys and not another error.
    while (rc == 0) {
        EXPECT_EQ(answer.version, 6u);
        EXPECT_EQ(answer.client, client);
        parts.push_back(answer.part3);
        rc = vkl_pstore_next_key(it, &answer);
    }
    vkl_pstore_first_next_key_free_iterator(&it);
    EXPECT_EQ(rc, VKL_PSTORE_NOT_FOUND);
    EXPECT_EQ(parts, (std::vector<uint16_t>{2, 3}));
    // With part 1 given as 0 the keys are listed by part 1. Both stored values have part 1 = 1, so
    // they fold into one answer and the next call finds nothing.
    ASSERT_EQ(vkl_pstore_first_key(&r, client, 0, &it, &answer), 0);
    EXPECT_EQ(answer.part1, 1);
    EXPECT_EQ(vkl_pstore_next_key(it, &answer), VKL_PSTORE_NOT_FOUND);
    vkl_pstore_first_next_key_free_iterator(&it);

    EXPECT_EQ(vkl_pstore_delete_value(&r, client, 1, 2), 0);
    EXPECT_EQ(vkl_pstore_read_value(&r, client, 1, 2, whole, sizeof whole, &size), VKL_PSTORE_NOT_FOUND);
    // The value under part 3 = 3 is still stored at this point, and the client can be deleted all
    // the same.
    EXPECT_EQ(vkl_pstore_delete_id(&r, client), 0);
    EXPECT_EQ(r.open_count, 0u);
}

// The factory's parameters and checks. The card here is formatted as a
// block device, which has no storage units: a unit's driver groups and its
// deletion fail (a cache-formatted card's units: test_dax_vsu.cpp).
TEST(StorageUnits, FactoryChecksAndTheDriverOfToday)
{
    auto card = open_card();
    dax::vsu_factory_handle* raw = nullptr;
    dax_error_record err{};
    ASSERT_EQ(dax::vsu_factory_handle::create(&raw, &err, card.get()), 0u) << err.message;
    std::unique_ptr<dax::vsu_factory_handle> f(raw);
    // The card's sector size (as the card handle has it) is the only one.
    uint32_t size = 0, now = 0;
    ASSERT_TRUE(f->get_u32_value(DAX_ATTR_VSU_FACTORY_SECTOR_SIZE_BYTES, &size));
    // A refused size must leave the attribute as it was, which the second read confirms.
    EXPECT_EQ(f->set_u32_attribute(DAX_ATTR_VSU_FACTORY_SECTOR_SIZE_BYTES, size + 512, &err),
              DAX_ERR_INVALID_SECTOR_SIZE);
    ASSERT_TRUE(f->get_u32_value(DAX_ATTR_VSU_FACTORY_SECTOR_SIZE_BYTES, &now));
    EXPECT_EQ(now, size);
    EXPECT_EQ(f->set_u32_attribute(DAX_ATTR_VSU_FACTORY_SECTOR_SIZE_BYTES, size, &err), 0u);
    EXPECT_EQ(f->set_u32_attribute(DAX_ATTR_SECTOR_SIZE_BYTES, 512, &err), DAX_ERR_ATTRIBUTE_NOT_SETTABLE);
    EXPECT_EQ(f->set_u64_attribute(DAX_ATTR_VSU_FACTORY_LOGICAL_SECTOR_COUNT, 1024, &err), 0u);
    // The attribute takes any text. Whether it is a UUID is decided later, when
    // dax_vsu_uuid_from_text converts it.
    EXPECT_EQ(f->set_string_attribute(DAX_ATTR_VSU_FACTORY_PERSISTENT_UID, "not-a-uuid", &err), 0u);
    uint8_t uuid[16];
    std::memset(uuid, 0xAB, sizeof uuid);
    EXPECT_EQ(dax::dax_vsu_uuid_from_text("not-a-uuid", uuid, &err), DAX_ERR_INVALID_INPUT);
    EXPECT_EQ(uuid[0], 0xAB) << "an unparsable UUID is an error, not the zero UUID";
    EXPECT_EQ(dax::dax_vsu_uuid_from_text("03020100-0504-0706-0809-0a0b0c0d0e0f", uuid, &err), 0u);
    EXPECT_EQ(uuid[0], 0x00);
    EXPECT_EQ(uuid[3], 0x03);

    dax::vsu_handle* made = nullptr;
    // A handle can be made for id 3 without such a unit on the card. The id comes from the handle
    // itself, while loading group 4 and deleting the unit need the driver and fail.
    ASSERT_EQ(dax::vsu_handle::create(&made, &err, card.get(), 3), 0u);
    std::unique_ptr<dax::vsu_handle> u(made);
    uint64_t id = 0;
    EXPECT_TRUE(u->get_u64_value(DAX_ATTR_NUMERIC_ID, &id));
    EXPECT_EQ(id, 3u);
    EXPECT_NE(u->load_attribute_group(4, &err), 0u);
    EXPECT_NE(u->delete_vsu(&err), 0u);
    dax::vsu_handle* copy = nullptr;
    // The source must be a storage unit's handle; a card's handle is refused by its kind.
    EXPECT_EQ(dax::vsu_handle::create_by_copy(&copy, &err, card.get()), DAX_ERR_INVALID_HANDLE);
    ASSERT_EQ(dax::vsu_handle::create_by_copy(&copy, &err, u.get()), 0u);
    uint64_t copied = 0;
    EXPECT_TRUE(copy->get_u64_value(DAX_ATTR_NUMERIC_ID, &copied));
    EXPECT_EQ(copied, 3u);
    // The copy is an object of its own that the test has to delete, apart from the original, which
    // its unique_ptr releases.
    delete copy;
}

}  // namespace
