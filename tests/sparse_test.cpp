// Disk images with holes, on every filesystem the machine can make: the
// bytes come out as if every zero had been copied, while a thin
// destination gains no more than the source's data and an allocated one
// keeps what it had.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace byteput_test {
namespace {

using byteput_test::operator<<;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kSourceLength = 32 * kMiB;
// A thin destination may hold this much more than the source's data: a
// filesystem's own preallocation (XFS keeps some past a stream's writes).
constexpr std::int64_t kSlack = 4 * kMiB;

// Writes `bytes` at `at` in the file, keeping the rest.
void put(const std::string& path, std::int64_t at, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return;
  }
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A folder on a filesystem of the given type, mounted for the test and
// taken away after it; "scratch" is the scratch folder's own.
class Filesystem {
 public:
  Filesystem(const std::string& type, const std::string& scratch)
      : type_(type), folder_(scratch + "/" + type) {
    std::filesystem::create_directory(folder_);
    if (type == "scratch") {
      mounted_ = true;
    } else if (type == "tmpfs") {
      mounted_ = shell("mount -t tmpfs -o size=256M tmpfs " + folder_ +
                       " 2>/dev/null") == 0;
    } else {
      std::string image = scratch + "/" + type + ".img";
      mounted_ =
          shell("truncate -s 400M " + image + " && mkfs." + type + " -q " +
                image + " >/dev/null 2>&1 || mkfs." + type + " -f -q " + image +
                " >/dev/null 2>&1") == 0 &&
          shell("mount -o loop " + image + " " + folder_ + " 2>/dev/null") == 0;
    }
    unmount_ = mounted_ && type != "scratch";
  }
  Filesystem(const Filesystem&) = delete;
  Filesystem& operator=(const Filesystem&) = delete;
  ~Filesystem() {
    if (unmount_) unmount(folder_);
  }

  bool mounted() const { return mounted_; }
  std::string path(const std::string& name) const {
    return folder_ + "/" + name;
  }

 private:
  std::string type_;
  std::string folder_;
  bool mounted_ = false;
  bool unmount_ = false;
};

struct FilesystemType {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
};

class SparseTest : public ::testing::TestWithParam<FilesystemType> {
 protected:
  void SetUp() override {
    filesystem_ =
        std::make_unique<Filesystem>(GetParam().name, scratch_.path());
    if (!filesystem_->mounted()) GTEST_SKIP() << "cannot make that here";
    // Holes at the start, in the middle and at the end.
    source_ = filesystem_->path("source");
    write_file(source_, "");
    std::filesystem::resize_file(source_, kSourceLength);
    put(source_, kMiB, pattern(kMiB, 61));
    put(source_, 20 * kMiB, pattern(100 << 10, 62));
    bytes_ = read_file(source_);
    data_ = allocated_bytes(source_);
  }

  ToolRun run(const std::string& command) const {
    return run_in_shell(command, scratch_.path());
  }

  ScratchFolder scratch_;
  std::unique_ptr<Filesystem> filesystem_;
  std::string source_;
  std::string bytes_;
  std::int64_t data_ = 0;
};

TEST_P(SparseTest, ThinDestinationGainsOnlyTheData) {
  const std::string thin = filesystem_->path("thin");
  write_file(thin, "");
  ToolRun result = run("\"$1\" " + source_ + " " + thin + " 0");
  EXPECT_EQ(body_of(result.output), injected_line(kSourceLength, 0));
  EXPECT_TRUE(read_file(thin) == bytes_) << "destination differs";
  EXPECT_LE(allocated_bytes(thin), data_ + kSlack);
}

// A source that fallocate allocated, and whose data was written into the
// allocation afterwards: the rest reads as zeros from unwritten extents,
// which are holes to the copy whether or not the cache holds their zeros.
// Data written into such an extent that the cache still holds, not yet
// on the disk, is data, and only the pieces around it are asked.
TEST_P(SparseTest, UnwrittenExtentsStayHolesWhateverIsCached) {
  const std::string allocated = filesystem_->path("allocated");
  write_file(allocated, "");
  if (shell("fallocate -l " + std::to_string(kSourceLength) + " " + allocated +
            " 2>/dev/null") != 0) {
    GTEST_SKIP() << "no fallocate here";
  }
  const std::string written = pattern(kMiB, 63) + pattern(100 << 10, 64);
  put(allocated, kMiB, written.substr(0, kMiB));
  put(allocated, 20 * kMiB, written.substr(kMiB));
  const std::string bytes = read_file(allocated);
  struct Case {
    const char* name;
    std::string before;  // done to the source before the copy
    bool thin;           // the copy gains no more than the data
  };
  const Case cases[] = {
      {"written, not yet stored", "true", true},
      {"stored, not cached", "sync; echo 1 >/proc/sys/vm/drop_caches", true},
      {"stored and cached", "cat " + allocated + " >/dev/null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thin = filesystem_->path("thin");
    write_file(thin, "");
    std::string command = c.before;
    command += "; \"$1\" ";
    command += allocated;
    command += " ";
    command += thin;
    command += " 0";
    ToolRun result = run(command);
    EXPECT_EQ(body_of(result.output), injected_line(kSourceLength, 0));
    EXPECT_TRUE(read_file(thin) == bytes) << "destination differs";
    if (c.thin && std::string(GetParam().name) != "tmpfs") {
      EXPECT_LE(allocated_bytes(thin),
                static_cast<std::int64_t>(written.size()) + kSlack);
    }
  }
}

// Data written into an unwritten extent whose other pieces the cache
// holds as zeros, written back and dropped from the cache while the copy
// asks the cache of those pieces: the extent shows written by then, and
// the data is copied. Timing decides, so the copy is tried many times.
// tmpfs keeps no extents to race with.
TEST_P(SparseTest, DataWrittenBackDuringTheLookStaysData) {
  if (std::string(GetParam().name) == "tmpfs") GTEST_SKIP() << "no extents";
  const std::string allocated = filesystem_->path("allocated");
  const std::string thin = filesystem_->path("thin");
  constexpr std::int64_t kLength = 64 * kMiB;
  const std::string written = pattern(kMiB, 65);
  std::string bytes(static_cast<std::size_t>(kLength), '\0');
  bytes.replace(static_cast<std::size_t>(60 * kMiB), written.size(), written);
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    write_file(allocated, "");
    write_file(thin, "");
    std::string prepare = "fallocate -l " + std::to_string(kLength) + " ";
    prepare += allocated;
    prepare += " 2>/dev/null && cat ";
    prepare += allocated;
    prepare += " >/dev/null";
    if (shell(prepare) != 0) GTEST_SKIP() << "no fallocate here";
    put(allocated, 60 * kMiB, written);
    // The copy, while the data is written back and dropped from the cache.
    std::string command = "\"$1\" ";
    command += allocated;
    command += " ";
    command += thin;
    command += " 0 & sync ";
    command += allocated;
    command += "; dd if=";
    command += allocated;
    command += " iflag=nocache count=0 status=none; wait $!";
    ToolRun result = run(command);
    EXPECT_EQ(body_of(result.output), injected_line(kLength, 0));
    EXPECT_EQ(result.status, 0);
    bool same = read_file(thin) == bytes;
    EXPECT_TRUE(same) << "destination differs";
    if (!same) break;
  }
}

// A window of the data map whose first run is an unwritten extent the
// cache holds, told as data and then cut as a hole: the window is still
// full, and the runs past it are copied as data.
TEST_P(SparseTest, RunsPastAThinnedWindowStayData) {
  const std::string allocated = filesystem_->path("allocated");
  write_file(allocated, "");
  if (shell("fallocate -l 1M " + allocated + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "no fallocate here";
  }
  constexpr std::int64_t kLength = 4 * kMiB;
  std::filesystem::resize_file(allocated, kLength);
  for (std::int64_t at = 2 * kMiB; at < kLength; at += 256 << 10) {
    put(allocated, at, pattern(4 << 10, static_cast<unsigned>(at)));
  }
  shell("sync " + allocated + "; cat " + allocated + " >/dev/null");
  const std::string bytes = read_file(allocated);
  byteput::Tuning tuning;
  tuning.runs_at_once = 3;
  const std::string thin = filesystem_->path("thin");
  write_file(thin, "");
  ToolRun result = run_in_process({allocated, thin, "0"}, tuning);
  EXPECT_EQ(body_of(result.output), injected_line(kLength, 0));
  EXPECT_TRUE(read_file(thin) == bytes) << "destination differs";
}

TEST_P(SparseTest, AllocatedDestinationKeepsItsAllocation) {
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{4097}}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const std::string thick = filesystem_->path("thick");
    const std::string before = pattern(kSourceLength + 8 * kMiB, 63);
    write_file(thick, before);
    shell("sync " + thick);
    std::int64_t had = allocated_bytes(thick);
    ToolRun result =
        run("\"$1\" " + source_ + " " + thick + " " + std::to_string(offset));
    EXPECT_EQ(body_of(result.output), injected_line(kSourceLength, offset));
    std::string expected = before;
    expected.replace(static_cast<std::size_t>(offset), bytes_.size(), bytes_);
    EXPECT_TRUE(read_file(thick) == expected) << "destination differs";
    EXPECT_GE(allocated_bytes(thick), had);
  }
}

// A file of `size` bytes at `path` whose data is a run of 4 KiB every
// `every` bytes, holes between.
void make_runs(const std::string& path, std::int64_t size, std::int64_t every) {
  write_file(path, "");
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
  for (std::int64_t at = 0; at < size; at += every) {
    put(path, at, pattern(4 << 10, static_cast<unsigned>(at)));
  }
}

// A new file from many short runs gains only their data, where the
// filesystem allocates ahead of a growing file on its own too (XFS kept
// eight times the data in the holes).
TEST_P(SparseTest, ManyShortRunsIntoANewFileStayThin) {
  const std::string source = filesystem_->path("short-runs");
  make_runs(source, 64 * kMiB, 68 << 10);
  const std::string thin = filesystem_->path("new");
  write_file(thin, "");
  ToolRun result = run("\"$1\" " + source + " " + thin + " 0");
  EXPECT_EQ(body_of(result.output), injected_line(64 * kMiB, 0));
  EXPECT_TRUE(read_file(thin) == read_file(source)) << "destination differs";
  shell("sync " + thin);
  EXPECT_LE(allocated_bytes(thin), allocated_bytes(source) + kSlack);
}

// Holes too short to keep are copied as data: over an allocated
// destination they must not become holes (a kernel copy that shares the
// source's blocks would share its holes too), at an aligned offset where
// such a copy could share them.
TEST_P(SparseTest, ShortHolesKeepAThickDestinationThick) {
  const std::string source = filesystem_->path("short-holes");
  make_runs(source, 8 * kMiB, 36 << 10);
  const std::string thick = filesystem_->path("thick");
  const std::string before = pattern(16 * kMiB, 65);
  write_file(thick, before);
  shell("sync " + thick);
  std::int64_t had = allocated_bytes(thick);
  ToolRun result = run("\"$1\" " + source + " " + thick + " 0");
  EXPECT_EQ(body_of(result.output), injected_line(8 * kMiB, 0));
  std::string expected = before;
  expected.replace(0, 8 * kMiB, read_file(source));
  EXPECT_TRUE(read_file(thick) == expected) << "destination differs";
  EXPECT_GE(allocated_bytes(thick), had);
}

// Past the end, with a count that ends inside a hole: the length is the
// count's, and the bytes past the old end are the source's.
TEST_P(SparseTest, CopyPastTheEndEndingInAHole) {
  const std::string destination = filesystem_->path("short");
  const std::string before = pattern(kMiB + 3, 64);
  write_file(destination, before);
  ToolRun result = run("\"$1\" " + source_ + " " + destination + " -1 " +
                       std::to_string(3 * kMiB));
  EXPECT_EQ(body_of(result.output), injected_line(3 * kMiB, kMiB + 3));
  EXPECT_TRUE(read_file(destination) == before + bytes_.substr(0, 3 * kMiB))
      << "destination differs";
  EXPECT_LE(allocated_bytes(destination), 2 * kMiB + kSlack);
}

// Onto itself every byte is copied, as if all were read first.
TEST_P(SparseTest, OntoItself) {
  ToolRun result = run("\"$1\" " + source_ + " " + source_ + " 4096");
  EXPECT_EQ(body_of(result.output), injected_line(kSourceLength, 4096));
  EXPECT_TRUE(read_file(source_) == bytes_.substr(0, 4096) + bytes_)
      << "file differs";
}

// A stream's runs of zeros are holes too: a decompressed image stays thin.
TEST_P(SparseTest, StreamOfZerosStaysThin) {
  const std::string thin = filesystem_->path("from_stream");
  write_file(thin, "");
  ToolRun result =
      run("cat " + source_ + " | \"$1\" /dev/stdin " + thin + " 0");
  EXPECT_EQ(body_of(result.output), injected_line(kSourceLength, 0));
  EXPECT_TRUE(read_file(thin) == bytes_) << "destination differs";
  EXPECT_LE(allocated_bytes(thin), data_ + kSlack);
}

// The bytes of `path` that its filesystem holds allocated but unwritten,
// as a range zeroed in place leaves them, by its extent map.
std::int64_t unwritten_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  constexpr std::uint32_t kMostExtents = 1024;
  std::vector<char> space(sizeof(fiemap) +
                          kMostExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(space.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kMostExtents;
  std::int64_t unwritten = -1;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    unwritten = 0;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0) {
        unwritten += static_cast<std::int64_t>(extent.fe_length);
      }
    }
  }
  ::close(fd);
  return unwritten;
}

// Drops the file's pages from the system's cache, written back first.
void drop_from_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return;
  }
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

// ext4 zeroes a range in place by marking its blocks unwritten, quickly
// where it holds none of the range's pages, and slower than writing the
// zeros where it does: an image on disk is zeroed in place, one in the
// cache is written, and both keep their allocation and read the same.
TEST(SparseExt4Test, HolesOverBlocksOnDiskAreZeroedInPlace) {
  ScratchFolder scratch;
  Filesystem ext4("ext4", scratch.path());
  if (!ext4.mounted()) GTEST_SKIP() << "cannot make ext4 here";
  const std::string source = ext4.path("source");
  write_file(source, "");
  std::filesystem::resize_file(source, 16 * kMiB);
  put(source, 0, pattern(kMiB, 66));
  put(source, 15 * kMiB, pattern(kMiB, 67));
  const std::string before = pattern(20 * kMiB, 68);
  std::string expected = before;
  expected.replace(0, 16 * kMiB, read_file(source));
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "in the cache" : "on disk");
    const std::string image = ext4.path(cached ? "cached" : "on-disk");
    write_file(image, before);
    if (!cached) drop_from_cache(image);
    std::string command = "\"$1\" " + source;
    command += " " + image + " 0";
    ToolRun result = run_in_shell(command, scratch.path());
    EXPECT_EQ(body_of(result.output), injected_line(16 * kMiB, 0));
    EXPECT_TRUE(read_file(image) == expected) << "image differs";
    EXPECT_GE(allocated_bytes(image), 20 * kMiB);
    if (cached) {
      EXPECT_EQ(unwritten_bytes(image), 0);
    } else {
      EXPECT_EQ(unwritten_bytes(image), 14 * kMiB);
    }
  }
}

// The bytes a file holds allocated past its end.
std::int64_t allocated_past_end(const std::string& path) {
  shell("sync " + path);
  return allocated_bytes(path) -
         static_cast<std::int64_t>(std::filesystem::file_size(path));
}

// Room that the user reserved past a file's end stays after an append on
// XFS, which gives back what it allocated ahead of the writes past it:
// an append within the room keeps the rest of it, one that passes it
// leaves nothing past the new end.
TEST(SparseXfsTest, UsersRoomPastTheEndStays) {
  ScratchFolder scratch;
  Filesystem xfs("xfs", scratch.path());
  if (!xfs.mounted()) GTEST_SKIP() << "cannot make XFS here";
  const std::string source = xfs.path("source");
  write_file(source, pattern(32 * kMiB, 69));
  for (std::int64_t count : {4 * kMiB, 32 * kMiB}) {
    SCOPED_TRACE(count);
    const std::string log = xfs.path("log");
    write_file(log, pattern(kMiB, 70));
    ASSERT_EQ(shell("fallocate -n -o 1M -l 16M " + log), 0);
    std::string command = "\"$1\" " + source;
    command += " " + log + " -1 " + std::to_string(count);
    ToolRun result = run_in_shell(command, scratch.path());
    EXPECT_EQ(body_of(result.output), injected_line(count, kMiB));
    EXPECT_TRUE(read_file(log) ==
                pattern(kMiB, 70) +
                    pattern(static_cast<std::size_t>(count), 69))
        << "log differs";
    EXPECT_EQ(allocated_past_end(log),
              std::max<std::int64_t>(16 * kMiB - count, 0));
  }
}

// A source through a filesystem that tells no holes (bindfs here): its
// zeros are found in what it reads, a page at a time, so that a new file
// from 4 KiB of data every 68 KiB gains its data only, as with cp.
TEST(SparseBindfsTest, ScatteredDataGivesANewFileItsDataOnly) {
  ScratchFolder scratch;
  const std::string& folder = scratch.path();
  if (shell("command -v bindfs >/dev/null && mkdir " + folder + "/real " +
            folder + "/seen && bindfs " + folder + "/real " + folder +
            "/seen 2>/dev/null") != 0) {
    GTEST_SKIP() << "no bindfs here";
  }
  std::string source;
  for (int i = 0; i < 512; ++i) {
    source +=
        pattern(4096, static_cast<unsigned>(i)) + std::string(64 << 10, '\0');
  }
  write_file(folder + "/real/source", source);
  write_file(folder + "/real/new", "");
  ToolRun result = run_in_shell(R"("$1" seen/source real/new 0)", folder);
  unmount(folder + "/seen");
  EXPECT_EQ(body_of(result.output),
            injected_line(static_cast<std::int64_t>(source.size()), 0));
  EXPECT_TRUE(read_file(folder + "/real/new") == source) << "new file differs";
  EXPECT_LE(allocated_bytes(folder + "/real/new"),
            std::int64_t{512} * 4096 + kSlack);
}

INSTANTIATE_TEST_SUITE_P(Filesystems, SparseTest,
                         ::testing::Values(FilesystemType{"scratch"},
                                           FilesystemType{"tmpfs"},
                                           FilesystemType{"ext4"},
                                           FilesystemType{"xfs"},
                                           FilesystemType{"btrfs"}),
                         NameOf{});

// A hole reaches a device as zeros over what was there.
// A source of many runs is copied a window of its data map at a time:
// whatever the window, the bytes come out the same, holes within the old
// length as zeros, and a new file gains no more than the data.
struct WindowCase {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  std::size_t runs_at_once;
};

class SparseWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SparseWindowTest, EveryWindowLandsWhereItBelongs) {
  ScratchFolder scratch;
  // Runs of 4 KiB, 200 KiB and 1 MiB, between holes of 128 KiB and of
  // 8 KiB (too short to skip), ending in a hole.
  write_file("source", "");
  std::int64_t at = 4096;
  const std::int64_t sizes[] = {4096, 200 << 10, kMiB};
  for (int run = 0; run < 40; ++run) {
    std::int64_t size = sizes[run % 3];
    put("source", at,
        pattern(static_cast<std::size_t>(size),
                70U + static_cast<unsigned>(run)));
    at += size + (run % 2 == 0 ? 128 << 10 : 8 << 10);
  }
  std::int64_t length = at + kMiB;
  std::filesystem::resize_file("source", static_cast<std::uintmax_t>(length));
  const std::string bytes = read_file("source");
  byteput::Tuning tuning;
  tuning.runs_at_once = GetParam().runs_at_once;

  write_file("thin", "");
  ToolRun thin = run_in_process({"source", "thin", "0"}, tuning);
  EXPECT_EQ(body_of(thin.output), injected_line(length, 0));
  EXPECT_TRUE(read_file("thin") == bytes) << "new file differs";
  EXPECT_LE(allocated_bytes("thin"), allocated_bytes("source") + kSlack);

  const std::string thick_before =
      pattern(static_cast<std::size_t>(length + 2 * kMiB), 69);
  write_file("thick", thick_before);
  ToolRun thick = run_in_process({"source", "thick", "4097"}, tuning);
  EXPECT_EQ(body_of(thick.output), injected_line(length, 4097));
  std::string expected = thick_before;
  expected.replace(4097, bytes.size(), bytes);
  EXPECT_TRUE(read_file("thick") == expected) << "allocated file differs";

  // Appended, with a count that ends inside the last hole but one.
  const std::string short_before = pattern(3 * kMiB + 5, 68);
  write_file("short", short_before);
  std::int64_t count = length - kMiB - 100;
  ToolRun grown =
      run_in_process({"source", "short", "-1", std::to_string(count)}, tuning);
  EXPECT_EQ(body_of(grown.output), injected_line(count, 3 * kMiB + 5));
  EXPECT_TRUE(read_file("short") ==
              short_before + bytes.substr(0, static_cast<std::size_t>(count)))
      << "grown file differs";
}

INSTANTIATE_TEST_SUITE_P(MapWindows, SparseWindowTest,
                         ::testing::Values(WindowCase{"OneRun", 1},
                                           WindowCase{"TwoRuns", 2},
                                           WindowCase{"ThreeRuns", 3},
                                           WindowCase{"AllAtOnce", 4096}));

TEST(SparseDeviceTest, HolesReachADeviceAsZeros) {
  ScratchFolder scratch;
  const std::string before = pattern(kSourceLength, 65);
  write_file("image", before);
  write_file("source", "");
  std::filesystem::resize_file("source", 8 * kMiB);
  put("source", 2 * kMiB, pattern(kMiB, 66));
  ToolRun result = run_in_shell(
      "loop=$(losetup --find --show image 2>/dev/null) || exit 3; "
      "\"$1\" source $loop 100; status=$?; losetup -d $loop; exit $status",
      scratch.path());
  if (result.status == 3) GTEST_SKIP() << "no loop device here";
  EXPECT_EQ(body_of(result.output), injected_line(8 * kMiB, 100));
  std::string expected = before;
  expected.replace(100, static_cast<std::size_t>(8 * kMiB),
                   read_file("source"));
  EXPECT_TRUE(read_file("image") == expected) << "device differs";
}

// A character device has no holes to leave: its bytes are written, holes
// and zeros too.
TEST(SparseDeviceTest, HolesIntoACharacterDeviceAreWritten) {
  ScratchFolder scratch;
  write_file("source", "");
  std::filesystem::resize_file("source", 4 * kMiB);
  put("source", kMiB, pattern(kMiB, 67));
  ToolRun from_file =
      run_in_shell(R"("$1" source /dev/null 0)", scratch.path());
  EXPECT_EQ(body_of(from_file.output), injected_line(4 * kMiB, 0));
  ToolRun from_stream =
      run_in_shell(R"(head -c 3145728 /dev/zero | "$1" /dev/stdin /dev/null 0)",
                   scratch.path());
  EXPECT_EQ(body_of(from_stream.output), injected_line(3 * kMiB, 0));
}

// How a stream reaches the tool: as one read takes it from a file
// (`cat`), in pieces of random sizes from 1 to 40 KiB, or from a
// decompressor that writes small pieces of its own.
enum class Producer { kCat, kPieces, kGzip };

struct StreamCase {
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* name;
  Producer producer;
  std::int64_t offset;
  bool counted;  // with the whole length as the count, past the hold
};

class StreamHolesTest : public ::testing::TestWithParam<StreamCase> {
 protected:
  ScratchFolder scratch_;
};

// The holes found in a stream do not depend on how its producer cut it,
// nor on the offset or the hold: chunks of zeros lie at destination
// multiples whatever came before, so a decompressed image stays thin.
TEST_P(StreamHolesTest, ZerosAreHolesHoweverTheStreamIsCut) {
  const StreamCase& how = GetParam();
  write_file("source", "");
  std::filesystem::resize_file("source", kSourceLength);
  put("source", kMiB, pattern(kMiB, 68));
  put("source", 20 * kMiB + 12345, pattern(100 << 10, 69));
  const std::string bytes = read_file("source");
  const std::string before = pattern(static_cast<std::size_t>(how.offset), 70);
  write_file("d", before);
  std::vector<std::string> arguments{"/dev/stdin", "d",
                                     std::to_string(how.offset)};
  if (how.counted) arguments.push_back(std::to_string(kSourceLength));
  ToolRun result;
  if (how.producer == Producer::kPieces) {
    int ends[2] = {-1, -1};
    // The tool must not inherit the writing end: it would never see the
    // stream end.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::thread feeder([&] {
      std::mt19937 random(71);
      std::uniform_int_distribution<std::size_t> size(1, 40 << 10);
      for (std::size_t at = 0; at < bytes.size();) {
        std::size_t piece = std::min(size(random), bytes.size() - at);
        if (::write(ends[1], bytes.data() + at, piece) <= 0) break;
        at += piece;
        // Paced, so that each read takes one piece.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ::close(ends[1]);
    });
    result = run_program_with_input(arguments, scratch_.path(), ends[0]);
    feeder.join();
    ::close(ends[0]);
  } else {
    std::string command = how.producer == Producer::kCat
                              ? "cat source"
                              : "gzip -1 -c source > s.gz && gzip -dc s.gz";
    command += " | \"$1\"";
    for (const std::string& argument : arguments) command += " " + argument;
    result = run_in_shell(command, scratch_.path());
  }
  EXPECT_EQ(body_of(result.output), injected_line(kSourceLength, how.offset));
  EXPECT_TRUE(read_file("d") == before + bytes) << "destination differs";
  // The data, the windows it touches in part, the block before the offset.
  EXPECT_LE(allocated_bytes("d"), allocated_bytes("source") + kMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Producers, StreamHolesTest,
    ::testing::Values(
        StreamCase{"CatAt100", Producer::kCat, 100, false},
        StreamCase{"PiecesAt0", Producer::kPieces, 0, false},
        StreamCase{"PiecesAt10Counted", Producer::kPieces, 10, true},
        StreamCase{"GzipAt0", Producer::kGzip, 0, false},
        StreamCase{"GzipAt100Counted", Producer::kGzip, 100, true}),
    NameOf{});

// An endless stream of zeros ends where the file may grow no more, as
// writes would.
TEST(SparseStreamTest, EndlessZerosEndAtTheFileSizeLimit) {
  ScratchFolder scratch;
  write_file("d", "");
  ToolRun result =
      run_in_shell(R"(ulimit -f 204800; "$1" /dev/zero d 0)", scratch.path());
  EXPECT_EQ(
      body_of(result.output),
      "BYTEPUT ERROR: cannot write destination file d (File too large)\n");
  EXPECT_LE(std::filesystem::file_size("d"), std::uintmax_t{200} << 20);
  EXPECT_LE(allocated_bytes("d"), kMiB);
}

}  // namespace
}  // namespace byteput_test
