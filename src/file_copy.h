// Sources with a length: the copy as plan_strategy and plan_window lay it
// out, carried out a window of the source's data map at a time, so that a
// source of many runs of data (a fragmented disk image) needs no more memory
// than one window of them, however many it has.
#ifndef BYTEPUT_FILE_COPY_H_
#define BYTEPUT_FILE_COPY_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "arrived.h"
#include "confirmation.h"
#include "copy.h"
#include "file.h"
#include "held_end.h"
#include "plan.h"
#include "storage.h"
#include "tuning.h"

namespace byteput {

class FileCopy {
 public:
  // The copy that `request` asks for, from `source` into `destination`,
  // which check_fits let pass: an append holds the end alone or shares it
  // as its placement says. The strategy is planned here.
  FileCopy(const Context& context, File* source, File* destination,
           const CopyRequest& request, Circumstances* circumstances,
           const Tuning& tuning);

  // Plans the first window and has the buffers, before a byte moves; false
  // where the memory for them cannot be had. Tells the system to read the
  // source ahead where the strategy says so.
  bool ready();

  // Carries the copy out, each window planned once the one before has
  // ended without a fault, and tells how it ended. Memory for a later
  // window's plan that cannot be had throws std::bad_alloc, with what the
  // windows before moved kept.
  CopyOutcome carry_out();

 private:
  // The windows, each planned once the one before has ended without a
  // fault.
  Fault carry_out_windows();

  // Plans the window that starts at source byte `start`.
  void plan_window(std::int64_t start);

  // After a window: a source with holes whose end has come below the
  // window's end (truncated meanwhile) ended early, though no read met its
  // end: what the map showed past it read as a hole.
  Fault source_still_reaches() const;

  // Gives up the end that an append held alone, once its writes have
  // stopped and what they left up to the copy's reach is its old bytes and
  // a prefix of the copy, and plans the rest at the end it now shares.
  Fault share_end_from_here();

  std::int64_t count() const { return *request_.count; }

  const Context& context_;
  File* source_;
  File* destination_;
  CopyRequest request_;
  Circumstances* circumstances_;
  const Tuning& tuning_;
  CopyStrategy strategy_;
  Window window_;
  WindowPlan plan_;
  std::unique_ptr<CopyBuffers> buffers_;
  Landing landing_;
  Confirmation confirmation_;
  Arrived arrived_;
  HeldEnd held_end_;
};

}  // namespace byteput

#endif  // BYTEPUT_FILE_COPY_H_
