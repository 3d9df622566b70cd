#include "fake_io.h"

#include <algorithm>
#include <utility>

#include "support.h"

namespace byteput_test {
namespace {

bool fault_is_due(int* calls_left) {
  if (*calls_left < 0) return false;
  if (*calls_left == 0) return true;
  --*calls_left;
  return false;
}

bool covers(std::int64_t position, std::int64_t size, std::int64_t at) {
  return at >= 0 && position <= at && at < position + size;
}

}  // namespace

byteput::Fault FakeIo::open_for_reading(const char* path, byteput::File* file) {
  if (open_fails_for == path) return byteput::Fault::system(open_error);
  return beneath_.open_for_reading(path, file);
}

byteput::Fault FakeIo::open_for_update(const char* path, byteput::File* file) {
  if (open_fails_for == path) return byteput::Fault::system(open_error);
  return beneath_.open_for_update(path, file);
}

void FakeIo::open_for_appends(byteput::File* file) {
  beneath_.open_for_appends(file);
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
  byteput::Fault fault = beneath_.close(file);
  return close_error != 0 ? byteput::Fault::system(close_error) : fault;
}

// What the system tells of storage, and its hints, as the Io beneath
// gives them.
byteput::Storage FakeIo::storage_of(const byteput::File& file) {
  return beneath_.storage_of(file);
}

byteput::Obstacle FakeIo::make_way_for_writes(const byteput::File& destination,
                                              std::int64_t from,
                                              std::int64_t to,
                                              byteput::WayForWrites* way) {
  return beneath_.make_way_for_writes(destination, from, to, way);
}

bool FakeIo::own_end(const byteput::File& file) {
  return beneath_.own_end(file);
}

void FakeIo::share_end(const byteput::File& file) { beneath_.share_end(file); }

byteput::EndHold FakeIo::end_hold(const byteput::File& file) {
  // Ranges side by side ask from their own threads: one of them counts
  // down to 0.
  if (end_holds_until_given_away.fetch_sub(1) == 0) given_away();
  return beneath_.end_hold(file);
}

std::optional<std::int64_t> FakeIo::room_past_end(const byteput::File& file) {
  return beneath_.room_past_end(file);
}

void FakeIo::read_ahead(const byteput::File& file) {
  beneath_.read_ahead(file);
}

std::optional<std::int64_t> FakeIo::cached_in(const byteput::File& file,
                                              std::int64_t from,
                                              std::int64_t to) {
  return beneath_.cached_in(file, from, to);
}

std::int64_t FakeIo::dirty_limit() { return beneath_.dirty_limit(); }

std::optional<std::int64_t> FakeIo::lease_break_time() {
  return beneath_.lease_break_time();
}

void FakeIo::widen_pipe(const byteput::File& file, std::size_t size) {
  beneath_.widen_pipe(file, size);
}

void FakeIo::use_huge_pages(void* memory, std::size_t size) {
  beneath_.use_huge_pages(memory, size);
}

std::size_t FakeIo::limited(std::size_t size) const {
  return most_per_call == 0 ? size : std::min(size, most_per_call);
}

byteput::IoResult FakeIo::read_once(const byteput::File& file,
                                    std::int64_t position, void* buffer,
                                    std::size_t size) {
  if (fault_is_due(&reads_until_failure))
    return {0, byteput::Fault::system(kReadFault)};
  return beneath_.read_once(file, position, buffer, limited(size));
}

byteput::IoResult FakeIo::write(const byteput::File& file,
                                std::int64_t position, const void* buffer,
                                std::size_t size, bool cached) {
  if (size > 0 && fault_is_due(&writes_until_nothing_is_written)) return {};
  auto length = static_cast<std::int64_t>(size);
  if (covers(position, length, write_fails_at))
    return {0, byteput::Fault::system(write_error)};
  if (covers(position, length, meanwhile_at)) meanwhile();
  if (covers(position, length, stop_asked_at) ||
      (size > 0 && stop_at_first_write.exchange(false))) {
    control_.request_stop();
  }
  size = limited(size);
  byteput::IoResult put =
      cached ? beneath_.write_once_cached(file, position, buffer, size)
             : beneath_.write_once(file, position, buffer, size);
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
  for (std::int64_t at : {write_fails_at, stop_asked_at}) {
    if (covers(to, size, at)) size = at - to;
  }
  return beneath_.copy_in_kernel(mover, source, from, destination, to, size);
}

std::vector<byteput::Extent> FakeIo::data_in(const byteput::File& file,
                                             std::int64_t from, std::int64_t to,
                                             std::size_t most) {
  return beneath_.data_in(file, from, to, most);
}

bool FakeIo::zero_in_place(const byteput::File& file, std::int64_t from,
                           std::int64_t to) {
  return beneath_.zero_in_place(file, from, to);
}

byteput::Fault FakeIo::flush(const byteput::File& file) {
  // Made all the same: what fails is the filesystem's answer.
  byteput::Fault flushed = beneath_.flush(file);
  if (fault_is_due(&flushes_until_failure)) {
    return byteput::Fault::system(byteput::kErrorNothingWritten);
  }
  return flushed;
}

byteput::Result<std::int64_t> FakeIo::length_of(const byteput::File& file) {
  return beneath_.length_of(file);
}

std::optional<std::int64_t> FakeIo::allocation_of(const byteput::File& file) {
  return beneath_.allocation_of(file);
}

byteput::Fault FakeIo::extend_to(const byteput::File& file,
                                 std::int64_t length) {
  return beneath_.extend_to(file, length);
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

void FakeIo::release_room(const byteput::File& file, std::int64_t from,
                          std::int64_t end) {
  beneath_.release_room(file, from, end);
}

void FakeIo::free_range(const byteput::File& file, std::int64_t from,
                        std::int64_t to) {
  beneath_.free_range(file, from, to);
}

void FakeIo::take_past_cache(byteput::File* file, bool cached_edges) {
  beneath_.take_past_cache(file, cached_edges);
}

bool FakeIo::start_thread(std::thread* thread, std::function<void()> work) {
  if (fault_is_due(&threads_until_refused)) return false;
  return beneath_.start_thread(thread, std::move(work));
}

}  // namespace byteput_test
