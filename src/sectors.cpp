#include "sectors.h"

#include <algorithm>
#include <cstring>

#include "buffer.h"
#include "tuning.h"

namespace byteput {
namespace {

// The next stretch of a request: part of a sector, or whole sectors.
struct Stretch {
  enum class Kind {
    kPart,        // part of a sector: the rest of it must be kept
    kScratch,     // one whole sector, from or into memory the device cannot
                  // take, so through the aligned scratch sector
    kFromCaller,  // whole sectors from or into the caller's memory
  };
  std::int64_t at;         // the request's position
  std::int64_t sector_at;  // the start of the sector it lies in
  std::size_t size;
  Kind kind;
};

Stretch next_stretch(std::size_t sector_size, std::int64_t position,
                     std::size_t size, std::size_t done, const void* memory) {
  auto sector = static_cast<std::int64_t>(sector_size);
  std::int64_t at = position + static_cast<std::int64_t>(done);
  auto into = static_cast<std::size_t>(at % sector);
  std::size_t left = size - done;
  if (into != 0 || left < sector_size) {
    return {at, at - at % sector, std::min(left, sector_size - into),
            Stretch::Kind::kPart};
  }
  if (reinterpret_cast<std::uintptr_t>(memory) % sector_size != 0) {
    return {at, at, sector_size, Stretch::Kind::kScratch};
  }
  return {at, at, left - left % sector_size, Stretch::Kind::kFromCaller};
}

bool complete(const IoResult& result, std::size_t size, IoResult* total) {
  if (result.done == static_cast<std::int64_t>(size)) return true;
  total->fault = result.fault;
  return false;
}

// Adds the outcome of moving part of a request to `total`; false once the
// request has failed.
bool add(const IoResult& result, std::size_t size, IoResult* total) {
  total->done += result.done;
  return complete(result, size, total);
}

// Goes through a request of `size` bytes at `position`, whose memory
// starts at `bytes`, a stretch at a time. `whole` (the device's read or
// write) moves whole sectors between the device and the caller's memory;
// `through(stretch, done, scratch, &total)` moves any other stretch
// through an aligned sector of `scratch` memory, adds it to the total and
// returns false once the request failed.
template <class Bytes, class Whole, class Through>
IoResult by_stretches(const SectorDevice& device, std::int64_t position,
                      Bytes* bytes, std::size_t size, const Whole& whole,
                      Through through) {
  CopyBuffer scratch(device.memory, device.sector_size);
  if (scratch.data() == nullptr) return {0, Fault::system(kErrorNoMemory)};
  IoResult total;
  while (static_cast<std::size_t>(total.done) < size) {
    auto done = static_cast<std::size_t>(total.done);
    Stretch stretch =
        next_stretch(device.sector_size, position, size, done, bytes + done);
    bool went = stretch.kind == Stretch::Kind::kFromCaller
                    ? add(whole(stretch.at, bytes + done, stretch.size),
                          stretch.size, &total)
                    : through(stretch, done, scratch.data(), &total);
    if (!went) break;
  }
  return total;
}

}  // namespace

IoResult read_through_sectors(const SectorDevice& device, std::int64_t position,
                              void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  return by_stretches(
      device, position, bytes, size, device.read,
      [&](const Stretch& stretch, std::size_t done, char* scratch,
          IoResult* total) {
        IoResult got =
            device.read(stretch.sector_at, scratch, device.sector_size);
        if (!complete(got, device.sector_size, total)) return false;
        std::memcpy(bytes + done, scratch + (stretch.at - stretch.sector_at),
                    stretch.size);
        total->done += static_cast<std::int64_t>(stretch.size);
        return true;
      });
}

namespace {

IoResult write_sectors(const SectorDevice& device, std::int64_t position,
                       const void* buffer, std::size_t size) {
  const auto* bytes = static_cast<const char*>(buffer);
  return by_stretches(device, position, bytes, size, device.write,
                      [&](const Stretch& stretch, std::size_t done,
                          char* scratch, IoResult* total) {
                        if (stretch.kind == Stretch::Kind::kPart) {
                          IoResult got = device.read(stretch.sector_at, scratch,
                                                     device.sector_size);
                          if (!complete(got, device.sector_size, total)) {
                            // A sector that cannot be read whole lies past the
                            // device's end.
                            if (!total->fault.failed()) {
                              total->fault = Fault::system(kErrorNoSpace);
                            }
                            return false;
                          }
                        }
                        std::memcpy(scratch + (stretch.at - stretch.sector_at),
                                    bytes + done, stretch.size);
                        IoResult put = device.write(stretch.sector_at, scratch,
                                                    device.sector_size);
                        if (!complete(put, device.sector_size, total))
                          return false;
                        total->done += static_cast<std::int64_t>(stretch.size);
                        return true;
                      });
}
}  // namespace

IoResult write_through_sectors(const SectorDevice& device,
                               std::int64_t position, const void* buffer,
                               std::size_t size) {
  if (!device.write_cached) {
    return write_sectors(device, position, buffer, size);
  }
  // The pages at either end that the write covers in part go through the
  // cache, the whole pages between past it.
  const auto* bytes = static_cast<const char*>(buffer);
  std::int64_t page =
      std::max(static_cast<std::int64_t>(device.sector_size), kPage);
  std::int64_t end = position + static_cast<std::int64_t>(size);
  std::int64_t middle = position % page == 0
                            ? position
                            : std::min(end, position - position % page + page);
  std::int64_t tail = std::max(middle, end - end % page);
  auto length = [](std::int64_t from, std::int64_t to) {
    return static_cast<std::size_t>(to - from);
  };
  IoResult total;
  if (add(device.write_cached(position, bytes, length(position, middle)),
          length(position, middle), &total) &&
      add(write_sectors(device, middle, bytes + (middle - position),
                        length(middle, tail)),
          length(middle, tail), &total)) {
    add(device.write_cached(tail, bytes + (tail - position), length(tail, end)),
        length(tail, end), &total);
  }
  return total;
}

}  // namespace byteput
