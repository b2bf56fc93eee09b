// PMP, the management processor's packet protocol, over the card's byte
// mailbox (0x1018 data, 0x1020 status: bit 0 nothing received, bit 3 send
// side full): framed packets {0x43 0x21, version 1, destination, source,
// flags, source port, destination port, payload, checksum}, every 0x43 after
// a frame's first byte sent twice; a hello that gives the host its address;
// write requests that are acknowledged, read requests answered with data,
// node information, resets and discovery. Addresses are paths from the root
// of the node tree, one byte per hop; an address record is 9 bytes {length
// 1 to 8, bytes}. Every wait has a time-out; answers are checked against
// their own frame before anything is copied.
#pragma once
#include "lib/core/dax_register.h"
#include "lib/fw/dax_mcu.h"

#include <cstdint>

enum : uint32_t {
    DAX_PMP_FRAME_MAX = 99,
    DAX_PMP_PAYLOAD_MAX = 72,
    DAX_PMP_DATA_MAX = 64,
    DAX_PMP_ADDRESS_MAX = 8,
    DAX_PMP_INFO_BYTES = 31,
    DAX_PMP_TABLE_BYTES = 640,
    DAX_PMP_ATTEMPTS = 12,
};

struct dax_pmp_endpoint;

// The frame as sent on the wire (stuffed) into `out` (room for twice the
// frame): its length, or a refusal: -2 an address length of 0 or above 8,
// -3 a payload above 72 bytes (or empty).
int dax_pmp_encode(const uint8_t* destination, const uint8_t* source, const uint8_t header[3], const uint8_t* payload,
                   uint32_t length, uint8_t* out);

dax_pmp_endpoint* dax_pmp_open(dax_register_context* context);
void dax_pmp_close(dax_pmp_endpoint* endpoint);
// 1 address assigned, 2 write acknowledged, 3 data response, -1 bad response
// or mailbox error, -2 time-out.
int dax_pmp_wait(dax_pmp_endpoint* endpoint, const dax_pmp_time* timeout);
int dax_pmp_write(dax_pmp_endpoint* endpoint, const uint8_t* destination, uint8_t type, uint32_t address,
                  const uint8_t* data, uint32_t length);
int dax_pmp_write_block(dax_pmp_endpoint* endpoint, const uint8_t* destination, uint8_t type, uint32_t address,
                        const uint8_t* data, uint32_t length);
// Waits for a data response and copies at most `size` bytes of its payload
// (after the length byte): their count, or -1.
int dax_pmp_take_data(dax_pmp_endpoint* endpoint, uint8_t* out, uint32_t size, const dax_pmp_time* timeout);
// Data bytes of one read (at most 64, into `out` of 64 bytes), or -1.
int dax_pmp_read(dax_pmp_endpoint* endpoint, const uint8_t* destination, uint8_t type, uint32_t address, uint8_t* out);
int dax_pmp_read_table(dax_pmp_endpoint* endpoint, const uint8_t* destination, uint8_t type,
                       uint8_t out[DAX_PMP_TABLE_BYTES]);
int dax_pmp_get_info(dax_pmp_endpoint* endpoint, const uint8_t* destination, uint8_t out[DAX_PMP_INFO_BYTES]);
int dax_pmp_reset_node(dax_pmp_endpoint* endpoint, const uint8_t* destination);
int dax_pmp_reset_path(dax_pmp_endpoint* endpoint);
int dax_pmp_find_node(dax_pmp_endpoint* endpoint, uint8_t kind, uint8_t address[9], uint8_t info[DAX_PMP_INFO_BYTES]);
// 1 and the own address record when the host has one, else 0.
int dax_pmp_own_address(dax_pmp_endpoint* endpoint, uint8_t out[9]);
// Counters of the host's link: frames received, checksum errors, length errors, dropped answers.
struct dax_pmp_counters {
    uint32_t frames, bad_start, bad_version, checksum_errors, overruns, length_errors, sent, refused, bad_answers;
};
dax_pmp_counters dax_pmp_link_counters(dax_pmp_endpoint* endpoint);

// The adapter microcontroller's programming through the controller node.
int dax_pmp_mcu_program_pages(dax_pmp_endpoint* endpoint, const uint8_t* destination, const uint8_t* data,
                              uint32_t length, uint32_t target);
int dax_pmp_mcu_program_fuses(dax_pmp_endpoint* endpoint, const uint8_t* destination, const uint8_t* data,
                              uint32_t length);
