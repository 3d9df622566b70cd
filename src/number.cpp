#include "number.h"

#include <cstdint>
#include <limits>

namespace byteput {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The digit's value in `base`, or -1 when it is no digit there.
int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

}  // namespace

// Our own reader rather than strtoll, whose C runtimes disagree at the
// edges (Microsoft's reads nothing from "0x"); this one reads as glibc's.
Reading read_number(const char* text, std::int64_t* value) {
  const char* next = text;
  while (is_blank(*next)) ++next;
  bool negative = *next == '-';
  if (*next == '-' || *next == '+') ++next;

  int base = 10;
  if (next[0] == '0' && (next[1] == 'x' || next[1] == 'X') &&
      digit_value(next[2], 16) >= 0) {
    base = 16;
    next += 2;
  } else if (next[0] == '0') {
    base = 8;
  }
  if (digit_value(*next, base) < 0) return {false, text, false};

  // The magnitude, up to one past the largest; beyond that it clamps.
  const std::uint64_t largest =
      std::uint64_t{std::numeric_limits<std::int64_t>::max()} +
      (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  const char* digits = next;
  for (int digit = 0; (digit = digit_value(*next, base)) >= 0; ++next) {
    auto wide = static_cast<std::uint64_t>(digit);
    auto radix = static_cast<std::uint64_t>(base);
    magnitude = magnitude > (largest - wide) / radix ? largest
                                                     : magnitude * radix + wide;
  }
  if (!negative) {
    *value = static_cast<std::int64_t>(magnitude);
  } else if (magnitude == largest) {
    *value = std::numeric_limits<std::int64_t>::min();
  } else {
    *value = -static_cast<std::int64_t>(magnitude);
  }
  // A leading 0 and a digit after it: octal, as C reads it.
  return {true, next, base == 8 && next - digits > 1};
}

}  // namespace byteput
