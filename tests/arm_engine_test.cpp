/*
 * Builds tiny ELF files in memory from ARM words and runs them with run_arm on simulated boards,
 * to pin down which programs the loader refuses, how a run ends, what reaches the serial ports and
 * what the statistics count. The tables of cases go through tiny_elf(), which lays out the headers
 * and the code. The last test instead reads a built program from disk and compares the ARM engine
 * with the host engine on two separate boards.
 */
#include "sim/engines/arm_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/engines/host_engine.h"
#include "tests/support/budget.h"
#include "tests/support/violations.h"

namespace {

// A one-segment ELF32 program: ARM words (always little-endian, as the core runs them) behind headers in
// either byte order.
struct TinyProgram {
  std::vector<uint32_t> code;
  // Kept apart from segment_addr so that a case can make one of the two wrong and leave the other
  // right.
  uint32_t entry = 0x700000;
  uint32_t segment_addr = 0x700000;
  uint32_t extra_memsz = 0;  // zero-filled bytes beyond the code
  bool big_endian = false;
};

std::vector<uint8_t> tiny_elf(const TinyProgram& p) {
  // Leaves room for the 52-byte file header and the one 32-byte program header, which end at
  // offset 84 (0x54).
  constexpr uint32_t code_offset = 0x100;
  std::vector<uint8_t> elf(code_offset + 4 * p.code.size(), 0);
  // Writes a header field in the file's byte order: the machine number 40 in two bytes becomes 28
  // 00 in a little-endian file and 00 28 in a big-endian one.
  auto put = [&](size_t at, uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i)
      elf[at + i] = static_cast<uint8_t>(value >> (8 * (p.big_endian ? width - 1 - i : i)));
  };
  // The fifth byte marks a 32-bit file, the sixth gives the byte order of the headers (1 little, 2
  // big), and the seventh is the format version.
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, static_cast<uint8_t>(p.big_endian ? 2 : 1), 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  put(16, 2, 2);        // executable
  put(18, 40, 2);       // ARM
  put(20, 1, 4);
  put(24, p.entry, 4);
  put(28, 52, 4);       // program headers right after the file header
  put(40, 52, 2);
  put(42, 32, 2);
  put(44, 1, 2);
  // Only the size of a section header is given; their count and offset stay zero, so the file has
  // no sections and no symbol table.
  put(46, 40, 2);
  uint32_t filesz = static_cast<uint32_t>(4 * p.code.size());
  put(52, 1, 4);        // PT_LOAD
  put(56, code_offset, 4);
  put(60, p.segment_addr, 4);
  put(64, p.segment_addr, 4);
  put(68, filesz, 4);
  // A memory size above the file size asks the loader for zero-filled bytes after the code.
  put(72, filesz + p.extra_memsz, 4);
  put(76, 7, 4);
  // Does not use put(), because the code words stay little-endian even when the headers are
  // big-endian.
  for (size_t i = 0; i < p.code.size(); ++i)
    for (unsigned b = 0; b < 4; ++b) elf[code_offset + 4 * i + b] = static_cast<uint8_t>(p.code[i] >> (8 * b));
  return elf;
}

constexpr uint32_t image_addr = default_image_addr;
constexpr uint32_t bx_lr = 0xE12FFF1E;
constexpr uint32_t nop = 0xE1A00000;

TEST(ArmLoader, RejectsProgramsItCannotRun) {
  struct Case {
    const char* what;
    TinyProgram program;
    uint32_t load_addr;
    const char* message_part;
  };
  // The image placed at load_addr is the whole ELF file, not just its code: with one instruction
  // it is 0x100 + 4 = 0x104 bytes, so at 0x60000100 it ends at 0x60000204, and at flash_base -
  // 0x80 it reaches 0x84 bytes into the flash.
  const Case cases[] = {
      {"entry not at 0x700000", {.code = {nop, bx_lr}, .entry = 0x700004}, image_addr, "entry is 0x00700004"},
      {"segment below the program's RAM", {.code = {bx_lr}, .segment_addr = 0x6FFFFC}, image_addr, "outside"},
      {"segment reaching into the pool", {.code = {bx_lr}, .segment_addr = 0x77FFF0, .extra_memsz = 0x10}, image_addr,
       "outside"},
      {"big-endian headers, entry wrong", {.code = {bx_lr}, .entry = 0x100000, .big_endian = true}, image_addr,
       "entry is 0x00100000"},
      {"image placed over the pool", {.code = {bx_lr}}, 0x7FF000, "overlaps the memory pool"},
      {"image on the panel registers' page", {.code = {bx_lr}}, panel_base + 0x100,
       "load address 0x60000100: the image 0x60000100..0x60000204 overlaps the front-panel registers"},
      {"image running into the flash", {.code = {bx_lr}}, flash_base - 0x80, "overlaps the flash"},
      {"image on the status word's page", {.code = {bx_lr}}, status_word_addr + 0x100, "overlaps the status word"},
  };
  for (const Case& c : cases) {
    // A new board for each case keeps one case's state out of the next.
    sim::Board board(fixture::budgeted(fixture::short_run_s));
    sim::ArmStats stats;
    std::vector<uint8_t> elf = tiny_elf(c.program);
    try {
      sim::run_arm(board, elf, c.load_addr, stats);
      ADD_FAILURE() << c.what << ": the loader accepted it";
    } catch (const sim::ArmLoadError& e) {
      // The text is checked too, so that a program refused for a different reason than the one
      // under test still fails the case.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.what << ": message \"" << e.what() << "\" lacks \"" << c.message_part << "\"";
    }
  }

  sim::Board board(fixture::budgeted(fixture::short_run_s));
  sim::ArmStats stats;
  std::vector<uint8_t> cut = tiny_elf({.code = {bx_lr}});
  // 0x80 bytes keep both headers whole but cut off the code at 0x100, so the error has to come
  // from the segment's bytes.
  cut.resize(0x80);
  EXPECT_THROW(sim::run_arm(board, cut, image_addr, stats), sim::ArmLoadError) << "segment bytes past the file's end";
}

TEST(ArmEngine, RunsHandAssembledPrograms) {
  struct Case {
    const char* what;
    TinyProgram program;
    sim::Outcome outcome;
    uint32_t value;           // for `returned`
    std::string detail_part;  // for crashes
  };
  // Addresses in the details follow from the word's index: the seventh word lies at 0x700000 + 6 *
  // 4 = 0x700018. A load relative to pc counts from the instruction's address plus 8, so ldr
  // pc,[pc,#-4] at 0x700004 reads 0x700008, the next word, and ldr pc,[pc] there reads 0x70000C,
  // past the nop.
  const Case cases[] = {
      {"r0 holds the image's address", {.code = {bx_lr}}, sim::Outcome::returned, image_addr, ""},
      {"big-endian headers load the same code", {.code = {bx_lr}, .big_endian = true}, sim::Outcome::returned,
       image_addr, ""},
      {"value returned to the loader",
       {.code = {0xE92D4030 /* push {r4,r5,lr} */, 0xE8BD4030 /* pop {r4,r5,lr} */, 0xE3A0002A /* mov r0,#42 */,
                 bx_lr}},
       sim::Outcome::returned, 42, ""},
      {"endless-loop mark ends the run",
       {.code = {0xE3A00002 /* mov r0,#2 (idle) */, 0xE51FF004 /* ldr pc,[pc,#-4] */, 0x0077FF00}},
       sim::Outcome::idle, 0, ""},
      {"load from an address nothing answers",
       {.code = {0xE3A01101 /* mov r1,#0x40000000 */, nop, 0xE5912000 /* ldr r2,[r1] */, bx_lr}},
       sim::Outcome::crash, 0, "pc 0x00700008, address 0x40000000"},
      {"undefined instruction", {.code = {nop, 0xE7F000F0 /* udf */, bx_lr}}, sim::Outcome::crash, 0,
       "undefined instruction at pc 0x00700004"},
      {"jump to nowhere", {.code = {0xE3A0F101 /* mov pc,#0x40000000 */}}, sim::Outcome::crash, 0,
       "address 0x40000000"},
      {"a loop that touches no device", {.code = {0xEAFFFFFE /* b . */}}, sim::Outcome::timeout, 0,
       "1000 instructions without a device access, at pc 0x00700000"},
      {"endless-loop mark of an unknown kind",
       {.code = {0xE3A00007 /* mov r0,#7 */, 0xE59FF000 /* ldr pc,[pc] */, nop, 0x0077FF00}}, sim::Outcome::crash,
       0, "endless-loop mark of unknown kind 7 at pc 0x0077ff00"},
      {"fault in the middle of a long block",
       {.code = {nop, nop, nop, nop, 0xE3A01101 /* mov r1,#0x40000000 */, nop, 0xE5812000 /* str r2,[r1] */, nop,
                 bx_lr}},
       sim::Outcome::crash, 0, "4-byte write to unmapped address at pc 0x00700018, address 0x40000000"},
  };
  for (const Case& c : cases) {
    sim::Board board(fixture::budgeted(fixture::short_run_s));
    sim::ArmStats stats;
    // The last argument is the number of instructions allowed without a device access; the endless
    // branch runs into it, while the other programs are far shorter.
    sim::RunEnd end = sim::run_arm(board, tiny_elf(c.program), image_addr, stats, 1000);
    EXPECT_EQ(sim::outcome_name(end.outcome), sim::outcome_name(c.outcome)) << c.what << ": " << end.detail;
    if (c.outcome == sim::Outcome::returned) {
      EXPECT_EQ(end.value, c.value) << c.what;
    }
    EXPECT_NE(end.detail.find(c.detail_part), std::string::npos) << c.what << ": detail \"" << end.detail << "\"";
  }
}

// The two port addresses are data words behind the code: the first ldr reads 0x700000 + 8 + 0x14 =
// 0x70001C, the eighth word, and the second, 4 bytes further on, reads the ninth.
TEST(ArmEngine, DeviceAccessesStopWhenTheBoardEndsTheRun) {
  // Sends 'A' on port C twice in a row: the second byte meets a busy transmitter and ends the run, so the
  // byte for port B that follows in the same block must never reach the board.
  TinyProgram program{.code = {0xE59F1014 /* ldr r1,=port C data */, 0xE59F3014 /* ldr r3,=port B data */,
                               0xE3A02041 /* mov r2,#'A' */, 0xE5C12000 /* strb r2,[r1] */,
                               0xE5C12000 /* strb r2,[r1] */, 0xE5C32000 /* strb r2,[r3] */, bx_lr, uart_c_data,
                               uart_b_data}};
  sim::Board board(fixture::budgeted(fixture::short_run_s));
  sim::ArmStats stats;
  sim::RunEnd end = sim::run_arm(board, tiny_elf(program), image_addr, stats);
  EXPECT_EQ(sim::outcome_name(end.outcome), "bus_error") << end.detail;
  // A single A shows that the refused second byte was not recorded as sent.
  EXPECT_EQ(board.port_c().bytes(), "A");
  EXPECT_EQ(board.port_b().bytes(), "");
}

TEST(ArmEngine, ReportsStackDepthAndInstructions) {
  TinyProgram program{.code = {0xE92D4030 /* push {r4,r5,lr} */, 0xE8BD4030 /* pop {r4,r5,lr} */, bx_lr},
                      .extra_memsz = 0x20};
  sim::Board board(fixture::budgeted(fixture::short_run_s));
  sim::ArmStats stats;
  sim::run_arm(board, tiny_elf(program), image_addr, stats);
  // Three registers of 4 bytes each are pushed, and the program uses no other stack.
  EXPECT_EQ(stats.stack_bytes, 12u);
  EXPECT_EQ(stats.instructions, 3u);
  EXPECT_EQ(stats.cycles, 10u) << "push, pop and bx of the core: 3 cycles each, and bx waits a cycle for the lr "
                                   "that pop loaded last";
  EXPECT_FALSE(stats.pool_used.has_value()) << "a program without a symbol table";
}

// A file that cannot be opened gives an empty vector, not an error; the test below relies on this
// to skip when the program is not built.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The board's program, used as its own update image: both engines must drive the board the same way.
TEST(ArmEngine, BoardProgramPrintsWhatTheHostBuildPrints) {
  std::vector<uint8_t> elf = read_file(FLASHUP_UPDATER_ELF);
  if (elf.empty()) GTEST_SKIP() << "the board's program is not built: " << FLASHUP_UPDATER_ELF;

  sim::Board arm_board(fixture::budgeted(fixture::short_run_s));
  sim::ArmStats stats;
  sim::RunEnd arm_end = sim::run_arm(arm_board, elf, image_addr, stats);

  sim::Board host_board(fixture::budgeted(fixture::short_run_s));
  // run_arm takes the image and its address itself, but run_program takes only the address, so the
  // image must be in the board's memory first.
  host_board.load(image_addr, elf);
  sim::RunEnd host_end = sim::run_program(host_board, image_addr);

  EXPECT_EQ(sim::outcome_name(arm_end.outcome), sim::outcome_name(host_end.outcome))
      << "arm: " << arm_end.detail << "\nhost: " << host_end.detail;
  EXPECT_EQ(arm_board.port_c().bytes(), host_board.port_c().bytes());
  EXPECT_EQ(arm_board.events(), host_board.events());
  EXPECT_TRUE(testutil::no_violations(arm_board)) << "arm engine";
  EXPECT_TRUE(testutil::no_violations(host_board)) << "host engine";
  EXPECT_GT(stats.text_bytes, 0u);
  // Unlike the hand-built programs above, this one has to yield a figure for the pool.
  EXPECT_TRUE(stats.pool_used.has_value());
}

}  // namespace
