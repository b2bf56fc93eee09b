// The firmware archive (kind name `qwa`): a zip file (read with minizip)
// whose member "INFO" is the manifest, INI text kept in an iniparser
// dictionary; the other members are firmware images. The reader opens the
// archive, reads the archive information, picks the manifest section for a
// card's part number, loads images and prints the listing. Member sizes come
// from the zip directory and are bounded (DAX_QWA_MEMBER_LIMIT, the manifest
// DAX_QWA_MANIFEST_LIMIT); every member's CRC is checked when it is read.
#pragma once
#include <cstdint>

struct _dictionary_;

struct dax_fw_version {
    uint32_t major, minor, micro, revision;
    uint32_t kind;  // 0xFFFFFFFF none, 0 three-part, 1 four-part, 2 revision only
};
static_assert(sizeof(dax_fw_version) == 20);

enum : uint32_t {
    DAX_FW_VERSION_NONE = 0xFFFFFFFF,
    DAX_QWA_MEMBER_LIMIT = 64u << 20,  // no image is larger than twice the NOR part
    DAX_QWA_MANIFEST_LIMIT = 1u << 20,
    DAX_QWA_LINE_LIMIT = 1024,
};

enum qwa_image_type : int32_t {
    QWA_IMAGE_FPGA,
    QWA_IMAGE_SMP,
    QWA_IMAGE_SMPBASE,
    QWA_IMAGE_SMPCTRL,
    QWA_IMAGE_SMPADAPT,
    QWA_IMAGE_OPTROM,
    QWA_IMAGE_DP,
    QWA_IMAGE_TYPES
};
enum qwa_image_format : uint32_t { QWA_FORMAT_JTAG = 0, QWA_FORMAT_NOR = 1, QWA_FORMAT_MCU = 2 };

struct qwa_archive {
    struct _dictionary_* manifest;  // null when INFO did not load
    void* zip;
};

struct qwa_fwinfo {
    const char* version;
    const char* name;
    const char* desc;
    uint32_t major, minor, micro, revision;
    uint32_t year, month, day;
    uint32_t rev;
    uint32_t valid;
};

struct qwa_image {
    uint8_t* data;
    const char* file;
    dax_fw_version version;
    int32_t size;
    int32_t type;
    uint16_t ecc;
    uint32_t optrom;
    uint32_t format;
};

int dax_qwa_sem_create();
void dax_qwa_sem_destroy();
int dax_qwa_open(qwa_archive* archive, const char* path);
void dax_qwa_close(qwa_archive* archive);
int dax_qwa_read_fwinfo(qwa_archive* archive, qwa_fwinfo* info);
int dax_qwa_select_part_section(qwa_archive* archive, qwa_image* image, const char* part_number, int32_t type);
int dax_qwa_image_version(qwa_archive* archive, const char* part_number, dax_fw_version* version, int32_t type);
int dax_qwa_load_image(qwa_archive* archive, qwa_image* image, const char* part_number, int32_t type);
void dax_qwa_free_image_data(uint8_t** data);
int dax_qwa_print_info(qwa_archive* archive);

// Zip helpers on an archive's zip. Sizes above DAX_QWA_MEMBER_LIMIT count as unreadable (-1).
int dax_qwa_member_exists(qwa_archive* archive, const char* name);
int64_t dax_qwa_member_size(qwa_archive* archive, const char* name);
// Reads the member whole into `buffer` (room for `capacity` bytes); the bytes
// read, or -1 (missing, too large for the buffer, short, or a bad CRC).
int64_t dax_qwa_read_member(qwa_archive* archive, const char* name, uint8_t* buffer, uint64_t capacity);
int dax_qwa_reader_open(qwa_archive* archive, const char* path);
void dax_qwa_reader_close(qwa_archive* archive);

void dax_fw_version_init(dax_fw_version* v);
void dax_fw_version_copy(const dax_fw_version* source, dax_fw_version* destination);
int dax_fw_version_parse(const char* text, dax_fw_version* out);
void dax_fw_version_merge(dax_fw_version* destination, const dax_fw_version* source);
int dax_qwa_parse_date(const char* text, uint32_t* year, uint32_t* month, uint32_t* day);

// A dictionary from INI text in memory (manifest rules), or null. Syntax
// errors are reported; one after the last stored line makes the load fail.
struct _dictionary_* dax_ini_load_buffer(const char* text, uint32_t length);
// The fuzz target's: no syntax messages.
void dax_ini_set_quiet(bool quiet);
