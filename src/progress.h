// How far a running copy has come, told the person who started it: on
// standard error when asked (SIGUSR1), or on a terminal as a line kept up
// to date and, at the end, a summary in its place.
#ifndef BYTEPUT_PROGRESS_H_
#define BYTEPUT_PROGRESS_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "control.h"
#include "file_io.h"

namespace byteput {

// A copy's rate over the last few seconds, from where it was at each line
// shown: a line shows it, so that its rate and time left follow a rate
// that changes.
class RecentRate {
 public:
  // The copy had come `done` bytes far at `at_ms`, later than before.
  void add(std::int64_t at_ms, std::int64_t done);
  // Bytes a second over the samples kept; none over less than a second.
  std::optional<double> rate() const;

 private:
  struct Sample {
    std::int64_t at_ms;
    std::int64_t done;
  };
  static constexpr std::size_t kSamples = 32;
  Sample samples_[kSamples] = {};
  std::size_t first_ = 0;  // the oldest sample kept
  std::size_t count_ = 0;
};

// The line on a terminal for the copy that `control` follows, rewritten in
// place by a thread of its own once the copy has run for a second; where
// standard error is no terminal, nothing. The terminal, the clock and the
// thread are `io`'s.
class ProgressLine {
 public:
  ProgressLine(const CopyControl& control, SystemCalls& io)
      : control_(control), io_(io) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { end(); }

  void start();
  // Where the line was shown, a summary takes its place and stays.
  void end();

 private:
  void keep_up();
  void show();
  std::size_t blank_over_rest(char* line, std::size_t length, std::size_t width,
                              std::size_t size) const;

  const CopyControl& control_;
  SystemCalls& io_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;
  std::size_t shown_ = 0;
  RecentRate recent_;
};

// Writes one line on standard error for the copy that `control` follows:
// the bytes so far, of how many, the rate, the time left. Safe in a signal
// handler where `io`'s calls are.
void report_progress(const CopyControl& control, SystemCalls& io);

// Writes the progress line for `figures` into `text` (without a line end)
// and returns its length; writes no more than `size` bytes. Where `width`
// is not 0, the line leaves that many columns' last one free: the figures
// that matter least go first (the rate, then the total), whole, never in
// part; where not even the bytes fit, the line is empty. Needs no memory
// and no lock, for a signal handler's sake.
std::size_t progress_line(const ProgressFigures& figures, std::size_t width,
                          char* text, std::size_t size);

// The line left in the progress line's place once the copy ends: what was
// written, in how long, at what rate; fitted as progress_line is.
std::size_t summary_line(const ProgressFigures& figures, std::size_t width,
                         char* text, std::size_t size);

}  // namespace byteput

#endif  // BYTEPUT_PROGRESS_H_
