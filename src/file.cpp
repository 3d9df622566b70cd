// What the file layer does alike on every platform.
#include "file.h"

#include "sectors.h"

namespace byteput {
namespace {

SectorDevice sectors_of(const File& file) {
  return {file.facts.sector_size, system_read_at, system_write_at};
}

}  // namespace

IoResult read_at(const File& file, std::int64_t position, void* buffer,
                 std::size_t size) {
  if (file.facts.sector_size > 1) {
    return read_through_sectors(sectors_of(file), file, position, buffer, size);
  }
  return system_read_at(file, position, buffer, size);
}

IoResult write_at(const File& file, std::int64_t position, const void* buffer,
                  std::size_t size) {
  if (file.facts.sector_size > 1) {
    return write_through_sectors(sectors_of(file), file, position, buffer,
                                 size);
  }
  return system_write_at(file, position, buffer, size);
}

}  // namespace byteput
