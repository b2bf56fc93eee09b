// The table through which a NAND channel asks the log attached to it for
// erase blocks and tells it about events. The log installs it (one table for
// every log; the format installs one of the same shape); any slot may be null.
#pragma once

#include <cstdint>

struct nand_dev;
struct pellix_request;

struct vkl_log_chan_ops {
    // 0: replaces *eb by its chain successor and gives the opener bytes.
    int (*next_eb)(nand_dev* dev, uint32_t* eb, uint32_t* opener_bytes);
    // 1: closes the append EB and opens the next one.
    int (*alloc_append_eb)(nand_dev* dev, uint32_t* eb, void* opener_buffer, uint32_t* opener_bytes);
    // 2: unused.
    void* reserved2;
    // 3: urgent scan of an EB.
    int (*request_scan)(nand_dev* dev, uint32_t eb);
    // 4: urgent groom of an EB (read disturb passes mark 0 at the limit, 1 past it).
    int (*request_groom)(nand_dev* dev, uint32_t eb, int mark);
    // 5: switch the block device to reduced-write or read-only.
    int (*set_write_mode)(nand_dev* dev, int read_only, int reason);
    // 6: the channel failed.
    void (*channel_failed)(nand_dev* dev);
    // 7: attach progress in percent, -1 when none.
    int (*attach_progress)(nand_dev* dev, int* percent);
    // 8: start the persistent-trim bitmap writes.
    void (*persist_kick)(nand_dev* dev);
    // 9: the scheduler picked this request (groomer traffic accounting).
    void (*io_issued)(nand_dev* dev, pellix_request* req);
    // 10: the groomer's share of channel traffic: > 0 groomer behind, < 0 ahead, 0 none.
    int32_t (*io_share)(nand_dev* dev);
};
