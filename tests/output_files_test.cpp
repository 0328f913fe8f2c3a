// Output files: written through links with their permissions kept, never half-written, never over another
// file of the same command, and a flash file held by one command at a time.
#include "host/output_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/byte_compare.h"
#include "tests/support/tool_run.h"
#include "host/numbers.h"

// System calls that these tests make fail or race on purpose. Defined in this program, they take the place of
// the C library's for all the code linked into it.
namespace shim {
int failing_fsync = 0;               // the n-th fsync from now fails with EIO (0: none fails)
std::function<void()> before_flock;  // runs once, just before the next flock
}  // namespace shim

extern "C" int fsync(int fd) {
  if (shim::failing_fsync > 0 && --shim::failing_fsync == 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int flock(int fd, int operation) {
  if (auto hook = std::exchange(shim::before_flock, nullptr)) hook();
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& file) {
  std::vector<uint8_t> bytes = flashup::read_file(file);
  return {bytes.begin(), bytes.end()};
}

// The message of the std::runtime_error that body throws; empty when it throws none.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

const passwd& nobody() {
  static const passwd* user = getpwnam("nobody");
  return *user;
}

// Runs body in a child process as the user nobody; its exit status (body returns it), or -1.
int as_nobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(nobody().pw_gid) != 0 || setuid(nobody().pw_uid) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(StagedFile, WritesALinksTargetKeepsItsPermissionsAndTouchesNoOtherFile) {
  fixture::ScratchDir dir("staged");
  fs::path target = dir.write("board.bin", bytes_of("old"));
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  dir.write("board.bin.tmp", bytes_of("a file of the user's"));
  fs::create_symlink("board.bin", dir.path() / "link.bin");
  fs::create_symlink("fresh.bin", dir.path() / "dangling.bin");

  flashup::write_file_atomically(dir.path() / "link.bin", bytes_of("new"));
  flashup::write_file_atomically(dir.path() / "dangling.bin", bytes_of("created"));

  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.bin"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.bin"));
  EXPECT_TRUE(fixture::same_bytes(flashup::read_file(target), bytes_of("new")));
  EXPECT_TRUE(fixture::same_bytes(flashup::read_file(dir.path() / "fresh.bin"), bytes_of("created")));
  EXPECT_TRUE(fixture::same_bytes(flashup::read_file(dir.path() / "board.bin.tmp"), bytes_of("a file of the user's")));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"board.bin", "board.bin.tmp", "link.bin", "dangling.bin", "fresh.bin"}));
}

TEST(Outputs, StagedFilesAppearOnlyAtCommitAndVanishOtherwise) {
  fixture::ScratchDir dir("outputs");
  fs::path flash = dir.write("board.bin", bytes_of("old"));
  fs::path report = dir.path() / "run.json";
  {
    flashup::Outputs outputs;
    outputs.stage(flash, bytes_of("new"));
    outputs.stage(report, std::string_view("{}"));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"board.bin"}) << "staged files have no name yet";
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"board.bin"});
  EXPECT_TRUE(fixture::same_bytes(flashup::read_file(flash), bytes_of("old")));

  {
    flashup::Outputs outputs;
    outputs.stage(flash, bytes_of("new"));
    sim::remove_staged_files();  // what a signal does
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"board.bin"});
  }

  {
    flashup::Outputs outputs;
    outputs.stage(flash, bytes_of("new"));
    outputs.stage(report, std::string_view("{}"));
    outputs.commit();
    raise(SIGTERM);  // too late to interrupt anything: held back, then dropped (or this test process ends here)
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"board.bin", "run.json"}));
  EXPECT_TRUE(fixture::same_bytes(flashup::read_file(flash), bytes_of("new")));
}

// Each output is synced before any takes its place, and all take their places or none: a failing sync replaces
// nothing; a later output that cannot take its place puts the earlier ones back, and the error names them.
TEST(Outputs, AllOutputsTogetherOrNone) {
  fixture::ScratchDir dir("together");
  fs::path flash = dir.write("board.bin", bytes_of("old flash"));
  fs::path report = dir.write("run.json", bytes_of("old report"));
  fs::create_directory(dir.path() / "later");
  fs::path console = dir.path() / "later" / "console.txt";
  auto stage_all = [&](flashup::Outputs& outputs) {
    outputs.stage(flash, bytes_of("new flash"));
    outputs.stage(report, std::string_view("new report"));
    outputs.stage(console, std::string_view("new console"));
  };
  for (int failing : {1, 2, 3}) {
    flashup::Outputs outputs;
    stage_all(outputs);
    shim::failing_fsync = failing;
    std::string message = error_of([&] { outputs.commit(); });
    shim::failing_fsync = 0;
    const fs::path& named = failing == 1 ? flash : failing == 2 ? report : console;
    EXPECT_EQ(message, named.string() + ": cannot write the file to disk: Input/output error; no file was replaced");
    EXPECT_EQ(text_of(flash), "old flash");
    EXPECT_EQ(text_of(report), "old report");
    EXPECT_FALSE(fs::exists(console));
  }
  {
    flashup::Outputs outputs;
    stage_all(outputs);
    fs::remove(dir.path() / "later");  // its folder is gone when the last output is to take its place
    std::string message = error_of([&] { outputs.commit(); });
    EXPECT_NE(message.find(console.string() + ": cannot"), std::string::npos) << message;
    EXPECT_NE(message.find("put back as they were: " + report.string() + ", " + flash.string()), std::string::npos)
        << message;
  }
  EXPECT_EQ(text_of(flash), "old flash");
  EXPECT_EQ(text_of(report), "old report");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"board.bin", "run.json"}));
  fs::create_directory(dir.path() / "later");
  {
    flashup::Outputs outputs;
    stage_all(outputs);
    outputs.commit();
  }
  EXPECT_EQ(text_of(flash), "new flash");
  EXPECT_EQ(text_of(console), "new console");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"board.bin", "run.json", "later"}));
}

// Temporary files that a killed command left (`.NAME.flashup-` and six letters or digits) go at the next write
// of NAME in that folder: only the user's own, with one name, that no live command holds locked.
TEST(StagedFile, RemovesTheLeftoversOfAKilledCommandAndNothingElse) {
  fixture::ScratchDir dir("leftovers");
  fs::path flash = dir.write("board.bin", bytes_of("old"));
  for (const char* name : {".board.bin.flashup-AbC123", ".board.bin.flashup-Zz9Zz9", ".board.bin.flashup-held01",
                           ".board.bin.flashup-ABC12", ".board.bin.flashup-ABC1234", ".board.bin.backup",
                           ".run.json.flashup-AbC123", ".board.bin.flashup-twin01", ".board.bin.flashup-nobody"})
    dir.write(name, bytes_of("left"));
  fs::create_hard_link(dir.path() / ".board.bin.flashup-twin01", dir.path() / "twin");
  int held = open((dir.path() / ".board.bin.flashup-held01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0) << "as a live command holds its temporary file";
  std::set<std::string> kept = names_in(dir.path());
  kept.erase(".board.bin.flashup-AbC123");
  kept.erase(".board.bin.flashup-Zz9Zz9");
  if (geteuid() == 0)
    ASSERT_EQ(chown((dir.path() / ".board.bin.flashup-nobody").c_str(), nobody().pw_uid, nobody().pw_gid), 0);
  else
    kept.erase(".board.bin.flashup-nobody");

  flashup::write_file_atomically(flash, bytes_of("new"));
  close(held);
  EXPECT_EQ(names_in(dir.path()), kept);
  EXPECT_EQ(text_of(flash), "new");
}

// A link is followed only when it belongs to the user running the tool or to the owner of its folder, as the
// system does in shared folders: another user's link in a world-writable sticky folder is refused (the victim
// runs as root, the link is planted by nobody).
TEST(StagedFile, FollowsNoLinkPlantedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the victim runs as root and the link is planted as nobody";
  fixture::ScratchDir dir("planted");
  fs::permissions(dir.path(), fs::perms::all);
  fs::path secret = dir.write("secret", bytes_of("root only"));
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::path shared = dir.path() / "shared", own = dir.path() / "nobodys";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory(own);
  ASSERT_EQ(chown(own.c_str(), nobody().pw_uid, nobody().pw_gid), 0);
  ASSERT_EQ(as_nobody([&] {
              return symlink(secret.c_str(), (shared / "r.json").c_str()) == 0 &&
                             symlink("mine.json", (own / "r.json").c_str()) == 0
                         ? 0
                         : 1;
            }),
            0);
  fs::create_symlink(dir.path() / "root.json", shared / "root-link.json");

  std::string refused =
      error_of([&] { flashup::write_file_atomically(shared / "r.json", bytes_of("* * * * * root x")); });
  EXPECT_EQ(refused, fmt::format("{}: a symbolic link of user {} in a folder of user 0: not followed (only a link of "
                                 "your own or of the folder's owner is)",
                                 (shared / "r.json").string(), nobody().pw_uid));
  EXPECT_EQ(text_of(secret), "root only");
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  flashup::FileSet files;
  files.add("--report", shared / "r.json", flashup::FileUse::write);
  EXPECT_THROW(files.check(), flashup::UsageError);

  // The folder's owner's link and one's own are followed.
  EXPECT_EQ(error_of([&] { flashup::write_file_atomically(own / "r.json", bytes_of("a")); }), "");
  EXPECT_EQ(text_of(own / "mine.json"), "a");
  EXPECT_EQ(error_of([&] { flashup::write_file_atomically(shared / "root-link.json", bytes_of("b")); }), "");
  EXPECT_EQ(text_of(dir.path() / "root.json"), "b");
}

// A file the user cannot write is refused even in a folder they can write, and a file another user owns is
// never handed over: root keeps its owner, group and permissions, anyone else is refused.
TEST(StagedFile, AProtectedFileStaysProtected) {
  fixture::ScratchDir dir("protected");
  fs::permissions(dir.path(), fs::perms::all);
  fs::path locked = dir.write("locked.bin", bytes_of("old"));
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto refusal = [&] { return error_of([&] { flashup::write_file_atomically(locked, bytes_of("new")); }); };
  if (geteuid() != 0) {
    EXPECT_EQ(refusal(), locked.string() + ": cannot be written: Permission denied");
    EXPECT_EQ(text_of(locked), "old");
    return;
  }
  ASSERT_EQ(chown(locked.c_str(), nobody().pw_uid, nobody().pw_gid), 0);
  EXPECT_EQ(as_nobody([&] { return refusal() == locked.string() + ": cannot be written: Permission denied" ? 0 : 1; }),
            0);
  fs::path theirs = dir.write("theirs.bin", bytes_of("old"));
  fs::permissions(theirs, fs::perms::all);
  EXPECT_EQ(as_nobody([&] {
              return error_of([&] { flashup::write_file_atomically(theirs, bytes_of("new")); }) ==
                             theirs.string() + ": belongs to user 0: a new file in its place would belong to you"
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(text_of(locked), "old");
  EXPECT_EQ(text_of(theirs), "old");

  fs::path flash = dir.write("board.bin", bytes_of("old"));
  ASSERT_EQ(chown(flash.c_str(), nobody().pw_uid, nobody().pw_gid), 0);
  fs::permissions(flash, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  flashup::write_file_atomically(flash, bytes_of("new"));
  struct stat st {};
  ASSERT_EQ(stat(flash.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody().pw_uid);
  EXPECT_EQ(st.st_gid, nobody().pw_gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(text_of(flash), "new");
}

TEST(FileSet, RefusesAnOutputThatIsAnotherFileOfTheCommand) {
  fixture::ScratchDir dir("fileset");
  fs::path image = dir.write("update.elf", bytes_of("elf"));
  fs::path flash = dir.write("board.bin", bytes_of("flash"));
  fs::create_symlink("board.bin", dir.path() / "link.bin");
  fs::create_hard_link(dir.write("twin.bin", bytes_of("twin")), dir.path() / "hard.bin");
  fs::create_symlink("new.json", dir.path() / "to-new.json");
  fs::create_directory(dir.path() / "sub");
  ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::path d = dir.path();
  using flashup::FileUse;
  struct File {
    const char* option;
    fs::path path;
    FileUse use;
  };
  struct Case {
    std::vector<File> files;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {{{"IMAGE", image, FileUse::read},
        {"--flash", flash, FileUse::read_write},
        {"--report", d / "run.json", FileUse::write}},
       ""},
      {{{"IMAGE", image, FileUse::read}, {"--program", image, FileUse::read}}, ""},
      {{{"--console", d / "pipe", FileUse::write}}, ""},
      {{{"--flash", flash, FileUse::read_write}, {"--report", flash, FileUse::write}},
       "--report " + flash.string() + ": the same file as --flash"},
      {{{"--flash", flash, FileUse::read_write}, {"--console", d / "link.bin", FileUse::write}},
       "the same file as --flash"},
      {{{"--summary", d / "hard.bin", FileUse::write}}, "hard.bin: has 2 names (hard links)"},
      {{{"IMAGE", image, FileUse::read}, {"--report", d / "sub" / ".." / "update.elf", FileUse::write}},
       "the same file as IMAGE"},
      {{{"--report", d / "new.json", FileUse::write}, {"--console", d / "sub" / ".." / "new.json", FileUse::write}},
       "the same file as --report"},
      {{{"--report", d / "to-new.json", FileUse::write}, {"--console", d / "new.json", FileUse::write}},
       "the same file as --report"},
      {{{"--report", d / "no" / "run.json", FileUse::write}}, "the folder " + (d / "no").string() + " does not exist"},
      {{{"--report", d / "update.elf" / "run.json", FileUse::write}}, "is not a folder"},
      {{{"--report", d / "sub", FileUse::write}}, "a folder, not a file"},
      {{{"--flash", d / "pipe", FileUse::read_write}}, "not a regular file"},
  };
  for (const Case& c : cases) {
    flashup::FileSet files;
    for (const File& f : c.files) files.add(f.option, f.path, f.use);
    std::string message;
    try {
      files.check();
    } catch (const flashup::UsageError& e) {
      message = e.what();
    }
    if (c.message.empty())
      EXPECT_EQ(message, "") << c.files.back().option;
    else
      EXPECT_NE(message.find(c.message), std::string::npos) << "expected: " << c.message << "\ngot: " << message;
  }
}

TEST(FileLock, OneCommandAtATimeOnAFlashFileWhetherOrNotItExistsYet) {
  fixture::ScratchDir dir("lock");
  fs::path flash = dir.write("board.bin", bytes_of("flash"));
  fs::create_symlink("board.bin", dir.path() / "link.bin");
  fs::path absent = dir.path() / "new.bin";
  auto refusal = [](const fs::path& path) -> std::string {
    try {
      flashup::FileLock second("--flash", path);
    } catch (const flashup::UsageError& e) {
      return e.what();
    }
    return "";
  };
  {
    flashup::FileLock first("--flash", flash);
    EXPECT_NE(refusal(flash).find("another flashup command is using this flash file"), std::string::npos);
    EXPECT_NE(refusal(dir.path() / "link.bin").find("using this flash file"), std::string::npos);
  }
  EXPECT_EQ(refusal(flash), "");
  {
    flashup::FileLock first("--flash", absent);
    EXPECT_NE(refusal(absent).find("using a new flash file in the folder"), std::string::npos);
    EXPECT_EQ(refusal(flash), "") << "an existing file of the same folder stays free";
  }
  EXPECT_EQ(refusal(absent), "");
}

// A command that ends just as this one opens the flash file puts a new file in its place: the lock must then
// be on the new file, which a third command would open.
TEST(FileLock, HoldsTheFileInPlaceWhenItWasReplacedJustBeforeTheLock) {
  fixture::ScratchDir dir("relock");
  fs::path flash = dir.write("board.bin", bytes_of("old"));
  shim::before_flock = [&] { flashup::write_file_atomically(flash, bytes_of("new")); };
  flashup::FileLock first("--flash", flash);
  EXPECT_EQ(shim::before_flock, nullptr);
  try {
    flashup::FileLock third("--flash", flash);
    ADD_FAILURE() << "a second lock on the file in place was granted";
  } catch (const flashup::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("another flashup command is using this flash file"), std::string::npos);
  }
}

}  // namespace
