/*
 * Judges an image twice: it runs the program's own section listing on a simulated board, and it
 * works out from the section headers where an update would stop. list_image loads the image and
 * checks its address first, because the listing puts the bytes into the board's memory.
 * check_payload then walks the payload names in order, carrying a flash offset from one code
 * section to the next. Its helpers share one PayloadCheck: they add to problems, which alone
 * decides fit(), and return text for lines. Output starts only after all of this has succeeded.
 */
#include "tools/image/image_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>

#include "host/json_report.h"
#include "host/printable.h"
#include "image/code_area.h"
#include "image/image.h"
#include "runtime/pool.h"
#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"
#include "tools/commands/commands.h"
#include "tools/image/legacy_header.h"

namespace flashup {

// The code area's end is summed in 64 bits: the program stops on an end past 32 bits.
uint64_t code_padded_size(uint32_t size) { return (uint64_t{size} + code_pad_unit - 1) & ~uint64_t{code_pad_unit - 1}; }

namespace {

// The pool as the program takes from it: a 4-aligned block per allocation, none that reaches the pool's end.
class PoolModel {
 public:
  // Rounds the position up to 4, then adds n: from an offset of 5, a block of 10 starts at 8 and
  // ends at 18. The position moves on even when the block does not fit, so next() afterwards tells
  // how far the pool would have to reach. A block that ends exactly at end_ counts as not fitting.
  bool take(uint64_t n) {
    next_ = ((next_ + 3) & ~uint64_t{3}) + n;
    return next_ < end_;
  }
  uint64_t next() const { return next_; }
  uint64_t end() const { return end_; }

 private:
  uint64_t next_ = pool_base;
  // Summed in 64 bits, like next_, so that a pool near the top of the address space or a long run
  // of blocks cannot wrap and seem to fit.
  uint64_t end_ = uint64_t{pool_base} + pool_size;
};

// One record per named section header, then sector_buffer: the update stops with "Out of memory" when they do not fit.
void check_pool(const ImageFile& image, PayloadCheck& check) {
  // Headers with name offset 0, such as the null section, take no record and must not count
  // against the pool.
  auto records = static_cast<uint32_t>(
      std::ranges::count_if(image.sections, [](const ElfSection& s) { return s.name_offset != 0; }));
  PoolModel pool;
  bool records_fit = true;
  // take() stands left of && so that it runs for every record, even after one has failed. The
  // other way round the count would stop at the first failure, and the message would give too low
  // an address for what the records need.
  for (uint32_t i = 0; i < records; ++i) records_fit = pool.take(sizeof(image_section)) && records_fit;
  if (!records_fit) {
    check.problems.push_back(fmt::format("{} section records need the memory pool up to 0x{:08x}, past its end "
                                         "0x{:08x}: the program stops with \"Out of memory\" while it lists them",
                                         records, pool.next(), pool.end()));
    // The sector buffer comes after the records in the same pool, so trying it now would only
    // report the same shortage twice.
    return;
  }
  if (!pool.take(sector_buffer_size))
    check.problems.push_back(fmt::format(
        "{} section records and the 0x{:05x}-byte sector buffer need the memory pool up to 0x{:08x}, past its end "
        "0x{:08x}: the program stops with \"Out of memory\" before it erases anything",
        records, sector_buffer_size, pool.next(), pool.end()));
}

// Magic and data CRC of the header in front of a .boot or .fpga section.
std::string check_header(const ImageFile& image, const ElfSection& s, PayloadCheck& check) {
  // The returned text goes into the section's report line, while a mismatch also becomes a
  // problem. The tests go from magic to size to CRC and stop at the first failure, since each
  // later value means something only when the earlier ones hold.
  auto bytes = image.contents(s);
  auto header = read_legacy_header(bytes);
  // check_payload reports a section shorter than the header itself and does not come here with it,
  // so no problem is added.
  if (!header) return "no header";
  if (header->magic != legacy_magic) {
    check.problems.push_back(
        fmt::format("{}: header magic 0x{:08x}, expected 0x{:08x}", s.name, header->magic, legacy_magic));
    return fmt::format("magic 0x{:08x} wrong", header->magic);
  }
  // Cannot go below zero: a header was read, so there are at least legacy_header_size bytes.
  uint64_t data_bytes = bytes.size() - legacy_header_size;
  // Must come before the CRC, because subspan with a length past the end is undefined. A smaller
  // size is accepted: in a 0x200-byte section with data size 0x100, the CRC covers 0x100 of the
  // 0x1C0 bytes behind the header.
  if (header->data_size > data_bytes) {
    check.problems.push_back(fmt::format("{}: header data size 0x{:08x} exceeds the 0x{:08x} data bytes", s.name,
                                         header->data_size, data_bytes));
    return fmt::format("magic ok, data size 0x{:08x} too big", header->data_size);
  }
  uint32_t crc = crc32_of(bytes.subspan(legacy_header_size, header->data_size));
  if (crc != header->data_crc) {
    check.problems.push_back(fmt::format("{}: stored data CRC 0x{:08x}, the data's is 0x{:08x}", s.name,
                                         header->data_crc, crc));
    return fmt::format("magic ok, data CRC 0x{:08x} wrong (data 0x{:08x})", header->data_crc, crc);
  }
  return fmt::format("magic ok, data CRC 0x{:08x} ok", crc);
}

std::string check_boot(const ImageFile& image, const ElfSection& s, PayloadCheck& check) {
  // The limit applies to the data without its header, rounded up to an even count: a 101-byte
  // section has 37 data bytes and counts as 38. The caller has made sure that the size is not
  // below the header's.
  int64_t boot_size = int64_t{s.size} - legacy_header_size;
  boot_size += boot_size & 1;
  std::string text = fmt::format("boot data 0x{:08x} of 0x{:08x}", boot_size, boot_area_size);
  if (boot_size > boot_area_size)
    check.problems.push_back(fmt::format(".boot: boot data 0x{:08x} bytes, more than the 0x{:08x}-byte boot area",
                                         boot_size, boot_area_size));
  // The header is checked even when the data is too large, so one run reports both problems.
  return text + ", " + check_header(image, s, check);
}

std::string check_fpga(const ImageFile& image, const ElfSection& s, PayloadCheck& check) {
  // Here the whole section is measured, header included, unlike .boot, where only the data behind
  // the header counts.
  std::string text = fmt::format("0x{:08x} of 0x{:08x}", s.size, fpga_area_size);
  if (s.size > fpga_area_size)
    check.problems.push_back(fmt::format(".fpga: 0x{:08x} bytes, more than the 0x{:08x}-byte FPGA area", s.size,
                                         fpga_area_size));
  return text + ", " + check_header(image, s, check);
}

}  // namespace

PayloadCheck check_payload(const ImageFile& image) {
  PayloadCheck check;
  if (!image.ident_ok) {
    check.problems.push_back(fmt::format("the program rejects the ELF header ({}) and stops with \"Bad Image !!\"",
                                         image.ident_problem));
    // With a rejected ELF header the sections mean nothing, so this one problem stands alone and
    // lines stays empty.
    return check;
  }
  check_pool(image, check);
  // Flash address of the next code section. It moves on by padded sizes, so the order of
  // payload_section_names decides every address reported below.
  uint64_t offset = code_stream_start;
  bool code_complete = true;
  for (std::string_view name : payload_section_names) {
    const ElfSection* s = image.find_payload(name);
    std::string line = fmt::format("  {:<8}", name);
    // The four code sections share one running area and must all be there. .boot and .fpga have
    // areas of their own, and one that is absent is no problem.
    bool is_code = name != ".boot" && name != ".fpga";
    if (!s) {
      if (is_code) {
        // Without this section's size the end of the code area is unknown, so the range line and
        // the flash limit are skipped at the end.
        code_complete = false;
        check.problems.push_back(fmt::format("{} is missing: the program stops with \"Bad Image !!\"", name));
        check.lines.push_back(line + "missing");
      } else {
        check.lines.push_back(line + "missing: the area is left as it is");
      }
      continue;
    }
    line += fmt::format("0x{:08x} bytes", s->size);
    if (!s->has_contents()) {
      check.problems.push_back(fmt::format("{} has no contents in the file (SHT_NOBITS)", name));
      check.lines.push_back(line + ", no contents in the file");
      // The size still counts, so that the addresses of the later code sections and the area's end
      // stay right although this section is already a problem.
      if (is_code) offset += code_padded_size(s->size);
      continue;
    }
    if (is_code) {
      // The address is printed before the offset moves on. A section of 0xE664 bytes is padded to
      // 0xE670, so the next one starts 0xE670 after this one.
      line += fmt::format(", flash 0x{:08x}, padded 0x{:08x}", offset, code_padded_size(s->size));
      offset += code_padded_size(s->size);
    } else if (s->size < legacy_header_size) {
      // Caught before check_boot and check_fpga, since check_boot subtracts the header size and
      // would get a negative data size.
      check.problems.push_back(fmt::format("{}: 0x{:08x} bytes, shorter than its 0x{:02x}-byte header", name, s->size,
                                           legacy_header_size));
      line += ", shorter than its header";
    } else {
      line += ", " + (name == ".boot" ? check_boot(image, *s, check) : check_fpga(image, *s, check));
    }
    check.lines.push_back(line);
  }
  if (code_complete) {
    check.lines.push_back(fmt::format("  code area 0x{:08x}..0x{:08x} of 0x{:08x} bytes of flash", code_area_offset,
                                      offset, flash_size));
    // An end equal to flash_size still fits, as offset is the first address after the code.
    if (offset > flash_size)
      check.problems.push_back(fmt::format("the code area ends at 0x{:08x}, past the end of the 0x{:08x}-byte flash: "
                                           "the program stops with \"Image and flash size are incompatible !!\"",
                                           offset, flash_size));
  }
  return check;
}

std::string firmware_listing(const ImageFile& image, uint32_t addr) {
  // The console's bytes do not depend on its speed: a fast port lists thousands of sections quickly.
  sim::BoardSettings settings;
  settings.baud = 1'000'000'000;
  sim::Board board(settings);
  board.load(addr, image.bytes);
  sim::reset_program_state();
  // The entry sets up the pool before the listing, which takes its section records from it.
  sim::RunEnd end = sim::run_call(board, [&] {
    pool_init(pool_base, pool_size);
    return static_cast<uint32_t>(parse_update_image(addr));
  });
  // A pool too small for the section records halts the listing as it halts the program; check_payload says why.
  if (end.outcome != sim::Outcome::returned && end.outcome != sim::Outcome::halt)
    throw ImageError(fmt::format("{}: the program's listing ended as {} {}", image.name,
                                 sim::outcome_name(end.outcome), end.detail));
  // After a halt this is the part of the listing that was sent before the program stopped.
  return board.port_c().bytes();
}

// Each result is built inside the try block and written after it, so a file error leaves out
// untouched and puts its message on err only. An unfit image is not an error in this sense: it
// gets its full report and exit_failed.
int list_image(const std::filesystem::path& path, uint32_t addr, std::ostream& out, std::ostream& err, bool terminal,
               bool json) {
  std::string listing;
  PayloadCheck check;
  nlohmann::json report;
  try {
    // Refuses a file that is not ELF32, so check_payload's branch for a bad ELF header is not
    // reached from this command.
    ImageFile image = load_update_image(path);
    check_load_address(addr, image.bytes.size());
    listing = firmware_listing(image, addr);
    check = check_payload(image);
    if (json) {
      report = report_head("image_list", check.fit());
      report["inputs"] = {{"image", file_json(path.string(), image.bytes)},
                          {"load_addr", fmt::format("0x{:08x}", addr)}};
      // Lists every section header in file order, not just the payload. Names come from the file
      // and may hold any bytes, hence printable().
      nlohmann::json sections = nlohmann::json::array();
      for (const ElfSection& section : image.sections)
        sections.push_back({{"name", sim::printable(section.name)},
                            {"type", section.type},
                            {"addr", section.addr},
                            {"offset", section.offset},
                            {"size", section.size}});
      report["sections"] = sections;
      report["listing"] = sim::printable(listing);
      report["payload"] = check.lines;
      report["problems"] = check.problems;
      report["fit"] = check.fit();
    }
  } catch (const ImageError& e) {
    err << sim::message_text(e.what()) << '\n';
    return exit_usage;
  }
  if (json) {
    out << report.dump(2) << '\n';
    return check.fit() ? exit_ok : exit_failed;
  }
  out << (terminal ? sim::terminal_text(listing) : listing) << "payload:\n";
  for (const auto& line : check.lines) out << line << '\n';
  if (check.fit()) {
    out << "fit for an update\n";
    return exit_ok;
  }
  std::string reasons;
  // The separator goes before each problem but the first, so two problems read "a; b".
  for (const auto& p : check.problems) reasons += (reasons.empty() ? "" : "; ") + p;
  out << "not fit for an update: " << reasons << '\n';
  return exit_failed;
}

}  // namespace flashup
