// The program's entry: called once by the loader with the address of the update image.
#pragma once

#include <stdint.h>

extern "C" uint32_t updater_entry(uint32_t image);  // runs the whole update; returns 0 only when final_status does
