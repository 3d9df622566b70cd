// Files that live in memory, behind the tool's system interface: a test
// puts them here by name, runs the tool through it, and reads them back,
// without a disk, alike on every platform. Each file is a regular file
// (with holes where the test gives its runs of data), a device of its
// bytes' size, or a stream read in order; the system's hints do nothing,
// and its kernel copies and zeroing in place work where a test says the
// file's filesystem has them. Every call is recorded by name, in order, so
// that a test can see what the tool asked of the system. What it asks of
// the system besides files (its output, the clock, threads, memory) goes
// to the system's own Io.
#ifndef BYTEPUT_TESTS_MEMORY_IO_H_
#define BYTEPUT_TESTS_MEMORY_IO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "file_io.h"
#include "proxy_io.h"

namespace byteput_test {

// The system that a MemoryIo's calls for other than files go to (the
// standard output and error, the clock, threads and memory): a base of its
// own, so that it is there before the proxy that forwards to it.
struct SystemBeneath {
  byteput::CopyControl control;
  byteput::SystemIo system{control};
};

class MemoryIo final : private SystemBeneath, public ProxyIo {
 public:
  MemoryIo() : ProxyIo(system) {}

  struct MemoryFile {
    std::string bytes;
    byteput::FileKind kind = byteput::FileKind::kRegular;
    // The runs of data of a regular file; holes lie between them. All of
    // it is data where none are given.
    std::optional<std::vector<byteput::Extent>> data;
    bool open_elsewhere = false;  // another program has it open
    // How the tool holds its end once it took it (own_end); a test makes
    // another program want it, or have it.
    byteput::EndHold end = byteput::EndHold::kLost;
    // Its filesystem, as FUSE's, may tell no holes and stores writes late.
    bool through_fuse = false;
    // No byte of it fits past this: a write there, or a length past it,
    // fails for want of space, as on a filesystem that keeps no holes.
    std::optional<std::int64_t> room;
    // Its filesystem copies its bytes in the kernel, zeroes a range in
    // place, and allocates ahead of a growing file (XFS); the ranges that
    // the tool freed of what was allocated.
    bool kernel_copies = false;
    byteput::Zeroing zeroing = byteput::Zeroing::kWritten;
    bool allocates_ahead = false;
    std::vector<byteput::Extent> freed;
    // The devices of a stack the system does not show through (LVM, RAID)
    // that it lies on.
    std::vector<byteput::FileIdentity> beneath;
    // What another program that waits for the end of it appends, once the
    // tool gives the end back.
    std::string waiting_to_append;
    std::size_t read = 0;  // how far a stream has been read
  };

  // Puts a regular file, or a stream, under `path`.
  void put(const std::string& path, const std::string& bytes,
           byteput::FileKind kind = byteput::FileKind::kRegular);
  MemoryFile& file_at(const std::string& path) { return files_.at(path); }
  const std::string& contents(const std::string& path) const {
    return files_.at(path).bytes;
  }

  // Another program takes the end of the file at `path` from the tool,
  // which waited too long to give it back, and appends `bytes`.
  void give_end_away(const std::string& path, const std::string& bytes);
  // ... or opens it and waits for the tool to give the end back, then
  // appends `bytes`.
  void want_end(const std::string& path, const std::string& bytes);
  // The identity the file at `path` has when opened.
  byteput::FileIdentity identity_of(const std::string& path) const;

  // The names of the calls made so far, in order.
  std::vector<std::string> calls() const;
  // How many times the call `name` was made.
  std::size_t count(const std::string& name) const;

  byteput::Fault open_for_reading(const char* path,
                                  byteput::File* file) override;
  byteput::Fault open_for_update(const char* path,
                                 byteput::File* file) override;
  void open_for_appends(byteput::File* file) override;
  byteput::Fault lock_for_append(const byteput::File& file,
                                 const std::function<void()>& waiting) override;
  byteput::Fault flush_device(const byteput::File& file) override;
  byteput::Fault close(byteput::File* file) override;
  byteput::Storage storage_of(const byteput::File& file) override;
  byteput::Obstacle make_way_for_writes(const byteput::File& destination,
                                        std::int64_t from, std::int64_t to,
                                        byteput::WayForWrites* way) override;
  bool own_end(const byteput::File& file) override;
  void share_end(const byteput::File& file) override;
  byteput::EndHold end_hold(const byteput::File& file) override;
  std::optional<std::int64_t> room_past_end(const byteput::File& file) override;
  void read_ahead(const byteput::File& file) override;
  byteput::Fault write_back(const byteput::File& file, std::int64_t from,
                            std::int64_t to, bool wait) override;
  std::optional<std::int64_t> cached_in(const byteput::File& file,
                                        std::int64_t from,
                                        std::int64_t to) override;
  std::int64_t dirty_limit() override;
  std::optional<std::int64_t> lease_break_time() override;
  void widen_pipe(const byteput::File& file, std::size_t size) override;
  void use_huge_pages(void* memory, std::size_t size) override;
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
  std::vector<byteput::Extent> data_in(const byteput::File& file,
                                       std::int64_t from, std::int64_t to,
                                       std::size_t most) override;
  bool zero_in_place(const byteput::File& file, std::int64_t from,
                     std::int64_t to) override;
  byteput::Fault flush(const byteput::File& file) override;
  byteput::Result<std::int64_t> length_of(const byteput::File& file) override;
  std::optional<std::int64_t> allocation_of(const byteput::File& file) override;
  byteput::Fault extend_to(const byteput::File& file,
                           std::int64_t length) override;
  byteput::Fault cut_back_to(const byteput::File& file,
                             std::int64_t length) override;
  bool reserve_room(const byteput::File& file, std::int64_t from,
                    std::int64_t to) override;
  void release_room(const byteput::File& file, std::int64_t from,
                    std::int64_t end) override;
  void free_range(const byteput::File& file, std::int64_t from,
                  std::int64_t to) override;
  void take_past_cache(byteput::File* file, bool cached_edges) override;
  bool start_thread(std::thread* thread, std::function<void()> work) override;

 private:
  // Records the call `name`, and holds the files while the caller works
  // on them: ranges side by side call from several threads.
  std::unique_lock<std::mutex> call(const char* name) const;
  // The file that `file`'s handle opened.
  MemoryFile& opened(const byteput::File& file);
  byteput::Fault open(const char* path, byteput::File* file);

  std::map<std::string, MemoryFile> files_;
  std::vector<MemoryFile*> handles_;  // by handle, less kFirstHandle
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

}  // namespace byteput_test

#endif  // BYTEPUT_TESTS_MEMORY_IO_H_
