// Files on Windows: handles, and ReadFile and WriteFile at explicit 64-bit
// positions, in the 32-bit build as in the 64-bit one.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>

#include "file.h"

namespace byteput {
namespace {

HANDLE native(const File& file) {
  return reinterpret_cast<HANDLE>(file.handle);
}

bool open_file(const char* path, DWORD access, File* file) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, which
  // is what the tool wants.
  HANDLE handle = ::CreateFileA(
      path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  file->handle = reinterpret_cast<std::intptr_t>(handle);
  return true;
}

// The position of a synchronous ReadFile or WriteFile.
OVERLAPPED at(std::int64_t position) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(position & 0xFFFFFFFF);
  overlapped.OffsetHigh = static_cast<DWORD>(position >> 32);
  return overlapped;
}

// ReadFile and WriteFile take 32-bit sizes.
DWORD step(std::size_t left) {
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

}  // namespace

bool open_for_reading(const char* path, File* file) {
  return open_file(path, GENERIC_READ, file);
}

bool open_for_update(const char* path, File* file) {
  return open_file(path, GENERIC_READ | GENERIC_WRITE, file);
}

FileKind file_kind(const File& file) {
  if (::GetFileType(native(file)) != FILE_TYPE_DISK) return FileKind::kStream;
  std::int64_t size = 0;
  return size_of(file, &size) ? FileKind::kRegular : FileKind::kDevice;
}

std::int64_t file_length(const File& file) {
  if (::GetFileType(native(file)) != FILE_TYPE_DISK) return 0;
  std::int64_t size = -1;
  if (!size_of(file, &size) && !device_length(file, &size)) return -1;
  return size;
}

IoResult read_at(const File& file, std::int64_t position, void* buffer,
                 std::size_t size) {
  IoResult result;
  auto* bytes = static_cast<char*>(buffer);
  while (static_cast<std::size_t>(result.done) < size) {
    OVERLAPPED where = at(position + result.done);
    DWORD got = 0;
    if (!::ReadFile(native(file), bytes + result.done,
                    step(size - static_cast<std::size_t>(result.done)), &got,
                    &where)) {
      DWORD error = ::GetLastError();
      if (!is_end_of_input(error)) result.error = static_cast<int>(error);
      break;
    }
    if (got == 0) break;
    result.done += got;
  }
  return result;
}

IoResult read_next(const File& file, void* buffer, std::size_t size) {
  IoResult result;
  DWORD got = 0;
  if (!::ReadFile(native(file), buffer, step(size), &got, nullptr)) {
    DWORD error = ::GetLastError();
    if (!is_end_of_input(error)) result.error = static_cast<int>(error);
    return result;
  }
  result.done = got;
  return result;
}

IoResult write_at(const File& file, std::int64_t position, const void* buffer,
                  std::size_t size) {
  IoResult result;
  const auto* bytes = static_cast<const char*>(buffer);
  while (static_cast<std::size_t>(result.done) < size) {
    OVERLAPPED where = at(position + result.done);
    DWORD put = 0;
    if (!::WriteFile(native(file), bytes + result.done,
                     step(size - static_cast<std::size_t>(result.done)), &put,
                     &where)) {
      result.error = static_cast<int>(::GetLastError());
      break;
    }
    result.done += put;
  }
  return result;
}

// Windows allocates as the writes arrive.
void reserve_space(const File& /*file*/, std::int64_t /*end*/) {}

bool same_file(const File& a, const File& b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  if (!::GetFileInformationByHandle(native(a), &first) ||
      !::GetFileInformationByHandle(native(b), &second)) {
    return false;
  }
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

int close_file(File* file) {
  HANDLE handle = native(*file);
  file->handle = -1;
  return ::CloseHandle(handle) ? 0 : static_cast<int>(::GetLastError());
}

std::string error_text(int error) {
  char text[512] = {};
  DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string message(text, length);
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

bool preferred_kernel_copy(const File& /*source*/, const File& /*destination*/,
                           KernelCopy* /*method*/) {
  return false;
}

std::int64_t copy_in_kernel(KernelCopy /*method*/, const File& /*source*/,
                            std::int64_t /*from*/, const File& /*destination*/,
                            std::int64_t /*to*/, std::int64_t /*size*/) {
  return 0;
}

}  // namespace byteput
