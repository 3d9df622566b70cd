// A forwarding base for the tests' Io: every call goes to the Io beneath,
// so that a fake overrides only the calls it changes. A file opened
// through it closes through it, so that a fake sees the close of a file
// that the tool left to close itself.
#ifndef BYTEPUT_TESTS_PROXY_IO_H_
#define BYTEPUT_TESTS_PROXY_IO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_io.h"

namespace byteput_test {

// Puts a test's object between the tool's code and another Io, so that single calls can be
// changed. The overrides hand their arguments to beneath_ and give back its result, faults and
// empty optionals included; only the two opens do more, passing the file through took_over().
// Calls that beneath_ makes on itself don't come back here, so a fake sees just what is asked of
// this object. A virtual added to Io needs a forwarder here too: a pure one would leave this class
// abstract, and one with a body would run Io's version instead of beneath_'s.
class ProxyIo : public byteput::Io {
 public:
  // Keeps a reference, not a copy: `beneath` must outlive this object. It may itself be a ProxyIo,
  // so fakes can be stacked.
  explicit ProxyIo(byteput::Io& beneath) : beneath_(beneath) {}

  // The open beneath runs first, as the argument of took_over(). A fake that opens in some other
  // way has to call took_over() itself, or the file won't be bound to the fake.
  byteput::Fault open_for_reading(const char* path,
                                  byteput::File* file) override {
    return took_over(beneath_.open_for_reading(path, file), file);
  }
  byteput::Fault open_for_update(const char* path,
                                 byteput::File* file) override {
    return took_over(beneath_.open_for_update(path, file), file);
  }
  byteput::Storage storage_of(const byteput::File& file) override {
    return beneath_.storage_of(file);
  }
  byteput::Obstacle make_way_for_writes(const byteput::File& destination,
                                        std::int64_t from, std::int64_t to,
                                        byteput::WayForWrites* way) override {
    return beneath_.make_way_for_writes(destination, from, to, way);
  }
  std::int64_t dirty_limit() override { return beneath_.dirty_limit(); }
  std::optional<std::int64_t> lease_break_time() override {
    return beneath_.lease_break_time();
  }
  unsigned processors() override { return beneath_.processors(); }
  // A fake clock can override this alone, but whatever beneath_ times for itself still goes by its
  // own clock.
  std::int64_t now_ms() override { return beneath_.now_ms(); }
  bool start_thread(std::thread* thread, std::function<void()> work) override {
    // `work` is this function's own object, so moving it on spares a second copy of what it
    // captures.
    return beneath_.start_thread(thread, std::move(work));
  }
  // Pairs with release_memory(): a fake that hands out memory of its own must override both, or
  // beneath_ would be told to release memory it never gave.
  void* take_memory(std::size_t size, std::size_t alignment) override {
    return beneath_.take_memory(size, alignment);
  }
  void release_memory(void* memory, std::size_t alignment) override {
    beneath_.release_memory(memory, alignment);
  }
  void use_huge_pages(void* memory, std::size_t size) override {
    beneath_.use_huge_pages(memory, size);
  }
  byteput::Fault write_output(const std::string& text) override {
    return beneath_.write_output(text);
  }
  bool output_is_error() override { return beneath_.output_is_error(); }
  void write_error(const char* text, std::size_t size) override {
    beneath_.write_error(text, size);
  }
  bool error_is_terminal() override { return beneath_.error_is_terminal(); }
  std::size_t error_width() override { return beneath_.error_width(); }
  // An override that only watches closes must still call this one, or beneath_ never gets to close
  // the file.
  byteput::Fault close(byteput::File* file) override {
    return beneath_.close(file);
  }
  byteput::Fault flush_device(const byteput::File& file) override {
    return beneath_.flush_device(file);
  }
  // Unlike the two opens, this returns no fault and doesn't go through took_over(), so nothing
  // here changes which Io closes the file.
  void open_for_appends(byteput::File* file) override {
    beneath_.open_for_appends(file);
  }
  byteput::Fault lock_for_append(
      const byteput::File& file,
      const std::function<void()>& waiting) override {
    return beneath_.lock_for_append(file, waiting);
  }
  bool own_end(const byteput::File& file) override {
    return beneath_.own_end(file);
  }
  void share_end(const byteput::File& file) override {
    beneath_.share_end(file);
  }
  byteput::EndHold end_hold(const byteput::File& file) override {
    return beneath_.end_hold(file);
  }
  std::optional<std::int64_t> room_past_end(
      const byteput::File& file) override {
    return beneath_.room_past_end(file);
  }
  void read_ahead(const byteput::File& file) override {
    beneath_.read_ahead(file);
  }
  byteput::Fault write_back(const byteput::File& file, std::int64_t from,
                            std::int64_t to, bool wait) override {
    return beneath_.write_back(file, from, to, wait);
  }
  std::optional<std::int64_t> cached_in(const byteput::File& file,
                                        std::int64_t from,
                                        std::int64_t to) override {
    return beneath_.cached_in(file, from, to);
  }
  void widen_pipe(const byteput::File& file, std::size_t size) override {
    beneath_.widen_pipe(file, size);
  }
  // Reads come by two routes, here with a position and in read_next() without one. A fake that
  // counts or spoils reads has to override both.
  byteput::IoResult read_once(const byteput::File& file, std::int64_t position,
                              void* buffer, std::size_t size) override {
    return beneath_.read_once(file, position, buffer, size);
  }
  // One of three write calls, beside write_once_cached() and append_once(). They forward
  // separately, so a fault put into this one leaves the other two working.
  byteput::IoResult write_once(const byteput::File& file, std::int64_t position,
                               const void* buffer, std::size_t size) override {
    return beneath_.write_once(file, position, buffer, size);
  }
  byteput::IoResult write_once_cached(const byteput::File& file,
                                      std::int64_t position, const void* buffer,
                                      std::size_t size) override {
    return beneath_.write_once_cached(file, position, buffer, size);
  }
  byteput::IoResult append_once(const byteput::File& file, const void* buffer,
                                std::size_t size, std::int64_t* at) override {
    return beneath_.append_once(file, buffer, size, at);
  }
  byteput::IoResult read_next(const byteput::File& file, void* buffer,
                              std::size_t size) override {
    return beneath_.read_next(file, buffer, size);
  }
  // The bytes moved here don't pass through this object's read_once() or write_once(), so a fake
  // that must catch every transfer has to override this as well.
  std::int64_t copy_in_kernel(byteput::Mover mover, const byteput::File& source,
                              std::int64_t from,
                              const byteput::File& destination, std::int64_t to,
                              std::int64_t size) override {
    return beneath_.copy_in_kernel(mover, source, from, destination, to, size);
  }
  std::vector<byteput::Extent> data_in(const byteput::File& file,
                                       std::int64_t from, std::int64_t to,
                                       std::size_t most) override {
    return beneath_.data_in(file, from, to, most);
  }
  bool zero_in_place(const byteput::File& file, std::int64_t from,
                     std::int64_t to) override {
    return beneath_.zero_in_place(file, from, to);
  }
  byteput::Fault flush(const byteput::File& file) override {
    return beneath_.flush(file);
  }
  byteput::Result<std::int64_t> length_of(const byteput::File& file) override {
    return beneath_.length_of(file);
  }
  std::optional<std::int64_t> allocation_of(
      const byteput::File& file) override {
    return beneath_.allocation_of(file);
  }
  byteput::Fault extend_to(const byteput::File& file,
                           std::int64_t length) override {
    return beneath_.extend_to(file, length);
  }
  byteput::Fault cut_back_to(const byteput::File& file,
                             std::int64_t length) override {
    return beneath_.cut_back_to(file, length);
  }
  // If a fake answers this without asking beneath_, release_room() still goes down, for room that
  // beneath_ never reserved, unless that is overridden too.
  bool reserve_room(const byteput::File& file, std::int64_t from,
                    std::int64_t to) override {
    return beneath_.reserve_room(file, from, to);
  }
  void release_room(const byteput::File& file, std::int64_t from,
                    std::int64_t end) override {
    beneath_.release_room(file, from, end);
  }
  void free_range(const byteput::File& file, std::int64_t from,
                  std::int64_t to) override {
    beneath_.free_range(file, from, to);
  }
  void take_past_cache(byteput::File* file, bool cached_edges) override {
    beneath_.take_past_cache(file, cached_edges);
  }

 protected:
  // The file that `fault`'s open opened closes through this Io.
  byteput::Fault took_over(byteput::Fault fault, byteput::File* file) {
    // After a failed open the file stays as beneath_ left it, and the fault goes back unchanged.
    if (!fault.failed()) {
      // Copied into a local first, so that the facts handed to opened() don't depend on the file
      // it is changing.
      const byteput::FileFacts facts = file->facts();
      // Handle and facts stay those of the open beneath; only the Io is replaced. With stacked
      // proxies the inner one does this first and the outermost last, so the outermost is the one
      // that closes the file. It must therefore outlive the file.
      file->opened(file->handle, facts, this);
    }
    return fault;
  }

  // Protected, so that a fake can make the real call from inside its override, before or after its
  // own work.
  byteput::Io& beneath_;
};

}  // namespace byteput_test

#endif  // BYTEPUT_TESTS_PROXY_IO_H_
