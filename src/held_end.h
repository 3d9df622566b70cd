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
#include "control.h"
#include "fault.h"
#include "file.h"
#include "file_io.h"

namespace byteput {

class HeldEnd {
 public:
  // For a copy of `count` bytes into `file` whose bytes arrive as
  // `arrived` tells, and as `control` counts them; `held` where it is an
  // append that took the end with own_end. A copy that holds no end (at
  // an offset, or at an end it shares) needs none. Once another program
  // waits for the end, a copy with no more than `finished_first` bytes
  // left goes on to its end before it gives the end back, so that it
  // lands whole.
  HeldEnd(Io& io, const File& file, const Arrived& arrived,
          const CopyControl& control, std::int64_t count, bool held,
          std::int64_t finished_first = 0)
      : io_(io),
        file_(file),
        arrived_(arrived),
        control_(control),
        count_(count),
        held_(held),
        finished_first_(finished_first) {}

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
  const CopyControl& control_;
  std::int64_t count_;
  bool held_;
  std::int64_t finished_first_;
  std::atomic<bool> lost_{false};
};

}  // namespace byteput

#endif  // BYTEPUT_HELD_END_H_
