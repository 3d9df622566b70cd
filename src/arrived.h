// Where a copy's bytes have arrived in the destination so far, as they
// land: written, made zeros in place, or found a hole already where the
// copy's bytes are zeros. A stop's or a failure's note says from it which
// bytes hold the copy; ranges side by side add from their own threads.
#ifndef BYTEPUT_ARRIVED_H_
#define BYTEPUT_ARRIVED_H_

#include <cstdint>
#include <mutex>
#include <vector>

#include "file.h"

namespace byteput {

class Arrived {
 public:
  // For a destination `old_end` bytes long before the copy. What lands
  // past that end is not kept: all that the file grew by is the copy's
  // (a fault cuts it back without a gap), and a sparse image of a million
  // runs would otherwise keep a span for each.
  explicit Arrived(std::int64_t old_end) : old_end_(old_end) {}

  // Destination bytes [from, to) hold the copy's bytes.
  void add(std::int64_t from, std::int64_t to);

  // The bytes that hold the copy, in order, each span apart from the next.
  std::vector<Extent> spans() const;

 private:
  std::int64_t old_end_;
  mutable std::mutex mutex_;
  std::vector<Extent> spans_;
};

}  // namespace byteput

#endif  // BYTEPUT_ARRIVED_H_
