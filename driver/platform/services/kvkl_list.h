// Intrusive doubly linked lists with checked links, used by the driver's
// kernel services and by every layer that keeps records on lists.
// A broken link (a neighbour that does not point back) is memory corruption:
// the process stops at once rather than walking into freed memory.
#pragma once
#include <cstddef>

struct kvkl_list_entry {
    kvkl_list_entry* flink;
    kvkl_list_entry* blink;
};

// Stops the process: called when list links are found inconsistent.
[[noreturn]] void kvkl_list_fast_fail(const kvkl_list_entry* entry);

inline void kvkl_list_init(kvkl_list_entry* head) { head->flink = head->blink = head; }
inline bool kvkl_list_empty(const kvkl_list_entry* head) { return head->flink == head; }

inline void kvkl_list_check(const kvkl_list_entry* e)
{
    if (e->flink->blink != e || e->blink->flink != e) kvkl_list_fast_fail(e);
}

inline void kvkl_list_insert_tail(kvkl_list_entry* head, kvkl_list_entry* e)
{
    kvkl_list_entry* last = head->blink;
    if (last->flink != head) kvkl_list_fast_fail(head);
    e->flink = head;
    e->blink = last;
    last->flink = e;
    head->blink = e;
}

inline void kvkl_list_insert_head(kvkl_list_entry* head, kvkl_list_entry* e)
{
    kvkl_list_entry* first = head->flink;
    if (first->blink != head) kvkl_list_fast_fail(head);
    e->flink = first;
    e->blink = head;
    first->blink = e;
    head->flink = e;
}

// Unlinks `e`; returns true when the list became empty.
inline bool kvkl_list_remove(kvkl_list_entry* e)
{
    kvkl_list_check(e);
    kvkl_list_entry* f = e->flink;
    kvkl_list_entry* b = e->blink;
    b->flink = f;
    f->blink = b;
    return f == b;
}

// Unlinks `e` and links it to itself, so that a second removal is harmless.
inline void kvkl_list_remove_init(kvkl_list_entry* e)
{
    kvkl_list_remove(e);
    kvkl_list_init(e);
}

// Removes and returns the first entry, or null when the list is empty.
inline kvkl_list_entry* kvkl_list_remove_head(kvkl_list_entry* head)
{
    if (kvkl_list_empty(head)) return nullptr;
    kvkl_list_entry* e = head->flink;
    kvkl_list_remove(e);
    return e;
}

// The record that holds a list entry.
#define KVKL_CONTAINING_RECORD(addr, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(addr) - offsetof(type, field)))

// Iterates over a list whose entries are not removed during the walk.
#define KVKL_LIST_FOR_EACH(pos, head) for (kvkl_list_entry* pos = (head)->flink; pos != (head); pos = pos->flink)
