// What the file layer does alike on every platform: reads and writes taken
// to their end, and devices that take whole sectors only.
#include "file.h"

#include "progress.h"
#include "sectors.h"

namespace byteput {
namespace {

// Calls `once` until all `size` bytes at `bytes` have moved or a call
// fails; a call that a signal interrupted is made again, unless a stop was
// asked for (a write into a pipe that nobody reads). A call that moves
// nothing ends it with `if_nothing` as the error: 0 for a read, which has
// met the file's end; kErrorNothingWritten for a write, which would take
// nothing again.
template <class Bytes, class Once>
IoResult all_of(Once once, const File& file, std::int64_t position,
                Bytes* bytes, std::size_t size, int if_nothing) {
  IoResult total;
  while (static_cast<std::size_t>(total.done) < size) {
    auto done = static_cast<std::size_t>(total.done);
    IoResult moved =
        once(file, position + total.done, bytes + done, size - done);
    if (moved.error == kErrorInterrupted && !stop_requested()) continue;
    total.done += moved.done;
    if (moved.error != 0 || moved.done == 0) {
      total.error = moved.error != 0 ? moved.error : if_nothing;
      break;
    }
  }
  return total;
}

IoResult read_fully(const File& file, std::int64_t position, void* buffer,
                    std::size_t size) {
  return all_of(read_once, file, position, static_cast<char*>(buffer), size, 0);
}

IoResult write_fully(const File& file, std::int64_t position,
                     const void* buffer, std::size_t size) {
  return all_of(write_once, file, position, static_cast<const char*>(buffer),
                size, kErrorNothingWritten);
}

IoResult write_fully_cached(const File& file, std::int64_t position,
                            const void* buffer, std::size_t size) {
  return all_of(write_once_cached, file, position,
                static_cast<const char*>(buffer), size, kErrorNothingWritten);
}

SectorDevice sectors_of(const File& file) {
  return {file.facts.sector_size, read_fully, write_fully,
          file.facts.cached_edges ? write_fully_cached : nullptr};
}

}  // namespace

IoResult read_at(const File& file, std::int64_t position, void* buffer,
                 std::size_t size) {
  if (file.facts.whole_sectors) {
    return read_through_sectors(sectors_of(file), file, position, buffer, size);
  }
  return read_fully(file, position, buffer, size);
}

IoResult write_at(const File& file, std::int64_t position, const void* buffer,
                  std::size_t size) {
  if (file.facts.whole_sectors) {
    return write_through_sectors(sectors_of(file), file, position, buffer,
                                 size);
  }
  return write_fully(file, position, buffer, size);
}

}  // namespace byteput
