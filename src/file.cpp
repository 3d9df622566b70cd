// What the file layer does alike on every platform: reads and writes taken
// to their end, and devices that take whole sectors only.
#include "file.h"

#include "sectors.h"

namespace byteput {
namespace {

// Reads until `size` bytes have arrived, the file ends or a read fails.
IoResult read_fully(const File& file, std::int64_t position, void* buffer,
                    std::size_t size) {
  IoResult total;
  auto* bytes = static_cast<char*>(buffer);
  while (static_cast<std::size_t>(total.done) < size) {
    auto done = static_cast<std::size_t>(total.done);
    IoResult got =
        read_once(file, position + total.done, bytes + done, size - done);
    if (got.error == kErrorInterrupted) continue;
    total.done += got.done;
    total.error = got.error;
    if (got.error != 0 || got.done == 0) break;
  }
  return total;
}

// Writes until all `size` bytes are written or a write fails; a write that
// takes nothing would take nothing again, and is a failure.
IoResult write_fully(const File& file, std::int64_t position,
                     const void* buffer, std::size_t size) {
  IoResult total;
  const auto* bytes = static_cast<const char*>(buffer);
  while (static_cast<std::size_t>(total.done) < size) {
    auto done = static_cast<std::size_t>(total.done);
    IoResult put =
        write_once(file, position + total.done, bytes + done, size - done);
    if (put.error == kErrorInterrupted) continue;
    total.done += put.done;
    if (put.error != 0 || put.done == 0) {
      total.error = put.error != 0 ? put.error : kErrorNothingWritten;
      break;
    }
  }
  return total;
}

SectorDevice sectors_of(const File& file) {
  return {file.facts.sector_size, read_fully, write_fully};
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
