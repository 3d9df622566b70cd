// The entry on Linux and other POSIX systems.
#include <atomic>
#include <csignal>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "control.h"
#include "file_io.h"
#include "progress.h"
#include "tool.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A stop signal within this long of the first is the same request sent
// twice: `timeout` signals the tool and then its process group, and a
// shell's Ctrl-C reaches every process of the job.
constexpr long kRepeatMs = 1000;

// The run's control and the system's calls, which the handlers reach: set
// before they are installed; the calls only while the run lasts.
byteput::CopyControl* run_control = nullptr;
std::atomic<byteput::SystemIo*> run_io{nullptr};

// The stop signal that came first, and when. Written by the handler
// alone, which no other stop signal interrupts (its mask holds them all).
volatile std::sig_atomic_t first_stop = 0;
timespec first_stop_at{};

// Sets `handler` for `signal`; `before`, where given, gets the action it
// had.
void handle(int signal, void (*handler)(int), int flags,
            struct sigaction* before = nullptr) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (int each : kStopSignals) sigaddset(&action.sa_mask, each);
  sigaction(signal, &action, before);
}

long ms_between(const timespec& earlier, const timespec& later) {
  return (later.tv_sec - earlier.tv_sec) * 1000 +
         (later.tv_nsec - earlier.tv_nsec) / 1000000;
}

// The first stop signal stops the copy at its next block, and the tool
// ends with its line; one more after the grace ends the tool at once.
void on_stop(int signal) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (first_stop == 0) {
    first_stop = signal;
    first_stop_at = now;
    run_control->request_stop();
    return;
  }
  if (ms_between(first_stop_at, now) < kRepeatMs) return;
  // Taken by its default action once this handler returns.
  handle(signal, SIG_DFL, 0);
  raise(signal);
}

// A stopped tool ends by the signal that stopped it, after its line: its
// caller then knows it was stopped, and a shell running a script stops
// the script too, as it does for dd or cp.
void end_by_stop_signal() {
  if (first_stop == 0) return;
  int signal = first_stop;
  handle(signal, SIG_DFL, 0);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal);
  sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(signal);
}

// Once the run is over, its Io with it, a request has nothing to tell.
void on_progress_request(int /*signal*/) {
  if (byteput::SystemIo* io = run_io.load()) {
    byteput::report_progress(*run_control, *io);
  }
}

// Another program opens the destination of an append that holds it alone
// (its lease breaks). The copy asks the system before each write past the
// end it made (HeldEnd), so it needs the signal for nothing, and does not
// miss it where the caller blocked it; caught only so that its default,
// which ends the process, does not end the tool.
void on_end_wanted(int /*signal*/) {}

// Catches the stop signals; one that the caller left ignored stays
// ignored (nohup ignores SIGHUP). One call each: the handler goes in, and
// the ignoring comes back where it was there.
void catch_stop_signals() {
  for (int signal : kStopSignals) {
    struct sigaction before {};
    // Without SA_RESTART, so that a read waiting on a stream returns.
    handle(signal, on_stop, 0, &before);
    if (before.sa_handler == SIG_IGN) sigaction(signal, &before, nullptr);
  }
}

// Holds the lowest free number, `number`, with a file of the tool's own: an
// empty file in memory, held as a path only, so that a read or a write
// there fails as on a closed descriptor, and any name of the descriptor
// (/dev/stdin, a link to it, /proc/PID/fd/0) opens a file that SystemIo
// knows as none the caller gave. /dev/null where that cannot be had.
// Whether the number is held.
bool hold_number(int number) {
  int memory = ::memfd_create("closed standard descriptor", MFD_CLOEXEC);
  if (memory == number) {
    std::string name = "/proc/self/fd/" + std::to_string(number);
    int path = ::open(name.c_str(), O_PATH);
    // dup2 closes the memory file at the number; the path keeps it.
    bool held = path >= 0 && ::dup2(path, number) == number;
    if (path >= 0) ::close(path);
    if (held) return true;
    ::close(memory);
  } else if (memory >= 0) {
    ::close(memory);
  }
  return ::open("/dev/null", O_RDWR) == number;
}

// A caller may start the tool with standard input, output or error
// closed; the next file opened would then take that number, and the
// banner or a progress line would land in it. Each closed one is held
// first, before any file is opened. Returns which were closed, bit n for
// descriptor n.
unsigned open_standard_descriptors() {
  // One poll tells which of the three are closed (POLLNVAL).
  pollfd standard[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (::poll(standard, 3, 0) < 0) return 0;
  unsigned closed = 0;
  for (const pollfd& each : standard) {
    if ((each.revents & POLLNVAL) == 0) continue;
    closed |= 1U << each.fd;
    // Each is the lowest free number in turn; where not even /dev/null
    // can be had, nothing is left to keep the number.
    if (!hold_number(each.fd)) break;
  }
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned closed_at_start = open_standard_descriptors();
  // Static, as the handlers reach them: a stop signal may still come
  // while the process ends.
  static byteput::CopyControl control;
  static byteput::SystemIo io(control, closed_at_start);
  run_control = &control;
  run_io = &io;
  // A write past the file-size limit or into a closed pipe is to fail and be
  // reported, not to end the process: the status is always the copy's.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  catch_stop_signals();
  // As dd does, SIGUSR1 asks for a progress line; the copy goes on.
  handle(SIGUSR1, on_progress_request, SA_RESTART);
  handle(SIGIO, on_end_wanted, SA_RESTART);
  int status = byteput::run_tool(argc, argv, control, io);
  run_io.store(nullptr);
  end_by_stop_signal();
  return status;
}
