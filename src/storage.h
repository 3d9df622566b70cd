// Whether two open files are one storage under two names, so that a copy
// between them must read every byte before it overwrites it: one file
// through two paths, a partition and its disk, a loop device and the file
// behind it.
#ifndef BYTEPUT_STORAGE_H_
#define BYTEPUT_STORAGE_H_

#include <cstdint>
#include <vector>

#include "file.h"

namespace byteput {

struct Sharing {
  enum class Kind {
    kApart,   // no byte of one lies in the other
    kOne,     // one storage: `shift` tells where the copy lands in it
    kUnseen,  // one may lie on the other through a stack the tool cannot
              // see through
  };
  Kind kind = Kind::kApart;
  // For kOne: where the destination's byte at the copy's offset lies in
  // the storage, less where the source's first byte lies.
  std::int64_t shift = 0;
  // For kOne: the two are different names, each with a cache of its own.
  bool two_names = false;
};

// How `source` and `destination`, which lie where their storages say,
// share bytes, for a copy to `offset`.
Sharing shared_bytes(const File& source, const Storage& source_storage,
                     const File& destination,
                     const Storage& destination_storage, std::int64_t offset);

// What shared_bytes decides from the two files' storages.
Sharing sharing_of(const Storage& source, const Storage& destination,
                   std::int64_t offset);

// Where part of a volume lies on a disk.
struct DiskExtent {
  std::uint64_t disk = 0;
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// Whether writes of bytes [from, to) of disk `disk` reach into a volume
// with `extents`; Windows refuses writes into a mounted volume's sectors
// through its disk.
bool in_the_way(const std::vector<DiskExtent>& extents, std::uint64_t disk,
                std::int64_t from, std::int64_t to);

}  // namespace byteput

#endif  // BYTEPUT_STORAGE_H_
