// Register access through the driver: each access is one control request
// naming an offset of the card's register space. A context binds accesses to
// one open control device and hides how the card's window is reached: directly,
// or (when the window answers a marker) through its address register and data
// register. An indirect access is two requests; a machine-wide named semaphore
// keeps them together against every other process of the library.
#pragma once
#include "lib/core/dax_device.h"

#include <cstdint>
#include <vector>

enum : uint32_t {
    DAX_REG_WINDOW = 0x8000,
    DAX_REG_WINDOW_ADDRESS = 0xFFC,  // the window's address register
    DAX_REG_WINDOW_DATA = 0x3C,  // its data register
    DAX_REG_WINDOW_PROBE = 0x1208,  // answers the marker when the window is indirect
    DAX_REG_MARKER = 0xCAFECAFE,
    DAX_REG_SPACE_SIZE = 0x10000,
    DAX_REG_WIDTH_32 = 2,
};

struct dax_register_context {
    uint64_t base;  // subtracted from the window offset
    uint64_t window;
    uint64_t second_base;
    uint64_t region2;
    uint64_t region3;
    uint64_t os_handle;
    uint8_t indirect;  // 1: through the window's address and data registers
    uint32_t size;
    dax_device_record* device;
    uint32_t owns_record;  // 1: the context closes the device record
};

// Fills a context for a device record the caller keeps, then probes the window.
// 0, or the negated errno of a failed probe read.
int dax_register_context_init(dax_device_record* device, dax_register_context* context);
// Finds the card whose PCI bus is `bus` and fills the context with its opened
// record (owns_record left as the caller set it). 0, or -1 with a message.
int dax_register_context_open_by_bus(uint16_t bus, dax_register_context* context);
void dax_register_context_close(dax_register_context* context);

// One register request. The read's value is 0 when it failed; the checked form
// tells a failure (the negated errno) from a register that reads 0.
uint32_t dax_reg_read32(uint32_t offset, dax_os_handle handle);
int dax_reg_read32_checked(uint32_t offset, dax_os_handle handle, uint32_t* value);
// The request's result (bytes or 0), or the negated errno.
int dax_reg_write32(uint32_t value, uint32_t offset, dax_os_handle handle);

// Register R of the window, as every user of a context reaches it. 0 or the
// negated errno; a failed read leaves *value 0.
int dax_window_read32(dax_register_context* context, uint32_t reg, uint32_t* value);
int dax_window_write32(dax_register_context* context, uint32_t reg, uint32_t value);
// A window register written directly in both modes (the NOR control registers).
int dax_window_write32_direct(dax_register_context* context, uint32_t reg, uint32_t value);

// NOR flash behind the window: `bytes` / 2 words from byte address `address`
// into `words` (room for `word_count`). The bytes read, or the negated errno of
// the first failed request.
enum : uint32_t { DAX_NOR_ADDRESS_REG = 0x1400, DAX_NOR_ENABLE_REG = 0x1408, DAX_NOR_READ_ARRAY = 0xFF };
int dax_nor_read(dax_register_context* context, uint32_t address, uint32_t bytes, uint16_t* words, uint32_t word_count);

// Window register accesses gathered and sent as one control request (up to
// VARKEL_REG_BATCH_ENTRIES accesses a request), in order. A read's value is
// stored where the caller points once the batch is sent: by flush(), by a
// full batch, or at destruction. A driver that does not know the request
// gets the accesses one request each. A failed send is kept for the next
// flush() to answer, and the accesses gathered after it are not sent (their
// reads give 0); a batch the driver refused is never sent again singly.
class dax_reg_batch {
public:
    explicit dax_reg_batch(dax_register_context* context) : c_(context) {}
    ~dax_reg_batch() { (void)flush(); }
    dax_reg_batch(const dax_reg_batch&) = delete;
    dax_reg_batch& operator=(const dax_reg_batch&) = delete;
    // `value` written to window register `reg`, `repeat` times in a row (1 to 64).
    void write(uint32_t reg, uint32_t value, uint16_t repeat = 1);
    // Window register `reg` read into *out (through the indirect window when the context has one).
    void read(uint32_t reg, uint32_t* out);
    // Sends what is gathered; 0, or the negated errno of the first failed
    // request since the last flush() (also one sent because the batch filled).
    int flush();
    // Requests this process sent with the batch request (for tests and benchmarks).
    static uint64_t requests_sent();

private:
    struct pending {
        uint32_t offset;
        uint16_t op, repeat;
        uint32_t value;
        uint32_t* out;
    };
    void add(const pending& p);
    int send();
    int send_singly();
    dax_register_context* c_;
    std::vector<pending> queue_;
    bool has_read_ = false;
    int error_ = 0;  // the first failed send since the last flush()
};
