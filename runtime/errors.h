// The program's error codes: the one global error number, every code the program raises with its name, the
// fatal set, and the fatal stop.
#pragma once

#include <stdint.h>

extern uint32_t error_code;  // 0 when no error is pending; written by the flash driver and the update sequence

constexpr uint32_t err_none = 0;
constexpr uint32_t err_chip_not_identified = 4;  // the update sequence's code when flash_detect failed
constexpr uint32_t err_unknown_device = 12;      // no entry of the device table matches the chip
constexpr uint32_t err_program_bad = 19;         // word program completed, the word reads back wrong
constexpr uint32_t err_program_bad_late = 20;    // ... completed after the time limit, reads back wrong
constexpr uint32_t err_program_failed = 21;      // ... did not complete within the time limit
constexpr uint32_t err_erase_bad = 22;           // sector erase completed, the first word is not erased
constexpr uint32_t err_erase_bad_late = 23;      // ... completed after the time limit, first word not erased
constexpr uint32_t err_erase_failed = 24;        // ... did not complete within the time limit
constexpr uint32_t err_bad_sector = 26;          // erase asked for a sector the chip does not have

// The fatal set: 1-4 and 10-26; report_error halts on these.
constexpr bool error_is_fatal(uint32_t code) { return (code >= 1 && code <= 4) || (code >= 10 && code <= 26); }

// Every code the program raises, with the name the tools print for it.
struct error_code_name {
  uint32_t code;
  const char* name;
};
constexpr error_code_name error_code_names[] = {
    {err_none, "no error"},
    {err_chip_not_identified, "flash chip not identified"},
    {err_unknown_device, "unknown flash device"},
    {err_program_bad, "word program: wrong data"},
    {err_program_bad_late, "word program: late, wrong data"},
    {err_program_failed, "word program failed"},
    {err_erase_bad, "sector erase: first word not erased"},
    {err_erase_bad_late, "sector erase: late, first word not erased"},
    {err_erase_failed, "sector erase failed"},
    {err_bad_sector, "erase of a sector that does not exist"},
};

// The name of a code the program raises; null for any other.
constexpr const char* error_name(uint32_t code) {
  for (const error_code_name& e : error_code_names)
    if (e.code == code) return e.name;
  return nullptr;
}

// Stops the program with a message on the display and on both serial ports, then halts. Runtime code that
// cannot go on (the memory pool) calls it; the front panel (panel/error_report.cpp), which owns the display,
// carries it out.
[[noreturn]] void fatal_stop(const char* format, ...);
