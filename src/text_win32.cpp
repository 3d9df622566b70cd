/*
 * Converts names between UTF-16 and 8-bit text one code point at a time, keeping no state between
 * calls. narrow joins surrogate pairs before it encodes, and widen decodes through next_point,
 * which moves the shared position on, then splits large code points into pairs again.
 */
#include "text_win32.h"

#include <cstdint>

namespace byteput {
namespace {

bool is_high_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A lone surrogate takes the three-byte branch like its neighbours: 0xD800 becomes ED A0 80.
void append_utf8(std::uint32_t point, std::string* text) {
  auto byte = [text](std::uint32_t value) {
    text->push_back(static_cast<char>(value));
  };
  if (point < 0x80) {
    byte(point);
  } else if (point < 0x800) {
    byte(0xC0 | (point >> 6));
    byte(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    byte(0xE0 | (point >> 12));
    byte(0x80 | ((point >> 6) & 0x3F));
    byte(0x80 | (point & 0x3F));
  } else {
    byte(0xF0 | (point >> 18));
    byte(0x80 | ((point >> 12) & 0x3F));
    byte(0x80 | ((point >> 6) & 0x3F));
    byte(0x80 | (point & 0x3F));
  }
}

void append_utf16(std::uint32_t point, std::wstring* wide) {
  if (point < 0x10000) {
    wide->push_back(static_cast<wchar_t>(point));
    return;
  }
  // The 20 bits left are split in halves: U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
  point -= 0x10000;
  wide->push_back(static_cast<wchar_t>(0xD800 + (point >> 10)));
  wide->push_back(static_cast<wchar_t>(0xDC00 + (point & 0x3FF)));
}

// The code point whose encoding starts at text[*at], or U+FFFD for a byte
// that starts none; moves *at past what it read.
std::uint32_t next_point(const std::string& text, std::size_t* at) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  auto lead = static_cast<unsigned char>(text[*at]);
  ++*at;
  std::size_t more = 0;
  std::uint32_t point = 0;
  std::uint32_t least = 0;
  if (lead < 0x80) return lead;
  if ((lead & 0xE0) == 0xC0) {
    more = 1;
    point = lead & 0x1Fu;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    more = 2;
    point = lead & 0x0Fu;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    more = 3;
    point = lead & 0x07u;
    least = 0x10000;
  } else {
    return kReplacement;
  }
  // A failed sequence leaves *at just past its lead byte, so the bytes after it are decoded
  // afresh.
  if (text.size() - *at < more) return kReplacement;
  for (std::size_t i = 0; i < more; ++i) {
    auto next = static_cast<unsigned char>(text[*at + i]);
    if ((next & 0xC0) != 0x80) return kReplacement;
    point = (point << 6) | (next & 0x3Fu);
  }
  // `least` refuses overlong forms, such as C0 80 for zero. Surrogates pass, since narrow writes
  // them.
  if (point < least || point > 0x10FFFF) return kReplacement;
  *at += more;
  return point;
}

}  // namespace

std::string narrow(const wchar_t* wide) {
  std::string text;
  for (std::size_t i = 0; wide[i] != L'\0'; ++i) {
    auto unit = static_cast<std::uint32_t>(wide[i]);
    // Looking one unit ahead stays within the string: at its last unit this reads the terminator,
    // which is no low surrogate.
    if (is_high_surrogate(unit) &&
        is_low_surrogate(static_cast<std::uint32_t>(wide[i + 1]))) {
      auto low = static_cast<std::uint32_t>(wide[++i]);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(unit, &text);
  }
  return text;
}

std::wstring widen(const std::string& text) {
  std::wstring wide;
  for (std::size_t at = 0; at < text.size();) {
    append_utf16(next_point(text, &at), &wide);
  }
  return wide;
}

}  // namespace byteput
