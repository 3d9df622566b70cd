// Faults that no real file shows on demand, through the fake I/O: a write
// that the system accepts without writing anything, a write that fails at
// a chosen place, a read that fails in the middle of a file, reads and
// writes that do less than asked, a thread or memory for a range that
// cannot be had, a stop asked for at a chosen place. The files live in
// memory (memory_io.h), so the tests need no disk and run alike on every
// platform.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "fake_io.h"
#include "memory_io.h"
#include "support.h"

namespace byteput_test {
namespace {

class FaultTest : public ::testing::Test {
 protected:
  // Runs the tool in this process through the fake, over files in memory.
  ToolRun run(const std::vector<std::string>& arguments,
              const byteput::Tuning& tuning) {
    return run_in_process(arguments, tuning, control_, io_);
  }
  void write_file(const std::string& path, const std::string& bytes) {
    memory_.put(path, bytes);
  }
  const std::string& read_file(const std::string& path) const {
    return memory_.contents(path);
  }
  // The files opened in memory so far.
  std::size_t opens() const {
    return memory_.count("open_for_reading") + memory_.count("open_for_update");
  }

  // Where the tool's lines are caught.
  ScratchFolder scratch_;
  byteput::CopyControl control_;
  MemoryIo memory_;
  FakeIo io_{control_, memory_};
  byteput::Tuning buffered_ = buffered();

 private:
  static byteput::Tuning buffered() {
    byteput::Tuning tuning;
    tuning.mover = byteput::Mover::kBuffers;
    return tuning;
  }
};

// The offset of a copy that grows "d" from its end on, as an append does
// while it holds the end alone.
const std::string kEndOfD = std::to_string(std::strlen(kDestination));

// The line of a write that failed with `error`.
std::string write_failed(int error) {
  return "BYTEPUT ERROR: cannot write destination file d (" +
         byteput::error_text(error) + ")\n";
}

TEST_F(FaultTest, WriteThatTakesNothingIsAWriteFailure) {
  const std::string source = pattern(1 << 20, 31);
  write_file("s", source);
  write_file("d", kDestination);
  io_.writes_until_nothing_is_written = 2;
  ToolRun result = run({"s", "d", kEndOfD}, buffered_);
  EXPECT_EQ(body_of(result.output),
            write_failed(byteput::kErrorNothingWritten));
  EXPECT_EQ(result.status, exit_status(-7));
  // Two blocks arrived before the write that took nothing; blocks end at
  // multiples of their size in the destination.
  const std::size_t arrived =
      2 * buffered_.copy_block - std::strlen(kDestination);
  EXPECT_TRUE(read_file("d") == kDestination + source.substr(0, arrived));
}

TEST_F(FaultTest, ReadFailingInTheMiddleIsAReadFailure) {
  const std::string source = pattern(1 << 20, 32);
  write_file("s", source);
  write_file("d", kDestination);
  io_.reads_until_failure = 3;
  ToolRun result = run({"s", "d", kEndOfD}, buffered_);
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot read source file s (" +
                byteput::error_text(kReadFault) + ")\n");
  EXPECT_EQ(result.status, exit_status(-6));
  const std::size_t arrived =
      3 * buffered_.copy_block - std::strlen(kDestination);
  EXPECT_TRUE(read_file("d") == kDestination + source.substr(0, arrived));
}

// Ranges whose threads or buffers cannot be had go in the tool's own
// thread, and the copy comes out whole.
TEST_F(FaultTest, RangesWithoutThreadsOrMemoryGoInThisThread) {
  const std::string source = pattern(8 << 20, 33);
  byteput::Tuning in_ranges;
  in_ranges.parallel_least = 1 << 20;
  for (int* fault : {&io_.threads_until_refused, &io_.buffers_until_none}) {
    SCOPED_TRACE(fault == &io_.buffers_until_none ? "no buffers" : "no thread");
    write_file("s", source);
    write_file("d", pattern(9 << 20, 34));
    // No thread at all, or no buffers past the copy's own two.
    *fault = fault == &io_.buffers_until_none ? 2 : 0;
    ToolRun result = run({"s", "d", "5"}, in_ranges);
    *fault = -1;
    EXPECT_EQ(body_of(result.output), injected_line(8 << 20, 5));
    std::string expected = pattern(9 << 20, 34);
    expected.replace(5, source.size(), source);
    EXPECT_TRUE(read_file("d") == expected) << "destination differs";
  }
}

// A stream read ahead of its writes goes on in this thread where no
// thread can be had, and with as few blocks as memory gives: every byte
// arrives where it belongs, in order.
TEST_F(FaultTest, StreamsWithoutAThreadOrBlocksAheadGoInThisThread) {
  const std::string source = pattern((10 << 20) + 3, 35);
  struct Case {
    const char* name;
    int* fault;
    int calls_before;  // the calls that still go through
    const char* count;
  };
  const Case cases[] = {
      {"no thread", &io_.threads_until_refused, 0, nullptr},
      {"no thread, counted", &io_.threads_until_refused, 0, "10485763"},
      {"one block", &io_.buffers_until_none, 1, nullptr},
      {"two blocks, counted", &io_.buffers_until_none, 2, "10485763"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.put("s", source, byteput::FileKind::kStream);
    write_file("d", kDestination);
    *c.fault = c.calls_before;
    std::vector<std::string> arguments = {"s", "d", "7"};
    if (c.count != nullptr) arguments.emplace_back(c.count);
    ToolRun result = run(arguments, buffered_);
    *c.fault = -1;
    EXPECT_EQ(body_of(result.output),
              injected_line(static_cast<std::int64_t>(source.size()), 7));
    EXPECT_TRUE(read_file("d") == std::string(kDestination, 7) + source)
        << "destination differs";
  }
}

// A copy long enough for ranges whose first window goes in one stream
// needs only that window's buffers: where the memory for the ranges'
// blocks cannot be had, it goes in the blocks it has, as a sparse source
// whose runs are too short for ranges and a file moved up within itself.
TEST_F(FaultTest, CopyWithoutMemoryForTheRangesBlocksGoesInItsOwn) {
  const std::int64_t kKiB = 1 << 10;
  byteput::Tuning tuning = buffered_;
  tuning.parallel_least = 1 << 20;
  std::string sparse(4 << 20, '\0');
  std::vector<byteput::Extent> data;
  for (std::int64_t at = 0; at < (4 << 20); at += 512 * kKiB) {
    sparse.replace(static_cast<std::size_t>(at), 256 * kKiB,
                   pattern(256 * kKiB, 47));
    data.push_back({at, at + 256 * kKiB});
  }
  const std::string old = pattern(5 << 20, 48);
  std::string sparse_copied = old;
  sparse_copied.replace(5, sparse.size(), sparse);
  std::string moved_up = old;
  moved_up.replace(3, old.size(), old);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"sparse source", {"s", "d", "5"}, sparse_copied},
      {"moved up within its file", {"d", "d", "3"}, moved_up},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.put("s", sparse);
    memory_.file_at("s").data = data;
    write_file("d", old);
    // Room for the copy block's buffers, not for the ranges'.
    io_.most_memory = 256 * kKiB;
    ToolRun result = run(c.arguments, tuning);
    io_.most_memory = 0;
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(read_file("d") == c.expected) << "destination differs";
  }
}

// Growth that goes in ranges side by side, 2 MiB each in blocks of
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
TEST_F(FaultTest, FailedGrowthInRangesIsCutBackToWhatArrivedInOrder) {
  const std::string source = pattern(8 << 20, 35);
  const std::size_t old_end = std::strlen(kDestination);
  // In the first block, in the middle of the first range, at the start of
  // the second and third, in the last block of the last.
  for (std::size_t at : {old_end, old_end + (1 << 20), old_end + (2 << 20) + 9,
                         old_end + (4 << 20), old_end + (8 << 20) - 1}) {
    SCOPED_TRACE(at);
    write_file("s", source);
    write_file("d", kDestination);
    io_.write_fails_at = static_cast<std::int64_t>(at);
    ToolRun result = run({"s", "d", kEndOfD}, growing_in_ranges());
    io_.write_fails_at = -1;
    EXPECT_EQ(body_of(result.output), write_failed(byteput::kErrorNoSpace));
    EXPECT_EQ(result.status, exit_status(-7));
    const std::string after = read_file("d");
    EXPECT_TRUE(old_bytes_then_prefix(after, source, at + 1));
    // A fault in the first block leaves nothing of the copy.
    if (at == old_end) {
      EXPECT_EQ(after.size(), old_end);
    }
  }
}

// A range that runs out of room (a full disk, a file-size limit) stops the
// ranges above it, but those below go on to their own end: the file keeps
// as long a prefix of the copy as the room allows, as one stream would.
TEST_F(FaultTest, RangesBelowOneOutOfRoomGoOnToTheirEnd) {
  const std::string source = pattern(8 << 20, 40);
  // Four ranges of 2 MiB: the third starts at 4 MiB.
  const std::size_t third = std::size_t{4} << 20;
  for (int error : {byteput::kErrorNoSpace, byteput::kErrorFileTooLarge}) {
    SCOPED_TRACE(byteput::error_text(error));
    write_file("s", source);
    write_file("d", kDestination);
    io_.write_fails_at = static_cast<std::int64_t>(third);
    io_.write_error = error;
    ToolRun result = run({"s", "d", kEndOfD}, growing_in_ranges());
    io_.write_fails_at = -1;
    EXPECT_EQ(body_of(result.output), write_failed(error));
    const std::string after = read_file("d");
    EXPECT_EQ(after.size(), third);
    EXPECT_TRUE(old_bytes_then_prefix(after, source, third + 1));
  }
}

// A stop takes the same way out as a fault, and standard error says what
// the destination may hold.
TEST_F(FaultTest, StoppedGrowthInRangesIsCutBackToWhatArrivedInOrder) {
  const std::string source = pattern(8 << 20, 36);
  write_file("s", source);
  write_file("d", kDestination);
  const std::size_t at = std::strlen(kDestination) + (6 << 20);
  io_.stop_asked_at = static_cast<std::int64_t>(at);
  ToolRun result = run({"s", "d", kEndOfD}, growing_in_ranges());
  EXPECT_EQ(body_of(result.output), write_failed(byteput::kErrorInterrupted));
  EXPECT_EQ(result.status, exit_status(-7));
  const std::string after = read_file("d");
  EXPECT_EQ(notes_beside(result.output, result.errors),
            "byteput: stopped; d holds the first " +
                std::to_string(after.size() - 10) +
                " B of the copy from offset 10 on, and its old bytes "
                "elsewhere; it is now " +
                std::to_string(after.size()) + " B long\n");
  // The write that asked for the stop went through; the blocks after it
  // did not.
  EXPECT_TRUE(old_bytes_then_prefix(after, source, at + (64 << 10)));
}

// The number a note prints.
std::size_t size_of_text(const std::string& text) {
  return std::accumulate(text.begin(), text.end(), std::size_t{0},
                         [](std::size_t value, char digit) {
                           return value * 10 +
                                  static_cast<std::size_t>(digit - '0');
                         });
}

// Checks a note that a stop or a failure left against the destination
// byte for byte: each part it names holds the copy's bytes (`copy`, from
// `offset` on), every other byte the old one (`old`), the old bytes it
// says are kept are there, and the length it names is the file's.
::testing::AssertionResult note_matches(const std::string& note,
                                        const std::string& old,
                                        const std::string& copy,
                                        std::size_t offset,
                                        const std::string& file) {
  static const std::regex kNote(
      "byteput: (?:stopped|the copy failed); (?:(nothing was written to d)|d "
      "holds the first ([0-9]+) B of the copy from offset ([0-9]+) "
      "on(, and its old bytes elsewhere)?|of bytes [0-9]+ to [0-9]+ of d, "
      "bytes (.+) hold the copy and the rest may still hold their old "
      "bytes(, or zeros from byte ([0-9]+) on)?)(; it is now ([0-9]+) B "
      "long)?\n");
  std::smatch found;
  if (!std::regex_match(note, found, kNote)) {
    return ::testing::AssertionFailure() << "no such note: " << note;
  }
  std::vector<std::pair<std::size_t, std::size_t>> parts;  // [from, to)
  if (found[2].matched) {
    std::size_t from = size_of_text(found[3]);
    parts.emplace_back(from, from + size_of_text(found[2]));
  }
  const std::string listed = found[5];
  static const std::regex kPart("([0-9]+) to ([0-9]+)");
  for (auto part = std::sregex_iterator(listed.begin(), listed.end(), kPart);
       part != std::sregex_iterator(); ++part) {
    parts.emplace_back(size_of_text((*part)[1]), size_of_text((*part)[2]) + 1);
  }
  // Beside the parts, the rest may hold old bytes, and zeros from where
  // the note says on; where nothing was written, all of it is old.
  bool says_old = found[4].matched || found[5].matched || found[1].matched;
  std::size_t zeros_from =
      found[7].matched ? size_of_text(found[7]) : file.size();
  bool kept_old = false;
  for (std::size_t i = 0; i < file.size(); ++i) {
    bool in_copy = std::any_of(parts.begin(), parts.end(), [i](auto part) {
      return part.first <= i && i < part.second;
    });
    if (in_copy && file[i] != copy.at(i - offset)) {
      return ::testing::AssertionFailure() << "byte " << i << " is no copy's";
    }
    if (!in_copy && i >= zeros_from && file[i] != '\0') {
      return ::testing::AssertionFailure() << "byte " << i << " is no zero";
    }
    if (!in_copy && i < zeros_from && (i >= old.size() || file[i] != old[i])) {
      return ::testing::AssertionFailure() << "byte " << i << " is not old";
    }
    kept_old = kept_old || (!in_copy && i < zeros_from);
  }
  if (says_old != kept_old) {
    return ::testing::AssertionFailure() << "old bytes kept: " << kept_old;
  }
  std::size_t length = found[9].matched ? size_of_text(found[9]) : old.size();
  if (length != file.size() || found[9].matched != (file.size() > old.size())) {
    return ::testing::AssertionFailure() << "length " << file.size();
  }
  return ::testing::AssertionSuccess();
}

// Each stop and failure says exactly what the destination holds: ranges
// side by side that overwrite in place, a sparse source whose holes become
// zeros in place or stay holes in a new file, a stream into an existing
// file stopped or failed in its second block. The old bytes differ from
// the copy's everywhere, so that each byte tells whose it is.
TEST_F(FaultTest, StopAndFailureNotesSayExactlyWhatTheFileHolds) {
  const std::size_t size = std::size_t{8} << 20;
  const std::string copy = pattern(size, 42);
  std::string old(size + 100, '\0');
  for (std::size_t i = 0; i < old.size(); ++i) {
    old[i] = static_cast<char>(~(i >= 5 && i - 5 < size ? copy[i - 5] : 0));
  }
  byteput::Tuning in_ranges = buffered_;
  in_ranges.parallel_least = 1 << 20;
  in_ranges.range_block = 64 << 10;
  const std::int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    byteput::FileKind source_kind;
    std::vector<byteput::Extent> data;  // the source's, where it has holes
    bool new_file;                      // into an empty file, at 0
    byteput::Tuning tuning;
    std::int64_t stop_at;  // a write that covers this asks for a stop
    std::int64_t fail_at;  // ... or fails with no space
    // How the destination's filesystem makes a range zeros.
    byteput::Zeroing zeroing = byteput::Zeroing::kWritten;
  };
  const auto regular = byteput::FileKind::kRegular;
  const auto stream = byteput::FileKind::kStream;
  const Case cases[] = {
      {"ranges in place", regular, {}, false, in_ranges, 6 * kMiB + 5, -1},
      {"sparse into allocated",
       regular,
       {{0, kMiB}},
       false,
       buffered_,
       3 * kMiB + 5,
       -1},
      {"sparse into allocated, zeroed in place",
       regular,
       {{0, kMiB}, {6 * kMiB, 7 * kMiB}},
       false,
       buffered_,
       6 * kMiB + kMiB / 2,
       -1,
       byteput::Zeroing::kInPlace},
      {"sparse into a new file",
       regular,
       {{0, kMiB}, {4 * kMiB, 5 * kMiB}},
       true,
       buffered_,
       4 * kMiB + kMiB / 2,
       -1},
      {"stream stopped", stream, {}, false, buffered_, 5 * kMiB + 5, -1},
      {"stream failed", stream, {}, false, buffered_, -1, 5 * kMiB + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = copy;
    if (!c.data.empty()) {
      std::string sparse(size, '\0');
      for (const byteput::Extent& run : c.data) {
        auto start = static_cast<std::size_t>(run.start);
        auto length = static_cast<std::size_t>(run.end - run.start);
        sparse.replace(start, length, copy, start, length);
      }
      source = sparse;
    }
    memory_.put("s", source, c.source_kind);
    if (!c.data.empty()) memory_.file_at("s").data = c.data;
    const std::string before = c.new_file ? "" : old;
    memory_.put("d", before);
    memory_.file_at("d").zeroing = c.zeroing;
    // A stop stays asked for: each run has a control of its own.
    byteput::CopyControl control;
    FakeIo io(control, memory_);
    io.stop_asked_at = c.stop_at;
    io.write_fails_at = c.fail_at;
    const char* offset = c.new_file ? "0" : "5";
    ToolRun result = run_in_process({"s", "d", offset}, c.tuning, control, io);
    EXPECT_NE(result.status, 0);
    EXPECT_TRUE(note_matches(notes_beside(result.output, result.errors), before,
                             source, c.new_file ? 0 : 5, read_file("d")))
        << result.errors;
  }
}

// Where the cut back itself fails (a full Btrfs refuses it for want of
// space too), the ranges' parts stay with holes between them, and the note
// names each part and the zeros, never a prefix that a hole lies inside.
// The lowest range waits at its first block until the highest has written
// its own first block and asked for a stop, so that holes lie between.
TEST_F(FaultTest, GrowthWhoseCutBackFailsNamesItsParts) {
  const std::string source = pattern(8 << 20, 48);
  write_file("s", source);
  write_file("d", kDestination);
  std::atomic<bool> highest_wrote{false};
  io_.meanwhile_at = 10;
  io_.meanwhile = [&highest_wrote] {
    while (!highest_wrote) std::this_thread::yield();
  };
  // Four ranges of 2 MiB: the highest starts at 6 MiB.
  io_.after_write_at = (6 << 20) + 100;
  io_.after_write = [this, &highest_wrote] {
    control_.request_stop();
    highest_wrote = true;
  };
  io_.cut_back_error = byteput::kErrorNoSpace;
  ToolRun result = run({"s", "d", kEndOfD}, growing_in_ranges());
  EXPECT_EQ(body_of(result.output), write_failed(byteput::kErrorInterrupted));
  EXPECT_TRUE(note_matches(notes_beside(result.output, result.errors),
                           kDestination, source, std::strlen(kDestination),
                           read_file("d")))
      << result.errors;
  EXPECT_NE(notes_beside(result.output, result.errors)
                .find(", or zeros from byte 10 on;"),
            std::string::npos)
      << result.errors;
}

// A copy into a filesystem that stores writes late flushes it first after
// the least bound, then each time it has written what the file took in
// the time the copy aims to lose at most, within the bounds: a file that
// takes its flushes slowly is flushed at the least, one that takes them
// fast at the most. A kernel copy stops at each flush that is due.
TEST_F(FaultTest, FlushesFollowTheRateTheFileTakes) {
  const std::string source = pattern(16 << 20, 53);
  byteput::Tuning tuning;
  tuning.confirm_every = 1 << 20;
  tuning.confirm_most = 4 << 20;
  tuning.confirm_within_ms = 1000;
  struct Case {
    const char* name;
    std::int64_t flush_takes_ms;
    std::optional<byteput::Mover> mover;
    std::size_t flushes;
  };
  const Case cases[] = {
      // 1 MiB every 2 s: every 1 MiB, and once at the end.
      {"slow", 1000, byteput::Mover::kBuffers, 17},
      // 1 MiB in 0.2 s: at 1, 2, 6, 10 and 14 MiB, and at the end.
      {"fast", 100, byteput::Mover::kBuffers, 6},
      {"fast, in the kernel", 100, byteput::Mover::kCopyFileRange, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("s", source);
    write_file("d", "");
    memory_.file_at("d").through_fuse = true;
    memory_.file_at("d").kernel_copies = true;
    memory_.file_at("s").kernel_copies = true;
    tuning.mover = c.mover;
    io_.clock_ms = 0;
    io_.flush_takes_ms = c.flush_takes_ms;
    const std::size_t before = memory_.count("flush");
    ToolRun result = run({"s", "d", "0"}, tuning);
    io_.clock_ms = -1;
    EXPECT_EQ(body_of(result.output), injected_line(16 << 20, 0));
    EXPECT_EQ(memory_.count("flush") - before, c.flushes);
    EXPECT_TRUE(read_file("d") == source) << "destination differs";
  }
}

// A filesystem that stores writes late fails a flush: the bytes written
// since the last good one may hold the copy's or their old ones, and the
// note names them so; within the old length nothing is cut back. Where
// the first flush fails, its filesystem confirmed none of the copy, but
// its bytes may be there all the same.
TEST_F(FaultTest, FailedFlushLeavesTheBytesAfterItUnsure) {
  const std::string source = pattern(4 << 20, 49);
  const std::string old = pattern(8 << 20, 50);
  byteput::Tuning tuning = buffered_;
  // A flush once 1 MiB more lies written, at the end of a 128 KiB block:
  // at bytes 1179648, 2228224, 3276800.
  tuning.confirm_every = 1 << 20;
  tuning.confirm_most = 1 << 20;
  struct Case {
    int flushes_before;
    std::string note;
  };
  const Case cases[] = {
      {2,
       "byteput: d holds the first 2228219 B of the copy from offset 5 on, as "
       "far as its filesystem confirmed them; bytes 2228224 to 3276799 may "
       "hold more of the copy's bytes or others, and it holds its old bytes "
       "elsewhere\n"},
      {0,
       "byteput: its filesystem confirmed none of the copy; bytes 5 to "
       "1179647 of d may hold the copy's bytes or others, and it holds its "
       "old bytes elsewhere\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flushes_before);
    write_file("s", source);
    write_file("d", old);
    memory_.file_at("d").through_fuse = true;
    io_.flushes_until_failure = c.flushes_before;
    ToolRun result = run({"s", "d", "5"}, tuning);
    io_.flushes_until_failure = -1;
    EXPECT_EQ(body_of(result.output),
              write_failed(byteput::kErrorNothingWritten));
    EXPECT_EQ(notes_beside(result.output, result.errors), c.note);
    EXPECT_EQ(read_file("d").size(), old.size());
  }

  // A copy that grew the file is cut back to what was confirmed, and the
  // cut is flushed in its turn, so that the server holds it too.
  write_file("s", source);
  write_file("d", old.substr(0, 1 << 20));
  memory_.file_at("d").through_fuse = true;
  io_.flushes_until_failure = 1;
  ToolRun grown = run({"s", "d", "5"}, tuning);
  io_.flushes_until_failure = -1;
  EXPECT_EQ(notes_beside(grown.output, grown.errors),
            "byteput: d holds the first 1179643 B of the copy from offset 5 "
            "on, as far as its filesystem confirmed them, and its old bytes "
            "elsewhere\n");
  EXPECT_TRUE(read_file("d") == old.substr(0, 5) + source.substr(0, 1179643));
  const std::vector<std::string> calls = memory_.calls();
  auto cut = std::find(calls.rbegin(), calls.rend(), "cut_back_to");
  ASSERT_NE(cut, calls.rend());
  EXPECT_NE(std::find(calls.rbegin(), cut, "flush"), cut)
      << "no flush after the cut back";
}

// A source with holes that another program shortens during the copy has
// ended early, though its map past the new end reads as a hole and no
// read meets the end: -6, with the note of what was written.
TEST_F(FaultTest, SparseSourceShortenedMeanwhileEndedEarly) {
  const std::int64_t kMiB = 1 << 20;
  std::string source(8 << 20, '\0');
  source.replace(0, 1 << 20, pattern(1 << 20, 43));
  memory_.put("s", source);
  memory_.file_at("s").data = {{{0, kMiB}}};
  const std::string old = pattern(8 << 20, 44);
  write_file("d", old);
  io_.meanwhile_at = 4 * kMiB;
  io_.meanwhile = [this] { memory_.file_at("s").bytes.resize(2 << 20); };
  ToolRun result = run({"s", "d", "0"}, buffered_);
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot read source file s (unexpected end of "
            "file)\n");
  EXPECT_EQ(result.status, exit_status(-6));
  EXPECT_TRUE(note_matches(notes_beside(result.output, result.errors), old,
                           source, 0, read_file("d")))
      << result.errors;
}

// On a filesystem through FUSE that keeps no holes (exFAT: a longer length
// allocates), a copy that runs out of space keeps all that fits, within a
// step of the length, and says exactly that: a stream of zeros, and a
// sparse source whose hole past the end would have taken the room at once.
TEST_F(FaultTest, FullFilesystemWithoutHolesKeepsAllThatFits) {
  const std::int64_t kMiB = 1 << 20;
  const std::int64_t room = 25 * kMiB + 4096;
  byteput::Tuning tuning = buffered_;
  tuning.length_step = kMiB;
  std::string sparse(32 << 20, '\0');
  sparse.replace(0, 64 << 10, pattern(64 << 10, 45));
  sparse.replace(30 << 20, 1 << 20, pattern(1 << 20, 46));
  struct Case {
    const char* name;
    std::string source;
    byteput::FileKind kind;
    std::vector<byteput::Extent> data;
  };
  const Case cases[] = {
      {"zeros", std::string(40 << 20, '\0'), byteput::FileKind::kStream, {}},
      {"sparse",
       sparse,
       byteput::FileKind::kRegular,
       {{0, 64 << 10}, {30 * kMiB, 31 * kMiB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.put("s", c.source, c.kind);
    if (!c.data.empty()) memory_.file_at("s").data = c.data;
    memory_.put("d", "");
    memory_.file_at("d").through_fuse = true;
    memory_.file_at("d").room = room;
    ToolRun result = run({"s", "d", "0"}, tuning);
    EXPECT_EQ(body_of(result.output), write_failed(byteput::kErrorNoSpace));
    EXPECT_EQ(result.status, exit_status(-7));
    EXPECT_GT(static_cast<std::int64_t>(read_file("d").size()), room - kMiB);
    EXPECT_TRUE(note_matches(notes_beside(result.output, result.errors), "",
                             c.source, 0, read_file("d")))
        << result.errors;
  }
}

// Ranges that grow a file side by side share the room reserved ahead of
// their writes: stopped, or killed, just after they start, the file holds
// no more of it past its end than the room ahead, as for one range.
TEST_F(FaultTest, GrowingRangesShareTheRoomAhead) {
  write_file("s", pattern(std::size_t{10} << 20, 39));
  write_file("d", kDestination);
  byteput::Tuning tuning = growing_in_ranges();
  tuning.room_ahead = std::int64_t{4} << 20;
  io_.stop_at_first_write = true;
  ToolRun result = run({"s", "d", kEndOfD}, tuning);
  EXPECT_EQ(body_of(result.output), write_failed(byteput::kErrorInterrupted));
  EXPECT_GT(io_.reserved.load(), 0);
  EXPECT_LE(io_.reserved.load(), tuning.room_ahead);
}

// Room is reserved ahead of a growing file's writes, but not for a short
// end of it, which the filesystem's delayed allocation takes as well: 100
// KiB past a room ahead reserve nothing more.
TEST_F(FaultTest, ShortEndOfGrowthReservesNoRoom) {
  const std::string source = pattern((1 << 20) + (100 << 10), 49);
  write_file("s", source);
  write_file("d", kDestination);
  byteput::Tuning tuning = buffered_;
  tuning.room_ahead = std::int64_t{1} << 20;
  ToolRun result = run({"s", "d", kEndOfD}, tuning);
  EXPECT_EQ(body_of(result.output),
            injected_line(static_cast<std::int64_t>(source.size()),
                          std::stoll(kEndOfD)));
  EXPECT_TRUE(read_file("d") == kDestination + source);
  EXPECT_EQ(io_.reserved.load(), tuning.room_ahead);
}

// An append beside another open of the file, too long to go in one write,
// writes each block at the end it shares: a write that takes nothing ends
// it with what arrived before, nothing cut back and no room reserved.
TEST_F(FaultTest, AppendAtASharedEndKeepsWhatArrived) {
  const std::string source = pattern(6 << 20, 41);
  write_file("s", source);
  write_file("d", kDestination);
  memory_.file_at("d").open_elsewhere = true;
  io_.writes_until_nothing_is_written = 2;
  ToolRun result = run({"s", "d", "-1"}, buffered_);
  EXPECT_EQ(body_of(result.output),
            write_failed(byteput::kErrorNothingWritten));
  // Blocks of 1 MiB, the first up to the first 1 MiB multiple of the end.
  const std::size_t arrived =
      (std::size_t{2} << 20) - std::strlen(kDestination);
  EXPECT_TRUE(read_file("d") == kDestination + source.substr(0, arrived));
  EXPECT_EQ(io_.reserved.load(), 0);
}

// Stopped at an end shared with another program that appended meanwhile,
// the note counts only the copy's bytes among theirs.
TEST_F(FaultTest, StopAtASharedEndCountsOnlyTheCopysBytes) {
  const std::string source = pattern(6 << 20, 45);
  write_file("s", source);
  write_file("d", kDestination);
  memory_.file_at("d").open_elsewhere = true;
  io_.meanwhile_at = std::int64_t{1} << 20;
  io_.meanwhile = [this] { memory_.file_at("d").bytes += "OTHER\n"; };
  io_.stop_asked_at = (std::int64_t{2} << 20) + 100;
  ToolRun result = run({"s", "d", "-1"}, buffered_);
  EXPECT_EQ(body_of(result.output), write_failed(byteput::kErrorInterrupted));
  const std::string after = read_file("d");
  const std::size_t theirs = after.find("OTHER\n");
  ASSERT_NE(theirs, std::string::npos);
  const std::string ours =
      after.substr(10, theirs - 10) + after.substr(theirs + 6);
  EXPECT_TRUE(ours == source.substr(0, ours.size())) << "the copy differs";
  EXPECT_EQ(notes_beside(result.output, result.errors),
            "byteput: other programs appended to d meanwhile: the copy's "
            "bytes lie between offset 10 and " +
                std::to_string(after.size()) +
                ", with 6 B of theirs among them\n"
                "byteput: stopped; d holds the first " +
                std::to_string(ours.size()) +
                " B of the copy from offset 10 on, and its old bytes "
                "elsewhere; it is now " +
                std::to_string(after.size()) + " B long\n");
}

// An append holds the end alone, and the system gives it to another
// program that waited too long for it (the tool was stopped, or its
// source stalled), which appends between two of the copy's blocks: no
// byte of theirs is cut or overwritten. Ranges below the copy's reach
// finish at their place, the rest goes at the end now shared: the copy
// lies whole before and after their bytes, and the note says so. Given
// away before the first write, the copy lands after their bytes, where
// its report says.
TEST_F(FaultTest, EndGivenAwayMidCopyKeepsTheOthersBytes) {
  const std::string source = pattern((10 << 20) + 7, 47);
  struct Case {
    const char* name;
    byteput::Tuning tuning;
    // Given away after the write of this destination byte, or at the
    // first look at the end where none.
    std::int64_t after_byte;
  };
  // Four ranges: the highest, which grows the file, starts at 7.5 MiB.
  const Case cases[] = {{"one stream", buffered_, 3 << 20},
                        {"ranges side by side", growing_in_ranges(), 9 << 20},
                        {"before the first write", buffered_, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("s", source);
    write_file("d", kDestination);
    auto give_away = [this] { memory_.give_end_away("d", "OTHER\n"); };
    io_.after_write_at = c.after_byte;
    io_.after_write = give_away;
    io_.end_holds_until_given_away = c.after_byte < 0 ? 0 : -1;
    io_.given_away = give_away;
    ToolRun result = run({"s", "d", "-1"}, c.tuning);
    io_.after_write_at = -1;
    io_.end_holds_until_given_away = -1;
    const std::string after = read_file("d");
    const std::size_t theirs = after.find("OTHER\n");
    ASSERT_NE(theirs, std::string::npos);
    EXPECT_EQ(after.find("OTHER\n", theirs + 1), std::string::npos);
    EXPECT_TRUE(after.substr(0, theirs) + after.substr(theirs + 6) ==
                kDestination + source)
        << "the copy is not whole around their bytes at " << theirs;
    if (c.after_byte < 0) {
      EXPECT_EQ(theirs, 10U);
      EXPECT_EQ(body_of(result.output),
                injected_line(static_cast<std::int64_t>(source.size()), 16));
      EXPECT_EQ(notes_beside(result.output, result.errors), "");
      continue;
    }
    EXPECT_GT(theirs, static_cast<std::size_t>(c.after_byte));
    EXPECT_LT(theirs, after.size() - 6);
    EXPECT_EQ(body_of(result.output),
              injected_line(static_cast<std::int64_t>(source.size()), 10));
    EXPECT_EQ(notes_beside(result.output, result.errors),
              "byteput: other programs appended to d meanwhile: the copy's "
              "bytes lie between offset 10 and " +
                  std::to_string(after.size()) +
                  ", with 6 B of theirs among them\n");
  }
}

// Another program opens the file whose end an append holds alone, and
// waits: the copy finishes a short rest first, else stops at its next
// block, cuts the file back to its prefix and gives the end back, and
// that program's bytes land there, the rest of the copy after them, as
// the note says.
TEST_F(FaultTest, EndWantedMidCopyIsHandedOver) {
  const std::string source = pattern((10 << 20) + 7, 51);
  // Without a short rest to finish first, in one stream and in ranges.
  byteput::Tuning one_stream = buffered_;
  one_stream.whole_part = 0;
  byteput::Tuning in_ranges = growing_in_ranges();
  in_ranges.whole_part = 0;
  struct Case {
    const char* name;
    byteput::Tuning tuning;
    std::int64_t wanted_after;  // the write of this destination byte
    bool finished_first;
    int cut_back_error = 0;
  };
  const Case cases[] = {
      {"one stream", one_stream, 3 << 20, false},
      {"ranges side by side", in_ranges, 9 << 20, false},
      // Where the file cannot be cut back, what the ranges below left
      // undone goes in first, so that no hole lies inside the copy.
      {"ranges whose cut back fails", in_ranges, 9 << 20, false,
       byteput::kErrorNoSpace},
      {"a short rest", buffered_, 7 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("s", source);
    write_file("d", kDestination);
    io_.after_write_at = c.wanted_after;
    io_.after_write = [this] { memory_.want_end("d", "OTHER\n"); };
    io_.cut_back_error = c.cut_back_error;
    const std::size_t shared_before = memory_.count("share_end");
    ToolRun result = run({"s", "d", "-1"}, c.tuning);
    io_.after_write_at = -1;
    io_.cut_back_error = 0;
    const std::string after = read_file("d");
    const std::size_t theirs = after.find("OTHER\n");
    ASSERT_NE(theirs, std::string::npos);
    EXPECT_TRUE(after.substr(0, theirs) + after.substr(theirs + 6) ==
                kDestination + source)
        << "the copy is not whole around their bytes at " << theirs;
    EXPECT_EQ(memory_.count("share_end"),
              shared_before + (c.finished_first ? 0 : 1));
    if (c.finished_first) {
      EXPECT_EQ(theirs, after.size() - 6);
      EXPECT_EQ(notes_beside(result.output, result.errors), "");
    } else if (theirs == 10) {
      // Ranges cut back to nothing where the lowest had not written yet:
      // the copy begins after their bytes.
      EXPECT_EQ(body_of(result.output),
                injected_line(static_cast<std::int64_t>(source.size()), 16));
      EXPECT_EQ(notes_beside(result.output, result.errors), "");
      continue;
    } else {
      EXPECT_LT(theirs, after.size() - 6);
      EXPECT_EQ(notes_beside(result.output, result.errors),
                "byteput: other programs appended to d meanwhile: the copy's "
                "bytes lie between offset 10 and " +
                    std::to_string(after.size()) +
                    ", with 6 B of theirs among them\n");
    }
    EXPECT_EQ(body_of(result.output),
              injected_line(static_cast<std::int64_t>(source.size()), 10));
  }
}

// Stopped once the end had gone to another program that appended past the
// copy's reach, ranges side by side leave parts with holes between them
// that nothing may cut back: the note names the parts and the zeros, and
// claims nothing of the bytes past the reach, which are the other's.
TEST_F(FaultTest, StopAfterTheEndWentAwayNamesOnlyTheCopysParts) {
  const std::string source = pattern(8 << 20, 55);
  write_file("s", source);
  write_file("d", kDestination);
  std::atomic<bool> highest_wrote{false};
  io_.meanwhile_at = 10;
  io_.meanwhile = [&highest_wrote] {
    while (!highest_wrote) std::this_thread::yield();
  };
  // Four ranges of 2 MiB: the highest starts at 6 MiB.
  io_.after_write_at = (6 << 20) + 100;
  io_.after_write = [this, &highest_wrote] {
    memory_.give_end_away("d", "OTHER\n");
    control_.request_stop();
    highest_wrote = true;
  };
  ToolRun result = run({"s", "d", "-1"}, growing_in_ranges());
  EXPECT_EQ(body_of(result.output), write_failed(byteput::kErrorInterrupted));
  const std::string after = read_file("d");
  const std::size_t theirs = after.size() - 6;
  ASSERT_EQ(after.substr(theirs), "OTHER\n")
      << after.find("OTHER\n") << " of " << after.size() << ": "
      << result.errors;
  const std::regex note(
      "byteput: stopped; of bytes 10 to ([0-9]+) of d, (.+) hold the copy "
      "and the rest may still hold their old bytes, or zeros from byte 10 "
      "on; it is now ([0-9]+) B long\n");
  std::smatch found;
  const std::string notes = notes_beside(result.output, result.errors);
  ASSERT_TRUE(std::regex_match(notes, found, note)) << result.errors;
  EXPECT_EQ(std::stoull(found[1]), theirs - 1);
  EXPECT_EQ(std::stoull(found[3]), after.size());
  EXPECT_TRUE(note_matches(
      "byteput: stopped; of bytes 10 to 0 of d, " + found[2].str() +
          " hold the copy and the rest may still hold their old bytes, or "
          "zeros from byte 10 on; it is now " +
          std::to_string(theirs) + " B long\n",
      kDestination, source, 10, after.substr(0, theirs)))
      << result.errors;
}

// A source and a destination that may share a storage through a stack
// the tool cannot see through (LVM, RAID) are refused before a byte is
// written, with the reason.
TEST_F(FaultTest, StorageSharedUnseenIsRefused) {
  memory_.put("s", pattern(1 << 20, 52), byteput::FileKind::kDevice);
  memory_.put("d", std::string(2 << 20, 'd'), byteput::FileKind::kDevice);
  memory_.file_at("s").beneath = {memory_.identity_of("d")};
  ToolRun result = run({"s", "d", "0"}, buffered_);
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot write destination file d (source and "
            "destination may share a storage that the tool cannot see "
            "through)\n");
  EXPECT_EQ(result.status, exit_status(-7));
  EXPECT_EQ(read_file("d"), std::string(2 << 20, 'd'));
}

// Where the filesystem allocates ahead of a growing file on its own
// (XFS), each hole of the source past the old end has what it allocated
// there freed as the copy passes it; none within the old length.
TEST_F(FaultTest, HolesPastTheEndAreFreedWhereTheFilesystemAllocatesAhead) {
  const std::int64_t kMiB = 1 << 20;
  std::string source(8 << 20, '\0');
  source.replace(0, 1 << 20, pattern(1 << 20, 53));
  source.replace(4 << 20, 1 << 20, pattern(1 << 20, 54));
  memory_.put("s", source);
  memory_.file_at("s").data = {
      {0, kMiB}, {4 * kMiB, 5 * kMiB}, {8 * kMiB - 1, 8 * kMiB}};
  source[(8 << 20) - 1] = 'x';
  memory_.file_at("s").bytes = source;
  memory_.put("d", std::string(2 << 20, 'd'));
  memory_.file_at("d").allocates_ahead = true;
  ToolRun result = run({"s", "d", "0"}, buffered_);
  EXPECT_EQ(body_of(result.output), injected_line(8 << 20, 0));
  EXPECT_TRUE(read_file("d") == source) << "the copy differs";
  const std::vector<byteput::Extent>& freed = memory_.file_at("d").freed;
  ASSERT_EQ(freed.size(), 2U);
  EXPECT_EQ(freed[0].start, 2 * kMiB);
  EXPECT_EQ(freed[0].end, 4 * kMiB);
  EXPECT_EQ(freed[1].start, 5 * kMiB);
  EXPECT_EQ(freed[1].end, 8 * kMiB - 1);
}

// Opens, the lock of an append, the last flush and the close that fail:
// an open is its refusal, with the reason on standard error; a lock that
// cannot be had lets the append go on without; a failed flush or close
// is a failed write, after the bytes were written.
TEST_F(FaultTest, OpensLockFlushAndCloseThatFail) {
  const int error = byteput::kErrorNothingWritten;
  const std::string reason = byteput::error_text(error);
  struct Case {
    const char* name;
    const char* unopened;  // the file whose open fails, if any
    int* fault;
    std::string line;
    std::string errors;
    std::string destination_after;
  };
  const std::string written = std::string(kDestination) + kSource;
  const Case cases[] = {
      {"source's open", "s", &io_.open_error,
       "BYTEPUT ERROR: source file s not exist (or read error)\n",
       "byteput: cannot open s for reading: " + reason + "\n", kDestination},
      {"destination's open", "d", &io_.open_error,
       "BYTEPUT ERROR: destination file d not exist (or read error)\n",
       "byteput: cannot open d for writing: " + reason + "\n", kDestination},
      {"lock", nullptr, &io_.lock_error,
       injected_line(static_cast<std::int64_t>(std::strlen(kSource)),
                     static_cast<std::int64_t>(std::strlen(kDestination))),
       "", written},
      {"flush", nullptr, &io_.flush_error, write_failed(error), "", written},
      {"close", nullptr, &io_.close_error, write_failed(error), "", written},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("s", kSource);
    write_file("d", kDestination);
    if (c.unopened != nullptr) io_.open_fails_for = c.unopened;
    *c.fault = error;
    const std::size_t opened_before = opens();
    const std::size_t closed_before = memory_.count("close");
    ToolRun result = run({"s", "d", "-1"}, buffered_);
    *c.fault = 0;
    io_.open_fails_for.clear();
    EXPECT_EQ(body_of(result.output), c.line);
    EXPECT_EQ(notes_beside(result.output, result.errors), c.errors);
    EXPECT_EQ(read_file("d"), c.destination_after);
    // Every file that opened is closed through the Io, also a source that
    // the run left to close itself.
    EXPECT_EQ(memory_.count("close") - closed_before, opens() - opened_before);
  }
}

// A refusal leaves the destination as it was: no call of the run writes,
// grows, shortens or reserves room in it.
TEST_F(FaultTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    byteput::FileKind source_kind;
    byteput::FileKind destination_kind;
    int status;
  };
  const auto regular = byteput::FileKind::kRegular;
  const Case cases[] = {
      {"offset past the end", {"s", "d", "11"}, regular, regular, -3},
      {"count above the source", {"s", "d", "0", "7"}, regular, regular, -4},
      {"count above a stream",
       {"s", "d", "0", "7"},
       byteput::FileKind::kStream,
       regular,
       -4},
      {"negative count", {"s", "d", "0", "-2"}, regular, regular, -5},
      {"past a device's end",
       {"s", "d", "8"},
       regular,
       byteput::FileKind::kDevice,
       -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.put("s", "ABCDEF", c.source_kind);
    memory_.put("d", kDestination, c.destination_kind);
    ToolRun result = run(c.arguments, buffered_);
    EXPECT_EQ(result.status, exit_status(c.status));
    EXPECT_EQ(read_file("d"), kDestination);
    for (const char* writing :
         {"write_once", "write_once_cached", "append_once", "extend_to",
          "cut_back_to", "reserve_room", "zero_in_place"}) {
      EXPECT_EQ(memory_.count(writing), 0U) << writing;
    }
  }
}

// A stream into a device has each block written back from the cache as it
// is written, and waits for the block before, so that the cache holds two
// blocks at most and the flush at the end writes the last alone.
TEST_F(FaultTest, StreamIntoADeviceIsWrittenBackBlockByBlock) {
  const std::string source = pattern((10 << 20) + 3, 53);
  memory_.put("s", source, byteput::FileKind::kStream);
  memory_.put("d", std::string(12 << 20, 'd'), byteput::FileKind::kDevice);
  ToolRun result = run({"s", "d", "5"}, byteput::Tuning());
  EXPECT_EQ(body_of(result.output),
            injected_line(static_cast<std::int64_t>(source.size()), 5));
  std::string expected_bytes(12 << 20, 'd');
  expected_bytes.replace(5, source.size(), source);
  EXPECT_TRUE(read_file("d") == expected_bytes) << "destination differs";
  const std::vector<std::string> calls = memory_.calls();
  std::vector<std::string> flushes;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(flushes),
               [](const std::string& call) {
                 return call.rfind("write_back", 0) == 0 ||
                        call == "flush_device";
               });
  const std::vector<std::string> expected = {
      "write_back", "write_back",         "write_back_waiting",
      "write_back", "write_back_waiting", "flush_device"};
  EXPECT_EQ(flushes, expected);
}

// A 16 B patch asks only what its size needs: what stands in the way of
// its write, where the files lie, one read, one write, the flush (nothing
// for a regular file) and the closes; no look at the length once it went
// through.
TEST_F(FaultTest, SmallPatchAsksOnlyWhatItsSizeNeeds) {
  write_file("s", pattern(16, 45));
  write_file("d", pattern(4096, 46));
  ToolRun result = run({"s", "d", "100"}, byteput::Tuning());
  EXPECT_EQ(body_of(result.output), injected_line(16, 100));
  const std::vector<std::string> expected = {"open_for_reading",
                                             "open_for_update",
                                             "make_way_for_writes",
                                             "storage_of",
                                             "storage_of",
                                             "read_once",
                                             "write_once",
                                             "flush_device",
                                             "close",
                                             "close"};
  EXPECT_EQ(memory_.calls(), expected);
}

// Reads and writes that do less than asked, as the system may: every byte
// still arrives where it belongs, in one stream and in ranges side by side.
TEST_F(FaultTest, ShortReadsAndWritesStillCopyEveryByte) {
  const std::string source = pattern((3 << 20) + 3, 37);
  const std::string before = pattern(5 << 20, 38);
  byteput::Tuning in_ranges = buffered_;
  in_ranges.parallel_least = 1 << 20;
  for (const byteput::Tuning& tuning : {buffered_, in_ranges}) {
    SCOPED_TRACE(tuning.parallel_least == in_ranges.parallel_least
                     ? "in ranges"
                     : "in one stream");
    write_file("s", source);
    write_file("d", before);
    io_.most_per_call = 4093;
    ToolRun result = run({"s", "d", "4099"}, tuning);
    EXPECT_EQ(body_of(result.output),
              injected_line(static_cast<std::int64_t>(source.size()), 4099));
    std::string expected = before;
    expected.replace(4099, source.size(), source);
    EXPECT_TRUE(read_file("d") == expected) << "destination differs";
  }
}

}  // namespace
}  // namespace byteput_test
