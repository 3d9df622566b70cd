#include "number.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

struct NumberCase {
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
        NumberCase{"0", 0}, NumberCase{"256", 256}, NumberCase{"0x10", 16},
        NumberCase{"0X1f", 31}, NumberCase{"0xAbC", 0xabc},
        NumberCase{"-0x10", -16}, NumberCase{"+7", 7}, NumberCase{"-1", -1},
        NumberCase{"010", 8}, NumberCase{"08", 0}, NumberCase{"0x", 0},
        NumberCase{"0xg", 0}, NumberCase{"-0", 0}, NumberCase{"0777", 511},
        NumberCase{"0ff", 0}, NumberCase{"1e3", 1}, NumberCase{"+-1", 42},
        NumberCase{"  12", 12}, NumberCase{"\t\n12", 12},
        NumberCase{"12kB", 12}, NumberCase{"1 2", 1}, NumberCase{"abc", 42},
        NumberCase{"", 42}, NumberCase{"-", 42}, NumberCase{"x10", 42},
        NumberCase{" ", 42}, NumberCase{"2147483648", 2147483648},
        NumberCase{"0x100000000", 4294967296},
        NumberCase{"9223372036854775807", INT64_MAX},
        NumberCase{"9223372036854775808", INT64_MAX},
        NumberCase{"99999999999999999999", INT64_MAX},
        NumberCase{"-9223372036854775808", INT64_MIN},
        NumberCase{"-99999999999999999999", INT64_MIN},
        NumberCase{"-9223372036854775807", -INT64_MAX},
        NumberCase{"0x7fffffffffffffff", INT64_MAX},
        NumberCase{"0x8000000000000000", INT64_MAX},
        NumberCase{"-0x8000000000000000", INT64_MIN},
        NumberCase{"-0x8000000000000001", INT64_MIN},
        NumberCase{"01777777777777777777777", INT64_MAX},
        NumberCase{"0xffffffffffffffffff", INT64_MAX}));

}  // namespace
