// The system's standard output and error on POSIX: the bytes as they are, paths
// included.
#include <cerrno>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.h"

namespace byteput {

namespace {

// Writes all of `text` to `fd`; a stop signal, whose handler does not
// restart calls, must not cut a line short, and a descriptor that the
// caller left non-blocking is waited for while its reader is behind. The
// system's code where not all of it went, 0 where it did.
int write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, text, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {  // EWOULDBLOCK too, on Linux
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
      return errno;
    }
    if (put < 0) return errno;
    if (put == 0) return EIO;
    text += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

}  // namespace

Fault SystemIo::write_output(const std::string& text) {
  return Fault::system(write_all(1, text.data(), text.size()));
}

// One file where both descriptors lead to the same inode: a terminal, a
// file or a pipe that 2>&1 shares. One that cannot be looked at counts as
// the same, so that nothing is told twice where nobody can tell.
bool SystemIo::output_is_error() {
  struct stat output {};
  struct stat error {};
  if (::fstat(1, &output) != 0 || ::fstat(2, &error) != 0) return true;
  return output.st_dev == error.st_dev && output.st_ino == error.st_ino;
}

void SystemIo::write_error(const char* text, std::size_t size) {
  static_cast<void>(write_all(2, text, size));  // nowhere left to tell
}

bool SystemIo::error_is_terminal() { return ::isatty(2) == 1; }

std::size_t SystemIo::error_width() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace byteput
