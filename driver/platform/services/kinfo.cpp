// Information tree: nodes, dotted-path lookup, listing, removal and the
// control request that lists, reads and writes nodes.
#include "driver/platform/services/kinfo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"

kinfo_node* kinfo_root = nullptr;
const char kinfo_version_text[] = "3.2.8.1350 halvorn@092208b77190";

namespace {

kvkl_fast_mutex g_tree_mutex;
bool g_tree_mutex_ready = false;

void tree_mutex_init()
{
    if (g_tree_mutex_ready) return;
    kvkl_fast_mutex_init(&g_tree_mutex);
    g_tree_mutex_ready = true;
}

kinfo_node* node_of_sibling(kvkl_list_entry* e) { return KVKL_CONTAINING_RECORD(e, kinfo_node, sibling); }
kinfo_node* node_of_descendant(kvkl_list_entry* e) { return KVKL_CONTAINING_RECORD(e, kinfo_node, descendant); }

kinfo_node* find_child(kinfo_node* dir, const char* name, size_t len)
{
    if (dir->type != KINFO_TYPE_DIR) return nullptr;
    KVKL_LIST_FOR_EACH(e, &dir->children)
    {
        kinfo_node* c = node_of_sibling(e);
        if (strlen(c->name) == len && memcmp(c->name, name, len) == 0) return c;
    }
    return nullptr;
}

kinfo_node* top_of(kinfo_node* n)
{
    while (n->parent) n = n->parent;
    return n;
}

// Moves every ring entry of the descendants of `dir` from the ring they are on
// to the tail of `ring`.
void gather_descendants(kinfo_node* dir, kvkl_list_entry* ring)
{
    if (dir->type != KINFO_TYPE_DIR) return;
    KVKL_LIST_FOR_EACH(e, &dir->children)
    {
        kinfo_node* c = node_of_sibling(e);
        kvkl_list_remove(&c->descendant);
        kvkl_list_insert_tail(ring, &c->descendant);
        gather_descendants(c, ring);
    }
}

// Frees a node that is no longer on any list of another node.
void free_detached(kinfo_node* n)
{
    kvkl_list_remove_init(&n->descendant);
    kinfo_node_free(n);
}

// Runs a text or sequence node's output once.
int run_show(kinfo_node* node, kinfo_show_ctx* out)
{
    if (node->type == KINFO_TYPE_TEXT) {
        if (!node->show) return -EIO;
        return node->show(out, node->data);
    }
    if (!node->seq || !node->seq->start || !node->seq->show) return -EIO;
    uint64_t pos = 0;
    int rc = 0;
    void* rec = node->seq->start(out, node->data, &pos);
    while (rec) {
        rc = node->seq->show(out, node->data, rec);
        if (rc < 0) break;
        rec = node->seq->next ? node->seq->next(out, node->data, rec, &pos) : nullptr;
    }
    if (node->seq->stop) node->seq->stop(out, node->data, rec);
    return rc < 0 ? rc : 0;
}

// Measures a text or sequence node's output.
int measure_show(kinfo_node* node, uint32_t* needed)
{
    kinfo_show_ctx m{node, nullptr, 0, 0, 0, 0};
    int rc = run_show(node, &m);
    *needed = m.needed;
    return rc;
}

int copy_out(void* user, const void* src, uint64_t len)
{
    return len ? kvkl_copy_to_user(user, src, static_cast<size_t>(len)) : 0;
}

int copy_in(void* dst, const void* user, uint64_t len)
{
    return len ? kvkl_copy_from_user(dst, user, static_cast<size_t>(len)) : 0;
}

bool is_int_type(uint32_t t) { return t == KINFO_TYPE_INT32 || t == KINFO_TYPE_UINT32 || t == KINFO_TYPE_UINT64; }

int request_listing(varkel_ioctl_info_proc* rec, void* data, uint64_t data_len)
{
    rec->type = KINFO_TYPE_STRING;
    rec->mode = KINFO_MODE_READ;
    uint64_t total;
    if (rec->size) {
        if (rec->size > data_len) return -EINVAL;
        // No more than the listing takes now (plus room to grow), however
        // large the caller's buffer.
        kinfo_lock();
        uint64_t want = kinfo_list_paths(nullptr, nullptr, 0) + 4096;
        kinfo_unlock();
        uint64_t cap = rec->size < want ? rec->size : want;
        char* buf = static_cast<char*>(kvkl_malloc(cap, KVKL_TAG_KOBJ));
        if (!buf) return -ENOMEM;
        kinfo_lock();
        total = kinfo_list_paths(nullptr, buf, cap);
        kinfo_unlock();
        int fault = copy_out(data, buf, cap < total ? cap : total);
        kvkl_free_tag(buf, KVKL_TAG_KOBJ);
        if (fault) return -ENOMEM;
    } else {
        kinfo_lock();
        total = kinfo_list_paths(nullptr, nullptr, 0);
        kinfo_unlock();
    }
    rec->size = static_cast<uint32_t>(total);
    return 0;
}

// What a request hands back to the caller after the tree mutex is released:
// caller memory is never touched under the mutex, so that a caller that is
// slow to answer a copy cannot hold up the tree.
struct request_io {
    char* in;  // bytes of a string write, copied in beforehand
    bool in_fault;  // that copy faulted
    char* out;  // bytes for the caller
    uint64_t out_len;
};

// Text and sequence nodes: measure, allocate, print; min(size, written) bytes go out.
int request_text(kinfo_node* node, varkel_ioctl_info_proc* rec, request_io* io)
{
    uint32_t needed = 0;
    int rc = measure_show(node, &needed);
    if (rc < 0) return rc;
    char* buf = static_cast<char*>(kvkl_malloc(needed ? needed : 1, KVKL_TAG_VALUE));
    if (!buf) return -ENOMEM;
    kinfo_show_ctx out{node, buf, needed, 0, 0, 0};
    rc = run_show(node, &out);
    if (rc < 0) {
        kvkl_free_tag(buf, KVKL_TAG_VALUE);
        return rc;
    }
    io->out = buf;
    io->out_len = rec->size < out.written ? rec->size : out.written;
    return 0;
}

int request_value(kinfo_node* node, varkel_ioctl_info_proc* rec, request_io* io)
{
    const bool is_int = is_int_type(node->type);
    if (is_int && node->size > sizeof rec->value) return -EIO;
    if (!node->data && !node->accessor) return -EIO;
    if (rec->mode == KINFO_MODE_WRITE) {
        if (node->size < rec->size) return -ENOMEM;
        if (is_int) {
            if (node->accessor) {
                kinfo_access ctx{node->type, rec->size < 8 ? rec->size : 8, &rec->value};
                return node->accessor(node->data, KINFO_ACCESS_WRITE, nullptr, &ctx);
            }
            memcpy(node->data, &rec->value, node->size);
            return 0;
        }
        if (!io->in) return -ENOMEM;
        if (io->in_fault) return -EFAULT;
        if (node->accessor) {
            kinfo_access ctx{node->type, rec->size, io->in};
            return node->accessor(node->data, KINFO_ACCESS_WRITE, nullptr, &ctx);
        }
        // A string node always holds a terminated string.
        if (!memchr(io->in, 0, rec->size)) return -EINVAL;
        memcpy(node->data, io->in, rec->size);
        memset(static_cast<char*>(node->data) + rec->size, 0, node->size - rec->size);
        return 0;
    }
    if (rec->size < node->size) return -ENOMEM;
    if (is_int) {
        if (node->accessor) {
            kinfo_access ctx{node->type, rec->size < 8 ? rec->size : 8, &rec->value};
            return node->accessor(node->data, KINFO_ACCESS_READ, &ctx, nullptr);
        }
        memcpy(&rec->value, node->data, node->size);
        return 0;
    }
    // The value is at most the node's size: that much is fetched and sent,
    // however large the caller's buffer (the rest of it is the caller's).
    char* buf = static_cast<char*>(kvkl_zalloc(node->size, KVKL_TAG_VALUE));
    if (!buf) return -ENOMEM;
    int rc = 0;
    if (node->accessor) {
        kinfo_access ctx{node->type, node->size, buf};
        rc = node->accessor(node->data, KINFO_ACCESS_READ, &ctx, nullptr);
    } else {
        memcpy(buf, node->data, node->size);
    }
    if (rc) {
        kvkl_free_tag(buf, KVKL_TAG_VALUE);
        return rc;
    }
    io->out = buf;
    io->out_len = node->size;
    return 0;
}

}  // namespace

void kinfo_lock(void) { kvkl_fast_mutex_lock(&g_tree_mutex); }
void kinfo_unlock(void) { kvkl_fast_mutex_unlock(&g_tree_mutex); }

kinfo_node* kinfo_node_alloc(uint32_t type, const char* name)
{
    size_t len = name ? strlen(name) : 0;
    void* block = kvkl_malloc(sizeof(kinfo_node) + len + 1, KVKL_TAG_KOBJ);
    if (!block) return nullptr;
    memset(block, 0, sizeof(kinfo_node) + len + 1);
    kinfo_node* n = new (block) kinfo_node{};
    n->type = type;
    kvkl_list_init(&n->sibling);
    kvkl_list_init(&n->descendant);
    kvkl_list_init(&n->children);
    n->name = reinterpret_cast<char*>(n + 1);
    if (len) memcpy(n->name, name, len);
    n->name[len] = 0;
    return n;
}

void kinfo_node_free(kinfo_node* node)
{
    if (node) kvkl_free_tag(node, KVKL_TAG_KOBJ);
}

int kinfo_node_link(kinfo_node* parent, kinfo_node* node)
{
    if (!parent) return 0;
    if (parent->type != KINFO_TYPE_DIR) return -EINVAL;
    if (find_child(parent, node->name, strlen(node->name))) return -EEXIST;
    kvkl_list_insert_tail(&parent->children, &node->sibling);
    node->parent = parent;
    // Splice the node's own ring (itself and any descendants) at the tail of
    // its new top node's ring.
    kvkl_list_entry* ring = &top_of(parent)->descendant;
    kvkl_list_entry* first = &node->descendant;
    kvkl_list_entry* last = first->blink;
    kvkl_list_entry* tail = ring->blink;
    tail->flink = first;
    first->blink = tail;
    last->flink = ring;
    ring->blink = last;
    return 0;
}

void kinfo_node_unlink(kinfo_node* node)
{
    if (!node->parent) return;
    kvkl_list_remove_init(&node->sibling);
    kvkl_list_remove_init(&node->descendant);
    gather_descendants(node, &node->descendant);
    node->parent = nullptr;
}

// Links a new node under `parent`; on failure the node is freed and the error returned.
static int link_or_free(kinfo_node* parent, kinfo_node* n)
{
    kinfo_lock();
    int rc = kinfo_node_link(parent, n);
    kinfo_unlock();
    if (rc) kinfo_node_free(n);
    return rc;
}

int kinfo_mkdir(kinfo_node* parent, const char* name, kinfo_node** out)
{
    if (!parent) tree_mutex_init();
    kinfo_node* n = kinfo_node_alloc(KINFO_TYPE_DIR, name);
    if (!n) return -ENOMEM;
    n->mode = KINFO_MODE_RO_ALL;
    if (parent) {
        int rc = link_or_free(parent, n);
        if (rc) return rc;
    }
    if (out) *out = n;
    return 0;
}

static int create_output_node(kinfo_node* parent, const char* name, uint32_t type, kinfo_show_fn show,
                              const kinfo_seq_ops* ops, void* context)
{
    if (!parent) return -EINVAL;
    kinfo_node* n = kinfo_node_alloc(type, name);
    if (!n) return -ENOMEM;
    n->mode = KINFO_MODE_RO_ALL;
    n->data = context;
    n->show = show;
    n->seq = ops;
    return link_or_free(parent, n);
}

int kinfo_create_show_node(kinfo_node* parent, const char* name, void* /*unused*/, kinfo_show_fn show, void* context)
{
    return create_output_node(parent, name, KINFO_TYPE_TEXT, show, nullptr, context);
}

int kinfo_create_seq_node(kinfo_node* parent, const char* name, const kinfo_seq_ops* ops, void* context)
{
    return create_output_node(parent, name, KINFO_TYPE_SEQFILE, nullptr, ops, context);
}

int kinfo_create_value_node(kinfo_node* parent, const char* name, uint32_t type, uint32_t mode, void* value,
                            uint64_t size, kinfo_accessor_fn accessor, kinfo_node** out)
{
    if (!parent) return -EINVAL;
    uint64_t want = type == KINFO_TYPE_UINT64 ? 8 : 4;
    if (is_int_type(type)) {
        if (size != want) return -EINVAL;
    } else if (type != KINFO_TYPE_STRING || size == 0) {
        return -EINVAL;
    }
    if (!value && !accessor) return -EINVAL;
    kinfo_node* n = kinfo_node_alloc(type, name);
    if (!n) return -ENOMEM;
    n->mode = mode;
    n->size = size;
    n->data = value;
    n->accessor = accessor;
    int rc = link_or_free(parent, n);
    if (rc) return rc;
    if (out) *out = n;
    return 0;
}

void kinfo_remove_tree(kinfo_node** handle)
{
    if (!handle) return;
    kinfo_lock();
    kinfo_node* top = *handle;
    if (top) {
        kinfo_node_unlink(top);
        // Bottom-up: go down the first directory child, free the leaves of a
        // directory without directory children, free it and go back up.
        kinfo_node* cur = top;
        for (;;) {
            kinfo_node* sub = nullptr;
            if (cur->type == KINFO_TYPE_DIR) {
                KVKL_LIST_FOR_EACH(e, &cur->children)
                {
                    kinfo_node* c = node_of_sibling(e);
                    if (c->type == KINFO_TYPE_DIR) {
                        sub = c;
                        break;
                    }
                }
            }
            if (sub) {
                cur = sub;
                continue;
            }
            if (cur->type == KINFO_TYPE_DIR) {
                while (kvkl_list_entry* e = kvkl_list_remove_head(&cur->children)) free_detached(node_of_sibling(e));
            }
            if (cur == top) {
                free_detached(cur);
                break;
            }
            kinfo_node* up = cur->parent;
            kvkl_list_remove_init(&cur->sibling);
            free_detached(cur);
            cur = up;
        }
        *handle = nullptr;
    }
    kinfo_unlock();
}

int kinfo_printf(kinfo_show_ctx* out, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return 0;
    }
    if (!out->buf) {
        out->needed += static_cast<uint32_t>(n);
        va_end(ap2);
        return n;
    }
    size_t room = out->capacity > out->written ? out->capacity - out->written : 0;
    char* dst = out->buf + out->written;
    if (static_cast<size_t>(n) < room) {
        vsnprintf(dst, room, format, ap2);
        out->written += static_cast<uint32_t>(n);
    } else {
        // Exact fit or cut: format aside, copy what fits, no terminator needed.
        std::unique_ptr<char[]> tmp(new char[static_cast<size_t>(n) + 1]);
        vsnprintf(tmp.get(), static_cast<size_t>(n) + 1, format, ap2);
        size_t take = static_cast<size_t>(n) <= room ? static_cast<size_t>(n) : room;
        memcpy(dst, tmp.get(), take);
        out->written = static_cast<size_t>(n) <= room ? out->written + static_cast<uint32_t>(n)
                                                      : static_cast<uint32_t>(out->capacity);
    }
    out->needed += static_cast<uint32_t>(n);
    va_end(ap2);
    return n;
}

kinfo_node* kinfo_find(const char* path)
{
    if (!kinfo_root || !path) return nullptr;
    const char* p = path;
    kinfo_node* cur = nullptr;
    for (;;) {
        while (*p == '.') p++;
        if (!*p) return cur;
        const char* end = strchr(p, '.');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (!cur) {
            if (strlen(kinfo_root->name) != len || memcmp(kinfo_root->name, p, len) != 0) return nullptr;
            cur = kinfo_root;
        } else {
            cur = find_child(cur, p, len);
            if (!cur) return nullptr;
        }
        p += len;
    }
}

uint64_t kinfo_list_paths(void* /*unused*/, char* buf, uint64_t size)
{
    if (!kinfo_root) return 0;
    uint64_t total = 0;
    kvkl_list_entry* ring = &kinfo_root->descendant;
    for (kvkl_list_entry* e = ring->flink; e != ring; e = e->flink) {
        kinfo_node* n = node_of_descendant(e);
        if (n->type == KINFO_TYPE_DIR) continue;
        uint64_t len = 0;
        for (kinfo_node* a = n; a; a = a->parent) len += 1 + strlen(a->name);
        // Fill from the end: ".root.dir.name" then the NUL.
        uint64_t pos = total + len;
        if (buf && pos < size) buf[pos] = 0;
        for (kinfo_node* a = n; a; a = a->parent) {
            size_t l = strlen(a->name);
            pos -= l;
            for (size_t i = 0; i < l; i++)
                if (buf && pos + i < size) buf[pos + i] = a->name[i];
            pos -= 1;
            if (buf && pos < size) buf[pos] = '.';
        }
        total += len + 1;
    }
    return total;
}

int kinfo_root_init(void)
{
    tree_mutex_init();
    if (kinfo_root) return 0;
    kinfo_node* root = nullptr;
    int rc = kinfo_mkdir(nullptr, "varkel", &root);
    if (rc == 0) {
        rc = kinfo_create_show_node(
            root, "version", nullptr,
            [](kinfo_show_ctx* out, void*) {
                kinfo_printf(out, "%s\n", kinfo_version_text);
                return 0;
            },
            nullptr);
        if (rc) kinfo_remove_tree(&root);
    }
    if (rc) {
        kvkl_print("failed to create kinfo root (%s).\n", KVKL_LOG_ERROR, "varkel");
        return 0;
    }
    kinfo_root = root;
    return 0;
}

int info_ioctl_proc(varkel_ioctl_info_proc* rec, void* data, uint64_t data_len)
{
    // The path must be a terminated string inside its field.
    if (!memchr(rec->path, 0, sizeof rec->path)) return -EINVAL;
    if (rec->path[0] == 0) return request_listing(rec, data, data_len);

    request_io io{nullptr, false, nullptr, 0};
    // A string write brings its bytes along: fetch them before taking the
    // mutex for the write (a fault is reported where the write would use
    // them), but only for a writable string node that can hold them, so that
    // a caller's size never decides what is allocated or fetched. The node is
    // looked up again for the write itself.
    if (rec->size && rec->size <= data_len && rec->mode == KINFO_MODE_WRITE && rec->type == KINFO_TYPE_STRING) {
        kinfo_lock();
        const kinfo_node* target = kinfo_find(rec->path);
        const bool fits = target && target->type == KINFO_TYPE_STRING && (target->mode & KINFO_MODE_WRITE) &&
                          rec->size <= target->size;
        kinfo_unlock();
        if (fits) io.in = static_cast<char*>(kvkl_malloc(rec->size, KVKL_TAG_VALUE));
        if (io.in) io.in_fault = copy_in(io.in, data, rec->size) != 0;
    }

    kinfo_lock();
    int rc = 0;
    kinfo_node* node = kinfo_find(rec->path);
    if (!node) {
        kvkl_print("Cannot find node %s.\n", KVKL_LOG_VERBOSE, rec->path);
        rc = -ENOENT;
    } else if (rec->size == 0) {
        // The node's own size: 0 for texts and sequences, which have none (a
        // reader passes its buffer size and gets what fits).
        rec->size = static_cast<uint32_t>(node->size);
        rec->type = node->type;
        rec->mode = node->mode;
    } else if (rec->type == 0 || rec->mode == 0) {
        rc = -EINVAL;
    } else if (!(node->mode & rec->mode)) {
        rc = -EACCES;
    } else if (rec->type != node->type) {
        rc = -EINVAL;
    } else if (rec->mode != KINFO_MODE_READ && rec->mode != KINFO_MODE_WRITE) {
        // Exactly one of read and write: a request carrying both bits must not
        // pass the access check on the read bit and then write.
        rc = -EINVAL;
    } else if (node->type == KINFO_TYPE_TEXT || node->type == KINFO_TYPE_SEQFILE) {
        rc = rec->size > data_len ? -EINVAL : request_text(node, rec, &io);
    } else if (is_int_type(node->type)) {
        rc = request_value(node, rec, &io);
    } else if (node->type == KINFO_TYPE_STRING) {
        rc = rec->size > data_len ? -EINVAL : request_value(node, rec, &io);
    } else {
        rc = -EIO;
    }
    kinfo_unlock();

    if (rc == 0 && io.out && copy_out(data, io.out, io.out_len)) rc = -EFAULT;
    if (io.out) kvkl_free_tag(io.out, KVKL_TAG_VALUE);
    if (io.in) kvkl_free_tag(io.in, KVKL_TAG_VALUE);
    return rc > 0 ? -rc : rc;
}
