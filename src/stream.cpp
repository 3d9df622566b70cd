#include "stream.h"

#include <algorithm>

namespace byteput {
namespace {

std::size_t hold_size = kStreamHold;

}  // namespace

void set_stream_hold(std::size_t hold) { hold_size = hold; }

std::size_t stream_hold() { return hold_size; }

IoResult read_stream(const File& source, char* buffer, std::size_t size) {
  IoResult result;
  while (static_cast<std::size_t>(result.done) < size) {
    IoResult got = read_next(source, buffer + result.done,
                             size - static_cast<std::size_t>(result.done));
    if (got.error != 0) {
      result.error = got.error;
      break;
    }
    if (got.done == 0) break;
    result.done += got.done;
  }
  return result;
}

CopyFault copy_stream(const File& source, const File& destination,
                      std::int64_t to, std::int64_t wanted, char* buffer,
                      std::size_t buffer_size, std::int64_t* copied) {
  *copied = 0;
  while (wanted < 0 || *copied < wanted) {
    std::size_t step = buffer_size;
    if (wanted >= 0) {
      step = static_cast<std::size_t>(std::min<std::int64_t>(
          wanted - *copied, static_cast<std::int64_t>(buffer_size)));
    }
    IoResult got = read_next(source, buffer, step);
    if (got.error != 0) return {CopyFault::kSource, got.error};
    if (got.done == 0) {
      if (wanted < 0) break;
      return {CopyFault::kSource, 0};
    }
    std::int64_t at = to + *copied;
    if (got.done > INT64_MAX - at) {
      return {CopyFault::kDestination, kErrorFileTooLarge};
    }
    IoResult put =
        write_at(destination, at, buffer, static_cast<std::size_t>(got.done));
    *copied += put.done;
    if (put.done < got.done) return {CopyFault::kDestination, put.error};
  }
  return {};
}

}  // namespace byteput
