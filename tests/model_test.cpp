// Random copies, each checked byte for byte against the rule: the bytes
// before the offset and behind offset + count stay, the range between takes
// the source's first count bytes, and the length becomes the larger of the
// old length and offset + count. Refused copies change nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "support.h"

namespace byteput_test {
namespace {

// Rounds for each copy method, not for all of them together.
constexpr int kRounds = 150;

// Sizes around the copy buffer's, where block boundaries fall.
std::int64_t random_size(std::mt19937_64& random) {
  // A quarter of the sizes stay below 16 and a quarter below 4096; cases 2 and 3 share the
  // default, so half range up to 399999. Zero can come up, which covers empty files.
  switch (random() % 4) {
    case 0:
      return static_cast<std::int64_t>(random() % 16);
    case 1:
      return static_cast<std::int64_t>(random() % 4096);
    default:
      return static_cast<std::int64_t>(random() % 400000);
  }
}

// Includes both ends. The + 1 also keeps a limit of 0 from dividing by zero; `limit` must not be
// negative.
std::int64_t random_up_to(std::mt19937_64& random, std::int64_t limit) {
  return static_cast<std::int64_t>(random() %
                                   static_cast<std::uint64_t>(limit + 1));
}

// One copy to try: the files' contents beforehand, and the arguments as source name, destination
// name, offset and, in some rounds, a count.
struct Round {
  bool same_file;
  std::string source;
  std::string destination;
  std::vector<std::string> arguments;
};

// Everything random comes from the one generator, so adding or reordering draws changes what a
// given seed replays.
Round random_round(std::mt19937_64& random, unsigned seed) {
  Round round;
  round.same_file = random() % 4 == 0;
  round.destination =
      pattern(static_cast<std::size_t>(random_size(random)), seed);
  round.source =
      round.same_file
          ? round.destination
          : pattern(static_cast<std::size_t>(random_size(random)), seed + 1);
  auto length = [](const std::string& s) {
    return static_cast<std::int64_t>(s.size());
  };

  // Mostly copies that pass the checks, now and then one byte too far.
  std::int64_t offset = random() % 6 == 0
                            ? -1 - random_up_to(random, 100)
                            : random_up_to(random, length(round.destination) +
                                                       (random() % 10 == 0));
  // The offset is -1 to -101 in one round of six. Otherwise it lies from 0 to the destination's
  // length, where one time in ten the limit is a byte higher: 101 can then come up for 100 bytes.
  round.arguments = {"s", round.same_file ? "s" : "d", std::to_string(offset)};
  // A third of the rounds leave the count out, which stands for the whole source.
  if (random() % 3 != 0) {
    round.arguments.push_back(std::to_string(
        random_up_to(random, length(round.source) + (random() % 10 == 0))));
  }
  return round;
}

// What the rule says the destination holds afterwards, or false when the
// copy must be refused.
bool expected_destination(const Round& round, std::string* result,
                          std::int64_t* count, std::int64_t* offset) {
  *offset = std::stoll(round.arguments[2]);
  // Any negative offset means the old end, so -1 and -57 both append.
  if (*offset < 0)
    *offset = static_cast<std::int64_t>(round.destination.size());
  *count = round.arguments.size() == 4
               ? std::stoll(round.arguments[3])
               : static_cast<std::int64_t>(round.source.size());
  // An offset equal to the length passes, as it appends. On refusal `result` stays untouched.
  if (*offset > static_cast<std::int64_t>(round.destination.size()) ||
      *count > static_cast<std::int64_t>(round.source.size())) {
    return false;
  }
  *result = round.destination;
  // Offset 8 and count 5 on 10 bytes end at 13, so the result grows to 13; offset 2 and count 3
  // end at 5 and the length stays 10.
  auto end = static_cast<std::size_t>(*offset + *count);
  if (result->size() < end) result->resize(end);
  // Takes the bytes from the untouched source string, so an overlapping copy within one file
  // expects the old bytes: "abcdef" with offset 2 and count 4 becomes "ababcd", not "ababab".
  result->replace(static_cast<std::size_t>(*offset),
                  static_cast<std::size_t>(*count), round.source, 0,
                  static_cast<std::size_t>(*count));
  return true;
}

class ModelTest : public ::testing::TestWithParam<Method> {};

TEST_P(ModelTest, RandomCopiesFollowTheRule) {
  unsigned seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (run again with BYTEPUT_TEST_SEED set to it)");
  std::mt19937_64 random(seed);

  for (int i = 0; i < kRounds; ++i) {
    ScratchFolder scratch;
    Round round = random_round(random, seed + static_cast<unsigned>(i));
    write_file("s", round.source);
    // In a same-file round "s" serves as both, and no "d" is written.
    if (!round.same_file) write_file("d", round.destination);
    SCOPED_TRACE("round " + std::to_string(i) + ": source " +
                 std::to_string(round.source.size()) + " B, destination " +
                 std::to_string(round.destination.size()) + " B, arguments " +
                 round.arguments[2] +
                 (round.arguments.size() == 4 ? " " + round.arguments[3] : "") +
                 (round.same_file ? ", same file" : ""));

    ToolRun result = run_in_process(round.arguments, GetParam().tuning);
    std::string expected;
    std::int64_t count = 0;
    std::int64_t offset = 0;
    const std::string& destination = round.same_file ? "s" : "d";
    if (expected_destination(round, &expected, &count, &offset)) {
      // Expects the resolved numbers: for an offset of -1 the line must give the old length.
      ASSERT_EQ(body_of(result.output), injected_line(count, offset));
      ASSERT_EQ(result.status, 0);
      // Compares inside ASSERT_TRUE because ASSERT_EQ would print both contents, which can be
      // hundreds of thousands of bytes.
      ASSERT_TRUE(read_file(destination) == expected) << "destination differs";
    } else {
      ASSERT_NE(result.status, 0) << result.output;
      // Holds for same-file rounds too, as both strings start out equal there.
      ASSERT_TRUE(read_file(destination) == round.destination)
          << "refused copy wrote";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, ModelTest,
                         ::testing::ValuesIn(copy_methods()), NameOf{});

}  // namespace
}  // namespace byteput_test
