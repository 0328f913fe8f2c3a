#include "sim/engines/arm_cycles.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> words(std::initializer_list<uint32_t> insns) {
  std::vector<uint8_t> code;
  for (uint32_t w : insns)
    for (unsigned b = 0; b < 4; ++b) code.push_back(static_cast<uint8_t>(w >> (8 * b)));
  return code;
}

sim::BlockCost block(std::initializer_list<uint32_t> insns) {
  std::vector<uint8_t> code = words(insns);
  return sim::arm_block_cost(code, static_cast<uint32_t>(code.size()));
}

// The expected figures are the rows of the ARM9EJ-S technical reference manual's instruction cycle count
// summary, table "ARM instruction cycle counts" (Cycles column), one instruction or sequence per row.
TEST(ArmCycles, RowsOfTheManualsCycleTable) {
  struct Row {
    const char* row;
    uint32_t insn;
    uint32_t cycles;
  };
  const Row rows[] = {
      {"CLZ, all cases: clz r0,r1", 0xE16F0F11, 1},
      {"Data Op, normal case: add r0,r1,#4", 0xE2810004, 1},
      {"Data Op, register controlled shift: add r0,r1,r2,lsl r3", 0xE0810312, 2},
      {"Data Op, PC destination, arithmetic: add pc,pc,r0", 0xE08FF000, 3},
      {"Data Op, PC destination, logical: mov pc,lr", 0xE1A0F00E, 4},
      {"Data Op, operand shift, PC destination: add pc,r0,r1,lsl r2", 0xE080F211, 4},
      {"LDR, normal case: ldr r0,[r1]", 0xE5910000, 1},
      {"LDR, register offset not shifted: ldr r0,[r1,r2]", 0xE7910002, 1},
      {"LDR, shifted offset: ldr r0,[r1,r2,lsl #2]", 0xE7910102, 2},
      {"LDR, PC destination: ldr pc,[sp],#4", 0xE49DF004, 5},
      {"LDR, PC destination, scaled register offset: ldr pc,[r0,r1,lsl #2]", 0xE790F101, 6},
      {"LDRD, normal case: ldrd r2,[r0]", 0xE1C020D0, 2},
      {"STR, normal case: str r0,[r1]", 0xE5810000, 1},
      {"STR, scaled offset: str r0,[r1,r2,lsl #2]", 0xE7810102, 2},
      {"STRD, all cases: strd r2,[r0]", 0xE1C020F0, 2},
      {"LDM, 1 register: ldm r0,{r1}", 0xE8900002, 2},
      {"LDM, n registers: ldm r0,{r1-r4}", 0xE890001E, 4},
      {"B: b .", 0xEAFFFFFE, 3},
      {"BL", 0xEB000000, 3},
      {"BX: bx lr", 0xE12FFF1E, 3},
  };
  for (const Row& r : rows) EXPECT_EQ(sim::arm_cycles(r.insn), r.cycles) << r.row;
}

// Load-use interlocks: the table's rows for a load whose result the next instruction uses, and the
// manual's interlock examples (cycles of the whole sequence).
TEST(ArmCycles, LoadUseInterlocks) {
  struct Sequence {
    const char* what;
    std::initializer_list<uint32_t> insns;
    uint32_t cycles;
  };
  const Sequence sequences[] = {
      {"LDR, following instruction uses the word (2): ldr r0,[r1]; add r2,r0,#1", {0xE5910000, 0xE2802001}, 3},
      {"ldr r0,[r1]; add r2,r3,#1: no dependency", {0xE5910000, 0xE2832001}, 2},
      {"LDR, shifted offset and use (3): ldr r0,[r1,r2,lsl #2]; add r3,r0,#1", {0xE7910102, 0xE2803001}, 4},
      {"LDR, loaded byte used by following (3): ldrb r0,[r1]; add r2,r0,r3", {0xE5D10000, 0xE0802003}, 4},
      {"ldrh r0,[r1]; add r2,r0,r3", {0xE1D100B0, 0xE0802003}, 4},
      {"byte used by the second instruction: ldrb r0,[r1]; orr r4,r4,r5; add r2,r0,r3",
       {0xE5D10000, 0xE1844005, 0xE0802003}, 4},
      {"a multi-cycle instruction between hides it: ldrb r0,[r1]; mul r6,r7,r8; add r4,r0,r5",
       {0xE5D10000, 0xE0060897, 0xE0804005}, 4},
      {"store data: ldr r0,[r1]; str r0,[r2]", {0xE5910000, 0xE5820000}, 3},
      {"one instruction between: ldr r0,[r1]; mov r3,r3; str r0,[r2]", {0xE5910000, 0xE1A03003, 0xE5820000}, 3},
      {"base of a store multiple: ldr r0,[r1]; stmia r0,{r1-r2}", {0xE5910000, 0xE8800006}, 4},
      {"accumulate operand: ldr r0,[r1]; mla r2,r3,r4,r0", {0xE5910000, 0xE0220493}, 4},
      {"LDRD, last word used by following (3): ldrd r2,[r0]; add r4,r3,#1", {0xE1C020D0, 0xE2834001}, 4},
      {"ldrd r2,[r0]; add r4,r2,#1: the first word is in time", {0xE1C020D0, 0xE2824001}, 3},
      {"LDM, last register used by following (n+1): ldm r0,{r1-r4}; add r5,r4,#1", {0xE890001E, 0xE2845001}, 6},
      {"a load of the pc: ldr pc,[sp],#4 then anything", {0xE49DF004, 0xE1A0F00F}, 9},
  };
  for (const Sequence& s : sequences) EXPECT_EQ(block(s.insns).cycles, s.cycles) << s.what;

  // The interlock of a block's last load is found in the code after the block.
  std::vector<uint8_t> code = words({0xE5910000, 0xE2802001});
  EXPECT_EQ(sim::arm_block_cost(code, 4).cycles, 2u);
  EXPECT_EQ(sim::arm_block_cost(code, 4).instructions, 1u);
}

TEST(ArmCycles, FailedConditionsTakeOneCycle) {
  // subs r2,r2,#1; bne back: 1 + 3 taken, 1 + 1 falling through.
  sim::BlockCost loop = block({0xE2522001, 0x1AFFFFFD});
  EXPECT_EQ(loop.instructions, 2u);
  EXPECT_EQ(loop.cycles, 4u);
  EXPECT_EQ(loop.cycles_fallthrough, 2u);

  // An unconditional jump costs the same either way; so does a conditional instruction that is no jump.
  sim::BlockCost call = block({0xE1A00001, 0xEB000000});
  EXPECT_EQ(call.cycles, 4u);
  EXPECT_EQ(call.cycles_fallthrough, 4u);
  EXPECT_EQ(block({0x11A00001}).cycles_fallthrough, 1u);

  // popne {r4,pc}: 6 cycles when it returns, 1 when its condition fails.
  sim::BlockCost ret = block({0x18BD8010});
  EXPECT_EQ(ret.cycles, 6u);
  EXPECT_EQ(ret.cycles_fallthrough, 1u);

  // Inside a block: ldrne r0,[r1] used next (2, saves 1), mulne (2, saves 1), ldmne of 3 registers (3,
  // saves 2); moveq and an unconditional mul depend on no condition; addne pc ends the block.
  std::vector<uint8_t> code = words({0x15910000, 0xE2802001, 0x10000291, 0x03A00001, 0xE0000291, 0x1890000E,
                                     0x108FF000});
  std::vector<sim::ConditionalCost> costs = sim::arm_conditional_costs(code);
  ASSERT_EQ(costs.size(), 3u);
  EXPECT_EQ(costs[0].offset, 0u);
  EXPECT_EQ(costs[0].saved, 1u);
  EXPECT_EQ(costs[1].offset, 8u);
  EXPECT_EQ(costs[1].saved, 1u);
  EXPECT_EQ(costs[2].offset, 20u);
  EXPECT_EQ(costs[2].saved, 2u);

  constexpr uint32_t n = 1u << 31, z = 1u << 30, c = 1u << 29, v = 1u << 28;
  struct Flags {
    uint32_t cond;
    uint32_t cpsr;
    bool passes;
  };
  const Flags flags[] = {{0x0, z, true},      {0x1, z, false},      {0x2, c, true},  {0x3, c, false},
                         {0x8, c, true},      {0x8, c | z, false},  {0xA, n | v, true}, {0xB, n, true},
                         {0xC, 0, true},      {0xC, z, false},      {0xD, n, true},  {0xE, 0, true}};
  for (const Flags& f : flags)
    EXPECT_EQ(sim::arm_condition_passes(f.cond << 28, f.cpsr), f.passes) << "condition " << f.cond;

  sim::BlockCost thumb = sim::thumb_block_cost(6);
  EXPECT_EQ(thumb.instructions, 3u);
  EXPECT_EQ(thumb.cycles, 3u);
}

}  // namespace
