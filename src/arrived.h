// Where a copy's bytes have arrived in the destination so far, as they
// land: written, made zeros in place, or found a hole already where the
// copy's bytes are zeros; and how far past its old end the copy has made
// the file, its reach. A stop's or a failure's note says from it which
// bytes hold the copy; ranges side by side add from their own threads.
#ifndef BYTEPUT_ARRIVED_H_
#define BYTEPUT_ARRIVED_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "facts.h"

namespace byteput {

class Arrived {
 public:
  // For a destination `old_end` bytes long before the copy. What lands
  // past that end is not kept: all that the copy grew the file by, up to
  // its reach, is the copy's (a fault cuts it back without a gap), and a
  // sparse image of a million runs would otherwise keep a span for each.
  explicit Arrived(std::int64_t old_end) : old_end_(old_end), reach_(old_end) {}

  // Destination bytes [from, to) hold the copy's bytes.
  void add(std::int64_t from, std::int64_t to);

  // The copy moved the destination's length to `end` without writing
  // bytes there: the holes up to it are the copy's zeros.
  void lengthened_to(std::int64_t end);

  // The destination was cut back to `length`.
  void cut_to(std::int64_t length);

  // The copy grew the file in `parts` past its old end, with holes between
  // them that hold none of its bytes, and nothing could cut it back: from
  // now on what lands past the old end is kept in spans too.
  void grew_in_parts(const std::vector<Extent>& parts);

  // The bytes that hold the copy, in order, each span apart from the next;
  // past the old end only where it grew in parts.
  std::vector<Extent> spans() const;
  bool grew_in_parts() const;

  // The end of what the copy has made of the destination: its old end, or
  // the furthest byte the copy wrote past it or moved its length to. Every
  // byte between the two is the copy's or a hole it left.
  std::int64_t reach() const { return reach_.load(); }

 private:
  void reached(std::int64_t end);
  void add_span(std::int64_t from, std::int64_t to);

  std::int64_t old_end_;
  std::atomic<std::int64_t> reach_;
  mutable std::mutex mutex_;
  std::vector<Extent> spans_;
  bool in_parts_ = false;
};

}  // namespace byteput

#endif  // BYTEPUT_ARRIVED_H_
