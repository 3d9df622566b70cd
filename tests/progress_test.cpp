// The progress line and the summary fitted to a terminal's width: the
// figures that matter least go first, whole, and a figure is never cut.
#include "progress.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace byteput_test {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

std::string fitted(std::size_t (*line)(const byteput::ProgressFigures&,
                                       std::size_t, char*, std::size_t),
                   const byteput::ProgressFigures& figures, std::size_t width) {
  char text[160];
  return std::string(text, line(figures, width, text, sizeof text));
}

TEST(ProgressTest, NarrowTerminalsDropWholeFields) {
  const byteput::ProgressFigures copying{36 * kMiB, 64 * kMiB, 2450, false};
  const byteput::ProgressFigures ended{1024 * kMiB, 1024 * kMiB, 7100, false};
  const struct {
    std::size_t width;
    const char* progress;
    const char* summary;
  } cases[] = {
      {0, "byteput: 36.0 MiB of 64.0 MiB (56%), 14.7 MiB/s, 1.9 s left",
       "byteput: 1.0 GiB written in 7.1 s, 144.2 MiB/s"},
      {60, "byteput: 36.0 MiB of 64.0 MiB (56%), 14.7 MiB/s, 1.9 s left",
       "byteput: 1.0 GiB written in 7.1 s, 144.2 MiB/s"},
      {59, "byteput: 36.0 MiB of 64.0 MiB (56%), 1.9 s left",
       "byteput: 1.0 GiB written in 7.1 s, 144.2 MiB/s"},
      {40, "byteput: 36.0 MiB (56%), 1.9 s left",
       "byteput: 1.0 GiB written in 7.1 s"},
      {27, "36.0 MiB (56%), 1.9 s left", "1.0 GiB written in 7.1 s"},
      {24, "36.0 MiB (56%)", "1.0 GiB written"},
      {15, "36.0 MiB (56%)", ""},
      {14, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(fitted(byteput::progress_line, copying, c.width), c.progress);
    EXPECT_EQ(fitted(byteput::summary_line, ended, c.width), c.summary);
  }
}

// Written into a device through the cache, what the cache may still hold
// goes to the device at the end: the time left counts it at the pace so
// far.
TEST(ProgressTest, TimeLeftCountsWhatTheFlushWillWrite) {
  const byteput::ProgressFigures into_cache{2048 * kMiB, 4096 * kMiB, 2000,
                                            false, 1024 * kMiB};
  EXPECT_EQ(fitted(byteput::progress_line, into_cache, 0),
            "byteput: 2.0 GiB of 4.0 GiB (50%), 1.0 GiB/s, 3.0 s left");
}

}  // namespace
}  // namespace byteput_test
