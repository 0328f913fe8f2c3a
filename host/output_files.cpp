#include "host/output_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "host/numbers.h"

namespace flashup {

namespace {

constexpr std::array<int, 4> interrupting_signals{SIGINT, SIGTERM, SIGHUP, SIGPIPE};

using sim::errno_text;

// Removes every staged file, then lets the signal end the process as it would have without this handler
// (installed with SA_RESETHAND and SA_NODEFER: the signal raised again takes its default action at once).
extern "C" void end_by_signal(int sig) {
  sim::remove_staged_files();
  ::raise(sig);
}

sigset_t interrupting_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : interrupting_signals) sigaddset(&set, sig);
  return set;
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

// What makes two paths the same file: device and inode when it exists, the path with links resolved otherwise.
struct Identity {
  bool exists = false;
  dev_t dev{};
  ino_t ino{};
  std::filesystem::path resolved;
  bool operator==(const Identity&) const = default;
};

Identity identify(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {true, st.st_dev, st.st_ino, {}};
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(sim::link_target(path), ec).lexically_normal();
  std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
  return {false, {}, {}, ec ? target : resolved};
}

}  // namespace

void FileSet::add(std::string_view option, const std::filesystem::path& path, FileUse use) {
  if (!path.empty()) entries_.push_back({std::string(option), path, use});
}

void FileSet::check() const {
  std::vector<Identity> ids;
  for (const Entry& e : entries_) ids.push_back(identify(e.path));
  for (size_t j = 0; j < entries_.size(); ++j) {
    const Entry& e = entries_[j];
    for (size_t i = 0; i < j; ++i)
      if ((e.use != FileUse::read || entries_[i].use != FileUse::read) && ids[i] == ids[j])
        throw UsageError(fmt::format("{} {}: the same file as {} {}", e.option, e.path.string(), entries_[i].option,
                                     entries_[i].path.string()));
    if (e.use == FileUse::read) continue;
    auto refuse = [&](std::string_view why) {
      return UsageError(fmt::format("{} {}: {}", e.option, e.path.string(), why));
    };
    struct stat st {};
    if (::stat(e.path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) throw refuse("a folder, not a file");
      if ((S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) && e.use == FileUse::write) continue;
      if (!S_ISREG(st.st_mode)) throw refuse("not a regular file");
    }
    std::filesystem::path folder = folder_of(sim::link_target(e.path));
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
      throw refuse(fmt::format("the folder {} {}", folder.string(),
                               std::filesystem::exists(folder, ec) ? "is not a folder" : "does not exist"));
    if (::access(folder.c_str(), W_OK) != 0)
      throw refuse(fmt::format("the folder {} cannot be written: {}", folder.string(), errno_text()));
  }
}

Outputs::Outputs() {
  sigset_t set = interrupting_set();
  struct sigaction action {};
  action.sa_handler = end_by_signal;
  action.sa_mask = set;
  action.sa_flags = SA_NODEFER | SA_RESETHAND;
  sigprocmask(SIG_SETMASK, nullptr, &mask_before_);
  for (size_t k = 0; k < interrupting_signals.size(); ++k) {
    sigaction(interrupting_signals[k], nullptr, &before_[k]);
    // A signal ignored when the command started (nohup) stays ignored.
    if (before_[k].sa_handler != SIG_IGN) sigaction(interrupting_signals[k], &action, nullptr);
  }
}

Outputs::~Outputs() {
  staged_.clear();
  sigset_t pending;
  sigpending(&pending);
  for (size_t k = 0; k < interrupting_signals.size(); ++k) {
    // Ignoring a pending signal drops it: it came after the outputs were in place.
    if (sigismember(&pending, interrupting_signals[k])) ::signal(interrupting_signals[k], SIG_IGN);
    sigaction(interrupting_signals[k], &before_[k], nullptr);
  }
  sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
}

sim::StagedFile& Outputs::stage(const std::filesystem::path& path) { return staged_.emplace_back(path); }

void Outputs::stage(const std::filesystem::path& path, std::span<const uint8_t> bytes) { stage(path).write(bytes); }

void Outputs::stage(const std::filesystem::path& path, std::string_view text) {
  stage(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void Outputs::commit() {
  sigset_t set = interrupting_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  for (sim::StagedFile& file : staged_) file.commit();
}

FileLock::FileLock(std::string_view option, const std::filesystem::path& path) {
  std::filesystem::path target = sim::link_target(path);
  std::filesystem::path folder = folder_of(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool on_folder = false;
    fd_ = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0 && errno == ENOENT) {
      fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      on_folder = true;
    }
    if (fd_ < 0) throw std::runtime_error(fmt::format("{}: cannot open it to lock it: {}", path.string(), errno_text()));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      ::close(fd_);
      fd_ = -1;
      if (error != EWOULDBLOCK) throw std::runtime_error(fmt::format("{}: cannot lock it", path.string()));
      if (on_folder)
        throw UsageError(fmt::format("{} {}: another flashup command is using a new flash file in the folder {}; "
                                     "try again when it has ended",
                                     option, path.string(), folder.string()));
      throw UsageError(fmt::format("{} {}: another flashup command is using this flash file; try again when it has ended",
                                   option, path.string()));
    }
    // The lock counts only while the path still names what was locked: a command that has just ended may have
    // put a new file in its place.
    struct stat held {}, now {};
    bool exists = ::stat(target.c_str(), &now) == 0;
    if (::fstat(fd_, &held) == 0 &&
        (on_folder ? !exists : exists && now.st_dev == held.st_dev && now.st_ino == held.st_ino))
      return;
    ::close(fd_);
    fd_ = -1;
  }
  throw UsageError(fmt::format("{} {}: the file keeps being replaced while it is locked", option, path.string()));
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace flashup
