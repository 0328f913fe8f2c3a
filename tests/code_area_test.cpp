// The code area: its listing and size, the directory bytes, and the stream cut into sectors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/code_area.h"
#include "image/image.h"
#include "panel/lcd.h"
#include "runtime/pool.h"
#include "sim/engines/host_engine.h"
#include "tests/support/budget.h"
#include "tests/support/byte_compare.h"
#include "tests/support/elf_fixture.h"

namespace {

using fixture::ElfSection;
using fixture::same_bytes;
using fixture::wire;

constexpr uint32_t image_addr = default_image_addr;
constexpr uint32_t sector = 0x10000;
const std::string title = wire("        SECTION  LMA         OFFSET      SIZE\n");

struct CodeSizes { uint32_t uboot, linux_, rom, info; };
// Two of these sizes are not multiples of 16, so the example also exercises padding: .uboot's
// 0xE664 bytes take 0xE670 of flash and .linux's 0xE8C2C take 0xE8C30, while .rom and .info need
// no pad.
constexpr CodeSizes worked_example{0xE664, 0xE8C2C, 0x179040, 0x10};

// With boot and fpga reset, the four code sections remain. Tests index the result by position: 0
// is .uboot, 1 .linux, 2 .rom and 3 .info.
std::vector<ElfSection> code_sections_of(CodeSizes sizes) {
  fixture::UpdatePayload payload;
  payload.boot.reset();
  payload.fpga.reset();
  payload.uboot = sizes.uboot;
  payload.linux_ = sizes.linux_;
  payload.rom = sizes.rom;
  payload.info = sizes.info;
  return fixture::update_sections(payload);
}

// Low byte first, so 0x20030 becomes 30 00 02 00 whatever the host's own byte order.
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The code stream written out by hand: directory, then each section and its zero pad bytes.
std::vector<uint8_t> expected_stream(const std::vector<ElfSection>& sections) {
  std::vector<uint8_t> dir, body;
  // Directory offsets count from the start of the flash, not of the stream: the code area begins
  // at 0x20000 and its directory takes 0x30 bytes, four entries of three 32-bit words.
  uint32_t offset = 0x20030;
  for (const ElfSection& s : sections) {
    uint32_t size = static_cast<uint32_t>(s.contents.size());
    // Rounds up to a multiple of 16: 0xE664 gives 0xE670. A size of 0 stays 0, so an empty section
    // adds no bytes and the next one gets the same offset.
    uint32_t padded = (size + 15) / 16 * 16;
    put_le32(dir, s.load_addr);
    put_le32(dir, padded);
    put_le32(dir, offset);
    offset += padded;
    body.insert(body.end(), s.contents.begin(), s.contents.end());
    body.resize(body.size() + padded - size, 0);
  }
  dir.insert(dir.end(), body.begin(), body.end());
  return dir;
}

class CodeAreaTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_program_state(); }

  // Loads an image of these sections, parses it and runs code_image_size; the run's end.
  sim::RunEnd size_code_area(const std::vector<ElfSection>& sections) {
    fixture::ElfSpec layout;
    layout.sections = sections;
    board.load(image_addr, fixture::build_elf(layout).bytes);
    sim::RunEnd parsed = sim::run_call(board, [] {
      pool_init(pool_base, pool_size);
      lcd_init();
      return static_cast<uint32_t>(parse_update_image(image_addr));
    });
    EXPECT_EQ(parsed.value, 1u) << parsed.detail;
    // The console's length is noted between the two calls, so that console_after_listing leaves
    // out whatever parsing printed and starts with the listing's title.
    listing_end = board.port_c().bytes().size();
    return sim::run_call(board, [] { return code_image_size(); });
  }

  // Sets up the stream as the update does and fills one sector; its bytes.
  std::vector<uint8_t> first_sector() {
    // size_code_area has to run first: it sets up the pool that the buffer comes from and parses
    // the sections that the directory describes.
    sim::run_call(board, [] {
      sector_buffer = pool_alloc(sector_buffer_size);
      write_source = sector_buffer;
      build_code_directory();
      // An index of 0 with nothing left over starts the stream at .uboot. These two variables
      // carry the position from one sector to the next, so later fills must not reset them.
      code_index = 0;
      code_left = 0;
      fill_code_buffer(sector);
      return 0u;
    });
    const uint8_t* bytes = board.ram(sector_buffer, sector);
    return {bytes, bytes + sector};
  }

  // code_stream_done, which looks at the section records on the board.
  bool stream_done() {
    return sim::run_call(board, [] { return static_cast<uint32_t>(code_stream_done()); }).value != 0;
  }

  // The rest of the stream, sector by sector, until code_stream_done.
  std::vector<uint8_t> next_sectors(uint32_t& sectors) {
    std::vector<uint8_t> out;
    // The caller passes in the count of sectors already taken. The limit of 100 ends the loop
    // should code_stream_done stay false; the longest case here needs 40.
    while (!stream_done() && sectors < 100) {
      sim::run_call(board, [] {
        fill_code_buffer(sector);
        return 0u;
      });
      const uint8_t* bytes = board.ram(sector_buffer, sector);
      out.insert(out.end(), bytes, bytes + sector);
      ++sectors;
    }
    return out;
  }

  std::string console_after_listing() const { return board.port_c().bytes().substr(listing_end); }

  sim::Board board{fixture::budgeted(fixture::short_run_s)};
  size_t listing_end = 0;
};

TEST_F(CodeAreaTest, WorkedExampleLayoutDirectoryAndFirstSector) {
  auto sections = code_sections_of(worked_example);
  sim::RunEnd end = size_code_area(sections);
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
  // The sum of 0x20030 and the padded sizes 0xE670, 0xE8C30, 0x179040 and 0x10. The listing gives
  // the sizes unpadded, the directory gives them padded.
  EXPECT_EQ(end.value, 0x290320u);
  EXPECT_EQ(console_after_listing(), title + wire("         .uboot  0x00100000  0x00020030  0x0000e664\n\r") +
                                         wire("         .linux  0x00008000  0x0002e6a0  0x000e8c2c\n\r") +
                                         wire("           .rom  0x00800000  0x001172d0  0x00179040\n\r") +
                                         wire("          .info  0x00000000  0x00290310  0x00000010\n\r"));

  std::vector<uint8_t> buffer = first_sector();
  const std::vector<uint8_t> directory = {
      0x00, 0x00, 0x10, 0x00, 0x70, 0xE6, 0x00, 0x00, 0x30, 0x00, 0x02, 0x00,   // .uboot
      0x00, 0x80, 0x00, 0x00, 0x30, 0x8C, 0x0E, 0x00, 0xA0, 0xE6, 0x02, 0x00,   // .linux
      0x00, 0x00, 0x80, 0x00, 0x40, 0x90, 0x17, 0x00, 0xD0, 0x72, 0x11, 0x00,   // .rom
      0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x03, 0x29, 0x00};  // .info
  const auto* dir = reinterpret_cast<const uint8_t*>(&code_directory);
  EXPECT_TRUE(same_bytes({dir, 48}, directory));

  std::vector<uint8_t> expected = directory;
  expected.insert(expected.end(), sections[0].contents.begin(), sections[0].contents.end());
  expected.resize(expected.size() + 0xC, 0);  // .uboot's pad bytes
  // The directory and the padded .uboot fill 0x30 + 0xE670 = 0xE6A0 bytes, which leaves 0x10000 -
  // 0xE6A0 = 0x1960 for the start of .linux.
  expected.insert(expected.end(), sections[1].contents.begin(), sections[1].contents.begin() + 0x1960);
  EXPECT_TRUE(same_bytes(buffer, expected));
  // What remains of .linux, pad included: 0xE8C30 - 0x1960. The index below already points to
  // .rom, so a section is finished only when code_left has run out as well.
  EXPECT_EQ(code_left, 0xE72D0u);
  EXPECT_EQ(code_index, 2u);
  EXPECT_FALSE(stream_done());
}

struct StreamCase {
  const char* name;
  CodeSizes sizes;
  uint32_t sectors;  // sectors the stream fills
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class CodeStreamTest : public CodeAreaTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(CodeStreamTest, StreamsDirectoryAndSectionsThenZerosToTheSectorsEnd) {
  const StreamCase& c = GetParam();
  auto sections = code_sections_of(c.sizes);
  std::vector<uint8_t> expected = expected_stream(sections);
  // code_image_size counts from the start of the flash, hence the 0x20000 ahead of the stream. The
  // comparison needs expected at its true length, before it is filled up to whole sectors below.
  ASSERT_EQ(size_code_area(sections).value, 0x20000 + expected.size());

  std::vector<uint8_t> stream = first_sector();
  uint32_t sectors = 1;
  std::vector<uint8_t> rest = next_sectors(sectors);
  stream.insert(stream.end(), rest.begin(), rest.end());
  EXPECT_EQ(sectors, c.sectors);
  EXPECT_TRUE(stream_done());

  expected.resize(c.sectors * sector, 0);
  EXPECT_TRUE(same_bytes(stream, expected));
}

// Directory and padding count towards the length. The worked example streams 0x270320 bytes, 39
// full sectors and part of a 40th. In last_section_straddles, .info begins at 0xFFF0 and its 0x1C
// bytes pad to 0x20, so half of it falls in the second sector. In ends_at_a_sector_end the sum is
// exactly 0x20000, which must not cost a third sector.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CodeStreamTest,
    ::testing::Values(
        StreamCase{"worked_example", worked_example, 40},
        StreamCase{"empty_section", {0x123, 0x40, 0, 0x10}, 1},
        StreamCase{"ends_at_a_sector_end", {0x8000, 0x8000, 0xFFC0, 0x10}, 2},
        StreamCase{"last_section_straddles", {0x5000, 0x5000, 0x5FC0, 0x1C}, 2},
        StreamCase{"section_spans_sectors", {0x10, 0x2345F, 0x10, 0x10}, 3},
        // Nothing but empty sections after a sector's end: the stream is done with that sector.
        StreamCase{"empty_info_after_a_sector_end", {0x8000, 0x8000, 0xFFD0, 0}, 2},
        StreamCase{"empty_rom_and_info_after_a_sector_end", {0x8000, 0x7FD0, 0, 0}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodeAreaTest, EmptySectionSharesItsOffsetWithTheNext) {
  // .uboot's 0x123 bytes pad to 0x130, and the empty .rom adds nothing, so .rom and .info both lie
  // at 0x201A0.
  ASSERT_EQ(size_code_area(code_sections_of({0x123, 0x40, 0, 0x10})).value, 0x20030u + 0x130 + 0x40 + 0x10);
  sim::run_call(board, [] {
    build_code_directory();
    return 0u;
  });
  const code_dir_entry& rom = code_directory.entry[2];
  const code_dir_entry& info = code_directory.entry[3];
  EXPECT_TRUE(same_bytes(rom.padded_size, std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(same_bytes(rom.flash_offset, info.flash_offset));
}

// From 0x20030 with .uboot, .linux and .info of 0x10 bytes each: .rom's padded size decides the end.
struct EndCase {
  // .rom starts at 0x20050, after two sections of 0x10 bytes, so .info lies at 0x20050 plus .rom's
  // padded size and the end is 0x10 further on.
  uint32_t rom;
  uint32_t end;          // code_image_size
  uint32_t info_offset;  // the listing's flash offset of .info
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << fmt::format(".rom of 0x{:08x} bytes", c.rom); }

class CodeAreaEndTest : public CodeAreaTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CodeAreaEndTest, AnEndPast32BitsIsGivenAsAllOnes) {
  const EndCase& c = GetParam();
  auto sections = code_sections_of({0x10, 0x10, 0x10, 0x10});
  // Only the stated size changes; the contents keep their 0x10 bytes, so the test needs no image
  // of 4 GiB.
  sections[2].size = c.rom;
  sim::RunEnd end = size_code_area(sections);
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
  EXPECT_EQ(end.value, c.end);
  const std::string info = wire(fmt::format("          .info  0x00000000  0x{:08x}  0x00000010\n\r", c.info_offset));
  EXPECT_TRUE(console_after_listing().ends_with(info)) << console_after_listing();
}

// 0xFFFDFF90 is a multiple of 16 and puts .info at 0xFFFFFFE0. One byte more pads to 0xFFFDFFA0,
// which moves .info to 0xFFFFFFF0 and the end to 2^32, given as 0xFFFFFFFF rather than wrapped to
// 0.
INSTANTIATE_TEST_SUITE_P(Ends, CodeAreaEndTest,
                         ::testing::Values(EndCase{0xFFFDFF90, 0xFFFFFFF0, 0xFFFFFFE0},    // the last end 32 bits hold
                                           EndCase{0xFFFDFF91, 0xFFFFFFFF, 0xFFFFFFF0},    // an end of 2^32
                                           EndCase{0xFFFDFFA1, 0xFFFFFFFF, 0xFFFFFFFF},    // .info begins at 2^32
                                           EndCase{0xFFFFFFF8, 0xFFFFFFFF, 0xFFFFFFFF}));  // a padded size of 2^32

TEST_F(CodeAreaTest, MissingSectionStopsAfterTheSectionsBeforeIt) {
  auto sections = code_sections_of(worked_example);
  // .rom and .info are still in the image, yet neither is listed: the run halts at the first
  // section it can't find, after .uboot's line is out.
  sections.erase(sections.begin() + 1);  // no .linux
  sim::RunEnd end = size_code_area(sections);
  EXPECT_EQ(end.outcome, sim::Outcome::halt) << end.detail;
  EXPECT_EQ(console_after_listing(),
            title + wire("         .uboot  0x00100000  0x00020030  0x0000e664\n\r") + wire("Bad Image !!\r\n"));
  EXPECT_EQ(board.panel().line(1), "  INVALID CODE  ");
}

}  // namespace
