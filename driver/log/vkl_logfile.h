// The log as one stream of entries: a sequential reader that walks the
// chain EB after EB (forwards for scans, backwards for the checkpoint-note
// search), keeps four page reads in flight, hides page and EB boundaries,
// steps over each EB's opener area and over space entries, and stops at
// erased flash. Its user peeks at the next entry, copies bytes out and
// skips the entry. Read errors are sticky: once one is counted every
// further entry request fails with -EIO until the reader is begun again.
//
// One reader belongs to one thread. Read completions only store the status,
// set the buffer ready and signal under the buffer's spin lock.
#pragma once

#include <cstdint>

#include "driver/platform/services/kvkl_sync.h"

struct vkl_log;
struct pellix_request;

constexpr unsigned VKL_LOG_FILE_BUFFERS = 4;
constexpr uint32_t VKL_LOG_FILE_UNLIMITED = 0xFFFFFFFFu;
constexpr uint16_t VKL_LOG_FILE_NONE = 0xFFFF;

enum : uint32_t { VKL_LOG_FILE_FORWARD = 0, VKL_LOG_FILE_BACKWARD = 1 };

struct vkl_log_file_buffer {
    uint8_t* data;  // one page
    uint16_t eb, page;  // page position; eb 65535 = none
    uint32_t page_offset;  // byte offset of the page start in the EB
    uint32_t size;  // payload bytes of the page
    int32_t result;  // -2 none, the read's status, -5 no request, 1 not read yet
    uint32_t ready;
    kvkl_cv cv;
    kvkl_spinlock lock;
    pellix_request* req;  // the read in flight
    uint32_t no_retry;  // read without the channel's read retry (a tail page)
};

struct vkl_log_file {
    vkl_log* log;
    uint32_t direction;
    uint32_t stop_count;  // EB changes still allowed; all ones = unlimited
    uint32_t error_count;
    uint32_t last_opcode;  // class of the last entry before erased flash
    char position_text[128];
    uint32_t cur_offset;
    uint32_t cur_buffer;
    vkl_log_file_buffer buf[VKL_LOG_FILE_BUFFERS];
    // The end of the log a power cut left: the tail page whose program it
    // tore (eb 65535: none found). Not read again by this reader.
    uint16_t torn_eb, torn_page;
};

// Whether in-chain EB `eb` is the mark a recovery leaves after a torn last
// page of the chain EB before it, by the test the reader makes of that page
// at every attach: the page does not read (whole, with read retry) and `eb`
// holds its opener alone. Reclaimed, such a mark would leave the page a
// read error with later entries after it, which no attach accepts. True
// too when a read of `eb` or memory fails (the mark is kept). Reads flash.
bool vkl_log_eb_marks_torn_end(vkl_log* log, uint16_t eb);

int vkl_log_file_init(vkl_log_file* lf, vkl_log* log);
void vkl_log_file_free(vkl_log_file* lf);
// Positions at `nand_addr` (all ones: offset 0 of the head EB) and starts
// the read-ahead: 0, -ENOENT (no such EB) or the first read's error.
int vkl_log_file_begin(vkl_log_file* lf, uint64_t nand_addr, uint32_t direction);
// The same with a stop count in force from the start (0: this EB only; the
// read-ahead does not cross into the next EB either).
int vkl_log_file_begin_limited(vkl_log_file* lf, uint64_t nand_addr, uint32_t direction, uint32_t stop_count);
int vkl_log_file_restart(vkl_log_file* lf, uint16_t eb, uint16_t page);
void vkl_log_file_read_page(vkl_log_file* lf, unsigned buffer, uint16_t eb, uint16_t page);
int vkl_log_file_wait(vkl_log_file* lf, unsigned buffer);
int vkl_log_file_peek(vkl_log_file* lf, uint8_t* opcode_class);
int vkl_log_file_copy(vkl_log_file* lf, void* dst, uint32_t bytes);
// The same into a destination that holds zeros: the stretches of the source
// that hold nothing else are not written (a page fresh from the system then
// stays without memory behind it).
int vkl_log_file_copy_into_zero(vkl_log_file* lf, void* dst, uint32_t bytes);
int vkl_log_file_skip(vkl_log_file* lf, uint32_t bytes);
int vkl_log_file_rewind(vkl_log_file* lf, uint32_t bytes);
int vkl_log_file_blank_before(vkl_log_file* lf, uint32_t limit);
// The next entry's opcode (its first byte, 0xFF at the end): 0, -ENOENT at
// the end of the stream, -EIO after a read error, -EINVAL for a damaged EB
// start or a space entry that cannot be stepped over.
int vkl_log_get_next_entry(vkl_log_file* lf, uint8_t* opcode);
int vkl_log_skip_entry(vkl_log_file* lf, uint8_t opcode);
void vkl_log_file_dump(vkl_log_file* lf);

// Where the reader stands: the EB (65535 at the end) and the byte offset
// in it; the NAND address of that place.
uint16_t vkl_log_file_eb(const vkl_log_file* lf);
uint32_t vkl_log_file_offset(const vkl_log_file* lf);
uint64_t vkl_log_file_addr(const vkl_log_file* lf);
// Refreshes position_text ("EB:page+offset (offset in EB)").
const char* vkl_log_file_position(vkl_log_file* lf);
