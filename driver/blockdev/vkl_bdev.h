// Services of the block data path, the groomer and the destager that the
// lower layers (kernel binding, channel, card, flash log) call.
#pragma once
#include <cstdint>

#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"

struct nand_dev;
struct vkl_bdev;
struct vkl_bio;
struct vkl_log;
struct vkl_log_eb;
struct vkl_groomer;
struct vkl_vsu_manager;
struct lrbtree;
struct kvkl_state;

// Block-device states (the checkpoint transition table names these).
enum vkl_dev_state : uint32_t {
    VKL_DEV_STARTING = 1,
    VKL_DEV_ATTACHING = 2,
    VKL_DEV_RUNNING = 3,
    VKL_DEV_QUIESCING_BDEV = 4,
    VKL_DEV_QUIESCING_DATA_CHANNEL = 5,
    VKL_DEV_CHECKPOINTING_METADATA = 6,
};

// Block-request commands and flags.
enum : uint8_t { VKL_BIO_READ = 1, VKL_BIO_WRITE = 2, VKL_BIO_DISCARD = 3, VKL_BIO_FLUSH = 4 };

int vkl_bdev_attach(nand_dev* channel, uint32_t card_number, uint32_t flags);
// 0 or -16 (busy, or a detach already running).
int vkl_bdev_detach(vkl_bdev* bdev, uint32_t flags);
const char* vkl_bdev_name(const vkl_bdev* bdev);
// 0, or -22 for an unknown mode.
int vkl_bdev_set_write_mode(vkl_bdev* bdev, uint32_t mode, uint32_t reason);

typedef void (*vkl_bio_done_fn)(vkl_bio* bio, uint64_t size, int status);

// Synchronous transfer of whole sectors between a kernel buffer and the
// device: 0 or a negative error number (the block request's own status).
int vkl_bdev_read_sectors_sync(vkl_bdev* bdev, uint64_t first_sector, uint32_t sector_count, void* buffer);
int vkl_bdev_write_sectors_sync(vkl_bdev* bdev, uint64_t first_sector, uint32_t sector_count, const void* buffer);
// Discards [start, start + count) with the caller's bio (or a new one when
// null), completion callback and private word. Without `wait` 0 (the bio
// completes later); with it the discard's status. -12 when no bio can be had.
int vkl_bdev_discard(vkl_bdev* bdev, vkl_bio* prepared, uint64_t start_sector, uint64_t sector_count,
                     vkl_bio_done_fn callback, uint64_t private_data, int wait);

// Groomer and scanner services.
void vkl_groomer_note_free_space(vkl_log* log, uint64_t free_packets);
void vkl_groomer_kick(vkl_groomer* groomer);
int32_t vkl_groomer_io_share(vkl_groomer* groomer);
void vkl_groomer_io_issued(vkl_groomer* groomer, const void* request);
uint32_t vkl_append_request_count_packets(void* append_request);
vkl_log_eb* vkl_leb_next_to_scan(vkl_log* log);
void vkl_leb_scan_done(vkl_log* log, vkl_log_eb* eb);
int vkl_leb_request_scan(vkl_log* log, uint32_t eb, int urgent);
int vkl_leb_request_urgent_groom(vkl_log* log, uint32_t eb);
int vkl_leb_request_groom(vkl_log* log, uint32_t eb, uint32_t reason);
uint32_t vkl_leb_set_func_state(vkl_log_eb* eb, vkl_log* log, uint32_t state);
int vkl_leb_func_transition(vkl_log_eb* eb, vkl_log* log, uint32_t new_state, int count, ...);
uint32_t vkl_state_set(kvkl_state* state, uint32_t value);
uint64_t vkl_leb_data_capacity(vkl_log* log, uint32_t eb);
int vkl_leb_reclaim(vkl_log* log, uint32_t eb);

// Destager, storage units, enumeration ranges, trim notes.
void vkl_destager_forget_packets(vkl_log* log, uint32_t eb, uint32_t first_packet, uint32_t count);
void vkl_destager_note_leb_reclaimed(vkl_log* log, uint32_t eb);
int vkl_vsu_account_sectors(vkl_vsu_manager* manager, uint64_t first_sector, uint64_t sector_count, int64_t delta,
                            uint32_t flags);
// 0 when [first, first + count) lies wholly inside one storage unit or
// touches none; -22 when it crosses a unit's edge (nothing may be mapped).
int vkl_vsu_check_range(vkl_vsu_manager* manager, uint64_t first_sector, uint64_t sector_count);
void vkl_log_record_copy(void* dst, const void* src);
const char* vkl_log_name(const vkl_log* log);
