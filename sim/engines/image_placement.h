// Where the loader may place an update image on the simulated board: one rule for both engines, `image list`
// and `power-cut`, checked from the image's size before it is read.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// The granule of the windows an image must keep out of: the emulated core maps whole pages of this size (or
// smaller) for the program's RAM and for every device, so no engine may place an image on such a page.
constexpr uint32_t placement_page = 0x1000;
// The most RAM the simulated board gives an update image: sixteen times the flash, far above any image an
// update can use (its payload fits the 4 MiB flash, its program 512 KiB), so that a huge file is refused
// before it is read instead of costing its size in memory, once per engine and per power-cut job.
constexpr uint64_t max_image_ram = 64ull << 20;

// Empty when an image of size bytes may lie at addr; otherwise the reason, "load address 0x...: ...", the same
// for every engine: past the address space, larger than max_image_ram, or on a page of the program's RAM
// (program, pool, stack, the loader's return page) or of a device.
std::string image_placement_problem(uint32_t addr, uint64_t size);

}  // namespace sim
