// What the fuzz targets do with one input: the same bodies run under libFuzzer (make fuzz) and over the
// seed corpus in the ordinary tests. Each returns normally for every input, or aborts on a broken promise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sim/board/run_control.h"

namespace fuzz {

// Reads the bytes as an update image the way `image list` does: the ELF reader, the load address check
// and the payload check (the program's own listing runs in dry_run).
void image_check(std::span<const uint8_t> bytes);
// A whole dry run of the bytes on the host engine, with a small budget of board time; how it ended, or
// nothing for a file the reader refuses. A file the reader accepts must never take the program outside the
// image (a bus error).
std::optional<sim::Outcome> dry_run(std::span<const uint8_t> bytes);
// The bytes as a flash file read by `flash show`, text and JSON: split in three, at the start of the boot
// area, the FPGA sector and the code area of an otherwise erased flash, where the decoder reads headers.
void flash_show(std::span<const uint8_t> bytes);
// The bytes as an image given to the arm engine, whose loader takes the program's segments from it and
// places it at the default address; a run it accepts gets a millisecond of board time. How the run ended,
// or nothing for an image the loader refuses.
std::optional<sim::Outcome> arm_load(std::span<const uint8_t> bytes);

}  // namespace fuzz
