// What the Linux implementation of SystemIo shares between its files
// (file_linux.cpp, devices_linux.cpp).
#ifndef BYTEPUT_FILE_LINUX_H_
#define BYTEPUT_FILE_LINUX_H_

#include "file.h"

namespace byteput {

// The descriptor of an open file, which its handle holds on Linux.
inline int descriptor(const File& file) {
  return static_cast<int>(file.handle);
}

}  // namespace byteput

#endif  // BYTEPUT_FILE_LINUX_H_
