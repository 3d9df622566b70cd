#include "plan.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

namespace byteput {
namespace {

// True when source position `from` and destination position `to` lie at
// different places within a cache line.
bool misaligned(std::int64_t from, std::int64_t to) {
  return (to - from) % static_cast<std::int64_t>(kCacheLine) != 0;
}

// What decides a run's mover beside its positions and size.
struct MoverNeeds {
  bool in_ranges = false;  // it goes side by side with other ranges
  // It holds holes of the source too short to keep, and overwrites the
  // destination's old bytes: their allocation stays.
  bool keeps_allocation = false;
};

// What the plan of a window goes by: the request, the strategy decided for
// the whole copy, the circumstances and the tuning.
struct Planning {
  const CopyRequest& request;
  const CopyStrategy& strategy;
  Circumstances* circumstances;
  const Tuning& tuning;

  // The bytes of the window's copy: a stream's block ends its count.
  std::int64_t count() const { return request.count.value_or(0); }
};

// Whether `run` starts and ends at page boundaries on both sides.
bool whole_pages(const Run& run) {
  return run.from % kPage == 0 && run.to % kPage == 0 && run.size % kPage == 0;
}

// Whether every run of the copy goes through the buffers.
bool buffers_only(const CopyStrategy& strategy) {
  // A device past its cache takes sectors from aligned memory.
  if (strategy.past_device_cache || strategy.source_past_cache) return true;
  // Past an end held alone, a kernel copy reads and then writes at its
  // position with no look between (splice even returns to the tool
  // between the two, where a stop may land): a stalled source or a stop
  // could outlast the hold, and the write then lands over what others
  // appended meanwhile. The buffers read first, and ask before they write.
  return strategy.placement == Placement::kPastOwnedEnd;
}

// The mover that `run` starts with.
Mover mover_for(const Planning& planning, const Run& run, MoverNeeds needs) {
  const FileFacts& source = planning.request.source;
  const FileFacts& destination = planning.request.found;
  const CopyStrategy& strategy = planning.strategy;
  const Tuning& tuning = planning.tuning;
  if (buffers_only(strategy)) return Mover::kBuffers;
  if (tuning.mover) return *tuning.mover;
  // Side by side, the buffers beat the kernel's copies (tuning.h).
  if (needs.in_ranges) return Mover::kBuffers;
  // Whole pages whose blocks the kernel shares take one call: 4096 runs
  // of 4 KiB every 68 KiB into a new file on XFS took 1.16 of cp's time,
  // 2.0 with a read and a write each.
  if (strategy.shares_blocks && whole_pages(run) && !needs.keeps_allocation) {
    return Mover::kCopyFileRange;
  }
  // A block or less goes with one read and one write: splice's pipe alone
  // took 110 us for a 16-byte patch, more than the rest of the run.
  if (run.size <= static_cast<std::int64_t>(tuning.copy_block)) {
    return Mover::kBuffers;
  }
  if (!source.kernel_copies || !destination.kernel_copies) {
    return Mover::kBuffers;
  }
  // The kernel copies misaligned bytes slowly, except where a server does
  // the copying.
  if (misaligned(run.from, run.to) && !destination.copies_on_server) {
    return Mover::kBuffers;
  }
  // XFS and Btrfs share the blocks outright, NFS and SMB copy on the
  // server; elsewhere splice moves the pages faster. Shared blocks bring
  // the source's holes along: a run with holes over old bytes goes through
  // splice, so that a thick destination stays thick (an 8 MiB source of
  // 4 KiB runs every 36 KiB left 9.1 of 16 allocated MiB on both).
  if (destination.offloads_copies && !needs.keeps_allocation) {
    return Mover::kCopyFileRange;
  }
  return Mover::kSplice;
}

// Source bytes [from, from + size) to their place in the destination.
Run run_for(const Planning& planning, std::int64_t from, std::int64_t size,
            MoverNeeds needs = {}) {
  Run run{from, planning.request.offset + from, size};
  run.mover = mover_for(planning, run, needs);
  return run;
}

// A step of one run, which reserves the whole room ahead; a short run
// reserves none, and is left to the filesystem's delayed allocation
// (kLeastRoom).
Step alone(const Run& run, const CopyStrategy& strategy) {
  return {{run}, false, run.size > kLeastRoom ? strategy.room_ahead : 0};
}

// How many ranges side by side `run` takes, cut at multiples of `cut`; 1
// for one stream.
// Whether `run` into a file, or past a device's cache, may go in ranges.
// A network filesystem and a filesystem that shares the blocks outright
// do better with one stream, and so does a device written through its
// cache. A filesystem that stores writes late goes in one stream, so that
// what a flush confirmed is a prefix of the copy; through FUSE, ranges
// would gain nothing either (tuning.h, most_ranges).
bool may_go_side_by_side(const FileFacts& destination, const Run& run,
                         const CopyStrategy& strategy) {
  bool into_file =
      destination.kind == FileKind::kRegular && !destination.copies_on_server &&
      !destination.stores_late &&
      (!destination.offloads_copies || misaligned(run.from, run.to));
  return into_file || strategy.past_device_cache;
}

unsigned ranges_for(const Planning& planning, const Run& run) {
  const FileFacts& destination = planning.request.found;
  const CopyStrategy& strategy = planning.strategy;
  Circumstances* circumstances = planning.circumstances;
  const Tuning& tuning = planning.tuning;
  const std::optional<std::int64_t>& cut = strategy.range_cut;
  if (run.size < tuning.parallel_least || !cut) return 1;
  if (!may_go_side_by_side(destination, run, strategy)) return 1;
  bool growth = run.to >= destination.length;
  // A file grown side by side is cut back after a fault, which would take
  // the room that the user reserved past its end.
  if (growth && circumstances->room_past_end().has_value()) return 1;
  // Where each new page is a small one, growing a file is mostly adding
  // pages, one write at a time: 1 GiB appended to tmpfs took 1.00 of dd's
  // time in two ranges, 1.04 in one stream, for 1.8 times the processor
  // time. Unaligned, the bytes' moves go side by side: 0.66 against 0.78.
  if (growth && destination.small_pages && !misaligned(run.from, run.to)) {
    return 1;
  }
  // A source that must come from its disk goes side by side too: cold,
  // 1 GiB at offset 4096 on ext4 took 0.82 of dd's time in four ranges and
  // 0.88 in one stream (25 rounds in alternation, the cache dropped before
  // each run).
  unsigned processors = circumstances->processors();
  std::int64_t blocks = std::max<std::int64_t>(run.size / *cut, 1);
  unsigned most = growth ? tuning.most_growing_ranges : tuning.most_ranges;
  // Writes past a device's cache make no dirty pages.
  if (!strategy.past_device_cache && run.size > circumstances->dirty_limit()) {
    most = std::min(most, tuning.most_ranges_past_dirty_limit);
  }
  return static_cast<unsigned>(
      std::min<std::int64_t>({most, processors, blocks}));
}

// `run` cut into `count` ranges at destination multiples of `cut`, so
// that no two ranges share a page or a sector, which share the room ahead.
Step side_by_side(const Run& run, unsigned count, std::int64_t cut_at,
                  const CopyStrategy& strategy) {
  Step step;
  std::int64_t start = run.to;
  std::int64_t end = run.to + run.size;
  for (unsigned i = 1; i <= count; ++i) {
    std::int64_t cut = end;
    if (i < count) {
      cut = run.to + run.size / count * i;
      cut -= cut % cut_at;
    }
    if (cut <= start) continue;
    step.runs.push_back(
        {run.from + (start - run.to), start, cut - start, run.mover});
    start = cut;
  }
  step.room_ahead =
      strategy.room_ahead / static_cast<std::int64_t>(step.runs.size());
  return step;
}

// The window's spans, data and holes in turn, with holes shorter than the
// tuning's shortest merged into the data around them.
struct Span {
  std::int64_t start;
  std::int64_t end;
  bool hole;
  bool with_holes;  // data that took in such a hole
};

std::vector<Span> spans_of(const Window& window, std::int64_t count,
                           const Tuning& tuning) {
  std::vector<Span> spans;
  auto add = [&](std::int64_t start, std::int64_t end, bool hole) {
    if (start >= end) return;
    bool merged = hole && end - start < tuning.shortest_hole && end < count;
    if (merged) hole = false;
    if (!spans.empty() && spans.back().hole == hole) {
      spans.back().end = end;
      spans.back().with_holes = spans.back().with_holes || merged;
    } else {
      spans.push_back({start, end, hole, merged});
    }
  };
  std::int64_t at = window.start;
  for (const Extent& run : window.data) {
    add(at, run.start, true);
    add(run.start, run.end, false);
    at = run.end;
  }
  add(at, window.end, true);
  return spans;
}

// A hole of the source, `span`, whose bytes below `split` lie within the
// destination's old length: those become zeros; past the old end the
// length follows it as a step of its own where the filesystem may keep no
// holes, else at the end of the copy where it ends in the hole, and what
// the filesystem allocated there on its own is freed.
void plan_hole(const Planning& planning, const Span& span, std::int64_t split,
               WindowPlan* plan) {
  std::int64_t offset = planning.request.offset;
  const CopyStrategy& strategy = planning.strategy;
  if (span.start < split) {
    Run zeros{span.start, offset + span.start, split - span.start};
    zeros.order = Run::Order::kZeros;
    plan->steps.push_back({{zeros}});
  }
  if (split < span.end && planning.request.found.hides_holes) {
    Run lengthened{split, offset + split, span.end - split};
    lengthened.order = Run::Order::kLengthened;
    lengthened.piece = planning.tuning.length_step;
    plan->steps.push_back({{lengthened}});
    return;
  }
  if (split < span.end && span.end == planning.count()) {
    plan->length_at_end = offset + planning.count();
  }
  // The user's room past the old end stays.
  std::int64_t freed_from = std::max(split, strategy.own_room_from - offset);
  if (freed_from < span.end && strategy.frees_allocation_ahead) {
    Run freed{freed_from, offset + freed_from, span.end - freed_from};
    freed.order = Run::Order::kFreed;
    plan->steps.push_back({{freed}});
  }
  plan->skipped += span.end - split;
}

// The window of a copy into another storage, or to a lower position in
// one: first byte first, each run of data a step of its own (which
// split_side_by_side may split). A hole of the source within the
// destination's old length becomes zeros; past the old end nothing is
// written there, and the length follows at the end where the copy ends in
// a hole; where the filesystem may keep no holes, the length moves through
// the hole as a step of its own. Data past the old end is a step of its own,
// which a fault cuts back to what arrived without a gap. A device cannot grow:
// a hole that reaches past its end (a stream's zeros) is zeros to write like
// any other, so that the copy fails where the device ends, as data there does.
void plan_forwards(const Planning& planning, const Window& window,
                   WindowPlan* plan) {
  const FileFacts& destination = planning.request.found;
  std::int64_t offset = planning.request.offset;
  std::int64_t count = planning.count();
  std::int64_t inside =
      destination.kind == FileKind::kDevice
          ? count
          : std::clamp<std::int64_t>(destination.length - offset, 0, count);
  // Source bytes [start, end), data all, as a step.
  auto add_data = [&](std::int64_t start, std::int64_t end, MoverNeeds needs) {
    plan->steps.push_back(
        alone(run_for(planning, start, end - start, needs), planning.strategy));
  };
  for (const Span& span : spans_of(window, count, planning.tuning)) {
    std::int64_t split = std::clamp(inside, span.start, span.end);
    if (span.hole) {
      plan_hole(planning, span, split, plan);
      continue;
    }
    if (span.start < split) {
      add_data(span.start, split, {false, span.with_holes});
    }
    if (split < span.end) {
      add_data(split, span.end, {});
      plan->growth_end = offset + span.end;
    }
  }
}

// Decides once, for each run of data that plan_forwards laid out, how many
// ranges side by side it takes, in the ranges' larger block where any
// does, and splits it so. Not where the copy's two ranges overlap: a
// higher range would overwrite what a lower one has still to read.
void split_side_by_side(const Planning& planning, bool overlapping,
                        WindowPlan* plan) {
  const CopyStrategy& strategy = planning.strategy;
  std::vector<unsigned> counts;
  for (const Step& step : plan->steps) {
    const Run& run = step.runs.front();
    bool data = run.order == Run::Order::kFirstByteFirst;
    counts.push_back(overlapping || !data ? 1 : ranges_for(planning, run));
  }
  if (std::all_of(counts.begin(), counts.end(),
                  [](unsigned ranges) { return ranges == 1; })) {
    return;
  }
  plan->block = strategy.range_block;
  plan->cut = strategy.range_cut;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 1) continue;
    Run run = plan->steps[i].runs.front();
    run.mover = mover_for(planning, run, {true, false});
    plan->steps[i] = side_by_side(run, counts[i], *plan->cut, strategy);
    plan->steps[i].cut_back = plan->steps[i].runs.size() > 1 &&
                              run.to >= planning.request.found.length;
  }
}

// Bytes [0, count) of the source to [offset, offset + count) of the
// destination, one storage, where the destination range lies `shift` bytes
// above the source range in it, 0 < shift < count. The bytes that land
// past the old end come from bytes below it that nothing has overwritten
// yet: they go first, in order, so that a failure leaves no hole. The rest
// goes last piece first, in pieces no longer than the shift (none then
// overlaps its own destination, so each can go through the kernel), or
// for a short shift in blocks, each read whole before it is written.
void plan_moved_up(const Planning& planning, std::int64_t shift,
                   WindowPlan* plan) {
  std::int64_t offset = planning.request.offset;
  std::int64_t count = planning.count();
  std::int64_t inside = std::min(count, planning.request.found.length - offset);
  if (count > inside) {
    plan->steps.push_back(
        alone(run_for(planning, inside, count - inside), planning.strategy));
    plan->growth_end = offset + count;
  }
  Run rest = run_for(planning, 0, inside);
  rest.order = Run::Order::kLastPieceFirst;
  rest.piece = shift;
  if (shift < planning.tuning.shortest_kernel_range) {
    rest.mover = Mover::kBuffers;
    rest.piece = static_cast<std::int64_t>(plan->block);
  }
  plan->steps.push_back(alone(rest, planning.strategy));
}

// A device is read or written past its cache where that is faster (writes
// side by side into a device), or where two names of one storage would
// otherwise each keep a cache that does not see the other's writes. One
// device under one name keeps its cache, which its reads pass too.
//
// Past the cache, a page that a copy covers in part would be read, changed
// and written back by the tool, losing what another writer put into it
// meanwhile; through the cache the system orders such writes. So a copy
// into another storage goes past the cache only in its whole pages, and
// one of less than two pages not at all; two names of one storage take
// every byte past both caches.
void choose_caches(const CopyRequest& request, std::int64_t count,
                   CopyStrategy* plan) {
  const FileFacts& source = request.source;
  const FileFacts& destination = request.found;
  const Sharing& sharing = request.sharing;
  bool one_storage = sharing.kind == Sharing::Kind::kOne;
  bool one_cache = one_storage && !sharing.two_names;
  std::int64_t page =
      std::max(kPage, static_cast<std::int64_t>(destination.sector_size));
  plan->past_device_cache = destination.kind == FileKind::kDevice &&
                            destination.can_go_past_cache &&
                            destination.sector_size > 1 && !one_cache &&
                            (one_storage || count >= 2 * page);
  plan->cached_edges = plan->past_device_cache && !one_storage;
  plan->source_past_cache = sharing.two_names &&
                            source.kind == FileKind::kDevice &&
                            source.can_go_past_cache && source.sector_size > 1;
  if (plan->past_device_cache || destination.whole_sectors) {
    plan->destination_alignment = std::max(kCacheLine, destination.sector_size);
  }
  if (plan->source_past_cache || source.whole_sectors) {
    plan->source_alignment = std::max(kCacheLine, source.sector_size);
  }
}

// The block of `count` bytes at most `block` at a time, and the cut that
// ends blocks at its multiples: none for a copy of one block.
std::pair<std::size_t, std::optional<std::int64_t>> blocks_of(
    std::int64_t count, std::size_t block) {
  auto most = static_cast<std::int64_t>(block);
  return {static_cast<std::size_t>(std::clamp<std::int64_t>(count, 1, most)),
          count > most ? std::optional(most) : std::nullopt};
}

// Whether a copy of `count` bytes as `request` asks moves bytes within
// one storage onto bytes it has still to read: it then goes in one stream.
bool overlaps_itself(const CopyRequest& request, std::int64_t count) {
  const Sharing& sharing = request.sharing;
  return sharing.kind == Sharing::Kind::kOne && sharing.shift < count &&
         -sharing.shift < count;
}

// The buffers of the copy's own thread: for the ranges' block where a run
// of a copy this long may go side by side, else for its block. A copy
// onto itself never goes so, nor one into a destination that takes every
// run of it in one stream.
void plan_buffers(const CopyRequest& request, std::int64_t count,
                  const Tuning& tuning, CopyStrategy* strategy) {
  Run any_run{0, request.offset, count};
  bool may_go_in_ranges =
      count >= tuning.parallel_least && strategy->range_cut &&
      !overlaps_itself(request, count) &&
      may_go_side_by_side(request.found, any_run, *strategy);
  strategy->buffer_block =
      may_go_in_ranges ? std::max(strategy->block, strategy->range_block)
                       : strategy->block;
  strategy->huge_pages =
      strategy->past_device_cache && strategy->buffer_block >= kHugePage / 2;
}

// Whether a copy into `destination` leaves the source's holes as holes:
// not within one storage, where the holes would move under the copy, nor
// into what is neither a file nor a device (a character device such as
// /dev/null), which has none to leave.
bool leaves_holes(const FileFacts& destination, const Sharing& sharing) {
  return sharing.kind != Sharing::Kind::kOne &&
         destination.kind != FileKind::kStream;
}

// Whether a copy of `count` bytes as `request` asks grows the regular
// file it goes into at positions (not at an end shared with other
// programs). Past a check of the fit, offset + count is a position.
bool grows_at_positions(const CopyRequest& request, std::int64_t count) {
  return request.found.kind == FileKind::kRegular &&
         request.offset + count > request.found.length &&
         request.placement != Placement::kAtSharedEnd;
}

// How far ahead of its writes such a copy reserves room past
// `destination`'s end, and from where (CopyStrategy::room_ahead,
// own_room_from). Where the user holds room there, nothing is reserved,
// but for a filesystem that would allocate ahead on its own past it (XFS
// kept up to 1.9 GiB so of a killed append), which gets room past the
// user's. The question of the user's room costs a call: asked only where
// the copy grows the file.
void plan_room(const CopyRequest& request, std::int64_t count,
               Circumstances* circumstances, const Tuning& tuning,
               CopyStrategy* strategy) {
  const FileFacts& destination = request.found;
  strategy->own_room_from = destination.length;
  if (!grows_at_positions(request, count)) return;
  std::optional<std::int64_t> users = circumstances->room_past_end();
  if (users && !destination.allocates_ahead) return;
  strategy->room_ahead = tuning.room_ahead;
  strategy->own_room_from = std::max(destination.length, users.value_or(0));
}

// Whether such a copy gives back what the destination's filesystem
// allocated ahead of its writes on its own
// (CopyStrategy::frees_allocation_ahead).
bool frees_allocation_ahead(const CopyRequest& request, std::int64_t count) {
  return request.found.allocates_ahead && grows_at_positions(request, count);
}

// How a copy makes ranges of `destination` read as zeros (its facts'
// way, which a device takes in whole sectors), and whether it reads each
// block of zeros first: where the filesystem may tell no holes, all of
// the destination looks like data.
void plan_zeros(const FileFacts& destination, CopyStrategy* strategy) {
  strategy->zeroing = destination.zeroing;
  strategy->reads_before_zeros = destination.hides_holes;
}

// How often a copy into `destination` flushes it to learn what it has
// stored: for a filesystem that takes writes before it stores them; 0
// for one that stores them as they are made.
ConfirmBound confirm_bound(const FileFacts& destination, const Tuning& tuning) {
  if (!destination.stores_late) return {};
  return {tuning.confirm_every, tuning.confirm_most, tuning.confirm_within_ms};
}

}  // namespace

unsigned Circumstances::processors() {
  if (!processors_) processors_ = std::max(ask_processors_(), 1U);
  return *processors_;
}

std::int64_t Circumstances::dirty_limit() {
  if (!dirty_limit_) dirty_limit_ = ask_dirty_limit_();
  return *dirty_limit_;
}

std::optional<std::int64_t> Circumstances::room_past_end() {
  if (!room_past_end_) room_past_end_ = ask_room_past_end_();
  return *room_past_end_;
}

bool may_hold_end_alone(
    const FileFacts& source, const FileFacts& destination,
    const std::function<std::optional<std::int64_t>()>& lease_break_time) {
  if (source.kind == FileKind::kStream ||
      destination.kind != FileKind::kRegular || destination.append_only ||
      destination.stores_late || destination.layered) {
    return false;
  }
  std::optional<std::int64_t> seconds = lease_break_time();
  return seconds && *seconds >= kShortestLeaseBreakTime;
}

bool finds_zeros_in_reads(const CopyRequest& request, const Tuning& tuning) {
  return request.source.hides_holes &&
         request.count.value_or(0) >= tuning.shortest_hole &&
         leaves_holes(request.found, request.sharing) &&
         request.placement == Placement::kAtOffset;
}

namespace {

// The blocks of a copy of `count` bytes at an end shared with other
// programs: one stream, through the buffers only, in the ranges' larger
// block: 1 GiB appended beside another open of the file took 0.94 of dd's
// time in 1 MiB blocks, 1.02 to 1.16 in the copy block. A short part goes
// in one write, which no other append divides.
void plan_shared_end_blocks(std::int64_t count, const Tuning& tuning,
                            CopyStrategy* strategy) {
  strategy->block = strategy->range_block;
  strategy->cut = strategy->range_cut;
  if (count <= tuning.whole_part) {
    std::tie(strategy->block, strategy->cut) =
        blocks_of(count, static_cast<std::size_t>(tuning.whole_part));
  }
  strategy->buffer_block = strategy->block;
}

// The blocks of a copy of `count` bytes at positions: the copy block in
// one stream, and past an end held alone, which goes through the buffers,
// the ranges' larger one as at a shared end. Ranges are cut where one
// stream's blocks are: a copy of one block goes as one.
void plan_blocks(std::int64_t count, const Tuning& tuning,
                 CopyStrategy* strategy) {
  std::size_t block = strategy->placement == Placement::kPastOwnedEnd
                          ? tuning.range_block
                          : tuning.copy_block;
  std::tie(strategy->block, strategy->cut) = blocks_of(count, block);
  if (!strategy->cut) {
    strategy->range_cut.reset();
  } else if (!strategy->range_cut) {
    strategy->range_cut = count;
  }
}

// Whether the kernel's copy shares the source's blocks with the
// destination: between two files of one filesystem that shares blocks
// (XFS, Btrfs), at positions a page apart alike.
bool shares_blocks(const CopyRequest& request) {
  const FileFacts& source = request.source;
  const FileFacts& destination = request.found;
  return destination.kind == FileKind::kRegular &&
         source.kind == FileKind::kRegular && destination.offloads_copies &&
         !destination.copies_on_server && source.kernel_copies &&
         destination.kernel_copies &&
         source.identity.volume == destination.identity.volume &&
         request.offset % kPage == 0 &&
         request.placement == Placement::kAtOffset;
}

}  // namespace

CopyStrategy plan_strategy(const CopyRequest& request,
                           Circumstances* circumstances, const Tuning& tuning) {
  const FileFacts& destination = request.found;
  const std::int64_t count = request.count.value_or(0);
  CopyStrategy strategy;
  strategy.placement = request.placement;
  // A copy shorter than a hole worth skipping, or one that writes every
  // byte, asks for no map.
  strategy.maps_holes = count >= tuning.shortest_hole &&
                        leaves_holes(destination, request.sharing) &&
                        request.placement != Placement::kAtSharedEnd;
  strategy.reads_ahead = count > static_cast<std::int64_t>(tuning.copy_block);
  strategy.old_end = destination.length;
  plan_room(request, count, circumstances, tuning, &strategy);
  plan_zeros(destination, &strategy);
  strategy.runs_at_once = tuning.runs_at_once;
  strategy.confirm = confirm_bound(destination, tuning);
  // A rest that comes from a filesystem whose server may keep its reads
  // waiting is not worth the opener's wait.
  if (request.placement == Placement::kPastOwnedEnd &&
      !request.source.stores_late) {
    strategy.finished_before_end_goes = tuning.whole_part;
  }
  strategy.frees_allocation_ahead = frees_allocation_ahead(request, count);
  strategy.shares_blocks = shares_blocks(request);
  std::tie(strategy.range_block, strategy.range_cut) =
      blocks_of(count, tuning.range_block);
  if (request.placement == Placement::kAtSharedEnd) {
    plan_shared_end_blocks(count, tuning, &strategy);
    return strategy;
  }
  plan_blocks(count, tuning, &strategy);
  choose_caches(request, count, &strategy);
  plan_buffers(request, count, tuning, &strategy);
  return strategy;
}

WindowPlan plan_window(const CopyRequest& request, const Window& window,
                       const CopyStrategy& strategy,
                       Circumstances* circumstances, const Tuning& tuning) {
  const Planning planning{request, strategy, circumstances, tuning};
  WindowPlan plan;
  plan.block = strategy.block;
  plan.cut = strategy.cut;
  if (strategy.placement == Placement::kAtSharedEnd) {
    plan.steps.push_back({{{window.start, request.offset + window.start,
                            window.end - window.start, Mover::kBuffers}}});
    return plan;
  }
  const Sharing& sharing = request.sharing;
  bool overlapping = overlaps_itself(request, planning.count());
  if (overlapping && sharing.shift > 0) {
    plan_moved_up(planning, sharing.shift, &plan);
  } else {
    Window all{window.start, window.end, {{window.start, window.end}}};
    plan_forwards(planning, leaves_holes(request.found, sharing) ? window : all,
                  &plan);
    split_side_by_side(planning, overlapping, &plan);
  }
  // The loop driver's worker copies page by page (tuning.h, kHugePage).
  plan.huge_pages = strategy.past_device_cache && plan.block >= kHugePage / 2;
  return plan;
}

namespace {

// A counted stream's hold, and one byte more for a count above it: a
// stream of exactly the hold ends within it. A count that one block holds
// is read in one, in this thread; a longer stream, or one without a count,
// is read ahead of the writes, where a wait for its bytes ends when the
// writes fail (a reader left waiting on a producer that never writes
// again would keep the tool from its line), and a file read as a stream
// is, whose reads wait for no producer.
void plan_stream_blocks(const FileFacts& source,
                        const std::optional<std::int64_t>& count,
                        const Tuning& tuning, CopyStrategy* strategy) {
  auto hold = static_cast<std::int64_t>(tuning.stream_hold);
  strategy->stream_buffer = tuning.stream_hold;
  if (count) strategy->stream_hold = std::min(*count, hold + 1);
  if (count && *count <= hold) {
    strategy->stream_buffer = static_cast<std::size_t>(*count);
    return;
  }
  // The hold and its one byte more take two blocks.
  strategy->stream_blocks = count ? 2 : 1;
  if (source.waits_end || source.kind == FileKind::kRegular) {
    strategy->reads_stream_ahead = true;
    strategy->stream_blocks =
        std::max(strategy->stream_blocks, tuning.stream_blocks);
  }
}

}  // namespace

CopyStrategy plan_stream_strategy(const CopyRequest& request,
                                  Circumstances* circumstances,
                                  const Tuning& tuning) {
  const FileFacts& destination = request.found;
  const std::optional<std::int64_t>& count = request.count;
  CopyStrategy strategy;
  strategy.placement = request.placement;
  strategy.maps_holes = leaves_holes(destination, Sharing{}) &&
                        request.placement != Placement::kAtSharedEnd;
  strategy.block = tuning.stream_hold;
  plan_stream_blocks(request.source, count, tuning, &strategy);
  // A file read as a stream: one whose filesystem tells no holes.
  if (request.source.kind == FileKind::kRegular) {
    strategy.zero_chunk = kFileZeroChunk;
  }
  // A stream goes into a device through the system's cache, and is
  // written back block by block.
  if (destination.kind == FileKind::kDevice) {
    strategy.writes_back = true;
    strategy.cached_before_flush =
        2 * static_cast<std::int64_t>(strategy.stream_buffer);
  }
  plan_zeros(destination, &strategy);
  strategy.runs_at_once = tuning.runs_at_once;
  strategy.old_end = destination.length;
  strategy.frees_allocation_ahead = frees_allocation_ahead(
      request, count.value_or(INT64_MAX - request.offset));
  strategy.own_room_from = destination.length;
  if (count) plan_room(request, *count, circumstances, tuning, &strategy);
  strategy.confirm = confirm_bound(destination, tuning);
  return strategy;
}

WindowPlan plan_stream_block(const CopyRequest& request, const Window& block,
                             const CopyStrategy& strategy,
                             Circumstances* circumstances,
                             const Tuning& tuning) {
  // A window of a file of no facts, one that ends with the block.
  CopyRequest window = request;
  window.source = FileFacts{};
  window.count = block.end;
  window.sharing = Sharing{};
  WindowPlan plan = plan_window(window, block, strategy, circumstances, tuning);
  // A hole that ends the block past the end grows the length only once
  // it is a room ahead long.
  std::int64_t written_end =
      std::max(request.found.length, plan.growth_end.value_or(0));
  if (plan.length_at_end &&
      *plan.length_at_end - written_end < tuning.room_ahead) {
    plan.length_at_end.reset();
  }
  return plan;
}

Step rest_after_cut(const Step& step, std::int64_t kept,
                    const CopyStrategy& strategy) {
  const Run& first = step.runs.front();
  const Run& last = step.runs.back();
  return alone({first.from + (kept - first.to), kept,
                last.to + last.size - kept, Mover::kBuffers},
               strategy);
}

bool zeroes_in_place(Zeroing zeroing, std::int64_t size,
                     std::optional<std::int64_t> cached) {
  switch (zeroing) {
    case Zeroing::kInPlace:
      return true;
    case Zeroing::kInPlaceUncached:
      return cached.has_value() &&
             static_cast<double>(*cached) <=
                 static_cast<double>(size) * kMostCachedToZeroInPlace;
    case Zeroing::kWritten:
      break;
  }
  return false;
}

}  // namespace byteput
