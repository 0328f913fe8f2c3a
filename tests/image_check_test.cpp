#include "tools/image/image_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "board/address_map.h"
#include "sim/engines/host_engine.h"
#include "tests/support/budget.h"
#include "tests/support/byte_text.h"
#include "tests/support/elf_fixture.h"
#include "tests/support/report_schema.h"
#include "tests/support/tool_run.h"
#include "tests/support/violations.h"
#include "tests/support/violations.h"
#include "tools/image/image_builder.h"
#include "tools/image/legacy_header.h"
#include "host/json_report.h"
#include "host/numbers.h"

namespace {

using flashup::ByteOrder;
using flashup::Payload;

// Sizes of the six sections, header included for .boot and .fpga; 0 leaves a section out.
struct Sizes {
  uint32_t boot = 0x91E0, fpga = 0xDF98, uboot = 0xE664, linux_image = 0xE8C2C, rom = 0x179040, info = 0x10;
};

std::vector<Payload> payloads(const Sizes& sizes) {
  std::vector<Payload> out;
  auto with_header = [](uint32_t size, uint32_t seed) {
    if (size < 64) return fixture::pattern(size, seed);
    return flashup::wrap_in_legacy_header(fixture::pattern(size - 64, seed), "payload");
  };
  if (sizes.boot) out.push_back({".boot", with_header(sizes.boot, 1)});
  if (sizes.fpga) out.push_back({".fpga", with_header(sizes.fpga, 2)});
  if (sizes.uboot) out.push_back({".uboot", fixture::pattern(sizes.uboot, 3)});
  if (sizes.linux_image) out.push_back({".linux", fixture::pattern(sizes.linux_image, 4)});
  if (sizes.rom) out.push_back({".rom", fixture::pattern(sizes.rom, 5)});
  if (sizes.info) out.push_back({".info", flashup::default_info()});
  return out;
}

// A small stand-in for the board's program: one code section.
flashup::ImageFile small_program() {
  fixture::ElfSpec spec;
  spec.sections = {{".text", fixture::pattern(0x40, 9), 0x700000}};
  return flashup::parse_image("prog.elf", fixture::build_elf(spec).bytes);
}

std::vector<uint8_t> image_bytes(const std::vector<Payload>& p, ByteOrder order = ByteOrder::little) {
  return flashup::build_image(small_program(), p, order);
}

void corrupt(std::vector<Payload>& p, std::string_view name, size_t at) {
  for (auto& s : p)
    if (s.name == name) s.bytes[at] ^= 0x01;
}

TEST(PayloadCheck, FitAndEveryReasonForUnfit) {
  struct Case {
    const char* what;
    std::vector<Payload> payload;
    const char* problem;  // null: fit
  };
  auto with = [](auto change) {
    Sizes s;
    change(s);
    return payloads(s);
  };
  auto bad_magic = payloads({});
  corrupt(bad_magic, ".fpga", 0);
  auto bad_crc = payloads({});
  corrupt(bad_crc, ".boot", 0x1000);
  auto short_size_field = payloads({});
  flashup::put32(short_size_field[0].bytes, 12, 0x10000, ByteOrder::big);

  const std::vector<Case> cases = {
      {"all six sections", payloads({}), nullptr},
      {"no .boot and no .fpga", with([](Sizes& s) { s.boot = s.fpga = 0; }), nullptr},
      {".linux missing", with([](Sizes& s) { s.linux_image = 0; }),
       ".linux is missing: the program stops with \"Bad Image !!\""},
      {"code area ends at the end of the flash",
       with([](Sizes& s) { s.uboot = s.linux_image = 0x10; s.rom = 0x3DFFA0; }), nullptr},
      {"code area one padded step too big", with([](Sizes& s) { s.uboot = s.linux_image = 0x10; s.rom = 0x3DFFA1; }),
       "the code area ends at 0x00400010, past the end of the 0x00400000-byte flash"},
      {".fpga fills its sector", with([](Sizes& s) { s.fpga = 0x10000; }), nullptr},
      {".fpga one byte too big", with([](Sizes& s) { s.fpga = 0x10001; }),
       ".fpga: 0x00010001 bytes, more than the 0x00010000-byte FPGA area"},
      {".boot data fills the boot area", with([](Sizes& s) { s.boot = 0xE040; }), nullptr},
      {".boot data odd, rounded up to the area", with([](Sizes& s) { s.boot = 0xE03F; }), nullptr},
      {".boot data odd, rounded up past the area", with([](Sizes& s) { s.boot = 0xE041; }),
       ".boot: boot data 0x0000e002 bytes, more than the 0x0000e000-byte boot area"},
      {".boot shorter than its header", with([](Sizes& s) { s.boot = 63; }),
       ".boot: 0x0000003f bytes, shorter than its 0x40-byte header"},
      {".fpga header magic wrong", bad_magic, ".fpga: header magic 0x26051956, expected 0x27051956"},
      {".boot data CRC wrong", bad_crc, ".boot: stored data CRC"},
      {".boot header data size too big", short_size_field,
       ".boot: header data size 0x00010000 exceeds the 0x000091a0 data bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto check = flashup::check_payload(flashup::parse_image("img.elf", image_bytes(c.payload)));
    std::string all;
    for (const auto& p : check.problems) all += p + "\n";
    if (!c.problem) {
      EXPECT_TRUE(check.fit()) << all;
    } else {
      ASSERT_EQ(check.problems.size(), 1u) << all;
      EXPECT_EQ(check.problems[0].rfind(c.problem, 0), 0u) << all;
    }
  }
}

TEST(PayloadCheck, ShowsTheCodeAreaLayout) {
  auto check = flashup::check_payload(flashup::parse_image("img.elf", image_bytes(payloads({}), ByteOrder::big)));
  std::string all;
  for (const auto& l : check.lines) all += l + "\n";
  EXPECT_EQ(all,
            "  .boot   0x000091e0 bytes, boot data 0x000091a0 of 0x0000e000, magic ok, data CRC "
            + fmt::format("0x{:08x}", flashup::crc32_of(fixture::pattern(0x91A0, 1))) + " ok\n"
            "  .fpga   0x0000df98 bytes, 0x0000df98 of 0x00010000, magic ok, data CRC "
            + fmt::format("0x{:08x}", flashup::crc32_of(fixture::pattern(0xDF58, 2))) + " ok\n"
            "  .uboot  0x0000e664 bytes, flash 0x00020030, padded 0x0000e670\n"
            "  .linux  0x000e8c2c bytes, flash 0x0002e6a0, padded 0x000e8c30\n"
            "  .rom    0x00179040 bytes, flash 0x001172d0, padded 0x00179040\n"
            "  .info   0x00000010 bytes, flash 0x00290310, padded 0x00000010\n"
            "  code area 0x00020000..0x00290320 of 0x00400000 bytes of flash\n");
}

TEST(PayloadCheck, CodeAreaEndIsSummedWithoutWrapping) {
  // Sizes as a header may declare them (the file need not hold the bytes for the check), on the worked example:
  // .uboot at 0x20030, .linux 0xE8C30 and .rom 0x179040 padded, .info 0x10, so .info starts at 0x290310.
  struct Case {
    const char* section;
    uint32_t size;
    uint64_t end;
  };
  const Case cases[] = {
      {".rom", 0xFFFFFF00, 0x1001171E0},   // 32-bit sum 0x1171E0: inside the flash
      {".uboot", 0xFFFFFFF8, 0x100281CB0},  // padded size 2^32, 0 in 32 bits
      {".info", 0xFFD6FCF0, 0x100000000},   // an end of exactly 2^32
      {".info", 0xFFD6FCE0, 0xFFFFFFF0},    // the last end 32 bits can hold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of 0x{:08x} bytes", c.section, c.size));
    auto image = flashup::parse_image("img.elf", image_bytes(payloads({})));
    for (auto& s : image.sections)
      if (s.name == c.section) s.size = c.size;
    auto check = flashup::check_payload(image);
    ASSERT_FALSE(check.lines.empty());
    EXPECT_EQ(check.lines.back(), fmt::format("  code area 0x00020000..0x{:08x} of 0x00400000 bytes of flash", c.end));
    ASSERT_FALSE(check.fit());
    EXPECT_EQ(check.problems.back(), fmt::format("the code area ends at 0x{:08x}, past the end of the 0x00400000-byte "
                                                 "flash: the program stops with \"Image and flash size are "
                                                 "incompatible !!\"", c.end));
  }
}

TEST(PayloadCheck, AHeaderTheProgramRejectsIsUnfit) {
  auto bytes = image_bytes(payloads({}));
  bytes[4] = 2;
  auto check = flashup::check_payload(flashup::parse_image("img.elf", bytes));
  ASSERT_EQ(check.problems.size(), 1u);
  EXPECT_EQ(check.problems[0], "the program rejects the ELF header (EI_CLASS is 2, not 1 (32-bit)) and stops with "
                               "\"Bad Image !!\"");
}

TEST(ImageList, ExitStatusSaysFitUnfitOrFileError) {
  fixture::ScratchDir dir("list");
  Sizes no_linux;
  no_linux.linux_image = 0;
  auto fit = dir.write("fit.elf", image_bytes(payloads({})));
  auto unfit = dir.write("unfit.elf", image_bytes(payloads(no_linux)));
  auto cut = image_bytes(payloads({}));
  cut.resize(cut.size() - 1);
  auto broken = dir.write("broken.elf", cut);
  struct Case {
    std::filesystem::path path;
    uint32_t addr;
    int status;
    std::string last_out_line, err;
  };
  const std::vector<Case> cases = {
      {fit, default_image_addr, 0, "fit for an update", ""},
      {unfit, default_image_addr, 1,
       "not fit for an update: .linux is missing: the program stops with \"Bad Image !!\"", ""},
      {broken, default_image_addr, 2, "", fmt::format("{}: section header table", broken.string())},
      {dir.path() / "none.elf", default_image_addr, 2, "",
       (dir.path() / "none.elf").string() + ": cannot open the file"},
      {fit, pool_base, 2, "", fmt::format("load address 0x{:08x}: the image", pool_base)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + fmt::format(" at 0x{:08x}", c.addr));
    std::ostringstream out, err;
    EXPECT_EQ(flashup::list_image(c.path, c.addr, out, err, false), c.status);
    std::string text = out.str();
    if (c.last_out_line.empty()) {
      EXPECT_EQ(text, "");
    } else {
      ASSERT_FALSE(text.empty());
      text.pop_back();
      EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.last_out_line);
    }
    EXPECT_EQ(err.str().rfind(c.err, 0), 0u) << err.str();

    // --json: the same verdict, in a report that fits its schema; nothing on stdout for a file error.
    std::ostringstream json_out, json_err;
    EXPECT_EQ(flashup::list_image(c.path, c.addr, json_out, json_err, false, true), c.status);
    if (c.status == 2) {
      EXPECT_EQ(json_out.str(), "");
      continue;
    }
    auto report = nlohmann::json::parse(json_out.str());
    EXPECT_EQ(fixture::schema_errors(report), "");
    EXPECT_EQ(report["ok"], c.status == 0);
    EXPECT_EQ(report["fit"], c.status == 0);
    EXPECT_EQ(report["inputs"]["image"]["sha256"], flashup::sha256_hex(flashup::read_file(c.path)));
  }
}

// `image list` and a run of the same file on the board must come to the same verdict. The images are small
// payloads (code area in one sector) changed at the edges that decide; `fit` and `stop` are worked out from
// the board's figures: 4 MiB of flash, code area from 0x20030 in 16-byte units, a 0x80000-byte pool at 0x780000
// that holds one 52-byte record per named section and then the 0x10000-byte sector buffer, and in which no
// block may end on the pool's end.
struct AgreementCase {
  const char* name;
  std::function<void(fixture::UpdatePayload&)> change;
  uint32_t named_sections;  // 0: as built (six payload sections and the name table); else filled up to this
  bool fit;
  std::string stop;         // what the run's console ends with when the image is not fit
};

void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

class ListAndRun : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(ListAndRun, ComeToTheSameVerdict) {
  const AgreementCase& c = GetParam();
  fixture::UpdatePayload payload{.boot = 0x240, .fpga = 0x180, .uboot = 0x123, .linux_ = 0x456, .rom = 0x789};
  c.change(payload);
  fixture::ElfSpec spec{.sections = fixture::update_sections(payload)};
  const auto built = static_cast<uint32_t>(spec.sections.size()) + 1;  // and the name table
  for (uint32_t n = built; n < c.named_sections; ++n) spec.sections.push_back({".x", {}});
  std::vector<uint8_t> bytes = fixture::build_elf(spec).bytes;

  fixture::ScratchDir dir("agree");
  std::ostringstream out, err;
  int listed = flashup::list_image(dir.write("image.elf", bytes), default_image_addr, out, err, false);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(listed, c.fit ? 0 : 1) << out.str().substr(out.str().rfind("payload:"));

  sim::reset_program_state();
  sim::BoardSettings settings = fixture::budgeted(fixture::update_run_s);
  settings.baud = 10'000'000;  // the listing of thousands of sections, quickly; the bytes are the same
  sim::Board board(settings);
  board.load(default_image_addr, bytes);
  sim::RunEnd end = sim::run_program(board, default_image_addr);
  EXPECT_TRUE(testutil::no_violations(board));
  EXPECT_EQ(sim::reached_code_ok(end.outcome), c.fit) << sim::outcome_name(end.outcome) << " " << end.detail;
  const std::string& console = board.port_c().bytes();
  if (!c.fit) {
    EXPECT_TRUE(console.ends_with(c.stop)) << testutil::escaped(console.substr(console.size() - 60));
  }
}

// .uboot, .linux and .info take 0x130, 0x460 and 0x10 bytes padded: this much is left for .rom.
constexpr uint32_t rom_room = 0x400000 - 0x20030 - 0x130 - 0x460 - 0x10;

INSTANTIATE_TEST_SUITE_P(
    Images, ListAndRun,
    ::testing::Values(
        AgreementCase{"small", [](auto&) {}, 0, true, ""},
        AgreementCase{"code_area_up_to_the_flash_end", [](auto& p) { p.rom = rom_room; }, 0, true, ""},
        AgreementCase{"code_area_one_byte_past", [](auto& p) { p.rom = rom_room + 1; }, 0, false,
                      "Image and flash size are incompatible !!\r\r\n"},
        AgreementCase{"empty_info_at_a_sector_end",
                      [](auto& p) {
                        p.uboot = p.linux_ = 0x10;
                        p.rom = 0x20000 - 0x50;
                        p.info = 0;
                      },
                      0, true, ""},
        AgreementCase{"no_linux", [](auto& p) { p.linux_.reset(); }, 0, false, "Bad Image !!\r\r\n"},
        AgreementCase{"fpga_a_byte_too_big", [](auto& p) { p.fpga = 0x10001; }, 0, false,
                      "\r\r\nFPGA image too big !!\r\r\n"},
        AgreementCase{"boot_data_fills_the_area", [](auto& p) { p.boot = 64 + 0xE000; }, 0, true, ""},
        AgreementCase{"boot_data_rounded_past_the_area", [](auto& p) { p.boot = 64 + 0xE001; }, 0, false,
                      "\r\r\nboot too big !!\r\r\n"},
        // 52 x 8822 + 0x10000 = 0x7FFF8 fits below 0x80000; one record more and the sector buffer does not.
        AgreementCase{"records_and_sector_buffer_fit", [](auto&) {}, 8822, true, ""},
        AgreementCase{"sector_buffer_does_not_fit", [](auto&) {}, 8823, false, "Out of memory 80002c 800000"},
        // 52 x 10083 = 0x8001C: the records alone do not fit.
        AgreementCase{"records_do_not_fit", [](auto&) {}, 10083, false, "Out of memory 80001c 800000"}),
    [](const auto& info) { return std::string(info.param.name); });

// The listing the program prints, as readelf sees the same file: name, address, image address + offset, size.
std::string listing_from_readelf(const std::filesystem::path& path, uint32_t addr) {
  auto listed = fixture::run_tool({"readelf", "-S", "-W", path.string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  std::string expected = "        SECTION  LMA         OFFSET      SIZE\r\n";
  std::regex line(R"(\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]{8}) ([0-9a-f]{6,8}) ([0-9a-f]{6,8}))");
  std::istringstream in(listed.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    expected += fmt::format("{:>15}  0x{:08x}  0x{:08x}  0x{:08x}\r\n\r", m[1].str(), std::stoul(m[2], nullptr, 16),
                            addr + std::stoul(m[3], nullptr, 16), std::stoul(m[4], nullptr, 16));
  }
  return expected;
}

TEST(ImageList, ProgramListingMatchesReadelfInBothByteOrders) {
  if (!std::filesystem::exists(FLASHUP_UPDATER_ELF))
    GTEST_SKIP() << "build the board's program first: " << FLASHUP_UPDATER_ELF;
  fixture::ScratchDir dir("listing");
  auto boot = dir.write("boot.img", flashup::wrap_in_legacy_header(fixture::pattern(0x1234, 1), "boot loader"));
  // Little-endian: objcopy adds the section to the board's program.
  auto little = dir.path() / "little.elf";
  auto made = fixture::run_tool({"arm-none-eabi-objcopy", "--add-section", ".boot=" + boot.string(),
                                 "--set-section-flags", ".boot=contents,readonly", FLASHUP_UPDATER_ELF,
                                 little.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // Big-endian: objcopy cannot turn the program around, so the builder does.
  auto big = dir.write("big.elf", flashup::build_image(flashup::load_image(FLASHUP_UPDATER_ELF), payloads({}),
                                                       ByteOrder::big));
  for (const auto& path : {little, big}) {
    for (uint32_t addr : {default_image_addr, 0x02345670u}) {
      SCOPED_TRACE(path.filename().string() + fmt::format(" at 0x{:08x}", addr));
      auto listing = flashup::firmware_listing(flashup::load_image(path), addr);
      EXPECT_TRUE(testutil::same_bytes(listing_from_readelf(path, addr), listing));
    }
  }
}

}  // namespace
