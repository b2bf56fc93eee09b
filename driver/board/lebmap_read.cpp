// Reading an erase block's identity record from flash.
#include "driver/board/lebmap.h"
#include "driver/channel/geometry.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_mem.h"

int pellix_lebmap_read_mac(nand_dev* dev, uint8_t* page, uint32_t leb)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || !page || leb >= map->blocks) return -EINVAL;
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

int pellix_lebmap_decode_request_mac(nand_dev* dev, const pellix_request* req)
{
    pellix_lebmap* map = dev ? dev->lebmap : nullptr;
    if (!map || !map->mac || !req || !req->sgl) return 0;
    const uint32_t leb = pellix_addr_leb(req->addr);
    // The record lives at offset 0; its size is the channel's, never the request's.
    if (leb >= map->blocks || pellix_addr_offset(req->addr) != 0 || dev->ecc_chunk_size == 0) return 0;
    const uint32_t len = dev->ecc_chunk_size;
    uint8_t* buf = static_cast<uint8_t*>(kvkl_malloc(len, KVKL_TAG_VALUE));
    if (!buf) return 0;
    int ok = 0;
    if (kvkl_sgl_copy_out(req->sgl, 0, buf, len) == 0) {
        soft_ecc_layout layout = pellix_lebmap_mac_layout(dev, leb);
        pellix_lebmap_mac mac{};
        kvkl_spin_lock(&map->tag_lock);
        ok = soft_ecc_decode(map->mac, buf, len, &mac, &layout, false, !dev->raw_mode, nullptr, nullptr) == 0;
        kvkl_spin_unlock(&map->tag_lock);
    }
    kvkl_free_tag(buf, KVKL_TAG_VALUE);
    return ok;
}
