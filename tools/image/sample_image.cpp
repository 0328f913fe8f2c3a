/*
 * Makes repeatable sample payloads from fixed sizes and seeds, either as files for a build or
 * directly as a finished image in memory. Both ways draw on sample_bytes and the same table, so
 * the files and the in-memory image hold the same payload data.
 */
#include "tools/image/sample_image.h"

#include <fmt/format.h>

#include <stdexcept>

#include "board/flash_map.h"
#include "tools/image/image_builder.h"
#include "host/numbers.h"

namespace flashup {

const SamplePayload sample_payloads[5] = {
    {boot_section, "boot.bin", 0x91A0, 1},  // a 0x91E0-byte section once wrapped
    {fpga_section, "fpga.bin", 0xDF58, 2},  // a 0xDF98-byte section once wrapped
    {code_sections[0], "uboot.bin", 0xE664, 3},
    {code_sections[1], "linux.bin", 0xE8C2C, 4},
    {code_sections[2], "rom.bin", 0x179040, 5},
};

// Its seeds differ from those above, so the contents differ throughout and not just in length.
const SamplePayload previous_sample_payloads[5] = {
    {boot_section, "boot.bin", 0x8E40, 11},
    {fpga_section, "fpga.bin", 0xDE00, 12},
    {code_sections[0], "uboot.bin", 0xE200, 13},
    {code_sections[1], "linux.bin", 0xE4000, 14},
    {code_sections[2], "rom.bin", 0x170000, 15},
};

std::vector<uint8_t> sample_bytes(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // The seed must not be 0: the shifts and XORs below keep a zero state at zero, and every byte
  // would be 0.
  uint32_t x = 0x9E3779B9u * seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

void write_sample_payloads(const std::filesystem::path& dir, bool previous) {
  std::filesystem::create_directories(dir);
  for (const auto& p : previous ? previous_sample_payloads : sample_payloads)
    write_file_atomically(dir / p.file, sample_bytes(p.size, p.seed));
}

std::vector<uint8_t> build_sample_image(const std::filesystem::path& program) {
  std::vector<Payload> payloads;
  for (const auto& p : sample_payloads)
    payloads.push_back({p.section, payload_contents(p.section, sample_bytes(p.size, p.seed))});
  // .info has no entry in the table and goes last, as in payload_section_names.
  payloads.push_back({".info", default_info()});
  ImageFile elf = load_image(program);
  return build_image(elf, payloads, elf.order);
}

}  // namespace flashup
