// The metadata map's information-tree statistics.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "driver/log/vkl_mdtree.h"
#include "driver/platform/services/kinfo.h"

// Builds the text line by line and returns the length it reached. That can exceed len: snprintf
// reports what it wanted to write, so a cut line pushes n past the end and later lines are
// skipped. With len 20, a 15-character line and then another leave n at 30, with 19 characters and
// the NUL in buf.
int vkl_mdtree_stats_text(vkl_mdtree* m, char* buf, uint32_t len)
{
    int n = 0;
    auto add = [&](const char* fmt, auto... a) {
        if (static_cast<uint32_t>(n) < len) n += std::snprintf(buf + n, len - n, fmt, a...);
    };
    using ull = unsigned long long;
    add("capacity: %llu\n", static_cast<ull>(m->capacity));
    add("lbalimit: %llu\n", static_cast<ull>(m->lbalimit));
    uint32_t max_depth = 0;
    ull la = 0, ia = 0, lf = 0, ifr = 0, ln = 0, in = 0, lcap = 0, icap = 0, le = 0, ie = 0;
    for (uint32_t i = 0; i < m->nsub; i++) {
        const vkl_mdtree_subrange& s = m->sub[i];
        lrbtree* t = s.tree;
        // Large starts are easier to read in hex: "lo" prints in decimal, "hi" and "sys" in hex.
        if (s.first > 0xC0000000ull)
            add("sub-range %d: [0x%14.14llx - 0x%14.14llx]\n", static_cast<int>(i), static_cast<ull>(s.first),
                static_cast<ull>(s.end));
        else
            add("sub-range %d: [%14llu - %14llu]\n", static_cast<int>(i), static_cast<ull>(s.first),
                static_cast<ull>(s.end));
        // A negative depth is shown as 0 and does not affect the maximum.
        const uint32_t depth = t->depth < 0 ? 0 : static_cast<uint32_t>(t->depth);
        add("\tname: %s\n", s.name);
        add("\tdepth: %u\n", depth);
        add("\tbits:  %u\n", t->key_bits);
        add("\tleaf fan out: %d\n", static_cast<int>(t->leaf_params.fanout));
        add("\tindex fan out: %d\n", static_cast<int>(t->index_params.fanout));
        if (depth > max_depth) max_depth = depth;
        auto c = [&](uint32_t off) { return static_cast<ull>(lrbtree_counter(t, off)); };
        la += c(LRBTREE_HDR_LEAF_ALLOCS);
        ia += c(LRBTREE_HDR_INDEX_ALLOCS);
        lf += c(LRBTREE_HDR_LEAF_FREES);
        ifr += c(LRBTREE_HDR_INDEX_FREES);
        ln += c(LRBTREE_HDR_LEAF_NODES);
        in += c(LRBTREE_HDR_INDEX_NODES);
        // Summed tree by tree because fan-out is a property of each tree.
        lcap += c(LRBTREE_HDR_LEAF_NODES) * t->leaf_params.fanout;
        icap += c(LRBTREE_HDR_INDEX_NODES) * t->index_params.fanout;
        le += c(LRBTREE_HDR_LEAF_ENTRIES);
        ie += c(LRBTREE_HDR_INDEX_ENTRIES);
    }
    add("max depth: %u\n", max_depth);
    add("leaf allocs: %llu\n", la);
    add("index allocs: %llu\n", ia);
    add("leaf frees: %llu\n", lf);
    add("index frees: %llu\n", ifr);
    add("leaf nodes: %llu (%llu)\n", ln, lcap);
    add("index nodes: %llu (%llu)\n", in, icap);
    // 302 entries in one leaf of fan-out 453 print as 66%. The test avoids dividing by zero when
    // there are no nodes.
    add("leaf entries: %llu (%llu%%)\n", le, lcap ? le * 100 / lcap : 0ull);
    add("index entries: %llu (%llu%%)\n", ie, icap ? ie * 100 / icap : 0ull);
    // Rounded up to whole MiB: 257 nodes of 4096 bytes show as 2, none as 0.
    add("total memory usage: %lluMiB\n", ((ln + in) * 4096ull + (1ull << 20) - 1) >> 20);
    return n;
}

namespace {

int stats_show(kinfo_show_ctx* out, void* context)
{
    char buf[2048];
    // The length is not needed, since the text is NUL-terminated even when it is cut to the
    // buffer.
    vkl_mdtree_stats_text(static_cast<vkl_mdtree*>(context), buf, sizeof buf);
    kinfo_printf(out, "%s", buf);
    return 0;
}

// Returns the first child with this name, or null. The lock covers only the search, so the caller
// relies on the node staying in place afterwards.
kinfo_node* child_named(kinfo_node* parent, const char* name)
{
    kinfo_node* found = nullptr;
    kinfo_lock();
    // The list is circular through the parent's own head, which ends the loop; each link is
    // embedded in a node, so the node's address is found by subtracting the member's offset.
    for (kvkl_list_entry* l = parent->children.flink; l != &parent->children; l = l->flink) {
        auto* c = reinterpret_cast<kinfo_node*>(reinterpret_cast<char*>(l) - offsetof(kinfo_node, sibling));
        if (c->name && std::strcmp(c->name, name) == 0) {
            found = c;
            break;
        }
    }
    kinfo_unlock();
    return found;
}

}  // namespace

int vkl_mdtree_kinfo_stats(kinfo_node* parent, vkl_mdtree* m)
{
    if (!parent) return 0;
    // Per-tree statistics go under children that already exist with the sub-range's name; where
    // there is none, that tree is passed over.
    for (uint32_t i = 0; i < m->nsub; i++)
        if (kinfo_node* c = child_named(parent, m->sub[i].name)) lrbtree_kinfo_stats(c, m->sub[i].tree);
    // The node keeps the map pointer for stats_show, so the map must outlive it.
    kinfo_create_show_node(parent, "stats", nullptr, stats_show, m);
    return 0;
}
