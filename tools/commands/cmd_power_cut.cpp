// `flashup power-cut`: power cuts inside the flash operations of an update, and what the board does after each.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "board/address_map.h"
#include "sim/devices/timing_profile.h"
#include "tools/commands/commands.h"
#include "tools/image/image_file.h"
#include "tools/layout/flash_layout.h"
#include "host/numbers.h"
#include "host/printable.h"
#include "host/output_files.h"
#include "host/usable_cpus.h"
#include "tools/power_cut/cut_campaign.h"
#include "tools/cut_report/cut_matrix.h"
#include "tools/cut_report/cut_part.h"
#include "tools/cut_report/cut_report.h"

namespace {

constexpr const char* description = R"(Cut the power inside the flash operations of an update, and judge each cut

Runs the update of IMAGE on the simulated board (the host engine, or with
--engine arm the image's own program on the emulated ARM core) from the flash
FLASH (read, never written; without --flash: an erased board) once without a cut,
recording every sector erase and word program. A cut inside an operation leaves
the flash as it was before the operation, with the operation's partial state
(the chip model's, from the cut's seed): every operation is judged that way, so
the windows' edges are exact to the operation. For each area the board then
holds the new release, the old one or damage, and at its next power-on it
  starts the new code, starts the old code, starts code of both releases,
  boot data intact, zero pad damaged (it starts; the update rewrites the area),
  second stage starts, the rest damaged,
  boot loader starts, second stage damaged,
  FPGA configuration damaged,
  boot loader damaged: does not start.
The boot loader counts as intact when its data are one release's; the zero pad
after them is never run.

For the sampled cuts whose boot loader is intact it runs the update again from
the cut flash and checks that this leaves exactly the flash of an uncut update.
A rerun depends only on the flash words it reads or programs before it erases
them: a cut whose flash agrees with an earlier full rerun's on those words
shares its result (its own other words kept). --verify N reruns N shared cuts in
full and fails when any differs.

Cut points: every sector erase, the first and the last word program of every
sector written, and --programs more spread evenly over the update; --every cuts
inside every single operation.

Several --flash and --timing typical,worst make a matrix: one campaign per old
board and timing profile, each campaign's table, then one summary table (board
time in which a cut leaves a board that does not start, windows, cuts not
recovered per row); --report and --svg then hold every campaign.

--shard K/N (K from 1 to N) makes the K-th of N disjoint parts of the campaign
(of each campaign of a matrix) for another process or machine: it runs the
uncut update and judges every cut as a whole campaign does, reruns only the
K-th of every N cuts (when its boot loader is intact), and writes a part file
to --report. `flashup power-cut merge PART...` checks that the parts belong to one
campaign and cover it once, and writes the report, timeline and table an
unsharded run writes (host times apart).

Exit status:
  0  the uncut update leaves the new release, and every cut with an intact boot
     loader recovers (and every --verify check agrees)
  1  the uncut update does not leave the new release, some cut does not recover,
     or a --verify check differs
  2  a usage error, a file that cannot be read, or an update that cannot run)";

// The largest part file merge reads.
constexpr uint64_t part_limit = uint64_t{1} << 30;

// The options of a campaign as given on the command line. Numbers stay text until run() parses
// them, so each range error can name its option. For jobs, 0 means as many as there are usable
// CPUs.
struct Options {
  std::string image;
  std::vector<std::string> flashes;
  std::string seed = "1";
  std::string programs = "1000";
  bool every = false;
  std::string jobs = "0";
  std::string verify = "0";
  std::string report;
  std::string svg;
  std::vector<std::string> timings{"typical"};
  bool quiet = false;
  bool plan = false;
  std::string engine = "host";
  std::string depth = "1";
  std::string depth_programs = "16";
  std::string shard;
};

// `power-cut merge`.
struct MergeOptions {
  std::vector<std::string> parts;
  std::string report;
  std::string svg;
};

// Picks the unit by size: 90 gives "90 s", 300 gives "5 min" and 9000 gives "2.5 h". The limits
// lie at two minutes and two hours, so a rounded value never shrinks to "1 min" or "1 h".
std::string duration_text(double s) {
  if (s < 120) return fmt::format("{:.0f} s", s);
  if (s < 7200) return fmt::format("{:.0f} min", s / 60);
  return fmt::format("{:.1f} h", s / 3600);
}

// The progress line on stderr: a bar redrawn in place on a terminal, a line every tenth otherwise.
class Progress {
 public:
  // Whether stderr is a terminal is settled once here, so one campaign's progress keeps a single
  // style.
  explicit Progress(bool quiet) : quiet_(quiet), live_(isatty(STDERR_FILENO) != 0) {}
  // Must run before the first update(), which measures the elapsed time from this point; without
  // it the estimate would count from the clock's own epoch.
  void start() { started_ = std::chrono::steady_clock::now(); }
  // The time left assumes that the remaining cuts take as long on average as those done. With 250
  // of 1000 done after 10 s, it is 10 / 250 * 750 = 30 s, and the bar has 250 * 30 / 1000 = 7
  // filled places, rounded down.
  void update(size_t done, size_t total) {
    // A total of zero would divide by zero in the bar and in the tenths below.
    if (quiet_ || total == 0) return;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Nothing done gives no rate to go by, so the estimate is 0 until the first cut is finished.
    double left = done == 0 ? 0 : elapsed / static_cast<double>(done) * static_cast<double>(total - done);
    constexpr size_t width = 30;
    size_t filled = done * width / total;
    std::string line = fmt::format("[{}{}] {}/{} cuts done, {} left, about {} left", std::string(filled, '#'),
                                   std::string(width - filled, '.'), done, total, total - done, duration_text(left));
    if (live_) {
      // The carriage return goes back to the start of the line and the escape sequence clears what
      // a longer earlier line left behind. Only the last update ends the line, so later messages
      // start on a fresh one.
      std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), done == total ? "\n" : "");
    } else if (done * 10 / total != last_tenth_ || done == total) {
      // Prints when the tenth changes, not at exact multiples, so steps of more than one cut lose
      // no line. Of 200 cuts, 19 done is still tenth 0 and silent, while 20 done is tenth 1 and
      // prints.
      last_tenth_ = done * 10 / total;
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

 private:
  bool quiet_;
  bool live_;
  std::chrono::steady_clock::time_point started_;
  // Starts at 0, so a log gets no line before the first tenth is reached.
  size_t last_tenth_ = 0;
};

// Text for a stream: a terminal gets no control characters from file names.
void print(std::FILE* to, const std::string& text) {
  // The test is made on the stream actually written to, as the table can go to either one. A pipe
  // or a file gets the text unchanged.
  std::fputs(isatty(fileno(to)) ? sim::message_text(text).c_str() : text.c_str(), to);
}

// The table on stdout (on stderr when the report goes to stdout), the report and the timeline: one campaign's, or
// a matrix's when there are several; the exit status of them all.
int finish(const std::vector<flashup::CampaignPart>& rows, const std::string& report, const std::string& svg) {
  // With the report on stdout the table has to leave it, or the JSON there could not be parsed.
  std::FILE* table = report == report_to_stdout ? stderr : stdout;
  // The report and the timeline are both staged before the single commit(), so an exception while
  // either is being rendered comes before the commit.
  flashup::Outputs outputs;
  if (rows.size() == 1) {
    const flashup::CampaignPart& r = rows.front();
    print(table, flashup::campaign_text(r.campaign, r.names));
    if (!report.empty()) outputs.stage(report, flashup::power_cut_report(r.campaign, r.names, r.inputs).dump(2) + "\n");
    if (!svg.empty()) outputs.stage(svg, flashup::campaign_svg(r.campaign, r.names));
  } else {
    std::vector<flashup::MatrixEntry> entries;
    // Each entry points at the campaign inside rows and does not copy it. That holds because rows
    // is not changed while the entries are in use.
    for (const flashup::CampaignPart& r : rows) entries.push_back({&r.campaign, r.names, r.inputs});
    print(table, flashup::matrix_text(entries));
    if (!report.empty()) outputs.stage(report, flashup::matrix_json(entries).dump(2) + "\n");
    if (!svg.empty()) outputs.stage(svg, flashup::matrix_svg(entries));
  }
  outputs.commit();
  // The table is already out at this point; this names on stderr each campaign whose uncut update
  // failed, with what the flash held afterwards.
  for (const flashup::CampaignPart& r : rows)
    if (!r.campaign.uncut_ok())
      std::fprintf(stderr, "flashup power-cut: the update without a cut does not leave the new release: %s\n",
                   r.campaign.after.text().c_str());
  // One failed campaign makes the whole matrix fail, whatever the others gave.
  bool ok = std::ranges::all_of(rows, [](const flashup::CampaignPart& r) { return flashup::campaign_ok(r.campaign); });
  return ok ? exit_ok : exit_failed;
}

// Checks the options and the file set first, then reads the image and the flashes, and then runs
// one campaign for each pair of old flash and timing profile. The collected rows end in finish(),
// or with --shard in a part file; with --plan nothing is collected and nothing is written but the
// plan.
int run(const Options& o) {
  // Checked here and not by the parser: merge is a subcommand of this command, and a required
  // IMAGE would be demanded of it as well.
  if (o.image.empty()) throw flashup::UsageError("IMAGE is required");
  std::optional<flashup::Shard> shard;
  if (!o.shard.empty()) {
    shard = flashup::parse_shard(o.shard, "--shard");
    // A shard's result is of use only as a part file for merge, so it needs a place to go. --plan
    // is exempt because it stops before there is a result.
    if (o.report.empty() && !o.plan) throw flashup::UsageError("--shard needs --report, the part file to write");
    if (!o.svg.empty())
      throw flashup::UsageError("--shard writes a part, not a timeline: give --svg to power-cut merge");
  }
  uint64_t seed = seed_option(o.seed);
  // All inputs and outputs are checked as one set before any of them is read, so a refusal costs
  // no campaign time.
  flashup::FileSet files;
  files.add("IMAGE", o.image, flashup::FileUse::read);
  for (const auto& f : o.flashes) files.add("--flash", f, flashup::FileUse::read);
  files.add("--report", o.report, flashup::FileUse::write);
  files.add("--svg", o.svg, flashup::FileUse::write);
  files.check();
  std::vector<std::pair<std::string, sim::TimingProfile>> profiles;
  for (const auto& t : o.timings) {
    sim::TimingProfile profile = timing_option(t);
    // The projection compares only the names. "typical,typical" is refused here; it would
    // otherwise run the same campaign twice and give two rows that cannot be told apart.
    if (std::ranges::find(profiles, t, [](const auto& p) { return p.first; }) != profiles.end())
      throw flashup::UsageError(fmt::format("--timing {}: given twice", t));
    profiles.emplace_back(t, profile);
  }
  if (o.engine != "host" && o.engine != "arm")
    throw flashup::UsageError(fmt::format("--engine {}: not an engine (host or arm)", o.engine));
  // The upper limit is well within 32 bits, so the narrowing cast loses nothing. The same holds
  // for the other parsed counts.
  auto programs = static_cast<uint32_t>(flashup::parse_unsigned(o.programs, "--programs", 10'000'000));
  auto jobs_option = static_cast<unsigned>(flashup::parse_unsigned(o.jobs, "-j", 1024));
  // An image that cannot fit the RAM at its load address is refused before it is read (once per job after).
  flashup::check_image_fits(o.image, default_image_addr);
  const std::vector<uint8_t> image = flashup::load_update_image(o.image).bytes;
  std::vector<std::vector<uint8_t>> old_flashes;
  for (const auto& f : o.flashes) old_flashes.push_back(flashup::read_flash_file(f));
  // Without --flash: one campaign from an erased board.
  std::vector<std::string> flash_names = o.flashes;
  if (flash_names.empty()) {
    // An empty name stands for the erased board and is shown as such in the messages. Both vectors
    // get one element, because the loop below uses the same index for the name and the contents.
    flash_names.emplace_back();
    old_flashes.emplace_back(flash_size, 0xFF);
  }
  const auto verify = static_cast<uint32_t>(flashup::parse_unsigned(o.verify, "--verify", 10'000'000));
  const auto depth = static_cast<uint32_t>(flashup::parse_unsigned(o.depth, "--depth", 2));
  // The parser's limit of 2 bounds the depth from above and this line from below, so only 1 and 2
  // get through.
  if (depth == 0) throw flashup::UsageError("--depth 0: at least 1 (the update cut once)");
  const auto depth_programs =
      static_cast<uint32_t>(flashup::parse_unsigned(o.depth_programs, "--depth-programs", 10'000'000));
  if (shard && verify > 0)
    throw flashup::UsageError("--verify checks shared reruns of the whole campaign: not with --shard");
  if (shard && depth > 1)
    throw flashup::UsageError("--depth 2 cuts the whole campaign's recovery runs: not with --shard");
  const unsigned cpus = flashup::usable_cpus();
  // Only 0 selects the CPU count. A larger explicit number is kept as given, and the plan's time
  // estimate allows for that.
  const unsigned jobs = jobs_option > 0 ? jobs_option : cpus;
  // Two flashes and two timings make 4 campaigns: the first flash with each timing, then the
  // second flash with each timing.
  const size_t campaigns = flash_names.size() * profiles.size();

  // One campaign per old board and timing profile, in that order.
  std::vector<flashup::CampaignPart> rows;
  // Raised before use, so the first campaign is number 1, and campaigns - number is how many are
  // left once the current one is done.
  size_t number = 0;
  for (size_t f = 0; f < flash_names.size(); ++f) {
    for (const auto& [timing, profile] : profiles) {
      // A fresh setup for each campaign, so no board timing or callback is carried over from the
      // one before.
      flashup::CampaignSetup setup;
      sim::apply_timing_profile(setup.board, profile);
      setup.image = image;
      setup.image_name = o.image;
      setup.old_flash = old_flashes[f];
      setup.load_addr = default_image_addr;
      setup.seed = seed;
      setup.programs = programs;
      setup.every = o.every;
      setup.jobs = jobs;
      setup.verify = verify;
      setup.depth = depth;
      setup.second_programs = depth_programs;
      setup.engine = o.engine == "arm" ? flashup::CampaignEngine::arm : flashup::CampaignEngine::host;
      // Without --shard the setup's own default stays in place.
      if (shard) setup.shard = *shard;
      ++number;
      // Empty for a single campaign. Otherwise it starts with a space, because the messages put it
      // right after their colon: "flashup power-cut: campaign 2 of 4 (erased, worst timing): ...".
      std::string which = campaigns == 1 ? std::string()
                                         : fmt::format(" campaign {} of {} ({}, {} timing):", number, campaigns,
                                                       flash_names[f].empty() ? "erased" : flash_names[f], timing);
      if (shard) which += fmt::format(" shard {}:", flashup::shard_text(*shard));
      Progress progress(o.quiet);
      // Captures locals of this iteration by reference, among them which and progress. That holds
      // because run_campaign is called in the same iteration, while they are all alive.
      setup.planned = [&](size_t cuts, size_t reruns, double run_s) {
        // More children than usable CPUs share them: the time follows the CPUs, not the children. The time is an
        // upper bound: most reruns are shared and cost no run.
        unsigned parallel = std::min(jobs, cpus);
        // As an example, 1000 reruns of 0.5 s with 8 jobs on 4 CPUs are divided by 4, not 8: 125
        // s, shown as "2 min".
        std::string plan = fmt::format(
            "flashup power-cut:{} {} cuts, {} with an intact boot loader to rerun, shared where they can be; one run "
            "takes {:.2f} s here ({} engine), at most about {} with {} at a time ({} CPU{} usable){}\n",
            which, cuts, reruns, run_s, o.engine, duration_text(static_cast<double>(reruns) * run_s / parallel), jobs,
            cpus, cpus == 1 ? "" : "s",
            depth >= 2 ? "; then each run with a recovered cut is cut again, and its second cuts run a third time"
                       : "");
        // Under --plan the plan is the result, so it goes to stdout even with --quiet. In a real
        // run it is only a notice on stderr, which --quiet drops.
        if (o.plan)
          std::fputs(plan.c_str(), stdout);
        else if (!o.quiet)
          std::fputs(plan.c_str(), stderr);
        // The clock starts once the plan is known, so the time taken to get there does not distort
        // the estimate for the cuts.
        progress.start();
        // Returning false stops the campaign before its cuts; that is how --plan ends each one.
        return !o.plan;
      };
      setup.progress = [&](size_t done, size_t total) { progress.update(done, total); };

      flashup::Campaign campaign = flashup::run_campaign(setup);
      // The stopped campaign has no results to keep. The loop goes on, so --plan prints a plan for
      // every campaign of a matrix.
      if (o.plan) continue;
      if (!o.quiet && campaigns > 1)
        std::fprintf(stderr, "flashup power-cut:%s done in %s, %zu of %zu campaigns left\n", which.c_str(),
                     duration_text(campaign.host_s).c_str(), campaigns - number, campaigns);
      // Filled by position, so the order has to match the fields of CampaignNames. jobs is the
      // number in effect, not the text of the option, where 0 would say nothing about the run.
      flashup::CampaignNames names{o.image, flash_names[f], seed, jobs, timing, programs, o.every, verify};
      // Must come before the push_back below, which moves names away.
      nlohmann::json inputs = flashup::power_cut_inputs(names, setup);
      rows.push_back({std::move(campaign), std::move(names), std::move(inputs)});
    }
  }
  if (o.plan) return exit_ok;
  if (!shard) return finish(rows, o.report, o.svg);

  // The part file is committed before the summary is printed, so the closing "written to" line is
  // reached only after the commit returned. The JSON is compact, unlike the indented reports,
  // since merge is its reader.
  flashup::Outputs outputs;
  outputs.stage(o.report, flashup::part_file_json(*shard, rows).dump() + "\n");
  outputs.commit();
  std::FILE* table = o.report == report_to_stdout ? stderr : stdout;
  for (const flashup::CampaignPart& r : rows) {
    const flashup::Campaign& c = r.campaign;
    // Counts the cuts marked for any kind of rerun. The message sets against it the reruns made
    // here, full and shared together.
    size_t due = static_cast<size_t>(
        std::ranges::count_if(c.cuts, [](const flashup::Cut& k) { return k.rerun != flashup::Rerun::none; }));
    print(table, fmt::format("shard {} of the campaign of {} from {} ({} timing): {} of its {} reruns made here, {} "
                             "not recovered\n",
                             flashup::shard_text(*shard), r.names.image,
                             r.names.flash.empty() ? "an erased board" : r.names.flash, r.names.timing,
                             c.full_reruns + c.shared_reruns, due, c.failures()));
    if (!c.uncut_ok())
      std::fprintf(stderr, "flashup power-cut: the update without a cut does not leave the new release: %s\n",
                   c.after.text().c_str());
  }
  if (o.report != report_to_stdout) print(table, fmt::format("written to {} for flashup power-cut merge\n", o.report));
  // The status speaks for the campaigns as this shard ran them; the verdict on the whole comes
  // from merge.
  bool ok = std::ranges::all_of(rows, [](const flashup::CampaignPart& r) { return flashup::campaign_ok(r.campaign); });
  return ok ? exit_ok : exit_failed;
}

// Runs no update: it reads the parts, lets merge_part_files join them into rows, and gives these
// to the same finish() as an unsharded run. That keeps the output and the exit status of both ways
// alike.
int merge(const MergeOptions& o) {
  flashup::FileSet files;
  for (const auto& p : o.parts) files.add("PART", p, flashup::FileUse::read);
  files.add("--report", o.report, flashup::FileUse::write);
  files.add("--svg", o.svg, flashup::FileUse::write);
  files.check();
  std::vector<nlohmann::json> parts;
  for (const auto& p : o.parts) {
    // The limit keeps a wrongly named huge file from being read whole into memory.
    std::vector<uint8_t> bytes = flashup::read_file(p, part_limit, "1 GiB, more than a part of any campaign");
    // The last argument turns exceptions off, so text that is not JSON gives a discarded value.
    // The next line tests for it and can then name the file, which the parser does not know.
    parts.push_back(nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false));
    if (parts.back().is_discarded()) throw flashup::UsageError(fmt::format("{}: not JSON", p));
  }
  // parts and o.parts are in the same order, so the file name at an index belongs to the part at
  // that index.
  return finish(flashup::merge_part_files(parts, o.parts), o.report, o.svg);
}

}  // namespace

void add_power_cut_command(CLI::App& app, int& status) {
  // Shared with the callback, because the options are written during parsing, after this function
  // has returned.
  auto o = std::make_shared<Options>();
  auto* cmd =
      app.add_subcommand("power-cut", "Cut the power inside the flash operations of an update, and judge each cut");
  cmd->description(description);
  cmd->add_option("IMAGE", o->image, "The update image (ELF32)")->type_name("FILE");
  cmd->add_option("--flash", o->flashes,
                  "The board's flash before the update, 4 MiB; read, never written (default: erased). Several: one "
                  "campaign each")
      ->type_name("FILE");
  cmd->add_option("--seed", o->seed, "Chooses what each interrupted operation leaves behind (default 1)")
      ->type_name("U64");
  // The pointer is kept for --every below, which excludes this option: cutting every operation
  // leaves no number of programs to choose.
  auto* programs = cmd->add_option("--programs", o->programs,
                                   "Word programs to cut, spread over the update (default 1000, at most 10000000)")
                       ->type_name("N");
  cmd->add_flag("--every", o->every, "Cut inside every single sector erase and word program")->excludes(programs);
  cmd->add_option(
         "-j,--jobs", o->jobs,
         "Cuts worked on at a time (default, or 0: the CPUs this process may use, by affinity and cgroup quota)")
      ->type_name("N");
  cmd->add_option("--report", o->report,
                  "Write everything as JSON here (docs/schema/power_cut.json); - for stdout, the table then on stderr")
      ->type_name("FILE|-");
  cmd->add_option("--svg", o->svg, "Draw the update as a timeline here (SVG)")->type_name("FILE");
  // The comma splits one argument into several values, so typical,worst arrives as two elements
  // and run() makes a campaign of each. A list given here replaces the default.
  cmd->add_option("--timing", o->timings, "Device times: typical (default) or worst; typical,worst: a campaign each")
      ->delimiter(',')
      ->type_name("typical|worst");
  cmd->add_option("--verify", o->verify, "Rerun this many shared cuts in full and fail on any difference (default 0)")
      ->type_name("N");
  cmd->add_option("--depth", o->depth,
                  "2: cut every recovery run again, inside each of its operations, and run the update a third time "
                  "(default 1)")
      ->type_name("1|2");
  cmd->add_option("--depth-programs", o->depth_programs,
                  "With --depth 2: word programs of each recovery run cut for a third run, besides its erases and "
                  "the first and last program of each sector (default 16)")
      ->type_name("N");
  cmd->add_flag("--quiet", o->quiet, "No plan and no progress on stderr");
  cmd->add_flag("--plan", o->plan, "Print the plan (cuts, runs, the time it will take) and stop before any cut");
  cmd->add_option("--engine", o->engine, "host (default) or arm: what runs the program in every run")
      ->type_name("host|arm");
  cmd->add_option("--shard", o->shard,
                  "Make only the K-th of N parts of the reruns and write it to --report as a part (K from 1)")
      ->type_name("K/N");

  // merge has an option object of its own, so its --report and --svg never mix with those of the
  // campaign command.
  auto m = std::make_shared<MergeOptions>();
  auto* merge_cmd = cmd->add_subcommand("merge", "Put the parts of a sharded campaign together into one report");
  merge_cmd->description(R"(Put the parts of a sharded campaign together into one report

Reads the part files that power-cut --shard K/N --report wrote (in any order),
checks that they are parts of one campaign (the same build of flashup, the same
image, board and options, the same uncut run and cuts, the same N), that every
shard from 1 to N is there once and holds exactly its reruns, and prints the
table and writes the report and timeline an unsharded run writes: the same
apart from the host times (the parts' sums) and -j (the first part's).

Exit status:
  0  the uncut update leaves the new release and every cut with an intact boot
     loader recovers
  1  the uncut update does not leave the new release, or some cut does not
     recover
  2  a usage error, a file that cannot be read, or parts that are damaged or do
     not belong together (the message names the file and what is wrong))");
  merge_cmd->add_option("PART", m->parts, "The part files, in any order")->required()->type_name("FILE");
  // Required here, while an unsharded run may do without a report and just print its table.
  merge_cmd->add_option("--report", m->report, "Write the whole campaign as JSON here; - for stdout")
      ->required()
      ->type_name("FILE|-");
  merge_cmd->add_option("--svg", m->svg, "Draw the campaign as a timeline here (SVG)")->type_name("FILE");
  merge_cmd->callback([m, &status] { run_command(status, "flashup power-cut merge", [&] { return merge(*m); }); });
  // The parser calls this callback for merge too, as merge is a subcommand of this command.
  // Without the test, a merge would also start run(), which would fail for want of an IMAGE. The
  // captured pointer is owned by the command tree that holds this callback.
  cmd->callback([o, merge_cmd, &status] {
    if (!merge_cmd->parsed()) run_command(status, "flashup power-cut", [&] { return run(*o); });
  });
}
