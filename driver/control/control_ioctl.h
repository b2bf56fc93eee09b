// The portable control-request dispatcher: two gates (IOCTL lock, minimal
// mode), then the request's handler chosen by its exact number from the
// catalogue (talvex/ioctl_catalogue.def). `control_ioctl` itself is declared
// with the control module (driver/blockdev/varkel_control.h).
#pragma once
#include <cstdint>

#include "driver/blockdev/varkel_control.h"

struct pellix_pipeline;

// Every handler, and every action the dispatcher answers itself, receives the
// caller's buffer, the pipeline, the pipeline that carries the controller
// state and the first channel; it returns a byte count or a negated error
// number (-14 when a copy of the caller's buffer faults).
typedef int vkl_ctl_handler(void* user, pellix_pipeline* pipe, pellix_pipeline* ctrl, nand_dev* dev);

#define VKL_CTL_DECLARE(NAME, dir, nr, size, number, served, server, locked, minimal, dispatcher) \
    vkl_ctl_handler server;
#define X VKL_CTL_DECLARE
#include "talvex/ioctl_catalogue.def"
#undef X
#undef VKL_CTL_DECLARE

// The gates: the catalogue's `locked` and `minimal` columns, and the same two
// answers for the entry's own PCI-configuration requests.
bool vkl_ioctl_allowed_in_lock_mode(uint32_t number);
// True when the pipeline is not in minimal mode.
bool vkl_ioctl_allowed_in_minimal_mode(const pellix_pipeline* pipe, uint32_t number);

// The gates as the dispatcher applies them, for the entry's requests that
// another dispatcher serves: 0 when the request may go on, -22 without a
// channel or when the IOCTL lock or minimal mode refuses the number.
// `control_ioctl` applies them itself.
int control_ioctl_gate(nand_dev* channel, uint32_t number);
