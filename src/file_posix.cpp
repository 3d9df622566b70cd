// Files on Linux and other POSIX systems: descriptors, pread and pwrite,
// and the kernel's own copy calls where Linux has them.
#include "file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace byteput {

const int kErrorFileTooLarge = EFBIG;
const int kErrorNoSpace = ENOSPC;
const int kErrorNothingWritten = EIO;
const int kErrorNoMemory = ENOMEM;
const int kErrorInterrupted = EINTR;

namespace {

int descriptor(const File& file) { return static_cast<int>(file.handle); }

constexpr std::uint32_t kProcfs = 0x9FA0;
constexpr std::uint32_t kSysfs = 0x62656572;

// Filesystems that copy on the server through copy_file_range, and those
// that share blocks; elsewhere splice moves pages faster.
constexpr std::uint32_t kCopyingOnServer[] = {
    0x6969,      // NFS
    0xFE534D42,  // SMB2 and SMB3
    0xFF534D42,  // CIFS
};
constexpr std::uint32_t kSharingBlocks[] = {
    0x58465342,  // XFS
    0x9123683E,  // Btrfs
    0xCA451A4E,  // bcachefs
};

template <std::size_t kSize>
bool is_one_of(const std::uint32_t (&types)[kSize], std::uint32_t type) {
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// The facts of an open descriptor; false for a directory or when the
// system cannot tell. A source whose size cannot be trusted is a stream.
bool describe(int fd, bool source, FileFacts* facts) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) return false;
  facts->identity = {false, status.st_dev, 0, status.st_ino};
  if (S_ISBLK(status.st_mode)) {
    // One device is one file through every node that names it. A device
    // reports no size of its own; its end does. pread and pwrite take
    // positions of their own, so moving this one disturbs nothing.
    facts->identity = {true, 0, 0, status.st_rdev};
    facts->kind = FileKind::kDevice;
    facts->kernel_copies = true;
    int sector = 0;
    if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0) {
      facts->sector_size = static_cast<std::size_t>(sector);
    }
    facts->length = ::lseek(fd, 0, SEEK_END);
    return facts->length >= 0;
  }
  if (!S_ISREG(status.st_mode)) {
    facts->kind = FileKind::kStream;
    return true;
  }
  struct statfs filesystem {};
  auto type = ::fstatfs(fd, &filesystem) == 0
                  ? static_cast<std::uint32_t>(filesystem.f_type)
                  : 0;
  // procfs and sysfs make a file's bytes when it is read and report a size
  // of 0 or a page; a size of 0 may mean the same elsewhere, and one read
  // tells whether such a file is really empty.
  if (source && (type == kProcfs || type == kSysfs || status.st_size == 0)) {
    facts->kind = FileKind::kStream;
    return true;
  }
  facts->kind = FileKind::kRegular;
  facts->length = status.st_size;
  facts->kernel_copies = true;
  facts->copies_on_server = is_one_of(kCopyingOnServer, type);
  facts->offloads_copies =
      facts->copies_on_server || is_one_of(kSharingBlocks, type);
  return true;
}

bool adopt(int fd, bool source, File* file) {
  file->handle = fd;
  if (describe(fd, source, &file->facts)) return true;
  close_file(file);
  return false;
}

// The descriptor that /dev/stdin, /dev/fd/N or /proc/self/fd/N names, or
// -1 for any other path.
int named_descriptor(const char* path) {
  if (std::strcmp(path, "/dev/stdin") == 0) return 0;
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

bool open_file(const char* path, int flags, File* file) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  bool source = flags == O_RDONLY;
  if (fd >= 0) return adopt(fd, source, file);
  // Linux opens /dev/stdin anew through the file it names, which a socket
  // refuses; the descriptor itself is then what the user meant.
  int named = source ? named_descriptor(path) : -1;
  if (named < 0) return false;
  int flags_now = ::fcntl(named, F_GETFL);
  if (flags_now < 0 || (flags_now & O_ACCMODE) == O_WRONLY) return false;
  fd = ::fcntl(named, F_DUPFD_CLOEXEC, 0);
  return fd >= 0 && adopt(fd, source, file);
}

// Both ends of a pipe, closed when it goes out of scope.
struct Pipe {
  Pipe() {
    if (::pipe2(ends, O_CLOEXEC) != 0) ends[0] = ends[1] = -1;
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
};

std::int64_t splice_range(int in, loff_t from, int out, loff_t to,
                          std::int64_t size) {
  Pipe pipe;
  if (!pipe.ok()) return 0;
  int capacity =
      ::fcntl(pipe.ends[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  if (capacity <= 0) capacity = 64 * 1024;

  std::int64_t done = 0;
  while (done < size) {
    std::size_t step =
        static_cast<std::size_t>(std::min<std::int64_t>(size - done, capacity));
    ssize_t filled =
        ::splice(in, &from, pipe.ends[1], nullptr, step, SPLICE_F_MOVE);
    if (filled < 0 && errno == EINTR) continue;
    if (filled <= 0) break;
    // Bytes that entered the pipe but not the destination are dropped with
    // the pipe; the caller reads them again from the source.
    while (filled > 0) {
      ssize_t drained =
          ::splice(pipe.ends[0], nullptr, out, &to,
                   static_cast<std::size_t>(filled), SPLICE_F_MOVE);
      if (drained < 0 && errno == EINTR) continue;
      if (drained <= 0) return done;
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
    std::size_t step =
        static_cast<std::size_t>(std::min(size - done, kKernelStep));
    ssize_t copied = ::copy_file_range(in, &from, out, &to, step, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) break;
    done += copied;
  }
  return done;
}

}  // namespace

IoResult read_once(const File& file, std::int64_t position, void* buffer,
                   std::size_t size) {
  ssize_t got = ::pread(descriptor(file), buffer, size, position);
  if (got < 0) return {0, errno};
  return {got, 0};
}

IoResult write_once(const File& file, std::int64_t position, const void* buffer,
                    std::size_t size) {
  ssize_t put = ::pwrite(descriptor(file), buffer, size, position);
  if (put < 0) return {0, errno};
  return {put, 0};
}

bool open_for_reading(const char* path, File* file) {
  return open_file(path, O_RDONLY, file);
}

bool open_for_update(const char* path, File* file) {
  return open_file(path, O_RDWR, file);
}

IoResult read_next(const File& file, void* buffer, std::size_t size) {
  ssize_t got = ::read(descriptor(file), buffer, size);
  if (got < 0) return {0, errno};
  return {got, 0};
}

void widen_pipe(const File& file, std::size_t size) {
  struct stat status {};
  if (::fstat(descriptor(file), &status) == 0 && S_ISFIFO(status.st_mode)) {
    ::fcntl(descriptor(file), F_SETPIPE_SZ, static_cast<int>(size));
  }
}

void bypass_cache(File* file) {
  if (file->facts.kind != FileKind::kDevice || file->facts.sector_size < 2) {
    return;
  }
  int fd = descriptor(*file);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
    file->facts.whole_sectors = true;
  }
}

bool reserve_space(const File& file, std::int64_t end) {
  if (file.facts.kind != FileKind::kRegular || end <= file.facts.length) {
    return false;
  }
  // Growing a file block by block costs the filesystem more than allocating
  // the whole run first (about a third of a 1 GiB append's time on ext4). With
  // KEEP_SIZE the length still grows only as the bytes arrive. Where the
  // room is not there, the writes find out how much of it is.
  if (::fallocate(descriptor(file), FALLOC_FL_KEEP_SIZE, file.facts.length,
                  end - file.facts.length) != 0 &&
      errno == ENOSPC) {
    release_space(file);
    return false;
  }
  return true;
}

void release_space(const File& file) {
  // Cutting a file to its own length frees the blocks allocated past it.
  struct stat status {};
  if (::fstat(descriptor(file), &status) == 0) {
    static_cast<void>(::ftruncate(descriptor(file), status.st_size));
  }
}

int flush_device(const File& file) {
  if (file.facts.kind != FileKind::kDevice) return 0;
  // The writes went to the device's cache; a device that fails them on
  // writeback says so here, and a close would drop the error.
  int result = 0;
  do {
    result = ::fdatasync(descriptor(file));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int close_file(File* file) {
  int fd = descriptor(*file);
  file->handle = -1;
  // Linux releases the descriptor even when close fails, so a retry after
  // EINTR could close someone else's file.
  return ::close(fd) == 0 ? 0 : errno;
}

std::string error_text(int error) { return std::strerror(error); }

std::int64_t copy_in_kernel(Mover mover, const File& source, std::int64_t from,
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
