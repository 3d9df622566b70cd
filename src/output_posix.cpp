// The system's standard output and error on POSIX: the bytes as they are, paths
// included.
#include <cerrno>

#include <sys/ioctl.h>
#include <unistd.h>

#include "file_io.h"

namespace byteput {

namespace {

// Writes all of `text` to `fd`; a stop signal, whose handler does not
// restart calls, must not cut a line short.
void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, text, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text += put;
    size -= static_cast<std::size_t>(put);
  }
}

}  // namespace

void SystemIo::write_output(const std::string& text) {
  write_all(1, text.data(), text.size());
}

void SystemIo::write_error(const char* text, std::size_t size) {
  write_all(2, text, size);
}

bool SystemIo::error_is_terminal() { return ::isatty(2) == 1; }

std::size_t SystemIo::error_width() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace byteput
