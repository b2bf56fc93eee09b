// Thermal monitoring: the controller's die temperature and the hottest NAND
// sensor, smoothed; their distance into the throttle bands becomes a write
// throttle; a smoothed temperature above the band fails the channel.
#include "driver/board/board_mgmt.h"
#include "driver/board/card_regs.h"
#include "driver/channel/channel.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// Times in this file are microseconds, as kvkl_time_us gives them. Both the evaluation interval
// and the message interval are built from this.
constexpr uint64_t SECOND_US = 1000000;

// Keeps a running average in fixed point with `shift` fraction bits, in which a new sample counts
// for 1/weight. With weight 4 and shift 7, a zero accumulator and t = 80 give 10240 / 4 = 2560,
// returned as 20; a second 80 gives 1920 + 2560 = 4480, returned as 35.
int32_t smooth(uint32_t* acc, int32_t weight, uint32_t shift, int32_t t)
{
    const int32_t a = (weight - 1) * int32_t(*acc) / weight + int32_t(uint32_t(t) << shift) / weight;
    *acc = uint32_t(a);
    // Adding half a unit rounds to the nearest degree; the accumulator itself keeps its fraction.
    return int32_t((*acc + (1u << (shift - 1))) >> shift);
}

// The throttle within a band [lower, upper] of the smoothed value.
uint32_t band_amount(uint32_t acc, uint32_t shift, uint32_t lower, uint32_t width, uint32_t base)
{
    // The caller must have checked that acc is above the lower edge, since the unsigned
    // subtraction would wrap otherwise.
    const uint64_t over = uint64_t(acc) - (uint64_t(lower) << shift);
    // Grows linearly from 0 at the lower edge to base * 32 at the upper one. With shift 7, lower
    // 78, width 8 and base 100, a smoothed 82 C gives over = 512 and 512 * 100 * 32 / 8 >> 7 =
    // 1600, half of 3200.
    return uint32_t(((over * base * 32) / width) >> shift);
}

}  // namespace

// The low 16 bits are a fraction of a 504-degree span that starts at absolute zero: 0xA000 gives
// 40960 * 504 >> 16 = 315, less 273 is 42 C.
int32_t pellix_thermal_celsius(uint32_t code) { return int8_t(uint8_t((((code & 0xFFFF) * 504) >> 16) - 273)); }

void pellix_thermal_sample(pellix_pipeline* pipe)
{
    pellix_board* b = pipe->board;
    nand_dev* dev = pipe->channels[0];
    if (!b || !dev) return;
    pellix_thermal& t = b->thermal;
    uint32_t reg = pellix_reg_read(dev, PELLIX_REG_TEMPERATURE);
    if (reg == 0xFFFFFFFFu) {
        dev->lost_bus_check.store(uint8_t(1), std::memory_order_relaxed);
        pellix_check_lost_bus_enumeration(dev);
    }
    const int32_t core = pellix_thermal_celsius(reg);
    // Equalization reads the sample from the channel's threads.
    __atomic_store_n(&t.core_sample, core, __ATOMIC_RELAXED);
    t.core_avg = uint32_t(smooth(&t.core_acc, t.core_weight, t.core_shift, core));
    // The division brings the sensor value to whole degrees, the unit of the bands: 453 becomes
    // 45.
    const int32_t nand = smp_nand_temperature_max(pipe) / 10;
    t.nand_avg = uint32_t(smooth(&t.nand_acc, t.nand_weight, t.nand_shift, nand));
}

void pellix_thermal_setup(pellix_pipeline* pipe)
{
    pellix_board* b = pellix_board_get(pipe);
    if (!b) return;
    pellix_thermal& t = b->thermal;
    t.core_weight = t.nand_weight = 4;
    t.core_shift = t.nand_shift = 7;
    // The averages start from zero, not from the first sample, so they read low until several
    // samples have been taken.
    t.core_acc = t.core_avg = t.nand_acc = t.nand_avg = 0;
    kvkl_print("%s: Thermal monitoring: %sabled\n", KVKL_LOG_VERBOSE, pipe->name, b->thermal_enabled ? "En" : "Dis");
    t.last_message_us = 0;
    // Zero means not evaluated yet, so the first pellix_thermal_eval samples at once instead of
    // waiting out the second.
    t.last_eval_us = 0;
    t.maximum = pipe->mid.temp_limit_c;
    if (t.maximum == 0) t.maximum = 85;
    t.alarm_state = 0;
    t.nand_point = 83;
    kvkl_print("%s: Hardware temperature alarm set for %uC.\n", KVKL_LOG_VERBOSE, pipe->name, t.maximum);
    pellix_thermal_sample(pipe);
}

uint32_t pellix_thermal_eval(pellix_pipeline* pipe, uint64_t now_us, uint32_t out[3])
{
    pellix_board* b = pipe->board;
    nand_dev* dev = pipe->channels[0];
    out[0] = out[1] = out[2] = 0;
    if (!b || !dev) return 0;
    pellix_thermal& t = b->thermal;
    // Calls within a second repeat the last amount without sampling, so the averages' pace does
    // not depend on how often callers ask.
    if (t.last_eval_us && now_us - t.last_eval_us < SECOND_US) {
        out[0] = t.last_amount;
        return t.last_amount;
    }
    t.last_eval_us = now_us;
    pellix_thermal_sample(pipe);
    const uint32_t base = __atomic_load_n(&b->thr.base[PELLIX_THROTTLE_WRITE], __ATOMIC_RELAXED);
    const uint32_t current = b->thr.last[PELLIX_SRC_THERMAL][0];
    const uint32_t s = t.core_shift;

    // Above the band the request is one more than the thermal throttle last recorded. The failed
    // check keeps the message and the dump from repeating at each evaluation.
    auto over = [&](uint32_t acc, uint32_t shift, uint32_t maximum) {
        if (!pellix_channel_failed(dev)) {
            kvkl_print("%s: Thermal (%u C) over maximum (%u C) - disabling channel.\n", KVKL_LOG_ERROR, pipe->name,
                       acc >> shift, maximum);
            pellix_fail_channel_dump(dev, true);
        }
        return current + 1;
    };

    // Controller band: maximum - 7 to maximum + 1.
    uint32_t c = 0;
    {
        // With a maximum of 85 the band is 78 to 86. The comparisons use the accumulator with its
        // fraction, so exactly 86 is still throttled and only a value beyond it fails the channel.
        const uint32_t lower = t.maximum - 7, upper = t.maximum + 1;
        if (uint64_t(t.core_acc) > uint64_t(upper) << s)
            c = over(t.core_acc, s, t.maximum);
        else if (uint64_t(t.core_acc) > uint64_t(lower) << s)
            c = band_amount(t.core_acc, s, lower, upper - lower, base);
    }
    // NAND band: point - 5 to point + 1.
    uint32_t n = 0;
    bool nand_hot = false;
    {
        const uint32_t ns = t.nand_shift;
        const uint32_t lower = t.nand_point - 5, upper = t.nand_point + 1;
        if (uint64_t(t.nand_acc) > uint64_t(upper) << ns) {
            n = over(t.nand_acc, ns, t.nand_point);
            nand_hot = true;
        } else if (uint64_t(t.nand_acc) > uint64_t(lower) << ns) {
            n = band_amount(t.nand_acc, ns, lower, 6, base);
            nand_hot = true;
        }
    }
    uint32_t request;
    uint32_t cause, cause_temp;
    // The larger request wins; on a tie the controller is named as the cause.
    if (nand_hot && n > c) {
        request = n;
        cause = 2;
        cause_temp = t.nand_avg;
    } else {
        request = c;
        cause = 1;
        cause_temp = t.core_avg;
    }
    if (request) {
        t.throttle_count++;
        t.cause = cause;
        t.cause_temp = cause_temp;
        t.last_throttle_time = pellix_posix_time();
    } else {
        t.cause = t.cause_temp = 0;
    }
    t.last_amount = request;
    out[0] = request;
    return request;
}

// Finds the transition by comparing the recorded throttle with the new one, so it has to run
// before the new one is recorded in thr.last.
void pellix_thermal_messages(pellix_pipeline* pipe, uint32_t new_throttle)
{
    pellix_board* b = pipe->board;
    nand_dev* dev = pipe->channels[0];
    if (!b || !dev || pellix_channel_failed(dev)) return;
    pellix_thermal& t = b->thermal;
    const uint32_t current = b->thr.last[PELLIX_SRC_THERMAL][0];
    const uint64_t now = kvkl_time_us();
    if (!current && new_throttle) {
        kvkl_print(
            "%s: Thermal throttling activated (core %u C, nand %u C), please increase your BIOS fan speed "
            "settings\n",
            KVKL_LOG_VERBOSE, pipe->name, t.core_avg, t.nand_avg);
        t.last_message_us = now;
    } else if (current && new_throttle) {
        // While throttling lasts the reminder comes at most once a minute, counted from the
        // activation or the last reminder.
        if (now - t.last_message_us >= 60 * SECOND_US) {
            kvkl_print(
                "%s: Thermal throttling active (core %u C, nand %u C), please increase your BIOS fan speed "
                "settings\n",
                KVKL_LOG_VERBOSE, pipe->name, t.core_avg, t.nand_avg);
            t.last_message_us = now;
        }
    } else if (current && !new_throttle) {
        kvkl_print("%s: Thermal throttling deactivated (core %u C, nand %u C)\n", KVKL_LOG_VERBOSE, pipe->name,
                   t.core_avg, t.nand_avg);
        t.last_message_us = now;
    }
}
