// What a dry run costs on this host, whole `flashup run` process, with each engine, on two updates: the
// sample image re-run over a flash that already holds it (the FPGA and boot areas found equal, the code
// area erased and written), and the worst case (a code area filling the flash, every area rewritten over
// a different older update). The images and flash files are made in a scratch folder first.
//
// Time is the wall time of one process; the counters give the board time it stands for, board seconds
// per wall second, device accesses per wall second and, for the arm engine, instructions per wall second
// (all from the median wall time of the runs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/address_map.h"
#include "image/code_area.h"
#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"
#include "tools/image/image_builder.h"
#include "host/numbers.h"
#include "tools/image/sample_image.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The sample's payloads with other bytes, and a .rom that fills the code area to the flash's last byte.
std::vector<uint8_t> worst_case_image(const flashup::ImageFile& program, uint32_t seed_offset) {
  std::vector<flashup::Payload> payloads;
  uint32_t code_end = code_stream_start + padded_size(static_cast<uint32_t>(flashup::default_info().size()));
  for (const auto& p : flashup::sample_payloads)
    if (p.section != code_sections[2]) {
      payloads.push_back(
          {p.section, flashup::payload_contents(p.section, flashup::sample_bytes(p.size, p.seed + seed_offset))});
      if (p.section == code_sections[0] || p.section == code_sections[1]) code_end += padded_size(p.size);
    }
  uint32_t rom_size = static_cast<uint32_t>(sim::flash_size) - code_end;
  payloads.push_back({code_sections[2], flashup::sample_bytes(rom_size, 5 + seed_offset)});
  payloads.push_back({code_sections[3], flashup::default_info()});
  return flashup::build_image(program, payloads, program.order);
}

// The flash an update of this image leaves, starting from `before` (erased when empty).
std::vector<uint8_t> flash_after(const std::vector<uint8_t>& image, const std::vector<uint8_t>& before) {
  sim::Board board;
  if (!before.empty()) std::copy(before.begin(), before.end(), board.flash().contents().begin());
  board.load(default_image_addr, image);
  sim::RunEnd end = sim::run_program(board, default_image_addr);
  if (!sim::reached_code_ok(end.outcome))
    throw std::runtime_error(fmt::format("preparing a flash file: the update ended as {} ({})",
                                         sim::outcome_name(end.outcome), end.detail));
  return {board.flash().contents().begin(), board.flash().contents().end()};
}

struct Scene {
  fs::path image;
  fs::path flash;  // the flash as the run begins; each run gets a fresh copy
};

// The scratch folder with both scenes, made once.
struct Scenes {
  fs::path dir = fs::temp_directory_path() / fmt::format("flashup-bench-{}", getpid());
  Scene sample{dir / "sample.elf", dir / "sample-flash.bin"};
  Scene worst{dir / "worst.elf", dir / "worst-flash.bin"};

  Scenes() {
    fs::create_directories(dir);
    flashup::ImageFile program = flashup::load_image(FLASHUP_UPDATER_ELF);
    std::vector<uint8_t> sample_image = flashup::build_sample_image(FLASHUP_UPDATER_ELF);
    flashup::write_file_atomically(sample.image, sample_image);
    flashup::write_file_atomically(sample.flash, flash_after(sample_image, {}));
    std::vector<uint8_t> worst_image = worst_case_image(program, 0);
    flashup::write_file_atomically(worst.image, worst_image);
    flashup::write_file_atomically(worst.flash, flash_after(worst_case_image(program, 100), {}));
  }
  ~Scenes() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const Scenes& scenes() {
  static const Scenes made;
  return made;
}

// Runs a program with stdout and stderr going nowhere; its exit status.
int run_process(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One scene on one engine; with exact polls (`--exact-polls`) every status read of a busy device is a bus
// cycle of board time, where a recognised poll otherwise jumps to the device's next event.
void BM_DryRun(benchmark::State& state, const char* engine, Scene Scenes::*which, bool exact_polls = false) {
  const Scene& scene = scenes().*which;
  fs::path flash = scenes().dir / fmt::format("run-{}.bin", engine);
  fs::path report = scenes().dir / fmt::format("run-{}.json", engine);
  std::vector<std::string> argv = {FLASHUP_BIN_DIR "/flashup", "run", scene.image.string(), "--flash", flash.string(),
                                   "--engine", engine, "--quiet", "--report", report.string()};
  if (exact_polls) argv.push_back("--exact-polls");
  std::vector<double> walls;
  for (auto _ : state) {
    fs::copy_file(scene.flash, flash, fs::copy_options::overwrite_existing);
    auto start = std::chrono::steady_clock::now();
    int status = run_process(argv);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    walls.push_back(wall);
    if (status != 0) {
      state.SkipWithError(fmt::format("flashup run exited with {}", status).c_str());
      return;
    }
  }
  std::ifstream in(report);
  nlohmann::json r = nlohmann::json::parse(in);
  std::sort(walls.begin(), walls.end());
  double wall = walls[walls.size() / 2];
  double board_s = r["board_time_s"].get<double>();
  state.counters["wall_s"] = wall;
  state.counters["board_s"] = board_s;
  state.counters["board_s_per_s"] = board_s / wall;
  state.counters["accesses_per_s"] = r["device_accesses"].get<double>() / wall;
  if (r["engine_figures"].contains("instructions"))
    state.counters["insns_per_s"] = r["engine_figures"]["instructions"].get<double>() / wall;
}

BENCHMARK_CAPTURE(BM_DryRun, host_sample_rerun, "host", &Scenes::sample)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DryRun, host_worst_case, "host", &Scenes::worst)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DryRun, arm_sample_rerun, "arm", &Scenes::sample)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DryRun, arm_worst_case, "arm", &Scenes::worst)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DryRun, host_sample_rerun_exact_polls, "host", &Scenes::sample, true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DryRun, arm_sample_rerun_exact_polls, "arm", &Scenes::sample, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
