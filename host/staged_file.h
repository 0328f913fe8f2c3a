// Host-side helpers shared by the simulated board and the command line: safe file writes, the system's reason
// for a failed call.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

std::optional<uint64_t> parse_number(std::string_view text);  // decimal, or hexadecimal after 0x; none otherwise
std::string errno_text();  // the reason errno gives for the last failed call ("Permission denied")
std::string shown_path(const std::filesystem::path& path);  // a path as a message shows it: printable bytes only

// The descriptor a stream name stands for: `-` and /dev/stdout 1, /dev/stderr 2, /dev/fd/N and
// /proc/self/fd/N N; none for any other path.
std::optional<int> stream_descriptor(const std::filesystem::path& path);

// Where an output goes, found once and held open so that no path is followed twice: the folder (its own
// symbolic links followed by the system), then the name in it, a symbolic link there followed by this code only
// when the link belongs to the user running the tool or to the owner of the folder it sits in.
class OutputPlace {
 public:
  // Throws std::runtime_error ("PATH: why") for a link that is not followed, a folder that does not exist or
  // cannot be written, a folder or other non-regular file (a FIFO, character device or socket is a stream), an
  // existing file the user cannot write, one with more than one name (hard links: a replacement would split
  // them), or one that belongs to another user (a replacement would change its owner).
  explicit OutputPlace(const std::filesystem::path& path);
  ~OutputPlace();
  OutputPlace(OutputPlace&& other) noexcept;
  OutputPlace& operator=(OutputPlace&&) = delete;

  bool stream() const { return stream_fd_ >= 0 || (existing_ && !S_ISREG(existing_->st_mode)); }
  int stream_fd() const { return stream_fd_; }             // the descriptor a stream name stands for, or -1
  int dir() const { return dir_; }                          // the folder, open (-1 for a stream name)
  const std::string& name() const { return name_; }         // the file's name in it
  const std::optional<struct stat>& existing() const { return existing_; }  // what is there now, if anything
  // What makes two outputs the same file: device and inode, with the name for a file that does not exist yet
  // (the folder's device and inode then).
  struct Identity {
    dev_t dev{};
    ino_t ino{};
    std::string name;
    bool operator==(const Identity&) const = default;
  };
  Identity identity() const;

 private:
  std::filesystem::path path_;
  int stream_fd_ = -1;
  int dir_ = -1;
  std::string name_;
  std::optional<struct stat> existing_;
  struct stat dir_st_ {};
};

// A file being written so that it is never seen half-written. The bytes go to an unnamed temporary file in
// the output's folder (or, where the file system has none, one named `.NAME.flashup-XXXXXX`, the leftovers of
// a killed command removed by the next one that writes NAME there); sync() writes it to disk, place() puts it
// where the file was, keeping the replaced file beside until finish(), and restore() undoes place(). The new
// file keeps the old one's owner, group and permissions. A stream (see OutputPlace) is written directly,
// appending where its descriptor appends. A StagedFile dropped before place() leaves everything as it was.
// Errors throw std::runtime_error naming the file.
class StagedFile {
 public:
  explicit StagedFile(const std::filesystem::path& path);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  void write(std::span<const uint8_t> bytes);  // appends to what was written so far
  void sync();     // the bytes on disk; nothing more can be written
  void place();    // in the file's place, the replaced file kept beside
  bool restore();  // after place(): the replaced file back in its place (or the new one gone); false if it cannot be
  void finish();   // after place(): the replaced file dropped, the folder synced
  void commit();   // sync(), place() and finish()
  const std::filesystem::path& path() const { return path_; }  // as given
  bool stream() const { return place_.stream(); }

 private:
  void open_temporary();
  void name_temporary();                   // an unnamed temporary file gets its name in the folder
  void discard() noexcept;                 // closes everything and removes the temporary file
  [[noreturn]] void fail(std::string_view what) const;  // throws, naming the file and errno's reason

  std::filesystem::path path_;
  OutputPlace place_;
  std::string temp_;      // the temporary file's name in the folder; after place(), the replaced file's
  bool synced_ = false;   // sync() was called
  bool placed_ = false;   // place() was called and not undone
  bool swapped_ = false;  // place() exchanged the two names: the replaced file is at temp_
  int fd_ = -1;          // the temporary file or the stream
  int slot_ = -1;        // where remove_staged_files() finds the temporary file's name
};

// Writes the file whole through a StagedFile.
void write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// Removes the named temporary file of every StagedFile not yet placed; async-signal-safe, for a signal handler.
void remove_staged_files();

}  // namespace sim
