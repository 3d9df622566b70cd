// The built program, run as a user runs it: the bytes it prints, its exit
// status and the files' bytes afterwards.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "support.h"

namespace byteput_test {
namespace {

class ToolTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;

  ToolRun run(const std::vector<std::string>& arguments) {
    return run_program(arguments, scratch_.path());
  }
};

class ToolCaseTest : public ToolTest,
                     public ::testing::WithParamInterface<CopyCase> {};

TEST_P(ToolCaseTest, PrintsExitsAndWritesAsExpected) {
  const CopyCase& c = GetParam();
  make_case_files();
  expect_outcome(c, run(c.arguments));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCaseTest, ::testing::ValuesIn(copy_cases()),
                         NameOf{});

// A wrong argument count gets the usage and status 0, and standard error
// says how many were given; no arguments at all ask for the usage. In
// this process, where standard error is caught.
TEST_F(ToolTest, WrongArgumentCountShowsUsageAndSucceeds) {
  const struct {
    std::vector<std::string> arguments;
    const char* errors;
  } cases[] = {
      {{}, ""},
      {{"s"},
       "byteput: 1 argument given where 3 or 4 are expected; nothing was "
       "copied\n"},
      {{"s", "d"},
       "byteput: 2 arguments given where 3 or 4 are expected; nothing was "
       "copied\n"},
      {{"s", "d", "0", "1", "2"},
       "byteput: 5 arguments given where 3 or 4 are expected; nothing was "
       "copied\n"},
      {{"s", "d", "0", "1", "2", "3"},
       "byteput: 6 arguments given where 3 or 4 are expected; nothing was "
       "copied\n"},
  };
  make_case_files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.size());
    ToolRun result = run_in_process(c.arguments, byteput::Tuning{});
    EXPECT_EQ(body_of(result.output), kUsage);
    EXPECT_EQ(notes_beside(result.output, result.errors), c.errors);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file("d"), kDestination);
  }
}

// An offset or count read only in part, or not at all, or as octal for a
// leading 0 where its digits say another number in decimal, is read as
// strtoll reads it, with a line on standard error; so is a number whose
// sign is easy to misread. A number read whole says nothing.
TEST_F(ToolTest, NumbersReadInPartOrAsOctalAreTold) {
  const struct {
    const char* offset;
    const char* count;
    const char* errors;
  } cases[] = {
      {"8K", "1", "byteput: offset '8K' read as 8: reading stopped at 'K'\n"},
      {"0x2OOO", "1",
       "byteput: offset '0x2OOO' read as 2: reading stopped at 'OOO'\n"},
      {"l048576", "1",
       "byteput: offset 'l048576' read as 0: reading stopped at 'l048576'\n"},
      {"1,048,576", "1",
       "byteput: offset '1,048,576' read as 1: reading stopped at "
       "',048,576'\n"},
      {"08192", "1",
       "byteput: offset '08192' read as 0: reading stopped at '8192'\n"},
      {"002000", "1", "byteput: offset '002000' read as octal: 1024\n"},
      {"0", "1 ", "byteput: count '1 ' read as 1: reading stopped at ' '\n"},
      {"0", "", "byteput: count '' read as 0: reading stopped at ''\n"},
      {"4096", "1", ""},
      {"0x1000", "1", ""},
      {"-1", "1", ""},
      {"-0x1", "1", ""},
      {"0", "07", ""},
      // An offset below -1 appends as -1 does, where the last bytes might
      // be expected overwritten; a negative count is no want of memory.
      {"-4", "1",
       "byteput: offset '-4' is negative: the source goes at the end, "
       "offset 8192\n"},
      {"0", "-2",
       "byteput: count -2 is negative: no copy has that size; nothing was "
       "copied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset + std::string(" ") + c.count);
    write_file("s", "X");
    write_file("d", std::string(8192, 'd'));
    ToolRun result =
        run_in_process({"s", "d", c.offset, c.count}, byteput::Tuning{});
    EXPECT_EQ(notes_beside(result.output, result.errors), c.errors);
  }
}

// The build line names the compiler that built the tool and a moment in the
// compiler's formats; with SOURCE_DATE_EPOCH given to the build (and so to
// this test), exactly that moment.
TEST_F(ToolTest, BuildLineShowsCompilerAndBuildMoment) {
  ToolRun result = run({});
  const std::string header =
      result.output.substr(0, result.output.find(kUsage));
  const std::string prefix =
      std::string("\nBYTEPUT " BYTEPUT_VERSION "\nCompiled by GCC ") +
      __VERSION__ + " at ";
  EXPECT_EQ(header.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(std::regex_match(
      header.substr(std::min(prefix.size(), header.size())),
      std::regex(
          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9], [A-Z][a-z][a-z] [ 1-3][0-9] "
          "[0-9]{4}\n\n")))
      << header;
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr) return;
  std::time_t moment = 0;
  std::istringstream(epoch) >> moment;
  const std::tm* utc = std::gmtime(&moment);
  char month[8];
  std::strftime(month, sizeof month, "%b", utc);
  char when[64];
  std::snprintf(when, sizeof when, "%02d:%02d:%02d, %s %2d %d", utc->tm_hour,
                utc->tm_min, utc->tm_sec, month, utc->tm_mday,
                utc->tm_year + 1900);
  EXPECT_EQ(header, prefix + when + "\n\n");
}

// A file larger than the copy buffer copied onto itself, the ranges
// overlapping, must come out as if all of it had been read first.
struct Overlap {
  const char* name;
  const char* spelling;  // how the destination names the source file
  long offset;
  long count;
};

std::ostream& operator<<(std::ostream& out, const Overlap& o) {
  return out << o.name;
}

class OverlapTest : public ToolTest,
                    public ::testing::WithParamInterface<Overlap> {};

TEST_P(OverlapTest, SameFileReadsBeforeWriting) {
  const Overlap& o = GetParam();
  const std::string original = pattern(1000003, 7);
  write_file("f", original);
  std::filesystem::create_hard_link("f", "hard");
  std::error_code no_symlinks;
  std::filesystem::create_symlink("f", "link", no_symlinks);
  if (no_symlinks && std::string(o.spelling) == "link") {
    GTEST_SKIP() << "no symbolic links here";
  }
  ToolRun result =
      run({"f", o.spelling, std::to_string(o.offset), std::to_string(o.count)});
  EXPECT_EQ(body_of(result.output), injected_line(o.count, o.offset));
  std::string expected = original;
  expected.resize(std::max<std::size_t>(
      original.size(), static_cast<std::size_t>(o.offset + o.count)));
  expected.replace(static_cast<std::size_t>(o.offset),
                   static_cast<std::size_t>(o.count), original, 0,
                   static_cast<std::size_t>(o.count));
  EXPECT_EQ(read_file("f"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, OverlapTest,
    ::testing::Values(Overlap{"same_path_small_shift", "f", 5, 1000000},
                      Overlap{"same_path_grows", "f", 300001, 1000003},
                      Overlap{"other_spelling", "./f", 131073, 900000},
                      Overlap{"symlink", "link", 4096, 1000003},
                      Overlap{"hard_link", "hard", 1, 999999},
                      Overlap{"appended_to_itself", "f", 1000003, 1000003}),
    NameOf{});

// A name with a line break must not break the one line: each control
// character shows as "?".
TEST_F(ToolTest, ControlCharactersInNamesAreShownAsQuestionMarks) {
  write_file("s", kSource);
  ToolRun source = run({"no\nsuch\x01", "d", "0"});
  EXPECT_EQ(body_of(source.output),
            "BYTEPUT ERROR: source file no?such? not exist (or read error)\n");
  ToolRun destination = run({"s", "tab\there\x7f", "0"});
  EXPECT_EQ(body_of(destination.output),
            "BYTEPUT ERROR: destination file tab?here? not exist (or read "
            "error)\n");
}

// Nor may a name steer the terminal: C1 controls, as UTF-8 or as the
// single bytes of 8-bit terminals, and every byte that is no part of valid
// UTF-8 show as "?"; valid UTF-8 shows as received. In this process, where
// the names reach the tool as bytes on every platform.
TEST_F(ToolTest, NamesThatWouldSteerTheTerminalAreShownAsQuestionMarks) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"d\xc2\x9b"
       "2K",
       "d?2K"},  // CSI as UTF-8
      {"d\x9b"
       "2K\x85",
       "d?2K?"},                       // CSI and NEL as single bytes
      {"caf\xe9", "caf?"},             // Latin-1
      {"\xed\xa0\x80", "???"},         // a surrogate
      {"\xc0\xaf", "??"},              // an overlong "/"
      {"f\xf4\x90\x80\x80", "f????"},  // past U+10FFFF
      {"f\xe2\x82", "f??"},            // cut short
      {"caf\xc3\xa9\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80",
       "caf\xc3\xa9\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},  // valid
  };
  write_file("s", kSource);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ToolRun result = run_in_process({"s", c.name, "0"}, byteput::Tuning{});
    EXPECT_EQ(body_of(result.output), std::string("BYTEPUT ERROR: destination "
                                                  "file ") +
                                          c.shown +
                                          " not exist (or read error)\n");
  }
}

// A name that looks like a place in a line is printed as received, not
// filled in.
TEST_F(ToolTest, NamesThatLookLikeFieldsArePrintedAsReceived) {
  write_file("s", kSource);
  ToolRun result = run({"s", "d{offset}{count}", "0x10"});
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: destination file d{offset}{count} not exist (or "
            "read error)\n");
}

// Past 4 GiB, where 32-bit positions would wrap; the file stays sparse.
TEST_F(ToolTest, OffsetsPastFourGibibytesInLargeFile) {
  const std::uintmax_t size = std::uintmax_t{5} << 30;
  write_file("s", kSource);
  write_file("d", "");
  std::filesystem::resize_file("d", size);
  ToolRun inside = run({"s", "d", "0x100000010"});
  EXPECT_EQ(body_of(inside.output),
            "5 B has been injected from source file at offset 4294967312 of "
            "destination file\n");
  ToolRun appended = run({"s", "d", "-1", "2"});
  EXPECT_EQ(body_of(appended.output),
            "2 B has been injected from source file at offset 5368709120 of "
            "destination file\n");

  EXPECT_EQ(std::filesystem::file_size("d"), size + 2);
  std::ifstream in("d", std::ios::binary);
  char bytes[8] = {};
  in.seekg(0x10000000F).read(bytes, 7);
  EXPECT_EQ(std::string(bytes, 7), std::string("\0HELLO\0", 7));
  in.seekg(static_cast<std::streamoff>(size - 1)).read(bytes, 3);
  EXPECT_EQ(std::string(bytes, 3), std::string("\0HE", 3));
}

}  // namespace
}  // namespace byteput_test
