#include "file_copy.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace byteput {
namespace {

// The buffers of the copy's own thread for blocks of `block` bytes, in
// huge pages where `huge_pages`, or none where their memory cannot be had.
std::unique_ptr<CopyBuffers> buffers_for(std::size_t block, bool huge_pages,
                                         const CopyStrategy& strategy, Io& io) {
  try {
    auto buffers =
        std::make_unique<CopyBuffers>(block, huge_pages, strategy, io);
    if (buffers->ok()) return buffers;
  } catch (const std::bad_alloc&) {
    // None.
  }
  return nullptr;
}

}  // namespace

FileCopy::FileCopy(const Context& context, File* source, File* destination,
                   const CopyRequest& request, Circumstances* circumstances,
                   const Tuning& tuning)
    : context_(context),
      source_(source),
      destination_(destination),
      request_(request),
      circumstances_(circumstances),
      tuning_(tuning),
      strategy_(plan_strategy(request, circumstances, tuning)),
      confirmation_(context.io, *destination, request.offset,
                    request.found.length, strategy_.confirm,
                    request.placement != Placement::kAtSharedEnd),
      arrived_(request.found.length),
      held_end_(context.io, *destination, arrived_, context.control, count(),
                request.placement == Placement::kPastOwnedEnd,
                strategy_.finished_before_end_goes) {}

void FileCopy::plan_window(std::int64_t start) {
  window_.start = start;
  window_.end = count();
  if (!strategy_.maps_holes) {
    window_.data = {{start, count()}};
  } else {
    window_.data =
        context_.io.data_in(*source_, start, count(), tuning_.runs_at_once);
    // A full window ends with its last run; the next starts there.
    if (window_.data.size() == tuning_.runs_at_once) {
      window_.end = window_.data.back().end;
    }
  }
  plan_ = byteput::plan_window(request_, window_, strategy_, circumstances_,
                               tuning_);
}

Fault FileCopy::share_end_from_here() {
  // Every byte past the old end up to the copy's reach is the copy's,
  // without a gap; past it, other programs may have appended already,
  // where the system gave them the end without the tool.
  std::int64_t length = arrived_.reach();
  context_.io.share_end(*destination_);
  held_end_.let_go();
  landing_.add(request_.offset, length - request_.offset);
  // Past the end the others' bytes follow the copy's: nothing is cut.
  confirmation_.keep_what_is_written();
  request_.found.length = length;
  request_.placement = Placement::kAtSharedEnd;
  strategy_ = plan_strategy(request_, circumstances_, tuning_);
  plan_window(length - request_.offset);
  // The end's blocks may be larger than those the buffers have: larger
  // ones where they can be had, else the blocks they hold.
  if (strategy_.buffer_block > buffers_->block_size) {
    std::unique_ptr<CopyBuffers> larger = buffers_for(
        strategy_.buffer_block, strategy_.huge_pages, strategy_, context_.io);
    if (larger) buffers_ = std::move(larger);
  }
  return {};
}

bool FileCopy::ready() {
  if (strategy_.reads_ahead) context_.io.read_ahead(*source_);
  try {
    plan_window(0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  buffers_ = buffers_for(strategy_.buffer_block, strategy_.huge_pages,
                         strategy_, context_.io);
  // Where the buffers for the largest block cannot be had, those for the
  // first window's do: a later window that plans larger blocks moves them
  // in the smaller ones, as side by side does where its own cannot be had.
  if (buffers_ == nullptr && plan_.block < strategy_.buffer_block) {
    buffers_ =
        buffers_for(plan_.block, plan_.huge_pages, strategy_, context_.io);
  }
  return buffers_ != nullptr;
}

CopyOutcome FileCopy::carry_out() {
  take_past_caches(context_, strategy_, source_, destination_);
  CopyOutcome outcome;
  outcome.fault = carry_out_windows();
  if (!outcome.fault.failed() && held_end_.may_move_end()) {
    give_back_allocation_ahead(context_.io, *destination_, strategy_);
  }
  // What a filesystem that stores writes late failed after taking them is
  // a failure of the copy, found before the report.
  Fault settled = confirmation_.settle();
  if (!outcome.fault.failed()) outcome.fault = settled.of_destination();
  outcome.copied = count();
  outcome.take(landing_, arrived_, confirmation_);
  return outcome;
}

Fault FileCopy::source_still_reaches() const {
  if (!strategy_.maps_holes) return {};
  Result<std::int64_t> length = context_.io.length_of(*source_);
  if (length.failed()) return length.fault.of_source();
  if (length.value < window_.end) return {Fault::Kind::kSourceEnded, 0};
  return {};
}

Fault FileCopy::carry_out_windows() {
  for (;;) {
    Fault fault = byteput::carry_out(
        context_, strategy_, plan_, source_, destination_, *buffers_,
        {&landing_, &confirmation_, &arrived_, &held_end_});
    if (!fault.failed()) fault = source_still_reaches();
    if (fault.kind == Fault::Kind::kEndWanted) {
      fault = share_end_from_here();
      if (fault.failed()) return fault;
    } else if (fault.failed() || window_.end == count()) {
      return fault;
    } else {
      plan_window(window_.end);
    }
  }
}

}  // namespace byteput
