// Identity, version and PCI requests: what a management caller is talking
// to. All read-only but the MID clear and reload, which rewrite the card's
// manufacturing information or restart its channel and so run only while
// nobody else uses the channel.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/board/board_mgmt.h"
#include "driver/board/card_regs.h"
#include "driver/board/lebmap.h"
#include "driver/board/mid.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/board/smp_msg.h"
#include "driver/channel/channel.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_bdev.h"
#include "driver/control/ctl_common.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/pci_dev.h"
#include "talvex/ioctl_identity.h"
#include "talvex/ioctl_mid.h"
#include "talvex/ioctl_records.h"

namespace {

// A start that ran out of memory is reported like minimal mode. Without a pipeline the answer is
// false, so the driver version request then reports state 1.
bool minimal_or_no_memory(const pellix_pipeline* pipe)
{
    return pipe && ((pipe->pellix_minimal_mode_reason & PELLIX_MINIMAL_MODE) || pipe->start_result == -ENOMEM);
}

// A map counts when its table is there and it is not marked new.
bool has_map(const nand_dev* dev) { return dev->lebmap && dev->lebmap->lebs && !dev->lebmap->is_new; }

// The channel's exclusive holder ("kcdN" for the block device, "format"),
// empty while nobody holds it; and the holder's kind.
uint32_t holder(nand_dev* dev, char* out, size_t size)
{
    // Kind and name are read under one hold of the mutex, so they describe the same holder even if
    // the channel changes hands right after.
    kvkl_fast_mutex_lock(&dev->user_mutex);
    // The stored kind is used just while the exclusive lock is held; without it the result is 0
    // and the name is empty.
    const uint32_t kind = dev->lock_exclusive ? dev->user_kind : 0;
    std::snprintf(out, size, "%s", kind ? dev->lock_holder : "");
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return kind;
}

// The array reference gives the size, so the text is cut to fit and always terminated. Null
// becomes an empty string. Bytes behind the terminator are not cleared.
template <size_t N>
void copy_text(char (&dst)[N], const char* src)
{
    std::snprintf(dst, N, "%s", src ? src : "");
}

const pci_dev* card_function(const pellix_pipeline* pipe) { return pipe ? pipe->binding.pdev : nullptr; }

}  // namespace

// The record is read first and then filled in, so fields not set here go back with the caller's
// own values.
int vkl_ioctl_get_product_info(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_product_info r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    r.kind = VARKEL_PRODUCT_KIND_CONTROL_DEVICE;
    std::memset(r.holder, 0, sizeof r.holder);
    holder(dev, r.holder, sizeof r.holder);
    // The text copy stops at its terminator, and the record still holds the caller's bytes.
    // Clearing the field first leaves nothing of them behind the name.
    std::memset(r.device_name, 0, sizeof r.device_name);
    copy_text(r.device_name, vkl_ctl_pipe_name(pipe));
    r.api_major = VARKEL_IOCTL_API_MAJOR;
    r.api_minor = VARKEL_IOCTL_API_MINOR;
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_driver_version(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    auto* r =
        static_cast<varkel_ioctl_driver_version*>(kvkl_zalloc(sizeof(varkel_ioctl_driver_version), KVKL_TAG_VALUE));
    if (!r) return -ENOMEM;
    r->state = minimal_or_no_memory(pipe) ? 2 : 1;
    r->api_major = VARKEL_IOCTL_API_MAJOR;
    r->api_minor = VARKEL_IOCTL_API_MINOR;
    // Major, minor, micro and build from the version text's parts.
    const char* p = kinfo_version_text;
    uint32_t* parts[4] = {&r->major, &r->minor, &r->micro, &r->build};
    // Takes up to four numbers separated by dots. A text of 3.2.16 gives 3, 2 and 16; the pointer
    // then rests on the terminator, where the conversion yields 0 and does not move, so the build
    // becomes 0.
    for (uint32_t* part : parts) {
        char* end = nullptr;
        *part = uint32_t(std::strtoul(p, &end, 10));
        p = *end == '.' ? end + 1 : end;
    }
    r->lebmap_present = has_map(dev) ? 1 : 0;
    r->upgrade = dev->lebmap && dev->lebmap->old_map_pending ? 1 : 0;
    // A pending transition overrides both map answers: the caller is told that a map is present
    // and that an upgrade is due, whatever the map itself says.
    if (dev->vc_transition_pending) r->lebmap_present = r->upgrade = 1;
    copy_text(r->text, kinfo_version_text);
    const int rc = vkl_ctl_copy_out(user, r, sizeof *r);
    kvkl_free(r);
    return rc;
}

// Describes the card behind the channel. The record is allocated zeroed, so without a pipeline the
// request succeeds with the device name and the controller kind, and the remaining fields are
// zero.
int vkl_ioctl_get_adapter_info(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    auto* r = static_cast<varkel_ioctl_adapter_info*>(kvkl_zalloc(sizeof(varkel_ioctl_adapter_info), KVKL_TAG_VALUE));
    if (!r) return -ENOMEM;
    copy_text(r->device_name, vkl_ctl_pipe_name(pipe));
    r->controller_kind = (pellix_reg_read(dev, PELLIX_REG_KIND) & PELLIX_KIND_MASK) == PELLIX_KIND_2 ? 1 : 2;
    if (pipe) {
        copy_text(r->identity, pipe->mid.product);
        copy_text(r->serial, pipe->mid.product_serial);
        const pellix_binding& b = pipe->binding;
        // The binding may have no operations or may give no label; the pipeline's name is used in
        // both cases.
        const char* label = b.ops ? b.ops->label(b.ctx, pipe->index) : nullptr;
        copy_text(r->label, label ? label : pipe->name);
        // The adapter block as the card layer keeps it: kind, port, and the
        // power information of the manufacturing data.
        const pellix_pipeline* m = pipe->master ? pipe->master : pipe;
        // The adapter block is a plain byte array with fields at fixed offsets. Words are placed
        // by memcpy, which needs no alignment.
        uint8_t* a = r->adapter[0];
        std::memcpy(a + VARKEL_ADAPTER_KIND, &m->adapter_type, 4);
        // A local of fixed width makes sure that the four bytes copied are a full 32-bit value,
        // whatever the type of the member.
        const int32_t port = m->adapter_position;
        std::memcpy(a + VARKEL_ADAPTER_PORT, &port, 4);
        a[VARKEL_ADAPTER_POWER_VALID] = m->adapter_info_valid;
        a[VARKEL_ADAPTER_EXT_OVERRIDE] = m->external_power_override;
        a[VARKEL_ADAPTER_EXT_POWER] = m->external_power_connected;
        a[VARKEL_ADAPTER_PM_PRESENT] = m->power_sensor_present;
        std::memcpy(a + VARKEL_ADAPTER_POWER_LIMIT, &m->slot_power_limit_mw, 4);
        a[VARKEL_ADAPTER_PM_ENABLE] = m->power_limit_watched;
        // In minimal mode the power-loss fields stay zero instead of showing settings of the
        // channel. Otherwise a negative level means that the protection is not available.
        if (!(pipe->pellix_minimal_mode_reason & PELLIX_MINIMAL_MODE)) {
            r->plp_available = dev->setup_in.powercut_level >= 0 ? 1 : 0;
            r->plp_enabled = dev->powercut_flush;
        }
        // True for the pipeline that is its own master or has none, the one whose adapter data was
        // used above.
        r->carries_smp = m == pipe ? 1 : 0;
        r->vc_number = uint8_t(pipe->index);
        const uint32_t count = b.ops ? b.ops->pipeline_count(b.ctx) : 0;
        // A binding that reports no pipelines, or has no operations to ask, counts as one, since
        // this pipeline exists.
        r->vc_active = uint8_t(count ? count : 1);
    }
    const int rc = vkl_ctl_copy_out(user, r, sizeof *r);
    kvkl_free(r);
    return rc;
}

int vkl_ioctl_query_device(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_device_info r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    // The holder's name goes into a local because the record is cleared before it is filled.
    char name[33] = {};
    const uint32_t kind = holder(dev, name, sizeof name);
    if (kind == 2) return -EINVAL;  // a format holds the channel
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.holder, name, sizeof r.holder);
    const uint32_t lebs = dev->num_erase_blocks;
    r.leb_count = lebs;
    // Held to the end of the function: the log and its EB table belong to the block device and are
    // walked below.
    const vkl_ctl_bdev_ref ref(dev);
    if (const vkl_log* log = ref ? &ref.get()->log : nullptr) {
        // The block device's sectors (a cache or sparse format claims 2^48)
        // and its EB table: the data LEBs and those still good.
        const uint64_t sectors =
            log->params.cache_format || log->params.sparse_format ? 1ull << 48 : log->params.capacity;
        // At 512 bytes a sector the claimed 2^48 sectors make 2^57 bytes, which still fits in 64
        // bits.
        r.capacity_bytes = sectors * log->params.sector_size;
        r.first_data_leb = log->first_eb;
        r.data_leb_count = log->eb_count;
        // The table is indexed by LEB number, so the walk starts at first_eb, not at 0. Without a
        // table the count of good LEBs stays 0.
        for (uint32_t i = 0; log->ebs && i < log->eb_count; i++) {
            const uint32_t state = kvkl_state_get(&log->ebs[log->first_eb + i].func_state);
            r.good_data_lebs += state != VKL_LEB_FUNC_RETIRED && state != VKL_LEB_FUNC_USELESS;
        }
    } else {
        // With no device attached the layout comes from the LEB count alone. For 1024 LEBs the
        // data start at LEB 1 with a count of 1023, and the metadata is the one LEB 1023. The
        // tests for zero keep the subtraction from wrapping.
        r.first_data_leb = 1;
        r.data_leb_count = lebs ? lebs - 1 : 0;
        r.metadata_start = lebs ? lebs - 1 : 0;
        r.metadata_count = 1;
    }
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_status(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_device_status r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    char name[33] = {};
    const uint32_t kind = holder(dev, name, sizeof name);
    const vkl_ctl_bdev_ref ref(dev);
    // Accepts a free channel or one held by a block device that can be referenced. A format is
    // refused, and so is a block device that is still starting or already being detached.
    if (kind != 0 && !(kind == 1 && ref)) return -EINVAL;
    int rc = 0;
    if (ref) {
        r.capacity = vkl_log_capacity(&ref.get()->log);
    } else {
        // The stored format's data packets at its sector size.
        pellix_format_info info{};
        // A failure to read the format does not end the request: the capacity becomes 0, the
        // health is still filled in and the record copied out, and this result is returned at the
        // end.
        rc = pipe ? pellix_get_format_info(pipe, &info) : -1;
        r.capacity = rc == 0 && info.sector_size ? vkl_log_total_packets(dev, info.sector_size) : 0;
    }
    uint32_t health = 0;
    // Health is asked for outside minimal mode. The percentage counts just when the valid flag is
    // 1, since an unknown health is also written as 0.
    const bool known = pipe && !(pipe->pellix_minimal_mode_reason & PELLIX_MINIMAL_MODE) &&
                       pellix_lebmap_media_health(dev, &health) == 0;
    r.health_valid = known ? 1 : 0;
    r.health_percent = known ? uint16_t(health) : 0;
    // A failed copy hides the format's result, because the caller then has no record to go with
    // it.
    if (int c = vkl_ctl_copy_out(user, &r, sizeof r)) return c;
    return rc;
}

int vkl_ioctl_get_firmware_version(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    // A failed channel is refused before its registers are read, so no version is made up from
    // reads of a dead device.
    if (pellix_channel_failed(dev)) return -ENXIO;
    varkel_ioctl_fw_version r{};
    r.current = pellix_reg_read(dev, PELLIX_REG_VERSION);
    const uint32_t rev = pellix_reg_read(dev, PELLIX_REG_FW_REVISION);
    // Two register values are markers that send the reader to the extension register. For 105900
    // the extension is added to 100000, so an extension of 6123 is reported as 106123. For the
    // other marker the extension is the revision itself, and any other value is taken as it
    // stands.
    r.revision = rev == 105900              ? pellix_reg_read(dev, PELLIX_REG_FW_EXT) + 100000
                 : rev == PELLIX_MAGIC_CAFE ? pellix_reg_read(dev, PELLIX_REG_FW_EXT)
                                            : rev;
    r.minimum = VARKEL_FW_MIN_VERSION;
    r.limit = VARKEL_FW_VERSION_LIMIT;
    r.min_revision = VARKEL_FW_MIN_REVISION;
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_config_words(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const pellix_fw_info& fi = pellix_board_chan_view(dev).fw_info;
    // The words are returned once the firmware information is marked valid; until then the caller
    // gets -ENOENT and its record is not touched.
    if (!fi.valid) return -ENOENT;
    varkel_ioctl_config_words r;
    static_assert(sizeof r.words == sizeof fi.words);
    std::memcpy(r.words, fi.words, sizeof r.words);
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_board_ids(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_board_ids r;
    static const uint32_t regs[4] = {PELLIX_REG_FPGA_VERSION, PELLIX_REG_CTRL_MCU_VERSION,
                                     PELLIX_REG_ADAPTER_MCU_VERSION, PELLIX_REG_FPGA_REVISION};
    // The order of the register table fixes which version lands in which place of the record, so
    // its entries must not be rearranged.
    for (uint32_t i = 0; i < 4; i++) r.regs[i] = pellix_reg_read(dev, regs[i]);
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_nand_id(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_nand_id r{};
    r.manufacturer = dev->mfr;
    r.device = dev->nand_id[1];
    std::memcpy(r.id, dev->nand_id, sizeof r.id);
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_mid_locations(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    // The management processor's node table: the adapter's MID location at
    // 16, the controller's at 48.
    varkel_ioctl_mid_locations r{};
    // The node table is read from the master when there is one. Without a pipeline the locations
    // go out as zeros and the request still succeeds.
    const pellix_pipeline* m = pipe && pipe->master ? pipe->master : pipe;
    if (m) {
        static_assert(sizeof r.area0 == 4 * sizeof(pellix_mid_addr) && sizeof r.area1 == 3 * sizeof(pellix_mid_addr));
        // Nodes 0 to 3 fill the first area and nodes 4 to 6 the second; the assertion above ties
        // both sizes to the node type.
        std::memcpy(r.area0, &m->smp_nodes[0], sizeof r.area0);
        std::memcpy(r.area1, &m->smp_nodes[4], sizeof r.area1);
    }
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_pci_ids(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    const pci_dev* fn = card_function(pipe);
    if (!fn) return -ENODEV;
    varkel_ioctl_pci_info r{};
    r.bus = fn->bus;
    r.device = fn->device;
    r.function = fn->function;
    r.slot = uint8_t(fn->ui_slot);
    r.vendor = fn->vendor_id;
    r.device_id = fn->device_id;
    r.subsystem_vendor = fn->subsystem_vendor_id;
    r.subsystem_device = fn->subsystem_device_id;
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

// ---- MID clear and reload ------------------------------------------------------------

namespace {

enum : uint32_t { MID_CLEAR_BYTES = 1024 };

constexpr uint8_t MID_MANUFACTURING_EEPROM = 0xA0;

// Carries the arguments of clear_mid through the untyped pointer of vkl_ctl_run_exclusive. The
// data are borrowed from the request's buffer, which is freed after the action has returned.
struct ClearMid {
    pellix_mid_addr addr;
    nand_dev* mdev;
    const uint8_t* data;
};

// Runs as the exclusive action, with the channel's fast mutex held. The address has two forms:
// without the management processor len_or_addr is a bus address, behind it the length of the path.
// The transfer goes through the context's mdev, so the channel argument is not used.
int clear_mid(void* c, nand_dev*)
{
    auto* x = static_cast<ClearMid*>(c);
    // Only the identification memory is cleared: on the serial bus the
    // manufacturing EEPROM's address, behind the management processor a
    // node's own EEPROM. Any other device on the bus is never written.
    if (!x->addr.via_smp && x->addr.len_or_addr != MID_MANUFACTURING_EEPROM) return -EINVAL;
    if (x->addr.via_smp && x->addr.device != 0) return -EINVAL;
    if (!x->addr.via_smp)
        return smp_raw_transfer(x->mdev, x->addr.len_or_addr, x->data, MID_CLEAR_BYTES) < 0 ? -EIO : 0;
    auto* mp = static_cast<pellix_pipeline*>(x->mdev->pipeline);
    // Here len_or_addr is a length from the caller's record. It must be at least 1 and no longer
    // than the path array, or the copy below would read past it.
    if (!mp || x->addr.len_or_addr == 0 || x->addr.len_or_addr > sizeof x->addr.path) return -EINVAL;
    smp_addr dst{};
    dst.len = x->addr.len_or_addr;
    std::memcpy(dst.bytes, x->addr.path, dst.len);
    const uint32_t n = smp_mailbox_write(mp, &dst, 7, uint32_t(x->addr.device) << 24, MID_CLEAR_BYTES, x->data);
    // The mailbox returns the bytes written, and a partly cleared memory counts as a failure.
    return n < MID_CLEAR_BYTES ? -EIO : 0;
}

}  // namespace

int vkl_ioctl_clear_mid(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_mid rec;
    if (int rc = vkl_ctl_copy_in(&rec, user, sizeof rec)) return rc;
    // The block's 8-byte header carries its length word; the data are erased bytes.
    auto* block = static_cast<uint8_t*>(kvkl_malloc(8 + MID_CLEAR_BYTES, KVKL_TAG_VALUE));
    if (!block) return -ENOMEM;
    std::memset(block, 0, 8);
    const uint16_t len = MID_CLEAR_BYTES;
    std::memcpy(block, &len, 2);
    std::memset(block + 8, 0xFF, MID_CLEAR_BYTES);
    ClearMid ctx{};
    static_assert(sizeof ctx.addr == sizeof rec.location);
    // The location in the record is raw bytes, so it is copied into the address type; the
    // assertion keeps the two sizes equal.
    std::memcpy(&ctx.addr, rec.location, sizeof ctx.addr);
    // The transfer goes over the channel that carries the management processor, which need not be
    // the one the request came in on.
    ctx.mdev = vkl_ctl_management_channel(dev);
    ctx.data = block + 8;
    const int rc = vkl_ctl_run_exclusive(dev, clear_mid, &ctx);
    kvkl_free(block);
    return rc;
}

int vkl_ctl_reload_mid(void*, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    if (!pipe) return -ENODEV;
    // A lambda without captures turns into the plain function pointer asked for, so the pipeline
    // travels as the context.
    return vkl_ctl_run_exclusive(
        dev,
        [](void* p, nand_dev* d) {
            // The manufacturing information is loaded before the reset. If loading fails, its
            // error is returned and the channel is not restarted.
            if (int rc = pellix_load_mid(d, static_cast<pellix_pipeline*>(p))) return rc;
            return pellix_channel_reset(d);
        },
        pipe);
}
