/*
 * Reports the entry with inconsistent links on stderr, then aborts the process.
 */
#include "driver/platform/services/kvkl_list.h"

#include <cstdio>
#include <cstdlib>

void kvkl_list_fast_fail(const kvkl_list_entry* entry)
{
    std::fprintf(stderr, "kvkl: corrupted list links at %p\n", static_cast<const void*>(entry));
    std::abort();
}
