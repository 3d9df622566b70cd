// Faults that no real file shows on demand: a write that the system accepts
// without writing anything, a write that fails at a chosen place, a read
// that fails in the middle of a file, a thread or memory for a range that
// cannot be had, a stop asked for at a chosen place. The tool's file layer
// calls pread and pwrite, and std::thread calls pthread_create; this test
// program's own come before the C library's, and pass every call on to it
// unless a test has armed them. Its own aligned operator new[] serves the
// copy buffers.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "progress.h"
#include "support.h"

namespace {

// How many more calls go through before every later one fails; negative
// while disarmed.
int writes_until_nothing_is_written = -1;
int reads_until_failure = -1;
int threads_until_refused = -1;
int buffers_until_none = -1;
// A write that covers this position fails for want of room, or asks the
// copy to stop first; negative while disarmed.
off64_t write_fails_at = -1;
off64_t stop_asked_at = -1;

template <class Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool fault_is_due(int* calls_left) {
  if (*calls_left < 0) return false;
  if (*calls_left == 0) return true;
  --*calls_left;
  return false;
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pwrite64(int fd, const void* buffer, std::size_t size,
                            off64_t position) {
  using Pwrite = ssize_t (*)(int, const void*, std::size_t, off64_t);
  static const auto real = next_definition<Pwrite>("pwrite64");
  if (size > 0 && fault_is_due(&writes_until_nothing_is_written)) return 0;
  auto covers = [&](off64_t at) {
    return position <= at && at < position + static_cast<off64_t>(size);
  };
  if (covers(write_fails_at)) {
    errno = ENOSPC;
    return -1;
  }
  if (covers(stop_asked_at)) byteput::request_stop();
  return real(fd, buffer, size, position);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread64(int fd, void* buffer, std::size_t size,
                           off64_t position) {
  using Pread = ssize_t (*)(int, void*, std::size_t, off64_t);
  static const auto real = next_definition<Pread>("pread64");
  if (fault_is_due(&reads_until_failure)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, size, position);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* argument) {
  using Create =
      int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = next_definition<Create>("pthread_create");
  if (fault_is_due(&threads_until_refused)) return EAGAIN;
  return real(thread, attr, start, argument);
}

void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& /*unused*/) noexcept {
  if (fault_is_due(&buffers_until_none)) return nullptr;
  auto align = static_cast<std::size_t>(alignment);
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void operator delete[](void* memory, std::align_val_t /*unused*/) noexcept {
  std::free(memory);
}

namespace byteput_test {
namespace {

class FaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    writes_until_nothing_is_written = -1;
    reads_until_failure = -1;
    threads_until_refused = -1;
    buffers_until_none = -1;
    write_fails_at = -1;
    stop_asked_at = -1;
  }

  ScratchFolder scratch_;
  byteput::Tuning buffered_ = buffered();

 private:
  static byteput::Tuning buffered() {
    byteput::Tuning tuning;
    tuning.mover = byteput::Mover::kBuffers;
    return tuning;
  }
};

TEST_F(FaultTest, WriteThatTakesNothingIsAWriteFailure) {
  const std::string source = pattern(1 << 20, 31);
  write_file("s", source);
  write_file("d", kDestination);
  writes_until_nothing_is_written = 2;
  ToolRun result = run_in_process({"s", "d", "-1"}, buffered_);
  writes_until_nothing_is_written = -1;
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot write destination file d (Input/output "
            "error)\n");
  EXPECT_EQ(result.status, exit_status(-7));
  // Two blocks arrived before the write that took nothing; blocks end at
  // multiples of their size in the destination.
  const std::size_t arrived =
      (std::size_t{2} << 17) - std::strlen(kDestination);
  EXPECT_TRUE(read_file("d") == kDestination + source.substr(0, arrived));
}

TEST_F(FaultTest, ReadFailingInTheMiddleIsAReadFailure) {
  const std::string source = pattern(1 << 20, 32);
  write_file("s", source);
  write_file("d", kDestination);
  reads_until_failure = 3;
  ToolRun result = run_in_process({"s", "d", "-1"}, buffered_);
  reads_until_failure = -1;
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot read source file s (Input/output error)\n");
  EXPECT_EQ(result.status, exit_status(-6));
  const std::size_t arrived =
      (std::size_t{3} << 17) - std::strlen(kDestination);
  EXPECT_TRUE(read_file("d") == kDestination + source.substr(0, arrived));
}

// Ranges whose threads or buffers cannot be had go in the tool's own
// thread, and the copy comes out whole.
TEST_F(FaultTest, RangesWithoutThreadsOrMemoryGoInThisThread) {
  const std::string source = pattern(8 << 20, 33);
  byteput::Tuning in_ranges;
  in_ranges.parallel_least = 1 << 20;
  for (int* fault : {&threads_until_refused, &buffers_until_none}) {
    SCOPED_TRACE(fault == &threads_until_refused ? "no thread" : "no buffers");
    write_file("s", source);
    write_file("d", pattern(9 << 20, 34));
    // No thread at all, or no buffers past the copy's own two.
    *fault = fault == &threads_until_refused ? 0 : 2;
    ToolRun result = run_in_process({"s", "d", "5"}, in_ranges);
    *fault = -1;
    EXPECT_EQ(body_of(result.output), injected_line(8 << 20, 5));
    std::string expected = pattern(9 << 20, 34);
    expected.replace(5, source.size(), source);
    EXPECT_TRUE(read_file("d") == expected) << "destination differs";
  }
}

// An append that goes in ranges side by side, 2 MiB each in blocks of
// 64 KiB, as a test asks.
byteput::Tuning growing_in_ranges() {
  byteput::Tuning tuning;
  tuning.parallel_least = 1 << 20;
  tuning.range_block = 64 << 10;
  tuning.most_growing_ranges = 4;
  return tuning;
}

// Whether `file` holds the old bytes and after them a prefix of `copy`,
// ending before byte `end`.
::testing::AssertionResult old_bytes_then_prefix(const std::string& file,
                                                 const std::string& copy,
                                                 std::size_t end) {
  const std::string old = kDestination;
  if (file.size() < old.size() || file.size() >= end) {
    return ::testing::AssertionFailure() << "length " << file.size();
  }
  if (file != old + copy.substr(0, file.size() - old.size())) {
    return ::testing::AssertionFailure() << "bytes differ";
  }
  return ::testing::AssertionSuccess();
}

// Ranges past the old end fill in at once: after a fault in any of them
// the file is cut back to the old bytes and what arrived after them
// without a gap, so that no zeros lie in between.
TEST_F(FaultTest, FailedAppendInRangesIsCutBackToWhatArrivedInOrder) {
  const std::string source = pattern(8 << 20, 35);
  const std::size_t old_end = std::strlen(kDestination);
  // In the first block, in the middle of the first range, at the start of
  // the second and third, in the last block of the last.
  for (std::size_t at : {old_end, old_end + (1 << 20), old_end + (2 << 20) + 9,
                         old_end + (4 << 20), old_end + (8 << 20) - 1}) {
    SCOPED_TRACE(at);
    write_file("s", source);
    write_file("d", kDestination);
    write_fails_at = static_cast<off64_t>(at);
    ToolRun result = run_in_process({"s", "d", "-1"}, growing_in_ranges());
    write_fails_at = -1;
    EXPECT_EQ(body_of(result.output),
              "BYTEPUT ERROR: cannot write destination file d (No space left "
              "on device)\n");
    EXPECT_EQ(result.status, exit_status(-7));
    const std::string after = read_file("d");
    EXPECT_TRUE(old_bytes_then_prefix(after, source, at + 1));
    // A fault in the first block leaves nothing of the copy.
    if (at == old_end) {
      EXPECT_EQ(after.size(), old_end);
    }
  }
}

// A stop cannot be taken back within a process: a test that asks for one
// runs the tool in a child, which prints the line on standard error and
// exits with the tool's status.
[[noreturn]] void run_to_stop(const std::vector<std::string>& arguments,
                              const byteput::Tuning& tuning) {
  ToolRun result = run_in_process(arguments, tuning);
  std::fputs(body_of(result.output).c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(result.status);
}

// The line, after what standard error says the destination holds.
std::string stopped_lines(const std::string& holds) {
  return "^byteput: stopped; " + holds +
         "\nBYTEPUT ERROR: cannot write destination file d \\(Interrupted "
         "system call\\)\n$";
}

// A stop takes the same way out as a fault.
TEST_F(FaultTest, StoppedAppendInRangesIsCutBackToWhatArrivedInOrder) {
  const std::string source = pattern(8 << 20, 36);
  write_file("s", source);
  write_file("d", kDestination);
  const std::size_t at = std::strlen(kDestination) + (6 << 20);
  stop_asked_at = static_cast<off64_t>(at);
  EXPECT_EXIT(run_to_stop({"s", "d", "-1"}, growing_in_ranges()),
              ::testing::ExitedWithCode(exit_status(-7)),
              stopped_lines("bytes 10 to 8388617 of d may still hold their "
                            "old bytes"));
  // The write that asked for the stop went through; the blocks after it
  // did not.
  EXPECT_TRUE(old_bytes_then_prefix(read_file("d"), source, at + (64 << 10)));
}

// A stop that no signal brings to a read waiting on a silent stream (it
// landed just before the read began to wait, or on another thread) still
// ends the wait, and the tool ends with its line.
TEST_F(FaultTest, StopWithoutASignalEndsAWaitOnASilentStream) {
  write_file("d", kDestination);
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  const std::string silent = "/dev/fd/" + std::to_string(ends[0]);
  EXPECT_EXIT(
      {
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          byteput::request_stop();
        }).detach();
        run_to_stop({silent, "d", "0"}, byteput::Tuning{});
      },
      ::testing::ExitedWithCode(exit_status(-7)),
      stopped_lines("nothing was written to d"));
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(read_file("d"), kDestination);
}

}  // namespace
}  // namespace byteput_test
