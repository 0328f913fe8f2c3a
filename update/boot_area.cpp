#include "update/boot_area.h"

#include "board/board.h"

PROGRAM_STATE int32_t bootSize;
PROGRAM_STATE uint32_t boot_area_image;

int32_t prepare_boot_area() { return 0; }
int32_t update_boot_area() { return 1; }
