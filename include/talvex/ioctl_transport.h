// Frames of the control-device socket ($TALVEX_ROOT/run/kcdN) between the
// driver host and a client process. Little-endian, fixed layouts; every frame is
// a 12-byte header followed by `length` payload bytes.
//
//   client                                 host
//   OPEN {name suffix}               ->
//                                    <-    OPEN_REPLY {ntstatus}
//   REQUEST {code, lengths, buffers, flags} [buffer bytes] ->
//                                    <-    READ_MEM {address, length}     (any number,
//   READ_MEM_REPLY {status, bytes}   ->                                    any order)
//                                    <-    WRITE_MEM {address, length, bytes}
//   WRITE_MEM_REPLY {status}         ->
//                                    <-    COMPLETE {ntstatus, information} [buffer bytes]
//
// The driver's guarded user copies become READ_MEM / WRITE_MEM: the client checks
// every range against its own address space and answers VARKEL_MEM_FAULT when it
// cannot be read or written. Any frame that breaks these rules (bad magic,
// unknown kind, wrong payload length, a frame out of turn) ends the connection.
//
// A request whose one buffer is small (input and output the same range, at most
// VARKEL_FRAME_INLINE_MAX bytes) may carry the buffer's bytes (flag
// VARKEL_REQUEST_INLINE); the client has checked that it may read and write the
// range. The host then serves copies inside the range from those bytes, keeps
// writes into it and sends the range's new bytes after the completion record,
// where the client writes them back: one exchange instead of three for a
// register request, the commonest request of the firmware paths.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define VARKEL_FRAME_MAGIC 0x43585654u /* "TVXC" */

enum varkel_frame_kind : uint16_t {
    VARKEL_FRAME_OPEN = 1,
    VARKEL_FRAME_OPEN_REPLY = 2,
    VARKEL_FRAME_REQUEST = 3,
    VARKEL_FRAME_READ_MEM = 4,
    VARKEL_FRAME_READ_MEM_REPLY = 5,
    VARKEL_FRAME_WRITE_MEM = 6,
    VARKEL_FRAME_WRITE_MEM_REPLY = 7,
    VARKEL_FRAME_COMPLETE = 8,
};

/* Largest user copy carried by one READ_MEM / WRITE_MEM; longer copies are split. */
#define VARKEL_FRAME_MEM_CHUNK (1u << 20)
/* Longest name suffix an open may carry ("\1", "/0", ...). */
#define VARKEL_FRAME_NAME_MAX 255u
/* Largest payload of any frame. */
#define VARKEL_FRAME_PAYLOAD_MAX (VARKEL_FRAME_MEM_CHUNK + 16u)

/* The request carries its buffer's bytes; COMPLETE may carry them back. */
#define VARKEL_REQUEST_INLINE 1u
/* Largest buffer a request carries. */
#define VARKEL_FRAME_INLINE_MAX 4096u

#define VARKEL_MEM_OK 0u
#define VARKEL_MEM_FAULT 14u

typedef struct varkel_frame_header {
    uint32_t magic;
    uint16_t kind;
    uint16_t reserved; /* 0 */
    uint32_t length; /* payload bytes after the header */
} varkel_frame_header;
static_assert(sizeof(varkel_frame_header) == 12, "frame header");

typedef struct varkel_frame_open_reply {
    uint32_t ntstatus;
} varkel_frame_open_reply;
static_assert(sizeof(varkel_frame_open_reply) == 4, "open reply");

typedef struct varkel_frame_request {
    uint32_t code; /* Windows control code */
    uint32_t in_len; /* input buffer length */
    uint32_t out_len; /* output buffer length */
    uint32_t flags; /* 0 or VARKEL_REQUEST_INLINE */
    uint64_t in_buffer; /* the caller's buffers, addresses in the caller's address space */
    uint64_t out_buffer;
} varkel_frame_request;
static_assert(sizeof(varkel_frame_request) == 32, "request");
static_assert(offsetof(varkel_frame_request, in_buffer) == 16, "request.in_buffer");
static_assert(offsetof(varkel_frame_request, out_buffer) == 24, "request.out_buffer");

typedef struct varkel_frame_mem {
    uint64_t address;
    uint32_t length;
    uint32_t reserved;
} varkel_frame_mem; /* READ_MEM; WRITE_MEM is this, then `length` bytes */
static_assert(sizeof(varkel_frame_mem) == 16, "mem");

typedef struct varkel_frame_mem_reply {
    uint32_t status; /* VARKEL_MEM_OK or VARKEL_MEM_FAULT */
    uint32_t reserved;
} varkel_frame_mem_reply; /* READ_MEM_REPLY is this, then the bytes when OK */
static_assert(sizeof(varkel_frame_mem_reply) == 8, "mem reply");

typedef struct varkel_frame_complete {
    uint32_t ntstatus;
    uint32_t reserved;
    uint64_t information; /* bytes returned */
} varkel_frame_complete;
static_assert(sizeof(varkel_frame_complete) == 16, "complete");
static_assert(offsetof(varkel_frame_complete, information) == 8, "complete.information");
