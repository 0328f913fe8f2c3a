#include "fuzz/fuzz_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/address_map.h"
#include "sim/board/simulated_board.h"
#include "sim/engines/arm_engine.h"
#include "sim/engines/host_engine.h"
#include "tools/image/image_check.h"
#include "tools/image/image_file.h"
#include "tools/layout/flash_layout.h"

namespace fuzz {

namespace {

// The image as `flashup` takes it, or nothing when it is refused as a file error.
std::optional<flashup::ImageFile> accepted_image(std::span<const uint8_t> bytes) {
  try {
    flashup::ImageFile image = flashup::parse_image("input", {bytes.begin(), bytes.end()});
    flashup::check_load_address(default_image_addr, image.bytes.size());
    return image;
  } catch (const flashup::ImageError&) {
    return std::nullopt;
  }
}

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void image_check(std::span<const uint8_t> bytes) {
  std::optional<flashup::ImageFile> image = accepted_image(bytes);
  if (!image) return;
  flashup::check_payload(*image);
}

std::optional<sim::Outcome> dry_run(std::span<const uint8_t> bytes) {
  std::optional<flashup::ImageFile> image = accepted_image(bytes);
  if (!image) return std::nullopt;
  sim::BoardSettings settings;
  // Twenty seconds of board time: a whole update of a small image, every sector erased (each erase first
  // programs its sector's words to 0, 0.23 s for a 64 KiB sector).
  settings.budget_ns = 20'000'000'000;
  settings.baud = 10'000'000;
  settings.flash.timing.sector_erase_ns = 2'000'000;
  sim::Board board(settings);
  // A flash that holds old contents everywhere: every sector is erased and written, and an erase costs a
  // few reads where a blank check of an erased sector reads all of it.
  std::ranges::fill(board.flash().contents(), 0);
  board.load(default_image_addr, image->bytes);
  sim::RunEnd end = sim::run_program(board, default_image_addr);
  if (end.outcome == sim::Outcome::bus_error) broken("the program read outside an accepted image: " + end.detail);
  return end.outcome;
}

void flash_show(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> flash(flash_size, 0xFF);
  const size_t third = (bytes.size() + 2) / 3;
  const uint32_t starts[] = {0, fpga_area_start, code_area_offset};
  for (size_t k = 0; k < 3 && k * third < bytes.size(); ++k) {
    std::span<const uint8_t> piece = bytes.subspan(k * third, std::min(third, bytes.size() - k * third));
    std::ranges::copy(piece, flash.begin() + starts[k]);
  }
  flashup::FlashLayout layout = flashup::decode_flash(flash);
  flashup::layout_text(layout);
  flashup::layout_json(layout).dump();
}

std::optional<sim::Outcome> arm_load(std::span<const uint8_t> bytes) {
  sim::BoardSettings settings;
  settings.budget_ns = 1'000'000;
  sim::Board board(settings);
  sim::ArmStats stats;
  try {
    return sim::run_arm(board, bytes, default_image_addr, stats, 100'000).outcome;
  } catch (const sim::ArmLoadError&) {
    return std::nullopt;
  }
}

}  // namespace fuzz
