// Low-level NAND requests through a channel record: address queries (where a
// page or byte of an LEB lies) and the builders of the low-level request
// (read, page program, erase, barrier, append), each keeping the driver's
// failure mask in the channel record. Builders return the driver's result;
// a request that cannot be built (no memory, a length past 32 bits, a failed
// address query) is a negative errno, never a positive count.
#pragma once
#include "lib/core/dax_device.h"

#include <cstdint>

// ---- address queries ---------------------------------------------------------------
int dax_leb_address_info(const dax_channel_record* ch, uint16_t leb, uint16_t page, uint32_t* page_offset,
                         uint32_t* length);
uint32_t dax_leb_address_query(const dax_channel_record* ch, uint16_t leb, uint16_t page);
uint32_t dax_leb_page_offset(const dax_channel_record* ch, uint16_t leb, uint16_t page);
int dax_address_pad(const dax_channel_record* ch, uint16_t leb, uint32_t offset, uint32_t substitute_pad);
int dax_address_pad_offset(const dax_channel_record* ch, uint16_t leb, uint32_t offset);
int dax_address_to_location(const dax_channel_record* ch, uint64_t address, uint64_t* location);
int dax_leb_info_full(const dax_channel_record* ch, uint16_t leb, uint16_t* pages, uint32_t* data_bytes,
                      uint32_t* raw_bytes);
int64_t dax_leb_data_bytes(const dax_channel_record* ch, uint16_t leb);
uint16_t dax_leb_info_query(const dax_channel_record* ch, uint16_t leb);

inline uint64_t dax_nand_address(uint16_t leb, uint32_t offset) { return uint64_t(leb) << 32 | offset; }

// ---- builders ------------------------------------------------------------------------
int dax_ll_read(dax_channel_record* ch, uint64_t address, uint32_t length, void* out);
int dax_ll_read_page(dax_channel_record* ch, uint16_t leb, uint16_t page, void* out, uint32_t out_size);
int dax_ll_read_page_part(dax_channel_record* ch, uint16_t leb, uint16_t page, uint32_t offset, uint32_t length,
                          void* out);
int dax_ll_read_packets(dax_channel_record* ch, uint64_t address, uint32_t parameter, uint32_t packet_size,
                        uint32_t range, uint32_t count, void* out);
int dax_ll_read_range(dax_channel_record* ch, uint64_t address, uint32_t packet_size, uint32_t count, void* out);
int dax_ll_read_default(dax_channel_record* ch, uint64_t address, uint32_t parameter, uint32_t length, void* out);
int dax_ll_write_page(dax_channel_record* ch, uint16_t leb, uint16_t page, const void* data, uint32_t length);
int dax_ll_program_pages(dax_channel_record* ch, uint16_t leb, uint16_t page, uint32_t count);
int dax_ll_erase_leb(dax_channel_record* ch, uint16_t leb);
int dax_ll_barrier(dax_channel_record* ch, uint32_t ecc);
int dax_ll_append(dax_channel_record* ch, uint32_t length, const void* data, uint32_t ecc);
int dax_ll_append_packets(dax_channel_record* ch, uint32_t parameter, uint32_t packet_size, uint32_t range,
                          uint32_t count, const void* data, uint32_t ecc);
int dax_ll_append_default(dax_channel_record* ch, uint32_t parameter, uint32_t length, const void* data, uint32_t ecc);

// ---- other channel requests ---------------------------------------------------------------
int dax_channel_reset(const dax_channel_record* ch);
int dax_groom_leb(dax_os_handle handle, uint16_t leb);
int dax_groom_append_leb(dax_os_handle handle, uint16_t* leb);
int dax_get_append_leb(dax_os_handle handle, uint16_t* leb);
