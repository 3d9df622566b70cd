// Signals sent to the built program in the middle of a copy: a stop ends
// it with its line and gives back the room it reserved, SIGUSR1 asks for a
// progress line and the copy goes on, SIGKILL leaves at most a step of
// room behind. The copies read from a named pipe that the shell script
// holds open, so that each signal finds the tool waiting inside its copy.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control.h"
#include "file_io.h"
#include "progress.h"
#include "proxy_io.h"
#include "support.h"

namespace byteput_test {
namespace {

using byteput_test::operator<<;

constexpr std::int64_t kMiB = 1 << 20;

// A script that starts the tool ("$1") on the named pipe "feed" with
// ARGUMENTS, sends it 8 MiB of "part", waits until WRITTEN bytes of "d"
// are there, runs SIGNALLING with the tool's pid in $pid, closes the pipe
// and prints the tool's status. The tool's output goes to "out" and "err".
// With job control on, the shell does not start the tool with SIGINT
// ignored, as it would a background command otherwise.
std::string script(const std::string& arguments, std::int64_t written,
                   const std::string& signalling) {
  return "set -m\nhead -c " + std::to_string(8 * kMiB) +
         " /dev/urandom > part && printf 0123456789 > d && mkfifo feed\n"
         "\"$1\" feed d " +
         arguments +
         " > out 2> err & pid=$!\n"
         "exec 3> feed\n"
         "cat part >&3\n"
         "for i in $(seq 1000); do\n"
         "  [ $(stat -c %s d) -ge " +
         std::to_string(written) +
         " ] && break; sleep 0.01\n"
         "done\n" +
         signalling +
         "\n"
         "exec 3>&-\n"
         "wait $pid; echo $?\n";
}

// 12 MiB that arrive over about two seconds, into "d"; the tool's output
// goes to "out", and its standard error to the name that follows.
constexpr char kSlowFeed[] =
    "(for i in $(seq 12); do head -c 1M /dev/zero; sleep 0.15; done) | "
    "\"$1\" /dev/stdin d 0 12582912 > out 2> ";

struct StopSignal {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  int number;
};

// The line of a stopped copy, and what standard error says beside it.
constexpr char kStoppedLine[] =
    "BYTEPUT ERROR: cannot write destination file d (Interrupted system "
    "call)\n";
// "d" held 10 bytes, which the copy's first bytes overwrote.
std::string holds_first(std::int64_t bytes) {
  return "byteput: stopped; d holds the first " + std::to_string(bytes) +
         " B of the copy from offset 0 on; it is now " + std::to_string(bytes) +
         " B long\n";
}

class StopSignalTest : public ::testing::TestWithParam<StopSignal> {
 protected:
  ScratchFolder scratch_;
};

// A stream counted far beyond what arrives: the room ahead of the writes
// is reserved, and must go back when the signal stops the copy. What had
// arrived is written, and the tool then ends by the signal, so that its
// caller (a shell running a script) knows it was stopped.
TEST_P(StopSignalTest, EndsTheCopyWithItsLineAndThenBySignal) {
  ToolRun run = run_in_shell(
      script("0 1073741824", 4 * kMiB,
             std::string("kill -") + GetParam().name +
                 " $pid; for i in $(seq 300); do kill -0 $pid 2>/dev/null || "
                 "break; sleep 0.01; done"),
      scratch_.path());
  EXPECT_EQ(run.output, std::to_string(128 + GetParam().number) + "\n");
  EXPECT_EQ(body_of(read_file("out")), kStoppedLine);
  EXPECT_TRUE(read_file("d") == read_file("part")) << "destination differs";
  EXPECT_LE(allocated_bytes("d"), 9 * kMiB);
  EXPECT_EQ(notes_beside(read_file("out"), read_file("err")),
            holds_first(8 * kMiB));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(StopSignal{"INT", SIGINT},
                                           StopSignal{"TERM", SIGTERM},
                                           StopSignal{"HUP", SIGHUP}),
                         NameOf{});

class SignalTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
};

// Nothing can catch SIGKILL: what stays allocated past the bytes is the
// room reserved ahead of the writes, a step at most.
TEST_F(SignalTest, KilledGrowthLeavesAtMostAStepOfRoom) {
  ToolRun run = run_in_shell(
      script("0 1073741824", 4 * kMiB, "kill -KILL $pid"), scratch_.path());
  EXPECT_EQ(run.output, "137\n");
  EXPECT_LE(allocated_bytes("d"), (8 + 64 + 1) * kMiB);
}

TEST_F(SignalTest, ProgressRequestGetsALineAndTheCopyGoesOn) {
  ToolRun run = run_in_shell(
      script("0", 8 * kMiB,
             "kill -USR1 $pid; for i in $(seq 500); do [ -s err ] && break; "
             "sleep 0.01; done"),
      scratch_.path());
  EXPECT_EQ(run.output, "0\n");
  EXPECT_EQ(body_of(read_file("out")), injected_line(8 * kMiB, 0));
  EXPECT_TRUE(read_file("d") == read_file("part")) << "destination differs";
  const std::string err = read_file("err");
  EXPECT_TRUE(std::regex_match(
      err, std::regex("byteput: 8\\.0 MiB, [0-9.]+ [KMG]?i?B/s\n")))
      << err;
}

// `timeout` signals the tool and then its whole process group: a second
// stop signal soon after the first is the same request, and the tool still
// ends with its line.
TEST_F(SignalTest, RepeatedStopWithinASecondIsOneRequest) {
  ToolRun soon = run_in_shell(
      script("0 1073741824", 4 * kMiB,
             "kill -TERM $pid; sleep 0.001; kill -TERM $pid; "
             "for i in $(seq 300); do kill -0 $pid 2>/dev/null || break; "
             "sleep 0.01; done"),
      scratch_.path());
  EXPECT_EQ(soon.output, "143\n");
  EXPECT_EQ(body_of(read_file("out")), kStoppedLine);
  EXPECT_EQ(notes_beside(read_file("out"), read_file("err")),
            holds_first(8 * kMiB));
}

// An open of a named pipe waits for a writer; a stop ends that wait too,
// with the refusal's line and the system's reason, and then the signal.
TEST_F(SignalTest, StopEndsTheWaitForANamedPipesWriter) {
  ToolRun run = run_in_shell(
      "mkfifo lonely && printf 0123456789 > d\n"
      "\"$1\" lonely d 0 > out 2> err & pid=$!\n"
      // Until the tool waits in the open (openat is call 257).
      "until grep -q '^257 ' /proc/$pid/syscall 2>/dev/null; do sleep 0.01; "
      "done\n"
      "kill -TERM $pid\n"
      "for i in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.01; "
      "done\n"
      "kill -KILL $pid 2>/dev/null; wait $pid; echo $?",
      scratch_.path());
  EXPECT_EQ(run.output, "143\n");
  EXPECT_EQ(body_of(read_file("out")),
            "BYTEPUT ERROR: source file lonely not exist (or read error)\n");
  EXPECT_EQ(notes_beside(read_file("out"), read_file("err")),
            "byteput: cannot open lonely for reading: Interrupted system "
            "call\n");
  EXPECT_EQ(read_file("d"), "0123456789");
}

// Ctrl-C in a terminal reaches every process of the job: a script that
// writes one image after another stops with the tool, as it would with
// dd, instead of going on to the next.
TEST_F(SignalTest, InterruptStopsTheScriptThatRanTheTool) {
  ToolRun run = run_in_shell(
      "printf 0123456789 > d\n"
      "cat > job.sh <<'EOF'\n"
      "\"$1\" /dev/zero d 0 > out 2> err\n"
      "echo went on > next\n"
      "EOF\n"
      "set -m\n"
      "bash job.sh \"$1\" & job=$!\n"
      "for i in $(seq 500); do [ $(stat -c %s d) -gt 1048576 ] && break; "
      "sleep 0.01; done\n"
      "kill -INT -$job; wait $job; echo $?",
      scratch_.path());
  EXPECT_EQ(run.output, "130\n");
  EXPECT_EQ(body_of(read_file("out")), kStoppedLine);
  EXPECT_FALSE(std::ifstream("next").good()) << "the script went on";
}

// What a terminal of `columns` columns (0: one that does not tell) shows
// while the tool copies 12 MiB that arrive slowly, with the tool's status.
struct TerminalRun {
  std::string shown;
  std::string output;
};

TerminalRun run_on_terminal(unsigned short columns) {
  TerminalRun run;
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    return run;
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  ::ioctl(terminal, TIOCSWINSZ, &size);
  // Held open here until the tool is done, so that the reader sees the
  // terminal's end only then.
  int held = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  std::thread reader([&] {
    char bytes[4096];
    for (ssize_t got; (got = ::read(terminal, bytes, sizeof bytes)) > 0;) {
      run.shown.append(bytes, static_cast<std::size_t>(got));
    }
  });
  run_in_shell(std::string("printf 0123456789 > d && ") + kSlowFeed +
                   ::ptsname(terminal),
               ".");
  ::close(held);
  reader.join();
  ::close(terminal);
  run.output = body_of(read_file("out"));
  return run;
}

struct TerminalWidth {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  unsigned short columns;
  // cppcheck-suppress unusedStructMember ; how the line starts there
  const char* first_line;
  // cppcheck-suppress unusedStructMember ; the summary, its blanks left out
  const char* summary;
};

class TerminalTest : public ::testing::TestWithParam<TerminalWidth> {
 protected:
  ScratchFolder scratch_;
};

// The line after a second, rewritten in place within the terminal's width
// (the figures that matter least dropped first), and a summary line in its
// place at the end: no redraw wraps and leaves a stale line behind.
TEST_P(TerminalTest, LineFitsTheWidthAndLeavesASummary) {
  TerminalRun run = run_on_terminal(GetParam().columns);
  if (run.output.empty()) GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EQ(run.output, injected_line(12 << 20, 0));
  const std::string& shown = run.shown;
  EXPECT_TRUE(std::regex_search(shown, std::regex(GetParam().first_line)))
      << shown;
  // One line end only, the summary's (the terminal makes it CR LF).
  ASSERT_GE(shown.size(), 2U);
  EXPECT_EQ(shown.find('\n'), shown.size() - 1) << shown;
  std::size_t last = shown.rfind('\r', shown.size() - 3);
  ASSERT_NE(last, std::string::npos);
  std::string summary = shown.substr(last + 1, shown.size() - last - 3);
  summary.erase(summary.find_last_not_of(' ') + 1);
  EXPECT_TRUE(std::regex_match(summary, std::regex(GetParam().summary)))
      << summary;
  if (GetParam().columns == 0) return;
  for (std::size_t at = 0; at < shown.size();) {
    std::size_t next = shown.find('\r', at + 1);
    if (next == std::string::npos) next = shown.size();
    EXPECT_LT(next - at - 1, GetParam().columns)
        << shown.substr(at + 1, next - at - 1);
    at = next;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, TerminalTest,
    ::testing::Values(
        TerminalWidth{"Untold", 0,
                      "^\rbyteput: [0-9.]+ MiB of 12\\.0 MiB \\([0-9]+%\\), "
                      "[0-9.]+ [KM]iB/s, [0-9.]+ s left",
                      "byteput: 12\\.0 MiB written in [0-9.]+ s, [0-9.]+ "
                      "MiB/s"},
        TerminalWidth{"Forty", 40,
                      "^\rbyteput: [0-9.]+ MiB \\([0-9]+%\\), [0-9.]+ s left",
                      "byteput: 12\\.0 MiB written in [0-9.]+ s"},
        TerminalWidth{"TwentyFour", 24, "^\r[0-9.]+ MiB \\([0-9]+%\\)\r",
                      "12\\.0 MiB written"}),
    NameOf{});

// Standard error that is no terminal gets no line.
TEST_F(SignalTest, PipeGetsNoProgressLine) {
  run_in_shell(std::string("printf 0123456789 > d && ") + kSlowFeed + "err",
               scratch_.path());
  EXPECT_EQ(body_of(read_file("out")), injected_line(12 << 20, 0));
  EXPECT_EQ(read_file("err"), "");
}

// The system's calls, with standard error taken for a terminal.
class TerminalIo final : public ProxyIo {
 public:
  using ProxyIo::ProxyIo;
  bool error_is_terminal() override { return true; }
};

// Leaves this process no memory: its address space may not grow, and
// what its allocator holds is taken, down to the smallest pieces, until
// a take of any size finds none.
void use_up_memory() {
  rlim_t pages = 0;
  // The stream's buffer goes back before the limit, not after the takes.
  std::ifstream("/proc/self/statm") >> pages;
  const rlimit limit{pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)),
                     RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
  for (bool took = true; took;) {
    took = false;
    for (std::size_t size = 4096; size > 0; size -= 8) {
      // Kept where the compiler must write it, so that no take is left out.
      static void* volatile taken = nullptr;
      while ((taken = std::malloc(size)) != nullptr) took = true;
    }
  }
}

// The progress line's thread cannot be had where memory has run out: the
// copy then goes on unwatched, as without a terminal.
TEST_F(SignalTest, ProgressLineWithoutMemoryForItsThreadIsLeftOut) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer needs far more address space";
#endif
  EXPECT_EXIT(
      {
        byteput::CopyControl control;
        byteput::SystemIo system(control);
        TerminalIo terminal(system);
        byteput::ProgressLine progress(control, terminal);
        use_up_memory();
        progress.start();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace byteput_test
