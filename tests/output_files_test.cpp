// Output files: written through links with their permissions kept, never half-written, never over another
// file of the same command, and a flash file held by one command at a time.
#include "host/output_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/byte_compare.h"
#include "tests/support/tool_run.h"
#include "host/numbers.h"

namespace {

namespace fs = std::filesystem;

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
    EXPECT_EQ(names_in(dir.path()).size(), 3u) << "the old file and two temporary files";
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

TEST(FileSet, RefusesAnOutputThatIsAnotherFileOfTheCommand) {
  fixture::ScratchDir dir("fileset");
  fs::path image = dir.write("update.elf", bytes_of("elf"));
  fs::path flash = dir.write("board.bin", bytes_of("flash"));
  fs::create_symlink("board.bin", dir.path() / "link.bin");
  fs::create_hard_link(flash, dir.path() / "hard.bin");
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
      {{{"IMAGE", image, FileUse::read}, {"--flash", flash, FileUse::read_write}, {"--report", d / "run.json", FileUse::write}}, ""},
      {{{"IMAGE", image, FileUse::read}, {"--program", image, FileUse::read}}, ""},
      {{{"--console", d / "pipe", FileUse::write}}, ""},
      {{{"--flash", flash, FileUse::read_write}, {"--report", flash, FileUse::write}}, "--report " + flash.string() + ": the same file as --flash"},
      {{{"--flash", flash, FileUse::read_write}, {"--console", d / "link.bin", FileUse::write}}, "the same file as --flash"},
      {{{"--flash", flash, FileUse::read_write}, {"--summary", d / "hard.bin", FileUse::write}}, "the same file as --flash"},
      {{{"IMAGE", image, FileUse::read}, {"--report", d / "sub" / ".." / "update.elf", FileUse::write}}, "the same file as IMAGE"},
      {{{"--report", d / "new.json", FileUse::write}, {"--console", d / "sub" / ".." / "new.json", FileUse::write}}, "the same file as --report"},
      {{{"--report", d / "to-new.json", FileUse::write}, {"--console", d / "new.json", FileUse::write}}, "the same file as --report"},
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

}  // namespace
