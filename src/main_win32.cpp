// The entry on Windows. The arguments arrive as Windows holds them, in
// UTF-16, so that a name outside the system's code page reaches the files
// intact; the tool carries them on as UTF-8.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <windows.h>

#include "control.h"
#include "file_io.h"
#include "text_win32.h"
#include "tool.h"

// Windows leaves wildcards to each program: this asks the C runtime's
// start-up code to expand * and ? in the arguments before wmain sees them.
extern "C" {
int _dowildcard = -1;
}

namespace {

// A console event within this long of the first is the same request sent
// twice; one later than that ends the tool at once.
constexpr ULONGLONG kRepeatMs = 1000;

// The run's control, which the handler reaches: set before it is
// installed.
byteput::CopyControl* run_control = nullptr;

// The console event that stopped the copy, and when; -1 for none.
volatile LONG first_event = -1;
ULONGLONG first_event_at = 0;

// Ctrl-C, Ctrl-Break and closing the console stop the copy at its next
// block, and the tool ends with its line.
BOOL WINAPI on_console_event(DWORD event) {
  ULONGLONG now = ::GetTickCount64();
  if (::InterlockedCompareExchange(&first_event, static_cast<LONG>(event),
                                   -1) != -1) {
    // Windows runs each event's handler on a thread of its own; returning
    // FALSE hands a late one to the default handler, which ends the tool.
    ULONGLONG first = first_event_at;
    return first == 0 || now - first < kRepeatMs ? TRUE : FALSE;
  }
  first_event_at = now;
  run_control->request_stop();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // For a closing console, Windows ends the process once this returns;
  // waiting here lets the copy stop and the tool end first.
  ::Sleep(INFINITE);
  return TRUE;
}

// A tool stopped by Ctrl-C or Ctrl-Break ends, after its line, with the
// status that the console gives a process it ended so, as dd and cp do:
// the batch file or shell that started it then knows it was stopped.
int status_after(int status) {
  LONG event = first_event;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    return static_cast<int>(STATUS_CONTROL_C_EXIT);
  }
  return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Static: a signal may still come while the process ends.
  static byteput::CopyControl control;
  byteput::SystemIo io(control);
  run_control = &control;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  std::vector<std::string> arguments(static_cast<std::size_t>(argc));
  std::transform(
      argv, argv + argc, arguments.begin(),
      [](const wchar_t* argument) { return byteput::narrow(argument); });
  std::vector<const char*> pointers(arguments.size() + 1, nullptr);
  std::transform(arguments.begin(), arguments.end(), pointers.begin(),
                 [](const std::string& argument) { return argument.c_str(); });
  return status_after(byteput::run_tool(argc, pointers.data(), control, io));
}
