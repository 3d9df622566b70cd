#include "copy.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace byteput {
namespace {

CopyMethod forced_method = CopyMethod::kBest;

// The kernel's ways to copy, in the order in which each falls back to the
// next.
constexpr KernelCopy kKernelLine[] = {KernelCopy::kCopyFileRange,
                                      KernelCopy::kSplice};
constexpr std::size_t kKernelLineLength =
    sizeof(kKernelLine) / sizeof(kKernelLine[0]);

// True when source position `from` and destination position `to` lie at
// different places within a cache line.
bool misaligned(std::int64_t from, std::int64_t to) {
  return (to - from) % static_cast<std::int64_t>(CopyBuffers::kLine) != 0;
}

// Where in kKernelLine a copy from `from` to `to` starts; kKernelLineLength
// for none.
std::size_t kernel_line_start(const File& source, std::int64_t from,
                              const File& destination, std::int64_t to) {
  // A device written past the cache takes sectors from aligned memory.
  if (destination.facts.sector_size > 1) return kKernelLineLength;
  switch (forced_method) {
    case CopyMethod::kCopyFileRange:
      return 0;
    case CopyMethod::kSplice:
      return 1;
    case CopyMethod::kBuffered:
    case CopyMethod::kParallel:
      return kKernelLineLength;
    case CopyMethod::kBest:
      break;
  }
  // The kernel copies misaligned bytes slowly, except where a server does
  // the copying.
  if (misaligned(from, to) && !destination.facts.copies_on_server) {
    return kKernelLineLength;
  }
  KernelCopy best = KernelCopy::kSplice;
  if (!preferred_kernel_copy(source, destination, &best)) {
    return kKernelLineLength;
  }
  return static_cast<std::size_t>(
      std::find(kKernelLine, kKernelLine + kKernelLineLength, best) -
      kKernelLine);
}

// Copies as much of source bytes [from, from + size) to `to` on as the
// kernel will; returns how many bytes it copied.
std::int64_t copy_in_kernel_line(const File& source, std::int64_t from,
                                 const File& destination, std::int64_t to,
                                 std::int64_t size) {
  std::int64_t done = 0;
  for (std::size_t i = kernel_line_start(source, from, destination, to);
       i < kKernelLineLength && done < size; ++i) {
    done += copy_in_kernel(kKernelLine[i], source, from + done, destination,
                           to + done, size - done);
  }
  return done;
}

// Moves `size` bytes with vector loads and stores, at full speed whatever
// the two addresses; memcpy may choose the processor's string move instead.
void move_bytes(char* to, const char* from, std::size_t size) {
  using Line =
      char __attribute__((vector_size(CopyBuffers::kLine), aligned(1)));
  std::size_t done = 0;
  for (; done + sizeof(Line) <= size; done += sizeof(Line)) {
    Line line;
    std::memcpy(&line, from + done, sizeof line);
    std::memcpy(to + done, &line, sizeof line);
  }
  std::memcpy(to + done, from + done, size - done);
}

// The place within `buffer` for a block at `position`: as far into a line
// as the position is.
char* place_for(const CopyBuffer& buffer, std::int64_t position) {
  return buffer.data() +
         position % static_cast<std::int64_t>(CopyBuffers::kLine);
}

CopyFault copy_block(const File& source, std::int64_t from,
                     const File& destination, std::int64_t to, std::size_t size,
                     const CopyBuffers& buffers) {
  char* block = place_for(buffers.reading, from);
  IoResult got = read_at(source, from, block, size);
  if (got.done < static_cast<std::int64_t>(size)) {
    return {CopyFault::kSource, got.error};
  }
  if (misaligned(from, to)) {
    char* moved = place_for(buffers.writing, to);
    move_bytes(moved, block, size);
    block = moved;
  }
  IoResult put = write_at(destination, to, block, size);
  if (put.done < static_cast<std::int64_t>(size)) {
    return {CopyFault::kDestination, put.error};
  }
  return {};
}

std::size_t block_size(std::int64_t left, const CopyBuffers& buffers) {
  return static_cast<std::size_t>(std::min<std::int64_t>(
      left, static_cast<std::int64_t>(buffers.block_size)));
}

// Copies source bytes [from, from + size) to `to` on through the buffers,
// first block first, until done, failed, or `stop` is set.
CopyFault copy_blocks(const File& source, std::int64_t from,
                      const File& destination, std::int64_t to,
                      std::int64_t size, const CopyBuffers& buffers,
                      const std::atomic<bool>& stop) {
  for (std::int64_t done = 0; done < size && !stop;) {
    std::size_t block = block_size(size - done, buffers);
    CopyFault fault =
        copy_block(source, from + done, destination, to + done, block, buffers);
    if (fault.side != CopyFault::kNone) return fault;
    done += static_cast<std::int64_t>(block);
  }
  return {};
}

// Copies source bytes [from, from + size) to `to` on, first byte first: by
// the kernel as far as it goes, then through the buffers.
CopyFault copy_forwards(const File& source, std::int64_t from,
                        const File& destination, std::int64_t to,
                        std::int64_t size, const CopyBuffers& buffers) {
  static const std::atomic<bool> kNeverStop{false};
  std::int64_t done = copy_in_kernel_line(source, from, destination, to, size);
  return copy_blocks(source, from + done, destination, to + done, size - done,
                     buffers, kNeverStop);
}

// Copies source bytes [0, size) to `to` on, last block first: when the
// destination range lies above the source range in the same file, every
// byte is then read before the copy overwrites it.
CopyFault copy_backwards(const File& source, const File& destination,
                         std::int64_t to, std::int64_t size,
                         const CopyBuffers& buffers) {
  for (std::int64_t end = size; end > 0;) {
    std::size_t block = block_size(end, buffers);
    std::int64_t start = end - static_cast<std::int64_t>(block);
    CopyFault fault =
        copy_block(source, start, destination, to + start, block, buffers);
    if (fault.side != CopyFault::kNone) return fault;
    end = start;
  }
  return {};
}

// Copies of at least this many bytes go in ranges side by side: one
// stream through the kernel is at its floor, and most of its time is the
// processor copying into the page cache.
constexpr std::int64_t kParallelLeast = std::int64_t{32} << 20;
constexpr unsigned kMostRanges = 4;

// How many ranges side by side a forwards copy of `size` bytes takes; 1
// for one stream.
unsigned parallel_ranges(const File& source, std::int64_t from,
                         const File& destination, std::int64_t to,
                         std::int64_t size, const CopyBuffers& buffers) {
  std::int64_t least = kParallelLeast;
  if (size == 0) return 1;
  if (forced_method == CopyMethod::kParallel) {
    least = 2 * static_cast<std::int64_t>(buffers.block_size);
  } else if (forced_method != CopyMethod::kBest) {
    return 1;
  }
  // A network filesystem, a filesystem that shares the blocks outright and
  // a device written through the cache do better with one stream.
  bool into_file = destination.facts.kind == FileKind::kRegular &&
                   !destination.facts.copies_on_server &&
                   (!destination.facts.offloads_copies || misaligned(from, to));
  bool into_device = destination.facts.sector_size > 1;
  bool suits =
      source.facts.kind != FileKind::kStream && (into_file || into_device);
  if (size < least || (forced_method == CopyMethod::kBest && !suits)) {
    return 1;
  }
  unsigned processors = std::max(std::thread::hardware_concurrency(), 1U);
  auto blocks = static_cast<std::uint64_t>(
      size / static_cast<std::int64_t>(buffers.block_size));
  return static_cast<unsigned>(std::min<std::uint64_t>(
      {kMostRanges, processors, std::max<std::uint64_t>(blocks, 1)}));
}

// One range of a copy in ranges side by side, with buffers of its own.
struct Range {
  std::int64_t from;
  std::int64_t to;
  std::int64_t size;
  std::unique_ptr<CopyBuffers> buffers;
  CopyFault fault;
};

// The ranges of a copy, cut at block boundaries, each with its buffers;
// empty when memory for them cannot be had.
std::vector<Range> cut_into_ranges(std::int64_t from, std::int64_t to,
                                   std::int64_t size, unsigned count,
                                   std::size_t block_size) {
  auto block = static_cast<std::int64_t>(block_size);
  std::int64_t step = size / count / block * block;
  std::vector<Range> ranges(count);
  for (unsigned i = 0; i < count; ++i) {
    std::int64_t start = step * i;
    std::int64_t end = i + 1 == count ? size : start + step;
    ranges[i] = {from + start,
                 to + start,
                 end - start,
                 std::make_unique<CopyBuffers>(block_size),
                 {}};
    if (!ranges[i].buffers->ok()) return {};
  }
  return ranges;
}

// Copies source bytes [from, from + size) to `to` on, in ranges side by side
// where that is faster. The fault reported is the lowest failed range's.
CopyFault copy_forwards_in_parallel(const File& source, std::int64_t from,
                                    const File& destination, std::int64_t to,
                                    std::int64_t size,
                                    const CopyBuffers& buffers) {
  unsigned count =
      parallel_ranges(source, from, destination, to, size, buffers);
  std::vector<Range> ranges;
  if (count > 1) {
    ranges = cut_into_ranges(from, to, size, count, buffers.block_size);
  }
  if (ranges.empty()) {
    return copy_forwards(source, from, destination, to, size, buffers);
  }
  // A range stops early once another has failed.
  std::atomic<bool> failed{false};
  auto run = [&](Range* range) {
    range->fault = copy_blocks(source, range->from, destination, range->to,
                               range->size, *range->buffers, failed);
    if (range->fault.side != CopyFault::kNone) failed = true;
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    // A thread that cannot be started is reported by a throw; its range is
    // then copied here, after the first.
    try {
      threads.emplace_back(run, &ranges[i]);
    } catch (const std::system_error&) {
      break;
    }
  }
  run(ranges.data());
  for (std::size_t i = threads.size() + 1; i < ranges.size(); ++i) {
    run(&ranges[i]);
  }
  for (std::thread& thread : threads) thread.join();
  auto first_failed = std::find_if(
      ranges.begin(), ranges.end(),
      [](const Range& range) { return range.fault.side != CopyFault::kNone; });
  return first_failed == ranges.end() ? CopyFault{} : first_failed->fault;
}

// Below this shift, ranges that the shift bounds would be too short for the
// kernel to be worth asking.
constexpr std::int64_t kShortestKernelRange = std::int64_t{1} << 20;

// Copies bytes [0, size) of a file to `shift` on, last range first, in
// ranges no longer than the shift: none then overlaps its own destination,
// so each can go forwards, and through the kernel.
CopyFault copy_backwards_in_ranges(const File& file, std::int64_t shift,
                                   std::int64_t size,
                                   const CopyBuffers& buffers) {
  if (shift < kShortestKernelRange) {
    return copy_backwards(file, file, shift, size, buffers);
  }
  for (std::int64_t end = size; end > 0;) {
    std::int64_t start = std::max<std::int64_t>(end - shift, 0);
    CopyFault fault =
        copy_forwards(file, start, file, shift + start, end - start, buffers);
    if (fault.side != CopyFault::kNone) return fault;
    end = start;
  }
  return {};
}

// Copies bytes [0, count) of a file to [offset, offset + count) of itself,
// where 0 < offset < count. The bytes that land past the old end come from
// bytes below it that nothing has overwritten yet: they go first, in
// ascending order, so that a failure leaves no hole. The rest is copied
// last part first, so that every byte is read before it is overwritten.
CopyFault copy_upwards_in_place(const File& file, std::int64_t count,
                                std::int64_t offset,
                                const CopyBuffers& buffers) {
  std::int64_t inside = std::min(count, file.facts.length - offset);
  CopyFault fault = copy_forwards(file, inside, file, offset + inside,
                                  count - inside, buffers);
  if (fault.side != CopyFault::kNone) return fault;
  return copy_backwards_in_ranges(file, offset, inside, buffers);
}

}  // namespace

void force_copy_method(CopyMethod method) { forced_method = method; }

CopyFault check_room(const File& destination, std::int64_t offset,
                     std::int64_t count) {
  if (count > INT64_MAX - offset) {
    return {CopyFault::kDestination, kErrorFileTooLarge};
  }
  if (destination.facts.kind == FileKind::kDevice &&
      offset + count > destination.facts.length) {
    return {CopyFault::kDestination, kErrorNoSpace};
  }
  return {};
}

CopyFault copy_bytes(const File& source, const File& destination,
                     std::int64_t count, std::int64_t offset,
                     const CopyBuffers& buffers) {
  return copy_into_reserved_room(destination, offset + count, [&] {
    if (offset > 0 && offset < count && same_file(source, destination)) {
      return copy_upwards_in_place(destination, count, offset, buffers);
    }
    // Only the part within the old length goes in ranges side by side: the
    // part past it grows in order, so that a failure leaves no hole.
    std::int64_t inside = std::max<std::int64_t>(
        std::min(count, destination.facts.length - offset), 0);
    CopyFault fault = copy_forwards_in_parallel(source, 0, destination, offset,
                                                inside, buffers);
    if (fault.side != CopyFault::kNone) return fault;
    return copy_forwards(source, inside, destination, offset + inside,
                         count - inside, buffers);
  });
}

}  // namespace byteput
