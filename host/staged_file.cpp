/*
 * Writes output files by building a new file beside the old one and renaming it into place.
 * OutputPlace first resolves and checks the destination and keeps its folder open, so the later
 * steps work on names relative to that descriptor. StagedFile builds on it and goes through
 * write(), sync(), place() and finish() in that order, with restore() possible between the last
 * two. Named temporaries are also entered in a global slot table, which a signal handler can walk
 * to remove them. A lock on the temporary tells a live file from a leftover.
 */
#include "host/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "host/printable.h"

namespace sim {

namespace {

// The named temporary files of live StagedFiles, where a signal handler can reach them without locks or the heap.
struct StagedSlot {
  std::atomic<bool> used;
  int dir;
  std::array<char, 256> name;
};
// Static and fixed in size, so it starts with every slot free and every name empty, and the
// handler needs no allocation. A slot is taken before the name exists in the folder and held until
// place() or clean-up, so at most 32 named temporaries can be pending at once.
std::array<StagedSlot, 32> staged_slots;

int claim_slot(int dir, const std::string& name) {
  for (size_t k = 0; k < staged_slots.size(); ++k) {
    StagedSlot& slot = staged_slots[k];
    bool expected = false;
    if (slot.used.compare_exchange_strong(expected, true)) {
      // A free slot's name is empty; its first byte goes in last, so a handler never sees half a name.
      slot.dir = dir;
      // Copying size() bytes from the second character takes the terminating null along. A
      // temporary name has at most 1 + 200 + 9 + 6 = 216 characters, so it fits the 256 bytes.
      std::memcpy(slot.name.data() + 1, name.c_str() + 1, name.size());
      std::atomic_signal_fence(std::memory_order_seq_cst);
      slot.name[0] = name[0];
      return static_cast<int>(k);
    }
  }
  throw std::runtime_error("too many files written at once");
}

// Undoes claim_slot() in reverse order: the name is emptied before the slot is given up, so the
// next owner starts from an empty one. k becomes -1, so a second release does nothing.
void release_slot(int& k) {
  if (k < 0) return;
  StagedSlot& slot = staged_slots[static_cast<size_t>(k)];
  slot.name[0] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.used.store(false);
  k = -1;
}

constexpr std::string_view suffix_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t suffix_size = 6;

// Picks one of 62^6 (about 57 billion) suffixes. A name already taken is not an error: the callers
// try another suffix on EEXIST.
std::string random_suffix() {
  static std::mt19937 pick{std::random_device{}()};
  std::string suffix(suffix_size, ' ');
  for (char& c : suffix) c = suffix_letters[pick() % suffix_letters.size()];
  return suffix;
}

// `.NAME.flashup-`: what every temporary file of NAME begins with; six letters or digits follow.
std::string temporary_stem(const std::string& name) { return "." + name.substr(0, 200) + ".flashup-"; }

// For `a.bin` the stem `.a.bin.flashup-` has 15 characters, so only entries of 21 match:
// `.a.bin.flashup-Ab3xY9` does, `.a.bin.flashup-Ab3` does not.
bool is_temporary_of(std::string_view entry, std::string_view stem) {
  if (!entry.starts_with(stem) || entry.size() != stem.size() + suffix_size) return false;
  return entry.substr(stem.size()).find_first_not_of(suffix_letters) == std::string_view::npos;
}

// Removes the temporary files of NAME in the folder that a command ended by SIGKILL or a power loss left: those
// of the user running this one, with one name, that no live command holds locked.
void remove_leftovers(int dir, const std::string& name) {
  // Opens the folder afresh, since closedir() closes the descriptor it reads from and dir must
  // stay open. A failure here only leaves the leftovers where they are; the write goes on.
  int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* list = ::fdopendir(list_fd);
  if (!list) {
    ::close(list_fd);
    return;
  }
  std::string stem = temporary_stem(name);
  while (dirent* entry = ::readdir(list)) {
    if (!is_temporary_of(entry->d_name, stem)) continue;
    struct stat named {}, held {};
    if (::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != ::geteuid() || named.st_nlink != 1)
      continue;
    // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the check
    // above.
    int fd = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // Getting the lock shows that no live StagedFile holds the file. The name must then still lead
    // to the locked inode, because it may have been removed or given to another file since the
    // open.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      ::unlinkat(dir, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(list);
}

}  // namespace

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

std::string shown_path(const std::filesystem::path& path) { return printable(path.native()); }

// The whole text must be one number that fits 64 bits: `0x10` gives 16 and `010` gives 10, while
// `0x`, `12k`, `-1` and an overflowing value give none.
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

std::optional<int> stream_descriptor(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p == "-" || p == "/dev/stdout") return STDOUT_FILENO;
  if (p == "/dev/stderr") return STDERR_FILENO;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!p.starts_with(prefix)) continue;
    std::string_view digits = std::string_view(p).substr(prefix.size());
    int fd = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) return fd;
  }
  return std::nullopt;
}

// Either duplicates the descriptor of a stream name, or walks from the path's folder through
// symbolic links to a final name and checks that it can be written or replaced. refuse() throws,
// so each line after a check may rely on it having passed.
OutputPlace::OutputPlace(const std::filesystem::path& path) : path_(path) {
  auto refuse = [&](std::string_view why) {
    throw std::runtime_error(fmt::format("{}: {}", shown_path(path_), why));
  };
  if (std::optional<int> fd = stream_descriptor(path)) {
    // A duplicate of its own, so closing it leaves the caller's stdout or stderr open. Starting at
    // 3 keeps it out of the place of a closed standard stream.
    stream_fd_ = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (stream_fd_ < 0) refuse(fmt::format("descriptor {} is not open", *fd));
    if ((::fcntl(stream_fd_, F_GETFL) & O_ACCMODE) == O_RDONLY) {
      ::close(stream_fd_);
      stream_fd_ = -1;
      refuse(fmt::format("descriptor {} is not open for writing", *fd));
    }
    return;
  }
  auto open_folder = [&](int at, const std::filesystem::path& folder) {
    int fd = ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == ENOENT) refuse(fmt::format("the folder {} does not exist", shown_path(folder)));
      if (error == ENOTDIR) refuse(fmt::format("the folder {} is not a folder", shown_path(folder)));
      errno = error;
      refuse(fmt::format("cannot open the folder {}: {}", shown_path(folder), errno_text()));
    }
    // Closed only after the new folder is open, because `at` may be dir_ itself when a relative
    // link is followed.
    if (dir_ >= 0) ::close(dir_);
    dir_ = fd;
    ::fstat(dir_, &dir_st_);
  };
  try {
    open_folder(AT_FDCWD, path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    name_ = path.filename().string();
    // Each round looks up name_ in dir_ and ends at a missing name or at anything but a link. If
    // `out/a` links to `../b/c`, the next round looks for `c` in the folder reached by `../b` from
    // `out`. After 40 links followed, one more is refused, which also ends a loop of links.
    for (int links = 0;; ++links) {
      if (name_.empty() || name_ == "." || name_ == "..") refuse("names a folder, not a file");
      struct stat st {};
      if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) refuse(fmt::format("cannot look at it: {}", errno_text()));
        break;
      }
      if (!S_ISLNK(st.st_mode)) {
        existing_ = st;
        break;
      }
      if (links == 40) refuse("too many levels of symbolic links");
      // The rule the system applies to links in shared folders, applied to every link this code follows:
      // a link that someone else planted in a folder they do not own is not followed.
      if (st.st_uid != ::geteuid() && st.st_uid != dir_st_.st_uid)
        refuse(fmt::format("a symbolic link of user {} in a folder of user {}: not followed (only a link of your own "
                           "or of the folder's owner is)",
                           st.st_uid, dir_st_.st_uid));
      // readlinkat() adds no terminating null and cuts a long target silently, so a result that
      // fills the buffer counts as a failure.
      std::array<char, 4096> target{};
      ssize_t n = ::readlinkat(dir_, name_.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size())
        refuse(fmt::format("cannot read the link: {}", errno_text()));
      std::filesystem::path next(std::string(target.data(), static_cast<size_t>(n)));
      // A target without a folder part stays in the current folder; an absolute one makes openat()
      // ignore dir_.
      if (!next.parent_path().empty()) open_folder(dir_, next.parent_path());
      name_ = next.filename().string();
    }
    if (existing_ && S_ISDIR(existing_->st_mode)) refuse("a folder, not a file");
    if (stream()) {
      // Block devices end here too. An accepted stream skips the checks below, since no new file
      // is made in its folder.
      if (!S_ISFIFO(existing_->st_mode) && !S_ISCHR(existing_->st_mode) && !S_ISSOCK(existing_->st_mode))
        refuse("not a regular file");
      return;
    }
    if (::faccessat(dir_, ".", W_OK, AT_EACCESS) != 0)
      refuse(fmt::format("the folder {} cannot be written: {}",
                         shown_path(path_.parent_path().empty() ? "." : path_.parent_path()), errno_text()));
    if (!existing_) return;
    // Opening it for writing asks the system whether this user may change it, whatever the folder allows.
    int fd = ::openat(dir_, name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Opened without O_TRUNC, so the old contents stay. The details in existing_ are then
    // refreshed from the opened file.
    if (fd < 0) refuse(fmt::format("cannot be written: {}", errno_text()));
    ::fstat(fd, &*existing_);
    ::close(fd);
    if (existing_->st_nlink > 1)
      refuse(fmt::format("has {} names (hard links), which a new file in its place would part: write a copy instead",
                         existing_->st_nlink));
    // Root is let through because open_temporary() can give the new file back to the old owner.
    if (existing_->st_uid != ::geteuid() && ::geteuid() != 0)
      refuse(fmt::format("belongs to user {}: a new file in its place would belong to you", existing_->st_uid));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the folder is closed
    // by hand.
    if (dir_ >= 0) ::close(dir_);
    dir_ = -1;
    throw;
  }
}

OutputPlace::~OutputPlace() {
  if (stream_fd_ >= 0) ::close(stream_fd_);
  if (dir_ >= 0) ::close(dir_);
}

// The moved-from object is left with -1 for both descriptors, so its destructor closes nothing.
OutputPlace::OutputPlace(OutputPlace&& other) noexcept
    : path_(std::move(other.path_)),
      stream_fd_(std::exchange(other.stream_fd_, -1)),
      dir_(std::exchange(other.dir_, -1)),
      name_(std::move(other.name_)),
      existing_(other.existing_),
      dir_st_(other.dir_st_) {}

// An existing file leaves the name empty, so different paths to it compare equal. For a missing
// file, `a` and `./a` agree in the folder's device and inode and in the name `a`.
OutputPlace::Identity OutputPlace::identity() const {
  struct stat st {};
  if (stream_fd_ >= 0 && ::fstat(stream_fd_, &st) == 0) return {st.st_dev, st.st_ino, {}};
  if (existing_) return {existing_->st_dev, existing_->st_ino, {}};
  return {dir_st_.st_dev, dir_st_.st_ino, name_};
}

StagedFile::StagedFile(const std::filesystem::path& path) : path_(path), place_(path) {
  // As the destructor does not run when a constructor throws, discard() removes a half-made
  // temporary here.
  try {
    if (place_.stream_fd() >= 0) {
      // A second duplicate, apart from the one place_ owns, so finish() can close it and learn of
      // a late write error.
      fd_ = ::fcntl(place_.stream_fd(), F_DUPFD_CLOEXEC, 3);
      if (fd_ < 0) fail("cannot write to it");
    } else if (place_.stream()) {
      fd_ = ::openat(place_.dir(), place_.name().c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) fail("cannot open it for writing");
    } else {
      open_temporary();
    }
  } catch (...) {
    discard();
    throw;
  }
}

void StagedFile::open_temporary() {
  int dir = place_.dir();
  remove_leftovers(dir, place_.name());
  // An unnamed file in the folder: nothing is left of it if the process ends before place().
  fd_ = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  // These three errors mean that the file system or kernel has no unnamed files, and lead to the
  // named fallback below; another error is final.
  if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("cannot create a new file beside it");
  // The lock stays with the open file, so it already holds when name_temporary() gives the file a
  // name, and another command does not take it for a leftover.
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_EX | LOCK_NB);
  } else {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temp_ = temporary_stem(place_.name()) + random_suffix();
      // Claimed before the file is created, so a signal straight after the creation already finds
      // the name.
      slot_ = claim_slot(dir, temp_);
      fd_ = ::openat(dir, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        int error = errno;
        release_slot(slot_);
        temp_.clear();
        errno = error;
        if (error != EEXIST) fail("cannot create a temporary file beside it");
        continue;
      }
      // Locked, it is not a leftover to another command; one that took it first has removed it.
      struct stat st {};
      if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd_, &st) != 0 || st.st_nlink == 0) {
        ::close(fd_);
        fd_ = -1;
        release_slot(slot_);
        temp_.clear();
      }
    }
    if (fd_ < 0) fail("cannot create a temporary file beside it");
  }
  if (const auto& old = place_.existing()) {
    // Skipped when user and group already match, as changing the owner takes a privilege that most
    // users lack.
    if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) && ::fchown(fd_, old->st_uid, old->st_gid) != 0)
      fail("cannot give the new file the old one's owner and group");
    // Done after fchown(), since a change of owner can clear the set-user-ID and set-group-ID
    // bits. Unlike the mode given at creation, this one is not reduced by the umask.
    if (::fchmod(fd_, old->st_mode & 07777) != 0) fail("cannot give the new file the old one's permissions");
  }
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Before place() temp_ names the new file; after it, the replaced one, which is dropped as finish() would.
  if (!temp_.empty()) ::unlinkat(place_.dir(), temp_.c_str(), 0);
  temp_.clear();
  release_slot(slot_);
}

void StagedFile::fail(std::string_view what) const {
  throw std::runtime_error(fmt::format("{}: {}: {}", shown_path(path_), what, errno_text()));
}

void StagedFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0 || synced_) throw std::logic_error(shown_path(path_) + ": written after sync");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno; treating it as a full disk ends the loop with a
    // reason to report.
    if (n == 0) errno = ENOSPC;
    if (n <= 0) fail(stream() ? "cannot write to it" : "cannot write the file");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

void StagedFile::sync() {
  if (fd_ < 0 || synced_) throw std::logic_error(shown_path(path_) + ": synced twice");
  // Set before fsync(), so a failed sync cannot be repeated: a second call throws
  // std::logic_error.
  synced_ = true;
  if (!stream() && ::fsync(fd_) != 0) fail("cannot write the file to disk");
}

void StagedFile::name_temporary() {
  int dir = place_.dir();
  std::string proc = fmt::format("/proc/self/fd/{}", fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = temporary_stem(place_.name()) + random_suffix();
    slot_ = claim_slot(dir, temp_);
    // Linking a descriptor by itself takes a privilege; its /proc name does the same for anyone.
    int rc = ::linkat(fd_, "", dir, temp_.c_str(), AT_EMPTY_PATH);
    // EEXIST means that the random name is taken, which the /proc route would not change; the loop
    // then tries another suffix.
    if (rc != 0 && errno != EEXIST) rc = ::linkat(AT_FDCWD, proc.c_str(), dir, temp_.c_str(), AT_SYMLINK_FOLLOW);
    if (rc == 0) return;
    int error = errno;
    release_slot(slot_);
    temp_.clear();
    errno = error;
    if (error != EEXIST) break;
  }
  fail("cannot give the new file a name in its folder");
}

void StagedFile::place() {
  if (!synced_ || placed_) throw std::logic_error(shown_path(path_) + ": placed before sync or twice");
  if (stream()) return;
  // An empty temp_ means the file was made with O_TMPFILE and still has no name to rename.
  if (temp_.empty()) name_temporary();
  int dir = place_.dir();
  const char* name = place_.name().c_str();
  int rc = -1;
  if (place_.existing()) {
    // One step swaps the two names: the replaced file stays beside, under the temporary name, until finish().
    rc = ::renameat2(dir, temp_.c_str(), dir, name, RENAME_EXCHANGE);
    swapped_ = rc == 0;
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::renameat(dir, temp_.c_str(), dir, name);
  } else {
    // Refuses with EEXIST if a file has appeared under the name since OutputPlace looked, rather
    // than replacing it.
    rc = ::renameat2(dir, temp_.c_str(), dir, name, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::renameat(dir, temp_.c_str(), dir, name);
  }
  if (rc != 0) fail("cannot put the new file in its place");
  placed_ = true;
  // After a swap temp_ names the replaced file, which remove_staged_files() must no longer find.
  release_slot(slot_);
  // Without a swap the rename used up the temporary name, so nothing is left there for finish() or
  // discard() to remove.
  if (!swapped_) temp_.clear();
}

bool StagedFile::restore() {
  if (!placed_ || stream()) return true;
  int dir = place_.dir();
  const char* name = place_.name().c_str();
  // Swapping again puts the old file back under its name and the new one at temp_, where it is
  // then removed.
  if (swapped_) {
    if (::renameat2(dir, temp_.c_str(), dir, name, RENAME_EXCHANGE) != 0) return false;
    ::unlinkat(dir, temp_.c_str(), 0);
  } else if (place_.existing()) {
    return false;  // replaced where names cannot be swapped: the old file is gone
  } else if (::unlinkat(dir, name, 0) != 0) {
    return false;
  }
  temp_.clear();
  placed_ = swapped_ = false;
  return true;
}

void StagedFile::finish() {
  if (!placed_ && !stream()) throw std::logic_error(shown_path(path_) + ": finished before place");
  if (!temp_.empty()) ::unlinkat(place_.dir(), temp_.c_str(), 0);
  temp_.clear();
  // fd_ is cleared before close(), so that discard() does not close the same number again, even
  // when fail() throws.
  int fd = fd_;
  fd_ = -1;
  // Only a stream's close error counts: a regular file's data was already confirmed by fsync() in
  // sync().
  if (::close(fd) != 0 && stream()) fail("cannot write to it");
  // The new name reaches the disk with the folder; a file system that cannot sync folders has nothing to add.
  if (!stream()) ::fsync(place_.dir());
}

void StagedFile::commit() {
  sync();
  place();
  finish();
}

void write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // If a step before place() throws, the destructor removes the temporary and the old file stays.
  StagedFile file(path);
  file.write(bytes);
  file.commit();
}

// Uses just atomic loads and unlinkat(). A slot claimed but not yet filled in has an empty name,
// for which unlinkat() fails and removes nothing.
void remove_staged_files() {
  for (StagedSlot& slot : staged_slots)
    if (slot.used.load()) ::unlinkat(slot.dir, slot.name.data(), 0);
}

}  // namespace sim
