// Files on Linux and other POSIX systems: descriptors, pread and pwrite,
// and the kernel's own copy calls where Linux has them; the SystemIo calls
// on one open file, and the system's figures.
#include "file_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "control.h"
#include "file_io.h"
#include "kernel_files.h"
#include "tuning.h"

namespace byteput {

const int kErrorFileTooLarge = EFBIG;
const int kErrorNoSpace = ENOSPC;
const int kErrorNothingWritten = EIO;
const int kErrorNoMemory = ENOMEM;
const int kErrorInterrupted = EINTR;
const int kErrorAppendOnly = EPERM;

namespace {

// Makes `call` again while a signal interrupts it (it fails with EINTR),
// unless `control` asks the copy to stop: the one place where the tool
// tries an interrupted call again. The handlers of the stop signals do not
// restart calls, so that a wait ends at a stop.
template <class Call>
auto retried(const CopyControl* control, Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
    if (control != nullptr && control->stop_requested()) return result;
  }
}

constexpr std::uint32_t kProcfs = 0x9FA0;
constexpr std::uint32_t kSysfs = 0x62656572;
constexpr std::uint32_t kTmpfs = 0x01021994;
constexpr std::uint32_t kOverlayfs = 0x794C7630;
constexpr std::uint32_t kRamfs = 0x858458F6;
constexpr std::uint32_t kFuse = 0x65735546;

// Filesystems that copy on the server through copy_file_range, and those
// that share blocks; elsewhere splice moves pages faster.
constexpr std::uint32_t kCopyingOnServer[] = {
    0x6969,      // NFS
    0xFE534D42,  // SMB2 and SMB3
    0xFF534D42,  // CIFS
};
// Filesystems that take writes into a cache before their daemon or
// server stores them, and can fail them then.
constexpr std::uint32_t kStoringLate[] = {
    kFuse,       // sshfs, ntfs-3g, exFAT, bindfs, ...
    0x6969,      // NFS
    0xFE534D42,  // SMB2 and SMB3
    0xFF534D42,  // CIFS
    0x00C36400,  // Ceph
    0x01021997,  // 9P
    0x6B414653,  // AFS
};
constexpr std::uint32_t kXfs = 0x58465342;
constexpr std::uint32_t kExt4 = 0xEF53;  // and ext2 and ext3
constexpr std::uint32_t kSharingBlocks[] = {
    kXfs,
    0x9123683E,  // Btrfs
    0xCA451A4E,  // bcachefs
};

template <std::size_t kSize>
bool is_one_of(const std::uint32_t (&types)[kSize], std::uint32_t type) {
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// Calls `each` with each extent that the filesystem maps in bytes
// [from, to) of the file open as `fd`, in order, until it returns false;
// false where the system maps none (tmpfs) and gave none.
template <class Each>
bool for_each_extent(int fd, std::uint64_t from, std::uint64_t to, Each each) {
  constexpr std::uint32_t kAtOnce = 32;
  alignas(fiemap) char space[sizeof(fiemap) + kAtOnce * sizeof(fiemap_extent)];
  auto* map = reinterpret_cast<fiemap*>(space);
  for (bool any = false; from < to; any = true) {
    std::memset(space, 0, sizeof space);
    map->fm_start = from;
    map->fm_length = to - from;
    map->fm_extent_count = kAtOnce;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return any;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      if (!each(map->fm_extents[i])) return true;
    }
    if (map->fm_mapped_extents == 0) return true;
    const fiemap_extent& last = map->fm_extents[map->fm_mapped_extents - 1];
    from = last.fe_logical + last.fe_length;
    if ((last.fe_flags & FIEMAP_EXTENT_LAST) != 0 ||
        map->fm_mapped_extents < kAtOnce) {
      return true;
    }
  }
  return true;
}

// Where the regular file of `fd`, of `status`, holds allocated room past
// its end already, the end of that room.
std::optional<std::int64_t> room_past_end_of(int fd,
                                             const struct stat& status) {
  // The block that holds the last byte reaches past the end anyway; a
  // file within a block of the largest length has no room past it.
  std::int64_t block = std::max<std::int64_t>(status.st_blksize, 512);
  if (status.st_size > INT64_MAX - block) return std::nullopt;
  std::int64_t needed = (status.st_size + block - 1) / block * block;
  // Where there are any extents past that block, the room ends with the
  // last.
  std::optional<std::int64_t> end;
  if (for_each_extent(fd, static_cast<std::uint64_t>(needed), FIEMAP_MAX_OFFSET,
                      [&end](const fiemap_extent& extent) {
                        end = static_cast<std::int64_t>(extent.fe_logical +
                                                        extent.fe_length);
                        return true;
                      })) {
    return end;
  }
  if (end) return end;
  // Without extent maps (tmpfs), more blocks than the length needs.
  std::int64_t allocated = std::int64_t{status.st_blocks} * 512;
  if (allocated > needed) return allocated;
  return std::nullopt;
}

// The size of the block device open as `fd`, or -1 with errno set: a
// device reports no size of its own (fstat gives 0); its end does. pread
// and pwrite take positions of their own, so moving this one disturbs
// nothing.
off_t device_end(int fd) { return ::lseek(fd, 0, SEEK_END); }

// The facts of the block device open as `fd`, of `status`; the system's
// error code where it cannot be told, or a read-only device opened to be
// written (`source` false).
int describe_device(int fd, const struct stat& status, bool source,
                    FileFacts* facts) {
  // One device is one file through every node that names it.
  facts->identity = {true, 0, 0, status.st_rdev};
  // Linux opens a read-only device for writing and refuses each write;
  // the open is where the user hears of it.
  int read_only = 0;
  if (!source && ::ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0) {
    return EROFS;
  }
  facts->kind = FileKind::kDevice;
  facts->kernel_copies = true;
  facts->can_go_past_cache = true;
  // BLKZEROOUT: offloaded where the device can, written by the kernel
  // where it cannot.
  facts->zeroing = Zeroing::kInPlace;
  int sector = 0;
  if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0) {
    facts->sector_size = static_cast<std::size_t>(sector);
  }
  facts->length = device_end(fd);
  return facts->length >= 0 ? 0 : errno;
}

// The facts of the regular file open as `fd`, of `status`, as its
// filesystem makes them. A source whose size cannot be trusted is a
// stream.
void describe_regular(int fd, const struct stat& status, bool source,
                      FileFacts* facts) {
  struct statfs filesystem {};
  auto type = ::fstatfs(fd, &filesystem) == 0
                  ? static_cast<std::uint32_t>(filesystem.f_type)
                  : 0;
  // procfs and sysfs make a file's bytes when it is read and report a size
  // of 0 or a page; a size of 0 may mean the same elsewhere, and one read
  // tells whether such a file is really empty.
  if (source && (type == kProcfs || type == kSysfs || status.st_size == 0)) {
    facts->kind = FileKind::kStream;
    return;
  }
  facts->kind = FileKind::kRegular;
  facts->length = status.st_size;
  facts->kernel_copies = true;
  facts->small_pages = type == kTmpfs;
  facts->layered = type == kOverlayfs;
  facts->copies_on_server = is_one_of(kCopyingOnServer, type);
  facts->stores_late = is_one_of(kStoringLate, type);
  facts->offloads_copies =
      facts->copies_on_server || is_one_of(kSharingBlocks, type);
  // XFS and Btrfs zero a range by changing their maps: 800 MiB in 20 ms
  // on XFS, against 126 ms to write the zeros. ext4 marks the blocks
  // unwritten too, but first writes back and drops the pages of the range
  // that it holds, and on a filesystem mounted with discard waits for the
  // disk to discard them (tuning.h, kMostCachedToZeroInPlace).
  if (is_one_of(kSharingBlocks, type)) {
    facts->zeroing = Zeroing::kInPlace;
  } else if (type == kExt4) {
    facts->zeroing = Zeroing::kInPlaceUncached;
  }
  facts->allocates_ahead = type == kXfs;
  facts->hides_holes = type == kFuse || type == kRamfs;
}

// The facts of an open descriptor; the system's error code for a
// directory or when the system cannot tell, 0 otherwise.
int describe(int fd, bool source, FileFacts* facts) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  facts->identity = {false, status.st_dev, 0, status.st_ino};
  if (S_ISBLK(status.st_mode)) {
    return describe_device(fd, status, source, facts);
  }
  if (S_ISREG(status.st_mode)) {
    describe_regular(fd, status, source, facts);
  } else {
    facts->kind = FileKind::kStream;
  }
  facts->waits_end = facts->kind == FileKind::kStream;
  return 0;
}

// Takes `fd`, opened with `flags`, into `file` with its facts, to be
// closed by `calls`. An open with O_APPEND is one of a file that takes
// appends only (open_for_update).
int adopt(int fd, int flags, File* file, FileCalls* calls) {
  FileFacts facts;
  int error = describe(fd, flags == O_RDONLY, &facts);
  facts.append_only = (flags & O_APPEND) != 0;
  file->opened(fd, facts, calls);
  if (error != 0) static_cast<void>(calls->close(file));
  return error;
}

// The descriptor that /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N or
// /proc/self/fd/N names, or -1 for any other path.
int named_descriptor(const char* path) {
  const char* const standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    if (std::strcmp(path, standard[fd]) == 0) return fd;
  }
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    std::size_t length = std::strlen(prefix);
    if (std::strncmp(path, prefix, length) != 0) continue;
    const char* digits = path + length;
    std::size_t count = std::strspn(digits, "0123456789");
    if (count == 0 || count > 9 || digits[count] != '\0') return -1;
    return std::atoi(digits);
  }
  return -1;
}

// Whether `path` names a standard descriptor that the caller left closed:
// the tool holds /dev/null there, which is no source and no destination.
bool names_closed_standard(const char* path, unsigned closed_at_start) {
  int named = named_descriptor(path);
  return named >= 0 && named < 3 && (closed_at_start >> named & 1U) != 0;
}

// Whether `file` is what the tool holds at a standard descriptor that the
// caller left closed (main_posix.cpp): a name of it that the names above
// do not catch (/dev//stdin, /proc/PID/fd/0, a link to /dev/stdin). Where
// the tool could hold no file of its own there but /dev/null, a name of
// it names /dev/null as well, and stays.
bool is_held_closed_standard(const File& file, unsigned closed_at_start) {
  for (int fd = 0; fd < 3; ++fd) {
    if ((closed_at_start >> fd & 1U) == 0) continue;
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
    const FileIdentity& opened = file.facts().identity;
    if (held.st_dev == opened.volume && held.st_ino == opened.low) return true;
  }
  return false;
}

// EBADF, with `file` closed by `calls`, where it is what the tool holds at
// a standard descriptor that the caller left closed; 0 otherwise.
int unless_held(File* file, unsigned closed_at_start, FileCalls* calls) {
  if (!is_held_closed_standard(*file, closed_at_start)) return 0;
  static_cast<void>(calls->close(file));
  return EBADF;
}

// An open of a named pipe waits for its writer; a stop of `control` ends
// the wait.
int open_file(const char* path, int flags, File* file,
              const CopyControl* control, FileCalls* calls) {
  int fd = retried(control, [&] { return ::open(path, flags | O_CLOEXEC); });
  bool source = flags == O_RDONLY;
  if (fd >= 0) return adopt(fd, flags, file, calls);
  int error = errno;
  // Linux opens /dev/stdin anew through the file it names, which a socket
  // refuses; the descriptor itself is then what the user meant.
  int named = source ? named_descriptor(path) : -1;
  if (named < 0) return error;
  int flags_now = ::fcntl(named, F_GETFL);
  if (flags_now < 0 || (flags_now & O_ACCMODE) == O_WRONLY) return error;
  fd = ::fcntl(named, F_DUPFD_CLOEXEC, 0);
  return fd >= 0 ? adopt(fd, flags, file, calls) : errno;
}

// Both ends of a pipe, widened to kPipeSize where the system lets it,
// closed when it goes out of scope.
struct Pipe {
  Pipe() {
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ends[0] = ends[1] = -1;
      return;
    }
    capacity = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    if (capacity <= 0) capacity = 64 * 1024;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (ok()) {
      ::close(ends[0]);
      ::close(ends[1]);
    }
  }
  bool ok() const { return ends[0] >= 0; }

  int ends[2] = {-1, -1};
  int capacity = 0;
};

// The pipe that splices of this thread pass through, made at the first
// and kept, empty, for the next: a new pipe for each run of data (pipe2,
// F_SETPIPE_SZ and two closes) made a copy of 5,000 runs of 200 KiB into
// a new file take 0.64 s of processor time instead of 0.49 s. One that
// keeps bytes after a failed splice is dropped.
std::unique_ptr<Pipe>& kept_pipe() {
  thread_local std::unique_ptr<Pipe> pipe;
  if (!pipe || !pipe->ok()) pipe = std::make_unique<Pipe>();
  return pipe;
}

std::int64_t splice_range(int in, loff_t from, int out, loff_t to,
                          std::int64_t size) {
  std::unique_ptr<Pipe>& pipe = kept_pipe();
  if (!pipe->ok()) return 0;
  std::int64_t done = 0;
  while (done < size) {
    std::size_t asked = static_cast<std::size_t>(
        std::min<std::int64_t>(size - done, pipe->capacity));
    ssize_t filled = retried(nullptr, [&] {
      return ::splice(in, &from, pipe->ends[1], nullptr, asked, SPLICE_F_MOVE);
    });
    if (filled <= 0) break;
    // Bytes that entered the pipe but not the destination are dropped with
    // the pipe; the caller reads them again from the source.
    while (filled > 0) {
      ssize_t drained = retried(nullptr, [&] {
        return ::splice(pipe->ends[0], nullptr, out, &to,
                        static_cast<std::size_t>(filled), SPLICE_F_MOVE);
      });
      if (drained <= 0) {
        pipe.reset();
        return done;
      }
      filled -= drained;
      done += drained;
    }
  }
  return done;
}

std::int64_t copy_file_range_all(int in, loff_t from, int out, loff_t to,
                                 std::int64_t size) {
  std::int64_t done = 0;
  while (done < size) {
    std::size_t asked =
        static_cast<std::size_t>(std::min(size - done, kLongestKernelCall));
    ssize_t copied = retried(nullptr, [&] {
      return ::copy_file_range(in, &from, out, &to, asked, 0);
    });
    if (copied <= 0) break;
    done += copied;
  }
  return done;
}

// What the system's cache holds of bytes [from, to) of the file open as
// `fd`, in pages: all of it, and what was written and is not yet on the
// disk (dirty, or on its way there); none where the system cannot tell
// (cachestat(2), Linux 6.5 on; glibc has no wrapper yet).
struct CachedPages {
  std::uint64_t cached = 0;
  std::uint64_t unstored = 0;
};

std::optional<CachedPages> cached_pages(int fd, std::int64_t from,
                                        std::int64_t to) {
  struct {
    std::uint64_t offset, length;
  } range = {static_cast<std::uint64_t>(from),
             static_cast<std::uint64_t>(to - from)};
  struct {
    std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
  } pages = {};
  constexpr long kCachestat = 451;
  if (::syscall(kCachestat, fd, &range, &pages, 0) != 0) return std::nullopt;
  return CachedPages{pages.cached, pages.dirty + pages.writeback};
}

// `runs`, in order, less the bytes of `gone` (in order too), and no more
// than `most` runs of what is left.
std::vector<Extent> less(const std::vector<Extent>& runs,
                         const std::vector<Extent>& gone, std::size_t most) {
  std::vector<Extent> left;
  auto next = gone.begin();
  for (Extent run : runs) {
    while (next != gone.end() && next->end <= run.start) ++next;
    for (auto each = next; each != gone.end() && each->start < run.end;
         ++each) {
      if (each->start > run.start) left.push_back({run.start, each->start});
      run.start = std::max(run.start, each->end);
    }
    if (run.start < run.end) left.push_back(run);
    if (left.size() >= most) break;
  }
  if (left.size() > most) left.resize(most);
  return left;
}

// Whether bytes [from, to) of the file open as `fd`, within an unwritten
// extent, read as zeros and so are a hole to the copy. A page the cache
// holds waiting for the disk is data. So may be a page it holds stored:
// ext4 and XFS mark the extent written before the page's write back ends,
// but Btrfs finishes its write from a queue of its own after it, and the
// tool cannot tell which a file's filesystem does. Such a piece is read,
// into `bytes`, and goes where it reads as zeros; a piece the cache holds
// nothing of reads as the extent does, as zeros. Where the cache or the
// read cannot tell, it is data.
bool reads_as_hole(int fd, std::int64_t from, std::int64_t to,
                   std::vector<char>* bytes) {
  std::optional<CachedPages> pages = cached_pages(fd, from, to);
  if (!pages || pages->unstored != 0) return false;
  if (pages->cached == 0) return true;
  bytes->resize(static_cast<std::size_t>(to - from));
  for (std::size_t done = 0; done < bytes->size();) {
    ssize_t got = retried(nullptr, [&] {
      return ::pread(fd, bytes->data() + done, bytes->size() - done,
                     from + static_cast<std::int64_t>(done));
    });
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return all_zeros(bytes->data(), bytes->size());
}

// The parts of the unwritten extents `unwritten` of the file open as `fd`
// that are holes to the copy, found kUnstoredPiece bytes at a time.
std::vector<Extent> holes_among(int fd, const std::vector<Extent>& unwritten) {
  std::vector<Extent> holes;
  std::vector<char> bytes;
  for (const Extent& extent : unwritten) {
    for (std::int64_t at = extent.start; at < extent.end;) {
      std::int64_t next = std::min(extent.end, at + kUnstoredPiece);
      if (reads_as_hole(fd, at, next, &bytes)) {
        if (!holes.empty() && holes.back().end == at) {
          holes.back().end = next;
        } else {
          holes.push_back({at, next});
        }
      }
      at = next;
    }
  }
  return holes;
}

// The extents that the filesystem keeps unwritten among bytes [from, to)
// of the file open as `fd` (FIEMAP), in order.
std::vector<Extent> unwritten_in(int fd, std::int64_t from, std::int64_t to) {
  std::vector<Extent> unwritten;
  for_each_extent(
      fd, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to),
      [&unwritten](const fiemap_extent& extent) {
        if ((extent.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0) {
          auto start = static_cast<std::int64_t>(extent.fe_logical);
          unwritten.push_back(
              {start, start + static_cast<std::int64_t>(extent.fe_length)});
        }
        return true;
      });
  return unwritten;
}

// The bytes that both `one` and `other` (each in order) hold, in order.
std::vector<Extent> common(const std::vector<Extent>& one,
                           const std::vector<Extent>& other) {
  std::vector<Extent> both;
  auto a = one.begin();
  auto b = other.begin();
  while (a != one.end() && b != other.end()) {
    std::int64_t start = std::max(a->start, b->start);
    std::int64_t end = std::min(a->end, b->end);
    if (start < end) both.push_back({start, end});
    if (a->end < b->end) {
      ++a;
    } else {
      ++b;
    }
  }
  return both;
}

// `runs` of the file open as `fd` less the parts of its extents that the
// filesystem keeps unwritten (fallocate's, which read as zeros) that are
// holes to the copy: ext4 and XFS tell such extents as data once the cache
// holds their pages. A piece the cache held nothing of is a hole only
// where its extent still shows unwritten after the cache was asked: one
// whose pages were written back and dropped since the first look shows
// written, and holds data.
std::vector<Extent> less_unwritten(int fd, std::vector<Extent> runs,
                                   std::size_t most) {
  if (runs.empty()) return runs;
  std::int64_t from = runs.front().start;
  std::int64_t to = runs.back().end;
  if (!cached_pages(fd, from, to)) return runs;
  std::vector<Extent> holes = holes_among(fd, unwritten_in(fd, from, to));
  if (!holes.empty()) holes = common(holes, unwritten_in(fd, from, to));
  return holes.empty() ? runs : less(runs, holes, most);
}

// The runs of data of the regular file open as `fd` from `from` to `to`,
// as the system tells them (SEEK_DATA, SEEK_HOLE), no more than `most`.
std::vector<Extent> runs_told(int fd, std::int64_t from, std::int64_t to,
                              std::size_t most) {
  std::vector<Extent> runs;
  for (std::int64_t at = from; at < to && runs.size() < most;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      // ENXIO: nothing but a hole from here to the end; else the system
      // tells no holes, and the rest counts as data.
      if (errno != ENXIO) runs.push_back({at, to});
      break;
    }
    if (data >= to) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // A system that answers without moving on tells nothing either.
    if (data < at || hole <= data) {
      runs.push_back({at, to});
      break;
    }
    std::int64_t end = std::min<std::int64_t>(hole, to);
    runs.push_back({data, end});
    at = end;
  }
  return runs;
}

}  // namespace

// A caller takes fewer than `most` runs for all the data up to `to`: runs
// that the unwritten extents thinned are topped up from where the system's
// were cut off, else the data past them would be copied as a hole.
std::vector<Extent> SystemIo::data_in(const File& file, std::int64_t from,
                                      std::int64_t to, std::size_t most) {
  std::vector<Extent> runs;
  if (file.facts().kind != FileKind::kRegular) {
    if (from < to) runs.push_back({from, to});
    return runs;
  }
  int fd = descriptor(file);
  for (std::int64_t at = from; at < to && runs.size() < most;) {
    std::size_t wanted = most - runs.size();
    std::vector<Extent> told = runs_told(fd, at, to, wanted);
    if (told.empty()) break;
    bool cut_off = told.size() == wanted;
    at = told.back().end;
    std::vector<Extent> left = less_unwritten(fd, std::move(told), wanted);
    runs.insert(runs.end(), left.begin(), left.end());
    if (!cut_off) break;
  }
  return runs;
}

bool SystemIo::zero_in_place(const File& file, std::int64_t from,
                             std::int64_t to) {
  int fd = descriptor(file);
  if (file.facts().kind == FileKind::kDevice) {
    // The kernel offloads it where the device can, and writes zeros itself
    // where it cannot.
    std::uint64_t range[2] = {static_cast<std::uint64_t>(from),
                              static_cast<std::uint64_t>(to - from)};
    return ::ioctl(fd, BLKZEROOUT, range) == 0;
  }
  return ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, from,
                     to - from) == 0;
}

namespace {

// Moves a regular file's end to `length` where that goes the way asked:
// out where `grow`, else back.
int move_end(const File& file, std::int64_t length, bool grow) {
  struct stat status {};
  if (::fstat(descriptor(file), &status) != 0) return errno;
  if (grow ? status.st_size >= length : status.st_size <= length) return 0;
  return ::ftruncate(descriptor(file), length) == 0 ? 0 : errno;
}

}  // namespace

Fault SystemIo::flush(const File& file) {
  int result = retried(nullptr, [&] { return ::fdatasync(descriptor(file)); });
  return Fault::system(result == 0 ? 0 : errno);
}

Result<std::int64_t> SystemIo::length_of(const File& file) {
  // Measured as when the file opened: a device by its end.
  if (file.facts().kind == FileKind::kDevice) {
    off_t end = device_end(descriptor(file));
    if (end < 0) return {0, Fault::system(errno)};
    return {end, {}};
  }
  struct stat status {};
  if (::fstat(descriptor(file), &status) != 0) return {0, Fault::system(errno)};
  return {status.st_size, {}};
}

std::optional<std::int64_t> SystemIo::allocation_of(const File& file) {
  struct stat status {};
  if (::fstat(descriptor(file), &status) != 0) return std::nullopt;
  return std::int64_t{status.st_blocks} * 512;
}

Fault SystemIo::extend_to(const File& file, std::int64_t length) {
  return Fault::system(move_end(file, length, true));
}

Fault SystemIo::cut_back_to(const File& file, std::int64_t length) {
  return Fault::system(move_end(file, length, false));
}

namespace {

// What a read or write that returned `moved` did.
IoResult result_of(ssize_t moved) {
  if (moved < 0) return {0, Fault::system(errno)};
  return {moved, {}};
}

}  // namespace

IoResult SystemIo::read_once(const File& file, std::int64_t position,
                             void* buffer, std::size_t size) {
  return result_of(retried(&control_, [&] {
    return ::pread(descriptor(file), buffer, size, position);
  }));
}

IoResult SystemIo::write_once(const File& file, std::int64_t position,
                              const void* buffer, std::size_t size) {
  return result_of(retried(&control_, [&] {
    return ::pwrite(descriptor(file), buffer, size, position);
  }));
}

IoResult SystemIo::write_once_cached(const File& file, std::int64_t position,
                                     const void* buffer, std::size_t size) {
  return result_of(retried(&control_, [&] {
    return ::pwrite(static_cast<int>(file.cached), buffer, size, position);
  }));
}

IoResult SystemIo::append_once(const File& file, const void* buffer,
                               std::size_t size, std::int64_t* at) {
  // RWF_APPEND writes at the end as O_APPEND does, without changing the
  // open's flags; at position -1 it moves the open's own position to the
  // end of what it wrote, which no other program shares.
  iovec bytes{const_cast<void*>(buffer), size};
  IoResult put = result_of(retried(&control_, [&] {
    return ::pwritev2(descriptor(file), &bytes, 1, -1, RWF_APPEND);
  }));
  if (put.done > 0) {
    *at = ::lseek(descriptor(file), 0, SEEK_CUR) - put.done;
  }
  return put;
}

Fault SystemIo::open_for_reading(const char* path, File* file) {
  if (names_closed_standard(path, closed_at_start_))
    return Fault::system(EBADF);
  int error = open_file(path, O_RDONLY, file, &control_, this);
  return Fault::system(error != 0 ? error
                                  : unless_held(file, closed_at_start_, this));
}

namespace {

// The tool's lock of an append: one byte past the largest position. A
// lock of an open file (F_OFD_*), which the flock of a caller on another
// open does not meet, as it meets traditional locks.
struct flock append_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = INT64_MAX;
  lock.l_len = 1;
  return lock;
}

// Whether the lock that keeps `fd` from the append lock is a process's
// (l_pid names it) rather than another open's, which is the tool's.
bool held_by_a_process(int fd) {
  struct flock holder = append_lock();
  return ::fcntl(fd, F_OFD_GETLK, &holder) == 0 && holder.l_type != F_UNLCK &&
         holder.l_pid != -1;
}

}  // namespace

Fault SystemIo::lock_for_append(const File& file,
                                const std::function<void()>& waiting) {
  int fd = descriptor(file);
  struct flock lock = append_lock();
  // Tries again soon at first, since appends by the tool at once are
  // mostly short, and at kStopLookMs at last.
  for (int waited_ms = 0, pause_ms = 1;; waited_ms += pause_ms) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) break;
    // No such locks here, or the caller's: the append goes on without.
    if ((errno != EAGAIN && errno != EACCES) || held_by_a_process(fd)) break;
    if (control_.stop_requested()) return Fault::stopped();
    if (waited_ms < 1000 && waited_ms + pause_ms >= 1000) waiting();
    // A stop signal ends the pause.
    ::poll(nullptr, 0, pause_ms);
    pause_ms = std::min(pause_ms * 2, kStopLookMs);
  }
  return {};
}

bool SystemIo::own_end(const File& file) {
  return file.facts().kind == FileKind::kRegular &&
         ::fcntl(descriptor(file), F_SETLEASE, F_WRLCK) == 0;
}

void SystemIo::share_end(const File& file) {
  static_cast<void>(::fcntl(descriptor(file), F_SETLEASE, F_UNLCK));
}

EndHold SystemIo::end_hold(const File& file) {
  // F_GETLEASE gives back the tool's write lease while no open waits for
  // it, and once an open does, only what the lease is to become; the
  // lease itself, breaking or not, is among the open's locks in fdinfo
  // until the system takes it away. Where fdinfo cannot be read, the
  // tool cannot tell that it still holds the end, and takes it as lost.
  int fd = descriptor(file);
  if (::fcntl(fd, F_GETLEASE) == F_WRLCK) return EndHold::kHeld;
  std::string info;
  if (!read_kernel_file("/proc/self/fdinfo/" + std::to_string(fd), &info)) {
    return EndHold::kLost;
  }
  return info.find(" LEASE ") != std::string::npos ? EndHold::kWanted
                                                   : EndHold::kLost;
}

Fault SystemIo::open_for_update(const char* path, File* file) {
  if (names_closed_standard(path, closed_at_start_))
    return Fault::system(EBADF);
  int error = open_file(path, O_RDWR, file, &control_, this);
  // Linux opens an append-only file (chattr +a) for writing only with
  // O_APPEND, and refuses any other such open with EPERM: opened so, it
  // takes an append, and a copy at an offset gets this refusal once the
  // offset is read (kErrorAppendOnly).
  if (error == EPERM &&
      open_file(path, O_RDWR | O_APPEND, file, &control_, this) == 0) {
    error = 0;
  }
  return Fault::system(error != 0 ? error
                                  : unless_held(file, closed_at_start_, this));
}

void SystemIo::open_for_appends(File* file) {
  // A new open of the same file, not a duplicate of the one it has: its
  // filesystem learns of the appends only at an open.
  std::string name = "/proc/self/fd/" + std::to_string(descriptor(*file));
  int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  ::close(descriptor(*file));
  file->handle = fd;
}

namespace {

// Waits until the stream has bytes or its end to read, or `control` asks
// for a stop or gives up the reads. A stop signal interrupts the wait; one that
// lands just before the wait began, or on another thread, is seen when the wait
// next looks up.
int wait_for_bytes(int fd, const CopyControl& control) {
  for (;;) {
    if (control.stop_requested() || control.reads_abandoned()) return EINTR;
    pollfd ready{fd, POLLIN, 0};
    int result =
        retried(&control, [&] { return ::poll(&ready, 1, kStopLookMs); });
    if (result > 0) return 0;
    if (result < 0) return errno;
  }
}

}  // namespace

IoResult SystemIo::read_next(const File& file, void* buffer, std::size_t size) {
  for (;;) {
    int error = wait_for_bytes(descriptor(file), control_);
    if (error != 0) return {0, Fault::system(error)};
    // The stream is ready, so the read does not wait, unless another
    // reader took the bytes first (a stop signal then interrupts it). A
    // descriptor that the caller left non-blocking keeps its flags.
    ssize_t got = retried(
        &control_, [&] { return ::read(descriptor(file), buffer, size); });
    if (got >= 0) return {got, {}};
    // EWOULDBLOCK is EAGAIN on Linux.
    if (errno != EAGAIN) return {0, Fault::system(errno)};
  }
}

std::optional<std::int64_t> SystemIo::room_past_end(const File& file) {
  struct stat status {};
  if (file.facts().kind != FileKind::kRegular ||
      ::fstat(descriptor(file), &status) != 0) {
    return std::nullopt;
  }
  return room_past_end_of(descriptor(file), status);
}

void SystemIo::read_ahead(const File& file) {
  // A longer readahead took 1 GiB from a cold source in 0.47-0.62 s
  // instead of 0.59-1.07 s.
  ::posix_fadvise(descriptor(file), 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::optional<std::int64_t> SystemIo::cached_in(const File& file,
                                                std::int64_t from,
                                                std::int64_t to) {
  std::optional<CachedPages> pages = cached_pages(descriptor(file), from, to);
  if (!pages) return std::nullopt;
  return static_cast<std::int64_t>(pages->cached) * ::sysconf(_SC_PAGESIZE);
}

Fault SystemIo::write_back(const File& file, std::int64_t from, std::int64_t to,
                           bool wait) {
  unsigned flags = SYNC_FILE_RANGE_WRITE;
  if (wait) flags |= SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER;
  int result = retried(nullptr, [&] {
    return ::sync_file_range(descriptor(file), from, to - from, flags);
  });
  // A start that failed leaves the device's error for the next wait or the
  // flush at the end. A wait takes the error it reports from both: the
  // device's writes since the last wait failed, and only this says so.
  if (result == 0 || !wait || errno == ENOSYS) return {};
  return Fault::system(errno);
}

std::int64_t SystemIo::dirty_limit() {
  // Background writeback starts at dirty_background_bytes, or at
  // dirty_background_ratio percent of the memory that can hold pages.
  std::int64_t bytes = 0;
  if (read_kernel_number("/proc/sys/vm/dirty_background_bytes", "", &bytes) &&
      bytes > 0) {
    return bytes;
  }
  std::int64_t ratio = 0;
  std::int64_t available_kib = 0;
  if (!read_kernel_number("/proc/sys/vm/dirty_background_ratio", "", &ratio) ||
      !read_kernel_number("/proc/meminfo", "MemAvailable:", &available_kib) ||
      ratio <= 0 || available_kib <= 0) {
    return INT64_MAX;
  }
  return available_kib / 100 * ratio * 1024;
}

std::optional<std::int64_t> SystemIo::lease_break_time() {
  std::int64_t seconds = 0;
  if (!read_kernel_number("/proc/sys/fs/lease-break-time", "", &seconds)) {
    return std::nullopt;
  }
  return seconds;
}

void SystemIo::use_huge_pages(void* memory, std::size_t size) {
  ::madvise(memory, size, MADV_HUGEPAGE);
}

void SystemIo::widen_pipe(const File& file, std::size_t size) {
  struct stat status {};
  if (::fstat(descriptor(file), &status) == 0 && S_ISFIFO(status.st_mode)) {
    ::fcntl(descriptor(file), F_SETPIPE_SZ, static_cast<int>(size));
  }
}

void SystemIo::take_past_cache(File* file, bool cached_edges) {
  if (!file->facts().can_go_past_cache || file->facts().sector_size < 2) return;
  int fd = descriptor(*file);
  if (cached_edges) {
    // A second open of the device, not a duplicate: O_DIRECT belongs to
    // an open, and this one keeps the cache.
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    int cached = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (cached < 0) return;
    file->cached = cached;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
    file->whole_sectors = true;
  } else if (file->cached != -1) {
    ::close(static_cast<int>(file->cached));
    file->cached = -1;
  }
}

bool SystemIo::reserve_room(const File& file, std::int64_t from,
                            std::int64_t to) {
  return ::fallocate(descriptor(file), FALLOC_FL_KEEP_SIZE, from, to - from) ==
         0;
}

void SystemIo::free_range(const File& file, std::int64_t from,
                          std::int64_t to) {
  static_cast<void>(::fallocate(descriptor(file),
                                FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                from, to - from));
}

void SystemIo::release_room(const File& file, std::int64_t from,
                            std::int64_t end) {
  int fd = descriptor(file);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return;
  std::int64_t start = std::max<std::int64_t>(status.st_size, from);
  if (start >= end) return;
  // A hole punched past the end frees the blocks there on XFS, Btrfs and
  // tmpfs; with KEEP_SIZE the length stays, and no byte is cut.
  static_cast<void>(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                start, end - start));
  // ext4 punches nothing past the end; setting the length the file has
  // frees what lies there, where all of it is the copy's.
  if (start == status.st_size && ::fstat(fd, &status) == 0 &&
      room_past_end_of(fd, status)) {
    static_cast<void>(::ftruncate(fd, status.st_size));
  }
}

Fault SystemIo::flush_device(const File& file) {
  if (file.facts().kind != FileKind::kDevice) return {};
  // The writes went to the device's cache; a device that fails them on
  // writeback says so here, and a close would drop the error.
  int result = retried(nullptr, [&] { return ::fdatasync(descriptor(file)); });
  return Fault::system(result == 0 ? 0 : errno);
}

Fault SystemIo::close(File* file) {
  int fd = descriptor(*file);
  int cached = static_cast<int>(file->cached);
  file->handle = -1;
  file->cached = -1;
  // Both open the one device, and the flush went through either.
  if (cached >= 0) ::close(cached);
  // Linux releases the descriptor even when close fails, so a retry after
  // EINTR could close someone else's file.
  return Fault::system(::close(fd) == 0 ? 0 : errno);
}

std::string error_text(int error) { return std::strerror(error); }

std::int64_t SystemIo::copy_in_kernel(Mover mover, const File& source,
                                      std::int64_t from,
                                      const File& destination, std::int64_t to,
                                      std::int64_t size) {
  switch (mover) {
    case Mover::kCopyFileRange:
      return copy_file_range_all(descriptor(source), from,
                                 descriptor(destination), to, size);
    case Mover::kSplice:
      return splice_range(descriptor(source), from, descriptor(destination), to,
                          size);
    case Mover::kBuffers:
      break;
  }
  return 0;
}

}  // namespace byteput
