#include "confirmation.h"

#include <algorithm>

namespace byteput {

Confirmation::Confirmation(Io& io, const File& file, std::int64_t start,
                           std::int64_t old_end, std::int64_t every,
                           bool may_cut)
    : io_(io),
      file_(file),
      every_(every),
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

Fault Confirmation::flush() {
  // After a failed flush the system may report the next one clean, the
  // failure told once: what was in doubt then stays in doubt.
  if (failed_) return {};
  Fault fault = io_.flush(file_);
  if (fault.failed()) {
    failed_ = true;
  } else {
    confirmed_ = written_;
  }
  return fault;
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
