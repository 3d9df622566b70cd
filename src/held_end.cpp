#include "held_end.h"

namespace byteput {

EndHold HeldEnd::hold() {
  if (lost_.load()) return EndHold::kLost;
  EndHold now = io_.end_hold(file_);
  if (now == EndHold::kLost) lost_.store(true);
  return now;
}

Fault HeldEnd::may_write(std::int64_t /*from*/, std::int64_t to) {
  if (!held_) return {};
  EndHold now = hold();
  if (now == EndHold::kHeld) return {};
  // Others append from the copy's reach on: below it the bytes are the
  // copy's own, and a range below another finishes at its place.
  if (now == EndHold::kLost && to <= arrived_.reach()) return {};
  // The program that wants the end waits a moment longer for a short
  // rest, which then lands whole.
  if (now == EndHold::kWanted && count_ - control_.done() <= finished_first_) {
    return {};
  }
  return Fault::end_wanted();
}

bool HeldEnd::may_move_end() { return !held_ || hold() != EndHold::kLost; }

}  // namespace byteput
