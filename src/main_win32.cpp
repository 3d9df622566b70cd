// The entry on Windows. The arguments arrive as Windows holds them, in
// UTF-16, so that a name outside the system's code page reaches the files
// intact; the tool carries them on as UTF-8.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <windows.h>

#include "progress.h"
#include "text_win32.h"
#include "tool.h"

// Windows leaves wildcards to each program: this asks the C runtime's
// start-up code to expand * and ? in the arguments before wmain sees them.
extern "C" {
int _dowildcard = -1;
}

namespace {

// Ctrl-C, Ctrl-Break and closing the console stop the copy at its next
// block, and the tool ends with its line; a second one ends it at once.
BOOL WINAPI on_console_event(DWORD event) {
  static bool stopping = false;
  if (stopping) return FALSE;
  stopping = true;
  byteput::request_stop();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // For a closing console, Windows ends the process once this returns;
  // waiting here lets the copy stop and the tool end first.
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  std::vector<std::string> arguments(static_cast<std::size_t>(argc));
  std::transform(
      argv, argv + argc, arguments.begin(),
      [](const wchar_t* argument) { return byteput::narrow(argument); });
  std::vector<const char*> pointers(arguments.size() + 1, nullptr);
  std::transform(arguments.begin(), arguments.end(), pointers.begin(),
                 [](const std::string& argument) { return argument.c_str(); });
  return byteput::run_tool(argc, pointers.data());
}
