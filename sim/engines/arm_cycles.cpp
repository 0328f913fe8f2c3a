/*
 * Works out how many cycles ARM code takes by decoding instruction words, without running them. An
 * instruction's own count and the wait its loaded data forces on the next two instructions are
 * found separately, then added up over a block. Counts assume that an instruction's condition
 * passes; the block and conditional costs supply the correction for when it fails, where one cycle
 * remains. Thumb code gets a flat count by size.
 */
#include "sim/engines/arm_cycles.h"

#include <algorithm>
#include <bit>

namespace sim {

namespace {

constexpr uint32_t cond_always = 0xE;
constexpr uint32_t cond_unconditional = 0xF;  // ARMv5's space of BLX <imm>, PLD and friends
constexpr uint32_t pc = 15;

// count must stay below 32, or the shift that builds the mask is undefined.
uint32_t bits(uint32_t insn, unsigned low, unsigned count) { return (insn >> low) & ((1u << count) - 1); }
bool bit(uint32_t insn, unsigned n) { return (insn >> n) & 1; }
uint32_t rd(uint32_t insn) { return bits(insn, 12, 4); }
uint32_t reg_bit(uint32_t r) { return 1u << r; }
uint32_t rn_bit(uint32_t insn) { return reg_bit(bits(insn, 16, 4)); }
uint32_t rd_bit(uint32_t insn) { return reg_bit(rd(insn)); }
uint32_t rs_bit(uint32_t insn) { return reg_bit(bits(insn, 8, 4)); }
uint32_t rm_bit(uint32_t insn) { return reg_bit(bits(insn, 0, 4)); }

uint32_t opcode(uint32_t insn) { return bits(insn, 21, 4); }
// Data processing: TST, TEQ, CMP and CMN write no register.
bool data_processing_writes_pc(uint32_t insn) {
  uint32_t op = opcode(insn);
  return rd(insn) == pc && (op < 8 || op > 11);
}
// ADD, SUB, RSB, ADC, SBC: the arithmetic results, which reach the PC a cycle earlier than the logical ones.
bool arithmetic_opcode(uint32_t insn) {
  uint32_t op = opcode(insn);
  return op >= 2 && op <= 6;
}
bool moves(uint32_t insn) { return opcode(insn) == 13 || opcode(insn) == 15; }  // MOV, MVN: no Rn

bool is_multiply(uint32_t insn) { return (insn & 0x0FC000F0) == 0x00000090; }
bool is_long_multiply(uint32_t insn) { return (insn & 0x0F8000F0) == 0x00800090; }
bool is_swap(uint32_t insn) { return (insn & 0x0FB00FF0) == 0x01000090; }
// Bits 5-6 must not both be 0, because that pattern with bits 4 and 7 set belongs to the
// multiplies and swaps.
bool is_extra_load_store(uint32_t insn) { return (insn & 0x0E000090) == 0x00000090 && bits(insn, 5, 2) != 0; }
bool is_branch_exchange(uint32_t insn) { return (insn & 0x0FFFFFD0) == 0x012FFF10; }
bool is_mrs(uint32_t insn) { return (insn & 0x0FBF0FFF) == 0x010F0000; }
// The miscellaneous space of opcodes 10xx without S: MSR, CLZ, QADD and the 16-bit multiplies.
bool is_miscellaneous(uint32_t insn) { return (insn & 0x0F900000) == 0x01000000 && !bit(insn, 25); }
// Meaningful only once is_extra_load_store holds. Both forms have bit 20 clear, which elsewhere
// marks a store, so code that tests bit 20 for a load has to treat LDRD separately; bit 5 is 0 for
// LDRD and 1 for STRD.
bool is_doubleword(uint32_t insn) { return !bit(insn, 20) && bit(insn, 6); }  // LDRD, STRD
// A single load or store with a register offset that is shifted (a scaled offset).
bool scaled_offset(uint32_t insn) { return bits(insn, 25, 3) == 0b011 && bits(insn, 5, 7) != 0; }

uint32_t data_processing(uint32_t insn, bool register_shift) {
  // A result written to the PC refills the pipeline. ADD pc, pc, r0, LSL #2 takes 3 cycles, MOV
  // pc, lr takes 4, and any shift by a register makes it 4.
  if (data_processing_writes_pc(insn)) return register_shift || !arithmetic_opcode(insn) ? 4 : 3;
  return register_shift ? 2 : 1;
}

// The order of the tests matters: is_miscellaneous looks at few bits and also matches swaps, BX,
// MRS and some halfword stores, so it comes after them. What is left is data processing, where bit
// 4 means a shift by a register.
uint32_t class_000(uint32_t insn) {
  if (is_multiply(insn)) return bit(insn, 20) ? 4 : 2;
  if (is_long_multiply(insn)) return bit(insn, 20) ? 5 : 3;
  if (is_swap(insn)) return 2;
  if (is_extra_load_store(insn)) {
    if (is_doubleword(insn)) return 2;
    return bit(insn, 20) && rd(insn) == pc ? 5 : 1;
  }
  if (is_branch_exchange(insn)) return 3;
  if (is_mrs(insn)) return 2;
  if (is_miscellaneous(insn)) return 1;
  return data_processing(insn, bit(insn, 4));
}

// Callers rule out the unconditional space first, as its encodings are not told apart here.
bool writes_pc(uint32_t insn) {
  switch (bits(insn, 25, 3)) {
    case 0b000:
      // Has to precede the next test, since BX and BLX <register> also match is_miscellaneous and
      // would be taken for instructions that leave the PC alone.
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

// The registers an instruction reads.
uint32_t miscellaneous_reads(uint32_t insn) {
  if ((insn & 0x0FB0FFF0) == 0x0120F000) return rm_bit(insn);               // MSR <register>
  if ((insn & 0x0FFF0FF0) == 0x016F0F10) return rm_bit(insn);               // CLZ
  if ((insn & 0x0F900FF0) == 0x01000050) return rm_bit(insn) | rn_bit(insn);  // QADD, QSUB, QDADD, QDSUB
  if ((insn & 0x0F900090) == 0x01000080) {                                  // SMLA<x><y>, SMLAW, SMULW, SMLAL, SMUL
    uint32_t op = bits(insn, 21, 2);
    uint32_t operands = rm_bit(insn) | rs_bit(insn);
    // In the multiplies the field at bits 12-15, which rd_bit extracts, is the accumulator and not
    // the destination. It is therefore a source in the accumulating forms; the long form also
    // accumulates into bits 16-19.
    if (op == 0 || (op == 1 && !bit(insn, 5))) return operands | rd_bit(insn);
    if (op == 2) return operands | rd_bit(insn) | rn_bit(insn);
    return operands;
  }
  return 0;
}

// Returns a mask with bit r set for register r, to be intersected with the mask of a preceding
// load.
uint32_t reads(uint32_t insn) {
  if (bits(insn, 28, 4) == cond_unconditional) return 0;
  switch (bits(insn, 25, 3)) {
    case 0b000: {
      if (is_multiply(insn)) return rm_bit(insn) | rs_bit(insn) | (bit(insn, 21) ? rd_bit(insn) : 0);
      if (is_long_multiply(insn))
        return rm_bit(insn) | rs_bit(insn) | (bit(insn, 21) ? rd_bit(insn) | rn_bit(insn) : 0);
      if (is_swap(insn)) return rm_bit(insn) | rn_bit(insn);
      if (is_extra_load_store(insn)) {
        // With bit 22 set the offset is an immediate, and the low four bits are part of it instead
        // of a register number.
        uint32_t r = rn_bit(insn) | (bit(insn, 22) ? 0 : rm_bit(insn));
        if (bit(insn, 20)) return r;
        if (bits(insn, 5, 2) == 0b01) return r | rd_bit(insn);                             // STRH
        if (bits(insn, 5, 2) == 0b11) return r | rd_bit(insn) | reg_bit((rd(insn) + 1) & 15);  // STRD
        return r;                                                                           // LDRD
      }
      if (is_branch_exchange(insn)) return rm_bit(insn);
      if (is_mrs(insn)) return 0;
      if (is_miscellaneous(insn)) return miscellaneous_reads(insn);
      return (moves(insn) ? 0 : rn_bit(insn)) | rm_bit(insn) | (bit(insn, 4) ? rs_bit(insn) : 0);
    }
    case 0b001:
      if (opcode(insn) >= 8 && opcode(insn) <= 11 && !bit(insn, 20)) return 0;  // MSR <immediate>
      return moves(insn) ? 0 : rn_bit(insn);
    case 0b010: return rn_bit(insn) | (bit(insn, 20) ? 0 : rd_bit(insn));
    case 0b011: return rn_bit(insn) | rm_bit(insn) | (bit(insn, 20) ? 0 : rd_bit(insn));
    // The register list of a store multiple already has one bit per register, so it serves as the
    // mask unchanged.
    case 0b100: return rn_bit(insn) | (bit(insn, 20) ? 0 : insn & 0xFFFF);
    case 0b101: return 0;
    case 0b110: return rn_bit(insn);
    default: return !bit(insn, 24) && bit(insn, 4) && !bit(insn, 20) ? rd_bit(insn) : 0;  // MCR
  }
}

// What a load leaves for the instructions after it: the register whose data comes last, and how long it
// takes to reach them.
struct Loaded {
  uint32_t mask = 0;
  uint32_t interlock = 0;  // cycles when the next instruction uses it
};

Loaded loaded(uint32_t insn) {
  if (bits(insn, 28, 4) == cond_unconditional) return {};
  switch (bits(insn, 25, 3)) {
    case 0b000:
      if (is_swap(insn)) return {rd_bit(insn), 1};
      if (!is_extra_load_store(insn)) return {};
      // LDRD fills two registers and the second arrives last, so only that one is waited for. STRD
      // loads nothing.
      if (is_doubleword(insn)) return bit(insn, 5) ? Loaded{} : Loaded{reg_bit((rd(insn) + 1) & 15), 1};
      if (!bit(insn, 20) || rd(insn) == pc) return {};
      return {rd_bit(insn), 2};  // LDRH, LDRSB, LDRSH
    case 0b010:
    case 0b011:
      if (!bit(insn, 20) || rd(insn) == pc) return {};
      return {rd_bit(insn), bit(insn, 22) ? 2u : 1u};  // LDRB, LDR
    case 0b100: {
      uint32_t list = insn & 0xFFFF;
      // An empty list must leave here: the count of leading zeros would be 32 and the shift below
      // out of range.
      if (!bit(insn, 20) || list == 0 || bit(insn, pc)) return {};
      // Registers are transferred in ascending order, so the highest one comes last. For {r0, r2,
      // r4} the list is 0x15, with 27 leading zeros, which gives r4.
      return {reg_bit(31 - static_cast<uint32_t>(std::countl_zero(list))), 1};
    }
    default: return {};
  }
}

// Assembles the word in little-endian order whatever the host's order. The caller must make sure
// that four bytes are there.
uint32_t word_at(std::span<const uint8_t> code, size_t at) {
  return static_cast<uint32_t>(code[at]) | static_cast<uint32_t>(code[at + 1]) << 8 |
         static_cast<uint32_t>(code[at + 2]) << 16 | static_cast<uint32_t>(code[at + 3]) << 24;
}

// An instruction as it runs in code at byte offset at, with the interlock it causes on what follows it there.
uint32_t cycles_in(std::span<const uint8_t> code, size_t at) {
  // Neighbours are looked up in the whole span, and an instruction with nothing after it is
  // charged no interlock.
  uint32_t insn = word_at(code, at);
  uint32_t next = at + 8 <= code.size() ? word_at(code, at + 4) : 0;
  uint32_t after = at + 12 <= code.size() ? word_at(code, at + 8) : 0;
  return arm_cycles(insn) + (at + 8 <= code.size() ? arm_interlock(insn, next, after) : 0);
}

bool conditional(uint32_t insn) {
  uint32_t cond = bits(insn, 28, 4);
  return cond != cond_always && cond != cond_unconditional;
}

}  // namespace

uint32_t arm_cycles(uint32_t insn) {
  if (bits(insn, 28, 4) == cond_unconditional) return bits(insn, 25, 3) == 0b101 ? 3 : 1;  // BLX <imm>; PLD
  switch (bits(insn, 25, 3)) {
    case 0b000: return class_000(insn);
    // Bit 4 belongs to the immediate here, so it must not be read as a shift by a register.
    case 0b001: return data_processing(insn, false);  // MSR <imm> has the opcode of a test
    case 0b010:
    case 0b011: {
      // Shifting the offset costs one cycle more, and loading the PC four more: LDR pc, [r0, r1]
      // takes 5 cycles, with r1, LSL #2 it takes 6.
      uint32_t cycles = scaled_offset(insn) ? 2 : 1;
      return bit(insn, 20) && rd(insn) == pc ? cycles + 4 : cycles;
    }
    case 0b100: {
      uint32_t registers = static_cast<uint32_t>(std::popcount(insn & 0xFFFF));
      // One cycle per register but at least two: {r4} takes 2, and a load of {r4, pc} takes 2 + 4
      // = 6.
      uint32_t cycles = std::max<uint32_t>(registers, 2);
      return bit(insn, 20) && bit(insn, pc) ? cycles + 4 : cycles;
    }
    case 0b101: return 3;
    case 0b110: return 2;
    default: return bit(insn, 24) ? 3 : 2;  // SWI; coprocessor operations and register transfers
  }
}

uint32_t arm_interlock(uint32_t insn, uint32_t next, uint32_t after) {
  Loaded load = loaded(insn);
  if (load.mask == 0) return 0;
  // An instruction that uses the data at once waits the full time, so LDRB r0 followed by CMP r0,
  // #0 gives 2.
  if (reads(next) & load.mask) return load.interlock;
  // A one-cycle instruction in between absorbs one of the two cycles: with ADD r1, r1, #1 between
  // LDRB r0 and CMP r0, #0 the wait is 1. A longer one absorbs both.
  if (load.interlock == 2 && arm_cycles(next) == 1 && (reads(after) & load.mask)) return 1;
  return 0;
}

bool arm_condition_passes(uint32_t insn, uint32_t cpsr) {
  bool n = bit(cpsr, 31), z = bit(cpsr, 30), c = bit(cpsr, 29), v = bit(cpsr, 28);
  uint32_t cond = bits(insn, 28, 4);
  bool pass = false;
  // Conditions come in pairs that differ in bit 0, the odd one being the opposite of the even one:
  // LE (13) is GT (12) inverted. The always pair returns directly, as inverting it would make 0xF
  // fail.
  switch (cond >> 1) {
    case 0: pass = z; break;
    case 1: pass = c; break;
    case 2: pass = n; break;
    case 3: pass = v; break;
    case 4: pass = c && !z; break;
    case 5: pass = n == v; break;
    case 6: pass = !z && n == v; break;
    default: return true;
  }
  return (cond & 1) ? !pass : pass;
}

// The block is the first size bytes of code. The span may reach further, and then the block's last
// load is charged for its effect on what follows.
BlockCost arm_block_cost(std::span<const uint8_t> code, uint32_t size) {
  BlockCost cost;
  uint32_t last = 0, last_cycles = 0;
  for (size_t at = 0; at + 4 <= size && at + 4 <= code.size(); at += 4) {
    last = word_at(code, at);
    last_cycles = cycles_in(code, at);
    ++cost.instructions;
    cost.cycles += last_cycles;
  }
  cost.cycles_fallthrough = cost.cycles;
  // A final conditional jump that is not taken costs 1 cycle in place of its full count. Three
  // one-cycle instructions and a BNE cost 6 when it jumps and 6 - 3 + 1 = 4 when it falls through.
  if (cost.instructions != 0 && conditional(last) && writes_pc(last))
    cost.cycles_fallthrough = cost.cycles - last_cycles + 1;
  return cost;
}

std::vector<ConditionalCost> arm_conditional_costs(std::span<const uint8_t> code) {
  std::vector<ConditionalCost> found;
  for (size_t at = 0; at + 4 <= code.size(); at += 4) {
    uint32_t insn = word_at(code, at);
    // Writers of the PC are left out, since arm_block_cost accounts for one at the end of a block.
    if (!conditional(insn) || writes_pc(insn)) continue;
    uint32_t cycles = cycles_in(code, at);
    // Records the cycles to take off when the condition fails. LDRBNE r0 with r0 used next costs 1
    // + 2 = 3, so 2 is recorded; a one-cycle instruction costs the same either way.
    if (cycles > 1) found.push_back({static_cast<uint32_t>(at), insn, cycles - 1});
  }
  return found;
}

// Counts one instruction and one cycle per halfword without decoding, so a BL pair counts as two.
// Ten bytes give 5, whether or not a final branch is taken.
BlockCost thumb_block_cost(uint32_t size) {
  uint32_t halfwords = size / 2;
  return {halfwords, halfwords, halfwords};
}

}  // namespace sim
