// The plans for the copies whose shape matters: devices past their
// cache, one storage under two names, a file moved up within itself,
// holes, growth side by side, appends at a shared end. Each test looks at
// what was decided (the strategy, and the step that writes a position),
// not at how the steps happen to be numbered.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plan.h"
#include "storage.h"

namespace byteput_test {
namespace {

using byteput::CopyStrategy;
using byteput::FileFacts;
using byteput::FileIdentity;
using byteput::FileKind;
using byteput::Sharing;
using byteput::Step;
using byteput::Storage;
using byteput::WindowPlan;

constexpr std::int64_t kMiB = 1 << 20;

// A machine with four processors.
const byteput::Circumstances kFourProcessors([] { return 4U; });

// A copy's strategy and the plan of its one window.
struct Planned {
  CopyStrategy strategy;
  WindowPlan window;

  // The step that writes destination byte `to`, if one does.
  std::vector<Step>::const_iterator find(std::int64_t to) const {
    return std::find_if(
        window.steps.begin(), window.steps.end(), [to](const Step& step) {
          return std::any_of(step.runs.begin(), step.runs.end(),
                             [to](const byteput::Run& run) {
                               return run.to <= to && to < run.to + run.size;
                             });
        });
  }
  bool writes(std::int64_t to) const { return find(to) != window.steps.end(); }
  // ... which the test needs: it fails where none writes it.
  const Step& step_writing(std::int64_t to) const {
    static const Step kNone = Step{};
    EXPECT_TRUE(writes(to)) << "no step writes " << to;
    return writes(to) ? *find(to) : kNone;
  }
};

// A request of `count` bytes (none: all a stream delivers) from a source
// of `source`'s facts to `offset` on in `destination`.
byteput::CopyRequest request(
    const FileFacts& source, const FileFacts& destination, std::int64_t offset,
    std::optional<std::int64_t> count, const Sharing& sharing = Sharing{},
    byteput::Placement placement = byteput::Placement::kAtOffset) {
  return {source, destination, offset, count, sharing, placement};
}

// ... of a stream into `destination`.
byteput::CopyRequest stream_request(
    const FileFacts& destination, std::int64_t offset,
    std::optional<std::int64_t> count,
    byteput::Placement placement = byteput::Placement::kAtOffset) {
  return request(FileFacts{}, destination, offset, count, Sharing{}, placement);
}

// The plan of a copy of `count` bytes taken in one window.
Planned plan_whole(
    const FileFacts& source, const FileFacts& destination, std::int64_t offset,
    std::int64_t count, std::vector<byteput::Extent> data,
    const Sharing& sharing, byteput::Circumstances circumstances,
    const byteput::Tuning& tuning,
    byteput::Placement placement = byteput::Placement::kAtOffset) {
  const byteput::CopyRequest asked =
      request(source, destination, offset, count, sharing, placement);
  Planned planned;
  planned.strategy = byteput::plan_strategy(asked, &circumstances, tuning);
  planned.window =
      byteput::plan_window(asked, {0, count, std::move(data)}, planned.strategy,
                           &circumstances, tuning);
  return planned;
}

FileFacts regular_file(std::int64_t length) {
  FileFacts facts;
  facts.kind = FileKind::kRegular;
  facts.length = length;
  facts.kernel_copies = true;
  return facts;
}

FileFacts device(std::int64_t length, std::size_t sector) {
  FileFacts facts;
  facts.kind = FileKind::kDevice;
  facts.length = length;
  facts.kernel_copies = true;
  facts.can_go_past_cache = true;
  facts.sector_size = sector;
  return facts;
}

// A device is written past its cache from memory placed as its positions
// lie within a sector, and its ranges start at whole sectors: no two
// ranges read, change and write one sector.
TEST(PlanTest, DeviceRangesStartAtWholeSectors) {
  byteput::Tuning tuning;
  tuning.parallel_least = 4 * kMiB;
  tuning.most_ranges = 4;
  Planned plan = plan_whole(regular_file(64 * kMiB), device(1024 * kMiB, 4096),
                            100, 40 * kMiB + 3, {{0, 40 * kMiB + 3}}, Sharing{},
                            kFourProcessors, tuning);
  EXPECT_TRUE(plan.strategy.past_device_cache);
  EXPECT_EQ(plan.strategy.destination_alignment, 4096U);
  const std::vector<byteput::Run>& runs = plan.step_writing(100).runs;
  ASSERT_GT(runs.size(), 1U);
  std::int64_t next = 100;
  for (const byteput::Run& run : runs) {
    EXPECT_EQ(run.to, next);
    EXPECT_EQ(run.from, run.to - 100);
    EXPECT_EQ(run.mover, byteput::Mover::kBuffers);
    if (&run != &runs.front()) {
      EXPECT_EQ(run.to % 4096, 0);
    }
    next = run.to + run.size;
  }
  EXPECT_EQ(next, 100 + 40 * kMiB + 3);
}

// A copy moved up within one storage grows first, then goes last piece
// first in pieces no longer than the shift, each through the kernel; a
// short shift goes in blocks through the buffers.
TEST(PlanTest, MovedUpGrowsFirstThenGoesBackwards) {
  Sharing one;
  one.kind = Sharing::Kind::kOne;
  one.shift = 2 * kMiB + 64;
  Planned plan = plan_whole(regular_file(5 * kMiB), regular_file(5 * kMiB),
                            one.shift, 5 * kMiB, {{0, 5 * kMiB}}, one,
                            kFourProcessors, byteput::Tuning{});
  ASSERT_EQ(plan.window.steps.size(), 2U);
  const byteput::Run& growth = plan.window.steps.front().runs.at(0);
  EXPECT_EQ(growth.to, 5 * kMiB);
  EXPECT_EQ(growth.order, byteput::Run::Order::kFirstByteFirst);
  const byteput::Run& rest = plan.step_writing(one.shift).runs.at(0);
  EXPECT_EQ(rest.from, 0);
  EXPECT_EQ(rest.size, 5 * kMiB - one.shift);
  EXPECT_EQ(rest.order, byteput::Run::Order::kLastPieceFirst);
  EXPECT_EQ(rest.piece, one.shift);
  EXPECT_NE(rest.mover, byteput::Mover::kBuffers);
  EXPECT_EQ(plan.window.growth_end, 5 * kMiB + one.shift);

  one.shift = 4096;
  Planned near = plan_whole(regular_file(5 * kMiB), regular_file(5 * kMiB),
                            one.shift, 4 * kMiB, {{0, 4 * kMiB}}, one,
                            kFourProcessors, byteput::Tuning{});
  const byteput::Run& blocks = near.step_writing(one.shift).runs.at(0);
  EXPECT_EQ(blocks.mover, byteput::Mover::kBuffers);
  EXPECT_EQ(blocks.piece, static_cast<std::int64_t>(near.window.block));
}

// Two names of one device each keep a cache that does not see the other's
// writes: both go past them, and an overlap moved down goes in one stream.
TEST(PlanTest, TwoNamesOfOneDeviceBothPassTheirCaches) {
  Sharing one;
  one.kind = Sharing::Kind::kOne;
  one.shift = -kMiB;
  one.two_names = true;
  byteput::Tuning tuning;
  tuning.parallel_least = kMiB;
  Planned plan =
      plan_whole(device(64 * kMiB, 512), device(64 * kMiB, 512), 0, 40 * kMiB,
                 {{0, 40 * kMiB}}, one, kFourProcessors, tuning);
  EXPECT_TRUE(plan.strategy.past_device_cache);
  EXPECT_TRUE(plan.strategy.source_past_cache);
  EXPECT_FALSE(plan.strategy.cached_edges);
  EXPECT_EQ(plan.step_writing(0).runs.size(), 1U);
  EXPECT_EQ(plan.step_writing(40 * kMiB - 1).runs.size(), 1U);
}

// A source with holes: within the destination's old length a hole
// becomes zeros, past it nothing is written, and a copy that ends in a
// hole sets the length at the end; the room covers the data only.
TEST(PlanTest, HolesBecomeZerosInsideAndNothingPastTheEnd) {
  const std::vector<byteput::Extent> data = {{kMiB, 2 * kMiB},
                                             {6 * kMiB, 7 * kMiB}};
  Planned plan =
      plan_whole(regular_file(8 * kMiB), regular_file(4 * kMiB), 0, 8 * kMiB,
                 data, Sharing{}, kFourProcessors, byteput::Tuning{});
  EXPECT_TRUE(plan.strategy.maps_holes);
  for (std::int64_t hole : {std::int64_t{0}, 2 * kMiB, 4 * kMiB - 1}) {
    EXPECT_EQ(plan.step_writing(hole).runs.at(0).order,
              byteput::Run::Order::kZeros);
  }
  EXPECT_NE(plan.step_writing(kMiB).runs.at(0).order,
            byteput::Run::Order::kZeros);
  EXPECT_FALSE(plan.writes(4 * kMiB));
  EXPECT_FALSE(plan.writes(6 * kMiB - 1));
  const byteput::Run& growth = plan.step_writing(6 * kMiB).runs.at(0);
  EXPECT_EQ(growth.to, 6 * kMiB);
  EXPECT_EQ(growth.size, kMiB);
  EXPECT_FALSE(plan.writes(7 * kMiB));
  EXPECT_EQ(plan.window.growth_end, 7 * kMiB);
  EXPECT_EQ(plan.window.length_at_end, 8 * kMiB);

  // Within one storage the holes would move under the copy: all of it is
  // copied.
  Sharing one;
  one.kind = Sharing::Kind::kOne;
  one.shift = 8 * kMiB;
  Planned same =
      plan_whole(regular_file(8 * kMiB), regular_file(8 * kMiB), 16 * kMiB,
                 8 * kMiB, data, one, kFourProcessors, byteput::Tuning{});
  EXPECT_FALSE(same.strategy.maps_holes);
  EXPECT_EQ(same.step_writing(16 * kMiB).runs.at(0).size, 8 * kMiB);
  EXPECT_FALSE(same.window.length_at_end);
}

// Where the blocks are shared outright (XFS, Btrfs), a run that holds
// holes too short to keep goes through splice over the old bytes, so that
// their allocation stays, and is shared past the old end.
TEST(PlanTest, ShortHolesOverOldBytesAreNotShared) {
  FileFacts sharing = regular_file(2 * kMiB);
  sharing.offloads_copies = true;
  const std::vector<byteput::Extent> data = {
      {0, kMiB}, {kMiB + 4096, 3 * kMiB}, {3 * kMiB + 4096, 4 * kMiB}};
  Planned plan = plan_whole(regular_file(4 * kMiB), sharing, 0, 4 * kMiB, data,
                            Sharing{}, kFourProcessors, byteput::Tuning{});
  EXPECT_EQ(plan.step_writing(0).runs.at(0).mover, byteput::Mover::kSplice);
  EXPECT_EQ(plan.step_writing(2 * kMiB).runs.at(0).mover,
            byteput::Mover::kCopyFileRange);
  Planned long_holes =
      plan_whole(regular_file(4 * kMiB), sharing, 0, 4 * kMiB, {{0, 2 * kMiB}},
                 Sharing{}, kFourProcessors, byteput::Tuning{});
  EXPECT_EQ(long_holes.step_writing(0).runs.at(0).mover,
            byteput::Mover::kCopyFileRange);
}

// Between two files of one filesystem that shares blocks, runs of whole
// pages go in one kernel copy each, however short; the holes between them
// stay out of the copies, since a gap of the source's map may be extents
// that fallocate allocated, which a copy would share as allocated.
TEST(PlanTest, ShortRunsOnOneFilesystemThatSharesBlocksGoInOneCall) {
  std::vector<byteput::Extent> data;
  constexpr std::int64_t kEvery = 68 << 10;
  for (std::int64_t at = 0; at < 8 * kEvery; at += kEvery) {
    data.push_back({at, at + 4096});
  }
  const std::int64_t count = 8 * kEvery;
  FileFacts btrfs = regular_file(0);
  btrfs.offloads_copies = true;
  FileFacts xfs = btrfs;
  xfs.allocates_ahead = true;
  FileFacts elsewhere = btrfs;
  elsewhere.identity.volume = 7;
  auto plan = [&](const FileFacts& destination, std::int64_t offset) {
    return plan_whole(regular_file(count), destination, offset, count, data,
                      Sharing{}, kFourProcessors, byteput::Tuning{});
  };
  for (const FileFacts& sharing : {btrfs, xfs}) {
    const byteput::Run alone = plan(sharing, 0).step_writing(kEvery).runs.at(0);
    EXPECT_EQ(alone.to, kEvery);
    EXPECT_EQ(alone.size, 4096);
    EXPECT_EQ(alone.mover, byteput::Mover::kCopyFileRange);
  }
  // Another filesystem, or positions that are not a page apart alike: a
  // short run goes through the buffers.
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{100}}) {
    SCOPED_TRACE(offset);
    const byteput::Run run = plan(offset == 0 ? elsewhere : btrfs, offset)
                                 .step_writing(kEvery + offset)
                                 .runs.at(0);
    EXPECT_EQ(run.size, 4096);
    EXPECT_EQ(run.mover, byteput::Mover::kBuffers);
  }
}

// A copy that overwrites and grows a file goes side by side in both
// parts, in larger blocks, its ranges sharing the room ahead; the part
// past the old end in fewer ranges, cut back after a fault, and after a
// want of space the rest goes on in one stream from the cut. Where the
// user holds room past the end, nothing is reserved and that part goes
// in one stream, which a fault does not cut back.
TEST(PlanTest, GrowthGoesSideBySideAndIsCutBack) {
  const byteput::Tuning tuning;
  FileFacts destination = regular_file(64 * kMiB);
  Planned plan =
      plan_whole(regular_file(128 * kMiB), destination, 32 * kMiB, 128 * kMiB,
                 {{0, 128 * kMiB}}, Sharing{}, kFourProcessors, tuning);
  EXPECT_EQ(plan.window.block, tuning.range_block);
  EXPECT_EQ(plan.strategy.room_ahead, tuning.room_ahead);
  const Step& inside = plan.step_writing(32 * kMiB);
  EXPECT_GE(inside.runs.size(), 2U);
  EXPECT_FALSE(inside.cut_back);
  const Step& growth = plan.step_writing(64 * kMiB);
  ASSERT_EQ(growth.runs.size(), 2U);
  EXPECT_TRUE(growth.cut_back);
  EXPECT_EQ(growth.room_ahead, tuning.room_ahead / 2);
  EXPECT_EQ(growth.runs[0].to, 64 * kMiB);
  EXPECT_EQ(growth.runs[1].to, growth.runs[0].to + growth.runs[0].size);
  EXPECT_EQ(growth.runs[1].to + growth.runs[1].size, 160 * kMiB);
  EXPECT_EQ(plan.window.growth_end, 160 * kMiB);
  Step rest = byteput::rest_after_cut(growth, 70 * kMiB, plan.strategy);
  ASSERT_EQ(rest.runs.size(), 1U);
  EXPECT_EQ(rest.runs[0].from, 38 * kMiB);
  EXPECT_EQ(rest.runs[0].to, 70 * kMiB);
  EXPECT_EQ(rest.runs[0].size, 90 * kMiB);
  EXPECT_EQ(rest.runs[0].mover, byteput::Mover::kBuffers);
  EXPECT_EQ(rest.room_ahead, tuning.room_ahead);

  // The user's room past the end stays: the copy reserves none, and goes
  // in one stream; where the filesystem would allocate ahead on its own
  // past that room (XFS), the copy's room lies past it.
  const byteput::Circumstances users_room(
      [] { return 4U; }, [] { return INT64_MAX; },
      [] { return std::optional<std::int64_t>(100 * kMiB); });
  for (bool allocates_ahead : {false, true}) {
    SCOPED_TRACE(allocates_ahead ? "allocating ahead" : "not allocating ahead");
    destination.allocates_ahead = allocates_ahead;
    Planned kept =
        plan_whole(regular_file(128 * kMiB), destination, 32 * kMiB, 128 * kMiB,
                   {{0, 128 * kMiB}}, Sharing{}, users_room, tuning);
    EXPECT_EQ(kept.strategy.room_ahead,
              allocates_ahead ? tuning.room_ahead : 0);
    EXPECT_EQ(kept.strategy.own_room_from,
              allocates_ahead ? 100 * kMiB : destination.length);
    EXPECT_EQ(kept.step_writing(64 * kMiB).runs.size(), 1U);
    EXPECT_FALSE(kept.step_writing(64 * kMiB).cut_back);
  }
  destination.allocates_ahead = false;

  // Where growing is mostly adding small pages, one write at a time, only
  // bytes that move within their lines go side by side.
  destination.small_pages = true;
  for (std::int64_t offset : {32 * kMiB, 32 * kMiB + 1}) {
    Planned small =
        plan_whole(regular_file(128 * kMiB), destination, offset, 128 * kMiB,
                   {{0, 128 * kMiB}}, Sharing{}, kFourProcessors, tuning);
    EXPECT_EQ(small.step_writing(64 * kMiB).runs.size(),
              offset % 64 == 0 ? 1U : 2U);
  }
}

// Past the dirty pages the system lets build up, every range waits on the
// writeback: a run longer than that goes in fewer ranges.
TEST(PlanTest, RunPastTheDirtyLimitTakesFewerRanges) {
  const byteput::Circumstances small_limit(
      [] { return 4U; }, [] { return std::int64_t{1} << 30; });
  auto ranges = [&](std::int64_t count) {
    Planned plan = plan_whole(regular_file(4 * count), regular_file(4 * count),
                              4096, count, {{0, count}}, Sharing{}, small_limit,
                              byteput::Tuning{});
    return plan.step_writing(4096).runs.size();
  };
  EXPECT_EQ(ranges(512 * kMiB), 4U);
  EXPECT_EQ(ranges(2048 * kMiB), 2U);
  // Written past its cache, a device makes none.
  Planned into_device = plan_whole(
      regular_file(4096 * kMiB), device(8192 * kMiB, 512), 4096, 2048 * kMiB,
      {{0, 2048 * kMiB}}, Sharing{}, small_limit, byteput::Tuning{});
  EXPECT_TRUE(into_device.strategy.past_device_cache);
  EXPECT_EQ(into_device.step_writing(4096).runs.size(), 4U);
}

FileIdentity disk(std::uint64_t number) { return {true, 0, 0, number}; }

// What the whole copy decides before its first window: whether it maps
// the source's holes, reads ahead, reserves room past the end (asking
// for the user's only where it grows the file), and writes a device from
// huge pages.
TEST(PlanTest, DecisionsOfTheWholeCopy) {
  const byteput::Tuning tuning;
  const FileFacts file = regular_file(kMiB);
  Sharing one;
  one.kind = Sharing::Kind::kOne;
  const auto at_offset = byteput::Placement::kAtOffset;
  const auto shared_end = byteput::Placement::kAtSharedEnd;
  int asked = 0;
  byteput::Circumstances counting([] { return 4U; }, [] { return INT64_MAX; },
                                  [&asked] {
                                    ++asked;
                                    return std::optional<std::int64_t>();
                                  });
  auto strategy = [&](std::int64_t offset, std::int64_t count,
                      const Sharing& sharing, byteput::Placement placement) {
    return byteput::plan_strategy(
        request(file, file, offset, count, sharing, placement), &counting,
        tuning);
  };
  EXPECT_TRUE(strategy(0, kMiB, Sharing{}, at_offset).maps_holes);
  EXPECT_FALSE(
      strategy(0, tuning.shortest_hole - 1, Sharing{}, at_offset).maps_holes);
  EXPECT_FALSE(strategy(0, kMiB, one, at_offset).maps_holes);
  EXPECT_FALSE(strategy(0, kMiB, Sharing{}, shared_end).maps_holes);
  auto block = static_cast<std::int64_t>(tuning.copy_block);
  EXPECT_FALSE(strategy(0, block, Sharing{}, at_offset).reads_ahead);
  EXPECT_TRUE(strategy(0, block + 1, Sharing{}, at_offset).reads_ahead);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(strategy(0, kMiB, Sharing{}, at_offset).room_ahead, 0);
  EXPECT_EQ(strategy(kMiB, 1, Sharing{}, shared_end).room_ahead, 0);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(strategy(1, kMiB, Sharing{}, at_offset).room_ahead,
            tuning.room_ahead);
  EXPECT_EQ(asked, 1);
  // A source whose filesystem may hide its holes is read for its zeros.
  FileFacts hiding = file;
  hiding.hides_holes = true;
  EXPECT_TRUE(byteput::finds_zeros_in_reads(
      request(hiding, file, 0, kMiB, Sharing{}, at_offset), tuning));
  EXPECT_FALSE(byteput::finds_zeros_in_reads(
      request(file, file, 0, kMiB, Sharing{}, at_offset), tuning));
  EXPECT_FALSE(
      byteput::finds_zeros_in_reads(request(hiding, file, 0, kMiB, Sharing{},
                                            byteput::Placement::kPastOwnedEnd),
                                    tuning));
  // Huge pages for a device written past its cache in the ranges' block,
  // not for one block of it.
  Planned large =
      plan_whole(regular_file(64 * kMiB), device(64 * kMiB, 512), 0, 64 * kMiB,
                 {{0, 64 * kMiB}}, Sharing{}, kFourProcessors, tuning);
  Planned small =
      plan_whole(regular_file(kMiB), device(64 * kMiB, 512), 0, 64 << 10,
                 {{0, 64 << 10}}, Sharing{}, kFourProcessors, tuning);
  EXPECT_TRUE(large.window.huge_pages);
  EXPECT_FALSE(small.window.huge_pages);
  EXPECT_EQ(small.strategy.room_ahead, 0);
}

// What the carrying out once decided itself, the planner decides now: how
// zeros are made and whether they are read first, which runs reserve
// room, the buffers of the copy's own thread, a stream's buffer and what
// a stream into a device leaves for the flush at the end, whether an
// append may hold the end alone, and the short part of a shared end.
TEST(PlanTest, DecisionsOnceTakenWhereTheCopyGoes) {
  const byteput::Tuning tuning;
  FileFacts fuse = regular_file(kMiB);
  fuse.hides_holes = true;
  fuse.stores_late = true;
  fuse.zeroing = byteput::Zeroing::kWritten;
  FileFacts xfs = regular_file(kMiB);
  xfs.zeroing = byteput::Zeroing::kInPlace;
  byteput::Circumstances none;
  auto strategy = [&](const FileFacts& destination, std::int64_t count) {
    return byteput::plan_strategy(
        request(regular_file(count), destination, 0, count), &none, tuning);
  };
  EXPECT_TRUE(strategy(fuse, kMiB).reads_before_zeros);
  EXPECT_FALSE(strategy(xfs, kMiB).reads_before_zeros);
  EXPECT_EQ(strategy(xfs, kMiB).zeroing, byteput::Zeroing::kInPlace);
  EXPECT_EQ(strategy(fuse, kMiB).zeroing, byteput::Zeroing::kWritten);

  // One thread's buffers hold the largest block any window takes.
  EXPECT_EQ(strategy(xfs, kMiB).buffer_block, tuning.copy_block);
  EXPECT_EQ(strategy(xfs, 64 * kMiB).buffer_block, tuning.range_block);
  EXPECT_EQ(strategy(xfs, 16).buffer_block, 16U);
  // ... and a copy that never goes side by side, the copy block: one that
  // moves bytes onto those it has still to read in one storage, and one
  // into a filesystem whose server copies.
  Sharing moved_up;
  moved_up.kind = Sharing::Kind::kOne;
  moved_up.shift = 3;
  EXPECT_EQ(byteput::plan_strategy(
                request(regular_file(64 * kMiB), regular_file(64 * kMiB), 3,
                        64 * kMiB, moved_up),
                &none, tuning)
                .buffer_block,
            tuning.copy_block);
  FileFacts network = regular_file(kMiB);
  network.copies_on_server = true;
  EXPECT_EQ(strategy(network, 64 * kMiB).buffer_block, tuning.copy_block);
  // Two names of one storage go past both caches, moved up in one stream:
  // in the copy block, not in huge pages.
  moved_up.two_names = true;
  const CopyStrategy devices = byteput::plan_strategy(
      request(device(80 * kMiB, 512), device(80 * kMiB, 512), 4096, 40 * kMiB,
              moved_up),
      &none, tuning);
  EXPECT_TRUE(devices.past_device_cache);
  EXPECT_EQ(devices.buffer_block, tuning.copy_block);
  EXPECT_FALSE(devices.huge_pages);

  // A run of data no longer than the least room reserves none.
  const std::int64_t least = byteput::kLeastRoom;
  Planned runs = plan_whole(regular_file(8 * kMiB), regular_file(0), 0,
                            8 * kMiB, {{0, least}, {4 * kMiB, 8 * kMiB}},
                            Sharing{}, byteput::Circumstances{}, tuning);
  EXPECT_EQ(runs.step_writing(0).room_ahead, 0);
  EXPECT_EQ(runs.step_writing(4 * kMiB).room_ahead, tuning.room_ahead);

  // A stream's blocks: a count that the hold takes in one, in this
  // thread; else the hold's size, ahead of the writes where a wait for the
  // stream's bytes ends when the writes fail, and two at least for a
  // count, whose hold and one byte more reach into the second.
  const auto hold = static_cast<std::int64_t>(tuning.stream_hold);
  auto stream = [&](const FileFacts& destination,
                    std::optional<std::int64_t> count) {
    return byteput::plan_stream_strategy(stream_request(destination, 0, count),
                                         &none, tuning);
  };
  struct Blocks {
    bool waits_end;
    std::optional<std::int64_t> count;
    std::size_t size;
    std::size_t blocks;
    bool ahead;
    std::int64_t hold;
  };
  const Blocks blocks[] = {
      {true, std::nullopt, tuning.stream_hold, tuning.stream_blocks, true, 0},
      {true, 100, 100, 1, false, 100},
      {true, hold, tuning.stream_hold, 1, false, hold},
      {true, 8 * hold, tuning.stream_hold, tuning.stream_blocks, true,
       hold + 1},
      {false, std::nullopt, tuning.stream_hold, 1, false, 0},
      {false, 8 * hold, tuning.stream_hold, 2, false, hold + 1},
  };
  for (const Blocks& b : blocks) {
    SCOPED_TRACE(b.count.value_or(-1));
    byteput::CopyRequest from_stream = stream_request(xfs, 0, b.count);
    from_stream.source.waits_end = b.waits_end;
    byteput::CopyStrategy planned =
        byteput::plan_stream_strategy(from_stream, &none, tuning);
    EXPECT_EQ(planned.stream_buffer, b.size);
    EXPECT_EQ(planned.stream_blocks, b.blocks);
    EXPECT_EQ(planned.reads_stream_ahead, b.ahead);
    EXPECT_EQ(planned.stream_hold, b.hold);
  }
  // A stream into a device is written back block by block, whatever the
  // system's cache would hold: two blocks wait at most.
  byteput::Circumstances dirty([] { return 1U; },
                               [] { return std::int64_t{300} << 20; });
  byteput::CopyStrategy into_device = byteput::plan_stream_strategy(
      stream_request(device(64 * kMiB, 512), 0, std::nullopt), &dirty, tuning);
  EXPECT_TRUE(into_device.writes_back);
  EXPECT_EQ(into_device.cached_before_flush,
            2 * static_cast<std::int64_t>(tuning.stream_hold));
  EXPECT_FALSE(stream(xfs, std::nullopt).writes_back);
  EXPECT_EQ(stream(xfs, std::nullopt).cached_before_flush, 0);

  // The end is held alone only in a file of a local filesystem, where the
  // system waits a second or more before it gives the end away.
  auto holds = [](const FileFacts& source, const FileFacts& destination,
                  std::optional<std::int64_t> seconds) {
    return byteput::may_hold_end_alone(source, destination,
                                       [seconds] { return seconds; });
  };
  FileFacts overlay = regular_file(kMiB);
  overlay.layered = true;
  FileFacts append_only = regular_file(kMiB);
  append_only.append_only = true;
  FileFacts pipe;
  EXPECT_TRUE(holds(xfs, xfs, 45));
  EXPECT_TRUE(holds(xfs, xfs, 1));
  EXPECT_FALSE(holds(xfs, xfs, 0));
  EXPECT_FALSE(holds(xfs, xfs, std::nullopt));
  EXPECT_FALSE(holds(pipe, xfs, 45));
  for (const FileFacts& shared : {fuse, overlay, append_only}) {
    EXPECT_FALSE(holds(xfs, shared, 45));
  }

  // A shared end takes a short part in one write, a long one a range's
  // block at a time.
  auto at_shared_end = [&](std::int64_t count) {
    return byteput::plan_strategy(
        request(regular_file(count), xfs, kMiB, count, Sharing{},
                byteput::Placement::kAtSharedEnd),
        &none, tuning);
  };
  EXPECT_EQ(at_shared_end(tuning.whole_part).block,
            static_cast<std::size_t>(tuning.whole_part));
  EXPECT_EQ(at_shared_end(tuning.whole_part + 1).block, tuning.range_block);
  // While the end is held alone no kernel copy moves the bytes, which
  // would write with no look at the hold after its read, and a short rest
  // finishes before the end is given back, unless its source may stall.
  Planned held = plan_whole(
      regular_file(8 * kMiB), xfs, kMiB, 8 * kMiB, {{0, 8 * kMiB}}, Sharing{},
      byteput::Circumstances{}, tuning, byteput::Placement::kPastOwnedEnd);
  EXPECT_EQ(held.step_writing(kMiB).runs.at(0).mover, byteput::Mover::kBuffers);
  EXPECT_EQ(held.strategy.finished_before_end_goes, tuning.whole_part);
  FileFacts remote = regular_file(8 * kMiB);
  remote.stores_late = true;
  EXPECT_EQ(
      byteput::plan_strategy(request(remote, xfs, kMiB, 8 * kMiB, Sharing{},
                                     byteput::Placement::kPastOwnedEnd),
                             &none, tuning)
          .finished_before_end_goes,
      0);
}

// An append at an end shared with other programs, and a copy into a
// filesystem that stores writes late, go in one stream: the first
// through the buffers in the ranges' block, every byte written (holes
// too), no room reserved; the second flushed as it goes.
TEST(PlanTest, SharedEndAndLateStoresGoInOneStream) {
  const byteput::Tuning tuning;
  Planned shared =
      plan_whole(regular_file(128 * kMiB), regular_file(kMiB), kMiB, 128 * kMiB,
                 {{0, kMiB}, {100 * kMiB, 101 * kMiB}}, Sharing{},
                 kFourProcessors, tuning, byteput::Placement::kAtSharedEnd);
  const Step& all = shared.step_writing(kMiB);
  ASSERT_EQ(all.runs.size(), 1U);
  EXPECT_EQ(all.runs[0].size, 128 * kMiB);
  EXPECT_EQ(all.runs[0].mover, byteput::Mover::kBuffers);
  EXPECT_EQ(shared.window.block, tuning.range_block);
  EXPECT_EQ(shared.strategy.room_ahead, 0);
  EXPECT_FALSE(shared.window.growth_end);
  EXPECT_FALSE(shared.window.length_at_end);

  FileFacts late = regular_file(kMiB);
  late.stores_late = true;
  Planned stored =
      plan_whole(regular_file(128 * kMiB), late, kMiB, 128 * kMiB,
                 {{0, 128 * kMiB}}, Sharing{}, kFourProcessors, tuning);
  EXPECT_EQ(stored.window.steps.size(), 1U);
  EXPECT_EQ(stored.step_writing(kMiB).runs.size(), 1U);
  EXPECT_EQ(stored.strategy.confirm.every, tuning.confirm_every);
  EXPECT_EQ(stored.strategy.confirm.most, tuning.confirm_most);
  EXPECT_EQ(plan_whole(regular_file(kMiB), regular_file(kMiB), 0, kMiB,
                       {{0, kMiB}}, Sharing{}, kFourProcessors, tuning)
                .strategy.confirm.every,
            0);
}

// A stream's block is planned as a window of a file: its chunks of zeros
// are holes, made zeros within the length and left holes past it; the
// length follows holes past the end a room ahead at a time. Only a
// counted stream that grows the file reserves room; an append at a shared
// end writes every byte.
TEST(PlanTest, StreamBlocksFollowTheRulesOfFiles) {
  byteput::Tuning tuning;
  tuning.room_ahead = 8 * kMiB;
  FileFacts destination = regular_file(kMiB);
  byteput::Circumstances none;
  const auto at_offset = byteput::Placement::kAtOffset;
  CopyStrategy counted = byteput::plan_stream_strategy(
      stream_request(destination, 0, 4 * kMiB, at_offset), &none, tuning);
  EXPECT_TRUE(counted.maps_holes);
  EXPECT_EQ(counted.room_ahead, tuning.room_ahead);
  EXPECT_EQ(byteput::plan_stream_strategy(
                stream_request(destination, 0, std::nullopt, at_offset), &none,
                tuning)
                .room_ahead,
            0);
  EXPECT_EQ(byteput::plan_stream_strategy(
                stream_request(destination, 0, kMiB, at_offset), &none, tuning)
                .room_ahead,
            0);

  // Zeros at [512 KiB, 1 MiB + 64 KiB) and from 2 MiB to the block's end.
  const byteput::Window block{
      0, 4 * kMiB, {{0, kMiB / 2}, {kMiB + (64 << 10), 2 * kMiB}}};
  Planned plan;
  plan.strategy = counted;
  plan.window = byteput::plan_stream_block(stream_request(destination, 0, 0),
                                           block, counted, &none, tuning);
  EXPECT_EQ(plan.step_writing(kMiB / 2).runs.at(0).order,
            byteput::Run::Order::kZeros);
  EXPECT_FALSE(plan.writes(kMiB));
  EXPECT_EQ(plan.step_writing(kMiB + (64 << 10)).room_ahead, tuning.room_ahead);
  EXPECT_FALSE(plan.writes(2 * kMiB));
  EXPECT_EQ(plan.window.growth_end, 2 * kMiB);
  EXPECT_FALSE(plan.window.length_at_end);
  tuning.room_ahead = 2 * kMiB;
  EXPECT_EQ(byteput::plan_stream_block(stream_request(destination, 0, 0), block,
                                       counted, &none, tuning)
                .length_at_end,
            4 * kMiB);

  CopyStrategy shared = byteput::plan_stream_strategy(
      stream_request(destination, 0, std::nullopt,
                     byteput::Placement::kAtSharedEnd),
      &none, tuning);
  EXPECT_FALSE(shared.maps_holes);
  plan.window = byteput::plan_stream_block(
      stream_request(destination, 0, std::nullopt,
                     byteput::Placement::kAtSharedEnd),
      {0, 4 * kMiB, {{0, 4 * kMiB}}}, shared, &none, tuning);
  EXPECT_EQ(plan.step_writing(0).runs.at(0).size, 4 * kMiB);
}

TEST(StorageTest, SharingOfTwoStorages) {
  Storage whole{disk(8), 0, {}, false, {}};
  Storage partition{disk(8), kMiB, {}, false, {}};
  Storage other{disk(9), 0, {}, false, {}};
  Storage stacked{disk(250), 0, {disk(8), disk(16)}, false, {}};
  Storage stacked_elsewhere{disk(251), 0, {disk(16)}, false, {}};

  Sharing shared = byteput::sharing_of(whole, partition, 4096);
  EXPECT_EQ(shared.kind, Sharing::Kind::kOne);
  EXPECT_EQ(shared.shift, kMiB + 4096);
  EXPECT_EQ(byteput::sharing_of(partition, whole, 0).shift, -kMiB);
  EXPECT_EQ(byteput::sharing_of(whole, other, 0).kind, Sharing::Kind::kApart);
  // A stack may lie on the disk, however far: the tool cannot tell.
  EXPECT_EQ(byteput::sharing_of(stacked, whole, 0).kind,
            Sharing::Kind::kUnseen);
  EXPECT_EQ(byteput::sharing_of(whole, stacked, 0).kind,
            Sharing::Kind::kUnseen);
  EXPECT_EQ(byteput::sharing_of(stacked, stacked_elsewhere, 0).kind,
            Sharing::Kind::kUnseen);
  EXPECT_EQ(byteput::sharing_of(stacked, other, 0).kind, Sharing::Kind::kApart);
}

// A file of an overlay is one file with the real file beneath it (after
// a copy-up its upper file, whose inode number the overlay does not
// show), and may be any file where its real file cannot be told; names
// on one overlay are told apart by the overlay itself.
TEST(StorageTest, SharingThroughAnOverlay) {
  const FileIdentity upper{false, 30, 0, 12};
  const FileIdentity lower{false, 31, 0, 7};
  Storage merged{{false, 60, 0, 7}, 0, {}, true, upper};
  Storage untold{{false, 60, 0, 7}, 0, {}, true, {}};
  Storage beside{{false, 60, 0, 9}, 0, {}, true, {}};
  Storage upper_file{upper, 0, {}, false, {}};
  Storage lower_file{lower, 0, {}, false, {}};
  Storage elsewhere{{false, 30, 0, 13}, 0, {}, false, {}};
  EXPECT_EQ(byteput::sharing_of(upper_file, merged, 4097).kind,
            Sharing::Kind::kOne);
  EXPECT_EQ(byteput::sharing_of(merged, upper_file, 4097).kind,
            Sharing::Kind::kOne);
  EXPECT_EQ(byteput::sharing_of(merged, lower_file, 0).kind,
            Sharing::Kind::kApart);
  EXPECT_EQ(byteput::sharing_of(merged, elsewhere, 0).kind,
            Sharing::Kind::kApart);
  EXPECT_EQ(byteput::sharing_of(untold, elsewhere, 0).kind,
            Sharing::Kind::kOne);
  EXPECT_EQ(byteput::sharing_of(untold, beside, 0).kind, Sharing::Kind::kApart);
}

// A write through a disk into a volume's sectors needs the volume out of
// the way; a write beside it does not.
TEST(StorageTest, VolumesInTheWayOfAWriteThroughTheirDisk) {
  const std::vector<byteput::DiskExtent> volume = {{1, kMiB, 100 * kMiB}};
  EXPECT_FALSE(byteput::in_the_way(volume, 1, 0, 446));
  EXPECT_FALSE(byteput::in_the_way(volume, 1, 0, kMiB));
  EXPECT_TRUE(byteput::in_the_way(volume, 1, kMiB - 1, kMiB + 1));
  EXPECT_TRUE(byteput::in_the_way(volume, 1, 50 * kMiB, 51 * kMiB));
  EXPECT_FALSE(byteput::in_the_way(volume, 1, 101 * kMiB, 102 * kMiB));
  EXPECT_FALSE(byteput::in_the_way(volume, 2, 0, 200 * kMiB));
  EXPECT_FALSE(byteput::in_the_way(volume, 1, 50 * kMiB, 50 * kMiB));
}

}  // namespace
}  // namespace byteput_test
