// The entry on Linux and other POSIX systems.
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "progress.h"
#include "tool.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void handle(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// The first stop signal stops the copy at its next block, and the tool
// ends with its line; a second one ends the tool at once.
void on_stop(int /*signal*/) {
  byteput::request_stop();
  for (int signal : kStopSignals) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    if (now.sa_handler == on_stop) handle(signal, SIG_DFL, 0);
  }
}

void on_progress_request(int /*signal*/) { byteput::report_progress(); }

// A signal ignored by the caller stays ignored (nohup ignores SIGHUP).
bool ignored(int signal) {
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// A caller may start the tool with standard input, output or error
// closed; the next file opened would then take that number, and the
// banner or a progress line would land in it. Each closed one is opened
// on /dev/null first, before any file is.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null = ::open("/dev/null", O_RDWR);
    // open takes the lowest free number, which is this one; where even
    // /dev/null cannot be had, nothing is left to keep the number.
    if (null < 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  // A write past the file-size limit or into a closed pipe is to fail and be
  // reported, not to end the process: the status is always the copy's.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // Without SA_RESTART, so that a read waiting on a stream returns.
  for (int signal : kStopSignals) {
    if (!ignored(signal)) handle(signal, on_stop, 0);
  }
  // As dd does, SIGUSR1 asks for a progress line; the copy goes on.
  handle(SIGUSR1, on_progress_request, SA_RESTART);
  return byteput::run_tool(argc, argv);
}
