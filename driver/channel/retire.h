// Retirement and completion of requests.
//
// An issued request is finished when the serials and tags the controller
// reports have passed what the request recorded at issue. Retirement takes
// finished requests out of the two in-flight rings strictly in issue order;
// completion settles resources, runs the group's callback exactly once,
// updates the statistics and releases the requests.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

void pellix_retire_reads(nand_dev* dev, kvkl_list_entry* list);
void pellix_retire_all_reads(nand_dev* dev, kvkl_list_entry* list);
uint32_t pellix_retire_ordered(nand_dev* dev, kvkl_list_entry* list);
void pellix_retire_all_ordered(nand_dev* dev, kvkl_list_entry* list);
uint32_t pellix_complete_step(nand_dev* dev);
// The completion flagged for the worker (NEEDS_COMPLETION), run by the caller
// unless another thread completes now: that one looks at the flag again
// before it lets go. Returns the requests retired by this caller.
uint32_t pellix_complete_flagged(nand_dev* dev);
bool pellix_complete_request_list(nand_dev* dev, kvkl_list_entry* list);
void pellix_complete_one(nand_dev* dev, pellix_request* req, kvkl_list_entry* release);
// From a request's completion callback: the rest of the completion runs on a
// completion thread. The request stays with the item (it is not released
// here); once the channel has finished with it the item is queued, and the
// completion thread runs the item's callback with `context` and `status`,
// then wakes the request's waiter (VKL_WQ_FLAG_SYNC) or releases it. A
// request submitted with a waiter (PELLIX_RF_WAKE_WAITER) is woken by the
// item, after it has run.
void pellix_request_hand_off(pellix_request* req, struct vkl_cpu_wq_item* item, void* context, int32_t status);
// The channel's table for the per-processor completion queues, installed
// before each hand-over of requests or items to them (a store only the
// first time).
extern const struct vkl_cpu_wq_client pellix_wq_client;
void pellix_fail_request(nand_dev* dev, pellix_request* req);
// Fails every queued and in-flight request; *wait becomes one second.
void pellix_fail_all(nand_dev* dev, uint64_t* wait);
