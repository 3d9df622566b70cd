#include "confirmation.h"

#include <algorithm>

namespace byteput {

Confirmation::Confirmation(Io& io, const File& file, std::int64_t start,
                           std::int64_t old_end, const ConfirmBound& bound,
                           bool may_cut)
    : io_(io),
      file_(file),
      bound_(bound),
      every_(bound.every),
      may_cut_(may_cut),
      old_length_(old_end),
      written_(start),
      confirmed_(start) {}

Fault Confirmation::written_up_to(std::int64_t end) {
  // Ranges side by side never write into a file that stores writes late.
  if (every_ == 0) return {};
  written_ = std::max(written_, end);
  if (written_ - confirmed_ < every_) return {};
  return flush();
}

std::int64_t Confirmation::before_next_flush(std::int64_t at) const {
  if (every_ == 0 || failed_) return INT64_MAX;
  return std::max<std::int64_t>(confirmed_ + every_ - at, 1);
}

Fault Confirmation::flush() {
  // After a failed flush the system may report the next one clean, the
  // failure told once: what was in doubt then stays in doubt.
  if (failed_) return {};
  const std::int64_t began_ms = io_.now_ms();
  Fault fault = io_.flush(file_);
  if (fault.failed()) {
    failed_ = true;
    return fault;
  }
  next_bound(began_ms, written_ - confirmed_);
  confirmed_ = written_;
  return fault;
}

// After a flush that began at `began_ms` and confirmed `bytes`: the next
// bound is what the file took, writes and flush, in the time the copy
// aims to lose at most, from the last flush's start to this one's end.
void Confirmation::next_bound(std::int64_t began_ms, std::int64_t bytes) {
  const std::int64_t since = last_flush_ms_;
  last_flush_ms_ = began_ms;
  if (since < 0 || bytes <= 0) return;
  const std::int64_t took_ms = std::max<std::int64_t>(io_.now_ms() - since, 1);
  const double rate = static_cast<double>(bytes) / static_cast<double>(took_ms);
  const double within = rate * static_cast<double>(bound_.within_ms);
  every_ = static_cast<std::int64_t>(
      std::clamp(within, static_cast<double>(bound_.every),
                 static_cast<double>(std::max(bound_.most, bound_.every))));
}

Fault Confirmation::settle() {
  if (every_ == 0) return {};
  Fault fault = flush();
  if (!failed_) return {};
  // What the file grew by past the last good flush may hold bytes that
  // never arrived: it goes, and the cut is flushed in its turn. Old bytes
  // below the old end stay, whatever the failed writes did to them.
  if (may_cut_) {
    static_cast<void>(
        io_.cut_back_to(file_, std::max(old_length_, confirmed_)));
    static_cast<void>(io_.flush(file_));
  }
  return fault;
}

std::optional<Confirmed> Confirmation::confirmed() const {
  if (!failed_) return std::nullopt;
  return Confirmed{confirmed_, written_};
}

}  // namespace byteput
