/*
 * Feeds a VcdWriter short scripted signal changes and compares the text it hands to its sink with
 * the expected waveform. story() yields the complete text for one window and split setting, and
 * body() cuts off the header, so declarations and value changes are checked apart. The last test
 * ignores the text and looks only at the sizes of the blocks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/version.h"
#include "sim/trace/vcd_writer.h"

namespace {

// Declares a strobe, a 3-bit bus (unknown at first) and an event, then drives them through a short story.
std::string story(sim::VcdWindow window, bool split) {
  std::string text;
  sim::VcdWriter vcd([&](std::span<const uint8_t> bytes) { text.append(bytes.begin(), bytes.end()); }, window, split);
  int strobe = vcd.wire("bus", "strobe", 1, 0);
  int data = vcd.wire("bus", "data", 3);
  int done = vcd.event("run", "done");
  vcd.begin();
  vcd.change(10, strobe, 1);
  vcd.change(10, data, 5);
  vcd.change(20, strobe, 1);  // no change: nothing written
  vcd.change(20, data, 4);
  vcd.change(30, strobe, 0);
  vcd.trigger(30, done);
  vcd.change(45, strobe, 1);
  vcd.finish(50);
  return text;
}

// The 21 is the marker's own length, newline included, so the result starts at the first time
// line.
std::string body(const std::string& text) {
  return text.substr(text.find("$enddefinitions $end\n") + 21);
}

TEST(VcdWriter, HeaderDeclaresEverySignalInItsScope) {
  std::string text = story({}, false);
  EXPECT_EQ(text.substr(0, text.find("#0\n")),
            "$version flashup " + std::string(flashup::tool_version()) + " run $end\n"
            "$timescale 1 ns $end\n"
            "$scope module board $end\n"
            "$scope module bus $end\n"
            "$var wire 1 ! strobe $end\n"
            "$var wire 3 \" data [2:0] $end\n"
            "$upscope $end\n"
            "$scope module run $end\n"
            "$var event 1 # done $end\n"
            "$upscope $end\n"
            "$upscope $end\n"
            "$enddefinitions $end\n");
}

TEST(VcdWriter, ValueChangesInTimeOrderWindowsAndSplitVectors) {
  struct Case {
    const char* name;
    sim::VcdWindow window;
    bool split;
    std::string body;
  };
  // The closing time is the earlier of the window's end and finish(50): 15 to 40 ends with #40, 48
  // to 60 with #50.
  const std::vector<Case> cases = {
      {"whole run", {}, false,
       "#0\n$dumpvars\n0!\nbx \"\n$end\n#10\n1!\nb101 \"\n#20\nb100 \"\n#30\n0!\n1#\n#45\n1!\n#50\n"},
      // Changes before the window are folded into its first values, those after it are dropped.
      {"window 15 to 40", {15, 40}, false, "#15\n$dumpvars\n1!\nb101 \"\n$end\n#20\nb100 \"\n#30\n0!\n1#\n#40\n"},
      {"window after the last change", {48, 60}, false, "#48\n$dumpvars\n1!\nb100 \"\n$end\n#50\n"},
      // Bits declared one by one; a change writes the bits that changed.
      {"split vectors", {}, true,
       "#0\n$dumpvars\n0!\nx\"\nx#\nx$\n$end\n#10\n1!\n1\"\n0#\n1$\n#20\n0\"\n#30\n0!\n1%\n#45\n1!\n#50\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body(story(c.window, c.split)), c.body);
  }
  std::string split = story({}, true);
  // Bits are listed from the top down but get their codes from bit 0 up, so going from 5 to 4
  // writes only 0".
  EXPECT_NE(split.find("$var wire 1 $ data[2] $end\n$var wire 1 # data[1] $end\n$var wire 1 \" data[0] $end\n"),
            std::string::npos)
      << split;
}

TEST(VcdWriter, TextLeavesInBlocksWhileChangesCome) {
  std::vector<size_t> blocks;
  sim::VcdWriter vcd([&](std::span<const uint8_t> bytes) { blocks.push_back(bytes.size()); });
  int line = vcd.wire("bus", "line", 1, 0);
  vcd.begin();
  // The value alternates from the initial 0, so no call is dropped as unchanged; at 9 to 14 bytes
  // each they make about 2.7 MB, more than two full blocks.
  for (uint64_t t = 1; t <= 200'000; ++t) vcd.change(t * 1000, line, t & 1);
  EXPECT_FALSE(blocks.empty()) << "nothing was handed on before finish()";
  size_t before_finish = blocks.size();
  vcd.finish(200'000'001);
  EXPECT_EQ(blocks.size(), before_finish + 1);
  for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_LE(blocks[i], (1u << 20) + 64);
}

}  // namespace
