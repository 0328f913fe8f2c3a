// Running the real peer tools (readelf, objcopy, dumpimage) from tests, and scratch directories for their files.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace fixture {

struct ToolResult {
  int status = -1;  // the exit status, or -1 when the tool did not exit normally
  std::string out;  // everything on stdout
  std::string err;  // everything on stderr
};

// A descriptor of the program run opened on a file instead (flags as for open(): O_APPEND, O_RDONLY ...).
struct Redirect {
  int fd;
  std::filesystem::path file;
  int flags;
};

// Runs a program found on PATH with these arguments (no shell quoting is needed); stdout and stderr are
// captured unless a redirect names them.
ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<Redirect>& redirects = {});

// A directory that exists while the object lives; removed with its contents afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, std::span<const uint8_t> bytes) const;  // a file in it
  // The temporary files of outputs left in it (`.NAME.flashup-` and six letters or digits), by name.
  std::vector<std::string> leftovers() const;

 private:
  std::filesystem::path path_;
};

}  // namespace fixture
