// The driver's error numbers: the table that names them and the translations
// between results and NTSTATUS values at the platform boundary.
#pragma once
#include <cerrno>
#include <cstdint>
#include "talvex/ntstatus.h"

// Driver-specific error numbers (results are their negatives).
using talvex::ECHANNEL_START_FAILED;
using talvex::EECC_VALIDATION_FAIL;
using talvex::EHARDWARE_FAILURE;
using talvex::EUECC_BMOK;
using talvex::EUNCORRECTABLEECC;
using talvex::EVC_SPLIT_UNFINISHED;
using talvex::EVSU_TYPE_UNNAMED;
using talvex::EVSU_UNKNOWN_FLAGS;

constexpr NTSTATUS STATUS_SUCCESS = static_cast<NTSTATUS>(talvex::NT_STATUS_SUCCESS);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(talvex::NT_STATUS_UNSUCCESSFUL);

inline bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

struct kvkl_errno_entry {
    int32_t number;
    const char* name;
    const char* message;
};

// Rows in table order, ended by the row of -1 ("EUNKNOWN").
extern const kvkl_errno_entry kvkl_errno_table[];
extern const uint32_t kvkl_errno_table_rows;  // including the final row

// Row index of error number -result (row 0 for results >= 0); an unknown
// number logs "Unable to find translation for errno %d" and gives the final row.
int kvkl_errno_lookup(int result);

// Result -> NTSTATUS; `byte_count` (optional) receives a result >= 0.
// `pass_through` nonzero: error numbers without a row of their own (up to
// 4,096) become 0xC0014000 + number instead of 0xC0000122.
NTSTATUS kvkl_errno_to_ntstatus(int result, uint32_t* byte_count, int pass_through);

// NTSTATUS -> result (0 or a negative error number).
int kvkl_ntstatus_to_errno(NTSTATUS status);
