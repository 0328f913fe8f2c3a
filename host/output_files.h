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
  // UsageError when a file written is the same file as any other one (also through symbolic or hard links:
  // the same device and inode when it exists, the same path with links resolved when it does not), when its
  // folder does not exist or cannot be written, or when it exists and is a folder or another kind of file that
  // cannot be replaced (a FIFO or character device is written directly; the flash file must be a regular file).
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
// Outputs lives, SIGINT, SIGTERM, SIGHUP and SIGPIPE end the process at once: every staged file is removed,
// nothing is put in place, and the signal is raised again so that the shell sees it (130 for SIGINT).
class Outputs {
 public:
  Outputs();   // installs the signal handling
  ~Outputs();  // removes what was not committed; restores the signal handling of before
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  sim::StagedFile& stage(const std::filesystem::path& path);                           // an output the caller writes
  void stage(const std::filesystem::path& path, std::span<const uint8_t> bytes);  // an output holding these bytes
  void stage(const std::filesystem::path& path, std::string_view text);           // an output holding this text
  // Puts every staged output in place, in the order staged. From here on the command has done its work: the
  // signals above are held back until the Outputs ends and then dropped, so a late signal changes nothing.
  void commit();

 private:
  std::deque<sim::StagedFile> staged_;
  struct sigaction before_[4];
  sigset_t mask_before_;
};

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
