// Standard output and error on Windows. A console takes UTF-16, so that
// every name appears as typed whatever the console's code page; a file or
// a pipe gets UTF-8. Lines end in CR LF either way, as a program's text
// output does.
#include <windows.h>

#include <cstdio>

#include "file_io.h"
#include "text_win32.h"

namespace byteput {

namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

Fault last_fault() { return Fault::system(static_cast<int>(::GetLastError())); }

Fault write_to_console(HANDLE console, const std::string& text) {
  std::wstring wide;
  for (wchar_t c : widen(text)) {
    if (c == L'\n') wide += L'\r';
    wide += c;
  }
  DWORD written = 0;
  if (::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()),
                      &written, nullptr) == 0) {
    return last_fault();
  }
  return {};
}

// The file behind `handle`: its volume and index, where it has them.
bool identify(HANDLE handle, BY_HANDLE_FILE_INFORMATION* file) {
  return ::GetFileInformationByHandle(handle, file) != 0;
}

}  // namespace

Fault SystemIo::write_output(const std::string& text) {
  HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(console)) return write_to_console(console, text);
  // Standard output is in text mode: the runtime makes each LF CR LF.
  std::size_t put = std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) == 0 && put == text.size()) return {};
  // The runtime's WriteFile left its reason in the thread's last error.
  DWORD error = ::GetLastError();
  return Fault::system(
      static_cast<int>(error != 0 ? error : ERROR_WRITE_FAULT));
}

// One file where both handles are consoles, or lead to the same file of
// the same volume; pipes tell no index, and count as two.
bool SystemIo::output_is_error() {
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (output == error || (is_console(output) && is_console(error))) return true;
  BY_HANDLE_FILE_INFORMATION one{};
  BY_HANDLE_FILE_INFORMATION two{};
  if (!identify(output, &one) || !identify(error, &two)) return false;
  return one.dwVolumeSerialNumber == two.dwVolumeSerialNumber &&
         one.nFileIndexHigh == two.nFileIndexHigh &&
         one.nFileIndexLow == two.nFileIndexLow;
}

void SystemIo::write_error(const char* text, std::size_t size) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  std::string line(text, size);
  if (is_console(error)) {
    static_cast<void>(write_to_console(error, line));  // nowhere to tell
    return;
  }
  std::string crlf;
  for (char c : line) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  DWORD written = 0;
  ::WriteFile(error, crlf.data(), static_cast<DWORD>(crlf.size()), &written,
              nullptr);
}

bool SystemIo::error_is_terminal() {
  return is_console(::GetStdHandle(STD_ERROR_HANDLE));
}

std::size_t SystemIo::error_width() {
  CONSOLE_SCREEN_BUFFER_INFO console{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE),
                                   &console) == 0) {
    return 0;
  }
  return static_cast<std::size_t>(console.srWindow.Right -
                                  console.srWindow.Left + 1);
}

}  // namespace byteput
