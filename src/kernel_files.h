// The kernel's own files in /proc and /sys: a line or a number at a time,
// as the tool asks them what lies where and how the system writes back.
#ifndef BYTEPUT_KERNEL_FILES_H_
#define BYTEPUT_KERNEL_FILES_H_

#include <cstdint>
#include <functional>
#include <string>

namespace byteput {

// All of the kernel's file at `path`, up to 64 KiB: 0, or the system's
// code where it cannot be read.
int read_kernel_text(const std::string& path, std::string* text);

// The same; false where it cannot be read or is empty.
bool read_kernel_file(const std::string& path, std::string* text);

// The first line of the kernel's file at `path` that begins with `label`
// (the first line of all for ""), without the label and the line's end;
// false where the file cannot be read or has no such line.
bool read_kernel_line(const std::string& path, const char* label,
                      std::string* line);

// ... the decimal number at its start; false also where it has none.
bool read_kernel_number(const std::string& path, const char* label,
                        std::int64_t* number);

// Calls `each` with each line of the kernel's file at `path`, however
// long, without its line end, until it returns false: 0, or the system's
// code where the file cannot be read.
int for_each_kernel_line(const std::string& path,
                         const std::function<bool(const std::string&)>& each);

// A mount as a line of a mount table (/proc/<pid>/mountinfo) tells it: ID,
// parent, major:minor, root, mount point, options, optional fields, "-",
// type, source, the filesystem's options. The names are as the system
// has them, the table's escapes of blanks, tabs, line ends and
// backslashes (\040 for a blank) undone; the filesystem's options stay
// as the table writes them, since its escapes keep their parts apart (an
// overlay's layers).
struct MountLine {
  std::uint64_t device = 0;
  std::string root;
  std::string point;
  std::string type;
  std::string source;
  std::string options;
};

// Calls `each` with each mount of the table at `path` until it returns
// false: 0, or the system's code where the table cannot be read.
int for_each_mount(const std::string& path,
                   const std::function<bool(const MountLine&)>& each);

// `field` with the kernel's escapes undone: \ooo in octal, and a
// backslash before any other character (an overlay's "\:" in a layer's
// name) left out.
std::string unescaped(const std::string& field);

}  // namespace byteput

#endif  // BYTEPUT_KERNEL_FILES_H_
