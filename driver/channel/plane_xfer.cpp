// Per-plane transfer programming.
#include "driver/channel/plane_xfer.h"

#include <bit>

#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"

// Rounds up; a zero divisor gives 0, which covers a bank whose data mask is empty.
static uint32_t div_up(uint32_t a, uint32_t b) { return b ? (a + b - 1) / b : 0; }

// Fills lengths with bytes per pad. Without a LEB record it returns 0 with both lengths zero and
// pushes nothing.
int pellix_plane_xfer_setup(nand_dev* dev, uint32_t leb, uint32_t page, uint32_t lengths[2])
{
    lengths[0] = lengths[1] = 0;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    if (!rec) return 0;
    uint32_t b = page % dev->banks;
    uint32_t m = rec->data_mask[b];
    uint32_t d = uint32_t(std::popcount(m));
    uint32_t f = dev->transfer_factor ? dev->transfer_factor : 1;
    for (uint32_t q = 0; q < dev->planes && q < 2; q++) {
        uint32_t r = rec->plane_split[b][q];
        // For r = 16384, 8 pads, factor 2 and a column unit of 1, c is 1024 and each pad moves
        // 2048 bytes.
        uint32_t c = div_up(div_up(r, d), f);
        uint32_t per_pad = c * dev->column_unit * f;
        lengths[q] = per_pad;
        pellix_hwcmd_push(dev, PELLIX_REG_XFER_PAGE, ((per_pad / 8) << 16) | (r / 8));
        pellix_hwcmd_push(dev, PELLIX_REG_XFER_PAGE_MASK, m);
        pellix_hwcmd_push(dev, PELLIX_REG_XFER_PAGE_PARITY, rec->parity_pad[b]);
    }
    return 0;
}

int pellix_plane_xfer_range(nand_dev* dev, const pellix_page_pos* pos, uint32_t length, uint32_t lengths[2],
                            uint32_t columns[2], bool descriptor)
{
    lengths[0] = lengths[1] = 0;
    columns[0] = columns[1] = 0;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, pos->leb);
    if (!rec) return 0;
    uint32_t b = pos->page % dev->banks;
    uint32_t o = pos->offset;
    uint32_t left = length;
    uint32_t f = dev->transfer_factor ? dev->transfer_factor : 1;
    uint32_t m = rec->data_mask[b];
    uint32_t d = uint32_t(std::popcount(m));
    for (uint32_t q = 0; q < 2; q++) {
        uint32_t r = q < dev->planes ? rec->plane_split[b][q] : 0;
        if (left > 0 && o < r && d) {
            // The range may cross planes: with splits of 8192, offset 6144 and length 4096, plane
            // 0 gives 2048 bytes and plane 1 the rest from its start.
            uint32_t take = r - o < left ? r - o : left;
            uint32_t w = o / d;
            uint32_t e = o % d;
            // Columns start on a multiple of f, and k counts the bytes to skip from there. With d
            // = 8, f = 2 and o = 27, w is 3, s is 1 and k is 11: two columns (16 bytes) plus 11.
            uint32_t s = w % f;
            columns[q] = (w - s) * dev->data_pads;
            uint32_t k = e + s * d;
            uint32_t n = div_up(k + take, d);
            if (dev->interface_mode != 0 && dev->bus_hold > 20) {
                uint32_t rem = n % dev->bus_hold;
                // Lifts a short remainder to 20: with bus_hold 64, n = 133 leaves 5 and becomes
                // 148.
                if (rem >= 1 && rem <= 19) n += 20 - rem;
            }
            lengths[q] = div_up(n, f) * dev->column_unit * f;
            uint32_t start = k % 128;
            if (descriptor) {
                // The piece that uses up the length sets both top bits; start is below 128, so
                // they cannot collide.
                if (take == left) {
                    start |= 0xC0000000u;
                    dev->xfer_final_pieces++;
                } else {
                    start += 0x40000000u;
                }
            }
            pellix_hwcmd_push(dev, PELLIX_REG_XFER_RANGE, ((lengths[q] / 8) << 16) | (take / 8));
            pellix_hwcmd_push(dev, PELLIX_REG_XFER_RANGE_MASK, m);
            pellix_hwcmd_push(dev, PELLIX_REG_XFER_RANGE_START, start);
            left -= take;
        }
        o = o > r ? o - r : 0;
    }
    return 0;
}
