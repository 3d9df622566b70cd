// Windows holds names in UTF-16; the tool carries them as 8-bit text. This
// is UTF-8, and a lone surrogate, which Windows allows in a name, is
// carried as UTF-8 would carry its code point (the encoding called WTF-8),
// so that every name comes back exactly as it was.
#ifndef BYTEPUT_TEXT_WIN32_H_
#define BYTEPUT_TEXT_WIN32_H_

#include <string>

namespace byteput {

std::string narrow(const wchar_t* wide);

// Bytes that are no such encoding become U+FFFD each.
std::wstring widen(const std::string& text);

}  // namespace byteput

#endif  // BYTEPUT_TEXT_WIN32_H_
