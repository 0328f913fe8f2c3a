// memcpy and memset for the board, where no C library is linked; the compiler
// emits calls to them for block copies and fills.
#include <stddef.h>
#include <stdint.h>

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto* s = static_cast<const uint8_t*>(src);
  while (n-- != 0) *d++ = *s++;
  return dest;
}

extern "C" void* memset(void* dest, int value, size_t n) {
  auto* d = static_cast<uint8_t*>(dest);
  while (n-- != 0) *d++ = static_cast<uint8_t>(value);
  return dest;
}
