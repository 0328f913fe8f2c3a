/*
 * Builds update images from patterned payloads and the board's program, and checks them byte by
 * byte and with outside readers, readelf and dumpimage. In the tests that build files, Inputs
 * supplies the contents, write_inputs() stores them in a scratch directory and returns the
 * options, and build_image_file() turns those into the output. Other tests call payload_contents()
 * or default_info() in memory, or hand a parsed program to build_image() without payloads.
 * Refusals are checked through the text of the ImageError, so rewording a message means changing a
 * test.
 */
#include "tools/image/image_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

#include "tests/support/byte_compare.h"
#include "tests/support/elf_fixture.h"
#include "tests/support/tool_run.h"
#include "tools/image/legacy_header.h"
#include "host/numbers.h"

namespace {

using flashup::ByteOrder;

// The sizes are not free to change: the limit in RefusesPayloadsOverTheirAreas is worked out from
// those of uboot and linux_image.
struct Inputs {
  std::vector<uint8_t> boot = fixture::pattern(0x91A1, 1);  // raw: gets a header, odd length on purpose
  std::vector<uint8_t> fpga = fixture::pattern(0x3F58, 2);  // raw: gets a header
  std::vector<uint8_t> uboot = fixture::pattern(0xE664, 3);
  std::vector<uint8_t> linux_image = fixture::pattern(0x12C2C, 4);
  std::vector<uint8_t> rom = fixture::pattern(0x9040, 5);
};

// Writes the five payload files and only names the output, which does not exist until a build
// succeeds or a test puts a file there. A test changes the returned options, or the inputs
// beforehand, to set up its case.
flashup::BuildOptions write_inputs(const fixture::ScratchDir& dir, const Inputs& in) {
  flashup::BuildOptions o;
  o.output = dir.path() / "update.elf";
  o.program = FLASHUP_UPDATER_ELF;
  o.boot = dir.write("boot.bin", in.boot);
  o.fpga = dir.write("fpga.bin", in.fpga);
  o.uboot = dir.write("uboot.bin", in.uboot);
  o.linux_image = dir.write("linux.bin", in.linux_image);
  o.rom = dir.write("rom.bin", in.rom);
  return o;
}

// Lines of `readelf -S -W`: index, name, address, offset and size of every section header.
struct Listed {
  unsigned index;
  std::string name;
  uint32_t addr, offset, size;
};

// Lines that do not look like a section header are skipped. The name may be empty, as it is for
// section 0, so that the list starts at index 0 and callers can use a section's number as its
// position. The index is decimal, the other numbers are hexadecimal.
std::vector<Listed> readelf_sections(const std::string& text) {
  std::vector<Listed> out;
  std::regex line(R"(\[\s*(\d+)\]\s+(\S*)\s+\S+\s+([0-9a-f]{8}) ([0-9a-f]{6,8}) ([0-9a-f]{6,8}))");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    out.push_back({static_cast<unsigned>(std::stoul(m[1])), m[2], static_cast<uint32_t>(std::stoul(m[3], nullptr, 16)),
                   static_cast<uint32_t>(std::stoul(m[4], nullptr, 16)),
                   static_cast<uint32_t>(std::stoul(m[5], nullptr, 16))});
  }
  return out;
}

class ImageBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp() keeps the test body from running, so the tests of this fixture can rely
    // on the program file being there.
    if (!std::filesystem::exists(FLASHUP_UPDATER_ELF))
      GTEST_SKIP() << "build the board's program first: " << FLASHUP_UPDATER_ELF;
  }
  fixture::ScratchDir dir{"build"};
};

// Both byte orders: binutils reads the result without a word, with the payload where it belongs and the
// program's headers, sections and symbols exactly as they were.
TEST_F(ImageBuild, ReadelfReadsBothByteOrdersCleanly) {
  Inputs in;
  auto options = write_inputs(dir, in);
  auto original = fixture::run_tool({"readelf", "-S", "-l", "-s", "-W", FLASHUP_UPDATER_ELF});
  ASSERT_EQ(original.status, 0) << original.err;
  auto original_sections = readelf_sections(original.out);
  // In the order of payload_section_names, since the loop below uses one index for both. The raw
  // boot and FPGA data are expected with a header around them, and the comparison requires that
  // wrapping the same bytes twice gives the same result.
  const std::vector<std::vector<uint8_t>> contents = {
      flashup::wrap_in_legacy_header(in.boot, "boot loader"), flashup::wrap_in_legacy_header(in.fpga, "FPGA image"),
      in.uboot, in.linux_image, in.rom, flashup::default_info()};

  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    SCOPED_TRACE(order == ByteOrder::big ? "big-endian" : "little-endian");
    options.order = order;
    // Both rounds write to the same path, so the second build also has to replace an existing
    // output.
    flashup::build_image_file(options);
    auto listed = fixture::run_tool({"readelf", "-h", "-S", "-W", options.output.string()});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    EXPECT_NE(listed.out.find(order == ByteOrder::big ? "big endian" : "little endian"), std::string::npos);
    auto sections = readelf_sections(listed.out);
    // The six payload sections are appended after the program's own, which is why the old indexes
    // stay valid.
    ASSERT_EQ(sections.size(), original_sections.size() + 6);

    // The program's sections keep their index, address and (but for the names) their offset and size.
    for (const auto& o : original_sections) {
      const auto& s = sections[o.index];
      EXPECT_EQ(s.name, o.name);
      EXPECT_EQ(s.addr, o.addr) << o.name;
      // The table of section names gains six names, so its size and place may change.
      if (o.name != ".shstrtab") {
        EXPECT_EQ(s.offset, o.offset) << o.name;
        EXPECT_EQ(s.size, o.size) << o.name;
      }
    }
    auto image = flashup::read_file(options.output);
    uint32_t previous_end = 0;  // the end of the program's contents
    // .bss takes up no bytes in the file, so counting its size would put the end too far back. The
    // name table is left out because it moves.
    for (const auto& o : original_sections)
      if (o.name != ".shstrtab" && o.name != ".bss") previous_end = std::max(previous_end, o.offset + o.size);
    for (size_t k = 0; k < 6; ++k) {
      const auto& s = sections[original_sections.size() + k];
      SCOPED_TRACE(s.name);
      EXPECT_EQ(s.name, flashup::payload_section_names[k]);
      EXPECT_EQ(s.addr, 0u);
      EXPECT_EQ(s.offset % 0x8000, 0u);
      // Strictly greater, so at least one byte lies between two sections. The check that follows
      // wants all of these bytes zero and so also catches remains of a table that has moved.
      EXPECT_GT(s.offset, previous_end);
      // zero bytes between the sections
      EXPECT_TRUE(
          std::all_of(image.begin() + previous_end, image.begin() + s.offset, [](uint8_t b) { return b == 0; }));
      previous_end = s.offset + s.size;
      EXPECT_TRUE(fixture::same_bytes(std::span(image).subspan(s.offset, s.size), contents[k]));
    }
    // Program headers, symbols and sections as before; only the section names and the table have moved.
    auto again = fixture::run_tool({"readelf", "-l", "-s", "-W", options.output.string()});
    auto before = fixture::run_tool({"readelf", "-l", "-s", "-W", FLASHUP_UPDATER_ELF});
    // readelf prints decoded values, so equal text for either byte order means that the fields it
    // shows were turned correctly, not merely copied.
    EXPECT_EQ(again.out, before.out);
    EXPECT_EQ(again.err, "");
    // Everything readelf shows reads without a word, the build attributes as the program has them.
    auto all = fixture::run_tool({"readelf", "-a", "-W", options.output.string()});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(all.out.find("Warning"), std::string::npos);
    auto attributes = fixture::run_tool({"readelf", "-A", options.output.string()});
    auto original_attributes = fixture::run_tool({"readelf", "-A", FLASHUP_UPDATER_ELF});
    EXPECT_NE(original_attributes.out.find("Tag_CPU_arch"), std::string::npos);
    EXPECT_EQ(attributes.out, original_attributes.out);
    EXPECT_EQ(attributes.err, "");
  }
}

TEST_F(ImageBuild, WrappedHeadersAreReadByDumpimage) {
  Inputs in;
  // dumpimage serves as an independent reader of the header. The size it lists must be that of the
  // raw data, 37281 bytes for the odd-sized boot loader, without header or rounding.
  for (auto [name, data] : {std::pair{"boot loader", in.boot}, std::pair{"FPGA image", in.fpga}}) {
    auto wrapped = flashup::wrap_in_legacy_header(data, name);
    auto file = dir.write("wrapped.img", wrapped);
    auto listed = fixture::run_tool({"dumpimage", "-l", file.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(fmt::format("Image Name:   {}\n", name)), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("ARM"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("(uncompressed)"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(fmt::format("Data Size:    {} Bytes", data.size())), std::string::npos) << listed.out;
    EXPECT_TRUE(flashup::has_valid_legacy_header(wrapped));
  }
}

TEST(ImagePayload, KeepsAValidHeaderAndWrapsEverythingElse) {
  auto data = fixture::pattern(0x200, 7);
  auto valid = flashup::wrap_in_legacy_header(data, "kept as it is");
  auto bad_crc = valid;
  bad_crc[4] ^= 1;  // magic right, header CRC wrong
  // Shorter than the 64-byte header, so the check for a valid header must cope with input that
  // ends too early.
  auto short_input = fixture::pattern(10, 8);

  for (const char* name : {".boot", ".fpga"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fixture::same_bytes(flashup::payload_contents(name, valid), valid));
    for (const auto& input : {bad_crc, short_input, data}) {
      auto out = flashup::payload_contents(name, input);
      // The input is kept whole behind the new header. For bad_crc that includes its broken
      // header: 0x240 bytes become 0x280, and the data CRC covers all 0x240.
      ASSERT_EQ(out.size(), input.size() + 64);
      EXPECT_TRUE(flashup::has_valid_legacy_header(out));
      EXPECT_TRUE(fixture::same_bytes(std::span(out).subspan(64), input));
      EXPECT_EQ(flashup::read_legacy_header(out)->data_crc, flashup::crc32_of(input));
    }
  }
  // Only .boot and .fpga get a header.
  EXPECT_TRUE(fixture::same_bytes(flashup::payload_contents(".uboot", data), data));
}

TEST(ImagePayload, DefaultInfoIsCodeOkPaddedTo16) {
  // Seven characters and nine zero bytes.
  const std::vector<uint8_t> expected = {'C', 'O', 'D', 'E', ' ', 'O', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(fixture::same_bytes(flashup::default_info(), expected));
}

TEST_F(ImageBuild, AFailedBuildLeavesTheOldOutputAlone) {
  Inputs in;
  auto options = write_inputs(dir, in);
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  // Stands for the result of an earlier build at the output path.
  dir.write("update.elf", old);
  options.rom = dir.path() / "missing.bin";
  try {
    flashup::build_image_file(options);
    ADD_FAILURE() << "built";
  } catch (const flashup::ImageError& e) {
    EXPECT_EQ(std::string(e.what()), options.rom.string() + ": cannot open the file: No such file or directory");
  }
  EXPECT_TRUE(fixture::same_bytes(flashup::read_file(options.output), old));
  // The five payload files and the old update.elf. A seventh entry would mean that the failed
  // build left a temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 6);
}

// `image build` refuses a payload the program would stop at, naming its file and the limit, and writes nothing;
// one byte less is built.
TEST_F(ImageBuild, RefusesPayloadsOverTheirAreas) {
  // The sum starts at 0x20000 with 0x30 bytes of directory. Padded to 16, .uboot takes 0xE670 and
  // .linux 0x12C30, which leads to 0x412D0; this .rom then reaches 0x3FFFF0 and the 16 bytes of
  // .info end at 0x400000. Other default sizes in Inputs need another value here.
  constexpr uint32_t rom_to_flash_end = 0x3BED20;  // the code area then ends exactly at the end of the flash
  struct Case {
    const char* what;
    std::function<void(Inputs&)> grow;
    std::string file;
    std::string limit;  // the message after the file's name; empty: built
  };
  // Each limit is tried from both sides. Boot data of 0xDFFF bytes is rounded up to 0xE000 and
  // just fits, while 0xE001 becomes 0xE002. FPGA data of 0xFFC0 bytes fills the sector exactly
  // with its 64-byte header. One more byte of .rom costs a full step of 16, from 0x3BED20 to
  // 0x3BED30.
  const std::vector<Case> cases = {
      {"boot data odd, rounded up past the area", [](Inputs& in) { in.boot.resize(0xDFFF); }, "boot.bin", ""},
      {"boot data one byte over", [](Inputs& in) { in.boot.resize(0xE001); }, "boot.bin",
       "(.boot): boot data of 0x0000e001 bytes (0x0000e002 written), more than the 0x0000e000-byte boot area"},
      {"FPGA image filling its sector", [](Inputs& in) { in.fpga.resize(0xFFC0); }, "fpga.bin", ""},
      {"FPGA image one byte over", [](Inputs& in) { in.fpga.resize(0xFFC1); }, "fpga.bin",
       "(.fpga): 0x00010001 bytes with its header, more than the 0x00010000-byte FPGA sector"},
      {"code area ending at the end of the flash", [](Inputs& in) { in.rom.resize(rom_to_flash_end); }, "rom.bin", ""},
      {"code area one padded step past it", [](Inputs& in) { in.rom.resize(rom_to_flash_end + 1); }, "rom.bin",
       "(.rom) 0x003bed30, .info 0x00000010 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in;
    c.grow(in);
    auto options = write_inputs(dir, in);
    // A case that succeeds leaves an output behind; without this the check that nothing was
    // written would find the old file.
    std::filesystem::remove(options.output);
    if (c.limit.empty()) {
      EXPECT_NO_THROW(flashup::build_image_file(options));
      continue;
    }
    try {
      flashup::build_image_file(options);
      ADD_FAILURE() << "built";
    } catch (const flashup::ImageError& e) {
      std::string message = e.what();
      std::string expected = (dir.path() / c.file).string() + " " + c.limit;
      // The file's name and limit open the message for a single payload, but close it when the
      // code area is too long, as that message lists several sections.
      EXPECT_TRUE(message.starts_with(expected) || message.ends_with(expected)) << message;
    }
    EXPECT_FALSE(std::filesystem::exists(options.output));
  }
}

// Build attributes whose lengths do not add up cannot be turned to the other byte order: refused, naming the
// section; in the program's own order they are carried over as they are.
TEST_F(ImageBuild, RefusesBuildAttributesItCannotTurn) {
  auto bytes = flashup::read_file(FLASHUP_UPDATER_ELF);
  auto program = flashup::parse_image("prog.elf", bytes);
  auto found = std::ranges::find_if(program.sections, [](const auto& s) { return s.name == ".ARM.attributes"; });
  ASSERT_NE(found, program.sections.end());
  // A copy, because assigning to program below invalidates the iterator.
  const flashup::ElfSection attributes = *found;
  // The length field follows the one-byte format version at the start of the section, so at most
  // size - 1 bytes are left for it. Writing size makes it run one byte past the end.
  flashup::put32(bytes, attributes.offset + 1, attributes.size, program.order);  // one byte longer than the section
  program = flashup::parse_image("prog.elf", bytes);
  ByteOrder other = program.order == ByteOrder::big ? ByteOrder::little : ByteOrder::big;
  try {
    flashup::build_image(program, {}, other);
    ADD_FAILURE() << "built";
  } catch (const flashup::ImageError& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("prog.elf: section header {} (.ARM.attributes): build attributes at 0x{:08x}: subsection "
                          "length 0x{:x}; they cannot be turned to the other byte order",
                          attributes.index, attributes.offset + 1, attributes.size));
  }
  EXPECT_NO_THROW(flashup::build_image(program, {}, program.order));
}

TEST(ImageBuildProgram, RejectsAProgramThatIsNoUsableElf) {
  fixture::ElfSpec with_boot;
  with_boot.sections = {{".text", fixture::pattern(16, 1), 0x700000}, {".boot", fixture::pattern(16, 2)}};
  fixture::ElfSpec wrong_class;
  // Byte 4 of the identification is EI_CLASS, and 2 means a 64-bit file.
  wrong_class.ident[4] = 2;
  struct Case {
    fixture::ElfSpec spec;
    const char* message;
  };
  const std::vector<Case> cases = {
      {with_boot, "prog.elf: already has a section named .boot"},
      {wrong_class, "prog.elf: not an ELF32 program file: EI_CLASS is 2, not 1 (32-bit)"},
  };
  for (const auto& c : cases) {
    // Parsing stands outside the try block: both programs must be accepted here and refused only
    // by build_image(). The clash over .boot is reported even though no payload is passed.
    auto program = flashup::parse_image("prog.elf", fixture::build_elf(c.spec).bytes);
    try {
      flashup::build_image(program, {}, ByteOrder::little);
      ADD_FAILURE() << "built";
    } catch (const flashup::ImageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
