// Module parameters: one table of 60 driver-wide variables with registry names,
// defaults, ranges and help texts (kvkl_param_table.def). Built at driver load,
// overlaid with the registry's "Parameters" values at load and at every device
// add, read and written by name through the control device. Other layers read
// the variables directly: kvkl_param_AUTO_ATTACH, kvkl_param_VKL_AFFINITY, ...
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/platform/services/affinity.h"
#include "talvex/ioctl_param.h"
#include "talvex/ntstatus.h"

struct pci_dev;

// Row flags.
enum : uint32_t {
    // Decides how data is framed or checked on flash: never changes under a
    // running channel (see kvkl_param_channel_start).
    KVKL_PF_FLASH_FORMAT = 1u << 0,
};

// Set-marker bit: the value came from the registry.
constexpr uint64_t KVKL_PARAM_MARK_REGISTRY = 1;

// One module parameter. Fields up to set_marker in their documented order.
struct kvkl_param {
    const char* name;  // upper-case name: the registry value name
    const char* lower_name;
    varkel_param_value value;  // the default
    uint32_t read_only;
    uint32_t count;  // 1 in every row
    uint32_t kind;  // VARKEL_PARAM_KIND_*
    void* var;  // the driver variable holding the current value
    int32_t minimum;
    int32_t maximum;
    const char* help;
    uint64_t set_marker;  // 0 at build; the marker of the last set request
    uint32_t flags;  // KVKL_PF_*
};

// The table (one pool block) and its row count; null and 0 before
// kvkl_param_table_init and after kvkl_param_table_fini.
extern kvkl_param* kvkl_param_table;
extern uint32_t kvkl_param_count;

// Row indices: KVKL_PARAM_IDX_AUTO_ATTACH, ...
enum kvkl_param_index : uint32_t {
#define KVKL_PARAM(up, low, kind, def, mn, mx, ro, fl, help) KVKL_PARAM_IDX_##up,
#include "driver/platform/services/kvkl_param_table.def"
    KVKL_PARAM_ROWS
};
static_assert(KVKL_PARAM_ROWS == 60);

// Rows whose variable belongs to the kernel service that reads it (kind INTX
// in the table): the parameter name is an alias of that variable.
#define kvkl_param_WIN_LOG_VERBOSE kvkl_log_verbose
#define kvkl_param_WIN_DISABLE_ALL_AFFINITY kvkl_disable_all_affinity
#define kvkl_param_WIN_PER_CPU_THREAD_PRIORITY kvkl_per_cpu_thread_priority

// The variables. Integers are int32_t; strings are NUL-terminated char[4224].
#define KVKL_PARAM_VAR_INT(up) extern int32_t kvkl_param_##up;
#define KVKL_PARAM_VAR_INTX(up) extern int32_t kvkl_param_##up;
#define KVKL_PARAM_VAR_STR(up) extern char kvkl_param_##up[VARKEL_PARAM_VALUE_LEN];
#define KVKL_PARAM(up, low, kind, def, mn, mx, ro, fl, help) KVKL_PARAM_VAR_##kind(up)
#include "driver/platform/services/kvkl_param_table.def"
#undef KVKL_PARAM_VAR_INT
#undef KVKL_PARAM_VAR_INTX
#undef KVKL_PARAM_VAR_STR

// Builds (or rebuilds in the existing block) every row with its default and
// resets every variable to its default. 0, or -1 when the table cannot be allocated.
int kvkl_param_table_init(void);
// Frees the table (card layer's global teardown). Variables keep their values.
void kvkl_param_table_fini(void);

// Fills a get record whose `name` is set. 0; -25 no table or unknown name
// (a name without NUL inside its 81 bytes is unknown); -13 bad kind.
int kvkl_param_get(varkel_ioctl_param* rec);
// Applies a set record (control-device request). 0; -25 no table or unknown
// name; -13 read-only, no variable, bad kind, integer out of range, string of
// 4,224 bytes or more, list that does not parse; -16 a KVKL_PF_FLASH_FORMAT
// value change while a channel runs. The row takes the record's set marker first.
int kvkl_param_set(const varkel_ioctl_param_set* rec);
// Writes the upper-case names, each with its NUL, and one more NUL, into `buf`
// (capacity bytes; kvkl_param_count x 81 always suffices). *out_len counts each
// name with its NUL, not the final NUL. 0, or -12 when the buffer is too small.
int kvkl_param_list_names(uint32_t* out_len, char* buf, size_t capacity);
// Snapshot of a string variable under the parameter lock (sets of strings are
// not single-word copies). Always NUL-terminates `out` (size > 0).
void kvkl_param_copy_string(const char* var, char* out, size_t size);

// Tokenizer: leading separators are skipped, the token ends at the next
// separator, which becomes a NUL. `text` null continues from *save.
char* kvkl_strtok(char* text, const char* separators, char** save);
// Parses comma-separated decimal values (each above 0, at most 256) into a
// list. 1 on success, 0 on failure (absent or empty text, bad or zero value,
// too many values). A text of separators only gives a count of 0 and success.
int kvkl_param_parse_list(const char* text, varkel_param_list* list);

// ---- Registry overlays ----
//
// Registry values under "<service key>\Parameters" named like the upper-case
// names: a DWORD sets an integer parameter, a string (REG_SZ) a string
// parameter. A value of the other type, out of range or too long is refused
// (logged) and the parameter keeps its value.

// Results of the overlays besides STATUS_SUCCESS.
constexpr NTSTATUS KVKL_STATUS_PARAM_REFUSED = static_cast<NTSTATUS>(talvex::NT_STATUS_PARAM_REFUSED);
constexpr NTSTATUS KVKL_STATUS_PARAM_NO_MEMORY = static_cast<NTSTATUS>(talvex::NT_STATUS_PARAM_NO_MEMORY);
constexpr NTSTATUS KVKL_STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(talvex::NT_STATUS_INVALID_PARAMETER);
constexpr NTSTATUS KVKL_STATUS_NOT_FOUND = static_cast<NTSTATUS>(talvex::NT_STATUS_OBJECT_NAME_NOT_FOUND);

// Registry modes: 0 a raw registry key, 1 the framework's Parameters key.
// On this platform both name the key by its path.
enum { KVKL_REG_RAW = 0, KVKL_REG_FRAMEWORK = 1 };
// Reads one value of `key` and sets the parameter of that name (its upper-
// or lower-case name): STATUS_SUCCESS;
// KVKL_STATUS_NOT_FOUND (no such value: skipped); KVKL_STATUS_INVALID_PARAMETER
// (a type the parameter cannot take); KVKL_STATUS_PARAM_REFUSED (refused set).
NTSTATUS kvkl_param_read_registry(int mode, const char* key, const char* name);
// Driver-load overlay from "<registry_path>\Parameters".
NTSTATUS kvkl_param_load_registry(const char* registry_path);

// Per-card settings decided at device add, kept in the card's device context.
struct vkl_card_config {
    uint32_t auto_attach;  // AUTO_ATTACH; 0 without LEB map loading or with ECC bypass
    uint32_t block_size;  // WIN_BLOCK_SIZE, or 0 when not a power of two of at least 512
    uint32_t external_sector_size;  // the same
    vkl_affinity affinity;  // interrupt and thread placement
};
// Device-add overlay and per-card settings of card kcd<card_number>: the
// Parameters values of the service key `registry_path` (null: the driver's
// own service key) are read again, then the card's settings are taken from
// the parameters. `firmware_node`: the card's NUMA node as the platform
// reports it, -1 when it cannot tell. STATUS_SUCCESS, or the failure of the
// overlay (KVKL_STATUS_NOT_FOUND: no Parameters key; KVKL_STATUS_PARAM_NO_MEMORY,
// KVKL_STATUS_PARAM_REFUSED).
NTSTATUS VklGetConfigDefaults(const char* registry_path, uint32_t card_number, const pci_dev* pdev,
                              int32_t firmware_node, vkl_card_config* cfg);

// ---- Flash-format parameters and running channels ----
//
// BYPASS_ECC, ENABLE_ECC, VKL_FORCE_SOFT_ECC and USE_MODULES decide how a
// channel frames and checks data on flash. A channel takes its own copy when it
// starts and uses only that copy; while any channel runs, a set that would
// change one of them is refused (-16), so that data written under one setting
// is always read back under the same one.
struct kvkl_flash_params {
    int32_t bypass_ecc;
    int32_t enable_ecc;
    int32_t force_soft_ecc;
    int32_t use_modules;
};
// Called by a channel when it starts: fills its snapshot and counts it as running.
void kvkl_param_channel_start(kvkl_flash_params* snapshot);
// Called by a channel when it stops (once per kvkl_param_channel_start).
void kvkl_param_channel_stop(void);
// Channels counted as running.
uint32_t kvkl_param_channels_running(void);
