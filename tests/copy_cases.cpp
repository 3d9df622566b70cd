/*
 * Holds the tables that tests of the tool run through, one of command lines with their expected
 * results and one of ways to copy, with the helpers that set up and check a case. make_case_files
 * has to run before the tool, since the cases name its files relative to the current directory.
 * expect_outcome then compares the run's result and the files left behind with the case's row.
 */
#include "copy_cases.h"

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "support.h"

namespace byteput_test {

// The expected lines and contents below rest on these lengths, 5 bytes and 10: an append lands at
// offset 10, offset 11 is one past the end, and a count of 6 is one too many.
const char kSource[] = "HELLO";
const char kDestination[] = "0123456789";

// Each row gives a name, the arguments, the line expected, the status before exit_status maps it,
// and the destination's content afterwards. In octal_offset_grows, "010" is read as 8, so eight
// old bytes stay, five follow, and the file grows to 13. Refusals expect kDestination unchanged.
const std::vector<CopyCase>& copy_cases() {
  // One case a line reads best as a table.
  // clang-format off
  static const std::vector<CopyCase> cases = {
      {"whole_source_at_start", {"s", "d", "0"}, injected_line(5, 0), 0,
       "HELLO56789"},
      {"count_at_hex_offset", {"s", "d", "0x2", "3"}, injected_line(3, 2), 0,
       "01HEL56789"},
      {"octal_offset_grows", {"s", "d", "010"}, injected_line(5, 8), 0,
       "01234567HELLO"},
      {"reaching_past_end_grows", {"s", "d", "7"}, injected_line(5, 7), 0,
       "0123456HELLO"},
      {"offset_at_length_appends", {"s", "d", "10"}, injected_line(5, 10), 0,
       "0123456789HELLO"},
      {"negative_offset_appends", {"s", "d", "-1"}, injected_line(5, 10), 0,
       "0123456789HELLO"},
      {"negative_hex_offset_appends", {"s", "d", "-0x10", "2"},
       injected_line(2, 10), 0, "0123456789HE"},
      {"count_equal_to_source", {"s", "d", "1", "5"}, injected_line(5, 1), 0,
       "0HELLO6789"},
      {"count_zero_changes_nothing", {"s", "d", "4", "0"}, injected_line(0, 4),
       0, kDestination},
      {"letters_as_offset_mean_zero", {"s", "d", "abc"}, injected_line(5, 0), 0,
       "HELLO56789"},
      {"text_after_count_ignored", {"s", "d", " 3", "2kB"}, injected_line(2, 3),
       0, "012HE56789"},
      {"offset_one_past_end", {"s", "d", "11"},
       "BYTEPUT ERROR: given offset (11 B) is behind EOF of d\n", -3,
       kDestination},
      {"offset_checked_before_count", {"s", "./d", "11", "99"},
       "BYTEPUT ERROR: given offset (11 B) is behind EOF of ./d\n", -3,
       kDestination},
      {"huge_offset_clamps", {"s", "d", "99999999999999999999"},
       "BYTEPUT ERROR: given offset (9223372036854775807 B) is behind EOF of "
       "d\n",
       -3, kDestination},
      {"count_one_above_source", {"./s", "d", "1", "6"},
       "BYTEPUT ERROR: given count (6 B) is greater than size of ./s\n", -4,
       kDestination},
      {"negative_count", {"s", "d", "0", "-5"},
       "BYTEPUT ERROR: cannot allocate -5 B for copy buffer\n", -5,
       kDestination},
      {"huge_negative_count_clamps", {"s", "d", "0", "-99999999999999999999"},
       "BYTEPUT ERROR: cannot allocate -9223372036854775808 B for copy "
       "buffer\n",
       -5, kDestination},
      {"missing_source", {"missing", "d", "0"},
       "BYTEPUT ERROR: source file missing not exist (or read error)\n", -1,
       kDestination},
      {"missing_destination", {"s", "missing", "0"},
       "BYTEPUT ERROR: destination file missing not exist (or read error)\n",
       -2, kDestination},
      {"both_missing_names_source", {"gone", "missing", "0"},
       "BYTEPUT ERROR: source file gone not exist (or read error)\n", -1,
       kDestination},
      {"comma_belongs_to_name", {"s,", "d,", "0"},
       "BYTEPUT ERROR: source file s, not exist (or read error)\n", -1,
       kDestination},
      {"directory_as_source", {"dir", "d", "0"},
       "BYTEPUT ERROR: source file dir not exist (or read error)\n", -1,
       kDestination},
      {"directory_as_destination", {"s", "dir", "0"},
       "BYTEPUT ERROR: destination file dir not exist (or read error)\n", -2,
       kDestination},
  };
  // clang-format on
  return cases;
}

namespace {

// Sets the mover alone; the other figures keep their defaults.
byteput::Tuning first_mover(byteput::Mover mover) {
  byteput::Tuning tuning;
  tuning.mover = mover;
  return tuning;
}

}  // namespace

const std::vector<Method>& copy_methods() {
  using byteput::Mover;
  // Built once, at the first call, so the reference returned stays good for later callers.
  static const std::vector<Method> methods = [] {
    // Ranges side by side wherever a copy is two blocks long or more.
    byteput::Tuning parallel = first_mover(Mover::kBuffers);
    // With the default block this is 256 KiB in place of 32 MiB, so ranges can be tried on far
    // smaller files. The cast keeps the product in the signed type of the field.
    parallel.parallel_least =
        2 * static_cast<std::int64_t>(parallel.copy_block);
    return std::vector<Method>{
        {"best", byteput::Tuning{}},
        {"copy_file_range", first_mover(Mover::kCopyFileRange)},
        {"splice", first_mover(Mover::kSplice)},
        {"buffered", first_mover(Mover::kBuffers)},
        {"parallel", parallel}};
  }();
  return methods;
}

// The source is compared too, so a run that wrote to the wrong file fails even where its message
// and status are right. EXPECT rather than ASSERT lets the later checks report after an earlier
// one fails.
void expect_outcome(const CopyCase& c, const ToolRun& result) {
  EXPECT_EQ(body_of(result.output), c.line);
  EXPECT_EQ(result.status, exit_status(c.status));
  EXPECT_EQ(read_file("d"), c.destination_after);
  EXPECT_EQ(read_file("s"), kSource);
}

// The directory serves the two cases that pass one as a file. The names "missing", "gone" and "s,"
// must stay absent, as their cases expect a refusal.
void make_case_files() {
  write_file("s", kSource);
  write_file("d", kDestination);
  std::filesystem::create_directory("dir");
}

}  // namespace byteput_test
