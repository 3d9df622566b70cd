#include "sectors.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace byteput {
namespace {

// Where `position` lies: the start of its sector and how far into it.
struct Place {
  std::int64_t sector_start;
  std::size_t into;
};

Place place_of(std::int64_t position, std::size_t sector_size) {
  auto size = static_cast<std::int64_t>(sector_size);
  return {position - position % size,
          static_cast<std::size_t>(position % size)};
}

// The part of a request that a step covers: `size` bytes of it, starting
// `done` bytes in, at device position `at`.
struct Step {
  std::int64_t at;
  std::size_t done;
  std::size_t size;
  bool partial;  // inside one sector that holds bytes outside the request
};

// The next step of a request of `size` bytes at `position`, `done` bytes of
// which are behind: a partial sector at either end, whole sectors between.
Step next_step(std::size_t sector_size, std::int64_t position, std::size_t size,
               std::size_t done) {
  std::int64_t at = position + static_cast<std::int64_t>(done);
  Place place = place_of(at, sector_size);
  std::size_t left = size - done;
  if (place.into != 0 || left < sector_size) {
    return {at, done, std::min(left, sector_size - place.into), true};
  }
  return {at, done, left - left % sector_size, false};
}

}  // namespace

IoResult read_through_sectors(const SectorDevice& device, const File& file,
                              std::int64_t position, void* buffer,
                              std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  std::vector<char> sector(device.sector_size);
  IoResult result;
  while (static_cast<std::size_t>(result.done) < size) {
    Step step = next_step(device.sector_size, position, size,
                          static_cast<std::size_t>(result.done));
    if (!step.partial) {
      IoResult got = device.read(file, step.at, bytes + step.done, step.size);
      result.done +=
          got.done - got.done % static_cast<std::int64_t>(device.sector_size);
      result.error = got.error;
      if (got.done < static_cast<std::int64_t>(step.size)) break;
      continue;
    }
    Place place = place_of(step.at, device.sector_size);
    IoResult got =
        device.read(file, place.sector_start, sector.data(), sector.size());
    if (got.done < static_cast<std::int64_t>(sector.size())) {
      result.error = got.error;
      break;
    }
    std::memcpy(bytes + step.done, sector.data() + place.into, step.size);
    result.done += static_cast<std::int64_t>(step.size);
  }
  return result;
}

IoResult write_through_sectors(const SectorDevice& device, const File& file,
                               std::int64_t position, const void* buffer,
                               std::size_t size) {
  const auto* bytes = static_cast<const char*>(buffer);
  std::vector<char> sector(device.sector_size);
  IoResult result;
  while (static_cast<std::size_t>(result.done) < size) {
    Step step = next_step(device.sector_size, position, size,
                          static_cast<std::size_t>(result.done));
    if (!step.partial) {
      IoResult put = device.write(file, step.at, bytes + step.done, step.size);
      result.done +=
          put.done - put.done % static_cast<std::int64_t>(device.sector_size);
      result.error = put.error;
      if (put.done < static_cast<std::int64_t>(step.size)) break;
      continue;
    }
    Place place = place_of(step.at, device.sector_size);
    IoResult got =
        device.read(file, place.sector_start, sector.data(), sector.size());
    if (got.done < static_cast<std::int64_t>(sector.size())) {
      // A sector that cannot be read whole lies past the device's end.
      result.error = got.error != 0 ? got.error : kErrorNoSpace;
      break;
    }
    std::memcpy(sector.data() + place.into, bytes + step.done, step.size);
    IoResult put =
        device.write(file, place.sector_start, sector.data(), sector.size());
    if (put.done < static_cast<std::int64_t>(sector.size())) {
      result.error = put.error;
      break;
    }
    result.done += static_cast<std::int64_t>(step.size);
  }
  return result;
}

}  // namespace byteput
