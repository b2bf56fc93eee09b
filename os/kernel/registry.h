// The registry stand-in: a file-backed hierarchical store under
// $ROOT/registry/. A key is a directory (its path below registry/, components
// separated by '/' or '\'; the prefix "\Registry\Machine\" is accepted and
// dropped); its values live in one file, "values", replaced atomically on
// every update (write a new file, then rename), under an exclusive file lock
// so that concurrent writers in several processes lose nothing. Names are
// case-sensitive. The driver's service key is
// SYSTEM/CurrentControlSet/Services/talvex_dax, with its Parameters subkey.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace talvex::kern {

// Value types, numbered as in the Windows registry.
enum class RegType : uint32_t {
    none = 0,
    sz = 1,
    binary = 3,
    dword = 4,
    multi_sz = 7,
    qword = 11,
};

struct RegValue {
    RegType type = RegType::none;
    std::vector<uint8_t> data;  // SZ: text without NUL; MULTI_SZ: strings each with NUL
};

using RegValues = std::map<std::string, RegValue>;

constexpr const char* REG_SERVICE_KEY = "SYSTEM/CurrentControlSet/Services/talvex_dax";
constexpr const char* REG_PARAMETERS_KEY = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";

// Results: 0, or a negative error number: -2 no such key or value, -22 bad
// name or type, -5 unreadable (corrupt) value file, -13 access, -12 memory.
// The registry directory is $ROOT/registry of the booted kernel, or the
// directory given to reg_set_base (library and tools use the same store).
void reg_set_base(const std::string& registry_dir);
std::string reg_base();
// Normalised key path ("A/B/C"); empty for an invalid path (".." etc.).
std::string reg_normalize_key(const std::string& key);

int reg_create_key(const std::string& key);
bool reg_key_exists(const std::string& key);
// Deletes a key with its subkeys and values.
int reg_delete_key(const std::string& key);
int reg_list_subkeys(const std::string& key, std::vector<std::string>* names);

int reg_read_values(const std::string& key, RegValues* out);
// Called (once per damaged file in a process) when a key's values file is
// damaged: its normalised key and the first line that is not as written.
void reg_set_damage_report(void (*report)(const std::string& key, unsigned line));
int reg_get_value(const std::string& key, const std::string& name, RegValue* out);
// Creates the key when missing.
int reg_set_value(const std::string& key, const std::string& name, const RegValue& v);
int reg_delete_value(const std::string& key, const std::string& name);
// Read-modify-write of a key's values under its lock (creates the key);
// `fn` returns false to leave the values unchanged.
int reg_update(const std::string& key, const std::function<bool(RegValues&)>& fn);

// Typed helpers.
int reg_get_dword(const std::string& key, const std::string& name, uint32_t* out);
int reg_set_dword(const std::string& key, const std::string& name, uint32_t v);
int reg_get_qword(const std::string& key, const std::string& name, uint64_t* out);
int reg_set_qword(const std::string& key, const std::string& name, uint64_t v);
int reg_get_sz(const std::string& key, const std::string& name, std::string* out);
int reg_set_sz(const std::string& key, const std::string& name, const std::string& v);
int reg_get_multi_sz(const std::string& key, const std::string& name, std::vector<std::string>* out);
int reg_set_multi_sz(const std::string& key, const std::string& name, const std::vector<std::string>& v);
int reg_get_binary(const std::string& key, const std::string& name, std::vector<uint8_t>* out);
int reg_set_binary(const std::string& key, const std::string& name, const void* data, size_t len);

// Test hook: crash point inside the next update of this process: after
// `bytes` bytes of the new file are written the process ends with _exit(99)
// (no rename). Negative disables.
void reg_test_crash_after_bytes(long bytes);
// Test hook: how long an update waits for its key's lock before it gives up
// with -EBUSY (10 s; negative restores that).
void reg_test_lock_wait_ms(int ms);

}  // namespace talvex::kern
