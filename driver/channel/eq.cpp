// Dynamic equalization: per EB, bank, setting and pad the read settings
// (model offset plus learned correction, clamped to the part's range), the
// temperature-weighted age of data, the model-offset lookup and the
// read-retry sweep.
#include <cstring>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/eq.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/readretry.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// Acceleration factors by whole degrees C (0-100), x 1,000,000, 40 C = 1,000,000.
const uint32_t accel_factor[101] = {
    2560,      3036,      3596,      4253,      5025,      5930,      6989,      8228,      9675,      11364,
    13332,     15624,     18289,     21385,     24978,     29143,     33966,     39546,     45995,     53440,
    62027,     71920,     83308,     96403,     111447,    128713,    148511,    171191,    197148,    226830,
    260738,    299442,    343578,    393866,    451112,    516225,    590220,    674240,    769561,    877614,
    1000000,   1138505,   1295128,   1472097,   1671896,   1897294,   2151374,   2437565,   2759679,   3121953,
    3529089,   3986304,   4499381,   5074727,   5719435,   6441351,   7249151,   8152419,   9161737,   10288780,
    11546424,  12948855,  14511695,  16252136,  18189090,  20343341,  22737719,  25397291,  28349555,  31624665,
    35255663,  39278738,  43733499,  48663278,  54115447,  60141768,  66798771,  74148152,  82257215,  91199337,
    101054474, 111909703, 123859807, 137007901, 151466109, 167356283, 184810780, 203973297, 224999761, 248059284,
    273335192, 301026113, 331347158, 364531169, 400830061, 440516257, 483884215, 531252063, 582963339, 639388854,
    700928669};

bool clock_warned = false;  // once per driver load

// The arrays are ordered by EB, then bank, then setting row, then pad, so a cell lies at ((eb x
// banks + bank) x PELLIX_EQ_ROWS + s) x total_pads + pad. Every index computed below relies on
// this order.
inline size_t cells_per_eb(const nand_dev* dev) { return size_t(dev->banks) * PELLIX_EQ_ROWS * dev->total_pads; }
inline size_t bank_cells(const nand_dev* dev) { return size_t(PELLIX_EQ_ROWS) * dev->total_pads; }

// Takes an int so that a sum of two signed bytes is limited before it is narrowed: 100 + 60
// becomes eq_max, where a byte would already have wrapped to -96.
int8_t clamp(const nand_dev* dev, int v)
{
    if (v < dev->eq_min) v = dev->eq_min;
    if (v > dev->eq_max) v = dev->eq_max;
    return int8_t(v);
}

// First index whose grid value is >= v (the last index when none).
uint32_t grid_index(const uint32_t* grid, uint32_t count, uint32_t v)
{
    // Also keeps count - 1 below from wrapping for an empty grid.
    if (count <= 1) return 0;
    // The grid must ascend, since the first match wins. Values between points round up: 5500 on
    // 5000, 6000, ... gives index 1.
    for (uint32_t i = 0; i < count; i++)
        if (grid[i] >= v) return i;
    return count - 1;
}

// Adapters with the hook signature. pellix_eq_init installs them, and pellix_eq_free recognises
// them by address.
void reset_leb_hook(nand_dev* dev, uint32_t leb) { pellix_eq_reset_bank(dev, leb, true); }
void clear_leb_hook(nand_dev* dev, uint32_t leb) { pellix_eq_reset_bank(dev, leb, false); }

// The temperature the data ages at: the NAND sensors' mean, else the board
// sensor, else the controller's last sample less 10 (board management).
int32_t eq_temperature(nand_dev* dev)
{
    auto* pipe = static_cast<pellix_pipeline*>(dev->pipeline);
    // Each source counts 0 as no reading and passes on to the next one. The board value is divided
    // by 10 first, so anything below 10 also falls through.
    int32_t t = pellix_chan_board().nand_temperature(pipe);
    if (t == 0) t = pellix_chan_board().core_temperature(pipe) / 10;
    if (t == 0) t = pellix_chan_board().eq_core_sample(dev) - 10;
    return t;
}

}  // namespace

// Scales the age by the table's factor for the temperature: one day (86400 s) counts as 304913 s
// at 50 C, but only 5359 s at 20 C.
uint32_t pellix_eq_weigh_age(nand_dev* dev, int32_t celsius, int64_t age)
{
    if (age < 0) return 0;
    if (celsius < 0 || celsius > 100) {
        kvkl_print("%s: Unlikely temperature from card: %d C\n", KVKL_LOG_ERROR, pellix_dev_name(dev), int(celsius));
        // The value indexes a table of 101 entries, so it must be within 0 to 100 from here on.
        celsius = celsius < 0 ? 0 : 100;
    }
    // Saturated: an old block at a warm temperature passes 32 bits, and a
    // wrapped age would look young.
    const unsigned __int128 w = (unsigned __int128)accel_factor[celsius] * uint64_t(age) / 1000000u;
    // The limit is within reach: at 100 C the factor is about 701, so some 71 days of age already
    // fill 32 bits.
    return w > UINT32_MAX ? UINT32_MAX : uint32_t(w);
}

uint32_t pellix_eq_effective_age(nand_dev* dev, int64_t age)
{
    if (age < 0) return 0;
    return pellix_eq_weigh_age(dev, eq_temperature(dev), age);
}

uint32_t pellix_eq_eb_age(nand_dev* dev, uint32_t eb)
{
    const uint64_t now100 = kvkl_system_time();
    constexpr uint64_t epoch_diff = 11644473600ull;  // 1601 to 1970, seconds
    const uint64_t s = now100 / 10000000ull;
    // A clock at or before 1970 gives 0, which the next test takes as a clock that does not work.
    const int64_t now = s > epoch_diff ? int64_t(s - epoch_diff) : 0;
    if (now == 0) {
        if (!clock_warned) {
            clock_warned = true;
            kvkl_print("%s: Time functions not working on this platform - trying to cope.\n", KVKL_LOG_ERROR,
                       pellix_dev_name(dev));
        }
        // One day, returned without temperature weighting. It equals the first point of the age
        // grid, so the lookup uses the youngest column.
        return 86400;
    }
    const pellix_eb_info* info = dev->eb_info && eb < dev->num_erase_blocks ? &dev->eb_info[eb] : nullptr;
    // Without a record the erase time counts as 0, so the age runs from 1970 and the data looks
    // very old. An erase time ahead of the clock gives a negative age, which weighs 0.
    return pellix_eq_effective_age(dev, now - int64_t(info ? info->erase_time : 0));
}

// Picks one grid point each for erase count, reads of the bank since erase and weighted age. The
// result points into the table itself, so it must not be used after the table is freed.
const int8_t* pellix_eq_model_offset(nand_dev* dev, uint32_t bank, uint32_t eb)
{
    const pellix_eq_table* t = dev->eq_table;
    if (!t || !t->offsets || !dev->eb_info || eb >= dev->num_erase_blocks || bank >= PELLIX_MAX_BANKS) return nullptr;
    const pellix_eb_info& info = dev->eb_info[eb];
    // The counters are loaded relaxed because each is just a number to look up; no other memory is
    // ordered by them.
    const uint32_t i0 = grid_index(t->ec_grid, t->ec_count, __atomic_load_n(&info.erase_count, __ATOMIC_RELAXED));
    const uint32_t i1 =
        grid_index(t->reads_grid, t->reads_count, __atomic_load_n(&info.reads_since_erase[bank], __ATOMIC_RELAXED));
    // With a single age point the clock and the temperature sensors are not consulted at all.
    const uint32_t i2 = t->ages_count <= 1 ? 0 : grid_index(t->ages_grid, t->ages_count, pellix_eq_eb_age(dev, eb));
    // Must match the order in which pellix_eq_build_offsets fills the array. With 11 read points
    // and 24 ages, indices 1, 2 and 2 give (1 x 11 + 2) x 24 + 2 = 314.
    return &t->offsets[(size_t(i0) * t->reads_count + i1) * t->ages_count + i2];
}

// One model offset serves the whole bank; only the correction differs by setting and pad.
// Corrections are signed values kept in bytes, so 0xfe with a model offset of 5 gives -2 + 5 = 3.
// Without the settings arrays `out` is left untouched.
void pellix_eq_compute_settings(nand_dev* dev, uint32_t bank, uint32_t eb, uint8_t* out, const uint8_t* correction)
{
    if (!dev->eq_current) return;
    const int8_t* m = pellix_eq_model_offset(dev, bank, eb);
    const int model = m ? *m : 0;
    for (size_t i = 0; i < bank_cells(dev); i++)
        out[i] = uint8_t(clamp(dev, (correction ? int8_t(correction[i]) : 0) + model));
}

void pellix_eq_reset_bank(nand_dev* dev, uint32_t eb, bool use_default)
{
    if (!dev->eq_current || eb >= dev->num_erase_blocks) return;
    const size_t n = bank_cells(dev);
    // Correction and settings change under one hold of the lock, so another holder sees a matching
    // pair.
    kvkl_spin_lock(&dev->eq_lock);
    for (uint32_t b = 0; b < dev->banks; b++) {
        const size_t at = (size_t(eb) * dev->banks + b) * n;
        // The correction has to be written first, because the settings on the next line are
        // computed from it.
        memset(&dev->eq_correction[at], use_default ? uint8_t(dev->eq_default) : 0, n);
        pellix_eq_compute_settings(dev, b, eb, &dev->eq_current[at], &dev->eq_correction[at]);
    }
    kvkl_spin_unlock(&dev->eq_lock);
}

void pellix_eq_get_model(nand_dev* dev, uint32_t eb, uint8_t* out)
{
    const size_t n = bank_cells(dev);
    kvkl_spin_lock(&dev->eq_lock);
    // The null correction leaves the pure model, in the form pellix_eq_set_current expects as its
    // `model` argument.
    for (uint32_t b = 0; b < dev->banks; b++) pellix_eq_compute_settings(dev, b, eb, &out[b * n], nullptr);
    kvkl_spin_unlock(&dev->eq_lock);
}

// Recomputes the settings from the stored correction instead of copying eq_current, because the
// model offset moves with age, reads and erase count. eq_current itself is not refreshed here.
void pellix_eq_get_current(nand_dev* dev, uint32_t eb, uint8_t* out)
{
    if (!dev->eq_current || eb >= dev->num_erase_blocks) return;
    const size_t n = bank_cells(dev);
    kvkl_spin_lock(&dev->eq_lock);
    for (uint32_t b = 0; b < dev->banks; b++)
        pellix_eq_compute_settings(dev, b, eb, &out[b * n], &dev->eq_correction[(size_t(eb) * dev->banks + b) * n]);
    kvkl_spin_unlock(&dev->eq_lock);
}

void pellix_eq_set_current(nand_dev* dev, uint32_t eb, const uint8_t* settings, const uint8_t* model)
{
    if (!dev->eq_current || eb >= dev->num_erase_blocks) return;
    const size_t n = bank_cells(dev), at = size_t(eb) * cells_per_eb(dev);
    kvkl_spin_lock(&dev->eq_lock);
    for (size_t i = 0; i < dev->banks * n; i++) {
        // The difference is stored as a byte and read back as signed: settings 3 with model 5
        // store 0xfe, which is -2.
        dev->eq_correction[at + i] = uint8_t(settings[i] - model[i]);
        dev->eq_current[at + i] = settings[i];
    }
    kvkl_spin_unlock(&dev->eq_lock);
}

// Works on the caller's array and takes no lock. With a step of 2 and a maximum of 10, a setting
// of 9 moves to 10 and then stays; once all rows of the pad are at the limit the result is false.
bool pellix_eq_step_pad(nand_dev* dev, uint8_t* settings, uint32_t bank, uint32_t pad, int sign)
{
    bool changed = false;
    for (uint32_t s = 0; s < PELLIX_EQ_ROWS; s++) {
        uint8_t& v = settings[(size_t(bank) * PELLIX_EQ_ROWS + s) * dev->total_pads + pad];
        const uint8_t next = uint8_t(clamp(dev, int8_t(int8_t(v) + int8_t(sign * dev->eq_step))));
        changed |= next != v;
        v = next;
    }
    return changed;
}

// Prepares the settings for one step of a sweep: step 0 uses the stored ones, steps 1 to
// `positions` try fixed values from the centre outwards. False means the sweep is used up, or the
// slot has no owner or no such bank.
bool pellix_eq_prepare_read(nand_dev* dev, pellix_rr_slot* slot)
{
    pellix_request* req = slot->owner;
    // A slot's place in the array encodes its EB and bank, so slots must stay in rr_slots.
    const uint32_t index = uint32_t(slot - dev->rr_slots);
    const uint32_t eb = index / PELLIX_RR_SLOTS_PER_LEB, b = index % PELLIX_RR_SLOTS_PER_LEB;
    // For low -6, high 6 and step 2 this gives 7 positions with the centre at -6 + 3 x 2 = 0.
    const int32_t positions = (int32_t(dev->rr_high) - dev->rr_low) / int32_t(dev->rr_step ? dev->rr_step : 1) + 1;
    const int8_t centre = int8_t(dev->rr_low + positions / 2 * dev->rr_step);
    const int32_t k = int32_t(slot->sweep_step);
    if (k > positions || !req || b >= dev->banks) return false;
    const size_t n = bank_cells(dev);
    uint8_t* settings = &req->eq_settings[b * n];
    if (k == 0) {
        if (dev->eq_current && slot->sweep_settings && eb < dev->num_erase_blocks) {
            kvkl_spin_lock(&dev->eq_lock);
            // Saves the model of this moment, which pellix_eq_adopt_read later subtracts from the
            // settings that were used. Both copies are taken under one lock.
            pellix_eq_compute_settings(dev, b, eb, slot->sweep_settings, nullptr);
            memcpy(settings, &dev->eq_current[(size_t(eb) * dev->banks + b) * n], n);
            kvkl_spin_unlock(&dev->eq_lock);
            req->eq_settings_banks |= 1u << b;
        }
        return true;
    }
    // Alternates around the centre: k = 1, 2, 3, 4, 5 give m = 0, -1, 1, -2, 2. With the numbers
    // above, steps 1 to 7 try 0, -2, 2, -4, 4, -6 and 6.
    const int m = k % 2 ? k / 2 : -(k / 2);
    memset(settings, uint8_t(int8_t(centre + dev->rr_step * m)), n);
    return true;
}

// Makes the settings this read used the stored ones for its EB and bank, with the correction
// measured against the model saved at step 0 (or 0 if none was saved).
void pellix_eq_adopt_read(nand_dev* dev, pellix_request* req, pellix_rr_slot* slot)
{
    const uint32_t index = uint32_t(slot - dev->rr_slots);
    const uint32_t eb = index / PELLIX_RR_SLOTS_PER_LEB, b = index % PELLIX_RR_SLOTS_PER_LEB;
    // Cleared before the checks below, so the request drops its own settings even when nothing is
    // stored.
    req->flags &= ~PELLIX_RF_EQ_SETTINGS;
    req->eq_settings_banks &= ~(1u << b);
    if (!dev->eq_current || eb >= dev->num_erase_blocks || b >= dev->banks) return;
    const size_t n = bank_cells(dev), at = (size_t(eb) * dev->banks + b) * n;
    const uint8_t* used = &req->eq_settings[b * n];
    kvkl_spin_lock(&dev->eq_lock);
    for (size_t i = 0; i < n; i++) {
        dev->eq_correction[at + i] = uint8_t(used[i] - (slot->sweep_settings ? slot->sweep_settings[i] : 0));
        dev->eq_current[at + i] = used[i];
    }
    kvkl_spin_unlock(&dev->eq_lock);
}

int pellix_eq_init(nand_dev* dev)
{
    pellix_eq_table_free(dev->eq_table);
    dev->eq_table = nullptr;
    pellix_eq_decode_params(pellix_dev_name(dev), dev, dev->ecc_correctable);
    kvkl_free(dev->eq_current);
    dev->eq_current = dev->eq_correction = nullptr;
    const size_t cells = size_t(dev->num_erase_blocks) * cells_per_eb(dev);
    // One block holds both arrays, settings first and corrections after them. Only eq_current may
    // therefore be freed, and both pointers must be cleared together.
    auto* arrays = static_cast<uint8_t*>(cells ? kvkl_zalloc(2 * cells, KVKL_TAG_KOBJ) : nullptr);
    memset(dev->eq_held, 0, sizeof dev->eq_held);
    memset(dev->eq_held_valid, 0, sizeof dev->eq_held_valid);
    if (!arrays) {
        kvkl_print("%s: Dynamic equalization disabled (no memory).\n", KVKL_LOG_VERBOSE, pellix_dev_name(dev));
        // Also releases the table decoded above and removes the hooks of an earlier set-up.
        pellix_eq_free(dev);
        dev->eq_capable = 0;
        return 1;
    }
    dev->eq_current = arrays;
    dev->eq_correction = arrays + cells;
    // The hooks are set last, once the arrays they write to exist.
    dev->eq_reset_leb = reset_leb_hook;
    dev->eq_clear_leb = clear_leb_hook;
    return 0;
}

// Takes no lock, so no other user of the settings may be running. Afterwards the null eq_current
// turns the functions above that use the arrays into no-ops.
void pellix_eq_free(nand_dev* dev)
{
    kvkl_free(dev->eq_current);
    dev->eq_current = dev->eq_correction = nullptr;
    pellix_eq_table_free(dev->eq_table);
    dev->eq_table = nullptr;
    // Compared first so that a hook installed by someone else stays in place.
    if (dev->eq_reset_leb == reset_leb_hook) dev->eq_reset_leb = nullptr;
    if (dev->eq_clear_leb == clear_leb_hook) dev->eq_clear_leb = nullptr;
}
