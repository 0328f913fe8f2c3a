// libFuzzer entry: one input read as `image list` reads an image.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::image_check({data, size});
  return 0;
}
