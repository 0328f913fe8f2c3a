#include "host/output_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <optional>
#include <system_error>

#include "host/numbers.h"

namespace flashup {

namespace {

// Every signal whose default action ends the process and that comes from outside it. The faults a program
// raises itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep their own handling, so that a
// crash is reported as one; their staged files, unnamed, vanish with the process anyway.
std::vector<int> interrupting_signals() {
  std::vector<int> signals{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                           SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

using sim::errno_text;

// Removes every staged file, then lets the signal end the process as it would have without this handler
// (installed with SA_RESETHAND and SA_NODEFER: the signal raised again takes its default action at once).
extern "C" void end_by_signal(int sig) {
  sim::remove_staged_files();
  ::raise(sig);
}

sigset_t signal_set(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

// What makes two files of a command the same file: the identity of an output's place, or an input's device and
// inode; an input that does not exist has the identity it would have as an output (one that cannot be looked
// at is like no other file).
std::optional<sim::OutputPlace::Identity> input_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return sim::OutputPlace::Identity{st.st_dev, st.st_ino, {}};
  try {
    return sim::OutputPlace(path).identity();
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace

void FileSet::add(std::string_view option, const std::filesystem::path& path, FileUse use) {
  if (!path.empty()) entries_.push_back({std::string(option), path, use});
}

void FileSet::check() const {
  std::vector<std::optional<sim::OutputPlace::Identity>> ids;
  std::vector<bool> streams;
  for (const Entry& e : entries_) {
    auto refuse = [&](std::string_view why) {
      return UsageError(fmt::format("{} {}: {}", e.option, sim::shown_path(e.path), why));
    };
    if (e.use == FileUse::read) {
      ids.push_back(input_identity(e.path));
      streams.push_back(false);
      continue;
    }
    std::optional<sim::OutputPlace> place;
    try {
      place.emplace(e.path);
    } catch (const std::runtime_error& error) {
      throw UsageError(fmt::format("{} {}", e.option, error.what()));
    }
    if (place->stream() && e.use == FileUse::read_write) throw refuse("not a regular file");
    ids.push_back(place->identity());
    streams.push_back(place->stream());
  }
  for (size_t j = 0; j < entries_.size(); ++j) {
    const Entry& e = entries_[j];
    for (size_t i = 0; i < j; ++i) {
      // Two streams may well be one terminal; what is refused is a file written over another one of the command.
      bool both_read = e.use == FileUse::read && entries_[i].use == FileUse::read;
      if (both_read || (streams[i] && streams[j]) || !ids[i] || !ids[j] || *ids[i] != *ids[j]) continue;
      throw UsageError(fmt::format("{} {}: the same file as {} {}", e.option, sim::shown_path(e.path),
                                   entries_[i].option, sim::shown_path(entries_[i].path)));
    }
  }
}

Outputs::Outputs() : signals_(interrupting_signals()), before_(signals_.size()) {
  sigset_t set = signal_set(signals_);
  struct sigaction action {};
  action.sa_handler = end_by_signal;
  action.sa_mask = set;
  action.sa_flags = SA_NODEFER | SA_RESETHAND;
  sigprocmask(SIG_SETMASK, nullptr, &mask_before_);
  for (size_t k = 0; k < signals_.size(); ++k) {
    sigaction(signals_[k], nullptr, &before_[k]);
    // A signal ignored when the command started (nohup) stays ignored.
    if (before_[k].sa_handler != SIG_IGN) sigaction(signals_[k], &action, nullptr);
  }
}

Outputs::~Outputs() {
  staged_.clear();
  sigset_t pending;
  sigpending(&pending);
  for (size_t k = 0; k < signals_.size(); ++k) {
    // Ignoring a pending signal drops it: it came after the outputs were in place.
    if (sigismember(&pending, signals_[k])) ::signal(signals_[k], SIG_IGN);
    sigaction(signals_[k], &before_[k], nullptr);
  }
  sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
}

sim::StagedFile& Outputs::stage(const std::filesystem::path& path) { return staged_.emplace_back(path); }

void Outputs::stage(const std::filesystem::path& path, std::span<const uint8_t> bytes) { stage(path).write(bytes); }

void Outputs::stage(const std::filesystem::path& path, std::string_view text) {
  stage(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void Outputs::commit() {
  sigset_t set = signal_set(signals_);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  try {
    for (sim::StagedFile& file : staged_) file.sync();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("{}; no file was replaced", e.what()));
  }
  for (size_t k = 0; k < staged_.size(); ++k) {
    try {
      staged_[k].place();
    } catch (const std::runtime_error& e) {
      // Every output put in place before this one goes back to what it was.
      std::vector<std::string> restored, lost;
      for (size_t j = k; j-- > 0;) {
        if (staged_[j].stream()) continue;
        (staged_[j].restore() ? restored : lost).push_back(sim::shown_path(staged_[j].path()));
      }
      std::string message = e.what();
      if (!restored.empty()) message += fmt::format("; put back as they were: {}", fmt::join(restored, ", "));
      if (!lost.empty()) message += fmt::format("; already replaced, could not be put back: {}", fmt::join(lost, ", "));
      if (restored.empty() && lost.empty()) message += "; no file was replaced";
      throw std::runtime_error(message);
    }
  }
  for (sim::StagedFile& file : staged_) file.finish();
}

bool standard_streams_written() {
  std::cout.flush();
  bool out = std::fflush(stdout) == 0;
  std::string reason = out ? "some of the output was lost" : errno_text();
  out = out && !std::ferror(stdout) && std::cout.good();
  if (!out) std::fprintf(stderr, "flashup: cannot write to stdout: %s\n", reason.c_str());
  std::cerr.flush();
  return std::fflush(stderr) == 0 && !std::ferror(stderr) && std::cerr.good() && out;
}

FileLock::FileLock(std::string_view option, const std::filesystem::path& path) {
  auto place = [&] {
    try {
      return sim::OutputPlace(path);
    } catch (const std::runtime_error& e) {
      throw UsageError(fmt::format("{} {}", option, e.what()));
    }
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    sim::OutputPlace at = place();
    bool on_folder = !at.existing();
    fd_ = on_folder ? ::dup(at.dir())
                    : ::openat(at.dir(), at.name().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd_ < 0 && errno == ENOENT) continue;
    if (fd_ < 0)
      throw std::runtime_error(fmt::format("{}: cannot open it to lock it: {}", sim::shown_path(path), errno_text()));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      ::close(fd_);
      fd_ = -1;
      if (error != EWOULDBLOCK) throw std::runtime_error(fmt::format("{}: cannot lock it", sim::shown_path(path)));
      if (on_folder)
        throw UsageError(fmt::format("{} {}: another flashup command is using a new flash file in the folder {}; "
                                     "try again when it has ended",
                                     option, sim::shown_path(path),
                                     sim::shown_path(path.parent_path().empty() ? "." : path.parent_path())));
      throw UsageError(
          fmt::format("{} {}: another flashup command is using this flash file; try again when it has ended", option,
                      sim::shown_path(path)));
    }
    // The lock counts only while the name still holds what was locked: a command that has just ended may have
    // put a new file in its place.
    struct stat held {}, now {};
    bool exists = ::fstatat(at.dir(), at.name().c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (::fstat(fd_, &held) == 0 &&
        (on_folder ? !exists : exists && now.st_dev == held.st_dev && now.st_ino == held.st_ino))
      return;
    ::close(fd_);
    fd_ = -1;
  }
  throw UsageError(
      fmt::format("{} {}: the file keeps being replaced while it is locked", option, sim::shown_path(path)));
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace flashup
