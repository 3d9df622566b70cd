#include "stream.h"

#include <algorithm>

#include "buffer.h"

namespace byteput {
namespace {

// The next read of a stream, again where a signal interrupted it.
IoResult read_more(const File& source, char* buffer, std::size_t size) {
  IoResult got;
  do {
    got = read_next(source, buffer, size);
  } while (got.error == kErrorInterrupted);
  return got;
}

// Reads from `source` until `size` bytes have arrived or it ends.
IoResult read_stream(const File& source, char* buffer, std::size_t size) {
  IoResult result;
  while (static_cast<std::size_t>(result.done) < size) {
    IoResult got = read_more(source, buffer + result.done,
                             size - static_cast<std::size_t>(result.done));
    result.error = got.error;
    if (got.error != 0 || got.done == 0) break;
    result.done += got.done;
  }
  return result;
}

// Copies what `source` delivers to `to` on through `buffer` until it ends
// or `wanted` bytes have been copied; a negative `wanted` takes all it
// delivers, and a stream that ends before `wanted` is a fault at its end.
CopyFault copy_stream(const File& source, const File& destination,
                      std::int64_t to, std::int64_t wanted,
                      const CopyBuffer& buffer, std::int64_t* copied) {
  while (wanted < 0 || *copied < wanted) {
    std::size_t step = buffer.size();
    if (wanted >= 0) {
      step = static_cast<std::size_t>(std::min<std::int64_t>(
          wanted - *copied, static_cast<std::int64_t>(step)));
    }
    IoResult got = read_more(source, buffer.data(), step);
    if (got.error != 0) return {CopyFault::kSource, got.error};
    if (got.done == 0) {
      if (wanted < 0) break;
      return {CopyFault::kSource, 0};
    }
    std::int64_t at = to + *copied;
    if (got.done > INT64_MAX - at) {
      return {CopyFault::kDestination, kErrorFileTooLarge};
    }
    IoResult put = write_at(destination, at, buffer.data(),
                            static_cast<std::size_t>(got.done));
    *copied += put.done;
    if (put.done < got.done) return {CopyFault::kDestination, put.error};
  }
  return {};
}

// A stream with a count: what the hold takes is read before anything is
// written, so that a stream ending within it leaves the destination
// untouched; the rest follows as it arrives.
StreamCopy copy_counted(const File& source, const File& destination,
                        std::int64_t offset, std::int64_t count,
                        const CopyBuffer& buffer) {
  StreamCopy result;
  IoResult held = read_stream(source, buffer.data(), buffer.size());
  if (held.error != 0) {
    result.end = StreamCopy::kFault;
    result.fault = {CopyFault::kSource, held.error};
    return result;
  }
  if (held.done < static_cast<std::int64_t>(buffer.size())) {
    result.end = StreamCopy::kShortOfCount;
    return result;
  }
  result.fault =
      copy_into_reserved_room(destination, offset + count, [&]() -> CopyFault {
        IoResult put =
            write_at(destination, offset, buffer.data(), buffer.size());
        result.copied = put.done;
        if (put.done < held.done) return {CopyFault::kDestination, put.error};
        return copy_stream(source, destination, offset, count, buffer,
                           &result.copied);
      });
  if (result.fault.failed()) result.end = StreamCopy::kFault;
  return result;
}

}  // namespace

StreamCopy copy_from_stream(const File& source, const File& destination,
                            std::int64_t offset, std::int64_t count,
                            const Tuning& tuning) {
  std::size_t buffer_size = tuning.stream_hold;
  if (count >= 0) {
    buffer_size = static_cast<std::size_t>(
        std::min<std::int64_t>(count, static_cast<std::int64_t>(buffer_size)));
  }
  CopyBuffer buffer(buffer_size);
  StreamCopy result;
  result.buffer_size = static_cast<std::int64_t>(buffer_size);
  if (buffer.data() == nullptr) {
    result.end = StreamCopy::kNoBuffer;
    return result;
  }
  widen_pipe(source, kPipeSize);
  if (count >= 0) {
    return copy_counted(source, destination, offset, count, buffer);
  }
  result.fault =
      copy_stream(source, destination, offset, -1, buffer, &result.copied);
  if (result.fault.failed()) result.end = StreamCopy::kFault;
  return result;
}

}  // namespace byteput
