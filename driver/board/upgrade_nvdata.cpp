// Upgrade of old media: erase counts and NV data from the old erase-block
// headers.
#include <algorithm>
#include <cstring>

#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/upgrade.h"
#include "driver/channel/geometry.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"

namespace {

// Recovers erase counts and usage counters from old erase-block headers in two passes. The scan
// reads the headers of the data LEBs below the highest one, stores their erase counts and
// remembers the LEB whose NV block has the highest count; LEBs left without an erase count then
// get the average. The chosen header is read a second time, since later headers overwrote the one
// buffer, then checked again and unpacked for the caller. The map mutex is held across the header
// reads because each one temporarily rewrites the LEB's map record.
constexpr uint16_t kOldKindData = 20;
// Counted from the start of the buffer, where the header begins at 64. The 84 bytes used end at
// 238, within the 248 that are read.
constexpr uint32_t kOldNvOffset = 154;  // in an old header of version 4 on
constexpr uint64_t kOldNvMaxCounter = 0x0AF0F59F74EB0000ull;
constexpr uint32_t kOldNvMagic = 0xc0ffee00u;

}  // namespace

// ---- old NV data and erase counts -------------------------------------------------------

bool pellix_nvdata_old_valid(const uint8_t* nv)
{
    const uint32_t magic = le::get32(nv);
    // The low byte is the version and is left out of the comparison: 0xc0ffee03 passes as version
    // 3.
    if ((magic & 0xFFFFFF00u) != kOldNvMagic) return false;
    const uint64_t count = le::get64(nv + 4);
    if (count == 0 || count == ~uint64_t(0)) return false;
    // These are the words later unpacked as phys_written, logical_written and phys_read: 12 + 8 *
    // 2 = 28, then 36 and 44. A value equal to the limit passes.
    for (uint32_t off : {28u, 36u, 44u})
        if (le::get64(nv + off) > kOldNvMaxCounter) return false;
    if ((magic & 0xFF) >= 4 && le::get32(nv + 64) >= 16) return false;
    return true;
}

namespace {

// The first 248 bytes of an old erase block with its header at 64: read with
// the LEB's old tag when it has an identity record (the data moved there when
// it has none). The LEB's tag is 0 again afterwards.
int read_old_header(nand_dev* dev, uint32_t leb, uint8_t* buf)
{
    // Its destructor puts the LEB's map record back on every return below, including the tag given
    // after the first read.
    pellix_old_layout layout(dev, leb);
    int rc = pellix_upgrade_read(dev, leb, buf, PELLIX_OLD_IDENTITY_BYTES, PELLIX_OLD_IDENTITY_BYTES);
    uint16_t tag = 0;
    const bool identity = rc == 0 && pellix_old_identity(buf, &tag);
    // The second read takes its tag from the map, so the tag must be set before it for the bytes
    // from 64 on to be unscrambled.
    if (identity) pellix_upgrade_give_tag(dev, leb, tag);
    if (rc == 0) rc = pellix_upgrade_read(dev, leb, buf, PELLIX_OLD_EB_HEADER_BYTES, PELLIX_OLD_IDENTITY_BYTES);
    if (rc) return rc;
    if (!identity) {
        // Without a record the header starts at byte 0. Moving 184 bytes up to 64 lets the callers
        // use the same fixed offsets either way; the ranges overlap, hence memmove.
        std::memmove(buf + PELLIX_OLD_IDENTITY_BYTES, buf, PELLIX_OLD_EB_HEADER_BYTES - PELLIX_OLD_IDENTITY_BYTES);
        std::memset(buf, 0, PELLIX_OLD_IDENTITY_BYTES);
    }
    return 0;
}

}  // namespace

// Erase counts set during the scan stay even when no usable NV block is found; *nv is written only
// after the last check has passed.
int pellix_upgrade_scan_nvdata(nand_dev* dev, pellix_upgrade_nv* nv)
{
    const char* name = pellix_dev_name(dev);
    pellix_lebmap* map = dev->lebmap;
    if (!map) return -ENOENT;
    if (map->is_new) pellix_lebmap_reset(dev);
    kvkl_print("%s: Upgrade: Scanning for old NV data...\n", KVKL_LOG_VERBOSE, name);
    auto* buf = static_cast<uint8_t*>(kvkl_malloc(PELLIX_OLD_EB_HEADER_BYTES, KVKL_TAG_VALUE));
    if (!buf) {
        kvkl_print("%s: Upgrade: Error allocating memory for old NV data buffer\n", KVKL_LOG_ERROR, name);
        return -ENOMEM;
    }
    // The LEB records are changed for the old reads: under the map mutex.
    kvkl_fast_mutex_lock(&map->mutex);
    const uint32_t blocks = std::min(map->blocks, dev->eb_info ? dev->num_erase_blocks : 0u);
    uint32_t top = 0;
    for (uint32_t leb = 0; leb < blocks; leb++)
        if (map->lebs[leb].role == PELLIX_LEB_ROLE_DATA) top = leb;
    uint64_t sum = 0, headers = 0, best_count = 0;
    uint32_t best = PELLIX_LEB_NONE;
    for (uint32_t leb = 0; leb < top; leb++) {
        if (map->lebs[leb].role != PELLIX_LEB_ROLE_DATA) continue;
        pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
        // Marks "no count yet". Each early continue below leaves the mark for the averaging pass
        // to find.
        ebi->erase_count = 0xFFFFFFFFu;
        if (read_old_header(dev, leb, buf)) continue;
        const uint16_t kind = le::get16(buf + 64);
        const uint16_t version = le::get16(buf + 66);
        if (kind == kOldKindData && le::get32(buf + 68) != leb) continue;
        if (version >= 4) {
            const uint8_t* block = buf + kOldNvOffset;
            const uint32_t magic = le::get32(block);
            if ((magic & 0xFFFFFF00u) != kOldNvMagic) continue;
            const uint32_t nv_version = magic & 0xFF;
            if ((nv_version == 1 || nv_version >= 3) && pellix_nvdata_old_valid(block)) {
                const uint64_t count = le::get64(block + 4);
                // On equal counts the lower LEB stays chosen.
                if (best == PELLIX_LEB_NONE || count > best_count) {
                    best = leb;
                    best_count = count;
                }
            }
        }
        // Headers of other kinds can supply NV data but no erase count, so they stay out of the
        // average.
        if (kind != kOldKindData) continue;
        const uint32_t erase_count = le::get32(buf + 76);
        headers++;
        sum += erase_count;
        ebi->erase_count = erase_count;
        if (dev->eq_current && dev->eq_reset_leb) dev->eq_reset_leb(dev, leb);
        if (version >= 1024 && (le::get32(buf + 72) & 4) && dev->eq_mid.ageing_factor) {
            __atomic_fetch_or(&ebi->flags, PELLIX_EBI_LWL, __ATOMIC_ACQ_REL);
            ebi->payload_bytes = 0;
            ebi->payload_bytes2 = 0;
        }
    }
    // Rounds down: counts 10, 11 and 13 give 34 / 3 = 11. With no headers the average is 0.
    const uint32_t average = headers ? uint32_t(sum / headers) : 0;
    kvkl_print("%s: Upgrade: Average erase count is %d\n", KVKL_LOG_VERBOSE, name, int(average));
    for (uint32_t leb = 0; leb < top; leb++) {
        pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
        if (ebi->erase_count != 0xFFFFFFFFu) continue;
        ebi->erase_count = average;
        if (dev->eq_current && dev->eq_clear_leb) dev->eq_clear_leb(dev, leb);
    }
    // Must come before the unlock, as this read changes the LEB's record too.
    int rc = best == PELLIX_LEB_NONE ? -ENOENT : read_old_header(dev, best, buf);
    kvkl_fast_mutex_unlock(&map->mutex);
    if (best == PELLIX_LEB_NONE) {
        kvkl_free(buf);
        kvkl_print("%s: Upgrade: No old NV data available\n", KVKL_LOG_VERBOSE, name);
        return -ENOENT;
    }
    kvkl_print("%s: Upgrade: Retrieving old NV data from block %d\n", KVKL_LOG_VERBOSE, name, int(best));
    const uint8_t* block = buf + kOldNvOffset;
    if (rc == 0 && !pellix_nvdata_old_valid(block)) rc = -EIO;
    if (rc) {
        kvkl_free(buf);
        kvkl_print("%s: Upgrade: Error reading old NV data\n", KVKL_LOG_ERROR, name);
        return -ENOENT;
    }
    const uint32_t version = le::get32(block) & 0xFF;
    if (version == 2) {
        kvkl_free(buf);
        kvkl_print("%s: Upgrade: Old NV data version problem\n", KVKL_LOG_ERROR, name);
        return -ENOENT;
    }
    *nv = pellix_upgrade_nv{};
    uint64_t* words[] = {&nv->created,         &nv->updated,   &nv->phys_written,
                         &nv->logical_written, &nv->phys_read, &nv->logical_read};
    // For version 1, logical_read (byte 52) is not read and stays 0.
    const uint32_t n = version == 1 ? 5 : 6;
    for (uint32_t i = 0; i < n; i++) *words[i] = le::get64(block + 12 + 8 * i);
    if (version >= 3) {
        nv->powered_on = le::get32(block + 60);
        nv->target_date = le::get64(block + 68);
        nv->start_date = le::get64(block + 76);
    }
    kvkl_free(buf);
    return 0;
}
