/*
 * Simulates a NOR flash chip bus cycle by bus cycle. Writes step through a command sequence that
 * starts a program or an erase; reads give array data, autoselect codes or, while an operation
 * runs, status bits. The running operation sits in op_ with its start, completion and limit times,
 * and each powered cycle first calls settle(), which applies the result once the clock has reached
 * done_at. Faults change those times and results as an operation starts, and a power cut leaves a
 * partial result and ends the run.
 */
#include "sim/nor/nor_flash.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <stdexcept>
#include <system_error>

#include "board/address_map.h"
#include "sim/devices/peripherals.h"
#include "sim/trace/trace.h"

namespace sim {

namespace {

constexpr uint8_t cmd_autoselect = 0x90;
constexpr uint8_t cmd_erase_setup = 0x80;
constexpr uint8_t cmd_sector_erase = 0x30;
constexpr uint8_t cmd_reset = 0xF0;
// Status bits of a busy read: DQ7 is the complement of the programmed bit, DQ6 alternates between
// reads, DQ5 marks the time limit as passed and DQ3 the erase window as over.
constexpr uint16_t dq7 = 0x80;
constexpr uint16_t dq6 = 0x40;
constexpr uint16_t dq5 = 0x20;
constexpr uint16_t dq3 = 0x08;

// Ends the run on an access the chip does not take; out of the access path, which only calls it.
[[gnu::noinline]] void refuse_access(RunControl& run, const char* what, uint32_t addr, unsigned width) {
  run.end(Outcome::bus_error, "flash: " + access_text(what, addr, width) + " is not a 16-bit access to the chip");
}

// What a write cycle in each step of a command sequence has to be.
const char* step_expects(int step) {
  // Indexed by the numeric value of Step, so the order of these texts has to match that enum.
  constexpr const char* expects[] = {
      "0xaa at word 0x555 (the first unlock cycle) or 0xf0 (reset)",
      "0x55 at word 0x2aa (the second unlock cycle)",
      "0x90, 0xa0 or 0x80 at word 0x555 (the command cycle)",
      "the data word of the program",
      "0xaa at word 0x555 (the first unlock cycle of the erase)",
      "0x55 at word 0x2aa (the second unlock cycle of the erase)",
      "0x30 at an address of the sector to erase",
      "0xf0 (reset) to leave autoselect mode before any other command",
  };
  return expects[step];
}

}  // namespace

// Moves the caller's state by a fixed step and returns a scrambled copy of it, so one seed replays
// the same cuts. Adding or reordering calls changes the outcome of existing seeds.
uint64_t next_cut_random(uint64_t& random_state) {
  uint64_t z = (random_state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

CutResult cut_inside(std::span<uint8_t> contents, const InterruptedOperation& op, const FlashTiming& t,
                     uint64_t& random_state) {
  auto load = [&](uint32_t w) { return static_cast<uint16_t>(contents[2 * w] | contents[2 * w + 1] << 8); };
  auto put = [&](uint32_t w, uint16_t v) {
    contents[2 * w] = static_cast<uint8_t>(v);
    contents[2 * w + 1] = static_cast<uint8_t>(v >> 8);
  };
  CutResult r;
  // The cut falls between 0 and span_ns - 1; the maximum keeps the modulo defined for a span of 0.
  r.elapsed_ns = next_cut_random(random_state) % std::max<uint64_t>(op.span_ns, 1);
  if (!op.erase) {
    uint16_t old = load(op.word);
    // Programming only clears bits, so the random draw picks among those still to be cleared. From
    // 0xFFFF towards 0xFF0F these are 0x00F0; a draw with 0x0050 among them leaves 0xFFAF.
    uint16_t to_clear = static_cast<uint16_t>(old & ~op.result);
    put(op.word, static_cast<uint16_t>(old & ~(to_clear & next_cut_random(random_state))));
    r.cut = FlashCut{FlashCut::Phase::program, op.sector, op.word * 2, 0};
    return r;
  }
  // The embedded erase programs the sector's words to 0 one after the other, then erases them all at once.
  uint32_t start = flash_sector_start(op.sector);
  uint32_t first = start / 2;
  uint32_t n = (flash_sector_end(op.sector) - start) / 2;
  uint64_t preprogram = std::max<uint64_t>(erase_preprogram_ns(t, op.sector), 1);
  if (r.elapsed_ns < preprogram) {
    // Progress is linear in time: 300 ns into a pre-program of 1000 ns over 2048 words, 614 words
    // are zero. The quotient stays below n because elapsed_ns is below preprogram.
    auto zeroed = static_cast<uint32_t>(r.elapsed_ns * n / preprogram);
    for (uint32_t w = 0; w < zeroed; ++w) put(first + w, 0x0000);
    r.cut = FlashCut{FlashCut::Phase::erase_preprogram, op.sector, start, zeroed};
  } else {
    // One 64-bit draw fills four words; the inner bound covers a word count that is not a multiple
    // of 4.
    for (uint32_t w = 0; w < n; w += 4) {
      uint64_t bits = next_cut_random(random_state);
      for (uint32_t k = 0; k < 4 && w + k < n; ++k) put(first + w + k, static_cast<uint16_t>(bits >> (16 * k)));
    }
    r.cut = FlashCut{FlashCut::Phase::erase_erasing, op.sector, start, 0};
  }
  return r;
}

std::string flash_cut_text(const FlashCut& cut) {
  switch (cut.phase) {
    case FlashCut::Phase::program:
      return fmt::format("the word at 0x{:x} with some of the bits it had to clear cleared", cut.offset);
    case FlashCut::Phase::erase_preprogram:
      return fmt::format("sector {} pre-programmed to 0 in its first {} words, the rest as it was", cut.sector,
                         cut.words_zeroed);
    case FlashCut::Phase::erase_erasing:
      return fmt::format("sector {} partly erased, every word with bits at 0 and at 1", cut.sector);
  }
  return {};
}

// The random state is seeded from the member, because the parameter has already been moved from.
FlashChip::FlashChip(Clock& clock, RunControl& run, FlashSettings settings)
    : clock_(clock),
      run_(run),
      settings_(std::move(settings)),
      contents_(flash_size, 0xFF),
      random_state_(settings_.seed) {
  update_plain();
}

// Faults hold byte offsets, hence the division by 2. Several stuck bits in one word add up: bits 3
// and 5 give 0x0028.
uint16_t FlashChip::stuck_mask(uint32_t word) const {
  uint16_t mask = 0;
  for (const FlashFault& f : settings_.faults)
    if (f.kind == FlashFaultKind::stuck_bit && f.where / 2 == word) mask |= static_cast<uint16_t>(1u << f.count);
  return mask;
}


uint16_t FlashChip::word_at(uint32_t offset) const { return cell(offset / 2); }

// Stuck bits are forced to 0 on the way in. Code that writes contents_ directly has to pass the
// affected words through here afterwards.
void FlashChip::store(uint32_t word, uint16_t value) {
  if (!settings_.faults.empty()) value = static_cast<uint16_t>(value & ~stuck_mask(word));
  contents_[2 * word] = static_cast<uint8_t>(value);
  contents_[2 * word + 1] = static_cast<uint8_t>(value >> 8);
}

void FlashChip::erase_words(int sector) {
  auto first = contents_.begin() + flash_sector_start(sector);
  std::fill(first, contents_.begin() + flash_sector_end(sector), uint8_t{0xFF});
  // The fill has also set the stuck bits to 1; storing 0xFFFF again clears them, leaving 0xFFF7
  // for a stuck bit 3.
  for (const FlashFault& f : settings_.faults)
    if (f.kind == FlashFaultKind::stuck_bit && flash_sector_of(f.where) == sector) store(f.where / 2, 0xFFFF);
}

// The meaning of where follows the kind: a byte offset for program faults, a sector number for
// weak and erase faults. If two faults match, the first in the list wins.
const FlashFault* FlashChip::find_fault(FlashFaultKind kind, uint32_t where) const {
  for (const FlashFault& f : settings_.faults)
    if (f.kind == kind && f.where == where) return &f;
  return nullptr;
}

// Stuck faults are placed by byte offset, so find_fault() cannot look them up by sector.
bool FlashChip::sector_has_stuck_cell(int sector) const {
  for (const FlashFault& f : settings_.faults)
    if (f.kind == FlashFaultKind::stuck_bit && flash_sector_of(f.where) == sector) return true;
  return false;
}

bool FlashChip::legal_access(const char* what, uint32_t addr, unsigned width) {
  // The subtraction is unsigned: an address below flash_base wraps to a huge value, so one
  // comparison checks both ends.
  if (width == 2 && (addr & 1) == 0 && addr - flash_base < flash_size) [[likely]]
    return true;
  refuse_access(run_, what, addr, width);
  return false;
}

[[gnu::noinline]] void FlashChip::violation(ViolationKind kind, uint32_t addr, uint16_t value,
                                            std::string_view expected) {
  run_.violations().add(
      {kind, clock_.now_ns(), fmt::format("flash write 0x{:04x}", value), addr, std::string(expected)});
}

// A program gives valid status only at its own word, an erase anywhere in its sector.
bool FlashChip::status_word(uint32_t word) const {
  return op_.kind == OpKind::program ? word == op_.word : flash_sector_of(word * 2) == op_.sector;
}

void FlashChip::status_outside(uint32_t word) {
  // The datasheets give valid status only there: what a read elsewhere returns may be anything, and a
  // poll that passed on it would pass by chance. The read gets the status bits; the rule is broken once
  // per operation.
  op_.status_flagged = true;
  run_.violations().add(
      {ViolationKind::flash_status_address, clock_.now_ns(), fmt::format("flash status read of word 0x{:x}", word),
       flash_base + 2 * word,
       op_.kind == OpKind::program
           ? fmt::format("status read at the word being programmed, 0x{:08x}", flash_base + 2 * op_.word)
           : fmt::format("status read inside the sector being erased, {} (0x{:08x}-0x{:08x})", op_.sector,
                         flash_base + flash_sector_start(op_.sector), flash_base + flash_sector_end(op_.sector) - 1)});
}

// Reads toggle_ without flipping it; read_cycle() flips it after each busy read, which makes
// successive polls differ in DQ6.
uint16_t FlashChip::status_bits(bool past_limit) const {
  bool erasing = op_.kind == OpKind::erase && clock_.now_ns() >= op_.start + settings_.timing.erase_window_ns;
  return static_cast<uint16_t>((toggle_ ? dq6 : 0) | (past_limit ? dq5 : 0) | (erasing ? dq3 : 0));
}

uint32_t FlashChip::read(uint32_t addr, unsigned width) {
  if (!legal_access("read", addr, width)) return 0;
  clock_.device_read(addr);
  clock_.advance(settings_.timing.bus_cycle_ns);
  ++counters_.reads;
  // After a power cut a read still takes bus time and is counted, but returns 0xFFFF without
  // reaching the chip's state.
  uint16_t value = powered_ ? read_cycle((addr - flash_base) / 2) : 0xFFFF;
  if (tracing_) trace_cycle({false, addr, value});
  return value;
}

uint16_t FlashChip::read_cycle(uint32_t word) {
  // settle() has to come first: it may finish the operation and set up the tail that the next
  // lines take. The tail lasts for one read, whatever address that read has.
  settle();
  bool tail = tail_.pending && word >= tail_.first && word < tail_.end;
  tail_.pending = false;
  if (busy()) {
    uint64_t now = clock_.now_ns();
    if (!op_.status_flagged && !status_word(word)) [[unlikely]]
      status_outside(word);
    // DQ7 is inverted while programming: a word with bit 7 at 0 reads 0x80 until it is done.
    // During an erase it reads 0.
    auto value = static_cast<uint16_t>((op_.kind == OpKind::program ? ~op_.value & dq7 : 0) |
                                       status_bits(now >= op_.limit_at));
    toggle_ = !toggle_;
    // The next change a poll can see is completion or the time limit, whichever is earlier, and
    // after the limit only completion. A hung operation past its limit has neither, so the clock
    // is not asked to jump.
    uint64_t next = now < op_.limit_at ? std::min(op_.done_at, op_.limit_at) : op_.done_at;
    if (next != never && clock_.in_poll()) clock_.jump_toward(next, settings_.timing.bus_cycle_ns);
    return value;
  }
  if (tail) {
    note_read(word);
    // The first read after completion has DQ7 right but the other bits still as status, so
    // software that compares the whole word has to read again.
    return static_cast<uint16_t>((cell(word) & dq7) | tail_.status);
  }
  if (autoselect_) {
    uint32_t low = word & 0xFF;
    return low == 0 ? settings_.maker_id : low == 1 ? settings_.device_id : 0x0000;
  }
  note_read(word);
  // A cheap filter: a sector can end only on a multiple of sector_grain, so the table lookup and
  // scan are left to those words. The mask needs sector_grain to be a power of two.
  if (((word + 1) * 2 & (sector_grain - 1)) == 0) sector_end_read(word);
  return cell(word);
}

// Counts a blank check when the last word of a sector is read, the sector has not been written
// since its erase and all its words are 0xFFFF. Whether the earlier words were really read is not
// examined.
void FlashChip::sector_end_read(uint32_t word) {
  int sector = flash_sector_of(word * 2);
  if ((word + 1) * 2 != flash_sector_end(sector) || !sectors_[static_cast<size_t>(sector)].fresh) return;
  for (uint32_t w = flash_sector_start(sector) / 2; w <= word; ++w)
    if (cell(w) != 0xFFFF) return;
  ++counters_.blank_checks[static_cast<size_t>(sector)];
}

void FlashChip::write(uint32_t addr, unsigned width, uint32_t value) {
  if (!legal_access("write", addr, width)) return;
  clock_.device_write();
  clock_.advance(settings_.timing.bus_cycle_ns);
  ++counters_.writes;
  uint16_t data = static_cast<uint16_t>(value);
  if (tracing_) trace_cycle({true, addr, data});
  if (!powered_) return;
  write_cycle((addr - flash_base) / 2, data);
  // The cut is tested after the cycle has acted, so when this write starts a program or an erase,
  // the cut falls inside that operation.
  if (!settings_.faults.empty()) cut_after_write(addr, data);
}

// Settling first lets a write that arrives just after completion count as a command, not as a
// write to a busy chip. The write also drops the tail, so later reads see the array.
void FlashChip::write_cycle(uint32_t word, uint16_t data) {
  settle();
  tail_.pending = false;
  if (busy())
    write_while_busy(flash_base + 2 * word, data);
  else
    command(word, data);
}

// Keeps the first max_traced_cycles cycles and drops the later ones.
void FlashChip::trace_cycle(const BusCycle& cycle) {
  if (trace_.size() < max_traced_cycles) trace_.push_back(cycle);
}

void FlashChip::write_while_busy(uint32_t addr, uint16_t data) {
  // An embedded operation takes no commands; reset only once it has run past its time limit.
  if ((data & 0xFF) == cmd_reset && clock_.now_ns() >= op_.limit_at)
    abandon();
  else
    violation(ViolationKind::flash_busy, addr, data,
              "no write while the chip programs or erases, or 0xf0 (reset) once DQ5 has set");
}

void FlashChip::cut_after_write(uint32_t addr, uint16_t data) {
  for (const FlashFault& f : settings_.faults) {
    // The power test stops a second fault with the same count from cutting again.
    if (!powered_ || f.kind != FlashFaultKind::cut_after_write || f.count != counters_.writes) continue;
    std::string what = fmt::format("after flash write cycle {} (0x{:04x} to 0x{:08x})", f.count, data, addr);
    if (busy())
      cut_operation(std::move(what));
    else
      power_cut(std::move(what));
  }
}

void FlashChip::command(uint32_t word, uint16_t value) {
  uint8_t c = static_cast<uint8_t>(value);
  Step step = step_;
  // Idle is the default, so any path below that sets no next step starts the sequence over.
  step_ = Step::idle;
  // The cycle after program setup is data whatever its value: 0xf0 here is programmed and does not
  // reset.
  if (step == Step::program_setup) {
    autoselect_ = false;
    start_program(word, value);
    return;
  }
  // The table holds one continuation for each step; the branches below add autoselect and erase
  // setup after the second unlock, and the final erase cycle.
  const SequenceCycle& cycle = sequence_[static_cast<int>(step)];
  uint32_t decoded = word & command_word_mask;
  bool sequence_goes_on = decoded == cycle.word && c == cycle.command;
  if (sequence_goes_on) {
    step_ = cycle.next;
  } else if (step == Step::unlocked2 && decoded == unlock_word1) {
    // Returns early because the lines below would switch autoselect_ off again.
    if (c == cmd_autoselect) {
      autoselect_ = true;
      step_ = Step::autoselect;
      return;
    }
    if (c == cmd_erase_setup) step_ = Step::erase_setup;
    sequence_goes_on = step_ != Step::idle;
  } else if (step == Step::erase_unlocked2 && c == cmd_sector_erase) {
    autoselect_ = false;
    // The sector comes from the full word address, not the masked one, which may lack the bits
    // that select it.
    start_erase(flash_sector_of(word * 2));
    return;
  }
  // A reset, or any cycle that does not continue a command sequence, leaves autoselect mode.
  if (!sequence_goes_on) autoselect_ = false;
  if (!sequence_goes_on && c != cmd_reset)
    violation(ViolationKind::flash_sequence, flash_base + 2 * word, value, step_expects(static_cast<int>(step)));
}

void FlashChip::announce(const FlashOperationStart& start) { hook_(start); }

void FlashChip::start_program(uint32_t word, uint16_t value) {
  int sector = flash_sector_of(word * 2);
  ++counters_.word_programs;
  ++counters_.programs[static_cast<size_t>(sector)];
  if (log_) [[unlikely]] {
    note_read(word);
    log_->changed[word] = true;
  }

  SectorState& s = sectors_[static_cast<size_t>(sector)];
  // Only the first write after an erase, and writes while a weak word is still to decay, need this
  // bookkeeping.
  if (s.fresh || s.weak_pending) [[unlikely]]
    write_in_sector(s, sector, word);

  const FlashTiming& t = settings_.timing;
  uint64_t now = clock_.now_ns();
  // Programming can only clear bits: 0x0FF0 over 0xFF0F gives 0x0F00. That is not the value asked
  // for, so the operation never completes. A stuck bit that is needed at 1 hangs in the same way.
  uint16_t target = static_cast<uint16_t>(cell(word) & value);
  op_ = Operation{OpKind::program, word, sector, value, target, false, false, now, now + t.word_program_ns,
                  now + t.word_program_limit_ns};
  // The faults go first, so a late fault cannot give an impossible program a completion time.
  if (!settings_.faults.empty()) program_faults();
  if (target != value) op_.done_at = never;  // a 0 cannot be programmed back to 1
  if (waveform_) waveform_->flash_busy(now, sector, op_.done_at);
  // The hook gets the time to completion or to the limit, whichever is earlier, so a hung program
  // still has a finite length.
  if (hook_) [[unlikely]]
    announce({false, counters_.word_programs, word * 2, now, value, std::min(op_.done_at, op_.limit_at) - now});

  // Runs after the hook, so a cut that the hook adds through inject_fault() can still hit this
  // program.
  for (const FlashFault& f : settings_.faults)
    if (powered_ && f.kind == FlashFaultKind::cut_in_program && f.count == counters_.word_programs)
      cut_operation(fmt::format("during word program {} at 0x{:08x}", f.count, flash_base + word * 2));
}

// The first write after an erase decides whether the sector is weak this time: weak:3:2 affects
// the first two such writes to sector 3, and the third holds. The damage waits until a different
// word is programmed, then flips bit 0 of the first word once, 0x1235 becoming 0x1234.
void FlashChip::write_in_sector(SectorState& s, int sector, uint32_t word) {
  if (s.fresh) {
    s.fresh = false;
    ++s.writes;
    ++counters_.sector_writes[static_cast<size_t>(sector)];
    const FlashFault* weak = find_fault(FlashFaultKind::weak_sector, static_cast<uint32_t>(sector));
    s.weak = weak && s.writes <= weak->count;
    s.weak_pending = s.weak;
    s.weak_word = word;
  } else if (word != s.weak_word) {
    store(s.weak_word, static_cast<uint16_t>(cell(s.weak_word) ^ 0x0001));
    s.weak_pending = false;
  }
}

void FlashChip::program_faults() {
  const FlashTiming& t = settings_.timing;
  uint32_t offset = op_.word * 2;
  if (find_fault(FlashFaultKind::program_late, offset)) op_.done_at = op_.limit_at + t.word_program_ns;
  if (find_fault(FlashFaultKind::program_bad, offset)) op_.result ^= 0x0001;
  if (find_fault(FlashFaultKind::program_bad_late, offset)) {
    op_.result ^= 0x0001;
    op_.done_at = op_.limit_at + t.word_program_ns;
  }
  // Comes last so that it overrides late and bad faults. The result is the old word, so abandoning
  // the hung program leaves the cell unchanged.
  if (find_fault(FlashFaultKind::program_hang, offset)) {
    op_.done_at = never;
    op_.result = cell(op_.word);
  }
}

void FlashChip::start_erase(int sector) {
  ++counters_.erase_commands;
  ++counters_.erase_cycles[static_cast<size_t>(sector)];
  // An erase of a sector still fresh from the previous one does not count as a rewrite.
  if (!sectors_[static_cast<size_t>(sector)].fresh) ++counters_.rewrite_erases[static_cast<size_t>(sector)];
  const FlashTiming& t = settings_.timing;
  uint64_t now = clock_.now_ns();
  uint64_t preprogram = erase_preprogram_ns(settings_.timing, sector);
  // The pre-program time is added to both completion and limit, so a larger sector does not use up
  // its time limit sooner.
  op_ = Operation{OpKind::erase, 0, sector, 0xFFFF, 0xFFFF, false, false, now, now + preprogram + t.sector_erase_ns,
                  now + preprogram + t.sector_erase_limit_ns};
  uint32_t where = static_cast<uint32_t>(sector);
  if (find_fault(FlashFaultKind::erase_late, where)) op_.done_at = op_.limit_at + t.sector_erase_ns;
  if (find_fault(FlashFaultKind::erase_bad, where)) op_.bad_first = true;
  if (find_fault(FlashFaultKind::erase_bad_late, where)) {
    op_.bad_first = true;
    op_.done_at = op_.limit_at + t.sector_erase_ns;
  }
  // Hang is tested after the late faults, and stuck cells after that, so either one removes a
  // completion time set above.
  if (find_fault(FlashFaultKind::erase_hang, where)) op_.done_at = never;
  if (sector_has_stuck_cell(sector)) {
    // The erase verify never passes; abandoning it leaves every other cell erased.
    op_.done_at = never;
    op_.erase_on_abandon = true;
  }
  if (waveform_) waveform_->flash_busy(now, sector, op_.done_at);
  if (hook_) announce({true, counters_.erase_commands, flash_sector_start(sector), now, 0xFFFF,
                       std::min(op_.done_at, op_.limit_at) - now});

  for (const FlashFault& f : settings_.faults)
    if (powered_ && f.kind == FlashFaultKind::cut_in_erase && f.count == counters_.erase_commands)
      cut_operation(fmt::format("during sector erase {} of sector {}", f.count, sector));
}

// The seed replaces the random state, so the next cut does not depend on earlier draws. A running
// operation keeps the times it started with.
void FlashChip::inject_fault(const FlashFault& fault, uint64_t seed) {
  settings_.faults.push_back(fault);
  random_state_ = seed;
  update_plain();
}

// One word program for each word of the sector: 64 KiB at 7000 ns a word takes 32768 * 7000 =
// 229,376,000 ns.
uint64_t erase_preprogram_ns(const FlashTiming& t, int sector) {
  return uint64_t{(flash_sector_end(sector) - flash_sector_start(sector)) / 2} * t.word_program_ns;
}

void FlashChip::settle() {
  // Passes done_at, not the current time, so busy time and waveform end at the true completion
  // however late the next access comes.
  if (busy() && clock_.now_ns() >= op_.done_at) finish(op_.done_at);
}

void FlashChip::finish(uint64_t at) {
  // The tail is built before op_ is cleared, because status_bits() reads it. DQ5 stays set in it
  // only if the operation finished after its limit.
  tail_ = Tail{true, op_.word, op_.word + 1, status_bits(at > op_.limit_at)};
  if (op_.kind == OpKind::program) {
    store(op_.word, op_.result);
  } else {
    tail_.first = flash_sector_start(op_.sector) / 2;
    tail_.end = flash_sector_end(op_.sector) / 2;
    erase_words(op_.sector);
    if (op_.bad_first) store(tail_.first, 0xFFFE);
    if (log_) {
      log_->erased[static_cast<size_t>(op_.sector)] = true;
      for (uint32_t w = tail_.first; w < tail_.end; ++w) log_->changed[w] = true;
    }
    // The write count is carried over because weak faults compare against it; the other fields
    // start afresh, which cancels a decay still pending.
    sectors_[static_cast<size_t>(op_.sector)] = SectorState{true, sectors_[static_cast<size_t>(op_.sector)].writes};
  }
  counters_.busy_ns += at - op_.start;
  op_ = Operation{};
  if (waveform_) waveform_->flash_ready(at);
}

// Ends an operation that ran past its limit. A program stores what it could reach, so the bits
// that can be cleared are cleared; an erase changes the array only when erase_on_abandon is set.
void FlashChip::abandon() {
  if (op_.kind == OpKind::program) store(op_.word, op_.result);
  if (op_.erase_on_abandon) {
    erase_words(op_.sector);
    sectors_[static_cast<size_t>(op_.sector)].fresh = true;
  }
  counters_.busy_ns += clock_.now_ns() - op_.start;
  op_ = Operation{};
  if (waveform_) waveform_->flash_ready(clock_.now_ns());
  step_ = Step::idle;
  autoselect_ = false;
}

void FlashChip::cut_operation(std::string what) {
  // The power goes at some moment of the operation; the array keeps what the chip had done by then.
  InterruptedOperation op{op_.kind == OpKind::erase, op_.word, op_.sector, op_.result,
                          std::min(op_.done_at, op_.limit_at) - op_.start};
  if (!op.erase) store(op_.word, cell(op_.word));  // the stored word as the array reads it, stuck cells included
  // cut_inside() writes the array directly, so the affected words are stored again below to bring
  // stuck bits back to 0.
  CutResult r = cut_inside(contents_, op, settings_.timing, random_state_);
  uint32_t first = op.erase ? flash_sector_start(op.sector) / 2 : op.word;
  uint32_t end = op.erase ? flash_sector_end(op.sector) / 2 : op.word + 1;
  if (!settings_.faults.empty())
    for (uint32_t w = first; w < end; ++w) store(w, cell(w));
  clock_.advance_to(op_.start + r.elapsed_ns);
  cut_ = r.cut;
  counters_.busy_ns += r.elapsed_ns;
  // Cleared before the power goes, so no later settle() can complete the interrupted operation
  // over its partial result.
  op_ = Operation{};
  if (waveform_) waveform_->flash_ready(clock_.now_ns());
  power_cut(std::move(what) + "; it leaves " + flash_cut_text(*cut_));
}

// The array stays as it is for whoever reads the contents afterwards. With powered_ off, further
// cuts are skipped and writes no longer reach the command logic.
void FlashChip::power_cut(std::string what) {
  powered_ = false;
  update_plain();
  step_ = Step::idle;
  autoselect_ = false;
  run_.end(Outcome::power_cut, "flash: power cut " + what);
}

// The size is checked before anything is assigned, so a refused call leaves the array as it was.
// Storing the stuck words again then clears bits the new contents had at 1.
void FlashChip::set_contents(std::span<const uint8_t> bytes) {
  if (bytes.size() != flash_size)
    throw std::invalid_argument(
        fmt::format("flash contents of {} bytes, not the chip's {} bytes", bytes.size(), flash_size));
  contents_.assign(bytes.begin(), bytes.end());
  for (const FlashFault& f : settings_.faults)
    if (f.kind == FlashFaultKind::stuck_bit) store(f.where / 2, cell(f.where / 2));
}

}  // namespace sim
