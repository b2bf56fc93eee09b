// The firmware update's run: prepare (state check, channel and request
// locks), the virtual-controller pre-step with its LEB backup, the parts in
// their fixed order with one result each, progress, and cleanup.
#include "lib/fw/dax_update.h"

#include "lib/fw/dax_leb_backup.h"
#include "lib/fw/dax_mcu.h"
#include "lib/fw/dax_nor_flash.h"
#include "lib/fw/dax_prog.h"
#include "lib/fw/dax_smp_boot.h"
#include "lib/fw/dax_xsvf.h"
#include "talvex/le_bytes.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace dax {

namespace {

// Ten 4-byte words take 40 bytes and the two 64-byte text fields of do_version take 128, which
// makes 168.
constexpr uint32_t kVersionRecordBytes = 168;
constexpr uint32_t kOptromTrailer = 0xef10b001;

// Packs three 10-bit fields, so 1.2.3 becomes 0x00100803. A component above 1023 loses its high
// bits. The revision has no place here, and do_fpga writes it to a register of its own.
uint32_t version_word(const dax_fw_version& v)
{
    return (v.major & 0x3FF) << 20 | (v.minor & 0x3FF) << 10 | (v.micro & 0x3FF);
}

// The parts in run order, with the image that loads them.
struct run_part {
    tvx_update_handle::part p;
    dax_attribute_id result;
};
// The order here is the run order and differs from the enum's numbers: SMPBASE is 3 but runs
// before SMP, which is 2. run() indexes its records by this table, and progress_percent() counts
// finished parts by position in it, so a reordering changes both.
constexpr run_part kRunOrder[] = {
    {tvx_update_handle::FPGA, DAX_ATTR_TVX_UPDATE_FPGA_RESULT},
    {tvx_update_handle::SMPBASE, DAX_ATTR_TVX_UPDATE_SMPBASE_RESULT},
    {tvx_update_handle::SMP, DAX_ATTR_TVX_UPDATE_SMP_RESULT},
    {tvx_update_handle::SMPCTRL, DAX_ATTR_TVX_UPDATE_CTRLPDI_RESULT},
    {tvx_update_handle::SMPADAPT, DAX_ATTR_TVX_UPDATE_ADAPTPDI_RESULT},
    {tvx_update_handle::OPTROM, DAX_ATTR_TVX_UPDATE_OPTROM_RESULT},
    {tvx_update_handle::VERSION, DAX_ATTR_TVX_UPDATE_VERSION_RESULT},
};

}  // namespace

void tvx_update_handle::set_step_progress(void*, uint16_t percent, void* argument)
{
    auto* h = static_cast<tvx_update_handle*>(argument);
    // Keeps the current part and replaces only the percent. The load and the store are two
    // separate operations, so this relies on nothing else changing the step while a part reports.
    h->set_step(h->step(), percent > 100 ? 100 : percent);
}

void tvx_update_handle::set_backup_progress(void*, uint16_t percent, void* argument)
{
    // Has its own counter because the step is still NONE while the backup is written, and
    // progress_percent() reads this value just in that phase.
    static_cast<tvx_update_handle*>(argument)->backup_percent.store(percent > 100 ? 100 : percent);
}

// ---- prepare ----

dax_error_code tvx_update_handle::prepare(dax_error_record* err)
{
    set_step(NONE, 0);
    // A failure recorded before prepare ends it here, before a lock is taken.
    if (stored_result.code != 0) {
        if (err) *err = stored_result;
        return stored_result.code;
    }
    if (!driver_present) return 0;
    uint64_t bypass = 0;
    get_u64_value(DAX_ATTR_TVX_UPDATE_BYPASS_CHECK, &bypass);
    // The three low bits must all be set: 7 admits a card in the failed state, 3 does not. The
    // states refused below stay refused whatever the bypass value is.
    const bool admit_failed = (bypass & 7) == 7;
    device->flush_cache(nullptr);
    uint64_t state = 99;
    if (!card_value(DAX_ATTR_TVX_STATE, &state)) return dax_set_error(DAX_ERR_INVALID_DEVICE_STATE, err);
    card_attached = state == TVX_STATE_ATTACHED;
    switch (state) {
    // A detached card is the one case that takes the channel lock. The other admitted states go on
    // with channel_locked false, which give_back and cleanup use to know what to undo.
    case TVX_STATE_DETACHED:
        if (dax_error_code code = device->lock_channel(err)) return code;
        channel_locked = true;
        break;
    case TVX_STATE_ATTACHED:
        if (flag(DAX_ATTR_TVX_UPDATE_ATTACHED_UPDATE_ENABLED) != 1) return dax_set_error(DAX_ERR_NOT_DETACHED, err);
        break;
    case TVX_STATE_MINIMAL: break;
    case TVX_STATE_ATTACHING: return dax_set_error(DAX_ERR_NOT_DETACHED, err);
    case TVX_STATE_FAILED:
        if (!admit_failed) return dax_set_error(DAX_ERR_INVALID_DEVICE_STATE, err);
        break;
    default: return dax_set_error(DAX_ERR_INVALID_DEVICE_STATE, err);
    }
    // Undoes only the channel lock. Each failure path below must release and delete the request
    // lock itself before it returns.
    auto give_back = [&] {
        if (channel_locked) device->unlock_channel(nullptr);
        channel_locked = false;
    };
    bool acquired = false;
    // The card's control device by name, whether the caller's handle was made by path or by slot.
    const std::string name = device->path().empty() ? "/dev/kcd" + std::to_string(device->slot()) : device->path();
    // A lock that can't be created or an acquire call that fails is an internal failure. An
    // acquire that works but leaves `acquired` false is handled below with its own code.
    if (tvx_ioctl_lock_handle::create_by_name(&ioctl_lock, nullptr, name.c_str()) != 0 || !ioctl_lock ||
        ioctl_lock->acquire(&acquired, nullptr) != 0) {
        delete ioctl_lock;
        ioctl_lock = nullptr;
        give_back();
        return dax_set_error(DAX_ERR_INTERNAL_FAILURE, err);
    }
    if (!acquired) {
        delete ioctl_lock;
        ioctl_lock = nullptr;
        give_back();
        return dax_set_error(DAX_ERR_IOCTL_LOCK_FAILED, err);
    }
    // The sibling is taken last, so a failure here gives back the card's own locks in reverse
    // order: first the request lock, then the channel.
    if (dax_error_code code = hold_sibling(err)) {
        ioctl_lock->release(nullptr);
        delete ioctl_lock;
        ioctl_lock = nullptr;
        give_back();
        return code;
    }
    return 0;
}

dax_error_code tvx_update_handle::hold_sibling(dax_error_record* err)
{
    // Any change of a card that runs two controllers (a merge, or a split
    // that takes back a merge not yet in effect) formats both.
    uint64_t active = 1;
    // Nothing is held when no change is planned, when the run only pretends, when the count can't
    // be read, or when at most one controller is active.
    if (!vc_change || flag(DAX_ATTR_TVX_UPDATE_PRETEND) != 0 ||
        !card_value(DAX_ATTR_VIRTUAL_CONTROLLER_ACTIVE_COUNT, &active) || active <= 1)
        return 0;
    tvx_handle* sibling = nullptr;
    if (find_sibling(&sibling) != 0 || !sibling) {
        // A merge found the other controller when it was planned.
        if (flag(DAX_ATTR_TVX_UPDATE_VIRTUAL_CONTROLLER_CONVERT) == 1)
            return dax_set_error(DAX_ERR_VIRTUAL_CONTROLLER_MERGE_INCOMPLETE, err);
        // Other kinds of change go on without a held sibling, so later code must accept a null
        // sibling_held.
        return 0;
    }
    // Ownership passes to the member before the checks, so that release_sibling() closes and
    // deletes the handle on each failure path below.
    sibling_held = sibling;
    // Detached, and kept so: its channel share refuses an attach, its request
    // lock every configuration request of another process.
    uint64_t state = 99;
    const bool detached = sibling->open(nullptr) == 0 && sibling->require_attribute(DAX_ATTR_TVX_STATE, nullptr) == 0 &&
                          sibling->get_u64_value(DAX_ATTR_TVX_STATE, &state) && state == TVX_STATE_DETACHED;
    if (!detached || sibling->lock_channel(nullptr) != 0) {
        release_sibling();
        return dax_set_errorf(DAX_ERR_RELATED_DEVICE_STATE, err, sibling_name().c_str());
    }
    bool acquired = false;
    tvx_ioctl_lock_handle* lock = nullptr;
    if (tvx_ioctl_lock_handle::create_by_name(&lock, nullptr, sibling->device_path()) != 0 || !lock ||
        lock->acquire(&acquired, nullptr) != 0 || !acquired) {
        delete lock;
        // The name is copied before the release, because release_sibling() deletes the handle that
        // it is read from.
        const std::string name = sibling_name();
        release_sibling();
        return dax_set_errorf(DAX_ERR_RELATED_DEVICE_STATE, err, name.c_str());
    }
    // Stored only once it is acquired, so release_sibling() never releases a request lock that
    // this process did not get.
    sibling_lock = lock;
    return 0;
}

std::string tvx_update_handle::sibling_name() const
{
    return sibling_held ? sibling_held->device_path() : std::string();
}

void tvx_update_handle::release_sibling()
{
    // Goes in the reverse order of hold_sibling(). The pointers are cleared, so another call, as
    // from cleanup after a failed prepare, does nothing.
    if (sibling_lock) {
        sibling_lock->release(nullptr);
        delete sibling_lock;
        sibling_lock = nullptr;
    }
    if (sibling_held) {
        sibling_held->unlock_channel(nullptr);
        sibling_held->close(nullptr);
        delete sibling_held;
        sibling_held = nullptr;
    }
}

// ---- run ----

dax_error_code tvx_update_handle::pre_step(dax_error_record* err)
{
    // Makes sure that a backup stands in NOR before the controllers are reconfigured. The order
    // matters: the configuration request is sent only after the write, or the check of the
    // existing backup, has succeeded.
    dax_register_context* c = device->register_access();
    if (!backup.empty()) {
        if (!c) return dax_set_error(DAX_ERR_FIRMWARE_PROGRAMMING_FAILED, err);
        const dax_nor_progress progress{nullptr, &tvx_update_handle::set_backup_progress, 200, this};
        if (dax_leb_backup_write_nor(c, backup.data(), &progress) != 0)
            return dax_set_errorf(DAX_ERR_FIRMWARE_PROGRAMMING_FAILED, err);
    } else {
        // The change was planned without a new backup (the card is already
        // configured for it): it goes ahead only over a backup in NOR that is
        // whole, so that the next format has what the change would lose.
        std::vector<uint8_t> image(DAX_LEB_BACKUP_BYTES);
        std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[DAX_LEB_INFLATE_BYTES]);
        uint32_t length = DAX_LEB_INFLATE_BYTES;
        dax_leb_payload p;
        // The backup must be readable, inflate and unpack. The unpacked payload itself is not
        // used; only the success of the three steps counts. The nothrow allocation is tested here
        // too.
        if (!c || !raw || dax_leb_backup_read_nor(c, image.data()) != 0 ||
            dax_leb_backup_inflate(image.data(), raw.get(), &length) != 0 ||
            dax_leb_backup_unpack_payload(raw.get(), length, &p) != 0)
            return dax_set_error(DAX_ERR_VIRTUAL_CONTROLLER_CHANGE_FAILED, err);
    }
    // Also set when no new backup was written, so that the backup's share of the progress counts
    // as done in both cases.
    backup_percent.store(100);
    // Only the lock is given up for the request. The lock object stays, so that it can be acquired
    // again below and released in cleanup.
    ioctl_lock->release(nullptr);
    uint8_t convert = flag(DAX_ATTR_TVX_UPDATE_VIRTUAL_CONTROLLER_CONVERT);
    // A convert value of 1 passes false, and 2 or more passes true.
    const int r = dax_vc_configure(device, convert >= 2);
    // The request lock is taken again whatever the request did, and the run
    // goes on only while this process holds it.
    bool acquired = false;
    const bool relocked = ioctl_lock->acquire(&acquired, nullptr) == 0 && acquired;
    // A failed request is reported ahead of a lock that could not be taken back, even if both
    // happened.
    if (r != 0) return dax_set_error(DAX_ERR_FIRMWARE_PROGRAMMING_FAILED, err);
    if (!relocked) return dax_set_error(DAX_ERR_IOCTL_LOCK_FAILED, err);
    return 0;
}

dax_error_code tvx_update_handle::run(dax_error_record* err)
{
    const bool pretend = flag(DAX_ATTR_TVX_UPDATE_PRETEND) != 0;
    dax_register_context* c = device->register_access();
    // Set before the controller change and cleared on both ways out of the run. A pretended run
    // leaves the flag alone.
    if (!pretend && c) dax_update_flag_set(c);
    if (vc_change && !pretend) {
        dax_error_record r{};
        // If the controller change fails, no part is programmed and no part's result attribute is
        // written by this run.
        if (pre_step(&r) != 0) {
            if (c) dax_update_flag_clear(c);
            if (err) *err = r;
            return r.code;
        }
    }
    // Zeroed, so that a part that is skipped reads as a success in the scan at the end.
    dax_error_record records[sizeof kRunOrder / sizeof kRunOrder[0]]{};
    for (size_t i = 0; i < sizeof kRunOrder / sizeof kRunOrder[0]; ++i) {
        const run_part& rp = kRunOrder[i];
        // The version record has no image of its own, so it is decided by its own test and not by
        // image_loaded().
        if (rp.p == VERSION ? !version_step_due() : !image_loaded(rp.p)) {
            // A skipped option ROM gets an explicit 0, apart from the 1 for success and 2 for
            // failure that set_result() stores. Other skipped parts keep the attribute value they
            // had.
            if (rp.p == OPTROM) put_u64_value(rp.result, 0);
            continue;
        }
        // A failed part does not stop the loop; the later parts still run and get their own
        // results.
        program_part(rp.p, rp.result, &records[i]);
    }
    // The last part stays at 100 % until the run has ended: a poller never
    // sees the progress fall back to 0.
    if (!pretend && c) dax_update_flag_clear(c);
    // Returns the first failure in run order. If FPGA and OPTROM both fail, the caller gets the
    // FPGA code, while both result attributes hold 2.
    for (const dax_error_record& r : records)
        if (r.code != 0) {
            if (err) *err = r;
            return r.code;
        }
    return 0;
}

void tvx_update_handle::program_part(part p, dax_attribute_id result_id, dax_error_record* r)
{
    // The progress of the part before must not count for this one.
    set_step(p, 0);
    // The return values of the do_ methods are dropped, so each must fill `r` when it fails. A
    // pretended part leaves `r` at zero and is recorded as a success.
    if (flag(DAX_ATTR_TVX_UPDATE_PRETEND) == 0) {
        switch (p) {
        case FPGA: do_fpga(r); break;
        case SMPBASE: do_smp(images[QWA_IMAGE_SMPBASE], DAX_SMP_BASE_APP, DAX_SMP_BASE_BOOT, r); break;
        case SMP: do_smp(images[QWA_IMAGE_SMP], DAX_SMP_APP, DAX_SMP_BOOT, r); break;
        case SMPCTRL: do_mcu(false, r); break;
        case SMPADAPT: do_mcu(true, r); break;
        case OPTROM: do_optrom(r); break;
        case VERSION: do_version(r); break;
        default: break;
        }
    }
    // Reached after a failure as well: 100 means that the part is over, and the result attribute
    // tells how it ended.
    set_step(p, 100);
    set_result(result_id, *r);
}

dax_error_code tvx_update_handle::do_fpga(dax_error_record* r)
{
    dax_register_context* c = device->register_access();
    const qwa_image& img = images[QWA_IMAGE_FPGA];
    const dax_nor_progress progress{nullptr, &tvx_update_handle::set_step_progress, 200, this};
    if (img.format == QWA_FORMAT_JTAG) {
        dax_prog_write(c, DAX_PROG_FPGA_HANDOVER, 0);
        dax_prog_write(c, DAX_PROG_JTAG_ENABLE, 1);
        dax_prog_write(c, DAX_PROG_JTAG_TMS, 1);
        const uint32_t e = dax_xsvf_play(img.data, c, uint32_t(img.size), &progress);
        // Done before the player's result is looked at, so that success and failure both leave the
        // JTAG access switched off.
        dax_prog_write(c, DAX_PROG_JTAG_ENABLE, 0);
        if (e != DAX_XSVF_OK) return dax_set_error(DAX_ERR_FIRMWARE_PROGRAMMING_FAILED, r);
        dax_prog_write(c, DAX_PROG_FPGA_HANDOVER, 1);
        return 0;
    }
    if (img.format != QWA_FORMAT_NOR) return dax_set_error(DAX_ERR_FIRMWARE_TYPE_UNSUPPORTED, r);
    uint32_t target = 0xFFFFFFFF;
    get_u32_value(DAX_ATTR_TVX_UPDATE_NOR_ADDRESS, &target);
    dax_nor_window_on(c);
    const int e = dax_nor_program_verify(c, img.data, uint32_t(img.size), target, &progress);
    // The version registers are written only after the image has been programmed and verified, so
    // a failure leaves their values as they were.
    if (e == 0) {
        // The image in NOR runs from the card's next start: its version waits beside it.
        dax_prog_write(c, 0x1258, version_word(img.version));
        dax_prog_write(c, 0x1268, img.version.revision);
    }
    dax_nor_idle(c);
    return e == 0 ? dax_error_code(0) : dax_set_error(DAX_ERR_FIRMWARE_PROGRAMMING_FAILED, r);
}

dax_error_code tvx_update_handle::do_smp(const qwa_image& img, uint8_t app, uint8_t boot, dax_error_record* r)
{
    const dax_nor_progress progress{nullptr, &tvx_update_handle::set_step_progress, 200, this};
    uint32_t error = 0;
    // Only a negative return counts as a failure here, unlike the NOR and controller calls, where
    // any nonzero value does.
    if (dax_smp_program(device->register_access(), img.data, uint32_t(img.size), &progress, &error, app, boot) < 0)
        return dax_set_error(DAX_ERR_SMP_PROGRAMMING_FAILED, r);
    return 0;
}

dax_error_code tvx_update_handle::do_mcu(bool adapter, dax_error_record* r)
{
    // The PDI lock must exist before either controller is programmed; without it the part fails
    // with no register touched.
    if (dax_pdi_lock_create() != 0) {
        std::fprintf(stderr, "PDI lock not initialized, can't synchronize.\n");
        return dax_set_error(DAX_ERR_SMP_PROGRAMMING_FAILED, r);
    }
    const qwa_image& img = images[adapter ? QWA_IMAGE_SMPADAPT : QWA_IMAGE_SMPCTRL];
    const dax_nor_progress progress{nullptr, &tvx_update_handle::set_step_progress, 200, this};
    dax_pmp_time interval{0, 200000};
    uint32_t error = 0;
    dax_register_context* c = device->register_access();
    const int e = adapter ? dax_smp_program_adapter(c, img.data, uint32_t(img.size), &progress, &error, &interval)
                          : dax_smp_program_controller(c, img.data, uint32_t(img.size), &progress, &error, &interval);
    if (e != 0) return dax_set_error(DAX_ERR_SMP_PROGRAMMING_FAILED, r);
    // Each of the two controllers has its own version register, written only after its programming
    // succeeded.
    dax_prog_write(c, adapter ? 0x1260 : 0x125C, version_word(img.version));
    return 0;
}

dax_error_code tvx_update_handle::do_optrom(dax_error_record* r)
{
    uint32_t target = 0xFFFFFFFF;
    get_u32_value(DAX_ATTR_TVX_UPDATE_OPTROM_NOR_ADDRESS, &target);
    // The caller's address wins, and the one held in optrom_target_address is used only when none
    // was given.
    if (target == 0xFFFFFFFF) target = optrom_target_address;
    // Accepts 0xa00000 to 0xfffffff inclusive: 0x9fffff is refused. The check comes before any
    // flash access and covers a wipe too.
    if (target == 0xFFFFFFFF || target < 0xa00000 || target > 0xfffffff)
        return dax_set_error(DAX_ERR_UEFI_PROGRAMMING_FAILED, r);
    dax_register_context* c = device->register_access();
    const dax_nor_progress progress{nullptr, &tvx_update_handle::set_step_progress, 200, this};
    std::vector<uint8_t> bytes;
    if (wipe_planned) {
        // A wipe programs 64 KiB of zeros, not the erased state 0xFF.
        bytes.assign(0x10000, 0);
    } else {
        const qwa_image& img = images[QWA_IMAGE_OPTROM];
        // Rounds image plus 24-byte trailer up to whole 16 KiB blocks. An image of 16360 bytes
        // gives 16384; one byte more gives 32768.
        const uint32_t length = (uint32_t(img.size) + 24 + 16383) / 16384 * 16384;
        // Padded with the erased state, which the flash needs no programming for.
        bytes.assign(length, 0xFF);
        std::memcpy(bytes.data(), img.data, size_t(img.size));
        // The trailer follows the image's last byte directly, not the end of the padded block, so
        // its position depends on the image size.
        uint8_t* t = bytes.data() + img.size;
        const uint32_t words[6] = {kOptromTrailer,    img.version.major,    img.version.minor,
                                   img.version.micro, img.version.revision, img.version.kind};
        for (uint32_t w : words) le::put32(t, w), t += 4;
    }
    dax_nor_window_on(c);
    // The target comes from the card or the caller: it may only reach the option ROM's own region.
    const int e = dax_nor_program_verify_region(c, DAX_NOR_REGION_OPTROM, bytes.data(), uint32_t(bytes.size()), target,
                                                wipe_planned ? nullptr : &progress);
    dax_nor_idle(c);
    return e == 0 ? dax_error_code(0) : dax_set_error(DAX_ERR_UEFI_PROGRAMMING_FAILED, r);
}

bool tvx_update_handle::version_step_due()
{
    dax_register_context* c = device ? device->register_access() : nullptr;
    // No card, no register access, no valid firmware information or no planned update means that
    // no record is written.
    if (!c || !fwinfo.valid || !planned_update) return false;
    // The top bit of the low byte and everything above it are ignored: 0x83 passes just as 0x03
    // does.
    return (dax_prog_read(c, DAX_PROG_KIND) & 0x7F) == 3;
}

dax_error_code tvx_update_handle::do_version(dax_error_record* r)
{
    // Starts as zeros, so a short text is zero-padded and a null name or description leaves its
    // field empty.
    uint8_t record[kVersionRecordBytes] = {};
    // These words fill bytes 0 to 39, so the name starts at 40 and the description at 40 + 64 =
    // 104.
    const uint32_t words[10] = {0xcafed00d,      0x000100A8, fwinfo.major, fwinfo.minor, fwinfo.micro,
                                fwinfo.revision, fwinfo.day, fwinfo.month, fwinfo.year,  fwinfo.rev};
    for (uint32_t i = 0; i < 10; ++i) le::put32(record + 4 * i, words[i]);
    // Fixed 64-byte text fields: a text of 64 bytes fills its field with no terminator.
    if (fwinfo.name) std::memcpy(record + 40, fwinfo.name, strnlen(fwinfo.name, 64));
    if (fwinfo.desc) std::memcpy(record + 104, fwinfo.desc, strnlen(fwinfo.desc, 64));
    dax_register_context* c = device->register_access();
    dax_nor_window_on(c);
    const int e = dax_nor_program_verify(c, record, kVersionRecordBytes, DAX_NOR_VERSION_RECORD, nullptr);
    dax_nor_idle(c);
    return e == 0 ? dax_error_code(0) : dax_set_error(DAX_ERR_FW_VERSION_PROGRAMMING_FAILED, r);
}

// ---- progress and cleanup ----

uint32_t tvx_update_handle::progress_percent()
{
    const uint32_t word = step_word.load();
    const uint32_t s = word >> 16, percent = word & 0xFFFF;
    // A controller change writes its LEB backup first: one share more.
    const bool backup_share = vc_change && flag(DAX_ATTR_TVX_UPDATE_PRETEND) == 0;
    // `n` counts the equal shares, and `before` those that are already finished. The backup's
    // share counts as finished once a part has started.
    uint32_t n = backup_share ? 1 : 0, before = n;
    bool reached = false;
    for (const run_part& rp : kRunOrder) {
        if (!image_loaded(rp.p)) continue;
        ++n;
        if (rp.p == s)
            reached = true;
        else if (!reached)
            ++before;
    }
    // Before the first part only the backup can move. With three loaded images n is 4, so a backup
    // at 50 % shows 12. A backup share makes n at least 1, so the division is defined.
    if (s == NONE) return backup_share ? backup_percent.load() / n : 0;
    if (!reached || n == 0) return 0;
    // Both divisions round down: with three shares, the second part at 50 % gives 50 / 3 + 1 * 33
    // = 49.
    return uint8_t(percent / n + before * (100 / n));
}

dax_error_code tvx_update_handle::cleanup(dax_error_record* err)
{
    // Each step keeps its own record, so that an early failure does not stop the later releases
    // and the first one can still be returned.
    dax_error_record first{}, second{}, third{}, fourth{};
    if (driver_present) {
        if (ioctl_lock)
            ioctl_lock->release(&first);
        else if (channel_locked || card_attached)
            dax_set_error(DAX_ERR_INVALID_HANDLE, &first);
        if (channel_locked) device->unlock_channel(&second);
        channel_locked = false;
        delete ioctl_lock;
        ioctl_lock = nullptr;
        release_sibling();
    }
    if (device && device->register_access()) {
        // Must come before the register access is closed, since the flag is cleared through it.
        dax_update_flag_clear(device->register_access());
        device->close_register_access(&third);
    }
    for (const dax_error_record* r : {&first, &second, &third, &fourth})
        if (r->code != 0) {
            if (err) *err = *r;
            return r->code;
        }
    return 0;
}

}  // namespace dax
