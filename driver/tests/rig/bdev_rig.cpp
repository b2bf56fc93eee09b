#include "driver/tests/rig/bdev_rig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "driver/channel/geometry.h"
#include "driver/channel/sync_helpers.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/lrbtree.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/blockdev/vkl_pps.h"
#include "driver/log/vkl_vbm.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/log/vkl_checkpoint.h"
#include "driver/log/vkl_recover.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/platform/services/kvkl_wq.h"
#include "os/kernel/clock.h"

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<rig_completion> g_done;
std::map<vkl_bio*, void*> g_buffers;
std::vector<void*> g_free_later;

bool step(bdev_rig* rig, const char* name, int rc)
{
    if (rc && !rig->rc) {
        rig->rc = rc;
        rig->failed_step = name;
    }
    return rc == 0;
}

int attach_from_flash(bdev_rig* rig, const vkl_log_info& params, bool units);

vkl_log_info rig_params(bdev_rig* rig, const bdev_rig_cfg& cfg)
{
    vkl_log_info params{};
    params.log_id = 1;
    params.format_sequence = 7;
    params.sector_size = 512;
    params.cache_format = cfg.cache_format;
    params.persistent_trim = cfg.persistent_trim;
    // Persistent trim asks for the indexed rescan, as the format sets it.
    params.rescan_level = cfg.rescan_level >= 0 ? uint32_t(cfg.rescan_level) : cfg.persistent_trim ? 1 : 0;
    params.volume_id[0] = 0x1111;
    params.volume_id[1] = 0x2222;
    // By default the device keeps what the reserve thresholds ask for (a
    // log that holds less than 103 % of its capacity writes reduced).
    params.capacity = cfg.capacity ? cfg.capacity : vkl_log_total_packets(rig->dev, params.sector_size) * 100 / 104;
    return params;
}

}  // namespace

bdev_rig* bdev_rig_create(const bdev_rig_cfg& cfg)
{
    auto* rig = new bdev_rig;
    if (cfg.completion_threads) {
        if (!step(rig, "completion threads", vkl_cpu_wq_init())) return rig;
        rig->completion_threads = true;
    }
    rig->ac = append_chan_create(cfg.pages, 1, cfg.card);
    nand_dev* dev = rig->dev = rig->ac->dev;
    if (cfg.from_flash) {
        append_owners().next.clear();
        vkl_mblk_pool_init();
        vkl_lrbtree_install_moves();
        if (cfg.lebmap) {
            if (cfg.lebmap->size() != rig->ac->lebmap.recs.size()) {
                step(rig, "LEB map", -EINVAL);
                return rig;
            }
            rig->ac->lebmap.recs = *cfg.lebmap;
            rig->ac->lebmap.map.lebs = rig->ac->lebmap.recs.data();
            for (uint32_t e = 0; e < dev->num_erase_blocks; e++)
                if (pellix_eb_info* ebi = pellix_eb_info_get(dev, e)) ebi->payload_bytes = ebi->payload_bytes2 = 0;
        }
        step(rig, "attach from flash", attach_from_flash(rig, rig_params(rig, cfg), cfg.storage_units));
        return rig;
    }
    for (uint32_t leb = 2; leb < dev->num_erase_blocks; leb++)
        if (!step(rig, "erase", append_erase(rig->ac, leb))) return rig;
    // The append fixture's owner hands out the erased blocks until the log
    // takes the channel over.
    append_owners().next.clear();

    vkl_bdev* bdev = rig->bdev = vkl_bdev_alloc(int32_t(dev->name[3] - '0'));
    vkl_log* log = rig->log = &bdev->log;
    vkl_log_info params = rig_params(rig, cfg);
    kvkl_state_set(&bdev->state, VKL_DEV_ATTACHING, 0);
    if (!step(rig, "eb table", vkl_log_alloc_eb_table(dev, &bdev->eb_table))) return rig;
    if (!step(rig, "log init", vkl_log_init(log, nullptr, dev, bdev->eb_table, &params))) return rig;
    log->owner = bdev;
    log->owner_ops = &vkl_bdev_log_ops;
    vkl_log_info infos[VKL_LOG_INFOS];
    if (!step(rig, "openers", vkl_read_eb_headers(dev, bdev->eb_table, infos, nullptr, 0))) return rig;
    if (cfg.persistent_trim) vkl_vbm_persist_init(log);
    if (!step(rig, "relink", vkl_log_attach_relink(log))) return rig;
    // What driver entry sets up once for every log.
    vkl_mblk_pool_init();
    vkl_lrbtree_install_moves();
    if (!step(rig, "bitmap", vkl_vbm_create(&log->vbm, uint64_t(dev->num_erase_blocks) * log->md.bits_per_eb, log)))
        return rig;
    if (cfg.persistent_trim) {
        // The bitmap images that persistent trim keeps on flash.
        vkl_vbm_persist_init(log);
        if (!step(rig, "bitmap images", vkl_vbm_persist_start(log))) return rig;
    }
    vkl_mdtree_settings settings{};
    vkl_mdtree_estimate estimate{};
    if (!step(rig, "map set-up", vkl_mdtree_setup(bdev, dev, &params, log, &settings, &bdev->mdtree, &estimate)))
        return rig;
    if (!step(rig, "map layout", vkl_mdtree_init_trees(bdev->mdtree))) return rig;
    if (!step(rig, "link erased", vkl_log_attach_link_erased(log))) return rig;
    if (!step(rig, "groomer", vkl_groomer_alloc(log)) || !step(rig, "gc init", vkl_gc_init(log, cfg.attach_flags)))
        return rig;
    kvkl_state_set(&log->state, VKL_LOG_RUNNING, 0);
    if (cfg.persistent_trim && !step(rig, "bitmap images", vkl_vbm_persist_start(log))) return rig;
    if (cfg.append_point) {
        pellix_log_layout layout = append_layout(dev);
        if (!step(rig, "append point", varkel_sync_advance_append_point(dev, &layout, PELLIX_LEB_NONE, nullptr)))
            return rig;
    }
    vkl_bdev_create(bdev);
    // As attach does: the parameter store first (the units' older table and
    // their rescan marks live there), then the units.
    if (cfg.storage_units && (!step(rig, "parameter store", vkl_pps_attach(bdev)) ||
                              !step(rig, "storage units", vkl_vsu_manager_init(bdev))))
        return rig;
    if (cfg.throttle >= 0) rig_set_throttle(rig, cfg.throttle != 0);
    return rig;
}

namespace {

// The device over the log as an attach after an unclean end builds it:
// the openers read, the log relinked and recovered, the erased blocks
// linked, the groomer set up, the device created.
int attach_from_flash(bdev_rig* rig, const vkl_log_info& params, bool units)
{
    int rc = 0;
    nand_dev* dev = rig->dev;
    vkl_bdev* bdev = rig->bdev = vkl_bdev_alloc(int32_t(dev->name[3] - '0'));
    vkl_log* log = rig->log = &bdev->log;
    vkl_log_info p = params;
    kvkl_state_set(&bdev->state, VKL_DEV_ATTACHING, 0);
    if ((rc = vkl_log_alloc_eb_table(dev, &bdev->eb_table)) ||
        (rc = vkl_log_init(log, nullptr, dev, bdev->eb_table, &p)))
        return rc;
    log->owner = bdev;
    log->owner_ops = &vkl_bdev_log_ops;
    vkl_log_info infos[VKL_LOG_INFOS];
    if ((rc = vkl_read_eb_headers(dev, bdev->eb_table, infos, nullptr, 0)) || (rc = vkl_log_attach_relink(log)))
        return rc;
    vkl_mdtree_settings settings{};
    vkl_mdtree_estimate estimate{};
    if ((rc = vkl_mdtree_setup(bdev, dev, &p, log, &settings, &bdev->mdtree, &estimate))) return rc;
    log->map = bdev->mdtree;
    if (p.persistent_trim) {
        vkl_vbm_persist_init(log);
        if ((rc = vkl_vbm_persist_start(log))) return rc;
    }
    dev->attach_state = 2;
    vkl_recover_target target{log, bdev->mdtree};
    if ((rc = vkl_log_recover(&target, 0))) return rc;
    if ((rc = vkl_log_attach_link_erased(log)) || (rc = vkl_groomer_alloc(log)) || (rc = vkl_gc_init(log, 0)))
        return rc;
    kvkl_state_set(&log->state, VKL_LOG_RUNNING, 0);
    vkl_bdev_create(bdev);
    // As attach does, the rescan marks taken as they come (a read-only
    // device writes none).
    if (units && !(rc = vkl_pps_attach(bdev)) && !(rc = vkl_vsu_manager_init(bdev))) vkl_vsu_mark_rescanned(bdev);
    return rc;
}

}  // namespace

int rig_restart(bdev_rig* rig, bool clean)
{
    vkl_bdev* old = rig->bdev;
    const vkl_log_info params = old->log.params;
    const bool units = old->vsu != nullptr;
    int rc = 0;
    if (clean) {
        // As detach leaves the card: descriptors written, then the map's
        // checkpoint.
        vkl_vsu_manager_fini(old);
        vkl_recover_target target{&old->log, old->mdtree};
        rc = vkl_metadata_checkpoint(&target);
        if (rc) return rc;
    } else if (old->vsu) {
        // Gone without a word: nothing more reaches the flash.
        old->flags.fetch_or(VKL_BDEV_READ_ONLY, std::memory_order_acq_rel);
        vkl_vsu_manager_fini(old);
    }
    rig_device_free(rig);
    return attach_from_flash(rig, params, units);
}

bool rig_images_settle(bdev_rig* rig)
{
    vkl_log* log = rig->log;
    return sim_wait([log] {
        kvkl_spin_lock(&log->lock);
        bool quiet = true;
        for (uint32_t i = 0; log->persist.io && i < log->persist.request_count; i++)
            quiet &= !log->persist.io[i].in_use;
        for (uint32_t eb = 0; eb < log->dev->num_erase_blocks; eb++) quiet &= log->ebs[eb].persist_inflight == 0;
        kvkl_spin_unlock(&log->lock);
        return quiet;
    });
}

bool rig_wait_failure_noticed(bdev_rig* rig)
{
    // The worker records the state it has acted on once the notice returns.
    nand_dev* dev = rig->dev;
    return sim_wait([dev] { return dev->last_state.load(std::memory_order_acquire) == PELLIX_CHAN_FAILED; });
}

void rig_set_throttle(bdev_rig* rig, bool on)
{
    // The throttle is evaluated again once a second has passed since the
    // last evaluation (a time of 0 means never evaluated).
    nand_dev* dev = rig->dev;
    if (kvkl_time_us() == 0)
        talvex::kern::clock_advance_us(std::max<uint64_t>(1, talvex::kern::clock_time_increment() / 10));
    dev->rate_eval_time = kvkl_time_us();
    dev->rate_throttle = on ? 1 : 0;
}

void rig_device_free(bdev_rig* rig)
{
    if (vkl_bdev* bdev = rig->bdev) {
        vkl_log* log = &bdev->log;
        // A bio's completion wakes its waiter before it gives the bio back
        // (and wakes drains, under the stats lock): wait until the bios the
        // test saw complete are given back, as a detach's drain does (bounded:
        // a test may leave a bio out on purpose).
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        {
            rig_test_wait waiting;
            while (bdev->bios_out.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
        }
        kvkl_spin_lock(&bdev->stats_lock);
        kvkl_spin_unlock(&bdev->stats_lock);
        if (bdev->vsu) vkl_vsu_manager_fini(bdev);
        vkl_pps_detach(bdev);
        vkl_gc_halt(log);
        // Bitmap images still on their way keep their requests until written.
        if (log->params.persistent_trim) rig_images_settle(rig);
        vkl_vbm_persist_free_requests(log);
        vkl_groomer_free(log);
        if (bdev->mdtree) vkl_mdtree_destroy(bdev->mdtree);
        if (log->dev) vkl_log_teardown(log);
        vkl_range_tree_destroy(&log->inflight);
        vkl_log_free_eb_table(rig->dev, bdev->eb_table);
        vkl_bdev_free(bdev);
    }
    rig->bdev = nullptr;
    rig->log = nullptr;
}

void bdev_rig_destroy(bdev_rig* rig)
{
    // A failed channel's worker may still be telling the log: the device
    // stays until it is done.
    if (rig->bdev && rig->dev && pellix_channel_failed(rig->dev)) rig_wait_failure_noticed(rig);
    rig_device_free(rig);
    if (rig->ac) append_chan_destroy(rig->ac);
    // After the channel: its last completions may still be queued.
    if (rig->completion_threads) vkl_cpu_wq_exit();
    std::lock_guard<std::mutex> g(g_lock);
    for (auto& [bio, buf] : g_buffers) kvkl_free(buf);
    g_buffers.clear();
    for (void* p : g_free_later) kvkl_free(p);
    g_free_later.clear();
    delete rig;
}

int rig_write(bdev_rig* rig, uint64_t lba, const std::vector<uint8_t>& data)
{
    talvex::kern::clock_driver_entry driver;  // the calling thread runs the driver meanwhile
    // Only memory of the kernel's pools has bus addresses.
    uint32_t ss = vkl_bdev_sector_size(rig->bdev);
    void* buf = kvkl_zalloc(data.size() ? data.size() : 8, KVKL_TAG_KOBJ);
    if (!data.empty()) std::memcpy(buf, data.data(), data.size());
    int rc = vkl_bdev_write_sectors_sync(rig->bdev, lba, uint32_t(data.size() / ss), buf);
    kvkl_free(buf);
    return rc;
}

int rig_read(bdev_rig* rig, uint64_t lba, uint32_t count, std::vector<uint8_t>* out)
{
    talvex::kern::clock_driver_entry driver;
    uint32_t ss = vkl_bdev_sector_size(rig->bdev);
    auto* buf = static_cast<uint8_t*>(kvkl_zalloc(uint64_t(count) * ss, KVKL_TAG_KOBJ));
    std::memset(buf, 0xEE, uint64_t(count) * ss);
    int rc = vkl_bdev_read_sectors_sync(rig->bdev, lba, count, buf);
    out->assign(buf, buf + uint64_t(count) * ss);
    kvkl_free(buf);
    return rc;
}

vkl_bio* rig_bio(bdev_rig* rig, uint8_t cmd, uint64_t offset, uint64_t bytes, const std::vector<uint8_t>& data,
                 uint32_t flags)
{
    vkl_bio* bio = vkl_bio_alloc(rig->bdev);
    if (!bio) return nullptr;
    bio->cmd = cmd;
    bio->offset = offset;
    bio->size = bytes;
    bio->flags = flags;
    bio->callback = rig_done;
    if (bytes) {
        auto* buf = static_cast<uint8_t*>(kvkl_zalloc(bytes, KVKL_TAG_KOBJ));
        std::memset(buf, 0xEE, bytes);
        if (!data.empty()) std::memcpy(buf, data.data(), data.size() < bytes ? data.size() : bytes);
        kvkl_sgl_map_buffer(bio->sgl, buf, uint32_t(bytes));
        vkl_bio_request(bio)->sgl = bio->sgl;
        std::lock_guard<std::mutex> g(g_lock);
        g_buffers[bio] = buf;
    }
    return bio;
}

void* rig_bio_buffer(vkl_bio* bio)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_buffers.find(bio);
    return it == g_buffers.end() ? nullptr : it->second;
}

void rig_done(vkl_bio* bio, uint64_t size, int status)
{
    std::lock_guard<std::mutex> g(g_lock);
    // The bio is released after this call: its buffer stays until the rig goes.
    const uint8_t* buffer = nullptr;
    auto it = g_buffers.find(bio);
    if (it != g_buffers.end()) {
        buffer = static_cast<const uint8_t*>(it->second);
        g_free_later.push_back(it->second);
        g_buffers.erase(it);
    }
    g_done.push_back({bio->private_data, status, size, buffer});
    g_cv.notify_all();
}

std::vector<rig_completion> rig_completions()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_done;
}

void rig_completions_clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_done.clear();
}

bool rig_wait_completions(size_t n, int seconds)
{
    rig_test_wait waiting;
    std::unique_lock<std::mutex> g(g_lock);
    return g_cv.wait_for(g, std::chrono::seconds(seconds), [&] { return g_done.size() >= n; });
}

std::vector<uint8_t> rig_pattern(uint64_t lba, uint32_t sectors, uint32_t sector_bytes, uint32_t generation)
{
    std::vector<uint8_t> v(uint64_t(sectors) * sector_bytes);
    for (uint32_t s = 0; s < sectors; s++)
        for (uint32_t w = 0; w < sector_bytes / 8; w++) {
            const uint64_t sector = lba + s;
            uint64_t word = w == 0 ? sector
                            : w == 1
                                ? generation
                                : sector * 0x9E3779B97F4A7C15ull ^ uint64_t(generation) * 0xC2B2AE3D27D4EB4Full ^ w;
            std::memcpy(&v[uint64_t(s) * sector_bytes + w * 8ull], &word, 8);
        }
    return v;
}

uint32_t rig_torn_sectors(uint64_t lba, const std::vector<uint8_t>& data, uint32_t sector_bytes)
{
    uint32_t torn = 0;
    for (uint64_t at = 0; at + sector_bytes <= data.size(); at += sector_bytes) {
        const uint8_t* p = &data[at];
        if (std::all_of(p, p + sector_bytes, [](uint8_t b) { return b == 0; })) continue;
        uint64_t generation;
        std::memcpy(&generation, p + 8, 8);
        const auto want = rig_pattern(lba + at / sector_bytes, 1, sector_bytes, uint32_t(generation));
        torn += std::memcmp(want.data(), p, sector_bytes) != 0;
    }
    return torn;
}

bool rig_clock_step(uint64_t step_us)
{
    namespace kern = talvex::kern;
    // The driver first, the cards twice, the driver again (inside the
    // advance): work handed from one to the other meanwhile shows in a count
    // that moved.
    uint64_t driver = 0, first = 0, second = 0;
    return kern::clock_idle(&driver) && sim_devices_idle(&first) && sim_devices_idle(&second) && first == second &&
           kern::clock_advance_when_idle(driver, step_us);
}

bool rig_clock_until(const std::function<bool()>& done, uint64_t step_us)
{
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound) return done();
        // The gate alone keeps time from outrunning the work (the test's own
        // threads that call the driver count as driver threads): after a
        // step only a yield, to the threads it woke; a closed gate is
        // looked at again a little later, leaving the processors to them.
        if (rig_clock_step(step_us))
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

std::thread rig_driver_thread(std::function<void()> fn)
{
    // Counted before the caller goes on: a clock moved right after the
    // start waits for the thread.
    auto counted = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), counted] {
        talvex::kern::clock_driver_entry driver;
        counted->store(true, std::memory_order_release);
        fn();
    });
    while (!counted->load(std::memory_order_acquire)) std::this_thread::yield();
    return t;
}

int rig_each_mapped_packet(vkl_log* log, vkl_mdtree* map, uint64_t sectors,
                           const std::function<void(uint64_t, uint64_t, uint16_t, uint32_t)>& each)
{
    struct walk {
        vkl_log* log;
        const std::function<void(uint64_t, uint64_t, uint16_t, uint32_t)>* each;
    } w{log, &each};
    vkl_mdtree_range_callbacks cb{};
    cb.on_data_range = [](lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec*) {
        auto* w = static_cast<walk*>(ctx);
        uint64_t pos = position;
        for (uint64_t i = 0; i < r->length; i++) {
            uint16_t eb;
            uint32_t packet;
            if (!vkl_log_position_split(w->log->positions_per_eb, pos, &eb, &packet)) return -EINVAL;
            (*w->each)(r->first + i, pos, eb, packet);
            pos = vkl_log_addr_advance(w->log, pos, 1);
        }
        return 0;
    };
    cb.on_empty_range = [](lrbtree_range*, void*) { return 0; };
    return vkl_mdtree_enumerate(map, lrbtree_range{0, sectors}, &cb, &w, 0);
}

int rig_sector_digest(vkl_log* log, vkl_mdtree* map, uint64_t sector)
{
    uint64_t pos = 0;
    vkl_mdtree_range_callbacks cb{};
    cb.on_data_range = [](lrbtree_range*, void* ctx, uint64_t position, lrbtree_entry_rec*) {
        *static_cast<uint64_t*>(ctx) = position;
        return 0;
    };
    cb.on_empty_range = [](lrbtree_range*, void*) { return 0; };
    uint16_t eb;
    uint32_t packet;
    if (vkl_mdtree_enumerate(map, lrbtree_range{sector, 1}, &cb, &pos, 0) ||
        !vkl_log_position_split(log->positions_per_eb, pos, &eb, &packet))
        return -1;
    mblk* b = nullptr;
    const uint64_t page =
        VKL_DIGEST_BLOCK_BASE + uint64_t(eb) * log->md.digest_pages_per_eb + packet / VKL_DIGEST_ENTRIES_PER_PAGE;
    if (vkl_mdblock_get(&b, log, page, VKL_MDBLOCK_LOOKUP) || !b) return -1;
    const int value = vkl_digest_entry(b->page, packet % VKL_DIGEST_ENTRIES_PER_PAGE);
    vkl_mblk_unref(b);
    return value;
}
