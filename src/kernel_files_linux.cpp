#include "kernel_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace byteput {

// Up to 64 KiB: the largest file the tool reads (/proc/meminfo) takes a
// few.
int read_kernel_text(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char block[4096];
  int error = 0;
  for (;;) {
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0 || text->size() > (std::size_t{64} << 10)) break;
    text->append(block, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return error;
}

bool read_kernel_file(const std::string& path, std::string* text) {
  return read_kernel_text(path, text) == 0 && !text->empty();
}

bool read_kernel_line(const std::string& path, const char* label,
                      std::string* line) {
  std::string text;
  if (!read_kernel_file(path, &text)) return false;
  std::size_t length = std::strlen(label);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, length, label) == 0) {
      *line = text.substr(start + length, end - start - length);
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool read_kernel_number(const std::string& path, const char* label,
                        std::int64_t* number) {
  std::string line;
  if (!read_kernel_line(path, label, &line)) return false;
  char* end = nullptr;
  std::int64_t read = std::strtoll(line.c_str(), &end, 10);
  if (end == line.c_str()) return false;
  *number = read;
  return true;
}

}  // namespace byteput
