#include "copy.h"

#include <algorithm>

namespace byteput {
namespace {

CopyMethod forced_method = CopyMethod::kBest;

// The kernel's ways to copy, in the order in which each falls back to the
// next.
constexpr KernelCopy kKernelLine[] = {KernelCopy::kCopyFileRange,
                                      KernelCopy::kSplice};
constexpr std::size_t kKernelLineLength =
    sizeof(kKernelLine) / sizeof(kKernelLine[0]);

// Where in kKernelLine these files start; kKernelLineLength for none.
std::size_t kernel_line_start(const File& source, const File& destination) {
  switch (forced_method) {
    case CopyMethod::kCopyFileRange:
      return 0;
    case CopyMethod::kSplice:
      return 1;
    case CopyMethod::kBuffered:
      return kKernelLineLength;
    case CopyMethod::kBest:
      break;
  }
  KernelCopy best = KernelCopy::kSplice;
  if (!preferred_kernel_copy(source, destination, &best)) {
    return kKernelLineLength;
  }
  return static_cast<std::size_t>(
      std::find(kKernelLine, kKernelLine + kKernelLineLength, best) -
      kKernelLine);
}

// Copies as much as the kernel will, from the first byte on; returns how
// many bytes it copied.
std::int64_t copy_in_kernel_line(const File& source, const File& destination,
                                 std::int64_t count, std::int64_t offset) {
  std::int64_t done = 0;
  for (std::size_t i = kernel_line_start(source, destination);
       i < kKernelLineLength && done < count; ++i) {
    done += copy_in_kernel(kKernelLine[i], source, done, destination,
                           offset + done, count - done);
  }
  return done;
}

CopyFault copy_block(const File& source, std::int64_t from,
                     const File& destination, std::int64_t to, std::size_t size,
                     char* buffer) {
  IoResult got = read_at(source, from, buffer, size);
  if (got.done < static_cast<std::int64_t>(size)) {
    return {CopyFault::kSource, got.error};
  }
  IoResult put = write_at(destination, to, buffer, size);
  if (put.done < static_cast<std::int64_t>(size)) {
    return {CopyFault::kDestination, put.error};
  }
  return {};
}

std::size_t block_size(std::int64_t left, std::size_t buffer_size) {
  return static_cast<std::size_t>(
      std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer_size)));
}

// Copies source bytes [from, from + size) to `to` on, first block first.
CopyFault copy_forwards(const File& source, std::int64_t from,
                        const File& destination, std::int64_t to,
                        std::int64_t size, char* buffer,
                        std::size_t buffer_size) {
  for (std::int64_t done = 0; done < size;) {
    std::size_t block = block_size(size - done, buffer_size);
    CopyFault fault =
        copy_block(source, from + done, destination, to + done, block, buffer);
    if (fault.side != CopyFault::kNone) return fault;
    done += static_cast<std::int64_t>(block);
  }
  return {};
}

// Copies source bytes [0, size) to `to` on, last block first: when the
// destination range lies above the source range in the same file, every
// byte is then read before the copy overwrites it.
CopyFault copy_backwards(const File& source, const File& destination,
                         std::int64_t to, std::int64_t size, char* buffer,
                         std::size_t buffer_size) {
  for (std::int64_t end = size; end > 0;) {
    std::size_t block = block_size(end, buffer_size);
    std::int64_t start = end - static_cast<std::int64_t>(block);
    CopyFault fault =
        copy_block(source, start, destination, to + start, block, buffer);
    if (fault.side != CopyFault::kNone) return fault;
    end = start;
  }
  return {};
}

}  // namespace

void force_copy_method(CopyMethod method) { forced_method = method; }

CopyFault copy_bytes(const File& source, const File& destination,
                     std::int64_t count, std::int64_t offset, char* buffer,
                     std::size_t buffer_size) {
  reserve_space(destination, offset + count);
  bool overlaps_above =
      offset > 0 && offset < count && same_file(source, destination);
  if (overlaps_above) {
    return copy_backwards(source, destination, offset, count, buffer,
                          buffer_size);
  }
  std::int64_t done = copy_in_kernel_line(source, destination, count, offset);
  return copy_forwards(source, done, destination, offset + done, count - done,
                       buffer, buffer_size);
}

}  // namespace byteput
