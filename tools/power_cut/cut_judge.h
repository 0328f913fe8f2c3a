// What a board holds after a power cut, area by area, and what it does at its next power-on; judged from scratch
// for one flash, or kept up to date while a flash changes word by word, so that each cut state costs only the
// words its operation touched.
//
// The rules, from what the boot ROM, the boot loader and the second stage read:
// - Boot loader: its data (the .boot section after its header, as the update writes it from sector 0 on) must be
//   intact, the release before's or the new one's; the zero pad after it up to 0xE000 is never executed, so a
//   board whose boot data is intact and whose pad is not still starts; the update compares the pad too and
//   rewrites the whole boot area. Such a state is a class of its own. The old boot data are the old flash's boot
//   area up to its last byte that is not zero.
// - FPGA configuration: the sector's image header and data valid (magic, header CRC, size, data CRC); it is the
//   new one, the old one or another valid one.
// - Code sections (.uboot is the second stage, then the kernel, the root file system and .info): a section is
//   intact when the whole 48-byte directory is one release's and the section's padded bytes where that
//   directory puts them are that release's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/layout/flash_layout.h"

namespace flashup {

// What the board does at its next power-on.
enum class NextStart {
  new_update,            // boot loader, FPGA and every code section intact, the code the new release's
  old_update,            // ... the code the release before's
  mixed_code,            // every code section intact, some of each release
  boot_pad_damaged,      // boot data intact, its zero pad not: starts, and the update rewrites the boot area
  system_damaged,        // the second stage intact, the kernel, root file system or .info damaged
  second_stage_damaged,  // the second stage (.uboot) damaged
  fpga_damaged,          // the boot loader starts, the FPGA configuration is damaged
  no_start,              // the boot data are damaged: the board does not start
};
constexpr std::array<NextStart, 8> next_starts{NextStart::new_update,         NextStart::old_update,
                                               NextStart::mixed_code,         NextStart::boot_pad_damaged,
                                               NextStart::system_damaged,     NextStart::second_stage_damaged,
                                               NextStart::fpga_damaged,       NextStart::no_start};
std::string_view next_start_key(NextStart s);   // short name for reports: "new", "old", "second_stage", ...
std::string_view next_start_text(NextStart s);  // what the board does, in words
bool boot_loader_starts(NextStart s);           // the boot data are intact, so the update can run again

// What one area holds.
enum class Held : uint8_t { new_release, old_release, other, damaged };
char held_letter(Held h);             // n, o, v (another valid FPGA image), x
std::string_view held_text(Held h);   // "new", "old", "another valid one", "damaged"

// What the board holds, area by area.
struct BoardState {
  Held boot = Held::damaged;
  bool boot_pad = true;            // the boot data's zero pad is intact
  Held fpga = Held::damaged;
  std::array<Held, 4> code{Held::damaged, Held::damaged, Held::damaged, Held::damaged};  // .uboot ... .info
  bool operator==(const BoardState&) const = default;
  NextStart next() const;
  std::string letters() const;     // "boot o fpga n code oooo", pad damaged as "boot n-pad"
  std::string text() const;        // in words
};

// What the judgement compares a flash with: the new image's areas and the board's flash before the update.
struct References {
  ImageAreas image;
  std::vector<uint8_t> old_flash;
  std::vector<uint8_t> new_flash;  // the image's areas at their flash offsets, zeros elsewhere
};
References make_references(const ImageFile& image, std::vector<uint8_t> old_flash);

// A stretch of flash words compared with one release's bytes.
struct Region {
  uint32_t first = 0, end = 0;  // word indexes
  std::span<const uint8_t> reference;  // indexed by flash byte offset
};

// Keeps, for a flash that changes word by word, how many words of each region differ from its reference.
class CutJudge {
 public:
  CutJudge(const References& refs, std::span<const uint8_t> flash);
  // The flash's word has changed from `before` to what the flash now holds.
  void changed(std::span<const uint8_t> flash, uint32_t word, uint16_t before);
  // The state of the flash as it is now, whose words [first, end) hold other values than when the judge last
  // saw them (`before`, one per word): the counts are not changed.
  BoardState state_with(std::span<const uint8_t> flash, uint32_t first, std::span<const uint16_t> before) const;
  BoardState state(std::span<const uint8_t> flash) const { return state_with(flash, 0, {}); }

 private:
  BoardState from_counts(std::span<const uint8_t> flash, std::span<const int64_t> counts) const;
  std::vector<Region> regions_;
  std::vector<int64_t> differing_;
  enum Index { boot_new, pad_new, boot_old, pad_old, fpga_new, fpga_old, dir_new, dir_old, code_new, code_old = code_new + 4, count = code_old + 4 };
  std::array<int, count> index_{};  // region of each kind, -1 when there is none
  bool old_boot_ = false;           // the old flash holds a boot loader
  bool new_fpga_valid_ = false, old_fpga_valid_ = false;
};

BoardState judge_flash(std::span<const uint8_t> flash, const References& refs);  // from scratch

}  // namespace flashup
