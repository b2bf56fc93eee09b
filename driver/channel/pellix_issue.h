// Request submission, software queues, scheduling and issue.
//
// varkel_make_request is the one door into a channel: it validates a request
// group, files each request into one of the channel's queues and runs an
// issue pass. The issue step picks requests by a fixed priority table over
// the candidate queue heads (foreground and groomer, ordered and reads),
// charges the hardware resources each needs, merges adjacent packet reads,
// runs the type's issue handler (which writes the command ring), records the
// request in an in-flight ring and finally posts the ring.
//
// Lock order: issue lock, then queue lock (or read-retry lock); the resource
// and scheduler locks are leaves.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

// Submission.
int32_t varkel_make_request(pellix_request* req);
int32_t varkel_make_request_tracked(pellix_request* req);
void pellix_hold_release(nand_dev* dev);
int32_t pellix_validate_group(pellix_request* head);
int32_t pellix_validate_request(pellix_request* req);

// Queueing (queue lock held).
void pellix_enqueue(nand_dev* dev, pellix_request* req, bool whole_group, bool at_head);

// Queue and resource set-up of a channel; 0 or -12.
int pellix_queues_init(nand_dev* dev);
void pellix_queues_free(nand_dev* dev);
void pellix_resources_init(nand_dev* dev, uint32_t read_pipe_depth);

// Issue. pellix_issue runs one issue step with the issue lock held;
// pellix_issue_pass is a submitter's pass (hands over to the worker when the
// issue lock is busy). With `may_complete` (a submitter that holds no lock and
// nothing a completion callback takes) and at passive level, it completes
// what its own interrupt retired instead of waking the worker for it.
void pellix_issue(nand_dev* dev);
void pellix_issue_pass(nand_dev* dev, bool may_complete = false);
// True on the thread of an issue pass of `dev` that completes the ordered
// requests its interrupt brings (the interrupt path leaves them to it).
bool pellix_issue_pass_completes(nand_dev* dev);
void pellix_issue_one(nand_dev* dev, pellix_request* req);

// The type's issue handlers (null: nothing is emitted).
extern pellix_issue_fn pellix_issue_handlers[PELLIX_REQ_NTYPES];
void pellix_issue_erase(nand_dev* dev, pellix_request* req);  // issue_write.cpp
void pellix_issue_page_program(nand_dev* dev, pellix_request* req);  // issue_write.cpp

// Scheduler. Candidate bits of the selection word:
enum : uint32_t {
    PELLIX_CAND_GO = 1,  // groomer ordered
    PELLIX_CAND_GR = 2,  // groomer read
    PELLIX_CAND_O = 4,  // ordered
    PELLIX_CAND_R = 8,  // read or zero read
    PELLIX_CAND_WRITE_PREF = 16,
    PELLIX_CAND_WEIGHT_POS = 32,
    PELLIX_CAND_ZERO = 64,  // the read candidate is a zero read
};
enum pellix_picker : uint8_t {
    PELLIX_PICK_NONE = 0,
    PELLIX_PICK_GO,
    PELLIX_PICK_GR,
    PELLIX_PICK_O,
    PELLIX_PICK_R,
};
// The picker table: the picker chosen for each six-bit selection word.
extern const uint8_t pellix_pick_table[64];

// Picks the next request (queue lock taken inside). Null when nothing can go
// now; *deferred is set when a candidate existed but was held back for a
// reason other than resources.
pellix_request* pellix_pick(nand_dev* dev, bool* deferred);

// Resources.
bool pellix_resources_charge(nand_dev* dev, pellix_request* req);
void pellix_resources_return(nand_dev* dev, pellix_request* req, bool flush_divert);
// Completions return the charges of a whole batch at once.
void pellix_resources_return_batch(nand_dev* dev, const uint32_t totals[PELLIX_RES_NCLASSES]);

// In-flight counts (both rings) and bytes issued but not yet retired.
uint32_t pellix_inflight_count(const nand_dev* dev);
uint32_t pellix_inflight_bytes(const nand_dev* dev);

// Whether a flash read may join a merge chain.
bool pellix_read_mergeable(const pellix_request* req);
