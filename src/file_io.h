// Everything the tool asks of the system, behind one interface, Io, in two
// parts as SQLite's VFS and its file methods: what a call asks of the
// system (SystemCalls: opening, what lies where, the machine's figures,
// the clock, threads, memory, the standard output and error) and what it
// asks of one open file (FileCalls). SystemIo is the platform's own
// (file_linux.cpp and devices_linux.cpp, file_win32.cpp and
// devices_win32.cpp, output_posix.cpp, output_win32.cpp); in tests a fake
// fails where a test says and files live in memory. Each call is one of
// the system's, made once: it may do less than asked, and a failure is a
// Fault with the system's code. A call that a signal interrupts is made
// again, unless the run's control asks the copy to stop.
#ifndef BYTEPUT_FILE_IO_H_
#define BYTEPUT_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buffer.h"
#include "control.h"
#include "facts.h"
#include "fault.h"
#include "file.h"
#include "tuning.h"

namespace byteput {

// What a call asks of the system.
class SystemCalls : public Memory {
 public:
  virtual ~SystemCalls() = default;

  // Opens an existing file for reading. Directories are refused. A name
  // of an open descriptor (/dev/stdin, /dev/fd/N) that cannot be opened
  // again, such as a socket, stands for that descriptor. An open that
  // waits (a named pipe without a writer) ends stopped once the run's
  // control asks for a stop.
  virtual Fault open_for_reading(const char* path, File* file) = 0;
  // Opens an existing file for reading and writing, keeping its bytes;
  // never creates one. Directories are refused. A file that the system
  // lets be written only at its end (append-only) is opened for appends,
  // and its facts say so. An open that waits (another program holds a
  // lease on the file) ends stopped once the run's control asks for it.
  virtual Fault open_for_update(const char* path, File* file) = 0;

  // Where a file's bytes lie (Storage).
  virtual Storage storage_of(const File& file) = 0;
  // Makes way for writes of bytes [from, to) of a device, or finds that it
  // cannot be made. Windows refuses writes into a mounted volume's sectors
  // through its disk: each volume in the way is locked and dismounted while
  // `way` lives, as imaging tools do. Linux writes under a mounted
  // filesystem without a word: a device in use that the writes would reach
  // (the device itself, a partition, a loop device over it, and so on up)
  // is what stands in the way.
  virtual Obstacle make_way_for_writes(const File& destination,
                                       std::int64_t from, std::int64_t to,
                                       WayForWrites* way) = 0;

  // The bytes of dirty pages the system lets build up before it starts to
  // write them back behind the writers; the largest position where it
  // does not tell.
  virtual std::int64_t dirty_limit() = 0;
  // How long, in seconds, the system waits for the tool to give back an
  // end it holds alone once another program wants it, before it gives the
  // end away itself (Linux's lease-break-time); none where it does not
  // tell.
  virtual std::optional<std::int64_t> lease_break_time() = 0;
  // The processors the copy may use; at least one.
  virtual unsigned processors() = 0;
  // Milliseconds on a steady clock. Safe in a signal handler.
  virtual std::int64_t now_ms() = 0;

  // Starts `work` on a thread of its own in `thread`; false where no
  // thread can be had.
  virtual bool start_thread(std::thread* thread,
                            std::function<void()> work) = 0;
  // Memory for bytes on their way is the system's too (Memory,
  // buffer.h).
  // Asks the system to back `size` bytes of memory at `memory` (a multiple
  // of kHugePage at such a multiple) with huge pages; nothing where it has
  // none.
  virtual void use_huge_pages(void* memory, std::size_t size) = 0;

  // Writes `text`, whose lines end in "\n", to standard output, and lets
  // it out at once: a tool stopped by a signal leaves what it printed. A
  // fault where not all of it could be written.
  virtual Fault write_output(const std::string& text) = 0;
  // Whether standard output and error are one file (a terminal that shows
  // both, or 2>&1), where a line written to both would show twice.
  virtual bool output_is_error() = 0;
  // Writes `size` bytes of `text` to standard error as they are. Safe in a
  // signal handler.
  virtual void write_error(const char* text, std::size_t size) = 0;
  // Whether standard error is a terminal, where a line can be rewritten,
  // and its columns now; 0 where it is none or does not tell.
  virtual bool error_is_terminal() = 0;
  virtual std::size_t error_width() = 0;
};

// What a call asks of one open file.
class FileCalls {
 public:
  virtual ~FileCalls() = default;

  // Closes the file; the fault where the system reports one.
  virtual Fault close(File* file) = 0;
  // For a device, waits until the device itself holds every byte written;
  // the fault where it fails them. A regular file's bytes are the system's
  // once written, as with cp and dd: this does nothing.
  virtual Fault flush_device(const File& file) = 0;

  // Opens `file`, open for update, anew for appends only, in place of its
  // open: through FUSE or a network filesystem a write at the end the tool
  // shares goes at the end that the client last saw, over what the
  // server's own writers appended since, unless the daemon or server
  // opened the file for appends too (sshfs kept 13,377 of 15,425 lines
  // that its server appended meanwhile this way, 6,451 of 14,317
  // without). Nothing changes where it cannot be opened so.
  virtual void open_for_appends(File* file) = 0;
  // Takes the tool's exclusive lock on the destination of an append,
  // waiting while another run of the tool holds it, so that appends by the
  // tool at once land one after another; `waiting` is called once, when
  // the wait has lasted a second. The lock covers one byte past the
  // largest position, where no read or write reaches, and is of a kind
  // that a caller's own lock on the file (flock(1), a shell's `flock 9`)
  // does not meet; a lock that a process holds over that byte (lockf, or
  // flock on a network filesystem that makes it one) is the caller's, and
  // the append goes on beside it. It is advisory, and lasts until the file
  // is closed. No fault where it is held or the append goes on without; a
  // stop where the run's control asks for one while it waits.
  virtual Fault lock_for_append(const File& file,
                                const std::function<void()>& waiting) = 0;
  // Whether the system shows that no other program has `file` open, and
  // makes any program that opens it meanwhile wait until the tool gives
  // it back (on Linux, a write lease), for a while: then no one else can
  // append while the tool writes at positions past the end. end_hold
  // tells whether an open waits, or the system gave the end away after
  // waiting too long, and share_end lets the waiting open go on. False
  // where another program has the file open or the system cannot tell.
  virtual bool own_end(const File& file) = 0;
  virtual void share_end(const File& file) = 0;
  virtual EndHold end_hold(const File& file) = 0;

  // Where a regular file holds allocated room past its end already
  // (`fallocate -n`), which stays the user's, the end of that room: asked
  // only of a copy that grows the file, since the question costs a call.
  virtual std::optional<std::int64_t> room_past_end(const File& file) = 0;
  // Tells the system that the file will be read from its start on, in
  // order, so that it reads far ahead: for a copy longer than a block.
  virtual void read_ahead(const File& file) = 0;
  // How many bytes of [from, to) of a regular file the system's cache
  // holds; none where it cannot tell.
  virtual std::optional<std::int64_t> cached_in(const File& file,
                                                std::int64_t from,
                                                std::int64_t to) = 0;
  // Has the system start writing bytes [from, to) of a device from its
  // cache to the device, and return at once; with `wait`, returns once
  // they are written, with a fault where the device failed a write since
  // the last wait: the system tells that once, and the flush at the end
  // would not hear of it again. Nothing where the system has no such
  // call: the flush at the end writes them.
  virtual Fault write_back(const File& file, std::int64_t from, std::int64_t to,
                           bool wait) = 0;
  // Lets a pipe that a stream comes through hold `size` bytes, so that
  // each read takes a good run of pages; nothing where the source is no
  // pipe.
  virtual void widen_pipe(const File& file, std::size_t size) = 0;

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
};

// Both, as one run of the tool asks them.
class Io : public SystemCalls, public FileCalls {};

// The platform's, for a run that `control` follows.
class SystemIo final : public Io {
 public:
  // `closed_at_start` has bit n set where the caller started the tool with
  // standard descriptor n closed: a name of that descriptor then names
  // nothing the caller gave, whatever now holds its number.
  explicit SystemIo(const CopyControl& control, unsigned closed_at_start = 0)
      : control_(control), closed_at_start_(closed_at_start) {}

  Fault open_for_reading(const char* path, File* file) override;
  Fault open_for_update(const char* path, File* file) override;
  Storage storage_of(const File& file) override;
  Obstacle make_way_for_writes(const File& destination, std::int64_t from,
                               std::int64_t to, WayForWrites* way) override;
  std::int64_t dirty_limit() override;
  std::optional<std::int64_t> lease_break_time() override;
  unsigned processors() override;
  std::int64_t now_ms() override;
  bool start_thread(std::thread* thread, std::function<void()> work) override;
  void* take_memory(std::size_t size, std::size_t alignment) override;
  void release_memory(void* memory, std::size_t alignment) override;
  void use_huge_pages(void* memory, std::size_t size) override;
  Fault write_output(const std::string& text) override;
  bool output_is_error() override;
  void write_error(const char* text, std::size_t size) override;
  bool error_is_terminal() override;
  std::size_t error_width() override;

  Fault close(File* file) override;
  Fault flush_device(const File& file) override;
  void open_for_appends(File* file) override;
  Fault lock_for_append(const File& file,
                        const std::function<void()>& waiting) override;
  bool own_end(const File& file) override;
  void share_end(const File& file) override;
  EndHold end_hold(const File& file) override;
  std::optional<std::int64_t> room_past_end(const File& file) override;
  void read_ahead(const File& file) override;
  Fault write_back(const File& file, std::int64_t from, std::int64_t to,
                   bool wait) override;
  std::optional<std::int64_t> cached_in(const File& file, std::int64_t from,
                                        std::int64_t to) override;
  void widen_pipe(const File& file, std::size_t size) override;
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

 private:
  const CopyControl& control_;
  unsigned closed_at_start_;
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
IoResult append_all(FileCalls& io, const File& file, const void* buffer,
                    std::size_t size, Landing* landing);

}  // namespace byteput

#endif  // BYTEPUT_FILE_IO_H_
