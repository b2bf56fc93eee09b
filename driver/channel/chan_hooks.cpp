// The tables the channel calls the layers above it through, and the ones in
// place while nothing is installed.
#include "driver/channel/chan_hooks.h"

namespace {

int ok(nand_dev*) { return 0; }
void none(nand_dev*) {}

// Nothing above the channel: no board to manage, no map (its load finds none),
// every layout plain, no identity record, no temperature.
constexpr pellix_board_hooks no_board = {
    ok,
    none,
    [](nand_dev*, uint32_t) {},
    ok,
    none,
    ok,
    none,
    ok,
    ok,
    ok,
    ok,
    none,
    ok,
    none,
    ok,
    [](nand_dev*, bool* upgrade) {
        if (upgrade) *upgrade = false;
        return -ENOENT;
    },
    [](nand_dev*, uint32_t, bool) {},
    [](nand_dev*, uint32_t, uint16_t, uint32_t) { return uint32_t(PELLIX_LEB_LAYOUT_PLAIN); },
    [](nand_dev*, uint32_t) {},
    [](nand_dev*, const pellix_request*) { return 0; },
    [](nand_dev*, uint32_t, uint32_t, uint32_t, uint32_t, int) {},
    [](pellix_pipeline*) { return int32_t(0); },
    [](pellix_pipeline*) { return int32_t(0); },
    [](nand_dev*) { return int32_t(0); },
    [](nand_dev*, uint32_t) {},
    [](nand_dev*) {},
    [](const nand_dev*) -> const pellix_fw_info* { return nullptr; },
};

// No flash layer: nothing to recover, no format, no footprint, no log; no groomer.
constexpr pellix_flash_hooks no_flash = {ok, ok,
                                         [](const nand_dev*, uint64_t* now, uint64_t* peak) { *now = *peak = 0; },
                                         [](const nand_dev*) { return false; }};
constexpr pellix_groomer_hooks no_groomer = {none};

}  // namespace

namespace pellix_hooks_detail {
std::atomic<const pellix_board_hooks*> board{&no_board};
std::atomic<const pellix_flash_hooks*> flash{&no_flash};
std::atomic<const pellix_groomer_hooks*> groomer{&no_groomer};
}  // namespace pellix_hooks_detail

void pellix_board_hooks_install(const pellix_board_hooks* hooks)
{
    pellix_hooks_detail::board.store(hooks ? hooks : &no_board, std::memory_order_release);
}

void pellix_flash_hooks_install(const pellix_flash_hooks* hooks)
{
    pellix_hooks_detail::flash.store(hooks ? hooks : &no_flash, std::memory_order_release);
}

void pellix_groomer_hooks_install(const pellix_groomer_hooks* hooks)
{
    pellix_hooks_detail::groomer.store(hooks ? hooks : &no_groomer, std::memory_order_release);
}
