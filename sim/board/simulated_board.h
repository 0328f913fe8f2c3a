// The simulated board: RAM, the device models behind one address decoding, the virtual clock, and how a run ends.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"
#include "sim/board/clock.h"
#include "sim/board/events.h"
#include "sim/nor/nor_flash.h"
#include "sim/devices/panel_bank.h"
#include "sim/devices/peripherals.h"
#include "sim/board/run_control.h"
#include "sim/devices/timing.h"

namespace sim {

struct BoardSettings {
  uint32_t status_word = 0;             // the word the earlier stage left at 0x900001E0
  uint32_t counter_start = 0;           // the down-counter's value when the run begins
  uint64_t baud = 115200;               // both serial ports
  uint32_t gpio_initial = 0xFFFFFFFF;   // every GPIO control register
  uint32_t reset_initial = 0x00000000;  // the watchdog and reset register
  uint64_t budget_ns = 3'600'000'000'000ULL;  // board time before the run ends as `timeout`
  uint32_t halt_passes = 2;             // the run ends as `halt` when this blink pass begins
  uint32_t final_passes = 3;            // the run ends when this pass of the final LED cycle begins
  bool exact_polls = false;             // no time jump in poll loops: every read one bus cycle (sim/board/clock.h)
  FlashSettings flash;
  PanelSettings panel;
};

// Gets told what the board does while a run goes on, for live output.
class BoardObserver {
 public:
  virtual ~BoardObserver() = default;
  virtual void console_byte(uint8_t) {}  // a byte left serial port C
  virtual void tick() {}                 // called every few thousand device accesses
};

class Board {
 public:
  explicit Board(BoardSettings settings = {});
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  uint32_t read(uint32_t addr, unsigned width);               // one device access through the address decoding
  void write(uint32_t addr, unsigned width, uint32_t value);  // one device access through the address decoding
  uint8_t* ram(uint32_t addr, uint32_t len);                  // RAM bytes in place; null (and a bus error) outside RAM
  void endless_pass(board_loop kind);  // one pass of an endless loop; `crash` for an unknown kind
  static bool known_loop(uint32_t kind);                      // kind is one of the board_loop values

  void add_ram(uint32_t base, uint32_t size);                 // a zeroed RAM range
  void load(uint32_t base, std::span<const uint8_t> bytes);   // a RAM range holding these bytes (the update image)
  struct RamRange { uint32_t base; std::vector<uint8_t> bytes; };
  const std::vector<RamRange>& ram_ranges() const { return ram_; }

  const BoardSettings& settings() const { return settings_; }
  Clock& clock() { return clock_; }
  const Clock& clock() const { return clock_; }
  RunControl& run() { return run_; }
  const RunControl& run() const { return run_; }
  const EventLog& events() const { return events_; }
  SerialPort& port_c() { return port_c_; }
  SerialPort& port_b() { return port_b_; }
  const SerialPort& port_c() const { return port_c_; }
  const SerialPort& port_b() const { return port_b_; }
  GpioControl& gpio() { return gpio_; }
  SystemControl& system_control() { return sysctl_; }
  StatusWord& status_word() { return status_; }
  FlashChip& flash() { return flash_; }
  const FlashChip& flash() const { return flash_; }
  PanelBank& panel() { return panel_; }
  const PanelBank& panel() const { return panel_; }
  void set_observer(BoardObserver* observer);
  void set_trace(Trace* trace);  // the devices tell the trace what they do; null: no trace
  uint64_t device_accesses() const { return accesses_; }

 private:
  Device* decode(uint32_t addr, uint64_t& cost);
  uint32_t read_peripheral(uint32_t addr, unsigned width);  // a read of any device but the flash and the counter
  void write_peripheral(uint32_t addr, unsigned width, uint32_t value);  // a write of any device but the flash
  void count_access();
  void end_over_budget();
  [[gnu::noinline]] void no_device(const char* what, uint32_t addr, unsigned width);  // ends the run: a bus error

  BoardSettings settings_;
  Clock clock_;
  RunControl run_;
  EventLog events_;
  std::vector<RamRange> ram_;
  SerialPort port_c_;
  SerialPort port_b_;
  GpioControl gpio_;
  SystemControl sysctl_;
  StatusWord status_;
  FlashChip flash_;
  PanelBank panel_;
  BoardObserver* observer_ = nullptr;
  std::array<uint32_t, 6> passes_{};
  uint64_t accesses_ = 0;
};

// The accesses the program makes most are inline: the flash chip's window is decoded first, a 16-bit access
// of a plain chip taken without the full access's checks, the counter read without a decode, and the access
// counted without a call.

[[gnu::always_inline]] inline void Board::count_access() {
  if (clock_.now_ns() > settings_.budget_ns) [[unlikely]]
    end_over_budget();
  if ((++accesses_ & 0x3FFF) == 0 && observer_) observer_->tick();
}

[[gnu::always_inline]] inline uint32_t Board::read(uint32_t addr, unsigned width) {
  uint32_t offset = addr - flash_base;
  uint32_t value = 0;
  if (offset < flash_size && width == 2 && (offset & 1) == 0 && flash_.plain()) [[likely]] {
    value = flash_.read_word(offset);
  } else if (offset < flash_size) {
    value = flash_.read(addr, width);
  } else if (addr == timer_counter && width == 4) {
    // The program's wait loops poll the counter: the read it makes most after the flash.
    clock_.device_read(addr);
    clock_.advance(peripheral_access_ns);
    value = sysctl_.counter();
  } else {
    return read_peripheral(addr, width);
  }
  count_access();
  return value;
}

[[gnu::always_inline]] inline void Board::write(uint32_t addr, unsigned width, uint32_t value) {
  uint32_t offset = addr - flash_base;
  if (offset >= flash_size) return write_peripheral(addr, width, value);
  if (width == 2 && (offset & 1) == 0 && flash_.plain()) [[likely]]
    flash_.write_word(offset, static_cast<uint16_t>(value));
  else
    flash_.write(addr, width, value);  // the chip model charges its own bus cycles
  count_access();
}

}  // namespace sim
