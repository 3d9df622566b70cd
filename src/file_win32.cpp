// Files on Windows: handles, and ReadFile and WriteFile at explicit 64-bit
// positions, in the 32-bit build as in the 64-bit one.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "file.h"
#include "file_io.h"
#include "text_win32.h"

namespace byteput {

const int kErrorFileTooLarge = ERROR_FILE_TOO_LARGE;
const int kErrorNoSpace = ERROR_DISK_FULL;
const int kErrorNothingWritten = ERROR_WRITE_FAULT;
const int kErrorNoMemory = ERROR_NOT_ENOUGH_MEMORY;
const int kErrorInterrupted = ERROR_OPERATION_ABORTED;
// No file is opened for appends only here (FileFacts::append_only stays
// false), so no refusal gives this code.
const int kErrorAppendOnly = ERROR_ACCESS_DENIED;

namespace {

HANDLE native(const File& file) {
  return reinterpret_cast<HANDLE>(file.handle);
}

// The position of a synchronous ReadFile or WriteFile.
OVERLAPPED at(std::int64_t position) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(position & 0xFFFFFFFF);
  overlapped.OffsetHigh = static_cast<DWORD>(position >> 32);
  return overlapped;
}

// ReadFile and WriteFile take 32-bit sizes.
DWORD dword_size(std::size_t left) {
  return static_cast<DWORD>(std::min<std::size_t>(left, std::size_t{1} << 30));
}

bool is_end_of_input(DWORD error) {
  return error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE;
}

bool size_of(const File& file, std::int64_t* size) {
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(native(file), &length)) return false;
  *size = length.QuadPart;
  return true;
}

// Disks and volumes opened as \\.\PhysicalDriveN or \\.\C: have no file
// size; they tell their length when asked.
bool device_length(const File& file, std::int64_t* size) {
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  if (!::DeviceIoControl(native(file), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0,
                         &length, sizeof length, &returned, nullptr)) {
    return false;
  }
  *size = length.Length.QuadPart;
  return true;
}

// A disk's or volume's sector, which every read and write must cover whole.
std::size_t sector_size_of(const File& file) {
  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  if (!::DeviceIoControl(native(file), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr,
                         0, &geometry, sizeof geometry, &returned, nullptr) ||
      geometry.BytesPerSector == 0) {
    return 512;
  }
  return geometry.BytesPerSector;
}

// The file's 128-bit identity where the system has it (ReFS needs all of
// it), else the older 64-bit file index.
bool identify(const File& file, FileIdentity* identity) {
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(native(file), FileIdInfo, &id,
                                     sizeof id)) {
    std::uint64_t halves[2] = {};
    static_assert(sizeof halves == sizeof id.FileId.Identifier, "128 bits");
    std::memcpy(halves, id.FileId.Identifier, sizeof halves);
    *identity = {false, id.VolumeSerialNumber, halves[1], halves[0]};
    return true;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(native(file), &information)) return false;
  *identity = {false, information.dwVolumeSerialNumber, 0,
               (std::uint64_t{information.nFileIndexHigh} << 32) |
                   information.nFileIndexLow};
  return true;
}

// The facts of the open `file`. A source that says it is empty is read as
// a stream, as on Linux: one read tells whether it really is (Wine opens
// a Unix pipe's name as a disk file of size 0).
bool describe(const File& file, bool source, FileFacts* facts) {
  if (::GetFileType(native(file)) != FILE_TYPE_DISK) {
    facts->kind = FileKind::kStream;
    return true;
  }
  if (size_of(file, &facts->length)) {
    facts->kind =
        source && facts->length == 0 ? FileKind::kStream : FileKind::kRegular;
  } else if (device_length(file, &facts->length)) {
    facts->kind = FileKind::kDevice;
    facts->sector_size = sector_size_of(file);
    facts->whole_sectors = true;
  } else {
    return false;
  }
  // A disk or volume has no file identity; its handle is one of its own.
  if (!identify(file, &facts->identity)) {
    facts->identity = {true, 0, 0, static_cast<std::uint64_t>(file.handle)};
  }
  return true;
}

// A handle of its own on the process's standard input, which
// `/dev/stdin` names as on Linux (Windows has no such name: a pipe into
// the tool is only its standard input); INVALID_HANDLE_VALUE where there
// is none.
HANDLE standard_input() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE own = INVALID_HANDLE_VALUE;
  if (input == nullptr || input == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), input, ::GetCurrentProcess(),
                         &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    if (input == nullptr) ::SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return own;
}

Fault open_file(const char* path, DWORD access, File* file, FileCalls* calls) {
  bool source = access == GENERIC_READ;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, which
  // is what the tool wants.
  HANDLE handle =
      source && std::strcmp(path, "/dev/stdin") == 0
          ? standard_input()
          : ::CreateFileW(
                widen(path).c_str(), access,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Fault::system(static_cast<int>(::GetLastError()));
  }
  file->handle = reinterpret_cast<std::intptr_t>(handle);
  FileFacts facts;
  bool described = describe(*file, source, &facts);
  int error = described ? 0 : static_cast<int>(::GetLastError());
  file->opened(file->handle, facts, calls);
  if (!described) static_cast<void>(calls->close(file));
  return Fault::system(error);
}

}  // namespace

std::vector<Extent> SystemIo::data_in(const File& file, std::int64_t from,
                                      std::int64_t to, std::size_t most) {
  std::vector<Extent> runs;
  FILE_ATTRIBUTE_TAG_INFO attributes{};
  bool sparse =
      ::GetFileInformationByHandleEx(native(file), FileAttributeTagInfo,
                                     &attributes, sizeof attributes) &&
      (attributes.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
  if (!sparse) {
    if (from < to) runs.push_back({from, to});
    return runs;
  }
  for (std::int64_t at = from; at < to && runs.size() < most;) {
    FILE_ALLOCATED_RANGE_BUFFER asked{};
    asked.FileOffset.QuadPart = at;
    asked.Length.QuadPart = to - at;
    FILE_ALLOCATED_RANGE_BUFFER found[64] = {};
    DWORD returned = 0;
    BOOL all = ::DeviceIoControl(native(file), FSCTL_QUERY_ALLOCATED_RANGES,
                                 &asked, sizeof asked, found, sizeof found,
                                 &returned, nullptr);
    if (!all && ::GetLastError() != ERROR_MORE_DATA) {
      runs.push_back({at, to});
      break;
    }
    DWORD count = returned / sizeof found[0];
    for (DWORD i = 0; i < count; ++i) {
      std::int64_t start = std::max(found[i].FileOffset.QuadPart, at);
      std::int64_t end =
          std::min(found[i].FileOffset.QuadPart + found[i].Length.QuadPart, to);
      if (start < end && runs.size() < most) runs.push_back({start, end});
    }
    if (all || count == 0) break;
    at =
        found[count - 1].FileOffset.QuadPart + found[count - 1].Length.QuadPart;
  }
  return runs;
}

// Windows zeros a range in place only by freeing it (FSCTL_SET_ZERO_DATA),
// which a thick image must not have: the caller writes the zeros.
bool SystemIo::zero_in_place(const File& /*file*/, std::int64_t /*from*/,
                             std::int64_t /*to*/) {
  return false;
}

namespace {

// Moves a regular file's end to `length` where that goes the way asked:
// out where `grow`, else back.
int move_end(const File& file, std::int64_t length, bool grow) {
  LARGE_INTEGER now{};
  if (!::GetFileSizeEx(native(file), &now)) {
    return static_cast<int>(::GetLastError());
  }
  if (grow ? now.QuadPart >= length : now.QuadPart <= length) return 0;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  return ::SetFileInformationByHandle(native(file), FileEndOfFileInfo, &end,
                                      sizeof end)
             ? 0
             : static_cast<int>(::GetLastError());
}

}  // namespace

namespace {

// The fault of the call that just failed.
Fault last_fault() { return Fault::system(static_cast<int>(::GetLastError())); }

}  // namespace

Fault SystemIo::flush(const File& file) {
  return ::FlushFileBuffers(native(file)) ? Fault{} : last_fault();
}

Result<std::int64_t> SystemIo::length_of(const File& file) {
  // Measured as when the file opened: a disk or volume has no file size.
  std::int64_t length = 0;
  bool told = file.facts().kind == FileKind::kDevice
                  ? device_length(file, &length)
                  : size_of(file, &length);
  if (!told) return {0, last_fault()};
  return {length, {}};
}

std::optional<std::int64_t> SystemIo::allocation_of(const File& /*file*/) {
  // Only a filesystem that may keep no holes asks, and Windows has none
  // that the tool knows of.
  return std::nullopt;
}

Fault SystemIo::extend_to(const File& file, std::int64_t length) {
  return Fault::system(move_end(file, length, true));
}

Fault SystemIo::cut_back_to(const File& file, std::int64_t length) {
  return Fault::system(move_end(file, length, false));
}

IoResult SystemIo::read_once(const File& file, std::int64_t position,
                             void* buffer, std::size_t size) {
  OVERLAPPED where = at(position);
  DWORD got = 0;
  if (!::ReadFile(native(file), buffer, dword_size(size), &got, &where)) {
    DWORD error = ::GetLastError();
    return {
        0, Fault::system(is_end_of_input(error) ? 0 : static_cast<int>(error))};
  }
  return {got, {}};
}

IoResult SystemIo::write_once(const File& file, std::int64_t position,
                              const void* buffer, std::size_t size) {
  OVERLAPPED where = at(position);
  DWORD put = 0;
  if (!::WriteFile(native(file), buffer, dword_size(size), &put, &where)) {
    return {0, last_fault()};
  }
  return {put, {}};
}

IoResult SystemIo::append_once(const File& file, const void* buffer,
                               std::size_t size, std::int64_t* at) {
  // Both halves of the offset all ones: at the end of the file, as one
  // step, as a handle opened to append data writes.
  OVERLAPPED where{};
  where.Offset = MAXDWORD;
  where.OffsetHigh = MAXDWORD;
  DWORD put = 0;
  if (!::WriteFile(native(file), buffer, dword_size(size), &put, &where)) {
    return {0, last_fault()};
  }
  // A handle opened without overlapping moves its own pointer to the end
  // of the write.
  LARGE_INTEGER end{};
  ::SetFilePointerEx(native(file), LARGE_INTEGER{}, &end, FILE_CURRENT);
  *at = end.QuadPart - static_cast<std::int64_t>(put);
  return {put, {}};
}

// No file has a second handle here (take_past_cache).
IoResult SystemIo::write_once_cached(const File& file, std::int64_t position,
                                     const void* buffer, std::size_t size) {
  return write_once(file, position, buffer, size);
}

// Nothing interrupts an open on Windows.
Fault SystemIo::open_for_reading(const char* path, File* file) {
  return open_file(path, GENERIC_READ, file, this);
}

Fault SystemIo::open_for_update(const char* path, File* file) {
  return open_file(path, GENERIC_READ | GENERIC_WRITE, file, this);
}

Fault SystemIo::lock_for_append(const File& file,
                                const std::function<void()>& waiting) {
  // A lock on Windows keeps other handles from the bytes it covers, so the
  // tool locks one byte past the largest position, where no read or write
  // of the tool's can reach, and so waits only for other appends. The wait
  // looks at the stop between tries, since nothing interrupts it.
  OVERLAPPED place = at(INT64_MAX);
  int waited_ms = 0;
  while (!::LockFileEx(native(file),
                       LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                       1, 0, &place)) {
    DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return Fault::system(static_cast<int>(error));
    }
    if (control_.stop_requested()) return Fault::stopped();
    if (waited_ms < 1000 && waited_ms + kStopLookMs >= 1000) waiting();
    ::Sleep(kStopLookMs);
    waited_ms += kStopLookMs;
  }
  return {};
}

// The end-of-file offset of WriteFile appends at the end the system
// holds, whatever the handle.
void SystemIo::open_for_appends(File* /*file*/) {}

// Windows has no lease that tells that no other handle is open: an
// append there always shares the file's end.
bool SystemIo::own_end(const File& /*file*/) { return false; }
void SystemIo::share_end(const File& /*file*/) {}
EndHold SystemIo::end_hold(const File& /*file*/) { return EndHold::kLost; }

IoResult SystemIo::read_next(const File& file, void* buffer, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(native(file), buffer, dword_size(size), &got, nullptr)) {
    DWORD error = ::GetLastError();
    return {
        0, Fault::system(is_end_of_input(error) ? 0 : static_cast<int>(error))};
  }
  return {got, {}};
}

// Windows tells no room past a file's end apart from its size.
std::optional<std::int64_t> SystemIo::room_past_end(const File& /*file*/) {
  return std::nullopt;
}

// Windows reads a file ahead as it sees it read in order.
void SystemIo::read_ahead(const File& /*file*/) {}

// A device's writes wait in no cache of Windows' that a call could empty
// in part; its flush at the end writes them.
Fault SystemIo::write_back(const File& /*file*/, std::int64_t /*from*/,
                           std::int64_t /*to*/, bool /*wait*/) {
  return {};
}

std::optional<std::int64_t> SystemIo::cached_in(const File& /*file*/,
                                                std::int64_t /*from*/,
                                                std::int64_t /*to*/) {
  return std::nullopt;
}

// Windows tells no such room; its cache manager paces the writers itself.
std::int64_t SystemIo::dirty_limit() { return INT64_MAX; }

// Windows has no lease (own_end).
std::optional<std::int64_t> SystemIo::lease_break_time() {
  return std::nullopt;
}

// Large pages on Windows need a privilege that a user rarely holds.
void SystemIo::use_huge_pages(void* /*memory*/, std::size_t /*size*/) {}

// A pipe on Windows has the size its maker gave it.
void SystemIo::widen_pipe(const File& /*file*/, std::size_t /*size*/) {}

// Disks and volumes take whole sectors already, through any handle; the
// cache stays.
void SystemIo::take_past_cache(File* /*file*/, bool /*cached_edges*/) {}

// Windows allocates as the writes arrive.
bool SystemIo::reserve_room(const File& /*file*/, std::int64_t /*from*/,
                            std::int64_t /*to*/) {
  return false;
}

void SystemIo::release_room(const File& /*file*/, std::int64_t /*from*/,
                            std::int64_t /*end*/) {}

// NTFS allocates no more than a write asks for.
void SystemIo::free_range(const File& /*file*/, std::int64_t /*from*/,
                          std::int64_t /*to*/) {}

Fault SystemIo::flush_device(const File& file) {
  if (file.facts().kind != FileKind::kDevice) return {};
  return ::FlushFileBuffers(native(file)) ? Fault{} : last_fault();
}

Fault SystemIo::close(File* file) {
  HANDLE handle = native(*file);
  file->handle = -1;
  return ::CloseHandle(handle) ? Fault{} : last_fault();
}

std::string error_text(int error) {
  // A copy stopped by the user says so in the same words on every system.
  if (error == kErrorInterrupted) return "Interrupted system call";
  wchar_t text[512] = {};
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), 0, text, sizeof text / sizeof text[0] - 1,
      nullptr);
  text[length] = L'\0';
  std::string message = narrow(text);
  // The system's messages end in a full stop and a line break; the tool's
  // lines put the reason in parentheses.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty()) message = "error " + std::to_string(error);
  return message;
}

// Windows has no copy between two open files that the tool could use.
std::int64_t SystemIo::copy_in_kernel(Mover /*mover*/, const File& /*source*/,
                                      std::int64_t /*from*/,
                                      const File& /*destination*/,
                                      std::int64_t /*to*/,
                                      std::int64_t /*size*/) {
  return 0;
}

}  // namespace byteput
