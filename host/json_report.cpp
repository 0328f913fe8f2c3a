/*
 * Builds the parts that JSON reports share: a head that gives the verdict both as a boolean and as
 * an exit status, and file entries whose hash covers the bytes passed in, without reading the path
 * again.
 */
#include "host/json_report.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "host/version.h"

namespace flashup {

std::string sha256_hex(std::span<const uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // Returns 1 on success and sets size to the digest's length, 32 bytes for SHA-256.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  std::string hex;
  // Two digits a byte keep leading zeros: 0x0a becomes 0a.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

nlohmann::json report_head(std::string_view kind, bool ok) {
  return {{"schema_version", report_schema_version},
          {"report", kind},
          {"tool", {{"name", "flashup"}, {"version", tool_version()}}},
          {"ok", ok},
          {"exit_status", ok ? 0 : 1}};
}

nlohmann::json file_json(std::string_view path, std::span<const uint8_t> bytes) {
  return {{"path", path}, {"sha256", sha256_hex(bytes)}};
}

}  // namespace flashup
