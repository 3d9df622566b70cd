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
#include <memory>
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
#include "file_io.h"
#include "file_linux.h"
#include "kernel_files.h"
#include "overlay.h"

namespace byteput {
namespace {

std::string sysfs_folder(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" +
         std::to_string(minor(device));
}

FileIdentity device_identity(dev_t device) { return {true, 0, 0, device}; }

// A fact of the devices that the tool needed and could not read, as the
// note names it ("cannot read /proc/self/mountinfo"), and the system's
// code for why; none where `fact` is empty.
struct Unread {
  std::string fact;
  int error = 0;

  bool failed() const { return !fact.empty(); }
};

Unread cannot_read(const std::string& path, int error) {
  return {"cannot read " + path, error != 0 ? error : EIO};
}

// 0 where there is a file at `path`, else the system's code: ENOENT where
// there is none (also where a part of the path is no folder).
int presence(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return 0;
  return errno == ENOTDIR ? ENOENT : errno;
}

// The device number in the sysfs "dev" file at `path` ("7:0").
Unread read_device(const std::string& path, dev_t* device) {
  std::string text;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  int error = read_kernel_text(path, &text);
  if (error == 0 &&
      std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number) != 2) {
    error = ENODATA;
  }
  if (error != 0) return cannot_read(path, error);
  *device = makedev(major_number, minor_number);
  return {};
}

// The decimal number in the sysfs file at `path`.
Unread read_number(const std::string& path, std::int64_t* number) {
  std::string text;
  int error = read_kernel_text(path, &text);
  char* end = nullptr;
  std::int64_t read = std::strtoll(text.c_str(), &end, 10);
  if (error == 0 && end == text.c_str()) error = ENODATA;
  if (error != 0) return cannot_read(path, error);
  *number = read;
  return {};
}

// Calls `each` with each entry of the folder at `path` but "." and "..",
// until it returns false: 0, or the system's code where the folder cannot
// be read.
template <class Each>
int for_each_entry(const std::string& path, Each each) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()),
                                             ::closedir);
  if (!folder) return errno;
  for (;;) {
    errno = 0;
    // One thread reads this folder; readdir_r is deprecated.
    // cppcheck-suppress readdirCalled
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) return errno;
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0 && !each(*entry)) {
      return 0;
    }
  }
}

Unread resolve_device(dev_t device, int fd, int depth, Storage* storage);

// How many devices the tool follows lying on one another, down or up,
// past the first: where there are more, it cannot see to their end.
constexpr int kDeepest = 16;

// What the stack at `folder` lies on: each device named in its slaves,
// with all that lies beneath it.
void add_beneath(const std::string& folder, int depth, Storage* storage) {
  for_each_entry(folder + "/slaves", [&](const dirent& entry) {
    dev_t slave = 0;
    if (read_device(folder + "/slaves/" + entry.d_name + "/dev", &slave)
            .failed()) {
      return true;
    }
    Storage below;
    resolve_device(slave, -1, depth + 1, &below);
    storage->beneath.push_back(below.base);
    storage->beneath.insert(storage->beneath.end(), below.beneath.begin(),
                            below.beneath.end());
    return true;
  });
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

// The kernel's name of `device` in /dev, where devtmpfs makes its node;
// where sysfs does not tell it, the device's number ("device 7:0").
std::string name_of(dev_t device) {
  char resolved[4096] = {};
  ssize_t length =
      ::readlink(sysfs_folder(device).c_str(), resolved, sizeof resolved - 1);
  if (length <= 0) {
    return "device " + std::to_string(major(device)) + ":" +
           std::to_string(minor(device));
  }
  std::string path(resolved, static_cast<std::size_t>(length));
  return "/dev/" + path.substr(path.rfind('/') + 1);
}

// Where the tool stops following devices at `device`.
Unread too_deep(dev_t device) {
  return {"more than " + std::to_string(kDeepest) +
              " devices lie on one another at " + name_of(device),
          EMLINK};
}

bool names(const std::string& node, dev_t device) {
  struct stat status {};
  return ::stat(node.c_str(), &status) == 0 && S_ISBLK(status.st_mode) &&
         status.st_rdev == device;
}

// Opens the block device `device` read-only with `flags` through a node
// that names it: the kernel's own in /dev, /dev/block/M:m where udev makes
// those, else any in /dev. -1 where it cannot, with the system's code in
// errno (ENOENT where no node names it).
int open_device_number(dev_t device, int flags) {
  std::string name = name_of(device);
  if (!names(name, device)) {
    name = "/dev/block/" + std::to_string(major(device)) + ":" +
           std::to_string(minor(device));
  }
  if (!names(name, device)) {
    name.clear();
    int error = for_each_entry("/dev", [&](const dirent& entry) {
      std::string node = std::string("/dev/") + entry.d_name;
      if (entry.d_type == DT_BLK && names(node, device)) name = node;
      return name.empty();
    });
    if (name.empty()) {
      errno = error != 0 ? error : ENOENT;
      return -1;
    }
  }
  return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
}

// Whether `device` is gone (a loop device let go, a partition taken away
// while the tool looked): its folder is no longer in sysfs, which is.
bool gone(dev_t device) {
  return presence(sysfs_folder(device)) == ENOENT &&
         presence("/sys/dev/block") == 0;
}

constexpr char kMountTable[] = "/proc/self/mountinfo";

// What the tool found out of a device: `what` ("" where nothing tells of
// it), or the fact that it could not read.
struct Found {
  std::string what;
  Unread unread;
};

// Where `device` is mounted, as the mount table tells: by its number, or
// by a source that names it (Btrfs shows a number of its own there). A
// source that is no device's name ("tmpfs", "overlay") or cannot be
// looked at names none here: the number tells, the source is a second
// name.
Found mount_point_of(dev_t device) {
  Found found;
  int error = for_each_mount(kMountTable, [&](const MountLine& mount) {
    if (mount.device == device || names(mount.source, device)) {
      found.what = mount.point;
    }
    return found.what.empty();
  });
  if (error != 0) return {"", cannot_read(kMountTable, error)};
  return found;
}

// The type of the filesystem whose device number is `volume`, as the
// mount table names it; "" where the table names none (a filesystem
// mounted in another mount namespace alone, or unmounted lazily, has no
// line) or cannot be read.
std::string filesystem_type(std::uint64_t volume) {
  std::string type;
  for_each_mount(kMountTable, [&](const MountLine& mount) {
    if (mount.device == volume) type = mount.type;
    return type.empty();
  });
  return type;
}

// Where a loop device takes its bytes from: the file or device behind it
// and its offset there; nothing where it was let go meanwhile, and the
// fact that could not be read where the tool cannot tell.
struct LoopSource {
  FileIdentity backing;
  std::int64_t offset = 0;
  bool gone = false;
  Unread unread;
};

// Asks the loop driver through `fd`, which holds the identity of the file
// or device behind it: a path would not do, since the backing file's name
// may be gone (removed after losetup) or belong to another mount
// namespace. 0, or the system's code (ENXIO for a device with no file).
int ask_loop(int fd, LoopSource* source) {
  loop_info64 info{};
  if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return errno;
  source->offset = static_cast<std::int64_t>(info.lo_offset);
  source->backing = info.lo_rdevice != 0
                        ? device_identity(static_cast<dev_t>(info.lo_rdevice))
                        : FileIdentity{false, info.lo_device, 0, info.lo_inode};
  return 0;
}

// What the kernel adds to the name of a file that was removed.
constexpr char kRemoved[] = " (deleted)";

bool removed(const std::string& name) {
  std::size_t mark = std::strlen(kRemoved);
  return name.size() >= mark &&
         name.compare(name.size() - mark, mark, kRemoved) == 0;
}

// The name that sysfs gives the file behind the loop device at `folder`,
// whole: a name may hold a line end, and the file ends in one of its own.
int read_backing_name(const std::string& folder, std::string* name) {
  int error = read_kernel_text(folder + "/loop/backing_file", name);
  if (error == 0 && !name->empty() && name->back() == '\n') name->pop_back();
  return error;
}

// The length in bytes of the file or device `status`, which sysfs gives a
// device; the fact that could not be read where it cannot.
Unread length_of(const struct stat& status, std::int64_t* length) {
  if (!S_ISBLK(status.st_mode)) {
    *length = status.st_size;
    return {};
  }
  Unread unread = read_number(sysfs_folder(status.st_rdev) + "/size", length);
  *length *= 512;
  return unread;
}

// Why the file `status` under the name that sysfs gives the loop device at
// `folder`, with `offset`, is not the device's file: "" where it may be, since
// it is a file or device whose length, less the offset and within the size
// limit, is the device's, as the loop driver counts it when it takes a file.
// The name is read through mounts that may have changed since (a folder mounted
// over after losetup, one unmounted lazily, whose name then starts at its own
// root, one of another mount namespace): a name that leads to no file, or to
// one of another length, tells nothing. A file that grew since, without
// `losetup -c`, is not taken for the device's.
std::string unlike_loop_file(const std::string& folder, std::int64_t offset,
                             const struct stat& status, Unread* unread) {
  if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
    return ", which is no file or device";
  }
  std::int64_t length = 0;
  std::int64_t limit = 0;
  std::int64_t sectors = 0;
  if ((*unread = length_of(status, &length)).failed() ||
      (*unread = read_number(folder + "/loop/sizelimit", &limit)).failed() ||
      (*unread = read_number(folder + "/size", &sectors)).failed()) {
    return "";
  }
  std::int64_t expected = std::max<std::int64_t>(length - offset, 0);
  if (limit > 0) expected = std::min(expected, limit);
  if (expected / 512 == sectors) return "";
  return ", whose length is not the device's";
}

// The same from the name of its file in sysfs, for a loop device that
// could not be asked (`ask_error`; a user may not open it): a name tells
// only while it leads to the file, which a removed one does not (a file
// made later under it is another), nor one that leads to no file or to
// one unlike the device's (unlike_loop_file).
LoopSource loop_by_name(const std::string& folder, dev_t loop, int ask_error) {
  LoopSource source;
  std::string name;
  std::string path = folder + "/loop/backing_file";
  int error = read_backing_name(folder, &name);
  if (error == 0) {
    path = folder + "/loop/offset";
    std::string offset;
    char* end = nullptr;
    error = read_kernel_text(path, &offset);
    source.offset = std::strtoll(offset.c_str(), &end, 10);
    if (error == 0 && end == offset.c_str()) error = ENODATA;
  }
  // A device that takes a file or lets one go shows for a moment no name,
  // or files of its folder "loop" that are not there yet or no more
  // (ENOENT, ENODEV): it has no file yet, or no more.
  source.gone = (error == 0 && name.empty()) ||
                ((error == ENOENT || error == ENODEV) && presence(folder) == 0);
  if (error != 0 && !source.gone) source.unread = cannot_read(path, error);
  if (error != 0 || source.gone) return source;
  std::string unlike;
  if (!removed(name)) {
    struct stat status {};
    if (::lstat(name.c_str(), &status) != 0) {
      unlike = ", which cannot be looked up: " + error_text(errno);
    } else {
      unlike = unlike_loop_file(folder, source.offset, status, &source.unread);
      if (source.unread.failed()) return source;
      if (unlike.empty()) {
        source.backing =
            S_ISBLK(status.st_mode)
                ? device_identity(status.st_rdev)
                : FileIdentity{false, status.st_dev, 0, status.st_ino};
        return source;
      }
    }
  }
  source.unread = {"cannot ask " + name_of(loop) +
                       " which file it lies on (sysfs names " + name + unlike +
                       ")",
                   ask_error};
  return source;
}

// Where the loop device `loop`, whose folder in sysfs is `folder`, takes
// its bytes from; `fd` is an open descriptor of it, or -1 where the tool
// has none.
LoopSource source_of_loop(const std::string& folder, dev_t loop, int fd) {
  Descriptor opened(fd < 0 ? open_device_number(loop, 0) : -1);
  int error = fd >= 0 || opened.fd >= 0 ? 0 : errno;
  LoopSource source;
  if (error == 0) error = ask_loop(fd >= 0 ? fd : opened.fd, &source);
  if (error == 0) return source;
  if (error == ENXIO) {
    source.gone = true;
    return source;
  }
  return loop_by_name(folder, loop, error);
}

// The storage of the file or device `backing` behind the loop device
// whose folder in sysfs is `folder`: where a file lies on an overlay
// mount, also the real file beneath it (look_beneath_overlay), found
// through the name that sysfs gives where that name leads to the file.
// Where it does not (removed, mounted over, another mount namespace's),
// a file that may lie on an overlay counts as one whose real file is not
// known: an overlay's files have device numbers of no block device's
// (major 0), and a filesystem that the mount table gives another type is
// none.
Storage loop_file_storage(const std::string& folder,
                          const FileIdentity& backing) {
  Storage storage;
  storage.base = backing;
  if (backing.device || major(static_cast<dev_t>(backing.volume)) != 0) {
    return storage;
  }
  std::string name;
  struct stat status {};
  if (read_backing_name(folder, &name) == 0 &&
      ::lstat(name.c_str(), &status) == 0 && status.st_dev == backing.volume &&
      status.st_ino == backing.low) {
    look_beneath_overlay(name, &storage);
    return storage;
  }
  std::string type = filesystem_type(backing.volume);
  storage.layered = type.empty() || type == "overlay";
  return storage;
}

// Follows a block device down, as sysfs tells: a partition to its disk, a
// loop device to the file or device behind it. `fd` is an open descriptor
// of the device, or -1 where the tool has none. Where sysfs is not there
// at all, a device is taken for itself: nothing tells that it is a
// partition or a loop device. The walk up from it (make_way_for_writes)
// finds sysfs missing then.
Unread resolve_device(dev_t device, int fd, int depth, Storage* storage) {
  storage->base = device_identity(device);
  if (depth > kDeepest) return too_deep(device);
  std::string folder = sysfs_folder(device);
  int partition = presence(folder + "/partition");
  if (partition == 0) {
    std::int64_t start = 0;
    dev_t parent = 0;
    // The kernel follows the link before "..", so this is the disk's folder.
    Unread unread = read_number(folder + "/start", &start);
    if (!unread.failed()) unread = read_device(folder + "/../dev", &parent);
    if (unread.failed()) return unread;
    storage->start += start * 512;
    return resolve_device(parent, -1, depth + 1, storage);
  }
  if (partition != ENOENT) return cannot_read(folder + "/partition", partition);
  int loop = presence(folder + "/loop");
  if (loop == 0) {
    LoopSource source = source_of_loop(folder, device, fd);
    if (source.unread.failed() || source.gone) return source.unread;
    storage->start += source.offset;
    if (source.backing.device) {
      return resolve_device(source.backing.low, -1, depth + 1, storage);
    }
    Storage file = loop_file_storage(folder, source.backing);
    storage->base = file.base;
    storage->layered = file.layered;
    storage->real = file.real;
    return {};
  }
  if (loop != ENOENT) return cannot_read(folder + "/loop", loop);
  add_beneath(folder, depth, storage);
  return {};
}

// Where `file`'s bytes lie, into `storage`; the fact that could not be
// read where the tool could not follow them all the way down.
Unread follow_down(const File& file, Storage* storage) {
  storage->base = file.facts().identity;
  if (file.facts().layered) {
    look_beneath_overlay("/proc/self/fd/" + std::to_string(descriptor(file)),
                         storage);
  }
  if (!file.facts().identity.device) return {};
  return resolve_device(static_cast<dev_t>(file.facts().identity.low),
                        descriptor(file), 0, storage);
}

}  // namespace

// Where a fact cannot be read, the bytes are taken to lie where the tool
// had followed them to.
Storage SystemIo::storage_of(const File& file) {
  Storage storage;
  follow_down(file, &storage);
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

// A partition's folder lies in its disk's and holds a file "partition";
// the disk's other entries are its attributes and folders of its own.
Unread add_partitions(dev_t device, std::vector<Above>* above) {
  std::string folder = sysfs_folder(device);
  Unread unread;
  int error = for_each_entry(folder, [&](const dirent& entry) {
    std::string child = folder + "/" + entry.d_name;
    int partition = presence(child + "/partition");
    if (partition == ENOENT) return true;
    std::int64_t start = 0;
    std::int64_t sectors = 0;
    dev_t number = 0;
    if (partition != 0) {
      unread = cannot_read(child + "/partition", partition);
    } else if (!(unread = read_number(child + "/start", &start)).failed() &&
               !(unread = read_number(child + "/size", &sectors)).failed() &&
               !(unread = read_device(child + "/dev", &number)).failed()) {
      above->push_back({number, start * 512, sectors * 512});
    }
    return !unread.failed();
  });
  if (error != 0) return cannot_read(folder, error);
  return unread;
}

// Whether `a` and `b` are one file, each known by its identity and, on an
// overlay mount, by that of its real file beneath.
bool one_file(const Storage& a, const Storage& b) {
  return a.base == b.base || (a.real && *a.real == b.base) ||
         (b.real && *b.real == a.base) ||
         (a.real && b.real && *a.real == *b.real);
}

constexpr char kListed[] = "/proc/partitions";

// A block device that /proc/partitions lists: every one with a size, its
// name as sysfs spells it ("/" as "!").
struct Listed {
  dev_t device;
  std::string name;
};

// The devices that /proc/partitions lists, into `listed`. A line after
// the header: major, minor, size in KiB, name.
Unread read_listed(std::vector<Listed>* listed) {
  int error = for_each_kernel_line(kListed, [listed](const std::string& line) {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char name[256] = {};
    if (std::sscanf(line.c_str(), "%u %u %*u %255s", &major_number,
                    &minor_number, name) == 3) {
      std::string spelled = name;
      std::replace(spelled.begin(), spelled.end(), '/', '!');
      listed->push_back({makedev(major_number, minor_number), spelled});
    }
    return true;
  });
  if (error != 0) return cannot_read(kListed, error);
  return {};
}

// Whether /sys/block shows every disk that `listed` names, of which it
// showed `shown`: a tmpfs mounted over it (in a mount namespace of the
// caller's) hides the loop devices. A device it lacks is a partition
// (whose folder lies in its disk's), or went away meanwhile.
Unread shows_all(const std::vector<Listed>& listed,
                 const std::vector<std::string>& shown) {
  for (const Listed& each : listed) {
    if (std::find(shown.begin(), shown.end(), each.name) != shown.end() ||
        presence(sysfs_folder(each.device) + "/partition") == 0 ||
        gone(each.device)) {
      continue;
    }
    return {"cannot find " + each.name + " of " + kListed + " in /sys/block",
            ENOENT};
  }
  return {};
}

// The loop devices whose file or device is `destination`'s: the same, or
// one the real file of the other on an overlay mount, either way. Each
// comes with its offset and size limit. Every block device has a folder
// in /sys/block; only a loop device with a file behind it holds a folder
// "loop" there. A loop device whose file lies on an overlay, and whose
// real file is not known, may lie on any file.
Unread add_loops_over(const Storage& destination, std::vector<Above>* above) {
  std::vector<Listed> listed;
  Unread unread = read_listed(&listed);
  if (unread.failed()) return unread;
  std::vector<std::string> shown;
  int error = for_each_entry("/sys/block", [&](const dirent& entry) {
    shown.emplace_back(entry.d_name);
    std::string folder = std::string("/sys/block/") + entry.d_name;
    int loop_folder = presence(folder + "/loop");
    if (loop_folder == ENOENT) return true;
    dev_t loop = 0;
    std::int64_t limit = 0;
    if (loop_folder != 0) {
      unread = cannot_read(folder + "/loop", loop_folder);
      return false;
    }
    unread = read_device(folder + "/dev", &loop);
    if (unread.failed()) return false;
    LoopSource source = source_of_loop(folder, loop, -1);
    if (source.gone) return true;
    if (source.unread.failed()) {
      unread = source.unread;
      return false;
    }
    if (source.backing.device != destination.base.device) return true;
    Storage file = loop_file_storage(folder, source.backing);
    if (file.layered && !file.real) {
      unread = {"cannot find the real file of " + name_of(loop) +
                    ", which lies on an overlay mount",
                ENOENT};
      return false;
    }
    if (!one_file(file, destination)) return true;
    unread = read_number(folder + "/loop/sizelimit", &limit);
    if (!unread.failed()) {
      above->push_back({loop, source.offset, limit > 0 ? limit : -1});
    }
    return !unread.failed();
  });
  if (error != 0) return cannot_read("/sys/block", error);
  if (unread.failed()) return unread;
  return shows_all(listed, shown);
}

// The first device that holds `device` (device-mapper, RAID, ...). The
// kernel gives each device that can be held a folder "holders": one
// without it, whose own folder is there, can be held by none.
Found holder_of(dev_t device) {
  std::string folder = sysfs_folder(device);
  Found holder;
  int error = for_each_entry(folder + "/holders", [&](const dirent& entry) {
    holder.what = entry.d_name;
    return false;
  });
  int there = error == ENOENT ? presence(folder) : 0;
  if (there != 0) holder.unread = cannot_read(folder, there);
  if (error != 0 && error != ENOENT) {
    holder.unread = cannot_read(folder + "/holders", error);
  }
  return holder;
}

// What `device` is used for, where the mount table or sysfs tells.
Found use_of(dev_t device) {
  Found point = mount_point_of(device);
  if (point.unread.failed()) return point;
  if (!point.what.empty()) return {"mounted on " + point.what, {}};
  Found holder = holder_of(device);
  if (!holder.what.empty()) holder.what = "held by /dev/" + holder.what;
  return holder;
}

// Whether `device` opens with O_EXCL, which the kernel refuses (EBUSY)
// while another program holds it for itself: 0 where it does, else the
// system's code.
int exclusive_open(dev_t device) {
  Descriptor opened(open_device_number(device, O_EXCL));
  return opened.fd >= 0 ? 0 : errno;
}

// Another run of the tool asks the same way, for a moment: a refusal is
// asked again a few times before it counts.
constexpr int kExclusiveTries = 10;
constexpr std::chrono::milliseconds kExclusiveWait{20};

Unread cannot_ask_holder(dev_t device, int error) {
  return {"cannot ask whether another program holds " + name_of(device), error};
}

// Whether another program holds `device` for itself, into `held`. A
// device that cannot be opened at all cannot be asked (a user may not
// open it), unless it went meanwhile.
Unread held_exclusively(dev_t device, bool* held) {
  for (int attempt = 0; attempt < kExclusiveTries; ++attempt) {
    int error = exclusive_open(device);
    if (error != EBUSY) {
      *held = false;
      return error == 0 || gone(device) ? Unread{}
                                        : cannot_ask_holder(device, error);
    }
    std::this_thread::sleep_for(kExclusiveWait);
  }
  *held = true;
  return {};
}

Obstacle in_use(dev_t device, const std::string& use) {
  return {Fault::system(EBUSY), name_of(device) + ", " + use};
}

Obstacle untold(const Unread& unread) {
  return {Fault::system(unread.error), unread.fact, true};
}

// Whether a mounted Btrfs filesystem holds `device`: Btrfs shows a number
// of its own in the mount table, and sysfs lists the devices of each one
// mounted, in any mount namespace.
bool btrfs_holds(dev_t device) {
  bool holds = false;
  for_each_entry("/sys/fs/btrfs", [&](const dirent& filesystem) {
    std::string devices =
        std::string("/sys/fs/btrfs/") + filesystem.d_name + "/devices";
    for_each_entry(devices, [&](const dirent& member) {
      dev_t number = 0;
      holds = !read_device(devices + "/" + member.d_name + "/dev", &number)
                   .failed() &&
              number == device;
      return !holds;
    });
    return !holds;
  });
  return holds;
}

// Whether the tool sees `device` held, into `held`: mounted (the mount
// table gives its number), a device of a mounted Btrfs filesystem, or
// held by another device. A mount whose source alone names it proves
// nothing: a filesystem on no device takes any source (`mount -t tmpfs
// /dev/sdb1 x`).
Unread seen_held(dev_t device, bool* held) {
  *held = false;
  int error = for_each_mount(kMountTable, [&](const MountLine& mount) {
    *held = mount.device == device;
    return !*held;
  });
  if (error != 0) return cannot_read(kMountTable, error);
  if (!*held) *held = btrfs_holds(device);
  if (*held) return {};
  Found holder = holder_of(device);
  *held = !holder.what.empty();
  return holder.unread;
}

// The mount namespace of the process whose folder in /proc is `process`
// ("self", or a number): its inode number, 0 where it cannot be told (the
// process is gone, or belongs to another user).
ino_t mount_namespace(const std::string& process) {
  struct stat space {};
  return ::stat(("/proc/" + process + "/ns/mnt").c_str(), &space) == 0
             ? space.st_ino
             : 0;
}

// Whether one of `partitions` is mounted in a mount namespace other than
// the tool's, as the mount table of one process of each tells. A table
// that cannot be read tells nothing.
bool mounted_elsewhere(const std::vector<Above>& partitions) {
  std::vector<ino_t> looked_at = {mount_namespace("self")};
  bool mounted = false;
  for_each_entry("/proc", [&](const dirent& entry) {
    if (std::strspn(entry.d_name, "0123456789") != std::strlen(entry.d_name)) {
      return true;
    }
    ino_t space = mount_namespace(entry.d_name);
    if (space == 0 || std::find(looked_at.begin(), looked_at.end(), space) !=
                          looked_at.end()) {
      return true;
    }
    looked_at.push_back(space);
    for_each_mount(std::string("/proc/") + entry.d_name + "/mountinfo",
                   [&](const MountLine& mount) {
                     for (const Above& partition : partitions) {
                       mounted = mounted || mount.device == partition.device;
                     }
                     return !mounted;
                   });
    return !mounted;
  });
  return mounted;
}

// Whether the disk `device` with `partitions` is held whole (a filesystem
// on the whole disk beside its partition table, as on hybrid images),
// where the tool can tell. The kernel lets a disk be held whole or through
// its partitions, never both, and refuses an exclusive open of the disk
// while a partition is held: a disk that opens so is free, and one of
// whose partitions is seen held (seen_held) or opens so is not held
// whole. Where each of them is refused and none is seen held, the holder
// may be the disk's or each partition's, and only then are the mount
// tables of other mount namespaces looked at, at some cost: a partition
// mounted in one is held. Else the tool cannot tell.
Obstacle held_whole(dev_t device, const std::vector<Above>& partitions) {
  for (const Above& partition : partitions) {
    bool held = false;
    Unread unread = seen_held(partition.device, &held);
    if (unread.failed()) return untold(unread);
    if (held) return {};
  }
  for (int attempt = 0; attempt < kExclusiveTries; ++attempt) {
    int error = exclusive_open(device);
    if (error == 0) return {};
    if (error != EBUSY) return untold(cannot_ask_holder(device, error));
    for (const Above& partition : partitions) {
      error = exclusive_open(partition.device);
      if (error == 0) return {};
      if (error != EBUSY && !gone(partition.device)) {
        return untold(cannot_ask_holder(partition.device, error));
      }
    }
    std::this_thread::sleep_for(kExclusiveWait);
  }
  if (mounted_elsewhere(partitions)) return {};
  return {Fault::system(EBUSY),
          "another program holds " + name_of(device) +
              " whole or each of its partitions",
          true};
}

// The first device in use among `base` (a device, or a file that loop
// devices may lie on) and all that lies on bytes [from, to) of it, as
// "name, what uses it"; else a fact that the tool could not read, where
// it cannot tell; none where none is.
Obstacle in_use_on(const Storage& storage, std::int64_t from, std::int64_t to,
                   int depth) {
  std::vector<Above> above;
  const FileIdentity& base = storage.base;
  auto device = static_cast<dev_t>(base.low);
  if (base.device) {
    Found use = use_of(device);
    if (use.unread.failed()) return untold(use.unread);
    if (!use.what.empty()) return in_use(device, use.what);
    if (depth > kDeepest) return untold(too_deep(device));
    Unread unread = add_partitions(device, &above);
    if (unread.failed()) return untold(unread);
    // A disk is held for itself while any of its partitions is: a disk
    // with partitions is asked after them (held_whole).
    bool held = false;
    if (above.empty()) unread = held_exclusively(device, &held);
    if (unread.failed()) return untold(unread);
    if (held) return in_use(device, "in use");
  }
  std::vector<Above> partitions = above;
  Unread unread = add_loops_over(storage, &above);
  if (unread.failed()) return untold(unread);
  for (const Above& each : above) {
    std::int64_t end = each.length < 0 ? INT64_MAX : each.start + each.length;
    if (to <= each.start || end <= from) continue;
    Storage over;
    over.base = device_identity(each.device);
    Obstacle found =
        in_use_on(over, std::max<std::int64_t>(from - each.start, 0),
                  std::min(to, end) - each.start, depth + 1);
    if (found.fault.failed()) return found;
  }
  if (partitions.empty()) return {};
  return held_whole(device, partitions);
}

}  // namespace

WayForWrites::~WayForWrites() = default;

namespace {

// Whether no other program has `file` open: the tool holds its end
// alone already (own_end), or could, and lets it go again.
bool open_nowhere_else(SystemIo& io, const File& file) {
  if (::fcntl(descriptor(file), F_GETLEASE) == F_WRLCK) return true;
  if (!io.own_end(file)) return false;
  io.share_end(file);
  return true;
}

}  // namespace

// Linux writes a device under a mounted filesystem or another program's
// use without a word, and the filesystem is destroyed: the tool refuses a
// write that reaches a device in use, naming it, and one where a fact
// that tells it cannot be read, naming the fact. The written bytes are
// followed down to the storage they lie on (a partition's disk, a loop
// device's file or device) and up again through every partition and loop
// device over them, so that a filesystem mounted through another name of
// the same bytes is seen too, and so is one mounted from a loop device
// over the destination file itself. A write beside such a device (boot
// code before the first partition) goes on.
Obstacle SystemIo::make_way_for_writes(const File& destination,
                                       std::int64_t from, std::int64_t to,
                                       WayForWrites* /*way*/) {
  if (destination.facts().kind == FileKind::kStream || from >= to) return {};
  // A file that no other program has open backs no loop device: the
  // loop driver holds its file open. Where the system cannot tell, the
  // loop devices are asked. The lease of a file of an overlay mount
  // covers the overlay's file alone: a loop device over its real file,
  // by that file's own name, holds the real file open. Where the real
  // file is not known, no loop device is matched with it.
  bool regular = destination.facts().kind == FileKind::kRegular;
  bool layered = destination.facts().layered;
  if (regular && !layered && open_nowhere_else(*this, destination)) return {};
  Storage storage;
  Unread unread = follow_down(destination, &storage);
  if (unread.failed()) return untold(unread);
  if (regular && layered && !storage.real &&
      open_nowhere_else(*this, destination)) {
    return {};
  }
  return in_use_on(storage, from + storage.start, to + storage.start, 0);
}

}  // namespace byteput
