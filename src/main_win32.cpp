// The entry on Windows. The arguments arrive as Windows holds them, in
// UTF-16, so that a name outside the system's code page reaches the files
// intact; the tool carries them on as UTF-8.
#include <algorithm>
#include <cstddef>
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
  std::vector<std::string> arguments(static_cast<std::size_t>(argc));
  std::transform(
      argv, argv + argc, arguments.begin(),
      [](const wchar_t* argument) { return byteput::narrow(argument); });
  std::vector<const char*> pointers(arguments.size() + 1, nullptr);
  std::transform(arguments.begin(), arguments.end(), pointers.begin(),
                 [](const std::string& argument) { return argument.c_str(); });
  return byteput::run_tool(argc, pointers.data());
}
