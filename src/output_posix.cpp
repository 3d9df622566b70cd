// Standard output on POSIX: the bytes as they are, paths included.
#include <cstdio>

#include "output.h"

namespace byteput {

void write_output(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace byteput
