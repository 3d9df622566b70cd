// The built program, run as a user runs it: the bytes it prints, its exit
// status and the files' bytes afterwards.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "support.h"

namespace byteput_test {
namespace {

int shell(const std::string& command) { return std::system(command.c_str()); }

class ToolTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;

  ToolRun run(const std::vector<std::string>& arguments,
              const std::function<void()>& setup = {}) {
    return run_program(arguments, scratch_.path(), setup);
  }
};

class ToolCaseTest : public ToolTest,
                     public ::testing::WithParamInterface<CopyCase> {};

TEST_P(ToolCaseTest, PrintsExitsAndWritesAsExpected) {
  const CopyCase& c = GetParam();
  make_case_files();
  ToolRun result = run(c.arguments);
  EXPECT_EQ(body_of(result.output), c.line);
  EXPECT_EQ(result.status, shell_status(c.status));
  EXPECT_EQ(read_file("d"), c.destination_after);
  EXPECT_EQ(read_file("s"), kSource);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCaseTest, ::testing::ValuesIn(copy_cases()),
                         NameOf{});

class UsageTest
    : public ToolTest,
      public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(UsageTest, WrongArgumentCountShowsUsageAndSucceeds) {
  make_case_files();
  ToolRun result = run(GetParam());
  EXPECT_EQ(body_of(result.output), kUsage);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file("d"), kDestination);
}

INSTANTIATE_TEST_SUITE_P(
    ArgumentCounts, UsageTest,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"s"},
                      std::vector<std::string>{"s", "d"},
                      std::vector<std::string>{"s", "d", "0", "1", "2"},
                      std::vector<std::string>{"s", "d", "0", "1", "2", "3"}));

// With SOURCE_DATE_EPOCH given to the build (and so to this test), the build
// line shows that moment in the compiler's formats.
TEST_F(ToolTest, BuildLineShowsCompilerAndBuildMoment) {
  ToolRun result = run({});
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr) GTEST_SKIP() << "SOURCE_DATE_EPOCH is not set";
  std::time_t moment = static_cast<std::time_t>(std::atoll(epoch));
  char when[64];
  std::strftime(when, sizeof when, "%H:%M:%S, %b %e %Y", std::gmtime(&moment));
  EXPECT_EQ(result.output.substr(0, result.output.find(kUsage)),
            std::string("\nBYTEPUT 1.1\nCompiled by GCC ") + __VERSION__ +
                " at " + when + "\n\n");
}

// A file larger than the copy buffer copied onto itself, the ranges
// overlapping, must come out as if all of it had been read first.
struct Overlap {
  const char* name;
  const char* spelling;  // how the destination names the source file
  long offset;
  long count;
};

std::ostream& operator<<(std::ostream& out, const Overlap& o) {
  return out << o.name;
}

class OverlapTest : public ToolTest,
                    public ::testing::WithParamInterface<Overlap> {};

TEST_P(OverlapTest, SameFileReadsBeforeWriting) {
  const Overlap& o = GetParam();
  const std::string original = pattern(1000003, 7);
  write_file("f", original);
  ASSERT_EQ(shell("ln -s f link && ln f hard"), 0);
  ToolRun result =
      run({"f", o.spelling, std::to_string(o.offset), std::to_string(o.count)});
  EXPECT_EQ(body_of(result.output),
            std::to_string(o.count) +
                " B has been injected from source file at offset " +
                std::to_string(o.offset) + " of destination file\n");
  std::string expected = original;
  expected.resize(std::max<std::size_t>(
      original.size(), static_cast<std::size_t>(o.offset + o.count)));
  expected.replace(static_cast<std::size_t>(o.offset),
                   static_cast<std::size_t>(o.count), original, 0,
                   static_cast<std::size_t>(o.count));
  EXPECT_EQ(read_file("f"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, OverlapTest,
    ::testing::Values(Overlap{"same_path_small_shift", "f", 5, 1000000},
                      Overlap{"same_path_grows", "f", 300001, 1000003},
                      Overlap{"other_spelling", "./f", 131073, 900000},
                      Overlap{"symlink", "link", 4096, 1000003},
                      Overlap{"hard_link", "hard", 1, 999999},
                      Overlap{"appended_to_itself", "f", 1000003, 1000003}),
    NameOf{});

TEST_F(ToolTest, FullDeviceIsAWriteFailure) {
  write_file("s", kSource);
  ToolRun result = run({"s", "/dev/full", "0"});
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot write destination file /dev/full (No space "
            "left on device)\n");
  EXPECT_EQ(result.status, shell_status(-7));
}

TEST_F(ToolTest, FileSizeLimitIsAWriteFailure) {
  write_file("s", pattern(300000, 1));
  write_file("d", "0123");
  ToolRun result = run({"s", "d", "-1"}, [] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 200000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(
      body_of(result.output),
      "BYTEPUT ERROR: cannot write destination file d (File too large)\n");
  EXPECT_EQ(result.status, shell_status(-7));
  // Nothing is undone: what fitted below the limit stays written.
  EXPECT_EQ(read_file("d"), "0123" + pattern(300000, 1).substr(0, 199996));
}

// A sysfs file claims a page but delivers a few bytes: the source ends
// before the count it promised.
TEST_F(ToolTest, SourceEndingEarlyIsAReadFailure) {
  const char* source = "/sys/kernel/uevent_seqnum";
  if (std::filesystem::file_size(source) < 100) GTEST_SKIP() << "no such file";
  write_file("d", "");
  ToolRun result = run({source, "d", "0"});
  EXPECT_EQ(body_of(result.output),
            std::string("BYTEPUT ERROR: cannot read source file ") + source +
                " (unexpected end of file)\n");
  EXPECT_EQ(result.status, shell_status(-6));
}

TEST_F(ToolTest, ImmutableDestinationCannotBeOpened) {
  make_case_files();
  if (shell("chattr +i d 2>/dev/null") != 0) GTEST_SKIP() << "no chattr here";
  ToolRun result = run({"s", "d", "0"});
  shell("chattr -i d");
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: destination file d not exist (or read error)\n");
  EXPECT_EQ(result.status, shell_status(-2));
  EXPECT_EQ(read_file("d"), kDestination);
}

TEST_F(ToolTest, OffsetsPastFourGibibytesInSparseFile) {
  const std::int64_t size = std::int64_t{5} << 30;
  write_file("s", kSource);
  write_file("d", "");
  ASSERT_EQ(::truncate("d", size), 0);
  ToolRun inside = run({"s", "d", "0x100000010"});
  EXPECT_EQ(body_of(inside.output),
            "5 B has been injected from source file at offset 4294967312 of "
            "destination file\n");
  ToolRun appended = run({"s", "d", "-1", "2"});
  EXPECT_EQ(body_of(appended.output),
            "2 B has been injected from source file at offset 5368709120 of "
            "destination file\n");

  EXPECT_EQ(std::filesystem::file_size("d"),
            static_cast<std::uintmax_t>(size + 2));
  int fd = ::open("d", O_RDONLY);
  char bytes[8] = {};
  EXPECT_EQ(::pread(fd, bytes, 7, 0x10000000F), 7);
  EXPECT_EQ(std::string(bytes, 7), std::string("\0HELLO\0", 7));
  EXPECT_EQ(::pread(fd, bytes, 3, size - 1), 3);
  EXPECT_EQ(std::string(bytes, 3), std::string("\0HE", 3));
  ::close(fd);
}

// Writing a boot sector into a disk, here a loop device over an image.
TEST_F(ToolTest, BlockDeviceHasItsSizeAsLength) {
  write_file("image", pattern(1 << 20, 3));
  write_file("boot", pattern(512, 4));
  std::string device;
  {
    std::FILE* out = ::popen("losetup --find --show image 2>/dev/null", "r");
    char name[256] = {};
    if (out != nullptr && std::fgets(name, sizeof name, out) != nullptr) {
      device = name;
      device.pop_back();
    }
    if (out != nullptr) ::pclose(out);
  }
  if (device.empty()) GTEST_SKIP() << "no loop device here";

  ToolRun at_start = run({"boot", device, "0"});
  ToolRun at_end = run({"boot", device, "-1"});
  ToolRun last = run({"boot", device, std::to_string((1 << 20) - 512)});
  shell("losetup -d " + device);

  EXPECT_EQ(body_of(at_start.output),
            "512 B has been injected from source file at offset 0 of "
            "destination file\n");
  // A device cannot grow: appending at its end is a write failure.
  EXPECT_EQ(body_of(at_end.output),
            "BYTEPUT ERROR: cannot write destination file " + device +
                " (No space left on device)\n");
  EXPECT_EQ(at_end.status, shell_status(-7));
  EXPECT_EQ(body_of(last.output),
            "512 B has been injected from source file at offset 1048064 of "
            "destination file\n");
  std::string expected = pattern(1 << 20, 3);
  expected.replace(0, 512, pattern(512, 4));
  expected.replace((1 << 20) - 512, 512, pattern(512, 4));
  EXPECT_EQ(read_file("image"), expected);
}

}  // namespace
}  // namespace byteput_test
