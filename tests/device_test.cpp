// What only Linux has: devices, file-size limits, immutable files, sysfs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "support.h"

namespace byteput_test {
namespace {

// A tmpfs of `size` mounted on a new folder, unmounted when it goes out of
// scope; not mounted where the tests may not mount.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& folder, const std::string& size)
      : folder_(folder) {
    std::filesystem::create_directory(folder_);
    mounted_ = shell("mount -t tmpfs -o size=" + size + " tmpfs " + folder_ +
                     " 2>/dev/null") == 0;
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (mounted_) unmount(folder_);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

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

// The shell leaves SIGXFSZ as it found it: the tool itself must turn the
// signal into a write that fails. The room reserved for the append is
// given back.
TEST_F(DeviceTest, FileSizeLimitIsAWriteFailure) {
  write_file("s", pattern(20 << 20, 1));
  write_file("d", "0123");
  ToolRun result = run_in_shell(R"(ulimit -f 1024; "$1" s d -1)", folder());
  EXPECT_EQ(
      body_of(result.output),
      "BYTEPUT ERROR: cannot write destination file d (File too large)\n");
  EXPECT_EQ(result.status, exit_status(-7));
  // Nothing is undone: what fitted below the limit stays written.
  EXPECT_TRUE(read_file("d") ==
              "0123" + pattern(20 << 20, 1).substr(0, (1 << 20) - 4))
      << "destination differs";
  EXPECT_LE(allocated_bytes("d"), (1 << 20) + (64 << 10));
}

// Room that the user reserved past the end before the run is theirs: a
// failed copy gives back only what it reserved itself.
TEST_F(DeviceTest, RoomReservedBeforeTheRunSurvivesAFailedCopy) {
  write_file("s", pattern(4 << 20, 1));
  write_file("d", "0123");
  if (shell("cd " + folder() + " && fallocate -n -l 8M d") != 0) {
    GTEST_SKIP() << "no fallocate here";
  }
  ToolRun result = run_in_shell(R"(ulimit -f 1024; "$1" s d -1)", folder());
  EXPECT_EQ(result.status, exit_status(-7));
  EXPECT_GE(allocated_bytes("d"), std::int64_t{8} << 20);
}

// The line on standard output stays as it is; standard error says why.
TEST_F(DeviceTest, FileThatCannotBeOpenedSaysWhyOnStandardError) {
  make_case_files();
  ToolRun missing = run_in_shell(R"("$1" nosuch d 0 2> err)", folder());
  EXPECT_EQ(body_of(missing.output),
            "BYTEPUT ERROR: source file nosuch not exist (or read error)\n");
  EXPECT_EQ(notes_beside(missing.output, read_file("err")),
            "byteput: cannot open nosuch for reading: No such file or "
            "directory\n");

  ToolRun busy = run_in_shell(
      R"sh(cp /bin/sleep busy && { ./busy 5 & }
until [ "$(readlink /proc/$!/exe)" = "$PWD/busy" ]; do sleep 0.01; done
"$1" s busy 0 2> err; kill %1)sh",
      folder());
  EXPECT_EQ(body_of(busy.output),
            "BYTEPUT ERROR: destination file busy not exist (or read error)\n");
  EXPECT_EQ(notes_beside(busy.output, read_file("err")),
            "byteput: cannot open busy for writing: Text file busy\n");

  if (shell("chattr +i " + folder() + "/d 2>/dev/null") != 0) return;
  ToolRun immutable = run_in_shell(R"("$1" s d 0 2> err)", folder());
  shell("chattr -i " + folder() + "/d");
  EXPECT_EQ(immutable.status, exit_status(-2));
  EXPECT_EQ(notes_beside(immutable.output, read_file("err")),
            "byteput: cannot open d for writing: Operation not permitted\n");
}

// A copy large enough to go in ranges side by side, whose upper ranges pass
// the file-size limit: the failure is reported, and every byte is either
// the old one or the new one.
TEST_F(DeviceTest, FailureInALaterRangeOfALargeCopy) {
  const std::string before = pattern(64 << 20, 2);
  const std::string source = pattern(64 << 20, 3);
  write_file("d", before);
  write_file("s", source);
  ToolRun result = run_in_shell(R"(ulimit -f 32768; "$1" s d 0)", folder());
  EXPECT_EQ(
      body_of(result.output),
      "BYTEPUT ERROR: cannot write destination file d (File too large)\n");
  EXPECT_EQ(result.status, exit_status(-7));
  const std::string after = read_file("d");
  ASSERT_EQ(after.size(), before.size());
  std::size_t neither = 0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i] != before[i]) ++changed;
    if (after[i] != before[i] && after[i] != source[i]) ++neither;
  }
  EXPECT_EQ(neither, 0U);
  EXPECT_GT(changed, 0U);
}

// The status is the copy's, also when nobody reads what the tool prints.
TEST_F(DeviceTest, ClosedOutputLeavesTheStatus) {
  make_case_files();
  for (const char* arguments : {"s d 99", "s d 0"}) {
    SCOPED_TRACE(arguments);
    ToolRun result =
        run_in_shell(std::string(R"("$1" )") + arguments +
                         R"( | (exec 0<&-; sleep .2); exit ${PIPESTATUS[0]})",
                     folder());
    EXPECT_EQ(result.status,
              exit_status(std::string(arguments) == "s d 0" ? 0 : -3));
  }
  EXPECT_EQ(read_file("d"), "HELLO56789");
}

// A sysfs file claims a page and makes a few bytes when read: it is read
// as a stream.
TEST_F(DeviceTest, SysfsFileDeliversWhatItHas) {
  const char* source = "/sys/devices/system/cpu/possible";
  if (!std::filesystem::exists(source)) GTEST_SKIP() << "no such file";
  const std::string bytes = read_file(source);
  write_file("d", "");
  ToolRun result = run({source, "d", "0"});
  EXPECT_EQ(body_of(result.output),
            injected_line(static_cast<std::int64_t>(bytes.size()), 0));
  EXPECT_EQ(read_file("d"), bytes);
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

// An append-only file (chattr +a) takes an append as from `cat >>`: each
// block at its end, from a file (with holes, which a copy at positions
// past the end would leave and then set the length over) and from a
// stream. A copy at an offset into it is refused as its open would be,
// and leaves it as it was.
TEST_F(DeviceTest, AppendOnlyDestinationTakesAppendsOnly) {
  constexpr std::int64_t kMiB = 1 << 20;
  write_file("s", pattern(kMiB, 59));
  write_file("b", pattern(kMiB, 60));
  ASSERT_EQ(shell("cd " + folder() +
                  " && truncate -s 2M s && cat b >> s && truncate -s " +
                  std::to_string(4 * kMiB + 5) + " s"),
            0);
  const std::string source = read_file("s");
  write_file("d", "0123");
  if (shell("chattr +a d 2>/dev/null") != 0) GTEST_SKIP() << "no chattr here";
  ToolRun from_file = run_in_shell(R"("$1" s d -1 2> file_err)", folder());
  ToolRun from_stream =
      run_in_shell(R"(printf x | "$1" /dev/stdin d -1)", folder());
  ToolRun overwrite = run_in_shell(R"("$1" s d 0 2> err)", folder());
  shell("chattr -a d");
  EXPECT_EQ(body_of(from_file.output),
            injected_line(static_cast<std::int64_t>(source.size()), 4));
  EXPECT_EQ(from_file.status, 0);
  EXPECT_EQ(read_file("file_err"), "");
  EXPECT_EQ(body_of(from_stream.output),
            injected_line(1, 4 + static_cast<std::int64_t>(source.size())));
  EXPECT_EQ(from_stream.status, 0);
  EXPECT_EQ(body_of(overwrite.output),
            "BYTEPUT ERROR: destination file d not exist (or read error)\n");
  EXPECT_EQ(overwrite.status, exit_status(-2));
  EXPECT_EQ(notes_beside(overwrite.output, read_file("err")),
            "byteput: cannot open d for writing: Operation not permitted\n");
  EXPECT_TRUE(read_file("d") == "0123" + source + "x") << "d differs";
}

// Writing a boot sector into a disk, here a loop device over an image.
TEST_F(DeviceTest, BlockDeviceHasItsSizeAsLength) {
  write_file("image", pattern(1 << 20, 3));
  write_file("boot", pattern(512, 4));
  ToolRun at_start;
  ToolRun at_end;
  ToolRun last;
  std::string device;
  {
    LoopDevice loop("image");
    device = loop.name();
    if (device.empty()) GTEST_SKIP() << "no loop device here";
    at_start = run({"boot", device, "0"});
    at_end = run({"boot", device, "-1"});
    last = run({"boot", device, std::to_string((1 << 20) - 512)});
  }
  EXPECT_EQ(body_of(at_start.output), injected_line(512, 0));
  // A device cannot grow: appending at its end is a write failure.
  EXPECT_EQ(body_of(at_end.output),
            "BYTEPUT ERROR: cannot write destination file " + device +
                " (No space left on device)\n");
  EXPECT_EQ(at_end.status, exit_status(-7));
  EXPECT_EQ(body_of(last.output), injected_line(512, 1048064));
  std::string expected = pattern(1 << 20, 3);
  expected.replace(0, 512, pattern(512, 4));
  expected.replace((1 << 20) - 512, 512, pattern(512, 4));
  EXPECT_EQ(read_file("image"), expected);
}

// A block device as the source is as long as its size, also where the
// copy measures it again after each window of the source's map (from
// 64 KiB on): from a loop device into a file, out of a partition given
// as a loop device at its offset with its size limit, and into another
// device.
TEST_F(DeviceTest, BlockDeviceSourceIsAsLongAsItsSize) {
  constexpr std::int64_t kMiB = 1 << 20;
  const std::string image = pattern(kMiB, 57);
  const std::string old = pattern(2 * kMiB, 58);
  write_file("image", image);
  struct Case {
    const char* name;
    const char* options;  // for the source's losetup
    std::int64_t start;   // where the source begins in the image
    std::int64_t size;    // ... and its size
    std::optional<std::int64_t> count;
    bool into_device;  // else into an empty file
    std::int64_t offset;
  };
  const Case cases[] = {
      {"whole device", "", 0, kMiB, std::nullopt, false, 0},
      {"65535 B", "", 0, kMiB, 65535, false, 0},
      {"65536 B", "", 0, kMiB, 65536, false, 0},
      {"1 MiB + 1", "", 0, kMiB, kMiB + 1, false, 0},
      {"partition", "-r -o 65536 --sizelimit 524288", 65536, 512 << 10,
       std::nullopt, false, 0},
      {"into a device", "", 0, kMiB, std::nullopt, true, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("out", c.into_device ? old : "");
    ToolRun result;
    std::string source;
    {
      LoopDevice loop("image", c.options);
      std::unique_ptr<LoopDevice> out;
      if (c.into_device) out = std::make_unique<LoopDevice>("out");
      source = loop.name();
      if (source.empty() || (out && out->name().empty())) {
        GTEST_SKIP() << "no loop device here";
      }
      std::vector<std::string> arguments = {source, out ? out->name() : "out",
                                            std::to_string(c.offset)};
      if (c.count) arguments.push_back(std::to_string(*c.count));
      result = run(arguments);
    }
    const std::int64_t count = c.count.value_or(c.size);
    std::string expected = c.into_device ? old : "";
    if (count > c.size) {
      EXPECT_EQ(body_of(result.output),
                "BYTEPUT ERROR: given count (" + std::to_string(count) +
                    " B) is greater than size of " + source + "\n");
      EXPECT_EQ(result.status, exit_status(-4));
    } else {
      EXPECT_EQ(body_of(result.output), injected_line(count, c.offset));
      EXPECT_EQ(result.status, 0);
      expected.resize(std::max(expected.size(),
                               static_cast<std::size_t>(c.offset + count)));
      expected.replace(static_cast<std::size_t>(c.offset),
                       static_cast<std::size_t>(count), image,
                       static_cast<std::size_t>(c.start),
                       static_cast<std::size_t>(count));
    }
    EXPECT_TRUE(read_file("out") == expected) << "destination differs";
  }
}

// A stream without a count into a device too small writes what fits and
// ends -7, and standard error says how much of it landed.
TEST_F(DeviceTest, StreamPastADevicesEndSaysWhatLanded) {
  const std::string old = pattern(1 << 20, 5);
  const std::string stream = pattern(3 << 20, 6);
  write_file("image", old);
  write_file("stream", stream);
  ToolRun result;
  std::string device;
  {
    LoopDevice loop("image");
    device = loop.name();
    if (device.empty()) GTEST_SKIP() << "no loop device here";
    result = run_in_shell("cat stream | \"$1\" /dev/stdin " + device +
                              " 100 > out 2> err; echo $?",
                          folder());
  }
  EXPECT_EQ(result.output, std::to_string(exit_status(-7)) + "\n");
  EXPECT_EQ(body_of(read_file("out")),
            "BYTEPUT ERROR: cannot write destination file " + device +
                " (No space left on device)\n");
  EXPECT_EQ(notes_beside(read_file("out"), read_file("err")),
            "byteput: the copy failed; " + device +
                " holds the first 1048476 B of the copy "
                "from offset 100 on, and its old bytes "
                "elsewhere\n");
  EXPECT_TRUE(read_file("image") ==
              old.substr(0, 100) + stream.substr(0, (1 << 20) - 100));
}

// A stream of zeros past a device's end is the same fault as data there:
// no space on the device, after what fits. Longer than the room ahead,
// which once set the length of the device as of a file (EINVAL).
TEST_F(DeviceTest, StreamOfZerosPastADevicesEndIsOutOfSpace) {
  write_file("image", pattern(1 << 20, 7));
  ToolRun result;
  std::string device;
  {
    LoopDevice loop("image");
    device = loop.name();
    if (device.empty()) GTEST_SKIP() << "no loop device here";
    result = run_in_shell("head -c 100M /dev/zero | \"$1\" /dev/stdin " +
                              device + " 100 > out 2> err; echo $?",
                          folder());
  }
  EXPECT_EQ(result.output, std::to_string(exit_status(-7)) + "\n");
  EXPECT_EQ(body_of(read_file("out")),
            "BYTEPUT ERROR: cannot write destination file " + device +
                " (No space left on device)\n");
  EXPECT_TRUE(read_file("image") == pattern(1 << 20, 7).substr(0, 100) +
                                        std::string((1 << 20) - 100, '\0'));
}

// A large copy into a device goes past the device's cache, in ranges side by
// side: the partial sectors at either end keep the bytes around the copy.
TEST_F(DeviceTest, LargeCopyIntoDeviceAtUnalignedOffset) {
  const std::string before = pattern(40 << 20, 15);
  const std::string source = pattern(36 << 20, 16);
  write_file("image", before);
  write_file("s", source);
  const std::int64_t count = (35 << 20) + 77;
  ToolRun result;
  {
    LoopDevice loop("image");
    if (loop.name().empty()) GTEST_SKIP() << "no loop device here";
    result = run({"s", loop.name(), "4097", std::to_string(count)});
  }
  EXPECT_EQ(body_of(result.output), injected_line(count, 4097));
  std::string expected = before;
  expected.replace(4097, static_cast<std::size_t>(count), source, 0,
                   static_cast<std::size_t>(count));
  EXPECT_TRUE(read_file("image") == expected) << "device differs";
}

// A copy that reaches past a device's end is refused before anything is
// written, from a file and from a stream alike, and standard error says by
// how much.
TEST_F(DeviceTest, CopyThatCannotFitDeviceLeavesItUntouched) {
  const std::string before = pattern(8 << 20, 5);
  write_file("image", before);
  write_file("big", pattern(20000000, 6));
  ToolRun from_file;
  ToolRun from_stream;
  ToolRun from_empty_stream;
  std::string device;
  {
    LoopDevice loop("image");
    device = loop.name();
    if (device.empty()) GTEST_SKIP() << "no loop device here";
    from_file =
        run_in_shell("\"$1\" big " + device + " 4194304 2> file_err", folder());
    from_stream = run_in_shell(
        "\"$1\" /dev/zero " + device + " 4194304 4194305 2> stream_err",
        folder());
    // Refused before the stream is read: not -4 for a stream that ends.
    from_empty_stream = run_in_shell(
        "\"$1\" /dev/stdin " + device + " 4194304 4194305 < /dev/null",
        folder());
  }
  const std::string refusal = "BYTEPUT ERROR: cannot write destination file " +
                              device + " (No space left on device)\n";
  EXPECT_EQ(body_of(from_file.output), refusal);
  EXPECT_EQ(from_file.status, exit_status(-7));
  EXPECT_EQ(body_of(from_stream.output), refusal);
  EXPECT_EQ(body_of(from_empty_stream.output), refusal);
  EXPECT_TRUE(read_file("image") == before) << "the device was written";
  // Standard error gives both ends in bytes.
  EXPECT_EQ(notes_beside(from_file.output, read_file("file_err")),
            "byteput: the copy would end at byte " +
                std::to_string(4194304 + 20000000) + " of " + device +
                ", whose size is 8388608 B; nothing "
                "was written\n");
  EXPECT_EQ(notes_beside(from_stream.output, read_file("stream_err")),
            "byteput: the copy would end at byte 8388609 of " + device +
                ", whose size is 8388608 B; nothing was written\n");
}

// Two nodes of one device are one file: an overlapping copy between them
// must read every byte before overwriting it.
TEST_F(DeviceTest, SecondNodeOfDeviceIsTheSameFile) {
  const std::string before = pattern(8 << 20, 7);
  write_file("image", before);
  ToolRun result;
  {
    LoopDevice loop("image");
    if (loop.name().empty()) GTEST_SKIP() << "no loop device here";
    struct stat status {};
    ASSERT_EQ(::stat(loop.name().c_str(), &status), 0);
    if (::mknod("alias", S_IFBLK | 0600, status.st_rdev) != 0) {
      GTEST_SKIP() << "cannot make device nodes here";
    }
    result = run({loop.name(), "alias", "1", "4194304"});
  }
  EXPECT_EQ(body_of(result.output), injected_line(4194304, 1));
  std::string expected = before;
  expected.replace(1, 4194304, before, 0, 4194304);
  EXPECT_TRUE(read_file("image") == expected) << "overlap copied forwards";
}

// The device's backing file lies on a tmpfs of 1 MiB. From a file, the
// tool writes past the device's cache and hears of the failure at once;
// from a stream, the writes go to the cache and the device fails them on
// writeback: the report must wait for the device.
TEST_F(DeviceTest, DeviceThatFailsOnWritebackIsAWriteFailure) {
  SmallTmpfs tiny("tiny", "1M");
  if (!tiny.mounted()) GTEST_SKIP() << "cannot mount here";
  ASSERT_EQ(shell("truncate -s 16M tiny/backing"), 0);
  write_file("s", pattern(8 << 20, 8));
  ToolRun from_file;
  ToolRun from_stream;
  std::string device;
  {
    LoopDevice loop("tiny/backing");
    device = loop.name();
    if (device.empty()) GTEST_SKIP() << "no loop device here";
    from_file = run({"s", device, "0"});
    from_stream =
        run_in_shell("cat s | \"$1\" /dev/stdin " + device + " 0", folder());
  }
  const std::string refusal =
      "BYTEPUT ERROR: cannot write destination file " + device;
  EXPECT_EQ(body_of(from_file.output),
            refusal + " (No space left on device)\n");
  EXPECT_EQ(from_file.status, exit_status(-7));
  EXPECT_EQ(body_of(from_stream.output), refusal + " (Input/output error)\n");
  EXPECT_EQ(from_stream.status, exit_status(-7));
}

// Only the second 4 MiB of the device fail on writeback: its backing file
// has a hole there, on a tmpfs left full, and room for everything else. The
// system tells a failed writeback once, to the first wait for it, so the
// stream's wait for that block must fail the copy: the flush at the end
// finds nothing more.
TEST_F(DeviceTest, DeviceThatFailsOneEarlyBlockOnWritebackIsAWriteFailure) {
  SmallTmpfs small("small", "24M");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount here";
  ASSERT_EQ(shell("truncate -s 16M small/backing && "
                  "dd if=/dev/zero of=small/backing bs=1M count=4 "
                  "conv=notrunc status=none && "
                  "dd if=/dev/zero of=small/backing bs=1M seek=8 count=8 "
                  "conv=notrunc status=none"),
            0);
  shell("dd if=/dev/zero of=small/filler bs=64k status=none 2>/dev/null");
  write_file("s", pattern(16 << 20, 9));
  ToolRun result;
  std::string device;
  {
    LoopDevice loop("small/backing");
    device = loop.name();
    if (device.empty()) GTEST_SKIP() << "no loop device here";
    result = run_in_shell("cat s | \"$1\" /dev/stdin " + device + " 0 2> err",
                          folder());
  }
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot write destination file " + device +
                " (Input/output error)\n");
  EXPECT_EQ(result.status, exit_status(-7));
  // The failure shows at the wait for the first block or the second: the
  // system does not tell which block's write failed.
  const std::string unsure_from_start =
      "byteput: the device confirmed none of the copy; bytes 0 to 8388607 "
      "of " +
      device +
      " may hold the copy's bytes or others, and it holds its old bytes "
      "elsewhere\n";
  const std::string unsure_from_second =
      "byteput: " + device +
      " holds the first 4194304 B of the copy from offset 0 on, as far as "
      "the device confirmed them; bytes 4194304 to 12582911 may hold more "
      "of the copy's bytes or others, and it holds its old bytes "
      "elsewhere\n";
  const std::string notes = notes_beside(result.output, read_file("err"));
  EXPECT_TRUE(notes == unsure_from_start || notes == unsure_from_second)
      << notes;
}

// An append side by side that runs out of room, with neither range whole,
// is cut back to the old bytes and what arrived after them in order, and
// keeps no room past its end. (On tmpfs, only an append whose bytes move
// within their lines goes side by side.)
TEST_F(DeviceTest, AppendInRangesThatRunsOutOfRoomIsCutBack) {
  SmallTmpfs small("small", "24M");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount here";
  const std::string before = pattern((1 << 20) + 5, 11);
  write_file("small/d", before);
  const std::string source = pattern(64 << 20, 12);
  write_file("s", source);
  ToolRun result = run({"s", "small/d", "-1"});
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot write destination file small/d (No space "
            "left on device)\n");
  EXPECT_EQ(result.status, exit_status(-7));
  const std::string after = read_file("small/d");
  ASSERT_GE(after.size(), before.size());
  ASSERT_LT(after.size(), before.size() + source.size());
  EXPECT_TRUE(after == before + source.substr(0, after.size() - before.size()))
      << "not the old bytes and a prefix of the copy";
  EXPECT_LE(allocated_bytes("small/d"),
            static_cast<std::int64_t>(after.size()) + 4096);
}

// A splice that runs out of room leaves bytes in its pipe; the next copy
// through the kernel's pipe, in the same thread, must not write them.
TEST_F(DeviceTest, FullDiskLeavesNothingForTheNextSplice) {
  SmallTmpfs small("small", "1M");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount here";
  write_file("s", pattern(3 << 20, 13));
  write_file("small/d", "");
  byteput::Tuning splice;
  splice.mover = byteput::Mover::kSplice;
  ToolRun full = run_in_process({"s", "small/d", "0"}, splice);
  EXPECT_EQ(body_of(full.output),
            "BYTEPUT ERROR: cannot write destination file small/d (No space "
            "left on device)\n");
  const std::string next = pattern(512 << 10, 14);
  write_file("t", next);
  write_file("d", "");
  ToolRun after = run_in_process({"t", "d", "0"}, splice);
  EXPECT_EQ(body_of(after.output), injected_line(512 << 10, 0));
  EXPECT_TRUE(read_file("d") == next) << "the next copy differs";
}

// A same-file copy that fails for lack of room leaves every byte either as
// it was or as the copy would have made it: no run of zeros in between.
TEST_F(DeviceTest, FailedOverlappingCopyLeavesNoHole) {
  SmallTmpfs small("small", "5M");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount here";
  const std::string before = pattern(4 << 20, 9);
  write_file("small/f", before);
  write_file("small/filler", pattern(512 << 10, 10));
  ToolRun result = run({"small/f", "small/f", "1048576"});
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: cannot write destination file small/f (No space "
            "left on device)\n");
  EXPECT_EQ(result.status, exit_status(-7));
  std::string expected = before;
  expected.resize(5 << 20);
  expected.replace(1 << 20, 4 << 20, before);
  const std::string after = read_file("small/f");
  ASSERT_LE(after.size(), expected.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    bool old_byte = i < before.size() && after[i] == before[i];
    if (!old_byte && after[i] != expected[i]) ++wrong;
  }
  EXPECT_EQ(wrong, 0U) << "bytes that were in neither the old file nor the "
                          "result";
}

// A copy whose end would pass the largest position is refused before
// writing, whatever the source.
TEST_F(DeviceTest, CopyPastTheLargestPositionIsRefused) {
  SmallTmpfs sparse("sparse", "1M");
  if (!sparse.mounted()) GTEST_SKIP() << "cannot mount here";
  if (shell("truncate -s 9223372036854775807 sparse/huge") != 0) {
    GTEST_SKIP() << "no file of the largest size here";
  }
  write_file("ten", "0123456789");
  const std::string refusal =
      "BYTEPUT ERROR: cannot write destination file sparse/huge (File too "
      "large)\n";
  for (const char* command :
       {R"("$1" ten sparse/huge -1)", R"("$1" ten sparse/huge -1 1)",
        R"(printf 0123 | "$1" /dev/stdin sparse/huge -1)",
        R"("$1" /dev/zero sparse/huge -1 5)"}) {
    SCOPED_TRACE(command);
    // Past the file-size limit that the tests give the tool.
    ToolRun result = run_in_shell(
        std::string("ulimit -S -f unlimited; ") + command, folder());
    EXPECT_EQ(body_of(result.output), refusal);
    EXPECT_EQ(result.status, exit_status(-7));
  }
  EXPECT_EQ(std::filesystem::file_size("sparse/huge"), INT64_MAX);
  EXPECT_EQ(allocated_bytes("sparse/huge"), 0);
}

// A copy that ends exactly at the largest position fits: a stream and a
// file appended there arrive whole, and no sum of positions on the way
// passes it (the room ahead of the writes, the windows of a stream).
TEST_F(DeviceTest, AppendEndingAtTheLargestPositionArrives) {
  SmallTmpfs sparse("sparse", "1M");
  if (!sparse.mounted()) GTEST_SKIP() << "cannot mount here";
  const std::string bytes = pattern(1000, 53);
  write_file("thousand", bytes);
  for (int size : {100, 1000}) {
    SCOPED_TRACE(size);
    const std::int64_t start = INT64_MAX - size;
    if (shell("truncate -s " + std::to_string(start) + " sparse/m") != 0) {
      GTEST_SKIP() << "no file of that size here";
    }
    const std::string command =
        size == 100 ? R"(head -c 100 thousand | "$1" /dev/stdin sparse/m -1)"
                    : R"("$1" thousand sparse/m -1)";
    ToolRun result =
        run_in_shell("ulimit -S -f unlimited; " + command, folder());
    EXPECT_EQ(body_of(result.output), injected_line(size, start));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(std::filesystem::file_size("sparse/m"), INT64_MAX);
    std::string tail(static_cast<std::size_t>(size), '\0');
    int fd = ::open("sparse/m", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, tail.data(), tail.size(), start), size);
    ::close(fd);
    EXPECT_TRUE(tail == bytes.substr(0, tail.size()));
    std::filesystem::remove("sparse/m");
  }
}

// Whole sectors go straight from aligned memory at any offset, in ranges
// side by side too; only the partial sectors at the two ends are read,
// changed and written back, and the bytes around the copy stay.
TEST_F(DeviceTest, CopyIntoDeviceAtAnyOffset) {
  constexpr std::int64_t kImage = 8 << 20;
  constexpr std::int64_t kCount = (3 << 20) + 5;
  const std::string before = pattern(kImage, 51);
  const std::string source = pattern(kCount, 52);
  write_file("s", source);
  byteput::Tuning in_ranges;
  in_ranges.parallel_least = 1 << 20;
  for (const char* sectors : {"512", "4096"}) {
    for (std::int64_t offset :
         {std::int64_t{1}, std::int64_t{64}, std::int64_t{100},
          std::int64_t{511}, std::int64_t{4095}, std::int64_t{4161},
          std::int64_t{0x1c4f0}, kImage - 5000}) {
      SCOPED_TRACE(std::string(sectors) + "-byte sectors, offset " +
                   std::to_string(offset));
      const std::int64_t count = std::min(kCount, kImage - offset);
      write_file("image", before);
      ToolRun result;
      {
        LoopDevice loop("image", std::string("--sector-size ") + sectors);
        if (loop.name().empty()) GTEST_SKIP() << "no loop device here";
        result = run_in_process(
            {"s", loop.name(), std::to_string(offset), std::to_string(count)},
            in_ranges);
      }
      EXPECT_EQ(body_of(result.output), injected_line(count, offset));
      std::string expected = before;
      expected.replace(static_cast<std::size_t>(offset),
                       static_cast<std::size_t>(count), source, 0,
                       static_cast<std::size_t>(count));
      EXPECT_TRUE(read_file("image") == expected) << "device differs";
    }
  }
}

// The writes that reach the device, as its statistics count them.
std::int64_t writes_of(const std::string& device) {
  std::string stat =
      read_file("/sys/block/" +
                std::filesystem::path(device).filename().string() + "/stat");
  std::istringstream fields(stat);
  std::int64_t value = 0;
  for (int field = 0; field < 5; ++field) fields >> value;
  return value;
}

// One write per block at an offset inside a sector, not one per sector: a
// return to sector-by-sector writes shows here.
TEST_F(DeviceTest, DeviceIsWrittenABlockPerCall) {
  write_file("image", pattern(8 << 20, 53));
  write_file("s", pattern(1 << 20, 54));
  LoopDevice loop("image");
  if (loop.name().empty()) GTEST_SKIP() << "no loop device here";
  std::int64_t writes_before = writes_of(loop.name());
  ToolRun result = run({"s", loop.name(), "100"});
  EXPECT_EQ(body_of(result.output), injected_line(1 << 20, 100));
  // Eight blocks of 128 KiB and the partial sectors at the two ends.
  EXPECT_LE(writes_of(loop.name()) - writes_before, 16);
}

// A disk image with one partition from 1 MiB on, attached with its
// partition; skipped where the machine cannot show it.
class PartitionedImage {
 public:
  static constexpr std::int64_t kStart = 1 << 20;

  explicit PartitionedImage(const std::string& bytes) {
    std::string image = bytes;
    std::string entry(16, '\0');
    entry[4] = '\x83';
    put_le32(&entry, 8, kStart / 512);
    put_le32(&entry, 12, static_cast<std::uint32_t>(20 << 11));
    // One partition; the other three entries empty.
    image.replace(446, 64, entry + std::string(48, '\0'));
    image[510] = '\x55';
    image[511] = '\xaa';
    write_file(image_, image);
    loop_ = std::make_unique<LoopDevice>(image_, "-P");
    if (loop_->name().empty()) return;
    partition_ = loop_->name() + "p1";
    // Without udev, the kernel may leave the partition to be added.
    if (!std::filesystem::exists(partition_)) {
      shell("partx -a " + loop_->name() + " 2>/dev/null");
    }
    if (!std::filesystem::exists(partition_)) partition_.clear();
  }

  const std::string& disk() const { return loop_->name(); }
  const std::string& partition() const { return partition_; }
  std::string bytes() const { return read_file(image_); }

 private:
  static void put_le32(std::string* bytes, std::size_t at,
                       std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
      (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  }

  std::string image_ = "disk.img";
  std::unique_ptr<LoopDevice> loop_;
  std::string partition_;
};

// A partition and its disk, and a loop device and the file behind it, are
// one storage under two names: an overlapping copy between them comes out
// as if every byte had been read before any was written.
TEST_F(DeviceTest, TwoNamesOfOneStorageCopyAsOne) {
  constexpr std::int64_t kMiB = 1 << 20;
  const std::string before = pattern(64 << 20, 55);
  struct Case {
    const char* name;
    bool from_disk;  // else from the partition
    std::int64_t offset;
    std::int64_t count;
    std::int64_t source_at;  // where the source's bytes lie in the disk
    std::int64_t lands_at;   // where the copy lands in the disk
  };
  const Case cases[] = {
      {"disk into its partition, moved up", true, 0, 8 * kMiB, 0, kMiB},
      {"partition into its disk, moved down", false, 0, 8 * kMiB, kMiB, 0},
      {"partition into its disk, moved up", false, 3 * kMiB + 7, 5 * kMiB, kMiB,
       3 * kMiB + 7},
      {"disk into its partition, apart", true, 12 * kMiB, 4 * kMiB, 0,
       13 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun result;
    std::string original;
    {
      PartitionedImage image(before);
      if (image.partition().empty()) GTEST_SKIP() << "no partitions here";
      original = image.bytes();
      const std::string& source =
          c.from_disk ? image.disk() : image.partition();
      const std::string& destination =
          c.from_disk ? image.partition() : image.disk();
      result = run({source, destination, std::to_string(c.offset),
                    std::to_string(c.count)});
    }
    EXPECT_EQ(body_of(result.output), injected_line(c.count, c.offset));
    std::string expected = original;
    expected.replace(static_cast<std::size_t>(c.lands_at),
                     static_cast<std::size_t>(c.count), original,
                     static_cast<std::size_t>(c.source_at),
                     static_cast<std::size_t>(c.count));
    EXPECT_TRUE(read_file("disk.img") == expected) << "disk differs";
  }

  // A loop device and its file, both ways.
  for (bool into_device : {true, false}) {
    SCOPED_TRACE(into_device ? "file into its loop device"
                             : "loop device into its file");
    write_file("image", before);
    ToolRun result;
    {
      LoopDevice loop("image");
      if (loop.name().empty()) GTEST_SKIP() << "no loop device here";
      result = into_device ? run({"image", loop.name(), "4097", "8388608"})
                           : run({loop.name(), "image", "4097", "8388608"});
    }
    EXPECT_EQ(body_of(result.output), injected_line(8 << 20, 4097));
    std::string expected = before;
    expected.replace(4097, 8 << 20, before, 0, 8 << 20);
    EXPECT_TRUE(read_file("image") == expected) << "image differs";
  }
}

}  // namespace
}  // namespace byteput_test
