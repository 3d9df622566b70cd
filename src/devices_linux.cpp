// Block devices on Linux and what lies above and beneath them, as sysfs,
// the loop driver and the mount table tell: where a device's bytes lie
// (storage_of), and what a write into a device would reach into
// (make_way_for_writes).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "file.h"
#include "kernel_files.h"
#include "overlay.h"

namespace byteput {
namespace {

int descriptor(const File& file) { return static_cast<int>(file.handle); }

std::string sysfs_folder(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" +
         std::to_string(minor(device));
}

FileIdentity device_identity(dev_t device) { return {true, 0, 0, device}; }

// The device number in a sysfs "dev" file ("7:0").
bool read_device(const std::string& path, dev_t* device) {
  std::string line;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  if (!read_kernel_line(path, "", &line) ||
      std::sscanf(line.c_str(), "%u:%u", &major_number, &minor_number) != 2) {
    return false;
  }
  *device = makedev(major_number, minor_number);
  return true;
}

void resolve_device(dev_t device, int fd, int depth, Storage* storage);

// What the stack at `folder` lies on: each device named in its slaves,
// with all that lies beneath it.
void add_beneath(const std::string& folder, int depth, Storage* storage) {
  DIR* slaves = ::opendir((folder + "/slaves").c_str());
  if (slaves == nullptr) return;
  // One thread reads this folder; readdir_r is deprecated.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(slaves)) {
    dev_t slave = 0;
    if (entry->d_name[0] == '.' ||
        !read_device(folder + "/slaves/" + entry->d_name + "/dev", &slave)) {
      continue;
    }
    Storage below;
    resolve_device(slave, -1, depth + 1, &below);
    storage->beneath.push_back(below.base);
    storage->beneath.insert(storage->beneath.end(), below.beneath.begin(),
                            below.beneath.end());
  }
  ::closedir(slaves);
}

// A descriptor closed when it goes out of scope.
struct Descriptor {
  explicit Descriptor(int number) : fd(number) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The kernel's name of `device` in /dev, where devtmpfs makes its node.
std::string name_of(dev_t device) {
  char resolved[4096] = {};
  ssize_t length =
      ::readlink(sysfs_folder(device).c_str(), resolved, sizeof resolved - 1);
  std::string path(resolved, length > 0 ? static_cast<std::size_t>(length) : 0);
  return "/dev/" + path.substr(path.rfind('/') + 1);
}

bool names(const std::string& node, dev_t device) {
  struct stat status {};
  return ::stat(node.c_str(), &status) == 0 && S_ISBLK(status.st_mode) &&
         status.st_rdev == device;
}

// Opens the block device `device` read-only with `flags` through a node
// that names it: the kernel's own in /dev, /dev/block/M:m where udev makes
// those, else any in /dev.
int open_device_number(dev_t device, int flags) {
  std::string name = name_of(device);
  if (!names(name, device)) {
    name = "/dev/block/" + std::to_string(major(device)) + ":" +
           std::to_string(minor(device));
  }
  if (!names(name, device)) {
    name.clear();
    DIR* nodes = ::opendir("/dev");
    if (nodes == nullptr) return -1;
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = ::readdir(nodes)) {
      std::string node = std::string("/dev/") + entry->d_name;
      if (entry->d_type == DT_BLK && names(node, device)) {
        name = node;
        break;
      }
    }
    ::closedir(nodes);
  }
  if (name.empty()) return -1;
  return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
}

// Where loop device `fd` takes its bytes from: the identity of the file or
// device behind it and its offset there, as the driver holds them. A path
// would not do: the backing file's name may be gone (removed after
// losetup) or belong to another mount namespace.
bool loop_backing(int fd, Storage* storage, dev_t* backing_device) {
  loop_info64 info{};
  if (fd < 0 || ::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return false;
  storage->start += static_cast<std::int64_t>(info.lo_offset);
  *backing_device = static_cast<dev_t>(info.lo_rdevice);
  if (info.lo_rdevice == 0) {
    storage->base = {false, info.lo_device, 0, info.lo_inode};
  }
  return true;
}

// The same from the backing file's path in sysfs, for a loop device that
// cannot be opened for the driver's answer.
bool loop_backing_by_name(const std::string& folder, Storage* storage,
                          dev_t* backing_device) {
  std::string backing;
  struct stat status {};
  std::int64_t offset = 0;
  if (!read_kernel_line(folder + "/loop/backing_file", "", &backing) ||
      !read_kernel_number(folder + "/loop/offset", "", &offset) ||
      ::stat(backing.c_str(), &status) != 0) {
    return false;
  }
  storage->start += offset;
  *backing_device = S_ISBLK(status.st_mode) ? status.st_rdev : 0;
  if (*backing_device == 0) {
    storage->base = {false, status.st_dev, 0, status.st_ino};
  }
  return true;
}

// Follows a block device down, as sysfs tells: a partition to its disk, a
// loop device to the file or device behind it. `fd` is an open descriptor
// of the device, or -1 where the tool has none.
void resolve_device(dev_t device, int fd, int depth, Storage* storage) {
  storage->base = device_identity(device);
  if (depth > 16) return;
  std::string folder = sysfs_folder(device);
  std::int64_t start = 0;
  dev_t parent = 0;
  // The kernel follows the link before "..", so this is the disk's folder.
  if (::access((folder + "/partition").c_str(), F_OK) == 0 &&
      read_kernel_number(folder + "/start", "", &start) &&
      read_device(folder + "/../dev", &parent)) {
    storage->start += start * 512;
    resolve_device(parent, -1, depth + 1, storage);
    return;
  }
  if (::access((folder + "/loop").c_str(), F_OK) == 0) {
    Descriptor opened(fd < 0 ? open_device_number(device, 0) : -1);
    dev_t backing = 0;
    if (loop_backing(fd < 0 ? opened.fd : fd, storage, &backing) ||
        loop_backing_by_name(folder, storage, &backing)) {
      std::string file;
      if (backing != 0) {
        resolve_device(backing, -1, depth + 1, storage);
      } else if (read_kernel_line(folder + "/loop/backing_file", "", &file)) {
        look_beneath_overlay(file, storage);
      }
      return;
    }
  }
  add_beneath(folder, depth, storage);
}

}  // namespace

Storage storage_of(const File& file) {
  Storage storage;
  storage.base = file.facts().identity;
  if (file.facts().layered) {
    look_beneath_overlay("/proc/self/fd/" + std::to_string(descriptor(file)),
                         &storage);
  }
  if (file.facts().identity.device) {
    resolve_device(static_cast<dev_t>(file.facts().identity.low),
                   descriptor(file), 0, &storage);
  }
  return storage;
}

namespace {

// The folders in sysfs of the devices that lie directly on `device`, each
// with where it starts on it and how long it is (-1: to its end): its
// partitions, and the loop devices whose backing is `device`.
struct Above {
  dev_t device;
  std::int64_t start;
  std::int64_t length;
};

void add_partitions(dev_t device, std::vector<Above>* above) {
  std::string folder = sysfs_folder(device);
  DIR* entries = ::opendir(folder.c_str());
  if (entries == nullptr) return;
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(entries)) {
    std::string child = folder + "/" + entry->d_name;
    std::int64_t start = 0;
    std::int64_t sectors = 0;
    dev_t partition = 0;
    if (entry->d_name[0] != '.' &&
        ::access((child + "/partition").c_str(), F_OK) == 0 &&
        read_kernel_number(child + "/start", "", &start) &&
        read_kernel_number(child + "/size", "", &sectors) &&
        read_device(child + "/dev", &partition)) {
      above->push_back({partition, start * 512, sectors * 512});
    }
  }
  ::closedir(entries);
}

// What a loop device takes its bytes from directly: the device or the
// file behind it.
FileIdentity backing_of(const Storage& storage, dev_t backing_device) {
  return backing_device != 0 ? device_identity(backing_device) : storage.base;
}

void add_loops_over(const FileIdentity& base, std::vector<Above>* above) {
  DIR* entries = ::opendir("/sys/block");
  if (entries == nullptr) return;
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(entries)) {
    std::string folder = std::string("/sys/block/") + entry->d_name;
    dev_t loop = 0;
    if (::access((folder + "/loop").c_str(), F_OK) != 0 ||
        !read_device(folder + "/dev", &loop)) {
      continue;
    }
    Descriptor opened(open_device_number(loop, 0));
    Storage storage;
    dev_t backing = 0;
    std::int64_t limit = 0;
    if ((loop_backing(opened.fd, &storage, &backing) ||
         loop_backing_by_name(folder, &storage, &backing)) &&
        backing_of(storage, backing) == base) {
      if (!read_kernel_number(folder + "/loop/sizelimit", "", &limit) ||
          limit <= 0) {
        limit = -1;
      }
      above->push_back({loop, storage.start, limit});
    }
  }
  ::closedir(entries);
}

// Where `device` is mounted, as the mount table tells: by its number, or
// by a source that names it (Btrfs shows a number of its own there).
std::string mount_point_of(dev_t device) {
  std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return "";
  std::string found;
  char line[8192];
  while (found.empty() && std::fgets(line, sizeof line, table) != nullptr) {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char point[4096] = {};
    if (std::sscanf(line, "%*s %*s %u:%u %*s %4095s", &major_number,
                    &minor_number, point) != 3) {
      continue;
    }
    const char* rest = std::strstr(line, " - ");
    char source[4096] = {};
    struct stat status {};
    bool named = rest != nullptr &&
                 std::sscanf(rest, " - %*s %4095s", source) == 1 &&
                 ::stat(source, &status) == 0 && S_ISBLK(status.st_mode) &&
                 status.st_rdev == device;
    if (named || makedev(major_number, minor_number) == device) found = point;
  }
  std::fclose(table);
  // The table writes a blank in a name as \040, and so on; shown as it is.
  return found;
}

// The first device that holds `device` (device-mapper, RAID, ...), or "".
std::string holder_of(dev_t device) {
  std::string found;
  DIR* entries = ::opendir((sysfs_folder(device) + "/holders").c_str());
  if (entries == nullptr) return found;
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(entries)) {
    if (entry->d_name[0] != '.') {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(entries);
  return found;
}

// Whether another program holds `device` for itself: an open with O_EXCL
// is refused then. A few tries, since another run of the tool asks the
// same way for a moment.
bool held_exclusively(dev_t device) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = open_device_number(device, O_EXCL);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    if (errno != EBUSY) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What `device` is used for, where the mount table or sysfs tells: ""
// when neither does.
std::string use_of(dev_t device) {
  std::string point = mount_point_of(device);
  if (!point.empty()) return "mounted on " + point;
  std::string holder = holder_of(device);
  if (!holder.empty()) return "held by /dev/" + holder;
  return "";
}

// The first device in use among `base` (a device, or a file that loop
// devices may lie on) and all that lies on bytes [from, to) of it, as
// "name, what uses it"; "" where none is.
std::string in_use_on(const FileIdentity& base, std::int64_t from,
                      std::int64_t to, int depth) {
  std::vector<Above> above;
  if (base.device) {
    auto device = static_cast<dev_t>(base.low);
    std::string use = use_of(device);
    if (!use.empty()) return name_of(device) + ", " + use;
    if (depth > 16) return "";
    add_partitions(device, &above);
    // A disk is held for itself while any of its partitions is, so only a
    // device without partitions tells this of itself.
    if (above.empty() && held_exclusively(device)) {
      return name_of(device) + ", in use";
    }
  }
  add_loops_over(base, &above);
  for (const Above& each : above) {
    std::int64_t end = each.length < 0 ? INT64_MAX : each.start + each.length;
    if (to <= each.start || end <= from) continue;
    std::string found = in_use_on(device_identity(each.device),
                                  std::max<std::int64_t>(from - each.start, 0),
                                  std::min(to, end) - each.start, depth + 1);
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace

WayForWrites::~WayForWrites() = default;

namespace {

// Whether no other program has `file` open: the tool holds its end
// alone already (own_end), or could, and lets it go again.
bool open_nowhere_else(const File& file) {
  if (::fcntl(descriptor(file), F_GETLEASE) == F_WRLCK) return true;
  if (!own_end(file)) return false;
  share_end(file);
  return true;
}

}  // namespace

// Linux writes a device under a mounted filesystem or another program's
// use without a word, and the filesystem is destroyed: the tool refuses a
// write that reaches a device in use, naming it. The written bytes are
// followed down to the storage they lie on (a partition's disk, a loop
// device's file or device) and up again through every partition and loop
// device over them, so that a filesystem mounted through another name of
// the same bytes is seen too, and so is one mounted from a loop device
// over the destination file itself. A write beside such a device (boot
// code before the first partition) goes on.
Obstacle make_way_for_writes(const File& destination, std::int64_t from,
                             std::int64_t to, WayForWrites* /*way*/) {
  if (destination.facts().kind == FileKind::kStream || from >= to) return {};
  // A file that no other program has open backs no loop device: the
  // loop driver holds its file open. Where the system cannot tell, the
  // loop devices are asked.
  if (destination.facts().kind == FileKind::kRegular &&
      open_nowhere_else(destination)) {
    return {};
  }
  Storage storage = storage_of(destination);
  std::string found =
      in_use_on(storage.base, from + storage.start, to + storage.start, 0);
  if (found.empty()) return {};
  return {Fault::system(EBUSY), found};
}

}  // namespace byteput
