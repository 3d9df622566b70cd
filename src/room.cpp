#include "room.h"

#include <algorithm>

#include "tuning.h"

namespace byteput {

GrowthRoom::GrowthRoom(Io& io, const File& file, std::int64_t own_from,
                       std::int64_t run_end, std::int64_t ahead)
    : io_(io),
      file_(file),
      run_end_(run_end),
      ahead_(ahead),
      reserved_end_(own_from),
      reserving_(ahead > 0 && run_end > own_from) {}

void GrowthRoom::make_room_for(std::int64_t from, std::int64_t to) {
  // More room once the writes come within half the room ahead of its end,
  // up to the room ahead past where this write begins: however long the
  // write (a kernel copy takes up to a room ahead at once), the room past
  // the file's end, which follows the writes, stays within the room ahead.
  if (!reserving_ || reserved_end_ >= run_end_ ||
      reserved_end_ - to >= ahead_ / 2) {
    return;
  }
  std::int64_t start = std::max(from, reserved_end_);
  // Near the largest position, the run's end comes before the room ahead.
  std::int64_t ahead = run_end_ - from <= ahead_ ? run_end_ : from + ahead_;
  std::int64_t room_end = std::max(to, ahead);
  // The short end of a long run is left to the filesystem's delayed
  // allocation, as a short run is (kLeastRoom).
  if (room_end - start <= kLeastRoom) return;
  // Where the room is not there, the writes find out how much of it is.
  if (!io_.reserve_room(file_, start, room_end)) reserving_ = false;
  reserved_end_ = room_end;
}

void give_back_room(Io& io, const File& file, std::int64_t own_from,
                    std::int64_t end) {
  // Room reserved past the file's present end and past `own_from` is the
  // copy's own: every run reserves within the copy, and only past the
  // room the user held.
  if (end > own_from) io.release_room(file, own_from, end);
}

}  // namespace byteput
