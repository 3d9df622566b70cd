#include "kernel_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace byteput {
namespace {

// A line of the file that getline reads into, freed when it goes out of
// scope.
struct LineRead {
  LineRead() = default;
  LineRead(const LineRead&) = delete;
  LineRead& operator=(const LineRead&) = delete;
  ~LineRead() { std::free(text); }
  char* text = nullptr;
  std::size_t capacity = 0;
};

// `line` cut at each blank: the table writes a blank within a field
// escaped.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char each : line) {
    if (each == ' ') {
      fields.emplace_back();
    } else {
      fields.back().push_back(each);
    }
  }
  return fields;
}

}  // namespace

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
  // An unmoved end pointer means no digits, which tells a missing number from a real 0.
  if (end == line.c_str()) return false;
  *number = read;
  return true;
}

int for_each_kernel_line(const std::string& path,
                         const std::function<bool(const std::string&)>& each) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(path.c_str(), "re"), std::fclose);
  if (!file) return errno;
  LineRead line;
  for (ssize_t length = 0;
       (length = ::getline(&line.text, &line.capacity, file.get())) >= 0;) {
    std::string text(line.text, static_cast<std::size_t>(length));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!each(text)) return 0;
  }
  if (!std::ferror(file.get())) return 0;
  return errno != 0 ? errno : EIO;
}

int for_each_mount(const std::string& path,
                   const std::function<bool(const MountLine&)>& each) {
  return for_each_kernel_line(path, [&each](const std::string& line) {
    std::vector<std::string> fields = fields_of(line);
    auto dash = std::find(fields.begin(), fields.end(), "-");
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (fields.size() < 5 || std::sscanf(fields[2].c_str(), "%u:%u",
                                         &major_number, &minor_number) != 2) {
      return true;
    }
    MountLine mount;
    mount.device = makedev(major_number, minor_number);
    mount.root = unescaped(fields[3]);
    mount.point = unescaped(fields[4]);
    if (fields.end() - dash >= 2) mount.type = unescaped(dash[1]);
    if (fields.end() - dash >= 3) mount.source = unescaped(dash[2]);
    if (fields.end() - dash >= 4) mount.options = dash[3];
    return each(mount);
  });
}

std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::strspn(field.c_str() + i + 1, "01234567") >= 3) {
      text.push_back(static_cast<char>(
          std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
      i += 3;
    } else if (field[i] == '\\' && i + 1 < field.size()) {
      text.push_back(field[++i]);
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

}  // namespace byteput
