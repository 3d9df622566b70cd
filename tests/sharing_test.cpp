// The tool beside other programs that use the same file or device: appends
// at once, patches into one sector at once, one file under two names,
// devices in use by a mounted filesystem, standard descriptors left closed
// by the caller, a read-only device. Each test makes its loop devices and
// mounts and takes them away, and skips itself where the machine has none.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "support.h"

namespace byteput_test {
namespace {

using byteput_test::operator<<;

constexpr std::size_t kMiB = std::size_t{1} << 20;

class SharingTest : public ::testing::Test {
 protected:
  const std::string& folder() const { return scratch_.path(); }
  ToolRun script(const std::string& command) {
    return run_in_shell(command, folder());
  }

  ScratchFolder scratch_;
};

// The wrapper the manual page gives xargs: a source that cannot be opened
// (-1, which xargs would take for a reason to stop) does not stop the
// list, and every refusal still fails it.
TEST_F(SharingTest, XargsWrapperGoesOnAndKeepsFailures) {
  write_file("s", kSource);
  write_file("d", kDestination);
  // A refusal other than -1 among copies, then -1 before a copy.
  write_file("refused", "s d 100\ns d 2\n");
  write_file("unopened", "missing d 0\ns d -1\n");
  ToolRun result = script(
      R"(for jobs in refused unopened; do )"
      R"(xargs -L1 sh -c '"$0" "$@" > /dev/null 2>&1; s=$?; )"
      R"([ "$s" -ne 255 ] || s=1; exit "$s"' "$1" < $jobs; echo "$?"; done)");
  EXPECT_EQ(result.output, "123\n123\n");
  EXPECT_EQ(read_file("d"), "01HELLO789HELLO");
}

// Parts of many sizes, two of them large enough to grow the file in
// ranges side by side, appended by sixteen runs at once: every part lands
// whole, where its report says, and the reports tile the file.
TEST_F(SharingTest, AppendsAtOnceLandOneAfterAnother) {
  std::vector<std::string> parts;
  for (unsigned i = 0; i < 30; ++i) {
    std::size_t size = i < 2 ? 40 * kMiB + i : 70001 * i + 3;
    parts.push_back(pattern(size, i + 1));
    write_file("part" + std::to_string(i), parts.back());
  }
  write_file("whole", "");
  ToolRun appends = script(
      R"(ls part* | xargs -P 16 -I{} sh -c '"$0" {} whole -1 | tail -n 1 > {}.report' "$1")");
  ASSERT_EQ(appends.status, 0);

  const std::string whole = read_file("whole");
  const std::regex report(
      "([0-9]+) B has been injected from source file at offset ([0-9]+) of "
      "destination file\n");
  std::vector<std::pair<std::size_t, std::size_t>> landed;  // offset, part
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE("part" + std::to_string(i));
    std::smatch found;
    const std::string line = read_file("part" + std::to_string(i) + ".report");
    ASSERT_TRUE(std::regex_match(line, found, report)) << line;
    std::size_t offset = std::stoull(found[2]);
    ASSERT_EQ(std::stoull(found[1]), parts[i].size());
    ASSERT_LE(offset + parts[i].size(), whole.size());
    EXPECT_TRUE(whole.compare(offset, parts[i].size(), parts[i]) == 0)
        << "the part's bytes are not where its report says";
    landed.emplace_back(offset, i);
  }
  std::sort(landed.begin(), landed.end());
  std::size_t end = 0;
  for (const auto& [offset, part] : landed) {
    EXPECT_EQ(offset, end) << "part" << part;
    end = offset + parts[part].size();
  }
  EXPECT_EQ(whole.size(), end);
}

// The parts of `parts` as they lie in `file` after "HEAD\n" with lines
// "line N\n" of a shell's appends among them: every line is there once,
// and with the lines taken out, each part lies whole where its report
// (`report` with the part's index in it) says, the parts one after another.
// Where the reports cannot know where their bytes went (`where_told`
// false), the one part lies whole after "HEAD\n". A part of no more than
// `whole_up_to` bytes has no line inside it.
void expect_lines_and_parts(const std::string& file, int lines,
                            const std::vector<std::string>& parts,
                            const std::string& report_of,
                            bool where_told = true,
                            std::size_t whole_up_to = 0) {
  const std::string bytes = read_file(file);
  ASSERT_EQ(bytes.compare(0, 5, "HEAD\n"), 0);
  const std::regex line("line ([0-9]+)\n");
  std::vector<int> seen(static_cast<std::size_t>(lines) + 1, 0);
  // Without the lines, and each kept byte's offset in the file.
  std::string kept;
  std::vector<std::size_t> offset_of;
  std::size_t at = 5;
  for (auto found = std::sregex_iterator(bytes.begin() + 5, bytes.end(), line);
       found != std::sregex_iterator(); ++found) {
    auto start = static_cast<std::size_t>(found->position()) + 5;
    for (; at < start; ++at) {
      kept.push_back(bytes[at]);
      offset_of.push_back(at);
    }
    int number = std::stoi((*found)[1]);
    ASSERT_TRUE(number >= 1 && number <= lines) << number;
    ++seen[static_cast<std::size_t>(number)];
    at = start + static_cast<std::size_t>(found->length());
  }
  for (; at < bytes.size(); ++at) {
    kept.push_back(bytes[at]);
    offset_of.push_back(at);
  }
  for (int number = 1; number <= lines; ++number) {
    EXPECT_EQ(seen[static_cast<std::size_t>(number)], 1) << "line " << number;
  }
  if (!where_told) {
    EXPECT_TRUE(kept == parts.front()) << "the part is not whole";
    return;
  }
  const std::regex report(
      "([0-9]+) B has been injected from source file at offset ([0-9]+) of "
      "destination file\n");
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i));
    std::smatch found;
    std::string text = read_file(report_of + std::to_string(i));
    ASSERT_TRUE(std::regex_match(text, found, report)) << text;
    std::size_t offset = std::stoull(found[2]);
    auto first = std::find(offset_of.begin(), offset_of.end(), offset);
    ASSERT_NE(first, offset_of.end()) << "no byte of the copy at " << offset;
    auto index = static_cast<std::size_t>(first - offset_of.begin());
    EXPECT_TRUE(kept.compare(index, parts[i].size(), parts[i]) == 0)
        << "the part is not whole from where its report says";
    if (parts[i].size() <= whole_up_to) {
      EXPECT_TRUE(bytes.compare(offset, parts[i].size(), parts[i]) == 0)
          << "a line lies inside the part";
    }
    total += parts[i].size();
  }
  EXPECT_EQ(kept.size(), total);
}

// Appends by the tool beside a shell's `>>` loop, the way logs are
// written: the shell's lines all stay, each append's bytes lie in order
// from where its report says, and a part of a few MiB has no line inside. Once
// with the file held open by the caller all along (every append shares the end
// from its start), once with each `>>` opening it anew (a long append holds the
// end alone until the next open, then shares it). Parts above the ranges' size,
// a stream and a counted stream.
class ShellAppendTest : public SharingTest,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(ShellAppendTest, EveryLineAndEveryPartStays) {
  const std::vector<std::string> parts = {
      pattern(48 * kMiB + 5, 1), pattern(3 * kMiB + 1, 2), pattern(70001, 3),
      pattern(6 * kMiB, 4)};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    write_file("part" + std::to_string(i), parts[i]);
  }
  write_file("log", "HEAD\n");
  ToolRun result = script(std::string(GetParam()) + R"sh(
(for i in $(seq 400); do echo "line $i" >> log; done) &
"$1" part0 log -1 | tail -n 1 > report0 &
"$1" part1 log -1 | tail -n 1 > report1 &
"$1" part2 log -1 | tail -n 1 > report2 &
cat part3 | "$1" /dev/stdin log -1 6291456 | tail -n 1 > report3 &
wait
)sh");
  ASSERT_EQ(result.status, 0);
  expect_lines_and_parts(folder() + "/log", 400, parts, folder() + "/report",
                         true, byteput::Tuning{}.whole_part);
}

// Parts of a few MiB appended while a shell's `>>` loop appends all along:
// each lands whole, with no line inside it, whether the tool held the end
// alone when the loop's next open came (it finishes first) or shared it
// from its start (one write), from a file or from a stream.
TEST_F(SharingTest, PartsOfAFewMiBLandWholeBesideALoop) {
  const std::size_t whole =
      static_cast<std::size_t>(byteput::Tuning{}.whole_part);
  const std::vector<std::string> sizes = {
      pattern(3 * kMiB + 1, 5), pattern(whole, 6), pattern(2 * kMiB, 7)};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    write_file("part" + std::to_string(i), sizes[i]);
  }
  write_file("log", "HEAD\n");
  ToolRun result = script(R"sh(
(i=0; while [ ! -e done ]; do i=$((i+1)); echo "line $i" >> log; done
 echo $i > lines) &
for r in 0 3 6; do
  "$1" part0 log -1 | tail -n 1 > report$r
  "$1" part1 log -1 | tail -n 1 > report$((r + 1))
  cat part2 | "$1" /dev/stdin log -1 | tail -n 1 > report$((r + 2))
done
touch done; wait; cat lines)sh");
  ASSERT_EQ(result.status, 0);
  std::vector<std::string> parts;
  for (int round = 0; round < 3; ++round) {
    parts.insert(parts.end(), sizes.begin(), sizes.end());
  }
  expect_lines_and_parts(folder() + "/log", std::stoi(result.output), parts,
                         folder() + "/report", true, whole);
}

INSTANTIATE_TEST_SUITE_P(Openers, ShellAppendTest,
                         ::testing::Values("exec 3>>log", ":"));

// An append under the caller's own lock of the file goes ahead: flock(1)
// around the tool, and a shell's `flock 9` on a descriptor the tool
// inherits. A second append that waits for the tool's own lock says so
// once, after a second, and lands after the first.
TEST_F(SharingTest, AppendUnderTheCallersFlockGoesAhead) {
  write_file("s", "0123456789");
  write_file("lf", "");
  ToolRun result = script(R"sh(
timeout 10 flock lf "$1" s lf -1 | tail -n 1
(exec 9>>lf; flock 9; timeout 10 "$1" s lf -1 | tail -n 1)
(printf ABCD; sleep 2; printf EFGH) | "$1" /dev/stdin lf -1 >/dev/null &
# Once the stream's append holds the tool's lock (an OFD lock on lf).
until grep -q "OFDLCK.*:$(stat -c %i lf) " /proc/locks; do sleep 0.01; done
"$1" s lf -1 2>waited | tail -n 1
wait
cat waited
)sh");
  EXPECT_EQ(result.output, injected_line(10, 0) + injected_line(10, 10) +
                               injected_line(10, 28) +
                               "byteput: waiting for another append to lf\n");
  EXPECT_EQ(read_file("lf"), "01234567890123456789ABCDEFGH0123456789");
}

// Small patches into one sector of a device at once, and copies whose
// partly covered pages meet in one sector, also beside a dd writing the
// same sector through the cache: every patch lands. The script prints how
// many rounds lost a patch in each way.
class SectorSharingTest : public SharingTest,
                          public ::testing::WithParamInterface<int> {};

TEST_P(SectorSharingTest, PatchesAtOnceIntoOneSectorAllLand) {
  write_file("image", std::string(4 * kMiB, '\0'));
  LoopDevice loop("image", "--sector-size " + std::to_string(GetParam()));
  if (loop.name().empty()) GTEST_SKIP() << "no loop devices here";
  write_file("large", pattern(kMiB, 7));
  write_file("small", pattern(64 << 10, 8));
  ToolRun result = script("L=" + loop.name() + R"sh(
blank() { dd if=/dev/zero of=$L bs=1M count=2 conv=fsync status=none; }
at() { dd if=$L bs=1 skip=$1 count=$2 status=none; }
pairs=0 crowd=0 beside=0 edges=0
for round in $(seq 20); do
  blank
  printf AAAAAAAA > a; printf BBBBBBBB > b
  "$1" a $L 0 >/dev/null & "$1" b $L 256 >/dev/null & wait
  [ "$(at 0 8)$(at 256 8)" = AAAAAAAABBBBBBBB ] || pairs=$((pairs + 1))

  blank
  printf CCCCCCCC > c
  "$1" c $L 0 >/dev/null &
  printf DDDDDDDD | dd of=$L bs=8 seek=16 conv=notrunc,fsync status=none & wait
  [ "$(at 0 8)$(at 128 8)" = CCCCCCCCDDDDDDDD ] || beside=$((beside + 1))

  blank
  "$1" large $L 1000 >/dev/null & "$1" small $L 1049580 >/dev/null & wait
  cmp -s -n 1048576 -i 0:1000 large $L &&
    cmp -s -n 65536 -i 0:1049580 small $L || edges=$((edges + 1))
done
blank
for k in $(seq 0 63); do
  printf "%08d" $k > p$k
  "$1" p$k $L $((k * 8)) >/dev/null &
done
wait
for k in $(seq 0 63); do
  [ "$(at $((k * 8)) 8)" = "$(printf "%08d" $k)" ] || crowd=$((crowd + 1))
done
echo "pairs $pairs beside $beside edges $edges crowd $crowd"
)sh");
  EXPECT_EQ(result.output, "pairs 0 beside 0 edges 0 crowd 0\n");
}

INSTANTIATE_TEST_SUITE_P(Sectors, SectorSharingTest,
                         ::testing::Values(512, 4096));

// An overlay mount shows a file of its upper folder under another device
// number with the same inode number: a copy between the two names is a
// copy within one file.
TEST_F(SharingTest, OneFileThroughAnOverlayAndItsUpperFolder) {
  const std::string before = pattern(4 * kMiB, 3);
  for (const char* name : {"lower", "upper", "work", "merged"}) {
    shell("mkdir -p " + folder() + "/" + name);
  }
  write_file("upper/f", before);
  if (shell("mount -t overlay overlay -o lowerdir=" + folder() +
            "/lower,upperdir=" + folder() + "/upper,workdir=" + folder() +
            "/work " + folder() + "/merged 2>/dev/null") != 0) {
    GTEST_SKIP() << "no overlay mounts here";
  }
  ToolRun result =
      run_program({"merged/f", "upper/f", "1", "1048576"}, folder());
  unmount(folder() + "/merged");
  EXPECT_EQ(body_of(result.output), injected_line(1048576, 1));
  EXPECT_TRUE(read_file("upper/f") == before.substr(0, 1) +
                                          before.substr(0, kMiB) +
                                          before.substr(kMiB + 1))
      << "the copy was not the one of a file within itself";
}

// After a copy-up, the overlay shows the lower file's inode number for a
// file whose bytes are its upper file's, which has its own: both names,
// both ways, and a loop device over the overlay's name beside the upper
// name, are still one file, moved as if all was read first.
TEST_F(SharingTest, OneFileThroughAnOverlayAfterACopyUp) {
  const std::string before = pattern(8 * kMiB, 4);
  for (const char* name : {"lower", "upper", "work", "merged"}) {
    shell("mkdir -p " + folder() + "/" + name);
  }
  write_file("lower/f", before);
  if (shell("mount -t overlay overlay -o lowerdir=" + folder() +
            "/lower,upperdir=" + folder() + "/upper,workdir=" + folder() +
            "/work " + folder() + "/merged 2>/dev/null") != 0) {
    GTEST_SKIP() << "no overlay mounts here";
  }
  std::string changed = before;
  changed[0] = 'x';
  // Source, destination, offset, count.
  const std::vector<std::vector<std::string>> copies = {
      {"upper/f", "merged/f", "4097", "4194304"},
      {"merged/f", "upper/f", "4097", "4194304"}};
  for (const std::vector<std::string>& copy : copies) {
    SCOPED_TRACE(copy[0] + " to " + copy[1]);
    write_file("merged/f", changed);
    ToolRun result = run_program(copy, folder());
    EXPECT_EQ(body_of(result.output), injected_line(4 * kMiB, 4097));
    EXPECT_TRUE(read_file("upper/f") == changed.substr(0, 4097) +
                                            changed.substr(0, 4 * kMiB) +
                                            changed.substr(4097 + 4 * kMiB))
        << "the copy was not the one of a file within itself";
  }
  write_file("merged/f", changed);
  {
    LoopDevice loop(folder() + "/merged/f");
    if (!loop.name().empty()) {
      ToolRun result =
          run_program({"upper/f", loop.name(), "4096", "4194304"}, folder());
      EXPECT_EQ(body_of(result.output), injected_line(4 * kMiB, 4096));
    }
  }
  unmount(folder() + "/merged");
  EXPECT_TRUE(read_file("upper/f") == changed.substr(0, 4096) +
                                          changed.substr(0, 4 * kMiB) +
                                          changed.substr(4096 + 4 * kMiB))
      << "through the loop device, the copy was not the one of one file";
}

// A loop device keeps its file after the file's name is removed; a copy
// from another name of the file into the device is a copy within one
// storage.
TEST_F(SharingTest, LoopDeviceWhoseFileNameIsGone) {
  const std::string before = pattern(40 * kMiB, 4);
  write_file("image", before);
  shell("cd " + folder() + " && ln image other");
  LoopDevice loop("image");
  if (loop.name().empty()) GTEST_SKIP() << "no loop devices here";
  shell("rm " + folder() + "/image");
  ToolRun result =
      run_program({"other", loop.name(), "1048576", "33554432"}, folder());
  EXPECT_EQ(body_of(result.output), injected_line(33554432, 1048576));
  EXPECT_TRUE(read_file("other") == before.substr(0, kMiB) +
                                        before.substr(0, 32 * kMiB) +
                                        before.substr(33 * kMiB))
      << "the copy read bytes it had already overwritten";
}

// A filesystem mounted on a device that lies on the destination: through
// a loop device with an offset over a loop device, and through a
// partition. A write that reaches it is refused before anything is
// written, naming it; a write before it goes on; the filesystem stays
// clean.
TEST_F(SharingTest, WriteReachingAMountedFilesystemIsRefused) {
  write_file("disk", std::string(64 * kMiB, '\0'));
  LoopDevice disk("disk");
  if (disk.name().empty()) GTEST_SKIP() << "no loop devices here";
  LoopDevice part(disk.name(), "--offset 1048576 --sizelimit 33554432");
  shell("mkdir -p " + folder() + "/mnt");
  if (part.name().empty() ||
      shell("mkfs.ext4 -q " + part.name() + " && mount " + part.name() + " " +
            folder() + "/mnt") != 0) {
    GTEST_SKIP() << "cannot mount a filesystem here";
  }
  write_file("mnt/file", pattern(2 * kMiB, 5));
  write_file("boot", pattern(440, 6));
  write_file("blob", pattern(100000, 7));
  ToolRun boot = run_program({"boot", disk.name(), "0"}, folder());
  const std::string why = "byteput: the copy would write into " + part.name() +
                          ", mounted on " + folder() +
                          "/mnt; nothing was written\n";
  for (const std::string& destination : {disk.name(), part.name()}) {
    SCOPED_TRACE(destination);
    ToolRun refused = script(R"("$1" blob )" + destination + " 2097152 2>err");
    EXPECT_EQ(body_of(refused.output),
              "BYTEPUT ERROR: cannot write destination file " + destination +
                  " (Device or resource busy)\n");
    EXPECT_EQ(refused.status, exit_status(-7));
    EXPECT_EQ(notes_beside(refused.output, read_file("err")), why);
  }
  // The file's bytes on the disk, where a copy from it would land.
  ToolRun onto_itself =
      script(R"("$1" mnt/file )" + disk.name() + " 3145728 2>/dev/null");
  EXPECT_EQ(onto_itself.status, exit_status(-7));
  unmount(folder() + "/mnt");
  EXPECT_EQ(body_of(boot.output), injected_line(440, 0));
  EXPECT_EQ(read_file("disk").substr(0, 440), pattern(440, 6));
  EXPECT_EQ(shell("e2fsck -fn " + part.name() + " >/dev/null 2>&1"), 0);
}

// A filesystem mounted from a loop device at an offset over an image
// file, reached through other names of the same bytes: the image file
// itself, a second loop device over it, and a sibling loop device at the
// same offset. A write into the filesystem's bytes is refused through
// each, naming the mounted device; boot code before it goes on through
// each; the filesystem stays clean.
TEST_F(SharingTest, MountedFilesystemThroughAnotherNameIsRefused) {
  write_file("disk", std::string(64 * kMiB, '\0'));
  LoopDevice mounted("disk", "--offset 1048576 --sizelimit 33554432");
  if (mounted.name().empty()) GTEST_SKIP() << "no loop devices here";
  // A blank in the mount point, which the mount table writes as \040.
  const std::string point = folder() + "/mounted here";
  shell("mkdir -p '" + point + "'");
  if (shell("mkfs.ext4 -q " + mounted.name() + " && mount " + mounted.name() +
            " '" + point + "'") != 0) {
    GTEST_SKIP() << "cannot mount a filesystem here";
  }
  write_file("mounted here/file", pattern(2 * kMiB, 5));
  LoopDevice whole("disk");
  LoopDevice sibling("disk", "--offset 1048576");
  write_file("boot", pattern(440, 6));
  write_file("blob", pattern(100000, 7));
  struct Name {
    std::string path;
    std::size_t filesystem_at;  // where the filesystem starts in it
  };
  const Name names[] = {
      {"disk", kMiB}, {whole.name(), kMiB}, {sibling.name(), 0}};
  std::vector<ToolRun> boots;
  for (const Name& name : names) {
    SCOPED_TRACE(name.path);
    ToolRun refused =
        script(R"("$1" blob )" + name.path + " " +
               std::to_string(name.filesystem_at + kMiB) + " 2>err");
    EXPECT_EQ(body_of(refused.output),
              "BYTEPUT ERROR: cannot write destination file " + name.path +
                  " (Device or resource busy)\n");
    EXPECT_EQ(refused.status, exit_status(-7));
    EXPECT_EQ(notes_beside(refused.output, read_file("err")),
              "byteput: the copy would write into " + mounted.name() +
                  ", mounted on " + point + "; nothing was written\n");
    if (name.filesystem_at > 0) {
      boots.push_back(run_program({"boot", name.path, "0"}, folder()));
    }
  }
  unmount(point);
  for (const ToolRun& boot : boots) {
    EXPECT_EQ(body_of(boot.output), injected_line(440, 0));
  }
  EXPECT_EQ(read_file("disk").substr(0, 440), pattern(440, 6));
  EXPECT_EQ(shell("e2fsck -fn " + mounted.name() + " >/dev/null 2>&1"), 0);
}

// A filesystem on a partition, as mkfs makes it, and how its check is
// asked.
struct PartitionFilesystem {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* make;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* check;
};

class MountedPartitionTest
    : public SharingTest,
      public ::testing::WithParamInterface<PartitionFilesystem> {};

// The same through a partition of a disk, as the partition table gives it.
// Btrfs shows a device number of its own in the mount table: the copies
// beside its partition go on all the same.
TEST_P(MountedPartitionTest, WriteReachingAMountedPartitionIsRefused) {
  std::string disk_bytes(64 * kMiB, '\0');
  put_one_partition(&disk_bytes, 2048, 32768);
  write_file("disk", disk_bytes);
  LoopDevice disk("disk");
  if (disk.name().empty()) GTEST_SKIP() << "no loop devices here";
  const std::string partition = disk.name() + "p1";
  shell("mkdir -p " + folder() + "/mnt");
  if (shell("partx -a " + disk.name() + " 2>/dev/null && " + GetParam().make +
            " " + partition + " >/dev/null 2>&1 && mount " + partition + " " +
            folder() + "/mnt") != 0) {
    shell("partx -d " + disk.name() + " 2>/dev/null");
    GTEST_SKIP() << "cannot mount a partition here";
  }
  write_file("blob", pattern(100000, 7));
  ToolRun before = run_program({"blob", disk.name(), "4096"}, folder());
  ToolRun inside = script(R"("$1" blob )" + disk.name() + " 1000000 2>err");
  ToolRun after = run_program({"blob", disk.name(), "20000000"}, folder());
  unmount(folder() + "/mnt");
  EXPECT_EQ(shell(GetParam().check + (" " + partition) + " >/dev/null 2>&1"),
            0);
  shell("partx -d " + disk.name());
  EXPECT_EQ(body_of(before.output), injected_line(100000, 4096));
  EXPECT_EQ(body_of(after.output), injected_line(100000, 20000000));
  EXPECT_EQ(inside.status, exit_status(-7));
  EXPECT_EQ(notes_beside(inside.output, read_file("err")),
            "byteput: the copy would write into " + partition +
                ", mounted on " + folder() + "/mnt; nothing was written\n");
}

INSTANTIATE_TEST_SUITE_P(
    Filesystems, MountedPartitionTest,
    ::testing::Values(PartitionFilesystem{"Ext4", "mkfs.ext4 -q", "e2fsck -fn"},
                      PartitionFilesystem{"Btrfs", "mkfs.btrfs -q -f -M",
                                          "btrfs check --readonly"}),
    NameOf());

// A tmpfs of `size` as the folder "server" of an sftp server of the
// client's own (through a pipe), mounted through sshfs on "client", in
// `folder`, the server's pid in "sftp.pid"; taken away however the test
// ends, the client first. Not mounted where the machine has no sshfs or
// sftp-server, or may not mount.
class SshfsMount {
 public:
  // `options` go to sshfs, such as "-o direct_io".
  SshfsMount(const std::string& folder, const std::string& size,
             const std::string& options = "") {
    const std::string sftp_server = "/usr/lib/openssh/sftp-server";
    if (shell("command -v sshfs >/dev/null && test -x " + sftp_server) != 0) {
      why_not_ = "no sshfs or sftp-server here";
      return;
    }
    shell("mkdir -p " + folder + "/server " + folder + "/client");
    // The server's pid in "sftp.pid", for a test that stops it.
    write_file(folder + "/sftp", "#!/bin/sh\necho $$ > " + folder +
                                     "/sftp.pid\nexec " + sftp_server + "\n");
    shell("chmod +x " + folder + "/sftp");
    if (shell("mount -t tmpfs -o size=" + size + " tmpfs " + folder +
              "/server") != 0) {
      why_not_ = "cannot mount a tmpfs here";
      return;
    }
    folders_.push_back(folder + "/server");
    if (shell("sshfs " + options + " -o ssh_command=" + folder + "/sftp x:" +
              folder + "/server " + folder + "/client 2>/dev/null") != 0) {
      why_not_ = "cannot mount sshfs here";
      return;
    }
    folders_.push_back(folder + "/client");
  }
  SshfsMount(const SshfsMount&) = delete;
  SshfsMount& operator=(const SshfsMount&) = delete;
  ~SshfsMount() {
    for (auto at = folders_.rbegin(); at != folders_.rend(); ++at) {
      unmount(*at);
    }
  }
  // Why it is not mounted; empty where it is.
  const std::string& why_not() const { return why_not_; }

 private:
  std::vector<std::string> folders_;
  std::string why_not_;
};

// sshfs takes writes before its server stores them, and the server's
// disk fills: a write that failed late is a failure, as the note says. A
// stream at an offset keeps only what a flush confirmed, its old bytes and
// a prefix of the copy; an append, which shares the end with the server's
// own writers and cuts nothing back, keeps what the server stored, and
// the note names the bytes past what was confirmed as unsure.
TEST_F(SharingTest, NetworkFilesystemThatFailsWritesLate) {
  SshfsMount mount(folder(), "40m");
  if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
  const std::string copy = pattern(64 * kMiB, 9);
  write_file("s", copy);
  const std::regex confirmed_only(
      "byteput: client/f holds the first ([0-9]+) B of the copy from offset "
      "5 on, as far as its filesystem confirmed them, and its old bytes "
      "elsewhere\n");
  const std::regex unsure_after(
      "byteput: client/f holds the first ([0-9]+) B of the copy from offset "
      "5 on, as far as its filesystem confirmed them; bytes ([0-9]+) to "
      "([0-9]+) may hold more of the copy's bytes or others, and it holds its "
      "old bytes elsewhere; it is now ([0-9]+) B long\n");
  for (const char* command : {R"("$1" s client/f -1 2>err)",
                              R"(cat s | "$1" /dev/stdin client/f 5 2>err)"}) {
    SCOPED_TRACE(command);
    const bool append = std::string(command).find("-1") != std::string::npos;
    write_file("client/f", "HEAD\n");
    ToolRun result = script(command);
    EXPECT_EQ(result.status, exit_status(-7));
    const std::string kept = read_file("server/f");
    EXPECT_TRUE(kept == "HEAD\n" + copy.substr(0, kept.size() - 5))
        << "the file is not its old bytes and a prefix of the copy";
    std::smatch found;
    const std::string told = notes_beside(result.output, read_file("err"));
    ASSERT_TRUE(
        std::regex_match(told, found, append ? unsure_after : confirmed_only))
        << told;
    const std::size_t confirmed = std::stoull(found[1]);
    if (!append) {
      EXPECT_EQ(kept.size(), 5 + confirmed);
    } else {
      EXPECT_EQ(std::stoull(found[2]), 5 + confirmed);
      EXPECT_EQ(std::stoull(found[3]) + 1, kept.size());
      EXPECT_EQ(std::stoull(found[4]), kept.size());
    }
    shell("rm -f " + folder() + "/client/f");
  }
}

// A mount that `command` makes on `point`, taken away however the test
// ends; not made where the command fails.
class ShellMount {
 public:
  ShellMount(const std::string& command, std::string point)
      : point_(std::move(point)),
        made_(shell(command + " >/dev/null 2>&1") == 0) {}
  ShellMount(const ShellMount&) = delete;
  ShellMount& operator=(const ShellMount&) = delete;
  ~ShellMount() {
    if (made_) unmount(point_);
  }
  bool made() const { return made_; }

 private:
  std::string point_;
  bool made_;
};

// An append by the tool while a shell appends lines to the same file
// through a name that the tool's lease does not cover: the real file
// beneath an overlay's, and the server's own name of an sshfs file
// (mounted with direct_io, so that the client's writes reach the server
// as they are made). The tool shares the end from its start, through an
// open for appends where its filesystem's server writes: every line stays
// once, and the part lies whole among them, where its report says on the
// overlay; the sshfs client cannot see where its server put them.
TEST_F(SharingTest, AppendBesideWritersThroughAnotherName) {
  const std::string part = pattern(48 * kMiB + 5, 13);
  write_file("part", part);
  for (const char* name : {"lower", "upper", "work", "merged"}) {
    shell("mkdir -p " + folder() + "/" + name);
  }
  struct Name {
    const char* filesystem;
    const char* tools;   // the tool's name of the file
    const char* others;  // ... and the shell's
  };
  for (const Name& name : {Name{"overlay", "merged/f", "upper/f"},
                           Name{"sshfs", "client/f", "server/f"}}) {
    SCOPED_TRACE(name.filesystem);
    const std::string overlay =
        "mount -t overlay overlay -o lowerdir=" + folder() +
        "/lower,upperdir=" + folder() + "/upper,workdir=" + folder() +
        "/work " + folder() + "/merged";
    std::unique_ptr<ShellMount> mounted;
    std::unique_ptr<SshfsMount> sshfs;
    if (std::string(name.filesystem) == "overlay") {
      mounted = std::make_unique<ShellMount>(overlay, folder() + "/merged");
      if (!mounted->made()) continue;
    } else {
      sshfs = std::make_unique<SshfsMount>(folder(), "100m", "-o direct_io");
      if (!sshfs->why_not().empty()) continue;
    }
    write_file(name.tools, "HEAD\n");
    ToolRun result = script(std::string(R"sh("$1" part )sh") + name.tools +
                            R"sh( -1 | tail -n 1 > report0 & pid=$!
i=0; while kill -0 $pid 2>/dev/null; do i=$((i+1)); echo "line $i" >> )sh" +
                            name.others + R"sh(; done
wait $pid; echo $i)sh");
    int lines = std::stoi(result.output);
    EXPECT_GT(lines, 0);
    expect_lines_and_parts(folder() + "/" + name.others, lines, {part},
                           folder() + "/report", !sshfs);
  }
}

// The system's lease-break-time lowered to `seconds` while it lives, so
// that a test need not wait the 45 s it gives by default for the system
// to take an end held alone away from the tool; put back afterwards.
class LeaseBreakTime {
 public:
  explicit LeaseBreakTime(int seconds)
      : before_(first_line_of("cat /proc/sys/fs/lease-break-time")) {
    lowered_ = !before_.empty() &&
               shell("echo " + std::to_string(seconds) +
                     " > /proc/sys/fs/lease-break-time 2>/dev/null") == 0;
  }
  LeaseBreakTime(const LeaseBreakTime&) = delete;
  LeaseBreakTime& operator=(const LeaseBreakTime&) = delete;
  ~LeaseBreakTime() {
    if (lowered_) shell("echo " + before_ + " > /proc/sys/fs/lease-break-time");
  }
  bool lowered() const { return lowered_; }

 private:
  std::string before_;
  bool lowered_ = false;
};

// What stops answering while an append holds the end alone, so that the
// system gives the end to a program that waits to open the file: the tool
// itself (SIGSTOP, as Ctrl-Z does), or the server of the filesystem its
// source lies on, with SIGIO as the tool finds it or blocked by its caller.
struct Stall {
  const char* name;
  const char* stopped;  // the shell's words for the process to stop
  bool sigio_blocked;
};

// The shell's `>>` waits for the end, and gets it from the system after
// lease-break-time: its line stays, once, and the copy lies whole around
// it, reported at its offset, with the note that says how many bytes of
// others' lie among its own. One test for all the stalls, since it sets
// lease-break-time for the whole system while it runs.
TEST_F(SharingTest, LineAppendedWhileTheEndHolderStallsStays) {
  LeaseBreakTime break_time(1);
  if (!break_time.lowered()) GTEST_SKIP() << "cannot set lease-break-time";
  SshfsMount mount(folder(), "100m");
  if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
  const std::string copy = pattern(64 * kMiB, 11);
  write_file("server/s", copy);
  for (const Stall& stall :
       {Stall{"the tool stopped", "$pid", false},
        Stall{"its source's server stopped", "$server", false},
        Stall{"... with SIGIO blocked", "$server", true}}) {
    SCOPED_TRACE(stall.name);
    write_file("d", "HEAD\n");
    sigset_t sigio;
    sigset_t before;
    sigemptyset(&sigio);
    sigaddset(&sigio, SIGIO);
    if (stall.sigio_blocked) pthread_sigmask(SIG_BLOCK, &sigio, &before);
    ToolRun result = script(std::string(R"sh(
"$1" client/s d -1 > out 2> err & pid=$!
server=$(cat sftp.pid)
for i in $(seq 20000); do [ "$(stat -c %s d)" -gt 5 ] && break; done
kill -STOP )sh") + stall.stopped +
                            R"sh(
sleep 0.1; (echo x >> d) & opener=$!
sleep 2; kill -CONT )sh" + stall.stopped +
                            R"sh(
wait $opener; wait $pid; echo $?)sh");
    if (stall.sigio_blocked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(result.output, "0\n");
    EXPECT_EQ(body_of(read_file("out")),
              injected_line(static_cast<std::int64_t>(copy.size()), 5));
    const std::string expected = "HEAD\n" + copy;
    const std::string after = read_file("d");
    ASSERT_EQ(after.size(), expected.size() + 2);
    std::size_t line = 0;
    while (line < expected.size() && after[line] == expected[line]) ++line;
    EXPECT_EQ(after.substr(line, 2), "x\n") << "at " << line;
    EXPECT_TRUE(after.compare(line + 2, std::string::npos, expected, line) == 0)
        << "the copy is not whole after the line at " << line;
    EXPECT_EQ(notes_beside(result.output, read_file("err")),
              "byteput: other programs appended to d meanwhile: the copy's "
              "bytes lie between offset 5 and " +
                  std::to_string(after.size()) +
                  ", with 2 B of theirs among them\n");
  }
}

// A filesystem that tells no holes (FUSE: sshfs here) shows a thin image
// as all data: the source's holes become zeros only where the image does
// not read as zeros already, so that it stays thin on its server.
TEST_F(SharingTest, ThinImageWhereNoHolesAreToldStaysThin) {
  SshfsMount mount(folder(), "100m");
  if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
  write_file("s", "");
  shell("truncate -s 64M " + folder() + "/s " + folder() + "/server/image");
  shell("dd if=/dev/urandom of=" + folder() +
        "/s bs=1M count=1 seek=32 conv=notrunc status=none");
  shell("dd if=/dev/urandom of=" + folder() +
        "/server/image bs=1M count=1 conv=notrunc status=none");
  ToolRun result = script(R"("$1" s client/image 0)");
  EXPECT_EQ(body_of(result.output), injected_line(64 * kMiB, 0));
  EXPECT_TRUE(read_file("server/image") == read_file("s"))
      << "the image differs";
  EXPECT_LE(allocated_bytes(folder() + "/server/image"), 2 * kMiB);
}

// ... and a source there with holes is read for its zeros, as a stream
// is: a new file from it gains only its data.
TEST_F(SharingTest, SourceWhereNoHolesAreToldLeavesHoles) {
  SshfsMount mount(folder(), "100m");
  if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
  shell("truncate -s 64M " + folder() + "/server/image");
  shell("dd if=/dev/urandom of=" + folder() +
        "/server/image bs=1M count=1 seek=32 conv=notrunc status=none");
  write_file("new", "");
  ToolRun result = script(R"("$1" client/image new 0)");
  EXPECT_EQ(body_of(result.output), injected_line(64 * kMiB, 0));
  EXPECT_TRUE(read_file("new") == read_file("server/image"))
      << "the copy differs";
  EXPECT_LE(allocated_bytes(folder() + "/new"), 2 * kMiB);
}

// An exFAT volume of `size` in the image `image` in `folder`, mounted
// through FUSE on `folder`/exfat: exFAT keeps no holes, and a longer
// length takes room as data does.
class ExfatMount {
 public:
  ExfatMount(const std::string& folder, const std::string& size)
      : mount_point_(folder + "/exfat") {
    if (shell("command -v mkfs.exfat mount.exfat-fuse >/dev/null") != 0) {
      why_not_ = "no exFAT through FUSE here";
      return;
    }
    shell("truncate -s " + size + " " + folder + "/exfat.img && mkfs.exfat " +
          folder + "/exfat.img >/dev/null && mkdir -p " + mount_point_);
    loop_ = std::make_unique<LoopDevice>(folder + "/exfat.img");
    if (loop_->name().empty() ||
        shell("mount.exfat-fuse " + loop_->name() + " " + mount_point_ +
              " >/dev/null 2>&1") != 0) {
      why_not_ = "cannot mount exFAT through FUSE here";
      return;
    }
    mounted_ = true;
  }
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;
  ~ExfatMount() {
    if (mounted_) unmount(mount_point_);
  }
  // Why it is not mounted; empty where it is.
  const std::string& why_not() const { return why_not_; }

 private:
  std::string mount_point_;
  std::unique_ptr<LoopDevice> loop_;
  bool mounted_ = false;
  std::string why_not_;
};

// On exFAT a full volume keeps all of a copy that fits, within a step of
// the length, where the length set a hole at a time kept the prefix short
// of it (a stream of zeros by 64 MiB, a sparse source at its first data):
// -7, and the note says exactly what the file holds.
TEST_F(SharingTest, FullExfatKeepsAllOfTheCopyThatFits) {
  ExfatMount mount(folder(), "48M");
  if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
  write_file("sparse", "");
  shell("truncate -s 64M " + folder() + "/sparse && dd if=/dev/urandom of=" +
        folder() + "/sparse bs=64K count=1 conv=notrunc status=none && " +
        "dd if=/dev/urandom of=" + folder() +
        "/sparse bs=1M count=1 seek=60 conv=notrunc status=none");
  const std::int64_t room = std::stoll(
      first_line_of("df -B1 --output=avail " + folder() + "/exfat | tail -1"));
  for (const std::string& source :
       {std::string("zeros"), std::string("sparse")}) {
    SCOPED_TRACE(source);
    const std::string copy =
        source == "zeros" ? std::string(64 * kMiB, '\0') : read_file("sparse");
    write_file("exfat/new", "");
    ToolRun result = script(
        source == "zeros"
            ? R"(head -c 64M /dev/zero | "$1" /dev/stdin exfat/new 0 2>err)"
            : R"("$1" sparse exfat/new 0 2>err)");
    EXPECT_EQ(body_of(result.output),
              "BYTEPUT ERROR: cannot write destination file exfat/new (No "
              "space left on device)\n");
    EXPECT_EQ(result.status, exit_status(-7));
    const std::string kept = read_file("exfat/new");
    const auto length = static_cast<std::int64_t>(kept.size());
    EXPECT_GT(length, room - static_cast<std::int64_t>(5 * kMiB));
    EXPECT_TRUE(kept == copy.substr(0, kept.size())) << "not the copy's prefix";
    EXPECT_EQ(notes_beside(result.output, read_file("err")),
              "byteput: the copy failed; exfat/new holds the first " +
                  std::to_string(length) +
                  " B of the copy from offset 0 on; it is now " +
                  std::to_string(length) + " B long\n");
    shell("rm -f " + folder() + "/exfat/new");
  }
}

// Standard output and error closed by the caller: a progress line asked
// for mid-copy must not land in the destination.
TEST_F(SharingTest, ClosedStandardDescriptorsKeepTheLinesOutOfFiles) {
  write_file("first", pattern(kMiB, 1));
  write_file("second", pattern(kMiB, 2));
  write_file("d", "");
  ToolRun result = script(R"sh(
{ cat first; sleep 0.6; cat second; } | "$1" /dev/stdin d 0 >&- 2>&- &
until [ "$(awk '/^rchar/ { print $2 }' /proc/$!/io)" -ge 1048576 ]; do
  sleep 0.01
done
kill -USR1 $!; wait $!; echo $?)sh");
  EXPECT_EQ(result.output, "0\n");
  EXPECT_TRUE(read_file("d") == pattern(kMiB, 1) + pattern(kMiB, 2))
      << read_file("d").substr(0, 60);
}

// A name of a standard descriptor that the caller left closed names no
// file, though the tool holds /dev/null at its number: the copy is
// refused, as dd and cat refuse it, and nothing is written.
TEST_F(SharingTest, NamesOfClosedStandardDescriptorsAreRefused) {
  struct Case {
    const char* command;
    const char* line;  // on standard output, where it is open
    int status;
    const char* error;
  };
  const Case cases[] = {
      {R"("$1" /dev/stdin d 0 <&- 2>err)",
       "BYTEPUT ERROR: source file /dev/stdin not exist (or read error)\n", -1,
       "byteput: cannot open /dev/stdin for reading: Bad file descriptor\n"},
      {R"("$1" /proc/self/fd/0 d 0 <&- 2>err)",
       "BYTEPUT ERROR: source file /proc/self/fd/0 not exist (or read "
       "error)\n",
       -1,
       "byteput: cannot open /proc/self/fd/0 for reading: Bad file "
       "descriptor\n"},
      // Other names of the same descriptor, through links.
      {R"("$1" /dev//stdin d 0 <&- 2>err)",
       "BYTEPUT ERROR: source file /dev//stdin not exist (or read error)\n", -1,
       "byteput: cannot open /dev//stdin for reading: Bad file descriptor\n"},
      {R"(ln -sf /dev/stdin link; "$1" link d 0 <&- 2>err)",
       "BYTEPUT ERROR: source file link not exist (or read error)\n", -1,
       "byteput: cannot open link for reading: Bad file descriptor\n"},
      // Standard output closed: the refusal is seen on standard error, and
      // that the report found no standard output.
      {R"(echo x | "$1" /dev/stdin /dev/stdout 0 >&- 2>err)", "", -2,
       "byteput: cannot open /dev/stdout for writing: Bad file descriptor\n"
       "byteput: destination file /dev/stdout not exist (or read error)\n"
       "byteput: the report could not be written to standard output: Bad "
       "file descriptor\n"},
      {R"(echo x | "$1" /dev/stdin /proc/thread-self/fd/1 0 >&- 2>err)", "", -2,
       "byteput: cannot open /proc/thread-self/fd/1 for writing: Bad file "
       "descriptor\n"
       "byteput: destination file /proc/thread-self/fd/1 not exist (or read "
       "error)\n"
       "byteput: the report could not be written to standard output: Bad "
       "file descriptor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    write_file("d", "kept");
    ToolRun result = script(c.command);
    EXPECT_EQ(*c.line == '\0' ? result.output : body_of(result.output), c.line);
    EXPECT_EQ(result.status, exit_status(c.status));
    EXPECT_EQ(notes_beside(result.output, read_file("err")), c.error);
    EXPECT_EQ(read_file("d"), "kept");
  }
}

// A script that sends standard output away still sees a refusal or a
// failure, on standard error, once; one file for both gets the line once;
// a report that standard output does not take is told, and the status
// stays the copy's.
TEST_F(SharingTest, RefusalsAndLostReportsAreSeenOnStandardError) {
  struct Case {
    const char* command;
    int status;
    const char* error;
    const char* destination_after;
  };
  const Case cases[] = {
      {R"("$1" mbr d 0 446 >/dev/null 2>err)", -4,
       "byteput: given count (446 B) is greater than size of mbr\n",
       "0123456789"},
      {R"("$1" mbr d 0 446 >err 2>&1)", -4, nullptr, "0123456789"},
      {R"("$1" mbr d 3 >/dev/full 2>err)", 0,
       "byteput: the report could not be written to standard output: No "
       "space left on device\n",
       "012MBR6789"},
      {R"("$1" mbr d 3 >&- 2>err)", 0,
       "byteput: the report could not be written to standard output: Bad "
       "file descriptor\n",
       "012MBR6789"},
      {R"("$1" none d 3 >/dev/full 2>err)", -1,
       "byteput: cannot open none for reading: No such file or directory\n"
       "byteput: source file none not exist (or read error)\n"
       "byteput: the report could not be written to standard output: No "
       "space left on device\n",
       "0123456789"},
  };
  write_file("mbr", "MBR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    write_file("d", "0123456789");
    ToolRun result = script(c.command);
    EXPECT_EQ(result.status, exit_status(c.status));
    if (c.error != nullptr) {
      EXPECT_EQ(read_file("err"), c.error);
    } else {
      EXPECT_EQ(body_of(read_file("err")),
                "BYTEPUT ERROR: given count (446 B) is greater than size of "
                "mbr\n");
    }
    EXPECT_EQ(read_file("d"), c.destination_after);
  }
}

TEST_F(SharingTest, ReadOnlyDeviceIsRefusedAtOpen) {
  write_file("image", std::string(kMiB, 'x'));
  write_file("s", "patch");
  LoopDevice loop("image", "--read-only");
  if (loop.name().empty()) GTEST_SKIP() << "no loop devices here";
  ToolRun result = script(R"("$1" s )" + loop.name() + " 0 2>err");
  EXPECT_EQ(body_of(result.output), "BYTEPUT ERROR: destination file " +
                                        loop.name() +
                                        " not exist (or read error)\n");
  EXPECT_EQ(result.status, exit_status(-2));
  EXPECT_EQ(notes_beside(result.output, read_file("err")),
            "byteput: cannot open " + loop.name() +
                " for writing: Read-only file system\n");
}

}  // namespace
}  // namespace byteput_test
