#include "flash/sector.h"

int32_t sector_erase(int32_t) { return 1; }
int32_t sector_write(int32_t, uint32_t) { return 1; }
int32_t sector_verify(int32_t, uint32_t) { return 1; }
int32_t write_sector_until_verified(int32_t, uint32_t) { return 1; }
