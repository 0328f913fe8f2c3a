// The program's error codes: their numbers, the fatal set and what each means, in one table that the program's
// flash driver and update sequence take their numbers from and the host tools print names from.
#pragma once

#include <stdint.h>

constexpr uint32_t err_chip_not_identified = 4;  // the update sequence's code when flash_detect fails
constexpr uint32_t err_unknown_device = 12;      // flash_detect: no chip table entry for the device word
constexpr uint32_t err_program_bad = 19;         // word program: done, but the word read back differs
constexpr uint32_t err_program_bad_late = 20;    // word program: time limit, then done, read back differs
constexpr uint32_t err_program_failed = 21;      // word program: time limit, never done
constexpr uint32_t err_erase_bad = 22;           // sector erase: done, but the first word is not erased
constexpr uint32_t err_erase_bad_late = 23;      // sector erase: time limit, then done, first word not erased
constexpr uint32_t err_erase_failed = 24;        // sector erase: time limit, never done
constexpr uint32_t err_bad_sector = 26;          // sector erase: index outside the chip

struct error_code_entry {
  uint32_t code;
  const char* name;
};

constexpr error_code_entry error_code_table[] = {
    {err_chip_not_identified, "flash chip not identified"},
    {err_unknown_device, "flash chip not in the table"},
    {err_program_bad, "word program failed: read back differs"},
    {err_program_bad_late, "word program failed after the time limit: read back differs"},
    {err_program_failed, "word program failed: time limit exceeded"},
    {err_erase_bad, "sector erase failed: sector not erased"},
    {err_erase_bad_late, "sector erase failed after the time limit: sector not erased"},
    {err_erase_failed, "sector erase failed: time limit exceeded"},
    {err_bad_sector, "sector index out of range"},
};

// The fatal set: 1-4 and 10-26.
constexpr bool error_code_fatal(uint32_t code) { return (code >= 1 && code <= 4) || (code >= 10 && code <= 26); }

// What an error code means; "" for 0 and "unknown" for a code the program never raises.
constexpr const char* error_code_name(uint32_t code) {
  if (code == 0) return "";
  for (const error_code_entry& e : error_code_table)
    if (e.code == code) return e.name;
  return "unknown";
}
