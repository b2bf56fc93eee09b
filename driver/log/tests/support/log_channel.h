// A channel record with a real LEB map and EB info table, and a log built
// over it, for the log's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_log.h"

struct log_channel {
    explicit log_channel(uint32_t blocks = 32);
    ~log_channel();
    nand_dev* dev() { return dev_.get(); }

    std::unique_ptr<nand_dev> dev_ = std::make_unique<nand_dev>();
    std::vector<pellix_eb_info> eb_info;
};

struct test_log {
    explicit test_log(log_channel& ch, const vkl_log_info& params);
    ~test_log();
    // EB records as the opener reading leaves them: `kind` per EB, 'E'
    // erased, 'C' corrupt, 'R' retired, 'F' foreign opener, '0'-'9' an opener
    // of this log with sequence (digit + 1) * 64; EBs past the string erased.
    void set_openers(const char* kinds);

    log_channel& ch;
    vkl_log log{};
    vkl_log_eb* ebs = nullptr;
    int init_rc = 0;
};

vkl_log_info test_log_params(uint64_t capacity = 1000);
