#include "copy.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "held_end.h"
#include "room.h"

namespace byteput {
namespace {

// A run that goes alone never gives up for another's fault.
const std::atomic<bool> kNeverGivenUp{false};

// The place within `buffer` for a block at `position`: as far into
// `alignment` as the position is.
char* place_for(const CopyBuffer& buffer, std::int64_t position,
                std::size_t alignment) {
  return buffer.data() + position % static_cast<std::int64_t>(alignment);
}

// What the moves of a plan share while it is carried out. Where the plan
// appends at a shared end, `landing` learns where each block went; where it
// appends past an end held alone, `end` says whether it still holds it.
// The source's bytes are read from `source`, or lie in `held` from source
// position `held_start` on: a stream's block, whose bytes were counted as
// they arrived.
struct Carrier {
  const Context& context;
  const File* source;
  const File& destination;
  const CopyStrategy& strategy;
  Landing* landing;
  Confirmation* confirmation;
  Arrived* arrived;
  HeldEnd* end;
  const char* held = nullptr;
  std::int64_t held_start = 0;
  // It fills what ranges left undone below the copy's reach, all of which
  // is the copy's to write whoever holds the end.
  bool fills_below_reach = false;

  // The held bytes of source position `from` on.
  const char* held_at(std::int64_t from) const {
    return held + (from - held_start);
  }

  // Destination bytes [from, to) hold the copy's now: they count as they
  // land, once (where they are held, they counted as they were read), and
  // the note of a stop or a failure learns where they lie. At a shared end
  // the landing tells that.
  void mark_arrived(std::int64_t from, std::int64_t to) const {
    if (held == nullptr) context.control.add(to - from);
    if (strategy.placement != Placement::kAtSharedEnd) arrived->add(from, to);
  }

  // Whether destination bytes [to, end) may be written at their
  // position now (HeldEnd); below the copy's reach always, where the
  // carrier fills what ranges left undone there.
  Fault may_write(std::int64_t to, std::int64_t end_at) const {
    if (fills_below_reach && end_at <= arrived->reach()) return {};
    return end->may_write(to, end_at);
  }

  // Why the next block, of destination bytes [to, to + size), is not to
  // be moved, if there is a reason: a stop, or another program that opens
  // the file whose end the copy holds alone, or has it already.
  Fault halt(std::int64_t to, std::int64_t size) const {
    if (context.control.stop_requested()) return Fault::stopped();
    return may_write(to, to + size);
  }

  IoResult write(std::int64_t to, const void* bytes, std::size_t size) const {
    if (strategy.placement == Placement::kAtSharedEnd) {
      return append_all(context.io, destination, bytes, size, landing);
    }
    return write_at(context.io, destination, to, bytes, size);
  }
};

// Writes the `size` bytes at `block` to destination position `to`, with
// `room` reserved ahead of the write.
Fault put_block(const Carrier& carrier, std::int64_t to, const char* block,
                std::size_t size, GrowthRoom* room) {
  std::int64_t end = to + static_cast<std::int64_t>(size);
  room->make_room_for(to, end);
  // The read and the room before may have waited long enough for the end
  // to go: the look comes just before the write.
  if (Fault fault = carrier.may_write(to, end); fault.failed()) {
    return fault;
  }
  IoResult put = carrier.write(to, block, size);
  carrier.mark_arrived(to, to + put.done);
  if (put.done < static_cast<std::int64_t>(size)) {
    return put.fault.of_destination();
  }
  if (Fault fault = carrier.confirmation->written_up_to(end); fault.failed()) {
    return fault.of_destination();
  }
  return {};
}

// Moves one block of a run that reserves `room` ahead of its writes.
Fault move_block(const Carrier& carrier, std::int64_t from, std::int64_t to,
                 std::size_t size, const CopyBuffers& buffers,
                 GrowthRoom* room) {
  // The block is written from the writing buffer. It is read straight
  // into it where its place there suits the read as well, else into the
  // reading buffer first, at the place that suits the read.
  char* block = place_for(buffers.writing, to, buffers.destination_alignment);
  auto alignment = static_cast<std::int64_t>(buffers.source_alignment);
  bool suits_read =
      (block - buffers.writing.data()) % alignment == from % alignment;
  char* read_into =
      suits_read ? block
                 : place_for(buffers.reading, from, buffers.source_alignment);
  IoResult got =
      read_at(carrier.context.io, *carrier.source, from, read_into, size);
  if (got.done < static_cast<std::int64_t>(size)) {
    return source_fault(got.fault);
  }
  if (!suits_read) move_bytes(block, read_into, size);
  return put_block(carrier, to, block, size, room);
}

// The next block of a run at destination position `to` with `left` bytes
// to go: a block at most, ending at the next cut where there is one.
std::size_t next_block(std::int64_t to, std::int64_t left, std::size_t block,
                       std::optional<std::int64_t> cut) {
  std::int64_t size = std::min(left, static_cast<std::int64_t>(block));
  if (cut) size = std::min(size, *cut - to % *cut);
  return static_cast<std::size_t>(size);
}

// Moves `run` through the buffers, first block first, until done, failed,
// stopped, or `given_up` is set; blocks end at destination multiples of
// `cut`, where there is one. Adds the bytes moved to `moved`.
Fault move_blocks(const Carrier& carrier, const Run& run,
                  std::optional<std::int64_t> cut, const CopyBuffers& buffers,
                  GrowthRoom* room, const std::atomic<bool>& given_up,
                  std::int64_t* moved) {
  for (std::int64_t done = 0; done < run.size && !given_up;) {
    std::size_t block =
        next_block(run.to + done, run.size - done, buffers.block_size, cut);
    if (Fault halt =
            carrier.halt(run.to + done, static_cast<std::int64_t>(block));
        halt.failed()) {
      return halt;
    }
    Fault fault = move_block(carrier, run.from + done, run.to + done, block,
                             buffers, room);
    if (fault.failed()) return fault;
    done += static_cast<std::int64_t>(block);
    *moved += static_cast<std::int64_t>(block);
  }
  return {};
}

// Moves `run` first byte first: by each mover from the run's own on as far
// as it goes, a call at a time, the buffers last, in blocks that end at
// multiples of `cut`, where there is one; until done, failed, stopped, or
// `given_up` is set. Adds the bytes moved to `moved`.
Fault move_forwards(const Carrier& carrier, Run run,
                    std::optional<std::int64_t> cut, std::int64_t room_ahead,
                    const CopyBuffers& buffers,
                    const std::atomic<bool>& given_up, std::int64_t* moved) {
  GrowthRoom room(carrier.context.io, carrier.destination,
                  carrier.strategy.own_room_from, run.to + run.size,
                  room_ahead);
  for (auto mover = static_cast<int>(run.mover);
       mover < static_cast<int>(Mover::kBuffers); ++mover) {
    for (std::int64_t done = 0, asked = 0;
         done == asked && run.size > 0 && !given_up;) {
      // No call runs past a flush that is due.
      asked = std::min({run.size, kLongestKernelCall,
                        carrier.confirmation->before_next_flush(run.to)});
      if (Fault halt = carrier.halt(run.to, asked); halt.failed()) return halt;
      room.make_room_for(run.to, run.to + asked);
      done = carrier.context.io.copy_in_kernel(
          static_cast<Mover>(mover), *carrier.source, run.from,
          carrier.destination, run.to, asked);
      carrier.mark_arrived(run.to, run.to + done);
      *moved += done;
      run.from += done;
      run.to += done;
      run.size -= done;
      if (Fault fault =
              done > 0 ? carrier.confirmation->written_up_to(run.to) : Fault{};
          fault.failed()) {
        return fault.of_destination();
      }
    }
  }
  return move_blocks(carrier, run, cut, buffers, &room, given_up, moved);
}

// Whether destination bytes [at, at + size) read as zeros already, read
// into `into`.
bool reads_as_zeros(const Carrier& carrier, std::int64_t at, char* into,
                    std::size_t size) {
  IoResult got =
      read_at(carrier.context.io, carrier.destination, at, into, size);
  return got.done == static_cast<std::int64_t>(size) && all_zeros(into, size);
}

// Writes the zeros of `zeros` (`size` bytes at most at a time) over
// destination bytes [from, to). Where the destination's filesystem may
// tell no holes, each block is read first and left where it reads as
// zeros already, so that a thin image there stays thin at the cost of a
// read.
Fault write_zeros(const Carrier& carrier, std::int64_t from, std::int64_t to,
                  const char* zeros, std::size_t size) {
  std::vector<char> looked;
  if (carrier.strategy.reads_before_zeros) looked.resize(size);
  while (from < to) {
    if (carrier.context.control.stop_requested()) return Fault::stopped();
    auto block = static_cast<std::size_t>(
        std::min(to - from, static_cast<std::int64_t>(size)));
    if (!looked.empty() &&
        reads_as_zeros(carrier, from, looked.data(), block)) {
      carrier.mark_arrived(from, from + static_cast<std::int64_t>(block));
      from += static_cast<std::int64_t>(block);
      continue;
    }
    IoResult put =
        write_at(carrier.context.io, carrier.destination, from, zeros, block);
    carrier.mark_arrived(from, from + put.done);
    if (put.done < static_cast<std::int64_t>(block)) {
      return put.fault.of_destination();
    }
    from += put.done;
  }
  return {};
}

// Whether destination bytes [from, to) are best zeroed in place.
bool zeroes_in_place(const Carrier& carrier, std::int64_t from,
                     std::int64_t to) {
  Zeroing zeroing = carrier.strategy.zeroing;
  std::optional<std::int64_t> cached;
  if (zeroing == Zeroing::kInPlaceUncached) {
    cached = carrier.context.io.cached_in(carrier.destination, from, to);
  }
  return byteput::zeroes_in_place(zeroing, to - from, cached);
}

// Makes destination bytes [from, to) read as zeros: in place where the
// system does that quickly (for a device, its whole sectors), else by
// writing them.
Fault zero_range(const Carrier& carrier, std::int64_t from, std::int64_t to,
                 const char* zeros, std::size_t size) {
  const File& destination = carrier.destination;
  auto sector = static_cast<std::int64_t>(destination.facts().sector_size);
  std::int64_t head = std::min(to, (from + sector - 1) / sector * sector);
  std::int64_t tail = std::max(head, to / sector * sector);
  Fault fault = write_zeros(carrier, from, head, zeros, size);
  if (!fault.failed() && head < tail) {
    if (zeroes_in_place(carrier, head, tail) &&
        carrier.context.io.zero_in_place(destination, head, tail)) {
      carrier.mark_arrived(head, tail);
    } else {
      fault = write_zeros(carrier, head, tail, zeros, size);
    }
  }
  if (!fault.failed()) fault = write_zeros(carrier, tail, to, zeros, size);
  return fault;
}

// Makes destination bytes [from, to) read as zeros where it holds data,
// keeping what is allocated there allocated; where it has holes already,
// nothing is done, and they count as arrived. In place where the system
// can, else by writing the zeros of `zeros`, `size` bytes at a time.
Fault clear_range(const Carrier& carrier, std::int64_t from, std::int64_t to,
                  const char* zeros, std::size_t size) {
  for (std::int64_t at = from; at < to;) {
    std::vector<Extent> data = carrier.context.io.data_in(
        carrier.destination, at, to, carrier.strategy.runs_at_once);
    for (const Extent& run : data) {
      carrier.mark_arrived(at, run.start);
      Fault fault = zero_range(carrier, run.start, run.end, zeros, size);
      if (fault.failed()) return fault;
      at = run.end;
    }
    if (data.size() < carrier.strategy.runs_at_once) {
      carrier.mark_arrived(at, to);
      break;
    }
  }
  return {};
}

// A hole of the source within the destination's old length: zeros from
// the buffers, or a stream's held bytes, which are the zeros it needs.
Fault make_zeros(const Carrier& carrier, const Run& run,
                 const CopyBuffers* buffers) {
  std::int64_t end = run.to + run.size;
  if (buffers == nullptr) {
    return clear_range(carrier, run.to, end, carrier.held_at(run.from),
                       static_cast<std::size_t>(run.size));
  }
  std::memset(buffers->writing.data(), 0, buffers->writing.size());
  return clear_range(carrier, run.to, end, buffers->writing.data(),
                     buffers->block_size);
}

// Whether a length moved `by` bytes took less than half as much room,
// from `before` to `after`.
bool keeps_holes(std::optional<std::int64_t> before,
                 std::optional<std::int64_t> after, std::int64_t by) {
  return before && after && *after - *before < by / 2;
}

// Moves the destination's length through `run`'s bytes, which read as
// zeros, a piece at a time, each piece arriving as the length takes it.
// Where the first piece took no room, the filesystem keeps holes after
// all, and the rest goes in one move.
Fault lengthen(const Carrier& carrier, const Run& run) {
  Io& io = carrier.context.io;
  std::optional<std::int64_t> before = io.allocation_of(carrier.destination);
  std::int64_t end = run.to + run.size;
  std::int64_t piece = run.piece;
  for (std::int64_t at = run.to; at < end;) {
    if (carrier.context.control.stop_requested()) return Fault::stopped();
    std::int64_t next = std::min(end, at + piece);
    if (Fault fault = carrier.may_write(at, next); fault.failed()) {
      return fault;
    }
    if (Fault fault = io.extend_to(carrier.destination, next); fault.failed()) {
      return fault.of_destination();
    }
    carrier.mark_arrived(at, next);
    if (at == run.to &&
        keeps_holes(before, io.allocation_of(carrier.destination), next - at)) {
      piece = end - next;
    }
    at = next;
    if (Fault fault = carrier.confirmation->written_up_to(at); fault.failed()) {
      return fault.of_destination();
    }
  }
  return {};
}

// Frees what the filesystem allocated on its own in `run`, a hole past the
// destination's old end; not where others may have appended there since.
void free_ahead(const Carrier& carrier, const Run& run) {
  std::int64_t end = run.to + run.size;
  if (carrier.may_write(run.to, end).failed()) return;
  carrier.context.io.free_range(carrier.destination, run.to, end);
}

// Writes `run` of a stream's held bytes, with room reserved `room_ahead`
// ahead of the write.
Fault put_held(const Carrier& carrier, const Run& run,
               std::int64_t room_ahead) {
  GrowthRoom room(carrier.context.io, carrier.destination,
                  carrier.strategy.own_room_from, run.to + run.size,
                  room_ahead);
  return put_block(carrier, run.to, carrier.held_at(run.from),
                   static_cast<std::size_t>(run.size), &room);
}

// Moves `run` last piece first, each piece first byte first and not cut
// into blocks at cuts, so that a piece of a block is one block, read whole
// before it is written.
Fault move_last_piece_first(const Carrier& carrier, const Run& run,
                            std::int64_t room_ahead, const CopyBuffers& buffers,
                            const std::atomic<bool>& given_up,
                            std::int64_t* moved) {
  for (std::int64_t end = run.size; end > 0;) {
    std::int64_t start = std::max<std::int64_t>(end - run.piece, 0);
    Run piece{run.from + start, run.to + start, end - start, run.mover};
    Fault fault = move_forwards(carrier, piece, std::nullopt, room_ahead,
                                buffers, given_up, moved);
    if (fault.failed()) return fault;
    end = start;
  }
  return {};
}

// Moves `run` as its order says, through `buffers`, or from a stream's
// held bytes where there are none. Sets `moved` to the bytes moved, from
// the run's start where it goes first byte first.
Fault move_run(const Carrier& carrier, const Run& run, const WindowPlan& plan,
               std::int64_t room_ahead, const CopyBuffers* buffers,
               const std::atomic<bool>& given_up, std::int64_t* moved) {
  *moved = 0;
  Fault fault;
  switch (run.order) {
    case Run::Order::kZeros:
      fault = make_zeros(carrier, run, buffers);
      break;
    case Run::Order::kFreed:
      free_ahead(carrier, run);
      break;
    case Run::Order::kLengthened:
      fault = lengthen(carrier, run);
      break;
    case Run::Order::kFirstByteFirst:
      if (buffers == nullptr) {
        fault = put_held(carrier, run, room_ahead);
        break;
      }
      return move_forwards(carrier, run, plan.cut, room_ahead, *buffers,
                           given_up, moved);
    case Run::Order::kLastPieceFirst:
      return move_last_piece_first(carrier, run, room_ahead, *buffers, given_up,
                                   moved);
  }
  if (!fault.failed()) *moved = run.size;
  return fault;
}

// Whether the fault is the file's want of space: the disk is full, or the
// file may grow no more.
bool out_of_space(const Fault& fault) {
  return fault.kind == Fault::Kind::kDestinationFailed &&
         (fault.is(kErrorNoSpace) || fault.is(kErrorFileTooLarge));
}

// One range of a step, with buffers of its own.
struct Range {
  const Run* run;
  const CopyBuffers* buffers;
  Fault fault;
  std::int64_t moved;  // bytes moved from the run's start
};

// The ranges of one step as they move side by side, and whether each is
// to stop early: once a range below it has failed (the file keeps no byte
// past a gap), or any range has failed for another reason than space. A
// range below one that ran out of space goes on to its own end or its own
// failure, so that as much as fits is kept. The ranges share the room
// reserved ahead of the writes.
struct SideBySide {
  SideBySide(const Carrier& carrier_in, const Step& step_in,
             const WindowPlan& plan_in)
      : carrier(carrier_in),
        step(step_in),
        plan(plan_in),
        given_up(new std::atomic<bool>[step_in.runs.size()]) {
    for (std::size_t i = 0; i < step.runs.size(); ++i) given_up[i] = false;
  }

  // Moves `range`, in whichever thread calls it.
  void move(Range* range) {
    auto index = static_cast<std::size_t>(range - ranges.data());
    range->fault = move_run(carrier, *range->run, plan, step.room_ahead,
                            range->buffers, given_up[index], &range->moved);
    if (!range->fault.failed()) return;
    std::size_t first = out_of_space(range->fault) ? index + 1 : 0;
    for (std::size_t i = first; i < step.runs.size(); ++i) given_up[i] = true;
  }

  const Carrier& carrier;
  const Step& step;
  const WindowPlan& plan;
  std::vector<Range> ranges;
  std::unique_ptr<std::atomic<bool>[]> given_up;
};

// Lays out the ranges of `side`, all through `buffers` at first, and
// starts each after the first in a thread of its own with buffers of its
// own (kept in `own`), as far as memory and threads can be had; the
// threads started. Without memory for the ranges themselves, none.
std::vector<std::thread> start_ranges(
    SideBySide* side, const CopyBuffers& buffers,
    std::vector<std::unique_ptr<CopyBuffers>>* own) {
  std::vector<std::thread> threads;
  try {
    side->ranges.reserve(side->step.runs.size());
    own->reserve(side->step.runs.size());
    threads.reserve(side->step.runs.size());
    for (const Run& each : side->step.runs) {
      side->ranges.push_back({&each, &buffers, {}, 0});
    }
    for (std::size_t i = 1; i < side->ranges.size(); ++i) {
      own->push_back(std::make_unique<CopyBuffers>(
          side->plan.block, side->plan.huge_pages, side->carrier.strategy,
          side->carrier.context.io));
      if (!own->back()->ok()) break;
      Range* range = &side->ranges[i];
      range->buffers = own->back().get();
      std::thread thread;
      if (!side->carrier.context.io.start_thread(
              &thread, [side, range] { side->move(range); })) {
        break;
      }
      threads.push_back(std::move(thread));
    }
  } catch (const std::exception&) {
    // The ranges that have no thread go in this one.
  }
  return threads;
}

// The runs of `step` in order, one after another, in this thread: a
// fault leaves no gap.
Fault one_after_another(const Carrier& carrier, const Step& step,
                        const WindowPlan& plan, const CopyBuffers& buffers) {
  for (const Run& each : step.runs) {
    std::int64_t moved = 0;
    Fault fault = move_run(carrier, each, plan, step.room_ahead, &buffers,
                           kNeverGivenUp, &moved);
    if (fault.failed()) return fault;
  }
  return {};
}

// What each range of `side` moved, in order.
std::vector<std::int64_t> moved_by(const SideBySide& side) {
  std::vector<std::int64_t> moved(side.ranges.size());
  std::transform(side.ranges.begin(), side.ranges.end(), moved.begin(),
                 [](const Range& range) { return range.moved; });
  return moved;
}

// The parts of the destination past its old end that the ranges of
// `side` grew it by, with what they moved as `moved` says, and all of it
// below them, which the steps before grew it by.
std::vector<Extent> grown_parts(const SideBySide& side,
                                const std::vector<std::int64_t>& moved) {
  std::vector<Extent> parts{
      {side.carrier.strategy.old_end, side.ranges.front().run->to}};
  for (std::size_t i = 0; i < side.ranges.size(); ++i) {
    const Run& run = *side.ranges[i].run;
    parts.push_back({run.to, run.to + moved[i]});
  }
  return parts;
}

// After a fault in the step of `side`, which grows the destination side by
// side: cuts it back to the end of what its ranges, in order of position,
// moved without a gap from the first one's start, and returns that end.
// Where the cut fails (a full Btrfs refuses it too), none: the fault that
// ended the copy is still the one to report, and the parts the ranges
// grew the file in stay, with holes between them, as the note then says.
std::optional<std::int64_t> cut_back(const SideBySide& side) {
  std::int64_t end = side.ranges.front().run->to;
  for (const Range& range : side.ranges) {
    end = range.run->to + range.moved;
    if (range.moved < range.run->size) break;
  }
  const Carrier& carrier = side.carrier;
  if (carrier.context.io.cut_back_to(carrier.destination, end).failed()) {
    carrier.arrived->grew_in_parts(grown_parts(side, moved_by(side)));
    return std::nullopt;
  }
  carrier.arrived->cut_to(end);
  return end;
}

// After `failed` in a step that grew the destination side by side, where
// the end went to other programs meanwhile, which may have appended from
// the copy's reach on: nothing is cut back. What the ranges left undone
// below the reach is the copy's own still, and goes at its place now, so
// that the copy's bytes lie from the old end to its reach without a gap,
// and the rest at the end it shares. After a stop or another failure, the
// parts that hold the copy stay as they are, and the note names them.
Fault finish_below_reach(const SideBySide& side, const Range& failed,
                         const CopyBuffers& buffers) {
  Carrier carrier = side.carrier;
  carrier.fills_below_reach = true;
  std::vector<std::int64_t> moved = moved_by(side);
  Fault fault = failed.fault;
  std::int64_t reach = carrier.arrived->reach();
  for (std::size_t i = 0;
       i < side.ranges.size() && fault.kind == Fault::Kind::kEndWanted; ++i) {
    const Run& run = *side.ranges[i].run;
    std::int64_t from = run.to + moved[i];
    std::int64_t to = std::min(run.to + run.size, reach);
    if (from >= to) continue;
    Run rest{run.from + moved[i], from, to - from, Mover::kBuffers};
    std::int64_t done = 0;
    Fault left =
        move_run(carrier, rest, side.plan, 0, &buffers, kNeverGivenUp, &done);
    moved[i] += done;
    if (left.failed()) fault = left;
  }
  if (fault.kind != Fault::Kind::kEndWanted) {
    carrier.arrived->grew_in_parts(grown_parts(side, moved));
  }
  return fault;
}

// After `failed`, the lowest range that failed, in a step that grows the
// destination side by side: the file is cut back to what arrived without
// a gap. Where it ran out of space, the space that the ranges above the cut
// took is free again: the rest goes in one stream from the cut, as far as
// the space allows.
Fault recover(const SideBySide& side, const Range& failed,
              const CopyBuffers& buffers) {
  if (!side.carrier.end->may_move_end()) {
    return finish_below_reach(side, failed, buffers);
  }
  std::optional<std::int64_t> cut = cut_back(side);
  // Where the file could not be cut back for the program that waits for
  // its end, what the ranges left undone below the reach goes in first.
  if (!cut && failed.fault.kind == Fault::Kind::kEndWanted) {
    return finish_below_reach(side, failed, buffers);
  }
  std::int64_t kept = cut.value_or(side.ranges.front().run->to);
  if (!out_of_space(failed.fault)) return failed.fault;
  Step rest = rest_after_cut(side.step, kept, side.carrier.strategy);
  std::int64_t moved = 0;
  return move_run(side.carrier, rest.runs.front(), side.plan, rest.room_ahead,
                  &buffers, kNeverGivenUp, &moved);
}

// Moves the runs of `step` side by side, the first through `buffers` in
// this thread and each other through buffers of its own in a thread of its
// own. Where memory or a thread cannot be had, the runs left go in this
// thread. The fault reported is the lowest failed run's.
Fault move_side_by_side(const Carrier& carrier, const Step& step,
                        const WindowPlan& plan, const CopyBuffers& buffers) {
  SideBySide side(carrier, step, plan);
  std::vector<std::unique_ptr<CopyBuffers>> own;
  std::vector<std::thread> threads = start_ranges(&side, buffers, &own);
  if (side.ranges.size() < step.runs.size()) {
    return one_after_another(carrier, step, plan, buffers);
  }
  side.move(side.ranges.data());
  for (std::size_t i = threads.size() + 1; i < side.ranges.size(); ++i) {
    side.ranges[i].buffers = &buffers;
    side.move(&side.ranges[i]);
  }
  for (std::thread& thread : threads) thread.join();
  auto failed =
      std::find_if(side.ranges.begin(), side.ranges.end(),
                   [](const Range& range) { return range.fault.failed(); });
  if (failed == side.ranges.end()) return {};
  return step.cut_back ? recover(side, *failed, buffers) : failed->fault;
}

Fault carry_out_steps(const Carrier& carrier, const WindowPlan& plan,
                      const CopyBuffers& buffers) {
  for (const Step& step : plan.steps) {
    std::int64_t moved = 0;
    Fault fault =
        step.runs.size() == 1
            ? move_run(carrier, step.runs.front(), plan, step.room_ahead,
                       &buffers, kNeverGivenUp, &moved)
            : move_side_by_side(carrier, step, plan, buffers);
    if (fault.failed()) return fault;
  }
  return {};
}

// Where the window ends in a hole past the old end, the destination gets
// its length, as far as the copy may still move it.
Fault lengthen_at_end(const Carrier& carrier, const WindowPlan& plan) {
  if (!plan.length_at_end) return {};
  std::int64_t length = *plan.length_at_end;
  if (Fault fault = carrier.may_write(carrier.arrived->reach(), length);
      fault.failed()) {
    return fault;
  }
  Fault fault = carrier.context.io.extend_to(carrier.destination, length)
                    .of_destination();
  if (!fault.failed()) carrier.arrived->lengthened_to(length);
  return fault;
}

// After the steps of a window, or a fault in them: where it ends in a hole
// past the old end, the destination gets its length; after a fault, the
// room the window reserved and no write used goes back, where the copy
// may still move the end. The window's fault.
Fault end_window(const Carrier& carrier, const WindowPlan& plan, Fault fault) {
  if (!fault.failed()) fault = lengthen_at_end(carrier, plan);
  if (!fault.failed() || !carrier.end->may_move_end()) return fault;
  const CopyStrategy& strategy = carrier.strategy;
  if (plan.growth_end && strategy.room_ahead > 0) {
    give_back_room(carrier.context.io, carrier.destination,
                   strategy.own_room_from, *plan.growth_end);
  }
  give_back_allocation_ahead(carrier.context.io, carrier.destination, strategy);
  return fault;
}

}  // namespace

void give_back_allocation_ahead(Io& io, const File& destination,
                                const CopyStrategy& strategy) {
  // What lies past the end and past the user's room is the copy's or the
  // filesystem's.
  if (strategy.frees_allocation_ahead) {
    give_back_room(io, destination, strategy.own_room_from, INT64_MAX);
  }
}

Fault check_fits(const FileFacts& destination, std::int64_t offset,
                 std::int64_t count) {
  if (count > INT64_MAX - offset) {
    return destination_fault(kErrorFileTooLarge);
  }
  if (destination.kind == FileKind::kDevice &&
      offset + count > destination.length) {
    return destination_fault(kErrorNoSpace);
  }
  return {};
}

void take_past_caches(const Context& context, const CopyStrategy& strategy,
                      File* source, File* destination) {
  if (strategy.past_device_cache) {
    context.io.take_past_cache(destination, strategy.cached_edges);
  }
  if (strategy.source_past_cache) context.io.take_past_cache(source, false);
}

Fault carry_out(const Context& context, const CopyStrategy& strategy,
                const WindowPlan& plan, File* source, File* destination,
                const CopyBuffers& buffers, const Tracks& tracks) {
  Carrier carrier{context,        source,         *destination,
                  strategy,       tracks.landing, tracks.confirmation,
                  tracks.arrived, tracks.held_end};
  Fault fault =
      end_window(carrier, plan, carry_out_steps(carrier, plan, buffers));
  if (!fault.failed()) context.control.add(plan.skipped);
  return fault;
}

Fault carry_out_held(const Context& context, const CopyStrategy& strategy,
                     const WindowPlan& plan, const char* bytes,
                     std::int64_t start, const File& destination,
                     const Tracks& tracks) {
  Carrier carrier{context,        nullptr,         destination,
                  strategy,       tracks.landing,  tracks.confirmation,
                  tracks.arrived, tracks.held_end, bytes,
                  start};
  Fault fault;
  for (const Step& step : plan.steps) {
    for (const Run& run : step.runs) {
      std::int64_t moved = 0;
      if (!fault.failed()) {
        fault = move_run(carrier, run, plan, step.room_ahead, nullptr,
                         kNeverGivenUp, &moved);
      }
    }
  }
  return end_window(carrier, plan, fault);
}

}  // namespace byteput
