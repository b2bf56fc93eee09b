/*
 * Plays an XSVF byte stream by driving JTAG pins one change at a time. dax_xsvf_play_pins builds
 * the state, forces the TAP into TLR, then hands one command byte after another to player::run,
 * which takes the operands from the image. Scans go on to shift, which moves the TAP with go_to,
 * clocks the bits with shift_only, compares what came back and waits. The TAP's state is tracked
 * in tap and never read back, so clocks that move it must keep tap in step. The first error ends
 * the play.
 */
#include "lib/fw/dax_xsvf.h"

#include "lib/fw/dax_fw_clock.h"
#include "lib/fw/dax_prog.h"  // the JTAG register numbers

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// An entry's position is its command byte in the image, so the reserved ones must stay. XLASTCMD,
// 24, is the first value that is no command.
enum : uint8_t {
    XCOMPLETE,
    XTDOMASK,
    XSIR,
    XSDR,
    XRUNTEST,
    XRESERVED5,
    XRESERVED6,
    XREPEAT,
    XSDRSIZE,
    XSDRTDO,
    XSETSDRMASKS,
    XSDRINC,
    XSDRB,
    XSDRC,
    XSDRE,
    XSDRTDOB,
    XSDRTDOC,
    XSDRTDOE,
    XSTATE,
    XENDIR,
    XENDDR,
    XSIR2,
    XCOMMENT,
    XWAIT,
    XLASTCMD
};

// The order carries meaning: XSTATE and XWAIT operands are used as these values directly, targets
// below SELECT_IR take the data branch, and Shift plus one is Exit1 as Pause plus one is Exit2.
enum : uint8_t {
    TLR,
    RTI,
    SELECT_DR,
    CAPTURE_DR,
    SHIFT_DR,
    EXIT1_DR,
    PAUSE_DR,
    EXIT2_DR,
    UPDATE_DR,
    SELECT_IR,
    CAPTURE_IR,
    SHIFT_IR,
    EXIT1_IR,
    PAUSE_IR,
    EXIT2_IR,
    UPDATE_IR,
};

// The reference player's length-value buffer: most significant byte first.
struct lenval {
    uint16_t len = 0;
    uint8_t val[DAX_XSVF_MAX_LEN] = {};
    // Bit 0 is the lowest bit of the last byte. With len 2 and val {0x80, 0x01}, bits 0 and 15 are
    // set. The index must stay below len * 8, or it falls before the buffer.
    bool bit(uint32_t i) const { return (val[len - 1 - i / 8] >> (i % 8)) & 1; }
    void set_bit(uint32_t i, bool b)
    {
        uint8_t& v = val[len - 1 - i / 8];
        v = static_cast<uint8_t>(b ? v | (1u << (i % 8)) : v & ~(1u << (i % 8)));
    }
};

struct player {
    const uint8_t* image;
    uint32_t length;
    // Never exceeds length, which keeps length - pos in take from wrapping.
    uint32_t pos = 0;
    const dax_jtag_pins* pins;
    const dax_nor_progress* progress;
    uint8_t complete = 0, command = 0;
    uint32_t command_count = 0, error = 0;
    uint8_t tap = TLR, end_ir = RTI, end_dr = RTI, max_repeat = 0;
    uint32_t run_test = 0, sdr_bits = 0;
    uint16_t sdr_bytes = 0;
    lenval tdi, tdo_expected, tdo_captured, tdo_mask, address_mask, data_mask, next_data;
    uint16_t long_wait = 0, long_wait_chunks = 30;
    uint64_t last_report_ms = 0;

    void pin(uint32_t reg, uint32_t v) { pins->set(pins->context, reg, v); }
    void pulse()
    {
        pin(DAX_PROG_JTAG_TCK, 0);
        pin(DAX_PROG_JTAG_TCK, 1);
    }
    void tms_pulse(uint32_t tms)
    {
        pin(DAX_PROG_JTAG_TMS, tms);
        pulse();
    }

    // Stream reads: every operand is checked against what is left of the image.
    bool take(uint8_t* out, uint32_t n)
    {
        if (n > length - pos) {
            error = DAX_XSVF_ERROR_UNKNOWN;
            return false;
        }
        std::memcpy(out, image + pos, n);
        pos += n;
        return true;
    }
    bool take_number(uint32_t bytes, uint32_t* v)
    {
        // Limits bytes to 4. The most significant byte comes first: 00 01 86 A0 gives 100000.
        uint8_t b[4];
        if (!take(b, bytes)) return false;
        *v = 0;
        for (uint32_t i = 0; i < bytes; ++i) *v = *v << 8 | b[i];
        return true;
    }
    bool take_val(lenval& lv, uint32_t bytes)
    {
        if (bytes > DAX_XSVF_MAX_LEN) {
            error = DAX_XSVF_ERROR_DATAOVERFLOW;
            return false;
        }
        lv.len = static_cast<uint16_t>(bytes);
        return take(lv.val, bytes);
    }

    // Picks clocks, a sleep or a busy wait by length. Below 50 it sends one TCK pulse per unit and
    // leaves TMS as it is, so a TAP that go_to brought to RTI stays there.
    void wait_us(uint32_t us)
    {
        if (us == 0) return;
        if (us < 50) {
            for (uint32_t i = 0; i < us; ++i) pulse();
            return;
        }
        pin(DAX_PROG_JTAG_TCK, 0);
        // Only the first such wait is split, so progress does not fall back to 1 later. For
        // 15000000 us each of the 30 parts is 15000999 / 30 / 1000 = 500 ms.
        if (us >= 10000000 && progress && !long_wait) {
            // A long erase at the image's start moves the progress from 1 to 30.
            const uint32_t part_ms = (us + 999) / long_wait_chunks / 1000;
            for (uint32_t i = 1; i <= long_wait_chunks; ++i) {
                dax_fw_sleep_ms(part_ms);
                dax_fw_progress_report(progress, i);
            }
            long_wait = 1;
            return;
        }
        // Rounds up: 1000 us gives 1 and is waited out busily, 1001 us gives 2 and sleeps 2 ms.
        const uint32_t ms = (us + 999) / 1000;
        if (ms > 1)
            dax_fw_sleep_ms(ms);
        else
            dax_fw_busy_wait_us(us);
    }

    // Walks the TAP to target, choosing TMS from the current state and the target. Being there
    // already costs no clock, except for TLR and the pause states. A refused target sets error and
    // clocks nothing.
    void go_to(uint8_t target)
    {
        if (tap > UPDATE_IR) {
            tap = target;
            error = DAX_XSVF_ERROR_ILLEGALSTATE;
            return;
        }
        if (target > UPDATE_IR) {
            error = DAX_XSVF_ERROR_ILLEGALSTATE;
            return;
        }
        if (target == TLR) {
            for (int i = 0; i < 6; ++i) tms_pulse(1);
            tap = TLR;
            return;
        }
        // Exit2 can be entered only from its pause state; without this test the walk would circle
        // through Update and Capture until the step limit.
        if ((target == EXIT2_DR && tap != PAUSE_DR) || (target == EXIT2_IR && tap != PAUSE_IR)) {
            error = DAX_XSVF_ERROR_ILLEGALSTATE;
            return;
        }
        // Re-entering a pause state is a full round: from Exit2 the walk passes Update, Select,
        // Capture and Exit1, so the shifted value is latched and a new capture made.
        if (target == tap && (tap == PAUSE_DR || tap == PAUSE_IR)) {
            tms_pulse(1);  // to Exit2, then back into the pause state
            tap = static_cast<uint8_t>(tap + 1);
        }
        // A walk through the 16 states never needs more than a few steps.
        for (int steps = 0; tap != target && steps < 16; ++steps) {
            uint32_t tms = 1;
            uint8_t next = tap;
            switch (tap) {
            case TLR: tms = 0, next = RTI; break;
            case RTI: next = SELECT_DR; break;
            case SELECT_DR: target < SELECT_IR ? (tms = 0, next = CAPTURE_DR) : (next = SELECT_IR); break;
            case SELECT_IR: tms = 0, next = CAPTURE_IR; break;
            case CAPTURE_DR:
            case EXIT2_DR:
                target == SHIFT_DR ? (tms = 0, next = SHIFT_DR) : (next = tap == CAPTURE_DR ? EXIT1_DR : UPDATE_DR);
                break;
            case CAPTURE_IR:
            case EXIT2_IR:
                target == SHIFT_IR ? (tms = 0, next = SHIFT_IR) : (next = tap == CAPTURE_IR ? EXIT1_IR : UPDATE_IR);
                break;
            case SHIFT_DR: next = EXIT1_DR; break;
            case SHIFT_IR: next = EXIT1_IR; break;
            case EXIT1_DR: target == PAUSE_DR ? (tms = 0, next = PAUSE_DR) : (next = UPDATE_DR); break;
            case EXIT1_IR: target == PAUSE_IR ? (tms = 0, next = PAUSE_IR) : (next = UPDATE_IR); break;
            case PAUSE_DR: next = EXIT2_DR; break;
            case PAUSE_IR: next = EXIT2_IR; break;
            case UPDATE_DR:
            case UPDATE_IR: target == RTI ? (tms = 0, next = RTI) : (next = SELECT_DR); break;
            default: break;
            }
            tms_pulse(tms);
            tap = next;
        }
    }

    // Shifts in out lowest bit first. It relies on TMS being low from go_to's step into the shift
    // state, and it leaves tap alone, so shift must record the exit.
    void shift_only(uint32_t bits, const lenval& in, lenval* captured, bool exit_shift)
    {
        if (captured) {
            captured->len = in.len;
            // Padding bits above the last shifted one stay zero and are compared as such.
            std::memset(captured->val, 0, in.len);
        }
        for (uint32_t i = 0; i < bits; ++i) {
            // The clock that shifts the last bit also leaves the shift state, so TMS must be high
            // before it.
            if (exit_shift && i + 1 == bits) pin(DAX_PROG_JTAG_TMS, 1);
            pin(DAX_PROG_JTAG_TDI, in.bit(i));
            pin(DAX_PROG_JTAG_TCK, 0);
            if (captured) captured->set_bit(i, pins->tdo(pins->context) & 1);
            pin(DAX_PROG_JTAG_TCK, 1);
        }
    }

    // Right-aligned bytes; a mask shorter than the value compares the rest whole.
    static bool equal_masked(const lenval& expected, const lenval& got, const lenval& mask)
    {
        // Bytes pair up from the end, as many as the shorter value has. An empty expected value,
        // as before a command has loaded one, therefore matches anything.
        for (uint16_t k = 0; k < expected.len && k < got.len; ++k) {
            const uint8_t m = k < mask.len ? mask.val[mask.len - 1 - k] : 0xFF;
            if ((expected.val[expected.len - 1 - k] & m) != (got.val[got.len - 1 - k] & m)) return false;
        }
        return true;
    }

    // Scans from start and finishes in end, returning the player's error. With start equal to end
    // the TAP stays in the shift state, so the next command can continue the same scan. Otherwise
    // the last try passes through end and, given a run time, waits in RTI and stays there. A
    // repeat_max of 3 allows at most four scans.
    uint32_t shift(uint8_t start, uint32_t bits, const lenval& in, const lenval* expected, uint8_t end,
                   uint32_t run_time, uint8_t repeat_max)
    {
        if (bits == 0) {
            if (run_time) {
                go_to(RTI);
                wait_us(run_time);
            }
            return error;
        }
        const bool exit_shift = start != end;
        bool mismatch = false;
        uint8_t repeat = 0;
        do {
            go_to(start);
            if (error) return error;
            shift_only(bits, in, expected ? &tdo_captured : nullptr, exit_shift);
            mismatch = expected && !equal_masked(*expected, tdo_captured, tdo_mask);
            if (exit_shift) {
                tap = static_cast<uint8_t>(tap + 1);  // Exit1
                if (mismatch && run_time && repeat < repeat_max) {
                    go_to(PAUSE_DR);
                    go_to(SHIFT_DR);
                    run_time += run_time >> 2;
                } else {
                    go_to(end);
                    if (run_time) {
                        go_to(RTI);
                        wait_us(run_time);
                    }
                }
                if (error) return error;
            }
        } while (mismatch && repeat++ < repeat_max);
        if (mismatch) error = repeat_max ? DAX_XSVF_ERROR_MAXRETRIES : DAX_XSVF_ERROR_TDOMISMATCH;
        return error;
    }

    // XSDR brings no expected value, so it is compared with the tdo_expected of an earlier command
    // under the current mask; XSDRTDO loads its own first.
    void sdr_compare() { shift(SHIFT_DR, sdr_bits, tdi, &tdo_expected, end_dr, run_test, max_repeat); }

    // One command, by its byte.
    void run(uint8_t cmd)
    {
        uint32_t v = 0;
        switch (cmd) {
        case XCOMPLETE: complete = 1; break;
        // Masks and data scans take their operand size from sdr_bytes, which is 0 until XSDRSIZE
        // sets it, so that command has to come first.
        case XTDOMASK: take_val(tdo_mask, sdr_bytes); break;
        case XSIR:
        case XSIR2: {
            if (!take_number(cmd == XSIR ? 1 : 2, &v)) break;
            if ((v + 7) / 8 > DAX_XSVF_MAX_LEN) {
                error = DAX_XSVF_ERROR_DATAOVERFLOW;
                break;
            }
            if (!take_val(tdi, (v + 7) / 8)) break;
            shift(SHIFT_IR, v, tdi, nullptr, end_ir, run_test, 0);
            break;
        }
        case XSDR:
            if (take_val(tdi, sdr_bytes)) sdr_compare();
            break;
        case XRUNTEST: take_number(4, &run_test); break;
        case XREPEAT:
            if (take_number(1, &v)) max_repeat = static_cast<uint8_t>(v);
            break;
        case XSDRSIZE:
            if (!take_number(4, &v)) break;
            // Computed in 64 bits: in 32, 0xFFFFFFFF + 7 would wrap to 6, pass as 0 bytes and
            // leave sdr_bits huge.
            if ((uint64_t(v) + 7) / 8 > DAX_XSVF_MAX_LEN) {
                error = DAX_XSVF_ERROR_DATAOVERFLOW;
                break;
            }
            sdr_bits = v;
            sdr_bytes = static_cast<uint16_t>((v + 7) / 8);
            break;
        case XSDRTDO:
            if (take_val(tdi, sdr_bytes) && take_val(tdo_expected, sdr_bytes)) sdr_compare();
            break;
        case XSETSDRMASKS: take_val(address_mask, sdr_bytes) && take_val(data_mask, sdr_bytes); break;
        case XSDRINC: sdr_inc(); break;
        case XSDRB:
        case XSDRC:
        case XSDRE:
            // XSDRB and XSDRC stay in SHIFT_DR without a wait, so a long scan can come in pieces;
            // XSDRE ends it in end_dr.
            if (take_val(tdi, sdr_bytes))
                shift(SHIFT_DR, sdr_bits, tdi, nullptr, cmd == XSDRE ? end_dr : uint8_t(SHIFT_DR),
                      cmd == XSDRE ? run_test : 0, 0);
            break;
        case XSDRTDOB:
        case XSDRTDOC:
        case XSDRTDOE:
            if (take_val(tdi, sdr_bytes) && take_val(tdo_expected, sdr_bytes))
                shift(SHIFT_DR, sdr_bits, tdi, &tdo_expected, cmd == XSDRTDOE ? end_dr : uint8_t(SHIFT_DR),
                      cmd == XSDRTDOE ? run_test : 0, 0);
            break;
        case XSTATE:
            if (take_number(1, &v)) v > UPDATE_IR ? void(error = DAX_XSVF_ERROR_ILLEGALSTATE) : go_to(uint8_t(v));
            break;
        case XENDIR:
        case XENDDR:
            if (!take_number(1, &v)) break;
            if (v > 1) {
                error = DAX_XSVF_ERROR_ILLEGALSTATE;
                break;
            }
            if (cmd == XENDIR)
                end_ir = v ? PAUSE_IR : RTI;
            else
                end_dr = v ? PAUSE_DR : RTI;
            break;
        case XCOMMENT:
            // Up to and including a zero byte, which must lie inside the image.
            for (;;) {
                uint8_t c;
                if (!take(&c, 1) || c == 0) break;
            }
            break;
        case XWAIT: {
            uint32_t wait_state, end_state, us;
            if (!take_number(1, &wait_state) || !take_number(1, &end_state) || !take_number(4, &us)) break;
            if (wait_state > UPDATE_IR || end_state > UPDATE_IR) {
                error = DAX_XSVF_ERROR_ILLEGALSTATE;
                break;
            }
            if (tap != wait_state) go_to(uint8_t(wait_state));
            if (error) break;
            wait_us(us);
            if (tap != end_state) go_to(uint8_t(end_state));
            break;
        }
        default: error = DAX_XSVF_ERROR_ILLEGALCMD; break;
        }
    }

    // Makes one full scan, then count more, for which the image holds just the new data bits. The
    // expected value stays the same throughout.
    void sdr_inc()
    {
        if (!take_val(tdi, sdr_bytes) || shift(SHIFT_DR, sdr_bits, tdi, &tdo_expected, end_dr, run_test, max_repeat))
            return;
        uint32_t count = 0;
        if (!take_number(1, &count)) return;
        // Data bits: as many as the data mask selects, rounded up to bytes.
        uint32_t data_bits = 0;
        for (uint32_t i = 0; i < uint32_t(data_mask.len) * 8; ++i) data_bits += data_mask.bit(i);
        for (uint32_t n = 0; n < count && !error; ++n) {
            if (!take_val(next_data, (data_bits + 7) / 8)) return;
            // The address field moves on by its lowest unit.
            uint32_t unit = 0;
            while (unit < uint32_t(address_mask.len) * 8 && !address_mask.bit(unit)) ++unit;
            // Adds one at the mask's lowest set bit: ones turn to zero until a zero turns to one.
            // With unit 4, 0x70 becomes 0x80. An empty address mask adds nothing.
            for (uint32_t i = unit; i < uint32_t(tdi.len) * 8 && unit < uint32_t(address_mask.len) * 8; ++i) {
                const bool b = tdi.bit(i);
                tdi.set_bit(i, !b);
                if (!b) break;  // no carry on
            }
            uint32_t d = 0;
            for (uint32_t i = 0; i < uint32_t(data_mask.len) * 8 && i < uint32_t(tdi.len) * 8; ++i)
                if (data_mask.bit(i)) {
                    // Spreads the new data over the mask's set bits, lowest first: mask 0xF0 with
                    // data 0x05 sets bits 4 and 6 and clears 5 and 7.
                    tdi.set_bit(i, d < uint32_t(next_data.len) * 8 && next_data.bit(d));
                    ++d;
                }
            shift(SHIFT_DR, sdr_bits, tdi, &tdo_expected, end_dr, run_test, max_repeat);
        }
    }

    void report()
    {
        if (!progress || !progress->callback) return;
        const uint64_t now = dax_fw_clock_ms();
        if (now - last_report_ms > uint64_t(progress->interval) * 1000 / 1000000) {
            last_report_ms = now;
            // Playing covers 30 to 100, so half the image gives 65. The divisor needs its fallback
            // because an empty image also gets here, after its first take has failed.
            dax_fw_progress_report(progress, 30 + uint32_t(70ull * pos / (length ? length : 1)));
        }
    }
};

}  // namespace

const char* xsvf_error_text(uint32_t code)
{
    static const char* const texts[] = {
        "No error",
        "ERROR:  Unknown",
        "ERROR:  TDO mismatch",
        "ERROR:  TDO mismatch and exceeded max retries",
        "ERROR:  Unsupported XSVF command",
        "ERROR:  Illegal state specification",
        "ERROR:  Data overflows allocated MAX_LEN buffer size",
    };
    return texts[code <= 6 ? code : 1];
}

uint32_t dax_xsvf_play_pins(const uint8_t* image, uint32_t length, const dax_jtag_pins* pins,
                            const dax_nor_progress* progress)
{
    // The buffers are large: the state lives on the heap.
    auto p = std::make_unique<player>();
    p->image = image;
    // A null image becomes an empty one: the first take fails and the play returns
    // DAX_XSVF_ERROR_UNKNOWN.
    p->length = image ? length : 0;
    p->pins = pins;
    p->progress = progress;
    p->last_report_ms = dax_fw_clock_ms();
    p->pin(DAX_PROG_JTAG_TMS, 1);
    for (int i = 0; i < 6; ++i) p->pulse();
    p->tap = TLR;
    while (!p->complete) {
        if (!p->error) {
            uint8_t cmd = 0;
            if (p->take(&cmd, 1)) {
                p->command = cmd;
                ++p->command_count;
                if (cmd >= XLASTCMD)
                    p->error = DAX_XSVF_ERROR_ILLEGALCMD;
                else
                    p->run(cmd);
            } else {
                // take has already set error; counting here makes the message name the command
                // that was expected next.
                ++p->command_count;  // the image ended before XCOMPLETE
            }
            p->report();
        }
        if (p->error) {
            std::printf("%s\n", xsvf_error_text(p->error));
            std::printf("ERROR at or near XSVF command #%ld.  See line #%ld in the XSVF ASCII file.\n",
                        static_cast<long>(p->command_count), static_cast<long>(p->command_count));
            std::fflush(stdout);
            return p->error;
        }
    }
    return DAX_XSVF_OK;
}
