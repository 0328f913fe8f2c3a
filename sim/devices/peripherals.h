// The simple peripherals: serial ports, GPIO control, system control (counter, reset) and the status word.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/board/clock.h"
#include "sim/board/device.h"
#include "sim/board/run_control.h"

namespace sim {

class Trace;

// A serial port's transmitter: a status register whose ready bit clears while a byte is sent, and a data register.
// A status read while a byte is being sent that the clock recognises as part of a poll loop (sim/board/clock.h)
// moves the board clock to the moment the transmitter is free, so a poll loop costs a few reads whatever the
// baud rate.
class SerialPort : public Device {
 public:
  SerialPort(char name, uint32_t status_addr, uint32_t data_addr, Clock& clock, RunControl& run, uint64_t baud);
  uint32_t read(uint32_t addr, unsigned width) override;
  void write(uint32_t addr, unsigned width, uint32_t value) override;
  const std::string& bytes() const { return bytes_; }                    // every byte sent, in order
  void set_sink(std::function<void(uint8_t)> sink) { sink_ = std::move(sink); }  // called for each byte sent
  void set_trace(Trace* trace) { trace_ = trace; }  // tells the trace when each byte starts

 private:
  char name_;
  uint32_t status_addr_, data_addr_;
  Clock& clock_;
  RunControl& run_;
  uint64_t byte_ns_;
  uint64_t busy_until_ = 0;
  std::string bytes_;
  std::function<void(uint8_t)> sink_;
  Trace* trace_ = nullptr;
};

// The GPIO control registers: plain 32-bit registers, every write recorded.
class GpioControl : public Device {
 public:
  GpioControl(RunControl& run, uint32_t initial);
  uint32_t read(uint32_t addr, unsigned width) override;
  void write(uint32_t addr, unsigned width, uint32_t value) override;
  uint32_t value(uint32_t addr) const { return regs_.at(addr); }
  struct Write { uint32_t addr, value; };
  const std::vector<Write>& writes() const { return writes_; }

 private:
  RunControl& run_;
  std::map<uint32_t, uint32_t> regs_;
  std::vector<Write> writes_;
};

// The system-control block: the free-running down-counter and the watchdog and reset register.
class SystemControl : public Device {
 public:
  SystemControl(Clock& clock, RunControl& run, uint32_t counter_start, uint32_t reset_initial);
  uint32_t read(uint32_t addr, unsigned width) override;
  void write(uint32_t addr, unsigned width, uint32_t value) override;
  // Every value written to the reset register.
  const std::vector<uint32_t>& reset_writes() const { return reset_writes_; }
  uint32_t counter() const { return counter_start_ - static_cast<uint32_t>(clock_.ticks()); }  // the counter now

 private:
  Clock& clock_;
  RunControl& run_;
  uint32_t counter_start_;
  uint32_t reset_reg_;
  std::vector<uint32_t> reset_writes_;
};

// The word left in memory by the stage that ran before the program; read only.
class StatusWord : public Device {
 public:
  StatusWord(RunControl& run, uint32_t value) : run_(run), value_(value) {}
  uint32_t read(uint32_t addr, unsigned width) override;
  void write(uint32_t addr, unsigned width, uint32_t value) override;
  uint32_t reads() const { return reads_; }

 private:
  RunControl& run_;
  uint32_t value_;
  uint32_t reads_ = 0;
};

std::string access_text(const char* what, uint32_t addr, unsigned width);  // "16-bit read at 0x50000001" style

}  // namespace sim
