// The disk child of a pipeline (see vkl_disk.h): reported present once its
// queue takes requests, missing before a detach or at working-state exit.
// SCSI READ and WRITE become block requests of the pipeline's block device;
// SYNCHRONIZE CACHE is a durable barrier on its channel, answered once the
// flash holds everything acknowledged before it.
#include "driver/binding/vkl_disk.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "driver/blockdev/vkl_attach.h"
#include "driver/board/board_chan.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/blockdev/vkl_bio.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/sync_helpers.h"
#include "driver/channel/readpath.h"
#include "driver/channel/geometry.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/binding/vkl_ioctl.h"

namespace {

// Upper bound of one discard request in vkl_disk_trim. 0x4000000 is 67,108,864 sectors, so with
// 512-byte sectors one piece covers 32 GiB.
constexpr uint64_t TRIM_PIECE_SECTORS = 0x4000000;
// This value tells vkl_disk_internal_device_control that a block request now owns the SRB request
// and will complete it. With another status the request is completed at once by the function that
// received it.
constexpr NTSTATUS STATUS_PENDING_VALUE = static_cast<NTSTATUS>(talvex::NT_STATUS_PENDING);
// 0x20000 is 128 KiB. The same limit is announced in the adapter descriptor of property_query and
// enforced by read_write, so the two must change together.
constexpr uint32_t MAX_TRANSFER = 0x20000;
constexpr uint32_t MAX_PAGES = 256;

// The disk child: its platform object and its PDO_CONTEXT.
struct disk_child {
    // The platform sees just this member, and its context pointer leads back to the pdo beside it.
    // Both live in one allocation, so drop_child frees them together.
    vkl_wdf_disk disk;
    PDO_CONTEXT pdo;
};

// Reports, creation and removal of every card's children run one at a time.
kvkl_fast_mutex g_children = {PTHREAD_MUTEX_INITIALIZER, 0, 0};

// The VKL_IO_REQUEST context of a READ or WRITE.
struct io_request {
    vkl_wdf_disk_request* req;
    vkl_wdf_srb* srb;
    // Aligned copy of the caller's data, or null when the caller's buffer is mapped directly
    // through mdl. A submitted request has one of the two set, and vkl_scsi_complete releases it.
    void* bounce;
    // Set for reads that go through the bounce buffer: the data still has to be copied to the
    // caller on success. A bounced write was copied in before submission.
    uint8_t copy_back;
    void* data;
    uint32_t length;
    kvkl_mdl* mdl;
};
// The context is built in place inside the request's own storage, so a transfer needs no
// allocation for it. A field added to io_request must still fit there.
static_assert(sizeof(io_request) <= sizeof(vkl_wdf_disk_request::disk_context));

// Reads n bytes, most significant first, as SCSI command blocks store numbers: 00 00 10 00 gives
// 4096. With n above 8 the leading bytes would be shifted out.
uint64_t be(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Fills from the last byte backwards, so 0x1234 with n = 4 becomes 00 00 12 34. Bits that do not
// fit in n bytes are dropped, which is why READ CAPACITY(10) limits its value first.
void put_be(uint8_t* p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

NTSTATUS nt(uint32_t v) { return static_cast<NTSTATUS>(v); }

void complete(vkl_wdf_disk_request* req, NTSTATUS st, uint64_t info)
{
    // The SRB carries a status of its own beside the request's. It has to be written before the
    // completion call, after which the request belongs to the caller again.
    if (req->srb) req->srb->srb_status = vkl_srb_status(st);
    req->complete(req, st, info);
}

// disk_device is an untyped pointer, set by vkl_evt_create_disk and cleared by drop_child. The
// result is null while the pipeline has no child.
disk_child* child_of(vkl_fdo_pipeline* p) { return static_cast<disk_child*>(p->disk_device); }

// The block device's caching-client flag: a cache-formatted card's device
// serves the caching client.
bool caching_client(vkl_bdev* b) { return b->log.params.cache_format; }
// Cache and sparse formats both address 2^48 sectors, whatever the flash holds.
bool full_address_space(vkl_bdev* b) { return b->log.params.cache_format || b->log.params.sparse_format; }

// The raw device's link, for the caching driver.
void raw_link_name(const vkl_fdo_pipeline* p, char* out, size_t size)
{
    std::snprintf(out, size, "\\DosDevices\\qblk%u", p->card_number);
}

// Appends `add` to `text` unless the text holds it already (a product text
// that names its port or controller itself) or it does not fit.
void append_once(char* text, size_t size, const char* add)
{
    const size_t have = std::strlen(text), n = std::strlen(add);
    // The strict comparison leaves room for the terminator, which the n + 1 copy brings along.
    // Text that does not fit is left out whole and not cut short.
    if (!std::strstr(text, add) && have + n < size) std::memcpy(text + have, add, n + 1);
}

// The child's description and location texts.
void describe(FDO_CONTEXT* fdo, vkl_fdo_pipeline* p, uint32_t index, uint32_t capacity_gb, vkl_wdf_disk& d)
{
    const pellix_pipeline* pipe = p->pipeline;
    const uint32_t adapter = pipe ? pipe->adapter_type : 0;
    const bool two = fdo->pipeline_count == 2;
    std::snprintf(d.description, sizeof d.description, "%.128s", pipe ? pipe->mid.product : "");
    char add[48];
    if (adapter == 14) {
        std::snprintf(add, sizeof add, ", port %d", pipe->adapter_position);
        append_once(d.description, sizeof d.description, add);
    }
    if (two) {
        std::snprintf(add, sizeof add, ", Virtual Controller %u", index + 1);
        append_once(d.description, sizeof d.description, add);
    }
    if (two || adapter == 14) {
        std::snprintf(add, sizeof add, ", Pellix %uGB", capacity_gb);
        append_once(d.description, sizeof d.description, add);
    }
    const pci_dev& pci = fdo->pdev;
    if (pci.ui_slot)
        std::snprintf(d.location, sizeof d.location, "PCI bus %u, PCI slot %u, SN %.128s", unsigned(pci.bus),
                      unsigned(pci.ui_slot), p->serial);
    else
        std::snprintf(d.location, sizeof d.location, "PCI bus %u, SN %.128s", unsigned(pci.bus), p->serial);
    d.locale = 1033;
}

// True also for a pipeline that does not exist or has not started, since the callers must leave
// those alone just like a card in minimal mode. The order of the tests keeps a null pipeline from
// reaching the card layer.
bool minimal(vkl_fdo_pipeline* p)
{
    return !p->pipeline || !p->started || pellix_card_layer().in_minimal_mode(p->pipeline);
}

nand_dev* channel_of(vkl_fdo_pipeline* p) { return p->pipeline ? pellix_card_layer().channel(p->pipeline) : nullptr; }

// The child goes: the platform stops serving it (its report returns once
// nothing of it is left on the disk), then the object is freed.
void drop_child(FDO_CONTEXT* fdo, vkl_fdo_pipeline* p)
{
    disk_child* c = child_of(p);
    p->disk_present = 0;
    p->disk_device = nullptr;
    // Without a child there is nothing to withdraw, but the presence flag has been cleared all the
    // same.
    if (!c) return;
    vkl_wdf_device* dev = fdo->device;
    if (dev && dev->ops && dev->ops->child_missing) dev->ops->child_missing(dev, &c->disk);
    // Only the raw device of a caching client got a link when it was created. The name is rebuilt
    // from the card number, so raw_link_name has to give the same text at both ends.
    if (vkl_wdf_disk_is_raw(&c->disk) && dev && dev->ops && dev->ops->delete_symlink) {
        char link[48];
        raw_link_name(p, link, sizeof link);
        dev->ops->delete_symlink(dev, link);
    }
    kvkl_free(c);
}

// Reports the child present (created first when it does not exist yet).
void report(FDO_CONTEXT* fdo, uint32_t i)
{
    vkl_fdo_pipeline* p = &fdo->pipes[i];
    if (!p->disk_device && !NT_SUCCESS(vkl_evt_create_disk(fdo, i))) return;
    vkl_wdf_device* dev = fdo->device;
    disk_child* c = child_of(p);
    if (!c || !dev || !dev->ops || !dev->ops->child_present) return;
    if (!NT_SUCCESS(dev->ops->child_present(dev, &c->disk)))
        kvkl_print("%s: the disk could not be presented.\n", KVKL_LOG_ERROR, p->label);
}

// Attaches when the AUTO_ATTACH parameter is not 0, or when disk_present is already set. Runs
// without g_children, because an attach may take long and must not hold up the other cards'
// reports.
void auto_attach(FDO_CONTEXT* fdo, vkl_fdo_pipeline* p)
{
    nand_dev* channel = channel_of(p);
    if (!channel) return;
    const uint32_t mode = uint32_t(kvkl_param_AUTO_ATTACH);
    // A card that was never formatted cannot attach: trying would only log
    // the attach's refusal as errors at every start of a new card.
    if ((mode != 0 || p->disk_present) && p->pipeline && pellix_nvdata_known_unformatted(p->pipeline)) {
        kvkl_print("%s: Pellix was not loaded because it is not formatted. Please run vkl-format.\n", KVKL_LOG_INFO,
                   p->label);
        return;
    }
    if (mode != 0 || p->disk_present) {
        kvkl_print("%s: Attempting to load Pellix.\n", KVKL_LOG_INFO, p->label);
        // Flags are 9 only for mode 1 with no disk marked present. Mode 2, or a disk already
        // marked present, gives 1.
        const uint32_t flags = (!p->disk_present && mode == 1) ? 9u : 1u;
        const int rc = vkl_bdev_attach(channel, p->card_number, flags);
        if (rc) {
            kvkl_print("%s: Pellix failed to attach, error code %d.", KVKL_LOG_ERROR, p->label, rc);
            return;
        }
        int why = 0;
        // The attach is done: its device is the channel's from now on.
        if (vkl_bdev* b = vkl_bdev_get(channel, &why)) {
            // The release store pairs with the acquire loads in the scan, the rescan and
            // vkl_evt_create_disk: whoever sees the pointer also sees the device that the attach
            // set up.
            __atomic_store_n(&p->bdev, b, __ATOMIC_RELEASE);  // read by a control request beside
            vkl_bdev_put(b);
        }
        kvkl_print("%s: Pellix was successfully loaded and attached to the system.\n", KVKL_LOG_INFO, p->label);
    } else {
        kvkl_print("%s: Pellix was not loaded because auto-attach is disabled.\n", KVKL_LOG_WARN, p->label);
    }
    (void)fdo;
}

// Synchronize cache: a durable barrier on the pipeline's channel.
NTSTATUS sync_cache(PDO_CONTEXT* pdo)
{
    nand_dev* dev = pdo->bdev ? pdo->bdev->channel : nullptr;
    if (!dev) return nt(VKL_NT_DEVICE_NOT_READY);
    nand_dev* owner = dev;  // the barrier's owner record starts with the channel
    return varkel_sync_barrier(&owner, VARKEL_SYNC_DURABLE) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// STATUS_PENDING means the bio was submitted and vkl_scsi_complete finishes the request. With
// another result nothing was submitted, the bio, bounce buffer and page list are already released,
// and the caller completes the request.
NTSTATUS read_write(PDO_CONTEXT* pdo, vkl_wdf_disk_request* req, vkl_wdf_srb* srb, uint64_t* transferred)
{
    const uint8_t* cdb = srb->cdb;
    // The low four bits of the opcode give the direction for all sizes: 0x28, 0x88 and 0xA8 read,
    // 0x2A, 0x8A and 0xAA write.
    const bool read = (cdb[0] & 0x0F) == 0x08;
    // The 16-byte commands hold a 64-bit address at byte 2, the 10- and 12-byte ones a 32-bit
    // address at the same place.
    const uint64_t lba = srb->cdb_length == 16 ? be(cdb + 2, 8) : be(cdb + 2, 4);
    // The length comes from the SRB in bytes, not from the block count in the command. The range
    // test below subtracts the address from the disk size first, so a huge address cannot wrap
    // round: on a 1000-sector disk, address 998 leaves room for two sectors.
    const uint32_t length = srb->data_transfer_length;
    *transferred = 0;
    // The end of the request, without wrapping.
    if (lba > pdo->external_sector_count ||
        length > (pdo->external_sector_count - lba) * uint64_t(pdo->external_sector_size))
        return nt(VKL_NT_INVALID_BLOCK_LENGTH);
    vkl_fdo_pipeline* p = &pdo->fdo->pipes[pdo->pipeline_index];
    vkl_bdev* bdev = pdo->bdev;
    if (!p->disk_present || !bdev) return nt(VKL_NT_DEVICE_NOT_READY);
    if (kvkl_state_get(&bdev->log.state) == VKL_LOG_UNRECOVERABLE_ERROR) return nt(VKL_NT_DISK_OPERATION_FAILED);
    // An empty transfer succeeds without a bio, but only after the range, presence and log state
    // have been checked.
    if (length == 0) return STATUS_SUCCESS;
    if (!srb->data_buffer || length > MAX_TRANSFER) return nt(talvex::NT_STATUS_INVALID_PARAMETER);
    vkl_bio* bio = vkl_bio_alloc(bdev);
    if (!bio) return nt(talvex::NT_STATUS_INVALID_PARAMETER);
    // Built inside the request, so it lives exactly as long as the request does and must not be
    // touched once the request is completed.
    auto* io = new (req->disk_context) io_request{};
    io->req = req;
    io->srb = srb;
    io->data = srb->data_buffer;
    io->length = length;
    void* buffer = srb->data_buffer;
    int rc = 0;
    // The mask is 7 for a disk made by vkl_evt_create_disk, so the buffer must start on an 8-byte
    // boundary. An address ending in 4 gives 4 here and takes the bounce path.
    if (reinterpret_cast<uintptr_t>(buffer) & pdo->alignment_mask) {
        io->bounce = kvkl_malloc(length, KVKL_TAG_VALUE);
        if (!io->bounce) {
            vkl_bio_free(bio);
            return nt(talvex::NT_STATUS_INVALID_PARAMETER);
        }
        // A write's data must be in the bounce buffer before submission. A read's buffer is filled
        // by the card and copied back in vkl_scsi_complete.
        if (!read) std::memcpy(io->bounce, buffer, length);
        io->copy_back = read ? 1 : 0;
        rc = kvkl_sgl_map_buffer(bio->sgl, io->bounce, length);
    } else {
        // The caller's pages are locked and mapped for the transfer.
        io->mdl = kvkl_mdl_create(buffer, length);
        rc = io->mdl ? kvkl_sgl_map_mdl(bio->sgl, io->mdl, 0, length) : -ENOMEM;
    }
    // Both mapping paths meet here on failure. The callback will not run, since nothing was
    // submitted, so everything gathered so far is given back at this point.
    if (rc) {
        if (io->mdl) kvkl_mdl_free(io->mdl);
        kvkl_free(io->bounce);
        vkl_bio_free(bio);
        return nt(talvex::NT_STATUS_INVALID_PARAMETER);
    }
    bio->cmd = read ? VKL_BIO_READ : VKL_BIO_WRITE;
    // The disk's callers submit holding nothing of the driver's: a write
    // the card takes at once completes in the submission.
    bio->flags |= VKL_BIO_SUBMITTER_COMPLETES;
    // WRITE(10/12/16) with forced unit access: the write path makes it
    // durable before it completes.
    if (!read && (cdb[0] & 0x0F) == 0x0A && (cdb[1] & 0x08)) bio->flags |= VKL_BIO_FUA;
    // The address counts external sectors while the bio takes bytes, so no conversion to internal
    // sectors is needed: address 100 with 4096-byte sectors is offset 409600.
    bio->offset = lba * pdo->external_sector_size;
    bio->size = length;
    bio->cpu = int32_t(kvkl_current_cpu());
    bio->callback = vkl_scsi_complete;
    // The way back from the block request to the SCSI request: vkl_scsi_complete casts this value
    // to the io_request again.
    bio->private_data = reinterpret_cast<uintptr_t>(io);
    pellix_request* r = vkl_bio_request(bio);
    r->sgl = bio->sgl;
    // The cursor is set up from the scatter list, so the list must be mapped and assigned to the
    // request before this call.
    pellix_request_sg_cursor_init(r);
    // The request may already be completed when this returns, so neither req, srb nor io may be
    // used after it.
    vkl_bio_submit_or_complete(bio);
    return STATUS_PENDING_VALUE;
}

}  // namespace

// ---- SRB status and completion -------------------------------------------------------------

uint8_t vkl_srb_status(NTSTATUS st)
{
    if (st == STATUS_SUCCESS || st == STATUS_PENDING_VALUE) return VKL_SRB_STATUS_SUCCESS;
    if (st == nt(VKL_NT_NO_SUCH_DEVICE) || st == nt(VKL_NT_NO_DEVICE_ALT)) return VKL_SRB_STATUS_NO_DEVICE;
    if (st == nt(VKL_NT_INVALID_BLOCK_LENGTH)) return VKL_SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
    return VKL_SRB_STATUS_INVALID_REQUEST;
}

// Completion callback of the bios that read_write submits; it may run inside the submission
// itself. The status is 0 or an errno value, and a failed transfer reports 0 bytes whatever size
// says.
void vkl_scsi_complete(vkl_bio* bio, uint64_t size, int status)
{
    auto* io = reinterpret_cast<io_request*>(static_cast<uintptr_t>(bio->private_data));
    if (io->bounce) {
        // The copy has to come before the bounce buffer is freed and before the request completes,
        // as the caller may read its buffer from then on. After a failed read the caller's buffer
        // is left as it was.
        if (io->copy_back && status == 0) std::memcpy(io->data, io->bounce, io->length);
        kvkl_free(io->bounce);
    }
    if (io->mdl) kvkl_mdl_free(io->mdl);
    const NTSTATUS st = status ? kvkl_errno_to_ntstatus(status, nullptr, 0) : STATUS_SUCCESS;
    // Must stay last: io lies in the request's own storage, which is the caller's again once this
    // call is made.
    complete(io->req, st, status ? 0 : size);
}

// Answers the small commands straight from the PDO_CONTEXT and passes transfers to read_write.
// Only the transfer commands can return STATUS_PENDING; for the others the caller completes the
// request with the returned status and byte count.
NTSTATUS vkl_scsi_execute(PDO_CONTEXT* pdo, vkl_wdf_disk_request* req, vkl_wdf_srb* srb, uint64_t* transferred)
{
    const uint8_t* cdb = srb->cdb;
    *transferred = 0;
    auto* out = static_cast<uint8_t*>(srb->data_buffer);
    // A missing buffer counts as length 0, so the size checks below refuse it before anything is
    // written through out.
    const uint32_t out_len = out ? srb->data_transfer_length : 0;
    switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x12:  // INQUIRY
        return STATUS_SUCCESS;
    case 0x1A:  // MODE SENSE(6)
        if (out_len < 4) return nt(VKL_NT_BUFFER_TOO_SMALL);
        out[0] = 0x04;
        out[1] = out[2] = out[3] = 0;
        *transferred = 4;
        return STATUS_SUCCESS;
    case 0x25: {  // READ CAPACITY(10)
        if (out_len < 8) return nt(VKL_NT_BUFFER_TOO_SMALL);
        // The command reports the last address, not the number of sectors. A disk too large for 32
        // bits answers 0xFFFFFFFF, the usual sign that the client should ask again with the
        // 16-byte command.
        const uint64_t last = pdo->external_sector_count - 1;
        put_be(out, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
        put_be(out + 4, pdo->external_sector_size, 4);
        *transferred = 8;
        return STATUS_SUCCESS;
    }
    case 0x28:
    case 0x2A:
    case 0x88:
    case 0x8A:
    case 0xA8:
    case 0xAA: return read_write(pdo, req, srb, transferred);
    case 0x2F: {  // VERIFY(10)
        const uint64_t end = be(cdb + 2, 4) + be(cdb + 7, 2);
        return end > (pdo->external_sector_count & 0xFFFFFFFFull) ? nt(VKL_NT_INVALID_BLOCK_LENGTH) : STATUS_SUCCESS;
    }
    case VKL_SCSI_SYNCHRONIZE_CACHE10: return sync_cache(pdo);
    case VKL_SCSI_SERVICE_ACTION_IN16:
        if (out_len < 12) return nt(VKL_NT_BUFFER_TOO_SMALL);
        // Here the last address has its full 64 bits and is not limited. Only the first 12 bytes
        // of the answer are written and counted.
        put_be(out, pdo->external_sector_count - 1, 8);
        put_be(out + 8, pdo->external_sector_size, 4);
        *transferred = 12;
        return STATUS_SUCCESS;
    default: return nt(VKL_NT_INVALID_DEVICE_REQUEST);
    }
}

// Entry point for SRB requests. Each request is completed once: at the end of this function, or by
// vkl_scsi_complete when a transfer is pending.
void vkl_disk_internal_device_control(vkl_wdf_disk* disk, vkl_wdf_disk_request* req)
{
    auto* pdo = static_cast<PDO_CONTEXT*>(disk->context);
    vkl_wdf_srb* srb = req->srb;
    uint64_t transferred = 0;
    NTSTATUS st;
    if (!srb) {
        st = nt(VKL_NT_INVALID_DEVICE_REQUEST);
    } else {
        switch (srb->function) {
        case VKL_SRB_FUNCTION_EXECUTE_SCSI:
            st = vkl_scsi_execute(pdo, req, srb, &transferred);
            // The request may already be gone by now, so the function leaves without touching req
            // or srb.
            if (st == STATUS_PENDING_VALUE) return;  // the block request completes it
            break;
        case VKL_SRB_FUNCTION_CLAIM_DEVICE:
            // The claiming driver gets the disk object itself through the SRB's data pointer.
            srb->data_buffer = disk;
            st = STATUS_SUCCESS;
            break;
        case VKL_SRB_FUNCTION_RELEASE_DEVICE:
        case VKL_SRB_FUNCTION_SHUTDOWN:
        // Release, shutdown and flush share the barrier of SYNCHRONIZE CACHE, so data acknowledged
        // earlier is durable before they succeed. If the barrier fails, so do they.
        case VKL_SRB_FUNCTION_FLUSH: st = sync_cache(pdo); break;
        default: st = nt(VKL_NT_INVALID_DEVICE_REQUEST); break;
        }
    }
    complete(req, st, NT_SUCCESS(st) ? transferred : 0);
}

// ---- trim --------------------------------------------------------------------------------

int vkl_disk_trim(vkl_bdev* bdev, uint64_t start, uint64_t count)
{
    // Pieces in order; a count of 0 still sends one (empty) request.
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    int first_error = 0;
    do {
        const uint64_t n = count < TRIM_PIECE_SECTORS ? count : TRIM_PIECE_SECTORS;
        vkl_bio* bio = vkl_bio_alloc(bdev);
        if (!bio) return -ENOMEM;
        bio->cmd = VKL_BIO_DISCARD;
        bio->flags = VKL_BIO_SYNC;
        bio->start_sector = start;
        bio->offset = start * ss;
        bio->size = n * ss;
        __atomic_store_n(&bio->ioctx->flags, 0u, __ATOMIC_RELEASE);
        vkl_bio_submit_or_complete(bio);
        // The wait keeps the pieces strictly one after another. The bio remains this function's,
        // so its status can be read after the wait and it is freed here.
        varkel_ioctx_wait(bio->ioctx);
        if (bio->status && !first_error) first_error = bio->status;
        vkl_bio_free(bio);
        start += n;
        count -= n;
    } while (count);
    return first_error;
}

// ---- device-control requests -------------------------------------------------------

namespace {

// Builds the descriptor in a zeroed local buffer and copies it out at the end, so fields that a
// case does not set read as 0. Offsets are byte positions in the descriptor, and each case must
// set size to match what it wrote.
NTSTATUS property_query(PDO_CONTEXT* pdo, vkl_wdf_disk_request* req, uint64_t* info)
{
    vkl_storage_property_query q{};
    if (!req->in_buffer || req->in_len < sizeof q) return nt(VKL_NT_NOT_SUPPORTED);
    std::memcpy(&q, req->in_buffer, sizeof q);
    static const uint32_t exists[] = {0, 1, 2, 5, 6, 7, 8, 9, 10, 12, 14};
    // An existence query needs no output buffer: the status alone is the answer.
    if (q.query_type == 1) {
        for (uint32_t id : exists)
            if (id == q.property_id) return STATUS_SUCCESS;
        return nt(VKL_NT_NOT_SUPPORTED);
    }
    if (q.query_type != 0) return nt(VKL_NT_NOT_SUPPORTED);
    // Eight bytes are the least that is accepted, because the descriptor's first two words,
    // version and size, are what a short buffer receives.
    if (!req->out_buffer || req->out_len < 8) return nt(talvex::NT_STATUS_INVALID_PARAMETER);
    uint8_t d[512] = {};
    uint32_t size = 0;
    auto put32 = [&](uint32_t off, uint32_t v) { std::memcpy(d + off, &v, 4); };
    vkl_fdo_pipeline* p = &pdo->fdo->pipes[pdo->pipeline_index];
    // Each text field has 64 bytes, terminator included, so a longer text is cut at 63 characters
    // and cannot run into the next field.
    auto text = [&](uint32_t off, const char* t) { std::snprintf(reinterpret_cast<char*>(d + off), 64, "%s", t); };
    switch (q.property_id) {
    case 0: {
        // A 40-byte header and four text fields of 64 bytes: they start at 40, 104, 168 and 232,
        // and 232 + 64 gives 296.
        size = 296;
        put32(0, 40);
        put32(4, 296);
        put32(12, 40);  // vendor
        put32(16, 104);  // product
        put32(20, 232);  // revision
        put32(24, 168);  // serial
        char t[64];
        text(40, "Varkel ");
        std::snprintf(t, sizeof t, "Sparrel %uGB ", pdo->capacity_gb);
        text(104, t);
        text(168, p->serial);
        // The controller's version register and the running firmware.
        const uint32_t ver =
            p->window.reg_page ? kvkl_read_csr(p->window.reg_page + PELLIX_REG_VERSION, &p->window) : 0;
        const nand_dev* ch = pdo->bdev ? pdo->bdev->channel : nullptr;
        const uint32_t fw = ch ? pellix_board_chan_view(ch).firmware_version : 0;
        // The version register holds three 10-bit numbers, highest first: 0x00300C05 prints as
        // 3.3.5. If either of the two top bits of the firmware word is set, the text ends in
        // "Internal".
        std::snprintf(t, sizeof t, "%d.%d.%d  rev %d %s", int(ver >> 20 & 0x3FF), int(ver >> 10 & 0x3FF),
                      int(ver & 0x3FF), int(fw), (fw >> 30) ? "Internal" : "Public");
        text(232, t);
        break;
    }
    case 2: {
        char t[200];
        // Without a block device the identifier is taken from an unused, still zeroed part of the
        // answer buffer, which prints as an all-zero volume id.
        const auto* id = pdo->bdev ? reinterpret_cast<const uint8_t*>(pdo->bdev->log.params.volume_id) : d + 400;
        uint32_t a;
        uint16_t b, c;
        // The first three groups are copied out as integers and so printed in the machine's byte
        // order; the remaining eight bytes are printed one by one in memory order. memcpy avoids
        // any demand on the alignment of id.
        std::memcpy(&a, id, 4);
        std::memcpy(&b, id + 4, 2);
        std::memcpy(&c, id + 6, 2);
        const int n = std::snprintf(t, sizeof t, "%s {%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x} ", p->serial, a,
                                    b, c, id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
        // The text is the serial plus 40 characters, including its trailing space. A 10-character
        // serial gives len 50, a descriptor size of 86 and a next offset of 70.
        const uint32_t len = n > 0 ? uint32_t(n) : 0;
        size = 36 + len;
        put32(0, 16);
        put32(4, size);
        put32(8, 1);  // one identifier
        put32(12, 2);  // ASCII
        put32(16, 1);  // type
        const uint16_t id_size = uint16_t(len), next = uint16_t(20 + len);
        std::memcpy(d + 20, &id_size, 2);
        std::memcpy(d + 22, &next, 2);
        std::memcpy(d + 28, t, len);
        break;
    }
    case 1: {
        vkl_storage_adapter_descriptor a{};
        a.version = a.size = sizeof a;
        a.maximum_transfer_length = MAX_TRANSFER;
        a.maximum_physical_pages = MAX_PAGES;
        // The mask announced here is the one read_write tests, so a caller that honours it avoids
        // the bounce copy.
        a.alignment_mask = pdo->alignment_mask;
        std::memcpy(d, &a, sizeof a);
        size = sizeof a;
        break;
    }
    case 5:
        size = 16;
        put32(0, 16);
        put32(4, 16);
        put32(12, 1);
        break;  // target reset supported
    case 6:
        size = 28;
        put32(0, 28);
        put32(4, 28);
        // The external sector size is given in all three places, so a client sees the size the
        // disk is presented with and not the block device's internal one.
        put32(8, pdo->external_sector_size);
        put32(12, pdo->external_sector_size);
        put32(16, pdo->external_sector_size);
        break;
    case 7:
        size = 12;
        put32(0, 12);
        put32(4, 12);
        d[8] = 0;
        break;  // no seek penalty
    case 8:
        size = 12;
        put32(0, 12);
        put32(4, 12);
        d[8] = 1;
        break;  // trim enabled
    case 9:
        size = 12;
        put32(0, 12);
        put32(4, 12);
        put32(8, 1);
        break;  // write aggregation
    case 12:
        size = 20;
        put32(0, 20);
        put32(4, 20);
        d[8] = 1;
        d[9] = 1;
        break;
    case 14:
        size = 32;
        put32(0, 32);
        put32(4, 32);
        put32(12, 1);
        put32(16, 1);
        put32(24, 1);
        put32(28, 4096);
        break;
    default: return nt(VKL_NT_NOT_SUPPORTED);
    }
    // A buffer too small for the whole descriptor gets just the first 8 bytes and still succeeds.
    // The caller reads the full size from them and can ask again: with 100 bytes for the 296-byte
    // descriptor it receives 8.
    const uint32_t n = req->out_len < size ? 8 : size;
    std::memcpy(req->out_buffer, d, n);
    *info = n;
    return STATUS_SUCCESS;
}

// Actions other than trim are accepted and ignored. For a trim, the range list is checked in full
// before the first discard, so one bad range means that no data has been discarded.
NTSTATUS manage_data_set(PDO_CONTEXT* pdo, vkl_wdf_disk_request* req)
{
    vkl_dsm_attributes a{};
    if (!req->in_buffer || req->in_len < sizeof a) return nt(talvex::NT_STATUS_INVALID_PARAMETER);
    std::memcpy(&a, req->in_buffer, sizeof a);
    if (a.action != VKL_DSM_ACTION_TRIM) return STATUS_SUCCESS;
    vkl_bdev* bdev = pdo->bdev;
    if (!bdev) return nt(VKL_NT_DEVICE_NOT_READY);
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    // With this flag the range list is not looked at: all internal sectors go, and the result of
    // the trim is not passed on.
    if (a.flags & VKL_DSM_FLAG_ENTIRE_DATA_SET_RANGE) {
        vkl_disk_trim(bdev, 0, pdo->internal_sector_count);
        return STATUS_SUCCESS;
    }
    // The range list must lie inside the caller's buffer.
    if (a.data_set_ranges_offset > req->in_len || a.data_set_ranges_length > req->in_len - a.data_set_ranges_offset ||
        a.data_set_ranges_length % sizeof(vkl_dsm_range))
        return nt(talvex::NT_STATUS_INVALID_PARAMETER);
    // The list may start at any byte of the caller's buffer, hence the memcpy of each entry in
    // both loops.
    const auto* base = static_cast<const uint8_t*>(req->in_buffer) + a.data_set_ranges_offset;
    // Ranges are measured in internal sectors, which may be smaller than the sectors the disk
    // shows. Even 2^48 sectors of 512 bytes make 2^57 bytes, which fits in 64 bits.
    const uint64_t disk_bytes = pdo->internal_sector_count * uint64_t(ss);
    for (uint32_t off = 0; off < a.data_set_ranges_length; off += sizeof(vkl_dsm_range)) {
        vkl_dsm_range r;
        std::memcpy(&r, base + off, sizeof r);
        // Whole sectors only, and nothing beyond the disk.
        if (r.starting_offset % ss || r.length_in_bytes % ss || r.starting_offset > disk_bytes ||
            r.length_in_bytes > disk_bytes - r.starting_offset)
            return nt(talvex::NT_STATUS_INVALID_PARAMETER);
    }
    for (uint32_t off = 0; off < a.data_set_ranges_length; off += sizeof(vkl_dsm_range)) {
        vkl_dsm_range r;
        std::memcpy(&r, base + off, sizeof r);
        // The discard path's own refusal (none built, or the card's) leaves
        // the data as it was: a trim is advisory.
        vkl_disk_trim(bdev, r.starting_offset / ss, r.length_in_bytes / ss);
    }
    return STATUS_SUCCESS;
}

// Derives a nominal geometry from the capacity: the size class picks tracks and sectors, and the
// cylinders follow by division, rounded down. A 1 GiB disk with 512-byte sectors falls in the 128
// by 16 class and gets 2^30 / 128 / 16 / 512 = 1024 cylinders.
NTSTATUS geometry(PDO_CONTEXT* pdo, vkl_wdf_disk_request* req, uint64_t* info)
{
    if (!req->out_buffer || req->out_len < 24) return nt(VKL_NT_BUFFER_TOO_SMALL);
    const uint64_t cap = pdo->capacity_bytes;
    uint32_t tracks, sectors;
    if (cap < (8ull << 20))
        tracks = 16, sectors = 2;
    else if (cap < (512ull << 20))
        tracks = 32, sectors = 8;
    else if (cap < (2ull << 30))
        tracks = 128, sectors = 16;
    else if (cap < (8ull << 30))
        tracks = 256, sectors = 32;
    else
        tracks = 255, sectors = 63;
    // The answer is laid out by hand: the 64-bit cylinder count at 0, then four 32-bit values at
    // 8, 12, 16 and 20.
    uint8_t g[24] = {};
    const uint64_t cylinders = cap / tracks / sectors / pdo->external_sector_size;
    std::memcpy(g, &cylinders, 8);
    const uint32_t media = 12, bps = pdo->external_sector_size;
    std::memcpy(g + 8, &media, 4);
    std::memcpy(g + 12, &tracks, 4);
    std::memcpy(g + 16, &sectors, 4);
    std::memcpy(g + 20, &bps, 4);
    std::memcpy(req->out_buffer, g, 24);
    *info = 24;
    return STATUS_SUCCESS;
}

}  // namespace

// Entry point for control requests. Each case is answered in the caller's thread, trims included,
// so the request is completed once, at the end; a failure reports 0 bytes.
void vkl_disk_device_control(vkl_wdf_disk* disk, vkl_wdf_disk_request* req)
{
    auto* pdo = static_cast<PDO_CONTEXT*>(disk->context);
    uint64_t info = 0;
    NTSTATUS st;
    switch (req->code) {
    case VKL_IOCTL_STORAGE_QUERY_PROPERTY: st = property_query(pdo, req, &info); break;
    case VKL_IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES: st = manage_data_set(pdo, req); break;
    case 0x00041018u: {  // SCSI_GET_ADDRESS
        if (!req->out_buffer || req->out_len < 8) {
            st = nt(VKL_NT_BUFFER_TOO_SMALL);
            break;
        }
        const uint8_t a[8] = {8, 0, 0, 0, pdo->port, pdo->path_id, pdo->target_id, pdo->lun};
        std::memcpy(req->out_buffer, a, 8);
        info = 8;
        st = STATUS_SUCCESS;
        break;
    }
    case 0x00049400u:
    case 0x0066001Bu:
    case 0x0066801Bu: st = STATUS_SUCCESS; break;
    case 0x0004D008u:  // SCSI_MINIPORT
        // The value written at offset 20 reaches the caller's buffer although the request itself
        // fails. It needs 4 bytes there, hence the minimum of 24.
        if (req->out_buffer && req->out_len >= 24) {
            const uint32_t rc = 6;
            std::memcpy(static_cast<uint8_t*>(req->out_buffer) + 20, &rc, 4);
        }
        st = nt(VKL_NT_INVALID_DEVICE_REQUEST);
        break;
    case 0x00070000u:
    case 0x00070C00u:
    case 0x002D0C00u: st = geometry(pdo, req, &info); break;
    case 0x002D0C04u:
    case 0x004D0014u: st = nt(VKL_NT_NOT_SUPPORTED); break;
    case 0x00560030u: st = STATUS_UNSUCCESSFUL; break;
    default: st = nt(VKL_NT_INVALID_DEVICE_REQUEST); break;
    }
    req->complete(req, st, NT_SUCCESS(st) ? info : 0);
}

// ---- children ---------------------------------------------------------------------------------

NTSTATUS vkl_evt_create_disk(FDO_CONTEXT* fdo, uint32_t i)
{
    vkl_fdo_pipeline* p = &fdo->pipes[i];
    vkl_wdf_device* dev = fdo->device;
    auto fail = [p](NTSTATUS st) {
        // The event is set on failure too, so that a thread waiting for the creation does not wait
        // for ever. The event therefore does not by itself mean that a disk exists.
        kvkl_event_set(&p->disk_created);
        return st;
    };
    if (!dev || !dev->wdm_device) return fail(STATUS_UNSUCCESSFUL);
    p->disk_present = 0;
    vkl_bdev* bdev = __atomic_load_n(&p->bdev, __ATOMIC_ACQUIRE);
    if (!bdev) return fail(STATUS_UNSUCCESSFUL);
    const bool caching = caching_client(bdev);
    const uint32_t internal = vkl_bdev_sector_size(bdev);
    // Capacity: the whole 2^48-sector address space for a caching client's
    // (or sparse) device, else what the log was formatted to hold.
    const uint64_t count = full_address_space(bdev) ? (1ull << 48)
                           : bdev->mdtree           ? bdev->mdtree->lbalimit
                                                    : bdev->log.params.capacity;
    // A sector size of 0 would be a division by zero in the ratio below, and a count of 0 would
    // make a disk with no last sector.
    if (!internal || !count) return fail(STATUS_UNSUCCESSFUL);
    // The zeroed memory matters: fields of the disk and its context that are not set below start
    // out as 0.
    auto* c = static_cast<disk_child*>(kvkl_zalloc(sizeof(disk_child), KVKL_TAG_VALUE));
    if (!c) return fail(STATUS_UNSUCCESSFUL);
    PDO_CONTEXT* pdo = &c->pdo;
    pdo->disk = &c->disk;
    pdo->parent = dev;
    pdo->fdo = fdo;
    pdo->pipeline_index = i;
    pdo->alignment_mask = 7;
    pdo->internal_sector_size = internal;
    // The device's own block size wins over the WIN_BLOCK_SIZE parameter. The result is raised to
    // the internal size if it is smaller, which keeps the ratio at 1 or more.
    uint32_t external = fdo->block_size ? fdo->block_size : uint32_t(kvkl_param_WIN_BLOCK_SIZE);
    if (external < internal) external = internal;
    pdo->external_sector_size = external;
    pdo->ratio = external / internal;
    pdo->internal_sector_count = count;
    // With 512-byte internal and 4096-byte external sectors the ratio is 8, so 1,000,003 internal
    // sectors show as 125,000. The 3 left over are not part of the disk's capacity.
    pdo->external_sector_count = count / pdo->ratio;
    pdo->capacity_bytes = pdo->external_sector_count * external;
    // Decimal gigabytes rounded down to a multiple of ten: 785,000,000,000 bytes are 785,000 MB,
    // then 78, then 780. A disk below 10 GB shows 0.
    pdo->capacity_gb = uint32_t(pdo->capacity_bytes / 1000000 / 10000 * 10);
    pdo->target_id = uint8_t(dev->address >> 16);
    pdo->lun = uint8_t(p->card_number);
    pdo->bdev = bdev;
    kvkl_print("Creating block device external sector size: %d...\n", KVKL_LOG_VERBOSE, int(external));
    c->disk.parent = dev;
    c->disk.card_number = p->card_number;
    c->disk.pipeline_index = i;
    c->disk.context = pdo;
    c->disk.device_control = vkl_disk_device_control;
    c->disk.internal_device_control = vkl_disk_internal_device_control;
    // Identity: a disk for the disk class driver, or the caching driver's
    // raw device with its link.
    vkl_wdf_disk& d = c->disk;
    d.device_type = caching ? VKL_FILE_DEVICE_UNKNOWN : VKL_FILE_DEVICE_DISK;
    d.characteristics = caching ? uint32_t(VKL_FILE_CHARACTERISTIC_PNP_DEVICE) : 0u;
    d.pnp_flags = VKL_PNP_UNIQUE_ID | (caching ? uint32_t(VKL_PNP_SILENT_INSTALL | VKL_PNP_NO_DISPLAY_IN_UI) : 0u);
    d.address = dev->address;
    d.ui_number = p->card_number;
    if (caching) std::snprintf(d.device_name, sizeof d.device_name, "\\Device\\qblk%u", p->card_number);
    char product[32];
    // The trailing underscores are padding, as the hardware id takes exactly 16 characters: 320 GB
    // becomes "_Pellix_320GB___". Longer numbers use up the padding, so the part after it keeps
    // its position.
    std::snprintf(product, sizeof product, "_Pellix_%uGB______", pdo->capacity_gb);
    std::snprintf(d.hardware_id, sizeof d.hardware_id, "PCIE\\DiskVarkelta%.16s0001", product);
    std::snprintf(d.compatible_id, sizeof d.compatible_id, "%s", caching ? "VklBlkHdCompat" : "GenDisk");
    std::snprintf(d.instance_id, sizeof d.instance_id, "%s", p->serial);
    describe(fdo, p, i, pdo->capacity_gb, d);
    if (caching && dev->ops && dev->ops->create_symlink) {
        char link[48];
        raw_link_name(p, link, sizeof link);
        if (!NT_SUCCESS(dev->ops->create_symlink(dev, link, d.device_name))) {
            // The pipeline does not point to the child yet, so it can simply be freed here without
            // telling the platform.
            kvkl_free(c);
            return fail(STATUS_UNSUCCESSFUL);
        }
    }
    p->disk_device = c;
    p->disk_present = 1;
    kvkl_event_set(&p->disk_created);
    return STATUS_SUCCESS;
}

// Goes through the card's pipelines: attaches those without a block device if the settings allow
// it, then reports their disks. A pipeline that fails to attach is passed over and the rest still
// get their turn.
void vkl_evt_scan_children(vkl_wdf_device* dev)
{
    FDO_CONTEXT* fdo = dev->context;
    if (!fdo) return;
    for (uint32_t i = 0; i < fdo->pipeline_count; i++) {
        vkl_fdo_pipeline* p = &fdo->pipes[i];
        if (minimal(p)) continue;
        // The attach (a log's recovery) is the card's own: other cards'
        // scans go on beside it; only the reports take turns.
        // A control request's attach or detach sets the device beside the scan.
        if (!__atomic_load_n(&p->bdev, __ATOMIC_ACQUIRE)) auto_attach(fdo, p);
        kvkl_fast_mutex_lock(&g_children);
        // The device is loaded again under the lock, as the attach may have failed or a detach may
        // have come in between. A pipeline marked present but without a child object is left
        // alone; otherwise report creates or repeats the child.
        if (__atomic_load_n(&p->bdev, __ATOMIC_ACQUIRE) && (!p->disk_present || p->disk_device)) report(fdo, i);
        kvkl_fast_mutex_unlock(&g_children);
    }
}

// Reports again every disk that is present, and also the given pipeline even if its disk is not.
// This is how a disk that was dropped comes back while its block device is still attached. Success
// is returned even when a report fails.
NTSTATUS vkl_disk_rescan(FDO_CONTEXT* fdo, uint32_t pipeline)
{
    kvkl_fast_mutex_lock(&g_children);
    for (uint32_t i = 0; i < fdo->pipeline_count; i++) {
        vkl_fdo_pipeline* p = &fdo->pipes[i];
        if (!minimal(p) && __atomic_load_n(&p->bdev, __ATOMIC_ACQUIRE) && (p->disk_present || i == pipeline))
            report(fdo, i);
    }
    kvkl_fast_mutex_unlock(&g_children);
    return STATUS_SUCCESS;
}

// Withdraws the disk but leaves the block device attached, so a rescan can present it again. In
// minimal mode it does nothing and reports success; a pipeline without a child is no error either.
NTSTATUS vkl_disk_mark_missing(FDO_CONTEXT* fdo, uint32_t pipeline)
{
    vkl_fdo_pipeline* p = &fdo->pipes[pipeline];
    if (minimal(p)) return STATUS_SUCCESS;
    kvkl_fast_mutex_lock(&g_children);
    drop_child(fdo, p);
    kvkl_fast_mutex_unlock(&g_children);
    return STATUS_SUCCESS;
}

// Unlike vkl_disk_mark_missing, this refuses when there is no child to remove, and it does not
// look at minimal mode.
NTSTATUS vkl_disk_remove(FDO_CONTEXT* fdo, uint32_t pipeline)
{
    vkl_fdo_pipeline* p = &fdo->pipes[pipeline];
    if (!fdo->device || !fdo->device->wdm_device) return STATUS_UNSUCCESSFUL;
    if (!p->disk_device) return nt(talvex::NT_STATUS_INVALID_PARAMETER);
    kvkl_fast_mutex_lock(&g_children);
    drop_child(fdo, p);
    kvkl_fast_mutex_unlock(&g_children);
    kvkl_print("%s: Pellix was successfully unloaded.\n", KVKL_LOG_INFO, p->label);
    return STATUS_SUCCESS;
}

// ---- the binding's tables -----------------------------------------------------------------

namespace {

int ops_running(vkl_bdev* b) { return kvkl_state_get(&b->state) == VKL_DEV_RUNNING; }
// Gives the log's own limit, even for cache and sparse formats whose disk is presented with 2^48
// sectors.
uint64_t ops_disk_sectors(vkl_bdev* b)
{
    const uint64_t n = b->mdtree ? b->mdtree->lbalimit : b->log.params.capacity;
    return n;
}
// Constant, because this table gives sizes in the block device's own sectors and not in the
// external ones of a PDO_CONTEXT.
uint32_t ops_ratio(vkl_bdev*) { return 1; }
uint32_t ops_sector_size(vkl_bdev* b) { return vkl_bdev_sector_size(b); }
int ops_caching(vkl_bdev* b) { return caching_client(b); }
int ops_as_disk(vkl_bdev* b) { return b->create_disk; }
// Hands out the address of the field, so the caller can store a bitmap there as well as read it.
vkl_check_bitmap** ops_bitmap(vkl_bdev* b) { return reinterpret_cast<vkl_check_bitmap**>(&b->checker_bitmap); }
// The reference is dropped before returning, so the pointer does not keep the device alive. A
// caller that needs that uses ops_hold.
vkl_bdev* ops_channel_bdev(nand_dev* channel)
{
    int why = 0;
    vkl_bdev* b = vkl_bdev_get(channel, &why);
    vkl_bdev_put(b);
    return b;
}
// The caller owns the reference it gets and gives it back through the table's release entry, which
// is vkl_bdev_put.
vkl_bdev* ops_hold(nand_dev* channel)
{
    int why = 0;
    return vkl_bdev_get(channel, &why);
}
int ops_discard(vkl_bdev* b, uint64_t start, uint64_t count) { return vkl_disk_trim(b, start, count); }
// Turns the NTSTATUS into the 0 or errno form of this table. Each kind of failure becomes -EIO, so
// the caller cannot tell a missing child from a missing device.
int ops_remove(FDO_CONTEXT* fdo, uint32_t pipeline) { return NT_SUCCESS(vkl_disk_remove(fdo, pipeline)) ? 0 : -EIO; }
void ops_rescan(FDO_CONTEXT* fdo)
{
    // One call per pipeline is needed because vkl_disk_rescan brings back an absent disk only for
    // the pipeline it is given. Disks already present are reported again on each pass.
    for (uint32_t i = 0; i < fdo->pipeline_count; i++) vkl_disk_rescan(fdo, i);
}
void ops_stop_queue(FDO_CONTEXT* fdo, uint32_t pipeline) { vkl_disk_mark_missing(fdo, pipeline); }
bool ops_in_use(FDO_CONTEXT* fdo, uint32_t pipeline)
{
    vkl_wdf_device* dev = fdo->device;
    if (!dev || !dev->ops || !dev->ops->child_in_use) return false;
    // The lock keeps the child from being dropped and freed while the platform is asked about it.
    // The answer may be out of date once the lock is released.
    kvkl_fast_mutex_lock(&g_children);
    disk_child* c = child_of(&fdo->pipes[pipeline]);
    const bool used = c && dev->ops->child_in_use(dev, &c->disk);
    kvkl_fast_mutex_unlock(&g_children);
    return used;
}

}  // namespace

const vkl_disk_layer_ops vkl_disk_layer_default = {
    .remove = ops_remove,
    .rescan = ops_rescan,
    .stop_queue = ops_stop_queue,
    .in_use = ops_in_use,
    .scan_children = vkl_evt_scan_children,
};

const vkl_checker_bdev_ops vkl_checker_bdev_default = {
    .running = ops_running,
    .disk_sectors = ops_disk_sectors,
    .sector_ratio = ops_ratio,
    .sector_size = ops_sector_size,
    .caching_client = ops_caching,
    .present_as_disk = ops_as_disk,
    .bitmap_slot = ops_bitmap,
    .channel_bdev = ops_channel_bdev,
    .discard = ops_discard,
    .hold = ops_hold,
    .release = vkl_bdev_put,
};

namespace {

// The tables in use. They start with the defaults, so the accessors below have a valid table to
// dereference from the start.
std::atomic<const vkl_disk_layer_ops*> g_disk_layer{&vkl_disk_layer_default};
std::atomic<const vkl_checker_bdev_ops*> g_checker_bdev{&vkl_checker_bdev_default};

}  // namespace

const vkl_disk_layer_ops& vkl_disk_layer() { return *g_disk_layer.load(std::memory_order_acquire); }

// Null puts the default table back. Only the pointer is kept, so an installed table must outlive
// its use; the release store pairs with the acquire load in vkl_disk_layer.
void vkl_disk_layer_install_for_test(const vkl_disk_layer_ops* ops)
{
    g_disk_layer.store(ops ? ops : &vkl_disk_layer_default, std::memory_order_release);
}

const vkl_checker_bdev_ops& vkl_checker_bdev() { return *g_checker_bdev.load(std::memory_order_acquire); }

// Same rules as for the disk layer's table. References already handed out by vkl_checker_bdev go
// on pointing to the former table.
void vkl_checker_bdev_install_for_test(const vkl_checker_bdev_ops* ops)
{
    g_checker_bdev.store(ops ? ops : &vkl_checker_bdev_default, std::memory_order_release);
}
