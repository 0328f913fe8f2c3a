// Whole-sector erase, write and verify, with their console lines, display texts and LED toggles.
#pragma once

#include <stdint.h>

int32_t sector_erase(int32_t index);                          // 1 when erased or already blank, 0 on failure
int32_t sector_write(int32_t index, uint32_t source);         // 1 when every word was programmed, 0 on failure
int32_t sector_verify(int32_t index, uint32_t source);        // 1 when the flash equals the source
// Write, verify, re-erase until it verifies; 0 when a write failed.
int32_t write_sector_until_verified(int32_t index, uint32_t source);
