// Moving `count` bytes from the start of the source to a position in the
// destination, by the fastest way the system offers.
#ifndef BYTEPUT_COPY_H_
#define BYTEPUT_COPY_H_

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "file.h"

namespace byteput {

// Where a copy starts down the line of ways to copy. Each way hands what
// it could not copy to the next; the buffer comes last and can do all.
enum class CopyMethod {
  kBest,           // what the system does best for these files
  kCopyFileRange,  // copy_file_range, then splice, then the buffer
  kSplice,         // splice, then the buffer
  kBuffered,       // read and write through the buffer alone
  kParallel,       // through buffers, in ranges side by side wherever the
                   // copy is two blocks long or more
};

// Every copy in this process starts at `method`. The tests use this to run
// each case through every way; the tool itself always uses kBest.
void force_copy_method(CopyMethod method);

// Where the copy's blocks pass: the source is read into one buffer, at the
// place within a cache line that its position has; where the destination's
// position lies elsewhere within a line, the block moves to that place in
// the other buffer first. The kernel copies a block into or out of the page
// cache at a fraction of its speed when the two addresses lie at different
// places within a line (the processor's string move does); the move in
// between uses vector loads and stores, which do not care.
struct CopyBuffers {
  static constexpr std::size_t kLine = 64;
  explicit CopyBuffers(std::size_t block)
      : block_size(block), reading(block + kLine), writing(block + kLine) {}
  bool ok() const {
    return reading.data() != nullptr && writing.data() != nullptr;
  }

  std::size_t block_size;
  CopyBuffer reading;
  CopyBuffer writing;
};

// Where a copy stopped short, and why.
struct CopyFault {
  enum Side { kNone, kSource, kDestination };
  Side side = kNone;
  int error = 0;  // the system's code; 0 on the source side means its end
};

// Refuses, before anything is written, a copy of `count` bytes at `offset`
// that cannot fit: one that would pass the largest position, or reach past
// the end of a device, which cannot grow.
CopyFault check_room(const File& destination, std::int64_t offset,
                     std::int64_t count);

// Copies bytes [0, count) of `source` to [offset, offset + count) of
// `destination`, as if all of them were read before any was written, even
// when both are one file. After a failure every byte of the destination is
// either its old byte or the one the copy would have put there.
CopyFault copy_bytes(const File& source, const File& destination,
                     std::int64_t count, std::int64_t offset,
                     const CopyBuffers& buffers);

// Runs `copy`, which writes `destination` up to byte `end` at most, with
// the room past the destination's end reserved first; a copy that fails
// leaves no reserved room behind.
template <class Copy>
CopyFault copy_into_reserved_room(const File& destination, std::int64_t end,
                                  Copy copy) {
  bool reserved = reserve_space(destination, end);
  CopyFault fault = copy();
  if (reserved && fault.side != CopyFault::kNone) release_space(destination);
  return fault;
}

}  // namespace byteput

#endif  // BYTEPUT_COPY_H_
