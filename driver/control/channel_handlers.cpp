// Channel, register and configuration-space requests: the channel's geometry
// and status, channel shares and reset, the controller's time-out and timing
// registers, the interface modes, register and own-configuration-space access
// and the per-pad status records. Every check is made before the hardware is
// touched; register and configuration accesses stay inside the card's own
// window and function.
#include <atomic>
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/board/board_mgmt.h"
#include "driver/board/card_regs.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/channel.h"
#include "driver/channel/dumps.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_common.h"
#include "driver/log/vkl_format.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/pci_dev.h"
#include "talvex/ioctl_channel.h"
#include "talvex/ioctl_records.h"

namespace {

bool in_minimal_mode(const pellix_pipeline* pipe)
{
    // The reason word carries other bits beside this one, so it is masked rather than compared. A
    // channel without a pipeline counts as not being in minimal mode.
    return pipe && (pipe->pellix_minimal_mode_reason & PELLIX_MINIMAL_MODE);
}

// Puts a full fence after the register write, so a run of calls, such as the timing request's,
// keeps its order from one register to the next. The constant 0 lets an action passed to
// vkl_ctl_run_exclusive end with `return fence_write(...)` and report success.
int fence_write(nand_dev* dev, uint32_t reg, uint32_t value)
{
    pellix_reg_write(dev, reg, value);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return 0;
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------

const char* vkl_ctl_pipe_name(const pellix_pipeline* pipe) { return pipe && pipe->name[0] ? pipe->name : "kcd??"; }

// On a split card the controllers share the master's management channel, so a reading that exists
// once per card, such as the temperature, must go through here. A channel with no master is its
// own management channel.
nand_dev* vkl_ctl_management_channel(nand_dev* dev) { return dev->master ? dev->master : dev; }

bool vkl_ctl_channel_ok(const pellix_pipeline* pipe, uint32_t channel)
{
    // Without a pipeline there is a single channel, so only number 0 passes. The second bound
    // holds even if the pipeline's count were larger than PELLIX_MAX_CHANNELS.
    const uint32_t count = pipe ? pipe->channel_count : 1;
    return channel < count && channel < PELLIX_MAX_CHANNELS;
}

// ---- channel records ------------------------------------------------------------------

int vkl_ioctl_get_channel_info(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_channel_info r;
    // The record is copied in whole because the channel number arrives in it and because it goes
    // back whole: fields not set below return with the caller's own values.
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    if (!vkl_ctl_channel_ok(pipe, r.channel)) return -EINVAL;
    // The geometry block: the fields the driver fills, the rest 0.
    varkel_channel_geometry g{};
    const uint32_t chunk = dev->ecc_chunk_size;
    // The raw page size swaps each ECC chunk for its raw size. With a page of 8640 bytes, chunks
    // of 540 and raw chunks of 552, that is 8640 / 540 = 16 chunks and 16 * 552 = 8832 bytes. The
    // division comes first, so only whole chunks count, and a chunk size of 0 falls back to the
    // plain page size instead of dividing by zero.
    const uint32_t raw_page = chunk ? dev->page_size / chunk * dev->ecc_chunk_size_raw : dev->page_size;
    g.erase_blocks = dev->num_erase_blocks;
    g.planes = dev->planes;
    g.banks = dev->banks;
    g.data_pads = dev->data_pads;
    g.parity_pads = dev->parity_pads;
    g.total_pads = dev->total_pads;
    g.block_pages = dev->block_num_pages;
    // Widened before the multiplication, so the product is formed in 64 bits.
    g.block_bytes = uint64_t(dev->block_num_pages) * dev->page_size;
    g.block_bytes_raw = uint64_t(dev->block_num_pages) * raw_page;
    g.page_data_bytes = dev->page_data_bytes;
    g.page_spare_bytes = dev->page_spare_bytes;
    g.page_bytes = dev->page_size;
    g.page_bytes_raw = raw_page;
    g.ecc_correctable = dev->ecc_correctable;
    g.ecc_hw_correctable = dev->ecc_hw_correction;
    g.ecc_chunk_bytes = chunk;
    g.ecc_chunk_bytes_raw = dev->ecc_chunk_size_raw;
    g.ecc_expected_bits = dev->ecc_expected_bits;
    g.reduced_write_threshold = pellix_board_chan_view(dev).capacity_thresholds[0];
    g.reserve_warning_threshold = pellix_board_chan_view(dev).capacity_thresholds[1];
    g.read_only_threshold = pellix_board_chan_view(dev).capacity_thresholds[2];
    if (in_minimal_mode(pipe)) {
        // In minimal mode the two ECC limits come from the register instead of the channel's
        // fields, overwriting what was set above. The low half is the correctable count and the
        // high half the hardware's: 0x00280027 gives 39 and 40.
        const uint32_t v = pellix_reg_read(dev, PELLIX_REG_ECC_STRENGTH);
        g.ecc_correctable = v & 0xFFFF;
        g.ecc_hw_correctable = v >> 16;
    }
    // The record holds the geometry as raw storage, so the block is built apart and copied over.
    // The assertion stops the build if the two sizes drift, which would otherwise overrun the
    // storage or leave part of it with the caller's bytes.
    static_assert(sizeof g == sizeof r.geometry);
    std::memcpy(r.geometry, &g, sizeof g);
    // The channel keeps no trace mode: it runs with tracing off.
    r.trace_mode = 0;
    r.mid_flags4 = 2;
    r.mid_word = 256;
    r.mid_leb_base = pipe ? pipe->mid.leb_range_base & 0xFFFF : 0;
    r.mid_leb_count = pipe ? pipe->mid.leb_range_num & 0xFFFF : 0;
    r.mid_flags5 = pipe ? pipe->mid.board_flag5 : 0;
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_channel_status(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_status r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    if (!vkl_ctl_channel_ok(pipe, r.channel)) return -EINVAL;
    // A channel that never started (minimal mode) is held by nobody: free.
    const uint32_t user_state = dev->attach_state.load(std::memory_order_acquire);
    // Failure outranks the attach state: a failed channel answers VARKEL_CHANNEL_FAILED whatever
    // attach_state holds. Otherwise a nonzero state is passed on as it is, and 0 becomes 1.
    r.state = pellix_channel_failed(dev) ? uint32_t(VARKEL_CHANNEL_FAILED) : user_state ? user_state : 1u;
    r.progress = -1;
    // Progress exists only while a format runs, an attach scans or a detach
    // stops: it answers -1 in every other state, an attached card's included,
    // and that is "no progress", not a failed request.
    // The format's thread sets these while the request reads them.
    if (const vkl_format_chan* fc = dev->format_rec.peek()) {
        // Each value is loaded on its own, so while a format is running the three need not belong
        // to the same moment.
        r.format_marker = fc->format_marker.load(std::memory_order_acquire);
        r.format_id = fc->format_id.load(std::memory_order_acquire);
        r.format_result = fc->format_result.load(std::memory_order_acquire);
    } else {
        r.format_marker = r.format_id = 0;
        r.format_result = 0;
    }
    // A format's is read under the format list's lock alone, before the user
    // mutex: its thread takes that mutex to leave the channel, and takes the
    // list's lock on its own.
    int percent = -1;
    // The format is asked first and the log only if progress is still -1, so a running format's
    // percentage is never replaced by an attach's or a detach's.
    if (vkl_format_progress(dev, &percent) == 0) r.progress = percent;
    // No reference to the log can be had; it (inside its device) is read under
    // the channel's user mutex, which the detach and the failed attach take
    // with the log gone from the channel before they free the device.
    kvkl_fast_mutex_lock(&dev->user_mutex);
    if (r.progress < 0 && vkl_log_attach_progress(dev, &percent) == 0) r.progress = percent;
    // The user kind is reported only while the channel is locked exclusively; shared use answers
    // 0. It is read under the user mutex together with the flag, so the pair belongs together.
    r.owner_kind = dev->lock_exclusive ? dev->user_kind : 0;
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    const uint32_t reasons = pipe ? pipe->pellix_minimal_mode_reason : 0;
    const bool no_memory = pipe && pipe->start_result == -ENOMEM;
    // Reason bits 1 to 7 move down to bits 0 to 6, bits 8 to 13 keep their place, and the freed
    // bit 7 reports a start that ran out of memory. For example 0x0105 gives 0x02 | 0x100 = 0x102,
    // and 0x182 if the start also failed with -ENOMEM.
    r.minimal_reason = ((reasons >> 1) & 0x7F) | (reasons & 0x3F00) | (no_memory ? 0x80u : 0u);
    // The conditional binds last, so this reads as (mode bit or no memory) ? 1 : 0. A start that
    // failed for lack of memory is thus reported as minimal even when the mode bit is clear.
    r.minimal = (reasons & PELLIX_MINIMAL_MODE) || no_memory ? 1 : 0;
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_channel_modes(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_channel_modes r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    // The four interface mode bytes are those of the mode register's shadow.
    static const uint8_t codes[4] = {0x00, 0xFF, 0x60, 0x20};
    // Each byte of mode_word is one mode, lowest first. Byte 0 has no marker, so bytes 1 to 3 fill
    // marker_code[0] to [2]. Mode 3 is reported as 2, but its code is looked up with the unmapped
    // value, which keeps the two apart: byte value 2 gives mode 2 with code 0x60, byte value 3
    // gives mode 2 with code 0x20. The `m < 4` test guards the table, and larger values get code
    // 0x00.
    for (uint32_t i = 0; i < 4; i++) {
        const uint32_t m = (dev->mode_word >> (8 * i)) & 0xFF;
        r.mode[i] = m == 3 ? 2 : m;
        if (i) {
            r.marker_code[i - 1][0] = 0x32;
            r.marker_code[i - 1][1] = m < 4 ? codes[m] : 0x00;
        }
    }
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

// ---- shares and reset ---------------------------------------------------------------------

int vkl_ioctl_channel_open(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    uint32_t channel;
    if (int rc = vkl_ctl_copy_in(&channel, user, sizeof channel)) return rc;
    // Checked before the share is taken, so a refused number leaves no share behind. The
    // counterpart is vkl_ctl_channel_close, which takes the same bare 32-bit channel number.
    if (!vkl_ctl_channel_ok(pipe, channel)) return -EINVAL;
    return vkl_ctl_share_take(dev);
}

int vkl_ctl_channel_close(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    uint32_t channel;
    if (int rc = vkl_ctl_copy_in(&channel, user, sizeof channel)) return rc;
    if (!vkl_ctl_channel_ok(pipe, channel)) return -EINVAL;
    // Only the opener that took a share gives it back.
    return vkl_ctl_share_release(dev);
}

// Resets the channel through vkl_ctl_run_exclusive, so it happens only while nobody else uses the
// channel. The comma expression drops the reset's result, so past the argument checks the caller
// sees a failure only when exclusive use itself could not be had.
int vkl_ctl_reset_channel(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    uint32_t channel;
    if (int rc = vkl_ctl_copy_in(&channel, user, sizeof channel)) return rc;
    if (!vkl_ctl_channel_ok(pipe, channel)) return -EINVAL;
    // The reset's own result is not the request's.
    return vkl_ctl_run_exclusive(
        dev, [](void*, nand_dev* d) { return pellix_channel_reset(d), 0; }, nullptr);
}

// ---- controller words ----------------------------------------------------------------------

int vkl_ctl_set_control_0a(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    uint32_t word;
    if (int rc = vkl_ctl_copy_in(&word, user, sizeof word)) return rc;
    // The action is a lambda without captures, so its inputs travel through this struct by
    // pointer. It lives in this stack frame and must not be kept beyond the call.
    struct Ctx {
        pellix_pipeline* pipe;
        uint32_t word;
    } ctx{pipe, word};
    return vkl_ctl_run_exclusive(
        dev,
        [](void* c, nand_dev* d) {
            auto* x = static_cast<Ctx*>(c);
            // pellix_ecc_configure receives only the channel, so the word has to be in the
            // pipeline before the call; in the other order the previous setting would still be
            // there. Without a pipeline the word is not kept, yet the configuration still runs and
            // the request succeeds.
            if (x->pipe) x->pipe->ecc_setting = x->word;
            pellix_ecc_configure(d);
            return 0;
        },
        &ctx);
}

int vkl_ctl_control_3c(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_control_3c r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    if (!dev->regs.write32) return -ENODEV;  // a channel whose registers were never mapped
    return vkl_ctl_run_exclusive(
        dev,
        [](void* c, nand_dev* d) {
            auto* x = static_cast<varkel_ioctl_control_3c*>(c);
            // Zero means "leave this register alone", so either time-out can be changed by itself,
            // and 0 cannot be written through this request. Nothing is copied back to the caller.
            if (x->first) fence_write(d, PELLIX_REG_T_PROG, x->first);
            if (x->second) fence_write(d, PELLIX_REG_T_ERASE, x->second);
            return 0;
        },
        &r);
}

int vkl_ioctl_get_register_pair(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_register_pair r{};
    r.reg94 = pellix_reg_read(dev, PELLIX_REG_T_PROG);
    // The temperature is read from the management channel, while the time-out above is this
    // channel's own. Only the low 16 bits of the register are reported.
    r.temperature = pellix_reg_read(vkl_ctl_management_channel(dev), PELLIX_REG_TEMPERATURE) & 0xFFFF;
    // Exactly 12 bytes go out whatever the record's size, so a field added beyond them would not
    // reach the caller. The record starts zeroed, which keeps stack contents out of any of those
    // bytes not set here.
    return vkl_ctl_copy_out(user, &r, 12);
}

int vkl_ioctl_channel_command(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_channel_timing r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    const uint64_t clock = dev->nand_clock_hz;
    if (r.sub_command == VARKEL_CHANNEL_TIMING_GET) {
        // One register packs two 15-bit fields, each with a flag above it. For example 0x80648032
        // splits into field_a 50, flag_c 1, field_b 100 and flag_d 1. The SET branch packs the
        // same layout.
        const uint32_t v = pellix_reg_read(dev, PELLIX_REG_BANK_TIMING);
        r.field_a = v & 0x7FFF;
        r.flag_c = (v >> 15) & 1;
        r.field_b = (v >> 16) & 0x7FFF;
        r.flag_d = v >> 31;
        for (uint32_t i = 0; i < 8; i++) {
            const uint64_t ticks = i < dev->banks ? pellix_reg_read(dev, PELLIX_REG_BANK_TICKS + 4 * i) : 0;
            // Ticks become nanoseconds, rounded up: 10 ticks at 300 MHz are 33.3 ns and answer 34.
            // A 32-bit tick count times 1000000000 still fits in 64 bits. Banks the channel does
            // not have, and a clock of 0, answer 0 without a division.
            r.bank_ns[i] = clock && i < dev->banks ? uint32_t((ticks * 1000000000ull + clock - 1) / clock) : 0;
        }
    } else if (r.sub_command == VARKEL_CHANNEL_TIMING_SET) {
        struct Ctx {
            varkel_ioctl_channel_timing* r;
            pellix_pipeline* pipe;
            uint64_t clock;
        } ctx{&r, pipe, clock};
        const int rc = vkl_ctl_run_exclusive(
            dev,
            [](void* c, nand_dev* d) {
                auto* x = static_cast<Ctx*>(c);
                if (!x->r->use_default) {
                    // The time-outs the channel started with, as board management keeps them.
                    pellix_board* b = x->pipe ? x->pipe->board : nullptr;
                    // Returned before the first write, so a channel without a board record keeps
                    // its registers untouched.
                    if (!b) return -EINVAL;
                    // The three bases are loaded one by one with relaxed order: no single value
                    // can be torn, but nothing ties the three to the same moment.
                    fence_write(d, PELLIX_REG_T_READ,
                                __atomic_load_n(&b->thr.base[PELLIX_THROTTLE_SECOND], __ATOMIC_RELAXED));
                    fence_write(d, PELLIX_REG_T_PROG,
                                __atomic_load_n(&b->thr.base[PELLIX_THROTTLE_WRITE], __ATOMIC_RELAXED));
                    fence_write(d, PELLIX_REG_T_ERASE,
                                __atomic_load_n(&b->thr.base[PELLIX_THROTTLE_THIRD], __ATOMIC_RELAXED));
                } else {
                    fence_write(d, PELLIX_REG_T_STATUS, 1);
                    fence_write(d, PELLIX_REG_T_READ, 1);
                    fence_write(d, PELLIX_REG_T_PROG, 1);
                    // The erase time-out is clock * 500 / 1000000 ticks, rounded up by the added
                    // 999999: a clock of 33333333 Hz gives 16666.67, written as 16667.
                    fence_write(d, PELLIX_REG_T_ERASE, uint32_t((x->clock * 500 + 999999) / 1000000));
                }
                fence_write(d, PELLIX_REG_BANK_TIMING0, 0);
                const auto& t = *x->r;
                // The inverse of the unpacking in the GET branch: 50, 1, 100 and 1 give
                // 0x80648032. flag_d needs no mask, because the two shifts move it up by 31 bits
                // in all and anything above its lowest bit falls off the 32-bit word. The other
                // members are masked so they cannot spill into their neighbours.
                const uint32_t v = ((uint32_t(t.field_b & 0x7FFF) | uint32_t(t.flag_d) << 15) << 16) |
                                   uint32_t(t.flag_c & 1) << 15 | uint32_t(t.field_a & 0x7FFF);
                return fence_write(d, PELLIX_REG_BANK_TIMING, v);
            },
            &ctx);
        // A refused or failed SET returns here and leaves the caller's buffer as it was. A
        // successful one copies the record back unchanged, so its bank_ns values are the caller's
        // and not fresh readings.
        if (rc) return rc;
    } else {
        return -EINVAL;
    }
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ctl_get_erase_control(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    // Zeroed first, so whatever pellix_read_status_record leaves unset reaches the caller as 0.
    // The assertion ties the record to the size the request promises.
    pellix_pad_status_record r{};
    static_assert(sizeof r == VARKEL_ERASE_STATUS_BYTES);
    pellix_read_status_record(dev, &r);
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ctl_erase_control(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    // One buffer serves both ways: the caller's pad mask goes in, and what
    // pellix_read_status_record_all leaves in it is copied back. The assertion matters because
    // that call is given no length.
    uint8_t mask[VARKEL_ERASE_STATUS_BYTES];
    static_assert(sizeof mask == PELLIX_PAD_MASK_BYTES);
    if (int rc = vkl_ctl_copy_in(mask, user, sizeof mask)) return rc;
    pellix_read_status_record_all(dev, mask);
    return vkl_ctl_copy_out(user, mask, sizeof mask);
}

// ---- registers and configuration space -----------------------------------------------------

namespace {

// The BAR offset of a register access inside the pipeline's own register
// page and the card's BAR, aligned to its width; false otherwise.
bool register_in_window(const pellix_pipeline* pipe, const nand_dev* dev, uint32_t offset, uint32_t bytes,
                        uint64_t* bar_offset)
{
    // Both accessors are required even for a read, so callers may use either one once this returns
    // true. `*bar_offset` is set only on success and must not be used after a refusal.
    if (!pipe || !pipe->binding.pdev || !dev->regs.read32 || !dev->regs.write32 || offset % 4) return false;
    // A BAR offset (0x8000 + register for pipeline 0's page), as the
    // library's programming paths and the card description give it.
    const uint64_t at = offset;
    // The sum is made in 64 bits, so an offset near the top of the 32-bit range cannot wrap past
    // the check. With a BAR of 0x10000 bytes, offset 0xFFFC passes for 4 bytes and is refused for
    // 8.
    if (at + bytes > pipe->binding.bar_length) return false;
    *bar_offset = at;
    return true;
}

const pci_dev* own_function(const pellix_pipeline* pipe)
{
    // Null when the bus is lost as well as without a pipeline; config_access turns that into
    // -EINVAL and makes no access.
    return pipe && !pipe->bus_lost ? pipe->binding.pdev : nullptr;
}

// A configuration access of the card's own function inside its 256 bytes and
// aligned to its width.
bool config_access_ok(const varkel_ioctl_reg_access& r)
{
    if (r.width > VARKEL_CFG_WIDTH_DWORD) return false;
    // The width is a code, the power of two of the byte count, so it is bounded before the shift.
    // Testing the offset against the space first also keeps the sum from wrapping. In 256 bytes,
    // offset 254 passes for a 2-byte access, while a 4-byte one fails the alignment test.
    const uint32_t bytes = 1u << r.width;
    return r.offset < VARKEL_CFG_SPACE_BYTES && r.offset % bytes == 0 && r.offset + bytes <= VARKEL_CFG_SPACE_BYTES;
}

int config_access(void* user, pellix_pipeline* pipe, bool write)
{
    varkel_ioctl_reg_access r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    // The caller must set valid to 1 on the way in; on the way out the same field tells whether
    // the access succeeded.
    if (r.valid != 1) return -EINVAL;
    const pci_dev* fn = own_function(pipe);
    int rc = -EINVAL;
    // A request refused here skips the access but still goes on to the copy-out, so the caller
    // gets its record back with valid 0 as well as -EINVAL. A write of value 0 is among those
    // refused.
    if (fn && config_access_ok(r) && !(write && r.value == 0)) {
        // The access functions are given the width code itself, not the number of bytes.
        const int size = int(r.width);
        if (!write) {
            uint32_t v = 0;
            rc = kvkl_pci_config_read(fn->domain, fn->bus, fn->device, fn->function, r.offset, size, 0, &v);
            if (rc == 0) r.value = v;
        } else if (r.width == VARKEL_CFG_WIDTH_WORD) {
            rc = kvkl_pci_config_write_word(fn, r.offset, uint16_t(r.value));
        } else {
            rc = kvkl_pci_config_write(fn->domain, fn->bus, fn->device, fn->function, r.offset, size, 0,
                                       uint32_t(r.value));
        }
    }
    r.valid = rc == 0 ? 1 : 0;
    // A fault in the copy-out replaces the access's own result. On a write the configuration space
    // may already have changed by then.
    if (int c = vkl_ctl_copy_out(user, &r, sizeof r)) return c;
    return rc;
}

}  // namespace

int vkl_ioctl_pci_config_read(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    return config_access(user, pipe, false);
}

int vkl_ioctl_pci_config_write(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    return config_access(user, pipe, true);
}

int vkl_ioctl_reg_read(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_reg_access r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    if (r.width != VARKEL_REG_WIDTH_32 && r.width != VARKEL_REG_WIDTH_64) return -EINVAL;
    uint64_t at;
    if (!register_in_window(pipe, dev, r.offset, r.width == VARKEL_REG_WIDTH_64 ? 8 : 4, &at)) return -EINVAL;
    uint64_t v = dev->regs.read32(dev->regs.ctx, at);
    // A 64-bit read is two 32-bit reads, low half first and the high half 4 bytes on, so a
    // register that changes between them can yield halves of different moments.
    if (r.width == VARKEL_REG_WIDTH_64) v |= uint64_t(dev->regs.read32(dev->regs.ctx, at + 4)) << 32;
    r.value = v;
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_reg_write(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_reg_access r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    if (r.width != VARKEL_REG_WIDTH_32 && r.width != VARKEL_REG_WIDTH_64) return -EINVAL;
    uint64_t at;
    if (!register_in_window(pipe, dev, r.offset, r.width == VARKEL_REG_WIDTH_64 ? 8 : 4, &at)) return -EINVAL;
    // The low half goes first, then the high half 4 bytes on. With the 32-bit width the upper half
    // of the value is ignored. The fence follows the last write, so it covers both, and a fault in
    // the copy-out comes too late to undo either.
    dev->regs.write32(dev->regs.ctx, at, uint32_t(r.value));
    if (r.width == VARKEL_REG_WIDTH_64) dev->regs.write32(dev->regs.ctx, at + 4, uint32_t(r.value >> 32));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

namespace {

int reg_batch(void* user, pellix_pipeline* pipe, nand_dev* dev, varkel_ioctl_reg_batch* r)
{
    if (int rc = vkl_ctl_copy_in(r, user, sizeof *r)) return rc;
    // The count must be bounded before the loops, as it indexes both `at` and the record's
    // entries.
    if (r->count > VARKEL_REG_BATCH_ENTRIES || r->reserved[0] || r->reserved[1]) return -EINVAL;
    // The whole record is checked first: a refused one touches no register.
    uint64_t at[VARKEL_REG_BATCH_ENTRIES];
    for (uint32_t i = 0; i < r->count; i++) {
        const varkel_reg_batch_entry& e = r->entry[i];
        const bool read = e.op == VARKEL_REG_BATCH_READ;
        // A read must have a repeat of exactly 1 and a write from 1 to
        // VARKEL_REG_BATCH_REPEAT_MAX. The checked offset is kept in `at`, so the second loop
        // needs no check of its own and cannot stop halfway.
        if ((!read && e.op != VARKEL_REG_BATCH_WRITE) || e.reserved || e.repeat == 0 ||
            e.repeat > (read ? 1u : uint32_t(VARKEL_REG_BATCH_REPEAT_MAX)) ||
            !register_in_window(pipe, dev, e.offset, 4, &at[i]))
            return -EINVAL;
    }
    for (uint32_t i = 0; i < r->count; i++) {
        varkel_reg_batch_entry& e = r->entry[i];
        if (e.op == VARKEL_REG_BATCH_READ) {
            e.value = dev->regs.read32(dev->regs.ctx, at[i]);
            continue;
        }
        // The repeats all write the same value to the same register, with one fence after the last
        // of them. Entries run in the caller's order, so a read placed after a write sees its
        // effect.
        for (uint32_t n = 0; n < e.repeat; n++) dev->regs.write32(dev->regs.ctx, at[i], e.value);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    // Reached only when every entry has run, so done equals the count; a count of 0 is accepted
    // and answers 0.
    r->done = r->count;
    return vkl_ctl_copy_out(user, r, sizeof *r);
}

}  // namespace

int vkl_ioctl_reg_batch(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    // The record is owned here and reg_batch only borrows it, so its early returns need no
    // clean-up and the single kvkl_free covers them all.
    auto* r = static_cast<varkel_ioctl_reg_batch*>(kvkl_zalloc(sizeof(varkel_ioctl_reg_batch), KVKL_TAG_VALUE));
    if (!r) return -ENOMEM;
    const int rc = reg_batch(user, pipe, dev, r);
    kvkl_free(r);
    return rc;
}

int vkl_ioctl_dump_registers(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    uint32_t flags;
    if (int rc = vkl_ctl_copy_in(&flags, user, sizeof flags)) return rc;
    // Flags of 0 or with bit 0 set run all four dumps. Otherwise bit 1 is accepted without a dump
    // and anything else is refused: 3 dumps, 2 answers 0, 4 answers -EINVAL.
    if (flags == 0 || (flags & 1)) {
        pellix_dump_registers(dev);
        pellix_dump_channel_status(dev);
        pellix_dump_pci_status_counters(dev);
        pellix_dump_pcie_config(dev);
        return 0;
    }
    return flags & 2 ? 0 : -EINVAL;
}
