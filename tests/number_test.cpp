/*
 * Runs byteput::read_number over a table of short texts and compares each result with what strtoll
 * would give for base zero. One parameterised test body serves every row: it starts from a known
 * value, passes its address to the call, then checks the value written and the two facts the
 * returned Reading reports. Rows share no state, so they can run in any order or alone, and a new
 * case needs only a new row.
 */
#include "number.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using byteput_test::operator<<;

// The three expectations are independent of one another. "08" stores 0 but is neither whole nor
// octal, since 8 is no octal digit and reading ends after the zero. A number beyond the range
// still counts as whole.
struct NumberCase {
  // cppcheck-suppress unusedStructMember ; read through NameOf
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* text;
  std::int64_t expected;  // starting from 42, so that "unchanged" shows
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  bool whole;  // the number took all of the text
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  bool octal;  // ... and a leading 0 made it octal
};

class ReadNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumberTest, ReadsLikeStrtollWithBaseZero) {
  // No row's text spells 42, so a row that expects 42 shows that the call left the caller's value
  // alone when it found no number.
  std::int64_t value = 42;
  byteput::Reading reading = byteput::read_number(GetParam().text, &value);
  // EXPECT rather than ASSERT lets the checks below still run after a mismatch, so one failing row
  // shows everything that differs.
  EXPECT_EQ(value, GetParam().expected) << "text: \"" << GetParam().text << '"';
  EXPECT_EQ(reading.whole(), GetParam().whole);
  EXPECT_EQ(reading.octal, GetParam().octal);
}

// Blanks are skipped before a number but end it afterwards: "  12" is whole, "1 2" stops at 1. A
// prefix without digits still yields its zero, so "0x" stores 0, not 42. Octal works out as 0777 =
// 7*64 + 7*8 + 7 = 511. Past either end the value sticks at INT64_MAX or INT64_MIN with whole
// still true, so whole alone does not reveal the clamping.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadNumberTest,
    ::testing::Values(
        NumberCase{"Zero", "0", 0, true, false},
        NumberCase{"Decimal", "256", 256, true, false},
        NumberCase{"Hexadecimal", "0x10", 16, true, false},
        NumberCase{"HexadecimalCapitalX", "0X1f", 31, true, false},
        NumberCase{"HexadecimalMixedCase", "0xAbC", 0xabc, true, false},
        NumberCase{"NegativeHexadecimal", "-0x10", -16, true, false},
        NumberCase{"PlusSign", "+7", 7, true, false},
        NumberCase{"MinusOne", "-1", -1, true, false},
        NumberCase{"Octal", "010", 8, true, true},
        NumberCase{"NoOctalDigitEndsAfterZero", "08", 0, false, false},
        NumberCase{"PrefixWithoutDigits", "0x", 0, false, false},
        NumberCase{"PrefixThenNoHexDigit", "0xg", 0, false, false},
        NumberCase{"NegativeZero", "-0", 0, true, false},
        NumberCase{"OctalPermissions", "0777", 511, true, true},
        NumberCase{"HexDigitsWithoutPrefix", "0ff", 0, false, false},
        NumberCase{"NoExponent", "1e3", 1, false, false},
        NumberCase{"TwoSigns", "+-1", 42, false, false},
        NumberCase{"LeadingBlanks", "  12", 12, true, false},
        NumberCase{"LeadingTabAndNewline", "\t\n12", 12, true, false},
        NumberCase{"StopsAtSuffix", "12kB", 12, false, false},
        NumberCase{"StopsAtBlank", "1 2", 1, false, false},
        NumberCase{"Letters", "abc", 42, false, false},
        NumberCase{"Empty", "", 42, false, false},
        NumberCase{"SignAlone", "-", 42, false, false},
        NumberCase{"XWithoutZero", "x10", 42, false, false},
        NumberCase{"BlankAlone", " ", 42, false, false},
        NumberCase{"PastThirtyOneBits", "2147483648", 2147483648, true, false},
        NumberCase{"PastThirtyTwoBits", "0x100000000", 4294967296, true, false},
        NumberCase{"Largest", "9223372036854775807", INT64_MAX, true, false},
        NumberCase{"OnePastLargest", "9223372036854775808", INT64_MAX, true,
                   false},
        NumberCase{"FarPastLargest", "99999999999999999999", INT64_MAX, true,
                   false},
        NumberCase{"Smallest", "-9223372036854775808", INT64_MIN, true, false},
        NumberCase{"FarPastSmallest", "-99999999999999999999", INT64_MIN, true,
                   false},
        NumberCase{"NegativeLargest", "-9223372036854775807", -INT64_MAX, true,
                   false},
        NumberCase{"LargestHexadecimal", "0x7fffffffffffffff", INT64_MAX, true,
                   false},
        NumberCase{"OnePastLargestHexadecimal", "0x8000000000000000", INT64_MAX,
                   true, false},
        NumberCase{"SmallestHexadecimal", "-0x8000000000000000", INT64_MIN,
                   true, false},
        NumberCase{"OnePastSmallestHexadecimal", "-0x8000000000000001",
                   INT64_MIN, true, false},
        NumberCase{"PastLargestOctal", "01777777777777777777777", INT64_MAX,
                   true, true},
        NumberCase{"FarPastLargestHexadecimal", "0xffffffffffffffffff",
                   INT64_MAX, true, false}),
    byteput_test::NameOf{});

}  // namespace
