// The check for devices in use where it is hardest: facts it cannot read,
// filesystems held where no mount table of the tool's shows them, a user
// who may not ask the loop devices, and an overlay whose file keeps its
// data in a lower layer. Each test makes its loop devices and mounts and
// takes them away, and skips itself where the machine has none.
#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "support.h"

namespace byteput_test {
namespace {

using byteput_test::operator<<;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A program in the background that keeps a device in use, started by the
// shell command `command` in `folder`, in which HOLD stands for the end
// that names the process and waits once the device is in use; it ends
// when the holder goes out of scope. Not there where the command failed.
class Holder {
 public:
  Holder(const std::string& folder, std::string command) {
    const std::string pid_file = folder + "/holder-pid";
    command.replace(command.find("HOLD"), 4,
                    "echo $$ >" + pid_file + " && exec sleep 600");
    shell("cd " + folder + " && { " + command + " || echo >" + pid_file +
          "; } >/dev/null 2>&1 &");
    std::string pid = read_file(pid_file);
    for (int wait = 0; wait < 1000 && pid.find('\n') == std::string::npos;
         ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pid = read_file(pid_file);
    }
    if (pid.size() > 1 && pid.back() == '\n')
      pid_ = pid.substr(0, pid.size() - 1);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    // What it held goes with its last process.
    if (!pid_.empty()) {
      shell("kill " + pid_ + "; while kill -0 " + pid_ +
            " 2>/dev/null; do sleep 0.01; done");
    }
  }
  bool holds() const { return !pid_.empty(); }

 private:
  std::string pid_;
};

class InUseTest : public ::testing::Test {
 protected:
  const std::string& folder() const { return scratch_.path(); }
  ToolRun script(const std::string& command) {
    return run_in_shell(command, folder());
  }
  ScratchFolder scratch_;
};

std::string cannot_tell(const std::string& fact, const std::string& reason) {
  return "byteput: cannot tell whether the copy would write into a device "
         "in use: " +
         fact + ": " + reason + "; nothing was written\n";
}

// A run of the tool that cannot read a fact the check needs, with its
// reason, and the fact as a pattern.
struct UnreadFact {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* run;  // "$1" is the tool
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* reason;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* fact;
};

class UnreadFactTest : public InUseTest,
                       public ::testing::WithParamInterface<UnreadFact> {};

// An image mounted from a loop device (mount -o loop), patched through
// the image file by a run that cannot read what the check needs: the
// copy is refused before anything is written, naming the fact and the
// system's reason, and the filesystem stays clean.
TEST_P(UnreadFactTest, CopyIsRefusedNamingTheFact) {
  if (shell("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  write_file("image", std::string(16 * kMiB, '\0'));
  shell("mkdir -p " + folder() + "/mnt");
  if (shell("mkfs.ext4 -q image && mount -o loop image mnt 2>/dev/null") != 0) {
    GTEST_SKIP() << "cannot mount a filesystem here";
  }
  const std::string patch = pattern(16, 1);
  write_file("s", patch);
  ToolRun result = script(GetParam().run);
  const std::string errors = notes_beside(result.output, read_file("err"));
  unmount(folder() + "/mnt");
  EXPECT_EQ(
      body_of(result.output),
      std::string("BYTEPUT ERROR: cannot write destination file image (") +
          GetParam().reason + ")\n");
  EXPECT_EQ(result.status, exit_status(-7));
  EXPECT_TRUE(std::regex_match(
      errors, std::regex(cannot_tell(GetParam().fact, GetParam().reason))))
      << errors;
  EXPECT_NE(read_file("image").substr(1024, 16), patch);
  EXPECT_EQ(shell("e2fsck -fn image >/dev/null 2>&1"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UnreadFactTest,
    ::testing::Values(
        UnreadFact{"DescriptorsUsedUp",
                   R"((ulimit -n 6; "$1" s image 1024 2>err))",
                   "Too many open files", "cannot read /[^:]+"},
        UnreadFact{
            "CallerHoldsDescriptors",
            R"((ulimit -n 16; for fd in $(seq 3 12); do eval "exec $fd<s"; done
                       "$1" s image 1024 2>err))",
            "Too many open files", "cannot read /[^:]+"},
        UnreadFact{
            "SysfsNotMounted",
            R"(unshare -m sh -c 'umount -l /sys && exec "$0" s image 1024' "$1" 2>err)",
            "No such file or directory", "cannot read /sys/block"},
        UnreadFact{
            "LoopDevicesHidden",
            R"(unshare -m sh -c 'mount -t tmpfs t /sys/block && exec "$0" s image 1024' "$1" 2>err)",
            "No such file or directory",
            "cannot find [^ ]+ of /proc/partitions in /sys/block"}),
    NameOf());

// A mounted loop device, written where sysfs does not give the devices'
// names (/sys/dev/block hidden under a tmpfs): the refusal names it by its
// number.
TEST_F(InUseTest, DeviceThatSysfsDoesNotNameIsNamedByItsNumber) {
  if (shell("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  write_file("image", std::string(16 * kMiB, '\0'));
  shell("mkdir -p " + folder() + "/mnt");
  LoopDevice loop("image");
  if (loop.name().empty()) GTEST_SKIP() << "no loop devices here";
  if (shell("mkfs.ext4 -q " + loop.name() + " 2>/dev/null && mount " +
            loop.name() + " mnt") != 0) {
    GTEST_SKIP() << "cannot mount a filesystem here";
  }
  struct stat status {};
  ASSERT_EQ(::stat(loop.name().c_str(), &status), 0);
  write_file("s", pattern(16, 13));
  ToolRun run = script(
      R"(unshare -m sh -c 'mount -t tmpfs t /sys/dev/block && exec "$0" s )" +
      loop.name() + R"( 1024' "$1" 2>err)");
  unmount(folder() + "/mnt");
  EXPECT_EQ(body_of(run.output),
            "BYTEPUT ERROR: cannot write destination file " + loop.name() +
                " (Device or resource busy)\n");
  EXPECT_EQ(run.status, exit_status(-7));
  EXPECT_EQ(notes_beside(run.output, read_file("err")),
            "byteput: the copy would write into device " +
                std::to_string(major(status.st_rdev)) + ":" +
                std::to_string(minor(status.st_rdev)) + ", mounted on " +
                folder() + "/mnt; nothing was written\n");
  EXPECT_NE(read_file("image").substr(1024, 16), pattern(16, 13));
}

// A filesystem mounted on the last of 18 loop devices over one another,
// over an image: the tool follows 16 of them up from the image, and
// refuses a write into the image that it cannot follow further, before
// anything is written.
TEST_F(InUseTest, WriteBelowMoreDevicesThanTheToolFollowsIsRefused) {
  write_file("image", std::string(16 * kMiB, '\0'));
  shell("mkdir -p " + folder() + "/mnt");
  if (shell("mkfs.ext4 -q image 2>/dev/null") != 0) {
    GTEST_SKIP() << "cannot make a filesystem here";
  }
  std::vector<std::unique_ptr<LoopDevice>> loops;
  for (std::string below = "image"; loops.size() < 18;
       below = loops.back()->name()) {
    loops.push_back(std::make_unique<LoopDevice>(below));
    if (loops.back()->name().empty()) GTEST_SKIP() << "too few loop devices";
  }
  if (shell("mount " + loops.back()->name() + " mnt") != 0) {
    GTEST_SKIP() << "cannot mount a filesystem here";
  }
  write_file("s", pattern(16, 10));
  ToolRun run = script(R"("$1" s image 1024 2>err)");
  unmount(folder() + "/mnt");
  EXPECT_EQ(body_of(run.output),
            "BYTEPUT ERROR: cannot write destination file image (Too many "
            "links)\n");
  EXPECT_EQ(run.status, exit_status(-7));
  EXPECT_EQ(notes_beside(run.output, read_file("err")),
            cannot_tell("more than 16 devices lie on one another at " +
                            loops[16]->name(),
                        "Too many links"));
  EXPECT_NE(read_file("image").substr(1024, 16), pattern(16, 10));
  while (!loops.empty()) loops.pop_back();
}

// How a hybrid image's filesystem is kept in use where the tool's mount
// table does not show it.
struct HiddenUse {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* command;  // with DEVICE for the loop device
};

class HybridImageTest : public InUseTest,
                        public ::testing::WithParamInterface<HiddenUse> {};

// A hybrid image, as installers ship: a partition table, and a filesystem
// on the whole image. Its filesystem is held where no mount table of the
// tool's shows it; the kernel then refuses an exclusive open of the loop
// device and of its partition alike, as it does while the partition
// alone is held. A write beside the partition, through the image or
// through the loop device, is refused before anything is written.
TEST_P(HybridImageTest, WriteIntoAWholeImageHeldUnseenIsRefused) {
  if (shell("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  write_file("image", std::string(64 * kMiB, '\0'));
  shell("mkdir -p " + folder() + "/mnt");
  if (shell("mkfs.ext4 -q image 2>/dev/null") != 0) {
    GTEST_SKIP() << "cannot make a filesystem here";
  }
  // One partition from 20 MiB on, 8 MiB long, in the boot sector that
  // ext4 leaves free.
  std::string bytes = read_file("image");
  put_one_partition(&bytes, 40960, 16384);
  write_file("image", bytes);
  LoopDevice disk("image");
  if (disk.name().empty()) GTEST_SKIP() << "no loop devices here";
  if (shell("partx -a " + disk.name() + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "cannot add partitions here";
  }
  std::string command = GetParam().command;
  for (std::size_t at = command.find("DEVICE"); at != std::string::npos;
       at = command.find("DEVICE")) {
    command.replace(at, 6, disk.name());
  }
  shell("mkdir -p " + folder() + "/named");
  write_file("s", pattern(16, 2));
  std::vector<ToolRun> runs;
  {
    Holder holder(folder(), command);
    if (!holder.holds()) {
      shell("partx -d " + disk.name());
      GTEST_SKIP() << "cannot hold a filesystem here";
    }
    for (const std::string& destination : {std::string("image"), disk.name()}) {
      runs.push_back(script(R"("$1" s )" + destination + " 65011712 2>err"));
      runs.back().errors = read_file("err");
    }
  }
  shell("umount " + folder() + "/named 2>/dev/null");
  EXPECT_EQ(shell("e2fsck -fn " + disk.name() + " >/dev/null 2>&1"), 0);
  shell("partx -d " + disk.name());
  for (const ToolRun& run : runs) {
    EXPECT_EQ(run.status, exit_status(-7)) << run.output;
    EXPECT_EQ(notes_beside(run.output, run.errors),
              cannot_tell("another program holds " + disk.name() +
                              " whole or each of its partitions",
                          "Device or resource busy"));
  }
  EXPECT_EQ(read_file("image").substr(65011712, 16), std::string(16, '\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Uses, HybridImageTest,
    ::testing::Values(
        HiddenUse{"MountedInAnotherNamespace",
                  "unshare -m sh -c 'mount DEVICE mnt && HOLD'"},
        HiddenUse{"UnmountedLazily",
                  "sh -c 'mount DEVICE mnt && cd mnt && umount -l ../mnt && "
                  "HOLD'"},
        // A mount whose source alone names the partition does not hold it.
        HiddenUse{"UnmountedLazilyBesideATmpfsNamedAfterThePartition",
                  "sh -c 'mount -t tmpfs DEVICEp1 named && mount DEVICE mnt && "
                  "cd mnt && umount -l ../mnt && HOLD'"}),
    NameOf());

// A disk whose one partition is mounted in another mount namespace alone:
// the kernel refuses an exclusive open of the disk and of the partition,
// as for a hybrid image held whole, but that namespace's mount table
// shows the partition mounted. Boot code beside it goes on, through the
// image and through the loop device; the filesystem stays clean.
TEST_F(InUseTest, BootCodeBesideAPartitionMountedInAnotherNamespaceGoesOn) {
  if (shell("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  std::string bytes(16 * kMiB, '\0');
  put_one_partition(&bytes, 2048, 30720);
  write_file("image", bytes);
  shell("mkdir -p " + folder() + "/mnt");
  LoopDevice disk("image");
  if (disk.name().empty()) GTEST_SKIP() << "no loop devices here";
  const std::string partition = disk.name() + "p1";
  if (shell("partx -a " + disk.name() + " 2>/dev/null && mkfs.ext4 -q " +
            partition + " 2>/dev/null") != 0) {
    shell("partx -d " + disk.name() + " 2>/dev/null");
    GTEST_SKIP() << "cannot make a filesystem on a partition here";
  }
  write_file("boot", pattern(440, 11));
  write_file("boot2", pattern(440, 12));
  std::vector<ToolRun> runs;
  {
    Holder holder(folder(),
                  "unshare -m sh -c 'mount " + partition + " mnt && HOLD'");
    if (!holder.holds()) {
      shell("partx -d " + disk.name());
      GTEST_SKIP() << "cannot hold a filesystem here";
    }
    runs.push_back(script(R"("$1" boot image 0 2>err)"));
    runs.back().errors = read_file("err");
    runs.push_back(script(R"("$1" boot2 )" + disk.name() + " 0 2>err"));
    runs.back().errors = read_file("err");
  }
  EXPECT_EQ(shell("e2fsck -fn " + partition + " >/dev/null 2>&1"), 0);
  shell("partx -d " + disk.name());
  for (const ToolRun& run : runs) {
    EXPECT_EQ(body_of(run.output), injected_line(440, 0));
    EXPECT_EQ(notes_beside(run.output, run.errors), "");
  }
  EXPECT_EQ(read_file("image").substr(0, 440), pattern(440, 12));
}

// A user who may not open the loop devices (the loop driver then does not
// say which file lies behind one), as themselves and as the root of a
// user namespace of their own. The files lie on a tmpfs of the test's
// own. Any loop device whose file the user cannot follow by its name
// refuses every copy the user's check looks at: the tests skip where
// another program has one, and run alone (tests/CMakeLists.txt), so that
// no other test makes one meanwhile.
class UserTest : public InUseTest {
 protected:
  void SetUp() override {
    if (shell(kAsUser + std::string(" true 2>/dev/null")) != 0) {
      GTEST_SKIP() << "cannot run as another user here";
    }
    // A checkout in a folder closed to others (mktemp -d) keeps the user
    // from the built tool.
    if (shell(kAsUser + std::string(" test -x " BYTEPUT_TOOL)) != 0) {
      GTEST_SKIP() << "the user cannot reach the built tool";
    }
    if (shell(kFollowsEveryLoop) != 0) {
      GTEST_SKIP() << "loop devices here whose files the user cannot follow";
    }
    shell("mkdir -p " + place() + " " + folder() + "/mnt");
    if (shell("mount -t tmpfs -o size=64m,mode=755 tmpfs " + place()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
    write_file(place() + "/s", patch_);
    write_file(place() + "/image", std::string(16 * kMiB, '\0'));
    if (shell("cd " + place() +
              " && chmod 644 s && chmod 666 image && mkfs.ext4 -q image "
              "2>/dev/null") != 0) {
      GTEST_SKIP() << "cannot make a filesystem here";
    }
  }
  void TearDown() override {
    if (mounted_) unmount(place());
  }

  std::string place() const { return folder() + "/own"; }

  // Patches `destination` in place() (`shown` as the tool prints its
  // name) as the user, each way: the copy is refused before anything is
  // written, with the reason `reason` and the line `why` on standard
  // error.
  void expect_refused(const std::string& destination, const std::string& shown,
                      const std::string& why, const std::string& reason) {
    const std::string users[] = {kAsUser,
                                 std::string(kAsUser) + " unshare -Ur"};
    const std::string written = place() + "/" + destination;
    const std::string line = "BYTEPUT ERROR: cannot write destination file " +
                             shown + " (" + reason + ")\n";
    for (const std::string& user : users) {
      SCOPED_TRACE(user);
      std::string command = user;
      if (shell(command + " true 2>/dev/null") != 0) continue;
      command += R"( "$1" s ')";
      command += destination;
      command += "' 1024 2>../err";
      ToolRun run = run_in_shell(command, place());
      EXPECT_EQ(body_of(run.output), line);
      EXPECT_EQ(run.status, exit_status(-7));
      EXPECT_EQ(notes_beside(run.output, read_file("err")), why);
      EXPECT_NE(read_file(written).substr(1024, 16), patch_);
    }
  }

  static constexpr char kAsUser[] =
      "setpriv --reuid=65534 --regid=65534 --clear-groups";
  // Whether the user can follow the name that sysfs gives each loop
  // device's file to a file as long as the device. One the user cannot
  // follow (another program's, over a file in a folder of its own) makes
  // every check of the user's refuse.
  static constexpr char kFollowsEveryLoop[] = R"sh(
for d in /sys/block/loop*; do
  [ -e "$d/loop/backing_file" ] || continue
  n=$(cat "$d/loop/backing_file")
  case "$n" in *" (deleted)") exit 1;; esac
  setpriv --reuid=65534 --regid=65534 --clear-groups test -e "$n" || exit 1
  if [ -b "$n" ]; then l=$(blockdev --getsize64 "$n"); else l=$(stat -c %s "$n"); fi
  o=$(cat "$d/loop/offset"); m=$(cat "$d/loop/sizelimit")
  e=$((l > o ? l - o : 0)); [ "$m" -gt 0 ] && [ "$m" -lt "$e" ] && e=$m
  [ $((e / 512)) -eq "$(cat "$d/size")" ] || exit 1
done)sh";
  const std::string patch_ = pattern(16, 3);
  bool mounted_ = false;
};

// A name with a line end, of which sysfs's first line names another file.
TEST_F(UserTest, LoopOverANameWithALineEndIsSeen) {
  shell("cd " + place() + " && mv image 'disk\nimg' && touch disk");
  LoopDevice loop("'" + place() + "/disk\nimg'");
  if (loop.name().empty()) GTEST_SKIP() << "no loop devices here";
  if (shell("mount " + loop.name() + " " + folder() + "/mnt") != 0) {
    GTEST_SKIP() << "cannot mount a filesystem here";
  }
  expect_refused("disk\nimg", "disk?img",
                 "byteput: the copy would write into " + loop.name() +
                     ", mounted on " + folder() + "/mnt; nothing was written\n",
                 "Device or resource busy");
  unmount(folder() + "/mnt");
}

// The file's name was removed after losetup; the user writes through
// another link. sysfs gives the old name, which leads nowhere.
TEST_F(UserTest, LoopOverARemovedNameIsRefused) {
  shell("cd " + place() + " && ln image link");
  LoopDevice loop(place() + "/image");
  if (loop.name().empty()) GTEST_SKIP() << "no loop devices here";
  if (shell("mount " + loop.name() + " " + folder() + "/mnt") != 0) {
    GTEST_SKIP() << "cannot mount a filesystem here";
  }
  shell("rm " + place() + "/image");
  expect_refused("link", "link",
                 cannot_tell("cannot ask " + loop.name() +
                                 " which file it lies on (sysfs names " +
                                 place() + "/image (deleted))",
                             "Permission denied"),
                 "Permission denied");
  unmount(folder() + "/mnt");
}

// How the name that sysfs gives a loop device's file comes to lead
// elsewhere than to the file, or to nothing the user may look at.
struct UnfollowedName {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* before;  // in place(): makes the loop device's file d/x.img
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* after;  // in place(), with the loop device over it
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* destination;  // in place()
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  bool mounted;  // the loop device is mounted
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* named;  // the name sysfs gives, in place() but from "/"
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* problem;
};

class UserNameTest : public UserTest,
                     public ::testing::WithParamInterface<UnfollowedName> {};

// Where the name leads to no file, or to one other than the device's, the
// file behind the loop device is not known, whatever filesystem the
// name's folder lies on: the copy is refused, saying why, before anything
// is written, also into the mounted image through another link.
TEST_P(UserNameTest, CopyIsRefused) {
  shell("cd " + place() + " && " + GetParam().before);
  LoopDevice loop(place() + "/d/x.img");
  if (loop.name().empty()) GTEST_SKIP() << "no loop devices here";
  if (GetParam().mounted &&
      shell("mount " + loop.name() + " " + folder() + "/mnt") != 0) {
    GTEST_SKIP() << "cannot mount a filesystem here";
  }
  shell("cd " + place() + " && " + GetParam().after);
  const std::string named = GetParam().named[0] == '/'
                                ? std::string(GetParam().named)
                                : place() + "/" + GetParam().named;
  expect_refused(GetParam().destination, GetParam().destination,
                 cannot_tell("cannot ask " + loop.name() +
                                 " which file it lies on (sysfs names " +
                                 named + GetParam().problem + ")",
                             "Permission denied"),
                 "Permission denied");
  shell("cd " + place() + " && { ! mountpoint -q d || umount d; }");
  if (GetParam().mounted) unmount(folder() + "/mnt");
}

INSTANTIATE_TEST_SUITE_P(
    Names, UserNameTest,
    ::testing::Values(
        UnfollowedName{"FolderMountedOver",
                       "mkdir d && mv image d/x.img && ln d/x.img link",
                       "mount -t tmpfs tmpfs d", "link", true, "d/x.img",
                       ", which cannot be looked up: No such file or "
                       "directory"},
        UnfollowedName{"OtherFileUnderTheName",
                       "mkdir d && mv image d/x.img && ln d/x.img link",
                       "mount -t tmpfs tmpfs d && truncate -s 1M d/x.img",
                       "link", true, "d/x.img",
                       ", whose length is not the device's"},
        UnfollowedName{
            "FolderUnmountedLazily",
            "mkdir d && mount -t tmpfs tmpfs d && truncate -s 1M d/x.img",
            "umount -l d", "image", false, "/x.img",
            ", which cannot be looked up: No such file or directory"},
        UnfollowedName{"FolderTheUserMayNotSearch",
                       "mkdir d && chmod 700 d && truncate -s 1M d/x.img",
                       "true", "image", false, "d/x.img",
                       ", which cannot be looked up: Permission denied"}),
    NameOf());

// A loop device over the file, mounted in another mount namespace: the
// administrator is refused (another program holds the device), and the
// user, who cannot ask, is too.
TEST_F(UserTest, LoopHeldElsewhereIsRefused) {
  LoopDevice loop(place() + "/image");
  if (loop.name().empty()) GTEST_SKIP() << "no loop devices here";
  Holder holder(folder(),
                "unshare -m sh -c 'mount " + loop.name() + " mnt && HOLD'");
  if (!holder.holds()) GTEST_SKIP() << "cannot hold a filesystem here";
  ToolRun administrator =
      run_in_shell(R"("$1" s image 1024 2>../err)", place());
  EXPECT_EQ(administrator.status, exit_status(-7));
  EXPECT_EQ(notes_beside(administrator.output, read_file("err")),
            "byteput: the copy would write into " + loop.name() +
                ", in use; nothing was written\n");
  expect_refused(
      "image", "image",
      cannot_tell("cannot ask whether another program holds " + loop.name(),
                  "Permission denied"),
      "Permission denied");
}

// How a file of an overlay mount with metacopy=on came to hold its
// metadata alone in the upper folder: changed in its metadata, and then
// maybe renamed, or its folder, which the overlay keeps as redirects.
struct MetadataCopy {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* files;  // made in the lower folder, 4 MiB each
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* change;  // in the mount's folder
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* source;  // the file's name there afterwards
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* data;  // the lower file that holds its data
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  bool option_shown;  // the mount table shows metacopy=on
};

class MetacopyTest : public InUseTest,
                     public ::testing::WithParamInterface<MetadataCopy> {};

// Runs the rest of the line with the mount table shown without
// metacopy=on, as overlayfs shows it where that is the module's default.
constexpr char kWithoutMetacopyOption[] =
    R"(unshare -m sh -c 'sed s/,metacopy=on// /proc/$$/mountinfo >mountinfo )"
    R"(&& mount --bind mountinfo /proc/$$/mountinfo && exec "$0" "$@"' "$1" )";

// Its data still lies in the lower file: a copy from the overlay's name
// into the lower file, overlapping, is a copy within one file, moved as if
// all was read first.
TEST_P(MetacopyTest, OverlayFileWhoseDataLiesBelowIsOneFile) {
  std::istringstream files(GetParam().files);
  std::string before;
  unsigned seed = 8;
  for (std::string file; files >> file; ++seed) {
    shell("mkdir -p $(dirname " + folder() + "/lower/" + file + ")");
    write_file("lower/" + file, pattern(4 * kMiB, seed));
    if (file == GetParam().data) before = read_file("lower/" + file);
  }
  for (const char* name : {"upper", "work", "merged"}) {
    shell("mkdir -p " + folder() + "/" + name);
  }
  if (shell("mount -t overlay overlay -o lowerdir=" + folder() +
            "/lower,upperdir=" + folder() + "/upper,workdir=" + folder() +
            "/work,metacopy=on " + folder() + "/merged 2>/dev/null") != 0) {
    GTEST_SKIP() << "no overlay mounts with metacopy=on here";
  }
  shell(std::string("cd ") + folder() + "/merged && " + GetParam().change);
  const std::string copy = std::string("merged/") + GetParam().source +
                           " lower/" + GetParam().data + " 4096";
  ToolRun result = script(
      (GetParam().option_shown ? R"("$1" )" : kWithoutMetacopyOption) + copy);
  unmount(folder() + "/merged");
  EXPECT_EQ(body_of(result.output), injected_line(4 * kMiB, 4096));
  EXPECT_TRUE(read_file(std::string("lower/") + GetParam().data) ==
              before.substr(0, 4096) + before)
      << "the copy read bytes it had already overwritten";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, MetacopyTest,
    ::testing::Values(
        MetadataCopy{"Chmod", "f", "chmod 600 f", "f", "f", true},
        MetadataCopy{"ChmodAndRename", "f", "chmod 600 f && mv f g", "g", "f",
                     true},
        MetadataCopy{"ChmodAndMoveToAFolder", "f",
                     "chmod 600 f && mkdir d && mv f d/g", "d/g", "f", true},
        MetadataCopy{"ChmodWhereTheTableShowsNoOption", "f", "chmod 600 f", "f",
                     "f", false},
        MetadataCopy{"FolderRenamedOverAnother", "d/f e/f",
                     "chmod 600 d/f && rm -r e && mv d e", "e/f", "d/f", true},
        MetadataCopy{"FolderRenamedOverAnotherThenTheFile", "d/f e/f",
                     "chmod 600 d/f && rm -r e && mv d e && mv e/f e/g", "e/g",
                     "d/f", true},
        MetadataCopy{"FolderMovedOverOneElsewhere", "a/d/f b/d/f",
                     "chmod 600 a/d/f && rm -r b/d && mv a/d b/d", "b/d/f",
                     "a/d/f", true}),
    NameOf());

// A mounted image of an overlay mount, under a loop device over one of
// its names, written through another.
struct OverlayLoop {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* options;  // added to the overlay's
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* loop;  // the loop device's file, with losetup's options
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* destination;
};

class OverlayLoopTest : public InUseTest,
                        public ::testing::WithParamInterface<OverlayLoop> {};

// The image changed through the mount (its mode, which copies it up, or
// with metacopy=on its metadata alone): the loop device lies on the file
// that the overlay shows and on its real file beneath alike, either way.
// A write into the mounted filesystem is refused before anything is
// written, naming the loop device.
TEST_P(OverlayLoopTest, WriteIntoTheMountedImageIsRefused) {
  for (const char* name : {"lower", "upper", "work", "merged", "mnt"}) {
    shell("mkdir -p " + folder() + "/" + name);
  }
  write_file("lower/img", std::string(16 * kMiB, '\0'));
  if (shell("mkfs.ext4 -q " + folder() + "/lower/img 2>/dev/null") != 0 ||
      shell("mount -t overlay overlay -o lowerdir=" + folder() +
            "/lower,upperdir=" + folder() + "/upper,workdir=" + folder() +
            "/work" + GetParam().options + " " + folder() +
            "/merged 2>/dev/null") != 0) {
    GTEST_SKIP() << "no overlay mounts with " << GetParam().options << " here";
  }
  shell("chmod 644 " + folder() + "/merged/img");
  const std::string before = read_file("merged/img");
  write_file("s", pattern(16, 9));
  ToolRun run;
  std::string loop_name;
  {
    LoopDevice loop(std::string(GetParam().loop));
    loop_name = loop.name();
    if (!loop.name().empty() &&
        shell("mount -o ro " + loop.name() + " " + folder() + "/mnt") == 0) {
      run = script(std::string(R"("$1" s )") + GetParam().destination +
                   " 1024 2>err");
      unmount(folder() + "/mnt");
    }
  }
  const std::string after = read_file("merged/img");
  unmount(folder() + "/merged");
  if (loop_name.empty()) GTEST_SKIP() << "no loop devices here";
  EXPECT_EQ(body_of(run.output),
            std::string("BYTEPUT ERROR: cannot write destination file ") +
                GetParam().destination + " (Device or resource busy)\n");
  EXPECT_EQ(run.status, exit_status(-7));
  EXPECT_EQ(notes_beside(run.output, read_file("err")),
            "byteput: the copy would write into " + loop_name +
                ", mounted on " + folder() + "/mnt; nothing was written\n");
  EXPECT_TRUE(after == before) << "the mounted image was written";
  EXPECT_TRUE(read_file("lower/img").substr(1024, 16) ==
              before.substr(1024, 16))
      << "the lower file was written";
}

INSTANTIATE_TEST_SUITE_P(
    Names, OverlayLoopTest,
    ::testing::Values(OverlayLoop{"OverTheOverlaysNameIntoTheUpperFile", "",
                                  "merged/img", "upper/img"},
                      OverlayLoop{"OverTheUpperFileThroughTheOverlay", "",
                                  "upper/img", "merged/img"},
                      OverlayLoop{"ReadOnlyOverAMetadataCopyIntoTheLowerFile",
                                  ",metacopy=on", "-r merged/img",
                                  "lower/img"}),
    NameOf());

}  // namespace
}  // namespace byteput_test
