// The CPU cycles the emulated ARM926EJ-S core spends on the instructions it executes.
//
// The model is that of the core's pipeline with both caches on and every
// fetch and RAM access a cache hit; device accesses are not in it (the board's
// clock charges their bus cycles). Cycles per ARM instruction whose condition
// passes:
//
//   data processing, CLZ, saturating and 16-bit multiplies, MSR   1
//     with a register-specified shift                             +1
//     writing the PC                                              +2
//   MUL, MLA                                                      2   (MULS, MLAS 4)
//   UMULL, SMULL, UMLAL, SMLAL                                    3   (with S 5)
//   MRS, SWP, SWPB, LDRD, STRD, coprocessor transfers             2
//   LDR, LDRB, LDRH, LDRSB, LDRSH, STR, STRB, STRH                1   (a load of the PC 5)
//   LDM, STM of n registers                                       n, at least 2 (LDM of the PC +4)
//   B, BL, BX, BLX                                                3
//   SWI, undefined instruction (the exception's entry)            3
//
// An instruction whose condition fails takes 1 cycle; load-use interlocks are
// not counted. Thumb code is counted at one cycle per halfword.
#pragma once

#include <cstdint>
#include <span>

namespace sim {

constexpr uint32_t default_cpu_mhz = 200;

// What one translated block of code costs each time it runs.
struct BlockCost {
  uint32_t instructions = 0;
  uint32_t cycles = 0;              // every instruction executed; a jump at its end taken
  uint32_t cycles_fallthrough = 0;  // the same block when a conditional jump at its end is not taken
};

// The time cycles take on a core clocked at mhz.
inline double cpu_seconds(uint64_t cycles, uint32_t mhz) { return static_cast<double>(cycles) / (mhz * 1e6); }

uint32_t arm_cycles(uint32_t insn);                       // cycles of one ARM instruction whose condition passes
BlockCost arm_block_cost(std::span<const uint8_t> code);  // a block of little-endian ARM instructions
BlockCost thumb_block_cost(uint32_t size);                // a block of Thumb code of size bytes

}  // namespace sim
