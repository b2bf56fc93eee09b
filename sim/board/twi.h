// The board's two-wire serial bus, seen from the devices' side: open-drain
// clock and data lines (the wired AND of every host port and device), START
// and STOP detection, bytes most significant bit first with an acknowledge
// bit after each, clock stretching by a device. Each pipeline's register 4112
// is one host port on the same bus.
#pragma once
#include <cstdint>
#include <vector>

namespace talvex::sim::board {

// One device on the bus (byte level). The bus engine does the bit work.
class TwiDevice {
public:
    virtual ~TwiDevice() = default;
    // Whether the device answers at this 8-bit address (bit 0 = read flag clear).
    virtual bool answers(uint8_t addr) const = 0;
    // Addressed after a START: true acknowledges.
    virtual bool begin(uint8_t addr_byte) = 0;
    // A byte written by the host: true acknowledges.
    virtual bool write(uint8_t byte)
    {
        (void)byte;
        return false;
    }
    // The next byte the host reads.
    virtual uint8_t read() { return 0xFF; }
    // The transaction ends: STOP (true) or a repeated START (false).
    virtual void end(bool stop) { (void)stop; }
};

class TwiBus {
public:
    static constexpr unsigned host_ports = 2;
    void attach(TwiDevice* dev) { devices_.push_back(dev); }

    // Register 4112 of host port `port`: bit 0 drive, 1 clock out, 2 data out
    // (1 releases); reads add bit 3 clock in and bit 4 data in.
    void host_write(unsigned port, uint32_t value);
    uint32_t host_read(unsigned port);

    // Test hook: the addressed device holds the clock low for this many reads
    // of the clock line after every falling edge (0: no stretching).
    void set_stretch(unsigned polls)
    {
        stretch_ = polls;
        if (polls == 0) {
            hold_ = 0;
            settle();
        }
    }

private:
    enum class Phase : uint8_t { idle, rx_bits, rx_ack, tx_bits, tx_ack, wait_stop };
    bool host_scl() const;
    bool host_sda() const;
    bool scl_line() const { return host_scl() && hold_ == 0; }
    bool sda_line() const { return host_sda() && dev_sda_; }
    void settle();
    void on_rise();
    void on_fall();
    void on_start();
    void on_stop();

    std::vector<TwiDevice*> devices_;
    uint32_t port_[host_ports] = {0, 0};
    bool last_scl_ = true, last_sda_ = true;
    bool dev_sda_ = true;  // the device's data output
    unsigned stretch_ = 0, hold_ = 0;
    Phase phase_ = Phase::idle;
    unsigned bits_ = 0;
    uint8_t shift_ = 0;
    bool addressed_ = false;  // the byte being received is the address
    bool reading_ = false;  // the transaction reads from the device
    bool ack_ = false;
    TwiDevice* dev_ = nullptr;
    bool in_transaction_ = false;
};

}  // namespace talvex::sim::board
