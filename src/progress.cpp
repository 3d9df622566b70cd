#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "file_io.h"

namespace byteput {
namespace {

// A text built in place, cut at its end.
struct Text {
  char* at;
  char* end;

  void add(const char* part) {
    for (; *part != '\0' && at < end; ++part) *at++ = *part;
  }
  void add_number(std::uint64_t number) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number > 0);
    while (count > 0 && at < end) *at++ = digits[--count];
  }
  // Seconds as "4.2 s" below a minute, else "3 min 20 s"; past 100
  // minutes, "140 min".
  void add_duration(double seconds) {
    if (seconds < 60) {
      auto tenths = static_cast<std::uint64_t>(std::llround(seconds * 10));
      add_number(tenths / 10);
      add(".");
      add_number(tenths % 10);
      add(" s");
      return;
    }
    auto whole = static_cast<std::uint64_t>(std::llround(seconds));
    add_number(whole / 60);
    add(" min");
    if (whole >= 6000) return;
    add(" ");
    add_number(whole % 60);
    add(" s");
  }

  // Bytes in binary units, with one decimal from KiB on.
  void add_bytes(double bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB",
                                         "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
      add_number(static_cast<std::uint64_t>(bytes));
      add(" B");
      return;
    }
    int unit = -1;
    while (bytes >= 1024 && unit < 5) {
      bytes /= 1024;
      ++unit;
    }
    auto tenths = static_cast<std::uint64_t>(std::llround(bytes * 10));
    add_number(tenths / 10);
    add(".");
    add_number(tenths % 10);
    add(" ");
    add(kUnits[unit]);
  }
};

// Shown after a second, four times a second at most.
constexpr auto kFirst = std::chrono::seconds(1);
constexpr auto kEvery = std::chrono::milliseconds(250);
// The rate that the line shows is the last five seconds': long enough that
// a producer's bursts (gzip's, a network's) do not make the time left
// jump, short enough that it follows a producer that slowed down.
constexpr std::int64_t kRateWindowMs = 5000;
// A rate over less than a second says little: the one since the start
// stands until then.
constexpr std::int64_t kShortestRateMs = 1000;
constexpr std::size_t kLongest = 160;

}  // namespace

void ProgressLine::start() {
  if (!io_.error_is_terminal()) return;
  ended_ = false;
  shown_ = 0;
  // Without a thread the copy goes on unwatched.
  static_cast<void>(io_.start_thread(&thread_, [this] { keep_up(); }));
}

void ProgressLine::end() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  woken_.notify_one();
  thread_.join();
  if (shown_ == 0) return;
  std::size_t width = io_.error_width();
  char line[kLongest];
  line[0] = '\r';
  std::size_t summary = summary_line(control_.figures(io_.now_ms()), width,
                                     line + 1, sizeof line - 2);
  std::size_t length =
      blank_over_rest(line, 1 + summary, width, sizeof line - 1);
  // A summary too wide for the terminal leaves the line blank, not one
  // line more.
  line[length++] = summary > 0 ? '\n' : '\r';
  io_.write_error(line, length);
}

void ProgressLine::keep_up() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (woken_.wait_for(lock, kFirst, [this] { return ended_; })) return;
  do {
    show();
  } while (!woken_.wait_for(lock, kEvery, [this] { return ended_; }));
}

void RecentRate::add(std::int64_t at_ms, std::int64_t done) {
  // The oldest go once a newer one still spans the window.
  while (count_ > 1 &&
         at_ms - samples_[(first_ + 1) % kSamples].at_ms >= kRateWindowMs) {
    first_ = (first_ + 1) % kSamples;
    --count_;
  }
  if (count_ == kSamples) {
    first_ = (first_ + 1) % kSamples;
    --count_;
  }
  samples_[(first_ + count_) % kSamples] = {at_ms, done};
  ++count_;
}

std::optional<double> RecentRate::rate() const {
  if (count_ < 2) return std::nullopt;
  const Sample& oldest = samples_[first_];
  const Sample& newest = samples_[(first_ + count_ - 1) % kSamples];
  std::int64_t span_ms = newest.at_ms - oldest.at_ms;
  if (span_ms < kShortestRateMs) return std::nullopt;
  return static_cast<double>(newest.done - oldest.done) * 1000 /
         static_cast<double>(span_ms);
}

// The width is asked for at each redraw, so that a terminal made narrower
// gets no line that wraps.
void ProgressLine::show() {
  std::size_t width = io_.error_width();
  char line[kLongest];
  line[0] = '\r';
  ProgressFigures figures = control_.figures(io_.now_ms());
  recent_.add(figures.elapsed_ms, figures.done);
  figures.recent_rate = recent_.rate();
  std::size_t length =
      1 + progress_line(figures, width, line + 1, sizeof line - 1);
  io_.write_error(line, blank_over_rest(line, length, width, sizeof line));
  shown_ = length;
}

// Blanks after the `length` bytes of `line` (a carriage return first) over
// what is left of a longer line shown before, within the terminal's
// `width`; returns the new length.
std::size_t ProgressLine::blank_over_rest(char* line, std::size_t length,
                                          std::size_t width,
                                          std::size_t size) const {
  std::size_t blanks_end = std::min(shown_, size);
  if (width > 0) blanks_end = std::min(blanks_end, width);
  for (; length < blanks_end; ++length) line[length] = ' ';
  return length;
}

void report_progress(const CopyControl& control, SystemCalls& io) {
  char line[kLongest];
  std::size_t length =
      progress_line(control.figures(io.now_ms()), 0, line, sizeof line - 1);
  line[length] = '\n';
  io.write_error(line, length + 1);
}

namespace {

// The parts of a line that can be left out where the terminal is narrow.
enum Part : unsigned {
  kName = 1,    // "byteput: "
  kTotal = 2,   // " of 64.0 MiB"
  kRate = 4,    // ", 14.7 MiB/s"
  kLeft = 8,    // ", 2 s left"
  kTaken = 16,  // the summary's " in 4.4 s"
};

// The parts in the order in which a narrow terminal drops them: the rate
// first (the time left says more), then the total (the share stays), the
// name, the time left, and the summary's time taken last. Where not even
// the bytes fit, the line is left out: a figure cut short would mislead.
constexpr unsigned kFits[] = {kName | kTotal | kRate | kLeft | kTaken,
                              kName | kTotal | kLeft | kTaken,
                              kName | kLeft | kTaken,
                              kLeft | kTaken,
                              kTaken,
                              0};

double rate_of(const ProgressFigures& figures) {
  double seconds =
      static_cast<double>(std::max<std::int64_t>(figures.elapsed_ms, 1)) / 1000;
  return static_cast<double>(figures.done) / seconds;
}

std::size_t compose_progress(const ProgressFigures& figures, unsigned parts,
                             char* text, std::size_t size) {
  Text line{text, text + size};
  if ((parts & kName) != 0) line.add("byteput: ");
  line.add_bytes(static_cast<double>(figures.done));
  if (figures.total) {
    if ((parts & kTotal) != 0) {
      line.add(" of ");
      line.add_bytes(static_cast<double>(*figures.total));
    }
    line.add(" (");
    double share = *figures.total == 0
                       ? 1.0
                       : static_cast<double>(figures.done) /
                             static_cast<double>(*figures.total);
    line.add_number(static_cast<std::uint64_t>(share * 100));
    line.add("%)");
  }
  if (figures.flushing) {
    line.add(", flushing the device");
    return static_cast<std::size_t>(line.at - text);
  }
  double rate = figures.recent_rate.value_or(rate_of(figures));
  if ((parts & kRate) != 0 || !figures.total) {
    line.add(", ");
    line.add_bytes(rate);
    line.add("/s");
  }
  if ((parts & kLeft) != 0 && figures.total && rate >= 1) {
    // What the cache still holds goes to the device at the end, at the
    // pace the writes had.
    double left =
        static_cast<double>(*figures.total - figures.done + figures.to_flush) /
        rate;
    line.add(", ");
    line.add_duration(left);
    line.add(" left");
  }
  return static_cast<std::size_t>(line.at - text);
}

std::size_t compose_summary(const ProgressFigures& figures, unsigned parts,
                            char* text, std::size_t size) {
  Text line{text, text + size};
  if ((parts & kName) != 0) line.add("byteput: ");
  line.add_bytes(static_cast<double>(figures.done));
  line.add(" written");
  if ((parts & kTaken) != 0) {
    line.add(" in ");
    line.add_duration(static_cast<double>(figures.elapsed_ms) / 1000);
  }
  if ((parts & kRate) != 0) {
    line.add(", ");
    line.add_bytes(rate_of(figures));
    line.add("/s");
  }
  return static_cast<std::size_t>(line.at - text);
}

// The first of the fits whose line leaves the terminal's last column
// free (a line that reaches it wraps on some terminals); none where none
// does.
std::size_t fitted(std::size_t (*compose)(const ProgressFigures&, unsigned,
                                          char*, std::size_t),
                   const ProgressFigures& figures, std::size_t width,
                   char* text, std::size_t size) {
  for (unsigned parts : kFits) {
    std::size_t length = compose(figures, parts, text, size);
    if (width == 0 || length < width) return length;
  }
  return 0;
}

}  // namespace

std::size_t progress_line(const ProgressFigures& figures, std::size_t width,
                          char* text, std::size_t size) {
  return fitted(compose_progress, figures, width, text, size);
}

std::size_t summary_line(const ProgressFigures& figures, std::size_t width,
                         char* text, std::size_t size) {
  return fitted(compose_summary, figures, width, text, size);
}

}  // namespace byteput
