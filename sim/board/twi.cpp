/*
 * Turns the line levels that the host ports write into byte calls on the attached devices. Each
 * valid host_write, and the host_read that uses up a clock stretch, goes through settle, which
 * picks out START, STOP or a clock edge. Rising edges sample and count bits; falling edges change
 * the device's data output and move the phase on. The phase, shift register and chosen device
 * carry over between calls, so the order of line changes matters.
 */
#include "sim/board/twi.h"

namespace talvex::sim::board {

namespace {
constexpr uint32_t bit_drive = 1, bit_scl = 2, bit_sda = 4, bit_scl_in = 8, bit_sda_in = 16;
}

bool TwiBus::host_scl() const
{
    // A port pulls low only with its drive bit set and its clock bit clear, so one still at its
    // initial 0 leaves the line released.
    for (uint32_t p : port_)
        if ((p & bit_drive) && !(p & bit_scl)) return false;
    return true;
}

bool TwiBus::host_sda() const
{
    for (uint32_t p : port_)
        if ((p & bit_drive) && !(p & bit_sda)) return false;
    return true;
}

void TwiBus::host_write(unsigned port, uint32_t value)
{
    if (port >= host_ports) return;
    port_[port] = value & (bit_drive | bit_scl | bit_sda);
    settle();
}

uint32_t TwiBus::host_read(unsigned port)
{
    if (port >= host_ports) return 0;
    // A stretching device lets go after its count of clock polls.
    if (hold_ > 0 && host_scl()) {
        // Built before settle runs the delayed rising edge, with clock in left clear: with a hold
        // of 2, two reads show the clock low and the third shows it high.
        uint32_t v = port_[port] | (sda_line() ? bit_sda_in : 0);
        if (--hold_ == 0) settle();
        return v;
    }
    return port_[port] | (scl_line() ? bit_scl_in : 0) | (sda_line() ? bit_sda_in : 0);
}

// Compares the lines with their last state and runs the edges.
void TwiBus::settle()
{
    // Data is taken from the host ports alone, so a device changing its own output cannot look
    // like START or STOP.
    bool scl = scl_line(), sda = host_sda();
    if (scl && last_scl_ && sda != last_sda_) {
        last_sda_ = sda;
        if (!sda)
            on_start();
        else
            on_stop();
        return;
    }
    last_sda_ = sda;
    if (scl != last_scl_) {
        last_scl_ = scl;
        if (scl)
            on_rise();
        else
            on_fall();
    }
}

void TwiBus::on_start()
{
    if (in_transaction_ && dev_) dev_->end(false);
    in_transaction_ = true;
    dev_ = nullptr;
    phase_ = Phase::rx_bits;
    // The falling edge that follows START finds 0 bits here, so on_fall ignores it.
    bits_ = 0;
    shift_ = 0;
    addressed_ = true;
    reading_ = false;
    dev_sda_ = true;
    hold_ = 0;
}

void TwiBus::on_stop()
{
    if (in_transaction_ && dev_) dev_->end(true);
    in_transaction_ = false;
    dev_ = nullptr;
    phase_ = Phase::idle;
    dev_sda_ = true;
    hold_ = 0;
}

void TwiBus::on_rise()
{
    switch (phase_) {
    case Phase::rx_bits:
        shift_ = uint8_t(shift_ << 1 | (sda_line() ? 1 : 0));
        bits_++;
        break;
    case Phase::tx_bits: bits_++; break;
    case Phase::tx_ack:
        ack_ = !host_sda();  // the host acknowledges by pulling data low
        break;
    default: break;
    }
}

void TwiBus::on_fall()
{
    switch (phase_) {
    case Phase::rx_bits:
        if (bits_ < 8) break;
        if (addressed_) {
            dev_ = nullptr;
            // Address byte 0xA1 is offered as 0xA0, and its low bit then selects reading. If
            // several devices answer, the last attached wins.
            for (TwiDevice* d : devices_)
                if (d->answers(uint8_t(shift_ & 0xFE))) dev_ = d;
            ack_ = dev_ && dev_->begin(shift_);
            reading_ = (shift_ & 1) != 0;
        } else {
            ack_ = dev_ && dev_->write(shift_);
        }
        dev_sda_ = !ack_;
        phase_ = Phase::rx_ack;
        break;
    case Phase::rx_ack:
        dev_sda_ = true;
        // ack_ is only true here with dev_ set, which the read() below relies on.
        if (!ack_) {
            phase_ = Phase::wait_stop;
        } else if (addressed_ && reading_) {
            addressed_ = false;
            phase_ = Phase::tx_bits;
            bits_ = 0;
            shift_ = dev_->read();
            dev_sda_ = (shift_ & 0x80) != 0;
        } else {
            addressed_ = false;
            phase_ = Phase::rx_bits;
            bits_ = 0;
            shift_ = 0;
        }
        break;
    case Phase::tx_bits:
        if (bits_ < 8) {
            // The top bit went out when the byte was loaded; after the first rise bits_ is 1, so
            // this puts out bit 6.
            dev_sda_ = (shift_ >> (7 - bits_) & 1) != 0;
        } else {
            dev_sda_ = true;
            phase_ = Phase::tx_ack;
        }
        break;
    case Phase::tx_ack:
        if (ack_) {
            phase_ = Phase::tx_bits;
            bits_ = 0;
            shift_ = dev_->read();
            dev_sda_ = (shift_ & 0x80) != 0;
        } else {
            phase_ = Phase::wait_stop;
        }
        break;
    default: break;
    }
    // A device stretches the clock while it works on a byte: after taking one
    // in (before its acknowledge) and before sending one. Never at the end of
    // an acknowledge clock, where the host may send STOP without looking at
    // the clock.
    bool working = phase_ == Phase::rx_ack || (phase_ == Phase::tx_bits && bits_ == 0);
    if (dev_ && working && stretch_ > 0) hold_ = stretch_;
}

}  // namespace talvex::sim::board
