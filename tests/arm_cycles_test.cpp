#include "sim/engines/arm_cycles.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ArmCycles, InstructionClasses) {
  struct Row {
    const char* what;
    uint32_t insn;
    uint32_t cycles;
  };
  const Row rows[] = {
      {"mov r0,r1", 0xE1A00001, 1},
      {"add r0,r1,#4", 0xE2810004, 1},
      {"add r0,r1,r2,lsl r3", 0xE0810312, 2},
      {"cmp r0,#0 (no register written)", 0xE3500000, 1},
      {"mov pc,lr", 0xE1A0F00E, 3},
      {"mul r0,r1,r2", 0xE0000291, 2},
      {"muls r0,r1,r2", 0xE0100291, 4},
      {"umull r0,r1,r2,r3", 0xE0810392, 3},
      {"ldr r0,[r1]", 0xE5910000, 1},
      {"ldr pc,[sp],#4", 0xE49DF004, 5},
      {"strh r0,[r1]", 0xE1C100B0, 1},
      {"ldrd r2,[r0]", 0xE1C020D0, 2},
      {"swp r0,r1,[r2]", 0xE1020091, 2},
      {"push {r4,lr}", 0xE92D4010, 2},
      {"push {r4-r7,lr}", 0xE92D40F0, 5},
      {"pop {r4,pc}", 0xE8BD8010, 6},
      {"b .", 0xEAFFFFFE, 3},
      {"bl", 0xEB000000, 3},
      {"bx lr", 0xE12FFF1E, 3},
      {"clz r0,r1", 0xE16F0F11, 1},
      {"mrs r0,cpsr", 0xE10F0000, 2},
      {"msr cpsr_c,#0xd3", 0xE321F0D3, 1},
      {"swi 0", 0xEF000000, 3},
  };
  for (const Row& r : rows) EXPECT_EQ(sim::arm_cycles(r.insn), r.cycles) << r.what;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> insns) {
  std::vector<uint8_t> code;
  for (uint32_t w : insns)
    for (unsigned b = 0; b < 4; ++b) code.push_back(static_cast<uint8_t>(w >> (8 * b)));
  return code;
}

TEST(ArmCycles, BlockCostsByHowTheBlockEnds) {
  // subs r2,r2,#1; bne back: 1 + 3 taken, 1 + 1 falling through.
  sim::BlockCost loop = sim::arm_block_cost(words({0xE2522001, 0x1AFFFFFD}));
  EXPECT_EQ(loop.instructions, 2u);
  EXPECT_EQ(loop.cycles, 4u);
  EXPECT_EQ(loop.cycles_fallthrough, 2u);

  // An unconditional jump costs the same either way; so does a conditional instruction that is no jump.
  sim::BlockCost call = sim::arm_block_cost(words({0xE1A00001, 0xEB000000}));
  EXPECT_EQ(call.cycles, 4u);
  EXPECT_EQ(call.cycles_fallthrough, 4u);
  sim::BlockCost cut = sim::arm_block_cost(words({0x11A00001}));
  EXPECT_EQ(cut.cycles_fallthrough, cut.cycles);

  // popne {r4,pc}: 6 cycles when it returns, 1 when its condition fails.
  sim::BlockCost ret = sim::arm_block_cost(words({0x18BD8010}));
  EXPECT_EQ(ret.cycles, 6u);
  EXPECT_EQ(ret.cycles_fallthrough, 1u);

  sim::BlockCost thumb = sim::thumb_block_cost(6);
  EXPECT_EQ(thumb.instructions, 3u);
  EXPECT_EQ(thumb.cycles, 3u);
}

}  // namespace
