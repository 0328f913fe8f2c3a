#include "sim/engines/arm_cycles.h"

#include <algorithm>
#include <bit>

namespace sim {

namespace {

constexpr uint32_t cond_always = 0xE;
constexpr uint32_t cond_unconditional = 0xF;  // ARMv5's space of BLX <imm>, PLD and friends
constexpr uint32_t pc = 15;

uint32_t bits(uint32_t insn, unsigned low, unsigned count) { return (insn >> low) & ((1u << count) - 1); }
bool bit(uint32_t insn, unsigned n) { return (insn >> n) & 1; }
uint32_t rd(uint32_t insn) { return bits(insn, 12, 4); }

// Data processing: TST, TEQ, CMP and CMN write no register.
bool data_processing_writes_pc(uint32_t insn) {
  uint32_t opcode = bits(insn, 21, 4);
  return rd(insn) == pc && (opcode < 8 || opcode > 11);
}

bool is_multiply(uint32_t insn) { return (insn & 0x0FC000F0) == 0x00000090; }
bool is_long_multiply(uint32_t insn) { return (insn & 0x0F8000F0) == 0x00800090; }
bool is_swap(uint32_t insn) { return (insn & 0x0FB00FF0) == 0x01000090; }
bool is_extra_load_store(uint32_t insn) { return (insn & 0x0E000090) == 0x00000090 && bits(insn, 5, 2) != 0; }
bool is_branch_exchange(uint32_t insn) { return (insn & 0x0FFFFFD0) == 0x012FFF10; }
bool is_mrs(uint32_t insn) { return (insn & 0x0FBF0FFF) == 0x010F0000; }
// The miscellaneous space of opcodes 10xx without S: MSR, CLZ, QADD and the 16-bit multiplies.
bool is_miscellaneous(uint32_t insn) { return (insn & 0x0F900000) == 0x01000000 && !bit(insn, 25); }

uint32_t class_000(uint32_t insn) {
  if (is_multiply(insn)) return bit(insn, 20) ? 4 : 2;
  if (is_long_multiply(insn)) return bit(insn, 20) ? 5 : 3;
  if (is_swap(insn)) return 2;
  if (is_extra_load_store(insn)) {
    bool doubleword = !bit(insn, 20) && bit(insn, 6);  // LDRD, STRD
    if (doubleword) return 2;
    return bit(insn, 20) && rd(insn) == pc ? 5 : 1;
  }
  if (is_branch_exchange(insn)) return 3;
  if (is_mrs(insn)) return 2;
  if (is_miscellaneous(insn)) return 1;
  uint32_t cycles = 1;
  if (bit(insn, 4)) ++cycles;  // register-specified shift
  if (data_processing_writes_pc(insn)) cycles += 2;
  return cycles;
}

bool writes_pc(uint32_t insn) {
  switch (bits(insn, 25, 3)) {
    case 0b000:
      if (is_branch_exchange(insn)) return true;
      if (is_multiply(insn) || is_long_multiply(insn) || is_swap(insn) || is_mrs(insn) || is_miscellaneous(insn))
        return false;
      if (is_extra_load_store(insn)) return bit(insn, 20) && rd(insn) == pc;
      return data_processing_writes_pc(insn);
    case 0b001: return data_processing_writes_pc(insn);
    case 0b010:
    case 0b011: return bit(insn, 20) && rd(insn) == pc;
    case 0b100: return bit(insn, 20) && bit(insn, pc);
    case 0b101: return true;
    default: return false;
  }
}

}  // namespace

uint32_t arm_cycles(uint32_t insn) {
  if (bits(insn, 28, 4) == cond_unconditional) return bits(insn, 25, 3) == 0b101 ? 3 : 1;  // BLX <imm>; PLD
  switch (bits(insn, 25, 3)) {
    case 0b000: return class_000(insn);
    case 0b001: return data_processing_writes_pc(insn) ? 3 : 1;  // MSR <imm> has the opcode of a test
    case 0b010:
    case 0b011: return bit(insn, 20) && rd(insn) == pc ? 5 : 1;
    case 0b100: {
      uint32_t registers = static_cast<uint32_t>(std::popcount(insn & 0xFFFF));
      uint32_t cycles = std::max<uint32_t>(registers, 2);
      return bit(insn, 20) && bit(insn, pc) ? cycles + 4 : cycles;
    }
    case 0b101: return 3;
    case 0b110: return 2;
    default: return bit(insn, 24) ? 3 : 2;  // SWI; coprocessor operations and register transfers
  }
}

BlockCost arm_block_cost(std::span<const uint8_t> code) {
  BlockCost cost;
  uint32_t last = 0;
  for (size_t at = 0; at + 4 <= code.size(); at += 4) {
    last = static_cast<uint32_t>(code[at]) | static_cast<uint32_t>(code[at + 1]) << 8 |
           static_cast<uint32_t>(code[at + 2]) << 16 | static_cast<uint32_t>(code[at + 3]) << 24;
    ++cost.instructions;
    cost.cycles += arm_cycles(last);
  }
  cost.cycles_fallthrough = cost.cycles;
  uint32_t cond = bits(last, 28, 4);
  if (cost.instructions != 0 && cond != cond_always && cond != cond_unconditional && writes_pc(last))
    cost.cycles_fallthrough = cost.cycles - arm_cycles(last) + 1;
  return cost;
}

BlockCost thumb_block_cost(uint32_t size) {
  uint32_t halfwords = size / 2;
  return {halfwords, halfwords, halfwords};
}

}  // namespace sim
