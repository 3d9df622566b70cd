#include "progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "output.h"

namespace byteput {
namespace {

using Clock = std::chrono::steady_clock;

// Lock-free, so that a signal handler may touch them.
std::atomic<bool> stop{false};
std::atomic<std::int64_t> done{0};
std::atomic<std::int64_t> total_bytes{-1};
std::atomic<std::int64_t> started_ms{0};
std::atomic<bool> flushing{false};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Clock::now().time_since_epoch())
      .count();
}

ProgressFigures figures_now(bool time_left) {
  ProgressFigures figures;
  figures.done = done.load();
  figures.total = total_bytes.load();
  figures.elapsed_ms = now_ms() - started_ms.load();
  figures.flushing = flushing.load();
  figures.time_left = time_left;
  return figures;
}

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

// The line on a terminal, rewritten in place by a thread of its own.
class TerminalLine {
 public:
  void start() {
    if (!error_is_terminal()) return;
    ended_ = false;
    shown_ = 0;
    try {
      thread_ = std::thread([this] { keep_up(); });
    } catch (const std::exception&) {
      // Without a thread the copy goes on unwatched.
    }
  }

  void end() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    woken_.notify_one();
    thread_.join();
    if (shown_ > 0) erase();
  }

 private:
  // Shown after a second, four times a second at most.
  static constexpr auto kFirst = std::chrono::seconds(1);
  static constexpr auto kEvery = std::chrono::milliseconds(250);

  void keep_up() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (woken_.wait_for(lock, kFirst, [this] { return ended_; })) return;
    do {
      show();
    } while (!woken_.wait_for(lock, kEvery, [this] { return ended_; }));
  }

  void show() {
    char line[160];
    line[0] = '\r';
    std::size_t length =
        1 + progress_line(figures_now(true), line + 1, sizeof line - 1);
    // Blanks over what is left of a longer line before.
    std::size_t shown = length;
    while (shown < shown_ && shown < sizeof line) line[shown++] = ' ';
    write_error(line, shown);
    shown_ = length;
  }

  void erase() const {
    char blank[160];
    std::size_t size = std::min(shown_ + 1, sizeof blank - 1);
    std::memset(blank, ' ', size);
    blank[0] = '\r';
    blank[size] = '\r';
    write_error(blank, size + 1);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;
  std::size_t shown_ = 0;
};

TerminalLine terminal;

}  // namespace

void request_stop() { stop = true; }

bool stop_requested() { return stop.load(std::memory_order_relaxed); }

void start_progress(std::int64_t total) {
  total_bytes = total;
  done = 0;
  started_ms = now_ms();
  terminal.start();
}

void add_progress(std::int64_t bytes) {
  done.fetch_add(bytes, std::memory_order_relaxed);
}

void progress_flushing() { flushing = true; }

void end_progress() { terminal.end(); }

void report_progress() {
  char line[160];
  std::size_t length = progress_line(figures_now(false), line, sizeof line - 1);
  line[length] = '\n';
  write_error(line, length + 1);
}

std::size_t progress_line(const ProgressFigures& figures, char* text,
                          std::size_t size) {
  Text line{text, text + size};
  line.add("byteput: ");
  line.add_bytes(static_cast<double>(figures.done));
  if (figures.total >= 0) {
    line.add(" of ");
    line.add_bytes(static_cast<double>(figures.total));
    line.add(" (");
    double share = figures.total == 0 ? 1.0
                                      : static_cast<double>(figures.done) /
                                            static_cast<double>(figures.total);
    line.add_number(static_cast<std::uint64_t>(share * 100));
    line.add("%)");
  }
  if (figures.flushing) {
    line.add(", flushing the device");
    return static_cast<std::size_t>(line.at - text);
  }
  double seconds =
      static_cast<double>(std::max<std::int64_t>(figures.elapsed_ms, 1)) / 1000;
  double rate = static_cast<double>(figures.done) / seconds;
  line.add(", ");
  line.add_bytes(rate);
  line.add("/s");
  if (figures.time_left && figures.total >= 0 && rate >= 1) {
    double left = static_cast<double>(figures.total - figures.done) / rate;
    line.add(", ");
    if (left < 100) {
      line.add_number(static_cast<std::uint64_t>(std::llround(left)));
      line.add(" s left");
    } else {
      line.add_number(static_cast<std::uint64_t>(std::llround(left / 60)));
      line.add(" min left");
    }
  }
  return static_cast<std::size_t>(line.at - text);
}

}  // namespace byteput
