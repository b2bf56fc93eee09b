// The SMP message protocol over the controller's byte mailbox: framed,
// checksummed and byte-stuffed messages between the nodes of a tree, routed
// by address and delivered to ports; a command service on port 3; requests
// from the driver with their replies matched on ports 4-7.
#pragma once
#include <cstdint>

#include "driver/platform/services/kvkl_sync.h"

struct nand_dev;
struct pellix_pipeline;

enum : uint32_t {
    SMP_FRAME_MAX = 99,
    SMP_PAYLOAD_MAX = 72,
    SMP_ADDR_MAX = 8,
    SMP_PORTS = 8,
    SMP_COMMANDS = 12,
    SMP_REPLY_MAX = 64,
    SMP_MBOX_DATA = 0x1018,
    SMP_MBOX_STATUS = 0x1020,
    SMP_MBOX_RX_EMPTY = 1u << 0,
    SMP_MBOX_TX_FULL = 1u << 3,
};

struct smp_addr {
    uint8_t len;
    uint8_t bytes[SMP_ADDR_MAX];
};

struct smp_link;
struct smp_parsed {
    const uint8_t* dst;  // at its length byte
    const uint8_t* src;
    const uint8_t* header;  // flags, source port, destination port
    const uint8_t* payload;  // at its length byte
};
typedef void (*smp_port_fn)(smp_link* link, const smp_parsed* f, void* ctx, uint8_t port);
typedef void (*smp_cmd_fn)(smp_link* link, const smp_parsed* f, void* ctx);

struct smp_port_entry {
    uint8_t port;
    void* ctx;
    smp_port_fn handler;
};
struct smp_command_entry {
    uint8_t command;
    void* ctx;
    smp_cmd_fn handler;
};

struct smp_own_address {
    smp_addr addr;
    smp_port_entry* ports;
    smp_link* parent;
    uint32_t children;
    smp_link* child[8];
};

struct smp_counters {
    uint32_t sent, send_refused, received, start_errors, version_errors, checksum_errors, dropped, length_errors;
};

struct smp_link {
    uint8_t number;
    // Receive state.
    uint32_t rx_state, rx_n, rx_left, rx_sum;
    uint8_t rx_escape;
    uint32_t rx_dst, rx_src, rx_header, rx_payload;  // field positions in rx_buf
    uint8_t rx_buf[SMP_FRAME_MAX];
    // Transmit state.
    uint8_t tx_busy;
    uint32_t tx_len, tx_pos;
    uint8_t tx_stuffed;
    uint8_t tx_buf[SMP_FRAME_MAX];
    smp_own_address* own;
    uint32_t (*output)(void* ctx, const uint8_t* bytes, uint32_t count);
    void* output_ctx;
    void (*identify_done)(void* ctx);
    void* identify_ctx;
    void (*no_address)(void* ctx);
    kvkl_spinlock* lock;
    smp_counters counters;
};

struct smp_msg_request {
    uint32_t state;  // 1 identify, 2 read, 3 write, 4 answered
    smp_addr dst;
    uint8_t command;
    uint8_t sequence;
    uint32_t reply_len;
    uint8_t reply[SMP_REPLY_MAX];
};

// Per master pipeline.
struct smp_state {
    kvkl_fast_mutex mailbox_mutex;
    kvkl_spinlock link_lock;
    smp_link link;
    smp_own_address own;
    smp_addr default_addr;
    smp_port_entry ports[SMP_PORTS];
    smp_command_entry commands[SMP_COMMANDS];
    smp_msg_request request;
    nand_dev* dev;
    uint8_t indirect_read;
    // Mailbox lock mode test (null: the channel's IOCTL lock).
    bool (*locked)(nand_dev* dev);
};

// Link-level (no mailbox).
void smp_link_init(smp_link* link, uint8_t number, smp_own_address* own);
int smp_msg_send(smp_link* link, const smp_addr* dst, const smp_addr* src, const uint8_t header[3],
                 const uint8_t* payload, uint32_t length);
int smp_msg_transmit(smp_link* link);
uint32_t smp_msg_receive(smp_link* link, const uint8_t* bytes, uint32_t count);
int smp_msg_route(const smp_own_address* own, const uint8_t* dst, smp_link** out);
void smp_msg_deliver(smp_link* link, const smp_parsed* f);
void smp_msg_rx_reset(smp_link* link);
int smp_command_install(smp_command_entry* table, uint8_t command, smp_cmd_fn fn, void* ctx);
uint16_t smp_msg_checksum(const uint8_t* bytes, uint32_t length);

// Pipeline-level (mailbox).
int smp_msg_init(nand_dev* dev, pellix_pipeline* pipe);
void smp_msg_fini(pellix_pipeline* pipe);
int smp_msg_request_read(smp_link* link, const smp_addr* src, const smp_addr* dst, uint8_t command, uint8_t sequence,
                         uint32_t offset);
int smp_mailbox_exchange(pellix_pipeline* pipe);
int smp_identify(pellix_pipeline* pipe);
uint32_t smp_mailbox_read(pellix_pipeline* pipe, const smp_addr* dst, uint8_t command, uint32_t offset, uint32_t length,
                          uint8_t* buf);
uint32_t smp_mailbox_read_once(pellix_pipeline* pipe, const smp_addr* dst, uint8_t command, uint32_t offset,
                               uint32_t length, uint8_t* buf);
uint32_t smp_mailbox_write(pellix_pipeline* pipe, const smp_addr* dst, uint8_t command, uint32_t offset,
                           uint32_t length, const uint8_t* buf);
uint32_t smp_mailbox_write_once(pellix_pipeline* pipe, const smp_addr* dst, uint8_t command, uint32_t offset,
                                uint32_t length, const uint8_t* buf);
