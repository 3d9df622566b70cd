// The system's calls with the faults that no real file shows on demand: a
// write that takes nothing, a write that fails at a chosen position, a
// read that fails after some calls, reads and writes that do less than
// asked, a thread or memory that cannot be had, a stop asked for at a
// chosen place, opens, locks, flushes and closes that fail. Every call a
// test has not armed a fault for goes to the Io beneath: the system's, or files
// in memory (memory_io.h), which need no disk.
#ifndef BYTEPUT_TESTS_FAKE_IO_H_
#define BYTEPUT_TESTS_FAKE_IO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "file_io.h"
#include "proxy_io.h"

namespace byteput_test {

class FakeIo final : public ProxyIo {
 public:
  FakeIo(byteput::CopyControl& control, byteput::Io& beneath)
      : ProxyIo(beneath), control_(control) {}

  // How many more calls go through before every later one fails; negative
  // while disarmed.
  int writes_until_nothing_is_written = -1;
  int reads_until_failure = -1;
  // ... before every later flush of a filesystem that stores writes late
  // fails with an I/O error (Io::flush).
  int flushes_until_failure = -1;
  int threads_until_refused = -1;
  // ... before every later take of memory for bytes on their way is
  // refused.
  int buffers_until_none = -1;
  // A take of memory for more bytes than this is refused, as a memory
  // limit refuses large buffers and grants small ones; 0 for any.
  std::size_t most_memory = 0;
  // A write that covers this destination position fails with
  // `write_error`, or asks the copy to stop first; negative while
  // disarmed. A kernel copy stops short of them, so that the buffers meet
  // them.
  std::int64_t write_fails_at = -1;
  int write_error = byteput::kErrorNoSpace;
  std::int64_t stop_asked_at = -1;
  // The first write, of whichever range, asks the copy to stop first.
  std::atomic<bool> stop_at_first_write{false};
  // A write that covers this destination position runs `meanwhile` first:
  // another program's doing during the copy. An append covers the bytes
  // from the end the file has when it is made.
  std::int64_t meanwhile_at = -1;
  std::function<void()> meanwhile;
  // ... or runs `after_write` once the write that covers it has gone
  // through: another program's doing between two of the copy's blocks.
  std::int64_t after_write_at = -1;
  std::function<void()> after_write;
  // At this call that asks how the tool holds an append's end (0 for the
  // first), `given_away` runs first: another program takes the end before
  // the copy's first write. Negative while disarmed.
  std::atomic<int> end_holds_until_given_away{-1};
  std::function<void()> given_away;
  // The open of this path fails with `open_error`; the lock of an append,
  // the flush of the destination and its close fail with theirs (the file
  // is closed all the same), where they are not 0.
  std::string open_fails_for;
  int open_error = 0;
  int lock_error = 0;
  int flush_error = 0;
  int close_error = 0;
  // A cut back of the destination fails with this, where it is not 0,
  // and cuts nothing: a full Btrfs refuses it so.
  int cut_back_error = 0;
  // The clock reads this, and each flush takes `flush_takes_ms` on it,
  // where it is not negative; else the clock is the Io's beneath.
  std::atomic<std::int64_t> clock_ms{-1};
  std::int64_t flush_takes_ms = 0;
  // Each read and write does at most this much; 0 for all that is asked.
  std::size_t most_per_call = 0;
  // The bytes of room past a file's end that the tool asked for, where
  // the system reserves them or not.
  std::atomic<std::int64_t> reserved{0};

  byteput::Fault open_for_reading(const char* path,
                                  byteput::File* file) override;
  byteput::Fault open_for_update(const char* path,
                                 byteput::File* file) override;
  byteput::Fault lock_for_append(const byteput::File& file,
                                 const std::function<void()>& waiting) override;
  byteput::Fault flush_device(const byteput::File& file) override;
  byteput::Fault close(byteput::File* file) override;
  byteput::EndHold end_hold(const byteput::File& file) override;
  byteput::IoResult read_once(const byteput::File& file, std::int64_t position,
                              void* buffer, std::size_t size) override;
  byteput::IoResult write_once(const byteput::File& file, std::int64_t position,
                               const void* buffer, std::size_t size) override;
  byteput::IoResult write_once_cached(const byteput::File& file,
                                      std::int64_t position, const void* buffer,
                                      std::size_t size) override;
  byteput::IoResult append_once(const byteput::File& file, const void* buffer,
                                std::size_t size, std::int64_t* at) override;
  byteput::IoResult read_next(const byteput::File& file, void* buffer,
                              std::size_t size) override;
  std::int64_t copy_in_kernel(byteput::Mover mover, const byteput::File& source,
                              std::int64_t from,
                              const byteput::File& destination, std::int64_t to,
                              std::int64_t size) override;
  byteput::Fault flush(const byteput::File& file) override;
  byteput::Fault cut_back_to(const byteput::File& file,
                             std::int64_t length) override;
  bool reserve_room(const byteput::File& file, std::int64_t from,
                    std::int64_t to) override;
  bool start_thread(std::thread* thread, std::function<void()> work) override;
  void* take_memory(std::size_t size, std::size_t alignment) override;
  std::int64_t now_ms() override;

 private:
  // A write of [position, position + size): what it may do of it, or a
  // fault.
  byteput::IoResult write(const byteput::File& file, std::int64_t position,
                          const void* buffer, std::size_t size, bool cached);
  std::size_t limited(std::size_t size) const;

  byteput::CopyControl& control_;
};

}  // namespace byteput_test

#endif  // BYTEPUT_TESTS_FAKE_IO_H_
