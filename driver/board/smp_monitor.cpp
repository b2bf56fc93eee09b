// The management processor's monitor thread "%s-smp": its poll (sensor
// refresh, endurance report, the throttle combination of the thermal, power
// and lifetime sources, activity LEDs, running statistics, fan check, the
// sensor table node and the FPGA upsets) and its start and stop.
#include <atomic>
#include <cstring>

#include "driver/board/board_mgmt.h"
#include "driver/board/card_regs.h"
#include "driver/board/mel.h"
#include "driver/board/nvdata.h"
#include "driver/board/smp_msg.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// Every interval in this monitor is counted in microseconds of kvkl_time_us, so a one-second
// period is written as this constant.
constexpr uint64_t SECOND_US = 1000000;
constexpr uint32_t throttle_reg[3] = {PELLIX_REG_T_PROG, PELLIX_REG_T_READ, PELLIX_REG_T_ERASE};

// The cap comes before the division, so the result never exceeds 100000: 2500000 gives 100000,
// while 1234 gives 123.
uint32_t clamp10(uint64_t v) { return uint32_t((v < 1000000 ? v : 1000000) / 10); }

// A stamp of 0 means the job has not run yet and is due at once. The subtraction is unsigned, so
// last must not lie after now.
bool due(uint64_t now, uint64_t last, uint64_t interval) { return last == 0 || now - last >= interval; }

// Writes base + value to one throttle register: of every pipeline of the card
// (the write throttle) or of the master only.
void write_throttle(pellix_pipeline* pipe, uint32_t which, uint32_t value)
{
    pellix_board* b = pipe->board;
    // Holding the mailbox mutex keeps the pipeline chain stable during the walk below; without
    // message state there is no mutex and the walk goes unlocked.
    kvkl_fast_mutex* m = pipe->smp ? &pipe->smp->mailbox_mutex : nullptr;
    if (m) kvkl_fast_mutex_lock(m);
    // The base is what pellix_throttle_init found in the register, so value is an addition to it
    // and 0 puts the register back to its base.
    const uint32_t v = __atomic_load_n(&b->thr.base[which], __ATOMIC_RELAXED) + value;
    if (which == PELLIX_THROTTLE_WRITE) {
        // The walk only goes forward from pipe, so it reaches the whole card only when pipe heads
        // the chain.
        for (pellix_pipeline* p = pipe; p; p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE))
            if (p->channels[0]) pellix_reg_write(p->channels[0], throttle_reg[which], v);
    } else if (pipe->channels[0]) {
        pellix_reg_write(pipe->channels[0], throttle_reg[which], v);
    }
    if (m) kvkl_fast_mutex_unlock(m);
}

// For each throttle register the largest request wins; requests are not added up. With thermal
// 200, power 500 and lifetime 0, base + 500 is written. If thermal then rises to 300, that counts
// as a change, but the same 500 is written again.
void combine(pellix_pipeline* pipe, const uint32_t src[PELLIX_SOURCES][3])
{
    pellix_throttle_book& t = pipe->board->thr;
    for (uint32_t r = 0; r < 3; ++r) {
        bool changed = false;
        uint32_t top = 0;
        for (uint32_t s = 0; s < PELLIX_SOURCES; ++s) {
            if (src[s][r] > top) top = src[s][r];
            if (src[s][r] != t.last[s][r]) changed = true;
        }
        // With no source changed, the register keeps its value and the counters stay a count of
        // changes, not of polls.
        if (!changed) continue;
        t.changes[r]++;
        t.change_sum[r] += clamp10(top);
        for (uint32_t s = 0; s < PELLIX_SOURCES; ++s)
            if (src[s][r] != t.last[s][r]) {
                // The per-source counters cover the write throttle alone, but last is updated for
                // all three registers because the comparison above needs it.
                if (r == PELLIX_THROTTLE_WRITE) {
                    t.src_changes[s]++;
                    t.src_change_sum[s] += clamp10(src[s][r]);
                }
                t.last[s][r] = src[s][r];
            }
        write_throttle(pipe, r, top);
    }
}

void fan_check(pellix_pipeline* pipe, uint64_t now)
{
    pellix_board* b = pipe->board;
    // A minimum of 0 turns the check off; otherwise it runs at most once in five seconds.
    if (!b->fan_min || !due(now, b->fan_last_check_us, 5 * SECOND_US)) return;
    b->fan_last_check_us = now;
    smp_adc_cache* c = &b->adc;
    for (uint32_t n = 0; n < SMP_NODES; ++n) {
        for (uint32_t i = 0;; ++i) {
            // The lock is taken anew for each entry and the sensor is copied out, so the list may
            // change between rounds and nothing is printed under the spin lock. List and count are
            // therefore tested again every time.
            kvkl_spin_lock(&c->lock);
            const smp_sensor* l = c->list[n][SMP_KIND_FAN];
            if (!l || i >= c->count[n][SMP_KIND_FAN]) {
                kvkl_spin_unlock(&c->lock);
                break;
            }
            const smp_sensor s = l[i];
            kvkl_spin_unlock(&c->lock);
            if (s.id != 0 || s.value >= b->fan_min) continue;
            // The stamp is shared by all fans, so after one warning the whole card stays quiet for
            // twelve hours, even for a second slow fan in the same pass. fan_warned lets the first
            // warning through whatever the stamp holds.
            if (b->fan_warned && now - b->fan_last_warning_us < 12ull * 3600 * SECOND_US) continue;
            kvkl_print("%s: Fan %u RPM less than minimum threshold %u\n", KVKL_LOG_VERBOSE, pipe->name, s.value,
                       b->fan_min);
            b->fan_last_warning_us = now;
            b->fan_warned = 1;
        }
    }
}

void sensors_node(pellix_pipeline* pipe)
{
    pellix_board* b = pipe->board;
    // Once made, the directory stays until the nodes are removed: the lock
    // is taken only while it is still missing.
    if (__atomic_load_n(&b->smp_dir, __ATOMIC_ACQUIRE)) return;
    kvkl_fast_mutex_lock(&b->nodes_lock);
    kinfo_node* dir = nullptr;
    // smp_dir is tested again under the lock, since another thread may have made it meanwhile. If
    // the parent directory is missing or creation fails, smp_dir stays null and the next poll
    // tries again.
    if (b->dev_dir && !b->smp_dir && kinfo_mkdir(b->dev_dir, "smp", &dir) == 0 && dir) {
        kinfo_create_show_node(dir, "sensors", nullptr, smp_print_sensor_table, pipe);
        // Published only after the node inside it was requested, so a thread that sees the pointer
        // finds the directory already filled in.
        __atomic_store_n(&b->smp_dir, dir, __ATOMIC_RELEASE);
    }
    kvkl_fast_mutex_unlock(&b->nodes_lock);
}

// The temperatures the NV data's history records: the controller's sample
// and the lowest sensor, in whole degrees, for every pipeline of the card.
void note_temperatures(pellix_pipeline* pipe)
{
    pellix_board* b = pipe->board;
    const int32_t controller =
        b->thermal_enabled
            ? b->thermal.core_sample
            : pellix_thermal_celsius(pellix_reg_read(pipe->channels[0], PELLIX_REG_TEMPERATURE) & 0xFFFF);
    // The division drops the fraction towards zero: 235 becomes 23, and -5 becomes 0.
    const int32_t lowest = smp_lowest_temperature(pipe) / 10;
    // A virtual controller leaves the chain under this mutex before its NV
    // record goes away.
    kvkl_fast_mutex* m = pipe->smp ? &pipe->smp->mailbox_mutex : nullptr;
    if (m) kvkl_fast_mutex_lock(m);
    for (pellix_pipeline* p = pipe; p; p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE))
        pellix_nvdata_note_temperatures(p, controller, lowest);
    if (m) kvkl_fast_mutex_unlock(m);
}

void take_upsets(pellix_pipeline* pipe)
{
    nand_dev* dev = pipe->channels[0];
    pellix_board* b = pipe->board;
    // exchange reads and clears in one step, so an upset counted at the same moment lands either
    // in this poll or in the next and is not lost.
    const uint32_t single = dev->upsets_single.exchange(0);
    const uint32_t fixed = dev->upsets_fatal.exchange(0);
    const uint32_t multi = dev->upsets_multi.exchange(0);
    if (!single && !fixed && !multi) return;
    // The information tree reads the totals from other threads.
    __atomic_fetch_add(&b->upsets_total[0], single, __ATOMIC_RELAXED);
    __atomic_fetch_add(&b->upsets_total[1], fixed, __ATOMIC_RELAXED);
    __atomic_fetch_add(&b->upsets_total[2], multi, __ATOMIC_RELAXED);
    // The log receives the counts since the last poll, not the running totals.
    pellix_mel_add_upsets(dev, pellix_posix_time(), single, fixed, multi);
}

void smp_thread(void* arg)
{
    auto* pipe = static_cast<pellix_pipeline*>(arg);
    pellix_board* b = pipe->board;
    nand_dev* dev = pipe->channels[0];
    smp_adc_cache_alloc(pipe);
    kvkl_spin_lock(&b->smp_lk);
    kvkl_cv_wait(&b->smp_cv, &b->smp_lk, 20000, 0);
    while (!b->stopping) {
        // The poll runs without the lock, so smp_thread_stop can set stopping while a poll is in
        // progress.
        kvkl_spin_unlock(&b->smp_lk);
        smp_poll(pipe);
        kvkl_spin_lock(&b->smp_lk);
        // stopping is tested under the same lock that guards the wait, so a stop request made
        // during the poll is seen before the thread sleeps again.
        if (!b->stopping) kvkl_cv_wait(&b->smp_cv, &b->smp_lk, 20000, 0);
    }
    kvkl_spin_unlock(&b->smp_lk);
    // The cache must go before the flag is cleared, because smp_thread_stop may return as soon as
    // the flag is gone.
    smp_adc_cache_free(pipe);
    kvkl_spin_lock(&dev->exit_lock);
    pellix_chan_flags_clear(dev, PELLIX_CF_SMP_WORKER);
    kvkl_cv_broadcast(&dev->exit_cv);
    kvkl_spin_unlock(&dev->exit_lock);
}

}  // namespace

int pellix_throttle_init(pellix_pipeline* pipe)
{
    pellix_board* b = pellix_board_get(pipe);
    nand_dev* dev = pipe ? pipe->channels[0] : nullptr;
    if (!b || !dev) return -ENOMEM;
    pellix_throttle_book& t = b->thr;
    // Tables from an earlier call are released first; the memset would otherwise lose their
    // pointers.
    for (auto& s : t.stats) pellix_slot_table_free(&s);
    std::memset(&t, 0, sizeof t);
    // The registers are read as they stand, so a throttle still applied at this moment would
    // become part of the base.
    for (uint32_t r = 0; r < 3; ++r) t.base[r] = pellix_reg_read(dev, throttle_reg[r]);
    for (auto& s : t.stats) {
        pellix_slot_table_init(&s, 60);
        if (!s.samples) {
            pellix_throttle_free(pipe);
            return -ENOMEM;
        }
    }
    // Set last: smp_poll takes no samples until all tables exist.
    t.stats_ready = 1;
    return 0;
}

// Releases only the averaging tables; the bases and last requests that combine works with are left
// alone.
void pellix_throttle_free(pellix_pipeline* pipe)
{
    pellix_board* b = pipe ? pipe->board : nullptr;
    if (!b) return;
    for (auto& s : b->thr.stats) pellix_slot_table_free(&s);
    b->thr.stats_ready = 0;
}

void smp_poll(pellix_pipeline* pipe)
{
    pellix_board* b = pipe->board;
    nand_dev* dev = pipe->channels[0];
    if (!b || !dev) return;
    const uint64_t now = kvkl_time_us();
    // Sensors, throttling, LEDs and statistics (not in IOCTL lock mode).
    if (!pellix_board_lock_mode(dev)) {
        // Starts at zero on each poll, so a source that is not evaluated asks for nothing. When
        // thermal control is switched off, its old request then differs from last and combine
        // withdraws it.
        uint32_t src[PELLIX_SOURCES][3] = {};
        if (b->thermal_enabled) pellix_thermal_eval(pipe, now, src[PELLIX_SRC_THERMAL]);
        pmp_eval(pipe, now, src[PELLIX_SRC_POWER]);
        pellix_lifetime_extender_eval(pipe, now, src[PELLIX_SRC_LIFETIME]);
        if (due(now, b->last_refresh_us, SECOND_US)) {
            b->last_refresh_us = now;
            // The refresh comes first so that the recorded temperatures come from the new
            // readings.
            smp_refresh(pipe);
            note_temperatures(pipe);
        }
        if (due(now, b->last_report_us, SECOND_US)) {
            b->last_report_us = now;
            smp_endurance_report(pipe);
        }
        pellix_thermal_messages(pipe, src[PELLIX_SRC_THERMAL][0]);
        combine(pipe, src);
        if (b->pm.role == 1 && due(now, b->last_leds_us, SECOND_US)) {
            b->last_leds_us = now;
            pellix_update_activity_leds(dev);
        }
        if (b->thr.stats_ready && due(now, b->last_sample_us, SECOND_US)) {
            b->last_sample_us = now;
            // The average uses the register as read back, not the booked value. With base 1000 and
            // register 1500 the excess is 500 and the sample 50; a register below its base counts
            // as 0.
            const uint32_t reg = pellix_reg_read(dev, throttle_reg[PELLIX_THROTTLE_WRITE]);
            const uint32_t over = reg > __atomic_load_n(&b->thr.base[0], __ATOMIC_RELAXED)
                                      ? reg - __atomic_load_n(&b->thr.base[0], __ATOMIC_RELAXED)
                                      : 0;
            pellix_moving_average_add(&b->thr.stats[0], clamp10(over));
            // Slot 0 holds the total, so source s goes to slot s + 1.
            for (uint32_t s = 0; s < PELLIX_SOURCES; ++s)
                pellix_moving_average_add(&b->thr.stats[s + 1], clamp10(b->thr.last[s][0]));
        }
    }
    // Then, in every mode: the fan, the sensor table node, the first poll's
    // validity check and the FPGA upsets.
    fan_check(pipe, now);
    sensors_node(pipe);
    if (!b->polled_once) {
        b->polled_once = 1;
        smp_check_sensors(pipe);
    }
    take_upsets(pipe);
}

int smp_thread_start(pellix_pipeline* pipe)
{
    // Only the master pipeline runs a monitor; for the others this is a success with nothing to
    // do.
    if (!pipe || pipe->master != pipe) return 0;
    pellix_board* b = pellix_board_get(pipe);
    nand_dev* dev = pipe->channels[0];
    if (!b || !dev) return -ENOMEM;
    b->fan_min = pipe->mid.min_fan_rpm;
    b->stopping = 0;
    // Set before the thread exists, since the thread clears it on exit and a later set could undo
    // that clear.
    pellix_chan_flags_set(dev, PELLIX_CF_SMP_WORKER);
    if (kvkl_create_thread(smp_thread, pipe, pipe, "%s-smp", pipe->name)) {
        // Without this, smp_thread_stop would wait for a thread that was never created.
        pellix_chan_flags_clear(dev, PELLIX_CF_SMP_WORKER);
        return -ENOMEM;
    }
    return 0;
}

void smp_thread_stop(pellix_pipeline* pipe)
{
    if (!pipe || pipe->master != pipe || !pipe->board) return;
    pellix_board* b = pipe->board;
    nand_dev* dev = pipe->channels[0];
    kvkl_spin_lock(&b->smp_lk);
    // A second caller returns at once and does not wait for the thread to finish.
    if (b->stopping) {
        kvkl_spin_unlock(&b->smp_lk);
        return;
    }
    b->stopping = 1;
    kvkl_spin_unlock(&b->smp_lk);
    while (pellix_chan_flags(dev) & PELLIX_CF_SMP_WORKER) {
        kvkl_spin_lock(&b->smp_lk);
        // The signal is repeated in every round, together with a timed wait, so one missed wake-up
        // cannot hang the stop.
        kvkl_cv_signal(&b->smp_cv);
        kvkl_spin_unlock(&b->smp_lk);
        kvkl_spin_lock(&dev->exit_lock);
        // The flag is tested again under exit_lock, where the thread clears it, so its broadcast
        // cannot fall between test and wait.
        if (pellix_chan_flags(dev) & PELLIX_CF_SMP_WORKER) kvkl_cv_wait(&dev->exit_cv, &dev->exit_lock, 100000, 0);
        kvkl_spin_unlock(&dev->exit_lock);
    }
    // The thread clears the flag under the exit lock: once the lock is free
    // again it no longer touches the channel.
    kvkl_spin_lock(&dev->exit_lock);
    kvkl_spin_unlock(&dev->exit_lock);
}
