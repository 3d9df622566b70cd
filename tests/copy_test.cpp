// Every way of copying, asked for with a Tuning inside the test process,
// must give the same output, status and bytes as the others.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "support.h"

namespace byteput_test {
namespace {

// A case of a table, copied in one of the ways the tests ask of the tool,
// in a fresh folder.
template <class Case>
class WayTest : public ::testing::TestWithParam<std::tuple<Method, Case>> {
 protected:
  ScratchFolder scratch_;
  const byteput::Tuning& tuning_ = std::get<0>(this->GetParam()).tuning;
};

using CopyWayTest = WayTest<CopyCase>;

TEST_P(CopyWayTest, SameResultWhicheverWayCopies) {
  const CopyCase& c = std::get<1>(GetParam());
  make_case_files();
  expect_outcome(c, run_in_process(c.arguments, tuning_));
}

std::string method_and_case(
    const ::testing::TestParamInfo<std::tuple<Method, CopyCase>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         std::get<1>(info.param).name;
}

// Every way, and ranges side by side in blocks of a byte and ranges of
// two, so that the table's short cases are split as a long copy is.
std::vector<Method> case_methods() {
  std::vector<Method> methods = copy_methods();
  byteput::Tuning in_short_ranges;
  in_short_ranges.mover = byteput::Mover::kBuffers;
  in_short_ranges.copy_block = 1;
  in_short_ranges.range_block = 2;
  in_short_ranges.parallel_least = 2;
  methods.push_back({"short_ranges", in_short_ranges});
  return methods;
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyWayTest,
                         ::testing::Combine(::testing::ValuesIn(case_methods()),
                                            ::testing::ValuesIn(copy_cases())),
                         method_and_case);

// Copies far larger than the pipe and the buffer, at offsets and counts
// that fall on no block boundary, byte for byte: a block moved to the wrong
// place shows here.
struct LargeCase {
  const char* name;
  std::size_t source_size;
  std::size_t destination_size;  // 0: the source is copied onto itself
  std::int64_t offset;           // negative: the destination's end
  std::int64_t count;            // negative: the whole source
};

std::ostream& operator<<(std::ostream& out, const LargeCase& c) {
  return out << c.name;
}

using LargeCopyTest = WayTest<LargeCase>;

TEST_P(LargeCopyTest, EveryByteLandsInPlace) {
  const LargeCase& c = std::get<1>(GetParam());
  const std::string source = pattern(c.source_size, 21);
  const bool same_file = c.destination_size == 0;
  const std::string before =
      same_file ? source : pattern(c.destination_size, 22);
  write_file("s", source);
  if (!same_file) write_file("d", before);
  const char* destination = same_file ? "s" : "d";
  std::vector<std::string> arguments = {"s", destination,
                                        std::to_string(c.offset)};
  if (c.count >= 0) arguments.push_back(std::to_string(c.count));

  ToolRun result = run_in_process(arguments, tuning_);
  std::size_t offset =
      c.offset < 0 ? before.size() : static_cast<std::size_t>(c.offset);
  std::size_t count =
      c.count < 0 ? source.size() : static_cast<std::size_t>(c.count);
  std::string expected = before;
  expected.resize(std::max(before.size(), offset + count));
  expected.replace(offset, count, source, 0, count);
  EXPECT_EQ(body_of(result.output),
            injected_line(static_cast<std::int64_t>(count),
                          static_cast<std::int64_t>(offset)));
  EXPECT_TRUE(read_file(destination) == expected) << "destination differs";
}

// clang-format off
const LargeCase kLargeCases[] = {
    {"grows_from_unaligned_offset", (5 << 20) + 3, (3 << 20) + 17, 1048577,
     4194301},
    {"inside_at_odd_offset", (5 << 20) + 3, 9 << 20, 12345, -1},
    {"appended", (3 << 20) + 1, (1 << 20) + 7, -1, -1},
    {"above_the_parallel_threshold", (40 << 20) + 5, 41 << 20, 4097, -1},
    {"same_file_moved_up_and_grown", (5 << 20) + 3, 0, 131073, -1},
    {"same_file_moved_up_by_one", (3 << 20) + 5, 0, 1, (3 << 20) + 4},
    {"same_file_moved_up_in_ranges", (5 << 20) + 3, 0, (1 << 20) + 64, -1},
    {"same_file_moved_up_unaligned", (5 << 20) + 3, 0, (1 << 20) + 1,
     (4 << 20) + 7},
    {"same_file_moved_down", (3 << 20) + 5, 0, 0, (2 << 20) + 9},
    {"same_file_appended", (2 << 20) + 11, 0, -1, -1},
};
// clang-format on

std::string method_and_large_case(
    const ::testing::TestParamInfo<std::tuple<Method, LargeCase>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeCopyTest,
                         ::testing::Combine(::testing::ValuesIn(copy_methods()),
                                            ::testing::ValuesIn(kLargeCases)),
                         method_and_large_case);

}  // namespace
}  // namespace byteput_test
