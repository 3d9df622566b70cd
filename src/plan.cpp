#include "plan.h"

#include <algorithm>
#include <optional>

namespace byteput {
namespace {

// True when source position `from` and destination position `to` lie at
// different places within a cache line.
bool misaligned(std::int64_t from, std::int64_t to) {
  return (to - from) % static_cast<std::int64_t>(kCacheLine) != 0;
}

// The mover that a run of `size` bytes from `from` to `to` starts with.
Mover mover_for(const FileFacts& source, const FileFacts& destination,
                std::int64_t from, std::int64_t to, std::int64_t size,
                const CopyPlan& plan, const Tuning& tuning) {
  // A device past its cache takes sectors from aligned memory.
  if (plan.past_device_cache || plan.source_past_cache) return Mover::kBuffers;
  if (tuning.mover) return *tuning.mover;
  // A block or less goes with one read and one write: splice's pipe alone
  // took 110 us for a 16-byte patch, more than the rest of the run.
  if (size <= static_cast<std::int64_t>(tuning.copy_block)) {
    return Mover::kBuffers;
  }
  if (!source.kernel_copies || !destination.kernel_copies) {
    return Mover::kBuffers;
  }
  // The kernel copies misaligned bytes slowly, except where a server does
  // the copying.
  if (misaligned(from, to) && !destination.copies_on_server) {
    return Mover::kBuffers;
  }
  // XFS and Btrfs share the blocks outright, NFS and SMB copy on the
  // server; elsewhere splice moves the pages faster.
  return destination.offloads_copies ? Mover::kCopyFileRange : Mover::kSplice;
}

Run run_for(const FileFacts& source, const FileFacts& destination,
            std::int64_t from, std::int64_t to, std::int64_t size,
            const CopyPlan& plan, const Tuning& tuning) {
  return {from, to, size,
          mover_for(source, destination, from, to, size, plan, tuning)};
}

// How many ranges side by side `run` takes, cut at multiples of `cut`; 1
// for one stream.
unsigned ranges_for(const FileFacts& destination, const Run& run,
                    std::optional<std::int64_t> cut, const CopyPlan& plan,
                    Circumstances* circumstances, const Tuning& tuning) {
  if (run.size < tuning.parallel_least || !cut) return 1;
  // A network filesystem and a filesystem that shares the blocks outright
  // do better with one stream, and so does a device written through its
  // cache.
  // A filesystem that stores writes late goes in one stream, so that
  // what a flush confirmed is a prefix of the copy.
  bool into_file =
      destination.kind == FileKind::kRegular && !destination.copies_on_server &&
      !destination.stores_late &&
      (!destination.offloads_copies || misaligned(run.from, run.to));
  if (!into_file && !plan.past_device_cache) return 1;
  bool growth = run.to >= destination.length;
  // A file grown side by side is cut back after a fault, which would take
  // the room that the user reserved past its end.
  if (growth && destination.room_past_end) return 1;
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
  if (!plan.past_device_cache && run.size > circumstances->dirty_limit()) {
    most = std::min(most, tuning.most_ranges_past_dirty_limit);
  }
  return static_cast<unsigned>(
      std::min<std::int64_t>({most, processors, blocks}));
}

// `run` cut into `count` ranges at destination multiples of the plan's cut,
// so that no two ranges share a page or a sector.
Step side_by_side(const Run& run, unsigned count, const CopyPlan& plan) {
  Step step;
  std::int64_t start = run.to;
  std::int64_t end = run.to + run.size;
  for (unsigned i = 1; i <= count; ++i) {
    std::int64_t cut = end;
    if (i < count) {
      cut = run.to + run.size / count * i;
      cut -= cut % *plan.cut;
    }
    if (cut <= start) continue;
    step.runs.push_back(
        {run.from + (start - run.to), start, cut - start, run.mover});
    start = cut;
  }
  return step;
}

// The window's spans, data and holes in turn, with holes shorter than the
// tuning's shortest merged into the data around them.
struct Span {
  std::int64_t start;
  std::int64_t end;
  bool hole;
};

std::vector<Span> spans_of(const Window& window, std::int64_t count,
                           const Tuning& tuning) {
  std::vector<Span> spans;
  auto add = [&](std::int64_t start, std::int64_t end, bool hole) {
    if (start >= end) return;
    if (hole && end - start < tuning.shortest_hole && end < count) hole = false;
    if (!spans.empty() && spans.back().hole == hole) {
      spans.back().end = end;
    } else {
      spans.push_back({start, end, hole});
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

// The window of a copy into another storage, or to a lower position in
// one: first byte first, each run of data a step of its own (which
// split_side_by_side may split). A hole of the source within the
// destination's old length becomes zeros; past the old end nothing is
// written there, and the length follows at the end where the copy ends in
// a hole. Data past the old end is a step of its own, which a fault cuts
// back to what arrived without a gap.
void plan_forwards(const FileFacts& source, const FileFacts& destination,
                   std::int64_t offset, std::int64_t count,
                   const Window& window, const Tuning& tuning, CopyPlan* plan) {
  std::int64_t inside =
      std::clamp<std::int64_t>(destination.length - offset, 0, count);
  // Source bytes [start, end), data all, as a step.
  auto add_data = [&](std::int64_t start, std::int64_t end) {
    plan->steps.push_back({{run_for(source, destination, start, offset + start,
                                    end - start, *plan, tuning)}});
  };
  for (const Span& span : spans_of(window, count, tuning)) {
    std::int64_t split = std::clamp(inside, span.start, span.end);
    if (span.hole) {
      if (span.start < split) {
        Run zeros{span.start, offset + span.start, split - span.start};
        zeros.order = Run::Order::kZeros;
        plan->steps.push_back({{zeros}});
      }
      if (split < span.end && span.end == count) {
        plan->length_at_end = offset + count;
      }
      continue;
    }
    if (span.start < split) add_data(span.start, split);
    if (split < span.end) {
      add_data(split, span.end);
      plan->growth_end = offset + span.end;
    }
  }
}

// Decides once, for each run of data that plan_forwards laid out, how many
// ranges side by side it takes, in the ranges' larger block where any
// does, and splits it so. Not where the copy's two ranges overlap: a
// higher range would overwrite what a lower one has still to read.
void split_side_by_side(const FileFacts& destination, std::int64_t count,
                        bool overlapping, Circumstances* circumstances,
                        const Tuning& tuning, CopyPlan* plan) {
  std::optional<std::int64_t> range_cut;
  if (plan->cut) {
    range_cut = std::min<std::int64_t>(
        count, static_cast<std::int64_t>(tuning.range_block));
  }
  std::vector<unsigned> counts;
  for (const Step& step : plan->steps) {
    const Run& run = step.runs.front();
    bool data = run.order != Run::Order::kZeros;
    counts.push_back(overlapping || !data
                         ? 1
                         : ranges_for(destination, run, range_cut, *plan,
                                      circumstances, tuning));
  }
  if (std::all_of(counts.begin(), counts.end(),
                  [](unsigned ranges) { return ranges == 1; })) {
    return;
  }
  plan->block = static_cast<std::size_t>(*range_cut);
  plan->cut = range_cut;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 1) continue;
    Run run = plan->steps[i].runs.front();
    // Side by side, the buffers beat the kernel's copies (tuning.h).
    if (!tuning.mover) run.mover = Mover::kBuffers;
    plan->steps[i] = side_by_side(run, counts[i], *plan);
    plan->steps[i].cut_back =
        plan->steps[i].runs.size() > 1 && run.to >= destination.length;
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
void plan_moved_up(const FileFacts& source, const FileFacts& destination,
                   std::int64_t offset, std::int64_t count, std::int64_t shift,
                   const Tuning& tuning, CopyPlan* plan) {
  std::int64_t inside = std::min(count, destination.length - offset);
  if (count > inside) {
    plan->steps.push_back(
        {{run_for(source, destination, inside, offset + inside, count - inside,
                  *plan, tuning)}});
    plan->growth_end = offset + count;
  }
  Run rest = run_for(source, destination, 0, offset, inside, *plan, tuning);
  rest.order = Run::Order::kLastPieceFirst;
  rest.piece = shift;
  if (shift < tuning.shortest_kernel_range) {
    rest.mover = Mover::kBuffers;
    rest.piece = static_cast<std::int64_t>(plan->block);
  }
  plan->steps.push_back({{rest}});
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
void choose_caches(const FileFacts& source, const FileFacts& destination,
                   std::int64_t count, const Sharing& sharing, CopyPlan* plan) {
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

// The buffer that blocks are written from lies in huge pages where a
// device is written past its cache in blocks of half a huge page or more:
// the loop driver's worker copies page by page (tuning.h, kHugePage).
void choose_huge_pages(CopyPlan* plan) {
  plan->huge_pages = plan->past_device_cache && plan->block >= kHugePage / 2;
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

bool maps_holes(const FileFacts& destination, const Sharing& sharing,
                Placement placement, std::int64_t count, const Tuning& tuning) {
  return count >= tuning.shortest_hole && leaves_holes(destination, sharing) &&
         placement != Placement::kAtSharedEnd;
}

bool reads_ahead(std::int64_t count, const Tuning& tuning) {
  return count > static_cast<std::int64_t>(tuning.copy_block);
}

bool asks_room_past_end(const FileFacts& destination, std::int64_t offset,
                        std::int64_t count, Placement placement) {
  return offset + count > destination.length &&
         placement != Placement::kAtSharedEnd;
}

bool leaves_holes(const FileFacts& destination, const Sharing& sharing) {
  return sharing.kind != Sharing::Kind::kOne &&
         destination.kind != FileKind::kStream;
}

std::int64_t confirm_every(const FileFacts& destination, const Tuning& tuning) {
  return destination.stores_late ? tuning.confirm_every : 0;
}

CopyPlan plan_copy(const FileFacts& source, const FileFacts& destination,
                   std::int64_t offset, std::int64_t count,
                   const Window& window, const Sharing& sharing,
                   Placement placement, Circumstances* circumstances,
                   const Tuning& tuning) {
  CopyPlan plan;
  plan.placement = placement;
  plan.room_ahead = tuning.room_ahead;
  plan.confirm_every = confirm_every(destination, tuning);
  auto copy_block = static_cast<std::int64_t>(tuning.copy_block);
  plan.block =
      static_cast<std::size_t>(std::clamp<std::int64_t>(count, 1, copy_block));
  if (count > copy_block) plan.cut = copy_block;
  if (placement == Placement::kAtSharedEnd) {
    // One stream, through the buffers only, in the ranges' larger block:
    // 1 GiB appended beside another open of the file took 0.94 of dd's
    // time in 1 MiB blocks, 1.02 to 1.16 in the copy block.
    auto block = static_cast<std::int64_t>(tuning.range_block);
    plan.block =
        static_cast<std::size_t>(std::clamp<std::int64_t>(count, 1, block));
    plan.cut = count > block ? std::optional(block) : std::nullopt;
    plan.room_ahead = 0;
    plan.steps.push_back({{{window.start, offset + window.start,
                            window.end - window.start, Mover::kBuffers}}});
    return plan;
  }
  choose_caches(source, destination, count, sharing, &plan);
  bool overlapping = sharing.kind == Sharing::Kind::kOne &&
                     sharing.shift < count && -sharing.shift < count;
  if (overlapping && sharing.shift > 0) {
    plan_moved_up(source, destination, offset, count, sharing.shift, tuning,
                  &plan);
    choose_huge_pages(&plan);
    return plan;
  }
  Window all{window.start, window.end, {{window.start, window.end}}};
  plan_forwards(source, destination, offset, count,
                leaves_holes(destination, sharing) ? window : all, tuning,
                &plan);
  split_side_by_side(destination, count, overlapping, circumstances, tuning,
                     &plan);
  choose_huge_pages(&plan);
  return plan;
}

}  // namespace byteput
