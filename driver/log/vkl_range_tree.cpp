/*
 * Keeps ranges in a red-black tree ordered by start, where each tree node caches the largest end
 * below it so that a lookup can choose one side at every step. A range whose start is already
 * present joins a list on that tree node, its host, and widens the host's end instead of adding a
 * node. Insertion raises the cached maxima on the way down, erasure recomputes them on the way up,
 * and rotations repair the two nodes they move. Apart from the overlap query, which takes the
 * tree's lock itself, the insert, erase and lookup functions rely on the caller holding it.
 */
#include "driver/log/vkl_range_tree.h"

#include <cstddef>

namespace {

using node = vkl_range_node;

void list_init(vkl_range_link* l) { l->next = l->prev = l; }
bool list_empty(const vkl_range_link* l) { return l->next == l; }

void list_add_tail(vkl_range_link* head, vkl_range_link* l)
{
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}

// The removed link ends up pointing at itself, so list_empty holds for it and it can be added to
// another list at once.
void list_del(vkl_range_link* l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    list_init(l);
}

// Valid only for a link that belongs to a node. A host's list head would give back the host
// itself, so the list walks stop at the head before converting.
node* node_of(vkl_range_link* l)
{
    return reinterpret_cast<node*>(reinterpret_cast<char*>(l) - offsetof(node, same_start));
}

// A null child counts as black, which lets the rebalancing code test missing children without a
// separate check.
bool is_red(const node* n) { return n && n->colour == VKL_RANGE_RED; }

uint64_t max3(uint64_t a, uint64_t b, uint64_t c)
{
    uint64_t m = a > b ? a : b;
    return m > c ? m : c;
}

// Relies on the children's maxima being right already, so callers work from the bottom up. On a
// host, end already includes its attached nodes, and a missing child adds 0.
void update_max(node* n)
{
    n->max_end = max3(n->end, n->left ? n->left->max_end : 0, n->right ? n->right->max_end : 0);
}

void update_to_root(node* n)
{
    for (; n; n = n->parent) update_max(n);
}

// Changes only the link from above; the caller sets the replacement's own parent pointer. In the
// rotations this has to run while x->parent still names the old parent.
void replace_child(vkl_range_tree* t, node* parent, node* old, node* repl)
{
    if (!parent)
        t->root = repl;
    else if (parent->left == old)
        parent->left = repl;
    else
        parent->right = repl;
}

// Rotations keep the subtree's node set, so only the two rotated nodes'
// maxima change: the lower one first, then its new parent.
void rotate_left(vkl_range_tree* t, node* x)
{
    node* y = x->right;
    x->right = y->left;
    if (y->left) y->left->parent = x;
    y->parent = x->parent;
    replace_child(t, x->parent, x, y);
    y->left = x;
    x->parent = y;
    update_max(x);
    update_max(y);
}

void rotate_right(vkl_range_tree* t, node* x)
{
    node* y = x->left;
    x->left = y->right;
    if (y->right) y->right->parent = x;
    y->parent = x->parent;
    replace_child(t, x->parent, x, y);
    y->right = x;
    x->parent = y;
    update_max(x);
    update_max(y);
}

// Repairs a red node under a red parent. A red uncle allows recolouring, which moves the conflict
// two levels up; a black uncle is settled by one or two rotations, after which the parent is black
// and the loop ends. The grandparent always exists because the root is black and p is red.
void insert_fixup(vkl_range_tree* t, node* z)
{
    while (is_red(z->parent)) {
        node* p = z->parent;
        node* g = p->parent;
        if (p == g->left) {
            node* u = g->right;
            if (is_red(u)) {
                p->colour = u->colour = VKL_RANGE_BLACK;
                g->colour = VKL_RANGE_RED;
                z = g;
                continue;
            }
            // An inner grandchild is first rotated to the outside, since the rotation around g
            // would otherwise leave the two red nodes adjacent.
            if (z == p->right) {
                rotate_left(t, p);
                z = p;
                p = z->parent;
            }
            p->colour = VKL_RANGE_BLACK;
            g->colour = VKL_RANGE_RED;
            rotate_right(t, g);
        } else {
            node* u = g->left;
            if (is_red(u)) {
                p->colour = u->colour = VKL_RANGE_BLACK;
                g->colour = VKL_RANGE_RED;
                z = g;
                continue;
            }
            if (z == p->left) {
                rotate_right(t, p);
                z = p;
                p = z->parent;
            }
            p->colour = VKL_RANGE_BLACK;
            g->colour = VKL_RANGE_RED;
            rotate_left(t, g);
        }
    }
    t->root->colour = VKL_RANGE_BLACK;
}

// Standard delete rebalancing; x may be null (a black leaf), so its parent
// travels alongside.
void erase_fixup(vkl_range_tree* t, node* x, node* parent)
{
    // The side of x is one black node short. The sibling w cannot be null here, because its side
    // still has the black node that x's side lacks.
    while (x != t->root && !is_red(x)) {
        if (x == parent->left) {
            node* w = parent->right;
            // A red sibling is rotated above the parent, which gives x a black sibling and leads
            // into one of the cases below.
            if (is_red(w)) {
                w->colour = VKL_RANGE_BLACK;
                parent->colour = VKL_RANGE_RED;
                rotate_left(t, parent);
                w = parent->right;
            }
            // With no red nephew to borrow from, w turns red to shorten its side too, and the
            // shortage moves up to the parent.
            if (!is_red(w->left) && !is_red(w->right)) {
                w->colour = VKL_RANGE_RED;
                x = parent;
                parent = x->parent;
                continue;
            }
            if (!is_red(w->right)) {
                w->left->colour = VKL_RANGE_BLACK;
                w->colour = VKL_RANGE_RED;
                rotate_right(t, w);
                w = parent->right;
            }
            // The outer nephew is red now. The rotation adds a black node on x's side and w keeps
            // the parent's old colour, so nothing above changes and the loop can stop.
            w->colour = parent->colour;
            parent->colour = VKL_RANGE_BLACK;
            if (w->right) w->right->colour = VKL_RANGE_BLACK;
            rotate_left(t, parent);
            x = t->root;
            break;
        } else {
            node* w = parent->left;
            if (is_red(w)) {
                w->colour = VKL_RANGE_BLACK;
                parent->colour = VKL_RANGE_RED;
                rotate_right(t, parent);
                w = parent->left;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->colour = VKL_RANGE_RED;
                x = parent;
                parent = x->parent;
                continue;
            }
            if (!is_red(w->left)) {
                w->right->colour = VKL_RANGE_BLACK;
                w->colour = VKL_RANGE_RED;
                rotate_left(t, w);
                w = parent->left;
            }
            w->colour = parent->colour;
            parent->colour = VKL_RANGE_BLACK;
            if (w->left) w->left->colour = VKL_RANGE_BLACK;
            rotate_right(t, parent);
            x = t->root;
            break;
        }
    }
    if (x) x->colour = VKL_RANGE_BLACK;
}

void transplant(vkl_range_tree* t, node* u, node* v)
{
    replace_child(t, u->parent, u, v);
    if (v) v->parent = u->parent;
}

// Unlinks a tree node that has no attached nodes. With two children, its successor y is relinked
// into its place rather than having its contents copied, because nodes are embedded in requests
// and others hold pointers to them. Any nodes attached to y stay with it.
void erase_tree_node(vkl_range_tree* t, node* z)
{
    node* x;
    node* xp;
    int32_t removed_colour = z->colour;
    if (!z->left) {
        x = z->right;
        xp = z->parent;
        transplant(t, z, z->right);
    } else if (!z->right) {
        x = z->left;
        xp = z->parent;
        transplant(t, z, z->left);
    } else {
        node* y = z->right;
        while (y->left) y = y->left;
        // y takes over z's colour, so the colour lost from the tree is the one y had in its old
        // place.
        removed_colour = y->colour;
        x = y->right;
        if (y->parent == z) {
            // y is about to move up into z's place, so it remains the parent of x.
            xp = y;
        } else {
            xp = y->parent;
            transplant(t, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(t, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->colour = z->colour;
    }
    // xp is the deepest node whose subtree changed. The maxima must be right before erase_fixup,
    // as its rotations recompute only the two nodes they turn.
    update_to_root(xp);
    if (removed_colour == VKL_RANGE_BLACK && t->root) erase_fixup(t, x, xp);
}

// A host leaves the tree and its first attached node takes its place.
void promote_attached(vkl_range_tree* t, node* z)
{
    node* n = node_of(z->same_start.next);
    list_del(&n->same_start);
    n->left = z->left;
    n->right = z->right;
    n->parent = z->parent;
    n->colour = z->colour;
    if (n->left) n->left->parent = n;
    if (n->right) n->right->parent = n;
    replace_child(t, z->parent, z, n);
    // The rest of the host's list moves to the new host.
    list_init(&n->same_start);
    // Begins with the new host's own range; the loop then widens it by the nodes it takes over.
    // They are moved one at a time because each needs its parent set to the new host.
    n->end = n->start + n->length;
    while (!list_empty(&z->same_start)) {
        node* a = node_of(z->same_start.next);
        list_del(&a->same_start);
        a->parent = n;
        list_add_tail(&n->same_start, &a->same_start);
        if (a->end > n->end) n->end = a->end;
    }
    // An unchanged end means an unchanged subtree maximum. If host 10-30 leaves attached ranges
    // 10-18 and 10-24, the end falls from 30 to 24 and the maxima up to the root are recomputed.
    if (n->end == z->end) {
        n->max_end = z->max_end;
    } else {
        update_to_root(n);
    }
}

void detach_attached(node* a)
{
    node* host = a->parent;
    list_del(&a->same_start);
    a->parent = nullptr;
    // A shorter range did not determine the host's end, so nothing else has to change.
    if (a->end != host->end) return;
    // All these ranges share one start, so the longest length gives the largest end. The node was
    // unlinked above and is not counted. If another range reaches just as far, the end stays the
    // same and the walk to the root is skipped.
    uint64_t len = host->length;
    for (vkl_range_link* l = host->same_start.next; l != &host->same_start; l = l->next) {
        node* o = node_of(l);
        if (o->length > len) len = o->length;
    }
    uint64_t end = host->start + len;
    if (end != host->end) {
        host->end = end;
        update_to_root(host);
    }
}

}  // namespace

void vkl_range_tree_init(vkl_range_tree* tree)
{
    tree->root = nullptr;
    kvkl_spin_lock_init(&tree->lock);
}

// Releases the lock only; nodes still linked belong to their owners and are not touched.
void vkl_range_tree_destroy(vkl_range_tree* tree) { kvkl_spin_lock_destroy(&tree->lock); }

uint64_t vkl_range_tree_overlap(vkl_range_tree* tree, uint64_t start, uint64_t length, uint64_t* offset)
{
    kvkl_spin_lock(&tree->lock);
    uint64_t covered = vkl_range_tree_lookup(tree, start, length, offset);
    kvkl_spin_unlock(&tree->lock);
    return covered;
}

void vkl_range_node_init(vkl_range_node* n, uint64_t start, uint64_t length)
{
    n->left = n->right = n->parent = nullptr;
    n->colour = VKL_RANGE_BLACK;
    n->start = start;
    n->length = length;
    n->end = n->max_end = start + length;
    list_init(&n->same_start);
}

// Recomputes end and resets the links, so a node that was erased can be inserted again with its
// current start and length. Only one node per start is in the tree, which keeps the attached lists
// one level deep.
void vkl_range_tree_insert(vkl_range_tree* t, vkl_range_node* z)
{
    z->end = z->max_end = z->start + z->length;
    z->left = z->right = nullptr;
    list_init(&z->same_start);
    node* parent = nullptr;
    node** link = &t->root;
    while (*link) {
        node* p = *link;
        if (p->start == z->start) {
            // The nodes above were already raised during the descent, so only the host is left to
            // update.
            if (z->end > p->end) p->end = z->end;
            if (p->end > p->max_end) p->max_end = p->end;
            z->colour = VKL_RANGE_ATTACHED;
            z->parent = p;
            list_add_tail(&p->same_start, &z->same_start);
            return;
        }
        // The new range ends up somewhere below p whichever way the descent turns, so its end can
        // be counted now and no walk back up is needed.
        if (p->max_end < z->end) p->max_end = z->end;
        parent = p;
        link = z->start < p->start ? &p->left : &p->right;
    }
    z->parent = parent;
    z->colour = VKL_RANGE_RED;
    *link = z;
    insert_fixup(t, z);
}

// The colour decides first, because an attached node's parent is its host and not a tree link. A
// host with attached nodes hands its place to one of them, and only a node without any is removed
// from the tree structure.
void vkl_range_tree_erase(vkl_range_tree* t, vkl_range_node* z)
{
    if (z->colour == VKL_RANGE_ATTACHED)
        detach_attached(z);
    else if (!list_empty(&z->same_start))
        promote_attached(t, z);
    else
        erase_tree_node(t, z);
    z->left = z->right = z->parent = nullptr;
}

// Finds the overlapping range with the lowest start. If something on the left ends after q but
// does not overlap, it starts at or beyond the end of the query, and so does everything further
// right; going left therefore misses nothing. When the result is 0 because nothing matched,
// *offset is not written.
uint64_t vkl_range_tree_lookup(const vkl_range_tree* t, uint64_t q, uint64_t n, uint64_t* offset)
{
    const node* x = t->root;
    while (x) {
        if (x->left && x->left->max_end > q) {
            x = x->left;
            continue;
        }
        if ((q > x->start && q < x->end) || (q <= x->start && q + n > x->start)) break;
        x = x->right;
    }
    if (!x) return 0;
    uint64_t off, covered;
    if (q >= x->start) {
        off = 0;
        covered = x->end - q;
    } else {
        off = x->start - q;
        covered = x->end - x->start;
    }
    // Clips the part that runs past the query. For q 96, n 8 and a range 100-108, off is 4 and
    // covered is cut from 8 to 4.
    if (off + covered >= n) covered = n - off;
    if (offset) *offset = off;
    return covered;
}
