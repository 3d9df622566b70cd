#include "arrived.h"

#include <algorithm>

namespace byteput {

void Arrived::add(std::int64_t from, std::int64_t to) {
  to = std::min(to, old_end_);
  if (from >= to) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Mostly just past the last span: a copy lands first byte first.
  if (!spans_.empty() && spans_.back().end == from) {
    spans_.back().end = to;
    return;
  }
  // The first span that ends at or past `from`; every span from there that
  // starts at or before `to` merges with the new one.
  auto first = std::lower_bound(
      spans_.begin(), spans_.end(), from,
      [](const Extent& span, std::int64_t at) { return span.end < at; });
  auto last = first;
  Extent merged{from, to};
  while (last != spans_.end() && last->start <= to) {
    merged.start = std::min(merged.start, last->start);
    merged.end = std::max(merged.end, last->end);
    ++last;
  }
  first = spans_.erase(first, last);
  spans_.insert(first, merged);
}

std::vector<Extent> Arrived::spans() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spans_;
}

}  // namespace byteput
