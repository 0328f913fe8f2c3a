// libFuzzer entry: one input dry-run on the host engine.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::dry_run({data, size});
  return 0;
}
