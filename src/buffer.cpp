/*
 * Rounds, takes and gives back a copy buffer's memory through the caller's Memory, and moves or
 * scans bytes a cache line at a time from any address.
 */
#include "buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "tuning.h"

namespace byteput {
namespace {

// A cache line's bytes, loaded and stored as one vector from any address.
using Line = char __attribute__((vector_size(kCacheLine), aligned(1)));

bool is_zero(const Line& line) {
  std::uint64_t words[kCacheLine / sizeof(std::uint64_t)];
  std::memcpy(words, &line, sizeof words);
  return std::none_of(std::begin(words), std::end(words),
                      [](std::uint64_t word) { return word != 0; });
}

}  // namespace

// With an alignment of 4096, a size of 5000 takes 8192 bytes, and a size of 0 still takes 4096.
// Where the memory is refused, the size becomes 0 as well.
CopyBuffer::CopyBuffer(Memory& memory, std::size_t size, std::size_t alignment)
    : memory_(memory),
      alignment_(alignment),
      data_(static_cast<char*>(
          memory.take_memory((std::max<std::size_t>(size, 1) + alignment - 1) /
                                 alignment * alignment,
                             alignment))),
      size_(data_ != nullptr ? size : 0) {}

// The Memory is held by reference, so it must outlive the buffer.
CopyBuffer::~CopyBuffer() {
  if (data_ != nullptr) memory_.release_memory(data_, alignment_);
}

void move_bytes(char* to, const char* from, std::size_t size) {
  std::size_t done = 0;
  for (; done + sizeof(Line) <= size; done += sizeof(Line)) {
    Line line;
    std::memcpy(&line, from + done, sizeof line);
    std::memcpy(to + done, &line, sizeof line);
  }
  // The tail, shorter than a line, may be empty; the two ranges must not overlap.
  std::memcpy(to + done, from + done, size - done);
}

bool all_zeros(const char* bytes, std::size_t size) {
  Line any{};
  std::size_t done = 0;
  for (; done + sizeof(Line) <= size; done += sizeof(Line)) {
    Line line;
    std::memcpy(&line, bytes + done, sizeof line);
    any |= line;
    // Data shows in the first lines of a window, most of the time.
    if (done % 1024 == 0 && !is_zero(any)) return false;
  }
  for (; done < size; ++done) {
    if (bytes[done] != 0) return false;
  }
  // Lines gathered since the last look are tested only here; a size of 0 counts as all zeros.
  return is_zero(any);
}

}  // namespace byteput
