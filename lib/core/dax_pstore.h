// Two flat C interfaces outside the handle classes: UUIDs (parse, print,
// create, copy) and memory-module records (a card's control device,
// enumerated, opened and closed); and the persistent-store interface, which
// reaches a card's key/value store through such a record, one request per
// call, with its own small result numbers.
#pragma once
#include "lib/api/dax.h"  // the records, and the exported declarations
#include "lib/core/dax_device.h"

#include <cstddef>
#include <cstdint>

// ---- UUIDs ---------------------------------------------------------------------
// 16 bytes laid out as {u32, u16, u16, 8 bytes}, numbers little-endian; the
// text reads the first three fields as numbers, 36 lower-case characters.
enum : uint32_t { VKL_UUID_BYTES = 16, VKL_UUID_TEXT = 37 };

extern "C" {
int vkl_uuid_unparse(const uint8_t* uuid, char* text);
// 0, or -1 (UUID unchanged) when the text is not a UUID.
int vkl_uuid_parse(const char* text, uint8_t* uuid);
void vkl_uuid_generate(uint8_t* uuid);
void vkl_uuid_copy(uint8_t* destination, const uint8_t* source);
void vkl_uuid_str_copy(char* destination, const char* source);
int vkl_uuid_str_compare(const char* a, const char* b);
}

// ---- memory modules --------------------------------------------------------------
// The record (dax.h) names one card.
enum : uint32_t {
    VKL_NODLET_VERSION = 6,
    VKL_NODLET_BY_PATH = 0,
    VKL_NODLET_BY_NUMBER = 1,
    VKL_NODLET_SLOTS = 255,
};
static_assert(offsetof(vkl_nodlet_record, path) == 16);
static_assert(offsetof(vkl_nodlet_record, device_number) == 8);
static_assert(offsetof(vkl_nodlet_record, device) == 24);
static_assert(offsetof(vkl_nodlet_record, open_count) == 32);
static_assert(offsetof(vkl_nodlet_record, second_handle) == 56);
static_assert(sizeof(vkl_nodlet_record) == 80);

extern "C" {
// The control devices found; only the first `capacity` are stored (allocated).
int vkl_enumerate_nodlets(vkl_nodlet_record** records, int capacity);
void vkl_free_enumerated_nodlets(vkl_nodlet_record** records, int count);
// 0 or a result number of the store's table.
int open_nodlet_handle(vkl_nodlet_record* record);
int close_nodlet_handle(vkl_nodlet_record* record);
}

// ---- the persistent store ------------------------------------------------------------
enum : int {
    VKL_PSTORE_OK = 0,
    VKL_PSTORE_NO_DEVICE = 1,
    VKL_PSTORE_UNMAPPED = 2,
    VKL_PSTORE_NO_MEMORY = 5,
    VKL_PSTORE_UNSUPPORTED = 6,
    VKL_PSTORE_NO_DRIVER = 7,
    VKL_PSTORE_BAD_ARGUMENT = 8,
    VKL_PSTORE_TOO_SMALL = 10,
    VKL_PSTORE_NO_STORE_DEVICE = 13,
    VKL_PSTORE_NO_STORE = 15,
    VKL_PSTORE_BAD_CLIENT = 16,
    VKL_PSTORE_BAD_PART1 = 17,
    VKL_PSTORE_BAD_PART3 = 18,
    VKL_PSTORE_NOT_FOUND = 19,
    VKL_PSTORE_ERRNO_6 = 20,
};

static_assert(sizeof(vkl_pstore_format_params) == 16);
static_assert(offsetof(vkl_pstore_format_params, copy_bytes) == 8);
static_assert(sizeof(vkl_pstore_key_answer) == 16);
static_assert(offsetof(vkl_pstore_key_answer, value_size) == 12);

extern "C" {
int dax_pstore_errno_to_result(int error);
int vkl_pstore_init(vkl_nodlet_record* record);
void vkl_pstore_fini(void);
int vkl_pstore_format(vkl_nodlet_record* record, const vkl_pstore_format_params* params);
int vkl_pstore_get_info(vkl_nodlet_record* record, uint32_t* info);
int vkl_pstore_lookup_id_uuid(vkl_nodlet_record* record, uint16_t client, uint8_t* uuid);
int vkl_pstore_lookup_uuid_id(vkl_nodlet_record* record, const uint8_t* uuid, uint16_t* client);
int vkl_pstore_get_uuid_id(vkl_nodlet_record* record, const uint8_t* uuid, uint16_t* client);
int vkl_pstore_delete_id(vkl_nodlet_record* record, uint16_t client);
int vkl_pstore_write_value(vkl_nodlet_record* record, uint16_t client, uint16_t part1, uint16_t part3,
                           const void* value, uint32_t length);
int vkl_pstore_read_value(vkl_nodlet_record* record, uint16_t client, uint16_t part1, uint16_t part3, void* buffer,
                          uint32_t buffer_size, uint32_t* value_size);
int vkl_pstore_delete_value(vkl_nodlet_record* record, uint16_t client, uint16_t part1, uint16_t part3);
int vkl_pstore_first_key(vkl_nodlet_record* record, uint16_t client, uint16_t part1, vkl_pstore_iterator** iterator,
                         vkl_pstore_key_answer* answer);
int vkl_pstore_next_key(vkl_pstore_iterator* iterator, vkl_pstore_key_answer* answer);
void vkl_pstore_first_next_key_free_iterator(vkl_pstore_iterator** iterator);
}
