#include "room.h"

#include <algorithm>

#include "tuning.h"

namespace byteput {

GrowthRoom::GrowthRoom(Io& io, const File& file, std::int64_t old_end,
                       std::int64_t run_end, std::int64_t ahead)
    : io_(io),
      file_(file),
      run_end_(run_end),
      ahead_(ahead),
      reserved_end_(old_end),
      reserving_(ahead > 0 && run_end > old_end) {}

void GrowthRoom::make_room_for(std::int64_t from, std::int64_t to) {
  if (!reserving_ || to <= reserved_end_) return;
  std::int64_t start = std::max(from, reserved_end_);
  // Near the largest position, the run's end comes before the room ahead.
  std::int64_t ahead = run_end_ - start <= ahead_ ? run_end_ : start + ahead_;
  std::int64_t room_end = std::max(to, ahead);
  // A short run is left to the filesystem's delayed allocation.
  if (room_end - start <= kLeastRoom) return;
  // Where the room is not there, the writes find out how much of it is.
  if (!io_.reserve_space(file_, start, room_end)) reserving_ = false;
  reserved_end_ = room_end;
}

void give_back_room(Io& io, const File& file, std::int64_t old_end,
                    std::int64_t end) {
  // Room reserved past the file's present end is the copy's own: every
  // run reserves within the copy, and only where the file held none.
  if (end > old_end) io.release_space(file, end);
}

}  // namespace byteput
