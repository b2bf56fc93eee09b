// The old media's channel code, made at channel start for the upgrade path
// (its own object, so that a test program can stand in for this step of
// start-up while linking the upgrade). Without it the channel runs all the
// same: the upgrade then takes the media as ordinary.
#include "driver/board/board_chan.h"
#include "driver/board/board_channel.h"
#include "driver/channel/bch.h"
#include "driver/channel/chan_layers.h"
#include "driver/platform/services/kvkl_print.h"

int pellix_soft_ecc_init(nand_dev* dev)
{
    pellix_board_chan* b = pellix_board_chan_of(dev);
    if (b) b->old_media_ecc = soft_ecc_create_channel();
    if (!b || !b->old_media_ecc)
        kvkl_print("%s: cannot build the old media channel code.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
    return 0;
}

void pellix_soft_ecc_free(nand_dev* dev)
{
    if (pellix_board_chan* b = dev->board_rec.peek()) {
        soft_ecc_destroy(b->old_media_ecc);
        b->old_media_ecc = nullptr;
    }
}
