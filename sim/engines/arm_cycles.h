// The CPU cycles the emulated ARM926EJ-S core spends on the instructions it executes.
//
// The figures are the rows of the ARM9EJ-S core's technical reference manual, instruction cycle count
// summary, table "ARM instruction cycle counts", for a core with both caches on and every fetch and RAM
// access a hit; device accesses are not in it (the board's clock charges their bus cycles). Cycles per
// ARM instruction whose condition passes:
//
//   data processing, CLZ, saturating and 16-bit multiplies, MSR        1
//     with a register-controlled shift                                 2
//     writing the PC: ADD, SUB, RSB, ADC, SBC                          3
//     writing the PC: the logical ones (AND, EOR, ORR, BIC, MOV, MVN) and RSC, or with a register shift  4
//   MUL, MLA                                                           2   (MULS, MLAS 4)
//   UMULL, SMULL, UMLAL, SMLAL                                         3   (with S 5)
//   MRS, SWP, SWPB, LDRD, STRD, coprocessor transfers                  2
//   LDR, LDRB, LDRH, LDRSB, LDRSH, STR, STRB, STRH                     1   (with a shifted register offset 2)
//     loading the PC                                                   5   (with a shifted register offset 6)
//   LDM of 1 register 2, of n registers n; STM of n registers n, at least 2; LDM of the PC +4
//   B, BL, BX, BLX                                                     3
//   SWI, undefined instruction (the exception's entry)                 3
//
// Load-use interlocks, from the same table and the manual's interlock rules: a word loaded by LDR,
// LDRD's last word, LDM's last register or SWP's result, used by the next instruction, +1 cycle; a byte or
// halfword loaded by LDRB, LDRH, LDRSB or LDRSH, used by the next instruction +2, or (the next being a
// single-cycle one that does not use it) by the one after +1. An instruction of more than one cycle
// between the load and the use hides the interlock. The interlock is the load's: a load whose condition
// fails causes none.
//
// An instruction whose condition fails takes 1 cycle. Thumb code is counted at one cycle per halfword.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

constexpr uint32_t default_cpu_mhz = 200;

// What one translated block of code costs each time it runs.
struct BlockCost {
  uint32_t instructions = 0;
  uint32_t cycles = 0;              // every instruction's condition passed; a jump at its end taken
  uint32_t cycles_fallthrough = 0;  // the same block when a conditional jump at its end is not taken
};

// An instruction before a block's last whose cost depends on its condition: the cycles it saves when the
// condition fails (its cycles and load-use interlock less the 1 of a failed condition).
struct ConditionalCost {
  uint32_t offset;  // bytes from the start of the code
  uint32_t insn;
  uint32_t saved;
};

// The time cycles take on a core clocked at mhz.
inline double cpu_seconds(uint64_t cycles, uint32_t mhz) { return static_cast<double>(cycles) / (mhz * 1e6); }

uint32_t arm_cycles(uint32_t insn);  // cycles of one ARM instruction whose condition passes, no interlock
// Load-use interlock cycles of insn, followed by next and then by after.
uint32_t arm_interlock(uint32_t insn, uint32_t next, uint32_t after);
// A block of size bytes of little-endian ARM instructions; code may run on past the block (up to two
// instructions), for the interlocks of its last instructions.
BlockCost arm_block_cost(std::span<const uint8_t> code, uint32_t size);
// The instructions of code that are conditional, do not end a block (write no PC) and cost more than 1.
std::vector<ConditionalCost> arm_conditional_costs(std::span<const uint8_t> code);
bool arm_condition_passes(uint32_t insn, uint32_t cpsr);  // by the N, Z, C and V flags of cpsr
BlockCost thumb_block_cost(uint32_t size);                // a block of Thumb code of size bytes

}  // namespace sim
