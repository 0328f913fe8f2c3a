/*
 * Checks how the ELF parser and the load-address check accept or reject images built in memory. A
 * tiny valid image is built for each case, one or two header fields or bytes in it are changed in
 * place, and `parse_image` then either throws an `ImageError`, whose text is compared in full, or
 * returns sections and an `ident_ok` verdict. Bad ranges are errors only where the board's program
 * would read them; damage it never reaches must parse. Load addresses are tested separately, by
 * plain address and size, against the memory map.
 */
#include "tools/image/image_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "sim/engines/image_placement.h"
#include "tests/support/elf_fixture.h"

namespace {

using flashup::ByteOrder;
using flashup::ImageError;
using flashup::parse_image;

// Headers: 0 null, 1 .text, 2 .linux, 3 the section names (the table comes last in the file).
struct Small {
  // `file.offsets` starts at the first section given to the builder, not at the null header, so
  // header 2 (.linux) has its contents at `offsets[1]`. These recorded values stay as built when
  // `bytes` is damaged, which lets the expected messages use them.
  fixture::ElfFile file;
  ByteOrder order;
  // Read from the bytes on each call, so it follows a change to the field at 32. Once that field
  // is wild, `set` would compute a position outside the file, so any `set` has to come first.
  uint32_t shoff() const { return flashup::get32(file.bytes, 32, order); }
  uint32_t field_at(uint32_t index, uint32_t field) const { return shoff() + 40 * index + field; }
  void set(uint32_t index, uint32_t field, uint32_t value) {
    flashup::put32(file.bytes, field_at(index, field), value, order);
  }
};

// The two contents differ in length and pattern, so a parser that mixes up sections or offsets is
// noticed.
Small small_image(ByteOrder order) {
  fixture::ElfSpec spec;
  spec.big_endian = order == ByteOrder::big;
  spec.sections = {{".text", fixture::pattern(16, 1), 0x700000}, {".linux", fixture::pattern(32, 2)}};
  return {fixture::build_elf(spec), order};
}

// Byte positions inside a 40-byte ELF32 section header, for use as the `field` argument of `set`.
constexpr uint32_t sh_name = 0, sh_type = 4, sh_offset = 16, sh_size = 20;

// The expected text is a function because it quotes offsets and sizes that are known only after
// the image is built.
struct BrokenCase {
  const char* what;
  std::function<void(Small&)> damage;
  std::function<std::string(const Small&)> message;  // given the damaged image
};

TEST(ImageFile, BrokenImagesNameTheHeaderAndWhatLiesOutside) {
  const std::vector<BrokenCase> cases = {
      {"header cut short", [](Small& s) { s.file.bytes.resize(40); },
       [](const Small&) { return "img.elf: the ELF header needs 0x00000034 bytes, the file has 0x00000028"; }},
      {"section table past the end", [](Small& s) { flashup::put16(s.file.bytes, 48, 5, s.order); },
       [](const Small& s) {
         // The image has four headers and its table ends the file. Claiming five makes the range 5
         // x 40 = 200 bytes long, 40 past the end.
         return fmt::format("img.elf: section header table (5 headers) 0x{:08x}..0x{:08x} lies outside the file "
                            "(0x{:08x} bytes)", s.shoff(), s.shoff() + 200, s.file.bytes.size());
       }},
      {"string table header past the end", [](Small& s) { flashup::put16(s.file.bytes, 50, 9, s.order); },
       [](const Small& s) {
         // Header 9 would start at 9 x 40 = 360 bytes into the table and end at 400, while the
         // table is only 160 bytes long.
         return fmt::format("img.elf: section header 9 (section names) 0x{:08x}..0x{:08x} lies outside the file "
                            "(0x{:08x} bytes)", s.shoff() + 360, s.shoff() + 400, s.file.bytes.size());
       }},
      {"string table past the end", [](Small& s) { s.set(3, sh_size, s.file.strtab_size + 0x100); },
       [](const Small& s) {
         return fmt::format("img.elf: section header 3 (section names): contents 0x{:08x}..0x{:08x} lie outside "
                            "the file (0x{:08x} bytes)", s.file.strtab_offset,
                            s.file.strtab_offset + s.file.strtab_size + 0x100, s.file.bytes.size());
       }},
      {"name whose NUL lies past the string table", [](Small& s) { s.set(3, sh_size, s.file.strtab_size - 1); },
       [](const Small& s) {
         // The last name takes 10 bytes with its NUL and ends the table, so a table one byte
         // shorter loses just that NUL. The names of headers 1 and 2 are still whole, which is why
         // header 3 is reported.
         return fmt::format("img.elf: section header 3: name at 0x{:08x} has no NUL inside the section names "
                            "(0x{:08x} bytes)", s.file.strtab_size - 10, s.file.strtab_size - 1);
       }},
      {"name offset past the string table", [](Small& s) { s.set(1, sh_name, 0x1000); },
       [](const Small& s) {
         return fmt::format("img.elf: section header 1: name at 0x00001000 has no NUL inside the section names "
                            "(0x{:08x} bytes)", s.file.strtab_size);
       }},
      {"contents past the end", [](Small& s) { s.set(2, sh_size, 0x100000); },
       [](const Small& s) {
         return fmt::format("img.elf: section header 2 (.linux): contents 0x{:08x}..0x{:08x} lie outside the file "
                            "(0x{:08x} bytes)", s.file.offsets[1], s.file.offsets[1] + 0x100000, s.file.bytes.size());
       }},
      {"SHT_NOBITS payload section past the end: the program reads it as contents",
       [](Small& s) { s.set(2, sh_type, flashup::sht_nobits); s.set(2, sh_size, 0x100000); },
       [](const Small& s) {
         return fmt::format("img.elf: section header 2 (.linux): contents 0x{:08x}..0x{:08x} lie outside the file "
                            "(0x{:08x} bytes)", s.file.offsets[1], s.file.offsets[1] + 0x100000, s.file.bytes.size());
       }},
      {"no section headers, the names header still read past the end",
       [](Small& s) { flashup::put16(s.file.bytes, 48, 0, s.order); flashup::put16(s.file.bytes, 50, 9, s.order); },
       [](const Small& s) {
         // A header count of 0 makes the table itself empty, but the names header is looked up by
         // its own index, so its range is still checked.
         return fmt::format("img.elf: section header 9 (section names) 0x{:08x}..0x{:08x} lies outside the file "
                            "(0x{:08x} bytes)", s.shoff() + 360, s.shoff() + 400, s.file.bytes.size());
       }},
      {"name holding a terminal escape", [](Small& s) {
         // The table starts with a NUL, so ".text" begins at 1 and these bytes replace its "t" and
         // "e". The message must show ESC as \x1b and double the backslash, so that no raw control
         // byte reaches a terminal. The oversized section below is what gets the name into a
         // message.
         s.file.bytes[s.file.strtab_offset + 2] = 0x1B;
         s.file.bytes[s.file.strtab_offset + 3] = 0x5C;
         s.set(1, sh_size, 0x100000);
       },
       [](const Small& s) {
         return fmt::format("img.elf: section header 1 (.\\x1b\\\\xt): contents 0x{:08x}..0x{:08x} lie outside "
                            "the file (0x{:08x} bytes)", s.file.offsets[0], s.file.offsets[0] + 0x100000,
                            s.file.bytes.size());
       }},
      {"contents wrapping past 4 GiB", [](Small& s) { s.set(1, sh_offset, 0xFFFFFFF0); },
       [](const Small& s) {
         // 0xFFFFFFF0 + 16 is 0x100000000. A 32-bit sum would give 0 and seem to lie inside the
         // file, so the end has to be computed in 64 bits.
         return fmt::format("img.elf: section header 1 (.text): contents 0xfffffff0..0x100000000 lie outside the "
                            "file (0x{:08x} bytes)", s.file.bytes.size());
       }},
  };
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}-endian", c.what, order == ByteOrder::big ? "big" : "little"));
      // Built anew for each case, since `damage` changes the bytes in place.
      Small image = small_image(order);
      c.damage(image);
      try {
        parse_image("img.elf", image.file.bytes);
        ADD_FAILURE() << "accepted";
      } catch (const ImageError& e) {
        EXPECT_EQ(e.what(), c.message(image));
      }
    }
  }
}

TEST(ImageFile, ReadsEveryFieldInTheImagesByteOrder) {
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    Small small = small_image(order);
    auto image = parse_image("img.elf", small.file.bytes);
    ASSERT_TRUE(image.ident_ok);
    EXPECT_EQ(image.order, order);
    // The indexes below rely on this count, so a mismatch ends the test here.
    ASSERT_EQ(image.sections.size(), 4u);
    EXPECT_EQ(image.sections[1].name, ".text");
    EXPECT_EQ(image.sections[1].addr, 0x700000u);
    EXPECT_EQ(image.sections[2].offset, small.file.offsets[1]);
    EXPECT_EQ(image.sections[3].size, small.file.strtab_size);
    auto linux_contents = image.contents(image.sections[2]);
    EXPECT_EQ(std::vector<uint8_t>(linux_contents.begin(), linux_contents.end()), fixture::pattern(32, 2));
  }
}

// What the program never reads may lie anywhere: it is no file error.
TEST(ImageFile, AcceptsWhatTheProgramDoesNotRead) {
  struct Case {
    const char* what;
    std::function<void(Small&)> change;
    bool ident_ok;
  };
  // Puts the section table far past the end of the file. Parsing succeeds only if it stops at the
  // bad identification bytes without following this offset.
  auto wild_table = [](Small& s) { flashup::put32(s.file.bytes, 32, 0xFFFFFF00, s.order); };
  // The SHT_NOBITS case is the counterpart of the rejected .linux one: the type excuses .text from
  // the range check, but not a payload section. Name offset 0 is the empty string, and a header
  // without a name has its contents left unchecked.
  const std::vector<Case> cases = {
      {"wrong magic", [&](Small& s) { s.file.bytes[1] = 'e'; wild_table(s); }, false},
      {"64-bit class", [&](Small& s) { s.file.bytes[4] = 2; wild_table(s); }, false},
      {"byte order 0", [&](Small& s) { s.file.bytes[5] = 0; wild_table(s); }, false},
      {"byte order 3", [&](Small& s) { s.file.bytes[5] = 3; wild_table(s); }, false},
      {"version 0", [&](Small& s) { s.file.bytes[6] = 0; wild_table(s); }, false},
      {"no section headers", [](Small& s) { flashup::put16(s.file.bytes, 48, 0, s.order); }, true},
      {"SHT_NOBITS program section past the end",
       [](Small& s) { s.set(1, sh_type, flashup::sht_nobits); s.set(1, sh_size, 1u << 30); }, true},
      {"unnamed header past the end", [](Small& s) { s.set(1, sh_name, 0); s.set(1, sh_offset, 0x7FFFFFFF); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Small image = small_image(ByteOrder::little);
    c.change(image);
    flashup::ImageFile parsed;
    ASSERT_NO_THROW(parsed = parse_image("img.elf", image.file.bytes));
    EXPECT_EQ(parsed.ident_ok, c.ident_ok) << parsed.ident_problem;
  }
}

TEST(ImageFile, LoadImageNamesAMissingFile) {
  try {
    flashup::load_image("/nonexistent/board.elf");
    ADD_FAILURE() << "accepted";
  } catch (const ImageError& e) {
    // Converted to `std::string` so that the text is compared; two `const char*` would be compared
    // as pointers.
    EXPECT_EQ(std::string(e.what()), "/nonexistent/board.elf: cannot open the file: No such file or directory");
  }
}

TEST(ImageFile, LoadAddressMustKeepClearOfProgramPoolAndDevices) {
  struct Case {
    uint32_t addr;
    uint64_t size;
    const char* overlaps;  // null: accepted
  };
  // Ranges exclude their end: 0x00600000 + 0xE0000 stops at 0x006E0000 and is accepted. Where a
  // range touches two regions, the lower one is expected in the message: two bytes from 0x006FFFFF
  // give the stack, two from 0x0077FFFF the program.
  const std::vector<Case> cases = {
      {0x01000000, 0x2A0000, nullptr},
      {0x00600000, 0xE0000, nullptr},  // ends right below the loader's return page
      {0x006E0FFF, 1, "the loader's return page"},
      {0x006FFFFF, 1, "the stack"},
      {0x00800000, 0x100000, nullptr},  // starts right above the pool
      {0x006FFFFF, 2, "the stack"},
      {0x0077FFFF, 2, "the program"},
      {0x007FFFFF, 1, "the memory pool"},
      {0x4FF00000, 0x100001, "the flash"},
      {0x60000050, 0x10, "the front-panel registers"},
      {0x60000054, 4, "the front-panel registers"},  // past the registers, on their page
      {0x900001E0, 4, "the status word"},
      {0x90300000, 4, "serial port C"},
      {0xA0900100, 4, "the system-control registers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("0x{:08x} + 0x{:x}", c.addr, c.size));
    if (!c.overlaps) {
      EXPECT_NO_THROW(flashup::check_load_address(c.addr, c.size));
      continue;
    }
    try {
      flashup::check_load_address(c.addr, c.size);
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& e) {
      // Looks only for the region's name after "overlaps ", leaving the rest of the message free
      // to change.
      EXPECT_NE(std::string(e.what()).find(std::string("overlaps ") + c.overlaps), std::string::npos) << e.what();
    }
  }
  // The end, 0x100001000, lies past 4 GiB; cut to 32 bits it would be 0x1000, below the start.
  EXPECT_THROW(flashup::check_load_address(0xFFFFF000, 0x2000), ImageError);
  // The size limit is inclusive: exactly `max_image_ram` bytes pass and one more throws, at an
  // address that is itself acceptable.
  EXPECT_NO_THROW(flashup::check_load_address(0x01000000, sim::max_image_ram));
  EXPECT_THROW(flashup::check_load_address(0x01000000, sim::max_image_ram + 1), ImageError);
}

}  // namespace
