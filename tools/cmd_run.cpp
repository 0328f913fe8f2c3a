// `flashup run`: a dry run of an update on the simulated board.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash/flash_chip.h"
#include "image/code_area.h"
#include "panel/error_report.h"
#include "runtime/pool.h"
#include "sim/arm_engine.h"
#include "update/boot_area.h"
#include "sim/board.h"
#include "sim/host_engine.h"
#include "tools/commands.h"
#include "tools/image_check.h"
#include "tools/image_file.h"
#include "tools/live_panel.h"
#include "tools/numbers.h"
#include "tools/run_report.h"
#include "tools/run_trace.h"

namespace {

// The command line as given. Addresses, the status word and the chip words stay text until run()
// parses them together with their option's name. The initializers are the effective defaults,
// because CLI11 leaves a field alone when its option is absent.
struct RunOptions {
  std::string image;
  std::string flash;
  std::string load_addr = "0x01000000";
  std::string status = "0";
  // Left unset, this and maker_id keep the value BoardSettings starts with.
  std::optional<std::string> device_id;
  std::optional<std::string> maker_id;
  std::vector<std::string> faults;
  std::string console;
  std::string console_b;
  std::string report;
  std::string summary;
  std::string trace;
  std::string trace_window;
  bool trace_bits = false;
  bool quiet = false;
  double budget_s = 3600;
  std::string engine = "host";
  uint64_t seed = 1;
};

// The exit codes listed here repeat what run() and the callback in add_run_command() produce, so
// they have to change together.
constexpr const char* run_description = R"(Runs the update image's program on the simulated board, from its entry, as the
loader on the board would start it. stdout carries the console (serial port C)
as it arrives; stderr the front panel while it runs and a summary at the end.

Exit status:
  0  the run reached "CODE OK" (outcome returned, reset, code_ok or dll_lan_failed)
  1  the run ended anywhere else (halt, idle, timeout, power_cut, bus_error, crash)
  2  a usage error, or a file that cannot be read or is not a valid image

Engines:
  host  the program's logic built for this machine (the default)
  arm   the image's own program, ARM machine code, on an emulated ARM926EJ-S core)";

// The sector erases and writes an update of this image can announce: the whole
// code area is erased and written up to the end of its stream; the FPGA sector
// and the seven boot sectors are erased and written when they differ.
uint32_t planned_sector_ops(const flashup::ImageFile& image) {
  auto has = [&](std::string_view name) {
    return std::any_of(image.sections.begin(), image.sections.end(), [&](const auto& s) { return s.name == name; });
  };
  // The stream opens with the directory, and the padded sections follow it. A listed section that
  // the image lacks adds nothing.
  uint32_t end = code_area_offset + sizeof(code_directory_t);
  for (const char* name : code_sections)
    for (const auto& s : image.sections)
      if (s.name == name) end += padded_size(s.size);
  // Rounds up, since a stream that reaches one byte into another sector buffer costs one more
  // write.
  uint32_t code_sectors = (end - code_area_offset + sector_buffer_size - 1) / sector_buffer_size;
  // The erases run to the last sector of the chip, however short the stream is.
  uint32_t code_erases = flash_types[0].sector_count - code_first_sector;
  // The factor 2 is one erase plus one write per sector: with seven boot sectors, an image holding
  // both sections adds 2 + 14 = 16.
  return code_erases + code_sectors + (has(".fpga") ? 2 : 0) + (has(".boot") ? 2 * boot_sector_count : 0);
}

// Every output file is written whole or not at all.
void write_file(const std::string& path, std::string_view text) {
  flashup::write_file_atomically(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Options and image are checked before the board is built, so a usage error costs no simulated run
// and leaves the output files alone. Problems leave as exceptions, which the callback in
// add_run_command() turns into exit_usage; the return value only tells whether the run reached
// "CODE OK".
int run(const RunOptions& o) {
  if (o.engine != "host" && o.engine != "arm")
    throw flashup::UsageError(fmt::format("--engine {}: not an engine (host or arm)", o.engine));
  sim::BoardSettings settings;
  uint32_t load_addr = flashup::parse_u32(o.load_addr, "--load-addr");
  settings.status_word = flashup::parse_u32(o.status, "--status");
  if (o.device_id) settings.flash.device_id = static_cast<uint16_t>(flashup::parse_u32(*o.device_id, "--device-id"));
  if (o.maker_id) settings.flash.maker_id = static_cast<uint16_t>(flashup::parse_u32(*o.maker_id, "--maker-id"));
  // Written as a negated comparison so that NaN is refused too; budget_s <= 0 would let it
  // through.
  if (!(o.budget_s > 0)) throw flashup::UsageError("--budget: must be a positive number of seconds");
  // Seconds become nanoseconds of board time: 0.5 gives 500,000,000.
  settings.budget_ns = static_cast<uint64_t>(o.budget_s * 1e9);
  settings.flash.seed = o.seed;
  for (const auto& spec : o.faults) {
    try {
      settings.flash.faults.push_back(sim::parse_flash_fault(spec));
    } catch (const std::invalid_argument& e) {
      // Rethrown with the text of the fault, since --fault may be repeated and the user must see
      // which one was refused.
      throw flashup::UsageError(fmt::format("--fault {}: {}", spec, e.what()));
    }
  }

  if (o.trace.empty() && (!o.trace_window.empty() || o.trace_bits))
    throw flashup::UsageError("--trace-window and --trace-bits need --trace FILE");
  // A default window covers the whole run.
  sim::VcdWindow window = o.trace_window.empty() ? sim::VcdWindow{} : flashup::parse_trace_window(o.trace_window);

  flashup::ImageFile image = flashup::load_image(o.image);
  // Needs the image's size, so it can't be done beside the parsing of the address above.
  flashup::check_load_address(load_addr, image.bytes.size());

  if (!o.flash.empty()) {
    // Checked now because the file is only saved after the run, which may be long. absolute()
    // matters for a bare file name, whose own parent path is empty and would fail the folder test.
    auto dir = std::filesystem::absolute(o.flash).parent_path();
    if (!std::filesystem::is_directory(dir))
      throw flashup::UsageError(fmt::format("--flash {}: the folder {} does not exist", o.flash, dir.string()));
  }

  sim::Board board(settings);
  if (!o.flash.empty()) {
    if (std::filesystem::exists(o.flash)) {
      board.flash().load(o.flash);
    } else {
      std::fprintf(stderr, "flashup: %s does not exist; the board starts with an erased flash\n", o.flash.c_str());
    }
  }

  std::optional<flashup::RunTrace> trace;
  if (!o.trace.empty()) trace.emplace(o.trace, window, o.trace_bits, board);

  flashup::RunFacts facts;
  facts.image = o.image;
  facts.engine = o.engine;
  facts.load_addr = load_addr;
  facts.status_word = settings.status_word;
  // A copy, taken after the file is loaded and before the engine starts, because the run changes
  // the board's flash in place.
  facts.flash_before.assign(board.flash().contents().begin(), board.flash().contents().end());

  // --quiet wins over the terminal test; live mode is kept for a terminal, so redirected stderr
  // gets lines instead.
  auto mode = o.quiet ? flashup::LivePanel::Mode::quiet
              : isatty(STDERR_FILENO) ? flashup::LivePanel::Mode::live
                                      : flashup::LivePanel::Mode::lines;
  flashup::LivePanel panel(board, mode, planned_sector_ops(image));
  // The board is given the address of a local that is destroyed before the board itself, so each
  // way out of the engine section below detaches it again.
  board.set_observer(&panel);
  // Host time, unrelated to the board time that --budget limits; a steady clock isn't disturbed
  // when the system time is set.
  auto started = std::chrono::steady_clock::now();
  if (o.engine == "arm") {
    sim::ArmStats stats;
    try {
      // This engine gets the image bytes and the address directly, while the host branch places
      // them in the board's memory first.
      facts.end = sim::run_arm(board, image.bytes, load_addr, stats);
    } catch (const sim::ArmLoadError& e) {
      board.set_observer(nullptr);
      throw flashup::ImageError(fmt::format("{}: {}", o.image, e.what()));
    }
    // A run that yields no error code is reported as 0.
    facts.error_code = stats.error_code.value_or(0);
    facts.engine_figures = {{"instructions", stats.instructions}, {"text_bytes", stats.text_bytes},
                            {"data_bytes", stats.data_bytes},     {"bss_bytes", stats.bss_bytes},
                            {"stack_bytes", stats.stack_bytes}};
    if (stats.pool_used) facts.engine_figures["pool_used"] = *stats.pool_used;
  } else {
    board.load(load_addr, image.bytes);
    facts.end = sim::run_program(board, load_addr);
    // The host engine runs the program inside this process, so its error code and pool position
    // are read from the program's own variables, and only once run_program() has returned.
    facts.error_code = error_code;
    facts.engine_figures = {{"pool_used", pool_next - pool_base}};
  }
  // Taken before the panel closes and files are written, so neither counts.
  facts.host_time_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  board.set_observer(nullptr);
  panel.finish();

  // Saved whatever the outcome, so a run ended by a power cut leaves its half-updated flash for
  // the next run to start from. If a write here throws, the outputs after it are not written and
  // the command ends with exit_usage.
  if (!o.flash.empty()) board.flash().save(o.flash);
  if (!o.console.empty()) write_file(o.console, board.port_c().bytes());
  if (!o.console_b.empty()) write_file(o.console_b, board.port_b().bytes());
  if (!o.report.empty()) write_file(o.report, flashup::run_report(board, facts).dump(2) + "\n");
  if (trace) trace->finish(facts.end.outcome);
  std::string summary = flashup::run_summary(board, facts);
  if (!o.summary.empty()) write_file(o.summary, summary);
  if (!o.quiet) std::fputs(summary.c_str(), stderr);
  return sim::reached_code_ok(facts.end.outcome) ? exit_ok : exit_failed;
}

}  // namespace

void add_run_command(CLI::App& app, int& status) {
  // CLI11 fills these fields and calls the callback during parsing, after this function has
  // returned. The lambda's copy of the shared_ptr keeps them alive until then; status is held by
  // reference and must outlive the parsing as well.
  auto options = std::make_shared<RunOptions>();
  auto* cmd = app.add_subcommand("run", "Dry-run an update image on the simulated board");
  cmd->description(run_description);
  cmd->add_option("IMAGE", options->image, "The update image (ELF32)")->required();
  cmd->add_option("--flash", options->flash,
                  "The flash chip's contents, 4 MiB; created erased when missing, written back at the end");
  cmd->add_option("--load-addr", options->load_addr, "Where the loader placed the image (default 0x01000000)");
  cmd->add_option("--status", options->status, "The status word at 0x900001E0 (default 0: \"CODE OK\")");
  cmd->add_option("--device-id", options->device_id, "The chip's device word (default 0x225F)");
  cmd->add_option("--maker-id", options->maker_id, "The chip's maker word (default 0x0001)");
  cmd->add_option("--fault", options->faults, "A fault of the flash chip (repeatable; see below)");
  cmd->add_option("--console", options->console, "Write the raw bytes of serial port C here");
  cmd->add_option("--console-b", options->console_b, "Write the raw bytes of serial port B here");
  cmd->add_option("--report", options->report, "Write a JSON report of the run here");
  cmd->add_option("--summary", options->summary, "Write the closing summary here too");
  cmd->add_option("--trace", options->trace, "Write a waveform of the run here (VCD, nanoseconds of board time)");
  cmd->add_option("--trace-window", options->trace_window,
                  "START:END: trace only this stretch, in seconds of board time (either may be left out)");
  cmd->add_flag("--trace-bits", options->trace_bits,
                "Write the trace's vectors as one-bit signals, for readers that take no vectors");
  cmd->add_flag("--quiet", options->quiet, "No front panel and no summary on stderr");
  cmd->add_option("--budget", options->budget_s, "Seconds of board time before the run ends as timeout (default 3600)");
  cmd->add_option("--engine", options->engine, "host (default) or arm");
  cmd->add_option("--seed", options->seed, "Chooses what an interrupted flash operation leaves behind (default 1)");
  // Printed after the options, this is the text that "see below" under --fault refers to.
  cmd->footer(std::string(sim::flash_fault_help()));
  // Exceptions derived from std::exception stop here as one line on stderr and exit_usage, so a
  // failure to load or save a file gives 2, never the 1 of a run that ended badly.
  cmd->callback([options, &status] {
    try {
      status = run(*options);
    } catch (const flashup::UsageError& e) {
      std::fprintf(stderr, "flashup run: %s\n", e.what());
      status = exit_usage;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "flashup run: %s\n", e.what());
      status = exit_usage;
    }
  });
}
