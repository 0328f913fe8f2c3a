// sample-payloads DIR: writes the payload files of the sample update image, with
// deterministic contents and the sizes of a typical board: boot loader and FPGA
// image (raw, so that `flashup image build` wraps them in their 64-byte headers),
// second boot stage, kernel and root file system.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Payload {
  const char* file;
  uint32_t size;
  uint32_t seed;
};

constexpr Payload payloads[] = {
    {"boot.bin", 0x91A0, 1},   // a 0x91E0-byte .boot section once wrapped
    {"fpga.bin", 0xDF58, 2},   // a 0xDF98-byte .fpga section once wrapped
    {"uboot.bin", 0xE664, 3},
    {"linux.bin", 0xE8C2C, 4},
    {"rom.bin", 0x179040, 5},
};

std::vector<char> bytes(uint32_t size, uint32_t seed) {
  std::vector<char> out(size);
  uint32_t x = 0x9E3779B9u * seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sample-payloads DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const auto& p : payloads) {
    auto path = dir / p.file;
    auto data = bytes(p.size, p.seed);
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) {
      std::fprintf(stderr, "sample-payloads: cannot write %s\n", path.c_str());
      return 2;
    }
  }
  return 0;
}
