// An append's hold on its destination's end while no other program has
// the file open (a write lease, Io::own_end). While the tool holds it,
// every other program's open of the file waits, and the copy may write
// past the end, leave holes there, reserve room and cut the file back.
// The system gives the end to the waiting program without the tool once
// its open has waited for lease-break-time (the tool was stopped, or a
// call stalled): that program may then append from the end the copy has
// made, its reach (Arrived::reach). Below the reach every byte is the
// copy's or one the file had, so the copy still writes there at
// positions; past it, and to cut the file back or give back room past its
// end, it must hold the end, and asks the system before each such step.
#ifndef BYTEPUT_HELD_END_H_
#define BYTEPUT_HELD_END_H_

#include <atomic>
#include <cstdint>

#include "arrived.h"
#include "fault.h"
#include "file.h"
#include "file_io.h"

namespace byteput {

class HeldEnd {
 public:
  // For a copy into `file` whose bytes arrive as `arrived` tells; `held`
  // where it is an append that took the end with own_end. A copy that
  // holds no end (at an offset, or at an end it shares) needs none.
  HeldEnd(Io& io, const File& file, const Arrived& arrived, bool held)
      : io_(io), file_(file), arrived_(arrived), held_(held) {}

  // Whether destination bytes [from, to) may be written at their
  // position now; kEndWanted where they may not: another program waits
  // for the end, or has it and may have appended past the copy's reach.
  Fault may_write(std::int64_t from, std::int64_t to);

  // Whether the copy may still move the file's end itself (cut the file
  // back, give back or free room past its end): it holds the end, or the
  // program that wants it still waits; always where it holds none.
  bool may_move_end();

  // The copy shares the end from now on (Io::share_end): it holds none.
  void let_go() { held_ = false; }

 private:
  // How the tool holds the end now; once lost, it stays lost.
  EndHold hold();

  Io& io_;
  const File& file_;
  const Arrived& arrived_;
  bool held_;
  std::atomic<bool> lost_{false};
};

}  // namespace byteput

#endif  // BYTEPUT_HELD_END_H_
