// The room past a regular file's end that a copy growing it reserves, so
// that the filesystem allocates it in long runs: 64 MiB (Tuning::room_ahead) at
// a time ahead of each run's writes, so that a tool killed mid-copy leaves
// little behind, and given back after a failure. The planner gives short
// runs none (kLeastRoom), and no reservation covers as little.
#ifndef BYTEPUT_ROOM_H_
#define BYTEPUT_ROOM_H_

#include <cstdint>

#include "file.h"
#include "file_io.h"
#include "tuning.h"

namespace byteput {

// The room that one run of data reserves ahead of its writes. Each run
// has its own, so that runs side by side each reserve ahead of themselves.
class GrowthRoom {
 public:
  // For a run of data that ends at destination byte `run_end`, in a file
  // whose room is the copy's own from `own_from` on (its old end, or the
  // end of the user's room past it), reserving `ahead` bytes ahead of its
  // writes at a time: the room stays within the run, so that a hole after
  // it stays a hole. With `ahead` 0, or for a run that ends before
  // `own_from`, nothing is reserved.
  GrowthRoom(Io& io, const File& file, std::int64_t own_from,
             std::int64_t run_end, std::int64_t ahead);

  // Before a write of the run's bytes [from, to).
  void make_room_for(std::int64_t from, std::int64_t to);

 private:
  Io& io_;
  const File& file_;
  std::int64_t run_end_;
  std::int64_t ahead_;
  std::int64_t reserved_end_;
  bool reserving_;
};

// After a failure of a copy that reserved room to grow `file` up to byte
// `end`, its own from byte `own_from` on: the room that its runs reserved
// and no write used goes back. No byte is cut.
void give_back_room(Io& io, const File& file, std::int64_t own_from,
                    std::int64_t end);

}  // namespace byteput

#endif  // BYTEPUT_ROOM_H_
