/*
 * Starts a program with its output sent to files in a scratch folder, waits for it to end, then
 * reads the files back. Files, unlike pipes, cannot fill up and block a program that prints much
 * while the parent only waits. The scratch folder of a run is removed when run_tool returns, after
 * its text has been copied into the result.
 */
#include "tests/support/tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace fixture {

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<Redirect>& redirects) {
  ScratchDir capture("tool");
  auto out_path = capture.path() / "out";
  auto err_path = capture.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order added, so a redirect of descriptor 1 or 2 replaces the capture
  // opened above; the capture file then stays empty, and so does that field of the result.
  for (const Redirect& r : redirects) posix_spawn_file_actions_addopen(&actions, r.fd, r.file.c_str(), r.flags, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(argv[0] + ": cannot start it (is it on PATH?)");
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ToolResult result;
  // A program ended by a signal has no exit status and gives -1.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

ScratchDir::ScratchDir(const std::string& tag) {
  static int serial = 0;
  path_ = std::filesystem::temp_directory_path() /
          ("flashup-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
  // The process id and the serial number keep live folders apart, but a process id can come round
  // again, so a folder left under the same name is emptied first.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::write(const std::string& name, std::span<const uint8_t> bytes) const {
  auto file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error(file.string() + ": cannot write");
  return file;
}

std::vector<std::string> ScratchDir::leftovers() const {
  // regex_match needs the whole name to fit: .small.elf.flashup-a1B2c3 counts, while small.elf and
  // .small.elf do not.
  static const std::regex temporary(R"(\..+\.flashup-[A-Za-z0-9]{6})");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, temporary)) names.push_back(name);
  }
  return names;
}

}  // namespace fixture
