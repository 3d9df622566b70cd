/*
 * Puts a test's armed faults in front of another Io. An override first looks at the public fields
 * the test has set, then returns the chosen error, runs a hook, asks for a stop or does less than
 * asked; otherwise the call goes on beneath, and its result comes back. Both kinds of positional
 * write meet in one helper, while appends and kernel copies apply their own smaller set of checks.
 * Counters and hooks keep their state between calls, so a test that runs the tool repeatedly must
 * set them back itself.
 */
#include "fake_io.h"

#include <algorithm>
#include <utility>

#include "support.h"

namespace byteput_test {
namespace {

// Counts down to 0 and stays there, so the fault lasts: from 2, two calls pass (2, 1, 0), and the
// third and all later ones fail until the test resets the counter.
bool fault_is_due(int* calls_left) {
  if (*calls_left < 0) return false;
  if (*calls_left == 0) return true;
  --*calls_left;
  return false;
}

// Half-open: position 10 with size 4 covers 10 to 13, not 14. An empty range covers nothing, nor
// does any range cover a negative, disarmed position.
bool covers(std::int64_t position, std::int64_t size, std::int64_t at) {
  return at >= 0 && position <= at && at < position + size;
}

}  // namespace

byteput::Fault FakeIo::open_for_reading(const char* path, byteput::File* file) {
  if (open_fails_for == path) return byteput::Fault::system(open_error);
  return ProxyIo::open_for_reading(path, file);
}

byteput::Fault FakeIo::open_for_update(const char* path, byteput::File* file) {
  if (open_fails_for == path) return byteput::Fault::system(open_error);
  return ProxyIo::open_for_update(path, file);
}

byteput::Fault FakeIo::lock_for_append(const byteput::File& file,
                                       const std::function<void()>& waiting) {
  if (lock_error != 0) return byteput::Fault::system(lock_error);
  return beneath_.lock_for_append(file, waiting);
}

byteput::Fault FakeIo::flush_device(const byteput::File& file) {
  if (flush_error != 0) return byteput::Fault::system(flush_error);
  return beneath_.flush_device(file);
}

byteput::Fault FakeIo::close(byteput::File* file) {
  // Closes beneath before the injected error replaces the answer, so that closes still match
  // opens.
  byteput::Fault fault = beneath_.close(file);
  return close_error != 0 ? byteput::Fault::system(close_error) : fault;
}

// `fetch_sub` yields the value before the subtraction: 0 fires at this call, 2 at the third. The
// counter then goes negative, so the hook runs once, and before the question, whose answer can
// reflect it.
byteput::EndHold FakeIo::end_hold(const byteput::File& file) {
  // Ranges side by side ask from their own threads: one of them counts
  // down to 0.
  if (end_holds_until_given_away.fetch_sub(1) == 0) given_away();
  return beneath_.end_hold(file);
}

std::size_t FakeIo::limited(std::size_t size) const {
  return most_per_call == 0 ? size : std::min(size, most_per_call);
}

byteput::IoResult FakeIo::read_once(const byteput::File& file,
                                    std::int64_t position, void* buffer,
                                    std::size_t size) {
  // Shares its counter with `read_next`.
  if (fault_is_due(&reads_until_failure))
    return {0, byteput::Fault::system(kReadFault)};
  return beneath_.read_once(file, position, buffer, limited(size));
}

byteput::IoResult FakeIo::write(const byteput::File& file,
                                std::int64_t position, const void* buffer,
                                std::size_t size, bool cached) {
  // An empty write neither uses up the count nor meets the fault.
  if (size > 0 && fault_is_due(&writes_until_nothing_is_written)) return {};
  auto length = static_cast<std::int64_t>(size);
  // Tests the whole length asked for, before `limited` cuts it: with `most_per_call` 4093, a write
  // of 8192 at 0 still fails for position 5000.
  if (covers(position, length, write_fails_at))
    return {0, byteput::Fault::system(write_error)};
  if (covers(position, length, meanwhile_at)) meanwhile();
  // The exchange lets one of several parallel writes claim the first-write stop. That write itself
  // still goes through.
  if (covers(position, length, stop_asked_at) ||
      (size > 0 && stop_at_first_write.exchange(false))) {
    control_.request_stop();
  }
  size = limited(size);
  byteput::IoResult put =
      cached ? beneath_.write_once_cached(file, position, buffer, size)
             : beneath_.write_once(file, position, buffer, size);
  // Goes by the bytes really written, so a short write that ends before the position does not run
  // the hook.
  if (covers(position, put.done, after_write_at)) after_write();
  return put;
}

byteput::IoResult FakeIo::write_once(const byteput::File& file,
                                     std::int64_t position, const void* buffer,
                                     std::size_t size) {
  return write(file, position, buffer, size, false);
}

byteput::IoResult FakeIo::write_once_cached(const byteput::File& file,
                                            std::int64_t position,
                                            const void* buffer,
                                            std::size_t size) {
  return write(file, position, buffer, size, true);
}

byteput::IoResult FakeIo::append_once(const byteput::File& file,
                                      const void* buffer, std::size_t size,
                                      std::int64_t* at) {
  if (size > 0 && fault_is_due(&writes_until_nothing_is_written)) return {};
  // An append covers the bytes from the file's end on.
  auto length = static_cast<std::int64_t>(size);
  // Taken before `meanwhile` runs, so the stop below is judged by the old end even if the hook
  // appends.
  std::int64_t end = beneath_.length_of(file).value;
  if (covers(end, length, meanwhile_at)) meanwhile();
  if (covers(end, length, stop_asked_at)) control_.request_stop();
  return beneath_.append_once(file, buffer, limited(size), at);
}

byteput::IoResult FakeIo::read_next(const byteput::File& file, void* buffer,
                                    std::size_t size) {
  if (fault_is_due(&reads_until_failure))
    return {0, byteput::Fault::system(kReadFault)};
  return beneath_.read_next(file, buffer, limited(size));
}

std::int64_t FakeIo::copy_in_kernel(byteput::Mover mover,
                                    const byteput::File& source,
                                    std::int64_t from,
                                    const byteput::File& destination,
                                    std::int64_t to, std::int64_t size) {
  // Each cut narrows the range for the next: to 0, size 100, with positions 60 and 30 leaves 60,
  // then 30. A position equal to `to` leaves 0.
  for (std::int64_t at : {write_fails_at, stop_asked_at}) {
    if (covers(to, size, at)) size = at - to;
  }
  return beneath_.copy_in_kernel(mover, source, from, destination, to, size);
}

std::int64_t FakeIo::now_ms() {
  return clock_ms >= 0 ? clock_ms.load() : beneath_.now_ms();
}

byteput::Fault FakeIo::flush(const byteput::File& file) {
  // The clock moves before the flush beneath, and also for a flush that then fails.
  if (clock_ms >= 0) clock_ms += flush_takes_ms;
  // Made all the same: what fails is the filesystem's answer.
  byteput::Fault flushed = beneath_.flush(file);
  if (fault_is_due(&flushes_until_failure)) {
    return byteput::Fault::system(byteput::kErrorNothingWritten);
  }
  return flushed;
}

byteput::Fault FakeIo::cut_back_to(const byteput::File& file,
                                   std::int64_t length) {
  if (cut_back_error != 0) return byteput::Fault::system(cut_back_error);
  return beneath_.cut_back_to(file, length);
}

bool FakeIo::reserve_room(const byteput::File& file, std::int64_t from,
                          std::int64_t to) {
  reserved += to - from;
  return beneath_.reserve_room(file, from, to);
}

bool FakeIo::start_thread(std::thread* thread, std::function<void()> work) {
  if (fault_is_due(&threads_until_refused)) return false;
  return beneath_.start_thread(thread, std::move(work));
}

void* FakeIo::take_memory(std::size_t size, std::size_t alignment) {
  // Counted before the size check, so a take refused as too large uses up a call as well. A size
  // equal to `most_memory` is still granted.
  if (fault_is_due(&buffers_until_none)) return nullptr;
  if (most_memory > 0 && size > most_memory) return nullptr;
  return beneath_.take_memory(size, alignment);
}

}  // namespace byteput_test
