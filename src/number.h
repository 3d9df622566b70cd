// The tool's numbers: decimal, 0x hexadecimal or 0 octal, with a sign.
#ifndef BYTEPUT_NUMBER_H_
#define BYTEPUT_NUMBER_H_

#include <cstdint>

namespace byteput {

// How a text was read: whether it starts with a number, where the reading
// stopped (at its end where the number took all of it, at its start where
// it holds none), and whether a leading 0 made it octal.
struct Reading {
  bool found = false;
  const char* stopped_at = nullptr;
  bool octal = false;

  bool whole() const { return found && *stopped_at == '\0'; }
};

// Reads the number at the start of `text` into `*value`: blanks first, then
// an optional sign, then 0x/0X and hexadecimal digits, a 0 and octal
// digits, or decimal digits; whatever follows is ignored. This is what
// strtoll reads with base 0. A number out of range becomes the largest or
// smallest value. When `text` starts with no number, `*value` keeps what it
// had.
Reading read_number(const char* text, std::int64_t* value);

}  // namespace byteput

#endif  // BYTEPUT_NUMBER_H_
