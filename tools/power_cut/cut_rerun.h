// Reruns: the update run again from cut flashes, as a loader would at the next power-on.
//
// A rerun is a deterministic function of its board's inputs: the image, the board settings (timing, status word,
// chip identity: the same for every cut) and the flash words it reads as data, or programs, before it has erased
// their sector. The chip's other answers (status bits, timing) follow from the run's own commands. So the reruns
// of many cuts run as one: the run starts from one cut's flash and, each time it first depends on a word, takes
// the value that word holds in the cuts' flashes; where they hold different values the process forks, one
// process per value, each going on with the cuts that hold it. A process whose run ends settles all its cuts:
// the same end and violations, and each cut's final flash is the run's changed words plus its own other words.
// Which cuts run as one therefore follows from their flashes alone, not from the order the processes end in,
// how many run at a time, or which other cuts are rerun with them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/power_cut/cut_campaign.h"

namespace flashup {

// The flash each rerun cut leaves, word by word, without building it: the old flash, the operations before the
// cut, and what the cut operation left in its words.
class CutFlashes {
 public:
  CutFlashes(std::span<const uint8_t> old_flash, std::span<const FlashOp> ops);
  // Adds a cut inside ops[op]: `partial` is what the operation's words hold after it (its word, or its sector's).
  void add(size_t op, std::span<const uint16_t> partial);

  size_t size() const { return cuts_.size(); }
  size_t op(size_t cut) const { return cuts_[cut].op; }
  uint16_t value(size_t cut, uint32_t word) const;  // the word in the cut's flash
  std::vector<uint8_t> flash(size_t cut) const;     // the cut's whole flash
  // Moves `flash` from the cut `from`'s flash to the cut `to`'s, which comes later, calling changed(word, before)
  // for every word that may have changed.
  void advance(std::vector<uint8_t>& flash, size_t from, size_t to,
               const std::function<void(uint32_t word, uint16_t before)>& changed) const;
  // The operations that may change a word over ops[first] .. ops[last], in order.
  void touching(uint32_t word, size_t first, size_t last, std::vector<size_t>& out) const;

 private:
  // An operation as the flashes need it: the words it changes and how. Kept compact: the reruns' processes fork
  // often, and a fork costs with every page its process holds.
  struct Op {
    uint32_t first = 0, end = 0;  // its words [first, end)
    uint16_t value = 0;           // program: the data written
    bool erase = false;
  };
  struct Entry {
    uint32_t op;
    uint32_t partial;  // its first word in partials_
  };
  std::span<const uint8_t> old_;
  std::vector<Op> ops_;
  std::vector<std::vector<uint32_t>> erases_;      // per sector: the erases' op indices
  std::vector<uint32_t> program_start_;            // per word: where its programs begin in programs_
  std::vector<uint32_t> programs_;                 // the programs' op indices, word by word
  std::vector<std::vector<uint8_t>> checkpoints_;  // the flash before ops[k * checkpoint_ops]
  std::vector<Entry> cuts_;
  std::vector<uint16_t> partials_;
  static constexpr size_t checkpoint_ops = 1 << 18;
  static void apply(std::vector<uint8_t>& flash, const Op& op);
  uint16_t before(size_t op, uint32_t word) const;  // the word in the flash before ops[op]
};

// A byte of a rerun's final flash that differs from the uncut flash, and the value there.
struct Difference {
  uint32_t at = 0;
  uint8_t value = 0;
};

// What a cut's rerun gave.
struct RerunVerdict {
  std::string end;  // how the run ended
  bool code_ok = false;
  std::vector<std::string> violations;
  std::optional<Difference> difference;  // the first byte of its final flash that differs from the uncut flash
  uint64_t run = 0;                      // the run's identity: the same for cuts that ran as one
};

// The verdicts of a set of reruns, one per cut, and the CPU time their processes took.
struct Reruns {
  std::vector<RerunVerdict> verdicts;
  double cpu_s = 0;
  std::vector<SecondLevel> second;  // with refs: per run with a recovered cut (first_cut: a cut of `flashes`)
};

// Keeps the whole pages of a buffer out of the processes forked while it lives, so that a fork copies no page
// table entry for them: the reruns' processes fork often and never touch the campaign's own records.
class NotInForks {
 public:
  explicit NotInForks(const void* data, size_t bytes);
  ~NotInForks();
  NotInForks(const NotInForks&) = delete;
  NotInForks& operator=(const NotInForks&) = delete;

 private:
  void* start_ = nullptr;
  size_t size_ = 0;
};

// The program's entry run on the board from the loader's state, as `flashup run` runs it.
sim::RunEnd run_update(sim::Board& board, const CampaignSetup& setup);
std::string end_text(const sim::RunEnd& end);

// Reruns the update from every cut's flash, at most setup.jobs processes at a time; with `share` off, every
// cut in a run of its own. progress(cuts) is told each time a run has settled that many more cuts. Throws
// std::runtime_error when a run cannot be carried out.
// With refs (setup.depth 2), each run with a recovered cut records its operations and cuts itself again: every
// operation judged with a second cut inside, sampled second cuts followed by a third run, shared as these are.
Reruns rerun_cuts(const CampaignSetup& setup, const CutFlashes& flashes, std::span<const uint8_t> uncut, bool share,
                  const std::function<void(size_t cuts)>& progress, const References* refs = nullptr);

// Reruns the update from `count` whole flashes, each in a process of its own that builds it with make_flash(k),
// at most setup.jobs at a time.
Reruns rerun_flashes(const CampaignSetup& setup, size_t count,
                     const std::function<std::vector<uint8_t>(size_t)>& make_flash, std::span<const uint8_t> uncut);

}  // namespace flashup
