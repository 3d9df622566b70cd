#include "stream.h"

#include <algorithm>
#include <new>

namespace byteput {
namespace {

// Large blocks keep the reads few; a block's untouched pages cost nothing.
constexpr std::int64_t kStreamBlockSize = std::int64_t{1} << 20;

std::int64_t stream_limit = kStreamLimit;

}  // namespace

void set_stream_limit(std::int64_t limit) { stream_limit = limit; }

StreamBytes read_stream(const File& source, std::int64_t wanted) {
  // One byte beyond the limit tells a stream that stops at it from one that
  // would go on.
  std::int64_t most = stream_limit + 1;
  if (wanted >= 0) most = std::min(most, wanted);

  StreamBytes bytes;
  while (bytes.size < most) {
    std::int64_t used = bytes.size % kStreamBlockSize;
    if (used == 0) {
      bytes.blocks.emplace_back(new (std::nothrow) char[kStreamBlockSize]);
      if (!bytes.blocks.back()) {
        bytes.end = StreamBytes::kNoMemory;
        return bytes;
      }
    }
    std::int64_t room = std::min(kStreamBlockSize - used, most - bytes.size);
    IoResult got = read_next(source, bytes.blocks.back().get() + used,
                             static_cast<std::size_t>(room));
    if (got.error != 0) {
      bytes.end = StreamBytes::kReadFailed;
      bytes.error = got.error;
      return bytes;
    }
    if (got.done == 0) break;
    bytes.size += got.done;
  }
  if (bytes.size > stream_limit) bytes.end = StreamBytes::kOverLimit;
  return bytes;
}

CopyFault write_stream_bytes(const StreamBytes& bytes, std::int64_t count,
                             const File& destination, std::int64_t offset) {
  reserve_space(destination, offset + count);
  for (std::int64_t done = 0; done < count;) {
    const char* block =
        bytes.blocks[static_cast<std::size_t>(done / kStreamBlockSize)].get();
    auto size =
        static_cast<std::size_t>(std::min(kStreamBlockSize, count - done));
    IoResult put = write_at(destination, offset + done, block, size);
    if (put.done < static_cast<std::int64_t>(size)) {
      return {CopyFault::kDestination, put.error};
    }
    done += static_cast<std::int64_t>(size);
  }
  return {};
}

}  // namespace byteput
