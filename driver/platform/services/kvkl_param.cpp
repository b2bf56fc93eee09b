// Module-parameter table: rows, variables, get/set by name, name list, list
// parsing and the flash-format guard. The registry overlays live in
// kvkl_param_registry.cpp.
#include "driver/platform/services/kvkl_param.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_util.h"

// ---- variables, each starting with its default ----
#define KVKL_PARAM_DEF_INT(up, def) int32_t kvkl_param_##up = (def);
#define KVKL_PARAM_DEF_INTX(up, def)
#define KVKL_PARAM_DEF_STR(up, def) char kvkl_param_##up[VARKEL_PARAM_VALUE_LEN] = {};
#define KVKL_PARAM(up, low, kind, def, mn, mx, ro, fl, help) KVKL_PARAM_DEF_##kind(up, def)
#include "driver/platform/services/kvkl_param_table.def"

kvkl_param* kvkl_param_table = nullptr;
uint32_t kvkl_param_count = 0;

namespace {

// Serialises sets (string copies are not single-word stores), string
// snapshots and the running-channel count against flash-format sets.
std::mutex g_param_lock;
uint32_t g_channels_running = 0;

struct row_def {
    const char* name;
    const char* lower_name;
    uint32_t kind;
    int32_t def;
    int32_t minimum;
    int32_t maximum;
    uint32_t read_only;
    uint32_t flags;
    const char* help;
    void* var;
};

#define KVKL_PARAM_KIND_OF_INT VARKEL_PARAM_KIND_INT
#define KVKL_PARAM_KIND_OF_INTX VARKEL_PARAM_KIND_INT
#define KVKL_PARAM_KIND_OF_STR VARKEL_PARAM_KIND_STRING
#define KVKL_PARAM(up, low, kind, def, mn, mx, ro, fl, help) \
    {#up, #low, KVKL_PARAM_KIND_OF_##kind, (def), (mn), (mx), (ro), (fl), help, (void*)&kvkl_param_##up},
const row_def g_rows[] = {
#include "driver/platform/services/kvkl_param_table.def"
};
static_assert(sizeof(g_rows) / sizeof(g_rows[0]) == KVKL_PARAM_ROWS);

bool is_int_kind(uint32_t kind) { return kind == VARKEL_PARAM_KIND_INT || kind == VARKEL_PARAM_KIND_INT1; }

// The row named by a fixed-size name field. The field must hold a NUL inside
// its 81 bytes; the compare never reads past it.
kvkl_param* find_row(const char (&name)[VARKEL_PARAM_NAME_LEN])
{
    if (!kvkl_param_table) return nullptr;
    size_t len = strnlen(name, VARKEL_PARAM_NAME_LEN);
    if (len == VARKEL_PARAM_NAME_LEN) return nullptr;
    for (uint32_t i = 0; i < kvkl_param_count; i++) {
        kvkl_param* p = &kvkl_param_table[i];
        if (!p->name) continue;
        if (strlen(p->name) == len && memcmp(p->name, name, len) == 0) return p;
    }
    return nullptr;
}

// Copies a C string into a fixed field, cut to fit, always NUL-terminated.
void copy_cut(char* dst, size_t dst_size, const char* src)
{
    size_t n = src ? strnlen(src, dst_size - 1) : 0;
    if (n) memcpy(dst, src, n);
    memset(dst + n, 0, dst_size - n);
}

int32_t load_int(const kvkl_param* p)
{
    if (!p->var) return p->value.i;
    return std::atomic_ref<int32_t>(*static_cast<int32_t*>(p->var)).load(std::memory_order_relaxed);
}

// Each card's start reads every value from the registry again while other
// cards, starting beside it, read them: a value that does not change is not
// written, so their plain reads never meet a write.
void store_int(kvkl_param* p, int32_t v)
{
    std::atomic_ref<int32_t> var(*static_cast<int32_t*>(p->var));
    if (var.load(std::memory_order_relaxed) != v) var.store(v, std::memory_order_relaxed);
}

// True when the set would change a flash-format value while a channel runs.
bool flash_format_locked(const kvkl_param* p, int32_t new_value)
{
    return (p->flags & KVKL_PF_FLASH_FORMAT) && g_channels_running > 0 && is_int_kind(p->kind) &&
           load_int(p) != new_value;
}

void reset_variable(const row_def& r)
{
    if (r.kind == VARKEL_PARAM_KIND_STRING)
        memset(r.var, 0, VARKEL_PARAM_VALUE_LEN);
    else
        std::atomic_ref<int32_t>(*static_cast<int32_t*>(r.var)).store(r.def, std::memory_order_relaxed);
}

}  // namespace

int kvkl_param_table_init(void)
{
    std::lock_guard<std::mutex> g(g_param_lock);
    if (!kvkl_param_table) {
        kvkl_param_table = static_cast<kvkl_param*>(kvkl_malloc(sizeof(kvkl_param) * KVKL_PARAM_ROWS, KVKL_TAG_VALUE));
        if (!kvkl_param_table) {
            kvkl_param_count = 0;
            return -1;
        }
    }
    for (uint32_t i = 0; i < KVKL_PARAM_ROWS; i++) {
        const row_def& r = g_rows[i];
        kvkl_param* p = &kvkl_param_table[i];
        memset(p, 0, sizeof(*p));
        p->name = r.name;
        p->lower_name = r.lower_name;
        if (r.kind != VARKEL_PARAM_KIND_STRING) p->value.i = r.def;
        p->read_only = r.read_only;
        p->count = 1;
        p->kind = r.kind;
        p->var = r.var;
        p->minimum = r.minimum;
        p->maximum = r.maximum;
        p->help = r.help;
        p->set_marker = 0;
        p->flags = r.flags;
        reset_variable(r);
    }
    kvkl_param_count = KVKL_PARAM_ROWS;
    return 0;
}

void kvkl_param_table_fini(void)
{
    std::lock_guard<std::mutex> g(g_param_lock);
    if (kvkl_param_table) kvkl_free_tag(kvkl_param_table, KVKL_TAG_VALUE);
    kvkl_param_table = nullptr;
    kvkl_param_count = 0;
}

int kvkl_param_get(varkel_ioctl_param* rec)
{
    std::lock_guard<std::mutex> g(g_param_lock);
    kvkl_param* p = find_row(rec->name);
    if (!p) return -ENOTTY;
    rec->count = p->count;
    rec->minimum = p->minimum;
    rec->maximum = p->maximum;
    rec->read_only = p->read_only;
    rec->kind = p->kind;
    switch (p->kind) {
    case VARKEL_PARAM_KIND_INT:
    case VARKEL_PARAM_KIND_INT1:
        rec->default_value.i = p->value.i;
        rec->value.i = load_int(p);
        break;
    case VARKEL_PARAM_KIND_STRING:
        memcpy(rec->default_value.s, p->value.s, VARKEL_PARAM_VALUE_LEN);
        memcpy(rec->value.s, p->var ? static_cast<const char*>(p->var) : p->value.s, VARKEL_PARAM_VALUE_LEN);
        // Variables are always terminated by set; keep the answer terminated regardless.
        rec->default_value.s[VARKEL_PARAM_VALUE_LEN - 1] = 0;
        rec->value.s[VARKEL_PARAM_VALUE_LEN - 1] = 0;
        break;
    case VARKEL_PARAM_KIND_LIST:
        memcpy(&rec->value.list, p->var ? p->var : &p->value.list, sizeof(varkel_param_list));
        break;
    default: return -EACCES;
    }
    copy_cut(rec->help, sizeof rec->help, p->help);
    copy_cut(rec->lower_name, sizeof rec->lower_name, p->lower_name);
    rec->set_marker = p->set_marker;
    return 0;
}

int kvkl_param_set(const varkel_ioctl_param_set* rec)
{
    std::lock_guard<std::mutex> g(g_param_lock);
    kvkl_param* p = find_row(rec->name);
    if (!p) return -ENOTTY;
    // The marker is taken whether or not the set then succeeds.
    p->set_marker = rec->set_marker;
    if (p->read_only || !p->var) return -EACCES;
    // The record's kind is looked at only for list rows: integer and string
    // rows take the value field as their own type.
    if (is_int_kind(p->kind)) {
        int32_t v = rec->value.i;
        if (v < p->minimum || v > p->maximum) return -EACCES;
        if (flash_format_locked(p, v)) {
            kvkl_print("%s: cannot change while a channel is running.\n", KVKL_LOG_WARN, p->name);
            return -EBUSY;
        }
        store_int(p, v);
        return 0;
    }
    if (p->kind == VARKEL_PARAM_KIND_STRING) {
        // 4,224 bytes or more with the terminator are refused.
        size_t n = strnlen(rec->value.s, VARKEL_PARAM_VALUE_LEN);
        if (n + 1 >= VARKEL_PARAM_VALUE_LEN) return -EACCES;
        char* var = static_cast<char*>(p->var);
        memset(var, 0, VARKEL_PARAM_VALUE_LEN);
        memcpy(var, rec->value.s, n);
        return 0;
    }
    if (p->kind == VARKEL_PARAM_KIND_LIST) {
        varkel_param_list* list = static_cast<varkel_param_list*>(p->var);
        if (rec->kind == VARKEL_PARAM_KIND_STRING) {
            char text[VARKEL_PARAM_VALUE_LEN];
            size_t n = strnlen(rec->value.s, VARKEL_PARAM_VALUE_LEN);
            if (n >= VARKEL_PARAM_VALUE_LEN) return -EACCES;
            memcpy(text, rec->value.s, n + 1);
            varkel_param_list parsed;
            if (!kvkl_param_parse_list(text, &parsed)) return -EACCES;
            *list = parsed;
            return 0;
        }
        if (rec->kind == VARKEL_PARAM_KIND_LIST) {
            if (rec->value.list.count > VARKEL_PARAM_LIST_MAX) return -EACCES;
            *list = rec->value.list;
            return 0;
        }
        return -EACCES;
    }
    return -EACCES;
}

int kvkl_param_list_names(uint32_t* out_len, char* buf, size_t capacity)
{
    std::lock_guard<std::mutex> g(g_param_lock);
    if (capacity == 0) return -ENOMEM;
    memset(buf, 0, capacity);
    size_t len = 0;
    for (uint32_t i = 0; i < kvkl_param_count; i++) {
        const char* name = kvkl_param_table[i].name;
        if (!name) continue;
        size_t n = strlen(name) + 1;
        if (len + n + 1 > capacity) return -ENOMEM;  // the name, its NUL and the final NUL
        memcpy(buf + len, name, n);
        len += n;
    }
    if (out_len) *out_len = static_cast<uint32_t>(len);
    return 0;
}

void kvkl_param_copy_string(const char* var, char* out, size_t size)
{
    if (!out || size == 0) return;
    std::lock_guard<std::mutex> g(g_param_lock);
    copy_cut(out, size, var);
}

char* kvkl_strtok(char* text, const char* separators, char** save)
{
    char* s = text ? text : *save;
    if (!s) return nullptr;
    s += strspn(s, separators);
    if (!*s) {
        *save = s;
        return nullptr;
    }
    char* end = s + strcspn(s, separators);
    if (*end) *end++ = 0;
    *save = end;
    return s;
}

int kvkl_param_parse_list(const char* text, varkel_param_list* list)
{
    if (!text || !*text) return 0;
    memset(list, 0, sizeof(*list));
    size_t n = strnlen(text, VARKEL_PARAM_VALUE_LEN);
    if (n >= VARKEL_PARAM_VALUE_LEN) return 0;
    char copy[VARKEL_PARAM_VALUE_LEN];
    memcpy(copy, text, n + 1);
    char* save = nullptr;
    uint32_t count = 0;
    for (char* tok = kvkl_strtok(copy, ",", &save); tok; tok = kvkl_strtok(nullptr, ",", &save)) {
        const char* end = nullptr;
        uint32_t v = kvkl_strtoul(tok, &end, 10);
        // A token must be a whole decimal number above 0.
        if (v == 0 || end == tok || *end) return 0;
        if (count == VARKEL_PARAM_LIST_MAX) return 0;
        list->values[count++] = v;
    }
    list->count = count;
    return 1;
}

void kvkl_param_channel_start(kvkl_flash_params* snapshot)
{
    std::lock_guard<std::mutex> g(g_param_lock);
    auto rd = [](int32_t& v) { return std::atomic_ref<int32_t>(v).load(std::memory_order_relaxed); };
    snapshot->bypass_ecc = rd(kvkl_param_BYPASS_ECC);
    snapshot->enable_ecc = rd(kvkl_param_ENABLE_ECC);
    snapshot->force_soft_ecc = rd(kvkl_param_VKL_FORCE_SOFT_ECC);
    snapshot->use_modules = rd(kvkl_param_USE_MODULES);
    g_channels_running++;
}

void kvkl_param_channel_stop(void)
{
    std::lock_guard<std::mutex> g(g_param_lock);
    if (g_channels_running) g_channels_running--;
}

uint32_t kvkl_param_channels_running(void)
{
    std::lock_guard<std::mutex> g(g_param_lock);
    return g_channels_running;
}
