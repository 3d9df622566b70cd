// The entry on Windows. The arguments arrive as Windows holds them, in
// UTF-16, so that a name outside the system's code page reaches the files
// intact; the tool carries them on as UTF-8.
#include <string>
#include <vector>

#include "text_win32.h"
#include "tool.h"

// Windows leaves wildcards to each program: this asks the C runtime's
// start-up code to expand * and ? in the arguments before wmain sees them.
extern "C" {
int _dowildcard = -1;
}

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(byteput::narrow(argv[i]));
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) {
    pointers.push_back(argument.c_str());
  }
  pointers.push_back(nullptr);
  return byteput::run_tool(argc, pointers.data());
}
