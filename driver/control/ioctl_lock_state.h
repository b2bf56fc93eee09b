// The IOCTL lock's state changes that the lock request and the release at a
// file's close share.
#pragma once

struct kvkl_fast_mutex;
struct nand_dev;
struct pellix_pipeline;

// Serialises every change of every card's lock: an acquire's transient count
// and a release never interleave, and the write path's stop and restart
// follow the count's order.
kvkl_fast_mutex* vkl_ioctl_lock_mutex();
// Frees the lock (mutex held): no count, no owner, the write path running.
void vkl_ioctl_lock_drop(pellix_pipeline* pipe, nand_dev* dev);
// What the binding calls when a file of a pipeline closes: null until a lock
// is first taken, then the release of the lock that file holds.
extern void (*vkl_file_closed_hook)(nand_dev* channel, const void* file);
