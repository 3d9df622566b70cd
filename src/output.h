// Standard output, where the header, the usage text and the one line that
// ends a run go; and standard error, where a person sees what the line
// cannot say: the progress of a long copy and why a file cannot be opened.
// One implementation per platform: output_posix.cpp, output_win32.cpp.
#ifndef BYTEPUT_OUTPUT_H_
#define BYTEPUT_OUTPUT_H_

#include <cstddef>
#include <string>

namespace byteput {

// Writes `text`, whose lines end in "\n", to standard output, and lets it
// out at once: a tool stopped by a signal leaves what it printed.
void write_output(const std::string& text);

// Writes `size` bytes of `text` to standard error as they are. Safe in a
// signal handler.
void write_error(const char* text, std::size_t size);

// Whether standard error is a terminal, where a line can be rewritten.
bool error_is_terminal();

// The columns of the terminal on standard error now; 0 where it is none
// or does not tell.
std::size_t error_width();

}  // namespace byteput

#endif  // BYTEPUT_OUTPUT_H_
