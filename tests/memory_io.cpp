/*
 * Simulates files as byte strings, so that reads, writes, cuts and zeroing are plain string
 * operations. A test fills files_ by path; opening a path stores a pointer to its entry in
 * handles_ and gives the File a number that leads back to it. Each overriding method first goes
 * through call(), which records its name and returns the lock on the one mutex, then finds its
 * entry with opened(). Writes, appends and kernel copies all end in put_bytes, where a file's room
 * is enforced. State lives in the entry, not in the handle, so two handles on one path share
 * bytes, end and read position.
 */
#include "memory_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <utility>

namespace byteput_test {
namespace {

// Handles start far above any descriptor the process has, so that a File
// that is never closed through this Io closes nothing real.
constexpr std::intptr_t kFirstHandle = std::intptr_t{1} << 24;

// Writes `size` bytes at `position` of the file, growing it with zeros,
// as far as its room lets them fit.
byteput::IoResult put_bytes(MemoryIo::MemoryFile& file, std::int64_t position,
                            const void* buffer, std::size_t size) {
  byteput::Fault fault;
  // A write that crosses the room is cut short, not refused whole: with room 10, position 8 and
  // size 5, two bytes are stored and the result carries both the count 2 and the no-space fault.
  if (file.room && position + static_cast<std::int64_t>(size) > *file.room) {
    size = static_cast<std::size_t>(
        std::max<std::int64_t>(*file.room - position, 0));
    fault = byteput::Fault::system(byteput::kErrorNoSpace);
  }
  auto at = static_cast<std::size_t>(position);
  // Growing comes before the copy, which needs the whole target range to exist. A position past
  // the end leaves zeros between: 4 bytes and a write of 2 at 6 give a length of 8, with bytes 4
  // and 5 zero.
  if (file.bytes.size() < at + size) file.bytes.resize(at + size, '\0');
  std::memcpy(&file.bytes[at], buffer, size);
  return {static_cast<std::int64_t>(size), fault};
}

}  // namespace

// Takes no lock, so it belongs before the tool's threads start.
void MemoryIo::put(const std::string& path, const std::string& bytes,
                   byteput::FileKind kind) {
  MemoryFile file;
  file.bytes = bytes;
  file.kind = kind;
  // A path put again is assigned over in its map entry, so handles already open on it stay valid
  // and see the new bytes, with all other settings back at their defaults.
  files_[path] = std::move(file);
}

// The bytes are only set aside here; share_end or close appends them. A later own_end puts kHeld
// over kWanted, so a test that wants end_hold to report kWanted calls this after the end is taken.
// The path must have been put, or at() throws.
void MemoryIo::want_end(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  MemoryFile& file = files_.at(path);
  file.end = byteput::EndHold::kWanted;
  file.waiting_to_append = bytes;
}

// Takes no lock because open() calls it with the mutex held, and locking a std::mutex twice in one
// thread is undefined. The path must have been put, since the iterator is used unchecked.
byteput::FileIdentity MemoryIo::identity_of(const std::string& path) const {
  auto found = files_.find(path);
  // The last number is the file's place in path order, from 1: with "a" and "b" put, "b" has 2.
  // Putting a path that sorts earlier shifts it, so put all files before comparing identities.
  return {found->second.kind == byteput::FileKind::kDevice, 1, 0,
          static_cast<std::uint64_t>(std::distance(files_.begin(), found) + 1)};
}

// The append happens at once, unlike in want_end, and under the lock, as the tool may be writing
// from another thread.
void MemoryIo::give_end_away(const std::string& path,
                             const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  MemoryFile& file = files_.at(path);
  file.end = byteput::EndHold::kLost;
  file.bytes += bytes;
}

std::vector<std::string> MemoryIo::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::size_t MemoryIo::count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Names must match exactly: waiting write-backs are counted under "write_back_waiting", not
  // under "write_back".
  return static_cast<std::size_t>(
      std::count(calls_.begin(), calls_.end(), name));
}

// The caller must keep the returned lock in a named variable, or the mutex is released at once.
// While it holds it, it must not call another recording method, which would lock the same mutex
// again.
std::unique_lock<std::mutex> MemoryIo::call(const char* name) const {
  std::unique_lock<std::mutex> lock(mutex_);
  calls_.emplace_back(name);
  return lock;
}

// Needs the mutex held, since an open in another thread may reallocate handles_. A closed file's
// handle of -1 becomes a huge index here, so at() throws instead of reaching some other file.
MemoryIo::MemoryFile& MemoryIo::opened(const byteput::File& file) {
  return *handles_.at(static_cast<std::size_t>(file.handle - kFirstHandle));
}

// Runs under the lock of the public method that calls it.
byteput::Fault MemoryIo::open(const char* path, byteput::File* file) {
  auto found = files_.find(path);
  // The system's code for a missing file: ENOENT, and on Windows
  // ERROR_FILE_NOT_FOUND, which is the same number.
  if (found == files_.end()) return byteput::Fault::system(ENOENT);
  MemoryFile& memory = found->second;
  byteput::FileFacts facts;
  facts.kind = memory.kind;
  // A stream's length stays at its default, so the tool has to find the end by reading.
  if (memory.kind != byteput::FileKind::kStream) {
    facts.length = static_cast<std::int64_t>(memory.bytes.size());
  }
  // A stream's reads here never wait.
  facts.waits_end = memory.kind == byteput::FileKind::kStream;
  facts.hides_holes = memory.through_fuse;
  facts.stores_late = memory.through_fuse;
  facts.kernel_copies = memory.kernel_copies;
  facts.zeroing = memory.zeroing;
  facts.allocates_ahead = memory.allocates_ahead;
  facts.identity = identity_of(path);
  // Pointers into the map stay valid as more files are put, because std::map does not move its
  // elements. Entries are not removed on close, so a handle number is not used twice.
  handles_.push_back(&memory);
  // The handle is computed after the push: the first file opened gets index 0 and so kFirstHandle
  // itself.
  file->opened(kFirstHandle + static_cast<std::intptr_t>(handles_.size() - 1),
               facts, this);
  return {};
}

byteput::Fault MemoryIo::open_for_reading(const char* path,
                                          byteput::File* file) {
  auto lock = call("open_for_reading");
  return open(path, file);
}

// Opens just as for reading: a missing path fails with ENOENT and is not created.
byteput::Fault MemoryIo::open_for_update(const char* path,
                                         byteput::File* file) {
  auto lock = call("open_for_update");
  return open(path, file);
}

// Grants the lock at once, without calling `waiting`.
byteput::Fault MemoryIo::lock_for_append(
    const byteput::File& /*file*/, const std::function<void()>& /*waiting*/) {
  auto lock = call("lock_for_append");
  return {};
}

void MemoryIo::open_for_appends(byteput::File* /*file*/) {
  auto lock = call("open_for_appends");
}

byteput::Fault MemoryIo::flush_device(const byteput::File& /*file*/) {
  auto lock = call("flush_device");
  return {};
}

byteput::Fault MemoryIo::close(byteput::File* file) {
  auto lock = call("close");
  // A program that waits for the end goes on once the file is closed.
  MemoryFile& memory = opened(*file);
  memory.bytes += memory.waiting_to_append;
  // Cleared so that the bytes are appended once, even if share_end came before or another handle
  // on the file is closed later.
  memory.waiting_to_append.clear();
  // Comes last, since opened() needs the handle to find the file.
  file->handle = -1;
  return {};
}

byteput::Storage MemoryIo::storage_of(const byteput::File& file) {
  auto lock = call("storage_of");
  byteput::Storage storage;
  // The identity noted at opening, which files put since then do not change.
  storage.base = file.facts().identity;
  storage.beneath = opened(file).beneath;
  return storage;
}

byteput::Obstacle MemoryIo::make_way_for_writes(
    const byteput::File& /*destination*/, std::int64_t /*from*/,
    std::int64_t /*to*/, byteput::WayForWrites* /*way*/) {
  auto lock = call("make_way_for_writes");
  return {};
}

// A refusal leaves the end as it was.
bool MemoryIo::own_end(const byteput::File& file) {
  auto lock = call("own_end");
  MemoryFile& opened_file = opened(file);
  if (opened_file.open_elsewhere) return false;
  opened_file.end = byteput::EndHold::kHeld;
  return true;
}

// The waiting bytes land at the file's present length, so whatever the tool has yet to write or
// cut at the end must be done before this call.
void MemoryIo::share_end(const byteput::File& file) {
  auto lock = call("share_end");
  MemoryFile& memory = opened(file);
  memory.end = byteput::EndHold::kLost;
  memory.bytes += memory.waiting_to_append;
  memory.waiting_to_append.clear();
}

byteput::EndHold MemoryIo::end_hold(const byteput::File& file) {
  auto lock = call("end_hold");
  return opened(file).end;
}

// Gives no figure even for a file with room: the tool meets that limit only when a write or
// extend_to fails.
std::optional<std::int64_t> MemoryIo::room_past_end(
    const byteput::File& /*file*/) {
  auto lock = call("room_past_end");
  return std::nullopt;
}

void MemoryIo::read_ahead(const byteput::File& /*file*/) {
  auto lock = call("read_ahead");
}

byteput::Fault MemoryIo::write_back(const byteput::File& /*file*/,
                                    std::int64_t /*from*/, std::int64_t /*to*/,
                                    bool wait) {
  // The two kinds get names of their own, so that a test can tell whether the tool waited.
  auto lock = call(wait ? "write_back_waiting" : "write_back");
  return {};
}

std::optional<std::int64_t> MemoryIo::cached_in(const byteput::File& /*file*/,
                                                std::int64_t /*from*/,
                                                std::int64_t /*to*/) {
  auto lock = call("cached_in");
  return std::nullopt;
}

std::optional<std::int64_t> MemoryIo::lease_break_time() {
  auto lock = call("lease_break_time");
  return 45;
}

std::int64_t MemoryIo::dirty_limit() {
  auto lock = call("dirty_limit");
  // The largest value there is, so no amount of written data exceeds it.
  return INT64_MAX;
}

void MemoryIo::widen_pipe(const byteput::File& /*file*/, std::size_t /*size*/) {
  auto lock = call("widen_pipe");
}

void MemoryIo::use_huge_pages(void* /*memory*/, std::size_t /*size*/) {
  auto lock = call("use_huge_pages");
}

byteput::IoResult MemoryIo::read_once(const byteput::File& file,
                                      std::int64_t position, void* buffer,
                                      std::size_t size) {
  auto lock = call("read_once");
  const std::string& bytes = opened(file).bytes;
  auto at = static_cast<std::size_t>(position);
  // A position at or past the end reads nothing, without a fault. The check also keeps the
  // subtraction below from wrapping round to a huge size.
  if (at >= bytes.size()) return {};
  // With 10 bytes, position 8 and size 5, this reads 2.
  std::size_t done = std::min(size, bytes.size() - at);
  std::memcpy(buffer, bytes.data() + at, done);
  return {static_cast<std::int64_t>(done), {}};
}

byteput::IoResult MemoryIo::write_once(const byteput::File& file,
                                       std::int64_t position,
                                       const void* buffer, std::size_t size) {
  auto lock = call("write_once");
  return put_bytes(opened(file), position, buffer, size);
}

// Stores bytes exactly as write_once does; the difference shows only in the recorded name.
byteput::IoResult MemoryIo::write_once_cached(const byteput::File& file,
                                              std::int64_t position,
                                              const void* buffer,
                                              std::size_t size) {
  auto lock = call("write_once_cached");
  return put_bytes(opened(file), position, buffer, size);
}

byteput::IoResult MemoryIo::append_once(const byteput::File& file,
                                        const void* buffer, std::size_t size,
                                        std::int64_t* at) {
  auto lock = call("append_once");
  MemoryFile& memory = opened(file);
  *at = static_cast<std::int64_t>(memory.bytes.size());
  // The end is taken and written under one lock, so appends from several threads do not overlap.
  // `*at` is set even when the write runs out of room.
  return put_bytes(memory, *at, buffer, size);
}

byteput::IoResult MemoryIo::read_next(const byteput::File& file, void* buffer,
                                      std::size_t size) {
  auto lock = call("read_next");
  MemoryFile& memory = opened(file);
  // At the end of the bytes this comes to 0, which is how a stream's end shows. The position moves
  // on for all handles of the file.
  std::size_t done = std::min(size, memory.bytes.size() - memory.read);
  std::memcpy(buffer, memory.bytes.data() + memory.read, done);
  memory.read += done;
  return {static_cast<std::int64_t>(done), {}};
}

std::int64_t MemoryIo::copy_in_kernel(byteput::Mover /*mover*/,
                                      const byteput::File& source,
                                      std::int64_t from,
                                      const byteput::File& destination,
                                      std::int64_t to, std::int64_t size) {
  auto lock = call("copy_in_kernel");
  const MemoryFile& in = opened(source);
  MemoryFile& out = opened(destination);
  // Both files must allow kernel copies. A return of 0 means nothing was copied.
  if (!in.kernel_copies || !out.kernel_copies ||
      in.kind == byteput::FileKind::kStream) {
    return 0;
  }
  auto at = static_cast<std::size_t>(from);
  if (at >= in.bytes.size()) return 0;
  // Through a copy of the bytes: source and destination may be one file.
  std::string bytes = in.bytes.substr(
      at, std::min(static_cast<std::size_t>(size), in.bytes.size() - at));
  // put_bytes may reallocate the destination's string, which would leave a pointer into a shared
  // source dangling; hence the copy. Only the count is returned, so running out of room shows as a
  // short copy.
  return put_bytes(out, to, bytes.data(), bytes.size()).done;
}

std::vector<byteput::Extent> MemoryIo::data_in(const byteput::File& file,
                                               std::int64_t from,
                                               std::int64_t to,
                                               std::size_t most) {
  auto lock = call("data_in");
  const MemoryFile& memory = opened(file);
  // Without given runs the asked range comes back whole, not clipped to the file's length. A list
  // that is given but empty means that all of it is a hole.
  if (!memory.data) {
    if (from >= to) return {};
    return {{from, to}};
  }
  std::vector<byteput::Extent> runs;
  for (const byteput::Extent& run : *memory.data) {
    // Each run is clipped to the asked range: runs 0 to 4 and 8 to 12, asked for 2 to 10, give 2
    // to 4 and 8 to 10. With `most` at 1 only the first is returned.
    std::int64_t start = std::max(run.start, from);
    std::int64_t end = std::min(run.end, to);
    if (start < end && runs.size() < most) runs.push_back({start, end});
  }
  return runs;
}

bool MemoryIo::zero_in_place(const byteput::File& file, std::int64_t from,
                             std::int64_t to) {
  auto lock = call("zero_in_place");
  MemoryFile& memory = opened(file);
  // Refused with the bytes untouched, so the caller can tell that nothing was zeroed.
  if (memory.zeroing == byteput::Zeroing::kWritten) return false;
  auto start = static_cast<std::size_t>(from);
  // Zeroing does not lengthen the file: with 10 bytes, a range of 6 to 20 clears bytes 6 to 9. A
  // range wholly past the end changes nothing and still succeeds.
  auto end = std::min(memory.bytes.size(), static_cast<std::size_t>(to));
  if (start < end) memory.bytes.replace(start, end - start, end - start, '\0');
  return true;
}

byteput::Fault MemoryIo::flush(const byteput::File& /*file*/) {
  auto lock = call("flush");
  return {};
}

byteput::Result<std::int64_t> MemoryIo::length_of(const byteput::File& file) {
  auto lock = call("length_of");
  return {static_cast<std::int64_t>(opened(file).bytes.size()), {}};
}

std::optional<std::int64_t> MemoryIo::allocation_of(const byteput::File& file) {
  auto lock = call("allocation_of");
  const MemoryFile& memory = opened(file);
  // A file with room keeps no holes: all of it is allocated.
  if (memory.room || !memory.data) {
    return static_cast<std::int64_t>(memory.bytes.size());
  }
  // Adds up the runs alone: 0 to 4 and 8 to 12 give 8, however long the file is.
  return std::accumulate(memory.data->begin(), memory.data->end(),
                         std::int64_t{0},
                         [](std::int64_t data, const byteput::Extent& run) {
                           return data + run.end - run.start;
                         });
}

byteput::Fault MemoryIo::extend_to(const byteput::File& file,
                                   std::int64_t length) {
  auto lock = call("extend_to");
  MemoryFile& memory = opened(file);
  // Refused whole, unlike a write, which stores what fits. A length equal to the room is allowed.
  if (memory.room && length > *memory.room) {
    return byteput::Fault::system(byteput::kErrorNoSpace);
  }
  std::string& bytes = memory.bytes;
  auto size = static_cast<std::size_t>(length);
  // Only lengthens; a shorter length leaves the file alone and still succeeds.
  if (bytes.size() < size) bytes.resize(size, '\0');
  return {};
}

byteput::Fault MemoryIo::cut_back_to(const byteput::File& file,
                                     std::int64_t length) {
  auto lock = call("cut_back_to");
  std::string& bytes = opened(file).bytes;
  auto size = static_cast<std::size_t>(length);
  // Only shortens, so a length past the end does not grow the file.
  if (bytes.size() > size) bytes.resize(size);
  return {};
}

// Grants any range without changing length or room, so a later write can still run out of space.
bool MemoryIo::reserve_room(const byteput::File& /*file*/,
                            std::int64_t /*from*/, std::int64_t /*to*/) {
  auto lock = call("reserve_room");
  return true;
}

void MemoryIo::release_room(const byteput::File& /*file*/,
                            std::int64_t /*from*/, std::int64_t /*end*/) {
  auto lock = call("release_room");
}

void MemoryIo::free_range(const byteput::File& file, std::int64_t from,
                          std::int64_t to) {
  auto lock = call("free_range");
  // Recorded as asked, before clipping, so a test also sees ranges past the end: with 10 bytes,
  // freeing 10 to 64 is noted but changes no byte.
  opened(file).freed.push_back({from, to});
  std::string& bytes = opened(file).bytes;
  auto start = static_cast<std::size_t>(from);
  auto end = std::min(bytes.size(), static_cast<std::size_t>(to));
  if (start < end) bytes.replace(start, end - start, end - start, '\0');
}

void MemoryIo::take_past_cache(byteput::File* /*file*/, bool /*cached_edges*/) {
  auto lock = call("take_past_cache");
}

// The thread starts while the mutex is held, so its first call to this Io waits until this method
// returns. `*thread` must not be running already, as assigning over a joinable std::thread ends
// the program. A failed start throws; it does not return false.
bool MemoryIo::start_thread(std::thread* thread, std::function<void()> work) {
  auto lock = call("start_thread");
  *thread = std::thread(std::move(work));
  return true;
}

}  // namespace byteput_test
