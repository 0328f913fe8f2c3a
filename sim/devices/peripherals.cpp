/*
 * Answers reads and writes of the board's simple registers. Each device checks address and width
 * first, and an access it does not take ends the run as bus_error through refuse and leaves the
 * device's state alone. What depends on time, the transmitter's busy period and the down-counter,
 * is worked out from the shared clock at the moment of the access, so no device has to be stepped.
 */
#include "sim/devices/peripherals.h"

#include <fmt/format.h>

#include "board/address_map.h"
#include "sim/devices/timing.h"
#include "sim/trace/trace.h"

namespace sim {

std::string access_text(const char* what, uint32_t addr, unsigned width) {
  return fmt::format("{}-bit {} at 0x{:08x}", width * 8, what, addr);
}

namespace {

// Only reports the end of the run. The caller must still return by itself, a read with 0 as its
// value.
void refuse(RunControl& run, const char* device, const char* what, uint32_t addr, unsigned width) {
  run.end(Outcome::bus_error, fmt::format("{}: {} is not a register access it takes", device,
                                          access_text(what, addr, width)));
}

}  // namespace

// A byte takes ten bit times, rounded down to whole nanoseconds: 86805 ns at 115200 baud. The baud
// rate must not be 0, as it is the divisor.
SerialPort::SerialPort(char name, uint32_t status_addr, uint32_t data_addr, Clock& clock, RunControl& run,
                       uint64_t baud)
    : name_(name), status_addr_(status_addr), data_addr_(data_addr), clock_(clock), run_(run),
      byte_ns_(10 * 1'000'000'000ULL / baud) {}

uint32_t SerialPort::read(uint32_t addr, unsigned width) {
  if (addr != status_addr_ || width != 4) {
    refuse(run_, name_ == 'C' ? "serial port C" : "serial port B", "read", addr, width);
    return 0;
  }
  if (clock_.now_ns() >= busy_until_) return uart_tx_ready;
  // A recognised poll loop would read until the byte has gone: move the clock straight there.
  if (clock_.in_poll()) clock_.jump_toward(busy_until_, peripheral_access_ns);
  // Busy is reported even if the clock has just been moved; the loop's next read compares the time
  // again.
  return 0;
}

void SerialPort::write(uint32_t addr, unsigned width, uint32_t value) {
  const char* device = name_ == 'C' ? "serial port C" : "serial port B";
  if (addr != data_addr_ || width != 1) {
    refuse(run_, device, "write", addr, width);
    return;
  }
  if (clock_.now_ns() < busy_until_) {
    run_.end(Outcome::bus_error, fmt::format("{}: byte 0x{:02x} written while the transmitter was busy; "
                                             "it would be lost on the board", device, value & 0xFF));
    return;
  }
  // The byte is recorded and passed to the sink when its transmission starts, not when it ends.
  // Sent at time 0 at 115200 baud, it keeps the port busy up to, but not including, 86805 ns.
  busy_until_ = clock_.now_ns() + byte_ns_;
  if (trace_) trace_->serial_byte(name_, clock_.now_ns(), static_cast<uint8_t>(value), byte_ns_);
  bytes_.push_back(static_cast<char>(value & 0xFF));
  if (sink_) sink_(static_cast<uint8_t>(value));
}

GpioControl::GpioControl(RunControl& run, uint32_t initial) : run_(run) {
  // These keys are the whole register set: read and write look addresses up with find, which adds
  // none.
  for (uint32_t addr : {gpio_ctrl_0, gpio_ctrl_32, gpio_ctrl_64}) regs_[addr] = initial;
}

uint32_t GpioControl::read(uint32_t addr, unsigned width) {
  auto it = regs_.find(addr);
  if (it == regs_.end() || width != 4) {
    refuse(run_, "GPIO control", "read", addr, width);
    return 0;
  }
  return it->second;
}

void GpioControl::write(uint32_t addr, unsigned width, uint32_t value) {
  auto it = regs_.find(addr);
  if (it == regs_.end() || width != 4) {
    refuse(run_, "GPIO control", "write", addr, width);
    return;
  }
  it->second = value;
  writes_.push_back({addr, value});
}

SystemControl::SystemControl(Clock& clock, RunControl& run, uint32_t counter_start, uint32_t reset_initial)
    : clock_(clock), run_(run), counter_start_(counter_start), reset_reg_(reset_initial) {}

uint32_t SystemControl::read(uint32_t addr, unsigned width) {
  if (width == 4 && addr == timer_counter) return counter();
  if (width == 4 && addr == reset_config) return reset_reg_;
  refuse(run_, "system control", "read", addr, width);
  return 0;
}

void SystemControl::write(uint32_t addr, unsigned width, uint32_t value) {
  if (width != 4 || addr != reset_config) {
    refuse(run_, "system control", "write", addr, width);
    return;
  }
  // The reset takes effect when the low half goes from 0x0093 to 0x8093.
  bool armed = !reset_writes_.empty() && (reset_writes_.back() & 0xFFFF) == 0x0093;
  // The previous write has to be examined before this one is appended. Only two successive writes
  // count: 0x0093, 0, 0x8093 does not reset, and an initial register value of 0x0093 does not arm
  // it.
  reset_reg_ = value;
  reset_writes_.push_back(value);
  if (armed && (value & 0xFFFF) == 0x8093) run_.end(Outcome::reset);
}

uint32_t StatusWord::read(uint32_t addr, unsigned width) {
  if (width != 4 || addr != status_word_addr) {
    refuse(run_, "status word", "read", addr, width);
    return 0;
  }
  ++reads_;
  return value_;
}

void StatusWord::write(uint32_t addr, unsigned width, uint32_t) {
  refuse(run_, "status word", "write", addr, width);
}

}  // namespace sim
