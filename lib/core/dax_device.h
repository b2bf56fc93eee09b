// Control-device access: paths, the reference-counted device record and the
// channel record, the driver's version queries and the messages printed when
// versions do not match.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/core/dax_ioctl.h"
#include "talvex/ioctl_records.h"

enum : uint32_t {
    DAX_DEVICE_PATH_LEN = 256,
    DAX_PATH_MAX = 260,
    DAX_VERSION_TEXT_SHORT = 255,
};

struct dax_device_record {
    int32_t users;  // channel records that use it
    int32_t handle;  // OS handle
    uint32_t channel_count;  // as the driver reported it
};
static_assert(sizeof(dax_device_record) == 12);

struct dax_channel_record {
    dax_device_record* device;
    uint32_t channel;  // always 0
    uint8_t geometry[VARKEL_CHANNEL_GEOMETRY_BYTES];  // of VARKEL_IOCTL_GET_CHANNEL_INFO
    uint8_t failure_mask[56];  // as the last low-level request left it
    uint32_t failure_word;
};

// The driver's versions as the library records them.
struct dax_version_record {
    uint8_t numbers_known;  // 0: 1 once the driver's version record was read
    uint8_t compatible;  // 1: the interface is compatible
    uint8_t answered;  // 2: the driver answered
    uint8_t unused3[5];
    uint32_t major, minor, micro, build;  // 8, 12, 16, 20
    uint32_t api_major, api_minor;  // 24, 28
    uint32_t word12, word16;  // 32, 36: the driver record's words at 12 and 16
    char text[VARKEL_VERSION_TEXT_LEN];  // 40
};
static_assert(offsetof(dax_version_record, major) == 8);
static_assert(offsetof(dax_version_record, api_major) == 24);
static_assert(offsetof(dax_version_record, word12) == 32);
static_assert(offsetof(dax_version_record, text) == 40);
static_assert(sizeof(dax_version_record) == 1064);

// While one lives, this thread's waits for the driver host (control-device
// opens and requests) end at most `milliseconds` after it was made: an answer
// that does not come by then fails with EAGAIN. An enclosing bound that ends
// sooner holds. For the questions that must not hang on a stopped host.
class dax_answer_bound {
public:
    explicit dax_answer_bound(uint32_t milliseconds);
    ~dax_answer_bound();
    dax_answer_bound(const dax_answer_bound&) = delete;
    dax_answer_bound& operator=(const dax_answer_bound&) = delete;

private:
    bool had_outer = false;
    int64_t outer_ns = 0;
};
// The bound of the library's own questions to the host (its start, the
// storage model's card facts): long beside any answer of a running host, also
// on a loaded machine.
constexpr uint32_t DAX_HOST_ANSWER_BOUND_MS = 10000;

// The library's expected driver version.
extern const char* const dax_expected_driver_version[3];
extern const char dax_no_version_info[];

int dax_control_device_path(uint32_t card_number, char* buffer);
int dax_format_device_path(uint32_t card_number, char* buffer);
// 0 (copied), 7 (too long) or 22 (not a control-device path).
int dax_translate_device_path(char* output, const char* path);
dax_os_handle dax_device_open_path(const char* path);

dax_device_record* dax_device_open_index(uint32_t card_number);
dax_device_record* dax_device_open(const char* path, int* error);
dax_device_record* dax_device_open_by_index(uint32_t card_number, int* error);
dax_device_record* dax_device_open_errno(const char* path);
int dax_device_close(dax_device_record* record);
int dax_device_close_checked(dax_device_record* record, int* error);

dax_channel_record* dax_channel_open(dax_device_record* device);
int dax_channel_close(dax_channel_record* channel);
int dax_channel_lock(dax_channel_record* channel);
int dax_channel_unlock(dax_channel_record* channel);

// 0 a control device, 1 another device, 2 no answer.
int dax_check_control_device(const char* path);
// 0 compatible, 1 incompatible, 3 no version, 5 the path does not open.
int dax_query_driver_version(const char* path, dax_version_record* record);
int dax_query_driver_version_by_index(uint32_t card_number, dax_version_record* record);
int dax_report_version_mismatch(const char* path, const char* program, dax_version_record* record);
int dax_report_version_mismatch_by_index(uint32_t card_number, const char* program, dax_version_record* record);
int dax_read_version_text(dax_os_handle handle, char* text);
int dax_read_driver_version(dax_os_handle handle, varkel_ioctl_driver_version* record);
int dax_read_driver_version_path(const char* path, varkel_ioctl_driver_version* record);
int dax_find_driver_version_text(char* text);
void dax_report_incompatible_program(const char* program);
void dax_cut_after_two_dots(char* text);
