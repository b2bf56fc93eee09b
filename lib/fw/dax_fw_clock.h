// Time for the firmware-programming paths: the millisecond clock that
// protocol time-outs and progress intervals read (time since the library
// started), long pauses, and the microsecond busy waits of the bit-banged
// ports. Tests switch it to virtual time: pauses and waits then advance the
// clock instead of passing, and every reading moves it on by a microsecond, so
// that a status poll reaches its time-out without real time going by.
#pragma once
#include <cstdint>

uint64_t dax_fw_clock_us();
uint64_t dax_fw_clock_ms();
void dax_fw_sleep_ms(uint32_t ms);
void dax_fw_busy_wait_us(uint32_t us);
// Tests only: true switches to virtual time.
void dax_fw_clock_set_virtual(bool on);
