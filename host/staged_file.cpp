#include "host/staged_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

namespace sim {

namespace {

// The temporary files of live StagedFiles, where a signal handler can reach them without locks or the heap.
struct StagedSlot {
  std::atomic<bool> used;
  int dir;
  std::array<char, 256> name;
};
std::array<StagedSlot, 32> staged_slots;

int claim_slot(int dir, const std::string& name) {
  for (size_t k = 0; k < staged_slots.size(); ++k) {
    StagedSlot& slot = staged_slots[k];
    bool expected = false;
    if (slot.used.compare_exchange_strong(expected, true)) {
      // A free slot's name is empty; its first byte goes in last, so a handler never sees half a name.
      slot.dir = dir;
      std::memcpy(slot.name.data() + 1, name.c_str() + 1, name.size());
      std::atomic_signal_fence(std::memory_order_seq_cst);
      slot.name[0] = name[0];
      return static_cast<int>(k);
    }
  }
  throw std::runtime_error("too many files written at once");
}

void release_slot(int& k) {
  if (k < 0) return;
  StagedSlot& slot = staged_slots[static_cast<size_t>(k)];
  slot.name[0] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.used.store(false);
  k = -1;
}

std::string random_suffix() {
  static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 pick{std::random_device{}()};
  std::string suffix(6, ' ');
  for (char& c : suffix) c = letters[pick() % letters.size()];
  return suffix;
}

}  // namespace

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

std::optional<uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::filesystem::path link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(at, ec)) return at;
    std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return at;
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  throw std::runtime_error(fmt::format("{}: too many levels of symbolic links", path.string()));
}

StagedFile::StagedFile(const std::filesystem::path& path) : path_(path) {
  try {
    open();
  } catch (...) {
    discard();
    throw;
  }
}

void StagedFile::open() {
  // The kind comes from the path as the system resolves it, so that /dev/stdout, a link to a pipe, is a stream.
  struct stat st {};
  bool exists = ::stat(path_.c_str(), &st) == 0;
  if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) fail("cannot open it for writing");
    return;
  }
  if (exists && S_ISDIR(st.st_mode)) throw std::runtime_error(fmt::format("{}: a folder, not a file", path_.string()));
  if (exists && !S_ISREG(st.st_mode)) throw std::runtime_error(fmt::format("{}: not a regular file", path_.string()));

  std::filesystem::path target = link_target(path_);
  name_ = target.filename().string();
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_ < 0) fail(fmt::format("cannot open the folder {}", folder.string()));
  std::string stem = "." + name_.substr(0, 200) + ".";
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_ = stem + random_suffix();
    slot_ = claim_slot(dir_, temp_);
    fd_ = ::openat(dir_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      int error = errno;
      release_slot(slot_);
      errno = error;
      if (error != EEXIST) break;
    }
  }
  if (fd_ < 0) {
    temp_.clear();
    fail("cannot create a temporary file beside it");
  }
  if (exists && ::fchmod(fd_, st.st_mode & 07777) != 0) fail("cannot give the new file the old one's permissions");
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
  temp_.clear();
  release_slot(slot_);
  if (dir_ >= 0) ::close(dir_);
  dir_ = -1;
}

void StagedFile::fail(std::string_view what) const {
  throw std::runtime_error(fmt::format("{}: {}: {}", path_.string(), what, errno_text()));
}

void StagedFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) throw std::logic_error(path_.string() + ": written after commit");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write the file");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

void StagedFile::commit() {
  if (fd_ < 0) throw std::logic_error(path_.string() + ": committed twice");
  if (!temp_.empty() && ::fsync(fd_) != 0) fail("cannot write the file to disk");
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("cannot write the file");
  if (temp_.empty()) return;
  if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) fail("cannot replace the file");
  temp_.clear();
  release_slot(slot_);
  // The rename itself reaches the disk with the folder; a file system that cannot sync folders has nothing to add.
  ::fsync(dir_);
}

void write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  StagedFile file(path);
  file.write(bytes);
  file.commit();
}

void remove_staged_files() {
  for (StagedSlot& slot : staged_slots)
    if (slot.used.load()) ::unlinkat(slot.dir, slot.name.data(), 0);
}

}  // namespace sim
