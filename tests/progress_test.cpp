// The progress line and the summary fitted to a terminal's width: the
// figures that matter least go first, whole, and a figure is never cut.
#include "progress.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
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
  const byteput::ProgressFigures copying{36 * kMiB, 64 * kMiB, 2450,
                                         false,     0,         std::nullopt};
  const byteput::ProgressFigures ended{1024 * kMiB, 1024 * kMiB, 7100,
                                       false,       0,           std::nullopt};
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
  const byteput::ProgressFigures into_cache{
      2048 * kMiB, 4096 * kMiB, 2000, false, 1024 * kMiB, std::nullopt};
  EXPECT_EQ(fitted(byteput::progress_line, into_cache, 0),
            "byteput: 2.0 GiB of 4.0 GiB (50%), 1.0 GiB/s, 3.0 s left");
}

// The line's rate is the last seconds': a producer that slows from 50 to
// 10 MiB/s is seen at 10 once the window has passed, and the time left
// goes by it; the rate since the start (30 MiB/s here) would say half.
TEST(ProgressTest, RateAndTimeLeftFollowARateThatChanges) {
  byteput::RecentRate recent;
  std::int64_t done = 0;
  std::int64_t at_ms = 0;
  recent.add(at_ms, done);
  struct Expected {
    std::int64_t at_ms;
    std::optional<double> rate;
  };
  const Expected seen[] = {{750, std::nullopt},
                           {8000, 50.0 * kMiB},
                           {10000, 34.0 * kMiB},
                           {13000, 10.0 * kMiB}};
  std::size_t next = 0;
  while (next < std::size(seen)) {
    at_ms += 250;
    done += (at_ms <= 8000 ? 50 : 10) * kMiB / 4;
    recent.add(at_ms, done);
    if (at_ms != seen[next].at_ms) continue;
    SCOPED_TRACE(at_ms);
    std::optional<double> rate = recent.rate();
    ASSERT_EQ(rate.has_value(), seen[next].rate.has_value());
    if (rate) {
      EXPECT_DOUBLE_EQ(*rate, *seen[next].rate);
    }
    ++next;
  }
  byteput::ProgressFigures figures{done,  520 * kMiB, at_ms,
                                   false, 0,          recent.rate()};
  EXPECT_EQ(fitted(byteput::progress_line, figures, 0),
            "byteput: 450.0 MiB of 520.0 MiB (86%), 10.0 MiB/s, 7.0 s left");
}

}  // namespace
}  // namespace byteput_test
