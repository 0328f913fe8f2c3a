/*
 * Registers the image command with its two subcommands, build and list. Each one binds its options
 * to a shared argument object, and its callback turns the parsed strings into values inside
 * run_command, which also gets the caller's status. Build fills in the defaults, then checks the
 * whole set of files, and only then has the image written. List settles the load address and
 * checks that the image fits there before the image is listed.
 */
#include <filesystem>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "board/address_map.h"
#include "tools/commands/commands.h"
#include "tools/image/image_builder.h"
#include "tools/image/image_check.h"
#include "host/numbers.h"
#include "host/output_files.h"

namespace {

// The board's program that comes with flashup: beside the executable (the build tree's bin/), or in
// ../share/flashup/ of an installed one. Empty when there is none.
std::string bundled_program() {
  // The error_code overloads report a failure through ec instead of throwing, so a path that
  // cannot be examined counts as no program found.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // For an executable /opt/bin/flashup this tries /opt/bin/updater.elf first and then
  // /opt/share/flashup/updater.elf. The first regular file wins, so a program in the build tree
  // goes before an installed one.
  for (const auto& candidate : {exe.parent_path() / "updater.elf",
                                exe.parent_path().parent_path() / "share" / "flashup" / "updater.elf"})
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  return {};
}

// info and byte_order are kept apart from options, so that the callback can leave the defaults in
// options untouched when either is empty.
struct BuildArgs {
  flashup::BuildOptions options;
  std::string info;
  std::string byte_order;
};

void add_build(CLI::App& image, int& status) {
  auto* build =
      image.add_subcommand("build", "Write an update image: the board's program and the six payload sections");
  auto args = std::make_shared<BuildArgs>();
  // A reference into the shared object: the options below write straight into the BuildOptions
  // that the callback later passes on.
  auto& o = args->options;
  build->add_option("-o,--output", o.output, "The update image to write")->required()->type_name("IMAGE");
  build
      ->add_option("--program", o.program,
                   "The board's program (ELF32); default: the updater.elf installed with flashup")
      ->type_name("ELF");
  build->add_option("--boot", o.boot, "Boot loader (.boot); a legacy image header is added unless it has one")
      ->required()
      ->type_name("FILE");
  build->add_option("--fpga", o.fpga, "FPGA image (.fpga); a legacy image header is added unless it has one")
      ->required()
      ->type_name("FILE");
  build->add_option("--uboot", o.uboot, "Second boot stage (.uboot)")->required()->type_name("FILE");
  build->add_option("--linux", o.linux_image, "Kernel (.linux)")->required()->type_name("FILE");
  build->add_option("--rom", o.rom, "Root file system (.rom)")->required()->type_name("FILE");
  build->add_option("--info", args->info, "The .info section (default: \"CODE OK\" padded with NUL bytes to 16)")
      ->type_name("FILE");
  // The check admits only these two words, which is why the callback can take everything other
  // than big as little.
  build->add_option("--byte-order", args->byte_order, "Byte order of the ELF headers (default: the program's)")
      ->check(CLI::IsMember({"little", "big"}));
  build->callback([args, &status] {
    run_command(status, "flashup image build", [&] {
      auto& o = args->options;
      if (!args->info.empty()) o.info = args->info;
      if (!args->byte_order.empty())
        o.order = args->byte_order == "big" ? flashup::ByteOrder::big : flashup::ByteOrder::little;
      // The search runs only when --program was not given, and before the file set is filled, so
      // the bundled program is checked like one named by the user.
      if (o.program.empty()) o.program = bundled_program();
      if (o.program.empty())
        throw flashup::UsageError("--program is required: no updater.elf is installed with this flashup");
      // Every input and the output go into one set, each with its use, and check() runs before
      // build_image_file. A set that it refuses therefore stops the command before any building
      // starts.
      flashup::FileSet files;
      files.add("--program", o.program, flashup::FileUse::read);
      files.add("--boot", o.boot, flashup::FileUse::read);
      files.add("--fpga", o.fpga, flashup::FileUse::read);
      files.add("--uboot", o.uboot, flashup::FileUse::read);
      files.add("--linux", o.linux_image, flashup::FileUse::read);
      files.add("--rom", o.rom, flashup::FileUse::read);
      files.add("--info", args->info, flashup::FileUse::read);
      files.add("--output", o.output, flashup::FileUse::write);
      files.check();
      flashup::build_image_file(o);
      return exit_ok;
    });
  });
}

// load_addr is kept as text and parsed in the callback, where a bad number can be reported under
// the option's name. Empty selects default_image_addr.
struct ListArgs {
  std::string image;
  std::string load_addr;
  bool json = false;
};

void add_list(CLI::App& image, int& status) {
  auto* list = image.add_subcommand("list", "Show the program's section listing of an image and check its payload");
  auto args = std::make_shared<ListArgs>();
  list->footer("Exit status: 0 the image is fit for an update, 1 it is not (the reason on the last line),\n"
               "2 the file cannot be read or is not a valid image.");
  list->add_option("IMAGE", args->image, "The update image")->required()->type_name("FILE");
  list->add_option("--load-addr", args->load_addr, "Where the loader places the image (default 0x01000000)")
      ->type_name("ADDR");
  list->add_flag("--json", args->json, "Print the same as JSON (docs/schema/image_list.json)");
  list->callback([args, &status] {
    run_command(status, "flashup image list", [&] {
      uint32_t addr = default_image_addr;
      if (!args->load_addr.empty()) addr = flashup::parse_u32(args->load_addr, "--load-addr");
      // An image that cannot fit the RAM at its load address is refused before it is read.
      flashup::check_image_fits(args->image, addr);
      // Messages are collected first so that the command's name can be put before them once, and
      // nothing is written to stderr when there are none.
      std::ostringstream err;
      // The first flag is true only when stdout is a terminal and --json is absent, so piped
      // output and JSON are never treated as terminal output. The returned value becomes the
      // command's exit status.
      int listed =
          flashup::list_image(args->image, addr, std::cout, err, isatty(STDOUT_FILENO) != 0 && !args->json, args->json);
      if (!err.str().empty()) std::cerr << "flashup image list: " << err.str();
      return listed;
    });
  });
}

}  // namespace

void add_image_commands(CLI::App& app, int& status) {
  auto* image = app.add_subcommand("image", "Build or inspect update images");
  // Exactly one subcommand must follow, so a bare image command is a usage error instead of doing
  // nothing.
  image->require_subcommand(1);
  add_build(*image, status);
  add_list(*image, status);
}
