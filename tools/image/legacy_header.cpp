/*
 * Reads, checks and writes the 64-byte header, whose numbers are big-endian whatever the byte
 * order of the image around it. Two checksums are kept: one over the data, and one over the header
 * with its own field taken as zero. Writing and validating share legacy_header_crc, so a header
 * made here passes has_valid_legacy_header.
 */
#include "tools/image/legacy_header.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "tools/image/image_file.h"

namespace flashup {

namespace {

constexpr uint32_t name_offset = 32;
constexpr uint32_t name_size = 32;

}  // namespace

uint32_t crc32_of(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // One zlib call takes less than 4 GiB; an image file is far smaller.
  return static_cast<uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::optional<LegacyHeader> read_legacy_header(std::span<const uint8_t> b) {
  // The fixed offsets below, up to the name's end at byte 64, rely on this length.
  if (b.size() < legacy_header_size) return std::nullopt;
  LegacyHeader h;
  h.magic = get32(b, 0, ByteOrder::big);
  h.header_crc = get32(b, 4, ByteOrder::big);
  h.time = get32(b, 8, ByteOrder::big);
  h.data_size = get32(b, 12, ByteOrder::big);
  h.load = get32(b, 16, ByteOrder::big);
  h.entry = get32(b, 20, ByteOrder::big);
  h.data_crc = get32(b, 24, ByteOrder::big);
  h.os = b[28];
  h.arch = b[29];
  h.type = b[30];
  h.comp = b[31];
  auto field = b.subspan(name_offset, name_size);
  // A name that fills all 32 bytes has no NUL; find then returns the field's end and the whole
  // field is taken.
  h.name.assign(field.begin(), std::find(field.begin(), field.end(), uint8_t{0}));
  return h;
}

// The caller must pass at least 64 bytes. The zeroing is done on a copy, so the input keeps its
// stored CRC.
uint32_t legacy_header_crc(std::span<const uint8_t> bytes) {
  std::array<uint8_t, legacy_header_size> copy{};
  std::copy_n(bytes.begin(), legacy_header_size, copy.begin());
  put32(copy, 4, 0, ByteOrder::big);
  return crc32_of(copy);
}

bool has_valid_legacy_header(std::span<const uint8_t> bytes) {
  auto h = read_legacy_header(bytes);
  // The order matters: h is null for short input, and the test stops there before
  // legacy_header_crc would read past the end.
  return h && h->magic == legacy_magic && h->header_crc == legacy_header_crc(bytes);
}

std::vector<uint8_t> wrap_in_legacy_header(std::span<const uint8_t> data, std::string_view name) {
  std::vector<uint8_t> out(legacy_header_size + data.size(), 0);
  put32(out, 0, legacy_magic, ByteOrder::big);
  put32(out, 12, static_cast<uint32_t>(data.size()), ByteOrder::big);
  put32(out, 24, crc32_of(data), ByteOrder::big);
  out[28] = legacy_os_boot_loader;
  out[29] = legacy_arch_arm;
  out[30] = legacy_type_firmware;
  out[31] = legacy_comp_none;
  // Copies at most 31 bytes, so the field's last byte stays NUL.
  std::copy_n(name.begin(), std::min<size_t>(name.size(), name_size - 1), out.begin() + name_offset);
  std::copy(data.begin(), data.end(), out.begin() + legacy_header_size);
  // Comes last, because this CRC covers every other header field.
  put32(out, 4, legacy_header_crc(out), ByteOrder::big);
  return out;
}

}  // namespace flashup
