// The sample update image: generated payloads with the sizes of a typical board, around the board's program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace flashup {

struct SamplePayload {
  std::string_view section;  // the payload section it becomes
  std::string_view file;     // its file name in a sample directory
  uint32_t size;             // bytes of the file (.boot and .fpga get their 64-byte header on top)
  uint32_t seed;
};

extern const SamplePayload sample_payloads[5];
extern const SamplePayload previous_sample_payloads[5];  // the release before it: other contents, smaller code

std::vector<uint8_t> sample_bytes(uint32_t size, uint32_t seed);                  // deterministic pseudo-random bytes
// The payload files of the sample (or of the previous release); runtime_error on failure.
void write_sample_payloads(const std::filesystem::path& dir, bool previous = false);
std::vector<uint8_t> build_sample_image(const std::filesystem::path& program);  // the whole sample image in memory

}  // namespace flashup
