#include "update/fpga_area.h"

int32_t prepare_fpga_area() { return 0; }
int32_t update_fpga_area() { return 1; }
