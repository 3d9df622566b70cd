// Standard output, the tool's only output: the header, the usage text and
// the one line that ends a run. One implementation per platform:
// output_posix.cpp, output_win32.cpp.
#ifndef BYTEPUT_OUTPUT_H_
#define BYTEPUT_OUTPUT_H_

#include <string>

namespace byteput {

// Writes `text`, whose lines end in "\n", to standard output.
void write_output(const std::string& text);

}  // namespace byteput

#endif  // BYTEPUT_OUTPUT_H_
