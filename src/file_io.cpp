// What the engine's reads and writes do alike on every platform: taken to
// their end, and on devices that take whole sectors only, turned into
// whole sectors.
#include "file_io.h"

#include <system_error>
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
  IoResult total;
  while (static_cast<std::size_t>(total.done) < size) {
    auto done = static_cast<std::size_t>(total.done);
    IoResult moved = once(position + total.done, bytes + done, size - done);
    total.done += moved.done;
    if (moved.fault.failed() || moved.done == 0) {
      total.fault =
          moved.fault.failed() ? moved.fault : Fault::system(if_nothing);
      break;
    }
  }
  return total;
}

IoResult read_fully(Io& io, const File& file, std::int64_t position,
                    void* buffer, std::size_t size) {
  return moved_in_full(
      [&](std::int64_t at, void* into, std::size_t left) {
        return io.read_once(file, at, into, left);
      },
      position, static_cast<char*>(buffer), size, 0);
}

// One of Io's writes: write_once, or write_once_cached.
using WriteOnce = IoResult (Io::*)(const File&, std::int64_t, const void*,
                                   std::size_t);

IoResult write_fully(Io& io, WriteOnce once, const File& file,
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
      file.facts().sector_size,
      [&io, &file](std::int64_t at, void* into, std::size_t size) {
        return read_fully(io, file, at, into, size);
      },
      [&io, &file](std::int64_t at, const void* from, std::size_t size) {
        return write_fully(io, &Io::write_once, file, at, from, size);
      },
      {}};
  if (file.cached != -1) {
    device.write_cached = [&io, &file](std::int64_t at, const void* from,
                                       std::size_t size) {
      return write_fully(io, &Io::write_once_cached, file, at, from, size);
    };
  }
  return device;
}

}  // namespace

Fault SystemIo::open_for_reading(const char* path, File* file) {
  return Fault::system(byteput::open_for_reading(path, file, control_));
}

Fault SystemIo::open_for_update(const char* path, File* file) {
  return Fault::system(byteput::open_for_update(path, file, control_));
}

void SystemIo::open_for_appends(File* file) { byteput::open_for_appends(file); }

Fault SystemIo::lock_for_append(const File& file,
                                const std::function<void()>& waiting) {
  return Fault::system(byteput::lock_for_append(file, control_, waiting));
}

Fault SystemIo::flush_device(const File& file) {
  return Fault::system(byteput::flush_device(file));
}

Fault SystemIo::close(File* file) { return Fault::system(close_file(file)); }

Storage SystemIo::storage_of(const File& file) {
  return byteput::storage_of(file);
}

Obstacle SystemIo::make_way_for_writes(const File& destination,
                                       std::int64_t from, std::int64_t to,
                                       WayForWrites* way) {
  return byteput::make_way_for_writes(destination, from, to, way);
}

bool SystemIo::own_end(const File& file) { return byteput::own_end(file); }

void SystemIo::share_end(const File& file) { byteput::share_end(file); }

EndHold SystemIo::end_hold(const File& file) { return byteput::end_hold(file); }

std::optional<std::int64_t> SystemIo::room_past_end(const File& file) {
  return byteput::room_past_end(file);
}

void SystemIo::read_ahead(const File& file) { byteput::read_ahead(file); }

std::optional<std::int64_t> SystemIo::cached_in(const File& file,
                                                std::int64_t from,
                                                std::int64_t to) {
  return byteput::cached_in(file, from, to);
}

std::int64_t SystemIo::dirty_limit() { return byteput::dirty_limit(); }

std::optional<std::int64_t> SystemIo::lease_break_time() {
  return byteput::lease_break_time();
}

void SystemIo::widen_pipe(const File& file, std::size_t size) {
  byteput::widen_pipe(file, size);
}

void SystemIo::use_huge_pages(void* memory, std::size_t size) {
  byteput::use_huge_pages(memory, size);
}

bool SystemIo::start_thread(std::thread* thread, std::function<void()> work) {
  try {
    *thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

IoResult read_at(Io& io, const File& file, std::int64_t position, void* buffer,
                 std::size_t size) {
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
  return write_fully(io, &Io::write_once, file, position, buffer, size);
}

void Landing::add(std::int64_t at, std::int64_t size) {
  // Nothing landed: the copy's first byte is still to come.
  if (size == 0) return;
  if (first < 0) {
    first = at;
  } else if (at > end) {
    others += at - end;
  }
  end = at + size;
}

IoResult append_all(Io& io, const File& file, const void* buffer,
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
