// The flash read as the board's layout: a flash an update left is consistent and holds the image; damage to
// any one area is reported for that area alone; `flash show` and `flash diff` say so in their exit status.
#include "tools/layout/flash_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/elf_fixture.h"
#include "host/json_report.h"
#include "tests/support/flash_fixture.h"
#include "tests/support/report_schema.h"
#include "tests/support/tool_run.h"
#include "tools/image/image_file.h"

namespace {

using flashup::FlashArea;

// Built on the first call and kept for the whole run, as in updated_flash() and areas(), so the
// tests share one image. The reference is const: a test that wants damaged bytes takes its own
// copy first.
const std::vector<uint8_t>& image_bytes() {
  static const std::vector<uint8_t> image = fixture::small_update_image();
  return image;
}

// Derived from the same bytes that areas() parses, which is why the comparison with the image has
// to succeed until a test changes something.
const std::vector<uint8_t>& updated_flash() {
  static const std::vector<uint8_t> flash = fixture::flash_after_update(image_bytes());
  return flash;
}

// Tests pass the address of this object to decode_flash(), so it needs static storage. Passing
// null instead leaves the image out, and the flash is judged by its layout alone.
const flashup::ImageAreas& areas() {
  static const flashup::ImageAreas a = flashup::image_areas(flashup::parse_image("small.elf", image_bytes()));
  return a;
}

// One line per problem, prefixed with the area's name, and an empty string when there is none. The
// damage test searches this text for its messages, so a mismatch with the image must be listed
// among an area's problems too.
std::string problems_of(const flashup::FlashLayout& l) {
  std::string out;
  for (const auto& a : l.areas)
    for (const auto& p : a.problems) out += std::string(flashup::flash_area_name(a.area)) + ": " + p + "\n";
  return out;
}

TEST(FlashLayout, AFlashAnUpdateLeftIsConsistentAndHoldsTheImage) {
  auto l = flashup::decode_flash(updated_flash(), &areas());
  EXPECT_TRUE(l.consistent()) << problems_of(l);
  for (FlashArea a : {FlashArea::boot, FlashArea::fpga, FlashArea::code})
    EXPECT_EQ(l.area(a).matches_image, true) << flashup::flash_area_name(a);
  EXPECT_TRUE(l.fpga_valid);
  ASSERT_TRUE(l.directory_valid);
  EXPECT_EQ(l.code_end, fixture::small_code_end);
  // The entries follow each other without a gap: 0x20830 plus the padded size 0x4000 gives
  // 0x24830, the offset the JSON test below expects for directory[2].
  EXPECT_EQ(l.directory[1].flash_offset, 0x20830u);
  EXPECT_EQ(l.directory[1].padded_size, 0x4000u);
  EXPECT_EQ(l.directory[1].load_addr, 0x8000u);
  // The code area runs on to the end of the sector that holds the last code byte, not just to
  // code_end. The area after the code starts right there, at 0x30000.
  EXPECT_EQ(l.area(FlashArea::code).end, 0x30000u);
  EXPECT_EQ(l.area(FlashArea::after_code).start, 0x30000u);
  // Recounted here over 0x0000 to 0xDFFF, which is sectors 0 to 6. Sector 7 starts at 0xE000 and
  // is left out, since it has a flag of its own.
  EXPECT_EQ(l.boot_not_erased, static_cast<uint32_t>(std::ranges::count_if(
                                   std::span(updated_flash()).first(0xE000), [](uint8_t b) { return b != 0xFF; })));
  EXPECT_TRUE(flashup::decode_flash(updated_flash()).consistent());
}

TEST(FlashLayout, DamageToOneAreaIsReportedForThatArea) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    FlashArea area;
    bool seen_without_image;  // the layout alone shows it; otherwise only the image's bytes do
    // A part of the expected text, looked up in the output of problems_of().
    const char* message;
  };
  // The bounds and the value are captured by copy because the returned function runs after this
  // call has ended. The range is half-open: fill(0, 0xE000, 0xFF) leaves the byte at 0xE000 alone.
  auto fill = [](uint32_t from, uint32_t to, uint8_t v) {
    return [=](std::vector<uint8_t>& f) { std::fill(f.begin() + from, f.begin() + to, v); };
  };
  // Flipping a bit changes the byte whatever it held, so the damage is certain to be there.
  auto flip = [](uint32_t at) { return [=](std::vector<uint8_t>& f) { f[at] ^= 0x01; }; };
  // Offsets below 0x10000 lie in eight sectors of 0x2000 bytes, later ones in sectors of 0x10000
  // bytes numbered 7 + offset / 0x10000. So 0x7000 is the middle of sector 3, and 0x200000 is in
  // sector 7 + 32 = 39. The flip at 0x20014 turns the .linux offset 0x20830 into 0x20831, because
  // the lowest byte of the word is stored first.
  const Case cases[] = {
      {"boot area erased", fill(0, 0xE000, 0xFF), FlashArea::boot, true, "no boot loader"},
      {"boot area's last sector erased", fill(0xC000, 0xE000, 0xFF), FlashArea::boot, true,
       "erased from 0x00c000 to the end"},
      {"boot sectors 0-2 and half of 3 erased", fill(0, 0x7000, 0xFF), FlashArea::boot, true, "sector 0 is erased"},
      {"boot sector 2 erased, 3 on written", fill(0x4000, 0x6000, 0xFF), FlashArea::boot, true,
       "sector 2 is erased but sector 6 after it holds data"},
      {"the zero pad's last words erased", fill(0xDFF0, 0xE000, 0xFF), FlashArea::boot, true, "erased from 0x00dff0"},
      {"a boot loader byte", flip(0x100), FlashArea::boot, false,
       "differs from the image's boot loader (zero-padded) at 0x000100"},
      {"FPGA sector erased", fill(0x10000, 0x20000, 0xFF), FlashArea::fpga, true, "no FPGA configuration"},
      {"FPGA magic", flip(0x10000), FlashArea::fpga, true, "magic"},
      {"FPGA header name", flip(0x10020), FlashArea::fpga, true, "header CRC"},
      {"FPGA data byte", flip(0x10200), FlashArea::fpga, true, "data CRC"},
      {"FPGA fill after the section", flip(0x18000), FlashArea::fpga, false, "at 0x018000"},
      {"directory erased", fill(0x20000, 0x20030, 0xFF), FlashArea::code, true, "no directory"},
      {"directory offset of .linux", flip(0x20014), FlashArea::code, true, ".linux at 0x00020831"},
      {"directory padded size of .rom", flip(0x2001C), FlashArea::code, true, "not a multiple of 16"},
      {"a byte of .linux", flip(0x24000), FlashArea::code, false, "differs from the image's code area at 0x024000"},
      {"the zeros after the code", fill(0x2F000, 0x30000, 0xFF), FlashArea::code, true, "not zero"},
      {"a sector after the code", flip(0x200000), FlashArea::after_code, true, "sector 39 is not erased"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that damage does not add up from one case to the next.
    std::vector<uint8_t> flash = updated_flash();
    c.damage(flash);
    for (bool with_image : {true, false}) {
      auto l = flashup::decode_flash(flash, with_image ? &areas() : nullptr);
      // With the image at hand each of these cases must be noticed. Without it, a flipped byte
      // inside the boot loader, for example, must leave the flash consistent.
      bool seen = with_image || c.seen_without_image;
      EXPECT_EQ(l.consistent(), !seen) << problems_of(l);
      for (const auto& a : l.areas) {
        // Compared with false on purpose: when no image was given there is no mismatch to report,
        // and an area must not count as damaged for that.
        bool damaged = !a.ok() || a.matches_image == false;
        // The equality works in both directions: the damaged area must be flagged, and the other
        // areas must stay clear even when the directory itself is broken.
        EXPECT_EQ(damaged, seen && a.area == c.area) << flashup::flash_area_name(a.area) << "\n" << problems_of(l);
      }
      if (seen) {
        EXPECT_NE(problems_of(l).find(c.message), std::string::npos) << problems_of(l);
      }
    }
  }
}

TEST(FlashLayout, SectorSevenIsReportedButNeverInconsistent) {
  std::vector<uint8_t> flash = updated_flash();
  // The first byte of sector 7, which lies between the end of the boot area at 0xE000 and the FPGA
  // area at 0x10000 and belongs to neither.
  flash[0xE000] = 0x12;
  auto l = flashup::decode_flash(flash, &areas());
  EXPECT_TRUE(l.consistent()) << problems_of(l);
  EXPECT_FALSE(l.sector7_erased);
}

TEST(FlashLayout, DifferencesAreListedPerSectorWithTheirFirstAndLastOffset) {
  std::vector<uint8_t> a = updated_flash(), b = a;
  // The first two changes sit near the two ends of sector 1 (0x2000 to 0x3FFF) and must merge into
  // one entry with a count of 2. The last one hits the final byte of the 4 MB flash, in sector 7 +
  // 63 = 70.
  b[0x2001] ^= 0xFF;
  b[0x3FFF] ^= 0x10;
  b[0x20002] ^= 0x01;
  b[0x3FFFFF] ^= 0x01;
  auto d = flashup::flash_differences(a, b);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].sector, 1);
  EXPECT_EQ(d[0].first, 0x2001u);
  // The offset of the last differing byte itself, not one past it.
  EXPECT_EQ(d[0].last, 0x3FFFu);
  EXPECT_EQ(d[0].count, 2u);
  EXPECT_EQ(d[1].sector, 9);
  EXPECT_EQ(d[2].sector, 70);
  auto l = flashup::decode_flash(a);
  // place_text() takes an exclusive end, so 0x20002 to 0x20003 names a single byte. A range that
  // touches several parts of the code area lists them all.
  EXPECT_EQ(flashup::place_text(l, 0x2001, 0x4000), "boot area");
  EXPECT_EQ(flashup::place_text(l, 0x20002, 0x20003), "code area (directory)");
  EXPECT_EQ(flashup::place_text(l, 0x24000, 0x30000), "code area (.linux, .rom, .info, zeros after the code)");
  EXPECT_EQ(flashup::place_text(l, 0x30000, 0x40000), "after the code");
  EXPECT_EQ(flashup::place_text(l, 0x3FFFFF, 0x400000), "after the code");
}

class FlashCommands : public ::testing::Test {
 protected:
  const std::string flashup_bin = std::string(FLASHUP_BIN_DIR) + "/flashup";
  // Must stay ahead of the two paths below: members are initialised in the order of declaration,
  // and both paths are made by writing into this directory.
  fixture::ScratchDir dir{"flash-cmd"};
  std::filesystem::path image = dir.write("small.elf", image_bytes());
  std::filesystem::path good = dir.write("good.bin", updated_flash());
  // The method has the same name as the namespace. Calls such as flashup::sha256_hex() in the
  // tests still work, because a function is ignored when the name before "::" is looked up.
  fixture::ToolResult flashup(std::vector<std::string> args) {
    args.insert(args.begin(), flashup_bin);
    return fixture::run_tool(args);
  }
};

TEST_F(FlashCommands, ShowSaysWhichAreaIsWrongInItsOutputAndExitStatus) {
  auto ok = flashup({"flash", "show", good.string(), "--image", image.string()});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("holds the image's code area"), std::string::npos) << ok.out;

  std::vector<uint8_t> bad = updated_flash();
  // A byte of the FPGA data, so the data CRC fails while the code area stays good; the JSON below
  // must show both.
  bad[0x10200] ^= 1;
  auto broken = dir.write("bad.bin", bad);
  auto r = flashup({"flash", "show", broken.string()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("FPGA area: data CRC"), std::string::npos) << r.out;

  auto j = flashup({"flash", "show", broken.string(), "--json"});
  EXPECT_EQ(j.status, 1);
  auto json = nlohmann::json::parse(j.out);
  EXPECT_EQ(fixture::schema_errors(json), "");
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["inputs"]["flash"]["sha256"], flashup::sha256_hex(bad));
  EXPECT_FALSE(json["consistent"].get<bool>());
  EXPECT_FALSE(json["areas"]["fpga"]["ok"].get<bool>());
  EXPECT_TRUE(json["areas"]["code"]["ok"].get<bool>());
  EXPECT_EQ(json["areas"]["code"]["directory"][2]["flash_offset"], 0x24830);

  // Status 2 stands for input that cannot be used, as opposed to 1 for a flash that was read and
  // found wrong. In each of the three commands the bad file is the last argument, hence
  // args.back() in the check.
  auto short_file = dir.write("short.bin", std::vector<uint8_t>(100, 0xFF));
  for (const auto& args : {std::vector<std::string>{"flash", "show", short_file.string()},
                           std::vector<std::string>{"flash", "show", (dir.path() / "missing.bin").string()},
                           std::vector<std::string>{"flash", "diff", good.string(), short_file.string()}}) {
    auto e = flashup(args);
    EXPECT_EQ(e.status, 2) << args[2];
    EXPECT_NE(e.err.find(args.back()), std::string::npos) << e.err;
  }
  // An --image that is not an update image: a flash file, an ELF file without the payload sections.
  auto bare = dir.write("bare.elf", fixture::build_elf({}).bytes);
  for (const auto& not_image : {good, bare}) {
    auto e = flashup({"flash", "show", good.string(), "--image", not_image.string()});
    EXPECT_EQ(e.status, 2) << e.out << e.err;
    EXPECT_NE(e.err.find(not_image.string()), std::string::npos) << e.err;
  }
}

TEST_F(FlashCommands, DiffListsTheSectorsThatDiffer) {
  EXPECT_EQ(flashup({"flash", "diff", good.string(), good.string()}).status, 0);
  std::vector<uint8_t> other = updated_flash();
  other[0x10] ^= 1;
  // Inside .linux, which covers 0x20830 up to 0x24830, and in sector 9. Together with offset 0x10
  // in sector 0 this gives two sectors with one byte each.
  other[0x21010] ^= 1;
  auto b = dir.write("other.bin", other);
  auto r = flashup({"flash", "diff", good.string(), b.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("     0  0x000010  0x000010         1  boot area\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("     9  0x021010  0x021010         1  code area (.linux)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 sectors differ, 2 bytes"), std::string::npos) << r.out;

  auto j = flashup({"flash", "diff", good.string(), b.string(), "--json"});
  EXPECT_EQ(j.status, 1);
  auto json = nlohmann::json::parse(j.out);
  EXPECT_EQ(fixture::schema_errors(json), "");
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["bytes"], 2);
  // The whole object is compared, so adding a key to a sector's entry breaks this check as well.
  EXPECT_EQ(json["sectors"][1],
            nlohmann::json(
                {{"sector", 9}, {"first", 0x21010}, {"last", 0x21010}, {"bytes", 1}, {"area", "code area (.linux)"}}));
  EXPECT_EQ(json["inputs"]["b"]["sha256"], flashup::sha256_hex(other));
  auto same = nlohmann::json::parse(flashup({"flash", "diff", good.string(), good.string(), "--json"}).out);
  EXPECT_EQ(fixture::schema_errors(same), "");
  EXPECT_EQ(same["ok"], true);
}

}  // namespace
