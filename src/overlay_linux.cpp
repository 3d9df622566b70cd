#include "overlay.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "kernel_files.h"

namespace byteput {
namespace {

constexpr long kOverlayfs = 0x794C7630;

// `text` cut at each `separator` that no backslash escapes.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      parts.back() += text.substr(i, 2);
      ++i;
    } else if (text[i] == separator) {
      parts.emplace_back();
    } else {
      parts.back().push_back(text[i]);
    }
  }
  return parts;
}

// An overlay mount as the mount table tells it: where it is mounted, the
// folder of its own that is mounted there, and its layers, the upper
// folder first where it has one, then the lower ones, of which those from
// `data_from` on hold the data of files alone (after "::" in lowerdir,
// or given as datadir+=). With metacopy=on, a file whose metadata alone
// was changed through the mount (chmod, chown) is copied up without its
// data, which stays in a lower layer: the upper file says so in an
// attribute of the overlay's (`attributes`: "trusted.overlay.", or
// "user.overlay." with userxattr), and a renamed one or folder names
// where the lower layers hold it in another. The table shows metacopy=on
// only where the module's default is off, and the overlay refuses to open
// a file with such an attribute where metacopy is off: the attribute
// tells, whatever the table shows.
struct OverlayMount {
  std::string point;
  std::string root;
  bool upper = false;
  std::vector<std::string> layers;
  std::size_t data_from = 0;
  std::string attributes = "trusted.overlay.";
};

// Where `full`, an absolute path without links, lies within the folder
// `point`: the rest of it, from its "/" on ("" for the folder itself);
// none where it lies elsewhere.
std::optional<std::string> inside_of(const std::string& full,
                                     const std::string& point) {
  std::string folder = point == "/" ? "" : point;
  if (full.compare(0, folder.size(), folder) != 0 ||
      (full.size() > folder.size() && full[folder.size()] != '/')) {
    return std::nullopt;
  }
  return full.substr(folder.size());
}

// The layers that the options of an overlay's line give, into `mount`.
void add_layers(const std::string& options, OverlayMount* mount) {
  std::vector<std::string> lowers;
  std::vector<std::string> data;
  for (const std::string& option : split(options, ',')) {
    if (option.rfind("upperdir=", 0) == 0) {
      mount->upper = true;
      mount->layers.insert(mount->layers.begin(), unescaped(option.substr(9)));
    } else if (option.rfind("lowerdir=", 0) == 0) {
      bool data_alone = false;
      for (const std::string& layer : split(option.substr(9), ':')) {
        if (layer.empty()) {
          data_alone = true;
        } else {
          (data_alone ? data : lowers).push_back(unescaped(layer));
        }
      }
    } else if (option.rfind("lowerdir+=", 0) == 0) {
      lowers.push_back(unescaped(option.substr(10)));
    } else if (option.rfind("datadir+=", 0) == 0) {
      data.push_back(unescaped(option.substr(9)));
    } else if (option == "userxattr") {
      mount->attributes = "user.overlay.";
    }
  }
  mount->layers.insert(mount->layers.end(), lowers.begin(), lowers.end());
  mount->data_from = mount->layers.size();
  mount->layers.insert(mount->layers.end(), data.begin(), data.end());
}

// The overlay mount of device `device` that the absolute path `full` lies
// under, where the mount table has one: an overlay mounted, or bound, in
// several places has a line for each.
std::optional<OverlayMount> overlay_mount(dev_t device,
                                          const std::string& full) {
  std::optional<OverlayMount> found;
  static_cast<void>(
      for_each_mount("/proc/self/mountinfo", [&](const MountLine& mount) {
        if (mount.type != "overlay" || mount.options.empty() ||
            mount.device != device || !inside_of(full, mount.point)) {
          return true;
        }
        found = OverlayMount();
        found->point = mount.point;
        found->root = mount.root;
        add_layers(mount.options, &*found);
        return false;
      }));
  return found;
}

// Whether this process sees the administrator's attributes ("trusted."):
// only with CAP_SYS_ADMIN in the first user namespace, whose inode number
// in /proc is fixed. Any other process is told that a file has none.
bool sees_trusted_attributes() {
  constexpr ino_t kFirstUserNamespace = 0xEFFFFFFDU;
  struct stat space {};
  if (::stat("/proc/self/ns/user", &space) != 0 ||
      space.st_ino != kFirstUserNamespace) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &
          CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

// The overlay's attribute `name` of the file at `path`, into `value`: 0,
// ENODATA where it has none, or the system's code.
int attribute_of(const std::string& path, const OverlayMount& mount,
                 const char* name, std::string* value) {
  std::string key = mount.attributes + name;
  std::vector<char> text(4096);
  ssize_t length =
      ::lgetxattr(path.c_str(), key.c_str(), text.data(), text.size());
  if (length < 0) return errno;
  value->assign(text.data(), static_cast<std::size_t>(length));
  return 0;
}

// The overlay's lookup of one name of a path through its layers, as the
// kernel takes it: what is looked up in the next layer (a name in the
// folder that the layer holds for the path's folder, or after an absolute
// redirect, a path from the layer's root), whether the layers below are
// looked at, whether the file last found holds its metadata alone, and
// whether an attribute that steers the layers below may be there unseen.
struct Lookup {
  std::string name;
  bool absolute = false;
  bool stop = false;
  bool metadata_alone = false;
  bool unseen = false;
  bool sees_attributes = false;
};

// What a lookup found in one layer: nothing, a file or folder at `path`,
// or something the tool cannot tell.
struct Met {
  enum class Kind { kMissing, kFound, kUntold };
  Kind kind = Kind::kMissing;
  std::string path;
  struct stat status {};
};

// Whether the regular file at `path` (`status`) of a layer holds its
// metadata alone, its data lying in a layer below; none where the tool
// cannot tell. Where the attributes are not seen, a file that holds data
// holds its own, and one that holds none (all holes) may be either.
std::optional<bool> metadata_alone(const std::string& path,
                                   const struct stat& status,
                                   const OverlayMount& mount,
                                   bool sees_attributes) {
  if (status.st_size == 0) return false;
  std::string value;
  int error = attribute_of(path, mount, "metacopy", &value);
  if (error == 0) return true;
  if (error != ENODATA) return std::nullopt;
  if (sees_attributes) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  off_t data = ::lseek(fd, 0, SEEK_DATA);
  ::close(fd);
  if (data < 0) return std::nullopt;
  return false;
}

// Takes the redirect of the folder or file at `path`, the part of the
// lookup's name at `prefix` with `rest` after it, into the lookup: an
// absolute one names the rest from the layers' root, a relative one
// replaces the part.
Met::Kind follow_redirect(const std::string& path, std::size_t prefix,
                          const std::string& rest, const OverlayMount& mount,
                          Lookup* lookup) {
  std::string to;
  int error = attribute_of(path, mount, "redirect", &to);
  if (error == ENODATA) return Met::Kind::kFound;
  if (error != 0 || to.empty()) return Met::Kind::kUntold;
  if (to[0] == '/') {
    lookup->name = to + rest;
    lookup->absolute = true;
    lookup->stop = false;
  } else {
    lookup->name = lookup->name.substr(0, prefix) + to + rest;
  }
  return Met::Kind::kFound;
}

// Looks `part` up, the part of the lookup's name at `prefix` with `rest`
// after it, in the folder `folder` of a layer: a folder where one is
// wanted, else the file. `below`: there are layers below, which the
// attributes of what it finds steer (opaque, redirect, metacopy).
Met look_up_part(const std::string& folder, const std::string& part,
                 std::size_t prefix, const std::string& rest,
                 bool folder_wanted, bool below, const OverlayMount& mount,
                 Lookup* lookup) {
  Met met;
  met.path = folder + "/" + part;
  if (::lstat(met.path.c_str(), &met.status) != 0) {
    struct stat there {};
    if ((errno != ENOENT && errno != ENOTDIR) ||
        ::stat(folder.c_str(), &there) != 0) {
      met.kind = Met::Kind::kUntold;
    }
    return met;
  }
  bool folder_found = S_ISDIR(met.status.st_mode);
  bool whiteout = S_ISCHR(met.status.st_mode) && met.status.st_rdev == 0;
  if (whiteout || (!folder_found && (folder_wanted || !rest.empty()))) {
    lookup->stop = true;
    return met;
  }
  met.kind = Met::Kind::kFound;
  if (!folder_found) {
    std::optional<bool> alone =
        metadata_alone(met.path, met.status, mount, lookup->sees_attributes);
    if (!alone) met.kind = Met::Kind::kUntold;
    lookup->metadata_alone = alone.value_or(false);
    lookup->stop = !lookup->metadata_alone;
    if (!lookup->metadata_alone || !below) return met;
  } else {
    if (!folder_wanted && rest.empty()) met.kind = Met::Kind::kUntold;
    if (met.kind != Met::Kind::kFound || !below) return met;
    std::string opaque;
    int error = attribute_of(met.path, mount, "opaque", &opaque);
    if (error != 0 && error != ENODATA) met.kind = Met::Kind::kUntold;
    if (error == ENODATA && !lookup->sees_attributes) lookup->unseen = true;
    if ((error == 0 && opaque == "y") || lookup->unseen) lookup->stop = true;
    if (met.kind != Met::Kind::kFound || lookup->stop) return met;
  }
  met.kind = follow_redirect(met.path, prefix, rest, mount, lookup);
  return met;
}

// Looks the lookup's name up in `folder`, which a layer with the root
// `root` holds for the path's folder: as a name there, or after an
// absolute redirect, part by part from the root, each part's redirect
// changing what the layers below look up.
Met look_up_in_layer(const std::string& folder, const std::string& root,
                     bool folder_wanted, bool below, const OverlayMount& mount,
                     Lookup* lookup) {
  if (!lookup->absolute) {
    return look_up_part(folder, lookup->name, 0, "", folder_wanted, below,
                        mount, lookup);
  }
  std::string at = root;
  // Counted from the end: a redirect on the way changes what comes before.
  std::size_t left = lookup->name.size() - 1;
  for (;;) {
    std::size_t start = lookup->name.size() - left;
    std::size_t end =
        std::min(lookup->name.find('/', start), lookup->name.size());
    std::string part = lookup->name.substr(start, end - start);
    std::string rest = lookup->name.substr(end);
    Met met =
        look_up_part(at, part, start, rest, rest.empty() ? folder_wanted : true,
                     below, mount, lookup);
    if (met.kind != Met::Kind::kFound || rest.empty()) return met;
    at = met.path;
    left = rest.size() - 1;
  }
}

// A folder that a lower layer holds for a folder of the overlay.
struct Held {
  std::size_t layer;
  std::string path;
};

FileIdentity identity_of(const struct stat& status) {
  return {false, status.st_dev, 0, status.st_ino};
}

// Where the overlay's lookup of the path's folders has come: the folder
// of the upper layer, the lower layers' folders in order, and whether the
// layers below the last of them may hold it too, under a name the tool
// cannot see.
struct Folders {
  std::optional<std::string> upper;
  std::vector<Held> lowers;
  bool unseen = false;
};

// The file whose data `lookup`, which found a file holding its metadata
// alone, leads to in the layers that hold data alone: by its absolute
// redirect.
std::optional<FileIdentity> data_alone_file(const Lookup& lookup,
                                            const OverlayMount& mount) {
  if (!lookup.absolute) return std::nullopt;
  for (std::size_t layer = mount.data_from; layer < mount.layers.size();
       ++layer) {
    struct stat status {};
    if (::lstat((mount.layers[layer] + lookup.name).c_str(), &status) == 0) {
      if (!S_ISREG(status.st_mode)) return std::nullopt;
      return identity_of(status);
    }
    if (errno != ENOENT) return std::nullopt;
  }
  return std::nullopt;
}

// Looks `part` up through the lower layers' folders `from`, for a folder
// (into `to`) where `folder_wanted`, else for the file that holds the
// data, which it puts into `data`. False where the tool cannot tell.
bool look_up_below(const Folders& from, const OverlayMount& mount,
                   bool folder_wanted, Lookup* lookup, Folders* to,
                   std::optional<FileIdentity>* data) {
  std::size_t first_lower = mount.upper ? 1 : 0;
  std::vector<Held> roots;
  for (std::size_t layer = first_lower; layer < mount.data_from; ++layer) {
    roots.push_back({layer, mount.layers[layer]});
  }
  const std::vector<Held>* stack = lookup->absolute ? &roots : &from.lowers;
  bool stack_unseen = !lookup->absolute && from.unseen;
  for (std::size_t i = 0; i < stack->size() && !lookup->stop; ++i) {
    const Held held = (*stack)[i];
    Met met =
        look_up_in_layer(held.path, mount.layers[held.layer], folder_wanted,
                         held.layer + 1 < mount.data_from, mount, lookup);
    if (met.kind == Met::Kind::kUntold) return false;
    if (met.kind == Met::Kind::kMissing) continue;
    if (!folder_wanted && !lookup->metadata_alone) {
      *data = identity_of(met.status);
      return true;
    }
    if (folder_wanted) to->lowers.push_back({held.layer, met.path});
    to->unseen = lookup->unseen;
    if (lookup->absolute && stack != &roots) {
      stack = &roots;
      i = held.layer - first_lower;
      stack_unseen = false;
    }
  }
  if (!lookup->stop && stack_unseen) to->unseen = true;
  if (folder_wanted) return true;
  if (to->unseen) return false;
  if (lookup->metadata_alone) *data = data_alone_file(*lookup, mount);
  return true;
}

// What the overlay's lookup of one part of a path found: the folders
// where it looks up the next part, or for the last part the file that
// holds the data (none where none does); not `told` where the tool cannot
// tell.
struct Step {
  bool told = true;
  Folders next;
  std::optional<FileIdentity> data;
};

// Looks `part` up in `folders`, upper first: for a folder where
// `folder_wanted`, else for the file that holds the data. `sees`: the
// overlay's attributes are seen.
Step look_up_step(const Folders& folders, const std::string& part,
                  bool folder_wanted, bool sees, const OverlayMount& mount) {
  Lookup lookup;
  lookup.name = part;
  lookup.sees_attributes = sees;
  Step step;
  if (folders.upper) {
    Met met = look_up_in_layer(*folders.upper, mount.layers[0], folder_wanted,
                               mount.data_from > 1, mount, &lookup);
    step.told = met.kind != Met::Kind::kUntold;
    bool found = met.kind == Met::Kind::kFound;
    if (found && !folder_wanted && !lookup.metadata_alone) {
      step.data = identity_of(met.status);
    }
    if (found && folder_wanted) step.next.upper = met.path;
    step.next.unseen = lookup.unseen;
    if (!step.told || step.data) return step;
  }
  if (step.next.unseen) {
    step.told = folder_wanted;
    return step;
  }
  step.told = look_up_below(folders, mount, folder_wanted, &lookup, &step.next,
                            &step.data);
  return step;
}

// The identity of the real file beneath `full`, an absolute path on
// `mount`, found as the overlay finds it: part by part, each folder's
// redirect (a folder renamed through the mount) changing where the lower
// layers hold what lies in it, an opaque one hiding them; the first file
// found, upper first, that holds its data. None where a layer that would
// have to be looked at cannot be reached, or an attribute that steers
// the lookup cannot be seen.
std::optional<FileIdentity> real_file(const std::string& full,
                                      const OverlayMount& mount) {
  std::string root = mount.root == "/" ? "" : mount.root;
  std::vector<std::string> parts =
      split(root + inside_of(full, mount.point).value_or(""), '/');
  parts.erase(std::remove(parts.begin(), parts.end(), ""), parts.end());
  Folders folders;
  if (mount.upper) folders.upper = mount.layers[0];
  for (std::size_t layer = mount.upper ? 1 : 0; layer < mount.data_from;
       ++layer) {
    folders.lowers.push_back({layer, mount.layers[layer]});
  }
  bool sees = mount.attributes == "user.overlay." || sees_trusted_attributes();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool folder_wanted = i + 1 < parts.size();
    Step step = look_up_step(folders, parts[i], folder_wanted, sees, mount);
    if (!step.told) return std::nullopt;
    if (!folder_wanted) return step.data;
    if (!step.next.upper && step.next.lowers.empty() && !step.next.unseen) {
      return std::nullopt;
    }
    folders = step.next;
  }
  return std::nullopt;
}

}  // namespace

void look_beneath_overlay(const std::string& path, Storage* storage) {
  struct statfs filesystem {};
  struct stat status {};
  if (::statfs(path.c_str(), &filesystem) != 0 ||
      filesystem.f_type != kOverlayfs || ::stat(path.c_str(), &status) != 0) {
    return;
  }
  storage->layered = true;
  std::unique_ptr<char, void (*)(void*)> resolved(
      ::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return;
  std::optional<OverlayMount> mount =
      overlay_mount(status.st_dev, resolved.get());
  if (mount) storage->real = real_file(resolved.get(), *mount);
}

}  // namespace byteput
