/*
 * Explains the contents of a whole flash: which areas it has, whether each is intact, and whether
 * it holds what an update from a given image would write. image_areas first builds the expected
 * bytes of the boot, FPGA and code areas; decode_flash then runs one decoder per area, each adding
 * facts and problems to a shared FlashLayout. The order matters at the end, because the last area
 * begins where decode_code found the code area to end. layout_text, layout_json and place_text
 * only read the finished layout, and flash_differences compares two flashes byte by byte without
 * decoding them.
 */
#include "tools/layout/flash_layout.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ranges>

#include "sim/nor/nor_flash.h"
#include "host/printable.h"
#include "tools/image/image_check.h"
#include "host/numbers.h"

namespace flashup {

namespace {

constexpr uint8_t erased = 0xFF;


uint32_t get_le32(std::span<const uint8_t> b, uint32_t at) {
  // Only the top byte needs the cast before its shift: the lower three fit in an int, but 0x80 <<
  // 24 does not.
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

void put_le32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  for (uint32_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An empty span counts as erased, which decode_fpga meets when the data fills the sector to its
// end.
bool all_erased(std::span<const uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](uint8_t b) { return b == erased; });
}

// Offset (from the span's start) of the first byte that differs, when any does.
std::optional<uint32_t> first_difference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto [ia, ib] = std::ranges::mismatch(a, b);
  // Only the end of a is tested, so both spans must have the same length; the caller cuts the
  // flash to the expected size.
  if (ia == a.end()) return std::nullopt;
  return static_cast<uint32_t>(ia - a.begin());
}

std::string sectors_text(uint32_t start, uint32_t end) {
  int first = flash_sector_of(start);
  // The end is exclusive, hence the - 1, and the range must not be empty. layout_text skips empty
  // areas before it calls this.
  int last = flash_sector_of(end - 1);
  return first == last ? fmt::format("sector {}", first) : fmt::format("sectors {}-{}", first, last);
}

// A comparison of an area with the image's bytes for it: the fact, or the problem at the first difference.
void compare_with_image(FlashLayout::Area& area, std::span<const uint8_t> flash, std::span<const uint8_t> expected,
                        std::string_view what) {
  // The length compared is that of the image's bytes, not of the area, so the two may differ for
  // the code area. The flash must hold that many bytes from the area's start.
  auto diff = first_difference(flash.subspan(area.start, expected.size()), expected);
  area.matches_image = !diff;
  if (!diff) {
    area.facts.push_back(fmt::format("holds {}", what));
    return;
  }
  // The difference is counted from the area's start; adding the start gives the flash address
  // shown in the message.
  uint32_t at = area.start + *diff;
  area.problems.push_back(fmt::format("differs from {} at 0x{:06x} (flash 0x{:02x}, image 0x{:02x})", what, at,
                                      flash[at], expected[*diff]));
}

void decode_boot(FlashLayout& l, std::span<const uint8_t> flash, const ImageAreas* expected) {
  // The fixed indexes into areas follow the enumerator order, which decode_flash sets up.
  auto& a = l.areas[0];
  auto bytes = flash.subspan(0, boot_area_size);
  l.boot_not_erased = static_cast<uint32_t>(std::ranges::count_if(bytes, [](uint8_t b) { return b != erased; }));
  a.facts.push_back(fmt::format("0x{:x} bytes not erased", l.boot_not_erased));
  if (l.boot_not_erased == 0) {
    a.problems.push_back("erased: there is no boot loader, the board does not start");
  } else {
    // The boot ROM starts the boot loader from sector 0, and the program writes the boot loader zero-padded to
    // the whole area from sector 0 up: an erased sector 0, an erased sector before a written one, or an erased
    // tail are a rewrite that stopped.
    auto sector_erased = [&](int k) {
      return all_erased(bytes.subspan(flash_sector_start(k), flash_sector_end(k) - flash_sector_start(k)));
    };
    if (sector_erased(0)) a.problems.push_back("sector 0 is erased: the board finds no boot loader to start");
    for (int k = 0; k + 1 < boot_sector_count; ++k) {
      if (!sector_erased(k)) continue;
      // Scanning down from the last sector names the last written one. With sectors 2 and 3 erased
      // and sector 5 the last to hold data, the message names 2 and 5.
      for (int j = boot_sector_count - 1; j > k; --j) {
        if (sector_erased(j)) continue;
        a.problems.push_back(fmt::format("sector {} is erased but sector {} after it holds data: a rewrite stopped part "
                                         "way", k, j));
        // Ends the outer loop too, so at most one such gap is reported.
        k = boot_sector_count;
        break;
      }
    }
    // The search always finds a byte, because this branch runs only when some byte is not erased.
    // The distance from the back is then the number of erased bytes at the end.
    auto last = std::ranges::find_if(bytes.rbegin(), bytes.rend(), [](uint8_t b) { return b != erased; });
    uint32_t tail = static_cast<uint32_t>(last - bytes.rbegin());
    if (tail > 0)
      a.problems.push_back(fmt::format("erased from 0x{:06x} to the end: the boot loader is written zero-padded to "
                                       "0x{:x}, so a rewrite stopped",
                                       boot_area_size - tail, boot_area_size));
  }
  // A null pointer means that no image was given, and matches_image stays unset. An image without
  // a usable boot loader is the separate case below.
  if (!expected) return;
  if (!expected->boot)
    a.facts.push_back("the image carries no boot loader that fits: an update leaves the area as it is");
  else
    compare_with_image(a, flash, *expected->boot, "the image's boot loader (zero-padded)");
}

// Neither state is a problem, and the sector is not compared with the image, so it cannot make the
// layout inconsistent.
void decode_sector7(FlashLayout& l, std::span<const uint8_t> flash) {
  auto& a = l.areas[1];
  l.sector7_erased =
      all_erased(flash.subspan(flash_sector_start(spare_sector), fpga_area_start - flash_sector_start(spare_sector)));
  a.facts.push_back(l.sector7_erased ? "erased; updates never touch it" : "holds data; updates never touch it");
}

void decode_fpga(FlashLayout& l, std::span<const uint8_t> flash, const ImageAreas* expected) {
  auto& a = l.areas[2];
  auto sector = flash.subspan(fpga_area_start, flash_sector_size);
  if (all_erased(sector)) {
    a.problems.push_back("erased: there is no FPGA configuration");
  } else {
    // The checks build on each other: without the magic no other field is reported, and without a
    // fitting size there is no data CRC to report.
    FpgaCheck c = check_fpga(sector);
    const LegacyHeader& h = c.header;
    if (!c.magic_ok) {
      a.problems.push_back(fmt::format("no image header: magic 0x{:08x}, expected 0x{:08x}", h.magic, legacy_magic));
    } else {
      // Set only once the magic is right, so layout_json leaves out the header of a sector that
      // has none.
      l.fpga_header = h;
      std::string fact = fmt::format("header \"{}\": magic ok, header CRC 0x{:08x} {}, data 0x{:x} bytes {}",
                                     sim::printable(h.name), h.header_crc, c.header_ok ? "ok" : "wrong",
                                     h.data_size, c.size_ok ? "fit" : "do not fit");
      if (!c.header_ok)
        a.problems.push_back(fmt::format("header CRC 0x{:08x}, the header's is 0x{:08x}", h.header_crc, c.header_crc));
      if (!c.size_ok)
        a.problems.push_back(fmt::format("data size 0x{:x} does not fit in the sector after the header", h.data_size));
      if (c.size_ok) {
        fact += fmt::format(", data CRC 0x{:08x} {}", h.data_crc, c.data_ok ? "ok" : "wrong");
        if (!c.data_ok)
          a.problems.push_back(fmt::format("data CRC 0x{:08x}, the data's is 0x{:08x}", h.data_crc, c.data_crc));
        // Valid only after size_ok, which guarantees that header and data end inside the sector.
        auto rest = sector.subspan(legacy_header_size + h.data_size);
        a.facts.push_back(fact);
        a.facts.push_back(all_erased(rest) ? "erased after the data" : "bytes after the data are not erased");
      } else {
        a.facts.push_back(fact);
      }
      l.fpga_valid = c.valid();
    }
  }
  // The comparison runs whatever the checks above found, so a sector with a wrong CRC can still
  // match an image that carries the same bytes.
  if (!expected) return;
  if (!expected->fpga)
    a.facts.push_back("the image carries no FPGA configuration that fits: an update leaves the sector as it is");
  else
    compare_with_image(a, flash, *expected->fpga, "the image's FPGA configuration");
}

void read_directory(FlashLayout& l, std::span<const uint8_t> flash) {
  for (uint32_t k = 0; k < 4; ++k) {
    // An entry is three little-endian words: load address, padded size and flash offset. Entry 2
    // therefore starts 24 bytes into the code area.
    uint32_t at = code_area_offset + 12 * k;
    l.directory[k] = {code_sections[k], get_le32(flash, at), get_le32(flash, at + 4), get_le32(flash, at + 8)};
  }
}

// Whether the entries agree: back to back from 0x20030, sizes in 16-byte units, the end inside the flash.
std::optional<std::string> directory_problem(const FlashLayout& l) {
  // Kept in 64 bits so that a damaged size such as 0xFFFFFFF0 cannot wrap the sum and slip past
  // the end check.
  uint64_t offset = code_stream_start;
  for (const CodeEntry& e : l.directory) {
    if (e.flash_offset != offset)
      return fmt::format("directory: {} at 0x{:08x}, expected 0x{:08x} (right after the one before)", e.name,
                         e.flash_offset, offset);
    if (e.padded_size % 16 != 0)
      return fmt::format("directory: {} padded size 0x{:08x} is not a multiple of 16", e.name, e.padded_size);
    // An entry at 0x20030 with padded size 0x100 requires the next one at 0x20130. A size of 0 is
    // accepted, and the next entry then has the same offset.
    offset += e.padded_size;
    if (offset > flash_size)
      return fmt::format("directory: {} ends at 0x{:x}, past the end of the flash", e.name, offset);
  }
  return std::nullopt;
}

// Settles where the code area ends, which decode_after_code relies on, as well as judging the
// directory and the code.
void decode_code(FlashLayout& l, std::span<const uint8_t> flash, const ImageAreas* expected) {
  auto& a = l.areas[3];
  read_directory(l, flash);
  bool dir_erased = all_erased(flash.subspan(code_area_offset, code_directory_size));
  // An erased directory gets its own message; otherwise it would be reported as a first entry at
  // 0xFFFFFFFF.
  std::optional<std::string> problem = dir_erased ? std::optional<std::string>("erased: there is no directory")
                                                  : directory_problem(l);
  l.directory_valid = !problem;
  if (problem) {
    a.problems.push_back(*problem);
    // Without a usable directory the image's code area gives the end. With no such image the end
    // stays at the flash's end, and the area after the code is empty.
    if (expected && expected->code) a.end = code_area_offset + static_cast<uint32_t>(expected->code->size());
  } else {
    // The sum cannot wrap, because directory_problem has already kept every entry's end within the
    // flash.
    l.code_end = l.directory[3].flash_offset + l.directory[3].padded_size;
    // Rounds up to a whole sector, which needs a power-of-two sector size; an end already on a
    // boundary stays. With sectors of 0x10000 bytes, 0x2A410 would become 0x30000.
    a.end = (l.code_end + flash_sector_size - 1) & ~(flash_sector_size - 1);
    a.facts.push_back(fmt::format("directory ok: the code ends at 0x{:06x}", l.code_end));
    // image_areas fills the rest of the last sector with zeros, so zeros are expected here, not
    // erased bytes. The span is empty when the code ends on a sector boundary.
    auto fill = flash.subspan(l.code_end, a.end - l.code_end);
    auto nonzero = std::ranges::find_if(fill, [](uint8_t b) { return b != 0; });
    if (nonzero != fill.end()) {
      uint32_t at = l.code_end + static_cast<uint32_t>(nonzero - fill.begin());
      a.problems.push_back(fmt::format("the rest of the last sector is not zero: 0x{:02x} at 0x{:06x}", *nonzero, at));
    }
  }
  // The entries of a faulty directory are still listed, to show what it holds; only an erased one
  // is left out.
  if (!dir_erased) {
    for (const CodeEntry& e : l.directory) {
      std::string line = fmt::format("{:<7} load 0x{:08x}  padded 0x{:08x}  at 0x{:08x}", e.name, e.load_addr,
                                     e.padded_size, e.flash_offset);
      // directory_valid is required because the entry's offset and size are used below to cut the
      // flash, and only a checked directory keeps them in range.
      if (expected && expected->code && l.directory_valid) {
        // The section's bytes where this directory puts it, against the image's bytes of that section.
        const auto& code = *expected->code;
        // The reference points into the directory array, so the address difference is the entry's
        // index.
        uint32_t k = static_cast<uint32_t>(&e - l.directory.data());
        uint32_t image_offset = get_le32(code, 12 * k + 8);
        uint32_t image_size = get_le32(code, 12 * k + 4);
        // Sizes are compared first, then contents, each at its own directory's offset. A section
        // that only moved, or has another load address, still matches here, while the comparison
        // of the whole area below reports the difference.
        bool same = e.padded_size == image_size &&
                    std::ranges::equal(flash.subspan(e.flash_offset, e.padded_size),
                                       std::span(code).subspan(image_offset - code_area_offset, image_size));
        line += same ? "  matches the image" : "  differs from the image";
      }
      a.facts.push_back(line);
    }
  }
  if (expected) {
    if (!expected->code)
      a.facts.push_back("the image carries no complete code area that fits: an update stops before it");
    else
      compare_with_image(a, flash, *expected->code, "the image's code area");
  }
}

void decode_after_code(FlashLayout& l, std::span<const uint8_t> flash) {
  auto& a = l.areas[4];
  // Must run after decode_code, which may have changed this end. In each case it is a sector
  // boundary, so the loop below can work in whole sectors.
  a.start = l.areas[3].end;
  a.end = flash_size;
  // An empty area gets neither facts nor problems, and layout_text leaves it out.
  if (a.start >= a.end) return;
  int first = flash_sector_of(a.start);
  for (int s = first; s < flash_sector_count; ++s) {
    auto bytes = flash.subspan(flash_sector_start(s), flash_sector_end(s) - flash_sector_start(s));
    auto b = std::ranges::find_if(bytes, [](uint8_t v) { return v != erased; });
    if (b != bytes.end()) {
      a.problems.push_back(fmt::format("sector {} is not erased: 0x{:02x} at 0x{:06x} (an update erases the whole "
                                       "code area)",
                                       s, *b, flash_sector_start(s) + static_cast<uint32_t>(b - bytes.begin())));
      // One sector that is not erased is enough, so the later ones are not examined.
      return;
    }
  }
  a.facts.push_back("erased");
}

}  // namespace

FpgaCheck check_fpga(std::span<const uint8_t> sector) {
  FpgaCheck c;
  // The result is used without a test, so the sector must be long enough to hold a whole header.
  c.header = *read_legacy_header(sector);
  c.magic_ok = c.header.magic == legacy_magic;
  // The fields set further down keep their defaults on this return, so they mean nothing unless
  // magic_ok is true.
  if (!c.magic_ok) return c;
  c.header_crc = legacy_header_crc(sector);
  c.header_ok = c.header_crc == c.header.header_crc;
  // Comparing with the room left after the header avoids adding to data_size, which may be any
  // 32-bit value in a damaged header.
  c.size_ok = c.header.data_size <= sector.size() - legacy_header_size;
  if (c.size_ok) {
    c.data_crc = crc32_of(sector.subspan(legacy_header_size, c.header.data_size));
    c.data_ok = c.data_crc == c.header.data_crc;
  }
  return c;
}

std::string_view flash_area_name(FlashArea area) {
  switch (area) {
    case FlashArea::boot: return "boot area";
    case FlashArea::sector7: return "sector 7";
    case FlashArea::fpga: return "FPGA area";
    case FlashArea::code: return "code area";
    case FlashArea::after_code: return "after the code";
  }
  return "?";
}

FlashArea sector_area(int sector) {
  if (sector < 7) return FlashArea::boot;
  if (sector == 7) return FlashArea::sector7;
  if (sector == fpga_sector) return FlashArea::fpga;
  // after_code is not returned, since where the code ends depends on the directory; place_text
  // makes that distinction.
  return FlashArea::code;
}

// Builds the bytes that each area should hold. A part that is missing or does not fit stays unset
// and does not affect the boot and FPGA parts already built.
ImageAreas image_areas(const ImageFile& image) {
  ImageAreas areas;
  if (const ElfSection* s = image.find_payload(".boot"); s && s->size >= legacy_header_size) {
    auto bytes = image.contents(*s);
    uint32_t data = s->size - legacy_header_size;
    // The data length is rounded up to even, so 0x1001 bytes count as 0x1002. The size test on the
    // contents turns down a section that has no bytes in the file.
    if (data + (data & 1) <= boot_area_size && bytes.size() >= s->size) {
      std::vector<uint8_t> area(boot_area_size, 0);
      // The boot loader is stored without its header, from the area's first byte on; the zeros
      // behind it are the padding.
      std::copy(bytes.begin() + legacy_header_size, bytes.begin() + s->size, area.begin());
      areas.boot = std::move(area);
      areas.boot_data_end = data + (data & 1);
    }
  }
  if (const ElfSection* s = image.find_payload(".fpga");
      s && s->size >= legacy_header_size && s->size <= flash_sector_size && image.contents(*s).size() >= s->size) {
    // Unlike the boot loader, the FPGA configuration keeps its header, and the rest of its sector
    // stays erased instead of zero.
    std::vector<uint8_t> area(flash_sector_size, erased);
    auto bytes = image.contents(*s);
    std::copy(bytes.begin(), bytes.begin() + s->size, area.begin());
    areas.fpga = std::move(area);
  }
  std::array<const ElfSection*, 4> code{};
  uint64_t end = code_stream_start;
  for (size_t k = 0; k < code.size(); ++k) {
    code[k] = image.find_payload(code_sections[k]);
    // The code area is all or nothing: one missing section, or one whose bytes are not in the
    // file, leaves it unset. An empty section is accepted.
    if (!code[k] || image.contents(*code[k]).size() < code[k]->size) return areas;
    end += code_padded_size(code[k]->size);
  }
  if (end > flash_size) return areas;
  // The mask is widened before it is inverted, so that it keeps the upper half of the 64-bit sum.
  uint64_t area_end = (end + flash_sector_size - 1) & ~uint64_t{flash_sector_size - 1};
  std::vector<uint8_t> area(area_end - code_area_offset, 0);
  // Offsets in the directory are flash addresses, while area begins at code_area_offset, so the
  // copy below subtracts that base.
  uint32_t offset = code_stream_start;
  for (uint32_t k = 0; k < 4; ++k) {
    put_le32(area, 12 * k, code[k]->addr);
    put_le32(area, 12 * k + 4, static_cast<uint32_t>(code_padded_size(code[k]->size)));
    put_le32(area, 12 * k + 8, offset);
    auto bytes = image.contents(*code[k]);
    std::copy(bytes.begin(), bytes.begin() + code[k]->size, area.begin() + (offset - code_area_offset));
    // Advances by the padded size, not the real one; the gap keeps the zeros that area was created
    // with.
    offset += static_cast<uint32_t>(code_padded_size(code[k]->size));
  }
  areas.code = std::move(area);
  // The end of the last padded section, before the zeros that fill up its sector.
  areas.code_end = offset;
  return areas;
}

std::vector<uint8_t> read_flash_file(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes = read_file(path);
  // The decoders cut the flash at fixed offsets without checking its length, so any other size is
  // refused here.
  if (bytes.size() != flash_size)
    throw std::runtime_error(
        fmt::format("{}: {} bytes, not a flash file of {} bytes", sim::shown_path(path), bytes.size(), flash_size));
  return bytes;
}

bool FlashLayout::consistent() const {
  // matches_image has three states: an area that was never compared is unset, which differs from
  // false and so passes.
  return std::ranges::all_of(areas, [](const Area& a) { return a.ok() && a.matches_image != false; });
}

// Expects a flash of exactly flash_size bytes; a null expected checks the flash on its own,
// without any comparison.
FlashLayout decode_flash(std::span<const uint8_t> flash, const ImageAreas* expected) {
  FlashLayout l;
  l.image_given = expected != nullptr;
  // The code area provisionally runs to the flash's end and the last area is empty; decode_code
  // and decode_after_code put in the real bounds.
  const std::array<std::pair<uint32_t, uint32_t>, 5> spans{{{0, boot_area_size},
                                                             {flash_sector_start(spare_sector), fpga_area_start},
                                                             {fpga_area_start, code_area_offset},
                                                             {code_area_offset, flash_size},
                                                             {flash_size, flash_size}}};
  for (size_t i = 0; i < l.areas.size(); ++i)
    l.areas[i] = {static_cast<FlashArea>(i), spans[i].first, spans[i].second, {}, {}, std::nullopt};
  decode_boot(l, flash, expected);
  decode_sector7(l, flash);
  decode_fpga(l, flash, expected);
  decode_code(l, flash, expected);
  decode_after_code(l, flash);
  return l;
}

std::string layout_text(const FlashLayout& l) {
  std::string out;
  std::vector<std::string> problems;
  for (const auto& a : l.areas) {
    if (a.start >= a.end) continue;
    std::string verdict = a.area == FlashArea::sector7 ? "-" : !a.ok() || a.matches_image == false ? "NOT OK" : "ok";
    out += fmt::format("{:<15} 0x{:06x}-0x{:06x}  {:<14} {}\n", flash_area_name(a.area), a.start, a.end - 1,
                       sectors_text(a.start, a.end), verdict);
    for (const auto& f : a.facts) out += "    " + f + "\n";
    for (const auto& p : a.problems) {
      out += "    NOT OK: " + p + "\n";
      problems.push_back(fmt::format("{}: {}", flash_area_name(a.area), p));
    }
  }
  // compare_with_image adds a problem whenever it sets matches_image to false, so an empty list
  // also means that no comparison failed.
  if (problems.empty()) {
    out += l.image_given ? "consistent, and holds what an update of the image writes\n" : "consistent\n";
  } else {
    out += "not consistent:";
    for (const auto& p : problems) out += "\n  " + p;
    out += "\n";
  }
  return out;
}

nlohmann::json layout_json(const FlashLayout& l) {
  // Indexed by the FlashArea value, so the keys must stay in the enumerators' order.
  static constexpr std::array<const char*, 5> keys{"boot", "sector7", "fpga", "code", "after_code"};
  nlohmann::json j;
  j["consistent"] = l.consistent();
  j["image_given"] = l.image_given;
  nlohmann::json areas = nlohmann::json::object();
  for (const auto& a : l.areas) {
    // The end is exclusive here, whereas layout_text prints the last address inside the area.
    nlohmann::json area{
        {"start", a.start}, {"end", a.end}, {"ok", a.ok()}, {"facts", a.facts}, {"problems", a.problems}};
    area["matches_image"] = a.matches_image ? nlohmann::json(*a.matches_image) : nlohmann::json(nullptr);
    areas[keys[static_cast<size_t>(a.area)]] = area;
  }
  // Extra keys can be added only after the loop, which assigns each area's object as a whole.
  areas["boot"]["not_erased"] = l.boot_not_erased;
  areas["sector7"]["erased"] = l.sector7_erased;
  areas["fpga"]["valid"] = l.fpga_valid;
  if (l.fpga_header) {
    const auto& h = *l.fpga_header;
    areas["fpga"]["header"] = {{"magic", h.magic}, {"header_crc", h.header_crc}, {"data_crc", h.data_crc},
                               {"data_size", h.data_size}, {"name", sim::printable(h.name)}};
  }
  areas["code"]["directory_valid"] = l.directory_valid;
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& e : l.directory)
    entries.push_back({{"section", e.name}, {"load_addr", e.load_addr}, {"padded_size", e.padded_size},
                       {"flash_offset", e.flash_offset}});
  areas["code"]["directory"] = entries;
  // code_end is left out when the directory is not valid, because decode_code sets it only for a
  // valid one.
  if (l.directory_valid) areas["code"]["code_end"] = l.code_end;
  j["areas"] = areas;
  return j;
}

// Names what lies in the range from start up to but not including end. The start alone picks the
// area; only inside the code area does the end matter.
std::string place_text(const FlashLayout& l, uint32_t start, uint32_t end) {
  FlashArea area = sector_area(flash_sector_of(start));
  if (area != FlashArea::code || !l.directory_valid) return std::string(flash_area_name(area));
  if (start >= l.area(FlashArea::code).end) return std::string(flash_area_name(FlashArea::after_code));
  if (start >= l.code_end) return "code area (zeros after the code)";
  std::vector<std::string> parts;
  if (start < code_stream_start) parts.emplace_back("directory");
  // Both ranges are half-open, and empty sections are skipped. A range from the directory to
  // beyond code_end lists the directory, each section with bytes, and the zeros.
  for (const CodeEntry& e : l.directory)
    if (e.padded_size > 0 && e.flash_offset < end && start < e.flash_offset + e.padded_size) parts.emplace_back(e.name);
  if (end > l.code_end) parts.emplace_back("zeros after the code");
  return fmt::format("code area ({})", fmt::join(parts, ", "));
}

// Both spans must cover the whole flash. Sectors without a difference are left out, so equal
// flashes give an empty result.
std::vector<SectorDifference> flash_differences(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<SectorDifference> out;
  for (int s = 0; s < flash_sector_count; ++s) {
    SectorDifference d{s, 0, 0, 0};
    for (uint32_t o = flash_sector_start(s); o < flash_sector_end(s); ++o) {
      if (a[o] == b[o]) continue;
      // Differences at 0x10, 0x14 and 0x15 give count 3, first 0x10 and last 0x15; equal bytes in
      // between are not counted.
      if (d.count++ == 0) d.first = o;
      d.last = o;
    }
    if (d.count > 0) out.push_back(d);
  }
  return out;
}

}  // namespace flashup
