#include "runtime/pool.h"

#include "board/board.h"
#include "runtime/errors.h"

PROGRAM_STATE uint32_t pool_next;
PROGRAM_STATE uint32_t pool_end;

void pool_init(uint32_t base, uint32_t size) {
  pool_next = base;
  pool_end = base + size;
}

uint32_t pool_alloc(uint32_t n) {
  if (pool_next == 0) fatal_stop("Memory error\n");
  uint32_t start = (pool_next + 3) & ~uint32_t{3};
  uint32_t end = start + n;
  pool_next = end;
  // A block may not reach pool_end itself: the pool's last byte is never handed out.
  if (end >= pool_end) fatal_stop("Out of memory %x %x", end, pool_end);
  return start;
}
