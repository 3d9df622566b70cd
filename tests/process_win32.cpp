// Starting the built program on Windows: CreateProcess with a pipe for its
// output, the command line written the way the C runtime splits it.
#include <windows.h>

#include <string>
#include <vector>

#include "support.h"
#include "text_win32.h"

namespace byteput_test {

const int kReadFault = ERROR_READ_FAULT;
namespace {

// Quotes an argument only where the runtime would otherwise split or change
// it, so that * and ? in a bare argument still reach the runtime's wildcard
// expansion.
std::string command_line_argument(const std::string& argument) {
  if (!argument.empty() &&
      argument.find_first_of(" \t\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double before a quote, and the quote is escaped.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

std::string read_handle(HANDLE handle) {
  std::string bytes;
  char block[4096];
  DWORD got = 0;
  while (::ReadFile(handle, block, sizeof block, &got, nullptr) && got > 0) {
    bytes.append(block, got);
  }
  return bytes;
}

// The output with each CR LF made LF, or marked when any line ends in a
// bare LF.
std::string without_carriage_returns(const std::string& raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) {
      return "<a line ends without CR>" + raw;
    }
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return text;
}

}  // namespace

int exit_status(int tool_status) { return tool_status; }

ToolRun run_program_raw(const std::vector<std::string>& arguments,
                        const std::string& folder) {
  std::string command = command_line_argument(BYTEPUT_TOOL);
  for (const std::string& argument : arguments) {
    command += " " + command_line_argument(argument);
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) {
    return {"<pipe failed>", -1, ""};
  }
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  // The command line as Windows holds it, so that every name arrives.
  std::wstring wide_command = byteput::widen(command);
  // Wine now and then fails to start a program at all: that start alone
  // is tried again.
  bool started = false;
  for (int tries = 0; !started && tries < 3; ++tries) {
    started = ::CreateProcessW(nullptr, &wide_command[0], nullptr, nullptr,
                               TRUE, 0, nullptr, byteput::widen(folder).c_str(),
                               &startup, &process) != 0;
  }
  ::CloseHandle(write_end);
  if (!started) {
    ::CloseHandle(read_end);
    return {"<CreateProcess failed>", -1, ""};
  }
  ToolRun run;
  run.output = read_handle(read_end);
  ::CloseHandle(read_end);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  run.status = static_cast<int>(code);
  return run;
}

ToolRun run_program(const std::vector<std::string>& arguments,
                    const std::string& folder) {
  ToolRun run = run_program_raw(arguments, folder);
  run.output = without_carriage_returns(run.output);
  return run;
}

}  // namespace byteput_test
