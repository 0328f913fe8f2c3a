// The whole update from the program's entry on the simulated board: flash contents, console, display, outcome.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "flash/flash_chip.h"
#include "image/code_area.h"
#include "image/image.h"
#include "runtime/pool.h"
#include "sim/engines/host_engine.h"
#include "tools/image/image_check.h"
#include "update/boot_area.h"
#include "update/fpga_area.h"
#include "tests/support/budget.h"
#include "tests/support/byte_compare.h"
#include "tests/support/byte_text.h"
#include "tests/support/elf_fixture.h"
#include "tests/support/violations.h"

namespace {

using fixture::ElfSection;
using fixture::same_bytes;
using fixture::UpdatePayload;
using fixture::wire;

constexpr uint32_t image_addr = default_image_addr;
constexpr uint32_t flash_bytes = 0x400000;
constexpr uint32_t boot_area_end = 0xE000;
constexpr uint32_t fpga_area = 0x10000;
constexpr uint32_t code_area = 0x20000;
constexpr uint32_t big_sector = 0x10000;

// A payload whose code area fills one sector: quick to run where only the ending matters.
UpdatePayload small_payload() {
  UpdatePayload p;
  p.boot = 0x240;
  p.fpga = 0x180;
  p.uboot = 0x123;
  p.linux_ = 0x456;
  p.rom = 0x789;
  return p;
}

// The program's run from its entry; every run must keep the board's device rules.
sim::RunEnd run_update(sim::Board& board) {
  sim::RunEnd end = sim::run_program(board, image_addr);
  EXPECT_TRUE(testutil::no_violations(board));
  return end;
}

const ElfSection* section(const std::vector<ElfSection>& sections, const std::string& name) {
  auto it = std::find_if(sections.rbegin(), sections.rend(), [&](const ElfSection& s) { return s.name == name; });
  return it == sections.rend() ? nullptr : &*it;
}

// What the flash holds after a successful update of an erased chip, written out area by area.
std::vector<uint8_t> updated_flash(const std::vector<ElfSection>& sections) {
  std::vector<uint8_t> flash(flash_bytes, 0xFF);
  const ElfSection* boot = section(sections, ".boot");
  std::fill(flash.begin(), flash.begin() + boot_area_end, 0x00);
  std::copy(boot->contents.begin() + 64, boot->contents.end(), flash.begin());
  const ElfSection* fpga = section(sections, ".fpga");
  std::copy(fpga->contents.begin(), fpga->contents.end(), flash.begin() + fpga_area);

  uint32_t at = code_area + 48;
  for (int k = 0; k < 4; ++k) {
    const ElfSection* s = section(sections, std::vector<std::string>{".uboot", ".linux", ".rom", ".info"}[k]);
    uint32_t size = static_cast<uint32_t>(s->contents.size());
    uint32_t padded = (size + 15) & ~15u;
    uint32_t entry = code_area + 12 * k;
    for (int i = 0; i < 4; ++i) {
      flash[entry + i] = static_cast<uint8_t>(s->load_addr >> (8 * i));
      flash[entry + 4 + i] = static_cast<uint8_t>(padded >> (8 * i));
      flash[entry + 8 + i] = static_cast<uint8_t>(at >> (8 * i));
    }
    std::copy(s->contents.begin(), s->contents.end(), flash.begin() + at);
    std::fill(flash.begin() + at + size, flash.begin() + at + padded, 0x00);
    at += padded;
  }
  uint32_t last_sector_end = (at + big_sector - 1) / big_sector * big_sector;
  std::fill(flash.begin() + at, flash.begin() + last_sector_end, 0x00);
  return flash;
}

std::vector<uint8_t> image_of(const std::vector<ElfSection>& sections) {
  fixture::ElfSpec layout;
  layout.sections = sections;
  layout.content_align = 0x8000;
  return fixture::build_elf(layout).bytes;
}

// What `image list` says of an image: fit or not, or nothing when the host tools refuse the file outright.
std::optional<bool> listed_fit(const std::vector<uint8_t>& image) {
  try {
    return flashup::check_payload(flashup::parse_image("update.elf", image)).fit();
  } catch (const flashup::ImageError&) {
    return std::nullopt;
  }
}

// The sector indices of the console's "ERASING SECTOR" or "WRITING SECTOR" lines, in order.
std::vector<int> sector_lines(const std::string& console, const char* verb) {
  std::vector<int> out;
  std::regex line(std::string(verb) + " SECTOR +([0-9]+)");
  for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

std::vector<int> range(int from, int to) {  // from, from +/- 1, ..., to
  std::vector<int> out;
  for (int i = from;; i += from <= to ? 1 : -1) {
    out.push_back(i);
    if (i == to) break;
  }
  return out;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> flash_of(const sim::Board& board) {
  auto c = board.flash().contents();
  return {c.begin(), c.end()};
}

std::vector<uint32_t> led_values(const sim::Board& board) {
  std::vector<uint32_t> out;
  for (const auto& e : board.events())
    if (e.kind == sim::PanelEvent::Kind::leds) out.push_back(e.value);
  return out;
}

const std::string size_line = wire("Image sz = 2687776  flash sz = 4096 Kb\r\n");
const std::string code_ok_end = wire("CODE OK\r\n") + wire("\n\rCODE OK\n\r");

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_program_state(); }
};

TEST_F(UpdateTest, WorkedExampleWritesEveryAreaAndASecondRunOnlyTheCodeArea) {
  auto sections = fixture::update_sections({});
  auto image = image_of(sections);
  const std::vector<uint8_t> expected = updated_flash(sections);

  sim::Board first;
  first.load(image_addr, image);
  sim::RunEnd end = run_update(first);
  ASSERT_EQ(end.outcome, sim::Outcome::code_ok) << end.detail;
  const std::string& console = first.port_c().bytes();
  EXPECT_NE(console.find(size_line), std::string::npos) << testutil::escaped(console);
  EXPECT_EQ(sector_lines(console, "ERASING"), concat({{8}, range(70, 9), range(0, 6)}));
  EXPECT_EQ(sector_lines(console, "WRITING"), concat({{8}, range(9, 48), range(0, 6)}));
  EXPECT_NE(console.find(wire("WRITING BOOT bootSize 91a0\n")), std::string::npos);
  EXPECT_TRUE(console.ends_with(code_ok_end)) << testutil::escaped(console.substr(console.size() - 40));
  EXPECT_TRUE(same_bytes(flash_of(first), expected));
  EXPECT_EQ(first.panel().line(1), "CODE OK         ");

  // The same image again: the FPGA and boot areas already hold their contents.
  sim::reset_program_state();
  sim::Board second;
  std::ranges::copy(first.flash().contents(), second.flash().contents().begin());
  second.load(image_addr, image);
  end = run_update(second);
  ASSERT_EQ(end.outcome, sim::Outcome::code_ok) << end.detail;
  const std::string& again = second.port_c().bytes();
  size_t after_size = again.find(size_line);
  ASSERT_NE(after_size, std::string::npos) << testutil::escaped(again);
  after_size += size_line.size();
  const std::string erasing = wire("\r\nERASING FLASH\r\n");
  EXPECT_EQ(again.substr(after_size, erasing.size()), erasing) << testutil::escaped(again.substr(after_size, 80));
  EXPECT_EQ(again.find("BOOT"), std::string::npos);
  EXPECT_EQ(sector_lines(again, "ERASING"), range(70, 9));
  EXPECT_EQ(sector_lines(again, "WRITING"), range(9, 48));
  EXPECT_TRUE(same_bytes(flash_of(second), expected));
}

TEST_F(UpdateTest, VerifyFailureIsHealedByEraseAndRewrite) {
  auto sections = fixture::update_sections(small_payload());
  sim::BoardSettings settings = fixture::budgeted(fixture::update_run_s);
  settings.flash.faults.push_back({sim::FlashFaultKind::weak_sector, 9, 1});
  sim::Board board(settings);
  board.load(image_addr, image_of(sections));
  sim::RunEnd end = run_update(board);
  ASSERT_EQ(end.outcome, sim::Outcome::code_ok) << end.detail;
  const std::string& console = board.port_c().bytes();
  EXPECT_EQ(sector_lines(console, "WRITING"), concat({{8, 9, 9}, range(0, 6)}));
  EXPECT_EQ(sector_lines(console, "ERASING"), concat({{8}, range(70, 9), {9}, range(0, 6)}));
  EXPECT_NE(console.find("sector 0009 write error: *0x5002"), std::string::npos) << testutil::escaped(console);
  EXPECT_TRUE(same_bytes(flash_of(board), updated_flash(sections)));
}

// The console of a whole update of an erased chip, line by line as the board sends it: the section listing,
// the code-area listing and size, every erase and write line of the FPGA, code and boot areas, and for
// each retried sector the verify line, its erase and its rewrite. A weak write loses bit 0 of the sector's
// first word, so the verify line names that word.
struct ConsoleModel {
  const fixture::ElfFile& file;
  const std::vector<ElfSection>& sections;
  const std::vector<uint8_t>& flash;  // what the update leaves
  std::map<int, uint32_t> retries;    // per sector: writes that do not hold

  static uint32_t start(int s) { return s < 8 ? s * 0x2000u : (s - 7) * 0x10000u; }
  static std::string erase(int s) { return fmt::format("ERASING SECTOR {:4d}\n", s); }
  std::string write(int s) const {
    std::string out = fmt::format("WRITING SECTOR {:4d} ({:x}, {:x})\n", s, start(s), start(s + 1));
    auto it = retries.find(s);
    for (uint32_t i = 0; it != retries.end() && i < it->second; ++i) {
      uint16_t word = static_cast<uint16_t>(flash[start(s)] | flash[start(s) + 1] << 8);
      out += fmt::format("sector {:04d} write error: *0x{:08x}=0x{:04x} must be 0x{:04x}", s, 0x50000000 + start(s),
                         word ^ 1, word);
      out += erase(s) + fmt::format("WRITING SECTOR {:4d} ({:x}, {:x})\n", s, start(s), start(s + 1));
    }
    return out;
  }

  std::string text(int last_code_sector, uint32_t boot_size) const {
    const std::string title = "        SECTION  LMA         OFFSET      SIZE\n";
    std::string out = title;
    for (size_t i = 0; i < sections.size(); ++i)
      out += fmt::format("{:>15}  0x{:08x}  0x{:08x}  0x{:08x}\n\r", sections[i].name, sections[i].load_addr,
                         image_addr + file.offsets[i], sections[i].contents.size());
    out += fmt::format("{:>15}  0x{:08x}  0x{:08x}  0x{:08x}\n\r", ".shstrtab", 0, image_addr + file.strtab_offset,
                       file.strtab_size);
    out += title;
    uint32_t at = code_area + 48;
    for (const char* name : {".uboot", ".linux", ".rom", ".info"}) {
      const ElfSection* c = section(sections, name);
      out += fmt::format("{:>15}  0x{:08x}  0x{:08x}  0x{:08x}\n\r", name, c->load_addr, at, c->contents.size());
      at += (static_cast<uint32_t>(c->contents.size()) + 15) / 16 * 16;
    }
    out += fmt::format("Image sz = {}  flash sz = 4096 Kb\r\n", at);
    out += "ERASING FPGA SECTORs\r\n" + erase(8) + write(8);
    out += "\r\nERASING FLASH\r\n";
    for (int s = 70; s >= 9; --s) out += erase(s);
    out += "WRITING CODE\r\n";
    for (int s = 9; s <= last_code_sector; ++s) out += write(s);
    out += "\r\nERASING BOOT\r\n";
    for (int s = 0; s <= 6; ++s) out += erase(s);
    out += fmt::format("WRITING BOOT bootSize {:x}\n", boot_size);
    for (int s = 0; s <= 6; ++s) out += write(s);
    return wire(out + "CODE OK\r\n" + "\n\rCODE OK\n\r");
  }
};

// The LED latch from the progress table: a step moves from the old pattern to the new one, a toggle flips
// the current pattern, and every value goes out with bit 7 set.
struct LedModel {
  static constexpr std::array<uint32_t, 20> patterns = {0x06, 0x10, 0x04, 0x02, 0x16, 0x16, 0x02, 0x04, 0x10, 0x06,
                                                        0x16, 0x16, 0x02, 0x04, 0x10, 0x06, 0x16, 0x06, 0x14, 0x00};
  int step = 0;
  uint32_t state = 0x80;
  std::vector<uint32_t> latch;

  void init() {
    step = 0;
    state = 0x80;
    latch.push_back(0x80);
  }
  void move() {
    int old = step++;
    if (step == 10) step = 6;
    if (step == 19) step = 17;
    state = (state | patterns[old]) & ~patterns[step];
    latch.push_back((state & 0xFF) | 0x80);
  }
  void toggle(uint32_t times = 1) {
    for (uint32_t i = 0; i < times; ++i) {
      state ^= patterns[step];
      latch.push_back((state & 0xFF) | 0x80);
    }
  }
};

// The latch over a whole update of an erased chip: every erase and write that succeeds toggles, blank or not.
std::vector<uint32_t> update_leds(int last_code_sector, const std::map<int, uint32_t>& retries) {
  auto again = [&](int s) { return retries.contains(s) ? 2 * retries.at(s) : 0u; };
  LedModel m;
  m.init();
  m.move();
  m.toggle(3 + again(8));  // the FPGA sector is to be rewritten, then its erase and write
  m.move();
  m.toggle(62);  // erases of sectors 70 down to 9
  for (int s = 9; s <= last_code_sector; ++s) m.toggle(1 + again(s));
  m.move();
  m.toggle(7);
  for (int s = 0; s <= 6; ++s) m.toggle(1 + again(s));
  m.move();
  m.init();  // final status: the panel again, then step 16 without a write, and three passes of the cycle
  m.step = 16;
  m.move();
  m.move();
  m.move();
  return m.latch;
}

struct RetryCase {
  const char* name;
  std::map<int, uint32_t> weak;  // sector: writes that do not hold
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryTest : public UpdateTest, public ::testing::WithParamInterface<RetryCase> {};

// Boot data spans sectors 0-2 with an odd length; the code stream ends 0x24C0 bytes into sector 11.
TEST_P(RetryTest, RetriedSectorLeavesTheFlashOfACleanRun) {
  const RetryCase& c = GetParam();
  UpdatePayload p;
  p.boot = 64 + 0x5001;
  p.fpga = 0x181;
  p.uboot = 0x123;
  p.linux_ = 0x12345;
  p.rom = 0x10000;
  auto sections = fixture::update_sections(p);
  fixture::ElfSpec layout{.sections = sections, .content_align = 0x8000};
  fixture::ElfFile file = fixture::build_elf(layout);
  const std::vector<uint8_t> expected = updated_flash(sections);

  auto run = [&](const std::map<int, uint32_t>& weak) {
    sim::reset_program_state();
    sim::BoardSettings settings = fixture::budgeted(fixture::update_run_s);
    for (auto [sector, writes] : weak)
      settings.flash.faults.push_back({sim::FlashFaultKind::weak_sector, static_cast<uint32_t>(sector), writes});
    auto board = std::make_unique<sim::Board>(settings);
    board->load(image_addr, file.bytes);
    sim::RunEnd end = run_update(*board);
    EXPECT_EQ(end.outcome, sim::Outcome::code_ok) << end.detail;
    return board;
  };
  EXPECT_EQ(listed_fit(file.bytes), true);
  std::unique_ptr<sim::Board> board = run(c.weak);
  EXPECT_TRUE(same_bytes(flash_of(*board), expected));
  if (!c.weak.empty()) {
    EXPECT_TRUE(same_bytes(flash_of(*board), flash_of(*run({}))));
  }
  ConsoleModel console{file, sections, expected, c.weak};
  EXPECT_TRUE(testutil::same_bytes(console.text(11, 0x5002), board->port_c().bytes()));
  EXPECT_EQ(led_values(*board), update_leds(11, c.weak));
  // Every write programs each word of its sector; only a retry's erase finds the sector not blank.
  const sim::FlashCounters& counters = board->flash().counters();
  for (int s = 0; s < 71; ++s) {
    SCOPED_TRACE(fmt::format("sector {}", s));
    uint32_t retried = c.weak.contains(s) ? c.weak.at(s) : 0;
    bool written = s != 7 && s <= 11;
    EXPECT_EQ(counters.programs[s],
              written ? (ConsoleModel::start(s + 1) - ConsoleModel::start(s)) / 2 * (1 + retried) : 0);
    EXPECT_EQ(counters.erase_cycles[s], retried);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sectors, RetryTest,
    ::testing::Values(RetryCase{"clean", {}}, RetryCase{"fpga_sector", {{8, 1}}}, RetryCase{"boot_sector", {{1, 1}}},
                      RetryCase{"last_boot_sector", {{6, 1}}}, RetryCase{"late_code_sector_twice", {{11, 2}}},
                      RetryCase{"three_areas", {{8, 1}, {10, 1}, {0, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A board that ran a longer update before: its code area reached sector 27, its boot loader and FPGA image
// were bigger, and sector 7 holds bytes of its own. The older root file system keeps erased space at the start
// and the end of every flash sector it covers, as a file system's erase blocks do. The shorter update leaves
// its own areas and nothing of the older one; sector 7 keeps its bytes.
TEST_F(UpdateTest, ShorterUpdateOverALongerOneLeavesNothingOfTheOld) {
  const std::vector<uint8_t> first_contents = fixture::pattern(flash_bytes, 7);
  auto with_sector_7 = [&](std::vector<uint8_t> flash) {
    std::copy(first_contents.begin() + 0xE000, first_contents.begin() + 0x10000, flash.begin() + 0xE000);
    return flash;
  };
  UpdatePayload longer;
  longer.uboot = longer.linux_ = 0x10;
  longer.rom = 0x120000;  // from flash offset 0x20050 to 0x140050
  auto older = fixture::update_sections(longer);
  std::vector<uint8_t>& rom = older[4].contents;
  for (uint32_t sector = 0x30000; sector < 0x140000; sector += big_sector)
    for (uint32_t at : {sector, sector + big_sector - 0x2000})
      std::fill_n(rom.begin() + (at - 0x20050), 0x2000, 0xFF);
  auto newer = fixture::update_sections(small_payload());
  EXPECT_EQ(listed_fit(image_of(older)), true);
  EXPECT_EQ(listed_fit(image_of(newer)), true);

  sim::Board first;
  std::ranges::copy(first_contents, first.flash().contents().begin());
  first.load(image_addr, image_of(older));
  ASSERT_EQ(run_update(first).outcome, sim::Outcome::code_ok);
  ASSERT_TRUE(same_bytes(flash_of(first), with_sector_7(updated_flash(older))));

  sim::reset_program_state();
  sim::Board second;
  std::ranges::copy(first.flash().contents(), second.flash().contents().begin());
  second.load(image_addr, image_of(newer));
  ASSERT_EQ(run_update(second).outcome, sim::Outcome::code_ok);
  EXPECT_TRUE(same_bytes(flash_of(second), with_sector_7(updated_flash(newer))));
}

struct EndingCase {
  const char* name;
  uint32_t rom;       // .rom size; .uboot and .linux are 0x10 bytes each
  int last_sector;    // the last code sector written
  uint32_t info = 0x10;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class CodeEndingTest : public UpdateTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(CodeEndingTest, LastSectorWrittenIsTheOneTheStreamEndsIn) {
  const EndingCase& c = GetParam();
  UpdatePayload p = small_payload();
  p.uboot = p.linux_ = 0x10;
  p.rom = c.rom;
  p.info = c.info;
  auto sections = fixture::update_sections(p);
  sim::Board board(fixture::budgeted(fixture::update_run_s));
  board.load(image_addr, image_of(sections));
  sim::RunEnd end = run_update(board);
  ASSERT_EQ(end.outcome, sim::Outcome::code_ok) << end.detail;
  EXPECT_EQ(listed_fit(image_of(sections)), true);
  EXPECT_EQ(sector_lines(board.port_c().bytes(), "WRITING"), concat({{8}, range(9, c.last_sector), range(0, 6)}));
  EXPECT_TRUE(same_bytes(flash_of(board), updated_flash(sections)));
}

// The stream is 0x60 bytes besides .rom: 0x30 of directory and three 0x10-byte sections.
INSTANTIATE_TEST_SUITE_P(
    Endings, CodeEndingTest,
    ::testing::Values(EndingCase{"at_a_sector_boundary", 2 * big_sector - 0x60, 10},
                      EndingCase{"at_the_end_of_the_flash", flash_bytes - code_area - 0x60, 70},
                      EndingCase{"info_alone_in_the_next_sector", 2 * big_sector - 0x50, 11},
                      // Nothing but an empty .info after the sector's end: no sector of zeros follows.
                      EndingCase{"empty_info_after_a_sector_end", 2 * big_sector - 0x50, 10, 0},
                      EndingCase{"empty_info_one_pad_unit_later", 2 * big_sector - 0x40, 11, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop before the flash or before the boot area is touched.
struct StopCase {
  const char* name;
  std::optional<uint16_t> device_id;      // another flash chip
  const char* section;                    // the section changed, or left out when size is empty
  std::optional<uint32_t> size;           // its declared size
  sim::Outcome outcome;
  std::string console_end;
  std::string display;                    // empty: not checked
  uint32_t untouched_end;                 // flash bytes [0, untouched_end) keep their contents
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public UpdateTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StopsWithItsMessageAndLeavesTheFlashAlone) {
  const StopCase& c = GetParam();
  auto sections = fixture::update_sections(small_payload());
  auto it = std::find_if(sections.begin(), sections.end(), [&](const ElfSection& s) { return s.name == c.section; });
  if (it != sections.end()) {
    if (c.size) {
      it->size = *c.size;
      if (*c.size < it->contents.size()) it->contents.resize(*c.size);
    } else {
      sections.erase(it);
    }
  }
  sim::BoardSettings settings = fixture::budgeted(fixture::update_run_s);
  if (c.device_id) settings.flash.device_id = *c.device_id;
  sim::Board board(settings);
  const std::vector<uint8_t> before = fixture::pattern(flash_bytes, 7);
  std::ranges::copy(before, board.flash().contents().begin());
  board.load(image_addr, image_of(sections));

  sim::RunEnd end = run_update(board);
  EXPECT_EQ(end.outcome, c.outcome) << sim::outcome_name(end.outcome) << " " << end.detail;
  // `image list` calls the image unfit too, unless the stop comes from the board's chip, or the host tools
  // refuse the file (a declared size that the file's bytes do not back).
  if (!c.device_id) {
    EXPECT_NE(listed_fit(image_of(sections)), std::optional<bool>(true));
  }
  const std::string& console = board.port_c().bytes();
  EXPECT_TRUE(console.ends_with(c.console_end)) << testutil::escaped(console.substr(console.size() - 60));
  if (!c.display.empty()) {
    EXPECT_EQ(board.panel().line(1), c.display);
  }
  auto flash = board.flash().contents();
  EXPECT_TRUE(same_bytes(flash.first(c.untouched_end), std::span(before).first(c.untouched_end)));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopTest,
    ::testing::Values(
        StopCase{
            "unknown_chip", 0x2200, "", {}, sim::Outcome::halt, "FOUND ERROR    4", "WRITING CODE    ", flash_bytes},
        StopCase{"missing_code_section",
                 {},
                 ".linux",
                 {},
                 sim::Outcome::halt,
                 wire("Bad Image !!\r\n"),
                 "  INVALID CODE  ",
                 flash_bytes},
        StopCase{"code_area_too_large",
                 {},
                 ".rom",
                 flash_bytes - code_area - 0x20,
                 sim::Outcome::halt,
                 wire("Image and flash size are incompatible !!\r\n"),
                 "  IMAGE SIZE KO ",
                 flash_bytes},
        // The code area's end as a sum of .uboot 0x130, .linux 0x460, .rom 0x790 and .info padded, from 0x20030:
        // sums past 32 bits must not wrap round to an end that seems to fit.
        StopCase{"code_end_just_below_2_pow_32",
                 {},
                 ".info",
                 0xFFFDF2A0,
                 sim::Outcome::halt,
                 wire("Image sz = 4294967280  flash sz = 4096 Kb\r\n") +
                     wire("Image and flash size are incompatible !!\r\n"),
                 "  IMAGE SIZE KO ",
                 flash_bytes},
        StopCase{"code_end_exactly_2_pow_32",
                 {},
                 ".info",
                 0xFFFDF2A1,
                 sim::Outcome::halt,
                 wire("Image and flash size are incompatible !!\r\n"),
                 "  IMAGE SIZE KO ",
                 flash_bytes},
        StopCase{"padded_size_wraps_to_0",
                 {},
                 ".uboot",
                 0xFFFFFFF8,
                 sim::Outcome::halt,
                 wire("Image and flash size are incompatible !!\r\n"),
                 "  IMAGE SIZE KO ",
                 flash_bytes},
        StopCase{"code_end_wraps_into_the_flash",
                 {},
                 ".rom",
                 0xFFFFFF00,
                 sim::Outcome::halt,
                 wire("Image and flash size are incompatible !!\r\n"),
                 "  IMAGE SIZE KO ",
                 flash_bytes},
        StopCase{"fpga_too_big",
                 {},
                 ".fpga",
                 0x10001,
                 sim::Outcome::idle,
                 wire("\r\nFPGA image too big !!\r\n"),
                 "WRITING CODE    ",
                 flash_bytes},
        StopCase{"fpga_too_short",
                 {},
                 ".fpga",
                 63,
                 sim::Outcome::idle,
                 wire("\r\nFPGA image too short !!\r\n"),
                 "WRITING CODE    ",
                 flash_bytes},
        StopCase{"boot_too_big",
                 {},
                 ".boot",
                 64 + 0xE001,
                 sim::Outcome::idle,
                 wire("\r\nboot too big !!\r\n"),
                 "WRITING SECT.  9",
                 fpga_area},
        StopCase{"boot_too_short",
                 {},
                 ".boot",
                 63,
                 sim::Outcome::idle,
                 wire("\r\nboot image too short !!\r\n"),
                 "WRITING SECT.  9",
                 fpga_area}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, RejectedImageHeaderIdentifiesTheFlashThenStopsAsABadImage) {
  fixture::ElfSpec layout;
  layout.sections = fixture::update_sections(small_payload());
  layout.ident[4] = 2;  // a 64-bit file: the program does not read its sections
  sim::Board board(fixture::budgeted(fixture::update_run_s));
  const std::vector<uint8_t> before = fixture::pattern(flash_bytes, 7);
  std::ranges::copy(before, board.flash().contents().begin());
  board.load(image_addr, fixture::build_elf(layout).bytes);

  sim::RunEnd end = run_update(board);
  EXPECT_EQ(end.outcome, sim::Outcome::halt);
  // No section listing: the code-area title, then the stop at the first code section.
  EXPECT_EQ(board.port_c().bytes(),
            wire("        SECTION  LMA         OFFSET      SIZE\n") + wire("Bad Image !!\r\n"));
  EXPECT_EQ(board.panel().line(1), "  INVALID CODE  ");
  EXPECT_GT(board.flash().counters().reads, 0u) << "the flash chip is identified first";
  EXPECT_EQ(board.flash().counters().writes, 8u) << "only the identification's command cycles";
  EXPECT_TRUE(same_bytes(board.flash().contents(), before));
}

TEST_F(UpdateTest, FpgaSectionOfAWholeSectorLeavesNoErasedBytes) {
  UpdatePayload p = small_payload();
  p.fpga = 0x10000;
  auto sections = fixture::update_sections(p);
  sim::Board board(fixture::budgeted(fixture::update_run_s));
  board.load(image_addr, image_of(sections));
  ASSERT_EQ(run_update(board).outcome, sim::Outcome::code_ok);
  EXPECT_TRUE(same_bytes(flash_of(board), updated_flash(sections)));
}

// Whether an area counts as changed, from flash that holds the small payload's update but for one byte.
struct AreaCase {
  const char* name;
  bool boot;            // the boot area's check, else the FPGA area's
  int32_t flash_byte;   // this flash byte is changed first; -1 for none
  int32_t expected;     // prepare_boot_area / prepare_fpga_area
  uint32_t section_size = 0;  // the checked section's size when not the small payload's
};

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

class AreaCheckTest : public UpdateTest, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(AreaCheckTest, ComparesWhatTheAreaReceives) {
  const AreaCase& c = GetParam();
  UpdatePayload p = small_payload();
  if (c.section_size != 0) (c.boot ? p.boot : p.fpga) = c.section_size;
  auto sections = fixture::update_sections(p);
  sim::Board board(fixture::budgeted(fixture::update_run_s));
  std::vector<uint8_t> flash = updated_flash(sections);
  if (c.flash_byte >= 0) flash[c.flash_byte] ^= 0x01;
  std::ranges::copy(flash, board.flash().contents().begin());
  board.load(image_addr, image_of(sections));
  bool boot = c.boot;
  sim::RunEnd end = sim::run_call(board, [boot] {
    pool_init(pool_base, pool_size);
    parse_update_image(image_addr);
    flash_detect();
    sector_buffer = pool_alloc(sector_buffer_size);
    stage_base = write_source = sector_buffer;
    return static_cast<uint32_t>(boot ? prepare_boot_area() : prepare_fpga_area());
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
  EXPECT_EQ(static_cast<int32_t>(end.value), c.expected);
  EXPECT_EQ(board.port_c().bytes().find("!!"), std::string::npos);
}

// The small payload: .fpga 0x180 bytes at 0x10000, .boot data 0x200 bytes at 0.
INSTANTIATE_TEST_SUITE_P(
    Areas, AreaCheckTest,
    ::testing::Values(AreaCase{"fpga_held", false, -1, 0},
                      AreaCase{"fpga_header_outside_checksum", false, 0x10000 + 5, 0},
                      AreaCase{"fpga_checksum_first_byte", false, 0x10000 + 24, 1},
                      AreaCase{"fpga_checksum_last_byte", false, 0x10000 + 27, 1},
                      AreaCase{"fpga_first_data_byte", false, 0x10000 + 64, 1},
                      AreaCase{"fpga_last_data_byte", false, 0x10000 + 0x17F, 1},
                      AreaCase{"fpga_after_the_section", false, 0x10000 + 0x180, 0},
                      AreaCase{"boot_held", true, -1, 0},
                      AreaCase{"boot_first_byte", true, 0, 1},
                      AreaCase{"boot_odd_byte", true, 0x1FF, 1},
                      AreaCase{"boot_fill_after_the_data", true, 0x200, 1},
                      AreaCase{"boot_last_byte_of_the_area", true, 0xDFFF, 1},
                      AreaCase{"sector_7", true, 0xE000, 0},
                      // Odd lengths: the compare's last byte is the low byte of a flash word.
                      AreaCase{"fpga_odd_last_data_byte", false, 0x10000 + 0x180, 1, 0x181},
                      AreaCase{"fpga_odd_after_the_section", false, 0x10000 + 0x181, 0, 0x181},
                      AreaCase{"fpga_one_data_byte", false, 0x10000 + 64, 1, 65},
                      AreaCase{"fpga_header_only", false, 0x10000 + 64, 0, 64},
                      AreaCase{"fpga_whole_sector_last_byte", false, 0x1FFFF, 1, 0x10000},
                      AreaCase{"boot_odd_last_data_byte", true, 0x200, 1, 64 + 0x201},
                      AreaCase{"boot_odd_rounding_byte", true, 0x201, 1, 64 + 0x201}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, BootSizeIsRoundedUpToEvenAndMayFillTheArea) {
  struct Case { uint32_t data_size; int32_t boot_size; sim::Outcome outcome; };
  for (Case c : {Case{0x91A0, 0x91A0, sim::Outcome::returned}, Case{0x91A1, 0x91A2, sim::Outcome::returned},
                 Case{0xDFFF, 0xE000, sim::Outcome::returned}, Case{0xE000, 0xE000, sim::Outcome::returned},
                 Case{0xE001, 0xE002, sim::Outcome::idle}, Case{0, 0, sim::Outcome::returned}}) {
    SCOPED_TRACE(fmt::format("boot data of 0x{:x} bytes", c.data_size));
    sim::reset_program_state();
    UpdatePayload p = small_payload();
    p.boot = 64 + c.data_size;
    sim::Board board(fixture::budgeted(fixture::update_run_s));
    board.load(image_addr, image_of(fixture::update_sections(p)));
    sim::RunEnd end = sim::run_call(board, [] {
      pool_init(pool_base, pool_size);
      parse_update_image(image_addr);
      flash_detect();
      sector_buffer = pool_alloc(sector_buffer_size);
      return static_cast<uint32_t>(prepare_boot_area());
    });
    EXPECT_EQ(end.outcome, c.outcome) << sim::outcome_name(end.outcome);
    if (c.outcome == sim::Outcome::returned) {
      EXPECT_EQ(end.value, 1u) << "an erased boot area differs";
      EXPECT_EQ(bootSize, c.boot_size);
    }
  }
}

struct FinalCase {
  uint32_t status;
  sim::Outcome outcome;
  std::string display;
};

void PrintTo(const FinalCase& c, std::ostream* os) { *os << "status word " << c.status; }

class FinalStatusTest : public UpdateTest, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(FinalStatusTest, StatusWordChoosesTheOutcome) {
  const FinalCase& c = GetParam();
  sim::BoardSettings settings = fixture::budgeted(fixture::update_run_s);
  settings.status_word = c.status;
  sim::Board board(settings);
  board.load(image_addr, image_of(fixture::update_sections(small_payload())));
  sim::RunEnd end = run_update(board);
  EXPECT_EQ(end.outcome, c.outcome) << sim::outcome_name(end.outcome) << " " << end.detail;
  EXPECT_EQ(end.value, 0u);
  EXPECT_EQ(board.status_word().reads(), 1u);
  const std::string& console = board.port_c().bytes();
  EXPECT_TRUE(console.ends_with(code_ok_end)) << testutil::escaped(console.substr(console.size() - 40));
  EXPECT_EQ(board.panel().line(1), c.display);
  if (c.outcome == sim::Outcome::code_ok || c.outcome == sim::Outcome::dll_lan_failed) {
    std::vector<uint32_t> leds = led_values(board);
    ASSERT_GE(leds.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(leds.end() - 4, leds.end()), (std::vector<uint32_t>{0x80, 0x90, 0x82, 0x90}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FinalStatusTest,
    ::testing::Values(FinalCase{0, sim::Outcome::code_ok, "CODE OK         "},
                      FinalCase{4, sim::Outcome::dll_lan_failed, "DLL_LAN FAILED  "},
                      FinalCase{2, sim::Outcome::reset, "CODE OK         "},
                      FinalCase{6, sim::Outcome::reset, "CODE OK         "},
                      FinalCase{8, sim::Outcome::reset, "CODE OK         "},
                      FinalCase{14, sim::Outcome::reset, "CODE OK         "},
                      FinalCase{1, sim::Outcome::returned, "CODE OK         "},
                      FinalCase{3, sim::Outcome::returned, "CODE OK         "},
                      FinalCase{5, sim::Outcome::returned, "CODE OK         "},
                      FinalCase{7, sim::Outcome::returned, "CODE OK         "},
                      FinalCase{9, sim::Outcome::returned, "CODE OK         "},
                      FinalCase{13, sim::Outcome::returned, "CODE OK         "},
                      FinalCase{15, sim::Outcome::returned, "CODE OK         "},
                      FinalCase{0xFFFFFFFF, sim::Outcome::returned, "CODE OK         "}),
    [](const auto& info) { return fmt::format("status_{:x}", info.param.status); });

}  // namespace
