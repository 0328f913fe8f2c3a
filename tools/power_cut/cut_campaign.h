// Power cuts during an update: every flash operation of an uncut run, cuts inside chosen ones, what the board
// does at its next power-on (read from the flash with the layout decoder), and whether running the update again
// leaves the flash an uncut update leaves.
//
// The runs use the host engine. A run up to a cut is the same as the uncut run up to that operation, so the
// campaign runs the update once more and forks the process as each chosen operation begins: the child holds the
// exact board and program state of that moment, cuts the power there, classifies and runs the update again,
// while the parent goes on to the next cut point. At most `jobs` children run at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/simulated_board.h"
#include "tools/layout/flash_layout.h"

namespace flashup {

// What the board does at its next power-on, from the flash alone.
enum class NextStart { new_update, old_update, second_stage_damaged, fpga_damaged, no_start };
constexpr std::array<NextStart, 5> next_starts{NextStart::new_update, NextStart::old_update,
                                               NextStart::second_stage_damaged, NextStart::fpga_damaged,
                                               NextStart::no_start};

std::string_view next_start_key(NextStart s);   // short name for reports: "new", "old", "second_stage", ...
std::string_view next_start_text(NextStart s);  // what the board does, in words

// One sector erase or word program of the uncut update.
struct FlashOp {
  bool erase = false;
  uint32_t number = 0;  // among the run's operations of its kind, from 1: the N of cut-erase:N / cut-program:N
  uint32_t offset = 0;  // program: the word's byte offset; erase: the sector's first byte
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  int sector() const;
  FlashArea area() const;
  std::string text() const;   // "erase 3 (sector 8)", "program 17 (0x010020)"
  std::string fault() const;  // the --fault that cuts the power inside it
};

// The next power-on read from a flash: the class and what the decoder found that decides it.
struct Verdict {
  NextStart next = NextStart::no_start;
  std::string why;
};

// What the classification compares a flash with: the new image's areas and the board's flash before the update.
struct References {
  ImageAreas image;
  std::vector<uint8_t> old_flash;
  FlashLayout old_layout;
};
References make_references(const ImageFile& image, std::vector<uint8_t> old_flash);
Verdict classify(std::span<const uint8_t> flash, const References& refs);  // the next power-on after this flash

// A cut and what followed.
struct Cut {
  size_t op = 0;          // index in Campaign::ops
  uint64_t seed = 0;      // chooses what the interrupted operation leaves behind
  uint64_t cut_ns = 0;    // board time of the cut
  Verdict verdict;
  std::string left;       // what the interrupted operation left behind
  bool rerun = false;     // the update ran again (the boot loader was intact)
  bool recovered = false; // ... reached "CODE OK", broke no device rule and left the flash of the uncut update
  std::string rerun_end;  // how that run ended, and where its flash differs when it does
  std::vector<std::string> violations;  // device rules the cut run or the rerun broke
};

// Board time in which every cut gives the same class.
struct Window {
  uint64_t start_ns = 0, end_ns = 0;
  size_t first_op = 0, end_op = 0;  // the operations it spans: ops[first_op] up to before ops[end_op]
  size_t first_cut = 0, end_cut = 0;  // the cuts in it: cuts[first_cut] up to before cuts[end_cut]
  NextStart next = NextStart::old_update;
  uint32_t reruns = 0, recovered = 0;
};

struct CampaignSetup {
  std::vector<uint8_t> image;             // the update image's bytes
  std::string image_name = "image";       // for messages
  std::vector<uint8_t> old_flash;         // the board's flash before the update, 4 MiB
  uint32_t load_addr = 0x01000000;
  sim::BoardSettings board;               // every run's board (faults are added per cut)
  uint64_t seed = 1;
  uint32_t programs = 1000;               // word programs cut besides the first and last of each sector written
  bool every = false;                     // cut every operation
  unsigned jobs = 1;
  std::function<uint32_t(uint32_t)> entry;  // the program's entry on the host engine; empty: the real one
  // Told once the cuts are chosen: how many, and the host seconds one run took; returns false to stop there
  // (the campaign then holds the uncut run and the chosen cuts, none of them made).
  std::function<bool(size_t cuts, double run_s)> planned;
  std::function<void(size_t done, size_t total)> progress;  // after each cut is done
};

struct Campaign {
  std::vector<FlashOp> ops;        // every flash operation of the uncut update, in order
  uint64_t update_ns = 0;          // board time of the uncut update
  sim::RunEnd uncut_end;
  Verdict before, after;           // the next power-on before the first operation and after the last
  std::vector<Cut> cuts;           // in board-time order
  std::vector<Window> windows;
  size_t runs = 0;                 // runs in all: the uncut ones, the cut ones and the reruns
  double host_s = 0;               // wall time of the whole campaign
  double run_s = 0;                // wall time of one uncut run

  uint64_t time_in(NextStart s) const;  // board time of the windows of this class
  size_t failures() const;              // reruns that did not recover
};

std::vector<size_t> choose_cuts(std::span<const FlashOp> ops, uint32_t programs, bool every);  // op indices
uint64_t cut_seed(uint64_t seed, const FlashOp& op);  // the seed of a cut inside this operation
// Runs the campaign. Throws std::runtime_error when the uncut update does not reach "CODE OK" cleanly (or breaks
// a device rule), or when a run cannot be carried out.
Campaign run_campaign(const CampaignSetup& setup);

}  // namespace flashup
