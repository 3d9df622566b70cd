// Memory for the bytes on their way, at a page boundary unless asked for
// less (a small copy's blocks): the kernel moves bytes between its pages
// and a buffer fastest when both are aligned alike, and a device written
// without the system's cache takes nothing else. And the two things done
// to the bytes there at memory speed.
#ifndef BYTEPUT_BUFFER_H_
#define BYTEPUT_BUFFER_H_

#include <cstddef>

namespace byteput {

// Where the memory for bytes on their way comes from: the system
// (SystemCalls, file_io.h), or in tests one that runs out where a test
// says.
class Memory {
 public:
  virtual ~Memory() = default;
  // `size` bytes at a multiple of `alignment`, a power of two; null where
  // they cannot be had. Given back with release_memory.
  virtual void* take_memory(std::size_t size, std::size_t alignment) = 0;
  virtual void release_memory(void* memory, std::size_t alignment) = 0;
};

// Empty (data() is null) when the memory cannot be had.
class CopyBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  // `size` bytes of `memory`'s at a multiple of `alignment`, a power of
  // two; the memory taken reaches to the next multiple of it (allocated()).
  CopyBuffer(Memory& memory, std::size_t size,
             std::size_t alignment = kAlignment);
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  ~CopyBuffer();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t allocated() const {
    return (size_ + alignment_ - 1) / alignment_ * alignment_;
  }

 private:
  Memory& memory_;
  std::size_t alignment_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Moves `size` bytes with vector loads and stores, at full speed whatever
// the two addresses; memcpy may choose the processor's string move instead.
void move_bytes(char* to, const char* from, std::size_t size);

// Whether `size` bytes from `bytes` on are all zeros.
bool all_zeros(const char* bytes, std::size_t size);

}  // namespace byteput

#endif  // BYTEPUT_BUFFER_H_
