#include "room.h"

#include <algorithm>

#include "tuning.h"

namespace byteput {

GrowthRoom::GrowthRoom(const File& file, std::int64_t end)
    : file_(file), growth_end_(end), reserved_end_(file.facts.length) {
  reserving_ = file.facts.kind == FileKind::kRegular &&
               end > file.facts.length && !file.facts.room_past_end;
}

void GrowthRoom::make_room_for(std::int64_t from, std::int64_t to,
                               std::int64_t run_end) {
  if (!reserving_ || to <= reserved_end_) return;
  std::int64_t start = std::max(from, reserved_end_);
  std::int64_t step_end =
      std::min({growth_end_, run_end, std::max(to, start + kRoomStep)});
  // Where the room is not there, the writes find out how much of it is.
  if (!reserve_space(file_, start, step_end)) reserving_ = false;
  reserved_end_ = step_end;
}

void GrowthRoom::give_back() {
  if (reserved_end_ > file_.facts.length) release_space(file_, reserved_end_);
}

}  // namespace byteput
