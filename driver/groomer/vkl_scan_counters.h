// The background scanner's counters, kept in the groomer control block so
// that they outlive a stop and start of the scanner thread. Written by the
// scanner and the scan selector, read by the information nodes (atomically).
#pragma once

#include <cstdint>

struct kinfo_node;

struct vkl_scan_counters {
    uint64_t scan_bits;  // raw bits the check reads covered
    uint64_t scan_uncorrectable;
    uint64_t scan_corrected;
    uint64_t scan_chip_bits[480];
    uint64_t scan_chip_corrected[480];
    uint64_t selector_wakeups;
    uint64_t ebs_scanned;
    uint64_t pages_read;
    uint64_t tune_skipped;
    uint64_t tune_runs;
    uint64_t tune_passes;
    uint64_t urgent_grooms;
    uint64_t refresh_grooms;
    uint64_t scan_ms;
    kinfo_node* info_dir;  // "scanner" below the groomer's directory
};
