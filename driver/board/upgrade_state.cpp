// What the upgrade keeps in the channel, released with the LEB map (its own
// object: the map's teardown needs nothing else of the upgrade).
#include "driver/board/board_chan.h"
#include "driver/board/upgrade.h"
#include "driver/platform/services/kvkl_mem.h"

void pellix_upgrade_forget(nand_dev* dev)
{
    pellix_board_chan* b = dev->board_rec.peek();
    if (!b) return;
    kvkl_free(b->upgrade_replaced);
    b->upgrade_replaced = nullptr;
    b->upgrade_probed = 0;
    b->upgrade_11bit = 0;
}
