// What a filesystem that takes writes before it stores them (FUSE, network
// filesystems) has confirmed of a copy. Its writes go to a cache and
// reach the daemon or the server later, where they may still fail (a full
// disk on the server): a copy into such a file flushes it every so often
// (ConfirmBound), and after a failure keeps only what the last
// flush confirmed, so that the file is still its old bytes and a prefix
// of the copy. The report of a copy into it waits for a last flush.
#ifndef BYTEPUT_CONFIRMATION_H_
#define BYTEPUT_CONFIRMATION_H_

#include <cstdint>
#include <optional>

#include "file.h"
#include "file_io.h"
#include "plan.h"

namespace byteput {

// What a filesystem that stores writes late confirmed of a copy, once a
// flush failed: the copy's bytes up to byte `up_to`, of those it wrote up
// to byte `written`. Between the two the file may hold the copy's bytes
// or others, as far as it still reaches.
struct Confirmed {
  std::int64_t up_to = 0;
  std::int64_t written = 0;
};

class Confirmation {
 public:
  // For a copy whose bytes begin at byte `start` of `file`, whose length
  // was `old_end` before it, flushed as `bound` says. Where `may_cut` is
  // false (other programs append after the copy's
  // bytes), nothing is cut back.
  Confirmation(Io& io, const File& file, std::int64_t start,
               std::int64_t old_end, const ConfirmBound& bound, bool may_cut);

  // The copy's bytes lie in place up to byte `end` (where a write did not
  // reach it, nothing past the last byte it wrote): flushes the file once
  // the bytes more than the last flush confirmed reach the bound; the
  // flush's fault where it fails. The bound is `every` bytes at first,
  // and then what the file took in the time the copy aims to lose at most
  // (Tuning::confirm_within_ms, from the rate of the writes and the
  // flush before), within `most` bytes.
  Fault written_up_to(std::int64_t end);

  // How many bytes may be written from byte `at` on before a flush is
  // due: a kernel copy asks no more, so that it never runs past one.
  std::int64_t before_next_flush(std::int64_t at) const;

  // At the copy's end, or after it failed or stopped: flushes once more,
  // and where that or an earlier flush failed, cuts what the file grew by
  // back to the end that the last good flush confirmed. The flush's
  // fault, none where it went well.
  Fault settle();

  // From now on other programs' bytes may follow the copy's: nothing is
  // cut back.
  void keep_what_is_written() { may_cut_ = false; }

  // Where a flush failed, how far the copy's bytes were confirmed before
  // it; none while every byte written is confirmed (or no flush is
  // needed), where the copy's bytes are where they landed.
  std::optional<Confirmed> confirmed() const;

 private:
  Io& io_;
  const File& file_;
  ConfirmBound bound_;
  std::int64_t every_;
  std::int64_t last_flush_ms_ = -1;  // when the last flush began
  bool may_cut_;
  std::int64_t old_length_;
  std::int64_t written_;
  std::int64_t confirmed_;
  bool failed_ = false;

  // Flushes the file unless a flush failed before; what it wrote is
  // confirmed where that goes well.
  Fault flush();
  void next_bound(std::int64_t began_ms, std::int64_t bytes);
};

}  // namespace byteput

#endif  // BYTEPUT_CONFIRMATION_H_
