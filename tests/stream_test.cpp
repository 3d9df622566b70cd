// Sources without a length: pipes, process substitution, character
// devices. They are read whole, up to the count, before the destination is
// touched.
#include <filesystem>
#include <string>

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

// The limit on what a stream may deliver, lowered to 1 MiB inside this
// process.
class StreamLimitTest : public StreamTest {
 protected:
  static constexpr std::int64_t kLimit = 1 << 20;
  void SetUp() override {
    StreamTest::SetUp();
    byteput::set_stream_limit(kLimit);
  }
  void TearDown() override { byteput::set_stream_limit(byteput::kStreamLimit); }
};

TEST_F(StreamLimitTest, EndlessStreamWithoutCountIsRefused) {
  ToolRun result = run_in_process({"/dev/zero", "d", "0"});
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot allocate 1048577 B for copy buffer\n");
  EXPECT_EQ(result.status, exit_status(-5));
  EXPECT_EQ(read_file("d"), kDestination);
}

TEST_F(StreamLimitTest, CountAboveLimitIsRefused) {
  ToolRun result = run_in_process({"/dev/zero", "d", "0", "1048577"});
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot allocate 1048577 B for copy buffer\n");
  EXPECT_EQ(read_file("d"), kDestination);
}

TEST_F(StreamLimitTest, CountAtLimitIsCopied) {
  ToolRun result = run_in_process({"/dev/zero", "d", "-1", "1048576"});
  EXPECT_EQ(body_of(result.output), injected_line(kLimit, 10));
  EXPECT_EQ(read_file("d"), kDestination + std::string(kLimit, '\0'));
}

TEST_F(StreamLimitTest, ShortStreamWithCountAboveLimitIsTooShort) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "AB", 2), 2);
  ::close(ends[1]);
  std::string path = "/dev/fd/" + std::to_string(ends[0]);
  ToolRun result = run_in_process({path, "d", "0", "5000000"});
  ::close(ends[0]);
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: given count (5000000 B) is greater than size of " +
                path + "\n");
  EXPECT_EQ(result.status, exit_status(-4));
  EXPECT_EQ(read_file("d"), kDestination);
}

}  // namespace
}  // namespace byteput_test
