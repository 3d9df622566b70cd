#include "buffer.h"

#include <algorithm>
#include <new>

namespace byteput {

CopyBuffer::CopyBuffer(std::size_t size)
    : data_(static_cast<char*>(::operator new[](std::max<std::size_t>(size, 1),
                                                std::align_val_t{kAlignment},
                                                std::nothrow))),
      size_(data_ != nullptr ? size : 0) {}

CopyBuffer::~CopyBuffer() {
  ::operator delete[](data_, std::align_val_t{kAlignment});
}

}  // namespace byteput
