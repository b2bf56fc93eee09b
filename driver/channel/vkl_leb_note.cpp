// An error level noted for one chip of an LEB in the channel's per-LEB
// runtime record, as the scanner, the format and the media-event-log
// handling report them.
#include <cstdint>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/padfail.h"

// `pad` is the chip number (bank x total pads x planes + plane x total pads
// + pad). The higher level is kept and the chip's failed bit set; the
// channel's per-bank, per-pad error count stops at 255.
void vkl_leb_note_block_error(nand_dev* dev, uint32_t leb, uint32_t pad, uint32_t level)
{
    if (!dev->eb_info || leb >= dev->num_erase_blocks || !dev->total_pads || !dev->planes) return;
    const uint32_t per_bank = dev->total_pads * dev->planes;
    const uint32_t bank = pad / per_bank, plane = pad % per_bank / dev->total_pads, p = pad % dev->total_pads;
    if (bank >= dev->banks || bank >= PELLIX_MAX_BANKS || plane >= 2 || pad >= 480) return;
    kvkl_spin_lock(&dev->leb_lock);
    pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
    if (ebi && p < PELLIX_MAX_EQ_PADS && level > ebi->pad_status[bank][plane][p]) {
        ebi->pad_status[bank][plane][p] = uint8_t(level > 255 ? 255 : level);
        ebi->pad_status_bits[pad / 32] |= 1u << (pad % 32);
    }
    pellix_chip_error(dev, bank, p);
    kvkl_spin_unlock(&dev->leb_lock);
}
