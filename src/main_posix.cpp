// The entry on Linux and other POSIX systems.
#include <csignal>

#include "tool.h"

int main(int argc, char** argv) {
  // A write past the file-size limit or into a closed pipe is to fail and be
  // reported, not to end the process: the status is always the copy's.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  return byteput::run_tool(argc, argv);
}
