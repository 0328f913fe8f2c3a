// Power cuts during an update: every flash operation of an uncut run, a cut inside each, what the board holds and
// does at its next power-on, and whether running the update again leaves the flash an uncut update leaves.
//
// The update runs once, uncut, and records every sector erase and word program. After a power cut only the
// flash persists, so the state a cut leaves is the old flash with the operations before it applied and the
// cut one's partial state (the chip model's own rule, from the cut's seed); one pass over the operations builds
// every cut state in turn and judges it from the words the operation touched. Every operation is judged, so the
// windows of board time are exact to the operation, whatever cuts are sampled for reruns.
//
// Reruns (the update run again from a cut flash, as a loader would at the next power-on) are shared: cuts whose
// flashes agree on every word a rerun depends on run as one run, which forks where they do not (see
// cut_rerun.h). The runs use the host build of the program, or the image's own ARM code on the emulated core:
// the flash sees the same commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/board/simulated_board.h"
#include "tools/layout/flash_layout.h"
#include "tools/power_cut/cut_judge.h"

namespace flashup {

class CutFlashes;

// One sector erase or word program of the uncut update.
struct FlashOp {
  bool erase = false;
  uint32_t number = 0;  // among the run's operations of its kind, from 1: the N of cut-erase:N / cut-program:N
  uint32_t offset = 0;  // program: the word's byte offset; erase: the sector's first byte
  uint16_t value = 0;   // program: the data written
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;  // when it ends (or reaches its time limit)
  int sector() const;
  FlashArea area() const;
  std::string text() const;   // "erase 3 (sector 8)", "program 17 (0x010020)"
  std::string fault() const;  // the --fault that cuts the power inside it
};

// How the update ran again from a cut flash: not at all (the boot loader was damaged), as the first cut of its
// run, sharing the run of an earlier cut, or in another shard's part of the campaign.
enum class Rerun { none, full, shared, elsewhere };

// The part of a campaign's reruns that one process or machine makes: the cuts whose index is `index` modulo
// `count`. Every part judges every cut; only the reruns are split.
struct Shard {
  uint32_t index = 0, count = 1;
  bool holds(size_t cut) const { return cut % count == index; }
};

// A sampled cut and what followed.
struct Cut {
  size_t op = 0;              // index in Campaign::ops
  uint64_t seed = 0;          // chooses what the interrupted operation leaves behind
  uint64_t cut_ns = 0;        // board time of the cut
  BoardState state;           // what the board holds after it
  sim::FlashCut left;         // what the interrupted operation left behind (sim::flash_cut_text says it)
  Rerun rerun = Rerun::none;  // the update ran again (the boot loader was intact)
  size_t shares = 0;          // Rerun::shared: the cut whose full rerun it shares
  uint64_t run = 0;           // Rerun::full or shared: the rerun's identity, the same for cuts whose reruns read the
                              // same flash words with the same values (so ran as one), whatever shard ran them
  bool recovered = false;     // ... reached "CODE OK", broke no device rule and left the flash of the uncut update
  std::string rerun_end;      // how that run ended, and where its flash differs when it does
  std::vector<std::string> violations;  // device rules the rerun broke
  NextStart next() const { return state.next(); }
  bool rerun_made() const { return rerun == Rerun::full || rerun == Rerun::shared; }  // ... by this process
};

// Board time in which a cut in any operation leaves the same board state.
struct Window {
  uint64_t start_ns = 0, end_ns = 0;
  size_t first_op = 0, end_op = 0;    // the operations it spans: ops[first_op] up to before ops[end_op]
  size_t first_cut = 0, end_cut = 0;  // the sampled cuts in it: cuts[first_cut] up to before cuts[end_cut]
  BoardState state;
  uint32_t reruns = 0, recovered = 0;
  NextStart next() const { return state.next(); }
};

// A shared cut rerun in full to check the sharing, and whether it agreed.
struct Check {
  size_t cut = 0;
  bool same = false;
  std::string difference;  // what differed
};

// The recovery run of a first cut, cut again: every operation of it judged with a second cut inside, and sampled
// second cuts followed by the update's third run.
struct SecondLevel {
  size_t first_cut = 0;      // the first cut whose recovery run is cut (index in Campaign::cuts)
  size_t stands_for = 1;     // the recovered first cuts of the same run: their flashes are the same all along it
  uint64_t recovery_ns = 0;  // board time of the recovery run
  size_t ops = 0;            // its operations, each judged with a second cut inside it
  struct Brick {
    uint64_t start_ns = 0, end_ns = 0;  // recovery board time
    size_t first_op = 0, end_op = 0;    // the recovery run's operations it spans
  };
  std::vector<Brick> bricks;          // where a second cut leaves a board that does not start
  size_t cuts = 0;                    // second cuts sampled for a third run
  size_t third_runs = 0;              // ... whose boot loader starts, so the update runs a third time
  size_t runs = 0;                    // the runs those took (shared as first-level reruns are)
  std::vector<std::string> failures;  // third runs that do not recover: the second cut, its seed, how it ended
  uint64_t brick_ns() const;
};

// What runs the program: the host build of its logic, or the image's own ARM code on the emulated core.
enum class CampaignEngine { host, arm };

struct CampaignSetup {
  std::vector<uint8_t> image;        // the update image's bytes
  std::string image_name = "image";  // for messages
  std::vector<uint8_t> old_flash;    // the board's flash before the update, 4 MiB
  uint32_t load_addr = 0x01000000;
  sim::BoardSettings board;  // every run's board
  uint64_t seed = 1;
  uint32_t programs = 1000;  // word programs cut besides the first and last of each sector written
  bool every = false;        // cut every operation
  unsigned jobs = 1;
  uint32_t verify = 0;                           // shared cuts to rerun in full as a check
  bool share = true;                             // share reruns (off: every rerun in full)
  CampaignEngine engine = CampaignEngine::host;  // runs the uncut run and the full reruns
  Shard shard;                                   // the cuts this process reruns; the others are Rerun::elsewhere
  uint32_t depth = 1;                            // 2: cut every recovery run again (SecondLevel)
  uint32_t second_programs = 16;            // depth 2: word programs of a recovery run cut for a third run, besides
                                            // every erase and the first and last program of each sector
  std::function<uint32_t(uint32_t)> entry;  // the program's entry on the host engine; empty: the real one
  // Told once the cuts are chosen and judged: how many, how many need a rerun, and the host seconds one run
  // took; returns false to stop there (the campaign then holds the uncut run, the judged cuts and the windows,
  // no rerun made).
  std::function<bool(size_t cuts, size_t reruns, double run_s)> planned;
  std::function<void(size_t done, size_t total)> progress;  // after each rerun is settled
};

struct Campaign {
  std::vector<FlashOp> ops;  // every flash operation of the uncut update, in order
  uint64_t update_ns = 0;    // board time of the uncut update
  sim::RunEnd uncut_end;
  std::vector<std::string> uncut_violations;
  BoardState before, after;  // the board before the first operation and after the last
  std::vector<Cut> cuts;     // in board-time order
  std::vector<Window> windows;
  std::vector<Check> checks;        // --verify
  std::vector<SecondLevel> second;  // depth 2: one per run of first-level reruns with a recovered cut
  size_t full_reruns = 0, shared_reruns = 0;
  double host_s = 0;  // wall time of the whole campaign
  double cpu_s = 0;   // CPU time of the campaign's process and its children
  double run_s = 0;   // wall time of the uncut run

  uint64_t time_in(NextStart s) const;  // board time of the windows of this class
  size_t failures() const;              // reruns that did not recover
  size_t check_failures() const;        // --verify checks that differed
  size_t second_failures() const;       // depth 2: third runs that did not recover
  bool uncut_ok() const;                // the uncut update reached "CODE OK" cleanly and left the new release
};

uint16_t word_of(std::span<const uint8_t> flash, uint32_t w);  // the 16-bit word w of a flash image
void put_word(std::span<uint8_t> flash, uint32_t w, uint16_t v);
void apply_op(std::span<uint8_t> flash, const FlashOp& op);  // a whole operation, as the chip completes it
std::vector<size_t> choose_cuts(std::span<const FlashOp> ops, uint32_t programs, bool every);  // op indices
uint64_t cut_seed(uint64_t seed, const FlashOp& op);  // the seed of a cut inside this operation
// The flash a cut inside ops[op] leaves, from the old flash.
std::vector<uint8_t> cut_flash(std::span<const uint8_t> old_flash, std::span<const FlashOp> ops, size_t op,
                               uint64_t seed, const sim::FlashTiming& timing);
// Every operation's state with a cut inside it, and the chosen cuts, judged in one pass over a run's operations
// from its start flash (`chosen`: op indices, in order). The cuts whose boot loader starts and that
// rerun_here(cut index) takes go into `flashes`.
struct JudgedCuts {
  std::vector<BoardState> states;  // per operation
  std::vector<Cut> cuts;
};
JudgedCuts judge_cuts(const References& refs, std::span<const uint8_t> start, std::span<const FlashOp> ops,
                      std::span<const size_t> chosen, uint64_t seed, const sim::FlashTiming& timing,
                      const std::function<bool(size_t cut)>& rerun_here, CutFlashes& flashes);
// Sets full or shared, `shares` and the campaign's counts from the rerun cuts' run identities: the first cut of
// each run is the full one. Merged parts of a sharded campaign get from it what an unsharded run gives.
void settle_sharing(Campaign& c);
// Runs the campaign. Throws std::runtime_error when a run cannot be carried out.
Campaign run_campaign(const CampaignSetup& setup);

}  // namespace flashup
