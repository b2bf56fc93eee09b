// Control-device request entry (see vkl_ioctl.h).
#include "driver/binding/vkl_ioctl.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "driver/blockdev/varkel_control.h"
#include "driver/blockdev/vkl_cache_client.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_common.h"
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

// Serves device-control requests for one pipeline of a card and completes each of them exactly
// once. vkl_evt_io_device_control picks the pipeline, extracts a portable number if the code
// carries one, and lets the route table choose between the channel's control code and the checker;
// the raw codes are tried last. Attach and detach also keep the pipeline's block device pointer
// and its disk in step. A check needs its calls in order: a range request sets up the bitmap,
// marks gather in it, and a bitmap request merges the caller's bits and discards the units still
// clear.
uint64_t vkl_disk_create_wait_us = 20000000;

namespace {

constexpr NTSTATUS kStatusDeviceBusy = static_cast<NTSTATUS>(talvex::NT_STATUS_DEVICE_BUSY);
constexpr NTSTATUS kStatusNotFound = static_cast<NTSTATUS>(talvex::NT_STATUS_NOT_FOUND);
constexpr NTSTATUS kStatusInvalidDeviceState = static_cast<NTSTATUS>(talvex::NT_STATUS_INVALID_DEVICE_STATE);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(talvex::NT_STATUS_BUFFER_TOO_SMALL);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(talvex::NT_STATUS_ACCESS_DENIED);
constexpr NTSTATUS kStatusInvalidDeviceRequest = static_cast<NTSTATUS>(talvex::NT_STATUS_INVALID_DEVICE_REQUEST);
// Upper bound on the runs checker_trim_free gathers in one hold of the lock, whatever the caller
// asks for.
constexpr uint32_t kMaxTrimParallel = 10;

// Guards the checker bitmaps while a bitmap request merges and scans them.
std::mutex g_checker_lock;

// The one dispatcher that serves a portable number once past the channel's
// gates: the catalogue's rows by their `dispatcher` column, then the
// checker's own numbers (type 0x77, outside the catalogue). A number in no
// row is nobody's portable request: the raw-code path answers it.
enum class ioctl_dispatcher : uint8_t { none, channel, checker };
struct ioctl_route {
    uint32_t number;
    ioctl_dispatcher dispatcher;
};
// These two names exist for the token pasting in VKL_IOCTL_ROUTE: the catalogue's dispatcher
// column holds CHANNEL or CHECKER, and any other word there fails to compile.
constexpr ioctl_dispatcher kDispatcher_CHANNEL = ioctl_dispatcher::channel;
constexpr ioctl_dispatcher kDispatcher_CHECKER = ioctl_dispatcher::checker;

// The catalogue is expanded in place, so a row added there gets its route without a change here.
// The checker's numbers have to be listed by hand.
constexpr ioctl_route kRoutes[] = {
#define VKL_IOCTL_ROUTE(NAME, dir, nr, size, number, served, server, locked, minimal, dispatcher) \
    {VARKEL_IOCTL_##NAME, kDispatcher_##dispatcher},
#define X VKL_IOCTL_ROUTE
#include "talvex/ioctl_catalogue.def"
#undef X
#undef VKL_IOCTL_ROUTE
    {VARKEL_IOCTL_CHECKER_MESSAGE, kDispatcher_CHECKER},  // a line for the log
    {VARKEL_IOCTL_READ_PCI_CONFIG, kDispatcher_CHECKER},  // configuration space
    {VARKEL_IOCTL_WRITE_PCI_CONFIG, kDispatcher_CHECKER},
    {VARKEL_IOCTL_CHECKER_RANGE, kDispatcher_CHECKER},  // the check's range of units
    {VARKEL_IOCTL_CHECKER_BITMAP, kDispatcher_CHECKER},  // its bitmap: trims the free units
};

// Compares each pair of rows at compile time. dispatcher_of stops at the first match, so a
// duplicate number would silently hide the later row; the static_assert below turns that into a
// build error.
constexpr bool routes_unique()
{
    for (size_t i = 0; i < std::size(kRoutes); ++i)
        for (size_t j = i + 1; j < std::size(kRoutes); ++j)
            if (kRoutes[i].number == kRoutes[j].number) return false;
    return true;
}
static_assert(routes_unique(), "a portable number has one dispatcher");

// Linear search of kRoutes. The answer none is not a failure: the request entry then runs the
// gates and, if they pass, tries the raw codes.
ioctl_dispatcher dispatcher_of(uint32_t number)
{
    for (const ioctl_route& r : kRoutes)
        if (r.number == number) return r.dispatcher;
    return ioctl_dispatcher::none;
}

// Translates a result of zero or more, or a negative errno. The byte count from the translation is
// passed on only for a non-negative result, so a failed request reports 0 bytes.
NTSTATUS to_ntstatus(int result, uint64_t* information)
{
    uint32_t bytes = 0;
    NTSTATUS st = kvkl_errno_to_ntstatus(result, &bytes, 1);
    *information = result >= 0 ? bytes : 0;
    return st;
}

// Null unless the pipeline exists and has been started. The index is not checked here: the caller
// must have bounded it, as vkl_evt_io_device_control does.
nand_dev* pipeline_channel(FDO_CONTEXT* fdo, uint32_t pipeline)
{
    vkl_fdo_pipeline* p = &fdo->pipes[pipeline];
    if (!p->pipeline || !p->started) return nullptr;
    return pellix_card_layer().channel(p->pipeline);
}

// The pipeline's block device, held against a detach while a request uses it.
struct bdev_hold {
    // Stays null when there is no started channel or the hold yields no device, so users of the
    // hold test it first.
    vkl_bdev* bdev = nullptr;
    bdev_hold(FDO_CONTEXT* fdo, uint32_t pipeline)
    {
        if (nand_dev* channel = pipeline_channel(fdo, pipeline)) bdev = vkl_checker_bdev().hold(channel);
    }
    ~bdev_hold()
    {
        if (bdev) vkl_checker_bdev().release(bdev);
    }
    // A copy would release the same hold twice, so copying is ruled out.
    bdev_hold(const bdev_hold&) = delete;
    bdev_hold& operator=(const bdev_hold&) = delete;
};

// A power of two has a single bit set, so u & (u - 1) clears it to 0: 8 & 7 is 0 and passes, 12 &
// 11 is 8 and fails. The lower bound matters because 0 would pass the bit test too.
bool pow2_unit(uint32_t u) { return u >= 1 && u <= 128 && (u & (u - 1)) == 0; }

int checker_message(uintptr_t user)
{
    varkel_ioctl_checker_message m;
    if (kvkl_copy_from_user(&m, reinterpret_cast<const void*>(user), sizeof m)) return -EFAULT;
    if (m.message[0] == '\0') {
        kvkl_print("message cannot be empty, returning error to vklchkdrv\n", KVKL_LOG_ERROR);
        return -EINVAL;
    }
    // The text is printed with %s below, which reads up to a terminator; one must therefore lie
    // inside the array. The test runs on the local copy, which the caller can no longer change.
    if (!std::memchr(m.message, '\0', sizeof m.message)) {
        kvkl_print("message must be NULL terminated, returning error to vklchkdrv\n", KVKL_LOG_ERROR);
        return -EINVAL;
    }
    kvkl_print("%s\n", m.kind == 1 ? KVKL_LOG_WARN : m.kind == 2 ? KVKL_LOG_ERROR : KVKL_LOG_VERBOSE, m.message);
    return 0;
}

int pci_config(uint32_t number, uintptr_t user)
{
    varkel_ioctl_pci_config r;
    if (kvkl_copy_from_user(&r, reinterpret_cast<const void*>(user), sizeof r)) return -EFAULT;
    // Width is a code, not a byte count: 1 needs an even offset and 2 an offset divisible by 4.
    // Width 2 at offset 6 is refused because 6 & 3 is 2, while offset 8 passes.
    if (r.offset > 255 || r.width > 2 || r.valid != 1 || (r.width == 1 && (r.offset & 1)) ||
        (r.width == 2 && (r.offset & 3)))
        return -EINVAL;
    // The configuration port keeps 8 bits of bus, 5 of device and 3 of
    // function: larger values would silently address another function.
    if (r.bus > 0xFF || r.device > 31 || r.function > 7) return -EINVAL;
    // Both accesses below pass a literal 0 as their first argument, so a request for another
    // domain is refused rather than redirected.
    if (r.domain != 0) return -EFAULT;
    const int size = static_cast<int>(r.width);
    if (number == VARKEL_IOCTL_WRITE_PCI_CONFIG) {
        if (kvkl_pci_config_write(0, static_cast<uint8_t>(r.bus), static_cast<uint8_t>(r.device),
                                  static_cast<uint8_t>(r.function), r.offset, size, 0, r.value))
            return -EFAULT;
        // A write returns here without touching the caller's record; only a read copies it back,
        // with the value filled in.
        return 0;
    }
    uint32_t v = 0;
    if (kvkl_pci_config_read(0, static_cast<uint8_t>(r.bus), static_cast<uint8_t>(r.device),
                             static_cast<uint8_t>(r.function), r.offset, size, 0, &v))
        return -EFAULT;
    r.value = v;
    if (kvkl_copy_to_user(reinterpret_cast<void*>(user), &r, sizeof r)) return -EFAULT;
    return 0;
}

// Gives the address of the device's bitmap pointer, not the bitmap. Callers therefore test two
// levels: no slot, and a slot that holds no bitmap.
vkl_check_bitmap** bitmap_slot(vkl_bdev* bdev) { return bdev ? vkl_checker_bdev().bitmap_slot(bdev) : nullptr; }

bool bdev_running(vkl_bdev* bdev) { return bdev && vkl_checker_bdev().running(bdev); }

int checker_range(vkl_fdo_pipeline* p, vkl_bdev* b, uintptr_t user)
{
    if (!p->disk_device || !b) return -1;
    varkel_ioctl_checker_range r;
    if (kvkl_copy_from_user(&r, reinterpret_cast<const void*>(user), sizeof r)) return -EFAULT;
    if (r.unit_count == 0 || !pow2_unit(r.unit_size)) return -EINVAL;
    const uint64_t disk = vkl_checker_bdev().disk_sectors(b);
    // (start + count) x unit size + offset, each step checked for overflow.
    uint64_t end;
    // With start 10, count 6, unit size 8 and offset 16 the end is (10 + 6) x 8 + 16 = 144, so a
    // disk of 144 sectors is just large enough. Without the overflow checks a huge start could
    // wrap to a small end and pass.
    if (__builtin_add_overflow(r.start_unit, static_cast<uint64_t>(r.unit_count), &end) ||
        __builtin_mul_overflow(end, static_cast<uint64_t>(r.unit_size), &end) ||
        __builtin_add_overflow(end, r.offset, &end) || end > disk)
        return -EINVAL;
    if (!bdev_running(b)) return -1;
    vkl_check_bitmap** slot = bitmap_slot(b);
    if (!slot || !*slot) return -1;
    {
        // The scope closes before vkl_check_bitmap_set_range is called, because that function
        // takes the same mutex and std::mutex is not recursive.
        std::lock_guard<std::mutex> g(g_checker_lock);
        if ((*slot)->active) {
            // A second range request ends the check that is running.
            (*slot)->active = 0;
            // The new range is not set up by this call. The caller has to send it again, and that
            // request then finds no active check.
            return -1;
        }
    }
    const uint32_t ratio = vkl_checker_bdev().sector_ratio(b);
    return vkl_check_bitmap_set_range(*slot, &r, ratio, disk);
}

// Trims every run of units that is neither in use nor written, then ends the check.
int checker_trim_free(vkl_bdev* b, const uint64_t* caller_bits, uint32_t bit_count, uint32_t parallel)
{
    // The slot and its bitmap must exist; checker_bitmap tests both before it calls here.
    vkl_check_bitmap* ctx = *bitmap_slot(b);
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // The range being checked, as it stands now: every batch is read under
    // the lock and only while this check still runs (a range request ends
    // it, and may set another range, meanwhile), so that no unit of another
    // range, or of a bitmap cleared since, is taken for free.
    uint64_t unit_count, first_sector;
    uint32_t unit_size, generation;
    {
        std::lock_guard<std::mutex> g(g_checker_lock);
        // Rounds up to whole 64-bit words: 65 bits take 2 words. caller_bits must hold that many.
        const uint64_t words = (static_cast<uint64_t>(bit_count) + 63) / 64;
        // Bits are only added, so a unit marked through VklCheckBitmapMarkRange stays in use even
        // if the caller's bitmap shows it as free.
        for (uint64_t w = 0; w < words; ++w) ctx->bitmap[w] |= caller_bits[w];
        unit_count = ctx->unit_count;
        unit_size = ctx->unit_size;
        first_sector = ctx->first_sector;
        // Each successful range setup raises the generation, so a changed value later means that
        // the bitmap describes another range, even if a check is active again.
        generation = ctx->generation;
    }
    if (parallel > kMaxTrimParallel) parallel = kMaxTrimParallel;
    // At least one run per batch is needed for progress: with 0 the inner loop would never run,
    // pos would stay put and the outer loop would not end.
    if (parallel == 0) parallel = 1;
    uint64_t pos = 0;
    bool ended = false;
    while (pos < unit_count && !ended) {
        runs.clear();
        {
            std::lock_guard<std::mutex> g(g_checker_lock);
            ended = !ctx->active || ctx->generation != generation;
            // Skips units in use, then takes the following clear ones as a run. With 8 units and
            // bits 0, 1 and 4 set, the runs are (2, 2) and (5, 3), as start and length. pos
            // carries over between batches, so no unit is scanned twice.
            while (!ended && pos < unit_count && runs.size() < parallel) {
                while (pos < unit_count && (ctx->bitmap[pos / 64] >> (pos % 64) & 1)) ++pos;
                const uint64_t start = pos;
                while (pos < unit_count && !(ctx->bitmap[pos / 64] >> (pos % 64) & 1)) ++pos;
                // When the remaining units are all in use, start equals unit_count and there is no
                // run to add.
                if (pos > start) runs.emplace_back(start, pos - start);
            }
        }
        for (const auto& [start, len] : runs) {
            // unit_size and first_sector already include the sector ratio, so no further scaling
            // is needed. With a unit of 64 and first sector 768, the run (2, 2) starts at sector
            // 896 and covers 128.
            const uint64_t sector = uint64_t{unit_size} * start + first_sector;
            const uint64_t count = static_cast<uint64_t>(unit_size) * len;
            vkl_checker_bdev().discard(b, sector, count);
        }
    }
    std::lock_guard<std::mutex> g(g_checker_lock);
    // Clears the flag only for the check this call began with; a range set up meanwhile has its
    // own generation and stays active.
    if (ctx->generation == generation) ctx->active = 0;
    return ended ? -1 : 0;
}

int checker_bitmap(vkl_fdo_pipeline* p, vkl_bdev* b, uintptr_t user)
{
    if (!p->disk_device || !b) return -1;
    varkel_ioctl_checker_bitmap h;
    if (kvkl_copy_from_user(&h, reinterpret_cast<const void*>(user), sizeof h)) return -EFAULT;
    if (h.bit_count == 0) return -EINVAL;
    vkl_check_bitmap** slot = bitmap_slot(b);
    if (!bdev_running(b) || !slot || !*slot || !(*slot)->active) return -1;
    // Checked before the caller's bitmap is fetched, so that its size never
    // decides how much memory is taken.
    if (h.bit_count != (*slot)->unit_count) {
        (*slot)->active = 0;
        return -EINVAL;
    }
    // Whole 64-bit words, as checker_trim_free reads them: 65 bits give 16 bytes. The bits follow
    // directly after the header in the caller's buffer.
    const size_t bytes = (static_cast<size_t>(h.bit_count) + 63) / 64 * 8;
    auto* bits = static_cast<uint64_t*>(kvkl_malloc(bytes, KVKL_TAG_VALUE));
    if (!bits) return -ENOMEM;
    int r = 0;
    // A failed copy leaves the check active, since only checker_trim_free would end it, so the
    // bitmap request can be repeated.
    if (kvkl_copy_from_user(bits, reinterpret_cast<const void*>(user + sizeof h), bytes))
        r = -EFAULT;
    else
        r = checker_trim_free(b, bits, h.bit_count, h.parallel);
    kvkl_free(bits);
    return r;
}

}  // namespace

// ---- checker bitmap ------------------------------------------------------------------

int vkl_check_bitmap_set_range(vkl_check_bitmap* ctx, const varkel_ioctl_checker_range* r, uint32_t ratio,
                               uint64_t disk_sectors)
{
    // Repeats the caller's argument checks so that the function holds its own preconditions. A
    // nonzero count, unit and ratio also make covered at least 1, so covered - 1 below cannot
    // wrap.
    if (r->unit_count == 0 || !pow2_unit(r->unit_size) || ratio == 0) return -EINVAL;
    uint64_t end;
    if (__builtin_add_overflow(r->start_unit, static_cast<uint64_t>(r->unit_count), &end) ||
        __builtin_mul_overflow(end, static_cast<uint64_t>(r->unit_size), &end) ||
        __builtin_add_overflow(end, r->offset, &end) || end > disk_sectors)
        return -EINVAL;
    uint64_t base, unit, start_sector, first, covered, last;
    // Scales the caller's sectors by ratio. For start 10, count 6, unit 8, offset 16 and ratio 8:
    // base is 128, unit 64, start_sector 640, first 768, covered 384 and last 1151. last is
    // inclusive. The unit must fit 32 bits because the context stores it that way.
    if (__builtin_mul_overflow(static_cast<uint64_t>(ratio), r->offset, &base) ||
        __builtin_mul_overflow(static_cast<uint64_t>(r->unit_size), static_cast<uint64_t>(ratio), &unit) ||
        unit > UINT32_MAX || __builtin_mul_overflow(unit, r->start_unit, &start_sector) ||
        __builtin_add_overflow(start_sector, base, &first) ||
        __builtin_mul_overflow(unit, static_cast<uint64_t>(r->unit_count), &covered) ||
        __builtin_add_overflow(first, covered - 1, &last))
        return -EINVAL;
    const uint64_t bytes = (static_cast<uint64_t>(r->unit_count) + 63) / 64 * 8;
    std::lock_guard<std::mutex> g(g_checker_lock);
    // A buffer that is large enough is reused and keeps its recorded size. All of it is cleared,
    // so no mark of an earlier range survives.
    if (ctx->bitmap && ctx->bitmap_bytes >= bytes) {
        std::memset(ctx->bitmap, 0, ctx->bitmap_bytes);
    } else {
        kvkl_free(ctx->bitmap);
        ctx->bitmap = static_cast<uint64_t*>(kvkl_zalloc(bytes, KVKL_TAG_KOBJ));
        // The size drops to 0 together with a null pointer, so a later request allocates again
        // instead of trusting the old size.
        ctx->bitmap_bytes = ctx->bitmap ? bytes : 0;
        if (!ctx->bitmap) return -ENOMEM;
    }
    ctx->base = base;
    ctx->unit_size = static_cast<uint32_t>(unit);
    ctx->start_unit = r->start_unit;
    ctx->unit_count = r->unit_count;
    ctx->start_sector = start_sector;
    ctx->first_sector = first;
    ctx->last_sector = last;
    ctx->sectors = covered;
    ctx->active = 1;
    // Raised under the lock together with the new fields, which lets a running checker_trim_free
    // notice at its next batch that its range is gone.
    ctx->generation++;
    return 0;
}

int VklCheckBitmapMarkRange(vkl_check_bitmap* ctx, const vkl_sector_range* range)
{
    // An empty range must leave here, because count - 1 below would wrap.
    if (!ctx || !ctx->active || range->count == 0) return 0;
    uint64_t end;  // inclusive
    // A range running past the 64-bit limit is cut off at the largest sector, not wrapped to a low
    // one.
    if (__builtin_add_overflow(range->start, static_cast<uint64_t>(range->count) - 1, &end)) end = UINT64_MAX;
    if (end < ctx->first_sector || range->start > ctx->last_sector) return 0;
    // Clamps to the checked sectors, which keeps the subtractions below from going negative.
    const uint64_t lo = range->start > ctx->first_sector ? range->start : ctx->first_sector;
    const uint64_t hi = end < ctx->last_sector ? end : ctx->last_sector;
    // Turns sectors into bit positions relative to start_unit. With base 128, unit 64 and
    // start_unit 10, sectors 800 to 839 give 672 / 64 - 10 = 0 and 711 / 64 - 10 = 1, so units 0
    // and 1 are marked. A unit touched only in part counts as used.
    const uint64_t first = (lo - ctx->base) / ctx->unit_size - ctx->start_unit;
    const uint64_t last = (hi - ctx->base) / ctx->unit_size - ctx->start_unit;
    std::lock_guard<std::mutex> g(g_checker_lock);
    for (uint64_t u = first; u <= last && u < ctx->unit_count; ++u) ctx->bitmap[u / 64] |= uint64_t{1} << (u % 64);
    return 0;
}

// ---- request entry -----------------------------------------------------------------------

bool vkl_ioctl_portable_number(uint32_t code, uint32_t in_len, uint32_t* number)
{
    // The output is written only on success; on false the caller keeps its own value. The input
    // length takes part in both the test and the rebuilt number.
    if (!varkel_ioctl_code_is_portable(code, in_len)) return false;
    *number = varkel_ioctl_rebuild(code, in_len);
    return true;
}

int vkl_ioctl_checker(FDO_CONTEXT* fdo, uint32_t pipeline, uint32_t number, uintptr_t user)
{
    vkl_fdo_pipeline* p = &fdo->pipes[pipeline];
    switch (number) {
    case VARKEL_IOCTL_CHECKER_BITMAP: {
        // The hold lasts until the handler has returned, so it spans the discards made for a
        // bitmap request.
        bdev_hold h(fdo, pipeline);
        return checker_bitmap(p, h.bdev, user);
    }
    case VARKEL_IOCTL_CHECKER_RANGE: {
        bdev_hold h(fdo, pipeline);
        return checker_range(p, h.bdev, user);
    }
    case VARKEL_IOCTL_READ_PCI_CONFIG:
    case VARKEL_IOCTL_WRITE_PCI_CONFIG: return pci_config(number, user);
    case VARKEL_IOCTL_CHECKER_MESSAGE: return checker_message(user);
    default: return -ENOTTY;
    }
}

// On return, complete is 1 if the caller still has to complete the request and 0 if it was
// completed here. An unknown code leaves it at 1 and returns -ENOTTY.
int vkl_ioctl_raw_code(FDO_CONTEXT* fdo, uint32_t pipeline, vkl_wdf_request* req, uint32_t code, int* complete)
{
    *complete = 1;
    vkl_fdo_pipeline* p = &fdo->pipes[pipeline];
    if (code == VARKEL_IOCTL_CHECKER_BLOCK_IO) {
        *complete = 0;
        varkel_ioctl_checker_block_io in;
        uint64_t info = 0;
        int r;
        if (req->in_len < sizeof in || kvkl_copy_from_user(&in, reinterpret_cast<const void*>(req->in_buffer), 12))
            r = req->in_len < sizeof in ? -EINVAL : -EFAULT;
        else {
            bdev_hold h(fdo, pipeline);
            if (!h.bdev) {
                r = -ENOMEM;  // no block request can be had
            } else {
                // Only sectors of the disk: the range is the caller's.
                const uint64_t disk = vkl_checker_bdev().disk_sectors(h.bdev);
                const uint32_t ratio = vkl_checker_bdev().sector_ratio(h.bdev);
                uint64_t limit, end;
                // The disk size is scaled by ratio, with 0 taken as 1, to match the sectors that
                // discard is given. A disk of 1000 with ratio 8 has a limit of 8000: start 7990
                // with count 10 passes, count 11 does not.
                if (__builtin_mul_overflow(disk, uint64_t{ratio ? ratio : 1u}, &limit) ||
                    __builtin_add_overflow(in.start_sector, uint64_t{in.sector_count}, &end) || end > limit)
                    r = -EINVAL;
                else
                    r = vkl_checker_bdev().discard(h.bdev, in.start_sector, in.sector_count);
            }
        }
        vkl_wdf_request_complete(req, to_ntstatus(r < 0 ? r : 0, &info), 0);
        return 0;
    }
    if (code == VARKEL_IOCTL_GET_CACHE_INTERFACE) {
        *complete = 0;
        NTSTATUS st;
        // The first condition that fails decides the status, and the output buffer is written only
        // when none does.
        if (!p->bdev)
            st = kStatusDeviceBusy;
        else if (!vkl_checker_bdev().caching_client(p->bdev))
            st = kStatusNotFound;
        else if (!p->disk_device)
            st = kStatusInvalidDeviceState;
        else if (req->out_len < sizeof(varkel_cache_interface))
            st = kStatusBufferTooSmall;
        else if (!req->in_process)
            st = kStatusAccessDenied;  // driver pointers never leave the host process
        else {
            auto* out = reinterpret_cast<varkel_cache_interface*>(req->out_buffer);
            out->block_device = reinterpret_cast<uintptr_t>(p->bdev);
            out->disk_device = reinterpret_cast<uintptr_t>(p->disk_device);
            out->call_entry = reinterpret_cast<uintptr_t>(&vkl_cache_client_call);
            vkl_wdf_request_complete(req, STATUS_SUCCESS, sizeof(varkel_cache_interface));
            return 0;
        }
        vkl_wdf_request_complete(req, st, 0);
        return 0;
    }
    return -ENOTTY;
}

// Entry point whose address is handed out as call_entry by the cache interface request. For the
// version call, record must have room for a varkel_cache_call_version.
int vkl_cache_client_call(vkl_bdev* bdev, uint32_t number, void* record)
{
    switch (number) {
    case VARKEL_CACHE_CALL_GET_VERSION: {
        varkel_cache_call_version v{VARKEL_CACHE_CLIENT_VERSION, 0, 0};
        std::memcpy(record, &v, sizeof v);
        return 0;
    }
    case VARKEL_CACHE_CALL_RESET:
    case VARKEL_CACHE_CALL_REGISTER:
        // The client's callbacks are the block device's own.
        return vkl_cache_client_dispatch(bdev, number, record);
    default: return -ENOTTY;
    }
}

void vkl_evt_io_device_control(vkl_wdf_device* dev, vkl_wdf_request* req)
{
    FDO_CONTEXT* fdo = dev->context;
    if (!dev->wdm_device || !fdo || !req->file) {
        vkl_wdf_request_complete(req, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    // The opener's index counts only on a card with several pipelines; otherwise pipeline 0 is
    // used.
    uint32_t pipeline = fdo->pipeline_count > 1 ? req->file->pipeline_index : 0;
    if (pipeline >= VKL_MAX_PIPELINES || (fdo->pipeline_count && pipeline >= fdo->pipeline_count)) {
        vkl_wdf_request_complete(req, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    vkl_fdo_pipeline* p = &fdo->pipes[pipeline];
    // One address serves both directions: handlers read their arguments from it and write answers
    // to it. The output buffer wins when both are present.
    const uintptr_t user = req->out_buffer ? req->out_buffer : req->in_buffer;
    uint32_t number = 0;
    const bool portable = vkl_ioctl_portable_number(req->code, req->in_len, &number);
    int result = -ENOTTY;
    bool raw_code = !portable;  // a code that carries no portable number
    if (portable) {
        if (number == VARKEL_IOCTL_ATTACH && !p->bdev)
            kvkl_print("%s: Attempting to attach Pellix.", KVKL_LOG_INFO, p->label);
        // The disk goes before its block device; a disk that could not be
        // removed may still have requests on the device, so the detach
        // does not run.
        bool removal_failed = false;
        // A disk a client holds open is not taken from under it: the detach
        // is refused as busy unless forced (flag 2).
        uint32_t detach_flags = 0;
        if (number == VARKEL_IOCTL_DETACH && p->disk_device &&
            kvkl_copy_from_user(&detach_flags, reinterpret_cast<void*>(user), sizeof detach_flags) == 0 &&
            !(detach_flags & 2u) && vkl_disk_layer().in_use(fdo, pipeline)) {
            kvkl_print("%s: Detach refused: the disk is in use.\n", KVKL_LOG_ERROR, p->label);
            removal_failed = true;
            result = -EBUSY;
        }
        if (!removal_failed && number == VARKEL_IOCTL_DETACH && p->disk_device &&
            vkl_disk_layer().remove(fdo, pipeline) != 0) {
            kvkl_print("%s: Error on bus-rescan during detach. 0x%x", KVKL_LOG_ERROR, p->label,
                       talvex::NT_STATUS_UNSUCCESSFUL);
            removal_failed = true;
            result = -EBUSY;
        }
        // Without a started channel the gates refuse every portable
        // request (EINVAL), so that no other dispatcher serves what they
        // would have had to pass.
        nand_dev* channel = pipeline_channel(fdo, pipeline);
        if (!removal_failed) {
            switch (dispatcher_of(number)) {
            case ioctl_dispatcher::channel:
                // The opener identifies the caller to requests that share the channel.
                vkl_ctl_set_caller(req->file);
                result = control_ioctl(channel, number, reinterpret_cast<void*>(user));
                // Cleared at once, so the opener is not left set as the caller after its request
                // has ended.
                vkl_ctl_set_caller(nullptr);
                break;
            case ioctl_dispatcher::checker:
                // control_ioctl is not called on this path, so the gates are run explicitly before
                // the checker sees the number.
                result = control_ioctl_gate(channel, number);
                if (result == 0) result = vkl_ioctl_checker(fdo, pipeline, number, user);
                break;
            case ioctl_dispatcher::none:
                result = control_ioctl_gate(channel, number);
                // Only a number that passes the gates is tried as a raw code; otherwise the gate's
                // error is the answer.
                raw_code = result == 0;
                break;
            }
        }
    }
    if (raw_code) {
        int complete = 1;
        result = vkl_ioctl_raw_code(fdo, pipeline, req, req->code, &complete);
        // The request has already been completed by the raw code, and completing it again below
        // would be a second completion.
        if (!complete) return;
    }
    if (result == -ENOTTY)
        kvkl_print("%s: Unhandled ioctl: windows: 0x%x, linux: 0x%x\n", KVKL_LOG_VERBOSE, p->label, req->code,
                   portable ? number : 0u);
    if (portable && result >= 0) {
        nand_dev* channel = pipeline_channel(fdo, pipeline);
        if (number == VARKEL_IOCTL_ATTACH && channel) {
            // The card's child scan (its start thread) reads the pipeline's
            // device beside this request: the pointer moves atomically.
            __atomic_store_n(&p->bdev, vkl_checker_bdev().channel_bdev(channel), __ATOMIC_RELEASE);
            if (p->bdev && vkl_checker_bdev().present_as_disk(p->bdev)) {
                // Reset before the rescan: a signal from the new disk could otherwise arrive first
                // and be wiped out, leaving the wait to run into its timeout.
                kvkl_event_reset(&p->disk_created);
                vkl_disk_layer().rescan(fdo);
                // Being woken is not enough: disk_present must also be set for the attach to count
                // as successful.
                if (kvkl_event_wait(&p->disk_created, static_cast<int64_t>(vkl_disk_create_wait_us), 0) == 1 &&
                    p->disk_present) {
                    kvkl_print("%s: Pellix was successfully loaded and attached to the system.", KVKL_LOG_INFO,
                               p->label);
                } else {
                    // The block device is attached and stays so, but its disk
                    // is missing: the caller is told (EPERM) rather than
                    // given a success with no disk; a detach and attach
                    // bring it back.
                    kvkl_print("%s: Time out waiting for device PDO creation.", KVKL_LOG_ERROR, p->label);
                    result = -EPERM;
                }
            }
        } else if (number == VARKEL_IOCTL_DETACH) {
            // Reached only after the detach has succeeded, so a refused or failed one keeps the
            // pointer.
            __atomic_store_n(&p->bdev, nullptr, __ATOMIC_RELEASE);
        }
    }
    uint64_t info = 0;
    // -ENOTTY is mapped by hand to the invalid-request status and leaves the byte count at 0;
    // other results go through to_ntstatus.
    NTSTATUS st = result == -ENOTTY ? kStatusInvalidDeviceRequest : to_ntstatus(result, &info);
    vkl_wdf_request_complete(req, st, info);
}
