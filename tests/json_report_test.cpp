// The parts every JSON report shares: the SHA-256 of its inputs and the head with its one verdict.
#include "host/json_report.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "host/version.h"

namespace {

// Pins the hash helper to published SHA-256 results and checks that a report head carries its
// name, versions and verdict; the 56-byte input matters because its padding no longer fits in one
// 64-byte block.
TEST(JsonReport, Sha256OfKnownInputs) {
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(flashup::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(flashup::sha256_hex(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(flashup::sha256_hex(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(JsonReport, HeadMapsTheVerdictToTheExitStatus) {
  for (bool ok : {true, false}) {
    // Built for both verdicts, since ok and exit_status must agree: true goes with 0 and false
    // with 1, as for a process exit code.
    nlohmann::json head = flashup::report_head("run", ok);
    EXPECT_EQ(head["schema_version"], flashup::report_schema_version);
    EXPECT_EQ(head["report"], "run");
    EXPECT_EQ(head["tool"]["version"], std::string(flashup::tool_version()));
    EXPECT_EQ(head["ok"], ok);
    EXPECT_EQ(head["exit_status"], ok ? 0 : 1);
  }
}

}  // namespace
