// What a running copy and the person who started it share: the stop they
// ask for, and how far the copy has come, which the progress line reads.
// The run owns it and passes it down; the entry's signal handlers reach
// it too, so every member is lock-free.
#ifndef BYTEPUT_CONTROL_H_
#define BYTEPUT_CONTROL_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

namespace byteput {

// How far a copy has come.
struct ProgressFigures {
  std::int64_t done = 0;
  std::optional<std::int64_t> total;  // none for a stream without a count
  std::int64_t elapsed_ms = 0;        // since the copy started
  bool flushing = false;
  // Bytes written that may still wait in the system's cache for the
  // flush at the end: the time left counts them too.
  std::int64_t to_flush = 0;
  // Bytes a second over the last few seconds, where they were followed:
  // the rate and the time left go by it, so that they follow a rate that
  // changes. Else they go by the rate since the start.
  std::optional<double> recent_rate;
};

class CopyControl {
 public:
  // Asks the copy to stop at its next block. Safe in a signal handler.
  void request_stop() { stop_.store(true); }
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

  // The copy gives up reading its stream (its writes failed): a wait for
  // the stream's bytes ends as at a stop, while the copy's ending stays
  // its own.
  void abandon_reads() { reads_abandoned_.store(true); }
  bool reads_abandoned() const { return reads_abandoned_.load(); }

  // The copy of `total` bytes (none where a stream's length is not known
  // in advance) starts at `now_ms` on a steady clock, or untimed where it
  // is over before a line would show: its figures take no time.
  void start(std::optional<std::int64_t> total,
             std::optional<std::int64_t> now_ms) {
    total_ = total.value_or(kUnknown);
    done_ = 0;
    started_ms_ = now_ms.value_or(kUntimed);
  }

  // `bytes` more have arrived.
  void add(std::int64_t bytes) {
    done_.fetch_add(bytes, std::memory_order_relaxed);
  }
  std::int64_t done() const { return done_.load(); }

  // The bytes have all been written, and the tool waits for the device to
  // hold them.
  void flushing() { flushing_ = true; }

  // The copy writes a device through the system's cache, which holds up
  // to `bytes` of dirty pages before it makes the writers wait: that much
  // of what was written may still have to reach the device at the end.
  void flushes_at_end(std::int64_t bytes) { cached_most_ = bytes; }

  // Safe in a signal handler.
  ProgressFigures figures(std::int64_t now_ms) const {
    std::int64_t total = total_.load();
    std::int64_t arrived = done_.load();
    std::int64_t started = started_ms_.load();
    return {arrived,
            total == kUnknown ? std::nullopt : std::optional(total),
            started == kUntimed ? 0 : now_ms - started,
            flushing_.load(),
            std::min(arrived, cached_most_.load()),
            std::nullopt};
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> reads_abandoned_{false};
  std::atomic<std::int64_t> done_{0};
  // An atomic holds no optional: a total that no copy has marks none.
  static constexpr std::int64_t kUnknown = -1;
  std::atomic<std::int64_t> total_{kUnknown};
  static constexpr std::int64_t kUntimed = -1;
  std::atomic<std::int64_t> started_ms_{kUntimed};
  std::atomic<bool> flushing_{false};
  std::atomic<std::int64_t> cached_most_{0};
};

}  // namespace byteput

#endif  // BYTEPUT_CONTROL_H_
