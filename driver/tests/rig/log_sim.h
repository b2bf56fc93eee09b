// A log over a running channel of the simulated card, for the log's
// recovery tests: the log opens erase blocks through the channel's real
// transitions, data runs and small records go through the real append path,
// and the log can be torn down and attached again from what is on flash.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/tests/rig/append_chan.h"
#include "driver/log/vkl_log.h"

vkl_log_info log_sim_params();

struct vkl_mdtree;
// Reads sectors as the block device's read path does: each through the map
// to its packet on flash (unmapped sectors read as zeros). What a test's
// vkl_bdev_read_sectors_sync does without a block device (the recovery
// reads the bitmap images back through it). 0, or the read's error (-EIO
// for a packet that holds another sector).
int log_sim_read_sectors(vkl_mdtree* map, append_chan* ac, uint64_t first, uint32_t count, void* buffer);
// The map and channel that the owner table of these logs reads sectors
// through (log_sim_read_sectors; -ENOSYS while no map is set).
extern vkl_mdtree* log_sim_read_map;
extern append_chan* log_sim_read_chan;
// What a log of these tests has of an owner without a block device, as
// attach installs it: sectors read through the map above, requests' range
// nodes where the block layer keeps them, no destager, no units; for a test
// that names an owner, a device that is not running and whose write mode
// and allocators nobody waits on.
extern const vkl_log_ops log_sim_owner_ops;

struct log_sim {
    // A fresh card with every erase block past the map copies erased, or
    // (with `cfg`) the card image its `prepare` puts in place, as it is.
    explicit log_sim(uint32_t pages = 16, uint32_t index_mode = 1, const sim_chan_cfg* cfg = nullptr);
    ~log_sim();

    // A log over the channel attached from the openers on flash.
    void attach();
    void drop();
    // The channel moves its append point to a fresh erase block.
    int32_t advance();
    // A run of `count` data packets for LBAs lba.. (contents from `seed`);
    // where its first packet went.
    // `durable`: completes only once on flash. Failures are the caller's.
    uint64_t append_data(uint64_t lba, uint32_t count, uint32_t seed, uint8_t opcode = 0x90);
    int32_t try_append_data(uint64_t lba, uint32_t count, uint32_t seed, bool durable, uint64_t* at,
                            uint8_t opcode = 0x90);
    // A small record appended synchronously; where it went.
    uint64_t append_record(const void* record, uint32_t length, uint32_t flags = 0);
    // Pads and programs the open page.
    void sync() { append_sync(ac); }
    // The LEB map records as an earlier life left them (erases reset an EB's
    // layout in the map; the card keeps the map, the tests keep it here).
    std::vector<pellix_lebmap_leb_record> map_records() const { return ac->lebmap.recs; }
    void restore_map(const std::vector<pellix_lebmap_leb_record>& recs);
    uint32_t func(uint16_t eb) const { return kvkl_state_get(&ebs[eb].func_state); }
    std::vector<uint16_t> chain() const;

    append_chan* ac = nullptr;
    nand_dev* dev = nullptr;
    vkl_log_info params = log_sim_params();
    vkl_log log{};
    vkl_log_eb* ebs = nullptr;
    bool live = false;
};
