// The kernel's own files in /proc and /sys: a line or a number at a time,
// as the tool asks them what lies where and how the system writes back.
#ifndef BYTEPUT_KERNEL_FILES_H_
#define BYTEPUT_KERNEL_FILES_H_

#include <cstdint>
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

}  // namespace byteput

#endif  // BYTEPUT_KERNEL_FILES_H_
