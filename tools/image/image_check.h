// `image list`: the program's own section listing of an image, and a check that its payload fits the flash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "board/flash_map.h"
#include "tools/image/image_file.h"

namespace flashup {

// A code section's size rounded up to 16 bytes, in 64 bits so that sums of them never wrap.
uint64_t code_padded_size(uint32_t size);

struct PayloadCheck {
  std::vector<std::string> lines;     // one per payload section, then the code area
  std::vector<std::string> problems;  // what makes the image unfit; empty when it is fit
  bool fit() const { return problems.empty(); }
};

// What the program will find in the image's payload, and whether the update can go through with it.
PayloadCheck check_payload(const ImageFile& image);
// The console bytes the program's section listing sends for the image loaded at addr (CR bytes included).
std::string firmware_listing(const ImageFile& image, uint32_t addr);
// The whole `image list`: listing and check on out (or, with json, the report of docs/schema/image_list.json),
// file errors on err; returns 0 fit, 1 unfit, 2 file error. For a terminal the listing's bytes pass through
// sim::TerminalText; otherwise they go out as the program sent them.
int list_image(const std::filesystem::path& path, uint32_t addr, std::ostream& out, std::ostream& err, bool terminal,
               bool json = false);

}  // namespace flashup
