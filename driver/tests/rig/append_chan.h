// A running channel on the simulated card set up for the append path: an LEB
// map of full pads, the log layout of 512-byte sectors (opener and closer
// areas as the log computes them), the packetizer buffer tables, a log owner
// that hands out erased LEBs from a list, and the channel's flush layer.
#pragma once

#include <cstdint>
#include <deque>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/tests/rig/sim_chan.h"

struct append_chan {
    sim_chan* sc = nullptr;
    nand_dev* dev = nullptr;
    sim_full_map lebmap;
    // Each request's buffer, until append_request_done or destroy.
    std::vector<std::pair<const pellix_request*, void*>> buffers;
};

// The log owner stand-in: LEBs it opens next, its result (0: open the next
// LEB), and the LEBs it opened.
struct append_owner {
    std::deque<uint32_t> next;
    int rc = 0;
    std::vector<uint32_t> opened;
};
append_owner& append_owners();

// Opener bytes the owner writes: 0xFA fill with the opener header
// (opcode 0x84, LBA 0xFFFFFFFFFE0000 + LEB) at offset 0.
std::vector<uint8_t> append_opener_image(const nand_dev* dev, uint32_t leb);

// `pages`: bank pages per LEB (a short LEB makes transitions cheap; 0: the
// part's own, a full LEB). The clock is virtual from the end of channel
// set-up until destroy: no flush deadline passes unless a test advances it.
// `cfg` (optional) sets up the card (e.g. a card image to start from).
append_chan* append_chan_create(uint32_t pages = 16, uint32_t index_mode = 1, const sim_chan_cfg* cfg = nullptr);
void append_chan_destroy(append_chan* ac);

// The channel's log layout.
pellix_log_layout append_layout(const nand_dev* dev);

// A request of `type` with a buffer of `len` bytes holding `data` (may be
// empty for zeros); not submitted. The buffer lives until destroy.
pellix_request* append_request(append_chan* ac, int32_t type, uint32_t format, const std::vector<uint8_t>& data,
                               uint32_t len);
// Submits and waits; the request stays the caller's (released with
// pellix_request_put). Returns the status, or the submission's error.
int32_t append_submit_wait(pellix_request* req);
// Releases a request that has completed, and its buffer with it: a rig that
// appends many times would otherwise keep every buffer mapped for the card.
void append_request_done(append_chan* ac, pellix_request* req);

// Erases an LEB (synchronously) and hands it to the owner.
int32_t append_erase(append_chan* ac, uint32_t leb);
// Raw read of the flash (`flags`: request flags, e.g. no read retry).
int32_t append_read(append_chan* ac, uint32_t leb, uint32_t off, uint32_t len, std::vector<uint8_t>* out,
                    uint64_t flags = 0);
// Pads and flushes the page at the append point and waits until every
// flush has completed.
void append_sync(append_chan* ac);

// A groomer's packet descriptor ring for `runs` (packets, opcode, first LBA),
// one descriptor per packet; the request's packets follow the runs in order.
struct append_groom_ring {
    std::vector<uint8_t> bytes;
    uint32_t size = 0, end = 0;  // ring entries, end index (the first is 0)
};
append_groom_ring append_make_ring(const std::vector<std::tuple<uint32_t, uint8_t, uint64_t>>& runs);
