// Files on Linux and other POSIX systems: descriptors, pread and pwrite,
// and the kernel's own copy calls where Linux has them.
#include "file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace byteput {
namespace {

int descriptor(const File& file) { return static_cast<int>(file.handle); }

bool open_file(const char* path, int flags, File* file) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  file->handle = fd;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    close_file(file);
    return false;
  }
  return true;
}

// Large enough that a splice moves a good run of pages per call; Linux lets
// every user have pipes of this size by default.
constexpr int kPipeSize = 1024 * 1024;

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
  int capacity = ::fcntl(pipe.ends[1], F_SETPIPE_SZ, kPipeSize);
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
  constexpr std::int64_t kMaxStep = std::int64_t{1} << 30;
  std::int64_t done = 0;
  while (done < size) {
    std::size_t step =
        static_cast<std::size_t>(std::min(size - done, kMaxStep));
    ssize_t copied = ::copy_file_range(in, &from, out, &to, step, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) break;
    done += copied;
  }
  return done;
}

// Filesystems that can share blocks or copy on the server through
// copy_file_range; elsewhere splice moves pages faster.
bool offloads_copies(const File& file) {
  constexpr std::uint32_t kOffloading[] = {
      0x58465342,  // XFS
      0x9123683E,  // Btrfs
      0x6969,      // NFS
      0xFE534D42,  // SMB2 and SMB3
      0xFF534D42,  // CIFS
      0xCA451A4E,  // bcachefs
  };
  struct statfs info {};
  if (::fstatfs(descriptor(file), &info) != 0) return false;
  auto type = static_cast<std::uint32_t>(info.f_type);
  return std::find(std::begin(kOffloading), std::end(kOffloading), type) !=
         std::end(kOffloading);
}

}  // namespace

bool open_for_reading(const char* path, File* file) {
  return open_file(path, O_RDONLY, file);
}

bool open_for_update(const char* path, File* file) {
  return open_file(path, O_RDWR, file);
}

FileKind file_kind(const File& file) {
  struct stat status {};
  if (::fstat(descriptor(file), &status) != 0) return FileKind::kStream;
  if (S_ISREG(status.st_mode)) return FileKind::kRegular;
  if (S_ISBLK(status.st_mode)) return FileKind::kDevice;
  return FileKind::kStream;
}

std::int64_t file_length(const File& file) {
  struct stat status {};
  if (::fstat(descriptor(file), &status) != 0) return -1;
  if (S_ISBLK(status.st_mode)) {
    // A device reports no size of its own; its end does. pread and pwrite
    // take positions of their own, so moving this one disturbs nothing.
    return ::lseek(descriptor(file), 0, SEEK_END);
  }
  return status.st_size;
}

IoResult read_at(const File& file, std::int64_t position, void* buffer,
                 std::size_t size) {
  IoResult result;
  auto* bytes = static_cast<char*>(buffer);
  while (static_cast<std::size_t>(result.done) < size) {
    ssize_t got = ::pread(descriptor(file), bytes + result.done,
                          size - static_cast<std::size_t>(result.done),
                          position + result.done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result.error = errno;
    if (got <= 0) break;
    result.done += got;
  }
  return result;
}

IoResult read_next(const File& file, void* buffer, std::size_t size) {
  IoResult result;
  ssize_t got = -1;
  do {
    got = ::read(descriptor(file), buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    result.error = errno;
  } else {
    result.done = got;
  }
  return result;
}

IoResult write_at(const File& file, std::int64_t position, const void* buffer,
                  std::size_t size) {
  IoResult result;
  const auto* bytes = static_cast<const char*>(buffer);
  while (static_cast<std::size_t>(result.done) < size) {
    ssize_t put = ::pwrite(descriptor(file), bytes + result.done,
                           size - static_cast<std::size_t>(result.done),
                           position + result.done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      result.error = errno;
      break;
    }
    result.done += put;
  }
  return result;
}

void reserve_space(const File& file, std::int64_t end) {
  struct stat status {};
  if (::fstat(descriptor(file), &status) != 0 || !S_ISREG(status.st_mode) ||
      end <= status.st_size) {
    return;
  }
  // Growing a file block by block costs the filesystem more than allocating
  // the whole run first (a fifth of a 1 GiB append's time on ext4). With
  // KEEP_SIZE the length still grows only as the bytes arrive, so a copy
  // that fails half way leaves the file as its writes left it; the room
  // reserved behind them stays allocated until the file is cut or removed.
  ::fallocate(descriptor(file), FALLOC_FL_KEEP_SIZE, status.st_size,
              end - status.st_size);
}

bool same_file(const File& a, const File& b) {
  struct stat first {};
  struct stat second {};
  if (::fstat(descriptor(a), &first) != 0 ||
      ::fstat(descriptor(b), &second) != 0) {
    return false;
  }
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int close_file(File* file) {
  int fd = descriptor(*file);
  file->handle = -1;
  // Linux releases the descriptor even when close fails, so a retry after
  // EINTR could close someone else's file.
  return ::close(fd) == 0 ? 0 : errno;
}

std::string error_text(int error) { return std::strerror(error); }

bool preferred_kernel_copy(const File& /*source*/, const File& destination,
                           KernelCopy* method) {
  *method = offloads_copies(destination) ? KernelCopy::kCopyFileRange
                                         : KernelCopy::kSplice;
  return true;
}

std::int64_t copy_in_kernel(KernelCopy method, const File& source,
                            std::int64_t from, const File& destination,
                            std::int64_t to, std::int64_t size) {
  switch (method) {
    case KernelCopy::kCopyFileRange:
      return copy_file_range_all(descriptor(source), from,
                                 descriptor(destination), to, size);
    case KernelCopy::kSplice:
      return splice_range(descriptor(source), from, descriptor(destination), to,
                          size);
  }
  return 0;
}

}  // namespace byteput
