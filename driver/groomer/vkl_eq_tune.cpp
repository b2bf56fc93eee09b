// Dynamic equalization tuning of one erase block (see vkl_scanner.h): a
// baseline scan with the EB's current read settings, trials one step lower
// and one step higher everywhere, then per pad a walk in its better
// direction for as long as each step still lowers the rate of corrected
// bits; the result becomes the EB's learned correction.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/channel/eq.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/groomer/vkl_scanner.h"
#include "driver/log/vkl_log.h"

namespace {

constexpr uint64_t TRIAL_UNUSABLE = 1000000;

void add(uint64_t& counter, uint64_t v) { std::atomic_ref<uint64_t>(counter).fetch_add(v, std::memory_order_relaxed); }

// A better than B for the pad: no uncorrectable read and a lower rate of
// corrected bits (cross products in 128 bits, which no count can wrap).
bool better(const nand_dev* dev, const vkl_scan_stats* a, const vkl_scan_stats* b, uint32_t bank, uint32_t pad)
{
    if (a->uncorrectable) return false;
    vkl_eq_pad_sum sa{}, sb{};
    vkl_eq_pad_sums(dev, a, &sa, bank, pad);
    vkl_eq_pad_sums(dev, b, &sb, bank, pad);
    using u128 = unsigned __int128;
    return u128(sb.bits) * sa.corrected < u128(sa.bits) * sb.corrected;
}

uint32_t settings_bytes(const nand_dev* dev) { return dev->banks * dev->eq_settings * dev->total_pads; }

// A trial scan of every setting one step towards `sign`, into `out`; true
// when it ran and saw no uncorrectable read.
bool trial(vkl_scanner* s, vkl_log* log, vkl_log_eb* e, uint32_t eb, int sign, vkl_scan_stats* out, uint32_t* passes)
{
    std::memcpy(s->working_settings, s->current_settings, sizeof s->working_settings);
    if (!vkl_eq_step_all(s, log->dev, sign)) {
        out->uncorrectable = TRIAL_UNUSABLE;
        return false;
    }
    vkl_scanner_scan_eb(s, log, e, eb, s->working_settings);
    *out = s->stats;
    (*passes)++;
    return out->uncorrectable == 0;
}

}  // namespace

void vkl_eq_pad_sums(const nand_dev* dev, const vkl_scan_stats* st, vkl_eq_pad_sum* out, uint32_t bank, uint32_t pad)
{
    out->bits = out->corrected = 0;
    for (uint32_t q = 0; q < dev->planes; q++) {
        const uint32_t chip = pellix_chip_number(dev, bank, q, pad);
        if (chip >= PELLIX_SCAN_CHIPS) continue;
        out->bits += st->chip[chip].bits;
        out->corrected += st->chip[chip].sum;
    }
}

int vkl_eq_choose_direction(const nand_dev* dev, vkl_scanner* s, uint32_t bank, uint32_t pad)
{
    const bool plus = better(dev, &s->stats_plus, &s->stats_base, bank, pad);
    const bool minus = better(dev, &s->stats_minus, &s->stats_base, bank, pad);
    if (plus && !minus) return 1;
    if (minus && !plus) return -1;
    return 0;
}

bool vkl_eq_step_improved(const nand_dev* dev, vkl_scanner* s, uint32_t bank, uint32_t pad)
{
    return better(dev, &s->stats, &s->stats_base, bank, pad);
}

bool vkl_eq_step_all(vkl_scanner* s, nand_dev* dev, int sign)
{
    bool changed = false;
    const uint32_t n = std::min<uint32_t>(settings_bytes(dev), VKL_SCAN_SETTINGS_BYTES);
    for (uint32_t i = 0; i < n; i++) {
        const int v =
            std::clamp(int(int8_t(s->working_settings[i])) + sign * dev->eq_step, int(dev->eq_min), int(dev->eq_max));
        if (uint8_t(int8_t(v)) != s->working_settings[i]) {
            s->working_settings[i] = uint8_t(int8_t(v));
            changed = true;
        }
    }
    return changed;
}

uint32_t vkl_eq_tune_eb(vkl_scanner* s, vkl_log* log, vkl_log_eb* e, uint32_t eb)
{
    nand_dev* dev = log->dev;
    vkl_scan_counters& c = log->groomer.load()->scan;
    add(c.tune_runs, 1);
    pellix_eq_get_current(dev, eb, s->current_settings);
    pellix_eq_get_model(dev, eb, s->model_settings);

    vkl_scanner_scan_eb(s, log, e, eb, s->current_settings);
    s->stats_base = s->stats;
    uint32_t passes = 1;
    if (s->stats_base.uncorrectable) {
        add(c.tune_skipped, 1);
        return 1;
    }
    const bool minus = trial(s, log, e, eb, -1, &s->stats_minus, &passes);
    const bool plus = trial(s, log, e, eb, +1, &s->stats_plus, &passes);
    if (!minus && !plus) {
        s->stats = s->stats_base;
        return passes;
    }

    std::memcpy(s->working_settings, s->current_settings, sizeof s->working_settings);
    const uint32_t pads = std::min<uint32_t>(dev->total_pads, PELLIX_MAX_EQ_PADS);
    bool moving = false;
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++)
        for (uint32_t x = 0; x < PELLIX_MAX_EQ_PADS; x++) {
            int d = b < dev->banks && x < pads ? vkl_eq_choose_direction(dev, s, b, x) : 0;
            if (d && !pellix_eq_step_pad(dev, s->working_settings, b, x, d)) d = 0;
            s->direction[b][x] = int8_t(d);
            moving = moving || d;
        }
    // Every pass moves each moving pad one step in one direction, and a pad
    // at the end of the range stops: no walk outlasts the range, even with a
    // step that changes nothing.
    const int step = dev->eq_step > 0 ? dev->eq_step : 1;
    uint32_t walks_left = uint32_t((int(dev->eq_max) - int(dev->eq_min)) / step + 1);
    while (moving && walks_left--) {
        vkl_scanner_scan_eb(s, log, e, eb, s->working_settings);
        passes++;
        moving = false;
        for (uint32_t b = 0; b < dev->banks && b < PELLIX_MAX_BANKS; b++)
            for (uint32_t x = 0; x < pads; x++) {
                const int d = s->direction[b][x];
                if (!d) continue;
                if (vkl_eq_step_improved(dev, s, b, x)) {
                    if (pellix_eq_step_pad(dev, s->working_settings, b, x, d))
                        moving = true;
                    else
                        s->direction[b][x] = 0;
                } else {
                    pellix_eq_step_pad(dev, s->working_settings, b, x, -d);
                    s->direction[b][x] = 0;
                }
            }
        s->stats_base = s->stats;
    }
    pellix_eq_set_current(dev, eb, s->working_settings, s->model_settings);
    vkl_scanner_scan_eb(s, log, e, eb, nullptr);
    return passes + 1;
}
