// What only Linux has: devices, file-size limits, immutable files, sysfs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "support.h"

namespace byteput_test {
namespace {

int shell(const std::string& command) { return std::system(command.c_str()); }

class DeviceTest : public ::testing::Test {
 protected:
  ToolRun run(const std::vector<std::string>& arguments) {
    return run_program(arguments, folder());
  }
  const std::string& folder() const { return scratch_.path(); }

  ScratchFolder scratch_;
};

TEST_F(DeviceTest, FullDeviceIsAWriteFailure) {
  write_file("s", kSource);
  ToolRun result = run({"s", "/dev/full", "0"});
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot write destination file /dev/full (No space "
            "left on device)\n");
  EXPECT_EQ(result.status, exit_status(-7));
}

TEST_F(DeviceTest, FileSizeLimitIsAWriteFailure) {
  write_file("s", pattern(300000, 1));
  write_file("d", "0123");
  // A limit of 192 blocks of 1 KiB, and the signal ignored so that the
  // write fails instead.
  ToolRun result =
      run_in_shell(R"(trap '' XFSZ; ulimit -f 192; "$1" s d -1)", folder());
  EXPECT_EQ(
      body_of(result.output),
      "BYTEPUT ERROR: cannot write destination file d (File too large)\n");
  EXPECT_EQ(result.status, exit_status(-7));
  // Nothing is undone: what fitted below the limit stays written.
  EXPECT_EQ(read_file("d"), "0123" + pattern(300000, 1).substr(0, 196604));
}

// A sysfs file claims a page but delivers a few bytes: the source ends
// before the count it promised.
TEST_F(DeviceTest, SourceEndingEarlyIsAReadFailure) {
  const char* source = "/sys/kernel/uevent_seqnum";
  if (std::filesystem::file_size(source) < 100) GTEST_SKIP() << "no such file";
  write_file("d", "");
  ToolRun result = run({source, "d", "0"});
  EXPECT_EQ(body_of(result.output),
            std::string("BYTEPUT ERROR: cannot read source file ") + source +
                " (unexpected end of file)\n");
  EXPECT_EQ(result.status, exit_status(-6));
}

TEST_F(DeviceTest, ImmutableDestinationCannotBeOpened) {
  make_case_files();
  if (shell("chattr +i d 2>/dev/null") != 0) GTEST_SKIP() << "no chattr here";
  ToolRun result = run({"s", "d", "0"});
  shell("chattr -i d");
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: destination file d not exist (or read error)\n");
  EXPECT_EQ(result.status, exit_status(-2));
  EXPECT_EQ(read_file("d"), kDestination);
}

// Writing a boot sector into a disk, here a loop device over an image.
TEST_F(DeviceTest, BlockDeviceHasItsSizeAsLength) {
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
  EXPECT_EQ(at_end.status, exit_status(-7));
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
