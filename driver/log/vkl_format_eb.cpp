// The format's work on single erase blocks (erase, verification, the search
// for the next good EB), its capacity questions, and the recovery of old
// erase counts from the LEB records of the log the format replaces.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/channel/eb_verify.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/sync_helpers.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_format.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_log_chan.h"
#include "driver/log/vkl_logfile.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_scan.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// Erases EBs for a format and decides whether one can be used. vkl_format_prepare_eb drives the
// search: it erases a candidate, sends flagged chips through an erased check and then a write
// check, and moves on when the result is bad. The state and suspect bitmap in ctx->ebs carry the
// outcome from the erase to those checks, and finish_eb takes a completed EB off the shared
// to_verify count. Capacity answers come from the raw size or from overrides.
// vkl_leb_records_recover builds a temporary log over the old chain to read erase counts, so it
// must run before the EBs are erased.
constexpr uint16_t NONE = 0xFFFF;
constexpr uint32_t LEVEL_FAILED = 0xA0;  // a chip the verification named
constexpr uint32_t LEVEL_SUSPECT = 0x92;  // a suspect chip that could not be verified

void clear_identity_unreadable(nand_dev* dev, uint32_t eb)
{
    auto* r = const_cast<pellix_lebmap_leb_record*>(pellix_leb_record(dev, eb));
    // An atomic AND clears this one bit, so a concurrent change to another flag in the same byte
    // is not lost.
    if (r) __atomic_and_fetch(&r->flags, uint8_t(~PELLIX_LEB_FLAG_MAC_UNREADABLE), __ATOMIC_ACQ_REL);
}

void reset_leb(nand_dev* dev, uint32_t eb)
{
    if (dev->lebmap) pellix_lebmap_reset_leb(dev, eb);
    clear_identity_unreadable(dev, eb);
}

bool any_chip(const uint32_t* bitmap)
{
    for (uint32_t w = 0; w < PELLIX_CHIP_WORDS; w++)
        if (bitmap[w]) return true;
    return false;
}

void finish_eb(vkl_format_ctx* ctx, uint16_t eb)
{
    // The state test keeps a repeated call for a finished EB from lowering to_verify a second
    // time.
    if (ctx->ebs[eb].state != VKL_FMT_EB_FINISHED) {
        ctx->ebs[eb].state = VKL_FMT_EB_FINISHED;
        uint32_t n = __atomic_load_n(&ctx->to_verify, __ATOMIC_ACQUIRE);
        // The loop stops at zero, so the unsigned count cannot wrap. A failed exchange reloads n,
        // and the test runs again on the fresh value.
        while (n &&
               !__atomic_compare_exchange_n(&ctx->to_verify, &n, n - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {}
    }
}

uint16_t next_usable(nand_dev* dev, uint32_t from)
{
    // The bound at NONE keeps the cast to 16 bits exact and stops a real EB number from being
    // mistaken for the "nothing found" answer.
    for (uint32_t e = from; e < dev->num_erase_blocks && e < NONE; e++)
        if (vkl_format_usable(dev, e)) return uint16_t(e);
    return NONE;
}

// Capacity classes in bytes; 0 ends the table.
constexpr uint64_t CLASSES[] = {80000000000ull, 160000000000ull, 320000000000ull, 640000000000ull, 1280000000000ull, 0};

}  // namespace

bool vkl_format_usable(nand_dev* dev, uint32_t eb)
{
    // An EB without a lebmap record counts as unusable, as does one that was removed or that holds
    // a copy of the map. The answer can change during a format, because recorded pad failures may
    // alter the record; callers ask again after verification.
    const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb);
    return r && r->role != PELLIX_LEB_ROLE_REMOVED && !pellix_leb_is_map_copy(dev, eb);
}

// ---- capacity -------------------------------------------------------------------------

uint64_t vkl_format_default_size(nand_dev* dev, uint64_t c)
{
    // The channel's controller kinds: 2 is the first (older) kind; kinds 4
    // and 5 are not built by any card this driver knows.
    if (dev->ctrl_kind == 2 && c == 320000000000ull) return 353000000000ull;
    // Multiplying before dividing keeps the fraction: a class of 320000000000 gives 368640000000.
    // The largest table class times 1152 still fits easily in 64 bits.
    if (dev->ctrl_kind == 4 || dev->ctrl_kind == 5) return c * 1152 / 1000;
    // The channel's format record is optional; without one the fixed sizes below apply. With
    // alternative sizing 320000000000 becomes 360000000000, while the two sizes named here are
    // already final and pass unchanged.
    if (const vkl_format_chan* fc = dev->format_rec.peek(); fc && fc->format_alt_sizing) {
        if (c == 353000000000ull || c == 720000000000ull) return c;
        return c * 1125 / 1000;
    }
    struct {
        uint64_t from, to;
    } const fixed[] = {
        {365000000000ull, 395000000000ull},   {600000000000ull, 645000000000ull},
        {785000000000ull, 845000000000ull},   {1205000000000ull, 1294000000000ull},
        {1294000000000ull, 1294000000000ull}, {1300000000000ull, 1300000000000ull},
    };
    // Only an exact match takes a fixed size, so 600000000000 gives 645000000000. Other values
    // grow by 8 percent: 320000000000 gives 345600000000.
    for (const auto& f : fixed)
        if (c == f.from) return f.to;
    return c * 108 / 100;
}

namespace {

// An override in millions of bytes: the driver parameter as it is now (so
// that a value set while the driver runs takes effect at the next format),
// else the channel's own (tests set it), 0 none.
uint64_t override_bytes(nand_dev* dev, int32_t param, unsigned which)
{
    const vkl_format_chan* fc = dev->format_rec.peek();
    // Zero and negative parameters both fall through to the channel's own value, so a parameter
    // cannot be used to switch that value off.
    const uint64_t mb = param > 0 ? uint64_t(param) : fc ? fc->format_override_mb[which] : 0;
    return mb * 1000000;
}

// The first factor is widened so that the whole product is computed in 64 bits; a card's byte
// count does not fit in 32.
uint64_t raw_bytes(nand_dev* dev) { return uint64_t(dev->page_size) * dev->block_num_pages * dev->num_erase_blocks; }

// The capacity class the card's raw size falls in, 0 when it is below the first.
uint64_t raw_class(nand_dev* dev)
{
    const uint64_t raw = raw_bytes(dev);
    uint64_t cls = 0;
    // The lower bound is exclusive and the upper one inclusive: 400000000000 raw bytes give class
    // 320000000000, and exactly 320000000000 give 160000000000. The raw size therefore exceeds the
    // class it is given.
    for (unsigned k = 0; CLASSES[k + 1]; k++)
        if (CLASSES[k] < raw && raw <= CLASSES[k + 1]) cls = CLASSES[k];
    return cls;
}

}  // namespace

uint64_t vkl_format_own_limit(nand_dev* dev)
{
    const uint64_t cls = raw_class(dev);
    // The limit is not lower than the class itself. When no class was found, the raw bytes serve
    // as the limit instead of an error.
    return cls ? std::max(vkl_format_default_size(dev, cls), cls) : raw_bytes(dev);
}

int vkl_format_compute_capacity(nand_dev* dev, varkel_ioctl_format* q)
{
    // The sector size is taken from the request, then from the channel, then 512. It is written
    // back, so the caller sees the size that the other answers are based on.
    const uint32_t ss = q->sector_size
                            ? q->sector_size
                            : (pellix_board_chan_view(dev).sector_size ? pellix_board_chan_view(dev).sector_size : 512);
    q->sector_size = ss;
    varkel_format_put64(q, VARKEL_FORMAT_Q_ADDRESSABLE, uint64_t(ss) << 48);
    if (varkel_format_query_limit_flag(q)) {
        // A request of zero means 0x80000. With 512-byte sectors the result is held between 65536
        // and 67108864.
        uint64_t v = q->capacity ? q->capacity : 0x80000;
        q->capacity = std::clamp<uint64_t>(v, 65536, uint64_t(ss) * 131072);
    } else {
        q->capacity = 0;
    }
    // An override replaces the class before the raw size is looked at, so a card whose size has no
    // class can still be formatted. The error return below leaves the fields already written in q.
    uint64_t cls = override_bytes(dev, kvkl_param_FORMAT_CAPACITY_CLASS_MB, 0);
    if (!cls) {
        cls = raw_class(dev);
        if (!cls) {
            kvkl_print("%s: Unknown device capacity.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
            kvkl_print(
                "%s: Its %llu raw bytes lie below the first capacity class of %llu: the module parameter "
                "FORMAT_CAPACITY_CLASS_MB names the class to format it for.\n",
                KVKL_LOG_ERROR, pellix_dev_name(dev), static_cast<unsigned long long>(raw_bytes(dev)),
                static_cast<unsigned long long>(CLASSES[0]));
            return -EINVAL;
        }
    }
    const uint64_t max_override = override_bytes(dev, kvkl_param_FORMAT_MAX_SIZE_MB, 1);
    uint64_t formatted = max_override ? max_override : vkl_format_default_size(dev, cls);
    // A maximum below the class is raised to it: an override of 300000 million bytes with class
    // 320000000000 yields 320000000000.
    formatted = std::max(formatted, cls);
    varkel_format_put64(q, VARKEL_FORMAT_Q_MAX_BYTES, formatted);
    varkel_format_put64(q, VARKEL_FORMAT_Q_CLASS, cls);
    varkel_format_put64(q, VARKEL_FORMAT_Q_ZERO, 0);
    return 0;
}

// ---- erase and verification ------------------------------------------------------------

int vkl_format_erase_eb(vkl_format_ctx* ctx, uint16_t eb)
{
    nand_dev* dev = ctx->dev;
    vkl_format_eb* f = &ctx->ebs[eb];
    // The record is reset before the erase, so that what is recorded from here on belongs to the
    // new contents.
    reset_leb(dev, eb);
    uint8_t status[PELLIX_PAD_MASK_BYTES] = {};
    const int rc = varkel_sync_erase(dev, eb, status, 0);
    static_assert(sizeof status == sizeof f->suspects);
    std::memcpy(f->suspects, status, sizeof status);
    // The read check runs only when the erase succeeded and named no chip. It adds chips to the
    // same bitmap, so an EB that erased without complaint can still end up in VERIFY1.
    if (!any_chip(f->suspects) && !ctx->quick && rc == 0)
        pellix_verify_banks_readable(dev, eb, ctx->page_buffer, f->suspects);
    f->done = 1;
    // Suspects take precedence over the erase result: the answer is -1 and the EB stays unfinished
    // until verification settles it. Without suspects the EB is finished here even when rc is an
    // error, which the caller must still look at.
    if (any_chip(f->suspects)) {
        f->state = VKL_FMT_EB_VERIFY1;
        return -1;
    }
    finish_eb(ctx, eb);
    return rc;
}

int vkl_format_verify_eb(vkl_format_ctx* ctx, uint16_t eb, int writing_pass)
{
    nand_dev* dev = ctx->dev;
    vkl_format_eb* f = &ctx->ebs[eb];
    // A quick format skips the checks and keeps this error, which sends its suspects down the
    // branch that notes them as unverified.
    int rc = -EINVAL;
    if (!ctx->quick) {
        // The counts and failures are shared through ctx, so they are cleared for each pass;
        // otherwise chips from an earlier EB would be charged to this one.
        std::memset(ctx->counts, 0, sizeof(uint32_t) * PELLIX_CHIPS);
        std::memset(ctx->failures, 0, sizeof ctx->failures);
        if (writing_pass) {
            rc = pellix_verify_write_flagged(dev, ctx->page_buffer, eb, f->suspects, ctx->counts, ctx->failures);
            // The write check leaves data behind, so the EB is erased again whatever the check
            // returned. An erase error replaces rc only if the check itself gave 0 or -EAGAIN,
            // which keeps the first hard error.
            int e = varkel_sync_erase(dev, eb, nullptr, 0);
            if (rc == 0 || rc == -EAGAIN) rc = e ? e : rc;
        } else {
            rc = pellix_verify_erased_flagged(dev, ctx->page_buffer, eb, f->suspects, ctx->counts, ctx->failures);
        }
    }
    // A suspect that passed this check stays suspect: the verification's
    // own result (0) then moves the EB on to the next, writing pass.
    int result = rc;
    if (!ctx->quick && (rc == 0 || rc == -EAGAIN)) {
        for (uint32_t c = 0; c < PELLIX_CHIPS; c++) {
            if (!pellix_chip_test(ctx->failures, c)) continue;
            vkl_leb_note_block_error(dev, eb, c, LEVEL_FAILED);
            // A failed chip has been noted and needs no further pass, so its bit is dropped: chip
            // 37 is bit 5 of word 1.
            f->suspects[c / 32] &= ~(1u << (c % 32));
        }
    } else {
        for (uint32_t c = 0; c < PELLIX_CHIPS; c++)
            if (pellix_chip_test(f->suspects, c)) vkl_leb_note_block_error(dev, eb, c, LEVEL_SUSPECT);
        // Once noted, the suspects are cleared, and the return below gives 1 rather than a further
        // pass.
        std::memset(f->suspects, 0, sizeof f->suspects);
    }
    const pellix_mel_info info{~0ull, 0, 0};
    // Block errors noted above must be recorded before reset_leb clears the record. Without a
    // lebmap there is nothing to record and the EB passes.
    const int m = dev->lebmap ? pellix_mel_record_pad_failures(dev, eb, &info) : 1;
    reset_leb(dev, eb);
    // The answer is 1 when no suspect is left, otherwise the check's 0 or -EAGAIN. A recording
    // result below 1 makes the EB bad with -ENOENT.
    if (m >= 1) return any_chip(f->suspects) ? result : 1;
    return -ENOENT;
}

// Verifies an EB whose erase flagged chips, pass by pass: true when it is
// good (every check passed or its failing chips were retired).
static bool verify_passes(vkl_format_ctx* ctx, uint16_t eb)
{
    vkl_format_eb* f = &ctx->ebs[eb];
    while (f->state == VKL_FMT_EB_VERIFY1 || f->state == VKL_FMT_EB_VERIFY2) {
        // Tested before every pass, because -EAGAIN leaves the state unchanged and the loop would
        // otherwise go on after an abort or a channel failure.
        if (__atomic_load_n(&ctx->abort, __ATOMIC_ACQUIRE) || pellix_channel_failed(ctx->dev)) return false;
        const int r = vkl_format_verify_step(ctx, eb);
        if (r != 0 && r != 1 && r != -EAGAIN) return false;
    }
    return true;
}

int vkl_format_verify_step(vkl_format_ctx* ctx, uint16_t eb)
{
    // A result of 0 moves VERIFY1 to VERIFY2 and finishes VERIFY2, -EAGAIN repeats the same pass,
    // and anything else finishes the EB. A finished EB is not necessarily good; the returned value
    // tells that.
    vkl_format_eb* f = &ctx->ebs[eb];
    const int r = vkl_format_verify_eb(ctx, eb, f->state == VKL_FMT_EB_VERIFY2);
    if (r == 0) {
        if (f->state == VKL_FMT_EB_VERIFY2)
            finish_eb(ctx, eb);
        else
            f->state = VKL_FMT_EB_VERIFY2;
    } else if (r != -EAGAIN) {
        finish_eb(ctx, eb);
    }
    return r;
}

int vkl_format_prepare_eb(vkl_format_ctx* ctx, uint16_t* eb)
{
    nand_dev* dev = ctx->dev;
    uint16_t e = *eb;
    for (;;) {
        // A start of NONE searches from EB 0, and an unusable EB from the one after it.
        if (e == NONE || !vkl_format_usable(dev, e)) e = next_usable(dev, e == NONE ? 0 : uint32_t(e) + 1);
        if (e == NONE) {
            kvkl_print("%s: Not enough good EBs to format.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
            return -ENOSPC;
        }
        if (__atomic_load_n(&ctx->abort, __ATOMIC_ACQUIRE)) return -EINTR;
        const int r = vkl_format_erase_eb(ctx, e);
        bool good = r == 0;
        // Only -1 means that suspects are waiting; other erase errors make the EB bad without
        // verification.
        if (r == -1) good = verify_passes(ctx, e);
        // Verification returns false on an abort too, so the flag is read again before that could
        // be taken for a bad EB.
        if (__atomic_load_n(&ctx->abort, __ATOMIC_ACQUIRE)) return -EINTR;
        // Usability is asked again because the failures just recorded may have cost the EB its
        // role.
        if (good && vkl_format_usable(dev, e)) {
            *eb = e;
            return 0;
        }
        if (pellix_channel_failed(dev)) return -EIO;
        e = next_usable(dev, uint32_t(e) + 1);
        if (e != NONE) vkl_format_split_words(dev, e);
    }
}

void vkl_format_split_words(nand_dev* dev, uint16_t eb)
{
    pellix_eb_info* info = pellix_eb_info_get(dev, eb);
    if (!info) return;
    const uint32_t old = __atomic_fetch_or(&info->flags, PELLIX_EBI_SPLIT_WORDS, __ATOMIC_ACQ_REL);
    auto* rec = const_cast<pellix_lebmap_leb_record*>(pellix_leb_record(dev, eb));
    // The capacities are computed only by the call that sets the flag, so repeated calls for the
    // same EB do no further work.
    if (!(old & PELLIX_EBI_SPLIT_WORDS) && rec)
        for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, eb, rec);
}

// ---- old erase counts ----------------------------------------------------------------------

namespace {

int restore_from_leb_record(vkl_log_scan_ctx* ctx, void* record, uint64_t)
{
    const auto* rec = static_cast<const vkl_leb_record*>(record);
    vkl_log* log = ctx->log;
    nand_dev* dev = log->dev;
    // An address below the base wraps to a huge unsigned value, so the single comparison that
    // follows rejects both ends.
    const uint64_t eb = vkl_packet_header_address(&rec->hdr) - VKL_SYSLBA_LEB_RECORD_BASE;
    if (eb >= dev->num_erase_blocks) return -EINVAL;
    const uint32_t st = kvkl_state_get(&log->ebs[eb].func_state);
    // EBs in other states keep the count they have, and 0 lets the scan go on.
    if (st != VKL_LEB_FUNC_ERASED && st != VKL_LEB_FUNC_CORRUPT) return 0;
    if (pellix_eb_info* info = pellix_eb_info_get(dev, uint32_t(eb))) {
        __atomic_store_n(&info->erase_count, rec->erase_count, __ATOMIC_RELEASE);
        info->erase_time = rec->erase_time;
    }
    // Runs after the new count is stored, so the restart can see it.
    pellix_eq_restart_leb(dev, uint32_t(eb));
    return 0;
}

const vkl_log_scan_ops leb_record_only = {
    .leb_record = restore_from_leb_record,
};

}  // namespace

int vkl_leb_records_recover(nand_dev* dev, int force, void*, uint32_t* format_sequence)
{
    *format_sequence = 0;
    vkl_log_eb* ebs = nullptr;
    auto* log = static_cast<vkl_log*>(kvkl_zalloc(sizeof(vkl_log), KVKL_TAG_VALUE));
    auto* rd = static_cast<vkl_log_file*>(kvkl_zalloc(sizeof(vkl_log_file), KVKL_TAG_VALUE));
    vkl_log_info infos[VKL_LOG_INFOS];
    // The table is allocated only after both objects exist, so the error path has just those two
    // to free.
    int rc = log && rd ? vkl_log_alloc_eb_table(dev, &ebs) : -ENOMEM;
    if (rc) {
        kvkl_free(log);
        kvkl_free(rd);
        return rc;
    }
    // Read quietly: damaged openers are what a format replaces.
    rc = vkl_read_eb_headers(dev, ebs, infos, nullptr, 1);
    *format_sequence = infos[0].format_sequence;
    if (vkl_log_chan_view(dev).format_anomaly)
        kvkl_print("%s: Unsupported features or interrupted format detected.\n", KVKL_LOG_VERBOSE,
                   pellix_dev_name(dev));
    const uint32_t level = infos[0].rescan_level;
    // Nothing to recover is reported as -ENOENT: no log id was found, or the rescan level is
    // neither 1 nor 2.
    if (rc == 0 && (infos[0].log_id == 0 || (level != 1 && level != 2))) rc = -ENOENT;
    bool live = false;
    if (rc == 0) {
        // The channel's index mode has to match the old log while it is opened and read. It is put
        // back below on success and on failure alike.
        const uint32_t saved_mode = dev->index_mode;
        dev->index_mode = level;
        rc = vkl_log_init(log, nullptr, dev, ebs, &infos[0]);
        live = rc == 0;
        if (live) {
            // vkl_log_init clears this count in its copy of the parameters, so it is set again
            // afterwards.
            log->params.corrupt_ebs = infos[0].corrupt_ebs;
            rc = vkl_relink_leb_headers(log, 1);
            // A chain that cannot be relinked is treated like a missing log rather than as a bad
            // argument.
            if (rc == -EINVAL) rc = -ENOENT;
        }
        if (rc == 0) rc = vkl_log_file_init(rd, log);
        if (rc == 0) {
            kvkl_state_set(&log->state, VKL_LOG_SCANNING, 0);
            vkl_erase_count_forget(log);
            vkl_log_scan_ctx ctx;
            vkl_log_scan_ctx_init(&ctx, log, rd, &leb_record_only, nullptr);
            // A forced format goes on whatever these reads give: their
            // failures are not reported (nor counted against the EBs, nor
            // marked for a scan), as the EBs are about to be erased.
            const uint32_t read_flags = force ? uint32_t(PELLIX_RF_QUIET_READ_FAIL) : 0;
            // An old log without a chain leaves rc at 0: there is nothing to scan, and that is no
            // failure.
            if (log->head_eb != NONE)
                rc = vkl_log_scan_range(&ctx, pellix_addr_make(log->head_eb, 0), ~0ull, 1, read_flags);
            vkl_log_file_free(rd);
        }
        dev->index_mode = saved_mode;
    }
    // Only a log that was initialised is torn down here, as vkl_log_init cleans up after its own
    // late failures. The EB table is freed after the teardown, since the log points into it.
    if (live) vkl_log_teardown(log);
    vkl_log_free_eb_table(dev, ebs);
    kvkl_free(log);
    kvkl_free(rd);
    return rc;
}
