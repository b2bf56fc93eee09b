// Issue handlers of the erase and the raw page program: each turns one
// request into command-ring entries under the issue lock and never waits.
#include <atomic>
#include <ctime>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/append.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/pellix_issue.h"

void pellix_issue_erase(nand_dev* dev, pellix_request* req)
{
    uint32_t leb = pellix_addr_leb(req->addr);
    if (dev->lebmap) pellix_chan_board().lebmap_reset_leb_layout(dev, leb);
    if (pellix_eb_info* ebi = pellix_eb_info_get(dev, leb)) {
        std::atomic_ref<uint32_t>(ebi->erase_count).fetch_add(1);
        ebi->erase_time = uint32_t(time(nullptr));
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) std::atomic_ref<uint32_t>(ebi->reads_since_erase[b]).store(0);
        ebi->scan_interval = 0;
    }
    pellix_eq_restart_leb(dev, leb);
    pellix_bank_erase(dev, req, leb);
    pellix_count_add(dev->erases, 1);
}

void pellix_issue_page_program(nand_dev* dev, pellix_request* req)
{
    // A partly written bank page at the append point is padded and its
    // flush record closed first: pages are filled in the order they open.
    if (dev->flush_ops && dev->flush_ops->flush_step) dev->flush_ops->flush_step(dev);
    pellix_count_add(dev->bytes_appended, req->length);

    bool wants_record = !(req->flags & PELLIX_RF_FLUSH);
    bool interrupt = wants_record || dev->pkt_quiet_cmds >= PELLIX_PKT_QUIET_LIMIT;
    uint32_t cmds;
    if (req->data_format == PELLIX_FMT_ZEROS) {
        cmds = pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_FILL, req->length, 0, 0, 0, interrupt);
    } else {
        cmds = pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_RAW, req->length, 0, 0, 0, interrupt);
        if (dev->dma_write_descriptors) dev->dma_write_descriptors(dev, req);
    }
    pellix_request_resource_add(req, PELLIX_RES_PKT_CMD, cmds);
    dev->pkt_quiet_cmds = interrupt ? 0 : dev->pkt_quiet_cmds + 1;
    if (wants_record) req->pkt_end = dev->pkt_serial;
    // The flush records of the pages the write covers, on a copy of its
    // address (the append point stays where it is).
    std::atomic<uint64_t> addr{req->addr};
    if (dev->flush_ops && dev->flush_ops->advance) dev->flush_ops->advance(dev, &addr, req, req->length);
    pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
}
