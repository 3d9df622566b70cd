// Signals sent to the built program in the middle of a copy: a stop ends
// it with its line and gives back the room it reserved, SIGUSR1 asks for a
// progress line and the copy goes on, SIGKILL leaves at most a step of
// room behind. The copies read from a named pipe that the shell script
// holds open, so that each signal finds the tool waiting inside its copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <cstdint>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace byteput_test {
namespace {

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

std::int64_t allocated(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_blocks * 512 : -1;
}

struct StopSignal {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
};

class StopSignalTest : public ::testing::TestWithParam<StopSignal> {
 protected:
  ScratchFolder scratch_;
};

// A stream counted far beyond what arrives: the room ahead of the writes
// is reserved, and must go back when the signal stops the copy.
TEST_P(StopSignalTest, EndsTheCopyWithItsLine) {
  ToolRun run = run_in_shell(
      script("0 1073741824", 8 * kMiB,
             std::string("kill -") + GetParam().name +
                 " $pid; for i in $(seq 300); do kill -0 $pid 2>/dev/null || "
                 "break; sleep 0.01; done"),
      scratch_.path());
  EXPECT_EQ(run.output, "249\n");
  EXPECT_EQ(body_of(read_file("out")),
            "BYTEPUT ERROR: cannot write destination file d (Interrupted "
            "system call)\n");
  EXPECT_TRUE(read_file("d") == read_file("part")) << "destination differs";
  EXPECT_LE(allocated("d"), 9 * kMiB);
  EXPECT_EQ(read_file("err"), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(StopSignal{"INT"},
                                           StopSignal{"TERM"},
                                           StopSignal{"HUP"}),
                         NameOf{});

class SignalTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
};

// Nothing can catch SIGKILL: what stays allocated past the bytes is the
// room reserved ahead of the writes, a step at most.
TEST_F(SignalTest, KilledGrowthLeavesAtMostAStepOfRoom) {
  ToolRun run = run_in_shell(
      script("0 1073741824", 8 * kMiB, "kill -KILL $pid"), scratch_.path());
  EXPECT_EQ(run.output, "137\n");
  EXPECT_LE(allocated("d"), (8 + 64 + 1) * kMiB);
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

// What a terminal shows: the line after a second, rewritten in place, and
// erased before the report. Standard error that is no terminal stays empty.
TEST_F(SignalTest, TerminalShowsProgressAndPipeDoesNot) {
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  const std::string slow_feed =
      "(for i in $(seq 12); do head -c 1M /dev/zero; sleep 0.15; done) | "
      "\"$1\" /dev/stdin d 0 12582912 > out 2> ";
  // Held open here until the tool is done, so that the reader sees the
  // terminal's end only then.
  int held = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  std::string shown;
  std::thread reader([&] {
    char bytes[4096];
    for (ssize_t got; (got = ::read(terminal, bytes, sizeof bytes)) > 0;) {
      shown.append(bytes, static_cast<std::size_t>(got));
    }
  });
  ToolRun on_terminal = run_in_shell(
      "printf 0123456789 > d && " + slow_feed + ::ptsname(terminal),
      scratch_.path());
  ::close(held);
  reader.join();
  ::close(terminal);
  EXPECT_EQ(body_of(read_file("out")), injected_line(12 << 20, 0));
  EXPECT_TRUE(std::regex_search(
      shown, std::regex("^\rbyteput: [0-9.]+ MiB of 12\\.0 MiB \\([0-9]+%\\), "
                        "[0-9.]+ [KM]iB/s")))
      << shown;
  EXPECT_TRUE(std::regex_search(shown, std::regex("\r +\r$"))) << shown;

  run_in_shell(slow_feed + "err", scratch_.path());
  EXPECT_EQ(body_of(read_file("out")), injected_line(12 << 20, 0));
  EXPECT_EQ(read_file("err"), "");
}

}  // namespace
}  // namespace byteput_test
