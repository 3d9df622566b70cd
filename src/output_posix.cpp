// Standard output and error on POSIX: the bytes as they are, paths
// included.
#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

#include "output.h"

namespace byteput {

void write_output(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_error(const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(2, text, size);
    if (put <= 0) return;
    text += put;
    size -= static_cast<std::size_t>(put);
  }
}

bool error_is_terminal() { return ::isatty(2) == 1; }

std::size_t error_width() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace byteput
