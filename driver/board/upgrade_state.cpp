// What the upgrade keeps in the channel, released with the LEB map (its own
// object: the map's teardown needs nothing else of the upgrade).
#include "driver/board/upgrade.h"
#include "driver/platform/services/kvkl_mem.h"

void pellix_upgrade_forget(nand_dev* dev)
{
    kvkl_free(dev->upgrade_replaced);
    dev->upgrade_replaced = nullptr;
    dev->upgrade_probed = 0;
    dev->upgrade_11bit = 0;
}
