// `flashup flash show` and `flashup flash diff`: a board's flash file read as the board's layout.
#include <fmt/format.h>

#include <algorithm>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "host/json_report.h"
#include "host/staged_file.h"
#include "tools/commands/commands.h"
#include "tools/layout/flash_layout.h"
#include "tools/image/image_file.h"

namespace {

constexpr const char* show_description = R"(Decode a flash file as the board's layout and check each area

Decodes a 4 MiB flash file as the board's layout: the boot area (sectors 0-6),
sector 7, the FPGA sector (8) with its image header, the code area from sector 9
with its 48-byte directory, and the erased sectors after the code. With --image,
each area is also compared with what an update of that image writes there.

Exit status:
  0  every area is consistent (and holds what the image's update writes, with --image)
  1  an area is not (each reason is named)
  2  a usage error, or a file that cannot be read)";

constexpr const char* diff_description = R"(Show which sectors of two flash files differ

Compares two 4 MiB flash files sector by sector: every sector that differs, with
its first and last differing offset, the number of differing bytes and the area
it belongs to (in the layout of the second file).

Exit status:
  0  the files are equal
  1  they differ
  2  a usage error, or a file that cannot be read)";

// The parsed arguments of one flash show call. An empty image means that --image was not given,
// and the flash is then decoded without a comparison.
struct ShowArgs {
  std::string flash;
  std::string image;
  bool json = false;
};

// Both output forms and the exit status come from one FlashLayout, so the text, the JSON and the
// status cannot disagree about whether the flash is consistent.
int show(const ShowArgs& a) {
  std::vector<uint8_t> flash = flashup::read_flash_file(a.flash);
  // Declared outside the block below because decode_flash takes a pointer to it after that block
  // has ended.
  std::optional<flashup::ImageAreas> areas;
  // Stays JSON null without --image, so the report has inputs.image in both cases and a reader
  // need not test for the key.
  nlohmann::json image_input = nullptr;
  if (!a.image.empty()) {
    flashup::ImageFile image = flashup::load_image(a.image);
    // One of the named sections is enough to pass. An image with none of them gives nothing to
    // compare with the flash, so it is refused before the layout is decoded.
    if (std::ranges::none_of(flashup::payload_section_names, [&](std::string_view n) { return image.find_payload(n); }))
      throw flashup::ImageError(fmt::format("{}: not an update image: it has none of the sections .boot, .fpga, "
                                            ".uboot, .linux, .rom, .info",
                                            sim::shown_path(a.image)));
    image_input = flashup::file_json(a.image, image.bytes);
    areas = flashup::image_areas(image);
  }
  // A null pointer asks for the decoding alone; with an image, the same call also gets the areas
  // to compare with.
  flashup::FlashLayout layout = flashup::decode_flash(flash, areas ? &*areas : nullptr);
  if (a.json) {
    nlohmann::json report = flashup::report_head("flash_show", layout.consistent());
    report["inputs"] = {{"flash", flashup::file_json(a.flash, flash)}, {"image", image_input}};
    // update() merges the layout's keys into the top level of the report instead of nesting them.
    // A layout key named like one set above, such as inputs, would replace it.
    report.update(flashup::layout_json(layout));
    std::cout << report.dump(2) << '\n';
  } else
    std::cout << "flash " << sim::shown_path(a.flash) << (a.image.empty() ? "" : ", image " + sim::shown_path(a.image))
              << '\n'
              << flashup::layout_text(layout);
  return layout.consistent() ? exit_ok : exit_failed;
}

struct DiffArgs {
  std::string a, b;
  bool json = false;
};

// Both forms rest on the same difference list: an empty list means equal files and exit_ok, any
// entry means exit_failed. The second file is decoded only to name the area of each difference.
int diff(const DiffArgs& args) {
  std::vector<uint8_t> a = flashup::read_flash_file(args.a);
  std::vector<uint8_t> b = flashup::read_flash_file(args.b);
  auto differences = flashup::flash_differences(a, b);
  if (args.json) {
    flashup::FlashLayout layout = flashup::decode_flash(b);
    nlohmann::json report = flashup::report_head("flash_diff", differences.empty());
    report["inputs"] = {{"a", flashup::file_json(args.a, a)}, {"b", flashup::file_json(args.b, b)}};
    nlohmann::json sectors = nlohmann::json::array();
    uint64_t bytes = 0;
    for (const auto& d : differences) {
      // Adds up differing bytes, not the span from first to last, which can also hold bytes that
      // are equal in both files.
      bytes += d.count;
      sectors.push_back({{"sector", d.sector},
                         {"first", d.first},
                         {"last", d.last},
                         {"bytes", d.count},
                         {"area", flashup::place_text(layout, d.first, d.last + 1)}});
    }
    report["equal"] = differences.empty();
    report["sectors"] = sectors;
    report["bytes"] = bytes;
    std::cout << report.dump(2) << '\n';
    return differences.empty() ? exit_ok : exit_failed;
  }
  // Equal files are answered here, before the second file is decoded, as there is no area to name.
  if (differences.empty()) {
    std::cout << "equal\n";
    return exit_ok;
  }
  // The areas are those of file B, so swapping A and B can change the area column although the
  // differing offsets stay the same.
  flashup::FlashLayout layout = flashup::decode_flash(b);
  std::cout << fmt::format("{:>6}  {:>8}  {:>8}  {:>8}  {}\n", "sector", "first", "last", "bytes", "area");
  uint64_t bytes = 0;
  for (const auto& d : differences) {
    bytes += d.count;
    // d.last is the last differing offset itself, while place_text gets the offset after it. A
    // difference from 0x070010 to 0x07001f is printed with these two offsets and looked up as
    // 0x070010 to 0x070020; a single differing byte still gives a range of length one.
    std::cout << fmt::format("{:>6}  0x{:06x}  0x{:06x}  {:>8}  {}\n", d.sector, d.first, d.last, d.count,
                             flashup::place_text(layout, d.first, d.last + 1));
  }
  std::cout << fmt::format("{} sector{} differ, {} bytes\n", differences.size(), differences.size() == 1 ? "" : "s",
                           bytes);
  return exit_failed;
}

}  // namespace

void add_flash_commands(CLI::App& app, int& status) {
  auto* flash = app.add_subcommand("flash", "Inspect a board's flash file");
  flash->require_subcommand(1);

  // The options are bound to fields of this object and the callback runs during parsing, after
  // this function has returned. The shared pointer captured by value keeps the fields alive until
  // then; status is captured by reference and must outlive the parsing too.
  auto show_args = std::make_shared<ShowArgs>();
  auto* s = flash->add_subcommand("show", "Decode a flash file as the board's layout and check each area");
  s->description(show_description);
  s->add_option("FLASH", show_args->flash, "The flash file, 4 MiB")->required()->type_name("FILE");
  s->add_option("--image", show_args->image, "Also compare each area with what an update of this image writes")
      ->type_name("IMAGE");
  s->add_flag("--json", show_args->json, "Print the same as JSON (docs/schema/flash_show.json)");
  s->callback([show_args, &status] { run_command(status, "flashup flash show", [&] { return show(*show_args); }); });

  // A separate object from show's, held by its own callback in the same way.
  auto diff_args = std::make_shared<DiffArgs>();
  auto* d = flash->add_subcommand("diff", "Show which sectors of two flash files differ");
  d->description(diff_description);
  d->add_option("A", diff_args->a, "The first flash file")->required()->type_name("FILE");
  d->add_option("B", diff_args->b, "The second flash file")->required()->type_name("FILE");
  d->add_flag("--json", diff_args->json, "Print the same as JSON (docs/schema/flash_diff.json)");
  d->callback([diff_args, &status] { run_command(status, "flashup flash diff", [&] { return diff(*diff_args); }); });
}
