// `flashup run` as a user runs it: exit statuses, the report's fields and the flash file it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim/engines/image_placement.h"
#include "tests/support/budget.h"
#include "tests/support/byte_compare.h"
#include "tests/support/elf_fixture.h"
#include "tests/support/report_schema.h"
#include "tests/support/tool_run.h"
#include "tests/support/violations.h"
#include "tools/image/image_builder.h"
#include "tools/image/image_file.h"
#include "host/json_report.h"
#include "host/numbers.h"
#include "host/output_files.h"

extern char** environ;

namespace {

const std::string flashup = std::string(FLASHUP_BIN_DIR) + "/flashup";

// A small but complete update image: every area is written, in a fraction of a second.
const fixture::UpdatePayload small_sizes{.boot = 0x240, .fpga = 0x240, .uboot = 0x100, .linux_ = 0x12000, .rom = 0x100};

std::vector<uint8_t> small_image() {
  return fixture::build_elf({.sections = fixture::update_sections(small_sizes)}).bytes;
}

nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

class RunCommand : public ::testing::Test {
 protected:
  fixture::ScratchDir dir{"cmd-run"};
  std::filesystem::path image = dir.write("update.elf", small_image());
  std::filesystem::path flash = dir.path() / "board.bin";
  std::filesystem::path report = dir.path() / "run.json";

  // One run, with a budget of board time sized to the small image unless extra sets one; whatever its
  // outcome, the program must break no device rule on the way.
  fixture::ToolResult run(std::vector<std::string> extra) {
    std::vector<std::string> argv = {flashup, "run", image.string(), "--flash", flash.string(),
                                     "--report", report.string(), "--quiet"};
    if (std::ranges::find(extra, "--budget") == extra.end())
      argv.insert(argv.end(), {"--budget", std::to_string(fixture::short_run_s)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::filesystem::remove(report);
    fixture::ToolResult result = fixture::run_tool(argv);
    if (std::filesystem::exists(report)) {
      nlohmann::json j = read_json(report);
      EXPECT_TRUE(testutil::no_violations(j)) << argv.back();
      EXPECT_EQ(fixture::schema_errors(j), "") << argv.back();
      EXPECT_EQ(j["ok"], result.status == 0) << "the report's verdict is the exit status";
    }
    return result;
  }
};

TEST_F(RunCommand, ExitStatusSaysWhetherTheRunReachedCodeOk) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outcome;
    unsigned error_code;
  };
  const Case cases[] = {
      {{}, 0, "code_ok", 0},
      {{"--status", "4"}, 0, "dll_lan_failed", 0},
      {{"--status", "0x8"}, 0, "reset", 0},
      {{"--status", "3"}, 0, "returned", 0},
      {{"--device-id", "0x2200"}, 1, "halt", 4},
      {{"--fault", "program-hang:0x20000"}, 1, "halt", 21},
      {{"--fault", "program-bad:0x10000"}, 1, "halt", 19},
      {{"--fault", "cut-program:5"}, 1, "power_cut", 0},
      {{"--budget", "0.5"}, 1, "timeout", 0},
      {{"--timing", "worst", "--budget", "60"}, 0, "code_ok", 0},  // worst-case erases from an erased flash
  };
  for (const Case& c : cases) {
    std::filesystem::remove(flash);
    auto result = run(c.args);
    std::string what = c.args.empty() ? "no options" : c.args[0] + " " + c.args[1];
    ASSERT_EQ(result.status, c.status) << what << "\n" << result.err;
    auto r = read_json(report);
    EXPECT_EQ(r["outcome"], c.outcome) << what;
    EXPECT_EQ(r["error_code"], c.error_code) << what;
  }
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The file holds these bytes; the first difference otherwise (the quick comparison first: the file is 4 MiB).
::testing::AssertionResult unchanged(const std::filesystem::path& file, const std::vector<uint8_t>& contents) {
  std::vector<uint8_t> now = flashup::read_file(file);
  return now == contents ? ::testing::AssertionSuccess() : fixture::same_bytes(now, contents);
}

// Bad command lines: each exits with 2 before anything is written, and says what is wrong.
TEST_F(RunCommand, BadCommandLinesChangeNoFileAndSayWhatIsWrong) {
  namespace fs = std::filesystem;
  const fs::path d = dir.path();
  const std::vector<uint8_t> contents = fixture::pattern(0x400000, 7);
  dir.write("board.bin", contents);
  fs::create_symlink("board.bin", d / "link.bin");
  fs::create_directory(d / "stuff");
  ASSERT_EQ(mkfifo((d / "image.fifo").c_str(), 0600), 0);
  std::vector<uint8_t> bytes = small_image();
  bytes.resize(0x200);
  const std::string cut = dir.write("cut.elf", bytes).string();
  fs::create_hard_link(cut, d / "hard.elf");
  const std::string small = dir.write("small.bin", fixture::pattern(1000, 1)).string();
  const std::string payload = dir.write("payload.bin", fixture::pattern(0x100, 2)).string();
  const std::string huge = (d / "huge.bin").string();
  fs::resize_file(dir.write("huge.bin", {}), 0x50000000);  // sparse: nothing of it is ever read
  const std::string img = image.string(), f = flash.string(), stuff = (d / "stuff").string();
  const std::string busy = dir.write("busy.bin", contents).string();
  flashup::FileLock other_run("--flash", busy);  // as a run that is still going holds it
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {flashup, "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  auto build = [&](std::string option, std::string file) {
    std::vector<std::string> argv = {flashup, "image", "build", "-o", (d / "new.elf").string(), "--program", img};
    for (const char* o : {"--boot", "--fpga", "--uboot", "--linux", "--rom"}) {
      argv.push_back(o);
      argv.push_back(o == option ? file : payload);
    }
    return argv;
  };
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string message;  // a part of what stderr must say
  };
  const Case cases[] = {
      {run({img, "--flash", f, "--report", f}), 2, "--report " + f + ": the same file as --flash"},
      {run({img, "--flash", f, "--console", (d / "link.bin").string()}), 2, "the same file as --flash"},
      {run({img, "--flash", f, "--summary", (d / "hard.elf").string()}), 2, "hard.elf: has 2 names (hard links)"},
      {run({img, "--flash", f, "--console-b", img}), 2, "the same file as IMAGE"},
      {run({img, "--flash", f, "--console", (d / "o").string(), "--report", (d / "o").string()}), 2,
       "the same file as --console"},
      {run({img, "--flash", f, "--report", (d / "no" / "run.json").string()}), 2, "does not exist"},
      {run({img, "--flash", f, "--report", stuff}), 2, "--report " + stuff + ": a folder"},
      {run({img, "--flash", (d / "no" / "board.bin").string()}), 2, "does not exist"},
      {run({img, "--flash", stuff}), 2, "--flash " + stuff + ": a folder"},
      {run({img, "--flash", small}), 2, "1000 bytes; a flash file holds exactly the chip's 4 MiB"},
      {run({img, "--flash", "/dev/zero"}), 2, "not a regular file"},
      {run({img, "--flash", busy}), 2, "--flash " + busy + ": another flashup command is using this flash file"},
      {run({stuff, "--flash", f}), 2, stuff + ": a folder, not a file"},
      {run({"/dev/zero", "--flash", f}), 2, "/dev/zero: not a regular file"},
      {run({(d / "image.fifo").string(), "--flash", f}), 2, "image.fifo: not a regular file"},
      {run({huge, "--flash", f}), 2, "huge.bin: load address 0x01000000: the image"},
      {run({(d / "missing.elf").string(), "--flash", f}), 2, "missing.elf"},
      {run({cut, "--flash", f}), 2, "cut.elf: section header"},
      {run({img, "--flash", f, "--load-addr", "12k"}), 2, "--load-addr 12k: not a number"},
      {run({img, "--flash", f, "--load-addr", "0x780000"}), 2, "pool"},
      {run({img, "--flash", f, "--load-addr", "0x100000000"}), 2, "out of range; allowed: 0 to 0xFFFFFFFF"},
      {run({img, "--flash", f, "--status", "-1"}), 2, "--status -1: not a number"},
      {run({img, "--flash", f, "--device-id", "0x1225F"}), 2,
       "--device-id 0x1225F: out of range; allowed: 0 to 0xFFFF"},
      {run({img, "--flash", f, "--maker-id", "65536"}), 2, "--maker-id 65536: out of range; allowed: 0 to 0xFFFF"},
      {run({img, "--flash", f, "--seed", "18446744073709551616"}), 2, "--seed"},
      {run({img, "--flash", f, "--budget", "inf"}), 2, "--budget inf: out of range; allowed: 0.000000001 to 1000000"},
      {run({img, "--flash", f, "--budget", "1e11"}), 2, "--budget 1e11: out of range"},
      {run({img, "--flash", f, "--budget", "0"}), 2, "--budget 0: out of range"},
      {run({img, "--flash", f, "--budget", "1e-12"}), 2, "--budget 1e-12: out of range"},
      {run({img, "--flash", f, "--budget", "nan"}), 2, "--budget nan: not a number of seconds"},
      {run({img, "--flash", f, "--budget", "3s"}), 2, "--budget 3s: not a number of seconds"},
      {run({img, "--flash", f, "--fault", "melt:3"}), 2, "--fault melt:3"},
      {run({img, "--flash", f, "--engine", "fpga"}), 2, "--engine fpga"},
      {run({img, "--flash", f, "--timing", "slow"}), 2, "--timing slow: not a timing profile"},
      {run({img, "--flash", f, "--cpu-mhz", "0"}), 2, "--cpu-mhz 0: out of range"},
      {run({}), 2, "IMAGE"},
      {{flashup, "image", "list", stuff}, 2, stuff + ": a folder, not a file"},
      {{flashup, "image", "list", "/dev/zero"}, 2, "not a regular file"},
      {{flashup, "image", "list", huge}, 2, "load address 0x01000000: the image"},
      {build("--boot", (d / "new.elf").string()), 2,
       "--output " + (d / "new.elf").string() + ": the same file as --boot"},
      {build("--fpga", stuff), 2, stuff + ": a folder, not a file"},
      {build("--rom", huge), 2, "huge.bin: 1342177280 bytes, more than the 4 MiB flash"},
      {{flashup, "power-cut", img, "--flash", f, "--report", f}, 2, "--report " + f + ": the same file as --flash"},
      {{flashup, "power-cut", img, "--flash", f, "--svg", (d / "no" / "cuts.svg").string()}, 2, "does not exist"},
      {{flashup, "power-cut", img, "--flash", f, "--seed", "18446744073709551616"},
       2,
       "--seed 18446744073709551616: out of range"},
  };
  const std::set<std::string> before = names_in(d);
  for (const Case& c : cases) {
    auto result = fixture::run_tool(c.argv);
    std::string what = c.argv.size() > 2 ? c.argv[2] + " ... " + c.argv.back() : "no arguments";
    EXPECT_EQ(result.status, c.status) << what << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << "expected: " << c.message << "\nstderr: " << result.err;
    EXPECT_TRUE(unchanged(flash, contents)) << what;
    EXPECT_EQ(names_in(d), before) << what;
  }
}

// flashup started in the background: stdout discarded, stderr into err_fd.
pid_t start(const std::vector<std::string>& argv, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Every signal from outside that ends a process, and SIGKILL, while the program runs and while the outputs are
// being saved: the process ends by the signal, the flash file keeps every byte and no file is left (the
// outputs are staged without names). Both moments are reached without timing: the test stops reading a pipe
// of 4 KiB that the command fills (its panel lines on stderr, or its report into a FIFO), so the command waits
// there until the signal comes.
TEST_F(RunCommand, ASignalEndsTheRunAndLeavesEveryFileAsItWas) {
  namespace fs = std::filesystem;
  fixture::UpdatePayload big = small_sizes;
  big.linux_ = 0x300000;  // enough sectors that the panel lines of the run fill the pipe many times over
  const fs::path big_image =
      dir.write("big.elf", fixture::build_elf({.sections = fixture::update_sections(big)}).bytes);
  const std::vector<uint8_t> contents = fixture::pattern(0x400000, 3);
  dir.write("board.bin", contents);
  const fs::path fifo = dir.path() / "run.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::set<std::string> before = names_in(dir.path());
  const rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);  // SIGQUIT and SIGXCPU would leave one

  const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},
                                                 {SIGPIPE, "SIGPIPE"}, {SIGQUIT, "SIGQUIT"}, {SIGALRM, "SIGALRM"},
                                                 {SIGUSR1, "SIGUSR1"}, {SIGXCPU, "SIGXCPU"}, {SIGKILL, "SIGKILL"}};
  for (const auto& [sig, name] : signals) {
    for (bool saving : {false, true}) {
      std::string what = std::string(name) + (saving ? " while saving" : " while running");
      std::vector<std::string> argv = {flashup, "run", (saving ? image : big_image).string(), "--flash", flash.string(),
                                       "--trace", (dir.path() / "run.vcd").string(), "--console",
                                       (dir.path() / "console.txt").string(), "--budget", "60"};
      int read_fd = -1, err_fd = -1;
      if (saving) {
        argv.insert(argv.end(), {"--report", fifo.string(), "--quiet"});
        read_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        err_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      } else {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_fd = fds[0];
        err_fd = fds[1];
      }
      const int pipe_size = fcntl(read_fd, F_SETPIPE_SZ, 4096);
      ASSERT_GE(pipe_size, 4096);
      pid_t pid = start(argv, err_fd);
      ASSERT_GT(pid, 0);
      close(err_fd);
      int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      ASSERT_GE(exited, 0);
      if (saving) {
        pollfd fds[2] = {{read_fd, POLLIN, 0}, {exited, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
        }
        EXPECT_FALSE(fds[1].revents) << what << ": the command ended before it saved";
        EXPECT_EQ(names_in(dir.path()), before) << what << ": the flash file is staged, without a name";
      } else {
        std::string err;
        char c = 0;
        while ((err.find("display") == std::string::npos || err.back() != '\n') && read(read_fd, &c, 1) == 1) err += c;
        EXPECT_NE(err.find("display"), std::string::npos) << what << ": " << err;
      }
      kill(pid, sig);
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      close(exited);
      // A full FIFO shows that the command was still writing its report when the signal came (the panel lines
      // of a run are many times the pipe's size, so it cannot have got past them).
      int left = 0;
      char chunk[512];
      for (ssize_t n; (n = read(read_fd, chunk, sizeof chunk)) > 0;) left += static_cast<int>(n);
      close(read_fd);
      EXPECT_TRUE(!saving || left == pipe_size) << what << ": " << left << " bytes left in the FIFO";
      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << what << ": wait status " << wstatus;
      EXPECT_TRUE(unchanged(flash, contents)) << what;
      EXPECT_EQ(names_in(dir.path()), before) << what;
    }
  }
}

TEST_F(RunCommand, ReportRecordsItsInputsAndCanGoToStdout) {
  auto r = run({"--fault", "weak:9:1", "--seed", "17911839290282890590", "--budget", "60"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = read_json(report);
  const auto& in = j["inputs"];
  EXPECT_EQ(in["seed"], "17911839290282890590") << "a 64-bit seed is a string, exact in any JSON reader";
  EXPECT_EQ(in["faults"], nlohmann::json({"weak:9:1"}));
  EXPECT_EQ(in["budget_s"], 60.0);
  EXPECT_EQ(in["engine"], "host");
  EXPECT_EQ(in["image"]["sha256"], flashup::sha256_hex(flashup::read_file(image)));
  EXPECT_EQ(in["flash"]["sha256_before"], flashup::sha256_hex(std::vector<uint8_t>(4 << 20, 0xFF)));
  EXPECT_EQ(in["flash"]["sha256_after"], flashup::sha256_hex(flashup::read_file(flash)));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["exit_status"], 0);

  // --report -: the report alone on stdout, the console on stderr.
  auto piped =
      fixture::run_tool({flashup, "run", image.string(), "--flash", flash.string(), "--report", "-", "--quiet"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  auto streamed = nlohmann::json::parse(piped.out);
  EXPECT_EQ(fixture::schema_errors(streamed), "");
  EXPECT_EQ(streamed["inputs"]["flash"]["sha256_before"], in["flash"]["sha256_after"]);
  EXPECT_NE(piped.err.find("CODE OK"), std::string::npos) << piped.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "-"));
}

TEST_F(RunCommand, ReportTellsWhatTheUpdateDid) {
  auto first = run({});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("board.bin does not exist; the board starts with an erased flash"), std::string::npos);
  auto r = read_json(report);
  EXPECT_EQ(r["display"], "CODE OK         ");
  EXPECT_EQ(r["display_on"], true);
  EXPECT_EQ(r["leds"], 0x90);
  EXPECT_GT(r["board_time_s"].get<double>(), 0.25);
  EXPECT_EQ(r["inputs"]["timing"], "typical");
  EXPECT_EQ(r["flash_changed"], nlohmann::json({0, 1, 2, 3, 4, 5, 6, 8, 9, 10}));
  bool sector9_written = false;
  for (const auto& s : r["sectors"])
    if (s["index"] == 9) sector9_written = s["written"] == 1 && s["verify_failures"] == 0;
  EXPECT_TRUE(sector9_written) << r["sectors"].dump();
  bool saw_text = false, saw_leds = false;
  for (const auto& e : r["events"]) {
    saw_text |= e.contains("display") && e["display"] == "WRITING SECT.  9";
    saw_leds |= e.contains("leds");
  }
  EXPECT_TRUE(saw_text && saw_leds);
  EXPECT_EQ(std::filesystem::file_size(flash), 0x400000u);

  // The same board again: only the code area is erased and written.
  auto second = run({});
  ASSERT_EQ(second.status, 0) << second.err;
  auto again = read_json(report);
  EXPECT_EQ(again["flash_changed"], nlohmann::json::array());
  EXPECT_EQ(again["flash"]["erase_cycles"][8], 0);
  EXPECT_EQ(again["flash"]["erase_cycles"][9], 1);
}

// The per-sector figures come from the flash chip: sections named like the program's console lines, which
// the section listing prints, change none of them; a sector that really fails its verify is counted.
TEST_F(RunCommand, SectorFiguresComeFromTheChipNotTheConsole) {
  std::vector<fixture::ElfSection> sections = fixture::update_sections(small_sizes);
  for (const char* name : {"sector 5", "sector 9 rewritten", "ERASING SECTOR 3", "WRITING SECTOR 12"})
    sections.push_back({name, {1, 2, 3, 4}});
  std::filesystem::path named = dir.write("named.elf", fixture::build_elf({.sections = sections}).bytes);
  struct Case {
    const char* what;
    std::filesystem::path image;
    std::vector<std::string> args;
    uint32_t sector9_written, sector9_erased, sector9_failures;
  };
  const Case cases[] = {
      {"sections named like console lines", named, {}, 1, 0, 0},
      {"a sector whose first write does not hold", image, {"--fault", "weak:9:1"}, 2, 1, 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(flash);
    std::vector<std::string> argv = {flashup, "run", c.image.string(), "--report", report.string(), "--quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    fixture::ToolResult result = fixture::run_tool(argv);
    ASSERT_EQ(result.status, 0) << c.what << ": " << result.err;
    nlohmann::json r = read_json(report);
    nlohmann::json by_index;
    for (const auto& s : r["sectors"]) by_index[std::to_string(s["index"].get<int>())] = s;
    for (const auto& [index, s] : by_index.items()) {
      if (index == "9") continue;
      EXPECT_EQ(s["verify_failures"], 0) << c.what << ", sector " << index;
      EXPECT_LE(s["written"], 1) << c.what << ", sector " << index;
    }
    for (const char* index : {"3", "5"}) EXPECT_EQ(by_index[index]["written"], 1) << c.what << ", sector " << index;
    EXPECT_EQ(by_index["12"]["erase_skipped_blank"], 1) << c.what;
    EXPECT_EQ(by_index["12"]["written"], 0) << c.what;
    EXPECT_EQ(by_index["9"]["written"], c.sector9_written) << c.what;
    EXPECT_EQ(by_index["9"]["erased"], c.sector9_erased) << c.what;
    EXPECT_EQ(by_index["9"]["verify_failures"], c.sector9_failures) << c.what;
  }
}

// --display-khz sets the display controller's oscillator: the program's waits hold down to 124 kHz; at
// 123 kHz a character takes longer than the program leaves it (81.2 us) and the next byte is lost.
TEST_F(RunCommand, DisplayClockShowsTheProgramsMargin) {
  struct Case {
    const char* khz;
    int status;
    const char* first_violation;  // empty: none
  };
  const Case cases[] = {{"270", 0, ""}, {"124", 0, ""}, {"123", 1, "display_busy"}, {"9", 2, ""}, {"2001", 2, ""},
                        {"fast", 2, ""}};
  for (const Case& c : cases) {
    std::filesystem::remove(flash);
    std::filesystem::remove(report);
    fixture::ToolResult result =
        fixture::run_tool({flashup, "run", image.string(), "--report", report.string(), "--quiet", "--display-khz", c.khz});
    ASSERT_EQ(result.status, c.status) << c.khz << ": " << result.err;
    if (c.status == 2) {
      EXPECT_NE(result.err.find("--display-khz"), std::string::npos) << result.err;
      continue;
    }
    nlohmann::json r = read_json(report);
    if (*c.first_violation)
      EXPECT_EQ(r["violations"][0]["kind"], c.first_violation) << c.khz;
    else
      EXPECT_TRUE(testutil::no_violations(r)) << c.khz;
  }
}

TEST_F(RunCommand, FlashKeepsWhatWasDoneWhenTheRunStopsHalfWay) {
  auto result = run({"--fault", "program-hang:0x20000"});
  ASSERT_EQ(result.status, 1) << result.err;
  auto r = read_json(report);
  EXPECT_EQ(r["display"], "WRITING SECT.  9");
  EXPECT_EQ(r["leds"], 0xFF);
  EXPECT_EQ(r["halt_leds"], 0x96) << "step 2 of the progress LEDs, lit";
  // The FPGA sector was written before the code area's first word failed.
  EXPECT_EQ(r["flash_changed"], nlohmann::json({8}));
  std::ifstream in(flash, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 0x400000u);
  std::vector<uint8_t> fpga = fixture::update_sections(small_sizes)[1].contents;
  EXPECT_TRUE(std::equal(fpga.begin(), fpga.end(), reinterpret_cast<const uint8_t*>(bytes.data()) + 0x10000))
      << "sector 8 holds the FPGA section";
  EXPECT_EQ(dir.leftovers(), std::vector<std::string>{});
}

// The arm engine counts the program's own time on the core; the board time is the devices' plus the CPU's.
TEST_F(RunCommand, ArmEngineAddsTheCpuTimeToTheBoardTime) {
  std::vector<flashup::Payload> payloads;
  for (const fixture::ElfSection& s : fixture::update_sections(small_sizes))
    payloads.push_back({*std::ranges::find(flashup::payload_section_names, s.name), s.contents});
  image = dir.write("arm.elf", flashup::build_image(flashup::load_image(FLASHUP_UPDATER_ELF), payloads,
                                                    flashup::ByteOrder::little));
  auto figures = [&](std::vector<std::string> extra) {
    std::filesystem::remove(flash);
    extra.insert(extra.end(), {"--status", "3"});  // the entry returns: no final LED cycle
    auto result = run(extra);
    EXPECT_EQ(result.status, 0) << result.err;
    return read_json(report);
  };
  auto host = figures({});
  auto arm = figures({"--engine", "arm", "--cpu-mhz", "100"});

  EXPECT_FALSE(host.contains("cpu_time_s"));
  EXPECT_EQ(host["board_time_s"], host["device_time_s"]);
  EXPECT_EQ(arm["device_time_s"], host["device_time_s"]) << "the CPU's time does not move the devices' clock";
  double cpu = arm["cpu_time_s"].get<double>();
  auto cycles = arm["engine_figures"]["cycles"].get<uint64_t>();
  EXPECT_DOUBLE_EQ(cpu, static_cast<double>(cycles) / 100e6);
  EXPECT_DOUBLE_EQ(arm["board_time_s"].get<double>(), arm["device_time_s"].get<double>() + cpu);
  EXPECT_GE(cycles, arm["engine_figures"]["instructions"].get<uint64_t>());
}


// An output named as a stream (or a descriptor's name) is written to that descriptor, appending where it was
// opened to append: a log that stdout or stderr is added to keeps its earlier lines and stays the same file.
TEST_F(RunCommand, StreamsAreWrittenWhereTheirDescriptorsWrite) {
  struct Case {
    std::string option, path;
    int fd;
    std::string expected;  // what the log holds after its earlier line
  };
  const Case cases[] = {
      {"--report", "/dev/stdout", 1, "\"outcome\": \"code_ok\""},
      {"--report", "-", 1, "\"outcome\": \"code_ok\""},
      {"--report", "/proc/self/fd/1", 1, "\"outcome\": \"code_ok\""},
      {"--summary", "/dev/stderr", 2, "outcome     code_ok"},
      {"--console", "/dev/fd/3", 3, "CODE OK"},
  };
  const std::filesystem::path log = dir.path() / "log.txt";
  for (const Case& c : cases) {
    std::filesystem::remove(flash);
    dir.write("log.txt", std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r', '\n'});
    struct stat before {}, after {};
    ASSERT_EQ(stat(log.c_str(), &before), 0);
    auto result = fixture::run_tool({flashup, "run", image.string(), "--flash", flash.string(), "--quiet", "--budget",
                                     "60", c.option, c.path},
                                    {{c.fd, log, O_WRONLY | O_APPEND}});
    EXPECT_EQ(result.status, 0) << c.path << ": " << result.err;
    std::vector<uint8_t> bytes = flashup::read_file(log);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(text.starts_with("earlier\n")) << c.path << ": " << text.substr(0, 200);
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.path << ": " << text.substr(0, 200);
    ASSERT_EQ(stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.path << ": the log was replaced";
  }
  auto closed = fixture::run_tool({flashup, "run", image.string(), "--quiet", "--report", "/dev/fd/7"});
  EXPECT_EQ(closed.status, 2);
  EXPECT_NE(closed.err.find("--report /dev/fd/7: descriptor 7 is not open"), std::string::npos) << closed.err;
}

// Every command's stdout is checked: one that cannot take the output (a full disk, /dev/full) is exit 2.
TEST_F(RunCommand, AFailedWriteToStdoutIsExitTwo) {
  ASSERT_EQ(run({"--budget", "60"}).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {flashup, "image", "list", image.string()},
      {flashup, "run", image.string(), "--quiet", "--budget", "60"},
      {flashup, "flash", "show", "--json", flash.string()},
      {flashup, "flash", "diff", flash.string(), flash.string()},
      {flashup, "run", image.string(), "--quiet", "--budget", "60", "--report", "/dev/stdout"},
  };
  for (const auto& argv : commands) {
    auto result = fixture::run_tool(argv, {{1, "/dev/full", O_WRONLY}});
    EXPECT_EQ(result.status, 2) << argv[1] << " " << argv[2] << ": " << result.err;
    EXPECT_NE(result.err.find("cannot write to stdout"), std::string::npos)
        << argv[1] << " " << argv[2] << ": " << result.err;
  }
}

// A file-size limit (ulimit -f) is a write error like a full disk: exit 2 naming the file, nothing left.
TEST_F(RunCommand, AFileSizeLimitIsACleanWriteError) {
  const std::string payload = dir.write("payload.bin", fixture::pattern(0x100, 2)).string();
  std::vector<std::string> build = {"prlimit", "--fsize=4096", flashup, "image", "build", "-o",
                                    (dir.path() / "new.elf").string(), "--program", FLASHUP_UPDATER_ELF};
  for (const char* o : {"--boot", "--fpga", "--uboot", "--linux", "--rom"}) build.insert(build.end(), {o, payload});
  const std::vector<std::vector<std::string>> commands = {
      {"prlimit", "--fsize=100000", flashup, "run", image.string(), "--flash", flash.string(), "--quiet", "--budget",
       "60"},
      build,
  };
  const std::set<std::string> before = names_in(dir.path());
  for (const auto& argv : commands) {
    auto result = fixture::run_tool(argv);
    EXPECT_EQ(result.status, 2) << argv[3] << ": " << result.err;
    EXPECT_NE(result.err.find(": cannot write the file: File too large"), std::string::npos) << result.err;
    EXPECT_EQ(names_in(dir.path()), before) << argv[3];
  }
}

// What a command prints to a terminal cannot drive it: the corpus's escape-name image names a section with
// escape sequences (clear the screen, set the title, write the clipboard); on a pseudo-terminal its listing
// from `image list` and from a run's console arrives escaped, and the raw bytes still go to a --console file.
TEST_F(RunCommand, ATerminalGetsNoControlBytesFromTheImage) {
  const std::string crafted = std::string(FLASHUP_SOURCE_DIR) + "/fuzz/corpus/escape-name";
  const std::filesystem::path raw = dir.path() / "console.bin";
  const std::vector<std::vector<std::string>> commands = {
      {flashup, "image", "list", crafted},
      {flashup, "run", crafted, "--quiet", "--budget", "60", "--console", raw.string()},
  };
  for (const auto& argv : commands) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, master);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    std::string shown;
    char chunk[4096];
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) shown.append(chunk, static_cast<size_t>(n));
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_NE(shown.find("SECTION"), std::string::npos) << argv[1] << ": " << shown;
    EXPECT_NE(shown.find("\\x1b"), std::string::npos) << argv[1] << ": the escape is shown";
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << argv[1] << ": an escape byte reached the terminal";
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << argv[1] << ": a bell byte reached the terminal";
  }
  std::vector<uint8_t> bytes = flashup::read_file(raw);
  EXPECT_NE(std::find(bytes.begin(), bytes.end(), 0x1b), bytes.end()) << "the --console file keeps the raw bytes";

  // A file name in a message is shown escaped, whichever command names it.
  const std::string odd = (dir.path() / "a\x1b]0;t\x07\nb.elf").string();
  const std::string shown = (dir.path() / "a\\x1b]0;t\\x07\\x0ab.elf").string();
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {flashup, "image", "list", odd},
           {flashup, "run", odd, "--quiet"},
           {flashup, "run", image.string(), "--quiet", "--budget", "60", "--report", odd + "/r.json"},
           {flashup, "flash", "show", odd}}) {
    auto result = fixture::run_tool(argv);
    EXPECT_EQ(result.status, 2) << argv[1];
    EXPECT_NE(result.err.find(shown), std::string::npos) << argv[1] << ": " << result.err;
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << argv[1] << ": " << result.err;
  }
}

// One rule for every command and both engines: a file that is not ELF32, an image larger than the RAM the
// board gives an image (refused from its size: the sparse file is never read), and an image on a device's
// page are exit 2 with the same message from the host engine, the arm engine, image list and power-cut.
TEST_F(RunCommand, EveryCommandRefusesTheSameImagesAlike) {
  const std::string text = dir.write("notes.txt", std::vector<uint8_t>(64, 'x')).string();
  const std::filesystem::path big = dir.write("big.elf", {});
  std::filesystem::resize_file(big, sim::max_image_ram + 1);
  const std::string f = dir.write("old.bin", fixture::pattern(0x400000, 1)).string();
  struct Case {
    std::string file, load_addr, message;
  };
  const Case cases[] = {
      {text, "0x01000000", text + ": not an ELF32 image: the file does not start with the ELF magic"},
      {big.string(), "0x01000000",
       big.string() + ": load address 0x01000000: the image (67108865 bytes) is larger than the 64 MiB of RAM"},
      {image.string(), "0x60000054", "load address 0x60000054: the image 0x60000054..0x"},
      {image.string(), "0x006f8000", "overlaps the stack 0x006f0000..0x00700000"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> messages;
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {flashup, "run", c.file, "--quiet", "--budget", "60", "--load-addr", c.load_addr},
             {flashup, "run", c.file, "--quiet", "--budget", "60", "--load-addr", c.load_addr, "--engine", "arm"},
             {flashup, "image", "list", c.file, "--load-addr", c.load_addr}}) {
      auto result = fixture::run_tool(argv);
      EXPECT_EQ(result.status, 2) << argv[1] << " " << c.file << ": " << result.err;
      EXPECT_NE(result.err.find(c.message), std::string::npos) << argv.back() << ": " << result.err;
      messages.push_back(result.err.substr(result.err.find(": ") + 2));
    }
    EXPECT_EQ(messages[0], messages[1]) << "the engines refuse alike";
    if (c.load_addr != "0x01000000") continue;
    auto cut = fixture::run_tool({flashup, "power-cut", c.file, "--flash", f, "--quiet", "--programs", "0"});
    EXPECT_EQ(cut.status, 2) << cut.err;
    EXPECT_NE(cut.err.find(c.message), std::string::npos) << cut.err;
  }
}

// A full disk (a small tmpfs) under one output: exit 2 naming it, and no other output changes, the flash file
// on another disk included.
TEST_F(RunCommand, AFullDiskChangesNoOutput) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::filesystem::path small = dir.path() / "small";
  std::filesystem::create_directory(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  dir.write("small/filler", fixture::pattern(60 * 1024, 6));  // one page of the 64 KiB stays free
  const std::vector<uint8_t> contents = fixture::pattern(0x400000, 5);
  dir.write("board.bin", contents);
  auto result = fixture::run_tool({flashup, "run", image.string(), "--flash", flash.string(), "--quiet", "--budget",
                                   "60", "--report", (small / "run.json").string(), "--console",
                                   (dir.path() / "console.txt").string()});
  std::set<std::string> left = names_in(small);
  umount(small.c_str());
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find((small / "run.json").string() + ": cannot write the file: No space left on device"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(unchanged(flash, contents));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "console.txt"));
  EXPECT_EQ(left, std::set<std::string>{"filler"});
}

}  // namespace
