// The room past a regular file's end that a copy growing it reserves, so
// that the filesystem allocates it in long runs: a step at a time ahead of
// the writes, so that a tool killed mid-copy leaves little behind, and
// given back after a failure.
#ifndef BYTEPUT_ROOM_H_
#define BYTEPUT_ROOM_H_

#include <cstdint>

#include "file.h"

namespace byteput {

class GrowthRoom {
 public:
  // For a copy that grows `file` up to byte `end`; none where `end` is not
  // past its end, where it is no regular file, or where it already holds
  // room past its end (a user's own reservation stays theirs).
  GrowthRoom(const File& file, std::int64_t end);
  GrowthRoom(const GrowthRoom&) = delete;
  GrowthRoom& operator=(const GrowthRoom&) = delete;

  // Before a write of bytes [from, to), part of a run of data that ends at
  // `run_end`: the room reserved ahead stays within the run, so that a
  // hole after it stays a hole. Writes past the old end come from one
  // thread only.
  void make_room_for(std::int64_t from, std::int64_t to, std::int64_t run_end);

  // After a failure: the room that this run reserved and no write used
  // goes back. No byte is cut.
  void give_back();

 private:
  const File& file_;
  std::int64_t growth_end_;
  std::int64_t reserved_end_;
  bool reserving_ = false;
};

}  // namespace byteput

#endif  // BYTEPUT_ROOM_H_
