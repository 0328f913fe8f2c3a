#include "runtime/format.h"

namespace {

// At most this many characters are stored; the NUL goes right after them.
constexpr uint32_t max_length = format_buffer_size - 1;

constexpr uint32_t flag_left = 0x01;   // "-"
constexpr uint32_t flag_plus = 0x02;   // "+"
constexpr uint32_t flag_space = 0x04;  // " "
constexpr uint32_t flag_alt = 0x08;    // "#"
constexpr uint32_t flag_zero = 0x10;   // "0"

// The flag characters, in the order of their bits above.
constexpr char flag_chars[] = "-+ #0";

constexpr char lower_digits[] = "0123456789abcdef";
constexpr char upper_digits[] = "0123456789ABCDEF";

// The text built so far; characters past max_length are dropped.
struct output {
  char* buffer;
  uint32_t length;
};

void put(output* out, char c) {
  if (out->length < max_length) out->buffer[out->length++] = c;
}

void put_repeated(output* out, char c, uint32_t count) {
  while (count > 0 && out->length < max_length) {
    out->buffer[out->length++] = c;
    --count;
  }
}

void put_text(output* out, const char* text, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) put(out, text[i]);
}

uint32_t flag_bit(char c) {
  for (uint32_t i = 0; flag_chars[i] != '\0'; ++i)
    if (flag_chars[i] == c) return uint32_t{1} << i;
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at *cursor and moves the cursor past them.
uint32_t read_number(const char** cursor) {
  uint32_t value = 0;
  while (is_digit(**cursor)) value = value * 10 + static_cast<uint32_t>(*(*cursor)++ - '0');
  return value;
}

// A text of len characters in a field of width blanks ("c", "s", and "<NULL>").
void put_field(output* out, const char* text, uint32_t len, uint32_t width, uint32_t flags) {
  uint32_t fill = width > len ? width - len : 0;
  if ((flags & flag_left) == 0) put_repeated(out, ' ', fill);
  put_text(out, text, len);
  if ((flags & flag_left) != 0) put_repeated(out, ' ', fill);
}

// A number laid out as: blanks, sign, prefix, zeros of the width, zeros of the precision, digits, blanks.
// A value of 0 always shows its digit, also with precision 0.
void put_number(output* out, uint32_t value, uint32_t base, const char* digit_set, char sign, const char* prefix,
                uint32_t width, uint32_t precision, uint32_t flags) {
  char digits[32];
  uint32_t count = 0;
  do {
    digits[count++] = digit_set[value % base];
    value /= base;
  } while (value != 0);

  uint32_t prefix_len = 0;
  while (prefix[prefix_len] != '\0') ++prefix_len;
  uint32_t precision_zeros = precision > count ? precision - count : 0;
  uint32_t body = (sign != 0 ? 1 : 0) + prefix_len + precision_zeros + count;
  uint32_t fill = width > body ? width - body : 0;

  bool left = (flags & flag_left) != 0;
  bool zero_fill = !left && (flags & flag_zero) != 0;
  if (!left && !zero_fill) put_repeated(out, ' ', fill);
  if (sign != 0) put(out, sign);
  put_text(out, prefix, prefix_len);
  if (zero_fill) put_repeated(out, '0', fill);
  put_repeated(out, '0', precision_zeros);
  while (count > 0) put(out, digits[--count]);
  if (left) put_repeated(out, ' ', fill);
}

}  // namespace

int32_t vformat_text(char* buffer, const char* format, va_list args) {
  output out{buffer, 0};
  const char* cursor = format;
  while (*cursor != '\0') {
    if (*cursor != '%') {
      put(&out, *cursor++);
      continue;
    }
    ++cursor;

    uint32_t flags = 0;
    for (uint32_t bit = flag_bit(*cursor); bit != 0; bit = flag_bit(*++cursor)) flags |= bit;

    bool has_width = false;
    uint32_t width = 0;
    if (*cursor == '*') {
      int32_t value = va_arg(args, int);
      if (value < 0) flags |= flag_left;
      width = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
      has_width = true;
      ++cursor;
    } else if (is_digit(*cursor)) {
      width = read_number(&cursor);
      has_width = true;
    }

    bool has_precision = false;
    uint32_t precision = 0;
    if (*cursor == '.') {
      ++cursor;
      has_precision = true;
      if (*cursor == '*') {
        int32_t value = va_arg(args, int);
        precision = value < 0 ? 0 : static_cast<uint32_t>(value);
        ++cursor;
      } else {
        precision = read_number(&cursor);
      }
    }

    // All values are 32 bits: "l" and "q" change nothing, "h" keeps the low 16 bits.
    bool half = *cursor == 'h';
    if (half || *cursor == 'l' || *cursor == 'q') ++cursor;

    // A format that ends inside a conversion leaves a single "%".
    char conversion = *cursor;
    if (conversion == '\0') {
      put(&out, '%');
      break;
    }
    ++cursor;

    switch (conversion) {
      case 'd':
      case 'i': {
        int32_t value = va_arg(args, int);
        if (half) value = static_cast<int16_t>(value);
        char sign = value < 0 ? '-' : (flags & flag_plus) != 0 ? '+' : (flags & flag_space) != 0 ? ' ' : 0;
        uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
        put_number(&out, magnitude, 10, lower_digits, sign, "", width, precision, flags);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint32_t value = va_arg(args, unsigned);
        if (half) value &= 0xFFFF;
        bool alt = (flags & flag_alt) != 0;
        uint32_t base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
        const char* prefix = !alt || conversion == 'u' ? "" : conversion == 'o' ? "0" : conversion == 'x' ? "0x" : "0X";
        put_number(&out, value, base, conversion == 'X' ? upper_digits : lower_digits, 0, prefix, width, precision,
                   flags);
        break;
      }
      case 'p': {
        uint32_t value = va_arg(args, unsigned);
        if (!has_width) {
          width = 8;
          flags |= flag_zero;
        }
        put_number(&out, value, 16, lower_digits, 0, (flags & flag_alt) != 0 ? "0x" : "", width, precision, flags);
        break;
      }
      case 'c': {
        char c = static_cast<char>(va_arg(args, int));
        put_field(&out, &c, 1, width, flags);
        break;
      }
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text == nullptr) text = "<NULL>";
        uint32_t len = 0;
        while ((!has_precision || len < precision) && text[len] != '\0') ++len;
        put_field(&out, text, len, width, flags);
        break;
      }
      case 'n':
        *va_arg(args, int32_t*) = static_cast<int32_t>(out.length);
        break;
      case '%':
        put(&out, '%');
        break;
      default:
        // Not a conversion of this formatter: it shows as written, without flags, width and precision.
        put(&out, '%');
        put(&out, conversion);
        break;
    }
  }
  buffer[out.length] = '\0';
  return static_cast<int32_t>(out.length);
}

int32_t format_text(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t n = vformat_text(buffer, format, args);
  va_end(args);
  return n;
}
