#include "number.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using byteput_test::operator<<;

struct NumberCase {
  // cppcheck-suppress unusedStructMember ; read through NameOf
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* text;
  std::int64_t expected;  // starting from 42, so that "unchanged" shows
};

class ReadNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumberTest, ReadsLikeStrtollWithBaseZero) {
  std::int64_t value = 42;
  byteput::read_number(GetParam().text, &value);
  EXPECT_EQ(value, GetParam().expected) << "text: \"" << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadNumberTest,
    ::testing::Values(
        NumberCase{"Zero", "0", 0}, NumberCase{"Decimal", "256", 256},
        NumberCase{"Hexadecimal", "0x10", 16},
        NumberCase{"HexadecimalCapitalX", "0X1f", 31},
        NumberCase{"HexadecimalMixedCase", "0xAbC", 0xabc},
        NumberCase{"NegativeHexadecimal", "-0x10", -16},
        NumberCase{"PlusSign", "+7", 7}, NumberCase{"MinusOne", "-1", -1},
        NumberCase{"Octal", "010", 8},
        NumberCase{"NoOctalDigitEndsAfterZero", "08", 0},
        NumberCase{"PrefixWithoutDigits", "0x", 0},
        NumberCase{"PrefixThenNoHexDigit", "0xg", 0},
        NumberCase{"NegativeZero", "-0", 0},
        NumberCase{"OctalPermissions", "0777", 511},
        NumberCase{"HexDigitsWithoutPrefix", "0ff", 0},
        NumberCase{"NoExponent", "1e3", 1}, NumberCase{"TwoSigns", "+-1", 42},
        NumberCase{"LeadingBlanks", "  12", 12},
        NumberCase{"LeadingTabAndNewline", "\t\n12", 12},
        NumberCase{"StopsAtSuffix", "12kB", 12},
        NumberCase{"StopsAtBlank", "1 2", 1}, NumberCase{"Letters", "abc", 42},
        NumberCase{"Empty", "", 42}, NumberCase{"SignAlone", "-", 42},
        NumberCase{"XWithoutZero", "x10", 42},
        NumberCase{"BlankAlone", " ", 42},
        NumberCase{"PastThirtyOneBits", "2147483648", 2147483648},
        NumberCase{"PastThirtyTwoBits", "0x100000000", 4294967296},
        NumberCase{"Largest", "9223372036854775807", INT64_MAX},
        NumberCase{"OnePastLargest", "9223372036854775808", INT64_MAX},
        NumberCase{"FarPastLargest", "99999999999999999999", INT64_MAX},
        NumberCase{"Smallest", "-9223372036854775808", INT64_MIN},
        NumberCase{"FarPastSmallest", "-99999999999999999999", INT64_MIN},
        NumberCase{"NegativeLargest", "-9223372036854775807", -INT64_MAX},
        NumberCase{"LargestHexadecimal", "0x7fffffffffffffff", INT64_MAX},
        NumberCase{"OnePastLargestHexadecimal", "0x8000000000000000",
                   INT64_MAX},
        NumberCase{"SmallestHexadecimal", "-0x8000000000000000", INT64_MIN},
        NumberCase{"OnePastSmallestHexadecimal", "-0x8000000000000001",
                   INT64_MIN},
        NumberCase{"PastLargestOctal", "01777777777777777777777", INT64_MAX},
        NumberCase{"FarPastLargestHexadecimal", "0xffffffffffffffffff",
                   INT64_MAX}),
    byteput_test::NameOf{});

}  // namespace
