#include "sim/arm_engine.h"

#include <unicorn/unicorn.h>

#include <array>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/elf_file.h"
#include "sim/flash_chip.h"

namespace sim {

namespace {

constexpr uint32_t program_end = pool_base;      // the program's segments lie below the pool
constexpr uint32_t stack_paint = 0x5AFE57AC;     // every stack word before the run
constexpr uint32_t loop_here = 0xEAFFFFFE;       // ARM "b ." for the return page

constexpr uint32_t shf_write = 0x1;
constexpr uint32_t shf_alloc = 0x2;

struct Segment {
  uint32_t addr;
  std::span<const uint8_t> bytes;  // the file's part; the rest up to memsz is zero
  uint32_t memsz;
};

// The loadable segments of the program, checked to lie in the program's RAM.
std::vector<Segment> program_segments(std::span<const uint8_t> image, const ElfFile& elf) {
  if (!elf.ident_ok) throw ArmLoadError(fmt::format("the image carries no program: {}", elf.ident_problem));
  if (elf.entry != program_base)
    throw ArmLoadError(fmt::format("the program's entry is 0x{:08x}, not 0x{:08x}", elf.entry, program_base));
  std::vector<Segment> segments;
  for (const ElfSegment& p : elf.segments) {
    if (p.type != pt_load) continue;
    // The physical address: the board has no memory management.
    if (p.paddr < program_base || uint64_t{p.paddr} + p.memsz > program_end)
      throw ArmLoadError(fmt::format("loadable segment {} (0x{:08x}, 0x{:x} bytes) lies outside the program's "
                                     "RAM 0x{:08x}-0x{:08x}", p.index, p.paddr, p.memsz, program_base, program_end));
    segments.push_back({p.paddr, segment_contents(image, p), p.memsz});
  }
  if (segments.empty()) throw ArmLoadError("the image carries no program: it has no loadable segment");
  return segments;
}

// Sums the program's sections (those placed in its RAM) by kind, as the size of text, data and bss.
void count_sizes(const ElfFile& elf, ArmStats& stats) {
  for (const ElfSection& s : elf.sections) {
    if (!(s.flags & shf_alloc) || s.addr < program_base || s.addr >= program_end) continue;
    if (!(s.flags & shf_write))
      stats.text_bytes += s.size;
    else if (s.type == sht_nobits)
      stats.bss_bytes += s.size;
    else
      stats.data_bytes += s.size;
  }
}

using Engine = std::unique_ptr<uc_engine, decltype(&uc_close)>;

void check(uc_err err, std::string_view what) {
  if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("CPU emulator: {}: {}", what, uc_strerror(err)));
}

struct Cpu;

// One device window of the board, mapped as emulator I/O memory.
struct Window {
  Cpu* cpu;
  uint32_t base;
  uint32_t size;
};

// The state of one run that the emulator's callbacks share.
struct Cpu {
  Cpu(Board& b, uc_engine* u) : board(b), uc(u) {}

  Board& board;
  uc_engine* uc;
  uint64_t instructions = 0;
  uint64_t last_device_access = 0;  // instruction count at the last device access
  uint64_t spin_limit = arm_spin_limit;
  uint32_t pc = 0;     // the instruction running now
  std::string fault;   // what the CPU ran into, set by the hooks
  uint32_t fault_addr = 0;

  uint32_t reg(int id) const {
    uint32_t value = 0;
    uc_reg_read(uc, id, &value);
    return value;
  }
  // The board ended the run: the CPU does not go on.
  void stop_if_ended() {
    if (board.run().ended()) uc_emu_stop(uc);
  }
};

uint64_t window_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* w = static_cast<Window*>(user);
  // Whatever the rest of a translated block does after the run ended has no effect on the board.
  if (w->cpu->board.run().ended()) return 0;
  uint32_t value = w->cpu->board.read(w->base + static_cast<uint32_t>(offset), size);
  w->cpu->last_device_access = w->cpu->instructions;
  w->cpu->stop_if_ended();
  return value;
}

void window_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* w = static_cast<Window*>(user);
  if (w->cpu->board.run().ended()) return;
  w->cpu->board.write(w->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
  w->cpu->last_device_access = w->cpu->instructions;
  w->cpu->stop_if_ended();
}

// Runs before every instruction: counts it, keeps its address for a fault report (the emulator's own PC
// can be stale after a memory fault), and catches the two addresses that end a pass or the run. A hook on
// every instruction costs about a fifth of the speed of a device-polling loop, which is what the program
// mostly runs.
void on_instruction(uc_engine* uc, uint64_t addr, uint32_t, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  cpu->pc = static_cast<uint32_t>(addr);
  ++cpu->instructions;
  if (addr == arm_mark_addr) {
    if (cpu->board.run().ended()) return;
    cpu->board.endless_pass(static_cast<board_loop>(cpu->reg(UC_ARM_REG_R0)));
    cpu->stop_if_ended();
  } else if (addr == arm_return_addr) {
    cpu->board.run().end(Outcome::returned, {}, cpu->reg(UC_ARM_REG_R0));
    uc_emu_stop(uc);
  } else if (cpu->instructions - cpu->last_device_access > cpu->spin_limit) {
    // Board time only moves with device accesses: a loop that touches none would never reach the budget.
    cpu->board.run().end(Outcome::timeout, fmt::format("{} instructions without a device access, at pc 0x{:08x}",
                                                       cpu->spin_limit, cpu->pc));
    uc_emu_stop(uc);
  }
}

bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  std::string_view kind = type == UC_MEM_FETCH_UNMAPPED ? "fetch from" : type == UC_MEM_WRITE_UNMAPPED ? "write to"
                                                                                                        : "read from";
  cpu->fault_addr = static_cast<uint32_t>(addr);
  if (type == UC_MEM_FETCH_UNMAPPED) cpu->pc = cpu->fault_addr;
  cpu->fault = fmt::format("{}-byte {} unmapped address", size, kind);
  return false;
}

void on_exception(uc_engine* uc, uint32_t number, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  // ARM exception numbers of the emulator: 1 undefined instruction, 2 SWI, 3 prefetch abort, 4 data abort, 7 BKPT.
  static constexpr std::array<std::string_view, 8> names = {
      "exception 0", "undefined instruction", "software interrupt", "prefetch abort",
      "data abort",  "interrupt",             "fast interrupt",     "breakpoint"};
  cpu->fault = number < names.size() ? std::string(names[number]) : fmt::format("exception {}", number);
  cpu->fault_addr = cpu->pc;
  uc_emu_stop(uc);
}

// A zeroed RAM range on the board, its size rounded up to whole pages.
void add_pages(Board& board, uint32_t base, uint32_t size, uint32_t page) {
  board.add_ram(base, (size + page - 1) / page * page);
}

bool overlaps(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) { return a < b + b_len && b < a + a_len; }

}  // namespace

RunEnd run_arm(Board& board, std::span<const uint8_t> image, uint32_t load_addr, ArmStats& stats,
               uint64_t spin_limit) {
  ElfFile elf;
  try {
    elf = read_elf(image);
  } catch (const ElfError& e) {
    throw ArmLoadError(e.what());
  }
  std::vector<Segment> segments = program_segments(image, elf);
  stats = ArmStats{};
  count_sizes(elf, stats);

  uc_engine* raw = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &raw), "open");
  Engine engine(raw, &uc_close);
  uc_engine* uc = engine.get();
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_926), "select the ARM926 core");
  uint32_t page = 0;
  check(uc_ctl_get_page_size(uc, &page), "page size");

  // The image lies wherever the caller put it, but never on the program's own RAM.
  uint64_t image_base = load_addr / page * page;
  uint64_t image_len = (uint64_t{load_addr} + image.size() - image_base + page - 1) / page * page;
  struct Reserved { std::string_view name; uint32_t base, size; };
  const std::array<Reserved, 3> reserved = {{{"the program and the pool", program_base, pool_base + pool_size - program_base},
                                             {"the stack", arm_stack_base, arm_stack_top - arm_stack_base},
                                             {"the loader's return page", arm_return_addr, page}}};
  if (image_base + image_len > 0x100000000ULL)
    throw ArmLoadError(fmt::format("an image of {} bytes does not fit at 0x{:08x}", image.size(), load_addr));
  for (const Reserved& r : reserved)
    if (overlaps(image_base, image_len, r.base, r.size))
      throw ArmLoadError(fmt::format("the image at 0x{:08x} ({} bytes) overlaps {} at 0x{:08x}-0x{:08x}", load_addr,
                                     image.size(), r.name, r.base, r.base + r.size));

  // RAM as the loader leaves it: program region, stack, return page and image; the pool is the board's own.
  std::vector<uint8_t> placed(image_len, 0);
  std::copy(image.begin(), image.end(), placed.begin() + (load_addr - image_base));
  board.load(static_cast<uint32_t>(image_base), placed);
  add_pages(board, program_base, program_end - program_base, page);
  add_pages(board, arm_stack_base, arm_stack_top - arm_stack_base, page);
  add_pages(board, arm_return_addr, page, page);
  for (const Segment& s : segments) std::copy(s.bytes.begin(), s.bytes.end(), board.ram(s.addr, s.memsz));
  uint8_t* stack = board.ram(arm_stack_base, arm_stack_top - arm_stack_base);
  for (uint32_t at = 0; at < arm_stack_top - arm_stack_base; at += 4) __builtin_memcpy(stack + at, &stack_paint, 4);
  __builtin_memcpy(board.ram(arm_return_addr, 4), &loop_here, 4);
  for (const auto& range : board.ram_ranges()) {
    const auto& bytes = range.bytes;
    if (range.base % page != 0 || bytes.size() % page != 0)
      throw ArmLoadError(fmt::format("the board's RAM at 0x{:08x} is not in whole pages", range.base));
    check(uc_mem_map_ptr(uc, range.base, bytes.size(), UC_PROT_ALL, const_cast<uint8_t*>(bytes.data())), "map RAM");
  }

  Cpu cpu(board, uc);
  cpu.spin_limit = spin_limit;
  std::vector<Window> windows = {{&cpu, flash_base, flash_size},  {&cpu, panel_base, page},
                                 {&cpu, 0x90200000, page},        {&cpu, 0x90300000, page},
                                 {&cpu, 0x90600000, page},        {&cpu, 0xA0900000, page},
                                 {&cpu, status_word_addr / page * page, page}};
  for (Window& w : windows)
    check(uc_mmio_map(uc, w.base, w.size, window_read, &w, window_write, &w), "map a device window");

  uc_hook hook = 0;
  check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_instruction), &cpu, 1, 0),
        "instruction hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), &cpu, 1, 0),
        "unmapped hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_exception), &cpu, 1, 0), "exception hook");

  uint32_t sp = arm_stack_top, lr = arm_return_addr;
  check(uc_reg_write(uc, UC_ARM_REG_SP, &sp), "SP");
  check(uc_reg_write(uc, UC_ARM_REG_LR, &lr), "LR");
  check(uc_reg_write(uc, UC_ARM_REG_R0, &load_addr), "R0");

  uc_err err = uc_emu_start(uc, program_base, 0, 0, 0);
  if (!board.run().ended()) {
    if (cpu.fault.empty()) {
      cpu.fault = err == UC_ERR_INSN_INVALID ? "undefined instruction" : uc_strerror(err);
      cpu.fault_addr = cpu.pc;
    }
    board.run().end(Outcome::crash,
                    fmt::format("{} at pc 0x{:08x}, address 0x{:08x}", cpu.fault, cpu.pc, cpu.fault_addr));
  }

  stats.instructions = cpu.instructions;
  for (uint32_t at = arm_stack_base; at < arm_stack_top; at += 4) {
    uint32_t word = 0;
    __builtin_memcpy(&word, board.ram(at, 4), 4);
    if (word != stack_paint) {
      stats.stack_bytes = arm_stack_top - at;
      break;
    }
  }
  auto read_word = [&](std::string_view name) -> std::optional<uint32_t> {
    std::optional<uint32_t> addr = elf.symbol_value(name);
    if (!addr) return std::nullopt;
    uint32_t word = 0;
    if (uc_mem_read(uc, *addr, &word, 4) != UC_ERR_OK) return std::nullopt;
    return word;
  };
  if (std::optional<uint32_t> next = read_word("pool_next")) stats.pool_used = *next ? *next - pool_base : 0;
  stats.error_code = read_word("error_code");
  return *board.run().result();
}

}  // namespace sim
