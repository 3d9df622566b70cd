// Memory for the bytes on their way, at a page boundary unless asked for
// less (a small copy's blocks): the kernel moves bytes between its pages
// and a buffer fastest when both are aligned alike, and a device written
// without the system's cache takes nothing else. And the two things done
// to the bytes there at memory speed.
#ifndef BYTEPUT_BUFFER_H_
#define BYTEPUT_BUFFER_H_

#include <cstddef>

namespace byteput {

// Empty (data() is null) when the memory cannot be had.
class CopyBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  // `size` bytes at a multiple of `alignment`, a power of two; the memory
  // taken reaches to the next multiple of it (allocated()).
  explicit CopyBuffer(std::size_t size, std::size_t alignment = kAlignment);
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  ~CopyBuffer();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t allocated() const {
    return (size_ + alignment_ - 1) / alignment_ * alignment_;
  }

 private:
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
