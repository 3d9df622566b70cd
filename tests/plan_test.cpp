// The plans for a few copies whose shape matters: devices past their
// cache, one storage under two names, a file moved up within itself.
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plan.h"
#include "storage.h"

namespace byteput_test {
namespace {

using byteput::CopyPlan;
using byteput::FileFacts;
using byteput::FileIdentity;
using byteput::FileKind;

using byteput::Sharing;
using byteput::Storage;

constexpr std::int64_t kMiB = 1 << 20;

// A machine with four processors.
const byteput::Circumstances kFourProcessors([] { return 4U; });

// The plan of a copy of `count` bytes taken in one window.
CopyPlan plan_whole(
    const FileFacts& source, const FileFacts& destination, std::int64_t offset,
    std::int64_t count, std::vector<byteput::Extent> data,
    const Sharing& sharing, byteput::Circumstances circumstances,
    const byteput::Tuning& tuning,
    byteput::Placement placement = byteput::Placement::kAtOffset) {
  return byteput::plan_copy(source, destination, offset, count,
                            {0, count, std::move(data)}, sharing, placement,
                            &circumstances, tuning);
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
  CopyPlan plan = plan_whole(regular_file(64 * kMiB), device(1024 * kMiB, 4096),
                             100, 40 * kMiB + 3, {{0, 40 * kMiB + 3}},
                             Sharing{}, kFourProcessors, tuning);
  EXPECT_TRUE(plan.past_device_cache);
  EXPECT_EQ(plan.destination_alignment, 4096U);
  ASSERT_EQ(plan.steps.size(), 1U);
  const std::vector<byteput::Run>& runs = plan.steps[0].runs;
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
// first in pieces no longer than the shift.
TEST(PlanTest, MovedUpGrowsFirstThenGoesBackwards) {
  Sharing one;
  one.kind = Sharing::Kind::kOne;
  one.shift = 2 * kMiB + 64;
  CopyPlan plan = plan_whole(regular_file(5 * kMiB), regular_file(5 * kMiB),
                             one.shift, 5 * kMiB, {{0, 5 * kMiB}}, one,
                             kFourProcessors, byteput::Tuning{});
  ASSERT_EQ(plan.steps.size(), 2U);
  const byteput::Run& growth = plan.steps[0].runs.at(0);
  EXPECT_EQ(growth.to, 5 * kMiB);
  EXPECT_EQ(growth.order, byteput::Run::Order::kFirstByteFirst);
  const byteput::Run& rest = plan.steps[1].runs.at(0);
  EXPECT_EQ(rest.from, 0);
  EXPECT_EQ(rest.to, one.shift);
  EXPECT_EQ(rest.size, 5 * kMiB - one.shift);
  EXPECT_EQ(rest.order, byteput::Run::Order::kLastPieceFirst);
  EXPECT_EQ(rest.piece, one.shift);
  EXPECT_EQ(plan.growth_end, 5 * kMiB + one.shift);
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
  CopyPlan plan =
      plan_whole(device(64 * kMiB, 512), device(64 * kMiB, 512), 0, 40 * kMiB,
                 {{0, 40 * kMiB}}, one, kFourProcessors, tuning);
  EXPECT_TRUE(plan.past_device_cache);
  EXPECT_TRUE(plan.source_past_cache);
  ASSERT_EQ(plan.steps.size(), 1U);
  EXPECT_EQ(plan.steps[0].runs.size(), 1U);
}

// A source with holes: within the destination's old length a hole
// becomes zeros, past it nothing is written, the room covers the data
// only, and a copy that ends in a hole sets the length at the end.
TEST(PlanTest, HolesBecomeZerosInsideAndNothingPastTheEnd) {
  const std::vector<byteput::Extent> data = {{kMiB, 2 * kMiB},
                                             {6 * kMiB, 7 * kMiB}};
  CopyPlan plan =
      plan_whole(regular_file(8 * kMiB), regular_file(4 * kMiB), 0, 8 * kMiB,
                 data, Sharing{}, kFourProcessors, byteput::Tuning{});
  ASSERT_EQ(plan.steps.size(), 4U);
  const byteput::Run& first_hole = plan.steps[0].runs.at(0);
  EXPECT_EQ(first_hole.order, byteput::Run::Order::kZeros);
  EXPECT_EQ(first_hole.to, 0);
  EXPECT_EQ(first_hole.size, kMiB);
  EXPECT_NE(plan.steps[1].runs.at(0).order, byteput::Run::Order::kZeros);
  const byteput::Run& inside_hole = plan.steps[2].runs.at(0);
  EXPECT_EQ(inside_hole.order, byteput::Run::Order::kZeros);
  EXPECT_EQ(inside_hole.to, 2 * kMiB);
  EXPECT_EQ(inside_hole.size, 2 * kMiB);
  const byteput::Run& growth = plan.steps[3].runs.at(0);
  EXPECT_EQ(growth.to, 6 * kMiB);
  EXPECT_EQ(growth.size, kMiB);
  EXPECT_EQ(plan.growth_end, 7 * kMiB);
  EXPECT_EQ(plan.length_at_end, 8 * kMiB);

  // Within one storage the holes would move under the copy: all of it is
  // copied.
  Sharing one;
  one.kind = Sharing::Kind::kOne;
  one.shift = 8 * kMiB;
  CopyPlan same =
      plan_whole(regular_file(8 * kMiB), regular_file(8 * kMiB), 16 * kMiB,
                 8 * kMiB, data, one, kFourProcessors, byteput::Tuning{});
  ASSERT_EQ(same.steps.size(), 1U);
  EXPECT_EQ(same.steps[0].runs.at(0).size, 8 * kMiB);
  EXPECT_FALSE(same.length_at_end);
}

// A copy that overwrites and grows a file goes side by side in both
// parts, in larger blocks; the part past the old end in fewer ranges,
// cut back after a fault. Where the user holds room past the end, that
// part goes in one stream, which a fault does not cut back.
TEST(PlanTest, GrowthGoesSideBySideAndIsCutBack) {
  FileFacts destination = regular_file(64 * kMiB);
  CopyPlan plan = plan_whole(regular_file(128 * kMiB), destination, 32 * kMiB,
                             128 * kMiB, {{0, 128 * kMiB}}, Sharing{},
                             kFourProcessors, byteput::Tuning{});
  EXPECT_EQ(plan.block, byteput::Tuning{}.range_block);
  ASSERT_EQ(plan.steps.size(), 2U);
  EXPECT_GE(plan.steps[0].runs.size(), 2U);
  EXPECT_FALSE(plan.steps[0].cut_back);
  const std::vector<byteput::Run>& growth = plan.steps[1].runs;
  ASSERT_EQ(growth.size(), 2U);
  EXPECT_TRUE(plan.steps[1].cut_back);
  EXPECT_EQ(growth[0].to, 64 * kMiB);
  EXPECT_EQ(growth[1].to, growth[0].to + growth[0].size);
  EXPECT_EQ(growth[1].to + growth[1].size, 160 * kMiB);
  EXPECT_EQ(plan.growth_end, 160 * kMiB);

  destination.room_past_end = true;
  CopyPlan kept = plan_whole(regular_file(128 * kMiB), destination, 32 * kMiB,
                             128 * kMiB, {{0, 128 * kMiB}}, Sharing{},
                             kFourProcessors, byteput::Tuning{});
  ASSERT_EQ(kept.steps.size(), 2U);
  EXPECT_EQ(kept.steps[1].runs.size(), 1U);
  EXPECT_FALSE(kept.steps[1].cut_back);

  // Where growing is mostly adding small pages, one write at a time, only
  // bytes that move within their lines go side by side.
  destination.room_past_end = false;
  destination.small_pages = true;
  for (std::int64_t offset : {32 * kMiB, 32 * kMiB + 1}) {
    CopyPlan small = plan_whole(regular_file(128 * kMiB), destination, offset,
                                128 * kMiB, {{0, 128 * kMiB}}, Sharing{},
                                kFourProcessors, byteput::Tuning{});
    ASSERT_EQ(small.steps.size(), 2U);
    EXPECT_EQ(small.steps[1].runs.size(), offset % 64 == 0 ? 1U : 2U);
  }
}

// Past the dirty pages the system lets build up, every range waits on the
// writeback: a run longer than that goes in fewer ranges.
TEST(PlanTest, RunPastTheDirtyRoomTakesFewerRanges) {
  const byteput::Circumstances small_room([] { return 4U; },
                                          [] { return std::int64_t{1} << 30; });
  auto ranges = [&](std::int64_t count) {
    CopyPlan plan = plan_whole(regular_file(4 * count), regular_file(4 * count),
                               4096, count, {{0, count}}, Sharing{}, small_room,
                               byteput::Tuning{});
    return plan.steps.at(0).runs.size();
  };
  EXPECT_EQ(ranges(512 * kMiB), 4U);
  EXPECT_EQ(ranges(2048 * kMiB), 2U);
  // Written past its cache, a device makes none.
  CopyPlan into_device = plan_whole(
      regular_file(4096 * kMiB), device(8192 * kMiB, 512), 4096, 2048 * kMiB,
      {{0, 2048 * kMiB}}, Sharing{}, small_room, byteput::Tuning{});
  EXPECT_TRUE(into_device.past_device_cache);
  EXPECT_EQ(into_device.steps.at(0).runs.size(), 4U);
}

FileIdentity disk(std::uint64_t number) { return {true, 0, 0, number}; }

// What the whole copy decides before its first window: whether it maps
// the source's holes, reads ahead, asks for the user's room past the end,
// and writes a device from huge pages.
TEST(PlanTest, DecisionsOfTheWholeCopy) {
  const byteput::Tuning tuning;
  const FileFacts file = regular_file(kMiB);
  Sharing one;
  one.kind = Sharing::Kind::kOne;
  const auto at_offset = byteput::Placement::kAtOffset;
  const auto shared_end = byteput::Placement::kAtSharedEnd;
  EXPECT_TRUE(byteput::maps_holes(file, Sharing{}, at_offset, kMiB, tuning));
  EXPECT_FALSE(byteput::maps_holes(file, Sharing{}, at_offset,
                                   tuning.shortest_hole - 1, tuning));
  EXPECT_FALSE(byteput::maps_holes(file, one, at_offset, kMiB, tuning));
  EXPECT_FALSE(byteput::maps_holes(file, Sharing{}, shared_end, kMiB, tuning));
  EXPECT_FALSE(byteput::reads_ahead(
      static_cast<std::int64_t>(tuning.copy_block), tuning));
  EXPECT_TRUE(byteput::reads_ahead(
      static_cast<std::int64_t>(tuning.copy_block) + 1, tuning));
  EXPECT_FALSE(byteput::asks_room_past_end(file, 0, kMiB, at_offset));
  EXPECT_TRUE(byteput::asks_room_past_end(file, 1, kMiB, at_offset));
  EXPECT_FALSE(byteput::asks_room_past_end(file, kMiB, 1, shared_end));
  // Huge pages for a device written past its cache in the ranges' block,
  // not for one block of it.
  CopyPlan large =
      plan_whole(regular_file(64 * kMiB), device(64 * kMiB, 512), 0, 64 * kMiB,
                 {{0, 64 * kMiB}}, Sharing{}, kFourProcessors, tuning);
  CopyPlan small =
      plan_whole(regular_file(kMiB), device(64 * kMiB, 512), 0, 64 << 10,
                 {{0, 64 << 10}}, Sharing{}, kFourProcessors, tuning);
  EXPECT_TRUE(large.huge_pages);
  EXPECT_FALSE(small.huge_pages);
}

// An append at an end shared with other programs, and a copy into a
// filesystem that stores writes late, go in one stream: the first
// through the buffers in the ranges' block, every byte written (holes
// too), no room reserved; the second flushed as it goes.
TEST(PlanTest, SharedEndAndLateStoresGoInOneStream) {
  const byteput::Tuning tuning;
  CopyPlan shared =
      plan_whole(regular_file(128 * kMiB), regular_file(kMiB), kMiB, 128 * kMiB,
                 {{0, kMiB}, {100 * kMiB, 101 * kMiB}}, Sharing{},
                 kFourProcessors, tuning, byteput::Placement::kAtSharedEnd);
  ASSERT_EQ(shared.steps.size(), 1U);
  ASSERT_EQ(shared.steps[0].runs.size(), 1U);
  EXPECT_EQ(shared.steps[0].runs[0].size, 128 * kMiB);
  EXPECT_EQ(shared.steps[0].runs[0].mover, byteput::Mover::kBuffers);
  EXPECT_EQ(shared.block, tuning.range_block);
  EXPECT_EQ(shared.room_ahead, 0);
  EXPECT_FALSE(shared.growth_end);
  EXPECT_FALSE(shared.length_at_end);

  FileFacts late = regular_file(kMiB);
  late.stores_late = true;
  CopyPlan stored =
      plan_whole(regular_file(128 * kMiB), late, kMiB, 128 * kMiB,
                 {{0, 128 * kMiB}}, Sharing{}, kFourProcessors, tuning);
  ASSERT_EQ(stored.steps.size(), 1U);
  EXPECT_EQ(stored.steps[0].runs.size(), 1U);
  EXPECT_EQ(stored.confirm_every, tuning.confirm_every);
  EXPECT_EQ(plan_whole(regular_file(kMiB), regular_file(kMiB), 0, kMiB,
                       {{0, kMiB}}, Sharing{}, kFourProcessors, tuning)
                .confirm_every,
            0);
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
