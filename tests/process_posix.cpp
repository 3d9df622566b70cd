// Starting the built program on POSIX: fork, exec, a pipe for its output.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace byteput_test {

const int kReadFault = EIO;
namespace {

// A faulty build must fail fast, not fill the machine or spin: the tool
// and a test's shell get soft limits far above what any test needs, a
// file of 16 GiB and a minute of processor time. A test that copies up to
// the largest position raises the first in its own shell.
void limit_the_child() {
  for (auto [resource, most] :
       {std::pair<int, rlim_t>{RLIMIT_FSIZE, rlim_t{16} << 30},
        std::pair<int, rlim_t>{RLIMIT_CPU, 60}}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) continue;
    limit.rlim_cur = std::min(limit.rlim_max, most);
    ::setrlimit(resource, &limit);
  }
}

ToolRun run_child(const std::vector<std::string>& argv,
                  const std::string& folder, int input = -1) {
  int out[2];
  if (::pipe(out) != 0) return {"<pipe failed>", -1, ""};
  pid_t child = ::fork();
  if (child == 0) {
    if (input >= 0) ::dup2(input, 0);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    limit_the_child();
    std::vector<char*> pointers(argv.size() + 1, nullptr);
    std::transform(argv.begin(), argv.end(), pointers.begin(),
                   [](const std::string& argument) {
                     return const_cast<char*>(argument.c_str());
                   });
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ToolRun run;
  run.output = read_descriptor(out[0]);
  ::close(out[0]);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                      : 1000 + WTERMSIG(wait_status);
  return run;
}

}  // namespace

// POSIX hands a parent only the low eight bits: 256 becomes 0, -1 becomes 255.
int exit_status(int tool_status) { return tool_status & 0xff; }

ToolRun run_program_raw(const std::vector<std::string>& arguments,
                        const std::string& folder) {
  std::vector<std::string> argv{BYTEPUT_TOOL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_child(argv, folder);
}

ToolRun run_program(const std::vector<std::string>& arguments,
                    const std::string& folder) {
  return run_program_raw(arguments, folder);
}

// The caller keeps ownership of input, which is not closed here. The child shares its file offset,
// so what it reads moves the caller's position too.
ToolRun run_program_with_input(const std::vector<std::string>& arguments,
                               const std::string& folder, int input) {
  std::vector<std::string> argv{BYTEPUT_TOOL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_child(argv, folder, input);
}

ToolRun run_in_shell(const std::string& command, const std::string& folder) {
  // The words after the command become $0 and $1, so the command reaches the tool as "$1".
  return run_child({"/bin/bash", "-c", command, "bash", BYTEPUT_TOOL}, folder);
}

// The result is a wait status, not an exit code; zero means success.
int shell(const std::string& command) { return std::system(command.c_str()); }

void unmount(const std::string& folder) {
  // A loop device lets go of its backing file a moment after it is
  // detached; till then only a lazy unmount takes the mount away.
  const std::string quoted = "'" + folder + "'";
  shell("umount " + quoted + " 2>/dev/null || umount -l " + quoted);
}

std::string first_line_of(const std::string& command) {
  std::string line;
  std::FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return line;
  char text[256] = {};
  // Takes at most 255 characters of the line; without output the result stays empty.
  if (std::fgets(text, sizeof text, out) != nullptr) line = text;
  ::pclose(out);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::int64_t allocated_bytes(const std::string& path) {
  struct stat status {};
  // st_blocks counts units of 512 bytes whatever the filesystem's block size, and holes add
  // nothing to it.
  return ::stat(path.c_str(), &status) == 0 ? status.st_blocks * 512 : -1;
}

}  // namespace byteput_test
