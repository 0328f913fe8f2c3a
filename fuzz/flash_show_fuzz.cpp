// libFuzzer entry: one input read as `flash show` reads a flash file.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::flash_show({data, size});
  return 0;
}
