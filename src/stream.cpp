#include "stream.h"

#include <algorithm>

#include "buffer.h"
#include "progress.h"
#include "room.h"

namespace byteput {
namespace {

// The next read of a stream, again where a signal interrupted it, unless
// it asked the copy to stop.
IoResult read_more(const File& source, char* buffer, std::size_t size) {
  IoResult got;
  do {
    got = read_next(source, buffer, size);
  } while (got.error == kErrorInterrupted && !stop_requested());
  return got;
}

// A read that failed or found the stream's end too early, or the copy
// stopped while it waited.
CopyFault read_fault(const IoResult& got) {
  if (stop_requested()) return interrupted();
  return {CopyFault::kSource, got.error};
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
                      const CopyBuffer& buffer, GrowthRoom& room,
                      std::int64_t* copied) {
  while (wanted < 0 || *copied < wanted) {
    if (stop_requested()) return interrupted();
    std::size_t step = buffer.size();
    if (wanted >= 0) {
      step = static_cast<std::size_t>(std::min<std::int64_t>(
          wanted - *copied, static_cast<std::int64_t>(step)));
    }
    IoResult got = read_more(source, buffer.data(), step);
    if (got.error != 0) return read_fault(got);
    if (got.done == 0) {
      if (wanted < 0) break;
      return read_fault(got);
    }
    std::int64_t at = to + *copied;
    if (got.done > INT64_MAX - at) {
      return {CopyFault::kDestination, kErrorFileTooLarge};
    }
    room.make_room_for(at + got.done);
    IoResult put = write_at(destination, at, buffer.data(),
                            static_cast<std::size_t>(got.done));
    *copied += put.done;
    add_progress(put.done);
    if (put.done < got.done) return {CopyFault::kDestination, put.error};
  }
  return {};
}

// A stream with a count: what the hold takes is read before anything is
// written, so that a stream ending within it leaves the destination
// untouched; the rest follows as it arrives. The buffer is the hold and
// one byte more, when the count is larger: a stream of exactly the hold
// ends within it.
StreamCopy copy_counted(const File& source, const File& destination,
                        std::int64_t offset, std::int64_t count,
                        const CopyBuffer& buffer) {
  StreamCopy result;
  IoResult held = read_stream(source, buffer.data(), buffer.size());
  if (held.error != 0 || stop_requested()) {
    result.end = StreamCopy::kFault;
    result.fault = read_fault(held);
    return result;
  }
  if (held.done < static_cast<std::int64_t>(buffer.size())) {
    result.end = StreamCopy::kShortOfCount;
    return result;
  }
  GrowthRoom room(destination, offset + count);
  room.make_room_for(offset + held.done);
  IoResult put = write_at(destination, offset, buffer.data(), buffer.size());
  result.copied = put.done;
  add_progress(put.done);
  if (put.done < held.done) {
    result.fault = {CopyFault::kDestination, put.error};
  } else {
    result.fault = copy_stream(source, destination, offset, count, buffer, room,
                               &result.copied);
  }
  if (result.fault.failed()) {
    result.end = StreamCopy::kFault;
    room.give_back();
  }
  return result;
}

}  // namespace

StreamCopy copy_from_stream(const File& source, const File& destination,
                            std::int64_t offset, std::int64_t count,
                            const Tuning& tuning) {
  std::size_t buffer_size = tuning.stream_hold;
  if (count >= 0) {
    buffer_size = static_cast<std::size_t>(std::min<std::int64_t>(
        count, static_cast<std::int64_t>(buffer_size) + 1));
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
  // A stream without a count has no end to reserve room for.
  GrowthRoom no_room(destination, 0);
  result.fault = copy_stream(source, destination, offset, -1, buffer, no_room,
                             &result.copied);
  if (result.fault.failed()) result.end = StreamCopy::kFault;
  return result;
}

}  // namespace byteput
