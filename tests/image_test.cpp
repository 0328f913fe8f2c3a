// The update image reader: header checks, the section listing, the pool records and find_section.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "runtime/pool.h"
#include "sim/engines/host_engine.h"
#include "tests/support/budget.h"
#include "tests/support/byte_compare.h"
#include "tests/support/elf_fixture.h"

namespace {

using fixture::ElfSection;
using fixture::ElfSpec;
using fixture::wire;

// Builds ELF images in host memory, loads them into a simulated board and runs the reader there,
// then checks what it leaves behind: the return value, the text on port C and the records linked
// from section_list. The reader's state (image_endian, section_list, pool_next) sits in program
// globals rather than in the board object. It therefore outlives a single run_call, which lets
// found_data search the list that an earlier parse built, and it has to be reset before an
// unrelated image is read.
constexpr uint32_t image_addr = default_image_addr;
const std::string title = wire("        SECTION  LMA         OFFSET      SIZE\n");

// The width of 15 is a minimum: ".boot" gets ten spaces in front, while a longer name is printed
// whole and pushes the other columns right.
std::string listing_line(const std::string& name, uint32_t load_addr, uint32_t data, uint32_t size) {
  return wire(fmt::format("{:>15}  0x{:08x}  0x{:08x}  0x{:08x}\n\r", name, load_addr, data, size));
}

class ImageTest : public ::testing::Test {
 protected:
  // A new board alone would not give a clean start, because the globals keep their values from the
  // test before.
  void SetUp() override { sim::reset_program_state(); }

  // Loads the image and runs parse_update_image on a fresh pool; its result.
  uint32_t parse(const std::vector<uint8_t>& bytes) {
    board.load(image_addr, bytes);
    sim::RunEnd end = sim::run_call(board, [] {
      // The pool has to be set up first, since the parser takes its section records from it.
      pool_init(pool_base, pool_size);
      return static_cast<uint32_t>(parse_update_image(image_addr));
    });
    // ASSERT_EQ needs a void function, so a run that ended badly is only recorded here and the
    // caller still gets a value.
    EXPECT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    return end.value;
  }

  // The data address of the record find_section returns, 0 for none.
  uint32_t found_data(const char* name) {
    // Needs an earlier parse in the same test; without one section_list is still empty after the
    // reset.
    sim::RunEnd end = sim::run_call(board, [name] {
      image_section* s = find_section(name);
      return s == nullptr ? 0u : s->data;
    });
    EXPECT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    return end.value;
  }

  sim::Board board{fixture::budgeted(fixture::short_run_s)};
};

TEST_F(ImageTest, ReadsFieldsByteByByteInTheImagesOrder) {
  // Both reads start at odd addresses. From offset 1 the bytes are 22 33 44 55, giving 0x55443322
  // in little-endian order and 0x22334455 in big-endian; the setting 0 must read like 1.
  board.load(image_addr, std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55});
  struct Case { uint32_t endian, read32_at1, read16_at3; };
  for (Case c : {Case{1, 0x55443322, 0x5544}, Case{2, 0x22334455, 0x4455}, Case{0, 0x55443322, 0x5544}}) {
    image_endian = c.endian;
    uint32_t word = sim::run_call(board, [] { return image_read32(image_addr + 1); }).value;
    uint32_t half = sim::run_call(board, [] { return image_read16(image_addr + 3); }).value;
    EXPECT_EQ(word, c.read32_at1) << "image_endian " << c.endian;
    EXPECT_EQ(half, c.read16_at3) << "image_endian " << c.endian;
  }
}

// Twelve sections, one of them unnamed, the null header and the name table: 14 headers in all.
ElfSpec listing_layout(bool big_endian) {
  ElfSpec layout;
  layout.big_endian = big_endian;
  layout.content_align = 0x8000;
  // Size and load address differ per section, so swapped rows or columns show up: .sect3 has 0x23
  // bytes and load address 0x3000.
  for (uint32_t i = 0; i < 10; ++i)
    layout.sections.push_back({fmt::format(".sect{}", i), fixture::pattern(0x20 + i, i), 0x1000 * i});
  // Placed in the middle so that the reader must go on after skipping it; .sect5 to .sect9 move up
  // one index.
  layout.sections.insert(layout.sections.begin() + 5, ElfSection{"", fixture::pattern(8, 99), 0x4242});
  layout.sections.push_back({".info", std::vector<uint8_t>(16, 0)});
  return layout;
}

TEST_F(ImageTest, ListsAndRecordsEveryNamedSectionInTableOrder) {
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian headers" : "little-endian headers");
    // SetUp runs once per test, but this loop parses two images.
    sim::reset_program_state();
    ElfSpec layout = listing_layout(big_endian);
    fixture::ElfFile file = fixture::build_elf(layout);
    // e_shnum is a 16-bit field at offset 48, so its low byte is at 48 in little-endian and at 49
    // in big-endian. This checks the fixture before the reader is judged by it.
    ASSERT_EQ(file.bytes[big_endian ? 49 : 48], 14) << "e_shnum";

    // A board per pass keeps the first pass's listing out of the second's port C text.
    sim::Board local{fixture::budgeted(fixture::short_run_s)};
    local.load(image_addr, file.bytes);
    sim::RunEnd end = sim::run_call(local, [] {
      pool_init(pool_base, pool_size);
      return static_cast<uint32_t>(parse_update_image(image_addr));
    });
    ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    EXPECT_EQ(end.value, 1u);
    EXPECT_EQ(image_endian, big_endian ? 2u : 1u);

    // Every named header in table order, the unnamed one skipped, the name table last.
    struct Want { std::string name; uint32_t load_addr, data, size; };
    std::vector<Want> wants;
    for (size_t i = 0; i < layout.sections.size(); ++i) {
      const ElfSection& s = layout.sections[i];
      // i still counts the unnamed section, because file.offsets runs parallel to layout.sections.
      if (!s.name.empty())
        wants.push_back({s.name, s.load_addr, image_addr + file.offsets[i], static_cast<uint32_t>(s.contents.size())});
    }
    wants.push_back({".shstrtab", 0, image_addr + file.strtab_offset, file.strtab_size});
    ASSERT_EQ(wants.size(), 12u);

    std::string expected = title;
    for (const Want& w : wants) expected += listing_line(w.name, w.load_addr, w.data, w.size);
    EXPECT_EQ(local.port_c().bytes(), expected);

    // Records: 52 bytes each from the pool's base, the newest at the head of section_list.
    uint32_t addr = section_list;
    // Walks from the newest record to the oldest: k goes from 11 to 0, so the first address
    // expected is pool_base + 572. The test before the decrement keeps the unsigned k from
    // wrapping inside the body.
    for (size_t k = wants.size(); k-- > 0;) {
      // Must be an ASSERT: a wrong address would otherwise be followed into memory that holds no
      // record.
      ASSERT_EQ(addr, pool_base + 52 * k) << "record of " << wants[k].name;
      image_section r;
      // addr is an address on the board, so the record is copied out through ram() instead of
      // being dereferenced.
      std::memcpy(&r, local.ram(addr, sizeof r), sizeof r);
      EXPECT_STREQ(r.name, wants[k].name.c_str());
      EXPECT_EQ(r.load_addr, wants[k].load_addr) << wants[k].name;
      EXPECT_EQ(r.data, wants[k].data) << wants[k].name;
      EXPECT_EQ(r.size, wants[k].size) << wants[k].name;
      addr = r.next;
    }
    EXPECT_EQ(addr, 0u) << "the oldest record ends the list";
  }
}

TEST_F(ImageTest, RejectedIdentificationPrintsAndRecordsNothing) {
  struct Case { size_t byte; uint8_t value; };
  // Each row spoils one byte: 0 to 3 are the ELF magic, 4 the class (1 is 32-bit), 5 the byte
  // order (1 or 2) and 6 the version (1).
  const Case cases[] = {{0, 0x7E}, {1, 'e'}, {2, 'L' + 1}, {3, 'f'}, {4, 2}, {4, 0}, {5, 0}, {5, 3}, {6, 0}, {6, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("byte {} = 0x{:02x}", c.byte, c.value));
    sim::reset_program_state();
    ElfSpec layout;
    layout.sections.push_back({".boot", std::vector<uint8_t>(80, 1)});
    layout.ident[c.byte] = c.value;
    layout.keep_ident_data = true;
    sim::Board local{fixture::budgeted(fixture::short_run_s)};
    local.load(image_addr, fixture::build_elf(layout).bytes);
    sim::RunEnd end = sim::run_call(local, [] {
      pool_init(pool_base, pool_size);
      return static_cast<uint32_t>(parse_update_image(image_addr));
    });
    EXPECT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    EXPECT_EQ(end.value, 0u);
    EXPECT_EQ(local.port_c().bytes(), "");
    EXPECT_EQ(section_list, 0u);
    EXPECT_EQ(pool_next, pool_base) << "nothing allocated";
    EXPECT_EQ(image_endian, 1u);
  }
}

TEST_F(ImageTest, IdentificationBytesSevenToFifteenPlayNoPart) {
  ElfSpec layout;
  layout.big_endian = true;
  // Starts at 7 because bytes 0 to 6 are the ones that can get an image rejected.
  for (size_t i = 7; i < 16; ++i) layout.ident[i] = 0xA5;
  layout.sections.push_back({".boot", std::vector<uint8_t>(80, 1)});
  EXPECT_EQ(parse(fixture::build_elf(layout).bytes), 1u);
  EXPECT_NE(found_data(".boot"), 0u);
}

TEST_F(ImageTest, EmptySectionTablePrintsOnlyTheTitle) {
  ElfSpec layout;
  layout.sections.push_back({".boot", std::vector<uint8_t>(80, 1)});
  // The header now announces no sections although the layout has one; that counts as success, not
  // as a bad image.
  layout.shnum = 0;
  EXPECT_EQ(parse(fixture::build_elf(layout).bytes), 1u);
  EXPECT_EQ(board.port_c().bytes(), title);
  EXPECT_EQ(section_list, 0u);
}

TEST_F(ImageTest, FindSectionMatchesWholeNamesAndTheLaterDuplicate) {
  const std::string long_name = ".a-section-name-of-forty-characters-xyz";  // 39 characters
  // Guards the test itself: a name of 35 characters or fewer would not be cut, and the last two
  // cases would prove nothing.
  ASSERT_GT(long_name.size(), 35u);
  ElfSpec layout;
  layout.sections = {{".fpga", std::vector<uint8_t>(16, 1)},
                   {".boot", std::vector<uint8_t>(16, 2)},
                   {".fpga", std::vector<uint8_t>(16, 3)},
                   {long_name, std::vector<uint8_t>(16, 4)}};
  fixture::ElfFile file = fixture::build_elf(layout);
  ASSERT_EQ(parse(file.bytes), 1u);

  const std::string cut = long_name.substr(0, 35);
  struct Case { std::string name; uint32_t data; };
  // New records go to the head of the list, so a search meets the second .fpga first. The near
  // misses rule out matching by prefix or without regard to case. The full long name finds nothing
  // because the stored one has lost its final "-xyz".
  const Case cases[] = {
      {".fpga", image_addr + file.offsets[2]},  // the later header wins
      {".boot", image_addr + file.offsets[1]},
      {".BOOT", 0}, {".Boot", 0}, {".boo", 0}, {".boot.", 0}, {"boot", 0}, {"", 0},
      {cut, image_addr + file.offsets[3]},  // names are kept to 35 characters
      {long_name, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(found_data(c.name.c_str()), c.data) << "find_section(\"" << c.name << "\")";
  EXPECT_NE(board.port_c().bytes().find(listing_line(cut, 0, image_addr + file.offsets[3], 16)), std::string::npos)
      << board.port_c().bytes();
}

}  // namespace
