/*
 * Converts flash faults between command-line text and FlashFault, with one table of forms driving
 * both directions. Parsing finds the form by name, splits the text at its colons, checks the
 * number of arguments and then reads each by its type; writing finds the form by kind and prints
 * the same arguments in the same order. A new fault therefore needs a table row, and its help text
 * by hand.
 */
#include "sim/nor/flash_fault_syntax.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "board/address_map.h"
#include "host/staged_file.h"

namespace sim {

namespace {

// What an argument of a fault names, for parsing and checking its range.
enum class Arg { offset, sector, bit, count };

// Only the first arg_count entries of args are used; one-argument forms repeat their type in the
// second place as filler.
struct FaultForm {
  FlashFaultKind kind;
  std::string_view name;
  std::array<Arg, 2> args;
  int arg_count;
};

constexpr std::array<FaultForm, 13> fault_forms{{
    {FlashFaultKind::stuck_bit, "stuck", {Arg::offset, Arg::bit}, 2},
    {FlashFaultKind::weak_sector, "weak", {Arg::sector, Arg::count}, 2},
    {FlashFaultKind::program_hang, "program-hang", {Arg::offset, Arg::offset}, 1},
    {FlashFaultKind::program_late, "program-late", {Arg::offset, Arg::offset}, 1},
    {FlashFaultKind::program_bad, "program-bad", {Arg::offset, Arg::offset}, 1},
    {FlashFaultKind::program_bad_late, "program-bad-late", {Arg::offset, Arg::offset}, 1},
    {FlashFaultKind::erase_hang, "erase-hang", {Arg::sector, Arg::sector}, 1},
    {FlashFaultKind::erase_late, "erase-late", {Arg::sector, Arg::sector}, 1},
    {FlashFaultKind::erase_bad, "erase-bad", {Arg::sector, Arg::sector}, 1},
    {FlashFaultKind::erase_bad_late, "erase-bad-late", {Arg::sector, Arg::sector}, 1},
    {FlashFaultKind::cut_after_write, "cut-write", {Arg::count, Arg::count}, 1},
    {FlashFaultKind::cut_in_program, "cut-program", {Arg::count, Arg::count}, 1},
    {FlashFaultKind::cut_in_erase, "cut-erase", {Arg::count, Arg::count}, 1},
}};

// The result is dereferenced without a test for the end, so each kind passed in must have a row in
// fault_forms.
const FaultForm& form_of(FlashFaultKind kind) {
  return *std::find_if(fault_forms.begin(), fault_forms.end(), [kind](const FaultForm& f) { return f.kind == kind; });
}

uint32_t parse_arg(std::string_view fault, std::string_view text, Arg arg) {
  // Builds the exception and leaves the throw to the caller, so each message begins with the
  // complete fault text.
  auto bad = [&](std::string_view why) {
    return std::invalid_argument(fmt::format("flash fault '{}': {}", fault, why));
  };
  std::optional<uint64_t> number = parse_number(text);
  if (!number) throw bad(fmt::format("'{}' is not a number", text));
  uint64_t value = *number;
  switch (arg) {
    case Arg::offset:
      // A physical address is reduced to an offset first, so the range and alignment checks below
      // serve both notations: with the flash at 0x50000000, 0x50000010 becomes 0x10.
      if (value >= flash_base && value - flash_base < flash_size) value -= flash_base;
      if (value >= flash_size) throw bad(fmt::format("{} is outside the 4 MiB flash", text));
      if (value % 2 != 0) throw bad(fmt::format("{} is not the address of a 16-bit word", text));
      break;
    case Arg::sector:
      if (value >= static_cast<uint64_t>(flash_sector_count))
        throw bad(fmt::format("sector {} does not exist (0 to {})", text, flash_sector_count - 1));
      break;
    case Arg::bit:
      if (value > 15) throw bad(fmt::format("bit {} is not a bit of a 16-bit word", text));
      break;
    case Arg::count:
      // The upper bound keeps the narrowing cast at the end lossless; zero is refused because
      // counts start at 1.
      if (value == 0 || value > std::numeric_limits<uint32_t>::max())
        throw bad(fmt::format("{} is not a count from 1", text));
      break;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

FlashFault parse_flash_fault(std::string_view text) {
  size_t colon = text.find(':');
  // Without a colon, substr takes the whole text as the name and the loop below collects no
  // arguments.
  std::string_view name = text.substr(0, colon);
  auto form =
      std::find_if(fault_forms.begin(), fault_forms.end(), [name](const FaultForm& f) { return f.name == name; });
  if (form == fault_forms.end())
    throw std::invalid_argument(fmt::format("flash fault '{}': unknown kind '{}' (see --help)", text, name));
  std::vector<std::string_view> args;
  while (colon != std::string_view::npos) {
    size_t next = text.find(':', colon + 1);
    // For "stuck:0x10:3" the colons at 5 and 10 give "0x10" and then "3". A trailing colon adds an
    // empty argument, which counts towards the total and is then refused as not a number.
    args.push_back(text.substr(colon + 1, next == std::string_view::npos ? next : next - colon - 1));
    colon = next;
  }
  if (static_cast<int>(args.size()) != form->arg_count)
    throw std::invalid_argument(fmt::format("flash fault '{}': {} takes {} argument{}", text, form->name,
                                            form->arg_count, form->arg_count == 1 ? "" : "s"));
  FlashFault fault{form->kind, 0, 0};
  for (int i = 0; i < form->arg_count; ++i) {
    Arg arg = form->args[static_cast<size_t>(i)];
    uint32_t value = parse_arg(text, args[static_cast<size_t>(i)], arg);
    // Offsets and sectors share where, bits and counts share count: stuck:0x10:3 gives where 0x10
    // and count 3. No form has two arguments for the same field, so neither overwrites the other.
    if (arg == Arg::offset || arg == Arg::sector)
      fault.where = value;
    else
      fault.count = value;
  }
  return fault;
}

// Writes a normal form that parse_flash_fault reads back to the same fault. Offsets come out in
// hex relative to the flash, so a fault given by physical address is printed with its offset, and
// sectors and counts come out in decimal.
std::string flash_fault_text(const FlashFault& fault) {
  const FaultForm& form = form_of(fault.kind);
  std::string text{form.name};
  for (int i = 0; i < form.arg_count; ++i) {
    switch (form.args[static_cast<size_t>(i)]) {
      case Arg::offset: text += fmt::format(":0x{:x}", fault.where); break;
      case Arg::sector: text += fmt::format(":{}", fault.where); break;
      case Arg::bit:
      case Arg::count: text += fmt::format(":{}", fault.count); break;
    }
  }
  return text;
}

std::string_view flash_fault_help() {
  return "Flash faults (KIND:ARG[:ARG]; numbers decimal or 0x hex; OFFSET is a byte offset in the\n"
         "flash or a physical address from 0x50000000, of a 16-bit word; SECTOR is 0 to 70):\n"
         "  stuck:OFFSET:BIT        bit BIT (0-15) of the word reads 0 for ever; a program that needs\n"
         "                          it at 1 and an erase of its sector never complete\n"
         "  weak:SECTOR:COUNT       the first COUNT writes of the sector after an erase do not hold:\n"
         "                          the first word written loses bit 0 when the next word is programmed\n"
         "  program-hang:OFFSET     a program of the word never completes (DQ5 sets)\n"
         "  program-late:OFFSET     a program of the word completes after the time limit\n"
         "  program-bad:OFFSET      a program of the word completes in time with bit 0 wrong\n"
         "  program-bad-late:OFFSET a program of the word completes late with bit 0 wrong\n"
         "  erase-hang:SECTOR       an erase of the sector never completes (DQ5 sets)\n"
         "  erase-late:SECTOR       an erase of the sector completes after the time limit\n"
         "  erase-bad:SECTOR        an erase completes in time, the first word reads 0xfffe\n"
         "  erase-bad-late:SECTOR   an erase completes late, the first word reads 0xfffe\n"
         "  cut-write:N             power cut right after the N-th flash write cycle\n"
         "  cut-program:N           power cut during the N-th word program\n"
         "  cut-erase:N             power cut during the N-th sector erase\n"
         "A power cut ends the run; the chip keeps what was done up to then (the seed chooses how\n"
         "far the interrupted operation got).\n";
}

}  // namespace sim
