// sample-payloads [--previous] DIR: writes the payload files of the sample update image
// (boot.bin, fpga.bin, uboot.bin, linux.bin, rom.bin), for `flashup image build`.
#include <cstdio>
#include <exception>
#include <string_view>

#include "tools/image/sample_image.h"

int main(int argc, char** argv) {
  bool previous = argc == 3 && std::string_view(argv[1]) == "--previous";
  const char* dir = argv[argc - 1];
  if (argc < 2 || argc > 3 || (argc == 3 && !previous) || dir[0] == '-') {
    std::fprintf(stderr, "usage: sample-payloads [--previous] DIR\nWrites boot.bin, fpga.bin, uboot.bin, linux.bin and "
                         "rom.bin into DIR, the payloads of the sample update image\n(with --previous: of the release "
                         "before it, for a board's old flash).\n");
    return argc == 2 && std::string_view(argv[1]) == "--help" ? 0 : 2;
  }
  try {
    flashup::write_sample_payloads(dir, previous);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sample-payloads: %s\n", e.what());
    return 2;
  }
  return 0;
}
