// The memory pool: a bump allocator over one fixed stretch of RAM; nothing is freed.
#pragma once

#include <stdint.h>

extern uint32_t pool_next;  // address of the next free byte; 0 until pool_init
extern uint32_t pool_end;   // address of the first byte past the pool

void pool_init(uint32_t base, uint32_t size);  // sets the pool to [base, base + size)
uint32_t pool_alloc(uint32_t n);               // a 4-aligned block of n bytes; stops the program when none is left
