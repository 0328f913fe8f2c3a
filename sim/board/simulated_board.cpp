/*
 * Takes the device accesses that the inline paths leave over, hands out RAM, and counts
 * endless-loop passes until they end the run. A decoded access first pays its bus time on the
 * clock, then reaches the device, then is counted and held against the budget. Errors go to the
 * run control and the call still returns, so a caller learns of them from run().ended().
 */
#include "sim/board/simulated_board.h"

#include <algorithm>
#include <fmt/format.h>

#include "sim/devices/timing.h"
#include "sim/trace/trace.h"

namespace sim {

// The devices read settings_, as the parameter has been moved from by then. This needs settings_,
// the clock, the run control and the event log declared ahead of the devices in the class.
Board::Board(BoardSettings settings)
    : settings_(std::move(settings)),
      port_c_('C', uart_c_status, uart_c_data, clock_, run_, settings_.baud),
      port_b_('B', uart_b_status, uart_b_data, clock_, run_, settings_.baud),
      gpio_(run_, settings_.gpio_initial),
      sysctl_(clock_, run_, settings_.counter_start, settings_.reset_initial),
      status_(run_, settings_.status_word),
      flash_(clock_, run_, settings_.flash),
      panel_(clock_, run_, events_, settings_.panel) {
  add_ram(pool_base, pool_size);
  clock_.set_exact_polls(settings_.exact_polls);
}

Device* Board::decode(uint32_t addr, uint64_t& cost) {
  cost = peripheral_access_ns;
  if (in_window(panel_window, addr)) {
    cost = panel_access_ns;
    return &panel_;
  }
  if (in_window(uart_c_window, addr)) return &port_c_;
  if (in_window(uart_b_window, addr)) return &port_b_;
  if (in_window(gpio_window, addr)) return &gpio_;
  if (in_window(sysctl_window, addr)) return &sysctl_;
  if (addr == status_window.base) return &status_;  // the one word, at any width the device takes
  return nullptr;
}

void Board::end_over_budget() {
  run_.end(Outcome::timeout, fmt::format("board time passed the budget of {:.3f} s",
                                         static_cast<double>(settings_.budget_ns) / 1e9));
}

void Board::no_device(const char* what, uint32_t addr, unsigned width) {
  run_.end(Outcome::bus_error, "no device answers a " + access_text(what, addr, width));
}

uint32_t Board::read_peripheral(uint32_t addr, unsigned width) {
  uint64_t cost = 0;
  Device* device = decode(addr, cost);
  if (!device) {
    no_device("read", addr, width);
    return 0;
  }
  clock_.device_read(addr);
  clock_.advance(cost);
  uint32_t value = device->read(addr, width);
  count_access();
  return value;
}

void Board::write_peripheral(uint32_t addr, unsigned width, uint32_t value) {
  uint64_t cost = 0;
  Device* device = decode(addr, cost);
  if (!device) {
    no_device("write", addr, width);
    return;
  }
  clock_.device_write();
  // The cost is charged before the device runs, so a busy check in the device sees the time with
  // this access included.
  clock_.advance(cost);
  device->write(addr, width, value);
  count_access();
}

uint8_t* Board::ram(uint32_t addr, uint32_t len) {
  for (auto& range : ram_) {
    // An addr below base wraps to a huge offset, hence the first test below. The 64-bit sum cannot
    // wrap: in a range of 0x100 bytes, offset 0xF0 takes 0x10 bytes but not 0x11. A span across
    // two ranges is refused, even if they touch.
    uint64_t offset = static_cast<uint64_t>(addr) - range.base;
    if (addr >= range.base && offset + len <= range.bytes.size()) return range.bytes.data() + offset;
  }
  run_.end(Outcome::bus_error, fmt::format("no RAM holds the {} bytes at 0x{:08x}", len, addr));
  return nullptr;
}

bool Board::known_loop(uint32_t kind) { return kind >= board_loop_halt && kind <= board_loop_reset; }

void Board::endless_pass(board_loop kind) {
  // Has to come before passes_ is indexed with kind.
  if (!known_loop(kind)) {
    run_.end(Outcome::crash, fmt::format("endless-loop mark of unknown kind {}", static_cast<uint32_t>(kind)));
    return;
  }
  // Holds the passes before this one: with halt_passes at 2 the calls see 0, 1 and 2, and the
  // third ends the run.
  uint32_t seen = passes_[kind]++;
  switch (kind) {
    case board_loop_halt:
      if (seen >= settings_.halt_passes) run_.end(Outcome::halt);
      break;
    case board_loop_code_ok:
    case board_loop_dll_lan_failed:
      if (seen >= settings_.final_passes)
        run_.end(kind == board_loop_code_ok ? Outcome::code_ok : Outcome::dll_lan_failed);
      break;
    case board_loop_idle: run_.end(Outcome::idle); break;
    case board_loop_reset: run_.end(Outcome::reset); break;
  }
}

void Board::add_ram(uint32_t base, uint32_t size) {
  ram_.push_back({base, std::vector<uint8_t>(size, 0)});
}

void Board::load(uint32_t base, std::span<const uint8_t> bytes) {
  ram_.push_back({base, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

void Board::set_trace(Trace* trace) {
  panel_.set_trace(trace);
  flash_.set_trace(trace);
  port_c_.set_trace(trace);
  port_b_.set_trace(trace);
  if (trace) trace->watch(run_.violations());
}

void Board::set_observer(BoardObserver* observer) {
  observer_ = observer;
  // The sink looks at observer_ for each byte, so passing null later stops the output without
  // removing the sink.
  port_c_.set_sink([this](uint8_t byte) {
    if (observer_) observer_->console_byte(byte);
  });
}

}  // namespace sim
