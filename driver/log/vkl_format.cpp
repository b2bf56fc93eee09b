// The low-level format: its start, its thread with every step, progress,
// abort, and the flash layer's driver-load set-up.
#include "driver/log/vkl_format.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/board/lebmap.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/board/upgrade.h"
#include "driver/channel/chan_hooks.h"
#include "driver/channel/vkl_channel_lock.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/sync_append_point.h"
#include "driver/channel/sync_helpers.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log_chan.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_record.h"
#include "driver/log/vkl_recover.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

// The NV data copies the openers a format writes and reads them by offset.
static_assert(sizeof(vkl_eb_opener) == PELLIX_NVDATA_OPENER_BYTES);
static_assert(offsetof(vkl_eb_opener, payload) == PELLIX_NVDATA_OPENER_OFFSET);
static_assert(offsetof(vkl_eb_opener, format_version) == PELLIX_OPENER_FORMAT_VERSION);
static_assert(offsetof(vkl_eb_opener, rescan_level) == PELLIX_OPENER_RESCAN_LEVEL);
static_assert(offsetof(vkl_eb_opener, features) == PELLIX_OPENER_FEATURES);
static_assert(offsetof(vkl_eb_opener, volume_id) == PELLIX_OPENER_VOLUME_ID);
static_assert(offsetof(vkl_eb_opener, sector_size) == PELLIX_OPENER_SECTOR_SIZE);
static_assert(offsetof(vkl_eb_opener, capacity) == PELLIX_OPENER_CAPACITY);
static_assert(offsetof(vkl_eb_opener, format_flags) == PELLIX_OPENER_FORMAT_FLAGS);
static_assert(offsetof(vkl_eb_opener, sequence) == PELLIX_OPENER_SEQUENCE);

namespace {

constexpr uint16_t NONE = 0xFFFF;
constexpr const char* HOLDER = "format";

// Driver-wide: the running formats and the id counter.
kvkl_spinlock g_list_lock;
kvkl_list_entry g_formats;
uint32_t g_next_id = VKL_FORMAT_FIRST_ID;
bool g_ready = false;

void ensure_list()
{
    // Driver entry sets the list up; tests that start formats without it get
    // the same state on first use (single-threaded there).
    if (!g_ready) {
        kvkl_spin_lock_init(&g_list_lock);
        kvkl_list_init(&g_formats);
        g_ready = true;
    }
}

int op_nothing(nand_dev*, uint32_t) { return 0; }
int op_nothing_groom(nand_dev*, uint32_t, int) { return 0; }

const vkl_log_chan_ops format_ops = {
    nullptr, vkl_format_next_eb,  nullptr, op_nothing, op_nothing_groom, nullptr,
    nullptr, vkl_format_progress, nullptr, nullptr,    nullptr,
};

const char* name_of(nand_dev* dev) { return pellix_dev_name(dev); }

vkl_format_ctx* ctx_of(nand_dev* dev)
{
    const vkl_format_chan* fc = dev->format_rec.peek();
    return fc ? static_cast<vkl_format_ctx*>(fc->format_ctx.load(std::memory_order_acquire)) : nullptr;
}

void list_remove(vkl_format_ctx* ctx)
{
    kvkl_spin_lock(&g_list_lock);
    if (!kvkl_list_empty(&ctx->link)) {
        kvkl_list_remove(&ctx->link);
        kvkl_list_init(&ctx->link);
    }
    kvkl_spin_unlock(&g_list_lock);
}

void ctx_free(vkl_format_ctx* ctx)
{
    kvkl_free(ctx->ebs);
    kvkl_free(ctx->opener_buffer);
    kvkl_free(ctx->page_buffer);
    kvkl_free(ctx->counts);
    kvkl_free(ctx);
}

bool aborted(vkl_format_ctx* ctx) { return __atomic_load_n(&ctx->abort, __ATOMIC_ACQUIRE) != 0; }

// The channel's issue path reads its operation table under the issue lock.
void set_ops(nand_dev* dev, vkl_format_ctx* ctx, const vkl_log_chan_ops* ops)
{
    kvkl_spin_lock(&dev->issue_lock);
    kvkl_spin_lock(&g_list_lock);
    vkl_format_chan_of(dev)->format_ctx.store(ctx, std::memory_order_release);
    dev->log_ops = ops;
    kvkl_spin_unlock(&g_list_lock);
    kvkl_spin_unlock(&dev->issue_lock);
}

void publish(nand_dev* dev, vkl_format_ctx* ctx, const vkl_log_chan_ops* ops)
{
    set_ops(dev, ctx, ops);
    vkl_format_chan_of(dev)->format_marker.store(uint32_t(VKL_FORMAT_MARKER), std::memory_order_release);
    vkl_format_chan_of(dev)->format_id.store(ctx->id, std::memory_order_release);
}

pellix_log_layout layout_of(const vkl_format_ctx* ctx)
{
    const vkl_log_geometry& g = ctx->geometry;
    return {g.opener_bytes, g.closer_bytes, g.sector_bytes, g.packet_bytes};
}

void build_opener(vkl_format_ctx* ctx, void* buffer)
{
    nand_dev* dev = ctx->dev;
    vkl_eb_opener* o = nullptr;
    vkl_eb_opener_write(dev, buffer, ctx->last_opener_eb, &ctx->geometry, &o);
    const varkel_ioctl_format& r = ctx->request;
    o->format_flags = uint8_t((r.kind == VARKEL_FORMAT_KIND_CACHE ? VKL_EBO_FMT_CACHE : 0) |
                              (r.options[VARKEL_FORMAT_OPT_SPARSE] == VARKEL_FORMAT_SPARSE ? VKL_EBO_FMT_SPARSE : 0));
    o->sequence = ctx->next_sequence;
    ctx->next_sequence += VKL_EB_SEQUENCE_STEP;
    o->log_id = VKL_LOG_ID;
    o->capacity = r.capacity;
    o->format_param = r.param;
    o->volume_id[0] = r.volume_id[0];
    o->volume_id[1] = r.volume_id[1];
    o->rescan_level = r.options[VARKEL_FORMAT_OPT_RESCAN];
    o->erasing_eb = NONE;
    o->format_sequence = ctx->format_sequence;
    o->features = uint8_t((r.options[VARKEL_FORMAT_OPT_TRIM] ? VKL_EBO_FEAT_PERSISTENT_TRIM : 0) |
                          (r.options[VARKEL_FORMAT_OPT_ATOMIC] ? VKL_EBO_FEAT_ATOMIC : 0));
    if (pellix_eb_info* info = pellix_eb_info_get(dev, ctx->last_opener_eb)) info->erase_time = o->write_time;
    // The NV data learns that the card was formatted; the first opener of the
    // format becomes the NV record's newest opener (what the format
    // description reports).
    pellix_nvdata_update(dev->pipeline, 1);
    pellix_nvdata_stamp_header(dev->pipeline, o, ctx->openers == 0 ? 1 : 0);
    ctx->openers++;
    vkl_record_encode_kind(VKL_REC_EB_OPENER, o, o);
}

// Makes sure an erased and verified EB waits for the next opener.
int ensure_next(vkl_format_ctx* ctx)
{
    if (ctx->next_eb != NONE) return 0;
    nand_dev* dev = ctx->dev;
    uint16_t e = ctx->cursor;
    // The next candidate: past the cursor, not written, not done.
    for (;;) {
        while (e < dev->num_erase_blocks && (!vkl_format_usable(dev, e) || ctx->ebs[e].opener_written)) e++;
        if (e >= dev->num_erase_blocks) {
            kvkl_print("%s: Not enough good EBs to format.\n", KVKL_LOG_ERROR, name_of(dev));
            return -ENOSPC;
        }
        if (ctx->ebs[e].done && ctx->ebs[e].state == VKL_FMT_EB_FINISHED) {
            // Erased by a batch already: usable as it is.
            break;
        }
        int r = vkl_format_prepare_eb(ctx, &e);
        if (r) return r;
        if (!ctx->ebs[e].opener_written) break;
    }
    ctx->next_eb = e;
    ctx->cursor = e;
    return 0;
}

int write_leb_record(vkl_format_ctx* ctx, uint16_t eb, int erased)
{
    int r = ensure_next(ctx);
    if (r) return r;
    r = vkl_write_leb_record(&ctx->dev, eb, erased, VARKEL_SYNC_QUEUE_HEAD);
    if (r) kvkl_print("%s: Format failed to save record for LEB %d\n", KVKL_LOG_ERROR, name_of(ctx->dev), int(eb));
    return r;
}

// The thread's work on flash: the first opener, a record for every LEB, the
// erases, their verification, the map and the closing stamp.
int format_run(vkl_format_ctx* ctx)
{
    nand_dev* dev = ctx->dev;
    const char* name = name_of(dev);
    const uint32_t n = dev->num_erase_blocks;
    const uint32_t batch =
        ctx->geometry.packet_bytes ? std::max(1u, ctx->geometry.opener_bytes / ctx->geometry.packet_bytes) : 1;

    // The first usable EB takes the first opener.
    uint16_t first = NONE;
    int r = vkl_format_prepare_eb(ctx, &first);
    if (r) return r;
    ctx->next_eb = first;
    ctx->cursor = first;
    const pellix_log_layout layout = layout_of(ctx);
    r = varkel_sync_advance_append_point(dev, &layout, NONE, nullptr);
    if (r || pellix_addr_leb(pellix_append_point(dev)) != first) {
        kvkl_print("%s: Format was unable to save the EBO to EB %d (error %d)\n", KVKL_LOG_ERROR, name, int(first), r);
        return r ? r : -EIO;
    }

    // An LEB record for every EB of the map.
    for (uint32_t e = 0; e < n && e < NONE; e++) {
        const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, e);
        if (!rec || rec->role == PELLIX_LEB_ROLE_REMOVED) continue;
        if (aborted(ctx)) return -EINTR;
        r = write_leb_record(ctx, uint16_t(e), 0);
        if (r) return r;
    }

    // In batches: erased LEB records on flash before their EBs are erased.
    for (uint32_t from = first; from < n;) {
        if (aborted(ctx)) return -EINTR;
        r = ensure_next(ctx);
        if (r) return r;
        uint16_t members[512];
        uint32_t count = 0;
        uint32_t e = from;
        for (; e < n && count < batch && count < 512; e++) {
            if (!vkl_format_usable(dev, e) || ctx->ebs[e].opener_written) continue;
            if (pellix_eb_info* info = pellix_eb_info_get(dev, e))
                info->erase_time = uint32_t(kvkl_system_time() / 10000000ull - 11644473600ull);
            // The record carries the count the EB has once erased: an EB the
            // search for the next opener EB erased already has it.
            r = write_leb_record(ctx, uint16_t(e), ctx->ebs[e].done ? 0 : 1);
            if (r) return r;
            members[count++] = uint16_t(e);
        }
        from = e;
        r = varkel_sync_barrier(&ctx->dev, VARKEL_SYNC_DURABLE);
        if (r) return r;
        for (uint32_t k = 0; k < count; k++) {
            if (aborted(ctx)) return -EINTR;
            if (ctx->ebs[members[k]].done) continue;
            vkl_format_erase_eb(ctx, members[k]);
            if (pellix_channel_failed(dev)) return -EIO;
        }
    }

    // Verification of the EBs whose erase flagged chips.
    pellix_lebmap* map = dev->lebmap;
    if (map) {
        kvkl_fast_mutex_lock(&map->mutex);
        map->defer_rewrite = 1;
        kvkl_fast_mutex_unlock(&map->mutex);
    }
    for (uint32_t pass = VKL_FMT_EB_VERIFY1; pass <= VKL_FMT_EB_VERIFY2 && r == 0; pass++) {
        bool again = true;
        while (again && r == 0) {
            again = false;
            for (uint32_t e = 0; e < n && e < NONE; e++) {
                if (!vkl_format_usable(dev, e) || ctx->ebs[e].state != pass) continue;
                if (aborted(ctx)) {
                    r = -EINTR;
                    break;
                }
                if (vkl_format_verify_step(ctx, uint16_t(e)) == -EAGAIN) again = true;
                if (pellix_channel_failed(dev)) {
                    r = -EIO;
                    break;
                }
            }
        }
    }
    // The deferred map changes go to flash once.
    if (map) {
        kvkl_fast_mutex_lock(&map->mutex);
        if (map->defer_rewrite) {
            map->defer_rewrite = 0;
            pellix_lebmap_rewrite_copies(dev, 0);
        }
        kvkl_fast_mutex_unlock(&map->mutex);
    }
    if (r) return r;

    // The stamp ends the fresh log; an aborted format leaves none.
    if (aborted(ctx)) return -EINTR;
    const vkl_packet_header stamp = vkl_packet_header_make(VKL_OP_FORMAT_STAMP, 0);
    r = varkel_sync_append(&ctx->dev, &stamp, sizeof stamp, VARKEL_SYNC_DURABLE_UNLESS_POWERCUT, nullptr, nullptr);
    if (r) kvkl_print("%s: Unable to stamp format.\n", KVKL_LOG_ERROR, name);
    return r;
}

}  // namespace

// ---- driver load ---------------------------------------------------------------------

const pellix_flash_hooks vkl_flash_channel_hooks = {
    .erase_count_recover = vkl_erase_count_recover,
    .format_abort = vkl_format_abort,
    .md_footprint = vkl_md_footprint,
    .log_attached = vkl_log_attached,
};

int vkl_ftl_global_init(void)
{
    pellix_flash_hooks_install(&vkl_flash_channel_hooks);
    g_ready = false;
    ensure_list();
    __atomic_store_n(&g_next_id, VKL_FORMAT_FIRST_ID, __ATOMIC_RELEASE);
    return vkl_mblk_pool_init();
}

// ---- channel-side operations ------------------------------------------------------------

int vkl_format_next_eb(nand_dev* dev, uint32_t* eb, void* opener_buffer, uint32_t* opener_bytes)
{
    vkl_format_ctx* ctx = ctx_of(dev);
    if (!ctx || ctx->next_eb == NONE) return -ENOSPC;
    const uint16_t e = ctx->next_eb;
    ctx->next_eb = NONE;
    ctx->last_opener_eb = e;
    ctx->ebs[e].opener_written = 1;
    vkl_format_split_words(dev, e);
    build_opener(ctx, opener_buffer);
    *eb = e;
    *opener_bytes = ctx->geometry.opener_bytes;
    return 0;
}

int vkl_format_progress(nand_dev* dev, int* percent)
{
    if (!g_ready) return -1;
    // Under the list's lock: the thread frees its context only after it
    // left the channel under that lock.
    kvkl_spin_lock(&g_list_lock);
    vkl_format_ctx* ctx = ctx_of(dev);
    const uint32_t left = ctx ? __atomic_load_n(&ctx->to_verify, __ATOMIC_ACQUIRE) : 0;
    // Of the EBs the format erases: the map copies and removed EBs are never
    // finished, and counting them would leave a finished format short of 100.
    // Read before the lock goes: the thread may free the context right after.
    const uint32_t usable = ctx ? ctx->usable : 0;
    kvkl_spin_unlock(&g_list_lock);
    if (!ctx) return -1;
    const uint32_t whole = usable ? usable : 1;
    *percent = 100 - int(uint64_t(std::min(left, whole)) * 100 / whole);
    return 0;
}

bool vkl_format_abort_pending(nand_dev* dev)
{
    if (!g_ready) return false;
    kvkl_spin_lock(&g_list_lock);
    vkl_format_ctx* ctx = ctx_of(dev);
    const bool pending = ctx && aborted(ctx);
    kvkl_spin_unlock(&g_list_lock);
    return pending;
}

// ---- start ----------------------------------------------------------------------------------

int vkl_format_start(nand_dev* dev, varkel_ioctl_format* request)
{
    ensure_list();
    const char* name = name_of(dev);
    if (!vkl_format_chan_of(dev))  // the channel's format record: its status words
        return -ENOMEM;
    auto* ctx = static_cast<vkl_format_ctx*>(kvkl_zalloc(sizeof(vkl_format_ctx), KVKL_TAG_VALUE));
    if (!ctx) return -ENOMEM;
    ctx->id = __atomic_add_fetch(&g_next_id, 1, __ATOMIC_ACQ_REL);
    request->format_id = ctx->id;
    ctx->dev = dev;
    ctx->next_eb = ctx->last_opener_eb = NONE;
    kvkl_list_init(&ctx->link);
    kvkl_spin_lock(&g_list_lock);
    kvkl_list_insert_tail(&g_formats, &ctx->link);
    kvkl_spin_unlock(&g_list_lock);
    const uint32_t page = dev->page_size ? dev->page_size : KVKL_PAGE_SIZE;
    ctx->opener_buffer = kvkl_zalloc(page, KVKL_TAG_VALUE);
    ctx->page_buffer = kvkl_zalloc(page, KVKL_TAG_VALUE);
    ctx->counts = static_cast<uint32_t*>(kvkl_zalloc(sizeof(uint32_t) * PELLIX_CHIPS, KVKL_TAG_VALUE));
    ctx->ebs =
        static_cast<vkl_format_eb*>(kvkl_zalloc(sizeof(vkl_format_eb) * (dev->num_erase_blocks + 1), KVKL_TAG_VALUE));
    int rc = 0;
    if (!ctx->opener_buffer || !ctx->page_buffer || !ctx->counts || !ctx->ebs) rc = -ENOMEM;
    if (rc == 0) {
        ctx->request = *request;
        ctx->quick = request->options[VARKEL_FORMAT_OPT_QUICK];
        // The capacity limits of the requested sector size (a copy: the
        // query's answers share bytes with the request's fields).
        varkel_ioctl_format q = *request;
        q.param = 0;
        const uint32_t ss =
            request->sector_size
                ? request->sector_size
                : (pellix_board_chan_view(dev).sector_size ? pellix_board_chan_view(dev).sector_size : 512);
        // Only whole power-of-two sectors of 512 to 4,096 bytes make a log
        // that attach accepts.
        if (ss < 512 || ss > 4096 || (ss & (ss - 1)) || vkl_format_compute_capacity(dev, &q)) {
            kvkl_print("%s: Invalid geometry limits!\n", KVKL_LOG_ERROR, name);
            rc = -EINVAL;
        } else {
            ctx->request.sector_size = ss;
            const uint64_t largest = varkel_format_get64(&q, VARKEL_FORMAT_Q_MAX_BYTES);
            const uint64_t cap = request->capacity;
            // The capacity asked for must be at least one sector and fit those limits.
            if (!cap || cap > largest / ss) {
                kvkl_print("%s: Unsupported physical capacity (%llu), OS max %llu bytes\n", KVKL_LOG_ERROR, name,
                           static_cast<unsigned long long>(cap * ss), static_cast<unsigned long long>(largest));
                rc = -EINVAL;
            }
        }
    }
    // Atomic writes and persistent trim need fast rescan: asked for without
    // it, either is refused.
    if (rc == 0 && request->options[VARKEL_FORMAT_OPT_RESCAN] == 0) {
        if (request->options[VARKEL_FORMAT_OPT_ATOMIC]) {
            kvkl_print("%s: Atomic writes are not supported at requested fast rescan support level.\n", KVKL_LOG_ERROR,
                       name);
            rc = -EINVAL;
        } else if (request->options[VARKEL_FORMAT_OPT_TRIM]) {
            kvkl_print("%s: Persistent trim is not supported at requested fast rescan support level.\n", KVKL_LOG_ERROR,
                       name);
            rc = -EINVAL;
        }
    }
    // The channel, unless the block device or another format holds it.
    bool locked = false;
    if (rc == 0) {
        rc = vkl_channel_lock_exclusive(dev, HOLDER, VKL_CHANNEL_USER_FORMAT);
        locked = rc == 0;
    }
    // A pending map upgrade is written first.
    pellix_lebmap* map = dev->lebmap;
    // Writing the preserved map ends the old map's pending mark: the thread
    // goes by what was pending when the format started.
    if (rc == 0 && map && map->old_map_pending) {
        ctx->upgrade = 1;
        const int u = pellix_upgrade_write_lebmap(dev);
        if (u) {
            kvkl_print("%s: Upgrade: Error %d writing new LEB map\n", KVKL_LOG_ERROR, name, u);
            rc = -EIO;
        } else {
            // The channel start disabled attach on the channel when it handed
            // the old map to the upgrade.
            if (dev->attach_disabled) {
                dev->attach_disabled = 0;
                kvkl_print("%s: Upgrade: Wrote new LEB map, attach enabled\n", KVKL_LOG_VERBOSE, name);
            } else {
                kvkl_print("%s: Upgrade: Wrote new LEB map\n", KVKL_LOG_VERBOSE, name);
            }
        }
    }
    // A map with changes still to be written sends the caller back to try
    // again; the channel must move from idle to starting. A refusal gives
    // back everything taken.
    if (rc == 0 && map && (map->dirty[0] || map->dirty[1])) rc = -EAGAIN;
    if (rc == 0 && !vkl_attach_state_move(dev, VKL_ATTACH_STATE_IDLE, VKL_ATTACH_STATE_STARTING)) rc = -EINVAL;
    if (rc) {
        if (locked) {
            kvkl_fast_mutex_lock(&dev->user_mutex);
            dev->user_kind = VKL_CHANNEL_USER_NONE;
            kvkl_fast_mutex_unlock(&dev->user_mutex);
            vkl_channel_unlock(dev);
        }
        list_remove(ctx);
        ctx_free(ctx);
        return rc;
    }
    // The channel runs in format mode, with every usable EB still to verify;
    // the format's id is published with no result yet.
    vkl_format_chan_of(dev)->attach_mode = VKL_ATTACH_MODE_FORMAT;
    ctx->next_sequence = VKL_EB_SEQUENCE_STEP;
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++) ctx->usable += vkl_format_usable(dev, e) ? 1 : 0;
    __atomic_store_n(&ctx->to_verify, ctx->usable, __ATOMIC_RELEASE);
    vkl_format_chan_of(dev)->activity = HOLDER;
    publish(dev, ctx, nullptr);
    vkl_format_chan_of(dev)->format_result.store(0, std::memory_order_release);
    // The thread does the rest; a thread that cannot start undoes it all.
    rc = kvkl_create_thread(vkl_format_thread, ctx, static_cast<pellix_pipeline*>(dev->pipeline), "vkl-fmt-%s", name);
    if (rc) {
        set_ops(dev, nullptr, nullptr);
        vkl_format_chan_of(dev)->attach_mode = 0;
        vkl_format_chan_of(dev)->activity = nullptr;
        kvkl_fast_mutex_lock(&dev->user_mutex);
        dev->user_kind = VKL_CHANNEL_USER_NONE;
        kvkl_fast_mutex_unlock(&dev->user_mutex);
        vkl_channel_unlock(dev);
        vkl_attach_state_set(dev, VKL_ATTACH_STATE_IDLE);
        list_remove(ctx);
        ctx_free(ctx);
        return rc;
    }
    return 0;
}

// ---- the thread --------------------------------------------------------------------------------

void vkl_format_thread(void* context)
{
    auto* ctx = static_cast<vkl_format_ctx*>(context);
    nand_dev* dev = ctx->dev;
    const char* name = name_of(dev);
    int rc = 0;
    // The attach state the format holds: the request moved it to starting.
    uint32_t held = VKL_ATTACH_STATE_STARTING;
    // An abort before the thread ran stops it at once.
    if (aborted(ctx)) {
        rc = -EINTR;
    } else {
        kvkl_print("%s: Format thread starting\n", KVKL_LOG_VERBOSE, name);
    }
    // The erase counts come from the old log's LEB records (--force goes on
    // without them); an upgrade's format starts a new sequence and scrubs.
    pellix_lebmap* map = dev->lebmap;
    const bool upgrade = ctx->upgrade != 0;
    if (rc == 0 && !upgrade) {
        uint32_t old_sequence = 0;
        const int force = ctx->request.options[VARKEL_FORMAT_OPT_FORCE];
        const int r = vkl_leb_records_recover(dev, force, nullptr, &old_sequence);
        ctx->format_sequence = old_sequence + 1;
        if (r && r != -ENOENT) {
            if (force) {
                kvkl_print(
                    "%s: WARNING: existing leb records could not be recovered, format proceeding anyway due "
                    "to --force flag.\n",
                    KVKL_LOG_VERBOSE, name);
            } else {
                kvkl_print("%s: cannot recover existing LEB records.\n", KVKL_LOG_ERROR, name);
                rc = r;
            }
        }
    } else if (rc == 0) {
        ctx->format_sequence = 1;
        if (ctx->quick) {
            kvkl_print("%s: WARNING: Upgrade is pending, disallowing quick format, forcing scrub mode.\n",
                       KVKL_LOG_VERBOSE, name);
            ctx->quick = 0;
        }
    }
    if (rc == 0) {
        // EBs whose count no record gave take the mean of the others.
        vkl_log avg_log{};
        avg_log.dev = dev;
        vkl_erase_count_average(&avg_log);
        if (vkl_attach_state_move(dev, VKL_ATTACH_STATE_STARTING, VKL_ATTACH_STATE_FORMATTING))
            held = VKL_ATTACH_STATE_FORMATTING;
        publish(dev, ctx, &format_ops);
        // The geometry, published to the channel.
        vkl_log_geometry_compute(dev, ctx->request.sector_size, &ctx->geometry);
        dev->eb_header_bytes = ctx->geometry.opener_bytes;
        dev->eb_footer_bytes = ctx->geometry.closer_bytes;
        dev->packet_data_bytes = ctx->geometry.sector_bytes;
        dev->packet_bytes = ctx->geometry.packet_bytes;
        dev->index_mode = ctx->request.options[VARKEL_FORMAT_OPT_RESCAN];
        rc = format_run(ctx);
    }
    if (rc == 0) {
        // The outcome is logged; a finished upgrade or controller conversion
        // clears its pending mark (and lets attach run again).
        const uint64_t cap = ctx->request.capacity;
        const uint32_t ss = ctx->request.sector_size;
        kvkl_print("%s: Talvex format complete.\n", KVKL_LOG_VERBOSE, name);
        kvkl_print("%s:   %llu bytes, %llu sectors, %u bytes per sector\n", KVKL_LOG_VERBOSE, name,
                   static_cast<unsigned long long>(cap * ss), static_cast<unsigned long long>(cap), ss);
        if (upgrade && map) {
            kvkl_print("%s: Upgrade: successfully completed.\n", KVKL_LOG_VERBOSE, name);
            map->old_map_pending = 0;
        }
        if (dev->vc_transition_pending) {
            kvkl_print("%s: Virtual controller conversion successfully completed.  Attach enabled.\n", KVKL_LOG_VERBOSE,
                       name);
            dev->vc_transition_pending = 0;
            dev->attach_disabled = 0;
        }
        kvkl_print("%s: Format thread exiting\n", KVKL_LOG_VERBOSE, name);
    }
    // The result is posted and the channel released whatever happened.
    vkl_format_chan_of(dev)->format_marker.store(uint32_t(VKL_FORMAT_MARKER), std::memory_order_release);
    vkl_format_chan_of(dev)->format_id.store(ctx->id, std::memory_order_release);
    vkl_format_chan_of(dev)->format_result.store(rc, std::memory_order_release);
    varkel_sync_set_append_point(dev, pellix_addr_make(NONE, 0), nullptr);
    vkl_format_chan_of(dev)->attach_mode = 0;
    vkl_format_chan_of(dev)->activity = nullptr;
    set_ops(dev, nullptr, nullptr);
    list_remove(ctx);
    kvkl_fast_mutex_lock(&dev->user_mutex);
    dev->user_kind = VKL_CHANNEL_USER_NONE;
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    vkl_channel_unlock(dev);
    ctx_free(ctx);
    // Last: waiters may free the channel once it is idle. Only from the
    // format's own state: the channel is free already, and an attach that
    // took it since has set its own state, which must not be overwritten.
    if (!vkl_attach_state_move(dev, held, VKL_ATTACH_STATE_IDLE))
        vkl_attach_state_move(dev, VKL_ATTACH_STATE_CANCELLED, VKL_ATTACH_STATE_IDLE);  // a forced detach's mark
}

// ---- abort ---------------------------------------------------------------------------------------

int vkl_format_abort(nand_dev* dev)
{
    if (!g_ready) return 0;
    bool found = false;
    kvkl_spin_lock(&g_list_lock);
    for (kvkl_list_entry* e = g_formats.flink; e != &g_formats; e = e->flink) {
        auto* ctx = KVKL_CONTAINING_RECORD(e, vkl_format_ctx, link);
        if (ctx->dev != dev) continue;
        __atomic_store_n(&ctx->abort, 1, __ATOMIC_RELEASE);
        kvkl_list_remove(&ctx->link);
        kvkl_list_init(&ctx->link);
        found = true;
        break;
    }
    kvkl_spin_unlock(&g_list_lock);
    if (found) vkl_channel_wait_idle(dev);
    return 0;
}

int vkl_format_abort_all(void)
{
    if (!g_ready) return 0;
    for (;;) {
        nand_dev* dev = nullptr;
        kvkl_spin_lock(&g_list_lock);
        for (kvkl_list_entry* e = g_formats.flink; e != &g_formats; e = e->flink) {
            auto* ctx = KVKL_CONTAINING_RECORD(e, vkl_format_ctx, link);
            __atomic_store_n(&ctx->abort, 1, __ATOMIC_RELEASE);
            if (!dev) dev = ctx->dev;
        }
        kvkl_spin_unlock(&g_list_lock);
        if (!dev) return 0;
        // The thread takes itself off the list before the channel is idle.
        vkl_channel_wait_idle(dev);
    }
}
