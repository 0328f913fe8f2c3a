/*
 * Runs the flashup tool's power-cut command from tests, prepares the files or the in-process setup
 * such a run needs, and blanks host times so that the outputs of two runs can be compared as text.
 * A CampaignFiles must outlive the runs that use it, since its strings are only paths into its
 * scratch folder.
 */
#include "tests/support/power_cut_run.h"

#include <fstream>
#include <iterator>
#include <regex>

#include "tests/support/flash_fixture.h"

namespace testutil {

// dir is declared before the strings, so the folder exists by the time these initializers write
// into it.
CampaignFiles::CampaignFiles()
    : image(dir.write("small.elf", fixture::small_update_image(1)).string()),
      flash(dir.write("old.bin", fixture::flash_after_update(fixture::small_update_image(2, 0x300))).string()),
      flash2(dir.write("older.bin", fixture::flash_after_update(fixture::small_update_image(3))).string()) {}

fixture::ToolResult power_cut(const CampaignFiles& f, const std::vector<std::string>& more, std::string flash) {
  std::vector<std::string> argv{std::string(FLASHUP_BIN_DIR) + "/flashup", "power-cut", f.image, "--flash"};
  argv.push_back(flash.empty() ? f.flash : flash);
  argv.insert(argv.end(), {"--programs", "5", "-j", "3", "--quiet"});
  // The extra arguments go last, so a --flash among them comes after the one set above.
  argv.insert(argv.end(), more.begin(), more.end());
  return fixture::run_tool(argv);
}

fixture::ToolResult power_cut_merge(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(FLASHUP_BIN_DIR) + "/flashup", "power-cut", "merge"};
  argv.insert(argv.end(), args.begin(), args.end());
  return fixture::run_tool(argv);
}

flashup::CampaignSetup small_campaign(uint32_t programs) {
  flashup::CampaignSetup s;
  s.image = fixture::campaign_image();
  s.image_name = "small.elf";
  s.old_flash = fixture::campaign_old_flash();
  s.programs = programs;
  s.jobs = 4;
  return s;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string report_without_host_times(const std::string& text) {
  // "host_s": 1.25 becomes "host_s": -, which is no longer JSON but reads the same for every run.
  return std::regex_replace(text, std::regex(R"x("(host_s|run_host_s|cpu_s)": [0-9.e+-]+)x"), "\"$1\": -");
}

std::string table_without_host_times(const std::string& table) {
  return std::regex_replace(table, std::regex(R"(  [0-9.]+ s here, [0-9.]+ s CPU; one uncut run [0-9.]+ s;)"),
                            "  (host times);");
}

}  // namespace testutil
