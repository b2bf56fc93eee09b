// The DMA self-check at channel start: the write path's dry run (the host's
// buffer through the write engine, the packetizer and the write buffer to
// the flush, with the card told not to program NAND). The watchdog keeps
// quiet about the run's flushes meanwhile; a failure fails the start.
// Kept apart from the dry run so that a test's channel may stand in for it.
#include <atomic>

#include "driver/channel/chan_layers.h"
#include "driver/channel/ecc_hw.h"

int pellix_dma_self_check(nand_dev* dev)
{
    dev->self_check_running.store(1);
    int rc = pellix_write_path_dry_run(dev);
    dev->self_check_running.store(0);
    return rc;
}
