// Every way of copying, forced inside the test process, must give the same
// output, status and bytes as the others.
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "copy.h"
#include "copy_cases.h"
#include "support.h"

namespace byteput_test {
namespace {

using byteput::CopyMethod;

class CopyMethodTest
    : public ::testing::TestWithParam<std::tuple<Method, CopyCase>> {
 protected:
  ScratchFolder scratch_;
  ForcedCopyMethod method_{std::get<0>(GetParam()).method};
};

TEST_P(CopyMethodTest, SameResultWhicheverWayCopies) {
  const CopyCase& c = std::get<1>(GetParam());
  make_case_files();
  expect_outcome(c, run_in_process(c.arguments));
}

std::string method_and_case(
    const ::testing::TestParamInfo<std::tuple<Method, CopyCase>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyMethodTest,
                         ::testing::Combine(::testing::ValuesIn(copy_methods()),
                                            ::testing::ValuesIn(copy_cases())),
                         method_and_case);

}  // namespace
}  // namespace byteput_test
