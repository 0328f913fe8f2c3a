// The files a command writes: checked against each other and against its inputs before anything is written,
// staged beside their places and put in place together, the flash file held for the command's whole run, and
// interrupting signals that leave every file as it was.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/staged_file.h"

namespace flashup {

// How a command uses a file named on its command line.
enum class FileUse {
  read,        // an input
  write,       // an output: created or replaced
  read_write,  // read first, then replaced (the flash file)
};

// The files of one command line, for check().
class FileSet {
 public:
  // Adds a file under the option that names it; an empty path (an option not given) is left out.
  void add(std::string_view option, const std::filesystem::path& path, FileUse use);
  // UsageError when an output cannot be written where it is (see sim::OutputPlace), when the flash file is not
  // a regular file, or when a file written is the same file as any other one (also through symbolic links: the
  // same device and inode when it exists, the same name in the same folder when it does not).
  void check() const;

 private:
  struct Entry {
    std::string option;
    std::filesystem::path path;
    FileUse use;
  };
  std::vector<Entry> entries_;
};

// The outputs of a command, each staged in a temporary file and all put in place by commit(). While an
// Outputs lives, every signal from outside whose default ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, SIGALRM, SIGUSR1, ...) ends it at once: every staged file is removed, nothing is put in place, and the
// signal is raised again so that the shell sees it (130 for SIGINT).
class Outputs {
 public:
  Outputs();   // installs the signal handling
  ~Outputs();  // removes what was not committed; restores the signal handling of before
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  sim::StagedFile& stage(const std::filesystem::path& path);                           // an output the caller writes
  void stage(const std::filesystem::path& path, std::span<const uint8_t> bytes);  // an output holding these bytes
  void stage(const std::filesystem::path& path, std::string_view text);           // an output holding this text
  // Puts every staged output in place: each is synced first (a failure replaces nothing), then each takes its
  // place, the replaced files kept beside until all have, so that when one cannot the others are put back (the
  // error names them). From here on the command has done its work: the signals above are held back until the
  // Outputs ends and then dropped, so a late signal changes nothing.
  void commit();

 private:
  std::deque<sim::StagedFile> staged_;
  std::vector<int> signals_;
  std::vector<struct sigaction> before_;
  sigset_t mask_before_;
};

// Flushes stdout and stderr and says whether every write to them arrived (a full disk, /dev/full, a closed pipe
// whose SIGPIPE is ignored: not); a failed write to stdout is reported on stderr.
bool standard_streams_written();

// Holds a flash file for as long as it lives (its folder while the file does not exist), so that a second
// command on the same file is refused at once: UsageError naming the option and the file.
class FileLock {
 public:
  FileLock(std::string_view option, const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace flashup
