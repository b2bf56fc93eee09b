/*
 * Runs a log on a simulated channel without the block device that would own it. The constructor
 * prepares the channel, tests append packets and records, and attach() rebuilds the log from the
 * EB openers on flash; drop() takes it down again, so a test can attach repeatedly to the same
 * flash. The owner's functions are stubs with fixed answers, except sector reads, which go through
 * the two log_sim_read globals once a test sets them.
 */
#include "driver/tests/rig/log_sim.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "driver/channel/geometry.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/sync_helpers.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/log/lrbtree.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/blockdev/vkl_bio.h"

vkl_log_info log_sim_params()
{
    vkl_log_info p{};
    p.log_id = 1;
    p.format_sequence = 7;
    p.sector_size = 512;
    p.capacity = 4096;
    p.volume_id[0] = 0x1111;
    p.volume_id[1] = 0x2222;
    return p;
}

// Reads sectors the long way: it looks each one up in the map, reads its whole packet from flash
// and checks the address in the packet's header. The first failing sector ends the read, with the
// earlier ones already in the buffer.
int log_sim_read_sectors(vkl_mdtree* map, append_chan* ac, uint64_t first, uint32_t count, void* buffer)
{
    vkl_log* log = map->log;
    const uint32_t pkt = log->geometry.packet_bytes, data = log->dev->packet_data_bytes;
    std::vector<uint8_t> raw;
    for (uint32_t k = 0; k < count; k++) {
        struct at {
            uint64_t sector, position = 0;
        } a{first + k};
        vkl_mdtree_range_callbacks cb{[](lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec*) {
                                          auto* x = static_cast<at*>(ctx);
                                          // A range has one position for its first sector, so the
                                          // offset is added: sector 103 in a range that starts at
                                          // sector 100 and position 5000 is at 5003.
                                          x->position = position + (x->sector - r->first);
                                          return 0;
                                      },
                                      nullptr, nullptr};
        int rc = vkl_mdtree_enumerate(map, {first + k, 1}, &cb, &a, 0);
        if (rc) return rc;
        uint8_t* out = static_cast<uint8_t*>(buffer) + size_t(k) * data;
        uint16_t eb;
        uint32_t packet;
        // The position stays 0 when the map has no entry; such a sector reads as zeros, as does
        // one whose position does not split into an EB and packet.
        if (!a.position || !vkl_log_position_split(log->positions_per_eb, a.position, &eb, &packet)) {
            std::memset(out, 0, data);
            continue;
        }
        rc = append_read(ac, eb, log->geometry.opener_bytes + packet * pkt, pkt, &raw);
        if (rc) return rc;
        // Catches a map entry that leads to another sector's packet.
        if (vkl_packet_header_address(raw.data()) != first + k) return -EIO;
        // The data fills the packet's end, after the header.
        std::memcpy(out, raw.data() + (pkt - data), data);
    }
    return 0;
}

// The owner's read function gets just the log, so the map and channel to read through are passed
// in these globals. Set both; a null map makes owner reads return -ENOSYS.
vkl_mdtree* log_sim_read_map = nullptr;
append_chan* log_sim_read_chan = nullptr;

namespace {

int owner_read_sectors(vkl_log*, uint64_t first, uint32_t count, void* buffer)
{
    return log_sim_read_map ? log_sim_read_sectors(log_sim_read_map, log_sim_read_chan, first, count, buffer) : -ENOSYS;
}
const char* owner_name(const vkl_log*) { return "kcd??"; }
bool owner_running(const vkl_log*) { return false; }
void owner_wake_allocators(vkl_log*) {}
uint32_t owner_write_mode(const vkl_log*, uint32_t* reason)
{
    if (reason) *reason = 0;
    return VKL_WRITE_MODE_NORMAL;
}
int owner_set_write_mode(vkl_log*, uint32_t, uint32_t) { return 0; }
int owner_account_sectors(vkl_log*, uint64_t, uint64_t, int64_t, uint32_t) { return -ENXIO; }
bool owner_enough_reserved(vkl_log*, uint64_t) { return false; }
void owner_clean_load(vkl_log*) {}
void owner_forget_packets(vkl_log*, uint32_t, uint32_t, uint32_t) {}
void owner_eb_reclaimed(vkl_log*, uint32_t) {}
bool owner_claim_eb(vkl_log*, uint16_t, bool) { return true; }
void owner_release_eb(vkl_log*) {}
uint16_t owner_working_eb(vkl_log*) { return 0xFFFF; }

}  // namespace

// Failure and low space have no handler here. attach() installs this table, so a test with its own
// must set it after attaching.
const vkl_log_ops log_sim_owner_ops = {
    .fail = nullptr,
    .channel_failed = nullptr,
    .enter_low_space = nullptr,
    .leave_low_space = nullptr,
    .name = owner_name,
    .running = owner_running,
    .wake_allocators = owner_wake_allocators,
    .write_mode = owner_write_mode,
    .set_write_mode = owner_set_write_mode,
    .read_sectors = owner_read_sectors,
    .account_sectors = owner_account_sectors,
    .enough_reserved = owner_enough_reserved,
    .clean_load = owner_clean_load,
    .forget_packets = owner_forget_packets,
    .eb_reclaimed = owner_eb_reclaimed,
    .claim_eb = owner_claim_eb,
    .release_eb = owner_release_eb,
    .working_eb = owner_working_eb,
};

log_sim::log_sim(uint32_t pages, uint32_t index_mode, const sim_chan_cfg* cfg)
{
    // What driver entry sets up for every log: the block records' cache and
    // the trees' entry moves.
    vkl_mblk_pool_init();
    vkl_lrbtree_install_moves();
    ac = append_chan_create(pages, index_mode, cfg);
    dev = ac->dev;
    // Without a cfg the log starts on erased blocks. With one, the card's contents stay as they
    // are. Blocks 0 and 1 are left alone, and attach's opener scan skips them too.
    if (!cfg) {
        for (uint32_t leb = 2; leb < dev->num_erase_blocks; leb++) {
            EXPECT_EQ(append_erase(ac, leb), 0);
        }
    }
}

log_sim::~log_sim()
{
    // The log goes before the channel it uses, and the faults are checked after that, so those
    // raised by the teardown count as well.
    drop();
    EXPECT_TRUE(ac->sc->card->faults().empty()) << ac->sc->card->faults()[0];
    append_chan_destroy(ac);
}

void log_sim::attach()
{
    ASSERT_EQ(vkl_log_alloc_eb_table(dev, &ebs), 0);
    ASSERT_EQ(vkl_log_init(&log, nullptr, dev, ebs, &params), 0);
    // Set before the scan and linking steps, so that they run with the owner's functions in place.
    log.owner_ops = &log_sim_owner_ops;
    vkl_log_info infos[VKL_LOG_INFOS];
    int rc = vkl_read_eb_headers(dev, ebs, infos, nullptr, 0);
    // On failure, reads the openers one by one so that the test output names the bad EBs; the
    // assertion below then stops the attach.
    if (rc) {
        std::vector<uint8_t> buf(dev->page_size);
        for (uint16_t e = 2; e < dev->num_erase_blocks; e++) {
            vkl_eb_opener* o = nullptr;
            int r = vkl_eb_opener_read(dev, buf.data(), e, &o, 0);
            if (r) ADD_FAILURE() << "EB " << e << " opener does not read: " << r;
        }
    }
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(vkl_log_attach_relink(&log), 0);
    ASSERT_EQ(vkl_log_attach_link_erased(&log), 0);
    // Set last: a failed assertion returns early with live still false, so callers must check for
    // failure before using the log.
    live = true;
}

void log_sim::drop()
{
    // Makes a second call harmless, such as the destructor's after a test has dropped the log
    // itself.
    if (!live) return;
    vkl_log_teardown(&log);
    vkl_range_tree_destroy(&log.inflight);
    vkl_log_free_eb_table(dev, ebs);
    ebs = nullptr;
    live = false;
}

int32_t log_sim::advance()
{
    pellix_request* r = append_request(ac, PELLIX_REQ_ADVANCE_APPEND_POINT, PELLIX_FMT_UNINITIALIZED, {}, 0);
    // Names the LEB of the current append point, at offset 0.
    r->addr = pellix_addr_make(pellix_addr_leb(dev->append_point), 0);
    int32_t rc = append_submit_wait(r);
    pellix_request_put(r);
    return rc;
}

uint64_t log_sim::append_data(uint64_t lba, uint32_t count, uint32_t seed, uint8_t opcode)
{
    // The seed fixes the contents, so a test can build the same pattern again to compare. Four
    // packets of 512 data bytes take 2048 bytes.
    auto data = test_pattern(size_t(dev->packet_data_bytes) * count, seed);
    pellix_request* r = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_PACKETS, data, uint32_t(data.size()));
    r->opcode = opcode;
    r->packet_addr = lba;
    r->flags |= PELLIX_RF_PAD_START;  // runs start on the packet grid, as the write path's do
    EXPECT_EQ(append_submit_wait(r), 0);
    // Taken before the request is handed back below.
    uint64_t at = r->addr;
    append_request_done(ac, r);
    return at;
}

int32_t log_sim::try_append_data(uint64_t lba, uint32_t count, uint32_t seed, bool durable, uint64_t* at,
                                 uint8_t opcode)
{
    auto data = test_pattern(size_t(dev->packet_data_bytes) * count, seed);
    pellix_request* r = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_PACKETS, data, uint32_t(data.size()));
    // Failures are returned instead of failing the test, for tests that expect them. Without a
    // request, *at stays untouched.
    if (!r) return -12;
    r->opcode = opcode;
    r->packet_addr = lba;
    r->flags |= PELLIX_RF_PAD_START;
    if (durable) {
        r->flags |= PELLIX_RF_FLUSH;
        r->sync_class = 2;
    }
    // After a failed append *at is still written, so check the result before using it.
    int32_t rc = append_submit_wait(r);
    *at = r->addr;
    append_request_done(ac, r);
    return rc;
}

uint64_t log_sim::append_record(const void* record, uint32_t length, uint32_t flags)
{
    // Stays 0 if the append fails before setting it; the test is then marked failed but goes on.
    uint64_t at = 0;
    EXPECT_EQ(varkel_sync_append(&dev, record, length, flags, &at, nullptr), 0);
    return at;
}

void log_sim::restore_map(const std::vector<pellix_lebmap_leb_record>& recs)
{
    ASSERT_EQ(recs.size(), ac->lebmap.recs.size());
    ac->lebmap.recs = recs;
    // The map holds a raw pointer into recs, so it is set again after the assignment. The payload
    // figures below are zeroed because they may belong to the replaced masks.
    ac->lebmap.map.lebs = ac->lebmap.recs.data();
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++)
        if (pellix_eb_info* ebi = pellix_eb_info_get(dev, e)) ebi->payload_bytes = ebi->payload_bytes2 = 0;
}

std::vector<uint16_t> log_sim::chain() const
{
    std::vector<uint16_t> v;
    // The size limit ends the walk on a looped chain: with 12 blocks it stops at 13 entries, more
    // than a sound chain can have.
    for (uint16_t e = log.head_eb; e != 0xFFFF && v.size() <= dev->num_erase_blocks; e = ebs[e].next) v.push_back(e);
    return v;
}
