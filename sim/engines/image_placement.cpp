/*
 * Decides whether an image of a given size may lie at a load address and words the refusal. The
 * address space and the size limit are checked first, then the RAM windows, then the board's
 * devices; the first check that fails supplies the text.
 */
#include "sim/engines/image_placement.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "board/address_map.h"
#include "sim/engines/arm_engine.h"

namespace sim {

namespace {

struct Window {
  uint64_t base, size;  // size 0: one page
  std::string_view what;
};

// The program's RAM as the emulated loader lays it out; the devices come from the board's table.
constexpr std::array<Window, 4> ram_windows{{
    {arm_return_addr, 0, "the loader's return page"},
    {arm_stack_base, arm_stack_top - arm_stack_base, "the stack"},
    {program_base, pool_base - program_base, "the program"},
    {pool_base, pool_size, "the memory pool"},
}};

std::string range_text(uint64_t begin, uint64_t end) { return fmt::format("0x{:08x}..0x{:08x}", begin, end); }

}  // namespace

std::string image_placement_problem(uint32_t addr, uint64_t size) {
  // Adding in 64 bits keeps 0xfffff000 + 0x2000 at 0x100001000, past the limit, where 32 bits
  // would wrap to 0x1000. An end of exactly 0x100000000 passes.
  uint64_t end = uint64_t{addr} + size;
  if (end > 0x100000000ULL)
    return fmt::format("load address 0x{:08x}: the image (0x{:08x} bytes) runs past the end of the address space",
                       addr, size);
  if (size > max_image_ram)
    return fmt::format("load address 0x{:08x}: the image ({} bytes) is larger than the {} MiB of RAM the board gives "
                       "an image",
                       addr, size, max_image_ram >> 20);
  std::vector<Window> windows(ram_windows.begin(), ram_windows.end());
  for (const device_window& d : device_windows) windows.push_back({d.base, d.size, d.name});
  for (const Window& w : windows) {
    // Both ends are widened to whole pages: base 0x1800 with size 0x900 occupies 0x1000..0x3000.
    uint64_t base = w.base / placement_page * placement_page;
    uint64_t last = w.size == 0 ? base + placement_page
                                : (w.base + w.size + placement_page - 1) / placement_page * placement_page;
    // The ranges exclude their ends, so an image that stops exactly at base does not overlap.
    if (addr < last && base < end)
      return fmt::format("load address 0x{:08x}: the image {} overlaps {} {}", addr, range_text(addr, end), w.what,
                         range_text(base, last));
  }
  return {};
}

}  // namespace sim
