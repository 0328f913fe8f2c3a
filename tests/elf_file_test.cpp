/*
 * Builds update images around the board's program in both byte orders and checks how they are read
 * back. One test parses a little-endian and a big-endian image and expects the same segments and
 * symbols from each. The other damages one header field at a time in a sound image, then hands the
 * bytes to the image tools and to the emulated loader, which must refuse them with matching text.
 * Field positions come from the parse of the undamaged image, so that parse has to precede the
 * damage.
 */
#include "host/elf_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sim/engines/arm_engine.h"
#include "tests/support/elf_fixture.h"
#include "tools/image/image_builder.h"
#include "tools/image/image_file.h"

namespace {

using sim::ByteOrder;

// An update image around the board's program, with small payloads, in the given byte order.
std::vector<uint8_t> update_image(ByteOrder order) {
  flashup::ImageFile program = flashup::load_image(FLASHUP_UPDATER_ELF);
  std::vector<flashup::Payload> payloads;
  fixture::UpdatePayload sizes{.boot = 0x80, .fpga = 0x80, .uboot = 0x20, .linux_ = 0x20, .rom = 0x20};
  // The payload takes its name from the tools' own table, so each fixture section must be listed
  // there.
  for (const auto& s : fixture::update_sections(sizes))
    payloads.push_back({*std::ranges::find(flashup::payload_section_names, s.name), s.contents});
  return flashup::build_image(program, payloads, order);
}

// The name must exist in the file, because the search result is dereferenced directly. The
// reference points into elf.sections and lasts only as long as elf does.
const sim::ElfSection& section_named(const sim::ElfFile& elf, std::string_view name) {
  return *std::ranges::find_if(elf.sections, [&](const auto& s) { return s.name == name; });
}

TEST(ElfFile, ReadsSectionsSegmentsAndSymbolsAlikeInBothByteOrders) {
  sim::ElfFile little = sim::read_elf(update_image(ByteOrder::little));
  sim::ElfFile big = sim::read_elf(update_image(ByteOrder::big));
  EXPECT_EQ(big.order, ByteOrder::big);
  for (const sim::ElfFile* elf : {&little, &big}) {
    EXPECT_EQ(elf->entry, 0x700000u);
    // An assertion rather than an expectation, since the next lines index the first segment.
    ASSERT_FALSE(elf->segments.empty());
    EXPECT_EQ(elf->segments[0].type, sim::pt_load);
    EXPECT_EQ(elf->segments[0].paddr, 0x700000u);
    EXPECT_EQ(section_named(*elf, ".text").addr, 0x700000u);
    EXPECT_EQ(section_named(*elf, ".info").size, 0x10u);
    EXPECT_TRUE(elf->symbol_value("pool_next").has_value());
  }
  // Equal counts are asserted first because the loop indexes both lists by the same i.
  ASSERT_EQ(little.segments.size(), big.segments.size());
  for (size_t i = 0; i < little.segments.size(); ++i) {
    EXPECT_EQ(little.segments[i].offset, big.segments[i].offset);
    EXPECT_EQ(little.segments[i].memsz, big.segments[i].memsz);
  }
  ASSERT_EQ(little.symbols.size(), big.symbols.size());
  for (size_t i = 0; i < little.symbols.size(); ++i) {
    EXPECT_EQ(little.symbols[i].name, big.symbols[i].name);
    EXPECT_EQ(little.symbols[i].value, big.symbols[i].value);
    EXPECT_EQ(little.symbols[i].shndx, big.symbols[i].shndx);
  }
}

// The image as read, to find the fields a case damages.
struct Damage {
  std::vector<uint8_t> bytes;
  sim::ElfFile elf;
  // File offset of a field inside a section's header. With ELF32's 40-byte headers, field 20 of
  // section 3 lies at shoff + 3 * 40 + 20 = shoff + 140.
  uint64_t section_field(std::string_view name, unsigned field) const {
    return elf.shoff + uint64_t{sim::elf_section_header_size} * section_named(elf, name).index + field;
  }
  uint64_t segment_field(uint32_t index, unsigned field) const {
    return elf.phoff + uint64_t{sim::elf_program_header_size} * index + field;
  }
  // Writes in the file's own byte order, so one case means the same damage in both images.
  void set32(uint64_t at, uint32_t value) { sim::put32(bytes, at, value, elf.order); }
  void set16(uint64_t at, uint16_t value) { sim::put16(bytes, at, value, elf.order); }
};

// Every file the reader refuses is refused by the image tools and by the emulated loader with the same text.
TEST(ElfFile, ToolsAndLoaderRefuseABrokenFileForTheSameReason) {
  struct Case {
    const char* what;
    std::function<void(Damage&)> damage;
    const char* message_part;
  };
  // The bare numbers are ELF32 field offsets. In the file header, 28 is the program header table's
  // offset and 42 its entry size; in a program header, 16 is the file size and 20 the memory size;
  // in a section header, 20 is the size, 24 the linked section and 36 the entry size.
  const std::vector<Case> cases = {
      {"program header table past the end", [](Damage& d) { d.set32(28, static_cast<uint32_t>(d.bytes.size())); },
       "program header table (2 headers)"},
      {"program headers of another size", [](Damage& d) { d.set16(42, 56); }, "program headers of 56 bytes"},
      {"segment bytes past the end", [](Damage& d) { d.set32(d.segment_field(0, 16), 0x7FFFFFFF); },
       "program header 0: contents"},
      {"more file bytes than memory bytes", [](Damage& d) { d.set32(d.segment_field(1, 20), 0); },
       "program header 1: 0x00000004 file bytes, more than its 0x00000000 memory bytes"},
      {"symbol entries of another size", [](Damage& d) { d.set32(d.section_field(".symtab", 36), 12); },
       "(.symtab): 0x"},
      {"symbol table past the end", [](Damage& d) { d.set32(d.section_field(".symtab", 20), 0x7FFFFFF0); },
       "(.symtab): contents"},
      {"symbol names in a section that does not exist", [](Damage& d) { d.set32(d.section_field(".symtab", 24), 999); },
       "section header 999, which does not exist"},
      {"symbol name without its NUL", [](Damage& d) { d.set32(d.section_field(".strtab", 20), 1); },
       "has no NUL inside its string table"},
  };
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    std::vector<uint8_t> good = update_image(order);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}-endian", c.what, order == ByteOrder::big ? "big" : "little"));
      // Each case starts from a fresh copy, so damage never adds up across cases.
      Damage d{good, sim::read_elf(good)};
      c.damage(d);
      // A reader that accepts the file leaves its string empty, which fails the checks below.
      std::string tools_says, loader_says;
      try {
        flashup::parse_image("img.elf", d.bytes);
      } catch (const flashup::ImageError& e) {
        tools_says = e.what();
      }
      sim::Board board;
      sim::ArmStats stats;
      try {
        sim::run_arm(board, d.bytes, 0x01000000, stats);
      } catch (const sim::ArmLoadError& e) {
        loader_says = e.what();
      }
      // Pins the reason itself; the comparison below would also pass if both readers agreed on a
      // different one.
      EXPECT_NE(tools_says.find(c.message_part), std::string::npos) << tools_says;
      // The tools put the file name in front of the message, the loader has none to give, so the
      // prefix is added here.
      EXPECT_EQ(tools_says, "img.elf: " + loader_says);
    }
  }
}

}  // namespace
