#include "sim/engines/arm_engine.h"

#include <unicorn/unicorn.h>

#include <array>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/engines/arm_cycles.h"
#include "sim/engines/image_placement.h"
#include "host/elf_file.h"
#include "sim/nor/nor_flash.h"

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

constexpr uint32_t interlock_lookahead = 8;  // bytes of code after a block that its interlocks look at

// Blocks whose cost is kept, by the block's address: a direct-mapped table, a block that meets another's
// entry is decoded again.
constexpr size_t block_cache_size = 1 << 14;

struct CachedBlock {
  uint32_t addr = 0;
  uint32_t size = 0;  // 0: the entry is empty
  BlockCost cost;
};

// What stopped the CPU: the fault, and where its address part of the report comes from.
struct Fault {
  std::string what;   // "undefined instruction", "4-byte read from unmapped address", ...
  std::string where;  // ", address 0x..." and the like, after the program counter
};

struct Cpu;

// One device window as mapped, for the emulator's callbacks.
struct Window {
  Cpu* cpu;
  uint32_t base;
};

// The state of one run that the emulator's callbacks share.
//
// Instructions and cycles are counted per translated block, when the block begins; the cycles of a block
// that ends in a conditional jump are settled when the next block begins, by whether it is the
// fall-through. In exact mode a hook on every instruction also keeps the address of the instruction
// running now and counts instructions one by one, so that a fault is reported at its instruction.
struct Cpu {
  Cpu(Board& b, uc_engine* u, bool exact_mode, uint64_t limit)
      : board(b), uc(u), exact(exact_mode), spin_limit(limit) {}

  Board& board;
  uc_engine* uc;
  bool exact;
  uint64_t spin_limit;
  uint64_t instructions = 0;
  uint64_t cycles = 0;
  uint64_t last_device_access = 0;  // instruction count at the last device access
  uint32_t pc = 0;                  // exact mode: the instruction running now; else the block running now
  std::optional<Fault> fault;
  BlockCost pending;                // the block running now, its cycles not yet counted
  uint32_t pending_end = 0;         // the address right after it
  std::vector<CachedBlock> blocks = std::vector<CachedBlock>(block_cache_size);

  uint32_t reg(int id) const {
    uint32_t value = 0;
    uc_reg_read(uc, id, &value);
    return value;
  }
  bool stopped() const { return fault || board.run().ended(); }
  // The board ended the run: the CPU does not go on.
  void stop_if_ended() {
    if (board.run().ended()) uc_emu_stop(uc);
  }
  void fail(std::string what, std::string where) {
    if (!fault) fault = Fault{std::move(what), std::move(where)};
    uc_emu_stop(uc);
  }
  // The block that ran last is over and the next begins at next.
  void settle(uint32_t next) {
    cycles += next == pending_end ? pending.cycles_fallthrough : pending.cycles;
    pending = {};
  }
  const BlockCost& cost_of(uint32_t addr, uint32_t size) {
    CachedBlock& entry = blocks[(addr >> 2) & (block_cache_size - 1)];
    if (entry.addr != addr || entry.size != size) {
      bool thumb = (reg(UC_ARM_REG_CPSR) & 0x20) != 0;
      if (thumb) {
        entry = {addr, size, thumb_block_cost(size)};
      } else {
        // The two instructions after the block, where mapped, for the interlocks of its last ones.
        std::vector<uint8_t> code(size + interlock_lookahead);
        if (uc_mem_read(uc, addr, code.data(), code.size()) != UC_ERR_OK) {
          code.resize(size);
          check(uc_mem_read(uc, addr, code.data(), size), "read a block's code");
        }
        entry = {addr, size, arm_block_cost(code, size)};
      }
    }
    return entry.cost;
  }
};

// Runs a callback's body; anything the board's models throw ends the run as a crash, not the process.
template <typename Body>
void guarded(Cpu* cpu, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    cpu->fail(fmt::format("the simulated board failed ({})", e.what()), "");
  }
}

uint64_t window_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* w = static_cast<Window*>(user);
  Cpu* cpu = w->cpu;
  // Whatever the rest of a translated block does after the run ended has no effect on the board.
  if (cpu->stopped()) return 0;
  uint32_t value = 0;
  guarded(cpu, [&] { value = cpu->board.read(w->base + static_cast<uint32_t>(offset), size); });
  cpu->last_device_access = cpu->instructions;
  cpu->stop_if_ended();
  return value;
}

void window_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* w = static_cast<Window*>(user);
  Cpu* cpu = w->cpu;
  if (cpu->stopped()) return;
  guarded(cpu, [&] { cpu->board.write(w->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value)); });
  cpu->last_device_access = cpu->instructions;
  cpu->stop_if_ended();
}

// Runs before every translated block.
void on_block(uc_engine* uc, uint64_t addr, uint32_t size, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  guarded(cpu, [&] {
    auto at = static_cast<uint32_t>(addr);
    cpu->settle(at);
    if (at == arm_return_addr) return;  // the loader's page: not the program's work
    if (cpu->instructions - cpu->last_device_access > cpu->spin_limit) {
      // Board time only moves with device accesses: a loop that touches none would never reach the budget.
      cpu->board.run().end(Outcome::timeout, fmt::format("{} instructions without a device access, at pc 0x{:08x}",
                                                         cpu->spin_limit, at));
      uc_emu_stop(uc);
      return;
    }
    cpu->pending = cpu->cost_of(at, size);
    cpu->pending_end = at + size;
    if (!cpu->exact) {
      cpu->pc = at;
      cpu->instructions += cpu->pending.instructions;
    }
  });
}

// A conditional instruction inside a block whose condition decides its cost.
struct Conditional {
  Cpu* cpu;
  uint32_t addr;
  ConditionalCost cost;
};

// Runs before such an instruction: its block was counted with the condition passing. (The count may
// pass below the true sum for a moment, before its block's cycles go in.)
void on_conditional(uc_engine*, uint64_t, uint32_t, void* user) {
  auto* c = static_cast<Conditional*>(user);
  if (!arm_condition_passes(c->cost.insn, c->cpu->reg(UC_ARM_REG_CPSR))) c->cpu->cycles -= c->cost.saved;
}

// Exact mode: runs before every instruction.
void on_instruction(uc_engine*, uint64_t addr, uint32_t, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  cpu->pc = static_cast<uint32_t>(addr);
  ++cpu->instructions;
}

// The program called board_endless_pass.
void on_mark(uc_engine*, uint64_t addr, uint32_t, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  if (cpu->stopped()) return;
  cpu->pc = static_cast<uint32_t>(addr);
  guarded(cpu, [&] {
    uint32_t kind = cpu->reg(UC_ARM_REG_R0);
    if (!Board::known_loop(kind)) {
      cpu->fail(fmt::format("endless-loop mark of unknown kind {}", kind),
                fmt::format(", returning to 0x{:08x}", cpu->reg(UC_ARM_REG_LR)));
      return;
    }
    cpu->board.endless_pass(static_cast<board_loop>(kind));
    cpu->stop_if_ended();
  });
}

// The program's entry returned to the loader.
void on_return(uc_engine* uc, uint64_t, uint32_t, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  if (cpu->stopped()) return;
  cpu->board.run().end(Outcome::returned, {}, cpu->reg(UC_ARM_REG_R0));
  uc_emu_stop(uc);
}

bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  std::string_view kind = type == UC_MEM_FETCH_UNMAPPED ? "fetch from" : type == UC_MEM_WRITE_UNMAPPED ? "write to"
                                                                                                        : "read from";
  if (type == UC_MEM_FETCH_UNMAPPED) cpu->pc = static_cast<uint32_t>(addr);
  cpu->fail(fmt::format("{}-byte {} unmapped address", size, kind), fmt::format(", address 0x{:08x}", addr));
  return false;
}

void on_exception(uc_engine*, uint32_t number, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  // ARM exception numbers of the emulator: 1 undefined instruction, 2 SWI, 3 prefetch abort, 4 data abort, 7 BKPT.
  static constexpr std::array<std::string_view, 8> names = {
      "exception 0", "undefined instruction", "software interrupt", "prefetch abort",
      "data abort",  "interrupt",             "fast interrupt",     "breakpoint"};
  cpu->fail(number < names.size() ? std::string(names[number]) : fmt::format("exception {}", number),
            fmt::format(", address 0x{:08x}", cpu->pc));
}

// A zeroed RAM range on the board, its size rounded up to whole pages.
void add_pages(Board& board, uint32_t base, uint32_t size, uint32_t page) {
  board.add_ram(base, (size + page - 1) / page * page);
}

// A word of the board's RAM, if RAM holds it.
std::optional<uint32_t> peek_word(const Board& board, uint32_t addr) {
  for (const auto& range : board.ram_ranges()) {
    uint64_t offset = uint64_t{addr} - range.base;
    if (addr >= range.base && offset + 4 <= range.bytes.size()) {
      uint32_t word = 0;
      __builtin_memcpy(&word, range.bytes.data() + offset, 4);
      return word;
    }
  }
  return std::nullopt;
}

// What one emulation of the program did.
struct Emulation {
  uint64_t instructions = 0;
  uint64_t cycles = 0;
  std::optional<std::string> crash;  // the fault that stopped the CPU, with its program counter
};

// Loads the program onto the board as the loader does, runs it from its entry until the run ends or the
// CPU faults (a fault does not end the board's run: the caller does). Exact mode hooks every instruction.
Emulation emulate(Board& board, std::span<const uint8_t> image, uint32_t load_addr, std::span<const Segment> segments,
                  uint64_t spin_limit, bool exact) {
  uc_engine* raw = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &raw), "open");
  Engine engine(raw, &uc_close);
  uc_engine* uc = engine.get();
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_926), "select the ARM926 core");
  uint32_t page = 0;
  check(uc_ctl_get_page_size(uc, &page), "page size");

  // The image lies wherever the caller put it, but never on the program's own RAM or a device's pages: the
  // rule every engine applies, in pages no smaller than this emulator's.
  if (page > placement_page) throw std::runtime_error(fmt::format("CPU emulator: pages of {} bytes", page));
  if (std::string problem = image_placement_problem(load_addr, image.size()); !problem.empty())
    throw ArmLoadError(problem);
  uint64_t image_base = load_addr / page * page;
  uint64_t image_len = (uint64_t{load_addr} + image.size() - image_base + page - 1) / page * page;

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

  Cpu cpu(board, uc, exact, spin_limit);
  // Each device window of the board is mapped as emulator I/O memory, in whole pages.
  auto window_pages = [page](const device_window& w) {
    uint64_t base = w.base / page * page;
    return (uint64_t{w.base} + w.size - base + page - 1) / page * page;
  };
  std::vector<Window> windows;
  for (const device_window& w : device_windows) windows.push_back({&cpu, w.base / page * page});
  for (size_t i = 0; i < windows.size(); ++i) {
    auto size = static_cast<uint32_t>(window_pages(device_windows[i]));
    check(uc_mmio_map(uc, windows[i].base, size, window_read, &windows[i], window_write, &windows[i]),
          "map a device window");
  }

  uc_hook hook = 0;
  auto add_hook_for = [&](int type, auto* callback, void* user, uint64_t begin, uint64_t end, std::string_view what) {
    check(uc_hook_add(uc, &hook, type, reinterpret_cast<void*>(callback), user, begin, end), what);
  };
  auto add_hook = [&](int type, auto* callback, uint64_t begin, uint64_t end, std::string_view what) {
    add_hook_for(type, callback, &cpu, begin, end, what);
  };
  add_hook(UC_HOOK_BLOCK, on_block, 1, 0, "block hook");
  if (exact) add_hook(UC_HOOK_CODE, on_instruction, 1, 0, "instruction hook");
  // Conditional instructions of the program whose cost a failed condition lowers: segments are code and
  // data alike, and a data word that looks like one is never executed.
  std::vector<Conditional> conditionals;
  for (const Segment& s : segments)
    for (const ConditionalCost& c : arm_conditional_costs(s.bytes))
      conditionals.push_back({&cpu, s.addr + c.offset, c});
  for (Conditional& c : conditionals)
    add_hook_for(UC_HOOK_CODE, on_conditional, &c, c.addr, c.addr, "conditional-cost hook");
  add_hook(UC_HOOK_CODE, on_mark, arm_mark_addr, arm_mark_addr, "mark hook");
  add_hook(UC_HOOK_CODE, on_return, arm_return_addr, arm_return_addr, "return hook");
  add_hook(UC_HOOK_MEM_UNMAPPED, on_unmapped, 1, 0, "unmapped hook");
  add_hook(UC_HOOK_INTR, on_exception, 1, 0, "exception hook");

  uint32_t sp = arm_stack_top, lr = arm_return_addr;
  check(uc_reg_write(uc, UC_ARM_REG_SP, &sp), "SP");
  check(uc_reg_write(uc, UC_ARM_REG_LR, &lr), "LR");
  check(uc_reg_write(uc, UC_ARM_REG_R0, &load_addr), "R0");

  uc_err err = uc_emu_start(uc, program_base, 0, 0, 0);
  cpu.settle(0);
  Emulation result{cpu.instructions, cpu.cycles, std::nullopt};
  if (!board.run().ended()) {
    if (!cpu.fault)
      cpu.fault = Fault{err == UC_ERR_INSN_INVALID ? "undefined instruction" : uc_strerror(err),
                        fmt::format(", address 0x{:08x}", cpu.pc)};
    result.crash = fmt::format("{} at pc 0x{:08x}{}", cpu.fault->what, cpu.pc, cpu.fault->where);
  }
  return result;
}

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

  std::vector<uint8_t> flash_at_start(board.flash().contents().begin(), board.flash().contents().end());
  Emulation run = emulate(board, image, load_addr, segments, spin_limit, false);
  if (run.crash) {
    // The run knows the block that faulted, not the instruction: the same run again, instruction by
    // instruction, on a board in the same state, finds it.
    Board replay(board.settings());
    std::copy(flash_at_start.begin(), flash_at_start.end(), replay.flash().contents().begin());
    Emulation exact = emulate(replay, image, load_addr, segments, spin_limit, true);
    if (exact.crash) run = exact;
    board.run().end(Outcome::crash, *run.crash);
  }

  stats.instructions = run.instructions;
  stats.cycles = run.cycles;
  for (uint32_t at = arm_stack_base; at < arm_stack_top; at += 4) {
    if (peek_word(board, at) != stack_paint) {
      stats.stack_bytes = arm_stack_top - at;
      break;
    }
  }
  auto read_word = [&](std::string_view name) -> std::optional<uint32_t> {
    std::optional<uint32_t> addr = elf.symbol_value(name);
    return addr ? peek_word(board, *addr) : std::nullopt;
  };
  if (std::optional<uint32_t> next = read_word("pool_next")) stats.pool_used = *next ? *next - pool_base : 0;
  stats.error_code = read_word("error_code");
  return *board.run().result();
}

}  // namespace sim
