#include "update/final_status.h"

uint32_t final_status() { return 0; }
