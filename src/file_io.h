// Everything the copy engine asks of the system, behind one interface:
// SystemIo, the platform's own (file_linux.cpp, file_win32.cpp), for a
// run of the tool; and in tests a fake that fails where a test says. Each
// call is one of the system's, made once: it may do less than asked, and
// a failure is a Fault with the system's code. A call that a signal interrupts
// is made again, unless the run's control asks the copy to stop.
#ifndef BYTEPUT_FILE_IO_H_
#define BYTEPUT_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "control.h"
#include "file.h"
#include "tuning.h"

namespace byteput {

class Io {
 public:
  virtual ~Io() = default;

  // Opening, the lock of an append, a device's last flush and closing, as
  // file.h describes them: open_for_reading, open_for_update,
  // open_for_appends, lock_for_append, flush_device, close_file.
  virtual Fault open_for_reading(const char* path, File* file) = 0;
  virtual Fault open_for_update(const char* path, File* file) = 0;
  virtual void open_for_appends(File* file) = 0;
  virtual Fault lock_for_append(const File& file,
                                const std::function<void()>& waiting) = 0;
  virtual Fault flush_device(const File& file) = 0;
  virtual Fault close(File* file) = 0;

  // What the system tells of storage, and the hints it takes, as file.h
  // describes them.
  virtual Storage storage_of(const File& file) = 0;
  virtual Obstacle make_way_for_writes(const File& destination,
                                       std::int64_t from, std::int64_t to,
                                       WayForWrites* way) = 0;
  virtual bool own_end(const File& file) = 0;
  virtual void share_end(const File& file) = 0;
  virtual EndHold end_hold(const File& file) = 0;
  virtual std::optional<std::int64_t> room_past_end(const File& file) = 0;
  virtual void read_ahead(const File& file) = 0;
  virtual std::optional<std::int64_t> cached_in(const File& file,
                                                std::int64_t from,
                                                std::int64_t to) = 0;
  virtual std::int64_t dirty_limit() = 0;
  virtual std::optional<std::int64_t> lease_break_time() = 0;
  virtual void widen_pipe(const File& file, std::size_t size) = 0;
  virtual void use_huge_pages(void* memory, std::size_t size) = 0;

  // One read or write at `position`, which may do less than asked; a read
  // at the end of the file does nothing, with `error` 0.
  virtual IoResult read_once(const File& file, std::int64_t position,
                             void* buffer, std::size_t size) = 0;
  virtual IoResult write_once(const File& file, std::int64_t position,
                              const void* buffer, std::size_t size) = 0;
  // ... through the file's handle through the system's cache
  // (File::cached).
  virtual IoResult write_once_cached(const File& file, std::int64_t position,
                                     const void* buffer, std::size_t size) = 0;

  // One write at the file's end, wherever other writers have moved it,
  // as one step that no other append divides; `*at` is where its bytes
  // began. It may do less than asked.
  virtual IoResult append_once(const File& file, const void* buffer,
                               std::size_t size, std::int64_t* at) = 0;

  // Reads whatever the next read delivers, up to `size` bytes, from a
  // file read in order (a stream, or a file whose holes are found in what
  // it delivers); `done` is 0 at its end. Waiting for the bytes, it ends
  // with a stopped fault once the copy is asked to stop, also just before
  // the wait began (on Windows, with the bytes).
  virtual IoResult read_next(const File& file, void* buffer,
                             std::size_t size) = 0;

  // Copies up to `size` bytes from `from` in `source` to `to` in
  // `destination` with `mover`, one of the kernel's; returns how many
  // arrived before the system stopped, refused or was interrupted. Never
  // reports an error itself: whatever is left goes to the next mover, and
  // the buffers find and name the fault. Where the system has no such
  // mover, nothing is copied.
  virtual std::int64_t copy_in_kernel(Mover mover, const File& source,
                                      std::int64_t from,
                                      const File& destination, std::int64_t to,
                                      std::int64_t size) = 0;

  // The first `most` runs of data at most in bytes [from, to) of a regular
  // file, in order; the holes that the system keeps lie between them.
  // Where it tells no holes, all of it is one run.
  virtual std::vector<Extent> data_in(const File& file, std::int64_t from,
                                      std::int64_t to, std::size_t most) = 0;

  // Makes bytes [from, to) of the file read as zeros, keeping what is
  // allocated there allocated; on a device, [from, to) covers whole
  // sectors. False where the system cannot, and nothing changed: the
  // caller writes the zeros.
  virtual bool zero_in_place(const File& file, std::int64_t from,
                             std::int64_t to) = 0;

  // Waits until the filesystem has stored every byte written to the
  // file: the fault where it failed some, none when it holds them all.
  virtual Fault flush(const File& file) = 0;

  // The file's length as it is now, measured as when it opened: a
  // regular file's size, a device's size in bytes.
  virtual Result<std::int64_t> length_of(const File& file) = 0;
  // The bytes its filesystem holds allocated for a regular file; none
  // where the system does not tell.
  virtual std::optional<std::int64_t> allocation_of(const File& file) = 0;

  // Grows a regular file to `length`, its new bytes holes that read as
  // zeros; or shortens it to `length` where it is longer, freeing what lay
  // past it.
  virtual Fault extend_to(const File& file, std::int64_t length) = 0;
  virtual Fault cut_back_to(const File& file, std::int64_t length) = 0;

  // Lets the system allocate the room that writes of bytes [from, to)
  // will need past a regular file's end; the length stays as it is until
  // the bytes arrive. False where the system refuses, for want of space or
  // because it cannot.
  virtual bool reserve_room(const File& file, std::int64_t from,
                            std::int64_t to) = 0;
  // Frees the room past the file's present end, and past byte `from`, up
  // to byte `end` that no write has used; the length and every byte stay
  // as they are.
  virtual void release_room(const File& file, std::int64_t from,
                            std::int64_t end) = 0;
  // Frees what the filesystem allocated in bytes [from, to) of a regular
  // file, which then read as zeros; the length stays as it is.
  virtual void free_range(const File& file, std::int64_t from,
                          std::int64_t to) = 0;

  // Lets reads and writes of a device pass by the system's cache: faster
  // where several writes are in flight, and the one way that two names of
  // one storage see each other's writes. From then on the device takes
  // whole sectors only, which read_at and write_at see to. With
  // `cached_edges`, the pages that a write covers in part go through the
  // cache instead, as they are: the system then orders them with every
  // other writer of those pages, where a sector read, changed and written
  // back by the tool would lose another's write into it. Nothing changes
  // where the system or the device cannot.
  virtual void take_past_cache(File* file, bool cached_edges) = 0;

  // Starts `work` on a thread of its own in `thread`; false where no
  // thread can be had.
  virtual bool start_thread(std::thread* thread,
                            std::function<void()> work) = 0;
};

// The platform's, for a run that `control` follows.
class SystemIo final : public Io {
 public:
  explicit SystemIo(const CopyControl& control) : control_(control) {}

  Fault open_for_reading(const char* path, File* file) override;
  Fault open_for_update(const char* path, File* file) override;
  void open_for_appends(File* file) override;
  Fault lock_for_append(const File& file,
                        const std::function<void()>& waiting) override;
  Fault flush_device(const File& file) override;
  Fault close(File* file) override;
  Storage storage_of(const File& file) override;
  Obstacle make_way_for_writes(const File& destination, std::int64_t from,
                               std::int64_t to, WayForWrites* way) override;
  bool own_end(const File& file) override;
  void share_end(const File& file) override;
  EndHold end_hold(const File& file) override;
  std::optional<std::int64_t> room_past_end(const File& file) override;
  void read_ahead(const File& file) override;
  std::optional<std::int64_t> cached_in(const File& file, std::int64_t from,
                                        std::int64_t to) override;
  std::int64_t dirty_limit() override;
  std::optional<std::int64_t> lease_break_time() override;
  void widen_pipe(const File& file, std::size_t size) override;
  void use_huge_pages(void* memory, std::size_t size) override;

  IoResult read_once(const File& file, std::int64_t position, void* buffer,
                     std::size_t size) override;
  IoResult write_once(const File& file, std::int64_t position,
                      const void* buffer, std::size_t size) override;
  IoResult write_once_cached(const File& file, std::int64_t position,
                             const void* buffer, std::size_t size) override;
  IoResult append_once(const File& file, const void* buffer, std::size_t size,
                       std::int64_t* at) override;
  IoResult read_next(const File& file, void* buffer, std::size_t size) override;
  std::int64_t copy_in_kernel(Mover mover, const File& source,
                              std::int64_t from, const File& destination,
                              std::int64_t to, std::int64_t size) override;
  std::vector<Extent> data_in(const File& file, std::int64_t from,
                              std::int64_t to, std::size_t most) override;
  bool zero_in_place(const File& file, std::int64_t from,
                     std::int64_t to) override;
  Fault flush(const File& file) override;
  Result<std::int64_t> length_of(const File& file) override;
  std::optional<std::int64_t> allocation_of(const File& file) override;
  Fault extend_to(const File& file, std::int64_t length) override;
  Fault cut_back_to(const File& file, std::int64_t length) override;
  bool reserve_room(const File& file, std::int64_t from,
                    std::int64_t to) override;
  void release_room(const File& file, std::int64_t from,
                    std::int64_t end) override;
  void free_range(const File& file, std::int64_t from,
                  std::int64_t to) override;
  void take_past_cache(File* file, bool cached_edges) override;
  bool start_thread(std::thread* thread, std::function<void()> work) override;

 private:
  const CopyControl& control_;
};

// Reads `size` bytes from `position` on, fewer only at the end of the file
// or on an error; on a device that takes whole sectors only, the sectors
// that the range covers in part are read whole (file_io.cpp).
IoResult read_at(Io& io, const File& file, std::int64_t position, void* buffer,
                 std::size_t size);

// Writes all `size` bytes at `position`, fewer only on an error; on a
// device that takes whole sectors only, the bytes around the range in the
// sectors that it covers in part are kept (file_io.cpp).
IoResult write_at(Io& io, const File& file, std::int64_t position,
                  const void* buffer, std::size_t size);

// Where the bytes of an append that shares the file's end went: from
// `first` on, and up to `end`, with `others` bytes of other programs'
// appends between them.
struct Landing {
  std::int64_t first = -1;  // -1 before the first byte
  std::int64_t end = -1;
  std::int64_t others = 0;

  // The copy's bytes [at, at + size) have landed.
  void add(std::int64_t at, std::int64_t size);
};

// Writes all `size` bytes at the file's end, a block as one step where
// the system can, fewer only on an error, and adds where they went to
// `landing`.
IoResult append_all(Io& io, const File& file, const void* buffer,
                    std::size_t size, Landing* landing);

}  // namespace byteput

#endif  // BYTEPUT_FILE_IO_H_
