// libFuzzer entry: one input given to the arm engine's loader as an update image.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::arm_load({data, size});
  return 0;
}
