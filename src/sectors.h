// Disks and volumes on Windows, and Linux block devices written without the
// system's cache, take only whole sectors at sector-aligned positions (the
// latter also only from and into memory aligned alike). These turn a read
// or write of any bytes into such: a sector that the range covers in part
// is read, and for a write changed and written back whole.
#ifndef BYTEPUT_SECTORS_H_
#define BYTEPUT_SECTORS_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "buffer.h"
#include "fault.h"

namespace byteput {

// Reads or writes whole sectors of the device: `position` and `size` are
// multiples of the sector size.
using ReadSectors =
    std::function<IoResult(std::int64_t position, void* buffer, std::size_t)>;
using WriteSectors = std::function<IoResult(
    std::int64_t position, const void* buffer, std::size_t size)>;

// The sector size and the device's own whole-sector operations, and the
// memory for a scratch sector.
struct SectorDevice {
  Memory& memory;
  std::size_t sector_size;
  ReadSectors read;
  WriteSectors write;
  // Writes any bytes at any position through the system's cache, where
  // the device has a way through it: the pages that a write covers in
  // part then go there as they are, and only whole pages past the cache.
  // Empty where every sector goes past it.
  WriteSectors write_cached;
};

// Reads `size` bytes at `position`, any position and size.
IoResult read_through_sectors(const SectorDevice& device, std::int64_t position,
                              void* buffer, std::size_t size);

// Writes `size` bytes at `position`, keeping the bytes around them in the
// sectors (or the cache's pages) at either end.
IoResult write_through_sectors(const SectorDevice& device,
                               std::int64_t position, const void* buffer,
                               std::size_t size);

}  // namespace byteput

#endif  // BYTEPUT_SECTORS_H_
