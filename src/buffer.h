// Memory for the bytes on their way, at a page boundary: the kernel moves
// bytes between its pages and a buffer fastest when both are aligned
// alike, and a device written without the system's cache takes nothing
// else.
#ifndef BYTEPUT_BUFFER_H_
#define BYTEPUT_BUFFER_H_

#include <cstddef>

namespace byteput {

// Empty (data() is null) when the memory cannot be had.
class CopyBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  explicit CopyBuffer(std::size_t size);
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  ~CopyBuffer();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace byteput

#endif  // BYTEPUT_BUFFER_H_
