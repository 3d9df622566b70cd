// Disks and volumes on Windows and how they lie on each other, as the
// storage queries tell: where a volume's bytes lie on its disk
// (storage_of), and the volumes a write through a disk would reach into,
// locked and dismounted while it lasts (make_way_for_writes).
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "file.h"
#include "file_io.h"
#include "storage.h"

namespace byteput {
namespace {

HANDLE native(const File& file) {
  return reinterpret_cast<HANDLE>(file.handle);
}

}  // namespace

namespace {

// The extents of the volume behind `handle`, none where it has none.
std::vector<DiskExtent> extents_of(HANDLE handle) {
  alignas(VOLUME_DISK_EXTENTS) char
      space[sizeof(VOLUME_DISK_EXTENTS) + 15 * sizeof(DISK_EXTENT)] = {};
  auto* extents = reinterpret_cast<VOLUME_DISK_EXTENTS*>(space);
  DWORD returned = 0;
  std::vector<DiskExtent> found;
  if (!::DeviceIoControl(handle, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr,
                         0, extents, sizeof space, &returned, nullptr)) {
    return found;
  }
  for (DWORD i = 0; i < extents->NumberOfDiskExtents && i < 16; ++i) {
    const DISK_EXTENT& extent = extents->Extents[i];
    found.push_back({extent.DiskNumber, extent.StartingOffset.QuadPart,
                     extent.ExtentLength.QuadPart});
  }
  return found;
}

// The number of the disk behind `handle`, for a disk (not a volume).
bool disk_number(HANDLE handle, std::uint64_t* disk) {
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  if (!::DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0,
                         &number, sizeof number, &returned, nullptr)) {
    return false;
  }
  *disk = number.DeviceNumber;
  return true;
}

}  // namespace

// The disk that a disk's or volume's handle lies on, and where: a volume
// tells its extents, a disk its number. A volume over several extents is
// not seen through: it lies on each of its disks.
Storage SystemIo::storage_of(const File& file) {
  Storage storage;
  storage.base = file.facts().identity;
  if (file.facts().kind != FileKind::kDevice) return storage;
  std::vector<DiskExtent> extents = extents_of(native(file));
  if (extents.size() == 1) {
    storage.base = {true, 0, 0, extents[0].disk};
    storage.start = extents[0].start;
    return storage;
  }
  for (const DiskExtent& extent : extents) {
    storage.beneath.push_back({true, 0, 0, extent.disk});
  }
  std::uint64_t disk = 0;
  if (extents.empty() && disk_number(native(file), &disk)) {
    storage.base = {true, 0, 0, disk};
  }
  return storage;
}

namespace {

// Locks and dismounts the volume named `name` (\\?\Volume{...}\) when
// writes of [from, to) of disk `disk` reach into it; its handle joins
// `way`. Returns the system's error code when it cannot be.
int clear_volume(const wchar_t* name, std::uint64_t disk, std::int64_t from,
                 std::int64_t to, WayForWrites* way) {
  std::wstring path(name);
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  HANDLE volume = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return 0;
  if (!in_the_way(extents_of(volume), disk, from, to)) {
    ::CloseHandle(volume);
    return 0;
  }
  way->volumes.push_back(reinterpret_cast<std::intptr_t>(volume));
  DWORD returned = 0;
  if (!::DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0,
                         &returned, nullptr) ||
      !::DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0,
                         &returned, nullptr)) {
    return static_cast<int>(::GetLastError());
  }
  return 0;
}

}  // namespace

WayForWrites::~WayForWrites() {
  for (std::intptr_t volume : volumes) {
    ::CloseHandle(reinterpret_cast<HANDLE>(volume));
  }
}

Obstacle SystemIo::make_way_for_writes(const File& destination,
                                       std::int64_t from, std::int64_t to,
                                       WayForWrites* way) {
  // A volume is written through itself; only a whole disk has volumes in
  // the way.
  std::uint64_t disk = 0;
  if (destination.facts().kind != FileKind::kDevice ||
      !extents_of(native(destination)).empty() ||
      !disk_number(native(destination), &disk)) {
    return {};
  }
  wchar_t name[MAX_PATH] = {};
  HANDLE search = ::FindFirstVolumeW(name, MAX_PATH);
  if (search == INVALID_HANDLE_VALUE) return {};
  int error = 0;
  do {
    error = clear_volume(name, disk, from, to, way);
  } while (error == 0 && ::FindNextVolumeW(search, name, MAX_PATH));
  ::FindVolumeClose(search);
  return {Fault::system(error), ""};
}

}  // namespace byteput
