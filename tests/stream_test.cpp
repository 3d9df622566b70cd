// Sources without a length: pipes, sockets, process substitution, character
// devices, files that do not know their size. They are copied as they
// arrive; with a count, what the hold takes is read before anything is
// written.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "stream.h"
#include "support.h"

namespace byteput_test {
namespace {

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { make_case_files(); }

  ToolRun shell(const std::string& command) {
    return run_in_shell(command, scratch_.path());
  }

  ScratchFolder scratch_;
};

TEST_F(StreamTest, PipeAsStandardInput) {
  ToolRun result = shell(R"(printf '\x55\xaa' | "$1" /dev/stdin d 3)");
  EXPECT_EQ(body_of(result.output), injected_line(2, 3));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file("d"),
            "012\x55\xaa"
            "56789");
}

TEST_F(StreamTest, ProcessSubstitutionAppends) {
  ToolRun result = shell(R"("$1" <(printf XYZ) d -1)");
  EXPECT_EQ(body_of(result.output), injected_line(3, 10));
  EXPECT_EQ(read_file("d"), "0123456789XYZ");
}

TEST_F(StreamTest, NamedPipe) {
  ToolRun result =
      shell(R"(mkfifo fifo && { printf HI > fifo & } && "$1" fifo d 9)");
  EXPECT_EQ(body_of(result.output), injected_line(2, 9));
  EXPECT_EQ(read_file("d"), "012345678HI");
}

TEST_F(StreamTest, ZeroDeviceWithCountZeroesThatRange) {
  const std::string before = pattern(2048, 9);
  write_file("d", before);
  ToolRun result = shell(R"("$1" /dev/zero d 0x100 512)");
  EXPECT_EQ(body_of(result.output), injected_line(512, 256));
  std::string expected = before;
  expected.replace(256, 512, std::string(512, '\0'));
  EXPECT_EQ(read_file("d"), expected);
}

TEST_F(StreamTest, CountAboveWhatPipeDeliversLeavesDestination) {
  ToolRun result = shell(R"(printf AB | "$1" /dev/stdin d 0 5)");
  EXPECT_EQ(
      body_of(result.output),
      "BYTEPUT ERROR: given count (5 B) is greater than size of /dev/stdin\n");
  EXPECT_EQ(result.status, exit_status(-4));
  EXPECT_EQ(read_file("d"), kDestination);
}

TEST_F(StreamTest, OffsetIsCheckedBeforeStreamIsRead) {
  ToolRun result = shell(R"("$1" /dev/zero d 11)");
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: given offset (11 B) is behind EOF of d\n");
  EXPECT_EQ(result.status, exit_status(-3));
}

// Far more than the hold, the pipe and the buffer, through a tool that may
// not have 16 MiB of address space: memory does not grow with the stream.
TEST_F(StreamTest, LongStreamPassesInBoundedMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer needs far more address space";
#endif
  const std::string image = pattern(40 << 20, 11);
  write_file("image", image);
  write_file("d", kDestination);
  write_file("e", kDestination);
  ToolRun whole =
      shell(R"(cat image | (ulimit -v 16384; exec "$1" /dev/stdin d 3))");
  ToolRun counted = shell(
      R"(cat image | (ulimit -v 16384; exec "$1" /dev/stdin e -1 41000000))");
  EXPECT_EQ(body_of(whole.output), injected_line(40 << 20, 3));
  EXPECT_EQ(whole.status, 0);
  EXPECT_TRUE(read_file("d") == "012" + image) << "long stream differs";
  EXPECT_EQ(body_of(counted.output), injected_line(41000000, 10));
  EXPECT_TRUE(read_file("e") == kDestination + image.substr(0, 41000000))
      << "long counted stream differs";
}

// Writes that fail while the stream is read ahead of them, with the reader
// waiting on a producer that writes no more, end the tool with its line at
// once, not when the producer goes.
TEST_F(StreamTest, FailedWritesEndAReadWaitingOnASilentProducer) {
  // The first block whole, and a part of the second.
  write_file("image", pattern(5 << 20, 21));
  ToolRun result = shell(R"(mkfifo p; { cat image; exec sleep 30; } >p &
timeout 20 "$1" p /dev/full 0; status=$?; kill $!; exit $status)");
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot write destination file /dev/full (No space "
            "left on device)\n");
  EXPECT_EQ(result.status, exit_status(-7));
}

// /proc makes its files' bytes as they are read and reports a size of 0.
TEST_F(StreamTest, FileThatDoesNotKnowItsSize) {
  const std::string version = read_file("/proc/version");
  ASSERT_FALSE(version.empty());
  write_file("d", "");
  write_file("empty", "");
  ToolRun proc = shell(R"("$1" /proc/version d 0)");
  ToolRun empty = shell(R"("$1" empty d -1)");
  ToolRun too_much = shell(R"("$1" empty d 0 1)");
  EXPECT_EQ(body_of(proc.output),
            injected_line(static_cast<std::int64_t>(version.size()), 0));
  EXPECT_EQ(read_file("d"), version);
  EXPECT_EQ(body_of(empty.output),
            injected_line(0, static_cast<std::int64_t>(version.size())));
  EXPECT_EQ(body_of(too_much.output),
            "BYTEPUT ERROR: given count (1 B) is greater than size of empty\n");
  EXPECT_EQ(read_file("d"), version);
}

// A tun device refuses to be read until it is attached to an interface.
TEST_F(StreamTest, ReadErrorLeavesDestination) {
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "no tun device";
  ToolRun result = shell(R"("$1" /dev/net/tun d 0)");
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot read source file /dev/net/tun (File "
            "descriptor in bad state)\n");
  EXPECT_EQ(result.status, exit_status(-6));
  EXPECT_EQ(read_file("d"), kDestination);
}

// Linux will not open a socket again by name; /dev/stdin is then the
// descriptor itself. When the peer closes with a byte it never read, the
// reader gets the whole stream and then "Connection reset by peer". A
// caller may hand over a descriptor that it set non-blocking, and a peer
// that is slow to start: the tool waits for the bytes instead of failing
// at the first empty read.
TEST_F(StreamTest, SocketAsStandardInput) {
  enum class Peer { kCloses, kResets, kNonBlockingAndSlow };

  const std::string sent = pattern(3 << 20, 12);
  for (Peer peer_does :
       {Peer::kCloses, Peer::kResets, Peer::kNonBlockingAndSlow}) {
    SCOPED_TRACE(peer_does == Peer::kCloses   ? "closed after the stream"
                 : peer_does == Peer::kResets ? "reset after the stream"
                                              : "non-blocking, slow to start");
    write_file("d", kDestination);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    if (peer_does == Peer::kResets) {
      ASSERT_EQ(::send(ends[0], "x", 1, 0), 1);
    }
    if (peer_does == Peer::kNonBlockingAndSlow) {
      ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    }
    std::thread peer([&] {
      if (peer_does == Peer::kNonBlockingAndSlow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (std::size_t done = 0; done < sent.size();) {
        auto put = ::send(ends[1], sent.data() + done, sent.size() - done,
                          MSG_NOSIGNAL);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
      }
      ::close(ends[1]);
    });
    ToolRun result = run_program_with_input({"/dev/stdin", "d", "2"},
                                            scratch_.path(), ends[0]);
    // A tool that stopped reading leaves the peer waiting until this end
    // closes.
    ::close(ends[0]);
    peer.join();
    if (peer_does == Peer::kResets) {
      EXPECT_EQ(body_of(result.output),
                "BYTEPUT ERROR: cannot read source file /dev/stdin "
                "(Connection reset by peer)\n");
      EXPECT_EQ(result.status, exit_status(-6));
    } else {
      EXPECT_EQ(body_of(result.output),
                injected_line(static_cast<std::int64_t>(sent.size()), 2));
      EXPECT_EQ(result.status, 0);
    }
    // Nothing is undone after a read error: what arrived stays written.
    EXPECT_TRUE(read_file("d") == "01" + sent) << "destination differs";
  }
}

// A caller may hand over standard output non-blocking, and read it
// slowly: the report waits for room in the pipe, as a blocking write
// would, instead of failing with EAGAIN and going nowhere.
TEST_F(StreamTest, ReportWaitsForRoomInANonBlockingOutput) {
  write_file("s", "HELLO");
  write_file("d", "0123456789");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // inherited by the shell and the tool
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (::write(ends[1], filler.data(), filler.size()) > 0) {
  }
  std::string read;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    read = read_descriptor(ends[0]);
  });
  ToolRun result =
      shell("\"$1\" s d 0 >&" + std::to_string(ends[1]) + " 2>err");
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(result.status, 0);
  read.erase(0, std::min(read.size(), read.find_first_not_of('x')));
  EXPECT_EQ(body_of(read), injected_line(5, 0));
  EXPECT_EQ(read_file("err"), "");
}

// A stop that no signal brings to a read waiting on a silent stream (it
// landed just before the read began to wait, or on another thread) still
// ends the wait, and the tool ends with its line.
TEST_F(StreamTest, StopWithoutASignalEndsAWaitOnASilentStream) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  byteput::CopyControl control;
  byteput::SystemIo io(control);
  // The tool widens the pipe just before its first read (where the
  // system lets it: a second at most).
  const int width = ::fcntl(ends[1], F_GETPIPE_SZ);
  std::thread stopper([&control, &ends, width] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (::fcntl(ends[1], F_GETPIPE_SZ) == width &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    control.request_stop();
  });
  ToolRun result = run_in_process(
      {"/dev/fd/" + std::to_string(ends[0]), "d", "0"}, {}, control, io);
  stopper.join();
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot write destination file d (Interrupted "
            "system call)\n");
  EXPECT_EQ(notes_beside(result.output, result.errors),
            "byteput: stopped; nothing was written to d\n");
  EXPECT_EQ(read_file("d"), kDestination);
}

// What a stopped stream of zeros copied is in place, the holes after its
// last write too: the destination's length is the offset and the bytes
// that standard error says arrived.
TEST_F(StreamTest, StoppedStreamOfZerosKeepsTheLengthItReached) {
  byteput::CopyControl control;
  byteput::SystemIo io(control);
  // Once the first block has been written, and more zeros have arrived:
  // the stream is read ahead into as many blocks as the tuning gives, and
  // a read past them waits until the first has been written and given
  // back.
  std::thread stopper([&control] {
    const byteput::Tuning tuning;
    const auto blocks_ahead = static_cast<std::int64_t>(
        tuning.stream_hold * std::max<std::size_t>(tuning.stream_blocks, 1));
    while (control.done() <= blocks_ahead) std::this_thread::yield();
    control.request_stop();
  });
  ToolRun result = run_in_process({"/dev/zero", "d", "0"}, {}, control, io);
  stopper.join();
  std::smatch arrived;
  ASSERT_TRUE(std::regex_search(result.errors, arrived,
                                std::regex("holds the first ([0-9]+) B")))
      << result.errors;
  EXPECT_EQ(std::to_string(std::filesystem::file_size("d")), arrived[1].str());
}

// Feeds `bytes` into a pipe from a thread of its own, for the tool run
// inside this process to read as /dev/fd/N.
class PipeFeed {
 public:
  explicit PipeFeed(std::string bytes) : bytes_(std::move(bytes)) {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
    writer_ = std::thread([this] {
      for (std::size_t done = 0; done < bytes_.size();) {
        auto put =
            ::write(ends_[1], bytes_.data() + done, bytes_.size() - done);
        if (put <= 0) break;  // the reader has gone
        done += static_cast<std::size_t>(put);
      }
      ::close(ends_[1]);
    });
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;
  // Closing the reading end stops a writer that the tool left waiting.
  ~PipeFeed() {
    ::close(ends_[0]);
    writer_.join();
  }

  std::string path() const { return "/dev/fd/" + std::to_string(ends_[0]); }

 private:
  std::string bytes_;
  int ends_[2] = {-1, -1};
  std::thread writer_;
};

// The hold lowered to 64 KiB inside this process, so that streams well
// above it stay cheap; a write into a pipe whose reader has gone fails
// instead of ending the tests.
class HeldStreamTest : public StreamTest {
 protected:
  static constexpr std::size_t kHold = 64 << 10;
  void SetUp() override {
    StreamTest::SetUp();
    held_.stream_hold = kHold;
    previous_ = std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { std::signal(SIGPIPE, previous_); }

  ToolRun run(const std::vector<std::string>& arguments) const {
    return run_in_process(arguments, held_);
  }

  byteput::Tuning held_;
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(HeldStreamTest, CountBeyondHoldIsReadToTheCountOnly) {
  const std::string sent = pattern(3 * kHold + 5000, 13);
  ToolRun result;
  {
    PipeFeed feed(sent);
    result = run({feed.path(), "d", "4", std::to_string(3 * kHold + 7)});
  }
  EXPECT_EQ(body_of(result.output), injected_line(3 * kHold + 7, 4));
  EXPECT_TRUE(read_file("d") == "0123" + sent.substr(0, 3 * kHold + 7));

  ToolRun zeros = run({"/dev/zero", "d", "1", "300000"});
  EXPECT_EQ(body_of(zeros.output), injected_line(300000, 1));
  EXPECT_TRUE(read_file("d") == "0" + std::string(300000, '\0'));
}

// A stream that ends within the hold, or with it, is too short: nothing is
// written.
// Past the hold, the bytes have started to arrive: it is a read that ended
// early, and what was written stays.
TEST_F(HeldStreamTest, StreamEndingBeforeCount) {
  struct Case {
    std::size_t length;
    const char* count;
    int status;
  };
  for (Case c : {Case{kHold - 1, "65536", -4}, Case{1000, "99999999", -4},
                 Case{kHold, "65537", -4}, Case{kHold + 1, "65538", -6},
                 Case{5 * kHold + 3, "999999", -6}}) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, count " + c.count);
    write_file("d", kDestination);
    const std::string sent = pattern(c.length, 14);
    PipeFeed feed(sent);
    ToolRun result = run({feed.path(), "d", "10", c.count});
    if (c.status == -4) {
      EXPECT_EQ(body_of(result.output),
                std::string("BYTEPUT ERROR: given count (") + c.count +
                    " B) is greater than size of " + feed.path() + "\n");
      EXPECT_EQ(read_file("d"), kDestination);
    } else {
      EXPECT_EQ(body_of(result.output),
                "BYTEPUT ERROR: cannot read source file " + feed.path() +
                    " (unexpected end of file)\n");
      EXPECT_TRUE(read_file("d") == kDestination + sent);
    }
    EXPECT_EQ(result.status, exit_status(c.status));
  }
}

// Random streams, counts and offsets against the rule, with lengths well
// above the hold and the pipe.
TEST_F(HeldStreamTest, RandomStreamsFollowTheRule) {
  unsigned seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (run again with BYTEPUT_TEST_SEED set to it)");
  std::mt19937_64 random(seed);
  auto up_to = [&random](std::int64_t limit) {
    return static_cast<std::int64_t>(random() %
                                     static_cast<std::uint64_t>(limit + 1));
  };
  constexpr std::int64_t kLengths[] = {16, 3 * kHold, 3 << 20};
  for (int round = 0; round < 40; ++round) {
    const std::string before =
        pattern(static_cast<std::size_t>(up_to(200000)), seed + 1);
    const std::string sent = pattern(
        static_cast<std::size_t>(up_to(kLengths[random() % 3])), seed + 2);
    auto length = static_cast<std::int64_t>(sent.size());
    auto old_length = static_cast<std::int64_t>(before.size());
    std::int64_t offset = random() % 5 == 0 ? -1 : up_to(old_length + 1);
    bool counted = random() % 3 != 0;
    std::int64_t count = counted ? up_to(length + length / 2 + 2) : length;
    std::vector<std::string> arguments = {"", "d", std::to_string(offset)};
    if (counted) arguments.push_back(std::to_string(count));
    SCOPED_TRACE("round " + std::to_string(round) + ": stream " +
                 std::to_string(length) + " B, destination " +
                 std::to_string(old_length) + " B, arguments " + arguments[2] +
                 (counted ? " " + arguments[3] : ""));
    write_file("d", before);
    ToolRun result;
    {
      PipeFeed feed(sent);
      arguments[0] = feed.path();
      result = run(arguments);
    }
    if (offset < 0) offset = old_length;

    std::int64_t written = std::min(count, length);
    std::string after = before;
    after.resize(
        std::max(before.size(), static_cast<std::size_t>(offset + written)));
    after.replace(static_cast<std::size_t>(offset),
                  static_cast<std::size_t>(written), sent, 0,
                  static_cast<std::size_t>(written));
    if (offset > old_length) {
      ASSERT_EQ(result.status, exit_status(-3));
      after = before;
    } else if (count <= length) {
      ASSERT_EQ(body_of(result.output), injected_line(count, offset));
    } else if (length < std::min<std::int64_t>(count, kHold + 1)) {
      ASSERT_EQ(result.status, exit_status(-4));
      after = before;
    } else {
      ASSERT_EQ(body_of(result.output),
                "BYTEPUT ERROR: cannot read source file " + arguments[0] +
                    " (unexpected end of file)\n");
    }
    ASSERT_TRUE(read_file("d") == after) << "destination differs";
  }
}

}  // namespace
}  // namespace byteput_test
