/*
 * Judges a flash by comparing it, word by word, with the new release's bytes and the old flash's,
 * and counting for each region the words that differ. A region is intact when its count is zero.
 * The CutJudge constructor lays out the regions and makes one full count; after that, changed()
 * adjusts the counts for a word that was altered, and state_with() does the same on a copy for a
 * passing state. from_counts() turns counts into a BoardState, and next() reduces that to one
 * class of start. The regions view the References' bytes, so those must outlive the judge.
 */
#include "tools/power_cut/cut_judge.h"

#include <fmt/format.h>

#include <algorithm>

namespace flashup {

namespace {

// Four entries of 12 bytes, one per code section; the constructor's static_assert ties this size
// to its 12 * k steps.
constexpr uint32_t directory_bytes = code_stream_start - code_area_offset;

uint32_t le32(std::span<const uint8_t> b, uint32_t at) {
  // The top byte is widened to unsigned before its shift: 0x80 << 24 does not fit a signed int.
  // The lower three bytes fit after promotion.
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

bool word_differs(std::span<const uint8_t> flash, std::span<const uint8_t> ref, uint32_t w) {
  return flash[2 * w] != ref[2 * w] || flash[2 * w + 1] != ref[2 * w + 1];
}

// Takes a value no longer in the flash, low byte first: 0x1234 matches when ref holds 0x34 at 2 *
// w and 0x12 at 2 * w + 1.
bool word_differs(uint16_t value, std::span<const uint8_t> ref, uint32_t w) {
  return static_cast<uint8_t>(value) != ref[2 * w] || static_cast<uint8_t>(value >> 8) != ref[2 * w + 1];
}

// The old boot data end at the old boot area's last byte that is not zero, rounded up to a whole word.
uint32_t old_boot_data_end(std::span<const uint8_t> old_flash) {
  // With the last nonzero byte at offset 6, end stops at 7 and is rounded to 8, so the data and
  // the pad meet on a word boundary and no word belongs to both.
  uint32_t end = boot_area_size;
  while (end > 0 && old_flash[end - 1] == 0) --end;
  return end + (end & 1);
}

}  // namespace

std::string_view next_start_key(NextStart s) {
  switch (s) {
    case NextStart::new_update: return "new";
    case NextStart::old_update: return "old";
    case NextStart::mixed_code: return "mixed";
    case NextStart::boot_pad_damaged: return "boot_pad";
    case NextStart::system_damaged: return "system";
    case NextStart::second_stage_damaged: return "second_stage";
    case NextStart::fpga_damaged: return "fpga";
    case NextStart::no_start: return "no_start";
  }
  return "?";
}

std::string_view next_start_text(NextStart s) {
  switch (s) {
    case NextStart::new_update: return "starts the new code";
    case NextStart::old_update: return "starts the old code";
    case NextStart::mixed_code: return "starts code of both releases";
    case NextStart::boot_pad_damaged: return "boot data intact, zero pad damaged";
    case NextStart::system_damaged: return "second stage starts, the rest damaged";
    case NextStart::second_stage_damaged: return "boot loader starts, second stage damaged";
    case NextStart::fpga_damaged: return "FPGA configuration damaged";
    case NextStart::no_start: return "boot loader damaged: does not start";
  }
  return "?";
}

bool boot_loader_starts(NextStart s) { return s != NextStart::no_start; }

char held_letter(Held h) {
  switch (h) {
    case Held::new_release: return 'n';
    case Held::old_release: return 'o';
    case Held::other: return 'v';
    case Held::damaged: return 'x';
  }
  return '?';
}

std::string_view held_text(Held h) {
  switch (h) {
    case Held::new_release: return "new";
    case Held::old_release: return "old";
    case Held::other: return "another valid one";
    case Held::damaged: return "damaged";
  }
  return "?";
}

// The order of the tests is the result: the first damage found names the class and hides any later
// one. A board with a damaged pad and a damaged kernel is boot_pad_damaged.
NextStart BoardState::next() const {
  if (boot == Held::damaged) return NextStart::no_start;
  if (fpga == Held::damaged) return NextStart::fpga_damaged;
  if (!boot_pad) return NextStart::boot_pad_damaged;
  if (code[0] == Held::damaged) return NextStart::second_stage_damaged;
  if (std::ranges::any_of(code, [](Held h) { return h == Held::damaged; })) return NextStart::system_damaged;
  if (std::ranges::all_of(code, [](Held h) { return h == Held::new_release; })) return NextStart::new_update;
  if (std::ranges::all_of(code, [](Held h) { return h == Held::old_release; })) return NextStart::old_update;
  return NextStart::mixed_code;
}

std::string BoardState::letters() const {
  std::string code_letters;
  for (Held h : code) code_letters += held_letter(h);
  // The pad is marked only beside intact boot data; with damaged boot data its flag says nothing.
  // New boot data with a damaged pad, old FPGA and new code give "np o nnnn".
  return fmt::format("{}{} {} {}", held_letter(boot), boot_pad || boot == Held::damaged ? ' ' : 'p',
                     held_letter(fpga), code_letters);
}

std::string BoardState::text() const {
  std::string out = fmt::format("boot loader {}", held_text(boot));
  if (boot != Held::damaged && !boot_pad) out += " (its zero pad damaged)";
  out += fmt::format(", FPGA {}", held_text(fpga));
  for (size_t k = 0; k < code.size(); ++k) out += fmt::format(", {} {}", code_sections[k], held_text(code[k]));
  return out;
}

// An area the image lacks stays zero in new_flash. The judge makes no new-release region for it,
// so those zeros are not taken for expected content.
References make_references(const ImageFile& image, std::vector<uint8_t> old_flash) {
  References refs{image_areas(image), std::move(old_flash), std::vector<uint8_t>(flash_size, 0)};
  if (refs.image.boot) std::ranges::copy(*refs.image.boot, refs.new_flash.begin());
  if (refs.image.fpga) std::ranges::copy(*refs.image.fpga, refs.new_flash.begin() + fpga_area_start);
  if (refs.image.code) std::ranges::copy(*refs.image.code, refs.new_flash.begin() + code_area_offset);
  return refs;
}

CutJudge::CutJudge(const References& refs, std::span<const uint8_t> flash) {
  index_.fill(-1);
  // Start and end are byte offsets and must be even, since halving them gives the word range.
  // index_ remembers where the kind landed, because the absent kinds shift the positions in
  // regions_.
  auto add = [&](int kind, uint32_t start, uint32_t end, std::span<const uint8_t> ref) {
    index_[static_cast<size_t>(kind)] = static_cast<int>(regions_.size());
    regions_.push_back({start / 2, end / 2, ref});
  };
  const std::span<const uint8_t> fresh = refs.new_flash, old = refs.old_flash;
  if (refs.image.boot) {
    add(boot_new, 0, refs.image.boot_data_end, fresh);
    add(pad_new, refs.image.boot_data_end, boot_area_size, fresh);
  }
  // An erased boot area would match itself and pass for an intact old boot loader; this flag keeps
  // from_counts() from saying so.
  old_boot_ = std::ranges::any_of(old.subspan(0, boot_area_size), [](uint8_t b) { return b != 0xFF; });
  uint32_t old_end = old_boot_data_end(old);
  add(boot_old, 0, old_end, old);
  add(pad_old, old_end, boot_area_size, old);
  if (refs.image.fpga) {
    add(fpga_new, fpga_area_start, code_area_offset, fresh);
    // Checked once here, so that a flash matching a reference needs no new CRC pass for each
    // state.
    new_fpga_valid_ = check_fpga(fresh.subspan(fpga_area_start, code_area_offset - fpga_area_start)).valid();
  }
  add(fpga_old, fpga_area_start, code_area_offset, old);
  old_fpga_valid_ = check_fpga(old.subspan(fpga_area_start, code_area_offset - fpga_area_start)).valid();
  // Section places come from the reference's own directory, not from the judged flash: the length
  // is at byte 4 of an entry, the flash offset at byte 8. For k = 1 they are read 16 and 20 bytes
  // into the directory.
  auto add_code = [&](int dir, int first, std::span<const uint8_t> ref) {
    add(dir, code_area_offset, code_stream_start, ref);
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t at = code_area_offset + 12 * k;
      add(first + static_cast<int>(k), le32(ref, at + 8), le32(ref, at + 8) + le32(ref, at + 4), ref);
    }
  };
  if (refs.image.code) add_code(dir_new, code_new, fresh);
  FlashLayout old_layout = decode_flash(old);
  // Without a valid old directory the section offsets would be meaningless, so no old code regions
  // exist and no section can be judged old.
  if (old_layout.directory_valid) add_code(dir_old, code_old, old);
  differing_.assign(regions_.size(), 0);
  for (size_t r = 0; r < regions_.size(); ++r)
    for (uint32_t w = regions_[r].first; w < regions_[r].end; ++w) differing_[r] += word_differs(flash, regions_[r].reference, w);
  static_assert(directory_bytes == 48);
}

void CutJudge::changed(std::span<const uint8_t> flash, uint32_t word, uint16_t before) {
  for (size_t r = 0; r < regions_.size(); ++r) {
    const Region& g = regions_[r];
    if (word < g.first || word >= g.end) continue;
    // Adds 1 when a matching word stops matching, -1 when it matches again, otherwise 0. The loop
    // goes on after a hit because old and new regions overlap. Each change must be reported
    // exactly once, or the counts drift.
    differing_[r] += static_cast<int64_t>(word_differs(flash, g.reference, word)) - word_differs(before, g.reference, word);
  }
}

BoardState CutJudge::state_with(std::span<const uint8_t> flash, uint32_t first, std::span<const uint16_t> before) const {
  std::array<int64_t, count> counts{};
  // A copy, so a half-finished operation can be judged without disturbing the counts kept for the
  // flash.
  std::copy(differing_.begin(), differing_.end(), counts.begin());
  uint32_t end = first + static_cast<uint32_t>(before.size());
  for (size_t r = 0; r < regions_.size(); ++r) {
    const Region& g = regions_[r];
    // Only the overlap is visited: four words from 100 against a region starting at 102 give words
    // 102 and 103. With an empty `before` nothing is visited and the kept counts stand.
    for (uint32_t w = std::max(first, g.first); w < std::min(end, g.end); ++w)
      counts[r] += static_cast<int64_t>(word_differs(flash, g.reference, w)) - word_differs(before[w - first], g.reference, w);
  }
  return from_counts(flash, counts);
}

BoardState CutJudge::from_counts(std::span<const uint8_t> flash, std::span<const int64_t> counts) const {
  // A kind without a region is never intact, while an empty region, such as a pad of no length,
  // is.
  auto intact = [&](int kind) { return index_[static_cast<size_t>(kind)] >= 0 && counts[static_cast<size_t>(index_[static_cast<size_t>(kind)])] == 0; };
  BoardState s;
  // New is tried first, so boot data equal in both releases count as new.
  if (intact(boot_new)) {
    s.boot = Held::new_release;
    s.boot_pad = intact(pad_new);
  } else if (old_boot_ && intact(boot_old)) {
    s.boot = Held::old_release;
    s.boot_pad = intact(pad_old);
  }
  bool fpga_is_new = intact(fpga_new), fpga_is_old = intact(fpga_old);
  // Only a flash matching neither reference has its FPGA sector checked itself: it may be torn, or
  // hold another valid image.
  bool valid = fpga_is_new ? new_fpga_valid_
               : fpga_is_old ? old_fpga_valid_
                             : check_fpga(flash.subspan(fpga_area_start, code_area_offset - fpga_area_start)).valid();
  s.fpga = !valid ? Held::damaged : fpga_is_new ? Held::new_release : fpga_is_old ? Held::old_release : Held::other;
  for (size_t k = 0; k < 4; ++k) {
    int i = static_cast<int>(k);
    // One wrong directory word rules out all four sections of that release. Sections of both
    // releases can therefore be intact together only when the two directories are identical.
    s.code[k] = intact(dir_new) && intact(code_new + i)   ? Held::new_release
                : intact(dir_old) && intact(code_old + i) ? Held::old_release
                                                          : Held::damaged;
  }
  return s;
}

// Makes the full count over every region for one answer; for a series of states, keep one CutJudge
// and feed it the changes.
BoardState judge_flash(std::span<const uint8_t> flash, const References& refs) {
  return CutJudge(refs, flash).state(flash);
}

}  // namespace flashup
