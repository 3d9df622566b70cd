// What the engine's reads and writes do alike on every platform: taken to
// their end, and on devices that take whole sectors only, turned into
// whole sectors.
#include "file_io.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "sectors.h"

namespace byteput {
namespace {

// Calls `once` until all `size` bytes at `bytes` have moved or a call
// fails. A call that moves nothing ends it with `if_nothing` as the
// error: 0 for a read, which has met the file's end; kErrorNothingWritten
// for a write, which would take nothing again.
template <class Bytes, class Once>
IoResult moved_in_full(Once once, std::int64_t position, Bytes* bytes,
                       std::size_t size, int if_nothing) {
  // A size of 0 makes no call at all and comes back as done 0 without a fault, for reads and
  // writes alike.
  IoResult total;
  while (static_cast<std::size_t>(total.done) < size) {
    auto done = static_cast<std::size_t>(total.done);
    IoResult moved = once(position + total.done, bytes + done, size - done);
    // Counted before the fault is looked at, so bytes that a failing call still moved are kept: of
    // 10 bytes, a call that moves 6 and a next one that moves 2 and fails give done 8 together
    // with that fault.
    total.done += moved.done;
    if (moved.fault.failed() || moved.done == 0) {
      // The call's own fault goes on unchanged, a stop included. Fault::system(0) is no fault,
      // which is how a read that met the file's end comes back short yet not failed.
      total.fault =
          moved.fault.failed() ? moved.fault : Fault::system(if_nothing);
      break;
    }
  }
  return total;
}

IoResult read_fully(FileCalls& io, const File& file, std::int64_t position,
                    void* buffer, std::size_t size) {
  return moved_in_full(
      [&](std::int64_t at, void* into, std::size_t left) {
        return io.read_once(file, at, into, left);
      },
      position, static_cast<char*>(buffer), size, 0);
}

// One of Io's writes: write_once, or write_once_cached.
using WriteOnce = IoResult (FileCalls::*)(const File&, std::int64_t,
                                          const void*, std::size_t);

IoResult write_fully(FileCalls& io, WriteOnce once, const File& file,
                     std::int64_t position, const void* buffer,
                     std::size_t size) {
  return moved_in_full(
      [&](std::int64_t at, const void* from, std::size_t left) {
        return (io.*once)(file, at, from, left);
      },
      position, static_cast<const char*>(buffer), size, kErrorNothingWritten);
}

SectorDevice sectors_of(Io& io, const File& file) {
  SectorDevice device{
      io,
      file.facts().sector_size,
      [&io, &file](std::int64_t at, void* into, std::size_t size) {
        return read_fully(io, file, at, into, size);
      },
      [&io, &file](std::int64_t at, const void* from, std::size_t size) {
        return write_fully(io, &FileCalls::write_once, file, at, from, size);
      },
      {}};
  if (file.cached != -1) {
    device.write_cached = [&io, &file](std::int64_t at, const void* from,
                                       std::size_t size) {
      return write_fully(io, &FileCalls::write_once_cached, file, at, from,
                         size);
    };
  }
  return device;
}

}  // namespace

// What the system does alike on every platform.

bool SystemIo::start_thread(std::thread* thread, std::function<void()> work) {
  // The system refuses a thread (std::system_error), or there is no
  // memory for what the thread is handed (std::bad_alloc).
  try {
    *thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

unsigned SystemIo::processors() {
  return std::max(std::thread::hardware_concurrency(), 1U);
}

std::int64_t SystemIo::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void* SystemIo::take_memory(std::size_t size, std::size_t alignment) {
  return ::operator new[](size, std::align_val_t(alignment), std::nothrow);
}

void SystemIo::release_memory(void* memory, std::size_t alignment) {
  ::operator delete[](memory, std::align_val_t(alignment));
}

File::~File() {
  // Closed by the calls that opened it, where nothing closed it before: a
  // fault there has no one left to tell.
  if (handle != -1 && calls_ != nullptr) static_cast<void>(calls_->close(this));
}

IoResult read_at(Io& io, const File& file, std::int64_t position, void* buffer,
                 std::size_t size) {
  // Asks the file's own flag, not facts().whole_sectors: the facts stay as they were at the open,
  // while a device taken past the cache later needs whole sectors from then on.
  if (file.whole_sectors) {
    return read_through_sectors(sectors_of(io, file), position, buffer, size);
  }
  return read_fully(io, file, position, buffer, size);
}

IoResult write_at(Io& io, const File& file, std::int64_t position,
                  const void* buffer, std::size_t size) {
  if (file.whole_sectors) {
    return write_through_sectors(sectors_of(io, file), position, buffer, size);
  }
  return write_fully(io, &FileCalls::write_once, file, position, buffer, size);
}

void Landing::add(std::int64_t at, std::int64_t size) {
  // Nothing landed: the copy's first byte is still to come.
  if (size == 0) return;
  // A negative `first` means that nothing has landed yet, so the first piece sets it and no gap is
  // counted before it.
  if (first < 0) {
    first = at;
  } else if (at > end) {
    // Bytes between the last piece and this one came from other writers. Pieces of 50 at 100 and
    // 20 at 180 give first 100, end 200 and others 30; a piece that starts right at `end` adds
    // nothing.
    others += at - end;
  }
  end = at + size;
}

IoResult append_all(FileCalls& io, const File& file, const void* buffer,
                    std::size_t size, Landing* landing) {
  return moved_in_full(
      [&](std::int64_t /*unused*/, const void* from, std::size_t left) {
        std::int64_t at = 0;
        IoResult put = io.append_once(file, from, left, &at);
        if (put.done > 0) landing->add(at, put.done);
        return put;
      },
      0, static_cast<const char*>(buffer), size, kErrorNothingWritten);
}

}  // namespace byteput
