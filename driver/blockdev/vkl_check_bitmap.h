// The boot-time checker's bitmap of a block device: one bit per unit of the
// range being checked, set for each unit written meanwhile. The block device
// holds it while attached; the control entry sets its range and reads it.
#pragma once
#include <cstdint>

// Checker bitmap context: one per block device while attached.
struct vkl_check_bitmap {
    uint64_t start_unit;
    uint64_t start_sector;  // unit size x start unit
    uint64_t first_sector;  // first sector covered
    uint64_t last_sector;  // last sector covered (inclusive)
    uint64_t base;  // offset in internal sectors
    uint32_t unit_size;  // internal sectors per unit
    uint32_t unit_count;
    uint64_t sectors;  // sectors covered
    uint32_t active;
    uint32_t generation;  // counts the ranges set: a scan of an earlier one stops
    uint64_t bitmap_bytes;
    uint64_t* bitmap;  // one bit per unit
};

// A cleared bitmap with no range (0), or -ENOMEM.
int VklCheckBitmapCreate(vkl_check_bitmap** out);
// Frees the bitmap and clears the pointer; nothing for a null one.
void VklCheckBitmapDestroy(vkl_check_bitmap** ctx);
