// Host-side helpers shared by the simulated board and the command line: numbers in text, safe file writes,
// the system's reason for a failed call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

std::optional<uint64_t> parse_number(std::string_view text);  // decimal, or hexadecimal after 0x; none otherwise
std::string errno_text();  // the reason errno gives for the last failed call ("Permission denied")

// A file being written so that it is never seen half-written. The bytes go to a new temporary file with a
// unique name in the folder of the file the path names (through symbolic links: their target is written,
// the links stay); commit() syncs it to disk and renames it over the file, with the replaced file's
// permissions. Until then the file is untouched, and a StagedFile dropped before commit() removes its
// temporary file. An existing FIFO or character device is written directly instead. Errors throw
// std::runtime_error naming the file.
class StagedFile {
 public:
  explicit StagedFile(const std::filesystem::path& path);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  void write(std::span<const uint8_t> bytes);  // appends to what was written so far
  void commit();                               // synced, then in place; nothing more can be written
  const std::filesystem::path& path() const { return path_; }  // as given

 private:
  void open();                             // the temporary file (or the stream), ready for write()
  void discard() noexcept;                 // closes everything and removes the temporary file
  void fail(std::string_view what) const;  // throws, naming the file and errno's reason

  std::filesystem::path path_;
  std::string name_;  // the file's name in its folder, after following links
  std::string temp_;  // the temporary file's name in that folder; empty for a stream
  int dir_ = -1;      // the folder, open
  int fd_ = -1;       // the temporary file or the stream
  int slot_ = -1;     // where remove_staged_files() finds the temporary file
};

// Writes the file whole through a StagedFile.
void write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// The file a path names once symbolic links in its last component are followed (the path itself when it is
// not a link); throws std::runtime_error after 40 links.
std::filesystem::path link_target(const std::filesystem::path& path);
// Removes the temporary file of every StagedFile not yet committed; async-signal-safe, for a signal handler.
void remove_staged_files();

}  // namespace sim
