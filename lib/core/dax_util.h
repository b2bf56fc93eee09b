// Small shared utilities of the driver-control block: microsecond waits,
// named cross-process semaphores, error texts, the program-name helper, bit
// sets over LEB or pad numbers and their text form, and the media-event-log
// playback flag.
#pragma once
#include "os/win32/win32.h"

#include <cstddef>
#include <cstdint>

// Busy-waits until `microseconds` have passed since `start_count` of a
// counter running at `frequency` counts per second; nothing for 0 or less.
void dax_spin_until_us(int64_t microseconds, uint64_t frequency, uint64_t start_count);
// The monotonic counter those waits read, and its frequency.
uint64_t dax_performance_counter();
uint64_t dax_performance_frequency();
// Above 1,000: sleeps whole milliseconds; 1 to 1,000: spins; else nothing.
void dax_delay_us(int64_t microseconds);

// 0 or a Win32 error.
uint32_t dax_named_sema_open(HANDLE* handle, const char* name);
void dax_named_sema_close(HANDLE* handle);
// 0, or -1 when the wait does not succeed (trywait: when the count is taken).
int dax_named_sema_wait(HANDLE handle);
int dax_named_sema_trywait(HANDLE handle);
int dax_named_sema_release(HANDLE handle);
int dax_close_handle(HANDLE handle);

// The text of a Win32 error, at most 79 characters, in a buffer of the
// calling thread (valid until its next call).
const char* dax_win32_error_text(uint32_t error);
// Replaces a path by its file name and extension, in place.
char* dax_path_basename(char* path);

// Bit (index mod 32) of word (index / 32); `words` bounds the array.
bool dax_bit_test(const uint32_t* bits, size_t words, uint32_t index);
// "1,3-5": decimal numbers and ranges a-b separated by ','. 0, or -22 (bits
// set so far kept) for anything else or a number past the array.
int dax_parse_number_list(uint32_t* bits, size_t words, const char* text);

void dax_set_playback_flag(bool value);
bool dax_playback_flag();
int dax_einval_stub();
