// Standard output on Windows. A console takes UTF-16, so that every name
// appears as typed whatever the console's code page; a file or a pipe gets
// UTF-8. Lines end in CR LF either way, as a program's text output does.
#include <windows.h>

#include <cstdio>

#include "output.h"
#include "text_win32.h"

namespace byteput {

void write_output(const std::string& text) {
  HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(console, &mode)) {
    // Standard output is in text mode: the runtime makes each LF CR LF.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }
  std::wstring wide;
  for (wchar_t c : widen(text)) {
    if (c == L'\n') wide += L'\r';
    wide += c;
  }
  DWORD written = 0;
  ::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()),
                  &written, nullptr);
}

}  // namespace byteput
