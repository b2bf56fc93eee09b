// Reading an erase block's identity record from flash.
#include "driver/board/lebmap.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"

int pellix_lebmap_read_mac(nand_dev* dev, uint8_t* page, uint32_t leb)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || !page || leb >= map->blocks)
        return -22;
    // A read of the map's own storage that takes no per-bank pad choice; an
    // uncorrectable result whose record check passed still goes to the decoder.
    int rc = varkel_sync_read(dev, pellix_addr_make(leb, 0), page, dev->ecc_chunk_size,
                              PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE);
    if (rc < 0 && rc != PELLIX_EUECC_BMOK) {
        map->lebs[leb].flags |= PELLIX_LEB_FLAG_MAC_UNREADABLE;
        return rc;
    }
    return pellix_lebmap_apply_mac(dev, leb, page, dev->ecc_chunk_size);
}
