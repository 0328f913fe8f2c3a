// memcpy and memset for the board, where no C library is linked; the compiler
// emits calls to them for block copies and fills. Both move whole words where
// the destination is word-aligned (and, for a copy, the source too): a quarter
// of the stores of a byte loop. They are only used on RAM.
#include <stddef.h>
#include <stdint.h>

namespace {

// A word that may alias any object.
using alias_word = uint32_t __attribute__((may_alias));

bool word_aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

}  // namespace

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dest);
  const auto* s = static_cast<const uint8_t*>(src);
  while (n != 0 && !word_aligned(d)) {
    *d++ = *s++;
    --n;
  }
  if (word_aligned(s)) {
    for (; n >= 4; n -= 4, d += 4, s += 4) *reinterpret_cast<alias_word*>(d) = *reinterpret_cast<const alias_word*>(s);
  }
  while (n-- != 0) *d++ = *s++;
  return dest;
}

extern "C" void* memset(void* dest, int value, size_t n) {
  auto* d = static_cast<uint8_t*>(dest);
  auto byte = static_cast<uint8_t>(value);
  while (n != 0 && !word_aligned(d)) {
    *d++ = byte;
    --n;
  }
  alias_word word = byte * 0x01010101u;
  for (; n >= 4; n -= 4, d += 4) *reinterpret_cast<alias_word*>(d) = word;
  while (n-- != 0) *d++ = byte;
  return dest;
}
