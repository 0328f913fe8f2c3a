// The simulated NOR flash chip: 4 MiB on a 16-bit bus, AMD-style command set, with timing and faults.
//
// Bus rules: only 16-bit accesses at even addresses are legal; anything else
// ends the run as a bus error. Every cycle costs FlashTiming::bus_cycle_ns.
//
// Commands: unlock cycles 0xAA at word 0x555 and 0x55 at word 0x2AA, then
// 0x90 (autoselect), 0xA0 (word program: the next cycle is the data, whatever
// its value) or 0x80 (erase set-up, followed by 0xAA, 0x55 and 0x30 at an
// address in the sector). Unlock and command cycles decode the word address
// bits A10-A0 only, the upper bits being don't-care (the x16 command
// definitions of 32-Mbit boot-sector NOR datasheets), so 0x5555/0x2AAA and
// 0x555/0x2AA are the same cycles. 0xF0 anywhere returns to read-array mode.
// Command values are decoded from the low byte. Any other cycle, or one at the
// wrong address, breaks the sequence and returns the chip to read-array mode.
// In autoselect mode a read decodes the low eight bits of the word address:
// 0 reads the maker word, 1 the device word, anything else 0x0000; the chip
// leaves it only by a reset, and any other cycle there breaks the rule too.
//
// Programming only clears bits. A program that needs a 0 to become 1 (or a 1
// in a cell stuck at 0) never completes: DQ7 never shows the data, DQ5 sets at
// the time limit, the bits that could be cleared are cleared. Likewise an erase
// of a sector holding a cell stuck at 0 never completes.
//
// While an operation runs, a read of the word being programmed or of the
// sector being erased returns status: DQ7 = complement of the programmed bit 7
// (0 during an erase), DQ6 toggles on every status read, DQ5 set once the time
// limit has passed, DQ3 set during an erase once its 50 us sector-erase
// time-out window has passed. A read elsewhere gets the same bits, but the
// datasheets give no valid status there: it is a violation. The first read
// after the operation has ended, of the programmed word or of the erased
// sector, is the read that catches the chip switching from status to data:
// DQ7 already shows the data's bit 7, the other bits are still status. Only
// the next read returns the data, every time, so a driver that trusts the read
// on which DQ7 flips fails deterministically. Commands are ignored while busy;
// reset is ignored too until DQ5 is set, and then it abandons the operation. A
// read while busy that the clock recognises as part of a poll loop (the same
// word read three times in a row, sim/board/clock.h) moves the board clock to
// the poll's last read before the chip's next internal event (completion or
// time limit), so a poll loop costs a few reads whatever the operation's
// length; any other read is one bus cycle and leaves the chip busy.
//
// Violations (the run goes on, sim/board/violations.h): a write cycle while an
// operation runs (other than a reset after the time limit), a read while it
// runs outside its word or sector (once per operation), and a write cycle
// that continues no command sequence (other than a reset); the chip ignores
// the writes.
//
// A sector erase first programs every word of the sector to 0, in ascending
// order, taking the sector's word count times the word program time, and only
// then takes the datasheets' erase time (which excludes that pre-programming),
// in both timing profiles; its time limit is counted from the same start.
//
// A power cut inside an operation leaves what the chip's embedded algorithm
// had done by then, at a moment the seed chooses. A word program leaves a part
// of the bits that had to clear cleared. An erase cut in
// the first phase leaves the old data with a zeroed prefix, a cut in the
// second leaves every word partly erased, each bit at 0 or 1 as the seed
// chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/flash_map.h"
#include "sim/board/clock.h"
#include "sim/board/device.h"
#include "sim/board/run_control.h"

namespace sim {

class Trace;

// The chip's geometry is the board's (board/flash_map.h).
using ::flash_sector_count;
using ::flash_sector_end;
using ::flash_sector_of;
using ::flash_sector_start;
using ::flash_size;

// Times of the chip's operations and its internal time limits (when DQ5 sets).
// Source: the typical and maximum columns of the erase and program
// characteristics of the datasheets of 32-Mbit, 16-bit, boot-sector NOR chips
// with the AMD-style command set (90 ns speed grade).
struct FlashTiming {
  uint64_t bus_cycle_ns = 90;                       // read or write cycle time
  uint64_t word_program_ns = 7'000;                 // typical word program
  uint64_t sector_erase_ns = 700'000'000;           // typical sector erase
  uint64_t word_program_limit_ns = 200'000;         // maximum word program
  uint64_t sector_erase_limit_ns = 15'000'000'000;  // maximum sector erase
  uint64_t erase_window_ns = 50'000;                // sector-erase time-out window: DQ3 reads 0 until it ends
};

enum class FlashFaultKind {
  stuck_bit,         // a cell stuck at 0: where = byte offset, count = bit number
  weak_sector,       // the first count writes of sector `where` after an erase do not hold
  program_hang,      // a program of the word at byte offset `where` never completes (21)
  program_late,      // ... completes after the time limit, with the right data (0)
  program_bad,       // ... completes in time with wrong data (19)
  program_bad_late,  // ... completes after the time limit with wrong data (20)
  erase_hang,        // an erase of sector `where` never completes (24)
  erase_late,        // ... completes after the time limit (0)
  erase_bad,         // ... completes in time, the first word not erased (22)
  erase_bad_late,    // ... completes after the time limit, the first word not erased (23)
  cut_after_write,   // power cut right after flash write cycle number `count` (from 1)
  cut_in_program,    // power cut during word program number `count`
  cut_in_erase,      // power cut during sector erase number `count`
};

// A fault injected into the chip for one run.
struct FlashFault {
  FlashFaultKind kind = FlashFaultKind::stuck_bit;
  uint32_t where = 0;  // byte offset of a word, or a sector index
  uint32_t count = 0;  // bit number, number of weak writes, or the cycle/operation number of a power cut
  bool operator==(const FlashFault&) const = default;
};

struct FlashSettings {
  uint16_t maker_id = 0x0001;
  uint16_t device_id = 0x225F;
  FlashTiming timing;
  std::vector<FlashFault> faults;
  uint64_t seed = 1;  // chooses what an interrupted operation leaves behind
};

// What a power cut inside an operation left behind.
struct FlashCut {
  enum class Phase {
    program,           // a word program: some of the bits that had to clear are cleared
    erase_preprogram,  // an erase while it programmed the sector to 0: the first words_zeroed words are 0
    erase_erasing,     // an erase while it erased the whole sector: every word partly erased
  };
  Phase phase = Phase::program;
  int sector = 0;
  uint32_t offset = 0;        // program: the word's byte offset; erase: the sector's first byte
  uint32_t words_zeroed = 0;  // erase_preprogram: words of the sector already at 0
  bool operator==(const FlashCut&) const = default;
};

std::string flash_cut_text(const FlashCut& cut);  // what the cut left, in words

struct FlashCounters {
  uint64_t reads = 0;
  uint64_t writes = 0;          // bus write cycles
  uint64_t word_programs = 0;   // program operations started
  uint64_t erase_commands = 0;  // erase operations started
  uint64_t busy_ns = 0;         // board time spent in program and erase operations
  std::vector<uint32_t> erase_cycles = std::vector<uint32_t>(flash_sector_count);  // per sector (wear)
  std::vector<uint32_t> programs = std::vector<uint32_t>(flash_sector_count);      // word programs per sector
  // Per sector, as the chip sees a driver's whole-sector work: writes (the first word program since the
  // sector's last erase, or since the run began), erases of a sector programmed since its last erase (a
  // rewrite), and reads of the last word of a sector found blank and unprogrammed since its erase (a blank
  // check that reached the end: no erase is needed).
  std::vector<uint32_t> sector_writes = std::vector<uint32_t>(flash_sector_count);
  std::vector<uint32_t> rewrite_erases = std::vector<uint32_t>(flash_sector_count);
  std::vector<uint32_t> blank_checks = std::vector<uint32_t>(flash_sector_count);
};

// One bus cycle as the chip saw it.
struct BusCycle {
  bool write = false;
  uint32_t addr = 0;
  uint16_t value = 0;  // written, or returned by the chip
  bool operator==(const BusCycle&) const = default;
};

// A word program or sector erase as it begins.
struct FlashOperationStart {
  bool erase = false;
  uint64_t number = 0;  // among the run's operations of its kind, from 1: the N of cut-program:N and cut-erase:N
  uint32_t offset = 0;  // program: byte offset of the word; erase: of the sector's first byte
  uint64_t t_ns = 0;
  uint16_t value = 0;    // program: the data written
  uint64_t span_ns = 0;  // from its start to its end or its time limit, whichever comes first
};

// An operation as a power cut meets it: what the array holds once it completes, and how long it may run.
struct InterruptedOperation {
  bool erase = false;
  uint32_t word = 0;     // program: word index
  int sector = 0;        // erase: sector index; program: the word's sector
  uint16_t result = 0;   // program: what the word holds once done
  uint64_t span_ns = 0;  // from its start to its end or its time limit, whichever comes first
};

// What a power cut inside an operation leaves in the array and when it comes, after the operation began: the
// chip's embedded algorithm up to a moment drawn from random_state (the generator the chip's seed starts). The
// array is written as the chip leaves it; a chip with stuck cells applies them afterwards.
struct CutResult {
  FlashCut cut;
  uint64_t elapsed_ns = 0;
};
CutResult cut_inside(std::span<uint8_t> contents, const InterruptedOperation& op, const FlashTiming& timing,
                     uint64_t& random_state);
uint64_t next_cut_random(uint64_t& random_state);  // the generator behind what a power cut leaves
// The time an erase takes to program every word of the sector to 0 before it erases (the datasheets' erase time
// excludes it).
uint64_t erase_preprogram_ns(const FlashTiming& timing, int sector);

// The flash words a run depends on: each word it reads as data, or programs, before the run has erased its
// sector, with the value it held then; and every word the run erases or programs. Everything else a run does
// with the flash follows from these, the run's own writes and the chip's fixed behaviour.
struct FlashReadLog {
  std::vector<bool> seen = std::vector<bool>(flash_size / 2);           // read or programmed before its sector's erase
  std::vector<uint16_t> value = std::vector<uint16_t>(flash_size / 2);  // ... the value it held then
  std::vector<bool> changed = std::vector<bool>(flash_size / 2);        // programmed, or in an erased sector
  std::vector<bool> erased = std::vector<bool>(flash_sector_count);
  // When set, gives the value a word holds as the run first depends on it; the chip stores it before use.
  std::function<uint16_t(uint32_t word)> supply;
};

class FlashChip final : public Device {
 public:
  FlashChip(Clock& clock, RunControl& run, FlashSettings settings);
  uint32_t read(uint32_t addr, unsigned width) override;
  void write(uint32_t addr, unsigned width, uint32_t value) override;

  std::span<const uint8_t> contents() const { return contents_; }  // byte k = flash offset k
  std::span<uint8_t> contents() { return contents_; }
  uint16_t word_at(uint32_t offset) const;  // the stored word at an even byte offset
  const FlashCounters& counters() const { return counters_; }
  bool busy() const { return op_.kind != OpKind::none; }       // an operation was running at the last access
  const std::optional<FlashCut>& cut() const { return cut_; }  // what a power cut inside an operation left

  // The board's path for a 16-bit access at an even byte offset while plain(): the same cycle as read() or
  // write() without their checks, the cycles a driver makes most (array reads, unlock and command cycles)
  // inline, the others through the same state machine as read() and write().
  bool plain() const { return plain_; }             // powered, no fault set, no bus trace
  uint16_t read_word(uint32_t offset);              // one read cycle, when plain()
  void write_word(uint32_t offset, uint16_t data);  // one write cycle, when plain()

  // All 4 MiB at once, stuck cells applied; std::invalid_argument for any other size.
  void set_contents(std::span<const uint8_t> bytes);

  // Calls hook as each word program or sector erase begins, before a power cut set for it applies.
  void on_operation(std::function<void(const FlashOperationStart&)> hook) { hook_ = std::move(hook); }
  // A fault from now on; seed restarts the choice of what an interrupted operation leaves behind.
  void inject_fault(const FlashFault& fault, uint64_t seed);

  // The most bus cycles trace_bus() keeps (64 MiB of them): a program that loops on the chip stops filling
  // memory there, and its trace ends with the cycles kept.
  static constexpr size_t max_traced_cycles = size_t{1} << 22;
  void trace_bus(bool on) {  // record every bus cycle from now on, up to max_traced_cycles
    tracing_ = on;
    update_plain();
  }
  const std::vector<BusCycle>& bus_trace() const { return trace_; }
  bool bus_trace_full() const { return trace_.size() == max_traced_cycles; }  // cycles were left out
  void clear_trace() { trace_.clear(); }
  void set_trace(Trace* trace) { waveform_ = trace; }  // tells the trace when programs and erases start and end
  void log_reads(FlashReadLog* log) {
    log_ = log;
  }  // from now on, note in log the words the run depends on (null: stop)

 private:
  enum class Step {
    idle,
    unlocked1,
    unlocked2,
    program_setup,
    erase_setup,
    erase_unlocked1,
    erase_unlocked2,
    autoselect
  };
  enum class OpKind { none, program, erase };
  // The cycle that continues the sequence at a step without starting an operation: the word and the command
  // byte, and the step it leads to. Steps that no single such cycle continues have a word no cycle has.
  struct SequenceCycle {
    uint32_t word;
    uint8_t command;
    Step next;
  };
  static constexpr uint32_t unlock_word1 = 0x555;
  static constexpr uint32_t unlock_word2 = 0x2AA;
  static constexpr uint32_t command_word_mask = 0x7FF;  // A10-A0: the bits unlock and command cycles decode
  static constexpr uint32_t no_word = 0xFFFFFFFF;
  static constexpr uint8_t cmd_unlock1 = 0xAA;
  static constexpr uint8_t cmd_unlock2 = 0x55;
  static constexpr uint8_t cmd_program = 0xA0;
  static constexpr SequenceCycle sequence_[] = {
      {unlock_word1, cmd_unlock1, Step::unlocked1},        // idle
      {unlock_word2, cmd_unlock2, Step::unlocked2},        // unlocked1
      {unlock_word1, cmd_program, Step::program_setup},    // unlocked2: word program
      {no_word, 0x00, Step::idle},                         // program_setup: the data starts the program
      {unlock_word1, cmd_unlock1, Step::erase_unlocked1},  // erase_setup
      {unlock_word2, cmd_unlock2, Step::erase_unlocked2},  // erase_unlocked1
      {no_word, 0x00, Step::idle},                         // erase_unlocked2: 0x30 starts the erase
      {no_word, 0x00, Step::idle},                         // autoselect: only a reset leaves it
  };
  static constexpr uint64_t never = std::numeric_limits<uint64_t>::max();

  struct Operation {
    OpKind kind = OpKind::none;
    uint32_t word = 0;              // program: word index
    int sector = 0;                 // erase: sector index; program: the word's sector
    uint16_t value = 0;             // program: the data written
    uint16_t result = 0;            // program: what the word holds once done
    bool bad_first = false;         // erase: the first word stays unerased
    bool erase_on_abandon = false;  // erase: a reset after the time limit leaves the sector erased
    uint64_t start = 0;
    uint64_t done_at = never;
    uint64_t limit_at = never;
    bool status_flagged = false;  // a read outside the word or sector was made a violation
  };

  struct SectorState {
    bool fresh = true;          // no program since the last erase
    uint32_t writes = 0;        // writes begun after an erase
    bool weak = false;          // the current write does not hold
    bool weak_pending = false;  // its first word has not lost its value yet
    uint32_t weak_word = 0;
  };

  uint16_t cell(uint32_t word) const;  // stored word as the array reads, stuck cells included
  void store(uint32_t word, uint16_t value);
  uint16_t stuck_mask(uint32_t word) const;
  const FlashFault* find_fault(FlashFaultKind kind, uint32_t where) const;
  bool sector_has_stuck_cell(int sector) const;
  void command(uint32_t word, uint16_t value);
  uint16_t read_cycle(uint32_t word);              // a read cycle of a powered chip after its bus cycle is charged
  void write_cycle(uint32_t word, uint16_t data);  // a write cycle of a powered chip after its bus cycle is charged
  void update_plain() { plain_ = powered_ && !tracing_ && settings_.faults.empty(); }  // after any of them changed
  void start_program(uint32_t word, uint16_t value);
  [[gnu::noinline]] void announce(const FlashOperationStart& start);  // calls the hook, out of the access path
  // The first write in a sector since its erase, or one after a weak write: what the sector's faults make of it.
  [[gnu::noinline]] void write_in_sector(SectorState& s, int sector, uint32_t word);
  void program_faults();         // the faults set for the word program just started: late, wrong data, no end
  void erase_words(int sector);  // every word of the sector to 0xFFFF, stuck cells left at 0
  void start_erase(int sector);
  void settle();
  void finish(uint64_t at);
  void abandon();
  void power_cut(std::string what);
  void cut_operation(std::string what);
  bool legal_access(const char* what, uint32_t addr, unsigned width);  // ends the run on anything but a 16-bit access
  void violation(ViolationKind kind, uint32_t addr, uint16_t value, std::string_view expected);
  void cut_after_write(uint32_t addr, uint16_t data);         // the power cuts set for this write cycle
  void write_while_busy(uint32_t addr, uint16_t data);        // a write cycle while an operation runs
  [[gnu::noinline]] void trace_cycle(const BusCycle& cycle);  // records a bus cycle, out of the access path
  static constexpr uint32_t sector_grain = 0x2000;            // every sector boundary is a multiple of it
  // An array read of a word just before a multiple of sector_grain: counts a blank check at a sector's end.
  [[gnu::noinline]] void sector_end_read(uint32_t word);
  uint16_t status_bits(bool past_limit) const;  // the status bits of the running operation but DQ7
  bool status_word(uint32_t word) const;  // a read of word gives valid status: the programmed word, the erasing sector
  [[gnu::noinline]] void status_outside(uint32_t word);  // a read elsewhere while busy: a violation

  Clock& clock_;
  RunControl& run_;
  FlashSettings settings_;
  std::vector<uint8_t> contents_;
  FlashCounters counters_;
  Step step_ = Step::idle;
  bool autoselect_ = false;
  bool toggle_ = false;
  bool powered_ = true;
  Operation op_;
  // The read that catches the end of the last operation: its words and the status bits it still shows.
  struct Tail {
    bool pending = false;
    uint32_t first = 0, end = 0;  // word indexes
    uint16_t status = 0;
  } tail_;
  std::optional<FlashCut> cut_;
  std::vector<SectorState> sectors_ = std::vector<SectorState>(flash_sector_count);
  uint64_t random_state_;
  std::function<void(const FlashOperationStart&)> hook_;
  bool tracing_ = false;
  bool plain_ = false;  // powered_ && !tracing_ && no fault: kept by update_plain()
  std::vector<BusCycle> trace_;
  Trace* waveform_ = nullptr;
  FlashReadLog* log_ = nullptr;
  void note_read(uint32_t word) {  // a word's value reaches the run
    if (log_ && !log_->seen[word] && !log_->erased[static_cast<size_t>(flash_sector_of(word * 2))]) {
      log_->seen[word] = true;
      if (log_->supply) [[unlikely]] {
        uint16_t v = log_->supply(word);
        contents_[2 * word] = static_cast<uint8_t>(v);
        contents_[2 * word + 1] = static_cast<uint8_t>(v >> 8);
      }
      log_->value[word] = cell(word);
    }
  }
};

inline uint16_t FlashChip::cell(uint32_t word) const {
  auto raw = static_cast<uint16_t>(contents_[2 * word] | (contents_[2 * word + 1] << 8));
  return settings_.faults.empty() ? raw : static_cast<uint16_t>(raw & ~stuck_mask(word));
}

inline uint16_t FlashChip::read_word(uint32_t offset) {
  clock_.device_read(flash_base + offset);
  clock_.advance(settings_.timing.bus_cycle_ns);
  ++counters_.reads;
  if (op_.kind == OpKind::none && !tail_.pending && !autoselect_) [[likely]] {
    if (log_) [[unlikely]]
      note_read(offset / 2);
    if (((offset + 2) & (sector_grain - 1)) == 0) [[unlikely]]
      sector_end_read(offset / 2);
    return static_cast<uint16_t>(contents_[offset] | contents_[offset + 1] << 8);
  }
  return read_cycle(offset / 2);
}

inline void FlashChip::write_word(uint32_t offset, uint16_t data) {
  clock_.device_write();
  clock_.advance(settings_.timing.bus_cycle_ns);
  ++counters_.writes;
  uint32_t word = offset / 2;
  if (op_.kind != OpKind::none) return write_cycle(word, data);
  tail_.pending = false;
  const SequenceCycle& cycle = sequence_[static_cast<int>(step_)];
  if ((word & command_word_mask) == cycle.word && static_cast<uint8_t>(data) == cycle.command) [[likely]]
    step_ = cycle.next;
  else
    command(word, data);
}

}  // namespace sim
