// The cost on this host of dry-running the sample update, and the board time it stands for.
#include <benchmark/benchmark.h>

#include "board/address_map.h"
#include "sim/board.h"
#include "sim/host_engine.h"
#include "tools/sample_image.h"

namespace {

const std::vector<uint8_t>& sample_image() {
  static const std::vector<uint8_t> image = flashup::build_sample_image(FLASHUP_UPDATER_ELF);
  return image;
}

// A full update of a board whose flash is erased: every area written.
void BM_UpdateErasedBoard(benchmark::State& state) {
  double board_s = 0;
  for (auto _ : state) {
    sim::Board board;
    board.load(default_image_addr, sample_image());
    sim::RunEnd end = sim::run_program(board, default_image_addr);
    benchmark::DoNotOptimize(end);
    board_s = static_cast<double>(board.clock().now_ns()) / 1e9;
  }
  state.counters["board_s"] = board_s;
}
BENCHMARK(BM_UpdateErasedBoard)->Unit(benchmark::kMillisecond);

// A second update of the same board: FPGA and boot areas equal, code area erased and rewritten.
void BM_UpdateUnchangedBoard(benchmark::State& state) {
  sim::Board first;
  first.load(default_image_addr, sample_image());
  sim::run_program(first, default_image_addr);
  std::vector<uint8_t> flash(first.flash().contents().begin(), first.flash().contents().end());
  double board_s = 0;
  for (auto _ : state) {
    sim::Board board;
    std::copy(flash.begin(), flash.end(), board.flash().contents().begin());
    board.load(default_image_addr, sample_image());
    sim::RunEnd end = sim::run_program(board, default_image_addr);
    benchmark::DoNotOptimize(end);
    board_s = static_cast<double>(board.clock().now_ns()) / 1e9;
  }
  state.counters["board_s"] = board_s;
}
BENCHMARK(BM_UpdateUnchangedBoard)->Unit(benchmark::kMillisecond);

}  // namespace
