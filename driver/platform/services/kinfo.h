// The driver's key/value information tree: directories and value, text and
// sequence nodes addressed by dotted paths below the root "varkel"
// (varkel.version, varkel.kcd0.bus_id, ...). One fast mutex guards the whole
// tree: linking, removal, lookup, listing and every request, including the
// accessor and show calls made under it (which therefore must not take it).
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/platform/services/kvkl_list.h"
#include "talvex/ioctl_info.h"

struct kinfo_node;

// Output of a show routine: written counts what landed in the buffer,
// needed what the whole text takes. A null buffer only measures.
struct kinfo_show_ctx {
    kinfo_node* node;
    char* buf;
    size_t capacity;
    uint32_t written;
    uint32_t needed;
    uint32_t flag;
};

// Access context handed to a value node's accessor.
struct kinfo_access {
    uint32_t type;
    uint64_t length;  // bytes the request gives or asks for
    void* buf;  // the value buffer
};

enum : uint32_t {
    KINFO_ACCESS_READ = 256,
    KINFO_ACCESS_WRITE = 128,
};

// Accessor of a value node: called as (value, 256, ctx, null) to read into
// ctx->buf and (value, 128, null, ctx) to write from it; 0 or a negative error.
typedef int (*kinfo_accessor_fn)(void* value, uint32_t op, kinfo_access* rd, kinfo_access* wr);
// Show routine of a text node: prints with kinfo_printf; 0 or a negative error.
typedef int (*kinfo_show_fn)(kinfo_show_ctx* out, void* context);

// Iteration routines of a sequence node. start returns the record at *pos
// (null: no more), next advances *pos and returns the next record (null: end),
// stop releases what start took, show prints one record.
struct kinfo_seq_ops {
    void* (*start)(kinfo_show_ctx* out, void* context, uint64_t* pos);
    void* (*next)(kinfo_show_ctx* out, void* context, void* record, uint64_t* pos);
    void (*stop)(kinfo_show_ctx* out, void* context, void* record);
    int (*show)(kinfo_show_ctx* out, void* context, void* record);
};

struct kinfo_node {
    kinfo_node* parent;  // null for the root
    void* data;  // value node: the value; text and sequence node: the show context
    uint32_t type;  // KINFO_TYPE_*
    uint64_t size;  // bytes of the value (4, 4, 8, the buffer size of a STRING)
    uint32_t mode;  // KINFO_MODE_READ / KINFO_MODE_WRITE bits
    kvkl_list_entry sibling;  // in the parent's child list
    kvkl_list_entry descendant;  // ring of every node below a top node, in creation order
    kvkl_list_entry children;  // directory: its children
    kinfo_accessor_fn accessor;  // value node: optional
    kinfo_show_fn show;  // text node
    const kinfo_seq_ops* seq;  // sequence node
    char* name;  // inline, behind the node in the same block
};

// Root ("varkel") and the tree mutex. kinfo_mkdir, kinfo_create_*,
// kinfo_remove_tree and info_ioctl_proc take the mutex themselves (never call
// them holding it); kinfo_node_link, kinfo_node_unlink, kinfo_find and
// kinfo_list_paths expect the caller to hold it.
extern kinfo_node* kinfo_root;
void kinfo_lock(void);
void kinfo_unlock(void);

// Initialises the tree mutex and creates "varkel" with its text node
// "version". 0 (a failure is logged and leaves no root).
int kinfo_root_init(void);
// The version text that varkel.version prints (followed by a newline).
extern const char kinfo_version_text[];

// Zeroed node of the type with its name; lists self-linked. Null without memory.
kinfo_node* kinfo_node_alloc(uint32_t type, const char* name);
void kinfo_node_free(kinfo_node* node);
// Links `node` at the tail of the parent's children and of the descendant
// ring. -17 when the parent has a child of that name; null parent: nothing, 0.
// Caller holds the tree mutex.
int kinfo_node_link(kinfo_node* parent, kinfo_node* node);
// Removes the node (and the ring entries of its descendants) from the tree
// and clears its parent. Caller holds the tree mutex.
void kinfo_node_unlink(kinfo_node* node);

// Creates a directory: 0, -12, -17. A null parent makes a top directory and
// first initialises the tree mutex.
int kinfo_mkdir(kinfo_node* parent, const char* name, kinfo_node** out);
// Creates a TEXT node of mode 0444: 0, -22 (no parent), -12, -17.
int kinfo_create_show_node(kinfo_node* parent, const char* name, void* unused, kinfo_show_fn show, void* context);
// Creates a SEQFILE node of mode 0444: 0, -22, -12, -17.
int kinfo_create_seq_node(kinfo_node* parent, const char* name, const kinfo_seq_ops* ops, void* context);
// Creates a value node (INT32, UINT32, UINT64 or STRING of `size` bytes) on the
// owner's value, linked under the tree mutex: 0, -22 (no parent, bad type or
// size), -12, -17. `out` may be null.
int kinfo_create_value_node(kinfo_node* parent, const char* name, uint32_t type, uint32_t mode, void* value,
                            uint64_t size, kinfo_accessor_fn accessor, kinfo_node** out);
// Under the tree mutex unlinks and frees the node in *handle and, for a
// directory, everything below it; clears *handle.
void kinfo_remove_tree(kinfo_node** handle);

// Appends formatted text to a show output; the length of the piece (0 when
// the format fails).
int kinfo_printf(kinfo_show_ctx* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Node of a dotted path (leading and repeated dots are skipped); null when
// none. Caller holds the tree mutex.
kinfo_node* kinfo_find(const char* path);
// Writes the paths of all non-directory nodes (".varkel.version" and so on,
// each with its NUL) as far as `size` reaches; the total length, also beyond.
// Caller holds the tree mutex.
uint64_t kinfo_list_paths(void* unused, char* buf, uint64_t size);

// Serves VARKEL_IOCTL_INFO_PROC: `rec` is the record copied in, `data` the
// caller's address of the bytes behind the record and `data_len` how many
// bytes the caller's buffer really has there. 0 or a negative error number.
int info_ioctl_proc(varkel_ioctl_info_proc* rec, void* data, uint64_t data_len);
