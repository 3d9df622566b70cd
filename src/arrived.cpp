#include "arrived.h"

#include <algorithm>

namespace byteput {

void Arrived::reached(std::int64_t end) {
  std::int64_t now = reach_.load();
  while (end > now && !reach_.compare_exchange_weak(now, end)) {
  }
}

void Arrived::add(std::int64_t from, std::int64_t to) {
  if (from >= to) return;
  reached(to);
  std::lock_guard<std::mutex> lock(mutex_);
  add_span(from, in_parts_ ? to : std::min(to, old_end_));
}

void Arrived::lengthened_to(std::int64_t end) { reached(end); }

void Arrived::cut_to(std::int64_t length) {
  reach_.store(std::max(old_end_, length));
}

void Arrived::grew_in_parts(const std::vector<Extent>& parts) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_parts_ = true;
  for (const Extent& part : parts) add_span(part.start, part.end);
}

void Arrived::add_span(std::int64_t from, std::int64_t to) {
  if (from >= to) return;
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

bool Arrived::grew_in_parts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_parts_;
}

}  // namespace byteput
