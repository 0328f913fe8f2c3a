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

#include "board/flash_map.h"
#include "sim/engines/arm_cycles.h"
#include "sim/engines/arm_engine.h"
#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"
#include "sim/nor/flash_fault_syntax.h"
#include "sim/devices/timing_profile.h"
#include "tools/commands/commands.h"
#include "tools/image/image_check.h"
#include "tools/image/image_file.h"
#include "tools/layout/flash_layout.h"
#include "tools/run/live_panel.h"
#include "host/json_report.h"
#include "host/numbers.h"
#include "host/output_files.h"
#include "tools/run/run_report.h"
#include "tools/run/run_trace.h"

namespace {

// Option values are kept as the text typed, not as numbers: board_settings and run parse them
// later, so a bad number is reported with its option's name and original spelling. An empty path
// or trace window means the option was not given, and the std::optional members likewise tell "not
// given" from a given value. The defaults here go through the same parsing as typed values. They
// are repeated by hand in the help texts of add_run_command, so the two places have to change
// together.
struct RunOptions {
  std::string image;
  std::string flash;
  std::string load_addr = "0x01000000";
  std::string status = "0";
  std::string budget = "3600";
  std::string seed = "1";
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
  bool exact_polls = false;
  std::optional<std::string> display_khz;
  std::string engine = "host";
  std::string timing = "typical";
  std::string cpu_mhz = "200";
};

// The text up to the first newline stands alone in the parent command's help, so it has to remain
// a complete summary. Statuses 0 and 1 mirror the last statement of run, and 2 comes from the
// exception handler in run_command.
constexpr const char* run_description = R"(Dry-run an update image on the simulated board

Runs the update image's program on the simulated board, from its entry, as the
loader on the board would start it. stdout carries the console (serial port C)
as it arrives; stderr the front panel while it runs and a summary at the end.

Exit status:
  0  the run reached "CODE OK" (outcome returned, reset, code_ok or dll_lan_failed)
     and broke no device rule
  1  the run ended anywhere else (halt, idle, timeout, power_cut, bus_error, crash),
     or it broke a device rule (a violation: the report lists them)
  2  a usage error, or a file that cannot be read or is not a valid image

Engines:
  host  the program's logic built for this machine (the default)
  arm   the image's own program, ARM machine code, on an emulated ARM926EJ-S core)";

// Inclusive limit in MHz. run refuses zero separately and checks the clock even when the host
// engine will not use it.
constexpr uint32_t max_cpu_mhz = 1000;
constexpr uint32_t min_display_khz = 10;  // the display controller's oscillator that --display-khz may set
constexpr uint32_t max_display_khz = 2000;

// The sector erases and writes an update of this image can announce: the whole
// code area is erased and written up to the end of its stream; the FPGA sector
// and the seven boot sectors are erased and written when they differ.
uint32_t planned_sector_ops(const flashup::ImageFile& image) {
  // An exact name match; one section of that name is enough, whatever its size.
  auto has = [&](std::string_view name) {
    return std::any_of(image.sections.begin(), image.sections.end(), [&](const auto& s) { return s.name == name; });
  };
  // The sum is 64-bit so that a total past 4 GiB still compares as larger than flash_size instead
  // of wrapping to a small end. A code section the image lacks adds nothing.
  uint64_t end = code_stream_start;
  for (const char* name : code_sections)
    for (const auto& s : image.sections)
      if (s.name == name) end += flashup::code_padded_size(s.size);
  // A code area past the flash stops before any code sector is written.
  uint32_t code_sectors =
      end > flash_size ? 0
                       : static_cast<uint32_t>((end - code_area_offset + flash_sector_size - 1) / flash_sector_size);
  // Erases run from code_first_sector to the end of the chip however short the stream is. Writes
  // cover only what the stream reaches, rounded up: a stream ending one byte into a sector counts
  // that whole sector.
  uint32_t code_erases = flash_sector_count - code_first_sector;
  // Each FPGA or boot sector counts twice, once for its erase and once for its write. With both
  // sections present and seven boot sectors that adds 2 + 14 = 16, even if the update then finds
  // some of them equal and skips them.
  return code_erases + code_sectors + (has(fpga_section) ? 2 : 0) + (has(boot_section) ? 2 * boot_sector_count : 0);
}

// The board as the options set it up; UsageError for a number out of range or a fault that cannot be.
sim::BoardSettings board_settings(const RunOptions& o) {
  sim::BoardSettings settings;
  settings.status_word = flashup::parse_u32(o.status, "--status");
  // Without the option the field keeps the default that BoardSettings gives it; the same holds for
  // the maker word.
  if (o.device_id) settings.flash.device_id = flashup::parse_u16(*o.device_id, "--device-id");
  if (o.maker_id) settings.flash.maker_id = flashup::parse_u16(*o.maker_id, "--maker-id");
  settings.budget_ns = flashup::parse_seconds_ns(o.budget, "--budget");
  settings.flash.seed = seed_option(o.seed);
  sim::apply_timing_profile(settings, timing_option(o.timing));
  settings.exact_polls = o.exact_polls;
  if (o.display_khz) {
    uint32_t khz = flashup::parse_u32(*o.display_khz, "--display-khz");
    if (khz < min_display_khz || khz > max_display_khz)
      throw flashup::UsageError(fmt::format("--display-khz {}: out of range; allowed: {} to {}", *o.display_khz,
                                            min_display_khz, max_display_khz));
    // Applied after the timing profile, so that an explicit oscillator frequency has the last word
    // over the one the profile implies.
    sim::set_display_clock(settings, khz);
  }
  for (const auto& spec : o.faults) {
    // A malformed spec arrives as std::invalid_argument. Rethrowing it with the spec's own text
    // shows which of several --fault options was wrong.
    try {
      settings.flash.faults.push_back(sim::parse_flash_fault(spec));
    } catch (const std::invalid_argument& e) {
      throw flashup::UsageError(fmt::format("--fault {}: {}", spec, e.what()));
    }
  }
  return settings;
}

// The files of the run, checked before any is read whole or written: no output is another file of the run,
// the image fits the RAM at its load address, a flash file that exists is a regular file of exactly 4 MiB.
void check_files(const RunOptions& o, uint32_t load_addr) {
  flashup::FileSet files;
  files.add("IMAGE", o.image, flashup::FileUse::read);
  files.add("--flash", o.flash, flashup::FileUse::read_write);
  files.add("--console", o.console, flashup::FileUse::write);
  files.add("--console-b", o.console_b, flashup::FileUse::write);
  files.add("--report", o.report, flashup::FileUse::write);
  files.add("--summary", o.summary, flashup::FileUse::write);
  files.add("--trace", o.trace, flashup::FileUse::write);
  files.check();
  flashup::check_image_fits(o.image, load_addr);
  // With an error_code, exists() returns false on failure instead of throwing, so a path that
  // cannot be examined is treated here like a missing file. The later exists() call in run has no
  // error_code and throws in that case.
  std::error_code ec;
  if (o.flash.empty() || !std::filesystem::exists(o.flash, ec)) return;
  uint64_t size = flashup::input_file_size(o.flash);
  if (size != sim::flash_size)
    throw flashup::UsageError(
        fmt::format("--flash {}: {} bytes; a flash file holds exactly the chip's 4 MiB ({} bytes)",
                    sim::shown_path(o.flash), size, sim::flash_size));
}

int run(const RunOptions& o) {
  // This has to come first: the dispatch further down compares only with "arm" and would run any
  // other name on the host engine.
  if (o.engine != "host" && o.engine != "arm")
    throw flashup::UsageError(fmt::format("--engine {}: not an engine (host or arm)", o.engine));
  uint32_t load_addr = flashup::parse_u32(o.load_addr, "--load-addr");
  sim::BoardSettings settings = board_settings(o);
  uint32_t cpu_mhz = flashup::parse_u32(o.cpu_mhz, "--cpu-mhz");
  if (cpu_mhz == 0 || cpu_mhz > max_cpu_mhz)
    throw flashup::UsageError(fmt::format("--cpu-mhz {}: out of range; allowed: 1 to {}", o.cpu_mhz, max_cpu_mhz));
  check_files(o, load_addr);
  // Declared before outputs, and therefore destroyed after it, so the lock covers the whole span
  // from reading the flash file to the commit that replaces it.
  std::optional<flashup::FileLock> lock;
  if (!o.flash.empty()) lock.emplace("--flash", o.flash);
  flashup::Outputs outputs;  // from here a signal ends the run with every file as it was

  // Both options are used only to build the RunTrace, which exists only with --trace; alone they
  // would have no effect on the run.
  if (o.trace.empty() && (!o.trace_window.empty() || o.trace_bits))
    throw flashup::UsageError("--trace-window and --trace-bits need --trace FILE");
  sim::VcdWindow window = o.trace_window.empty() ? sim::VcdWindow{} : flashup::parse_trace_window(o.trace_window);

  flashup::ImageFile image = flashup::load_update_image(o.image);
  flashup::check_load_address(load_addr, image.bytes.size());

  sim::Board board(settings);
  if (!o.flash.empty()) {
    if (std::filesystem::exists(o.flash)) {
      board.flash().set_contents(flashup::read_flash_file(o.flash));
    } else {
      std::fprintf(stderr, "flashup: %s does not exist; the board starts with an erased flash\n",
                   sim::shown_path(o.flash).c_str());
    }
  }

  // Built before the engine starts, so that the waveform covers the run from its beginning, and
  // declared after board and outputs, so that it is destroyed before the objects it was built on.
  std::optional<flashup::RunTrace> trace;
  if (!o.trace.empty()) trace.emplace(outputs.stage(o.trace), window, o.trace_bits, board);

  flashup::RunFacts facts;
  facts.image = o.image;
  facts.image_sha256 = flashup::sha256_hex(image.bytes);
  facts.flash = o.flash;
  facts.faults = o.faults;
  facts.seed = settings.flash.seed;
  facts.budget_s = static_cast<double>(settings.budget_ns) / 1e9;
  facts.engine = o.engine;
  facts.timing = o.timing;
  facts.exact_polls = o.exact_polls;
  // The second parse cannot fail, because board_settings has already accepted the same text.
  // Without the option the profile's own frequency is recorded: 270 for typical, 190 for worst.
  facts.display_khz = o.display_khz ? flashup::parse_u32(*o.display_khz, "--display-khz")
                                    : static_cast<uint32_t>(sim::display_khz(timing_option(o.timing)));
  facts.load_addr = load_addr;
  facts.status_word = settings.status_word;
  // A copy, taken after the flash file is loaded and before an engine runs. Later the board holds
  // only the updated contents, and the state before the run could not be recovered for the report.
  facts.flash_before.assign(board.flash().contents().begin(), board.flash().contents().end());

  // --quiet wins over a terminal. Without it, a terminal on stderr gets the live panel, and a pipe
  // or file gets plain lines.
  auto mode = o.quiet ? flashup::LivePanel::Mode::quiet
              : isatty(STDERR_FILENO) ? flashup::LivePanel::Mode::live
                                      : flashup::LivePanel::Mode::lines;
  // When the report goes to stdout the console moves to stderr, so that stdout holds nothing but
  // the JSON text.
  bool report_on_stdout = o.report == report_to_stdout;
  flashup::LivePanel panel(board, mode, planned_sector_ops(image), report_on_stdout ? stderr : stdout);
  // The board keeps a raw pointer to the panel, which is destroyed before the board. Both the
  // normal path and the ArmLoadError path therefore clear it before leaving.
  board.set_observer(&panel);
  auto started = std::chrono::steady_clock::now();
  if (o.engine == "arm") {
    sim::ArmStats stats;
    try {
      // run_arm receives the image bytes and places them itself, so this branch makes no
      // board.load call, unlike the host branch.
      facts.end = sim::run_arm(board, image.bytes, load_addr, stats);
    } catch (const sim::ArmLoadError& e) {
      board.set_observer(nullptr);
      // Turned into an ImageError that names the file, since the engine knows only the bytes.
      // run_command then prints it and gives exit_usage, not exit_failed.
      throw flashup::ImageError(fmt::format("{}: {}", sim::shown_path(o.image), e.what()));
    }
    // A run that left no error code is recorded as 0.
    facts.error_code = stats.error_code.value_or(0);
    // The clock only turns counted cycles into seconds after the run. run_arm never sees it, so
    // --cpu-mhz changes neither the cycles nor the board's time.
    facts.cpu_time_s = sim::cpu_seconds(stats.cycles, cpu_mhz);
    facts.engine_figures = {{"instructions", stats.instructions}, {"cycles", stats.cycles},
                            {"cpu_mhz", cpu_mhz},                 {"text_bytes", stats.text_bytes},
                            {"data_bytes", stats.data_bytes},     {"bss_bytes", stats.bss_bytes},
                            {"stack_bytes", stats.stack_bytes}};
    // The key is left out, not set to zero, when the engine has no figure for the pool.
    if (stats.pool_used) facts.engine_figures["pool_used"] = *stats.pool_used;
  } else {
    // The image has to be in the board's memory first: run_program is given only its address.
    board.load(load_addr, image.bytes);
    sim::HostFigures figures;
    facts.end = sim::run_program(board, load_addr, figures);
    facts.error_code = figures.error_code;
    facts.engine_figures = {{"pool_used", figures.pool_used}};
  }
  // Time on this machine, not board time. It includes placing the image in memory but not the
  // reports written below.
  facts.host_time_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  board.set_observer(nullptr);
  panel.finish();

  // The trace file is already staged, so it has to be completed before outputs.commit puts it in
  // place.
  if (trace) trace->finish(facts.end.outcome);
  // The flash is staged whatever the outcome, so after a power cut or a crash the file holds what
  // the chip was left with, and a following run can start from there.
  if (!o.flash.empty()) outputs.stage(o.flash, board.flash().contents());
  if (!o.console.empty()) outputs.stage(o.console, board.port_c().bytes());
  if (!o.console_b.empty()) outputs.stage(o.console_b, board.port_b().bytes());
  std::string report = o.report.empty() ? "" : flashup::run_report(board, facts).dump(2) + "\n";
  if (!o.report.empty()) outputs.stage(o.report, report);
  std::string summary = flashup::run_summary(board, facts);
  if (!o.summary.empty()) outputs.stage(o.summary, summary);
  // Printed before the commit, so the user still sees how the run ended if putting the files in
  // place throws.
  if (!o.quiet) std::fputs(summary.c_str(), stderr);
  // Last step that can affect files: an exception anywhere above leaves without reaching it.
  outputs.commit();
  // A failed run still commits its files; only the exit status differs.
  return flashup::run_passed(board, facts) ? exit_ok : exit_failed;
}

}  // namespace

void add_run_command(CLI::App& app, int& status) {
  // Shared ownership is needed because the parser writes into these fields, and the callback reads
  // them, after this function has returned. The callback's copy of the pointer keeps them alive.
  auto options = std::make_shared<RunOptions>();
  auto* cmd = app.add_subcommand("run", "Dry-run an update image on the simulated board");
  cmd->description(run_description);
  cmd->add_option("IMAGE", options->image, "The update image (ELF32)")->required()->type_name("FILE");
  cmd->add_option("--flash", options->flash,
                  "The flash chip's contents, 4 MiB; created erased when missing, written back at the end")
      ->type_name("FILE");
  cmd->add_option("--load-addr", options->load_addr, "Where the loader placed the image (default 0x01000000)")
      ->type_name("ADDR");
  cmd->add_option("--status", options->status, "The status word at 0x900001E0 (default 0: \"CODE OK\")")
      ->type_name("U32");
  cmd->add_option("--device-id", options->device_id, "The chip's device word (default 0x225F)")->type_name("U16");
  cmd->add_option("--maker-id", options->maker_id, "The chip's maker word (default 0x0001)")->type_name("U16");
  cmd->add_option("--fault", options->faults, "A fault of the flash chip (repeatable; see below)")->type_name("SPEC");
  cmd->add_option("--console", options->console, "Write the raw bytes of serial port C here")->type_name("FILE");
  cmd->add_option("--console-b", options->console_b, "Write the raw bytes of serial port B here")->type_name("FILE");
  cmd->add_option(
         "--report", options->report,
         "Write a JSON report of the run here (docs/schema/run.json); - for stdout, the console then on stderr")
      ->type_name("FILE|-");
  cmd->add_option("--summary", options->summary, "Write the closing summary here too")->type_name("FILE");
  cmd->add_option("--trace", options->trace, "Write a waveform of the run here (VCD, nanoseconds of board time)")
      ->type_name("FILE");
  cmd->add_option("--trace-window", options->trace_window,
                  "Trace only this stretch, in seconds of board time (either may be left out)")
      ->type_name("START:END");
  cmd->add_flag("--trace-bits", options->trace_bits,
                "Write the trace's vectors as one-bit signals, for readers that take no vectors");
  cmd->add_flag("--quiet", options->quiet, "No front panel and no summary on stderr");
  cmd->add_flag("--exact-polls", options->exact_polls,
                "No time jump in poll loops: every status read of a busy device is one bus cycle of board time "
                "(slow: for small images and tests)");
  cmd->add_option("--display-khz", options->display_khz,
                  "The display controller's oscillator in kHz (default 270, the nominal; --timing worst: 190, "
                  "the slowest); its execution times scale with 270 kHz / f");
  cmd->add_option("--budget", options->budget,
                  "Seconds of board time before the run ends as timeout (default 3600, at most 1000000)")
      ->type_name("SECONDS");
  cmd->add_option("--engine", options->engine, "host (default) or arm")->type_name("host|arm");
  cmd->add_option("--cpu-mhz", options->cpu_mhz,
                  "The core's clock for the CPU time of the arm engine (default 200, caches on)")
      ->type_name("MHZ");
  cmd->add_option("--seed", options->seed, "Chooses what an interrupted flash operation leaves behind (default 1)")
      ->type_name("U64");
  cmd->add_option("--timing", options->timing, "The devices' timing: typical (default) or worst")
      ->type_name("typical|worst");
  cmd->footer(std::string(sim::flash_fault_help()) + "\n" + sim::timing_profile_help());
  // status is captured by reference, so the caller's variable has to outlive parsing.
  cmd->callback([options, &status] { run_command(status, "flashup run", [&] { return run(*options); }); });
}
